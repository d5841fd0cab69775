#include "decode_avif.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#if VELLUM_HAVE_LIBAVIF
#include <avif/avif.h>

#include "lazy_lib.h"
#endif

namespace vellum {

int avif_orientation(int irot_angle, int imir_mode) {
  // Rows: no mirror, top and bottom exchanged, left and right exchanged;
  // columns: the quarter turns anti-clockwise, applied before the mirror.
  static const int kCodes[3][4] = {{1, 8, 3, 6}, {4, 5, 2, 7}, {2, 7, 4, 5}};
  return kCodes[imir_mode < 0 ? 0 : 1 + (imir_mode & 1)][irot_angle & 3];
}

#if VELLUM_HAVE_LIBAVIF

bool avif_can_decode() {
  return !codec_unavailable(codec::avif, false) &&
         avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE);
}

namespace {

// The largest image decoded: libavif's own ceiling (16384 x 16384 pixels;
// 0.11 refuses to be given more), below the INT_MAX bytes of RGBA the
// other decoders keep to; no side above 2^24 pixels.
constexpr uint64_t kMaxPixels = AVIF_DEFAULT_IMAGE_SIZE_LIMIT < uint64_t(INT_MAX) / 4
                                    ? AVIF_DEFAULT_IMAGE_SIZE_LIMIT
                                    : uint64_t(INT_MAX) / 4;
constexpr uint32_t kMaxDimension = uint32_t(1) << 24;

// AV1 codes a flat area in a fraction of a bit per 128x128 superblock. The
// smallest honest files measured (libaom at its coarsest quantizer, and
// rav1e, on one flat grey 8192x8192 image) hold about 147,000 pixels per
// byte of image data (455 bytes of it, 731 bytes of file). The ceiling is
// twice that rate, rounded up to a power of two.
constexpr uint64_t kAv1MaxPixelsPerByte = uint64_t(1) << 19;
// Claims up to this many pixels (a 1 MiB RGBA image) are left to libavif.
constexpr uint64_t kSmallClaimPixels = uint64_t(1) << 18;

const char *const kClaimTooLarge = "header claims more pixels than the file holds";

// The most pixels `bytes` of AV1 data can describe.
uint64_t av1_pixel_ceiling(uint64_t bytes) {
  if (bytes > kMaxPixels / kAv1MaxPixelsPerByte) return kMaxPixels;
  const uint64_t c = bytes * kAv1MaxPixelsPerByte;
  return c < kSmallClaimPixels ? kSmallClaimPixels : c;
}

// The bytes of a file that can hold coded image data: the payloads of the
// top-level mdat boxes and of the idat boxes in the top-level meta box (the
// two places an item's data lives), each cut at the end of the file. The
// rest (file type, item tables, properties) codes no pixels.
uint64_t image_data_bytes(const unsigned char *b, size_t n) {
  uint64_t total = 0;
  // Calls f(type, payload, payload size) for each box in b[from, to).
  auto boxes = [&](size_t from, size_t to, auto &&f) {
    for (size_t at = from; to - at >= 8;) {
      uint64_t len = uint64_t(b[at]) << 24 | uint64_t(b[at + 1]) << 16 | b[at + 2] << 8 | b[at + 3];
      size_t head = 8;
      if (len == 1) {
        if (to - at < 16) return;
        len = 0;
        for (int k = 0; k < 8; ++k) len = len << 8 | b[at + 8 + k];
        head = 16;
      } else if (len == 0) {
        len = to - at;  // to the end
      }
      if (len < head) return;
      const size_t end = len > to - at ? to : at + size_t(len);
      f(b + at + 4, at + head, end);
      at = end;
    }
  };
  boxes(0, n, [&](const unsigned char *type, size_t from, size_t to) {
    if (!memcmp(type, "mdat", 4)) total += to - from;
    if (!memcmp(type, "meta", 4) && to - from >= 4) {  // version and flags first
      boxes(from + 4, to, [&](const unsigned char *t, size_t f, size_t e) {
        if (!memcmp(t, "idat", 4)) total += e - f;
      });
    }
  });
  return total;
}

struct decoder_owner {
  avifDecoder *d = avifDecoderCreate();
  ~decoder_owner() {
    if (d) avifDecoderDestroy(d);
  }
};

// A reason for a failed libavif call: the usual ones in our words, else
// libavif's own static text.
const char *avif_reason(avifResult r) {
  switch (r) {
    case AVIF_RESULT_TRUNCATED_DATA:
      return "the file is cut short";
    case AVIF_RESULT_INVALID_FTYP:
      return "not an AVIF file";
    case AVIF_RESULT_OUT_OF_MEMORY:
      return "out of memory";
    case AVIF_RESULT_NO_CODEC_AVAILABLE:
      return "this build has no AV1 decoder";
    default:
      return avifResultToString(r);
  }
}

// Copies a libavif block into a heap block of ours. False when out of memory.
bool copy_block(const avifRWData &src, unsigned char **out, size_t *out_size) {
  *out = nullptr;
  *out_size = 0;
  if (!src.data || src.size == 0) return true;
  unsigned char *p = static_cast<unsigned char *>(VELLUM_MALLOC(src.size));
  if (!p) return false;
  memcpy(p, src.data, src.size);
  *out = p;
  *out_size = src.size;
  return true;
}

bool is_tiff_header(const uint8_t *p, size_t n) {
  return n >= 4 && ((p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) ||
                    (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42));
}

// The TIFF structure inside an EXIF payload: as it is, after a 4-byte
// big-endian offset to the TIFF header (the item's own layout), or after an
// "Exif\0\0" prefix. Returns false when there is none.
bool find_tiff(const avifRWData &exif, avifRWData *tiff) {
  const uint8_t *p = exif.data;
  const size_t n = exif.size;
  if (!p) return false;
  if (is_tiff_header(p, n)) {
    *tiff = exif;
    return true;
  }
  if (n >= 4) {
    const uint64_t offset = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | p[2] << 8 | p[3];
    if (offset <= n - 4 && is_tiff_header(p + 4 + offset, n - 4 - offset)) {
      *tiff = avifRWData{const_cast<uint8_t *>(p) + 4 + offset, size_t(n - 4 - offset)};
      return true;
    }
  }
  if (n >= 6 && !memcmp(p, "Exif\0\0", 6) && is_tiff_header(p + 6, n - 6)) {
    *tiff = avifRWData{const_cast<uint8_t *>(p) + 6, n - 6};
    return true;
  }
  return false;
}

// Opens the decoder on the file and parses the container, with the limits
// and the claims check both readers share: the image is then described
// (size, depth, format, metadata, transforms) but no frame is decoded.
// False with *why.
bool avif_parse(avifDecoder *dec, const unsigned char *data, size_t size, const char **why) {
  dec->maxThreads = 1;
  dec->imageSizeLimit = uint32_t(kMaxPixels);
  dec->imageDimensionLimit = kMaxDimension;
  dec->imageCountLimit = 1;  // only the first image is decoded
  avifResult r = avifDecoderSetIOMemory(dec, data, size);
  if (r == AVIF_RESULT_OK) r = avifDecoderParse(dec);
  if (r != AVIF_RESULT_OK) {
    *why = avif_reason(r);
    return false;
  }
  // The claim against the bytes that can hold image data.
  const uint64_t ceiling = av1_pixel_ceiling(image_data_bytes(data, size));
  const uint64_t claimed = uint64_t(dec->image->width) * dec->image->height;
  if (claimed > ceiling) {
    *why = kClaimTooLarge;
    return false;
  }
  // The AV1 data may claim another size than the container: the codec
  // refuses frames above the same ceiling (dav1d enforces this limit).
  dec->imageSizeLimit = uint32_t(ceiling);
  return true;
}

// Decodes the first frame into the decoder's planes and checks its size.
// False with *why.
bool avif_decode_frame(avifDecoder *dec, const unsigned char *data, size_t size,
                       const char **why) {
  const avifResult r = avifDecoderNextImage(dec);
  if (r != AVIF_RESULT_OK) {
    *why = avif_reason(r);
    return false;
  }
  const avifImage *img = dec->image;
  if (img->width == 0 || img->height == 0 ||
      uint64_t(img->width) * img->height > av1_pixel_ceiling(image_data_bytes(data, size)) ||
      img->width > kMaxDimension || img->height > kMaxDimension) {
    *why = kClaimTooLarge;
    return false;
  }
  return true;
}

// The conversion both readers make: 8-bit RGBA, straight alpha (libavif
// undoes a premultiplied plane), rows `stride` bytes apart.
void rgba_target(const avifImage *img, unsigned char *pixels, size_t stride, avifRGBImage *rgb) {
  avifRGBImageSetDefaults(rgb, img);
  rgb->format = AVIF_RGB_FORMAT_RGBA;
  rgb->depth = 8;
  rgb->ignoreAlpha = AVIF_FALSE;
  rgb->alphaPremultiplied = AVIF_FALSE;
  rgb->rowBytes = uint32_t(stride);
  rgb->pixels = pixels;
}

// The image's profile, EXIF and XMP blocks and orientation. False when out
// of memory (*meta then unchanged).
bool read_meta(const avifImage *img, container_meta *meta) {
  container_meta m;
  avifRWData tiff{};
  if (!copy_block(img->icc, &m.icc, &m.icc_size) || !copy_block(img->xmp, &m.xmp, &m.xmp_size) ||
      (find_tiff(img->exif, &tiff) && !copy_block(tiff, &m.exif, &m.exif_size)))
    return false;
  const int angle = (img->transformFlags & AVIF_TRANSFORM_IROT) ? img->irot.angle & 3 : 0;
  const int mode = (img->transformFlags & AVIF_TRANSFORM_IMIR) ? img->imir.mode & 1 : -1;
  m.orientation = avif_orientation(angle, mode);

  VELLUM_FREE(meta->icc);
  VELLUM_FREE(meta->exif);
  VELLUM_FREE(meta->xmp);
  meta->icc = m.icc, meta->icc_size = m.icc_size, m.icc = nullptr;
  meta->exif = m.exif, meta->exif_size = m.exif_size, m.exif = nullptr;
  meta->xmp = m.xmp, meta->xmp_size = m.xmp_size, m.xmp = nullptr;
  meta->orientation = m.orientation;
  return true;
}

bool same_block(const unsigned char *a, size_t a_size, const unsigned char *b, size_t b_size) {
  return a_size == b_size && (a_size == 0 || !memcmp(a, b, a_size));
}

bool same_meta(const container_meta &a, const container_meta &b) {
  return same_block(a.icc, a.icc_size, b.icc, b.icc_size) &&
         same_block(a.exif, a.exif_size, b.exif, b.exif_size) &&
         same_block(a.xmp, a.xmp_size, b.xmp, b.xmp_size) && a.orientation == b.orientation;
}

// Alpha 255 in rows of RGBA: libavif leaves the alpha bytes at their
// maximum when there is no alpha plane, but that is not promised.
void set_opaque(unsigned char *p, size_t stride, int width, int rows) {
  for (int y = 0; y < rows; ++y, p += stride)
    for (int x = 0; x < width; ++x) p[4 * x + 3] = 255;
}

// The row reader. The container is parsed at the open; the frame is
// decoded at the first read (a job that turns or shrinks the image, found
// after the open, then decodes it only once, in the whole pipeline). Each
// read converts a view of the planes from an even row: with 4:2:0 chroma,
// a row's upsampling reads the chroma rows above and below it, and a
// view's first and last rows take their edge's rule, so the view reaches
// two rows past the rows asked for on each side (the image's own edges
// excepted) and those rows are dropped. Other formats upsample within a
// row and are converted straight into the caller's rows.
struct avif_rows {
  const unsigned char *data = nullptr;
  size_t n = 0;
  avifDecoder *dec = nullptr;
  avifImage *view = nullptr;
  int width = 0, height = 0;  // as the container says
  container_meta parsed;  // what the open handed over, checked again after the decode
  bool decoded = false;
  bool failed = false;  // once a read gave up
  int context = 0;  // rows of context on each side
  bool opaque = true;  // no alpha plane
  int y = 0;  // the next row
  unsigned char *buf = nullptr;  // the converted view, with its context rows
  size_t buf_rows = 0;

