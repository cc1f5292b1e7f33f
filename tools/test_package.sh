#!/usr/bin/env bash
# Installs tembrix as a user would and checks the result: a fresh virtual environment,
# `pip install .`, the module imported from outside the source tree, an extension module
# (examples/consumer) built against the installed header and core.so; then the README's install
# route as written (a clone, `make wheel`, pip install of the wheel with [dataset]) in a fresh
# environment, the wheel's contents, its manylinux tag, the tool run on two photographs and the
# README's reads of its database; the wheel's portability; then the sdist.
#
# The build requirements (scikit-build-core, numpy) are installed into the environment first
# and pip builds with --no-build-isolation: pip's cache then serves them, instead of a new
# isolated environment per build. TEMBRIX_BUILD_ISOLATION=1 builds the way pip does by default.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${PY3:-python3}
unset PYTHONPATH  # only the environment's own packages count
work=$(mktemp -d "${TMPDIR:-/tmp}/tembrix-package.XXXXXX")
log=$work/log
start=$SECONDS
step=""

finish() {
    local status=$?
    if [ $status -ne 0 ]; then
        [ -s "$log" ] && tail -40 "$log"
        echo "test_package: FAILED while: $step"
    fi
    rm -rf "$work"
    exit $status
}
trap finish EXIT

# Runs a command with its output in the log, shown only if it fails.
quiet() {
    "$@" >"$log" 2>&1 || return 1
    : >"$log"
}

step="creating a virtual environment with $("$python" --version 2>&1)"
echo "=== $step"
quiet "$python" -m venv "$work/venv"
venv_python=$work/venv/bin/python
pip=("$venv_python" -m pip --disable-pip-version-check)
# setuptools >= 70.1 builds wheels without the separate `wheel` package (for the consumer).
quiet "${pip[@]}" install "scikit-build-core>=0.10" "numpy>=2; python_version>='3.9'" \
    "numpy; python_version<'3.9'" "setuptools>=70.1"

build_options=(--config-settings="build-dir=$work/cmake")
[ "${TEMBRIX_BUILD_ISOLATION:-0}" = 1 ] || build_options+=(--no-build-isolation)

step="pip install ."
echo "=== $step"
t=$SECONDS
quiet "${pip[@]}" install "${build_options[@]}" "$root"
echo "    built and installed in $((SECONDS - t))s"

mkdir "$work/outside"
cd "$work/outside"

step="importing the installed module"
echo "=== $step"
"$venv_python" - "$work/venv" <<'PY'
import os, sys
import numpy
import tembrix, tembrix.core as core

venv = os.path.realpath(sys.argv[1])
for path in (tembrix.__file__, core.__file__):
    assert os.path.realpath(path).startswith(venv + os.sep), path
header = os.path.join(tembrix.get_include(), "tembrix", "core.h")
assert "import_tembrix_core" in open(header).read(), header

image = numpy.arange(40 * 60 * 3, dtype=numpy.uint8).reshape(40, 60, 3)
root = core.Patch(image)
tile = root.addSubpatchFromRect((3, 5), (10, 20))  # (row, column), (height, width)
assert tile.getParent() is root and numpy.array_equal(tile.im, image[3:13, 5:25])
x, y, _ = tile.getGlobalTransform().dot([7, 4, 1])
assert (x, y) == (2, 1), (x, y)
# The Datum codec, core.so's own code.
record = core.datum_serialize(image, label=7)
back, label = core.datum_deserialize(record)
assert label == 7 and numpy.array_equal(back, image)
PY

step="building examples/consumer against the installed package"
echo "=== $step"
cp -r "$root/examples/consumer" "$work/consumer"
before=$(cd "$work/consumer" && find . | sort)
quiet "${pip[@]}" install --no-build-isolation "$work/consumer"
after=$(cd "$work/consumer" && find . | sort)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after"); echo "the build left files"; exit 1; }

step="calling the consumer"
echo "=== $step"
# consumer is imported first: its own dependency on core.so is what loads the library, and the
# later import of tembrix.core must find that same copy.
"$venv_python" - <<'PY'
import consumer
import numpy
import tembrix.core as core

