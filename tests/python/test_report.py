"""tembrix-dataset report: the static HTML page of a tile database, looked at in a real browser
(headless Chromium: every picture loads and shows something, the numbers are the database's),
and the one line that refuses a database it cannot report on."""
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy
import pytest

lmdb = pytest.importorskip("lmdb")
Image = pytest.importorskip("PIL.Image")

from conftest import finish  # noqa: E402
from tembrix.dataset import Records  # noqa: E402
from tembrix.dataset import report  # noqa: E402

TILE = 16
# Three photographs of 64 x 48: twelve tiles each. Names as keys hold them (the path below the
# source), with colons (split from the right), a folder, and text the page must show, not take
# for its markup.
NAMES = ["a.png", "sub/b:0:1.png", u"<em>caf\u00e9 & co.png"]


def make_photo(seed):
    """RGB noise under a red block two tiles high: more red tiles in all than a class shows
    on its contact sheet. The first photograph has a tile of clipped pixels (no class)."""
    rgb = numpy.random.RandomState(seed).randint(0, 256, (48, 64, 3)).astype(numpy.uint8)
    rgb[:32] = (200, 30, 20)
    if seed == 0:
        rgb[32:, 48:] = 255
    return rgb


def run_tool(*args):
    """The dataset tool's command line run with `args`: the process, its output as text."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    process = subprocess.Popen([sys.executable, "-m", "tembrix.dataset"] + list(args), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = finish(process, timeout=300)
    process.out, process.err = out.decode("utf-8"), err.decode("utf-8", "replace")
    return process


def make_database(folder, photos, *options):
    """The database the tool makes of `photos` ({name: RGB}) in `folder`, with its
    bookkeeping."""
    for name, rgb in photos.items():
        path = folder.join("photos", *name.split("/"))
        path.dirpath().ensure(dir=True)
        Image.fromarray(rgb).save(path.strpath)
    database = folder.join("tiles.lmdb").strpath
    process = run_tool(folder.join("photos").strpath, database, "--quiet", "--engine",
                       "threads", *options)
    assert process.returncode == 0, process.err
    return database


@pytest.fixture(scope="module")
def database(tmpdir_factory):
    """A database the tool made of NAMES."""
    photos = dict((name, make_photo(seed)) for seed, name in enumerate(NAMES))
    return make_database(tmpdir_factory.mktemp("report"), photos, "--tile", str(TILE))


def truth(path):
    """(keys, labels) of a database, read record by record."""
    with Records(path) as records:
        found = [(key, label) for key, _, label in records]
    return [key for key, _ in found], numpy.array([label for _, label in found])


# The page is loaded in a frame of a page of the test's, whose script looks at it with the
# browser's own eyes: each picture drawn on a canvas, its colours counted.
HARNESS = u"""<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<pre id="found">not loaded</pre><iframe id="page" src="%s" width="1280" height="900"></iframe>
<script>
document.getElementById("page").onload = function () {
  var found = {images: [], counts: [], sheets: {}, bars: 0, plots: {}, markup: 0};
  try {
    var doc = this.contentDocument, all = doc.getElementsByTagName("img");
    found.title = doc.title;
    found.text = doc.body.textContent;
    found.markup = doc.querySelectorAll("main em").length;
    for (var i = 0; i < all.length; i++) {
      var img = all[i], colours = 0;
      if (img.complete && img.naturalWidth > 0) {
        var canvas = document.createElement("canvas"), seen = {};
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        canvas.getContext("2d").drawImage(img, 0, 0);
        var data = canvas.getContext("2d").getImageData(0, 0, canvas.width,
                                                        canvas.height).data;
        for (var at = 0; at < data.length && colours < 2; at += 4) {
          var colour = data[at] + "," + data[at + 1] + "," + data[at + 2] + "," + data[at + 3];
          if (!seen[colour]) { seen[colour] = true; colours++; }
        }
      }
      found.images.push({src: img.getAttribute("src"), alt: img.alt,
                         width: img.naturalWidth, colours: colours});
    }
    var rows = doc.querySelectorAll("table.counts tbody tr");
    for (var r = 0; r < rows.length; r++) {
      var cells = rows[r].getElementsByTagName("td"), texts = [];
      for (var c = 0; c < cells.length; c++) texts.push(cells[c].textContent);
      found.counts.push(texts);
    }
    var sheets = doc.querySelectorAll(".sheet");
    for (var s = 0; s < sheets.length; s++) {
      var spans = sheets[s].getElementsByTagName("span"), keys = [];
      for (var k = 0; k < spans.length; k++) keys.push(spans[k].title);
      found.sheets[sheets[s].getElementsByTagName("img")[0].alt] = keys;
    }
    var bars = doc.querySelectorAll("svg.bars rect");
    for (var b = 0; b < bars.length; b++) if (bars[b].getBBox().width > 0) found.bars++;
    var plots = doc.querySelectorAll("figure.plot");
    for (var p = 0; p < plots.length; p++) {
      var bins = plots[p].querySelectorAll("svg.histogram rect title"), counts = [];
      for (var n = 0; n < bins.length; n++) counts.push(bins[n].textContent);
      found.plots[plots[p].getElementsByTagName("code")[0].textContent] = {
        caption: plots[p].getElementsByTagName("figcaption")[0].textContent, bins: counts};
    }
  } catch (error) { found.error = String(error); }
  document.getElementById("found").textContent = JSON.stringify(found);
};
</script></body></html>
"""


def look(index):
    """What a browser finds on the page `index` (a dict, as HARNESS gathers it)."""
    browser = None
    for name in ("chromium", "chromium-browser"):
        for folder in os.environ.get("PATH", "").split(os.pathsep):
            if os.access(os.path.join(folder, name), os.X_OK):
                browser = browser or os.path.join(folder, name)
    if browser is None:
        pytest.skip("no chromium to look at the page with (Debian: chromium)")
    harness = os.path.join(os.path.dirname(index), "harness.html")
    with io.open(harness, "w", encoding="utf-8") as out:
        out.write(HARNESS % os.path.basename(index))
    profile = tempfile.mkdtemp()
    # The browser without the sanitizers' runtime that the checking build preloads.
    environment = dict((name, value) for name, value in os.environ.items()
                       if name != "LD_PRELOAD")
    try:
        process = subprocess.Popen(
            [browser, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
             "--allow-file-access-from-files", "--virtual-time-budget=10000", "--dump-dom",
             "file://" + harness], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=environment)
        out, _ = finish(process, timeout=120)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
        os.remove(harness)
    dom = out.decode("utf-8")
    start = dom.index('<pre id="found">') + len('<pre id="found">')
    text = dom[start:dom.index("</pre>", start)]
    for entity, character in (("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&amp;", "&")):
        text = text.replace(entity, character)
    assert text != "not loaded", "the page did not load"
    found = json.loads(text)
    assert "error" not in found, found["error"]
    return found


def assert_pictures_shown(found):
    assert found["images"]
    for image in found["images"]:
        assert image["width"] > 0, "%s did not load" % image["src"]
        assert image["colours"] > 1, "%s is one colour" % image["src"]


@pytest.mark.parametrize("bookkeeping", [True, False])
def test_the_page_shows_the_classes_their_samples_the_photographs_and_measures(
        database, tmpdir, bookkeeping):
    if not bookkeeping:  # the records alone, as someone copied them
        shutil.copy(database, tmpdir.join("copy.lmdb").strpath)
        database = tmpdir.join("copy.lmdb").strpath
    keys, labels = truth(database)
    index = report.write_report(database, tmpdir.join("report").strpath)
    assert index == tmpdir.join("report", "index.html").strpath
    found = look(index)

    assert found["title"].startswith(os.path.basename(database))
    assert_pictures_shown(found)
    # A contact sheet for each label found and a thumbnail for each photograph: nothing else.
    present = sorted(set(labels.tolist()))
    assert len(found["images"]) == len(present) + len(NAMES)
    assert sorted(image["alt"] for image in found["images"][len(present):]) == sorted(NAMES)
    # The names are shown as text, never read as markup.
    assert found["markup"] == 0 and NAMES[2] in found["text"]

    # The counts: of every colour class when the bookkeeping says the labels are those (and of
    # none, the label of a tile of clipped pixels), else of the labels found.
    counts = dict((int(label), int(records.replace(u"\u2009", "")))
                  for _, label, records, _ in found["counts"])
    assert counts == dict((label, int((labels == label).sum())) for label in counts)
    assert set(counts) == (set(range(6)) if bookkeeping else set()) | set(present)
    assert -1 in present
    assert found["bars"] == len(present)

    # Sample tiles: those of their class, spread over it from its first record to its last.
    assert len(found["sheets"]) == len(present)
    for label in present:
        name = label_name(label) if bookkeeping or label == -1 else "label %d" % label
        sheet = [alt for alt in found["sheets"] if alt.endswith(" of %s" % name)]
        assert len(sheet) == 1
        members = [key for key, own in zip(keys, labels) if own == label]
        shown = found["sheets"][sheet[0]]
        assert len(shown) == min(len(members), report.SAMPLES) == len(set(shown))
        assert set(shown) <= set(members)
        assert shown[0] == members[0] and shown[-1] == members[-1]
    assert max(len(shown) for shown in found["sheets"].values()) == report.SAMPLES

    if bookkeeping:
        # The fractions of "none" and the six classes, the blob's radius and chord, over the
        # tiles the table has them for.
        table = read_table(database + ".csv")
        assert sorted(found["plots"]) == sorted(
            name for name in table[0] if name.startswith("fraction_") or name in ("radius",
                                                                                  "chord"))
        for name, plot in found["plots"].items():
            values = [float(row[name]) for row in table if row[name] not in ("", "nan")]
            assert len(plot["bins"]) == report.BINS
            binned = sum(int(text.rsplit(": ", 1)[1].replace(u"\u2009", ""))
                         for text in plot["bins"])
            if name.startswith("fraction_"):
                some = len([value for value in values if value > 0])
                assert binned == some
                assert plot["caption"].endswith("%d tiles hold some, %d none"
                                                % (some, len(values) - some))
            else:
                assert binned == len(values)
                assert plot["caption"].endswith("%d tiles with a blob, %d without"
                                                % (len(values), len(table) - len(values)))
        assert "no bookkeeping" not in found["text"]
    else:
        assert found["plots"] == {}
        assert "no bookkeeping beside it" in found["text"]
        assert u"16 \u00d7 16 pixels" in found["text"]  # the tile size, found from the keys


def read_table(path):
    """The rows of a CSV table as {column: text}."""
    with io.open(path, encoding="utf-8", newline="") as table:
        lines = table.read().splitlines()
    if sys.version_info[0] < 3:  # Python 2.7's csv reads bytes
        return [dict((k.decode("utf-8"), v.decode("utf-8")) for k, v in row.items())
                for row in csv.DictReader([line.encode("utf-8") for line in lines])]
    return list(csv.DictReader(lines))


def label_name(label):
    from tembrix.analysis import CLASS_NAMES
    return "none" if label == -1 else CLASS_NAMES[label]


def test_a_report_replaces_the_one_before_and_says_what_it_left_out(database, tmpdir):
    folder = tmpdir.join("new", "report").strpath  # made, with its parent
    process = run_tool("report", database, "--out", folder)
    index = os.path.join(folder, "index.html")
    assert (process.returncode, process.out, process.err) == (0, "report: %s\n" % index, "")
    pictures = os.path.join(folder, report.FILES)
    first = dict((name, open(os.path.join(pictures, name), "rb").read())
                 for name in os.listdir(pictures))
    page = open(index, "rb").read()
    # The same database makes the same report, byte for byte.
    report.write_report(database, folder)
    assert open(index, "rb").read() == page
    assert dict((name, open(os.path.join(pictures, name), "rb").read())
                for name in os.listdir(pictures)) == first
    # One photograph of three: the thumbnails of the others go, and the page says so.
    report.write_report(database, folder, photographs=1)
    assert sorted(os.listdir(folder)) == ["index.html", report.FILES]
    assert len(os.listdir(pictures)) == len(first) - 2
    found = look(index)
    assert_pictures_shown(found)
    assert "The first 1 of 3 photographs" in found["text"]
    assert "2 left out" in found["text"]


def test_whole_photographs_labelled_by_their_folders(tmpdir):
    """A database of whole photographs (--tile 0), one record each, labelled by class folder:
    the thumbnails are the photographs, the classes the folders'."""
    photos = {"cats/one.png": make_photo(3), "dogs/two.png": make_photo(4),
              "dogs/three.png": make_photo(5)}
    database = make_database(tmpdir, photos, "--tile", "0", "--labels", "folders")
    found = look(report.write_report(database, tmpdir.join("report").strpath))
    assert_pictures_shown(found)
    assert [row[:3] for row in found["counts"]] == [["cats", "0", "1"], ["dogs", "1", "2"]]
    assert sorted(image["alt"] for image in found["images"][2:]) == sorted(photos)
    assert found["text"].count(u"64 \u00d7 48 pixels, 1 tile") == 3
    assert "whole photographs" in found["text"]


