/*
 * Supplies the tests with input files and with an independent view of the results. Pixels travel
 * as tightly packed RGBA bytes: the writers hand them to a private static copy of stb, and
 * read_image brings a file back in the same layout for comparison. Failures come back as return
 * values, false or an empty container, so the calling test decides what they mean. The blend
 * reference does its own arithmetic, and run_limited isolates a call in a child process whose only
 * way back is a pipe.
 */
#include "test_support.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>

// stb is compiled here for the fixtures, with its own warnings muted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include "stb_image.h"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include "stb_image_write.h"
#pragma GCC diagnostic pop

namespace vt {

void Image::fill(uint32_t c) {
  // Adding 3 to i, rather than subtracting from the unsigned size, keeps an empty image out of the
  // loop. 0x11223344 is stored as bytes 11, 22, 33, 44 on either byte order.
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    px[i] = uint8_t(c >> 24);
    px[i + 1] = uint8_t(c >> 16);
    px[i + 2] = uint8_t(c >> 8);
    px[i + 3] = uint8_t(c);
  }
}

void Image::set(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint8_t *p = at(x, y);
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

uint32_t Image::rgba(int x, int y) const {
  const uint8_t *p = at(x, y);
  // The casts come before the shifts because a byte promotes to signed int, which 0xFF << 24 would
  // overflow.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vellum-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer. If it fails,
  // path_ stays empty and the destructor has nothing to remove.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
  chmod(p, 0700);  // tests may leave read-only folders behind
  return remove(p);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Make read-only folders writable first so their contents can go.
  nftw(path_.c_str(), [](const char *p, const struct stat *sb, int type, struct FTW *) {
         // Without FTW_DEPTH a folder is visited before its entries. One that cannot be opened
         // arrives as FTW_DNR and is not entered on this walk; its new mode lets the next walk in.
         if (type == FTW_D || type == FTW_DNR) chmod(p, 0700);
         (void)sb;
         return 0;
       }, 16, FTW_PHYS);
  // Children must come before their folder, since remove only deletes an empty one. FTW_PHYS keeps
  // the walk from following symbolic links out of the tree.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_png(const std::string &path, const Image &img) {
  return stbi_write_png(path.c_str(), img.width, img.height, 4, img.px.data(), img.width * 4) != 0;
}
bool write_bmp(const std::string &path, const Image &img) {
  return stbi_write_bmp(path.c_str(), img.width, img.height, 4, img.px.data()) != 0;
}
bool write_jpg(const std::string &path, const Image &img, int quality) {
  return stbi_write_jpg(path.c_str(), img.width, img.height, 4, img.px.data(), quality) != 0;
}
bool write_tga(const std::string &path, const Image &img) {
  return stbi_write_tga(path.c_str(), img.width, img.height, 4, img.px.data()) != 0;
}

std::vector<uint8_t> zlib_deflate(const std::vector<uint8_t> &data) {
  int n = 0;
  unsigned char *z = stbi_zlib_compress(const_cast<unsigned char *>(data.data()),
                                        static_cast<int>(data.size()), &n, 8);
  std::vector<uint8_t> out(z, z + n);
  STBIW_FREE(z);
  return out;
}

bool zlib_inflate(const std::vector<uint8_t> &z, std::vector<uint8_t> *out) {
  int n = 0;
  char *p = stbi_zlib_decode_malloc(reinterpret_cast<const char *>(z.data()),
                                    static_cast<int>(z.size()), &n);
  if (!p) return false;
  out->assign(p, p + n);
  STBI_FREE(p);
  return true;
}

bool read_image(const std::string &path, Image *out) {
  int w = 0, h = 0, n = 0;
  // Asking for 4 channels makes the buffer w * h * 4 bytes whatever channel count the file has,
  // which lands in n.
  unsigned char *p = stbi_load(path.c_str(), &w, &h, &n, 4);
  if (!p) return false;
  out->width = w;
  out->height = h;
  out->px.assign(p, p + size_t(w) * h * 4);
  stbi_image_free(p);
  return true;
}

bool file_exists(const std::string &path) {
  struct stat st;
  // lstat looks at a link itself, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs first, so the file is closed even after a short write, and a failure to flush
  // buffered bytes is reported too.
  return fclose(f) == 0 && ok;
}

bool write_text(const std::string &path, const std::string &text) {
  return write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  DIR *d = opendir(path.c_str());
  if (!d) return names;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Magic file_magic(const std::string &path) {
  std::vector<uint8_t> b = read_bytes(path);
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Magic::Jpeg;
  if (b.size() >= 8 && memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Magic::Png;
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return Magic::Bmp;
  return Magic::None;
}

int ref_byte(float v) {
  // Conversion precedes the clamp, so v must fit an int. With the caller's 0.5 included, 127.6
  // arrives as 128.1 and gives 128.
  int t = int(v);
  return t < 0 ? 0 : t > 255 ? 255 : t;
}

// Colours are weighted by their alphas, then divided by the resulting alpha to stay straight. With
// s at 200, alpha 255 and opacity 0.5, an opaque d of 100 becomes 150 (150.5 truncated), alpha
// 255; over a fully transparent d the colour is 200 and alpha 128.
void reference_blend(uint8_t *d, const uint8_t *s, float opacity) {
  const float a = (float(s[3]) / 255.0f) * opacity;
  if (a <= 0.0001f) return;
  const float da = float(d[3]) / 255.0f;
  float oa = da * (1.0f - a) + a;
  int alpha;
  if (oa > 1.0f) {
    alpha = 255;
    oa = 1.0f;
  } else if (!(oa > 0.0001f)) {
    return;
  } else {
    alpha = ref_byte(oa * 255.0f + 0.5f);
  }
  for (int k = 0; k < 3; ++k)
    d[k] = uint8_t(ref_byte((float(d[k]) * da * (1.0f - a) + float(s[k]) * a) / oa + 0.5f));
  d[3] = uint8_t(alpha);
}

std::string run_limited(const std::function<std::string()> &fn, size_t address_space,
                        unsigned seconds, bool *ok) {
  *ok = false;
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    close(fds[0]);
#if !defined(VELLUM_TEST_SHADOW_MEMORY)
    const rlimit mem = {address_space, address_space};
    setrlimit(RLIMIT_AS, &mem);
#else
    (void)address_space;
#endif
    const rlimit cpu = {seconds, seconds};
    setrlimit(RLIMIT_CPU, &cpu);
    alarm(seconds);
    const std::string msg = fn();
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(write(fds[1], msg.data(), msg.size()) == ssize_t(msg.size()) ? 0 : 3);
  }
  // The parent's write end must close, or the read loop would never see end of file. Reading comes
  // before waitpid because a child with more text than the pipe holds blocks until it is drained.
  close(fds[1]);
  std::string msg;
  char buf[1024];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, size_t(got));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child died (signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + ")";
  *ok = true;
  return msg;
}

}  // namespace vt
