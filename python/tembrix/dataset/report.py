"""A report of a tile database to look at: a static HTML page with its pictures beside it::

    tembrix-dataset report DATABASE --out FOLDER

writes FOLDER/index.html (the folder made if missing, an earlier report there replaced) and its
pictures, PNG files in FOLDER/index_files: plain HTML and CSS that a browser shows opened from
the disk, no server and no script. The page shows

- the records per class, as a bar chart and as a table;
- a contact sheet of sample tiles of each class (up to 16, spread evenly over the class's
  records in key order, the same on every run);
- the first photographs (24) rebuilt from their own tiles as thumbnails, each tile tinted by
  its label, with a legend; how many photographs were left out is said;
- histograms of the measures the tool keeps in its bookkeeping beside the database
  (DATABASE.done): the fractions of each class, the blob's radius and chord. A database
  without bookkeeping has no plots, and the page says so.

Only the tiles shown are read as images: the records' labels come from the bookkeeping (without
it, each record is read once for its label, a chunk at a time), so a large database costs the
report little memory.

A missing, empty or damaged database (or bookkeeping) is a `UsageError`: the command prints one
line and exits with status 2.
"""
from __future__ import division, print_function

import argparse
import collections
import csv
import io
import os
import tempfile

import numpy

from tembrix import __version__
from tembrix._compat import csv_rows
from tembrix.analysis import CLASS_NAMES, COLOR_CLASSES, NO_CLASS
from tembrix.dataset.lmdb_files import DamagedFile
from tembrix.dataset.records import (TABLE_COLUMNS, Records, bookkeeping_path, has_bookkeeping,
                                     marked_rows, read_settings, split_key)
from tembrix.dataset.sources import UsageError

MYPY = False
if MYPY:
    from typing import Any, Dict, List, Optional, Sequence, Set, Tuple
    from numpy.typing import NDArray

    Entry = Tuple[int, str, str, int]  # label, name, colour, records
    # A measure's histogram: column, bin counts, bin edges, tiles that have it, tiles without.
    Measure = Tuple[str, List[int], List[float], int, int]

# Sample tiles per class, and photographs shown as thumbnails.
SAMPLES = 16
PHOTOGRAPHS = 24
# The pictures' folder beside index.html, as browsers name the folder of a saved page.
FILES = "index_files"
# Thumbnails are at most this many pixels a side; small photographs are enlarged by a whole
# factor, so that their tiles stay sharp.
THUMBNAIL = 320
# The side of a sample tile on a contact sheet, about: tiles are enlarged by a whole factor up
# to it, and larger tiles than twice it are shrunk to twice it.
CELL = 64
SHEET_COLUMNS = 8
GAP = 4
# How strongly a thumbnail's tiles take their label's colour.
TINT = 0.45
BINS = 20

# Tiles of the tool's colour classes take their class's own colour; other labels take these,
# by their number, and tiles without a label (-1) magenta, which neither set has.
PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf"]
NO_CLASS_COLOUR = "#ff00ff"
NEUTRAL = "#5b6b7b"


def parser(prog=None):
    # type: (Optional[str]) -> argparse.ArgumentParser
    """The command's arguments; `prog` as it was invoked."""
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Writes a report of a database of tile records as a static HTML page: the "
                    "records per class, sample tiles of each class, the photographs rebuilt "
                    "from their tiles tinted by label, and histograms of the measures.")
    parser.add_argument("database", help="the LMDB file of records (made by tembrix-dataset)")
    parser.add_argument("--out", required=True, metavar="FOLDER",
                        help="the folder of the report: FOLDER/index.html and its pictures "
                             "(made if missing; an earlier report there is replaced)")
    return parser


def main(argv=None, prog=None):
    # type: (Optional[List[str]], Optional[str]) -> int
    """Runs the command; returns its exit status: 0, 2 for a report that cannot be written
    (the message says why), 130 after Ctrl-C, 141 when the output was closed early."""
    from tembrix.dataset.cli import exit_status
    arguments = parser(prog)
    args = arguments.parse_args(argv)

    def work():
        # type: () -> None
        print("report: %s" % write_report(args.database, args.out))
    return exit_status(arguments.prog, work)


