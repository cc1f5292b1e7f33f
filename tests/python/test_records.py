"""tembrix.dataset.Records wherever training code reads: several at once, forked and spawned
workers, a data loader, a database being written meanwhile; equal-sized samples."""
import errno
import os
import subprocess
import sys

import numpy
import pytest

lmdb = pytest.importorskip("lmdb")
skimage_io = pytest.importorskip("skimage.io")

from conftest import PY2, finish, run_python  # noqa: E402
from test_dataset import environment_with_our_path, make_photo, run_tool  # noqa: E402
from tembrix.dataset import Records, split_key  # noqa: E402

TILE = 8
DOCS = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "docs")
# name: (height, width); "x:y.png" has a colon in its name, 12x20 gives short edge tiles.
PHOTOS = {"p0.png": (16, 16), "x:y.png": (12, 20)}


@pytest.fixture(scope="module")
def database(tmpdir_factory):
    folder = tmpdir_factory.mktemp("photos")
    for seed, (name, shape) in enumerate(sorted(PHOTOS.items())):
        skimage_io.imsave(str(folder.join(name)), make_photo(shape, seed), check_contrast=False)
    path = str(tmpdir_factory.mktemp("db").join("tiles.lmdb"))
    process = run_tool(str(folder), path, "--tile", str(TILE), "--quiet")
    assert process.returncode == 0, process.err
    return path


def samples(records):
    return [(key, image.tolist(), label) for key, image, label in records]


def test_keys_split_whatever_the_name_holds(database):
    with Records(database) as records:
        keys = [key for key, _, _ in records]
    assert sorted(set(split_key(key)[0] for key in keys)) == sorted(PHOTOS)
    assert split_key("x:y.png:8:16") == ("x:y.png", 8, 16)
    assert Records.split_key("a.png:0:8") == ("a.png", 0, 8)


def test_several_records_of_one_database_in_one_process(database):
    first, second = Records(database), Records(database, edges="pad")
    assert len(first) == len(second) == 4 + 2 * 3
    assert [key for key, _, _ in first] == [key for key, _, _ in second]
    first.close()
    assert second[0][0] == Records(database)[0][0]  # the handle lives on for the others
    second.close()


@pytest.mark.parametrize("edges, sizes", [
    ("keep", {(8, 8), (4, 8), (8, 4), (4, 4)}),
    ("drop", {(8, 8)}),
    ("pad", {(8, 8)}),
])
def test_edges_kept_dropped_or_padded(database, edges, sizes):
    kept = dict((key, image) for key, image, _ in Records(database))
    with Records(database, edges=edges) as records:
        got = dict((key, image) for key, image, _ in records)
        assert set(image.shape[:2] for image in got.values()) == sizes
        assert len(records) == len(got)
    if edges == "drop":
        assert len(got) == 4 + 2  # p0's four tiles and x:y's two whole ones
    for key, image in got.items():
        original = kept[key]
        assert numpy.array_equal(image[:original.shape[0], :original.shape[1]], original)
        assert not image[original.shape[0]:].any() and not image[:, original.shape[1]:].any()


def test_refusals_name_the_problem(tmpdir, database):
    missing = str(tmpdir.join("nothing.lmdb"))
    with pytest.raises(IOError) as caught:
        Records(missing)
    assert caught.value.errno == errno.ENOENT and missing in str(caught.value)
    if not PY2:
        assert isinstance(caught.value, FileNotFoundError)  # noqa: F821 (Python 3 only)
    with pytest.raises(ValueError):
        Records(database, edges="crop")
    # A database without the tool's bookkeeping has no known tile size, unless given.
    bare = str(tmpdir.join("bare.lmdb"))
    environment = lmdb.open(bare, subdir=False)
    with environment.begin(write=True) as transaction, Records(database) as records:
        for key, _, _ in records:
            transaction.put(key.encode("utf-8"), Records(database)._read([key.encode()])[0])
    environment.close()
    with pytest.raises(ValueError) as caught:
        Records(bare, edges="pad")
    assert "tile=N" in str(caught.value)
    with Records(bare, edges="pad", tile=TILE) as records:
        assert set(image.shape for _, image, _ in records) == {(8, 8, 3)}
    # A record that looks like a zlib stream and does not inflate, met when short tiles are
    # dropped (each one's size is read on opening) and when it is read.
    environment = lmdb.open(bare, subdir=False)
    with environment.begin(write=True) as transaction:
        transaction.put(b"z.png:0:0", b"\x78\x9c not a stream")
    environment.close()
    for edges, reach in (("drop", lambda records: None), ("keep", lambda records: records[-1])):
        with pytest.raises(ValueError) as caught:
            reach(Records(bare, edges=edges, tile=TILE))
        assert "z.png:0:0" in str(caught.value), edges


