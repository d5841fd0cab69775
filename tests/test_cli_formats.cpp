// WebP, AVIF and TIFF outputs of the tool, HEIC/HEIF inputs (read, never
// written), folder runs over the new extensions and their names with
// --format, and the WebP settings --lossless and --quality. Inputs in the
// new formats are made with cwebp, avifenc, heif-enc and ImageMagick; a case
// whose maker is missing is left out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "test_support.h"
#include "vellum.h"

namespace {

using namespace cli;

// Empty when this build writes `format`, else the library's reason.
std::string unwritable(const char *format) {
  vellum_settings *s = vellum_settings_new();
  const bool ok = vellum_set(s, "format", format) == 1;
  vellum_settings_free(s);
  return ok ? "" : vellum_last_error();
}

bool is_webp(const std::string &b) {
  return b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0;
}
bool is_avif(const std::string &b) { return b.size() >= 12 && b.compare(4, 8, "ftypavif") == 0; }
bool is_tiff(const std::string &b) {
  return b.size() >= 4 && (b.compare(0, 4, std::string("II*\0", 4)) == 0 ||
                           b.compare(0, 4, std::string("MM\0*", 4)) == 0);
}
bool is_jpeg(const std::string &b) { return b.size() >= 3 && b.compare(0, 3, "\xff\xd8\xff") == 0; }

// Runs an external program quietly; true when it ran and exited 0.
bool run_program(const Args &args) {
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool have_program(const std::string &name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// `png` converted to `out` by the program that makes files of out's kind;
// false (with a note) when that program is missing.
bool make_input(const std::string &png, const std::string &out, const std::string &kind) {
  Args args;
  if (kind == "webp") args = {"cwebp", "-quiet", "-lossless", png, "-o", out};
  else if (kind == "avif") args = {"avifenc", "--lossless", png, out};
  else if (kind == "heic") args = {"heif-enc", "-L", png, "-o", out};
  else args = {"/usr/bin/convert", png, out};  // TIFF
  if (!have_program(args[0])) {
    fprintf(stderr, "note: %s is missing; no %s input\n", args[0].c_str(), kind.c_str());
    return false;
  }
  EXPECT_TRUE(run_program(args)) << args[0] << " " << out;
  return vt::file_exists(out);
}

// A binary PAM (dwebp -pam) as RGBA; false when it is not one.
bool read_pam(const std::string &path, vt::Image *img) {
  const std::string b = slurp(path);
  const size_t end = b.find("ENDHDR\n");
  if (b.compare(0, 3, "P7\n") != 0 || end == std::string::npos) return false;
  int w = 0, h = 0, depth = 0;
  std::istringstream head(b.substr(3, end - 3));
  for (std::string key; head >> key;) {
    if (key == "WIDTH") head >> w;
    else if (key == "HEIGHT") head >> h;
    else if (key == "DEPTH") head >> depth;
    else head.ignore(1 << 20, '\n');
  }
  const size_t data = end + 7;
  if (depth != 4 || w <= 0 || h <= 0 || b.size() - data != size_t(w) * h * 4) return false;
  *img = vt::Image(w, h);
  memcpy(img->px.data(), b.data() + data, img->px.size());
  return true;
}

class CliFormats : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vt::write_png(in_, picture(160, 120, 1))); }
  vt::TempDir dir_;
  const std::string in_ = dir_ / "in.png";
};

TEST_F(CliFormats, EachWrittenExtensionWritesItsFormat) {
  struct Case {
    std::string output;  // a name, or "-" with --format
    const char *format;
    bool (*check)(const std::string &);
  };
  const std::vector<Case> cases = {
      {"x.webp", "webp", is_webp}, {"x.WEBP", "webp", is_webp}, {"x.avif", "avif", is_avif},
      {"x.Avif", "avif", is_avif}, {"x.tif", "tiff", is_tiff},  {"x.TIFF", "tiff", is_tiff},
      {"x.tiff", "tiff", is_tiff}, {"-", "webp", is_webp},      {"-", "tif", is_tiff},
      {"-", "avif", is_avif},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output + " " + c.format);
    const bool to_stdout = c.output == "-";
    const std::string out = to_stdout ? "-" : dir_ / c.output;
    Args args = {"text", in_, out, "Hi"};
    if (to_stdout) args.insert(args.end(), {"--format", c.format});
    Result r = run(args);
    const std::string why = unwritable(c.format);
    if (!why.empty()) {
      // A build without the encoder: a usage error with the library's reason.
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_NE(r.err.find("this build cannot write"), std::string::npos) << r.err;
      if (!to_stdout) {
        EXPECT_FALSE(vt::file_exists(out));
      }
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string written = to_stdout ? r.out : slurp(out);
    EXPECT_TRUE(c.check(written)) << ::testing::PrintToString(written.substr(0, 16));
  }
}

