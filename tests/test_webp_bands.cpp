// White-box tests of WebP in bands: the row reader gives decode_webp's
// pixels and metadata (lossy, lossless, alpha, odd sizes, rows asked for in
// uneven counts, a rewind) and declines what it does not take; the band
// writer gives encode_webp's bytes (alpha in no band, every band, a later
// band only, odd sizes, one row, the quality's edges); the band runs into
// and out of WebP write what the whole pipeline writes, the profile and
// metadata carried; a damaged or cut file ends as the whole image does.
#include "internals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "metadata_fixtures.h"
#include "test_support.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if VELLUM_HAVE_LIBWEBP

// Sink handed to the encoders: `ctx` is the Bytes to fill. Each call appends, so an encoder that
// writes in many pieces and one that writes once leave the same bytes, provided the pieces come in
// file order.
void collect(void *ctx, void *data, int size) {
  Bytes *out = static_cast<Bytes *>(ctx);
  out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

// Gradients and noise; alpha (when asked) varies from 0 to 255 from row
// `alpha_from` on, every pixel above it opaque.
Bytes pixels(int w, int h, int alpha_from = -1, uint32_t seed = 7) {
  Bytes px(size_t(w) * size_t(h) * 4);
  uint32_t s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // One step per pixel, wrapping in 32 bits, so a given size and seed yield the same image on
      // every run and two encoders can be fed equal input.
      s = s * 1664525u + 1013904223u;
      uint8_t *p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      // The max keeps a one-column image from dividing by zero. The sum may pass 255 and wraps in
      // the cast: 255 at the right edge plus noise of 3 is stored as 2.
      p[0] = uint8_t(x * 255 / std::max(w - 1, 1) + (s >> 28));
      p[1] = uint8_t(y * 3 + (s >> 29));
      p[2] = uint8_t((x ^ y) * 5);
      // Alpha comes in 4 x 4 blocks with the five levels 0, 60, 120, 180 and 240. At x = 8, y = 4
      // it is (2 + 1) % 5 * 60 = 180.
      p[3] = alpha_from >= 0 && y >= alpha_from ? uint8_t((x / 4 + y / 4) % 5 * 60) : 255;
    }
  return px;
}

Bytes webp(int w, int h, const Bytes &px, const container_out &out) {
  Bytes b;
  // rgba_image holds a plain pointer to its pixels, hence the const_cast. The image borrows `px`,
  // which has to outlive the call.
  const rgba_image img = {w, h, const_cast<uint8_t *>(px.data())};
  EXPECT_EQ(encode_webp(collect, &b, img, out), 1);
  return b;
}

// Shorthand for files without metadata: it draws the pixels itself and passes them to the overload
// above. The default `alpha_from` of -1 makes the image opaque.
Bytes webp(int w, int h, int alpha_from = -1, bool lossless = false, int quality = 80) {
  container_out out;
  out.lossless = lossless;
  out.quality = quality;
  return webp(w, h, pixels(w, h, alpha_from), out);
}

