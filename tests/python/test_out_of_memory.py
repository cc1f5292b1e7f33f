"""Native work with the interpreter lock released, ended from outside: memory running out in
it, or the interpreter ending under it.

Each function runs in a child process under an address-space limit raised step by step from
the memory in use to 64 MiB above it. At every step the call either gives the result it gives
without the limit or raises MemoryError: never a crash (such as the lock not taken back when an
allocation fails while it is released), never another exception. The inputs are large enough
that the lock is released (the thresholds of imaging/functions.cpp and datum/functions.cpp) and
that the work allocates while it is released (the colour classes' lookup tables, a mask gathered
row by row, the bands' buffers and records).
"""
import os

import pytest

from conftest import run_python

UNDER_SANITIZERS = "libasan" in os.environ.get("LD_PRELOAD", "")

SWEEP = """
    import ctypes
    import resource
    import sys

    import numpy
    from tembrix import core, _bands
    from tembrix.analysis import CLASS_BOUNDS, CLASS_NAMES

    # Blocks of 32 KiB and more mapped on their own and unmapped when freed, and the heap's top
    # given back: the limit then meets the call's allocations, not memory that malloc kept from
    # earlier calls.
    M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
    libc = ctypes.CDLL(None)
    assert libc.mallopt(M_MMAP_THRESHOLD, 32 * 1024) and libc.mallopt(M_TRIM_THRESHOLD, 64 * 1024)

    MIB = 1 << 20
    TOP, STEP = 64 * MIB, MIB // 2
    UNLIMITED = resource.getrlimit(resource.RLIMIT_AS)

    def in_use():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def unlimit():
        # Taking the limit away may itself be refused for want of memory: until what the failed
        # call held is freed.
        while True:
            try:
                resource.setrlimit(resource.RLIMIT_AS, UNLIMITED)
                return
            except MemoryError:
                pass

    def limited(call, extra):
        limit = in_use() + extra
        resource.setrlimit(resource.RLIMIT_AS, (limit, UNLIMITED[1]))
        try:
            return call(), None
        except BaseException:
            error = sys.exc_info()[1]
        finally:
            unlimit()
        return None, error

    rs = numpy.random.RandomState(7)
    image = rs.randint(0, 256, (128, 128, 3)).astype(numpy.uint8)   # 16K pixels: released
    photo = rs.randint(0, 256, (200, 200, 3)).astype(numpy.uint8)
    # Results of a few hundred KiB: more than memory freed earlier and kept by malloc can serve.
    large = (numpy.arange(320 * 320 * 3) % 251).astype(numpy.uint8).reshape(320, 320, 3)
    # Boxes by the ten thousand: the vector paths build their lookup tables, a few MiB, while
    # the lock is released; the table read from Python is about as large.
    many_boxes = [[([i % 7, 0, 0], [i % 7 + 200, 255, 255]) for i in range(10000)],
                  [([0] * 3, [99] * 3)]]
    disc = numpy.zeros((128, 128), numpy.uint8)
    yy, xx = numpy.mgrid[:128, :128]
    disc[(yy - 64) ** 2 + (xx - 60) ** 2 < 50 ** 2] = 1
    stripe = numpy.ones((1, 8192), numpy.uint8)   # rays of 2 * (1 + 8192) pixels: released
    floats_image = image.astype(numpy.float32)
    records = {
        "bytes": core.datum_serialize(large, 3),
        "floats": core.datum_serialize(floats_image, 3, 0, False),
        "compressed": core.datum_serialize(large, 3, 6),
    }

    CASES = {
        "color_bgr2hsi": lambda: core.color_bgr2hsi(large),
        "color_classifier_helper": lambda: core.color_classifier_helper(image, many_boxes),
        "color_classifier_helper, a mask read a column apart": lambda: (
            core.color_classifier_helper(image, many_boxes,
                                         numpy.ones((128, 256), numpy.uint8)[:, ::2])),
        "get_mask_minradius": lambda: core.get_mask_minradius(stripe, (4000.0, 0.0), 0.0),
        "get_mask_maxradius_ortho": lambda: core.get_mask_maxradius_ortho(disc, (60.0, 64.0),
                                                                         0.3),
        "datum_serialize": lambda: core.datum_serialize(large, 3),
        "datum_serialize, floats planar": lambda: core.datum_serialize(floats_image, 3, 0, False),
        "datum_serialize, compressed": lambda: core.datum_serialize(large, 3, 6),
        "datum_deserialize": lambda: core.datum_deserialize(records["bytes"]),
        "datum_deserialize, floats": lambda: core.datum_deserialize(records["floats"], False),
        "datum_deserialize, compressed": lambda: core.datum_deserialize(records["compressed"]),
        "analyse_band": lambda: _bands.analyse_band(photo, 16, CLASS_BOUNDS),
        "analyse_band, ISA-L": lambda: _bands.analyse_band(photo, 16, CLASS_BOUNDS, 1),
        "analyse_band, libdeflate": lambda: _bands.analyse_band(photo, 50, CLASS_BOUNDS, 9),
        "encode_band": lambda: _bands.encode_band(photo, 16, CLASS_BOUNDS, CLASS_NAMES, 2,
                                                  "photo.png", 400, 200),
    }

    def same(a, b):
        if isinstance(a, numpy.ndarray):
            return a.dtype == b.dtype and a.shape == b.shape and numpy.array_equal(a, b)
        if isinstance(a, (tuple, list)):
            return (type(a) is type(b) and len(a) == len(b) and
                    all(same(x, y) for x, y in zip(a, b)))
        return type(a) is type(b) and a == b

    call = CASES[sys.argv[1]]
    expected = call()
    outcomes = {"ok": 0, "MemoryError": 0}
    for extra in range(0, TOP + 1, STEP):
        result, error = limited(call, extra)
        if error is None:
            outcomes["ok"] += 1
            if not same(result, expected):
                print("wrong result at %d KiB" % (extra // 1024))
        elif isinstance(error, MemoryError):
            outcomes["MemoryError"] += 1
        else:
            print("%r at %d KiB" % (error, extra // 1024))
    print("%(ok)d ok, %(MemoryError)d MemoryError" % outcomes)
"""

