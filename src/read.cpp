/*
 * Loads a whole file into one heap block that passes to the caller; the inner function releases
 * what it holds and returns null on failure, and the outer one turns that null into the error
 * message.
 */
#include "read.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error.h"
#include "hooks.h"

namespace vellum {

namespace {

unsigned char *read_whole_file(const char *path, size_t *size, bool follow_links) {
  const int no_follow = follow_links ? 0 : O_NOFOLLOW;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | no_follow);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > INT_MAX) {
    close(fd);
    return nullptr;
  }
  size_t n = static_cast<size_t>(st.st_size);
  unsigned char *buf = static_cast<unsigned char *>(VELLUM_MALLOC(n));
  if (!buf) {
    close(fd);
    return nullptr;
  }
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    // A signal can interrupt the read before any byte arrives, so that case is retried; end of
    // file or another error ends the loop.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  // A file that shrank after fstat ends here, so a partly filled buffer is not returned.
  if (got < n) {
    VELLUM_FREE(buf);
    return nullptr;
  }
  *size = n;
  return buf;
}

}  // namespace

unsigned char *read_input_file(const char *path, size_t *size, bool follow_links) {
  unsigned char *data = path ? read_whole_file(path, size, follow_links) : nullptr;
  if (!data) set_err("cannot read file: %s", path ? path : "(null)");
  return data;
}

}  // namespace vellum
