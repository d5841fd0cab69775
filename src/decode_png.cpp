#include "decode_png.h"

#include <climits>
#include <cstring>

#include "hooks.h"
#include "image.h"
#include "stb.h"

#if VELLUM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace vellum {

#if VELLUM_HAVE_LIBDEFLATE

namespace {

inline uint32_t be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

constexpr uint32_t tag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 |
         uint32_t(uint8_t(t[2])) << 8 | uint32_t(uint8_t(t[3]));
}

// The scale stb gives grey samples of each bit depth.
constexpr unsigned char kDepthScale[17] = {0, 0xff, 0x55, 0, 0x11, 0, 0, 0, 1};

// IHDR as stb reads and checks it; false where stb would refuse it.
bool read_ihdr(const unsigned char *b, png_layout *L) {
  L->width = be32(b);
  L->height = be32(b + 4);
  if (L->height > (1u << 24) || L->width > (1u << 24)) return false;
  L->depth = b[8];
  if (L->depth != 1 && L->depth != 2 && L->depth != 4 && L->depth != 8 && L->depth != 16)
    return false;
  L->color = b[9];
  if (L->color > 6 || (L->color == 3 && L->depth == 16)) return false;
  if (L->color == 3)
    L->pal_img_n = 3;
  else if (L->color & 1)
    return false;
  if (b[10] || b[11] || b[12] > 1) return false;
  L->interlace = b[12];
  if (!L->width || !L->height) return false;
  if (!L->pal_img_n) {
    L->img_n = (L->color & 2 ? 3 : 1) + (L->color & 4 ? 1 : 0);
    if ((1u << 30) / L->width / uint32_t(L->img_n) < L->height) return false;
  } else {
    L->img_n = 1;
    if ((1u << 30) / L->width / 4 < L->height) return false;
  }
  return true;
}

// tRNS as stb reads it; false where stb would refuse it.
bool read_trns(const unsigned char *b, uint32_t len, png_layout *L) {
  if (L->pal_img_n) {
    if (L->pal_len == 0 || len > uint32_t(L->pal_len)) return false;
    L->pal_img_n = 4;
    for (uint32_t i = 0; i < len; ++i) L->palette[i * 4 + 3] = b[i];
    return true;
  }
  if (!(L->img_n & 1) || len != uint32_t(L->img_n) * 2) return false;
  L->has_trans = true;
  for (int k = 0; k < L->img_n && k < 3; ++k) {
    const uint16_t v = uint16_t(b[2 * k] << 8 | b[2 * k + 1]);
    if (L->depth == 16)
      L->tc16[k] = v;
    else
      L->tc[k] = uint8_t((v & 255) * kDepthScale[L->depth]);
  }
  return true;
}

// The inflated size stb's unfiltering reads: each row's filter byte and
// packed samples, per Adam7 pass when interlaced.
uint64_t image_data_size(const png_layout &L) {
  const auto rows = [&L](uint64_t x, uint64_t y) {
    return ((uint64_t(L.img_n) * x * uint64_t(L.depth) + 7) / 8 + 1) * y;
  };
  if (!L.interlace) return rows(L.width, L.height);
  static const int xorig[] = {0, 4, 0, 2, 0, 1, 0}, yorig[] = {0, 0, 4, 0, 2, 0, 1};
  static const int xspc[] = {8, 8, 4, 4, 2, 2, 1}, yspc[] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    const uint64_t x = (uint64_t(L.width) + xspc[p] - 1 - xorig[p]) / xspc[p];
    const uint64_t y = (uint64_t(L.height) + yspc[p] - 1 - yorig[p]) / yspc[p];
    if (L.width > uint32_t(xorig[p]) && L.height > uint32_t(yorig[p])) total += rows(x, y);
  }
  return total;
}

struct decompressor_owner {
  libdeflate_decompressor *d;
  ~decompressor_owner() { libdeflate_free_decompressor(d); }
};

}  // namespace

