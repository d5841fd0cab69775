/*
 * Turns option text into checked numbers, colours, shard pairs and file extensions. The parsers
 * return false on bad input and write their out parameters only once the whole string has been
 * accepted, so a caller's earlier value survives a failure. The integer parser carries the range
 * and syntax checks for colour parts and shard numbers. The extension table answers both which
 * format a name stands for and whether that format can be written.
 */
#include "values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tool {

bool parse_int(const std::string &s, long lo, long hi, int *out) {
  // strtol skips leading white space by itself, so " 5" has to be refused here.
  if (s.empty() || isspace(static_cast<unsigned char>(s[0]))) return false;
  // strtol sets errno on overflow but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  char *end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  // Text without digits leaves `end` at its start, so this also refuses "abc" and "12x". `lo` and
  // `hi` must fit an int for the cast below to keep the value.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_float(const std::string &s, float *out) {
  if (s.empty() || isspace(static_cast<unsigned char>(s[0]))) return false;
  char *end = nullptr;
  float v = strtof(s.c_str(), &end);  // overflow gives infinity, rejected below
  // strtof also reads "inf" and "nan", which the finite test refuses.
  if (*end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool is_percent(const std::string &s) { return !s.empty() && s.back() == '%'; }

bool parse_percent(const std::string &s, double *out) {
  // The size test refuses a bare "%", which would leave no number to parse.
  if (!is_percent(s) || s.size() < 2 || isspace(static_cast<unsigned char>(s[0]))) return false;
  const std::string number = s.substr(0, s.size() - 1);
  char *end = nullptr;
  double v = strtod(number.c_str(), &end);
  // Zero is refused and 100 accepted; "50%%" fails because one '%' is left over.
  if (*end != '\0' || !std::isfinite(v) || !(v > 0.0) || v > 100.0) return false;
  *out = v;
  return true;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct NamedColor {
  const char *name;
  unsigned rgb;
};

// CSS level 1's sixteen colour keywords, and grey beside gray.
const NamedColor kNamedColors[] = {
    {"aqua", 0x00FFFF},   {"black", 0x000000}, {"blue", 0x0000FF},   {"fuchsia", 0xFF00FF},
    {"gray", 0x808080},   {"grey", 0x808080},  {"green", 0x008000},  {"lime", 0x00FF00},
    {"maroon", 0x800000}, {"navy", 0x000080},  {"olive", 0x808000},  {"purple", 0x800080},
    {"red", 0xFF0000},    {"silver", 0xC0C0C0}, {"teal", 0x008080},  {"white", 0xFFFFFF},
    {"yellow", 0xFFFF00},
};

}  // namespace

const char *const kColorExpected =
    "#RRGGBB, #RGB, RRGGBB or R,G,B with each part from 0 to 255, or a colour name: aqua, "
    "black, blue, fuchsia, gray (grey), green, lime, maroon, navy, olive, purple, red, silver, "
    "teal, white or yellow";

bool parse_color(const std::string &s, int *r, int *g, int *b) {
  if (s.find(',') != std::string::npos) {
    int v[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      size_t comma = s.find(',', start);
      // A comma must follow the first two parts and not the third, so "1,2" fails at i = 1 and
      // "1,2,3,4" at i = 2.
      if ((i < 2) != (comma != std::string::npos)) return false;
      std::string part = s.substr(start, i < 2 ? comma - start : std::string::npos);
      // parse_int would let "+5" and "-0" through, so signs are refused first.
      if (part.empty() || part[0] == '+' || part[0] == '-') return false;
      if (!parse_int(part, 0, 255, &v[i])) return false;
      start = comma + 1;
    }
    *r = v[0];
    *g = v[1];
    *b = v[2];
    return true;
  }
  for (const NamedColor &c : kNamedColors) {
    if (strcasecmp(s.c_str(), c.name) == 0) {
      *r = static_cast<int>(c.rgb >> 16);
      *g = static_cast<int>((c.rgb >> 8) & 255);
      *b = static_cast<int>(c.rgb & 255);
      return true;
    }
  }
  const bool hash = !s.empty() && s[0] == '#';
  const std::string hex = hash ? s.substr(1) : s;
  // Three digits need the '#': "#1af" is a colour, "1af" is not. This also keeps the loop within
  // `d`.
  if (hex.size() != 6 && !(hash && hex.size() == 3)) return false;
  int d[6];
  for (size_t i = 0; i < hex.size(); ++i)
    if ((d[i] = hex_digit(hex[i])) < 0) return false;
  // Multiplying by 17 doubles a digit: a is 10, and 10 * 17 = 170 = 0xAA.
  if (hex.size() == 3) {  // #RGB is #RRGGBB with each digit doubled
    *r = d[0] * 17;
    *g = d[1] * 17;
    *b = d[2] * 17;
  } else {
    *r = d[0] * 16 + d[1];
    *g = d[2] * 16 + d[3];
    *b = d[4] * 16 + d[5];
  }
  return true;
}

// K counts from 0, so "0/4" to "3/4" pass and "4/4" fails. N is at least 1, as file selection
// takes 0 to mean no sharding.
bool parse_shard(const std::string &s, unsigned long *k, unsigned long *n) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  int kk = 0, nn = 0;
  if (!parse_int(s.substr(0, slash), 0, 1000000, &kk) ||
      !parse_int(s.substr(slash + 1), 1, 1000000, &nn) || kk >= nn)
    return false;
  // Both parts are known to be non-empty by now, so these indexes are valid.
  if (s[0] == '+' || s[slash + 1] == '+') return false;
  *k = static_cast<unsigned long>(kk);
  *n = static_cast<unsigned long>(nn);
  return true;
}

std::string extension_of(const std::string &path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot in a folder name or at the start of the file name doesn't count: "a.b/c" and "a/.png"
  // both give "".
  if (dot == std::string::npos || dot <= start) return "";
  return path.substr(dot);
}

// `ext` includes its dot, in any letter case. Null means not writable, as for .heic, which a batch
// still selects as input.
const char *format_of_extension(const std::string &ext) {
  static const struct {
    const char *ext, *format;
  } kWritten[] = {{".jpg", "jpeg"}, {".jpeg", "jpeg"}, {".png", "png"},  {".bmp", "bmp"},
                  {".webp", "webp"}, {".avif", "avif"}, {".tif", "tiff"}, {".tiff", "tiff"}};
  for (const auto &w : kWritten)
    if (strcasecmp(ext.c_str(), w.ext) == 0) return w.format;
  return nullptr;
}

bool is_written_format(const std::string &ext) { return format_of_extension(ext) != nullptr; }

// Unlike extension_of, the result has no dot.
std::string extension_of_format(const std::string &format) {
  if (format == "jpeg" || format == "jpg") return "jpg";
  if (format == "tiff" || format == "tif") return "tif";
  return format;  // png, bmp, webp, avif
}

}  // namespace tool
