#!/usr/bin/python3
"""Scores long-read SV candidates and calls against the planted truth of
make_sv_set.sh.

  sv_score.py candidates TRUTH.vcf.gz CAND.txt [--vcf NAME=CALLS.vcf ...]
      per class: planted SVs; those covered by a passing split candidate
      whose breakend range, widened by 500 bases, holds the SV; interspersed
      copies covered by an insertion candidate (high-level or not);
      candidates matched one to one (below) among the passing and among the
      filtered ones; and the recall of each VCF beside them. Then the misses
      by class and cause.
  sv_score.py vcf TRUTH.vcf.gz CALLS.vcf [--identity] [--candidates CAND.txt [--kept CAND.txt.apply]]
      recall, precision and F1 of the PASS calls of a VCF (one call per
      ALT of 50 bases or more), by class (a false call counts against the
      class of the nearest planted SV within 1 kb); genotype concordance (hom or het) of the matched
      calls, by class and overall; the false calls by kind and size and the misses by class;
      with --identity the median identity of insertion alleles; with
      --candidates the misses and false calls by cause.
  sv_score.py regions TRUTH.vcf.gz
      the calling windows of the planted SVs (start - 100 to end + 100,
      1-based), one per line; the two SVs of a pair or compound site, and
      overlapping windows, share one. A tandem duplication starts where its
      copied segment does: the aligner may place the insertion anywhere
      along it.
  sv_score.py windows TRUTH.vcf.gz CALLS.txt [--vcf NAME=CALLS.vcf ...]
      the lines of bench_longread window scored: recall by class, both
      alleles of compound heterozygous sites, heterozygous sites with
      support of 3 or more for the reference and the ALT group, and the
      median identity of recovered insertion alleles to the truth (edlib;
      beside it that of each VCF's matched insertions with sequence).

Matching (shared by the later stages): same kind, DUP counted as INS;
positions within 500 bases (500 plus the length for a tandem duplication);
sizes within 30%; one to one, nearest first, among equally near the closer
size first. In vcf, an ALT that the sample's genotype leaves out (0/0, or
the second ALT of a 1/1 record) is not a call; a missing or ./. genotype
claims every ALT. Both rules hold for every VCF scored.

Exit status 1 when a goal of the cluster stage is missed (candidates:
covered at least 98% overall and 95% per class, copies 90%).
"""
import argparse
import gzip
import sys

WIDEN = 500
POS_TOL = 500
SIZE_TOL = 0.3
MAX_SV = 20000
MIN_SV = 50


class SV:
    __slots__ = ("contig", "start", "end", "kind", "size", "cls", "extra")

    def __init__(self, contig, start, end, kind, size, cls="", extra=None):
        self.contig, self.start, self.end, self.kind, self.size, self.cls, self.extra = (
            contig, start, end, kind, size, cls, extra)


def info_of(text):
    out = {}
    for item in text.split(";"):
        k, _, v = item.partition("=")
        out[k] = v
    return out


def zygosity(gt):
    """hom, het or ref of a genotype text such as 1|1, 0/1 or ./."""
    a = gt.replace("|", "/").split("/")
    alts = [x for x in a if x not in ("0", ".")]
    if not alts:
        return "ref"
    return "hom" if len(alts) == len(a) and len(set(alts)) == 1 else "het"


def carried(gt, allele):
    """Whether a genotype text claims ALT number allele (from 1); a missing
    or wholly uncalled genotype (./.) makes no claim and counts as carried."""
    a = [x for x in gt.replace("|", "/").split("/") if x not in (".", "")]
    return not a or str(allele) in a


