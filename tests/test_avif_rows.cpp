// AVIF in bands: the row reader gives decode_avif's pixels and blocks
// whatever number of rows each read asks for (every subsampling, 8 to 12
// bits, limited and full range, alpha straight and premultiplied, other
// matrices, odd and tiny sizes); AVIF into PNG and JPEG in bands writes
// exactly what the whole-image stages write; what turns or shrinks the
// image, and AVIF out, is left to the whole image; cut and damaged files
// end as the whole image ends them; memory that runs out leaks nothing.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#if VELLUM_HAVE_LIBAVIF
#include <avif/avif.h>
#endif

#include "metadata_fixtures.h"
#include "test_support.h"
#include "whole_pipeline.h"

namespace {

#if VELLUM_HAVE_LIBAVIF

using Bytes = std::vector<uint8_t>;

struct avif_fixture {
  const char *what;
  int w, h;
  avifPixelFormat format;
  int depth;
  avifRange range;
  bool alpha;
  bool premultiplied;
  avifMatrixCoefficients matrix;
  int irot;  // quarter turns, -1: none
};

// Gradients, a hard edge every few rows and a little noise in every
// channel, so that chroma changes from one row pair to the next.
vt::Image picture(int w, int h, bool alpha) {
  vt::Image im(w, h);
  uint32_t s = uint32_t(w * 131 + h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      const int n = int(s >> 27);
      const bool edge = (y / 3 + x / 7) % 4 == 0;
      im.set(x, y, uint8_t(x * 255 / std::max(w, 1) + n), uint8_t(edge ? 30 : 200 - y % 97),
             uint8_t((x * 3 + y * 5) % 256), alpha ? uint8_t((x * 11 + y * 13) % 256) : 255);
    }
  return im;
}

struct rw_data {
  avifRWData d = AVIF_DATA_EMPTY;
  ~rw_data() { avifRWDataFree(&d); }
};

// A file made by libavif's encoder (libaom, fastest) from picture(), with
// the profile, EXIF and XMP blocks when given.
Bytes make_avif(const avif_fixture &s, const Bytes &icc = {}, const Bytes &exif = {},
                const std::string &xmp = {}) {
  const vt::Image src = picture(s.w, s.h, s.alpha);
  avifImage *img = avifImageCreate(uint32_t(s.w), uint32_t(s.h), uint32_t(s.depth), s.format);
  img->yuvRange = s.range;
  img->matrixCoefficients = s.matrix;
  img->alphaPremultiplied = s.premultiplied ? AVIF_TRUE : AVIF_FALSE;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, img);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.ignoreAlpha = s.alpha ? AVIF_FALSE : AVIF_TRUE;
  rgb.pixels = const_cast<uint8_t *>(src.px.data());
  rgb.rowBytes = uint32_t(s.w) * 4;
  Bytes out;
  if (avifImageRGBToYUV(img, &rgb) == AVIF_RESULT_OK) {
    if (!icc.empty()) avifImageSetProfileICC(img, icc.data(), icc.size());
    if (!exif.empty()) avifImageSetMetadataExif(img, exif.data(), exif.size());
    if (!xmp.empty())
      avifImageSetMetadataXMP(img, reinterpret_cast<const uint8_t *>(xmp.data()), xmp.size());
    if (s.irot >= 0) {
      img->transformFlags |= AVIF_TRANSFORM_IROT;
      img->irot.angle = uint8_t(s.irot);
    }
    avifEncoder *enc = avifEncoderCreate();
    enc->maxThreads = 1;
    enc->speed = AVIF_SPEED_FASTEST;
    enc->minQuantizer = enc->maxQuantizer = 24;
    enc->minQuantizerAlpha = enc->maxQuantizerAlpha = 24;
    rw_data file;
    if (avifEncoderWrite(enc, img, &file.d) == AVIF_RESULT_OK)
      out.assign(file.d.data, file.d.data + file.d.size);
    avifEncoderDestroy(enc);
  }
  avifImageDestroy(img);
  EXPECT_FALSE(out.empty()) << s.what;
  return out;
}

constexpr avifMatrixCoefficients kBt601 = AVIF_MATRIX_COEFFICIENTS_BT601;

