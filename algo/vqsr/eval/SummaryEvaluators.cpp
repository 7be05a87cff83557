// IndelLengthHistogram, IndelSummary, MultiallelicSummary and
// VariantSummary: indel lengths, indel and multi-allelic statistics, and
// the per-kind and per-sample summary.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "algo/vqsr/eval/EvalEvaluators.h"
#include "algo/vqsr/eval/eval_internal.h"

using namespace evalimpl;

namespace {

using Evaluation = VariantEvaluator::Evaluation;
using Evaluator = VariantEvaluator::Evaluator;
using Column = VariantEvaluator::Column;
using Slot = VariantEvaluator::Slot;
using Event = VCFCache::Event;

// Scratch lists: every engine counts on its own walker thread.
std::vector<int8_t>& genotypeScratch()
{
    // One list per thread, reused so that its memory is kept from record to record. A caller must
    // be done with the contents before other code on the same thread asks for the list again.
    thread_local std::vector<int8_t> v;
    return v;
}

std::vector<std::string_view>& alleleScratch()
{
    // Kept apart from the genotype list because IndelSummary::update holds both at once. The views
    // own no text, so they last only as long as the text they point into.
    thread_local std::vector<std::string_view> v;
    return v;
}

// ---- IndelLengthHistogram ----

class IndelLengthHistogram : public Evaluator {
public:
    // Sizes the bucket array, limits the filter in update and numbers the rows in printRow.
    static constexpr int kMaxLength = 10;
    struct Counters : Evaluation {
        int32_t bucket[2 * kMaxLength + 1] = {}; // length difference + 10; [10] counts the indels
    };

    const char* getName() const override { return "IndelLengthHistogram"; }
    const char* getDescription() const override { return "Indel length histogram"; }
    // One row for each length from -10 to 10 except 0, so 20 rows for 21 buckets.
    int getNumRows() const override { return 2 * kMaxLength; }

    void update(Slot& slot, const RecordContext& c) const override
    {
        const TrackRecord& r = c.eval;
        // The length tests come first so that alt[0] and ref[0] exist when they are read. What
        // passes has one alt, a shared first base and one allele of a single base: A to ATT
        // counts, AT to ATTT does not, as neither allele is one base long.
        if (!r.record || r.type != kEvalIndel || r.refLen == 0 || r.altLen == 0 || r.alt[0] != r.ref[0] ||
            r.altCount != 1 || (r.refLen != 1 && r.altLen != 1))
            return;
        const int64_t d = int64_t(r.altLen) - int64_t(r.refLen);
        // A difference of 0 would land in the bucket that holds the total, and one beyond 10
        // either way would index outside the array. These records stay out of the total as well,
        // so the frequencies are shares of the counted indels only.
        if (d == 0 || d > kMaxLength || d < -kMaxLength) return;
        Counters& n = countersIn<Counters>(slot);
        // A to ATT has d = 2 and goes to bucket[12]; ATT to A has d = -2 and goes to bucket[8].
        ++n.bucket[d + kMaxLength];
        ++n.bucket[kMaxLength];
    }

    void merge(Slot& into, Slot& from) const override
    {
        auto& a = static_cast<Counters&>(*into);
        const auto& b = static_cast<const Counters&>(*from);
        // The bound is inclusive because the array has 2 * kMaxLength + 1 entries; the total in
        // the middle is summed like the others.
        for (int i = 0; i <= 2 * kMaxLength; ++i) a.bucket[i] += b.bucket[i];
    }

    std::span<const Column> getColumns() const override { return kColumns; }

