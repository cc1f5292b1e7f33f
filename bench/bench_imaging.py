"""The imaging functions of tembrix.core against OpenCV, numpy and plain Python.

Each row times our call and its peer within one run and prints the ratio ours/peer (lower is
better) next to the goal for that row:

  color_bgr2hsi            vs cv2.cvtColor(im, cv2.COLOR_BGR2HSV_FULL); at 1080p, where the
                           image no longer fits a core's caches, also vs the memory floor:
                           im.copy(), which reads and writes exactly the bytes HSI must
  color_classifier_helper  vs the faster of an OpenCV composition (inRange, bitwise ops,
                           countNonZero) and a numpy composition; at 1080p also vs the read
                           floor: cv2.countNonZero over the same bytes seen as one channel
  get_mask_minradius       vs the same walk written as a plain-Python loop
  two threads              each classifying and converting one half of a 1080p image, vs one
                           thread doing both halves; the goal is what two threads gain on this
                           machine at reading the same halves' bytes (cv2.countNonZero), measured
                           in the same turns and printed as a row of its own, plus 0.05

The images are a photograph (scikit-image's astronaut) resized to 1920x1080, 512x512 and the
odd size 1001x999; OpenCV runs on one thread. Every result is compared with a reference before
anything is timed; a mismatch exits with status 1. A missed goal is only reported.
get_mask_maxradius_ortho has no peer and is printed below the table, our time only.

The kernels use the best instruction set the processor has. A second table gives the
color_bgr2hsi and color_classifier_helper rows again in a process of its own, as on a processor
without AVX-512: the kernels held to AVX2 (TEMBRIX_SIMD=avx2) and OpenCV held to what such a
processor has (OPENCV_CPU_DISABLE), against the AVX2 goals (GOALS). `--simd ssse3` gives that
table alone for another level, its rows reported without goals when GOALS has none for it.

    PYTHONPATH=build/py3 python3 bench/bench_imaging.py [--simd LEVEL]
"""
from __future__ import print_function, division

import argparse
import math
import os
import platform
import subprocess
import sys
import threading

import cv2
import numpy

try:
    import skimage.data
except ImportError:
    sys.exit("bench_imaging needs scikit-image for its photograph: "
             "python3 -m pip install scikit-image")

from tembrix.core import (color_bgr2hsi, color_classifier_helper, get_mask_maxradius_ortho,
                          get_mask_minradius)
from peers import in_turns, report, same_array, time_per_call
from references import inside_any_box, reference_hsi, reference_minradius

# Short turns, many of them: a busy spell of this 2-core machine then falls on every side.
TURNS = {"rounds": 20, "target": 0.02}

SIZES = [("1080p", (1920, 1080)), ("512", (512, 512)), ("1001x999", (1001, 999))]

# Three classes of two BGR boxes each, inclusive bounds. They overlap: a bright warm pixel lies
# in both the first and the second class and counts for the first; a dark red one lies in both
# the second and the third and counts for the second.
CLASSES = [
    # bright: the suit, the sky, highlights on the skin
    [([150, 150, 150], [255, 255, 255]), ([120, 140, 170], [210, 230, 255])],
    # warm: skin, the red of the flag
    [([30, 60, 120], [150, 190, 255]), ([0, 0, 100], [90, 90, 255])],
    # dark: shadows, the dark background, deep reds
    [([0, 0, 0], [60, 60, 60]), ([0, 0, 0], [70, 70, 110])],
]


def photograph(size):
    """The astronaut as a contiguous BGR uint8 image of `size` (width, height)."""
    bgr = numpy.ascontiguousarray(skimage.data.astronaut()[..., ::-1])
    return cv2.resize(bgr, size, interpolation=cv2.INTER_LINEAR)


