// The functions of libwebp, libwebpdemux and libwebpmux that vellum calls,
// forwarding to the libraries opened on first use (lazy_lib.h). WebP is
// there when all three are.
#include "lazy_lib.h"

#if VELLUM_LAZY_LIBWEBP

// The headers would give these functions default visibility.
#define WEBP_EXTERN extern
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

// The functions vellum calls, as the headers declare them:
// X(name, return type, (parameters), (arguments)).
#define VELLUM_WEBP_FUNCTIONS(X) \
  X(WebPConfigInitInternal, int, (WebPConfig* a0, WebPPreset a1, float a2, int a3), (a0, a1, \
      a2, a3)) \
  X(WebPDecodeRGBAInto, uint8_t*, (const uint8_t* data, size_t data_size, \
      uint8_t* output_buffer, size_t output_buffer_size, int output_stride), (data, data_size, \
      output_buffer, output_buffer_size, output_stride)) \
  X(WebPEncode, int, (const WebPConfig* config, WebPPicture* picture), (config, picture)) \
  X(WebPFree, void, (void* ptr), (ptr)) \
  X(WebPIDecGetRGB, uint8_t*, (const WebPIDecoder* idec, int* last_y, int* width, int* height, \
      int* stride), (idec, last_y, width, height, stride)) \
  X(WebPIDelete, void, (WebPIDecoder* idec), (idec)) \
  X(WebPINewRGB, WebPIDecoder*, (WEBP_CSP_MODE csp, uint8_t* output_buffer, \
      size_t output_buffer_size, int output_stride), (csp, output_buffer, output_buffer_size, \
      output_stride)) \
  X(WebPIUpdate, VP8StatusCode, (WebPIDecoder* idec, const uint8_t* data, size_t data_size), \
      (idec, data, data_size)) \
  X(WebPGetFeaturesInternal, VP8StatusCode, (const uint8_t* a0, size_t a1, \
      WebPBitstreamFeatures* a2, int a3), (a0, a1, a2, a3)) \
  X(WebPMemoryWrite, int, (const uint8_t* data, size_t data_size, const WebPPicture* picture), \
      (data, data_size, picture)) \
  X(WebPMemoryWriterClear, void, (WebPMemoryWriter* writer), (writer)) \
  X(WebPMemoryWriterInit, void, (WebPMemoryWriter* writer), (writer)) \
  X(WebPPictureFree, void, (WebPPicture* picture), (picture)) \
  X(WebPPictureImportRGBA, int, (WebPPicture* picture, const uint8_t* rgba, int rgba_stride), \
      (picture, rgba, rgba_stride)) \
  X(WebPPictureInitInternal, int, (WebPPicture* a0, int a1), (a0, a1)) \
  X(WebPValidateConfig, int, (const WebPConfig* config), (config))

// A list per library, because open_codec looks up each table's names through the handle of that
// table's own library. WebPDemuxInternal is listed and not WebPDemux, which the header defines
// inline as a call to it with the header's ABI version; WebPGetFeaturesInternal and the two
// ...InitInternal functions above are there for the same reason.
#define VELLUM_WEBPDEMUX_FUNCTIONS(X) \
  X(WebPDemuxDelete, void, (WebPDemuxer* dmux), (dmux)) \
  X(WebPDemuxGetChunk, int, (const WebPDemuxer* dmux, const char fourcc[4], int chunk_number, \
      WebPChunkIterator* iter), (dmux, fourcc, chunk_number, iter)) \
  X(WebPDemuxGetFrame, int, (const WebPDemuxer* dmux, int frame_number, WebPIterator* iter), \
      (dmux, frame_number, iter)) \
  X(WebPDemuxGetI, uint32_t, (const WebPDemuxer* dmux, WebPFormatFeature feature), (dmux, \
      feature)) \
  X(WebPDemuxInternal, WebPDemuxer*, (const WebPData* a0, int a1, WebPDemuxState* a2, int a3), \
      (a0, a1, a2, a3)) \
  X(WebPDemuxReleaseChunkIterator, void, (WebPChunkIterator* iter), (iter)) \
  X(WebPDemuxReleaseIterator, void, (WebPIterator* iter), (iter))

