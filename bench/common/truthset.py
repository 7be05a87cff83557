#!/usr/bin/env python3
"""Germline truth set helpers for bench/common/make_truth_set.sh and bench/vcall/germline_bench.sh.

  truthset.py plant   REF.fa OUT_PREFIX [--seed N] [--snps N] [--indels N] [--clusters N]
      Plants SNPs and indels into two haplotypes of every sequence in REF.fa
      (counts shared out by length); writes OUT_PREFIX.vcf (phased truth, sorted, left-aligned) and
      OUT_PREFIX.hap1.fa / OUT_PREFIX.hap2.fa.
  truthset.py cohort  REF.fa OUT_PREFIX [--samples N] [--seed N] [--snps N] ...
      Plants a pool of events into every sequence of REF.fa as plant does and
      hands each to one, some or all of N samples (SAMPLE1...), each with its
      own phased genotype; adds second alleles at some sites and SNPs inside
      some deletions for the samples without the first event. Writes
      OUT_PREFIX.joint.vcf (every event, every sample), OUT_PREFIX.SAMPLEi.vcf
      and OUT_PREFIX.SAMPLEi.hap1.fa / .hap2.fa.
  truthset.py gtcompare A.vcf[.gz] B.vcf[.gz] [--out DIFFS.tsv] [--show N] [--a-only]
      Per site (position and allele) that either file (or A only) reports with
      a carrier, whether every sample's unphased genotype agrees; lists the
      differences.
  truthset.py phase TRUTH.vcf[.gz] CALLS.vcf[.gz] [--sample S] [--truth-sample S]
      Share of heterozygous call pairs sharing a phase set (PID, or PS of a
      phased GT) whose relative phase agrees with the phased truth, over all
      pairs of a set and over neighbouring pairs.
  truthset.py timers REF.fa.fai NAME=LOG ...
      From the driver's timer lines in each LOG: wall and CPU time, each
      step's share of the CPU time (activity, assembly, pair-HMM,
      realignment, the rest) and the activity step's CPU time per reference
      position of REF (nanoseconds). Idle is the pool threads' CPU time while
      waiting for work.
  truthset.py score TRUTH.vcf[.gz] ROWS.tsv [--tsv OUT]
      Prints a table of SNP and indel precision, recall and F1 of each call
      set listed in ROWS, then each one's recall by planted class. Truth and
      calls are expected to be normalised already (bcftools norm -m -any -a).

Every planted event owns the reference interval it could slide through when
left- or right-aligned, plus its anchor bases; no two events share or touch
such an interval. So each event has exactly one normalised form and the
haplotypes rebuilt from the VCF equal the planted ones (make_truth_set.sh
checks that with bcftools consensus).
"""
import argparse
import gzip
import os
import random
import re
import sys

BASES = "ACGT"
TRANSITION = {"A": "G", "G": "A", "C": "T", "T": "C"}
# Free bases kept on each side of a stand-alone event and of a whole cluster,
# so clusters are only the ones planted as such.
ISOLATION = 10
CLUSTER_SPAN = 15  # first to last position of a cluster's members


class Event:
    """One variant in left-aligned VCF form, with the reference interval it reserves."""

    __slots__ = ("pos", "ref", "alt", "lo", "hi", "kind", "gt", "cluster", "gts", "site")

    def __init__(self, pos, ref, alt, lo, hi, kind):
        self.pos = pos  # 0-based position of REF's first base
        self.ref = ref
        self.alt = alt
        self.lo = lo  # reserved interval [lo, hi), anchors included
        self.hi = hi
        self.kind = kind
        self.gt = None
        self.cluster = 0
        self.gts = None  # cohorts: one genotype per sample, None where the sample lacks it
        self.site = None  # cohorts: MULTIALLELIC or IN_DELETION for a second allele planted at an event


def snp(seq, p, rng):
    r = seq[p]
    if rng.random() < 2 / 3:
        a = TRANSITION[r]
    else:
        a = rng.choice([b for b in BASES if b != r and b != TRANSITION[r]])
    return Event(p, r, a, p, p + 1, "SNP")


def deletion(seq, s, n, kind):
    """Deletes seq[s:s+n]; None when it would reach a sequence end."""
    if s < 1 or s + n >= len(seq):
        return None
    left = s
    while left > 1 and seq[left - 1] == seq[left + n - 1]:
        left -= 1
    right = s
    while right + n < len(seq) - 1 and seq[right] == seq[right + n]:
        right += 1
    # Anchor base before the leftmost form; base after the rightmost form.
    return Event(left - 1, seq[left - 1:left + n], seq[left - 1], left - 1, right + n + 1, kind)


def insertion(seq, s, ins, kind):
    """Inserts ins between seq[s-1] and seq[s]; None at a sequence end."""
    if s < 1 or s >= len(seq):
        return None
    left, lins = s, ins
    while left > 1 and seq[left - 1] == lins[-1]:
        lins = lins[-1] + lins[:-1]
        left -= 1
    right, rins = s, ins
    while right < len(seq) - 1 and seq[right] == rins[0]:
        rins = rins[1:] + rins[0]
        right += 1
    return Event(left - 1, seq[left - 1], seq[left - 1] + lins, left - 1, right + 1, kind)


