#!/usr/bin/env bash
# Installs whatever the build, the tests and the demo need and is missing: Debian packages with
# apt-get, Python packages with each interpreter's pip. A quick no-op when all is present.
set -euo pipefail
PY3=${PY3:?} PY27=${PY27:?}

# --- Debian packages -----------------------------------------------------------------------
missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
command -v cmake >/dev/null || missing+=(cmake)
command -v protoc >/dev/null || missing+=(protobuf-compiler)
[ -e /usr/include/google/protobuf/message.h ] || missing+=(libprotobuf-dev)
[ -e /usr/include/zlib.h ] || missing+=(zlib1g-dev)
command -v clang++ >/dev/null || missing+=(clang)
# libFuzzer and the sanitizers' runtime for clang.
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null \
    || missing+=(libclang-rt-14-dev)
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# --- Python packages -----------------------------------------------------------------------
# Each entry: module to import, then the pip requirement that provides it. A check expression
# may follow the module after a colon (evaluated with the module imported).
py3_packages=(
    "numpy:int(numpy.__version__.split('.')[0]) >= 2" "numpy>=2"
    "pytest" "pytest"
    "google.protobuf" "protobuf"
    "cv2" "opencv-python-headless"
    "skimage" "scikit-image"
    "lmdb" "lmdb"
    "matplotlib" "matplotlib"
    "tqdm" "tqdm"
    "distributed" "dask[distributed]"
)
py27_packages=(
    "numpy:numpy.__version__ == '1.16.6'" "numpy==1.16.6"
    "pytest" "pytest==4.6.11"
    "google.protobuf" "protobuf==3.17.3"
)

# Prints the requirements whose module is missing or fails its check.
missing_requirements() {
    local python=$1; shift
    "$python" - "$@" <<'PY'
import importlib, sys
args = sys.argv[1:]
for spec, requirement in zip(args[0::2], args[1::2]):
    module, _, check = spec.partition(':')
    try:
        globals()[module] = importlib.import_module(module)
        ok = eval(check) if check else True
    except Exception:
        ok = False
    if not ok:
        print(requirement)
PY
}

install_py3() {
    local needed
    needed=$(missing_requirements "$PY3" "${py3_packages[@]}")
    [ -z "$needed" ] && return
    echo "setup: installing for $("$PY3" --version 2>&1): $needed"
    # shellcheck disable=SC2086
    "$PY3" -m pip install -q --disable-pip-version-check $needed
}

# Python 2.7's pip is old; when it cannot resolve a package, fetch the 2.7 wheel with
# Python 3's pip and install that file.
install_py27() {
    local needed
    needed=$(missing_requirements "$PY27" "${py27_packages[@]}")
    [ -z "$needed" ] && return
    echo "setup: installing for Python 2.7: $needed"
    # shellcheck disable=SC2086
    if ! "$PY27" -m pip install -q --disable-pip-version-check $needed; then
        local wheels
        wheels=$(mktemp -d)
        # shellcheck disable=SC2086
        "$PY3" -m pip download -q --only-binary=:all: --python-version 2.7 --implementation cp \
            --abi cp27mu --platform manylinux1_x86_64 -d "$wheels" $needed
        "$PY27" -m pip install -q --disable-pip-version-check "$wheels"/*.whl
        rm -rf "$wheels"
    fi
}

install_py3
if [ -x "$PY27" ]; then
    install_py27
fi
