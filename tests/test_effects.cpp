// Stroke, shadow, box and automatic colour (stamp_effects.h), pixel for
// pixel: a reference built here from the documented rules (brute-force
// distances and window sums over the whole stamp) against the library's
// parts, and through the whole stamp: turned, tiled, and for a logo.
#include "internals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stamp_effects.h"
#include "test_support.h"

namespace {

// The effects of one case, in pixels, as the reference takes them.
struct Fx {
  // A stroke of 0 means no outline: reference() then adds no margin for one and leaves the stroke
  // layer empty.
  float stroke = 0;
  bool shadow = false;
  int sx = 0, sy = 0, blur = 0;  // blur: the box radius, round(BLUR / 2)
  float shadow_alpha = 1;
  bool box = false;
  int pad = 0;
  float radius = 0;
  float box_alpha = 1;
  // Colours are RGB bytes. fill and line count for text alone, because a logo is painted with its
  // own colours.
  unsigned char fill[3] = {255, 255, 255}, line[3] = {0, 0, 0}, shade[3] = {0, 0, 0},
                plate[3] = {0, 0, 0};
};

// Frees the pixels when it leaves scope. It must not be copied, since both copies would free the
// same buffer.
struct Owned {
  rgba_image img = {0, 0, nullptr};
  ~Owned() { VELLUM_FREE(img.pixels); }
};

// --- The reference ---------------------------------------------------------

struct Ref {
  // EW and EH are the size of the stamp with its effects; (ox, oy) is where the top left pixel of
  // the content falls inside it.
  int EW = 0, EH = 0, ox = 0, oy = 0;
  std::vector<uint8_t> px;
};

// The whole effects stamp of content (W x H, RGBA; text: white coverage).
Ref reference(const rgba_image &content, bool text, const Fx &f) {
  const int W = content.width, H = content.height;
  // Stroke coverage fades to 0 at a distance of stroke + 1, so the margin is the rounded-up width
  // plus one. A stroke of 2.1 gives 4.
  const int reach = f.stroke > 0 ? static_cast<int>(ceilf(f.stroke)) + 1 : 0;
  int x0 = -reach, y0 = -reach, x1 = W + reach, y1 = H + reach;
  if (f.shadow) {
    // Three window passes of radius blur spread the silhouette by 3 * blur, and the offset shifts
    // the result. Taking min and max keeps the unshifted content inside too. For offset -4 and
    // blur 3 without a stroke, x0 is -13 and x1 is W + 5.
    x0 = std::min(x0, -reach + f.sx - 3 * f.blur), y0 = std::min(y0, -reach + f.sy - 3 * f.blur);
    x1 = std::max(x1, W + reach + f.sx + 3 * f.blur), y1 = std::max(y1, H + reach + f.sy + 3 * f.blur);
  }
  if (f.box) {
    // The plate starts 4 pixels inside the content's edges and grows outwards by pad. A pad of 6
    // sticks out 2 pixels; a pad of 4 or less leaves the canvas as it was.
    x0 = std::min(x0, 4 - f.pad), y0 = std::min(y0, 4 - f.pad);
    x1 = std::max(x1, W - 4 + f.pad), y1 = std::max(y1, H - 4 + f.pad);
  }
  Ref r;
  // x0 and y0 start at -reach and can only go down, so the origin is never negative.
  r.EW = x1 - x0, r.EH = y1 - y0, r.ox = -x0, r.oy = -y0;
  auto C = [&](int x, int y) -> float {  // content coordinates
    // Outside the content the coverage is 0, so the neighbour search below can probe past the
    // edges without checks of its own.
    if (x < 0 || y < 0 || x >= W || y >= H) return 0.0f;
    return kUnit.v[content.pixels[(int64_t(y) * W + x) * 4 + 3]];
  };
  // Silhouette over the canvas (content coordinates x0..x1).
  const int pw = r.EW, ph = r.EH;
  // sil is what casts the shadow, stroke is what gets painted in the line colour. They hold the
  // same values when there is a stroke; otherwise sil is the bare content and stroke stays zero.
  std::vector<float> sil(size_t(pw) * ph), stroke(size_t(pw) * ph);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      float s = C(x, y);
      if (f.stroke > 0) {
        int64_t best = -1;
        // Looks for the nearest pixel that is at least half covered. The search square goes one
        // past reach, and anything farther away would give coverage 0 anyway, so nothing is lost
        // by stopping there.
        for (int dy = -reach - 1; dy <= reach + 1; ++dy)
          for (int dx = -reach - 1; dx <= reach + 1; ++dx)
            if (C(x + dx, y + dy) >= 128.0f / 255.0f) {
              // Squared distances stay whole numbers, so the nearest pixel is found exactly and
              // the one rounding comes with the square root.
              const int64_t d2 = int64_t(dx) * dx + int64_t(dy) * dy;
              if (best < 0 || d2 < best) best = d2;
            }
        float a = 0.0f;
        if (best >= 0) {
          // Full coverage up to the stroke width, then a ramp one pixel wide. With a stroke of 2,
          // distance 2 gives 1, the square root of 5 gives about 0.76 and distance 3 gives 0.
          a = f.stroke + 1.0f - sqrtf(static_cast<float>(best));
          a = a < 0.0f ? 0.0f : a > 1.0f ? 1.0f : a;
        }
        // Keeps the content's own coverage where it is stronger, such as a faint pixel with no
        // half-covered pixel near it, where a is 0.
        s = std::max(a, s);
        stroke[size_t(y - y0) * pw + (x - x0)] = s;
      }
      sil[size_t(y - y0) * pw + (x - x0)] = s;
    }
  // The shadow: fixed point, three brute-force window means each way.
  const int m = 3 * f.blur + 2;
  const int qw = pw + 2 * m, qh = ph + 2 * m;  // the canvas with room around it
  std::vector<int64_t> q(size_t(qw) * qh, 0);
  if (f.shadow) {
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x)
        q[size_t(y + m) * qw + (x + m)] = static_cast<int32_t>(sil[size_t(y) * pw + x] * 65280.0f + 0.5f);
    const int b = f.blur;
    const int64_t n = 2 * int64_t(b) + 1;
    auto at = [&](const std::vector<int64_t> &v, int x, int y) -> int64_t {
      return x < 0 || y < 0 || x >= qw || y >= qh ? 0 : v[size_t(y) * qw + x];
    };
    // All three horizontal passes come before the vertical ones. Each pass rounds, so another
    // order could change pixels. With a blur of 0 the loop is skipped and q stays the sharp
    // silhouette.
    for (int axis = 0; axis < 2 && b > 0; ++axis)
      for (int pass = 0; pass < 3; ++pass) {
        std::vector<int64_t> o(q.size());
        for (int y = 0; y < qh; ++y)
          for (int x = 0; x < qw; ++x) {
            int64_t s = 0;
            for (int k = -b; k <= b; ++k) s += axis == 0 ? at(q, x + k, y) : at(q, x, y + k);
            // Adding half the window before dividing rounds to nearest. With b = 2 the window is 5
            // wide: a sum of 13 gives 15 / 5 = 3, and 12 gives 14 / 5 = 2.
            o[size_t(y) * qw + x] = (s + n / 2) / n;
          }
        // The new values replace q only after the whole pass, so no window mixes averaged pixels
        // with ones still to be averaged.
        q = o;
      }
  }
  r.px.assign(size_t(r.EW) * r.EH * 4, 0);
  const float bx0 = float(r.ox + 4 - f.pad), bx1 = float(r.ox + W - 4 + f.pad);
  const float by0 = float(r.oy + 4 - f.pad), by1 = float(r.oy + H - 4 + f.pad);
  // A radius above half the shorter side is cut down to that half, or the corner arcs would
  // overlap. A plate of 30 x 12 with radius 8 gets 6.
  const float rr = std::max(0.0f, std::min({f.radius, (bx1 - bx0) / 2, (by1 - by0) / 2}));
  auto over = [](float acc[4], const unsigned char rgb[3], float a) {
    if (!(a > 0.0f)) return;
    // acc holds colour already multiplied by its alpha, in 0..255, and alpha in 0..1. White at 0.5
    // over opaque black gives 127.5 with alpha still 1.
    const float keep = 1.0f - a;
    for (int c = 0; c < 3; ++c) acc[c] = static_cast<float>(rgb[c]) * a + acc[c] * keep;
    acc[3] = a + acc[3] * keep;
  };
  for (int Y = 0; Y < r.EH; ++Y)
    for (int X = 0; X < r.EW; ++X) {
      float acc[4] = {0, 0, 0, 0};
      if (f.box) {
        // Distances are measured from the pixel's centre, hence the halves.
        const float px = X + 0.5f, py = Y + 0.5f;
        const float cx = (bx0 + bx1) * 0.5f, cy = (by0 + by1) * 0.5f;
        const float hw = (bx1 - bx0) * 0.5f, hh = (by1 - by0) * 0.5f;
        // How far the centre lies beyond the rectangle that is left when the corner radius is
        // taken off each side; negative means within it on that axis.
        const float qx = fabsf(px - cx) - (hw - rr), qy = fabsf(py - cy) - (hh - rr);
        const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
        // Signed distance to the rounded edge, negative inside. Only where both qx and qy are
        // positive does the corner arc matter; elsewhere the nearest straight side decides.
        const float d = (sqrtf(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f)) - rr;
        // Half coverage exactly on the edge. With radius 0 the edges fall between pixels: the
        // first centre inside has d = -0.5 and gets 1, the first outside has 0.5 and gets 0, so
        // the sides stay sharp.
        float a = 0.5f - d;
        a = a < 0.0f ? 0.0f : a > 1.0f ? 1.0f : a;
        over(acc, f.plate, a * f.box_alpha);
      }
      const int x = X - r.ox, y = Y - r.oy;  // content coordinates
      if (f.shadow) {
        // Steps back by the offset to find which silhouette pixel lands here, then turns content
        // coordinates into indices of the padded canvas. For an offset of 3, content x = 3 shows
        // the shadow of x = 0.
        const int sx = x - f.sx - x0 + m, sy = y - f.sy - y0 + m;
        const int64_t v = sx < 0 || sy < 0 || sx >= qw || sy >= qh ? 0 : q[size_t(sy) * qw + sx];
        over(acc, f.shade, (static_cast<float>(v) / 65280.0f) * f.shadow_alpha);
      }
      if (text) {
        // The layers go from bottom to top: plate, shadow, stroke, text. The stroke also lies
        // under the letters, so their soft edges blend into the line colour and not into the
        // background.
        if (f.stroke > 0) over(acc, f.line, stroke[size_t(y - y0) * pw + (x - x0)]);
        over(acc, f.fill, C(x, y));
      } else if (x >= 0 && y >= 0 && x < W && y < H) {
        const unsigned char *lp = content.pixels + (int64_t(y) * W + x) * 4;
        // A logo pixel brings its own colour and alpha, and no stroke layer is painted for it,
        // even if one were set.
        over(acc, lp, kUnit.v[lp[3]]);
      }
      unsigned char *o = &r.px[(size_t(Y) * r.EW + X) * 4];
      // Divides the alpha back out of the colour for the stored pixel. Where almost nothing was
      // painted the pixel stays all zero, which also avoids dividing by zero.
      if (acc[3] > kAlphaEpsilon) {
        for (int c = 0; c < 3; ++c) o[c] = to_byte(acc[c] / acc[3]);
        o[3] = to_byte(acc[3] * 255.0f);
      }
    }
  return r;
}

