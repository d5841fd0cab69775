#include "batch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "error.h"
#include "formats.h"
#include "hooks.h"

namespace vellum {
namespace {

// Names of a folder listing, in the order read, each ending with a NUL. A
// small listing stays in the record itself; a larger one moves to the heap.
struct name_list {
  char local[8192];
  char *bytes = local;
  size_t size = 0, cap = sizeof local;
  name_list() = default;
  ~name_list() {
    if (bytes != local) VELLUM_FREE(bytes);
  }
  name_list(const name_list &) = delete;
  name_list &operator=(const name_list &) = delete;
  bool add(const char *name) {
    const size_t n = strlen(name) + 1;
    if (cap - size < n) {
      if (cap > SIZE_MAX / 2) return false;
      const size_t want = std::max(cap * 2, size + n);
      char *grown = static_cast<char *>(
          bytes == local ? VELLUM_MALLOC(want) : VELLUM_REALLOC(bytes, want));
      if (!grown) return false;
      if (bytes == local) memcpy(grown, local, size);
      bytes = grown;
      cap = want;
    }
    memcpy(bytes + size, name, n);
    size += n;
    return true;
  }
};

}  // namespace

int run_batch(const job &each, const char *input_dir, const char *output_dir) {
  DIR *dir = opendir(input_dir);
  if (!dir) {
    set_err_kind(VELLUM_ERROR_INPUT, "batch: cannot open input directory: %s", input_dir);
    return 0;
  }

  // The whole listing is read before anything is written, so a file written
  // into the folder being read can never be listed (and stamped) again.
  name_list names;
  bool listed = true;
  while (struct dirent *entry = VELLUM_READDIR(dir)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!folder_suffix_length(name)) continue;
    if (!names.add(name)) {
      listed = false;
      break;
    }
  }
  closedir(dir);
  if (!listed) {
    set_err_kind(VELLUM_ERROR_MEMORY, "batch: out of memory listing %s", input_dir);
    return 0;
  }
  if (names.size == 0) {
    set_err_kind(VELLUM_ERROR_INPUT, "batch: no supported images found in %s", input_dir);
    return 0;
  }
  // Made only once there is something to write into it. An existing folder
  // is fine; a folder that cannot be made shows as failed writes.
  mkdir(output_dir, 0755);

  char in_path[1024];
  char out_path[1024];
  int done = 0, failed = 0;
  for (size_t at = 0; at < names.size; at += strlen(names.bytes + at) + 1) {
    const char *name = names.bytes + at;
    const int ni = snprintf(in_path, sizeof in_path, "%s/%s", input_dir, name);
    // A format chosen by the settings names the results by its extension.
    int no;
    if (each.format) {
      // Every listed name ends in one of the selected suffixes; its own goes.
      const size_t stem = strlen(name) - folder_suffix_length(name);
      no = snprintf(out_path, sizeof out_path, "%s/%.*s%s", output_dir, int(stem), name,
                    extension_of_format(each.format));
    } else {
      no = snprintf(out_path, sizeof out_path, "%s/%s", output_dir, name);
    }
    if (ni < 0 || no < 0 || size_t(ni) >= sizeof in_path || size_t(no) >= sizeof out_path) {
      // Never read or write a shortened path: count the entry as failed.
      set_err_kind(VELLUM_ERROR_ARGUMENT, "batch: path too long for entry %s", name);
      ++failed;
      continue;
    }
    job j = each;
    j.input_path = in_path;
    j.output_path = out_path;
    if (run_job(j))
      ++done;
    else
      ++failed;
  }

  if (done > 0) clear_err();
  return done;
}

}  // namespace vellum
