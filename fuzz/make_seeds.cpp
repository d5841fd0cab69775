// Writes the seed corpora of the fuzz targets into <dir>/<target>/.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include "stb_image_write.h"
#include "seed_images.h"

namespace {

// The file is closed even after a short write, because fclose stands first in the return. A
// failing fclose counts as a failed save, since buffered bytes may reach the disk only then. An
// empty seed is valid: fwrite returns 0, which equals its size, and an empty file is left.
bool save(const std::string &path, const seeds::Bytes &b) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  return fclose(f) == 0 && ok;
}

// Stores the bit pattern low byte first whatever the host's byte order, the order fz::Reader puts
// back together in f32. 0.5f is 0x3F000000 and becomes 00 00 00 3F. Infinities pass through
// unchanged, as no arithmetic touches the value.
void put_f32(seeds::Bytes &b, float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(u >> (8 * i)));
}
// The cast to unsigned comes before the shift, so a negative value gives its two's complement
// bytes: -5 becomes FB FF FF FF.
void put_i32(seeds::Bytes &b, int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(uint32_t(v) >> (8 * i)));
}

// An interlaced PNG of the pattern: every pass's rows filtered with the
// types 0-4 in turn (the filtering itself left out: any bytes are a valid
// filtered row), the samples at `depth` of `color`, with a palette of 16
// and a tRNS chunk when `trns` (palette alphas or a colour key).
seeds::Bytes adam7_png(int w, int h, int depth, int color, bool trns) {
  // Start and step of each Adam7 pass, across and down, as the PNG standard fixes them. A decoder
  // has the same tables built in, so a changed number here would put pixels in the wrong places.
  static const int kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static const int kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  // Samples per pixel from the PNG colour type: bit 2 means three colour samples instead of one,
  // bit 4 adds alpha. Type 6 gives 4, type 4 gives 2 and type 0 gives 1; type 3 has bit 2 set too,
  // but holds a single palette index, so it is handled first.
  const int n = color == 3 ? 1 : (color & 2 ? 3 : 1) + (color & 4 ? 1 : 0);
  const seeds::Bytes px = seeds::pattern(w, h);
  seeds::Bytes raw;
  for (int k = 0; k < 7; ++k) {
    // Pixels of the pass, rounded up. With w = 9, the second pass (start 4, step 8) has (9 - 4 +
    // 7) / 8 = 1 column; with w = 1 it has 4 / 8 = 0. The sum cannot go negative for sides of at
    // least 1, since no start exceeds half its step.
    const int pw = (w - kX0[k] + kDx[k] - 1) / kDx[k], ph = (h - kY0[k] + kDy[k] - 1) / kDy[k];
    // An empty pass takes no bytes in the stream, not even filter bytes, so it must be skipped
    // whole.
    if (!pw || !ph) continue;
    for (int j = 0; j < ph; ++j) {
      raw.push_back(static_cast<unsigned char>((j + k) % 5));
      // Each row starts on a byte boundary, hence the rounding up: 9 one-bit samples take 2 bytes.
      // The bytes start at zero, which the OR of packed samples below relies on.
      seeds::Bytes row(size_t(n * pw * depth + 7) / 8);
      for (int i = 0, bit = 0; i < pw; ++i) {
        const unsigned char *p =
            &px[(size_t(j * kDy[k] + kY0[k]) * size_t(w) + size_t(i * kDx[k] + kX0[k])) * 4];
        for (int c = 0; c < n; ++c, bit += depth) {
          const unsigned v = color == 3 ? p[0] % 16u : p[c];
          // PNG stores 16-bit samples high byte first. The low byte differs from the high one for
          // most values, so a reader that mixes them up gives other pixels.
          if (depth == 16) {
            row[size_t(bit / 8)] = static_cast<unsigned char>(v);
            row[size_t(bit / 8) + 1] = static_cast<unsigned char>(v * 3);
          } else {
            // Keeps the top `depth` bits of the 8-bit value: at depth 2, 0xB4 becomes 2.
            const unsigned s = v >> (8 - depth) & ((1u << depth) - 1);
            // Packs from the high end of the byte, as PNG requires. At depth 2 the sample at bit 2
            // is shifted left by 8 - 2 - 2 = 4, into bits 5 and 4.
            row[size_t(bit / 8)] |= static_cast<unsigned char>(s << (8 - depth - bit % 8));
          }
        }
      }
      raw.insert(raw.end(), row.begin(), row.end());
    }
  }
  seeds::Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ihdr;
  seeds::put32be(ihdr, uint32_t(w));
  seeds::put32be(ihdr, uint32_t(h));
  // Depth and colour type, then compression 0, filter method 0 and interlace 1, which is Adam7.
  for (int v : {depth, color, 0, 0, 1}) ihdr.push_back(static_cast<unsigned char>(v));
  seeds::put_chunk(b, "IHDR", ihdr);
  if (color == 3) {
    seeds::Bytes plte;
    // 16 entries of three bytes; the products wrap at 256, so i = 7 gives 259 - 256 = 3.
    for (int i = 0; i < 48; ++i) plte.push_back(static_cast<unsigned char>(i * 37));
    seeds::put_chunk(b, "PLTE", plte);
  }
  // The chunk order matters: PNG wants tRNS after PLTE and before IDAT.
  if (trns) {
    seeds::Bytes t;
    if (color == 3) {
      // Ten alphas, 0 to 225, for 16 entries: PNG treats the entries without one as opaque.
      for (int i = 0; i < 10; ++i) t.push_back(static_cast<unsigned char>(i * 25));
    } else {
      // The first pixel's samples (0 at 16 bits).
      for (int c = 0; c < n; ++c)
        seeds::put16be(t, depth == 16 ? 0u : unsigned(px[size_t(c)]) >> (8 - depth % 16));
    }
    seeds::put_chunk(b, "tRNS", t);
  }
  int zn = 0;
  // All passes form one zlib stream, so they are gathered in `raw` before compressing. The buffer
  // returned belongs to the caller; its bytes are copied into the chunk before it is freed.
  unsigned char *z = stbi_zlib_compress(raw.data(), static_cast<int>(raw.size()), &zn, 8);
  seeds::put_chunk(b, "IDAT", seeds::Bytes(z, z + zn));
  STBIW_FREE(z);
  seeds::put_chunk(b, "IEND", {});
  return b;
}

