"""Running a function over many patches at once: threads, worker processes or a Dask cluster.

`map_patches` calls a function on every patch of a list and gives back, in the list's order,
the patch each call made from the one it received, attached under that patch in the caller's
tree. On worker processes it does the whole pickle round trip of `tembrix.core.Patch` itself:
it marks the patches, sends them in groups, takes the results back and attaches them, and
closes every trip whatever happens::

    from tembrix.parallel import Processes, map_patches

    def measure(tile):
        return tile.addSubpatchWithValues({"mean": float(tile.im.mean())})

    results = map_patches(measure, tiles, engine="processes", workers=4)
    results[0].getParent() is tiles[0]      # True

    with Processes(workers=4) as engine:    # workers kept for many maps
        for tiles in photos:
            map_patches(measure, tiles, engine=engine)

The engines (`Threads`, `Processes`, `Dask`) share one interface, `Engine`; the function's
exceptions reach the caller as their own types (and as `FunctionError`).
"""
from tembrix.parallel.dask_cluster import Dask
from tembrix.parallel.engine import Engine, default_workers
from tembrix.parallel.errors import (FunctionError, RemoteTraceback, ResultError, WorkerError,
                                     describe)
from tembrix.parallel.mapping import ENGINES, map_patches
from tembrix.parallel.processes import Processes
from tembrix.parallel.roundtrip import Outcome, trip_mark
from tembrix.parallel.threads import Threads

__all__ = ["map_patches", "Engine", "Threads", "Processes", "Dask", "default_workers",
           "ResultError", "FunctionError", "WorkerError", "RemoteTraceback", "ENGINES",
           "describe", "trip_mark", "Outcome"]
