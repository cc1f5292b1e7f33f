"""tembrix.parallel: a function over many patches on threads or worker processes, its results
back under the patches they were made from."""
import functools
import os
import signal
import sys
import time

import numpy
import pytest

from tembrix.core import Patch, Stage
from tembrix.parallel import (FunctionError, Processes, RemoteTraceback, ResultError,
                              map_patches, trip_mark as mark_of)
from conftest import run_python

TILE = 4  # tiles of TILE x TILE pixels, one per (row, column) of a grid


@pytest.fixture(autouse=True)
def deadline():
    """A hang in the parent's wait fails the test instead of the run."""
    def expired(number, frame):
        raise RuntimeError("the test ran out of time")
    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(60)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def dask_client():
    """A Dask cluster of threads in this process: the tasks' patches are pickled all the same."""
    distributed = pytest.importorskip("distributed")
    client = distributed.Client(processes=False, n_workers=1, threads_per_worker=2,
                                dashboard_address=None)
    yield client
    client.close()


@pytest.fixture(scope="module")
def kept_processes():
    """Worker processes kept over the module's tests: every test on them, failing ones
    included, leaves an engine that the next test can use."""
    with Processes(workers=2) as engine:
        yield engine


@pytest.fixture(params=["threads", "processes", "kept processes", "dask"])
def engine(request):
    if request.param == "dask":
        return request.getfixturevalue("dask_client")
    if request.param == "kept processes":
        return request.getfixturevalue("kept_processes")
    return request.param


@pytest.fixture
def photo():
    return numpy.arange(12 * 16 * 3, dtype=numpy.uint8).reshape(12, 16, 3) % 251


@pytest.fixture
def tiles(photo):
    """Twelve 4x4 tiles of the photograph; each tile's values is its index."""
    root = Patch(photo)
    tiles = []
    for row in range(0, 12, TILE):
        for column in range(0, 16, TILE):
            tile = root.addSubpatchFromRect((row, column), (TILE, TILE))
            tile.values = len(tiles)
            tiles.append(tile)
    return tiles


# --- functions run on the patches (module level: the processes engine pickles them) ---------

def corner(patch):
    """A 2x2 rectangle at (1, 2) of the patch, carrying the patch's values."""
    result = patch.addSubpatchFromRect((1, 2), (2, 2))
    result.values = patch.values
    return result


def deep_corner(patch):
    """The same rectangle as `corner`, made two levels down: at (0, 1) of a child at (1, 1)."""
    middle = patch.addSubpatchFromRect((1, 1), (3, 3))
    result = middle.addSubpatchFromRect((0, 1), (2, 2))
    result.values = patch.values
    return result


def measure(patch):
    """A child sharing the image, with the tile's values and its mean."""
    return patch.addSubpatchWithValues((patch.values, float(patch.im.mean())))


def slip(kind, patch):
    """Returns a proper result except on tile 2, where it makes a child and returns `kind`."""
    child = patch.addSubpatchWithShapes(None)
    if patch.values != 2:
        return child
    return {"received": patch, "foreign": Patch(numpy.zeros((2, 2))).addSubpatchWithShapes(1),
            "number": 42, "none": None}[kind]


def explode(patch):
    patch.addSubpatchWithShapes(None)
    if patch.values == 2:
        raise KeyError("no tile %d here" % patch.values)
    return patch.addSubpatchWithShapes(None)


def refuse():
    raise TypeError("cannot be loaded")


class Unloadable(Exception):
    """An exception that pickles but cannot be loaded again."""

    def __init__(self, a, b):
        Exception.__init__(self, "%s/%s" % (a, b))

    def __reduce__(self):
        return refuse, ()


def explode_oddly(patch):
    raise Unloadable(1, 2)


def whose(patch):
    """A child holding the worker's process id."""
    return patch.addSubpatchWithValues(os.getpid())


def echo(patch):
    """A child sharing the image, holding the image and the transform it received."""
    return patch.addSubpatchWithValues({"im": patch.im, "tr": patch.tr})


def scribble(patch):
    """A child sharing the image, which it has written into."""
    patch.im[0, 0] = 7
    return patch.addSubpatchWithValues(None)


def reshape_in_place(patch):
    patch.im.shape = (patch.im.size,)
    return patch.addSubpatchWithValues(None)


def die(patch):
    if patch.values == 5:
        os.kill(os.getpid(), signal.SIGKILL)
    return measure(patch)


