#include "stream_rows.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "decode.h"
#include "decode_avif.h"
#include "decode_bmp.h"
#include "decode_gif.h"
#include "decode_heif.h"
#include "decode_jpeg_rows.h"
#include "decode_limits.h"
#include "decode_png_rows.h"
#include "decode_pnm.h"
#include "decode_tga.h"
#include "decode_tiff.h"
#include "decode_webp.h"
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
#include "stream_stages.h"
#include "template.h"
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
constexpr rows_input kTiffInput = {tiff_rows_reader_open, FMT_TIFF, "out of memory", true};
constexpr rows_input kAvifInput = {avif_rows_reader_open, FMT_AVIF, "out of memory", true};
// The JPEG band reader, for the JPEG jobs that turn or shrink (stream.cpp).
constexpr rows_input kJpegInput = {jpeg_rows_reader_open, FMT_JPEG, "out of memory", false};
constexpr rows_input kWebpInput = {webp_rows_reader_open, FMT_WEBP, "out of memory", true};
constexpr rows_input kBmpInput = {bmp_rows_reader_open, FMT_BMP, "outofmem", false};
// Formats without a signature that sniff_format knows: the output's format
// defaults to the one the input's name says (0).
constexpr rows_input kGifInput = {gif_rows_reader_open, 0, "outofmem", false};
constexpr rows_input kPnmInput = {pnm_rows_reader_open, 0, "outofmem", false};
constexpr rows_input kTgaInput = {tga_rows_reader_open, 0, "outofmem", false};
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
  int y = 0;       // image row of buf's first row
  int held = 0;    // rows read into buf
  int passed = 0;  // rows of buf handed out by the last band
  bool give_up = false;  // the reader gave up: the whole image decides
  bool all_read = false;  // every row read, the reader closed
  void **owned = nullptr;  // the input's block, freed with the reader
  int out_format = FMT_PNG;
  bool flatten = false;  // JPEG out, flattened as the whole pipeline does
  const int *background = nullptr;
  const job *j = nullptr;
  const stamp_part *stamp;
  const color_profile *profile;
  const kept_metadata *kept;
  band_colors *colors = nullptr;
};

// band_source::next: decodes the next band, stamps it and hands it over.
int next_rows_band(void *ctx, const unsigned char **rows) {
  rows_run *r = static_cast<rows_run *>(ctx);
  // Rows read past the last band (automatic colour's, band_colors) move to
  // the top.
  if (r->passed) {
    const int carry = r->held - r->passed;
    if (carry > 0)
      memmove(r->buf, r->buf + size_t(r->passed) * r->stride, size_t(carry) * r->stride);
    r->held = carry;
    r->y += r->passed;
    r->passed = 0;
  }
  if (r->y == r->height) return 0;
  const int want = std::min(r->band_rows, r->height - r->y);
  const int ahead = std::min(r->band_rows + std::max(r->colors->lookahead, 0), r->height - r->y);
  if (r->held < ahead) {
    // A read that gives up or runs out of memory leaves the job to the
    // whole image, which decodes the file its own way and says why it
    // fails, if it does.
    unsigned char *to = r->buf + size_t(r->held) * r->stride;
    if (!r->reader.read(r->reader.ctx, to, r->stride, ahead - r->held)) {
      r->give_up = true;
      return -1;
    }
    band_colors_read(r->colors, {r->width, ahead - r->held, to}, r->y + r->held);
    r->held = ahead;
  }
  rgba_image band = {r->width, want, r->buf};
  if (!r->colors->first_pass) {
    apply_stamp_band(&band, r->height, r->y, *r->stamp);
    if (r->flatten) flatten_onto(&band, r->background);
  }
  r->passed = want;
  *rows = r->buf;
  return want;
}

// band_source::rewind: the reader started again on the first row.
int rewind_rows_bands(void *ctx) {
  rows_run *r = static_cast<rows_run *>(ctx);
  r->y = r->held = r->passed = 0;
  if (!r->reader.rewind(r->reader.ctx) || !band_colors_rewind(r->colors)) r->give_up = true;
  return !r->give_up;
}

// band_source::finished: the reader and the input are not needed again.
void finish_rows_bands(void *ctx) {
  rows_run *r = static_cast<rows_run *>(ctx);
  if (r->y != r->height || r->all_read) return;
  r->all_read = true;
  if (r->reader.close) r->reader.close(r->reader.ctx);
  r->reader.close = nullptr;
  if (r->owned) {
    VELLUM_FREE(*r->owned);
    *r->owned = nullptr;
  }
}

int fill_rows_bands(write_sink *sink, void *ctx) {
  rows_run *r = static_cast<rows_run *>(ctx);
  const band_source source = {r, next_rows_band, rewind_rows_bands, finish_rows_bands};
  const encode_options options = encode_options_of(*r->j, r->kept);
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
  if (r->all_read) return true;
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
  // A container is its own library's; stb's formats come after, in the
  // order stb tests them: BMP, GIF, then (past PSD, PIC and JPEG, which
  // these tests exclude) PNM, and TGA, whose test is weakest, last.
  switch (sniff_container(data, n)) {
    case 0: break;
    case FMT_AVIF: return &kAvifInput;
    case FMT_WEBP: return &kWebpInput;
    case FMT_TIFF: return &kTiffInput;
    case FMT_HEIF: return &kHeifInput;
    default: return nullptr;
  }
  if (bmp_signature(data, n)) return &kBmpInput;
  if (gif_signature(data, n)) return &kGifInput;
  if (pnm_signature(data, n)) return &kPnmInput;
  if (tga_signature(data, n)) return &kTgaInput;
  return nullptr;
}

const rows_input &jpeg_rows_input() { return kJpegInput; }

