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
 * PIC or PNM, and WebP, AVIF, HEIC/HEIF and TIFF in a build with their
 * libraries; outputs are JPEG (quality 92 unless a setting says otherwise),
 * PNG, BMP, WebP, AVIF or TIFF, chosen by the output path's extension
 * (.jpg/.jpeg, .png, .bmp, .webp, .avif, .tif/.tiff, any letter case) and
 * otherwise by the format recognised in the input file (HEIF inputs: PNG).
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

#include <stddef.h>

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
 * in .jpg, .jpeg, .png, .bmp, .webp, .avif, .heic, .heif, .tif or .tiff (any
 * case) and writes each result under the same name into output_dir (created with mode 0755 if missing; parents are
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

/* ------------------------------------------------------------------------
 * Settings: one call that takes every setting, on files or in memory.
 *
 *   vellum_settings *s = vellum_settings_new();
 *   vellum_set(s, "text", "(c) 2026 Example");
 *   vellum_set(s, "size", "3%");
 *   vellum_set(s, "quality", "82");
 *   if (!vellum_stamp_file(s, "in.jpg", "out.jpg"))
 *       fprintf(stderr, "vellum: %s\n", vellum_last_error());
 *   vellum_settings_free(s);
 *
 * Settings are named by strings and take string values (the tool's
 * `--name value`). A settings object is only read during a stamp call, so
 * one object may serve any number of threads at once; changing it while a
 * call runs is the caller's race. The names, values and defaults:
 *
 *   text / logo      UTF-8 text ('\n' separates lines) / a logo file's
 *                    path, or its bytes by vellum_set_data. A stamp takes
 *                    exactly one: setting one while the other is set fails.
 *   size             text height: N pixels, or P% of the image's shorter
 *                    side. 32.
 *   scale / width    the logo: a factor, or P% of the image's width (each
 *                    clears the other). 1.
 *   position         center, top-left, top, top-right, left, right,
 *                    bottom-left, bottom, bottom-right, tile. bottom-right.
 *   margin           N px, P% of the shorter side, or X,Y (each N or P%).
 *                    Default: 20 px per axis, a tenth of the side (at least
 *                    4) on sides below 100 px.
 *   tile-spacing     gap between tiles: N px, or P% of the stamp's size on
 *                    each axis. Default: 20 px for stamps up to 40 px, else
 *                    half the stamp.
 *   opacity          0 to 1 (above 1 acts as 1; 0 leaves the image as it
 *                    is). 0.5.
 *   angle            degrees, counter-clockwise; turns logos too. 0.
 *   color            #RRGGBB, #RGB, RRGGBB, R,G,B or a CSS colour name
 *                    (aqua, black, blue, fuchsia, gray/grey, green, lime,
 *                    maroon, navy, olive, purple, red, silver, teal, white,
 *                    yellow), or auto: black or white for each stamp (each
 *                    tile), whichever has the higher WCAG contrast ratio
 *                    with the mean relative luminance under it, with a
 *                    stroke of the other. white.
 *   align            left, center, right, auto: how the lines of a text
 *                    align. auto follows the position: right at the
 *                    right-hand ones, centred at the middle ones (center,
 *                    top, bottom, tile), and at the left-hand ones left (a
 *                    right-to-left line: right). left.
 *   line-spacing     the distance between baselines: a factor of the
 *                    font's line height (0.1 to 10), or Npx. The font's.
 *   font             a TrueType or OpenType file (.ttf, .otf with CFF
 *                    outlines, .ttc), its bytes by vellum_set_data, or an
 *                    installed family through fontconfig ("DejaVu Sans",
 *                    "Noto Sans CJK JP:bold"); a value that names no
 *                    existing file is a family. A character the font lacks
 *                    is drawn from the installed font fontconfig picks for
 *                    it; one no installed font has is left out, with a
 *                    warning (vellum_last_warning). Text in any font but
 *                    the embedded one, and text the embedded font cannot
 *                    draw as it is (characters it lacks, text not in NFC),
 *                    is normalised to NFC and shaped (HarfBuzz, FriBidi).
 *                    The embedded Caladea.
 *   font-index       the face of a font collection (.ttc). 0.
 *   stroke           an outline: N px (0-200) or P% of the text size. none
 *                    (6% with color=auto).
 *   stroke-color     a colour. black (with color=auto, the other of black
 *                    and white).
 *   shadow           X,Y[,BLUR] (offsets N px or P% of the text size, a
 *                    logo's shorter side; BLUR a radius), or none. Text and
 *                    logos. none.
 *   shadow-color     a colour. black.
 *   shadow-opacity   0 to 1. 1.
 *   box              yes/no: a plate behind the text's lines. no.
 *   box-color        a colour. black.
 *   box-opacity      0 to 1. 1.
 *   box-padding      N px or P% of the text size. 20%.
 *   box-radius       the corners: N px or P% of the text size. 0.
 *   template         yes/no: fill {exif:TAG}, {date:FORMAT}, {filename},
 *                    {width}, {height} ({{ and }}: braces) of the text
 *                    from each input. no.
 *   format           jpeg (or jpg), png, bmp, webp, avif, tiff (or tif).
 *                    Default: the output path's extension, else the
 *                    input's format.
 *   quality          JPEG, WebP and AVIF quality 1-100. 92.
 *   subsampling      JPEG chroma: auto, 444, 422, 420. auto: 4:2:0 at
 *                    quality 90 and below, else 4:4:4.
 *   optimize         yes/no: optimal JPEG Huffman tables. no.
 *   progressive      yes/no: progressive JPEG. no.
 *   png-compression  stb (the built-in coder), or 0-9: deflate at that
 *                    level, written as RGB when every pixel is opaque. stb.
 *   lossless         yes/no: lossless WebP. no.
 *   speed            AVIF encoder speed, 0 (slowest, smallest) to 10. 6.
 *   background       a colour to flatten transparency onto for outputs
 *                    without alpha (JPEG), or none. none.
 *   max-size         N (the long side) or WxH: shrink to fit before
 *                    stamping (Lanczos-3), never enlarge. none.
 *   auto-orient      yes/no: turn the image upright by its EXIF
 *                    orientation. yes.
 *   metadata         none; copyright (EXIF Artist, Copyright,
 *                    DateTimeOriginal; XMP rights and creator);
 *                    all-but-location (all EXIF and XMP but GPS and maker
 *                    notes); all. Kept metadata says Orientation 1 and has
 *                    no thumbnail. none.
 *   replace          yes/no: replace a file at the output path. no: the
 *                    result takes the name only while nothing is there (a
 *                    symbolic link included), exclusively: of calls racing
 *                    for one name exactly one writes it, the others fail
 *                    with "failed to write image to PATH (File exists)".
 *                    yes.
 *   follow-links     yes/no: read the input and write the output through a
 *                    symbolic link at its path (onto the link's target, the
 *                    link kept). no: such an input cannot be read and such
 *                    an output is refused. yes.
 *
 * yes/no settings also take true/false, on/off and 1/0. Sizes in % of the
 * image are of the image after max-size. A NULL value puts a setting back
 * to its default (for text and logo: unset).
 * ------------------------------------------------------------------------ */

/* Error kinds of the calling thread's last failure (vellum_last_error_kind). */
#define VELLUM_ERROR_NONE     0 /* the last call succeeded */
#define VELLUM_ERROR_ARGUMENT 1 /* a bad argument or setting (also the logo) */
#define VELLUM_ERROR_INPUT    2 /* the input cannot be read or decoded */
#define VELLUM_ERROR_OUTPUT   3 /* the output cannot be encoded or written */
#define VELLUM_ERROR_MEMORY   4 /* out of memory */

typedef struct vellum_settings vellum_settings;

/* A new settings object with every setting at its default. NULL only when
 * out of memory. */
VELLUM_API vellum_settings *vellum_settings_new(void);

/* A copy of s (NULL when s is NULL or out of memory). */
VELLUM_API vellum_settings *vellum_settings_copy(const vellum_settings *s);

/* Frees s (NULL is ignored). */
VELLUM_API void vellum_settings_free(vellum_settings *s);

/* Sets one setting by name. Returns 1, or 0 with the error text naming the
 * setting and what it accepts (the object is then unchanged). */
VELLUM_API int vellum_set(vellum_settings *s, const char *name, const char *value);

/* Gives the bytes of a file to a setting that takes one ("logo"); they are
 * copied. Returns 1, or 0 with the error text. */
VELLUM_API int vellum_set_data(vellum_settings *s, const char *name, const void *data,
                               size_t size);

/* Stamps input_path as the settings say and writes output_path (replaced
 * safely, as vellum_text does). An output extension other than .jpg, .jpeg,
 * .png, .bmp, .webp, .avif, .tif and .tiff is refused unless "format" is
 * set. Returns 1, or 0 with the error text and kind. */
VELLUM_API int vellum_stamp_file(const vellum_settings *s, const char *input_path,
                                 const char *output_path);

/* Stamps the input_size bytes at input (their format is sniffed) and
 * returns the result in *output, *output_size bytes long, in the "format"
 * setting's format, else the input's. No file is made and no message names
 * a path. Free *output with vellum_free. Returns 1, or 0 with the error text
 * and kind (*output is then NULL and *output_size 0). */
VELLUM_API int vellum_stamp_memory(const vellum_settings *s, const void *input,
                                   size_t input_size, void **output, size_t *output_size);

/* Stamps every file in input_dir whose name ends in .jpg, .jpeg, .png, .bmp,
 * .webp, .avif, .heic, .heif, .tif or .tiff (any case) as vellum_batch does,
 * with the settings. With "format" set, each result's extension becomes that
 * format's (.jpg, .png, .bmp, .webp, .avif, .tif).
 * Returns the number of files written. */
VELLUM_API int vellum_stamp_folder(const vellum_settings *s, const char *input_dir,
                                   const char *output_dir);

/* Frees a buffer returned by vellum_stamp_memory (NULL is ignored). */
VELLUM_API void vellum_free(void *p);

/* The VELLUM_ERROR_* kind of the calling thread's last call. */
VELLUM_API int vellum_last_error_kind(void);

/* The warning of the calling thread's last stamping call, or NULL when it
 * had none: something it left out while still succeeding, e.g.
 * "no installed font has U+10FFFF" (the first such of the call). Each
 * stamping call (vellum_text, vellum_image, vellum_batch, vellum_stamp_*)
 * clears it. */
VELLUM_API const char *vellum_last_warning(void);

/* The library's version, "1.2.0". */
VELLUM_API const char *vellum_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VELLUM_H */
