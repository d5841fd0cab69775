// Counting allocator for white-box tests. The copy of the library that they
// link is built with this header as its hooks (src/hooks.h), and the test
// includes it before internals.h: it routes every allocation of the library
// and of stb through counting functions that can be told to fail the n-th
// call, and that report what is still allocated.
//
//   fail_alloc::reset();            // start counting, fail nothing
//   fail_alloc::fail_at(3);         // the 3rd allocation from now returns NULL
//   ... call the operation ...
//   fail_alloc::calls();            // allocations attempted since reset()
//   fail_alloc::live();             // blocks allocated and not yet freed
#ifndef VELLUM_TEST_FAIL_ALLOC_H
#define VELLUM_TEST_FAIL_ALLOC_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace fail_alloc {

struct state {
  long calls = 0;     // allocation attempts since reset
  long fail_on = 0;   // attempt number that fails (0: none)
  long live = 0;      // successful allocations not yet freed
};
inline state &st() { static state s; return s; }

inline void reset() { st() = state{}; }
inline void fail_at(long n) { st().calls = 0; st().fail_on = n; }
inline long calls() { return st().calls; }
inline long live() { return st().live; }

inline bool should_fail() {
  state &s = st();
  ++s.calls;
  return s.fail_on != 0 && s.calls == s.fail_on;
}

inline void *do_malloc(size_t n) {
  if (should_fail()) return nullptr;
  void *p = std::malloc(n ? n : 1);
  if (p) ++st().live;
  return p;
}
inline void *do_calloc(size_t n, size_t m) {
  if (should_fail()) return nullptr;
  void *p = std::calloc(n ? n : 1, m ? m : 1);
  if (p) ++st().live;
  return p;
}
inline void *do_realloc(void *p, size_t n) {
  if (should_fail()) return nullptr;
  void *q = std::realloc(p, n ? n : 1);
  if (q && !p) ++st().live;
  return q;
}
inline void do_free(void *p) {
  if (!p) return;
  --st().live;
  std::free(p);
}

}  // namespace fail_alloc

#define VELLUM_MALLOC(n) fail_alloc::do_malloc(n)
#define VELLUM_CALLOC(n, m) fail_alloc::do_calloc((n), (m))
#define VELLUM_REALLOC(p, n) fail_alloc::do_realloc((p), (n))
#define VELLUM_FREE(p) fail_alloc::do_free(p)

#endif
