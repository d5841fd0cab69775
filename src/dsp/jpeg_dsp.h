// The JPEG decoder's pixel kernels: the inverse DCT, the 2x2 chroma
// upsampling and the YCbCr to RGBA conversion, each giving exactly the bytes
// of the kernels stb_image runs in this build (its SSE2 ones on x86-64).
// One table per instruction set (portable, SSE2, AVX2); jpeg_dsp_best()
// picks one by a CPU check, and the tests run each.
#ifndef VELLUM_DSP_JPEG_DSP_H
#define VELLUM_DSP_JPEG_DSP_H

namespace vellum {

struct jpeg_dsp {
  // 8x8 inverse DCT of dequantised coefficients (16-byte aligned) into an
  // 8x8 block of samples `stride` bytes apart; coefficients may be anything.
  void (*idct)(unsigned char *out, int stride, const short *coeffs);
  // The same transform of a block whose only non-zero coefficient is the
  // first, `dc`: a block of one value.
  void (*idct_dc)(unsigned char *out, int stride, int dc);
  // stb's "fancy" 2x2 upsampling of one row: `w` samples of the nearer and
  // the farther source row in, 2 * w samples out.
  void (*upsample_hv2)(unsigned char *out, const unsigned char *near, const unsigned char *far,
                       int w);
  // `count` pixels of YCbCr to RGBA, alpha 255.
  void (*ycc_rgba)(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                   const unsigned char *cr, int count);
  // Two blocks' inverse DCT, each as idct gives it.
  void (*idct2)(unsigned char *out0, int stride0, const short *coeffs0, unsigned char *out1,
                int stride1, const short *coeffs1);
};

// idct2 for a table whose transform takes one block at a time.
template <void (*Idct)(unsigned char *, int, const short *)>
void idct_each(unsigned char *out0, int stride0, const short *coeffs0, unsigned char *out1,
               int stride1, const short *coeffs1) {
  Idct(out0, stride0, coeffs0);
  Idct(out1, stride1, coeffs1);
}

const jpeg_dsp &jpeg_dsp_scalar();
#if defined(__x86_64__) || defined(__i386__)
const jpeg_dsp &jpeg_dsp_sse2();
// Only where jpeg_cpu_has_avx2_kernels() says the CPU runs it.
const jpeg_dsp &jpeg_dsp_avx2();
bool jpeg_cpu_has_avx2_kernels();
#endif
// The fastest table this CPU runs.
const jpeg_dsp &jpeg_dsp_best();

}  // namespace vellum

#endif
