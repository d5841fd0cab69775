// How an output file comes into being: its temporary file is never more
// permissive than the file it becomes, a replaced file keeps its owner,
// group and mode, a killed writer leaves nothing behind, a link loop at the
// output fails, and a batch into its own folder lists it only once. This
// program's copy of the library calls hooks on the opening of the temporary
// file, on the moment before its first byte of image data, and on the
// batch's reading of its folder.
#include "safe_write_hooks.h"  // the hooks this program's copy of the library calls
#include "internals.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace hook {

// What the last save did with its temporary file.
struct record {
  bool refuse_unnamed = false;  // act as a file system without O_TMPFILE
  int notify_fd = -1;           // before_data writes the file's fd here
  std::string folder;           // listed before the first data byte
  bool opened = false, unnamed = false, data_point = false;
  mode_t mode_at_open = 0, mode_before_data = 0;
  uid_t uid_before_data = 0;
  gid_t gid_before_data = 0;
  std::vector<std::string> folder_before_data;
  int release_fd = -1;   // before_data then waits for a byte from here
  int fail_sync = 0;     // sync_file fails with this errno instead of syncing
  int syncs = 0;         // fsync calls on the temporary file
  off_t size_at_sync = -1;
  std::vector<std::string> folder_at_sync;
};
record r;

int sync_file(int fd) {
  ++r.syncs;
  struct stat st;
  if (fstat(fd, &st) == 0) r.size_at_sync = st.st_size;
  if (!r.folder.empty()) r.folder_at_sync = vt::list_dir(r.folder);
  if (r.fail_sync) {
    errno = r.fail_sync;
    return -1;
  }
  return fsync(fd);
}

int open_file(const char *path, int flags, mode_t mode) {
#ifdef O_TMPFILE
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
#else
  const bool unnamed = false;
#endif
  if (unnamed && r.refuse_unnamed) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = open(path, flags, mode);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    r.opened = true;
    r.unnamed = unnamed;
    r.mode_at_open = st.st_mode & 07777;
  }
  return fd;
}

void before_data(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0) {
    r.data_point = true;
    r.mode_before_data = st.st_mode & 07777;
    r.uid_before_data = st.st_uid;
    r.gid_before_data = st.st_gid;
  }
  if (!r.folder.empty()) r.folder_before_data = vt::list_dir(r.folder);
  if (r.notify_fd >= 0) {
    const ssize_t n = write(r.notify_fd, &fd, sizeof fd);
    (void)n;
  }
  if (r.release_fd >= 0) {
    char go;
    const ssize_t n = read(r.release_fd, &go, 1);
    (void)n;
  }
}

// A listing that, like some file systems, yields a name again once a rename
// has put a new file under it: each call lists the folder afresh and returns
// the first (name, inode) pair not returned yet. Off unless `relist_folder`
// is set.
std::string relist_folder;
std::vector<std::pair<std::string, ino_t>> returned;
int relist_calls = 0;
struct dirent relist_entry;

struct dirent *read_dir(DIR *dir) {
  if (relist_folder.empty()) return readdir(dir);
  if (++relist_calls > 5000) return nullptr;  // a runaway scan still ends
  for (const std::string &name : vt::list_dir(relist_folder)) {
    struct stat st;
    if (stat((relist_folder + "/" + name).c_str(), &st) != 0) continue;
    const std::pair<std::string, ino_t> key(name, st.st_ino);
    if (std::find(returned.begin(), returned.end(), key) != returned.end()) continue;
    returned.push_back(key);
    memset(&relist_entry, 0, sizeof relist_entry);
    snprintf(relist_entry.d_name, sizeof relist_entry.d_name, "%s", name.c_str());
    return &relist_entry;
  }
  return nullptr;
}

}  // namespace hook

