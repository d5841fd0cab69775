// Shared pieces of the fuzz targets. Each target links a copy of the library
// and includes its internals (internals.h) before this header.
#ifndef VELLUM_FUZZ_SUPPORT_H
#define VELLUM_FUZZ_SUPPORT_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fz {

// Reads fixed-size fields from the front of the input; missing bytes are 0.
struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (uint32_t(u16()) << 16); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  float f32() {
    uint32_t bits = u32();
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
  }
};

[[noreturn]] inline void fail(const char *what, const char *detail) {
  fprintf(stderr, "vellum fuzz invariant violated: %s (%s)\n", what, detail ? detail : "");
  abort();
}

// A private folder for this process, removed at exit. Its name is kept in a
// plain array: the exit handler runs after static strings are destroyed.
inline char s_work_dir[4096];

inline void remove_work_dir() {
  if (DIR *h = opendir(s_work_dir)) {
    while (dirent *e = readdir(h))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        unlink((std::string(s_work_dir) + "/" + e->d_name).c_str());
    closedir(h);
  }
  rmdir(s_work_dir);
}

inline const char *work_dir() {
  if (!s_work_dir[0]) {
    const char *base = getenv("TMPDIR");
    snprintf(s_work_dir, sizeof s_work_dir, "%s/vellum-fuzz-XXXXXX", base && *base ? base : "/tmp");
    if (!mkdtemp(s_work_dir)) fail("cannot create a private temp folder", s_work_dir);
    atexit(remove_work_dir);
  }
  return s_work_dir;
}

inline std::string path(const char *name) { return std::string(work_dir()) + "/" + name; }

inline bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

inline void write_file(const std::string &p, const void *data, size_t n) {
  FILE *f = fopen(p.c_str(), "wb");
  if (!f) fail("cannot write fixture", p.c_str());
  if (n && fwrite(data, 1, n, f) != n) fail("short fixture write", p.c_str());
  fclose(f);
}

// Output names by the first input byte: each writer, and no extension
// (the input's sniffed format decides).
inline const char *output_name(uint8_t kind) {
  static const char *names[4] = {"out.png", "out.jpg", "out.bmp", "out"};
  return names[kind % 4];
}

// What every call must leave behind: 1 with an empty error text and the
// output in place, or 0 with a message and no output; never a temporary file.
inline void check_outcome(int rc, const std::string &out) {
  const char *err = vellum_last_error();
  if (!err) fail("vellum_last_error returned NULL", nullptr);
  if (rc != 0 && rc != 1) fail("result is neither 0 nor 1", err);
  if (rc == 1 && err[0] != '\0') fail("success left an error text", err);
  if (rc == 0 && err[0] == '\0') fail("failure without an error text", nullptr);
  if (rc == 1 && !exists(out)) fail("success without an output file", out.c_str());
  if (rc == 0 && exists(out)) fail("failure left an output file", err);
  if (DIR *h = opendir(work_dir())) {
    while (dirent *e = readdir(h))
      if (strncmp(e->d_name, ".vellum-", 8) == 0) fail("temporary file left behind", e->d_name);
    closedir(h);
  }
  unlink(out.c_str());
}

// A writer callback that appends what it is given to the std::vector of
// unsigned char at ctx.
inline void append(void *ctx, void *data, int size) {
  auto *out = static_cast<std::vector<unsigned char> *>(ctx);
  const unsigned char *d = static_cast<const unsigned char *>(data);
  out->insert(out->end(), d, d + size);
}

}  // namespace fz

#endif
