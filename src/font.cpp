#include "font.h"

#include <pthread.h>

#include <atomic>

#include "error.h"
#include "vellum_font_data.h"  // s_font_data, generated from the font file

namespace vellum {

stbtt_fontinfo s_font;                 // written once, before s_font_ready
namespace {
std::atomic<int> s_font_ready{0};      // 1 once s_font is complete
pthread_mutex_t s_font_lock = PTHREAD_MUTEX_INITIALIZER;

int prepare_font() {
  int offset = stbtt_GetFontOffsetForIndex(s_font_data, 0);
  if (offset < 0) {
    set_err("invalid embedded font offset");
    return 0;
  }
  if (!stbtt_InitFont(&s_font, s_font_data, offset)) {
    set_err("failed to initialize embedded font");
    return 0;
  }
  return 1;
}
}  // namespace

int ensure_font_ready() {
  if (s_font_ready.load(std::memory_order_acquire)) return 1;
  pthread_mutex_lock(&s_font_lock);
  int ok = s_font_ready.load(std::memory_order_relaxed);
  if (!ok && (ok = prepare_font()) != 0) s_font_ready.store(1, std::memory_order_release);
  pthread_mutex_unlock(&s_font_lock);
  return ok;
}

}  // namespace vellum
