// The filtered-haplotype filter: a phased call inherits the highest artifact
// probability that the other filters gave any call of its haplotype nearby
// in the previous learning pass.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

#include "algo/onco/tnfilter/TNFilter.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const OptionSpec kHaplotypeOptions[] = {
    {"max_haplotype_distance", 1, 0, "Maximum distance within a haplotype to determine \nartifact probablity (default: 100)"},
    {nullptr, 0, 0, nullptr},
};

class FilteredHaplotypeTNFilter : public SiteLevelTNFilter {
public:
    // Haplotype key -> 0-based POS -> probability; equal positions are all
    // kept, in insertion order.
    using Positions = std::multimap<int32_t, double>;
    using Table = std::map<std::string, Positions>;

    FilteredHaplotypeTNFilter(const TNFilterOptions& options, const TNFilterContext& context, const std::string& key)
        : SiteLevelTNFilter(key),
          tumorSample_(context.tumorSample),
          maxDistance_(intOption(options, "max_haplotype_distance", 100, 0, 2147483647)),
          learned_(std::make_shared<const Table>())
    {
    }

    // The learned table is only read until the next learn, so clones share
    // it; each has its own accumulating table.
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<FilteredHaplotypeTNFilter>(*this); }

    void accumulate(const VCFRecord& record, const std::vector<double>&, const std::vector<double>&,
                    const std::vector<double>&, const std::vector<double>&, const PredictionList& predictions) override
    {
        std::string k = haplotypeKey(record);
        if (k.empty()) return;
        double m = 0;
        for (const FilterPrediction& p : predictions) {
            if (p.filter->kind() == kEvidence || p.filter->name() == key_) continue;
            for (double v : p.probs) m = std::max(m, v);
        }
        accumulating_[std::move(k)].emplace(record.pos, m);
    }

    void learn() override
    {
        learned_ = std::make_shared<const Table>(std::move(accumulating_));
        accumulating_.clear();
    }

    void merge(const TNFilter& other) override
    {
        for (const auto& [k, positions] : dynamic_cast<const FilteredHaplotypeTNFilter&>(other).accumulating_) {
            auto it = accumulating_.find(k);
            if (it == accumulating_.end())
                accumulating_.emplace(k, positions);
            else
                it->second.insert(positions.begin(), positions.end());
        }
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        const std::string k = haplotypeKey(record);
        if (k.empty()) return {};
        auto it = learned_->find(k);
        if (it == learned_->end() || it->second.empty()) return {};
        const int64_t pos = record.pos;
        const auto first = it->second.lower_bound(static_cast<int32_t>(std::max<int64_t>(INT32_MIN, pos - maxDistance_)));
        const auto last = it->second.upper_bound(static_cast<int32_t>(std::min<int64_t>(INT32_MAX, pos + maxDistance_)));
        double d = -1;
        for (auto e = first; e != last; ++e) d = std::max(d, e->second);
        if (!(d > 0)) return {};
        return std::vector<double>(record.alts.size(), d);
    }

    const char* description() const override { return "Variant near filtered variant on same haplotype."; }

private:
    // The tumour's first PGT and PID texts, after the contig: phase sets of
    // different contigs are different haplotypes even when their texts are
    // equal. Empty when either is missing.
    std::string haplotypeKey(const VCFRecord& record) const
    {
        std::string_view pgt, pid;
        if (!formatFirstValue(record, tumorSample_, "PGT", pgt) || !formatFirstValue(record, tumorSample_, "PID", pid))
            return {};
        if (pgt.empty() && pid.empty()) return {};
        // A tab never occurs in a VCF field, so the parts cannot run together.
        std::string key = record.chrom;
        key += '\t';
        key += pgt;
        key += pid;
        return key;
    }

    std::string tumorSample_;
    int maxDistance_;
    std::shared_ptr<const Table> learned_;
    Table accumulating_;
};

const TemplateTNFilterBuilder<FilteredHaplotypeTNFilter> haplotypeBuilder("Haplotype Filter", kHaplotypeOptions);
const TNFilterRegistration haplotypeReg("haplotype", &haplotypeBuilder);

} // namespace
