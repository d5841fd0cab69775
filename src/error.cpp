#include "error.h"

#include <cstdarg>
#include <cstdio>

namespace vellum {

thread_local char s_err[512];

void set_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
}

void clear_err() { s_err[0] = '\0'; }

}  // namespace vellum
