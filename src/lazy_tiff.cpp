// libtiff's functions that vellum calls, forwarding to the library opened
// on first use (lazy_lib.h).
#include "lazy_lib.h"

#if VELLUM_LAZY_LIBTIFF

#include <tiffio.h>

#include <cstdarg>

// The functions vellum calls, as the headers declare them:
// X(name, return type, (parameters), (arguments)).
#define VELLUM_TIFF_FUNCTIONS(X) \
  X(TIFFClientOpenExt, TIFF *, (const char * a0, const char * a1, thandle_t a2, \
      TIFFReadWriteProc a3, TIFFReadWriteProc a4, TIFFSeekProc a5, TIFFCloseProc a6, \
      TIFFSizeProc a7, TIFFMapFileProc a8, TIFFUnmapFileProc a9, TIFFOpenOptions *opts), (a0, \
      a1, a2, a3, a4, a5, a6, a7, a8, a9, opts)) \
  X(TIFFClose, void, (TIFF *tif), (tif)) \
  X(TIFFGetStrileByteCount, uint64_t, (TIFF * tif, uint32_t strile), (tif, strile)) \
  X(TIFFGetStrileOffset, uint64_t, (TIFF * tif, uint32_t strile), (tif, strile)) \
  X(TIFFIsByteSwapped, int, (TIFF * a0), (a0)) \
  X(TIFFIsTiled, int, (TIFF * a0), (a0)) \
  X(TIFFNumberOfStrips, uint32_t, (TIFF * a0), (a0)) \
  X(TIFFNumberOfTiles, uint32_t, (TIFF * a0), (a0)) \
  X(TIFFOpenOptionsAlloc, TIFFOpenOptions *, (), ()) \
  X(TIFFOpenOptionsFree, void, (TIFFOpenOptions * a0), (a0)) \
  X(TIFFOpenOptionsSetErrorHandlerExtR, void, (TIFFOpenOptions *opts, \
      TIFFErrorHandlerExtR handler, void *errorhandler_user_data), (opts, handler, \
      errorhandler_user_data)) \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc, void, (TIFFOpenOptions *opts, \
      tmsize_t max_single_mem_alloc), (opts, max_single_mem_alloc)) \
  X(TIFFOpenOptionsSetWarningHandlerExtR, void, (TIFFOpenOptions *opts, \
      TIFFErrorHandlerExtR handler, void *warnhandler_user_data), (opts, handler, \
      warnhandler_user_data)) \
  X(TIFFRGBAImageBegin, int, (TIFFRGBAImage * a0, TIFF * a1, int a2, char a3[1024]), (a0, a1, \
      a2, a3)) \
  X(TIFFRGBAImageEnd, void, (TIFFRGBAImage * a0), (a0)) \
  X(TIFFRGBAImageGet, int, (TIFFRGBAImage * a0, uint32_t * a1, uint32_t a2, uint32_t a3), (a0, \
      a1, a2, a3)) \
  X(TIFFRGBAImageOK, int, (TIFF * a0, char a1[1024]), (a0, a1)) \
  X(TIFFReadScanline, int, (TIFF * tif, void *buf, uint32_t row, uint16_t sample), (tif, buf, \
      row, sample)) \
  X(TIFFScanlineSize64, uint64_t, (TIFF *tif), (tif)) \
  X(TIFFTileSize64, uint64_t, (TIFF *tif), (tif)) \
  X(TIFFVStripSize64, uint64_t, (TIFF *tif, uint32_t nrows), (tif, nrows)) \
  X(TIFFWriteDirectory, int, (TIFF * a0), (a0)) \
  X(TIFFWriteEncodedStrip, tmsize_t, (TIFF *tif, uint32_t strip, void *data, tmsize_t cc), \
      (tif, strip, data, cc)) \
  X(TIFFVGetField, int, (TIFF *tif, uint32_t tag, va_list ap), (tif, tag, ap)) \
  X(TIFFVGetFieldDefaulted, int, (TIFF *tif, uint32_t tag, va_list ap), (tif, tag, ap)) \
  X(TIFFVSetField, int, (TIFF * a0, uint32_t a1, va_list a2), (a0, a1, a2))

namespace vellum {
namespace {

// Indices in list order, from k_TIFFClientOpenExt = 0 to k_TIFFVSetField = 25, which makes
// k_tiff_count 26. The variadic functions defined by hand below have no index, because they never
// call through a slot of their own.
enum { VELLUM_TIFF_FUNCTIONS(VELLUM_LAZY_INDEX) k_tiff_count };

const char *const k_tiff_names[] = {VELLUM_TIFF_FUNCTIONS(VELLUM_LAZY_NAME)};
// A zero-initialised array, so a slot is null before the load; open_codec sets them all or, on a
// failure, clears them all.
void *s_tiff[k_tiff_count];

lazy_library s_libraries[] = {
    {VELLUM_SONAME_LIBTIFF, k_tiff_names, s_tiff, k_tiff_count},
};
// Built from constants and addresses alone, so it is ready before any static constructor runs and
// codec_unavailable may be called from one.
lazy_codec s_codec = {"TIFF", s_libraries, sizeof s_libraries / sizeof s_libraries[0]};

}  // namespace

lazy_codec &lazy_tiff_codec() { return s_codec; }

}  // namespace vellum

#define VELLUM_FORWARD_TIFF(...) VELLUM_LAZY_FORWARD(vellum::s_tiff, __VA_ARGS__)

extern "C" {
// This must come before the variadic functions: they call the TIFFV... forwarders defined here.
// Those three are in the list for that purpose.
VELLUM_TIFF_FUNCTIONS(VELLUM_FORWARD_TIFF)

// libtiff's variadic calls forward to their va_list forms.
VELLUM_LAZY_HIDDEN int TIFFGetField(TIFF *tif, uint32_t tag, ...) {
  // C++ has no way to pass a `...` on as such, so the arguments travel as a va_list. Their types
  // go unchecked: the pointers the caller gives must be those libtiff expects for this tag.
  va_list ap;
  va_start(ap, tag);
  // Goes through the forwarder above, thus through s_tiff[23]. The callee consumes `ap`, after
  // which it may only be ended; hence the result is kept in `r` until va_end has run.
  const int r = TIFFVGetField(tif, tag, ap);
  va_end(ap);
  return r;
}
// Differs from TIFFGetField in what happens to an absent tag: libtiff supplies the default where
// the tag has one.
VELLUM_LAZY_HIDDEN int TIFFGetFieldDefaulted(TIFF *tif, uint32_t tag, ...) {
  va_list ap;
  va_start(ap, tag);
  const int r = TIFFVGetFieldDefaulted(tif, tag, ap);
  va_end(ap);
  return r;
}
// Here the variable arguments are the values themselves, promoted as in any variadic call (a
// uint16_t arrives as int, a float as double), and the va_list carries them on in that form.
VELLUM_LAZY_HIDDEN int TIFFSetField(TIFF *tif, uint32_t tag, ...) {
  va_list ap;
  va_start(ap, tag);
  const int r = TIFFVSetField(tif, tag, ap);
  va_end(ap);
  return r;
}
}  // extern "C"

#endif
