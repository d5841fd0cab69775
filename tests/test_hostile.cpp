// Hostile inputs: truncated files of every format, headers that claim huge
// images, paths that are not files, overlong paths and unwritable outputs,
// plus the reproducers of faults found by fuzzing (tests/regressions/).
// Every failing call must return 0 with its message, write no output and
// leave no temporary file behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include "stb_image_write.h"
#pragma GCC diagnostic pop
#include "../fuzz/seed_images.h"
#include "test_support.h"
#include "vellum.h"

namespace {

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The message as the library stores it: cut after 511 characters.
std::string stored(const std::string &msg) { return msg.substr(0, 511); }

bool has_temp_file(const std::string &dir) {
  for (const std::string &name : vt::list_dir(dir))
    if (starts_with(name, ".vellum-")) return true;
  return false;
}

void save(const std::string &path, const seeds::Bytes &b) {
  ASSERT_TRUE(vt::write_bytes(path, std::vector<uint8_t>(b.begin(), b.end()))) << path;
}

// The three ways a file reaches the library: as vellum_text's input, as
// vellum_image's input and as vellum_image's watermark.
enum class Role { TextInput, ImageInput, Watermark };
const Role kRoles[] = {Role::TextInput, Role::ImageInput, Role::Watermark};
const char *role_name(Role r) {
  return r == Role::TextInput ? "vellum_text input"
                              : r == Role::ImageInput ? "vellum_image input" : "vellum_image watermark";
}

int call(Role role, const std::string &file, const std::string &fixture, const std::string &out) {
  switch (role) {
    case Role::TextInput:
      return vellum_text(file.c_str(), out.c_str(), "Hostile", 14, VELLUM_POS_BOTTOM_RIGHT, 0.7f,
                         15.0f, 255, 255, 255);
    case Role::ImageInput:
      return vellum_image(file.c_str(), out.c_str(), fixture.c_str(), VELLUM_POS_TILE, 0.5f, 1.0f);
    case Role::Watermark:
      return vellum_image(fixture.c_str(), out.c_str(), file.c_str(), VELLUM_POS_CENTER, 0.5f, 1.5f);
  }
  return -1;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vt::write_png(fixture(), vt::Image(20, 16, 0x204080FF))); }
  std::string fixture() const { return dir_ / "fixture.png"; }
  vt::TempDir dir_;
};

// --- Truncated files ------------------------------------------------------

struct TruncRow {
  const char *seed;  // name in seeds::all_images()
  const char *cut;   // "header": first 12 bytes, "half", "last": all but the last byte
  int expected;      // 1: the decoder accepts what is left (missing pixels read as 0)
  // With the truncated setting left at fail, what a cut JPEG, PNG or GIF
  // does instead: 1 decodes (only its end is gone), 0 "truncated file", -1
  // as expected (the decoder's own reason).
  int when_failing = -1;
};

const TruncRow kTruncated[] = {
    {"rgba.png", "header", 0, 0},   {"rgba.png", "half", 0, 0},   {"rgba.png", "last", 1, 1},
    {"grey.png", "half", 0, 0},     {"photo.jpg", "header", 0},   {"photo.jpg", "half", 1, 0},
    {"rgba.bmp", "header", 0},      {"rgba.bmp", "half", 1},      {"rgb.bmp", "last", 1},
    {"rle.tga", "header", 0},       {"rle.tga", "half", 1},       {"raw.tga", "half", 1},
    {"anim.gif", "header", 0, 0},   {"anim.gif", "half", 0, 0},   {"anim.gif", "last", 1, 1},
    {"raw.psd", "header", 0},       {"raw.psd", "half", 1},       {"rle.psd", "half", 1},
    {"light.hdr", "header", 0},     {"light.hdr", "half", 0},     {"light.hdr", "last", 1},
    {"colour.ppm", "header", 0},    {"colour.ppm", "last", 0},    {"grey.pgm", "last", 0},
    {"raw.pic", "header", 0},       {"raw.pic", "half", 0},       {"raw.pic", "last", 0},
    {"rle.pic", "last", 0},         {"photo.jpg", "last", 1, 1},
};

