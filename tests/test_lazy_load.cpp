// The codec libraries are opened by the first job that needs them, not when
// libvellum is loaded: the process starts without them, a JPEG or PNG job
// leaves them out, and each format's first job brings in its own library
// alone. The first use from many threads at once succeeds in all of them.
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vellum.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Whether a library whose file name starts with `prefix` is mapped.
bool mapped(const char *prefix) {
  struct search {
    const char *prefix;
    bool found;
  } s{prefix, false};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *p) {
        search *s = static_cast<search *>(p);
        const char *name = info->dlpi_name ? info->dlpi_name : "";
        const char *slash = strrchr(name, '/');
        const char *base = slash ? slash + 1 : name;
        if (strncmp(base, s->prefix, strlen(s->prefix)) == 0) s->found = true;
        return 0;
      },
      &s);
  return s.found;
}

Bytes stamp(const Bytes &in, const char *format) {
  vellum_settings *s = vellum_settings_new();
  EXPECT_EQ(vellum_set(s, "text", "x"), 1);
  if (format) {
    EXPECT_EQ(vellum_set(s, "format", format), 1) << vellum_last_error();
  }
  void *out = nullptr;
  size_t size = 0;
  Bytes b;
  if (vellum_stamp_memory(s, in.data(), in.size(), &out, &size)) {
    b.assign(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
    vellum_free(out);
  } else {
    ADD_FAILURE() << (format ? format : "same format") << ": " << vellum_last_error();
  }
  vellum_settings_free(s);
  return b;
}

Bytes png_fixture() {
  vt::TempDir dir;
  EXPECT_TRUE(vt::write_png(dir / "in.png", vt::Image(24, 16, 0x4080C0FF)));
  return vt::read_bytes(dir / "in.png");
}

// Each test watches codecs of its own, so that they hold in any order and
// in one process: this one WebP and TIFF, the next AVIF; none opens HEIF.
TEST(LazyLoad, EachFormatsFirstJobOpensItsLibraryAlone) {
  // The check itself sees libraries: libvellum's own dependencies are there.
  ASSERT_TRUE(mapped("libc.so"));
  const char *const own[] = {"libwebp.so", "libwebpdemux.so", "libwebpmux.so", "libtiff.so",
                             "libheif.so"};
  for (const char *c : own) EXPECT_FALSE(mapped(c)) << c;

  const Bytes png = png_fixture();
  const Bytes jpeg = stamp(png, "jpeg");
  ASSERT_FALSE(stamp(jpeg, nullptr).empty());
  ASSERT_FALSE(stamp(png, nullptr).empty());
  for (const char *c : own) EXPECT_FALSE(mapped(c)) << c << ": a JPEG or PNG job needs no codec";

  // Written, then read back (the reader's entry point reuses the load).
  // TIFF comes last: libtiff itself links libwebp.
  struct Step {
    const char *format;
    std::vector<std::string> now;  // of `own`, mapped after the step
  } steps[] = {
      {"webp", {"libwebp.so", "libwebpdemux.so", "libwebpmux.so"}},
      {"tiff", {"libwebp.so", "libwebpdemux.so", "libwebpmux.so", "libtiff.so"}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.format);
    const Bytes written = stamp(png, s.format);
    ASSERT_FALSE(written.empty());
    EXPECT_FALSE(stamp(written, nullptr).empty());
    std::vector<std::string> now;
    for (const char *c : own)
      if (mapped(c)) now.push_back(c);
    EXPECT_EQ(now, s.now);
  }
}

TEST(LazyLoad, FirstUseFromManyThreadsAtOnce) {
  ASSERT_FALSE(mapped("libavif.so"));
  const Bytes png = png_fixture();
  constexpr int kThreads = 4;
  std::vector<Bytes> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { out[t] = stamp(png, "avif"); });
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_FALSE(out[t].empty()) << t;
    EXPECT_EQ(out[t], out[0]) << "the same job gives the same bytes on every thread";
  }
  EXPECT_EQ(memcmp(out[0].data() + 4, "ftypavif", 8), 0);
  EXPECT_TRUE(mapped("libavif.so"));
  EXPECT_FALSE(mapped("libheif.so"));
}

}  // namespace
