#include "encode_jpeg_turbo.h"

#if VELLUM_HAVE_LIBJPEG

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "error.h"
#include "hooks.h"

namespace vellum {
namespace {

// libjpeg's errors jump back to the call (its default handler exits), and
// its messages stay silent.
struct turbo_error {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void turbo_error_exit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<turbo_error *>(cinfo->err)->jump, 1);
}

void turbo_output_message(j_common_ptr) {}

// The rewritten file, gathered in a buffer that doubles as it fills and
// handed to the caller only when it is whole. A failed growth is libjpeg's
// out-of-memory error.
struct turbo_dest {
  jpeg_destination_mgr pub;
  unsigned char *data;
  size_t capacity;
  size_t size;  // bytes before pub.next_output_byte's buffer position
};

void turbo_init_destination(j_compress_ptr cinfo) {
  turbo_dest *d = reinterpret_cast<turbo_dest *>(cinfo->dest);
  d->pub.next_output_byte = d->data;
  d->pub.free_in_buffer = d->capacity;
  d->size = 0;
}

boolean turbo_empty_output_buffer(j_compress_ptr cinfo) {
  // libjpeg calls this with the buffer full, whatever free_in_buffer says.
  turbo_dest *d = reinterpret_cast<turbo_dest *>(cinfo->dest);
  const size_t capacity = d->capacity * 2;
  unsigned char *p = static_cast<unsigned char *>(VELLUM_REALLOC(d->data, capacity));
  if (!p) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  d->pub.next_output_byte = p + d->capacity;
  d->pub.free_in_buffer = capacity - d->capacity;
  d->data = p;
  d->capacity = capacity;
  return TRUE;
}

void turbo_term_destination(j_compress_ptr cinfo) {
  turbo_dest *d = reinterpret_cast<turbo_dest *>(cinfo->dest);
  d->size = d->capacity - d->pub.free_in_buffer;
}

// Everything one rewrite holds, in the caller's frame so that its values
// are defined after a longjmp into turbo_run's.
struct turbo_state {
  turbo_error err;
  jpeg_decompress_struct src;
  jpeg_compress_struct dst;
  turbo_dest dest;
};

// Reads the coefficients and writes them again; 0 when libjpeg fails or
// warns (a warning means it did not read our stream as written).
int turbo_run(turbo_state *st, const unsigned char *data, size_t size, bool optimize,
              bool progressive) {
  if (setjmp(st->err.jump)) return 0;
  jpeg_create_decompress(&st->src);
  jpeg_create_compress(&st->dst);
  jpeg_mem_src(&st->src, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&st->src, TRUE) != JPEG_HEADER_OK) return 0;
  jvirt_barray_ptr *coefs = jpeg_read_coefficients(&st->src);
  if (!coefs || st->err.pub.num_warnings) return 0;
  // The same image, sampling and quantisation tables, and the source's
  // JFIF segment (which libjpeg writes first).
  jpeg_copy_critical_parameters(&st->src, &st->dst);
  st->dst.optimize_coding = optimize ? TRUE : FALSE;
  if (progressive) jpeg_simple_progression(&st->dst);
  st->dst.dest = &st->dest.pub;
  jpeg_write_coefficients(&st->dst, coefs);
  jpeg_finish_compress(&st->dst);
  jpeg_finish_decompress(&st->src);
  return st->err.pub.num_warnings == 0;
}

}  // namespace

int jpeg_transcode(jpeg_write_func *func, void *context, const unsigned char *data, size_t size,
                   bool optimize, bool progressive) {
  turbo_state st;
  memset(&st, 0, sizeof st);  // jpeg_destroy_* of a zeroed object is a no-op
  st.src.err = jpeg_std_error(&st.err.pub);
  st.dst.err = &st.err.pub;
  st.err.pub.error_exit = turbo_error_exit;
  st.err.pub.output_message = turbo_output_message;
  st.dest.pub.init_destination = turbo_init_destination;
  st.dest.pub.empty_output_buffer = turbo_empty_output_buffer;
  st.dest.pub.term_destination = turbo_term_destination;
  // Room for about half the baseline stream at first: a rewrite is mostly
  // smaller than it, so the buffer grows about once.
  st.dest.capacity = size / 2 + 256;
  st.dest.data = static_cast<unsigned char *>(VELLUM_MALLOC(st.dest.capacity));
  if (!st.dest.data) {
    set_err("out of memory writing JPEG");
    return 0;
  }
  const int ok = turbo_run(&st, data, size, optimize, progressive);
  if (!ok) {
    char message[JMSG_LENGTH_MAX] = "";
    if (st.err.pub.msg_code)
      st.err.pub.format_message(reinterpret_cast<j_common_ptr>(&st.src), message);
    set_err("libjpeg failed rewriting JPEG: %s", message[0] ? message : "unexpected stream");
  }
  jpeg_destroy_compress(&st.dst);
  jpeg_destroy_decompress(&st.src);
  if (ok) {
    // To the caller in pieces of at most kJpegChunk bytes (its size is an int).
    for (size_t at = 0; at < st.dest.size;) {
      const size_t n = std::min(st.dest.size - at, kJpegChunk);
      func(context, st.dest.data + at, static_cast<int>(n));
      at += n;
    }
  }
  VELLUM_FREE(st.dest.data);
  return ok;
}

}  // namespace vellum

#endif
