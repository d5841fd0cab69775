// Running the `vellum` program in tests: arguments in, exit status, signal,
// standard output and standard error out; and the fixture pictures.
#ifndef VELLUM_TEST_CLI_SUPPORT_H
#define VELLUM_TEST_CLI_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

#ifndef VELLUM_CLI
#error "VELLUM_CLI must name the vellum program"
#endif

namespace cli {

// "n" + std::to_string(i) + ".png", built step by step: GCC 12 reports a
// false -Wrestrict on the one-expression form.
inline std::string numbered(const char *prefix, int i, const char *suffix) {
  std::string s = prefix;
  s += std::to_string(i);
  s += suffix;
  return s;
}

using Args = std::vector<std::string>;

struct Result {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when it was killed
  std::string out, err;
};

inline std::string slurp(const std::string &path) {
  std::vector<uint8_t> b = vt::read_bytes(path);
  return std::string(b.begin(), b.end());
}

inline std::string read_fd(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  return s;
}

struct RunOptions {
  bool own_group = false;               // child leads a new process group
  int stderr_fd = -1;                   // give the child this as fd 2
  std::function<void(pid_t)> while_running;  // called after the start
  std::string stdin_path = "/dev/null";      // the child's standard input
};

// Runs the tool with stdout and stderr captured in files.
inline Result run(const Args &args, const RunOptions &opt = RunOptions()) {
  vt::TempDir cap;
  const std::string out_path = cap / "out", err_path = cap / "err";
  std::vector<std::string> argv_s = {VELLUM_CLI};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : argv_s) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (opt.own_group) setpgid(0, 0);
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = opt.stderr_fd >= 0 ? opt.stderr_fd
                               : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open(opt.stdin_path.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (opt.own_group) setpgid(pid, pid);  // whichever of the two runs first
  if (opt.while_running) opt.while_running(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Result r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = slurp(out_path);
  if (opt.stderr_fd < 0) r.err = slurp(err_path);
  return r;
}

inline std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A picture with enough structure that a stamp shows in every region.
inline vt::Image picture(int w, int h, int seed) {
  vt::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.set(x, y, uint8_t((x * 3 + seed * 40) & 255), uint8_t((y * 2 + seed * 15) & 255),
              uint8_t(((x ^ y) + seed) & 255), 255);
  return img;
}

inline vt::Image logo() {
  vt::Image img(40, 30, 0x00000000);
  for (int y = 5; y < 25; ++y)
    for (int x = 4; x < 36; ++x) img.set(x, y, 200, 30, uint8_t(x * 6), uint8_t(120 + y * 5));
  return img;
}

inline bool same_bytes(const std::string &a, const std::string &b) {
  return vt::file_exists(a) && vt::file_exists(b) && vt::read_bytes(a) == vt::read_bytes(b);
}

}  // namespace cli

#endif
