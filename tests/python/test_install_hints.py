"""What the package tells a user to install when something it needs is missing: a command that
works on the interpreter in use, or why there is none."""
import sys

import numpy
import pytest

from tembrix._compat import PY2
from tembrix.core import Patch
from tembrix.parallel import Dask, map_patches


def map_on_dask():
    return map_patches(len, [Patch(numpy.zeros((2, 2, 3), numpy.uint8))], engine="dask")


@pytest.mark.parametrize("start", [lambda: Dask(workers=1), map_on_dask],
                         ids=["Dask()", "map_patches(engine='dask')"])
def test_the_dask_engine_without_distributed(monkeypatch, start):
    monkeypatch.setitem(sys.modules, "distributed", None)  # `import distributed` fails
    with pytest.raises(ImportError) as raised:
        start()
    if PY2:
        # pip on 2.7 would install the last distributed for 2.7, which the engine never ran on.
        assert str(raised.value) == "the Dask engine runs on Python 3 only"
    else:
        assert str(raised.value) == ("the Dask engine needs the distributed package: "
                                     "pip install \"dask[distributed]\"")
