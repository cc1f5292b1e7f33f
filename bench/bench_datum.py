"""Datum records: datum_serialize / datum_deserialize against the usual Python ways.

Each row times our call and a peer within one run and prints the ratio ours/peer (lower is
better) next to the goal for that row. The peers are the Python protobuf runtime (message class
built here from a FileDescriptorProto) fed by numpy or by cv2.split / cv2.merge, a hand-written
numpy record writer and reader for float32 images, im.copy() of the same image as the floor for
anything that touches every byte once, and zlib alone on the same record for compressed records.
Every encode row's bytes must equal ours byte for byte and every decode row must give back the
original image; a mismatch exits with status 1 before anything is timed. A missed goal is only
reported.

For float32 the goal is against the fastest Python way; meeting it on both rows is the same as
meeting it on the fastest, since the slower peer only lowers the ratio.

    PYTHONPATH=build/py3 python3 bench/bench_datum.py
"""
from __future__ import print_function, division

import platform
import sys
import zlib

import cv2
import numpy
from google.protobuf import __version__ as protobuf_version
from google.protobuf.internal import api_implementation

from tembrix.core import datum_deserialize, datum_serialize
from peers import in_turns, report, same_array, timed
from references import datum_class, varint

LABEL = 7


# tembrix_io.Datum as a Python protobuf message class, built without a generated module.
Datum = datum_class()


def natural_image(h, w, seed):
    """A uint8 image that compresses like a photo: smooth gradients and blobs plus mild noise."""
    rng = numpy.random.RandomState(seed)
    y, x = numpy.mgrid[0:h, 0:w].astype(numpy.float32)
    y /= h
    x /= w
    planes = []
    for c in range(3):
        fx, fy, phase = rng.uniform(1, 4), rng.uniform(1, 4), rng.uniform(0, 6.3)
        plane = (90 + 60 * x * (c + 1) / 3 + 40 * y
                 + 35 * numpy.sin(2 * numpy.pi * fx * x + phase) * numpy.cos(2 * numpy.pi * fy * y))
        planes.append(plane)
    im = numpy.dstack(planes) + rng.normal(0, 2.0, (h, w, 3)).astype(numpy.float32)
    return numpy.clip(im, 0, 255).astype(numpy.uint8)


def float_image(h, w, seed):
    rng = numpy.random.RandomState(seed)
    return rng.uniform(-1, 1, (h, w, 3)).astype(numpy.float32)


# --- protobuf runtime peers ------------------------------------------------------------------

def pb_message(im, label):
    h, w, c = im.shape
    msg = Datum()
    msg.channels, msg.height, msg.width = c, h, w
    if label is not None:
        msg.label = label
    return msg


def pb_encode_numpy(im, label):
    msg = pb_message(im, label)
    msg.data = im.transpose(2, 0, 1).tobytes()
    return msg.SerializeToString()


def pb_encode_cv2(im, label):
    msg = pb_message(im, label)
    msg.data = b"".join(cv2.split(im))
    return msg.SerializeToString()


def pb_encode_float(im, label):
    msg = pb_message(im, label)
    msg.float_data.extend(im.transpose(2, 0, 1).ravel().tolist())
    return msg.SerializeToString()


def pb_parse(record):
    msg = Datum()
    msg.ParseFromString(record)
    return msg, (msg.label if msg.HasField("label") else None)


def pb_decode_numpy(record):
    msg, label = pb_parse(record)
    planar = numpy.frombuffer(msg.data, numpy.uint8).reshape(msg.channels, msg.height, msg.width)
    return numpy.ascontiguousarray(planar.transpose(1, 2, 0)), label


def pb_decode_cv2(record):
    msg, label = pb_parse(record)
    planar = numpy.frombuffer(msg.data, numpy.uint8).reshape(msg.channels, msg.height, msg.width)
    return cv2.merge(list(planar)), label


def pb_decode_float(record):
    msg, label = pb_parse(record)
    planar = numpy.array(msg.float_data, dtype=numpy.float32).reshape(
        msg.channels, msg.height, msg.width)
    return numpy.ascontiguousarray(planar.transpose(1, 2, 0)), label


# --- hand-written numpy record writer / reader for float32 ------------------------------------

