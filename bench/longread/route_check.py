#!/usr/bin/python3
"""The single-candidate routes of bench_longread candidate against the truth.

  route_check.py TOOL SET_DIR CAND.txt [-t N] [--sample N]

The stage-1 candidates (CAND.txt) of the planted 10-50 kb deletions go
through `bench_longread candidate`: each must take the long-deletion route
and give a deletion allele with both breakpoints within 50 bases of the
truth (at least 90% of them). A sample of the other candidates matched to
a planted SV (every k-th, N in all) goes the same way; they are reported
by route and by whether an allele of the planted kind and size (within
30%, breakpoints within 500 bases) came out. Exit status 1 when the
deletion goal is missed.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sv_score  # noqa: E402


def candidates(path):
    """(line number, SV) of the split candidates."""
    out = []
    for n, line in enumerate(open(path)):
        f = line.rstrip("\n").split("\t")
        if f[7] != "S" or f[0] != f[3]:
            continue
        p0, p1, length = int(f[1]), int(f[4]), int(f[6])
        span = p1 - p0
        if length > span:
            out.append((n, sv_score.SV(f[0], p0, p0, "INS", length - span)))
        else:
            out.append((n, sv_score.SV(f[0], p0, p1, "DEL", span - length)))
    return out


def run(tool, d, cand, indices, threads):
    if not indices:
        return {}
    cmd = [tool, "candidate", "-r", d + "/ref.fa", "-i", d + "/reads.bam", "--candidate", cand, "--index",
           ",".join(str(i) for i in indices), "-t", str(threads)]
    res = subprocess.run(cmd, check=True, capture_output=True, text=True)
    sys.stderr.write(res.stderr)
    out, cur = {}, None
    for line in res.stdout.splitlines():
        f = line.split("\t")
        if f[0] == "candidate":
            cur = int(f[1])
            out[cur] = (f[2], [])
        elif cur is not None:
            out[cur][1].append(f)
    return out


def alleles(lines):
    for f in lines:
        pos, ref = int(f[1]), f[2]
        for alt in f[3].split(","):
            d = len(alt) - len(ref)
            if d > 0:
                yield sv_score.SV(f[0], pos, pos, "INS", d)
            elif d < 0:
                yield sv_score.SV(f[0], pos, pos + len(ref) - 1, "DEL", -d)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("tool")
    p.add_argument("set_dir")
    p.add_argument("cand")
    p.add_argument("-t", type=int, default=2)
    p.add_argument("--sample", type=int, default=40)
    a = p.parse_args()
    truth = sv_score.read_vcf(a.set_dir + "/truth.vcf.gz", False)
    cands = candidates(a.cand)
    m = sv_score.match(truth, [c for _, c in cands])
    longdel, others = [], []
    for i, j in sorted(m.items()):
        t = truth[i]
        (longdel if t.kind == "DEL" and 10000 <= t.size <= 50000 else others).append((i, cands[j][0]))
    step = max(1, len(others) // max(a.sample, 1))
    others = others[::step][:a.sample]
    planted = sum(1 for t in truth if t.kind == "DEL" and 10000 <= t.size <= 50000)
    res = run(a.tool, a.set_dir, a.cand, [n for _, n in longdel + others], a.t)

    good = 0
    print("planted 10-50 kb deletions: %d, with a matched candidate: %d" % (planted, len(longdel)))
    for i, n in longdel:
        t = truth[i]
        route, lines = res.get(n, ("none", []))
        # VCF POS is the base before the deletion.
        best = min((max(abs(al.start - t.start), abs(al.end - t.end)) for al in alleles(lines) if al.kind == "DEL"),
                   default=None)
        ok = route == "longdel" and best is not None and best <= 50
        good += ok
        print("  %s:%d DEL %d  candidate %d  route %s  breakpoint error %s%s" %
              (t.contig, t.start, t.size, n, route, "-" if best is None else best, "" if ok else "  MISS"))
    print("long deletions called within 50 bases: %d of %d (%.1f%%)" % (good, planted, 100.0 * good / max(planted, 1)))
    by_route = {}
    for i, n in others:
        t = truth[i]
        route, lines = res.get(n, ("none", []))
        hit = any(sv_score.near(t, al) is not None for al in alleles(lines))
        r = by_route.setdefault(route, [0, 0])
        r[0] += 1
        r[1] += hit
    for route, (n, hit) in sorted(by_route.items()):
        print("other candidates, route %s: %d, planted SV recovered %d (%.1f%%)" % (route, n, hit,
                                                                                  100.0 * hit / max(n, 1)))
    return 0 if good >= 0.9 * planted else 1


if __name__ == "__main__":
    sys.exit(main())
