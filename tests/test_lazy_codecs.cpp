// Codec libraries that cannot be opened: before anything runs, each codec
// is pointed at a library that does not exist, or (WebP) at one that loads
// but lacks its functions. Reading and writing those formats then fails
// with the format's wording and dlerror()'s reason, at every entry point,
// from many threads at once, and never calls into the missing library;
// JPEG and PNG jobs are untouched.
#include "internals.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char *kMissing = "libvellum-test-missing.so.0";
// Loads everywhere, and has no WebP function.
constexpr const char *kWithoutSymbols = "libm.so.6";

struct Case {
  codec c;
  const char *name;      // in messages
  const char *setting;   // the format setting, or null (HEIF is only read)
  const char *ext;       // an output extension, or null
  const char *soname;    // what was tried
  const char *own;       // its first library's SONAME, which would load
  const char *reason;    // a piece of dlerror()'s text
  Bytes head;            // bytes that sniff as the format
};

// The codecs this build opens on first use (a codec built without its
// library, or linked, has nothing to open).
const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
#if VELLUM_LAZY_LIBTIFF
      {codec::tiff, "TIFF", "tiff", ".tif", kMissing, VELLUM_SONAME_LIBTIFF,
       "cannot open shared object file",
       {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
#endif
#if VELLUM_LAZY_LIBAVIF
      {codec::avif, "AVIF", "avif", ".avif", kMissing, VELLUM_SONAME_LIBAVIF,
       "cannot open shared object file",
       {0, 0, 0, 16, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0, 0, 0, 0, 0}},
#endif
#if VELLUM_LAZY_LIBHEIF
      {codec::heif, "HEIF", nullptr, nullptr, kMissing, VELLUM_SONAME_LIBHEIF,
       "cannot open shared object file",
       {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 0, 0, 0, 0}},
#endif
#if VELLUM_LAZY_LIBWEBP
      {codec::webp, "WebP", "webp", ".webp", kWithoutSymbols, VELLUM_SONAME_LIBWEBP,
       "undefined symbol: WebP",
       {'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0}},
#endif
  };
  return all;
}

// Set before main, so before any codec is first used, in every process the
// tests run in: each lazy codec pointed at its case's library.
const bool kHooked = [] {
  bool all = true;
  for (const Case &c : cases()) all = codec_try_soname_for_testing(c.c, c.soname) && all;
  return all;
}();

// "this build cannot <verb> <name>: it needs <soname>, which could not be
// loaded (", then dlerror()'s text.
std::string expected_start(const Case &c, const char *verb) {
  return std::string("this build cannot ") + verb + " " + c.name + ": it needs " + c.soname +
         ", which could not be loaded (";
}

void expect_reason(const std::string &got, const std::string &start, const Case &c) {
  EXPECT_NE(got.find(start), std::string::npos) << got;
  EXPECT_NE(got.find(c.reason), std::string::npos) << got;
  EXPECT_EQ(got.back(), ')') << got;
}

struct Settings {
  vellum_settings *s = vellum_settings_new();
  ~Settings() { vellum_settings_free(s); }
};

Bytes stamp_bytes(const Bytes &in, const char *format) {
  Settings st;
  EXPECT_EQ(vellum_set(st.s, "text", "x"), 1);
  if (format) {
    EXPECT_EQ(vellum_set(st.s, "format", format), 1) << vellum_last_error();
  }
  void *out = nullptr;
  size_t size = 0;
  if (!vellum_stamp_memory(st.s, in.data(), in.size(), &out, &size)) return {};
  Bytes b(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
  vellum_free(out);
  return b;
}

TEST(LazyCodecs, UnloadableLibrariesRefuseReadsWithTheReason) {
  ASSERT_TRUE(kHooked);
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string start = expected_start(c, "read");
    const char *why = codec_unavailable(c.c, false);
    ASSERT_NE(why, nullptr);
    expect_reason(why, start, c);
    EXPECT_EQ(std::string(why).rfind(start, 0), 0u) << why;

    // Bytes through the public call: an input error that says so.
    EXPECT_TRUE(stamp_bytes(c.head, nullptr).empty());
    EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_INPUT);
    const std::string err = vellum_last_error();
    EXPECT_EQ(err.rfind("cannot decode image (" + start, 0), 0u) << err;
    expect_reason(err, start, c);

    // A file names itself in the message.
    vt::TempDir dir;
    const std::string in = dir / "in.img", out = dir / "out.png";
    ASSERT_TRUE(vt::write_bytes(in, c.head));
    Settings st;
    ASSERT_EQ(vellum_set(st.s, "text", "x"), 1);
    EXPECT_EQ(vellum_stamp_file(st.s, in.c_str(), out.c_str()), 0);
    EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_INPUT);
    EXPECT_EQ(std::string(vellum_last_error()).rfind("cannot decode image " + in + " (" + start, 0),
              0u)
        << vellum_last_error();
    EXPECT_FALSE(vt::file_exists(out));
  }
  EXPECT_FALSE(avif_can_decode());
}

