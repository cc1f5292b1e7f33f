"""What every engine is: where `map_patches` runs its calls."""
from tembrix._compat import usable_cpus

MYPY = False
if MYPY:
    from typing import Any, Generator, Optional
    from tembrix.parallel.roundtrip import Outcome


def default_workers():
    # type: () -> int
    """The number of workers an engine has when none is asked for: the CPUs this process may
    run on."""
    return usable_cpus()


def checked_workers(workers):
    # type: (Optional[int]) -> int
    if workers is None:
        return default_workers()
    if workers < 1:
        raise ValueError("workers must be at least 1, not %r" % (workers,))
    return workers


class Engine(object):
    """The interface of `Threads`, `Processes` and `Dask`.

    An engine runs the calls of a map, a group at a time, and reports what became of each call
    as it comes. `pickles` tells whether the calls get pickled copies of the patches (worker
    processes, a cluster) or the caller's own (threads); `workers` is how many calls it runs at
    once, which sets the size of the groups. An engine may be shared by threads and serve many
    maps; as a context manager it closes what it started when the block ends.
    """
    pickles = True
    workers = 1

    def run(self, job):
        # type: (Any) -> Generator[Outcome, None, None]
        """Runs `job.groups`, yielding the outcome of every call; closing the generator early
        (a failure) ends the calls still running before it returns."""
        raise NotImplementedError

    def close(self):
        # type: () -> None
        """Ends the workers this engine started (a later map starts new ones)."""

    def __enter__(self):
        # type: () -> Any
        return self

    def __exit__(self, *exc):
        # type: (Any) -> None
        self.close()
