// The embedded font: parsed once for the process, on the first call that
// needs it.
#ifndef VELLUM_FONT_H
#define VELLUM_FONT_H

#include "stb.h"

namespace vellum {

extern stbtt_fontinfo s_font;  // ready once ensure_font_ready() returned 1

// Parses the embedded font unless it is ready. Threads that race here wait
// for the first one's preparation; a failed one leaves the font not ready,
// so the next caller tries again. Returns 0 with the message set on failure.
int ensure_font_ready();

}  // namespace vellum

#endif
