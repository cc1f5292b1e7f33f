#!/usr/bin/env python
"""A chaos check of the dataset tool: runs stopped at random moments, then resumed.

The tool promises that a run stopped at any point (kill -9, Ctrl-C, a full disk) is completed
by the next run, leaving no process behind, and that Ctrl-C and a full disk end it with one
line on stderr (exit 130, exit 2). This script makes a folder of photographs, stores them once
undisturbed as the reference, then goes round in cycles until its time is up: each cycle makes
a database the hard way, every run of the tool in a session of its own (as a terminal starts a
command) and stopped at a random moment by

- SIGINT to its process group (Ctrl-C at a terminal), once the run has got past its imports
  (before that, Ctrl-C meets the interpreter's default answer, a traceback, not the tool's),
- SIGKILL to its process group (kill -9 of the whole command),
- SIGKILL to the run's own process only (its workers must notice and end themselves),
- a full disk: the database on a small tmpfs (root only), grown before the run is resumed,

and resumed until a run exits 0. Every run must have ended as promised, no process of its
session may be left, and the database must equal the reference record for record, its table
byte for byte.

    tools/chaos_dataset.py [--python PYTHON] [--seconds S] [--seed N] [--cycles N]
                           [--engine threads|processes|dask ...] [--keep-going] [--keep]

The tool runs as `PYTHON -m tembrix.dataset` with this process's environment (set PYTHONPATH
to a build, e.g. build/py3). Each cycle's moves are drawn from the seed and the cycle's number
alone, so `--seed N --cycles C` on the same interpreter plays cycles 1 to C again (the
moments at which runs are stopped are the same; how far a run has got at that moment is up to
the machine). Runs on Python 3 and Python 2.7; it needs numpy and Pillow to make the
photographs, and the tool's interpreter needs lmdb (it reads the databases back).

Exit status: 0 when everything held, 1 when a cycle failed (its details and how to replay it
are printed), 130 after Ctrl-C. It unmounts what it mounted and removes its temporary folder
in every case.
"""
from __future__ import division, print_function

import argparse
import binascii
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PY2 = sys.version_info[0] == 2
clock = getattr(time, "monotonic", time.time)

PHOTOGRAPHS = 40
TILE = 16
# A run still going this long after it should have finished is hung (the typical run takes
# about a second here; a loaded machine may take many times that).
HANG_SECONDS = 120
# How long a run may take to end after SIGINT, and how long the processes of its session may
# take to go after it ended (workers poll for their parent a few times a second).
ENDING_SECONDS = 30
LEFTOVER_SECONDS = 5
# Runs of one database before it must be complete. Only the first few may be stopped, so that
# the others can complete it (a small disk that fills up a third time is grown to plenty).
MAX_RUNS = 10
STOPPED_RUNS = 5


class Failure(Exception):
    """A promise that did not hold; the message says which and how."""

    def text(self):
        return self.args[0]


def say(text):
    """Prints a line at once (the log is read as it comes); on Python 2.7, text that the
    output's encoding lacks (a run's stderr may hold anything) is replaced, not raised."""
    if PY2 and isinstance(text, unicode):  # noqa: F821 (Python 2 only)
        text = text.encode(sys.stdout.encoding or "ascii", "replace")
    print(text)
    sys.stdout.flush()


# Ctrl-C or SIGTERM to this script sets this, and the next pause raises KeyboardInterrupt:
# never in the middle of starting a run, which could then not be found to be ended.
_stop_requested = []


def _request_stop(number, frame):
    _stop_requested.append(number)


def pause(seconds):
    """Sleeps between two looks at a child; where this script stops when asked to."""
    if _stop_requested:
        raise KeyboardInterrupt()
    time.sleep(seconds)


def wait_for(process, seconds):
    """The exit status of a short helper process (its own session), or None when it is still
    running after `seconds`; killed if this script is asked to stop meanwhile."""
    deadline = clock() + seconds
    try:
        while process.poll() is None and clock() < deadline:
            pause(0.01)
    except KeyboardInterrupt:
        process.kill()
        process.wait()
        raise
    return process.poll()