namespace {

// The file's bytes given back as a turn's reader passes them (pages
// dropped: they read as zeros after); nothing in the run reads them again,
// but the whole image would, and reads the file anew.
struct dropped_input {
  unsigned char *base;
  size_t n;
  bool any = false;
};

void drop_input(void *ctx, size_t upto) {
  dropped_input *d = static_cast<dropped_input *>(ctx);
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (uintptr_t(d->base) + page - 1) / page * page;
  const uintptr_t to = (uintptr_t(d->base) + std::min(upto, d->n)) / page * page;
  if (to > from && madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED) == 0)
    d->any = true;
}

int rows_job(const job &j, const unsigned char *data, size_t n, const rows_input &input,
             void **owned, dropped_input *dropped) {
  // The format the whole pipeline gives the input: a format without a
  // signature is the one its name says.
  const int in_format = input.default_format
                            ? input.default_format
                            : sniff_format(data, n, j.input_data ? nullptr : j.input_path);
  const int out_format = j.format ? j.format
                         : j.output_path ? format_from_path(j.output_path, in_format)
                                         : in_format;
  if (!encodes_in_bands(out_format, encode_options_of(j, nullptr))) return -1;
  // What the whole pipeline refuses, it refuses with its own messages.
  if (!input.container && decode_claim_refusal(data, n)) return -1;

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
  if (run.reader.width <= 0 || run.reader.height <= 0) return -1;
  // The turn, then the shrink, as the whole pipeline applies them, on the
  // rows before the stamp; the sizes from here on are the stamped image's.
  const int orientation = !j.auto_orient ? 1
                          : input.container ? meta.orientation
                                            : exif_orientation(data, n);
  const bool turns = orientation >= 2 && orientation <= 8;
  const bool swaps = orientation >= 5 && orientation <= 8;
  const int upright_w = swaps ? run.reader.height : run.reader.width;
  const int upright_h = swaps ? run.reader.width : run.reader.height;
  int width = upright_w, height = upright_h;
  if (j.max_width || j.max_height)
    fit_within(upright_w, upright_h, j.max_width, j.max_height, &width, &height);
  const bool shrinks = width != upright_w || height != upright_h;
  // Sizes the writer refuses are refused with the whole pipeline's message.
  if (!band_writer_takes(out_format, width, height)) return -1;
  // The profile and the metadata to carry, as the whole pipeline reads them
  // (before the turn, which may give back the input's bytes as it reads).
  color_profile profile;
  kept_metadata kept;
  if (!carried_metadata(j.auto_orient, j.metadata, data, n, input.container ? &meta : nullptr,
                        &profile, &kept))
    return no_memory("out of memory");

  // A stage that cannot be had (a reader that gives up under the turn's
  // read, memory) leaves the job to the whole image. The turn reads the
  // input once, and gives back the file's bytes as the reader passes them,
  // unless a template reads the input's EXIF block after it.
  row_reader stage;
  if (turns) {
    const bool exif_later = j.mark == mark_kind::text && j.use_template &&
                            !input.container && template_reads_exif(j.text);
    const input_release release = {dropped, drop_input};
    if (!turn_rows_open(run.reader, orientation, &stage,
                        owned && !exif_later ? &release : nullptr))
      return -1;
    run.reader = stage;
  }
  if (shrinks) {
    if (!shrink_rows_open(run.reader, width, height, &stage)) return -1;
    run.reader = stage;
  }

  run.width = width;
  run.height = height;
  run.stride = size_t(width) * 4;
  const size_t rows = kBandBytes / run.stride;
  run.band_rows = int(std::min<size_t>(std::max<size_t>(kStripRows, rows / kStripRows * kStripRows),
                                       size_t(height)));
  run.buf = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(run.band_rows) * run.stride));
  if (!run.buf) return no_memory(input.out_of_memory);
  heap_block buf_owner(run.buf);

  // The stamp's part that lands, made once for all bands (a template
  // filled first). A stamp that cannot be made fails the job with its
  // message, as in the whole pipeline, which decodes the image first: so
  // the image is read through here first, and one that the whole-image
  // decoder would not take is the whole pipeline's to report.
  stamp_part stamp;
  const int prepared =
      prepare_band_stamp(j, width, height, data, n, input.container ? &meta : nullptr, &stamp);
  if (prepared < 0) return no_memory("out of memory");
  if (prepared == 0) {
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
  // Automatic colour reads the image under each copy before it is stamped
  // (band_colors): the rows under a band's copies held beside it, in a
  // buffer made for them; or a first pass (a reader that gives up there,
  // or memory that runs out, leaves the job to the whole image).
  band_colors colors;
  if (!begin_band_colors(width, height, run.stride, run.band_rows, &stamp, &colors)) return -1;
  run.colors = &colors;
  if (colors.lookahead > 0) {
    const int rows_held = std::min(run.band_rows + colors.lookahead, height);
    auto *held = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(rows_held) * run.stride));
    if (!held) return -1;
    buf_owner.reset(held);
    run.buf = held;
  }
  if (colors.lookahead < 0 &&
      !choose_band_colors({&run, next_rows_band, rewind_rows_bands}, &colors))
    return -1;
  run.owned = owned;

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

}  // namespace

int run_rows_job_in_bands(const job &j, const unsigned char *data, size_t n,
                          const rows_input &input, void **owned) {
  dropped_input dropped = {owned ? static_cast<unsigned char *>(*owned) : nullptr, n};
  const int ok = rows_job(j, data, n, input, owned && *owned == data ? owned : nullptr, &dropped);
  // Left to the whole image with bytes given back: the block goes, and the
  // caller reads the file again.
  if (ok < 0 && dropped.any && owned && *owned) {
    VELLUM_FREE(*owned);
    *owned = nullptr;
  }
  return ok;
}

}  // namespace vellum
