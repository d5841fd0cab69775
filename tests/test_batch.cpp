// Black-box tests of vellum_batch with real folders: argument and folder
// errors, which names qualify, counting and error text, special entries,
// awkward names, in-place batches and long paths.
#include <vellum.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const vt::Image kInput(48, 40, 0x3070B0FF);

// Every fixture is a PNG, whatever its name says.
void put_png(const std::string &path) { ASSERT_TRUE(vt::write_png(path, kInput)); }

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names in the order the folder listing yields them.
std::vector<std::string> listing_order(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  closedir(d);
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct Result {
  bool finished;
  int count;
  std::string error;
};

// Runs the batch in a child process, so that an entry that would block (a
// FIFO) shows up as a failure instead of hanging the test program. With
// `unprivileged`, a child of root first becomes uid/gid 65534, for whom
// permission bits count.
Result run_batch(const std::string &in, const std::string &out, const char *text = "Batch",
                 int font_size = 16, int position = VELLUM_POS_BOTTOM_RIGHT, float opacity = 0.7f,
                 bool unprivileged = false) {
  struct Shared {
    int count;
    char error[512];
  };
  void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return {false, -1, "mmap failed"};
  Shared *sh = static_cast<Shared *>(mem);
  memset(sh, 0, sizeof *sh);
  const pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    sh->count = vellum_batch(in.c_str(), out.c_str(), text, font_size, position, opacity);
    snprintf(sh->error, sizeof sh->error, "%s", vellum_last_error());
    _exit(0);
  }
  int status = 0;
  bool done = false;
  for (int i = 0; i < 3000 && !done; ++i) {  // up to 30 s
    if (waitpid(pid, &status, WNOHANG) == pid) done = true;
    else usleep(10000);
  }
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  Result r{done && WIFEXITED(status) && WEXITSTATUS(status) == 0, sh->count, sh->error};
  munmap(mem, sizeof(Shared));
  return r;
}

class VellumBatch : public ::testing::Test {
 protected:
  vt::TempDir tmp;
  std::string in = tmp / "in", out = tmp / "out";
  void SetUp() override { ASSERT_EQ(mkdir(in.c_str(), 0755), 0); }
};

TEST_F(VellumBatch, NullArgumentsCreateNothing) {
  put_png(in + "/a.png");
  const char *i = in.c_str(), *o = out.c_str();
  struct Row { const char *in, *out, *text; };
  const Row rows[] = {{nullptr, o, "x"}, {i, nullptr, "x"}, {i, o, nullptr}};
  for (const Row &row : rows) {
    EXPECT_EQ(vellum_batch(row.in, row.out, row.text, 16, 0, 1.0f), 0);
    EXPECT_STREQ(vellum_last_error(), "batch: invalid arguments (NULL pointer)");
    EXPECT_FALSE(vt::file_exists(out));
  }
}

// A batch that fails for its input creates no output folder; one with a
// file to stamp creates it with the mode every new folder gets.
TEST_F(VellumBatch, OutputFolderIsMadeOnlyOnceTheInputHasFiles) {
  const std::string missing = tmp / "no-such-folder";
  Result r = run_batch(missing, out);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, "batch: cannot open input directory: " + missing);
  EXPECT_FALSE(vt::file_exists(out));

  r = run_batch(in, out);  // empty
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, "batch: no supported images found in " + in);
  EXPECT_FALSE(vt::file_exists(out));

  put_png(in + "/a.png");
  const mode_t old = umask(022);
  r = run_batch(in, out);
  umask(old);
  EXPECT_EQ(r.count, 1) << r.error;
  ASSERT_TRUE(is_dir(out));
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(vt::list_dir(out), std::vector<std::string>{"a.png"});
}

TEST_F(VellumBatch, FolderWithoutQualifyingNames) {
  // Valid PNG contents under names that do not qualify.
  for (const char *name : {"notes.txt", "a.gif", "b.tga", "c.jpg.bak", "d.jpe", "png", "e.pngx"})
    put_png(in + "/" + name);
  ASSERT_EQ(mkdir((in + "/sub").c_str(), 0755), 0);
  const Result r = run_batch(in, out);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, "batch: no supported images found in " + in);
  EXPECT_FALSE(vt::file_exists(out));

  vt::TempDir empty;
  const Result e = run_batch(empty.path(), out);
  EXPECT_EQ(e.count, 0);
  EXPECT_EQ(e.error, "batch: no supported images found in " + empty.path());
}