def test_only_the_tiles_shown_are_read_as_images(database, tmpdir, monkeypatch):
    keys, labels = truth(database)
    from tembrix.dataset.records import Records
    decoded = []
    original = Records.read_batch

    def counted(self, indices, *args, **options):
        decoded.extend(indices)
        return original(self, indices, *args, **options)

    monkeypatch.setattr(Records, "read_batch", counted)
    report.write_report(database, tmpdir.strpath, photographs=1, samples=1)
    classes = len(set(labels.tolist()))
    per_photograph = len(keys) // len(NAMES)
    assert 0 < len(decoded) <= classes + per_photograph < len(keys)


def small_database(path):
    """An LMDB file of records the tool did not make: keys, values (no bookkeeping)."""
    import tembrix.core as core
    environment = lmdb.open(path, subdir=False, map_size=1 << 24)
    with environment.begin(write=True) as transaction:
        tile = numpy.arange(8 * 8 * 3, dtype=numpy.uint8).reshape(8, 8, 3)
        transaction.put(b"x.png:0:0", core.datum_serialize(tile, label=1))
        transaction.put(b"x.png:0:8", b"\x08\x03\x10\x08\x18\x08")  # cut short of its pixels
    environment.close()


def bad_marks(path):
    """A bookkeeping whose table rows are not the tool's."""
    environment = lmdb.open(path, subdir=False, map_size=1 << 24)
    with environment.begin(write=True) as transaction:
        transaction.put(b"settings", b'{"tile": 16, "level": 1}')
        transaction.put(b"done:a.png", b"a.png:0:0,a.png,zero\r\n")
    environment.close()


