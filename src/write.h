// Write: the safe replace of the output file.
#ifndef VELLUM_WRITE_H
#define VELLUM_WRITE_H

#include <cstddef>

#include "encode.h"
#include "image.h"
#include "profile.h"

namespace vellum {

// Writes the image to a new temporary file beside the target and renames it
// onto the target only once the whole file is written and on disk. A failed
// write leaves whatever was at the target untouched. The temporary file is
// unnamed while it is written where the file system allows, so a killed
// process leaves nothing behind, and it is never more permissive than the
// file it becomes: a replaced file's owner, group and mode are set before the
// first byte is written, and a new file is created with the mode every new
// file gets (0666 less the umask, or the folder's default ACL).
// Returns 1, or 0 with the message "failed to write image to PATH".
int save_image(const char *path, const rgba_image *image, int format_code,
               const color_profile *profile = nullptr, const encode_options *options = nullptr);

// Encodes the image into a new heap block (VELLUM_MALLOC; *out_size bytes).
// Returns 1, or 0 with the message "failed to encode image".
int encode_to_memory(const rgba_image *image, int format_code, const color_profile *profile,
                     const encode_options *options, void **out, size_t *out_size);

// What fills an output: encodes into the sink, returns 1 or 0.
typedef int sink_fill(write_sink *sink, void *ctx);

// save_image and encode_to_memory with the bytes from fill(sink, ctx): the
// same safe replace, the same messages.
int save_filled(const char *path, sink_fill *fill, void *ctx);
int fill_to_memory(sink_fill *fill, void *ctx, void **out, size_t *out_size);

}  // namespace vellum

#endif
