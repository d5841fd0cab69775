// Choosing the files of a batch: a folder (or a tree with -r), the INPUTs
// given with -o, or a list of paths; the batch's name rule, the share of
// one shard, and the output path of each file.
#ifndef VELLUM_TOOL_SELECT_H
#define VELLUM_TOOL_SELECT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"

namespace tool {

// A file to stamp. `rel` is its path below the input folder (its name, for
// a file given by itself); the output is OUTPUT_DIR/rel, with --format under
// that format's extension.
struct Item {
  std::string in, out, rel;
};

struct Selection {
  std::vector<Item> files;  // in listing order
  struct Skip {
    std::string path, why;
  };
  std::vector<Skip> skipped;
  struct Refusal {
    std::string path, message;
  };
  std::vector<Refusal> refused;      // counted as failed without a library call
  std::vector<std::string> folders;  // below OUTPUT_DIR, parents first, to create
  size_t other_shards = 0;           // entries left to the other shards
  size_t qualifying = 0;             // names that qualified, in every shard
};

// The library's extension test: .jpg, .jpeg, .png, .bmp, .webp, .avif,
// .heic, .heif, .tif or .tiff, in any letter case (bytes p and q match when
// (p | 0x20) == (q | 0x20)).
bool is_batch_name(const std::string &name);

// FNV-1a, 64 bits: the shard of a file is shard_hash(rel) % N.
uint64_t shard_hash(const std::string &s);

// Fills `sel`. False, with a message, when no input can be read at all
// (the input folder or the list cannot be opened).
bool select_files(const Invocation &inv, Selection *sel, std::string *error);

}  // namespace tool

#endif
