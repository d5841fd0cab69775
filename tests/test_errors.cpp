// Error text lifecycle, seen through the public API only.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "vellum.h"

namespace {

// A real input/watermark pair, so a successful operation can follow a failure.
struct Files {
  // Declared first because members are initialised in declaration order and the paths below are
  // built from it.
  vt::TempDir dir;
  std::string in = dir / "in.png";
  std::string wm = dir / "wm.png";
  std::string out = dir / "out.png";
  // Never written, so a call that has to read it fails with a message ending in this path.
  std::string missing = dir / "missing.png";
  Files() {
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(vt::write_png(in, vt::Image(4, 4, 0x102030FFu)));
    EXPECT_TRUE(vt::write_png(wm, vt::Image(2, 2, 0xFFFFFFFFu)));
  }
};

// Must stay the first test: under CTest each test runs in its own process,
// so nothing has touched the library before this call.
TEST(ErrorText, EmptyBeforeAnyCall) {
  const char *e = vellum_last_error();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
}

// The pointer is taken once, before the failure, and the text is then read through it, so the
// message must appear and vanish in the same storage.
TEST(ErrorText, SamePointerAcrossFailuresAndClearings) {
  Files f;
  const char *p = vellum_last_error();
  EXPECT_EQ(vellum_image(f.missing.c_str(), f.out.c_str(), f.wm.c_str(), 0, 1.0f, 1.0f), 0);
  EXPECT_EQ(vellum_last_error(), p);
  EXPECT_EQ(std::string(p), "cannot read file: " + f.missing);
  vellum_cleanup();
  EXPECT_EQ(vellum_last_error(), p);
  EXPECT_STREQ(p, "");
  EXPECT_EQ(vellum_init(), 1);
  EXPECT_EQ(vellum_last_error(), p);
}

TEST(ErrorText, LaterFailureReplacesEarlierOne) {
  Files f;
  EXPECT_EQ(vellum_image(nullptr, f.out.c_str(), f.wm.c_str(), 0, 1.0f, 1.0f), 0);
  EXPECT_STREQ(vellum_last_error(), "invalid arguments (NULL pointer)");
  // The input is real this time, so the path named in the message is the watermark's.
  EXPECT_EQ(vellum_image(f.in.c_str(), f.out.c_str(), f.missing.c_str(), 0, 1.0f, 1.0f), 0);
  EXPECT_EQ(std::string(vellum_last_error()), "cannot read file: " + f.missing);
  // Reading the text does not clear it.
  EXPECT_EQ(std::string(vellum_last_error()), "cannot read file: " + f.missing);
}

TEST(ErrorText, LongMessageIsCutAfter511Characters) {
  Files f;
  // The division binds first, so the extension is appended to the joined path. The 18-character
  // prefix, 600 letters and 4 for the extension already make 622 characters before the directory
  // is counted.
  const std::string path = f.dir / std::string(600, 'p') + ".png";
  const std::string full = "cannot read file: " + path;
  // Without this guard a short message would equal its own substr and the test would pass with
  // nothing cut.
  ASSERT_GT(full.size(), 511u);
  EXPECT_EQ(vellum_image(path.c_str(), f.out.c_str(), f.wm.c_str(), 0, 1.0f, 1.0f), 0);
  EXPECT_EQ(std::string(vellum_last_error()), full.substr(0, 511));
}

TEST(ErrorText, SuccessfulOperationAfterFailureLeavesItEmpty) {
  Files f;
  EXPECT_EQ(vellum_image(f.in.c_str(), f.out.c_str(), f.missing.c_str(), 0, 1.0f, 1.0f), 0);
  // Proves there is text to clear; otherwise the empty check at the end would show nothing.
  ASSERT_STRNE(vellum_last_error(), "");
  EXPECT_EQ(vellum_image(f.in.c_str(), f.out.c_str(), f.wm.c_str(), 0, 1.0f, 1.0f), 1);
  EXPECT_STREQ(vellum_last_error(), "");
}

TEST(ErrorText, InitTwiceSucceedsAndClearsEachTime) {
  Files f;
  EXPECT_EQ(vellum_image(f.missing.c_str(), f.out.c_str(), f.wm.c_str(), 0, 1.0f, 1.0f), 0);
  ASSERT_STRNE(vellum_last_error(), "");
  EXPECT_EQ(vellum_init(), 1);
  EXPECT_STREQ(vellum_last_error(), "");
  // Fails again so that the second init also has text to clear.
  EXPECT_EQ(vellum_image(f.missing.c_str(), f.out.c_str(), f.wm.c_str(), 0, 1.0f, 1.0f), 0);
  ASSERT_STRNE(vellum_last_error(), "");
  EXPECT_EQ(vellum_init(), 1);  // font already ready: still clears
  EXPECT_STREQ(vellum_last_error(), "");
}

TEST(ErrorText, CleanupClearsAndLibraryStaysUsable) {
  Files f;
  EXPECT_EQ(vellum_image(f.missing.c_str(), f.out.c_str(), f.wm.c_str(), 0, 1.0f, 1.0f), 0);
  vellum_cleanup();
  EXPECT_STREQ(vellum_last_error(), "");
  vellum_cleanup();  // harmless when already clear
  EXPECT_STREQ(vellum_last_error(), "");
  // No vellum_init comes between the cleanups and this call, so the operation must succeed without
  // one.
  EXPECT_EQ(vellum_image(f.in.c_str(), f.out.c_str(), f.wm.c_str(), 0, 1.0f, 1.0f), 1);
  EXPECT_STREQ(vellum_last_error(), "");
}

}  // namespace
