/*
 * Picks the haplotypes that the reads support and groups calls that split them the same way into
 * phase sets. selectHaplotypes turns a read-by-haplotype matrix into flags; with such flags
 * phase() notes a haplotype pattern for a call, and writePhase() later writes PID and PGT for
 * calls whose patterns agree. patterns, entries and germline are parallel lists, and entries come
 * from record indexes, so records must not move between the two calls.
 */
#include "algo/onco/ostrel/TNPhaser.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "algo/annotator/Phaser.h"
#include "base/FatalCheck.h"

namespace ostrel {

namespace {

// Reads and haplotypes linked both ways, as flat lists: the best
// haplotypes of read r are readHaps[readStart[r], readStart[r + 1]), the
// reads of haplotype h hapReads[hapStart[h], hapStart[h + 1]).
struct Links {
    std::vector<int32_t> readHaps, readStart, hapReads, hapStart;
};

// Takes haplotype h and covers its reads not yet covered: they stop
// counting for every other haplotype not yet taken.
void take(size_t h, const Links& l, std::vector<uint8_t>& selected, std::vector<uint8_t>& covered,
          std::vector<int64_t>& candidate)
{
    selected[h] = 1;
    for (int32_t i = l.hapStart[h]; i < l.hapStart[h + 1]; ++i) {
        const size_t r = size_t(l.hapReads[size_t(i)]);
        // A read is taken off the counts once, however many chosen haplotypes share it.
        if (covered[r]) continue;
        for (int32_t k = l.readStart[r]; k < l.readStart[r + 1]; ++k) {
            const size_t j = size_t(l.readHaps[size_t(k)]);
            if (!selected[j]) --candidate[j];
        }
        covered[r] = 1;
    }
}

} // namespace

void selectHaplotypes(size_t nReads, size_t nHaps, const double* matrix, std::vector<uint8_t>& selected,
                      int32_t leastSupport)
{
    selected.assign(nHaps, 0);
    if (nHaps == 0) return;
    Links l;
    l.readStart.assign(nReads + 1, 0);
    std::vector<int64_t> candidate(nHaps, 0), unique(nHaps, 0);
    for (size_t r = 0; r < nReads; ++r) {
        const double* row = matrix + r * nHaps;
        // A read with NaN in the first column gets an empty list and supports no haplotype.
        if (!std::isnan(row[0])) {
            size_t h = 0;
            for (size_t j = 1; j < nHaps; ++j)
                if (row[j] > row[h]) h = j;
            // Scores within 1e-6 of the best count as ties: -3.0, -3.0000005 and -4 link the read
            // to the first two haplotypes, and it is unique to neither.
            const double least = row[h] - 1e-6;
            for (size_t j = 0; j < nHaps; ++j)
                if (row[j] > least) {
                    l.readHaps.push_back(int32_t(j));
                    ++candidate[j];
                }
            if (l.readHaps.size() - size_t(l.readStart[r]) == 1) ++unique[h];
        }
        l.readStart[r + 1] = int32_t(l.readHaps.size());
    }
    // Every best haplotype of a read counted it once: the candidate counts
    // size the haplotypes' read lists.
    l.hapStart.assign(nHaps + 1, 0);
    for (size_t h = 0; h < nHaps; ++h) l.hapStart[h + 1] = l.hapStart[h] + int32_t(candidate[h]);
    l.hapReads.resize(l.readHaps.size());
    // fill holds the next free slot in a haplotype's list. Counts 2, 2 and 1 give starts 0, 2, 4
    // and 5.
    std::vector<int32_t> fill(l.hapStart.begin(), l.hapStart.end() - 1);
    for (size_t r = 0; r < nReads; ++r)
        for (int32_t k = l.readStart[r]; k < l.readStart[r + 1]; ++k)
            l.hapReads[size_t(fill[size_t(l.readHaps[size_t(k)])]++)] = int32_t(r);

    std::vector<uint8_t> covered(nReads, 0);
    // Haplotypes with enough reads of their own come first; the loop below then takes the one with
    // the most uncovered reads, lowest index on a tie. With best lists {0}, {0, 1} and {1, 2} and
    // leastSupport 1, haplotype 0 covers two reads, 1 wins the tie with 2, and 2 is left with
    // none.
    for (size_t i = 0; i < nHaps; ++i)
        if (unique[i] >= leastSupport) take(i, l, selected, covered, candidate);
    while (true) {
        size_t best = nHaps;
        for (size_t i = 0; i < nHaps; ++i)
            if (!selected[i] && (best == nHaps || candidate[i] > candidate[best])) best = i;
        if (best == nHaps || candidate[best] < leastSupport) break;
        take(best, l, selected, covered, candidate);
    }
}

BuggyTNPhaser::BuggyTNPhaser(size_t nHaps, std::vector<VCFRecord>& records, const std::vector<uint8_t>& selected)
    : nHaps(nHaps), records(records), selected(selected)
{
}

void BuggyTNPhaser::phase(const std::vector<int32_t>& altLengths,
                          const std::vector<std::vector<int32_t>>& alleleHaps, bool germlineRisk)
{
    const size_t n = altLengths.size();
    const size_t called = size_t(std::count_if(altLengths.begin(), altLengths.end(), [](int32_t l) { return l != 0; }));
    if ((germlineRisk && called != 1) || n == 0) return;
    PEL_CHECK(alleleHaps.size() > n, "one haplotype list per allele");
    size_t b = nHaps;
    for (size_t h = 0; h < nHaps && h < selected.size(); ++h)
        if (selected[h] && h != refHap) {
            b = h;
            break;
        }
    const auto first = std::find_if(altLengths.begin(), altLengths.end(), [](int32_t l) { return l != 0; });
    if (first == altLengths.end()) return;
    const size_t a = size_t(first - altLengths.begin()) + 1;
    scratch.assign(nHaps, false);
    for (int32_t h : alleleHaps[a])
        if (h >= 0 && size_t(h) < nHaps) scratch[size_t(h)] = true;
    const bool carriesB = b < nHaps && scratch[b];
    // A call that b carries is stored as its complement among the selected haplotypes, so calls on
    // opposite haplotypes share a pattern. With 0, 1 and 2 selected and b = 1, carriers {1} become
    // {0, 2}, the same as carriers {0, 2}.
    for (size_t h = 0; h < nHaps; ++h) scratch[h] = (scratch[h] != carriesB) && h < selected.size() && selected[h];
    patterns.push_back(scratch);
    // This is the index the next added record takes, so phase() must run before the call's record
    // is added. A flipped call at index 3 is stored as -3, a plain one as 3.
    const int32_t k = int32_t(records.size());
    entries.push_back(carriesB ? -k : k);
    germline.push_back(germlineRisk);
}

void BuggyTNPhaser::writePhase(const std::string& sample)
{
    scratch.assign(nHaps, false);
    std::map<Pattern, std::vector<int32_t>> groups, others;
    // An all-false pattern joins no group; it arises when none of the selected haplotypes carries
    // the allele, or when they all do.
    for (size_t i = 0; i < patterns.size(); ++i)
        if (patterns[i] != scratch) (germline[i] ? groups : others)[patterns[i]].push_back(entries[i]);
    // A pattern held by germline-risk calls is theirs: the other calls of
    // that pattern are left out, not merged.
    for (auto& [pattern, group] : others) groups.try_emplace(pattern, std::move(group));
    for (const auto& [pattern, group] : groups) {
        if (group.size() < 2) continue;
        const int32_t e0 = group.front();
        const VCFRecord& r0 = record(e0);
        // Record text is data: it goes in as an argument, never as the format.
        const std::string text = phaseIdText(r0);
        for (int32_t e : group) {
            VCFRecord& r = record(e);
            r.addFormat(sample, "PID", "%s", text.c_str());
            r.addFormat(sample, "PGT", "%s", (e < 0) == (e0 < 0) ? "0|1" : "1|0");
        }
        // A group with records at 100, 130 and 180 adds 80.
        span += record(group.back()).pos - r0.pos;
    }
}

} // namespace ostrel
