"""The example pipeline, run as a user runs it, on a small photograph with both engines."""
import os
import subprocess
import sys

import pytest

from conftest import finish

for module in ("skimage", "lmdb", "matplotlib"):
    pytest.importorskip(module)

HERE = os.path.dirname(os.path.abspath(__file__))
PIPELINE = os.path.join(HERE, "..", "..", "examples", "pipeline.py")


def run_pipeline(*arguments):
    env = dict(os.environ)
    # Absolute paths: Dask's workers are new processes that import the module themselves.
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    process = subprocess.Popen([sys.executable, PIPELINE] + list(arguments), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, stderr = finish(process, timeout=300)
    return process.returncode, stdout.decode("utf-8", "replace"), stderr.decode("utf-8",
                                                                                "replace")


@pytest.mark.parametrize("engine", ["threads", "processes", "dask"])
def test_pipeline_runs_end_to_end(engine, tmpdir):
    if engine == "dask":
        pytest.importorskip("distributed")
    out = str(tmpdir)
    status, stdout, stderr = run_pipeline("--engine", engine, "--size", "160", "--tile", "40",
                                          "--quiet", "--out", out)
    assert status == 0, stderr[-3000:]
    assert "16 tiles of 40 px, engine %s" % engine in stdout
    assert "all read back equal" in stdout
    # Every tile got a dominant class: the table's tile counts add up.
    rows = [line.split() for line in stdout.splitlines()
            if line.split() and line.split()[0] in ("dark", "grey", "red", "orange", "green",
                                                    "blue")]
    assert sum(int(row[1]) for row in rows) == 16
    assert os.path.getsize(os.path.join(out, "pipeline.png")) > 10000
    assert os.path.getsize(os.path.join(out, "tiles.lmdb")) > 0


def test_photographs_of_any_mode_and_clear_errors(tmpdir):
    Image = pytest.importorskip("PIL.Image")
    grey = str(tmpdir.join("grey.png"))
    Image.new("L", (80, 40), 128).save(grey)
    not_an_image = str(tmpdir.join("notes.png"))
    with open(not_an_image, "w") as notes:
        notes.write("not a photograph")
    status, stdout, stderr = run_pipeline(grey, "--engine", "threads", "--tile", "40",
                                          "--quiet", "--out", str(tmpdir))
    assert status == 0 and "photograph 80x40, 2 tiles" in stdout, stderr[-3000:]
    for path in (str(tmpdir.join("missing.png")), not_an_image):
        status, stdout, stderr = run_pipeline(path, "--quiet", "--out", str(tmpdir))
        assert status == 2 and len(stderr.strip().splitlines()) == 1, stderr
        assert path in stderr and "Traceback" not in stderr
