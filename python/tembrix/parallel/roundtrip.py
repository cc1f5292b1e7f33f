"""The calls of one map and what becomes of them: the protocol every engine speaks.

An engine runs groups of calls and reports an `Outcome` per call; a job holds the map's side
of it. `InPlace` is the job of an engine whose calls get the caller's own patches (threads);
`RoundTrip` that of engines whose patches travel pickled to other processes and whose results
come back pickled (worker processes, Dask). The round trip is `tembrix.core.Patch`'s: each
patch is marked with a trip (`_prepareForPickleParent`), travels, and what is made under it
carries the trip's mark back (`_prepareForPickleChild`) and is attached under the patch the
mark names (`_restoreFromPickle`).

Two maps may run over the same patches at once (two threads, or a progress callback that maps
the same tiles): the trips of this process are counted, so that a patch's trip is opened by the
first map over it and closed by the last.
"""
import pickle
import sys
import threading
import traceback

import numpy

from tembrix.core import Patch
from tembrix.parallel.errors import ResultError, describe, function_error
from tembrix.parallel.pickling import dumps, plain_dumps

MYPY = False
if MYPY:
    from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

    # A pickled call: the patch's index, its pickled form and the buffers that travel apart
    # from it (its arrays' memory; none when the call travels as one message).
    PickledCall = Tuple[int, bytes, List[Any]]


def trip_mark(patch):
    # type: (Patch) -> int
    """The trip mark a patch carries (0 for none): the number its pickled form carries."""
    return patch.__reduce__()[1][7]


class Outcome(object):
    """What became of the call on one patch, as an engine reports it: exactly one of

    - `result`: the patch the call returned (on threads), or its pickled form, which the
      caller's patch's image completes when `same_image` is set;
    - `raised`: (the exception, or its pickled form or None when it cannot travel, a one-line
      summary, the traceback text), when the function raised;
    - `slip`: a description of what the call returned, when it cannot be attached.
    """
    __slots__ = ("index", "result", "same_image", "raised", "slip")

    def __init__(self, index, result=None, same_image=False, raised=None, slip=None):
        # type: (int, Any, bool, Optional[Tuple[Any, str, str]], Optional[str]) -> None
        self.index = index
        self.result = result
        self.same_image = same_image
        self.raised = raised
        self.slip = slip

    def __reduce__(self):
        # type: () -> Tuple[Any, ...]
        return Outcome, (self.index, self.result, self.same_image, self.raised, self.slip)

    @property
    def ok(self):
        # type: () -> bool
        return self.raised is None and self.slip is None


def raised_outcome(index, carry):
    # type: (int, bool) -> Outcome
    """The outcome for the exception being handled. With `carry` the exception is pickled to
    travel (None when it pickles but does not load again, as some do); otherwise it is kept."""
    kind, value, tb = sys.exc_info()
    assert value is not None
    summary = "".join(traceback.format_exception_only(kind, value)).strip()
    text = "".join(traceback.format_exception(kind, value, tb))
    exception = value  # type: Any
    if carry:
        try:
            exception = plain_dumps(value)
            pickle.loads(exception)
        except Exception:
            exception = None
    return Outcome(index, raised=(exception, summary, text))


def subtree_top(received, result):
    # type: (Patch, Any) -> Optional[Patch]
    """The child of `received` whose subtree holds `result` (a patch other than `received`
    itself), or None."""
    if not isinstance(result, Patch):
        return None
    node = result
    parent = node.getParent()
    while parent is not None:
        if parent is received:
            return node
        node, parent = parent, parent.getParent()
    return None


def _slip(received, result):
    # type: (Patch, Any) -> str
    """What a call returned that cannot be attached, described for a ResultError."""
    if not isinstance(result, Patch):
        return describe(result)
    if result is received:
        return "the patch it received"
    return "a patch from elsewhere (%s)" % describe(result)


def _raise_failure(outcome, patches, exception):
    # type: (Outcome, Sequence[Patch], Optional[BaseException]) -> None
    index = outcome.index
    patch = patches[index] if index >= 0 else None
    if outcome.slip is not None:
        raise ResultError(index, patch, outcome.slip)  # type: ignore[arg-type]
    assert outcome.raised is not None
    raise function_error(index, patch, exception, outcome.raised[1], outcome.raised[2])


# --- in place: the calls get the caller's patches ----------------------------------------------