loaded = set(line.split()[-1] for line in open("/proc/self/maps")
             if line.rstrip().endswith("/core.so"))
assert loaded == set([core.__file__]), loaded

def moved(tx, ty):
    return numpy.array([[1, 0, tx], [0, 1, ty], [0, 0, 1]], dtype=numpy.float32)

image = numpy.zeros((16, 16, 3), dtype=numpy.uint8)
root = core.Patch(image, tr=moved(1, 2))
middle = core.Patch(image, tr=numpy.array([[2, 0, 0], [0, 2, 0], [0, 0, 1]], numpy.float32))
leaf = core.Patch(image, tr=moved(-3, 5))
consumer.attach(root, middle)
consumer.attach(middle, leaf)
assert leaf.getParent() is middle and middle.subpatches == [leaf]
assert consumer.root(leaf) is root
expected = leaf.tr.dot(middle.tr).dot(root.tr)
assert numpy.array_equal(consumer.global_transform(leaf), expected)
assert numpy.array_equal(consumer.global_transform(leaf), leaf.getGlobalTransform())
# Attaching again moves the leaf: its old parent lets go of it.
consumer.attach(root, leaf)
assert middle.subpatches == [] and root.subpatches == [middle, leaf]
assert leaf.getParent() is root
for call in (lambda: consumer.attach(root, "x"), lambda: consumer.global_transform(None)):
    try:
        call()
    except TypeError:
        pass
    else:
        raise AssertionError("a non-Patch argument was accepted")
PY

# The README's install route as it is written there, as a user follows it: a clone of this tree
# (with its uncommitted changes and new files, as a commit of them all would hold them; a fresh
# clone in CI has none), `make wheel` in it (the wheel set-up alone, zig's clang against glibc
# 2.17, auditwheel repair), and pip install of the wheel with the dataset extra into a fresh
# environment, the user's, whose pip and python come first on the PATH. The commands run in the
# user's shell's environment, with nothing of this script's or make's.
readme_block() {  # the first fenced block of README.md that holds $1
    "$python" - "$root/README.md" "$1" <<'PY'
import re, sys
blocks = re.findall(r"^```[a-z]*\n(.*?)^```$", open(sys.argv[1]).read(), re.S | re.M)
found = [block for block in blocks if sys.argv[2] in block]
if not found:
    sys.exit("README.md: no code block holds %r" % sys.argv[2])
sys.stdout.write(found[0])
PY
}
step="the README's install route: git clone, make wheel, pip install the wheel[dataset]"
echo "=== $step"
t=$SECONDS
route=$(readme_block "git clone")
clone_line=$(head -1 <<<"$route")
pattern='^git clone [^ ]+ ([^ ]+) && cd ([^ ]+)$'
[[ $clone_line =~ $pattern ]] && [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] || {
    echo "README.md: the install route does not start with 'git clone URL DIR && cd DIR'"
    exit 1
}
clone=$work/${BASH_REMATCH[1]}
quiet git clone -q "$root" "$clone"
git -C "$root" diff --binary HEAD >"$work/uncommitted.diff"
[ ! -s "$work/uncommitted.diff" ] || quiet git -C "$clone" apply --binary "$work/uncommitted.diff"
(cd "$root" && git ls-files -z --others --exclude-standard | xargs -0 -r cp --parents -t "$clone")
quiet "$python" -m venv "$work/user"
(cd "$clone" && env -u PYTHONPATH -u PY3 -u PY27 -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
    PATH="$work/user/bin:$PATH" VIRTUAL_ENV="$work/user" sh -ec "$(tail -n +2 <<<"$route")") \
    >"$log" 2>&1
sed -En 's/^(setup|wheel):/    &/p' "$log"  # what make wheel installed, and its times
: >"$log"
echo "    $(tr '\n' ';' <<<"$route" | sed 's/;$//; s/;/; /g') in $((SECONDS - t))s"

