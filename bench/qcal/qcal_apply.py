#!/usr/bin/python3
"""Recalibrates qualities from a recalibration table the way the applying
side must, written from the rules alone (per cell, not through byte
tables), and compares them with what the recalibrating read filter wrote:

    qcal_apply.py TABLE IN.bam OUT.bam [--keep-oq]

IN.bam and OUT.bam hold the same records in the same order (ReadWriter
keeps the order). For every read whose read group the table covers it
checks the base qualities, BI and BD on every base, that BI and BD are as
long as the read, with --keep-oq that OQ equals the input qualities, and
that every other field and tag is unchanged. Prints counts; a base off by
one is counted apart from other differences. Exit status 1 on any
difference other than off-by-one.

Rules (defaults: prior of the read group's reported quality, qualities
below 6 kept, no static levels):
- value of (read group, event, quality q, context, cycle): G from the read
  group row; outside the read group's key range the value is G; with a
  quality row P = its estimate against G, else P = G; a context row adds
  its estimate against P minus P; a cycle row adds its estimate against P
  minus P; the result is rounded half away from zero, capped to 1..93,
  plus 33 for insertions and deletions.
- keys: base qualities for M; BI/BD characters (quality + 33) for I and D;
  absent BI/BD count as "N" (45 + 33).
- contexts are computed only between the low-quality tails (qualities <= 2
  at the ends, as on entry); cycles of discrete platforms: 1..L (forward),
  negated for the second read of a pair, reversed on the reverse strand;
  indel cycles of the four bases at either end do not count.
"""
import functools
import math
import sys

import pysam

DBL_MAX = sys.float_info.max
MAXQ = 93
SCALE = 16777216.0


def log10_prior(d):
    v = 0.9 * math.exp(-2.0 * d * d)
    return math.log10(v) if v > 0 else -DBL_MAX


PRIOR = [log10_prior(d) for d in range(41)]


@functools.lru_cache(maxsize=None)
def estimate(obs, errs, prior):
    k = int(errs / SCALE + 0.5) + 1
    n = obs + 2
    c = (math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)) / math.log(10)
    best, best_score = 0, -DBL_MAX
    for q in range(61):
        d = min(abs(int(math.trunc(q - prior))), 40)
        p_ok = 1.0 - 10 ** (-q / 10.0)
        if p_ok <= 0:
            L = -DBL_MAX if n - k > 0 else c + k * (-q / 10.0)
        else:
            L = c + k * (-q / 10.0) + (n - k) * math.log10(p_ok)
        score = PRIOR[d] + L
        if score > best_score:
            best_score, best = score, q
    return min(float(MAXQ), float(best))


def out_code(x, event):
    r = math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1)
    q = max(1, min(int(r), MAXQ))
    return q + (0 if event == "M" else 33)


def load(path):
    rg_rows, q_rows, x_rows, c_rows = {}, {}, {}, {}
    ranges = {}
    table = None
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith("#:PELORATH_QCAL_TABLE:"):
            table = line[22:].split(":")[0]
            continue
        f = line.split("\t")
        if not line or f[0] in ("ReadGroup", "Argument", "QualityScore"):
            continue
        fixed = lambda t: round(float(t) * SCALE)
        key_of = lambda q, e: int(q) + (0 if e == "M" else 33)
        if table == "RecalTable0":
            rg_rows[(f[0], f[1])] = (float(f[3]), int(f[4]), fixed(f[5]))
        elif table == "RecalTable1":
            key = key_of(f[1], f[2])
            q_rows[(f[0], f[2], key)] = (int(f[4]), fixed(f[5]))
            lo, hi = ranges.get((f[0], f[2]), (255, 0))
            ranges[(f[0], f[2])] = (min(lo, key), max(hi, key))
        elif table == "RecalTable2":
            key = key_of(f[1], f[4])
            rows = x_rows if f[3] == "Context" else c_rows
            rows[(f[0], f[4], key, f[2])] = (int(f[6]), fixed(f[7]))
            lo, hi = ranges.get((f[0], f[4]), (255, 0))
            ranges[(f[0], f[4])] = (min(lo, key), max(hi, key))
    cycles = [int(k[3]) for k in c_rows]
    return rg_rows, q_rows, x_rows, c_rows, ranges, (min(cycles), max(cycles)) if cycles else None


def contexts(bases, k, a, last, reverse):
    """Context text per base, None without one."""
    L = len(bases)
    out = [None] * L
    comp = {"A": "T", "C": "G", "G": "C", "T": "A"}
    for i in range(a, last + 1):
        if not reverse:
            if i - k + 1 < a:
                continue
            w = bases[i - k + 1:i + 1]
        else:
            if i + k - 1 > last:
                continue
            w = "".join(comp.get(b, "N") for b in reversed(bases[i:i + k]))
        if all(b in "ACGT" for b in w):
            out[i] = w
    return out