TEST(LazyCodecs, UnloadableLibrariesRefuseWritesWithTheReason) {
  ASSERT_TRUE(kHooked);
  vt::TempDir dir;
  const std::string in = dir / "in.png";
  ASSERT_TRUE(vt::write_png(in, vt::Image(8, 8, 0x336699FF)));
  for (const Case &c : cases()) {
    if (!c.setting) continue;
    SCOPED_TRACE(c.name);
    const std::string start = expected_start(c, "write");
    const int format = format_from_path(c.ext, 0);
    EXPECT_FALSE(can_write_format(format));

    // The format setting refuses the name, as a build without the library does.
    Settings st;
    EXPECT_EQ(vellum_set(st.s, "format", c.setting), 0);
    EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
    std::string err = vellum_last_error();
    EXPECT_EQ(err.rfind(std::string("format: ") + start, 0), 0u) << err;
    expect_reason(err, start, c);

    // An output named for the format is refused before the input is read.
    ASSERT_EQ(vellum_set(st.s, "text", "x"), 1);
    const std::string out = dir / (std::string("out") + c.ext);
    EXPECT_EQ(vellum_stamp_file(st.s, in.c_str(), out.c_str()), 0);
    EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
    err = vellum_last_error();
    EXPECT_EQ(err.rfind(std::string("cannot write ") + c.ext + " files: " + start, 0), 0u) << err;
    EXPECT_FALSE(vt::file_exists(out));

    // The encode stage and the writer itself refuse too, without calling in.
    vt::Image px(4, 4, 0x336699FF);
    rgba_image img{4, 4, px.px.data()};
    write_sink sink{};
    EXPECT_EQ(encode_image(&sink, &img, format, nullptr, nullptr), 0);
    ASSERT_NE(sink.why, nullptr);
    EXPECT_EQ(std::string(sink.why).rfind(start, 0), 0u) << sink.why;
    container_encoder *const writer = format == FMT_WEBP   ? encode_webp
                                      : format == FMT_AVIF ? encode_avif
                                                           : encode_tiff;
    int calls = 0;
    EXPECT_EQ(writer([](void *n, void *, int) { ++*static_cast<int *>(n); }, &calls, img,
                     container_out()),
              0);
    EXPECT_EQ(calls, 0);
  }
  EXPECT_FALSE(avif_can_encode());
}

TEST(LazyCodecs, ManyThreadsAtTheFirstUseGetTheSameAnswer) {
  ASSERT_TRUE(kHooked);
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads * cases().size());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &got] {
      for (size_t i = 0; i < cases().size(); ++i) {
        const Case &c = cases()[(i + size_t(t)) % cases().size()];
        const Bytes out = stamp_bytes(c.head, nullptr);
        got[size_t(t) * cases().size() + (i + size_t(t)) % cases().size()] =
            out.empty() ? vellum_last_error() : "decoded";
      }
    });
  for (std::thread &t : threads) t.join();
  for (size_t i = 0; i < cases().size(); ++i) {
    const std::string start = expected_start(cases()[i], "read");
    for (int t = 0; t < kThreads; ++t) {
      const std::string &g = got[size_t(t) * cases().size() + i];
      EXPECT_EQ(g, got[i]);
      EXPECT_NE(g.find(start), std::string::npos) << g;
    }
  }
}

TEST(LazyCodecs, JpegAndPngJobsAreUntouched) {
  ASSERT_TRUE(kHooked);
  vt::TempDir dir;
  ASSERT_TRUE(vt::write_png(dir / "in.png", vt::Image(32, 24, 0x808080FF)));
  const Bytes png = stamp_bytes(vt::read_bytes(dir / "in.png"), nullptr);
  ASSERT_FALSE(png.empty()) << vellum_last_error();
  EXPECT_EQ(png[1], 'P');
  const Bytes jpeg = stamp_bytes(png, "jpeg");
  ASSERT_FALSE(jpeg.empty()) << vellum_last_error();
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
}

TEST(LazyCodecs, TheSonameCannotChangeOnceTried) {
  ASSERT_TRUE(kHooked);
  ASSERT_FALSE(cases().empty());
  const codec c = cases().front().c;  // TIFF when it is built
  ASSERT_NE(codec_unavailable(c, false), nullptr);
  EXPECT_FALSE(codec_try_soname_for_testing(c, cases().front().own));
  EXPECT_NE(codec_unavailable(c, false), nullptr);
}

}  // namespace
