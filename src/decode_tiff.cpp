#include "decode_tiff.h"

#if VELLUM_HAVE_LIBTIFF

#include <tiffio.h>
#if VELLUM_HAVE_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#if VELLUM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "lazy_lib.h"
#include "metadata.h"
#include "profile.h"
#include "tiff_io.h"

namespace vellum {
namespace {

const char *const kNotTiff = "not a readable TIFF file";
const char *const kClaimTooLarge = "header claims more pixels than the file holds";
const char *const kBadSize = "TIFF image has no pixels or is too large";
const char *const kUnsupported = "TIFF layout that cannot be decoded";
const char *const kBadData = "TIFF pixel data is cut short or corrupt";
const char *const kNoMemory = "out of memory";

// The ceilings of decode_limits.cpp: its safety factor, its small claims
// left to the decoder, deflate's best ratio (bytes out per byte in) and
// LZW's (at most 4096 bytes per 12-bit code, 2731 per byte). JPEG codes
// each 8x8 block of a component in at least one bit: at most 512 pixels per
// byte. Codecs without a ceiling of their own here (CCITT, LZMA, ZSTD, WebP,
// JBIG, old JPEG, ...) are held to deflate's.
constexpr uint64_t kCompressedSafety = 2;
constexpr uint64_t kSmallClaimPixels = uint64_t(1) << 18;
constexpr uint64_t kDeflateMaxRatio = 1032;
constexpr uint64_t kLzwMaxRatio = 2731;
constexpr uint64_t kPackBitsMaxRatio = 64;  // 2 bytes repeat one byte 128 times
constexpr uint64_t kJpegMaxPixelsPerByte = 512;

// libtiff allocates its strip and tile buffers and tag arrays itself; none
// of them needs more than the most any byte of the file can decode to.
constexpr uint64_t kMinSingleAlloc = uint64_t(16) << 20;
constexpr uint64_t kMaxRatioPerByte = 8192;

inline uint64_t mul(uint64_t a, uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// The file's bytes, read through libtiff's client procs.
struct memory_file {
  const unsigned char *data;
  uint64_t size;
  uint64_t pos;
};

tmsize_t mem_read(thandle_t h, void *buf, tmsize_t n) {
  memory_file *f = static_cast<memory_file *>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  const uint64_t k = std::min<uint64_t>(uint64_t(n), f->size - f->pos);
  memcpy(buf, f->data + f->pos, size_t(k));
  f->pos += k;
  return tmsize_t(k);
}
tmsize_t mem_no_write(thandle_t, void *, tmsize_t) { return -1; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  memory_file *f = static_cast<memory_file *>(h);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return toff_t(-1);
  // Offsets are unsigned; a negative one relative to the position wraps.
  const uint64_t to = base + off;
  if ((whence != SEEK_SET && off > UINT64_MAX - base) || to > (uint64_t(1) << 62))
    return toff_t(-1);
  f->pos = to;
  return to;
}
toff_t mem_size(thandle_t h) { return static_cast<memory_file *>(h)->size; }

// The RGBA reader, with what our own put routines need beside it. The
// libtiff state is the first member: the routines get its address.
struct rgba_reader {
  TIFFRGBAImage img;
  int alpha_at;  // sample index of the alpha, or -1
  bool grey;
  bool invert;   // min-is-white
};
static_assert(offsetof(rgba_reader, img) == 0, "the put routines cast back");

// Packs as libtiff's raster does: R in the low byte, A in the high one.
inline uint32_t pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}

// A sample's 8 bits: the byte itself, or the high byte of a 16-bit sample
// (libtiff has put it in the host's order).
template <bool kWide>
inline uint32_t sample(const unsigned char *p, size_t i) {
  if (!kWide) return p[i];
  uint16_t v;
  memcpy(&v, p + 2 * i, 2);
  return v >> 8;
}

// Grey or RGB from contiguous samples, 8 or 16 bits, alpha as stored. The
// skews are in pixels: fromskew of the source, toskew of the raster.
template <bool kWide>
void put_contig(TIFFRGBAImage *img, uint32_t *cp, uint32_t, uint32_t, uint32_t w, uint32_t h,
                int32_t fromskew, int32_t toskew, unsigned char *pp) {
  const rgba_reader &r = *reinterpret_cast<const rgba_reader *>(img);
  const size_t spp = img->samplesperpixel, bytes = kWide ? 2 : 1;
  for (; h > 0; --h) {
    for (uint32_t x = 0; x < w; ++x, pp += spp * bytes) {
      const uint32_t a = r.alpha_at >= 0 ? sample<kWide>(pp, size_t(r.alpha_at)) : 255;
      if (r.grey) {
        const uint32_t v = r.invert ? 255 - sample<kWide>(pp, 0) : sample<kWide>(pp, 0);
        *cp++ = pack(v, v, v, a);
      } else {
        *cp++ = pack(sample<kWide>(pp, 0), sample<kWide>(pp, 1), sample<kWide>(pp, 2), a);
      }
    }
    cp += toskew;
    pp += ptrdiff_t(fromskew) * ptrdiff_t(spp * bytes);
  }
}

// The same from separate planes; grey reads its one plane.
template <bool kWide>
void put_separate(TIFFRGBAImage *img, uint32_t *cp, uint32_t, uint32_t, uint32_t w, uint32_t h,
                  int32_t fromskew, int32_t toskew, unsigned char *pr, unsigned char *pg,
                  unsigned char *pb, unsigned char *pa) {
  const rgba_reader &r = *reinterpret_cast<const rgba_reader *>(img);
  const bool alpha = r.alpha_at >= 0 && pa;
  size_t i = 0;
  for (; h > 0; --h) {
    for (uint32_t x = 0; x < w; ++x, ++i) {
      const uint32_t a = alpha ? sample<kWide>(pa, i) : 255;
      if (r.grey) {
        const uint32_t v = r.invert ? 255 - sample<kWide>(pr, i) : sample<kWide>(pr, i);
        *cp++ = pack(v, v, v, a);
      } else {
        *cp++ = pack(sample<kWide>(pr, i), sample<kWide>(pg, i), sample<kWide>(pb, i), a);
      }
    }
    cp += toskew;
    i += size_t(fromskew);
  }
}

// The ceiling of decoded bytes per byte of coded data for a compression.
uint64_t best_ratio(uint16_t compression, uint64_t bits_per_pixel) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return kPackBitsMaxRatio;
    case COMPRESSION_LZW: return kLzwMaxRatio;
    case COMPRESSION_JPEG: return mul(kJpegMaxPixelsPerByte, bits_per_pixel) / 8 + 1;
    default: return kDeflateMaxRatio;
  }
}

