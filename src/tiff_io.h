// What the TIFF reader and writer share around libtiff: a handle closed on
// every path, open options whose error and warning handlers are silent and
// belong to that one handle (libtiff's global handlers are never touched,
// so calls on many threads stay apart), and the procedures of a file kept
// in memory that has nothing to map.
#ifndef VELLUM_TIFF_IO_H
#define VELLUM_TIFF_IO_H

#if VELLUM_HAVE_LIBTIFF

#include <tiffio.h>

#include <cstdarg>

namespace vellum {

struct tiff_handle {
  TIFF *tif = nullptr;
  tiff_handle() = default;
  ~tiff_handle() {
    if (tif) TIFFClose(tif);
  }
  tiff_handle(const tiff_handle &) = delete;
  tiff_handle &operator=(const tiff_handle &) = delete;
};

// libtiff's messages are dropped: the callers give their own reasons.
inline int tiff_quiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Open options with the silent handlers (o is NULL when out of memory).
struct tiff_open_options {
  TIFFOpenOptions *o = TIFFOpenOptionsAlloc();
  tiff_open_options() {
    if (!o) return;
    TIFFOpenOptionsSetErrorHandlerExtR(o, tiff_quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(o, tiff_quiet, nullptr);
  }
  ~tiff_open_options() {
    if (o) TIFFOpenOptionsFree(o);
  }
  tiff_open_options(const tiff_open_options &) = delete;
  tiff_open_options &operator=(const tiff_open_options &) = delete;
};

inline int tiff_memory_close(thandle_t) { return 0; }
inline int tiff_no_map(thandle_t, void **, toff_t *) { return 0; }
inline void tiff_no_unmap(thandle_t, void *, toff_t) {}

}  // namespace vellum

#endif  // VELLUM_HAVE_LIBTIFF

#endif
