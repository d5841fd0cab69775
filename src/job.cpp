#include "job.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "decode.h"
#include "encode.h"
#include "error.h"
#include "font.h"
#include "formats.h"
#include "logo.h"
#include "read.h"
#include "resize.h"
#include "stream.h"
#include "template.h"
#include "text.h"
#include "write.h"

namespace vellum {

int length::resolve(double whole) const {
  const double v = std::round(unit == percent ? whole * value / 100.0 : value);
  if (!(v > 0)) return 0;
  return v >= 2147483647.0 ? 2147483647 : static_cast<int>(v);
}

namespace {

// Decodes the job's input bytes, with the colour profile and the metadata
// to carry (and with `exif`, the whole EXIF block). The decoder takes a heap
// block it may trim and frees: the file's block, or a copy of the caller's
// bytes.
int load_input(const job &j, unsigned char *read, size_t n, rgba_image *image, int *format,
               color_profile *profile, kept_metadata *kept, exif_copy *exif) {
  unsigned char *data = read;
  if (!data) {
    data = static_cast<unsigned char *>(VELLUM_MALLOC(j.input_size));
    if (!data) {
      set_err_kind(VELLUM_ERROR_MEMORY, "cannot decode image (out of memory)");
      return 0;
    }
    memcpy(data, j.input_data, j.input_size);
    n = j.input_size;
  }
  return decode_image(data, n, j.input_data ? nullptr : j.input_path, image, format, profile,
                      j.auto_orient, j.metadata, kept, exif, j.accept_truncated);
}

}  // namespace

encode_options encode_options_of(const job &j, const kept_metadata *kept) {
  encode_options options;
  options.jpeg_quality = j.jpeg_quality;
  options.jpeg_subsampling = j.jpeg_subsampling;
  options.jpeg_optimize = j.jpeg_optimize;
  options.jpeg_progressive = j.jpeg_progressive;
  options.png_level = j.png_level;
  options.lossless = j.lossless;
  options.speed = j.speed;
  options.metadata = kept;
  return options;
}

int run_job(const job &j) {
  if (j.mark == mark_kind::text && !ensure_font_ready()) {
    classify_err(VELLUM_ERROR_MEMORY);
    return 0;
  }

  // Not replacing: an output already there fails before any work (and the
  // write checks again, exclusively, as it names the file).
  struct stat st;
  if (j.output_path && !j.replace && lstat(j.output_path, &st) == 0) {
    set_err_kind(VELLUM_ERROR_OUTPUT, "failed to write image to %s (%s)", j.output_path,
                 strerror(EEXIST));
    return 0;
  }

  // The input's bytes: the caller's, or the file's.
  size_t n = j.input_size;
  unsigned char *read = nullptr;
  if (!j.input_data && !(read = read_input_file(j.input_path, &n, j.follow_links))) {
    classify_err(VELLUM_ERROR_INPUT);
    return 0;
  }
  heap_block read_owner(read);

  // Band by band where the job allows it, else the whole image.
  // The run may free the file's bytes once it has read every row.
  const int banded =
      run_job_in_bands(j, read ? read : j.input_data, n, read ? &read_owner.p : nullptr);
  if (banded >= 0) return banded;
  // A band run that left the job to the whole image after giving back the
  // file's bytes has freed them: the file is read again.
  if (read && !read_owner.p) {
    if (!(read = read_input_file(j.input_path, &n, j.follow_links))) {
      classify_err(VELLUM_ERROR_INPUT);
      return 0;
    }
    read_owner.p = read;
  }

  // Decode the input, with the colour profile it carries.
  rgba_image image = {0, 0, nullptr};
  int input_format = FMT_PNG;
  color_profile profile;
  kept_metadata kept;
  // A template's EXIF fields read the input's whole EXIF block.
  const bool templated = j.mark == mark_kind::text && j.use_template;
  exif_copy exif;
  read_owner.p = nullptr;  // the decoder frees it
  if (!load_input(j, read, n, &image, &input_format, &profile, &kept,
                  templated && template_reads_exif(j.text) ? &exif : nullptr)) {
    classify_err(VELLUM_ERROR_INPUT);
    return 0;
  }
  heap_block image_owner(image.pixels);

  // Shrink to the size asked for, before anything is placed on it.
  if (j.max_width || j.max_height) {
    int w = image.width, h = image.height;
    fit_within(image.width, image.height, j.max_width, j.max_height, &w, &h);
    if (w != image.width || h != image.height) {
      image_owner.p = nullptr;  // shrink_image frees the old block on success
      const int shrunk = shrink_image(&image, w, h);
      image_owner.p = image.pixels;
      if (!shrunk) {
        classify_err(VELLUM_ERROR_MEMORY);
        return 0;
      }
    }
  }

  // Expand the template, on the image as it is stamped. A text that comes
  // out empty (its fields all missing) stamps nothing.
  job stamped = j;
  char *expanded = nullptr;
  if (templated) {
    template_input in;
    in.exif = exif.p;
    in.exif_size = exif.n;
    in.path = j.input_path;
    in.width = image.width;
    in.height = image.height;
    if (!template_expand(j.text, in, &expanded)) return 0;
    stamped.text = expanded;
  }
  heap_block expanded_owner(expanded);

  // Stamp.
  if (!(templated && expanded[0] == '\0') &&
      !(j.mark == mark_kind::text ? stamp_text(&image, stamped) : stamp_logo(&image, stamped))) {
    classify_err(VELLUM_ERROR_ARGUMENT);
    return 0;
  }

  // Encode and write, in the format the settings or the output's name ask
  // for.
  const int out_format = j.format ? j.format
                         : j.output_path ? format_from_path(j.output_path, input_format)
                                         : input_format;
  if (j.flatten && out_format == FMT_JPEG) flatten_onto(&image, j.background);
  encode_options options = encode_options_of(j, &kept);
  // Nothing reads the image after its encoder: the encoder may free it early.
  options.release_pixels = &image.pixels;
  image_owner.p = nullptr;
  const int ok = j.output_path
                     ? save_image(j.output_path, &image, out_format, &profile, &options,
                                  write_rules{j.replace, j.follow_links})
                     : encode_to_memory(&image, out_format, &profile, &options, j.output_data,
                                        j.output_size);
  VELLUM_FREE(image.pixels);
  if (!ok) classify_err(VELLUM_ERROR_OUTPUT);
  return ok;
}

}  // namespace vellum