// --- Cases -----------------------------------------------------------------

struct Case {
  const char *name;
  const char *text;
  int size;
  std::vector<std::pair<const char *, const char *>> settings;
  // The effects that the settings should produce, worked out by hand in pixels. A change to one of
  // the two needs the same change in the other.
  Fx fx;
};

Fx fx_stroke(float r, unsigned char g = 0) {
  Fx f;
  f.stroke = r;
  f.line[0] = f.line[1] = f.line[2] = g;
  return f;
}
// The blur passed here is half of the setting's: "-4,3,6" becomes a radius of 3. Only the red
// channel of the colour can be given; callers set the others themselves.
Fx fx_shadow(int sx, int sy, int blur, float alpha = 1, unsigned char red = 0) {
  Fx f;
  f.shadow = true, f.sx = sx, f.sy = sy, f.blur = blur, f.shadow_alpha = alpha, f.shade[0] = red;
  return f;
}
Fx fx_box(int pad, float radius, float alpha, unsigned char b = 0) {
  Fx f;
  f.box = true, f.pad = pad, f.radius = radius, f.box_alpha = alpha, f.plate[2] = b;
  return f;
}
Fx fx_all() {
  Fx f = fx_box(4, 5, 0.8f, 0x80);
  f.stroke = 2;
  f.shadow = true, f.sx = 2, f.sy = 3, f.blur = 2, f.shadow_alpha = 0.5f;
  f.fill[0] = 250, f.fill[1] = 200, f.fill[2] = 10;
  return f;
}

