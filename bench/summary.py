#!/usr/bin/env python3
"""Prints the figures of a run of bench/run.sh from the files it left in its
working folder, then one line per target, hit or miss, and before them a
warning when other work ran on the machine while it measured.

usage: summary.py FOLDER RSS_1K RSS_64M RSS_256M OTHER_TICKS SECONDS LOADAVG
  FOLDER     holds idle.txt and busy.txt (from alternate.py), peer.json and
             small.json (from hyperfine)
  RSS_*      peak resident memory in KiB for the 1 KiB, 64 MiB, 256 MiB inputs
  OTHER_TICKS processor time, in clock ticks, that the machine spent on work
             other than the benchmark's own processes while it measured
  SECONDS    how long it measured
  LOADAVG    the load averages at the end, as /proc/loadavg shows them
"""
import json
import os
import sys

# Other work that took more than this share of one processor, on average,
# over the measurements is worth a warning: the wall times moved with it.
OTHER_WORK_LIMIT = 0.05
# Peak memory is flat when four times the input takes at most this much more.
FLAT_LIMIT = 1.25


def medians(name):
    with open(name) as f:
        return [r["median"] for r in json.load(f)["results"]]


def lines(name):
    """alternate.py's lines, the floor's first, z80db's last."""
    with open(name) as f:
        return [line.split() for line in f.read().splitlines()[1:]]


def ratio(text):
    return float(text.rstrip("x"))


def main():
    folder = sys.argv[1]
    rss_1k, rss_64m, rss_256m = (int(a) for a in sys.argv[2:5])
    other_ticks, seconds = float(sys.argv[5]), float(sys.argv[6])
    load = sys.argv[7]
    os.chdir(folder)

    floor, bound, z = lines("idle.txt")
    idle_wall, idle_cpu = ratio(z[1]), ratio(z[3])
    print(f"idle    256 MiB to tmpfs:    z80db {z[0]:>9}  floor {floor[0]:>9}  "
          f"{z[1]:>6} the wall time (target at most 1.10x)")
    print(f"        processor time:      z80db {z[2]:>9}  floor {floor[2]:>9}  "
          f"{z[3]:>6} the floor's (target at most 1.40x)")
    print(f"bound   one thread, no formatting: {bound[0]:>9}  "
          f"{bound[1]:>6} the floor's wall time, {bound[3]} its processor time")
    floor, z = lines("busy.txt")
    busy_wall = ratio(z[1])
    print(f"busy    one core spinning:   z80db {z[0]:>9}  floor {floor[0]:>9}  "
          f"{z[1]:>6} the wall time (target at most 1.30x)")
    z, xxd = medians("peer.json")
    peer = xxd / z
    print(f"peer    64 MiB to /dev/null: z80db {z*1e3:7.1f}ms  xxd -i {xxd*1e3:7.1f}ms  "
          f"{peer:6.1f}x the throughput (target at least 100x)")
    z, cat = medians("small.json")
    small = z / cat
    print(f"small   4 KiB:               z80db {z*1e6:7.0f}us  cat   {cat*1e6:7.0f}us  "
          f"{small:6.2f}x the time (target at most 1.00x)")
    print(f"memory  peak RSS:            1 KiB {rss_1k} KiB, 64 MiB {rss_64m} KiB, "
          f"256 MiB {rss_256m} KiB (targets at most 4096 KiB, and flat: for 256 MiB at most "
          f"{FLAT_LIMIT:.2f}x that for 64 MiB)")

    ticks_per_second = os.sysconf("SC_CLK_TCK")
    other = other_ticks / ticks_per_second / seconds if seconds > 0 else 0.0
    if other > OTHER_WORK_LIMIT:
        print(f"warning: other work ran on this machine while it measured, "
              f"{other:.2f} processors' worth on average over {seconds:.0f} s "
              f"(load average {load}): the wall times moved with it")

    peak = max(rss_1k, rss_64m, rss_256m)
    targets = [
        ("idle wall time", f"{idle_wall:.2f}x the floor's", "at most 1.10x", idle_wall <= 1.10),
        ("idle processor time", f"{idle_cpu:.2f}x the floor's", "at most 1.40x",
         idle_cpu <= 1.40),
        ("busy wall time", f"{busy_wall:.2f}x the floor's", "at most 1.30x", busy_wall <= 1.30),
        ("throughput against xxd -i", f"{peer:.1f}x", "at least 100x", peer >= 100),
        ("4 KiB input against cat", f"{small:.2f}x the time", "at most 1.00x", small <= 1.00),
        ("peak memory", f"largest {peak} KiB, {rss_256m / rss_64m:.2f}x from 64 to 256 MiB",
         f"at most 4096 KiB, and at most {FLAT_LIMIT:.2f}x",
         peak <= 4096 and rss_256m <= FLAT_LIMIT * rss_64m),
    ]
    print("== targets")
    for name, figure, target, hit in targets:
        print(f"{'hit ' if hit else 'miss'}  {name}: {figure} (target {target})")


if __name__ == "__main__":
    main()
