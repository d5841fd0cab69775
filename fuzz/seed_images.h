// Tiny image files of every format the decoder reads, built in code so the
// fuzz corpus and the hostile-input tests need no binary files from elsewhere.
// Requires stb_image_write: its implementation in the including translation
// unit, or a copy of the library (tests/support/internals.h).
#ifndef VELLUM_FUZZ_SEED_IMAGES_H
#define VELLUM_FUZZ_SEED_IMAGES_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace seeds {

using Bytes = std::vector<unsigned char>;

// A w x h RGBA test pattern: colour gradients and a few alpha levels.
inline Bytes pattern(int w, int h) {
  Bytes px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char *p = &px[(size_t(y) * w + x) * 4];
      p[0] = static_cast<unsigned char>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<unsigned char>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = static_cast<unsigned char>((x + y) * 40);
      p[3] = static_cast<unsigned char>((x + y) % 3 == 0 ? 255 : (x + y) % 3 == 1 ? 128 : 0);
    }
  return px;
}

inline void append_to_bytes(void *ctx, void *data, int size) {
  Bytes *out = static_cast<Bytes *>(ctx);
  const unsigned char *d = static_cast<const unsigned char *>(data);
  out->insert(out->end(), d, d + size);
}

inline void put16be(Bytes &b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
inline void put32be(Bytes &b, uint32_t v) {
  put16be(b, v >> 16);
  put16be(b, v & 0xFFFF);
}
inline void put16le(Bytes &b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
// Byte by byte: GCC 12 warns falsely about a range insert into a short vector.
inline void put_str(Bytes &b, const char *s) {
  for (; *s; ++s) b.push_back(static_cast<unsigned char>(*s));
}

inline Bytes png(int w, int h, int comp = 4) {
  Bytes rgba = pattern(w, h), px;
  for (size_t i = 0; i < rgba.size(); i += 4) px.insert(px.end(), &rgba[i], &rgba[i] + comp);
  Bytes out;
  stbi_write_png_to_func(append_to_bytes, &out, w, h, comp, px.data(), w * comp);
  return out;
}
inline Bytes jpeg(int w, int h) {
  Bytes px = pattern(w, h), out;
  stbi_write_jpg_to_func(append_to_bytes, &out, w, h, 4, px.data(), 90);
  return out;
}
inline Bytes bmp(int w, int h, int comp) {
  Bytes rgba = pattern(w, h), px;
  for (size_t i = 0; i < rgba.size(); i += 4) px.insert(px.end(), &rgba[i], &rgba[i] + comp);
  Bytes out;
  stbi_write_bmp_to_func(append_to_bytes, &out, w, h, comp, px.data());
  return out;
}
inline Bytes tga(int w, int h, bool rle) {
  Bytes px = pattern(w, h), out;
  const int saved = stbi_write_tga_with_rle;
  stbi_write_tga_with_rle = rle ? 1 : 0;
  stbi_write_tga_to_func(append_to_bytes, &out, w, h, 4, px.data());
  stbi_write_tga_with_rle = saved;
  return out;
}
inline Bytes hdr(int w, int h) {
  Bytes px = pattern(w, h), out;
  std::vector<float> f(size_t(w) * h * 3);
  for (size_t i = 0, j = 0; i < px.size(); i += 4, j += 3)
    for (int c = 0; c < 3; ++c) f[j + c] = px[i + c] / 64.0f;
  stbi_write_hdr_to_func(append_to_bytes, &out, w, h, 3, f.data());
  return out;
}

// GIF89a with a 4-colour palette. The LZW stream sends a clear code before
// every pixel, so no table entry is ever added and every code stays 3 bits.
inline Bytes gif(int w, int h) {
  Bytes b;
  put_str(b, "GIF89a");
  put16le(b, w);
  put16le(b, h);
  b.push_back(0x81);  // global colour table of 4 entries
  b.push_back(0);
  b.push_back(0);
  const unsigned char pal[12] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 255};
  b.insert(b.end(), pal, pal + 12);
  // Graphic control extension: colour 3 is transparent.
  const unsigned char gce[8] = {0x21, 0xF9, 4, 1, 0, 0, 3, 0};
  b.insert(b.end(), gce, gce + 8);
  b.push_back(0x2C);
  put16le(b, 0);
  put16le(b, 0);
  put16le(b, w);
  put16le(b, h);
  b.push_back(0);  // no local table, not interlaced
  b.push_back(2);  // minimum code size
  Bytes lzw;
  uint32_t acc = 0;
  int nbits = 0;
  auto code = [&](unsigned c) {
    acc |= c << nbits;
    nbits += 3;
    while (nbits >= 8) {
      lzw.push_back(static_cast<unsigned char>(acc));
      acc >>= 8;
      nbits -= 8;
    }
  };
  for (int i = 0; i < w * h; ++i) {
    code(4);
    code(static_cast<unsigned>(i % 4));
  }
  code(5);
  if (nbits > 0) lzw.push_back(static_cast<unsigned char>(acc));
  for (size_t i = 0; i < lzw.size(); i += 255) {
    const size_t n = lzw.size() - i < 255 ? lzw.size() - i : 255;
    b.push_back(static_cast<unsigned char>(n));
    b.insert(b.end(), lzw.begin() + i, lzw.begin() + i + n);
  }
  b.push_back(0);
  b.push_back(0x3B);
  return b;
}

// Photoshop, 8 bits, RGBA, uncompressed (compression 0) or PackBits (1).
inline Bytes psd(int w, int h, bool rle) {
  Bytes px = pattern(w, h), b;
  put_str(b, "8BPS");
  put16be(b, 1);
  b.insert(b.end(), 6, 0);
  put16be(b, 4);  // channels
  put32be(b, h);
  put32be(b, w);
  put16be(b, 8);  // depth
  put16be(b, 3);  // RGB
  put32be(b, 0);  // colour mode data
  put32be(b, 0);  // image resources
  put32be(b, 0);  // layers and masks
  put16be(b, rle ? 1 : 0);
  if (!rle) {
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < w * h; ++i) b.push_back(px[size_t(i) * 4 + c]);
    return b;
  }
  // One literal run per row (w <= 128): header byte w - 1, then the row.
  for (int c = 0; c < 4; ++c)
    for (int y = 0; y < h; ++y) put16be(b, w + 1);
  for (int c = 0; c < 4; ++c)
    for (int y = 0; y < h; ++y) {
      b.push_back(static_cast<unsigned char>(w - 1));
      for (int x = 0; x < w; ++x) b.push_back(px[(size_t(y) * w + x) * 4 + c]);
    }
  return b;
}