// Refuses an image whose uncompressed strips or tiles need more than their
// coded bytes inside the file can hold.
const char *claim_refusal(TIFF *tif, uint64_t file_size) {
  uint32_t w = 0, h = 0;
  uint16_t bps = 1, spp = 1, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (w == 0 || h == 0) return kBadSize;
  if (mul(w, h) <= kSmallClaimPixels) return nullptr;

  const bool tiled = TIFFIsTiled(tif);
  const uint64_t striles = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
  // Each strip or tile takes an offset and a byte count in the file.
  if (striles == 0 || (striles > 1 && striles > file_size / 4)) return kClaimTooLarge;
  uint64_t *offsets = nullptr, *counts = nullptr;
  if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
      !offsets || !counts)
    return kNotTiff;
  uint64_t coded = 0;
  for (uint64_t i = 0; i < striles; ++i)
    if (offsets[i] < file_size) coded += std::min(counts[i], file_size - offsets[i]);
  coded = std::min(coded, file_size);  // strips that share bytes hold them once

  uint64_t raw;
  if (tiled) {
    raw = mul(striles, uint64_t(TIFFTileSize64(tif)));
  } else {
    raw = mul(mul(h, uint64_t(TIFFScanlineSize64(tif))), planes);
  }
  if (raw == 0) return kUnsupported;
  const uint64_t ratio = best_ratio(compression, mul(bps, spp));
  return raw > mul(mul(kCompressedSafety, ratio), coded) ? kClaimTooLarge : nullptr;
}

// Copies a tag's bytes into a heap block; a tag too large or absent is left
// out.
bool copy_block(TIFF *tif, uint32_t tag, size_t cap, unsigned char **out, size_t *out_size) {
  uint32_t count = 0;
  void *p = nullptr;
  if (!TIFFGetField(tif, tag, &count, &p) || !p || count == 0 || count > cap) return true;
  unsigned char *b = static_cast<unsigned char *>(VELLUM_MALLOC(count));
  if (!b) return false;
  memcpy(b, p, count);
  *out = b;
  *out_size = count;
  return true;
}

// The file's first directory opened with libtiff's RGBA reader ready, as
// the decoder and the row reader both read it. Ends the RGBA reader before
// its members close the handle and free the options.
struct tiff_reader {
  memory_file file{};
  tiff_open_options options;
  tiff_handle t;
  rgba_reader r{};
  bool begun = false;
  uint32_t width = 0, height = 0;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  bool premultiplied = false;  // the raster's colours are premultiplied

  tiff_reader() = default;
  ~tiff_reader() {
    if (begun) TIFFRGBAImageEnd(&r.img);
  }
  tiff_reader(const tiff_reader &) = delete;
  tiff_reader &operator=(const tiff_reader &) = delete;
};

