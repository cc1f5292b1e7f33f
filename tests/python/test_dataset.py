"""python -m tembrix.dataset: photographs to tile records in LMDB and a CSV table, resumed runs,
refused input, and tembrix.dataset.Records reading them back."""
import csv
import os
import signal
import socket
import subprocess
import sys
import time

import numpy
import pytest

lmdb = pytest.importorskip("lmdb")
skimage_io = pytest.importorskip("skimage.io")

from conftest import finish  # noqa: E402
from tembrix.analysis import CLASS_NAMES, NO_CLASS, analyse_tile  # noqa: E402
import tembrix.core as core  # noqa: E402
from tembrix.core import Patch  # noqa: E402
from tembrix.dataset import Records  # noqa: E402

# name: (height, width); the tiles of 8 pixels cut the edges short. Keys hold the names as
# UTF-8.
PHOTOS = {"a.png": (16, 24), u"b\u00e9.png": (20, 13), "grey.png": (9, 8)}
TILE = 8


def make_photo(shape, seed):
    rs = numpy.random.RandomState(seed)
    rgb = rs.randint(0, 256, shape + (3,)).astype(numpy.uint8)
    rgb[: shape[0] // 2, : shape[1] // 2] = (200, 30, 20)  # a red block: a blob to measure
    rgb[-1, -1] = 255  # a clipped pixel, left out of the counts
    return rgb


@pytest.fixture
def source(tmpdir):
    """A folder of small PNGs; returns (folder, {name: RGB pixels as the files hold them})."""
    folder = tmpdir.mkdir("photos")
    photos = {}
    for seed, (name, shape) in enumerate(sorted(PHOTOS.items())):
        rgb = make_photo(shape, seed)
        if name == "grey.png":
            grey = rgb[:, :, 0]
            skimage_io.imsave(folder.join(name).strpath, grey, check_contrast=False)
            rgb = numpy.repeat(grey[:, :, None], 3, axis=2)
        else:
            skimage_io.imsave(folder.join(name).strpath, rgb, check_contrast=False)
        photos[name] = rgb
    return str(folder), photos


def environment_with_our_path():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    return env


def run_tool(*args):
    process = subprocess.Popen([sys.executable, "-m", "tembrix.dataset"] + list(args),
                               env=environment_with_our_path(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = finish(process, timeout=300)
    process.out, process.err = out.decode("utf-8"), err.decode("utf-8", "replace")
    return process


def summary(process):
    """The summary's lines as {label: text after it}."""
    lines = [line.split(":", 1) for line in process.out.splitlines() if ":" in line]
    return dict((label.strip(), text.strip()) for label, text in lines)


def expected_tiles(photos):
    """{key: BGR tile} of every photograph."""
    tiles = {}
    for name, rgb in photos.items():
        for row in range(0, rgb.shape[0], TILE):
            for column in range(0, rgb.shape[1], TILE):
                tile = rgb[row:row + TILE, column:column + TILE, ::-1]
                tiles["%s:%d:%d" % (name, row, column)] = tile
    return tiles


def read_table(path):
    """The CSV table's rows as {column: text}."""
    with open(path, "rb") as table:
        lines = table.read().decode("utf-8").splitlines()
    if sys.version_info[0] < 3:  # Python 2.7's csv reads bytes
        return [dict((k.decode("utf-8"), v.decode("utf-8")) for k, v in row.items())
                for row in csv.DictReader([line.encode("utf-8") for line in lines])]
    return list(csv.DictReader(lines))


def database_keys(path):
    if not os.path.exists(path):
        return []
    environment = lmdb.open(path, subdir=False, readonly=True, lock=False)
    with environment.begin() as transaction:
        keys = [bytes(key) for key in transaction.cursor().iternext(values=False)]
    environment.close()
    return keys


@pytest.fixture(scope="module")
def dask_scheduler():
    """A Dask cluster as users start one: a scheduler and two workers, each a process of its
    own on 127.0.0.1 that imports tembrix from this test's path; stopped after the tests."""
    distributed = pytest.importorskip("distributed")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    address = "tcp://127.0.0.1:%d" % port
    env = environment_with_our_path()
    commands = [["scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"]]
    commands += [["worker", address, "--host", "127.0.0.1", "--nthreads", "1",
                  "--no-dashboard"]] * 2
    processes = [subprocess.Popen([sys.executable, "-m", "dask"] + command, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for command in commands]
    try:
        with distributed.Client(address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
        yield address
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.mark.parametrize("engine", ["threads", "processes", "dask cluster", "dask"])
def test_photographs_become_records_and_table_rows(source, tmpdir, engine, request):
    folder, photos = source
    database = str(tmpdir.join("tiles.lmdb"))
    options = ["--engine", engine, "--workers", "2"]
    if engine.startswith("dask"):
        pytest.importorskip("distributed")
    if engine == "dask cluster":
        options = ["--engine", "dask", "--scheduler", request.getfixturevalue("dask_scheduler")]
    process = run_tool(folder, database, "--tile", str(TILE), "--quiet", *options)
    assert process.returncode == 0, process.err
    tiles = expected_tiles(photos)
    counts = summary(process)
    assert [stage.split()[0] for stage in counts["time"].split("; ")[1].split(", ")] == [
        "read", "analyse", "write", "table"]
    assert counts["images"] == "3 stored, 0 already stored"
    assert counts["skipped"] == "0"
    assert counts["tiles"] == str(len(tiles))
    assert counts["records"] == "%d written, %d in the database" % (len(tiles), len(tiles))

    rows = read_table(database + ".csv")
    assert sorted(row["key"] for row in rows) == sorted(tiles)
    by_key = dict((row["key"], row) for row in rows)

    records = Records(database)
    assert len(records) == len(tiles)
    keys = [key for key, _, _ in records]
    assert keys == sorted(tiles, key=lambda key: key.encode("utf-8"))  # LMDB's key order
    for index, (key, image, label) in enumerate(records):
        assert records[index][0] == key and records[index - len(records)][0] == key
        assert image.dtype == numpy.uint8 and image.shape == tiles[key].shape
        numpy.testing.assert_array_equal(image, tiles[key])      # BGR, pixel for pixel
        row = by_key[key]
        name, origin_row, origin_column = key.split(":")
        assert (row["image"], row["row"], row["column"]) == (name, origin_row, origin_column)
        assert (int(row["height"]), int(row["width"])) == image.shape[:2]
        assert int(row["dominant"]) == label
        assert row["class"] == (CLASS_NAMES[label] if label != NO_CLASS else "")
        fractions = [float(row["fraction_none"])] + [float(row["fraction_" + n])
                                                     for n in CLASS_NAMES]
        assert sum(fractions) == pytest.approx(1.0)
        assert label == int(numpy.argmax(fractions[1:]))
        # The measurements are those of the tile analysed on its own.
        values = analyse_tile(Patch(numpy.ascontiguousarray(tiles[key]))).values
        assert fractions == pytest.approx(values["fractions"])
        assert label == values["dominant"]
        for column, name in (("radius", "min_radius"), ("chord", "chord_width")):
            assert row[column] == ("%r" % float(values[name]) if name in values else "")
    # The red blocks give red tiles at the photographs' origins.
    assert records[keys.index("a.png:0:0")][2] == CLASS_NAMES.index("red")
    with pytest.raises(IndexError):
        records[len(records)]
    records.close()


@pytest.mark.parametrize("name", ["plain.png", "a,b.png", u'say "hi".png', "two\nlines.png",
                                  "cr\r.png", u"\u00fcn\u00ef.png"])
def test_table_rows_read_back_as_their_cells_whatever_the_name(name):
    from tembrix._compat import csv_rows
    from tembrix.dataset.tiles import band_records
    image = make_photo((16, 20), 3)[:, :, ::-1].copy()
    image[8:, :8] = 255                                    # a tile of clipped pixels only
    band = Patch(image).addSubpatchFromRect((8, 0), (8, 20))
    expected = []
    for row, column, height, width, fractions, dominant, radius, chord, _ in \
            core_band(image[8:16], 8):
        number = (lambda value: "" if value is None else repr(value))
        expected.append(["%s:%d:%d" % (name, row + 8, column), name, str(row + 8), str(column),
                         str(height), str(width)] + [repr(f) for f in fractions]
                        + [str(dominant), CLASS_NAMES[dominant] if dominant != NO_CLASS else "",
                           number(radius), number(chord)])
    assert any(row[-4] == str(NO_CLASS) for row in expected)
    got = list(csv_rows(band_records(name, 8, 1, None, None, band).values["rows"]))
    if sys.version_info[0] < 3:  # Python 2.7's csv reads bytes
        got = [[cell.decode("utf-8") for cell in row] for row in got]
    assert got == expected


def core_band(image, size):
    from tembrix._bands import analyse_band
    from tembrix.analysis import CLASS_BOUNDS
    return analyse_band(image, size, CLASS_BOUNDS)


def test_every_entry_of_the_database_is_a_record_any_reader_parses(source, tmpdir):
    pytest.importorskip("google.protobuf")
    import zlib
    from references import datum_class
    datum = datum_class(False)
    folder, photos = source
    database = str(tmpdir.join("tiles.lmdb"))
    for level in ("0", "6"):
        for path in (database, database + ".done"):
            if os.path.exists(path):
                os.remove(path)
        assert run_tool(folder, database, "--tile", str(TILE), "--level", level,
                        "--quiet").returncode == 0
        tiles = expected_tiles(photos)
        # A reader that knows nothing of the tool: every key is a record's, every value a
        # Datum record.
        environment = lmdb.open(database, subdir=False, readonly=True, lock=False)
        with environment.begin() as transaction:
            stored = [(bytes(k), bytes(v)) for k, v in transaction.cursor()]
        environment.close()
        assert len(stored) == len(tiles)
        for key, raw in stored:
            # A zlib stream any zlib reader takes (the tool's compressor is not zlib's own).
            bare = zlib.decompress(raw) if level != "0" else raw
            assert (raw != bare) == (level != "0")
            assert core.datum_deserialize(raw)[0].tolist() == core.datum_deserialize(bare)[0].tolist()
            message = datum.FromString(bare)
            tile = tiles[key.decode("utf-8")]
            assert (message.height, message.width, message.channels) == tile.shape
            planar = numpy.frombuffer(message.data, numpy.uint8).reshape(
                message.channels, message.height, message.width)
            numpy.testing.assert_array_equal(planar.transpose(1, 2, 0), tile)
            assert message.HasField("label")


def test_a_parquet_table_holds_the_csv_tables_rows_typed(source, tmpdir):
    parquet = pytest.importorskip("pyarrow.parquet")
    folder, _ = source
    database = str(tmpdir.join("tiles.lmdb"))
    process = run_tool(folder, database, "--tile", str(TILE), "--table",
                       str(tmpdir.join("t.parquet")), "--quiet")
    assert process.returncode == 0, process.err
    # The table is written from the database at the end of a run: a second run gives the CSV.
    assert run_tool(folder, database, "--tile", str(TILE), "--quiet").returncode == 0
    rows = read_table(database + ".csv")
    typed = parquet.read_table(str(tmpdir.join("t.parquet")))
    assert typed.column_names == list(rows[0]) and typed.num_rows == len(rows)
    assert str(typed.schema.field("row").type) == "int64"
    assert str(typed.schema.field("radius").type) == "double"
    for parquet_row, row in zip(typed.to_pylist(), rows):
        for name, value in parquet_row.items():
            assert ("" if value is None else value) == (
                type(value)(row[name]) if row[name] else ""), name


def test_a_second_run_adds_nothing(source, tmpdir):
    folder, photos = source
    database = str(tmpdir.join("tiles.lmdb"))
    table = str(tmpdir.join("measured.csv"))
    first = run_tool(folder, database, "--tile", str(TILE), "--table", table, "--quiet")
    assert first.returncode == 0, first.err
    keys = database_keys(database)
    with open(table) as f:
        rows = f.read()
    second = run_tool(folder, database, "--tile", str(TILE), "--table", table, "--quiet")
    assert second.returncode == 0, second.err
    assert summary(second)["images"] == "0 stored, 3 already stored"
    assert summary(second)["tiles"] == "0"
    assert database_keys(database) == keys
    with open(table) as f:
        assert f.read() == rows
    assert not os.path.exists(database + ".csv")
    # Another tile size on the same database is refused.
    other = run_tool(folder, database, "--tile", "4", "--table", table, "--quiet")
    assert other.returncode == 2 and "tiles of 8 pixels" in other.err
    assert database_keys(database) == keys


def test_a_run_killed_part_way_leaves_whole_images_and_the_next_completes(tmpdir):
    folder = tmpdir.mkdir("many")
    count = 12
    for index in range(count):
        skimage_io.imsave(str(folder.join("p%02d.png" % index)), make_photo((48, 48), index),
                          check_contrast=False)
    database = str(tmpdir.join("tiles.lmdb"))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    process = subprocess.Popen([sys.executable, "-m", "tembrix.dataset", str(folder), database,
                                "--tile", "4", "--quiet"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 60
        done = []
        while time.time() < deadline and process.poll() is None:
            try:
                done = [k for k in database_keys(database + ".done") if k.startswith(b"done:")]
            except lmdb.Error:  # the run is still making its bookkeeping: not a file LMDB opens
                done = []
            if done:
                break
            time.sleep(0.02)
        process.send_signal(signal.SIGKILL)
    finally:
        finish(process)
    if process.returncode != -signal.SIGKILL or not done:
        pytest.skip("the run ended before it could be killed part-way")

    per_image = (48 // 4) ** 2

    def stored_images():
        marks = set(k[len(b"done:"):].decode() for k in database_keys(database + ".done")
                    if k.startswith(b"done:"))
        tiles = [k.decode().split(":")[0] for k in database_keys(database)]
        for name in marks:
            assert tiles.count(name) == per_image, name
        # A photograph killed between its records and its mark has its records, whole.
        assert set(tiles) - marks == set() or len(set(tiles) - marks) == 1
        assert all(tiles.count(name) == per_image for name in set(tiles))
        return marks, set(tiles)

    stored, with_records = stored_images()
    assert 1 <= len(stored) < count
    with Records(database) as records:
        assert len(records) == len(with_records) * per_image

    second = run_tool(str(folder), database, "--tile", "4", "--quiet")
    assert second.returncode == 0, second.err
    assert summary(second)["images"] == "%d stored, %d already stored" % (
        count - len(stored), len(stored))
    assert len(stored_images()[0]) == count
    assert len(read_table(database + ".csv")) == count * per_image


def test_an_unreadable_file_is_named_skipped_and_counted(source, tmpdir):
    folder, photos = source
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("not a photograph")
    with open(os.path.join(folder, "broken.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + b"\x00" * 20)
    database = str(tmpdir.join("tiles.lmdb"))
    process = run_tool(folder, database, "--tile", str(TILE), "--quiet")
    assert process.returncode == 0, process.err
    assert "notes.txt" in process.err and "broken.png" in process.err
    assert summary(process)["skipped"] == "2"
    assert summary(process)["images"] == "3 stored, 0 already stored"
    with Records(database) as records:
        assert sorted(set(key.split(":")[0] for key, _, _ in records)) == sorted(photos)


@pytest.mark.parametrize("source_arg, database_arg, extra, message", [
    ("missing", "tiles.lmdb", [], "no such folder"),
    ("empty", "tiles.lmdb", [], "no files in the folder"),
    ("photos/*.jpg", "tiles.lmdb", [], "no files match"),
    ("photos", "tiles.lmdb", ["--tile", "-3"], "tile size must be at least 1"),
    ("photos", "tiles.lmdb", ["--resize", "0", "5"], "--resize takes a width and a height"),
    ("photos", "tiles.lmdb", ["--labels", "nowhere.txt"], "there is no file nowhere.txt"),
    ("photos", "tiles.lmdb", ["--labels", "folders"], "needs photographs in class folders"),
    ("photos", "tiles.lmdb", ["--encode", "png", "--level", "3"], "--level compresses raw"),
    ("photos", "tiles.lmdb", ["--quality", "50"], "--quality goes with --encode jpeg or webp"),
    ("photos", "tiles.lmdb", ["--encode", "jpeg", "--quality", "101"], "quality must be 1 to"),
    ("photos", "nowhere/tiles.lmdb", [], "is not a folder"),
    ("photos", "a_file/tiles.lmdb", [], "is not a folder"),
    ("photos", "photos", [], "is a folder"),
    ("photos", "tiles.lmdb", ["--table", "nowhere/t.csv"], "table"),
    ("photos", "tiles.lmdb", ["--scheduler", "tcp://127.0.0.1:9"],
     "--scheduler goes with --engine dask"),
    pytest.param("photos", "tiles.lmdb", ["--engine", "dask", "--scheduler", "tcp://127.0.0.1:9"],
                 "cannot reach the Dask scheduler at tcp://127.0.0.1:9",
                 marks=pytest.mark.skipif(sys.version_info[0] < 3, reason="Dask: Python 3")),
], ids=["missing-folder", "empty-folder", "no-match", "tile-negative", "resize-0",
        "no-label-file", "no-class-folders", "level-with-encode", "quality-alone",
        "quality-101",
        "database-folder-missing", "database-under-a-file", "database-is-a-folder",
        "table-unwritable", "scheduler-without-dask", "scheduler-unreachable"])
def test_bad_input_exits_2_and_writes_nothing(source, tmpdir, source_arg, database_arg, extra,
                                              message):
    tmpdir.mkdir("empty")
    tmpdir.join("a_file").write("x")
    before = sorted(str(p) for p in tmpdir.visit())
    old = os.getcwd()
    os.chdir(str(tmpdir))
    try:
        process = run_tool(source_arg, database_arg, *extra)
    finally:
        os.chdir(old)
    assert process.returncode == 2, (process.out, process.err)
    assert message in process.err
    assert process.out == ""
    assert sorted(str(p) for p in tmpdir.visit()) == before
