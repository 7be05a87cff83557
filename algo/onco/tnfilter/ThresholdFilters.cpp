// The hard filters: annotation values of the somatic caller against fixed
// limits, 1 for a failing allele (or site) and 0 otherwise.
#include <cmath>
#include <limits>

#include "algo/onco/tnfilter/TNFilter.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Largest 32-bit int, given as the upper bound of integer options that have no tighter limit of
// their own.
constexpr int kNoUpper = 2147483647;

// Lists with a value per allele, REF first, when they hold two or more.
void checkPerAllele(const VCFRecord& record, const std::vector<double>& values, const char* key)
{
    // With two ALTs the list must hold three values. Lists of zero or one value pass, so callers
    // must start at index 1 or test the size before they use an ALT's value. The check is also
    // what keeps alts[j - 1] in range in such loops.
    if (values.size() >= 2 && values.size() != record.alts.size() + 1) throwInconsistentFields(record, key);
}

// For lists without a REF value: two ALTs need exactly two values. An empty list passes and leads
// callers to an empty prediction. A template because the annotations come as doubles or as ints.
template <class T>
void checkPerAlt(const VCFRecord& record, const std::vector<T>& values, const char* key)
{
    if (!values.empty() && values.size() != record.alts.size()) throwInconsistentFields(record, key);
}

// Spreads one site verdict over the ALTs, so that a site filter's list has the same shape as an
// allele filter's.
std::vector<double> perAlt(const VCFRecord& record, double value)
{
    return std::vector<double>(record.alts.size(), value);
}

// ---- base_qual ----

const OptionSpec kBaseQualOptions[] = {
    {"min_median_base_qual", 1, 0, "Minimum median base quality (default: 20)"},
    {nullptr, 0, 0, nullptr},
};

// Fails an ALT whose median base quality lies below the limit. REF's own value takes no part in
// the verdict.
class BaseQualityTNFilter : public CopyableTNFilter<BaseQualityTNFilter, AlleleLevelTNFilter> {
public:
    BaseQualityTNFilter(const TNFilterOptions& options, const TNFilterContext&, const std::string& key)
        : CopyableTNFilter(key), minMedianBaseQual_(doubleOption(options, "min_median_base_qual", 20, 0, 255))
    {
    }

    // Gives one entry per ALT by skipping index 0, which is REF. With the default 20 and MBQ
    // 30,19,20 the result is 1,0: a value equal to the limit passes. A missing or single-valued
    // MBQ gives an empty list, meaning no verdict rather than a pass.
    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        const std::vector<double> mbq = infoDoubles(record, "MBQ");
        checkPerAllele(record, mbq, "MBQ");
        std::vector<double> out;
        for (size_t i = 1; i < mbq.size(); ++i) out.push_back(mbq[i] < minMedianBaseQual_ ? 1 : 0);
        return out;
    }
    // Holds because predict uses nothing but the record and options set at construction. The
    // learning passes keep the lists of fixed filters from the first pass, so a predict that came
    // to depend on learned state could not return true here.
    bool fixedPrediction() const override { return true; }
    const char* description() const override { return "alt median base quality"; }

private:
    double minMedianBaseQual_;
};

// Objects at namespace scope in one source file are initialised in order of definition, so the
// builder must stay above the registration that takes its address. The same holds for each pair
// below.
const TemplateTNFilterBuilder<BaseQualityTNFilter> baseQualBuilder("Median Base Quality Filter", kBaseQualOptions);
const TNFilterRegistration baseQualReg("base_qual", &baseQualBuilder);

// ---- fragment ----

const OptionSpec kFragmentOptions[] = {
    {"max_mfrl_diff", 1, 0, "Maximum median fragment length difference (default: 10000)"},
    {nullptr, 0, 0, nullptr},
};

// Compares the median fragment length of REF with that of the first ALT and applies the outcome to
// the whole site. Values of further ALTs are counted by the size check but not compared.
class FragmentLengthTNFilter : public CopyableTNFilter<FragmentLengthTNFilter, SiteLevelTNFilter> {
public:
    FragmentLengthTNFilter(const TNFilterOptions& options, const TNFilterContext&, const std::string& key)
        : CopyableTNFilter(key), maxMfrlDiff_(intOption(options, "max_mfrl_diff", 10000, 0, kNoUpper))
    {
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        const std::vector<double> mfrl = infoDoubles(record, "MFRL");
        checkPerAllele(record, mfrl, "MFRL");
        // Both a REF and an ALT value are needed for a difference; with fewer there is no verdict.
        if (mfrl.size() < 2) return {};
        // The difference counts in both directions. At the default limit, medians of 350 and 10351
        // differ by 10001 and fail, while a difference of exactly 10000 passes.
        const double d = std::fabs(mfrl[1] - mfrl[0]);
        return perAlt(record, d > maxMfrlDiff_ ? 1 : 0);
    }
    bool fixedPrediction() const override { return true; }
    const char* description() const override { return "abs(ref - alt) median fragment length"; }

private:
    int maxMfrlDiff_;
};