// Opens the data's first directory, checks its claim and size, and starts
// the RGBA reader with the put routines that give this decoder's pixels
// (rows as stored, top row first). NULL when ready, else the reason.
const char *start_reading(tiff_reader *s, const unsigned char *data, size_t size) {
  if (!data || size < 8) return kNotTiff;
  s->file = {data, size, 0};
  if (!s->options.o) return kNoMemory;
  const uint64_t single = std::max(kMinSingleAlloc, mul(kMaxRatioPerByte, size));
  TIFFOpenOptionsSetMaxSingleMemAlloc(s->options.o,
                                      tmsize_t(std::min<uint64_t>(single, INT64_MAX)));
  // "m": no memory mapping (the map proc would refuse anyway).
  s->t.tif = TIFFClientOpenExt("input", "rm", &s->file, mem_read, mem_no_write, mem_seek,
                               tiff_memory_close, mem_size, tiff_no_map, tiff_no_unmap,
                               s->options.o);
  if (!s->t.tif) return kNotTiff;
  TIFF *tif = s->t.tif;

  if (const char *refusal = claim_refusal(tif, size)) return refusal;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX || uint64_t(w) * h > SIZE_MAX / 4)
    return kBadSize;
  s->width = w;
  s->height = h;

  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
  s->orientation = orientation;

  char emsg[1024];
  if (!TIFFRGBAImageOK(tif, emsg)) return kUnsupported;
  rgba_reader &r = s->r;
  memset(&r, 0, sizeof r);
  if (!TIFFRGBAImageBegin(&r.img, tif, 1, emsg)) return kUnsupported;
  s->begun = true;
  // Requesting the file's own orientation makes libtiff flip nothing: the
  // raster holds the rows as stored, top row first.
  r.img.req_orientation = orientation;

  // Grey and RGB of 8 or 16 unsigned bits go through our put routines:
  // libtiff's would premultiply unassociated alpha and round 16-bit
  // samples instead of keeping their high byte.
  uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  const uint16_t photometric = r.img.photometric;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const int colours = grey ? 1 : 3;
  const bool ours = format == SAMPLEFORMAT_UINT && r.img.put.any &&
                    (grey || photometric == PHOTOMETRIC_RGB) &&
                    (r.img.bitspersample == 8 || r.img.bitspersample == 16) &&
                    r.img.samplesperpixel >= colours;
  if (ours) {
    r.grey = grey;
    r.invert = photometric == PHOTOMETRIC_MINISWHITE;
    r.alpha_at = r.img.alpha != 0 && r.img.samplesperpixel > colours ? colours : -1;
    const bool wide = r.img.bitspersample == 16;
    if (r.img.isContig)
      r.img.put.contig = wide ? put_contig<true> : put_contig<false>;
    else
      r.img.put.separate = wide ? put_separate<true> : put_separate<false>;
  }
  // Our routines keep alpha as stored; libtiff's premultiply it.
  s->premultiplied =
      ours ? r.img.alpha == EXTRASAMPLE_ASSOCALPHA && r.alpha_at >= 0 : r.img.alpha != 0;
  return nullptr;
}

// Packed raster words to R G B A bytes, straight alpha; out may be the
// raster itself (each word is read before its bytes are written).
void unpack_raster(const uint32_t *raster, unsigned char *out, size_t count,
                   bool premultiplied) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = raster[i];
    unsigned cr = TIFFGetR(v), cg = TIFFGetG(v), cb = TIFFGetB(v);
    const unsigned ca = TIFFGetA(v);
    if (premultiplied && ca != 255) {
      if (ca == 0) {
        cr = cg = cb = 0;
      } else {
        cr = std::min(255u, (cr * 255 + ca / 2) / ca);
        cg = std::min(255u, (cg * 255 + ca / 2) / ca);
        cb = std::min(255u, (cb * 255 + ca / 2) / ca);
      }
    }
    unsigned char *d = out + 4 * i;
    d[0] = static_cast<unsigned char>(cr);
    d[1] = static_cast<unsigned char>(cg);
    d[2] = static_cast<unsigned char>(cb);
    d[3] = static_cast<unsigned char>(ca);
  }
}

// The profile and XMP packet of the open file into *meta (its old blocks
// freed), with the orientation; false when memory runs out.
bool take_meta(TIFF *tif, uint16_t orientation, container_meta *meta) {
  container_meta found;
  if (!copy_block(tif, TIFFTAG_ICCPROFILE, kMaxProfileBytes, &found.icc, &found.icc_size) ||
      !copy_block(tif, TIFFTAG_XMLPACKET, kMaxMetadataBytes, &found.xmp, &found.xmp_size))
    return false;
  VELLUM_FREE(meta->icc);
  VELLUM_FREE(meta->xmp);
  meta->icc = found.icc;
  meta->icc_size = found.icc_size;
  meta->xmp = found.xmp;
  meta->xmp_size = found.xmp_size;
  found.icc = found.xmp = nullptr;
  meta->orientation = orientation;
  return true;
}

}  // namespace

int decode_tiff(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why) {
  if (const char *missing = codec_unavailable(codec::tiff, false)) return *why = missing, 0;
  tiff_reader s;
  if (const char *refusal = start_reading(&s, data, size)) return *why = refusal, 0;
  const uint32_t w = s.width, h = s.height;

  const size_t count = size_t(w) * h;
  heap_block block(VELLUM_MALLOC(count * 4));
  if (!block.p) {
    *why = kNoMemory;
    return 0;
  }
  uint32_t *raster = static_cast<uint32_t *>(block.p);
  if (!TIFFRGBAImageGet(&s.r.img, raster, w, h)) {
    *why = kBadData;
    return 0;
  }
  unsigned char *px = static_cast<unsigned char *>(block.p);
  unpack_raster(raster, px, count, s.premultiplied);

  if (!take_meta(s.t.tif, s.orientation, meta)) {
    *why = kNoMemory;
    return 0;
  }
  image->width = int(w);
  image->height = int(h);
  image->pixels = px;
  block.p = nullptr;
  *why = nullptr;
  return 1;
}

namespace {

// Rows the row reader decodes at a time: whole strips (or tile rows), at
// least this many rows.
constexpr uint32_t kChunkMinRows = 16;

// Codecs that fill every byte of a strip or tile they decode or fail: a
// strip decoded into a fresh buffer (each chunk's) then gives the bytes it
// gives in the decoder's reused one. The rest are the decoder's.
bool codec_fills_or_fails(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_JPEG: return true;
    default: return false;
  }
}

