#include "stamp.h"

#include "report.h"

namespace tool {

bool Stamp::apply(const std::string &in, const std::string &out, std::string *error) const {
  // Sizes in % are the library's to resolve, on the image as it loads it.
  if (vellum_stamp_file(settings, in.c_str(), out.c_str())) return true;
  *error = with_reason(vellum_last_error());
  return false;
}

}  // namespace tool
