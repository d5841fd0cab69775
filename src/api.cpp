// The exported functions: each checks its arguments, fills a job and runs
// it. Only these six symbols leave the library (cmake/vellum.map).
#include "vellum.h"

#include "batch.h"
#include "error.h"
#include "font.h"
#include "job.h"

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
  if (!output_path || !watermark_path || !input_path) {
    set_err("invalid arguments (NULL pointer)");
    return 0;
  }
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
  if (!input_path || !output_path || !text) {
    set_err("invalid arguments (NULL pointer)");
    return 0;
  }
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
  if (!output_dir || !text || !input_dir) {
    set_err("batch: invalid arguments (NULL pointer)");
    return 0;
  }
  // An empty path would put every result at "/name" (or read from there).
  if (input_dir[0] == '\0') {
    set_err("batch: empty input directory path");
    return 0;
  }
  if (output_dir[0] == '\0') {
    set_err("batch: empty output directory path");
    return 0;
  }
  // Each file as vellum_text stamps it: white and upright.
  return run_batch(text_job(text, font_size, position, opacity), input_dir, output_dir);
}

}  // extern "C"
