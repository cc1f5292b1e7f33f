"""The command line: ``tembrix-dataset`` (``python -m tembrix.dataset``)."""
from __future__ import print_function

import argparse
import os
import sys

from tembrix import __version__
from tembrix._compat import is_broken_pipe
from tembrix.dataset.encoding import ENCODINGS
from tembrix.dataset.job import run
from tembrix.dataset.sources import UsageError
from tembrix.parallel import ENGINES

MYPY = False
if MYPY:
    from typing import Any, Callable, Dict, List, Optional


def parser(prog=None):
    # type: (Optional[str]) -> argparse.ArgumentParser
    """The command's arguments; `prog` as it was invoked (argparse's default: the script's
    name)."""
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Cuts photographs into tiles, analyses them and stores them as compressed "
                    "Datum records in an LMDB database, with a CSV table of the measurements.")
    parser.add_argument("source", help="a folder of photographs (searched through its "
                        "subfolders) or a glob pattern (quoted)")
    parser.add_argument("database", help="the LMDB file to make or complete")
    parser.add_argument("--table", help="the CSV table (default: DATABASE.csv; Parquet when "
                        "it ends in .parquet)")
    parser.add_argument("--tile", type=int, default=64,
                        help="tile size in pixels, 0 for whole photographs (default 64)")
    parser.add_argument("--resize", type=int, nargs=2, metavar=("WIDTH", "HEIGHT"),
                        help="resize every photograph to this size first")
    parser.add_argument("--labels", default="colour", metavar="colour|folders|FILE",
                        help="the records' labels: each tile's dominant colour class (the "
                             "default), the photograph's class folder (the first folder below "
                             "the source), or those of a file of lines 'PATH LABEL' (PATH "
                             "relative to the source; LABEL a number or a class name)")
    parser.add_argument("--level", type=int,
                        help="compression level of raw records (zlib streams): 0 for none, "
                             "1-3 fast, 4-9 smaller and slower (default 1)")
    parser.add_argument("--encode", choices=list(ENCODINGS),
                        help="store each tile as an image file of this kind inside its record "
                             "instead of raw pixels (png and webp lossless unless --quality)")
    parser.add_argument("--quality", type=int,
                        help="quality of --encode jpeg (default 90) or webp (lossy), 1-100")
    parser.add_argument("--engine", choices=list(ENGINES), default="processes",
                        help="where tiles are analysed: threads of this process, worker "
                             "processes, or a Dask cluster (default processes)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the Dask scheduler, e.g. tcp://10.0.0.1:8786 (with --engine dask; "
                             "default: a cluster on this machine started for the run)")
    parser.add_argument("--workers", type=int,
                        help="threads, processes or local Dask workers (default: the CPUs)")
    parser.add_argument("--quiet", action="store_true", help="no progress bars")
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    return parser


def main(argv=None, prog=None):
    # type: (Optional[List[str]], Optional[str]) -> int
    """Runs the command; returns its exit status: 0, 2 for a run that could not start or go on
    (the message says why), 130 after Ctrl-C, 141 when the output was closed early. A first
    argument ``report`` runs `tembrix.dataset.report` instead (a source folder of that name is
    given as ``./report``)."""
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["report"]:
        from tembrix.dataset.report import main as report
        return report(argv[1:], prog=parser(prog).prog + " report")
    arguments = parser(prog)
    args = arguments.parse_args(argv)

    def work():
        # type: () -> None
        print_summary(run(args.source, args.database, args.table, args.tile, args.level,
                          args.engine, args.workers, args.quiet, args.scheduler,
                          labels=args.labels, resize=args.resize, encode=args.encode,
                          quality=args.quality))
    return exit_status(arguments.prog, work)


def exit_status(prog, work):
    # type: (str, Callable[[], None]) -> int
    """Runs a command's `work`; returns its exit status: 0, 2 after a UsageError (its message
    printed after the command's name `prog`), 130 after Ctrl-C, 141 when the output was
    closed early."""
    try:
        work()
        sys.stdout.flush()
    except UsageError as error:
        print("%s: %s" % (prog, error), file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("%s: interrupted" % prog, file=sys.stderr)
        return 130
    except (IOError, OSError) as error:
        if not is_broken_pipe(error):
            raise
        # Whoever read the output has gone (`| head`): nothing more is written to it, also
        # not by the interpreter's last flush.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    return 0


def command(prog=None):
    # type: (Optional[str]) -> None
    """The command's entry (the ``tembrix-dataset`` script, ``python -m tembrix.dataset``):
    exits with `main`'s status. After Ctrl-C the process ends at once, its output flushed:
    the interpreter's own ending, while the run's threads are still winding down, could print
    their tracebacks or, on Python 2.7, crash with a fatal error."""
    status = main(prog=prog)
    if status == 130:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (IOError, OSError, ValueError):
                pass
        os._exit(status)
    sys.exit(status)


def print_summary(counts):
    # type: (Dict[str, Any]) -> None
    seconds = counts["seconds"]
    print("images:  %d stored, %d already stored" % (counts["images"], counts["stored_before"]))
    print("skipped: %d" % counts["skipped"])
    print("tiles:   %d" % counts["tiles"])
    print("records: %d written, %d in the database" % (counts["records"],
                                                        counts["in_database"]))
    print("bytes:   %d written, database %d" % (counts["bytes"], counts["database_bytes"]))
    print("speed:   %.1f tiles per second" % (counts["tiles"] / seconds if seconds else 0.0))
    print("table:   %s (%d rows)" % (counts["table"], counts["table_rows"]))
    # Reading runs beside the analysis, so the stages add up to more than the run's time.
    print("time:    %.1f s; %s" % (seconds, ", ".join(
        "%s %.1f s" % (stage, spent) for stage, spent in counts["stage_seconds"].items())))
