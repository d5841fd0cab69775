// Stamp effects: a stroke, a shadow and a box drawn with the text (a logo
// takes the shadow) into one RGBA stamp, and the automatic colour of each
// copy. The stamp is then turned, placed and tiled as a plain one is, and
// again only its part that lands on the image is made.
//
// The stamp (the "effects canvas", EW x EH) holds the text canvas (or the
// logo as placed) at (ox, oy), and around it whatever the effects reach:
//
//   fill    the text's coverage C (0 to 1) in `color`
//   stroke  S = max(C, clamp(r + 1 - d, 0, 1)), d the distance from the
//           pixel to the nearest pixel of coverage >= 128/255 (exact
//           Euclidean distance between pixel centres), r the stroke width
//   shadow  the silhouette (S with a stroke, else C; a logo's alpha) moved
//           by the offset and blurred by three box blurs of radius
//           round(BLUR / 2) across and then down (close to a Gaussian of
//           sigma BLUR / 2), times shadow-opacity
//   box     a rectangle padded around the text's lines (the text canvas
//           less its 4-pixel margins), its corners rounded by box-radius,
//           its edge covered by clamp(0.5 - signed distance, 0, 1), times
//           box-opacity
//
// composited bottom to top (box, shadow, stroke, fill; a logo: shadow,
// logo) with the "over" operator in 32-bit float, premultiplied, each
// channel then divided by the alpha and rounded by to_byte.
//
// Automatic colour (color=auto): the fill of each copy is black or white,
// the stroke the other (unless stroke-color is given; the stroke width is
// 6% of the text size, at least 1 pixel, unless stroke is given). The choice
// reads the image under the copy: the mean of the WCAG 2 relative luminance
// Y = 0.2126 R + 0.7152 G + 0.0722 B (each channel linearised by the sRGB
// curve: c / 12.92 up to 0.04045, else ((c + 0.055) / 1.055)^2.4) of the
// image pixels under the copy, each weighted by the copy's alpha times the
// pixel's. White has the contrast ratio 1.05 / (Y + 0.05), black
// (Y + 0.05) / 0.05; the higher wins, white when they tie: white exactly when
// (Y + 0.05)^2 <= 0.0525, i.e. Y <= 0.17913. An image with no opaque pixel
// under the copy counts as black (Y = 0).
#ifndef VELLUM_STAMP_EFFECTS_H
#define VELLUM_STAMP_EFFECTS_H

#include <cstdint>

#include "image.h"
#include "job.h"
#include "stamp.h"
#include "text.h"

