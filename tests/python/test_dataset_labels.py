"""A dataset of the user's own: class folders and label files, nested sources, whole and resized
photographs, tiles stored as image files, read back by Records."""
import csv
import io
import os
import stat

import numpy
import pytest

lmdb = pytest.importorskip("lmdb")
Image = pytest.importorskip("PIL.Image")

from test_dataset import make_photo, run_tool, summary  # noqa: E402
from tembrix.analysis import CLASS_NAMES  # noqa: E402
from tembrix.dataset import Records  # noqa: E402
from tembrix.dataset.encoding import record_fields  # noqa: E402

# relative path: (height, width); "dog/a.png" and "cat/a.png" share a file name.
CLASS_PHOTOS = {"cat/a.png": (20, 24), "cat/b.png": (16, 16), "dog/a.png": (12, 30),
                "dog/puppies/c.png": (8, 9), "bird/x.png": (17, 8)}


def write_photos(folder, photos):
    """Writes {relative path: (height, width)} under `folder` as PNGs; returns {path: RGB}."""
    pixels = {}
    for seed, (name, shape) in enumerate(sorted(photos.items())):
        path = os.path.join(str(folder), *name.split("/"))
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        pixels[name] = make_photo(shape, seed)
        Image.fromarray(pixels[name]).save(path)
    return pixels


@pytest.fixture
def classes(tmpdir):
    """A folder of class folders, one nested deeper, with things to pass over: a photograph
    outside every class folder, a hidden file, a link back up (a loop), a broken link."""
    folder = tmpdir.mkdir("photos")
    pixels = write_photos(folder, CLASS_PHOTOS)
    write_photos(folder, {"loose.png": (8, 8), "cat/.hidden.png": (8, 8)})
    os.symlink("..", str(folder.join("dog", "puppies", "up")))
    os.symlink("nowhere.png", str(folder.join("bird", "gone.png")))
    return str(folder), pixels


def tool(*args):
    process = run_tool(*args)
    assert process.returncode == 0, process.err
    return process


def read_all(database, **options):
    with Records(database, **options) as records:
        return records.classes, records.labels, dict((key, (image, label))
                                                     for key, image, label in records)


def table_rows(path):
    with io.open(path, encoding="utf-8", newline="") as table:
        return list(csv.DictReader(table))


def test_class_folders_label_every_tile_and_keep_the_path_in_the_keys(classes, tmpdir):
    folder, pixels = classes
    database = str(tmpdir.join("tiles.lmdb"))
    process = tool(folder, database, "--tile", "8", "--labels", "folders", "--quiet")
    # Passed over, each named: the loop, the broken link, the photograph in no class folder.
    assert summary(process)["skipped"] == "3"
    assert "puppies/up: a link back into" in process.err
    assert "gone.png: not a file" in process.err
    assert "loose.png: not in a class folder" in process.err
    assert "hidden" not in process.err

    names, labels, samples = read_all(database)
    assert names == ["bird", "cat", "dog"]  # sorted, as ImageFolder numbers them
    expected = {}
    for name, rgb in pixels.items():
        for row in range(0, rgb.shape[0], 8):
            for column in range(0, rgb.shape[1], 8):
                key = "%s:%d:%d" % (name, row, column)
                expected[key] = (rgb[row:row + 8, column:column + 8, ::-1],
                                 names.index(name.split("/")[0]))
    assert sorted(samples) == sorted(expected)
    for key, (image, label) in samples.items():
        assert numpy.array_equal(image, expected[key][0]), key
        assert label == expected[key][1], key
    with Records(database) as records:
        assert labels.dtype == numpy.int64
        assert list(labels) == [samples[key][1] for key in records.keys]

    rows = table_rows(database + ".csv")
    assert len(rows) == len(expected)
    for row in rows:
        assert int(row["label"]) == expected[row["key"]][1]
        assert row["image"] == row["key"].rsplit(":", 2)[0]
        assert row["class"] in CLASS_NAMES + [""]  # the colour measures stay


