#!/usr/bin/env python3
"""The figures of ostrel_bench.sh --speed from its work folder: the timed
runs' lines (times) and the driver logs (NAME.log) with their timer reports.

    ostrel_speed_report.py WORK THREADS [--set2]
"""
import argparse
import re
import sys

MAX_PEAK_KB = 2 * 1024 * 1024  # 2 GB

# Stage, its timer (after the caller's name), and whether the figure is the
# timer's wall time (one call on the main thread) rather than summed CPU.
STAGES = [
    ("scan", "activity", False),
    ("assembly", "assembly", False),
    ("pair-HMM", "pairhmm", False),
    ("realignment", "realign", False),
    ("genotyping", "genotype", False),
    ("SV evidence", "sv evidence", False),
    ("SV stage", "sv stage", True),
    ("merge", None, True),
]


def read_times(path):
    """NAME -> (wall s, cpu s, peak kB) of the timed runs."""
    out = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 9 and f[1] == "wall" and f[4] == "cpu" and f[7] == "peak":
            out[f[0]] = (float(f[2]), float(f[5]), int(f[8]))
    return out


def read_timers(path):
    """Timer name -> (cpu s, real s); 'overall' -> (cpu s, real s); 'merge' from the merge line."""
    timers = {}
    for line in open(path, errors="replace"):
        m = re.match(r"(.+?): \d+ calls ([\d.]+) user ([\d.]+) sys ([\d.]+) real$", line.rstrip("\n"))
        if m:
            timers[m.group(1)] = (float(m.group(2)) + float(m.group(3)), float(m.group(4)))
            continue
        m = re.match(r"overall: \d+ mem ([\d.]+) user ([\d.]+) sys ([\d.]+) real", line)
        if m:
            timers["overall"] = (float(m.group(1)) + float(m.group(2)), float(m.group(3)))
            continue
        m = re.search(r"final merge took ([\d.]+) s", line)
        if m:
            timers["merge"] = (None, float(m.group(1)))
    return timers


def verdict(ok):
    return "ok" if ok else "MISS"


def split_cell(timers, caller, timer, wall):
    key = "merge" if timer is None else f"{caller} {timer}"
    if key not in timers:
        return "n/a"
    cpu, real = timers[key]
    if wall:
        return f"{real:.2f} wall"
    share = 100 * cpu / timers["overall"][0] if timers.get("overall", (0,))[0] > 0 else 0.0
    return f"{cpu:.2f} ({share:.1f}%)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("threads", type=int)
    ap.add_argument("--set2", action="store_true")
    a = ap.parse_args()
    times = read_times(f"{a.work}/times")
    t = a.threads
    full = times[f"ostrel_t{t}"][0]
    snv = times["ostrel_snv"][0]
    fb = times["freebayes"][0]
    dl = times["delly_call+filter"][0]
    r = full / (fb + dl)
    print(f"Ostrel -t {t} / (freebayes + delly call + filter): {full:.2f} / ({fb:.2f} + {dl:.2f}) = "
          f"{r:.3f} (target <= 0.5: {verdict(r <= 0.5)})")
    r = snv / fb
    print(f"Ostrel --disable_detector sv -t {t} / freebayes: {snv:.2f} / {fb:.2f} = {r:.3f} "
          f"(target <= 0.3: {verdict(r <= 0.3)})")
    walls = {n: times[f"ostrel_t{n}"][0] for n in (1, 2, 4, 8)}
    print("Ostrel walls: " + ", ".join(f"-t {n} {w:.2f} s" for n, w in walls.items()))
    r = walls[1] / walls[8]
    print(f"speed-up -t 8 over -t 1: {r:.2f} (target >= 4: {verdict(r >= 4)})")
    if a.set2:
        two = times[f"set2:ostrel_t{t}"][0]
        r = two / full
        print(f"Ostrel -t {t} wall, CONTIGS=8 set / first set: {two:.2f} / {full:.2f} = {r:.3f} "
              f"(target <= 2.2: {verdict(r <= 2.2)})")
    peaks = {n: v[2] for n, v in times.items() if "ostrel" in n}
    for n, kb in sorted(peaks.items()):
        print(f"peak memory {n}: {kb / 1024:.0f} MB")
    top = max(peaks.values())
    print(f"largest Ostrel peak: {top / 1024:.0f} MB (target <= 2048 MB: {verdict(top <= MAX_PEAK_KB)})")

    rows = [("Ostrel", read_timers(f"{a.work}/ostrel_t{t}.log")),
            ("ZIdizodivova", read_timers(f"{a.work}/zidizodivova.log"))]
    print(f"\ntime split at -t {t}: thread CPU seconds summed (share of the run's CPU), or wall seconds")
    print(f"{'stage':<14}" + "".join(f"{name:>22}" for name, _ in rows))
    for stage, timer, wall in STAGES:
        print(f"{stage:<14}" + "".join(f"{split_cell(tm, name, timer, wall):>22}" for name, tm in rows))
    print(f"{'run total':<14}" + "".join(
        f"{tm['overall'][0]:>11.2f} cpu {tm['overall'][1]:>6.2f} s" if "overall" in tm else f"{'n/a':>22}"
        for _, tm in rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