    void printRow(FILE* out, const Evaluation& e, int row) const override
    {
        const auto& n = static_cast<const Counters&>(e);
        // Steps over length 0: row 0 is -10, row 9 is -1, row 10 is 1 and row 19 is 10.
        const int length = row < kMaxLength ? row - kMaxLength : row - kMaxLength + 1;
        std::fprintf(out, "\t%d\t%.2f", length,
                     double(n.bucket[length + kMaxLength]) / orOne(double(n.bucket[kMaxLength])));
    }

private:
    static constexpr Column kColumns[] = {{"Length", "%d"}, {"Freq", "%.2f"}};
};

// ---- IndelSummary ----

class IndelSummary : public Evaluator {
public:
    // kIns1 to kIns3 and kDel1 to kDel3 must stay consecutive and in this order, since classify
    // computes an index from the length. kCounts must stay last, as it sizes the array and bounds
    // the loop in merge.
    enum Count {
        kSnpAlleles, kSingletonSnps, kIndelAlleles, kSingletonIndels, kGoldStandard, kIndelSites,
        kMultiIndelSites, kNovelIndels, kInsertions, kDeletions, kLargeDeletions, kLargeInsertions,
        kFrameshifting, kInFrame, kSnpHets, kSnpHomVars, kIndelHets, kIndelHomVars,
        kIns1, kIns2, kIns3, kDel1, kDel2, kDel3, kCounts
    };
    struct Counters : Evaluation {
        int32_t n[kCounts] = {};
    };

    const char* getName() const override { return "IndelSummary"; }
    const char* getDescription() const override { return "Evaluation summary for indels"; }

    void update(Slot& slot, const RecordContext& c) const override
    {
        const TrackRecord& r = c.eval;
        if (!r.record) return;
        // Fetched before the type is looked at, so a stratum whose eval records are neither SNPs
        // nor indels still gets a row in the report.
        int32_t* n = countersIn<Counters>(slot).n;
        std::vector<int8_t>& classes = genotypeScratch();
        genotypeClasses(r, classes);
        const auto het = int32_t(std::count(classes.begin(), classes.end(), kGtHet));
        const auto homvar = int32_t(std::count(classes.begin(), classes.end(), kGtHomVar));
        const auto alts = int32_t(r.altCount);
        // Exactly one sample is heterozygous and none is homozygous for an alt; samples without a
        // call do not matter here.
        const bool singleton = homvar == 0 && het == 1;
        if (r.type == kEvalSnp) {
            // Alleles are counted per alt but genotypes per sample: a SNP with two alts and three
            // heterozygous samples adds 2 here and 3 to kSnpHets.
            n[kSnpAlleles] += alts;
            n[kSnpHets] += het;
            n[kSnpHomVars] += homvar;
            if (singleton) ++n[kSingletonSnps];
        } else if (r.type == kEvalIndel) {
            ++n[kIndelSites];
            n[kIndelHets] += het;
            n[kIndelHomVars] += homvar;
            // With a single alt its length is at hand in the record. Otherwise each alt is
            // classified by itself, so a site with alts one base longer and two bases shorter than
            // the reference adds one insertion and one deletion.
            if (r.altCount == 1) {
                classify(n, int64_t(r.altLen) - int64_t(r.refLen));
            } else {
                ++n[kMultiIndelSites];
                std::vector<std::string_view>& alleles = alleleScratch();
                alleleList(r, alleles);
                // Entry 0 is the reference allele, so the alts start at 1.
                for (size_t i = 1; i < alleles.size(); ++i) classify(n, int64_t(alleles[i].size()) - int64_t(r.refLen));
            }
            n[kIndelAlleles] += alts;
            if (singleton) n[kSingletonIndels] += alts;
            // No comp record was paired with this one for the current comp track, so all its alts
            // count as novel.
            if (!c.comp.record) n[kNovelIndels] += alts;
        }
    }

    void merge(Slot& into, Slot& from) const override
    {
        int32_t* a = static_cast<Counters&>(*into).n;
        const int32_t* b = static_cast<const Counters&>(*from).n;
        for (int i = 0; i < kCounts; ++i) a[i] += b[i];
    }

    std::span<const Column> getColumns() const override { return kColumns; }

