"""The dataset tool and Records given files that are not what they should be: a database or
bookkeeping cut short (an interrupted copy) or damaged, a database deleted or restored from an
older copy under its bookkeeping, records that a stopped run never marked."""
import os
import shutil
import signal
import struct

import pytest

lmdb = pytest.importorskip("lmdb")
skimage_io = pytest.importorskip("skimage.io")

from conftest import run_python  # noqa: E402
from test_dataset import database_keys, make_photo, read_table, run_tool, summary  # noqa: E402

TILE = 8
NAMES = ["a.png", "b.png", "c.png"]


@pytest.fixture(scope="module")
def made(tmpdir_factory):
    """A folder of three photographs, and the database the tool made of them."""
    folder = tmpdir_factory.mktemp("photos")
    for seed, name in enumerate(NAMES):
        skimage_io.imsave(str(folder.join(name)), make_photo((24, 20), seed),
                          check_contrast=False)
    database = str(tmpdir_factory.mktemp("made").join("tiles.lmdb"))
    process = run_tool(str(folder), database, "--tile", str(TILE), "--quiet")
    assert process.returncode == 0, process.err
    return str(folder), database


def copied(made, tmpdir, photos=NAMES):
    """A copy of the made database and bookkeeping, and a folder of the photographs named."""
    folder = tmpdir.mkdir("photos")
    for name in photos:
        shutil.copy(os.path.join(made[0], name), str(folder))
    database = str(tmpdir.join("tiles.lmdb"))
    for suffix in ("", ".done"):
        shutil.copy(made[1] + suffix, database + suffix)
    return str(folder), database


def run(folder, database):
    return run_tool(folder, database, "--tile", str(TILE), "--quiet")


def assert_refused(process, *named):
    """The tool stopped before it began: exit 2 and one line naming what it must."""
    lines = process.err.strip().splitlines()
    assert process.returncode == 2 and len(lines) == 1, process.err
    for text in named:
        assert text in lines[0], lines[0]


def assert_agree(database, names):
    """The records are those of the photographs named, whole, and the table has a row for
    each record and no other."""
    keys = sorted(key.decode("utf-8") for key in database_keys(database))
    assert sorted(set(key.split(":")[0] for key in keys)) == sorted(names)
    assert len(keys) == len(names) * 3 * 3
    assert sorted(row["key"] for row in read_table(database + ".csv")) == keys


def reading(database):
    """What opening `database` with Records does, in a child: a crash fails the test."""
    return run_python("""
from tembrix.dataset import DamagedFile, Records
try:
    Records(%r, edges="pad")
except DamagedFile as error:
    print("refused: %%s" %% error)
else:
    print("read")
""" % database)


