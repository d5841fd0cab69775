#include "encode_webp.h"

#include <climits>
#include <cstdint>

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

}  // namespace

int encode_webp(container_write_func *func, void *context, const rgba_image &image,
                const container_out &out) {
  if (codec_unavailable(codec::webp, true)) return 0;
  if (image.width < 1 || image.height < 1 || image.width > kWebpMaxSide ||
      image.height > kWebpMaxSide || out.quality < 1 || out.quality > 100 || !image.pixels)
    return 0;
  WebPConfig config;
  if (!WebPConfigInit(&config)) return 0;
  config.quality = float(out.quality);
  config.lossless = out.lossless ? 1 : 0;
  // Lossless keeps the colour under alpha 0 too: the pixels come back as
  // they went in.
  config.exact = out.lossless ? 1 : 0;
  if (!WebPValidateConfig(&config)) return 0;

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

  if (!(out.icc && out.icc_size) && !(out.exif && out.exif_size) && !(out.xmp && out.xmp_size))
    return hand_over(func, context, writer.w.mem, writer.w.size) ? 1 : 0;

  mux_owner m{WebPMuxNew()};
  if (!m.mux) return 0;
  const WebPData bitstream = {writer.w.mem, writer.w.size};
  if (WebPMuxSetImage(m.mux, &bitstream, 0) != WEBP_MUX_OK ||
      !add_chunk(m.mux, "ICCP", out.icc, out.icc_size) ||
      !add_chunk(m.mux, "EXIF", out.exif, out.exif_size) ||
      !add_chunk(m.mux, "XMP ", out.xmp, out.xmp_size) ||
      WebPMuxAssemble(m.mux, &m.assembled) != WEBP_MUX_OK)
    return 0;
  return hand_over(func, context, m.assembled.bytes, m.assembled.size) ? 1 : 0;
}

#else

int encode_webp(container_write_func *, void *, const rgba_image &, const container_out &) {
  return 0;
}

#endif

}  // namespace vellum
