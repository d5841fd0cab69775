#include "probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "image_metadata.h"

// Only the header readers are used; the decoders come along unused.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ASSERT(x) ((void)0)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include "stb_image.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tool {

bool probe_size(const std::string &path, int *width, int *height) {
  // The whole file, as the library reads it: the orientation tag may sit
  // anywhere before the pixels. Read, not mapped, so that a file truncated
  // meanwhile cannot fault the process.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > INT_MAX) {
    close(fd);
    return false;
  }
  std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = read(fd, data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  if (got < data.size()) return false;
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_memory(data.data(), static_cast<int>(got), &w, &h, &channels) != 1 ||
      w <= 0 || h <= 0)
    return false;
  // The library turns the pixels upright on load; a quarter turn swaps the
  // sides.
  if (exif_orientation(data.data(), got) >= 5) std::swap(w, h);
  *width = w;
  *height = h;
  return true;
}

}  // namespace tool
