#!/usr/bin/env bash
# What the program needs of the system it runs on, read from its ELF headers.
#   program_linking.sh READELF PROGRAM static
#       nothing: no interpreter, no shared library; it runs on any Linux of its
#       processor, from a busybox container to a distribution of any age
#   program_linking.sh READELF PROGRAM glibc NEWEST
#       the C library alone (the C++ runtime is linked in), at no symbol version
#       newer than NEWEST: 2.35 is Ubuntu 22.04's, the oldest the packages are for
set -euo pipefail
readelf=$1 program=$2 mode=$3

headers=$("$readelf" --program-headers --wide "$program")
dynamic=$("$readelf" --dynamic --wide "$program")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")

case $mode in
static)
    if grep -q INTERP <<<"$headers"; then
        echo "$program names an interpreter:"
        grep -A1 INTERP <<<"$headers"
        exit 1
    fi
    if [ -n "$needed" ]; then
        echo "$program needs shared libraries:" $needed
        exit 1
    fi
    echo "$program: no interpreter, no shared library"
    ;;
glibc)
    limit=$4
    # The C library, and the dynamic loader by its name on each processor
    # (ld-linux-x86-64.so.2, ld-linux-armhf.so.3, ld64.so.1 on s390x).
    if others=$(grep -Ev '^(libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|ld(64)?\.so\.[0-9]+)$' <<<"$needed"); then
        echo "$program needs libraries beside the C library:" $others
        exit 1
    fi
    versions=$("$readelf" --version-info --wide "$program" |
               grep -o 'Name: GLIBC_[0-9.]*' | sed 's/Name: GLIBC_//' | sort -uV)
    newest=$(tail -n 1 <<<"$versions")
    if [ -z "$newest" ]; then
        echo "$program names no GLIBC_ symbol version: is it linked with glibc?"
        exit 1
    fi
    if [ "$(printf '%s\n%s\n' "$newest" "$limit" | sort -V | tail -n 1)" != "$limit" ]; then
        echo "$program needs glibc $newest, newer than $limit, for:"
        "$readelf" --dyn-syms --wide "$program" | grep "GLIBC_$newest" || true
        exit 1
    fi
    echo "$program needs" $needed "at glibc $newest at most"
    ;;
*)
    echo "program_linking.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
