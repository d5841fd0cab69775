// vellum: command-line front end to libvellum.
//
//   vellum text  INPUT OUTPUT TEXT          [options]
//   vellum image INPUT OUTPUT WATERMARK     [options]
//   vellum batch INPUT_DIR OUTPUT_DIR TEXT  [options]
//
// Uses only the library's public functions. `batch` picks and names files the
// way vellum_batch does, but stamps each one with vellum_text (so colour and
// angle apply) in worker processes: the library keeps process-wide state, so
// parallelism has to come from processes, not threads.
//
// Interrupts: SIGINT, SIGTERM and SIGHUP never cut a file in half. The
// library writes each output through a temporary file that it renames into
// place, and a process killed between the two would leave that temporary
// file behind, so no process of ours dies inside a library call:
//   - single-file commands catch the signal, let the call finish, then die
//     by the same signal;
//   - batch workers ignore SIGINT (the terminal sends Ctrl-C to the whole
//     process group) and treat SIGTERM/SIGHUP as "stop after this file";
//   - the batch parent, on any of the three, raises a stop flag that the
//     workers share, keeps reading their results until each has finished
//     its current file and exited, prints the summary and dies by the same
//     signal (exit status 130 for Ctrl-C in a shell).

#include "vellum.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef VELLUM_VERSION
#define VELLUM_VERSION "unknown"
#endif