namespace vellum {

// Caps of the effect sizes, in pixels, whatever a percentage resolves to:
// the stamp grows by at most a few thousand pixels on each side.
constexpr float kMaxStroke = 200.0f;
constexpr int kMaxShadowOffset = 1000;
constexpr int kMaxShadowBlur = 200;
constexpr int kMaxBoxPadding = 1000;

// The effects of one stamp, resolved to pixels, and where everything lies
// on its canvas.
struct fx_layout {
  bool text = true;         // else a logo, whose pixels carry their own colours
  float stroke = 0;         // width r in pixels; 0: none
  int reach = 0;            // how far the stroke reaches past the ink: ceil(r) + 1
  bool shadow = false;
  int sx = 0, sy = 0;       // shadow offset
  int blur = 0;             // radius b of each box blur
  float shadow_alpha = 1;
  bool box = false;
  int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;  // the box on the canvas
  float radius = 0;
  float box_alpha = 1;
  bool auto_color = false;
  unsigned char fill[3] = {255, 255, 255}, stroke_rgb[3] = {0, 0, 0};
  unsigned char shadow_rgb[3] = {0, 0, 0}, box_rgb[3] = {0, 0, 0};
  bool stroke_fixed = false;  // the stroke colour was given (else the fill's opposite with auto)
  int W = 0, H = 0;           // the text canvas, or the logo as placed
  int ox = 0, oy = 0;         // its top-left on the effects canvas
  int EW = 0, EH = 0;         // the effects canvas
};

// Plans the effects of a text of text size `size` whose canvas is W x H, or
// of a logo of W x H (text false). Returns 0 when the canvas would exceed
// the limits of text.h.
int plan_effects(const stamp_fx &fx, const int color[3], bool text, int size, int W, int H,
                 fx_layout *L);

// What the stamp is drawn from: the text (its canvas's coverage) or the
// logo's pixels as placed (mark resampled to W x H).
struct fx_source {
  const char *text = nullptr;
  const text_metrics *m = nullptr;
  const rgba_image *mark = nullptr;
};

// Composes the rectangle [x0, x1) x [y0, y1) of the effects canvas into
// out[0] (and, with automatic colour, the black-filled copy into out[1]):
// RGBA images of the rectangle's size that it allocates. The white-filled
// (or only) copy is out[0]. Returns 0 when memory runs out (nothing is
// left allocated).
int compose_effects(const fx_layout &L, const fx_source &src, const pixel_rect &r,
                    rgba_image out[2]);

// The WCAG relative luminance of an sRGB colour, and the automatic colour's
// choice for a mean luminance.
float relative_luminance(unsigned char r, unsigned char g, unsigned char b);
inline bool auto_picks_white(double y) { return (y + 0.05) * (y + 0.05) <= 0.0525; }

// Whether the job's stamp has effects; a logo's only effect is the shadow.
inline bool has_effects(const job &j) { return j.fx.any(); }

// Stamps the text with its effects (stamp_text's path when has_effects):
// the metrics are of the text at `font_size`. Returns 0 with the message set.
int stamp_text_effects(rgba_image *image, const job &j, const text_metrics &m, int font_size);

// Stamps the logo `mark`, placed at sw x sh, with its shadow. Returns 0 with
// the message set.
int stamp_logo_effects(rgba_image *image, const job &j, const rgba_image &mark, int sw, int sh);

// The effects stamp made for an image of width x height, ready to blend
// band by band (stamp.h's stamp_part): its part that lands, as
// stamp_text_effects and stamp_logo_effects make it. With automatic colour
// it holds both colours and every copy is white-filled until
// auto_color_sums has read the image. Return 0 with the message set.
int prepare_text_effects_stamp(int width, int height, const job &j, const text_metrics &m,
                               int font_size, stamp_part *out);
int prepare_logo_effects_stamp(int width, int height, const job &j, const rgba_image &mark,
                               int sw, int sh, stamp_part *out);

// The automatic colour's choice of each copy, read band by band from the
// image before it is stamped: each copy's sums are those of the whole image
// (the same terms added in the same order, row by row and left to right
// within each row), and copies never overlap, so each copy takes the colour
// it takes on the whole image. Bands come in order, top to bottom.
struct auto_color_sums {
  stamp_part *s = nullptr;
  int width = 0, height = 0;
  copy_grid g = {};
  int64_t row = -1;       // the copy row whose sums are open
  double *sum = nullptr;  // its sums and weights, two for each copy of the row
  int64_t end = 0;        // the rows below this are under no copy
  bool chosen = false;    // every copy has its colour: no more rows are needed
  auto_color_sums() = default;
  ~auto_color_sums() { VELLUM_FREE(sum); }
  auto_color_sums(const auto_color_sums &) = delete;
  auto_color_sums &operator=(const auto_color_sums &) = delete;
};

// Starts the sums on an image of width x height for the stamp `s` (with
// automatic colour; it outlives them). Returns 0 when memory runs out.
int auto_color_begin(int width, int height, stamp_part *s, auto_color_sums *acc);

// Adds rows [band_y, band_y + band.height) of the image, as decoded, and
// sets the choice of every copy whose last row they hold.
void auto_color_add(auto_color_sums *acc, const rgba_image &band, int band_y);

}  // namespace vellum

#endif
