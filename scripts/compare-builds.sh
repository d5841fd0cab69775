#!/usr/bin/env bash
# Checks that two vellum programs behave the same: runs a fixed table of
# calls (text, image and batch; every input format and output format, EXIF
# orientations, colour profiles, hostile and broken files, bad arguments)
# with each, and compares every output file byte for byte, each call's exit
# status and its standard output and error (the work folder's path replaced
# by a token). One line per call, then a count; exits 1 when any call
# differs.
#
#   scripts/compare-builds.sh OLD_TOOL NEW_TOOL
#
# OLD_TOOL and NEW_TOOL are vellum programs, e.g. bin/vellum of a build of
# main and of a branch. Each loads its own libvellum.so (the header lines
# name the one the dynamic loader finds). The fixtures are made once per run,
# deterministically, with ImageMagick's convert and Python 3
# (apt-get install imagemagick python3). Each table row also states the exit
# status the call is meant to have, so that a fixture that fails to build
# cannot pass unnoticed as "same" (the line then says UNEXPECTED).
# KEEP=1 keeps the work folder and prints its path.
set -euo pipefail

usage() { echo "usage: $0 OLD_TOOL NEW_TOOL" >&2; exit 2; }
[ $# -eq 2 ] || usage
old_tool=$(realpath "$1")
new_tool=$(realpath "$2")
for t in "$old_tool" "$new_tool"; do
  if [ ! -f "$t" ] || [ ! -x "$t" ]; then echo "compare-builds: not an executable: $t" >&2; exit 2; fi
done
# ImageMagick's own convert, not a stand-in earlier in PATH.
convert=/usr/bin/convert
[ -x "$convert" ] || convert=$(command -v convert) ||
  { echo "compare-builds: ImageMagick's convert is missing (apt-get install imagemagick)" >&2; exit 2; }
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) ||
  { echo "compare-builds: python3 is missing" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-compare-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "compare-builds: files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi
in=$work/in
mkdir "$in" "$work/old" "$work/new"
umask 022

# --- Fixtures ----------------------------------------------------------------

im() { "$convert" "$@"; }
# No time stamps or other metadata, so that the same arguments give the same
# bytes on every run.
plain=(-strip -define "png:exclude-chunks=date,time")

# photo W H SEED OUT [OPTIONS...]: a photo-like picture (plasma clouds with a
# dark block and a bright disc, so that text and logos meet edges and detail).
photo() {
  local w=$1 h=$2 seed=$3 out=$4
  shift 4
  im -seed "$seed" -size "${w}x${h}" plasma:tan-steelblue \
    -fill '#203040' -draw "rectangle $((w / 10)),$((h * 6 / 10)) $((w * 3 / 10)),$((h * 9 / 10))" \
    -fill '#e0c050' -draw "circle $((w * 7 / 10)),$((h / 4)) $((w * 7 / 10 + w / 12)),$((h / 4))" \
    "$@" "${plain[@]}" "$out"
}

make_fixtures() {
  cd "$in"
  photo 640 427 1 PNG24:photo.png
  im photo.png -quality 90 "${plain[@]}" photo.jpg
  photo 2000 1500 2 big.jpg -quality 88
  photo 1600 1200 4 PNG24:big.png
  photo 427 640 6 portrait.jpg -quality 90
  photo 64 48 5 PNG24:small.png
  im -size 1x1 xc:'#336699' "${plain[@]}" PNG24:tiny.png
  photo 320 200 8 orient.jpg -quality 90
  photo 320 200 8 PNG24:orient.png

  # Every format the decoder reads, most in several flavours.
  im photo.png -interlace JPEG -quality 85 "${plain[@]}" fmt-progressive.jpg
  im photo.png -colorspace Gray -quality 90 "${plain[@]}" fmt-grey.jpg
  im photo.png -sampling-factor 2x2 -quality 75 "${plain[@]}" fmt-420.jpg
  im photo.png -colorspace CMYK -quality 90 "${plain[@]}" fmt-cmyk.jpg
  im photo.png \( -size 427x640 gradient:white-gray20 -rotate 90 \) \
    -compose CopyOpacity -composite "${plain[@]}" PNG32:fmt-rgba.png
  im photo.png -colorspace Gray "${plain[@]}" PNG8:fmt-grey.png
  im photo.png -type Grayscale -depth 8 "${plain[@]}" fmt-grey8.png
  im fmt-rgba.png -type GrayscaleAlpha "${plain[@]}" fmt-greyalpha.png
  im photo.png -colors 200 "${plain[@]}" PNG8:fmt-palette.png
  im photo.png -depth 16 "${plain[@]}" PNG48:fmt-16bit.png
  im photo.png -interlace PNG "${plain[@]}" PNG24:fmt-interlaced.png
  im photo.png "${plain[@]}" BMP3:fmt-24.bmp
  im fmt-rgba.png "${plain[@]}" BMP:fmt-32.bmp
  im photo.png -colors 200 -type Palette -compress None "${plain[@]}" BMP3:fmt-8.bmp
  im photo.png -colors 200 -type Palette -compress RLE "${plain[@]}" BMP3:fmt-rle8.bmp
  im photo.png "${plain[@]}" fmt.gif
  im photo.png \( photo.png -negate \) -set delay 10 "${plain[@]}" fmt-anim.gif
  im photo.png -compress None "${plain[@]}" fmt.tga
  im fmt-rgba.png -compress RLE "${plain[@]}" fmt-rle.tga
  im photo.png -compress RLE "${plain[@]}" fmt.psd
  im fmt-rgba.png -compress None "${plain[@]}" fmt-raw.psd
  im photo.png "${plain[@]}" fmt.hdr
  im photo.png "${plain[@]}" fmt.ppm
  im photo.png -colorspace Gray "${plain[@]}" fmt.pgm
  im photo.png -compress None "${plain[@]}" fmt-ascii.ppm

  # Watermarks: soft-edged transparent badges, an opaque photo, a grey one.
  local badge=(-fill 'rgba(220,30,30,0.8)' -draw 'roundrectangle 10,10 189,109 20,20'
               -fill 'rgba(255,255,255,0.95)' -draw 'circle 100,60 100,25'
               -fill 'rgba(20,20,120,0.6)' -draw 'rectangle 40,50 160,70'
               -channel RGBA -blur 0x1.5 +channel)
  im -size 200x120 xc:none "${badge[@]}" "${plain[@]}" PNG32:logo.png
  im logo.png -resize 900x540 "${plain[@]}" PNG32:logo-big.png
  im logo.png -resize 16x10 "${plain[@]}" PNG32:logo-16.png
  im logo.png -type GrayscaleAlpha "${plain[@]}" logo-greyalpha.png
  im logo.png "${plain[@]}" logo.gif
  photo 160 100 7 logo-opaque.jpg -quality 90

  # Folders for the batch: mixed (other files, a broken one, an empty one, a
  # subfolder, names with a space and a control byte), good only, empty.
  mkdir -p batch/sub batch-good batch-empty batch-noimg
  photo 480 320 11 batch/a.jpg -quality 90
  photo 480 320 12 PNG24:batch/b.png
  photo 480 320 13 BMP3:batch/c.bmp
  photo 320 480 14 batch/D.JPG -quality 80
  photo 300 300 15 batch/e.jpeg -quality 95
  photo 256 256 16 "batch/h space.jpg" -quality 90
  photo 200 150 17 "batch/ctl$(printf '\033')name.png"
  photo 400 300 18 batch/sub/f.jpg -quality 90
  photo 300 400 19 PNG24:batch/sub/g.png
  printf 'not a picture\n' >batch/notes.txt
  printf 'JFIF? no, just text pretending to be a JPEG\n' >batch/broken.jpg
  : >batch/empty.png
  printf 'nothing to stamp here\n' >batch-noimg/readme.txt
  for i in 1 2 3 4 5; do photo 360 240 "2$i" "batch-good/g$i.jpg" -quality 90; done
  photo 360 240 26 PNG24:batch-good/g6.png
  # Lists for --files-from, relative to a call's working folder.
  printf '%s\n' ../../in/batch/a.jpg ../../in/batch/b.png ../../in/photo.png ../../in/missing.jpg >list.txt
  printf '%s\0' ../../in/batch/a.jpg '../../in/batch/h space.jpg' >list0.txt

  # Byte-level fixtures: metadata segments and chunks, PIC, hostile headers.
  "$python" - "$in" <<'PY'
import os, struct, sys, zlib
os.chdir(sys.argv[1])

def read(p):
    with open(p, "rb") as f:
        return f.read()

def write(p, b):
    with open(p, "wb") as f:
        f.write(b)

def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload

def jpeg_insert(jpeg, segments):  # right after the start of image
    return jpeg[:2] + b"".join(segments) + jpeg[2:]

def tiff_orientation(value, little=False):
    e = "<" if little else ">"
    return ((b"II" if little else b"MM") + struct.pack(e + "HI", 42, 8) +
            struct.pack(e + "H", 2) +
            struct.pack(e + "HHIHH", 0x0100, 3, 1, 320, 0) +     # ImageWidth
            struct.pack(e + "HHIHH", 0x0112, 3, 1, value, 0) +   # Orientation
            struct.pack(e + "I", 0))

def exif_app1(tiff):
    return segment(0xE1, b"Exif\0\0" + tiff)

def icc_profile(size, space=b"RGB ", seed=1):
    body = bytearray((i * 7 + seed * 13) & 0xFF for i in range(size))
    header = bytearray(128)
    struct.pack_into(">I", header, 0, size)
    header[4:8] = b"none"
    struct.pack_into(">I", header, 8, 0x02100000)
    header[12:16] = b"mntr"
    header[16:20] = space
    header[20:24] = b"XYZ "
    struct.pack_into(">6H", header, 24, 2026, 1, 1, 0, 0, 0)
    header[36:40] = b"acsp"
    struct.pack_into(">3I", header, 68, 0xF6D6, 0x10000, 0xD32D)  # D50
    tags = struct.pack(">I4sII", 1, b"desc", 144, size - 144)
    body[:128 + len(tags)] = header + tags
    return bytes(body)

def icc_app2(profile, count=None, chunk=65519):
    parts = [profile[i:i + chunk] for i in range(0, len(profile), chunk)]
    n = count if count is not None else len(parts)
    return [segment(0xE2, b"ICC_PROFILE\0" + bytes([i + 1, n]) + p) for i, p in enumerate(parts)]

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

def png_insert(png, chunks):  # right after IHDR
    return png[:33] + b"".join(chunks) + png[33:]

def iccp(profile):
    return png_chunk(b"iCCP", b"test profile\0\0" + zlib.compress(profile, 9))

photo_jpg, photo_png = read("photo.jpg"), read("photo.png")
orient_jpg, orient_png = read("orient.jpg"), read("orient.png")

# EXIF orientations: every value, out-of-range values, little-endian, a cut block.
for v in range(0, 10):
    write(f"orient-{v}.jpg", jpeg_insert(orient_jpg, [exif_app1(tiff_orientation(v))]))
write("orient-le6.jpg", jpeg_insert(orient_jpg, [exif_app1(tiff_orientation(6, True))]))
write("orient-cut.jpg", jpeg_insert(orient_jpg, [exif_app1(tiff_orientation(6)[:20])]))
for v in (3, 6, 8):
    write(f"orient-{v}.png", png_insert(orient_png, [png_chunk(b"eXIf", tiff_orientation(v))]))
write("logo-exif6.jpg", jpeg_insert(read("logo-opaque.jpg"), [exif_app1(tiff_orientation(6))]))

# Colour profiles: one segment, three segments, a PNG iCCP, a grey profile,
# an incomplete sequence, the sRGB chunk, and a camera file with everything.
small, large = icc_profile(560), icc_profile(140000, seed=2)
write("icc-small.jpg", jpeg_insert(photo_jpg, icc_app2(small)))
write("icc-large.jpg", jpeg_insert(photo_jpg, icc_app2(large)))
write("icc-incomplete.jpg", jpeg_insert(photo_jpg, icc_app2(large)[:2]))
write("icc-grey.jpg", jpeg_insert(read("fmt-grey.jpg"), icc_app2(icc_profile(400, b"GRAY"))))
write("icc-cmyk-on-rgb.jpg", jpeg_insert(photo_jpg, icc_app2(icc_profile(400, b"CMYK"))))
write("icc.png", png_insert(photo_png, [iccp(small)]))
write("icc-large.png", png_insert(photo_png, [iccp(large)]))
write("srgb.png", png_insert(photo_png, [png_chunk(b"sRGB", b"\0")]))
xmp = b"http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x='adobe:ns:meta/'>GPS 48.85 2.35</x:xmpmeta>"
write("meta-all.jpg", jpeg_insert(photo_jpg, [exif_app1(tiff_orientation(3)), segment(0xE1, xmp)] +
                                  icc_app2(small) +
                                  [segment(0xED, b"Photoshop 3.0\0" + bytes(40)),
                                   segment(0xFE, b"a comment that must not survive")]))
write("meta-all.png", png_insert(photo_png, [png_chunk(b"eXIf", tiff_orientation(6)), iccp(small),
                                             png_chunk(b"tEXt", b"Comment\0taken at home"),
                                             png_chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1))]))

