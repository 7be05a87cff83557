/*
 * Predicts which copy counts reads would show for given indel qualities and searches for the
 * qualities that fit an observed distribution. The constructor builds one sequence per copy count
 * and uses them as reads, with the one of t copies as the only allele; simulate scores them and
 * normalises the result. refineIndelQuals calls simulate repeatedly on one context, so the
 * sequences are built once and only the HMM parameters change.
 */
#include "algo/vcall/hifihp/RepeatSimContext.h"

#include <cmath>
#include <limits>

namespace hifihp {

RepeatSimContext::RepeatSimContext(const std::string& unit, int t, int low, int high)
    : hmm_(std::make_unique<PairHMM>(0)), unit_(unit), t_(t), low_(low), high_(high)
{
    quals_.assign(unit.size() * size_t(high) + 12, char(40));
    for (int f = low; f <= high; ++f) {
        std::string h = "012345";
        for (int i = 0; i < f; ++i) h += unit;
        h += "543210";
        haplotypes_.push_back(std::move(h));
    }
    // Pointers are taken only now that haplotypes_ is complete, since growing the vector could
    // move the strings' characters. With unit AC and high = 4 the longest read has 8 + 12 = 20
    // bases, just the length of quals_, which the reads share.
    reads_.assign(haplotypes_.size(), HmmRead{});
    for (size_t i = 0; i < haplotypes_.size(); ++i) {
        HmmRead& r = reads_[i];
        r.name = "sim";
        r.bases = reinterpret_cast<const uint8_t*>(haplotypes_[i].data());
        r.quals = reinterpret_cast<const uint8_t*>(quals_.data());
        r.length = int(haplotypes_[i].size());
        r.mapQual = 254;
        r.refEnd = uint32_t(r.length);
    }
    // This index requires low <= t <= high.
    const std::string& own = haplotypes_[size_t(t - low)];
    alleles_.assign(1, Allele{reinterpret_cast<const uint8_t*>(own.data()), int(own.size()), 0});
}

// The reads and the allele point into the strings; the pair-HMM goes last.
RepeatSimContext::~RepeatSimContext()
{
    reads_.clear();
    alleles_.clear();
    haplotypes_.clear();
    hmm_.reset();
}

bool RepeatSimContext::simulate(int insQ, int delQ, std::vector<double>& out)
{
    if (insQ < 10 || insQ > 254 || delQ < 10 || delQ > 254) return false;
    if (!hmm_->setParams({{"insQualCap", double(insQ)}, {"delQualCap", double(delQ)}, {"filterPoorlyModeledRead", 0}}))
        return false;
    PairHMM::initEngines();
    likelihoods_.assign(reads_.size(), -std::numeric_limits<double>::infinity());
    computeLikelihoods(hmm_.get(), reads_, alleles_, likelihoods_.data(), 0, unsigned(reads_.size()), 0);
    out.assign(reads_.size(), 0.0);
    double sum = 0;
    for (size_t k = 0; k < reads_.size(); ++k) {
        out[k] = std::pow(10.0, likelihoods_[k]);
        sum += out[k];
    }
    for (double& v : out) v /= sum;
    return true;
}

void refineIndelQuals(RepeatSimContext& ctx, int& insQ, int& delQ, const std::vector<double>& observed)
{
    std::vector<double> sim;
    const size_t skip = size_t(ctx.t() - ctx.low());
    auto distance = [&](int q, int r, double& d) {
        if (!ctx.simulate(q, r, sim)) return false;
        d = 0;
        for (size_t k = 0; k < sim.size() && k < observed.size(); ++k) {
            if (k == skip) continue;
            const double e = sim[k] - observed[k];
            d += e * e;
        }
        return true;
    };
    double best = 0;
    if (!distance(insQ, delQ, best)) return;
    static const int kMoves[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (;;) {
        int chosen = -1;
        // All four neighbours are tried from the same point while best falls, so distances 0.08,
        // 0.05, 0.05 and 0.07 after 0.09 pick the second move. Every move lowers best strictly
        // within a bounded range of qualities, so the search ends, at a local minimum.
        for (int m = 0; m < 4; ++m) {
            double d = 0;
            if (!distance(insQ + kMoves[m][0], delQ + kMoves[m][1], d)) continue;
            if (d < best) {
                best = d;
                chosen = m;
            }
        }
        if (chosen < 0) return;
        insQ += kMoves[chosen][0];
        delQ += kMoves[chosen][1];
    }
}

} // namespace hifihp
