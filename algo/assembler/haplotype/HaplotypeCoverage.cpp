/*
 * Ranks haplotypes by the evidence that would be lost without them. A containment table is filled
 * first; then the haplotype with the least exclusive weight is removed round after round, and a
 * sequence left with one holder adds its weight to that holder. Reversing the removal order puts
 * the most needed first, and the running sum then tells what the first few cover together.
 */
#include "algo/assembler/haplotype/HaplotypeCoverage.h"

#include "base/FatalCheck.h"

#include <algorithm>
#include <string_view>

void evaluateHaps(const AssemblySequenceSet& input, const std::vector<const char*>& haps,
                  std::vector<HapCoverInfo>& orderedHapCoverInfo)
{
    orderedHapCoverInfo.clear();
    const size_t nHap = haps.size();
    const size_t nR = input.sequences.size();
    if (nHap == 0) return;
    std::vector<std::string_view> hapText(nHap);
    for (size_t h = 0; h < nHap; ++h) hapText[h] = std::string_view(haps[h]);

    // contained[h * nR + r]: sequence r occurs in haplotype h.
    std::vector<uint8_t> contained(nHap * nR, 0);
    std::vector<int> readCovCnt(nR, 0), distinct(nHap, 0), oCover(nHap, 0);
    for (size_t r = 0; r < nR; ++r) {
        const AssemblySequence& s = input.sequences[r];
        // max keeps a reversed range from becoming a huge size; an empty piece is found in every
        // haplotype.
        const std::string_view text(s.bases + s.start, size_t(std::max(s.stop - s.start, 0)));
        for (size_t h = 0; h < nHap; ++h) {
            if (hapText[h].find(text) == std::string_view::npos) continue;
            contained[h * nR + r] = 1;
            ++readCovCnt[r];
            oCover[h] += s.weight;
        }
    }
    auto firstContaining = [&](size_t r, const std::vector<uint8_t>& removed) {
        for (size_t h = 0; h < nHap; ++h)
            if (!removed[h] && contained[h * nR + r]) return int(h);
        return -1;
    };
    std::vector<uint8_t> removed(nHap, 0);
    for (size_t r = 0; r < nR; ++r)
        if (readCovCnt[r] == 1) distinct[size_t(firstContaining(r, removed))] += input.sequences[r].weight;
    const std::vector<int> oDistinct = distinct;

    orderedHapCoverInfo.reserve(nHap);
    for (size_t round = 0; round < nHap; ++round) {
        int worst = -1;
        for (size_t h = 0; h < nHap; ++h) {
            if (removed[h]) continue;
            // Ties go to the lower total weight, then to the lower index, as both comparisons are
            // strict.
            if (worst < 0 || distinct[h] < distinct[size_t(worst)] ||
                (distinct[h] == distinct[size_t(worst)] && oCover[h] < oCover[size_t(worst)]))
                worst = int(h);
        }
        PEL_CHECK(worst >= 0, "worst_iH >= 0");
        const size_t w = size_t(worst);
        // Marked before the hand-over, so firstContaining finds the remaining holder and not this
        // one.
        removed[w] = 1;
        orderedHapCoverInfo.push_back(HapCoverInfo{worst, oCover[w], oDistinct[w], distinct[w], 0});
        for (size_t r = 0; r < nR; ++r) {
            if (!contained[w * nR + r]) continue;
            // With one sequence in both A and B and another only in A, weight 1 each, B goes first
            // holding 0; A then rises from 1 to 2, and pCover ends as 2 and 2.
            if (--readCovCnt[r] == 1) {
                const int h = firstContaining(r, removed);
                if (h >= 0) distinct[size_t(h)] += input.sequences[r].weight;
            }
        }
    }
    PEL_CHECK((int)orderedHapCoverInfo.size() == (int)nHap, "(int)orderedHapCoverInfo.size() == nHap");
    for (size_t r = 0; r < nR; ++r) PEL_CHECK(readCovCnt[r] < 2, "readCovCnt[iR] < 2");
    std::reverse(orderedHapCoverInfo.begin(), orderedHapCoverInfo.end());
    int running = 0;
    for (HapCoverInfo& info : orderedHapCoverInfo) {
        running += info.pDistinct;
        info.pCover = running;
    }
}
