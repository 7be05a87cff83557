#pragma once

// A hand-made genotyping call: haplotype events at chosen positions of a
// random reference window, reads of the tumour and normal samples with their
// likelihood per haplotype, and the clip status the region road leaves.

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "../region/RegionFixtures.h"
#include "algo/onco/region/RegionDriver.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace somatictest {

struct GenotypeCall {
    static constexpr uint32_t kStart = 1000; // the window's first position
    std::string ref = regiontest::randomBases(400, 5);
    ReadGroup tumor, normal;
    std::deque<regiontest::OwnedRead> owned;
    std::deque<std::string> texts; // event alleles
    std::vector<Read*> reads;
    std::vector<ReadClip> clips;
    std::vector<Allele> haplotypes;
    onco::GivenAlleleMap events, given;
    std::vector<double> matrix; // filled from rows when the call is made
    std::vector<std::vector<double>> rows;
    std::vector<int32_t> status;
    int32_t phaseSets = 0;

    explicit GenotypeCall(size_t nHaplotypes)
    {
        ref[130] = 'A'; // the tests' site
        ref[131] = 'C';
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
        for (size_t h = 0; h < nHaplotypes; ++h)
            haplotypes.push_back(Allele{reinterpret_cast<const uint8_t*>(ref.data()), int(ref.size()), h == 0});
    }

    const char* refAt(uint32_t pos) const { return ref.data() + (pos - kStart); }
    const char* text(const std::string& s)
    {
        texts.push_back(s);
        return texts.back().c_str();
    }
    // An event of haplotype h at pos: the reference's refLen bases there
    // against alt (empty: a spanning record).
    void addEvent(uint32_t pos, int32_t h, int32_t refLen, const std::string& alt, bool indel = false)
    {
        events[pos].push_back(onco::GivenAllele{h, refAt(pos), refLen, alt.empty() ? nullptr : text(alt),
                                                int32_t(alt.size()), indel ? onco::kIndelExtension : 0u});
    }
    void addGiven(uint32_t pos, int32_t refLen, const std::string& alt)
    {
        given[pos].push_back(onco::GivenAllele{-1, refAt(pos), refLen, text(alt), int32_t(alt.size()), 0});
    }
    // A 60-base read at pos matching the reference; lk per haplotype.
    Read* addRead(const std::string& name, bool isTumor, uint32_t pos, std::vector<double> lk, int flag = 0,
                  int mapq = 60, const char* cigar = "60M")
    {
        owned.emplace_back(name, int32_t(pos), ref.substr(pos - kStart, 60), cigar, mapq, 30);
        Read& r = owned.back().read;
        r.source = isTumor ? &tumor : &normal;
        r.flag = uint16_t(flag);
        reads.push_back(&r);
        ReadClip c;
        c.read = &r;
        c.qstart = 0;
        c.qend = r.l_qseq;
        c.rstart = uint32_t(r.pos);
        c.rend = uint32_t(r.end);
        clips.push_back(c);
        rows.push_back(std::move(lk));
        status.push_back(onco::CLIP_PASS_BASE_FILTER | onco::CLIP_PASS_MODEL_FILTER);
        return &r;
    }
    // count reads of one sample, each with the same likelihoods.
    void addReads(const std::string& prefix, bool isTumor, int count, const std::vector<double>& lk)
    {
        for (int i = 0; i < count; ++i) addRead(prefix + std::to_string(i), isTumor, kStart + 100 + uint32_t(i % 20), lk);
    }

    onco::RegionCall call()
    {
        matrix.clear();
        for (const auto& row : rows) matrix.insert(matrix.end(), row.begin(), row.end());
        onco::RegionCall c;
        c.trimmed = Locus{"c1", kStart, kStart + uint32_t(ref.size())};
        c.reads = &reads;
        c.clips = &clips;
        c.alleles = &haplotypes;
        c.matrix = &matrix;
        c.events = &events;
        c.given = &given;
        c.status = &status;
        c.phaseSets = &phaseSets;
        return c;
    }
};

} // namespace somatictest
