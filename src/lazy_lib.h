// The codec libraries (libwebp, libavif, libtiff, libheif) opened on first
// use instead of at load time (VELLUM_LAZY_CODECS): most jobs are JPEG or
// PNG and never need them, while linking them costs every process some
// milliseconds of mapping, relocation and static constructors.
//
// Each format's libraries are opened once per process, together, with
// dlopen(SONAME, RTLD_NOW | RTLD_LOCAL); the SONAMEs are found at configure
// time. The functions vellum calls are defined in lazy_<format>.cpp with the
// headers' prototypes and forward to the addresses dlsym found. A library
// that cannot be opened, or lacks one of those functions, leaves its format
// unavailable: the format's entry points ask codec_unavailable first and
// fail with its reason, so no forwarding function is called before the load.
// A codec that is linked (the option OFF) is always available.
#ifndef VELLUM_LAZY_LIB_H
#define VELLUM_LAZY_LIB_H

#include <cstddef>

namespace vellum {

enum class codec { webp, avif, tiff, heif };

// Null when the codec's libraries are there (the first call for a codec
// opens them; later calls only read the outcome, from any thread), else why
// this call cannot read (or, with `write`, write) the format, e.g.
// "this build cannot read AVIF: it needs libavif.so.15, which could not be
// loaded (REASON)".
const char *codec_unavailable(codec c, bool write);

// For tests only: the file name to open for the codec's first library in
// place of its SONAME. False once the codec has been opened or tried.
bool codec_try_soname_for_testing(codec c, const char *soname);

// --- For the forwarding functions (lazy_<format>.cpp) -----------------------

// One shared library and the functions looked up in it. `slots[i]` receives
// the address of `names[i]`.
struct lazy_library {
  const char *soname;
  const char *const *names;
  void **slots;
  size_t count;
};

// The libraries of a format, opened together, in order.
struct lazy_codec {
  const char *format;  // its name in messages ("AVIF")
  lazy_library *libraries;
  size_t count;
};

// The codecs' tables, each defined by its lazy_<format>.cpp when that codec
// is opened lazily (VELLUM_LAZY_LIB<NAME>).
lazy_codec &lazy_webp_codec();
lazy_codec &lazy_avif_codec();
lazy_codec &lazy_tiff_codec();
lazy_codec &lazy_heif_codec();

}  // namespace vellum

// The pieces a forwarding file makes from its list of functions, written as
// X(name, return type, (parameters), (arguments)) in the header's words: an
// index per function, the names for dlsym, and the definitions, which the
// compiler holds to the header's prototypes (they sit in an extern "C"
// block, where another signature is an error, not an overload). They are
// hidden in every copy of the library: a program that links a copy and
// also has the real libraries (a test's fixtures) keeps each one's own.
#define VELLUM_LAZY_INDEX(name, ret, params, args) k_##name,
#define VELLUM_LAZY_NAME(name, ret, params, args) #name,
#define VELLUM_LAZY_HIDDEN __attribute__((visibility("hidden")))
#define VELLUM_LAZY_FORWARD(slots, name, ret, params, args)                  \
  VELLUM_LAZY_HIDDEN ret name params {                                     \
    return reinterpret_cast<decltype(&name)>(slots[vellum::k_##name]) args; \
  }

#endif