# Softimage PIC, raw and mixed run-length, from a simple pattern.
def pattern(w, h):
    return [bytes(((x * 255) // w, (y * 255) // h, ((x ^ y) * 3) & 0xFF, 255 - (x * 127) // w))
            for y in range(h) for x in range(w)]

def pic(w, h, kind, rows=None):
    px = pattern(w, h)
    b = bytearray(b"\x53\x80\xF6\x34" + bytes(84) + b"PICT")
    b += struct.pack(">HHIHH", w, h, 0x3F800000, 3, 0)
    b += bytes([0, 8, kind, 0xF0])
    for y in range(h if rows is None else rows):
        row = px[y * w:(y + 1) * w]
        if kind == 0:
            b += b"".join(row)
        else:  # mixed RLE: runs of up to 127 repeats of the row's first pixel per span
            x = 0
            while x < w:
                n = min(127, w - x)
                b += bytes([127 + n]) + row[x]
                x += n
    return bytes(b)

write("fmt.pic", pic(200, 150, 0))
write("fmt-rle.pic", pic(200, 150, 2))

# Truncated files: half of each, and JPEG and PNG cut inside their headers.
for name in ("photo.jpg", "photo.png", "fmt-progressive.jpg", "fmt.gif", "fmt-24.bmp", "fmt.tga",
             "fmt-rle.tga", "fmt.psd", "fmt.hdr", "fmt.pic", "fmt.ppm"):
    data = read(name)
    stem, ext = os.path.splitext(name)
    write(f"cut-{stem}{ext}", data[:len(data) // 2])
write("cut-head.jpg", photo_jpg[:300])
write("cut-head.png", photo_png[:60])
write("cut-sig.png", photo_png[:5])

# Headers claiming huge images over a few bytes of data.
def huge_png(w, h):
    z = bytes([0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 1])
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            png_chunk(b"IDAT", z) + png_chunk(b"IEND", b""))

def huge_jpeg(w, h):
    b = bytearray(photo_jpg)
    i = b.index(b"\xFF\xC0")
    struct.pack_into(">HH", b, i + 5, h, w)
    j = b.index(b"\xFF\xDA")
    return bytes(b[:j + 2 + struct.unpack(">H", b[j + 2:j + 4])[0] + 8])

def bmp(w, h, bpp=24, data=0):
    return (b"BM" + struct.pack("<IHHI", 54 + data, 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, 0, 0, 0, 0, 0, 0) + bytes(data))

def huge_gif(w, h):
    return (b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80, 0, 0) + bytes([0, 0, 0, 255, 255, 255]) +
            b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0) + bytes([2, 2, 0x4C, 0x01, 0]) + b"\x3B")

def huge_tga(w, h):
    return (struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, w, h, 24, 0) +
            bytes([0xFF, 10, 20, 30]) * 4)