def read_vcf(path, pass_only, with_seq=False, per_alt=False, carried_only=False):
    """INS and DEL records (DUP as INS). per_alt: one SV per ALT of a
    multi-allelic record, its kind from the sign of its SVLEN and its
    genotype that of the allele (hom, het or ref). carried_only: an ALT
    that the sample's genotype leaves out (0/0, or allele 2 of a 1/1
    record) is not a call."""
    opener = gzip.open if path.endswith(".gz") else open
    svs = []
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            if pass_only and c[6] not in ("PASS", "."):
                continue
            info = info_of(c[7])
            kind = info.get("SVTYPE", "")
            if kind == "DUP":
                kind = "INS"
            if kind not in ("INS", "DEL"):
                continue
            pos = int(c[1])
            gt = c[9].split(":")[0] if len(c) > 9 else ""
            alts = c[4].split(",")
            lens = info.get("SVLEN", "0").split(",")
            for i in range(len(alts) if per_alt else 1):
                if carried_only and not carried(gt, i + 1):
                    continue
                try:
                    svlen = int(lens[i]) if i < len(lens) else 0
                except ValueError:
                    svlen = 0
                k = kind
                if per_alt and svlen:
                    k = "INS" if svlen > 0 else "DEL"
                size = abs(svlen)
                alt = alts[i]
                if size == 0:
                    size = abs(len(alt) - len(c[3])) if not alt.startswith("<") else 0
                if "END" in info and k == "DEL":
                    end = pos + size if per_alt and len(alts) > 1 else int(info["END"])
                else:
                    end = pos + (size if k == "DEL" else 0)
                extra = None
                if with_seq:
                    g = gt
                    if per_alt:
                        a = gt.replace("|", "/").split("/")
                        mine = [x == str(i + 1) for x in a]
                        g = "hom" if all(mine) else "het" if any(mine) else "ref"
                    seq = alt[1:] if k == "INS" and not alt.startswith("<") and len(alt) > 1 else ""
                    # A multi-allelic site spans its longest REF: an insertion allele
                    # there carries the REF letters after the anchor behind its bases.
                    pad = len(c[3]) - 1
                    if seq and pad > 0 and seq.endswith(c[3][1:]) and len(seq) > pad:
                        seq = seq[:-pad]
                    extra = (g, seq)
                svs.append(SV(c[0], pos, end, k, size, info.get("CLASS", info.get("SVTYPE", "")), extra))
    return svs


def read_candidates(path):
    cands = []
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        c0, p0, n0, c1, p1, n1, length, split = f[0], int(f[1]), f[2] == "+", f[3], int(f[4]), f[5] == "+", int(
            f[6]), f[7] == "S"
        lo0, hi0 = (int(x) for x in f[9].split(","))
        lo1, hi1 = (int(x) for x in f[10].split(","))
        filt = int(f[15])
        if not split:
            continue
        span = p1 - p0
        if c0 != c1 or n0 == n1:
            kind, size = "BND", 0
        elif length > span:
            kind, size = "INS", length - span
        elif span < MAX_SV:
            kind, size = "DEL", span - length
        else:
            kind, size = "BND", 0
        start, end = (p0, p0) if kind == "INS" else (p0, p1)
        lo, hi = min(lo0, lo1, p0, p1), max(hi0, hi1, p0, p1)
        cands.append(SV(c0, start, end, kind, size, "", (filt, lo, hi, c1)))
    return cands


def near(t, c):
    if t.contig != c.contig or t.kind != c.kind:
        return None
    tol = POS_TOL + (t.size if t.cls == "DUP" else 0)
    d = abs(t.start - c.start)
    if t.kind == "DEL":
        d = max(d, abs(t.end - c.end))
    if d > tol:
        return None
    if t.size and abs(c.size - t.size) > SIZE_TOL * t.size:
        return None
    return d


def match(truth, calls):
    """One to one, nearest first: truth index -> call index."""
    by_contig = {}
    for j, c in enumerate(calls):
        by_contig.setdefault(c.contig, []).append(j)
    pairs = []
    for i, t in enumerate(truth):
        for j in by_contig.get(t.contig, ()):
            d = near(t, calls[j])
            if d is not None:
                pairs.append((d, i, j))
    # Equally near: the closer size first (two alleles at one site).
    pairs.sort(key=lambda p: (p[0], abs(calls[p[2]].size - truth[p[1]].size) / max(truth[p[1]].size, 1), p[1], p[2]))
    got, used = {}, set()
    for d, i, j in pairs:
        if i in got or j in used:
            continue
        got[i] = j
        used.add(j)
    return got


def covered(t, c):
    filt, lo, hi, c1 = c.extra
    return c.contig == t.contig and c1 == t.contig and lo - WIDEN <= t.start and t.end <= hi + WIDEN


