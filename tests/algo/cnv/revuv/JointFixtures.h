#pragma once

// Small hand-made segmentations for the joint-segment tests: capture
// targets with one value each, cut into copy-number segments by probe
// index, and het sites cut into SNP segments by site number.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "algo/cnv/pon/Matrix.h"
#include "algo/cnv/revuv/AllelicFraction.h"
#include "algo/cnv/revuv/JointSegment.h"
#include "algo/cnv/segment/Segments.h"

namespace jointtest {

// Targets [start, stop) on contigs, values one per target. The targets
// never move, so the probe pointers stay valid.
class CopyNumberSet {
public:
    CopyNumberSet(std::vector<Target> targets, std::vector<double> values = {})
        : targets_(std::move(targets)), values_(std::move(values))
    {
        values_.resize(targets_.size(), 0.0);
        std::vector<const Target*> probes;
        for (const Target& t : targets_) probes.push_back(&t);
        segments_ = std::make_unique<Segments>(std::move(probes), values_.data());
    }

    // A segment over probes [first, last).
    const Segment& add(int32_t first, int32_t last)
    {
        segments_->segmentList.push_back(
            std::make_unique<Segment>(targets_[size_t(first)].contig, first, last, segments_.get()));
        return *segments_->segmentList.back();
    }
    const Segment& operator[](size_t i) const { return *segments_->segmentList[i]; }
    Segments& segments() { return *segments_; }
    const Target& target(size_t i) const { return targets_[i]; }

private:
    std::vector<Target> targets_;
    std::vector<double> values_;
    std::unique_ptr<Segments> segments_;
};

// width-base targets on contig from `from`, one every step bases, up to `to`.
inline std::vector<Target> targetsEvery(const std::string& contig, uint32_t from, uint32_t to, uint32_t step,
                                        uint32_t width)
{
    std::vector<Target> out;
    for (uint32_t p = from; p + width <= to; p += step)
        out.push_back({contig, int32_t(p), p + width, contig + "_" + std::to_string(p)});
    return out;
}

template <class T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sites at the positions (20 reference and alt reads each unless given),
// prepared, with SNP segments ending at the given site numbers.
inline void loadSites(AllelicFraction& af, std::vector<HetSite> sites, const std::vector<int32_t>& ends)
{
    af.inputSites = std::move(sites);
    af.sortSitesByContig();
    af.prepare();
    af.setSegmentation(ends);
}

inline std::vector<HetSite> sitesAt(const std::string& contig, const std::vector<uint32_t>& positions,
                                    int32_t ref = 20, int32_t alt = 20)
{
    std::vector<HetSite> out;
    for (uint32_t p : positions) out.push_back({contig, p, ref, alt});
    return out;
}

inline const Segment& snpSegment(const AllelicFraction& af, size_t i)
{
    return *af.segmentation()->segmentList[i];
}

// (contig, start, end) of every joint segment, for comparing lists.
using Bounds = std::vector<std::tuple<std::string, uint32_t, uint32_t>>;
inline Bounds boundsOf(const std::vector<JointSegment>& list)
{
    Bounds out;
    for (const JointSegment& j : list) out.emplace_back(j.contig, j.start, j.end);
    return out;
}

} // namespace jointtest
