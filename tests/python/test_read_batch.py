"""Records read in batches: read_batch against the records decoded one by one, every layout and
order, records that cannot be read, epochs shared out over ranks, threads and forks at once."""
import os
import sys
import threading

import numpy
import pytest

lmdb = pytest.importorskip("lmdb")
Image = pytest.importorskip("PIL.Image")

from conftest import PY2, run_python  # noqa: E402
from test_dataset import make_photo, run_tool  # noqa: E402
from test_records import assert_script_prints_ok  # noqa: E402
import tembrix.core as core  # noqa: E402
from tembrix.dataset import Records  # noqa: E402
from tembrix.dataset.encoding import decode_record  # noqa: E402
from tembrix.dataset.records import epoch_order  # noqa: E402

TILE = 8
# 20 x 13 and 9 x 8 give tiles cut short at the right and bottom edges.
PHOTOS = {"a.png": (16, 24), "b.png": (20, 13), "c/d.png": (9, 8)}


@pytest.fixture(scope="module")
def databases(tmpdir_factory):
    """{setting: database} of the same photographs, raw at levels 0, 1 and 9, and PNG-encoded."""
    folder = tmpdir_factory.mktemp("photos")
    for seed, (name, shape) in enumerate(sorted(PHOTOS.items())):
        path = folder.join(*name.split("/"))
        path.dirpath().ensure(dir=True)
        Image.fromarray(make_photo(shape, seed)).save(str(path))
    made = {}
    for setting, options in [("level 0", ["--level", "0"]), ("level 1", []),
                             ("level 9", ["--level", "9"]), ("png", ["--encode", "png"])]:
        path = str(tmpdir_factory.mktemp("db").join("tiles.lmdb"))
        process = run_tool(str(folder), path, "--tile", str(TILE), "--quiet", *options)
        assert process.returncode == 0, process.err
        made[setting] = path
    return made


def one_by_one(database, edges):
    """Every record as the codecs decode it alone: (key, BGR image padded as `edges` says,
    label), in key order."""
    samples = []
    with lmdb.open(database, subdir=False, readonly=True, lock=False) as environment:
        with environment.begin() as transaction:
            for key, raw in transaction.cursor():
                image, label = decode_record(raw)
                if image.shape[:2] != (TILE, TILE):
                    if edges == "drop":
                        continue
                    full = numpy.zeros((TILE, TILE, 3), numpy.uint8)
                    full[:image.shape[0], :image.shape[1]] = image
                    image = full
                samples.append((key.decode("utf-8"), image, -1 if label is None else label))
    return samples


@pytest.mark.parametrize("setting", ["level 0", "level 1", "level 9", "png"])
@pytest.mark.parametrize("edges", ["pad", "drop"])
@pytest.mark.parametrize("layout, rgb", [("hwc", False), ("chw", False), ("hwc", True),
                                         ("chw", True)])
def test_batches_are_the_records_decoded_one_by_one(databases, setting, edges, layout, rgb):
    expected = one_by_one(databases[setting], edges)
    order = numpy.random.RandomState(3).permutation(len(expected))
    with Records(databases[setting], edges=edges) as records:
        assert records.keys == [key for key, _, _ in expected]
        batch = records.read_batch(order, layout=layout, rgb=rgb)
        assert list(batch.indices) == list(order) and batch.labels.dtype == numpy.int64
        for index, image, label in zip(order, batch.images, batch.labels):
            want = expected[index][1][:, :, ::-1] if rgb else expected[index][1]
            assert numpy.array_equal(image.transpose(1, 2, 0) if layout == "chw" else image,
                                     want), expected[index][0]
            assert label == expected[index][2]
        # Single samples and iteration take the same path.
        assert [key for key, _, _ in records] == [key for key, _, _ in expected]
        key, image, label = records[-1]
        assert (key, label) == expected[-1][::2] and numpy.array_equal(image, expected[-1][1])
        out = numpy.empty_like(batch.images)
        assert records.read_batch(order, out=out, layout=layout, rgb=rgb).images is out
        assert numpy.array_equal(out, batch.images)


