"""Pillow doing vellum's corner-text job, for bench/compare_tools.sh.

    python3 pillow_stamp.py FONT TEXT OUT_DIR FILE...     (one process per core)

Each file: white text in FONT at 32 pixels, half opacity, 20 pixels from the
bottom-right corner, saved as JPEG at quality 92 without chroma subsampling
(as vellum writes) under the same name in OUT_DIR. With more than one file a
multiprocessing pool of one worker per core does the files.
"""
import multiprocessing
import os
import sys

from PIL import Image, ImageDraw, ImageFont

FONT, TEXT, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
_font = None


def stamp(path):
    global _font
    if _font is None:
        _font = ImageFont.truetype(FONT, 32)
    im = Image.open(path).convert("RGB")
    left, top, right, bottom = _font.getbbox(TEXT)
    x = im.width - (right - left) - 20 - left
    y = im.height - (bottom - top) - 20 - top
    ImageDraw.Draw(im, "RGBA").text((x, y), TEXT, font=_font, fill=(255, 255, 255, 128))
    im.save(os.path.join(OUT, os.path.basename(path)), quality=92, subsampling=0)


if __name__ == "__main__":
    files = sys.argv[4:]
    if len(files) == 1:
        stamp(files[0])
    else:
        with multiprocessing.Pool(os.cpu_count()) as pool:
            pool.map(stamp, files, chunksize=1)