def huge_psd(w, h):
    return (b"8BPS" + struct.pack(">H", 1) + bytes(6) + struct.pack(">HIIHH", 3, h, w, 8, 3) +
            struct.pack(">III", 0, 0, 0) + struct.pack(">H", 1) + bytes(16))

def huge_pic(w, h):
    return (b"\x53\x80\xF6\x34" + bytes(84) + b"PICT" + struct.pack(">HHIHH", w, h, 0x3F800000, 3, 0) +
            bytes([0, 8, 2, 0xF0]) + bytes([0xFF, 1, 2, 3, 4]) * 4)

write("huge.png", huge_png(50000, 50000))
write("huge.jpg", huge_jpeg(60000, 60000))
write("huge.bmp", bmp(30000, 30000))
write("huge.gif", huge_gif(30000, 30000))
write("huge.tga", huge_tga(30000, 30000))
write("huge.psd", huge_psd(30000, 30000))
write("huge.hdr", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30000 +X 30000\n" + bytes([2, 2, 0x75, 0x30]) + bytes(16))
write("huge.pic", huge_pic(30000, 30000))
write("huge.ppm", b"P6\n30000 30000\n255\n" + bytes(64))
write("bmp-min-height.bmp", bmp(16, -2**31, 24, 64))

# Hand-made greyscale JPEGs whose every block decodes from a bit or two:
# the first scan holds `first` zero bytes, every other scan one; a comment
# of `pad` bytes can make the file larger.
def tiny_jpeg(w, h, progressive, scans, first=1, pad=0):
    b = bytearray(b"\xFF\xD8\xFF\xDB\x00\x43\x00" + bytes([1]) * 64)
    if pad:
        b += segment(0xFE, b" " * pad)
    b += bytes([0xFF, 0xC2 if progressive else 0xC0, 0x00, 0x0B, 8]) + struct.pack(">HH", h, w)
    b += bytes([1, 1, 0x11, 0])
    for table in (0x00, 0x10):
        b += bytes([0xFF, 0xC4, 0x00, 0x14, table, 1]) + bytes(15) + bytes([0])
    for s in range(scans):
        dc, ac = progressive and s == 0, progressive and s > 0
        b += bytes([0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 1 if ac else 0, 0 if dc else 63, 0])
        b += bytes(first if s == 0 else 1)
    return bytes(b + b"\xFF\xD9")

write("jpeg-many-scans.jpg", tiny_jpeg(1024, 1024, True, 40, first=1100))
write("jpeg-many-scans-small.jpg", tiny_jpeg(512, 512, True, 40))
write("jpeg-short-scan.jpg", tiny_jpeg(1024, 1024, False, 1, pad=3000))
write("jpeg-big-frame.jpg", tiny_jpeg(8000, 8000, False, 1))

# Not images at all.
write("garbage.jpg", b"this is not an image\n" * 10)
write("badsig.png", b"\x89PNX\r\n\x1a\n" + photo_png[8:200])
state = 12345
noise = bytearray()
for _ in range(4096):
    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
    noise.append(state >> 16 & 0xFF)
write("noise.png", bytes(noise))
write("empty.jpg", b"")
write("notes.txt", b"plain text\n")
PY
  cd - >/dev/null
}

