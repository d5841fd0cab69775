// Option values: numbers, percentages, colours and shard specifications.
#ifndef VELLUM_TOOL_VALUES_H
#define VELLUM_TOOL_VALUES_H

#include <string>

namespace tool {

// A whole decimal number in [lo, hi], no surrounding blanks.
bool parse_int(const std::string &s, long lo, long hi, int *out);
// A finite decimal number, no surrounding blanks.
bool parse_float(const std::string &s, float *out);
// "P%" with P a finite number, 0 < P <= 100.
bool is_percent(const std::string &s);
bool parse_percent(const std::string &s, double *out);
// #RRGGBB, #RGB, RRGGBB, R,G,B (decimal 0..255 each) or one of the 16 basic
// CSS colour names (plus grey), in any letter case.
bool parse_color(const std::string &s, int *r, int *g, int *b);
extern const char *const kColorExpected;
// "K/N": shard K (0 to N-1) of N.
bool parse_shard(const std::string &s, unsigned long *k, unsigned long *n);

// The extension of the last component of a path, with its dot ("" for none;
// a leading dot, as in ".hidden", starts no extension).
std::string extension_of(const std::string &path);
// .jpg, .jpeg, .png, .bmp, .webp, .avif, .tif or .tiff in any letter case:
// the formats that are written (HEIC/HEIF is only read).
bool is_written_format(const std::string &ext);

// The format setting that a written extension names (jpeg, png, bmp, webp,
// avif or tiff), or null for any other extension.
const char *format_of_extension(const std::string &ext);

// The extension, without its dot, that a folder run gives the results of a
// --format value: jpg for jpeg, tif for tiff, else the value itself.
std::string extension_of_format(const std::string &format);

}  // namespace tool

#endif
