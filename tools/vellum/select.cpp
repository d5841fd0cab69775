#include "select.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace tool {

namespace {

bool ends_with_folded(const std::string &s, const char *suffix) {
  size_t ls = s.size(), lx = strlen(suffix);
  if (ls < lx) return false;
  for (size_t i = 0; i < lx; ++i)
    if ((static_cast<unsigned char>(s[ls - lx + i]) | 0x20) !=
        (static_cast<unsigned char>(suffix[i]) | 0x20))
      return false;
  return true;
}

// The extensions a folder run selects, as the library's batch does: every
// format read, HEIC/HEIF included.
const char *const kBatchExtensions[] = {".jpg",  ".jpeg", ".png",  ".bmp", ".webp",
                                        ".avif", ".heic", ".heif", ".tif", ".tiff"};

const char *const kNotAnImageName =
    "not a .jpg, .jpeg, .png, .bmp, .webp, .avif, .heic, .heif, .tif or .tiff name";

// The length of the selected extension `name` ends in, or 0. The bytes are
// compared folded, so "a\x0epng" ends in one too, without a dot.
size_t batch_suffix_size(const std::string &name) {
  for (const char *ext : kBatchExtensions)
    if (ends_with_folded(name, ext)) return strlen(ext);
  return 0;
}

std::string base_name(const std::string &path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

class Selector {
 public:
  Selector(const Invocation &inv, Selection *sel) : inv_(inv), sel_(sel) {
    struct stat st;
    if (stat(inv.output_dir.c_str(), &st) == 0) {
      out_dev_ = st.st_dev;
      out_ino_ = st.st_ino;
      out_known_ = true;
    }
    // Any setting's value that names a file: the logo, a font, whatever the
    // run reads beside its inputs.
    for (const auto &[option, value] : inv.setting_values)
      if (stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        setting_files_.push_back({st.st_dev, st.st_ino, option});
  }

  // Lists `dir` whole, then handles its entries in listing order.
  bool walk(const std::string &dir, const std::string &prefix, std::string *error) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
      const std::string why = strerror(errno);
      if (error) {
        *error = "cannot open input directory: " + dir + " (" + why + ")";
        return false;
      }
      refuse(dir, prefix, "cannot open folder (" + why + ")");
      return true;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        entries.emplace_back(e->d_name, e->d_type);
    closedir(d);
    for (const auto &[name, type] : entries) entry(dir + "/" + name, prefix + name, type);
    return true;
  }

  // An INPUT given by itself: a folder is stamped like INPUT_DIR (its tree
  // with -r), anything else as one file named by its last component.
  void input(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      walk(path, "", nullptr);
      return;
    }
    const std::string name = base_name(path);
    if (!is_batch_name(name)) {
      skip(path, name, kNotAnImageName);
      return;
    }
    // A link given by itself is the user's to follow: it is read at its
    // target, since the library reads no batch input through a link.
    char *real = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                     ? realpath(path.c_str(), nullptr) : nullptr;
    add(real ? std::string(real) : path, name);
    free(real);
  }

 private:
  void entry(const std::string &path, const std::string &rel, unsigned char type) {
    const std::string name = base_name(rel);
    struct stat st;
    bool is_dir = type == DT_DIR, is_link = type == DT_LNK;
    if (type == DT_UNKNOWN && lstat(path.c_str(), &st) == 0) {
      is_dir = S_ISDIR(st.st_mode);
      is_link = S_ISLNK(st.st_mode);
    }
    // A link in the tree may lead out of it: never followed, to a file or a
    // folder, so no outside file is read, published or replaced in place.
    if (is_link) {
      const bool to_dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (to_dir && !inv_.recursive && !is_batch_name(name))
        skip(path, rel, kNotAnImageName);
      else
        skip(path, rel, to_dir ? "a symbolic link to a folder, not followed"
                               : "a symbolic link, not followed");
      return;
    }
    if (inv_.recursive) {
      if (is_dir) {
        if (out_known_ && lstat(path.c_str(), &st) == 0 && st.st_dev == out_dev_ &&
            st.st_ino == out_ino_)
          skip(path, rel, "the output folder");
        else
          walk(path, rel + "/", nullptr);
        return;
      }
    }
    if (is_batch_name(name)) {
      add(path, rel);
      return;
    }
    skip(path, rel, is_dir ? "a folder; -r descends into folders" : kNotAnImageName);
  }

  bool in_shard(const std::string &rel) {
    if (inv_.shard_n == 0 || shard_hash(rel) % inv_.shard_n == inv_.shard_k) return true;
    ++sel_->other_shards;
    return false;
  }

  void skip(const std::string &path, const std::string &rel, const std::string &why) {
    if (in_shard(rel)) sel_->skipped.push_back({path, why});
  }

  void refuse(const std::string &path, const std::string &rel, const std::string &message) {
    if (in_shard(rel)) sel_->refused.push_back({path, message});
  }

  void add(const std::string &path, const std::string &rel) {
    struct stat st;
    if (!setting_files_.empty() && stat(path.c_str(), &st) == 0)
      for (const SettingFile &f : setting_files_)
        if (f.dev == st.st_dev && f.ino == st.st_ino) {
          skip(path, rel, "the " + f.option + " file, read as a setting");
          return;
        }
    ++sel_->qualifying;
    if (!in_shard(rel)) return;
    const std::string out_rel = output_name(rel);
    auto [first, fresh] = seen_.emplace(out_rel, path);
    if (!fresh) {
      sel_->refused.push_back({path, "its output " + inv_.output_dir + "/" + out_rel +
                                         " is also the output of " + first->second});
      return;
    }
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      const std::string folder = inv_.output_dir + "/" + rel.substr(0, slash);
      if (folders_.insert(folder).second) sel_->folders.push_back(folder);
    }
    sel_->files.push_back({path, inv_.output_dir + "/" + out_rel, rel});
  }

