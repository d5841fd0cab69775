/*
 * Makes names and messages printable, looks up why a library call failed, and keeps a batch's
 * counters and lines on standard error. The reason is found after the event by testing the path
 * named in the message, so it reflects the file system at that later moment. Reporter escapes
 * names and messages as it prints them, so callers pass them raw. On a terminal a progress line
 * without a newline stays at the bottom: it is erased before other output and then redrawn.
 */
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tool {

namespace {

void append_hex(std::string *out, unsigned char c) {
  char buf[5];
  snprintf(buf, sizeof buf, "\\x%02x", c);
  *out += buf;
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0.
size_t utf8_sequence(const std::string &s, size_t i, unsigned *cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the length. Continuation bytes, and C0 and C1, which could only start
  // overlong forms, give 0.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits: E2 80 AE starts with 2, then becomes 0x80, then 0x202E.
  unsigned v = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  // Smallest code point for each length, indexed by n; E0 80 80 decodes to 0, below 0x800, and is
  // refused as overlong.
  const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < min[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// C1 controls and the bidirectional overrides that reorder what follows.
bool is_hidden_control(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string read_reason(const std::string &path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return strerror(errno);
  struct stat st;
  std::string why;
  if (fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode))
      why = strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
      why = "not a regular file";
    else if (st.st_size == 0)
      why = "empty file";
  }
  close(fd);
  return why;
}

std::string write_reason(const std::string &path) {
  struct stat st;
  // Other stat errors fall through: a missing output is normal, and the directory checks below
  // explain the failure.
  if (stat(path.c_str(), &st) != 0 && errno == ELOOP) return strerror(ELOOP);
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return strerror(EISDIR);
  // The library never replaces a file without its owner's write bit.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (!(st.st_mode & S_IWUSR) || access(path.c_str(), W_OK) != 0))
    return "read-only file";
  size_t slash = path.rfind('/');
  // "out.png" gives ".", "/out.png" gives "/" and "a/b.png" gives "a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(dir.c_str(), &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return strerror(ENOTDIR);
  if (access(dir.c_str(), W_OK | X_OK) != 0) return strerror(errno);
  return "";
}

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

std::string shown(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Doubled so that a name containing the literal text \x1b differs from an escaped control
    // byte.
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(&out, c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      unsigned cp = 0;
      size_t n = utf8_sequence(s, i, &cp);
      if (n == 0) {
        // Only this byte is consumed; the scan resumes at the next, which may start a valid
        // sequence.
        append_hex(&out, c);
        ++i;
        continue;
      }
      for (size_t k = 0; k < n; ++k) {
        if (is_hidden_control(cp))
          append_hex(&out, static_cast<unsigned char>(s[i + k]));
        else
          out += s[i + k];
      }
      i += n;
    }
  }
  return out;
}

std::string with_reason(const std::string &message) {
  const char *kRead = "cannot read file: ", *kWrite = "failed to write image to ";
  std::string why;
  if (starts_with(message, kRead))
    why = read_reason(message.substr(strlen(kRead)));
  else if (starts_with(message, kWrite))
    why = write_reason(message.substr(strlen(kWrite)));
  // With no reason found, the message goes out unchanged.
  return why.empty() ? message : message + " (" + why + ")";
}

Reporter::Reporter(size_t total, bool verbose)
    : total_(total), verbose_(verbose), tty_(isatty(STDERR_FILENO) == 1) {
  draw();
}

void Reporter::written() {
  ++written_;
  ++done_;
  draw();
}

void Reporter::failed(const std::string &path, const std::string &message, bool at_run) {
  ++failed_;
  clear();
  fprintf(stderr, "vellum: %s: %s\n", shown(path).c_str(), shown(message).c_str());
  // A file refused during selection is not in total_; counting it as done could make unprocessed()
  // wrap below zero.
  if (at_run) ++done_;
  draw();
}

void Reporter::skipped(const std::string &path, const std::string &why, bool at_run) {
  ++skipped_;
  if (at_run) ++done_;
  if (verbose_) {
    clear();
    fprintf(stderr, "vellum: skipped %s (%s)\n", shown(path).c_str(), shown(why).c_str());
  }
  draw();
}

void Reporter::summary(bool interrupted, size_t other_shards) {
  clear();
  fprintf(stderr, "vellum: %s%zu written, %zu failed", interrupted ? "interrupted: " : "",
          written_, failed_);
  if (skipped_) fprintf(stderr, ", %zu skipped", skipped_);
  if (unprocessed()) fprintf(stderr, ", %zu not processed", unprocessed());
  if (other_shards) fprintf(stderr, " (%zu in other shards)", other_shards);
  fputc('\n', stderr);
  fflush(stderr);
}

void Reporter::draw() {
  if (!tty_) return;
  // The count never shrinks, so each redraw covers the previous text completely.
  fprintf(stderr, "\rvellum: %zu/%zu", done_, total_);
  fflush(stderr);
}

void Reporter::clear() {
  if (tty_) fputs("\r\033[K", stderr);
}

}  // namespace tool