// A RIFF file's chunk sizes made to agree with a file cut to `keep` bytes.
Bytes cut_webp(const Bytes &file, size_t keep) {
  // `keep` must be at least 20 and no more than the file's size: the size fields patched below end
  // at byte 19, and `keep - 20` would wrap if it were smaller.
  Bytes b(file.begin(), file.begin() + long(keep));
  auto put32 = [&b](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  // A RIFF size leaves out its own 8-byte header, and the chunk's size leaves out the 20 bytes up
  // to its data. A cut to 1000 bytes stores 992 here and 980 in the chunk.
  put32(4, uint32_t(keep - 8));
  put32(16, uint32_t(keep - 20));  // a simple file's one chunk, at 12
  return b;
}

// What one pass over the reader gave. `rc` stays -2 until the reader is opened, then is 1 when
// every row came, 0 when a read gave up and -1 when the file was declined.
struct Rows {
  int rc = -2;
  int width = 0, height = 0;
  Bytes px;
  container_meta meta;
};

// The reader's rows, asked for `first` at a time, then the rest in one read.
void read_rows(const Bytes &file, int first, Rows *r) {
  row_reader reader;
  r->rc = webp_rows_reader_open(file.data(), file.size(), &reader, &r->meta);
  if (r->rc != 1) return;
  r->width = reader.width;
  r->height = reader.height;
  const size_t stride = size_t(reader.width) * 4;
  r->px.assign(stride * size_t(reader.height), 0);
  int y = 0;
  while (y < reader.height) {
    const int n = std::min(first, reader.height - y);
    // A refused read ends the pass with rc 0. `px` keeps its full size, and the rows never asked
    // for keep the zeros they were assigned.
    if (!reader.read(reader.ctx, r->px.data() + size_t(y) * stride, stride, n)) {
      r->rc = 0;
      break;
    }
    y += n;
    // Only the first read is short; from here the min above picks all that is left. With 203 rows
    // and `first` 16 the reads are 16 and 187, so the reader must resume from the middle of the
    // image.
    first = reader.height;
  }
  // The break above lands here too, so a reader that opened is closed whether or not its rows all
  // came. One that did not open returned earlier and is not closed.
  reader.close(reader.ctx);
}

// Turns a metadata pointer and size into something comparable by content. A null pointer gives an
// empty block, so a block missing on both sides counts as equal.
Bytes block(const unsigned char *p, size_t n) { return p ? Bytes(p, p + n) : Bytes(); }

// Asks the shell, which exits with 0 when it finds the command. `name` goes in unquoted and must
// be a plain word.
bool have_tool(const char *name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// True only for exit status 0. The command goes through the shell as it stands, so callers put
// their own quotes around paths.
bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(WebpRows, RowsAreDecodeWebpPixels) {
  container_out with_meta;
  const Bytes icc = vt::icc_profile(600);
  const Bytes exif = vt::orientation_block(6, true);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  // container_out takes pointers and sizes, so `icc`, `exif` and `xmp` must stay alive and
  // unchanged until the case table below has encoded its file.
  with_meta.icc = icc.data(), with_meta.icc_size = icc.size();
  with_meta.exif = exif.data(), with_meta.exif_size = exif.size();
  with_meta.xmp = reinterpret_cast<const unsigned char *>(xmp.data());
  with_meta.xmp_size = xmp.size();
  struct Case {
    const char *what;
    Bytes file;
    int first;  // rows of the first read
  };
  const Case cases[] = {
      {"lossy, opaque", webp(301, 203), 16},
      {"lossy, alpha", webp(300, 250, 0), 1},
      {"lossy, alpha from row 100", webp(257, 190, 100), 7},
      {"lossless", webp(133, 77, -1, true), 13},
      {"lossless, alpha", webp(64, 99, 10, true), 64},
      {"1 x 1", webp(1, 1), 1},
      {"one row", webp(517, 1, 0), 1},
      {"one column", webp(1, 333), 5},
      {"several pieces of data", webp(1100, 900, -1, false, 100), 50},
      {"profile and metadata", webp(90, 61, pixels(90, 61, 30), with_meta), 17},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rgba_image whole{};
    container_meta meta;
    const char *why = nullptr;
    ASSERT_EQ(decode_webp(c.file.data(), c.file.size(), &whole, &meta, &why), 1);
    // Takes charge of the decoded pixels before the next ASSERT, which can leave the test early.
    heap_block owner(whole.pixels);
    Rows r;
    read_rows(c.file, c.first, &r);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.width, whole.width);
    EXPECT_EQ(r.height, whole.height);
    EXPECT_TRUE(r.px == Bytes(whole.pixels, whole.pixels + r.px.size()));
    EXPECT_EQ(block(r.meta.icc, r.meta.icc_size), block(meta.icc, meta.icc_size));
    EXPECT_EQ(block(r.meta.exif, r.meta.exif_size), block(meta.exif, meta.exif_size));
    EXPECT_EQ(block(r.meta.xmp, r.meta.xmp_size), block(meta.xmp, meta.xmp_size));
    EXPECT_EQ(r.meta.orientation, meta.orientation);
  }
  EXPECT_EQ(block(with_meta.icc, with_meta.icc_size), icc);
}

TEST(WebpRows, RewindStartsAgain) {
  // Alpha starts at row 150, below the 120 rows read before the rewind, so the second pass goes
  // from the opaque part into the transparent one in a single read.
  const Bytes file = webp(200, 300, 150);
  row_reader reader;
  container_meta meta;
  ASSERT_EQ(webp_rows_reader_open(file.data(), file.size(), &reader, &meta), 1);
  const size_t stride = 200 * 4;
  Bytes first(stride * 300), again(stride * 300);
  ASSERT_EQ(reader.read(reader.ctx, first.data(), stride, 120), 1);
  ASSERT_EQ(reader.rewind(reader.ctx), 1);
  // All 300 rows can only come if the rewind went back to row 0; without it 180 would be left
  // after the first 120.
  ASSERT_EQ(reader.read(reader.ctx, again.data(), stride, 300), 1);
  // Past the last row nothing is read.
  EXPECT_EQ(reader.read(reader.ctx, first.data(), stride, 1), 0);
  reader.close(reader.ctx);
  rgba_image whole{};
  const char *why = nullptr;
  ASSERT_EQ(decode_webp(file.data(), file.size(), &whole, &meta, &why), 1);
  heap_block owner(whole.pixels);
  EXPECT_TRUE(again == Bytes(whole.pixels, whole.pixels + again.size()));
  // Only the 120 rows read before the rewind are compared, 96000 bytes at 800 a row. The refused
  // read above was aimed at the start of `first`, so this also shows that it left row 0 as it was.
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + long(stride * 120), whole.pixels));
}

