// The exported functions: each checks its arguments, fills a job (from its
// arguments or a settings object) and runs it. Only these symbols leave the
// library (cmake/vellum.map).
#include "vellum.h"

#include <cstring>

#include "batch.h"
#include "error.h"
#include "font.h"
#include "formats.h"
#include "job.h"
#include "settings.h"

using namespace vellum;

namespace {

// A text job, upright and white until the caller says otherwise.
job text_job(const char *text, int font_size, int position, float opacity) {
  job j;
  j.text = text;
  j.font_size = font_size;
  j.position = position;
  j.opacity = opacity;
  return j;
}

// The folder calls' checks of their folders; 1 when both are usable names.
int check_folders(const char *input_dir, const char *output_dir) {
  // An empty path would put every result at "/name" (or read from there).
  if (input_dir[0] == '\0') {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "batch: empty input directory path");
    return 0;
  }
  if (output_dir[0] == '\0') {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "batch: empty output directory path");
    return 0;
  }
  return 1;
}

int null_arguments(const char *prefix = "") {
  set_err_kind(VELLUM_ERROR_ARGUMENT, "%sinvalid arguments (NULL pointer)", prefix);
  return 0;
}

// The extension of a path's last component, with its dot, or NULL.
const char *extension_of(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  const char *dot = strrchr(base, '.');
  return dot && dot != base ? dot : nullptr;
}

}  // namespace

extern "C" {

VELLUM_API int vellum_init(void) {
  clear_err();
  return ensure_font_ready();
}

VELLUM_API void vellum_cleanup(void) { clear_err(); }

VELLUM_API const char *vellum_last_error(void) { return s_err; }

VELLUM_API int vellum_image(const char *input_path, const char *output_path,
                            const char *watermark_path, int position, float opacity,
                            float scale) {
  clear_warning();
  if (!output_path || !watermark_path || !input_path) return null_arguments();
  job j;
  j.input_path = input_path;
  j.output_path = output_path;
  j.mark = mark_kind::logo;
  j.logo_path = watermark_path;
  j.scale = scale;
  j.position = position;
  j.opacity = opacity;
  return run_job(j);
}

VELLUM_API int vellum_text(const char *input_path, const char *output_path, const char *text,
                           int font_size, int position, float opacity, float angle, int r,
                           int g, int b) {
  clear_warning();
  if (!input_path || !output_path || !text) return null_arguments();
  job j = text_job(text, font_size, position, opacity);
  j.input_path = input_path;
  j.output_path = output_path;
  j.angle = angle;
  j.color[0] = r;
  j.color[1] = g;
  j.color[2] = b;
  return run_job(j);
}

VELLUM_API int vellum_batch(const char *input_dir, const char *output_dir, const char *text,
                            int font_size, int position, float opacity) {
  clear_warning();
  if (!output_dir || !text || !input_dir) return null_arguments("batch: ");
  if (!check_folders(input_dir, output_dir)) return 0;
  // Each file as vellum_text stamps it: white and upright.
  return run_batch(text_job(text, font_size, position, opacity), input_dir, output_dir);
}

VELLUM_API vellum_settings *vellum_settings_new(void) {
  vellum_settings *s = settings_new();
  if (s)
    clear_err();
  else
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory");
  return s;
}

VELLUM_API vellum_settings *vellum_settings_copy(const vellum_settings *s) {
  if (!s) {
    null_arguments();
    return nullptr;
  }
  vellum_settings *c = settings_copy(*s);
  if (c)
    clear_err();
  else
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory");
  return c;
}

VELLUM_API void vellum_settings_free(vellum_settings *s) { settings_free(s); }

VELLUM_API int vellum_set(vellum_settings *s, const char *name, const char *value) {
  return settings_set(s, name, value);
}

VELLUM_API int vellum_set_data(vellum_settings *s, const char *name, const void *data,
                               size_t size) {
  return settings_set_data(s, name, data, size);
}

VELLUM_API int vellum_stamp_file(const vellum_settings *s, const char *input_path,
                                 const char *output_path) {
  clear_warning();
  if (!s || !input_path || !output_path) return null_arguments();
  job j;
  if (!settings_job(*s, &j)) return 0;
  // An extension no writer takes would get bytes of another format.
  const char *ext = extension_of(output_path);
  const int named = ext ? format_from_path(ext, 0) : 0;
  if (!j.format && ext && !named) {
    set_err_kind(VELLUM_ERROR_ARGUMENT,
                 "cannot write %.32s files: the output path must end in .jpg, .jpeg, .png, "
                 ".bmp, .webp, .avif, .tif or .tiff, or the format setting name the format",
                 ext);
    return 0;
  }
  if (!j.format && named) {
    if (const char *why = format_unwritable(named)) {
      set_err_kind(VELLUM_ERROR_ARGUMENT, "cannot write %.32s files: %s", ext, why);
      return 0;
    }
  }
  j.input_path = input_path;
  j.output_path = output_path;
  return run_job(j);
}

VELLUM_API int vellum_stamp_memory(const vellum_settings *s, const void *input,
                                   size_t input_size, void **output, size_t *output_size) {
  clear_warning();
  if (output) *output = nullptr;
  if (output_size) *output_size = 0;
  if (!s || !input || !output || !output_size) return null_arguments();
  // As for files: the decoders take the length as an int.
  if (input_size == 0 || input_size > 0x7FFFFFFFu) {
    set_err_kind(VELLUM_ERROR_INPUT, "cannot decode image (%s)",
                 input_size ? "input larger than 2147483647 bytes" : "no input bytes");
    return 0;
  }
  job j;
  if (!settings_job(*s, &j)) return 0;
  j.input_data = static_cast<const unsigned char *>(input);
  j.input_size = input_size;
  j.output_data = output;
  j.output_size = output_size;
  return run_job(j);
}

VELLUM_API int vellum_stamp_folder(const vellum_settings *s, const char *input_dir,
                                   const char *output_dir) {
  clear_warning();
  if (!s || !input_dir || !output_dir) return null_arguments("batch: ");
  if (!check_folders(input_dir, output_dir)) return 0;
  job j;
  if (!settings_job(*s, &j)) return 0;
  return run_batch(j, input_dir, output_dir);
}

VELLUM_API void vellum_free(void *p) { VELLUM_FREE(p); }

VELLUM_API const char *vellum_last_warning(void) { return s_warning[0] ? s_warning : nullptr; }

VELLUM_API int vellum_last_error_kind(void) {
  return s_err_kind == kErrUnclassified ? VELLUM_ERROR_INPUT : s_err_kind;
}

VELLUM_API const char *vellum_version(void) { return "1.2.0"; }

}  // extern "C"
