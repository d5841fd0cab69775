// White-box tests of allocation failures in the text operation. Every
// allocation of the library and of stb goes through the counting allocator,
// which is told to fail the n-th one; a sweep over n reaches the canvas,
// each glyph buffer, the rotated stamp and everything in between.
#include "fail_alloc.h"  // must come before the library
#include "internals.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class TextAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ensure_font_ready(), 1);
    fail_alloc::reset();
    ASSERT_TRUE(vt::write_png(dir.path() + "/in.png", vt::Image(90, 60, 0x405060FF)));
  }
  void TearDown() override { fail_alloc::fail_at(0); }
  std::string in() const { return dir / "in.png"; }
  std::string out() const { return dir / "out.png"; }
  vt::TempDir dir;
};

struct Outcome {
  int result;
  std::string message;
  bool output_written;
  long allocations;  // attempted during the call
};

// One vellum_text call with the n-th allocation failing (0: none).
Outcome run(const std::string &in, const std::string &out, const char *text, float angle,
            long fail_on) {
  remove(out.c_str());
  fail_alloc::fail_at(fail_on);
  const int rc = vellum_text(in.c_str(), out.c_str(), text, 24, VELLUM_POS_CENTER, 1.0f, angle,
                             250, 250, 0);
  const long calls = fail_alloc::calls();
  fail_alloc::fail_at(0);
  return {rc, s_err, vt::file_exists(out), calls};
}

bool starts_with(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

bool known_failure(const std::string &m) {
  return m == "out of memory creating text buffer" || m == "failed to rotate watermark text" ||
         m == "out of memory rendering a glyph" || m == "out of memory shaping the text" ||
         m == "out of memory ordering the text" ||
         starts_with(m, "cannot read file: ") || starts_with(m, "cannot decode image ") ||
         starts_with(m, "failed to write image to ");
}

// What one failing call must leave: its own message and no file when it
// fails, an empty message and the file when it succeeds, nothing allocated,
// and no temporary file in the folder.
void check_outcome(const std::string &dir, const Outcome &o, long live) {
  EXPECT_EQ(live, 0) << "leak after: " << o.message;
  if (o.result == 1) {
    EXPECT_TRUE(o.output_written);
    EXPECT_EQ(o.message, "");
  } else {
    EXPECT_FALSE(o.output_written) << o.message;
    EXPECT_TRUE(known_failure(o.message)) << o.message;
  }
  for (const std::string &name : vt::list_dir(dir))
    EXPECT_TRUE(name == "in.png" || (o.output_written && starts_with(name, "out."))) << name;
}

// Fails allocations 1, 2, ... of one call until `message` comes up, checking
// each outcome on the way. Returns the allocation that gave it, or 0.
long first_failure_with(const std::string &dir, const std::string &in, const std::string &out,
                        const char *text, float angle, const std::string &message) {
  const Outcome clean = run(in, out, text, angle, 0);
  EXPECT_EQ(clean.result, 1) << clean.message;
  for (long n = 1; n <= clean.allocations; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n << " of " << clean.allocations);
    const Outcome o = run(in, out, text, angle, n);
    check_outcome(dir, o, fail_alloc::live());
    if (o.result == 0 && o.message == message) return n;
  }
  return 0;
}

TEST_F(TextAlloc, CanvasFailureEndsTheCallWithItsMessage) {
  const long n = first_failure_with(dir.path(), in(), out(), "Vellum", 0.0f,
                                    "out of memory creating text buffer");
  EXPECT_GT(n, 0) << "a failed canvas allocation gives its message";
  // The allocation right after it is the first glyph's: the call fails too,
  // with its own message, and writes nothing.
  if (n > 0) {
    const Outcome o = run(in(), out(), "Vellum", 0.0f, n + 1);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.message, "out of memory rendering a glyph");
    EXPECT_FALSE(o.output_written);
  }
}

