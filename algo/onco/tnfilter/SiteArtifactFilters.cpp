// Site-level artifact filters that judge a record by its own annotations:
// polymerase slippage in short tandem repeats, uncalled bases, the panel of
// normals and alleles the matched normal shows too. The model-based ones
// read the shared clustering model through its const operations only, so
// the output pass's walkers never write it.
#include <cmath>
#include <limits>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/SomaticFilterMath.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

constexpr int kNoUpper = 2147483647;
constexpr double kLog10E = SomaticClustering::kLog10E;

// These filters judge the site as a whole, so every ALT gets the same value and the list keeps one
// entry per ALT.
std::vector<double> perAlt(const VCFRecord& record, double value)
{
    return std::vector<double>(record.alts.size(), value);
}

// Clones share the model: a private copy would differ only by the priors
// its storing lookup adds, each equal to the table's minimum, which the
// const lookup returns as well, and these filters never copy priors back.
template <class F>
class ModelSiteFilter : public CopyableTNFilter<F, SiteLevelTNFilter> {
protected:
    ModelSiteFilter(const std::string& key, const SomaticClustering* model)
        : CopyableTNFilter<F, SiteLevelTNFilter>(key), model_(model)
    {
    }
    const SomaticClustering& model() const { return *model_; }

private:
    // Borrowed from the context and not owned: the model must outlive the filter and all its
    // clones.
    const SomaticClustering* model_;
};

// ---- slippage ----

const OptionSpec kSlippageOptions[] = {
    {"min_slippage_length", 1, 0, "Minimum length in STR likely to have polymerase \nslippage (Default: 8)"},
    {"slippage_rate", 1, 0, "Slippage rate in likely area (Default: 0.1)"},
    {nullptr, 0, 0, nullptr},
};

class PolymeraseSlippageTNFilter : public ModelSiteFilter<PolymeraseSlippageTNFilter> {
public:
    PolymeraseSlippageTNFilter(const TNFilterOptions& options, const TNFilterContext& context, const std::string& key)
        : ModelSiteFilter(key, context.clustering),
          tumorSample_(context.tumorSample),
          minSlippageLength_(intOption(options, "min_slippage_length", 8, 0, kNoUpper)),
          slippageRate_(doubleOption(options, "slippage_rate", 0.1, 0, 1))
    {
    }

    // Weighs the clustering model's likelihood of the non-reference reads against the chance that
    // slippage made them. A record without repeat annotation gets an empty list; one whose repeat
    // does not fit slippage gets zeros.
    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        const std::vector<int> rpa = infoInts(record, "RPA");
        const size_t unit = repeatUnitLength(record);
        if (rpa.empty() || unit == 0) return {};
        // The test below needs a REF and an ALT repeat count. With the default length of 8 and a
        // unit of 2 bases, counts 5,4 span 10 bases and differ by one, so they are judged; 3,2
        // span just 6 and 6,4 differ by two, so both give zeros. The product is taken in double
        // and the difference in 64 bits, so large counts cannot overflow.
        if (rpa.size() < 2) return perAlt(record, 0);
        // Only the first ALT's repeat count is examined.
        if (static_cast<double>(unit) * rpa[0] < minSlippageLength_ ||
            std::abs(static_cast<int64_t>(rpa[0]) - rpa[1]) != 1)
            return perAlt(record, 0);
        const std::vector<int> ad = alleleCounts(record, tumorSample_);
        if (ad.size() < 2) return perAlt(record, 0);
        const int depth = depthOf(record, ad);
        // The model is given all of the depth that is not REF, while the slippage term below takes
        // the REF and first ALT counts alone.
        const double f = model().log_likelihood(depth - ad[0], depth);
        const double j = slippageLogProbability(ad[0], ad[1], slippageRate_);
        // Slippage is impossible here, and subtracting minus infinity would send an infinite log
        // odds into the posterior.
        if (std::isinf(j) && j < 0) return perAlt(record, 0);
        // Index 0 matches the repeat test: the prior is for the first ALT's length change, even
        // when the record has more ALTs.
        const double p = model().log_prior(lengthChange(record, 0));
        return perAlt(record, SomaticClustering::error_posterior(f - j, p));
    }

    void addHeader(VCFHeader& header) const override
    {
        TNFilter::addHeader(header);
        header.addInfo("STRQ", "1", "Integer",
                       "\"Phred-scaled quality that alt alleles in STRs are not polymerase slippage errors\"");
    }

    void annotate(VCFRecord& record, const std::vector<double>& probs, double) const override
    {
        // The test is on the record's annotation and not on probs, so a repeat record judged 0
        // still gets its STRQ.
        if (!infoHasValues(record, "RPA")) return;
        record.addInfo("STRQ", "%d", phredAnnotation(probs));
    }

    // The text users have always seen on this line: the haplotype filter's.
    const char* description() const override { return "Variant near filtered variant on same haplotype."; }

