#!/usr/bin/env python3
"""Scores structural-variant calls against a planted truth set.

  sv_eval.py TRUTH.vcf[.gz] CALLS.vcf[.gz] [--slop 100] [--ignore OTHER.vcf[.gz]]
             [--all-filters] [--show N] [--bands EDGES]

A call matches an event when both its breakends lie within SLOP bases of
the event's two breakpoints (in either order); an insertion event is matched
by a call whose breakends both lie within SLOP bases of it. Calls take their
breakends from POS and, in this order, the mate of a bracket ALT
("N[chr:pos[", "]chr:pos]N"), INFO CHR2 with POS2, or INFO CHR2 (else the
record's contig) with END (else POS). Types are SVTYPE (or the symbolic ALT)
folded to DEL, DUP, INV, INS and TRA (BND, TRA, CTX).

Prints per type: events, events found, recall; calls, true calls,
precision; F1 (of that type's recall and precision), then the misses and the
false calls. Calls matching an event of --ignore (the germline truth) are
neither true nor false and are counted apart. Only calls whose FILTER is PASS
or "." count unless --all-filters is given. --bands 150,300 adds the recall
of each type by the events' |SVLEN| in bands cut at those sizes.
"""
import argparse
import gzip
import re
import sys

TYPES = ("DEL", "DUP", "INV", "INS", "TRA")
BRACKET = re.compile(r"[\[\]]([^\[\]:]+):(\d+)[\[\]]")


def open_text(path):
    return gzip.open(path, "rt") if path.endswith(".gz") else open(path)


def fold_type(svtype):
    t = (svtype or "").upper().strip("<>")
    base = t.split(":")[0]
    if base in ("BND", "TRA", "CTX"):
        return "TRA"
    if base in ("DEL", "DUP", "INV", "INS"):
        return base
    return base or "?"


def parse_info(text):
    info = {}
    if text in (".", ""):
        return info
    for item in text.split(";"):
        key, _, value = item.partition("=")
        info[key] = value
    return info


class Record:
    """One VCF line as an SV: id, type and two breakends (contig, position)."""

    __slots__ = ("id", "type", "a", "b", "filter", "line", "size")

    def __init__(self, line):
        f = line.rstrip("\n").split("\t")
        if len(f) < 8:
            raise ValueError("a VCF line needs 8 columns: " + line.strip())
        chrom, pos, alt = f[0], int(f[1]), f[4]
        info = parse_info(f[7])
        self.line = line.rstrip("\n")
        self.id = f[2]
        self.filter = f[6]
        svtype = info.get("SVTYPE") or (alt if alt.startswith("<") else "")
        m = BRACKET.search(alt)
        if m:
            mate = (m.group(1), int(m.group(2)))
            svtype = svtype or "BND"
        elif "POS2" in info:
            mate = (info.get("CHR2", chrom), int(info["POS2"]))
        else:
            end = int(info["END"]) if "END" in info else pos
            mate = (info.get("CHR2", chrom), end)
        self.type = fold_type(svtype)
        self.a = (chrom, pos)
        self.b = mate
        try:
            self.size = abs(int(info["SVLEN"]))
        except (KeyError, ValueError):
            self.size = None