# --- The table ---------------------------------------------------------------
# c ID EXIT [--pre CMD] [--stdin FILE] -- ARGS...: a call of the tool, which
# is meant to exit with EXIT. In ARGS, CMD and FILE, @IN@ is the fixture
# folder and @OUT@ the call's own output folder (also its working folder).
# CMD (bash) prepares @OUT@ before the call.

ids=() exits=() pres=() stdins=() argvs=()
c() {
  local id=$1 exit=$2 pre="" stdin=""
  shift 2
  while [ "$1" != -- ]; do
    case $1 in
      --pre) pre=$2 ;;
      --stdin) stdin=$2 ;;
      *) echo "compare-builds: bad table row $id: $1" >&2; exit 2 ;;
    esac
    shift 2
  done
  shift
  ids+=("$id") exits+=("$exit") pres+=("$pre") stdins+=("$stdin")
  if [ $# -gt 0 ]; then argvs+=("$(printf '%q ' "$@")"); else argvs+=(""); fi
}

I=@IN@ O=@OUT@
positions=(top-left top-right bottom-left bottom-right center tile)

# Text at each position, on JPEG and PNG.
n=0
for p in "${positions[@]}"; do
  n=$((n + 1))
  c "pos-jpg-$n" 0 -- text $I/photo.jpg $O/o.jpg '(c) 2026 Example' --position "$p"
  c "pos-png-$n" 0 -- text $I/photo.png $O/o.png '(c) 2026 Example' --position "$p" --size 24
  c "pos-port-$n" 0 -- text $I/portrait.jpg $O/o.png 'Portrait' --position "$p" --size 40
  c "pos-small-$n" 0 -- text $I/small.png $O/o.png 'Hi' --position "$p" --size 12 --opacity 1
done
c pos-tiny 0 -- text $I/tiny.png $O/o.png 'X' --position tile --opacity 1
c pos-big-tile 0 -- text $I/big.jpg $O/o.jpg 'PROOF' --position tile --size 80 --opacity 0.35

# Font sizes, opacities, colours.
n=0
for s in 1 8 20 64 150 400 4% 0.5% 100%; do
  n=$((n + 1))
  c "size-$n" 0 -- text $I/photo.jpg $O/o.png 'Size Ag' --size "$s" --position center
done
c size-huge-on-small 0 -- text $I/small.png $O/o.png 'W' --size 3000 --position center --opacity 1
n=0
for o in 0 0.01 0.25 0.5 0.999 1; do
  n=$((n + 1))
  c "opacity-$n" 0 -- text $I/photo.png $O/o.png 'Opacity' --size 60 --opacity "$o" --position center
done
n=0
for col in red navy '#0f8' '#123456' 'ff8800' '10,200,30' '0,0,0' 'white' 'SILVER' 'grey'; do
  n=$((n + 1))
  c "colour-$n" 0 -- text $I/photo.jpg $O/o.png 'Colour' --size 48 --color "$col" --opacity 0.9
done

