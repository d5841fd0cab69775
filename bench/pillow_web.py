"""Pillow doing the web-set job, for bench/web_set.sh.

    python3 pillow_web.py FONT TEXT LONG QUALITY OUT_DIR FILE...

One process, the files one after another: open, turn upright by the EXIF
orientation, shrink to fit LONG x LONG (Lanczos, never enlarged), white TEXT
in FONT at 3% of the shorter side, half opacity, 20 pixels from the
bottom-right corner, saved as JPEG at QUALITY with 4:2:0 chroma and
optimized Huffman tables under the same name in OUT_DIR. The saved EXIF
holds only Artist, Copyright and DateTimeOriginal; other EXIF, GPS and XMP
are dropped (this Pillow cannot write XMP into a JPEG).
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont, ImageOps

ARTIST, COPYRIGHT = 0x013B, 0x8298
EXIF_IFD, DATE_TIME_ORIGINAL = 0x8769, 0x9003


def kept_exif(source):
    exif = Image.Exif()
    for tag in (ARTIST, COPYRIGHT):
        if tag in source:
            exif[tag] = source[tag]
    original = source.get_ifd(EXIF_IFD).get(DATE_TIME_ORIGINAL)
    if original is not None:
        exif[EXIF_IFD] = {DATE_TIME_ORIGINAL: original}
    return exif


def main():
    font_path, text, long_side, quality, out = sys.argv[1:6]
    long_side, quality = int(long_side), int(quality)
    fonts = {}
    for path in sys.argv[6:]:
        with Image.open(path) as source:
            exif = kept_exif(source.getexif())
            im = ImageOps.exif_transpose(source)
            im.thumbnail((long_side, long_side), Image.LANCZOS)
        im = im.convert("RGB")
        size = max(1, round(0.03 * min(im.size)))
        font = fonts.get(size)
        if font is None:
            font = fonts[size] = ImageFont.truetype(font_path, size)
        left, top, right, bottom = font.getbbox(text)
        x = im.width - (right - left) - 20 - left
        y = im.height - (bottom - top) - 20 - top
        overlay = Image.new("RGBA", im.size, (255, 255, 255, 0))
        ImageDraw.Draw(overlay).text((x, y), text, font=font, fill=(255, 255, 255, 128))
        im = Image.alpha_composite(im.convert("RGBA"), overlay).convert("RGB")
        im.save(os.path.join(out, os.path.basename(path)), quality=quality, subsampling=2,
                optimize=True, exif=exif.tobytes())


if __name__ == "__main__":
    main()
