// Builders for metadata fixtures: EXIF blocks, JPEG marker segments, PNG
// chunks and ICC profiles whose bytes the tests control.
#ifndef VELLUM_METADATA_FIXTURES_H
#define VELLUM_METADATA_FIXTURES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vt {

using Bytes = std::vector<uint8_t>;

// Every append goes through this one out-of-line routine: GCC 12 reports
// false -Wstringop-overflow and -Warray-bounds on inlined vector growth.
__attribute__((noinline)) inline void put_bytes(Bytes &b, const uint8_t *p, size_t n) {
  const size_t at = b.size();
  b.resize(at + n);
  for (size_t i = 0; i < n; ++i) b[at + i] = p[i];
}
inline void put_be16(Bytes &b, uint32_t v) {
  const uint8_t x[2] = {uint8_t(v >> 8), uint8_t(v)};
  put_bytes(b, x, 2);
}
inline void put_be32(Bytes &b, uint32_t v) {
  put_be16(b, v >> 16);
  put_be16(b, v & 0xFFFF);
}
inline void put_str(Bytes &b, const std::string &s) {
  put_bytes(b, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// One IFD entry as it is written into a TIFF block.
struct IfdEntry {
  uint16_t tag, type;
  uint32_t count, value;  // a SHORT value sits in the first two value bytes
};

// A TIFF block (the body of an EXIF segment) in either byte order: header,
// IFD0 at `ifd_offset` (8 by default) holding `entries` (or `count_override`
// as its entry count), then `next_ifd` as the offset of the next IFD.
inline Bytes tiff_block(bool little, const std::vector<IfdEntry> &entries, uint32_t next_ifd = 0,
                        uint32_t ifd_offset = 8, int count_override = -1) {
  Bytes b;
  auto u16 = [&](uint32_t v) {
    if (little) {
      const uint8_t x[2] = {uint8_t(v), uint8_t(v >> 8)};
      put_bytes(b, x, 2);
    } else {
      put_be16(b, v);
    }
  };
  auto u32 = [&](uint32_t v) {
    if (little) {
      u16(v & 0xFFFF);
      u16(v >> 16);
    } else {
      u16(v >> 16);
      u16(v & 0xFFFF);
    }
  };
  put_str(b, little ? "II" : "MM");
  u16(42);
  u32(ifd_offset);
  if (b.size() < 8) b.resize(8, 0);
  u16(count_override >= 0 ? uint32_t(count_override) : uint32_t(entries.size()));
  for (const IfdEntry &e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    if (e.type == 3 && e.count == 1) {
      u16(e.value);
      u16(0);
    } else {
      u32(e.value);
    }
  }
  u32(next_ifd);
  return b;
}

// A TIFF block whose IFD0 holds an image width entry and the orientation.
inline Bytes orientation_block(int orientation, bool little = false) {
  return tiff_block(little, {{0x0100, 3, 1, 7}, {0x0112, 3, 1, uint32_t(orientation)}});
}

// "Exif\0\0" followed by the TIFF block: an APP1 payload.
inline Bytes exif_payload(const Bytes &tiff) {
  Bytes b;
  put_str(b, std::string("Exif\0\0", 6));
  put_bytes(b, tiff.data(), tiff.size());
  return b;
}

// A marker segment (marker, length, payload). `length` overrides the length
// field when it is not negative.
inline Bytes jpeg_segment(int marker, const Bytes &payload, int length = -1) {
  Bytes b = {0xFF, uint8_t(marker)};
  put_be16(b, length >= 0 ? uint32_t(length) : uint32_t(payload.size() + 2));
  put_bytes(b, payload.data(), payload.size());
  return b;
}

// The JPEG file with `segments` inserted right after its start-of-image.
inline Bytes jpeg_insert(const Bytes &jpeg, const Bytes &segments) {
  Bytes b;
  put_bytes(b, jpeg.data(), 2);
  put_bytes(b, segments.data(), segments.size());
  put_bytes(b, jpeg.data() + 2, jpeg.size() - 2);
  return b;
}

inline uint32_t crc32(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// A PNG chunk with a correct CRC.
inline Bytes png_chunk(const char *type, const Bytes &data) {
  Bytes b;
  put_be32(b, uint32_t(data.size()));
  put_str(b, std::string(type, 4));
  put_bytes(b, data.data(), data.size());
  put_be32(b, crc32(b.data() + 4, data.size() + 4));
  return b;
}

// The PNG file with `chunks` inserted right after its IHDR chunk.
inline Bytes png_insert(const Bytes &png, const Bytes &chunks) {
  const size_t at = 8 + 12 + 13;
  Bytes b;
  put_bytes(b, png.data(), at);
  put_bytes(b, chunks.data(), chunks.size());
  put_bytes(b, png.data() + at, png.size() - at);
  return b;
}

// An ICC profile of `size` bytes (at least 132) with the given data colour
// space: a valid header, one tag that holds the rest of the profile, and a
// body of bytes that vary with `seed`, so a wrong join or a lost byte shows.
inline Bytes icc_profile(size_t size, const char *colour_space = "RGB ", uint32_t seed = 1) {
  Bytes b(size, 0);
  for (size_t i = 128; i < size; ++i) b[i] = uint8_t((i * 131u + seed * 7u) ^ (i >> 8));
  b[0] = uint8_t(size >> 24);
  b[1] = uint8_t(size >> 16);
  b[2] = uint8_t(size >> 8);
  b[3] = uint8_t(size);
  memcpy(&b[4], "test", 4);
  b[8] = 4;  // version 4.3
  b[9] = 0x30;
  memcpy(&b[12], "mntr", 4);
  memcpy(&b[16], colour_space, 4);
  memcpy(&b[20], "XYZ ", 4);
  memcpy(&b[36], "acsp", 4);
  const uint32_t tag[4] = {1, 0x64657363 /* desc */, 144, uint32_t(size - 144)};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) b[128 + 4 * i + k] = uint8_t(tag[i] >> (24 - 8 * k));
  return b;
}

}  // namespace vt

#endif