avif_fixture fixture(const char *what, int w, int h, avifPixelFormat format, int depth = 8,
               avifRange range = AVIF_RANGE_FULL, bool alpha = false, bool premultiplied = false,
               avifMatrixCoefficients matrix = kBt601, int irot = -1) {
  return {what, w, h, format, depth, range, alpha, premultiplied, matrix, irot};
}

// The whole decode, owned.
struct whole {
  int ok = 0;
  const char *why = nullptr;
  rgba_image im{0, 0, nullptr};
  container_meta meta;
  explicit whole(const Bytes &b) { ok = decode_avif(b.data(), b.size(), &im, &meta, &why); }
  ~whole() { VELLUM_FREE(im.pixels); }
};

// An open reader, closed at the end.
struct rows {
  row_reader r;
  container_meta meta;
  int opened = 0;
  explicit rows(const Bytes &b) { opened = avif_rows_reader_open(b.data(), b.size(), &r, &meta); }
  ~rows() {
    if (opened == 1) r.close(r.ctx);
  }
  // Every row, `step` rows a read (a step below 1 reads 1, 2, 3, ... in
  // turn); empty when a read gives up.
  Bytes read_all(int step) {
    const size_t stride = size_t(r.width) * 4;
    Bytes px(stride * size_t(r.height));
    for (int y = 0, k = 1; y < r.height; ++k) {
      const int n = std::min(r.height - y, step > 0 ? step : k);
      if (!r.read(r.ctx, px.data() + size_t(y) * stride, stride, n)) return {};
      y += n;
    }
    return px;
  }
};

Bytes block(const unsigned char *p, size_t n) { return p ? Bytes(p, p + n) : Bytes(); }

class AvifRows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!avif_can_encode() || !avif_can_decode()) GTEST_SKIP() << "libavif lacks an AV1 codec";
  }
};

// decode_avif's pixels from every read pattern: one row at a time, pairs,
// odd counts that move the start through both parities, growing reads,
// all at once, and again after a rewind.
TEST_F(AvifRows, RowsAreTheWholeDecode) {
  const avif_fixture cases[] = {
      fixture("4:2:0", 67, 45, AVIF_PIXEL_FORMAT_YUV420),
      fixture("4:2:0 limited range, alpha", 33, 38, AVIF_PIXEL_FORMAT_YUV420, 8, AVIF_RANGE_LIMITED,
           true),
      fixture("4:2:0 10-bit, odd height", 40, 31, AVIF_PIXEL_FORMAT_YUV420, 10),
      fixture("4:2:0 12-bit limited, 3x5", 3, 5, AVIF_PIXEL_FORMAT_YUV420, 12, AVIF_RANGE_LIMITED),
      fixture("4:2:0 BT.709", 50, 36, AVIF_PIXEL_FORMAT_YUV420, 8, AVIF_RANGE_FULL, false, false,
           AVIF_MATRIX_COEFFICIENTS_BT709),
      fixture("4:2:0 1x1", 1, 1, AVIF_PIXEL_FORMAT_YUV420),
      fixture("4:4:4 premultiplied alpha", 41, 29, AVIF_PIXEL_FORMAT_YUV444, 8, AVIF_RANGE_FULL,
           true, true),
      fixture("4:4:4 identity matrix", 30, 27, AVIF_PIXEL_FORMAT_YUV444, 8, AVIF_RANGE_FULL, false,
           false, AVIF_MATRIX_COEFFICIENTS_IDENTITY),
      fixture("4:2:2 10-bit limited, alpha", 45, 33, AVIF_PIXEL_FORMAT_YUV422, 10,
           AVIF_RANGE_LIMITED, true),
      fixture("4:2:2 premultiplied, 12-bit", 23, 20, AVIF_PIXEL_FORMAT_YUV422, 12, AVIF_RANGE_FULL,
           true, true),
      fixture("4:0:0", 31, 23, AVIF_PIXEL_FORMAT_YUV400),
      fixture("4:0:0 10-bit limited, 1 row", 17, 1, AVIF_PIXEL_FORMAT_YUV400, 10,
           AVIF_RANGE_LIMITED),
  };
  for (const avif_fixture &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = make_avif(c);
    whole ref(file);
    ASSERT_EQ(ref.ok, 1) << ref.why;
    const Bytes want(ref.im.pixels, ref.im.pixels + size_t(ref.im.width) * ref.im.height * 4);
    rows r(file);
    ASSERT_EQ(r.opened, 1);
    ASSERT_EQ(r.r.width, ref.im.width);
    ASSERT_EQ(r.r.height, ref.im.height);
    EXPECT_EQ(r.meta.orientation, 1);
    for (int step : {1, 2, 3, 5, 16, 0, c.h}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(r.read_all(step), want);
      ASSERT_EQ(r.r.rewind(r.r.ctx), 1);
    }
  }
}

