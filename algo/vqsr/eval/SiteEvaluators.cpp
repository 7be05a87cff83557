// CompOverlap, CountVariants, TiTvVariantEvaluator and ValidationReport:
// counts of eval sites, their classes and their agreement with the comp
// track.
#include <cstring>
#include <vector>

#include "algo/vqsr/eval/EvalEvaluators.h"
#include "algo/vqsr/eval/eval_internal.h"

using namespace evalimpl;

namespace {

using Evaluation = VariantEvaluator::Evaluation;
using Evaluator = VariantEvaluator::Evaluator;
using Column = VariantEvaluator::Column;
using Slot = VariantEvaluator::Slot;

// ---- CompOverlap ----

class CompOverlap : public Evaluator {
public:
    // update() and merge() keep concordant <= atComp <= evals, which printRow relies on when it
    // subtracts these unsigned counts.
    struct Counters : Evaluation {
        uint64_t evals = 0, atComp = 0, concordant = 0;
    };

    const char* getName() const override { return "CompOverlap"; }
    const char* getDescription() const override { return "The overlap between eval and comp sites"; }

    void update(Slot& slot, const RecordContext& c) const override
    {
        // A context with only a comp record leaves the slot untouched.
        if (!c.eval.record) return;
        Counters& n = countersIn<Counters>(slot);
        ++n.evals;
        // A filtered comp record is treated like a missing one, so the eval site ends up among the
        // novel sites.
        if (c.comp.record && !isFilteredRecord(*c.comp.record)) {
            ++n.atComp;
            if (isConcordant(c.eval, c.comp)) ++n.concordant;
        }
    }

    // The casts are unchecked: both slots must already hold Counters made by this evaluator. The
    // same holds for the other merge() methods below.
    void merge(Slot& into, Slot& from) const override
    {
        auto& a = static_cast<Counters&>(*into);
        const auto& b = static_cast<const Counters&>(*from);
        a.evals += b.evals;
        a.atComp += b.atComp;
        a.concordant += b.concordant;
    }

    // The span points into a static array, so it does not depend on the lifetime of the evaluator.
    std::span<const Column> getColumns() const override { return kColumns; }

    // The values must follow the order of kColumns, since nothing else ties a number to its
    // heading. The row begins with a tab and has no line end. novelSites is derived: 200 evals
    // with 150 at comp sites print 50. The second rate is relative to atComp, not to evals.
    void printRow(FILE* out, const Evaluation& e, int) const override
    {
        const auto& n = static_cast<const Counters&>(e);
        std::fprintf(out, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", ull(n.evals), ull(n.evals - n.atComp), ull(n.atComp),
                     double(n.atComp) / orOne(double(n.evals)) * 100, ull(n.concordant),
                     double(n.concordant) / orOne(double(n.atComp)) * 100);
    }

private:
    static constexpr Column kColumns[] = {{"nEvalVariants", "%d"}, {"novelSites", "%d"},  {"nVariantsAtComp", "%d"},
                                          {"compRate", "%.2f"},    {"nConcordant", "%d"}, {"concordantRate", "%.2f"}};
};

// ---- CountVariants ----

class CountVariants : public Evaluator {
public:
    // Indexes into Counters::n. kCounts has to stay last, as it sizes the array and bounds the
    // loop in merge().
    enum Count {
        kCalledLoci, kRefLoci, kVariantLoci, kSnps, kMnps, kInsertions, kDeletions, kSymbolic,
        kMixed, kComplex, kNoCalls, kHets, kHomRef, kHomVar, kSingletons, kHomDerived, kCounts
    };
    struct Counters : Evaluation {
        uint64_t n[kCounts] = {};
    };

    // Keeps the reference and not the value: the total may still grow while records are counted,
    // and printRow reads it at the end.
    explicit CountVariants(const uint64_t& loci) : loci_(loci) {}
    const char* getName() const override { return "CountVariants"; }
    const char* getDescription() const override { return "Counts different classes of variants in the sample"; }

