#!/usr/bin/env python3
"""Per class of a synthetic call set, the share of records TNfilter failed
and by which filters, with the targets of the model-based filters.

    tnfilter_classes.py labels.tsv filtered.vcf.gz

Somatic records are split: SNVs of allele fraction 0.1 or more, SNVs
below, indels that change a long repeat (unit length x reference count of
at least 8) by one unit, other indels. The slippage records whose tract is
shorter than min_slippage_length (8) are ones the rule leaves alone; the
slippage target is judged on the others, and both shares are printed.
Then, per class and band of the tumour's alt reads (first ALT), the share
failed and the share failed by the filter defined to catch the class, and
the cells of a targeted class below 90%.
Exit status 1 when a target is missed.
"""
import collections
import subprocess
import sys

TARGETS = [  # class, filter, least share failing it (or most, for "any of")
    ("germline_het", "germline", 0.95),
    ("germline_hom", "germline", 0.95),
    ("normal_artifact", "normal_artifact", 0.95),
    ("slippage", "slippage", 0.90),
    ("pon", "panel_of_normals", 1.0),
    ("strand", "strand_bias", 0.90),
    ("orientation", "orientation", 0.90),
    ("clustered", "clustered_events", 0.90),
    ("low_mapq", "map_qual", 0.90),
    ("low_baseq", "base_qual", 0.90),
    ("multiallelic", "multiallelic", 0.90),
]
# The filter defined to catch each planted class; error calls are left to
# the weak-evidence model, which weighs them against the learned clusters.
CATCHER = dict([(c, f) for c, f, _ in TARGETS] + [("slippage_tract<8", "slippage"), ("error", "weak_evidence")])
BANDS = ((1, 1, "1"), (2, 3, "2-3"), (4, 9, "4-9"), (10, 19, "10-19"), (20, 1 << 30, "20+"))


def band_of(alt):
    for lo, hi, name in BANDS:
        if lo <= alt <= hi:
            return name
    return "0"


def band_table(cells):
    """cells: (class, band) -> [records, failed, failed by the class's filter]."""
    print("%-20s %-6s %8s %8s %10s  %s" % ("class", "alt", "records", "failed%", "by-filter%", "filter"))
    low = []
    for cls in sorted({c for c, _ in cells}):
        for _, _, band in BANDS:
            n, f, k = cells.get((cls, band), (0, 0, 0))
            if not n:
                continue
            catcher = CATCHER.get(cls, "")
            print("%-20s %-6s %8d %7.1f%% %9s  %s" % (cls, band, n, 100.0 * f / n,
                                                    "%.1f%%" % (100.0 * k / n) if catcher else "-", catcher))
            if cls in CATCHER and cls != "slippage_tract<8" and f / n < 0.9:
                low.append("%s %s (%d records): %.1f%% failed" % (cls, band, n, 100.0 * f / n))
    print("bands of the artefact classes below 90%% failed: %s" % ("; ".join(low) if low else "none"))


# Somatic records of allele fraction 0.1 or more (SNVs and indels) fail
# neither artifact model in more than this share.
ARTIFACT_MODELS = ("orientation", "strand_bias")
FIVE = ("germline", "normal_artifact", "slippage", "panel_of_normals", "haplotype")


def long_repeat_one_unit(rpa, ru):
    """Whether the slippage rule evaluates the record (default length 8)."""
    if rpa == "." or ru == ".":
        return False
    counts = [int(v) for v in rpa.split(",")]
    return len(counts) > 1 and len(ru) * counts[0] >= 8 and abs(counts[0] - counts[1]) == 1


def somatic_group(ref, alt, af, rpa, ru):
    if len(ref) == len(alt.split(",")[0]):
        return "somatic_snv_af>=0.1" if af >= 0.1 else "somatic_snv_af<0.1"
    if long_repeat_one_unit(rpa, ru):
        return "somatic_indel_long_repeat_one_unit"
    return "somatic_indel"