def ellipse_mask(height, width):
    """A uint8 mask of ones: a centred ellipse covering about 60% of the image."""
    mask = numpy.zeros((height, width), numpy.uint8)
    k = math.sqrt(0.6 * 4 / math.pi)
    cv2.ellipse(mask, (width // 2, height // 2),
                (int(round(k * width / 2)), int(round(k * height / 2))), 0, 0, 360, 1, -1)
    return mask


# --- color_bgr2hsi ----------------------------------------------------------------------------

def every_colour(blue_values):
    """A 256-row image holding every (green, red) pair for each value of `blue_values`."""
    g, r = numpy.indices((256, 256), dtype=numpy.uint8)
    planes = [numpy.full((256, 256), b, numpy.uint8) for b in blue_values]
    return numpy.dstack([numpy.hstack(planes), numpy.hstack([g] * len(planes)),
                         numpy.hstack([r] * len(planes))])


def check_bgr2hsi(im, all_colours=False):
    problems = []
    got, want = color_bgr2hsi(im), reference_hsi(im)
    if not same_array(got, want):
        problems.append("differs from the numpy reference at %d pixels"
                        % numpy.count_nonzero((got != want).any(axis=-1)))
    if all_colours:
        # All 2^24 colours, 32 blue values (2M pixels) at a time.
        for first in range(0, 256, 32):
            colours = every_colour(range(first, first + 32))
            got, want = color_bgr2hsi(colours), reference_hsi(colours)
            if not same_array(got, want):
                at = tuple(numpy.argwhere((got != want).any(axis=-1))[0])
                problems.append("colour BGR %r: ours %r, reference %r" % tuple(
                    tuple(int(v) for v in a[at]) for a in (colours, got, want)))
                break
    return problems


# --- color_classifier_helper ------------------------------------------------------------------

def opencv_classifier(im, classes, mask=None):
    """The fractions by cv2.inRange per box, the boxes of a class or-ed, each class keeping only
    the pixels no earlier class took."""
    considered = cv2.countNonZero(mask) if mask is not None else im.shape[0] * im.shape[1]
    taken = None
    counts = []
    for boxes in classes:
        in_class = None
        for lower, upper in boxes:
            inside = cv2.inRange(im, tuple(lower), tuple(upper))
            in_class = inside if in_class is None else cv2.bitwise_or(in_class, inside)
        if mask is not None:
            in_class = cv2.bitwise_and(in_class, in_class, mask=mask)
        if taken is None:
            new, taken = in_class, in_class
        else:
            new = cv2.bitwise_and(in_class, cv2.bitwise_not(taken))
            taken = cv2.bitwise_or(taken, in_class)
        counts.append(cv2.countNonZero(new))
    return [(considered - sum(counts)) / considered] + [c / considered for c in counts]


def numpy_classifier(im, classes, mask=None):
    """The same with numpy comparisons on the channel planes."""
    planes = [im[..., k] for k in range(im.shape[2])]
    left = numpy.ones(im.shape[:2], bool) if mask is None else mask != 0
    considered = int(numpy.count_nonzero(left))
    counts = []
    for boxes in classes:
        in_class = numpy.zeros(im.shape[:2], bool)
        for lower, upper in boxes:
            inside = left.copy()
            for plane, lo, hi in zip(planes, lower, upper):
                inside &= plane >= lo
                inside &= plane <= hi
            in_class |= inside
        counts.append(int(numpy.count_nonzero(in_class)))
        left &= ~in_class
    return [(considered - sum(counts)) / considered] + [c / considered for c in counts]


def check_classifier(im, mask):
    got = color_classifier_helper(im, CLASSES, mask)
    problems = []
    for peer in (opencv_classifier, numpy_classifier):
        want = peer(im, CLASSES, mask)
        if len(got) != len(want) or any(abs(a - b) > 1e-12 for a, b in zip(got, want)):
            problems.append("%r != %s's %r" % (got, peer.__name__, want))
    return problems


def check_first_match_matters(im):
    """The benchmark's own premise: each class is hit and some pixels lie in two classes."""
    hits = [inside_any_box(im, boxes) for boxes in CLASSES]
    problems = []
    for j, hit in enumerate(hits):
        if not hit.any():
            problems.append("class %d matches no pixel" % j)
    for j in range(len(hits) - 1):
        if not (hits[j] & hits[j + 1]).any():
            problems.append("classes %d and %d share no pixel" % (j, j + 1))
    return problems


def faster_peer(ours, peers):
    """Measurements of `ours` and of the faster of `peers` (name, fn), all taken in turns; the
    peers' own times are kept in the returned dict once measured."""
    measurements = in_turns(ours, *[fn for _, fn in peers], **TURNS)
    times = {}

    def peer():
        times.update((name, m()) for (name, _), m in zip(peers, measurements[1:]))
        return min(times.values())
    return measurements[0], peer, times


# --- the mask walks ---------------------------------------------------------------------------

def walk_cases(mask):
    height, width = mask.shape
    cx, cy = width / 2, height / 2
    centres = [(cx, cy), (cx + 0.3, cy - 0.2), (cx + 0.5, cy - 0.5), (cx - 0.5, cy + 0.5),
               (0.2 * width, 0.45 * height), (0.8 * width, 0.7 * height), (cx, 0.1 * height),
               (0.15 * width, 0.3 * height),
               (2.0, cy), (width - 2.0, cy), (1.0, 1.0)]  # the last three outside the blob
    thetas = [0.0, -0.0, 0.4, -0.4, 1.0, -1.2, math.pi / 4, math.pi / 2 - 1e-3, math.pi / 2,
              2.0, -2.5, math.pi, 3.0 * math.pi / 4, 0.01]
    return [(c, t) for c in centres for t in thetas]


def check_minradius(mask):
    problems = []
    inside = 0
    for center, theta in walk_cases(mask):
        got = get_mask_minradius(mask, center, theta)
        want = reference_minradius(mask, center, theta)
        inside += want > 1
        if got != want:
            problems.append("center %r, theta %r: %r != %r" % (center, theta, got, want))
    if inside < len(walk_cases(mask)) // 2:
        problems.append("only %d walks of %d got anywhere" % (inside, len(walk_cases(mask))))
    return problems


def check_ortho(mask, center, theta):
    result = get_mask_maxradius_ortho(mask, center, theta)
    width, (u, v) = result[0], result[-1]
    problems = []
    if not (width > 1 and abs(u + v - width) <= 1e-9 * width):
        problems.append("ortho: width %r, halves %r + %r" % (width, u, v))
    return problems


# --- threads ----------------------------------------------------------------------------------

FRAMES = 10

def halves_work(im, mask):
    """The work on one image as (top, bottom) halves: a callable doing one half, and the halves."""
    middle = im.shape[0] // 2
    halves = [(im[:middle], mask[:middle]), (im[middle:], mask[middle:])]

    def work(half, results, index):
        # A few frames' worth, as a pipeline thread runs: one call alone is too short to weigh
        # the kernels rather than waking a thread.
        part, part_mask = half
        for _ in range(FRAMES):
            results[index] = (color_bgr2hsi(part),
                              color_classifier_helper(part, CLASSES, part_mask))
    return work, halves


def halves_read(im, mask):
    """Reading the bytes of one half as the work on it reads them (the image twice, the mask),
    as a callable like the work's."""
    def read(half, results, index):
        part, part_mask = half
        for _ in range(FRAMES):
            results[index] = (read_floor(part) + read_floor(part) + cv2.countNonZero(part_mask))
    return read


def one_thread(work, halves):
    results = [None, None]
    for index, half in enumerate(halves):
        work(half, results, index)
    return results


class TwoThreads(object):
    """Two threads that stay, each doing one half whenever called, as a pipeline's threads do:
    starting two threads costs a Python process about 0.25 ms, which is not the kernels' time."""

    def __init__(self, work, halves):
        self.work, self.halves, self.results = work, halves, [None, None]
        self.start = [threading.Event(), threading.Event()]
        self.done = [threading.Event(), threading.Event()]
        for index in range(2):
            thread = threading.Thread(target=self.serve, args=(index,))
            thread.daemon = True
            thread.start()

    def serve(self, index):
        while True:
            self.start[index].wait()
            self.start[index].clear()
            self.work(self.halves[index], self.results, index)
            self.done[index].set()

    def __call__(self):
        self.results = [None, None]
        for event in self.start:
            event.set()
        for event in self.done:
            event.wait()
            event.clear()
        return self.results


def check_halves(im, mask, halves, results):
    """The halves put together against the whole image done at once."""
    problems = []
    hsi = numpy.vstack([r[0] for r in results])
    if not same_array(hsi, color_bgr2hsi(im)):
        problems.append("the converted halves differ from the whole image converted")
    counts = numpy.zeros(len(CLASSES) + 1)
    for (_, part_mask), (_, fractions) in zip(halves, results):
        counts += numpy.round(numpy.array(fractions) * numpy.count_nonzero(part_mask))
    whole = numpy.round(numpy.array(color_classifier_helper(im, CLASSES, mask))
                        * numpy.count_nonzero(mask))
    if not numpy.array_equal(counts, whole):
        problems.append("class counts of the halves %r != the whole's %r" % (counts, whole))
    return problems


def read_floor(im):
    """What reading the image's bytes costs: counting the non-zero ones, as one channel."""
    return cv2.countNonZero(im.reshape(im.shape[0], -1))


# The kernel rows' goals by level: what the AVX-512 VBMI paths reached first, and what the AVX2
# paths, held to a quarter of the registers and 16-entry byte lookups, are asked for since. "hsi"
# and "classes" are the other sizes' rows against their peers.
GOALS = {
    "best": {"hsi": 0.8, "hsi 512": 0.45, "hsi copy": 1.5,
             "classes": 0.2, "classes 512": 0.08, "classes read": 3.0},
    "avx2": {"hsi": 0.8, "hsi 512": 0.40, "hsi copy": 2.0,
             "classes": 0.2, "classes 512": 0.06, "classes read": 2.5},
}


def kernel_rows(images, masks, goals):
    """The rows of color_bgr2hsi and color_classifier_helper, and the classifier's peers; a row
    whose key `goals` lacks is only reported."""
    rows = []
    for name, _ in SIZES:
        im = images[name]
        ours, peer = in_turns(lambda im=im: color_bgr2hsi(im),
                              lambda im=im: cv2.cvtColor(im, cv2.COLOR_BGR2HSV_FULL), **TURNS)
        rows.append(("bgr2hsi %s vs cv2 HSV_FULL" % name,
                     goals.get("hsi 512" if name == "512" else "hsi"), ours, peer,
                     lambda im=im, name=name: check_bgr2hsi(im, all_colours=name == "1080p")))
    im = images["1080p"]
    ours, floor = in_turns(lambda: color_bgr2hsi(im), im.copy, **TURNS)
    rows.append(("bgr2hsi 1080p vs im.copy() floor", goals.get("hsi copy"), ours, floor,
                 lambda: []))

    faster_peers = []
    for name, _ in SIZES:
        for masked in (False, True):
            im, mask = images[name], masks[name] if masked else None
            ours, peer, peer_times = faster_peer(
                lambda im=im, mask=mask: color_classifier_helper(im, CLASSES, mask),
                [("cv2", lambda im=im, mask=mask: opencv_classifier(im, CLASSES, mask)),
                 ("numpy", lambda im=im, mask=mask: numpy_classifier(im, CLASSES, mask))])
            row = "classifier %s%s vs faster peer" % (name, " masked" if masked else "")
            faster_peers.append((row, peer_times))
            rows.append((row, goals.get("classes 512" if name == "512" else "classes"), ours, peer,
                         lambda im=im, mask=mask: check_classifier(im, mask) + (
                             check_first_match_matters(im) if mask is None else [])))
    for masked in (False, True):
        im, mask = images["1080p"], masks["1080p"] if masked else None
        ours, floor = in_turns(lambda im=im, mask=mask: color_classifier_helper(im, CLASSES, mask),
                               lambda im=im: read_floor(im), **TURNS)
        rows.append(("classifier 1080p%s vs read floor" % (" masked" if masked else ""),
                     goals.get("classes read"), ours, floor, lambda: []))
    return rows, faster_peers


# Which of the instruction sets OpenCV chooses among at run time it may use in a table held to a
# level: those of a processor without AVX-512 at avx2, no more than the kernels' own at ssse3,
# none beyond its baseline at portable.
OPENCV_HAS = {
    "avx2": lambda feature: not feature.startswith(("AVX512", "AVX_VNNI", "AMX")),
    "ssse3": lambda feature: feature in ("SSE", "SSE2", "SSE3", "SSSE3"),
    "portable": lambda feature: False,
}


def opencv_beyond(level):
    """The instruction sets OpenCV would choose here that a processor of `level` lacks."""
    chosen = [name[1:] for name in cv2.getCPUFeaturesLine().split()
              if name.startswith("*") and not name.endswith("?")]
    return [feature for feature in chosen if not OPENCV_HAS[level](feature)]


def held_to(level):
    """The kernel rows again in a process whose kernels and OpenCV are held to `level`."""
    env = dict(os.environ, TEMBRIX_SIMD=level, OPENCV_CPU_DISABLE=",".join(opencv_beyond(level)))
    return subprocess.call([sys.executable, os.path.abspath(__file__), "--simd", level], env=env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--simd", choices=sorted(OPENCV_HAS),
                        help="only the kernel rows, the kernels and OpenCV held to this level")
    args = parser.parse_args()
    held = os.environ.get("TEMBRIX_SIMD") == args.simd and "OPENCV_CPU_DISABLE" in os.environ
    if args.simd and not held:
        return held_to(args.simd)
    if args.simd and opencv_beyond(args.simd):
        sys.exit("OpenCV could not be held to %s: %s" % (args.simd, cv2.getCPUFeaturesLine()))
    cv2.setNumThreads(1)
    images = dict((name, photograph(size)) for name, size in SIZES)
    masks = dict((name, ellipse_mask(*im.shape[:2])) for name, im in images.items())
    if args.simd:
        print("the same rows, the kernels and OpenCV held to %s (OpenCV: %s):" % (
            args.simd, cv2.getCPUFeaturesLine()))
        return report(kernel_rows(images, masks, GOALS.get(args.simd, {}))[0])

    rows, faster_peers = kernel_rows(images, masks, GOALS["best"])
    walk_theta = 0.4
    walks = []
    for name in ("1080p", "512"):
        mask = masks[name]
        center = (mask.shape[1] / 2 + 0.3, mask.shape[0] / 2 - 0.2)
        walks.append((name, mask, center))
        ours, peer = in_turns(
            lambda mask=mask, center=center: get_mask_minradius(mask, center, walk_theta),
            lambda mask=mask, center=center: reference_minradius(mask, center, walk_theta),
            **TURNS)
        # No goal beyond beating the interpreted loop; the ratio shows by how much.
        rows.append(("minradius %s vs Python walk" % name, 1.0, ours, peer,
                     lambda mask=mask, center=center: check_minradius(mask) + check_ortho(
                         mask, center, walk_theta)))

    im, mask = images["1080p"], masks["1080p"]
    work, halves = halves_work(im, mask)
    read = halves_read(im, mask)
    two_threads, two_readers = TwoThreads(work, halves), TwoThreads(read, halves)
    # Two threads gain only while both cores are free: more turns, to catch such a spell.
    two, one, two_read, one_read = in_turns(
        two_threads, lambda: one_thread(work, halves), two_readers,
        lambda: one_thread(read, halves), rounds=50, target=TURNS["target"])
    rows.append(("2 threads vs 1, reading the halves of 1080p (reported)", None, two_read,
                 one_read, lambda: []))
    rows.append(("2 threads vs 1, halves of 1080p, vs reading's + 0.05",
                 lambda: two_read() / one_read() + 0.05, two, one,
                 lambda: check_halves(im, mask, halves, two_threads()) + check_halves(
                     im, mask, halves, one_thread(work, halves))))

    print("tembrix.core imaging vs OpenCV, numpy and plain Python (ratio = ours / peer, "
          "lower is better)")
    print("python %s (%s), numpy %s, opencv %s on %d thread" % (
        platform.python_version(), sys.executable, numpy.__version__, cv2.__version__,
        cv2.getNumThreads()))
    fractions = color_classifier_helper(images["1080p"], CLASSES)
    print("classes of the 1080p photograph: unmatched %.3f, %s" % (
        fractions[0], ", ".join("class %d %.3f" % (j, f) for j, f in enumerate(fractions[1:]))))

    status = report(rows)
    if status:
        return status

    width = max(len(row) for row, _ in faster_peers)
    print()
    print("peers of the classifier rows, us per call:")
    for row, times in faster_peers:
        print("  %-*s %s" % (width, row, "  ".join("%s %10.3f" % (name, times[name] * 1e6)
                                                   for name in ("cv2", "numpy"))))
    print("get_mask_maxradius_ortho, theta %.1f, no peer:" % walk_theta)
    for name, mask, center in walks:
        t = time_per_call(lambda: get_mask_maxradius_ortho(mask, center, walk_theta))
        print("  %-*s %10.3f us" % (width, "ortho %s" % name, t * 1e6))
    print()
    return held_to("avx2")


if __name__ == "__main__":
    sys.exit(main())