TEST_F(Hostile, TruncatedFilesOfEveryFormat) {
  const auto images = seeds::all_images();
  for (const TruncRow &row : kTruncated) {
    SCOPED_TRACE(std::string(row.seed) + " cut at " + row.cut);
    const seeds::Bytes *full = nullptr;
    for (const auto &img : images)
      if (img.first == row.seed) full = &img.second;
    ASSERT_NE(full, nullptr);
    const size_t n = full->size();
    const size_t keep = !strcmp(row.cut, "header") ? 12 : !strcmp(row.cut, "half") ? n / 2 : n - 1;
    const std::string file = dir_ / (std::string("cut-") + row.seed);
    save(file, seeds::Bytes(full->begin(), full->begin() + keep));
    vt::Image whole;
    const std::string whole_path = dir_ / row.seed;
    save(whole_path, *full);
    ASSERT_TRUE(vt::read_image(whole_path, &whole));

    // The three roles by default, then as input and logo with truncated=accept.
    for (int pass = 0; pass < 5; ++pass) {
      const bool accept = pass >= 3;
      const Role role = accept ? (pass == 3 ? Role::ImageInput : Role::Watermark) : kRoles[pass];
      SCOPED_TRACE(std::string(role_name(role)) + (accept ? ", truncated=accept" : ""));
      const std::string out = dir_ / "out.png";
      unlink(out.c_str());
      int rc;
      if (accept) {
        vellum_settings *s = vellum_settings_new();
        vellum_set(s, "truncated", "accept");
        vellum_set(s, "position", "tile");
        vellum_set(s, "logo", (role == Role::Watermark ? file : fixture()).c_str());
        const std::string in = role == Role::Watermark ? fixture() : file;
        rc = vellum_stamp_file(s, in.c_str(), out.c_str());
        vellum_settings_free(s);
      } else {
        rc = call(role, file, fixture(), out);
      }
      const std::string err = vellum_last_error();
      EXPECT_FALSE(has_temp_file(dir_.path()));
      const int expected = accept || row.when_failing < 0 ? row.expected : row.when_failing;
      if (expected == 0) {
        EXPECT_EQ(rc, 0);
        if (!accept && row.when_failing == 0)
          EXPECT_EQ(err, "cannot decode image " + file + " (truncated file)");
        else
          EXPECT_TRUE(starts_with(err, "cannot decode image " + file + " (")) << err;
        EXPECT_FALSE(vt::file_exists(out));
        continue;
      }
      EXPECT_EQ(rc, 1) << err;
      EXPECT_EQ(err, "");
      vt::Image written;
      ASSERT_TRUE(vt::read_image(out, &written));
      if (role == Role::Watermark) {
        EXPECT_EQ(written.width, 20);
        EXPECT_EQ(written.height, 16);
      } else {
        EXPECT_EQ(written.width, whole.width);
        EXPECT_EQ(written.height, whole.height);
      }
    }
  }
}

// --- Paths that are not files, overlong paths, unwritable outputs ---------

struct PathRow {
  std::string label;
  std::string input;      // empty: the fixture
  std::string watermark;  // empty: the fixture
  std::string output;
  std::string message;    // expected error text (before the 511-character cut)
};

