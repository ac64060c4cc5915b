#!/usr/bin/env bash
# Start-up on a 4 KiB input, one process per conversion: two programs, each
# against the least that a process of its own linking needs for the job
# (bench/minimal.cpp: read the input, write as many bytes as the listing,
# close; built here with the linking that `file` finds in the program, and the
# program's hardening), and the two against each other. By default the two are
# the program of the Debian package, which loads the C library, and the static
# program of the Linux archives; any two builds can be compared, such as the
# program before and after a change. The four commands run in turn, run after
# run, the order turned by one each time, without a shell, each replacing the
# listing that its previous run left; for each run it takes the wall time and
# the processor time (user + system) of the process, and prints their medians
# and the medians of the ratios pair by pair, from runs side by side.
#   bench/startup.sh            the x86-64 programs of dist/ (cmake --workflow --preset dist)
#   bench/startup.sh FIRST SECOND
# RUNS runs of each (default 1000) after 50 of warm-up; BUSY=N keeps N processors
# busy meanwhile with `nice yes` (default 0). Needs a C++ compiler (CXX, default
# c++) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${RUNS:-1000} busy=${BUSY:-0}
work=$(mktemp -d -p /dev/shm z80db-startup.XXXXXX 2>/dev/null || mktemp -d)
busy_pids=()
cleanup() {
    for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

if [ $# = 2 ]; then
    first=$(realpath "$1") second=$(realpath "$2")
else
    version=$(sed -n 's/^project(z80db VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
    dpkg-deb -x "dist/z80db_${version}_amd64.deb" "$work/deb"
    tar -xzf "dist/z80db-${version}-linux-x86_64.tar.gz" -C "$work"
    first=$work/deb/usr/bin/z80db
    second=$work/z80db-${version}-linux-x86_64/bin/z80db
fi

# The minimal program, linked as program $1 is: a static PIE, a static program
# at a fixed address, or a PIE that loads the C library and has the C++ runtime
# linked in; with the program's hardening.
build_minimal() {
    local kind flags
    kind=$(file -L "$1")
    case $kind in
    *static-pie*) flags=(-fPIE -static-pie) ;;
    *"statically linked"*) flags=(-fno-pie -no-pie -static) ;;
    *"dynamically linked"*) flags=(-fPIE -pie -static-libstdc++ -static-libgcc) ;;
    *) echo "startup.sh: cannot tell how $1 is linked: $kind" >&2; exit 1 ;;
    esac
    "${CXX:-c++}" -std=c++20 -O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 \
        -Wl,-z,relro,-z,now "${flags[@]}" -o "$2" "$root/bench/minimal.cpp"
    echo "== $2: ${flags[*]}; $(file -L "$2" | sed 's/.*ELF/ELF/; s/, BuildID[^,]*//')"
}
echo "== first: $first"
build_minimal "$first" "$work/minimal-first"
echo "== second: $second"
build_minimal "$second" "$work/minimal-second"

cd "$work"
head -c 4096 /dev/urandom >r4k.bin
"$second" r4k.bin second.z80
bytes=$(stat -c %s second.z80)
for _ in $(seq 1 "$busy"); do
    nice yes >/dev/null &
    busy_pids+=($!)
done
echo "== $(nproc) processors, $busy kept busy; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$runs" "$bytes" "$first" "$second" <<'PY'
import os, statistics, sys, time
runs, nbytes, first, second = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
commands = {
    "minimal first": ["./minimal-first", "r4k.bin", nbytes, "minimal-first.z80"],
    "z80db first": [first, "r4k.bin", "first.z80"],
    "minimal second": ["./minimal-second", "r4k.bin", nbytes, "minimal-second.z80"],
    "z80db second": [second, "r4k.bin", "second.z80"],
}
names = list(commands)
wall = {n: [] for n in names}
cpu = {n: [] for n in names}
def run(argv):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"startup.sh: {' '.join(argv)} failed")
    return elapsed, usage.ru_utime + usage.ru_stime
warmup = 50
for i in range(warmup + runs):
    turn = i % len(names)
    for name in names[turn:] + names[:turn]:
        w, c = run(commands[name])
        if i >= warmup:
            wall[name].append(w)
            cpu[name].append(c)
print(f"{'':16} {'wall':>9} {'processor':>10}")
for n in names:
    print(f"{n:16} {statistics.median(wall[n]) * 1e6:7.0f} us {statistics.median(cpu[n]) * 1e6:7.0f} us")
def ratio(a, b, times):
    return statistics.median(x / y for x, y in zip(times[a], times[b]) if y > 0)
for a, b in [("z80db first", "minimal first"), ("z80db second", "minimal second"),
             ("z80db second", "z80db first")]:
    print(f"{a} / {b}: wall {ratio(a, b, wall):.2f}x, processor {ratio(a, b, cpu):.2f}x")
PY
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
cmp first.z80 second.z80
cmp minimal-first.z80 minimal-second.z80