// Binary PPM (P6) or PGM (P5).
inline Bytes pnm(int w, int h, bool colour) {
  Bytes px = pattern(w, h), b;
  std::string head = std::string(colour ? "P6" : "P5") + "\n# seed\n" + std::to_string(w) + " " +
                     std::to_string(h) + "\n255\n";
  put_str(b, head.c_str());
  for (size_t i = 0; i < px.size(); i += 4) {
    if (colour)
      b.insert(b.end(), &px[i], &px[i] + 3);
    else
      b.push_back(px[i + 1]);
  }
  return b;
}

// Softimage PIC: 104-byte header, then channel packets. `type` 0 stores raw
// RGBA; type 2 (mixed RLE) stores each row as one repeated run.
inline Bytes pic(int w, int h, int type) {
  Bytes px = pattern(w, h), b;
  const unsigned char magic[4] = {0x53, 0x80, 0xF6, 0x34};
  b.insert(b.end(), magic, magic + 4);
  b.insert(b.end(), 84, 0);  // version and comment
  put_str(b, "PICT");
  put16be(b, w);
  put16be(b, h);
  put32be(b, 0x3F800000);  // aspect ratio 1.0
  put16be(b, 3);           // fields
  put16be(b, 0);           // pad
  b.push_back(0);          // not chained: a single packet
  b.push_back(8);
  b.push_back(static_cast<unsigned char>(type));
  b.push_back(0xF0);  // R G B A
  for (int y = 0; y < h; ++y) {
    if (type == 0) {
      b.insert(b.end(), &px[size_t(y) * w * 4], &px[size_t(y) * w * 4] + size_t(w) * 4);
    } else {
      b.push_back(static_cast<unsigned char>(127 + w));  // repeat w times (w <= 127)
      b.insert(b.end(), &px[size_t(y) * w * 4], &px[size_t(y) * w * 4] + 4);
    }
  }
  return b;
}

