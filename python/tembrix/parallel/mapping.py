"""`map_patches`: a function over many patches on an engine, the results attached under them."""
from tembrix._compat import string_types
from tembrix.core import Patch
from tembrix.parallel.dask_cluster import Dask, is_client
from tembrix.parallel.engine import Engine, checked_workers
from tembrix.parallel.errors import describe
from tembrix.parallel.processes import Processes
from tembrix.parallel.roundtrip import InPlace, RoundTrip
from tembrix.parallel.threads import Threads

MYPY = False
if MYPY:
    from typing import Any, Callable, List, Optional, Sequence, Tuple, Union
    from tembrix.core import Stage

    Progress = Callable[[int, int], None]

# The engines `map_patches` knows by name.
ENGINES = ("threads", "processes", "dask")


def _check_engine(engine):
    # type: (Any) -> None
    if isinstance(engine, Engine) or is_client(engine):
        return
    if isinstance(engine, string_types) and (engine in ENGINES or "://" in engine):
        return
    raise ValueError("engine must be one of %s, an engine (Threads, Processes, Dask), a "
                     "scheduler address or a Dask Client, not %s"
                     % (", ".join(ENGINES), describe(engine)))


def resolve_engine(engine, workers=None, context=None):
    # type: (Any, Optional[int], Any) -> Tuple[Engine, bool]
    """The engine `map_patches` is given, and whether it was made for the call (and is to be
    closed after it): an Engine as it is; a name; a scheduler address or a
    ``distributed.Client`` as a `Dask` engine."""
    _check_engine(engine)
    if isinstance(engine, Engine):
        return engine, False
    if engine == "threads":
        return Threads(workers), True
    if engine == "processes":
        return Processes(workers, context), True
    if engine == "dask":
        return Dask(workers=workers), True
    return Dask(engine), True  # an address or a client


