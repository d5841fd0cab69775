// The colour profile: read from the input (an ICC profile from a JPEG's
// APP2 "ICC_PROFILE" segments or a PNG's iCCP chunk, or a PNG's sRGB chunk)
// and written into the output by a layer over the encoder's stream.
#ifndef VELLUM_PROFILE_H
#define VELLUM_PROFILE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hooks.h"

namespace vellum {

// Larger profiles are not carried (real ones are a few kilobytes; a JPEG
// cannot hold more than 255 segments of 65519 bytes anyway).
constexpr size_t kMaxProfileBytes = size_t(16) << 20;

// The colour description of an input file, as it is carried to the output:
// an ICC profile for RGB data, or the rendering intent of a PNG sRGB chunk.
struct color_profile {
  unsigned char *icc = nullptr;
  size_t icc_size = 0;
  int srgb_intent = -1;  // 0 to 3, or -1 when there is none
  color_profile() = default;
  ~color_profile() { VELLUM_FREE(icc); }
  color_profile(const color_profile &) = delete;
  color_profile &operator=(const color_profile &) = delete;
};

// Whether an ICC profile is worth carrying: a well-formed header whose size
// is n, whose tag table fits, and whose data colour space is RGB.
bool icc_carries(const unsigned char *p, size_t n);

// The colour profile of a JPEG or PNG file, given as its whole bytes; other
// files have none. Returns false only when memory runs out.
bool read_color_profile(const unsigned char *data, size_t size, color_profile *out);

// A layer over an encoder's output stream that inserts the profile where it
// belongs, whichever encoder wrote the stream: in a JPEG, as APP2 segments
// right after the JFIF APP0 segment (or the start-of-image when there is
// none); in a PNG, as an iCCP or sRGB chunk right after IHDR. Extra bytes
// (whole segments or chunks: the carried metadata) follow the profile. It
// looks only at the first bytes of the stream to find the place.
struct profile_splice {
  bool jpeg = false;
  const unsigned char *icc = nullptr;  // JPEG: the profile, cut into segments
  size_t icc_size = 0;
  const unsigned char *chunk = nullptr;  // PNG: the whole chunk to insert
  size_t chunk_size = 0;
  unsigned char small_chunk[13] = {};  // an sRGB chunk
  const unsigned char *extra = nullptr;  // inserted after the profile
  size_t extra_size = 0;

  unsigned char head[16] = {};  // the stream's first bytes, held until placed
  size_t head_len = 0;
  bool placed = false;    // the insertion point is known
  bool inserted = false;  // the profile has been written (or never will be)
  uint64_t pos = 0;       // bytes passed downstream, not counting the profile
  uint64_t insert_at = 0;

  size_t head_needed() const { return jpeg ? 6 : 16; }

  // Finds the insertion point from the stream's first bytes.
  void place();

  template <typename Emit>
  void insert(Emit &emit) {
    inserted = true;
    if (!jpeg) {
      if (chunk_size) emit(chunk, chunk_size);
    } else {
      constexpr size_t kPerSegment = 65535 - 2 - 14;
      const size_t segments = (icc_size + kPerSegment - 1) / kPerSegment;
      for (size_t i = 0; i < segments; ++i) {
        const size_t n = std::min(kPerSegment, icc_size - i * kPerSegment);
        unsigned char h[18] = {0xFF, 0xE2, uint8_t((n + 16) >> 8), uint8_t(n + 16), 'I', 'C', 'C',
                               '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(i + 1),
                               uint8_t(segments)};
        emit(h, sizeof h);
        emit(icc + i * kPerSegment, n);
      }
    }
    if (extra_size) emit(extra, extra_size);
  }

  template <typename Emit>
  void pass(const unsigned char *p, size_t n, Emit &emit) {
    if (!inserted && pos + n >= insert_at) {
      const size_t k = size_t(insert_at - pos);
      emit(p, k);
      pos += k;
      p += k;
      n -= k;
      insert(emit);
    }
    if (n) emit(p, n);
    pos += n;
  }

  // Takes the next bytes of the stream; emit(bytes, count) receives the
  // stream with the profile in place.
  template <typename Emit>
  void feed(const unsigned char *p, size_t n, Emit emit) {
    if (!placed) {
      const size_t take = std::min(n, head_needed() - head_len);
      memcpy(head + head_len, p, take);
      head_len += take;
      p += take;
      n -= take;
      if (head_len < head_needed()) return;
      place();
      pass(head, head_len, emit);
    }
    pass(p, n, emit);
  }

  // Passes on what is still held once the encoder has finished.
  template <typename Emit>
  void finish(Emit emit) {
    if (placed) return;
    place();
    inserted = true;  // too short a stream to hold a profile
    pass(head, head_len, emit);
  }
};

// Sets up the splice of `profile` for an output of the given kind (JPEG,
// else PNG; BMP outputs carry nothing and are not given here). Returns
// false when there is nothing to insert. A PNG's iCCP chunk is compressed
// with the image writer's zlib coder, so this must run where the writer's
// allocations are tracked; the chunk is one of them.
bool prepare_profile_splice(const color_profile &profile, bool jpeg, profile_splice *s);

// Sets up a splice of the profile (when given) followed by `extra_size`
// bytes at `extra` (whole JPEG segments or PNG chunks, which must outlive
// the splice), under the same conditions. Returns false when there is
// nothing to insert.
bool prepare_splice(const color_profile *profile, const unsigned char *extra, size_t extra_size,
                    bool jpeg, profile_splice *s);

}  // namespace vellum

#endif