def assert_script_prints_ok(script, text):
    """Runs `text` as the script `script` (a file, as multiprocessing's spawn needs one) and
    checks that it ends well, printing "ok"."""
    script.write(text)
    process = subprocess.Popen([sys.executable, str(script)], env=environment_with_our_path(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = finish(process, timeout=300)
    assert process.returncode == 0 and out.strip() == b"ok", err.decode()[-3000:]


# What a data loader does: the dataset made in the parent (and asked its length there), then
# handed to worker processes, inherited by a fork or pickled.
LOADER = """
import multiprocessing, sys
from tembrix.dataset import Records

records = Records(%(path)r)
expected = [(k, i.tolist(), l) for k, i, l in records]

def read(index):
    key, image, label = records[index]
    return key, image.tolist(), label

def read_given(arguments):
    given, index = arguments
    key, image, label = given[index]
    return key, image.tolist(), label

if __name__ == "__main__":
    context = multiprocessing.get_context(%(method)r) if %(method)r else multiprocessing
    pool = context.Pool(2)
    indices = list(range(len(records)))
    if %(method)r != "spawn":
        assert pool.map(read, indices) == expected
    assert pool.map(read_given, [(records, i) for i in indices]) == expected
    other = Records(%(path)r)  # a second one in the parent meanwhile
    assert [k for k, _, _ in other] == [k for k, _, _ in records]
    pool.close()
    pool.join()
    print("ok")
"""


@pytest.mark.parametrize("method", ["fork", "spawn"] if not PY2 else [None])
def test_records_in_a_pool_of_workers(tmpdir, database, method):
    assert_script_prints_ok(tmpdir.join("loader.py"), LOADER % dict(path=database, method=method))


def test_the_pytorch_example_runs_as_written(database):
    if PY2:
        pytest.skip("PyTorch: Python 3")
    try:
        import torch  # noqa: F401
    except ImportError:
        pytest.skip("PyTorch is not installed (the pool test above does what its loader does)")
    example = Records.__doc__.split("gives the batches as tensors::")[1].split("Raises")[0]
    code = "\n".join(line[8:] for line in example.splitlines())
    code = code.replace('"tiles.lmdb"', repr(database)).replace(
        "    ...", "    seen.append(tuple(images.shape))")
    process = run_python("seen = []\n" + code + "\nassert sorted(seen) == [(5, 3, 8, 8)] * 2, "
                         "seen\nprint('ok')", timeout=300)
    assert not process.timed_out and process.out.strip().endswith("ok"), process.err[-3000:]


def test_the_quick_start_runs_as_written(tmpdir):
    """Class folders of photographs of several sizes, stored by the quick start's command and
    read by its DataLoader."""
    if PY2:
        pytest.skip("PyTorch: Python 3")
    try:
        import torch  # noqa: F401
    except ImportError:
        pytest.skip("PyTorch is not installed")
    page = open(os.path.join(DOCS, "quickstart.rst")).read()
    command = [line.split() for line in page.splitlines()
               if line.strip().startswith("python -m tembrix.dataset")][0]
    code = page.split(".. code-block:: python")[1].split("\n\n``")[0]
    code = "\n".join(line[4:] for line in code.splitlines())
    photos = tmpdir.mkdir("photos")
    for index, (label, shape) in enumerate([("cat", (30, 40)), ("cat", (50, 20)),
                                            ("dog", (24, 24)), ("otter", (64, 48))]):
        folder = photos.join(label) if photos.join(label).check() else photos.mkdir(label)
        skimage_io.imsave(str(folder.join("p%d.png" % index)), make_photo(shape, index),
                          check_contrast=False)
    old = os.getcwd()
    os.chdir(str(tmpdir))
    try:
        stored = run_tool(*command[3:])
    finally:
        os.chdir(old)
    assert stored.returncode == 0, stored.err
    code = code.replace("    ...", "    seen.append((images.dtype, tuple(images.shape[1:]), "
                                  "labels.tolist()))")
    process = run_python("import os\nos.chdir(%r)\nseen = []\n" % str(tmpdir) + code +
                         "\nassert set(kind[:2] for kind in seen) == "
                         "{(torch.float32, (3, 224, 224))}, seen\n"
                         "assert sorted(sum((kind[2] for kind in seen), [])) == "
                         "[0, 0, 0, 0, 1, 1, 2, 2], seen\n"
                         "print('ok')", timeout=300)
    assert not process.timed_out and process.out.strip().endswith("ok"), process.err[-3000:]
    assert "['cat', 'dog', 'otter']" in process.out and "[2 1 1]" in process.out


def test_reading_while_the_tool_writes(tmpdir):
    # Before: MDB_PAGE_NOTFOUND two or three times in 12 s, every run (readers not registered).
    folder = tmpdir.mkdir("many")
    for index in range(40):
        skimage_io.imsave(str(folder.join("p%02d.png" % index)), make_photo((64, 64), index),
                          check_contrast=False)
    database = str(tmpdir.join("tiles.lmdb"))
    assert run_tool(str(folder.join("p00.png")), database, "--tile", "4",
                    "--quiet").returncode == 0
    writer = subprocess.Popen([sys.executable, "-m", "tembrix.dataset", str(folder), database,
                               "--tile", "4", "--quiet", "--engine", "threads"],
                              env=environment_with_our_path(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    reader = run_python("""
import time
from tembrix.dataset import Records
rounds, deadline = 0, time.time() + 8
while time.time() < deadline:
    with Records(%r) as records:
        keys = [key for key, image, _ in records if image.shape == (4, 4, 3)]
        assert len(keys) == len(records) and keys == sorted(keys)
        assert records[-1][0] == keys[-1]
    rounds += 1
print(rounds)
""" % database, timeout=120)
    finish(writer, timeout=300)
    assert writer.returncode == 0
    assert reader.returncode == 0 and not reader.timed_out, reader.err[-3000:]
    assert int(reader.out) > 1


def test_one_snapshot_while_photographs_are_added(tmpdir, database):
    copy = str(tmpdir.join("tiles.lmdb"))
    for suffix in ("", ".done"):
        with open(database + suffix, "rb") as source, open(copy + suffix, "wb") as target:
            target.write(source.read())
    folder = tmpdir.mkdir("more")
    skimage_io.imsave(str(folder.join("q.png")), make_photo((16, 16), 9), check_contrast=False)
    with Records(copy) as records:
        before = samples(records)
        assert run_tool(str(folder), copy, "--tile", str(TILE), "--quiet").returncode == 0
        assert len(records) == len(before) and samples(records) == before
        assert [records[i][0] for i in range(len(records))] == [k for k, _, _ in before]
    with Records(copy) as records:
        assert len(records) == len(before) + 4


# Grows a database by records of 12 KiB, in a process of its own (LMDB gives a file one handle
# per process), past the 10 MiB that a reader maps when it names no size.
GROW = """
import sys, lmdb
path, count = sys.argv[1], int(sys.argv[2])
environment = lmdb.open(path, subdir=False, map_size=1 << 36)
with environment.begin(write=True) as transaction:
    record = bytes(transaction.get(next(transaction.cursor().iternext(values=False))))
    for index in range(count):
        transaction.put(("grown.png:%d:0" % (index * 8)).encode(), record + b"\\0" * 12000)
environment.close()
"""

OUTGROWN = """
import multiprocessing, subprocess, sys
from tembrix.dataset import Records

def read(arguments):
    records, index = arguments
    return records[index][0]

if __name__ == "__main__":
    pool = multiprocessing.Pool(2)  # forked first: a fork closes the parent's handles
    records = Records(%(path)r)
    listed = len(records)
    keys = pool.map(read, [(records, i) for i in range(listed)])  # the workers' handles open
    subprocess.check_call([sys.executable, "-c", %(grow)r, %(path)r, "1300"])
    assert len(records) == listed and [k for k, _, _ in records] == keys
    assert pool.map(read, [(records, i) for i in range(listed)]) == keys
    fresh = Records(%(path)r)
    assert len(fresh) == listed + 1300, len(fresh)
    some = range(0, len(fresh), 97)
    assert pool.map(read, [(fresh, i) for i in some]) == [fresh[i][0] for i in some]
    pool.close()
    pool.join()
    print("ok")
"""


def test_a_database_outgrowing_the_map_of_open_readers(tmpdir, database):
    # Before: once the database outgrew the map of a reader open on it, every read of that
    # Records, and of every new one in the process, failed with lmdb.MapResizedError.
    copy = str(tmpdir.join("tiles.lmdb"))
    with open(database, "rb") as source, open(copy, "wb") as target:
        target.write(source.read())
    assert_script_prints_ok(tmpdir.join("outgrown.py"), OUTGROWN % dict(path=copy, grow=GROW))



# Ctrl-C arriving while a process forks, whose handler runs as the fork returns: a hook
# registered before Records' own runs first and leaves the signal pending for them.
INTERRUPTED_FORK = """
import ctypes, functools, os, signal
# The C library's kill, not os.kill, which would run the handler at once.
os.register_at_fork(after_in_parent=functools.partial(ctypes.CDLL(None).kill, os.getpid(),
                                                      int(signal.SIGINT)))
from tembrix.dataset import Records

records = Records(%(path)r)
expected = [key for key, _, _ in records]

def landing():
    pass

for attempt in range(3):
    try:
        if os.fork() == 0:
            os._exit(0 if [key for key, _, _ in records] == expected else 3)
        landing()  # the pending Ctrl-C is raised here at the latest
    except KeyboardInterrupt:
        print("interrupted")
    assert os.wait()[1] == 0  # the child read the records
assert [key for key, _, _ in records] == expected
print("done")
"""


@pytest.mark.skipif(PY2, reason="Python 2.7 has no fork hooks")
def test_ctrl_c_while_forking_is_raised_and_the_next_fork_goes_on(database):
    # Before: the interrupt landed in a fork hook written in Python, where it was reported as
    # ignored and lost, and it left the hooks' lock held: the next fork waited for ever.
    process = run_python(INTERRUPTED_FORK % dict(path=database), timeout=60)
    assert not process.timed_out, process.err
    assert process.out.split() == ["interrupted"] * 3 + ["done"], process.err
    assert process.returncode == 0 and process.err == "", process.err