// Percentages are of the text size. In the case at size 40, "10%,-5%,20%" is an offset of 4, -2
// and a blur of 8, so a radius of 4.
const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      {"stroke 1", "Ag", 24, {{"stroke", "1"}}, fx_stroke(1)},
      {"stroke 7% of 30 (2.1)", "Wy", 30, {{"stroke", "7%"}}, fx_stroke(30 * 7 / 100.0f)},
      {"grey stroke 3", "ok", 20, {{"stroke", "3"}, {"stroke-color", "#404040"}}, fx_stroke(3, 0x40)},
      {"shadow 3,2", "Hi", 22, {{"shadow", "3,2"}}, fx_shadow(3, 2, 0)},
      {"shadow -4,3,6 red 0.6", "Q.", 26,
       {{"shadow", "-4,3,6"}, {"shadow-color", "red"}, {"shadow-opacity", "0.6"}},
       fx_shadow(-4, 3, 3, 0.6f, 255)},
      {"shadow 10%,-5%,20% of 40", "x", 40, {{"shadow", "10%,-5%,20%"}}, fx_shadow(4, -2, 4)},
      {"box", "Box", 18, {{"box", "yes"}, {"box-padding", "5"}}, fx_box(5, 0, 1)},
      {"rounded box", "Rr\nr", 20,
       {{"box", "yes"}, {"box-padding", "6"}, {"box-radius", "8"}, {"box-opacity", "0.7"},
        {"box-color", "#000080"}},
       fx_box(6, 8, 0.7f, 0x80)},
      {"box default padding 20% of 30", "pad", 30, {{"box", "yes"}}, fx_box(6, 0, 1)},
      {"everything", "All\nfx", 24,
       {{"color", "250,200,10"}, {"stroke", "2"}, {"shadow", "2,3,4"}, {"shadow-opacity", "0.5"},
        {"box", "yes"}, {"box-padding", "4"}, {"box-radius", "5"}, {"box-opacity", "0.8"},
        {"box-color", "#000080"}},
       fx_all()},
  };
  return c;
}