class InPlace(object):
    """A map whose calls get the caller's own patches (threads): the results stay where the
    function made them. A failed map takes off the results of its own calls (the child of each
    patch that holds its result), and nothing else: not the results of another map running
    over the same patches, nor whatever else the function did."""
    pickles = False

    def __init__(self, function, patches, groups):
        # type: (Callable[[Patch], Patch], List[Patch], List[List[int]]) -> None
        self.function = function
        self.patches = patches
        self.groups = groups
        self._made = []  # type: List[Tuple[Patch, Patch]]  # (patch, child holding its result)

    def __enter__(self):
        # type: () -> InPlace
        return self

    def __exit__(self, *exc):
        # type: (Any) -> None
        pass

    def run_group(self, group, stop):
        # type: (List[int], threading.Event) -> List[Outcome]
        """The calls of a group, on an engine's thread, up to the first that fails (which
        sets `stop`, as a failed map does)."""
        outcomes = []  # type: List[Outcome]
        for index in group:
            if stop.is_set():
                break
            patch = self.patches[index]
            try:
                result = self.function(patch)
            except BaseException:
                outcomes.append(raised_outcome(index, carry=False))
                stop.set()
                break
            top = subtree_top(patch, result)
            if top is None:
                outcomes.append(Outcome(index, slip=_slip(patch, result)))
                stop.set()
                break
            self._made.append((patch, top))
            outcomes.append(Outcome(index, result=result))
        return outcomes

    def take(self, outcome):
        # type: (Outcome) -> Patch
        """The result of an outcome; raises the error of a failure."""
        if not outcome.ok:
            _raise_failure(outcome, self.patches,
                           outcome.raised[0] if outcome.raised is not None else None)
        return outcome.result  # type: ignore[no-any-return]

    def undo(self):
        # type: () -> None
        """Takes off the results of the map's calls (once the engine has ended them)."""
        for patch, child in self._made:
            if child.getParent() is patch:
                child.remove()


# --- the round trip: patches and results travel pickled ---------------------------------------

_trips_lock = threading.Lock()
_maps_over = {}  # type: Dict[int, List[Any]]  # id(patch) -> [patch, maps running over it]


class RoundTrip(object):
    """A map whose patches travel pickled and whose results come back pickled.

    As a context manager it opens the patches' trips and closes them again; `message(index)`
    is the pickled patch an engine sends, `take(outcome)` loads, checks and attaches a result,
    and `undo()` takes off what `take` attached."""
    pickles = True

    def __init__(self, function, patches, groups):
        # type: (Callable[[Patch], Patch], List[Patch], List[List[int]]) -> None
        self.payload = plain_dumps(function)  # the function as every worker loads it
        self.patches = patches
        self.groups = groups
        self._opened = 0
        self._marks = []  # type: List[int]
        # The images as the patches were sent: a result that kept its image gets it back.
        self._images = [None] * len(patches)  # type: List[Any]
        self._dumps = dumps()
        self._apart = []  # type: List[Any]
        self._dumps_apart = dumps(self._apart)
        self._attached = []  # type: List[Patch]

    def __enter__(self):
        # type: () -> RoundTrip
        try:
            with _trips_lock:
                for patch in self.patches:
                    entry = _maps_over.get(id(patch))
                    if entry is None:
                        patch._prepareForPickleParent()
                        _maps_over[id(patch)] = [patch, 1]
                    else:
                        entry[1] += 1
                    self._opened += 1
        except BaseException:
            self.__exit__()
            raise
        self._marks = [trip_mark(patch) for patch in self.patches]
        return self

    def __exit__(self, *exc):
        # type: (Any) -> None
        with _trips_lock:
            for patch in self.patches[:self._opened]:
                entry = _maps_over[id(patch)]
                entry[1] -= 1
                if entry[1] == 0:
                    del _maps_over[id(patch)]
                    patch._restoreFromPickle()  # closes its trip
            self._opened = 0

    def message(self, index, apart=False):
        # type: (int, bool) -> PickledCall
        """Patch `index` pickled on its own, so that it arrives as the root of its own tree;
        `apart`: its arrays' memory as buffers beside the pickle, for a connection that sends
        them as they are."""
        patch = self.patches[index]
        self._images[index] = patch.im
        if not apart:
            return index, self._dumps(patch), []
        data = self._dumps_apart(patch)
        buffers, self._apart[:] = list(self._apart), []
        return index, data, buffers

    def messages(self, group, apart=False):
        # type: (List[int], bool) -> List[PickledCall]
        return [self.message(index, apart) for index in group]

    def take(self, outcome):
        # type: (Outcome) -> Patch
        """The result an outcome brings back, loaded, checked and attached under its patch;
        raises the error of a failure."""
        index = outcome.index
        if not outcome.ok:
            exception = None  # type: Optional[BaseException]
            if outcome.raised is not None and outcome.raised[0] is not None:
                try:
                    exception = pickle.loads(outcome.raised[0])
                except Exception:  # its type is known to the worker only
                    pass
            _raise_failure(outcome, self.patches, exception)
        result = pickle.loads(outcome.result)
        if (not isinstance(result, Patch) or result.getParent() is not None
                or trip_mark(result) != self._marks[index]):
            raise ResultError(index, self.patches[index], describe(result))
        if outcome.same_image:
            result.im = self._images[index]
        result._restoreFromPickle()
        self._attached.append(result)
        if result.getParent() is not self.patches[index]:
            raise ResultError(index, self.patches[index], "a result that did not attach under "
                              "it (%s)" % describe(result))
        return result

    def undo(self):
        # type: () -> None
        for result in self._attached:
            if result.getParent() is not None:
                result.remove()


