// Fuzzes the metadata reader and writer (src/metadata.h). The input is a
// selector byte, then the EXIF part's length (u16), then the EXIF part and
// the XMP packet; they go into a JPEG's APP1 segments or a PNG's eXIf and
// iTXt chunks, or the bytes after the selector are taken as a whole file.
// Whatever is kept must be written and read back unchanged: the rebuilt
// block and the edited packet are fixed points of the reader.
#include "internals.h"

#include <vector>

#include "fuzz_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put(Bytes &b, const void *p, size_t n) {
  const unsigned char *c = static_cast<const unsigned char *>(p);
  b.insert(b.end(), c, c + n);
}
void put_be16(Bytes &b, uint32_t v) {
  const unsigned char x[2] = {uint8_t(v >> 8), uint8_t(v)};
  put(b, x, 2);
}
void put_be32(Bytes &b, uint32_t v) {
  put_be16(b, v >> 16);
  put_be16(b, v & 0xFFFF);
}
void put_segment(Bytes &b, const char *sig, size_t sig_n, const uint8_t *p, size_t n) {
  if (sig_n + n + 2 > 65535) n = 65535 - 2 - sig_n;
  const unsigned char h[2] = {0xFF, 0xE1};
  put(b, h, 2);
  put_be16(b, uint32_t(sig_n + n + 2));
  put(b, sig, sig_n);
  put(b, p, n);
}
void put_chunk(Bytes &b, const char *type, const Bytes &data) {
  put_be32(b, uint32_t(data.size()));
  const size_t at = b.size();
  put(b, type, 4);
  put(b, data.data(), data.size());
  put_be32(b, png_crc32(b.data() + at, int(data.size() + 4)));
}

Bytes jpeg_file(const uint8_t *exif, size_t exif_n, const uint8_t *xmp, size_t xmp_n) {
  Bytes b = {0xFF, 0xD8};
  put_segment(b, "Exif\0\0", 6, exif, exif_n);
  put_segment(b, "http://ns.adobe.com/xap/1.0/", 29, xmp, xmp_n);
  const unsigned char end[] = {0xFF, 0xDA, 0, 2, 0xFF, 0xD9};
  put(b, end, sizeof end);
  return b;
}

Bytes png_head() {
  static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes b(kSignature, kSignature + sizeof kSignature);
  put_chunk(b, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});
  return b;
}

Bytes png_file(const uint8_t *exif, size_t exif_n, const uint8_t *xmp, size_t xmp_n) {
  Bytes b = png_head();
  put_chunk(b, "eXIf", Bytes(exif, exif + exif_n));
  Bytes itxt;
  put(itxt, "XML:com.adobe.xmp\0\0\0\0\0", 22);  // keyword; flag, method, two empty fields
  put(itxt, xmp, xmp_n);
  put_chunk(b, "iTXt", itxt);
  put_chunk(b, "IEND", {});
  return b;
}

// A file holding exactly the given segments or chunks.
Bytes container(const Bytes &blocks, bool jpeg) {
  Bytes b = jpeg ? Bytes{0xFF, 0xD8} : png_head();
  put(b, blocks.data(), blocks.size());
  if (jpeg) {
    const unsigned char end[] = {0xFF, 0xDA, 0, 2, 0xFF, 0xD9};
    put(b, end, sizeof end);
  } else {
    put_chunk(b, "IEND", {});
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::Reader rd{data, size};
  const uint8_t sel = rd.u8();
  const metadata_mode mode = metadata_mode(sel & 3);
  const int wrap = (sel >> 2) % 3;  // JPEG, PNG, the bytes as they are
  Bytes file;
  if (wrap == 2) {
    file.assign(rd.p, rd.p + rd.n);
  } else {
    const size_t exif_n = std::min<size_t>(rd.u16(), rd.n);
    const uint8_t *exif = rd.p, *xmp = rd.p + exif_n;
    const size_t xmp_n = rd.n - exif_n;
    file = wrap == 0 ? jpeg_file(exif, exif_n, xmp, xmp_n) : png_file(exif, exif_n, xmp, xmp_n);
  }

  kept_metadata m;
  if (!read_kept_metadata(file.data(), file.size(), mode, &m)) return 0;  // out of memory
  if (mode == metadata_mode::none && (m.exif || m.xmp)) fz::fail("none kept something", nullptr);
  if (m.exif && (m.exif_size < 8 || m.exif_size > kMaxMetadataBytes ||
                 (memcmp(m.exif, "II*\0", 4) != 0 && memcmp(m.exif, "MM\0*", 4) != 0)))
    fz::fail("kept EXIF is not a TIFF block", nullptr);
  if (tiff_orientation(m.exif, m.exif_size) != 1) fz::fail("kept Orientation is not 1", nullptr);

  for (bool jpeg : {true, false}) {
    unsigned char *out = nullptr;
    size_t n = 0;
    if (!metadata_output_bytes(m, jpeg, &out, &n)) return 0;
    const Bytes blocks(out, out + n);
    VELLUM_FREE(out);
    const Bytes again = container(blocks, jpeg);
    kept_metadata back;
    if (!read_kept_metadata(again.data(), again.size(), metadata_mode::all, &back)) return 0;
    const bool exif_fits = !jpeg || m.exif_size + 8 <= 65535;
    const bool xmp_fits = !jpeg || m.xmp_size + 31 <= 65535;
    if (back.exif_size != (exif_fits ? m.exif_size : 0) ||
        (back.exif_size && memcmp(back.exif, m.exif, m.exif_size) != 0))
      fz::fail("EXIF does not read back unchanged", jpeg ? "jpeg" : "png");
    if (back.xmp_size != (xmp_fits ? m.xmp_size : 0) ||
        (back.xmp_size && memcmp(back.xmp, m.xmp, m.xmp_size) != 0))
      fz::fail("XMP does not read back unchanged", jpeg ? "jpeg" : "png");
  }
  return 0;
}
