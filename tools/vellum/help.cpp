// The help texts of `vellum --help` and `vellum COMMAND --help`.
#include "cli.h"

namespace tool {

namespace {

// What each --metadata set keeps, for every help.
const char *const kMetadataHelp =
    "Metadata (--metadata): none strips all of it but the colour profile;\n"
    "copyright keeps EXIF Artist, Copyright and DateTimeOriginal and XMP rights\n"
    "and creator; all-but-location keeps all EXIF and XMP except GPS and maker\n"
    "notes; all keeps everything. Every kept set says Orientation 1 (the pixels\n"
    "are upright) and has no thumbnail.\n";

// The formats, for every help.
const char *const kFormatsHelp =
    "Formats: JPEG (.jpg, .jpeg), PNG (.png), BMP (.bmp), WebP (.webp), AVIF\n"
    "(.avif) and TIFF (.tif, .tiff) are read and written; HEIC/HEIF (.heic,\n"
    ".heif) is only read. Extensions are matched in any letter case.\n";

// The options of every command: placement and output.
void print_common_options(FILE *f) {
  // The text is a printf format even though no arguments follow it, so a percent sign meant for
  // the reader must be doubled: a lone one would start a conversion with nothing to convert, which
  // is undefined behaviour. Each %% prints as one character, so such lines look one column too
  // wide here. Descriptions start at column 20; an entry such as --background COLOR already fills
  // those 20 columns, so its description goes on the next line. The three commands share this
  // text, so a default that differs between them, as for --follow-links, has to give both values.
  fprintf(f,
          "  --margin M        from the edges: N pixels, P%% of the shorter side, or\n"
          "                    X,Y with each of those (default 20 pixels; a tenth of\n"
          "                    a side below 100 pixels, at least 4)\n"
          "  --tile-spacing S  gap between tiles: N pixels, or P%% of the stamp's size\n"
          "                    (default 20 pixels, half the stamp above 40)\n"
          "  --quality N       JPEG, WebP and AVIF quality, 1 to 100 (default 92)\n"
          "  --subsampling S   JPEG chroma: auto, 444, 422 or 420 (default auto: 420\n"
          "                    at quality 90 and below, else 444)\n"
          "  --optimize B      optimal JPEG Huffman tables (default no)\n"
          "  --progressive B   progressive JPEG (default no)\n"
          "  --png-compression L\n"
          "                    stb (the built-in coder) or a deflate level from 0 to 9,\n"
          "                    RGB when every pixel is opaque (default stb)\n"
          "  --lossless B      lossless WebP (default no)\n"
          "  --speed N         AVIF encoder speed, 0 (slowest, smallest) to 10\n"
          "                    (default 6)\n"
          "  --background COLOR\n"
          "                    flatten transparency onto COLOR where the output has\n"
          "                    no alpha (JPEG), or none (default none)\n"
          "  --max-size N|WxH  shrink to fit N (the long side) or W by H before\n"
          "                    stamping (Lanczos-3), never enlarge (default none)\n"
          "  --auto-orient B   turn the image upright by its EXIF orientation\n"
          "                    (default yes)\n"
          "  --metadata SET    none, copyright, all-but-location or all (default\n"
          "                    none; see below)\n"
          "  --replace B       replace an existing output (default yes; no is\n"
          "                    --no-clobber)\n"
          "  --follow-links B  read and write through a symbolic link at INPUT or\n"
          "                    OUTPUT (default yes; batch: no)\n"
          "  --truncated MODE  a file cut short: fail, or accept it with its\n"
          "                    missing rows grey (default fail)\n");
}

// The text options that the text and batch commands share: lines, font,
// effects and templates.
void print_text_options(FILE *f) {
  // The entries for --size and --color are not here because the callers word them differently: the
  // default height is 32 pixels for text but 3% for batch. Percentages in this list are of the
  // text size, not of the image, so with 50-pixel text the 6% outline is 3 pixels and the default
  // 20% padding is 10. Braces mean nothing to printf, so {{ and }} print as they stand, while
  // %%Y-%%m-%%d comes out as %Y-%m-%d.
  fprintf(f,
          "  --align SIDE      left, center, right or auto (by the position): how the\n"
          "                    lines align (default left)\n"
          "  --line-spacing L  between baselines: a factor of the font's (1.5) or Npx\n"
          "  --font FONT       a .ttf, .otf or .ttc file, or an installed family such\n"
          "                    as \"DejaVu Sans\" or \"Noto Sans CJK JP:bold\" (default\n"
          "                    the embedded Caladea)\n"
          "  --font-index N    the face of a .ttc collection (default 0)\n"
          "  --stroke W        outline the text: W = N pixels or P%% of the text size\n"
          "                    (default none; 6%% with --color auto)\n"
          "  --stroke-color COLOR\n"
          "                    the outline's colour (default black; with --color auto\n"
          "                    the other of black and white)\n"
          "  --shadow X,Y[,BLUR]\n"
          "                    a shadow moved by X,Y and blurred by BLUR, each N\n"
          "                    pixels or P%% of the text size (X and Y may be\n"
          "                    negative)\n"
          "  --shadow-color COLOR\n"
          "                    the shadow's colour (default black)\n"
          "  --shadow-opacity X\n"
          "                    from 0 to 1 (default 1)\n"
          "  --box B           a plate behind the text (default no)\n"
          "  --box-color COLOR the plate's colour (default black)\n"
          "  --box-opacity X   from 0 to 1 (default 1)\n"
          "  --box-padding P   around the lines: N pixels or P%% of the text size\n"
          "                    (default 20%%)\n"
          "  --box-radius R    rounded corners: N pixels or P%% of the text size\n"
          "                    (default 0)\n"
          "  --template        fill the fields of TEXT from each image:\n"
          "                    {exif:TAG} (DateTimeOriginal, Artist, Model, ...),\n"
          "                    {date:FORMAT} (%%Y-%%m-%%d, ...), {filename}, {width},\n"
          "                    {height}; {{ and }} are braces\n");
}

// The closing notes of every command's help.
void print_common_notes(FILE *f) {
  // The leading newline ends the option list with a blank line, so this must be printed after the
  // last option. It also has to follow print_common_options, whose --metadata entry says "see
  // below" and means the first %s here. The two shared texts are passed as arguments rather than
  // joined into the format, so a percent sign added to either would need no doubling. As an
  // example of the rule on sizes, a 4000 x 3000 image with --max-size 2000 becomes 2000 x 1500,
  // and --size 4% then gives 60 pixels, not 120.
  fprintf(f,
          "\n"
          "B is yes or no (also true/false, on/off, 1/0). Sizes in %% are of the image\n"
          "after --max-size.\n"
          "%s%s",
          kMetadataHelp, kFormatsHelp);
}

}  // namespace

// Prints the whole general help in one call, with the option list written out again in shorter
// form instead of reusing the fragments above. Each entry ends with the commands it applies to,
// something the per-command lists don't need. An option or default that changes must therefore be
// edited both here and in the fragment or command help that describes it. print_command_help also
// falls back to this function when the command has no help of its own.
void print_general_help(FILE *f) {
  // The adjacent literals join into one format with four conversions, filled in order by the
  // arguments at the end: the job limit, the core count, the metadata note and the formats note.
  // Adding, removing or moving a conversion means doing the same to the arguments, since a %s that
  // receives an int is undefined behaviour. The defaults are plain text, including the 3% of
  // batch, which repeats kBatchSize: on a 4000 x 3000 photo that is 3% of 3000, or 90 pixels. If
  // the constant changes, this line, its pixel figure and the batch help must change with it.
  fprintf(f,
          "Usage: vellum COMMAND ARGUMENTS... [OPTIONS]\n"
          "Stamp a text or image watermark onto image files.\n"
          "\n"
          "Commands:\n"
          "  text INPUT OUTPUT TEXT           stamp TEXT onto the image INPUT\n"
          "  image INPUT OUTPUT WATERMARK     stamp the image WATERMARK onto INPUT\n"
          "  batch INPUT_DIR OUTPUT_DIR TEXT  stamp TEXT (or --logo FILE) onto every image\n"
          "                                   file of INPUT_DIR (see Formats below), in\n"
          "                                   parallel (or of the INPUTs given with -o or\n"
          "                                   --files-from)\n"
          "  help [COMMAND]                   show this help, or a command's help\n"
          "\n"
          "Options, with the commands they apply to:\n"
          "  --size N|P%%      text height: N pixels, or P%% of the image's shorter side\n"
          "                   (default 32)                                text\n"
          "                   (default 3%%, 90 pixels on a 12-megapixel photo) batch\n"
          "  --position NAME  center, top-left, top, top-right, left, right,\n"
          "                   bottom-left, bottom, bottom-right or tile\n"
          "                   (default bottom-right)                      all\n"
          "  --margin M       from the edges: N pixels, P%% of the shorter side, or X,Y\n"
          "                   (default 20; a tenth of a side below 100)   all\n"
          "  --tile-spacing S between tiles: N pixels, or P%% of the stamp's size\n"
          "                   (default 20, or half a stamp above 40)      all\n"
          "  --opacity X      0 (invisible) to 1 (opaque) (default 0.5)   all\n"
          "  --angle DEG      turn the stamp counter-clockwise (default 0) all\n"
          "  --color COLOR    #RRGGBB, #RGB, RRGGBB, R,G,B or a name such as red,\n"
          "                   or auto: black or white for what lies under\n"
          "                   each stamp (default white, #FFFFFF)         text, batch\n"
          "  --align SIDE     left, center, right or auto: the lines of a text\n"
          "                   (default left)                              text, batch\n"
          "  --line-spacing L between baselines: a factor (1.5) or Npx    text, batch\n"
          "  --font FONT      a .ttf/.otf/.ttc file or an installed family\n"
          "                   (\"Noto Sans CJK JP:bold\") (default Caladea) text, batch\n"
          "  --font-index N   the face of a .ttc collection (default 0)   text, batch\n"
          "  --stroke W       outline the text, W = N pixels or P%% of the\n"
          "                   text size (default none; 6%% with auto)      text, batch\n"
          "  --stroke-color COLOR\n"
          "                   (default black; with --color auto the\n"
          "                   other of black and white)                   text, batch\n"
          "  --shadow X,Y[,BLUR]\n"
          "                   a shadow moved by X,Y and blurred by BLUR,\n"
          "                   each N pixels or P%% of the text size         all\n"
          "  --shadow-color COLOR\n"
          "                   (default black)                             all\n"
          "  --shadow-opacity X\n"
          "                   0 to 1 (default 1)                          all\n"
          "  --box B          a plate behind the text (default no)        text, batch\n"
          "  --box-color COLOR\n"
          "                   (default black)                             text, batch\n"
          "  --box-opacity X  0 to 1 (default 1)                          text, batch\n"
          "  --box-padding P  around the lines: N pixels or P%% of the text\n"
          "                   size (default 20%%)                          text, batch\n"
          "  --box-radius R   rounded corners: N pixels or P%% of the text\n"
          "                   size (default 0)                            text, batch\n"
          "  --template       fill {exif:TAG}, {date:FORMAT}, {filename},\n"
          "                   {width} and {height} of TEXT from each image\n"
          "                   ({{ and }} for braces)                      text, batch\n"
          "  --scale X        resize the watermark by X > 0 (default 1)   image, batch\n"
          "  --width P%%       make the watermark P%% of the image's width  image, batch\n"
          "  --logo FILE      stamp the image FILE instead of a TEXT      batch\n"
          "  --format FMT     jpg (jpeg), png, bmp, webp, avif or tif (tiff): the\n"
          "                   format of OUTPUT, whatever its name (or of\n"
          "                   OUTPUT -)                                   text, image\n"
          "                   each output under that extension            batch\n"
          "  --quality N      JPEG, WebP and AVIF quality, 1 to 100\n"
          "                   (default 92)                                all\n"
          "  --subsampling S  JPEG chroma: auto, 444, 422 or 420 (default auto:\n"
          "                   420 at quality 90 and below, else 444)      all\n"
          "  --optimize B     optimal JPEG Huffman tables (default no)    all\n"
          "  --progressive B  progressive JPEG (default no)               all\n"
          "  --png-compression L\n"
          "                   stb (the built-in coder) or a deflate level\n"
          "                   from 0 to 9 (default stb)                   all\n"
          "  --lossless B     lossless WebP (default no)                  all\n"
          "  --speed N        AVIF encoder speed, 0 (slowest) to 10\n"
          "                   (default 6)                                 all\n"
          "  --background COLOR\n"
          "                   flatten transparency onto COLOR for outputs\n"
          "                   without alpha (JPEG), or none (default)     all\n"
          "  --max-size N|WxH shrink to fit N (the long side) or W by H\n"
          "                   first, never enlarge (default none)         all\n"
          "  --auto-orient B  turn the image upright by its EXIF\n"
          "                   orientation (default yes)                   all\n"
          "  --metadata SET   none, copyright, all-but-location or all:\n"
          "                   what is kept (default none; see below)      all\n"
          "  --replace B      replace an existing output (default yes)    all\n"
          "  --follow-links B read and write through symbolic links\n"
          "                   (default yes; batch: no)                    all\n"
          "  --truncated MODE fail on a file cut short, or accept it\n"
          "                   (default fail)                              all\n"
          "  --no-clobber     never replace an existing output file       all\n"
          "  --dry-run        print what would be written; write nothing  all\n"
          "  -r, --recursive  also the files of subfolders, mirrored      batch\n"
          "  -o DIR           write into DIR the INPUT files and folders  batch\n"
          "  --files-from F   stamp the files listed in F (- for stdin)   batch\n"
          "  -0, --null       the list is NUL-separated                   batch\n"
          "  --shard K/N      only the files of shard K (0 to N-1) of N   batch\n"
          "  --jobs N         worker processes, 1 to %d\n"
          "                   (default one per core, here %d)             batch\n"
          "  --verbose        list the files skipped                      batch\n"
          "  -h, --help       show help and exit\n"
          "  --version        show the version and exit\n"
          "\n"
          "Options may come before or after the arguments, as --size 40 or --size=40;\n"
          "an argument after -- is never taken as an option. batch takes --scale and\n"
          "--width with --logo, --size, --color and --align without it.\n"
          "B is yes or no (also true/false, on/off, 1/0). Sizes in %% are of the image\n"
          "after --max-size.\n"
          "%s%s"
          "OUTPUT must end in the extension of a written format, which picks the\n"
          "format; without an extension it takes the format of INPUT (PNG for a\n"
          "HEIC/HEIF INPUT). INPUT - reads standard input, OUTPUT - writes standard\n"
          "output. TEXT is UTF-8.\n"
          "Exit status: 0 on success, 1 when the operation failed, 2 on a usage error,\n"
          "130 when interrupted by Ctrl-C.\n",
          kMaxJobs, online_cores(), kMetadataHelp, kFormatsHelp);
}

// Builds one command's help by printing pieces in sequence: the usage and the command's own
// options, the shared fragments, then the closing notes and examples. The pieces form one
// continuous list on the page, so each must end with a newline and the order of the calls is the
// order the reader sees. The caller chooses the stream. The results of fprintf are not looked at,
// so a failed write shows only in the stream's error flag.
void print_command_help(int cmd, FILE *f) {
  // The switch is on an int, not on Command, so a compiler that warns about unhandled enumerators
  // stays silent here. A command added to the enum without a case of its own would get the general
  // help.
  switch (cmd) {
    case CMD_TEXT:
      fprintf(f,
              "Usage: vellum text INPUT OUTPUT TEXT [OPTIONS]\n"
              "Stamp TEXT onto the image INPUT and write the result to OUTPUT.\n"
              "TEXT is UTF-8; a newline, or \\n as typed, starts a new line, and \\\\ is a\n"
              "backslash.\n"
              "INPUT - reads standard input; OUTPUT - writes standard output, in the\n"
              "format given by --format (default: the format of INPUT).\n"
              "\n"
              "Options:\n"
              "  --size N|P%%       text height: N pixels, or P%% of the image's shorter\n"
              "                    side (default 32)\n"
              "  --position NAME   center, top-left, top, top-right, left, right,\n"
              "                    bottom-left, bottom, bottom-right or tile (default\n"
              "                    bottom-right)\n"
              "  --opacity X       from 0 to 1 (default 0.5)\n"
              "  --angle DEG       rotate the text counter-clockwise (default 0)\n"
              "  --color COLOR     #RRGGBB, #RGB, RRGGBB, R,G,B or one of aqua, black, blue,\n"
              "                    fuchsia, gray (grey), green, lime, maroon, navy, olive,\n"
              "                    purple, red, silver, teal, white, yellow, or auto: black\n"
              "                    or white, whichever contrasts more with the image\n"
              "                    under each stamp (default white)\n");
      // Follows --color directly, with no blank line or heading between, so that the text options
      // read as part of the list begun above.
      print_text_options(f);
      // This entry stays out of the shared options because batch gives it another meaning: here it
      // sets the format of a single OUTPUT and leaves its name alone, while batch also changes the
      // extension of each file it writes.
      fprintf(f,
              "  --format FMT      jpg (jpeg), png, bmp, webp, avif or tif (tiff): the\n"
              "                    format of OUTPUT whatever its name\n");
      print_common_options(f);
      // These two are worded per command as well. With one OUTPUT, --no-clobber leaves that file
      // as it is; batch counts such a file as skipped and prints an INPUT -> OUTPUT line for each
      // file under --dry-run.
      fprintf(f,
              "  --no-clobber      leave an existing OUTPUT as it is\n"
              "  --dry-run         print what would be written, write nothing\n");
      print_common_notes(f);
      // The second example needs --format jpg: OUTPUT is -, so there is no extension to go by, and
      // the default would be the format of INPUT, here PNG. The first example contains characters
      // outside ASCII, so this source has to stay in UTF-8 for them to print correctly on a UTF-8
      // terminal.
      fprintf(f,
              "\n"
              "Examples:\n"
              "  vellum text photo.jpg signed.jpg '© 2026 Zoë Müller' --size 4%%\n"
              "  vellum text - - DRAFT --format jpg < a.png > a.jpg\n");
      break;
    case CMD_IMAGE:
      // There is no call to print_text_options in this case, since font, outline and plate apply
      // only to text. The shadow options do apply to an image, so they are spelled out here, with
      // a different base for their percentages: the watermark's shorter side instead of the text
      // size. For a 400 x 200 logo, a shadow offset of 5% is 10 pixels. A change to the shadow
      // entries in print_text_options usually needs its counterpart here.
      fprintf(f,
              "Usage: vellum image INPUT OUTPUT WATERMARK [OPTIONS]\n"
              "Stamp the image WATERMARK (its alpha channel is kept) onto the image INPUT\n"
              "and write the result to OUTPUT. INPUT or WATERMARK - reads standard input;\n"
              "OUTPUT - writes standard output.\n"
              "\n"
              "Options:\n"
              "  --position NAME   center, top-left, top, top-right, left, right,\n"
              "                    bottom-left, bottom, bottom-right or tile (default\n"
              "                    bottom-right)\n"
              "  --opacity X       from 0 to 1 (default 0.5)\n"
              "  --scale X         resize the watermark by X > 0 (default 1)\n"
              "  --width P%%        resize the watermark to P%% of the image's width\n"
              "  --angle DEG       rotate the watermark counter-clockwise (default 0)\n"
              "  --shadow X,Y[,BLUR]\n"
              "                    a shadow of the watermark moved by X,Y and blurred by\n"
              "                    BLUR, each N pixels or P%% of its shorter side\n"
              "  --shadow-color COLOR\n"
              "                    the shadow's colour (default black)\n"
              "  --shadow-opacity X\n"
              "                    from 0 to 1 (default 1)\n"
              "  --format FMT      jpg (jpeg), png, bmp, webp, avif or tif (tiff): the\n"
              "                    format of OUTPUT whatever its name\n");
      print_common_options(f);
      // Same wording as in the text command, which also writes a single OUTPUT; keep the two in
      // step.
      fprintf(f,
              "  --no-clobber      leave an existing OUTPUT as it is\n"
              "  --dry-run         print what would be written, write nothing\n");
      print_common_notes(f);
      // On a photo 4000 pixels wide, --width 15% makes the logo 600 pixels wide, whatever size its
      // file has.
      fprintf(f,
              "\n"
              "Example: vellum image photo.jpg branded.jpg logo.png --width 15%%\n");
      break;
    case CMD_BATCH:
      // The three usage lines match the ways Invocation records its inputs: the classic folder
      // pair, the inputs given with -o, and the list in files_from. The ten extensions repeat
      // those of kFormatsHelp, so a new format must be added in both places. The list covers what
      // can be read, which is more than can be written: .heic and .heif are included, although
      // results can't be written under those extensions.
      fprintf(f,
              "Usage: vellum batch INPUT_DIR OUTPUT_DIR TEXT [OPTIONS]\n"
              "       vellum batch -o OUTPUT_DIR INPUT... TEXT [OPTIONS]\n"
              "       vellum batch --files-from LIST OUTPUT_DIR TEXT [OPTIONS]\n"
              "       (or --logo FILE in place of TEXT in each form)\n"
              "Stamp TEXT onto every file of INPUT_DIR whose name ends in .jpg, .jpeg, .png,\n"
              ".bmp, .webp, .avif, .heic, .heif, .tif or .tiff (any letter case) and write\n"
              "each result under the same name, in the format of its extension (with\n"
              "--format, in that format under its extension), into OUTPUT_DIR, which is\n"
              "created (mode 0755, parents not created) if missing. Other entries are\n"
              "skipped and counted.\n"
              "With -o, each INPUT file is written into OUTPUT_DIR under its own name and\n"
              "each INPUT folder is stamped like INPUT_DIR; --files-from takes the INPUTs\n"
              "from LIST, one a line (- reads standard input).\n"
              "\n"
              "Options:\n"
              "  --size N|P%%       text height: N pixels, or P%% of each image's shorter\n"
              "                    side (default 3%%: 90 pixels on a 12-megapixel photo)\n"
              "  --position NAME   center, top-left, top, top-right, left, right,\n"
              "                    bottom-left, bottom, bottom-right or tile (default\n"
              "                    bottom-right)\n"
              "  --opacity X       from 0 to 1 (default 0.5)\n"
              "  --angle DEG       rotate the text (or logo) counter-clockwise (default 0)\n"
              "  --color COLOR     #RRGGBB, #RGB, RRGGBB, R,G,B or a basic colour name\n"
              "                    (default white, #FFFFFF)\n");
      // These entries describe the stamp made from TEXT. They are printed for batch whether or not
      // the user means to give --logo, because the help doesn't depend on the other options.
      print_text_options(f);
      // --scale and --width are indented beneath --logo because they are accepted only with it,
      // and the three entries read as one sentence, so they must stay together and in this order.
      // HEIC/HEIF inputs need --format because a result normally keeps its input's extension, and
      // that format is only read.
      fprintf(f,
              "  --logo FILE       stamp the image FILE instead of a TEXT, with\n"
              "    --scale X       resized by X > 0 (default 1), or\n"
              "    --width P%%      resized to P%% of each image's width\n"
              "  --format FMT      jpg (jpeg), png, bmp, webp, avif or tif (tiff): write\n"
              "                    each file in FMT, its name ending in .jpg, .png, .bmp,\n"
              "                    .webp, .avif or .tif; HEIC/HEIF files need it\n");
      print_common_options(f);
      // Both conversions take an int, so swapping the arguments would compile and quietly print
      // the limit as the default. The core count is looked up when the help is printed and stands
      // for the stored default of 0 jobs. For --shard, a path whose hash is 10 has remainder 2
      // modulo 4 and belongs to shard 2/4. Every hash has exactly one remainder, so runs with 0/4
      // to 3/4 over the same files cover each file once.
      fprintf(f,
              "  -r, --recursive   also stamp the files of subfolders, mirroring the tree\n"
              "                    under OUTPUT_DIR (folders are created)\n"
              "  -o, --output-dir DIR\n"
              "                    the output folder, for INPUT... or --files-from\n"
              "  --files-from LIST the files to stamp, listed in LIST (- for stdin)\n"
              "  -0, --null        LIST is NUL-separated (find -print0)\n"
              "  --no-clobber      leave existing output files as they are (skipped)\n"
              "  --dry-run         print INPUT -> OUTPUT for each file, write nothing\n"
              "  --shard K/N       only the files whose FNV-1a 64-bit hash of the path\n"
              "                    below the input folder, modulo N, is K (0 to N-1)\n"
              "  --jobs N          worker processes, 1 to %d; 1 works sequentially\n"
              "                    (default one per core: %d)\n"
              "  --verbose         list the files skipped, and why\n",
              kMaxJobs, online_cores());
      print_common_notes(f);
      // The exit status is explained again because, for batch, 1 means that at least one file
      // failed, not that the whole run did. In the last example, -print0 and -0 belong together:
      // names are separated by NUL, so one containing a newline stays whole. The lone - after
      // --files-from is the list read from standard input, and with the inputs coming from there,
      // only OUTPUT_DIR and TEXT remain as arguments.
      fprintf(f,
              "\n"
              "Exit status: 0 when no file failed, 1 when any failed.\n"
              "Examples:\n"
              "  vellum batch photos/ stamped/ '© Example Studio' --jobs 4\n"
              "  vellum batch -r photos/ branded/ --logo logo.png --width 15%%\n"
              "  find . -name '*.jpg' -print0 | vellum batch --files-from - -0 out/ 'Hi'\n");
      break;
    // Reached for CMD_NONE, when no command was chosen, and for any value without a case above, so
    // the caller gets some help whatever it passes.
    default:
      print_general_help(f);
  }
}

}  // namespace tool
