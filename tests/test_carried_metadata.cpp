// The colour profile and the metadata a job carries to its output are the
// same whichever run writes it: the whole pipeline, the JPEG band run and
// the rows run, from the caller's bytes and from a file, for JPEG, PNG,
// WebP, TIFF, AVIF and HEIF inputs, in every metadata mode, with the pixels
// turned upright or left as stored; and they are what the mode keeps. The
// rule they share (carried_metadata) reports memory that runs out and
// leaks nothing.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#if VELLUM_HAVE_LIBAVIF
#include <avif/avif.h>
#endif

#include "codec_fixtures.h"
#include "metadata_fixtures.h"
#include "test_support.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 64, kHeight = 40;

// IFD0: Make, Orientation, Artist, Copyright and a GPS IFD (little-endian,
// short strings held in the entries), so that each mode keeps a different set.
Bytes exif_block(int orientation = 6) {
  Bytes b = vt::tiff_block(true, {{0x010F, 2, 4, 0x006D6143 /* "Cam" */},
                                  {0x0112, 3, 1, uint32_t(orientation)},
                                  {0x013B, 2, 3, 0x0000654D /* "Me" */},
                                  {0x8298, 2, 4, 0x00296328 /* "(c)" */},
                                  {0x8825, 4, 1, 8 + 2 + 5 * 12 + 4}});
  // The GPS IFD: GPSVersionID 2.2.0.0, no next IFD.
  const uint8_t gps[] = {1, 0, 0, 0, 1, 0, 4, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0};
  vt::put_bytes(b, gps, sizeof gps);
  return b;
}

const std::string kXmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
    "xmp:CreatorTool=\"Cam 1\"><dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">(c) Me"
    "</rdf:li></rdf:Alt></dc:rights></rdf:Description></rdf:RDF></x:xmpmeta>";

const char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // and its NUL
const char kXmpKeyword[] = "XML:com.adobe.xmp";                 // and its NUL

