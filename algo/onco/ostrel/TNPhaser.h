#pragma once

// Physical phase of the somatic calls of one region from its assembled
// haplotypes. The haplotypes that explain the reads are picked first; each
// call is then reduced to the pattern of picked haplotypes that carry it,
// taken relative to one orientation haplotype, so that calls on the same
// copy and calls on the opposite copy share a pattern and differ in sign.
// Calls with one pattern form a phase set (FORMAT PID, PGT "0|1"/"1|0").
// A phaser belongs to one region of one engine thread.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/VCFRecord.h"

namespace ostrel {

// Greedy cover of the reads by haplotypes. matrix: nReads rows of nHaps
// log10 likelihoods (a row whose first cell is NaN is an excluded read).
// Haplotypes with at least leastSupport reads they alone explain best are
// taken first, then the one explaining most uncovered reads while it
// explains at least leastSupport. selected gets nHaps flags (0 or 1).
void selectHaplotypes(size_t nReads, size_t nHaps, const double* matrix, std::vector<uint8_t>& selected,
                      int32_t leastSupport);

class TNPhaser {
public:
    virtual ~TNPhaser() = default;
    // One call, right after its record was appended to the region's list.
    // altLengths: per ALT of the location its current length, 0 for an ALT
    // not called; alleleHaps: per allele (REF first) the haplotypes carrying it.
    virtual void phase(const std::vector<int32_t>& altLengths, const std::vector<std::vector<int32_t>>& alleleHaps,
                       bool germlineRisk) = 0;
    // Writes PID and PGT of the named sample; runs once per sample.
    virtual void writePhase(const std::string& sample) = 0;

    // Sum over written phase sets of their first-to-last distance, per sample.
    int32_t span = 0;
};

// The phaser of the caller. Its outputs are relied upon as they are: only
// the first called ALT of a location is phased (after the first record of
// a location every ALT length is 0), and span counts each sample.
class BuggyTNPhaser : public TNPhaser {
public:
    // records: the region's record list (not owned), numbered from 1 by the
    // size it has when a call is added; selected: selectHaplotypes' flags.
    BuggyTNPhaser(size_t nHaps, std::vector<VCFRecord>& records, const std::vector<uint8_t>& selected);

    void phase(const std::vector<int32_t>& altLengths, const std::vector<std::vector<int32_t>>& alleleHaps,
               bool germlineRisk) override;
    void writePhase(const std::string& sample) override;

private:
    using Pattern = std::vector<bool>;

    VCFRecord& record(int32_t entry) const { return records[static_cast<size_t>(entry < 0 ? -entry : entry) - 1]; }

    size_t nHaps;
    std::vector<VCFRecord>& records;
    const std::vector<uint8_t>& selected;
    uint32_t refHap = 0; // never the orientation haplotype
    Pattern scratch;
    std::vector<Pattern> patterns; // per accepted call
    std::vector<int32_t> entries;  // per accepted call: +-record number, negative when oriented
    std::vector<bool> germline;    // per accepted call
};

} // namespace ostrel