# --- the worker's side of the round trip ----------------------------------------------------

def _snapshot(image):
    # type: (Any) -> Optional[Tuple[Any, ...]]
    """What an image is, to tell afterwards whether it changed: its shape, type and layout and
    a copy of its memory; None for one that cannot be told so."""
    if type(image) is not numpy.ndarray or image.dtype.hasobject:
        return None
    return image.shape, image.dtype, image.strides, image.copy(order="K")


def _memory_bytes(array):
    # type: (Any) -> Any
    """An array's bytes in the order they lie in memory (a view, for a contiguous array)."""
    return array.reshape(-1, order="A").view(numpy.uint8)


def _unchanged(image, snapshot):
    # type: (Any, Optional[Tuple[Any, ...]]) -> bool
    if snapshot is None:
        return False
    shape, dtype, strides, copy = snapshot
    if image.shape != shape or image.dtype != dtype or image.strides != strides:
        return False
    # Compared as bytes: a NaN equals itself there, and -0.0 differs from 0.0.
    return image.size == 0 or dtype.itemsize == 0 or bool(
        numpy.array_equal(_memory_bytes(image), _memory_bytes(copy)))


def _run_pickled(function, call, dump):
    # type: (Callable[[Patch], Patch], PickledCall, Callable[[Any], bytes]) -> Outcome
    """One call in a worker: load the patch, call the function, check and pickle its result.

    A result that kept the image it received, unchanged (a child made with
    `addSubpatchWithValues`, say), is sent without it: the caller's patch has those pixels, and
    the result gets that patch's image, as it would on threads."""
    index, data, buffers = call
    try:
        received = pickle.loads(data, buffers=buffers) if buffers else pickle.loads(data)
        image = received.im
        before = _snapshot(image)
        result = function(received)
    except BaseException:
        return raised_outcome(index, carry=True)
    if subtree_top(received, result) is None:
        return Outcome(index, slip=_slip(received, result))
    try:
        result._prepareForPickleChild()  # the mark of its root: the received patch
        if result.getParent() is not received:
            # Travelling alone, it is attached directly under the patch: its transform then
            # maps from the patch's grid, through the patches it was made under.
            result.tr = result.getTransformTo(received)
        same_image = result.im is image and _unchanged(image, before)
        if same_image:
            result.im = None  # type: ignore[assignment]  # any object will do; take() restores it
        return Outcome(index, result=dump(result), same_image=same_image)
    except BaseException:
        return raised_outcome(index, carry=True)


class Calls(object):
    """A worker's side: runs groups of pickled calls, loading the function again only when
    another one comes, so that one worker serves many maps."""

    def __init__(self):
        # type: () -> None
        self._payload = None  # type: Optional[bytes]
        self._function = None  # type: Any
        self._dump = dumps()

    def run(self, payload, group):
        # type: (bytes, List[PickledCall]) -> List[Outcome]
        """The outcomes of a group's calls, up to the first that fails."""
        if payload != self._payload:
            try:
                self._function, self._payload = pickle.loads(payload), payload
            except BaseException:
                return [raised_outcome(-1, carry=True)]
        outcomes = []  # type: List[Outcome]
        for call in group:
            outcomes.append(_run_pickled(self._function, call, self._dump))
            if not outcomes[-1].ok:
                break
        return outcomes


def run_task(payload, group):
    # type: (bytes, List[PickledCall]) -> List[Outcome]
    """A group of pickled calls as one task (of a Dask cluster)."""
    return Calls().run(payload, group)
