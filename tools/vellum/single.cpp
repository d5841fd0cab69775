// `vellum text` and `vellum image`: one file, possibly from standard input
// (read into memory) or to standard output (through memory, or a private
// temporary folder when the input is a file).
#include "commands.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "report.h"
#include "signals.h"
#include "stamp.h"

namespace tool {

namespace {

bool copy_fd(int from, int to, std::string *error) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return *error = strerror(errno), false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return *error = strerror(errno), false;
      done += w;
    }
  }
}

// A private folder (mode 0700) for standard input and output, removed with
// its files when the command ends, however it ends.
class TempArea {
 public:
  ~TempArea() { remove_all(); }

  // The path of `name` in the folder, made on first use; "" on failure.
  std::string path(const std::string &name) {
    if (dir_.empty()) {
      const char *base = getenv("TMPDIR");
      std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vellum-XXXXXX";
      if (!mkdtemp(&tmpl[0])) return "";
      dir_ = tmpl;
      track_temp_path(dir_.c_str(), true);
    }
    std::string p = dir_ + "/" + name;
    track_temp_path(p.c_str(), false);
    files_.push_back(p);
    return p;
  }

  void remove_all() {
    untrack_temp_paths();
    for (const std::string &f : files_) unlink(f.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
    files_.clear();
    dir_.clear();
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// Standard input, read into memory: an unnamed in-memory file (memfd), so
// nothing reaches a disk and nothing outlives the process, however it ends.
// At most the library's input limit of 2^31 - 1 bytes is taken, and at most
// one byte more is read to tell that the input is longer.
class StdinData {
 public:
  ~StdinData() {
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }

  bool read_all(std::string *error) {
    fd_ = memfd_create("vellum-stdin", MFD_CLOEXEC);
    if (fd_ < 0) return system_error(error);
    const size_t limit = input_limit();
    char buf[65536];
    for (;;) {
      const size_t want = std::min(sizeof buf, limit + 1 - size_);
      ssize_t n = read(STDIN_FILENO, buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error(error);
      if (n == 0) break;
      if (size_ + size_t(n) > limit) {
        *error = "standard input is larger than " + std::to_string(limit) +
                 " bytes, the most an input may have";
        return false;
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(fd_, buf + done, size_t(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return system_error(error);
        done += w;
      }
      size_ += size_t(n);
    }
    if (size_ > 0) {
      void *p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (p == MAP_FAILED) return system_error(error);
      data_ = p;
    }
    return true;
  }

  const void *data() const { return data_ ? data_ : ""; }
  size_t size() const { return size_; }
  // A path the library can open the bytes by.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  static bool system_error(std::string *error) {
    *error = std::string("cannot read standard input (") + strerror(errno) + ")";
    return false;
  }

  // 2^31 - 1, lowered by VELLUM_TEST_STDIN_LIMIT for the tests alone, which
  // cannot stream 2 GiB.
  static size_t input_limit() {
    size_t limit = 0x7FFFFFFF;
    if (const char *t = getenv("VELLUM_TEST_STDIN_LIMIT")) {
      char *end = nullptr;
      const unsigned long long v = strtoull(t, &end, 10);
      if (end != t && *end == '\0' && v < limit) limit = size_t(v);
    }
    return limit;
  }

  int fd_ = -1;
  void *data_ = nullptr;
  size_t size_ = 0;
};

void replace_all(std::string *s, const std::string &from, const std::string &to) {
  if (from.empty()) return;
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
    s->replace(at, from.size(), to);
}

int fail(const std::string &message) {
  fprintf(stderr, "vellum: %s\n", shown(message).c_str());
  return 1;
}

// Standard input to standard output, all in memory.
int stamp_memory(const Invocation &inv, const StdinData &input) {
  void *bytes = nullptr;
  size_t n = 0;
  if (!vellum_stamp_memory(inv.settings.get(), input.data(), input.size(), &bytes, &n)) {
    std::string error = vellum_last_error();
    // The library names no path for bytes; say where they came from.
    const std::string decode = "cannot decode image (";
    if (error.compare(0, decode.size(), decode) == 0)
      error.insert(decode.size() - 1, "(standard input) ");
    if (g_stop_signal) die_by_stop_signal();
    return fail(error);
  }
  set_handler(SIGPIPE, SIG_IGN);
  std::string why;
  bool ok = true;
  for (size_t done = 0; done < n;) {
    ssize_t w = write(STDOUT_FILENO, static_cast<char *>(bytes) + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      why = strerror(errno);
      ok = false;
      break;
    }
    done += size_t(w);
  }
  vellum_free(bytes);
  if (g_stop_signal) die_by_stop_signal();
  return ok ? 0 : fail("cannot write to standard output (" + why + ")");
}

}  // namespace

int run_single(const Invocation &inv) {
  const bool text = inv.cmd == CMD_TEXT;
  if (inv.dry_run) {
    struct stat st;
    if (inv.no_clobber && lstat(inv.output.c_str(), &st) == 0)
      fprintf(stderr, "vellum: not replacing %s: it exists (--no-clobber)\n",
              shown(inv.output).c_str());
    else
      printf("%s -> %s\n", shown(inv.input).c_str(), shown(inv.output).c_str());
    return 0;
  }
  catch_stop_signals();
  TempArea tmp;
  Stamp stamp;
  stamp.settings = inv.settings.get();
  std::string in = inv.input, out = inv.output, error, watermark = inv.watermark;
  StdinData stdin_data;
  stop_at_once(true);  // nothing is written while standard input is read
  if ((in == "-" || watermark == "-") && !stdin_data.read_all(&error)) return fail(error);
  stop_at_once(false);
  if (watermark == "-") {
    if (!vellum_set_data(inv.settings.get(), "logo", stdin_data.data(), stdin_data.size()))
      return fail(vellum_last_error());
  } else if (!text && !vellum_set(inv.settings.get(), "logo", watermark.c_str())) {
    return fail(vellum_last_error());
  }
  if (g_stop_signal) die_by_stop_signal();
  if (in == "-" && out == "-") return stamp_memory(inv, stdin_data);
  if (in == "-") in = stdin_data.path();
  if (g_stop_signal) die_by_stop_signal();
  if (out == "-") {
    out = tmp.path(inv.format.empty() ? "output" : "output." + inv.format);
    if (out.empty())
      return fail(std::string("cannot create a temporary folder (") + strerror(errno) + ")");
  }
  struct stat st;
  if (inv.no_clobber && lstat(out.c_str(), &st) == 0) {
    fprintf(stderr, "vellum: not replacing %s: it exists (--no-clobber)\n", shown(out).c_str());
    return 0;
  }
  bool ok = stamp.apply(in, out, &error);
  if (!ok && inv.no_clobber && is_exists_failure(error, out)) {  // another run named it first
    tmp.remove_all();
    fprintf(stderr, "vellum: not replacing %s: it exists (--no-clobber)\n", shown(out).c_str());
    return 0;
  }
  if (ok && inv.output == "-") {
    int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why = fd < 0 ? strerror(errno) : "";
    set_handler(SIGPIPE, SIG_IGN);
    if (fd < 0 || !copy_fd(fd, STDOUT_FILENO, &why)) {
      ok = false;
      error = "cannot write to standard output (" + why + ")";
    }
    if (fd >= 0) close(fd);
  }
  if (!ok) {
    if (inv.input == "-") replace_all(&error, in, "(standard input)");
    if (inv.output == "-") replace_all(&error, out, "(standard output)");
  }
  tmp.remove_all();
  if (!ok) fprintf(stderr, "vellum: %s\n", shown(error).c_str());
  if (g_stop_signal) die_by_stop_signal();
  return ok ? 0 : 1;
}

}  // namespace tool
