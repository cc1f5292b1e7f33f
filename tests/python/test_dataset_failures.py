"""The dataset tool given odd photographs and names, and stopped or starved as real runs are:
a full disk, a second run on the same database, Ctrl-C, a closed pipe, a kill; and its
manners (messages, exit statuses, progress bars only on a terminal)."""
import os
import signal
import subprocess
import sys
import time

import numpy
import pytest

lmdb = pytest.importorskip("lmdb")
skimage_io = pytest.importorskip("skimage.io")
Image = pytest.importorskip("PIL.Image")

from conftest import NEW_SESSION, PY2, finish, killed_after, run_python  # noqa: E402
from test_dataset import (dask_scheduler, environment_with_our_path, make_photo,  # noqa: E402,F401
                          read_table, run_tool, summary)
from tembrix.dataset import Records  # noqa: E402

TILE = 8


def tool(*args, **options):
    """The tool as a process of its own (not waited for)."""
    settings = dict(env=environment_with_our_path(), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)
    settings.update(options)
    return subprocess.Popen([sys.executable, "-m", "tembrix.dataset"] + list(args), **settings)


def folder_of(tmpdir, count, shape=(64, 64), name="p%02d.png"):
    folder = tmpdir.mkdir("photos")
    for index in range(count):
        skimage_io.imsave(str(folder.join(name % index)), make_photo(shape, index),
                          check_contrast=False)
    return str(folder)


def stored(database):
    with Records(database) as records:
        return dict((key, image) for key, image, _ in records)


# --- what photographs hold ----------------------------------------------------------------

def rgb_pixels(shape, seed):
    return numpy.random.RandomState(seed).randint(0, 256, shape + (3,)).astype(numpy.uint8)


MODES = {
    # name: (how the file is made, the RGB pixels the tool must store)
    "palette": lambda rgb: Image.fromarray(rgb).convert("P"),
    "grey": lambda rgb: Image.fromarray(rgb).convert("L"),
    "grey with alpha": lambda rgb: Image.fromarray(rgb).convert("LA"),
    "1-bit": lambda rgb: Image.fromarray(rgb).convert("1"),
    "RGBA": lambda rgb: Image.fromarray(rgb).convert("RGBA"),
    "CMYK JPEG": lambda rgb: Image.fromarray(rgb).convert("CMYK"),
}


@pytest.mark.parametrize("mode", sorted(MODES))
@pytest.mark.parametrize("shape", [(20, 13), (1, 1), (1, 700)])
def test_every_mode_is_stored_as_pillow_converts_it_to_rgb(tmpdir, mode, shape):
    # Before: a CMYK JPEG's four planes were taken as RGBA (mean error 145 of 255).
    folder = tmpdir.mkdir("photos")
    image = MODES[mode](rgb_pixels(shape, 1))
    path = str(folder.join("photo.jpg" if "JPEG" in mode else "photo.png"))
    image.save(path)
    expected = numpy.asarray(Image.open(path).convert("RGB"))
    database = str(tmpdir.join("tiles.lmdb"))
    process = run_tool(str(folder), database, "--tile", str(TILE), "--quiet")
    assert process.returncode == 0, process.err
    for key, tile in stored(database).items():
        _, row, column = key.rsplit(":", 2)
        row, column = int(row), int(column)
        assert numpy.array_equal(tile[:, :, ::-1],
                                 expected[row:row + TILE, column:column + TILE]), key


def test_sixteen_bits_are_scaled_to_eight(tmpdir):
    folder = tmpdir.mkdir("photos")
    wide = (numpy.arange(16 * 16, dtype=numpy.uint16).reshape(16, 16) * 257)
    Image.fromarray(wide).save(str(folder.join("wide.png")))
    database = str(tmpdir.join("tiles.lmdb"))
    assert run_tool(str(folder), database, "--tile", "16", "--quiet").returncode == 0
    tile, = stored(database).values()
    assert numpy.array_equal(tile, numpy.repeat((wide >> 8).astype(numpy.uint8)[:, :, None],
                                                3, axis=2))


