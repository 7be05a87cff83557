// The filters that weigh an allele's tumour reads against the somatic
// clustering model: cross-sample contamination and weak evidence.
#include <cmath>
#include <limits>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "algo/onco/tnfilter/TNFilterTables.h"
#include "base/LogSpace.h"
#include "base/Logger.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

Logger logger("TNfilter");

// Dividing a log10 value by this gives the natural log, so a log10 of 2 becomes about 4.605. Both
// filters below use it to bring log10 inputs to the scale of std::log.
constexpr double kLog10E = SomaticClustering::kLog10E;

// The model as a filter sees it. The filter the builder makes reads the
// shared model only. A clone (one per learning chunk) shares it too, and
// keeps the priors it would have stored for indel lengths the model lacks;
// merge writes them into the shared model, as a private copy's priors
// would be copied back.
class ModelView {
public:
    // The view borrows the model, so the model has to outlive the filter and its clones.
    explicit ModelView(SomaticClustering* model) : model_(model) {}

    const SomaticClustering& model() const { return *model_; }
    void makeClone() { clone_ = true; }

    // Looks in the clone's own notes first, then asks the shared model. Only a length missing from
    // the model's table is noted, so stored_ holds nothing that the model had already learned when
    // it was asked.
    double logPrior(int indelLength) const
    {
        const SomaticClustering& m = *model_;
        if (auto it = stored_.find(indelLength); it != stored_.end()) return it->second;
        const double v = m.log_prior(indelLength);
        // Every entry stored this way equals the table's minimum, so storing
        // changes no later lookup of this pass; it matters to later learning.
        if (clone_ && !m.logPriors().count(indelLength)) stored_.emplace(indelLength, v);
        return v;
    }
    // Writes the other view's notes into the model that the clones share. It has to run when no
    // clone is predicting any more, since they read the same map without a lock.
    void mergeFrom(const ModelView& other)
    {
        for (const auto& [len, v] : other.stored_) model_->logPriors()[len] = v;
    }

private:
    SomaticClustering* model_;
    bool clone_ = false;
    mutable std::map<int, double> stored_; // clones only: one chunk, one thread
};

// ---- contamination ----

const OptionSpec kContaminationOptions[] = {
    {"contamination", 1, 0, "Path to the contamination table from ContaminationModel"},
    {nullptr, 0, 0, nullptr},
};

// Weighs two explanations of an allele's read count: a somatic variant, scored by the clustering
// model, and reads from a contaminating person, scored by binomials built on the contamination
// fraction and the allele's population frequency. The log odds and the prior for the indel length
// then give the error probability.
class ContaminationTNFilter : public AlleleLevelTNFilter {
public:
    ContaminationTNFilter(const TNFilterOptions& options, const TNFilterContext& context, const std::string& key)
        : AlleleLevelTNFilter(key), tumorSample_(context.tumorSample), model_(context.clustering)
    {
        auto it = options.find("contamination");
        if (it != options.end()) {
            const std::map<std::string, double> table = readContaminationTable(it->second);
            auto s = table.find(tumorSample_);
            contamination_ = s == table.end() ? kDefaultContamination : s->second;
            // A table of another sample (or only its column line) turns the
            // filter off: said, so that it is not taken for a clean tumour.
            if (s == table.end())
                logger.warn("ContaminationTNFilter: contamination file %s has no line for the tumor sample %s: "
                            "its contamination is taken as %g",
                            it->second.c_str(), tumorSample_.c_str(), kDefaultContamination);
        }
        // With a contamination of 0.02 these are about -1.7 and -2. With 0 both are minus
        // infinity, which is never used because predict returns before reading them.
        log10Contamination_ = std::log10(contamination_);
        log10HalfContamination_ = std::log10(contamination_ * 0.5);
    }

