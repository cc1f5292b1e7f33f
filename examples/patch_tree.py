"""Wrap an image in a Patch, build a small tree of regions by hand and print the transforms
that relate each region to the whole image.

    make demo            (or: PYTHONPATH=build/py3 python3 examples/patch_tree.py)
"""
from __future__ import print_function

import numpy

from tembrix.core import Patch


def main():
    # type: () -> None
    # A synthetic 120x160 BGR photograph: a horizontal gradient with a bright square.
    image = numpy.zeros((120, 160, 3), dtype=numpy.uint8)
    image[:, :, 1] = numpy.linspace(0, 255, 160).astype(numpy.uint8)
    image[40:80, 60:100] = 255

    root = Patch(image)
    print("root: image %s %s, value range %s" % (image.shape, image.dtype,
                                                 root.val_range.tolist()))
    # Each child covers a rectangle (origin and size, rows first) of its parent's image: a
    # view, not a copy, translated by minus its origin.
    left = root.addSubpatchFromRect((0, 0), (120, 80))
    square = left.addSubpatchFromRect((40, 60), (40, 20))
    corner = square.addSubpatchFromRect((30, 10), (10, 10))

    names = {id(root): "root", id(left): "left", id(square): "square", id(corner): "corner"}
    for patch in (left, square, corner):
        name = names[id(patch)]
        print()
        print("%s: image %s, parent %s" % (name, patch.im.shape, names[id(patch.getParent())]))
        print("global transform (whole image -> %s):" % name)
        print(patch.getGlobalTransform())

    # A point of the whole image, seen in the corner region's own pixel grid.
    x, y = 75, 72
    cx, cy, _ = corner.getGlobalTransform().dot([x, y, 1])
    print()
    print("image pixel (x=%d, y=%d) is corner pixel (x=%g, y=%g); same value: %s"
          % (x, y, cx, cy, (image[y, x] == corner.im[int(cy), int(cx)]).all()))
    print("corner's root is the photograph's patch:", corner.getRoot() is root)


if __name__ == "__main__":
    main()