namespace {

vt::Image pattern(int w, int h) {
  vt::Image im(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      im.set(x, y, uint8_t(x * 7 + y), uint8_t(y * 5 + 3), uint8_t(x ^ y), 255);
  return im;
}

rgba_image view(vt::Image &im) { return {im.width, im.height, im.px.data()}; }

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

class Writes : public ::testing::Test {
 protected:
  void SetUp() override {
    hook::r = hook::record{};
    hook::r.folder = dir.path();
  }
  vt::TempDir dir;
  vt::Image im = pattern(9, 7);
};

// Unnamed temporary files, and the named ones used where O_TMPFILE is refused.
class SafeWrites : public Writes, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Writes::SetUp();
    hook::r.refuse_unnamed = !GetParam();
  }
};

// The temporary file's mode at creation and right before its first data
// byte is never more than the final mode, and equals it at that point.
TEST_P(SafeWrites, TemporaryFileIsNeverMorePermissiveThanTheResult) {
  struct Row { const char *label; int existing_mode; mode_t umask_value; mode_t final_mode; };
  const Row rows[] = {
      {"replace 0600", 0600, 022, 0600}, {"replace 0640", 0640, 022, 0640},
      {"replace 0604", 0604, 077, 0604}, {"replace 0666", 0666, 022, 0666},
      {"new, umask 022", -1, 022, 0644}, {"new, umask 077", -1, 077, 0600},
      {"new, umask 027", -1, 027, 0640}, {"new, umask 000", -1, 000, 0666},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    const std::string out = dir / "out.png";
    unlink(out.c_str());
    if (row.existing_mode >= 0) {
      ASSERT_TRUE(vt::write_bytes(out, {'o', 'l', 'd'}));
      ASSERT_EQ(chmod(out.c_str(), mode_t(row.existing_mode)), 0);
    }
    hook::r.opened = hook::r.data_point = false;
    const mode_t old_umask = umask(row.umask_value);
    rgba_image v = view(im);
    const int ok = save_image(out.c_str(), &v, FMT_PNG);
    umask(old_umask);
    ASSERT_EQ(ok, 1) << s_err;
    ASSERT_TRUE(hook::r.opened);
    ASSERT_TRUE(hook::r.data_point);
    EXPECT_EQ(hook::r.unnamed, GetParam());
    EXPECT_EQ(hook::r.mode_at_open & ~row.final_mode, 0u)
        << std::oct << "created " << hook::r.mode_at_open;
    EXPECT_EQ(hook::r.mode_before_data, row.final_mode) << std::oct << hook::r.mode_before_data;
    EXPECT_EQ(mode_of(out), row.final_mode);
    vt::Image back;
    ASSERT_TRUE(vt::read_image(out, &back));
    EXPECT_EQ(back.px, im.px);
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"out.png"});
  }
}

// While it is written, the unnamed file has no entry in the folder; the
// named one is the only new entry.
TEST_P(SafeWrites, WhereTheTemporaryFileLivesWhileWritten) {
  ASSERT_TRUE(vt::write_bytes(dir / "keep.bmp", {'k'}));
  rgba_image v = view(im);
  ASSERT_EQ(save_image((dir / "new.bmp").c_str(), &v, FMT_BMP), 1) << s_err;
  ASSERT_TRUE(hook::r.data_point);
  const std::vector<std::string> &seen = hook::r.folder_before_data;
  if (GetParam()) {
    EXPECT_EQ(seen, std::vector<std::string>{"keep.bmp"});
  } else {
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].rfind(".vellum-", 0), 0u) << seen[0];
    EXPECT_EQ(seen[0].size(), 14u);
    EXPECT_EQ(seen[1], "keep.bmp");
  }
  EXPECT_EQ(vt::list_dir(dir.path()), (std::vector<std::string>{"keep.bmp", "new.bmp"}));
}