const TemplateTNFilterBuilder<FragmentLengthTNFilter> fragmentBuilder("Median Fragment Length Difference Filter",
                                                                      kFragmentOptions);
const TNFilterRegistration fragmentReg("fragment", &fragmentBuilder);

// ---- map_qual ----

const OptionSpec kMapQualOptions[] = {
    {"min_median_map_qual", 1, 0, "Minimum median mapping quality (default: 30)"},
    {"long_indel_length", 1, 0, "Indels longer than this value will use reference \nmapping quality (default: 5)"},
    {nullptr, 0, 0, nullptr},
};

// Fails an ALT on low median mapping quality, but judges long insertions by the REF reads' median
// instead of their own.
class MappingQualityTNFilter : public CopyableTNFilter<MappingQualityTNFilter, AlleleLevelTNFilter> {
public:
    MappingQualityTNFilter(const TNFilterOptions& options, const TNFilterContext&, const std::string& key)
        : CopyableTNFilter(key), minMedianMapQual_(doubleOption(options, "min_median_map_qual", 30, 0, 255)),
          longIndelLength_(intOption(options, "long_indel_length", 5, 0, kNoUpper))
    {
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        const std::vector<double> mmq = infoDoubles(record, "MMQ");
        checkPerAllele(record, mmq, "MMQ");
        std::vector<double> out;
        for (size_t j = 1; j < mmq.size(); ++j) {
            const VcfAllele& alt = record.alts[j - 1];
            // A symbolic allele has no sequence length to compare. It gets a 0 instead of being
            // left out, so that later entries still line up with their ALTs.
            if (isSymbolicAllele(alt)) {
                out.push_back(0);
                continue;
            }
            // Signed: deletions never take the REF value.
            const bool longInsertion = alt.len - record.ref.len >= longIndelLength_;
            // With the default of 5, REF of 1 base and ALT of 6 differ by 5 and use mmq[0]. REF of
            // 6 and ALT of 1 differ by -5 and use the allele's own value. Reading mmq[0] is fine
            // here since the loop runs only with two or more values.
            const double q = longInsertion ? mmq[0] : mmq[j];
            out.push_back(q < minMedianMapQual_ ? 1 : 0);
        }
        return out;
    }
    bool fixedPrediction() const override { return true; }
    const char* description() const override { return "ref - alt median mapping quality"; }

private:
    double minMedianMapQual_;
    int longIndelLength_;
};

const TemplateTNFilterBuilder<MappingQualityTNFilter> mapQualBuilder("Median Mapping Quality Filter", kMapQualOptions);
const TNFilterRegistration mapQualReg("map_qual", &mapQualBuilder);

// ---- low_allele_frac ----

const OptionSpec kAlleleFracOptions[] = {
    {"min_tumor_af", 1, 0, "Minimum tumor allele fraction (default: 0)"},
    {nullptr, 0, 0, nullptr},
};

// Fails an ALT whose allele fraction in the tumour sample is below the limit. The sample name is
// copied into the filter, so it doesn't lean on the context after construction.
class AlleleFractionTNFilter : public CopyableTNFilter<AlleleFractionTNFilter, AlleleLevelTNFilter> {
public:
    AlleleFractionTNFilter(const TNFilterOptions& options, const TNFilterContext& context, const std::string& key)
        : CopyableTNFilter(key), tumorSample_(context.tumorSample),
          minTumorAf_(doubleOption(options, "min_tumor_af", 0, 0, 1))
    {
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        // Comes from the tumour sample's own column, not from INFO, and holds ALT values only.
        const std::vector<double> af = formatDoubles(record, tumorSample_, "AF");
        checkPerAlt(record, af, "AF");
        std::vector<double> out;
        // The comparison is strict, so a fraction equal to the limit passes. With the default of 0
        // no fraction from 0 up can fail, which leaves the filter idle until the option is raised.
        for (double v : af) out.push_back(v < minTumorAf_ ? 1 : 0);
        return out;
    }
    bool fixedPrediction() const override { return true; }
    const char* description() const override { return "Allele fraction is below specified threshold"; }

private:
    std::string tumorSample_;
    double minTumorAf_;
};

