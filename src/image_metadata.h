// Image metadata: what a JPEG or PNG file says about how its pixels are to
// be shown.
//
//   * EXIF Orientation (tag 0x0112 of IFD0), from a JPEG's APP1 "Exif\0\0"
//     segment or a PNG's eXIf chunk, and the turn that shows the decoded
//     pixels upright.
//   * The colour profile: an ICC profile from a JPEG's APP2 "ICC_PROFILE"
//     segments or a PNG's iCCP chunk, or a PNG's sRGB chunk; and the layer
//     over an encoder's output stream that writes it into the output file.
//
// Every reader takes the whole file as bytes and reads only inside it, with
// each offset and count checked against the segment it belongs to; nothing
// follows a chain of pointers, so no input can make a reader loop.
//
// The readers need only the standard library, so that programs other than
// the library can read the tag without decoding pixels. The rest (turning
// pixels, holding and writing profiles) needs the library's allocator and
// stb, and is compiled only where VELLUM_IMAGE_METADATA_LIBRARY is defined
// before this header.
#ifndef VELLUM_IMAGE_METADATA_H
#define VELLUM_IMAGE_METADATA_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef VELLUM_IMAGE_METADATA_LIBRARY
#include <algorithm>
#include <utility>
#endif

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


#ifdef VELLUM_IMAGE_METADATA_LIBRARY
// The library's part: it allocates through VELLUM_MALLOC / VELLUM_FREE and
// uses stb's zlib coder and the image writer's allocator.
namespace {

// --- Orientation ------------------------------------------------------------

// Turns decoded pixels (4 bytes each, rows top to bottom) so that they show
// as the EXIF orientation says: mirrors in place, turns (5 to 8, which swap
// width and height) in one pass into a new buffer that replaces the old.
// Returns false, with the pixels unchanged, when that buffer cannot be had.
inline bool orient_upright(unsigned char **pixels, int *width, int *height, int orientation) {
  if (orientation < 2 || orientation > 8) return true;
  const int64_t w = *width, h = *height;
  uint32_t *src = reinterpret_cast<uint32_t *>(*pixels);  // malloc'd: aligned for 32 bits
  if (orientation <= 4) {
    if (orientation == 3) {  // turned half round: the pixel order reversed
      std::reverse(src, src + w * h);
      return true;
    }
    if (orientation == 2) {  // mirrored left to right
      for (int64_t y = 0; y < h; ++y) std::reverse(src + y * w, src + (y + 1) * w);
      return true;
    }
    for (int64_t y = 0; y < h / 2; ++y)  // 4: mirrored top to bottom
      std::swap_ranges(src + y * w, src + (y + 1) * w, src + (h - 1 - y) * w);
    return true;
  }
  // 5 to 8: the upright image is h wide and w high. Upright pixel (x, y)
  // comes from stored pixel first + x * step_x + y * step_y.
  int64_t first, step_x, step_y;
  switch (orientation) {
    case 5: first = 0; step_x = w; step_y = 1; break;                       // transposed
    case 6: first = (h - 1) * w; step_x = -w; step_y = 1; break;            // turned clockwise
    case 7: first = (h - 1) * w + (w - 1); step_x = -w; step_y = -1; break;  // transversed
    default: first = w - 1; step_x = w; step_y = -1; break;                 // 8: anticlockwise
  }
  uint32_t *dst = static_cast<uint32_t *>(VELLUM_MALLOC(size_t(w) * size_t(h) * 4u));
  if (!dst) return false;
  const int64_t out_w = h, out_h = w;
  // In square tiles, so that reads and writes both stay within a few
  // cache lines whatever the direction of the turn.
  constexpr int64_t kTile = 64;
  for (int64_t ty = 0; ty < out_h; ty += kTile) {
    const int64_t y_end = std::min(out_h, ty + kTile);
    for (int64_t tx = 0; tx < out_w; tx += kTile) {
      const int64_t x_end = std::min(out_w, tx + kTile);
      for (int64_t y = ty; y < y_end; ++y) {
        uint32_t *out = dst + y * out_w;
        const uint32_t *in = src + first + y * step_y;
        for (int64_t x = tx; x < x_end; ++x) out[x] = in[x * step_x];
      }
    }
  }
  VELLUM_FREE(*pixels);
  *pixels = reinterpret_cast<unsigned char *>(dst);
  *width = int(out_w);
  *height = int(out_h);
  return true;
}

// --- Colour profile ----------------------------------------------------------

// Larger profiles are not carried (real ones are a few kilobytes; a JPEG
// cannot hold more than 255 segments of 65519 bytes anyway).
constexpr size_t kMaxProfileBytes = size_t(16) << 20;

// The colour description of an input file, as it is carried to the output:
// an ICC profile for RGB data, or the rendering intent of a PNG sRGB chunk.
struct color_profile {
  unsigned char *icc = nullptr;
  size_t icc_size = 0;
  int srgb_intent = -1;  // 0 to 3, or -1 when there is none
  color_profile() = default;
  ~color_profile() { VELLUM_FREE(icc); }
  color_profile(const color_profile &) = delete;
  color_profile &operator=(const color_profile &) = delete;
};

// A profile worth carrying: a well-formed ICC header whose declared size is
// the size at hand, whose tag table fits, and whose data colour space is
// RGB. Grey and CMYK profiles are not: the decoder turns such images into
// RGB, which the profile would then describe wrongly.
inline bool icc_carries(const unsigned char *p, size_t n) {
  if (n < 132 || n > kMaxProfileBytes) return false;
  if (meta_be32(p) != n || memcmp(p + 36, "acsp", 4) != 0) return false;
  if (memcmp(p + 16, "RGB ", 4) != 0) return false;
  return uint64_t(meta_be32(p + 128)) * 12u + 132u <= n;
}

// Joins the APP2 "ICC_PROFILE" segments of a JPEG, when their numbering is
// complete and consistent: every segment names the same count N (1 to 255)
// and each sequence number 1 to N appears exactly once. Returns false only
// when memory runs out.
inline bool read_jpeg_icc(const unsigned char *data, size_t size, color_profile *out) {
  struct part {
    const unsigned char *p;
    size_t n;
  };
  part parts[256] = {};
  int count = 0, seen = 0;
  bool consistent = true;
  for_each_jpeg_segment(data, size, [&](const jpeg_segment &s) {
    if (s.marker != 0xE2 || s.size < 14 || memcmp(s.payload, "ICC_PROFILE\0", 12) != 0) return true;
    const int seq = s.payload[12], n = s.payload[13];
    if (n == 0 || (count != 0 && n != count) || seq == 0 || seq > n || parts[seq].p) {
      consistent = false;
      return false;
    }
    count = n;
    parts[seq] = {s.payload + 14, s.size - 14};
    ++seen;
    return true;
  });
  if (!consistent || count == 0 || seen != count) return true;
  size_t total = 0;
  for (int i = 1; i <= count; ++i) total += parts[i].n;
  if (total < 132 || total > kMaxProfileBytes) return true;
  unsigned char *icc = static_cast<unsigned char *>(VELLUM_MALLOC(total));
  if (!icc) return false;
  size_t at = 0;
  for (int i = 1; i <= count; ++i) {
    memcpy(icc + at, parts[i].p, parts[i].n);
    at += parts[i].n;
  }
  if (!icc_carries(icc, total)) {
    VELLUM_FREE(icc);
    return true;
  }
  out->icc = icc;
  out->icc_size = total;
  return true;
}

// Reads a PNG's iCCP chunk (a name, a NUL, compression method 0, a zlib
// stream), or else its sRGB chunk. The profile is inflated into a buffer of
// the size cap, so no stream can make it grow further. Returns false only
// when memory runs out.
inline bool read_png_profile(const unsigned char *data, size_t size, color_profile *out) {
  const unsigned char *iccp = nullptr;
  size_t iccp_size = 0;
  int srgb = -1;
  for_each_png_chunk(data, size, [&](const png_chunk &c) {
    if (png_type_is(c, "IDAT")) return false;  // both must come before the image data
    if (png_type_is(c, "iCCP") && !iccp) {
      iccp = c.data;
      iccp_size = c.size;
    } else if (png_type_is(c, "sRGB") && c.size == 1 && c.data[0] <= 3 && srgb < 0) {
      srgb = c.data[0];
    }
    return true;
  });
  if (iccp) {
    const void *nul = memchr(iccp, 0, iccp_size < 80 ? iccp_size : 80);
    const size_t name_len = nul ? size_t(static_cast<const unsigned char *>(nul) - iccp) : 0;
    if (name_len >= 1 && name_len + 2 < iccp_size && iccp[name_len + 1] == 0) {
      const unsigned char *z = iccp + name_len + 2;
      const size_t z_size = iccp_size - name_len - 2;
      char *icc = static_cast<char *>(VELLUM_MALLOC(kMaxProfileBytes));
      if (!icc) return false;
      const int n = stbi_zlib_decode_buffer(icc, int(kMaxProfileBytes),
                                            reinterpret_cast<const char *>(z), int(z_size));
      if (n > 0 && icc_carries(reinterpret_cast<unsigned char *>(icc), size_t(n))) {
        void *fit = VELLUM_REALLOC(icc, size_t(n));
        out->icc = static_cast<unsigned char *>(fit ? fit : icc);
        out->icc_size = size_t(n);
        return true;
      }
      VELLUM_FREE(icc);
    }
  }
  // Without a carried profile, the sRGB chunk still says what the numbers mean.
  out->srgb_intent = srgb;
  return true;
}

// The colour profile of a JPEG or PNG file, given as its whole bytes; other
// files have none. Returns false only when memory runs out.
inline bool read_color_profile(const unsigned char *data, size_t size, color_profile *out) {
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return read_jpeg_icc(data, size, out);
  if (png_signature(data, size)) return read_png_profile(data, size, out);
  return true;
}

// --- Writing the profile into an encoder's output ------------------------------

// A layer over an encoder's output stream that inserts the profile where it
// belongs, whichever encoder wrote the stream: in a JPEG, as APP2 segments
// right after the JFIF APP0 segment (or the start-of-image when there is
// none); in a PNG, as an iCCP or sRGB chunk right after IHDR. It looks only
// at the first bytes of the stream to find the place.
struct profile_splice {
  bool jpeg = false;
  const unsigned char *icc = nullptr;  // JPEG: the profile, cut into segments
  size_t icc_size = 0;
  const unsigned char *chunk = nullptr;  // PNG: the whole chunk to insert
  size_t chunk_size = 0;
  unsigned char small_chunk[13] = {};  // an sRGB chunk

