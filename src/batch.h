// Batch: every image file of a folder, stamped into another folder under
// the same name.
#ifndef VELLUM_BATCH_H
#define VELLUM_BATCH_H

#include "job.h"

namespace vellum {

// Runs `each` (its input and output paths aside) on every .jpg, .jpeg,
// .png and .bmp file of input_dir, writing into output_dir, which is made
// when missing once the listing holds a file to stamp. Returns the number of files done; 0 with the message set
// when the folder cannot be listed, none is found, or all fail (the
// message is then the last failure's).
int run_batch(const job &each, const char *input_dir, const char *output_dir);

}  // namespace vellum

#endif