// The fields must keep the order and widths in which the text target reads them. The size is
// stored 4 higher because the target takes 4 off: 32 is written as 36, 0. The text goes last
// without its NUL, as the target takes whatever bytes remain.
seeds::Bytes text_seed(int kind, int size, float angle, int r, int g, int b, int pos, float op,
                       const char *text) {
  seeds::Bytes s;
  s.push_back(static_cast<unsigned char>(kind));
  const int raw = size + 4;  // the target maps raw % 405 - 4
  s.push_back(static_cast<unsigned char>(raw));
  s.push_back(static_cast<unsigned char>(raw >> 8));
  put_f32(s, angle);
  put_i32(s, r);
  put_i32(s, g);
  put_i32(s, b);
  put_i32(s, pos);
  put_f32(s, op);
  s.insert(s.end(), text, text + strlen(text));
  return s;
}

// Sides are stored less one, so that a byte covers 1 to 256: 64 is written as 63. Pixels, four
// bytes each, follow for the mw x mh image alone; the iw x ih one is given by its sides only.
seeds::Bytes image_seed(int kind, int iw, int ih, int mw, int mh, float scale, int pos, float op) {
  seeds::Bytes s = {static_cast<unsigned char>(kind), static_cast<unsigned char>(iw - 1),
                    static_cast<unsigned char>(ih - 1), static_cast<unsigned char>(mw - 1),
                    static_cast<unsigned char>(mh - 1)};
  put_f32(s, scale);
  put_i32(s, pos);
  put_f32(s, op);
  seeds::Bytes px = seeds::pattern(mw, mh);
  s.insert(s.end(), px.begin(), px.end());
  return s;
}