  // `rel` itself, or with --format its extension changed to the format's,
  // as the library's folder stamp names its results.
  std::string output_name(const std::string &rel) const {
    if (inv_.format.empty()) return rel;
    return rel.substr(0, rel.size() - batch_suffix_size(rel)) + "." + inv_.format;
  }

  const Invocation &inv_;
  Selection *sel_;
  bool out_known_ = false;
  dev_t out_dev_ = 0;
  ino_t out_ino_ = 0;
  struct SettingFile {
    dev_t dev;
    ino_t ino;
    std::string option;
  };
  std::vector<SettingFile> setting_files_;
  std::map<std::string, std::string> seen_;  // rel -> first input with it
  std::set<std::string> folders_;
};

// Paths of a list: one a line, or NUL-separated; empty entries are ignored.
bool read_list(const Invocation &inv, std::vector<std::string> *paths, std::string *error) {
  const bool from_stdin = inv.files_from == "-";
  int fd = from_stdin ? STDIN_FILENO : open(inv.files_from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read the list " + inv.files_from + " (" + strerror(errno) + ")";
    return false;
  }
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read the list " + inv.files_from + " (" + strerror(errno) + ")";
      if (!from_stdin) close(fd);
      return false;
    }
    if (n == 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  if (!from_stdin) close(fd);
  const char sep = inv.null_separated ? '\0' : '\n';
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(sep, start);
    if (end == std::string::npos) end = all.size();
    if (end > start) paths->push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

}  // namespace

bool is_batch_name(const std::string &name) {
  if (name == "." || name == "..") return false;
  return batch_suffix_size(name) != 0;
}

uint64_t shard_hash(const std::string &s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool select_files(const Invocation &inv, Selection *sel, std::string *error) {
  Selector selector(inv, sel);
  if (inv.classic && inv.files_from.empty()) return selector.walk(inv.inputs[0], "", error);
  std::vector<std::string> inputs = inv.inputs;
  if (!inv.files_from.empty() && !read_list(inv, &inputs, error)) return false;
  for (const std::string &in : inputs) selector.input(in);
  return true;
}

}  // namespace tool