def write_report(database, folder, photographs=PHOTOGRAPHS, samples=SAMPLES):
    # type: (str, str, int, int) -> str
    """Writes the report of `database` into `folder`: index.html and its pictures in
    `FILES` beside it (pictures of an earlier report there that this one has not are removed).
    `photographs` and `samples` bound the thumbnails and the sample tiles of each class.
    Returns the path of index.html.

    Raises UsageError for a database that is missing, empty or damaged, a bookkeeping that is
    damaged, or a folder that cannot be written."""
    records = _open_records(database)
    try:
        settings = _settings(database)
        try:
            keys, labels, classes = records.keys, records.labels, records.classes
        except DamagedFile as error:
            raise UsageError(str(error))
        except (ValueError, KeyError) as error:
            raise _unreadable(records, error)
        if not keys:
            raise UsageError("the database %s holds no records" % database)
        measures = _measures(database)
        tile = _tile_size(records, keys, settings)
        entries = _entries(labels, classes)
        files = _prepare(folder)
        written = set()  # type: Set[str]
        try:
            sheets = [_write_sheet(records, entry, labels, tile, samples, files, written)
                      for entry in entries if entry[3] > 0 and samples > 0]
            colours = dict((entry[0], entry[2]) for entry in entries)
            photos, total, other = _photographs(keys, photographs)
            thumbnails = [_write_thumbnail(records, number, name, tiles, labels, colours, tile,
                                           files, written)
                          for number, (name, tiles) in enumerate(photos.items())]
            page = _page(database, settings, tile, len(keys), entries, sheets, thumbnails,
                         total, other, measures, classes, samples)
            index = os.path.join(folder, "index.html")
            _write_file(index, page.encode("utf-8"))
            _remove_stale(folder, files, written)
        except (IOError, OSError) as error:
            raise UsageError("cannot write the report in %s: %s"
                             % (folder, getattr(error, "strerror", None) or error))
    finally:
        records.close()
    return index


# --- reading the database --------------------------------------------------------------------

def _open_records(database):
    # type: (str) -> Records
    import lmdb
    if not os.path.exists(database):
        raise UsageError("no database at %s" % database)
    if os.path.isdir(database):
        raise UsageError("%s is a folder, not a database" % database)
    try:
        return Records(database)
    except DamagedFile as error:
        raise UsageError(str(error))
    except lmdb.Error as error:
        raise UsageError("cannot read the database %s: %s" % (database, error))
    except (IOError, OSError) as error:
        raise UsageError("cannot read the database %s: %s"
                         % (database, getattr(error, "strerror", None) or error))


def _unreadable(records, error):
    # type: (Records, BaseException) -> UsageError
    """The UsageError of a record that cannot be read: a ValueError (not a record), or a
    KeyError (gone since the database was opened; its message without the quotes it adds)."""
    if isinstance(error, KeyError) and error.args:
        return UsageError("%s: was the database changed while the report was written?"
                          % (error.args[0],))
    return UsageError("the database %s holds a record that cannot be read: %s"
                      % (records.path, error))


def _record(records, index):
    # type: (Records, int) -> Tuple[str, NDArray[numpy.uint8], int]
    """`records[index]`; UsageError for a record that cannot be read."""
    try:
        return records[index]
    except (ValueError, KeyError) as error:
        raise _unreadable(records, error)


def _settings(database):
    # type: (str) -> Optional[Dict[str, Any]]
    try:
        return read_settings(database)
    except DamagedFile as error:
        raise UsageError(str(error))
    except (IOError, OSError) as error:
        raise UsageError("cannot read %s: %s" % (bookkeeping_path(database),
                                                 getattr(error, "strerror", None) or error))


def _tile_size(records, keys, settings):
    # type: (Records, List[str], Optional[Dict[str, Any]]) -> int
    """The database's tile size: its settings', or, without them, the smallest step between
    the tiles of a photograph, or the first tile's side."""
    if settings is not None:
        return int(settings["tile"])
    steps = set()  # type: Set[int]
    origins = {}  # type: Dict[str, Tuple[Set[int], Set[int]]]
    for key in keys[:4096]:
        try:
            name, row, column = split_key(key)
        except ValueError:
            continue
        rows, columns = origins.setdefault(name, (set(), set()))
        rows.add(row)
        columns.add(column)
    for rows, columns in origins.values():
        for values in (rows, columns):
            ordered = sorted(values)
            steps.update(b - a for a, b in zip(ordered, ordered[1:]))
    if steps:
        return min(steps)
    return max(int(max(_record(records, 0)[1].shape[:2])), 1)


