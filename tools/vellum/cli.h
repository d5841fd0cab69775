// The command line: what the user asked for, parsed and checked.
#ifndef VELLUM_TOOL_CLI_H
#define VELLUM_TOOL_CLI_H

#include <cstdio>
#include <string>
#include <vector>

#include "vellum.h"

namespace tool {

enum Command { CMD_NONE = 0, CMD_TEXT = 1, CMD_IMAGE = 2, CMD_BATCH = 4 };

constexpr int kMaxJobs = 1024;
// Text height of `batch` when --size is not given: a share of each image's
// shorter side, so that a 12-megapixel photo (4000 x 3000) gets 90 pixels.
constexpr double kBatchSizePercent = 3.0;

// How each file is stamped.
struct Settings {
  int size = 32;            // the library's own default height
  double size_percent = 0;  // > 0: text height as a share of the shorter side
  int position = VELLUM_POS_BOTTOM_RIGHT;
  float opacity = 0.5f;
  float angle = 0.0f;
  int r = 255, g = 255, b = 255;
  float scale = 1.0f;
  double width_percent = 0;  // > 0: watermark width as a share of the image's
};

struct Invocation {
  int cmd = CMD_NONE;
  Settings settings;
  bool no_clobber = false, dry_run = false;

  // text and image
  std::string input, output, watermark, text;
  std::string format;  // for OUTPUT "-": jpg, png or bmp; empty: the input's

  // batch
  std::string logo;                 // stamp this image instead of text
  std::string output_dir;           // OUTPUT_DIR, or the value of -o
  std::vector<std::string> inputs;  // INPUT_DIR, or the INPUT... given with -o
  bool classic = true;              // the INPUT_DIR OUTPUT_DIR form
  std::string files_from;           // list of inputs ("-": standard input)
  bool null_separated = false;
  bool recursive = false;
  bool verbose = false;
  unsigned long shard_k = 0, shard_n = 0;  // n = 0: no sharding
  int jobs = 0;                            // 0: one per online core
};

// Parses the whole command line; exits on --version, on usage errors
// (status 2) and, for `help` and --help, after printing the help.
Invocation parse_command_line(int argc, char **argv);

const char *command_name(int cmd);
int online_cores();
void print_general_help(FILE *f);
void print_command_help(int cmd, FILE *f);
[[noreturn]] void usage_error(int cmd, const std::string &message);

}  // namespace tool

#endif
