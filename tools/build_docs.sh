#!/usr/bin/env bash
# Builds the documentation site into build/docs/html with warnings as errors. The front page's
# figure is the example pipeline's, made here on a small photograph (build/docs/figures).
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PY3:-build/venv/py3/bin/python}
log=build/docs/build.log
mkdir -p build/docs/figures
: >"$log"
PYTHONPATH=build/py3 "$python" examples/pipeline.py --engine threads --workers 2 --size 384 \
    --tile 32 --quiet --out build/docs/figures >>"$log" 2>&1 \
    || { tail -30 "$log"; echo "docs: FAILED making the figure (log: $log)"; exit 1; }
"$python" -m sphinx -W --keep-going -q -b html -d build/docs/doctrees docs build/docs/html \
    >>"$log" 2>&1 || { tail -40 "$log"; echo "docs: FAILED (log: $log)"; exit 1; }
echo "docs: build/docs/html/index.html"
