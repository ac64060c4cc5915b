#!/usr/bin/env python3
"""Times commands in turn, run after run, so that a change in the machine's load
falls on all of them alike. Two rounds of warm-up go first. For each command it
prints the median wall time and processor time (user + system, the command's own
and its children's), and the medians of the ratios of each to the first command's,
pair by pair.

usage: alternate.py RUNS 'command > output' 'command' ...  (each run through sh)
"""
import os
import statistics
import subprocess
import sys
import time


def run(command):
    """Wall time and processor time of one run of command."""
    start = time.perf_counter()
    proc = subprocess.Popen(["sh", "-c", command])
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"alternate.py: '{command}' exited with {proc.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    runs = int(sys.argv[1])
    commands = sys.argv[2:]
    walls = [[] for _ in commands]
    cpus = [[] for _ in commands]
    warmup = 2
    for i in range(warmup + runs):
        for k, command in enumerate(commands):
            wall, cpu = run(command)
            if i >= warmup:
                walls[k].append(wall)
                cpus[k].append(cpu)
    print(f"{'wall':>9} {'ratio':>6} {'cpu':>9} {'ratio':>6}  command")
    for k, command in enumerate(commands):
        wall_ratio = statistics.median(t / b for t, b in zip(walls[k], walls[0]))
        cpu_ratio = statistics.median(t / b for t, b in zip(cpus[k], cpus[0]))
        print(f"{statistics.median(walls[k]) * 1e3:7.1f}ms {wall_ratio:5.2f}x "
              f"{statistics.median(cpus[k]) * 1e3:7.1f}ms {cpu_ratio:5.2f}x  {command}")


if __name__ == "__main__":
    main()
