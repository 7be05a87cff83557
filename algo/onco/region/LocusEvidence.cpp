#include "algo/onco/region/LocusEvidence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/annotator/FisherExact.h"
#include "algo/onco/region/SomaticSetup.h"
#include "algo/vcall/base/RegionReads.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace onco {

namespace {

// What one covered position of a read gives.
enum Observation { kNone, kRef, kNonRef };

int32_t sampleOf(const Read& r) { return r.source ? r.source->sampleIndex : -1; }

bool besideGap(uint32_t kind) { return kind == CIGAR_KIND_INS || kind == CIGAR_KIND_DEL || kind == CIGAR_KIND_SOFT; }

// The evidence line of one observation at a position whose level has 0x80.
void observationLine(const char* stage, const Read& read, Observation obs, char base, int qual)
{
    std::fprintf(stderr, "%s %s %d %c %d %c\n", stage, read.qname, int(read.mapq), base, qual, obs == kRef ? 'R' : 'N');
}

bool dumped(const LocusRecord& r) { return ((r.marks >> 1) & 0x80) != 0; }

} // namespace

void LocusEvidence::prepareLoci(uint32_t lo, uint32_t hi, const char* ref)
{
    const size_t n = hi - lo;
    rangeRef = ref;
    lociRecords.assign(n, LocusRecord{});
    locusFlags.assign(n, 0);
    candidates.clear();
    lodCandidates.clear();
    candidateCounts.assign(n + 1, 0);
    lodCandidateCounts.assign(n + 1, 0);
    debugRange = false;
}

void LocusEvidence::judgeLoci(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads)
{
    lociCalcSingleRead1(lo, hi, reads);
    selectCandidates(lo, hi);
    lociCalcSingleRead2(lo, hi, reads);
    selectLodCandidates(lo, hi);
    if (lociRules.skipNormal) return;
    lociCalcSingleRead3(lo, hi, reads);
    checkNormal(lo, hi);
}