TEST(WebpRows, DeclinesAndGivesUp) {
  const Bytes good = webp(400, 300);
  container_meta meta;
  row_reader reader;
  // What decode_webp refuses, the reader declines.
  Bytes bad = good;
  bad[12] = 'X';  // no VP8 chunk
  EXPECT_EQ(webp_rows_reader_open(bad.data(), bad.size(), &reader, &meta), -1);
  // The same good file with its length given as 40: the sizes in its header reach past the end of
  // the data, and the open itself must notice.
  EXPECT_EQ(webp_rows_reader_open(good.data(), 40, &reader, &meta), -1);
  // A bare VP8L chunk that declares 145 bytes and holds 19: the incremental
  // decoder would take the bits it has as the image.
  const Bytes bare = {0x56, 0x50, 0x38, 0x4c, 0x91, 0x00, 0x00, 0x00, 0x2f, 0x53, 0x00, 0xc8, 0x00,
                      0x07, 0x50, 0xad, 0x6a, 0x55, 0xab, 0xff, 0x81, 0x88, 0xe8, 0x7f, 0x6c, 0x00,
                      0x9d};
  rgba_image none{};
  const char *none_why = nullptr;
  EXPECT_EQ(decode_webp(bare.data(), bare.size(), &none, &meta, &none_why), 0);
  EXPECT_EQ(webp_rows_reader_open(bare.data(), bare.size(), &reader, &meta), -1);
  // Cut inside the image data, the chunk sizes made to agree: the reader
  // opens, gives up on the rows the data does not reach, and decode_webp
  // fails.
  const Bytes cut = cut_webp(good, good.size() * 2 / 3);
  rgba_image whole{};
  const char *why = nullptr;
  EXPECT_EQ(decode_webp(cut.data(), cut.size(), &whole, &meta, &why), 0);
  Rows r;
  read_rows(cut, 16, &r);
  // 0 and not -1: the header passes at open, and the shortage shows only once rows are asked for.
  // A caller may therefore already hold good rows when the reader gives up.
  EXPECT_EQ(r.rc, 0);
}