@pytest.mark.parametrize("suffix", ["", ".done"], ids=["database", "bookkeeping"])
@pytest.mark.parametrize("kept", ["one page", "half", "all but a byte"])
def test_a_file_cut_short_is_refused_before_it_is_mapped(made, tmpdir, suffix, kept):
    # Before: LMDB mapped the file and the first read past its end killed Records and the
    # tool with SIGBUS.
    folder, database = copied(made, tmpdir)
    cut = database + suffix
    size = os.path.getsize(cut)
    with open(cut, "r+b") as handle:
        handle.truncate({"one page": 4096, "half": size // 2, "all but a byte": size - 1}[kept])
    reader = reading(database)
    assert reader.returncode == 0, reader.err
    assert reader.out.startswith("refused: %s is cut short" % cut), reader.out
    assert_refused(run(folder, database), cut, "cut short", "restore it")


def count_a_page_never_written(path):
    """Has the newer meta page of an LMDB file count one page more than the file holds, as
    LMDB leaves it after a transaction that took a page and gave it back unwritten."""
    with open(path, "r+b") as handle:
        metas = []
        for offset in (0, 4096):
            handle.seek(offset + 136)
            last_page, transaction = struct.unpack("<QQ", handle.read(16))
            metas.append((transaction, offset, last_page))
        _, offset, last_page = max(metas)
        assert last_page + 1 == os.path.getsize(path) // 4096
        handle.seek(offset + 136)
        handle.write(struct.pack("<Q", last_page + 1))


def test_a_whole_file_that_counts_a_page_never_written_is_read(made, tmpdir):
    # Seen in a resumed run: the database counted one page more than it held, all of its
    # records there, and was refused for good as cut short.
    folder, database = copied(made, tmpdir)
    count_a_page_never_written(database)
    assert reading(database).out.strip() == "read"
    process = run(folder, database)
    assert process.returncode == 0, process.err
    assert_agree(database, NAMES)


DAMAGE = {
    "settings not JSON": (b"settings", b"{tile: 8}"),
    "settings without a tile": (b"settings", b'{"level": 1}'),
    "a tile that is text": (b"settings", b'{"tile": "8", "level": 1}'),
    "a name not UTF-8": (b"done:\xff.png", b"x"),
    "rows not UTF-8": (b"done:a.png", b"a.png:0:0,\xff\n"),
    "rows that are not rows": (b"done:a.png", b"a.png:0:0,a.png\n"),
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_damaged_bookkeeping_stops_the_tool_with_one_line(made, tmpdir, damage):
    # Before: a traceback of 16 to 27 lines.
    folder, database = copied(made, tmpdir)
    environment = lmdb.open(database + ".done", subdir=False)
    with environment.begin(write=True) as transaction:
        transaction.put(*DAMAGE[damage])
        if damage == "rows that are not rows":  # read when the database is not as marked
            transaction.delete(b"describes")
    environment.close()
    assert_refused(run(folder, database), database + ".done is damaged", "remove")
    if damage.startswith("settings") or "tile" in damage:
        assert reading(database).out.startswith("refused: %s.done is damaged" % database)


def test_a_deleted_database_is_made_again(made, tmpdir):
    # Before: "0 stored, 3 already stored", exit 0, and a table of records that were not there.
    folder, database = copied(made, tmpdir)
    os.remove(database)
    process = run(folder, database)
    assert process.returncode == 0, process.err
    assert summary(process)["images"] == "3 stored, 0 already stored"
    assert_agree(database, NAMES)


def test_an_older_copy_restored_has_what_it_lacks_stored_again(made, tmpdir):
    folder, database = copied(made, tmpdir, photos=NAMES[:1])
    os.remove(database)
    os.remove(database + ".done")
    assert run(folder, database).returncode == 0
    older = str(tmpdir.join("older.lmdb"))
    shutil.copy(database, older)
    for name in NAMES[1:]:
        shutil.copy(os.path.join(made[0], name), folder)
    assert run(folder, database).returncode == 0
    shutil.copy(older, database)
    process = run(folder, database)
    assert process.returncode == 0, process.err
    assert summary(process)["images"] == "2 stored, 1 already stored"
    assert "records of 2 photographs marked as stored were missing" in process.err
    assert_agree(database, NAMES)


def test_records_never_marked_go_when_their_photograph_has_gone(made, tmpdir):
    # A run killed between a photograph's records and its mark, that photograph then removed:
    # before, its records stayed in the database for good, in no table.
    folder, database = copied(made, tmpdir)
    os.remove(database)
    os.remove(database + ".done")
    killed = run_python("""
import os, signal
from tembrix.dataset import main
from tembrix.dataset.store import Store

def add(store, name, records, rows):
    store._write(store.records, records)
    if name == "b.png":
        os.kill(os.getpid(), signal.SIGKILL)  # before its mark
    store._write(store.marks, [(b"describes", str(store._transaction()).encode()),
                               (b"done:" + name.encode(), rows)])

Store.add = add
main([%r, %r, "--tile", "8", "--quiet", "--engine", "threads"])
""" % (folder, database))
    assert killed.returncode == -signal.SIGKILL, killed.err
    assert any(key.startswith(b"b.png:") for key in database_keys(database))
    os.remove(os.path.join(folder, "b.png"))
    process = run(folder, database)
    assert process.returncode == 0, process.err
    assert "9 records of photographs never marked as stored were removed" in process.err
    assert_agree(database, ["a.png", "c.png"])


def test_a_database_without_its_bookkeeping_is_refused(made, tmpdir):
    folder, database = copied(made, tmpdir)
    os.remove(database + ".done")
    assert_refused(run(folder, database), "holds records but no bookkeeping")
