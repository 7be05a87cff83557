// The read-orientation filter: substitutions whose alt reads look like
// library damage seen in one read orientation only, scored base by base
// with the orientation model and the prior table the learner wrote.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const OptionSpec kOrientationOptions[] = {
    {"orientation_priors", 1, 0, "Orientation bias prior table from OrientationBias"},
    {nullptr, 0, 0, nullptr},
};

class ReadOrientationTNFilter : public CopyableTNFilter<ReadOrientationTNFilter, SiteLevelTNFilter> {
public:
    // Without an orientation_priors option model_ stays null: predict then returns an empty list
    // for every record and annotate writes no ROQ.
    ReadOrientationTNFilter(const TNFilterOptions& options, const TNFilterContext& context, const std::string& key)
        : CopyableTNFilter(key), tumorSample_(context.tumorSample)
    {
        auto it = options.find("orientation_priors");
        if (it == options.end()) return;
        // The model is filled through a non-const pointer and handed to model_, which points to
        // const, only once it is complete. Keep any further set-up before that move, as copies of
        // the filter share the one object.
        auto model = std::make_shared<OrientationBiasModel>();
        model->readPriorTable(it->second, tumorSample_);
        model->initDistributions();
        model_ = std::move(model);
    }

    // Judges the whole record by one ALT, the one with the largest TLOD: each of its bases is
    // scored in its three-base reference context, and the highest artifact posterior goes to every
    // ALT. An empty list means that the record was not judged.
    std::vector<double> predict(const VCFRecord& record, std::string_view ref, int64_t refStart) const override
    {
        if (!model_) return {};
        const size_t n = record.alts.size();
        if (n == 0 || record.alts[0].len == 0) return {};
        // Substitutions only: REF and every ALT of one length.
        for (const VcfAllele& a : record.alts)
            if (isSymbolicAllele(a) || a.len != record.ref.len) return {};
        // A lone ALT that repeats the REF text is no substitution, though it passes the length
        // test above.
        if (n == 1 && std::string_view(record.alts[0].data, static_cast<size_t>(record.alts[0].len)) ==
                          std::string_view(record.ref.data, static_cast<size_t>(record.ref.len)))
            return {};
        const std::vector<double> tlod = infoDoubles(record, "TLOD");
        if (tlod.empty()) return {};
        const std::vector<int> f1r2 = formatInts(record, tumorSample_, "F1R2");
        const std::vector<int> f2r1 = formatInts(record, tumorSample_, "F2R1");
        if (f1r2.empty() || f2r1.empty()) return {};
        const size_t i = largestIndex(tlod);
        // TLOD may list more values than there are ALTs, so the index is checked before it reaches
        // record.alts and the count lists.
        if (i >= n) throwInconsistentFields(record, "TLOD");
        checkCounts(record, f1r2, i, "F1R2");
        checkCounts(record, f2r1, i, "F2R1");
        // Widened to 64 bits before adding, as two large int counts could overflow. Reads of other
        // ALTs are left out: F1R2 10,4 and F2R1 12,0 give altCount 4 and depth 26.
        const int64_t altCount = int64_t{f1r2[i + 1]} + f2r1[i + 1];
        const int64_t depth = int64_t{f1r2[0]} + f2r1[0] + altCount;
        // Keeps the casts to int below lossless; altCount fits too, since no count is negative and
        // it cannot exceed depth.
        if (depth > std::numeric_limits<int32_t>::max()) throwInconsistentFields(record, "F1R2");

        const VcfAllele& alt = record.alts[i];
        const int64_t windowEnd = refStart + static_cast<int64_t>(ref.size());
        double best = 0;
        for (int32_t j = 0; j < alt.len; ++j) {
            // The 0-based reference position of base j. With refStart 100 and a window of 50
            // bases, h may run from 101 to 148, and h = 101 takes its context from offset 0.
            const int64_t h = static_cast<int64_t>(record.pos) + j;
            // Both neighbours of the base must lie in the window.
            if (!(refStart < h && h + 1 < windowEnd)) continue;
            const std::string_view context = ref.substr(static_cast<size_t>(h - 1 - refStart), 3);
            if (context.find('N') != std::string_view::npos) continue;
            // A context missing from the prior table drops the judgement of the whole record, even
            // if earlier bases were scored, whereas an N skips just the one base.
            if (model_->logPriors.find(context) == model_->logPriors.end()) return {};
            const char base = alt.data[j];
            const int s1 = OrientationBiasModel::f1r2State(base);
            const int s2 = OrientationBiasModel::f2r1State(base);
            if (s1 == OrientationBiasModel::kNoState || s2 == OrientationBiasModel::kNoState) continue;
            // The read counts are the same for every base of a longer substitution; only the
            // context and the base differ between calls.
            const auto post = model_->statePosteriors(context, base, static_cast<int>(altCount), f1r2[i + 1],
                                                      static_cast<int>(depth), true);
            // Just the two artifact states of this base count, one for each read orientation; the
            // other posteriors are ignored.
            best = std::max({best, post[static_cast<size_t>(s1)], post[static_cast<size_t>(s2)]});
        }
        // If every base was skipped, best is still 0 and the list is all zeros, not empty.
        return std::vector<double>(n, best);
    }

    void addHeader(VCFHeader& header) const override
    {
        TNFilter::addHeader(header);
        header.addInfo("ROQ", "1", "Float",
                       "\"Phred-scaled qualities that alt allele are not due to read orientation artifact\"");
    }

    // An integer under the header's Float type, as users have always had it.
    void annotate(VCFRecord& record, const std::vector<double>& probs, double) const override
    {
        if (model_) record.addInfo("ROQ", "%d", phredAnnotation(probs));
    }

    // The list depends on the record, the reference window and a table loaded at construction, so
    // learning cannot change it. Reading learned state in predict would break this.
    bool fixedPrediction() const override { return true; }
    const char* description() const override { return "Orientation bias detected by the orientation bias mixture model"; }

private:
    // A count for the REF and for ALT i, none negative.
    static void checkCounts(const VCFRecord& record, const std::vector<int>& counts, size_t i, const char* key)
    {
        // Index i + 1 must exist because the REF count comes first, so ALT i needs at least i + 2
        // values.
        if (counts.size() <= i + 1 || counts[0] < 0 || counts[i + 1] < 0) throwInconsistentFields(record, key);
    }

    std::string tumorSample_;
    // Loaded once and only read afterwards: clones and the output pass's
    // walkers share it.
    std::shared_ptr<const OrientationBiasModel> model_;
};

const TemplateTNFilterBuilder<ReadOrientationTNFilter> orientationBuilder("Orientation Bias Filter",
                                                                          kOrientationOptions);
// Must stay after the builder: objects in one source file are constructed in order of definition,
// and this one is given the builder's address.
const TNFilterRegistration orientationReg("orientation", &orientationBuilder);

} // namespace