// avifenc's grid (four cells, 4:2:0, assembled by libavif into one image)
// and its two-frame sequence (which the one-image limit refuses): the rows
// are decode_avif's, or neither reads the file.
TEST_F(AvifRows, GridsAndSequencesAsTheWholeDecode) {
  if (system("command -v avifenc >/dev/null 2>&1") != 0) GTEST_SKIP() << "avifenc missing";
  vt::TempDir dir;
  const std::string a = dir / "a.png", b = dir / "b.png", out = dir / "out.avif";
  ASSERT_TRUE(vt::write_png(a, picture(128, 128, false)));
  ASSERT_TRUE(vt::write_png(b, picture(128, 128, true)));
  const std::string quiet = " >/dev/null 2>&1";
  const struct {
    const char *what;
    std::string command;
    bool decodes;
  } cases[] = {
      {"grid 2x2", "avifenc -j 1 -s 10 -y 420 --min 20 --max 20 -g 2x2 " + a + " " + out, true},
      {"sequence", "avifenc -j 1 -s 10 -y 420 --min 20 --max 20 " + a + " " + b + " " + out,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system((c.command + quiet).c_str()), 0);
    const Bytes file = vt::read_bytes(out);
    whole ref(file);
    ASSERT_EQ(ref.ok, c.decodes ? 1 : 0);
    rows r(file);
    if (!ref.ok) {
      if (r.opened == 1) {
        EXPECT_TRUE(r.read_all(16).empty());
      }
      continue;
    }
    ASSERT_EQ(r.opened, 1);
    EXPECT_EQ(r.read_all(5), Bytes(ref.im.pixels, ref.im.pixels + 128 * 128 * 4));
  }
}

// The profile, the EXIF block, the XMP packet and the orientation as
// decode_avif hands them over, before any frame is decoded.
TEST_F(AvifRows, BlocksAreTheWholeDecodes) {
  const Bytes icc = vt::icc_profile(500);
  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  const Bytes file = make_avif(fixture("turned, blocks", 24, 18, AVIF_PIXEL_FORMAT_YUV420, 8,
                                    AVIF_RANGE_FULL, false, false, kBt601, 1),
                               icc, tiff, xmp);
  whole ref(file);
  ASSERT_EQ(ref.ok, 1) << ref.why;
  rows r(file);
  ASSERT_EQ(r.opened, 1);
  EXPECT_EQ(r.meta.orientation, 8);
  EXPECT_EQ(r.meta.orientation, ref.meta.orientation);
  EXPECT_EQ(block(r.meta.icc, r.meta.icc_size), icc);
  EXPECT_EQ(block(r.meta.icc, r.meta.icc_size), block(ref.meta.icc, ref.meta.icc_size));
  EXPECT_EQ(block(r.meta.exif, r.meta.exif_size), block(ref.meta.exif, ref.meta.exif_size));
  EXPECT_EQ(block(r.meta.exif, r.meta.exif_size), tiff);
  EXPECT_EQ(block(r.meta.xmp, r.meta.xmp_size), block(ref.meta.xmp, ref.meta.xmp_size));
  EXPECT_EQ(r.read_all(7), Bytes(ref.im.pixels, ref.im.pixels + 24 * 18 * 4));
}