def _groups(count, workers, group_by, chunksize):
    # type: (int, int, Optional[Stage], Optional[int]) -> List[List[int]]
    """The patches' indices cut into the groups that travel together."""
    indices = list(range(count))
    if group_by is not None:
        return group_by.multithreading_group(indices)
    if chunksize is None:
        # As multiprocessing's map does: about four groups per worker.
        chunksize = max(1, -(-count // (workers * 4)))
    return [indices[i:i + chunksize] for i in range(0, count, chunksize)]


def progress_callback(progress, total, unit="patch"):
    # type: (Union[None, bool, Progress], int, str) -> Tuple[Optional[Progress], Callable[[], None]]
    """The callable to report progress to (None for nothing) and what closes it: `progress`
    itself, or for True a tqdm bar (nothing when tqdm is not installed)."""
    if progress is True:
        try:
            from tqdm import tqdm
        except ImportError:
            return None, lambda: None
        bar = tqdm(total=total, unit=unit, leave=False)

        def update(done, total):
            # type: (int, int) -> None
            bar.update(done - bar.n)
        return update, bar.close
    if progress is None or progress is False:
        return None, lambda: None
    if not callable(progress):
        raise TypeError("progress must be a callable progress(done, total), True or None")
    return progress, lambda: None


def map_patches(function, patches, engine="threads", workers=None, progress=None,
                group_by=None, chunksize=None, context=None):
    # type: (Callable[[Patch], Patch], Sequence[Patch], Any, Optional[int], Union[None, bool, Progress], Optional[Stage], Optional[int], Any) -> List[Patch]
    """Call ``function`` on every patch of ``patches``; return the results in input order.

    ``function(patch)`` makes a patch under the one it receives (``addSubpatchFromRect``,
    ``addSubpatchWithValues``, ``addSubpatchWithShapes``, possibly under a child it made first)
    and returns it. The result for ``patches[i]`` is attached in the caller's tree. Where the
    calls run is the ``engine``:

    - ``"threads"`` or a `Threads` engine: threads of this process; each call receives the
      caller's own patch and nothing is pickled. The result stays where the function made it
      (a patch of ``patches[i]``'s subtree), and any patch of the tree may be shared between
      calls.
    - ``"processes"`` or a `Processes` engine: worker processes. The patches travel pickled
      (a patch takes its subtree along) and the results come back pickled, each alone with its
      own subtree, and are attached as ``_restoreFromPickle`` attaches them: directly under
      ``patches[i]``. A result made deeper than a direct child has its transform chained up to
      the received patch before it travels, so ``getGlobalTransform()`` is the same as in the
      worker; the patches between them stay in the worker. Images come back as copies, not
      views of the caller's, except that a result still sharing the image it received,
      unchanged (a child made with ``addSubpatchWithValues`` or ``addSubpatchWithShapes``),
      travels back without it and gets the caller's patch's image itself, as on threads.
      ``function`` must be picklable (a function of a module, not a lambda), and so must the
      results' fields. ``context`` is a ``multiprocessing`` context (fork or spawn) for the
      workers of ``"processes"``, or None for the default start method.
    - ``"dask"``, a `Dask` engine, a ``distributed.Client`` or a scheduler address such as
      ``"tcp://host:8786"``: the same round trip as on processes, each group a task of a Dask
      cluster (Python 3); ``"dask"`` starts a cluster on this machine for the call.

    An engine given by name is made for the call and closed after it; an engine object keeps
    its workers for many calls and may be shared by threads. Two maps may run over the same
    patches at once.

    ``workers`` is the number of threads or processes of an engine made for the call (default:
    the CPUs this process may use); with an engine object it only sets the group size.
    Patches travel in groups: ``group_by``, a `Stage`, cuts them with
    ``group_by.multithreading_group``; otherwise groups of ``chunksize`` patches (default:
    about four groups per worker). ``progress`` is a callable ``progress(done, total)``, called
    in the calling thread as patches are done, or True for a tqdm bar (nothing when tqdm is not
    installed).

    On failure no result of the call stays attached: the results attached so far are taken
    off again (on threads, the child of each patch that holds a result the function returned;
    anything else the function did to the caller's patches is its own), and the trips are
    closed on every path. Worker processes made for the call are ended; a
    `Processes` engine's workers after a failure only.

    Raises:
        TypeError: an item of ``patches`` is not a Patch, or ``progress`` is not callable.
        ValueError: an unknown engine, or ``workers`` below 1.
        ImportError: a Dask engine without the ``distributed`` package.
        ResultError: a call returned the patch it received, a patch from elsewhere or
            something that is not a patch.
        FunctionError: the function raised. The error is also of the type raised where that
            type can be derived from (``except KeyError`` catches a KeyError of the function's)
            and has its message; its cause (Python 3) is the worker's traceback. ``index``,
            ``patch`` and ``exception`` name the patch and the exception raised.
        WorkerError: a worker process died (a signal, ``os._exit``) before reporting.
    """
    patches = list(patches)
    for index, patch in enumerate(patches):
        if not isinstance(patch, Patch):
            raise TypeError("patches[%d] is not a Patch but %s" % (index, describe(patch)))
    if workers is not None:
        checked_workers(workers)
    if not patches:
        _check_engine(engine)  # a map with no work is refused as one with work is
        return []
    report, close_progress = progress_callback(progress, len(patches))
    try:
        runner, owned = resolve_engine(engine, workers, context)
        try:
            groups = _groups(len(patches), workers or runner.workers, group_by, chunksize)
            return _map(runner, function, patches, groups, report)
        finally:
            if owned:
                runner.close()
    finally:
        close_progress()


def _map(engine, function, patches, groups, report):
    # type: (Engine, Callable[[Patch], Patch], List[Patch], List[List[int]], Optional[Progress]) -> List[Patch]
    """Runs the calls on the engine and takes every result as it comes; on failure the
    engine's calls are ended first, then what the map attached is taken off again."""
    job = (RoundTrip if engine.pickles else InPlace)(function, patches, groups)  # type: Any
    results = [None] * len(patches)  # type: List[Any]
    done = 0
    with job:
        outcomes = engine.run(job)
        try:
            for outcome in outcomes:
                results[outcome.index] = job.take(outcome)
                done += 1
                if report is not None:
                    report(done, len(patches))
        except BaseException:
            outcomes.close()
            job.undo()
            raise
    return results