template <class See>
void LocusEvidence::walkRead(Read& read, uint32_t lo, uint32_t hi, See&& see) const
{
    uint32_t ws = static_cast<uint32_t>(std::max(read.pos, 0)), we = static_cast<uint32_t>(std::max(read.end, 0));
    narrowToFragment(read, ws, we);
    ws = std::max(ws, lo);
    we = std::min(we, hi);
    if (ws >= we) return;
    const char* readBases = read.getBases();
    const char* quals = read.getQuals();
    const uint8_t known = read.qualityMask();
    const char* ref = rangeRef;
    const int minQual = lociRules.minBaseQual;
    CigarIter it;
    read.initCigarIter(it, ws, we, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (read.nextCigarSeg(it)) {
        const uint32_t p = it.segRefStart, q = it.refPos;
        if (it.kind == CIGAR_KIND_DEL) {
            // A deletion counts as a base of quality 30.
            for (uint32_t x = p; x < q; ++x) see(x, minQual < 30 ? kNonRef : kNone, 'D', 30);
            continue;
        }
        for (uint32_t x = p; x < q; ++x) {
            const int32_t qi = it.segQueryStart + static_cast<int32_t>(x - p);
            if (qi >= read.l_qseq) break;
            const int bq = static_cast<uint8_t>(quals[qi] & known);
            const char b = readBases[qi];
            if (bq <= minQual) {
                see(x, kNone, b, bq);
                continue;
            }
            // A base next to a gap or a clip is no evidence of the reference.
            const bool edge = (qi == it.segQueryStart && besideGap(it.kindBefore)) ||
                              (qi + 1 == it.queryPos && besideGap(it.kindAfter));
            const char upper = b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : b;
            see(x, !edge && upper == ref[x - lo] ? kRef : kNonRef, b, bq);
        }
    }
}

void LocusEvidence::lociCalcSingleRead1(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads)
{
    for (Read* read : reads) {
        if (sampleOf(*read) != lociRules.tumorSample || read->mapq < lociRules.minMapQual) continue;
        walkRead(*read, lo, hi, [&](uint32_t x, Observation obs, char base, int qual) {
            LocusRecord& r = lociRecords[x - lo];
            r.depth += 1;
            r.tumorRef += obs == kRef;
            r.tumorNonRef += obs == kNonRef;
            if (debugRange && dumped(r) && (obs != kNone || base == 'D'))
                observationLine("lociCalcSingleRead1", *read, base == 'D' ? kNonRef : obs, base, qual);
        });
    }
}

void LocusEvidence::selectCandidates(uint32_t lo, uint32_t hi)
{
    const size_t n = hi - lo;
    const uint8_t* bases = baseIndex();
    const QualTerms& q30 = qualTable()[30];
    const double minFraction = lociRules.minTumorAlleleFrac;
    candidates.clear();
    altTerms.resize(2 * n); // set where read: at the candidates
    for (size_t j = 0; j < n; ++j) {
        LocusRecord& r = lociRecords[j];
        if (bases[static_cast<uint8_t>(rangeRef[j])] == 4) {
            locusFlags[j] |= kNotACGT;
        } else if (r.tumorRef + r.tumorNonRef == 0) {
            locusFlags[j] |= kNoTumorBase;
        } else {
            r.tumorFraction = double(r.tumorNonRef) / double(r.tumorRef + r.tumorNonRef);
            if (r.tumorFraction >= minFraction) {
                candidates.push_back(static_cast<int32_t>(lo + j));
                // The alternative model's terms at this fraction, once per
                // candidate rather than per observation. The non-reference
                // term takes (1 - e)/3, not e/3, as the model was first
                // stated; it only decides activity.
                const double f = r.tumorFraction;
                altTerms[2 * j] = std::log10((1 - f) * q30.c + f * q30.e3);
                altTerms[2 * j + 1] = std::log10(f * q30.c + (1 - f) * q30.c3);
            } else
                locusFlags[j] |= kLowFraction;
        }
        candidateCounts[j + 1] = candidateCounts[j] + (locusFlags[j] == 0);
    }
    candidates.push_back(static_cast<int32_t>(hi));
}

void LocusEvidence::lociCalcSingleRead2(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads)
{
    if (candidates.size() <= 1) return;
    const QualTerms& e = qualTable()[30];
    for (Read* read : reads) {
        if (sampleOf(*read) != lociRules.tumorSample || read->mapq < lociRules.minMapQual) continue;
        const uint32_t a = std::max<uint32_t>(static_cast<uint32_t>(std::max(read->pos, 0)), lo);
        const uint32_t b = std::min<uint32_t>(static_cast<uint32_t>(std::max(read->end, 0)), hi);
        if (a >= b || candidateCounts[b - lo] == candidateCounts[a - lo]) continue;
        walkRead(*read, lo, hi, [&](uint32_t x, Observation obs, char base, int qual) {
            if (locusFlags[x - lo] != 0) return;
            LocusRecord& r = lociRecords[x - lo];
            if (obs == kRef) {
                r.tumorRefLogLik += e.logC;
                r.tumorAltLogLik += altTerms[2 * (x - lo)];
            } else if (obs == kNonRef) {
                r.tumorRefLogLik += e.logE3;
                r.tumorAltLogLik += altTerms[2 * (x - lo) + 1];
            }
            if (debugRange && dumped(r) && (obs == kNonRef || base == 'D'))
                observationLine("lociCalcSingleRead2", *read, kNonRef, base, qual);
        });
    }
}

void LocusEvidence::selectLodCandidates(uint32_t lo, uint32_t hi)
{
    const double minLod = lociRules.minInitTumorLod;
    lodCandidates.clear();
    for (size_t i = 0; i + 1 < candidates.size(); ++i) {
        const size_t j = static_cast<size_t>(candidates[i]) - lo;
        if (locusFlags[j] != 0) continue;
        LocusRecord& r = lociRecords[j];
        r.tumorLod = r.tumorAltLogLik - r.tumorRefLogLik;
        if (r.tumorLod <= minLod)
            locusFlags[j] = kLowTumorLod;
        else
            lodCandidates.push_back(candidates[i]);
    }
    lodCandidates.push_back(static_cast<int32_t>(hi));
    const size_t n = hi - lo;
    for (size_t j = 0; j < n; ++j) lodCandidateCounts[j + 1] = lodCandidateCounts[j] + (locusFlags[j] == 0);
}

void LocusEvidence::lociCalcSingleRead3(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads)
{
    if (lodCandidates.size() <= 1) return;
    const QualTerms& e = qualTable()[30];
    for (Read* read : reads) {
        if (sampleOf(*read) == lociRules.tumorSample) continue;
        const uint32_t a = std::max<uint32_t>(static_cast<uint32_t>(std::max(read->pos, 0)), lo);
        const uint32_t b = std::min<uint32_t>(static_cast<uint32_t>(std::max(read->end, 0)), hi);
        if (a >= b || lodCandidateCounts[b - lo] == lodCandidateCounts[a - lo]) continue;
        walkRead(*read, lo, hi, [&](uint32_t x, Observation obs, char base, int qual) {
            if (locusFlags[x - lo] != 0) return;
            LocusRecord& r = lociRecords[x - lo];
            r.marks |= 1;
            r.depth += 1;
            if (obs == kRef) {
                r.normalHomRefLogLik += e.logC;
                r.normalHetLogLik += e.logHet;
                r.normalRef += 1;
            } else if (obs == kNonRef) {
                // Two thirds of 1 - e, not one half: kept as first stated;
                // it only decides activity.
                r.normalHomRefLogLik += e.logE3;
                r.normalHetLogLik += e.logTwoC3;
                r.normalNonRef += 1;
            }
            if (debugRange && dumped(r) && (obs == kNonRef || base == 'D'))
                observationLine("lociCalcSingleRead3", *read, kNonRef, base, qual);
        });
    }
}

void LocusEvidence::checkNormal(uint32_t lo, uint32_t)
{
    const double bound = lociRules.maxFisherPv;
    const bool fisher = bound > 0 && bound < 1;
    static const int kFisherTotal = 2000;
    for (size_t i = 0; i + 1 < lodCandidates.size(); ++i) {
        const size_t j = static_cast<size_t>(lodCandidates[i]) - lo;
        if (locusFlags[j] != 0) continue;
        LocusRecord& r = lociRecords[j];
        double p = 0;
        if (fisher) {
            int table[4] = {r.tumorRef, r.normalRef, r.tumorNonRef, r.normalNonRef};
            p = fisherExactTest(&kFisherTotal, table, false);
        }
        r.normalLod = r.normalHomRefLogLik - r.normalHetLogLik;
        const bool evidence = r.normalLod <= lociRules.minNormalLodActive ||
                              (r.normalNonRef >= lociRules.maxNormalAltActive && p >= bound);
        if (evidence && lociRules.haveNormal && (r.marks & 1)) locusFlags[j] |= kNormalEvidence;
    }
}

void LocusEvidence::reportLoci(const char* contig, uint32_t lo, uint32_t hi, const char* mask) const
{
    for (size_t j = 0; j < hi - lo; ++j) {
        const LocusRecord& r = lociRecords[j];
        const int32_t flags = locusFlags[j];
        if (!((r.marks >> 1) & 0x40) || !mask[j] || (flags & (kNotACGT | kLowFraction | kNoTumorBase))) continue;
        const unsigned long at = lo + j + 1;
        std::fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n",
                     contig, at, r.tumorRef, r.tumorNonRef, r.tumorFraction, r.tumorAltLogLik, r.tumorRefLogLik,
                     r.tumorLod);
        if (flags & kLowTumorLod) continue;
        std::fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n", contig,
                     at, r.normalRef, r.normalNonRef, r.normalHomRefLogLik, r.normalHetLogLik, r.normalLod);
        if (flags & kNormalEvidence) continue;
        if (r.marks & 1)
            std::fprintf(stderr, "Locus %s:%lu is active after check normal.\n", contig, at);
        else
            std::fprintf(stderr, "Locus %s:%lu is active without normal.\n", contig, at);
    }
}

} // namespace onco
