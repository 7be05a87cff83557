#pragma once

// Physical phasing of the calls of one assembled region. Each call names,
// per allele, the candidate haplotypes that carry it; calls whose ALT sits
// on the same haplotypes are on one chromosome copy (cis), calls on
// complementary haplotype sets on opposite copies (trans). The phasers
// write FORMAT PGT and PID (and PS when asked) into the region's records.
// A phaser belongs to one region of one engine thread.

#include <string>
#include <vector>

#include "readdata/vcf/VCFRecord.h"

class Phaser {
public:
    virtual ~Phaser() = default;
    // One call, right after its record was appended to the region's list.
    // alleleHaps: per allele (REF first, then the ALTs in order) the indices
    // of the candidate haplotypes carrying it.
    virtual void add(const std::vector<VcfAllele>& alts, const std::vector<std::vector<int>>& alleleHaps) = 0;
    // Writes the phase of the named sample; may run for several samples.
    virtual void phase(const char* sample) = 0;
};

// "<pos>_<REF>_<first ALT>" of a record (1-based position).
std::string phaseIdText(const VCFRecord& record);

// Pairwise phasing of biallelic calls by haplotype signature. Mode 1 groups
// equal signatures at once; mode 2 (what the callers use) links pairs.
class BuggyPhaser : public Phaser {
public:
    // refHaplotype: the first reference haplotype, -1 when there is none.
    // records: the region's record list (not owned); its size when a call
    // is added identifies the call's record.
    BuggyPhaser(int haplotypeCount, int refHaplotype, std::vector<VCFRecord>* records, int mode);

    void add(const std::vector<VcfAllele>& alts, const std::vector<std::vector<int>>& alleleHaps) override;
    void phase(const char* sample) override;
    // Also write PS, the 1-based position of each group's first call.
    void setOption(bool writePhaseSet) { this->writePhaseSet = writePhaseSet; }

    // Summed distance between the first and last call of each group written.
    int phasedSpan() const { return phasedSpan_; }

private:
    using Signature = std::vector<bool>;

    void phaseGroups(const std::string& sample);
    void phasePairs(const std::string& sample);
    VCFRecord& recordOf(int id) const { return (*records)[static_cast<size_t>(id < 0 ? -id : id) - 1]; }
    static bool allZero(const Signature& s);

    int haplotypeCount;
    int refHaplotype;
    std::vector<VCFRecord>* records;
    int phasedSpan_ = 0;
    int mode;
    Signature scratch;
    std::vector<Signature> signatures; // one per added call
    std::vector<int> variantIds;       // +/- record number (1-based)
    bool writePhaseSet = false;
};