# --- results --------------------------------------------------------------------------------

@pytest.mark.parametrize("function, origin", [(corner, (1, 2)), (deep_corner, (1, 2))])
def test_results_in_order_under_their_patches(photo, tiles, engine, function, origin):
    results = map_patches(function, tiles, engine=engine, workers=2, chunksize=5)
    assert [r.values for r in results] == list(range(len(tiles)))
    for tile, result in zip(tiles, results):
        ancestors = [result.getParent()]
        while ancestors[-1] is not tile and ancestors[-1] is not None:
            ancestors.append(ancestors[-1].getParent())
        assert ancestors[-1] is tile and result.getRoot() is tile.getRoot()
        if engine != "threads":
            # Back alone, as the restore attaches it: directly under the tile.
            assert ancestors == [tile] and tile.subpatches == [result]
        # The transform from the photograph's grid goes through the tile.
        row, column = -tile.tr[1, 2] + origin[0], -tile.tr[0, 2] + origin[1]
        assert result.getGlobalTransform()[:2, 2].tolist() == [-column, -row]
        assert numpy.array_equal(result.im, photo[int(row):int(row) + 2,
                                                  int(column):int(column) + 2])
        assert mark_of(tile) == 0 and mark_of(result) == 0


@pytest.mark.parametrize("function, changed", [(measure, False), (scribble, True),
                                               (reshape_in_place, True)])
def test_a_result_sharing_its_image_gets_the_callers_image_unless_it_changed(
        tiles, engine, function, changed):
    if engine == "threads":
        pytest.skip("on threads the function has the caller's patch itself")
    before = [tile.im.copy() for tile in tiles]
    results = map_patches(function, tiles, engine=engine, workers=2)
    for tile, result, pixels in zip(tiles, results, before):
        assert numpy.array_equal(tile.im, pixels)  # the caller's patches are untouched
        if not changed:
            assert result.im is tile.im
        else:
            assert result.im is not tile.im and result.im.size == tile.im.size
            assert numpy.array_equal(result.im.ravel(), function(Patch(pixels.copy())).im.ravel())


def negate_zeros(patch):
    """A child sharing the image, whose zeros it has made -0.0: equal values, other bytes."""
    patch.im[patch.im == 0] = -0.0
    return patch.addSubpatchWithValues(None)


@pytest.mark.parametrize("function, changed", [(measure, False), (negate_zeros, True)])
def test_an_image_changed_is_told_by_its_bytes(engine, function, changed):
    if engine == "threads":
        pytest.skip("on threads the function has the caller's patch itself")
    image = numpy.zeros((300, 300))  # large enough to travel apart from its pickle
    image[::7] = numpy.nan
    tiles = [Patch(image).addSubpatchFromRect((row, 0), (100, 300)) for row in (0, 100, 200)]
    for tile, result in zip(tiles, map_patches(function, tiles, engine=engine, workers=2)):
        if not changed:
            assert result.im is tile.im  # NaN is NaN, byte for byte
        else:
            assert result.im is not tile.im and numpy.signbit(result.im[1, 0])
            assert not numpy.signbit(tile.im[1, 0])


IMAGES = {
    "bool": numpy.arange(12).reshape(3, 4) % 3 == 0,
    "big-endian int16": numpy.arange(-6, 6, dtype=">i2").reshape(3, 4),
    "float32 in column order": numpy.asfortranarray(numpy.linspace(0, 1, 24, dtype="f4")
                                                    .reshape(2, 3, 4)),
    "complex": numpy.arange(6).reshape(2, 3) * (1 + 2j),
    "datetime": numpy.array(["2026-12-12", "1970-01-01"], dtype="M8[D]"),
    "empty": numpy.zeros((0, 5, 3), numpy.uint8),
    "one value": numpy.array(3.5),
    "strided view": numpy.arange(60, dtype=numpy.uint16).reshape(6, 10)[::-2, 1::3],
    "records": numpy.array([(1, 2.5)], dtype=[("a", "<i4"), ("b", "<f8")]),
    "objects": numpy.array([{"a": 1}, None], dtype=object),
    # Large enough to travel to worker processes apart from their pickle.
    "large rows of a photograph": numpy.random.RandomState(1).randint(
        0, 256, (400, 300, 3)).astype(numpy.uint8)[100:300],
    "large float64 in column order": numpy.asfortranarray(
        numpy.random.RandomState(2).rand(90, 120, 3)),
    "large big-endian int32": numpy.arange(-20000, 20000, dtype=">i4").reshape(200, 200),
    "large strided view": numpy.arange(200000, dtype=numpy.uint16).reshape(400, 500)[::2, ::3],
}


