// Decode: from a file's bytes to an upright RGBA image. The format is
// sniffed from the bytes, the header's claims are checked against what the
// bytes can hold (decode_limits.h), stb_image decodes, the EXIF orientation
// is applied, and the colour profile is read to carry to the output.
#ifndef VELLUM_DECODE_H
#define VELLUM_DECODE_H

#include <cstddef>

#include "image.h"
#include "metadata.h"
#include "profile.h"

namespace vellum {

// The format of a file's bytes: JPEG, PNG or BMP by their signatures, else
// what the path's extension names, else PNG.
int sniff_format(const unsigned char *b, size_t n, const char *path);

// The container format of a file's bytes (FMT_WEBP, FMT_AVIF, FMT_HEIF or
// FMT_TIFF) by its signature or ftyp brands, as decode_image chooses its
// decoder; 0 for any other file.
int sniff_container(const unsigned char *b, size_t n);

// Decodes the n bytes at `data`, a heap block (VELLUM_MALLOC) that it takes
// over and frees on every path, as the image file `path` (named in the
// messages; NULL for bytes from memory, whose messages name no file). The
// image comes out upright, as its EXIF orientation says (unless auto_orient
// is false); when `profile` is given, the colour profile to carry to the
// output is read into it, and with `kept`, the metadata that `keep` keeps,
// as the band runs read them (carried_metadata); with `exif`, a copy of the
// whole EXIF block (for a template). A JPEG, PNG or GIF whose image data
// ends before its last row fails with "truncated file", unless
// `accept_truncated` (the `truncated` setting) lets it decode with the
// missing part as zeros. Returns 0 with the message set when the file
// cannot be decoded.
int decode_image(unsigned char *data, size_t n, const char *path, rgba_image *image,
                 int *format_code, color_profile *profile = nullptr, bool auto_orient = true,
                 metadata_mode keep = metadata_mode::none, kept_metadata *kept = nullptr,
                 exif_copy *exif = nullptr, bool accept_truncated = false);

// Reads the file at `path` and decodes it as decode_image does.
int load_image(const char *path, rgba_image *image, int *format_code,
               color_profile *profile = nullptr, bool auto_orient = true,
               bool accept_truncated = false);

}  // namespace vellum

#endif