class Stop(object):
    """How a run is stopped: a signal, to whom, and when (seconds after the run starts; for
    SIGINT, after it has started its work)."""

    def __init__(self, name, number, group, delay):
        self.name, self.number, self.group, self.delay = name, number, group, delay

    def __str__(self):
        return "%s@%.2fs" % (self.name, self.delay)


# --- the photographs ----------------------------------------------------------------------

def make_photographs(folder, rng):
    """A few dozen photographs of varied sizes, most not a multiple of the tile, in the usual
    file formats and modes; blocky colours with noise, so that tiles fall into various colour
    classes."""
    import numpy
    from PIL import Image
    state = numpy.random.RandomState(rng.randint(0, 2 ** 31 - 1))
    # A few shapes chosen for their edges: one tile, whole tiles, a line, a sliver.
    shapes = [(TILE, TILE), (4 * TILE, 3 * TILE), (1, 1), (1, 9 * TILE + 5), (300, 2)]
    while len(shapes) < PHOTOGRAPHS:
        shapes.append((rng.randint(2, 600), rng.randint(2, 600)))
    for index, (height, width) in enumerate(shapes):
        block = rng.choice([1, 4, 8, 32])
        colours = state.randint(0, 256, (height // block + 1, width // block + 1, 3))
        pixels = numpy.kron(colours, numpy.ones((block, block, 1), int))[:height, :width]
        pixels = numpy.clip(pixels + state.randint(-20, 21, pixels.shape), 0, 255)
        image = Image.fromarray(pixels.astype(numpy.uint8))
        kind = rng.choice(["png", "png", "jpg", "jpg", "grey png", "rgba png"])
        if kind == "grey png":
            image = image.convert("L")
        elif kind == "rgba png":
            image = image.convert("RGBA")
        name = "photo%02d.%s" % (index, kind.split()[-1])
        if kind == "jpg":
            image.save(os.path.join(folder, name), quality=rng.randint(60, 95))
        else:
            image.save(os.path.join(folder, name))


# --- runs of the tool ---------------------------------------------------------------------

# A child in a session and process group of its own, as a terminal starts a command: its
# workers share the group, and the session tells which processes were the run's.
NEW_SESSION = dict(preexec_fn=os.setsid) if PY2 else dict(start_new_session=True)


class Run(object):
    """One run of the tool, its output in files (a pipe nobody reads could stall it)."""

    def __init__(self, python, source, database, engine, workers, level, logs):
        self.engine, self.workers, self.database = engine, workers, database
        self.command = [python, "-m", "tembrix.dataset", source, database, "--tile", str(TILE),
                        "--level", str(level), "--engine", engine, "--quiet"]
        if workers is not None:
            self.command += ["--workers", str(workers)]
        self.out_path, self.err_path = logs + ".out", logs + ".err"
        # The fault handler on: a run that hangs or crashes shows its stacks (Python 3).
        environment = dict(os.environ, PYTHONFAULTHANDLER="1")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err, \
                open(os.devnull, "rb") as nothing:
            self.process = subprocess.Popen(self.command, stdin=nothing, stdout=out,
                                            stderr=err, env=environment, close_fds=True,
                                            **NEW_SESSION)
        self.started = clock()
        self.working_at = None
        self.stop = None
        self.seconds = None
        self.stopped_at = None

    @property
    def pid(self):
        return self.process.pid

    def poll(self):
        code = self.process.poll()
        if code is not None and self.seconds is None:
            self.seconds = clock() - self.started
        return code

    def is_working(self):
        """Whether the run has got past the interpreter's start and its imports into its work:
        its process has loaded lmdb, which the tool imports once it has begun (the first thing
        it does is check the packages it needs). Ctrl-C before that meets Python's own default
        (a traceback) before any code of the tool's could catch it."""
        if self.working_at is None:
            try:
                with open("/proc/%d/maps" % self.pid) as maps:
                    if "/lmdb/" in maps.read():
                        self.working_at = clock()
            except (IOError, OSError):
                pass
        return self.working_at is not None

    def signal(self, number, group):
        try:
            if group:
                os.killpg(self.pid, number)
            else:
                os.kill(self.pid, number)
        except OSError:
            pass  # gone meanwhile

    def wait(self, seconds):
        """The exit status, or None if the run is still going after `seconds`."""
        deadline = clock() + seconds
        while self.poll() is None:
            if clock() >= deadline:
                return None
            pause(0.01)
        return self.process.returncode

    def err(self):
        with open(self.err_path, "rb") as err:
            return err.read().decode("utf-8", "replace")

    def summary_out(self):
        """Whether the run printed its whole summary (its last line is the time it took)."""
        with open(self.out_path, "rb") as out:
            text = out.read()
        return text.startswith(b"images:") and b"\ntime:" in text and text.endswith(b"\n")

    def kill(self, stacks=False):
        """Ends the run and its group for good (a hang, or this script stopping); with
        `stacks`, it is first asked for its threads' stacks (SIGABRT, which the fault handler
        answers on Python 3), so that the report shows where it hung."""
        if stacks and self.poll() is None:
            self.signal(signal.SIGABRT, False)
            self.wait(5)
        self.signal(signal.SIGKILL, True)
        self.signal(signal.SIGKILL, False)
        self.wait(ENDING_SECONDS)

    def describe(self):
        """The run in a few words: engine/workers, the stop if one came, how it ended."""
        code = self.process.returncode
        if code is None:
            ended = "still running"
        elif code == -signal.SIGKILL:
            ended = "killed"
        elif code < 0:
            ended = "died of signal %d" % -code
        else:
            ended = str(code)
        workers = "/%d" % self.workers if self.workers else ""  # none: the tool's default
        stop = (" %s" % self.stop) if self.stop else ""
        return "%s%s%s->%s" % (self.engine, workers, stop, ended)

    def details(self):
        """What a failure report shows of the run."""
        err = self.err().rstrip()
        return "  $ %s\n  %s after %.2f s%s\n%s" % (
            " ".join(self.command), self.describe(), self.seconds or 0.0,
            "" if self.stopped_at is None else " (signalled at %.2f s)" % self.stopped_at,
            "\n".join("  | " + line for line in err.splitlines()[-60:]) if err
            else "  (nothing on stderr)")


def session_members(session):
    """The live processes whose session is `session` (zombies aside: they are gone, only not
    yet reaped by whoever inherited them)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rpartition(")")[2].split()
            if int(fields[3]) != session or fields[0] == "Z":
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except (IOError, OSError, IndexError, ValueError):
            continue  # ended while we looked
        members.append("%s %s" % (entry, command.strip()[:160]))
    return members


def check_session_empty(run):
    """No process of the run's session may outlive it; any left are named, then killed."""
    deadline = clock() + LEFTOVER_SECONDS
    while True:
        left = session_members(run.pid)
        if not left or clock() >= deadline:
            break
        pause(0.1)
    if left:
        for member in left:
            try:
                os.kill(int(member.split()[0]), signal.SIGKILL)
            except OSError:
                pass
        raise Failure("%d process(es) of the run's session still there %d s after it ended:\n%s"
                      % (len(left), LEFTOVER_SECONDS, "\n".join("    " + m for m in left)))


def check_ending(run, disk_full_allowed):
    """The run ended as promised for the way it was stopped: "done", "interrupted",
    "killed" or "disk full"; anything else is a Failure."""
    code = run.process.returncode
    err = run.err()
    lines = err.splitlines()
    # One line says how the run ended. Only the tool's notes on the database (a line that
    # starts with its path, such as the records of a stopped run it removed) may come before.
    notes = [line for line in lines if line.startswith(run.database + ": ")]
    one_line = err.endswith("\n") and len(lines) == len(notes) + 1 and lines[-1] not in notes
    last = lines[-1] if lines else ""
    # The line must say why: the space ran out (the system's "No space left on device", or
    # the tool's own words for it), not some other error.
    full_disk_line = one_line and "space" in last.lower()
    if code == 0:
        return "done"  # it finished before the stop came, or the stop came too late to matter
    if code == 2 and disk_full_allowed:
        # The disk may have filled before a stop came, as well.
        if full_disk_line:
            return "disk full"
        raise Failure("a full disk should end the run with exit 2 and one line on stderr "
                      "saying that the space ran out")
    if run.stop is not None and run.stop.number == signal.SIGKILL:
        if code == -signal.SIGKILL:
            return "killed"
        raise Failure("SIGKILL should have killed the run")
    if run.stop is not None and run.stop.number == signal.SIGINT:
        if code == 130 and one_line and last.endswith("interrupted"):
            return "interrupted"
        # Ctrl-C that comes as the interpreter exits, the run's work over and its last words
        # out (the summary, or the full disk's line), ends it by the signal: no code of the
        # tool's is left to catch it.
        if code == -signal.SIGINT and (run.summary_out() and lines == notes or
                                       disk_full_allowed and full_disk_line):
            return "disk full" if full_disk_line else "done"
        raise Failure("Ctrl-C should end the run with exit 130 and one line ending "
                      "'interrupted' on stderr")
    raise Failure("the run should have exited 0")


# --- the small disk -----------------------------------------------------------------------

def _mount_command(arguments, seconds=30):
    """Runs mount or umount: (exit status, what it said)."""
    with tempfile.TemporaryFile() as output:
        process = subprocess.Popen(arguments, stdout=output, stderr=subprocess.STDOUT,
                                   close_fds=True)
        if wait_for(process, seconds) is None:
            process.kill()
            process.wait()
            return -1, "%s hung for %d s" % (arguments[0], seconds)
        output.seek(0)
        return process.returncode, output.read().decode("utf-8", "replace").strip()


class Tmpfs(object):
    """A tmpfs of a given size at a folder, which can be grown; unmounted on close."""

    def __init__(self, folder, size):
        self.folder, self.size = folder, size
        code, output = _mount_command(["mount", "-t", "tmpfs", "-o", "size=%d" % size,
                                       "tmpfs", folder])
        if code != 0:
            raise Failure("mount -t tmpfs: %s" % (output or "exit %d" % code))

    def grow(self, size):
        code, output = _mount_command(["mount", "-o", "remount,size=%d" % size, self.folder])
        if code != 0:
            raise Failure("cannot grow the tmpfs at %s: %s" % (self.folder, output))
        self.size = size

    def close(self):
        """Unmounts, waiting a little for a process that still holds a file there."""
        for _ in range(50):
            code, output = _mount_command(["umount", self.folder])
            if code == 0:
                return
            time.sleep(0.1)  # no pause: this is the cleanup itself
        _mount_command(["umount", "-l", self.folder])
        say("chaos_dataset: %s was busy: unmounted lazily (%s)" % (self.folder, output))


def tmpfs_available(folder):
    """Why full-disk runs cannot be staged here, or None when they can."""
    if os.geteuid() != 0:
        return "not root"
    probe = os.path.join(folder, "probe")
    os.mkdir(probe)
    try:
        Tmpfs(probe, 1 << 20).close()
    except Failure as failure:
        return failure.text()
    finally:
        os.rmdir(probe)
    return None


# --- what a database holds ----------------------------------------------------------------

# Read by the tool's interpreter in a process of its own: it has lmdb, and a database that
# crashes its reader (a truncated file makes LMDB die of SIGBUS) fails the cycle, not this
# script.
_DUMP = r"""
import binascii, hashlib, sys
import lmdb
environment = lmdb.open(sys.argv[1], readonly=True, lock=False, subdir=False)
lines = []
with environment.begin() as transaction:
    for key, value in transaction.cursor():
        lines.append(binascii.hexlify(bytes(key)).decode("ascii") + " "
                     + hashlib.sha1(bytes(value)).hexdigest())
sys.stdout.write("\n".join(lines))
"""


def read_records(python, database, logs):
    """The database's records: {key: sha1 of the value bytes}."""
    with open(logs + ".out", "wb") as out, open(logs + ".err", "wb") as err:
        process = subprocess.Popen([python, "-c", _DUMP, database], stdout=out, stderr=err,
                                   close_fds=True, **NEW_SESSION)
    if wait_for(process, HANG_SECONDS) is None:
        process.kill()
        process.wait()
        raise Failure("reading the database back hung for %d s" % HANG_SECONDS)
    with open(logs + ".out", "rb") as out, open(logs + ".err", "rb") as err:
        text, problem = out.read().decode("ascii"), err.read().decode("utf-8", "replace")
    if process.returncode != 0:
        raise Failure("the database cannot be read back (%s):\n%s" % (
            "died of signal %d" % -process.returncode if process.returncode < 0
            else "exit %d" % process.returncode, problem.rstrip()[-2000:]))
    records = {}
    for line in text.splitlines():
        key, digest = line.split()
        records[binascii.unhexlify(key).decode("utf-8", "replace")] = digest
    return records


def _some(items, count=5):
    items = sorted(items)
    shown = ", ".join(items[:count])
    return shown + (", ... (%d in all)" % len(items) if len(items) > count else "")


def compare_records(reference, records):
    """What differs between two databases' records, or None."""
    missing = set(reference) - set(records)
    extra = set(records) - set(reference)
    changed = [key for key in set(reference) & set(records) if reference[key] != records[key]]
    problems = []
    if missing:
        problems.append("%d record(s) missing: %s" % (len(missing), _some(missing)))
    if extra:
        problems.append("%d record(s) not in the reference: %s" % (len(extra), _some(extra)))
    if changed:
        problems.append("%d record(s) with other bytes: %s" % (len(changed), _some(changed)))
    return "; ".join(problems) or None


def compare_tables(reference_path, path):
    """What differs between two tables, or None when they are equal byte for byte."""
    with open(reference_path, "rb") as table:
        expected = table.read()
    if not os.path.exists(path):
        return "the table %s is missing" % path
    with open(path, "rb") as table:
        found = table.read()
    if found == expected:
        return None
    expected_rows, found_rows = expected.splitlines(True), found.splitlines(True)
    if expected_rows[:1] != found_rows[:1]:
        return "the header differs: %r, not %r" % (found_rows[:1], expected_rows[:1])
    key = lambda row: row.split(b",", 1)[0].decode("utf-8", "replace")  # noqa: E731
    expected_by_key = dict((key(row), row) for row in expected_rows[1:])
    found_by_key = dict((key(row), row) for row in found_rows[1:])
    missing = set(expected_by_key) - set(found_by_key)
    extra = set(found_by_key) - set(expected_by_key)
    changed = [k for k in set(expected_by_key) & set(found_by_key)
               if expected_by_key[k] != found_by_key[k]]
    problems = ["the table differs (%d bytes, not %d)" % (len(found), len(expected))]
    if missing:
        problems.append("rows missing: %s" % _some(missing))
    if extra:
        problems.append("rows not in the reference: %s" % _some(extra))
    if changed:
        problems.append("rows that differ: %s" % _some(changed))
    if not (missing or extra or changed):
        problems.append("the same rows in another order, or repeated")
    return "; ".join(problems)


# --- a cycle ------------------------------------------------------------------------------

class Check(object):
    """The state of the whole check: its folder, the photographs, the reference, what is
    running and mounted (for the cleanup), and the counts for the summary."""

    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.photos = os.path.join(folder, "photos")
        self.level = None
        self.reference = None          # {key: digest}
        self.reference_table = None
        self.seconds = {}              # engine: how long its undisturbed run took
        self.work_seconds = {}         # engine: the part of that after the imports
        self.disk_needed = 0           # bytes the reference's files take
        self.no_tmpfs = None           # why full disks are not staged, or None
        self.previous = None           # the last cycle's complete database, if kept
        self.current_run = None
        self.mounted = []
        self.counts = {"cycles": 0, "runs": 0, "SIGINT": 0, "SIGKILL": 0, "SIGKILL-leader": 0,
                       "disk full": 0}

    def start(self, *run_args):
        self.current_run = Run(self.args.python, *run_args)
        return self.current_run

    def cleanup(self):
        # Not to be cut short: a second Ctrl-C would leave a run or a mount behind.
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, signal.SIG_IGN)
        del _stop_requested[:]
        if self.current_run is not None and self.current_run.poll() is None:
            self.current_run.kill()
        self.current_run = None
        for disk in self.mounted:
            disk.close()
        self.mounted = []


def make_reference(check, rng):
    """The photographs, and one undisturbed run of each engine into its own database: the
    first is the reference, the others must equal it, and each gives its engine's usual
    timing, from which the moments to stop runs are drawn."""
    os.mkdir(check.photos)
    make_photographs(check.photos, rng)
    check.level = rng.choice([0, 1, 1, 3, 6])
    for engine in check.args.engine:
        folder = os.path.join(check.folder, "reference-" + engine)
        os.mkdir(folder)
        database = os.path.join(folder, "tiles.lmdb")
        run = check.start(check.photos, database, engine, None, check.level,
                          os.path.join(folder, "run"))
        while run.poll() is None and clock() - run.started < HANG_SECONDS:
            run.is_working()
            pause(0.005)
        if run.poll() is None:
            run.kill()
        check.current_run = None
        if run.process.returncode != 0:
            raise Failure("the undisturbed run of %s failed:\n%s" % (engine, run.details()))
        check_session_empty(run)
        records = read_records(check.args.python, database, os.path.join(folder, "dump"))
        check.seconds[engine] = run.seconds
        check.work_seconds[engine] = run.started + run.seconds - (run.working_at or run.started)
        if check.reference is None:
            check.reference, check.reference_table = records, database + ".csv"
            check.disk_needed = sum(os.path.getsize(os.path.join(folder, name))
                                    for name in os.listdir(folder) if name.startswith("tiles"))
        else:
            problem = (compare_records(check.reference, records) or
                       compare_tables(check.reference_table, database + ".csv"))
            if problem:
                raise Failure("the engines disagree: %s's database differs from %s's: %s"
                              % (engine, check.args.engine[0], problem))
    say("chaos_dataset: %d photographs, tile %d, level %d: %d records; undisturbed runs: %s"
        % (len(os.listdir(check.photos)), TILE, check.level, len(check.reference),
           ", ".join("%s %.1f s" % (e, check.seconds[e]) for e in check.args.engine)))


STOPS = [("SIGINT", signal.SIGINT, True), ("SIGINT", signal.SIGINT, True),
         ("SIGKILL", signal.SIGKILL, True), ("SIGKILL", signal.SIGKILL, True),
         ("SIGKILL-leader", signal.SIGKILL, False)]


def plan_runs(rng, check):
    """The moves of up to MAX_RUNS runs, drawn all at once and in the same order whatever
    happens to the runs: a cycle played again with the same seed makes the same moves."""
    plans = []
    for number in range(1, MAX_RUNS + 1):
        engine = rng.choice(check.args.engine)
        workers = rng.choice([None, 1, 2, 3])
        name, signal_number, group = rng.choice(STOPS)
        # Anywhere in the engine's usual time, or a little after it (the run may have
        # finished: a run like any other); as often in its first and its last tenths, where
        # it starts and ends its threads and workers and writes the table. Ctrl-C counts
        # from the end of the imports.
        usual = (check.work_seconds if signal_number == signal.SIGINT else check.seconds)[engine]
        start, end = rng.choice([(0, 1.1), (0, 1.1), (0, 0.1), (0.9, 1.1)])
        stop = Stop(name, signal_number, group, usual * rng.uniform(start, end))
        stopped = rng.random() < 0.75 and number <= STOPPED_RUNS
        growth = rng.choice([0.3, 1.0, 3.0])
        plans.append((engine, workers, stop if stopped else None, growth))
    return plans


def perform(check, run, stop):
    """Lets the run go until `stop` (None: to its end), then waits for its end."""
    if stop is not None:
        while run.poll() is None:
            elapsed = clock() - run.started
            if elapsed > HANG_SECONDS:
                break
            if stop.number == signal.SIGINT:
                if run.is_working() and clock() - run.working_at >= stop.delay:
                    break
            elif elapsed >= stop.delay:
                break
            pause(0.002)
        if run.poll() is None and clock() - run.started <= HANG_SECONDS:
            run.stop, run.stopped_at = stop, clock() - run.started
            run.signal(stop.number, stop.group)
            check.counts[stop.name] += 1
            if run.wait(ENDING_SECONDS) is None:
                run.kill(stacks=True)
                raise Failure("the run was still going %d s after %s" % (ENDING_SECONDS,
                                                                        stop.name))
    if run.wait(max(0, HANG_SECONDS - (clock() - run.started))) is None:
        run.kill(stacks=True)
        raise Failure("the run hung: still going after %d s" % HANG_SECONDS)


def resume_until_done(check, plans, source, database, logs, disk, description):
    """Runs the tool on `database` until a run exits 0: the first few may be stopped, and
    on a small disk they may run out of room, after which it is grown (to plenty after the
    third time)."""
    full = 0
    for number, (engine, workers, stop, growth) in enumerate(plans, 1):
        run = check.start(source, database, engine, workers, check.level,
                          "%s.%d" % (logs, number))
        check.counts["runs"] += 1
        try:
            perform(check, run, stop)
            ending = check_ending(run, disk is not None)
            check_session_empty(run)
        except Failure as failure:
            description.append(run.describe())
            raise Failure("%s\n%s" % (failure.text(), run.details()))
        check.current_run = None
        description.append(run.describe())
        if ending == "done":
            return
        if ending == "disk full":
            full += 1
            check.counts["disk full"] += 1
            description[-1] += " (disk full)"
            disk.grow(disk.size + int(check.disk_needed * (growth if full < 3 else 4)))
    raise Failure("the database was not complete after %d runs" % len(plans))


def _runs_text(description):
    """The runs of a cycle in a line; the phrases that end in a colon lead the runs after."""
    return " ".join(item if item.endswith(":") or index == len(description) - 1
                    or description[index + 1].endswith(":") else item + ","
                    for index, item in enumerate(description))


def run_cycle(check, number):
    """One cycle: a database made the hard way, then compared with the reference. Returns
    its line for the log."""
    rng = random.Random(check.args.seed * 1000003 + number)
    kinds = ["fresh", "fresh", "grown", "again", "small disk", "small disk"]
    kind = rng.choice(kinds)
    if kind == "again" and check.previous is None or \
            kind == "small disk" and check.no_tmpfs is not None:
        kind = "fresh"
    disk_size = int(check.disk_needed * rng.uniform(0.05, 0.9))
    chosen = rng.sample(sorted(os.listdir(check.photos)),
                        rng.randint(1, len(os.listdir(check.photos)) - 1))
    first_plans, plans = plan_runs(rng, check), plan_runs(rng, check)

    folder = os.path.join(check.folder, "cycle%d" % number)
    os.mkdir(folder)
    logs = os.path.join(folder, "run")
    database = os.path.join(folder, "tiles.lmdb")
    description = []
    disk = None
    try:
        if kind == "small disk":
            os.mkdir(os.path.join(folder, "disk"))
            disk = Tmpfs(os.path.join(folder, "disk"), disk_size)
            check.mounted.append(disk)
            database = os.path.join(disk.folder, "tiles.lmdb")
            kind += " of %.1f MB" % (disk_size / 1e6)
        if kind == "again":
            # The last cycle's database, complete: the runs only read its bookkeeping and
            # write the table again, which is made to be missing.
            database = check.previous
            os.remove(database + ".csv")
        if kind == "grown":
            # Some photographs first, the whole folder later: a database carried on as
            # photographs are added.
            some = os.path.join(folder, "some")
            os.mkdir(some)
            for name in chosen:
                os.link(os.path.join(check.photos, name), os.path.join(some, name))
            description.append("%d photographs:" % len(chosen))
            resume_until_done(check, first_plans, some, database, logs + ".some", disk,
                              description)
            description.append("then all:")
        resume_until_done(check, plans, check.photos, database, logs, disk, description)
        problem = (compare_records(check.reference,
                                   read_records(check.args.python, database, logs + ".dump"))
                   or compare_tables(check.reference_table, database + ".csv"))
        if problem:
            raise Failure("the database differs from the reference: %s" % problem)
        partial = [name for name in os.listdir(os.path.dirname(database))
                   if name.endswith(".partial")]
    except Failure as failure:
        if disk is not None and check.args.keep:
            shutil.copytree(disk.folder, disk.folder + "-copy")
        raise Failure("cycle %d (%s, database %s):\n%s\nruns: %s" % (
            number, kind, database, failure.text(), _runs_text(description)))
    finally:
        if disk is not None:
            disk.close()
            check.mounted.remove(disk)
    check.counts["cycles"] += 1
    # This cycle's database is kept for a later one to carry on (unless it was on the small
    # disk, gone now); whatever else this cycle and the last left is removed.
    if disk is not None:
        shutil.rmtree(folder, ignore_errors=True)
    else:
        for old in set([folder, os.path.dirname(check.previous or database)]):
            if old != os.path.dirname(database):
                shutil.rmtree(old, ignore_errors=True)
    if disk is None:
        check.previous = database
    note = ("; %d partial table file(s) left beside it" % len(partial)) if partial else ""
    return "cycle %d %s: %s; equal%s" % (number, kind, _runs_text(description), note)


# --- the whole check ----------------------------------------------------------------------

def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="Stops the dataset tool at random moments (SIGINT, SIGKILL, a full disk), "
                    "resumes it, and checks that each database ends equal to an undisturbed "
                    "run's.")
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter that runs the tool (default: this one)")
    parser.add_argument("--seconds", type=float,
                        help="start no cycle after this many seconds (default 60, or no limit "
                             "with --cycles)")
    parser.add_argument("--cycles", type=int, help="stop after this many cycles")
    parser.add_argument("--seed", type=int, help="the seed (default: a random one; printed)")
    parser.add_argument("--engine", action="append", choices=["threads", "processes", "dask"],
                        help="an engine the runs may use (repeat for more; default threads "
                             "and processes)")
    parser.add_argument("--keep-going", action="store_true",
                        help="go on after a failed cycle (every failure is reported)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the temporary folder (its path is printed)")
    args = parser.parse_args(argv)
    if args.seed is None:
        args.seed = random.SystemRandom().randint(1, 10 ** 9)
    if args.seconds is None:
        args.seconds = float("inf") if args.cycles else 60.0
    args.engine = sorted(set(args.engine or ["threads", "processes"]),
                         key=["threads", "processes", "dask"].index)
    return args


