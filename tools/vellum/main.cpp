// vellum: command-line front end to libvellum.
//
//   vellum text  INPUT OUTPUT TEXT          [options]
//   vellum image INPUT OUTPUT WATERMARK     [options]
//   vellum batch INPUT_DIR OUTPUT_DIR TEXT  [options]
//
// Uses only the library's public functions. The parts, by concern:
//   cli.cpp, help.cpp, values.cpp  the command line, help and option values
//   select.cpp                     which files a batch stamps, and where to
//   pool.cpp, signals.cpp          worker processes and stop signals
//   report.cpp                     what is printed: names, reasons, summary
//   stamp.cpp                      one library call with the run's settings
//   probe.cpp                      an image's size from its header (the batch's logo)
//   single.cpp, batch.cpp          the commands
#include "cli.h"
#include "commands.h"

int main(int argc, char **argv) {
  tool::Invocation inv = tool::parse_command_line(argc, argv);
  return inv.cmd == tool::CMD_BATCH ? tool::run_batch(inv) : tool::run_single(inv);
}
