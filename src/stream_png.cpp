#include "stream_png.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "decode_limits.h"
#include "decode_png_rows.h"
#include "encode.h"
#include "error.h"
#include "formats.h"
#include "image_metadata.h"
#include "logo.h"
#include "metadata.h"
#include "profile.h"
#include "resize.h"
#include "stamp.h"
#include "stamp_effects.h"
#include "stream.h"
#include "text.h"
#include "write.h"

namespace vellum {

namespace {

// Rows of a band: about 1 MiB of pixels, at least one row; for JPEG out a
// whole number of 16-row MCU rows (the tallest of every sampling).
constexpr size_t kBandBytes = size_t(1) << 20;
constexpr int kMcuRows = 16;

struct png_band_run {
  const unsigned char *data;
  size_t n;
  png_rows *decoder;
  int width, height;
  size_t stride;
  unsigned char *buf;
  int band_rows;
  int y = 0;  // image row of the next band
  bool give_up = false;  // the decoder gave up: the whole image decides
  bool jpeg_out = false;  // JPEG out (else PNG)
  bool flatten = false;   // JPEG out, flattened as the whole pipeline does
  const int *background = nullptr;
  const job *j = nullptr;
  const stamp_part *stamp;
  const color_profile *profile;
  const kept_metadata *kept;
};

// band_source::next: decodes the next band, stamps it and hands it over.
int next_png_band(void *ctx, const unsigned char **rows) {
  png_band_run *r = static_cast<png_band_run *>(ctx);
  if (r->y == r->height) return 0;
  const int want = std::min(r->band_rows, r->height - r->y);
  const int got = png_rows_read(r->decoder, r->buf, r->stride, want);
  // A read that gives up or runs out of memory leaves the job to the whole
  // image, which decodes with stb and says why it fails, if it does.
  if (got != want) {
    r->give_up = true;
    return -1;
  }
  rgba_image band = {r->width, got, r->buf};
  apply_stamp_band(&band, r->height, r->y, *r->stamp);
  if (r->flatten) flatten_onto(&band, r->background);
  r->y += got;
  *rows = r->buf;
  return got;
}

// band_source::rewind: the decoder opened again on the first row.
int rewind_png_bands(void *ctx) {
  png_band_run *r = static_cast<png_band_run *>(ctx);
  png_rows_close(r->decoder);
  bool out_of_memory = false;
  r->decoder = png_rows_open(r->data, r->n, &out_of_memory);
  r->y = 0;
  if (!r->decoder) r->give_up = true;
  return r->decoder != nullptr;
}

int fill_png_bands(write_sink *sink, void *ctx) {
  png_band_run *r = static_cast<png_band_run *>(ctx);
  const band_source source = {r, next_png_band, rewind_png_bands};
  encode_options options;
  options.jpeg_quality = r->j->jpeg_quality;
  options.jpeg_subsampling = r->j->jpeg_subsampling;
  options.metadata = r->kept;
  const int ok = r->jpeg_out
                     ? encode_jpeg_bands(sink, r->width, r->height, source, r->profile, &options)
                     : encode_png_bands(sink, r->width, r->height, source, r->profile, &options);
  if (!ok && r->give_up) sink->give_up = true;
  return ok;
}

// Whether the reader takes the file to its end (memory running out counts
// as taking it): where it does not, stb fails or decides the pixels, and
// the whole pipeline's result comes first.
bool reads_to_the_end(const unsigned char *data, size_t n, unsigned char *buf, size_t stride,
                      int rows) {
  bool out_of_memory = false;
  png_rows *r = png_rows_open(data, n, &out_of_memory);
  if (!r) return out_of_memory;
  int got = 1;
  while (got > 0) got = png_rows_read(r, buf, stride, rows);
  png_rows_close(r);
  return got != -1;
}

// Owns the band run's decoder (the rewind may replace it).
struct run_owner {
  png_band_run *run;
  ~run_owner() { png_rows_close(run->decoder); }
};

}  // namespace

int run_png_job_in_bands(const job &j, const unsigned char *data, size_t n) {
  // PNG out with stb's writer, or baseline JPEG.
  const int out_format = j.format ? j.format
                         : j.output_path ? format_from_path(j.output_path, FMT_PNG)
                                         : FMT_PNG;
  const bool jpeg_out = out_format == FMT_JPEG;
  if (jpeg_out ? j.jpeg_optimize || j.jpeg_progressive
               : out_format != FMT_PNG || j.png_level >= 0)
    return -1;
  // Effects and templates are the whole image's.
  if (has_effects(j) || (j.mark == mark_kind::text && j.use_template)) return -1;
  // What the whole pipeline refuses, it refuses with its own messages.
  if (decode_claim_refusal(data, n)) return -1;
  // No turn or mirror: the EXIF orientation is applied only when it is 1.
  if (j.auto_orient && exif_orientation(data, n) != 1) return -1;

  // Memory that runs out before the output fails the job with the decode
  // stage's message (its allocations come first there too).
  const auto no_memory = [&j](const char *why) {
    if (j.input_data)
      set_err_kind(VELLUM_ERROR_MEMORY, "cannot decode image (%s)", why);
    else
      set_err_kind(VELLUM_ERROR_MEMORY, "cannot decode image %s (%s)", j.input_path, why);
    return 0;
  };
  bool out_of_memory = false;
  png_band_run run;
  run.data = data;
  run.n = n;
  run.decoder = png_rows_open(data, n, &out_of_memory);
  if (!run.decoder) return out_of_memory ? no_memory("outofmem") : -1;
  run_owner decoder_owner = {&run};
  const int width = png_rows_width(run.decoder), height = png_rows_height(run.decoder);
  if (j.max_width || j.max_height) {
    int w = width, h = height;
    fit_within(width, height, j.max_width, j.max_height, &w, &h);
    if (w != width || h != height) return -1;
  }
  // Sizes the writer refuses are refused with the whole pipeline's message.
  if (uint64_t(width) * uint64_t(height) * 4u + uint64_t(height) + 1024u > INT_MAX ||
      (jpeg_out ? width > 65535 || height > 65535 : !png_writer_fits(width, height)))
    return -1;

  run.width = width;
  run.height = height;
  run.stride = size_t(width) * 4;
  size_t rows = kBandBytes / run.stride;
  if (jpeg_out) rows = std::max<size_t>(kMcuRows, rows / kMcuRows * kMcuRows);
  run.band_rows = int(std::max<size_t>(1, std::min<size_t>(rows, height)));
  run.buf = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(run.band_rows) * run.stride));
  if (!run.buf) return no_memory("outofmem");
  heap_block buf_owner(run.buf);

  // The profile and the metadata to carry, as the whole pipeline reads them.
  color_profile profile;
  kept_metadata kept;
  if (!read_color_profile(data, n, &profile) ||
      (j.metadata != metadata_mode::none && !read_kept_metadata(data, n, j.metadata, &kept)))
    return no_memory("out of memory");
  if (!j.auto_orient && j.metadata != metadata_mode::none) {
    // Pixels left as stored keep the orientation that turns them upright.
    const int orientation = exif_orientation(data, n);
    if (orientation != 1) set_kept_orientation(&kept, orientation);
  }

  // The stamp's part that lands, made once for all bands.
  // A stamp that cannot be made fails the job with its message, as in the
  // whole pipeline, which decodes the image first: so the image is read
  // through here first, and one that stb would not decode the whole
  // pipeline's to report.
  stamp_part stamp;
  if (!(j.mark == mark_kind::text ? prepare_text_stamp(width, height, j, &stamp)
                                  : prepare_logo_stamp(width, height, j, &stamp))) {
    if (!reads_to_the_end(data, n, run.buf, run.stride, run.band_rows)) return -1;
    classify_err(VELLUM_ERROR_ARGUMENT);
    return 0;
  }
  run.stamp = &stamp;
  run.j = &j;
  run.jpeg_out = jpeg_out;
  run.flatten = jpeg_out && j.flatten;
  run.background = j.background;
  run.profile = &profile;
  run.kept = &kept;

  clear_err();
  int ok = j.output_path ? save_filled(j.output_path, fill_png_bands, &run,
                                     write_rules{j.replace, j.follow_links})
                         : fill_to_memory(fill_png_bands, &run, j.output_data, j.output_size);
  // An output that fails (a folder that is not there, a full disk) fails
  // the whole pipeline too, unless it fails at the input first.
  if (ok == 0 && !run.give_up && !reads_to_the_end(data, n, run.buf, run.stride, run.band_rows))
    ok = -1;
  if (ok < 0) clear_err();
  return ok;
}

}  // namespace vellum