def _measures(database):
    # type: (str) -> Optional[List[Measure]]
    """The histograms of the measures in the table rows the bookkeeping keeps, or None without
    bookkeeping. The bookkeeping is opened as a registered reader where it can be, so that a
    run writing it meanwhile does not reuse the pages being read."""
    import lmdb
    if not has_bookkeeping(database):
        return None
    histograms = _Histograms()
    try:
        for _, rows in marked_rows(database):
            histograms.add(list(csv_rows(rows)))
    except DamagedFile as error:
        raise UsageError(str(error))
    except lmdb.Error as error:
        raise UsageError("%s cannot be read: %s" % (bookkeeping_path(database), error))
    except (ValueError, IndexError, csv.Error):  # not UTF-8, not CSV, not the table's numbers
        raise UsageError("%s is damaged: a photograph's table rows cannot be read"
                         % bookkeeping_path(database))
    return histograms.measures()


class _Histograms(object):
    """The histograms of the table's measures, gathered a photograph's rows at a time, in
    memory that the number of rows hardly grows: the fractions, between 0 and 1, are counted
    into their bins as they come; the radius and chord, whose range is known at the end only,
    are kept as numbers."""

    def __init__(self):
        # type: () -> None
        self.columns = [name for name in TABLE_COLUMNS if name.startswith("fraction_")]
        self.at = [list(TABLE_COLUMNS).index(name) for name in self.columns]
        self.counts = [numpy.zeros(BINS, numpy.int64) for _ in self.columns]
        self.without = [0 for _ in self.columns]
        self.sizes = []  # type: List[NDArray[numpy.float64]]  # (radius, chord) of a photograph
        self.size_at = [list(TABLE_COLUMNS).index(name) for name in ("radius", "chord")]

    def add(self, rows):
        # type: (List[List[str]]) -> None
        """Counts a photograph's table rows (ValueError if they are not the table's)."""
        if any(len(row) < len(TABLE_COLUMNS) for row in rows):
            raise ValueError("rows of another table")
        for column, at in enumerate(self.at):
            values = numpy.array([float(row[at]) for row in rows], dtype=numpy.float64)
            values = values[~numpy.isnan(values)]  # a tile without a counted pixel has none
            some = values[values > 0]
            self.counts[column] += numpy.histogram(some, bins=BINS, range=(0.0, 1.0))[0]
            self.without[column] += len(values) - len(some)
        self.sizes.append(numpy.array([[float(row[at]) if row[at] else numpy.nan
                                        for at in self.size_at] for row in rows],
                                      dtype=numpy.float64).reshape(-1, 2))

    def measures(self):
        # type: () -> List[Measure]
        """(column, bin counts, bin edges, tiles that have it, tiles that do not) of each
        measure."""
        edges = [float(edge) for edge in numpy.linspace(0.0, 1.0, BINS + 1)]
        found = [(name, [int(count) for count in counts], edges, int(counts.sum()), without)
                 for name, counts, without in zip(self.columns, self.counts, self.without)]
        sizes = (numpy.concatenate(self.sizes) if self.sizes
                 else numpy.zeros((0, 2), dtype=numpy.float64))
        for column, name in enumerate(("radius", "chord")):
            values = sizes[:, column]
            known = values[~numpy.isnan(values)]
            top = max(float(known.max()) if len(known) else 1.0, 1.0)
            counts, bins = numpy.histogram(known, bins=BINS, range=(0.0, top))
            found.append((name, [int(count) for count in counts], [float(e) for e in bins],
                          len(known), len(values) - len(known)))
        return found


def _label_name(label, classes):
    # type: (int, Optional[List[str]]) -> str
    if label == NO_CLASS:
        return "none"
    if classes is not None and 0 <= label < len(classes):
        return classes[label]
    return "label %d" % label


def _entries(labels, classes):
    # type: (NDArray[numpy.int64], Optional[List[str]]) -> List[Entry]
    """(label, name, colour, records) of every class named and every label found, in label
    order, tiles without a label last."""
    found, counts = numpy.unique(labels, return_counts=True)
    count = dict((int(label), int(number)) for label, number in zip(found, counts))
    shown = set(count)
    if classes is not None:
        shown.update(range(len(classes)))
    own = dict((name, colour) for name, colour, _ in COLOR_CLASSES)
    entries = []  # type: List[Entry]
    for label in sorted(shown, key=lambda label: (label == NO_CLASS, label)):
        name = _label_name(label, classes)
        if label == NO_CLASS:
            colour = NO_CLASS_COLOUR
        elif classes == CLASS_NAMES and name in own:
            colour = own[name]
        else:
            colour = PALETTE[label % len(PALETTE)]
        entries.append((label, name, colour, count.get(label, 0)))
    return entries


