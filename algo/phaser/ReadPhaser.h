#pragma once

// Assigns reads to one of the two haplotypes of a phased VCF: a sliding
// window of phased sites follows the reads along a contig; a read's bases at
// those sites are compared with both phased alleles, each disagreement
// weighted by its base quality, and the haplotype the read contradicts less
// wins. One phaser per thread (it owns its window).

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class FAHandle;
class Read;
class VCFCache;

// One phased site.
struct PhaseEvent {
    int32_t pos = 0;                  // 0-based position of the VCF record
    std::vector<std::string> alleles; // REF, then each ALT
    std::vector<int32_t> gt;          // allele numbers of the first sample's GT; -1 missing
    int32_t ps = -1;                  // the first sample's PS; -1 without one
};

class ReadPhaser {
public:
    // vcf and reference are not owned; vcf must outlive the phaser.
    ReadPhaser(uint32_t phaseSelect, const char hapTag[2], FAHandle* reference, VCFCache* vcf, bool dbg);
    ~ReadPhaser();
    ReadPhaser(const ReadPhaser&) = delete;
    ReadPhaser& operator=(const ReadPhaser&) = delete;

    // The filter's answer for the read: kept or dropped by its haplotype,
    // or in tag mode the read, or a copy with its PS and haplotype tags set
    // (or removed).
    Read* phaseRead(Read* read);
    // (phase set, haplotype): (-1, 0) when unassigned. The window must hold
    // the read's sites (updateWindow).
    std::pair<int32_t, int32_t> getReadEvtThread(Read* read);
    // Loads the sites around the read; false (nothing moved) for a read
    // without a contig.
    bool updateWindow(const Read* read);

    // The event from a VCF line, or null for a site without a phase set.
    static PhaseEvent* makeEvent(const void* vcfEvent);

    const std::deque<PhaseEvent*>& sites() const { return events; }

    uint32_t phase_select;
    char hap_tag[2];

private:
    void clearWindow();

    FAHandle* reference;
    VCFCache* vcf;
    bool dbg;
    std::string contig; // empty: none loaded
    uint32_t win_start = 0;
    uint32_t win_end = 0;
    std::deque<PhaseEvent*> events; // owned
    std::deque<int32_t> totLocus;
    std::vector<uint16_t> basequals; // quality << 8 | base, one per site of a read
};
