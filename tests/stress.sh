#!/usr/bin/env bash
# Streams more than 4 GiB through a pipe into z80db and checks that the grouping
# holds past 2^32 bytes: the line count, the last line, and memory that stays flat.
# Takes a minute or two; not part of the test suite.
#
# usage: tests/stress.sh [path/to/z80db]    (default: build/release/z80db)
set -euo pipefail
cd "$(dirname "$0")/.."
z80db=${1:-build/release/z80db}
[ -x "$z80db" ] || cmake --workflow --preset release >/dev/null

# 2^32 + 13 bytes of a pattern that repeats every 256 bytes (0, 1, ..., 255), so
# the byte at offset i is i mod 256 and the last thirteen are 0 to 12.
size=$(( (1 << 32) + 13 ))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 -c "import sys; sys.stdout.buffer.write(bytes(range(256)) * 4096)" >"$work/block"

# The input: 4096 blocks of 1 MiB, then the first 13 bytes of one more.
input() {
    local blocks=$1 rest=$2
    for ((i = 0; i < blocks; i++)); do cat "$work/block"; done
    head -c "$rest" "$work/block"
}

/usr/bin/time -f %M -o "$work/rss" "$z80db" /dev/stdin /dev/stdout < <(input 4096 13) |
    tee >(tail -n 1 >"$work/last") | wc -l >"$work/lines"
wait

# The same through pipes for 64 MiB, enough to use every buffer: memory must not
# grow beyond that with the input's length. How much of the text buffer a run
# touches depends on the sizes the pipe's reads happen to give, a few hundred KiB
# either way; a leak of 16 bytes a block would already add a MiB here.
/usr/bin/time -f %M -o "$work/mid-rss" "$z80db" /dev/stdin /dev/stdout < <(input 64 0) >/dev/null

lines=$(cat "$work/lines")
last=$(cat "$work/last")
rss=$(cat "$work/rss")
want_lines=$(( 1 + (size + 7) / 8 ))
want_last=$'\tdb\t#8,#9,#a,#b,#c'
echo "lines: $lines (want $want_lines)"
echo "last line: $(printf '%q' "$last") (want $(printf '%q' "$want_last"))"
mid_rss=$(cat "$work/mid-rss")
echo "peak RSS: $rss KiB (for 64 MiB of input: $mid_rss KiB)"
status=0
[ "$lines" -eq "$want_lines" ] || { echo "FAIL: line count"; status=1; }
[ "$last" = "$want_last" ] || { echo "FAIL: last line"; status=1; }
[ "$rss" -le 4096 ] && [ "$rss" -le $((mid_rss + 1024)) ] || { echo "FAIL: memory grew"; status=1; }
[ $status -eq 0 ] && echo "stress: passed"
exit $status