TEST_F(CliFormats, FolderRunsSelectTheNewInputsAndNameResultsByFormat) {
  const std::string folder = dir_ / "in";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::vector<std::string> names;
  for (const auto &[name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"a.webp", "webp"}, {"b.AVIF", "avif"}, {"c.heic", "heic"}, {"d.HEIF", "heic"},
           {"e.tif", "tiff"},  {"f.Tiff", "tiff"}})
    if (make_input(in_, folder + "/" + name, kind)) names.push_back(name);
  if (names.empty()) GTEST_SKIP() << "no program makes any of the new formats";
  ASSERT_TRUE(vt::write_text(folder + "/notes.txt", "not an image"));
  ASSERT_TRUE(vt::write_png(folder + "/g.jxl", picture(20, 20, 2)));  // not selected

  const std::string out = dir_ / "out";
  Result r = run({"batch", folder, out, "Hi", "--format", "jpeg", "--jobs", "2"});
  // Each file is selected: written as the library's own result for it,
  // named .jpg, or (a build without the format's reader) failed with the
  // library's message for it.
  size_t failed = 0;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string stem = name.substr(0, name.rfind('.'));
    const std::string ref = dir_ / ("ref-" + stem + ".jpg");
    vellum_settings *s = vellum_settings_new();
    ASSERT_TRUE(vellum_set(s, "text", "Hi") && vellum_set(s, "size", "3%") &&
                vellum_set(s, "format", "jpeg"));
    const bool ok = vellum_stamp_file(s, (folder + "/" + name).c_str(), ref.c_str()) == 1;
    const std::string message = ok ? "" : vellum_last_error();
    vellum_settings_free(s);
    if (ok) {
      EXPECT_TRUE(is_jpeg(slurp(out + "/" + stem + ".jpg")));
      EXPECT_TRUE(same_bytes(out + "/" + stem + ".jpg", ref));
    } else {
      ++failed;
      EXPECT_NE(r.err.find("vellum: " + folder + "/" + name + ": " + message), std::string::npos)
          << r.err;
    }
    EXPECT_FALSE(vt::file_exists(out + "/" + name));
  }
  EXPECT_EQ(r.exit_code, failed ? 1 : 0) << r.err;
  EXPECT_NE(r.err.find("vellum: " + std::to_string(names.size() - failed) + " written, " +
                       std::to_string(failed) + " failed, 2 skipped"),
            std::string::npos)
      << r.err;
}

TEST_F(CliFormats, FormatNamesEachResultWithItsExtension) {
  // Names only (--dry-run): the stem keeps everything before the selected
  // extension, which may end in a byte that folds to a dot.
  const std::string folder = dir_ / "in";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::vector<std::string> names = {"a.heic", "b.TIFF", "c.jpeg", "d.x.webp", "e\x0epng"};
  for (const std::string &n : names) ASSERT_TRUE(vt::write_text(folder + "/" + n, "x"));
  const std::map<std::string, std::string> ext_of = {
      {"jpeg", ".jpg"}, {"jpg", ".jpg"}, {"png", ".png"},   {"webp", ".webp"},
      {"avif", ".avif"}, {"tif", ".tif"}, {"tiff", ".tif"}, {"bmp", ".bmp"}};
  for (const auto &[format, ext] : ext_of) {
    SCOPED_TRACE(format);
    Result r = run({"batch", folder, dir_ / "out", "Hi", "--format", format, "--dry-run"});
    if (!unwritable(format.c_str()).empty()) {
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_NE(r.err.find("--format: this build cannot write"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> outputs;
    for (const std::string &l : lines(r.out)) outputs.push_back(l.substr(l.find(" -> ") + 4));
    EXPECT_EQ(sorted(outputs), sorted({dir_ / "out/a" + ext, dir_ / "out/b" + ext,
                                       dir_ / "out/c" + ext, dir_ / "out/d.x" + ext,
                                       dir_ / "out/e" + ext}));
  }
}

TEST_F(CliFormats, LosslessWebPKeepsThePixelsAndQualityChangesTheSize) {
  if (!unwritable("webp").empty()) GTEST_SKIP() << unwritable("webp");
  if (!have_program("dwebp")) GTEST_SKIP() << "dwebp is missing";
  // The reference: the same stamp in PNG, which keeps pixels exactly.
  const std::string png = dir_ / "ref.png";
  ASSERT_EQ(run({"text", in_, png, "Hi", "--position", "tile"}).exit_code, 0);
  vt::Image expected;
  ASSERT_TRUE(vt::read_image(png, &expected));
  auto decoded = [&](const std::string &webp, vt::Image *img) {
    const std::string pam = webp + ".pam";
    return run_program({"dwebp", "-pam", webp, "-o", pam}) && read_pam(pam, img);
  };

  const std::string lossless = dir_ / "lossless.webp";
  Result r = run({"text", in_, lossless, "Hi", "--position", "tile", "--lossless", "yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  vt::Image got;
  ASSERT_TRUE(decoded(lossless, &got));
  EXPECT_EQ(got.width, expected.width);
  EXPECT_TRUE(got.px == expected.px) << "lossless WebP differs from the PNG";

  std::map<std::string, size_t> size_at;
  for (const char *q : {"10", "95"}) {
    const std::string lossy = dir_ / (std::string("q") + q + ".webp");
    r = run({"text", in_, lossy, "Hi", "--position", "tile", "--quality", q});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_at[q] = slurp(lossy).size();
    ASSERT_TRUE(decoded(lossy, &got));
    EXPECT_FALSE(got.px == expected.px) << "quality " << q << " decodes exactly: not lossy";
  }
  EXPECT_LT(size_at["10"], size_at["95"]);
}

}  // namespace
