#include "batch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "error.h"
#include "formats.h"
#include "hooks.h"
#include "scratch.h"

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

// "folder/stem" + suffix, on the heap: a batch takes any path the system
// takes. The block is reused from entry to entry, grown as needed.
struct joined_path {
  char *bytes = nullptr;
  size_t cap = 0;
  joined_path() = default;
  ~joined_path() { VELLUM_FREE(bytes); }
  joined_path(const joined_path &) = delete;
  joined_path &operator=(const joined_path &) = delete;
  bool set(const char *folder, const char *stem, size_t stem_len, const char *suffix) {
    const size_t nf = strlen(folder), ns = strlen(suffix);
    if (stem_len > SIZE_MAX / 4 || nf > SIZE_MAX / 4 || ns > SIZE_MAX / 4) return false;
    const size_t need = nf + 1 + stem_len + ns + 1;
    if (need > cap) {
      char *grown = static_cast<char *>(VELLUM_REALLOC(bytes, need));
      if (!grown) return false;
      bytes = grown;
      cap = need;
    }
    memcpy(bytes, folder, nf);
    bytes[nf] = '/';
    memcpy(bytes + nf + 1, stem, stem_len);
    memcpy(bytes + nf + 1 + stem_len, suffix, ns + 1);
    return true;
  }
};

// A file by its device and inode.
struct file_id {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

file_id id_of(const char *path) {
  struct stat st;
  file_id id;
  if (path && stat(path, &st) == 0) id = {st.st_dev, st.st_ino, true};
  return id;
}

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
    // A symbolic link, to a file or anything else, is never followed: it may
    // lead out of the folder, whose files alone the batch stamps.
    if (entry->d_type == DT_LNK) continue;
    struct stat st;
    if (entry->d_type == DT_UNKNOWN && fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      continue;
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

  // Files the job reads as settings (the logo) are never stamped themselves:
  // the logo would be stamped with itself, and the files after it with that.
  const file_id settings_files[] = {id_of(each.logo_path)};

  // The files' big scratch blocks are kept from one file to the next.
  scratch_scope scratch;
  joined_path in_path, out_path;
  int done = 0, failed = 0, stamped = 0;
  for (size_t at = 0; at < names.size; at += strlen(names.bytes + at) + 1) {
    const char *name = names.bytes + at;
    const size_t len = strlen(name);
    // A format chosen by the settings names the results by its extension:
    // every listed name ends in one of the selected suffixes, and its own goes.
    const bool ok =
        in_path.set(input_dir, name, len, "") &&
        (each.format ? out_path.set(output_dir, name, len - folder_suffix_length(name),
                                    extension_of_format(each.format))
                     : out_path.set(output_dir, name, len, ""));
    if (!ok) {
      set_err_kind(VELLUM_ERROR_MEMORY, "batch: out of memory for entry %s", name);
      ++failed;
      continue;
    }
    bool setting = false;
    for (const file_id &f : settings_files) {
      if (!f.known) continue;
      const file_id entry = id_of(in_path.bytes);
      setting = setting || (entry.known && f.dev == entry.dev && f.ino == entry.ino);
    }
    if (setting) continue;
    ++stamped;
    job j = each;
    j.input_path = in_path.bytes;
    j.output_path = out_path.bytes;
    j.follow_links = false;  // an entry replaced by a link since the listing
    if (run_job(j))
      ++done;
    else
      ++failed;
  }

  if (stamped == 0 && failed == 0) {
    set_err_kind(VELLUM_ERROR_INPUT, "batch: no supported images found in %s", input_dir);
    return 0;
  }
  if (done > 0) clear_err();
  return done;
}

}  // namespace vellum
