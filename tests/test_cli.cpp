// The `vellum` command-line tool, run as a separate program: argument
// parsing and usage errors, each command end to end against direct library
// calls, and the parallel batch (equal output for any number of workers,
// failure and summary lines, exit status, progress). Interrupts are in
// test_cli_signals.cpp, file selection in test_cli_select.cpp.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "metadata_fixtures.h"
#include "test_support.h"
#include "vellum.h"

namespace {

using namespace cli;

// Makes a text call that has to fail, with size 32, half opacity and white, and returns the
// library's message. The message is read straight after the call and copied into a string, so a
// later library call cannot change what the caller holds.
std::string last_error_of_text(const std::string &in, const std::string &out,
                               const std::string &text) {
  EXPECT_EQ(vellum_text(in.c_str(), out.c_str(), text.c_str(), 32, 4, 0.5f, 0.0f, 255, 255, 255),
            0);
  return vellum_last_error();
}

// GoogleTest builds a new fixture object for each test, so each test starts with its own folder
// and the same three pictures, and a file left by one test is never seen by another. The cases
// inside one test do share the folder, which is why several loops delete the old output first.
class Cli : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on missing inputs. The 160 x 120 size of
  // in.png is relied on elsewhere: the percentage tests work out their expected pixels from it, so
  // changing it means recomputing those tables.
  void SetUp() override {
    in_ = dir_ / "in.png";
    mark_ = dir_ / "logo.png";
    ASSERT_TRUE(vt::write_png(in_, picture(160, 120, 1)));
    ASSERT_TRUE(vt::write_png(mark_, logo()));
    ASSERT_EQ(mkdir((dir_ / "photos").c_str(), 0755), 0);
    ASSERT_TRUE(vt::write_png(dir_ / "photos/a.png", picture(90, 60, 2)));
  }
  // Replaces the placeholders IN, OUT, MARK and DIR.
  Args expand(Args a) const {
    // Only an argument that equals a placeholder as a whole is replaced, so "x.gif" or "--size=40"
    // passes through as written. ODIR becomes a folder that SetUp does not create, which lets a
    // test check that a refused command made none. The list is taken by value, so the case tables
    // keep their placeholders for the trace output.
    for (std::string &s : a) {
      if (s == "IN") s = in_;
      else if (s == "OUT") s = dir_ / "out.png";
      else if (s == "MARK") s = mark_;
      else if (s == "DIR") s = dir_ / "photos";
      else if (s == "ODIR") s = dir_ / "stamped";
    }
    return a;
  }
  vt::TempDir dir_;
  std::string in_, mark_;
};

// ---------------------------------------------------------------------------
// Usage errors: exit status 2, a message naming the culprit, nothing written.
// ---------------------------------------------------------------------------

struct UsageCase {
  // Holds placeholders such as IN and DIR until expand() puts in the paths of the running test.
  Args args;
  std::string message;  // must appear in stderr
};

// Each case must end with status 2, say its message on stderr together with a "Try 'vellum" hint,
// and print nothing on stdout. Messages are searched for as substrings, so a case may give just
// the part that matters, such as "missing argument TEXT" without the usage text that follows it.
TEST_F(Cli, UsageErrorsNameTheArgumentAndExit2) {
  const std::vector<UsageCase> cases = {
      {{}, "vellum: missing command (text, image or batch)"},
      {{"frobnicate", "IN", "OUT", "Hi"}, "vellum: unknown command 'frobnicate'"},
      {{"help", "frob"}, "vellum: unknown command 'frob'"},
      {{"text"}, "vellum: missing argument INPUT (usage: vellum text INPUT OUTPUT TEXT)"},
      {{"text", "IN", "OUT"}, "vellum: missing argument TEXT"},
      {{"image", "IN", "OUT"}, "vellum: missing argument WATERMARK"},
      {{"batch", "DIR"}, "vellum: missing argument OUTPUT_DIR"},
      {{"text", "IN", "OUT", "Hi", "extra"}, "vellum: unexpected argument 'extra'"},
      {{"text", "IN", "OUT", "Hi", "--sise", "40"}, "vellum: unknown option '--sise'"},
      {{"text", "IN", "OUT", "Hi", "--sise=40"}, "vellum: unknown option '--sise'"},
      {{"text", "IN", "OUT", "Hi", "-x"}, "vellum: unknown option '-x'"},
      {{"text", "IN", "OUT", "Hi", "--size"}, "vellum: option '--size' needs a value"},
      {{"--help=yes", "text", "IN", "OUT", "Hi"}, "vellum: option '--help' takes no value"},
      {{"text", "IN", "OUT", "Hi", "--version=2"}, "vellum: option '--version' takes no value"},
      {{"text", "IN", "OUT", "Hi", "--scale", "2"},
       "vellum: option '--scale' does not apply to 'vellum text'"},
      {{"text", "IN", "OUT", "Hi", "--jobs=2"}, "option '--jobs' does not apply to 'vellum text'"},
      {{"image", "IN", "OUT", "MARK", "--size", "40"},
       "option '--size' does not apply to 'vellum image'"},
      {{"image", "IN", "OUT", "MARK", "--align", "center"},
       "option '--align' does not apply to 'vellum image'"},
      {{"image", "IN", "OUT", "MARK", "--color", "red"},
       "option '--color' does not apply to 'vellum image'"},
      {{"batch", "DIR", "ODIR", "Hi", "--scale", "2"},
       "option '--scale' does not apply to 'vellum batch'"},
      // Outputs that cannot be honoured, empty and conflicting arguments.
      {{"text", "IN", "x.gif", "Hi"}, "vellum: cannot write '.gif' files: OUTPUT must end in "
                                      ".jpg, .jpeg (JPEG), .png (PNG), .bmp (BMP), .webp (WebP), "
                                      ".avif (AVIF) or .tif, .tiff (TIFF); .heic and .heif are "
                                      "only read"},
      {{"image", "IN", "x.JXL", "MARK"}, "cannot write '.JXL' files"},
      {{"text", "IN", "photo.heic", "Hi"}, "cannot write '.heic' files"},
      {{"image", "IN", "photo.HEIF", "MARK"}, "cannot write '.HEIF' files"},
      {{"text", "IN", "OUT", ""}, "vellum: TEXT is empty"},
      {{"batch", "DIR", "ODIR", ""}, "vellum: TEXT is empty"},
      {{"batch", "DIR", "", "Hi"}, "vellum: OUTPUT_DIR is empty"},
      {{"batch", "", "ODIR", "Hi"}, "vellum: INPUT_DIR is empty"},
      {{"text", "IN", "OUT", "Hi", "--format", "gif"}, "--format"},
      {{"image", "-", "-", "-"}, "standard input can be read only once"},
      {{"text", "IN", "-", "Hi", "--no-clobber"}, "option '--no-clobber' needs an OUTPUT file"},
      {{"image", "IN", "OUT", "MARK", "--scale", "2", "--width", "10%"},
       "options '--scale' and '--width' cannot be combined"},
      {{"text", "IN", "OUT", "Hi", "--width", "10%"},
       "option '--width' does not apply to 'vellum text'"},
      {{"batch", "DIR", "ODIR", "--logo", "MARK", "--size", "10"},
       "option '--size' does not apply to 'vellum batch --logo'"},
      {{"batch", "DIR", "ODIR", "--logo", "MARK", "--color=red"},
       "option '--color' does not apply to 'vellum batch --logo'"},
      {{"batch", "DIR", "ODIR", "Hi", "--width", "10%"},
       "option '--width' does not apply to 'vellum batch' without --logo"},
      {{"batch", "DIR", "ODIR", "Hi", "-0"}, "option '-0' applies only with --files-from"},
      {{"batch", "DIR", "ODIR", "--logo", "MARK", "Hi"}, "unexpected argument 'Hi'"},
      {{"batch", "--files-from", "-", "ODIR", "DIR", "Hi"},
       "': with --files-from the inputs come from the list"},
      {{"batch", "-o", "ODIR", "Hi"}, "missing argument INPUT"},
      {{"batch", "DIR", "ODIR", "Hi", "-rx"}, "unknown option '-x'"},
      {{"batch", "DIR", "ODIR", "Hi", "-o"}, "option '-o' needs a value"},
      {{"batch", "DIR", "ODIR", "Hi", "--verbose=yes"}, "option '--verbose' takes no value"},
      {{"text", "IN", "OUT", "Hi", "-r"}, "option '-r' does not apply to 'vellum text'"},
  };
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = run(expand(c.args));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'vellum"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Both possible outputs are checked after each case, whichever command it ran. The cases share
    // one folder, so a file written by one wrong case also makes the later cases fail; the first
    // trace reported is the one to look at.
    EXPECT_FALSE(vt::file_exists(dir_ / "out.png"));
    EXPECT_FALSE(vt::file_exists(dir_ / "stamped"));
  }
}