def cmd_candidates(a):
    truth = read_vcf(a.truth, False)
    cands = read_candidates(a.cand)
    passing = [c for c in cands if c.extra[0] == 0]
    filtered = [c for c in cands if c.extra[0] != 0]
    m_pass = match(truth, passing)
    m_filt = match(truth, filtered)
    others = [(name, match(truth, read_vcf(path, True))) for name, path in (v.split("=", 1) for v in a.vcf)]
    by_contig = {}
    for c in cands:
        by_contig.setdefault(c.contig, []).append(c)

    classes = sorted({t.cls for t in truth})
    rows = {k: {"n": 0, "cov": 0, "ins": 0, "mp": 0, "mf": 0, "o": [0] * len(others)} for k in classes + ["all"]}
    misses = {}
    for i, t in enumerate(truth):
        here = by_contig.get(t.contig, [])
        cov = any(c.extra[0] == 0 and covered(t, c) for c in here)
        ins = any(c.kind == "INS" and covered(t, c) for c in here)
        for k in (t.cls, "all"):
            r = rows[k]
            r["n"] += 1
            r["cov"] += cov
            r["ins"] += ins
            r["mp"] += i in m_pass
            r["mf"] += i not in m_pass and i in m_filt
            for o, (_, m) in enumerate(others):
                r["o"][o] += i in m
        if not cov:
            if any(covered(t, c) for c in here):
                bits = min(c.extra[0] for c in here if covered(t, c))
                cause = "only filtered candidates (bits %d)" % bits
            elif any(abs(c.start - t.start) < 5000 for c in here):
                cause = "candidates nearby, none whose range holds it"
            else:
                cause = "no candidate within 5 kb"
            misses.setdefault((t.cls, cause), []).append(t)

    head = "%-7s %5s %8s %9s %8s %8s" % ("class", "n", "covered", "copy-ins", "m.pass", "m.filt")
    for name, _ in others:
        head += " %9s" % name[:9]
    print(head)
    ok = True
    for k in classes + ["all"]:
        r = rows[k]
        n = max(r["n"], 1)
        line = "%-7s %5d %7.1f%% %9s %7.1f%% %7.1f%%" % (k, r["n"], 100.0 * r["cov"] / n,
                                                       ("%.1f%%" % (100.0 * r["ins"] / n)) if k == "COPY" else "-",
                                                       100.0 * r["mp"] / n, 100.0 * r["mf"] / n)
        for o in r["o"]:
            line += " %8.1f%%" % (100.0 * o / n)
        print(line)
        goal = 0.98 if k == "all" else 0.95
        if r["cov"] < goal * r["n"]:
            ok = False
        if k == "COPY" and r["ins"] < 0.9 * r["n"]:
            ok = False
    print("candidates: %d split, %d passing, %d filtered" % (len(cands), len(passing), len(filtered)))
    for (cls, cause), ts in sorted(misses.items()):
        print("miss %-7s %-50s %d  e.g. %s" % (cls, cause, len(ts),
                                              ", ".join("%s:%d(%d)" % (t.contig, t.start, t.size) for t in ts[:3])))
    return 0 if ok else 1


def cmd_vcf(a):
    truth = read_vcf(a.truth, False, True)
    # Alleles of 50 bases or more, as the truth's.
    calls = [c for c in read_vcf(a.calls, True, True, True, True) if c.size >= MIN_SV]
    m = match(truth, calls)
    classes = sorted({t.cls for t in truth})
    # A false call counts against the class of the nearest planted SV.
    used = set(m.values())
    false_by = {}
    for j, c in enumerate(calls):
        if j not in used:
            t = nearest_sv(truth, c)
            false_by[t.cls if t else ""] = false_by.get(t.cls if t else "", 0) + 1
    print("%-7s %5s %8s %9s %6s %9s" % ("class", "n", "recall", "precision", "F1", "gt_conc"))
    for k in classes + ["all"]:
        idx = [i for i, t in enumerate(truth) if k in ("all", t.cls)]
        hit = [i for i in idx if i in m]
        conc = sum(zygosity(truth[i].extra[0]) == calls[m[i]].extra[0] for i in hit)
        fp = sum(false_by.values()) if k == "all" else false_by.get(k, 0)
        rec = len(hit) / max(len(idx), 1)
        prec = len(hit) / max(len(hit) + fp, 1)
        print("%-7s %5d %7.1f%% %9.3f %6.3f %8.3f" % (k, len(idx), 100.0 * rec, prec,
                                                    2 * prec * rec / max(prec + rec, 1e-9), conc / max(len(hit), 1)))
    tp = len(m)
    prec = tp / max(len(calls), 1)
    rec = tp / max(len(truth), 1)
    print("calls %d, matched %d, precision %.3f, recall %.3f, F1 %.3f" %
          (len(calls), tp, prec, rec, 2 * prec * rec / max(prec + rec, 1e-9)))
    gts = [zygosity(truth[i].extra[0]) == calls[j].extra[0] for i, j in m.items()]
    print("genotype concordance %.3f of %d matched" % (sum(gts) / max(len(gts), 1), len(gts)))
    if a.identity:
        from polish_check import identity  # edlib, over the longer length
        ids = [identity(truth[i].extra[1], calls[j].extra[1]) for i, j in m.items()
               if truth[i].kind == "INS" and calls[j].extra[1]]
        print("insertion alleles with sequence %d, median identity %.4f" % (len(ids), median(ids)))
    unmatched = {}
    for j, c in enumerate(calls):
        if j not in set(m.values()):
            unmatched.setdefault((c.kind, "<100" if c.size < 100 else "<1k" if c.size < 1000 else ">=1k"), []).append(c)
    for key, cs in sorted(unmatched.items()):
        print("false %s %-4s %d  e.g. %s" % (key[0], key[1], len(cs), ", ".join("%s:%d(%d)" % (c.contig, c.start, c.size)
                                                                            for c in cs[:4])))
    misses = {}
    for i, t in enumerate(truth):
        if i not in m:
            misses.setdefault(t.cls, []).append(t)
    for cls, ts in sorted(misses.items()):
        print("miss %-7s %d  e.g. %s" % (cls, len(ts), ", ".join("%s:%d(%s %d)" % (t.contig, t.start, t.kind, t.size)
                                                                 for t in ts[:4])))
    if a.candidates:
        print_causes(truth, calls, m, read_candidates(a.candidates),
                     read_candidates(a.kept) if a.kept else None)
    return 0


