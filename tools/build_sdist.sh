#!/usr/bin/env bash
# Builds the source distribution into build/wheelhouse. It carries the protobuf source of
# core.so's private runtime (unpacked by tools/build_protobuf.sh), so that it builds offline;
# building it needs CMake, a C++17 compiler and protoc 3.21.12.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PY3:-build/venv/py3/bin/python}
log=build/sdist.log
tools/build_protobuf.sh >"$log" 2>&1 || { cat "$log"; exit 1; }
rm -f build/wheelhouse/tembrix-*.tar.gz
"$python" -m build --sdist --no-isolation -o build/wheelhouse . >>"$log" 2>&1 \
    || { tail -40 "$log"; echo "sdist: FAILED (log: $log)"; exit 1; }
sdist=$(ls build/wheelhouse/tembrix-*.tar.gz)
echo "sdist: $sdist ($(du -h "$sdist" | cut -f1))"