    // Genotypes are tallied per sample, while the locus and type counts grow once per record. Each
    // record adds to exactly one of kRefLoci, kVariantLoci and kSymbolic, so these three sum to
    // kCalledLoci.
    void update(Slot& slot, const RecordContext& c) const override
    {
        if (!c.eval.record) return;
        uint64_t* n = countersIn<Counters>(slot).n;
        thread_local std::vector<int8_t> classes;
        genotypeClasses(c.eval, classes);
        uint32_t altCopies = 0;
        // Classes map to alternate copies, hom-var 2 and het 1. A record without sample columns
        // yields one unparsable entry, which lands in default and changes nothing.
        for (int8_t g : classes) {
            switch (g) {
            case kGtNoCall: ++n[kNoCalls]; break;
            case kGtHomRef: ++n[kHomRef]; break;
            case kGtHomVar: ++n[kHomVar], altCopies += 2; break;
            case kGtHet: ++n[kHets], ++altCopies; break;
            default: break;
            }
        }
        ++n[kCalledLoci];
        const TrackRecord& r = c.eval;
        // type is a bit set and the cases compare it whole, so a record with two kinds of ALT,
        // such as SNP and indel (1 | 2 = 3), reaches default and is counted as mixed.
        switch (r.type) {
        case 0: ++n[kRefLoci]; break;
        case kEvalSnp:
        case kEvalMnp:
            ++n[kVariantLoci];
            ++n[r.type == kEvalSnp ? kSnps : kMnps];
            // One copy means a single het sample and no hom-var one: "0/1", "0/0", "0/0" is a
            // singleton, a lone "1/1" with its two copies is not. Only SNP and MNP records are
            // tested.
            if (altCopies == 1) ++n[kSingletons];
            break;
        case kEvalIndel:
            ++n[kVariantLoci];
            // A simple indel has one ALT that shares its first base with REF. A to ATG is an
            // insertion (refLen 1) and ATG to A a deletion (altLen 1). ATG to AT has neither
            // length 1 and is complex, as is any record with several ALTs. The lengths are tested
            // first so that ref[0] and alt[0] exist.
            if (r.refLen > 0 && r.altLen > 0 && r.ref[0] == r.alt[0] && r.altCount == 1)
                ++n[r.refLen == 1 ? kInsertions : r.altLen == 1 ? kDeletions : kComplex];
            else
                ++n[kComplex];
            break;
        case kEvalSymbolic: ++n[kSymbolic]; break;
        default:
            ++n[kVariantLoci];
            ++n[kMixed];
            break;
        }
    }

    // The processed loci are not part of the slot, so merging slots cannot count them twice.
    void merge(Slot& into, Slot& from) const override
    {
        uint64_t* a = static_cast<Counters&>(*into).n;
        const uint64_t* b = static_cast<const Counters&>(*from).n;
        for (int i = 0; i < kCounts; ++i) a[i] += b[i];
    }

    std::span<const Column> getColumns() const override { return kColumns; }

    void printRow(FILE* out, const Evaluation& e, int) const override
    {
        const uint64_t* n = static_cast<const Counters&>(e).n;
        // One total serves every row: the rates of a stratum are relative to all processed loci,
        // not to the loci of that stratum.
        const uint64_t t = loci_;
        const double td = double(t);
        // Complex indels count towards the indel rates but not towards the insertion to deletion
        // ratio. Mixed records are in neither.
        const uint64_t indels = n[kInsertions] + n[kDeletions] + n[kComplex];
        std::fprintf(out, "\t%llu\t%llu\t%llu\t%llu\t%.8f\t%.8f", ull(t), ull(n[kCalledLoci]), ull(n[kRefLoci]),
                     ull(n[kVariantLoci]), double(n[kVariantLoci]) / orOne(td), td / orOne(double(n[kVariantLoci])));
        // The list is spelled out because the columns put kComplex before kSymbolic and kMixed,
        // unlike the enum. A new Count needs a place here and in kColumns.
        for (Count k : {kSnps, kMnps, kInsertions, kDeletions, kComplex, kSymbolic, kMixed, kNoCalls, kHets, kHomRef,
                        kHomVar, kSingletons, kHomDerived})
            std::fprintf(out, "\t%llu", ull(n[k]));
        std::fprintf(out, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", double(n[kHets]) / orOne(td),
                     td / orOne(double(n[kHets])), double(n[kHets]) / orOne(double(n[kHomVar])),
                     double(indels) / orOne(td), td / orOne(double(indels)),
                     double(n[kInsertions]) / orOne(double(n[kDeletions])));
    }

private:
    static constexpr Column kColumns[] = {
        {"nProcessedLoci", "%d"},     {"nCalledLoci", "%d"},         {"nRefLoci", "%d"},
        {"nVariantLoci", "%d"},       {"variantRate", "%.8f"},       {"variantRatePerBp", "%.8f"},
        {"nSNPs", "%d"},              {"nMNPs", "%d"},               {"nInsertions", "%d"},
        {"nDeletions", "%d"},         {"nComplex", "%d"},            {"nSymbolic", "%d"},
        {"nMixed", "%d"},             {"nNoCalls", "%d"},            {"nHets", "%d"},
        {"nHomRef", "%d"},            {"nHomVar", "%d"},             {"nSingletons", "%d"},
        {"nHomDerived", "%d"},        {"heterozygosity", "%.2e"},    {"heterozygosityPerBp", "%.2f"},
        {"hetHomRatio", "%.2f"},      {"indelRate", "%.2e"},         {"indelRatePerBp", "%.2f"},
        {"insertionDeletionRatio", "%.2f"}};