TEST_F(TextAlloc, ShapedTextFailuresAreReportedAndFreed) {
  // Text the embedded font cannot draw as it is (not NFC; a character from
  // the fallback font) goes through the shaper: each of its allocations
  // fails the call with a known message and leaves nothing behind (HarfBuzz
  // and FriBidi allocate on their own, unseen here).
  if (!can_shape()) GTEST_SKIP() << "this build has no HarfBuzz";
  const char *text = "Zoe\xCC\x88 \xCE\xA9\nA";
  const Outcome clean = run(in(), out(), text, 0.0f, 0);  // the fallback font is kept after it
  ASSERT_EQ(clean.result, 1) << clean.message;
  const Outcome again = run(in(), out(), text, 0.0f, 0);
  ASSERT_EQ(again.result, 1);
  const long kept = fail_alloc::live();  // the fallback font, kept for the process
  int shaping = 0, glyphs = 0;
  for (long n = 1; n <= again.allocations; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n << " of " << again.allocations);
    const Outcome o = run(in(), out(), text, 0.0f, n);
    check_outcome(dir.path(), o, fail_alloc::live() - kept);
    EXPECT_EQ(o.result, 0) << "every allocation of this call is needed";
    shaping += o.message == "out of memory shaping the text";
    glyphs += o.message == "out of memory rendering a glyph";
  }
  EXPECT_GT(shaping, 0);
  EXPECT_GT(glyphs, 0);
}

TEST_F(TextAlloc, RotatedStampFailureEndsTheCallWithItsMessage) {
  // A real turn allocates the stamp; a whole turn allocates the copy.
  for (float angle : {30.0f, 360.0f, -0.0002f}) {
    SCOPED_TRACE(::testing::Message() << "angle " << angle);
    const long canvas = first_failure_with(dir.path(), in(), out(), "Vellum", angle,
                                           "out of memory creating text buffer");
    const long stamp = first_failure_with(dir.path(), in(), out(), "Vellum", angle,
                                          "failed to rotate watermark text");
    EXPECT_GT(canvas, 0);
    EXPECT_GT(stamp, canvas) << "the stamp is allocated after the canvas";
  }
}

// Runs one call in a child process so that a crash is seen, not suffered.
struct ChildResult {
  int crashed_signal;  // 0 when the child finished
  Outcome outcome;
  long live;
};

ChildResult run_in_child(const std::string &in, const std::string &out, float angle, long n) {
  struct Shared {
    int result;
    long live;
    long allocations;
    int written;
    char message[512];
  };
  void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mem, MAP_FAILED);
  Shared *sh = static_cast<Shared *>(mem);
  memset(sh, 0, sizeof *sh);
  remove(out.c_str());
  const pid_t pid = fork();
  if (pid == 0) {
    fail_alloc::fail_at(n);
    sh->result = vellum_text(in.c_str(), out.c_str(), "Vellum", 24, VELLUM_POS_CENTER, 1.0f, angle,
                             250, 250, 0);
    sh->allocations = fail_alloc::calls();
    fail_alloc::fail_at(0);
    sh->live = fail_alloc::live();
    sh->written = vt::file_exists(out);
    snprintf(sh->message, sizeof sh->message, "%s", s_err);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ChildResult r{};
  r.crashed_signal = WIFSIGNALED(status) ? WTERMSIG(status) : (WEXITSTATUS(status) ? -1 : 0);
  r.outcome = {sh->result, sh->message, sh->written != 0, sh->allocations};
  r.live = sh->live;
  munmap(mem, sizeof(Shared));
  return r;
}

TEST_F(TextAlloc, EveryAllocationFailureIsReportedAndFreed) {
  // Each allocation of the whole call (load, layout, glyphs, turn, encoding)
  // fails once, for each output format: never a crash, never a leak, and no
  // file unless the call succeeded. A turn has exactly one allocation whose
  // failure is the rotation's; at 0.0001 degrees nothing is turned at all.
  struct Row { const char *ext; float angle; int rotate_failures; };
  const Row rows[] = {{"png", 30.0f, 1}, {"jpg", 30.0f, 1}, {"bmp", 30.0f, 1}, {"bmp", 0.0001f, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.ext << " at " << row.angle);
    const std::string target = dir / (std::string("out.") + row.ext);
    const ChildResult clean = run_in_child(in(), target, row.angle, 0);
    ASSERT_EQ(clean.crashed_signal, 0);
    ASSERT_EQ(clean.outcome.result, 1) << clean.outcome.message;
    const long total = clean.outcome.allocations;
    int crashes = 0, rotate_failures = 0;
    long first_crash = 0;
    for (long n = 1; n <= total; ++n) {
      SCOPED_TRACE(::testing::Message() << "allocation " << n << " of " << total);
      const ChildResult r = run_in_child(in(), target, row.angle, n);
      if (r.crashed_signal != 0) {
        if (!crashes++) first_crash = n;
        // A crash mid-write leaves its temporary file; clear it so that
        // later rounds are judged on their own.
        for (const std::string &name : vt::list_dir(dir.path()))
          if (name != "in.png") remove((dir / name).c_str());
        continue;
      }
      check_outcome(dir.path(), r.outcome, r.live);
      rotate_failures += r.outcome.message == "failed to rotate watermark text";
    }
    EXPECT_EQ(crashes, 0) << crashes << " of " << total
                          << " failed allocations crashed the call, first at " << first_crash;
    EXPECT_EQ(rotate_failures, row.rotate_failures);
    remove(target.c_str());
  }
}