# Each function's cases, and whether the call allocates enough that the lowest limits fail it
# (the mask walks allocate only their small results, which memory already held serves).
CASES = [
    ("color_bgr2hsi", True),
    ("color_classifier_helper", True),
    ("color_classifier_helper, a mask read a column apart", True),
    ("get_mask_minradius", False),
    ("get_mask_maxradius_ortho", False),
    ("datum_serialize", True),
    ("datum_serialize, floats planar", True),
    ("datum_serialize, compressed", True),
    ("datum_deserialize", True),
    ("datum_deserialize, floats", True),
    ("datum_deserialize, compressed", True),
    ("analyse_band", True),
    ("analyse_band, ISA-L", True),
    ("analyse_band, libdeflate", True),
    ("encode_band", True),
]


@pytest.mark.skipif(UNDER_SANITIZERS, reason="the sanitizer's runtime reserves terabytes of "
                    "address space: no address-space limit can be set under it")
@pytest.mark.parametrize("case, allocates", CASES, ids=[case for case, _ in CASES])
def test_memory_running_out_with_the_lock_released(case, allocates):
    process = run_python(SWEEP.replace("sys.argv[1]", repr(case)), timeout=60)
    assert process.returncode == 0, (process.returncode, process.out, process.err)
    lines = process.out.strip().splitlines()
    assert len(lines) == 1, process.out           # nothing wrong, nothing else raised
    ok, memory_errors = [int(word) for word in lines[0].split() if word.isdigit()]
    # The highest limits let the call through; the lowest fail it where it allocates.
    assert ok > 0 and (memory_errors > 0) == allocates, lines[0]


# Daemon threads busy in the native functions while the main thread ends the interpreter. On
# Python 3 before 3.14 a thread taking the lock back then is ended with pthread_exit, whose
# unwinding through the module's C++ frames aborted the process ("terminate called without an
# active exception").
EXIT_UNDER_WORK = """
    import threading

    import numpy
    from tembrix import core, _bands
    from tembrix.analysis import CLASS_BOUNDS

    image = numpy.zeros((512, 512, 3), numpy.uint8)
    classes = [[([0, 0, 0], [9, 9, 9])] * 2000]
    disc = numpy.ones((512, 512), numpy.uint8)
    record = core.datum_serialize(image)
    CALLS = {
        "color_bgr2hsi": lambda: core.color_bgr2hsi(image),
        "color_classifier_helper": lambda: core.color_classifier_helper(image, classes),
        "get_mask_maxradius_ortho": lambda: core.get_mask_maxradius_ortho(disc, (9, 9), 0.3),
        "datum_serialize": lambda: core.datum_serialize(image),
        "datum_deserialize": lambda: core.datum_deserialize(record),
        "analyse_band": lambda: _bands.analyse_band(image, 64, CLASS_BOUNDS),
    }
    call = CALLS[%r]
    running = threading.Semaphore(0)

    def work():
        running.release()
        while True:
            call()

    for _ in range(2):
        thread = threading.Thread(target=work)
        thread.daemon = True
        thread.start()
    for _ in range(2):
        running.acquire()
    print("exiting")
"""


@pytest.mark.parametrize("function", [
    "color_bgr2hsi", "color_classifier_helper", "get_mask_maxradius_ortho", "datum_serialize",
    "datum_deserialize", "analyse_band",
])
def test_the_interpreter_ends_while_threads_work_without_the_lock(function):
    process = run_python(EXIT_UNDER_WORK % function, timeout=60)
    assert (process.returncode, process.out.strip()) == (0, "exiting"), process.err
