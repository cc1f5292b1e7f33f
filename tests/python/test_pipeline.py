"""The example pipeline, run as a user runs it, on a small photograph with both engines."""
import os
import subprocess
import sys

import pytest

for module in ("skimage", "lmdb", "matplotlib"):
    pytest.importorskip(module)

HERE = os.path.dirname(os.path.abspath(__file__))
PIPELINE = os.path.join(HERE, "..", "..", "examples", "pipeline.py")


@pytest.mark.parametrize("engine", ["threads", "processes", "dask"])
def test_pipeline_runs_end_to_end(engine, tmpdir):
    if engine == "dask":
        pytest.importorskip("distributed")
    env = dict(os.environ)
    # Absolute paths: Dask's workers are new processes that import the module themselves.
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    out = str(tmpdir)
    process = subprocess.Popen(
        [sys.executable, PIPELINE, "--engine", engine, "--size", "160", "--tile", "40",
         "--quiet", "--out", out],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, stderr = process.communicate()
    stdout = stdout.decode("utf-8", "replace")
    assert process.returncode == 0, stderr.decode("utf-8", "replace")[-3000:]
    assert "16 tiles of 40 px, engine %s" % engine in stdout
    assert "all read back equal" in stdout
    # Every tile got a dominant class: the table's tile counts add up.
    rows = [line.split() for line in stdout.splitlines()
            if line.split() and line.split()[0] in ("dark", "grey", "red", "orange", "green",
                                                    "blue")]
    assert sum(int(row[1]) for row in rows) == 16
    assert os.path.getsize(os.path.join(out, "pipeline.png")) > 10000
    assert os.path.getsize(os.path.join(out, "tiles.lmdb")) > 0