// A mistyped long option names the nearest one when it is a slip away, and
// no option when nothing is near.
TEST_F(Cli, UnknownOptionSuggestsTheNearestOne) {
  // The expected text is the complete first line. That is what proves the absence of a suggestion:
  // for "--pos" the line must end right after the quoted option, although "--pos" is the beginning
  // of "--position".
  struct Row { std::string given, first_line; };
  const Row rows[] = {
      {"--sise", "vellum: unknown option '--sise'; did you mean '--size'?"},
      {"--sise=40", "vellum: unknown option '--sise'; did you mean '--size'?"},
      {"--no-cobber", "vellum: unknown option '--no-cobber'; did you mean '--no-clobber'?"},
      {"--opacty", "vellum: unknown option '--opacty'; did you mean '--opacity'?"},
      {"--verison", "vellum: unknown option '--verison'; did you mean '--version'?"},
      {"--pos", "vellum: unknown option '--pos'"},
      {"--frobnicate", "vellum: unknown option '--frobnicate'"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.given);
    // The arguments are not passed through expand(), so IN and OUT stay literal words. The unknown
    // option alone has to decide the result, before any input file matters.
    Result r = run({"text", "IN", "OUT", "Hi", row.given});
    EXPECT_EQ(r.exit_code, 2);
    const std::vector<std::string> got = lines(r.err);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], row.first_line);
  }
}

