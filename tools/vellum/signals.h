// Stop signals (SIGINT, SIGTERM, SIGHUP). The first asks for a clean stop:
// the file in hand is finished, nothing new is started. A second one ends
// the run at once: the tool kills its workers, removes its own temporary
// files and dies by that signal. The library writes each output into an
// unnamed temporary file that gets a name only when complete, so a call cut
// short leaves nothing behind.
#ifndef VELLUM_TOOL_SIGNALS_H
#define VELLUM_TOOL_SIGNALS_H

#include <signal.h>
#include <sys/types.h>

namespace tool {

extern const int kStopSignals[3];
extern volatile sig_atomic_t g_stop_signal;  // first stop signal received, or 0
extern int g_wake_fd;                        // written to on a stop signal, or -1

void set_handler(int sig, void (*handler)(int));
// While on, the first stop signal already ends the run at once (nothing is
// being written, e.g. while standard input is read).
void stop_at_once(bool on);
void catch_stop_signals();

// A worker process to kill, or one that has been reaped.
void track_worker(pid_t pid);
void untrack_worker(pid_t pid);
// A private temporary file or (last) folder to remove on an immediate stop.
void track_temp_path(const char *path, bool is_folder);
void untrack_temp_paths();

// After the work is wound down: die by the signal that asked for the stop,
// so that a calling shell sees the interrupt (status 128 + signal number).
[[noreturn]] void die_by_stop_signal();

}  // namespace tool

#endif
