#include "codec_fixtures.h"

#include <cstring>

#if VELLUM_HAVE_LIBHEIF
#include <libheif/heif.h>
#endif
#if VELLUM_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace vt {

#if VELLUM_HAVE_LIBHEIF
std::vector<uint8_t> heif_encode_rgb(const uint8_t *rgba, int width, int height, int orientation,
                                     const std::vector<uint8_t> &icc) {
  std::vector<uint8_t> out;
  heif_context *ctx = heif_context_alloc();
  heif_encoder *enc = nullptr;
  heif_image *img = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code == 0 &&
      heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img)
              .code == 0 &&
      heif_image_add_plane(img, heif_channel_interleaved, width, height, 8).code == 0) {
    int stride = 0;
    uint8_t *p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        memcpy(p + size_t(y) * stride + x * 3, rgba + (size_t(y) * width + x) * 4, 3);
    heif_encoder_set_lossless(enc, 1);
    heif_encoder_set_parameter(enc, "chroma", "444");
    heif_encoding_options *eo = heif_encoding_options_alloc();
    eo->image_orientation = heif_orientation(orientation);
    heif_color_profile_nclx *nclx = heif_nclx_color_profile_alloc();
    nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
    heif_image_set_nclx_color_profile(img, nclx);
    if (!icc.empty()) heif_image_set_raw_color_profile(img, "prof", icc.data(), icc.size());
    if (heif_context_encode_image(ctx, img, enc, eo, nullptr).code == 0) {
      heif_writer w{1, [](heif_context *, const void *data, size_t size, void *user) {
                      auto *b = static_cast<std::vector<uint8_t> *>(user);
                      b->insert(b->end(), static_cast<const uint8_t *>(data),
                                static_cast<const uint8_t *>(data) + size);
                      return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                    }};
      heif_context_write(ctx, &w, &out);
    }
    heif_nclx_color_profile_free(nclx);
    heif_encoding_options_free(eo);
  }
  if (img) heif_image_release(img);
  if (enc) heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}
namespace {
heif_error append_bytes(heif_context *, const void *data, size_t size, void *user) {
  auto *b = static_cast<std::vector<uint8_t> *>(user);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  b->insert(b->end(), p, p + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}
}  // namespace

std::vector<uint8_t> heif_encode(const uint8_t *rgba, int width, int height,
                                 const heif_options &o) {
  std::vector<uint8_t> out;
  heif_context *ctx = heif_context_alloc();
  heif_encoder *enc = nullptr;
  heif_image *img = nullptr;
  const bool deep = o.bits > 8;
  const heif_colorspace space = o.grey ? heif_colorspace_monochrome : heif_colorspace_RGB;
  const heif_chroma chroma = o.grey ? heif_chroma_monochrome
                             : deep ? (o.alpha ? heif_chroma_interleaved_RRGGBBAA_LE
                                               : heif_chroma_interleaved_RRGGBB_LE)
                             : o.alpha ? heif_chroma_interleaved_RGBA
                                       : heif_chroma_interleaved_RGB;
  bool made = heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code == 0 &&
              heif_image_create(width, height, space, chroma, &img).code == 0;
  if (made && o.grey) {
    made = heif_image_add_plane(img, heif_channel_Y, width, height, o.bits).code == 0 &&
           (!o.alpha ||
            heif_image_add_plane(img, heif_channel_Alpha, width, height, o.bits).code == 0);
    int ys = 0, as = 0;
    uint8_t *yp = made ? heif_image_get_plane(img, heif_channel_Y, &ys) : nullptr;
    uint8_t *ap = made && o.alpha ? heif_image_get_plane(img, heif_channel_Alpha, &as) : nullptr;
    for (int y = 0; made && y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const uint8_t *px = rgba + (size_t(y) * width + x) * 4;
        if (deep) {
          reinterpret_cast<uint16_t *>(yp + size_t(y) * ys)[x] = uint16_t(px[0] << 2);
          if (ap) reinterpret_cast<uint16_t *>(ap + size_t(y) * as)[x] = uint16_t(px[3] << 2);
        } else {
          yp[size_t(y) * ys + x] = px[0];
          if (ap) ap[size_t(y) * as + x] = px[3];
        }
      }
  } else if (made) {
    made = heif_image_add_plane(img, heif_channel_interleaved, width, height, o.bits).code == 0;
    int stride = 0;
    uint8_t *p = made ? heif_image_get_plane(img, heif_channel_interleaved, &stride) : nullptr;
    const int channels = o.alpha ? 4 : 3;
    for (int y = 0; made && y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c) {
          const uint8_t v = rgba[(size_t(y) * width + x) * 4 + c];
          uint8_t *d = p + size_t(y) * stride;
          if (deep) {
            const uint16_t w = uint16_t(v << 2);
            d[(x * channels + c) * 2] = uint8_t(w);
            d[(x * channels + c) * 2 + 1] = uint8_t(w >> 8);
          } else {
            d[x * channels + c] = v;
          }
        }
  }
  if (made) {
    heif_encoder_set_lossy_quality(enc, o.quality);
    heif_encoder_set_parameter(enc, "chroma", o.chroma);
    heif_encoding_options *eo = heif_encoding_options_alloc();
    eo->save_alpha_channel = o.alpha;
    heif_color_profile_nclx *nclx = heif_nclx_color_profile_alloc();
    nclx->matrix_coefficients = heif_matrix_coefficients(o.matrix);
    nclx->full_range_flag = o.full_range;
    eo->output_nclx_profile = nclx;
    if (heif_context_encode_image(ctx, img, enc, eo, nullptr).code == 0) {
      heif_writer w{1, append_bytes};
      heif_context_write(ctx, &w, &out);
    }
    heif_nclx_color_profile_free(nclx);
    heif_encoding_options_free(eo);
  }
  if (img) heif_image_release(img);
  if (enc) heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}
#else
std::vector<uint8_t> heif_encode_rgb(const uint8_t *, int, int, int,
                                     const std::vector<uint8_t> &) {
  return {};
}
std::vector<uint8_t> heif_encode(const uint8_t *, int, int, const heif_options &) { return {}; }
#endif

#if VELLUM_HAVE_LIBTIFF
tiff_fields tiff_read_fields(const std::string &path) {
  tiff_fields f;
  TIFF *tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return f;
  f.opened = true;
  uint16_t extra_n = 0, *extra = nullptr;
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &f.samples);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &f.compression);
  TIFFGetField(tif, TIFFTAG_PREDICTOR, &f.predictor);
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &f.rows_per_strip);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_n, &extra);
  if (extra) f.extra_samples.assign(extra, extra + extra_n);
  TIFFClose(tif);
  return f;
}

bool tiff_write_flat_grey(const std::string &path, uint32_t side, uint16_t compression) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side);
  std::vector<uint8_t> zeros(size_t(side) * side, 0);
  const bool ok = TIFFWriteEncodedStrip(tif, 0, zeros.data(), tmsize_t(zeros.size())) >= 0;
  TIFFClose(tif);
  return ok;
}
#else
tiff_fields tiff_read_fields(const std::string &) { return {}; }
bool tiff_write_flat_grey(const std::string &, uint32_t, uint16_t) { return false; }
#endif

}  // namespace vt
