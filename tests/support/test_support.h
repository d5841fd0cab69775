// Shared helpers for vellum's tests: temporary folders, image fixtures and
// decoding of written files.
#ifndef VELLUM_TEST_SUPPORT_H
#define VELLUM_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// AddressSanitizer and ThreadSanitizer reserve huge shadow mappings, so an
// address-space limit (RLIMIT_AS) cannot be combined with them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELLUM_TEST_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELLUM_TEST_SHADOW_MEMORY 1
#endif
#endif

namespace vt {

// An RGBA image in memory (straight alpha, rows top to bottom).
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;  // width * height * 4

  Image() = default;
  Image(int w, int h, uint32_t rgba = 0) : width(w), height(h), px(size_t(w) * h * 4) {
    fill(rgba);
  }
  void fill(uint32_t rgba);  // 0xRRGGBBAA
  uint8_t *at(int x, int y) { return &px[(size_t(y) * width + x) * 4]; }
  const uint8_t *at(int x, int y) const { return &px[(size_t(y) * width + x) * 4]; }
  void set(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  uint32_t rgba(int x, int y) const;  // 0xRRGGBBAA
};

// A fresh folder under $TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writers for fixtures (PNG keeps pixels exactly; JPEG quality 100).
bool write_png(const std::string &path, const Image &img);
bool write_bmp(const std::string &path, const Image &img);
bool write_jpg(const std::string &path, const Image &img, int quality = 100);
bool write_tga(const std::string &path, const Image &img);

// Decodes any file stb_image reads, as RGBA. Returns false when it cannot.
bool read_image(const std::string &path, Image *out);

// zlib streams, with stb's coder: deflate, and inflate (false on a bad stream).
std::vector<uint8_t> zlib_deflate(const std::vector<uint8_t> &data);
bool zlib_inflate(const std::vector<uint8_t> &z, std::vector<uint8_t> *out);

bool file_exists(const std::string &path);
std::vector<uint8_t> read_bytes(const std::string &path);
bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);
bool write_text(const std::string &path, const std::string &text);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);

// First bytes of a file identify what was written.
enum class Magic { None, Jpeg, Png, Bmp };
Magic file_magic(const std::string &path);

// The documented arithmetic, written out independently of the library for
// expected values (compiled with -ffp-contract=off).
// A float value already offset by 0.5, truncated and clamped to 0..255.
int ref_byte(float v);
// Source-over of one straight-alpha stamp pixel s onto d, opacity in (0, 1].
void reference_blend(uint8_t *d, const uint8_t *s, float opacity);

// Runs fn in a forked child limited to `address_space` bytes of address
// space (not applied under a sanitizer's shadow memory), `seconds` of CPU
// and as many of wall time, and returns what fn returned there. A child
// that dies or cannot report makes *ok false and the text says why.
std::string run_limited(const std::function<std::string()> &fn, size_t address_space,
                        unsigned seconds, bool *ok);

}  // namespace vt

#endif
