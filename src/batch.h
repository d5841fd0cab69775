// Batch: every image file of a folder, stamped into another folder under
// the same name.
#ifndef VELLUM_BATCH_H
#define VELLUM_BATCH_H

#include "job.h"

namespace vellum {

// Runs `each` (its input and output paths aside) on every file of input_dir
// with a selected extension, writing into output_dir, which is made when
// missing once the listing holds a file to stamp. Symbolic links are
// skipped, and no entry is read or written through one; files the job reads
// as settings (the logo) are left out. Returns the number of files done; 0
// with the message set when the folder cannot be listed, none is found, or
// all fail (the message is then the last failure's).
int run_batch(const job &each, const char *input_dir, const char *output_dir);

}  // namespace vellum

#endif
