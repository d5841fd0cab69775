// Read: the input's bytes.
#ifndef VELLUM_READ_H
#define VELLUM_READ_H

#include <cstddef>

namespace vellum {

// Reads a whole regular file into a new heap block (VELLUM_MALLOC). The
// file is opened without blocking (a FIFO or device never stalls the call)
// and anything but a regular file of 1 byte to 2^31 - 1 bytes is refused:
// the decoder takes its length as an int. Returns NULL with the message
// "cannot read file: PATH" when the file cannot be read whole (or the path
// is NULL). `follow_links` false refuses a symbolic link at the name.
unsigned char *read_input_file(const char *path, size_t *size, bool follow_links = true);

}  // namespace vellum

#endif