TEST_F(TextAlloc, RotateStampFreesTheCanvasWhenItFails) {
  for (float angle : {30.0f, 360.0f}) {
    SCOPED_TRACE(::testing::Message() << "angle " << angle);
    fail_alloc::reset();
    rgba_image canvas{20, 12, static_cast<unsigned char *>(VELLUM_CALLOC(20 * 12 * 4, 1))};
    ASSERT_NE(canvas.pixels, nullptr);
    rgba_image stamp{0, 0, nullptr};
    fail_alloc::fail_at(1);
    EXPECT_EQ(rotate_stamp(&canvas, angle, &stamp), 0);
    fail_alloc::fail_at(0);
    EXPECT_EQ(stamp.pixels, nullptr);
    EXPECT_EQ(fail_alloc::live(), 0);
  }
}

TEST_F(TextAlloc, EveryGlyphAllocationFailsTheCanvas) {
  // Every allocation after the canvas's is a glyph's (its outline, its
  // edges, the rasteriser's; a glyph wider than 64 pixels also a scanline
  // buffer). Failing any of them fails the whole canvas with its message, so
  // that no letter goes missing from a call that reports success, and
  // nothing is left allocated.
  struct Row { const char *text; int size; };
  for (const Row row : {Row{"A A A", 32}, Row{"W", 200}}) {
    SCOPED_TRACE(row.text);
    rgba_image full{0, 0, nullptr};
    fail_alloc::fail_at(0);
    ASSERT_EQ(make_text_canvas(row.text, row.size, 255, 255, 255, &full), 1);
    const long total = fail_alloc::calls();
    ASSERT_GT(total, 4);
    VELLUM_FREE(full.pixels);
    for (long n = 2; n <= total; ++n) {
      SCOPED_TRACE(::testing::Message() << "allocation " << n << " of " << total);
      rgba_image c{0, 0, nullptr};
      s_err[0] = '\0';
      fail_alloc::fail_at(n);
      const int rc = make_text_canvas(row.text, row.size, 255, 255, 255, &c);
      fail_alloc::fail_at(0);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(c.pixels, nullptr);
      EXPECT_STREQ(s_err, "out of memory rendering a glyph");
      EXPECT_EQ(fail_alloc::live(), 0);
    }
  }
}

TEST_F(TextAlloc, GlyphFailureInTheOperationFailsTheCall) {
  // Through vellum_text: a glyph that cannot be rendered fails the call with
  // an out-of-memory message, and no file is written.
  const Outcome clean = run(in(), out(), "A A A", 0.0f, 0);
  ASSERT_EQ(clean.result, 1);
  const long total = clean.allocations;
  long canvas_at = 0;
  for (long n = 1; n <= total && !canvas_at; ++n)
    if (run(in(), out(), "A A A", 0.0f, n).message == "out of memory creating text buffer")
      canvas_at = n;
  ASSERT_GT(canvas_at, 0);
  for (long n = canvas_at + 1; n <= canvas_at + 3; ++n) {
    const Outcome o = run(in(), out(), "A A A", 0.0f, n);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.message, "out of memory rendering a glyph");
    EXPECT_FALSE(o.output_written);
    EXPECT_EQ(fail_alloc::live(), 0);
  }
}

}  // namespace