  ~avif_rows() {
    if (view) avifImageDestroy(view);
    if (dec) avifDecoderDestroy(dec);
    VELLUM_FREE(buf);
  }

  // Converts image rows [from, to) of the decoded planes into dst.
  bool convert(int from, int to, unsigned char *dst, size_t stride) {
    const avifCropRect rect = {0, uint32_t(from), uint32_t(width), uint32_t(to - from)};
    if (avifImageSetViewRect(view, dec->image, &rect) != AVIF_RESULT_OK) return false;
    avifRGBImage rgb;
    rgba_target(view, dst, stride, &rgb);
    return avifImageYUVToRGB(view, &rgb) == AVIF_RESULT_OK;
  }

  // The first frame, decoded as decode_avif decodes it: the same size and
  // blocks as the parse described (the band run already took them), and
  // one row that converts (a conversion libavif refuses is refused for any
  // rows; the whole image then fails with its reason).
  bool decode() {
    const char *why = nullptr;
    if (!avif_decode_frame(dec, data, n, &why)) return false;
    const avifImage *img = dec->image;
    container_meta now;
    if (int(img->width) != width || int(img->height) != height || !read_meta(img, &now) ||
        !same_meta(now, parsed))
      return false;
    view = avifImageCreateEmpty();
    if (!view) return false;
    // Views of subsampled rows start on even rows (libavif's rule for 4:0:0
    // too, whose rows need no context).
    const bool halved_rows =
        img->yuvFormat == AVIF_PIXEL_FORMAT_YUV420 || img->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
    context = halved_rows ? 2 : 0;
    opaque = img->alphaPlane == nullptr;
    const size_t stride = size_t(width) * 4;
    unsigned char *row = static_cast<unsigned char *>(VELLUM_MALLOC(stride));
    if (!row) return false;
    heap_block row_owner(row);
    if (!convert(0, 1, row, stride)) return false;
    decoded = true;
    return true;
  }