// A settings object with the case's settings, and its job.
struct Job {
  vellum_settings *s = settings_new();
  job j;
  ~Job() { settings_free(s); }
};
// Returns void because the ASSERT macros return from the function on failure. Callers that must
// stop as well wrap the call in ASSERT_NO_FATAL_FAILURE.
void make_job(const char *text, int size, const std::vector<std::pair<const char *, const char *>> &set,
              Job *out) {
  ASSERT_EQ(settings_set(out->s, "text", text), 1);
  ASSERT_EQ(settings_set(out->s, "size", std::to_string(size).c_str()), 1);
  for (const auto &kv : set) ASSERT_EQ(settings_set(out->s, kv.first, kv.second), 1) << s_err;
  ASSERT_EQ(settings_job(*out->s, &out->j), 1);
}

vt::Image photo(int w, int h) {
  vt::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.set(x, y, uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x * 7 + y * 13) % 256), 255);
  return img;
}

class Effects : public ::testing::Test {
 protected:
  // The tests of this fixture measure or draw text or use the same setup, so the font is made
  // ready before each one.
  void SetUp() override { ASSERT_EQ(ensure_font_ready(), 1); }
};

// The whole stamp of a case, from the reference.
void reference_stamp(const Case &c, Ref *r) {
  Owned canvas;
  // The letters come from the library itself, in white. The comparison is therefore about the
  // effects, and the glyph shapes are taken as given.
  ASSERT_EQ(make_text_canvas(c.text, c.size, 255, 255, 255, &canvas.img), 1);
  *r = reference(canvas.img, true, c.fx);
}

