#include "stamp.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "probe.h"
#include "report.h"
#include "vellum.h"

namespace tool {

namespace {

int share_of(double percent, int pixels) {
  const double v = std::round(percent * static_cast<double>(pixels) / 100.0);
  return v < 1.0 ? 1 : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace

int text_size_for(double percent, int width, int height) {
  return share_of(percent, std::min(width, height));
}

float scale_for(double percent, int image_width, int mark_width) {
  return static_cast<float>(share_of(percent, image_width)) / static_cast<float>(mark_width);
}

bool Stamp::apply(const std::string &in, const std::string &out, std::string *error) const {
  const Settings &s = settings;
  int w = 0, h = 0;
  // When the image cannot be probed, the library cannot load it either and
  // says why; the size passed then does not matter.
  const bool probed = (s.size_percent > 0 || s.width_percent > 0) && probe_size(in, &w, &h);
  int ok;
  if (text.empty()) {
    float scale = s.scale;
    if (s.width_percent > 0 && probed && watermark_width > 0)
      scale = scale_for(s.width_percent, w, watermark_width);
    ok = vellum_image(in.c_str(), out.c_str(), watermark.c_str(), s.position, s.opacity, scale);
  } else {
    const int size = s.size_percent > 0 && probed ? text_size_for(s.size_percent, w, h) : s.size;
    ok = vellum_text(in.c_str(), out.c_str(), text.c_str(), size, s.position, s.opacity, s.angle,
                     s.r, s.g, s.b);
  }
  if (!ok) *error = with_reason(vellum_last_error());
  return ok != 0;
}

}  // namespace tool
