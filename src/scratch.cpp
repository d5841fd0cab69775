#include "scratch.h"

#include "hooks.h"

namespace vellum {
namespace {

// One thread's kept block. Plain data, with no destructor to run at the
// thread's end: the last scope frees the block, and scopes end before
// their thread does.
struct kept_scratch {
  int depth = 0;  // scopes alive on the thread
  unsigned char *p = nullptr;
  size_t size = 0;  // bytes the kept block holds
};
thread_local kept_scratch t_kept;

}  // namespace

scratch_scope::scratch_scope() { ++t_kept.depth; }

scratch_scope::~scratch_scope() {
  if (--t_kept.depth > 0) return;
  VELLUM_FREE(t_kept.p);
  t_kept.p = nullptr;
  t_kept.size = 0;
}

unsigned char *scratch_take(size_t n, size_t *size) {
  kept_scratch &k = t_kept;
  if (k.p && k.size >= n) {
    unsigned char *p = k.p;
    *size = k.size;
    k.p = nullptr;
    k.size = 0;
    return p;
  }
  if (n == 0) n = 1;
  unsigned char *p = static_cast<unsigned char *>(VELLUM_MALLOC(n));
  *size = p ? n : 0;
  return p;
}

void scratch_give(unsigned char *p, size_t size) {
  if (!p) return;
  kept_scratch &k = t_kept;
  // The larger block is kept: a batch's files of different widths settle on
  // one block that serves them all.
  if (k.depth == 0 || size > kMaxKeptScratch || (k.p && k.size >= size)) {
    VELLUM_FREE(p);
    return;
  }
  VELLUM_FREE(k.p);
  k.p = p;
  k.size = size;
}

}  // namespace vellum
