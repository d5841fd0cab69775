#include "stamp.h"

#include <atomic>
#include <cstdio>

#include "report.h"

namespace tool {

namespace {
// A warning (a character no installed font has) is said once per run, not
// once per file.
std::atomic<bool> g_warned{false};
}  // namespace

bool Stamp::apply(const std::string &in, const std::string &out, std::string *error) const {
  // Sizes in % are the library's to resolve, on the image as it loads it.
  const int ok = vellum_stamp_file(settings, in.c_str(), out.c_str());
  if (const char *w = vellum_last_warning())
    if (!g_warned.exchange(true)) fprintf(stderr, "vellum: warning: %s\n", shown(w).c_str());
  if (ok) return true;
  *error = with_reason(vellum_last_error());
  return false;
}

}  // namespace tool
