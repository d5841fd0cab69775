// Benchmarks of vellum's stages and whole operations on large images.
// Run: build/bench/vellum_bench [--benchmark_filter=...]
// Fixtures are synthesised in a temporary folder on first use.
#include "internals.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Times the library's stages one by one (decode, orient, encode, stamp, resample, rotate) and then
// its file and memory calls from end to end. The pictures come from synth with fixed seeds, so
// each run works on the same pixels, and the file benchmarks find them under the one folder that
// bench_dir makes per process. Each benchmark prepares its input before its timing loop, which
// keeps synthesis and fixture writing out of the figures. What stands inside the loop, including
// the freeing of results, is measured.
std::string bench_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/vellum-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

// A photo-like image: smooth gradients with some texture, so JPEG sizes
// and decode times are realistic.
rgba_image synth(int w, int h, unsigned seed) {
  // The caller owns the pixels and releases them with free().
  rgba_image img = {w, h, static_cast<unsigned char *>(malloc(size_t(w) * h * 4))};
  unsigned s = seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      // Takes bits 16 to 19 of the generator, giving noise from -8 to 7. At x = 0 a noise of -8
      // puts red below zero, and at the right edge 254 + 7 passes 255, hence the clamping.
      const int n = int((s >> 16) & 15) - 8;
      unsigned char *p = img.pixels + (size_t(y) * w + x) * 4;
      p[0] = clamp_channel(x * 255 / w + n);
      p[1] = clamp_channel(y * 255 / h + n);
      p[2] = clamp_channel(((x ^ y) & 255) / 2 + 64 + n);
      p[3] = 255;
    }
  }
  return img;
}

std::string fixture_jpeg(int w, int h, const char *name) {
  std::string path = bench_dir() + "/" + name;
  // The name alone decides whether the file is reused, not the size, so a name must stay tied to
  // one width and height.
  if (access(path.c_str(), F_OK) != 0) {
    rgba_image img = synth(w, h, 7);
    save_image(path.c_str(), &img, FMT_JPEG);
    free(img.pixels);
  }
  return path;
}

constexpr int kW = 4896, kH = 3264;  // 16 megapixels

// A 1000 x 1000 stamp with a soft alpha ramp.
rgba_image make_stamp() {
  rgba_image st = synth(1000, 1000, 3);
  // The ramp runs on across rows: 1000 % 256 is 232, so row 1 starts at alpha 232 and row 2 at
  // 208. The stamp thus mixes transparent, partial and opaque pixels in every row.
  for (int i = 0; i < 1000 * 1000; ++i) st.pixels[i * 4 + 3] = static_cast<unsigned char>(i % 256);
  return st;
}

void BM_Decode16MP(benchmark::State &state) {
  const std::string in = fixture_jpeg(kW, kH, "photo16.jpg");
  for (auto _ : state) {
    rgba_image img;
    int fmt;
    load_image(in.c_str(), &img, &fmt);
    free(img.pixels);
  }
}

// Turning a decoded 16-megapixel photo upright, by EXIF orientation
// (2 to 4 mirror in place; 5 to 8 turn into a new buffer).
void BM_Orient16MP(benchmark::State &state) {
  rgba_image img = synth(kW, kH, 7);
  for (auto _ : state) {
    // The result of one pass is the input of the next. For 6 and 8 the sides swap, so passes
    // alternate between 4896 x 3264 and 3264 x 4896, and the final free() must take the pointer as
    // last updated.
    orient_upright(&img.pixels, &img.width, &img.height, static_cast<int>(state.range(0)));
    benchmark::ClobberMemory();
  }
  free(img.pixels);
}

void BM_Encode16MPJpeg(benchmark::State &state) {
  rgba_image img = synth(kW, kH, 7);
  const std::string out = bench_dir() + "/out16.jpg";
  for (auto _ : state) save_image(out.c_str(), &img, FMT_JPEG);
  free(img.pixels);
}

void BM_Stamp1000OnCorner(benchmark::State &state) {
  rgba_image img = synth(kW, kH, 7), st = make_stamp();
  for (auto _ : state) {
    // Passes stamp the same photo again instead of a fresh copy, so no 64 MB copy enters the
    // timing.
    apply_watermark(&img, &st, VELLUM_POS_BOTTOM_RIGHT, 0.5f);
    benchmark::ClobberMemory();
  }
  free(img.pixels);
  free(st.pixels);
}

void BM_Stamp1000Tiled(benchmark::State &state) {
  rgba_image img = synth(kW, kH, 7), st = make_stamp();
  for (auto _ : state) {
    apply_watermark(&img, &st, VELLUM_POS_TILE, 0.5f);
    benchmark::ClobberMemory();
  }
  free(img.pixels);
  free(st.pixels);
}

void BM_Resample1000To1500(benchmark::State &state) {
  rgba_image st = make_stamp();
  // The target size sets the scale, here 1.5 each way, or 2.25 times the pixels.
  rgba_image out = {1500, 1500, static_cast<unsigned char *>(calloc(1500 * 1500, 4))};
  for (auto _ : state) {
    resample_alpha_bilinear(&st, &out);
    benchmark::ClobberMemory();
  }
  free(st.pixels);
  free(out.pixels);
}

void BM_RotateText30(benchmark::State &state) {
  // Called ahead of the loop so that preparing the font is not timed.
  ensure_font_ready();
  for (auto _ : state) {
    rgba_image canvas, stamp;
    make_text_canvas("(c) 2026 Example Photo\nAll rights reserved", 48, 255, 255, 255, &canvas);
    rotate_stamp(&canvas, 30.0f, &stamp);
    free(stamp.pixels);
  }
}