// libtiff reads the first strip or tile of each of its RGBA reader's calls
// through another path than the rest (a buffer made for it, the decoder's
// next calls reading into the same one): for the chunks' first strips and
// tiles to be read as the decoder reads them, both paths must agree. They
// do for compressed strips; uncompressed ones are read by a raw read of
// their decoded size on the one path and of their byte count on the other,
// which agree where the byte count covers the decoded size inside the
// file. Compressed tiles are checked against their coded size where the
// buffer passes 100 MB, uncompressed tiles against their buffer's size, on
// the first path only: such files are the decoder's.
bool chunks_read_as_the_decoder_reads(TIFF *tif, uint16_t compression, uint64_t file_size,
                                      uint32_t height) {
  if (TIFFIsTiled(tif))
    return compression != COMPRESSION_NONE && mul(TIFFTileSize64(tif), 4) <= 100000000;
  if (compression != COMPRESSION_NONE) return true;
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  uint64_t *offsets = nullptr, *counts = nullptr;
  if (rps == 0 || !TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
    return false;
  // The first plane's strips (the others are read the same way by both).
  const uint32_t strips = height / rps + (height % rps != 0);
  if (strips > TIFFNumberOfStrips(tif)) return false;
  for (uint32_t i = 0; i < strips; ++i) {
    const uint32_t rows = std::min(rps, height - i * rps);
    const uint64_t decoded = TIFFVStripSize64(tif, rows);
    if (decoded == 0 || counts[i] < decoded || offsets[i] > file_size ||
        counts[i] > file_size - offsets[i])
      return false;
  }
  return true;
}

// Strips taller than this are read a row at a time (below); shorter ones
// whole, a chunk of them at a time.
constexpr uint32_t kLineMinStripRows = 64;
}  // namespace

// A deflate strip up to this size is inflated whole, with libdeflate as the
// decoder inflates it; a larger one a row at a time.
uint64_t tiff_whole_strip_bytes = uint64_t(4) << 20;

namespace {

// How a tall strip's rows are decoded: by libtiff a row per call, or from
// the held file's bytes here.
enum class line_codec { none, lzw, packbits, deflate };

// The decoder reads each strip whole: its bytes loaded (TIFFFillStrip), the
// codec run once over the strip's rows, the put routine over them. The row
// reader gives the same rows a row at a time, each put through the same put
// routine as that row of the strip: for strips, and the codecs whose rows
// do not depend on how a strip is split between calls. LZW through
// TIFFReadScanline (libtiff's decoder carries a code cut at the end of a
// call over to the next), contiguous samples only (one handle reads one
// plane in order); PackBits here, as libtiff's
// decoder runs over the whole strip (its call a row long would drop the end
// of a run that goes on into the next row); uncompressed rows straight from
// the file. Deflate here too, with zlib a row at a time, judged at each
// strip's end as libtiff judges a whole strip (deflate_row): libtiff's own
// row reads inflate with zlib, its whole strips with libdeflate, which
// judge damaged streams differently. Its horizontal predictor is undone
// here for 8-bit samples; other predictors are left to the decoder.
// Separate planes are read as the decoder reads them. Subsampled YCbCr is
// left as it is (its put routine reads blocks of rows), so is a bit order
// other than the first (libtiff reverses the bytes) and 16-bit samples in
// the other byte order (swapped after the codec) where the codec is ours.
bool reads_by_line(TIFF *tif, const TIFFRGBAImage &img, uint16_t compression, uint32_t rows,
                   line_codec *codec, bool *predicted) {
  // Deflate strips of any height: libdeflate may leave the end of a strip
  // unwritten (below), which the decoder's buffer then holds from the strip
  // before, a chunk's fresh one not.
  const bool deflate =
      compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
  if (TIFFIsTiled(tif) || img.photometric == PHOTOMETRIC_YCBCR ||
      (rows <= kLineMinStripRows && !deflate) || TIFFScanlineSize64(tif) == 0)
    return false;
  // The decoder refuses a vertical subsampling of 0 before reading a strip.
  uint16_t sub_h = 0, sub_v = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &sub_h, &sub_v);
  if (sub_v == 0) return false;
  if (compression == COMPRESSION_LZW) {
    *codec = line_codec::lzw;
    return img.isContig;
  }
  uint16_t fill = FILLORDER_MSB2LSB, bps = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  if (fill != FILLORDER_MSB2LSB || (bps == 16 && TIFFIsByteSwapped(tif))) return false;
  if (deflate) {
#if VELLUM_HAVE_ZLIB
    uint16_t predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    if (predictor != PREDICTOR_NONE && (predictor != PREDICTOR_HORIZONTAL || bps != 8))
      return false;
    *codec = line_codec::deflate;
    *predicted = predictor == PREDICTOR_HORIZONTAL;
    return true;
#else
    (void)predicted;
    return false;
#endif
  }
  if (compression != COMPRESSION_NONE && compression != COMPRESSION_PACKBITS) return false;
  *codec = compression == COMPRESSION_NONE ? line_codec::none : line_codec::packbits;
  return true;
}

// Where our codecs are in one plane's strip: its bytes left, the rows'
// bytes still to come from it, a PackBits run begun but not yet given, and
// the plane's row of samples.
struct strip_cursor {
  const unsigned char *in = nullptr;
  uint64_t in_left = 0;
  uint64_t out_left = 0;
  uint64_t run_left = 0;
  bool run_literal = false;
  unsigned char run_byte = 0;
  unsigned char *line = nullptr;
#if VELLUM_HAVE_ZLIB
  z_stream *z = nullptr;  // deflate: the plane's inflater
#endif
  // Deflate strips of at most tiff_whole_strip_bytes: the plane's strip,
  // inflated whole and kept from strip to strip as the decoder keeps its
  // buffer (zeroed at first).
  unsigned char *strip = nullptr;
};

