"""The errors of a map: what the function raised, a result that cannot be attached, a worker
that died; and the short descriptions of patches they carry."""
import threading

from tembrix._compat import set_cause
from tembrix.core import Patch

MYPY = False
if MYPY:
    from typing import Any, Dict, List, Optional, Tuple


def describe(thing):
    # type: (Any) -> str
    """A short description of a patch (its image's shape and type, its values) or of anything
    else (its type and a shortened repr)."""
    if isinstance(thing, Patch):
        try:
            im = thing.im
            image = "%s %s" % ("x".join(str(n) for n in im.shape), im.dtype)
        except Exception:
            image = "no image"
        text = "Patch of %s" % image
        try:
            if thing.values is not None and thing.values != []:
                text += ", values %s" % _shorten(repr(thing.values))
        except Exception:
            pass
        return text
    return "%s %s" % (type(thing).__name__, _shorten(repr(thing)))


def _shorten(text, limit=60):
    # type: (str, int) -> str
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _where(index, patch):
    # type: (int, Optional[Patch]) -> str
    return "patch %d (%s)" % (index, describe(patch)) if patch is not None else "setup"


class ResultError(ValueError):
    """A call returned something that cannot be attached under the patch it received: the
    received patch itself, a patch from elsewhere, or something that is not a patch.

    `index` is the patch's position in the list, `patch` the caller's patch and `returned` a
    short description of what came back."""

    def __init__(self, index, patch, returned):
        # type: (int, Patch, str) -> None
        ValueError.__init__(self, "patch %d (%s): the function returned %s; it must return a "
                            "patch it made under the one it received (addSubpatch*)"
                            % (index, describe(patch), returned))
        self.index = index
        self.patch = patch
        self.returned = returned

    def __reduce__(self):
        # type: () -> Tuple[Any, ...]
        return type(self), (self.index, self.patch, self.returned)


class FunctionError(RuntimeError):
    """The function raised on a patch (or its result could not be sent back).

    Every failure of the function is a FunctionError, and, where the type allows it, also of
    the type it raised: ``except ValueError`` catches the function's ValueError, as with
    ``concurrent.futures``. Such an error has the message of the original; this class alone
    (when the type cannot be derived from, or the exception could not be brought back from the
    worker process) has the patch and the worker's traceback in its message.

    `index` and `patch` name the patch (index -1 and patch None when the function could not
    even be loaded), `exception` is the exception raised (None when it could not be brought
    back) and `worker_traceback` the traceback text as the worker printed it. On Python 3 the
    error's cause is a `RemoteTraceback` holding that text."""

    def __init__(self, index, patch, exception, summary, worker_traceback):
        # type: (int, Optional[Patch], Optional[BaseException], str, str) -> None
        RuntimeError.__init__(self, "%s: %s\n\nWorker traceback:\n%s"
                              % (_where(index, patch), summary, worker_traceback.rstrip()))
        self._name(index, patch, exception, worker_traceback)

    def _name(self, index, patch, exception, worker_traceback):
        # type: (int, Optional[Patch], Optional[BaseException], str) -> None
        self.index = index
        self.patch = patch
        self.exception = exception
        self.worker_traceback = worker_traceback

    def __reduce__(self):
        # type: () -> Tuple[Any, ...]
        if type(self) is not FunctionError and self.exception is not None:
            # One of the derived types, which exist in this process only: pickled as the
            # original exception.
            return self.exception.__reduce_ex__(2)  # type: ignore[return-value]
        return (FunctionError, (self.index, self.patch, self.exception, "",
                                self.worker_traceback), {"args": self.args})


class RemoteTraceback(Exception):
    """The traceback of an exception raised by the function, as the worker printed it: the
    cause of the error raised in the caller."""

    def __str__(self):
        # type: () -> str
        return str(self.args[0])


class WorkerError(RuntimeError):
    """A worker process ended (killed by a signal, or it exited) before it had reported on
    every patch it was given. `indices` are the positions of the patches it still held."""

    def __init__(self, message, indices):
        # type: (str, List[int]) -> None
        RuntimeError.__init__(self, message)
        self.indices = indices

    def __reduce__(self):
        # type: () -> Tuple[Any, ...]
        return type(self), (self.args[0], self.indices)


# The types derived from (the function's type, FunctionError), made once per type.
_derived = {}  # type: Dict[type, Optional[type]]
_derived_lock = threading.Lock()


def _derived_type(kind):
    # type: (type) -> Optional[type]
    with _derived_lock:
        if kind not in _derived:
            bases = (kind,) if issubclass(kind, FunctionError) else (kind, FunctionError)
            try:
                derived = type(kind.__name__, bases, {"__module__": kind.__module__})  # type: Optional[type]
                if hasattr(kind, "__qualname__"):
                    derived.__qualname__ = kind.__qualname__  # type: ignore[union-attr]
            except TypeError:  # a layout that cannot be joined, a type closed to subclasses
                derived = None
            _derived[kind] = derived
        return _derived[kind]


def _as_function_error(exception):
    # type: (BaseException) -> Optional[FunctionError]
    """A copy of `exception` whose type also derives from FunctionError, or None."""
    derived = _derived_type(type(exception))
    if derived is None:
        return None
    try:
        error = derived.__new__(derived, *exception.args)  # type: Any
        try:
            type(exception).__init__(error, *exception.args)
        except Exception:
            pass  # an __init__ of other arguments: the args and attributes below are enough
        error.args = exception.args
        error.__dict__.update(getattr(exception, "__dict__", {}))
        return error  # type: ignore[no-any-return]
    except Exception:
        return None


def function_error(index, patch, exception, summary, worker_traceback):
    # type: (int, Optional[Patch], Optional[BaseException], str, str) -> FunctionError
    """The error to raise in the caller for an exception the function raised on `patch`."""
    error = _as_function_error(exception) if exception is not None else None
    if error is None:
        error = FunctionError(index, patch, exception, summary, worker_traceback)
    else:
        error._name(index, patch, exception, worker_traceback)
    set_cause(error, RemoteTraceback("raised by the function on %s:\n\n\"\"\"\n%s\"\"\""
                                     % (_where(index, patch), worker_traceback)))
    return error
