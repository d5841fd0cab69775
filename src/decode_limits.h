// Decoding limits: what a file's bytes can hold, checked before decoding.
//
// A header states the image's size, and stb_image allocates and
// fills that much before it finds how little data follows. Each format has
// a physical ceiling, the most pixels (for JPEG also the most block scans)
// that its bytes can describe at the format's best possible compression.
// A claim above that ceiling times a safety factor cannot come from a
// complete file and is refused before decoding. There is no fixed cap: an
// honest file costs what its pixels cost, however well it compresses.
#ifndef VELLUM_DECODE_LIMITS_H
#define VELLUM_DECODE_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace vellum {

// The reason given for a file whose image data ends before its last row.
inline constexpr char kTruncatedFile[] = "truncated file";

// A JPEG cut short whose frame claims more than its bytes can hold: the
// rows (whole MCU rows) that its last scan's data could hold at the best
// compression, and where the frame header's height is, to decode only
// those rows.
struct jpeg_cut {
  uint32_t rows = 0;
  size_t height_at = 0;
};

// Returns nullptr when the file's header claims no more than its bytes can
// hold, else the reason for refusing it. Formats are recognised as the
// decoder does, in its order. A JPEG whose last scan runs to the end of the
// file and whose data could hold at least one row of the claimed width is
// a cut file, not a hostile claim: kTruncatedFile, with `cut` filled in.
const char *decode_claim_refusal(const unsigned char *b, size_t n, jpeg_cut *cut = nullptr);

// Removes zero-length IDAT chunks that come before the first IDAT with data
// and returns the new length (see decode_limits.cpp).
size_t png_drop_empty_idat(unsigned char *b, size_t n);

}  // namespace vellum

#endif
