#!/usr/bin/env bash
# Checks the typed interface against the built module: mypy's stubtest compares the stub
# (tembrix/core.pyi) with build/py3/tembrix/core.so as it imports, then `mypy --strict` checks
# tembrix.parallel, tembrix.analysis, tembrix.dataset and the examples, which use tembrix.core
# through the stub. Fails if any check fails.
#
# PY3 names the interpreter (default python3); it needs mypy, the stub packages of setup.sh and
# the examples' packages. The settings are mypy.ini's.
set -uo pipefail
PY3=${PY3:-python3}
cd "$(dirname "$0")/.."
export PYTHONPATH=$PWD/build/py3

# The build copies the package, stub included; a copy older than the source would be checked
# in its place.
if ! cmp -s python/tembrix/core.pyi build/py3/tembrix/core.pyi ||
    [ ! -e build/py3/tembrix/py.typed ]; then
    echo "run_typecheck: build/py3/tembrix lacks the current core.pyi or py.typed: run make build"
    exit 1
fi

failed=()
echo "=== stubtest: tembrix/core.pyi against build/py3/tembrix/core.so"
"$PY3" -m mypy.stubtest --mypy-config-file mypy.ini tembrix.core || failed+=(stubtest)
echo "=== mypy --strict tembrix.parallel, tembrix.analysis, tembrix.dataset (type comments, read as Python 3)"
MYPYPATH=$PWD/build/py3 "$PY3" -m mypy --config-file mypy.ini --strict -p tembrix.parallel \
    -p tembrix.analysis -p tembrix.dataset || failed+=("mypy tembrix.parallel/analysis/dataset")
echo "=== mypy --strict examples/"
"$PY3" -m mypy --config-file mypy.ini --strict examples/ || failed+=("mypy examples")

[ ${#failed[@]} -gt 0 ] && echo "run_typecheck: failed: ${failed[*]}"
[ ${#failed[@]} -eq 0 ]