#if VELLUM_HAVE_ZLIB
voidpf z_alloc(voidpf, uInt items, uInt size) { return VELLUM_MALLOC(size_t(items) * size); }
void z_free(voidpf, voidpf p) { VELLUM_FREE(p); }

// A plane's inflater, made once and reset at each strip; false where
// memory runs out.
bool start_inflater(strip_cursor &c) {
  c.z = static_cast<z_stream *>(VELLUM_CALLOC(1, sizeof(z_stream)));
  if (!c.z) return false;
  c.z->zalloc = z_alloc;
  c.z->zfree = z_free;
  c.z->opaque = Z_NULL;
  if (inflateInit(c.z) == Z_OK) return true;
  VELLUM_FREE(c.z);
  c.z = nullptr;
  return false;
}
#endif

void end_cursor(strip_cursor &c) {
  VELLUM_FREE(c.line);
  VELLUM_FREE(c.strip);
#if VELLUM_HAVE_ZLIB
  if (c.z) inflateEnd(c.z);
  VELLUM_FREE(c.z);
#endif
  c = strip_cursor();
}

// The row reader: the open file, and either a raster of whole strips or tile
// rows (`chunk` rows, the last one shorter) or, for tall strips, a row of
// samples per plane read and its raster; the rows handed out so far.
struct tiff_rows {
  const unsigned char *data;
  size_t n;
  tiff_reader s;
  uint32_t chunk = 0;      // rows of a full chunk
  uint32_t *raster = nullptr;
  uint32_t held_y = 0;     // image row of the raster's first row
  uint32_t held = 0;       // rows in the raster
  uint32_t y = 0;          // next row to hand out
  bool failed = false;
  bool unsure = false;     // gave up where the decoder may decode (deflate)

  // Tall strips, a row at a time.
  bool by_line = false;
  line_codec codec = line_codec::none;
  bool predicted = false;         // 8-bit horizontal differencing to undo
  bool whole_strips = false;      // deflate strips inflated whole (libdeflate)
  uint32_t strip_rows = 0;        // rows per strip
  uint32_t strips_per_plane = 0;
  size_t line_size = 0;           // bytes of a row of one plane's samples
  // The planes the decoder reads, as its separate-plane reader picks them
  // (its colours, one or three, then alpha where there is one); one plane
  // of all the samples where they are contiguous.
  int planes = 1;
  uint16_t colours = 3;
  uint16_t plane[4] = {0, 0, 0, 0};
  strip_cursor at[4] = {};

#if VELLUM_HAVE_LIBDEFLATE
  libdeflate_decompressor *inflater = nullptr;
#endif

  ~tiff_rows() {
    VELLUM_FREE(raster);
    for (strip_cursor &c : at) end_cursor(c);
#if VELLUM_HAVE_LIBDEFLATE
    if (inflater) libdeflate_free_decompressor(inflater);
#endif
  }
};

// The bytes of plane k's strip that starts at row y, as the decoder reads
// them from a file it reads (not maps). Compressed strips, and the first
// plane's uncompressed ones (checked at the open to hold their rows), are
// loaded by TIFFFillStrip: the byte count, cut to ten times the strip's
// decoded size and 4096 above 1 MiB, all inside the file. The other planes'
// uncompressed strips are read by their decoded size from their offset.
// False where the decoder fails.
bool load_strip(tiff_rows *r, int k, uint32_t y) {
  TIFF *tif = r->s.t.tif;
  strip_cursor &c = r->at[k];
  const uint32_t strip = r->plane[k] * r->strips_per_plane + y / r->strip_rows;
  const uint64_t rows = std::min(r->strip_rows, r->s.height - y);
  c.out_left = rows * r->line_size;
  c.run_left = 0;
  const uint64_t offset = TIFFGetStrileOffset(tif, strip);
  uint64_t count = c.out_left;
  if (r->codec != line_codec::none || r->plane[k] == 0) {
    // 0 for a strip past the file's list, which the decoder refuses too.
    count = TIFFGetStrileByteCount(tif, strip);
    if (count == 0 || count > uint64_t(INT64_MAX)) return false;
    if (count > 1024 * 1024) {
      const uint64_t strip_size = TIFFVStripSize64(tif, r->strip_rows);
      if (strip_size != 0 && (count - 4096) / 10 > strip_size) count = strip_size * 10 + 4096;
    }
  }
  if (offset > r->n || count > r->n - offset) return false;
  c.in = r->data + offset;
  c.in_left = count;
#if VELLUM_HAVE_ZLIB
  if (r->codec == line_codec::deflate && c.z && inflateReset(c.z) != Z_OK) return false;
#endif
  return true;
}

// One row of a PackBits strip into c.line: libtiff's PackBitsDecode over the
// whole strip (each run cut to the strip's bytes still to come, a run that
// the data cannot hold ending it), given a row at a time.
bool packbits_row(strip_cursor &c, size_t line_size) {
  unsigned char *out = c.line;
  size_t need = line_size;
  while (need > 0) {
    if (c.run_left == 0) {
      // The next run: what the strip still has room for, decided at its
      // start as the decoder decides it.
      if (c.in_left == 0) return false;
      const int n = static_cast<signed char>(*c.in++);
      --c.in_left;
      if (n == -128) continue;
      if (n < 0) {
        const uint64_t len = std::min<uint64_t>(uint64_t(1 - n), c.out_left);
        if (c.in_left == 0) return false;
        c.run_byte = *c.in++;
        --c.in_left;
        c.run_left = len;
        c.run_literal = false;
      } else {
        const uint64_t len = std::min<uint64_t>(uint64_t(n) + 1, c.out_left);
        if (c.in_left < len) return false;
        c.run_left = len;
        c.run_literal = true;
      }
      c.out_left -= c.run_left;
    }
    const size_t k = size_t(std::min<uint64_t>(c.run_left, need));
    if (c.run_literal) {
      memcpy(out, c.in, k);
      c.in += k;
      c.in_left -= k;
    } else {
      memset(out, c.run_byte, k);
    }
    out += k;
    need -= k;
    c.run_left -= k;
  }
  return true;
}