TEST_F(VellumBatch, QualifyingNamesAreWrittenInTheirExtensionsFormat) {
  struct Row { const char *name; vt::Magic magic; };
  const Row rows[] = {
      {"A.JPG", vt::Magic::Jpeg},      {"b.Png", vt::Magic::Png},   {"c.JPEG", vt::Magic::Jpeg},
      {".hidden.bmp", vt::Magic::Bmp}, {".png", vt::Magic::Png},    {"x.jpg", vt::Magic::Jpeg},
      {"y.bmp", vt::Magic::Bmp},       {"z.jpeg", vt::Magic::Jpeg}, {"w.BmP", vt::Magic::Bmp},
  };
  std::vector<std::string> names;
  for (const Row &row : rows) {
    put_png(in + "/" + row.name);
    names.push_back(row.name);
  }
  vellum_text(nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0);  // leave an error behind
  const Result r = run_batch(in, out);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.count, 9);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(vt::list_dir(out), sorted(names));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(vt::file_magic(out + "/" + row.name), row.magic);
    vt::Image img;
    ASSERT_TRUE(vt::read_image(out + "/" + row.name, &img));
    EXPECT_EQ(img.width, kInput.width);
    EXPECT_EQ(img.height, kInput.height);
    EXPECT_EQ(vt::file_magic(in + "/" + row.name), vt::Magic::Png) << "input untouched";
  }
}

TEST_F(VellumBatch, EachFileGetsWhiteUnrotatedTextWithTheGivenSettings) {
  // A batch's output equals vellum_text's with white text at angle 0 and the
  // batch's font size, position and opacity passed through.
  put_png(in + "/p.png");
  struct Row { int font_size, position; float opacity; };
  const Row rows[] = {{0, VELLUM_POS_BOTTOM_RIGHT, 0.5f}, {12, VELLUM_POS_TILE, 1.0f},
                      {20, -3, 2.0f}, {-7, VELLUM_POS_TOP_LEFT, 0.25f}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.font_size << " " << row.position << " " << row.opacity);
    const Result r = run_batch(in, out, "(c) Vellum", row.font_size, row.position, row.opacity);
    ASSERT_EQ(r.count, 1) << r.error;
    const std::string direct = tmp / "direct.png";
    ASSERT_EQ(vellum_text((in + "/p.png").c_str(), direct.c_str(), "(c) Vellum", row.font_size,
                          row.position, row.opacity, 0.0f, 255, 255, 255), 1);
    vt::Image a, b;
    ASSERT_TRUE(vt::read_image(out + "/p.png", &a));
    ASSERT_TRUE(vt::read_image(direct, &b));
    EXPECT_EQ(a.px, b.px);
    EXPECT_NE(a.px, kInput.px);
  }
}

TEST_F(VellumBatch, JpegsOfDifferentSizesEachMatchTheirOwnSingleRun) {
  // JPEG to JPEG runs band by band, and a batch hands each file the band
  // buffer of the files before it. The files grow in listing order, so that
  // each needs a larger buffer than any before it (one band or several):
  // each comes out as when stamped alone.
  struct Size { int w, h; };
  const Size sizes[] = {{9, 17}, {40, 30}, {300, 100}, {300, 1000}, {2000, 300}};
  for (const char *name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"})
    ASSERT_TRUE(vt::write_text(in + "/" + name, "x"));
  const std::vector<std::string> names = listing_order(in);
  ASSERT_EQ(names.size(), 5u);
  for (size_t k = 0; k < names.size(); ++k) {
    vt::Image im(sizes[k].w, sizes[k].h);
    for (int y = 0; y < im.height; ++y)
      for (int x = 0; x < im.width; ++x)
        im.set(x, y, uint8_t(x * 3 + y), uint8_t(y * 5), uint8_t((x ^ y) * 7), 255);
    ASSERT_TRUE(vt::write_jpg(in + "/" + names[k], im, 90));
  }
  const Result r = run_batch(in, out, "Bands", 14, VELLUM_POS_TILE, 0.6f);
  ASSERT_EQ(r.count, 5) << r.error;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string direct = tmp / "direct.jpg";
    ASSERT_EQ(vellum_text((in + "/" + name).c_str(), direct.c_str(), "Bands", 14, VELLUM_POS_TILE,
                          0.6f, 0.0f, 255, 255, 255), 1);
    const std::vector<uint8_t> batched = vt::read_bytes(out + "/" + name);
    ASSERT_FALSE(batched.empty());
    EXPECT_EQ(batched, vt::read_bytes(direct));
  }
}