unsigned char *png_decode_rgba(const unsigned char *data, size_t n, int *width, int *height,
                               int *channels, png_decode_status *status) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  *status = png_decode_status();
  if (n < 8 || n > size_t(INT_MAX) || memcmp(data, kSignature, 8) != 0) return nullptr;
  const auto cut_short = [status]() -> unsigned char * {
    status->truncated = true;
    return nullptr;
  };
  const auto no_memory = [status]() -> unsigned char * {
    status->out_of_memory = true;
    return nullptr;
  };

  // The chunk walk of stbi__parse_png_file, up to IEND.
  // Palette entries past PLTE's are opaque black. (stb leaves them as
  // whatever its stack held, which an out-of-range index then copies into
  // the image.)
  png_layout L;
  for (int i = 0; i < 256; ++i) L.palette[i * 4 + 3] = 255;
  bool first = true;
  uint32_t idat_total = 0, idat_count = 0;
  const unsigned char *idat_first = nullptr;
  size_t pos = 8;
  for (;;) {
    // stb would read a chunk of type 0. Bytes that stop between chunks are
    // not a cut file (the decoder's reason stands), as on stb's path.
    if (n == pos) return nullptr;
    if (n - pos < 8) return cut_short();
    const uint32_t len = be32(data + pos), type = be32(data + pos + 4);
    const unsigned char *body = data + pos + 8;
    if (type == tag("IEND")) {
      if (first || idat_total == 0) return nullptr;
      break;
    }
    // The body and CRC must be there: stb reads zeros past the end and then
    // fails at the next chunk.
    if (len > n - pos - 8 || n - pos - 8 - len < 4) return cut_short();
    if (type == tag("CgBI")) {
      L.iphone = true;
    } else if (type == tag("IHDR")) {
      if (!first || len != 13 || !read_ihdr(body, &L)) return nullptr;
      first = false;
    } else if (first) {
      return nullptr;  // stb: first not IHDR
    } else if (type == tag("PLTE")) {
      if (len > 256 * 3 || len % 3 != 0) return nullptr;
      L.pal_len = int(len / 3);
      for (int i = 0; i < L.pal_len; ++i) {
        L.palette[i * 4 + 0] = body[i * 3 + 0];
        L.palette[i * 4 + 1] = body[i * 3 + 1];
        L.palette[i * 4 + 2] = body[i * 3 + 2];
        L.palette[i * 4 + 3] = 255;
      }
    } else if (type == tag("tRNS")) {
      if (idat_total != 0 || !read_trns(body, len, &L)) return nullptr;
    } else if (type == tag("IDAT")) {
      if (L.pal_img_n && !L.pal_len) return nullptr;
      if (len > (1u << 30) || uint64_t(idat_total) + len > uint64_t(INT_MAX)) return nullptr;
      if (len) {
        if (!idat_first) idat_first = body;
        idat_total += len;
        ++idat_count;
      }
    } else if ((type & (1u << 29)) == 0) {
      return nullptr;  // an unknown critical chunk: stb names it
    }
    pos += 12 + size_t(len);
  }

  const uint64_t need = image_data_size(L);
  if (need > uint64_t(INT_MAX)) return nullptr;
  // Deflate makes at most 258 bytes of 2 bits (1032 per byte): a stream too
  // short for the image is found without a buffer for the image.
  if (need > uint64_t(idat_total) * 1032 + 1024) return cut_short();

  // The IDAT data in one piece: in place when it is one chunk.
  heap_block joined(nullptr);
  const unsigned char *stream = idat_first;
  if (idat_count > 1) {
    joined.reset(VELLUM_MALLOC(idat_total));
    if (!joined.p) return no_memory();
    unsigned char *o = static_cast<unsigned char *>(joined.p);
    for (size_t at = 8;;) {
      const uint32_t len = be32(data + at), type = be32(data + at + 4);
      if (type == tag("IEND")) break;
      if (type == tag("IDAT")) {
        memcpy(o, data + at + 8, len);
        o += len;
      }
      at += 12 + size_t(len);
    }
    stream = static_cast<const unsigned char *>(joined.p);
  }

  // stb takes image data longer than the image (and uses what the image
  // needs): room for an eighth more, beyond which stb is left to it.
  const size_t room = size_t(need) + size_t(need >> 3) + 4096;
  heap_block inflated(VELLUM_MALLOC(room));
  if (!inflated.p) return no_memory();
  const decompressor_owner d = {libdeflate_alloc_decompressor()};
  if (!d.d) return no_memory();
  size_t in_used = 0, out_size = 0;
  const libdeflate_result r =
      L.iphone ? libdeflate_deflate_decompress_ex(d.d, stream, idat_total, inflated.p, room,
                                                  &in_used, &out_size)
               : libdeflate_zlib_decompress_ex(d.d, stream, idat_total, inflated.p, room,
                                               &in_used, &out_size);
  joined.reset();
  if (r != LIBDEFLATE_SUCCESS) return nullptr;  // stb's inflate decides, and says why
  if (out_size < need) return cut_short();

  unsigned char *px = stb_png_rgba_from_inflated(L, static_cast<unsigned char *>(inflated.p),
                                                 uint32_t(out_size), channels);
  inflated.p = nullptr;  // taken over
  if (!px) {
    // stb's own failures there (too little data, a bad filter type) are
    // left to stb to report.
    if (strcmp(stbi_failure_reason(), "outofmem") == 0) return no_memory();
    return nullptr;
  }
  *width = int(L.width);
  *height = int(L.height);
  return px;
}

#else  // no libdeflate in this build

unsigned char *png_decode_rgba(const unsigned char *, size_t, int *, int *, int *,
                               png_decode_status *status) {
  *status = png_decode_status();
  return nullptr;
}

#endif

}  // namespace vellum
