#pragma once

// The round trip a caller relies on: a reference window with one variant
// applied, aligned as an assembled path, must list exactly that variant in
// its normalised (left-aligned, parsimonious) form. Shared by the tests and
// bench_assembly.

#include "algo/assembler/haplotype/CigarUtils.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "readdata/ref/FAHandle.h"
#include "tests/TestUtil.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pathcheck {

struct Variant {
    std::string chrom;
    int64_t pos = 0; // 1-based
    std::string ref, alt;

    std::string text() const { return chrom + ":" + std::to_string(pos) + " " + ref + ">" + alt; }
    bool operator==(const Variant& o) const
    {
        return chrom == o.chrom && pos == o.pos && ref == o.ref && alt == o.alt;
    }
};

// The records of a VCF as `bcftools norm -f fasta` writes them (first ALT
// only). Empty with *error set when bcftools fails.
inline std::vector<Variant> normalisedRecords(const std::string& vcf, const std::string& fasta, std::string* error)
{
    int status = -1;
    const std::string out = testutil::run("bcftools norm --no-version -f " + testutil::shq(fasta) + " " +
                                              testutil::shq(vcf) + " 2>/dev/null",
                                          &status);
    std::vector<Variant> records;
    if (status != 0) {
        if (error) *error = "bcftools norm failed on " + vcf;
        return records;
    }
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        Variant v;
        std::string id, alts;
        f >> v.chrom >> v.pos >> id >> v.ref >> alts;
        v.alt = alts.substr(0, alts.find(','));
        records.push_back(v);
    }
    return records;
}

// Applies `applied` to the window of `width` bases around it, aligns the
// result with alignPathToReference and lists its events as VCF alleles.
// False with *why when the window cannot be read or the path does not align.
inline bool eventsOfApplied(FAHandle& fa, uint32_t contigLength, const Variant& applied, int width,
                            std::vector<Variant>& events, std::string* why)
{
    events.clear();
    const int64_t pos0 = applied.pos - 1;
    const int64_t start = std::max<int64_t>(0, pos0 - width / 2);
    const int64_t end = std::min<int64_t>(contigLength, start + width);
    std::string window(size_t(end - start), 'N');
    if (fa.read(applied.chrom.c_str(), uint32_t(start), uint32_t(end), window.data()) != end - start) {
        if (why) *why = "cannot read the reference window";
        return false;
    }
    const size_t off = size_t(pos0 - start);
    if (window.compare(off, applied.ref.size(), applied.ref) != 0) {
        if (why) *why = "REF differs from the reference";
        return false;
    }
    const std::string path = window.substr(0, off) + applied.alt + window.substr(off + applied.ref.size());

    Haplotype ref, hap;
    ref.bases = window.data();
    ref.length = window.size();
    ref.loc = GenomeLoc{int32_t(start), int32_t(end), applied.chrom.c_str()};
    ref.isRef = true;
    ref.cigar.append(CigarOperator::M, window.size());
    hap.bases = path.data();
    hap.length = path.size();
    if (!alignPathToReference(window.data(), int32_t(window.size()), path.data(), int32_t(path.size()),
                              hap.cigar)) {
        if (why) *why = "the path does not align";
        return false;
    }
    hap.loc = GenomeLoc{int32_t(start), int32_t(start + int64_t(hap.cigar.getReferenceLength())),
                        applied.chrom.c_str()};
    std::vector<HaplotypeEvent> found;
    hap.getEvents(ref, found, 0);
    for (const HaplotypeEvent& e : found) {
        Variant v;
        v.chrom = applied.chrom;
        v.pos = e.loc.start + 1;
        v.ref = window.substr(size_t(e.loc.start - start), size_t(e.loc.end - e.loc.start));
        v.alt.assign(path.data() + e.altOffset, size_t(e.altLength));
        if (e.type == HaplotypeEvent::INSERTION) v.ref = v.ref.substr(0, 1);
        events.push_back(v);
    }
    if (why) *why = "cigar " + hap.cigar.toString();
    return true;
}

struct Outcome {
    Variant expected;
    bool found = false;
    std::string detail; // what was found instead
};

// For each (applied, expected) pair: whether the events are exactly {expected}.
inline std::vector<Outcome> check(const std::string& fasta, const std::vector<std::pair<Variant, Variant>>& cases,
                                  int width = 500)
{
    FAHandle fa(fasta.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    fa.getContigs(contigs, byName);
    std::vector<Outcome> out;
    for (const auto& [applied, expected] : cases) {
        Outcome o;
        o.expected = expected;
        auto it = byName.find(applied.chrom);
        if (it == byName.end()) {
            o.detail = "unknown contig";
            out.push_back(o);
            continue;
        }
        std::vector<Variant> events;
        std::string why;
        if (eventsOfApplied(fa, contigs[size_t(it->second)].length, applied, width, events, &why)) {
            o.found = events.size() == 1 && events[0] == expected;
            if (!o.found) {
                o.detail = why + ", events:";
                for (const Variant& v : events) o.detail += " " + v.text();
            }
        } else {
            o.detail = why;
        }
        out.push_back(o);
    }
    return out;
}

// Indels planted at the right end of repeats of the reference (where
// normalisation has to move them), at least `spacing` bases apart: one unit
// deleted or one unit inserted, alternately.
inline std::vector<Variant> plantedIndels(const std::string& fasta, size_t maxCount, int spacing = 1000)
{
    FAHandle fa(fasta.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    fa.getContigs(contigs, byName);
    std::vector<Variant> planted;
    for (const Contig& c : contigs) {
        std::string seq(c.length, 'N');
        if (fa.read(c.name, 0, c.length, seq.data()) != int(c.length)) continue;
        int64_t lastPlanted = -spacing;
        for (size_t i = 300; i + 300 < seq.size() && planted.size() < maxCount; ++i) {
            if (int64_t(i) - lastPlanted < spacing) continue;
            for (size_t unit : {size_t(1), size_t(2), size_t(3)}) {
                // The repeat of `unit` bases starting at i, at least 4 copies.
                size_t copies = 1;
                while (seq.compare(i + copies * unit, unit, seq, i, unit) == 0) ++copies;
                if (copies < 4 || seq.compare(i, unit, std::string(unit, 'N')) == 0) continue;
                const size_t repEnd = i + copies * unit; // one past the repeat
                Variant v;
                v.chrom = c.name;
                const bool del = planted.size() % 2 == 0;
                // Anchored on the last base before the final unit.
                const size_t anchor = repEnd - unit - 1;
                v.pos = int64_t(anchor) + 1;
                if (del) {
                    v.ref = seq.substr(anchor, unit + 1);
                    v.alt = seq.substr(anchor, 1);
                } else {
                    v.ref = seq.substr(anchor, 1);
                    v.alt = seq.substr(anchor, 1) + seq.substr(repEnd - unit, unit);
                }
                planted.push_back(v);
                lastPlanted = int64_t(i);
                i = repEnd;
                break;
            }
        }
    }
    return planted;
}

// A VCF holding the variants, for bcftools.
inline void writeVcf(const std::string& path, const std::string& fasta, const std::vector<Variant>& variants)
{
    std::string text = "##fileformat=VCFv4.2\n";
    FAHandle fa(fasta.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    fa.getContigs(contigs, byName);
    for (const Contig& c : contigs)
        text += "##contig=<ID=" + std::string(c.name) + ",length=" + std::to_string(c.length) + ">\n";
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const Variant& v : variants)
        text += v.chrom + "\t" + std::to_string(v.pos) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\t.\t.\n";
    testutil::writeFile(path, text);
}

} // namespace pathcheck
