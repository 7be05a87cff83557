/*
 * Measures how a region's reads spread over its haplotypes and formats the result as a text line.
 * haplotypeOrder ranks the haplotypes, calcAreaInfo uses that order to settle near ties while it
 * assigns reads and sums the entropy, and areaLine prints the figures. The functions keep no state
 * between calls.
 */
#include "algo/onco/region/AreaInfo.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/onco/region/RegionLikelihoods.h"
#include "base/FatalCheck.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace onco {

std::vector<int32_t> haplotypeOrder(const std::vector<double>& scores)
{
    std::vector<int32_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    // Scores {1.5, 3, 3} give the order {1, 2, 0}. A NaN score would break the ordering that the
    // sort relies on.
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return scores[size_t(a)] > scores[size_t(b)]; });
    return order;
}

std::vector<int32_t> haplotypeOrder(const std::vector<Haplotype*>& haplotypes)
{
    std::vector<double> scores;
    for (const Haplotype* h : haplotypes) scores.push_back(h->score);
    return haplotypeOrder(scores);
}

bool calcAreaInfo(const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t nHaplotypes,
                  const std::vector<int32_t>& order, const std::vector<int32_t>& status, int32_t tumorSample,
                  bool tumor, bool others, AreaInfo& info)
{
    std::vector<int32_t> perHaplotype(nHaplotypes, 0);
    int32_t total = 0, wellModelled = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        const Read* read = clips[r].read;
        // A read without a source gets sample -1, so it counts as tumor only if tumorSample is -1
        // too.
        const bool isTumor = (read->source ? read->source->sampleIndex : -1) == tumorSample;
        if (!(isTumor ? tumor : others)) continue;
        const double* row = matrix.data() + r * nHaplotypes;
        // The count is tested first because without haplotypes there is no row[0] to look at.
        if (nHaplotypes == 0 || std::isnan(row[0])) continue;
        ++total;
        if (!(status[r] & CLIP_PASS_MODEL_FILTER)) continue;
        ++wellModelled;
        // The earlier haplotype of the order keeps a read within 1e-6.
        int32_t ih = -1;
        double best = -INFINITY;
        for (int32_t h : order)
            if (row[h] - 1e-6 > best) {
                best = row[h];
                ih = h;
            }
        // Fails when order is empty or the row has nothing above minus infinity.
        PEL_CHECK(ih >= 0, "ih >=0");
        ++perHaplotype[size_t(ih)];
    }
    if (total == 0) return false;
    info.totReadCnt = total;
    info.poorReadCnt = total - wellModelled;
    info.hapCnt = int32_t(nHaplotypes);
    double entropy = 0;
    for (int32_t c : perHaplotype)
        if (c > 0) entropy -= double(c) / total * std::log(double(c) / total);
    // Every poorly modelled read is a class of its own.
    if (info.poorReadCnt > 0) entropy -= info.poorReadCnt * (1.0 / total) * std::log(1.0 / total);
    info.entropy = entropy;
    if (nHaplotypes < 3) {
        info.diploidReadCnt = wellModelled;
    } else {
        std::vector<int32_t> sorted = perHaplotype;
        // Only the two largest counts are needed. Three or more haplotypes guarantee that begin()
        // + 2 is within the vector.
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        info.diploidReadCnt = sorted[0] + sorted[1];
    }
    return true;
}

std::string areaLine(const char* contig, uint32_t start, uint32_t end, const AreaInfo& info)
{
    // Held as double so that the shares below are not integer divisions. info should have a
    // nonzero read count, as it does after calcAreaInfo returned true.
    const double tot = info.totReadCnt;
    auto print = [&](char* out, size_t size) {
        return std::snprintf(out, size, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", contig, int(start) + 1,
                             int(end), info.totReadCnt, info.diploidReadCnt, info.poorReadCnt,
                             info.diploidReadCnt / tot, info.poorReadCnt / tot, info.entropy, info.hapCnt,
                             info.phaseSpan);
    };
    // The first print only measures. One more byte makes room for the terminator, which pop_back
    // removes again; a negative result counts as 0 and gives an empty line.
    std::string line(size_t(std::max(print(nullptr, 0), 0)) + 1, '\0');
    print(line.data(), line.size());
    line.pop_back();
    return line;
}

} // namespace onco