// Files decode_avif refuses: declined at the open, or given up on at the
// first read (the frame's data cut or damaged), never rows.
TEST_F(AvifRows, RefusedFilesGiveNoRows) {
  const Bytes good = make_avif(fixture("good", 64, 48, AVIF_PIXEL_FORMAT_YUV420));
  std::vector<Bytes> bad;
  for (size_t cut : {size_t(0), size_t(12), size_t(100), good.size() / 2, good.size() - 8})
    bad.emplace_back(good.begin(), good.begin() + long(cut));
  Bytes renamed = good;
  const auto meta = std::search(renamed.begin(), renamed.end(), "meta", "meta" + 4);
  ASSERT_NE(meta, renamed.end());
  meta[1] = 'X';
  bad.push_back(renamed);
  int opened = 0;
  for (const Bytes &b : bad) {
    SCOPED_TRACE(b.size());
    whole ref(b);
    ASSERT_EQ(ref.ok, 0);
    rows r(b);
    if (r.opened == 1) {
      ++opened;
      EXPECT_TRUE(r.read_all(16).empty());
      EXPECT_EQ(r.r.rewind(r.r.ctx), 0);  // and stays given up
    } else {
      EXPECT_EQ(r.opened, -1);
    }
  }
  EXPECT_GE(opened, 1);  // the frame's data cut: parsed, then given up at the read
}

// Each allocation of the reader failing in turn: the open says so (0) or a
// read gives up, and nothing is left held.
TEST_F(AvifRows, AllocationFailure) {
  const Bytes icc = vt::icc_profile(200);
  const Bytes file = make_avif(fixture("4:2:0", 40, 30, AVIF_PIXEL_FORMAT_YUV420), icc);
  fail_alloc::reset();
  {
    rows r(file);
    ASSERT_EQ(r.opened, 1);
    EXPECT_FALSE(r.read_all(16).empty());
  }
  const long n = fail_alloc::calls();
  EXPECT_GE(n, 4);  // the reader, the profile twice, a row, the view's rows
  EXPECT_EQ(fail_alloc::live(), 0);
  for (long i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    fail_alloc::reset();
    fail_alloc::fail_at(i);
    {
      rows r(file);
      if (r.opened == 1) EXPECT_TRUE(r.read_all(16).empty());
      else EXPECT_EQ(r.opened, 0);
    }
    EXPECT_EQ(fail_alloc::live(), 0);
  }
  fail_alloc::reset();
}

class AvifBands : public AvifRows {
 protected:
  void SetUp() override {
    AvifRows::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(ensure_font_ready(), 1);
  }
  static job stamp_job(int format) {
    job j;
    j.text = "(c) 2026";
    j.position = VELLUM_POS_BOTTOM_RIGHT;
    j.font_size = 24;
    j.opacity = 0.7f;
    j.format = format;
    return j;
  }
  vt::TempDir dir_;
};

// AVIF into PNG and into baseline JPEG, band by band: the whole pipeline's
// bytes, through a band boundary of 4:2:0 rows, with alpha as is and
// flattened, and with the profile and metadata carried.
TEST_F(AvifBands, IntoPngAndJpegEqualsTheWholeImage) {
  struct Case {
    avif_fixture s;
    bool flatten, kept, blocks;
  };
  const Case cases[] = {
      {fixture("4:2:0, odd width, two bands", 301, 900, AVIF_PIXEL_FORMAT_YUV420), false, false,
       false},
      {fixture("4:4:4 alpha", 64, 40, AVIF_PIXEL_FORMAT_YUV444, 8, AVIF_RANGE_FULL, true), true,
       false, false},
      {fixture("4:2:2 10-bit limited, alpha", 45, 33, AVIF_PIXEL_FORMAT_YUV422, 10,
            AVIF_RANGE_LIMITED, true),
       false, false, false},
      {fixture("blocks kept, turn kept", 80, 60, AVIF_PIXEL_FORMAT_YUV420, 8, AVIF_RANGE_FULL, false,
            false, kBt601, 3),
       false, true, true},
  };
  const Bytes icc = vt::icc_profile(600);
  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.s.what);
    const Bytes file = c.blocks ? make_avif(c.s, icc, tiff, "<x/>") : make_avif(c.s);
    for (int format : {FMT_PNG, FMT_JPEG}) {
      SCOPED_TRACE(format);
      job j = stamp_job(format);
      j.flatten = c.flatten;
      j.background[0] = 250, j.background[1] = 20, j.background[2] = 90;
      if (c.kept) {
        j.auto_orient = false;
        j.metadata = metadata_mode::all;
      }
      const Bytes expected = vt::whole_pipeline(j, file, format);
      int rc = 0;
      EXPECT_EQ(vt::banded(j, file, &rc), expected);
      EXPECT_EQ(rc, 1) << vellum_last_error();
    }
  }
}

