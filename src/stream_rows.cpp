#include "stream_rows.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "decode.h"
#include "decode_heif.h"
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

// Rows of a band: about 1 MiB of pixels, a whole number of 16-row strips
// (the JPEG writer's tallest MCU row; the WebP writer's chroma takes row
// pairs), but for the last band.
constexpr size_t kBandBytes = size_t(1) << 20;
constexpr int kStripRows = 16;

// The formats read by rows, by their signatures.
constexpr rows_input kPngInput = {png_rows_reader_open, FMT_PNG, "outofmem", false};
// HEIF is not written: its output is a PNG unless one is named.
constexpr rows_input kHeifInput = {heif_rows_reader_open, FMT_PNG, "out of memory", true};

struct rows_run {
  const unsigned char *data;
  size_t n;
  row_reader reader;
  int width, height;
  size_t stride;
  unsigned char *buf;
  int band_rows;
  int y = 0;  // image row of the next band
  bool give_up = false;  // the reader gave up: the whole image decides
  int out_format = FMT_PNG;
  bool flatten = false;  // JPEG out, flattened as the whole pipeline does
  const int *background = nullptr;
  const job *j = nullptr;
  const stamp_part *stamp;
  const color_profile *profile;
  const kept_metadata *kept;
};

// band_source::next: decodes the next band, stamps it and hands it over.
int next_rows_band(void *ctx, const unsigned char **rows) {
  rows_run *r = static_cast<rows_run *>(ctx);
  if (r->y == r->height) return 0;
  const int want = std::min(r->band_rows, r->height - r->y);
  // A read that gives up or runs out of memory leaves the job to the whole
  // image, which decodes the file its own way and says why it fails, if it
  // does.
  if (!r->reader.read(r->reader.ctx, r->buf, r->stride, want)) {
    r->give_up = true;
    return -1;
  }
  rgba_image band = {r->width, want, r->buf};
  apply_stamp_band(&band, r->height, r->y, *r->stamp);
  if (r->flatten) flatten_onto(&band, r->background);
  r->y += want;
  *rows = r->buf;
  return want;
}

// band_source::rewind: the reader started again on the first row.
int rewind_rows_bands(void *ctx) {
  rows_run *r = static_cast<rows_run *>(ctx);
  r->y = 0;
  if (!r->reader.rewind(r->reader.ctx)) r->give_up = true;
  return !r->give_up;
}

int fill_rows_bands(write_sink *sink, void *ctx) {
  rows_run *r = static_cast<rows_run *>(ctx);
  const band_source source = {r, next_rows_band, rewind_rows_bands};
  encode_options options;
  options.jpeg_quality = r->j->jpeg_quality;
  options.jpeg_subsampling = r->j->jpeg_subsampling;
  options.png_level = r->j->png_level;
  options.lossless = r->j->lossless;
  options.speed = r->j->speed;
  options.metadata = r->kept;
  const int ok =
      encode_bands(sink, r->out_format, r->width, r->height, source, r->profile, &options);
  if (!ok && r->give_up) sink->give_up = true;
  return ok;
}

// Whether the reader takes the file to its end from where it stands (memory
// running out counts as taking it): where it does not, the whole-image
// decoder fails or decides the pixels, and the whole pipeline's result
// comes first.
bool reads_to_the_end(rows_run *r) {
  if (!r->reader.rewind(r->reader.ctx)) return false;
  for (int y = 0; y < r->height; y += r->band_rows) {
    if (!r->reader.read(r->reader.ctx, r->buf, r->stride, std::min(r->band_rows, r->height - y)))
      return false;
  }
  return true;
}

// Closes the run's reader.
struct reader_owner {
  row_reader *reader;
  ~reader_owner() {
    if (reader->close) reader->close(reader->ctx);
  }
};

}  // namespace

const rows_input *rows_input_for(const unsigned char *data, size_t n) {
  if (png_signature(data, n)) return &kPngInput;
  if (sniff_container(data, n) == FMT_HEIF) return &kHeifInput;
  return nullptr;
}