// WebPNewInternal is likewise what the header's inline WebPMuxNew calls.
#define VELLUM_WEBPMUX_FUNCTIONS(X) \
  X(WebPMuxAssemble, WebPMuxError, (WebPMux* mux, WebPData* assembled_data), (mux, \
      assembled_data)) \
  X(WebPMuxDelete, void, (WebPMux* mux), (mux)) \
  X(WebPMuxSetChunk, WebPMuxError, (WebPMux* mux, const char fourcc[4], \
      const WebPData* chunk_data, int copy_data), (mux, fourcc, chunk_data, copy_data)) \
  X(WebPMuxSetImage, WebPMuxError, (WebPMux* mux, const WebPData* bitstream, int copy_data), \
      (mux, bitstream, copy_data)) \
  X(WebPNewInternal, WebPMux*, (int a0), (a0))

namespace vellum {
namespace {

// Each list numbers its functions from 0 again, giving counts of 16, 7 and 5. An index therefore
// means something only with its own slot array: k_WebPDemuxDelete and k_WebPMuxAssemble are both
// 0.
enum { VELLUM_WEBP_FUNCTIONS(VELLUM_LAZY_INDEX) k_webp_count };
enum { VELLUM_WEBPDEMUX_FUNCTIONS(VELLUM_LAZY_INDEX) k_webpdemux_count };
enum { VELLUM_WEBPMUX_FUNCTIONS(VELLUM_LAZY_INDEX) k_webpmux_count };

// Each names array pairs with the slots array of the same library, entry by entry.
const char *const k_webp_names[] = {VELLUM_WEBP_FUNCTIONS(VELLUM_LAZY_NAME)};
const char *const k_webpdemux_names[] = {VELLUM_WEBPDEMUX_FUNCTIONS(VELLUM_LAZY_NAME)};
const char *const k_webpmux_names[] = {VELLUM_WEBPMUX_FUNCTIONS(VELLUM_LAZY_NAME)};
// The three arrays are filled or cleared together. If libwebpmux lacked WebPNewInternal, the 23
// addresses already found in the first two libraries would be set back to null and all three
// libraries closed.
void *s_webp[k_webp_count];
void *s_webpdemux[k_webpdemux_count];
void *s_webpmux[k_webpmux_count];

// Opened from top to bottom, stopping at the first failure, whose soname is the one the message
// gives. libwebp's place matters to codec_try_soname_for_testing, which replaces entry 0 only.
// Three entries stay within the kMaxLibraries (4) that open_codec accepts; a fifth would make the
// load fail with "too many libraries".
lazy_library s_libraries[] = {
    {VELLUM_SONAME_LIBWEBP, k_webp_names, s_webp, k_webp_count},
    {VELLUM_SONAME_LIBWEBPDEMUX, k_webpdemux_names, s_webpdemux, k_webpdemux_count},
    {VELLUM_SONAME_LIBWEBPMUX, k_webpmux_names, s_webpmux, k_webpmux_count},
};
// The count comes out as 3, and "WebP" is the name both messages use, whichever of the libraries
// is missing.
lazy_codec s_codec = {"WebP", s_libraries, sizeof s_libraries / sizeof s_libraries[0]};

}  // namespace

lazy_codec &lazy_webp_codec() { return s_codec; }

}  // namespace vellum

// One adapter per library, each putting its own slot array before the four arguments of a list
// entry. Pairing a list with another library's array would still compile, since the indices are
// plain integers, and would call the wrong function.
#define VELLUM_FORWARD_WEBP(...) VELLUM_LAZY_FORWARD(vellum::s_webp, __VA_ARGS__)
#define VELLUM_FORWARD_WEBPDEMUX(...) VELLUM_LAZY_FORWARD(vellum::s_webpdemux, __VA_ARGS__)
#define VELLUM_FORWARD_WEBPMUX(...) VELLUM_LAZY_FORWARD(vellum::s_webpmux, __VA_ARGS__)

extern "C" {
// The inline functions of the WebP headers end up here too: WebPConfigInit, for one, calls
// WebPConfigInitInternal, which is this forwarder. So even setting up a config or a picture needs
// codec_unavailable(codec::webp, ...) to have returned null before.
VELLUM_WEBP_FUNCTIONS(VELLUM_FORWARD_WEBP)
VELLUM_WEBPDEMUX_FUNCTIONS(VELLUM_FORWARD_WEBPDEMUX)
VELLUM_WEBPMUX_FUNCTIONS(VELLUM_FORWARD_WEBPMUX)
}  // extern "C"

#endif