TEST(WebpRows, DeclinesAnimationsAndSmallFrames) {
  if (!have_tool("img2webp") || !have_tool("webpmux")) GTEST_SKIP() << "no img2webp";
  vt::TempDir dir;
  // `a` and `b` share one size and become full frames; `small` is the frame that does not fill the
  // canvas.
  vt::Image a(40, 30, 0x336699FF), b(40, 30, 0xFF0000FF), small(10, 8, 0x00FF00FF);
  ASSERT_TRUE(vt::write_png(dir / "a.png", a));
  ASSERT_TRUE(vt::write_png(dir / "b.png", b));
  ASSERT_TRUE(vt::write_png(dir / "small.png", small));
  ASSERT_TRUE(run("img2webp -lossless '" + dir / "a.png" + "' '" + dir / "b.png" +
                      "' -o '" + dir / "anim.webp" + "'"));
  ASSERT_TRUE(run("cwebp -quiet -lossless '" + dir / "small.png" + "' -o '" +
                      dir / "small.webp" + "'"));
  ASSERT_TRUE(run("cwebp -quiet -lossless '" + dir / "b.png" + "' -o '" + dir / "b.webp" + "'"));
  // A first frame smaller than the canvas.
  ASSERT_TRUE(run("webpmux -frame '" + dir / "small.webp" + "' +100+4+6 -frame '" + dir / "b.webp" +
                  "' +100+0+0 -o '" + dir / "offset.webp" + "'"));
  for (const char *name : {"anim.webp", "offset.webp"}) {
    SCOPED_TRACE(name);
    const Bytes file = vt::read_bytes(dir / name);
    ASSERT_FALSE(file.empty());
    rgba_image whole{};
    container_meta meta;
    const char *why = nullptr;
    // Both files are good input for decode_webp, so the -1 below means "not in rows" and not
    // "broken".
    ASSERT_EQ(decode_webp(file.data(), file.size(), &whole, &meta, &why), 1) << why;
    VELLUM_FREE(whole.pixels);
    row_reader reader;
    EXPECT_EQ(webp_rows_reader_open(file.data(), file.size(), &reader, &meta), -1);
  }
}

// band_source over an image in memory, in bands of the given row counts
// (the last repeated).
struct bands {
  // Borrowed, not copied: the bands handed out point straight into this buffer.
  const Bytes *px;
  int width, height;
  // Must hold at least one count, since next_band takes `size() - 1` as the highest index.
  std::vector<int> sizes;
  int y = 0;
  // Goes on counting past the end of `sizes`; next_band clamps it, which is what repeats the last
  // count.
  size_t i = 0;
  bool finished = false;
};

// Gives the next band and its row count, or 0 once the image is used up.
int next_band(void *ctx, const unsigned char **rows) {
  bands *b = static_cast<bands *>(ctx);
  if (b->y == b->height) return 0;
  // The last band is trimmed to what is left. Sizes {48, 16, 112} over 517 rows give 48, 16, four
  // bands of 112, and then 5.
  const int n = std::min(b->sizes[std::min(b->i++, b->sizes.size() - 1)], b->height - b->y);
  *rows = b->px->data() + size_t(b->y) * size_t(b->width) * 4;
  b->y += n;
  return n;
}

// Only records the call, so that a test can check that the encoder told its source it was done.
void finish(void *ctx) { static_cast<bands *>(ctx)->finished = true; }

Bytes banded_webp(const Bytes &px, int w, int h, std::vector<int> sizes, const container_out &out,
                  bool *finished = nullptr) {
  bands b = {&px, w, h, std::move(sizes)};
  const band_source source = {&b, next_band, nullptr, finish};
  Bytes file;
  // The sink may have received bytes before the encoder failed. Clearing them makes an empty
  // result the one sign of a refusal.
  if (!encode_webp_bands(collect, &file, w, h, source, out)) file.clear();
  if (finished) *finished = b.finished;
  return file;
}

