#!/usr/bin/env bash
# What putting a listing in place costs, on the machine's own disk (a folder
# beside this clone, or OUTDIR) and on tmpfs (/dev/shm), side by side in one run:
#   flush   a 4 KiB input converted over an existing listing, per process:
#           z80db against the same program built without its flush to the
#           disk (z80db_no_flush), so that the difference is the flush alone
#   large   a 280 MiB input (a 1.2 GB listing) as a new file, replacing an
#           existing listing by rename, and copied into one that has a second
#           name (which a rename would split off)
# Needs hyperfine (apt-get install hyperfine). RUNS (default 5) sets the runs of
# the large cases. AS_USER (a user name; run as root) runs every conversion as
# that ordinary user, through setpriv, in folders of that user's: how an
# everyday `make` run as yourself replaces its outputs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${RUNS:-5}
command -v hyperfine >/dev/null || { echo "bench/output_costs.sh: hyperfine is missing" >&2; exit 1; }

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
z80db=$root/build/bench/z80db
no_flush=$root/build/bench/bench/z80db_no_flush

disk=$(mktemp -d -p "${OUTDIR:-$root/build}" z80db-costs.XXXXXX)
shm=$(mktemp -d -p /dev/shm z80db-costs.XXXXXX)
trap 'rm -rf "$disk" "$shm"' EXIT
if [ -n "${AS_USER:-}" ]; then
    uid=$(id -u "$AS_USER") gid=$(id -g "$AS_USER")
    chown "$uid:$gid" "$disk" "$shm"
    chmod 755 "$disk" "$shm"
    # The programs where that user can reach them.
    cp "$z80db" "$no_flush" "$shm/"
    z80db="setpriv --reuid=$uid --regid=$gid --clear-groups $shm/z80db"
    no_flush="setpriv --reuid=$uid --regid=$gid --clear-groups $shm/z80db_no_flush"
    echo "== every conversion run as $AS_USER"
fi
head -c 4096 /dev/urandom >"$shm/r4k.bin"
head -c $((280 << 20)) /dev/urandom >"$shm/r280.bin"

echo "== machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for where in "$disk" "$shm"; do
    echo "== flush, 4 KiB over an existing listing, in $(df --output=fstype "$where" | tail -1)"
    $z80db "$shm/r4k.bin" "$where/small.z80"
    hyperfine -N -w 20 -r 200 --export-json "$shm/flush.json" \
        "$z80db $shm/r4k.bin $where/small.z80" "$no_flush $shm/r4k.bin $where/small.z80" >/dev/null
    python3 - "$shm/flush.json" <<'PY'
import json, sys
with_flush, without = (r["median"] for r in json.load(open(sys.argv[1]))["results"])
print(f"   with the flush {with_flush*1e6:8.0f} us, without {without*1e6:8.0f} us: "
      f"{(with_flush - without)*1e6:+.0f} us a run, {with_flush / without:.2f}x")
PY
done

for where in "$disk" "$shm"; do
    echo "== 1.2 GB listing, in $(df --output=fstype "$where" | tail -1), medians of $runs runs"
    rm -f "$where/big.z80" "$where/other.z80"
    hyperfine -N -r "$runs" --export-json "$shm/large.json" \
        --prepare "rm -f $where/big.z80" "$z80db $shm/r280.bin $where/big.z80" \
        --prepare "true" "$z80db $shm/r280.bin $where/big.z80" \
        --prepare "ln -f $where/big.z80 $where/other.z80" "$z80db $shm/r280.bin $where/big.z80" \
        >/dev/null
    python3 - "$shm/large.json" <<'PY'
import json, sys
new, renamed, copied = (r for r in json.load(open(sys.argv[1]))["results"])
for name, r in (("new file", new), ("replaced by rename", renamed), ("copied in", copied)):
    print(f"   {name:20} {r['median']:7.2f} s  (user {r['user']:.2f} s, system {r['system']:.2f} s)"
          f"  {r['median'] / new['median']:.2f}x the new file's")
PY
    rm -f "$where/big.z80" "$where/other.z80"
done
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