def test_a_glob_keeps_the_folders_after_its_fixed_part(classes, tmpdir):
    folder, _ = classes
    database = str(tmpdir.join("tiles.lmdb"))
    tool(os.path.join(folder, "*", "a.png"), database, "--tile", "64", "--quiet")
    with Records(database) as records:
        assert records.keys == ["cat/a.png:0:0", "dog/a.png:0:0"]
        assert records.classes == CLASS_NAMES  # the colour classes, as before


def labels_file(tmpdir, text):
    path = tmpdir.join("labels.txt")
    path.write_binary(text.encode("utf-8") if not isinstance(text, bytes) else text)
    return str(path)


def test_a_label_file_of_class_names_or_numbers(classes, tmpdir):
    folder, _ = classes
    named = labels_file(tmpdir, u"# a comment\n\ncat/a.png  tabby\n./dog/a.png hound\n"
                                u"dog/puppies/c.png hound\n")
    database = str(tmpdir.join("named.lmdb"))
    process = tool(folder, database, "--tile", "64", "--labels", named, "--quiet")
    for missing in ("cat/b.png", "bird/x.png", "loose.png"):
        assert "%s: not in the label file" % missing in process.err
    names, labels, samples = read_all(database)
    assert names == ["hound", "tabby"]
    assert dict((key, label) for key, (_, label) in samples.items()) == {
        "cat/a.png:0:0": 1, "dog/a.png:0:0": 0, "dog/puppies/c.png:0:0": 0}

    numbered = labels_file(tmpdir, "cat/a.png -7\ndog/a.png 2147483647\n")
    database = str(tmpdir.join("numbered.lmdb"))
    tool(folder, database, "--tile", "64", "--labels", numbered, "--quiet")
    names, labels, _ = read_all(database)
    assert names is None and list(labels) == [-7, 2 ** 31 - 1]


def test_a_run_whose_classes_differ_is_refused(classes, tmpdir):
    folder, _ = classes
    database = str(tmpdir.join("tiles.lmdb"))
    tool(folder, database, "--tile", "0", "--labels", "folders", "--quiet")
    os.makedirs(os.path.join(folder, "ant"))  # would number every class after it anew
    write_photos(folder, {"ant/z.png": (8, 8)})
    process = run_tool(folder, database, "--tile", "0", "--labels", "folders", "--quiet")
    assert process.returncode == 2
    assert "numbers the classes 3 (bird, cat, dog); this run's would be 4" in process.err
    other = run_tool(folder, database, "--tile", "0", "--quiet")
    assert other.returncode == 2 and "labelled by class folder, not by their colour" in other.err


@pytest.mark.parametrize("text, message", [
    (u"cat/a.png\n", 'line 1: "cat/a.png" is not a photograph\'s path and its label'),
    (u"cat/a.png 1\ncat/b.png 2147483648\n", "line 2: the label 2147483648 does not fit 32 bits"),
    (u"cat/a.png 1\ncat/b.png tabby\n", "line 1: the label 1 is a number, others are class"),
    (u"cat/a.png 1\ncat/zz.png 1\n", "line 2: no photograph cat/zz.png in the source"),
    (u"cat/a.png 1\ncat/a.png 2\n", "line 2: cat/a.png was labelled 1 before"),
    (b"cat/a.png \xff\n", "is not UTF-8 text"),
    (u"# nothing\n", "labels no photograph"),
], ids=["no-label", "beyond-32-bits", "numbers-and-names", "no-such-photograph", "twice",
        "not-utf-8", "empty"])
def test_a_label_file_that_cannot_be_trusted_is_refused(classes, tmpdir, text, message):
    folder, _ = classes
    database = str(tmpdir.join("tiles.lmdb"))
    process = run_tool(folder, database, "--labels", labels_file(tmpdir, text), "--quiet")
    assert process.returncode == 2 and message in process.err, process.err
    assert len(process.err.splitlines()) == 1
    assert not os.path.exists(database)


