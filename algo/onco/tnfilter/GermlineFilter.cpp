// The germline filter: how likely the tumour's allele is a germline variant
// (population frequency, the normal's evidence, the tumour's counts in its
// copy-number segment) rather than a somatic one of the clustering model.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/SomaticFilterMath.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "algo/onco/tnfilter/TNFilterTables.h"
#include "base/LogSpace.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

constexpr double kLog10E = SomaticClustering::kLog10E;

const OptionSpec kGermlineOptions[] = {
    {"tumor_segments", 1, 0, "Tumor segmentation table from ContaminationModel"},
    {nullptr, 0, 0, nullptr},
};

// The segments of one contig cut at every segment boundary into disjoint
// pieces, each knowing the first segment in table order that covers it, so
// that "the first overlapping segment of the table" is a binary search and
// a short walk rather than a scan of the table per record.
class SegmentIndex {
public:
    explicit SegmentIndex(const std::vector<TumorSegment>& segments) : segments_(segments)
    {
        std::map<std::string, std::vector<size_t>> byContig;
        for (size_t i = 0; i < segments_.size(); ++i)
            if (segments_[i].start < segments_[i].end) byContig[segments_[i].contig].push_back(i);
        for (const auto& [contig, members] : byContig) pieces_[contig] = cut(members);
    }

    bool empty() const { return segments_.empty(); }

    // The first segment in table order on contig that overlaps [start, end).
    const TumorSegment* find(const std::string& contig, int64_t start, int64_t end) const
    {
        auto c = pieces_.find(contig);
        if (c == pieces_.end()) return nullptr;
        const std::vector<Piece>& pieces = c->second;
        auto it = std::upper_bound(pieces.begin(), pieces.end(), start,
                                   [](int64_t v, const Piece& p) { return v < p.end; });
        size_t best = kNone;
        for (; it != pieces.end() && it->start < end; ++it) best = std::min(best, it->segment);
        return best == kNone ? nullptr : &segments_[best];
    }

private:
    static constexpr size_t kNone = std::numeric_limits<size_t>::max();
    struct Piece {
        int64_t start;
        int64_t end;
        size_t segment; // the first covering segment in table order
    };

    std::vector<Piece> cut(const std::vector<size_t>& members) const
    {
        // (position, opens, segment): closings sort before openings at a
        // position, so pieces never include an ended segment.
        std::vector<std::tuple<int64_t, bool, size_t>> events;
        for (size_t i : members) {
            events.emplace_back(segments_[i].start, true, i);
            events.emplace_back(segments_[i].end, false, i);
        }
        std::sort(events.begin(), events.end());
        std::vector<Piece> pieces;
        std::set<size_t> open;
        for (size_t e = 0; e < events.size();) {
            const int64_t at = std::get<0>(events[e]);
            for (; e < events.size() && std::get<0>(events[e]) == at; ++e) {
                if (std::get<1>(events[e]))
                    open.insert(std::get<2>(events[e]));
                else
                    open.erase(std::get<2>(events[e]));
            }
            if (open.empty() || e == events.size()) continue;
            const size_t first = *open.begin();
            const int64_t next = std::get<0>(events[e]);
            if (!pieces.empty() && pieces.back().end == at && pieces.back().segment == first)
                pieces.back().end = next;
            else
                pieces.push_back({at, next, first});
        }
        return pieces;
    }

    std::vector<TumorSegment> segments_;
    std::map<std::string, std::vector<Piece>> pieces_;
};

// Clones share the model and the segment index: both are only read (the
// model through its const operations).
class GermlineTNFilter : public CopyableTNFilter<GermlineTNFilter, SiteLevelTNFilter> {
public:
    GermlineTNFilter(const TNFilterOptions& options, const TNFilterContext& context, const std::string& key)
        : CopyableTNFilter(key), tumorSample_(context.tumorSample), model_(context.clustering)
    {
        auto it = options.find("tumor_segments");
        segments_ = std::make_shared<const SegmentIndex>(
            it == options.end() ? std::vector<TumorSegment>{} : readSegmentationTable(it->second, tumorSample_));
    }

    double minorAlleleFraction(const VCFRecord& record) const
    {
        if (segments_->empty()) return kDefaultMinorAlleleFraction;
        const TumorSegment* s = segments_->find(record.chrom, record.pos, record.end);
        return s ? s->minorAlleleFraction : kDefaultMinorAlleleFraction;
    }

    std::vector<double> predict(const VCFRecord& record, std::string_view, int64_t) const override
    {
        const size_t nalt = record.alts.size();
        const std::vector<double> tlod = infoDoubles(record, "TLOD");
        if (tlod.empty()) return {};
        const size_t i = largestIndex(tlod);
        // Lists shorter than the alleles (or than the chosen one) do not fit
        // the record.
        const size_t need = std::max(nalt, i + 1);
        const std::vector<double> popaf = infoDoubles(record, "POPAF");
        if (popaf.empty()) return {};
        if (popaf.size() < need) throwInconsistentFields(record, "POPAF");
        const double f = pow10(-popaf[i]);
        if (f < 1e-10) return {};
        if (f > 0.9999999999) return std::vector<double>(nalt, 1.0);
        const std::vector<double> nlod = infoDoubles(record, "NLOD");
        if (!nlod.empty() && nlod.size() < need) throwInconsistentFields(record, "NLOD");
        const double v = nlod.empty() ? 0.0 : nlod[i] / kLog10E;
        const std::vector<int> ad = alleleCounts(record, tumorSample_);
        if (ad.empty()) return {};
        if (ad.size() < need + 1) throwInconsistentFields(record, "AD");
        const int depth = depthOf(record, ad);
        if (depth == 0) return {};
        const int k = ad[i + 1];
        const std::vector<double> af = formatDoubles(record, tumorSample_, "AF");
        if (af.empty()) return {};
        if (af.size() < need) throwInconsistentFields(record, "AF");
        const double a = af[i];
        const double m = minorAlleleFraction(record);

        const double s = model_->log_likelihood(k, depth);
        const double p = model_->log_prior(lengthChange(record, i));
        return std::vector<double>(nalt, germlineTerms(f, depth, k, a, m, v, s, p).value);
    }

    void addHeader(VCFHeader& header) const override
    {
        TNFilter::addHeader(header);
        header.addInfo("GERMQ", "1", "Integer", "\"Phred-scaled quality that alt alleles are not germline variants\"");
    }

    void annotate(VCFRecord& record, const std::vector<double>& probs, double) const override
    {
        if (!infoHasValues(record, "TLOD") || !infoHasValues(record, "POPAF")) return;
        record.addInfo("GERMQ", "%d", phredAnnotation(probs));
    }

    int kind() const override { return kNonSomatic; }
    const char* description() const override { return "Evidence indicates this site is germline, not somatic"; }

private:
    static constexpr double kDefaultMinorAlleleFraction = 0.5;

    std::string tumorSample_;
    const SomaticClustering* model_;
    std::shared_ptr<const SegmentIndex> segments_;
};

const TemplateTNFilterBuilder<GermlineTNFilter> germlineBuilder("Germline Risk Artifact Filter", kGermlineOptions);
const TNFilterRegistration germlineReg("germline", &germlineBuilder);

} // namespace