TEST_F(VellumBatch, FailedFilesAreCountedAndTheBatchGoesOn) {
  put_png(in + "/one.png");
  put_png(in + "/two.jpg");
  ASSERT_TRUE(vt::write_text(in + "/bad.png", "not an image"));
  const Result r = run_batch(in, out);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(vt::list_dir(out), (std::vector<std::string>{"one.png", "two.jpg"}));
}

TEST_F(VellumBatch, SpecialEntriesFailWithoutBlocking) {
  // Each entry alone: its own result and message. The batch must finish
  // (a FIFO is refused, not opened and waited on).
  struct Row {
    const char *label, *name;
    int (*make)(const std::string &path, const std::string &good);
    int count;
    std::string message;  // prefix; "$" stands for the input path
  };
  const std::string good = tmp / "good.png";
  put_png(good);
  const Row rows[] = {
      {"fifo", "x.png", [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0644); },
       0, "cannot read file: $"},
      {"folder", "album.jpg", [](const std::string &p, const std::string &) {
         if (mkdir(p.c_str(), 0755)) return -1;
         return vt::write_png(p + "/inner.png", kInput) ? 0 : -1;
       }, 0, "cannot read file: $"},
      {"empty file", "e.png",
       [](const std::string &p, const std::string &) { return vt::write_text(p, "") ? 0 : -1; }, 0,
       "cannot read file: $"},
      {"corrupt file", "c.bmp",
       [](const std::string &p, const std::string &) { return vt::write_text(p, "BMgarbage") ? 0 : -1; },
       0, "cannot decode image $ ("},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    vt::TempDir d;
    const std::string path = d.path() + "/" + row.name, o = d.path() + "/out";
    ASSERT_EQ(row.make(path, good), 0);
    const Result r = run_batch(d.path(), o);
    ASSERT_TRUE(r.finished) << "the batch blocked or crashed";
    EXPECT_EQ(r.count, row.count);
    std::string want = row.message;
    const size_t at = want.find('$');
    if (at != std::string::npos) want.replace(at, 1, path);
    EXPECT_EQ(r.error.substr(0, want.size()), want) << r.error;
    if (want.empty()) {
      EXPECT_EQ(r.error, "");
    }
    EXPECT_FALSE(vt::file_exists(o + "/inner.png")) << "no descent into folders";
    EXPECT_EQ(vt::list_dir(o).size(), size_t(row.count));
  }

  // All of them together with a good file: only the good one is written.
  put_png(in + "/good.png");
  for (const Row &row : rows) ASSERT_EQ(row.make(in + "/" + row.name, good), 0) << row.label;
  const Result r = run_batch(in, out);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(vt::list_dir(out), (std::vector<std::string>{"good.png"}));
}