const TemplateTNFilterBuilder<AlleleFractionTNFilter> alleleFracBuilder("Low Allele Fraction Filter",
                                                                        kAlleleFracOptions);
const TNFilterRegistration alleleFracReg("low_allele_frac", &alleleFracBuilder);

// ---- position ----

const OptionSpec kPositionOptions[] = {
    {"min_median_pos", 1, 0, "Minimum median distance to the end of the read (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// Fails an ALT whose median distance from the read end is under the limit. With the default of 1,
// a median of 0 fails and 1 passes.
class ReadPositionTNFilter : public CopyableTNFilter<ReadPositionTNFilter, AlleleLevelTNFilter> {
public:
    ReadPositionTNFilter(const TNFilterOptions& options, const TNFilterContext&, const std::string& key)
        : CopyableTNFilter(key), minMedianPos_(intOption(options, "min_median_pos", 1, 0, kNoUpper))
    {
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        // Unlike MBQ and MMQ this list has no REF entry, so it is checked against the ALT count
        // and read from index 0.
        const std::vector<double> mpos = infoDoubles(record, "MPOS");
        checkPerAlt(record, mpos, "MPOS");
        std::vector<double> out;
        // -1: no median known, never a failure.
        for (double v : mpos) out.push_back(v > -1 && v < minMedianPos_ ? 1 : 0);
        return out;
    }
    bool fixedPrediction() const override { return true; }
    const char* description() const override { return "median distance of alt variants from end of reads"; }

private:
    int minMedianPos_;
};

const TemplateTNFilterBuilder<ReadPositionTNFilter> positionBuilder("Median Read Position Filter", kPositionOptions);
const TNFilterRegistration positionReg("position", &positionBuilder);

// ---- multiallelic ----

const OptionSpec kMultiAllelicOptions[] = {
    {"max_alt_count", 1, 0, "Maximum number of ALT alleles at a given site (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// Fails the whole site when more ALTs than allowed have strong tumour evidence. Weak ALTs don't
// count towards the limit but share the verdict.
class MultiAllelicFilter : public CopyableTNFilter<MultiAllelicFilter, SiteLevelTNFilter> {
public:
    MultiAllelicFilter(const TNFilterOptions& options, const TNFilterContext&, const std::string& key)
        : CopyableTNFilter(key), maxAltCount_(intOption(options, "max_alt_count", 1, 1, kNoUpper))
    {
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        const std::vector<double> tlod = infoDoubles(record, "TLOD");
        checkPerAlt(record, tlod, "TLOD");
        int passing = 0;
        for (double v : tlod) passing += v > tlodThreshold_ ? 1 : 0;
        // With the default of 1 and TLOD 3.0,2.5,1.0, two values exceed the threshold, so all
        // three ALTs get 1, the weak one included. Without TLOD the list is empty.
        return std::vector<double>(tlod.size(), passing > maxAltCount_ ? 1 : 0);
    }
    bool fixedPrediction() const override { return true; }
    const char* description() const override
    {
        return "Site filtered because too many alt alleles pass tumor LOD";
    }

private:
    int maxAltCount_;
    // A natural-log odds of 5 in log10 units (5 / ln 10); not an option.
    double tlodThreshold_ = 2.171472409516259;
};

const TemplateTNFilterBuilder<MultiAllelicFilter> multiAllelicBuilder("Multi-Allelic Filter", kMultiAllelicOptions);
const TNFilterRegistration multiAllelicReg("multiallelic", &multiAllelicBuilder);

// ---- clustered_events ----

const OptionSpec kClusteredOptions[] = {
    {"max_event_count", 1, 0, "Maximum number of events in active region (default: 2)"},
    {nullptr, 0, 0, nullptr},
};

// Fails the site when its event count is over the limit. With the default of 2, a count of 3 fails
// and 2 passes.
class ClusteredEventsTNFilter : public CopyableTNFilter<ClusteredEventsTNFilter, SiteLevelTNFilter> {
public:
    ClusteredEventsTNFilter(const TNFilterOptions& options, const TNFilterContext&, const std::string& key)
        : CopyableTNFilter(key), maxEventCount_(intOption(options, "max_event_count", 2, 1, kNoUpper))
    {
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        const std::vector<int> ecnt = infoInts(record, "ECNT");
        // A record without the annotation gets no verdict, which is not the same as a list of
        // zeros.
        if (ecnt.empty()) return {};
        // Only the first value is read; the annotation is taken as one number for the site, so no
        // per-allele size check is made.
        return perAlt(record, ecnt[0] > maxEventCount_ ? 1 : 0);
    }
    bool fixedPrediction() const override { return true; }
    const char* description() const override { return "Clustered events observed in the tumor"; }

private:
    int maxEventCount_;
};

const TemplateTNFilterBuilder<ClusteredEventsTNFilter> clusteredBuilder("Clustered Events Filter", kClusteredOptions);
const TNFilterRegistration clusteredReg("clustered_events", &clusteredBuilder);

// ---- duplicate ----

const OptionSpec kDuplicateOptions[] = {
    {"unique_alt_reads", 1, 0, "Minimum number of unique alt reads (default: 0)"},
    {nullptr, 0, 0, nullptr},
};

// Fails an ALT with fewer unique supporting reads than asked for. At the default of 0 a count of 0
// or more passes, so the filter acts only once the option is raised.
class DuplicateReadTNFilter : public CopyableTNFilter<DuplicateReadTNFilter, AlleleLevelTNFilter> {
public:
    DuplicateReadTNFilter(const TNFilterOptions& options, const TNFilterContext&, const std::string& key)
        : CopyableTNFilter(key), uniqueAltReads_(intOption(options, "unique_alt_reads", 0, 0, kNoUpper))
    {
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        const std::vector<int> counts = infoInts(record, "AS_UNIQ_ALT_READ_COUNT");
        checkPerAlt(record, counts, "AS_UNIQ_ALT_READ_COUNT");
        std::vector<double> out;
        for (int v : counts) out.push_back(v < uniqueAltReads_ ? 1 : 0);
        return out;
    }
    bool fixedPrediction() const override { return true; }
    const char* description() const override
    {
        return "evidence for alt allele is overrepresented by apparent duplicates";
    }

private:
    int uniqueAltReads_;
};

const TemplateTNFilterBuilder<DuplicateReadTNFilter> duplicateBuilder("Duplicate Read Filter", kDuplicateOptions);
const TNFilterRegistration duplicateReg("duplicate", &duplicateBuilder);

// ---- strict_strand ----

const OptionSpec kStrictStrandOptions[] = {
    {"min_alt_reads_per_strand", 1, 0, "Minimum number of ALT reads on each strand (default: 0)"},
    {nullptr, 0, 0, nullptr},
};

// Fails an ALT that has no read on one of the two strands, using the strand table's group for that
// allele.
class StrictStrandBiasTNFilter : public CopyableTNFilter<StrictStrandBiasTNFilter, AlleleLevelTNFilter> {
public:
    StrictStrandBiasTNFilter(const TNFilterOptions& options, const TNFilterContext&, const std::string& key)
        : CopyableTNFilter(key),
          minAltReadsPerStrand_(intOption(options, "min_alt_reads_per_strand", 0, 0, kNoUpper))
    {
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        // Any nonzero value switches the filter on; it is not a bound.
        if (minAltReadsPerStrand_ == 0) return {};
        const std::string text = strandTableText(record);
        if (text.empty()) return {};
        const std::vector<std::vector<int>> groups = parseStrandTable(text, &record);
        // Group 0 is REF and group j belongs to ALT j, so two ALTs need three groups. The loop
        // below relies on this when it reads alts[j - 1].
        if (groups.size() != record.alts.size() + 1) throwInconsistentFields(record, "AS_SB_TABLE");
        // Every group must be a pair of counts from 0 up, REF's too although it is never judged.
        // Indexing [0] and [1] below depends on this check.
        for (const std::vector<int>& g : groups)
            if (g.size() != 2 || g[0] < 0 || g[1] < 0) throwInconsistentFields(record, "AS_SB_TABLE");
        std::vector<double> out;
        // Tells a record with at least one judged ALT from one whose ALTs are all symbolic.
        bool examined = false;
        for (size_t j = 1; j < groups.size(); ++j) {
            if (isSymbolicAllele(record.alts[j - 1])) {
                out.push_back(0);
                continue;
            }
            examined = true;
            // Either strand at 0 is enough to fail: counts 7,0 give 1, and counts 3,1 give 0.
            out.push_back(groups[j][0] <= 0 || groups[j][1] <= 0 ? 1 : 0);
        }
        // With only symbolic ALTs, or none, the zeros gathered say nothing, so the record gets no
        // verdict instead of a pass.
        if (!examined) return {};
        return out;
    }
    bool fixedPrediction() const override { return true; }
    const char* description() const override
    {
        return "Evidence for alt allele is not represented in both directions";
    }

private:
    int minAltReadsPerStrand_;
};

const TemplateTNFilterBuilder<StrictStrandBiasTNFilter> strictStrandBuilder("Hard Strand Bias Filter",
                                                                            kStrictStrandOptions);
const TNFilterRegistration strictStrandReg("strict_strand", &strictStrandBuilder);

} // namespace
