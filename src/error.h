// The per-thread error text that vellum_last_error() returns, and its kind
// (vellum_last_error_kind). Every stage that fails says why here; a call
// that succeeds leaves it empty.
#ifndef VELLUM_ERROR_H
#define VELLUM_ERROR_H

#include "vellum.h"

namespace vellum {

// Calls may overlap from any number of threads: each thread has its own text.
extern thread_local char s_err[512];

// The kind of the text: a VELLUM_ERROR_* code, or kErrUnclassified when the
// stage that failed left it to the caller, which knows what it was handling
// (the input, the logo, the output).
constexpr int kErrUnclassified = -1;
extern thread_local int s_err_kind;

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void set_err(const char *fmt, ...);

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void set_err_kind(int kind, const char *fmt, ...);

// Gives an unclassified failure its kind.
inline void classify_err(int kind) {
  if (s_err_kind == kErrUnclassified) s_err_kind = kind;
}

void clear_err();

// The warning of the last stamping call on this thread (vellum_last_warning):
// something it left out and still succeeded, e.g. a character no installed
// font has. The first one of a call is kept; each stamping call clears it.
extern thread_local char s_warning[256];
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void set_warning(const char *fmt, ...);
void clear_warning();

}  // namespace vellum

#endif