TEST_F(Effects, WholeStampEqualsTheReference) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    Job job;
    ASSERT_NO_FATAL_FAILURE(make_job(c.text, c.size, c.settings, &job));
    text_metrics m;
    ASSERT_EQ(measure_text(c.text, c.size, &m), 1);
    fx_layout L;
    ASSERT_EQ(plan_effects(job.j.fx, job.j.color, true, c.size, m.width, m.height, &L), 1);
    Ref ref;
    ASSERT_NO_FATAL_FAILURE(reference_stamp(c, &ref));
    // The sizes must agree before any pixels are compared, because the comparison below reads
    // ref.px.size() bytes from a buffer laid out by L.
    ASSERT_EQ(L.EW, ref.EW);
    ASSERT_EQ(L.EH, ref.EH);
    ASSERT_EQ(L.ox, ref.ox);
    ASSERT_EQ(L.oy, ref.oy);
    fx_source src;
    src.text = c.text;
    src.m = &m;
    rgba_image out[2];
    ASSERT_EQ(compose_effects(L, src, {0, 0, L.EW, L.EH}, out), 1);
    Owned o0;
    o0.img = out[0];
    ASSERT_EQ(std::vector<uint8_t>(out[0].pixels, out[0].pixels + ref.px.size()), ref.px);
    // Any cut of the stamp is that cut of the whole.
    for (const pixel_rect cut : {pixel_rect{1, 2, L.EW - 3, L.EH - 1}, pixel_rect{L.EW / 2, 0, L.EW, 3},
                                 pixel_rect{0, L.EH / 3, 5, L.EH / 3 + 4}}) {
      // On a small stamp a cut can come out empty or inverted, and such a cut is left out.
      if (cut.x1 <= cut.x0 || cut.y1 <= cut.y0) continue;
      rgba_image part[2];
      ASSERT_EQ(compose_effects(L, src, cut, part), 1);
      // A part is stored from its own corner, so stamp pixel (x, y) is found at (x - cut.x0, y -
      // cut.y0) in it.
      Owned p0;
      p0.img = part[0];
      for (int y = cut.y0; y < cut.y1; ++y)
        for (int x = cut.x0; x < cut.x1; ++x)
          ASSERT_EQ(0, memcmp(part[0].pixels + (int64_t(y - cut.y0) * part[0].width + (x - cut.x0)) * 4,
                              &ref.px[(size_t(y) * ref.EW + x) * 4], 4))
              << x << "," << y;
    }
  }
}

// The reference stamp turned and placed as plain stamps are.
vt::Image expected_image(const vt::Image &in, const Ref &ref, const job &j) {
  vt::Image out = in;
  rgba_image dst = {out.width, out.height, out.px.data()};
  rgba_image canvas = {ref.EW, ref.EH, static_cast<unsigned char *>(VELLUM_MALLOC(ref.px.size()))};
  memcpy(canvas.pixels, ref.px.data(), ref.px.size());
  Owned stamp;
  // Without a real angle the canvas is used unturned, and stamp takes over its buffer. That is why
  // it comes from VELLUM_MALLOC, to match the free in Owned.
  if (fabsf(j.angle) > 0.0001f) {
    EXPECT_EQ(rotate_stamp(&canvas, j.angle, &stamp.img), 1);
  } else {
    stamp.img = canvas;
  }
  // Opacity is applied here, while placing, so one reference serves whatever angle, position and
  // opacity the job has.
  apply_watermark(&dst, &stamp.img, placement_of(j, in.width, in.height), j.opacity);
  return out;
}

TEST_F(Effects, TurnedAndTiledStampsEqualTheWholeStampTurned) {
  for (const Case &c : cases()) {
    Ref ref;
    // The brute-force reference is slow and does not depend on angle, position or image, so it is
    // made once for each case.
    ASSERT_NO_FATAL_FAILURE(reference_stamp(c, &ref));
    for (const char *angle : {"0", "30", "90", "-135.5", "360"})
      for (const char *position : {"bottom-right", "tile", "center", "top-left"})
        for (const auto &size : {std::make_pair(90, 60), std::make_pair(23, 17)}) {
          SCOPED_TRACE(::testing::Message() << c.name << ", angle " << angle << ", " << position
                                            << ", " << size.first << "x" << size.second);
          auto set = c.settings;
          set.push_back({"angle", angle});
          set.push_back({"position", position});
          set.push_back({"opacity", "0.8"});
          set.push_back({"tile-spacing", "3"});
          Job job;
          ASSERT_NO_FATAL_FAILURE(make_job(c.text, c.size, set, &job));
          const vt::Image in = photo(size.first, size.second);
          // stamp_text draws into the pixels it is given, so it works on a copy and the input
          // stays whole for the expected image.
          vt::Image got = in;
          rgba_image dst = {got.width, got.height, got.px.data()};
          ASSERT_EQ(stamp_text(&dst, job.j), 1) << s_err;
          ASSERT_EQ(got.px, expected_image(in, ref, job.j).px);
        }
  }
}

