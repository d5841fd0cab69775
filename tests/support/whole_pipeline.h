// The job's whole-image stages, in the order run_job runs them without bands
// (decode and turn, shrink, stamp, encode), into memory: what the band runs'
// output is compared with.
#ifndef VELLUM_WHOLE_PIPELINE_H
#define VELLUM_WHOLE_PIPELINE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "internals.h"
#include "test_support.h"

namespace vt {

inline std::vector<uint8_t> whole_pipeline(const job &j, const std::vector<uint8_t> &input,
                                           int out_format) {
  unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(input.size()));
  memcpy(data, input.data(), input.size());
  rgba_image image = {0, 0, nullptr};
  int format = 0;
  color_profile profile;
  kept_metadata kept;
  // A template is filled as run_job fills it, from the input's EXIF block.
  const bool templated = j.mark == mark_kind::text && j.use_template;
  exif_copy exif;
  EXPECT_EQ(decode_image(data, input.size(), nullptr, &image, &format, &profile, j.auto_orient,
                         j.metadata, &kept, templated ? &exif : nullptr),
            1);
  heap_block owner(image.pixels);
  int w = image.width, h = image.height;
  if (j.max_width || j.max_height)
    fit_within(image.width, image.height, j.max_width, j.max_height, &w, &h);
  if (w != image.width || h != image.height) {
    owner.p = nullptr;
    EXPECT_EQ(shrink_image(&image, w, h), 1);
    owner.p = image.pixels;
  }
  EXPECT_EQ(ensure_font_ready(), 1);
  job stamped = j;
  char *expanded = nullptr;
  if (templated) {
    template_input in;
    in.exif = exif.p;
    in.exif_size = exif.n;
    in.path = j.input_path;
    in.width = image.width;
    in.height = image.height;
    EXPECT_EQ(template_expand(j.text, in, &expanded), 1);
    stamped.text = expanded;
  }
  heap_block expanded_owner(expanded);
  if (!(templated && expanded && expanded[0] == '\0')) {
    EXPECT_EQ(j.mark == mark_kind::text ? stamp_text(&image, stamped) : stamp_logo(&image, stamped),
              1);
  }
  if (j.flatten && out_format == FMT_JPEG) flatten_onto(&image, j.background);
  encode_options options;
  options.jpeg_quality = j.jpeg_quality;
  options.jpeg_subsampling = j.jpeg_subsampling;
  options.metadata = &kept;
  void *out = nullptr;
  size_t size = 0;
  EXPECT_EQ(encode_to_memory(&image, out_format, &profile, &options, &out, &size), 1);
  std::vector<uint8_t> bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
  VELLUM_FREE(out);
  return bytes;
}

// Why this build cannot run `input` in bands, or null: the PNG row reader
// needs zlib, so without it (VELLUM_WITH_ZLIB=OFF) a PNG is decoded whole.
inline const char *no_bands_for(const std::vector<uint8_t> &input) {
#if VELLUM_HAVE_ZLIB
  (void)input;
  return nullptr;
#else
  return sniff_format(input.data(), input.size(), nullptr) == FMT_PNG
             ? "this build has no zlib: a PNG is decoded whole, not in bands"
             : nullptr;
#endif
}

// True, with the test marked skipped (its other cases still run), when this
// build cannot run `input` in bands.
inline bool skip_without_bands(const std::vector<uint8_t> &input) {
  const char *why = no_bands_for(input);
  if (why) [why] { GTEST_SKIP() << why; }();
  return why != nullptr;
}

// True, with the test marked skipped, when this build cannot write `format`.
inline bool skip_unwritable(int format) {
  const char *why = format_unwritable(format);
  if (why) [why] { GTEST_SKIP() << why; }();
  return why != nullptr;
}

// The job on the input's bytes into memory through `run` (a call taking the
// job: run_job, or a band run): *rc is its result, and the bytes are its
// output when that is 1 (else empty).
template <class Run>
std::vector<uint8_t> run_into_memory(job j, const std::vector<uint8_t> &input, Run run,
                                     int *rc) {
  void *out = nullptr;
  size_t size = 0;
  j.input_data = input.data();
  j.input_size = input.size();
  j.output_path = nullptr;
  j.output_data = &out;
  j.output_size = &size;
  clear_err();
  *rc = run(static_cast<const job &>(j));
  if (*rc != 1) return {};
  std::vector<uint8_t> bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
  VELLUM_FREE(out);
  return bytes;
}

// The job run in bands into memory: *rc is the band run's result.
inline std::vector<uint8_t> banded(job j, const std::vector<uint8_t> &input, int *rc) {
  return run_into_memory(
      j, input, [&input](const job &k) { return run_job_in_bands(k, input.data(), input.size()); },
      rc);
}

// The job run in bands from a file into the file `name` in `dir`, which is
// then read back (empty when nothing was written); *rc as above.
inline std::vector<uint8_t> banded_file(job j, const std::vector<uint8_t> &input,
                                        const TempDir &dir, const char *name, int *rc) {
  const std::string in = dir / "in", out = dir / name;
  EXPECT_TRUE(write_bytes(in, input));
  j.input_path = in.c_str();
  j.output_path = out.c_str();
  *rc = run_job_in_bands(j, input.data(), input.size());
  std::vector<uint8_t> bytes = read_bytes(out);
  unlink(out.c_str());
  unlink(in.c_str());
  return bytes;
}

}  // namespace vt

#endif
