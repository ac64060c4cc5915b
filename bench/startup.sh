#!/usr/bin/env bash
# Start-up of the static program of the Linux archives against the program of
# the Debian package, which loads the C library, on a 4 KiB input, one process
# per conversion. Side by side: ROUNDS rounds (default 9) of hyperfine -N, each
# timing both, RUNS runs each (default 300) after a warm-up, the order swapped
# from round to round; it prints each round's medians and their ratio, then the
# median of the ratios.
#   bench/startup.sh            the x86-64 programs of dist/ (cmake --workflow --preset dist)
#   bench/startup.sh DYNAMIC STATIC
# Needs hyperfine and python3 (apt-get install hyperfine python3).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-9} runs=${RUNS:-300}
work=$(mktemp -d -p /dev/shm z80db-startup.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ $# = 2 ]; then
    dynamic=$(realpath "$1") static=$(realpath "$2")
else
    version=$(sed -n 's/^project(z80db VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
    dpkg-deb -x "dist/z80db_${version}_amd64.deb" "$work/deb"
    tar -xzf "dist/z80db-${version}-linux-x86_64.tar.gz" -C "$work"
    dynamic=$work/deb/usr/bin/z80db
    static=$work/z80db-${version}-linux-x86_64/bin/z80db
fi
cd "$work"
head -c 4096 /dev/urandom >r4k.bin
echo "== $(nproc) processors, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
        order=("$dynamic r4k.bin dynamic.z80" "$static r4k.bin static.z80")
    else
        order=("$static r4k.bin static.z80" "$dynamic r4k.bin dynamic.z80")
    fi
    hyperfine -N -w 30 -r "$runs" --export-json "round$round.json" "${order[@]}" >/dev/null
done
cmp dynamic.z80 static.z80
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$rounds" "$dynamic" "$static" <<'PY'
import json, statistics, sys
rounds, dynamic, static = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ratios, dyn_all, sta_all = [], [], []
for r in range(1, rounds + 1):
    results = json.load(open(f"round{r}.json"))["results"]
    med = {res["command"].split()[0]: statistics.median(res["times"]) for res in results}
    d, s = med[dynamic], med[static]
    dyn_all.append(d); sta_all.append(s); ratios.append(s / d)
    print(f"round {r}: dynamic {d*1e6:6.0f} us  static {s*1e6:6.0f} us  static/dynamic {s/d:.2f}x")
print(f"median: dynamic {statistics.median(dyn_all)*1e6:.0f} us, static {statistics.median(sta_all)*1e6:.0f} us, "
      f"static/dynamic {statistics.median(ratios):.2f}x (rounds from {min(ratios):.2f}x to {max(ratios):.2f}x)")
PY
