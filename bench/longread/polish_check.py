#!/usr/bin/python3
"""Consensus polishing of read clips against the true haplotypes and spoa.

    polish_check.py BENCH_LONGREAD SET_DIR [--passes N] [-t N] [--min-identity X] [--limit N]

For every homozygous planted insertion and deletion of a make_sv_set.sh set
the window is (truth start - 100, end + 100). "bench_longread clips" gives
the solid clips of each window, "bench_longread polish" the consensus after
each pass, and spoa (default settings) a consensus of the same clips, one
window at a time. Identity is 1 - edit distance / longer length against the
true haplotype's stretch of the window. Prints the median identity of the
raw clips, of each pass and of spoa, the windows below --min-identity by
size and depth, and the wall time of both tools (bench_longread at -t N and
at -t 1, spoa one window after another). Exits 1 when the median of the last
pass is below --min-identity or more than 0.01 below spoa's.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import edlib
import pysam


def identity(a, b):
    if not a and not b:
        return 1.0
    d = edlib.align(a, b, task="distance")["editDistance"]
    return 1.0 - d / max(len(a), len(b))


def blocks_of(text):
    out = []
    for line in text.splitlines():
        f = line.split("\t")
        if f[0] == "region":
            out.append([])
        else:
            out[-1].append(f)
    return out


def timed(cmd):
    t = time.monotonic()
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         universal_newlines=True).stdout
    return out, time.monotonic() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("set_dir")
    ap.add_argument("--passes", type=int, default=5)
    ap.add_argument("-t", type=int, default=2)
    ap.add_argument("--min-identity", type=float, default=0.985)
    ap.add_argument("--limit", type=int, default=0)
    args = ap.parse_args()
    d = args.set_dir
    fa = pysam.FastaFile(d + "/ref.fa")
    sites = []
    with pysam.VariantFile(d + "/truth.vcf.gz") as vf:
        for v in vf:
            kind = v.info.get("SVTYPE")
            gt = v.samples[0]["GT"]
            if kind not in ("INS", "DEL") or gt != (1, 1):
                continue
            end = v.stop if kind == "DEL" else v.pos
            ws, we = v.pos - 101, end + 100
            pos0 = v.pos - 1
            hap = fa.fetch(v.chrom, ws, pos0) + v.alts[0] + fa.fetch(v.chrom, pos0 + len(v.ref), we)
            size = len(v.alts[0]) - len(v.ref)
            sites.append(("%s:%d-%d" % (v.chrom, ws + 1, we), kind, size, hap.upper()))
    if args.limit:
        sites = sites[:args.limit]
    regions = [s[0] for s in sites]
    base = [args.bench, None, "-r", d + "/ref.fa", "-i", d + "/reads.bam"]
    clips_out, _ = timed([args.bench, "clips"] + base[2:] + ["-t", str(args.t)] + regions)
    polish_cmd = [args.bench, "polish"] + base[2:] + ["--passes", str(args.passes)]
    polish_out, t_many = timed(polish_cmd + ["-t", str(args.t)] + regions)
    polish_one, t_one = timed(polish_cmd + ["-t", "1"] + regions)
    if polish_one != polish_out:
        print("polish output differs between -t 1 and -t %d" % args.t)
        return 1
    clip_blocks, polish_blocks = blocks_of(clips_out), blocks_of(polish_out)

    raw, spoa_ids, per_pass, misses = [], [], [[] for _ in range(args.passes + 1)], []
    t_spoa = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for (reg, kind, size, hap), cb, pb in zip(sites, clip_blocks, polish_blocks):
            seqs = [f[8] for f in cb if f[0] == "clip"]
            if not seqs:
                misses.append((reg, kind, size, 0, 0.0, "no clips"))
                continue
            raw.append(statistics.median(identity(s, hap) for s in seqs))
            # the seed is the first clip; a pass that changed nothing ends the
            # run, and later passes equal it
            passes = [seqs[0]] + [f[3] for f in pb if f[0] == "pass"]
            last = None
            for p in range(args.passes + 1):
                per_pass[p].append(identity(passes[min(p, len(passes) - 1)], hap))
                last = per_pass[p][-1]
            path = os.path.join(tmp, "w.fa")
            with open(path, "w") as f:
                for i, s in enumerate(seqs):
                    f.write(">c%d\n%s\n" % (i, s))
            out, secs = timed(["spoa", path])
            t_spoa += secs
            cons = "".join(line for line in out.splitlines() if not line.startswith(">"))
            spoa_ids.append(identity(cons, hap))
            if last < args.min_identity:
                misses.append((reg, kind, size, len(seqs), last, "spoa %.4f" % spoa_ids[-1]))

    def med(xs):
        return statistics.median(xs) if xs else float("nan")

    print("windows %d (homozygous insertions and deletions)" % len(sites))
    print("median identity: raw clips %.4f" % med(raw))
    for p in range(1, args.passes + 1):
        print("  pass %d: %.4f" % (p, med(per_pass[p])))
    print("  spoa:   %.4f" % med(spoa_ids))
    print("time: bench_longread polish -t %d %.2f s, -t 1 %.2f s; spoa %.2f s (one window after another)"
          % (args.t, t_many, t_one, t_spoa))
    print("below %.3f: %d" % (args.min_identity, len(misses)))
    for reg, kind, size, depth, ident, note in misses:
        print("  %s %s size %d clips %d identity %.4f %s" % (reg, kind, size, depth, ident, note))
    final = med(per_pass[args.passes])
    ok = final >= args.min_identity and final >= med(spoa_ids) - 0.01
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
