#include "stream_stages.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "hooks.h"
#include "image.h"
#include "orient.h"
#include "resize.h"

namespace vellum {

namespace {

// --- The turn ----------------------------------------------------------------

struct turn_stage {
  row_reader inner;
  int orientation;
  orient_map map;
  unsigned char *block;  // the stored image (not for a mirror left to right)
  bool rgb;              // 3 bytes a pixel: every alpha is 255
  int y;                 // upright rows handed out
};

size_t row_stride(const row_reader &r) { return size_t(r.width) * 4; }

// Rows read at a time into the whole image: about 256 KiB.
constexpr size_t kStagingBytes = size_t(1) << 18;

// Reads the stored image into t->block: 3 bytes a pixel while every alpha
// is 255 (an opaque photo costs three quarters of its RGBA size), the rows
// so far spread to 4 in place at the first pixel that is not. Returns 0
// when the reader gives up or memory runs out.
int read_stored_image(turn_stage *t, const input_release *release) {
  const row_reader &in = t->inner;
  const auto read = [&](unsigned char *dst, int rows) {
    if (!in.read(in.ctx, dst, row_stride(in), rows)) return false;
    if (release && in.input_used) release->drop(release->ctx, in.input_used(in.ctx));
    return true;
  };
  const size_t w = size_t(in.width), h = size_t(in.height), row = w * 4;
  const int band = int(std::min<size_t>(std::max<size_t>(kStagingBytes / row, 1), h));
  heap_block staging(VELLUM_MALLOC(row * size_t(band)));
  t->block = static_cast<unsigned char *>(VELLUM_MALLOC(w * h * 3 + 1));
  if (!staging.p || !t->block) return 0;
  t->rgb = true;
  unsigned char *const rows = static_cast<unsigned char *>(staging.p);
  for (size_t y = 0; y < h;) {
    const int n = int(std::min<size_t>(size_t(band), h - y));
    if (!t->rgb) {  // straight into the block
      if (!read(t->block + y * row, n)) return 0;
      y += size_t(n);
      continue;
    }
    if (!read(rows, n)) return 0;
    const size_t count = w * size_t(n);
    unsigned char *dst = t->block + y * w * 3, alpha = 255;
    for (size_t i = 0; i < count; ++i) {
      dst[i * 3] = rows[i * 4];
      dst[i * 3 + 1] = rows[i * 4 + 1];
      dst[i * 3 + 2] = rows[i * 4 + 2];
      alpha &= rows[i * 4 + 3];
    }
    if (alpha != 255) {
      void *grown = VELLUM_REALLOC(t->block, w * h * 4);
      if (!grown) return 0;
      t->block = static_cast<unsigned char *>(grown);
      t->rgb = false;
      // From the last pixel back, so that each write lands past every
      // pixel still to read.
      for (size_t i = y * w; i-- > 0;) {
        t->block[i * 4 + 3] = 255;
        t->block[i * 4 + 2] = t->block[i * 3 + 2];
        t->block[i * 4 + 1] = t->block[i * 3 + 1];
        t->block[i * 4] = t->block[i * 3];
      }
      memcpy(t->block + y * row, rows, count * 4);
    }
    y += size_t(n);
  }
  return 1;
}

int turn_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  turn_stage *t = static_cast<turn_stage *>(ctx);
  if (rows < 0 || rows > t->map.height - t->y) return 0;
  if (t->block && t->rgb) {
    orient_gather_rgb(t->block, t->map, t->y, rows, dst, stride);
  } else if (t->block) {
    orient_gather(reinterpret_cast<const uint32_t *>(t->block), t->map, t->y, rows, dst, stride);
  } else {
    if (!t->inner.read(t->inner.ctx, dst, stride, rows)) return 0;
    for (int y = 0; y < rows; ++y) {
      uint32_t *row = reinterpret_cast<uint32_t *>(dst + size_t(y) * stride);
      std::reverse(row, row + t->map.width);
    }
  }
  t->y += rows;
  return 1;
}

int turn_rewind(void *ctx) {
  turn_stage *t = static_cast<turn_stage *>(ctx);
  t->y = 0;
  return t->block ? 1 : t->inner.rewind(t->inner.ctx);
}

void turn_close(void *ctx) {
  turn_stage *t = static_cast<turn_stage *>(ctx);
  if (t->inner.close) t->inner.close(t->inner.ctx);
  VELLUM_FREE(t->block);
  VELLUM_FREE(t);
}

// --- The shrink --------------------------------------------------------------

// Source rows read from the inner reader at a time: about 256 KiB.
constexpr size_t kSourceBytes = size_t(1) << 18;

struct shrink_stage {
  row_reader inner;
  row_shrinker shrink;
  unsigned char *src;  // src_cap source rows
  int src_cap;
  int src_rows, src_at;  // rows read into src, and the next to push
  int in_y;              // source rows read from inner
  int y;                 // output rows handed out
};

int shrink_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  shrink_stage *s = static_cast<shrink_stage *>(ctx);
  row_shrinker &k = s->shrink;
  if (rows < 0 || rows > k.out_h - s->y) return 0;
  const size_t src_stride = size_t(k.in_w) * 4;
  for (int i = 0; i < rows; ++i) {
    while (!k.pull(dst + size_t(i) * stride)) {
      if (s->src_at == s->src_rows) {
        const int want = std::min(s->src_cap, k.in_h - s->in_y);
        if (want <= 0 || !s->inner.read(s->inner.ctx, s->src, src_stride, want)) return 0;
        s->in_y += want;
        s->src_rows = want;
        s->src_at = 0;
      }
      k.push(s->src + size_t(s->src_at++) * src_stride);
    }
  }
  s->y += rows;
  return 1;
}

