// Stop signals and the `vellum` tool: a first Ctrl-C or SIGTERM lets every
// file in hand finish and stops cleanly; a second one ends the run at once;
// a worker killed inside a file costs only that file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "test_support.h"
#include "vellum.h"

namespace {

using namespace cli;

// ---------------------------------------------------------------------------
// Interrupts
// ---------------------------------------------------------------------------

class CliBatchInterrupt : public ::testing::Test {
 protected:
  static constexpr int kFiles = 60;
  void SetUp() override {
    in_ = dir_ / "in";
    out_ = dir_ / "out";
    ASSERT_EQ(mkdir(in_.c_str(), 0755), 0);
    // Big enough that a file takes a while, so the stop lands mid-batch.
    for (int i = 0; i < kFiles; ++i)
      ASSERT_TRUE(vt::write_jpg(in_ + "/p" + std::to_string(i) + ".jpg", picture(1600, 1200, i), 90));
  }

  void wait_for_first_output() {
    for (int i = 0; i < 2000 && vt::list_dir(out_).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Every finished file is whole and equal to the library's own result;
  // no temporary file is left behind.
  void expect_only_whole_files(size_t written) {
    std::vector<std::string> names = vt::list_dir(out_);
    EXPECT_EQ(names.size(), written);
    for (const std::string &n : names) {
      EXPECT_NE(n.rfind(".vellum-", 0), 0u) << "temporary file left: " << n;
      const std::string ref = dir_ / ("ref-" + n);
      ASSERT_EQ(vellum_text((in_ + "/" + n).c_str(), ref.c_str(), "Stop", 32,
                            VELLUM_POS_BOTTOM_RIGHT, 0.5f, 0.0f, 255, 255, 255),
                1);
      EXPECT_TRUE(same_bytes(out_ + "/" + n, ref)) << n;
    }
  }

  // Parses "vellum: interrupted: W written, F failed, L not processed".
  static bool parse_interrupted(const std::string &err, size_t *w, size_t *f, size_t *l) {
    size_t at = err.find("vellum: interrupted: ");
    if (at == std::string::npos) return false;
    return sscanf(err.c_str() + at, "vellum: interrupted: %zu written, %zu failed, %zu not processed",
                  w, f, l) == 3;
  }

  vt::TempDir dir_;
  std::string in_, out_;
};

TEST_F(CliBatchInterrupt, CtrlCToTheGroupStopsCleanly) {
  RunOptions opt;
  opt.own_group = true;
  pid_t group = 0;
  opt.while_running = [&](pid_t pid) {
    group = pid;
    wait_for_first_output();
    kill(-pid, SIGINT);  // what the terminal does on Ctrl-C
  };
  Result r = run({"batch", in_, out_, "Stop", "--size", "32", "--jobs", "4"}, opt);
  EXPECT_EQ(r.signal, SIGINT);
  // The tool waited for its workers: nothing of the group is left.
  EXPECT_EQ(kill(-group, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  size_t w = 0, f = 0, l = 0;
  ASSERT_TRUE(parse_interrupted(r.err, &w, &f, &l)) << r.err;
  EXPECT_EQ(f, 0u);
  EXPECT_GT(l, 0u);
  EXPECT_EQ(w + f + l, size_t(kFiles));
  expect_only_whole_files(w);
}

TEST_F(CliBatchInterrupt, SigtermToTheToolAloneStopsCleanly) {
  for (const char *jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    RunOptions opt;
    opt.own_group = true;
    pid_t group = 0;
    opt.while_running = [&](pid_t pid) {
      group = pid;
      wait_for_first_output();
      kill(pid, SIGTERM);
    };
    Result r = run({"batch", in_, out_, "Stop", "--size", "32", "--jobs", jobs}, opt);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(kill(-group, 0), -1);
    size_t w = 0, f = 0, l = 0;
    ASSERT_TRUE(parse_interrupted(r.err, &w, &f, &l)) << r.err;
    EXPECT_GT(l, 0u);
    expect_only_whole_files(w);
    for (const std::string &n : vt::list_dir(out_)) remove((out_ + "/" + n).c_str());
  }
}

// Child processes of `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> kids;
  DIR *d = opendir("/proc");
  if (!d) return kids;
  while (struct dirent *e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state;
    int ppid;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      kids.push_back(pid);
  }
  closedir(d);
  return kids;
}

TEST_F(CliBatchInterrupt, AWorkerKilledMidFileCostsOnlyThatFile) {
  RunOptions opt;
  opt.own_group = true;
  opt.while_running = [&](pid_t pid) {
    wait_for_first_output();
    std::vector<pid_t> kids = children_of(pid);
    ASSERT_FALSE(kids.empty());
    kill(kids[0], SIGKILL);
  };
  Result r = run({"batch", in_, out_, "Stop", "--size", "32", "--jobs", "2"}, opt);
  // The killed worker's file is reported as failed; a replacement worker
  // does all the others.
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> got = lines(r.err);
  ASSERT_EQ(got.size(), 2u) << r.err;
  EXPECT_EQ(got[1], "vellum: " + std::to_string(kFiles - 1) + " written, 1 failed");
  const std::string lost_prefix = "vellum: " + in_ + "/";
  const std::string lost_suffix = ": worker process killed by signal 9 (Killed)";
  ASSERT_EQ(got[0].rfind(lost_prefix, 0), 0u) << got[0];
  ASSERT_GT(got[0].size(), lost_prefix.size() + lost_suffix.size());
  EXPECT_EQ(got[0].substr(got[0].size() - lost_suffix.size()), lost_suffix);
  const std::string lost =
      got[0].substr(lost_prefix.size(), got[0].size() - lost_prefix.size() - lost_suffix.size());
  // Every other file is there under its final name (the killed one may have
  // left only a temporary file).
  std::set<std::string> finals;
  for (const std::string &n : vt::list_dir(out_))
    if (n.rfind(".vellum-", 0) != 0) finals.insert(n);
  finals.erase(lost);  // present only if the kill came right after its rename
  EXPECT_EQ(finals.size(), size_t(kFiles - 1));
}

TEST_F(CliBatchInterrupt, WorkersStoppedBySigtermAreReplaced) {
  // A SIGTERM that reaches only the workers stops each after its current
  // file; the tool starts new workers and still writes every file.
  RunOptions opt;
  opt.own_group = true;
  size_t signalled = 0;
  opt.while_running = [&](pid_t pid) {
    wait_for_first_output();
    for (pid_t kid : children_of(pid)) signalled += kill(kid, SIGTERM) == 0;
  };
  Result r = run({"batch", in_, out_, "Stop", "--size", "32", "--jobs", "3"}, opt);
  EXPECT_GT(signalled, 0u);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "vellum: " + std::to_string(kFiles) + " written, 0 failed\n");
  EXPECT_EQ(vt::list_dir(out_).size(), size_t(kFiles));
}

// Pixels from a linear congruential generator: no two rows alike.
vt::Image noise(int w, int h, int seed) {
  vt::Image img(w, h);
  uint32_t s = 0x9E3779B9u * uint32_t(seed + 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      img.set(x, y, uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), 255);
    }
  return img;
}

// Polls `done` every millisecond until it holds, for at most a minute (a
// bound for a broken build, not a timing assumption). Returns whether it held.
bool wait_until(const std::function<bool()> &done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Whether a process of the group `pgid` has a file in `folder` open: the
// temporary file of an output being written (unnamed or named).
bool writing_into(pid_t pgid, const std::string &folder) {
  DIR *proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (struct dirent *e = readdir(proc)) {
    if (found || e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    // Field 5 of stat is the process group; the name (field 2) ends at ')'.
    const std::string stat = slurp(base + "/stat");
    const size_t paren = stat.rfind(')');
    int pgrp = 0;
    if (paren == std::string::npos || sscanf(stat.c_str() + paren + 1, " %*c %*d %d", &pgrp) != 1 ||
        pgrp != pgid)
      continue;
    for (const std::string &fd : vt::list_dir(base + "/fd")) {
      char target[4096];
      const ssize_t n = readlink((base + "/fd/" + fd).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, size_t(n)).rfind(folder + "/", 0) == 0) found = true;
    }
  }
  closedir(proc);
  return found;
}

// Whether `sig` is still pending for process `pid` (not yet taken by it).
bool signal_pending(pid_t pid, int sig) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
    if (mask & (1ull << (sig - 1))) return true;
  }
  return false;
}

// A second stop signal (Ctrl-C twice, or SIGTERM after SIGINT) ends the run
// at once, in the middle of a file, and leaves no file behind: neither
// under the output name nor a temporary one.
TEST(CliStop, ASecondStopSignalEndsTheRunAtOnce) {
  vt::TempDir dir;
  const std::string in = dir / "in";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  // BMP data under .png names: quick to make, slow to write as PNG (seconds:
  // noise defeats the deflate coder's matches, where a smooth picture
  // compresses in well under the half second before the second signal).
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(vt::write_bmp(in + "/" + numbered("p", i, ".png"), noise(4000, 3000, i)));
  struct Case {
    Args args;
    int second;          // the second signal
    bool to_group;       // sent to the whole group, as the terminal does
  };
  const std::string out = dir / "out";
  // Where the file system has no unnamed files (O_TMPFILE), the library
  // writes a named temporary file, which a kill can leave.
  int probe = open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
  const bool unnamed_files = probe >= 0;
  if (probe >= 0) close(probe);
  const std::vector<Case> cases = {
      {{"text", in + "/p0.png", out + "/p0.png", "Hi"}, SIGINT, true},
      {{"text", in + "/p0.png", out + "/p0.png", "Hi"}, SIGTERM, false},
      {{"batch", in, out, "Hi", "--jobs", "2"}, SIGINT, true},
      {{"batch", in, out, "Hi", "--jobs", "2"}, SIGTERM, false},
      {{"batch", in, out, "Hi", "--jobs", "1"}, SIGINT, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " then signal " + std::to_string(c.second));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    RunOptions opt;
    opt.own_group = true;
    pid_t group = 0;
    bool in_first_file = false;
    opt.while_running = [&](pid_t pid) {
      group = pid;
      // Events, not times: a temporary output file is open (the first file
      // is being written, which takes seconds), then the first signal has
      // been taken by the tool, so the second is not merged into it.
      in_first_file = wait_until([&] { return writing_into(pid, out); });
      kill(-pid, SIGINT);
      wait_until([&] { return !signal_pending(pid, SIGINT); });
      kill(c.to_group ? -pid : pid, c.second);
    };
    Result r = run(c.args, opt);
    ASSERT_TRUE(in_first_file) << "no output was ever started";
    EXPECT_EQ(r.signal, c.second);
    EXPECT_EQ(kill(-group, 0), -1) << "a worker outlived the tool";
    std::vector<std::string> left = vt::list_dir(out);
    if (!unnamed_files)  // the library's named fallback may remain
      left.erase(std::remove_if(left.begin(), left.end(),
                                [](const std::string &n) { return n.rfind(".vellum-", 0) == 0; }),
                 left.end());
    EXPECT_EQ(left, std::vector<std::string>{}) << "a file was finished or left";
    ASSERT_EQ(system(("rm -rf '" + out + "'").c_str()), 0);
  }
}

}  // namespace