def test_names_that_are_not_utf8_are_skipped_and_named(tmpdir):
    # Before: Python 3 aborted the whole run on such a name, every time; Python 2.7 stored two
    # of them under one name, one photograph overwriting the other.
    folder = tmpdir.mkdir("photos")
    for index, name in enumerate([b"caf\xe9.png", b"caf\xe8.png", b"plain.png"]):
        skimage_io.imsave(os.path.join(str(folder), name.decode("latin-1")) if not PY2 else
                          os.path.join(str(folder).encode(), name),
                          make_photo((8, 8), index), check_contrast=False)
    if not PY2 and sorted(os.listdir(str(folder).encode())) != [b"caf\xe8.png", b"caf\xe9.png",
                                                                  b"plain.png"]:
        # Python 3 wrote the names as UTF-8: make them the bytes wanted.
        for name in os.listdir(str(folder).encode()):
            if name != b"plain.png":
                os.rename(os.path.join(str(folder).encode(), name),
                          os.path.join(str(folder).encode(),
                                       name.decode("utf-8").encode("latin-1")))
    database = str(tmpdir.join("tiles.lmdb"))
    for run in range(2):
        process = run_tool(str(folder), database, "--tile", str(TILE), "--quiet")
        assert process.returncode == 0, process.err
        assert process.err.count("name is not UTF-8") == 2
        assert summary(process)["skipped"] == "2"
    assert list(stored(database)) == ["plain.png:0:0"]


# --- the table ----------------------------------------------------------------------------

def test_table_rows_are_counted_as_rows(tmpdir):
    # Before: "table: N rows" counted newline bytes, and a newline in a file name added one.
    folder = tmpdir.mkdir("photos")
    skimage_io.imsave(str(folder.join("two\nlines.png")), make_photo((8, 16), 0),
                      check_contrast=False)
    database = str(tmpdir.join("tiles.lmdb"))
    process = run_tool(str(folder), database, "--tile", str(TILE), "--quiet")
    assert process.returncode == 0, process.err
    assert summary(process)["table"].endswith("(2 rows)")
    assert len(read_table(database + ".csv")) == 2


# --- stopped and starved ----------------------------------------------------------------------

