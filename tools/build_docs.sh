#!/usr/bin/env bash
# Builds the documentation site into build/docs/html with warnings as errors. The front page's
# figure is the example pipeline's, made here on a small photograph (build/docs/figures); the
# dataset page's example report is the dataset tool's, of a small database made here of a few
# photographs (build/docs/html/example-report). TEMBRIX_BUILD names the package to run and
# document (default build/py3).
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PY3:-build/venv/py3/bin/python}
export TEMBRIX_BUILD=${TEMBRIX_BUILD:-$PWD/build/py3}
log=build/docs/build.log
mkdir -p build/docs/figures
: >"$log"
PYTHONPATH=$TEMBRIX_BUILD "$python" examples/pipeline.py --engine threads --workers 2 --size 384 \
    --tile 32 --quiet --out build/docs/figures >>"$log" 2>&1 \
    || { tail -30 "$log"; echo "docs: FAILED making the figure (log: $log)"; exit 1; }
"$python" -m sphinx -W --keep-going -q -b html -d build/docs/doctrees docs build/docs/html \
    >>"$log" 2>&1 || { tail -40 "$log"; echo "docs: FAILED (log: $log)"; exit 1; }

# The example report. Its photographs: the ones scikit-image ships, shrunk to at most 256 pixels
# a side, and a drawn one (the tiles of a few plain colours show the classes' colours apart).
example=build/docs/report-example
rm -rf "$example" build/docs/html/example-report
mkdir -p "$example/photos"
PYTHONPATH=$TEMBRIX_BUILD "$python" - "$example/photos" >>"$log" 2>&1 <<'PHOTOS' \
    || { tail -30 "$log"; echo "docs: FAILED making the example's photographs (log: $log)"; exit 1; }
import os, sys
import numpy
import skimage.data
from PIL import Image

folder = sys.argv[1]
for name in ("astronaut", "chelsea", "coffee", "rocket"):
    photo = Image.fromarray(getattr(skimage.data, name)())
    photo.thumbnail((256, 256))
    photo.save(os.path.join(folder, name + ".png"))
drawn = numpy.zeros((192, 256, 3), numpy.uint8)
drawn[...] = numpy.arange(256, dtype=numpy.uint8)[None, :, None]  # dark to light
stripes = [(20, 20, 20), (200, 200, 200), (210, 30, 30), (240, 150, 20), (40, 170, 60),
           (30, 90, 210)]
for at, colour in enumerate(stripes):
    drawn[at * 32:(at + 1) * 32, 128:] = colour
Image.fromarray(drawn).save(os.path.join(folder, "drawn.png"))
PHOTOS
PYTHONPATH=$TEMBRIX_BUILD "$python" -m tembrix.dataset "$example/photos" "$example/tiles.lmdb" \
    --tile 32 --engine threads --workers 2 --quiet >>"$log" 2>&1 \
    || { tail -30 "$log"; echo "docs: FAILED making the example's database (log: $log)"; exit 1; }
PYTHONPATH=$TEMBRIX_BUILD "$python" -m tembrix.dataset report "$example/tiles.lmdb" \
    --out build/docs/html/example-report >>"$log" 2>&1 \
    || { tail -30 "$log"; echo "docs: FAILED making the example report (log: $log)"; exit 1; }
echo "docs: build/docs/html/index.html"