// A symbolic link in the folder, wherever it leads, is skipped like a name
// that does not qualify: no file outside is read, published or rewritten in
// place; and no result is written through a link in the output folder.
TEST_F(VellumBatch, SymbolicLinksAreNeitherReadNorWrittenThrough) {
  const std::string outside = tmp / "outside.png";
  put_png(outside);
  const std::vector<uint8_t> outside_bytes = vt::read_bytes(outside);
  ASSERT_EQ(mkdir((tmp / "folder").c_str(), 0755), 0);
  put_png(in + "/real.png");
  ASSERT_EQ(symlink("real.png", (in + "/inside.png").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (in + "/outside.png").c_str()), 0);
  ASSERT_EQ(symlink("nowhere.png", (in + "/dangling.png").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "folder").c_str(), (in + "/folder.jpg").c_str()), 0);
  const std::vector<std::string> listed = vt::list_dir(in);

  Result r = run_batch(in, out);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.count, 1) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(vt::list_dir(out), std::vector<std::string>{"real.png"});

  r = run_batch(in, in);  // in place
  EXPECT_EQ(r.count, 1) << r.error;
  EXPECT_EQ(vt::read_bytes(outside), outside_bytes) << "the outside file was rewritten";
  EXPECT_EQ(vt::list_dir(in), listed);
  struct stat st;
  ASSERT_EQ(lstat((in + "/outside.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Only links: nothing qualifies.
  vt::TempDir links;
  ASSERT_EQ(symlink(outside.c_str(), (links / "a.png").c_str()), 0);
  r = run_batch(links.path(), tmp / "o2");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, "batch: no supported images found in " + links.path());

  // A link at an output name is refused, and its target kept.
  const std::string o3 = tmp / "o3";
  ASSERT_EQ(mkdir(o3.c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (o3 + "/real.png").c_str()), 0);
  r = run_batch(in, o3);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error,
            "failed to write image to " + o3 + "/real.png (a symbolic link, not followed)");
  EXPECT_EQ(vt::read_bytes(outside), outside_bytes);
  ASSERT_EQ(lstat((o3 + "/real.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The logo of vellum_stamp_folder, inside the folder it stamps, is left out:
// never stamped with itself, so every file gets the logo as it was.
TEST_F(VellumBatch, TheLogoInsideTheFolderIsLeftOut) {
  const vt::Image mark(12, 10, 0xC03020FF);
  const std::string logo = in + "/logo.png";
  ASSERT_TRUE(vt::write_png(logo, mark));
  const std::vector<uint8_t> logo_bytes = vt::read_bytes(logo);
  put_png(in + "/a.png");
  put_png(in + "/z.png");
  vellum_settings *s = vellum_settings_new();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(vellum_set(s, "logo", logo.c_str()), 1);
  ASSERT_EQ(link(logo.c_str(), (in + "/also-logo.png").c_str()), 0);  // another name of it
  const int n = vellum_stamp_folder(s, in.c_str(), in.c_str());
  EXPECT_EQ(n, 2) << vellum_last_error();
  EXPECT_EQ(vt::read_bytes(logo), logo_bytes) << "the logo was stamped";
  // Both files equal a stamp of the untouched logo.
  const std::string ref_in = tmp / "ref-in.png", ref = tmp / "ref.png";
  put_png(ref_in);
  ASSERT_EQ(vellum_stamp_file(s, ref_in.c_str(), ref.c_str()), 1) << vellum_last_error();
  EXPECT_EQ(vt::read_bytes(in + "/a.png"), vt::read_bytes(ref));
  EXPECT_EQ(vt::read_bytes(in + "/z.png"), vt::read_bytes(ref));
  vellum_settings_free(s);
}

// Run as an ordinary user even under root, whom permission bits do not stop.
TEST_F(VellumBatch, UnreadableFileIsCounted) {
  put_png(in + "/locked.png");
  ASSERT_EQ(chmod((in + "/locked.png").c_str(), 0), 0);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);  // the user makes the output folder here
  const Result r = run_batch(in, out, "Batch", 16, VELLUM_POS_BOTTOM_RIGHT, 0.7f, true);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, "cannot read file: " + in + "/locked.png");
}

TEST_F(VellumBatch, AwkwardNamesArePassedThroughUnchanged) {
  const std::vector<std::string> names = {
      "my photo.png", "it's \"quoted\".png", "caf\xC3\xA9.jpg", "\xFF\xFE raw.PNG",
      "back\\slash.bmp", "semi;colon $(x) *.png", "-dash.png", " lead and trail .png"};
  for (const std::string &n : names) put_png(in + "/" + n);
  const Result r = run_batch(in, out);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.count, static_cast<int>(names.size()));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(vt::list_dir(out), sorted(names));
}

TEST_F(VellumBatch, OutputFolderWhoseParentIsMissing) {
  for (const char *n : {"a.png", "b.png", "c.png"}) put_png(in + "/" + n);
  const std::string parent = tmp / "missing", o = parent + "/out";
  const Result r = run_batch(in, o);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.count, 0);
  // The message is the last failure's, in listing order.
  const std::vector<std::string> order = listing_order(in);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(r.error, "failed to write image to " + o + "/" + order.back());
  EXPECT_FALSE(vt::file_exists(parent)) << "parents are never created";
}

