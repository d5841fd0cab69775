// Fuzzes the header fields of every format the decoder reads, so that the
// checks of the claims a header makes (src/decode_limits.h) see their
// boundaries from both sides. The input is a format selector, then the
// format's fields; the rest becomes the file's data. The file is decoded by
// load_image under a counting allocator: whatever it claims, decoding may
// allocate no more than the most that honest data of its size can cost.
#include "fuzz_alloc.h"  // the allocator this program's copy of the library calls
#include "internals.h"

#include "fuzz_support.h"
#include "seed_images.h"

namespace {

using seeds::Bytes;

// Files are kept under 1 KB, the size the limits are meant for.
constexpr size_t kMaxFile = 1024;

// The most a file of n bytes may make the decoder allocate: its pixels at
// the best compression any format allows, times the safety factor, times
// the buffers of a decode. The largest allowances: a 1-bit PNG (2064 bytes
// inflated per byte, 8 pixels a byte: about 85 KiB of grey and RGBA images
// per byte, twice that with the passes of an interlaced one) and PIC's
// mixed RLE (65535 pixels in 4 bytes a row: 128 KiB of RGBA per byte).
constexpr size_t kBudgetPerByte = 256 << 10;
constexpr size_t kBudgetBase = 8 << 20;

void put32le(Bytes &b, uint32_t v) { seeds::put32le(b, v); }
void append(Bytes &b, const fz::Reader &rd) { b.insert(b.end(), rd.p, rd.p + rd.n); }

Bytes make_png(fz::Reader &rd) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const uint32_t w = rd.u32() % 70000, h = rd.u32() % 70000;
  const uint8_t depth = rd.u8(), type = rd.u8(), flags = rd.u8();
  seeds::put32be(b, 13);
  seeds::put_str(b, "IHDR");
  seeds::put32be(b, w);
  seeds::put32be(b, h);
  b.push_back(depth);
  b.push_back(type);
  b.push_back(0);
  b.push_back(0);
  b.push_back(flags & 1);  // interlace
  seeds::put32be(b, 0);
  if (flags & 2) {  // an empty IDAT first
    seeds::put32be(b, 0);
    seeds::put_str(b, "IDAT");
    seeds::put32be(b, 0);
  }
  seeds::put32be(b, uint32_t(rd.n));
  seeds::put_str(b, "IDAT");
  append(b, rd);
  seeds::put32be(b, 0);
  seeds::put32be(b, 0);
  seeds::put_str(b, "IEND");
  seeds::put32be(b, 0);
  return b;
}