// --- Metadata: EXIF orientation and colour profiles -------------------------

// A big-endian TIFF block whose IFD0 holds the orientation.
inline Bytes exif_tiff(int orientation) {
  Bytes t;
  put_str(t, "MM");
  put16be(t, 42);
  put32be(t, 8);
  put16be(t, 1);
  put16be(t, 0x0112);
  put16be(t, 3);
  put32be(t, 1);
  put16be(t, static_cast<unsigned>(orientation));
  put16be(t, 0);
  put32be(t, 0);
  return t;
}

// A 200-byte RGB ICC profile: a valid header, one tag, a patterned body.
inline Bytes icc_profile() {
  Bytes p(200, 0);
  for (size_t i = 144; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 7);
  p[3] = 200;
  memcpy(&p[12], "mntrRGB XYZ ", 12);
  memcpy(&p[36], "acsp", 4);
  p[131] = 1;                                 // one tag:
  memcpy(&p[132], "desc\0\0\0\x90\0\0\0\x38", 12);  // at 144, 56 bytes
  return p;
}

inline void put_segment(Bytes &b, unsigned marker, const Bytes &payload) {
  b.push_back(0xFF);
  b.push_back(static_cast<unsigned char>(marker));
  put16be(b, static_cast<unsigned>(payload.size() + 2));
  b.insert(b.end(), payload.begin(), payload.end());
}

// A camera-style JPEG: EXIF orientation 6 and the profile in two APP2
// segments, right after the start of image.
inline Bytes jpeg_with_metadata(int w, int h) {
  const Bytes plain = jpeg(w, h), icc = icc_profile();
  Bytes b(plain.begin(), plain.begin() + 2), exif;
  put_str(exif, "Exif");
  exif.insert(exif.end(), 2, 0);
  const Bytes tiff = exif_tiff(6);
  exif.insert(exif.end(), tiff.begin(), tiff.end());
  put_segment(b, 0xE1, exif);
  for (int part = 0; part < 2; ++part) {
    Bytes seg;
    put_str(seg, "ICC_PROFILE");
    seg.push_back(0);
    seg.push_back(static_cast<unsigned char>(part + 1));
    seg.push_back(2);
    seg.insert(seg.end(), icc.begin() + part * 100, icc.begin() + (part + 1) * 100);
    put_segment(b, 0xE2, seg);
  }
  b.insert(b.end(), plain.begin() + 2, plain.end());
  return b;
}