  int read(unsigned char *dst, size_t stride, int rows) {
    if (failed || rows < 0 || rows > height - y) return 0;
    if (!decoded && !decode()) {
      failed = true;
      return 0;
    }
    const int from = y, to = y + rows;
    if (rows == 0) return 1;
    if (context == 0) {
      if (!convert(from, to, dst, stride)) return failed = true, 0;
    } else {
      // An even first row, two rows of context each side within the image.
      const int vs = from < context ? 0 : (from - context) & ~1;
      const int ve = height - to < context ? height : to + context;
      const size_t row_bytes = size_t(width) * 4;
      if (size_t(ve - vs) > buf_rows) {
        VELLUM_FREE(buf);
        buf_rows = 0;
        buf = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(ve - vs) * row_bytes));
        if (!buf) return failed = true, 0;
        buf_rows = size_t(ve - vs);
      }
      if (!convert(vs, ve, buf, row_bytes)) return failed = true, 0;
      for (int r = 0; r < rows; ++r)
        memcpy(dst + size_t(r) * stride, buf + size_t(from - vs + r) * row_bytes, row_bytes);
    }
    if (opaque) set_opaque(dst, stride, width, rows);
    y = to;
    return 1;
  }
};

int avif_rows_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  return static_cast<avif_rows *>(ctx)->read(dst, stride, rows);
}

