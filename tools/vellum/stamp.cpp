#include "stamp.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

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
  const std::string message = vellum_last_error(), written = "failed to write image to " + out;
  // A reason of the library's own (the writing's errno) is kept as it is.
  const bool has_reason =
      message.size() > written.size() && message.compare(0, written.size(), written) == 0;
  *error = has_reason ? message : with_reason(message);
  return false;
}

bool is_exists_failure(const std::string &message, const std::string &out) {
  return message == "failed to write image to " + out + " (" + strerror(EEXIST) + ")";
}

}  // namespace tool