def nearest_sv(truth, c):
    """The planted SV nearest a call within 1 kb (a tandem duplication from
    its copied segment on), or None."""
    best = None
    for t in truth:
        lo = t.start - (t.size if t.cls == "DUP" else 0) - 1000
        if t.contig == c.contig and lo <= c.start <= t.end + 1000:
            if best is None or abs(c.start - t.start) < abs(c.start - best.start):
                best = t
    return best


CAUSE = {"DELINS": "pairs", "CHET": "compound sites", "DUP": "tandem duplications", "COPY": "copies"}


def print_causes(truth, calls, m, cands, kept):
    """Misses and false calls by cause: a miss whose every covering candidate
    the call stage filters out (filter bits, or a net size below 40, as when a
    read's deletion and insertion join) is a filtered candidate, one whose
    kept candidates the model dropped a model drop, any other takes the class
    of its SV; a false call takes the class of the nearest planted SV within
    1 kb (a tandem duplication from its copied segment), others without."""
    by_contig = {}
    for c in cands:
        by_contig.setdefault(c.contig, []).append(c)
    keys = {(c.contig, c.start, c.end, c.kind, c.size) for c in kept} if kept is not None else None
    misses = {}
    for i, t in enumerate(truth):
        if i in m:
            continue
        near = [c for c in by_contig.get(t.contig, ()) if covered(t, c)]
        callable_ = [c for c in near if c.extra[0] == 0 and c.kind in ("INS", "DEL") and c.size >= 40]
        if not near:
            why = "no candidate"
        elif not callable_:
            why = "filtered candidates"
        elif keys is not None and not any((c.contig, c.start, c.end, c.kind, c.size) in keys for c in callable_):
            why = "model drops"
        else:
            why = CAUSE.get(t.cls, "others")
        misses.setdefault(why, []).append(t)
    false = {}
    used = set(m.values())
    for j, c in enumerate(calls):
        if j in used:
            continue
        best = nearest_sv(truth, c)
        false.setdefault(CAUSE.get(best.cls, "others") if best else "others", []).append(c)
    for what, table in (("misses", misses), ("false calls", false)):
        print("%s by cause: %s" % (what, "; ".join("%s %d" % (k, len(v)) for k, v in sorted(table.items()))))


def truth_windows(truth):
    """(contig, start, end) 1-based windows, with the indices of their SVs."""
    spans = []
    for i, t in enumerate(truth):
        start = t.start - (t.size if t.cls == "DUP" else 0)
        spans.append([t.contig, max(1, start - 100), t.end + 100, [i]])
    spans.sort(key=lambda w: (w[0], w[1]))
    out = []
    for w in spans:
        if out:
            o = out[-1]
            t0, t1 = truth[o[3][-1]], truth[w[3][0]]
            paired = t0.cls == t1.cls and t0.cls in ("DELINS", "CHET") and w[1] - o[2] < 1000 and len(o[3]) < 2
            if o[0] == w[0] and (w[1] <= o[2] or paired):
                o[2] = max(o[2], w[2])
                o[3].extend(w[3])
                continue
        out.append(w)
    return out


def cmd_regions(a):
    for contig, s, e, _ in truth_windows(read_vcf(a.truth, False)):
        print("%s:%d-%d" % (contig, s, e))
    return 0


