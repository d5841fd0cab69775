// `vellum text` and `vellum image`: one file, possibly from standard input
// or to standard output through a private temporary folder.
#include "commands.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Copies standard input into the area; "" with a message on failure.
std::string stdin_file(TempArea *tmp, const char *name, std::string *error) {
  std::string p = tmp->path(name);
  if (p.empty()) {
    *error = std::string("cannot create a temporary folder (") + strerror(errno) + ")";
    return "";
  }
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::string why;
  if (fd < 0 || !copy_fd(STDIN_FILENO, fd, &why)) {
    *error = "cannot read standard input (" + (fd < 0 ? std::string(strerror(errno)) : why) + ")";
    if (fd >= 0) close(fd);
    return "";
  }
  close(fd);
  return p;
}

void replace_all(std::string *s, const std::string &from, const std::string &to) {
  if (from.empty()) return;
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
    s->replace(at, from.size(), to);
}

int fail(const std::string &message) {
  fprintf(stderr, "vellum: %s\n", shown(message).c_str());
  return 1;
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
  stop_at_once(true);  // nothing is written while standard input is read
  if (in == "-" && (in = stdin_file(&tmp, "input", &error)).empty()) return fail(error);
  if (watermark == "-" && (watermark = stdin_file(&tmp, "watermark", &error)).empty())
    return fail(error);
  stop_at_once(false);
  if (!text && !vellum_set(inv.settings.get(), "logo", watermark.c_str()))
    return fail(vellum_last_error());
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
    if (inv.watermark == "-") replace_all(&error, watermark, "(standard input)");
    if (inv.output == "-") replace_all(&error, out, "(standard output)");
  }
  tmp.remove_all();
  if (!ok) fprintf(stderr, "vellum: %s\n", shown(error).c_str());
  if (g_stop_signal) die_by_stop_signal();
  return ok ? 0 : 1;
}

}  // namespace tool
