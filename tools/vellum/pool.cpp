// Workers are processes: each reads file indexes (uint32) from its task pipe
// and answers each with one result record on its result pipe. End of file on
// the task pipe means "no more work": the parent closes it when the files run
// out or when it is told to stop, and the kernel closes it if the parent dies.
//
// Interrupts: batch workers ignore SIGINT (the terminal sends Ctrl-C to the
// whole process group) and treat SIGTERM/SIGHUP as "stop after this file";
// a second one ends them at once. The parent, on a first stop signal, hands
// out no more files, keeps reading results until each worker has finished
// its file and exited; on a second one it kills them (signals.cpp).
#include "pool.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "signals.h"

namespace tool {

Outcome BatchJob::process(size_t i, std::string *message) const {
  const Item &item = items[i];
  struct stat st;
  // Checked just before the file is started, to save the work; the library
  // checks again, exclusively, as it names the finished file.
  if (no_clobber && lstat(item.out.c_str(), &st) == 0) return OUTCOME_KEPT;
  if (stamp.apply(item.in, item.out, message)) return OUTCOME_WRITTEN;
  // Another run named it first: the library gives a new file its name only
  // while nothing is there.
  return no_clobber && is_exists_failure(*message, item.out) ? OUTCOME_KEPT : OUTCOME_FAILED;
}

void BatchJob::report(Reporter *rep, size_t i, Outcome outcome, const std::string &message) const {
  if (outcome == OUTCOME_WRITTEN)
    rep->written();
  else if (outcome == OUTCOME_KEPT)
    rep->skipped(items[i].in, "its output " + items[i].out + " exists; --no-clobber keeps it", true);
  else
    rep->failed(items[i].in, message);
}

void keep_file_memory() {
  // glibc serves blocks from 128 KiB up with mmap and trims the heap's top
  // once 128 KiB are free, so each file's big blocks (its bytes, the band,
  // the writer's buffers) are fresh pages again, faulted in and zeroed by
  // the kernel. A batch process keeps them: blocks up to 32 MiB come from
  // the heap, and up to 64 MiB of free heap stay for the next file.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void run_sequential(const BatchJob &job, Reporter *rep) {
  catch_stop_signals();
  keep_file_memory();
  for (size_t i = 0; i < job.items.size() && !g_stop_signal; ++i) {
    std::string message;
    Outcome o = job.process(i, &message);
    job.report(rep, i, o, message);
  }
}

namespace {

struct ResultHeader {
  uint32_t index;
  uint32_t outcome;
  uint32_t length;  // bytes of message that follow
};

volatile sig_atomic_t g_worker_stop = 0;
void on_worker_stop(int sig) {
  if (g_worker_stop) {  // a second one: now
    signal(sig, SIG_DFL);
    raise(sig);
  }
  g_worker_stop = 1;
}

bool write_all(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes; false at end of file, on error, or once a SIGTERM
// or SIGHUP has arrived.
bool read_all(int fd, void *data, size_t n) {
  char *p = static_cast<char *>(data);
  while (n > 0) {
    if (g_worker_stop) return false;
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

[[noreturn]] void worker_main(const BatchJob &job, int task_fd, int result_fd) {
  set_handler(SIGINT, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_worker_stop;  // no SA_RESTART: an idle read returns
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_NODEFER;  // a second signal may arrive inside the first
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  set_handler(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  keep_file_memory();

  uint32_t i;
  while (read_all(task_fd, &i, sizeof i) && i < job.items.size()) {
    std::string message;
    Outcome o = job.process(i, &message);
    ResultHeader h = {i, static_cast<uint32_t>(o), static_cast<uint32_t>(message.size())};
    std::string record(reinterpret_cast<const char *>(&h), sizeof h);
    record += message;
    if (!write_all(result_fd, record.data(), record.size())) break;
    if (g_worker_stop) break;
  }
  _exit(0);
}

struct Worker {
  pid_t pid = -1;
  int task_fd = -1;     // write end of its task pipe, -1 once closed
  int result_fd = -1;   // read end of its result pipe, -1 once it ended
  std::string pending;  // bytes of an incomplete result record
  long current = -1;    // index handed out and not yet answered
};

// The files' indexes, largest input first (ties in listing order): a large
// file started last would keep one worker busy while the others stand idle.
std::vector<size_t> largest_first(const std::vector<Item> &items) {
  std::vector<std::pair<off_t, size_t>> by_size(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    struct stat st;
    by_size[i] = {stat(items[i].in.c_str(), &st) == 0 ? st.st_size : 0, i};
  }
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const auto &a, const auto &b) { return a.first > b.first; });
  std::vector<size_t> order(items.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = by_size[k].second;
  return order;
}

class Pool {
 public:
  Pool(const BatchJob &job, Reporter *rep, int jobs)
      : job_(job), rep_(rep), jobs_(jobs), order_(largest_first(job.items)) {}

  bool run() {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create a pipe");
    wake_read_ = wake[0];
    g_wake_fd = wake[1];
    catch_stop_signals();
    // A worker may be gone by the time its next index is written; that
    // must show as EPIPE, not kill the parent.
    set_handler(SIGPIPE, SIG_IGN);

    // Every worker is started before any is given a file: a fork is slower
    // while the workers already started compete with the parent for the
    // cores, and the last worker would start later still.
    for (int k = 0; k < jobs_ && has_work(); ++k)
      if (!spawn(false)) break;
    for (Worker &w : workers_) hand_out(w);
    if (live_ > 0) loop();

    set_handler(SIGPIPE, SIG_DFL);
    g_wake_fd = -1;
    close(wake[1]);
    close(wake_read_);
    return !workers_.empty();
  }

 private:
  bool fail(const char *what) {
    fprintf(stderr, "vellum: %s: %s\n", what, strerror(errno));
    return false;
  }

  // Starts a worker and, with `give_work`, hands it the next file.
  bool spawn(bool give_work = true) {
    int task[2], result[2];
    if (pipe2(task, O_CLOEXEC) != 0) return fail("cannot create a pipe");
    if (pipe2(result, O_CLOEXEC) != 0) {
      close(task[0]);
      close(task[1]);
      return fail("cannot create a pipe");
    }
    // Block the stop signals across fork so the child cannot run the
    // parent's handler before it has installed its own, and the parent
    // knows the child before any handler may want to kill it.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : kStopSignals) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &old);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      close(task[1]);
      close(result[0]);
      close(wake_read_);
      close(g_wake_fd);
      g_wake_fd = -1;
      for (const Worker &w : workers_) {
        if (w.task_fd >= 0) close(w.task_fd);
        if (w.result_fd >= 0) close(w.result_fd);
      }
      worker_main(job_, task[0], result[1]);
    }
    int fork_errno = errno;
    if (pid > 0) track_worker(pid);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(task[0]);
    close(result[1]);
    if (pid < 0) {
      close(task[1]);
      close(result[0]);
      errno = fork_errno;
      return fail("cannot start a worker process");
    }
    Worker w;
    w.pid = pid;
    w.task_fd = task[1];
    w.result_fd = result[0];
    workers_.push_back(w);
    ++live_;
    if (give_work) hand_out(workers_.back());
    return true;
  }

  bool has_work() const { return !requeued_.empty() || next_ < job_.items.size(); }

  // Gives the worker its next file, or closes its task pipe when there is
  // none or a stop was asked for.
  void hand_out(Worker &w) {
    if (w.task_fd < 0) return;
    if (!g_stop_signal && has_work()) {
      size_t i = requeued_.empty() ? order_[next_] : requeued_.back();
      uint32_t wire = static_cast<uint32_t>(i);
      if (write_all(w.task_fd, &wire, sizeof wire)) {
        if (requeued_.empty())
          ++next_;
        else
          requeued_.pop_back();
        w.current = static_cast<long>(i);
        return;
      }
    }
    close(w.task_fd);
    w.task_fd = -1;
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<size_t> owner;
    bool stopping = false;
    while (live_ > 0) {
      if (g_stop_signal && !stopping) {
        stopping = true;
        for (Worker &w : workers_)
          if (w.current < 0) hand_out(w);  // idle: let it go now
      }
      fds.clear();
      owner.clear();
      fds.push_back({wake_read_, POLLIN, 0});
      for (size_t k = 0; k < workers_.size(); ++k) {
        if (workers_[k].result_fd < 0) continue;
        fds.push_back({workers_[k].result_fd, POLLIN, 0});
        owner.push_back(k);
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        fail("poll failed");
        return;
      }
      if (fds[0].revents) {
        char buf[64];
        while (read(wake_read_, buf, sizeof buf) > 0) {
        }
      }
      for (size_t j = 1; j < fds.size(); ++j)
        if (fds[j].revents) drain(owner[j - 1]);
    }
  }

  // Reads what worker k has sent; at end of file reaps it.
  void drain(size_t k) {
    char buf[8192];
    ssize_t n = read(workers_[k].result_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n > 0) {
      workers_[k].pending.append(buf, static_cast<size_t>(n));
      parse(k);
      return;
    }
    Worker &w = workers_[k];
    close(w.result_fd);
    w.result_fd = -1;
    if (w.task_fd >= 0) close(w.task_fd);
    w.task_fd = -1;
    --live_;
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    untrack_worker(w.pid);
    if (w.current >= 0) {
      const size_t lost = static_cast<size_t>(w.current);
      w.current = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // Stopped by a SIGTERM of its own before it took the file up.
        requeued_.push_back(lost);
      } else {
        // Killed inside the file: count it as failed rather than retry a
        // file that may be what kills workers.
        char why[128];
        if (WIFSIGNALED(status))
          snprintf(why, sizeof why, "worker process killed by signal %d (%s)", WTERMSIG(status),
                   strsignal(WTERMSIG(status)));
        else
          snprintf(why, sizeof why, "worker process exited with status %d",
                   WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        job_.report(rep_, lost, OUTCOME_FAILED, why);
      }
    }
    // Replace it while work is left (`w` may move in spawn()).
    if (!g_stop_signal && has_work()) spawn();
  }

  void parse(size_t k) {
    Worker &w = workers_[k];
    size_t pos = 0;
    bool answered = false;
    while (w.pending.size() - pos >= sizeof(ResultHeader)) {
      ResultHeader h;
      memcpy(&h, w.pending.data() + pos, sizeof h);
      if (w.pending.size() - pos - sizeof h < h.length) break;
      std::string message(w.pending.data() + pos + sizeof h, h.length);
      pos += sizeof h + h.length;
      w.current = -1;
      answered = true;
      job_.report(rep_, h.index, static_cast<Outcome>(h.outcome), message);
    }
    w.pending.erase(0, pos);
    if (answered) hand_out(w);
  }

  const BatchJob &job_;
  Reporter *rep_;
  int jobs_;
  std::vector<size_t> order_;     // file indexes in the order they are handed out
  size_t next_ = 0;               // next position in order_ not yet handed out
  std::vector<size_t> requeued_;  // handed out to a worker that stopped early
  int wake_read_ = -1;
  std::vector<Worker> workers_;
  int live_ = 0;
};

}  // namespace

bool run_parallel(const BatchJob &job, Reporter *rep, int jobs) {
  Pool pool(job, rep, jobs);
  return pool.run();
}

}  // namespace tool
