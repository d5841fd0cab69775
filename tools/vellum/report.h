// What the user sees of a run: names shown safely, failure reasons, and the
// batch's progress, failure, skip and summary lines on standard error.
#ifndef VELLUM_TOOL_REPORT_H
#define VELLUM_TOOL_REPORT_H

#include <cstddef>
#include <string>

namespace tool {

// `s` as it may be printed on a terminal: control bytes (C0, DEL, C1), bytes
// that are not UTF-8 and the backslash are written as \xHH (and \\), so no
// file name can move the cursor, retitle the window or hide text.
std::string shown(const std::string &s);

// The library's message with the system's reason added where the tool can
// find one: "cannot read file: P (No such file or directory)", "failed to
// write image to P (Read-only file system)".
std::string with_reason(const std::string &message);

class Reporter {
 public:
  // `total`: files handed to the library. `verbose`: list skipped files.
  Reporter(size_t total, bool verbose);

  void written();
  // `at_run`: a file of `total`; otherwise refused while choosing the files.
  void failed(const std::string &path, const std::string &message, bool at_run = true);
  // `at_run`: decided while working (an existing output under --no-clobber),
  // not while choosing the files.
  void skipped(const std::string &path, const std::string &why, bool at_run);

  // The closing line: "12 written, 1 failed, 3 skipped".
  void summary(bool interrupted, size_t other_shards);
  bool success() const { return failed_ == 0 && unprocessed() == 0; }
  size_t unprocessed() const { return total_ - done_; }

 private:
  void draw();
  void clear();

  size_t total_;
  bool verbose_, tty_;
  size_t done_ = 0;  // files of `total_` with a result
  size_t written_ = 0, failed_ = 0, skipped_ = 0;
};

}  // namespace tool

#endif
