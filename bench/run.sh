#!/usr/bin/env bash
# Builds the Release program and its benchmarks, then measures z80db against the
# floor of its job and beside its peers on this machine, each comparison side by
# side in one run (warm-up, then alternating pairs, medians throughout):
#   core    the formatting kernels and whole listings in memory, repeated
#   idle    a 256 MiB random input to a listing on tmpfs, against write_floor
#           writing as many bytes there from a hot buffer in 128 KiB writes:
#           wall time, and processor time (user + system) against the floor's;
#           beside them one_thread_bound, which reads the input and stores and
#           writes as much text as z80db but formats nothing: what z80db's one
#           thread cannot go below
#   busy    the same with one core kept busy by a spinning shell
#   peer    a 64 MiB random input to /dev/null, against xxd -i
#   small   a 4 KiB input converted, against cat of that file, per process
#   memory  peak resident memory for a 1 KiB, a 64 MiB and a 256 MiB input
# Needs hyperfine, xxd, python3, GNU time and the benchmark library
# (apt-get install hyperfine xxd time libbenchmark-dev); uses perf when present.
# RUNS (default 11) sets the number of alternating pairs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${RUNS:-11}

for tool in hyperfine xxd python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is missing" >&2; exit 1; }
done

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
z80db=$root/build/bench/z80db
floor=$root/build/bench/bench/write_floor
bound=$root/build/bench/bench/one_thread_bound

work=$(mktemp -d -p /dev/shm z80db-bench.XXXXXX)
spinner=
cleanup() {
    if [ -n "$spinner" ]; then kill "$spinner" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
head -c $((64 << 20)) /dev/urandom >r64.bin
head -c $((256 << 20)) /dev/urandom >r256.bin
head -c 4096 /dev/urandom >r4k.bin
head -c 1024 /dev/urandom >r1k.bin
"$z80db" r256.bin listing.z80
bytes=$(wc -c <listing.z80)
rm listing.z80

echo "== machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
# An idle machine shows a load average well under 1 here: anything above it
# competes with the measurements.
echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== formatting core"
"$root/build/bench/bench/format_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median|^-|Benchmark"

echo "== whole program (this takes several minutes)"
"$root/bench/alternate.py" "$runs" "$floor $bytes floor.z80" "$bound r256.bin $bytes bound.z80" \
    "$z80db r256.bin out.z80" >idle.txt
sh -c 'while :; do :; done' &
spinner=$!
"$root/bench/alternate.py" "$runs" "$floor $bytes floor.z80" "$z80db r256.bin out.z80" >busy.txt
kill "$spinner"
spinner=
hyperfine -N -w 1 -r 5 --export-json peer.json \
    "$z80db r64.bin /dev/null" "xxd -i r64.bin" >/dev/null
hyperfine -N -w 20 -r 300 --export-json small.json \
    "$z80db r4k.bin small.z80" "cat r4k.bin" >/dev/null

peak() {  # median peak RSS in KiB over five runs
    for _ in 1 2 3 4 5; do /usr/bin/time -f %M "$z80db" "$1" rss.z80 2>&1 >/dev/null; done |
        sort -n | sed -n 3p
}
rss_1k=$(peak r1k.bin)
rss_64m=$(peak r64.bin)
rss_256m=$(peak r256.bin)

python3 - "$rss_1k" "$rss_64m" "$rss_256m" <<'PY'
import json, sys

def medians(name):
    return [r["median"] for r in json.load(open(name))["results"]]

def lines(name):  # the floor's line first, z80db's last, from alternate.py
    return [line.split() for line in open(name).read().splitlines()[1:]]

floor, bound, z = lines("idle.txt")
print(f"idle    256 MiB to tmpfs:    z80db {z[0]:>9}  floor {floor[0]:>9}  "
      f"{z[1]:>6} the wall time (target at most 1.10x)")
print(f"        processor time:      z80db {z[2]:>9}  floor {floor[2]:>9}  "
      f"{z[3]:>6} the floor's (target at most 1.40x)")
print(f"bound   one thread, no formatting: {bound[0]:>9}  "
      f"{bound[1]:>6} the floor's wall time, {bound[3]} its processor time")
floor, z = lines("busy.txt")
print(f"busy    one core spinning:   z80db {z[0]:>9}  floor {floor[0]:>9}  "
      f"{z[1]:>6} the wall time (target at most 1.30x)")
z, xxd = medians("peer.json")
print(f"peer    64 MiB to /dev/null: z80db {z*1e3:7.1f}ms  xxd -i {xxd*1e3:7.1f}ms  "
      f"{xxd / z:6.1f}x the throughput (target at least 100x)")
z, cat = medians("small.json")
print(f"small   4 KiB:               z80db {z*1e6:7.0f}us  cat   {cat*1e6:7.0f}us  "
      f"{z / cat:6.2f}x the time (target at most 1.00x)")
small, mid, large = (int(a) for a in sys.argv[1:])
print(f"memory  peak RSS:            1 KiB {small} KiB, 64 MiB {mid} KiB, 256 MiB {large} KiB "
      f"(targets at most 4096 KiB, and the same for 64 and 256 MiB)")
PY

echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

if command -v perf >/dev/null && perf stat -e context-switches true >/dev/null 2>&1; then
    echo "== context switches and processor time, 256 MiB to tmpfs"
    perf stat -e task-clock,context-switches,cpu-migrations "$z80db" r256.bin out.z80 2>&1 |
        grep -E "task-clock|context-switches|cpu-migrations|elapsed"
fi