# One unpacked float_data value: key byte (field 6, wire type 5) then the little-endian float.
FLOAT_RECORD = numpy.dtype([("key", "u1"), ("value", "<f4")])
FLOAT_KEY = 0x35


def read_varint(buf, pos):
    n = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        n |= (b & 0x7f) << shift
        if b < 0x80:
            return n, pos
        shift += 7


def np_encode_float(im, label):
    h, w, c = im.shape
    head = b"\x08" + varint(c) + b"\x10" + varint(h) + b"\x18" + varint(w)
    if label is not None:
        head += b"\x28" + varint(label)
    records = numpy.empty(c * h * w, FLOAT_RECORD)
    records["key"] = FLOAT_KEY
    records["value"].reshape(c, h, w)[...] = im.transpose(2, 0, 1)
    return b"".join((head, records))


def np_decode_float(record):
    fields = {}
    pos, end = 0, len(record)
    payload = None
    while pos < end:
        key = record[pos]
        if key == FLOAT_KEY and payload is None:
            n = fields[1] * fields[2] * fields[3]
            payload = numpy.frombuffer(record, FLOAT_RECORD, count=n, offset=pos)
            pos += n * FLOAT_RECORD.itemsize
            continue
        value, pos = read_varint(record, pos + 1)
        fields[key >> 3] = value - (1 << 64) if value >= 1 << 63 else value
    c, h, w = fields[1], fields[2], fields[3]
    im = numpy.ascontiguousarray(payload["value"].reshape(c, h, w).transpose(1, 2, 0))
    return im, fields.get(5)


# --- checks ----------------------------------------------------------------------------------

def first_difference(got, want):
    n = min(len(got), len(want))
    for i in range(n):
        if got[i] != want[i]:
            return i
    return n


def check_bytes(ours, peer):
    """Problems comparing two records, which must be equal byte for byte."""
    got, want = ours(), peer()
    if not isinstance(got, bytes):
        return ["ours gave %s, not bytes" % type(got).__name__]
    if got == want:
        return []
    i = first_difference(got, want)
    return ["%d bytes != peer's %d bytes; first difference at byte %d: %r != %r" % (
        len(got), len(want), i, got[max(0, i - 8):i + 8], want[max(0, i - 8):i + 8])]


def check_decoded(fn, im, label, who):
    result = fn()
    if not (isinstance(result, tuple) and len(result) == 2):
        return ["%s gave %r, not (array, label)" % (who, type(result))]
    got, got_label = result
    problems = []
    if not same_array(got, im):
        problems.append("%s: array %s %s != original %s %s" % (
            who, getattr(got, "dtype", None), getattr(got, "shape", None), im.dtype, im.shape))
    if got_label != label:
        problems.append("%s: label %r != %r" % (who, got_label, label))
    return problems


def check_copy(im):
    return [] if same_array(im.copy(), im) else ["im.copy() differs from im"]


def once(measure):
    """A measurement taken the first time it is asked for, shared by the rows that show it."""
    cache = []

    def run():
        if not cache:
            cache.append(measure())
        return cache[0]
    return run


# --- rows ------------------------------------------------------------------------------------

def uint8_rows(tag, im, cv2_peers):
    record = datum_serialize(im, LABEL)
    enc = once(timed(lambda: datum_serialize(im, LABEL)))
    dec = once(timed(lambda: datum_deserialize(record)))
    copy = once(timed(im.copy))
    ours_enc = lambda: datum_serialize(im, LABEL)
    ours_dec = lambda: check_decoded(lambda: datum_deserialize(record), im, LABEL, "ours")
    peers_enc = [("protobuf + numpy", lambda: pb_encode_numpy(im, LABEL))]
    peers_dec = [("protobuf + numpy", lambda: pb_decode_numpy(record))]
    if cv2_peers:
        peers_enc.append(("protobuf + cv2.split", lambda: pb_encode_cv2(im, LABEL)))
        peers_dec.append(("protobuf + cv2.merge", lambda: pb_decode_cv2(record)))

    rows = [("%s encode vs im.copy()" % tag, 2.2, enc, copy,
             lambda: check_copy(im) + check_bytes(ours_enc, lambda: pb_encode_numpy(im, LABEL)))]
    for name, fn in peers_enc:
        rows.append(("%s encode vs %s" % (tag, name), 0.27, enc, timed(fn),
                     lambda fn=fn: check_bytes(ours_enc, fn)))
    rows.append(("%s decode vs im.copy()" % tag, 1.8, dec, copy,
                 lambda: check_copy(im) + ours_dec()))
    for name, fn in peers_dec:
        rows.append(("%s decode vs %s" % (tag, name), 0.4, dec, timed(fn),
                     lambda fn=fn, name=name: ours_dec() + check_decoded(fn, im, LABEL, name)))
    return rows


