#!/usr/bin/env bash
# Configures and builds one CMake tree quietly: the output goes to <build dir>.log and is shown
# only when a step fails; one line says what was built.
#
#   tools/cmake_build.sh BUILD_DIR PACKAGE_DIR PYTHON [CMAKE_ARGS...]
#
# PACKAGE_DIR and PYTHON may be empty (the fuzz targets need neither). SOURCE_DIR names another
# source tree than the repository's.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1 package_dir=$2 python=$3
shift 3
args=(-S "${SOURCE_DIR:-.}" -B "$build_dir")
[ -n "$package_dir" ] && args+=(-DTEMBRIX_PACKAGE_DIR="$package_dir")
[ -n "$python" ] && args+=(-DTEMBRIX_PYTHON="$python")
log=$build_dir.log
mkdir -p "$(dirname "$build_dir")"
start=$SECONDS
if ! cmake "${args[@]}" "$@" >"$log" 2>&1 || ! cmake --build "$build_dir" -j 2 >>"$log" 2>&1; then
    cat "$log"
    echo "build: $build_dir FAILED (log: $log)"
    exit 1
fi
built=${package_dir:-$build_dir}
echo "build: ${built#$PWD/} ($((SECONDS - start)) s)"
