// The library's internals, for programs that build a copy of the library
// (vellum_library_copy) and reach its stages directly: white-box tests,
// benchmarks and fuzzers. Include it where the library's source was once
// compiled in; everything the stages declare is then in scope.
#ifndef VELLUM_TEST_INTERNALS_H
#define VELLUM_TEST_INTERNALS_H

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch.h"
#include "decode.h"
#include "decode_avif.h"
#include "decode_bmp.h"
#include "decode_gif.h"
#include "decode_heif.h"
#include "decode_jpeg.h"
#include "decode_jpeg_rows.h"
#include "decode_limits.h"
#include "decode_png_rows.h"
#include "decode_pnm.h"
#include "decode_rows.h"
#include "decode_tga.h"
#include "decode_tiff.h"
#include "decode_webp.h"
#include "dsp/jpeg_dsp.h"
#include "encode.h"
#include "encode_avif.h"
#include "encode_jpeg.h"
#include "encode_jpeg_turbo.h"
#include "encode_png.h"
#include "encode_png_stb.h"
#include "encode_tiff.h"
#include "encode_webp.h"
#include "error.h"
#include "font.h"
#include "formats.h"
#include "glyph.h"
#include "hooks.h"
#include "image.h"
#include "image_metadata.h"
#include "job.h"
#include "lazy_lib.h"
#include "logo.h"
#include "metadata.h"
#include "orient.h"
#include "profile.h"
#include "read.h"
#include "resize.h"
#include "rotate.h"
#include "scratch.h"
#include "settings.h"
#include "shape.h"
#include "stamp.h"
#include "stream_rows.h"
#include "stamp_effects.h"
#include "stb.h"
#include "stream.h"
#include "stream_stages.h"
#include "template.h"
#include "tiff_io.h"
#include "text.h"
#include "vellum.h"
#include "write.h"

using namespace vellum;

// Fixtures that build PNG chunks with stb's zlib coder free its stream so.
#define STBIW_FREE(p) vellum::writer_free(p)

#endif