TEST_F(Effects, LogoShadowEqualsTheReference) {
  // A logo with soft edges, unscaled and scaled, upright and turned.
  Owned mark;
  mark.img = {10, 7, static_cast<unsigned char *>(VELLUM_MALLOC(10 * 7 * 4))};
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 10; ++x) {
      unsigned char *p = mark.img.pixels + (y * 10 + x) * 4;
      p[0] = uint8_t(200 + x * 5), p[1] = uint8_t(y * 30), p[2] = 90;
      // The top row and left column are clear and the rest has an alpha of at least 64, on both
      // sides of one half. At (1, 1) it is 58 | 64 = 122.
      p[3] = uint8_t(x == 0 || y == 0 ? 0 : (x * 41 + y * 17) % 256 | 64);
    }
  for (const char *scale : {"1", "2.5"})
    for (const char *angle : {"0", "25"})
      for (const char *position : {"bottom-right", "tile"}) {
        SCOPED_TRACE(::testing::Message() << "scale " << scale << ", angle " << angle << ", " << position);
        vellum_settings *s = settings_new();
        ASSERT_EQ(settings_set(s, "logo", "unused.png"), 1);
        for (const auto &kv : std::vector<std::pair<const char *, const char *>>{
                 {"shadow", "3,-2,4"}, {"shadow-opacity", "0.7"}, {"shadow-color", "navy"},
                 {"scale", scale}, {"angle", angle}, {"position", position}, {"opacity", "0.9"}})
          ASSERT_EQ(settings_set(s, kv.first, kv.second), 1) << s_err;
        job j;
        ASSERT_EQ(settings_job(*s, &j), 1);
        int sw = 10, sh = 7;
        // The target size comes from the library's own rounding, so the reference and the stamp
        // under test start from the same size.
        ASSERT_TRUE(scaled_size(10, j.scale, &sw) && scaled_size(7, j.scale, &sh));
        Owned scaled;
        scaled.img = {sw, sh, static_cast<unsigned char *>(VELLUM_MALLOC(size_t(sw) * sh * 4))};
        if (sw == 10)
          memcpy(scaled.img.pixels, mark.img.pixels, 10 * 7 * 4);
        else
          resample_alpha_bilinear(&mark.img, &scaled.img);
        // A blur of 4 is a radius of 2. Navy is (0, 0, 128), which is why the blue channel is set
        // on the next line.
        Fx f = fx_shadow(3, -2, 2, 0.7f);
        f.shade[2] = 128;
        const Ref ref = reference(scaled.img, false, f);
        const vt::Image in = photo(70, 50);
        vt::Image got = in;
        rgba_image dst = {got.width, got.height, got.px.data()};
        // The library gets the unscaled logo and the target size, while the reference was built
        // from a logo scaled beforehand. Both ways must give the same pixels.
        ASSERT_EQ(stamp_logo_effects(&dst, j, mark.img, sw, sh), 1) << s_err;
        EXPECT_EQ(got.px, expected_image(in, ref, j).px);
        settings_free(s);
      }
}

// --- Automatic colour --------------------------------------------------------

vt::Image stamp_with(const vt::Image &in, const char *text,
                     const std::vector<std::pair<const char *, const char *>> &set) {
  Job job;
  make_job(text, 20, set, &job);
  // Draws on a copy, so several calls with different settings can start from the same image and be
  // compared byte for byte.
  vt::Image got = in;
  rgba_image dst = {got.width, got.height, got.px.data()};
  EXPECT_EQ(stamp_text(&dst, job.j), 1) << s_err;
  return got;
}