def test_a_full_disk_ends_the_run_with_one_line(tmpdir):
    # Before: exit 1, two chained tracebacks (the table's write in a `finally` masking the
    # real error) and an empty .partial file.
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    disk = tmpdir.mkdir("disk")
    if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=400k", "tmpfs", str(disk)]) != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        folder = folder_of(tmpdir, 6, shape=(96, 96))
        database = str(disk.join("tiles.lmdb"))
        process = run_tool(folder, database, "--tile", "4", "--level", "0", "--quiet")
        assert process.returncode == 2, process.err
        lines = process.err.strip().splitlines()
        assert len(lines) == 1 and "cannot write" in lines[0], process.err
        assert "Traceback" not in process.err
        assert [name for name in os.listdir(str(disk)) if "partial" in name] == []
        # What is in is whole photographs, as after a kill: readable, and completed by the
        # next run once there is room.
        tiles = stored(database)
        names = set(key.split(":")[0] for key in tiles)
        done = set()
        environment = lmdb.open(database + ".done", subdir=False, readonly=True, lock=False)
        with environment.begin() as transaction:
            done = set(bytes(k)[5:].decode() for k in transaction.cursor().iternext(values=False)
                       if bytes(k).startswith(b"done:"))
        environment.close()
        assert done <= names and len(names - done) <= 1
        for name in done:
            assert sum(1 for key in tiles if key.startswith(name + ":")) == (96 // 4) ** 2
    finally:
        subprocess.call(["umount", str(disk)])


def test_a_second_run_on_a_database_in_use_is_refused(tmpdir):
    # Before: two runs raced on the same files (and on one .partial table).
    folder = folder_of(tmpdir, 60)
    database = str(tmpdir.join("tiles.lmdb"))
    first = tool(folder, database, "--tile", "4", "--quiet")
    try:
        deadline = time.time() + 60
        while not os.path.exists(database + ".done") and time.time() < deadline:
            time.sleep(0.01)
        second = run_tool(folder, database, "--tile", "4", "--quiet")
        still_running = first.poll() is None
    finally:
        first.send_signal(signal.SIGINT)
        finish(first)
    if not still_running:
        pytest.skip("the first run ended before the second started")
    assert second.returncode == 2 and "in use by another run" in second.err, second.err
    assert second.out == ""


def session_pids(session):
    """The live processes of a session: a run started in one of its own (NEW_SESSION) and
    every process it started (a Dask cluster's workers do not name the database)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except (IOError, OSError):
                continue
            if fields[0] != "Z" and int(fields[3]) == session:
                found.append(int(entry))
    return found


def marks_in(path):
    """The entries of the tool's bookkeeping so far; 0 while the run is still making it (an
    empty file cannot be opened)."""
    try:
        environment = lmdb.open(path, subdir=False, readonly=True, lock=False)
    except lmdb.Error:
        return 0
    try:
        with environment.begin() as transaction:
            return transaction.stat()["entries"]
    finally:
        environment.close()


def dask_workers(address):
    distributed = pytest.importorskip("distributed")
    with distributed.Client(address, timeout="20s") as client:
        return len(client.nthreads())


ON_DASK = pytest.mark.skipif(PY2, reason="Dask runs on Python 3 only")


@pytest.mark.parametrize("how", ["Ctrl-C", "kill -9"])
@pytest.mark.parametrize("engine", ["processes", pytest.param("dask", marks=ON_DASK),
                                    pytest.param("dask cluster", marks=ON_DASK)])
def test_a_stopped_run_leaves_no_process_and_the_next_completes(tmpdir, how, engine, request):
    # Ctrl-C reaches the run's whole process group, as from a terminal; kill -9 only the tool,
    # whose workers must see to their own end. On "dask" the run starts a cluster of its own,
    # on "dask cluster" it uses one the user started, which must outlive the run.
    # Before, on "dask": about 65 lines of the workers' KeyboardInterrupt tracebacks and
    # Dask's warnings came before the tool's one line.
    options = ["--workers", "2"]
    if engine.startswith("dask"):
        pytest.importorskip("distributed")
        options = ["--engine", "dask", "--workers", "2"]
    if engine == "dask cluster":
        address = request.getfixturevalue("dask_scheduler")
        options = ["--engine", "dask", "--scheduler", address]
    folder = folder_of(tmpdir, 30)
    database = str(tmpdir.join("tiles.lmdb"))
    process = tool(folder, database, "--tile", "4", "--quiet", *options, **NEW_SESSION)
    try:
        deadline = time.time() + 60
        while time.time() < deadline and process.poll() is None:
            if marks_in(database + ".done") > 2:
                break
            time.sleep(0.02)
        if how == "Ctrl-C":
            os.killpg(process.pid, signal.SIGINT)
        else:
            os.kill(process.pid, signal.SIGKILL)
        # Workers left running would hold the output open until the deadline.
        out, err = finish(process, timeout=60)
        assert not process.timed_out, err
    finally:
        if process.poll() is None:
            process.kill()
            finish(process)
    if process.returncode == 0:
        pytest.skip("the run ended before it could be stopped")
    if how == "Ctrl-C":
        assert process.returncode == 130
        lines = err.decode().strip().splitlines()
        assert len(lines) == 1 and lines[0].endswith("interrupted"), err
    deadline = time.time() + 5
    while session_pids(process.pid) and time.time() < deadline:
        time.sleep(0.05)
    assert session_pids(process.pid) == []
    if engine == "dask cluster":
        assert dask_workers(address) == 2
    again = run_tool(folder, database, "--tile", "4", "--quiet")
    assert again.returncode == 0, again.err
    assert len(stored(database)) == 30 * 16 * 16
    assert len(read_table(database + ".csv")) == 30 * 16 * 16


def starting_workers(session):
    """The processes of a session that multiprocessing is starting as workers."""
    found = []
    for pid in session_pids(session):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                if b"spawn_main" in cmdline.read():
                    found.append(pid)
        except (IOError, OSError):
            pass
    return found


@ON_DASK
def test_ctrl_c_while_the_workers_of_a_local_cluster_start(tmpdir):
    # Before: the workers, still importing Dask, each printed a KeyboardInterrupt traceback.
    pytest.importorskip("distributed")
    folder = folder_of(tmpdir, 2)
    process = tool(folder, str(tmpdir.join("tiles.lmdb")), "--engine", "dask", "--workers", "2",
                   "--quiet", **NEW_SESSION)
    with killed_after(process, 60):
        while process.poll() is None and not starting_workers(process.pid):
            time.sleep(0.002)
        time.sleep(0.2)  # into their imports: Python has its handler of Ctrl-C by then
        os.killpg(process.pid, signal.SIGINT)
        _, err = process.communicate()
    assert not process.timed_out, err
    lines = err.decode().strip().splitlines()
    assert process.returncode == 130 and len(lines) == 1, err.decode()
    assert lines[0].endswith("interrupted")


def test_a_closed_pipe_ends_the_run_quietly(tmpdir):
    folder = folder_of(tmpdir, 2)
    database = str(tmpdir.join("tiles.lmdb"))
    process = tool(folder, database, "--tile", "4", "--quiet")
    process.stdout.close()  # as `| head -0` does
    with killed_after(process, 120):
        err = process.stderr.read()
        process.wait()
    assert process.returncode == 141 and err == b"", err


def test_bars_only_on_a_terminal(tmpdir):
    pytest.importorskip("tqdm")
    import pty
    folder = folder_of(tmpdir, 2)
    database = str(tmpdir.join("tiles.lmdb"))
    piped = run_tool(folder, database, "--tile", "4")
    assert piped.returncode == 0 and piped.err == "", piped.err
    os.remove(database)
    os.remove(database + ".done")
    import fcntl
    import struct
    import termios
    master, slave = pty.openpty()
    # A terminal of 24 lines of 100 columns (a new one has none, and bars fit in no width).
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = tool(folder, database, "--tile", "4", stderr=slave)
    os.close(slave)
    seen = b""
    with killed_after(process, 120):
        while True:  # read as it comes: what is left when the terminal closes is lost
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the other side has closed
                break
            if not chunk:
                break
            seen += chunk
        process.communicate()
    os.close(master)
    assert process.returncode == 0 and b"files" in seen and b"2/2" in seen, seen


# --- manners ----------------------------------------------------------------------------------

def test_usage_version_and_missing_packages():
    version = run_python("""