void check_path_row(const PathRow &row, const std::string &fixture) {
  SCOPED_TRACE(row.label);
  const std::string in = row.input.empty() ? fixture : row.input;
  const std::string mark = row.watermark.empty() ? fixture : row.watermark;
  const std::string out_dir = row.output.substr(0, row.output.rfind('/'));
  struct stat before;
  const bool out_existed = lstat(row.output.c_str(), &before) == 0;

  alarm(20);  // a call that blocks (on a FIFO, a device) fails the test instead of hanging it
  EXPECT_EQ(vellum_image(in.c_str(), row.output.c_str(), mark.c_str(), VELLUM_POS_CENTER, 0.5f, 1.0f),
            0);
  EXPECT_EQ(vellum_last_error(), stored(row.message)) << "vellum_image";
  if (row.watermark.empty()) {  // vellum_text takes no watermark
    EXPECT_EQ(vellum_text(in.c_str(), row.output.c_str(), "x", 12, 0, 1.0f, 0.0f, 0, 0, 0), 0);
    EXPECT_EQ(vellum_last_error(), stored(row.message)) << "vellum_text";
  }
  alarm(0);

  struct stat after;
  if (out_existed) {
    ASSERT_EQ(lstat(row.output.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the output's type changed";
  } else {
    EXPECT_NE(lstat(row.output.c_str(), &after), 0) << "an output file appeared";
  }
  EXPECT_FALSE(has_temp_file(out_dir));
}

TEST_F(Hostile, PathsThatAreNotWritableFiles) {
  const std::string folder = dir_ / "folder.png";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string fifo = dir_ / "fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string empty = dir_ / "empty.png";
  ASSERT_TRUE(vt::write_text(empty, ""));
  std::string long_path = dir_.path();
  while (long_path.size() < 4096) long_path += "/abcdefghijklmnopqrstuvwxyz";
  long_path.resize(4096);
  const std::string out = dir_ / "out.png";

  const std::vector<PathRow> rows = {
      {"input is a folder", folder, "", out, "cannot read file: " + folder},
      {"input is a FIFO without a writer", fifo, "", out, "cannot read file: " + fifo},
      {"input is a character device", "/dev/zero", "", out, "cannot read file: /dev/zero"},
      {"input is empty", empty, "", out, "cannot read file: " + empty},
      {"input path of 4096 characters", long_path, "", out, "cannot read file: " + long_path},
      {"watermark is a folder", "", folder, out, "cannot read file: " + folder},
      {"watermark is a FIFO", "", fifo, out, "cannot read file: " + fifo},
      {"output path of 4096 characters", "", "", long_path, "failed to write image to " + long_path},
      {"output in a missing folder", "", "", dir_ / "missing/out.png",
       "failed to write image to " + (dir_ / "missing/out.png")},
      {"output is a folder", "", "", folder, "failed to write image to " + folder},
      {"output is a FIFO", "", "", fifo, "failed to write image to " + fifo},
  };
  for (const PathRow &row : rows) check_path_row(row, fixture());
  EXPECT_TRUE(vt::list_dir(folder).empty()) << "something was written into the folder";
}

TEST_F(Hostile, OutputInReadOnlyFolder) {
  // A folder without write permission. Root ignores permission bits, so
  // under root the row runs in a child that has become an ordinary user
  // (uid/gid 65534), whose failed checks fail the test through its status.
  const std::string ro = dir_ / "ro", fixture_path = fixture();
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const PathRow row = {"read-only folder", "", "", ro + "/out.png",
                       "failed to write image to " + ro + "/out.png"};
  if (geteuid() != 0) {
    check_path_row(row, fixture_path);
  } else {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
      check_path_row(row, fixture_path);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the read-only-folder row failed as uid 65534 (above)";
  }
  // /proc refuses new files for every user, root included.
  struct stat st;
  if (stat("/proc/self", &st) != 0) GTEST_SKIP() << "no /proc";
  check_path_row({"folder of a read-only file system", "", "", "/proc/vellum-out.png",
                  "failed to write image to /proc/vellum-out.png"},
                 fixture());
}

// --- Headers that claim huge images ---------------------------------------

// Each file is a few bytes to a few hundred whose header claims far more than
// its bytes can hold (a multi-gigabyte image, or scans of millions of blocks
// each). Each call runs in a child limited to 64 MiB of address space and
// 2 s: it must be refused before decoding, naming the file and the reason,
// and write nothing. (scripts/measure-hostile.sh reports what these cost.)
std::string expected_reason(const std::string &name) {
  if (name == "ac-scans.jpg") return "more scans than the image can use";
  if (name == "empty-scans.jpg") return "scan claims more blocks than its data holds";
  return "header claims more pixels than the file holds";
}

// Stamps text onto `file` with truncated=accept.
int stamp_accepting_cut_files(const std::string &file, const std::string &out) {
  vellum_settings *s = vellum_settings_new();
  vellum_set(s, "text", "Hostile");
  vellum_set(s, "truncated", "accept");
  const int rc = vellum_stamp_file(s, file.c_str(), out.c_str());
  vellum_settings_free(s);
  return rc;
}

TEST_F(Hostile, HugeClaimsAreRefusedWithinSmallLimits) {
  for (const seeds::HugeFile &f : seeds::huge_files()) {
    SCOPED_TRACE(f.name + ": " + f.claimed);
    EXPECT_LT(f.bytes.size(), 2048u);
    const std::string file = dir_ / f.name;
    save(file, f.bytes);
    // The three roles, then the input with truncated=accept: a claim is no
    // cut file, whatever the setting.
    for (int pass = 0; pass < 4; ++pass) {
      const Role role = kRoles[pass % 3];
      SCOPED_TRACE(std::string(role_name(role)) + (pass == 3 ? ", truncated=accept" : ""));
      const std::string out = dir_ / "out.bmp";
      bool ok = false;
      const std::string msg = vt::run_limited(
          [&] {
            const int rc = pass < 3 ? call(role, file, fixture(), out)
                                    : stamp_accepting_cut_files(file, out);
            return std::to_string(rc) + " " + vellum_last_error();
          },
          64u << 20, 2, &ok);
      ASSERT_TRUE(ok) << msg;
      // A build without a format's library refuses its files for that.
      const std::string without =
          f.name == "huge.webp" ? "this build cannot read WebP"
          : f.name == "huge.tif" ? "this build cannot read TIFF" : "";
      if (without.empty() || msg != "0 cannot decode image " + file + " (" + without + ")") {
        EXPECT_EQ(msg, "0 cannot decode image " + file + " (" + expected_reason(f.name) + ")");
      }
      EXPECT_FALSE(vt::file_exists(out));
      EXPECT_FALSE(has_temp_file(dir_.path()));
    }
  }
}

// A cut JPEG whose frame claims 65535 x 65535 but whose scan data could hold
// a few rows: "truncated file" by default; accepted, only the rows its data
// can hold are decoded, within the same limits as the claims above.
TEST_F(Hostile, CutJpegWithAHugeFrameCostsWhatItsDataCanHold) {
  seeds::Bytes cut = seeds::tiny_jpeg(65535, 65535, false, 1, 0, 1500);
  cut.resize(cut.size() - 2);  // no end marker: the scan runs to the end of the file
  const std::string file = dir_ / "cut.jpg", out = dir_ / "out.bmp";
  save(file, cut);
  EXPECT_EQ(vellum_text(file.c_str(), out.c_str(), "x", 12, 0, 1.0f, 0.0f, 0, 0, 0), 0);
  EXPECT_EQ(vellum_last_error(), "cannot decode image " + file + " (truncated file)");
  bool ok = false;
  const std::string msg = vt::run_limited(
      [&] {
        const int rc = stamp_accepting_cut_files(file, out);
        return std::to_string(rc) + " " + vellum_last_error();
      },
      64u << 20, 2, &ok);
  ASSERT_TRUE(ok) << msg;
  EXPECT_EQ(msg, "1 ");
  // The BMP header's size, read here so that the limited child holds only
  // what the call costs. 1500 bytes at 2 bits a block, twice over: 2 rows of
  // 8192 blocks.
  const std::vector<uint8_t> bmp = vt::read_bytes(out);
  const auto le32 = [&](size_t at) {
    return bmp.size() < at + 4 ? 0 : int32_t(bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 |
                                             uint32_t(bmp[at + 3]) << 24);
  };
  EXPECT_EQ(std::to_string(le32(18)) + " x " + std::to_string(le32(22)), "65535 x 16");
}

// --- Reproducers of faults found by fuzzing -------------------------------

std::string regressions_dir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/regressions";
}

// Every message the operations can leave after a failure.
bool known_failure(const std::string &err) {
  static const char *prefixes[] = {
      "cannot read file: ",     "cannot decode image ",        "failed to write image to ",
      "empty text string",      "out of memory creating text buffer", "text too large: ",
      "out of memory rendering a glyph",
      "failed to rotate watermark text", "failed to resize watermark image"};
  for (const char *p : prefixes)
    if (starts_with(err, p)) return true;
  return false;
}

TEST_F(Hostile, FuzzerReproducers) {
  const std::vector<std::string> files = vt::list_dir(regressions_dir());
  ASSERT_FALSE(files.empty()) << "no reproducers in " << regressions_dir();
  for (const std::string &name : files) {
    SCOPED_TRACE(name);
    const std::string file = regressions_dir() + "/" + name;
    for (float scale : {1.0f, 0.75f, 3.0f}) {
      for (Role role : kRoles) {
        SCOPED_TRACE(std::string(role_name(role)) + " at scale " + std::to_string(scale));
        const std::string out = dir_ / "out.png";
        unlink(out.c_str());
        const int rc = role == Role::TextInput
                           ? vellum_text(file.c_str(), out.c_str(), "Ab\ncd", 12, 5, 0.8f,
                                         scale == 1.0f ? 0.0f : 30.0f, 200, 10, 10)
                       : role == Role::ImageInput
                           ? vellum_image(file.c_str(), out.c_str(), fixture().c_str(), 5, 0.6f, scale)
                           : vellum_image(fixture().c_str(), out.c_str(), file.c_str(), 0, 0.6f, scale);
        const std::string err = vellum_last_error();
        EXPECT_FALSE(has_temp_file(dir_.path()));
        if (rc == 1) {
          EXPECT_EQ(err, "");
          EXPECT_TRUE(vt::file_exists(out));
        } else {
          EXPECT_EQ(rc, 0);
          EXPECT_TRUE(known_failure(err)) << err;
          EXPECT_FALSE(vt::file_exists(out));
        }
      }
    }
  }
}

}  // namespace
