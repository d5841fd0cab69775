"""Helpers of bench/compare_resize.sh, on Pillow alone (no NumPy).

  resize_peers.py pillow IN OUT W H RUNS
      Loads IN, then times Image.resize((W, H), Image.LANCZOS) in memory,
      best of RUNS, and writes the result to OUT. Prints the seconds.
  resize_peers.py diff A B
      Compares two images of the same size, band by band (RGB, or RGBA when
      both have alpha). Prints "size mean_R mean_G mean_B [mean_A] max",
      means of the absolute difference per pixel. With alpha, also the
      difference once both are flattened onto mid grey ("flat mean max"),
      which is what a viewer sees where colour under little alpha differs.
"""
import sys
import time

from PIL import Image, ImageChops, ImageStat


def pillow(src, dst, w, h, runs):
    im = Image.open(src)
    im.load()
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        out = im.resize((w, h), Image.LANCZOS)
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    out.save(dst)
    print("%.4f" % best)


def band_stats(a, b):
    d = ImageChops.difference(a, b)
    means = ImageStat.Stat(d).mean
    top = max(hi for _, hi in d.getextrema())
    return means, top


def flatten(im):
    grey = Image.new("RGBA", im.size, (128, 128, 128, 255))
    return Image.alpha_composite(grey, im).convert("RGB")


def diff(pa, pb):
    a, b = Image.open(pa), Image.open(pb)
    if a.size != b.size:
        print("sizes differ: %dx%d and %dx%d" % (a.size + b.size))
        return 1
    alpha = "A" in a.getbands() and "A" in b.getbands()
    mode = "RGBA" if alpha else "RGB"
    a, b = a.convert(mode), b.convert(mode)
    means, top = band_stats(a, b)
    line = "%dx%d " % a.size + " ".join("%.3f" % m for m in means) + " %d" % top
    if alpha:
        fm, ft = band_stats(flatten(a), flatten(b))
        line += " flat %.3f %d" % (sum(fm) / 3, ft)
    print(line)
    return 0


def main(argv):
    if len(argv) == 7 and argv[1] == "pillow":
        pillow(argv[2], argv[3], int(argv[4]), int(argv[5]), int(argv[6]))
        return 0
    if len(argv) == 4 and argv[1] == "diff":
        return diff(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