TEST(WebpBandWriter, EqualsTheWholeEncoder) {
  struct Case {
    const char *what;
    int w, h, alpha_from, quality;
    std::vector<int> sizes;
  };
  // The bands decide what the writer knows and when. In "alpha first in a later band" the bands
  // cover rows 0 to 15, 16 to 79 and 80 to 143, so 80 opaque rows have gone by before alpha
  // appears at row 100.
  const Case cases[] = {
      {"opaque", 301, 203, -1, 80, {16}},
      {"alpha everywhere", 300, 250, 0, 80, {32}},
      {"alpha first in a later band", 257, 190, 100, 75, {16, 64}},
      {"alpha in the last, odd row only", 99, 37, 36, 90, {16}},
      {"odd sizes, uneven bands", 333, 517, 200, 92, {48, 16, 112}},
      {"one row", 517, 1, 0, 80, {16}},
      {"one row, opaque", 64, 1, -1, 80, {16}},
      {"1 x 1", 1, 1, -1, 80, {16}},
      {"height not a multiple of 16", 128, 77, 40, 80, {16}},
      {"one band", 90, 61, 10, 80, {64}},
      {"quality 1", 200, 150, 60, 1, {16}},
      {"quality 100", 200, 150, 60, 100, {16}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes px = pixels(c.w, c.h, c.alpha_from, uint32_t(c.w * 7 + c.h));
    container_out out;
    out.quality = c.quality;
    Bytes whole;
    const rgba_image img = {c.w, c.h, const_cast<uint8_t *>(px.data())};
    ASSERT_EQ(encode_webp(collect, &whole, img, out), 1);
    bool finished = false;
    // Whole files are compared, headers included, so the banded writer may not differ even in how
    // it lays out its chunks.
    EXPECT_EQ(banded_webp(px, c.w, c.h, c.sizes, out, &finished), whole);
    EXPECT_TRUE(finished);
  }
}

TEST(WebpBandWriter, RefusesWhatItCannotWrite) {
  const Bytes px = pixels(64, 40, 0);
  container_out out;
  out.lossless = true;
  EXPECT_TRUE(banded_webp(px, 64, 40, {16}, out).empty());
  out.lossless = false;
  // Quality 0 is refused while quality 1 is written in the test above, which puts the writer's
  // lower limit at 1.
  out.quality = 0;
  EXPECT_TRUE(banded_webp(px, 64, 40, {16}, out).empty());
  out.quality = 80;
  // A band of an odd number of rows before the last: its chroma would not
  // be the whole image's.
  EXPECT_TRUE(banded_webp(px, 64, 40, {15, 16}, out).empty());
  // The control: the same pixels and options pass with even bands, so the refusal just before is
  // down to the band of 15 rows.
  EXPECT_FALSE(banded_webp(px, 64, 40, {16}, out).empty());
}

class WebpBandRuns : public ::testing::Test {
 public:
  // The jobs stamp text and need the font. A failed ASSERT here keeps the test's body from
  // running.
  void SetUp() override { ASSERT_EQ(ensure_font_ready(), 1); }
  // The job run by run_job from a file into a file, read back.
  Bytes run_file(job j, const Bytes &input, const char *name, int *rc) {
    // The job keeps raw pointers into these two strings, so they must live until run_job returns.
    // `j` is a copy, and the caller's job is not touched.
    const std::string in = dir_ / "in", out = dir_ / name;
    EXPECT_TRUE(vt::write_bytes(in, input));
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    *rc = run_job(j);
    Bytes bytes = vt::read_bytes(out);
    // Without this, a later run under the same name that wrote nothing would be read back as this
    // run's output.
    unlink(out.c_str());
    unlink(in.c_str());
    return bytes;
  }
  Bytes jpeg(int w, int h) {
    vt::Image img(w, h);
    // Replaces the image's whole buffer; the size fits because both are w * h pixels of 4 bytes.
    img.px = pixels(w, h);
    const std::string path = dir_ / "src.jpg";
    EXPECT_TRUE(vt::write_jpg(path, img, 90));
    Bytes b = vt::read_bytes(path);
    unlink(path.c_str());
    return b;
  }
  vt::TempDir dir_;
};

job stamp_job(int format, bool kept, int quality = 92) {
  job j;
  j.text = "(c) 2026";
  j.position = VELLUM_POS_BOTTOM_RIGHT;
  j.font_size = 24;
  j.opacity = 0.7f;
  j.format = format;
  // Cases that write WebP pass their quality through this field as well.
  j.jpeg_quality = quality;
  if (kept) {
    // The pixels stay as stored, so the orientation in the EXIF that is kept still describes them.
    j.auto_orient = false;
    j.metadata = metadata_mode::all;
  }
  return j;
}

// A JPEG's APP1 (EXIF, orientation 6) and APP2 (ICC) segments.
Bytes jpeg_meta(const Bytes &jpeg_bytes) {
  // The standard opening of an ICC segment: the name with its ending zero, then piece 1 of 1. The
  // profile has to fit in this one segment.
  Bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  const Bytes profile = vt::icc_profile(700);
  icc.insert(icc.end(), profile.begin(), profile.end());
  Bytes segments = vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(6)));
  const Bytes app2 = vt::jpeg_segment(0xE2, icc);
  segments.insert(segments.end(), app2.begin(), app2.end());
  return vt::jpeg_insert(jpeg_bytes, segments);
}