def cut_short(source, path):
    with open(source, "rb") as whole:
        data = whole.read()
    with open(path, "wb") as out:
        out.write(data[:len(data) // 3])


# (what the case makes in its folder, a part of the one line that says why)
ERRORS = [
    ("missing", "no database at"),
    ("folder", "is a folder, not a database"),
    ("empty file", "is empty, not an LMDB database"),
    ("not LMDB", "not an LMDB database"),
    ("cut short", "is cut short"),
    ("no records", "holds no records"),
    ("record not one", "holds a record that cannot be read"),
    ("bookkeeping cut short", "tiles.lmdb.done is cut short"),
    ("bookkeeping rows damaged", "tiles.lmdb.done is damaged"),
    ("out is a file", "is a file, not a folder"),
]


@pytest.mark.parametrize("case, message", ERRORS, ids=[case for case, _ in ERRORS])
def test_a_database_that_cannot_be_reported_on_is_refused_in_one_line(database, tmpdir, case,
                                                                      message):
    path = tmpdir.join("tiles.lmdb").strpath
    out = tmpdir.join("report").strpath
    if case == "folder":
        os.mkdir(path)
    elif case == "empty file":
        open(path, "wb").close()
    elif case == "not LMDB":
        with open(path, "wb") as garbage:
            garbage.write(b"GIF89a" + b"\x00" * 20000)
    elif case == "cut short":
        cut_short(database, path)
    elif case == "no records":
        lmdb.open(path, subdir=False).close()
    elif case == "record not one":
        small_database(path)
    elif case == "bookkeeping cut short":
        shutil.copy(database, path)
        cut_short(database + ".done", path + ".done")
    elif case == "bookkeeping rows damaged":
        shutil.copy(database, path)
        bad_marks(path + ".done")
    elif case == "out is a file":
        shutil.copy(database, path)
        shutil.copy(database + ".done", path + ".done")
        open(out, "wb").close()
    # A child process: a damaged file that crashed the reader would fail this test alone.
    process = run_tool("report", path, "--out", out)
    assert process.returncode == 2, process.err
    lines = process.err.splitlines()
    assert len(lines) == 1, process.err
    assert lines[0].startswith("python -m tembrix.dataset report: "), process.err
    assert message in lines[0]
    assert not os.path.exists(os.path.join(out, "index.html"))