def _photographs(keys, limit):
    # type: (List[str], int) -> Tuple[collections.OrderedDict[str, List[Tuple[int, int, int]]], int, int]
    """The first `limit` photographs in key order, each with its tiles (index, row, column);
    the number of photographs; the number of records whose keys name no tile."""
    shown = collections.OrderedDict()  # type: collections.OrderedDict[str, List[Tuple[int, int, int]]]
    names = set()  # type: Set[str]
    other = 0
    for index, key in enumerate(keys):
        try:
            name, row, column = split_key(key)
        except ValueError:
            other += 1
            continue
        names.add(name)
        if name in shown:
            shown[name].append((index, row, column))
        elif len(shown) < limit:
            shown[name] = [(index, row, column)]
    return shown, len(names), other


# --- pictures --------------------------------------------------------------------------------

def _prepare(folder):
    # type: (str) -> str
    """Makes the report's folder and its pictures' folder; returns the latter."""
    files = os.path.join(folder, FILES)
    for path in (folder, files):
        if os.path.exists(path) and not os.path.isdir(path):
            raise UsageError("cannot write the report: %s is a file, not a folder" % path)
        if not os.path.isdir(path):
            try:
                os.makedirs(path)
            except (IOError, OSError) as error:
                raise UsageError("cannot make the folder %s: %s"
                                 % (path, getattr(error, "strerror", None) or error))
    return files


def _write_file(path, data):
    # type: (str, bytes) -> None
    """Writes `path` whole: a browser showing the report meanwhile sees the old file or the
    new one."""
    handle, partial = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".",
                                       suffix=".partial", dir=os.path.dirname(path) or ".")
    try:
        with io.open(handle, "wb") as out:
            out.write(data)
        mask = os.umask(0o022)  # reading the umask means setting it: set back at once
        os.umask(mask)
        os.chmod(partial, 0o666 & ~mask)  # mkstemp's file is the owner's alone
        os.rename(partial, path)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def _write_png(pixels, files, name, written):
    # type: (NDArray[numpy.uint8], str, str, Set[str]) -> str
    """Saves RGB `pixels` as `files`/`name`; returns the path relative to index.html."""
    from PIL import Image
    data = io.BytesIO()
    Image.fromarray(numpy.ascontiguousarray(pixels), "RGB").save(data, "PNG")
    _write_file(os.path.join(files, name), data.getvalue())
    written.add(name)
    return FILES + "/" + name


def _remove_stale(folder, files, written):
    # type: (str, str, Set[str]) -> None
    """Removes the pictures of an earlier report that this one has not written, and the files
    half written by a report that was stopped."""
    for name in os.listdir(files):
        if name.endswith((".png", ".partial")) and name not in written:
            os.remove(os.path.join(files, name))
    for name in os.listdir(folder):
        if name.startswith(".index.html.") and name.endswith(".partial"):
            os.remove(os.path.join(folder, name))


def _rgb(colour):
    # type: (str) -> NDArray[numpy.float64]
    return numpy.array([int(colour[at:at + 2], 16) for at in (1, 3, 5)], dtype=numpy.float64)


def _resized(image, height, width):
    # type: (NDArray[numpy.uint8], int, int) -> NDArray[numpy.uint8]
    """A BGR tile as RGB pixels of `height` x `width`: enlarged by repeating pixels, shrunk by
    averaging them."""
    from PIL import Image
    rgb = numpy.ascontiguousarray(image[:, :, ::-1])
    if rgb.shape[:2] == (height, width):
        return rgb
    picture = Image.fromarray(rgb, "RGB")
    larger = height >= rgb.shape[0] and width >= rgb.shape[1]
    # Pillow 9.1 and later name the filters in Resampling; 6.2, the last for Python 2.7, not.
    filters = getattr(Image, "Resampling", Image)  # type: Any
    picture = picture.resize((width, height), filters.NEAREST if larger else filters.BOX)
    return numpy.asarray(picture, dtype=numpy.uint8)


