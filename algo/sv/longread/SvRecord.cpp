/*
 * Turns one called candidate into a VCF text line with the range for its index entry, or into a
 * verdict saying why there is none. formatSvRecord drives the rest: type and size come first and
 * decide whether the call is large enough, then the allele fractions give the frequency filter and
 * the genotype, and the consensuses with the breakend positions give REF and ALT. Haplotype groups
 * add phasing when both genotype alleles have one. No state is shared between calls, and the
 * output line is left untouched unless the verdict is Written.
 */
#include "algo/sv/longread/SvRecord.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/vcf/VcfValue.h"

const char* svTypeText(int32_t type)
{
    // Indexed by SvType, so the order must follow the enum; the long deletion at index 6 is
    // written as a plain DEL.
    static const char* const kText[] = {"INS", "DEL", "INV", "BND", "DUP", "LINK", "DEL"};
    return type >= 0 && type < 7 ? kText[type] : "BND";
}

std::pair<int32_t, int32_t> svTypeAndSize(const DiveZadaRE::Param& p, const SVCalledCandidate& c)
{
    int32_t type = kSvBnd, size = 0;
    // Only a join within one contig with opposite strand flags has a span to measure a consensus
    // against. A consensus exactly as long as the span decides nothing either, so the type can
    // stay BND with size 0.
    if (c.contig0 != c.contig1 || c.neg0 == c.neg1 || c.consensuses.empty()) return {type, size};
    const int64_t d = int64_t(c.pos1) - int64_t(c.pos0);
    // The largest length difference so far; with several alleles the one furthest from the
    // reference span names the call. With d = 300 below min_long_del, consensuses of 250 and 420
    // bases first give DEL 50, then INS 120, and INS 120 is returned.
    int64_t m = 0;
    for (const std::string& cons : c.consensuses) {
        const int64_t len = int64_t(cons.size());
        if (d < p.min_long_del) {
            if (len <= d && d - len > m) {
                type = kSvDel;
                size = int32_t(d - len);
            } else if (len > d && len - d > m) {
                type = kSvIns;
                size = int32_t(len - d);
            }
            m = std::max(m, len <= d ? d - len : len - d);
        } else if (d < p.max_long_del) {
            if (len <= d) {
                // A deletion of the long range wins over any earlier choice.
                type = kSvLongDel;
                size = int32_t(d - len);
                m = d - len;
            } else {
                if (len - d > m) {
                    type = kSvIns;
                    size = int32_t(len - d);
                }
                m = std::max(m, len - d);
            }
        } else if (len > d) {
            if (len - d > m) {
                type = kSvIns;
                size = int32_t(len - d);
            }
            m = std::max(m, len - d);
        }
    }
    return {type, size};
}

std::pair<int32_t, int32_t> svGenotype(const std::vector<double>& f, double minAf)
{
    std::vector<int32_t> called;
    for (size_t i = 0; i < f.size(); ++i)
        if (f[i] >= minAf) called.push_back(int32_t(i));
    // With no allele at the threshold the genotype falls back to 0/0; a single called allele is
    // taken as homozygous.
    if (called.empty()) return {0, 0};
    if (called.size() == 1) return {called[0], called[0]};
    if (called.size() > 2) {
        // The two best supported alleles; the lower index first among equals.
        std::stable_sort(called.begin(), called.end(),
                         [&](int32_t a, int32_t b) { return f[size_t(a)] > f[size_t(b)]; });
        // For fractions 0.3, 0.3, 0.4 and minAf 0.2 the sorted order is 2, 0, 1, so alleles 2 and
        // 0 stay and the result is {0, 2}.
        called.resize(2);
    }
    return {std::min(called[0], called[1]), std::max(called[0], called[1])};
}

namespace {

// The allele's haplotype among the non-reference ones (nHaps 3) or its
// haplotype (nHaps 2); -1 when it has none.
int32_t phaseIndex(const SVCalledCandidate& c, int32_t allele)
{
    const std::vector<int32_t> none;
    const std::vector<int32_t>& g = size_t(allele) < c.hapGroups.size() ? c.hapGroups[size_t(allele)] : none;
    if (c.nHaps == 3) {
        // Searched from the back for the last group above 0; groups 1 and 2 become haplotypes 0
        // and 1, and an allele found only in group 0 stays unphased.
        for (size_t k = g.size(); k-- > 0;)
            if (g[k] > 0) return g[k] - 1;
        return -1;
    }
    if (c.nHaps == 2) return g.empty() ? -1 : g.back();
    return -1;
}

} // namespace