# Text: several lines, UTF-8, glyphs the font lacks, bytes that are not
# UTF-8, control characters, a long line, only spaces.
c text-lines 0 -- text $I/photo.jpg $O/o.png $'(c) 2026 Example Studio\nall rights reserved\nthird line' --size 28
c text-lines-empty 0 -- text $I/photo.jpg $O/o.png $'\n\nafter two empty lines\n' --size 28
c text-utf8 0 -- text $I/photo.jpg $O/o.jpg '© 2026 Zoë Müller – €5 ™ “quoted” Łódź' --size 30 --position center
c text-missing-glyphs 0 -- text $I/photo.png $O/o.png '日本語 🙂 Ω ok' --size 30
c text-bad-utf8 0 -- text $I/photo.png $O/o.png $'bad \xff\xfe bytes \xc3 end' --size 30
c text-controls 0 -- text $I/photo.png $O/o.png $'tab\there\rcr' --size 30
c text-spaces 0 -- text $I/photo.png $O/o.png '   ' --size 30
c text-kerning 0 -- text $I/photo.png $O/o.png 'AVATAR Tw Yo LT VA.' --size 70 --position top-left
c text-long 0 -- text $I/photo.jpg $O/o.jpg "$(printf 'long line %d ' $(seq 1 40))" --size 20
c text-long-tile 0 -- text $I/photo.jpg $O/o.jpg "$(printf 'w%d ' $(seq 1 300))" --size 14 --position tile --angle 45

# Rotated text, in corners and tiled.
n=0
for a in 30 90 180 270 -45 -90 45.5 360 1000 0.01; do
  n=$((n + 1))
  c "angle-$n" 0 -- text $I/photo.jpg $O/o.png 'Turned Ag' --size 40 --angle "$a" --position bottom-right
done
c angle-lines 0 -- text $I/photo.png $O/o.png $'two\nlines' --size 50 --angle 30 --position center --color red
n=0
for a in 30 -45 90 180 12.5; do
  n=$((n + 1))
  c "tile-angle-$n" 0 -- text $I/photo.jpg $O/o.jpg 'PROOF' --size 48 --angle "$a" --position tile --opacity 0.35 --color '#ff3030'
done
c tile-angle-big 0 -- text $I/big.jpg $O/o.png 'PROOF' --size 96 --angle 30 --position tile --opacity 0.3
c tile-angle-port 0 -- text $I/portrait.jpg $O/o.jpg 'DRAFT' --size 5% --angle -30 --position tile

# Image watermarks: each position, scales, alpha, opacities, odd logos.
n=0
for p in "${positions[@]}"; do
  n=$((n + 1))
  c "logo-pos-$n" 0 -- image $I/photo.jpg $O/o.jpg $I/logo.png --position "$p"
  c "logo-pos-half-$n" 0 -- image $I/photo.png $O/o.png $I/logo.png --position "$p" --scale 0.5 --opacity 0.8
done
n=0
for s in 1 0.5 2.5 0.1 0.33 1.00005 7 0.001; do
  n=$((n + 1))
  c "logo-scale-$n" 0 -- image $I/photo.jpg $O/o.png $I/logo.png --scale "$s" --position center --opacity 1
done
c logo-width 0 -- image $I/photo.jpg $O/o.jpg $I/logo.png --width 15% --position top-right
c logo-width-100 0 -- image $I/photo.jpg $O/o.jpg $I/logo.png --width 100%
c logo-opacity-0 0 -- image $I/photo.jpg $O/o.jpg $I/logo.png --opacity 0
c logo-opacity-1 0 -- image $I/photo.png $O/o.png $I/logo.png --opacity 1 --position center
c logo-opaque 0 -- image $I/photo.png $O/o.png $I/logo-opaque.jpg --opacity 0.7 --scale 2.5
c logo-big-clipped 0 -- image $I/photo.jpg $O/o.jpg $I/logo-big.png --position center --opacity 1
c logo-tiny-scaled 0 -- image $I/photo.jpg $O/o.png $I/logo-16.png --scale 2.5 --position tile
c logo-tile-rgba 0 -- image $I/fmt-rgba.png $O/o.png $I/logo.png --position tile --scale 0.5
c logo-greyalpha 0 -- image $I/photo.jpg $O/o.png $I/logo-greyalpha.png --position bottom-left
c logo-gif 0 -- image $I/photo.jpg $O/o.png $I/logo.gif --position top-left --scale 1.5
c logo-exif6 0 -- image $I/photo.jpg $O/o.png $I/logo-exif6.jpg --position top-right --opacity 0.9
c logo-on-big 0 -- image $I/big.jpg $O/o.jpg $I/logo.png --scale 2.5 --position bottom-right
c logo-on-small 0 -- image $I/small.png $O/o.png $I/logo.png --position center --opacity 1
c logo-on-self 0 -- image $I/logo.png $O/o.png $I/logo.png --position center --scale 0.5

# Every readable format into each output format, and into no extension
# (the format of the input) and an extension the tool refuses.
formats=(photo.jpg fmt-progressive.jpg fmt-grey.jpg fmt-420.jpg fmt-cmyk.jpg photo.png
         fmt-rgba.png fmt-grey.png fmt-grey8.png fmt-greyalpha.png fmt-palette.png fmt-16bit.png
         fmt-interlaced.png fmt-24.bmp fmt-32.bmp fmt-8.bmp fmt.gif fmt-anim.gif fmt.tga fmt-rle.tga
         fmt.psd fmt-raw.psd fmt.hdr fmt.pic fmt-rle.pic fmt.ppm fmt.pgm)
