// Rotation: the turn of the text canvas into the stamp, pixel by pixel
// from each stamp pixel's centre back into the canvas, and the part of the
// canvas that a part of the turned stamp reads.
#ifndef VELLUM_ROTATE_H
#define VELLUM_ROTATE_H

#include <cstdint>

#include "image.h"
#include "stamp.h"

namespace vellum {

// A turn of a W x H canvas by `angle` degrees (counter-clockwise as seen in
// the image) about its centre, into a stamp just large enough to hold it.
struct turn_plan {
  bool whole;        // a whole number of turns: the stamp is a copy of the canvas
  int out_w, out_h;  // the stamp's size
  double cs, sn;     // cosine and sine of the turn back into the canvas
  double cx, cy;     // canvas centre
  double ocx, ocy;   // stamp centre
};

// Plans the turn of a W x H canvas by `angle` degrees.
void plan_turn(int W, int H, float angle, turn_plan *t);

// Where the centre of stamp pixel (x, y) falls in the canvas, in canvas
// pixel indices.
inline void turn_back(const turn_plan &t, int x, int y, double *sx, double *sy) {
  const double dx = (x + 0.5) - t.ocx, dy = (y + 0.5) - t.ocy;
  *sx = ((t.cs * dx - t.sn * dy) + t.cx) - 0.5;
  *sy = ((t.sn * dx + t.cs * dy) + t.cy) - 0.5;
}

// Row addressing of a canvas held whole, and of a canvas part.
struct whole_rows {
  int64_t width;
  int64_t origin(int y) const { return y * width; }
};
struct part_rows {
  const int64_t *org;
  int top;
  int64_t origin(int y) const { return org[y - top]; }
};

// Computes the part of the turned stamp whose top-left is stamp pixel
// (left, top) and whose size is out's, into out (sized and allocated), from
// the canvas pixels at cp. Each stamp pixel maps its centre back into the
// canvas and blends the four canvas pixels around it by bilinear weights,
// averaged by alpha; every pixel is computed from its own full-stamp
// position, so a part equals that part of the whole stamp.
template <typename Rows>
void turn_part(const unsigned char *cp, Rows rows, int W, int H, const turn_plan &t, int left,
               int top, rgba_image *out);

// The canvas pixels that a part of the turned stamp reads. The centres of
// the part's pixels map into a parallelogram of the canvas, and a sample
// reads pixels less than 1.5 pixels from its position on each axis; the
// reach of 2 keeps that bound safe from rounding. Row by row this is a short
// span, so the part of a canvas is about as large as the part of the stamp,
// whatever the canvas's own size and the angle.
struct turn_reach {
  static constexpr double kReach = 2.0;
  bool corner_only;  // the mapping is not finite: every sample reads pixels 0..1 x 0..1
  double vx[4], vy[4];
  int top, rows;
};

// The rows of the canvas that the part `part` of the turned stamp reads.
turn_reach reach_of(const turn_plan &t, int H, const pixel_rect &part);

// The columns [lo, hi) of canvas row y that the part reads.
void reach_span(const turn_reach &q, int W, int y, int *lo, int *hi);

// Turns the whole canvas by `angle` degrees into a new stamp (the tests' and
// benchmarks' form of the turn). The canvas buffer is freed in every
// outcome. Returns 0 when the stamp cannot be allocated.
int rotate_stamp(rgba_image *canvas, float angle, rgba_image *stamp);

}  // namespace vellum

#endif
