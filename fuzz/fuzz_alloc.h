// The counting allocator of fuzz_image_headers: every allocation of its
// copy of the library and of stb is counted, with its size kept in a header
// in front of the block.
#ifndef VELLUM_FUZZ_ALLOC_H
#define VELLUM_FUZZ_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fzalloc {
inline size_t s_live = 0, s_peak = 0;
constexpr size_t kHeader = 16;
inline void *track(void *raw, size_t n) {
  if (!raw) return nullptr;
  memcpy(raw, &n, sizeof n);
  s_live += n;
  if (s_live > s_peak) s_peak = s_live;
  return static_cast<char *>(raw) + kHeader;
}
inline void *do_malloc(size_t n) { return n > SIZE_MAX - kHeader ? nullptr : track(malloc(n + kHeader), n); }
inline void *do_calloc(size_t n, size_t m) {
  if (m != 0 && n > (SIZE_MAX - kHeader) / m) return nullptr;
  return track(calloc(1, n * m + kHeader), n * m);
}
inline void do_free(void *p) {
  if (!p) return;
  char *raw = static_cast<char *>(p) - kHeader;
  size_t n;
  memcpy(&n, raw, sizeof n);
  s_live -= n;
  free(raw);
}
inline void *do_realloc(void *p, size_t n) {
  if (!p) return do_malloc(n);
  if (n > SIZE_MAX - kHeader) return nullptr;
  char *raw = static_cast<char *>(p) - kHeader;
  size_t old;
  memcpy(&old, raw, sizeof old);
  void *q = realloc(raw, n + kHeader);
  if (!q) return nullptr;
  s_live -= old;
  return track(q, n);
}
}  // namespace fzalloc

#define VELLUM_MALLOC(n) fzalloc::do_malloc(n)
#define VELLUM_CALLOC(n, m) fzalloc::do_calloc((n), (m))
#define VELLUM_REALLOC(p, n) fzalloc::do_realloc((p), (n))
#define VELLUM_FREE(p) fzalloc::do_free(p)

#endif