// Root replacing another user's files gives the result back to that owner
// and group; an unprivileged caller that may not do so ends up owning the
// file, keeping its group where it is a member.
TEST_P(SafeWrites, ReplacingKeepsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root can give a file to another user";
  const std::string out = dir / "theirs.jpg";
  ASSERT_TRUE(vt::write_bytes(out, {'o', 'l', 'd'}));
  ASSERT_EQ(chown(out.c_str(), 12345, 23456), 0);
  ASSERT_EQ(chmod(out.c_str(), 0600), 0);
  rgba_image v = view(im);
  ASSERT_EQ(save_image(out.c_str(), &v, FMT_JPEG), 1) << s_err;
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(hook::r.uid_before_data, 12345u) << "owner set before any data";
  EXPECT_EQ(hook::r.mode_before_data, 0600u);
  EXPECT_EQ(vt::file_magic(out), vt::Magic::Jpeg);

  // An unprivileged caller (uid 65534, also in group 23456) replaces a
  // writable file of uid 12345: it may not give the file away, so the file
  // becomes its own, in the old group, with the old mode.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(out.c_str(), 0666), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const gid_t groups[] = {23456};
    if (setgroups(1, groups) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    rgba_image w = view(im);
    _exit(save_image(out.c_str(), &w, FMT_PNG) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(vt::file_magic(out), vt::Magic::Png);
  EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"theirs.jpg"});
}

// A writer killed in the middle of a long encode, with data already in its
// temporary file: the folder holds what it held before, and a file being
// replaced is intact. (A named temporary file, used where O_TMPFILE is
// refused, cannot vanish with its process.)
TEST_F(Writes, KilledWriterLeavesNoEntry) {
  vt::Image big = pattern(4000, 3000);
  const std::vector<uint8_t> original = {'o', 'r', 'i', 'g'};
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing" : "new file");
    const std::string out = dir / "big.jpg";
    unlink(out.c_str());
    if (replacing) {
      ASSERT_TRUE(vt::write_bytes(out, original));
    }
    const std::vector<std::string> before = vt::list_dir(dir.path());
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fds[0]);
      hook::r.notify_fd = pipe_fds[1];
      hook::r.folder.clear();
      rgba_image v = view(big);
      save_image(out.c_str(), &v, FMT_JPEG);
      _exit(0);
    }
    close(pipe_fds[1]);
    int fd = -1;
    ASSERT_EQ(read(pipe_fds[0], &fd, sizeof fd), ssize_t(sizeof fd));
    close(pipe_fds[0]);
    // Wait until encoded data has reached the file, then kill.
    const std::string proc = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    bool has_data = false;
    for (int i = 0; i < 20000 && !has_data; ++i) {
      struct stat st;
      has_data = stat(proc.c_str(), &st) == 0 && st.st_size > 0;
      if (!has_data) usleep(500);
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(has_data);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer finished before it was killed";
    EXPECT_EQ(vt::list_dir(dir.path()), before);
    if (replacing) {
      EXPECT_EQ(vt::read_bytes(out), original);
    } else {
      EXPECT_FALSE(vt::file_exists(out));
    }
  }
}