    void printRow(FILE* out, const Evaluation& e, int) const override
    {
        const int32_t* n = static_cast<const Counters&>(e).n;
        // Taking doubles turns the integer counters into floating point before the division.
        auto ratio = [](double a, double b) { return a / orOne(b); };
        // The values here and in the calls below must come in the order of kColumns, because the
        // header line is built from that table alone.
        std::fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f", n[kSnpAlleles], n[kSingletonSnps], n[kIndelAlleles],
                     n[kSingletonIndels], n[kGoldStandard], ratio(n[kGoldStandard], n[kIndelAlleles]) * 100);
        std::fprintf(out, "\t%d\t%.2f\t%.2f\t%.2f", n[kMultiIndelSites],
                     ratio(n[kMultiIndelSites], n[kIndelSites]) * 100, ratio(n[kSnpAlleles], n[kIndelAlleles]),
                     ratio(n[kSingletonSnps], n[kSingletonIndels]));
        std::fprintf(out, "\t%d\t%.2f\t%d\t%d\t%.2f", n[kNovelIndels], ratio(n[kNovelIndels], n[kIndelAlleles]) * 100,
                     n[kInsertions], n[kDeletions], ratio(n[kInsertions], n[kDeletions]));
        std::fprintf(out, "\t%d\t%d\t%.2f", n[kLargeDeletions], n[kLargeInsertions],
                     ratio(n[kLargeInsertions], n[kLargeDeletions]));
        // The sum is formed in double, so two large counters cannot overflow int32_t.
        std::fprintf(out, "\t%d\t%d\t%.2f", n[kFrameshifting], n[kInFrame],
                     ratio(n[kFrameshifting], double(n[kFrameshifting]) + n[kInFrame]) * 100);
        std::fprintf(out, "\t%.2f\t%.2f\t%.2f\t%.2f", ratio(n[kSnpHets], n[kSnpHomVars]),
                     ratio(n[kIndelHets], n[kIndelHomVars]), ratio(double(n[kIns1]) + n[kIns2], n[kIns3]),
                     ratio(double(n[kDel1]) + n[kDel2], n[kDel3]));
    }

private:
    // Sorts one alt by d, its length minus the reference length. Lengths 1 to 3 also get a counter
    // of their own and those from 11 up count as large; 4 to 10 add only to the insertion or
    // deletion total, and 0 adds nothing. For example d = 2 gives kIns2, and d = -3 gives kDel1 +
    // 3 - 1 = kDel3.
    static void classify(int32_t* n, int64_t d)
    {
        if (d > 0) {
            ++n[kInsertions];
            if (d >= 11)
                ++n[kLargeInsertions];
            else if (d <= 3)
                ++n[kIns1 + d - 1];
        } else if (d < 0) {
            ++n[kDeletions];
            if (d <= -11)
                ++n[kLargeDeletions];
            else if (d >= -3)
                ++n[kDel1 - d - 1];
        }
    }

    static constexpr Column kColumns[] = {
        {"n_SNPs", "%d"},
        {"n_singleton_SNPs", "%d"},
        {"n_indels", "%d"},
        {"n_singleton_indels", "%d"},
        {"n_indels_matching_gold_standard", "%d"},
        {"gold_standard_matching_rate", "%s"},
        {"n_multiallelic_indel_sites", "%s"},
        {"percent_of_sites_with_more_than_2_alleles", "%s"},
        {"SNP_to_indel_ratio", "%s"},
        {"SNP_to_indel_ratio_for_singletons", "%s"},
        {"n_novel_indels", "%d"},
        {"indel_novelty_rate", "%s"},
        {"n_insertions", "%s"},
        {"n_deletions", "%s"},
        {"insertion_to_deletion_ratio", "%s"},
        {"n_large_deletions", "%s"},
        {"n_large_insertions", "%s"},
        {"insertion_to_deletion_ratio_for_large_indels", "%s"},
        {"n_coding_indels_frameshifting", "%s"},
        {"n_coding_indels_in_frame", "%s"},
        {"frameshift_rate_for_coding_indels", "%s"},
        {"SNP_het_to_hom_ratio", "%s"},
        {"indel_het_to_hom_ratio", "%s"},
        {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
        {"ratio_of_1_and_2_to_3_bp_deletions", "%s"},
    };
};

// ---- MultiallelicSummary ----

class MultiallelicSummary : public Evaluator {
public:
    struct Counters : Evaluation {
        // snps, indels and the multi counters count records, ti and tv count alt alleles of
        // multi-allelic SNPs, and the known counters count multi-allelic SNP records.
        int32_t snps = 0, multiSnps = 0, indels = 0, multiIndels = 0, ti = 0, tv = 0, knownPartial = 0,
                knownComplete = 0;
    };

