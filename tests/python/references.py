"""The functions of tembrix.core written again in plain Python and numpy, from their definitions:
what the tests and the benchmarks check the module against. Each one is here once; the tests use
them on Python 2.7 and 3, the benchmarks (which put this folder on their path) on Python 3, where
some of them are also the peers that are timed."""
from __future__ import division

import math

import numpy

NAN = float("nan")


# --- color_bgr2hsi ----------------------------------------------------------------------------

def truncating_division(a, b):
    """a / b truncated toward zero, elementwise, for integer arrays (b > 0)."""
    q = numpy.abs(a) // b
    return numpy.where(a < 0, -q, q)


def reference_hsi(im):
    """color_bgr2hsi with numpy, pixel by pixel in arrays: the hue in 252 steps from the
    largest channel (blue 168, green 84, red 0) and the other two, the intensity the mean, the
    saturation 255 less the smallest channel scaled by the intensity."""
    b, g, r = (im[..., k].astype(numpy.int32) for k in range(3))
    high = numpy.maximum(numpy.maximum(b, g), r)
    low = numpy.minimum(numpy.minimum(b, g), r)
    d = high - low
    blue = (b >= g) & (b >= r)
    green = ~blue & (g >= r)
    numerator = 42 * numpy.where(blue, r - g, numpy.where(green, b - r, g - b))
    q = truncating_division(numerator, numpy.maximum(d, 1))
    h = numpy.where(blue, 168 + q, numpy.where(green, 84 + q, numpy.where(q < 0, q + 252, q)))
    h[d == 0] = 0
    i = (b + g + r) // 3
    s = numpy.where(i == 0, 0, 255 - 255 * low // numpy.maximum(i, 1))
    return numpy.dstack([h, s, i]).astype(numpy.uint8)


# --- color_classifier_helper ------------------------------------------------------------------

def reference_fractions(im, classes, mask=None):
    """color_classifier_helper pixel by pixel: each pixel not masked out counts for the first
    class with a box holding it (bounds inclusive, a NaN never rejects), or for no class; the
    fractions of the pixels considered, NaN when there are none."""
    channels = 1 if im.ndim == 2 else im.shape[2]
    pixels = im.reshape(im.shape[0], im.shape[1], -1).astype(numpy.float64)
    counts = [0] * (len(classes) + 1)
    considered = 0
    for row in range(im.shape[0]):
        for column in range(im.shape[1]):
            if mask is not None and mask[row, column].flat[0] == 0:
                continue
            considered += 1
            found = 0
            for j, color_class in enumerate(classes):
                for lower, upper in ((box[0], box[1]) for box in color_class):
                    if not any(lower[k] > pixels[row, column, k] or
                               pixels[row, column, k] > upper[k] for k in range(channels)):
                        found = j + 1
                        break
                if found:
                    break
            counts[found] += 1
    return [count / float(considered) if considered else NAN for count in counts]


# --- tembrix.analysis.class_mask --------------------------------------------------------------

def inside_any_box(hsi, boxes):
    """The definition: a pixel is inside a box when each channel lies within its bounds."""
    inside = numpy.zeros(hsi.shape[:2], dtype=bool)
    for lower, upper in boxes:
        inside |= numpy.all((hsi >= numpy.array(lower)) & (hsi <= numpy.array(upper)), axis=2)
    return inside


# --- get_mask_minradius, get_mask_maxradius_ortho ---------------------------------------------

def round_half_away(value):
    return int(math.floor(abs(value) + 0.5)) * (1 if value >= 0 else -1)


def ray_walk(mask, direction, x, y, theta):
    """The end (column, row) of the walk from (x, y) across columns in `direction`, rows
    following tan(theta), to the first position found outside the blob."""
    height, width = mask.shape[:2]
    column, row = round_half_away(x), round_half_away(y)
    t = math.tan(theta)
    if column <= 0 or column >= width or not mask[row, column]:
        return column, row
    step = -1 if math.copysign(1.0, direction * t) < 0 else 1
    drift = 0.0
    while True:
        drift += abs(t)
        while drift >= 0.5:
            row += step
            if row >= height or row <= 0:
                return column, row
            drift -= 1
            if drift < 0.5:
                break
            if not mask[row, column]:
                return column, row
        column += direction
        if column >= width or column <= 0 or not mask[row, column]:
            return column, row


def ray_length(mask, direction, x, y, theta):
    """The walk's end's distance from (x, y), less one. The squares are summed as products, as
    the module sums them: math.hypot, or a square by `** 2`, may differ in the last bit."""
    column, row = ray_walk(mask, direction, x, y, theta)
    dy, dx = row - y, column - x
    return math.sqrt(dy * dy + dx * dx) - 1


def reference_minradius(mask, center, theta):
    """get_mask_minradius: the shorter of the two walks from the centre."""
    a = ray_length(mask, -1, center[0], center[1], theta)
    b = ray_length(mask, 1, center[0], center[1], theta)
    return a if a <= b else b


def ortho_scan(mask, direction, x, y, theta):
    """(best width, chord or None, end) of one scan: the walk of ray_walk, except that row 0
    is allowed, measuring at every position it visits the chord across the axis (the two walks
    at theta plus a quarter turn); the first widest chord is kept."""
    height, width = mask.shape[:2]
    column, row = round_half_away(x), round_half_away(y)
    end = [column, row]
    t = math.tan(theta)
    across = theta + 1.5707963267948966
    state = {"best": 0.0, "chord": None}

    def measure():
        u = ray_length(mask, -1, column, row, across)
        v = ray_length(mask, 1, column, row, across)
        if u + v > state["best"]:
            state["best"], state["chord"] = u + v, (column, row, u, v)

    def result():
        return state["best"], state["chord"], tuple(end)

    if column <= 0 or column >= width or not mask[row, column]:
        return result()
    drift = 0.0
    while True:
        end[0] = column
        measure()
        drift += abs(t)
        if drift >= 0.5:
            step = -1 if math.copysign(1.0, direction * t) < 0 else 1
            while True:
                r = row + step
                if r >= height or r < 0:
                    return result()
                row = r
                end[1] = row
                measure()
                drift -= 1
                if drift < 0.5:
                    break
                if not mask[row, column]:
                    return result()
        column += direction
        if column >= width or column <= 0 or not mask[row, column]:
            return result()


def reference_ortho(mask, center, theta):
    """get_mask_maxradius_ortho: (width, end forward, end backward, chord position, (u, v)), the
    wider scan's chord, the rounded centre when neither found one."""
    w1, chord1, end1 = ortho_scan(mask, 1, center[0], center[1], theta)
    w2, chord2, end2 = ortho_scan(mask, -1, center[0], center[1], theta)
    width, chord = (w1, chord1) if w1 >= w2 else (w2, chord2)
    if chord is None:
        chord = (round_half_away(center[0]), round_half_away(center[1]), 0.0, 0.0)
    return (width, end1, end2, chord[:2], chord[2:])


# --- Datum records ----------------------------------------------------------------------------

def varint(value):
    """A protobuf varint."""
    value &= (1 << 64) - 1  # negative int32 values travel sign-extended to 64 bits
    out = bytearray()
    while value >= 0x80:
        out.append(int(value & 0x7F | 0x80))
        value >>= 7
    out.append(int(value))
    return bytes(out)


DATUM_FIELDS = [
    # name, number, label, type
    ("channels", 1, "LABEL_REQUIRED", "TYPE_INT32"),
    ("height", 2, "LABEL_REQUIRED", "TYPE_INT32"),
    ("width", 3, "LABEL_REQUIRED", "TYPE_INT32"),
    ("data", 4, "LABEL_OPTIONAL", "TYPE_BYTES"),
    ("label", 5, "LABEL_OPTIONAL", "TYPE_INT32"),
    ("float_data", 6, "LABEL_REPEATED", "TYPE_FLOAT"),
    ("encoded", 7, "LABEL_OPTIONAL", "TYPE_BOOL"),
]


def datum_class(packed_floats_option=False):
    """tembrix_io.Datum as a message class of the Python protobuf runtime, made from its
    descriptor alone (no generated module); with the option, float_data is declared
    [packed = true] (same fields, other wire form). protobuf is imported here, so that what
    imports this module does not need it."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
    kinds = descriptor_pb2.FieldDescriptorProto
    schema = descriptor_pb2.FileDescriptorProto(
        name="datum_peer_%d.proto" % packed_floats_option, package="tembrix_io", syntax="proto2")
    message = schema.message_type.add(name="Datum")
    for name, number, label, kind in DATUM_FIELDS:
        field = message.field.add(name=name, number=number, label=getattr(kinds, label),
                                  type=getattr(kinds, kind))
        if name == "encoded":
            field.default_value = "false"
        if name == "float_data" and packed_floats_option:
            field.options.packed = True
    pool = descriptor_pool.DescriptorPool()
    pool.AddSerializedFile(schema.SerializeToString())
    descriptor = pool.FindMessageTypeByName("tembrix_io.Datum")
    if hasattr(message_factory, "GetMessageClass"):  # protobuf 4.21 and later
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)
