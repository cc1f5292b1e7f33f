"""The labels a run gives its photographs' records: each tile's dominant colour class (the
default), the photograph's class folder, or the label a list file gives it.

Class names are indices into a sorted list, as torchvision's ImageFolder numbers its classes;
the list is kept with the database, so that a later run cannot number them otherwise.
"""
import io
import os

from tembrix.analysis import CLASS_NAMES
from tembrix.dataset.sources import UsageError

MYPY = False
if MYPY:
    from typing import Dict, List, Optional, Sequence, Tuple

COLOUR, FOLDERS = "colour", "folders"
_INT32 = (-2 ** 31, 2 ** 31 - 1)


class Labels(object):
    """How the photographs of a run are labelled: `kind` ("colour", "folders" or "file"),
    `classes` (the names the labels number, or None for labels that are bare numbers) and each
    photograph's label by its name (none for "colour": every tile gets its own)."""

    def __init__(self, kind, classes, by_name=None):
        # type: (str, Optional[List[str]], Optional[Dict[str, int]]) -> None
        self.kind = kind
        self.classes = classes
        self._by_name = by_name or {}

    @property
    def per_tile(self):
        # type: () -> bool
        return self.kind == COLOUR

    def of(self, name):
        # type: (str) -> Optional[int]
        """The label of photograph `name`, None when it has none (it is skipped), or when every
        tile is labelled by its colour."""
        return None if self.per_tile else self._by_name.get(name)

    def why_unlabelled(self):
        # type: () -> str
        return ("not in a class folder" if self.kind == FOLDERS
                else "not in the label file")

    def settings(self):
        # type: () -> Dict[str, object]
        """What the database keeps of them (nothing for the colour classes, as before there
        was a choice)."""
        return {} if self.per_tile else {"labels": self.kind, "classes": self.classes}


def choose_labels(choice, source, names):
    # type: (str, str, Sequence[str]) -> Labels
    """The labels `choice` (--labels) gives the photographs named `names` (relative to
    `source`): "colour", "folders", or the path of a list file."""
    if choice == COLOUR:
        return Labels(COLOUR, list(CLASS_NAMES))
    if choice == FOLDERS:
        return _folder_labels(source, names)
    return _file_labels(choice, names)


def _folder_labels(source, names):
    # type: (str, Sequence[str]) -> Labels
    folders = {}  # type: Dict[str, str]
    for name in names:
        if "/" in name:
            folders[name] = name.split("/", 1)[0]
    if os.path.isdir(source):
        # A class folder holding nothing would be a class no record has.
        for entry in sorted(os.listdir(source)):
            path = os.path.join(source, entry)
            if not entry.startswith(".") and os.path.isdir(path) and \
                    not any(folder == _text(entry) for folder in folders.values()):
                raise UsageError("the class folder %s holds no photographs: add some, or "
                                 "move it out of %s" % (path, source))
    classes = sorted(set(folders.values()))
    if not classes:
        raise UsageError("--labels folders needs photographs in class folders below %s"
                         % source)
    index = dict((name, number) for number, name in enumerate(classes))
    return Labels(FOLDERS, classes, dict((name, index[folder])
                                         for name, folder in folders.items()))


def _text(entry):
    # type: (str) -> str
    """A folder's name as text (Python 2.7 lists them as bytes); undecodable ones never match."""
    if isinstance(entry, bytes):
        return entry.decode("utf-8", "replace")
    return entry


def _file_labels(path, names):
    # type: (str, Sequence[str]) -> Labels
    """The labels of a list file: lines ``RELATIVE_PATH LABEL`` (the path may hold spaces; the
    label is the last word), blank lines and lines starting with # aside. Labels are all whole
    numbers of 32 bits, or all class names."""
    if not os.path.isfile(path):
        raise UsageError("--labels takes colour, folders or a label file; there is no file %s"
                         % path)
    known = set(names)
    given = {}  # type: Dict[str, Tuple[str, int]]
    try:
        with io.open(path, encoding="utf-8") as lines:
            for number, line in enumerate(lines, 1):
                text = line.strip()
                if not text or text.startswith("#"):
                    continue
                fields = text.rsplit(None, 1)
                where = "%s line %d" % (path, number)
                if len(fields) != 2:
                    raise UsageError("%s: \"%s\" is not a photograph's path and its label"
                                     % (where, text))
                name = _normal(fields[0])
                if name not in known:
                    raise UsageError("%s: no photograph %s in the source" % (where, fields[0]))
                if name in given and given[name][0] != fields[1]:
                    raise UsageError("%s: %s was labelled %s before" % (where, fields[0],
                                                                       given[name][0]))
                given[name] = (fields[1], number)
    except UnicodeDecodeError:
        raise UsageError("the label file %s is not UTF-8 text" % path)
    except (IOError, OSError) as error:
        raise UsageError("cannot read the label file %s: %s" % (path, error.strerror or error))
    if not given:
        raise UsageError("the label file %s labels no photograph" % path)
    numbers = dict((name, _number(label)) for name, (label, _) in given.items())
    whole = dict((name, value) for name, value in numbers.items() if value is not None)
    if len(whole) == len(numbers):
        for name, value in whole.items():
            if not _INT32[0] <= value <= _INT32[1]:
                raise UsageError("%s line %d: the label %d does not fit 32 bits" % (
                    path, given[name][1], value))
        return Labels("file", None, whole)
    named = list(whole)
    if named:
        first = min(named, key=lambda name: given[name][1])
        raise UsageError("%s line %d: the label %s is a number, others are class names: give "
                         "all labels as numbers or all as names" % (path, given[first][1],
                                                                   given[first][0]))
    classes = sorted(set(label for label, _ in given.values()))
    index = dict((name, number) for number, name in enumerate(classes))
    return Labels("file", classes, dict((name, index[label]) for name, (label, _) in
                                        given.items()))


def _normal(path):
    # type: (str) -> str
    """A path as the file gives it, written as names are: "/" between folders, no "./"."""
    name = path.replace(os.sep, "/")
    while name.startswith("./"):
        name = name[2:]
    return name


def _number(label):
    # type: (str) -> Optional[int]
    try:
        return int(label)
    except ValueError:
        return None
