#!/usr/bin/env bash
# Runs the native tests and the Python 3 tests against the ASan + UBSan build (build/py3-asan).
# The interpreter is not instrumented: the sanitizer runtime is preloaded, Python allocates
# through malloc so every object is checked, the interpreter's own leaks are not reported, and
# any undefined behaviour ends the run.
set -uo pipefail
cd "$(dirname "$0")/.."
python=$("${PY3:-python3}" -c "import sys; print(sys.executable)")
export LD_PRELOAD=$(g++ -print-file-name=libasan.so)
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export PYTHONMALLOC=malloc
status=0
# The embedded interpreter knows nothing of the virtual environment: name its packages.
PYTHONPATH=$("$python" -c "import os, numpy; print(os.path.dirname(os.path.dirname(numpy.__file__)))") \
    build/cmake-py3-asan/test_native || status=1
# The allocated-block checks mean nothing when Python allocates through malloc, and the example
# pipeline's figure comes from matplotlib, whose own extension does not run under the preloaded
# runtime (its exceptions trip the interceptor); the module's part of it is covered elsewhere.
# GCC 12's sanitizer runtime takes no lock around fork: a worker forked while another thread of
# the parent is inside the sanitizer's allocator hangs on its first allocation (seen in the
# test whose two threads start worker processes at once, about one run in four). That test
# runs in the plain suites.
TEMBRIX_FOREIGN_DATUM=build/cmake-py3-asan/foreign_datum.so \
PYTHONPATH=build/py3-asan timeout --foreground -s ABRT -k 30 "${TEST_MINUTES:-30}m" \
    "$python" -m pytest -q -p no:cacheprovider tests/python \
    --ignore=tests/python/test_refleak_harness.py \
    --ignore=tests/python/test_pipeline.py \
    --deselect "tests/python/test_parallel_hostile.py::test_maps_over_the_same_patches_at_once_both_succeed[processes]" \
    || status=1
exit $status
