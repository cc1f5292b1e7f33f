"""color_bgr2hsi: the integer BGR to HSI conversion."""
import numpy
import pytest

from tembrix.core import color_bgr2hsi
from references import reference_hsi

WORKED = [  # (B, G, R) -> (H, S, I)
    ((0, 0, 255), (0, 255, 85)),
    ((0, 255, 0), (84, 255, 85)),
    ((255, 0, 0), (168, 255, 85)),
    ((0, 255, 255), (42, 255, 170)),
    ((255, 255, 0), (126, 255, 170)),
    ((255, 0, 255), (210, 255, 170)),
    ((0, 0, 0), (0, 0, 0)),
    ((128, 128, 128), (0, 0, 128)),
    ((255, 255, 255), (0, 0, 255)),
    ((50, 100, 150), (21, 128, 100)),
    ((150, 100, 50), (147, 128, 100)),
    ((100, 150, 50), (105, 128, 100)),
    ((100, 57, 40), (157, 99, 65)),
    ((10, 20, 255), (1, 229, 95)),
    ((20, 10, 255), (251, 229, 95)),
    ((200, 0, 255), (220, 255, 151)),
]


def test_worked_pixels():
    im = numpy.array([[bgr for bgr, _ in WORKED]], dtype=numpy.uint8)
    out = color_bgr2hsi(im)
    assert out.dtype == numpy.uint8 and out.shape == im.shape
    assert [tuple(int(v) for v in pixel) for pixel in out[0]] == [hsi for _, hsi in WORKED]
    assert numpy.array_equal(reference_hsi(im), out)


def test_slabs_of_the_colour_cube_match_the_reference():
    # Every green and red value for blue 0, 15, ..., 255 (the native tests go through the
    # whole cube on every instruction set).
    g, r = numpy.meshgrid(numpy.arange(256), numpy.arange(256), indexing="ij")
    for blue in range(0, 256, 15):
        im = numpy.stack([numpy.full_like(g, blue), g, r], axis=-1).astype(numpy.uint8)
        assert numpy.array_equal(color_bgr2hsi(im), reference_hsi(im)), blue


@pytest.mark.parametrize("view", [
    lambda im: im[::2, ::3],
    lambda im: im[::-1, ::-1],
    lambda im: im.transpose(1, 0, 2),
    lambda im: numpy.asfortranarray(im),
    lambda im: im[:, 1:-1],
])
def test_any_row_and_column_layout(view):
    im = numpy.random.RandomState(1).randint(0, 256, (37, 53, 3)).astype(numpy.uint8)
    strided = view(im)
    out = color_bgr2hsi(strided)
    assert out.flags["C_CONTIGUOUS"] and type(out) is numpy.ndarray
    assert numpy.array_equal(out, color_bgr2hsi(numpy.ascontiguousarray(strided)))


def test_channels_that_are_not_adjacent_are_read_as_they_are():
    im = numpy.random.RandomState(2).randint(0, 256, (9, 11, 3)).astype(numpy.uint8)
    reversed_view = im[:, :, ::-1]   # channel stride -1: the pixel's own channels, reversed
    assert numpy.array_equal(color_bgr2hsi(reversed_view), reference_hsi(reversed_view))
    planes = numpy.ascontiguousarray(im.transpose(2, 0, 1)).transpose(1, 2, 0)  # planar memory
    assert numpy.array_equal(color_bgr2hsi(planes), reference_hsi(im))


def test_subclass_input_gives_a_plain_array():
    class Image(numpy.ndarray):
        pass

    out = color_bgr2hsi(numpy.zeros((2, 2, 3), dtype=numpy.uint8).view(Image))
    assert type(out) is numpy.ndarray


@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (0, 0, 3)])
def test_empty_images(shape):
    out = color_bgr2hsi(numpy.zeros(shape, dtype=numpy.uint8))
    assert out.shape == shape and out.dtype == numpy.uint8


@pytest.mark.parametrize("im, message", [
    (numpy.zeros((4, 4), numpy.uint8), "Image number of dimensions != 3"),
    (numpy.zeros((2, 4, 4, 3), numpy.uint8), "Image number of dimensions != 3"),
    (numpy.zeros((4, 4, 4), numpy.uint8), "Image number of channels != 3"),
    (numpy.zeros((4, 4, 4), numpy.float32), "Image number of channels != 3"),
    (numpy.zeros((4, 4, 3), numpy.float32), "Image type != np.uint8"),
    (numpy.zeros((4, 4, 3), numpy.int8), "Image type != np.uint8"),
])
def test_refusals(im, message):
    with pytest.raises(RuntimeError) as error:
        color_bgr2hsi(im)
    assert str(error.value) == message


@pytest.mark.parametrize("im", [None, [[[1, 2, 3]]], "image"])
def test_a_non_array_is_refused(im):
    with pytest.raises(TypeError):
        color_bgr2hsi(im)