#if VELLUM_HAVE_ZLIB
// Runs c's inflater into out[0, size), fed from the strip's bytes, until
// out is full (*filled) or zlib stops: zlib's last return, Z_OK where out
// filled first. zlib goes on past a full buffer as far as it can without
// output (the end of a block, of the stream, its checksum).
int inflate_into(strip_cursor &c, unsigned char *out, size_t size, bool *filled) {
  z_stream &z = *c.z;
  z.next_out = out;
  z.avail_out = uInt(size);
  for (;;) {
    z.next_in = const_cast<Bytef *>(c.in);
    z.avail_in = uInt(std::min<uint64_t>(c.in_left, uint64_t(1) << 30));
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t used = size_t(z.next_in - c.in);
    c.in += used;
    c.in_left -= used;
    if (rc != Z_OK || z.avail_out == 0) {
      *filled = z.avail_out == 0;
      return rc;
    }
  }
}

// The stream ended (Z_STREAM_END: its checksum right) or ended with its
// checksum wrong.
bool stream_ended(const z_stream &z, int rc) {
  return rc == Z_STREAM_END ||
         (rc == Z_DATA_ERROR && z.msg && strcmp(z.msg, "incorrect data check") == 0);
}

// How a deflate row came out: the row, a failure the decoder fails on too,
// or a give-up where the decoder may still decode the strip.
enum class judged { row, refused, unsure };

// One row of a deflate strip into c.line, judged as libtiff judges the whole
// strip: it inflates it with libdeflate into a buffer the strip's size and
// takes the rows where the stream fills it and then either ends there with
// its checksum right or goes on (more output, the rest unread); it fails
// where the stream is bad, cut short, ends early or its checksum is wrong.
// libdeflate inflates the bytes before the last four (the checksum's),
// reading zeros past them, and writes no part of a match or stored block
// that does not fit. So at the strip's end (`last`) the rows are taken only
// where zlib stopped between codes and then either ended (Z_STREAM_END: the
// checksum checked) or gave one more byte from the bytes before the last
// four. zlib refuses every stream libdeflate refuses (its header, code and
// distance checks are the same or stricter) but not only those, and where
// it needs more bytes than the strip has libdeflate may go on with zeros:
// those give up unsure, the decoder's to judge. A stream that ends (its
// checksum right or not) before the strip's end fails in both.
judged deflate_row(strip_cursor &c, size_t line_size, bool last) {
  const z_stream &z = *c.z;
  bool filled = false;
  const int rc = inflate_into(c, c.line, line_size, &filled);
  if (!filled || !last) {
    if (filled && rc == Z_OK) {
      c.out_left -= line_size;
      return judged::row;
    }
    return stream_ended(z, rc) ? judged::refused : judged::unsure;
  }
  if (rc == Z_STREAM_END) return judged::row;  // ended at the strip's end
  if (rc != Z_OK) return stream_ended(z, rc) ? judged::refused : judged::unsure;
  // Inside a match or stored block: libdeflate left its part here unwritten.
  if ((inflateMark(c.z) & 0xFFFF) != 0) return judged::unsure;
  unsigned char more = 0;
  const int next = inflate_into(c, &more, 1, &filled);
  // More output: libdeflate stops there too where it read the same bytes.
  if (filled) return c.in_left >= 4 ? judged::row : judged::unsure;
  if (next == Z_STREAM_END) return judged::row;  // ended at the strip's end
  return stream_ended(z, next) ? judged::refused : judged::unsure;
}

// The 8-bit horizontal predictor undone over a row, as libtiff undoes it:
// each sample plus the one `stride` before it (a pixel's samples carried in
// registers for 3 and 4, as libtiff does).
template <size_t S>
void undo_predictor_by(unsigned char *p, size_t size) {
  unsigned char acc[S];
  memcpy(acc, p, S);
  for (size_t i = S; i + S <= size; i += S)
    for (size_t k = 0; k < S; ++k) p[i + k] = acc[k] = uint8_t(acc[k] + p[i + k]);
}

void undo_predictor(unsigned char *p, size_t size, size_t stride) {
  if (size <= stride) return;
  if (stride == 3) return undo_predictor_by<3>(p, size);
  if (stride == 4) return undo_predictor_by<4>(p, size);
  if (stride == 1) return undo_predictor_by<1>(p, size);
  for (size_t i = stride; i < size; ++i) p[i] = uint8_t(p[i] + p[i - stride]);
}
#endif

