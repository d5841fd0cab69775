#include "write.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "encode.h"
#include "error.h"
#include "hooks.h"

namespace vellum {
namespace {

// Where a write to `path` must land: the path itself, or the final target of
// a chain of symbolic links, so that writing replaces the target and keeps
// the link. Returns 0 when the result would not fit, or when the chain is
// longer than the kernel follows (a loop).
int resolve_write_target(const char *path, char *out, size_t cap) {
  if (strlen(path) >= cap) return 0;
  strcpy(out, path);
  for (int hops = 0; hops < 40; ++hops) {
    char link[PATH_MAX];
    ssize_t n = readlink(out, link, sizeof link - 1);
    if (n < 0) return 1;  // not a link (or gone): write here
    link[n] = '\0';
    if (link[0] == '/') {
      if (static_cast<size_t>(n) >= cap) return 0;
      memcpy(out, link, static_cast<size_t>(n) + 1);
    } else {
      char *slash = strrchr(out, '/');
      size_t dir_len = slash ? static_cast<size_t>(slash - out) + 1 : 0;
      if (dir_len + static_cast<size_t>(n) >= cap) return 0;
      memcpy(out + dir_len, link, static_cast<size_t>(n) + 1);
    }
  }
  return 0;
}

// Fills the six X's at `xs` with a fresh name part. The counter keeps the
// names of calls made at the same instant apart, across threads too.
void fill_temp_name(char *xs) {
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> s_counter{0};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t v = (uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 30)) * 0x9E3779B97F4A7C15ull +
               uint64_t(getpid()) * 0xBF58476D1CE4E5B9ull +
               s_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  for (int i = 0; i < 6; ++i, v /= 36) xs[i] = kDigits[v % 36];
}

// Creates a new named file for writing with `mode` (less the umask), filling
// the six X's at `xs` until the name does not exist yet.
int create_temp_file(char *path, char *xs, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_temp_name(xs);
    const int fd = VELLUM_OPEN(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Opens an unnamed file in the folder `dir` (O_TMPFILE): if the process dies
// before the file is linked, nothing is left. Fails with EOPNOTSUPP where
// the kernel or file system has no such files, or where /proc, through
// which the file is linked, is missing.
int open_unnamed_file(const char *dir, mode_t mode) {
#ifdef O_TMPFILE
  if (access("/proc/self/fd", X_OK) == 0) {
    const int fd = VELLUM_OPEN(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // Kernels before O_TMPFILE see O_DIRECTORY and refuse with EISDIR.
    if (fd >= 0 || (errno != EISDIR && errno != EINVAL && errno != EOPNOTSUPP)) return fd;
  }
#else
  (void)dir;
  (void)mode;
#endif
  errno = EOPNOTSUPP;
  return -1;
}

// Gives the unnamed file `fd` a fresh name, filling the six X's at `xs`.
int link_unnamed_file(int fd, char *path, char *xs) {
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_temp_name(xs);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 1;
    if (errno != EEXIST) return 0;
  }
  return 0;
}

// Gives the finished file `fd` (unnamed, or named `temp`) the name `target`
// only while nothing is at that name: linkat of the unnamed file, or a
// rename that never replaces. Exactly one of any number of writers racing
// for one new name gets it; the others fail with EEXIST.
int name_exclusively(int fd, bool named, const char *temp, const char *target) {
  if (!named) {
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, AT_FDCWD, target, AT_SYMLINK_FOLLOW) == 0;
  }
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return 1;
  if (errno != EINVAL && errno != ENOSYS) return 0;
#endif
  // A file system without RENAME_NOREPLACE: a hard link is exclusive too.
  if (link(temp, target) != 0) return 0;
  unlink(temp);
  return 1;
}

// Why a write failed, for the message: an errno, or a text of its own.
struct write_failure {
  int error = 0;
  const char *text = nullptr;
  bool give_up = false;  // the fill abandoned the output: no failure
};

int write_image_file(const char *path, sink_fill *fill, void *ctx, const write_rules &rules,
                     write_failure *why) {
  char target[PATH_MAX];
  // Without following, the name itself is written (and a link there refused).
  if (rules.follow_links && rules.replace) {
    if (!resolve_write_target(path, target, sizeof target)) return 0;
  } else {
    if (strlen(path) >= sizeof target) return 0;
    strcpy(target, path);
  }
  const char *slash = strrchr(target, '/');
  size_t dir_len = slash ? static_cast<size_t>(slash - target) + 1 : 0;
  static const char kTempName[] = ".vellum-XXXXXX";
  char temp[PATH_MAX];
  if (dir_len + sizeof kTempName > sizeof temp) return 0;
  memcpy(temp, target, dir_len);
  temp[dir_len] = '\0';  // the folder, for the unnamed file
  char *const xs = temp + dir_len + sizeof kTempName - 7;

  bool replacing = false;
  struct stat st;
  if (lstat(target, &st) == 0) {
    if (!rules.replace) {
      why->error = EEXIST;  // anything at the name, a link included, is kept
      return 0;
    }
    if (S_ISLNK(st.st_mode) && !rules.follow_links) {
      why->text = "a symbolic link, not followed";
      return 0;
    }
  }
  if (stat(target, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return 0;  // never replace a folder or device
    // A read-only file stays read-only, whoever runs: root too, which
    // access() alone would let through.
    if (!(st.st_mode & S_IWUSR) || access(target, W_OK) != 0) return 0;
    replacing = true;
  } else if (errno != ENOENT) {
    return 0;  // a link loop, a path through a file, a folder we may not search
  }
  const mode_t create_mode = replacing ? 0600 : 0666;

  bool named = false;  // whether the temporary file has a name to remove
  int fd = open_unnamed_file(dir_len ? temp : ".", create_mode);
  memcpy(temp + dir_len, kTempName, sizeof kTempName);
  if (fd < 0) {
    if (errno != EOPNOTSUPP) {
      if (errno == ENOSPC || errno == EDQUOT) why->error = errno;
      return 0;
    }
    fd = create_temp_file(temp, xs, create_mode);
    if (fd < 0) {
      if (errno == ENOSPC || errno == EDQUOT) why->error = errno;
      return 0;
    }
    named = true;
  }

  // Ownership first: a change of owner clears set-user-ID bits. Where the
  // process may not give the file away, it keeps at least the group if it
  // may, and is otherwise owned by the caller.
  int ok = 1;
  if (replacing) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      if (errno != EPERM) ok = 0;
      else if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) ok = 0;
    }
    ok = ok && fchmod(fd, st.st_mode & 07777) == 0;
  }
  FILE *f = ok ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    close(fd);
    if (named) unlink(temp);
    return 0;
  }
  VELLUM_BEFORE_IMAGE_DATA(fd);
  write_sink sink = {f, 0, nullptr};
  ok = fill(&sink, ctx);
  ok = ok && !sink.failed && !sink.give_up;
  why->give_up = sink.give_up;
  if (sink.error) why->error = sink.error;
  if (sink.why) why->text = sink.why;
  // On disk before it takes the target's name: a power cut after this call
  // returned never leaves a short file in place of the replaced one.
  if (ok && fflush(f) != 0) ok = 0, why->error = errno;
  if (ok && VELLUM_FSYNC(fd) != 0) ok = 0, why->error = errno;
  if (ok && rules.replace && !named) {
    named = link_unnamed_file(fd, temp, xs);
    if (!named) ok = 0, why->error = errno;
  }
  if (ok && !rules.replace) {
    ok = name_exclusively(fd, named, temp, target);
    if (ok) named = false;  // the temporary name, if any, is gone
    else why->error = errno;
  }
  if (fclose(f) != 0 && ok) ok = 0, why->error = errno;
  if (ok && rules.replace && rename(temp, target) != 0) ok = 0, why->error = errno;
  if (!ok && named) unlink(temp);
  return ok;
}