TEST_F(WebpBandRuns, EqualTheWholePipeline) {
  const Bytes icc = vt::icc_profile(800);
  const Bytes exif = vt::orientation_block(3, true);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>vellum</x:xmpmeta>";
  container_out meta;
  meta.quality = 85;
  meta.icc = icc.data(), meta.icc_size = icc.size();
  meta.exif = exif.data(), meta.exif_size = exif.size();
  meta.xmp = reinterpret_cast<const unsigned char *>(xmp.data()), meta.xmp_size = xmp.size();
  Bytes png;
  const Bytes png_px = pixels(333, 301, 150);
  // Alpha begins at row 150 of 301, so the run into WebP has passed opaque rows on before it meets
  // any.
  ASSERT_EQ(png_write_stb(collect, &png, 333, 301, 4, png_px.data(), 333 * 4), 1);

  struct Case {
    const char *what;
    Bytes input;
    int format;
    bool kept;
    int quality;
  };
  const Case cases[] = {
      {"webp into webp", webp(601, 457, 300), FMT_WEBP, false, 92},
      {"webp into webp, metadata", webp(300, 200, pixels(300, 200), meta), FMT_WEBP, true, 92},
      {"lossless webp into webp, quality 1", webp(129, 70, 0, true), FMT_WEBP, false, 1},
      {"webp into webp, quality 100", webp(64, 33), FMT_WEBP, false, 100},
      {"one row", webp(700, 1, 0), FMT_WEBP, false, 92},
      {"jpeg into webp", jpeg(1001, 777), FMT_WEBP, false, 92},
      {"jpeg into webp, metadata", jpeg_meta(jpeg(400, 301)), FMT_WEBP, true, 75},
      {"png into webp, alpha from a later band", png, FMT_WEBP, false, 92},
      {"webp into jpeg", webp(601, 457, 300), FMT_JPEG, false, 92},
      {"webp into jpeg, metadata", webp(300, 200, pixels(300, 200), meta), FMT_JPEG, true, 92},
      {"webp into png", webp(601, 457, 300), FMT_PNG, false, 92},
      {"webp into png, metadata", webp(300, 200, pixels(300, 200, 50), meta), FMT_PNG, true, 92},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (vt::skip_without_bands(c.input)) continue;
    const job j = stamp_job(c.format, c.kept, c.quality);
    const Bytes expected = vt::whole_pipeline(j, c.input, c.format);
    ASSERT_FALSE(expected.empty());
    int rc = 0;
    // The band run is called directly first, then run_job goes from file to file. Both must give
    // the whole pipeline's bytes, so a change to either path alone shows up here.
    EXPECT_EQ(vt::banded(j, c.input, &rc), expected);
    EXPECT_EQ(rc, 1) << vellum_last_error();
    EXPECT_EQ(run_file(j, c.input, "out", &rc), expected);
    EXPECT_EQ(rc, 1) << vellum_last_error();
  }
  // The metadata is there to compare: the kept EXIF and XMP reach the file.
  const Bytes out = vt::whole_pipeline(stamp_job(FMT_WEBP, true), webp(300, 200, pixels(300, 200),
                                                                       meta), FMT_WEBP);
  // Equal files prove nothing about metadata if both had dropped it. WebP stores these chunks
  // uncompressed, so the XMP and the ICC profile can be searched for as plain bytes.
  EXPECT_NE(std::search(out.begin(), out.end(), xmp.begin(), xmp.end()), out.end());
  EXPECT_NE(std::search(out.begin(), out.end(), icc.begin(), icc.end()), out.end());
}

