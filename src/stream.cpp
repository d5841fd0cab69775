#include "stream.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "decode_jpeg.h"
#include "decode_limits.h"
#include "encode.h"
#include "encode_webp.h"
#include "error.h"
#include "formats.h"
#include "image_metadata.h"
#include "logo.h"
#include "metadata.h"
#include "profile.h"
#include "resize.h"
#include "scratch.h"
#include "stamp.h"
#include "stamp_effects.h"
#include "stb.h"
#include "stream_rows.h"
#include "template.h"
#include "text.h"
#include "write.h"

namespace vellum {

namespace {

// Rows of a band: about 1 MiB of pixels, a whole number of 16-row MCU rows
// (the tallest of every sampling), at least one.
constexpr size_t kBandBytes = size_t(1) << 20;
constexpr int kMcuRows = 16;

// The rows that automatic colour may hold beside a band (band_colors).
constexpr size_t kLookaheadBytes = size_t(4) << 20;

int band_rows_for(int width, int height) {
  const size_t fit = kBandBytes / (size_t(width) * 4);
  int rows = static_cast<int>(std::min<size_t>(fit, 1 << 20)) / kMcuRows * kMcuRows;
  rows = std::max(rows, kMcuRows);
  const int whole = (height + kMcuRows - 1) / kMcuRows * kMcuRows;
  return std::min(rows, whole);
}

// The band loop's state: the decoder, the band buffer (room for a band and
// one more MCU row, as the decoder may stop short of a band), the stamp.
struct band_run {
  const unsigned char *data;  // the input, for a rewind
  size_t n;
  jpeg_bands *decoder;
  int width, height;
  size_t stride;
  unsigned char *buf;
  int band_rows;  // rows wanted per band
  int cap_rows;   // rows the buffer holds
  int held = 0;   // rows decoded into buf
  int passed = 0;  // rows of buf handed out by the last band
  int y = 0;      // image row of buf's first row
  bool ended = false;
  int out_format = FMT_JPEG;
  bool flatten = false;  // JPEG out, flattened as the whole pipeline does
  const stamp_part *stamp;
  const job *j;
  const color_profile *profile;
  const kept_metadata *kept;
  band_colors *colors = nullptr;
  const char *input_failure = nullptr;  // why the decoder failed, if it did
  bool give_up = false;  // the scan data ran out: the whole image decides
  void **owned = nullptr;  // the input's block, freed with the decoder
};

// band_source::next: decodes the next band, stamps it and hands it over.
int next_band(void *ctx, const unsigned char **rows) {
  band_run *r = static_cast<band_run *>(ctx);
  // Rows decoded past the last band move to the top.
  if (r->passed) {
    const int carry = r->held - r->passed;
    if (carry > 0)
      memmove(r->buf, r->buf + size_t(r->passed) * r->stride, size_t(carry) * r->stride);
    r->held = carry;
    r->y += r->passed;
    r->passed = 0;
  }
  // With automatic colour, the rows under the copies over the band come
  // too (band_colors).
  const int lookahead = std::max(r->colors->lookahead, 0);
  while (!r->ended && r->held < r->band_rows + lookahead) {
    const char *why = nullptr;
    const int got = jpeg_bands_read(r->decoder, r->buf + size_t(r->held) * r->stride, r->stride,
                                    r->cap_rows - r->held, &why);
    if (got < 0 || got > r->cap_rows - r->held) {
      r->input_failure = why && *why ? why : "unknown error";
      return -1;
    }
    if (got == 0) {
      // Scan data that ran out before the last rows: stb's reading of the
      // cut file decides, which may pass it, so the whole image runs.
      if (jpeg_bands_truncated(r->decoder)) {
        r->give_up = true;
        return -1;
      }
      r->ended = true;
    }
    const int known = std::max(0, std::min(got, r->height - (r->y + r->held)));
    band_colors_read(r->colors, {r->width, known, r->buf + size_t(r->held) * r->stride},
                     r->y + r->held);
    r->held += got;
  }
  int rows_out = r->ended ? r->held : r->held - r->held % kMcuRows;
  if (lookahead) rows_out = std::min(rows_out, r->band_rows);  // the rest are read ahead
  if (int64_t(r->y) + rows_out > r->height ||
      (r->ended && rows_out == r->held && r->y + rows_out < r->height)) {
    r->input_failure = "corrupt JPEG: wrong number of rows";
    return -1;
  }
  if (rows_out == 0) return 0;
  rgba_image band = {r->width, rows_out, r->buf};
  if (!r->colors->first_pass) {
    apply_stamp_band(&band, r->height, r->y, *r->stamp);
    if (r->flatten) flatten_onto(&band, r->j->background);
  }
  r->passed = rows_out;
  *rows = r->buf;
  return rows_out;
}

// band_source::rewind: the decoder opened again on the first row (the PNG
// writer's stored blocks read the rows twice).
int rewind_bands(void *ctx) {
  band_run *r = static_cast<band_run *>(ctx);
  jpeg_bands_close(r->decoder);
  const char *why = nullptr;
  r->decoder = jpeg_bands_open(r->data, r->n, &why);
  r->held = r->passed = r->y = 0;
  r->ended = false;
  if (!r->decoder) r->input_failure = why && *why ? why : "out of memory";
  if (r->decoder && !band_colors_rewind(r->colors)) r->input_failure = "out of memory";
  return r->decoder != nullptr && !r->input_failure;
}

// band_source::finished: the decoder and the input are not needed again.
void finish_bands(void *ctx) {
  band_run *r = static_cast<band_run *>(ctx);
  if (!r->ended || r->y != r->height || !r->decoder) return;
  jpeg_bands_close(r->decoder);
  r->decoder = nullptr;
  if (r->owned) {
    VELLUM_FREE(*r->owned);
    *r->owned = nullptr;
  }
}

int fill_bands(write_sink *sink, void *ctx) {
  band_run *r = static_cast<band_run *>(ctx);
  const band_source source = {r, next_band, rewind_bands, finish_bands};
  const encode_options options = encode_options_of(*r->j, r->kept);
  const int ok =
      encode_bands(sink, r->out_format, r->width, r->height, source, r->profile, &options);
  if (!ok && r->give_up) sink->give_up = true;
  return ok;
}

// Owns the band run's decoder (the rewind may replace it).
struct decoder_owner {
  band_run *run;
  ~decoder_owner() { jpeg_bands_close(run->decoder); }
};

}  // namespace

int run_job_in_bands(const job &j, const unsigned char *data, size_t n, void **owned) {
  if (const rows_input *input = rows_input_for(data, n))
    return run_rows_job_in_bands(j, data, n, *input, owned);
  // A JPEG in, any format written in bands out.
  if (n < 2 || data[0] != 0xFF || data[1] != 0xD8) return -1;
  const int out_format = j.format ? j.format
                         : j.output_path ? format_from_path(j.output_path, FMT_JPEG)
                                         : FMT_JPEG;
  if (!encodes_in_bands(out_format, encode_options_of(j, nullptr))) return -1;
  // Files accepted cut short are the whole image's; so is a file that does
  // not end with its end-of-image marker, whose reading past the end the
  // whole image's decoder decides.
  if (j.accept_truncated || !jpeg_ends_with_eoi(data, n)) return -1;
  // What the whole pipeline refuses, it refuses with its own messages.
  if (decode_claim_refusal(data, n)) return -1;
  // A turn or a shrink (max-width or max-height given) runs through the
  // row run's stages, on the band decoder's rows.
  if ((j.auto_orient && exif_orientation(data, n) != 1) || j.max_width > 0 || j.max_height > 0)
    return run_rows_job_in_bands(j, data, n, jpeg_rows_input(), owned);

  band_run run;
  run.data = data;
  run.n = n;
  const char *why = nullptr;
  run.decoder = jpeg_bands_open(data, n, &why);
  if (!run.decoder) return -1;
  decoder_owner decoder = {&run};
  const int width = jpeg_bands_width(run.decoder), height = jpeg_bands_height(run.decoder);
  if (width <= 0 || height <= 0) return -1;
  // Sizes the PNG writer refuses are refused with the whole pipeline's message.
  if (!band_writer_takes(out_format, width, height)) return -1;

  // The profile and the metadata to carry, as the whole pipeline reads them.
  color_profile profile;
  kept_metadata kept;
  if (!carried_metadata(j.auto_orient, j.metadata, data, n, nullptr, &profile, &kept)) return -1;

  // The stamp's part that lands, made once for all bands.
  stamp_part stamp;
  if (prepare_band_stamp(j, width, height, data, n, nullptr, &stamp) <= 0) {
    clear_err();
    return -1;
  }

  run.width = width;
  run.height = height;
  run.stride = size_t(width) * 4;
  run.band_rows = band_rows_for(width, height);
  // Automatic colour reads the image under each copy before it is stamped
  // (band_colors).
  band_colors colors;
  if (!begin_band_colors(width, height, run.stride, run.band_rows, &stamp, &colors)) return -1;
  run.colors = &colors;
  run.cap_rows = run.band_rows + std::max(colors.lookahead, 0) + kMcuRows;
  scratch_block buf(size_t(run.cap_rows) * run.stride);  // kept from file to file in a batch
  if (!(run.buf = buf.p)) return -1;
  run.stamp = &stamp;
  run.j = &j;
  run.out_format = out_format;
  run.flatten = out_format == FMT_JPEG && j.flatten;
  run.profile = &profile;
  run.kept = &kept;
  // A first pass that fails (the input damaged, memory) leaves the job to
  // the whole image.
  if (colors.lookahead < 0 && !choose_band_colors({&run, next_band, rewind_bands}, &colors)) {
    clear_err();
    return -1;
  }
  run.owned = owned;

  clear_err();
  const int ok = j.output_path ? save_filled(j.output_path, fill_bands, &run,
                                           write_rules{j.replace, j.follow_links})
                               : fill_to_memory(fill_bands, &run, j.output_data, j.output_size);
  if (ok > 0) return 1;
  if (ok < 0) {
    clear_err();
    return -1;
  }
  if (run.input_failure) {
    const int kind = strcmp(run.input_failure, "out of memory") == 0 ? VELLUM_ERROR_MEMORY
                                                                      : VELLUM_ERROR_INPUT;
    if (j.input_data)
      set_err_kind(kind, "cannot decode image (%s)", run.input_failure);
    else
      set_err_kind(kind, "cannot decode image %s (%s)", j.input_path, run.input_failure);
  }
  return 0;
}

int prepare_band_stamp(const job &j, int width, int height, const unsigned char *data, size_t n,
                       const container_meta *meta, stamp_part *out) {
  job stamped = j;
  char *expanded = nullptr;
  if (j.mark == mark_kind::text && j.use_template) {
    exif_copy exif;
    if (template_reads_exif(j.text) &&
        !(meta ? copy_exif(meta->exif, meta->exif_size, &exif) : copy_exif_block(data, n, &exif)))
      return -1;
    template_input in;
    in.exif = exif.p;
    in.exif_size = exif.n;
    in.path = j.input_path;
    in.width = width;
    in.height = height;
    if (!template_expand(j.text, in, &expanded)) return 0;
    stamped.text = expanded;
  }
  heap_block expanded_owner(expanded);
  if (expanded && expanded[0] == '\0') return 1;  // stamps nothing
  return j.mark == mark_kind::text ? prepare_text_stamp(width, height, stamped, out)
                                   : prepare_logo_stamp(width, height, stamped, out);
}

int begin_band_colors(int width, int height, size_t stride, int band_rows, stamp_part *stamp,
                      band_colors *c) {
  if (!stamp->dark.pixels || !(stamp->opacity > 0.0f)) return 1;
  if (!auto_color_begin(width, height, stamp, &c->sums)) return 0;
  c->active = true;
  // A copy's rows held beside a band: up to a few MiB, else a first pass.
  const int ahead = stamp->part.height;
  const size_t room = std::max(size_t(2) * size_t(band_rows), kLookaheadBytes / stride);
  c->lookahead = size_t(ahead) <= room ? ahead : -1;
  return 1;
}

void band_colors_read(band_colors *c, const rgba_image &rows, int y) {
  if (c->active && !c->sums.chosen) auto_color_add(&c->sums, rows, y);
}

int band_colors_rewind(band_colors *c) {
  if (!c->active || c->sums.chosen) return 1;
  return auto_color_begin(c->sums.width, c->sums.height, c->sums.s, &c->sums);
}

int choose_band_colors(const band_source &source, band_colors *c) {
  c->first_pass = true;
  const unsigned char *rows = nullptr;
  int got = 1;
  while (!c->sums.chosen && (got = source.next(source.ctx, &rows)) > 0) {
  }
  c->first_pass = false;
  return got >= 0 && source.rewind(source.ctx);
}

bool band_writer_takes(int format, int width, int height) {
  if (width <= 0 || height <= 0 ||
      uint64_t(width) * uint64_t(height) * 4u + uint64_t(height) + 1024u > INT_MAX)
    return false;
  switch (format) {
    case FMT_JPEG: return width <= 65535 && height <= 65535;
    case FMT_PNG: return png_writer_fits(width, height);
    case FMT_WEBP: return width <= kWebpMaxSide && height <= kWebpMaxSide;
    default: return true;
  }
}

void flatten_onto(rgba_image *image, const int rgb[3]) {
  const float bg[3] = {static_cast<float>(clamp_channel(rgb[0])),
                       static_cast<float>(clamp_channel(rgb[1])),
                       static_cast<float>(clamp_channel(rgb[2]))};
  unsigned char *p = image->pixels;
  const size_t n = size_t(image->width) * size_t(image->height);
  for (size_t i = 0; i < n; ++i, p += 4) {
    if (p[3] == 255) continue;
    const float a = kUnit.v[p[3]], keep = 1.0f - a;
    for (int c = 0; c < 3; ++c) p[c] = to_byte(static_cast<float>(p[c]) * a + bg[c] * keep);
    p[3] = 255;
  }
}

}  // namespace vellum