@pytest.mark.parametrize("kind", sorted(IMAGES))
def test_every_kind_of_array_travels_exactly(kind, engine):
    image = IMAGES[kind]
    patch = Patch(image, [], None, numpy.asfortranarray(numpy.arange(9.0).reshape(3, 3)))
    result, = map_patches(echo, [patch], engine=engine)
    for name, sent in (("im", patch.im), ("tr", patch.tr)):
        came = result.values[name]
        if sys.version_info[0] < 3:
            # numpy 1.16 on Python 2.7 loads a big-endian array in native order (same values).
            came = came.astype(sent.dtype)
        assert came.dtype == sent.dtype and came.shape == sent.shape
        assert came.tolist() == sent.tolist()
        assert came.flags.f_contiguous == sent.flags.f_contiguous or sent.ndim < 2
        assert came.flags.writeable
    assert result.getParent() is patch


def test_threads_work_on_the_callers_own_patches(tiles):
    results = map_patches(corner, tiles, engine="threads", workers=3)
    for tile, result in zip(tiles, results):
        assert tile.subpatches == [result]
        assert result.im.base is not None and numpy.shares_memory(result.im, tile.im)


def test_grouping_by_a_stage_or_by_size(tiles, engine):
    stage = Stage({"name": "measure", "multithreading": 2.0})
    for options in [dict(group_by=stage), dict(chunksize=1), dict(chunksize=100), {}]:
        results = map_patches(measure, tiles, engine=engine, workers=2, **options)
        assert [r.values for r in results] == [(t.values, float(t.im.mean())) for t in tiles]
        assert [r.getParent() for r in results] == tiles
        for tile in tiles:
            tile.subpatches[:] = []


def test_progress_counts_every_patch_up_to_the_total(tiles, engine):
    calls = []
    map_patches(measure, tiles, engine=engine, workers=2, chunksize=5,
                progress=lambda done, total: calls.append((done, total)))
    assert calls == [(done, len(tiles)) for done in range(1, len(tiles) + 1)]
    map_patches(measure, tiles[:3], engine=engine, progress=True)  # a bar, or nothing


def test_kept_processes_serve_many_calls_and_are_replaced_after_a_failure(tiles):
    with Processes(workers=2).start() as engine:
        started = set(worker.process.pid for worker in engine._pool)
        workers = set(r.values for r in map_patches(whose, tiles, engine=engine, chunksize=1))
        assert workers == started and len(workers) == 2 and os.getpid() not in workers
        again = set(r.values for r in map_patches(whose, tiles, engine=engine, chunksize=1))
        assert again == workers
        with pytest.raises(FunctionError):
            map_patches(explode, tiles, engine=engine)
        after = set(r.values for r in map_patches(whose, tiles, engine=engine, chunksize=1))
        assert len(after) == 2 and not after & workers
    assert engine._pool == []  # ended with the block


def test_a_map_inside_a_map_on_the_same_processes_engine_is_refused(tiles, kept_processes):
    def progress(done, total):
        map_patches(measure, tiles, engine=kept_processes)
    with pytest.raises(RuntimeError) as caught:
        map_patches(measure, tiles, engine=kept_processes, progress=progress)
    assert "running a map of this thread already" in str(caught.value)
    assert all(t.subpatches == [] and mark_of(t) == 0 for t in tiles)
    assert len(map_patches(measure, tiles, engine=kept_processes)) == len(tiles)


def test_no_patches_no_work(engine):
    assert map_patches(measure, [], engine=engine) == []


@pytest.mark.parametrize("arguments, error", [
    (dict(patches=[Patch(numpy.zeros(2)), "tile"]), TypeError),
    (dict(engine="gpu"), ValueError),
    (dict(workers=0), ValueError),
    (dict(progress="yes"), TypeError),
])
def test_refused_arguments_touch_nothing(tiles, arguments, error):
    options = dict(patches=tiles, engine="processes")
    options.update(arguments)
    with pytest.raises(error):
        map_patches(measure, **options)
    assert all(t.subpatches == [] and mark_of(t) == 0 for t in tiles)