inline void put_chunk(Bytes &b, const char *type, const Bytes &data) {
  put32be(b, static_cast<uint32_t>(data.size()));
  const size_t start = b.size();
  put_str(b, type);
  b.insert(b.end(), data.begin(), data.end());
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = start; i < b.size(); ++i) {
    c ^= b[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  put32be(b, c ^ 0xFFFFFFFFu);
}

// A PNG with eXIf orientation 8, a compressed profile in iCCP and an sRGB
// chunk, all between IHDR and the image data.
inline Bytes png_with_metadata(int w, int h) {
  const Bytes plain = png(w, h, 4), icc = icc_profile();
  const size_t after_ihdr = 8 + 12 + 13;
  Bytes b(plain.begin(), plain.begin() + after_ihdr);
  put_chunk(b, "eXIf", exif_tiff(8));
  Bytes iccp;
  put_str(iccp, "ICC Profile");
  iccp.insert(iccp.end(), 2, 0);
  int zn = 0;
  unsigned char *z = stbi_zlib_compress(const_cast<unsigned char *>(icc.data()),
                                        static_cast<int>(icc.size()), &zn, 8);
  iccp.insert(iccp.end(), z, z + zn);
  STBIW_FREE(z);
  put_chunk(b, "iCCP", iccp);
  put_chunk(b, "sRGB", Bytes{0});
  b.insert(b.end(), plain.begin() + after_ihdr, plain.end());
  return b;
}

// Every seed image as (file name, bytes).
inline std::vector<std::pair<std::string, Bytes>> all_images() {
  return {
      {"rgba.png", png(5, 4, 4)},     {"grey.png", png(3, 3, 1)},
      {"photo.jpg", jpeg(9, 7)},      {"rgba.bmp", bmp(4, 3, 4)},
      {"rgb.bmp", bmp(5, 3, 3)},      {"rle.tga", tga(6, 4, true)},
      {"raw.tga", tga(3, 2, false)},  {"anim.gif", gif(4, 3)},
      {"raw.psd", psd(3, 2, false)},  {"rle.psd", psd(4, 3, true)},
      {"light.hdr", hdr(3, 2)},       {"colour.ppm", pnm(4, 3, true)},
      {"grey.pgm", pnm(3, 2, false)}, {"raw.pic", pic(3, 2, 0)},
      {"rle.pic", pic(4, 2, 2)},      {"exif-icc.jpg", jpeg_with_metadata(9, 7)},
      {"exif-icc.png", png_with_metadata(5, 4)},
  };
}

// Files of a few bytes to a few hundred whose headers claim huge images
// (each within the decoder's own size limits) and that carry almost no
// pixel data.
inline void put32le(Bytes &b, uint32_t v) {
  put16le(b, v & 0xFFFF);
  put16le(b, v >> 16);
}

inline Bytes huge_png(uint32_t w, uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // IHDR: 8-bit RGBA. The CRCs are not checked by the decoder.
  put32be(b, 13);
  put_str(b, "IHDR");
  put32be(b, w);
  put32be(b, h);
  b.push_back(8);
  b.push_back(6);
  b.insert(b.end(), 3, 0);
  put32be(b, 0);
  // IDAT: a zlib stream holding one empty stored block.
  const unsigned char z[] = {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 1};
  put32be(b, sizeof z);
  put_str(b, "IDAT");
  b.insert(b.end(), z, z + sizeof z);
  put32be(b, 0);
  put32be(b, 0);
  put_str(b, "IEND");
  put32be(b, 0);
  return b;
}

// A real 8 x 8 baseline JPEG whose frame header is patched to w x h and
// whose scan is cut after a few bytes.
inline Bytes huge_jpeg(unsigned w, unsigned h) {
  Bytes b = jpeg(8, 8);
  for (size_t i = 0; i + 9 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      b[i + 5] = static_cast<unsigned char>(h >> 8);
      b[i + 6] = static_cast<unsigned char>(h);
      b[i + 7] = static_cast<unsigned char>(w >> 8);
      b[i + 8] = static_cast<unsigned char>(w);
      break;
    }
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      const size_t len = (size_t(b[i + 2]) << 8) | b[i + 3];
      b.resize(std::min(b.size(), i + 2 + len + 8));
      break;
    }
  return b;
}

