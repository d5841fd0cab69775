// Fuzzes the WebP decoder: any input is decoded; what decodes is encoded
// again (lossy or lossless, at a quality taken from the input, with the
// metadata it carried) and decoded back, which must give the same size and
// metadata, and for lossless the same pixels.
#include "internals.h"

#if VELLUM_HAVE_LIBWEBP
#include <webp/decode.h>
#endif

#include <vector>

#include "fuzz_support.h"

namespace {

// Claims above this many pixels are left out: an honest tiny file can hold
// the largest image WebP allows (about 1 GB to decode), which would only
// starve the search. The claims check acts from 2^18 pixels, below this.
constexpr uint64_t kMaxPixels = uint64_t(1) << 22;
// Images re-encoded: the encoder is slower than the decoder.
constexpr uint64_t kMaxEncodePixels = uint64_t(1) << 16;

bool same(const unsigned char *a, size_t an, const unsigned char *b, size_t bn) {
  return an == bn && (an == 0 || memcmp(a, b, an) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
#if VELLUM_HAVE_LIBWEBP
  // The size is read through the libraries, which are opened on first use.
  if (const char *missing = codec_unavailable(codec::webp, false)) fz::fail(missing, nullptr);
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data, size, &f) == VP8_STATUS_OK &&
      uint64_t(f.width) * uint64_t(f.height) > kMaxPixels)
    return -1;
#endif

  rgba_image img{};
  container_meta meta;
  const char *why = nullptr;
  if (!decode_webp(data, size, &img, &meta, &why)) {
    if (!why || !*why) fz::fail("refused without a reason", nullptr);
    return 0;
  }
  heap_block pixels(img.pixels);
  if (img.width < 1 || img.height < 1 || meta.orientation < 1 || meta.orientation > 8)
    fz::fail("decoded an impossible image", why);
  if (uint64_t(img.width) * uint64_t(img.height) > kMaxEncodePixels) return 0;
  // A raw VP8L stream can be 16384 pixels wide, one more than the writer
  // (and WebP's VP8X canvas) holds.
  if (img.width > kWebpMaxSide || img.height > kWebpMaxSide) return 0;

  container_out out;
  out.quality = 1 + data[size - 1] % 100;
  out.lossless = data[size / 2] & 1;
  out.icc = meta.icc, out.icc_size = meta.icc_size;
  out.exif = meta.exif, out.exif_size = meta.exif_size;
  out.xmp = meta.xmp, out.xmp_size = meta.xmp_size;
  std::vector<unsigned char> file;
  if (!encode_webp(fz::append, &file, img, out)) fz::fail("cannot encode a decoded image", nullptr);

  rgba_image back{};
  container_meta back_meta;
  if (!decode_webp(file.data(), file.size(), &back, &back_meta, &why))
    fz::fail("cannot decode our own file", why);
  heap_block back_pixels(back.pixels);
  if (back.width != img.width || back.height != img.height) fz::fail("size changed", nullptr);
  if (out.lossless &&
      memcmp(back.pixels, img.pixels, size_t(img.width) * size_t(img.height) * 4) != 0)
    fz::fail("lossless round trip changed pixels", nullptr);
  if (!same(back_meta.icc, back_meta.icc_size, meta.icc, meta.icc_size) ||
      !same(back_meta.exif, back_meta.exif_size, meta.exif, meta.exif_size) ||
      !same(back_meta.xmp, back_meta.xmp_size, meta.xmp, meta.xmp_size) ||
      back_meta.orientation != meta.orientation)
    fz::fail("metadata changed", nullptr);
  return 0;
}