    const uint64_t& loci_;
};

// ---- TiTvVariantEvaluator ----

class TiTvVariantEvaluator : public Evaluator {
public:
    struct Counters : Evaluation {
        uint64_t ti = 0, tv = 0, tiComp = 0, tvComp = 0, tiDerived = 0, tvDerived = 0;
    };

    const char* getName() const override { return "TiTvVariantEvaluator"; }
    const char* getDescription() const override { return "Ti/Tv Variant Evaluator"; }

    // The two sides are counted independently, so a comp SNP is counted even when the eval record
    // is missing or of another type. The early return leaves the slot untouched when neither side
    // qualifies.
    void update(Slot& slot, const RecordContext& c) const override
    {
        const bool evalSnp = biallelicSnp(c.eval), compSnp = biallelicSnp(c.comp);
        if (!evalSnp && !compSnp) return;
        Counters& n = countersIn<Counters>(slot);
        // The conditional selects the counter itself and the increment applies to it: A to G adds
        // to ti, A to C to tv.
        if (evalSnp) ++(isTransition(c.eval.ref[0], c.eval.alt[0]) ? n.ti : n.tv);
        if (compSnp) ++(isTransition(c.comp.ref[0], c.comp.alt[0]) ? n.tiComp : n.tvComp);
    }

    void merge(Slot& into, Slot& from) const override
    {
        auto& a = static_cast<Counters&>(*into);
        const auto& b = static_cast<const Counters&>(*from);
        a.ti += b.ti;
        a.tv += b.tv;
        a.tiComp += b.tiComp;
        a.tvComp += b.tvComp;
        a.tiDerived += b.tiDerived;
        a.tvDerived += b.tvDerived;
    }

    std::span<const Column> getColumns() const override { return kColumns; }

    void printRow(FILE* out, const Evaluation& e, int) const override
    {
        const auto& n = static_cast<const Counters&>(e);
        std::fprintf(out, "\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f", ull(n.ti), ull(n.tv),
                     double(n.ti) / orOne(double(n.tv)), ull(n.tiComp), ull(n.tvComp),
                     double(n.tiComp) / orOne(double(n.tvComp)), ull(n.tiDerived), ull(n.tvDerived),
                     double(n.tiDerived) / orOne(double(n.tvDerived)));
    }

private:
    // The equality rules out mixed records, and altCount == 1 those with several ALTs. The record
    // test comes first because the comp side of a context may be empty.
    static bool biallelicSnp(const TrackRecord& r) { return r.record && r.type == kEvalSnp && r.altCount == 1; }