#if VELLUM_HAVE_LIBDEFLATE && VELLUM_HAVE_ZLIB
// Row r->y of plane k from a deflate strip of a few MiB, inflated whole at
// its first row as the decoder inflates it: libdeflate's call over the
// strip's bytes into the plane's buffer (SUCCESS, or INSUFFICIENT_SPACE:
// more data than the strip, the part of a match or stored block that does
// not fit left as the buffer held it), then the predictor undone over every
// row of it; NULL where the decoder fails.
const unsigned char *whole_strip_row(tiff_rows *r, int k) {
  strip_cursor &c = r->at[k];
  const uint32_t row = r->y % r->strip_rows;
  if (row == 0) {
    const size_t size = size_t(c.out_left);
    const libdeflate_result res =
        libdeflate_zlib_decompress(r->inflater, c.in, size_t(c.in_left), c.strip, size, nullptr);
    if (res != LIBDEFLATE_SUCCESS && res != LIBDEFLATE_INSUFFICIENT_SPACE) return nullptr;
    if (r->predicted)
      for (size_t at = 0; at < size; at += r->line_size)
        undo_predictor(c.strip + at, r->line_size,
                       r->s.r.img.isContig ? r->s.r.img.samplesperpixel : 1);
  }
  return c.strip + size_t(row) * r->line_size;
}
#endif

// Plane k's samples of row r->y into its line (or in place, uncompressed);
// NULL where the decoder would fail.
const unsigned char *line_samples(tiff_rows *r, int k) {
  const uint32_t y = r->y;
  strip_cursor &c = r->at[k];
  if (r->codec == line_codec::lzw)
    return TIFFReadScanline(r->s.t.tif, c.line, y, 0) == 1 ? c.line : nullptr;
  if (y % r->strip_rows == 0 && !load_strip(r, k, y)) return nullptr;
  if (r->codec == line_codec::packbits) return packbits_row(c, r->line_size) ? c.line : nullptr;
#if VELLUM_HAVE_LIBDEFLATE && VELLUM_HAVE_ZLIB
  if (r->whole_strips) return whole_strip_row(r, k);
#endif
#if VELLUM_HAVE_ZLIB
  if (r->codec == line_codec::deflate) {
    const judged j = deflate_row(c, r->line_size, c.out_left == r->line_size);
    if (j != judged::row) {
      r->unsure = j == judged::unsure;
      return nullptr;
    }
    if (r->predicted)
      undo_predictor(c.line, r->line_size, r->s.r.img.isContig ? r->s.r.img.samplesperpixel : 1);
    return c.line;
  }
#endif
  return c.in + size_t(y % r->strip_rows) * r->line_size;
}

// Starts the reader on the file; -1 when the file is one it leaves to the
// decoder, 0 when memory runs out, else 1.
int start_rows(tiff_rows *r) {
  if (start_reading(&r->s, r->data, r->n)) return -1;
  TIFF *tif = r->s.t.tif;
  TIFFRGBAImage &img = r->s.r.img;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Rows come out as the decoder's only where nothing is flipped, each
  // chunk starting on a strip or tile row.
  if (!codec_fills_or_fails(compression) || img.orientation != img.req_orientation ||
      !img.get || !img.put.any ||
      !chunks_read_as_the_decoder_reads(tif, compression, r->n, r->s.height))
    return -1;
  uint32_t unit = 0;
  if (TIFFIsTiled(tif)) {
    if (!TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit)) return -1;
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
  }
  if (unit == 0) return -1;
  const uint32_t h = r->s.height;
  unit = std::min(unit, h);
  if (reads_by_line(tif, img, compression, unit, &r->codec, &r->predicted)) {
    r->by_line = true;
    r->strip_rows = unit;
    r->strips_per_plane = h / unit + (h % unit != 0);
    const uint64_t line = TIFFScanlineSize64(tif);
    if (line > SIZE_MAX / 2 || (r->codec == line_codec::deflate && line > UINT32_MAX)) return -1;
    r->line_size = size_t(line);
    if (!img.isContig) {
      // As the decoder's separate-plane reader: one colour plane for grey
      // and palette, else three; then the alpha plane where there is alpha.
      const bool one = img.photometric == PHOTOMETRIC_MINISWHITE ||
                       img.photometric == PHOTOMETRIC_MINISBLACK ||
                       img.photometric == PHOTOMETRIC_PALETTE;
      r->colours = one ? 1 : 3;
      r->planes = 0;
      for (uint16_t k = 0; k < r->colours; ++k) r->plane[r->planes++] = k;
      if (img.alpha) r->plane[r->planes++] = r->colours;
      for (int k = 0; k < r->planes; ++k)
        if (r->plane[k] >= img.samplesperpixel) return -1;
    }
#if VELLUM_HAVE_LIBDEFLATE && VELLUM_HAVE_ZLIB
    // Strips of up to 4 MiB inflate whole, as the decoder inflates them (and
    // at its speed); larger ones a row at a time with zlib.
    r->whole_strips = r->codec == line_codec::deflate &&
                      uint64_t(unit) * r->line_size <= tiff_whole_strip_bytes;
    if (r->whole_strips && !r->inflater && !(r->inflater = libdeflate_alloc_decompressor()))
      return 0;
#endif
    if (r->codec != line_codec::none) {
      for (int k = 0; k < r->planes; ++k) {
        r->at[k].line = static_cast<unsigned char *>(VELLUM_MALLOC(r->line_size));
        if (!r->at[k].line) return 0;
        if (r->whole_strips) {
          r->at[k].strip = static_cast<unsigned char *>(VELLUM_CALLOC(unit, r->line_size));
          if (!r->at[k].strip) return 0;
          continue;
        }
#if VELLUM_HAVE_ZLIB
        if (r->codec == line_codec::deflate && !start_inflater(r->at[k])) return 0;
#endif
      }
    }
    r->raster = static_cast<uint32_t *>(VELLUM_MALLOC(size_t(r->s.width) * 4));
    return r->raster ? 1 : 0;
  }
  const uint64_t chunk = std::min<uint64_t>(
      uint64_t(unit) * ((kChunkMinRows + unit - 1) / unit), h);
  r->chunk = uint32_t(chunk);
  r->raster = static_cast<uint32_t *>(VELLUM_MALLOC(size_t(chunk) * r->s.width * 4));
  return r->raster ? 1 : 0;
}

