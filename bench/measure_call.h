// What one vellum call costs, measured in a child process: used by the
// measuring scripts in scripts/ (measure-hostile.sh, measure-arguments.sh).
//
// The child runs under an address-space limit and a 120 s alarm, so a call
// that would take the whole machine fails or is killed instead; its peak
// resident set, peak address space (VmPeak: buffers allocated but never
// touched do not show in the resident set), wall and CPU time come back.
#ifndef VELLUM_MEASURE_CALL_H
#define VELLUM_MEASURE_CALL_H

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "vellum.h"

struct call_cost {
  bool reported = false;  // the child returned its result
  int rc = 0;             // the call's return value
  std::string message;    // vellum_last_error() after the call
  int signal = 0;         // what ended a child that did not report
  double rss_mib = 0, vm_peak_mib = 0, seconds = 0, cpu_seconds = 0;
};

inline call_cost measure_call(const std::function<int()> &call, rlim_t address_space) {
  call_cost cost;
  int fds[2];
  if (pipe(fds) != 0) _exit(2);
  timeval t0, t1;
  gettimeofday(&t0, nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const rlimit lim = {address_space, address_space};
    setrlimit(RLIMIT_AS, &lim);
    alarm(120);
    const int rc = call();
    long vm_peak_kb = 0;
    if (FILE *st = fopen("/proc/self/status", "r")) {
      char line[256];
      while (fgets(line, sizeof line, st))
        if (sscanf(line, "VmPeak: %ld", &vm_peak_kb) == 1) break;
      fclose(st);
    }
    char msg[700];
    snprintf(msg, sizeof msg, "%d %ld %s", rc, vm_peak_kb, vellum_last_error());
    _exit(write(fds[1], msg, strlen(msg)) < 0 ? 3 : 0);
  }
  close(fds[1]);
  char msg[700] = {0};
  const ssize_t got = read(fds[0], msg, sizeof msg - 1);
  close(fds[0]);
  int status = 0;
  rusage ru;
  wait4(pid, &status, 0, &ru);
  gettimeofday(&t1, nullptr);
  cost.seconds = (t1.tv_sec - t0.tv_sec) + (t1.tv_usec - t0.tv_usec) / 1e6;
  cost.cpu_seconds = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
                     (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  cost.rss_mib = ru.ru_maxrss / 1024.0;
  if (got > 0) {
    char *rest = msg;
    cost.reported = true;
    cost.rc = int(strtol(rest, &rest, 10));
    cost.vm_peak_mib = strtol(rest, &rest, 10) / 1024.0;
    cost.message = *rest == ' ' ? rest + 1 : rest;
  } else if (WIFSIGNALED(status)) {
    cost.signal = WTERMSIG(status);
  }
  return cost;
}

#endif