// An image and how to encode it: the sink_fill of save_image and
// encode_to_memory.
struct image_fill {
  const rgba_image *image;
  int format_code;
  const color_profile *profile;
  const encode_options *options;
};

int fill_with_image(write_sink *sink, void *ctx) {
  const image_fill *f = static_cast<const image_fill *>(ctx);
  return encode_image(sink, f->image, f->format_code, f->profile, f->options);
}

}  // namespace

int save_filled(const char *path, sink_fill *fill, void *ctx, const write_rules &rules) {
  write_failure why;
  if (!write_image_file(path, fill, ctx, rules, &why)) {
    if (why.give_up) return -1;
    const char *reason = why.text ? why.text : why.error ? strerror(why.error) : nullptr;
    if (reason)
      set_err_kind(VELLUM_ERROR_OUTPUT, "failed to write image to %s (%s)", path, reason);
    else
      set_err_kind(VELLUM_ERROR_OUTPUT, "failed to write image to %s", path);
    return 0;
  }
  return 1;
}

int fill_to_memory(sink_fill *fill, void *ctx, void **out, size_t *out_size) {
  write_sink sink = {nullptr, 0, nullptr};
  if (!fill(&sink, ctx) || sink.failed || sink.give_up) {
    VELLUM_FREE(sink.mem);
    if (sink.give_up) return -1;
    if (sink.why)
      set_err_kind(VELLUM_ERROR_OUTPUT, "failed to encode image (%s)", sink.why);
    else
      set_err_kind(VELLUM_ERROR_OUTPUT, "failed to encode image");
    return 0;
  }
  // A tight block for the caller (the sink grew it by half again at times).
  void *tight = VELLUM_REALLOC(sink.mem, std::max<size_t>(sink.mem_size, 1));
  *out = tight ? tight : sink.mem;
  *out_size = sink.mem_size;
  return 1;
}

int save_image(const char *path, const rgba_image *image, int format_code,
               const color_profile *profile, const encode_options *options,
               const write_rules &rules) {
  image_fill f = {image, format_code, profile, options};
  return save_filled(path, fill_with_image, &f, rules);
}

int encode_to_memory(const rgba_image *image, int format_code, const color_profile *profile,
                     const encode_options *options, void **out, size_t *out_size) {
  image_fill f = {image, format_code, profile, options};
  return fill_to_memory(fill_with_image, &f, out, out_size);
}

}  // namespace vellum
