#include "profile.h"

#include "encode.h"  // the image writer's allocator
#include "image_metadata.h"
#include "stb.h"

namespace vellum {

// Only an RGB profile is carried: the decoders turn every image into RGB,
// which a grey or CMYK profile would describe wrongly. A profile without
// tags, or whose tags point outside it, describes nothing and is not copied
// (a few bytes of deflate can inflate to megabytes of such a profile).
bool icc_carries(const unsigned char *p, size_t n) {
  if (n < 132 || n > kMaxProfileBytes) return false;
  if (meta_be32(p) != n || memcmp(p + 36, "acsp", 4) != 0) return false;
  if (memcmp(p + 16, "RGB ", 4) != 0) return false;
  const uint64_t tags = meta_be32(p + 128);
  if (tags == 0 || tags * 12u + 132u > n) return false;
  for (uint64_t i = 0; i < tags; ++i) {
    const unsigned char *t = p + 132 + 12 * i;
    if (uint64_t(meta_be32(t + 4)) + meta_be32(t + 8) > n) return false;
  }
  return true;
}

namespace {

// The number of components of a JPEG's frame, or 0 when no frame header is
// found before the scan.
int jpeg_components(const unsigned char *data, size_t size) {
  int components = 0;
  for_each_jpeg_segment(data, size, [&](const jpeg_segment &s) {
    const bool frame = s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 &&
                       s.marker != 0xC8 && s.marker != 0xCC;
    if (frame && s.size >= 6) components = s.payload[5];
    return !frame;
  });
  return components;
}

// Joins the APP2 "ICC_PROFILE" segments of a JPEG, when their numbering is
// complete and consistent: every segment names the same count N (1 to 255)
// and each sequence number 1 to N appears exactly once. Returns false only
// when memory runs out.
bool read_jpeg_icc(const unsigned char *data, size_t size, color_profile *out) {
  if (jpeg_components(data, size) == 4) return true;  // CMYK: its pixels come out as RGB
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
bool read_png_profile(const unsigned char *data, size_t size, color_profile *out) {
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

}  // namespace

// The colour profile of a JPEG or PNG file, given as its whole bytes; other
// files have none. Returns false only when memory runs out.
bool read_color_profile(const unsigned char *data, size_t size, color_profile *out) {
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return read_jpeg_icc(data, size, out);
  if (png_signature(data, size)) return read_png_profile(data, size, out);
  return true;
}

void profile_splice::place() {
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

bool prepare_profile_splice(const color_profile &profile, bool jpeg, profile_splice *s) {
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
    unsigned char *c = static_cast<unsigned char *>(writer_malloc(12 + data_len));
    const unsigned char h[8] = {uint8_t(data_len >> 24), uint8_t(data_len >> 16),
                                uint8_t(data_len >> 8), uint8_t(data_len), 'i', 'C', 'C', 'P'};
    memcpy(c, h, 8);
    memcpy(c + 8, kName, sizeof kName);
    c[8 + sizeof kName] = 0;  // compression method: zlib
    memcpy(c + 9 + sizeof kName, z, size_t(z_len));
    writer_free(z);
    const uint32_t crc = png_crc32(c + 4, int(data_len + 4));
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
    const uint32_t crc = png_crc32(c + 4, 5);
    c[9] = uint8_t(crc >> 24), c[10] = uint8_t(crc >> 16), c[11] = uint8_t(crc >> 8), c[12] = uint8_t(crc);
    s->chunk = c;
    s->chunk_size = 13;
    return true;
  }
  return false;
}

bool prepare_splice(const color_profile *profile, const unsigned char *extra, size_t extra_size,
                    bool jpeg, profile_splice *s) {
  const bool has_profile = profile && prepare_profile_splice(*profile, jpeg, s);
  s->jpeg = jpeg;
  if (extra && extra_size) {
    s->extra = extra;
    s->extra_size = extra_size;
    return true;
  }
  return has_profile;
}

}  // namespace vellum
