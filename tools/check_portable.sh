#!/usr/bin/env bash
# Whether a wheel works on a machine without Debian's protobuf: installs it (with numpy) into a
# fresh virtual environment and uses it (a Datum round trip, a patch tree, HSI) in a private
# mount namespace in which an empty file hides every libprotobuf library of the system.
#
#   tools/check_portable.sh WHEEL PYTHON
#
# Exits 0 when the wheel works there, 1 when it does not (its output then says why).
set -euo pipefail
wheel=$(realpath "$1") python=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tembrix-portable.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel" numpy \
    >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; exit 2; }
cat >"$work/use.py" <<'PY'
import numpy
import tembrix.core as core

image = numpy.arange(24 * 32 * 3, dtype=numpy.uint8).reshape(24, 32, 3)
back, label = core.datum_deserialize(core.datum_serialize(image, label=5, compression_level=1))
assert label == 5 and numpy.array_equal(back, image)
root = core.Patch(image)
tile = root.addSubpatchFromRect((2, 3), (8, 8))
assert tile.getRoot() is root and tile.getGlobalTransform()[:2, 2].tolist() == [-3, -2]
assert core.color_bgr2hsi(image).shape == image.shape
print("works without the system's libprotobuf")
PY
# Inside the namespace: an empty file over each library, then the check.
hide_and_run='
for library in /usr/lib/*/libprotobuf*.so* /usr/lib/libprotobuf*.so* /lib/*/libprotobuf*.so*; do
    [ -e "$library" ] && mount --bind "$0" "$library"
done
cd / && exec "$1" "$2"'
: >"$work/empty"
cd /
unshare -m sh -c "$hide_and_run" "$work/empty" "$work/venv/bin/python" "$work/use.py"