    // Keeps a reference, not a copy: the counter is still growing while shards are merged and is
    // read only in printRow. It must therefore outlive this evaluator.
    explicit MultiallelicSummary(const uint64_t& loci) : loci_(loci) {}
    const char* getName() const override { return "MultiallelicSummary"; }
    const char* getDescription() const override { return "Evaluation summary for multi-allelic variants"; }

    void update(Slot& slot, const RecordContext& c) const override
    {
        const TrackRecord& r = c.eval;
        if (!r.record || (r.type != kEvalSnp && r.type != kEvalIndel)) return;
        Counters& n = countersIn<Counters>(slot);
        ++(r.type == kEvalSnp ? n.snps : n.indels);
        // Records with one alt count only towards the totals, which are the denominators of the
        // variant ratios.
        if (r.altCount == 1) return;
        if (r.type == kEvalIndel) {
            ++n.multiIndels;
            return;
        }
        ++n.multiSnps;
        // Two lists are needed at the same time here, so the single shared scratch list would not
        // do.
        thread_local std::vector<std::string_view> alleles, compAlleles;
        alleleList(r, alleles);
        // Each alt is scored against the first reference base: reference A with alts G and C adds
        // one transition and one transversion. An empty allele is passed as 0 so that no character
        // is read from it.
        for (size_t i = 1; i < alleles.size(); ++i) {
            const char a = alleles[i].empty() ? 0 : alleles[i][0];
            ++(r.refLen > 0 && isTransition(r.ref[0], a) ? n.ti : n.tv);
        }
        if (!c.comp.record) return;
        alleleList(c.comp, compAlleles);
        size_t found = 0;
        // Both lists are searched from entry 1, so a comp reference allele never counts as a
        // match. The alts are compared as text and their order does not matter.
        for (size_t i = 1; i < alleles.size(); ++i)
            if (std::find(compAlleles.begin() + 1, compAlleles.end(), alleles[i]) != compAlleles.end()) ++found;
        // With alts G and T, a comp record with only G makes the site partially known, and one
        // with G, T and C makes it completely known. A comp record that shares no alt leaves both
        // counters alone.
        if (found == alleles.size() - 1)
            ++n.knownComplete;
        else if (found > 0)
            ++n.knownPartial;
    }

    void merge(Slot& into, Slot& from) const override
    {
        auto& a = static_cast<Counters&>(*into);
        const auto& b = static_cast<const Counters&>(*from);
        a.snps += b.snps;
        a.multiSnps += b.multiSnps;
        a.indels += b.indels;
        a.multiIndels += b.multiIndels;
        a.ti += b.ti;
        a.tv += b.tv;
        a.knownPartial += b.knownPartial;
        a.knownComplete += b.knownComplete;
    }

    std::span<const Column> getColumns() const override { return kColumns; }

    void printRow(FILE* out, const Evaluation& e, int) const override
    {
        const auto& n = static_cast<const Counters&>(e);
        const double t = orOne(double(loci_));
        std::fprintf(out, "\t%llu\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f", ull(loci_), n.snps, n.multiSnps,
                     n.multiSnps / t, n.multiSnps / orOne(n.snps), n.indels, n.multiIndels, n.multiIndels / t,
                     n.multiIndels / orOne(n.indels));
        // The last figure is the percentage of multi-allelic SNPs with no known alt: 10 sites with
        // 2 partial and 3 complete give 100 - 50 = 50.
        std::fprintf(out, "\t%d\t%d\t%.2f\t%d\t%d\t%.2f", n.ti, n.tv, n.ti / orOne(n.tv), n.knownPartial,
                     n.knownComplete, 100 - (double(n.knownPartial) + n.knownComplete) / orOne(n.multiSnps) * 100);
    }

private:
    static constexpr Column kColumns[] = {
        {"nProcessedLoci", "%d"},
        {"nSNPs", "%d"},
        {"nMultiSNPs", "%d"},
        {"processedMultiSnpRatio", "%.5f"},
        {"variantMultiSnpRatio", "%.3f"},
        {"nIndels", "%d"},
        {"nMultiIndels", "%d"},
        {"processedMultiIndelRatio", "%.5f"},
        {"variantMultiIndelRatio", "%.3f"},
        {"nTi", "%d"},
        {"nTv", "%d"},
        {"TiTvRatio", "%.2f"},
        {"knownSNPsPartial", "%d"},
        {"knownSNPsComplete", "%d"},
        {"SNPNoveltyRate", "%s"},
    };

