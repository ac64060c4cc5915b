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
# It ends with one line per target, hit or miss (bench/summary.py), after a
# warning, with the load average, when other work ran on the machine while it
# measured: processor time that neither this script nor its programs took.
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

# Processor time in clock ticks: the whole machine's (user, nice, system, irq,
# softirq and steal time: all but idle), and this script's with the programs
# it waited for.
machine_ticks() { awk '/^cpu /{print $2 + $3 + $4 + $7 + $8 + $9; exit}' /proc/stat; }
own_ticks() { sed 's/.*) //' "/proc/$$/stat" | awk '{print $12 + $13 + $14 + $15}'; }
start_machine=$(machine_ticks) start_own=$(own_ticks) start_time=$EPOCHREALTIME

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
wait "$spinner" 2>/dev/null || true  # so that its processor time counts as this script's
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

if command -v perf >/dev/null && perf stat -e context-switches true >/dev/null 2>&1; then
    echo "== context switches and processor time, 256 MiB to tmpfs"
    perf stat -e task-clock,context-switches,cpu-migrations "$z80db" r256.bin out.z80 2>&1 |
        grep -E "task-clock|context-switches|cpu-migrations|elapsed"
fi

other=$(($(machine_ticks) - start_machine - ($(own_ticks) - start_own)))
seconds=$(awk -v a="$start_time" -v b="$EPOCHREALTIME" 'BEGIN {print b - a}')
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== load average after: $load"
echo "== results"
python3 "$root/bench/summary.py" "$work" "$rss_1k" "$rss_64m" "$rss_256m" "$other" "$seconds" "$load"