# --- failures ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, described", [
    ("received", "the patch it received"),
    ("foreign", "a patch from elsewhere (Patch of 2x2 float64"),
    ("number", "int 42"),
    ("none", "NoneType None"),
])
def test_a_result_that_cannot_be_attached_raises_and_attaches_nothing(tiles, engine, kind,
                                                                      described):
    with pytest.raises(ResultError) as caught:
        map_patches(functools.partial(slip, kind), tiles, engine=engine, workers=2,
                    chunksize=2)
    error = caught.value
    assert error.index == 2 and error.patch is tiles[2]
    assert described in str(error) and "patch 2 (Patch of 4x4x3 uint8, values 2)" in str(error)
    assert isinstance(error, ValueError)
    # No result stays; on threads, the child the failed call made is the function's own doing.
    made = [len(t.subpatches) for t in tiles]
    assert made == [0, 0, engine == "threads"] + [0] * (len(tiles) - 3)
    assert all(mark_of(t) == 0 for t in tiles)


def test_the_functions_exception_reaches_the_caller_as_its_own_type(tiles, engine):
    with pytest.raises(KeyError) as caught:
        map_patches(explode, tiles, engine=engine, workers=2, chunksize=3)
    error = caught.value
    assert isinstance(error, FunctionError) and error.args == ("no tile 2 here",)
    assert error.index == 2 and error.patch is tiles[2]
    assert type(error.exception) is KeyError and error.exception.args == error.args
    assert "Traceback (most recent call last)" in error.worker_traceback
    assert "in explode" in error.worker_traceback
    if sys.version_info[0] > 2:
        cause = str(error.__cause__)
        assert isinstance(error.__cause__, RemoteTraceback)
        assert "patch 2 (Patch of 4x4x3 uint8, values 2)" in cause
        assert "in explode" in cause and "KeyError: 'no tile 2 here'" in cause
    # No result stays; on threads, the child each call made before its result is the
    # function's own doing on the caller's patches.
    assert all(len(t.subpatches) <= (engine == "threads") and mark_of(t) == 0 for t in tiles)


def test_an_exception_that_cannot_travel_still_brings_its_traceback(tiles):
    with pytest.raises(FunctionError) as caught:
        map_patches(explode_oddly, tiles[:2], engine="processes", workers=1)
    assert caught.value.exception is None
    assert "in explode_oddly" in str(caught.value) and "Unloadable: 1/2" in str(caught.value)
    assert all(mark_of(t) == 0 for t in tiles)


class Final(Exception):
    """An exception type closed to subclasses (on Python 3)."""

    def __init_subclass__(cls, **options):
        raise TypeError("Final is final")


def explode_finally(patch):
    raise Final("the end")


@pytest.mark.skipif(sys.version_info[0] < 3, reason="Python 2.7 has no __init_subclass__")
def test_a_type_closed_to_subclasses_arrives_as_function_error_alone(tiles, engine):
    with pytest.raises(FunctionError) as caught:
        map_patches(explode_finally, tiles[:2], engine=engine, chunksize=2)
    error = caught.value
    assert type(error) is FunctionError and type(error.exception) is Final
    assert error.index == 0 and "Final: the end" in str(error) and "in explode_finally" in str(error)


def test_an_unpicklable_function_is_refused_before_anything_is_sent(tiles):
    with pytest.raises(Exception):
        map_patches(lambda patch: patch.addSubpatchWithShapes(None), tiles,
                    engine="processes")
    assert all(t.subpatches == [] and mark_of(t) == 0 for t in tiles)


def test_an_unpicklable_result_is_reported(tiles):
    with pytest.raises(FunctionError) as caught:
        map_patches(unpicklable_result, tiles[:3], engine="processes", workers=1)
    assert caught.value.index == 0 and "pickle" in caught.value.worker_traceback
    assert all(t.subpatches == [] and mark_of(t) == 0 for t in tiles)


def unpicklable_result(patch):
    return patch.addSubpatchWithValues(lambda: 0)


# --- worker processes: start methods, a worker killed ------------------------------------------

def run_guarded(code):
    """Runs `code` apart, with an alarm ending it should the call hang."""
    process = run_python("import signal\nsignal.alarm(60)\n" + code)
    assert process.returncode == 0, process.err[-3000:]
    return process.out


START_METHODS = ["fork", "spawn"] if sys.version_info[0] > 2 else ["default"]


