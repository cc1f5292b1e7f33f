#!/usr/bin/env bash
# Builds the protobuf runtime that core.so carries privately: libprotobuf, as a
# position-independent static library whose symbols are all hidden, of the same release as
# Debian's protoc (the generated code checks that it matches its runtime). Linked into core.so,
# it shares its descriptor pool with no other library of the process, so a second registration
# of tembrix_io.proto (another copy of the schema linked against the system's libprotobuf, a
# second core.so) no longer aborts the process.
#
# A quick no-op when the prefix already holds a build made with the same options; with
# --check, only says (by its status) whether it does.
#
#   TEMBRIX_PROTOBUF_SOURCE  an unpacked protobuf source tree to build; default: Debian's source
#                            package, fetched once with `apt-get source` into build/protobuf/src
#   TEMBRIX_PROTOBUF_PREFIX  where the library and headers are installed; default
#                            build/protobuf/<version> (CMakeLists.txt looks there by default)
#   TEMBRIX_PROTOBUF_PROTOC  1: build protoc too, into the prefix's bin/ (where no protoc of
#                            this release is installed, as in the manylinux images)
#   CC, CXX                  the compilers, as CMake reads them
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=3.21.12
prefix=${TEMBRIX_PROTOBUF_PREFIX:-$root/build/protobuf/$version}
source_dir=${TEMBRIX_PROTOBUF_SOURCE:-}
jobs=$(nproc 2>/dev/null || echo 2)

# Everything that shapes the library; a prefix built with other options is built again.
options=(
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DCMAKE_CXX_VISIBILITY_PRESET=hidden
    -DCMAKE_VISIBILITY_INLINES_HIDDEN=ON
    -Dprotobuf_BUILD_SHARED_LIBS=OFF
    -Dprotobuf_BUILD_TESTS=OFF
    -Dprotobuf_BUILD_CONFORMANCE=OFF
    -Dprotobuf_BUILD_EXAMPLES=OFF
    -Dprotobuf_BUILD_PROTOC_BINARIES=$([ "${TEMBRIX_PROTOBUF_PROTOC:-0}" = 1 ] && echo ON || echo OFF)
    -Dprotobuf_BUILD_LIBPROTOC=$([ "${TEMBRIX_PROTOBUF_PROTOC:-0}" = 1 ] && echo ON || echo OFF)
    # gzip streams are the only use of zlib in the library, and the module uses none.
    -Dprotobuf_WITH_ZLIB=OFF
)
stamp="$version ${CXX:-c++} ${options[*]}"
built() {
    [ -f "$prefix/lib/libprotobuf.a" ] && [ "$(cat "$prefix/.tembrix-build" 2>/dev/null)" = "$stamp" ]
}
# --check: only whether the prefix holds such a build.
if [ "${1:-}" = --check ]; then built; exit; fi
built && exit 0
# One build at a time into a prefix; whoever waited finds it done.
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
built && exit 0

# Debian's source package of the installed release (its patches applied by dpkg-source), through
# an apt configuration of its own: the machine's sources gain no deb-src entries.
fetch_source() {
    local sources=$root/build/protobuf/src
    local apt=$sources/apt
    command -v dpkg-source >/dev/null || {
        echo "build_protobuf: apt-get source needs dpkg-source (Debian package dpkg-dev)" >&2
        exit 1
    }
    mkdir -p "$apt/lists/partial" "$apt/parts"
    # The source indexes of the repositories the machine installs binaries from.
    apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
            'Created-By: Packages' | sort -u \
        | while read -r uri release component; do
            echo "deb-src $uri $release $component"
        done >"$apt/sources.list"
    [ -s "$apt/sources.list" ] || {
        echo "build_protobuf: apt knows no Debian repository to fetch the source from" >&2
        exit 1
    }
    local apt_options=(-o "Dir::Etc::SourceList=$apt/sources.list"
        -o "Dir::Etc::SourceParts=$apt/parts" -o "Dir::State::Lists=$apt/lists")
    # apt's download user cannot write into the tree; root downloads itself, without a warning.
    if [ "$(id -u)" = 0 ]; then
        apt_options+=(-o APT::Sandbox::User=root)
    fi
    echo "build_protobuf: fetching Debian's protobuf source package"
    local log=$sources/fetch.log
    # The Debian revision of the installed headers and protoc when the mirror still has it.
    local installed
    installed=$(dpkg-query -W -f='${source:Version}' libprotobuf-dev 2>/dev/null || true)
    if ! (
        cd "$sources"
        apt-get "${apt_options[@]}" update -qq
        apt-get "${apt_options[@]}" source -qq "protobuf${installed:+=$installed}" \
            || apt-get "${apt_options[@]}" source -qq protobuf
    ) >"$log" 2>&1; then
        tail -20 "$log"
        echo "build_protobuf: apt-get source protobuf failed" >&2
        exit 1
    fi
    rm -f "$sources"/protobuf_*
    source_dir=$sources/protobuf-$version
    [ -f "$source_dir/CMakeLists.txt" ] || {
        echo "build_protobuf: the source package is not protobuf $version:" \
            "$(ls -d "$sources"/protobuf-* 2>/dev/null)" >&2
        exit 1
    }
}

if [ -z "$source_dir" ]; then
    source_dir=$root/build/protobuf/src/protobuf-$version
    [ -f "$source_dir/CMakeLists.txt" ] || fetch_source
fi
[ -f "$source_dir/CMakeLists.txt" ] || {
    echo "build_protobuf: $source_dir holds no protobuf source (no CMakeLists.txt)" >&2
    exit 1
}
# The release the source declares must be protoc's: the generated code requires it.
declared=$(sed -n 's/^#define GOOGLE_PROTOBUF_VERSION \([0-9]*\).*/\1/p' \
    "$source_dir/src/google/protobuf/stubs/common.h")
IFS=. read -r major minor patch <<<"$version"
if [ "$declared" != "$((major * 1000000 + minor * 1000 + patch))" ]; then
    echo "build_protobuf: $source_dir is release $declared, not $version" >&2
    exit 1
fi

echo "build_protobuf: building libprotobuf $version (static, position-independent," \
    "hidden symbols) into $prefix"
start=$SECONDS
build_dir=$prefix.build
rm -rf "$build_dir" "$prefix"
cmake -S "$source_dir" -B "$build_dir" "${options[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
    >"$build_dir.log" 2>&1 || { cat "$build_dir.log"; exit 1; }
# libprotobuf-lite comes along: protobuf's install rules expect it.
cmake --build "$build_dir" -j "$jobs" >>"$build_dir.log" 2>&1 \
    && cmake --install "$build_dir" >>"$build_dir.log" 2>&1 \
    || { tail -40 "$build_dir.log"; exit 1; }
echo "$stamp" >"$prefix/.tembrix-build"
rm -rf "$build_dir" "$build_dir.log"
echo "build_protobuf: done in $((SECONDS - start))s"