TEST_F(Effects, AutoColourPicksBlackOnLightAndWhiteOnDark) {
  // The default stroke is 6% of the size (20: 1.2 pixels), of the other colour.
  for (const uint32_t bg : {0xFFFFFFFFu, 0xF0F0E0FFu, 0x767676FFu, 0x757575FFu, 0x000000FFu,
                            0x203040FFu}) {
    SCOPED_TRACE(bg);
    const vt::Image in(60, 40, bg);
    const vt::Image got = stamp_with(in, "Auto", {{"color", "auto"}, {"opacity", "0.9"}, {"position", "center"}});
    const double y = relative_luminance(uint8_t(bg >> 24), uint8_t(bg >> 16), uint8_t(bg >> 8));
    // White wins when 1.05 / (y + 0.05) is at least (y + 0.05) / 0.05, which is (y + 0.05) squared
    // <= 1.05 * 0.05 = 0.0525. The turn lies at about y = 0.1791.
    const bool white = (y + 0.05) * (y + 0.05) <= 0.0525;
    // 0x767676 (Y 0.1812) is just above the turn, 0x757575 (0.1779) just below.
    if (bg == 0x767676FFu) {
      EXPECT_FALSE(white);
    }
    if (bg == 0x757575FFu) {
      EXPECT_TRUE(white);
    }
    // Spells out by hand what "auto" should choose, the stroke included, so the two stamps must
    // match in every byte.
    const vt::Image want = stamp_with(in, "Auto", {{"color", white ? "white" : "black"},
                                                   {"stroke", "6%"},
                                                   {"stroke-color", white ? "black" : "white"},
                                                   {"opacity", "0.9"}, {"position", "center"}});
    EXPECT_EQ(got.px, want.px);
  }
  // A given stroke colour and width stay.
  const vt::Image dark(60, 40, 0x101010FF);
  // On this dark image auto must come out as white text, with the red 2 pixel stroke left alone.
  EXPECT_EQ(stamp_with(dark, "A", {{"color", "auto"}, {"stroke", "2"}, {"stroke-color", "red"}}).px,
            stamp_with(dark, "A", {{"color", "white"}, {"stroke", "2"}, {"stroke-color", "red"}}).px);
}

TEST_F(Effects, AutoColourChoosesForEachTile) {
  // Left half black, right half white: tiles on each side take their own colour.
  vt::Image in(200, 60, 0x000000FF);
  for (int y = 0; y < 60; ++y)
    for (int x = 100; x < 200; ++x) in.set(x, y, 255, 255, 255, 255);
  const std::vector<std::pair<const char *, const char *>> common = {
      {"position", "tile"}, {"tile-spacing", "10"}, {"angle", "15"}, {"opacity", "1"}};
  auto with = [&](std::vector<std::pair<const char *, const char *>> set) {
    // The shared settings are added to a copy of the list, so the three stamps below differ in
    // colour and stroke alone.
    set.insert(set.end(), common.begin(), common.end());
    return stamp_with(in, "Tile", set);
  };
  const vt::Image got = with({{"color", "auto"}});
  const vt::Image white = with({{"color", "white"}, {"stroke", "6%"}, {"stroke-color", "black"}});
  const vt::Image black = with({{"color", "black"}, {"stroke", "6%"}, {"stroke-color", "white"}});
  Job job;
  // Repeats the layout steps to learn where each copy lands. Text, size, angle and spacing must
  // match the stamps above, or the wrong areas would be compared.
  ASSERT_NO_FATAL_FAILURE(make_job("Tile", 20, {{"color", "auto"}, {"position", "tile"}, {"tile-spacing", "10"}, {"angle", "15"}}, &job));
  text_metrics m;
  ASSERT_EQ(measure_text("Tile", 20, &m), 1);
  fx_layout L;
  ASSERT_EQ(plan_effects(job.j.fx, job.j.color, true, 20, m.width, m.height, &L), 1);
  turn_plan t;
  plan_turn(L.EW, L.EH, 15.0f, &t);
  const copy_grid g = copies_of(200, 60, t.out_w, t.out_h, placement_of(job.j, 200, 60));
  int whites = 0, blacks = 0;
  for (int64_t ky = 0; ky < g.ycount; ++ky)
    for (int64_t kx = 0; kx < g.xcount; ++kx) {
      const int64_t x0 = g.x0 + kx * g.xstep, y0 = g.y0 + ky * g.ystep;
      // A tile counts for a side only if its whole turned rectangle lies there. The end is
      // exclusive, so one that ends at exactly 100 still belongs to the left.
      const bool left = x0 + t.out_w <= 100, right = x0 >= 100;
      if (!left && !right) continue;  // straddles: either
      // The left half is black, so its tiles must equal those of the all-white stamp, and the
      // right ones those of the black stamp.
      const vt::Image &want = left ? white : black;
      (left ? whites : blacks)++;
      // Tiles can begin before the image or run past it; the comparison covers the part that lies
      // inside.
      for (int64_t y = std::max<int64_t>(0, y0); y < std::min<int64_t>(60, y0 + t.out_h); ++y)
        for (int64_t x = std::max<int64_t>(0, x0); x < std::min<int64_t>(200, x0 + t.out_w); ++x)
          ASSERT_EQ(got.rgba(int(x), int(y)), want.rgba(int(x), int(y))) << x << "," << y;
    }
  // Without these checks the test would pass even if no tile lay wholly on one side and nothing
  // had been compared.
  EXPECT_GT(whites, 0);
  EXPECT_GT(blacks, 0);
}

