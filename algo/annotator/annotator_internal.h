#pragma once

// Small helpers the core annotators share.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/ReadSpan.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace annot {

inline int sampleIndexOf(const Read* read) { return read->source ? read->source->sampleIndex : -1; }

// A NaN with the sign bit clear: the read does not cover the site or the
// likelihood model rejected it.
inline bool rejectedRow(double v) { return std::isnan(v) && !std::signbit(v); }

inline int ploidyOf(const std::vector<int>& g)
{
    int p = 0;
    for (int c : g) p += c;
    return p;
}

inline bool called(const AnnotationContext& ctx, size_t w) { return w < ctx.genotypes.size() && !ctx.genotypes[w].empty(); }
inline bool homRef(const std::vector<int>& g) { return !g.empty() && g[0] == ploidyOf(g); }

// Original allele numbers of REF and the ALTs that were kept (length > 0).
inline std::vector<int> keptAlleles(const AnnotationContext& ctx)
{
    std::vector<int> kept{0};
    for (size_t j = 0; j < ctx.alts->size(); ++j)
        if ((*ctx.alts)[j].len != 0) kept.push_back(static_cast<int>(j) + 1);
    return kept;
}

// Best and second-best likelihood of a row over the alleles given (the
// first wins ties). Returns the index into `alleles`.
inline int bestOf(const double* row, const std::vector<int>& alleles, double& best, double& second)
{
    int at = -1;
    best = second = -INFINITY;
    for (size_t k = 0; k < alleles.size(); ++k) {
        const double v = row[alleles[k]];
        if (at < 0 || v > best) {
            if (at >= 0) second = std::max(second, best);
            best = v;
            at = static_cast<int>(k);
        } else {
            second = std::max(second, v);
        }
    }
    return at;
}

// The median of int values (reordered): 0 for none; of an even count the
// two middle values' mean rounded up. Long lists of small non-negative
// values are counted in a histogram instead of sorted.
inline int medianInt(std::vector<int>& v)
{
    const size_t n = v.size();
    if (n == 0) return 0;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    if (n >= 1001 && *lo >= 0 && *hi <= 499999) {
        std::vector<uint32_t> bins(size_t(*hi) + 1, 0);
        for (int x : v) ++bins[size_t(x)];
        // The values of rank n/2 - 1 and n/2, counting from 0.
        const size_t upper = n / 2, lower = n % 2 ? upper : upper - 1;
        int a = -1, b = -1;
        size_t seen = 0;
        for (size_t x = 0; x < bins.size() && b < 0; ++x) {
            seen += bins[x];
            if (a < 0 && seen > lower) a = int(x);
            if (seen > upper) b = int(x);
        }
        return n % 2 ? b : (a + b + 1) / 2;
    }
    std::sort(v.begin(), v.end());
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2] + 1) / 2;
}

// The record's INFO value as one text (values joined by ","); false when absent.
inline bool infoText(const VCFRecord& record, const char* key, std::string& out)
{
    auto it = record.info.find(key);
    if (it == record.info.end()) return false;
    out.clear();
    for (size_t i = 0; i < it->second.size(); ++i) out += (i ? "," : "") + it->second[i];
    return true;
}

inline const std::vector<std::string>* formatValues(const VCFRecord& record, const std::string& sample,
                                                   const char* key)
{
    auto s = record.format.find(sample);
    if (s == record.format.end()) return nullptr;
    auto it = s->second.find(key);
    return it == s->second.end() ? nullptr : &it->second;
}

inline void eraseFormat(VCFRecord& record, const std::string& sample, const char* key)
{
    auto s = record.format.find(sample);
    if (s != record.format.end()) s->second.erase(key);
}

// Integers of a value list whose entries may themselves hold commas.
inline std::vector<long> integers(const std::vector<std::string>& values)
{
    std::vector<long> out;
    for (const std::string& v : values) {
        const char* p = v.c_str();
        while (*p) {
            char* end = nullptr;
            const long x = std::strtol(p, &end, 10);
            if (end == p) break;
            out.push_back(x);
            if (*end != ',') break;
            p = end + 1;
        }
    }
    return out;
}

// Query offset of the read's base at reference position pos inside its
// aligned (M, =, X) segments within the usable span; -1 when none.
inline int siteOffset(const Read& read, uint32_t pos)
{
    uint32_t start = pos, end = pos + 1;
    usableSpan(read, start, end);
    if (start >= end) return -1;
    CigarIter it;
    read.initCigarIter(it, start, end, CIGAR_KIND_MATCH);
    while (read.nextCigarSeg(it)) {
        if (it.refPos <= pos) continue;
        if (pos < it.segRefStart) return -1;
        const int32_t q = it.segQueryStart + static_cast<int32_t>(pos - it.segRefStart);
        return q < read.l_qseq ? q : -1;
    }
    return -1;
}

} // namespace annot
