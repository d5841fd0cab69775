/*
 * Expands a text template: literal text is copied, and fields in braces are replaced by EXIF
 * values, the capture date, the file's name or the image's sides. A single walker parses the text
 * for the check, the EXIF query and the expansion, so all three accept the same syntax. During an
 * expansion each parsed field goes at once to a callback, which looks its value up in the TIFF
 * block and appends it to a bounded buffer. A value that is absent or unreadable writes nothing,
 * while a syntax error fails the whole call. Date formats are checked while parsing, and the date
 * writer relies on that.
 */
#include "template.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "error.h"
#include "hooks.h"
#include "image_metadata.h"

namespace vellum {
namespace {

// --- EXIF tags ---------------------------------------------------------------

enum { kIfd0 = 0, kExif = 1 };

// Several names may share one tag number; ifd says which directory the lookup is confined to.
struct tag_name {
  const char *name;
  uint16_t tag;
  unsigned char ifd;
};

// Tags of IFD0 and of the Exif IFD by their names in EXIF 2.32 and TIFF 6,
// with ExifTool's names beside them where they differ
// (ISO, CreateDate, ModifyDate, ExifImageWidth, ...). GPS tags are not
// read.
constexpr tag_name kTags[] = {
    {"ImageWidth", 0x0100, kIfd0},
    {"ImageLength", 0x0101, kIfd0},
    {"ImageHeight", 0x0101, kIfd0},
    {"BitsPerSample", 0x0102, kIfd0},
    {"Compression", 0x0103, kIfd0},
    {"PhotometricInterpretation", 0x0106, kIfd0},
    {"ImageDescription", 0x010E, kIfd0},
    {"Make", 0x010F, kIfd0},
    {"Model", 0x0110, kIfd0},
    {"Orientation", 0x0112, kIfd0},
    {"SamplesPerPixel", 0x0115, kIfd0},
    {"XResolution", 0x011A, kIfd0},
    {"YResolution", 0x011B, kIfd0},
    {"PlanarConfiguration", 0x011C, kIfd0},
    {"ResolutionUnit", 0x0128, kIfd0},
    {"Software", 0x0131, kIfd0},
    {"DateTime", 0x0132, kIfd0},
    {"ModifyDate", 0x0132, kIfd0},
    {"Artist", 0x013B, kIfd0},
    {"HostComputer", 0x013C, kIfd0},
    {"YCbCrPositioning", 0x0213, kIfd0},
    {"Rating", 0x4746, kIfd0},
    {"Copyright", 0x8298, kIfd0},
    {"XPTitle", 0x9C9B, kIfd0},
    {"XPComment", 0x9C9C, kIfd0},
    {"XPAuthor", 0x9C9D, kIfd0},
    {"XPKeywords", 0x9C9E, kIfd0},
    {"XPSubject", 0x9C9F, kIfd0},
    {"ExposureTime", 0x829A, kExif},
    {"FNumber", 0x829D, kExif},
    {"ExposureProgram", 0x8822, kExif},
    {"SpectralSensitivity", 0x8824, kExif},
    {"ISOSpeedRatings", 0x8827, kExif},
    {"PhotographicSensitivity", 0x8827, kExif},
    {"ISO", 0x8827, kExif},
    {"SensitivityType", 0x8830, kExif},
    {"RecommendedExposureIndex", 0x8832, kExif},
    {"ExifVersion", 0x9000, kExif},
    {"DateTimeOriginal", 0x9003, kExif},
    {"DateTimeDigitized", 0x9004, kExif},
    {"CreateDate", 0x9004, kExif},
    {"OffsetTime", 0x9010, kExif},
    {"OffsetTimeOriginal", 0x9011, kExif},
    {"OffsetTimeDigitized", 0x9012, kExif},
    {"CompressedBitsPerPixel", 0x9102, kExif},
    {"ShutterSpeedValue", 0x9201, kExif},
    {"ApertureValue", 0x9202, kExif},
    {"BrightnessValue", 0x9203, kExif},
    {"ExposureBiasValue", 0x9204, kExif},
    {"ExposureCompensation", 0x9204, kExif},
    {"MaxApertureValue", 0x9205, kExif},
    {"SubjectDistance", 0x9206, kExif},
    {"MeteringMode", 0x9207, kExif},
    {"LightSource", 0x9208, kExif},
    {"Flash", 0x9209, kExif},
    {"FocalLength", 0x920A, kExif},
    {"SubjectArea", 0x9214, kExif},
    {"UserComment", 0x9286, kExif},
    {"SubSecTime", 0x9290, kExif},
    {"SubSecTimeOriginal", 0x9291, kExif},
    {"SubSecTimeDigitized", 0x9292, kExif},
    {"FlashpixVersion", 0xA000, kExif},
    {"ColorSpace", 0xA001, kExif},
    {"PixelXDimension", 0xA002, kExif},
    {"ExifImageWidth", 0xA002, kExif},
    {"PixelYDimension", 0xA003, kExif},
    {"ExifImageHeight", 0xA003, kExif},
    {"RelatedSoundFile", 0xA004, kExif},
    {"FlashEnergy", 0xA20B, kExif},
    {"FocalPlaneXResolution", 0xA20E, kExif},
    {"FocalPlaneYResolution", 0xA20F, kExif},
    {"FocalPlaneResolutionUnit", 0xA210, kExif},
    {"SubjectLocation", 0xA214, kExif},
    {"ExposureIndex", 0xA215, kExif},
    {"SensingMethod", 0xA217, kExif},
    {"CustomRendered", 0xA401, kExif},
    {"ExposureMode", 0xA402, kExif},
    {"WhiteBalance", 0xA403, kExif},
    {"DigitalZoomRatio", 0xA404, kExif},
    {"FocalLengthIn35mmFilm", 0xA405, kExif},
    {"FocalLengthIn35mmFormat", 0xA405, kExif},
    {"SceneCaptureType", 0xA406, kExif},
    {"GainControl", 0xA407, kExif},
    {"Contrast", 0xA408, kExif},
    {"Saturation", 0xA409, kExif},
    {"Sharpness", 0xA40A, kExif},
    {"SubjectDistanceRange", 0xA40C, kExif},
    {"ImageUniqueID", 0xA420, kExif},
    {"CameraOwnerName", 0xA430, kExif},
    {"OwnerName", 0xA430, kExif},
    {"BodySerialNumber", 0xA431, kExif},
    {"SerialNumber", 0xA431, kExif},
    {"LensSpecification", 0xA432, kExif},
    {"LensInfo", 0xA432, kExif},
    {"LensMake", 0xA433, kExif},
    {"LensModel", 0xA434, kExif},
    {"LensSerialNumber", 0xA435, kExif},
    {"Gamma", 0xA500, kExif},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The tag a name of n bytes means: a name of the table (any letter case), or
// 0xHHHH (1 to 4 hex digits), looked up in IFD0 and then the Exif IFD
// (ifd -1). Returns false for anything else.
bool find_tag(const char *name, size_t n, int *tag, int *ifd) {
  // At most four digits keep the value within 16 bits, the width of a TIFF tag. A name that starts
  // like this but holds a non-hex character is refused without a look at the table.
  if (n >= 3 && n <= 6 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
    int v = 0;
    for (size_t i = 2; i < n; ++i) {
      const int d = hex_value(name[i]);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    *tag = v;
    *ifd = -1;
    return true;
  }
  // The lengths are compared first because name is not terminated at n, and because strncasecmp
  // over n bytes alone would let a mere prefix match: "Expo" would find ExposureTime.
  for (const tag_name &t : kTags) {
    if (strlen(t.name) == n && strncasecmp(t.name, name, n) == 0) {
      *tag = t.tag;
      *ifd = t.ifd;
      return true;
    }
  }
  return false;
}

// One entry of an IFD, its value inside the block.
struct exif_value {
  // p points into the caller's EXIF block and is not owned, so the value is usable only as long as
  // that block. The accessors do no bounds check: they rely on find_entry having proved that count
  // values of this type fit. They build numbers from single bytes, so p needs no alignment.
  uint32_t type = 0, count = 0;
  const unsigned char *p = nullptr;
  bool little = true;
  uint32_t u16(size_t i) const {
    const unsigned char *q = p + i * 2;
    return little ? uint32_t(q[0]) | uint32_t(q[1]) << 8 : meta_be16(q);
  }
  uint32_t u32(size_t i) const {
    const unsigned char *q = p + i * 4;
    return little ? uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 |
                        uint32_t(q[3]) << 24
                  : meta_be32(q);
  }
};

// The entry `tag` of the IFD at `at`, with its whole value inside the
// block; false when there is none (or the IFD does not fit).
bool find_entry(const tiff_bytes &r, uint64_t at, uint32_t tag, exif_value *v) {
  // The TIFF header takes the first 8 bytes, so no directory can start below 8. Offsets are held
  // in 64 bits, so that adding up to 65535 entries of 12 bytes to a 32-bit offset cannot wrap
  // around.
  if (at < 8 || at + 2 > r.n) return false;
  const uint64_t count = r.u16(size_t(at));
  if (at + 2 + count * 12 > r.n) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t e = size_t(at + 2 + i * 12);
    // An entry is tag (2 bytes), type (2), count (4) and then the value or its offset (4). The
    // first entry with the tag decides: if it is malformed the search ends there, and a later
    // duplicate is not tried.
    if (r.u16(e) != tag) continue;
    const uint32_t type = r.u16(e + 2), c = r.u32(e + 4);
    // The type indexes kTiffTypeSize, so it has to be in 1 to 13 before the size is looked up.
    if (type == 0 || type >= 14 || c == 0) return false;
    const uint64_t bytes = uint64_t(c) * kTiffTypeSize[type];
    const unsigned char *p = r.t + e + 8;
    // Up to 4 bytes are stored in the entry itself, more at an offset from the block's start. One
    // SHORT (2 bytes) is read in place; one RATIONAL (8 bytes) is read through the offset.
    if (bytes > 4) {
      const uint64_t off = r.u32(e + 8);
      // Comparing with r.n - off, once off is known to be no more than r.n, avoids a sum that
      // could pass the end unnoticed.
      if (off > r.n || bytes > r.n - off) return false;
      p = r.t + off;
    }
    *v = {type, c, p, r.little};
    return true;
  }
  return false;
}

// Reads tag `tag` of IFD kind `ifd` (-1: IFD0, then the Exif IFD).
bool read_tag(const unsigned char *exif, size_t size, int tag, int ifd, exif_value *v) {
  tiff_bytes r;
  if (!exif || size > kMaxTemplateOutput * 64 || !open_tiff(exif, size, &r)) return false;
  // Bytes 4 to 7 of the TIFF header hold the offset of IFD0.
  const uint32_t ifd0 = r.u32(4);
  if (ifd != kExif && find_entry(r, ifd0, uint32_t(tag), v)) return true;
  if (ifd == kIfd0) return false;
  exif_value ptr;
  // 0x8769 is the entry of IFD0 that points to the Exif IFD. It must be a single LONG (4) or IFD
  // (13) for u32(0) to be its offset.
  if (!find_entry(r, ifd0, 0x8769, &ptr) || !(ptr.type == 4 || ptr.type == 13) || ptr.count != 1)
    return false;
  const uint32_t sub = ptr.u32(0);
  // A pointer back to IFD0 is refused, or IFD0's own entries would pass for Exif ones.
  return sub != ifd0 && find_entry(r, sub, uint32_t(tag), v);
}

// --- Output ------------------------------------------------------------------

// The expansion, cut at kMaxTemplateOutput bytes; `failed` once memory ran
// out.
struct out_buf {
  // After a put that succeeds, n is at most kMaxTemplateOutput and cap at least n + 1, which
  // leaves room for the final NUL. The destructor frees the block unless template_expand has
  // handed it over.
  char *p = nullptr;
  size_t n = 0, cap = 0;
  bool failed = false, full = false;
  ~out_buf() { VELLUM_FREE(p); }
  void put(const char *s, size_t k) {
    if (failed || full) return;
    // Only the part that fits is taken, and full makes later calls do nothing, so nothing shorter
    // slips in after the cut. Output of exactly the limit does not set full. The cut counts bytes
    // and may split a UTF-8 character; template_expand trims that.
    if (k > kMaxTemplateOutput - n) k = kMaxTemplateOutput - n, full = true;
    if (cap - n < k + 1) {
      // Doubling from 256: with 250 bytes held and 10 to add, 261 are needed, so the block grows
      // to 512. The ceiling of the limit plus one is still enough, as n + k has been held to the
      // limit above.
      size_t want = cap ? cap * 2 : 256;
      while (want < n + k + 1) want *= 2;
      if (want > kMaxTemplateOutput + 1) want = kMaxTemplateOutput + 1;
      char *q = static_cast<char *>(VELLUM_REALLOC(p, want));
      // The old block stays in p when the reallocation fails, and the destructor still frees it.
      if (!q) {
        failed = true;
        return;
      }
      p = q;
      cap = want;
    }
    memcpy(p + n, s, k);
    n += k;
  }
  void put(const char *s) { put(s, strlen(s)); }
  void put_char(char c) { put(&c, 1); }
  // Encodes one code point in 1 to 4 bytes: U+20AC becomes E2 82 AC. Surrogates are not checked
  // for here; put_utf16 replaces unpaired ones before the call.
  void put_utf8(uint32_t cp) {
    char b[4];
    size_t k;
    if (cp < 0x80) {
      b[0] = char(cp), k = 1;
    } else if (cp < 0x800) {
      b[0] = char(0xC0 | cp >> 6), b[1] = char(0x80 | (cp & 63)), k = 2;
    } else if (cp < 0x10000) {
      b[0] = char(0xE0 | cp >> 12), b[1] = char(0x80 | ((cp >> 6) & 63));
      b[2] = char(0x80 | (cp & 63)), k = 3;
    } else {
      b[0] = char(0xF0 | cp >> 18), b[1] = char(0x80 | ((cp >> 12) & 63));
      b[2] = char(0x80 | ((cp >> 6) & 63)), b[3] = char(0x80 | (cp & 63)), k = 4;
    }
    put(b, k);
  }
  // Digits come out lowest first, the padding follows them, and the array is then written
  // backwards. The do loop makes 0 print as "0". A 64-bit value has at most 20 digits, so b
  // suffices as long as width stays within 24.
  void put_uint(uint64_t v, int width = 0, char pad = '0') {
    char b[24];
    int k = 0;
    do b[k++] = char('0' + v % 10), v /= 10;
    while (v);
    while (k < width) b[k++] = pad;
    while (k) put_char(b[--k]);
  }
  void put_int(int64_t v) {
    // The magnitude is taken in unsigned arithmetic, since negating the smallest int64_t would
    // overflow.
    if (v < 0) put_char('-');
    put_uint(v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v));
  }
};

// A number to at most 4 decimals, trailing zeros dropped, with '.' whatever
// the locale.
void put_decimal(out_buf *o, double v) {
  if (!(v == v) || v > 1e15 || v < -1e15) return;  // NaN, or too large to show
  if (v < 0) {
    v = -v;
    // A negative value that rounds to zero loses its sign, so -0.00003 reads "0" and not "-0".
    if (v >= 0.00005) o->put_char('-');
  }
  // Works in ten-thousandths, rounded to nearest. The bound of 1e15 above keeps the product at
  // 1e19, which a uint64_t holds.
  const uint64_t scaled = static_cast<uint64_t>(v * 10000.0 + 0.5);
  o->put_uint(scaled / 10000);
  uint64_t frac = scaled % 10000;
  if (!frac) return;
  // The digits that remain set the padding width, so zeros after the point survive: 1.05 gives
  // 10500, the fraction 500 shrinks to 5 with 2 digits, and "05" is written.
  int digits = 4;
  while (frac % 10 == 0) frac /= 10, --digits;
  o->put_char('.');
  o->put_uint(frac, digits);
}

// A rational: a whole number when the denominator divides it, 1/K when it
// is 1/K (an exposure time), else a decimal. Nothing when it is n/0.
void put_rational(out_buf *o, int64_t num, int64_t den) {
  if (den == 0) return;
  // The sign moves to the numerator. The parts come from 32-bit fields, so negating them in 64
  // bits cannot overflow.
  if (den < 0) num = -num, den = -den;
  if (num % den == 0) return o->put_int(num / den);
  // 10/1250 becomes "1/125", while 28/10 goes on to the decimal "2.8". A negative fraction such as
  // -1/3 is not written as 1/K but as "-0.3333".
  if (num > 0 && num < den && den % num == 0) {
    o->put("1/");
    return o->put_int(den / num);
  }
  put_decimal(o, static_cast<double>(num) / static_cast<double>(den));
}

// The five XP tags have consecutive numbers.
bool is_xp_tag(int tag) { return tag >= 0x9C9B && tag <= 0x9C9F; }

// UTF-16 code units (little- or big-endian) as UTF-8, to the first NUL.
void put_utf16(out_buf *o, const unsigned char *p, size_t units, bool little) {
  for (size_t i = 0; i < units; ++i) {
    auto unit = [&](size_t k) {
      return little ? uint32_t(p[2 * k]) | uint32_t(p[2 * k + 1]) << 8
                    : uint32_t(p[2 * k]) << 8 | p[2 * k + 1];
    };
    uint32_t u = unit(i);
    if (u == 0) return;
    // A high surrogate joins the low one after it: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600. The extra step of i skips the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        o->put_utf8(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form, so U+FFFD stands in for it.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    o->put_utf8(u);
  }
}

// Text bytes to the first NUL, trailing blanks dropped.
void put_text(out_buf *o, const unsigned char *p, size_t n) {
  // EXIF text may lack its NUL, so the search is bounded by n. The bytes are copied as stored,
  // with no change of encoding.
  const void *nul = memchr(p, 0, n);
  if (nul) n = size_t(static_cast<const unsigned char *>(nul) - p);
  while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  o->put(reinterpret_cast<const char *>(p), n);
}

// How a tag's value reads: see the README's "Templates".
void put_value(out_buf *o, int tag, const exif_value &v) {
  constexpr uint32_t kMaxValues = 256;
  // The limit holds for lists of numbers; the text branches below use the full count.
  const uint32_t count = v.count < kMaxValues ? v.count : kMaxValues;
  // These tags are read as little-endian even in a big-endian block. An odd last byte is dropped
  // by the halving.
  if (is_xp_tag(tag) && (v.type == 1 || v.type == 7))  // Windows' UTF-16LE tags
    return put_utf16(o, v.p, v.count / 2, true);
  switch (v.type) {
    case 2:
      return put_text(o, v.p, v.count);
    case 7:
      if (tag == 0x9286) {  // UserComment: an 8-byte character code, then the text
        if (v.count < 8) return;
        // Unlike the XP tags, this text follows the byte order of the block.
        if (memcmp(v.p, "UNICODE\0", 8) == 0)
          return put_utf16(o, v.p + 8, (v.count - 8) / 2, v.little);
        if (memcmp(v.p, "ASCII\0\0\0", 8) == 0 || memcmp(v.p, "\0\0\0\0\0\0\0\0", 8) == 0)
          return put_text(o, v.p + 8, v.count - 8);
        return;
      }
      // One byte that is neither NUL nor printable suppresses the whole value, so binary data does
      // not end up in the text.
      for (uint32_t i = 0; i < v.count; ++i)  // printable ASCII only (ExifVersion: 0232)
        if (v.p[i] != 0 && (v.p[i] < 0x20 || v.p[i] > 0x7E)) return;
      return put_text(o, v.p, v.count);
    default:
      break;
  }
  // Values are joined by single spaces: a lens of four rationals can read "24 70 2.8 2.8".
  for (uint32_t i = 0; i < count; ++i) {
    if (i) o->put_char(' ');
    switch (v.type) {
      case 1: o->put_uint(v.p[i]); break;
      case 6: o->put_int(static_cast<signed char>(v.p[i])); break;
      case 3: o->put_uint(v.u16(i)); break;
      case 8: o->put_int(static_cast<int16_t>(v.u16(i))); break;
      case 4: case 13: o->put_uint(v.u32(i)); break;
      case 9: o->put_int(static_cast<int32_t>(v.u32(i))); break;
      // A rational is two 32-bit numbers, so value i sits at indexes 2i and 2i + 1. Type 10
      // differs only in reading both as signed.
      case 5: put_rational(o, v.u32(2 * i), v.u32(2 * i + 1)); break;
      case 10:
        put_rational(o, static_cast<int32_t>(v.u32(2 * i)), static_cast<int32_t>(v.u32(2 * i + 1)));
        break;
      case 11: {
        const uint32_t bits = v.u32(i);
        float f;
        // u32 has already put the bytes in order, so the bits can be copied straight into the
        // float.
        memcpy(&f, &bits, 4);
        put_decimal(o, f);
        break;
      }
      case 12: {
        // The byte order also decides which 32-bit half comes first: the low one in a
        // little-endian block, the high one otherwise.
        const uint64_t bits = v.little ? uint64_t(v.u32(2 * i)) | uint64_t(v.u32(2 * i + 1)) << 32
                                       : uint64_t(v.u32(2 * i)) << 32 | v.u32(2 * i + 1);
        double d;
        memcpy(&d, &bits, 8);
        put_decimal(o, d);
        break;
      }
      default: return;
    }
  }
}

// --- Dates -------------------------------------------------------------------

struct civil_time {
  // After read_date succeeds, the fields are in calendar range, and the tables indexed by month
  // rely on that.
  int year, month, day, hour, minute, second;
};

// DateTimeOriginal as "YYYY:MM:DD HH:MM:SS" (the time may be left out; '-'
// is taken for ':' in the date). False when it is absent or not a date.
bool read_date(const template_input &in, civil_time *t) {
  exif_value v;
  if (!read_tag(in.exif, in.exif_size, 0x9003, kExif, &v) || v.type != 2) return false;
  // The zeroed array stands in for whatever a short value lacks: the missing characters read as
  // NUL, which is neither a digit nor a separator, so a truncated date fails without a length test
  // at each step.
  char s[20] = {};
  const size_t n = v.count < 19 ? v.count : 19;
  memcpy(s, v.p, n);
  auto num = [&](int at, int digits, int *out) {
    int x = 0;
    for (int i = 0; i < digits; ++i) {
      if (s[at + i] < '0' || s[at + i] > '9') return false;
      x = x * 10 + (s[at + i] - '0');
    }
    *out = x;
    return true;
  };
  // Both separators must be the same, so "2024:05-06" is refused.
  if (!num(0, 4, &t->year) || (s[4] != ':' && s[4] != '-') || !num(5, 2, &t->month) ||
      s[7] != s[4] || !num(8, 2, &t->day))
    return false;
  t->hour = t->minute = t->second = 0;
  // Anything but a blank or T after the day leaves the time at midnight. Once a time has begun,
  // hours and minutes are required and the seconds optional: "2024:05:06 07:08" gets second 0.
  if (s[10] == ' ' || s[10] == 'T') {
    if (!num(11, 2, &t->hour) || s[13] != ':' || !num(14, 2, &t->minute) ||
        (s[16] == ':' && !num(17, 2, &t->second)))
      return false;
  }
  // February is listed with 29 days, and the check takes one off outside leap years, so 2023:02:29
  // is refused. The month is tested first, which keeps the index into kDays in range; it also
  // refuses the blank date 0000:00:00.
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (t->year % 4 == 0 && t->year % 100 != 0) || t->year % 400 == 0;
  if (t->month < 1 || t->month > 12 || t->day < 1 ||
      t->day > kDays[t->month - 1] - (t->month == 2 && !leap ? 1 : 0))
    return false;
  // Second 60 is let through for leap seconds.
  return t->hour <= 23 && t->minute <= 59 && t->second <= 60;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end. For 1970-01-01, y becomes
  // 1969: era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Shifting negative years by 399 makes the division round down, since C++ rounds toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

const char *const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
// Sunday is at index 0, matching the weekday that put_date computes.
const char *const kWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

// The date fields: a to Z of strftime that need neither a locale nor a time
// zone.
constexpr const char kDateFields[] = "aAbBCdDeFhHIjmMnpRStTuwyY%";

// strchr also finds the terminating NUL, so '\0' has to be ruled out first.
bool is_date_field(char c) { return c != '\0' && strchr(kDateFields, c) != nullptr; }

// The format must have passed parse_field: a '%' is taken to have a known field letter after it,
// and the character is read without a bounds check.
void put_date(out_buf *o, const char *fmt, size_t n, const civil_time &t) {
  const int64_t days = days_from_civil(t.year, t.month, t.day);
  // Before 1970 the remainder is negative, from -6 to 0; adding 11 (4 for Thursday and 7 to stay
  // positive) mends that. Day 0 gives 4, Thursday, and day -1 gives 3, Wednesday.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const int yday = static_cast<int>(days - days_from_civil(t.year, 1, 1)) + 1;
  for (size_t i = 0; i < n; ++i) {
    if (fmt[i] != '%') {
      o->put_char(fmt[i]);
      continue;
    }
    const char c = fmt[++i];
    // Midnight and noon both read 12, and 13 reads 1.
    const int h12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    switch (c) {
      case 'Y': o->put_uint(uint64_t(t.year), 4); break;
      case 'y': o->put_uint(uint64_t(t.year % 100), 2); break;
      case 'C': o->put_uint(uint64_t(t.year / 100), 2); break;
      case 'm': o->put_uint(uint64_t(t.month), 2); break;
      case 'd': o->put_uint(uint64_t(t.day), 2); break;
      case 'e': o->put_uint(uint64_t(t.day), 2, ' '); break;
      case 'H': o->put_uint(uint64_t(t.hour), 2); break;
      case 'I': o->put_uint(uint64_t(h12), 2); break;
      case 'M': o->put_uint(uint64_t(t.minute), 2); break;
      case 'S': o->put_uint(uint64_t(t.second), 2); break;
      case 'p': o->put(t.hour < 12 ? "AM" : "PM"); break;
      case 'j': o->put_uint(uint64_t(yday), 3); break;
      case 'a': o->put(kWeekdays[weekday], 3); break;
      case 'A': o->put(kWeekdays[weekday]); break;
      case 'b': case 'h': o->put(kMonths[t.month - 1], 3); break;
      case 'B': o->put(kMonths[t.month - 1]); break;
      case 'u': o->put_uint(uint64_t(weekday == 0 ? 7 : weekday)); break;
      case 'w': o->put_uint(uint64_t(weekday)); break;
      // The compound fields call back with a fixed format and its length in bytes. Those formats
      // hold no compound field themselves, so the recursion goes one level deep.
      case 'F': put_date(o, "%Y-%m-%d", 8, t); break;
      case 'T': put_date(o, "%H:%M:%S", 8, t); break;
      case 'R': put_date(o, "%H:%M", 5, t); break;
      case 'D': put_date(o, "%m/%d/%y", 8, t); break;
      case 'n': o->put_char('\n'); break;
      case 't': o->put_char('\t'); break;
      default: o->put_char('%'); break;  // %%
    }
  }
}

// --- Parsing -----------------------------------------------------------------

enum class field_kind { exif, date, filename, width, height };

// arg is not NUL-terminated and goes with arg_size; it points into the template, or to a literal
// for a plain {date}. tag and ifd are set only for the exif kind.
struct field {
  field_kind kind;
  const char *arg;  // after the ':', to the '}'
  size_t arg_size;
  int tag, ifd;
};

// Parses the field in text[from, to) (between the braces). Returns false
// with why set when it is no field.
bool parse_field(const char *s, size_t n, field *f, char *why, size_t why_size) {
  // Only the first colon splits, so {date:%H:%M} has the argument "%H:%M". Names are compared
  // whole and with their letter case, unlike the EXIF tag names.
  const void *colon = memchr(s, ':', n);
  const size_t name_size = colon ? size_t(static_cast<const char *>(colon) - s) : n;
  f->arg = colon ? static_cast<const char *>(colon) + 1 : s + n;
  f->arg_size = colon ? n - name_size - 1 : 0;
  auto is = [&](const char *name) { return strlen(name) == name_size && memcmp(s, name, name_size) == 0; };
  // {exif} without a colon falls through to the unknown-field message.
  if (is("exif") && colon) {
    f->kind = field_kind::exif;
    if (find_tag(f->arg, f->arg_size, &f->tag, &f->ifd)) return true;
    // The quoted parts are clipped to 40 and 48 bytes so that a long field does not crowd the
    // reason out of the buffer.
    snprintf(why, why_size, "unknown EXIF tag \"%.*s\" in {%.*s}", int(f->arg_size > 40 ? 40 : f->arg_size),
             f->arg, int(n > 48 ? 48 : n), s);
    return false;
  }
  if (is("date")) {
    f->kind = field_kind::date;
    if (!colon) {
      f->arg = "%Y-%m-%d %H:%M:%S";
      f->arg_size = strlen(f->arg);
      return true;
    }
    for (size_t i = 0; i < f->arg_size; ++i) {
      if (f->arg[i] != '%') continue;
      if (i + 1 >= f->arg_size || !is_date_field(f->arg[i + 1])) {
        snprintf(why, why_size, "unknown date field \"%%%.1s\" in {%.*s} (fields: %%%s)",
                 i + 1 < f->arg_size ? f->arg + i + 1 : "", int(n > 48 ? 48 : n), s,
                 "a %A %b %B %C %d %D %e %F %h %H %I %j %m %M %n %p %R %S %t %T %u %w %y %Y %%");
        return false;
      }
      // Steps over the letter, so that the second '%' of "%%" is not taken for the start of
      // another field.
      ++i;
    }
    return true;
  }
  // These three take no argument: {width:5} is an unknown field.
  if (!colon && is("filename")) return f->kind = field_kind::filename, true;
  if (!colon && is("width")) return f->kind = field_kind::width, true;
  if (!colon && is("height")) return f->kind = field_kind::height, true;
  snprintf(why, why_size,
           "unknown field {%.*s} (fields: {exif:TAG}, {date:FORMAT}, {filename}, {width}, "
           "{height})",
           int(n > 48 ? 48 : n), s);
  return false;
}

// Walks the template: fn_literal(bytes, n) for text and fn_field(field) for
// each field. Returns false with why set at the first error.
template <typename Lit, typename Fld>
bool walk(const char *text, char *why, size_t why_size, Lit lit, Fld fld) {
  // The callbacks run as the text is parsed, so they may already have been called when a later
  // error makes the walk fail; a caller that keeps results has to discard them then.
  const char *p = text;
  while (*p) {
    const char *brace = strpbrk(p, "{}");
    if (!brace) {
      lit(p, strlen(p));
      break;
    }
    lit(p, size_t(brace - p));
    // Looking one byte ahead is within bounds, since at worst it is the terminating NUL. "a{{b"
    // yields the literals "a", "{" and "b".
    if (brace[1] == brace[0]) {  // {{ or }}
      lit(brace, 1);
      p = brace + 2;
      continue;
    }
    if (*brace == '}') {
      snprintf(why, why_size, "a lone \"}\" at byte %zu", size_t(brace - text));
      return false;
    }
    // A field cannot contain braces, so the next one has to close it; "{a{b}" is reported as
    // unclosed at its first brace.
    const char *end = strpbrk(brace + 1, "{}");
    if (!end || *end == '{') {
      snprintf(why, why_size, "unclosed \"{\" at byte %zu", size_t(brace - text));
      return false;
    }
    field f;
    if (!parse_field(brace + 1, size_t(end - brace - 1), &f, why, why_size)) return false;
    fld(f);
    // The field takes the first closing brace, so in "{date}}}" the other two are read as an
    // escaped "}".
    p = end + 1;
  }
  return true;
}

}  // namespace

// Parses with callbacks that do nothing, so no EXIF data is needed; returns 1, or 0 with the
// reason in why.
int template_check(const char *text, char *why, size_t why_size) {
  return walk(text, why, why_size, [](const char *, size_t) {}, [](const field &) {}) ? 1 : 0;
}

// A date field counts too, since its value is the tag DateTimeOriginal. The walk's result is
// ignored: for a malformed text the answer covers the fields before the error.
bool template_reads_exif(const char *text) {
  char why[160];
  bool reads = false;
  walk(text, why, sizeof why, [](const char *, size_t) {},
       [&](const field &f) { reads = reads || f.kind == field_kind::exif || f.kind == field_kind::date; });
  return reads;
}

// On success returns 1 and gives the caller a NUL-terminated block from the VELLUM_MALLOC family.
// On failure returns 0 with the error set and leaves *out alone, and the buffer's destructor frees
// what had been written.
int template_expand(const char *text, const template_input &in, char **out) {
  out_buf o;
  char why[160];
  const bool ok = walk(
      text, why, sizeof why, [&](const char *s, size_t n) { o.put(s, n); },
      [&](const field &f) {
        switch (f.kind) {
          case field_kind::exif: {
            exif_value v;
            if (read_tag(in.exif, in.exif_size, f.tag, f.ifd, &v)) put_value(&o, f.tag, v);
            break;
          }
          case field_kind::date: {
            civil_time t;
            if (read_date(in, &t)) put_date(&o, f.arg, f.arg_size, t);
            break;
          }
          case field_kind::filename:
            // Only the part after the last slash is shown; a null path writes nothing.
            if (in.path) {
              const char *slash = strrchr(in.path, '/');
              o.put(slash ? slash + 1 : in.path);
            }
            break;
          case field_kind::width: o.put_uint(uint64_t(in.width > 0 ? in.width : 0)); break;
          case field_kind::height: o.put_uint(uint64_t(in.height > 0 ? in.height : 0)); break;
        }
      });
  if (!ok) {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "text: %s", why);
    return 0;
  }
  // Even a put of no bytes needs room for the NUL, so it allocates the first block when nothing
  // has been written yet.
  o.put("", 0);
  if (!o.p && !o.failed) {  // nothing was written: an empty text
    o.p = static_cast<char *>(VELLUM_MALLOC(1));
    if (!o.p) o.failed = true;
  }
  if (o.failed) {
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory expanding the text's template");
    return 0;
  }
  size_t n = o.n;
  if (o.full) {  // cut at the start of the character that did not fit whole
    // Goes back over the continuation bytes (10xxxxxx) to the byte that starts the last character,
    // then compares the length it announces with the bytes present. With E2 82 at the end, E2
    // announces 3 and only 2 are there, so n moves back to E2; a complete character is kept.
    size_t k = n;
    while (k > 0 && (static_cast<unsigned char>(o.p[k - 1]) & 0xC0) == 0x80) --k;
    if (k > 0) {
      const unsigned char lead = static_cast<unsigned char>(o.p[k - 1]);
      const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (n - (k - 1) < len) n = k - 1;
    }
  }
  o.p[n] = '\0';
  *out = o.p;
  // Ownership has passed to the caller, so the destructor must find nothing to free.
  o.p = nullptr;
  return 1;
}

}  // namespace vellum