using Field = std::vector<unsigned char>;
// Low byte first, so 254 becomes FE 00. Header fields are built from these lists, and a field of
// one byte is written as a plain braced value.
Field u16(unsigned v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}; }
Field u32(uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// A format selector, its fields, then `data` bytes of a pattern and `zeros`
// zero bytes.
seeds::Bytes header_seed(int format, const std::vector<Field> &fields, size_t data, size_t zeros = 0) {
  // Fields are joined with no lengths or separators between them, so a field of the wrong width
  // shifts everything after it.
  seeds::Bytes s = {static_cast<unsigned char>(format)};
  for (const Field &f : fields) s.insert(s.end(), f.begin(), f.end());
  for (size_t i = 0; i < data; ++i) s.push_back(static_cast<unsigned char>(i * 29 + 7));
  s.insert(s.end(), zeros, 0);
  return s;
}

// A camera's TIFF block, big-endian: IFD0 (Artist, Orientation 6, the Exif
// and GPS pointers) linked to an IFD1; the Exif IFD (DateTimeOriginal, a
// maker note); the GPS IFD (latitude reference).
seeds::Bytes camera_tiff() {
  // Offsets count from the start of this block and are written as plain numbers, so adding one
  // 12-byte entry to IFD0 would move the Exif IFD from 62 to 74 and every later offset with it.
  // Entries stay in ascending tag order, as TIFF asks.
  seeds::Bytes t;
  auto entry = [&](unsigned tag, unsigned type, uint32_t count, uint32_t value) {
    seeds::put16be(t, tag);
    seeds::put16be(t, type);
    seeds::put32be(t, count);
    seeds::put32be(t, value);
  };
  seeds::put_str(t, "MM");
  seeds::put16be(t, 42);
  seeds::put32be(t, 8);
  seeds::put16be(t, 4);                 // IFD0 at 8, 54 bytes
  // A value of up to four bytes sits in the entry itself, left-justified. In big-endian order a
  // 16-bit 6 therefore fills the upper half: 00 06 00 00.
  entry(0x0112, 3, 1, 6u << 16);
  entry(0x013B, 2, 4, 0x416E6E00);      // "Ann"
  entry(0x8769, 4, 1, 62);
  entry(0x8825, 4, 1, 116);
  seeds::put32be(t, 134);               // IFD1
  seeds::put16be(t, 2);                 // Exif IFD at 62: 30 bytes, then 20 + 4 of values
  // 20 bytes do not fit in the entry, so it holds an offset: 62 + 2 + 2 * 12 + 4 = 92, just past
  // this IFD. The count includes the closing NUL.
  entry(0x9003, 2, 20, 92);
  entry(0x927C, 7, 4, 0x4E696B6F);
  seeds::put32be(t, 0);
  seeds::put_str(t, "2024:01:02 03:04:05");
  t.push_back(0);
  // No entry points at these four bytes; they fill 112 to 116, where the GPS pointer leads.
  seeds::put32be(t, 0);                 // to 116
  seeds::put16be(t, 1);                 // GPS IFD at 116
  entry(0x0001, 2, 2, 0x4E000000);
  seeds::put32be(t, 0);
  seeds::put16be(t, 1);                 // IFD1 at 134
  entry(0x0103, 3, 1, 6u << 16);
  seeds::put32be(t, 0);
  return t;
}

// Selector (mode, container), the EXIF part's length, the EXIF part, the packet.
seeds::Bytes metadata_seed(int sel, const seeds::Bytes &tiff, const std::string &xmp) {
  // The length takes two bytes, low first, so the EXIF part must stay below 65536 bytes; the
  // camera block is 152, written as 98 00. The packet needs no length, as it runs to the end.
  seeds::Bytes s = {static_cast<unsigned char>(sel), static_cast<unsigned char>(tiff.size()),
                    static_cast<unsigned char>(tiff.size() >> 8)};
  s.insert(s.end(), tiff.begin(), tiff.end());
  s.insert(s.end(), xmp.begin(), xmp.end());
  return s;
}

// Orientation and GPS data appear both as attributes and as elements, because XMP allows either
// form. The entity, the comment and the CDATA section bring in further XML syntax.
const char kSeedPacket[] =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\" "
    "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
    "xmpRights:Marked=\"True\" tiff:Orientation=\"6\" exif:GPSLatitude=\"51,30N\">"
    "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">(c) A &amp; B</rdf:li></rdf:Alt>"
    "</dc:rights>"
    "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li></rdf:Seq></dc:creator>"
    "<exif:GPSLongitude>0,7W</exif:GPSLongitude><tiff:Orientation>6</tiff:Orientation>"
    "<!-- c --><dc:title><![CDATA[T]]></dc:title>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s DIR [FONT]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // The results of mkdir are ignored: a folder that exists already is fine, and one that cannot be
  // made shows up when a save into it fails.
  mkdir(dir.c_str(), 0755);
  // fuzz_font: a size, a text and a font's bytes (whole and cut short).
  if (argc == 3) {
    const std::string fonts = dir + "/fuzz_font";
    mkdir(fonts.c_str(), 0755);
    FILE *f = fopen(argv[2], "rb");
    seeds::Bytes font;
    // A font that cannot be opened leaves `font` empty, and the seeds are then written with the
    // size and text only.
    if (f) {
      int c;
      while ((c = fgetc(f)) != EOF) font.push_back(static_cast<uint8_t>(c));
      fclose(f);
    }
    // The second text writes its diaeresis as a combining mark after the e (U+0308 in UTF-8), not
    // as one ready-made letter.
    const char *const texts[] = {"AVg", "Zoe\xCC\x88 fi", "Wy\nTo"};
    // Counts through both loops, so each of the nine seeds has its own name and size, from 20 for
    // seed0 to 20 + 7 * 8 = 76 for seed8.
    int k = 0;
    for (const char *t : texts)
      for (size_t cut : {font.size(), font.size() / 2, size_t(600)}) {
        seeds::Bytes b = {uint8_t(20 + 7 * k), uint8_t(strlen(t))};
        b.insert(b.end(), t, t + strlen(t));
        // The min keeps the 600-byte cut inside a font shorter than that.
        b.insert(b.end(), font.begin(), font.begin() + std::min(cut, font.size()));
        if (!save(fonts + "/seed" + std::to_string(k++), b)) return 1;
      }
  }
  const std::string img = dir + "/fuzz_image_file", txt = dir + "/fuzz_text_params",
                    par = dir + "/fuzz_image_params", hdr = dir + "/fuzz_image_headers",
                    jpg = dir + "/fuzz_jpeg_writer", set = dir + "/fuzz_settings",
                    meta = dir + "/fuzz_metadata", tpl = dir + "/fuzz_template",
                    pngw = dir + "/fuzz_png_writer", pngr = dir + "/fuzz_png_rows";
  const std::string stbr = dir + "/fuzz_stb_rows";
  for (const std::string &d : {img, txt, par, hdr, jpg, set, meta, tpl, pngw, pngr, stbr})
    mkdir(d.c_str(), 0755);
  bool ok = true;

  for (const auto &f : seeds::all_images()) {
    // save stands before `&& ok` here and below, so one failure does not stop the remaining seeds
    // from being written, yet is remembered to the end.
    ok = save(img + "/" + f.first, f.second) && ok;
    // The length test must come first: size() - 4 is unsigned and would wrap for a shorter name,
    // making compare throw.
    if (f.first.size() > 4 && f.first.compare(f.first.size() - 4, 4, ".png") == 0)
      ok = save(pngr + "/" + f.first, f.second) && ok;
    for (const char *ext : {".bmp", ".tga", ".ppm", ".pgm", ".gif"})
      if (f.first.size() > 4 && f.first.compare(f.first.size() - 4, 4, ext) == 0)
        ok = save(stbr + "/" + f.first, f.second) && ok;
  }

  // Interlaced PNGs for the row reader: sizes with empty passes, every
  // depth, a palette and colour keys.
  const struct {
    const char *name;
    // The 1 x 13 image leaves the second, fourth and sixth passes without columns; the 13 x 1
    // image leaves the third, fifth and seventh without rows.
    int w, h, depth, color;
    bool trns;
  } adam7[] = {
      {"adam7-rgba16.png", 5, 9, 16, 6, false},     {"adam7-rgb-key.png", 7, 7, 8, 2, true},
      {"adam7-palette2-trns.png", 9, 9, 2, 3, true}, {"adam7-grey1.png", 1, 13, 1, 0, false},
      {"adam7-greyalpha.png", 13, 1, 8, 4, false},  {"adam7-grey16-key.png", 8, 8, 16, 0, true},
  };
  for (const auto &a : adam7)
    ok = save(pngr + "/" + a.name, adam7_png(a.w, a.h, a.depth, a.color, a.trns)) && ok;

  // PNG writer: width - 1 and height - 1 (u16 each), channels - 1, quality,
  // fill, bytes.
  const std::vector<seeds::Bytes> pngs = {
      {0, 0, 0, 0, 3, 8, 0, 1, 2, 3, 4},
      {63, 0, 31, 0, 2, 8, 0, 7, 7, 7, 9},
      {200, 0, 100, 0, 3, 8, 1, 40, 1, 2, 3, 4, 5, 6},
      {99, 0, 99, 0, 0, 5, 2, 1},
      {255, 3, 15, 0, 3, 12, 0, 0},
  };
  // Sides are low byte first: 255, 3 is 1023, so the last seed is 1024 pixels wide and 16 high.
  for (size_t i = 0; i < pngs.size(); ++i)
    ok = save(pngw + "/seed" + std::to_string(i), pngs[i]) && ok;

  // The first number picks the output name, from out.png to the one without an extension. Several
  // values lie out of range on purpose of coverage: colours 300 and -5, opacity 2, position -1, an
  // infinite angle, and size 0, which selects the default.
  const std::vector<seeds::Bytes> texts = {
      text_seed(0, 32, 0.0f, 255, 255, 255, 0, 0.5f, "A"),
      text_seed(1, 12, 30.0f, 300, -5, 128, 4, 1.0f, "Vy\nAW"),
      text_seed(2, 0, 90.0f, 0, 0, 0, 5, 2.0f, "tile"),
      text_seed(3, 48, 45.0f, 10, 20, 30, 1, 0.25f, "\n"),
      text_seed(0, 20, -0.0002f, 1, 2, 3, 2, 0.75f, "\xC3\xA9\r\nx"),
      text_seed(1, 7, 1.0f / 0.0f, 9, 9, 9, 3, 0.9f, "inf"),
      text_seed(2, 400, 180.0f, 255, 0, 0, -1, 0.6f, "Q"),
  };
  for (size_t i = 0; i < texts.size(); ++i)
    ok = save(txt + "/seed" + std::to_string(i), texts[i]) && ok;

  const std::vector<seeds::Bytes> params = {
      image_seed(0, 40, 30, 8, 6, 1.0f, 0, 0.5f),
      image_seed(1, 64, 48, 4, 4, 0.5f, 4, 1.0f),
      image_seed(2, 20, 20, 2, 1, 2.0f, 5, 0.8f),
      image_seed(3, 80, 60, 32, 32, 3.3f, 1, 0.3f),
      image_seed(0, 10, 10, 30, 5, 0.001f, 2, 2.0f),
      image_seed(1, 30, 30, 5, 5, 1.0002f, 3, 0.9f),
      image_seed(2, 16, 16, 3, 3, 1e30f, 0, 0.5f),
  };
  // The scales run from 0.001 to 1e30, and one seed has a second image (30 wide) larger than the
  // first (10 wide).
  for (size_t i = 0; i < params.size(); ++i)
    ok = save(par + "/seed" + std::to_string(i), params[i]) && ok;

  // Header fields of each format (see fuzz_image_headers.cpp), small honest
  // sizes, then data.
  const std::vector<seeds::Bytes> headers = {
      header_seed(0, {u32(16), u32(16), {8, 0, 0}}, 64),          // PNG 16 x 16 grey
      header_seed(1, {{1}, u16(64), u16(64), {0}, {3}}, 0, 600),   // progressive JPEG, scans
      header_seed(1, {{0}, u16(32), u16(16), {1, 0x22, 0x11, 0x11}, {2}}, 0, 300),
      header_seed(2, {{1}, u32(8), u32(8), {4}, {0}}, 400),        // BMP, 24 bits
      header_seed(2, {{1}, u32(64), u32(uint32_t(-8)), {0}, {0}}, 80),
      header_seed(3, {u16(8), u16(8), {0}, u16(0), u16(0), u16(8), u16(8), {0}}, 40),
      header_seed(4, {{3}, u32(8), u32(8), {4}}, 400),             // PSD PackBits
      header_seed(5, {{4}, u16(20), u16(10), {4}, {0}}, 200),      // TGA RLE
      header_seed(5, {{0}, {7}, u16(4), u16(4), {1}, {0}}, 64),    // TGA indexed
      header_seed(6, {u32(10), u32(6)}, 300),                      // HDR
      header_seed(7, {u16(6), u16(3), {0}, {0x02 | 0xF0}}, 200),   // PIC mixed RLE
      header_seed(8, {{1}, u32(5), u32(4), u16(254)}, 60),         // PPM
  };
  // The BMP height of -8 is stored as F8 FF FF FF; a negative height in that format means rows
  // from the top down.
  for (size_t i = 0; i < headers.size(); ++i)
    ok = save(hdr + "/seed" + std::to_string(i), headers[i]) && ok;

  // Settings: lines of name=value.
  const std::vector<std::string> settings = {
      "text=(c) 2026\nsize=10%\nposition=tile\ntile-spacing=50%\nangle=30",
      "logo=x\nwidth=20%\nposition=bottom\nmargin=2%,5\nopacity=0.8\nformat=jpeg",
      "text=A\nquality=82\nsubsampling=420\noptimize=yes\nprogressive=yes\nmetadata=copyright",
      "text=B\nalign=center\ncolor=#abc\nbackground=white\npng-compression=6\nmax-size=30x20",
      "text=C\nauto-orient=no\nformat=bmp\nsize\nposition=left\nmargin=0",
      "logo=x\ntext=both\nscale=1e6\nangle=-45\nposition=center",
      "text=Fx\nstroke=3\nstroke-color=red\nshadow=2,-2,4\nbox=yes\nbox-radius=4\nangle=10",
      "text=Auto\ncolor=auto\nposition=tile\nshadow-opacity=0.5\nbox-padding=10%",
      "template=yes\ntext={exif:Model} {date:%Y} {filename} {width}x{height} {{}}",
      "logo=x\nshadow=-3,3,6\nshadow-color=navy\nscale=2",
  };
  // No final newline is needed, as the target ends the last line at the end of the input. The bare
  // `size` line sets that name to NULL, and the target replaces the x of `logo=x` with its own
  // fixture's path.
  for (size_t i = 0; i < settings.size(); ++i)
    ok = save(set + "/seed" + std::to_string(i),
              seeds::Bytes(settings[i].begin(), settings[i].end())) && ok;

  // JPEG writer: width - 1 and height - 1 (u16 each), fill, quality - 1,
  // bytes.
  const std::vector<seeds::Bytes> jpegs = {
      {0, 0, 0, 0, 0, 91, 1, 2, 3, 4},
      {6, 0, 8, 0, 0, 81, 10, 200, 30, 255, 0, 0, 0, 0},
      {63, 0, 15, 0, 1, 99, 7},
      {0xFF, 0x0F, 0, 0, 1, 0, 9},
      {0, 0, 0xFF, 0x0F, 2, 49, 3, 0, 255, 128},
      {99, 0, 66, 0, 2, 89, 5, 10, 250, 40, 90, 160},
      {40, 0, 30, 0, 1, 90, 1},
  };
  // The sides FF 0F stand for 4095 + 1 = 4096, which gives one very wide and one very tall image,
  // each a single pixel across.
  for (size_t i = 0; i < jpegs.size(); ++i)
    ok = save(jpg + "/seed" + std::to_string(i), jpegs[i]) && ok;

  // Metadata: every mode in a JPEG and a PNG, and whole files (selector 8).
  std::vector<seeds::Bytes> metas;
  for (int sel = 0; sel < 8; ++sel) metas.push_back(metadata_seed(sel, camera_tiff(), kSeedPacket));
  // Each file is taken as a copy, since the elements of a braced list are const and the selector
  // has to be put in front.
  for (seeds::Bytes f : {seeds::jpeg_with_metadata(8, 8), seeds::png_with_metadata(8, 8)}) {
    f.insert(f.begin(), 8 | 3);
    metas.push_back(f);
  }
  for (size_t i = 0; i < metas.size(); ++i)
    ok = save(meta + "/seed" + std::to_string(i), metas[i]) && ok;

  // Templates: text, NUL, an EXIF block.
  const std::vector<std::string> templates = {
      "{exif:Artist} {exif:FNumber} {date:%A %e %B %Y %I:%M %p}", "{{}} {width}x{height} {filename}",
      "{exif:0x9003} {exif:UserComment} {exif:XPAuthor}", "{date}", "{", "{exif:Nope}",
  };
  for (size_t i = 0; i < templates.size(); ++i) {
    seeds::Bytes b(templates[i].begin(), templates[i].end());
    // The target splits at the first NUL, so the zeros inside the EXIF block do no harm, but a
    // template must not contain one.
    b.push_back(0);
    const seeds::Bytes block = camera_tiff();
    b.insert(b.end(), block.begin(), block.end());
    ok = save(tpl + "/seed" + std::to_string(i), b) && ok;
  }

  // Reached even after failed saves, so whatever could be written is in place when the program
  // reports the failure and returns 1.
  if (!ok) {
    fprintf(stderr, "make_seeds: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