def test_a_class_folder_without_photographs_is_refused(classes, tmpdir):
    folder, _ = classes
    os.makedirs(os.path.join(folder, "empty", "deeper"))
    process = run_tool(folder, str(tmpdir.join("tiles.lmdb")), "--labels", "folders")
    assert process.returncode == 2
    assert "the class folder %s holds no photographs" % os.path.join(folder, "empty") \
        in process.err


def test_whole_photographs_are_one_size_unless_resized(classes, tmpdir):
    folder, pixels = classes
    database = str(tmpdir.join("whole.lmdb"))
    process = tool(folder, database, "--tile", "0", "--labels", "folders", "--quiet")
    # The first photograph (bird/x.png, 17 x 8) sets the size; the others are named.
    assert summary(process)["images"].startswith("1 stored")
    assert "cat/a.png: it is 24 x 20 pixels, the photographs before it 8 x 17: give --resize" \
        in process.err

    database = str(tmpdir.join("resized.lmdb"))
    tool(folder, database, "--tile", "0", "--resize", "12", "10", "--labels", "folders",
         "--quiet")
    names, labels, samples = read_all(database, edges="pad")
    assert sorted(samples) == sorted(name + ":0:0" for name in pixels)
    for key, (image, label) in samples.items():
        assert image.shape == (10, 12, 3)
        rgb = numpy.asarray(Image.fromarray(pixels[key[:-4]]).resize((12, 10), Image.BILINEAR))
        assert numpy.array_equal(image, rgb[:, :, ::-1]), key
    assert list(labels) == [names.index(key.split("/")[0]) for key in sorted(samples)]


def test_encoded_tiles_read_back_as_the_raw_ones(classes, tmpdir):
    folder, _ = classes
    raw = str(tmpdir.join("raw.lmdb"))
    tool(folder, raw, "--tile", "8", "--quiet")
    _, raw_labels, raw_samples = read_all(raw)
    for encoding in ("png", "webp", "jpeg"):
        if encoding == "webp" and not _pillow_writes_webp():
            continue
        database = str(tmpdir.join(encoding + ".lmdb"))
        tool(folder, database, "--tile", "8", "--encode", encoding, "--quiet")
        _, labels, samples = read_all(database)
        assert sorted(samples) == sorted(raw_samples) and list(labels) == list(raw_labels)
        for key, (image, label) in samples.items():
            assert image.shape == raw_samples[key][0].shape and label == raw_samples[key][1]
            if encoding != "jpeg":  # PNG and lossless WebP give back every pixel
                assert numpy.array_equal(image, raw_samples[key][0]), (encoding, key)
        with lmdb.open(database, subdir=False, readonly=True, lock=False) as environment:
            with environment.begin() as transaction:
                for key, record in transaction.cursor():
                    channels, height, width, label, encoded, data = record_fields(record)
                    assert encoded and (height, width, channels) == \
                        raw_samples[key.decode()][0].shape
                    assert Image.open(io.BytesIO(data.tobytes())).format == encoding.upper()


def _pillow_writes_webp():
    from PIL import features
    return features.check("webp")


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)])
def test_the_table_follows_the_umask(classes, tmpdir, umask, mode):
    folder, _ = classes
    database = str(tmpdir.join("tiles.lmdb"))
    old = os.umask(umask)
    try:
        tool(folder, database, "--tile", "64", "--quiet")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(database + ".csv").st_mode) == mode


def test_labels_without_the_bookkeeping_are_read_from_the_records(classes, tmpdir):
    folder, _ = classes
    database = str(tmpdir.join("tiles.lmdb"))
    tool(folder, database, "--tile", "8", "--labels", "folders", "--quiet")
    _, labels, _ = read_all(database)
    os.remove(database + ".done")
    with Records(database) as records:
        assert records.classes is None
        assert list(records.labels) == list(labels)
