#pragma once

// A site for the tumour-normal annotators over the reads of
// SomaticFixture.h: columns REF, another ALT and the called ALT, one
// likelihood row and status word per read, and the record's FORMAT values
// as text.

#include <string>
#include <vector>

#include "../vudizivodava2/SomaticFixture.h"
#include "algo/onco/region/TNnovoAnnotators.h"
#include "readdata/vcf/VCFRecord.h"

namespace tnnovotest {

using somatictest::GenotypeCall;
constexpr uint32_t kSite = GenotypeCall::kStart + 130;

struct Site {
    GenotypeCall g{3};
    std::vector<double> rows;
    std::vector<int32_t> flags;
    std::vector<VcfAllele> alts;
    std::vector<onco::LodAlleleEvent> events;
    std::vector<std::string> samples{"T", "N"};
    std::vector<int> sampleOf{0, 1};
    std::string refText = "A", altText = "G", otherText = "T";

    // A 60-base read from start (the site at query offset kSite - start).
    Read* read(const std::string& name, bool tumor, std::vector<double> row, int flag = 0x1 | 0x40, int mapq = 60,
               uint32_t start = kSite - 20)
    {
        Read* r = g.addRead(name, tumor, start, {0, 0, 0}, flag, mapq);
        rows.insert(rows.end(), row.begin(), row.end());
        flags.push_back(0x80); // the annotate bit
        return r;
    }
    onco::AnnotationContextTNnovo context(VCFRecord& record)
    {
        record.pos = int32_t(kSite);
        record.ref = VcfAllele{refText.data(), int32_t(refText.size())};
        record.end = record.pos + record.ref.len;
        record.alts = {VcfAllele{altText.data(), int32_t(altText.size())}};
        alts = {VcfAllele{otherText.data(), 0}, record.alts[0]};
        events = {onco::LodAlleleEvent{record.ref, alts[0]}, onco::LodAlleleEvent{record.ref, record.alts[0]}};
        onco::AnnotationContextTNnovo c;
        c.contig = "c1";
        c.pos = int(kSite);
        c.ref = record.ref;
        c.alts = &alts;
        c.reads = &g.reads;
        c.clips = &g.clips;
        c.readAlleleLikelihoods = rows.data();
        c.refStart = int(GenotypeCall::kStart);
        c.refEnd = int(GenotypeCall::kStart + g.ref.size());
        c.refBases = g.ref.data();
        c.sampleNames = &samples;
        c.inputSampleOf = &sampleOf;
        c.tumorSampleIndex = 0;
        c.normalSampleIndex = 1;
        c.siteRef = record.ref;
        c.alleleEvents = &events;
        c.readFlags = &flags;
        c.calledAllele = 1;
        return c;
    }
};

inline std::string format(const VCFRecord& r, const std::string& sample, const std::string& key)
{
    auto it = r.format.find(sample);
    if (it == r.format.end()) return "<none>";
    auto k = it->second.find(key);
    if (k == it->second.end()) return "<none>";
    std::string s;
    for (const std::string& v : k->second) s += (s.empty() ? "" : ",") + v;
    return s;
}

} // namespace tnnovotest