def main():
    table_path, in_path, out_path = sys.argv[1:4]
    keep_oq = "--keep-oq" in sys.argv[4:]
    rg_rows, q_rows, x_rows, c_rows, ranges, cycle_range = load(table_path)
    kM, kI = 2, 3
    for line in open(table_path):
        if line.startswith("mismatches_context_size\t"):
            kM = int(line.split("\t")[1])
        if line.startswith("indels_context_size\t"):
            kI = int(line.split("\t")[1])
    cache = {}

    def value(rg, e, q, ctx, cyc):
        key = (rg, e, q, ctx, cyc)
        if key in cache:
            return cache[key]
        eps, obs, errs = rg_rows[(rg, e)]
        G = estimate(obs, errs, eps)
        lo, hi = ranges.get((rg, e), (255, 0))
        if not lo <= q <= hi:
            v = G
        else:
            P = estimate(*q_rows[(rg, e, q)], G) if (rg, e, q) in q_rows else G
            v = P
            xr = x_rows.get((rg, e, q, ctx)) if ctx else None
            in_range = cycle_range and cycle_range[0] <= cyc <= cycle_range[1]
            cr = c_rows.get((rg, e, q, str(cyc))) if in_range else None
            dx = estimate(*xr, P) - P if xr else None
            if cr:
                dc = estimate(*cr, P) - P
                v = (dx + P) + dc if xr else P + dc
            elif xr:
                v = dx + P
        cache[key] = out_code(v, e)
        return cache[key]

    stats = dict(reads=0, recalibrated=0, bases=0, off_by_one=0, other=0, bad_tags=0, bad_oq=0, changed=0)
    with pysam.AlignmentFile(in_path, check_sq=False) as fin, pysam.AlignmentFile(out_path, check_sq=False) as fout:
        for a, b in zip(fin, fout):
            stats["reads"] += 1
            if (a.query_name, a.flag, a.reference_start) != (b.query_name, b.flag, b.reference_start):
                print("records out of step at", a.query_name, file=sys.stderr)
                return 1
            rg = a.get_tag("RG") if a.has_tag("RG") else None
            quals = a.query_qualities
            tags_a = dict(a.get_tags())
            tags_b = dict(b.get_tags())
            same_core = (a.cigarstring, a.query_sequence, a.next_reference_start, a.template_length,
                         a.mapping_quality) == (b.cigarstring, b.query_sequence, b.next_reference_start,
                                                b.template_length, b.mapping_quality)
            if not same_core:
                stats["changed"] += 1
            if rg is None or (rg, "M") not in rg_rows or quals is None:
                if list(b.query_qualities or []) != list(quals or []) or tags_a != tags_b:
                    stats["changed"] += 1
                continue
            stats["recalibrated"] += 1
            bases = a.query_sequence
            L = len(bases)
            reverse = a.is_reverse
            second = a.is_paired and a.is_read2
            last = max([i for i in range(L) if quals[i] > 2], default=0)
            first = min([i for i in range(last) if quals[i] > 2], default=last)
            ctxM = contexts(bases, kM, first, last, reverse)
            ctxI = contexts(bases, kI, first, last, reverse)
            cyc = [(L - i if reverse else i + 1) * (-1 if second else 1) for i in range(L)]
            want_q = [value(rg, "M", q, ctxM[i], cyc[i]) if q >= 6 else q for i, q in enumerate(quals)]
            for tag, e in (("BI", "I"), ("BD", "D")):
                text = tags_a.get(tag, "N" * L)
                icyc = [None if (i < 4 or i >= L - 4) else cyc[i] for i in range(L)]
                want = [value(rg, e, ord(c), ctxI[i], icyc[i] if icyc[i] is not None else 10 ** 9)
                        if ord(c) >= 6 else ord(c) for i, c in enumerate(text)]
                got = tags_b.get(tag)
                if got is None or len(got) != L:
                    stats["bad_tags"] += 1
                    continue
                for w, g in zip(want, got):
                    stats["bases"] += 1
                    d = abs(w - ord(g))
                    stats["off_by_one" if d == 1 else "other" if d else "bases"] += 1 if d else 0
            for w, g in zip(want_q, b.query_qualities):
                stats["bases"] += 1
                d = abs(w - g)
                if d:
                    stats["off_by_one" if d == 1 else "other"] += 1
            if keep_oq:
                oq = tags_b.get("OQ")
                if "OQ" in tags_a:
                    ok = oq == tags_a["OQ"]
                else:
                    ok = oq is not None and [ord(c) - 33 for c in oq] == list(quals)
                if not ok:
                    stats["bad_oq"] += 1
            rest_a = {k: v for k, v in tags_a.items() if k not in ("BI", "BD", "OQ")}
            rest_b = {k: v for k, v in tags_b.items() if k not in ("BI", "BD", "OQ")}
            if rest_a != rest_b:
                stats["changed"] += 1
        if next(fin, None) is not None or next(fout, None) is not None:
            print("record counts differ", file=sys.stderr)
            return 1
    print(" ".join("%s=%d" % kv for kv in stats.items()))
    return 1 if stats["other"] or stats["bad_tags"] or stats["bad_oq"] or stats["changed"] else 0


if __name__ == "__main__":
    sys.exit(main())