    const uint64_t& loci_;
};

// ---- VariantSummary ----

class VariantSummary : public Evaluator {
public:
    // The values are offsets into each group of three records, and kKinds is the size of such a
    // group.
    enum Kind { kSnp, kIndel, kSv, kKinds };
    // Longer indels count as structural variants.
    static constexpr int64_t kMaxIndelLength = 50;

    struct Record {
        int32_t count = 0, known = 0, ti = 0, tv = 0, withDp = 0;
    };
    // Records 0..2: all samples by kind; 3 + 3s + kind: sample slot s.
    struct Counters : Evaluation {
        std::vector<Record> records;
    };

    explicit VariantSummary(const uint64_t& loci) : loci_(loci) {}
    const char* getName() const override { return "VariantSummary"; }
    const char* getDescription() const override { return "1000 Genomes Phase I summary of variants table"; }

    // Picks the kind first and returns for other types before the counters are fetched, so those
    // records create no slot. It then adds the record once to the all-samples entry and once for
    // each sample that carries it.
    void update(Slot& slot, const RecordContext& c) const override
    {
        const TrackRecord& r = c.eval;
        if (!r.record) return;
        int kind;
        if (r.type == kEvalSnp)
            kind = kSnp;
        else if (r.type == kEvalSymbolic)
            kind = kSv;
        else if (r.type == kEvalIndel)
            kind = isLarge(r) ? kSv : kIndel;
        else
            return;
        std::vector<int8_t>& classes = genotypeScratch();
        genotypeClasses(r, classes);
        // At least one sample slot, so that the per-sample figures never
        // divide by zero samples.
        const size_t records = kKinds * (std::max<size_t>(classes.size(), 1) + 1);
        Counters& n = countersIn<Counters>(slot);
        // Only ever grows, so a record with fewer samples than an earlier one neither drops counts
        // nor moves them.
        if (n.records.size() < records) n.records.resize(records);

        // -1 means not scored: indels, structural variants and multi-allelic SNPs add to neither
        // ti nor tv.
        int ti = -1;
        if (kind == kSnp && r.altCount == 1) ti = isTransition(r.ref[0], r.alt[0]) ? 1 : 0;
        auto add = [&](Record& rec, bool withDp) {
            ++rec.count;
            if (withDp) ++rec.withDp;
            if (ti >= 0) {
                rec.ti += ti;
                rec.tv += 1 - ti;
            }
        };
        const Event& e = *r.record;
        Record& all = n.records[size_t(kind)];
        add(all, e.has(Event::kInfo) && std::strstr(e.column(Event::kInfo), "DP=") != nullptr);
        // Set only on the all-samples entry, which is the one the novelty rates are computed from.
        if (c.comp.record) ++all.known;
        const bool formatDp = e.has(Event::kFormat) && std::strstr(e.column(Event::kFormat), "DP") != nullptr;
        // Only samples that were called and are not homozygous reference count. Sample 1 with an
        // indel lands in record 3 * 2 + 1 = 7. Whether depth is present is read from the FORMAT
        // column, so it is the same for all samples of the record.
        for (size_t s = 0; s < classes.size(); ++s)
            if (classes[s] != kGtNoCall && classes[s] != kGtHomRef) add(n.records[kKinds * (s + 1) + size_t(kind)], formatDp);
    }

    void merge(Slot& into, Slot& from) const override
    {
        auto* a = &static_cast<Counters&>(*into);
        auto* b = &static_cast<Counters&>(*from);
        // The longer list has to be the target, or the loop below would write past its end.
        // Swapping the slots changes the owners, and swapping a and b keeps a on the object that
        // into now owns.
        if (b->records.size() > a->records.size()) {
            into.swap(from);
            std::swap(a, b);
        }
        for (size_t i = 0; i < b->records.size(); ++i) {
            Record& x = a->records[i];
            const Record& y = b->records[i];
            x.count += y.count;
            x.known += y.known;
            x.ti += y.ti;
            x.tv += y.tv;
            x.withDp += y.withDp;
        }
    }

