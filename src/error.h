// The per-thread error text that vellum_last_error() returns. Every stage
// that fails says why here; a call that succeeds leaves it empty.
#ifndef VELLUM_ERROR_H
#define VELLUM_ERROR_H

namespace vellum {

// Calls may overlap from any number of threads: each thread has its own text.
extern thread_local char s_err[512];

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void set_err(const char *fmt, ...);

void clear_err();

}  // namespace vellum

#endif
