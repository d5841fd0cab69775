// JPEG writer for RGBA images: baseline, any quality, 4:4:4, 4:2:2 or 4:2:0.
//
// Its output is byte for byte what stb_image_write 1.16 writes for
// stbi_write_jpg_to_func(func, ctx, w, h, 4, pixels, quality): the same
// headers, quantisation and Huffman tables, the same float colour
// conversion, chroma averaging and DCT (every operation in the same order,
// no fused multiply-add), the same rounding, the same replication of the
// last row and column into partial blocks, and alpha ignored. stb picks
// 4:2:0 at quality 90 and below and 4:4:4 above; either can be asked for at
// any quality, and 4:2:2 (not in stb) is written in the same style. What
// differs is the structure:
//   - four horizontally adjacent blocks (eight with AVX2, sixteen with
//     AVX-512) are converted, transformed and quantised together, one block
//     per vector lane, so each float operation of stb's scalar code runs
//     once for all of them (the compiler maps the vectors onto SSE2, AVX2,
//     AVX-512 or NEON, or onto scalar code; lane-wise float arithmetic is
//     IEEE arithmetic, so the bytes are the same on every machine); blocks
//     inside the image are loaded a row at a time and transposed into
//     lanes in registers; with subsampled chroma each
//     lane holds one MCU, and its chroma is averaged lane-wise too;
//   - quantisation rounds without branches and finds the non-zero
//     coefficients of each block as a bit mask;
//   - the Huffman coder writes each code and its value bits in one step (a
//     table of codes already shifted past their value bits) into a 64-bit
//     bit buffer held in registers, and writes whole 64-bit words, with the
//     0xFF stuffing checked eight output bytes at a time;
//   - the output goes into a memory buffer handed to the callback in large
//     chunks.
// Optimized Huffman tables and progressive scans are a lossless rewrite of
// that baseline stream by libjpeg (encode_jpeg_turbo.h), in builds that
// have it: the coefficients, and so the decoded pixels, stay the same.
//
// Nothing is mutable beyond the call's own stack and its heap buffers.
#ifndef VELLUM_ENCODE_JPEG_H
#define VELLUM_ENCODE_JPEG_H

#include <cstddef>
#include <cstdint>

namespace vellum {

// --- Fixed tables ----------------------------------------------------------

// Zigzag position of each coefficient in natural (row-major) order.
constexpr unsigned char kJpegZigZag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// The standard quantisation tables (natural order).
constexpr int kJpegLumaQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kJpegChromaQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The standard Huffman tables: code counts per length 1..16, then symbols.
constexpr unsigned char kJpegDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr unsigned char kJpegDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr unsigned char kJpegDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr unsigned char kJpegAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr unsigned char kJpegAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr unsigned char kJpegAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr unsigned char kJpegAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The quality the writer uses when a call does not choose one.
constexpr int kJpegQuality = 92;

// Quantiser of one table at a quality of 1..100 (stb's scaling), clamped
// to 1..255, in zigzag order as the DQT segment holds it.
struct jpeg_quant_table {
  unsigned char q[64];
};
constexpr jpeg_quant_table jpeg_make_quant(const int (&base)[64], int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  jpeg_quant_table t{};
  for (int i = 0; i < 64; ++i) {
    const int v = (base[i] * scale + 50) / 100;
    t.q[kJpegZigZag[i]] = static_cast<unsigned char>(v < 1 ? 1 : v > 255 ? 255 : v);
  }
  return t;
}

// Canonical Huffman codes (ITU T.81 annex C) of a table, by symbol.
struct jpeg_huffman {
  uint16_t code[256];
  uint8_t size[256];
};
constexpr jpeg_huffman jpeg_make_huffman(const unsigned char (&bits)[16], const unsigned char *values) {
  jpeg_huffman h{};
  unsigned code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < bits[len - 1]; ++i, ++k) {
      h.code[values[k]] = static_cast<uint16_t>(code++);
      h.size[values[k]] = static_cast<uint8_t>(len);
    }
    code <<= 1;
  }
  return h;
}
constexpr jpeg_huffman kJpegDcLuma = jpeg_make_huffman(kJpegDcLumaBits, kJpegDcValues);
constexpr jpeg_huffman kJpegDcChroma = jpeg_make_huffman(kJpegDcChromaBits, kJpegDcValues);
constexpr jpeg_huffman kJpegAcLuma = jpeg_make_huffman(kJpegAcLumaBits, kJpegAcLumaValues);
constexpr jpeg_huffman kJpegAcChroma = jpeg_make_huffman(kJpegAcChromaBits, kJpegAcChromaValues);