def read_records(path, all_filters=True):
    out = []
    with open_text(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            r = Record(line)
            if all_filters or r.filter in ("PASS", "."):
                out.append(r)
    return out


def near(x, y, slop):
    return x[0] == y[0] and abs(x[1] - y[1]) <= slop


def matches(call, event, slop):
    if event.type == "INS":
        return near(call.a, event.a, slop) and near(call.b, event.a, slop)
    return (near(call.a, event.a, slop) and near(call.b, event.b, slop)) or \
        (near(call.a, event.b, slop) and near(call.b, event.a, slop))


class Index:
    """Events by contig, sorted by position, for the look-ups of many calls."""

    def __init__(self, events):
        self.by_contig = {}
        for e in events:
            for c, p in {e.a, e.b}:
                self.by_contig.setdefault(c, []).append((p, e))
        for v in self.by_contig.values():
            v.sort(key=lambda x: x[0])

    def candidates(self, call, slop):
        seen = []
        for c, p in (call.a, call.b):
            for q, e in self.by_contig.get(c, []):
                if q > p + slop:
                    break
                if q >= p - slop and e not in seen:
                    seen.append(e)
        return seen


def score(events, calls, slop=100, ignore=()):
    """Returns dict with per-type rows, misses, false calls and ignored count."""
    index = Index(events)
    ignore_index = Index(ignore) if ignore else None
    found = set()
    true_calls, false_calls, ignored = [], [], 0
    for c in calls:
        hit = [e for e in index.candidates(c, slop) if matches(c, e, slop)]
        if hit:
            true_calls.append(c)
            found.update(id(e) for e in hit)
        elif ignore_index and any(matches(c, e, slop) for e in ignore_index.candidates(c, slop)):
            ignored += 1
        else:
            false_calls.append(c)
    rows = {}
    types = list(TYPES) + sorted({c.type for c in calls} - set(TYPES))
    for t in types + ["all"]:
        ev = [e for e in events if t in ("all", e.type)]
        n_found = sum(1 for e in ev if id(e) in found)
        n_calls = sum(1 for c in true_calls + false_calls if t in ("all", c.type))
        n_true = sum(1 for c in true_calls if t in ("all", c.type))
        recall = n_found / len(ev) if ev else None
        precision = n_true / n_calls if n_calls else None
        f1 = 2 * recall * precision / (recall + precision) if recall and precision else (
            0.0 if recall is not None and precision is not None else None)
        rows[t] = dict(events=len(ev), found=n_found, recall=recall, calls=n_calls, true=n_true,
                       precision=precision, f1=f1)
    misses = [e for e in events if id(e) not in found]
    return dict(rows=rows, misses=misses, false=false_calls, ignored=ignored)


def band_rows(events, misses, edges):
    """(type, band text, events, found) for every type and size band that
    holds events; events without a size (or of size 0) are left out."""
    missed = {id(e) for e in misses}
    cuts = [0] + sorted(edges) + [None]
    rows = []
    for t in TYPES:
        for lo, hi in zip(cuts, cuts[1:]):
            ev = [e for e in events if e.type == t and e.size and lo <= e.size and
                  (hi is None or e.size < hi)]
            if ev:
                band = "%d-%s" % (lo, "" if hi is None else str(hi - 1))
                rows.append((t, band, len(ev), sum(1 for e in ev if id(e) not in missed)))
    return rows


def fmt(x):
    return "-" if x is None else "%.3f" % x


def report(result, out, show=None):
    out.write("type\tevents\tfound\trecall\tcalls\ttrue\tprecision\tF1\n")
    for t, r in result["rows"].items():
        if t != "all" and r["events"] == 0 and r["calls"] == 0:
            continue
        out.write("%s\t%d\t%d\t%s\t%d\t%d\t%s\t%s\n" % (t, r["events"], r["found"], fmt(r["recall"]), r["calls"],
                                                      r["true"], fmt(r["precision"]), fmt(r["f1"])))
    if result["ignored"]:
        out.write("calls matching an ignored event: %d\n" % result["ignored"])
    for title, items in (("misses", result["misses"]), ("false calls", result["false"])):
        out.write("%s: %d\n" % (title, len(items)))
        for r in items[:show] if show is not None else items:
            out.write("  %s %s %s:%d %s:%d\n" % (r.type, r.id, r.a[0], r.a[1], r.b[0], r.b[1]))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("truth")
    ap.add_argument("calls")
    ap.add_argument("--slop", type=int, default=100)
    ap.add_argument("--ignore", help="events whose calls count neither way (the germline truth)")
    ap.add_argument("--all-filters", action="store_true")
    ap.add_argument("--show", type=int, help="misses and false calls listed (default all)")
    ap.add_argument("--bands", help="comma-separated sizes: recall by |SVLEN| band")
    args = ap.parse_args(argv)
    events = read_records(args.truth)
    calls = read_records(args.calls, args.all_filters)
    ignore = read_records(args.ignore) if args.ignore else ()
    result = score(events, calls, args.slop, ignore)
    if args.bands:
        sys.stdout.write("type\tsize\tevents\tfound\trecall\n")
        for t, band, n, found in band_rows(events, result["misses"], [int(x) for x in args.bands.split(",")]):
            sys.stdout.write("%s\t%s\t%d\t%d\t%.3f\n" % (t, band, n, found, found / n))
    report(result, sys.stdout, args.show)


if __name__ == "__main__":
    main()
