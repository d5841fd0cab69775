#include "job.h"

#include "decode.h"
#include "font.h"
#include "formats.h"
#include "logo.h"
#include "text.h"
#include "write.h"

namespace vellum {

int run_job(const job &j) {
  if (j.mark == mark_kind::text && !ensure_font_ready()) return 0;

  // Read and decode the input, with the colour profile it carries.
  rgba_image image = {0, 0, nullptr};
  int input_format = FMT_PNG;
  color_profile profile;
  if (!load_image(j.input_path, &image, &input_format, &profile)) return 0;
  heap_block image_owner(image.pixels);

  // Stamp.
  if (!(j.mark == mark_kind::text ? stamp_text(&image, j) : stamp_logo(&image, j))) return 0;

  // Encode and write, in the format the output's name asks for.
  const int out_format = format_from_path(j.output_path, input_format);
  return save_image(j.output_path, &image, out_format, &profile);
}

}  // namespace vellum