int shrink_rewind(void *ctx) {
  shrink_stage *s = static_cast<shrink_stage *>(ctx);
  s->shrink.restart();
  s->src_rows = s->src_at = s->in_y = s->y = 0;
  return s->inner.rewind(s->inner.ctx);
}

void shrink_close(void *ctx) {
  shrink_stage *s = static_cast<shrink_stage *>(ctx);
  if (s->inner.close) s->inner.close(s->inner.ctx);
  VELLUM_FREE(s->src);
  s->~shrink_stage();
  VELLUM_FREE(s);
}

}  // namespace

int turn_rows_open(const row_reader &inner, int orientation, row_reader *out,
                   const input_release *release) {
  if (orientation < 2 || orientation > 8 || inner.width <= 0 || inner.height <= 0) return 0;
  const uint64_t bytes = uint64_t(inner.width) * uint64_t(inner.height) * 4u;
  turn_stage *t = static_cast<turn_stage *>(VELLUM_MALLOC(sizeof(turn_stage)));
  if (!t) return 0;
  *t = {inner, orientation, orient_mapping(inner.width, inner.height, orientation), nullptr,
        false, 0};
  if (orientation != 2 && (bytes > uint64_t(INT_MAX) || !read_stored_image(t, release))) {
    VELLUM_FREE(t->block);
    VELLUM_FREE(t);
    return 0;
  }
  // Every row is in the block: the inner reader's memory goes now.
  if (t->block && t->inner.close) {
    t->inner.close(t->inner.ctx);
    t->inner.close = nullptr;
  }
  out->ctx = t;
  out->width = t->map.width;
  out->height = t->map.height;
  out->read = turn_read;
  out->rewind = turn_rewind;
  out->close = turn_close;
  return 1;
}

int shrink_rows_open(const row_reader &inner, int width, int height, row_reader *out) {
  if (width < 1 || height < 1 || width > inner.width || height > inner.height) return 0;
  void *p = VELLUM_MALLOC(sizeof(shrink_stage));
  if (!p) return 0;
  shrink_stage *s = new (p) shrink_stage;
  s->inner = inner;
  const size_t src_stride = size_t(inner.width) * 4;
  s->src_cap = int(std::min<size_t>(std::max<size_t>(kSourceBytes / src_stride, 1),
                                    size_t(inner.height)));
  s->src_rows = s->src_at = s->in_y = s->y = 0;
  s->src = nullptr;
  if (!s->shrink.open(inner.width, inner.height, width, height) ||
      !(s->src = static_cast<unsigned char *>(VELLUM_MALLOC(src_stride * size_t(s->src_cap))))) {
    s->~shrink_stage();
    VELLUM_FREE(p);
    return 0;
  }
  out->ctx = s;
  out->width = width;
  out->height = height;
  out->read = shrink_read;
  out->rewind = shrink_rewind;
  out->close = shrink_close;
  return 1;
}

}  // namespace vellum
