// One stamp applied to a file through the library: the run's settings, with
// the text or logo they hold, on one input and one output.
#ifndef VELLUM_TOOL_STAMP_H
#define VELLUM_TOOL_STAMP_H

#include <string>

#include "vellum.h"

namespace tool {

struct Stamp {
  const vellum_settings *settings = nullptr;

  // Stamps `in` and writes `out`. On failure stores the library's message,
  // with the system's reason where one is found.
  bool apply(const std::string &in, const std::string &out, std::string *error) const;
};

// Whether `message` is the library's refusal of an output that exists
// (replace=no): another run wrote it first.
bool is_exists_failure(const std::string &message, const std::string &out);

}  // namespace tool

#endif