def random_indel_length(rng):
    """Mostly short, with a tail to 50 bp."""
    r = rng.random()
    if r < 0.35:
        return 1
    if r < 0.55:
        return rng.randint(2, 4)
    if r < 0.75:
        return rng.randint(5, 10)
    if r < 0.90:
        return rng.randint(11, 25)
    return rng.randint(26, 50)


def random_seq(rng, n):
    return "".join(rng.choice(BASES) for _ in range(n))


def find_repeats(seq):
    """Homopolymer runs of >= 5 bases and tandem repeats of 2-6 bp units, >= 3 copies."""
    homopolymers = [(m.start(), m.end()) for m in re.finditer(r"A{5,}|C{5,}|G{5,}|T{5,}", seq)]
    tandem = []
    for u in range(2, 7):
        last_end = 0
        for m in re.finditer(r"(?=(([ACGT]{%d})\2{2,}))" % u, seq):
            unit = m.group(2)
            # Skip units made of a shorter unit (AA, ATAT): found at their own size.
            if any(u % d == 0 and unit == unit[:d] * (u // d) for d in range(1, u)):
                continue
            start, end = m.start(), m.start() + len(m.group(1))
            if start < last_end:
                continue  # a later start (or phase) inside the same repeat
            last_end = end
            tandem.append((start, end, unit))
    return homopolymers, tandem


class Planter:
    def __init__(self, seq, rng):
        self.seq = seq
        self.rng = rng
        self.taken = bytearray(len(seq))
        self.events = []
        self.next_cluster = 1

    def free(self, lo, hi, margin):
        lo, hi = lo - margin, hi + margin
        if lo < 0 or hi > len(self.seq):
            return False
        return not any(self.taken[lo:hi])

    def take(self, events, cluster=0):
        for e in events:
            self.taken[e.lo:e.hi] = b"\x01" * (e.hi - e.lo)
            e.cluster = cluster
            e.gt = random_gt(self.rng)
            self.events.append(e)

    def place_single(self, e):
        if e is None or not self.free(e.lo, e.hi, ISOLATION):
            return False
        self.take([e])
        return True

    def try_cluster(self):
        seq, rng = self.seq, self.rng
        n = rng.randint(2, 4)
        start = rng.randrange(ISOLATION + 1, len(seq) - CLUSTER_SPAN - ISOLATION - 60)
        offsets = sorted(rng.sample(range(1, CLUSTER_SPAN), n - 1))
        members = []
        for off in [0] + offsets:
            p = start + off
            if rng.random() < 0.7:
                e = snp(seq, p, rng)
            elif rng.random() < 0.5:
                e = deletion(seq, p, rng.randint(1, 3), "CLUSTER_DEL")
            else:
                e = insertion(seq, p, random_seq(rng, rng.randint(1, 3)), "CLUSTER_INS")
            if e is None:
                return None
            members.append(e)
        members.sort(key=lambda e: e.lo)
        # Members may not share or touch reserved bases: one base between them.
        for a, b in zip(members, members[1:]):
            if b.lo <= a.hi:
                return None
        if members[-1].pos - members[0].pos >= CLUSTER_SPAN:
            return None
        if not self.free(members[0].lo, members[-1].hi, ISOLATION):
            return None
        return members

    def plant(self, n_snps, n_indels, n_clusters):
        seq, rng = self.seq, self.rng
        homopolymers, tandem = find_repeats(seq)
        if not homopolymers or not tandem:
            sys.exit("the sequence has no homopolymer or no tandem repeat to plant indels in")
        for _attempt in range(n_clusters * 1000):
            if self.next_cluster > n_clusters:
                break
            members = self.try_cluster()
            if members:
                self.take(members, self.next_cluster)
                self.next_cluster += 1
        if self.next_cluster <= n_clusters:
            sys.exit(f"could place only {self.next_cluster - 1} of {n_clusters} clusters: the sequence is too short")
        indels = sum(1 for e in self.events if len(e.ref) != len(e.alt))
        snps = len(self.events) - indels
        # The remaining indels: a third each in homopolymers, tandem repeats and anywhere.
        todo = max(0, n_indels - indels)
        per_kind = [todo // 3, todo // 3, todo - 2 * (todo // 3)]
        for kind, count in zip(("HOMOPOLYMER", "TANDEM", "RANDOM"), per_kind):
            placed = 0
            for _attempt in range(count * 200):
                if placed == count:
                    break
                if kind == "HOMOPOLYMER":
                    a, b = rng.choice(homopolymers)
                    k = 1 if rng.random() < 0.6 else rng.randint(2, 4)
                    if rng.random() < 0.5 and k < b - a:
                        e = deletion(seq, a + rng.randrange(b - a - k + 1), k, kind)
                    else:
                        e = insertion(seq, rng.randint(a, b), seq[a] * k, kind)
                elif kind == "TANDEM":
                    a, b, unit = rng.choice(tandem)
                    copies = (b - a) // len(unit)
                    k = rng.randint(1, max(1, min(50 // len(unit), copies + 2)))
                    if rng.random() < 0.5 and k < copies:
                        e = deletion(seq, a, k * len(unit), kind)
                    else:
                        e = insertion(seq, a, unit * k, kind)
                else:
                    p = rng.randrange(1, len(seq) - 60)
                    n = random_indel_length(rng)
                    if rng.random() < 0.5:
                        e = deletion(seq, p, n, kind)
                    else:
                        e = insertion(seq, p, random_seq(rng, n), kind)
                if e is not None and 1 <= abs(len(e.ref) - len(e.alt)) <= 50 and self.place_single(e):
                    placed += 1
            if placed < count:
                sys.exit(f"could place only {placed} of {count} {kind} indels: the sequence is too short")
        placed = 0
        for _attempt in range(max(0, n_snps - snps) * 200):
            if snps + placed >= n_snps:
                break
            if self.place_single(snp(seq, rng.randrange(1, len(seq) - 1), rng)):
                placed += 1
        if snps + placed < n_snps:
            sys.exit(f"could place only {snps + placed} of {n_snps} SNPs: the sequence is too short")
        self.events.sort(key=lambda e: e.pos)

    def haplotype(self, index):
        return apply_events(self.seq, [(e, e.gt) for e in self.events], index)


def apply_events(seq, calls, index):
    """Haplotype index (0 or 1) of seq with the (event, phased genotype) pairs,
    sorted and not overlapping, applied where the genotype carries the ALT."""
    out, at = [], 0
    for e, gt in calls:
        if gt[2 * index] != "1":
            continue
        out.append(seq[at:e.pos])
        out.append(e.alt)
        at = e.pos + len(e.ref)
    out.append(seq[at:])
    return "".join(out)


def random_gt(rng):
    r = rng.random()
    return "1|1" if r < 1 / 3 else ("1|0" if r < 2 / 3 else "0|1")


# --- cohorts ------------------------------------------------------------------
# Shares of pool events carried by one sample only and by every sample; the
# rest go to two or more samples but not all.
PRIVATE_SHARE = 0.4
ALL_SHARE = 0.3


def carriers(rng, n):
    r = rng.random()
    if n == 1 or r < PRIVATE_SHARE:
        k = 1
    elif n == 2 or r < PRIVATE_SHARE + ALL_SHARE:
        k = n
    else:
        k = rng.randint(2, n - 1)
    return sorted(rng.sample(range(n), k))


def second_allele(seq, e, rng):
    """Another allele at stand-alone event e's site (another base, or the
    deleted bases inserted, or the insertion doubled), in normal form; None when
    its reserved interval would reach ISOLATION bases beyond e's, where it could
    touch another event."""
    if len(e.ref) == len(e.alt):
        p = Event(e.pos, e.ref, rng.choice([b for b in BASES if b not in (e.ref, e.alt)]), e.pos, e.pos + 1, "SNP")
    elif len(e.ref) > len(e.alt):
        p = insertion(seq, e.pos + 1, e.ref[1:], e.kind)
    else:
        p = insertion(seq, e.pos + 1, e.alt[1:] * 2, e.kind)
    if p is None or (p.pos, p.ref, p.alt) == (e.pos, e.ref, e.alt) or abs(len(p.ref) - len(p.alt)) > 50:
        return None
    if p.lo <= e.lo - ISOLATION or p.hi >= e.hi + ISOLATION:
        return None
    return p


def plant_cohort(seq, rng, n_samples, n_snps, n_indels, n_clusters, n_multiallelic, n_in_deletion):
    """Plants a pool of events as plant does and hands each to some of the
    samples, each carrier with its own genotype; then adds second alleles at
    pool sites (MULTIALLELIC) and SNPs inside pool deletions (IN_DELETION),
    each carried only by samples without the pool event there. Returns all
    events sorted, e.gts holding each sample's phased genotype or None."""
    planter = Planter(seq, rng)
    planter.plant(n_snps, n_indels, n_clusters)
    pool = planter.events
    for e in pool:
        e.gts = [None] * n_samples
        for s in carriers(rng, n_samples):
            e.gts[s] = random_gt(rng)
    # Stand-alone pool events that some sample lacks, each used at most once.
    spare = [e for e in pool if not e.cluster and None in e.gts]
    rng.shuffle(spare)
    extra = []
    want = {"IN_DELETION": n_in_deletion, "MULTIALLELIC": n_multiallelic}
    for e in spare:
        if want["IN_DELETION"] and len(e.ref) > len(e.alt):
            site = "IN_DELETION"
            p = snp(seq, rng.randint(e.pos + 1, e.pos + len(e.ref) - 1), rng)
        elif want["MULTIALLELIC"]:
            site = "MULTIALLELIC"
            p = second_allele(seq, e, rng)
        else:
            continue
        if p is None:
            continue
        others = [s for s in range(n_samples) if e.gts[s] is None]
        p.site = site
        p.gts = [None] * n_samples
        for s in rng.sample(others, rng.randint(1, len(others))):
            p.gts[s] = random_gt(rng)
        extra.append(p)
        want[site] -= 1
    for site, left in want.items():
        if left:
            sys.exit(f"could place only {(n_in_deletion if site == 'IN_DELETION' else n_multiallelic) - left} "
                     f"{site} sites: plant more events")
    events = sorted(pool + extra, key=lambda e: (e.pos, e.ref, e.alt))
    for s in range(n_samples):
        mine = [e for e in events if e.gts[s]]
        for a, b in zip(mine, mine[1:]):
            if a.hi >= b.lo:
                sys.exit(f"internal error: sample {s + 1} events at {a.pos + 1} and {b.pos + 1} touch")
    return events


def read_fasta(path):
    name, chunks = None, []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                if name is not None:
                    sys.exit(f"{path}: expected a single sequence")
                name = line[1:].split()[0]
            else:
                chunks.append(line.strip())
    if name is None:
        sys.exit(f"{path}: no sequence")
    return name, "".join(chunks).upper()


def write_fasta(path, name, seq):
    with open(path, "w") as f:
        write_fasta_record(f, name, seq)


def write_fasta_record(f, name, seq):
    f.write(f">{name}\n")
    for i in range(0, len(seq), 60):
        f.write(seq[i:i + 60] + "\n")


def write_truth(path, contigs, samples, rows, cohort=False):
    """contigs: (name, length); rows: (contig, event, genotype per sample column)."""
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        f.write('##FILTER=<ID=PASS,Description="All filters passed">\n')
        for name, length in contigs:
            f.write(f"##contig=<ID={name},length={length}>\n")
        f.write('##INFO=<ID=SRC,Number=1,Type=String,Description="How the variant was planted: '
                'SNP, HOMOPOLYMER, TANDEM, RANDOM, CLUSTER_DEL or CLUSTER_INS">\n')
        f.write('##INFO=<ID=CLUSTER,Number=1,Type=Integer,Description="Cluster of 2-4 variants within '
                f'{CLUSTER_SPAN} bp this variant belongs to">\n')
        if cohort:
            f.write('##INFO=<ID=SITE,Number=1,Type=String,Description="Planted at another variant\'s site for '
                    'samples without it: MULTIALLELIC (another allele there) or IN_DELETION (a SNP inside '
                    'the deletion)">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Phased genotype: hap1|hap2">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(samples) + "\n")
        for name, e, gts in rows:
            info = f"SRC={e.kind}" + (f";CLUSTER={e.cluster}" if e.cluster else "") + (f";SITE={e.site}" if e.site else "")
            f.write(f"{name}\t{e.pos + 1}\t.\t{e.ref}\t{e.alt}\t.\tPASS\t{info}\tGT\t" + "\t".join(gts) + "\n")


def cmd_plant(args):
    contigs = read_fasta_all(args.ref)
    total = sum(len(seq) for _, seq in contigs)
    # Counts shared out by length, the last contig taking the rounding rest;
    # contig i plants with seed + i, so one contig plants as it always did.
    want = [args.snps, args.indels, args.clusters]
    left = list(want)
    planted = []  # (name, seq, planter)
    for i, (name, seq) in enumerate(contigs):
        counts = left if i == len(contigs) - 1 else [round(w * len(seq) / total) for w in want]
        left = [a - b for a, b in zip(left, counts)]
        planter = Planter(seq, random.Random(args.seed + i))
        planter.plant(*counts)
        planted.append((name, seq, planter))
    write_truth(args.out + ".vcf", [(name, len(seq)) for name, seq, _ in planted], [args.sample],
                [(name, e, [e.gt]) for name, _, planter in planted for e in planter.events])
    for index in (0, 1):
        with open(f"{args.out}.hap{index + 1}.fa", "w") as f:
            for name, _, planter in planted:
                write_fasta_record(f, f"{name}_hap{index + 1}", planter.haplotype(index))
    events = [e for _, _, planter in planted for e in planter.events]
    snps = sum(1 for e in events if len(e.ref) == len(e.alt))
    hom = sum(1 for e in events if e.gt == "1|1")
    clustered = sum(1 for e in events if e.cluster)
    clusters = sum(planter.next_cluster - 1 for _, _, planter in planted)
    names = ", ".join(name for name, _, _ in planted)
    print(f"planted {snps} SNPs and {len(events) - snps} indels into {names} ({total} bp): {hom} homozygous, "
          f"{clustered} in {clusters} clusters", file=sys.stderr)


def read_fasta_all(path):
    """(name, sequence) of every sequence, in file order."""
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                out.append((line[1:].split()[0], []))
            elif out:
                out[-1][1].append(line.strip())
    if not out:
        sys.exit(f"{path}: no sequence")
    return [(name, "".join(chunks).upper()) for name, chunks in out]


def cmd_diverge(args):
    """Prints COPIES - 1 copies of the first sequence as FASTA (COPY_1, ...),
    each with 6% of its bases substituted independently: reads still map to
    one place while the data spans several times the length."""
    seq = "".join(chunk for _, chunk in read_fasta_all(args.ref)[:1])
    for k in range(1, args.copies):
        rng = random.Random(args.seed * 100 + k)
        s = list(seq)
        for i in range(len(s)):
            if s[i] in "ACGT" and rng.random() < 0.06:
                s[i] = rng.choice([b for b in "ACGT" if b != s[i]])
        write_fasta_record(sys.stdout, f"COPY_{k}", "".join(s))


def cmd_cohort(args):
    contigs = read_fasta_all(args.ref)
    samples = [f"{args.prefix}{i + 1}" for i in range(args.samples)]
    rng = random.Random(args.seed)
    if args.samples == 1:  # second alleles need a sample without the first
        args.multiallelic = args.in_deletion = 0
    total = sum(len(seq) for _, seq in contigs)
    # Counts shared out by length; the last contig takes the rounding rest.
    want = [args.snps, args.indels, args.clusters, args.multiallelic, args.in_deletion]
    left = list(want)
    planted = []  # (contig, events)
    for i, (name, seq) in enumerate(contigs):
        counts = left if i == len(contigs) - 1 else [round(w * len(seq) / total) for w in want]
        left = [a - b for a, b in zip(left, counts)]
        planted.append((name, seq, plant_cohort(seq, rng, args.samples, *counts)))
    header = [(name, len(seq)) for name, seq, _ in planted]
    write_truth(args.out + ".joint.vcf", header, samples,
                [(name, e, [g or "0|0" for g in e.gts]) for name, _, events in planted for e in events], cohort=True)
    for s, sample in enumerate(samples):
        rows = [(name, e, [e.gts[s]]) for name, _, events in planted for e in events if e.gts[s]]
        write_truth(f"{args.out}.{sample}.vcf", header, [sample], rows, cohort=True)
        for index in (0, 1):
            with open(f"{args.out}.{sample}.hap{index + 1}.fa", "w") as f:
                for name, seq, events in planted:
                    hap = apply_events(seq, [(e, e.gts[s]) for e in events if e.gts[s]], index)
                    write_fasta_record(f, f"{sample}_{name}_hap{index + 1}", hap)
        snps = sum(1 for _, e, _ in rows if len(e.ref) == len(e.alt))
        hom = sum(1 for _, _, g in rows if g[0] == "1|1")
        print(f"{sample}: {snps} SNPs, {len(rows) - snps} indels, {hom} homozygous", file=sys.stderr)
    events = [e for _, _, ev in planted for e in ev]
    shared = sum(1 for e in events if sum(1 for g in e.gts if g) > 1)
    print(f"planted {len(events)} variants into {len(contigs)} contigs ({total} bp) for {args.samples} samples: "
          f"{shared} shared, {args.multiallelic} second alleles, {args.in_deletion} SNPs inside deletions",
          file=sys.stderr)


# --- comparison ---------------------------------------------------------------

def open_text(path):
    return gzip.open(path, "rt") if path.endswith(".gz") else open(path)


def variant_keys(path, is_truth):
    return set(variant_records(path, is_truth))


def variant_records(path, is_truth):
    """INFO by (chrom, pos, ref, alt) of each kept record: PASS or '.', a real
    ALT, and for calls a first-sample genotype that carries the ALT."""
    records = {}
    with open_text(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            col = line.rstrip("\n").split("\t")
            if col[6] not in ("PASS", "."):
                continue
            alt = col[4]
            if alt in (".", "*") or alt.startswith("<") or "[" in alt or "]" in alt:
                continue
            if not is_truth and len(col) > 9:
                fmt = col[8].split(":")
                if "GT" in fmt:
                    gt = col[9].split(":")[fmt.index("GT")]
                    if "1" not in re.split(r"[/|]", gt):
                        continue  # a reference or missing genotype is no call
            records[(col[0], int(col[1]), col[3].upper(), alt.upper())] = col[7]
    return records


def is_snp(key):
    return len(key[2]) == 1 and len(key[3]) == 1


def metrics(truth, calls):
    """Precision is None without calls, recall None without truth; F1 counts those as 0."""
    tp = len(truth & calls)
    fp = len(calls - truth)
    fn = len(truth - calls)
    precision = tp / (tp + fp) if tp + fp else None
    recall = tp / (tp + fn) if tp + fn else None
    p, r = precision or 0.0, recall or 0.0
    f1 = 2 * p * r / (p + r) if p + r else 0.0
    return tp, fp, fn, precision, recall, f1


def fraction(x):
    return "-" if x is None else f"{x:.4f}"


def score_row(truth, calls_path, errors_prefix=None):
    """SNP and indel (tp, fp, fn, precision, recall, f1) of one call set;
    with errors_prefix, its false positives and negatives go to PREFIX.fp/.fn."""
    calls = variant_keys(calls_path, False)
    if errors_prefix:
        for suffix, keys in (("fp", calls - truth), ("fn", truth - calls)):
            with open(f"{errors_prefix}.{suffix}", "w") as f:
                for k in sorted(keys):
                    f.write("%s\t%d\t%s\t%s\n" % k)
    out = []
    for want_snp in (True, False):
        t = {k for k in truth if is_snp(k) == want_snp}
        c = {k for k in calls if is_snp(k) == want_snp}
        out.append(metrics(t, c))
    return out


INDEL_SIZES = [(1, 1), (2, 4), (5, 10), (11, 25), (26, 50)]
STRATA = (["SNP alone", "SNP in a cluster", "indel in a homopolymer", "indel in a tandem repeat",
           "indel elsewhere", "indel in a cluster"]
          + [f"indel {a}-{b} bp" if a != b else f"indel {a} bp" for a, b in INDEL_SIZES] + ["indel over 50 bp"]
          + ["second allele at a site", "SNP in another sample's deletion"])
SITES = {"MULTIALLELIC": "second allele at a site", "IN_DELETION": "SNP in another sample's deletion"}
WHERE = {"HOMOPOLYMER": "in a homopolymer", "TANDEM": "in a tandem repeat", "RANDOM": "elsewhere"}


def strata(key, info):
    """The planted classes a truth variant counts in, from the INFO that plant wrote."""
    fields = dict(f.split("=", 1) for f in info.split(";") if "=" in f)
    clustered = "CLUSTER" in fields
    site = [SITES[fields["SITE"]]] if fields.get("SITE") in SITES else []
    if is_snp(key):
        return ["SNP in a cluster" if clustered else "SNP alone"] + site
    where = "in a cluster" if clustered else WHERE.get(fields.get("SRC"))
    n = abs(len(key[2]) - len(key[3]))
    size = next((f"indel {a}-{b} bp" if a != b else f"indel {a} bp" for a, b in INDEL_SIZES if a <= n <= b),
                "indel over 50 bp")
    return ([f"indel {where}"] if where else []) + [size] + site


def print_table(header, table):
    widths = [max(len(r[i]) for r in [header] + table) for i in range(len(header))]
    fmt = "| " + " | ".join("{:<%d}" % w for w in widths) + " |"
    print(fmt.format(*header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in table:
        print(fmt.format(*row))


def cmd_score(args):
    truth_info = variant_records(args.truth, True)
    truth = set(truth_info)
    members = {name: set() for name in STRATA}
    for key, info in truth_info.items():
        for name in strata(key, info):
            members[name].add(key)
    recall_header, recall_cols = ["planted", "n"], []
    header = ["caller", "wall s"]
    for kind in ("SNP", "indel"):
        header += [f"{kind} TP", f"{kind} FP", f"{kind} FN", f"{kind} P", f"{kind} R", f"{kind} F1"]
    table, notes = [], []
    with open(args.rows) as f:
        for line in f:
            name, seconds, what = line.rstrip("\n").split("\t")
            if seconds == "-":
                table.append([name, "-"] + ["-"] * (len(header) - 2))
                notes.append(f"{name}: {what}")
                continue
            row = [name, seconds]
            prefix = os.path.join(args.errors, name) if args.errors else None
            for tp, fp, fn, p, r, f1 in score_row(truth, what, prefix):
                row += [str(tp), str(fp), str(fn), fraction(p), fraction(r), fraction(f1)]
            table.append(row)
            calls = variant_keys(what, False)
            recall_header.append(f"{name} R")
            recall_cols.append([fraction(len(m & calls) / len(m) if m else None) for m in members.values()])
    print_table(header, table)
    for note in notes:
        print(note)
    if recall_cols:
        print("\nRecall by planted class:")
        print_table(recall_header, [[name, str(len(m))] + [col[i] for col in recall_cols]
                                    for i, (name, m) in enumerate(members.items()) if m])
    if args.tsv:
        with open(args.tsv, "w") as f:
            for row in [header] + table:
                f.write("\t".join(row) + "\n")


# --- genotype comparison --------------------------------------------------------

def genotype_table(path):
    """Sample names and (chrom, pos, ref, alt) -> unphased genotype per sample
    of each record where some sample carries the ALT; spanning deletions and
    symbolic ALTs are left out. Expects one ALT per record (bcftools norm -m -any)."""
    samples, table = None, {}
    with open_text(path) as f:
        for line in f:
            if line.startswith("##"):
                continue
            col = line.rstrip("\n").split("\t")
            if line.startswith("#"):
                samples = col[9:]
                continue
            alt = col[4]
            if alt in (".", "*") or alt.startswith("<") or len(col) < 10:
                continue
            fmt = col[8].split(":")
            if "GT" not in fmt:
                continue
            at = fmt.index("GT")
            gts = []
            for value in col[9:]:
                parts = value.split(":")
                alleles = re.split(r"[/|]", parts[at] if at < len(parts) else ".")
                gts.append("/".join(sorted(alleles)) if "." not in alleles else "/".join(alleles))
            if any("1" in g.split("/") for g in gts):
                table[(col[0], int(col[1]), col[3].upper(), alt.upper())] = gts
    return samples or [], table


def compare_genotypes(a, b, a_only=False):
    """(sites either reports, sites whose genotypes agree, differences) for two
    genotype_tables; a difference is (key, genotypes in a, genotypes in b),
    None where a file does not report the site. Samples are matched by name.
    With a_only, only the sites of a count (is every call of a also in b?)."""
    (sa, ta), (sb, tb) = a, b
    if sorted(sa) != sorted(sb):
        raise ValueError(f"the samples differ: {' '.join(sa)} against {' '.join(sb)}")
    order = [sb.index(name) for name in sa]
    diffs, agree = [], 0
    keys = sorted(ta) if a_only else sorted(set(ta) | set(tb))
    for key in keys:
        ga = ta.get(key)
        gb = tb.get(key)
        gb = [gb[i] for i in order] if gb else None
        if ga == gb:
            agree += 1
        else:
            diffs.append((key, ga, gb))
    return len(keys), agree, diffs


def cmd_gtcompare(args):
    a, b = genotype_table(args.a), genotype_table(args.b)
    try:
        sites, agree, diffs = compare_genotypes(a, b, args.a_only)
    except ValueError as e:
        sys.exit(f"{args.a} and {args.b}: {e}")
    names = a[0]
    lines = ["#CHROM\tPOS\tREF\tALT\t" + "\t".join(f"{n}:A\t{n}:B" for n in names)]
    for (chrom, pos, ref, alt), ga, gb in diffs:
        cells = []
        for i in range(len(names)):
            cells += [ga[i] if ga else "absent", gb[i] if gb else "absent"]
        lines.append(f"{chrom}\t{pos}\t{ref}\t{alt}\t" + "\t".join(cells))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
    share = fraction(agree / sites if sites else None)
    print(f"genotypes: {agree} of {sites} sites {'A' if args.a_only else 'either'} reports agree ({share}); "
          f"{len(diffs)} differ"
          + (f", listed in {args.out}" if args.out else ""))
    if diffs and args.show > 0:
        for line in lines[:1 + args.show]:
            print("  " + line)


# --- phasing ------------------------------------------------------------------

def sample_column(header_line, sample, path):
    col = header_line.rstrip("\n").split("\t")
    if sample is None:
        if len(col) < 10:
            sys.exit(f"{path}: no sample column")
        return 9
    if sample not in col[9:]:
        sys.exit(f"{path}: no sample {sample}")
    return col.index(sample, 9)


def phased_hets(path, sample=None, is_truth=False):
    """(chrom, pos, ref, alt) -> (phase set, index of the haplotype carrying the
    ALT) of each heterozygous record of the sample: from PGT and PID when the
    record has them, else from a phased GT ("|") and PS. Records without a
    phase set map to (None, None); in a truth a phased GT needs no PS (the
    whole truth is one set). Expects one ALT per record (bcftools norm -m -any)."""
    out, column = {}, None
    with open_text(path) as f:
        for line in f:
            if line.startswith("##"):
                continue
            if line.startswith("#"):
                column = sample_column(line, sample, path)
                continue
            col = line.rstrip("\n").split("\t")
            if column is None or len(col) <= column:
                continue
            fields = dict(zip(col[8].split(":"), col[column].split(":")))
            if sorted(re.split(r"[/|]", fields.get("GT", "."))) != ["0", "1"]:
                continue
            phase, pset = None, None
            if fields.get("PGT", ".") in ("0|1", "1|0") and fields.get("PID", ".") != ".":
                phase, pset = fields["PGT"], fields["PID"]
            elif "|" in fields["GT"] and (is_truth or fields.get("PS", ".") != "."):
                phase, pset = fields["GT"], "truth" if is_truth else fields["PS"]
            key = (col[0], int(col[1]), col[3].upper(), col[4].upper())
            out[key] = (None, None) if phase is None else ((col[0], pset), phase.split("|").index("1"))
    return out


def phase_agreement(truth, calls):
    """Heterozygous call pairs in one phase set whose relative phase agrees
    with the truth's. truth and calls as from phased_hets (an unphased truth
    heterozygote counts as not heterozygous). Returns a dict of counts:
    pairs and agree (all pairs within a set), adjacent and adjacent_agree
    (neighbours by position within a set), sets, calls (phased heterozygous
    calls) and not_het (those whose variant is not heterozygous in the truth)."""
    groups = {}
    r = dict(pairs=0, agree=0, adjacent=0, adjacent_agree=0, sets=0, calls=0, not_het=0)
    for key, (pset, hap) in calls.items():
        if pset is None:
            continue
        r["calls"] += 1
        if truth.get(key, (None, None))[1] is None:
            r["not_het"] += 1
            continue
        groups.setdefault(pset, []).append((key[1], hap != truth[key][1]))
    for members in groups.values():
        r["sets"] += 1
        members.sort()
        flips = sum(1 for _, f in members if f)
        n = len(members)
        r["pairs"] += n * (n - 1) // 2
        r["agree"] += flips * (flips - 1) // 2 + (n - flips) * (n - flips - 1) // 2
        r["adjacent"] += max(0, n - 1)
        r["adjacent_agree"] += sum(1 for a, b in zip(members, members[1:]) if a[1] == b[1])
    return r


def cmd_phase(args):
    truth = phased_hets(args.truth, args.truth_sample, is_truth=True)
    r = phase_agreement(truth, phased_hets(args.calls, args.sample))
    share = fraction(r["agree"] / r["pairs"] if r["pairs"] else None)
    adjacent = fraction(r["adjacent_agree"] / r["adjacent"] if r["adjacent"] else None)
    print(f"phase: {r['agree']} of {r['pairs']} heterozygous call pairs sharing a phase set agree with the truth "
          f"({share}); adjacent pairs {r['adjacent_agree']} of {r['adjacent']} ({adjacent}); {r['sets']} sets, "
          f"{r['calls']} phased heterozygous calls, {r['not_het']} of them not heterozygous in the truth")


TIMER_LINE = re.compile(r"^(.+?): (\d+) (calls|mem) ([0-9.]+) user ([0-9.]+) sys ([0-9.]+) real$")
STEPS = (("activity", "activity"), ("assembly", "assembly"), ("pair-HMM", "pairhmm"), ("realignment", "realign"),
         ("idle", "idle"))


def read_timers(path):
    """{timer name: (user + sys seconds, real seconds)} from a driver log."""
    out = {}
    with open(path) as f:
        for line in f:
            m = TIMER_LINE.match(line.strip())
            if m:
                out[m.group(1)] = (float(m.group(4)) + float(m.group(5)), float(m.group(6)))
    return out


def cmd_timers(args):
    positions = 0
    with open(args.fai) as f:
        for line in f:
            positions += int(line.split("\t")[1])
    header = ["run", "wall s", "CPU s"] + [f"{name} %" for name, _ in STEPS] + ["rest %", "activity ns/pos"]
    table = []
    for item in args.logs:
        name, _, path = item.partition("=")
        timers = read_timers(path)
        if "overall" not in timers:
            table.append([name, "-", "-"] + ["-"] * (len(STEPS) + 2))
            continue
        cpu, wall = timers["overall"]
        row, used = [name, f"{wall:.2f}", f"{cpu:.2f}"], 0.0
        for _, key in STEPS:
            t = [v[0] for k, v in timers.items() if k == key or k.endswith(" " + key)]
            used += sum(t)
            row.append(f"{100 * sum(t) / cpu:.1f}" if t and cpu > 0 else "-")
        row.append(f"{100 * (cpu - used) / cpu:.1f}" if cpu > 0 else "-")
        act = [v[0] for k, v in timers.items() if k.endswith(" activity")]
        row.append(f"{1e9 * sum(act) / positions:.0f}" if act and positions else "-")
        table.append(row)
    print_table(header, table)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("plant")
    p.add_argument("ref")
    p.add_argument("out")
    p.add_argument("--seed", type=int, default=20220)
    p.add_argument("--snps", type=int, default=3300)
    p.add_argument("--indels", type=int, default=1200)
    p.add_argument("--clusters", type=int, default=300)
    p.add_argument("--sample", default="SAMPLE1")
    p.set_defaults(func=cmd_plant)
    h = sub.add_parser("cohort")
    h.add_argument("ref")
    h.add_argument("out")
    h.add_argument("--samples", type=int, default=3)
    h.add_argument("--prefix", default="SAMPLE", help="sample names are PREFIX1, PREFIX2, ...")
    h.add_argument("--seed", type=int, default=20230)
    h.add_argument("--snps", type=int, default=1500)
    h.add_argument("--indels", type=int, default=500)
    h.add_argument("--clusters", type=int, default=60)
    h.add_argument("--multiallelic", type=int, default=60)
    h.add_argument("--in-deletion", type=int, default=40)
    h.set_defaults(func=cmd_cohort)
    d = sub.add_parser("diverge")
    d.add_argument("ref")
    d.add_argument("copies", type=int, help="contigs wanted in all: the first sequence and COPIES - 1 copies")
    d.add_argument("seed", type=int)
    d.set_defaults(func=cmd_diverge)
    c = sub.add_parser("score")
    c.add_argument("truth")
    c.add_argument("rows", help="caller, seconds, normalised calls per line (tab-separated); "
                   "seconds '-' marks a caller not run, the third field saying why")
    c.add_argument("--tsv", help="also write the table here, tab-separated")
    c.add_argument("--errors", help="folder for each caller's NAME.fp and NAME.fn variant lists")
    c.set_defaults(func=cmd_score)
    g = sub.add_parser("gtcompare")
    g.add_argument("a", help="normalised VCF (bcftools norm -m -any)")
    g.add_argument("b", help="normalised VCF with the same samples")
    g.add_argument("--out", help="write every difference here, tab-separated")
    g.add_argument("--show", type=int, default=20, help="differences printed (default 20)")
    g.add_argument("--a-only", action="store_true", help="count only the sites of A (is every call of A in B?)")
    g.set_defaults(func=cmd_gtcompare)
    t = sub.add_parser("timers")
    t.add_argument("fai", help="the reference's .fai (its lengths give the positions)")
    t.add_argument("logs", nargs="+", help="NAME=LOG of a driver run")
    t.set_defaults(func=cmd_timers)
    ph = sub.add_parser("phase")
    ph.add_argument("truth", help="phased truth (first sample unless --truth-sample)")
    ph.add_argument("calls", help="calls with PGT/PID or phased GT/PS, normalised (bcftools norm -m -any)")
    ph.add_argument("--sample", help="sample column of the calls (default the first)")
    ph.add_argument("--truth-sample", help="sample column of the truth (default the first)")
    ph.set_defaults(func=cmd_phase)
    args = ap.parse_args()
    args.func(args)


if __name__ == "__main__":
    main()
