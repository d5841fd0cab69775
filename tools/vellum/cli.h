// The command line: what the user asked for, parsed and checked.
#ifndef VELLUM_TOOL_CLI_H
#define VELLUM_TOOL_CLI_H

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vellum.h"

namespace tool {

enum Command { CMD_NONE = 0, CMD_TEXT = 1, CMD_IMAGE = 2, CMD_BATCH = 4 };

constexpr int kMaxJobs = 1024;
// Text height of `batch` when --size is not given: a share of each image's
// shorter side, so that a 12-megapixel photo (4000 x 3000) gets 90 pixels.
constexpr const char *kBatchSize = "3%";

// The library's settings object, freed with it.
struct SettingsFree {
  void operator()(vellum_settings *s) const { vellum_settings_free(s); }
};
using SettingsPtr = std::unique_ptr<vellum_settings, SettingsFree>;

struct Invocation {
  int cmd = CMD_NONE;
  // Every setting given, and TEXT or --logo; one object for the whole run
  // (the library only reads it while stamping). `image` sets the logo itself,
  // once WATERMARK is a file.
  SettingsPtr settings;
  bool no_clobber = false, dry_run = false;
  // Every setting's option and value as given (--logo FILE, ...): a file one
  // names is read as a setting and never stamped itself.
  std::vector<std::pair<std::string, std::string>> setting_values;

  // text and image
  std::string input, output, watermark, text;
  std::string format;  // --format as its extension: jpg, png, bmp, webp, avif or tif
                       // (the value is also set); empty: not given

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
// vellum_set for a value the tool has already checked (the text, a file
// path, a default); exits with status 1 and the library's message should it
// still fail.
void set_or_exit(vellum_settings *s, const char *name, const char *value);

}  // namespace tool

#endif
