/*
 * Formats each failure's text into the calling thread's 512-byte buffer, cutting it at 511
 * characters, and records a kind beside it; warnings go to a separate 256-byte buffer.
 */
#include "error.h"

#include <cstdarg>
#include <cstdio>

namespace vellum {

thread_local char s_err[512];
thread_local int s_err_kind = VELLUM_ERROR_NONE;

void set_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
  // Replaces any earlier kind as well, so classify_err can fill it in.
  s_err_kind = kErrUnclassified;
}

void set_err_kind(int kind, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
  s_err_kind = kind;
}

thread_local char s_warning[256];

void set_warning(const char *fmt, ...) {
  if (s_warning[0]) return;  // the first of a call is kept
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_warning, sizeof s_warning, fmt, ap);
  va_end(ap);
}

void clear_warning() { s_warning[0] = '\0'; }

void clear_err() {
  s_err[0] = '\0';
  s_err_kind = VELLUM_ERROR_NONE;
}

}  // namespace vellum