private:
    // The RU values joined back with ",": only the length counts.
    static size_t repeatUnitLength(const VCFRecord& record)
    {
        std::string scratch;
        return infoText(record, "RU", scratch).size();
    }

    std::string tumorSample_;
    int minSlippageLength_;
    double slippageRate_;
};

const TemplateTNFilterBuilder<PolymeraseSlippageTNFilter> slippageBuilder("Polymerase Slippage Filter",
                                                                          kSlippageOptions);
const TNFilterRegistration slippageReg("slippage", &slippageBuilder);

// ---- n_ratio ----

const OptionSpec kNRatioOptions[] = {
    {"max_n_ratio", 1, 0, "Maximum ratio of N-bases to Alt (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

class NRatioTNFilter : public CopyableTNFilter<NRatioTNFilter, SiteLevelTNFilter> {
public:
    NRatioTNFilter(const TNFilterOptions& options, const TNFilterContext& context, const std::string& key)
        : CopyableTNFilter(key),
          tumorSample_(context.tumorSample),
          normalSample_(context.normalSample),
          maxNRatio_(doubleOption(options, "max_n_ratio", 1, 0, 1))
    {
    }

    // Compares the first NCount value with the non-reference depth. For NCount 3, tumour AD 30,4,2
    // and no normal, d is 6 and the ratio 0.5: a limit of 0.5 gives ones, as equality counts, and
    // a limit of 0.6 gives zeros.
    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        // The option is held to the range 0 to 1, so this is the default limit of 1, which
        // switches the filter off.
        if (maxNRatio_ >= 1) return {};
        const std::vector<int> ncount = infoInts(record, "NCount");
        const int n = ncount.empty() ? 0 : ncount[0];
        if (n == 0) return {};
        const std::vector<double> tumor = formatDoubles(record, tumorSample_, "AD");
        if (tumor.empty()) return {};
        int sum = 0;
        for (double v : tumor) sum = static_cast<int>(sum + v);
        int d = static_cast<int>(sum - tumor[0]);
        if (!normalSample_.empty()) {
            // The normal's reference count is taken off, as the caller's
            // users have always had it; a normal without AD takes off nothing.
            const std::vector<double> normal = formatDoubles(record, normalSample_, "AD");
            if (!normal.empty()) d = static_cast<int>(d - normal[0]);
        }
        // No ratio exists without a denominator, so the record is left unjudged.
        if (d == 0) return {};
        return perAlt(record, maxNRatio_ <= static_cast<double>(n) / d ? 1.0 : 0.0);
    }
    bool fixedPrediction() const override { return true; }
    const char* description() const override { return "Ratio of N to alt exceeds specified ratio"; }

private:
    std::string tumorSample_;
    std::string normalSample_;
    double maxNRatio_;
};

const TemplateTNFilterBuilder<NRatioTNFilter> nRatioBuilder("N-base Ratio Filter", kNRatioOptions);
const TNFilterRegistration nRatioReg("n_ratio", &nRatioBuilder);

// ---- panel_of_normals ----

const OptionSpec kNoOptions[] = {{nullptr, 0, 0, nullptr}};

class PanelofNormalTNFilter : public CopyableTNFilter<PanelofNormalTNFilter, SiteLevelTNFilter> {
public:
    PanelofNormalTNFilter(const TNFilterOptions&, const TNFilterContext&, const std::string& key)
        : CopyableTNFilter(key)
    {
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        // The presence of PON decides, whatever its value. A record without it gets an empty list
        // and not zeros.
        if (!infoPresent(record, "PON")) return {};
        return perAlt(record, 1.0);
    }
    bool fixedPrediction() const override { return true; }
    const char* description() const override { return "Blacklisted site in panel of normals"; }
};

const TemplateTNFilterBuilder<PanelofNormalTNFilter> ponBuilder("Panel of Normal Filter", kNoOptions);
const TNFilterRegistration ponReg("panel_of_normals", &ponBuilder);

// ---- normal_artifact ----

const OptionSpec kNormalOptions[] = {
    {"normal_p_value", 1, 0, "P-value threshold for normal artifact (default: 0.001)"},
    {nullptr, 0, 0, nullptr},
};

// Does not declare its prediction fixed, unlike the two filters above: the artifact posterior uses
// a prior held in the shared model, so a list may differ after the model learns.
class NormalTNFilter : public ModelSiteFilter<NormalTNFilter> {
public:
    NormalTNFilter(const TNFilterOptions& options, const TNFilterContext& context, const std::string& key)
        : ModelSiteFilter(key, context.clustering),
          tumorSample_(context.tumorSample),
          normalSample_(context.normalSample),
          normalPValue_(doubleOption(options, "normal_p_value", 0.001, 0, 1))
    {
    }

    // Takes the ALT with the largest TLOD and asks whether the normal shows it too. Zeros mean
    // that the normal's share is too small to matter; otherwise the result is an artifact
    // posterior, or 1 when base errors alone hardly explain the normal's reads.
    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        if (normalSample_.empty()) return {};
        const std::vector<double> tlod = infoDoubles(record, "TLOD");
        const std::vector<double> nalod = infoDoubles(record, "NALOD");
        if (tlod.empty() || nalod.empty()) return {};
        const size_t i = largestIndex(tlod);
        // The index comes from TLOD, so each other list must be shown to reach it before use; the
        // AD lists need one value more, for the REF.
        if (nalod.size() <= i) throwInconsistentFields(record, "NALOD");
        const std::vector<int> t = alleleCounts(record, tumorSample_);
        const std::vector<int> n = alleleCounts(record, normalSample_);
        if (t.size() <= i + 1 || n.size() <= i + 1) throwInconsistentFields(record, "AD");
        const int tumorDepth = depthOf(record, t);
        const int normalDepth = depthOf(record, n);
        const double tumorFraction = static_cast<double>(t[i + 1]) / tumorDepth;
        const double normalFraction = static_cast<double>(n[i + 1]) / normalDepth;
        // The normal must show the allele at no less than a tenth of the tumour's fraction. For 20
        // of 50 tumour reads (0.4) the bar is 0.04: 1 of 40 normal reads (0.025) gives zeros,
        // while 2 of 40 (0.05) goes on to the tests below.
        if (tumorFraction * kTumorFractionFactor > normalFraction) return perAlt(record, 0);

        // NALOD is rescaled by kLog10E before it meets the model's prior, just as the germline
        // filter rescales NLOD.
        const double art = SomaticClustering::error_posterior(nalod[i] / kLog10E,
                                                              model().log_variant_vs_artifact_prior);
        const std::vector<int> mbq = infoInts(record, "MBQ");
        // The first MBQ value stands for the whole site, with 30 used when the annotation is
        // absent.
        const int q = mbq.empty() ? kDefaultBaseQuality : mbq[0];
        if (q < 0) throwInconsistentFields(record, "MBQ");
        // A p-value below the limit overrides the posterior with certainty. The comparison is
        // strict, so a normal_p_value of 0 leaves the posterior in charge.
        return perAlt(record, errorPValue(normalDepth, n[i + 1], q) < normalPValue_ ? 1.0 : art);
    }
    const char* description() const override { return "artifact_in_normal"; }

private:
    static constexpr double kTumorFractionFactor = 0.1;
    static constexpr int kDefaultBaseQuality = 30;

    std::string tumorSample_;
    std::string normalSample_;
    double normalPValue_;
};

const TemplateTNFilterBuilder<NormalTNFilter> normalBuilder("Normal Artifact Filter", kNormalOptions);
// The key is the filter's public name, and the registration needs the builder defined before it.
const TNFilterRegistration normalReg("normal_artifact", &normalBuilder);

} // namespace
