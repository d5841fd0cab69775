// Working through the batch's files: in this process (--jobs 1) or shared
// out among worker processes, each reporting every result to the parent.
#ifndef VELLUM_TOOL_POOL_H
#define VELLUM_TOOL_POOL_H

#include <string>
#include <vector>

#include "report.h"
#include "select.h"
#include "stamp.h"

namespace tool {

enum Outcome { OUTCOME_FAILED = 0, OUTCOME_WRITTEN = 1, OUTCOME_KEPT = 2 };

struct BatchJob {
  std::vector<Item> items;
  Stamp stamp;
  bool no_clobber = false;

  // Stamps item i. On failure stores the message.
  Outcome process(size_t i, std::string *message) const;
  // Passes an outcome on to the reporter.
  void report(Reporter *rep, size_t i, Outcome outcome, const std::string &message) const;
};

// Tunes this process's allocator to keep the memory of one file for the
// next (for a process that stamps many files).
void keep_file_memory();

void run_sequential(const BatchJob &job, Reporter *rep);

// Runs up to `jobs` worker processes; false when not one could be started
// (nothing was processed then).
bool run_parallel(const BatchJob &job, Reporter *rep, int jobs);

}  // namespace tool

#endif
