// Scratch blocks a thread keeps from one file of a batch to the next: the
// band of pixels that a banded job decodes into. Without a batch each block
// is allocated and freed as usual; inside one (a scratch_scope on the
// thread), the largest block given back stays for the next file, so its
// pages are not faulted in and zeroed again by the system for every file.
#ifndef VELLUM_SCRATCH_H
#define VELLUM_SCRATCH_H

#include <cstddef>

namespace vellum {

// Blocks above this size are never kept.
constexpr size_t kMaxKeptScratch = size_t(16) << 20;

// While one is alive on a thread (scopes nest), blocks given back on that
// thread are kept; the last one to end frees what is kept.
struct scratch_scope {
  scratch_scope();
  ~scratch_scope();
  scratch_scope(const scratch_scope &) = delete;
  scratch_scope &operator=(const scratch_scope &) = delete;
};

// A block of at least n bytes, contents undefined, with its size in *size:
// the thread's kept block when it is large enough, else a new one of n
// bytes. NULL when out of memory (no message set).
unsigned char *scratch_take(size_t n, size_t *size);

// Gives back a block from scratch_take with the size it came with: kept
// inside a scope (in place of a smaller kept one), else freed.
void scratch_give(unsigned char *p, size_t size);

// A scratch block, given back when it goes out of scope.
struct scratch_block {
  size_t size = 0;
  unsigned char *p;
  explicit scratch_block(size_t n) : p(scratch_take(n, &size)) {}
  ~scratch_block() { scratch_give(p, size); }
  scratch_block(const scratch_block &) = delete;
  scratch_block &operator=(const scratch_block &) = delete;
};

}  // namespace vellum

#endif
