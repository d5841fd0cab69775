// Stamp: placement and blending. Where the copies of a stamp go on the
// image (a corner, the centre or a tiled grid, with the margins), which part
// of a stamp can land, and the alpha blend of each copy.
#ifndef VELLUM_STAMP_H
#define VELLUM_STAMP_H

#include <cstdint>

#include "image.h"
#include "job.h"

namespace vellum {

// The margin between a stamp and the image's edge on an axis of size d,
// when the call sets none.
int axis_margin(int d);

// Near and far placement offsets of a stamp of size s on an axis of size d,
// with margin m (-1: axis_margin(d)). A stamp that does not fit between two
// margins is centred; one larger than the axis starts at 0.
void axis_offsets(int d, int s, int *near_off, int *far_off, int m = -1);

// Where the copies of a stamp go: a VELLUM_POS_* or POS_* code, the margins
// in pixels (-1: axis_margin of each side), and the gap between tiles
// (unset: 20 pixels for stamps up to 40 on that axis, else half the stamp;
// a percentage is of the stamp's size on each axis).
struct placement {
  int position = VELLUM_POS_BOTTOM_RIGHT;
  int margin_x = -1, margin_y = -1;
  length tile_gap;
};

// The placement of a job's stamp on an image of w x h: its margins
// resolved against the image's shorter side.
placement placement_of(const job &j, int w, int h);

// Alpha-blends one copy of the stamp with its top-left at (x, y), clipped to
// the destination; opacity is in (0, 1].
void stamp_one(rgba_image *dst, const rgba_image *stamp, int x, int y, float opacity);

// A rectangle of stamp pixels.
struct pixel_rect {
  int x0, y0, x1, y1;  // columns [x0, x1), rows [y0, y1)
};

// The part of a stamp of sw x sh that can reach a destination of w x h for
// a position code: only these pixels of a stamp ever need computing.
pixel_rect landing_rect(int w, int h, int sw, int sh, const placement &where);
inline pixel_rect landing_rect(int w, int h, int sw, int sh, int position) {
  placement p;
  p.position = position;
  return landing_rect(w, h, sw, sh, p);
}

// Blends a stamp of sw x sh by position code, given only its part `part`,
// whose top-left pixel is stamp pixel (part_x, part_y). The part must hold
// every stamp pixel that lands (see landing_rect); the stamp itself with
// part (0, 0) is the plain case.
void apply_watermark_part(rgba_image *dst, int sw, int sh, const rgba_image *part, int part_x,
                          int part_y, const placement &where, float opacity);
inline void apply_watermark_part(rgba_image *dst, int sw, int sh, const rgba_image *part,
                                 int part_x, int part_y, int position, float opacity) {
  placement p;
  p.position = position;
  apply_watermark_part(dst, sw, sh, part, part_x, part_y, p, opacity);
}

// The copies of a stamp of sw x sh on a destination of w x h: their
// top-left corners x0 + i * xstep (i < xcount) by y0 + k * ystep (k < ycount),
// blended row by row, left to right. Copies never overlap.
struct copy_grid {
  int64_t x0, xstep, xcount, y0, ystep, ycount;
};
copy_grid copies_of(int w, int h, int sw, int sh, const placement &where);

// A stamp made for an image of a known size, ready to blend: its full size,
// the part of it that lands (owned), where its copies go and how strongly.
struct stamp_part {
  int sw = 0, sh = 0;
  rgba_image part = {0, 0, nullptr};
  int part_x = 0, part_y = 0;  // stamp pixel of the part's top-left
  placement where;
  float opacity = 0.0f;
  // Automatic colour: the black-filled part beside `part` (the white-filled
  // one), and each copy's choice, copy rows first (1: `part`, 0: `dark`),
  // read from the image before any band is stamped (stamp_effects.h).
  rgba_image dark = {0, 0, nullptr};
  unsigned char *light = nullptr;
  stamp_part() = default;
  ~stamp_part() {
    VELLUM_FREE(part.pixels);
    VELLUM_FREE(dark.pixels);
    VELLUM_FREE(light);
  }
  stamp_part(const stamp_part &) = delete;
  stamp_part &operator=(const stamp_part &) = delete;
};

// Blends the stamp onto rows [band_y, band_y + band->height) of an image
// band->width wide and full_h high, held in `band`: each pixel comes out as
// when the whole image is blended at once.
void apply_stamp_band(rgba_image *band, int full_h, int band_y, const stamp_part &s);

// Blends the whole stamp by position code.
void apply_watermark(rgba_image *dst, const rgba_image *stamp, int position, float opacity);
void apply_watermark(rgba_image *dst, const rgba_image *stamp, const placement &where,
                     float opacity);

}  // namespace vellum

#endif