// Runs each bad value in both spellings of an option and requires the same message for both,
// naming the option, the value as given and what would have been accepted.
TEST_F(Cli, InvalidOptionValuesExit2NamingOptionAndValue) {
  // One option with the values it must refuse. The base is a command line that is complete without
  // the option, so the value is the only thing wrong; `expected` is the text that follows
  // "expected " in the message.
  struct ValueCase {
    Args base;
    std::string option;
    std::vector<std::string> bad;
    std::string expected;
  };
  const Args text = {"text", "IN", "OUT", "Hi"};
  // The values sit at or just beyond the limits. For size, 2147483648 is one more than a 32-bit
  // signed int can hold and 101% is just above the range; for angle, 1e999 is too large for a
  // double; for shard, 2/2 fails because K may go no higher than N-1, which is 1.
  const std::vector<ValueCase> cases = {
      {text, "size", {"0", "-3", "12px", "", " 5", "4.5", "2147483648", "abc", "0%", "-4%",
                      "101%", "%", "x%", "nan%", "4 %"},
       "a whole number of pixels, 1 or more, or a percentage above 0% and up to 100%"},
      {text, "position", {"middle", "Center", "4", ""},
       "center, top-left, top-right, bottom-left, bottom-right or tile"},
      {text, "opacity", {"1.5", "-0.1", "nan", "inf", "half", "0.5x", ""}, "a number from 0 to 1"},
      {text, "angle", {"abc", "inf", "-nan", "1e999", "30deg", ""}, "a number of degrees"},
      {text,
       "color",
       {"#12345", "GGGGGG", "1,2", "256,0,0", "1,2,3,4", "#1234567", "reddish", "1,-2,3", "1, 2,3",
        "1,,3", "#", "", "#GGG", "F80", "#F8", "gray50"},
       "#RRGGBB, #RGB, RRGGBB or R,G,B with each part from 0 to 255, or a colour name: aqua, "
       "black, blue, fuchsia, gray (grey), green, lime, maroon, navy, olive, purple, red, "
       "silver, teal, white or yellow"},
      {{"image", "IN", "OUT", "MARK"}, "scale", {"0", "-1", "x", "inf", "0.0"},
       "a number greater than 0"},
      {{"batch", "DIR", "ODIR", "Hi"}, "jobs", {"0", "1025", "two", "1.5", "-1"},
       "a whole number from 1 to 1024"},
      {{"image", "IN", "OUT", "MARK"}, "width", {"15", "0%", "101%", "x%", ""},
       "a percentage of the image's width, above 0% and up to 100%"},
      {{"batch", "DIR", "ODIR", "Hi"}, "shard", {"2/2", "1", "-1/2", "0/0", "a/b", "1/2/3", "+0/2", ""},
       "K/N, whole numbers with N from 1 to 1000000 and K from 0 to N-1"},
      {{"text", "IN", "-", "Hi"}, "format", {"gif", "JPG", "heic", "TIFF", ""},
       "jpg (jpeg), png, bmp, webp, avif or tif (tiff)"},
  };
  for (const ValueCase &c : cases) {
    for (const std::string &v : c.bad) {
      // The value "0" for size is tried as the two arguments "--size" "0" and as the single
      // "--size=0". The separate form also checks that a value beginning with a dash, such as
      // "-3", is taken as the option's value and not as another option. An empty value becomes
      // "--size=" in one form and an empty argument in the other.
      for (bool inline_form : {false, true}) {
        Args a = c.base;
        if (inline_form) {
          a.push_back("--" + c.option + "=" + v);
        } else {
          a.push_back("--" + c.option);
          a.push_back(v);
        }
        SCOPED_TRACE(::testing::PrintToString(a));
        Result r = run(expand(a));
        EXPECT_EQ(r.exit_code, 2);
        // The option is named without its value even in the joined form: "--size=0" must give
        // "vellum: invalid value '0' for --size: expected a whole number of pixels...".
        EXPECT_NE(r.err.find("vellum: invalid value '" + v + "' for --" + c.option +
                             ": expected " + c.expected),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(vt::file_exists(dir_ / "out.png"));
      }
    }
  }
}

// Help is checked by fragments and not as one text, so its wording can change while the command
// forms, option names and printed defaults stay covered. A changed default has to be changed here
// as well.
TEST_F(Cli, HelpAndVersionExit0OnStdout) {
  Result general = run({"--help"});
  EXPECT_EQ(general.exit_code, 0);
  EXPECT_EQ(general.err, "");
  for (const char *s : {"Usage: vellum", "text INPUT OUTPUT TEXT", "image INPUT OUTPUT WATERMARK",
                        "batch INPUT_DIR OUTPUT_DIR TEXT", "--size", "--position", "--opacity",
                        "--angle", "--color", "--scale", "--jobs", "--version", "(default 32)",
                        "(default bottom-right)", "(default 0.5)", "(default white, #FFFFFF)",
                        "(default 1)", "--width", "--logo", "--no-clobber", "--dry-run",
                        "--shard", "--files-from", "--recursive", "(default 3%, 90 pixels on a "
                        "12-megapixel photo)", "130"})
    EXPECT_NE(general.out.find(s), std::string::npos) << s;
  EXPECT_EQ(run({"-h"}).out, general.out);
  EXPECT_EQ(run({"help"}).out, general.out);

  // `has` lists fragments the command's help must contain and `lacks` those it must not, so that
  // help for text does not offer --scale or --jobs, for example. The first argument is the command
  // name, which is used again below for the "help COMMAND" form. Batch has nothing in `lacks`,
  // since with --logo it takes the image options too.
  struct CommandHelp {
    Args args;
    std::vector<std::string> has, lacks;
  };
  const std::vector<CommandHelp> helps = {
      {{"text", "--help"},
       {"Usage: vellum text INPUT OUTPUT TEXT", "--angle", "--color", "TEXT is UTF-8",
        "'\u00a9 2026 Zo\u00eb M\u00fcller'", "--size N|P%", "--format"},
       {"--scale", "--jobs", "ASCII", "(c)"}},
      {{"image", "-h"}, {"Usage: vellum image INPUT OUTPUT WATERMARK", "--scale", "--angle"},
       {"--size", "--color", "--jobs"}},
      {{"batch", "--help"},
       {"Usage: vellum batch INPUT_DIR OUTPUT_DIR TEXT", "--jobs", "--color", "--logo", "--scale",
        "--width P%", "--recursive", "--files-from", "--shard K/N", "FNV-1a", "--no-clobber",
        "--dry-run", "--verbose", "default 3%: 90 pixels on a 12-megapixel photo"},
       {}},
  };
  for (const CommandHelp &h : helps) {
    SCOPED_TRACE(h.args[0]);
    Result r = run(h.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    for (const std::string &s : h.has) EXPECT_NE(r.out.find(s), std::string::npos) << s;
    for (const std::string &s : h.lacks) EXPECT_EQ(r.out.find(s), std::string::npos) << s;
    // "vellum help text" has to print exactly what "vellum text --help" prints.
    EXPECT_EQ(run({"help", h.args[0]}).out, r.out);
  }
  // --help anywhere wins over the work, which is not done.
  Result late = run(expand({"text", "IN", "OUT", "Hi", "--help"}));
  EXPECT_EQ(late.exit_code, 0);
  EXPECT_NE(late.out.find("Usage: vellum text"), std::string::npos);
  EXPECT_FALSE(vt::file_exists(dir_ / "out.png"));

  Result v = run({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  // The expected number comes from the library's header, so this also fails when the tool was
  // built from a different version of the header than the test.
  EXPECT_EQ(v.out, std::string("vellum ") + VELLUM_VERSION_STRING + "\n");
  EXPECT_EQ(v.err, "");
}

// ---------------------------------------------------------------------------
// text and image end to end: the file equals the library's for the same call.
// ---------------------------------------------------------------------------

struct TextCall {
  Args args;  // with placeholders; IN OUT TEXT included
  // The text is given again by itself because options may stand anywhere in args, so it has no
  // fixed index there.
  std::string text;
  // This and the fields below are the values the library call must receive, with defaults filled
  // in for options the command line leaves out.
  int size, position;
  float opacity, angle;
  int r, g, b;
};

// The tool and a direct library call each stamp the same input, and the two files must match byte
// for byte. An option that is lost, misread or rounded differently shows up as a difference,
// without the test knowing how the stamp is drawn.
TEST_F(Cli, TextPassesEveryOptionToTheLibrary) {
  // Colours are written in several forms here: "#FF8000" must arrive as 255, 128, 0 and "00ff7F",
  // with mixed case and no #, as 0, 255, 127. The last row gives --size twice before IN and once
  // more after --, where it is the text to stamp; the size that counts is 28.
  const std::vector<TextCall> calls = {
      // Defaults: white, bottom-right, half opacity, 32 pixels, no rotation.
      {{"text", "IN", "OUT", "Hi"}, "Hi", 32, VELLUM_POS_BOTTOM_RIGHT, 0.5f, 0.0f, 255, 255, 255},
      {{"text", "IN", "OUT", "Two\nlines", "--size", "40", "--position", "top-left", "--opacity",
        "0.8", "--angle", "30", "--color", "10,200,30"},
       "Two\nlines", 40, VELLUM_POS_TOP_LEFT, 0.8f, 30.0f, 10, 200, 30},
      {{"text", "IN", "OUT", "Tiled", "--size=14", "--position=tile", "--color=#FF8000",
        "--opacity=1"},
       "Tiled", 14, VELLUM_POS_TILE, 1.0f, 0.0f, 255, 128, 0},
      {{"text", "IN", "OUT", "Mid", "--color", "00ff7F", "--position", "center", "--angle", "-45"},
       "Mid", 32, VELLUM_POS_CENTER, 0.5f, -45.0f, 0, 255, 127},
      {{"text", "IN", "OUT", "TR", "--position", "top-right", "--opacity", "0"},
       "TR", 32, VELLUM_POS_TOP_RIGHT, 0.0f, 0.0f, 255, 255, 255},
      {{"text", "IN", "OUT", "BL", "--position", "bottom-left", "--angle", "90", "--size", "20"},
       "BL", 20, VELLUM_POS_BOTTOM_LEFT, 0.5f, 90.0f, 255, 255, 255},
      // Options before the command and between the arguments.
      {{"--size", "50", "--color", "0,0,0", "text", "IN", "OUT", "Front"},
       "Front", 50, VELLUM_POS_BOTTOM_RIGHT, 0.5f, 0.0f, 0, 0, 0},
      {{"text", "--angle=12.5", "IN", "OUT", "--size", "24", "Mixed"},
       "Mixed", 24, VELLUM_POS_BOTTOM_RIGHT, 0.5f, 12.5f, 255, 255, 255},
      // After --, a text that looks like an option; the last --size wins.
      {{"text", "--size", "10", "--size", "28", "IN", "OUT", "--", "--size"},
       "--size", 28, VELLUM_POS_BOTTOM_RIGHT, 0.5f, 0.0f, 255, 255, 255},
  };
  const std::string ref = dir_ / "ref.png", out = dir_ / "out.png";
  for (const TextCall &c : calls) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Without this, a run that wrote nothing could be compared with the file of the case before
    // it.
    remove(out.c_str());
    Result r = run(expand(c.args));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_EQ(vellum_text(in_.c_str(), ref.c_str(), c.text.c_str(), c.size, c.position, c.opacity,
                          c.angle, c.r, c.g, c.b),
              1);
    EXPECT_TRUE(same_bytes(out, ref));
  }
  // The default stamp is visible: the output is not the input.
  run(expand({"text", "IN", "OUT", "Hi"}));
  // The byte comparisons above would also hold if tool and library both left the picture
  // untouched. Comparing decoded pixels with the input rules that out.
  vt::Image a, b;
  ASSERT_TRUE(vt::read_image(in_, &a));
  ASSERT_TRUE(vt::read_image(out, &b));
  EXPECT_NE(a.px, b.px);
}

TEST_F(Cli, ImagePassesEveryOptionToTheLibrary) {
  struct ImageCall {
    Args args;
    int position;
    float opacity, scale;
  };
  // The last row spreads its options before the command, between the arguments and after them, so
  // position in the command line must not matter. Opacity and scale are fractions that a float
  // holds exactly.
  const std::vector<ImageCall> calls = {
      {{"image", "IN", "OUT", "MARK"}, VELLUM_POS_BOTTOM_RIGHT, 0.5f, 1.0f},
      {{"image", "IN", "OUT", "MARK", "--scale", "0.5", "--position", "center", "--opacity", "1"},
       VELLUM_POS_CENTER, 1.0f, 0.5f},
      {{"--opacity=0.25", "image", "IN", "--scale=2.5", "OUT", "MARK", "--position=tile"},
       VELLUM_POS_TILE, 0.25f, 2.5f},
  };
  const std::string ref = dir_ / "ref.png", out = dir_ / "out.png";
  for (const ImageCall &c : calls) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Removes the output of the previous case, so that the comparison below can only succeed with
    // a file written by this run.
    remove(out.c_str());
    Result r = run(expand(c.args));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_EQ(vellum_image(in_.c_str(), ref.c_str(), mark_.c_str(), c.position, c.opacity,
                           c.scale),
              1);
    EXPECT_TRUE(same_bytes(out, ref));
  }
}

// The expected message is not written out but taken from the library by making the same failing
// call directly. The tool must print that message behind "vellum: " and add the system's reason
// when there is one; a file that opens but cannot be decoded has none.
TEST_F(Cli, FailedOperationExits1WithTheLibraryMessage) {
  const std::string missing = dir_ / "missing.png", out = dir_ / "out.png";
  const std::string no_dir_out = dir_ / "no/such/dir/out.png";
  const std::string bad = dir_ / "bad.png";
  ASSERT_TRUE(vt::write_text(bad, "not an image"));
  struct FailCase {
    Args args;
    // The lambdas capture the paths above by reference, so they may only be called while this
    // test's locals exist, as the loop below does.
    std::function<int()> library_call;  // the same call made directly
    std::string reason;                 // the system's reason the tool adds
  };
  const std::vector<FailCase> cases = {
      {{"text", missing, out, "Hi"},
       [&] { return vellum_text(missing.c_str(), out.c_str(), "Hi", 32, 4, 0.5f, 0, 255, 255, 255); },
       " (No such file or directory)"},
      {{"text", dir_.path(), out, "Hi"},
       [&] {
         return vellum_text(dir_.path().c_str(), out.c_str(), "Hi", 32, 4, 0.5f, 0, 255, 255, 255);
       },
       " (Is a directory)"},
      {{"text", bad, out, "Hi", "--size", "10%"},  // a relative size, yet the library's message
       [&] { return vellum_text(bad.c_str(), out.c_str(), "Hi", 32, 4, 0.5f, 0, 255, 255, 255); },
       ""},
      {{"text", in_, no_dir_out, "Hi"},
       [&] {
         return vellum_text(in_.c_str(), no_dir_out.c_str(), "Hi", 32, 4, 0.5f, 0, 255, 255, 255);
       },
       " (No such file or directory)"},
      {{"image", in_, out, missing},
       [&] { return vellum_image(in_.c_str(), out.c_str(), missing.c_str(), 4, 0.5f, 1.0f); },
       " (No such file or directory)"},
      {{"image", in_, out, missing, "--width", "20%"},
       [&] { return vellum_image(in_.c_str(), out.c_str(), missing.c_str(), 4, 0.5f, 1.0f); },
       " (No such file or directory)"},
  };
  for (const FailCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = run(c.args);
    // The direct call must fail too, and its message is fetched before anything else calls the
    // library. The check for an empty message keeps the comparison from passing with no message on
    // either side.
    ASSERT_EQ(c.library_call(), 0);
    const std::string message = vellum_last_error();
    ASSERT_NE(message, "");
    EXPECT_EQ(r.exit_code, 1);
    // For the missing input of a text command this gives "vellum: cannot read file: ", the path
    // and " (No such file or directory)". Comparing the whole of stderr also rules out extra
    // lines, such as a usage hint.
    EXPECT_EQ(r.err, "vellum: " + message + c.reason + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(vt::file_exists(out));
  }
}

TEST_F(Cli, RelativeSizesAreTheLibraryCallWithTheComputedSize) {
  // In in.png the height is also the shorter side, so it cannot tell the two apart. Here it can:
  // 10% of the shorter side is 9 pixels, while 10% of the height would be 20.
  const std::string tall = dir_ / "tall.png";
  ASSERT_TRUE(vt::write_png(tall, picture(90, 200, 4)));
  // A 160 x 120 JPEG whose EXIF orientation 6 (a quarter turn) makes it
  // 120 x 160 as the library loads it.
  const std::string turned = dir_ / "turned.jpg";
  ASSERT_TRUE(vt::write_jpg(turned, picture(160, 120, 6)));
  // Reads the finished JPEG back, inserts an APP1 segment (marker 0xE1) with the EXIF block and
  // writes it over the same file. The stored pixels stay 160 x 120; only the orientation tag
  // differs.
  ASSERT_TRUE(vt::write_bytes(
      turned, vt::jpeg_insert(vt::read_bytes(turned),
                              vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(6))))));
  // Text sizes are a percentage of the shorter side: 12.5% of 120 is 15, and 0.1% gives 0.12,
  // which is raised to 1. A logo width is a percentage of the image's width, turned into a scale
  // by dividing by the logo's 40 pixels: 33% of 90 is 29.7, rounded to 30, so 30/40. For the
  // turned JPEG, 50% must be taken of 120 and gives 60/40; taken of the stored 160 it would give
  // 2.
  struct Case {
    Args args;
    std::string input;
    int size;     // for text: the pixels the tool must pass
    float scale;  // for image
  };
  // in.png is 160 x 120, tall.png 90 x 200, the logo 40 pixels wide.
  const std::vector<Case> cases = {
      {{"text", "IN", "OUT", "Hi", "--size", "10%"}, in_, 12, 0},
      {{"text", tall, "OUT", "Hi", "--size=10%"}, tall, 9, 0},
      {{"text", "IN", "OUT", "Hi", "--size", "12.5%"}, in_, 15, 0},
      {{"text", "IN", "OUT", "Hi", "--size", "0.1%"}, in_, 1, 0},  // never below 1 pixel
      {{"text", "IN", "OUT", "Hi", "--size", "100%"}, in_, 120, 0},
      {{"image", "IN", "OUT", "MARK", "--width", "50%"}, in_, 0, 2.0f},
      {{"image", "IN", "OUT", "MARK", "--width", "15%"}, in_, 0, 24.0f / 40.0f},
      {{"image", tall, "OUT", "MARK", "--width", "33%"}, tall, 0, 30.0f / 40.0f},
      {{"image", turned, "OUT", "MARK", "--width", "50%"}, turned, 0, 60.0f / 40.0f},
  };
  const std::string ref = dir_ / "ref.png", out = dir_ / "out.png";
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    remove(out.c_str());
    Result r = run(expand(c.args));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    // The command name picks the reference call. The field that does not belong to that command is
    // 0 in the table and is not read.
    ASSERT_EQ(c.args[0] == "text"
                  ? vellum_text(c.input.c_str(), ref.c_str(), "Hi", c.size,
                                VELLUM_POS_BOTTOM_RIGHT, 0.5f, 0.0f, 255, 255, 255)
                  : vellum_image(c.input.c_str(), ref.c_str(), mark_.c_str(),
                                 VELLUM_POS_BOTTOM_RIGHT, 0.5f, c.scale),
              1);
    EXPECT_TRUE(same_bytes(out, ref));
  }
}