// Natural index of each zigzag position.
struct jpeg_index_table {
  unsigned char v[64];
};
constexpr jpeg_index_table jpeg_make_natural() {
  jpeg_index_table t{};
  for (int i = 0; i < 64; ++i) t.v[kJpegZigZag[i]] = static_cast<unsigned char>(i);
  return t;
}
constexpr jpeg_index_table kJpegNatural = jpeg_make_natural();

// --- The writer -------------------------------------------------------------

typedef void jpeg_write_func(void *context, void *data, int size);

// Output goes out in chunks of about this size; the buffer keeps room for a
// whole group of blocks beyond it (up to six blocks per lane, with 4:2:0;
// each block codes to at most 65 codes of at most 27 bits, doubled by
// stuffing in the worst case).
constexpr int kJpegMaxLanes = 16;
constexpr size_t kJpegChunk = size_t(1) << 18;
constexpr size_t kJpegGroupWorst = size_t(kJpegMaxLanes) * 6 * ((65 * 27 / 8 + 1) * 2 + 8);
constexpr size_t kJpegBuffer = kJpegChunk + kJpegGroupWorst;

#if defined(__x86_64__) && defined(__GNUC__)
#define JPEG_HAVE_AVX2_SCAN 1
// Asked on every write (no state is kept): AVX2, BMI1, BMI2 and LZCNT, and
// an operating system that saves the AVX registers.
bool jpeg_cpu_has_avx2();
// All that, AVX-512 F, BW, DQ and VL, and an operating system that saves
// the AVX-512 registers.
bool jpeg_cpu_has_avx512();
#endif

// What a write makes. The defaults are the 5-argument writer's output.
struct jpeg_options {
  int quality = kJpegQuality;  // 1..100
  int subsampling = 0;         // 444, 422, 420, or 0: stb's choice (4:2:0 at quality <= 90)
  bool optimize = false;       // optimal Huffman tables
  bool progressive = false;    // progressive scans (their tables are always optimal)
};

// Whether this build can write optimized or progressive JPEG (it has
// libjpeg).
bool jpeg_can_optimize();

// Writes `pixels` (width * height RGBA, rows top to bottom) as a JPEG file
// through `func`, which receives the bytes in order. `lanes` picks the scan
// (0: the fastest this processor runs; 4, 8 or 16: that one, if it can run).
// Returns 1, or 0 (with the error text set) when the size is not positive,
// an option is out of range or not in this build, or memory runs out; then
// nothing has been written.
int jpeg_write_rgba_lanes(jpeg_write_func *func, void *context, int width, int height,
                          const unsigned char *pixels, int lanes,
                          const jpeg_options &opt = jpeg_options());

// The same, with the fastest scan.
int jpeg_write_rgba(jpeg_write_func *func, void *context, int width, int height,
                    const unsigned char *pixels, const jpeg_options &opt);

// The same, with the default options.
int jpeg_write_rgba(jpeg_write_func *func, void *context, int width, int height,
                    const unsigned char *pixels);

// A baseline write fed band by band, top to bottom: the same bytes as
// jpeg_write_rgba with the same options (neither optimized nor progressive).
struct jpeg_band_writer;

// Starts the write (its headers are buffered). Returns NULL, with the error
// text set, when an option is out of range or asks for optimized or
// progressive output, or memory runs out.
jpeg_band_writer *jpeg_band_writer_open(jpeg_write_func *func, void *context, int width,
                                        int height, const jpeg_options &opt);

// Rows of one MCU row: 16 with 4:2:0, else 8. Every band but the last is a
// whole number of them.
int jpeg_band_writer_mcu_rows(const jpeg_band_writer *w);

// Codes the next `rows` rows (rows * width RGBA pixels at `pixels`). Returns
// 0 with the error text set when the count is not a whole number of MCU
// rows short of the end, or more than are left.
int jpeg_band_writer_put(jpeg_band_writer *w, const unsigned char *pixels, int rows);

// After the last band: ends the stream and hands over its last bytes.
// Returns 0 with the error text set when rows are missing.
int jpeg_band_writer_finish(jpeg_band_writer *w);

void jpeg_band_writer_free(jpeg_band_writer *w);

}  // namespace vellum

#endif
