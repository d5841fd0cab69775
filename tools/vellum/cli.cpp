// Parsing and checking the command line. Help texts are in help.cpp.
#include "cli.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "report.h"
#include "values.h"

#ifndef VELLUM_VERSION
#define VELLUM_VERSION "unknown"
#endif

namespace tool {

namespace {

// Bit set of the commands. An option marked ALL passes the mask test in parse_command_line for
// text, image and batch alike.
constexpr int ALL = CMD_TEXT | CMD_IMAGE | CMD_BATCH;

// One row per option. The parser uses takes_value to decide whether the next argument belongs to
// the option, parse_command_line tests commands against the chosen command, and apply_option hands
// the value to vellum_set when setting is true.
struct OptionSpec {
  const char *name;
  char short_name;  // 0: none
  bool takes_value;
  int commands;  // bit set of Command values the option applies to
  bool setting;  // the value is the library's setting of the same name
};

// Searched from top to bottom, so the order decides which name unknown_long suggests when two are
// equally close. The flags no-clobber and template have setting false although they end up in the
// settings: they carry no value to pass on, so apply_option supplies one itself.
const OptionSpec kOptions[] = {
    {"size", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"position", 0, true, ALL, true},
    {"margin", 0, true, ALL, true},
    {"tile-spacing", 0, true, ALL, true},
    {"opacity", 0, true, ALL, true},
    {"angle", 0, true, ALL, true},
    {"color", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"align", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"stroke", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"stroke-color", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"shadow", 0, true, ALL, true},
    {"shadow-color", 0, true, ALL, true},
    {"shadow-opacity", 0, true, ALL, true},
    {"box", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"box-color", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"box-opacity", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"box-padding", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"box-radius", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"template", 0, false, CMD_TEXT | CMD_BATCH, false},
    {"font", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"font-index", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"line-spacing", 0, true, CMD_TEXT | CMD_BATCH, true},
    {"scale", 0, true, CMD_IMAGE | CMD_BATCH, true},
    {"width", 0, true, CMD_IMAGE | CMD_BATCH, true},
    {"format", 0, true, ALL, true},
    {"quality", 0, true, ALL, true},
    {"subsampling", 0, true, ALL, true},
    {"optimize", 0, true, ALL, true},
    {"progressive", 0, true, ALL, true},
    {"png-compression", 0, true, ALL, true},
    {"lossless", 0, true, ALL, true},
    {"speed", 0, true, ALL, true},
    {"background", 0, true, ALL, true},
    {"max-size", 0, true, ALL, true},
    {"auto-orient", 0, true, ALL, true},
    {"metadata", 0, true, ALL, true},
    {"replace", 0, true, ALL, true},
    {"follow-links", 0, true, ALL, true},
    {"truncated", 0, true, ALL, true},
    {"no-clobber", 0, false, ALL, false},
    {"dry-run", 0, false, ALL, false},
    {"jobs", 0, true, CMD_BATCH, false},
    {"logo", 0, true, CMD_BATCH, true},
    {"recursive", 'r', false, CMD_BATCH, false},
    {"output-dir", 'o', true, CMD_BATCH, false},
    {"files-from", 0, true, CMD_BATCH, false},
    {"null", '0', false, CMD_BATCH, false},
    {"shard", 0, true, CMD_BATCH, false},
    {"verbose", 0, false, CMD_BATCH, false},
};

// Options that only the text stamp or only the image stamp takes.
bool is_text_option(const std::string &n) {
  // The two prefix tests take in whole families: stroke and stroke-color, box and box-color,
  // box-opacity, box-padding and box-radius. A new option whose name starts with either word
  // becomes a text option too, and is then refused with batch --logo.
  return n == "size" || n == "color" || n == "align" || n == "template" || n == "font" ||
         n == "font-index" || n == "line-spacing" ||
         n.compare(0, 6, "stroke") == 0 || n.compare(0, 3, "box") == 0;
}
bool is_image_option(const std::string &n) { return n == "scale" || n == "width"; }

const char *const kPositions[] = {"center", "top-left", "top", "top-right", "left", "right",
                                  "bottom-left", "bottom", "bottom-right", "tile"};

// Exact match only: a shortened name such as --pos is not found and gives null, which the caller
// must turn into an unknown option.
const OptionSpec *find_long(const std::string &name) {
  for (const OptionSpec &o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// Levenshtein distance between two option names (short strings).
size_t edit_distance(const std::string &a, const std::string &b) {
  // One row of the usual table is enough. At the start of round i, row[j] is the distance from the
  // first i-1 letters of a to the first j letters of b; the starting row is that of an empty a,
  // which needs j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the value up and to the left of the cell being filled. It has to be saved before
    // row[0] is overwritten, and above does the same for each later cell.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The cheapest of dropping a letter of a, adding a letter of b, or keeping or replacing one.
      // For "sise" and "size" the diagonal stays 0 up to the third letter, where the mismatch adds
      // 1, and the last letter keeps it at 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown option '--NAME'", with the nearest long option when it is close
// enough to be a slip: at most a third of the name's letters off, 2 at most.
std::string unknown_long(const std::string &name) {
  std::string message = "unknown option '--" + name + "'";
  const char *best = nullptr;
  // One more than the distance allowed, because the tests below are strict. "qualty" has 6
  // letters, so 2 slips are allowed and this starts at 3; a name of one or two letters would get 0
  // from the division but is still allowed 1.
  size_t best_distance = std::min<size_t>(2, std::max<size_t>(1, name.size() / 3)) + 1;
  // These two are handled by the parser itself and have no row in kOptions, so they are offered
  // separately.
  for (const char *candidate : {"help", "version"}) {
    const size_t d = edit_distance(name, candidate);
    if (d < best_distance) best = candidate, best_distance = d;
  }
  for (const OptionSpec &o : kOptions) {
    const size_t d = edit_distance(name, o.name);
    if (d < best_distance) best = o.name, best_distance = d;
  }
  if (best) message += std::string("; did you mean '--") + best + "'?";
  return message;
}

// Rows without a short form hold 0. That cannot match here, since c comes from inside an argument
// string, before its terminating null.
const OptionSpec *find_short(char c) {
  for (const OptionSpec &o : kOptions)
    if (c == o.short_name) return &o;
  return nullptr;
}

// How an option was written, for messages: --name, or -c when given short.
struct Given {
  // Points into the static table, so it stays valid however the list of given options is moved or
  // copied.
  const OptionSpec *option;
  // Empty for an option that takes no value.
  std::string value;
  std::string spelling;
};

[[noreturn]] void bad_value(int cmd, const Given &g, const std::string &expected) {
  usage_error(cmd, "invalid value '" + g.value + "' for " + g.spelling + ": expected " +
                       expected);
}

// A value the library refuses: its message, which starts with the setting's
// name, with the option as the user spelled it.
[[noreturn]] void refused_value(int cmd, const Given &g) {
  std::string message = vellum_last_error();
  const std::string name = g.option->name;
  // Only a complaint about the argument is a usage error with exit status 2. Any other kind is
  // printed as the library worded it, with status 1 and no hint to read the help.
  if (vellum_last_error_kind() != VELLUM_ERROR_ARGUMENT) {
    fprintf(stderr, "vellum: %s\n", shown(message).c_str());
    exit(1);
  }
  // The comparison includes the colon, but only the name is replaced. For margin, a message
  // "margin: X" becomes "--margin: X"; a message without that start gets the spelling put in
  // front.
  if (message.compare(0, name.size() + 1, name + ":") == 0)
    message = g.spelling + message.substr(name.size());
  else
    message = g.spelling + ": " + message;
  fprintf(stderr, "vellum %s: %s\n", command_name(cmd), shown(message).c_str());
  fprintf(stderr, "Try 'vellum %s --help'.\n", command_name(cmd));
  exit(2);
}

// The tool's own checks of the options it had before the settings, kept for
// their messages; the library checks every setting again when it is set.
void check_value(int cmd, const Given &g) {
  const std::string name = g.option->name, &value = g.value;
  int i = 0;
  float f = 0;
  double d = 0;
  if (name == "size") {
    // A value is judged by one rule or the other, never both: once is_percent accepts its form, a
    // bad percentage is refused without being tried as a pixel count.
    if (is_percent(value) ? !parse_percent(value, &d) : !parse_int(value, 1, INT_MAX, &i))
      bad_value(cmd, g, "a whole number of pixels, 1 or more, or a percentage above 0% and up "
                        "to 100%");
  } else if (name == "position") {
    // A match returns at once, so reaching bad_value means that no name fitted. The comparison is
    // case-sensitive.
    for (const char *p : kPositions)
      if (value == p) return;
    bad_value(cmd, g, "center, top-left, top-right, bottom-left, bottom-right or tile, or the "
                      "middle of an edge: top, bottom, left or right");
  } else if (name == "opacity") {
    if (!parse_float(value, &f) || f < 0.0f || f > 1.0f) bad_value(cmd, g, "a number from 0 to 1");
  } else if (name == "angle") {
    if (!parse_float(value, &f)) bad_value(cmd, g, "a number of degrees");
  } else if (name == "color") {
    int r, gr, b;
    if (value != "auto" && !parse_color(value, &r, &gr, &b))
      bad_value(cmd, g, std::string(kColorExpected) + ", or auto");
  } else if (name == "scale") {
    // Written as a negated comparison so that a NaN, which compares false with everything, is
    // refused as well.
    if (!parse_float(value, &f) || !(f > 0.0f)) bad_value(cmd, g, "a number greater than 0");
  } else if (name == "width") {
    if (!parse_percent(value, &d))
      bad_value(cmd, g, "a percentage of the image's width, above 0% and up to 100%");
  } else if (name == "format") {
    for (const char *f : {"jpg", "jpeg", "png", "bmp", "webp", "avif", "tif", "tiff"})
      if (value == f) return;
    bad_value(cmd, g, "jpg (jpeg), png, bmp, webp, avif or tif (tiff)");
  } else if (name == "logo") {
    if (value.empty()) bad_value(cmd, g, "an image file");
  }
}

void apply_option(int cmd, const Given &g, Invocation *inv) {
  const std::string name = g.option->name, &value = g.value;
  // Must come before vellum_set, so that a value both would refuse is reported in the tool's
  // words.
  check_value(cmd, g);
  if (g.option->setting && !vellum_set(inv->settings.get(), name.c_str(), value.c_str()))
    refused_value(cmd, g);
  // Recorded after the library has taken the value, once for each time the option is given and in
  // command-line order. Flags such as --template do not appear here.
  if (g.option->setting) inv->setting_values.emplace_back("--" + name, value);
  if (name == "format") {
    // A non-empty format also makes resolve_single skip the check of OUTPUT's extension.
    inv->format = extension_of_format(value);
  } else if (name == "jobs") {
    if (!parse_int(value, 1, kMaxJobs, &inv->jobs))
      bad_value(cmd, g, "a whole number from 1 to " + std::to_string(kMaxJobs));
  } else if (name == "shard") {
    if (!parse_shard(value, &inv->shard_k, &inv->shard_n))
      bad_value(cmd, g, "K/N, whole numbers with N from 1 to 1000000 and K from 0 to N-1");
  } else if (name == "logo") {
    inv->logo = value;
  } else if (name == "output-dir") {
    inv->output_dir = value;
    // Naming the folder by option changes what the positional arguments mean: resolve_batch no
    // longer looks for OUTPUT_DIR among them and, without --files-from, takes them as a list of
    // INPUTs.
    inv->classic = false;
  } else if (name == "files-from") {
    inv->files_from = value;
  } else if (name == "recursive") {
    inv->recursive = true;
  } else if (name == "null") {
    inv->null_separated = true;
  } else if (name == "verbose") {
    inv->verbose = true;
  } else if (name == "no-clobber") {
    // The library names the file only while nothing is there, exclusively.
    set_or_exit(inv->settings.get(), "replace", "no");
    inv->no_clobber = true;
  } else if (name == "replace") {
    // Safe to assume "no" first because vellum_set has already refused anything that is not a yes
    // or a no. As --no-clobber writes the same setting and the same flag, the later of the two on
    // the command line wins.
    inv->no_clobber = true;  // the library took the value: yes/no, true/false, on/off, 1/0
    for (const char *yes : {"yes", "true", "on", "1"})
      if (strcasecmp(value.c_str(), yes) == 0) inv->no_clobber = false;
  } else if (name == "dry-run") {
    inv->dry_run = true;
  } else if (name == "template") {
    set_or_exit(inv->settings.get(), "template", "yes");
  }
}

// TEXT as typed: \n is a new line and \\ a backslash, as in ImageMagick;
// any other backslash stays as it is.
std::string unescape_text(const std::string &typed) {
  std::string text;
  for (size_t i = 0; i < typed.size(); ++i) {
    // Both characters of a pair are consumed together, so a typed \\n gives a backslash and the
    // letter n, not a new line. The length test leaves a lone backslash at the end as it is.
    if (typed[i] == '\\' && i + 1 < typed.size() && (typed[i + 1] == 'n' || typed[i + 1] == '\\')) {
      text += typed[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      text += typed[i];
    }
  }
  return text;
}

int command_from_name(const std::string &s) {
  if (s == "text") return CMD_TEXT;
  if (s == "image") return CMD_IMAGE;
  if (s == "batch") return CMD_BATCH;
  return CMD_NONE;
}

const char *command_args(int cmd) {
  switch (cmd) {
    case CMD_TEXT: return "INPUT OUTPUT TEXT";
    case CMD_IMAGE: return "INPUT OUTPUT WATERMARK";
    default: return "INPUT_DIR OUTPUT_DIR TEXT";
  }
}

// Checks the count of positional arguments against their names.
void expect_args(int cmd, const std::vector<std::string> &args,
                 const std::vector<std::string> &names, const std::string &usage) {
  // The number of arguments present is also the index of the first missing name: "vellum text
  // in.jpg out.jpg" has 2, and names[2] is TEXT.
  if (args.size() < names.size())
    usage_error(cmd, "missing argument " + names[args.size()] + " (usage: vellum " +
                         command_name(cmd) + " " + usage + ")");
  if (args.size() > names.size())
    usage_error(cmd, "unexpected argument '" + args[names.size()] + "' (usage: vellum " +
                         command_name(cmd) + " " + usage + ")");
}

void check_output_name(int cmd, const std::string &output) {
  // A name without an extension is let through here.
  const std::string ext = extension_of(output);
  if (ext.empty()) return;
  const char *format = format_of_extension(ext);
  if (!format)
    usage_error(cmd, "cannot write '" + ext + "' files: OUTPUT must end in .jpg, .jpeg (JPEG), "
                     ".png (PNG), .bmp (BMP), .webp (WebP), .avif (AVIF) or .tif, .tiff "
                     "(TIFF); .heic and .heif are only read");
  // A build without the format's encoder refuses the format setting; say so
  // before INPUT is read, as for any other unwritable name.
  SettingsPtr probe(vellum_settings_new());
  // Tried on a throwaway settings object, so the invocation's own settings keep no format that the
  // user did not ask for. If the object cannot be made, this early check is skipped.
  if (probe && !vellum_set(probe.get(), "format", format)) {
    std::string why = vellum_last_error();
    // The user gave a file name, not a format option, so the setting's name (8 characters with
    // colon and space) is cut from the message.
    if (why.compare(0, 8, "format: ") == 0) why.erase(0, 8);
    usage_error(cmd, "cannot write '" + ext + "' files: " + why);
  }
}

void resolve_single(Invocation *inv, const std::vector<std::string> &args) {
  const int cmd = inv->cmd;
  if (cmd == CMD_TEXT)
    expect_args(cmd, args, {"INPUT", "OUTPUT", "TEXT"}, command_args(cmd));
  else
    expect_args(cmd, args, {"INPUT", "OUTPUT", "WATERMARK"}, command_args(cmd));
  // Indexing is in range from here on, because expect_args exits unless there are exactly three
  // arguments.
  inv->input = args[0];
  inv->output = args[1];
  (cmd == CMD_TEXT ? inv->text : inv->watermark) = args[2];
  if (cmd == CMD_TEXT && inv->text.empty()) usage_error(cmd, "TEXT is empty");
  if (inv->output == "-") {
    if (inv->no_clobber) usage_error(cmd, "option '--no-clobber' needs an OUTPUT file, not -");
  } else if (inv->format.empty()) {
    check_output_name(cmd, inv->output);  // --format names the format whatever the name
  }
  // With the text command the watermark was never assigned, so this can only stop the image
  // command.
  if (inv->input == "-" && inv->watermark == "-")
    usage_error(cmd, "standard input can be read only once (INPUT and WATERMARK are both -)");
}

// Sorts the positional arguments by form, taking them off a copy of the list: TEXT from the back
// unless there is a logo, then OUTPUT_DIR from the front or second place in the classic forms, and
// the rest are inputs. "batch -o out a.jpg b.jpg Hi" gives TEXT "Hi" and two inputs.
void resolve_batch(Invocation *inv, std::vector<std::string> args) {
  const int cmd = CMD_BATCH;
  const bool logo = !inv->logo.empty();
  const std::string stamp = logo ? "" : " TEXT";
  if (!logo) {
    // TEXT is the last argument in every form.
    std::vector<std::string> names;
    // The form with -o and a list of INPUTs leaves names empty, as its number of arguments is
    // open; its own checks follow further down.
    if (!inv->files_from.empty())
      names = inv->classic ? std::vector<std::string>{"OUTPUT_DIR", "TEXT"}
                           : std::vector<std::string>{"TEXT"};
    else if (inv->classic)
      names = {"INPUT_DIR", "OUTPUT_DIR", "TEXT"};
    // Too many arguments are named below, for the list form.
    if (!names.empty() && (inv->files_from.empty() || args.size() < names.size()))
      expect_args(cmd, args, names, inv->files_from.empty() ? "INPUT_DIR OUTPUT_DIR TEXT"
                                                            : "--files-from LIST OUTPUT_DIR TEXT");
    // Can only be reached with -o and INPUTs, since the other forms have had their minimum count
    // checked above.
    if (args.empty()) usage_error(cmd, "missing argument TEXT (usage: vellum batch -o "
                                       "OUTPUT_DIR INPUT... TEXT)");
    inv->text = args.back();
    args.pop_back();
    if (inv->text.empty()) usage_error(cmd, "TEXT is empty");
  }
  if (!inv->files_from.empty()) {
    if (inv->classic) {
      // Without a logo the count check above has already ensured an OUTPUT_DIR, so this speaks for
      // the --logo form.
      if (args.empty()) usage_error(cmd, "missing argument OUTPUT_DIR (usage: vellum batch "
                                         "--files-from LIST OUTPUT_DIR" + stamp + ")");
      inv->output_dir = args[0];
      args.erase(args.begin());
    }
    // Surplus arguments of the list form end up here. With "--files-from list out x Hi", TEXT
    // takes "Hi" and OUTPUT_DIR takes "out", which leaves "x" to be named.
    if (!args.empty())
      usage_error(cmd, "unexpected argument '" + args[0] + "': with --files-from the inputs "
                       "come from the list");
  } else if (inv->classic) {
    expect_args(cmd, args, {"INPUT_DIR", "OUTPUT_DIR"}, logo ? "INPUT_DIR OUTPUT_DIR --logo FILE"
                                                             : "INPUT_DIR OUTPUT_DIR TEXT");
    inv->inputs = {args[0]};
    inv->output_dir = args[1];
    if (args[0].empty()) usage_error(cmd, "INPUT_DIR is empty");
  } else {
    // Also what "batch -o out Hi" gets: its one argument was taken as TEXT, so no input is left.
    if (args.empty()) usage_error(cmd, "missing argument INPUT (usage: vellum batch -o "
                                       "OUTPUT_DIR INPUT..." + stamp + ")");
    for (const std::string &a : args)
      if (a.empty()) usage_error(cmd, "an INPUT is empty");
    inv->inputs = args;
  }
  // Tested after the forms are resolved, so it covers a folder given by -o as well as a positional
  // one.
  if (inv->output_dir.empty()) usage_error(cmd, "OUTPUT_DIR is empty");
  if (inv->null_separated && inv->files_from.empty())
    usage_error(cmd, "option '-0' applies only with --files-from");
}

}  // namespace

// For values the tool chooses itself, such as its batch defaults. A refusal is then not the user's
// mistake, hence status 1 and no usage hint.
void set_or_exit(vellum_settings *s, const char *name, const char *value) {
  if (vellum_set(s, name, value)) return;
  fprintf(stderr, "vellum: %s\n", shown(vellum_last_error()).c_str());
  exit(1);
}

const char *command_name(int cmd) {
  switch (cmd) {
    case CMD_TEXT: return "text";
    case CMD_IMAGE: return "image";
    case CMD_BATCH: return "batch";
    default: return "";
  }
}

int online_cores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; one worker is then assumed. The upper limit is the same
  // as for --jobs.
  if (n < 1) return 1;
  return n > kMaxJobs ? kMaxJobs : static_cast<int>(n);
}

[[noreturn]] void usage_error(int cmd, const std::string &message) {
  fprintf(stderr, "vellum: %s\n", shown(message).c_str());
  if (cmd != CMD_NONE)
    fprintf(stderr, "Try 'vellum %s --help'.\n", command_name(cmd));
  else
    fprintf(stderr, "Try 'vellum --help'.\n");
  exit(2);
}

// Works in two passes. The first only collects options and positionals, because options may stand
// before the command word that decides whether they apply. The second checks and applies them in
// order, fills in batch defaults, then resolves the positionals. Errors and help requests exit the
// process, so a returned Invocation has passed all the checks here.
Invocation parse_command_line(int argc, char **argv) {
  std::vector<Given> given;
  std::vector<std::string> positionals;
  bool help = false, version = false, options_done = false;

  auto take_value = [&](int *i, const std::string &spelling) -> std::string {
    // Moves the caller's index on, so the main loop does not see the value again. The next
    // argument is taken whatever it looks like, even if it starts with a dash.
    if (*i + 1 < argc) return argv[++*i];
    usage_error(CMD_NONE, "option '" + spelling + "' needs a value");
  };

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Only the first -- is swallowed; after it everything is positional, including a second -- and
    // TEXT that starts with a dash.
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      // Splits at the first equals sign, so the value may contain more of them. In "--size=40" it
      // is at 6: the name is the 4 characters from 2, the value starts at 7.
      size_t eq = arg.find('=');
      std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      bool inline_value = eq != std::string::npos;
      const OptionSpec *option = find_long(name);
      // An unknown name gets past this test and is reported below, before any value is taken for
      // it.
      if (name == "help" || name == "version" || (option && !option->takes_value)) {
        if (inline_value) usage_error(CMD_NONE, "option '--" + name + "' takes no value");
        if (name == "help" || name == "version")
          (name == "help" ? help : version) = true;
        else
          given.push_back({option, "", "--" + name});
        continue;
      }
      if (!option) usage_error(CMD_NONE, unknown_long(name));
      std::string value = inline_value ? arg.substr(eq + 1) : take_value(&i, "--" + name);
      given.push_back({option, value, "--" + name});
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      // Short options, which may be bundled: -r0, -o DIR, -oDIR.
      for (size_t k = 1; k < arg.size(); ++k) {
        if (arg[k] == 'h') {
          help = true;
          continue;
        }
        const OptionSpec *option = find_short(arg[k]);
        std::string spelling = "-";
        spelling += arg[k];
        // A bad first letter shows the whole argument, which may be a long option typed with one
        // dash. Further into a bundle only the letter is shown.
        if (!option) usage_error(CMD_NONE, "unknown option '" + (k == 1 ? arg : spelling) + "'");
        if (!option->takes_value) {
          given.push_back({option, "", spelling});
          continue;
        }
        // The rest of the bundle is the value if there is any, otherwise the next argument.
        // "-rofoo" is -r and then -o with "foo".
        std::string value = k + 1 < arg.size() ? arg.substr(k + 1) : take_value(&i, spelling);
        given.push_back({option, value, spelling});
        // The remaining characters were the value and must not be read as options.
        break;
      }
    } else {
      positionals.push_back(arg);
    }
  }

  if (version) {
    printf("vellum %s\n", VELLUM_VERSION);
    exit(0);
  }
  if (positionals.empty()) {
    if (help) {
      print_general_help(stdout);
      exit(0);
    }
    usage_error(CMD_NONE, "missing command (text, image or batch)");
  }
  // The command word "help" may be followed by a command to describe; without one, CMD_NONE is
  // passed on.
  if (positionals[0] == "help") {
    int cmd = CMD_NONE;
    if (positionals.size() > 1) {
      cmd = command_from_name(positionals[1]);
      if (cmd == CMD_NONE) usage_error(CMD_NONE, "unknown command '" + positionals[1] + "'");
    }
    print_command_help(cmd, stdout);
    exit(0);
  }
  Invocation inv;
  inv.cmd = command_from_name(positionals[0]);
  if (inv.cmd == CMD_NONE) usage_error(CMD_NONE, "unknown command '" + positionals[0] + "'");
  // Comes before the options are applied, so --help still works next to an option with a bad value
  // or one meant for another command.
  if (help) {
    print_command_help(inv.cmd, stdout);
    exit(0);
  }

  inv.settings.reset(vellum_settings_new());
  if (!inv.settings) {
    fprintf(stderr, "vellum: out of memory\n");
    exit(1);
  }
  const int cmd = inv.cmd;
  const std::string where = std::string("'vellum ") + command_name(cmd) + "'";
  bool logo = false;
  // Looked up ahead of the loop below, since --logo decides which other options are allowed and
  // may come after them, as in "--size 40 --logo x.png".
  for (const Given &g : given) logo = logo || (cmd == CMD_BATCH && g.option->name == std::string("logo"));
  std::set<std::string> names;
  for (const Given &g : given) {
    const std::string name = g.option->name;
    if (!(g.option->commands & cmd))
      usage_error(cmd, "option '" + g.spelling + "' does not apply to " + where);
    if (cmd == CMD_BATCH && logo && is_text_option(name))
      usage_error(cmd, "option '" + g.spelling + "' does not apply to 'vellum batch --logo'");
    if (cmd == CMD_BATCH && !logo && is_image_option(name))
      usage_error(cmd, "option '" + g.spelling + "' does not apply to 'vellum batch' without "
                       "--logo");
    apply_option(cmd, g, &inv);
    // Remembers what the user gave, so that the batch defaults below do not overwrite an explicit
    // choice.
    names.insert(name);
  }
  if (names.count("scale") && names.count("width"))
    usage_error(cmd, "options '--scale' and '--width' cannot be combined");
  // With --logo there is no text to size, and an explicit --size has been refused above.
  if (cmd == CMD_BATCH && !names.count("size") && !logo)
    set_or_exit(inv.settings.get(), "size", kBatchSize);
  // A batch reads and writes no file through a link at its name.
  if (cmd == CMD_BATCH && !names.count("follow-links"))
    set_or_exit(inv.settings.get(), "follow-links", "no");

  std::vector<std::string> args(positionals.begin() + 1, positionals.end());
  if (cmd == CMD_BATCH)
    resolve_batch(&inv, args);
  else
    resolve_single(&inv, args);
  // Still empty for the image command and for a batch with a logo, which then set no text.
  if (!inv.text.empty()) {
    inv.text = unescape_text(inv.text);
    if (!vellum_set(inv.settings.get(), "text", inv.text.c_str())) {
      std::string message = vellum_last_error();
      if (vellum_last_error_kind() != VELLUM_ERROR_ARGUMENT) set_or_exit(inv.settings.get(), "text", inv.text.c_str());
      // TEXT is a positional argument, so the setting's name is replaced by the name used in the
      // usage line.
      if (message.compare(0, 6, "text: ") == 0) message.erase(0, 6);
      usage_error(cmd, "TEXT: " + message);
    }
  }
  return inv;
}

}  // namespace tool