int avif_rows_rewind(void *ctx) {
  avif_rows *r = static_cast<avif_rows *>(ctx);
  r->y = 0;
  return !r->failed;
}

void avif_rows_close(void *ctx) {
  avif_rows *r = static_cast<avif_rows *>(ctx);
  r->~avif_rows();
  VELLUM_FREE(r);
}

}  // namespace

int decode_avif(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why) {
  if (const char *missing = codec_unavailable(codec::avif, false)) return *why = missing, 0;
  *why = "not an AVIF file";
  decoder_owner owner;
  avifDecoder *dec = owner.d;
  if (!dec) {
    *why = "out of memory";
    return 0;
  }
  if (!avif_parse(dec, data, size, why) || !avif_decode_frame(dec, data, size, why)) return 0;
  const avifImage *img = dec->image;

  const size_t stride = size_t(img->width) * 4;
  heap_block pixels(VELLUM_MALLOC(stride * img->height));
  if (!pixels.p) {
    *why = "out of memory";
    return 0;
  }
  avifRGBImage rgb;
  rgba_target(img, static_cast<uint8_t *>(pixels.p), stride, &rgb);
  const avifResult r = avifImageYUVToRGB(img, &rgb);
  if (r != AVIF_RESULT_OK) {
    *why = avif_reason(r);
    return 0;
  }
  if (!img->alphaPlane) set_opaque(rgb.pixels, stride, int(img->width), int(img->height));

  if (!read_meta(img, meta)) {
    *why = "out of memory";
    return 0;
  }
  image->width = int(img->width);
  image->height = int(img->height);
  image->pixels = static_cast<unsigned char *>(pixels.p);
  pixels.p = nullptr;
  *why = nullptr;
  return 1;
}

int avif_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                          container_meta *meta) {
  if (codec_unavailable(codec::avif, false)) return -1;
  void *mem = VELLUM_MALLOC(sizeof(avif_rows));
  if (!mem) return 0;
  avif_rows *r = new (mem) avif_rows;
  struct owner {
    avif_rows *r;
    ~owner() {
      if (r) avif_rows_close(r);
    }
  } own = {r};
  r->data = data;
  r->n = n;
  r->dec = avifDecoderCreate();
  if (!r->dec) return 0;  // the whole decoder's "out of memory"
  const char *why = nullptr;
  if (!avif_parse(r->dec, data, n, &why)) return -1;
  const avifImage *img = r->dec->image;
  if (img->width == 0 || img->height == 0 || img->width > kMaxDimension ||
      img->height > kMaxDimension)
    return -1;
  if (!read_meta(img, meta) || !read_meta(img, &r->parsed)) return 0;
  r->width = int(img->width);
  r->height = int(img->height);
  out->ctx = r;
  out->width = r->width;
  out->height = r->height;
  out->read = avif_rows_read;
  out->rewind = avif_rows_rewind;
  out->close = avif_rows_close;
  own.r = nullptr;
  return 1;
}

#else

bool avif_can_decode() { return false; }

int decode_avif(const unsigned char *, size_t, rgba_image *, container_meta *, const char **why) {
  *why = "this build cannot read AVIF";
  return 0;
}

int avif_rows_reader_open(const unsigned char *, size_t, row_reader *, container_meta *) {
  return -1;
}

#endif

}  // namespace vellum
