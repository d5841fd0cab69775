#include "encode_webp.h"

#include <climits>
#include <cstdint>
#include <cstring>

#if VELLUM_HAVE_LIBWEBP
#include <webp/encode.h>
#include <webp/mux.h>

#include "hooks.h"
#include "lazy_lib.h"
#endif

namespace vellum {

#if VELLUM_HAVE_LIBWEBP
namespace {

struct picture_owner {
  WebPPicture pic;
  ~picture_owner() { WebPPictureFree(&pic); }
};

struct writer_owner {
  WebPMemoryWriter w;
  ~writer_owner() { WebPMemoryWriterClear(&w); }
};

struct mux_owner {
  WebPMux *mux;
  WebPData assembled = {nullptr, 0};
  ~mux_owner() {
    WebPMuxDelete(mux);
    WebPDataClear(&assembled);
  }
};

bool add_chunk(WebPMux *mux, const char *fourcc, const unsigned char *p, size_t n) {
  if (!p || n == 0) return true;
  const WebPData d = {p, n};
  return WebPMuxSetChunk(mux, fourcc, &d, 0) == WEBP_MUX_OK;
}

bool hand_over(container_write_func *func, void *context, const uint8_t *p, size_t n) {
  if (n == 0 || n > size_t(INT_MAX)) return false;
  func(context, const_cast<uint8_t *>(p), int(n));
  return true;
}

// The encoder's settings for `out`; false when libwebp refuses them.
bool configure(const container_out &out, WebPConfig *config) {
  if (!WebPConfigInit(config)) return false;
  config->quality = float(out.quality);
  config->lossless = out.lossless ? 1 : 0;
  // Lossless keeps the colour under alpha 0 too: the pixels come back as
  // they went in.
  config->exact = out.lossless ? 1 : 0;
  return WebPValidateConfig(config) != 0;
}

// The encoded bitstream handed to func: as it is, or in an extended file
// with the ICCP, EXIF and XMP chunks.
int finish(container_write_func *func, void *context, const WebPMemoryWriter &w,
           const container_out &out) {
  if (!(out.icc && out.icc_size) && !(out.exif && out.exif_size) && !(out.xmp && out.xmp_size))
    return hand_over(func, context, w.mem, w.size) ? 1 : 0;

  mux_owner m{WebPMuxNew()};
  if (!m.mux) return 0;
  const WebPData bitstream = {w.mem, w.size};
  if (WebPMuxSetImage(m.mux, &bitstream, 0) != WEBP_MUX_OK ||
      !add_chunk(m.mux, "ICCP", out.icc, out.icc_size) ||
      !add_chunk(m.mux, "EXIF", out.exif, out.exif_size) ||
      !add_chunk(m.mux, "XMP ", out.xmp, out.xmp_size) ||
      WebPMuxAssemble(m.mux, &m.assembled) != WEBP_MUX_OK)
    return 0;
  return hand_over(func, context, m.assembled.bytes, m.assembled.size) ? 1 : 0;
}

}  // namespace

int encode_webp(container_write_func *func, void *context, const rgba_image &image,
                const container_out &out) {
  if (codec_unavailable(codec::webp, true)) return 0;
  if (image.width < 1 || image.height < 1 || image.width > kWebpMaxSide ||
      image.height > kWebpMaxSide || out.quality < 1 || out.quality > 100 || !image.pixels)
    return 0;
  WebPConfig config;
  if (!configure(out, &config)) return 0;

  picture_owner pic;
  if (!WebPPictureInit(&pic.pic)) return 0;
  pic.pic.width = image.width;
  pic.pic.height = image.height;
  pic.pic.use_argb = out.lossless ? 1 : 0;
  if (!WebPPictureImportRGBA(&pic.pic, image.pixels, image.width * 4)) return 0;
  // The picture holds its own copy: the pixels are not read again.
  if (out.release_pixels) {
    VELLUM_FREE(*out.release_pixels);
    *out.release_pixels = nullptr;
  }
  writer_owner writer;
  WebPMemoryWriterInit(&writer.w);
  pic.pic.writer = WebPMemoryWrite;
  pic.pic.custom_ptr = &writer.w;
  if (!WebPEncode(&config, &pic.pic)) return 0;
  WebPPictureFree(&pic.pic);  // the pixels' copy is no longer needed
  return finish(func, context, writer.w, out);
}

int encode_webp_bands(container_write_func *func, void *context, int width, int height,
                      const band_source &source, const container_out &out) {
  if (codec_unavailable(codec::webp, true)) return 0;
  if (width < 1 || height < 1 || width > kWebpMaxSide || height > kWebpMaxSide ||
      out.quality < 1 || out.quality > 100 || out.lossless)
    return 0;
  WebPConfig config;
  if (!configure(out, &config)) return 0;

  // The picture's planes as WebPPictureImportRGBA lays them out, filled a
  // band at a time; the alpha plane only once a band has a pixel that is
  // not opaque (the whole import's YUV420A), 255 in the rows before.
  const size_t w = size_t(width), h = size_t(height);
  const size_t uv_w = (w + 1) / 2, uv_h = (h + 1) / 2;
  heap_block planes(VELLUM_MALLOC(w * h + 2 * uv_w * uv_h));
  if (!planes.p) return 0;
  heap_block alpha(nullptr);
  picture_owner pic;
  if (!WebPPictureInit(&pic.pic)) return 0;
  pic.pic.width = width;
  pic.pic.height = height;
  pic.pic.use_argb = 0;
  pic.pic.colorspace = WEBP_YUV420;
  pic.pic.y = static_cast<uint8_t *>(planes.p);
  pic.pic.u = pic.pic.y + w * h;
  pic.pic.v = pic.pic.u + uv_w * uv_h;
  pic.pic.y_stride = width;
  pic.pic.uv_stride = int(uv_w);

  // Each band's import is the same rows of the whole import: the luma is
  // per pixel, the chroma per row pair, and a pair's chroma weighs by alpha
  // only when that pair has a pixel that is not opaque.
  picture_owner band;
  if (!WebPPictureInit(&band.pic)) return 0;
  size_t y = 0;
  for (;;) {
    const unsigned char *rows = nullptr;
    const int got = source.next(source.ctx, &rows);
    if (got == 0) break;
    // Bands of whole row pairs, but for the last.
    if (got < 0 || size_t(got) > h - y || (got % 2 && y + size_t(got) != h)) return 0;
    const size_t n = size_t(got);
    WebPPictureFree(&band.pic);
    if (!WebPPictureInit(&band.pic)) return 0;
    band.pic.width = width;
    band.pic.height = got;
    band.pic.use_argb = 0;
    if (!WebPPictureImportRGBA(&band.pic, rows, width * 4)) return 0;
    const WebPPicture &b = band.pic;
    for (size_t r = 0; r < n; ++r)
      memcpy(pic.pic.y + (y + r) * w, b.y + r * size_t(b.y_stride), w);
    for (size_t r = 0; r < (n + 1) / 2; ++r) {
      memcpy(pic.pic.u + (y / 2 + r) * uv_w, b.u + r * size_t(b.uv_stride), uv_w);
      memcpy(pic.pic.v + (y / 2 + r) * uv_w, b.v + r * size_t(b.uv_stride), uv_w);
    }
    if (b.a && !alpha.p) {
      if (!(alpha.p = VELLUM_MALLOC(w * h))) return 0;
      memset(alpha.p, 255, y * w);
    }
    unsigned char *const a = static_cast<unsigned char *>(alpha.p);
    if (b.a) {
      for (size_t r = 0; r < n; ++r) memcpy(a + (y + r) * w, b.a + r * size_t(b.a_stride), w);
    } else if (a) {
      memset(a + y * w, 255, n * w);
    }
    y += n;
  }
  WebPPictureFree(&band.pic);
  if (y != h) return 0;
  if (source.finished) source.finished(source.ctx);
  if (alpha.p) {
    pic.pic.colorspace = WEBP_YUV420A;
    pic.pic.a = static_cast<uint8_t *>(alpha.p);
    pic.pic.a_stride = width;
  }

  writer_owner writer;
  WebPMemoryWriterInit(&writer.w);
  pic.pic.writer = WebPMemoryWrite;
  pic.pic.custom_ptr = &writer.w;
  if (!WebPEncode(&config, &pic.pic)) return 0;
  // The planes are no longer needed.
  WebPPictureFree(&pic.pic);
  planes.reset();
  alpha.reset();
  return finish(func, context, writer.w, out);
}

#else

int encode_webp(container_write_func *, void *, const rgba_image &, const container_out &) {
  return 0;
}

int encode_webp_bands(container_write_func *, void *, int, int, const band_source &,
                      const container_out &) {
  return 0;
}

#endif

}  // namespace vellum
