#!/usr/bin/env bash
# The system calls the program makes for its outputs, traced with strace while
# it makes a new output, replaces one, writes into a hard-linked one and
# follows a symbolic link to one.
#   system_calls.sh PROGRAM portable
#       none of Linux's own calls: the program built without them makes the
#       calls a system without them has, and nothing else
#   system_calls.sh PROGRAM linux
#       the program built with them uses them (which shows that the check
#       above would see them)
# Exits 77 (skipped) without strace, or where strace cannot trace.
set -euo pipefail
program=$1 mode=$2

command -v strace >/dev/null || { echo "strace is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
strace -f -o /dev/null true 2>/dev/null || { echo "strace cannot trace here"; exit 77; }

head -c 5000 /dev/urandom >"$work/in.bin"
echo old >"$work/replaced.z80"
echo old >"$work/linked.z80"
ln "$work/linked.z80" "$work/second-name.z80"
echo old >"$work/target.z80"
ln -s target.z80 "$work/link.z80"

trace=$work/trace
for output in new.z80 replaced.z80 linked.z80 link.z80; do
    strace -f -qq -o "$trace.$output" "$program" "$work/in.bin" "$work/$output"
    cmp -s <(tail -n +2 "$work/$output") <(tail -n +2 "$work/new.z80") ||
        { echo "the listing in $output differs from the one in new.z80"; exit 1; }
done
cat "$trace".* >"$trace"

# Linux's own calls for files, as strace shows them: by name, or by a flag or
# path that only Linux has.
linux_calls='^[0-9 ]*(copy_file_range|fallocate|statx|fdatasync|f?(get|set|list|remove)xattr|renameat2|splice|sendfile)\(|O_TMPFILE|O_PATH|FS_IOC_|"/proc/'
found=$(grep -E "$linux_calls" "$trace" || true)
case $mode in
portable)
    if [ -n "$found" ]; then
        echo "the program built without Linux's own calls makes them:"
        echo "$found"
        exit 1
    fi
    echo "none of Linux's own calls in $(wc -l <"$trace") lines of trace"
    ;;
linux)
    if [ -z "$found" ]; then
        echo "no Linux call seen: the check for them would see none either"
        exit 1
    fi
    echo "Linux's own calls seen, as expected:"
    grep -oE "$linux_calls" <<<"$found" | sort | uniq -c
    ;;
esac