// Links that never reach a file fail with the write message and stay links.
TEST_F(Writes, SymlinkLoopFailsAndStaysALink) {
  ASSERT_EQ(symlink("b.png", (dir / "a.png").c_str()), 0);
  ASSERT_EQ(symlink("a.png", (dir / "b.png").c_str()), 0);
  ASSERT_EQ(symlink("self.png", (dir / "self.png").c_str()), 0);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  const std::vector<std::string> before = vt::list_dir(dir.path());
  for (const std::string &out : {dir / "a.png", dir / "b.png", dir / "self.png", dir / "loop/x.png"}) {
    SCOPED_TRACE(out);
    rgba_image v = view(im);
    EXPECT_EQ(save_image(out.c_str(), &v, FMT_PNG), 0);
    EXPECT_EQ(std::string(s_err), "failed to write image to " + out);
    EXPECT_EQ(vt::list_dir(dir.path()), before);
  }
  char link[64] = {};
  ASSERT_GT(readlink((dir / "a.png").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "b.png");
  struct stat st;
  ASSERT_EQ(lstat((dir / "self.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A batch written into its own folder stamps every file exactly once, even
// where the listing would yield each replaced file again.
TEST_F(Writes, BatchIntoItsOwnFolderStampsEachFileOnce) {
  const vt::Image input(40, 30, 0x406080FF);
  const std::string pristine = dir / "pristine.png", once = dir / "once.png";
  ASSERT_TRUE(vt::write_png(pristine, input));
  ASSERT_EQ(vellum_text(pristine.c_str(), once.c_str(), "Hi", 12, VELLUM_POS_CENTER, 0.5f, 0.0f,
                        255, 255, 255),
            1)
      << s_err;
  const std::vector<uint8_t> stamped_once = vt::read_bytes(once);
  const std::string folder = dir / "photos";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(std::to_string(i));  // built in steps: GCC 12 warns falsely on one "+" chain
    names.back() += ".png";
    ASSERT_TRUE(vt::write_png(folder + "/" + names.back(), input));
  }
  hook::relist_folder = folder;
  hook::returned.clear();
  hook::relist_calls = 0;
  const int n = vellum_batch(folder.c_str(), folder.c_str(), "Hi", 12, VELLUM_POS_CENTER, 0.5f);
  hook::relist_folder.clear();
  EXPECT_EQ(n, 12) << s_err;
  EXPECT_EQ(vt::list_dir(folder).size(), names.size());
  for (const std::string &name : names)
    EXPECT_EQ(vt::read_bytes(folder + "/" + name), stamped_once) << name << " stamped more than once";
}

// The whole file is flushed to disk (fsync) before it takes its name: at
// the sync it holds every byte and the folder does not show it yet.
TEST_P(SafeWrites, TheFileIsOnDiskBeforeItTakesItsName) {
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing" : "new file");
    const std::string out = dir / "synced.png";
    unlink(out.c_str());
    if (replacing) {
      ASSERT_TRUE(vt::write_bytes(out, {'o', 'l', 'd'}));
    }
    hook::r.syncs = 0;
    hook::r.size_at_sync = -1;
    rgba_image v = view(im);
    ASSERT_EQ(save_image(out.c_str(), &v, FMT_PNG), 1) << s_err;
    EXPECT_EQ(hook::r.syncs, 1);
    EXPECT_EQ(hook::r.size_at_sync, off_t(vt::read_bytes(out).size()));
    std::vector<std::string> at_sync = hook::r.folder_at_sync;
    at_sync.erase(std::remove_if(at_sync.begin(), at_sync.end(),
                                 [](const std::string &n) { return n.rfind(".vellum-", 0) == 0; }),
                  at_sync.end());
    EXPECT_EQ(at_sync, replacing ? std::vector<std::string>{"synced.png"}
                                 : std::vector<std::string>{});
  }
}

// A write the system refuses (a full disk) names the system's reason, and
// leaves the folder as it was.
TEST_P(SafeWrites, AFullDiskNamesItsReasonAndLeavesNothing) {
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing" : "new file");
    const std::string out = dir / "full.jpg";
    unlink(out.c_str());
    if (replacing) {
      ASSERT_TRUE(vt::write_bytes(out, {'o', 'l', 'd'}));
    }
    const std::vector<std::string> before = vt::list_dir(dir.path());
    hook::r.fail_sync = ENOSPC;
    rgba_image v = view(im);
    EXPECT_EQ(save_image(out.c_str(), &v, FMT_JPEG), 0);
    hook::r.fail_sync = 0;
    EXPECT_EQ(std::string(s_err),
              "failed to write image to " + out + " (No space left on device)");
    EXPECT_EQ(vt::list_dir(dir.path()), before);
    if (replacing) {
      EXPECT_EQ(vt::read_bytes(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
  }
}

// A file without its owner's write bit is never replaced, root or not: the
// README's promise that a read-only output fails.
TEST_F(Writes, ReadOnlyFilesAreNeverReplaced) {
  const std::vector<uint8_t> original = {'k', 'e', 'e', 'p'};
  for (mode_t mode : {0444, 0400, 0555, 0060, 0000}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    const std::string out = dir / "ro.png";
    ASSERT_TRUE(vt::write_bytes(out, original));
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    rgba_image v = view(im);
    EXPECT_EQ(save_image(out.c_str(), &v, FMT_PNG), 0);
    EXPECT_EQ(std::string(s_err), "failed to write image to " + out);
    EXPECT_EQ(vt::read_bytes(out), original);
    EXPECT_EQ(mode_of(out), mode);
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"ro.png"});
    ASSERT_EQ(unlink(out.c_str()), 0);
  }
}

// Not replacing: of writers that all found the name free and are all
// writing, exactly one names the file; the others fail with the reason, and
// no temporary file is left. A link at the name counts as a file there.
TEST_P(SafeWrites, NotReplacingGivesTheNameToExactlyOneWriter) {
  constexpr int kWriters = 20;
  const std::string out = dir / "race.png";
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> pids;
  for (int k = 0; k < kWriters; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      hook::r.notify_fd = ready[1];  // every writer reaches its first data byte...
      hook::r.release_fd = go[0];    // ...and waits there for the others
      hook::r.folder.clear();
      vt::Image mine = pattern(9 + k, 7);
      rgba_image v = view(mine);
      const int ok =
          save_image(out.c_str(), &v, FMT_PNG, nullptr, nullptr, write_rules{false, true});
      if (ok) _exit(0);
      _exit(std::string(s_err) == "failed to write image to " + out + " (File exists)" ? 1 : 2);
    }
    pids.push_back(pid);
  }
  close(ready[1]);
  close(go[0]);
  for (int k = 0; k < kWriters; ++k) {
    int fd;
    ASSERT_EQ(read(ready[0], &fd, sizeof fd), ssize_t(sizeof fd)) << "writer " << k;
  }
  close(go[1]);  // all of them at once
  close(ready[0]);
  int won = 0, lost = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    won += WEXITSTATUS(status) == 0;
    lost += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, kWriters - 1);
  EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"race.png"});
  vt::Image back;
  ASSERT_TRUE(vt::read_image(out, &back));
  EXPECT_EQ(back.height, 7);

  ASSERT_EQ(symlink("nowhere.png", (dir / "link.png").c_str()), 0);
  rgba_image v = view(im);
  EXPECT_EQ(save_image((dir / "link.png").c_str(), &v, FMT_PNG, nullptr, nullptr,
                       write_rules{false, true}),
            0);
  EXPECT_EQ(std::string(s_err), "failed to write image to " + dir / "link.png" + " (File exists)");
}

// Not following links: a link at the output name is refused and its target
// kept; a plain name is written as always.
TEST_F(Writes, NotFollowingRefusesALinkAtTheName) {
  const std::string target = dir / "target.png", link = dir / "link.png";
  ASSERT_TRUE(vt::write_bytes(target, {'t'}));
  ASSERT_EQ(symlink("target.png", link.c_str()), 0);
  rgba_image v = view(im);
  EXPECT_EQ(save_image(link.c_str(), &v, FMT_PNG, nullptr, nullptr, write_rules{true, false}), 0);
  EXPECT_EQ(std::string(s_err),
            "failed to write image to " + link + " (a symbolic link, not followed)");
  EXPECT_EQ(vt::read_bytes(target), std::vector<uint8_t>{'t'});
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(save_image((dir / "plain.png").c_str(), &v, FMT_PNG, nullptr, nullptr,
                       write_rules{true, false}),
            1)
      << s_err;
}

INSTANTIATE_TEST_SUITE_P(TemporaryFiles, SafeWrites, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "Unnamed" : "Named");
                         });

}  // namespace