int run_rows_job_in_bands(const job &j, const unsigned char *data, size_t n,
                          const rows_input &input) {
  const int out_format = j.format ? j.format
                         : j.output_path ? format_from_path(j.output_path, input.default_format)
                                         : input.default_format;
  encode_options wanted;
  wanted.jpeg_optimize = j.jpeg_optimize;
  wanted.jpeg_progressive = j.jpeg_progressive;
  wanted.png_level = j.png_level;
  wanted.lossless = j.lossless;
  if (!encodes_in_bands(out_format, wanted)) return -1;
  if (band_job_declined(j)) return -1;
  // What the whole pipeline refuses, it refuses with its own messages.
  if (!input.container && decode_claim_refusal(data, n)) return -1;
  // No turn or mirror: the EXIF orientation is applied only when it is 1.
  if (!input.container && j.auto_orient && exif_orientation(data, n) != 1) return -1;

  // Memory that runs out before the output fails the job with the decode
  // stage's message (its allocations come first there too).
  const auto no_memory = [&j](const char *why) {
    if (j.input_data)
      set_err_kind(VELLUM_ERROR_MEMORY, "cannot decode image (%s)", why);
    else
      set_err_kind(VELLUM_ERROR_MEMORY, "cannot decode image %s (%s)", j.input_path, why);
    return 0;
  };
  rows_run run;
  run.data = data;
  run.n = n;
  container_meta meta;
  const int opened = input.open(data, n, &run.reader, &meta);
  if (opened <= 0) return opened == 0 ? no_memory(input.out_of_memory) : -1;
  reader_owner reader_closer = {&run.reader};
  const int width = run.reader.width, height = run.reader.height;
  if (width <= 0 || height <= 0) return -1;
  if (input.container && j.auto_orient && meta.orientation > 1 && meta.orientation <= 8)
    return -1;
  if (j.max_width || j.max_height) {
    int w = width, h = height;
    fit_within(width, height, j.max_width, j.max_height, &w, &h);
    if (w != width || h != height) return -1;
  }
  // Sizes the writer refuses are refused with the whole pipeline's message.
  if (!band_writer_takes(out_format, width, height)) return -1;

  run.width = width;
  run.height = height;
  run.stride = size_t(width) * 4;
  const size_t rows = kBandBytes / run.stride;
  run.band_rows = int(std::min<size_t>(std::max<size_t>(kStripRows, rows / kStripRows * kStripRows),
                                       size_t(height)));
  run.buf = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(run.band_rows) * run.stride));
  if (!run.buf) return no_memory(input.out_of_memory);
  heap_block buf_owner(run.buf);

  // The profile and the metadata to carry, as the whole pipeline reads them.
  color_profile profile;
  kept_metadata kept;
  if (input.container) {
    if (meta.icc && icc_carries(meta.icc, meta.icc_size)) {
      profile.icc = meta.icc;
      profile.icc_size = meta.icc_size;
      meta.icc = nullptr;
    }
    if (j.metadata != metadata_mode::none) {
      if (!keep_metadata_blocks(meta.exif, meta.exif_size, meta.xmp, meta.xmp_size, j.metadata,
                                &kept))
        return no_memory("out of memory");
      // Pixels left as stored keep the orientation that turns them upright.
      if (!j.auto_orient && meta.orientation > 1) set_kept_orientation(&kept, meta.orientation);
    }
  } else {
    if (!read_color_profile(data, n, &profile) ||
        (j.metadata != metadata_mode::none && !read_kept_metadata(data, n, j.metadata, &kept)))
      return no_memory("out of memory");
    if (!j.auto_orient && j.metadata != metadata_mode::none) {
      // Pixels left as stored keep the orientation that turns them upright.
      const int orientation = exif_orientation(data, n);
      if (orientation != 1) set_kept_orientation(&kept, orientation);
    }
  }

  // The stamp's part that lands, made once for all bands.
  // A stamp that cannot be made fails the job with its message, as in the
  // whole pipeline, which decodes the image first: so the image is read
  // through here first, and one that the whole-image decoder would not take
  // is the whole pipeline's to report.
  stamp_part stamp;
  if (!(j.mark == mark_kind::text ? prepare_text_stamp(width, height, j, &stamp)
                                  : prepare_logo_stamp(width, height, j, &stamp))) {
    if (!reads_to_the_end(&run)) return -1;
    classify_err(VELLUM_ERROR_ARGUMENT);
    return 0;
  }
  run.stamp = &stamp;
  run.j = &j;
  run.out_format = out_format;
  run.flatten = out_format == FMT_JPEG && j.flatten;
  run.background = j.background;
  run.profile = &profile;
  run.kept = &kept;

  clear_err();
  int ok = j.output_path ? save_filled(j.output_path, fill_rows_bands, &run,
                                     write_rules{j.replace, j.follow_links})
                         : fill_to_memory(fill_rows_bands, &run, j.output_data, j.output_size);
  // An output that fails (a folder that is not there, a full disk) fails
  // the whole pipeline too, unless it fails at the input first.
  if (ok == 0 && !run.give_up && !reads_to_the_end(&run)) ok = -1;
  if (ok < 0) clear_err();
  return ok;
}

}  // namespace vellum