step="the wheels of make wheel: contents, tags"
echo "=== $step"
raw=$(ls "$clone"/build/wheelhouse/raw/tembrix-*.whl)
repaired=$(ls "$clone"/build/wheelhouse/tembrix-*.whl)
"$venv_python" - "$raw" "$repaired" "$clone" <<'PY'
import os, re, sys, zipfile

raw, repaired, clone = sys.argv[1:]
tag = "cp%d%d" % sys.version_info[:2]
assert raw.endswith("-%s-%s-linux_x86_64.whl" % (tag, tag)), raw
assert re.search(r"-%s-%s-([a-z0-9_]+\.)*manylinux_2_17_x86_64[.]" % (tag, tag),
                 os.path.basename(repaired)), repaired
archive = zipfile.ZipFile(repaired)
names = set(archive.namelist())
# auditwheel's archive lists the folders too.
package = set(name for name in names if ".dist-info/" not in name and not name.endswith("/"))
# Every file of python/tembrix, and what the build adds; repairing grafted no library in.
sources = os.path.join(clone, "python", "tembrix")
expected = set("tembrix/" + os.path.relpath(os.path.join(folder, name), sources)
               for folder, _, files in os.walk(sources) if "__pycache__" not in folder
               for name in files if not name.endswith(".pyc"))
expected |= set(["tembrix/_version.py", "tembrix/core.so", "tembrix/include/tembrix/core.h",
                 "tembrix/tembrix_io.proto", "tembrix/_bands.so",
                 "tembrix/licenses/libdeflate-COPYING", "tembrix/licenses/isa-l-LICENSE"])
assert package == expected, sorted(package ^ expected)
for inside, source in [("tembrix/include/tembrix/core.h", "core/include/tembrix/core.h"),
                       ("tembrix/tembrix_io.proto", "datum/tembrix_io.proto")]:
    assert archive.read(inside) == open(os.path.join(clone, source), "rb").read(), inside
version = archive.read("tembrix/_version.py").decode().split('"')[1]
assert os.path.basename(repaired).startswith("tembrix-%s-" % version), (repaired, version)
info = "tembrix-%s.dist-info/" % version
metadata = archive.read(info + "METADATA").decode()
for line in ["Requires-Python: >=3.8", "Requires-Dist: numpy", "License-Expression: BSD-3-Clause",
             "Provides-Extra: dataset", "Provides-Extra: dask", "Provides-Extra: parquet"]:
    assert line in metadata, line