vt::Image picture() {
  vt::Image im(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      im.set(x, y, uint8_t(x * 4), uint8_t(y * 6), uint8_t((x ^ y) * 3), 255);
  return im;
}

Bytes xmp_bytes() { return Bytes(kXmp.begin(), kXmp.end()); }

void collect(void *ctx, void *data, int size) {
  Bytes *out = static_cast<Bytes *>(ctx);
  out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

// A JPEG with APP1 EXIF (when `exif`), APP1 XMP and APP2 ICC segments.
Bytes jpeg_input(const vt::TempDir &dir, const Bytes &icc, const Bytes &exif) {
  const std::string path = dir / "fixture.jpg";
  EXPECT_TRUE(vt::write_jpg(path, picture(), 90));
  const Bytes plain = vt::read_bytes(path);
  Bytes segments = vt::jpeg_segment(0xE1, vt::exif_payload(exif));
  Bytes xmp(kXmpSignature, kXmpSignature + sizeof kXmpSignature);
  vt::put_str(xmp, kXmp);
  const Bytes seg1 = vt::jpeg_segment(0xE1, xmp);
  vt::put_bytes(segments, seg1.data(), seg1.size());
  Bytes app2 = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  vt::put_bytes(app2, icc.data(), icc.size());
  const Bytes seg2 = vt::jpeg_segment(0xE2, app2);
  vt::put_bytes(segments, seg2.data(), seg2.size());
  return vt::jpeg_insert(plain, segments);
}

// A PNG with an iCCP chunk (or, with an empty profile, an sRGB chunk), an
// eXIf chunk and an iTXt XMP chunk.
Bytes png_input(const vt::TempDir &dir, const Bytes &icc) {
  const std::string path = dir / "fixture.png";
  EXPECT_TRUE(vt::write_png(path, picture()));
  Bytes chunks;
  if (icc.empty()) {
    chunks = vt::png_chunk("sRGB", {1});
  } else {
    Bytes iccp = {'p', 0, 0};
    const Bytes z = vt::zlib_deflate(icc);
    vt::put_bytes(iccp, z.data(), z.size());
    chunks = vt::png_chunk("iCCP", iccp);
  }
  const Bytes exif = vt::png_chunk("eXIf", exif_block());
  vt::put_bytes(chunks, exif.data(), exif.size());
  Bytes itxt(kXmpKeyword, kXmpKeyword + sizeof kXmpKeyword);
  const uint8_t flags[] = {0, 0, 0, 0};  // uncompressed, no language, no translation
  vt::put_bytes(itxt, flags, sizeof flags);
  vt::put_str(itxt, kXmp);
  const Bytes xmp = vt::png_chunk("iTXt", itxt);
  vt::put_bytes(chunks, xmp.data(), xmp.size());
  return vt::png_insert(vt::read_bytes(path), chunks);
}

#if VELLUM_HAVE_LIBWEBP
Bytes webp_input(const Bytes &icc) {
  const vt::Image im = picture();
  const Bytes exif = exif_block(), xmp = xmp_bytes();
  container_out out;
  out.icc = icc.data(), out.icc_size = icc.size();
  out.exif = exif.data(), out.exif_size = exif.size();
  out.xmp = xmp.data(), out.xmp_size = xmp.size();
  Bytes b;
  const rgba_image img = {kWidth, kHeight, const_cast<uint8_t *>(im.px.data())};
  EXPECT_EQ(encode_webp(collect, &b, img, out), 1);
  return b;
}
#endif

#if VELLUM_HAVE_LIBAVIF
// An AVIF whose irot box turns it a quarter anticlockwise three times (EXIF
// orientation 6), with the profile, the EXIF block and the XMP packet.
Bytes avif_input(const Bytes &icc) {
  const vt::Image im = picture();
  const Bytes exif = exif_block(), xmp = xmp_bytes();
  avifImage *img = avifImageCreate(kWidth, kHeight, 8, AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, img);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.ignoreAlpha = AVIF_TRUE;
  rgb.pixels = const_cast<uint8_t *>(im.px.data());
  rgb.rowBytes = kWidth * 4;
  Bytes out;
  if (avifImageRGBToYUV(img, &rgb) == AVIF_RESULT_OK) {
    avifImageSetProfileICC(img, icc.data(), icc.size());
    avifImageSetMetadataExif(img, exif.data(), exif.size());
    avifImageSetMetadataXMP(img, xmp.data(), xmp.size());
    img->transformFlags |= AVIF_TRANSFORM_IROT;
    img->irot.angle = 3;
    avifEncoder *enc = avifEncoderCreate();
    enc->maxThreads = 1;
    enc->speed = AVIF_SPEED_FASTEST;
    avifRWData file = AVIF_DATA_EMPTY;
    if (avifEncoderWrite(enc, img, &file) == AVIF_RESULT_OK)
      out.assign(file.data, file.data + file.size);
    avifRWDataFree(&file);
    avifEncoderDestroy(enc);
  }
  avifImageDestroy(img);
  return out;
}
#endif

// What an output carries: its profile as the library reads it back, and its
// EXIF and XMP blocks as written (a JPEG's APP1 payloads past their
// signatures, a PNG's eXIf and iTXt chunk data).
struct Carried {
  Bytes icc;
  int srgb = -1;
  Bytes exif, xmp;
  bool operator==(const Carried &) const = default;
};

void PrintTo(const Carried &c, std::ostream *os) {
  *os << "ICC " << c.icc.size() << " bytes, sRGB " << c.srgb << ", EXIF " << c.exif.size()
      << " bytes (orientation " << tiff_orientation(c.exif.data(), c.exif.size()) << "), XMP "
      << c.xmp.size() << " bytes";
}

Carried carried_of(const Bytes &out) {
  Carried c;
  color_profile p;
  EXPECT_TRUE(read_color_profile(out.data(), out.size(), &p));
  if (p.icc) c.icc.assign(p.icc, p.icc + p.icc_size);
  c.srgb = p.srgb_intent;
  for_each_jpeg_segment(out.data(), out.size(), [&](const jpeg_segment &s) {
    if (s.marker == 0xE1 && s.size >= 6 && memcmp(s.payload, "Exif\0\0", 6) == 0)
      c.exif.assign(s.payload + 6, s.payload + s.size);
    if (s.marker == 0xE1 && s.size >= sizeof kXmpSignature &&
        memcmp(s.payload, kXmpSignature, sizeof kXmpSignature) == 0)
      c.xmp.assign(s.payload + sizeof kXmpSignature, s.payload + s.size);
    return true;
  });
  for_each_png_chunk(out.data(), out.size(), [&](const png_chunk &k) {
    if (png_type_is(k, "eXIf")) c.exif.assign(k.data, k.data + k.size);
    if (png_type_is(k, "iTXt") && k.size >= sizeof kXmpKeyword &&
        memcmp(k.data, kXmpKeyword, sizeof kXmpKeyword) == 0)
      c.xmp.assign(k.data, k.data + k.size);
    return true;
  });
  return c;
}

// Whether IFD0 of a TIFF-structured block holds the tag.
bool ifd0_has(const Bytes &exif, uint32_t tag) {
  tiff_bytes v;
  if (!open_tiff(exif.data(), exif.size(), &v)) return false;
  const size_t at = v.u32(4);
  if (at + 2 > exif.size()) return false;
  const size_t count = v.u16(at);
  for (size_t i = 0; i < count && at + 2 + 12 * (i + 1) <= exif.size(); ++i)
    if (v.u16(at + 2 + 12 * i) == tag) return true;
  return false;
}

bool holds(const Bytes &b, const char *text) {
  return std::string(b.begin(), b.end()).find(text) != std::string::npos;
}

// The rows run itself on the input (for a JPEG, the one a turn or a shrink
// takes), into memory; *rc as for vt::banded.
Bytes rows_run(const job &j, const Bytes &input, const rows_input &reader, int *rc) {
  return vt::run_into_memory(
      j, input,
      [&](const job &k) { return run_rows_job_in_bands(k, input.data(), input.size(), reader); },
      rc);
}

#if VELLUM_HAVE_LIBWEBP
// The job through run_job into a WebP in memory; empty when it fails.
Bytes run_job_to_memory(const job &j, const Bytes &input) {
  int rc = 0;
  return vt::run_into_memory(j, input, [](const job &k) { return run_job(k); }, &rc);
}

// What a WebP output carries, as decode_webp reads it back.
Carried carried_of_webp(const Bytes &out) {
  Carried c;
  rgba_image image = {0, 0, nullptr};
  container_meta meta;
  const char *why = nullptr;
  EXPECT_EQ(decode_webp(out.data(), out.size(), &image, &meta, &why), 1) << why;
  VELLUM_FREE(image.pixels);
  if (meta.icc) c.icc.assign(meta.icc, meta.icc + meta.icc_size);
  if (meta.exif) c.exif.assign(meta.exif, meta.exif + meta.exif_size);
  if (meta.xmp) c.xmp.assign(meta.xmp, meta.xmp + meta.xmp_size);
  return c;
}
#endif

struct Input {
  const char *what;
  Bytes file;
  Bytes icc;       // the profile the output carries (empty: none)
  int srgb;        // the sRGB intent a PNG output carries (-1: none)
  int stored;      // the orientation that turns the decoded pixels upright
  bool exif, xmp;  // whether the file's EXIF and XMP blocks are read
};

class CarriedMetadata : public ::testing::Test {
 public:
  void SetUp() override {
    fail_alloc::reset();
    ASSERT_EQ(ensure_font_ready(), 1);
  }
  vt::TempDir dir_;
};

TEST_F(CarriedMetadata, EveryRunCarriesTheSameProfileAndMetadataInEveryMode) {
  const Bytes icc = vt::icc_profile(700);
  const Bytes grey = vt::icc_profile(400, "GRAY");
  std::vector<Input> inputs;
  inputs.push_back({"JPEG", jpeg_input(dir_, icc, exif_block()), icc, -1, 6, true, true});
  inputs.push_back({"JPEG, upright", jpeg_input(dir_, icc, exif_block(1)), icc, -1, 1, true, true});
  inputs.push_back({"PNG", png_input(dir_, icc), icc, -1, 6, true, true});
  inputs.push_back({"PNG, sRGB chunk", png_input(dir_, {}), {}, 1, 6, true, true});
#if VELLUM_HAVE_LIBWEBP
  inputs.push_back({"WebP", webp_input(icc), icc, -1, 6, true, true});
  inputs.push_back({"WebP, grey profile not carried", webp_input(grey), {}, -1, 6, true, true});
#endif
#if VELLUM_HAVE_LIBTIFF
  {
    vt::tiff_layout l;
    l.width = kWidth, l.height = kHeight;
    l.compression = 5;  // LZW
    l.rows_per_strip = 8;
    l.orientation = 6;
    l.icc = icc;
    l.xmp = kXmp;
    // EXIF is not read from TIFF inputs.
    inputs.push_back({"TIFF", vt::tiff_write_layout(dir_ / "fixture.tif", l, 3), icc, -1, 6,
                      false, true});
  }
#endif
#if VELLUM_HAVE_LIBAVIF
  // (Asking first opens libavif, whose calls make the fixture.)
  if (avif_can_encode() && avif_can_decode())
    inputs.push_back({"AVIF, turned by irot", avif_input(icc), icc, -1, 6, true, true});
#endif
#if VELLUM_HAVE_LIBHEIF
  {
    // libheif applies irot itself: nothing is left to turn.
    const vt::Image im = picture();
    inputs.push_back({"HEIF, turned by libheif",
                      vt::heif_encode_rgb(im.px.data(), kWidth, kHeight, 6, icc), icc, -1, 1,
                      false, false});
  }
#endif
  const metadata_mode modes[] = {metadata_mode::none, metadata_mode::copyright,
                                 metadata_mode::all_but_location, metadata_mode::all};
  const struct {
    int format;
    const char *name;
  } outputs[] = {{FMT_PNG, "out.png"}, {FMT_JPEG, "out.jpg"}};
  for (const Input &in : inputs) {
    SCOPED_TRACE(in.what);
    ASSERT_FALSE(in.file.empty());
    const bool is_jpeg = in.file[0] == 0xFF && in.file[1] == 0xD8;
    for (const metadata_mode mode : modes) {
      for (const bool auto_orient : {true, false}) {
#if VELLUM_HAVE_LIBWEBP
        {
          // run_job's own whole-image path (lossless WebP is not written in
          // bands) and the band run into lossy WebP carry the same blocks.
          SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", auto-orient "
                                          << auto_orient << ", out WebP");
          job j;
          j.text = "(c)";
          j.format = FMT_WEBP;
          j.metadata = mode;
          j.auto_orient = auto_orient;
          job whole = j;
          whole.lossless = true;
          int rc = 0;
          EXPECT_TRUE(vt::banded(whole, in.file, &rc).empty());
          ASSERT_EQ(rc, -1);
          const Bytes lossless = run_job_to_memory(whole, in.file);
          ASSERT_FALSE(lossless.empty()) << vellum_last_error();
          const Carried want = carried_of_webp(lossless);
          EXPECT_EQ(want.icc, in.icc);
          EXPECT_EQ(!want.exif.empty(), mode != metadata_mode::none && in.exif);
          EXPECT_EQ(!want.xmp.empty(), mode != metadata_mode::none && in.xmp);
          const bool has_orientation = !want.exif.empty() && mode != metadata_mode::copyright;
          EXPECT_EQ(tiff_orientation(want.exif.data(), want.exif.size()),
                    has_orientation && !auto_orient ? in.stored : 1);
          const Bytes lossy = vt::banded(j, in.file, &rc);
          ASSERT_EQ(rc, 1) << vellum_last_error();
          EXPECT_EQ(carried_of_webp(lossy), want);
        }
#endif
        for (const auto &out : outputs) {
          SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", auto-orient "
                                          << auto_orient << ", out " << out.name);
          job j;
          j.text = "(c)";
          j.font_size = 12;
          j.format = out.format;
          j.metadata = mode;
          j.auto_orient = auto_orient;
          const Bytes whole = vt::whole_pipeline(j, in.file, out.format);
          const Carried want = carried_of(whole);

          // What the mode keeps, as the whole pipeline carries it.
          EXPECT_EQ(want.icc, in.icc);
          EXPECT_EQ(want.srgb, out.format == FMT_PNG ? in.srgb : -1);  // a PNG's chunk
          const bool keeps = mode != metadata_mode::none;
          EXPECT_EQ(!want.exif.empty(), keeps && in.exif);
          EXPECT_EQ(!want.xmp.empty(), keeps && in.xmp);
          if (!want.exif.empty()) {
            EXPECT_TRUE(ifd0_has(want.exif, 0x8298));  // Copyright, in every kept set
            EXPECT_EQ(ifd0_has(want.exif, 0x010F), mode != metadata_mode::copyright);
            EXPECT_EQ(ifd0_has(want.exif, 0x8825), mode == metadata_mode::all);
          }
          if (!want.xmp.empty()) {
            EXPECT_TRUE(holds(want.xmp, "(c) Me"));
            EXPECT_EQ(holds(want.xmp, "CreatorTool"), mode != metadata_mode::copyright);
          }
          // Pixels left as stored keep the orientation that turns them
          // upright, where the kept set has an Orientation (the copyright
          // set has none); turned pixels say 1.
          const bool has_orientation = !want.exif.empty() && mode != metadata_mode::copyright;
          EXPECT_EQ(exif_orientation(whole.data(), whole.size()),
                    has_orientation && !auto_orient ? in.stored : 1);

          // The band runs: from the caller's bytes and from a file (for a
          // JPEG, the JPEG band run unless it turns), and the rows run.
          int rc = 0;
          const Bytes banded = vt::banded(j, in.file, &rc);
          ASSERT_EQ(rc, 1) << vellum_last_error();
          EXPECT_EQ(carried_of(banded), want);
          EXPECT_EQ(banded, whole);
          job from_file = j;
          from_file.format = 0;  // by the output's name
          const Bytes filed = vt::banded_file(from_file, in.file, dir_, out.name, &rc);
          ASSERT_EQ(rc, 1) << vellum_last_error();
          EXPECT_EQ(carried_of(filed), want);
          EXPECT_EQ(filed, whole);
          if (is_jpeg) {
            const Bytes rows = rows_run(j, in.file, jpeg_rows_input(), &rc);
            ASSERT_EQ(rc, 1) << vellum_last_error();
            EXPECT_EQ(carried_of(rows), want);
            EXPECT_EQ(rows, whole);
          }
        }
      }
    }
  }
}