for f in "${formats[@]}"; do
  for ext in jpg png bmp; do
    c "fmt-$f-$ext" 0 -- text "$I/$f" "$O/o.$ext" 'Format' --size 40 --position bottom-left --opacity 0.8
  done
  c "fmt-$f-noext" 0 -- text "$I/$f" $O/output 'Format' --size 40
done
c fmt-rle8-bmp 1 -- text $I/fmt-rle8.bmp $O/o.png 'RLE'
c fmt-ascii-ppm 1 -- text $I/fmt-ascii.ppm $O/o.png 'P3'
for ext in JPG jpeg PNG Bmp; do
  c "ext-$ext" 0 -- text $I/photo.png "$O/o.$ext" 'Case'
done
for ext in xyz webp gif tif jpg.tmp; do
  c "ext-$ext" 2 -- text $I/photo.png "$O/o.$ext" 'Refused'
  c "ext-image-$ext" 2 -- image $I/photo.png "$O/o.$ext" $I/logo.png
done
c ext-dot-only 2 -- text $I/photo.png $O/o. 'Dot'
c logo-fmt-bmp 0 -- image $I/fmt-24.bmp $O/o.bmp $I/logo.png
c logo-fmt-psd 0 -- image $I/fmt.psd $O/o.jpg $I/fmt-rle.tga --scale 0.25
c logo-fmt-hdr 0 -- image $I/fmt.hdr $O/o.png $I/fmt.pic --scale 0.5 --position center

# EXIF orientation, of the input and of the watermark.
for v in 0 1 2 3 4 5 6 7 8 9; do
  c "orient-$v" 0 -- text $I/orient-$v.jpg $O/o.png 'Upright' --size 24 --position bottom-right --opacity 1
  c "orient-$v-jpg" 0 -- image $I/orient-$v.jpg $O/o.jpg $I/logo.png --position top-left --scale 0.5
done
c orient-le6 0 -- text $I/orient-le6.jpg $O/o.png 'LE' --position bottom-right --opacity 1
c orient-cut 0 -- text $I/orient-cut.jpg $O/o.png 'Cut' --position bottom-right --opacity 1
for v in 3 6 8; do
  c "orient-png-$v" 0 -- text $I/orient-$v.png $O/o.png 'PNG eXIf' --size 5% --position top-left --opacity 1
done
c orient-tile 0 -- text $I/orient-6.jpg $O/o.jpg 'T' --position tile --angle 30

# Colour profiles and other metadata.
for f in icc-small.jpg icc-large.jpg icc.png icc-large.png meta-all.jpg meta-all.png; do
  for ext in jpg png bmp; do
    c "meta-$f-$ext" 0 -- text "$I/$f" "$O/o.$ext" 'Profile' --size 30
  done
done
for f in icc-incomplete.jpg icc-grey.jpg icc-cmyk-on-rgb.jpg srgb.png; do
  c "meta-$f-jpg" 0 -- text $I/$f $O/o.jpg 'Profile'
  c "meta-$f-png" 0 -- text $I/$f $O/o.png 'Profile'
done
c meta-logo-profile 0 -- image $I/photo.jpg $O/o.jpg $I/icc.png --scale 0.1

# Standard input and output.
c stdio-both 0 --stdin @IN@/photo.png -- text - - 'Piped' --format jpg
c stdio-in 0 --stdin @IN@/photo.jpg -- text - $O/o.png 'Piped'
c stdio-out 0 -- text $I/photo.png - 'Piped'
c stdio-out-bmp 0 -- text $I/photo.jpg - 'Piped' --format bmp
c stdio-logo 0 --stdin @IN@/logo.png -- image $I/photo.jpg $O/o.jpg - --scale 0.5
c stdio-broken 1 --stdin @IN@/garbage.jpg -- text - $O/o.png 'Piped'
c stdio-empty 1 --stdin /dev/null -- text - $O/o.png 'Piped'
c stdio-bad-format 2 --stdin @IN@/photo.png -- text - - 'Piped' --format tiff

# Output files: replacing one (its mode is kept), --no-clobber, --dry-run,
# through a symbolic link, into a folder that is missing, onto a folder.
c out-replace 0 --pre 'cp @IN@/photo.png @OUT@/o.png && chmod 640 @OUT@/o.png' -- text $I/photo.jpg $O/o.png 'New'
c out-no-clobber 0 --pre 'cp @IN@/photo.png @OUT@/o.png' -- text $I/photo.jpg $O/o.png 'New' --no-clobber
c out-no-clobber-new 0 -- text $I/photo.jpg $O/o.png 'New' --no-clobber
c out-dry-run 0 -- text $I/photo.jpg $O/o.png 'New' --dry-run
c out-dry-run-image 0 -- image $I/photo.jpg $O/o.png $I/logo.png --dry-run
c out-symlink 0 --pre 'ln -s target.jpg @OUT@/link.jpg' -- text $I/photo.jpg $O/link.jpg 'Link'
c out-symlink-loop 1 --pre 'ln -s b.jpg @OUT@/a.jpg && ln -s a.jpg @OUT@/b.jpg' -- text $I/photo.jpg $O/a.jpg 'Loop'
c out-missing-dir 1 -- text $I/photo.jpg $O/nowhere/o.jpg 'X'
c out-is-dir 1 --pre 'mkdir @OUT@/d.png' -- text $I/photo.jpg $O/d.png 'X'
c out-relative 0 -- text $I/photo.jpg rel.jpg 'Relative'
c out-same-as-input 0 --pre 'cp @IN@/photo.jpg @OUT@/p.jpg' -- text $O/p.jpg $O/p.jpg 'In place'
c out-via-file 1 --pre 'cp @IN@/notes.txt @OUT@/f' -- text $I/photo.jpg $O/f/o.jpg 'X'