  unsigned char head[16] = {};  // the stream's first bytes, held until placed
  size_t head_len = 0;
  bool placed = false;    // the insertion point is known
  bool inserted = false;  // the profile has been written (or never will be)
  uint64_t pos = 0;       // bytes passed downstream, not counting the profile
  uint64_t insert_at = 0;

  size_t head_needed() const { return jpeg ? 6 : 16; }

  void place() {
    placed = true;
    if (jpeg) {
      if (head_len < 4 || head[0] != 0xFF || head[1] != 0xD8) {
        inserted = true;  // not a JPEG stream: leave it alone
        return;
      }
      insert_at = (head_len >= 6 && head[2] == 0xFF && head[3] == 0xE0) ? 4 + meta_be16(head + 4) : 2;
    } else {
      if (head_len < 16 || !png_signature(head, head_len) || memcmp(head + 12, "IHDR", 4) != 0) {
        inserted = true;
        return;
      }
      insert_at = 8 + 12 + uint64_t(meta_be32(head + 8));
    }
  }

  template <typename Emit>
  void insert(Emit &emit) {
    inserted = true;
    if (!jpeg) {
      emit(chunk, chunk_size);
      return;
    }
    constexpr size_t kPerSegment = 65535 - 2 - 14;
    const size_t segments = (icc_size + kPerSegment - 1) / kPerSegment;
    for (size_t i = 0; i < segments; ++i) {
      const size_t n = std::min(kPerSegment, icc_size - i * kPerSegment);
      unsigned char h[18] = {0xFF, 0xE2, uint8_t((n + 16) >> 8), uint8_t(n + 16), 'I', 'C', 'C', '_',
                             'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(i + 1), uint8_t(segments)};
      emit(h, sizeof h);
      emit(icc + i * kPerSegment, n);
    }
  }

  template <typename Emit>
  void pass(const unsigned char *p, size_t n, Emit &emit) {
    if (!inserted && pos + n >= insert_at) {
      const size_t k = size_t(insert_at - pos);
      emit(p, k);
      pos += k;
      p += k;
      n -= k;
      insert(emit);
    }
    if (n) emit(p, n);
    pos += n;
  }

  // Takes the next bytes of the stream; emit(bytes, count) receives the
  // stream with the profile in place.
  template <typename Emit>
  void feed(const unsigned char *p, size_t n, Emit emit) {
    if (!placed) {
      const size_t take = std::min(n, head_needed() - head_len);
      memcpy(head + head_len, p, take);
      head_len += take;
      p += take;
      n -= take;
      if (head_len < head_needed()) return;
      place();
      pass(head, head_len, emit);
    }
    pass(p, n, emit);
  }

  // Passes on what is still held once the encoder has finished.
  template <typename Emit>
  void finish(Emit emit) {
    if (placed) return;
    place();
    inserted = true;  // too short a stream to hold a profile
    pass(head, head_len, emit);
  }
};

// Sets up the splice of `profile` for an output of the given kind (JPEG,
// else PNG; BMP outputs carry nothing and are not given here). Returns
// false when there is nothing to insert. A PNG's iCCP chunk is compressed
// with the image writer's zlib coder, so this must run where the writer's
// allocations are tracked; the chunk is one of them.
inline bool prepare_profile_splice(const color_profile &profile, bool jpeg, profile_splice *s) {
  s->jpeg = jpeg;
  if (jpeg) {
    if (!profile.icc || profile.icc_size > size_t(255) * (65535 - 2 - 14)) return false;
    s->icc = profile.icc;
    s->icc_size = profile.icc_size;
    return true;
  }
  if (profile.icc) {
    int z_len = 0;
    unsigned char *z = stbi_zlib_compress(profile.icc, int(profile.icc_size), &z_len, 8);
    if (!z) return false;
    static const char kName[] = "ICC Profile";  // name, NUL, method 0 follow
    const size_t data_len = sizeof kName + 1 + size_t(z_len);
    unsigned char *c = static_cast<unsigned char *>(STBIW_MALLOC(12 + data_len));
    const unsigned char h[8] = {uint8_t(data_len >> 24), uint8_t(data_len >> 16),
                                uint8_t(data_len >> 8), uint8_t(data_len), 'i', 'C', 'C', 'P'};
    memcpy(c, h, 8);
    memcpy(c + 8, kName, sizeof kName);
    c[8 + sizeof kName] = 0;  // compression method: zlib
    memcpy(c + 9 + sizeof kName, z, size_t(z_len));
    STBIW_FREE(z);
    const uint32_t crc = stbiw__crc32(c + 4, int(data_len + 4));
    unsigned char *t = c + 8 + data_len;
    t[0] = uint8_t(crc >> 24), t[1] = uint8_t(crc >> 16), t[2] = uint8_t(crc >> 8), t[3] = uint8_t(crc);
    s->chunk = c;
    s->chunk_size = 12 + data_len;
    return true;
  }
  if (profile.srgb_intent >= 0) {
    unsigned char *c = s->small_chunk;
    const unsigned char h[9] = {0, 0, 0, 1, 's', 'R', 'G', 'B', uint8_t(profile.srgb_intent)};
    memcpy(c, h, 9);
    const uint32_t crc = stbiw__crc32(c + 4, 5);
    c[9] = uint8_t(crc >> 24), c[10] = uint8_t(crc >> 16), c[11] = uint8_t(crc >> 8), c[12] = uint8_t(crc);
    s->chunk = c;
    s->chunk_size = 13;
    return true;
  }
  return false;
}

}  // namespace
#endif  // VELLUM_IMAGE_METADATA_LIBRARY

#endif  // VELLUM_IMAGE_METADATA_H
