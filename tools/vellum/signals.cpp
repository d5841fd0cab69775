#include "signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace tool {

const int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t g_stop_signal = 0;
int g_wake_fd = -1;

namespace {

// Read by the signal handler; written only with the stop signals blocked
// or as single int stores.
volatile sig_atomic_t g_workers[kMaxJobs];
constexpr int kMaxTemps = 4;
char g_temp_paths[kMaxTemps][4096];
volatile sig_atomic_t g_temp_is_folder[kMaxTemps];
volatile sig_atomic_t g_temp_count = 0;
volatile sig_atomic_t g_at_once = 0;

// Ends the process by `sig` itself, so the parent sees the signal: restores
// the default action, unblocks it and raises it. Async-signal-safe.
[[noreturn]] void die_by(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

[[noreturn]] void stop_now(int sig) {
  for (volatile sig_atomic_t &w : g_workers)
    if (w > 0) kill(static_cast<pid_t>(w), SIGKILL);
  for (volatile sig_atomic_t &w : g_workers) {
    if (w <= 0) continue;
    while (waitpid(static_cast<pid_t>(w), nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (int i = g_temp_count - 1; i >= 0; --i)
    g_temp_is_folder[i] ? rmdir(g_temp_paths[i]) : unlink(g_temp_paths[i]);
  die_by(sig);
}

void on_stop_signal(int sig) {
  if (g_stop_signal || g_at_once) stop_now(sig);
  g_stop_signal = sig;
  if (g_wake_fd >= 0) {
    int saved = errno;
    ssize_t ignored = write(g_wake_fd, "", 1);
    (void)ignored;
    errno = saved;
  }
}

}  // namespace

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // One handler runs at a time, so a second signal waits for the first.
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void stop_at_once(bool on) { g_at_once = on; }

void catch_stop_signals() {
  for (int sig : kStopSignals) set_handler(sig, on_stop_signal);
}

void track_worker(pid_t pid) {
  for (volatile sig_atomic_t &w : g_workers) {
    if (w == 0) {
      w = pid;
      return;
    }
  }
}

void untrack_worker(pid_t pid) {
  for (volatile sig_atomic_t &w : g_workers)
    if (w == pid) w = 0;
}

void track_temp_path(const char *path, bool is_folder) {
  if (g_temp_count >= kMaxTemps || strlen(path) >= sizeof g_temp_paths[0]) return;
  strcpy(g_temp_paths[g_temp_count], path);
  g_temp_is_folder[g_temp_count] = is_folder;
  g_temp_count = g_temp_count + 1;
}

void untrack_temp_paths() { g_temp_count = 0; }

[[noreturn]] void die_by_stop_signal() {
  int sig = g_stop_signal;
  fflush(stdout);
  fflush(stderr);
  die_by(sig);
}

}  // namespace tool