def main():
    labels, vcf = sys.argv[1:3]
    q = subprocess.run(["bcftools", "query", "-f",
                        "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\t%INFO/RPA\t%INFO/RU\t[%AF\t%AD\t]\n",
                        "-s", "TUMOR", vcf], check=True, capture_output=True, text=True).stdout.splitlines()
    with open(labels) as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    if len(rows) != len(q):
        sys.exit("tnfilter_classes.py: %d labels, %d records" % (len(rows), len(q)))
    n = collections.Counter()
    failed = collections.Counter()
    by = collections.defaultdict(collections.Counter)
    cells = collections.defaultdict(lambda: [0, 0, 0])
    for lab, rec in zip(rows, q):
        chrom, pos, ref, alt, filt, rpa, ru, af, ad = rec.split("\t")[:9]
        if (chrom, pos, ref, alt) != tuple(lab[:4]):
            sys.exit("tnfilter_classes.py: labels and records differ at %s:%s" % (chrom, pos))
        cls = lab[4]
        if cls == "somatic":
            cls = somatic_group(ref, alt, float(af.split(",")[0]), rpa, ru)
        elif cls == "slippage" and not long_repeat_one_unit(rpa, ru):
            cls = "slippage_tract<8"
        n[cls] += 1
        cell = cells[(cls, band_of(int(ad.split(",")[1])))]
        cell[0] += 1
        cell[1] += filt != "PASS"
        cell[2] += CATCHER.get(cls, "") in filt.split(";")
        if filt != "PASS":
            failed[cls] += 1
            for name in filt.split(";"):
                by[cls][name] += 1
    print("%-36s %8s %8s  %s" % ("class", "records", "failed%", "failing filters (share of the class)"))
    for cls in sorted(n):
        parts = " ".join("%s=%.1f%%" % (k, 100.0 * v / n[cls]) for k, v in by[cls].most_common())
        print("%-36s %8d %7.1f%%  %s" % (cls, n[cls], 100.0 * failed[cls] / n[cls], parts))
    slip_all = n["slippage"] + n["slippage_tract<8"]
    print("slippage records failing slippage: %.2f%% of all %d; %d (%.1f%%) have tracts under 8 bases" % (
        100.0 * (by["slippage"]["slippage"] + by["slippage_tract<8"]["slippage"]) / max(1, slip_all), slip_all,
        n["slippage_tract<8"], 100.0 * n["slippage_tract<8"] / max(1, slip_all)))
    band_table(cells)
    ok = True
    for cls, name, least in TARGETS:
        share = by[cls][name] / n[cls] if n[cls] else 0
        good = share >= least
        ok = ok and good
        print("target %-16s fails %-17s %6.2f%% (at least %g%%) %s" % (cls, name, 100 * share, 100 * least,
                                                                        "ok" if good else "SHORT"))
    cls = "somatic_snv_af>=0.1"
    any5 = 0
    with_five = collections.Counter()
    for lab, rec in zip(rows, q):
        chrom, pos, ref, alt, filt, rpa, ru, af = rec.split("\t")[:8]
        if lab[4] == "somatic" and somatic_group(ref, alt, float(af.split(",")[0]), rpa, ru) == cls:
            hit = [x for x in filt.split(";") if x in FIVE]
            any5 += bool(hit)
            for x in hit:
                with_five[x] += 1
    share = any5 / n[cls] if n[cls] else 0
    good = share <= 0.02
    ok = ok and good
    print("target %s failing any of the five: %.2f%% (at most 2%%) %s %s" % (
        cls, 100 * share, "ok" if good else "OVER", dict(with_five)))
    n_af = hit_af = 0
    by_model = collections.Counter()
    for lab, rec in zip(rows, q):
        chrom, pos, ref, alt, filt, rpa, ru, af = rec.split("\t")[:8]
        if lab[4] != "somatic" or float(af.split(",")[0]) < 0.1:
            continue
        n_af += 1
        hit = [x for x in filt.split(";") if x in ARTIFACT_MODELS]
        hit_af += bool(hit)
        for x in hit:
            by_model[x] += 1
    share = hit_af / n_af if n_af else 0
    good = share <= 0.02
    ok = ok and good
    print("target somatic af>=0.1 (%d) failing orientation or strand_bias: %.2f%% (at most 2%%) %s %s" % (
        n_af, 100 * share, "ok" if good else "OVER", dict(by_model)))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