// Hand-made greyscale JPEG: quantisation table, frame (baseline or
// progressive), a DC table whose only code "0" means "no change" and an AC
// table whose only code "0" means "end of block", then `scans` scans of one
// zero byte each (the first of `first_scan_bytes`). A sequential scan codes
// all coefficients; a progressive file has a DC scan, then scans of the AC
// coefficients. Every block decodes from 1 or 2 bits; the decoder feeds
// zeros once the data ends, so it visits every block of every scan. A
// comment of `pad` bytes can make the file larger.
inline Bytes tiny_jpeg(unsigned w, unsigned h, bool progressive, int scans, unsigned pad = 0,
                       unsigned first_scan_bytes = 1) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  b.insert(b.end(), 64, 1);
  if (pad > 0) {
    b.push_back(0xFF);
    b.push_back(0xFE);
    put16be(b, pad + 2);
    b.insert(b.end(), pad, ' ');
  }
  const unsigned char sof[] = {0xFF, static_cast<unsigned char>(progressive ? 0xC2 : 0xC0), 0x00, 0x0B, 8};
  b.insert(b.end(), sof, sof + sizeof sof);
  put16be(b, h);
  put16be(b, w);
  const unsigned char comp[] = {1, 1, 0x11, 0};
  b.insert(b.end(), comp, comp + sizeof comp);
  for (unsigned char table : {0x00, 0x10}) {  // DC table 0, AC table 0
    const unsigned char dht[] = {0xFF, 0xC4, 0x00, 0x14, table};
    b.insert(b.end(), dht, dht + sizeof dht);
    b.push_back(1);  // one code of 1 bit
    b.insert(b.end(), 15, 0);
    b.push_back(0);  // its symbol: category 0 / end of block
  }
  for (int s = 0; s < scans; ++s) {
    const bool dc = progressive && s == 0, ac = progressive && s > 0;
    const unsigned char sos[] = {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00,
                                 static_cast<unsigned char>(ac ? 1 : 0),
                                 static_cast<unsigned char>(dc ? 0 : 63), 0};
    b.insert(b.end(), sos, sos + sizeof sos);
    b.insert(b.end(), s == 0 ? first_scan_bytes : 1, 0);
  }
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

// BITMAPINFOHEADER, w x h at `bpp` bits (with a grey palette below 16),
// followed by `data` zero bytes of pixel data.
inline Bytes huge_bmp(uint32_t w, uint32_t h, int bpp, size_t data = 0) {
  const uint32_t palette = bpp < 16 ? 4u << bpp : 0;
  Bytes b = {'B', 'M'};
  put32le(b, uint32_t(54 + palette + data));
  put32le(b, 0);
  put32le(b, 54 + palette);  // pixel data offset
  put32le(b, 40);
  put32le(b, w);
  put32le(b, h);
  put16le(b, 1);
  put16le(b, unsigned(bpp));
  put32le(b, 0);  // BI_RGB
  for (int i = 0; i < 5; ++i) put32le(b, 0);
  for (uint32_t i = 0; i < palette / 4; ++i) {
    const unsigned char v = static_cast<unsigned char>(i * 255 / (palette / 4 - 1));
    const unsigned char entry[4] = {v, v, v, 0};
    b.insert(b.end(), entry, entry + 4);
  }
  b.insert(b.end(), data, 0);
  return b;
}

// A logical screen of w x h holding one 1 x 1 frame.
inline Bytes huge_gif(unsigned w, unsigned h) {
  Bytes b;
  put_str(b, "GIF89a");
  put16le(b, w);
  put16le(b, h);
  b.push_back(0x80);  // global colour table of 2 entries
  b.push_back(0);
  b.push_back(0);
  const unsigned char pal[6] = {0, 0, 0, 255, 255, 255};
  b.insert(b.end(), pal, pal + 6);
  b.push_back(0x2C);
  put16le(b, 0);
  put16le(b, 0);
  put16le(b, 1);
  put16le(b, 1);
  b.push_back(0);
  b.push_back(2);  // minimum code size; codes: clear (4), pixel 1, end (5)
  const unsigned char lzw[] = {2, 0x4C, 0x01, 0};
  b.insert(b.end(), lzw, lzw + sizeof lzw);
  b.push_back(0x3B);
  return b;
}

