#include "lazy_lib.h"

#if VELLUM_LAZY_CODECS

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vellum {
namespace {

constexpr size_t kWhyBytes = 400;
constexpr size_t kMaxLibraries = 4;  // per codec

// What became of a codec's load; written once, under `once`.
struct codec_state {
  std::once_flag once;
  std::atomic<bool> tried{false};
  bool loaded = false;
  char read_why[kWhyBytes] = "";
  char write_why[kWhyBytes] = "";
};

codec_state s_states[4];

lazy_codec *table_of(codec c) {
  switch (c) {
#if VELLUM_LAZY_LIBWEBP
    case codec::webp: return &lazy_webp_codec();
#endif
#if VELLUM_LAZY_LIBAVIF
    case codec::avif: return &lazy_avif_codec();
#endif
#if VELLUM_LAZY_LIBTIFF
    case codec::tiff: return &lazy_tiff_codec();
#endif
#if VELLUM_LAZY_LIBHEIF
    case codec::heif: return &lazy_heif_codec();
#endif
    default: return nullptr;
  }
}

// Opens the codec's libraries and finds every function in them. On the
// first failure, closes what it opened, clears the addresses and keeps
// dlerror()'s reason in the messages.
void open_codec(const lazy_codec &t, codec_state *s) {
  void *handles[kMaxLibraries] = {};
  const char *missing = nullptr, *reason = nullptr;
  for (size_t i = 0; i < t.count && !missing; ++i) {
    const lazy_library &l = t.libraries[i];
    if (i >= kMaxLibraries || !(handles[i] = dlopen(l.soname, RTLD_NOW | RTLD_LOCAL))) {
      missing = l.soname;
      reason = i >= kMaxLibraries ? "too many libraries" : dlerror();
      break;
    }
    for (size_t k = 0; k < l.count; ++k) {
      dlerror();
      if (!(l.slots[k] = dlsym(handles[i], l.names[k]))) {
        missing = l.soname;
        reason = dlerror();
        break;
      }
    }
  }
  if (!missing) {
    s->loaded = true;
    return;
  }
  if (!reason) reason = "unknown reason";
  snprintf(s->read_why, kWhyBytes, "this build cannot read %s: it needs %s, which could not be "
           "loaded (%s)", t.format, missing, reason);
  snprintf(s->write_why, kWhyBytes, "this build cannot write %s: it needs %s, which could not be "
           "loaded (%s)", t.format, missing, reason);
  for (size_t i = 0; i < t.count && i < kMaxLibraries; ++i) {
    for (size_t k = 0; k < t.libraries[i].count; ++k) t.libraries[i].slots[k] = nullptr;
    if (handles[i]) dlclose(handles[i]);
  }
}

}  // namespace

const char *codec_unavailable(codec c, bool write) {
  lazy_codec *t = table_of(c);
  if (!t) return nullptr;  // linked, or not built in (its callers say so)
  codec_state &s = s_states[int(c)];
  std::call_once(s.once, [&] {
    s.tried = true;
    open_codec(*t, &s);
  });
  return s.loaded ? nullptr : write ? s.write_why : s.read_why;
}

bool codec_try_soname_for_testing(codec c, const char *soname) {
  lazy_codec *t = table_of(c);
  if (!t || t->count == 0 || s_states[int(c)].tried) return false;
  t->libraries[0].soname = soname;
  return true;
}

}  // namespace vellum

#else  // the codecs are linked

namespace vellum {

const char *codec_unavailable(codec, bool) { return nullptr; }
bool codec_try_soname_for_testing(codec, const char *) { return false; }

}  // namespace vellum

#endif