TEST_F(VellumBatch, EmptyTextFailsEveryFile) {
  put_png(in + "/a.png");
  put_png(in + "/b.jpg");
  const Result r = run_batch(in, out, "");
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, "empty text string");
  EXPECT_TRUE(vt::list_dir(out).empty());
}

TEST_F(VellumBatch, OutputFolderEqualToInputReplacesFilesInPlace) {
  struct Row { const char *label; std::string in_arg, out_arg; };
  const Row rows[] = {{"same path", in, in}, {"trailing slashes", in + "/", in + "/"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    const std::vector<std::string> names = {"x.png", "y.jpg", "z.bmp"};
    for (const std::string &n : names) put_png(in + "/" + n);
    const Result r = run_batch(row.in_arg, row.out_arg);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.count, 3) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(vt::list_dir(in), names) << "no new names";
    EXPECT_EQ(vt::file_magic(in + "/x.png"), vt::Magic::Png);
    EXPECT_EQ(vt::file_magic(in + "/y.jpg"), vt::Magic::Jpeg);
    EXPECT_EQ(vt::file_magic(in + "/z.bmp"), vt::Magic::Bmp);
    vt::Image img;
    ASSERT_TRUE(vt::read_image(in + "/x.png", &img));
    EXPECT_NE(img.px, kInput.px) << "the file was watermarked";
  }
}

// An empty folder path fails before anything is created or opened; an empty
// output folder once put every result at "/name".
TEST_F(VellumBatch, EmptyFolderPathsFail) {
  const std::string name = "vellum-empty-output-" + std::to_string(getpid()) + ".png";
  put_png(in + "/" + name);
  struct Row { std::string in, out, error; };
  const Row rows[] = {{"", out, "batch: empty input directory path"},
                      {in, "", "batch: empty output directory path"},
                      {"", "", "batch: empty input directory path"}};
  for (const Row &row : rows) {
    SCOPED_TRACE("in \"" + row.in + "\", out \"" + row.out + "\"");
    const Result r = run_batch(row.in, row.out);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.error, row.error);
    EXPECT_FALSE(vt::file_exists(out));
    EXPECT_FALSE(vt::file_exists("/" + name));
    EXPECT_EQ(vt::list_dir(in), std::vector<std::string>{name});
  }
}

// A folder path of exactly `len` bytes: `base` (created if missing) and
// nested folders of at most 200 bytes each below it.
std::string deep_folder(const std::string &base, size_t len) {
  mkdir(base.c_str(), 0755);
  std::string path = base;
  while (path.size() < len) {
    const size_t left = len - path.size() - 1;  // bytes after the next "/"
    size_t part = std::min<size_t>(left, 200);
    if (left - part == 1) part -= 50;  // leave room for "/" and one byte
    path.push_back('/');
    path.append(part, 'd');
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path.size();
  }
  EXPECT_EQ(path.size(), len);
  return path;
}

// Paths of any length the system takes are read and written: well past the
// 1023 bytes the joined paths once had room for.
TEST_F(VellumBatch, LongPathsAreStamped) {
  struct Row {
    const char *label;
    bool long_input;  // else the output folder is the long one
    size_t joined;    // length of folder + "/" + name
  };
  const Row rows[] = {{"input 1023", true, 1023},   {"input 1024", true, 1024},
                      {"input 4000", true, 4000},   {"output 1024", false, 1024},
                      {"output 4000", false, 4000}};
  int k = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    vt::TempDir d;
    const std::string name = std::string(196, 'n') + ".png";
    const std::string folder =
        deep_folder(d.path() + "/" + std::to_string(k++), row.joined - 1 - name.size());
    std::string in_dir = folder, out_dir = d.path() + "/o";
    if (!row.long_input) {
      in_dir = d.path() + "/i";
      ASSERT_EQ(mkdir(in_dir.c_str(), 0755), 0);
      out_dir = folder;
    }
    put_png(in_dir + "/" + name);
    const Result r = run_batch(in_dir, out_dir);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.count, 1) << r.error;
    EXPECT_EQ(r.error, "");
    vt::Image img;
    ASSERT_TRUE(vt::read_image(out_dir + "/" + name, &img));
    EXPECT_NE(img.px, kInput.px) << "stamped";
  }
}

}  // namespace