assert info + "licenses/LICENSE" in names, sorted(names)
# The description is the README, shown where relative links lead nowhere.
relative = re.findall(r"\]\((?!https?://)[^)]*\)", metadata)
assert not relative, relative
print("    " + os.path.basename(repaired))
PY
export PATH=$root/build/venv/py3/bin:$PATH  # auditwheel, patchelf (tools/setup.sh)
auditwheel show "$repaired" >"$work/show"
echo "    $(tr '\n' ' ' <"$work/show" | grep -o 'consistent with the following platform tag: "[^"]*"')"
grep -q 'manylinux_2_17_x86_64' "$work/show" || { cat "$work/show"; echo "not manylinux_2_17"; exit 1; }

# What the user then has: the quick start's command (docs/quickstart.rst) on two photographs in
# class folders, its result through Records, the tool's command on the PATH, and the README's
# reads of the database with lmdb alone, then with protobuf from the schema the wheel ships.
step="the quick start's tool command on two photographs, then the README's reads of its database"
echo "=== $step"
t=$SECONDS
user_python=$work/user/bin/python
mkdir -p "$work/run/photos/cat" "$work/run/photos/dog"
cd "$work/run"
"$user_python" -c "import PIL.Image
PIL.Image.new('CMYK', (40, 30)).save('photos/cat/p.jpg')
PIL.Image.new('RGBA', (20, 20), (200, 30, 10, 128)).save('photos/dog/q.png')"
command=$(sed -n 's/^ *\(python -m tembrix.dataset .*\)$/\1/p' "$root/docs/quickstart.rst")
[ "$(wc -l <<<"$command")" = 1 ] && [ -n "$command" ] \
    || { echo "docs/quickstart.rst: not one 'python -m tembrix.dataset' command"; exit 1; }
summary=$(PATH="$work/user/bin:$PATH" sh -ec "$command --quiet")
echo "$summary" | grep -q "records: 2 written, 2 in the database" || { echo "$summary"; exit 1; }
"$work/user/bin/tembrix-dataset" --version | grep -q "^tembrix-dataset "
readme_block 'lmdb.open("tiles.lmdb", subdir=False' >lmdb_read.py
protoc_line=$(readme_block "protoc --python_out")
readme_block "tembrix_io_pb2 import Datum" >protobuf_read.py
if command -v protoc >/dev/null; then
    quiet "$user_python" -m pip install --disable-pip-version-check protobuf
    (PATH="$work/user/bin:$PATH" sh -ec "$protoc_line")
fi
"$user_python" - <<'PY'
import os
import numpy
from tembrix.dataset import Records

with Records("tiles.lmdb") as records:
    assert records.classes == ["cat", "dog"], records.classes
    assert records.labels.tolist() == [0, 1], records.labels
    last = records[-1]
    assert last[0].startswith("dog/q.png:") and last[1].shape == (224, 224, 3), last[:2]
names = {}
exec(open("lmdb_read.py").read(), names)  # every record, the names of the last one left set
image, label, name, value = (names[key] for key in ("image", "label", "name", "value"))
assert name == "dog/q.png" and label == 1 and numpy.array_equal(image, last[1]), (name, label)
if os.path.exists("tembrix_io_pb2.py"):
    names = dict(value=value)
    exec(open("protobuf_read.py").read(), names)
    assert numpy.array_equal(names["image"], image) and names["datum"].label == label
    print("    Records, lmdb, and protobuf from the shipped schema read the records")
else:
    print("    Records and lmdb read the records (no protoc here: the protobuf read is not tried)")
PY
echo "    $command: in $((SECONDS - t))s"
cd "$root"

# The wheel must run where Debian's libprotobuf is not. The check hides the system's libraries;
# a copy of the wheel whose core.so asks for libprotobuf.so.32 (as wheels linking the system's
# runtime did) must fail it, or the check proves nothing.
step="the repaired wheel without the system's libprotobuf"
echo "=== $step"
quiet tools/check_portable.sh "$repaired" "$python"
step="a wheel needing the system's libprotobuf fails the same check"
echo "=== $step"
mkdir "$work/control"
(cd "$work/control" && "$venv_python" -m zipfile -e "$repaired" . &&
    patchelf --add-needed libprotobuf.so.32 tembrix/core.so &&
    "$venv_python" -m zipfile -c "$work/control.whl" tembrix tembrix-*.dist-info)
control=$work/$(basename "$repaired")
mv "$work/control.whl" "$control"
if tools/check_portable.sh "$control" "$python" >"$log" 2>&1; then
    cat "$log"
    echo "the check passed a wheel that needs the system's libprotobuf"
    exit 1
fi
grep -q "libprotobuf" "$log" || { cat "$log"; exit 1; }
: >"$log"

# The source distribution: CMake and a compiler are all it needs.
step="the sdist: python -m build --sdist, then pip install of it"
echo "=== $step"
t=$SECONDS
quiet "${pip[@]}" install build
quiet "$venv_python" -m build --sdist --no-isolation -o "$work/sdist" "$root"
quiet "${pip[@]}" uninstall -y tembrix
quiet "${pip[@]}" install --no-build-isolation "$work"/sdist/tembrix-*.tar.gz
(cd "$work/outside" && "$venv_python" -c "
import numpy, tembrix, tembrix.core as core
image = numpy.arange(48, dtype=numpy.uint8).reshape(4, 4, 3)
assert numpy.array_equal(core.datum_deserialize(core.datum_serialize(image))[0], image)
print('    tembrix %s from %s' % (tembrix.__version__, '$(basename "$work"/sdist/tembrix-*.tar.gz)'))")
echo "    built and installed in $((SECONDS - t))s"

step=""
echo "test_package: passed (pip install ., import, consumer, the README's install route, the wheel, the tool, portability, sdist) in $((SECONDS - start))s"