// The next rows of a tall strip, a row at a time: the codec's row, then the
// decoder's put routine over it as over that row of the decoder's strip,
// then the decoder's unpacking.
int read_by_line(tiff_rows *r, unsigned char *dst, size_t stride, int rows) {
  TIFFRGBAImage &img = r->s.r.img;
  const uint32_t w = r->s.width;
  for (int i = 0; i < rows; ++i, ++r->y) {
    // libtiff's put routines take the samples as not const; they only read them.
    unsigned char *p[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int k = 0; k < r->planes; ++k) {
      p[k] = const_cast<unsigned char *>(line_samples(r, k));
      if (!p[k]) return 0;
    }
    if (img.isContig) {
      img.put.contig(&img, r->raster, 0, r->y, w, 1, 0, 0, p[0]);
    } else if (r->colours == 1) {
      // One colour plane: the decoder passes it as all three.
      img.put.separate(&img, r->raster, 0, r->y, w, 1, 0, 0, p[0], p[0], p[0], p[1]);
    } else {
      img.put.separate(&img, r->raster, 0, r->y, w, 1, 0, 0, p[0], p[1], p[2], p[3]);
    }
    unpack_raster(r->raster, dst + size_t(i) * stride, w, r->s.premultiplied);
  }
  return 1;
}

int tiff_rows_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  tiff_rows *r = static_cast<tiff_rows *>(ctx);
  if (r->failed || rows < 0 || uint64_t(r->y) + uint64_t(rows) > r->s.height) return 0;
  if (r->by_line) {
    if (!read_by_line(r, dst, stride, rows)) r->failed = true;
    return !r->failed;
  }
  const uint32_t w = r->s.width;
  for (int i = 0; i < rows; ++i, ++r->y) {
    if (r->y == r->held_y + r->held) {
      // The next chunk: its strips or tiles decoded once, as the decoder's
      // one call over the whole image decodes them.
      r->held_y = r->y;
      r->held = std::min(r->chunk, r->s.height - r->y);
      r->s.r.img.row_offset = int(r->held_y);
      if (!TIFFRGBAImageGet(&r->s.r.img, r->raster, w, r->held)) {
        r->failed = true;
        return 0;
      }
    }
    unpack_raster(r->raster + size_t(r->y - r->held_y) * w, dst + size_t(i) * stride, w,
                  r->s.premultiplied);
  }
  return 1;
}

// Starts again on the first row with the file opened anew, so that libtiff
// reads its strips in the same order from the same state.
int tiff_rows_rewind(void *ctx) {
  tiff_rows *r = static_cast<tiff_rows *>(ctx);
  VELLUM_FREE(r->raster);
  r->raster = nullptr;
  for (strip_cursor &c : r->at) end_cursor(c);
  r->by_line = false;
  r->predicted = false;
  r->whole_strips = false;
  r->planes = 1;
  r->colours = 3;
  r->s.~tiff_reader();
  new (&r->s) tiff_reader();
  r->held_y = r->held = r->y = 0;
  r->unsure = false;
  r->failed = start_rows(r) != 1;
  return !r->failed;
}

void tiff_rows_close(void *ctx) {
  tiff_rows *r = static_cast<tiff_rows *>(ctx);
  r->~tiff_rows();
  VELLUM_FREE(r);
}

}  // namespace

bool tiff_rows_left_to_decoder(const void *ctx) {
  const tiff_rows *r = static_cast<const tiff_rows *>(ctx);
  return r->failed && r->unsure;
}

int tiff_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                          container_meta *meta) {
  if (codec_unavailable(codec::tiff, false)) return -1;
  void *mem = VELLUM_MALLOC(sizeof(tiff_rows));
  if (!mem) return 0;
  tiff_rows *r = new (mem) tiff_rows{data, n, {}};
  const int started = start_rows(r);
  // Metadata that cannot be copied is left to the decoder, which fails
  // with its own reason.
  if (started != 1 || !take_meta(r->s.t.tif, r->s.orientation, meta)) {
    tiff_rows_close(r);
    return started == 0 ? 0 : -1;
  }
  out->ctx = r;
  out->width = int(r->s.width);
  out->height = int(r->s.height);
  out->read = tiff_rows_read;
  out->rewind = tiff_rows_rewind;
  out->close = tiff_rows_close;
  return 1;
}

}  // namespace vellum

#else  // !VELLUM_HAVE_LIBTIFF

namespace vellum {

int decode_tiff(const unsigned char *, size_t, rgba_image *, container_meta *,
                const char **why) {
  *why = "this build cannot read TIFF";
  return 0;
}

int tiff_rows_reader_open(const unsigned char *, size_t, row_reader *, container_meta *) {
  return -1;
}

bool tiff_rows_left_to_decoder(const void *) { return false; }

}  // namespace vellum

#endif