def float_rows(tag, im):
    record = datum_serialize(im, LABEL)
    ours_enc = lambda: datum_serialize(im, LABEL)
    ours_dec = lambda: check_decoded(lambda: datum_deserialize(record), im, LABEL, "ours")
    encoders = [("protobuf float_data.extend", lambda: pb_encode_float(im, LABEL)),
                ("numpy record writer", lambda: np_encode_float(im, LABEL))]
    decoders = [("protobuf parse + numpy.array", lambda: pb_decode_float(record)),
                ("numpy record reader", lambda: np_decode_float(record))]
    # Each side of a row is timed in turns with the others, as for the zlib rows: a busy spell
    # of the machine then falls on ours and the peers alike.
    enc = in_turns(ours_enc, *[fn for _, fn in encoders])
    dec = in_turns(lambda: datum_deserialize(record), *[fn for _, fn in decoders])
    rows = []
    for (name, fn), peer_time in zip(encoders, enc[1:]):
        rows.append(("%s encode vs %s" % (tag, name), 0.1, enc[0], peer_time,
                     lambda fn=fn: check_bytes(ours_enc, fn)))
    for (name, fn), peer_time in zip(decoders, dec[1:]):
        rows.append(("%s decode vs %s" % (tag, name), 0.1, dec[0], peer_time,
                     lambda fn=fn, name=name: ours_dec() + check_decoded(fn, im, LABEL, name)))
    return rows


def zlib_rows(tag, im, decode_goal):
    record = datum_serialize(im, LABEL)
    stream = datum_serialize(im, LABEL, compression_level=1)
    ours_enc = lambda: datum_serialize(im, LABEL, compression_level=1)
    peer_enc = lambda: zlib.compress(record, 1)
    # Both sides are mostly zlib and the goals sit close to 1: time them in alternation.
    enc = in_turns(ours_enc, peer_enc)
    dec = in_turns(lambda: datum_deserialize(stream), lambda: zlib.decompress(stream))
    return [
        ("%s level 1 encode vs zlib.compress" % tag, 1.05, enc[0], enc[1],
         lambda: check_bytes(ours_enc, peer_enc)),
        ("%s level 1 decode vs zlib.decompress" % tag, decode_goal, dec[0], dec[1],
         lambda: (check_decoded(lambda: datum_deserialize(stream), im, LABEL, "ours")
                  + ([] if zlib.decompress(stream) == record
                     else ["zlib.decompress(stream) is not the level 0 record"]))),
    ]


def main():
    cv2.setNumThreads(1)
    hd = natural_image(1080, 1920, seed=1)
    small = natural_image(512, 512, seed=2)
    flt = float_image(224, 224, seed=3)

    rows = (uint8_rows("1080p u8", hd, cv2_peers=True)
            + uint8_rows("512 u8", small, cv2_peers=False)
            + float_rows("224 f32", flt)
            + zlib_rows("1080p u8", hd, 1.05)
            + zlib_rows("512 u8", small, 1.05)
            + zlib_rows("224 f32", flt, 1.15))

    print("tembrix.core datum_serialize / datum_deserialize vs the usual Python ways "
          "(ratio = ours / peer, lower is better)")
    print("python %s (%s), numpy %s, cv2 %s, protobuf %s (%s), zlib %s" % (
        platform.python_version(), sys.executable, numpy.__version__, cv2.__version__,
        protobuf_version, api_implementation.Type(), zlib.ZLIB_RUNTIME_VERSION))
    print("record sizes: 1080p u8 %d B (level 1: %d B), 512 u8 %d B (level 1: %d B), "
          "224 f32 %d B (level 1: %d B)" % tuple(
              len(datum_serialize(im, LABEL, compression_level=level))
              for im in (hd, small, flt) for level in (0, 1)))

    return report(rows)


if __name__ == "__main__":
    sys.exit(main())