// A turn to apply and a shrink run in bands, with the whole image's bytes;
// AVIF out is the whole image's: nothing written, no message.
TEST_F(AvifBands, TurnsAndShrinksRunInBandsAndAvifOutIsTheWholeImage) {
  const Bytes turned = make_avif(fixture("turned", 40, 30, AVIF_PIXEL_FORMAT_YUV420, 8,
                                      AVIF_RANGE_FULL, false, false, kBt601, 1));
  const Bytes plain = make_avif(fixture("plain", 40, 30, AVIF_PIXEL_FORMAT_YUV420));
  int rc = 0;
  // A turn and a shrink run in bands through the stages before the stamp.
  EXPECT_EQ(vt::banded(stamp_job(FMT_PNG), turned, &rc),
            vt::whole_pipeline(stamp_job(FMT_PNG), turned, FMT_PNG));
  EXPECT_EQ(rc, 1);
  job shrink = stamp_job(FMT_JPEG);
  shrink.max_width = 20;
  EXPECT_EQ(vt::banded(shrink, plain, &rc), vt::whole_pipeline(shrink, plain, FMT_JPEG));
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(vt::banded(stamp_job(0), plain, &rc).empty());  // AVIF, as the input
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(vellum_last_error(), "");
  // Not turned, the same file runs in bands.
  job as_stored = stamp_job(FMT_PNG);
  as_stored.auto_orient = false;
  EXPECT_EQ(vt::banded(as_stored, turned, &rc), vt::whole_pipeline(as_stored, turned, FMT_PNG));
  EXPECT_EQ(rc, 1);
}

// Cut and damaged files, through run_job: where the whole image fails, the
// bands leave nothing and no message, and the job fails with the whole
// image's message; where it decodes, the bytes are the whole image's.
TEST_F(AvifBands, CutAndDamagedFilesEndAsTheWholeImage) {
  const Bytes good = make_avif(fixture("4:2:0", 120, 90, AVIF_PIXEL_FORMAT_YUV420));
  std::vector<Bytes> inputs;
  for (size_t cut : {good.size() / 3, good.size() * 3 / 4, good.size() - 1})
    inputs.emplace_back(good.begin(), good.begin() + long(cut));
  for (size_t at : {good.size() / 2, good.size() - 40}) {
    Bytes damaged = good;
    for (size_t i = at; i < at + 12 && i < damaged.size(); ++i) damaged[i] ^= 0x5A;
    inputs.push_back(damaged);
  }
  const std::string in = dir_ / "in.avif", out = dir_ / "out.png";
  int failures = 0;
  for (const Bytes &input : inputs) {
    SCOPED_TRACE(input.size());
    ASSERT_TRUE(vt::write_bytes(in, input));
    job j = stamp_job(FMT_PNG);
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    whole ref(input);
    clear_err();
    const int rc = run_job_in_bands(j, input.data(), input.size());
    if (!ref.ok) {
      ++failures;
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(vellum_last_error(), "");
      EXPECT_EQ(vt::list_dir(dir_.path()), std::vector<std::string>{"in.avif"});
      EXPECT_EQ(run_job(j), 0);
      EXPECT_EQ(std::string(vellum_last_error()),
                "cannot decode image " + in + " (" + ref.why + ")");
    } else {
      EXPECT_EQ(rc, 1) << vellum_last_error();
      EXPECT_EQ(vt::read_bytes(out), vt::whole_pipeline(j, input, FMT_PNG));
    }
    unlink(out.c_str());
  }
  EXPECT_GE(failures, 3);  // at least the cuts
}

#else

TEST(AvifRowsWithoutLibrary, Declines) {
  const unsigned char data[16] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'};
  row_reader r;
  container_meta meta;
  EXPECT_EQ(avif_rows_reader_open(data, sizeof data, &r, &meta), -1);
}

#endif

}  // namespace
