// libheif's functions that vellum calls, forwarding to the library opened
// on first use (lazy_lib.h). Built with exceptions, like decode_heif.cpp:
// what libheif throws passes through to the catch there.
#include "lazy_lib.h"

#if VELLUM_LAZY_LIBHEIF

#include <libheif/heif.h>

// The functions vellum calls, as the headers declare them:
// X(name, return type, (parameters), (arguments)).
#define VELLUM_HEIF_FUNCTIONS(X) \
  X(heif_context_alloc, struct heif_context*, (), ()) \
  X(heif_context_free, void, (struct heif_context* a0), (a0)) \
  X(heif_context_get_primary_image_handle, struct heif_error, (struct heif_context* ctx, \
      struct heif_image_handle** a1), (ctx, a1)) \
  X(heif_context_read_from_memory_without_copy, struct heif_error, (struct heif_context* a0, \
      const void* mem, size_t size, const struct heif_reading_options* a3), (a0, mem, size, a3)) \
  X(heif_context_set_max_decoding_threads, void, (struct heif_context* ctx, int max_threads), \
      (ctx, max_threads)) \
  X(heif_context_set_maximum_image_size_limit, void, (struct heif_context* ctx, \
      int maximum_width), (ctx, maximum_width)) \
  X(heif_decode_image, struct heif_error, (const struct heif_image_handle* in_handle, \
      struct heif_image** out_img, enum heif_colorspace colorspace, enum heif_chroma chroma, \
      const struct heif_decoding_options* options), (in_handle, out_img, colorspace, chroma, \
      options)) \
  X(heif_decoding_options_alloc, struct heif_decoding_options*, (), ()) \
  X(heif_decoding_options_free, void, (struct heif_decoding_options* a0), (a0)) \
  X(heif_image_get_bits_per_pixel_range, int, (const struct heif_image* a0, \
      enum heif_channel channel), (a0, channel)) \
  X(heif_image_get_height, int, (const struct heif_image* a0, enum heif_channel channel), (a0, \
      channel)) \
  X(heif_image_get_plane_readonly, const uint8_t*, (const struct heif_image* a0, \
      enum heif_channel channel, int* out_stride), (a0, channel, out_stride)) \
  X(heif_image_get_width, int, (const struct heif_image* a0, enum heif_channel channel), (a0, \
      channel)) \
  X(heif_image_handle_get_color_profile_type, enum heif_color_profile_type, \
      (const struct heif_image_handle* handle), (handle)) \
  X(heif_image_handle_get_chroma_bits_per_pixel, int, (const struct heif_image_handle* a0), \
      (a0)) \
  X(heif_image_handle_get_height, int, (const struct heif_image_handle* handle), (handle)) \
  X(heif_image_handle_get_list_of_metadata_block_IDs, int, \
      (const struct heif_image_handle* handle, const char* type_filter, heif_item_id* ids, \
      int count), (handle, type_filter, ids, count)) \
  X(heif_image_handle_get_metadata, struct heif_error, (const struct heif_image_handle* handle, \
      heif_item_id metadata_id, void* out_data), (handle, metadata_id, out_data)) \
  X(heif_image_handle_get_metadata_content_type, const char*, \
      (const struct heif_image_handle* handle, heif_item_id metadata_id), (handle, metadata_id)) \
  X(heif_image_handle_get_metadata_size, size_t, (const struct heif_image_handle* handle, \
      heif_item_id metadata_id), (handle, metadata_id)) \
  X(heif_image_handle_get_raw_color_profile, struct heif_error, \
      (const struct heif_image_handle* handle, void* out_data), (handle, out_data)) \
  X(heif_image_handle_get_raw_color_profile_size, size_t, \
      (const struct heif_image_handle* handle), (handle)) \
  X(heif_image_handle_get_luma_bits_per_pixel, int, (const struct heif_image_handle* a0), \
      (a0)) \
  X(heif_image_handle_get_width, int, (const struct heif_image_handle* handle), (handle)) \
  X(heif_image_handle_has_alpha_channel, int, (const struct heif_image_handle* a0), (a0)) \
  X(heif_image_handle_is_premultiplied_alpha, int, (const struct heif_image_handle* a0), (a0)) \
  X(heif_image_has_channel, int, (const struct heif_image* a0, enum heif_channel channel), \
      (a0, channel)) \
  X(heif_image_handle_release, void, (const struct heif_image_handle* a0), (a0)) \
  X(heif_image_is_premultiplied_alpha, int, (struct heif_image* image), (image)) \
  X(heif_image_release, void, (const struct heif_image* a0), (a0)) \
  X(heif_init, struct heif_error, (struct heif_init_params* a0), (a0))

namespace vellum {
namespace {

// One enumerator per function, in list order: k_heif_context_alloc is 0, k_heif_init is 30, and
// k_heif_count is 31. The order of the list is free, as the names and the slots follow it, but all
// three must come from the same list.
enum { VELLUM_HEIF_FUNCTIONS(VELLUM_LAZY_INDEX) k_heif_count };

// The exact strings given to dlsym. If the library lacks a single one, open_codec gives up on the
// whole format, so adding a function to the list also raises what is asked of the installed
// libheif: one without it stops HEIF from being read at all.
const char *const k_heif_names[] = {VELLUM_HEIF_FUNCTIONS(VELLUM_LAZY_NAME)};
// Written by open_codec under the codec's once flag, then only read. A thread that has returned
// from codec_unavailable sees the finished table, so the forwarders read it without a lock.
void *s_heif[k_heif_count];

// One library is enough here: what libheif itself depends on is opened by the dynamic loader along
// with it. The entry points at the tables above and copies nothing, so the addresses dlsym finds
// land directly in s_heif.
lazy_library s_libraries[] = {
    {VELLUM_SONAME_LIBHEIF, k_heif_names, s_heif, k_heif_count},
};
// The format name goes into both messages, as in "this build cannot read HEIF: it needs ...". The
// count is taken from the array, so another entry above is opened without a change here, up to
// kMaxLibraries (4).
lazy_codec s_codec = {"HEIF", s_libraries, sizeof s_libraries / sizeof s_libraries[0]};

}  // namespace

// The way from table_of(codec::heif) to this file's tables, which the unnamed namespace keeps
// apart from the s_libraries and s_codec of the other codecs.
lazy_codec &lazy_heif_codec() { return s_codec; }

}  // namespace vellum

#define VELLUM_FORWARD_HEIF(...) VELLUM_LAZY_FORWARD(vellum::s_heif, __VA_ARGS__)

extern "C" {
// Defines a function for each entry under libheif's own name, so callers include the usual header
// and call as if they were linked to it. For heif_init the body casts s_heif[30] to heif_init's
// own pointer type and calls it with (a0). The same `return` serves the void functions, since C++
// lets a void function return a void expression.
VELLUM_HEIF_FUNCTIONS(VELLUM_FORWARD_HEIF)
}  // extern "C"

#endif
