// Image metadata: what a JPEG or PNG file says about how its pixels are to
// be shown.
//
//   * EXIF Orientation (tag 0x0112 of IFD0), from a JPEG's APP1 "Exif\0\0"
//     segment or a PNG's eXIf chunk, and the turn that shows the decoded
//     pixels upright.
//   * The byte readers under the colour profile's: JPEG segments and PNG
//     chunks.
//
// Every reader takes the whole file as bytes and reads only inside it, with
// each offset and count checked against the segment it belongs to; nothing
// follows a chain of pointers, so no input can make a reader loop.
//
// The readers need only the standard library, so that programs other than
// the library (the tool's probe) can read the tag without decoding pixels.
// Turning the pixels is in orient.h, holding and writing the profile in
// profile.h.
#ifndef VELLUM_IMAGE_METADATA_H
#define VELLUM_IMAGE_METADATA_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// --- Byte readers ----------------------------------------------------------

inline uint32_t meta_be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t meta_be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// --- Containers ------------------------------------------------------------

// One JPEG marker segment: its marker byte and its payload (the bytes after
// the two length bytes).
struct jpeg_segment {
  int marker;
  const unsigned char *payload;
  size_t size;
};

// Walks the marker segments of a JPEG file that come before the image data
// (the start-of-scan marker), calling fn(segment) for each until fn returns
// false. Stops at the first malformed or truncated segment.
template <typename Fn>
void for_each_jpeg_segment(const unsigned char *data, size_t size, Fn fn) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return;
  size_t pos = 2;
  while (pos + 2 <= size) {
    if (data[pos] != 0xFF) return;
    size_t m = pos + 1;
    while (m < size && data[m] == 0xFF) ++m;  // fill bytes
    if (m >= size) return;
    const int marker = data[m];
    pos = m + 1;
    if (marker == 0xD9 || marker == 0xDA) return;  // end of image, start of scan
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (pos + 2 > size) return;
    const size_t len = meta_be16(data + pos);
    if (len < 2 || len > size - pos) return;
    if (!fn(jpeg_segment{marker, data + pos + 2, len - 2})) return;
    pos += len;
  }
}

// One PNG chunk: its four-letter type and its data.
struct png_chunk {
  const unsigned char *type;
  const unsigned char *data;
  size_t size;
};

inline bool png_signature(const unsigned char *data, size_t size) {
  static const unsigned char kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return size >= 8 && memcmp(data, kSig, 8) == 0;
}

inline bool png_type_is(const png_chunk &c, const char *type) { return memcmp(c.type, type, 4) == 0; }

// Walks the chunks of a PNG file up to IEND, calling fn(chunk) for each
// until fn returns false. Stops at the first chunk that does not fit.
template <typename Fn>
void for_each_png_chunk(const unsigned char *data, size_t size, Fn fn) {
  if (!png_signature(data, size)) return;
  size_t pos = 8;
  while (size - pos >= 12) {
    const uint32_t len = meta_be32(data + pos);
    if (len > 0x7FFFFFFFu || len > size - pos - 12) return;
    const png_chunk c{data + pos + 4, data + pos + 8, len};
    if (png_type_is(c, "IEND") || !fn(c)) return;
    pos += 12 + size_t(len);
  }
}

// --- TIFF structures ---------------------------------------------------------

// Bytes per value of TIFF types 1 to 13 (0: not a type).
inline constexpr unsigned char kTiffTypeSize[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};

// A TIFF structure (the body of an EXIF block) read in its byte order.
struct tiff_bytes {
  const unsigned char *t;
  size_t n;
  bool little;
  uint32_t u16(size_t at) const {
    return little ? uint32_t(t[at]) | uint32_t(t[at + 1]) << 8 : meta_be16(t + at);
  }
  uint32_t u32(size_t at) const { return little ? u16(at) | u16(at + 2) << 16 : meta_be32(t + at); }
};

// Opens the n bytes at t as a TIFF structure: false unless they start with
// a byte-order mark ("II*\0" or "MM\0*").
inline bool open_tiff(const unsigned char *t, size_t n, tiff_bytes *out) {
  if (n < 8) return false;
  if (memcmp(t, "II*\0", 4) == 0)
    *out = {t, n, true};
  else if (memcmp(t, "MM\0*", 4) == 0)
    *out = {t, n, false};
  else
    return false;
  return true;
}

// --- EXIF orientation ------------------------------------------------------

// The Orientation value in a TIFF structure (the body of an EXIF block):
// 2 to 8 from a well-formed SHORT entry of IFD0, else 1.
inline int tiff_orientation(const unsigned char *t, size_t size) {
  if (size < 8) return 1;
  bool little;
  if (t[0] == 'I' && t[1] == 'I' && t[2] == 42 && t[3] == 0)
    little = true;
  else if (t[0] == 'M' && t[1] == 'M' && t[2] == 0 && t[3] == 42)
    little = false;
  else
    return 1;
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? uint32_t(t[at]) | uint32_t(t[at + 1]) << 8 : meta_be16(t + at);
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : meta_be32(t + at);
  };
  const uint64_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > size) return 1;
  const uint64_t count = u16(size_t(ifd));
  if (ifd + 2 + count * 12 > size) return 1;  // the entry table must fit whole
  for (uint64_t i = 0; i < count; ++i) {
    const size_t e = size_t(ifd + 2 + i * 12);
    if (u16(e) != 0x0112) continue;
    // SHORT, one value, held in the first two bytes of the value field.
    if (u16(e + 2) != 3 || u32(e + 4) != 1) return 1;
    const uint32_t v = u16(e + 8);
    return v >= 2 && v <= 8 ? int(v) : 1;
  }
  return 1;
}

// The EXIF Orientation of a JPEG or PNG file, given as its whole bytes:
// 2 to 8 when a valid tag says so; 1 when the tag is absent, 1, out of range
// or malformed, and for every other kind of file. The first EXIF block of
// the file is the one read.
inline int exif_orientation(const unsigned char *data, size_t size) {
  int orientation = 1;
  if (!data) return orientation;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
    for_each_jpeg_segment(data, size, [&](const jpeg_segment &s) {
      if (s.marker != 0xE1 || s.size < 6 || memcmp(s.payload, "Exif\0\0", 6) != 0) return true;
      orientation = tiff_orientation(s.payload + 6, s.size - 6);
      return false;
    });
  } else {
    for_each_png_chunk(data, size, [&](const png_chunk &c) {
      if (!png_type_is(c, "eXIf")) return true;
      // Some writers keep the JPEG block's "Exif\0\0" prefix in the chunk.
      const bool prefixed = c.size >= 6 && memcmp(c.data, "Exif\0\0", 6) == 0;
      orientation = prefixed ? tiff_orientation(c.data + 6, c.size - 6)
                             : tiff_orientation(c.data, c.size);
      return false;
    });
  }
  return orientation;
}

}  // namespace

#endif  // VELLUM_IMAGE_METADATA_H
