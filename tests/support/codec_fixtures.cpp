/*
 * Makes HEIF and TIFF test pictures through libheif and libtiff, and reads back the tags of a
 * TIFF. The HEIF encoders take 8-bit RGBA pixels and collect the encoded file in memory, while the
 * TIFF writers go through a file at the given path. Each library is optional: without it the same
 * functions still link but return empty or false results. With the library present, a failed step
 * also gives an empty vector, false or an unopened tiff_fields, so callers must check the result
 * before using it.
 */
#include "codec_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#if VELLUM_HAVE_LIBHEIF
#include <libheif/heif.h>
#endif
#if VELLUM_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace vt {

#if VELLUM_HAVE_LIBHEIF
// Aims at pixels that survive encoding exactly: lossless mode, full chroma resolution, and the GBR
// matrix, which stores RGB without a lossy conversion to YCbCr. Alpha is dropped. The orientation
// is passed as metadata, and the pixels are encoded in the order given.
std::vector<uint8_t> heif_encode_rgb(const uint8_t *rgba, int width, int height, int orientation,
                                     const std::vector<uint8_t> &icc) {
  std::vector<uint8_t> out;
  heif_context *ctx = heif_context_alloc();
  heif_encoder *enc = nullptr;
  heif_image *img = nullptr;
  // The chain stops at the first failure, leaving later handles null; the releases at the end test
  // for that, so every path can share them.
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code == 0 &&
      heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img)
              .code == 0 &&
      heif_image_add_plane(img, heif_channel_interleaved, width, height, 8).code == 0) {
    int stride = 0;
    uint8_t *p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    // libheif may pad its rows, so the row offset uses the returned stride and not width * 3.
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
      // The lambda captures nothing, as it must to convert to a C function pointer; the output
      // vector reaches it through user.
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
// Receives the vector handed to heif_context_write as its last argument. Appending keeps the
// result right if the library delivers the file in several pieces.
heif_error append_bytes(heif_context *, const void *data, size_t size, void *user) {
  auto *b = static_cast<std::vector<uint8_t> *>(user);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  b->insert(b->end(), p, p + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}
}  // namespace

// The configurable, lossy counterpart of heif_encode_rgb: depth, alpha, grey, chroma, matrix and
// range come from the options. Grey pictures take their value from the red channel alone.
std::vector<uint8_t> heif_encode(const uint8_t *rgba, int width, int height,
                                 const heif_options &o) {
  std::vector<uint8_t> out;
  heif_context *ctx = heif_context_alloc();
  heif_encoder *enc = nullptr;
  heif_image *img = nullptr;
  const bool deep = o.bits > 8;
  const heif_colorspace space = o.grey ? heif_colorspace_monochrome : heif_colorspace_RGB;
  // Grey is tested first because it has no interleaved form: depth and alpha then affect its
  // planes, not this constant. Colour with 10 bits and alpha, for example, gives RRGGBBAA_LE.
  const heif_chroma chroma = o.grey ? heif_chroma_monochrome
                             : deep ? (o.alpha ? heif_chroma_interleaved_RRGGBBAA_LE
                                               : heif_chroma_interleaved_RRGGBB_LE)
                             : o.alpha ? heif_chroma_interleaved_RGBA
                                       : heif_chroma_interleaved_RGB;
  bool made = heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code == 0 &&
              heif_image_create(width, height, space, chroma, &img).code == 0;
  // Monochrome images keep alpha in a plane of its own with its own stride. If adding a plane
  // fails, made turns false, the pointers stay null and the loop is skipped.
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
          // The stride counts bytes, so the row offset is added before the cast to 16-bit samples.
          // Shifting by two takes 8-bit values to the 10-bit scale: 255 becomes 1020.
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
            // The _LE layouts want the low byte first, so the bytes are stored one by one,
            // whatever the host's order: 200 becomes 800, or 0x0320, stored as 0x20, 0x03.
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
    // eo keeps only this pointer, so nclx has to outlive the encode call and is freed after it.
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
// Stand in when libheif is absent; an empty vector is also what a failed encode returns.
std::vector<uint8_t> heif_encode_rgb(const uint8_t *, int, int, int,
                                     const std::vector<uint8_t> &) {
  return {};
}
std::vector<uint8_t> heif_encode(const uint8_t *, int, int, const heif_options &) { return {}; }
#endif

#if VELLUM_HAVE_LIBTIFF
// Results of the tag reads are not checked: a tag the file lacks leaves its field as tiff_fields
// initialises it. opened tells an unreadable file from one with few tags.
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
  // The array belongs to the TIFF handle and goes away with TIFFClose, so it is copied first.
  if (extra) f.extra_samples.assign(extra, extra + extra_n);
  TIFFClose(tif);
  return f;
}

// Stores the whole picture as one strip of zeros, so with a compressing codec the file is tiny
// beside the side * side bytes it unpacks to.
bool tiff_write_flat_grey(const std::string &path, uint32_t side, uint16_t compression) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  // This is a setting of the deflate codec, known to libtiff only once that compression has been
  // chosen, hence the order.
  if (compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side);
  std::vector<uint8_t> zeros(size_t(side) * side, 0);
  const bool ok = TIFFWriteEncodedStrip(tif, 0, zeros.data(), tmsize_t(zeros.size())) >= 0;
  TIFFClose(tif);
  return ok;
}
// Writes a picture in the layout asked for, leaves it at path and returns the file's bytes. The
// content depends only on the layout and seed, so a test can repeat it.
std::vector<uint8_t> tiff_write_layout(const std::string &path, const tiff_layout &l,
                                       uint32_t seed) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return {};
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression) &&
            TIFFSetField(tif, TIFFTAG_ORIENTATION, l.orientation);
  // Zero in these optional fields means the tag is not written. Predictor and JPEG colour mode
  // belong to the codec, so they must follow the compression tag.
  if (ok && l.predictor) ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, l.predictor);
  if (ok && l.extra) ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &l.extra);
  if (ok && l.sub_h) ok = TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, l.sub_h, l.sub_v);
  if (ok && l.jpeg_rgb) ok = TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  if (ok && !l.icc.empty())
    ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(l.icc.size()), l.icc.data());
  if (ok && !l.xmp.empty())
    ok = TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(l.xmp.size()), l.xmp.data());
  std::vector<uint16_t> map;
  if (ok && l.photometric == PHOTOMETRIC_PALETTE) {
    // Red, green and blue tables lie back to back in one vector, each with an entry per possible
    // index: 8 bits give 256 entries and 768 values.
    const size_t n = size_t(1) << l.bits;
    map.resize(3 * n);
    for (size_t i = 0; i < map.size(); ++i)
      map[i] = uint16_t((i * 40503u + seed) * 2654435761u >> (l.small_colormap ? 24 : 16));
    ok = TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  }
  // A tile width of zero selects strips, and zero rows per strip then puts the full height into
  // one strip.
  const bool tiled = l.tile_width != 0;
  if (ok && tiled)
    ok = TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile_width) &&
         TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile_height);
  if (ok && !tiled)
    ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip ? l.rows_per_strip : l.height);
  // A smooth ramp with a little noise, so that every codec has work to do.
  uint32_t s = seed;
  // s is captured by reference, so the noise runs on from block to block while the ramp restarts
  // in each. The top three bits add 0 to 7: byte 4 is 1 + 70 plus noise, so 71 to 78.
  const auto fill = [&s](std::vector<uint8_t> &b) {
    for (size_t i = 0; i < b.size(); ++i) {
      s = s * 1664525u + 1013904223u;
      b[i] = uint8_t(i / 3 + (i % 3) * 70 + (s >> 29));
    }
  };
  if (ok && tiled) {
    // Tiles at the right and bottom edges are stored at full size, so one buffer fits all of them.
    std::vector<uint8_t> b(size_t(TIFFTileSize(tif)));
    for (uint32_t t = 0; ok && t < TIFFNumberOfTiles(tif); ++t) {
      fill(b);
      ok = TIFFWriteEncodedTile(tif, t, b.data(), tmsize_t(b.size())) >= 0;
    }
  } else if (ok) {
    uint32_t rps = 0;
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    // Rounds up to count a partial last strip: 10 rows at 4 per strip make 3.
    const uint32_t per_plane = (l.height + rps - 1) / rps;
    for (uint32_t t = 0; ok && t < TIFFNumberOfStrips(tif); ++t) {
      // Separate planes number their strips one plane after another, so the remainder finds the
      // place within a plane. With those 10 rows, strip 5 starts at row 8 and holds only 2.
      const uint32_t first = (t % per_plane) * rps;
      std::vector<uint8_t> b(size_t(TIFFVStripSize(tif, std::min(rps, l.height - first))));
      fill(b);
      ok = TIFFWriteEncodedStrip(tif, t, b.data(), tmsize_t(b.size())) >= 0;
    }
  }
  // Closing writes the directory and flushes the file, so it has to happen before the bytes are
  // read back.
  TIFFClose(tif);
  if (!ok) return {};
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return {};
  std::vector<uint8_t> bytes;
  uint8_t buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}
// libtiff can be built without some codecs; this lets a caller ask before requesting a layout that
// needs one.
bool tiff_has_codec(uint16_t compression) { return TIFFIsCODECConfigured(compression) != 0; }
#else
std::vector<uint8_t> tiff_write_layout(const std::string &, const tiff_layout &, uint32_t) {
  return {};
}
bool tiff_has_codec(uint16_t) { return false; }
tiff_fields tiff_read_fields(const std::string &) { return {}; }
bool tiff_write_flat_grey(const std::string &, uint32_t, uint16_t) { return false; }
#endif

}  // namespace vt