namespace {

// ---------------------------------------------------------------------------
// Commands and options
// ---------------------------------------------------------------------------

enum Command { CMD_NONE = 0, CMD_TEXT = 1, CMD_IMAGE = 2, CMD_BATCH = 4 };

const char *command_name(int cmd) {
  switch (cmd) {
    case CMD_TEXT: return "text";
    case CMD_IMAGE: return "image";
    case CMD_BATCH: return "batch";
    default: return "";
  }
}

const char *command_args(int cmd) {
  switch (cmd) {
    case CMD_TEXT: return "INPUT OUTPUT TEXT";
    case CMD_IMAGE: return "INPUT OUTPUT WATERMARK";
    case CMD_BATCH: return "INPUT_DIR OUTPUT_DIR TEXT";
    default: return "";
  }
}

constexpr int kMaxJobs = 1024;

struct Settings {
  int size = 32;  // the library's own default height
  int position = VELLUM_POS_BOTTOM_RIGHT;
  float opacity = 0.5f;
  float angle = 0.0f;
  int r = 255, g = 255, b = 255;
  float scale = 1.0f;
  int jobs = 0;  // 0: one per online core
};

struct OptionSpec {
  const char *name;
  int commands;  // bit set of Command values the option applies to
};

const OptionSpec kOptions[] = {
    {"size", CMD_TEXT | CMD_BATCH},
    {"position", CMD_TEXT | CMD_IMAGE | CMD_BATCH},
    {"opacity", CMD_TEXT | CMD_IMAGE | CMD_BATCH},
    {"angle", CMD_TEXT | CMD_BATCH},
    {"color", CMD_TEXT | CMD_BATCH},
    {"scale", CMD_IMAGE},
    {"jobs", CMD_BATCH},
};

struct PositionName {
  const char *name;
  int code;
};

const PositionName kPositions[] = {
    {"center", VELLUM_POS_CENTER},           {"top-left", VELLUM_POS_TOP_LEFT},
    {"top-right", VELLUM_POS_TOP_RIGHT},     {"bottom-left", VELLUM_POS_BOTTOM_LEFT},
    {"bottom-right", VELLUM_POS_BOTTOM_RIGHT}, {"tile", VELLUM_POS_TILE},
};

int online_cores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return 1;
  return n > kMaxJobs ? kMaxJobs : static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Help
// ---------------------------------------------------------------------------

void print_general_help(FILE *f) {
  fprintf(f,
          "Usage: vellum COMMAND ARGUMENTS... [OPTIONS]\n"
          "Stamp a text or image watermark onto image files.\n"
          "\n"
          "Commands:\n"
          "  text INPUT OUTPUT TEXT           stamp TEXT onto the image INPUT\n"
          "  image INPUT OUTPUT WATERMARK     stamp the image WATERMARK onto INPUT\n"
          "  batch INPUT_DIR OUTPUT_DIR TEXT  stamp TEXT onto every .jpg, .jpeg, .png and\n"
          "                                   .bmp file of INPUT_DIR, in parallel\n"
          "  help [COMMAND]                   show this help, or a command's help\n"
          "\n"
          "Options, with the commands they apply to:\n"
          "  --size N         text height in pixels (default 32)          text, batch\n"
          "  --position NAME  center, top-left, top-right, bottom-left, bottom-right\n"
          "                   or tile (default bottom-right)              all\n"
          "  --opacity X      0 (invisible) to 1 (opaque) (default 0.5)   all\n"
          "  --angle DEG      turn the text counter-clockwise (default 0) text, batch\n"
          "  --color COLOR    #RRGGBB, RRGGBB or R,G,B\n"
          "                   (default white, #FFFFFF)                    text, batch\n"
          "  --scale X        resize the watermark by X > 0 (default 1)   image\n"
          "  --jobs N         worker processes, 1 to %d\n"
          "                   (default one per core, here %d)             batch\n"
          "  -h, --help       show help and exit\n"
          "  --version        show the version and exit\n"
          "\n"
          "Options may come before or after the arguments, as --size 40 or --size=40;\n"
          "an argument after -- is never taken as an option. OUTPUT is written as JPEG,\n"
          "PNG or BMP after its extension, otherwise in the format of INPUT.\n"
          "Exit status: 0 on success, 1 when the operation failed, 2 on a usage error.\n",
          kMaxJobs, online_cores());
}

void print_command_help(int cmd, FILE *f) {
  switch (cmd) {
    case CMD_TEXT:
      fprintf(f,
              "Usage: vellum text INPUT OUTPUT TEXT [OPTIONS]\n"
              "Stamp TEXT onto the image INPUT and write the result to OUTPUT.\n"
              "A newline in TEXT starts a new line (in a shell: $'first\\nsecond'); other\n"
              "bytes are drawn one by one, so write ASCII, e.g. (c) for a copyright sign.\n"
              "\n"
              "Options:\n"
              "  --size N          text height in pixels (default 32)\n"
              "  --position NAME   center, top-left, top-right, bottom-left, bottom-right\n"
              "                    or tile (default bottom-right)\n"
              "  --opacity X       from 0 to 1 (default 0.5)\n"
              "  --angle DEG       rotate the text counter-clockwise (default 0)\n"
              "  --color COLOR     #RRGGBB, RRGGBB or R,G,B (default white, #FFFFFF)\n"
              "\n"
              "Example: vellum text photo.jpg signed.jpg '(c) 2026 Example' --size 48\n");
      break;
    case CMD_IMAGE:
      fprintf(f,
              "Usage: vellum image INPUT OUTPUT WATERMARK [OPTIONS]\n"
              "Stamp the image WATERMARK (its alpha channel is kept) onto the image INPUT\n"
              "and write the result to OUTPUT.\n"
              "\n"
              "Options:\n"
              "  --position NAME   center, top-left, top-right, bottom-left, bottom-right\n"
              "                    or tile (default bottom-right)\n"
              "  --opacity X       from 0 to 1 (default 0.5)\n"
              "  --scale X         resize the watermark by X > 0 (default 1)\n"
              "\n"
              "Example: vellum image photo.jpg branded.jpg logo.png --scale 0.5\n");
      break;
    case CMD_BATCH:
      fprintf(f,
              "Usage: vellum batch INPUT_DIR OUTPUT_DIR TEXT [OPTIONS]\n"
              "Stamp TEXT onto every file of INPUT_DIR whose name ends in .jpg, .jpeg, .png\n"
              "or .bmp (any letter case) and write each result under the same name into\n"
              "OUTPUT_DIR, which is created (mode 0755, parents not created) if missing.\n"
              "Subfolders are not entered. Files are processed by parallel worker\n"
              "processes; progress is shown when standard error is a terminal, each\n"
              "failed file gets one line, and a summary line ends the run. Ctrl-C lets\n"
              "every worker finish its current file, then stops.\n"
              "\n"
              "Options:\n"
              "  --size N          text height in pixels (default 32)\n"
              "  --position NAME   center, top-left, top-right, bottom-left, bottom-right\n"
              "                    or tile (default bottom-right)\n"
              "  --opacity X       from 0 to 1 (default 0.5)\n"
              "  --angle DEG       rotate the text counter-clockwise (default 0)\n"
              "  --color COLOR     #RRGGBB, RRGGBB or R,G,B (default white, #FFFFFF)\n"
              "  --jobs N          worker processes, 1 to %d; 1 works sequentially\n"
              "                    (default one per core: %d)\n"
              "\n"
              "Exit status: 0 when every file was written, 1 when any failed.\n"
              "Example: vellum batch photos/ stamped/ 'Example Studio' --jobs 4\n",
              kMaxJobs, online_cores());
      break;
    default:
      print_general_help(f);
  }
}

// ---------------------------------------------------------------------------
// Usage errors (exit status 2)
// ---------------------------------------------------------------------------

[[noreturn]] void usage_error(int cmd, const std::string &message) {
  fprintf(stderr, "vellum: %s\n", message.c_str());
  if (cmd != CMD_NONE)
    fprintf(stderr, "Try 'vellum %s --help'.\n", command_name(cmd));
  else
    fprintf(stderr, "Try 'vellum --help'.\n");
  exit(2);
}

[[noreturn]] void bad_value(int cmd, const std::string &option, const std::string &value,
                            const char *expected) {
  usage_error(cmd, "invalid value '" + value + "' for --" + option + ": expected " + expected);
}

// A whole decimal number in [lo, hi]. No surrounding blanks.
bool parse_int(const std::string &s, long lo, long hi, int *out) {
  if (s.empty() || isspace(static_cast<unsigned char>(s[0]))) return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// A finite decimal number. No surrounding blanks.
bool parse_float(const std::string &s, float *out) {
  if (s.empty() || isspace(static_cast<unsigned char>(s[0]))) return false;
  char *end = nullptr;
  float v = strtof(s.c_str(), &end);  // overflow gives infinity, rejected below
  if (*end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// #RRGGBB, RRGGBB or R,G,B (decimal 0..255 each).
bool parse_color(const std::string &s, int *r, int *g, int *b) {
  if (s.find(',') != std::string::npos) {
    int v[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      size_t comma = s.find(',', start);
      if ((i < 2) != (comma != std::string::npos)) return false;
      std::string part = s.substr(start, i < 2 ? comma - start : std::string::npos);
      if (part.empty() || part[0] == '+' || part[0] == '-') return false;
      if (!parse_int(part, 0, 255, &v[i])) return false;
      start = comma + 1;
    }
    *r = v[0];
    *g = v[1];
    *b = v[2];
    return true;
  }
  std::string hex = (!s.empty() && s[0] == '#') ? s.substr(1) : s;
  if (hex.size() != 6) return false;
  int d[6];
  for (int i = 0; i < 6; ++i)
    if ((d[i] = hex_digit(hex[i])) < 0) return false;
  *r = d[0] * 16 + d[1];
  *g = d[2] * 16 + d[3];
  *b = d[4] * 16 + d[5];
  return true;
}

void apply_option(int cmd, const std::string &name, const std::string &value, Settings *s) {
  if (name == "size") {
    if (!parse_int(value, 1, INT_MAX, &s->size))
      bad_value(cmd, name, value, "a whole number of pixels, 1 or more");
  } else if (name == "position") {
    for (const PositionName &p : kPositions) {
      if (value == p.name) {
        s->position = p.code;
        return;
      }
    }
    bad_value(cmd, name, value,
              "center, top-left, top-right, bottom-left, bottom-right or tile");
  } else if (name == "opacity") {
    if (!parse_float(value, &s->opacity) || s->opacity < 0.0f || s->opacity > 1.0f)
      bad_value(cmd, name, value, "a number from 0 to 1");
  } else if (name == "angle") {
    if (!parse_float(value, &s->angle)) bad_value(cmd, name, value, "a number of degrees");
  } else if (name == "color") {
    if (!parse_color(value, &s->r, &s->g, &s->b))
      bad_value(cmd, name, value, "#RRGGBB, RRGGBB or R,G,B with each part from 0 to 255");
  } else if (name == "scale") {
    if (!parse_float(value, &s->scale) || !(s->scale > 0.0f))
      bad_value(cmd, name, value, "a number greater than 0");
  } else if (name == "jobs") {
    if (!parse_int(value, 1, kMaxJobs, &s->jobs))
      bad_value(cmd, name, value, ("a whole number from 1 to " + std::to_string(kMaxJobs)).c_str());
  }
}

struct Invocation {
  int cmd = CMD_NONE;
  bool help = false;
  std::vector<std::string> args;  // positional arguments after the command
  Settings settings;
};

int command_from_name(const std::string &s) {
  if (s == "text") return CMD_TEXT;
  if (s == "image") return CMD_IMAGE;
  if (s == "batch") return CMD_BATCH;
  return CMD_NONE;
}

// Parses the whole command line; exits on --version, on usage errors and,
// for `help` and --help, after printing the help.
Invocation parse_command_line(int argc, char **argv) {
  struct Given {
    std::string name, value;
  };
  std::vector<Given> given;
  std::vector<std::string> positionals;
  bool help = false, version = false, options_done = false;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      size_t eq = arg.find('=');
      std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      bool inline_value = eq != std::string::npos;
      if (name == "help" || name == "version") {
        if (inline_value) usage_error(CMD_NONE, "option '--" + name + "' takes no value");
        (name == "help" ? help : version) = true;
        continue;
      }
      bool known = false;
      for (const OptionSpec &o : kOptions) known = known || name == o.name;
      if (!known) usage_error(CMD_NONE, "unknown option '--" + name + "'");
      std::string value;
      if (inline_value) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        usage_error(CMD_NONE, "option '--" + name + "' needs a value");
      }
      given.push_back({name, value});
    } else if (!options_done && arg == "-h") {
      help = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      usage_error(CMD_NONE, "unknown option '" + arg + "'");
    } else {
      positionals.push_back(arg);
    }
  }

  if (version) {
    printf("vellum %s\n", VELLUM_VERSION);
    exit(0);
  }

  Invocation inv;
  if (positionals.empty()) {
    if (help) {
      print_general_help(stdout);
      exit(0);
    }
    usage_error(CMD_NONE, "missing command (text, image or batch)");
  }
  if (positionals[0] == "help") {
    int cmd = CMD_NONE;
    if (positionals.size() > 1) {
      cmd = command_from_name(positionals[1]);
      if (cmd == CMD_NONE) usage_error(CMD_NONE, "unknown command '" + positionals[1] + "'");
    }
    print_command_help(cmd, stdout);
    exit(0);
  }
  inv.cmd = command_from_name(positionals[0]);
  if (inv.cmd == CMD_NONE) usage_error(CMD_NONE, "unknown command '" + positionals[0] + "'");
  if (help) {
    print_command_help(inv.cmd, stdout);
    exit(0);
  }

  for (const Given &g : given) {
    for (const OptionSpec &o : kOptions) {
      if (g.name == o.name && !(o.commands & inv.cmd))
        usage_error(inv.cmd, "option '--" + g.name + "' does not apply to 'vellum " +
                                 command_name(inv.cmd) + "'");
    }
    apply_option(inv.cmd, g.name, g.value, &inv.settings);
  }

  inv.args.assign(positionals.begin() + 1, positionals.end());
  // Names of the positional arguments, e.g. INPUT OUTPUT TEXT.
  std::vector<std::string> names;
  {
    std::string all = command_args(inv.cmd);
    size_t start = 0;
    while (start < all.size()) {
      size_t sp = all.find(' ', start);
      if (sp == std::string::npos) sp = all.size();
      names.push_back(all.substr(start, sp - start));
      start = sp + 1;
    }
  }
  if (inv.args.size() < names.size())
    usage_error(inv.cmd, "missing argument " + names[inv.args.size()] + " (usage: vellum " +
                             command_name(inv.cmd) + " " + command_args(inv.cmd) + ")");
  if (inv.args.size() > names.size())
    usage_error(inv.cmd, "unexpected argument '" + inv.args[names.size()] + "' (usage: vellum " +
                             command_name(inv.cmd) + " " + command_args(inv.cmd) + ")");
  return inv;
}

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_stop_signal = 0;  // first stop signal received, or 0
int g_wake_fd = -1;                       // write end of the parent's self-pipe

void on_stop_signal(int sig) {
  if (!g_stop_signal) g_stop_signal = sig;
  if (g_wake_fd >= 0) {
    int saved = errno;
    ssize_t ignored = write(g_wake_fd, "", 1);
    (void)ignored;
    errno = saved;
  }
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void catch_stop_signals() {
  for (int sig : kStopSignals) set_handler(sig, on_stop_signal);
}

// After the work is wound down: die by the signal that asked for the stop,
// so that a calling shell sees the interrupt (status 128 + signal number).
[[noreturn]] void die_by_stop_signal() {
  int sig = g_stop_signal;
  fflush(stdout);
  fflush(stderr);
  set_handler(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// ---------------------------------------------------------------------------
// Single-file commands
// ---------------------------------------------------------------------------

int finish_single(int ok) {
  if (!ok) fprintf(stderr, "vellum: %s\n", vellum_last_error());
  if (g_stop_signal) die_by_stop_signal();
  return ok ? 0 : 1;
}

int run_text(const Invocation &inv) {
  const Settings &s = inv.settings;
  catch_stop_signals();
  int ok = vellum_text(inv.args[0].c_str(), inv.args[1].c_str(), inv.args[2].c_str(), s.size,
                       s.position, s.opacity, s.angle, s.r, s.g, s.b);
  return finish_single(ok);
}

int run_image(const Invocation &inv) {
  const Settings &s = inv.settings;
  catch_stop_signals();
  int ok = vellum_image(inv.args[0].c_str(), inv.args[1].c_str(), inv.args[2].c_str(),
                        s.position, s.opacity, s.scale);
  return finish_single(ok);
}

// ---------------------------------------------------------------------------
// Batch
// ---------------------------------------------------------------------------

// The library's extension test: bytes p and q match when (p | 0x20) == (q | 0x20).
bool ends_with_folded(const char *s, const char *suffix) {
  size_t ls = strlen(s), lx = strlen(suffix);
  if (ls < lx) return false;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s) + (ls - lx);
  const unsigned char *q = reinterpret_cast<const unsigned char *>(suffix);
  for (size_t i = 0; i < lx; ++i)
    if ((p[i] | 0x20) != (q[i] | 0x20)) return false;
  return true;
}

bool is_batch_name(const char *name) {
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return ends_with_folded(name, ".jpg") || ends_with_folded(name, ".jpeg") ||
         ends_with_folded(name, ".png") || ends_with_folded(name, ".bmp");
}

struct BatchJob {
  std::string in_dir, out_dir, text;
  Settings settings;
  std::vector<std::string> names;  // qualifying entries in listing order

  std::string in_path(size_t i) const { return in_dir + "/" + names[i]; }
  std::string out_path(size_t i) const { return out_dir + "/" + names[i]; }

  // Stamps file i; on failure stores the library's error text.
  bool process(size_t i, std::string *error) const {
    const Settings &s = settings;
    int ok = vellum_text(in_path(i).c_str(), out_path(i).c_str(), text.c_str(), s.size,
                         s.position, s.opacity, s.angle, s.r, s.g, s.b);
    if (!ok) *error = vellum_last_error();
    return ok != 0;
  }
};

// Counts results and writes progress, failure and summary lines to stderr.
class Reporter {
 public:
  Reporter(const BatchJob &job) : job_(job), tty_(isatty(STDERR_FILENO) == 1) { draw(); }

  void result(size_t i, bool ok, const std::string &error) {
    if (ok) {
      ++written_;
    } else {
      ++failed_;
      clear();
      fprintf(stderr, "vellum: %s: %s\n", job_.in_path(i).c_str(), error.c_str());
    }
    draw();
  }

  void summary(bool interrupted) {
    clear();
    size_t left = unprocessed();
    fprintf(stderr, "vellum: %s%zu written, %zu failed", interrupted ? "interrupted: " : "",
            written_, failed_);
    if (left) fprintf(stderr, ", %zu not processed", left);
    fputc('\n', stderr);
    fflush(stderr);
  }

  bool all_written() const { return written_ == job_.names.size(); }
  size_t unprocessed() const { return job_.names.size() - written_ - failed_; }

 private:
  void draw() {
    if (!tty_) return;
    fprintf(stderr, "\rvellum: %zu/%zu", written_ + failed_, job_.names.size());
    fflush(stderr);
  }
  void clear() {
    if (tty_) fputs("\r\033[K", stderr);
  }

  const BatchJob &job_;
  bool tty_;
  size_t written_ = 0, failed_ = 0;
};

void run_sequential(const BatchJob &job, Reporter *rep) {
  catch_stop_signals();
  for (size_t i = 0; i < job.names.size() && !g_stop_signal; ++i) {
    std::string error;
    bool ok = job.process(i, &error);
    rep->result(i, ok, error);
  }
}

// A worker reads file indexes (uint32) from its task pipe and answers each
// with one result record on its result pipe. End of file on the task pipe
// means "no more work": the parent closes it when the files run out or when
// it is told to stop, and the kernel closes it if the parent dies.
struct ResultHeader {
  uint32_t index;
  uint32_t ok;
  uint32_t length;  // bytes of error text that follow
};

volatile sig_atomic_t g_worker_stop = 0;
void on_worker_stop(int) { g_worker_stop = 1; }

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
  // Never die inside a library call: Ctrl-C is for the parent, which then
  // stops handing out work; SIGTERM/SIGHUP mean "stop after this file".
  set_handler(SIGINT, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_worker_stop;  // no SA_RESTART: an idle read returns
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  set_handler(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  uint32_t i;
  while (read_all(task_fd, &i, sizeof i) && i < job.names.size()) {
    std::string error;
    bool ok = job.process(i, &error);
    ResultHeader h = {i, ok ? 1u : 0u, static_cast<uint32_t>(error.size())};
    std::string record(reinterpret_cast<const char *>(&h), sizeof h);
    record += error;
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

class Pool {
 public:
  Pool(const BatchJob &job, Reporter *rep, int jobs) : job_(job), rep_(rep), jobs_(jobs) {}

  // Returns false when not a single worker could be started.
  bool run() {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create a pipe");
    wake_read_ = wake[0];
    g_wake_fd = wake[1];
    catch_stop_signals();
    // A worker may be gone by the time its next index is written; that
    // must show as EPIPE, not kill the parent.
    set_handler(SIGPIPE, SIG_IGN);

    for (int k = 0; k < jobs_ && has_work(); ++k)
      if (!spawn()) break;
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

  // Starts a worker and hands it the next file.
  bool spawn() {
    int task[2], result[2];
    if (pipe2(task, O_CLOEXEC) != 0) return fail("cannot create a pipe");
    if (pipe2(result, O_CLOEXEC) != 0) {
      close(task[0]);
      close(task[1]);
      return fail("cannot create a pipe");
    }
    // Block the stop signals across fork so the child cannot run the
    // parent's handler before it has installed its own.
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
    hand_out(workers_.back());
    return true;
  }

  bool has_work() const { return !requeued_.empty() || next_ < job_.names.size(); }

  // Gives the worker its next file, or closes its task pipe when there is
  // none or a stop was asked for.
  void hand_out(Worker &w) {
    if (w.task_fd < 0) return;
    if (!g_stop_signal && has_work()) {
      size_t i = requeued_.empty() ? next_ : requeued_.back();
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
        rep_->result(lost, false, why);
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
      std::string error(w.pending.data() + pos + sizeof h, h.length);
      pos += sizeof h + h.length;
      w.current = -1;
      answered = true;
      rep_->result(h.index, h.ok != 0, error);
    }
    w.pending.erase(0, pos);
    if (answered) hand_out(w);
  }

  const BatchJob &job_;
  Reporter *rep_;
  int jobs_;
  size_t next_ = 0;               // next file index not yet handed out
  std::vector<size_t> requeued_;  // handed out to a worker that stopped early
  int wake_read_ = -1;
  std::vector<Worker> workers_;
  int live_ = 0;
};

int run_batch(const Invocation &inv) {
  BatchJob job;
  job.in_dir = inv.args[0];
  job.out_dir = inv.args[1];
  job.text = inv.args[2];
  job.settings = inv.settings;

  // As vellum_batch: create only the last component, ignore the outcome
  // (a folder that cannot be made shows up as failed writes), then list.
  mkdir(job.out_dir.c_str(), 0755);
  DIR *dir = opendir(job.in_dir.c_str());
  if (!dir) {
    fprintf(stderr, "vellum: cannot open input directory: %s (%s)\n", job.in_dir.c_str(),
            strerror(errno));
    return 1;
  }
  while (struct dirent *e = readdir(dir))
    if (is_batch_name(e->d_name)) job.names.push_back(e->d_name);
  closedir(dir);
  if (job.names.empty()) {
    fprintf(stderr, "vellum: no supported images found in %s\n", job.in_dir.c_str());
    return 1;
  }
  // Parse the font once here so that every worker inherits it.
  if (!vellum_init()) {
    fprintf(stderr, "vellum: %s\n", vellum_last_error());
    return 1;
  }

  int jobs = inv.settings.jobs > 0 ? inv.settings.jobs : online_cores();
  if (static_cast<size_t>(jobs) > job.names.size()) jobs = static_cast<int>(job.names.size());

  Reporter rep(job);
  if (jobs > 1) {
    Pool pool(job, &rep, jobs);
    if (!pool.run()) {
      fprintf(stderr, "vellum: working sequentially\n");
      jobs = 1;
    }
  }
  if (jobs == 1) run_sequential(job, &rep);
  rep.summary(g_stop_signal != 0);
  if (g_stop_signal) die_by_stop_signal();
  return rep.all_written() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  Invocation inv = parse_command_line(argc, argv);
  switch (inv.cmd) {
    case CMD_TEXT: return run_text(inv);
    case CMD_IMAGE: return run_image(inv);
    default: return run_batch(inv);
  }
}
