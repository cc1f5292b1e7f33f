#!/usr/bin/env bash
# Prints the compilers for portable wheels: zig's clang (the ziglang package, tools/setup.sh)
# compiling against glibc 2.17 and linking its own libc++ statically (hidden by core.so's
# version script), so that the wheels are manylinux_2_17, built on this machine without
# containers. Writes two wrappers into build/zig and prints `CC=... CXX=...` for `env`.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$PWD/build/venv/py3/bin/python
target=x86_64-linux-gnu.2.17
mkdir -p build/zig/include
# Python 3.8's Python.h includes <crypt.h>, which zig's glibc leaves to libcrypt; nothing here
# calls crypt(), so an empty header, searched last, stands in.
echo "/* Python 3.8's Python.h includes this; nothing of it is used. */" >build/zig/include/crypt.h
for tool in cc c++; do
    printf '#!/bin/sh\nexec "%s" -m ziglang %s -target %s -idirafter "%s" "$@"\n' \
        "$python" "$tool" "$target" "$PWD/build/zig/include" >"build/zig/$tool"
    chmod +x "build/zig/$tool"
done
echo "CC=$PWD/build/zig/cc CXX=$PWD/build/zig/c++"
