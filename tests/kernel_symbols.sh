#!/usr/bin/env bash
# A kernel compiled for its own instruction set defines no code that other files
# may share: of its code, only its entry point, format_lines_<kernel>, has
# external linkage. An inline function or a template instantiation defined there
# too would be merged by the linker with the copies of the files compiled
# without that instruction set, and the copy kept for the whole program might be
# this one, which stops with an illegal instruction on processors without it.
# Usage: kernel_symbols.sh NM KERNEL OBJECT...
set -euo pipefail
nm=$1 kernel=$2
shift 2
entry="z80db::detail::format_lines_$kernel("
# Code symbols that other files can reach: T (text), W (weak), i (indirect).
code=$("$nm" -g --defined-only -C "$@" | sed -n 's/^[0-9a-fA-F]* *[TWi] //p')
if ! grep -qF "$entry" <<<"$code"; then
    echo "the $kernel kernel's objects do not define its entry point ${entry}...)"
    exit 1
fi
if others=$(grep -vF "$entry" <<<"$code"); then
    echo "the $kernel kernel's objects define code that other files may share:"
    echo "$others"
    exit 1
fi
