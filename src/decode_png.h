// PNG input with a faster inflate: the chunks walked as stb_image walks them,
// the image data inflated by libdeflate, and the pixels then made by stb's
// own code (unfiltering, de-interlacing, bit depths, palette, transparency,
// the conversion to RGBA), so they are stb's pixels.
//
// Only files that stb_image decodes without complaint take this path: at
// anything stb would stop at or treat in its own way (a chunk cut off or
// unknown and critical, an IHDR, PLTE or tRNS stb refuses, a zlib stream
// libdeflate does not take whole, image data shorter than the image or an
// eighth longer), it gives nothing and the caller runs stb, whose message then
// stands. Without libdeflate (VELLUM_WITH_LIBDEFLATE=OFF) it always gives
// nothing.
//
// Not yet called by the decode stage: libdeflate 1.14 decodes the reserved
// symbols of fixed-Huffman blocks (lengths 286 and 287, distances 30 and
// 31) as their neighbours, where stb fails with "bad huffman code", so a
// stream corrupt in that way would give pixels here. Streams need a check
// of their fixed-Huffman blocks before this can take stb's place.
//
// Memory: the IDAT data in place when it is one chunk (else one copy of it),
// the inflated image data, and stb's buffers for the pixels.
#ifndef VELLUM_DECODE_PNG_H
#define VELLUM_DECODE_PNG_H

#include <cstddef>
#include <cstdint>

namespace vellum {

// What a PNG's chunks say about its image, as stb_image reads them.
struct png_layout {
  uint32_t width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  int img_n = 0;      // channels that are inflated and unfiltered (1 for a palette)
  int pal_img_n = 0;  // 0, or 3 for a palette, 4 for one with tRNS
  int pal_len = 0;
  unsigned char palette[1024] = {};
  bool has_trans = false;  // tRNS without a palette: one colour is transparent
  unsigned char tc[3] = {};
  uint16_t tc16[3] = {};
  bool iphone = false;  // CgBI: a raw deflate stream, no zlib header
};

// How a decode that gave nothing ended: the image data ended early (the
// file stops before IEND, or the inflated data is shorter than the image),
// or memory ran out (the decode has then failed; stb is not to run).
struct png_decode_status {
  bool truncated = false;
  bool out_of_memory = false;
};

// Decodes the PNG file's n bytes into RGBA as stbi_load_from_memory(data, n,
// ..., 4) does, in a block that VELLUM_FREE frees, with *channels the
// file's own count; NULL when the file is not one this path takes (see
// above) or memory runs out, as *status then says.
unsigned char *png_decode_rgba(const unsigned char *data, size_t n, int *width, int *height,
                               int *channels, png_decode_status *status);

}  // namespace vellum

#endif