@pytest.mark.parametrize("method", START_METHODS)
def test_start_methods(method):
    out = run_guarded("""
import multiprocessing
import numpy
from tembrix.core import Patch
from tembrix.parallel import map_patches
from test_parallel import deep_corner, mark_of

context = None if %(method)r == 'default' else multiprocessing.get_context(%(method)r)
root = Patch(numpy.arange(8 * 8 * 3, dtype=numpy.uint8).reshape(8, 8, 3))
tiles = [root.addSubpatchFromRect((r, c), (4, 4)) for r in (0, 4) for c in (0, 4)]
for index, tile in enumerate(tiles):
    tile.values = index
results = map_patches(deep_corner, tiles, engine='processes', workers=2, context=context,
                      chunksize=1)
assert [r.values for r in results] == [0, 1, 2, 3]
assert [r.getParent() for r in results] == tiles
assert results[3].getGlobalTransform()[:2, 2].tolist() == [-6, -5]
assert numpy.array_equal(results[3].im, root.im[5:7, 6:8])
assert all(mark_of(t) == 0 for t in tiles)
print('ok')
""" % {"method": method})
    assert out.strip() == "ok"


def test_a_killed_worker_raises_instead_of_hanging():
    out = run_guarded("""
import numpy
from tembrix.core import Patch
from tembrix.parallel import Processes, WorkerError, map_patches
from test_parallel import die, mark_of

root = Patch(numpy.zeros((8, 32, 3), numpy.uint8))
tiles = [root.addSubpatchFromRect((0, 4 * i), (4, 4)) for i in range(8)]
for index, tile in enumerate(tiles):
    tile.values = index
try:
    map_patches(die, tiles, engine='processes', workers=2, chunksize=2)
except WorkerError as error:
    assert 'killed by signal 9' in str(error), str(error)
    assert 5 in error.indices, error.indices
else:
    raise AssertionError('no error')
assert all(t.subpatches == [] and mark_of(t) == 0 for t in tiles)
# The process goes on working after it, also on kept workers, which are replaced.
results = map_patches(die, tiles[:4], engine='processes', workers=2)
assert [r.getParent() for r in results] == tiles[:4]
with Processes(workers=2) as engine:
    try:
        map_patches(die, tiles, engine=engine, chunksize=2)
    except WorkerError as error:
        assert 5 in error.indices, error.indices
    else:
        raise AssertionError('no error')
    living = tiles[:5] + tiles[6:]
    results = map_patches(die, living, engine=engine)
assert [r.getParent() for r in results] == living
print('ok')
""")
    assert out.strip() == "ok"


def test_workers_of_a_parent_killed_outright_end_themselves():
    # The workers share the parent's output pipes: reading them to the end returns only once
    # every worker has ended (the alarm of the deadline fixture fails the test otherwise).
    process = run_python("""
import os, signal
from tembrix.parallel import Processes
engine = Processes(workers=2).start()
print(' '.join(str(worker.process.pid) for worker in engine._pool))
os.kill(os.getpid(), signal.SIGKILL)
""")
    assert process.returncode == -signal.SIGKILL

    def ended(pid):
        try:
            with open("/proc/%s/status" % pid) as status:
                return "zombie" in status.read()
        except IOError:
            return True  # gone
    # Closing its pipes comes before the last of a worker's exit (slow under a sanitizer).
    deadline = time.time() + 20
    while not all(ended(pid) for pid in process.out.split()) and time.time() < deadline:
        time.sleep(0.05)
    assert all(ended(pid) for pid in process.out.split())


def test_a_dask_cluster_by_its_scheduler_address():
    pytest.importorskip("distributed")
    out = run_guarded("""
import numpy
from distributed import LocalCluster
from tembrix.core import Patch
from tembrix.parallel import map_patches
from test_parallel import deep_corner, mark_of

cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                       dashboard_address=None)
root = Patch(numpy.arange(8 * 8 * 3, dtype=numpy.uint8).reshape(8, 8, 3))
tiles = [root.addSubpatchFromRect((r, c), (4, 4)) for r in (0, 4) for c in (0, 4)]
for index, tile in enumerate(tiles):
    tile.values = index
results = map_patches(deep_corner, tiles, engine=cluster.scheduler_address, chunksize=1)
assert [r.getParent() for r in results] == tiles and [r.values for r in results] == [0, 1, 2, 3]
assert results[3].getGlobalTransform()[:2, 2].tolist() == [-6, -5]
assert all(mark_of(t) == 0 for t in tiles)
cluster.close()
print('ok')
""")
    assert out.strip().splitlines()[-1] == "ok"
