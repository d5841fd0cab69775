// The band pipeline against a band decoder that hands out rows in uneven
// pieces (as a streaming decoder may stop short of what is asked) and one
// that fails midway. This program defines the decoder's functions itself,
// so the library copy's stb band source is not linked in.
#include "internals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace vellum {

// Piece sizes handed out in turn (each cut to what is asked), and the row
// after which a read fails (-1: never).
int g_pieces[4] = {8, 24, 5, 40};
int g_fail_after = -1;

struct jpeg_bands {
  unsigned char *pixels;
  int width, height, next, turn;
};

jpeg_bands *jpeg_bands_open(const unsigned char *data, size_t n, const char **why) {
  jpeg_bands *d = static_cast<jpeg_bands *>(VELLUM_MALLOC(sizeof(jpeg_bands)));
  int w = 0, h = 0, channels = 0;
  unsigned char *px = stb_decode_rgba(data, static_cast<int>(n), &w, &h, &channels);
  *d = {px, w, h, 0, 0};
  if (!d->pixels) {
    *why = stbi_failure_reason();
    VELLUM_FREE(d);
    return nullptr;
  }
  return d;
}
int jpeg_bands_width(const jpeg_bands *d) { return d->width; }
int jpeg_bands_height(const jpeg_bands *d) { return d->height; }
int jpeg_bands_read(jpeg_bands *d, unsigned char *out, size_t stride, int max_rows,
                    const char **why) {
  EXPECT_GE(max_rows, 16);
  if (g_fail_after >= 0 && d->next >= g_fail_after) {
    *why = "bad Huffman code";
    return -1;
  }
  const int rows = std::min({g_pieces[d->turn++ % 4], max_rows, d->height - d->next});
  const size_t row_bytes = size_t(d->width) * 4;
  for (int r = 0; r < rows; ++r)
    memcpy(out + size_t(r) * stride, d->pixels + size_t(d->next + r) * row_bytes, row_bytes);
  d->next += rows;
  return rows;
}
bool jpeg_bands_truncated(const jpeg_bands *) { return false; }
void jpeg_bands_close(jpeg_bands *d) {
  if (!d) return;
  VELLUM_FREE(d->pixels);
  VELLUM_FREE(d);
}

}  // namespace vellum

namespace {

using Bytes = std::vector<uint8_t>;

vt::Image photo(int w, int h) {
  vt::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.set(x, y, uint8_t(x * 7 + y), uint8_t(y * 3), uint8_t((x ^ y) * 5), 255);
  return img;
}

// The whole-image stages on the same input.
Bytes whole(const job &j, const Bytes &input) {
  unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(input.size()));
  memcpy(data, input.data(), input.size());
  rgba_image image = {0, 0, nullptr};
  int format = 0;
  EXPECT_EQ(decode_image(data, input.size(), nullptr, &image, &format), 1);
  heap_block owner(image.pixels);
  EXPECT_EQ(stamp_text(&image, j), 1);
  encode_options options;
  options.jpeg_subsampling = j.jpeg_subsampling;
  void *out = nullptr;
  size_t size = 0;
  EXPECT_EQ(encode_to_memory(&image, FMT_JPEG, nullptr, &options, &out, &size), 1);
  Bytes bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
  VELLUM_FREE(out);
  return bytes;
}

TEST(StreamDecoder, UnevenPiecesGiveTheWholeImagesBytes) {
  ASSERT_EQ(ensure_font_ready(), 1);
  vt::TempDir dir;
  // Widths whose bands are 16 rows (a piece may cross them) and longer.
  for (const int w : {20000, 1500, 33}) {
    for (const int subsampling : {444, 420}) {
      SCOPED_TRACE(testing::Message() << w << " " << subsampling);
      const int h = 123;
      ASSERT_TRUE(vt::write_jpg(dir / "in.jpg", photo(w, h), 90));
      const Bytes input = vt::read_bytes(dir / "in.jpg");
      job j;
      j.text = "band\nedges";
      j.position = VELLUM_POS_TILE;
      j.jpeg_subsampling = subsampling;
      void *out = nullptr;
      size_t size = 0;
      j.output_data = &out;
      j.output_size = &size;
      ASSERT_EQ(run_job_in_bands(j, input.data(), input.size()), 1) << vellum_last_error();
      const Bytes banded(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
      VELLUM_FREE(out);
      EXPECT_EQ(banded, whole(j, input));
    }
  }
}

TEST(StreamDecoder, AFailureMidwayIsTheInputsAndLeavesTheOldFile) {
  ASSERT_EQ(ensure_font_ready(), 1);
  vt::TempDir dir;
  const std::string in = dir / "in.jpg", out = dir / "out.jpg";
  ASSERT_TRUE(vt::write_jpg(in, photo(4000, 300), 90));
  ASSERT_TRUE(vt::write_text(out, "old"));
  const Bytes input = vt::read_bytes(in);
  job j;
  j.text = "x";
  j.input_path = in.c_str();
  j.output_path = out.c_str();
  g_fail_after = 100;  // after several bands have been encoded
  EXPECT_EQ(run_job_in_bands(j, input.data(), input.size()), 0);
  g_fail_after = -1;
  EXPECT_EQ(std::string(vellum_last_error()), "cannot decode image " + in + " (bad Huffman code)");
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_INPUT);
  EXPECT_EQ(vt::read_bytes(out), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(vt::list_dir(dir.path()), (std::vector<std::string>{"in.jpg", "out.jpg"}));
}

}  // namespace
