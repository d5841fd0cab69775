// The three commands, each returning the exit status.
#ifndef VELLUM_TOOL_COMMANDS_H
#define VELLUM_TOOL_COMMANDS_H

#include "cli.h"

namespace tool {

int run_single(const Invocation &inv);  // text and image
int run_batch(const Invocation &inv);

}  // namespace tool

#endif
