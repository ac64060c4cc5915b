#!/usr/bin/env bash
# Installs this build into a fresh prefix, then builds and runs a consumer
# program against the installed library: as a CMake project that finds it with
# find_package(z80db CONFIG), or with the flags pkg-config gives for z80db.
# Exits 77 (skipped) for pkg-config when pkg-config is not installed.
#
# usage: tests/consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX_COMPILER "CXX_FLAGS" cmake|pkg-config
#            ["TOOLCHAIN_FILE" [EMULATOR...]]
# A cross build passes its toolchain file, and the emulator that runs its programs.
set -euo pipefail
build=$1 source=$2 compiler=$3 flags=$4 how=$5 toolchain=${6:-}
shift $(($# < 6 ? $# : 6))
if [ "$how" = pkg-config ] && ! command -v pkg-config >/dev/null; then
    echo "pkg-config is not installed: skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
mkdir "$work/build"
if [ "$how" = pkg-config ]; then
    # The library folder is lib, or lib/<multiarch triplet> on Debian.
    PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name z80db.pc)")
    export PKG_CONFIG_PATH
    # shellcheck disable=SC2046,SC2086 # the flags are lists of words
    "$compiler" $flags -std=c++20 -o "$work/build/consumer" "$source/main.cpp" \
        $(pkg-config --cflags --libs z80db)
else
    cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
        -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_CXX_FLAGS="$flags" \
        ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >/dev/null
    cmake --build "$work/build" >/dev/null
fi
actual=$("$@" "$work/build/consumer")
expected=$'; Original Datas : memory\n\tdb\t#0,#a,#10,#7f,#80,#ff,#1,#2\n\tdb\t#3'
if [ "$actual" != "$expected" ]; then
    printf 'consumer printed:\n%s\n' "$actual"
    exit 1
fi
echo "consumer: found with $how, built and ran against the installed library"
