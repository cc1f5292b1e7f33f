"""An extension module that uses tembrix.core's native interface (consumer.cpp).

Build it in an environment where tembrix is installed (it reads the header and core.so from
there), with setuptools (which new virtual environments no longer have):

    pip install setuptools
    pip install --no-build-isolation examples/consumer
    python -c "import consumer, tembrix.core; ..."

The build's files go to a temporary folder: the example's folder stays as it is.

core.so has no "lib" prefix, so it is linked by file name (-l:core.so); the run-time search
path points at the installed tembrix package, where the loader finds the very core.so that
`import tembrix.core` loads.
"""
import os
import tempfile

from setuptools import Extension, setup

import tembrix

PACKAGE_DIR = os.path.dirname(os.path.abspath(tembrix.__file__))

setup(
    name="tembrix-consumer-example",
    version="0.1.0",
    options={"build": {"build_base": tempfile.mkdtemp(prefix="tembrix-consumer-")},
             "egg_info": {"egg_base": tempfile.mkdtemp(prefix="tembrix-consumer-")}},
    ext_modules=[
        Extension(
            "consumer",
            sources=["consumer.cpp"],
            include_dirs=[tembrix.get_include()],
            library_dirs=[PACKAGE_DIR],
            libraries=[":core.so"],
            runtime_library_dirs=[PACKAGE_DIR],
            language="c++",
        )
    ],
)