def test_batches_of_whole_photographs_and_what_does_not_fit(databases):
    with Records(databases["level 1"]) as records:  # edges kept: tiles of several sizes
        whole = [i for i, key in enumerate(records.keys) if key.endswith(":0:0")]
        assert records.read_batch(whole[:1]).images.shape == (1, TILE, TILE, 3)
        short = records.keys.index("b.png:16:8")  # 4 x 5 pixels
        with pytest.raises(ValueError) as caught:
            records.read_batch([whole[0], short])
        assert "b.png:16:8" in str(caught.value) and "another size" in str(caught.value)
        assert records.read_batch([short]).images.shape == (1, 4, 5, 3)
        for indices, error in [([len(records)], IndexError), ([-len(records) - 1], IndexError),
                               ([[0, 1]], ValueError), ([1.0], TypeError),
                               ([True], TypeError), (["0"], TypeError)]:
            with pytest.raises(error):
                records.read_batch(indices)
        with pytest.raises(ValueError):
            records.read_batch([0], layout="nhwc")
        for out in [numpy.empty((1, TILE, TILE, 3), numpy.float32),
                    numpy.empty((2, TILE, TILE, 3), numpy.uint8),
                    numpy.empty((1, TILE, TILE, 6), numpy.uint8)[:, :, :, ::2]]:
            with pytest.raises(ValueError):
                records.read_batch(whole[:1], out=out)
    with Records(databases["level 1"], edges="pad") as records:
        assert records.read_batch([]).images.shape == (0, TILE, TILE, 3)