def median(v):
    v = sorted(v)
    return v[len(v) // 2] if v else float("nan")


def cmd_windows(a):
    from polish_check import identity  # edlib, over the longer length
    truth = read_vcf(a.truth, False, True)
    alleles = []  # one per ALT of a call line: SV with (support ref, support alt, inserted bases)
    for line in open(a.calls):
        f = line.rstrip("\n").split("\t")
        if len(f) < 7 or not f[1].isdigit():
            continue
        contig, pos, ref = f[0], int(f[1]), f[2]
        alts = f[3].split(",") if f[3] else []
        sup = [int(x) for x in f[4].split(",")] if f[4] else []
        for k, alt in enumerate(alts):
            d = len(alt) - len(ref)
            if d == 0:
                continue
            kind = "INS" if d > 0 else "DEL"
            end = pos if kind == "INS" else pos + len(ref) - 1
            pad = len(ref) - 1
            seq = alt[1:len(alt) - pad] if kind == "INS" else ""
            alleles.append(SV(contig, pos, end, kind, abs(d), "", (sup[0] if sup else 0,
                                                                 sup[k + 1] if k + 1 < len(sup) else 0, seq)))
    m = match(truth, alleles)
    classes = sorted({t.cls for t in truth})
    print("%-7s %5s %8s" % ("class", "n", "recall"))
    ok = True
    for k in classes + ["all"]:
        idx = [i for i, t in enumerate(truth) if k in ("all", t.cls)]
        r = sum(i in m for i in idx) / max(len(idx), 1)
        print("%-7s %5d %7.1f%%" % (k, len(idx), 100.0 * r))
        if k == "all" and r < 0.97:
            ok = False
    # Compound heterozygous sites: both alleles.
    sites = {}
    for i, t in enumerate(truth):
        if t.cls == "CHET":
            sites.setdefault((t.contig, t.start), []).append(i)
    both = sum(all(i in m for i in v) for v in sites.values())
    print("compound heterozygous sites: %d, both alleles %d (%.1f%%)" % (len(sites), both,
                                                                          100.0 * both / max(len(sites), 1)))
    if both < 0.9 * len(sites):
        ok = False
    het = [i for i, t in enumerate(truth) if t.cls != "CHET" and t.extra[0] in ("0|1", "1|0")]
    good = sum(1 for i in het if i in m and alleles[m[i]].extra[0] >= 3 and alleles[m[i]].extra[1] >= 3)
    print("heterozygous SVs: %d, reference and ALT support >= 3: %d (%.1f%%)" % (len(het), good,
                                                                              100.0 * good / max(len(het), 1)))
    if good < 0.95 * len(het):
        ok = False
    ids = [identity(truth[i].extra[1], alleles[j].extra[2]) for i, j in m.items() if truth[i].kind == "INS"]
    print("insertion alleles: %d recovered, median identity %.4f" % (len(ids), median(ids)))
    if a.min_identity and (not ids or median(ids) < a.min_identity):
        ok = False
    for name, path in (v.split("=", 1) for v in a.vcf):
        calls = read_vcf(path, True, True)
        mm = match(truth, calls)
        ids2 = [identity(truth[i].extra[1], calls[j].extra[1]) for i, j in mm.items()
                if truth[i].kind == "INS" and calls[j].extra[1]]
        print("%s: recall %.1f%%, insertion alleles with sequence %d, median identity %.4f" %
              (name, 100.0 * len(mm) / max(len(truth), 1), len(ids2), median(ids2)))
    misses = {}
    for i, t in enumerate(truth):
        if i not in m:
            misses.setdefault(t.cls, []).append(t)
    for cls, ts in sorted(misses.items()):
        print("miss %-7s %d  e.g. %s" % (cls, len(ts), ", ".join("%s:%d(%s %d)" % (t.contig, t.start, t.kind, t.size)
                                                                 for t in ts[:4])))
    return 0 if ok else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("candidates")
    c.add_argument("truth")
    c.add_argument("cand")
    c.add_argument("--vcf", action="append", default=[], help="NAME=CALLS.vcf, scored beside the candidates")
    v = sub.add_parser("vcf")
    v.add_argument("truth")
    v.add_argument("calls")
    v.add_argument("--identity", action="store_true", help="median identity of insertion alleles (edlib)")
    v.add_argument("--candidates", help="the run's candidate file: misses and false calls by cause")
    v.add_argument("--kept", help="the candidates the model kept (CANDIDATE.apply): model drops")
    r = sub.add_parser("regions")
    r.add_argument("truth")
    w = sub.add_parser("windows")
    w.add_argument("truth")
    w.add_argument("calls")
    w.add_argument("--vcf", action="append", default=[], help="NAME=CALLS.vcf, insertion identity beside")
    w.add_argument("--min-identity", type=float, default=0.0)
    a = p.parse_args()
    return {"candidates": cmd_candidates, "vcf": cmd_vcf, "regions": cmd_regions, "windows": cmd_windows}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