    std::span<const Column> getColumns() const override { return kColumns; }

    void printRow(FILE* out, const Evaluation& e, int) const override
    {
        const std::vector<Record>& recs = static_cast<const Counters&>(e).records;
        // Guarded, as in update: a summary always has one sample slot.
        const int64_t samples = std::max<int64_t>(int64_t(recs.size() / kKinds) - 1, 1);
        auto rec = [&](size_t i) { return i < recs.size() ? recs[i] : Record{}; };
        int64_t snps = 0, snpDp = 0, indels = 0, indelDp = 0, svs = 0;
        double titv = 0;
        for (int64_t s = 0; s < samples; ++s) {
            const size_t base = size_t(kKinds * (s + 1));
            const Record snp = rec(base + kSnp), indel = rec(base + kIndel), sv = rec(base + kSv);
            snps += snp.count;
            snpDp += snp.withDp;
            // Sums the ratio of each sample, so the printed figure is the mean of the ratios and
            // not the ratio of the summed counts.
            titv += snp.ti / orOne(snp.tv);
            indels += indel.count;
            indelDp += indel.withDp;
            svs += sv.count;
        }
        // With 8 of 10 records known the rate is 100 - 80 = 20.
        auto novelty = [](const Record& r) { return 100 - r.known / orOne(r.count) * 100; };
        const Record snp = rec(kSnp), indel = rec(kIndel), sv = rec(kSv);
        std::fprintf(out, "\t%d\t%llu\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f", int(samples), ull(loci_), snp.count,
                     snp.ti / orOne(snp.tv), novelty(snp), int(snps / samples), titv / double(samples),
                     double(snpDp / samples));
        std::fprintf(out, "\t%d\t%.2f\t%d\t%.1f\t%d\t%.2f\t%d", indel.count, novelty(indel), int(indels / samples),
                     double(indelDp / samples), sv.count, novelty(sv), int(svs / samples));
    }

private:
    // One alt over the limit is enough to make the whole record a structural variant. A difference
    // of exactly 50 is still an indel, 51 is not.
    static bool isLarge(const TrackRecord& r)
    {
        if (r.altCount == 1) return std::llabs(int64_t(r.altLen) - int64_t(r.refLen)) > kMaxIndelLength;
        std::vector<std::string_view>& alleles = alleleScratch();
        alleleList(r, alleles);
        for (size_t i = 1; i < alleles.size(); ++i)
            if (std::llabs(int64_t(alleles[i].size()) - int64_t(r.refLen)) > kMaxIndelLength) return true;
        return false;
    }

    static constexpr Column kColumns[] = {
        {"nSamples", "%d"},
        {"nProcessedLoci", "%d"},
        {"nSNPs", "%d"},
        {"TiTvRatio", "%.2f"},
        {"SNPNoveltyRate", "%s"},
        {"nSNPsPerSample", "%d"},
        {"TiTvRatioPerSample", "%.2f"},
        {"SNPDPPerSample", "%.1f"},
        {"nIndels", "%d"},
        {"IndelNoveltyRate", "%s"},
        {"nIndelsPerSample", "%d"},
        {"IndelDPPerSample", "%.1f"},
        {"nSVs", "%d"},
        {"SVNoveltyRate", "%s"},
        {"nSVsPerSample", "%d"},
    };

    const uint64_t& loci_;
};

} // namespace

EvaluatorPtr makeIndelLengthHistogram() { return std::make_unique<IndelLengthHistogram>(); }
EvaluatorPtr makeIndelSummary() { return std::make_unique<IndelSummary>(); }
EvaluatorPtr makeMultiallelicSummary(const uint64_t& processedLoci)
{
    return std::make_unique<MultiallelicSummary>(processedLoci);
}
EvaluatorPtr makeVariantSummary(const uint64_t& processedLoci) { return std::make_unique<VariantSummary>(processedLoci); }
