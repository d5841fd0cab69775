// Write: the safe replace of the output file.
#ifndef VELLUM_WRITE_H
#define VELLUM_WRITE_H

#include <cstddef>

#include "encode.h"
#include "image.h"
#include "profile.h"

namespace vellum {

// How the output takes its name (job's `replace` and `follow_links`).
struct write_rules {
  bool replace = true;
  bool follow_links = true;
};

// Writes the image to a new temporary file beside the target and renames it
// onto the target only once the whole file is written and on disk. A failed
// write leaves whatever was at the target untouched. The temporary file is
// unnamed while it is written where the file system allows, so a killed
// process leaves nothing behind, and it is never more permissive than the
// file it becomes: a replaced file's owner, group and mode are set before the
// first byte is written, and a new file is created with the mode every new
// file gets (0666 less the umask, or the folder's default ACL).
//
// `rules.replace` false gives the finished file its name only while nothing
// is at it (exclusively: of writers racing for one name exactly one wins);
// `rules.follow_links` false writes at the name itself and refuses a
// symbolic link there, where a write otherwise lands on the link's target.
// A file without its owner's write bit is never replaced, whoever runs.
// Returns 1, or 0 with the message "failed to write image to PATH", which
// names the system's reason where the folder and the file cannot show it
// afterwards: "(No space left on device)" from the writing, "(File exists)"
// when not replacing, "(a symbolic link, not followed)".
int save_image(const char *path, const rgba_image *image, int format_code,
               const color_profile *profile = nullptr, const encode_options *options = nullptr,
               const write_rules &rules = write_rules());

// Encodes the image into a new heap block (VELLUM_MALLOC; *out_size bytes).
// Returns 1, or 0 with the message "failed to encode image".
int encode_to_memory(const rgba_image *image, int format_code, const color_profile *profile,
                     const encode_options *options, void **out, size_t *out_size);

// What fills an output: encodes into the sink, returns 1 or 0.
typedef int sink_fill(write_sink *sink, void *ctx);

// save_image and encode_to_memory with the bytes from fill(sink, ctx): the
// same safe replace, the same messages. A fill that sets sink->give_up
// leaves nothing (the temporary file is dropped, the memory freed) and no
// message: they return -1 then.
int save_filled(const char *path, sink_fill *fill, void *ctx,
                const write_rules &rules = write_rules());
int fill_to_memory(sink_fill *fill, void *ctx, void **out, size_t *out_size);

}  // namespace vellum

#endif