TEST_F(WebpBandRuns, LosslessOutIsTheWholeImages) {
  job j = stamp_job(FMT_WEBP, false);
  j.lossless = true;
  int rc = 0;
  vt::banded(j, webp(64, 40), &rc);
  // -1 says the band run did not take the job, as opposed to 0 for a job that failed.
  EXPECT_EQ(rc, -1);
}

TEST_F(WebpBandRuns, DamagedAndCutFilesEndAsTheWholeImage) {
  const Bytes good = webp(900, 700, 300, false, 90);
  Bytes damaged = good;
  // XOR with a nonzero value changes each of the 64 bytes, while the file's length and its header
  // stay as they were, so the damage lies in the data alone.
  for (size_t i = good.size() * 3 / 4; i < good.size() * 3 / 4 + 64; ++i) damaged[i] ^= 0x5A;
  struct Case {
    const char *what;
    Bytes input;
    int format;
    bool may_decode;  // damaged data may still decode, to the same pixels
  };
  const Case cases[] = {
      {"cut, into webp", cut_webp(good, good.size() * 3 / 4), FMT_WEBP, false},
      {"cut, into png", cut_webp(good, good.size() / 2), FMT_PNG, false},
      {"cut in its header", Bytes(good.begin(), good.begin() + 30), FMT_JPEG, false},
      {"damaged, into webp", damaged, FMT_WEBP, true},
      {"damaged, into jpeg", damaged, FMT_JPEG, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The whole image's own result: its bytes, or its failure.
    unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(c.input.size()));
    // decode_image is given a heap copy of its own, which this test does not free; the second call
    // further down therefore needs a fresh one.
    memcpy(data, c.input.data(), c.input.size());
    rgba_image image = {0, 0, nullptr};
    int format = 0;
    color_profile profile;
    const bool decodes = decode_image(data, c.input.size(), nullptr, &image, &format, &profile,
                                      true, metadata_mode::none, nullptr) == 1;
    VELLUM_FREE(image.pixels);
    // The cut files have to fail. A damaged one may go either way, and what the whole decoder does
    // here decides which checks follow.
    EXPECT_TRUE(c.may_decode || !decodes);
    const job j = stamp_job(c.format, false);
    int rc = 0;
    const Bytes out = run_file(j, c.input, "out", &rc);
    if (decodes) {
      EXPECT_EQ(out, vt::whole_pipeline(j, c.input, c.format));
      EXPECT_EQ(rc, 1);
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(out.empty());
    const std::string in = dir_ / "in";
    data = static_cast<unsigned char *>(VELLUM_MALLOC(c.input.size()));
    memcpy(data, c.input.data(), c.input.size());
    // Saved before the next decode, which sets the last error anew. That decode is given the path
    // the job used, so the two messages can match in full.
    const std::string err = vellum_last_error();
    decode_image(data, c.input.size(), in.c_str(), &image, &format, &profile, true,
                 metadata_mode::none, nullptr);
    EXPECT_EQ(err, vellum_last_error());
    // rfind from position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(err.rfind("cannot decode image", 0), 0u) << err;
    // The band run leaves the job to the whole image, writing nothing.
    vt::banded(j, c.input, &rc);
    EXPECT_EQ(rc, -1);
  }
}

#else

TEST(WebpRows, NothingWithoutLibwebp) {
  const unsigned char riff[] = "RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11";
  row_reader reader;
  container_meta meta;
  // Without libwebp the reader answers as it does for any file it declines, so callers need no
  // separate case for such a build.
  EXPECT_EQ(webp_rows_reader_open(riff, sizeof riff, &reader, &meta), -1);
  unsigned char px[4] = {1, 2, 3, 4};
  // A source that has no rows to give: its first call already reports the end.
  const band_source none = {nullptr, [](void *, const unsigned char **) { return 0; }};
  EXPECT_EQ(encode_webp_bands([](void *, void *, int) {}, nullptr, 1, 1, none, container_out{}),
            0);
  (void)px;
}

#endif

}  // namespace