TEST(EffectsLuminance, FollowsWcag) {
  EXPECT_FLOAT_EQ(relative_luminance(255, 255, 255), 1.0f);
  EXPECT_FLOAT_EQ(relative_luminance(0, 0, 0), 0.0f);
  EXPECT_NEAR(relative_luminance(128, 128, 128), 0.2158605, 1e-6);
  EXPECT_NEAR(relative_luminance(255, 0, 0), 0.2126, 1e-6);
  // The two values sit close around the turn: 0.229 squared is 0.05244, under 0.0525, while 0.2292
  // squared is 0.05253, just over it.
  EXPECT_TRUE(auto_picks_white(0.179));
  EXPECT_FALSE(auto_picks_white(0.1792));
}

// --- No effect, no change ----------------------------------------------------

TEST_F(Effects, SettingsAtTheirDefaultsDrawNoEffect) {
  // Set and put back, or set to none: the plain stamp, byte for byte.
  const vt::Image in = photo(80, 50);
  const vt::Image plain = stamp_with(in, "Same", {});
  EXPECT_EQ(stamp_with(in, "Same", {{"shadow", "none"}, {"box", "no"}}).px, plain.px);
  Job set;
  ASSERT_NO_FATAL_FAILURE(make_job("Same", 20, {{"stroke", "3"}, {"color", "auto"}, {"box", "yes"},
                                                {"shadow", "1,1"}},
                                   &set));
  // Passing a null value puts a setting back to its default. The job made afterwards must report
  // no effects at all.
  for (const char *name : {"stroke", "color", "box", "shadow"}) ASSERT_EQ(settings_set(set.s, name, nullptr), 1);
  job j;
  ASSERT_EQ(settings_job(*set.s, &j), 1);
  EXPECT_FALSE(has_effects(j));
}

TEST_F(Effects, HugeEffectsOnATinyImageStayBounded) {
  // The largest effects on a 3 x 2 image at a huge size: only what lands is made.
  const vt::Image in = photo(3, 2);
  vt::Image got = in;
  Job job;
  // At size 20000 a padding of 1000% is 200000 pixels on each side, so a whole stamp would need
  // hundreds of gigabytes. The test asks for success and does not compare pixels.
  ASSERT_NO_FATAL_FAILURE(make_job("W", 20000, {{"stroke", "100%"}, {"shadow", "-100%,100%,100%"},
                                                  {"box", "yes"}, {"box-padding", "1000%"},
                                                  {"box-radius", "1000%"}, {"angle", "33"},
                                                  {"position", "tile"}},
                                   &job));
  rgba_image dst = {got.width, got.height, got.px.data()};
  EXPECT_EQ(stamp_text(&dst, job.j), 1) << s_err;
}

TEST_F(Effects, AHugeLogoWithAShadowCostsWhatItsImageCosts) {
  // A 6 x 5 logo scaled a million times, shadowed and turned, on 40 x 30.
  Owned mark;
  mark.img = {6, 5, static_cast<unsigned char *>(VELLUM_CALLOC(6 * 5 * 4, 1))};
  // Alpha runs from 100 to 129, so the logo is partly transparent everywhere; green and blue stay
  // 0 from the cleared buffer.
  for (int i = 0; i < 30; ++i) mark.img.pixels[4 * i] = 200, mark.img.pixels[4 * i + 3] = uint8_t(100 + i);
  vellum_settings *s = settings_new();
  ASSERT_EQ(settings_set(s, "logo", "unused.png"), 1);
  for (const auto &kv : std::vector<std::pair<const char *, const char *>>{
           {"shadow", "100%,100%,100%"}, {"scale", "1000000"}, {"angle", "17"}, {"position", "tile"}})
    ASSERT_EQ(settings_set(s, kv.first, kv.second), 1);
  job j;
  ASSERT_EQ(settings_job(*s, &j), 1);
  vt::Image got = photo(40, 30);
  rgba_image dst = {got.width, got.height, got.px.data()};
  // The size is given directly as 6 and 5 times a million. Building that logo whole would take 30
  // million million pixels, so success here depends on working only on what the 40 x 30 image
  // needs.
  EXPECT_EQ(stamp_logo_effects(&dst, j, mark.img, 6000000, 5000000), 1) << s_err;
  settings_free(s);
}

}  // namespace