def main(argv=None):
    args = parse_arguments(argv)
    # Ctrl-C, or SIGTERM from `timeout` or a stopped make: both end the check cleanly.
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, _request_stop)
    replay = "%s%s %s --python %s --seed %d%s" % (
        "PYTHONPATH=%s " % os.environ["PYTHONPATH"] if os.environ.get("PYTHONPATH") else "",
        sys.executable, sys.argv[0], args.python, args.seed,
        "".join(" --engine " + engine for engine in args.engine))
    say("chaos_dataset: seed %d (replay: %s)" % (args.seed, replay))
    folder = tempfile.mkdtemp(prefix="chaos_dataset.")
    check = Check(args, folder)
    failures = []
    started = clock()
    try:
        check.no_tmpfs = tmpfs_available(folder)
        if check.no_tmpfs is not None:
            say("chaos_dataset: full disks are not staged: mounting a tmpfs failed (%s)"
                % check.no_tmpfs)
        make_reference(check, random.Random(args.seed))
        number = 0
        while clock() - started < args.seconds and (args.cycles is None or number < args.cycles):
            number += 1
            try:
                say(run_cycle(check, number))
            except Failure as failure:
                failures.append(number)
                say("FAILED %s\nseed %d; replay: %s --cycles %d"
                    % (failure.text(), args.seed, replay, number))
                if not args.keep_going:
                    break
    except Failure as failure:
        failures.append(0)
        say("FAILED before the cycles (seed %d): %s" % (args.seed, failure.text()))
    except KeyboardInterrupt:
        say("chaos_dataset: interrupted (seed %d)" % args.seed)
        return 130
    finally:
        check.cleanup()
        if args.keep:
            say("chaos_dataset: kept %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    counts = check.counts
    say("chaos_dataset: %d cycles, %d runs (%d SIGINT, %d SIGKILL to the group, %d SIGKILL "
        "to the run alone, %d full disks) in %.0f s, seed %d: %s" % (
            counts["cycles"], counts["runs"], counts["SIGINT"], counts["SIGKILL"],
            counts["SIGKILL-leader"], counts["disk full"], clock() - started, args.seed,
            "all held" if not failures else "FAILED (cycle %s)" % ", ".join(
                str(n) for n in failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