SvRecordVerdict formatSvRecord(const DiveZadaRE::Param& p, const SVCalledCandidate& c,
                               const std::vector<Contig>& contigs, const SvRefReader& ref, SvRecordLine& line)
{
    if (!c.split) return SvRecordVerdict::NotCalled;
    if (p.debug >= 2) std::fprintf(stderr, "Save record : %s\n", candidateLine(c, contigs).c_str());
    const auto [type, size] = svTypeAndSize(p, c);
    const bool asBnds = type == kSvBnd;
    // Breakends carry size 0, so the size limit must not be applied to them.
    if (!asBnds && size < p.min_sv_size) return SvRecordVerdict::Rejected;

    const int64_t sum = std::accumulate(c.allele_support.begin(), c.allele_support.end(), int64_t(0));
    // A total of 1 for a call without support avoids a division by zero; all its fractions are
    // then 0.
    const double total = sum == 0 ? 1.0 : double(sum);
    std::vector<double> f;
    for (int32_t s : c.allele_support) f.push_back(double(s) / total);
    // The reference fraction at index 0 is left out, since a well supported reference must not
    // carry a rare ALT past min_af.
    const double maxAf = f.size() > 1 ? *std::max_element(f.begin() + 1, f.end()) : 0.0;
    if (p.min_af > maxAf || total < p.min_dp) return SvRecordVerdict::Rejected;
    // No ALT, or AF and AD that do not fit the ALTs: not a VCF line.
    if (c.consensuses.empty() || c.allele_support.size() != c.consensuses.size() + 1)
        return SvRecordVerdict::Malformed;
    for (const std::string& cons : c.consensuses)
        if (cons.empty()) throw RuntimeError("DiveZadaRE: Assertion `!sv.consensuses[ic].empty()' failed.");
    const auto [a, b] = svGenotype(f, p.min_af);

    const char* chrom = contigs.at(size_t(c.contig0)).name;
    // REF spelled out as sequence needs a non-empty span. An insertion with pos1 <= pos0 therefore
    // takes the breakend form although its SVTYPE stays INS.
    const bool bndForm = asBnds || c.pos1 <= c.pos0;
    std::string refText, alt, svlen;
    uint32_t pos = 0, end = 0; // 1-based
    if (!bndForm) {
        refText = ref(c.contig0, c.pos0, c.pos1);
        if (refText.empty()) return SvRecordVerdict::Malformed;
        pos = c.pos0 + 1;
        end = c.pos1;
        for (size_t i = 0; i < c.consensuses.size(); ++i) {
            if (i) alt += ',', svlen += ',';
            alt += c.consensuses[i];
            appendf(svlen, "%d", int(c.consensuses[i].size()) - int(c.pos1 - c.pos0));
        }
    } else {
        // Each position names the base next to the join, 1-based.
        if (c.neg0 && c.pos0 == 0) return SvRecordVerdict::Malformed;
        // Positions are 0-based boundaries. With neg0 the retained base lies before the boundary:
        // pos0 = 1000 gives POS 1000, the base at 0-based 999. Without it the base after the
        // boundary is meant, POS 1001.
        pos = c.neg0 ? c.pos0 : c.pos0 + 1;
        end = pos;
        refText = ref(c.contig0, pos - 1, pos);
        if (refText.empty()) return SvRecordVerdict::Malformed;
        const char bracket = c.neg1 ? ']' : '[';
        std::string mate;
        appendf(mate, "%c%s:%u%c", bracket, contigs.at(size_t(c.contig1)).name, c.neg1 ? c.pos1 : c.pos1 + 1,
                bracket);
        for (size_t i = 0; i < c.consensuses.size(); ++i) {
            if (i) alt += ',', svlen += ',';
            // With neg0 the joined sequence follows the reference base, otherwise it precedes it.
            // REF A, consensus TT and a mate at pos1 = 5000 without neg1 on chr1 give
            // ATT[chr1:5001[.
            alt += c.neg0 ? refText + c.consensuses[i] + mate : mate + c.consensuses[i] + refText;
            appendf(svlen, "%d", int(c.consensuses[i].size()) - 1);
        }
    }

    std::string& t = line.text;
    t.clear();
    appendf(t, "%s\t%u\t.\t%s\t%s\t60\t.\tSVTYPE=%s;SVLEN=%s;AF=", chrom, pos, refText.c_str(), alt.c_str(),
            svTypeText(type), svlen.c_str());
    for (size_t i = 1; i < f.size(); ++i) appendf(t, i > 1 ? ",%.3f" : "%.3f", f[i]);
    appendf(t, ";END=%u", end);
    if (p.debug != 0) appendf(t, ";CID=%u;RID=%u", uint32_t(c.cid), uint32_t(c.rid));
    const int32_t e = phaseIndex(c, a), g = phaseIndex(c, b);
    const bool phased = e >= 0 && g >= 0;
    t += phased ? "\tGT:AD:PID:PGT\t" : "\tGT:AD\t";
    appendf(t, "%d/%d:", a, b);
    for (size_t i = 0; i < c.allele_support.size(); ++i) appendf(t, i ? ",%d" : "%d", c.allele_support[i]);
    if (phased) {
        t += ':';
        appendVcfValue(t, c.callName);
        // Haplotype 0 is written left of the bar. Genotype 1/2 with allele 1 on haplotype 1
        // becomes 2|1, while GT keeps its increasing order.
        appendf(t, ":%d|%d", e == 0 ? a : b, e == 0 ? b : a);
    }
    t += '\n';
    line.start = pos - 1;
    line.end = std::max(end, pos);
    return SvRecordVerdict::Written;
}

bool sameCall(const SVCalledCandidate& a, const SVCalledCandidate& b)
{
    // The ids, supports and haplotype groups are not compared, so calls that differ only in those
    // count as equal.
    return a.contig0 == b.contig0 && a.pos0 == b.pos0 && a.neg0 == b.neg0 && a.contig1 == b.contig1 &&
           a.pos1 == b.pos1 && a.neg1 == b.neg1 && a.len == b.len && a.split == b.split &&
           a.consensuses == b.consensuses;
}