def _spread(count, wanted):
    # type: (int, int) -> List[int]
    """Up to `wanted` positions among `count`, evenly spread from the first to the last."""
    wanted = min(count, wanted)
    if wanted <= 0:
        return []
    return [int(at) for at in numpy.round(numpy.linspace(0, count - 1, wanted))]


def _write_sheet(records, entry, labels, tile, samples, files, written):
    # type: (Records, Entry, NDArray[numpy.int64], int, int, str, Set[str]) -> Dict[str, Any]
    """The contact sheet of a class: its sample tiles on a grid, each enlarged or shrunk by
    the same factor, short tiles as they are; returns what the page says of it."""
    label = entry[0]
    members = numpy.flatnonzero(labels == label)
    chosen = [int(members[at]) for at in _spread(len(members), samples)]
    tiles = [_record(records, index) for index in chosen]
    side = max([tile] + [max(image.shape[:2]) for _, image, _ in tiles])
    scale = float(max(CELL // side, 1)) if side <= CELL else min(1.0, 2.0 * CELL / side)
    cell = max(int(round(side * scale)), 1)
    columns = min(SHEET_COLUMNS, len(tiles))
    rows = -(-len(tiles) // columns)
    sheet = numpy.empty((rows * cell + (rows + 1) * GAP, columns * cell + (columns + 1) * GAP,
                         3), dtype=numpy.uint8)
    sheet[...] = 232
    places = []
    for at, (key, image, _) in enumerate(tiles):
        top = GAP + (at // columns) * (cell + GAP)
        left = GAP + (at % columns) * (cell + GAP)
        height = min(max(int(round(image.shape[0] * scale)), 1), cell)
        width = min(max(int(round(image.shape[1] * scale)), 1), cell)
        sheet[top:top + height, left:left + width] = _resized(image, height, width)
        places.append((key, top, left, height, width))
    name = "class-%s.png" % ("none" if label == NO_CLASS else label)
    return {"entry": entry, "src": _write_png(sheet, files, name, written),
            "size": sheet.shape[:2], "places": places, "of": len(members)}


def _write_thumbnail(records, number, name, tiles, labels, colours, tile, files, written):
    # type: (Records, int, str, List[Tuple[int, int, int]], NDArray[numpy.int64], Dict[int, str], int, str, Set[str]) -> Dict[str, Any]
    """A photograph rebuilt from its tiles, each tile shrunk (or enlarged) and tinted by its
    label as it is read, so that a large photograph is never held whole. Its size is foreseen
    from the tiles' origins and the tile size (the first tile's side for a database of whole
    photographs), and the picture cut to the tiles' true extent at the end."""
    first = _record(records, tiles[0][0])[1]
    step = tile if tile > 0 else max(first.shape[:2])
    high = max(row for _, row, _ in tiles) + max(step, first.shape[0])
    wide = max(column for _, _, column in tiles) + max(step, first.shape[1])
    scale = THUMBNAIL / max(high, wide)
    if scale >= 1:
        scale = float(int(scale))
    canvas = numpy.zeros((max(int(round(high * scale)), 1), max(int(round(wide * scale)), 1),
                          3), dtype=numpy.uint8)
    extent = [0, 0]
    for at, (index, row, column) in enumerate(tiles):
        image = first if at == 0 else _record(records, index)[1]
        label = int(labels[index])
        extent = [max(extent[0], row + image.shape[0]), max(extent[1], column + image.shape[1])]
        top, left = int(round(row * scale)), int(round(column * scale))
        bottom = min(max(int(round((row + image.shape[0]) * scale)), top + 1), canvas.shape[0])
        right = min(max(int(round((column + image.shape[1]) * scale)), left + 1),
                    canvas.shape[1])
        if bottom <= top or right <= left:
            continue
        pixels = _resized(image, bottom - top, right - left).astype(numpy.float64)
        tinted = (1 - TINT) * pixels + TINT * _rgb(colours.get(label, NEUTRAL))
        canvas[top:bottom, left:right] = numpy.round(tinted).astype(numpy.uint8)
    canvas = canvas[:max(int(round(extent[0] * scale)), 1), :max(int(round(extent[1] * scale)), 1)]
    return {"name": name, "src": _write_png(canvas, files, "photo-%d.png" % number, written),
            "size": canvas.shape[:2], "photo": extent, "tiles": len(tiles)}


# --- the page --------------------------------------------------------------------------------

def _text(value):
    # type: (Any) -> str
    """Text of a value; file paths as bytes (Python 2.7) read as UTF-8."""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return u"%s" % (value,)


def _escape(value):
    # type: (Any) -> str
    return (_text(value).replace(u"&", u"&amp;").replace(u"<", u"&lt;")
            .replace(u">", u"&gt;").replace(u'"', u"&quot;").replace(u"'", u"&#39;"))


def _number(value):
    # type: (int) -> str
    return u"{:,}".format(value).replace(u",", u"\u2009")


def _count(number, thing):
    # type: (int, str) -> str
    return u"%s %s%s" % (_number(number), thing, u"" if number == 1 else u"s")


def _bar_chart(entries):
    # type: (List[Entry]) -> str
    """Horizontal bars of the records per class, as inline SVG."""
    row, label_width, bar_width = 24, 120, 440
    most = max(max(entry[3] for entry in entries), 1)
    height = row * len(entries) + 8
    parts = [u'<svg class="bars" role="img" aria-label="records per class" '
             u'viewBox="0 0 %d %d" width="%d" height="%d">'
             % (label_width + bar_width + 90, height, label_width + bar_width + 90, height)]
    for at, (label, name, colour, count) in enumerate(entries):
        y = 4 + at * row
        width = bar_width * count / most
        parts.append(u'<text x="%d" y="%d" text-anchor="end">%s</text>'
                     % (label_width - 8, y + 16, _escape(name)))
        parts.append(u'<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s">'
                     u'<title>%s: %s</title></rect>'
                     % (label_width, y + 3, max(width, 0.5 if count else 0), row - 6, colour,
                        _escape(name), _number(count)))
        parts.append(u'<text x="%.1f" y="%d">%s</text>'
                     % (label_width + width + 6, y + 16, _number(count)))
    parts.append(u"</svg>")
    return u"".join(parts)


def _histogram(counts, edges, colour, title):
    # type: (Sequence[int], Sequence[float], str, str) -> str
    """A histogram as inline SVG: bars over `edges`, the counts on a linear scale."""
    width, height, left, bottom, top = 300, 150, 44, 22, 8
    plot_width, plot_height = width - left - 8, height - bottom - top
    most = max(max(counts), 1)
    step = plot_width / len(counts)
    parts = [u'<svg class="histogram" role="img" aria-label="%s" viewBox="0 0 %d %d" '
             u'width="%d" height="%d">' % (_escape(title), width, height, width, height),
             u'<line x1="%d" y1="%d" x2="%d" y2="%d" class="axis"/>'
             % (left, top + plot_height, left + plot_width, top + plot_height),
             u'<line x1="%d" y1="%d" x2="%d" y2="%d" class="axis"/>'
             % (left, top, left, top + plot_height),
             u'<text x="%d" y="%d" text-anchor="end">%s</text>'
             % (left - 4, top + 10, _number(most)),
             u'<text x="%d" y="%d" text-anchor="end">0</text>'
             % (left - 4, top + plot_height)]
    for at, count in enumerate(counts):
        bar = plot_height * count / most
        parts.append(u'<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s">'
                     u'<title>%s to %s: %s</title></rect>'
                     % (left + at * step + 0.5, top + plot_height - bar, max(step - 1, 0.5), bar,
                        colour, _short(edges[at]), _short(edges[at + 1]), _number(count)))
    for at, anchor in ((0, "start"), (len(counts) // 2, "middle"), (len(counts), "end")):
        parts.append(u'<text x="%.1f" y="%d" text-anchor="%s">%s</text>'
                     % (left + at * step, height - 6, anchor, _short(edges[at])))
    parts.append(u"</svg>")
    return u"".join(parts)


def _short(value):
    # type: (float) -> str
    return u"%g" % round(value, 3)


def _plots(measures, colours_by_name):
    # type: (List[Measure], Dict[str, str]) -> List[str]
    """A figure per measure. Most tiles hold none of most classes: a fraction's histogram is
    over the tiles that hold some, the others counted in its caption, or the bar at 0 would
    flatten the rest."""
    figures = []
    for column, counts, edges, having, without in measures:
        if column.startswith("fraction_"):
            what = column[len("fraction_"):]
            title = u"fraction of %s pixels" % (u"uncounted" if what == "none" else what)
            colour = colours_by_name.get(what, NEUTRAL)
            note = u"%s tiles hold some, %s none" % (_number(having), _number(without))
        else:
            title = {"radius": u"blob radius (pixels)",
                     "chord": u"blob chord (pixels)"}.get(column, column)
            colour = NEUTRAL
            note = u"%s tiles with a blob, %s without" % (_number(having), _number(without))
        figures.append(u'<figure class="plot"><figcaption><b>%s</b> <code>%s</code><br>%s'
                       u"</figcaption>%s</figure>"
                       % (_escape(title), _escape(column), note,
                          _histogram(counts, edges, colour, title)))
    return figures


_STYLE = u"""
:root { color-scheme: light; }
body { font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #1d2733;
       background: #fafbfc; margin: 0; }
main { max-width: 1180px; margin: 0 auto; padding: 24px 28px 48px; }
h1 { font-size: 26px; margin: 0 0 4px; word-break: break-all; }
h2 { font-size: 20px; margin: 36px 0 10px; padding-bottom: 4px; border-bottom: 1px solid #d8dee4; }
h3 { font-size: 15px; margin: 18px 0 6px; }
.path { color: #5b6b7b; margin: 0 0 14px; word-break: break-all; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: 2px 18px; margin: 0; }
dl.facts dt { color: #5b6b7b; }
dl.facts dd { margin: 0; font-variant-numeric: tabular-nums; }
table { border-collapse: collapse; margin: 12px 0; font-variant-numeric: tabular-nums; }
th, td { padding: 4px 12px; border-bottom: 1px solid #e1e6eb; text-align: left; }
td.n { text-align: right; }
.swatch { display: inline-block; width: 12px; height: 12px; border-radius: 2px;
          vertical-align: -1px; margin-right: 6px; border: 1px solid rgba(0,0,0,.25); }
svg text { font-size: 12px; fill: #1d2733; }
svg .axis { stroke: #8a99a8; stroke-width: 1; }
.sheet { position: relative; display: inline-block; line-height: 0; }
.sheet img, .thumbs img { image-rendering: pixelated; }
.sheet span { position: absolute; }
.sheet span:hover { outline: 2px solid #1d2733; }
.thumbs, .plots { display: flex; flex-wrap: wrap; gap: 18px; }
figure { margin: 0; }
.thumbs figure { max-width: 340px; }
figcaption { font-size: 13px; color: #3c4a58; margin-top: 4px; word-break: break-all; }
.plots figure { width: 300px; }
.plots figcaption { margin: 0 0 4px; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 16px; margin: 8px 0 14px; }
.note { color: #5b6b7b; }
"""


def _tile_text(tile, settings):
    # type: (int, Optional[Dict[str, Any]]) -> str
    if tile <= 0:
        return u"whole photographs, a record each"
    text = u"%d \u00d7 %d pixels, the tiles at the right and bottom edges cut short" % (tile,
                                                                                        tile)
    if settings is None:
        text += u" (from the keys: the database has no bookkeeping)"
    return text


def _page(database, settings, tile, count, entries, sheets, thumbnails, photographs, other,
          measures, classes, samples):
    # type: (str, Optional[Dict[str, Any]], int, int, List[Entry], List[Dict[str, Any]], List[Dict[str, Any]], int, int, Optional[List[Measure]], Optional[List[str]], int) -> str
    name = os.path.basename(os.path.normpath(database))
    parts = [u'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
             u'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
             u"<title>%s: a report of its tiles</title>\n<style>%s</style>\n</head>\n<body>\n"
             u"<main>\n" % (_escape(name), _STYLE),
             u"<h1>%s</h1>\n" % _escape(name),
             u'<p class="path">%s</p>\n' % _escape(database)]
    facts = [(u"photographs", _number(photographs)),
             (u"records", _number(count)),
             (u"tile size", _tile_text(tile, settings)),
             (u"classes", _escape(u", ".join(classes)) if classes is not None
              else u"labels are numbers"),
             (u"database", u"%s bytes" % _number(os.path.getsize(database)))]
    if settings is not None and "level" in settings:
        facts.append((u"compression level", _escape(settings["level"])))
    if other:
        facts.append((u"other records", u"%s whose keys name no photograph's tile"
                      % _number(other)))
    parts.append(u'<dl class="facts">%s</dl>\n' % u"".join(
        u"<dt>%s</dt><dd>%s</dd>" % fact for fact in facts))

    parts.append(u"<h2>Records per class</h2>\n")
    parts.append(_bar_chart(entries))
    parts.append(u'\n<table class="counts"><thead><tr><th>class</th><th>label</th>'
                 u"<th>records</th><th>share</th></tr></thead><tbody>\n")
    for label, class_name, colour, records in entries:
        parts.append(u'<tr><td><span class="swatch" style="background:%s"></span>%s</td>'
                     u'<td class="n">%d</td><td class="n">%s</td><td class="n">%.1f%%</td>'
                     u"</tr>\n" % (colour, _escape(class_name), label, _number(records),
                                   100.0 * records / count))
    parts.append(u"</tbody></table>\n")

    parts.append(u"<h2>Sample tiles</h2>\n<p class=\"note\">Up to %d tiles of each class, "
                 u"spread evenly over its records in key order; point at a tile for its key."
                 u"</p>\n" % samples)
    for sheet in sheets:
        label, class_name, colour, _ = sheet["entry"]
        height, width = sheet["size"]
        parts.append(u'<h3><span class="swatch" style="background:%s"></span>%s '
                     u'<span class="note">(label %d): %s of %s</span></h3>\n'
                     % (colour, _escape(class_name), label, _number(len(sheet["places"])),
                        _count(sheet["of"], u"tile")))
        parts.append(u'<div class="sheet"><img src="%s" width="%d" height="%d" alt="sample '
                     u'tiles of %s">' % (sheet["src"], width, height, _escape(class_name)))
        for key, top, left, tile_height, tile_width in sheet["places"]:
            parts.append(u'<span style="top:%dpx;left:%dpx;width:%dpx;height:%dpx" '
                         u'title="%s"></span>' % (top, left, tile_width, tile_height,
                                                  _escape(key)))
        parts.append(u"</div>\n")

    parts.append(u"<h2>Photographs</h2>\n")
    left_out = photographs - len(thumbnails)
    if not photographs:
        note = u"No record's key names a tile of a photograph (NAME:ROW:COLUMN)."
    elif left_out:
        note = (u"The first %s of %s photographs (in key order; %s left out), rebuilt from "
                u"their tiles, each tile tinted by its label."
                % (_number(len(thumbnails)), _number(photographs), _number(left_out)))
    elif photographs > 1:
        note = u"Every photograph, rebuilt from its tiles, each tile tinted by its label."
    else:
        note = u"The photograph, rebuilt from its tiles, each tile tinted by its label."
    parts.append(u'<p class="note">%s</p>\n' % note)
    parts.append(u'<div class="legend">%s</div>\n' % u"".join(
        u'<span><span class="swatch" style="background:%s"></span>%s</span>'
        % (colour, _escape(class_name)) for _, class_name, colour, records in entries if records))
    parts.append(u'<div class="thumbs">\n')
    for thumbnail in thumbnails:
        height, width = thumbnail["size"]
        photo_height, photo_width = thumbnail["photo"]
        parts.append(u'<figure><img src="%s" width="%d" height="%d" alt="%s">'
                     u"<figcaption><b>%s</b><br>%d \u00d7 %d pixels, %s</figcaption>"
                     u"</figure>\n"
                     % (thumbnail["src"], width, height, _escape(thumbnail["name"]),
                        _escape(thumbnail["name"]), photo_width, photo_height,
                        _count(thumbnail["tiles"], u"tile")))
    parts.append(u"</div>\n")

    parts.append(u"<h2>Measures</h2>\n")
    if measures is None:
        parts.append(u'<p class="note">This database has no bookkeeping beside it (%s), which '
                     u"keeps the tiles' measures: there are no plots of them.</p>\n"
                     % _escape(os.path.basename(bookkeeping_path(database))))
    else:
        rows = measures[-1][3] + measures[-1][4]
        marks = _escape(os.path.basename(bookkeeping_path(database)))
        if rows:
            parts.append(u'<p class="note">From the %s table rows of the tool\'s bookkeeping '
                         u"(%s).</p>\n" % (_number(rows), marks))
            colours_by_name = dict((entry[1], entry[2]) for entry in entries)
            parts.append(u'<div class="plots">\n%s\n</div>\n'
                         % u"\n".join(_plots(measures, colours_by_name)))
        else:
            parts.append(u'<p class="note">The tool\'s bookkeeping (%s) holds no table rows yet: '
                         u"there are no plots.</p>\n" % marks)
    parts.append(u'<footer class="note"><p>Written by tembrix %s.</p></footer>\n'
                 u"</main>\n</body>\n</html>\n" % _escape(__version__))
    return u"".join(parts)