// Memory that runs out at any allocation of the rule returns 0 and leaks
// nothing, from a file's bytes and from a container's blocks (the profile
// handed over is freed once, by its new owner).
TEST_F(CarriedMetadata, MemoryRunningOutReturnsZeroAndLeaksNothing) {
  const Bytes icc = vt::icc_profile(700);
  const Bytes png = png_input(dir_, icc);
  const Bytes exif = exif_block(), xmp = xmp_bytes();
  auto heap = [](const Bytes &b, unsigned char **p, size_t *n) {
    *p = static_cast<unsigned char *>(VELLUM_MALLOC(b.size()));
    memcpy(*p, b.data(), b.size());
    *n = b.size();
  };
  for (const bool container : {false, true}) {
    SCOPED_TRACE(container ? "container" : "file");
    int failures = 0;
    for (long k = 1;; ++k) {
      fail_alloc::reset();
      int rc = 0;
      long calls = 0;
      {
        container_meta meta;
        heap(icc, &meta.icc, &meta.icc_size);
        heap(exif, &meta.exif, &meta.exif_size);
        heap(xmp, &meta.xmp, &meta.xmp_size);
        meta.orientation = 6;
        color_profile profile;
        kept_metadata kept;
        fail_alloc::fail_at(k);
        rc = carried_metadata(false, metadata_mode::all, png.data(), png.size(),
                              container ? &meta : nullptr, &profile, &kept);
        calls = fail_alloc::calls();
        // A failure the rule gets past (a profile left unshrunk) still
        // gives the whole result.
        if (rc == 1) {
          EXPECT_EQ(Bytes(profile.icc, profile.icc + profile.icc_size), icc);
          EXPECT_EQ(tiff_orientation(kept.exif, kept.exif_size), 6);
          EXPECT_GT(kept.xmp_size, 0u);
        }
      }
      EXPECT_EQ(fail_alloc::live(), 0) << k;
      if (calls < k) {
        EXPECT_EQ(rc, 1);
        break;
      }
      if (rc == 0) ++failures;
    }
    EXPECT_GT(failures, 0);
  }
  fail_alloc::reset();
}

}  // namespace