void BM_VellumImage16MP(benchmark::State &state) {
  const std::string in = fixture_jpeg(kW, kH, "photo16.jpg");
  const std::string mark = bench_dir() + "/mark.png";
  rgba_image st = make_stamp();
  // PNG keeps the alpha ramp, which a JPEG would drop.
  save_image(mark.c_str(), &st, FMT_PNG);
  free(st.pixels);
  const std::string out = bench_dir() + "/out_image.jpg";
  for (auto _ : state)
    vellum_image(in.c_str(), out.c_str(), mark.c_str(), static_cast<int>(state.range(0)), 0.5f, 1.0f);
}

// The same photo as in BM_VellumImage16MP, decoded and encoded with no stamp, as a baseline for
// it.
void BM_DecodeEncode16MP(benchmark::State &state) {
  const std::string in = fixture_jpeg(kW, kH, "photo16.jpg");
  const std::string out = bench_dir() + "/out_plain.jpg";
  for (auto _ : state) {
    rgba_image img;
    int fmt;
    load_image(in.c_str(), &img, &fmt);
    save_image(out.c_str(), &img, FMT_JPEG);
    free(img.pixels);
  }
}

// Uses the text, size and angle of BM_RotateText30, so the two figures can be compared.
void BM_VellumTextRotatedTiled16MP(benchmark::State &state) {
  const std::string in = fixture_jpeg(kW, kH, "photo16.jpg");
  const std::string out = bench_dir() + "/out_text.jpg";
  for (auto _ : state)
    vellum_text(in.c_str(), out.c_str(), "(c) 2026 Example Photo\nAll rights reserved", 48,
                VELLUM_POS_TILE, 0.5f, 30.0f, 255, 255, 255);
}

// 50 JPEGs of 2 megapixels: one batch against 50 single calls.
std::string batch_input() {
  static std::string dir = [] {
    std::string d = bench_dir() + "/batch_in";
    mkdir(d.c_str(), 0755);
    // 1732 x 1155 is 2,000,460 pixels. One picture is saved under 50 names, so every file costs
    // the same to decode.
    rgba_image img = synth(1732, 1155, 11);
    for (int i = 0; i < 50; ++i) {
      std::string p = d + "/img" + std::to_string(i) + ".jpg";
      save_image(p.c_str(), &img, FMT_JPEG);
    }
    free(img.pixels);
    return d;
  }();
  return dir;
}

void BM_Batch50x2MP(benchmark::State &state) {
  const std::string in = batch_input(), out = bench_dir() + "/batch_out";
  for (auto _ : state) vellum_batch(in.c_str(), out.c_str(), "(c) 2026 Example", 32, 4, 0.5f);
}

void BM_Text50x2MP(benchmark::State &state) {
  const std::string in = batch_input(), out = bench_dir() + "/batch_out2";
  // If the function runs again the folder already exists, and the ignored mkdir failure does no
  // harm.
  mkdir(out.c_str(), 0755);
  for (auto _ : state) {
    // One iteration covers all 50 files, as in BM_Batch50x2MP; divide by 50 for the time per
    // image.
    for (int i = 0; i < 50; ++i) {
      const std::string name = "/img" + std::to_string(i) + ".jpg";
      vellum_text((in + name).c_str(), (out + name).c_str(), "(c) 2026 Example", 32, 4, 0.5f,
                  0.0f, 255, 255, 255);
    }
  }
}

// The settings calls on one 2-megapixel JPEG: from a file into a file, and
// from bytes in memory into memory (the web backend's case).
void BM_StampFile2MP(benchmark::State &state) {
  const std::string in = batch_input() + "/img0.jpg", out = bench_dir() + "/stamp_file.jpg";
  vellum_settings *s = vellum_settings_new();
  vellum_set(s, "text", "(c) 2026 Example");
  for (auto _ : state) vellum_stamp_file(s, in.c_str(), out.c_str());
  vellum_settings_free(s);
}

void BM_StampMemory2MP(benchmark::State &state) {
  const std::string in = batch_input() + "/img0.jpg";
  size_t n = 0;
  // Read once before the loop, so the timing holds no file input.
  unsigned char *bytes = read_input_file(in.c_str(), &n);
  vellum_settings *s = vellum_settings_new();
  vellum_set(s, "text", "(c) 2026 Example");
  for (auto _ : state) {
    void *out = nullptr;
    size_t size = 0;
    vellum_stamp_memory(s, bytes, n, &out, &size);
    // Each pass releases its own result, through the library's vellum_free, while the input bytes
    // go back through free().
    vellum_free(out);
  }
  vellum_settings_free(s);
  free(bytes);
}

}  // namespace

BENCHMARK(BM_Decode16MP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Orient16MP)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode16MPJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEncode16MP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stamp1000OnCorner)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stamp1000Tiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample1000To1500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotateText30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VellumImage16MP)->Arg(VELLUM_POS_BOTTOM_RIGHT)->Arg(VELLUM_POS_TILE)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VellumTextRotatedTiled16MP)->Unit(benchmark::kMillisecond);
// Fixes the count at three passes instead of letting the benchmark library choose one, since a
// pass handles 50 images.
BENCHMARK(BM_Batch50x2MP)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Text50x2MP)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StampFile2MP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StampMemory2MP)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