    static constexpr Column kColumns[] = {{"nTi", "%d"},       {"nTv", "%d"},       {"tiTvRatio", "%.2f"},
                                          {"nTiInComp", "%d"}, {"nTvInComp", "%d"}, {"TiTvRatioStandard", "%.2f"},
                                          {"nTiDerived", "%d"}, {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"}};
};

// ---- ValidationReport ----

class ValidationReport : public Evaluator {
public:
    // Indexed by SiteClass values on both axes, so the numbers 0 to 3 in printRow stand for
    // no-call, filtered, monomorphic and polymorphic. Renumbering that enum would change the
    // meaning of the report.
    struct Counters : Evaluation {
        int32_t cell[4][4] = {}; // [comp site class][eval site class]
    };

    const char* getName() const override { return "ValidationReport"; }
    const char* getDescription() const override
    {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }

    void update(Slot& slot, const RecordContext& c) const override
    {
        // Only comp sites are assessed. A missing eval record is still counted, because siteClass
        // gives kSiteNoCall for it, which puts the site in column 0.
        if (!c.comp.record) return;
        ++countersIn<Counters>(slot).cell[siteClass(c.comp)][siteClass(c.eval)];
    }

    void merge(Slot& into, Slot& from) const override
    {
        auto& a = static_cast<Counters&>(*into);
        const auto& b = static_cast<const Counters&>(*from);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) a.cell[i][j] += b.cell[i][j];
    }

    std::span<const Column> getColumns() const override { return kColumns; }

    void printRow(FILE* out, const Evaluation& e, int) const override
    {
        const auto& m = static_cast<const Counters&>(e).cell;
        // The comp class is taken as the truth and a polymorphic eval site as a positive call. An
        // eval site that is uncalled, filtered or monomorphic is a negative, so it adds to fn when
        // comp is polymorphic and to tn when comp is monomorphic.
        const int tp = m[3][3], fp = m[2][3];
        const int fn = m[3][0] + m[3][1] + m[3][2];
        const int tn = m[2][0] + m[2][1] + m[2][2];
        const int compFiltered = m[1][0] + m[1][1] + m[1][2] + m[1][3];
        // nComp covers all four rows, including comp sites without a differing ALT (row 0), which
        // appear in no other column. It can therefore exceed tp + fp + fn + tn + compFiltered.
        int nComp = 0;
        for (const auto& row : m)
            for (int v : row) nComp += v;
        // An empty denominator gives 100, so a stratum without any positive call prints PPV 100.00
        // and FDR 0.00. The factor 100.0 comes first to make the division floating-point: tp 90
        // with fp 30 gives a PPV of 75.00 and an FDR of 25.00.
        auto percent = [](int num, int den) { return den > 0 ? 100.0 * num / den : 100.0; };
        const double ppv = percent(tp, tp + fp);
        std::fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", nComp, tp, fp, fn, tn, percent(tp, tp + fn),
                     percent(tn, tn + fp), ppv, 100 - ppv);
        // Rows 2 and 3 are the CompMono and CompPoly columns, each in the eval order no-call,
        // filtered, mono, poly.
        for (int i = 2; i <= 3; ++i)
            for (int j = 0; j < 4; ++j) std::fprintf(out, "\t%d", m[i][j]);
        std::fprintf(out, "\t%d\t%d", compFiltered, 0);
    }

private:
    static constexpr Column kColumns[] = {
        {"nComp", "%d"},
        {"TP", "%d"},
        {"FP", "%d"},
        {"FN", "%d"},
        {"TN", "%d"},
        {"sensitivity", "%.2f"},
        {"specificity", "%.2f"},
        {"PPV", "%.2f"},
        {"FDR", "%.2f"},
        {"CompMonoEvalNoCall", "%d"},
        {"CompMonoEvalFiltered", "%d"},
        {"CompMonoEvalMono", "%d"},
        {"CompMonoEvalPoly", "%d"},
        {"CompPolyEvalNoCall", "%d"},
        {"CompPolyEvalFiltered", "%d"},
        {"CompPolyEvalMono", "%d"},
        {"CompPolyEvalPoly", "%d"},
        {"CompFiltered", "%d"},
        {"nDifferentAlleleSites", "%d"},
    };
};

} // namespace

EvaluatorPtr makeCompOverlap() { return std::make_unique<CompOverlap>(); }
EvaluatorPtr makeCountVariants(const uint64_t& processedLoci) { return std::make_unique<CountVariants>(processedLoci); }
EvaluatorPtr makeTiTvVariantEvaluator() { return std::make_unique<TiTvVariantEvaluator>(); }
EvaluatorPtr makeValidationReport() { return std::make_unique<ValidationReport>(); }

// The push order decides the position of each evaluator in the returned vector. The reference is
// handed on unchanged to the evaluators that need the locus total, so the caller can go on
// counting after this call.
std::vector<EvaluatorPtr> makeEvaluators(const uint64_t& processedLoci)
{
    std::vector<EvaluatorPtr> v;
    v.push_back(makeCompOverlap());
    v.push_back(makeCountVariants(processedLoci));
    v.push_back(makeIndelLengthHistogram());
    v.push_back(makeIndelSummary());
    v.push_back(makeMultiallelicSummary(processedLoci));
    v.push_back(makeTiTvVariantEvaluator());
    v.push_back(makeValidationReport());
    v.push_back(makeVariantSummary(processedLoci));
    return v;
}