// Names are accepted in any case, as "Navy" and "GREY" show. In the short form each digit is
// doubled: "#f80" means FF 88 00, which is 255, 136, 0, and "#0A9" means 00 AA 99, which is 0,
// 170, 153.
TEST_F(Cli, ColoursByNameAndShortHex) {
  struct Colour {
    std::string value;
    int r, g, b;
  };
  const std::vector<Colour> colours = {
      {"aqua", 0, 255, 255},    {"black", 0, 0, 0},       {"blue", 0, 0, 255},
      {"fuchsia", 255, 0, 255}, {"gray", 128, 128, 128},  {"grey", 128, 128, 128},
      {"green", 0, 128, 0},     {"lime", 0, 255, 0},      {"maroon", 128, 0, 0},
      {"navy", 0, 0, 128},      {"olive", 128, 128, 0},   {"purple", 128, 0, 128},
      {"red", 255, 0, 0},       {"silver", 192, 192, 192}, {"teal", 0, 128, 128},
      {"white", 255, 255, 255}, {"yellow", 255, 255, 0},  {"Navy", 0, 0, 128},
      {"GREY", 128, 128, 128},  {"#f80", 255, 136, 0},    {"#0A9", 0, 170, 153},
  };
  const std::string ref = dir_ / "ref.png", out = dir_ / "out.png";
  for (const Colour &c : colours) {
    SCOPED_TRACE(c.value);
    // At full opacity the colour is not mixed half and half with the picture, where a difference
    // of one step could be lost in rounding.
    Result r = run(expand({"text", "IN", "OUT", "Hi", "--opacity", "1", "--color", c.value}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(vellum_text(in_.c_str(), ref.c_str(), "Hi", 32, VELLUM_POS_BOTTOM_RIGHT, 1.0f, 0.0f,
                          c.r, c.g, c.b),
              1);
    EXPECT_TRUE(same_bytes(out, ref));
  }
}

TEST_F(Cli, StandardInputAndOutput) {
  // The tool's private temporary files go to TMPDIR and must all be gone.
  vt::TempDir tmp;
  const char *old_tmpdir = getenv("TMPDIR");
  // The value is copied before setenv, because the pointer from getenv may no longer be valid once
  // the environment changes. After that, old_tmpdir only serves to tell whether the variable was
  // set at all, so the end of the test can restore it or unset it.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string in_jpg = dir_ / "in.jpg";
  ASSERT_TRUE(vt::write_jpg(in_jpg, picture(160, 120, 5)));
  struct Case {
    Args args;
    // The file connected to the tool's standard input; /dev/null in the case where no argument is
    // "-", so nothing could be read from there by mistake.
    std::string stdin_path;
    std::function<int(const std::string &ref)> library_call;  // writes the expected file
    std::string ref_name;  // its extension picks the format
    bool to_stdout;
  };
  // Percentages must work for piped data as well, although the size of the picture is then known
  // only after it has been read: 10% of the 160 x 120 input is 12 pixels, and 50% of its width is
  // 80, twice the 40 pixel logo, hence scale 2.
  const std::vector<Case> cases = {
      {{"text", "-", "-", "Hi", "--format", "jpg"}, in_,
       [&](const std::string &ref) {
         return vellum_text(in_.c_str(), ref.c_str(), "Hi", 32, 4, 0.5f, 0, 255, 255, 255);
       },
       "ref.jpg", true},
      // Without --format, the format of the input, as for a name without extension.
      {{"text", "-", "-", "Hi"}, in_jpg,
       [&](const std::string &ref) {
         return vellum_text(in_jpg.c_str(), ref.c_str(), "Hi", 32, 4, 0.5f, 0, 255, 255, 255);
       },
       "ref.jpg", true},
      {{"text", "-", "OUT", "Hi", "--size", "10%"}, in_,
       [&](const std::string &ref) {
         return vellum_text(in_.c_str(), ref.c_str(), "Hi", 12, 4, 0.5f, 0, 255, 255, 255);
       },
       "ref.png", false},
      {{"image", "IN", "-", "MARK", "--format", "bmp"}, "/dev/null",
       [&](const std::string &ref) {
         return vellum_image(in_.c_str(), ref.c_str(), mark_.c_str(), 4, 0.5f, 1.0f);
       },
       "ref.bmp", true},
      {{"image", "IN", "OUT", "-", "--width", "50%"}, mark_,
       [&](const std::string &ref) {
         return vellum_image(in_.c_str(), ref.c_str(), mark_.c_str(), 4, 0.5f, 2.0f);
       },
       "ref.png", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string out = dir_ / "out.png", ref = dir_ / c.ref_name;
    remove(out.c_str());
    RunOptions opt;
    opt.stdin_path = c.stdin_path;
    Result r = run(expand(c.args), opt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(c.library_call(ref), 1);
    if (c.to_stdout) {
      // The image bytes on standard output must equal the reference file exactly, so a single
      // stray character printed there by the tool would fail the test.
      EXPECT_EQ(r.out, slurp(ref));
      EXPECT_FALSE(vt::file_exists(dir_ / "-"));
    } else {
      EXPECT_TRUE(same_bytes(out, ref));
    }
    // The folder is listed after each case, so a leftover temporary file is reported under the
    // command line that left it.
    EXPECT_EQ(vt::list_dir(tmp.path()), std::vector<std::string>{});
  }
  // Standard input that is no image: the library's message names it.
  const std::string junk = dir_ / "junk";
  ASSERT_TRUE(vt::write_text(junk, "not an image"));
  RunOptions opt;
  opt.stdin_path = junk;
  Result r = run({"text", "-", "-", "Hi"}, opt);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // rfind with start position 0 can only match at the very beginning, so this tests for a prefix.
  // The open bracket begins the decoder's reason, whose wording is left open.
  EXPECT_EQ(r.err.rfind("vellum: cannot decode image (standard input) (", 0), 0u) << r.err;
  // The tool keeps piped input in a private file, and the user must not see that file's path in
  // place of "(standard input)".
  EXPECT_EQ(r.err.find(tmp.path()), std::string::npos) << r.err;
  EXPECT_EQ(vt::list_dir(tmp.path()), std::vector<std::string>{});
  if (old_tmpdir)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// No byte of a name or message reaches the terminal raw: control bytes and
// bytes that are not UTF-8 are written \xHH, valid UTF-8 stays as it is.
TEST_F(Cli, ControlBytesInNamesArePrintedEscaped) {
  const std::string dir = dir_ / "odd";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  struct Name {
    std::string raw, shown;
  };
  // The name with the C1 control is written as two adjacent literals because a hex escape takes in
  // all hex digits that follow: without the break, \x9b would go on with the 3 and the 1. A
  // backslash that really is in a name is doubled, so a file named with the four characters \x1b
  // cannot be mistaken for one holding the escape byte.
  const std::vector<Name> names = {
      {"evil\x1b]0;owned\x07.png", "evil\\x1b]0;owned\\x07.png"},
      {"\x1b[2Jclear.jpg", "\\x1b[2Jclear.jpg"},
      {"caf\xe9.png", "caf\\xe9.png"},             // Latin-1, not UTF-8
      {"csi\xc2\x9b" "31m.png", "csi\\xc2\\x9b31m.png"},  // C1 control in UTF-8
      {"new\nline.bmp", "new\\x0aline.bmp"},
      {"back\\slash.png", "back\\\\slash.png"},
      {"Zo\xc3\xab.png", "Zo\xc3\xab.png"},
  };
  // None of these files is an image, so each one fails and gets its name printed twice: once by
  // the tool as a prefix and once inside the library's message. Both places must be escaped.
  for (const Name &n : names) ASSERT_TRUE(vt::write_text(dir + "/" + n.raw, "not an image"));
  // The loop variable has to be unsigned: as a signed char, the bytes of valid UTF-8 would be
  // negative and fail the comparison with 0x20. The extra check for 0xe9 looks for the Latin-1
  // byte of one of the names; the UTF-8 name that must stay unchanged uses 0xc3 0xab and does not
  // contain it.
  auto expect_clean = [](const std::string &s) {
    for (unsigned char c : s) {
      EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "raw byte " << int(c);
      EXPECT_NE(c, 0xe9);
    }
  };
  Result r = run({"batch", dir, dir_ / "out", "Hi", "--jobs", "2"});
  EXPECT_EQ(r.exit_code, 1);
  expect_clean(r.err);
  for (const Name &n : names)
    EXPECT_NE(r.err.find("vellum: " + dir + "/" + n.shown + ": cannot decode image " + dir + "/" +
                         n.shown + " ("),
              std::string::npos)
        << n.shown << "\n"
        << r.err;

  // A dry run lists its plan as "source -> target" on standard output, which needs the same
  // escaping as the messages on stderr.
  r = run({"batch", dir, dir_ / "out", "Hi", "--dry-run"});
  expect_clean(r.out);
  EXPECT_NE(r.out.find(dir + "/" + names[0].shown + " -> "), std::string::npos) << r.out;

  const std::string missing = dir_ / "a\x1b[31mb.png";
  r = run({"text", missing, dir_ / "o.png", "Hi"});
  // The operator / of the folder binds tighter than +, so the path is joined first and then put
  // between the two texts. The doubled backslash stands for the four visible characters the tool
  // must print.
  EXPECT_EQ(r.err, "vellum: cannot read file: " + dir_ / "a\\x1b[31mb.png" +
                       " (No such file or directory)\n");
  r = run(expand({"text", "IN", "OUT", "Hi", "--position", "\x1b[2J"}));
  EXPECT_EQ(r.exit_code, 2);
  expect_clean(r.err);
  EXPECT_NE(r.err.find("invalid value '\\x1b[2J' for --position"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// batch
// ---------------------------------------------------------------------------

class CliBatch : public ::testing::Test {
 protected:
  // A folder with qualifying names in every spelling the library accepts,
  // names it skips, two entries that fail, and enough files to share out.
  void SetUp() override {
    in_ = dir_ / "in";
    ASSERT_EQ(mkdir(in_.c_str(), 0755), 0);
    // The name "e\x0epng" has the byte 0x0E where a dot would be. It differs from the dot, 0x2E,
    // only in bit 0x20, the bit that also separates upper and lower case ASCII letters, and the
    // batch is expected to accept it. With the sixteen numbered files added below, 24 files must
    // be written.
    good_ = {"a.png", "B.JPG", "c.jpeg", "d.bmp", ".hidden.png", "e\x0epng", "f.Png", ".png"};
    for (int i = 0; i < 16; ++i) good_.push_back(numbered("n", i, ".png"));
    int seed = 0;
    for (const std::string &n : good_) {
      // Each picture has its own size and seed, so two outputs swapped between workers cannot pass
      // as equal. The first is 70 x 50, the last, with seed 23, 231 x 119.
      vt::Image img = picture(70 + 7 * seed, 50 + 3 * seed, seed);
      ++seed;
      // The contents follow the name only for d.bmp and c.jpeg. All others hold PNG data, B.JPG
      // included, so the batch also has to read a file whose contents do not match its ending.
      ASSERT_TRUE(n == "d.bmp" ? vt::write_bmp(in_ + "/" + n, img)
                               : n == "c.jpeg" ? vt::write_jpg(in_ + "/" + n, img)
                                               : vt::write_png(in_ + "/" + n, img));
    }
    // These hold valid PNG data, so it is the name alone that excludes them. They are the "5
    // skipped" of the summary lines; adding a name here means changing that number in the tests.
    for (const char *n : {"notes.txt", "g.gif", "h.jpg.bak", "i.jpe", "j.jxl"})
      ASSERT_TRUE(vt::write_png(in_ + "/" + n, picture(20, 20, 9)));
    // The two entries that fail: a file that cannot be decoded and a folder whose name looks like
    // a JPEG. The picture inside the folder must not turn up in the output, since the tests here
    // do not ask for recursion.
    ASSERT_TRUE(vt::write_text(in_ + "/bad.png", "not an image"));
    ASSERT_EQ(mkdir((in_ + "/album.jpg").c_str(), 0755), 0);
    ASSERT_TRUE(vt::write_png(in_ + "/album.jpg/inner.png", picture(20, 20, 3)));
  }

  // The failure line the tool must print for one file, with the library's
  // message for that same file and the system's reason the tool adds.
  std::string failure_line(const std::string &name, const std::string &reason = "") {
    // The scratch output lies outside the input folder, so asking for the message cannot add an
    // entry to the folder under test. It keeps the ending of the name, which leaves the input as
    // the only reason for the call to fail.
    const std::string scratch = dir_ / ("scratch-" + name);
    return "vellum: " + in_ + "/" + name + ": " +
           last_error_of_text(in_ + "/" + name, scratch, "Hi") + reason;
  }

  // Compares the listings first and then the bytes of each file. A difference in the listings does
  // not stop the loop, so the output also shows which files are at fault.
  void expect_same_folders(const std::string &a, const std::string &b) {
    std::vector<std::string> na = vt::list_dir(a), nb = vt::list_dir(b);
    EXPECT_EQ(na, nb);
    for (const std::string &n : na) EXPECT_TRUE(same_bytes(a + "/" + n, b + "/" + n)) << n;
  }

  vt::TempDir dir_;
  std::string in_;
  std::vector<std::string> good_;
};

// The library's own batch provides the reference folder, and the tool must produce the same folder
// for 1, 3 and 64 workers and for the default. 64 is more than the 26 entries to work on, so some
// workers can find nothing to do.
TEST_F(CliBatch, AnyNumberOfWorkersWritesWhatTheLibraryBatchWrites) {
  ASSERT_GT(vellum_batch(in_.c_str(), (dir_ / "lib").c_str(), "Hi", 20, VELLUM_POS_TILE, 0.7f), 0);
  // Workers finish in no fixed order, so the failure lines are compared after sorting. That the
  // summary comes last is checked separately on the unsorted lines.
  const std::vector<std::string> expected_lines =
      sorted({failure_line("bad.png"), failure_line("album.jpg", " (Is a directory)"),
              "vellum: " + std::to_string(good_.size()) + " written, 2 failed, 5 skipped"});

  for (const char *jobs : std::vector<const char *>{"1", "3", "64", nullptr}) {  // nullptr: one per core
    SCOPED_TRACE(jobs ? jobs : "default");
    const std::string out = dir_ / (std::string("out-") + (jobs ? jobs : "default"));
    Args a = {"batch", in_, out, "Hi", "--size", "20", "--position", "tile", "--opacity", "0.7"};
    if (jobs) a.insert(a.end(), {"--jobs", jobs});
    Result r = run(a);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress shown on a file";
    std::vector<std::string> got = lines(r.err);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "vellum: " + std::to_string(good_.size()) + " written, 2 failed, 5 skipped");
    EXPECT_EQ(sorted(got), expected_lines);
    // Equality with the list of good files also shows that no temporary file and no output for the
    // two failing entries stays behind.
    EXPECT_EQ(vt::list_dir(out), sorted(good_));
    expect_same_folders(out, dir_ / "lib");
  }
}

// The library's batch call has no parameters for colour or angle, so the reference for each file
// is a single text call.
TEST_F(CliBatch, ColorAndAngleReachEveryFile) {
  const std::string clean = dir_ / "clean", out = dir_ / "out";
  ASSERT_EQ(mkdir(clean.c_str(), 0755), 0);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(vt::write_png(clean + "/p" + std::to_string(i) + ".png", picture(120, 90, i)));
  Result r = run({"batch", clean, out, "Red", "--color", "#FF0000", "--angle", "20", "--size",
                  "24", "--position", "center", "--opacity", "0.9", "--jobs", "2"});
  EXPECT_EQ(r.exit_code, 0);
  // The summary leaves out the skipped count when nothing was skipped; run_together's callers
  // parse it with that in mind.
  EXPECT_EQ(r.err, "vellum: 5 written, 0 failed\n");
  for (int i = 0; i < 5; ++i) {
    const std::string name = numbered("p", i, ".png"), ref = dir_ / ("ref-" + name);
    ASSERT_EQ(vellum_text((clean + "/" + name).c_str(), ref.c_str(), "Red", 24, VELLUM_POS_CENTER,
                          0.9f, 20.0f, 255, 0, 0),
              1);
    EXPECT_TRUE(same_bytes(out + "/" + name, ref)) << name;
  }
}

TEST_F(CliBatch, FolderProblemsExit1) {
  // Input folder missing: no output folder is made, as in the library.
  const std::string missing = dir_ / "missing", made = dir_ / "made";
  Result r = run({"batch", missing, made, "Hi"});
  EXPECT_EQ(r.exit_code, 1);
  // The reason is part of an exact comparison, so no usage hint and no summary line may follow a
  // folder that cannot be opened.
  EXPECT_EQ(r.err,
            "vellum: cannot open input directory: " + missing + " (No such file or directory)\n");
  EXPECT_FALSE(vt::file_exists(made));

  // Nothing qualifies.
  const std::string other = dir_ / "other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_TRUE(vt::write_png(other + "/x.gif", picture(10, 10, 1)));
  ASSERT_TRUE(vt::write_png(other + "/y.jpg.bak", picture(10, 10, 1)));
  r = run({"batch", other, dir_ / "o2", "Hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vellum: no supported images found in " + other + "\n");
  EXPECT_FALSE(vt::file_exists(dir_ / "o2"));

  // The output folder's parent is missing: only the last component is ever
  // created, so every file fails to be written.
  const std::string deep = dir_ / "no/parent";
  r = run({"batch", in_, deep, "Hi", "--jobs", "4"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(vt::file_exists(dir_ / "no"));
  std::vector<std::string> got = lines(r.err);
  // All 26 entries that qualify by name count as failed, the 24 good ones on writing and the other
  // two on reading.
  EXPECT_EQ(got.back(),
            "vellum: 0 written, " + std::to_string(good_.size() + 2) + " failed, 5 skipped");
  size_t write_failures = 0;
  // Counts the lines that name the output folder and end with the system's reason. That reason,
  // with its leading space and brackets, is 28 characters long, so being found at size() - 28
  // means it is the end of the line. The two unreadable entries have other messages and are not
  // counted.
  for (const std::string &l : got)
    write_failures += l.find(": failed to write image to " + deep + "/") != std::string::npos &&
                      l.find(" (No such file or directory)") == l.size() - 28;
  EXPECT_EQ(write_failures, good_.size());
}

TEST_F(CliBatch, ProgressOnlyOnATerminal) {
  // Progress is shown only when stderr is a terminal, so the test gives the tool one end of a
  // pseudo-terminal and reads the other. O_NOCTTY keeps it from becoming the controlling terminal
  // of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal to show progress on: posix_openpt: "
                               << strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  RunOptions opt;
  opt.stderr_fd = slave;
  std::string screen;
  std::thread reader;
  // The parent has to close its copy of the slave end: while any copy is open, reading the master
  // would not end after the tool exits. Reading happens in a thread during the run because a
  // terminal's buffer is small, and a full one would block the tool.
  opt.while_running = [&](pid_t) {
    close(slave);  // the child holds its own copy
    reader = std::thread([&] { screen = read_fd(master); });  // ends with EIO at hang-up
  };
  Result r = run({"batch", in_, dir_ / "out", "Hi", "--jobs", "3"}, opt);
  // Joining comes before `screen` is read and before the master is closed, since the thread uses
  // both until it ends.
  reader.join();
  close(master);
  // The total counts the entries to be processed, including the two that fail but not the skipped
  // ones: 24 + 2 = 26, so the line runs from 0/26 to 26/26. Each update starts with a carriage
  // return to overwrite the one before, and the sequence ESC [K used at the end clears the rest of
  // the line.
  const std::string total = std::to_string(good_.size() + 2);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(screen.find("\rvellum: 0/" + total), std::string::npos) << screen;
  EXPECT_NE(screen.find("\rvellum: " + total + "/" + total), std::string::npos) << screen;
  // The progress line is erased before the failure and summary lines.
  EXPECT_NE(screen.find("\r\033[Kvellum: " + std::to_string(good_.size()) + " written, 2 failed"),
            std::string::npos)
      << screen;
}

// Starts the tool once per argument list, all released at the same moment
// (each waits on one pipe until every one is forked); returns their stderr
// texts and exit codes.
std::vector<Result> run_together(const std::vector<Args> &runs) {
  // Holds one stderr file for each run. Writing to files and not to pipes means that no run can
  // block on output while the parent waits for another one.
  vt::TempDir cap;
  int gate[2];
  EXPECT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (size_t k = 0; k < runs.size(); ++k) {
    std::vector<std::string> argv_s = {VELLUM_CLI};
    argv_s.insert(argv_s.end(), runs[k].begin(), runs[k].end());
    const std::string err = cap / ("err" + std::to_string(k));
    const pid_t pid = fork();
    if (pid == 0) {
      // The child must give up its own copy of the write end. Otherwise its read would never see
      // end of file and it would wait for itself.
      close(gate[1]);
      char c;
      // Nothing is ever written to the pipe, so read blocks until the last write end is closed and
      // then returns 0, which ends the loop. Only an interruption by a signal is retried.
      while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(e, 2);
      std::vector<char *> argv;
      // execv wants pointers to writable characters. They point into argv_s, which must not change
      // from here on; a successful execv replaces the process, so nothing has to be freed.
      for (std::string &a : argv_s) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and buffered output copied
      // from the test process, which would otherwise run or appear twice; 127 is the shell's usual
      // status for a command that cannot be run.
      _exit(127);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // end of file: every run starts now
  std::vector<Result> results(runs.size());
  for (size_t k = 0; k < pids.size(); ++k) {
    int status = 0;
    while (waitpid(pids[k], &status, 0) < 0 && errno == EINTR) {
    }
    // A run ended by a signal has no exit code, so its result keeps the initial value of Result.
    // Results are stored by index and so match the order of the argument lists, whichever run ends
    // first.
    if (WIFEXITED(status)) results[k].exit_code = WEXITSTATUS(status);
    results[k].err = slurp(cap / ("err" + std::to_string(k)));
  }
  return results;
}

// --no-clobber gives the finished file its name exclusively: of twenty runs
// started together onto one new output exactly one writes it, the others
// say it exists; eight batches together write each of 30 files once.
TEST(CliNoClobber, ConcurrentRunsWriteEachOutputOnce) {
  vt::TempDir dir;
  const std::string in = dir / "in.png", out = dir / "out.png";
  // A larger picture makes each run take longer between its start and the moment it names its
  // output, so the twenty runs overlap more.
  ASSERT_TRUE(vt::write_png(in, picture(1200, 900, 4)));
  std::vector<Args> runs;
  for (int k = 0; k < 20; ++k)
    runs.push_back({"text", in, out, numbered("run ", k, ""), "--no-clobber"});
  int written = 0, kept = 0;
  for (const Result &r : run_together(runs)) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A run that wrote the file says nothing, and one that lost must print exactly the line below;
    // both end with status 0. Any other message counts for neither, so the sums 1 and 19 also show
    // that no run said anything else.
    written += r.err.empty();
    kept += r.err == "vellum: not replacing " + out + ": it exists (--no-clobber)\n";
  }
  EXPECT_EQ(written, 1);
  EXPECT_EQ(kept, 19);
  // The nineteen runs that lost must have removed whatever they had prepared.
  EXPECT_EQ(vt::list_dir(dir.path()), (std::vector<std::string>{"in.png", "out.png"}));

  const std::string photos = dir / "photos", stamped = dir / "stamped";
  ASSERT_EQ(mkdir(photos.c_str(), 0755), 0);
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(vt::write_png(photos + "/" + numbered("p", i, ".png"), picture(600, 400, i)));
  runs.clear();
  for (int k = 0; k < 8; ++k)
    runs.push_back({"batch", photos, stamped, "Hi", "--no-clobber", "--jobs", "2"});
  int total_written = 0, total_skipped = 0;
  for (const Result &r : run_together(runs)) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> got = lines(r.err);
    ASSERT_FALSE(got.empty());
    // When nothing is skipped the summary ends after the failed count and sscanf fills only two
    // values, so `sk` starts at 0 and two matches are enough. The other two start at -1, which no
    // real count can be.
    int w = -1, f = -1, sk = 0;
    ASSERT_GE(sscanf(got.back().c_str(), "vellum: %d written, %d failed, %d skipped", &w, &f, &sk),
              2)
        << got.back();
    EXPECT_EQ(f, 0);
    total_written += w;
    total_skipped += sk;
  }
  EXPECT_EQ(total_written, 30);
  // Eight batches of 30 files make 240 attempts; 30 of them write and the remaining 210 must be
  // counted as skipped.
  EXPECT_EQ(total_skipped, 8 * 30 - 30);
  EXPECT_EQ(vt::list_dir(stamped).size(), 30u);
}

// A full disk: the system's reason, as a read-only folder gets its own.
TEST(CliWriteReasons, AFullDiskSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  vt::TempDir dir;
  const std::string small = dir / "small", in = dir / "in.bmp", out = small + "/out.bmp";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  // The file system holds 64 KB and the output needs about 400 x 300 x 3 = 360,000 bytes, so
  // writing has to fail partway. The input lies outside it, in the ordinary temporary folder.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  ASSERT_TRUE(vt::write_bmp(in, picture(400, 300, 2)));  // 360 KB as BMP
  Result r = run({"text", in, out, "Hi"});
  // The listing must be taken before the unmount, since afterwards the path shows the empty folder
  // underneath and a leftover partial file would go unnoticed. The unmount in turn comes before
  // the checks, so the temporary folder can be removed whatever they find.
  const std::vector<std::string> left = vt::list_dir(small);
  umount(small.c_str());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vellum: failed to write image to " + out + " (No space left on device)\n");
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A read-only output is never replaced, even by root, and the tool says why.
TEST(CliWriteReasons, AReadOnlyOutputFailsWhoeverRuns) {
  vt::TempDir dir;
  const std::string in = dir / "in.png", out = dir / "out.png";
  ASSERT_TRUE(vt::write_png(in, picture(60, 40, 2)));
  ASSERT_TRUE(vt::write_text(out, "mine"));
  // Root is not held back by permission bits, so for root the refusal cannot come from the system
  // and has to be made by looking at the file's mode. The message fits that: it gives "read-only
  // file" and not an error text of the system.
  ASSERT_EQ(chmod(out.c_str(), 0444), 0);
  Result r = run({"text", in, out, "Hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vellum: failed to write image to " + out + " (read-only file)\n");
  EXPECT_EQ(slurp(out), "mine");
}

// Standard input beyond the input limit (lowered for the test from the
// library's 2^31 - 1 bytes) is refused after reading one byte more than the
// limit, and nothing is written anywhere: `yes | vellum text - o.png X`.
TEST(CliStdin, InputBeyondTheLimitIsRefusedWithNothingOnDisk) {
  vt::TempDir dir, tmp;
  const std::string endless = dir / "yes", out = dir / "o.png";
  std::string y;
  // 1,000,000 bytes, ten times the lowered limit. A regular file takes the place of the pipe
  // because its read position can be asked for afterwards.
  for (int i = 0; i < 500000; ++i) y += "y\n";
  ASSERT_TRUE(vt::write_text(endless, y));
  // The three cases send the oversized input to a file, to standard output and into the watermark
  // argument. The input yes.png of the last one does not exist, yet the size message is expected,
  // so standard input has to be read before the input file is opened.
  for (const Args &args : {Args{"text", "-", out, "X"}, Args{"text", "-", "-", "X"},
                           Args{"image", dir / "yes.png", out, "-"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Opened before the fork so that parent and child share one open file and with it one read
    // position; the lseek below depends on this. Opening it anew for each case starts again at 0.
    const int in = open(endless.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    const std::string err = dir / "err";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Set after the fork, so the lowered limit and the temporary folder apply to this child only
      // and the test process keeps its own environment.
      setenv("VELLUM_TEST_STDIN_LIMIT", "100000", 1);
      setenv("TMPDIR", tmp.path().c_str(), 1);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(e, 2);
      std::vector<std::string> argv_s = {VELLUM_CLI};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (std::string &a : argv_s) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(slurp(err),
              "vellum: standard input is larger than 100000 bytes, the most an input may have\n");
    // Reading 100,001 bytes is the least that shows the input to be over 100,000. The shared
    // position must stand exactly there, so reading ahead in large blocks past that point would
    // fail the test even though the message is right.
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 100001) << "read no further than the limit and one byte";
    close(in);
    EXPECT_FALSE(vt::file_exists(out));
    EXPECT_EQ(vt::list_dir(tmp.path()), std::vector<std::string>{});
  }
}

}  // namespace
