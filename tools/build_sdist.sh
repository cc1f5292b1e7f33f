#!/usr/bin/env bash
# Builds the source distribution into build/wheelhouse; building it needs CMake and a C++17
# compiler, nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PY3:-build/venv/py3/bin/python}
log=build/sdist.log
: >"$log"
rm -f build/wheelhouse/tembrix-*.tar.gz
"$python" -m build --sdist --no-isolation -o build/wheelhouse . >>"$log" 2>&1 \
    || { tail -40 "$log"; echo "sdist: FAILED (log: $log)"; exit 1; }
sdist=$(ls build/wheelhouse/tembrix-*.tar.gz)
echo "sdist: $sdist ($(du -h "$sdist" | cut -f1))"