import sys
from tembrix.dataset import main
sys.argv[0] = "/usr/local/bin/tembrix-dataset"
try:
    main(["--version"])
except SystemExit as end:
    assert end.code == 0
try:
    main([])
except SystemExit as end:
    assert end.code == 2
""")
    assert "tembrix-dataset 0." in version.out + version.err  # 2.7 prints it to stderr
    assert "usage: tembrix-dataset" in version.err
    as_module = subprocess.Popen([sys.executable, "-m", "tembrix.dataset"],
                                 env=environment_with_our_path(), stderr=subprocess.PIPE)
    assert b"usage: python -m tembrix.dataset" in finish(as_module)[1]
    for module, package, requirement in (("lmdb", "lmdb", "lmdb==1.3.0" if PY2 else "lmdb"),
                                         ("skimage", "scikit-image", "scikit-image")):
        missing = run_python("""
import sys
sys.modules["%s"] = None  # as if it were not installed
from tembrix.dataset import main
sys.exit(main(["photos", "tiles.lmdb"], prog="tembrix-dataset"))
""" % module)
        assert missing.returncode == 2
        assert missing.err.strip().startswith(
            "tembrix-dataset: this run needs the package %s" % package)
        assert missing.err.strip().endswith('pip install "%s"' % requirement)


def test_a_database_of_the_earlier_layout_is_read_and_refused(tmpdir):
    database = str(tmpdir.join("old.lmdb"))
    import tembrix.core as core
    environment = lmdb.open(database, subdir=False)
    with environment.begin(write=True) as transaction:
        transaction.put(b"\x00settings", b'{"tile": 8, "level": 1}')
        transaction.put(b"\x00done:a.png", b"a.png:0:0,...\n")
        transaction.put(b"a.png:0:0", core.datum_serialize(numpy.zeros((8, 8, 3), numpy.uint8),
                                                           label=2, compression_level=1))
    environment.close()
    assert [(key, label) for key, _, label in Records(database)] == [("a.png:0:0", 2)]
    folder = folder_of(tmpdir, 1)
    process = run_tool(folder, database, "--tile", "8", "--quiet")
    assert process.returncode == 2 and "earlier version" in process.err, process.err


# --- the tool's own threads and leftovers -----------------------------------------------------

# A reader slow on its photographs (as when it imports Pillow on the first one), left by its
# taker: Ctrl-C, or an error.
LEFT_READER = """
import sys, threading, time
import tembrix.dataset.sources as sources
from contextlib import closing

def slow(path, size=None):
    time.sleep(1.5)  # longer than the old wait for the thread
    return path

sources.read_photo = slow
try:
    with closing(sources.read_ahead(["a", "b", "c", "d"])) as photographs:
        for item in photographs:
            raise %(raised)s
except %(raised)s:
    pass
print(sorted(thread.name for thread in threading.enumerate()))
"""


@pytest.mark.parametrize("raised", ["KeyboardInterrupt", "ValueError"])
def test_the_reading_thread_has_ended_once_its_reader_is_closed(raised):
    # Before: closing waited 1 s at most and left the thread reading; on Python 2.7, a run
    # interrupted early died with "Fatal Python error" (SIGABRT) as the interpreter shut down
    # under it, and a reader left to the garbage collector reported Ctrl-C as ignored.
    process = run_python(LEFT_READER % dict(raised=raised), timeout=60)
    assert not process.timed_out and process.returncode == 0, process.err
    assert process.out.strip() == "['MainThread']" and process.err == "", process.err


def test_partial_tables_of_killed_runs_are_removed(tmpdir):
    # Before: every run killed while writing its table left a hidden partial file for good.
    folder = folder_of(tmpdir, 1)
    database = str(tmpdir.join("tiles.lmdb"))
    stale = tmpdir.join(".tiles.lmdb.csv.k1ll3d.partial")
    other = tmpdir.join(".other.csv.k1ll3d.partial")  # another table's
    stale.write("half a ta")
    other.write("half a ta")
    process = run_tool(folder, database, "--tile", str(TILE), "--quiet")
    assert process.returncode == 0, process.err
    assert not stale.check() and other.check()
    assert sorted(name for name in os.listdir(str(tmpdir)) if name.endswith(".partial")) == [
        other.basename]