def damaged(record):
    """Records the tool never writes, each as a byte string to put under a key."""
    stream = bytearray(record)
    stream[len(stream) // 2] ^= 0x10
    floats = core.datum_serialize(numpy.zeros((TILE, TILE, 3), numpy.float32), label=1)
    grey = core.datum_serialize(numpy.zeros((TILE, TILE, 1), numpy.uint8), label=1)
    return {"bit flipped in the stream": bytes(stream), "cut short": record[:len(record) // 2],
            "floats": floats, "one channel": grey, "not a record": b"\x78\x9c not a stream",
            "empty": b""}


@pytest.mark.parametrize("kind", sorted(damaged(b"x" * 40)))
def test_a_record_that_cannot_be_read_is_named(databases, tmpdir, kind):
    copy = str(tmpdir.join("copy.lmdb"))
    with lmdb.open(databases["level 1"], subdir=False, readonly=True, lock=False) as source:
        with source.begin() as transaction:
            items = [(bytes(key), bytes(value)) for key, value in transaction.cursor()]
    bad_key = items[3][0]
    with lmdb.open(copy, subdir=False) as environment:
        with environment.begin(write=True) as transaction:
            for key, value in items:
                transaction.put(key, damaged(value)[kind] if key == bad_key else value)
    with Records(copy, edges="pad", tile=TILE) as records:
        with pytest.raises(ValueError) as caught:
            records.read_batch(range(len(records)))
        assert bad_key.decode() in str(caught.value)
        assert records.read_batch([0, 1, 2, 4]).images.shape == (4, TILE, TILE, 3)


def test_epoch_orders_are_fixed_by_seed_and_epoch_and_shared_out_over_ranks():
    count, size = 103, 8
    orders = dict((epoch, epoch_order(count, size, shuffle=True, seed=5, epoch=epoch))
                  for epoch in range(3))
    assert sorted(orders[0]) == list(range(count))
    assert not numpy.array_equal(orders[0], orders[1])
    # Another process (spawned, with its own numpy state) draws the same order.
    child = run_python("from tembrix.dataset.records import epoch_order\n"
                       "print(epoch_order(103, 8, shuffle=True, seed=5, epoch=1).tolist())")
    assert child.out.strip() == str([int(i) for i in orders[1]])
    for drop_last in (False, True):
        shares = [epoch_order(count, size, True, 5, 2, rank, 4, drop_last) for rank in range(4)]
        taken = numpy.concatenate(shares)
        assert len(set(taken.tolist())) == len(taken)  # no record twice
        if drop_last:
            assert set(len(share) for share in shares) == {24}  # 3 whole batches each
        else:
            assert sorted(taken) == list(range(count))
            assert max(map(len, shares)) - min(map(len, shares)) <= 1
    with pytest.raises(ValueError):
        epoch_order(count, size, rank=4, world=4)


def test_batches_resume_where_an_epoch_stopped(databases):
    with Records(databases["level 0"], edges="pad") as records:
        whole = list(records.batches(5, shuffle=True, seed=1, epoch=4, rank=1, world=2))
        resumed = list(records.batches(5, shuffle=True, seed=1, epoch=4, rank=1, world=2,
                                       start=2))
        assert [list(batch.indices) for batch in resumed] == \
            [list(batch.indices) for batch in whole[2:]]
        in_order = list(records.batches(7))
        assert numpy.concatenate([batch.indices for batch in in_order]).tolist() == \
            list(range(len(records)))


def test_threads_read_at_once_and_a_fork_meanwhile(databases):
    expected = one_by_one(databases["level 1"], "pad")
    failures = []
    with Records(databases["level 1"], edges="pad") as records:
        def read():
            try:
                for _ in range(200):
                    batch = records.read_batch(range(len(records)))
                    if not all(numpy.array_equal(image, want[1])
                               for image, want in zip(batch.images, expected)):
                        failures.append("wrong images")
            except Exception as error:  # pragma: no cover - the failure is the report
                failures.append(repr(error))
        threads = [threading.Thread(target=read) for _ in range(2)]
        for thread in threads:
            thread.start()
        if not PY2:
            # The fork's hooks close the handles no thread is reading through; the child opens
            # its own and reads.
            for _ in range(5):
                pid = os.fork()
                if pid == 0:
                    try:
                        ok = records.read_batch([0, -1]).images.shape == (2, TILE, TILE, 3)
                    except BaseException:
                        ok = False
                    os._exit(0 if ok else 1)
                assert os.waitpid(pid, 0)[1] == 0
        for thread in threads:
            thread.join(120)
            assert not thread.is_alive()
    assert failures == []


LOADER = """
import sys
import numpy, torch
from tembrix.dataset import Records
from tembrix.dataset.torch import RecordBatches

def flip(images):
    return images.flip(3)

def hundred_more(labels):
    return labels + 100

if __name__ == "__main__":
    path, method = %(path)r, %(method)r
    batches = RecordBatches(path, batch_size=4, shuffle=True, seed=3, transform=flip,
                            target_transform=hundred_more)
    loader = torch.utils.data.DataLoader(batches, batch_size=None, num_workers=2,
                                         multiprocessing_context=method)
    records = Records(path, edges="pad")
    expected = records.read_batch(range(len(records)), layout="chw", rgb=True)
    orders = []
    for epoch in (0, 1):
        batches.set_epoch(epoch)
        seen = []
        for images, labels in loader:
            assert images.dtype == torch.uint8 and images.shape[1:] == (3, 8, 8)
            assert len(images) <= 4
            for image, label in zip(images.numpy(), labels.numpy()):
                matches = [i for i in range(len(records))
                           if numpy.array_equal(expected.images[i], image[:, :, ::-1])]
                assert matches and expected.labels[matches[0]] + 100 == label
                seen.append(matches[0])
        assert sorted(seen) == list(range(len(records))), seen  # each record once
        orders.append(seen)
    assert orders[0] != orders[1]
    print("ok")
"""


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_torch_loader_with_two_workers_reads_each_record_once_an_epoch(databases, tmpdir,
                                                                         method):
    if PY2:
        pytest.skip("PyTorch: Python 3")
    pytest.importorskip("torch")
    assert_script_prints_ok(tmpdir.join("loader.py"),
                            LOADER % dict(path=databases["level 1"], method=method))