    std::unique_ptr<TNFilter> clone() const override
    {
        // The copy keeps the same model pointer. Only the copy is marked as a clone, so the
        // original goes on without noting lengths.
        auto c = std::make_unique<ContaminationTNFilter>(*this);
        c->model_.makeClone();
        return c;
    }
    void merge(const TNFilter& other) override
    {
        // The cast throws std::bad_cast when the other filter is of another class, so clones must
        // be merged back into their own kind.
        model_.mergeFrom(dynamic_cast<const ContaminationTNFilter&>(other).model_);
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        // An empty answer makes applyFilters and the statistics skip this filter for the record.
        // The zeros returned below for missing allele counts are still an answer, and give the
        // filter an entry in the statistics.
        if (contamination_ < 1e-10) return {};
        const size_t nalt = record.alts.size();
        // POPAF is read as minus log10 of the population frequency. The default of infinity makes
        // the frequency 0, so both contamination terms vanish for an allele without a known
        // frequency.
        const std::vector<double> popaf =
            infoDoubles(record, "POPAF", std::vector<double>(nalt, std::numeric_limits<double>::infinity()));
        if (popaf.size() != nalt) throwInconsistentFields(record, "POPAF");
        const std::vector<int> ad = alleleCounts(record, tumorSample_);
        if (ad.empty()) return std::vector<double>(nalt, 0.0);
        if (ad.size() != nalt + 1) throwInconsistentFields(record, "AD");
        const int n = depthOf(record, ad);
        const SomaticClustering& model = model_.model();
        std::vector<double> somatic(nalt);
        // The counts start with REF, so ALT i is at i + 1.
        for (size_t i = 0; i < nalt; ++i) somatic[i] = model.log_likelihood(ad[i + 1], n);
        std::vector<double> out(nalt);
        for (size_t i = 0; i < nalt; ++i) {
            const int k = ad[i + 1];
            // A homozygous contaminant shows the allele at the full contamination fraction, a
            // heterozygous one at half of it. Each is weighted by its genotype frequency: POPAF 3
            // gives f = 0.001, hence 0.000001 for homozygous and 0.001998 for heterozygous.
            const double f = std::pow(10.0, -popaf[i]);
            const double hom = pow10(log10BinomialProbability(n, k, log10Contamination_));
            const double het = pow10(log10BinomialProbability(n, k, log10HalfContamination_));
            const double contam = std::log(hom * f * f + het * 2 * f * (1 - f));
            // Here each read carries the allele with probability contamination times f; 0.02 with
            // POPAF 2 gives 0.0002. This stays in log space, so it still decides when the terms
            // above underflow and contam becomes minus infinity.
            const double pop = log10BinomialProbability(n, k, log10Contamination_ - popaf[i]) / kLog10E;
            const double prior = model_.logPrior(lengthChange(record, i));
            // The better of the two contamination explanations competes with the somatic one, and
            // positive odds favour a somatic variant.
            const double odds = somatic[i] - std::max(contam, pop);
            out[i] = SomaticClustering::error_posterior(odds, prior);
        }
        return out;
    }
    int kind() const override { return kNonSomatic; }
    const char* description() const override { return "contamination"; }

    double contamination() const { return contamination_; }

private:
    static constexpr double kDefaultContamination = 0.0;

    std::string tumorSample_;
    double contamination_ = kDefaultContamination;
    double log10Contamination_ = 0;
    double log10HalfContamination_ = 0;
    ModelView model_;
};

// Defined ahead of its registration because objects in one file are initialised in order of
// definition, so the builder is complete when its address is registered.
const TemplateTNFilterBuilder<ContaminationTNFilter> contaminationBuilder("Contamination Filter",
                                                                          kContaminationOptions);
const TNFilterRegistration contaminationReg("contamination", &contaminationBuilder);

// ---- weak_evidence ----

const OptionSpec kNoOptions[] = {{nullptr, 0, 0, nullptr}};

// Passes each ALT's TLOD, read count, depth and length change to the clustering model, which
// returns the error probability. A record without TLOD gets no answer, and one without tumour
// allele counts gets zeros.
class TumorEvidenceTNFilter : public AlleleLevelTNFilter {
public:
    TumorEvidenceTNFilter(const TNFilterOptions&, const TNFilterContext& context, const std::string& key)
        : AlleleLevelTNFilter(key), tumorSample_(context.tumorSample), model_(context.clustering)
    {
    }

    std::unique_ptr<TNFilter> clone() const override
    {
        auto c = std::make_unique<TumorEvidenceTNFilter>(*this);
        c->model_.makeClone();
        return c;
    }
    void merge(const TNFilter& other) override
    {
        model_.mergeFrom(dynamic_cast<const TumorEvidenceTNFilter&>(other).model_);
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        const std::vector<double> tlod = infoDoubles(record, "TLOD");
        if (tlod.empty()) return {};
        if (tlod.size() != record.alts.size()) throwInconsistentFields(record, "TLOD");
        const std::vector<int> ad = alleleCounts(record, tumorSample_);
        if (ad.empty()) return std::vector<double>(tlod.size(), 0.0);
        if (ad.size() != tlod.size() + 1) throwInconsistentFields(record, "AD");
        const int n = depthOf(record, ad);
        const SomaticClustering& model = model_.model();
        std::vector<double> out(tlod.size());
        for (size_t i = 0; i < tlod.size(); ++i) {
            SomaticDatum d;
            // TLOD is in log10 while the datum takes a natural log.
            d.tlod = tlod[i] / kLog10E;
            d.altCount = ad[i + 1];
            d.depth = n;
            d.indelLength = lengthChange(record, i);
            // The result is dropped on purpose: error_probability asks the model directly, past
            // the view, so without this call the clone would have nothing to merge for the length.
            model_.logPrior(d.indelLength); // a clone notes a new length
            out[i] = model.error_probability(d);
        }
        return out;
    }
    int kind() const override { return kEvidence; }
    const char* description() const override { return "Mutation does not meet likelihood threshold"; }

private:
    std::string tumorSample_;
    ModelView model_;
};

const TemplateTNFilterBuilder<TumorEvidenceTNFilter> weakEvidenceBuilder("Tumor Evidence Filter", kNoOptions);
const TNFilterRegistration weakEvidenceReg("weak_evidence", &weakEvidenceBuilder);

} // namespace