# Hostile and broken inputs, as the photo and as the watermark.
hostile=(cut-photo.jpg cut-photo.png cut-fmt-progressive.jpg cut-fmt.gif cut-fmt-24.bmp cut-fmt.tga
         cut-fmt-rle.tga cut-fmt.psd cut-fmt.hdr cut-fmt.pic cut-fmt.ppm cut-head.jpg cut-head.png
         cut-sig.png huge.png huge.jpg huge.bmp huge.gif huge.tga huge.psd huge.hdr huge.pic huge.ppm
         bmp-min-height.bmp jpeg-many-scans.jpg jpeg-many-scans-small.jpg jpeg-short-scan.jpg
         jpeg-big-frame.jpg garbage.jpg badsig.png noise.png empty.jpg notes.txt missing.jpg batch)
for f in "${hostile[@]}"; do
  # These cut files still decode (the missing data reads as zeros); the
  # other cut ones stop the decoder.
  case $f in
    cut-fmt-progressive.jpg|cut-fmt.gif|cut-fmt-24.bmp|cut-fmt.tga|cut-fmt-rle.tga|cut-fmt.psd) e=0 ;;
    *) e=1 ;;
  esac
  c "bad-$f" "$e" -- text "$I/$f" $O/o.png 'Hostile'
  c "bad-logo-$f" "$e" -- image $I/photo.jpg $O/o.jpg "$I/$f"
done

# Batches.
c batch-mixed 1 -- batch $I/batch $O/b '(c) Example' --jobs 1
c batch-mixed-verbose 1 -- batch $I/batch $O/b '(c) Example' --jobs 1 --verbose
c batch-recursive 1 -- batch -r $I/batch $O/b 'Example' --jobs 1 --size 20 --position top-left
c batch-logo 1 -- batch $I/batch $O/b --logo $I/logo.png --scale 0.5 --jobs 1
c batch-logo-width 0 -- batch $I/batch-good $O/b --logo $I/logo.png --width 20% --jobs 1
c batch-options 0 -- batch $I/batch-good $O/b 'Options' --size 5% --angle 30 --color red --position tile --opacity 0.3 --jobs 1
c batch-good-jobs3 0 -- batch $I/batch-good $O/b 'Parallel' --jobs 3
c batch-good-default 0 -- batch $I/batch-good $O/b 'Parallel'
c batch-dry-run 0 -- batch -r $I/batch $O/b 'Dry' --dry-run
c batch-no-clobber 1 --pre 'mkdir @OUT@/b && cp @IN@/photo.jpg @OUT@/b/a.jpg' -- batch $I/batch $O/b 'Keep' --no-clobber --jobs 1
c batch-in-place 0 --pre 'cp -r @IN@/batch-good @OUT@/in' -- batch $O/in $O/in 'Twice?' --jobs 1
c batch-files 1 -- batch -o $O/b $I/batch/a.jpg $I/batch/broken.jpg $I/batch-good 'Listed' --jobs 1
c batch-files-from 1 -- batch --files-from $I/list.txt $O/b 'Listed' --jobs 1
c batch-files-from-0 0 -- batch --files-from $I/list0.txt -0 $O/b 'Listed' --jobs 1
c batch-files-stdin 1 --stdin @IN@/list.txt -- batch --files-from - $O/b 'Listed' --jobs 1
# The shards' exit statuses follow from which shard the two bad files hash to.
shard_exit=(1 0 1)
for k in 0 1 2; do
  c "batch-shard-$k" "${shard_exit[$k]}" -- batch -r $I/batch $O/b 'Shard' --shard "$k/3" --jobs 1
done
c batch-empty 1 -- batch $I/batch-empty $O/b 'Nothing'
c batch-no-images 1 -- batch $I/batch-noimg $O/b 'Nothing'
c batch-missing 1 -- batch $I/no-such-folder $O/b 'Nothing'
c batch-not-dir 1 -- batch $I/photo.jpg $O/b 'Nothing'
c batch-out-parent-missing 1 -- batch $I/batch-good $O/x/y 'Nothing' --jobs 1

# Bad arguments and help texts.
c arg-none 2 --
c arg-unknown-command 2 -- stamp $I/photo.jpg $O/o.jpg 'X'
c arg-missing-text 2 -- text $I/photo.jpg $O/o.jpg
c arg-missing-output 2 -- text $I/photo.jpg
c arg-missing-watermark 2 -- image $I/photo.jpg $O/o.jpg
c arg-empty-text 2 -- text $I/photo.jpg $O/o.jpg ''
c arg-extra 2 -- text $I/photo.jpg $O/o.jpg 'X' 'Y'
c arg-text-after-dashes 0 -- text $I/photo.jpg $O/o.jpg -- '--size'
c arg-option-equals 0 -- text --size=40 --position=top-left $I/photo.jpg $O/o.jpg 'Equals'
n=0
for bad in '--position middle' '--position' '--opacity 1.5' '--opacity -0.1' '--opacity abc' \
  '--opacity nan' '--size 0' '--size -3' '--size abc' '--size 0%' '--size 101%' '--size 1e3' \
  '--angle abc' '--angle inf' '--angle nan' '--color #12' '--color notacolour' '--color 300,0,0' \
  '--color 1,2' '--format gif' '--foo' '-x' '--scale 2'; do
  n=$((n + 1))
  # shellcheck disable=SC2086  # each row is an option and its value
  c "arg-text-$n" 2 -- text $I/photo.jpg $O/o.jpg 'X' $bad