// Frame and tables as in seeds::tiny_jpeg, then scans whose components,
// spectral bands, approximation bits and data lengths come from the input.
Bytes make_jpeg(fz::Reader &rd) {
  const bool progressive = rd.u8() & 1;
  const unsigned w = rd.u16(), h = rd.u16();
  const unsigned ncomp = rd.u8() % 2 ? 3 : 1;
  Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  b.insert(b.end(), 64, 1);
  b.push_back(0xFF);
  b.push_back(progressive ? 0xC2 : 0xC0);
  seeds::put16be(b, 8 + 3 * ncomp);
  b.push_back(8);
  seeds::put16be(b, h);
  seeds::put16be(b, w);
  b.push_back(static_cast<unsigned char>(ncomp));
  for (unsigned c = 0; c < ncomp; ++c) {
    const uint8_t hv = rd.u8();
    b.push_back(static_cast<unsigned char>(c + 1));
    b.push_back(static_cast<unsigned char>((1 + (hv >> 4) % 4) << 4 | (1 + (hv & 15) % 4)));
    b.push_back(0);
  }
  for (unsigned char table : {0x00, 0x10}) {
    const unsigned char dht[] = {0xFF, 0xC4, 0x00, 0x14, table};
    b.insert(b.end(), dht, dht + sizeof dht);
    b.push_back(1);
    b.insert(b.end(), 15, 0);
    b.push_back(0);
  }
  const unsigned scans = 1 + rd.u8() % 24;
  for (unsigned s = 0; s < scans && rd.n > 0; ++s) {
    const uint8_t sel = rd.u8(), ss = rd.u8() % 64, se = rd.u8() % 64, ahal = rd.u8(), len = rd.u8();
    const unsigned ns = ncomp == 1 || (sel & 1) ? 1 : ncomp;
    b.push_back(0xFF);
    b.push_back(0xDA);
    seeds::put16be(b, 6 + 2 * ns);
    b.push_back(static_cast<unsigned char>(ns));
    for (unsigned k = 0; k < ns; ++k) {
      b.push_back(static_cast<unsigned char>(ns == 1 ? 1 + (sel >> 1) % ncomp : k + 1));
      b.push_back(0);
    }
    b.push_back(progressive ? ss : 0);
    b.push_back(progressive ? std::max(ss, se) : 63);
    b.push_back(progressive ? ahal : 0);
    for (unsigned i = 0; i < len && rd.n > 0; ++i) {
      const uint8_t v = rd.u8();
      b.push_back(v);
      if (v == 0xFF) b.push_back(0);
    }
  }
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

Bytes make_bmp(fz::Reader &rd) {
  static const uint32_t kHeaders[5] = {12, 40, 56, 108, 124};
  static const uint16_t kBpp[7] = {1, 4, 8, 16, 24, 32, 0};
  const uint32_t header = kHeaders[rd.u8() % 5];
  const uint32_t w = rd.u32(), h = rd.u32();
  const uint8_t sel = rd.u8();
  const uint16_t bpp = sel & 0x80 ? uint16_t(sel) : kBpp[sel % 7];
  const uint32_t compression = rd.u8() % 5;
  Bytes b = {'B', 'M'};
  put32le(b, 0);
  put32le(b, 0);
  put32le(b, 14 + header);
  put32le(b, header);
  if (header == 12) {
    seeds::put16le(b, w & 0xFFFF);
    seeds::put16le(b, h & 0xFFFF);
    seeds::put16le(b, 1);
    seeds::put16le(b, bpp);
  } else {
    put32le(b, w);
    put32le(b, h);
    seeds::put16le(b, 1);
    seeds::put16le(b, bpp);
    put32le(b, compression);
    b.insert(b.end(), header - 20, 0);
  }
  append(b, rd);
  return b;
}

Bytes make_gif(fz::Reader &rd) {
  Bytes b;
  seeds::put_str(b, "GIF89a");
  const unsigned sw = rd.u16(), sh = rd.u16();
  seeds::put16le(b, sw);
  seeds::put16le(b, sh);
  b.push_back(0x80);
  b.push_back(0);
  b.push_back(0);
  const unsigned char pal[6] = {0, 0, 0, 255, 255, 255};
  b.insert(b.end(), pal, pal + 6);
  const unsigned frames = 1 + rd.u8() % 3;
  for (unsigned f = 0; f < frames; ++f) {
    b.push_back(0x2C);
    const unsigned x = rd.u16(), y = rd.u16(), fw = rd.u16(), fh = rd.u16();
    seeds::put16le(b, sw ? x % sw : 0);
    seeds::put16le(b, sh ? y % sh : 0);
    seeds::put16le(b, fw);
    seeds::put16le(b, fh);
    b.push_back(0);
    b.push_back(2 + rd.u8() % 7);  // minimum code size
    size_t len = f + 1 == frames ? rd.n : std::min<size_t>(rd.n, rd.u8());
    while (len > 0) {
      const size_t block = std::min<size_t>(len, 255);
      b.push_back(static_cast<unsigned char>(block));
      b.insert(b.end(), rd.p, rd.p + block);
      rd.p += block;
      rd.n -= block;
      len -= block;
    }
    b.push_back(0);
  }
  b.push_back(0x3B);
  return b;
}

Bytes make_psd(fz::Reader &rd) {
  const uint16_t channels = rd.u8() % 18;
  const uint32_t h = rd.u32() % (1u << 25), w = rd.u32() % (1u << 25);
  const uint8_t sel = rd.u8();
  Bytes b;
  seeds::put_str(b, "8BPS");
  seeds::put16be(b, 1);
  b.insert(b.end(), 6, 0);
  seeds::put16be(b, channels);
  seeds::put32be(b, h);
  seeds::put32be(b, w);
  seeds::put16be(b, sel & 1 ? 16 : 8);
  seeds::put16be(b, 3);
  seeds::put32be(b, 0);
  seeds::put32be(b, (sel >> 1) & 1 ? rd.u8() : 0);  // image resources, skipped
  seeds::put32be(b, 0);
  seeds::put16be(b, (sel >> 2) % 3);
  append(b, rd);
  return b;
}

Bytes make_tga(fz::Reader &rd) {
  static const uint8_t kTypes[6] = {1, 2, 3, 9, 10, 11};
  static const uint8_t kBpp[5] = {8, 15, 16, 24, 32};
  const uint8_t type = kTypes[rd.u8() % 6];
  const bool indexed = type == 1 || type == 9;
  const uint16_t palette = indexed ? 1 + rd.u8() : 0;
  const uint16_t w = rd.u16(), h = rd.u16();
  const uint8_t bpp = indexed ? (rd.u8() & 1 ? 16 : 8) : kBpp[rd.u8() % 5];
  Bytes b = {0, static_cast<unsigned char>(indexed), type, 0, 0};
  seeds::put16le(b, palette);
  b.push_back(indexed ? 24 : 0);
  b.insert(b.end(), 4, 0);
  seeds::put16le(b, w);
  seeds::put16le(b, h);
  b.push_back(bpp);
  b.push_back(rd.u8() & 0x28);
  append(b, rd);
  return b;
}

Bytes make_hdr(fz::Reader &rd) {
  const uint32_t w = rd.u32() % 70000, h = rd.u32() % 70000;
  Bytes b;
  seeds::put_str(b, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n");
  seeds::put_str(b, ("-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n").c_str());
  append(b, rd);
  return b;
}

Bytes make_pic(fz::Reader &rd) {
  const uint16_t w = rd.u16(), h = rd.u16();
  Bytes b;
  const unsigned char magic[4] = {0x53, 0x80, 0xF6, 0x34};
  b.insert(b.end(), magic, magic + 4);
  b.insert(b.end(), 84, 0);
  seeds::put_str(b, "PICT");
  seeds::put16be(b, w);
  seeds::put16be(b, h);
  seeds::put32be(b, 0x3F800000);
  seeds::put16be(b, 3);
  seeds::put16be(b, 0);
  const unsigned packets = 1 + rd.u8() % 3;
  for (unsigned k = 0; k < packets; ++k) {
    const uint8_t sel = rd.u8();
    b.push_back(k + 1 < packets);
    b.push_back(8);
    b.push_back(sel % 3);
    b.push_back(sel & 0xF0);
  }
  append(b, rd);
  return b;
}

Bytes make_pnm(fz::Reader &rd) {
  const bool colour = rd.u8() & 1;
  const uint32_t w = rd.u32() % 70000, h = rd.u32() % 70000, maxval = 1 + rd.u16();
  Bytes b;
  seeds::put_str(b, (std::string(colour ? "P6" : "P5") + "\n" + std::to_string(w) + " " +
                     std::to_string(h) + "\n" + std::to_string(maxval) + "\n")
                        .c_str());
  append(b, rd);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::Reader rd{data, size};
  Bytes file;
  switch (rd.u8() % 9) {
    case 0: file = make_png(rd); break;
    case 1: file = make_jpeg(rd); break;
    case 2: file = make_bmp(rd); break;
    case 3: file = make_gif(rd); break;
    case 4: file = make_psd(rd); break;
    case 5: file = make_tga(rd); break;
    case 6: file = make_hdr(rd); break;
    case 7: file = make_pic(rd); break;
    default: file = make_pnm(rd); break;
  }
  if (file.size() > kMaxFile) return -1;

  const std::string in = fz::path("input");
  fz::write_file(in, file.data(), file.size());
  fzalloc::s_peak = fzalloc::s_live;
  const size_t base = fzalloc::s_live;
  rgba_image image = {0, 0, nullptr};
  int code = 0;
  const int rc = load_image(in.c_str(), &image, &code);
  const size_t peak = fzalloc::s_peak - base;
  if (rc == 1) {
    if (image.width <= 0 || image.height <= 0 || !image.pixels) fz::fail("empty image loaded", nullptr);
    VELLUM_FREE(image.pixels);
  } else if (strncmp(s_err, "cannot decode image ", 20) != 0) {
    fz::fail("unexpected load failure", s_err);
  }
  if (fzalloc::s_live != base) fz::fail("load_image leaked", s_err);
  if (peak > kBudgetBase + kBudgetPerByte * file.size()) {
    char detail[160];
    snprintf(detail, sizeof detail, "%zu bytes allocated for a file of %zu bytes", peak, file.size());
    fz::fail("decoding cost more than the file can hold", detail);
  }
  return 0;
}
