// Which files `vellum batch` stamps and where it writes them: trees with -r,
// lists with --files-from, INPUTs with -o, skipped entries, --no-clobber,
// --dry-run, --shard, and the logo batch. Every written file is checked
// against the library's own call for it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"
#include "test_support.h"
#include "vellum.h"

namespace {

using namespace cli;

// The library's result for one file at `size` pixels, default settings.
std::string text_reference(const vt::TempDir &dir, const std::string &in, int size) {
  static int n = 0;
  const std::string ref = dir / ("ref-" + std::to_string(++n) + in.substr(in.rfind('.')));
  EXPECT_EQ(vellum_text(in.c_str(), ref.c_str(), "Hi", size, VELLUM_POS_BOTTOM_RIGHT, 0.5f, 0.0f,
                        255, 255, 255),
            1)
      << in;
  return ref;
}

// 3% of the shorter side, the batch's default, for the pictures below.
int default_size(const vt::Image &img) {
  const int shorter = std::min(img.width, img.height);
  return std::max(1, int(std::lround(3.0 * shorter / 100.0)));
}

uint64_t fnv1a64(const std::string &s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

class CliSelect : public ::testing::Test {
 protected:
  // in/ a.png b.jpg notes.txt sub/ c.png deeper/ d.bmp e.PNG
  //     link -> sub (a symbolic link to a folder)
  void SetUp() override {
    in_ = dir_ / "in";
    for (const char *d : {"in", "in/sub", "in/sub/deeper"})
      ASSERT_EQ(mkdir((dir_ / d).c_str(), 0755), 0);
    for (const std::string &rel : files_) {
      vt::Image img = picture(200 + 17 * int(imgs_.size()), 150 - 9 * int(imgs_.size()),
                              int(imgs_.size()));
      const std::string p = in_ + "/" + rel;
      ASSERT_TRUE(rel.back() == 'p' ? vt::write_bmp(p, img)
                                    : rel.back() == 'g' && rel[rel.size() - 2] == 'p'
                                          ? vt::write_jpg(p, img)
                                          : vt::write_png(p, img));
      imgs_[rel] = img;
    }
    ASSERT_TRUE(vt::write_text(in_ + "/notes.txt", "not an image"));
    ASSERT_EQ(symlink("sub", (in_ + "/link").c_str()), 0);
  }

  // Each rel of `expected` is in `out` and equals the library's result.
  void expect_outputs(const std::string &out, const std::vector<std::string> &expected) {
    for (const std::string &rel : expected) {
      SCOPED_TRACE(rel);
      const std::string ref = text_reference(dir_, in_ + "/" + rel, default_size(imgs_[rel]));
      EXPECT_TRUE(same_bytes(out + "/" + rel, ref));
    }
  }

  vt::TempDir dir_;
  std::string in_;
  const std::vector<std::string> files_ = {"a.png", "b.jpg", "sub/c.png", "sub/deeper/d.bmp",
                                           "sub/deeper/e.PNG"};
  std::map<std::string, vt::Image> imgs_;
};

TEST_F(CliSelect, RecursiveMirrorsTheTreeAndCountsWhatItSkips) {
  // The output folder inside the input folder is never descended into.
  const std::string out = in_ + "/stamped";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_TRUE(vt::write_png(out + "/old.png", picture(30, 30, 1)));
  Result r = run({"batch", "-r", in_, out, "Hi", "--verbose", "--jobs", "2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> got = sorted(lines(r.err));
  EXPECT_EQ(got, sorted({"vellum: skipped " + in_ + "/notes.txt (not a .jpg, .jpeg, .png, "
                         ".bmp, .webp, .avif, .heic, .heif, .tif or .tiff name)",
                         "vellum: skipped " + in_ + "/link (a symbolic link to a folder, not "
                         "followed)",
                         "vellum: skipped " + out + " (the output folder)",
                         "vellum: 5 written, 0 failed, 3 skipped"}));
  expect_outputs(out, files_);
  EXPECT_EQ(vt::list_dir(out), (std::vector<std::string>{"a.png", "b.jpg", "old.png", "sub"}));
  EXPECT_EQ(vt::list_dir(out + "/sub/deeper"), (std::vector<std::string>{"d.bmp", "e.PNG"}));

  // Without -r, folders are skipped and counted.
  const std::string flat = dir_ / "flat";
  r = run({"batch", in_, flat, "Hi"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "vellum: 2 written, 0 failed, 4 skipped\n");  // notes.txt sub link stamped
  expect_outputs(flat, {"a.png", "b.jpg"});
}

TEST_F(CliSelect, FilesFromAListOrStandardInputAndInputsWithO) {
  const std::string missing = dir_ / "missing.png";
  // Two inputs share the output name c.png: the second is refused, never
  // silently written over the first.
  ASSERT_TRUE(vt::write_png(dir_ / "c.png", picture(40, 40, 3)));
  const std::vector<std::string> listed = {in_ + "/a.png", in_ + "/sub/c.png",
                                           in_ + "/sub/deeper/d.bmp", in_ + "/notes.txt",
                                           missing, dir_ / "c.png"};
  std::string by_line, by_nul;
  for (const std::string &p : listed) {
    by_line += p + "\n\n";  // empty lines are ignored
    by_nul += p + std::string(1, '\0');
  }
  const std::string list = dir_ / "list", list0 = dir_ / "list0";
  ASSERT_TRUE(vt::write_text(list, by_line));
  ASSERT_TRUE(vt::write_text(list0, by_nul));

  struct Form {
    Args args;
    std::string stdin_path;
  };
  const std::vector<Form> forms = {
      {{"batch", "--files-from", list, "OUT", "Hi"}, "/dev/null"},
      {{"batch", "--files-from", "-", "OUT", "Hi"}, list},
      {{"batch", "--files-from=-", "-0", "-o", "OUT", "Hi"}, list0},
      {{"batch", "-o", "OUT", listed[0], listed[1], listed[2], listed[3], listed[4], listed[5],
        "Hi"},
       "/dev/null"},
  };
  int n = 0;
  for (const Form &f : forms) {
    SCOPED_TRACE(::testing::PrintToString(f.args));
    const std::string out = dir_ / ("out" + std::to_string(++n));
    Args a = f.args;
    for (std::string &s : a)
      if (s == "OUT") s = out;
    RunOptions opt;
    opt.stdin_path = f.stdin_path;
    Result r = run(a, opt);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(sorted(lines(r.err)),
              sorted({"vellum: " + missing + ": cannot read file: " + missing +
                          " (No such file or directory)",
                      "vellum: " + dir_ / "c.png" + ": its output " + out +
                          "/c.png is also the output of " + in_ + "/sub/c.png",
                      "vellum: 3 written, 2 failed, 1 skipped"}));
    EXPECT_EQ(vt::list_dir(out), (std::vector<std::string>{"a.png", "c.png", "d.bmp"}));
    for (const std::string rel : {"a.png", "sub/c.png", "sub/deeper/d.bmp"}) {
      const std::string name = rel.substr(rel.rfind('/') + 1);
      EXPECT_TRUE(same_bytes(out + "/" + name,
                             text_reference(dir_, in_ + "/" + rel, default_size(imgs_[rel]))))
          << rel;
    }
  }

  // A folder given with -o is stamped like INPUT_DIR, its tree with -r.
  const std::string tree = dir_ / "tree";
  Result r = run({"batch", "-r", "-o", tree, in_ + "/sub", "Hi"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "vellum: 3 written, 0 failed\n");
  EXPECT_EQ(vt::list_dir(tree + "/deeper"), (std::vector<std::string>{"d.bmp", "e.PNG"}));

  // Nothing qualifies, or the list cannot be read: exit 1.
  r = run({"batch", "-o", dir_ / "none", in_ + "/notes.txt", "Hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vellum: no supported images found in the INPUTs\n");
  r = run({"batch", "--files-from", dir_ / "no-list", dir_ / "none", "Hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vellum: cannot read the list " + dir_ / "no-list" +
                       " (No such file or directory)\n");
}

TEST_F(CliSelect, NoClobberKeepsExistingOutputs) {
  const std::string out = dir_ / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_TRUE(vt::write_text(out + "/a.png", "mine"));
  Result r = run({"batch", in_, out, "Hi", "--no-clobber", "--verbose"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("vellum: skipped " + in_ + "/a.png (its output " + out +
                       "/a.png exists; --no-clobber keeps it)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("vellum: 1 written, 0 failed, 4 skipped\n"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(out + "/a.png"), "mine");
  expect_outputs(out, {"b.jpg"});

  // The single-file commands: exit 0, the file untouched, a note why.
  for (const Args &a : {Args{"text", in_ + "/b.jpg", out + "/a.png", "Hi", "--no-clobber"},
                        Args{"image", in_ + "/b.jpg", out + "/a.png", in_ + "/a.png",
                             "--no-clobber"}}) {
    r = run(a);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "vellum: not replacing " + out + "/a.png: it exists (--no-clobber)\n");
    EXPECT_EQ(slurp(out + "/a.png"), "mine");
  }
}

TEST_F(CliSelect, DryRunPrintsWhatWouldBeWrittenAndWritesNothing) {
  const std::string out = dir_ / "out";
  Result r = run({"batch", "-r", in_, out, "Hi", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> expected;
  for (const std::string &rel : files_) expected.push_back(in_ + "/" + rel + " -> " + out + "/" + rel);
  EXPECT_EQ(sorted(lines(r.out)), sorted(expected));
  EXPECT_EQ(r.err, "vellum: dry run: 5 to write, 0 failed, 2 skipped\n");
  EXPECT_FALSE(vt::file_exists(out));

  r = run({"text", in_ + "/a.png", out + ".png", "Hi", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, in_ + "/a.png -> " + out + ".png\n");
  EXPECT_FALSE(vt::file_exists(out + ".png"));
}

TEST_F(CliSelect, ShardsSplitTheFilesStablyAndDisjointly) {
  // More files, so that every shard gets some.
  for (int i = 0; i < 24; ++i)
    ASSERT_TRUE(vt::write_png(in_ + "/sub/" + numbered("s", i, ".png"), picture(20, 20, i)));
  std::vector<std::string> all = files_;
  for (int i = 0; i < 24; ++i) all.push_back("sub/" + numbered("s", i, ".png"));
  const unsigned n = 3;
  std::set<std::string> seen;
  for (unsigned k = 0; k < n; ++k) {
    const std::string shard = std::to_string(k) + "/" + std::to_string(n);
    SCOPED_TRACE(shard);
    Result r = run({"batch", "-r", in_, dir_ / "x", "Hi", "--shard", shard, "--dry-run"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(run({"batch", "-r", in_, dir_ / "x", "Hi", "--shard", shard, "--dry-run"}).out,
              r.out);  // the same split on every run
    std::vector<std::string> mine;
    for (const std::string &l : lines(r.out)) mine.push_back(l.substr(in_.size() + 1, l.find(" -> ") - in_.size() - 1));
    EXPECT_FALSE(mine.empty());
    std::vector<std::string> expected;
    for (const std::string &rel : all)
      if (fnv1a64(rel) % n == k) expected.push_back(rel);
    EXPECT_EQ(sorted(mine), sorted(expected));
    for (const std::string &rel : mine) EXPECT_TRUE(seen.insert(rel).second) << rel;
  }
  EXPECT_EQ(seen, std::set<std::string>(all.begin(), all.end()));

  // A real run writes exactly its shard and says how many are elsewhere.
  Result r = run({"batch", "-r", in_, dir_ / "y", "Hi", "--shard", "1/3"});
  EXPECT_EQ(r.exit_code, 0);
  size_t mine = 0;
  for (const std::string &rel : all) mine += fnv1a64(rel) % 3 == 1;
  EXPECT_NE(r.err.find("vellum: " + std::to_string(mine) + " written, 0 failed"), std::string::npos)
      << r.err;
}

TEST_F(CliSelect, LogoBatchScalesTheWatermarkToEachImage) {
  const std::string mark = dir_ / "logo.png";
  ASSERT_TRUE(vt::write_png(mark, logo()));  // 40 pixels wide
  struct Case {
    Args options;
    std::function<float(const vt::Image &)> scale;
  };
  const std::vector<Case> cases = {
      {{}, [](const vt::Image &) { return 1.0f; }},
      {{"--scale", "0.5"}, [](const vt::Image &) { return 0.5f; }},
      {{"--width", "15%"},
       [](const vt::Image &img) { return float(std::lround(15.0 * img.width / 100.0)) / 40.0f; }},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const std::string out = dir_ / ("out" + std::to_string(++n));
    Args a = {"batch", "-r", in_, out, "--logo", mark, "--position", "top-left"};
    a.insert(a.end(), c.options.begin(), c.options.end());
    Result r = run(a);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "vellum: 5 written, 0 failed, 2 skipped\n");
    for (const std::string &rel : files_) {
      const std::string ref = dir_ / ("ref" + std::to_string(n) + "-" + rel.substr(rel.rfind('/') + 1));
      ASSERT_EQ(vellum_image((in_ + "/" + rel).c_str(), ref.c_str(), mark.c_str(),
                             VELLUM_POS_TOP_LEFT, 0.5f, c.scale(imgs_[rel])),
                1);
      EXPECT_TRUE(same_bytes(out + "/" + rel, ref)) << rel;
    }
  }
  // A watermark that cannot be read stops the batch before it starts.
  Result r = run({"batch", in_, dir_ / "none", "--logo", dir_ / "nope.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vellum: cannot read file: " + dir_ / "nope.png" +
                       " (No such file or directory)\n");
  ASSERT_TRUE(vt::write_text(dir_ / "bad.png", "not an image"));
  r = run({"batch", in_, dir_ / "none", "--logo", dir_ / "bad.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vellum: cannot decode image " + dir_ / "bad.png" +
                       " (not an image that vellum reads)\n");
}

// Links to files in the tree, like links to folders, are skipped and listed
// with --verbose: no file outside is published, none rewritten in place; no
// result is written through a link in the output folder. A link given as an
// INPUT by itself is the user's and is read at its target.
TEST_F(CliSelect, SymbolicLinksToFilesAreSkippedAndNeverWrittenThrough) {
  const std::string outside = dir_ / "outside.png";
  ASSERT_TRUE(vt::write_png(outside, picture(50, 40, 7)));
  const std::vector<uint8_t> outside_bytes = vt::read_bytes(outside);
  ASSERT_EQ(symlink(outside.c_str(), (in_ + "/sub/escape.png").c_str()), 0);
  ASSERT_EQ(symlink("nowhere.png", (in_ + "/dangling.png").c_str()), 0);
  for (const char *jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    const std::string out = dir_ / (std::string("out") + jobs);
    Result r = run({"batch", "-r", in_, out, "Hi", "--verbose", "--jobs", jobs});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> got = lines(r.err);
    for (const std::string &want :
         {"vellum: skipped " + in_ + "/sub/escape.png (a symbolic link, not followed)",
          "vellum: skipped " + in_ + "/dangling.png (a symbolic link, not followed)",
          std::string("vellum: 5 written, 0 failed, 4 skipped")})
      EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << "\n" << r.err;
    EXPECT_FALSE(vt::file_exists(out + "/sub/escape.png"));
    expect_outputs(out, files_);
  }
  // In place: the outside file is never rewritten.
  Result r = run({"batch", "-r", in_, in_, "Hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vt::read_bytes(outside), outside_bytes);

  // An output name that is a link is refused; its target stays as it was.
  const std::string out = dir_ / "linked";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (out + "/a.png").c_str()), 0);
  r = run({"batch", in_, out, "Hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("vellum: " + in_ + "/a.png: failed to write image to " + out +
                       "/a.png (a symbolic link, not followed)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(vt::read_bytes(outside), outside_bytes);

  // A link named as an INPUT is followed, as the user asked.
  const std::string given = dir_ / "given.png", out2 = dir_ / "given-out";
  ASSERT_EQ(symlink(outside.c_str(), given.c_str()), 0);
  r = run({"batch", "-o", out2, given, "Hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(vt::file_exists(out2 + "/given.png"));
}

// The logo inside the folder it stamps is left out of the selection: the
// logo is never stamped with itself, and every file gets it as it was.
TEST_F(CliSelect, TheLogoAndEverySettingFileAreLeftOut) {
  const std::string mark = in_ + "/sub/logo.png";
  ASSERT_TRUE(vt::write_png(mark, logo()));
  const std::vector<uint8_t> mark_bytes = vt::read_bytes(mark);
  Result r = run({"batch", "-r", in_, in_, "--logo", mark, "--verbose", "--jobs", "2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("vellum: skipped " + mark + " (the --logo file, read as a setting)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("vellum: 5 written, 0 failed, 3 skipped\n"), std::string::npos) << r.err;
  EXPECT_EQ(vt::read_bytes(mark), mark_bytes) << "the logo was stamped";
}

}  // namespace