done
n=0
for bad in '--scale 0' '--scale -1' '--scale abc' '--scale inf' '--width 0%' '--width 50' \
  '--width abc%' '--scale 0.5 --width 10%' '--size 40' '--angle 30'; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  c "arg-image-$n" 2 -- image $I/photo.jpg $O/o.jpg $I/logo.png $bad
done
n=0
for bad in '--jobs 0' '--jobs 5000' '--jobs x' '--shard 3/2' '--shard 1' '--shard a/b' '--scale 2' \
  '--logo' '-0'; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  c "arg-batch-$n" 2 -- batch $I/batch-good $O/b 'X' $bad
done
c arg-batch-logo-and-text 2 -- batch $I/batch-good $O/b 'X' --logo $I/logo.png
c help 0 -- --help
c help-text 0 -- text --help
c help-image 0 -- help image
c help-batch 0 -- batch -h
c help-unknown 2 -- help nothing
c version 0 -- --version

# --- Running -----------------------------------------------------------------

# normalise FILE: the file with the work folder's paths replaced by tokens.
normalise() {
  W="$work" perl -0777 -pe 's/\Q$ENV{W}\E\/(old|new)\//\@RUN\@\//g; s/\Q$ENV{W}\E/\@TMP\@/g' "$1"
}

# run_call WHICH INDEX TOOL: runs the call in $work/WHICH/ID with an empty
# environment but PATH and LC_ALL, at most 60 s.
run_call() {
  local which=$1 i=$2 tool=$3 id=${ids[$2]} a argv=() rc=0
  local out=$work/$which/$id
  mkdir "$out"
  eval "argv=(${argvs[$i]})"
  for a in "${!argv[@]}"; do
    argv[a]=${argv[$a]//@IN@/$in}
    argv[a]=${argv[$a]//@OUT@/$out}
  done
  if [ -n "${pres[$i]}" ]; then
    local pre=${pres[$i]//@IN@/$(printf %q "$in")}
    bash -c "${pre//@OUT@/$(printf %q "$out")}"
  fi
  local stdin=${stdins[$i]:-/dev/null}
  stdin=${stdin//@IN@/$in}
  (cd "$out" && exec env -i PATH=/usr/bin:/bin LC_ALL=C timeout 60 "$tool" "${argv[@]}") \
    <"$stdin" >"$work/$which/$id.stdout" 2>"$work/$which/$id.stderr" || rc=$?
  echo "$rc" >"$work/$which/$id.rc"
}

# listing DIR: each entry's path, type, mode and link target.
listing() { (cd "$1" && find . -mindepth 1 -printf '%P\t%y\t%m\t%l\n' | LC_ALL=C sort); }

# short INDEX: the call as a short line, fixture paths left out.
short() {
  local s
  s=${argvs[$1]//@IN@\//}
  s=${s//@OUT@\//}
  s=${s% }
  [ ${#s} -le 70 ] || s="${s:0:67}..."
  printf '%s' "$s"
}

lib_of() { env -i PATH=/usr/bin:/bin ldd "$1" 2>/dev/null | awk '/libvellum/ { print $3 }'; }
start=$SECONDS
make_fixtures
echo "compare-builds: ${#ids[@]} calls, fixtures made in $((SECONDS - start)) s" \
  "($(find "$in" -type f | wc -l) files, sha256 $(cd "$in" && find . -type f -print0 | LC_ALL=C sort -z |
     xargs -0 sha256sum | sha256sum | cut -c1-16))"
echo "  OLD = $old_tool (library: $(lib_of "$old_tool"))"
echo "  NEW = $new_tool (library: $(lib_of "$new_tool"))"
[ "$(lib_of "$old_tool")" != "$(lib_of "$new_tool")" ] || [ "$old_tool" = "$new_tool" ] ||
  echo "  note: both programs load the same library"

passed=0 failed=0
for i in "${!ids[@]}"; do
  id=${ids[$i]}
  run_call old "$i" "$old_tool"
  run_call new "$i" "$new_tool"
  o=$work/old/$id n=$work/new/$id
  what=()
  rc_old=$(cat "$o.rc") rc_new=$(cat "$n.rc")
  [ "$rc_old" = "$rc_new" ] || what+=("exit $rc_old vs $rc_new")
  for s in stdout stderr; do
    cmp -s <(normalise "$o.$s") <(normalise "$n.$s") || what+=("$s")
  done
  if ! cmp -s <(listing "$o") <(listing "$n"); then
    names=$({ diff <(listing "$o") <(listing "$n") || true; } |
            sed -n 's/^[<>] \([^\t]*\)\t.*/\1/p' | LC_ALL=C sort -u | paste -sd ' ')
    what+=("files: $names")
  fi
  while IFS= read -r -d '' f; do
    if [ -f "$n/$f" ] && ! cmp -s "$o/$f" "$n/$f"; then what+=("$f"); fi
  done < <(cd "$o" && find . -type f -printf '%P\0' | LC_ALL=C sort -z)
  if [ ${#what[@]} -gt 0 ]; then
    joined=$(printf '%s, ' "${what[@]}")
    verdict="DIFFERENT (${joined%, })"
    failed=$((failed + 1))
  elif [ "$rc_old" != "${exits[$i]}" ]; then
    verdict="UNEXPECTED (both exit $rc_old, the table expects ${exits[$i]})"
    failed=$((failed + 1))
  else
    verdict=same
    passed=$((passed + 1))
  fi
  printf '%-28s %-70s exit %-3s %s\n' "$id" "$(short "$i")" "$rc_old" "$verdict"
done
echo "compare-builds: $((SECONDS - start)) s in all"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
