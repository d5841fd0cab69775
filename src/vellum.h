/*
 * vellum - stamp text or image watermarks onto image files.
 *
 * Usage
 *   #include <vellum.h>         link with -lvellum (pkg-config: vellum)
 *
 *   if (!vellum_text("in.jpg", "out.jpg", "(c) 2026 Example", 48,
 *                    VELLUM_POS_BOTTOM_RIGHT, 0.5f, 0.0f, 255, 255, 255))
 *       fprintf(stderr, "vellum: %s\n", vellum_last_error());
 *
 * Every operation reads its input file, stamps it in memory and writes the
 * result to the output path. Inputs may be JPEG, PNG, BMP, GIF, TGA, PSD, HDR,
 * PIC or PNM; outputs are JPEG (quality 92), PNG or BMP, chosen by the output
 * path's extension (.jpg/.jpeg, .png, .bmp, any letter case) and otherwise by
 * the format recognised in the input file.
 *
 * Errors
 *   vellum_text and vellum_image return 1 on success and 0 on failure;
 *   vellum_batch returns the number of files written. After a failure
 *   vellum_last_error() holds a lower-case English message (at most 511
 *   characters); after a success it is "". An existing output file is only
 *   replaced once the new one has been written completely and flushed to
 *   disk; it keeps its mode, and its owner and group where the process may
 *   set them.
 *
 * Threads
 *   Calls may overlap from any number of threads. The error text is per
 *   thread: vellum_last_error() returns the calling thread's own buffer,
 *   which holds the result of that thread's last call. The embedded font is
 *   parsed once for the process. The library starts no threads.
 */
#ifndef VELLUM_H
#define VELLUM_H

#if defined(_WIN32)
#  define VELLUM_API
#elif defined(__GNUC__)
#  define VELLUM_API __attribute__((visibility("default")))
#else
#  define VELLUM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Position codes. Any other value is treated as VELLUM_POS_CENTER. */
#define VELLUM_POS_CENTER       0
#define VELLUM_POS_TOP_LEFT     1
#define VELLUM_POS_TOP_RIGHT    2
#define VELLUM_POS_BOTTOM_LEFT  3
#define VELLUM_POS_BOTTOM_RIGHT 4
#define VELLUM_POS_TILE         5 /* repeated over the image in a grid */

/* Clears the error text and parses the embedded font if that has not been
 * done yet. Optional: vellum_text does it on first need.
 * Returns 1 when the font is ready, 0 on failure (reason in the error text). */
VELLUM_API int vellum_init(void);

/* Clears the error text. Frees nothing; the font stays ready. */
VELLUM_API void vellum_cleanup(void);

/* The text of the calling thread's most recent failure, "" when none has
 * been recorded since that thread's last clearing. Never NULL; always the
 * same pointer within one thread, valid while the thread lives. */
VELLUM_API const char *vellum_last_error(void);

/* Stamps `text` (bytes; '\n' separates lines) onto input_path and writes
 * output_path. font_size < 1 means 32 pixels. opacity in (0, 1] (above 1 acts
 * as 1; 0, negative or NaN leave the image unchanged). angle in degrees,
 * counter-clockwise. r, g, b are clamped to 0..255.
 * Returns 1 when the output was written, 0 on failure: NULL argument, empty
 * text, unreadable input, out of memory, or unwritable output. */
VELLUM_API int vellum_text(const char *input_path, const char *output_path,
                           const char *text, int font_size, int position,
                           float opacity, float angle, int r, int g, int b);

/* Stamps the image at watermark_path onto input_path and writes output_path.
 * scale resizes the watermark (alpha-weighted bilinear); scale <= 0, NaN or
 * within 0.0001 of 1 keeps its own size.
 * Returns 1 when the output was written, 0 on failure: NULL argument,
 * unreadable input or watermark, resize failure, or unwritable output. */
VELLUM_API int vellum_image(const char *input_path, const char *output_path,
                            const char *watermark_path, int position,
                            float opacity, float scale);

/* Stamps white, unrotated text onto every file in input_dir whose name ends
 * in .jpg, .jpeg, .png or .bmp (any case) and writes each result under the
 * same name into output_dir (created with mode 0755 if missing; parents are
 * not created).
 * The whole listing is read before the first file is written, then worked
 * through in the order read.
 * Returns the number of files written. 0 means: NULL argument, empty
 * input_dir or output_dir, input_dir cannot be opened, no qualifying name,
 * or every qualifying file failed (the error text is then the last
 * failure's). When at least one file was written the error text is "", even
 * if others failed. */
VELLUM_API int vellum_batch(const char *input_dir, const char *output_dir,
                            const char *text, int font_size, int position,
                            float opacity);

#ifdef __cplusplus
}
#endif

#endif /* VELLUM_H */