// Photoshop, w x h, 8-bit RGB, raw or PackBits, followed by `data` zero bytes.
inline Bytes huge_psd(uint32_t w, uint32_t h, bool rle, size_t data = 0) {
  Bytes b;
  put_str(b, "8BPS");
  put16be(b, 1);
  b.insert(b.end(), 6, 0);
  put16be(b, 3);
  put32be(b, h);
  put32be(b, w);
  put16be(b, 8);
  put16be(b, 3);
  put32be(b, 0);
  put32be(b, 0);
  put32be(b, 0);
  put16be(b, rle ? 1 : 0);
  b.insert(b.end(), data, 0);
  return b;
}

// TGA header alone: w x h truecolour RGBA, raw (type 2) or RLE (type 10).
inline Bytes huge_tga(unsigned w, unsigned h, bool rle) {
  Bytes b = {0, 0, static_cast<unsigned char>(rle ? 10 : 2), 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put16le(b, w);
  put16le(b, h);
  b.push_back(32);
  b.push_back(8);
  return b;
}

// Radiance header alone.
inline Bytes huge_hdr(unsigned w, unsigned h) {
  Bytes b;
  put_str(b, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n");
  put_str(b, ("-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n").c_str());
  return b;
}

// Softimage PIC header and one uncompressed RGBA packet, then nothing: the
// decoder allocates and fills its RGBA buffer before it finds no data.
inline Bytes huge_pic(unsigned w, unsigned h) {
  Bytes b;
  const unsigned char magic[4] = {0x53, 0x80, 0xF6, 0x34};
  b.insert(b.end(), magic, magic + 4);
  b.insert(b.end(), 84, 0);
  put_str(b, "PICT");
  put16be(b, w);
  put16be(b, h);
  put32be(b, 0x3F800000);
  put16be(b, 3);
  put16be(b, 0);
  const unsigned char packet[4] = {0, 8, 0, 0xF0};
  b.insert(b.end(), packet, packet + 4);
  return b;
}

// Binary PPM header alone.
inline Bytes huge_pnm(unsigned w, unsigned h) {
  Bytes b;
  put_str(b, ("P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n").c_str());
  return b;
}

// The huge-claim files as (file name, claimed size, bytes).
// A lossless WebP (VP8L) whose header claims w x h (each at most 16384)
// with no image data after it.
inline Bytes huge_webp(uint32_t w, uint32_t h) {
  Bytes vp8l = {0x2F};
  const uint32_t bits = (w - 1) | (h - 1) << 14;  // alpha 0, version 0
  put32le(vp8l, bits);
  const size_t padded = vp8l.size() + (vp8l.size() & 1);  // chunks are padded to even sizes
  Bytes b;
  put_str(b, "RIFF");
  put32le(b, uint32_t(4 + 8 + padded));
  put_str(b, "WEBPVP8L");
  put32le(b, uint32_t(vp8l.size()));
  b.insert(b.end(), vp8l.begin(), vp8l.end());
  b.resize(b.size() + (padded - vp8l.size()), 0);
  return b;
}

// A little-endian TIFF claiming w x h 8-bit RGB, uncompressed, in one strip
// of 64 bytes.
inline Bytes huge_tiff(uint32_t w, uint32_t h) {
  Bytes b = {'I', 'I', 42, 0};
  put32le(b, 8);
  const uint16_t count = 9;
  put16le(b, count);
  const uint32_t data_at = 8 + 2 + count * 12 + 4;
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t n, uint32_t value) {
    put16le(b, tag);
    put16le(b, type);
    put32le(b, n);
    if (type == 3 && n == 1) {
      put16le(b, value);
      put16le(b, 0);
    } else {
      put32le(b, value);
    }
  };
  entry(256, 4, 1, w);         // width
  entry(257, 4, 1, h);         // height
  entry(258, 3, 1, 8);         // bits per sample (one value read for all)
  entry(259, 3, 1, 1);         // no compression
  entry(262, 3, 1, 2);         // RGB
  entry(273, 4, 1, data_at);   // strip offset
  entry(277, 3, 1, 3);         // samples per pixel
  entry(278, 4, 1, h);         // rows per strip
  entry(279, 4, 1, 64);        // strip byte count
  put32le(b, 0);
  b.insert(b.end(), 64, 0x80);
  return b;
}

struct HugeFile {
  std::string name;
  std::string claimed;
  Bytes bytes;
};

// The hostile files of the test suite: the campaign's findings, each a file
// under 1 KB.
inline std::vector<HugeFile> huge_files() {
  return {{"huge.png", "16384 x 16384 RGBA", huge_png(16384, 16384)},
          {"huge.jpg", "16384 x 16384 YCbCr", huge_jpeg(16384, 16384)},
          {"progressive.jpg", "23000 x 23000 grey, progressive", tiny_jpeg(23000, 23000, true, 1)},
          {"multiscan.jpg", "8192 x 8192 grey, 61 scans", tiny_jpeg(8192, 8192, false, 61)},
          {"ac-scans.jpg", "512 x 512 grey, progressive, 20 AC scans", tiny_jpeg(512, 512, true, 21, 0, 300)},
          {"empty-scans.jpg", "1024 x 1024 grey, 14 empty scans", tiny_jpeg(1024, 1024, false, 14, 1200)},
          {"huge.bmp", "16384 x 16384 RGB", huge_bmp(16384, 16384, 24)},
          {"1bit.bmp", "23000 x 23000 1-bit", huge_bmp(23000, 23000, 1, 100)},
          {"screen.gif", "23000 x 23000 screen, 1 x 1 frame", huge_gif(23000, 23000)},
          {"huge.psd", "16384 x 16384 RGB", huge_psd(16384, 16384, false)},
          {"rle.psd", "23000 x 23000 RGB, PackBits", huge_psd(23000, 23000, true, 100)},
          {"raw.tga", "23000 x 23000 RGBA", huge_tga(23000, 23000, false)},
          {"rle.tga", "23000 x 23000 RGBA, RLE", huge_tga(23000, 23000, true)},
          {"huge.hdr", "8192 x 8192 RGBE", huge_hdr(8192, 8192)},
          {"huge.pic", "32767 x 16383 RGBA", huge_pic(32767, 16383)},
          {"huge.ppm", "23170 x 23170 RGB", huge_pnm(23170, 23170)},
          {"huge.webp", "16384 x 16384 lossless", huge_webp(16384, 16384)},
          {"huge.tif", "30000 x 30000 RGB, uncompressed", huge_tiff(30000, 30000)}};
}

// Every format at a claim of side x side, for measuring.
inline std::vector<HugeFile> huge_grid(unsigned side) {
  const std::string s = std::to_string(side) + " x " + std::to_string(side);
  const std::string t = std::to_string(side);
  return {{"png-" + t + ".png", s + " RGBA", huge_png(side, side)},
          {"jpeg-" + t + ".jpg", s + " YCbCr", huge_jpeg(side, side)},
          {"progressive-" + t + ".jpg", s + " grey, progressive", tiny_jpeg(side, side, true, 1)},
          {"bmp24-" + t + ".bmp", s + " RGB", huge_bmp(side, side, 24)},
          {"bmp1-" + t + ".bmp", s + " 1-bit", huge_bmp(side, side, 1, 100)},
          {"gif-" + t + ".gif", s + " screen, 1 x 1 frame", huge_gif(side, side)},
          {"psd-" + t + ".psd", s + " RGB", huge_psd(side, side, false)},
          {"psd-rle-" + t + ".psd", s + " RGB, PackBits", huge_psd(side, side, true, 100)},
          {"tga-" + t + ".tga", s + " RGBA", huge_tga(side, side, false)},
          {"tga-rle-" + t + ".tga", s + " RGBA, RLE", huge_tga(side, side, true)},
          {"hdr-" + t + ".hdr", s + " RGBE", huge_hdr(side, side)},
          {"pic-" + t + ".pic", s + " RGBA", huge_pic(side, side)},
          {"ppm-" + t + ".ppm", s + " RGB", huge_pnm(side, side)}};
}

}  // namespace seeds

#endif
