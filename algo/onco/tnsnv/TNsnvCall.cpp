// The pileup caller's judgement of one locus and what it writes for it: the
// track values, the call_stats row and the VCF record.
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "algo/onco/model/SomaticStats.h"
#include "algo/onco/tnsnv/TNsnv.h"
#include "base/StringUtil.h"
#include "readdata/reads/Read.h"

using namespace tnsnv;

namespace {

// The settings do not depend on the alternate, so evaluateLocus builds them once per locus.
// hasNormal is passed in because it follows from the sample name and is not a parameter.
RuleSettings ruleSettings(const TNsnv::Param& p, bool hasNormal)
{
    RuleSettings s;
    s.detect_pon = p.detect_pon;
    s.hasNormal = hasNormal;
    s.contaminationFloor = p.contaminationFloor;
    s.min_tumor_lod = p.min_tumor_lod;
    s.max_indel = p.max_indel;
    s.min_dbsnp_normal_lod = p.min_dbsnp_normal_lod;
    s.min_normal_lod = p.min_normal_lod;
    s.max_normal_alt_cnt = p.max_normal_alt_cnt;
    s.max_normal_alt_frac = p.max_normal_alt_frac;
    s.max_normal_alt_qsum = p.max_normal_alt_qsum;
    s.min_pir_median = p.min_pir_median;
    s.min_pir_mad = p.min_pir_mad;
    s.min_strand_bias_power = p.min_strand_bias_power;
    s.min_strand_bias_lod = p.min_strand_bias_lod;
    s.max_mapq0_frac = p.max_mapq0_frac;
    s.max_alt_mapq = p.max_alt_mapq;
    return s;
}

// True only when all bits of the mask are set. A mask of 0 accepts any flags, which is how
// dumpPileup prints an unfiltered pileup.
bool has(uint32_t flags, uint32_t mask) { return (flags & mask) == mask; }

// A zero denominator gives 0, so callers need no guard of their own.
double ratio(uint64_t a, uint64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0; }

} // namespace

// Judges each alternate base at one locus in stages, from cheap tests to the full set of LODs, and
// then writes either one row per candidate or the single best allele. The tumour pileup is
// reordered in place, so nothing later may rely on its original order.
void TNsnv::Engine::evaluateLocus(size_t index)
{
    const Param& p = caller->param;
    const BaseTables& t = caller->tables;
    const bool hasNormal = !caller->options.normal_sample.empty();
    const LocusRecord& l = loci[index];
    const size_t slot = p2[index];
    std::vector<PileupElement>& tumor = tumorPileups[slot];
    std::vector<PileupElement>& normal = normalPileups[slot];
    const int ref = t.baseIndex[static_cast<uint8_t>(l.refBase)];

    const bool dbg = (l.debugLevel & 3) != 0;
    // Positions are held zero-based and shown one-based.
    const int32_t shown = l.position + 1;
    if (dbg) dumpPileup("c org tumor pileup at %d\n", shown, tumor, 0);
    // The overlap step comes before every count and LOD below, since those select reads by their
    // flags. The tumour follows detect_pon for the third argument, while the normal passes true
    // regardless.
    resolveMateOverlap(tumor, ref, p.detect_pon, names);
    resolveMateOverlap(normal, ref, true, names);
    if (dbg) {
        std::fprintf(stderr, "c tumor ins reads at %d\n", shown);
        for (const PileupElement& el : tumor)
            if (has(el.flags, kKept | kNearInsertion)) dumpRead(el.read);
        std::fprintf(stderr, "c tumor del reads at %d\n", shown);
        for (const PileupElement& el : tumor)
            if ((el.flags & kKept) && (!(el.flags & kHasBase) || (el.flags & kNearDeletion))) dumpRead(el.read);
        dumpPileup("c noOverlapPileup tumor pileup at %d\n", shown, tumor, kKept);
        dumpPileup("c qualityScoreFilteredPileup tumor pileup at %d\n", shown, tumor, kQualMask);
        dumpPileup("c qualityScoreFilteredPileup normal pileup at %d\n", shown, normal, kQualMask);
        dumpPileup("c final tumor pileup at %d\n", shown, tumor, kDepthMask);
        dumpPileup("c final normal pileup at %d\n", shown, normal, kDepthMask);
        dumpPileup("c finalPileupPositiveStrand tumor pileup at %d\n", shown, tumor, 0xb2);
        dumpPileup("c finalPileupNegativeStrand tumor pileup at %d\n", shown, tumor, 0xb4);
        dumpPileup("c finalPileupPositiveStrand normal pileup at %d\n", shown, normal, 0xb2);
        dumpPileup("c finalPileupNegativeStrand normal pileup at %d\n", shown, normal, 0xb4);
    }

    LocusEvaluation e;
    e.position = l.position;
    e.refBase = l.refBase;
    e.dbsnpId = l.dbsnpId;
    e.ponInfo = l.ponInfo;
    e.flags = l.flags;
    // Starts from what the locus record already holds. The allele loop skips the reference base,
    // so its entry keeps these copied values, while the other three are reset to kCandidate and
    // judged again.
    for (int x = 0; x < 4; ++x) {
        AlleleResult& a = e.alleles[x];
        a.status = l.alleleStatus[x];
        a.tumorF = l.altFraction[x];
        a.tumorGenotypeLod = l.initLod[x];
        a.altBase = kBaseLetters[x];
    }
    for (const PileupElement& el : tumor) {
        if (has(el.flags, kKept | kNearInsertion)) ++e.tInsCount;
        // A read without a base here and a read flagged near a deletion both count, but one
        // element adds at most 1. The same element may also have been counted as an insertion on
        // the line above.
        if ((el.flags & kKept) && (!(el.flags & kHasBase) || (el.flags & kNearDeletion))) ++e.tDelCount;
    }
    // Fills one sample's tallies in a single pass. The tallies use different masks, so they are
    // not interchangeable: depth, q20 and noisy need kDepthMask, while the mapq 0 and per-base
    // counts need kQualMask. totalReads and mapq0Reads add up over both samples.
    auto count = [&](const std::vector<PileupElement>& pile, bool isTumor) {
        uint64_t& depth = isTumor ? e.tumorDepth : e.normalDepth;
        uint64_t& q20 = isTumor ? e.tumorQ20 : e.normalQ20;
        uint64_t& kept = isTumor ? e.tumorKeptBases : e.normalKeptBases;
        uint64_t& qualOk = isTumor ? e.tumorQualOk : e.normalQualOk;
        uint64_t& mapq0 = isTumor ? e.tumorMapq0 : e.normalMapq0;
        uint64_t& noisy = isTumor ? e.tumorNoisy : e.normalNoisy;
        for (const PileupElement& el : pile) {
            if (has(el.flags, kKept | kHasBase)) ++kept;
            if (has(el.flags, kDepthMask)) {
                ++depth;
                if (el.quality >= 20) ++q20;
                if (!(el.flags & kNotNoisy)) ++noisy;
            }
            if (!has(el.flags, kQualMask)) continue;
            ++qualOk;
            ++e.totalReads;
            if (el.read->mapq == 0) {
                ++mapq0;
                ++e.mapq0Reads;
            }
            if (isTumor) {
                // Tumour support is stricter than the normal count below: the mapping quality must
                // not be 0 and the base quality must be strictly above the limit. An alternate
                // left with no support here is dropped in the allele loop.
                if (el.read->mapq != 0 && el.quality > p.alleleCountBaseQual) ++e.tumorSupport[el.base];
            } else {
                ++e.normalCount[el.base];
                e.normalSum[el.base] += el.quality;
            }
        }
    };
    count(normal, false);
    count(tumor, true);

    // Best base quality first. The contamination step depends on this order, because it keeps the
    // first alternate reads it meets and turns the rest into reference. Base and mapping quality
    // settle ties, so the outcome does not hang on the order in which reads arrived.
    std::sort(tumor.begin(), tumor.end(), [](const PileupElement& a, const PileupElement& b) {
        if (a.quality != b.quality) return a.quality > b.quality;
        if (a.base != b.base) return a.base < b.base;
        return a.read->mapq > b.read->mapq;
    });
    const uint64_t depth = e.tumorDepth;

    // The genotype sums of the normal and of the final tumour reads are the
    // same for every alternate.
    double normalGl[kGenotypes] = {}, tumorGl[kGenotypes] = {};
    for (const PileupElement& el : normal)
        if (has(el.flags, kQualMask)) caller->diploidCache.addBase(ref, el.base, el.quality, normalGl);
    // Per-base tallies of the final reads, indexed by base code and gathered once. Each alternate
    // then only looks up its own entry and that of the reference.
    uint64_t cnt[4] = {}, sum[4] = {}, fwd[4] = {}, rev[4] = {};
    uint64_t finalDepth = 0, forwardTotal = 0, reverseTotal = 0;
    for (const PileupElement& el : tumor) {
        if (!has(el.flags, kFinalMask)) continue;
        caller->diploidCache.addBase(ref, el.base, el.quality, tumorGl);
        ++cnt[el.base];
        sum[el.base] += el.quality;
        ++finalDepth;
        // Two separate tests rather than an else, so a read counts for a strand only when that
        // strand's flag is set.
        if (el.flags & kForward) {
            ++fwd[el.base];
            ++forwardTotal;
        }
        if (el.flags & kReverse) {
            ++rev[el.base];
            ++reverseTotal;
        }
    }
    const double c = p.contaminationFloor;
    const RuleSettings rules = ruleSettings(p, hasNormal);

    for (int x = 0; x < 4; ++x) {
        AlleleResult& a = e.alleles[x];
        if (x == ref) continue;
        // Every failed test below changes the status, and only alleles still equal to kCandidate
        // are written. With out_all_locus the early exits are switched off and each alternate runs
        // through to the end.
        a.status = kCandidate;
        uint64_t altDepth = 0, refDepth = 0;
        for (const PileupElement& el : tumor) {
            if (!has(el.flags, kDepthMask)) continue;
            if (el.base == x) ++altDepth;
            if (el.base == ref) ++refDepth;
        }
        // Only the alternate and the reference make up the fraction; the other two bases are
        // ignored. With 6 alternate, 54 reference and 5 other reads it is 6 / 60 = 0.1, not 6 /
        // 65.
        const bool noDepth = altDepth + refDepth == 0;
        if (noDepth && !p.out_all_locus) {
            a.status = kLowFraction;
            continue;
        }
        // Without a depth read the fraction is undefined; it is kept at 0 and
        // the cached contamination model is taken.
        a.tumorF = noDepth ? 0 : ratio(altDepth, altDepth + refDepth);
        const char altLetter = kBaseLetters[x];
        if (dbg) std::fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", l.refBase, altLetter, a.tumorF);
        if (a.tumorF < p.min_tumor_allele_frac && !p.out_all_locus) {
            a.status |= kLowFraction;
            continue;
        }
        // A provisional LOD over the depth reads, used for the early cut-off. For alleles that
        // pass, it is overwritten further down by the genotype LOD of the final reads.
        a.tumorGenotypeLod = pileupLod(t, tumor, kDepthMask, ref, x, a.tumorF);
        if (dbg)
            std::fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", l.refBase, altLetter, a.tumorF,
                         a.tumorGenotypeLod);
        if (a.tumorGenotypeLod < p.min_init_tumor_lod && !p.out_all_locus) {
            a.status |= kLowLod;
            continue;
        }
        if (e.tumorSupport[x] == 0 && !p.out_all_locus) {
            a.status |= kNoSupport;
            continue;
        }

        // Contamination: the first readsToKeep alternate reads stay alternate.
        const int64_t readsToKeep = static_cast<int64_t>(c * static_cast<double>(depth));
        double gl[kGenotypes] = {};
        if (dbg)
            std::fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", shown,
                         altLetter, static_cast<int>(readsToKeep));
        // Adds the depth reads to gl under the given model. If 2 reads are to be kept and there
        // are 5 alternates, the two of highest quality go in as the alternate and the other three
        // as reference.
        auto feed = [&](const DiploidLikelihoodModel& model) {
            int64_t kept = 0, fed = 0;
            for (const PileupElement& el : tumor) {
                if (!has(el.flags, kDepthMask)) continue;
                int base = el.base;
                // The order of the two conditions matters: kept advances only on alternate reads,
                // because the second half is not evaluated for other bases.
                if (base == x && kept++ >= readsToKeep) base = ref;
                model.addBase(ref, base, el.quality, gl);
                if (!dbg) continue;
                std::fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n",
                             kBaseLetters[base], el.quality, el.read->mapq, static_cast<int>(++fed));
                for (double v : gl) std::fprintf(stderr, "%.6f ", v);
                std::fputc('\n', stderr);
            }
        };
        // When the observed fraction is below the floor, the model is built for that fraction
        // instead. With 1 alternate in 100 reads and a floor of 0.02, the model uses 0.01.
        if (!noDepth && c > a.tumorF)
            feed(VarAlleleDiploidModel(a.tumorF, 0));
        else
            feed(caller->contaminationCache);
        GenotypeTriple g = genotypeTriple(gl, ref, x);
        a.contaminantLod = g.het - g.homRef;

        a.nAltCount = e.normalCount[x];
        a.nRefCount = e.normalCount[ref];
        a.nAltSum = e.normalSum[x];
        a.nRefSum = e.normalSum[ref];
        a.normalF = a.nAltCount > 0 ? ratio(a.nAltCount, a.nAltCount + a.nRefCount) : 0;
        // The fraction is raised to the configured minimum, so a normal without any alternate read
        // still reports min_normal_allele_frac rather than 0. Both the call_stats row and the VCF
        // FA field show this raised value.
        a.normalF = std::max<double>(a.normalF, p.min_normal_allele_frac);
        a.normalBestGt = bestGenotype(normalGl);
        g = genotypeTriple(normalGl, ref, x);
        // Positive values favour the reference, as the two genotypes carrying the alternate are
        // summed and subtracted. The tumour LOD below has the opposite sign, so there positive
        // values favour the variant.
        a.initNLod = g.homRef - log10Sum2(g.het, g.homAlt);
        if (dbg) {
            std::fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", shown, altLetter);
            std::fprintf(stderr, "c normal likelihood at locus %d alt %c\n", shown, altLetter);
            std::fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", g.homRef, g.het, g.homAlt, a.initNLod);
            std::fprintf(stderr, "c t2 pileup at %d for alt %c\n", shown, altLetter);
            std::fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", shown, altLetter);
        }

        g = genotypeTriple(tumorGl, ref, x);
        a.tumorGenotypeLod = log10Sum2(g.het, g.homAlt) - g.homRef;
        if (dbg) std::fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", shown, altLetter, a.tumorGenotypeLod);
        a.finalDepth = finalDepth;
        // Leaves before the final counts, strand values, score and failure flags are set. The
        // changed status keeps such an allele out of the output.
        if (finalDepth == 0 && !p.out_all_locus) {
            a.status |= kNoFinalRead;
            continue;
        }
        a.tAltCount = cnt[x];
        a.tRefCount = cnt[ref];
        a.tAltSum = sum[x];
        a.tRefSum = sum[ref];
        // Replaces the fraction of the depth reads with that of the final reads. The contamination
        // step above has already used the earlier value, so this assignment must stay below it;
        // the LOD and strand power that follow need the new one.
        a.tumorF = a.tAltCount ? ratio(a.tAltCount, a.tAltCount + a.tRefCount) : 0;
        // Each strand is measured against itself: 3 forward alternates and 27 forward references
        // give 0.1 whatever the reverse strand shows.
        a.forwardF = fwd[x] ? ratio(fwd[x], fwd[x] + fwd[ref]) : 0;
        a.reverseF = rev[x] ? ratio(rev[x], rev[x] + rev[ref]) : 0;
        a.tLodFstar = pileupLod(t, tumor, kFinalMask, ref, x, a.tumorF);
        // The strand LODs leave the overlap bit out, so both mates of a pair count there.
        a.tLodFstarForward = pileupLod(t, tumor, 0xf2, ref, x, a.forwardF);
        a.tLodFstarReverse = pileupLod(t, tumor, 0xf4, ref, x, a.reverseF);
        // Order is reference forward, reference reverse, alternate forward, alternate reverse.
        // callStatsRow prints the four in this order.
        a.strandBiasCounts[0] = fwd[ref];
        a.strandBiasCounts[1] = rev[ref];
        a.strandBiasCounts[2] = fwd[x];
        a.strandBiasCounts[3] = rev[x];
        // The strands cross: powerPositive is looked up with the reverse depth and powerNegative
        // with the forward depth.
        a.powerPositive = caller->strandPower.power(static_cast<int>(reverseTotal), a.tumorF);
        a.powerNegative = caller->strandPower.power(static_cast<int>(forwardTotal), a.tumorF);

        // These vectors are reused from allele to allele, so they must be emptied before each one.
        forwardOffsets.clear();
        reverseOffsets.clear();
        for (const PileupElement& el : tumor) {
            if (!has(el.flags, kFinalMask)) continue;
            const uint8_t mq = el.read->mapq;
            if (el.base == ref) a.tRefMaxMapq = std::max(a.tRefMaxMapq, mq);
            if (el.base != x) continue;
            a.tAltMaxMapq = std::max(a.tAltMaxMapq, mq);
            forwardOffsets.push_back(static_cast<uint64_t>(e.position - el.read->pos));
            // Read ends are exclusive, hence the extra 1. A read from 100 to 200 has offsets 30
            // and 69 at position 130, and both are 0 when the locus is the first or last base.
            reverseOffsets.push_back(static_cast<uint64_t>(el.read->end - e.position - 1));
        }
        onco::medianAndMAD(forwardOffsets, a.fpirMedian, a.fpirMad);
        onco::medianAndMAD(reverseOffsets, a.rpirMedian, a.rpirMad);
        if (dbg) {
            std::fprintf(stderr, "c forwardOffset at locus %d alt %c \n", shown, altLetter);
            for (uint64_t v : forwardOffsets) std::fprintf(stderr, "%lu ", static_cast<unsigned long>(v));
            std::fputc('\n', stderr);
            std::fprintf(stderr, "c reverseOffset at locus %d alt %c \n", shown, altLetter);
            for (uint64_t v : reverseOffsets) std::fprintf(stderr, "%lu ", static_cast<unsigned long>(v));
            std::fputc('\n', stderr);
        }

        a.score = a.tLodFstar - p.min_tumor_lod;
        // Reads the fields filled in above, so it has to come after them. normalLodMargin is set
        // only afterwards and serves the VCF quality.
        a.failureFlags = rejectionFlags(rules, e, a);
        if (hasNormal) {
            const double limit = (e.flags & kDbsnpSite) ? double(p.min_dbsnp_normal_lod) : p.min_normal_lod;
            a.normalLodMargin = a.initNLod - limit;
        }
    }

    // In this mode every candidate gets a call_stats row and nothing else: no VCF record is
    // written, the triallelic flag is not set and out_only_pass is not consulted.
    if (p.out_all_allele) {
        computePowers(e);
        for (const AlleleResult& a : e.alleles)
            if (a.status == kCandidate) writeRow(e, a);
        return;
    }
    int best = -1, passing = 0;
    for (int x = 0; x < 4; ++x) {
        const AlleleResult& a = e.alleles[x];
        if (x == ref || a.status != kCandidate) continue;
        // The comparison includes equality, so of two alternates with the same LOD the one with
        // the higher base code wins.
        if (best < 0 || a.tumorGenotypeLod >= e.alleles[best].tumorGenotypeLod) best = x;
        if (a.tLodFstar >= p.min_tumor_lod) ++passing;
    }
    // Set before the out_only_pass test, so a site with two passing alternates is rejected and, in
    // that mode, not written at all.
    if (passing > 1)
        for (AlleleResult& a : e.alleles) a.failureFlags |= kTriallelicSite;
    if (best < 0) return;
    const AlleleResult& a = e.alleles[best];
    if (a.failureFlags && p.out_only_pass) return;
    computePowers(e);
    const bool dbsnpOnly = (e.flags & kDbsnpSite) && !(e.flags & kCosmicSite);
    // A tumour depth of 14 is needed, plus a normal depth of 8, or 19 at a site known to dbSNP but
    // not to COSMIC. Depths of 20 and 10 are thus covered at a novel site but not at a dbSNP-only
    // one. Without a normal only the tumour counts.
    const bool covered = e.tumorDepth >= 14 && (!hasNormal || e.normalDepth >= (dbsnpOnly ? 19u : 8u));
    e.flags = static_cast<uint8_t>(covered ? e.flags | kCovered : e.flags & ~kCovered);
    writeVcfRecord(e, a);
}

void TNsnv::Engine::dumpRead(const Read* r) const
{
    const char* contig = context->shard.contig;
    std::string bases(r->bases && r->l_qseq > 0 ? std::string(r->bases, static_cast<size_t>(r->l_qseq)) : "");
    // Falls back to getBases when the read holds no plain base text. The cast is needed because
    // that method is not const.
    if (bases.empty() && r->l_qseq > 0) bases.assign(const_cast<Read*>(r)->getBases(), static_cast<size_t>(r->l_qseq));
    std::string quals;
    // Adding 33 gives the printable form used in SAM text, so quality 30 becomes '?'.
    for (int32_t i = 0; i < r->l_qseq; ++i) quals += static_cast<char>(static_cast<uint8_t>(r->quals[i]) + 33);
    // Only the low eight flag bits are printed, so a flag of 1123 shows as 99.
    std::fprintf(stderr, "%s\t%d\t%s\t%d\t%d\t%s\t%s\t%d\t%d\t%s\t%s\n", r->qname, r->flag & 0xff, contig, r->pos + 1,
                 r->mapq, r->cigarString().c_str(), contig, r->mpos + 1, r->isize, bases.c_str(), quals.c_str());
}

// The heading is itself the printf format and must hold exactly one %d for the position. Lines are
// collected and sorted before printing, so the dump does not depend on the order of the pileup.
void TNsnv::Engine::dumpPileup(const char* heading, int32_t pos, const std::vector<PileupElement>& pile,
                               uint32_t mask) const
{
    std::fprintf(stderr, heading, pos);
    std::vector<std::string> lines;
    for (const PileupElement& el : pile) {
        if (!has(el.flags, mask)) continue;
        std::string line;
        appendf(line, "%s %c %d %c\n", el.read->qname, kBaseLetters[el.base], el.quality,
                (el.flags & kReverse) ? 'N' : 'P');
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) std::fputs(line.c_str(), stderr);
    std::fprintf(stderr, "Total cnt = %lu\n", static_cast<unsigned long>(lines.size()));
}

// Must run before callStatsRow, which prints these fields. Both normal powers are kept for their
// own columns, and the one matching the site is multiplied in: 0.9 for the tumour and 0.8 for the
// normal give 0.72. Without a normal the tumour power stands alone.
void TNsnv::Engine::computePowers(LocusEvaluation& e) const
{
    const bool dbsnpOnly = (e.flags & kDbsnpSite) && !(e.flags & kCosmicSite);
    e.tumor_power = caller->tumorPower.power(static_cast<int>(e.tumorDepth));
    e.normal_power_nsp = caller->normalPower.power(static_cast<int>(e.normalDepth));
    e.normal_power_wsp = caller->dbsnpNormalPower.power(static_cast<int>(e.normalDepth));
    e.normal_power = dbsnpOnly ? e.normal_power_wsp : e.normal_power_nsp;
    e.power = caller->options.normal_sample.empty() ? e.tumor_power : e.tumor_power * e.normal_power;
}

// Follows the same rule as computePowers but works from the locus record, so tracks can be written
// for loci that were never evaluated.
double TNsnv::Engine::trackPower(const LocusRecord& l) const
{
    double power = caller->tumorPower.power(static_cast<int>(l.tumorDepth));
    if (!caller->options.normal_sample.empty()) {
        const bool dbsnpOnly = (l.flags & kDbsnpSite) && !(l.flags & kCosmicSite);
        const onco::NormalPowerTable& table = dbsnpOnly ? caller->dbsnpNormalPower : caller->normalPower;
        power *= table.power(static_cast<int>(l.normalDepth));
    }
    return power;
}

void TNsnv::Engine::writeWiggleLines(const LocusRecord& l)
{
    bool header = false;
    // The first position gets no header here; it is only remembered in the tracker.
    if (tracker.firstPending) {
        tracker.firstPending = false;
        tracker.firstPosition = l.position;
    } else {
        // A header is due only after a gap. Following position 100, position 101 needs none, while
        // 105 starts a new block with start=106.
        header = l.position != tracker.nextPosition || caller->param.verbose_wiggle_file;
    }
    tracker.nextPosition = l.position + 1;
    // One line per position and track: formatted by hand, the power text
    // remembered per depth pair, since printf dominated runs with tracks.
    char text[64];
    // Relies on the track outputs running without a gap from kStdCov up to kOutputs. An output
    // added in that range without its own case would print the normal depth.
    for (int i = kStdCov; i < kOutputs; ++i) {
        FILE* f = partFiles[static_cast<size_t>(i)];
        if (!f) continue;
        if (header) std::fprintf(f, "fixedStep chrom=%s start=%d step=1\n", context->shard.contig, l.position + 1);
        const char* line = text;
        size_t len = 0;
        auto number = [&](uint64_t v) {
            char* end = std::to_chars(text, text + sizeof text - 1, v).ptr;
            *end++ = '\n';
            len = static_cast<size_t>(end - text);
        };
        switch (i) {
        case kStdCov: number((l.flags & kCovered) ? 1 : 0); break;
        case kQ20Cov: number(l.tumorQ20 >= 20 && l.normalQ20 >= 20 ? 1 : 0); break;
        case kPower: {
            const PowerText& p = powerText(l);
            line = p.text;
            len = p.length;
            break;
        }
        case kTumorDepth: number(l.tumorDepth); break;
        default: number(l.normalDepth); break;
        }
        // The unlocked write skips the stream's lock, so no other thread may use the same file at
        // that moment.
        fwrite_unlocked(line, 1, len, f);
    }
}

// A cache with one slot per hash value: a colliding key simply overwrites the old entry. The
// returned reference is therefore good only until the next call.
const TNsnv::Engine::PowerText& TNsnv::Engine::powerText(const LocusRecord& l)
{
    const bool dbsnpOnly = (l.flags & kDbsnpSite) && !(l.flags & kCosmicSite);
    // Bit 0 holds the dbSNP choice, the normal depth starts at bit 1 and the tumour depth at bit
    // 33. Keys stay distinct while the normal depth fits in 32 bits and the tumour depth in 31.
    const uint64_t key = (l.tumorDepth << 33) ^ (l.normalDepth << 1) ^ (dbsnpOnly ? 1 : 0);
    if (powerCache.empty()) powerCache.resize(4096);
    // The shifts fold the upper bits into the 12 that select a slot. Without them the tumour
    // depth, which starts at bit 33, would have no effect on the index.
    PowerText& slot = powerCache[(key ^ (key >> 29) ^ (key >> 13)) & 4095];
    // A length of 0 marks an unused slot. The key alone cannot, since 0 is the valid key of a
    // locus without reads.
    if (slot.length && slot.key == key) return slot;
    slot.key = key;
    const int n = std::snprintf(slot.text, sizeof slot.text, "%.6f\n", trackPower(l));
    // snprintf returns the length it wanted, or a negative value on error, so it is clamped to
    // what the buffer can really hold.
    slot.length = static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof slot.text) - 1));
    return slot;
}

// Three bases on each side with 'x' for the locus itself, and '-' before the contig start.
// Position 1 gives two dashes, one base, the 'x' and three bases.
std::string TNsnv::Engine::context7(int32_t pos) const
{
    std::string s(7, 'x');
    for (int d = -3; d <= 3; ++d) {
        if (d == 0) continue;
        const int64_t at = int64_t(pos) + d;
        s[static_cast<size_t>(d + 3)] = at < 0 ? '-' : refAt(at);
    }
    return s;
}

std::string TNsnv::Engine::callStatsRow(const LocusEvaluation& e, const AlleleResult& a)
{
    const Param& p = caller->param;
    const bool dbsnp = e.flags & kDbsnpSite, cosmic = e.flags & kCosmicSite;
    const char* site = dbsnp && cosmic ? "DBSNP+COSMIC" : cosmic ? "COSMIC" : dbsnp ? "DBSNP" : "NOVEL";
    const std::string& normalName = caller->options.normal_sample;
    const std::string around = context7(e.position);
    std::string row;
    appendf(row, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t", context->shard.contig, e.position + 1, around.c_str(),
            e.refBase, a.altBase, caller->chosen.tumorName.c_str(), normalName.empty() ? "none" : normalName.c_str(),
            0, site);
    appendf(row, "%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%" PRIu64 "\t", (e.flags & kCovered) ? "COVERED" : "UNCOVERED",
            e.power, e.tumor_power, e.normal_power, e.normal_power_nsp, e.normal_power_wsp, e.totalReads);
    appendf(row, "%" PRIu64 "\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", e.mapq0Reads, a.tumorGenotypeLod,
            a.tLodFstar, a.tLodFstarForward, a.tLodFstarReverse, a.tumorF, double(p.contamination_frac),
            a.contaminantLod);
    appendf(row, "%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%d\t%d\t%d\t%d\t", e.tumorQ20,
            a.tRefCount, a.tAltCount, a.tRefSum, a.tAltSum, a.tRefMaxMapq, a.tAltMaxMapq, e.tInsCount, e.tDelCount);
    appendf(row, "%c%c\t%.6f\t%.6f\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%.6f\t",
            kGenotypeLetters[2 * a.normalBestGt], kGenotypeLetters[2 * a.normalBestGt + 1], a.initNLod, a.normalF,
            e.normalQ20, a.nRefCount, a.nAltCount, a.nRefSum, a.nAltSum, a.powerPositive);
    appendf(row, "%.6f\t(%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ")\t", a.powerNegative, a.strandBiasCounts[0],
            a.strandBiasCounts[1], a.strandBiasCounts[2], a.strandBiasCounts[3]);
    // A negative median means there are no offsets to report, and both columns become n/a.
    // Comparing the pointer picks the MAD that belongs to the median at hand.
    for (const double* pair : {&a.fpirMedian, &a.rpirMedian}) {
        if (pair[0] < 0)
            row += "n/a\tn/a\t";
        else
            appendf(row, "%.6f\t%.6f\t", pair[0], pair == &a.fpirMedian ? a.fpirMad : a.rpirMad);
    }
    // ponInfo is looked at only when the site flag is set; otherwise the count is 0.
    const int64_t observed = (e.flags & kPonSite) ? observedInNormals(e.ponInfo) : 0;
    appendf(row, "%d\t", static_cast<int>(observed));
    row += reasonText(a.failureFlags, ',');
    appendf(row, "\t%s\n", a.failureFlags ? "REJECT" : "KEEP");
    return row;
}

void TNsnv::Engine::writeRow(const LocusEvaluation& e, const AlleleResult& a)
{
    // loci starts at winStart, so the window start is subtracted to find the record of this
    // position.
    const bool debug = loci[static_cast<size_t>(e.position) - winStart].debugLevel != 0;
    if (!partFiles[kCallStats] && !debug) return;
    const std::string row = callStatsRow(e, a);
    if (debug) {
        std::fprintf(stderr, "candidate score = %.6f\n", a.score);
        std::fputs(row.c_str(), stderr);
    }
    if (FILE* f = partFiles[kCallStats]) std::fwrite(row.data(), 1, row.size(), f);
}

void TNsnv::Engine::writeVcfRecord(const LocusEvaluation& e, const AlleleResult& a)
{
    // The call_stats row comes first, so it is written even when no VCF is being produced.
    writeRow(e, a);
    if (!vcfPart || partPaths[kVcf].empty()) return;
    const Param& p = caller->param;
    const std::string& tumorName = caller->chosen.tumorName;
    const std::string& normalName = caller->options.normal_sample;
    const bool hasNormal = !normalName.empty();
    VCFRecord& r = record;
    r.clear();
    r.chrom = context->shard.contig;
    r.pos = e.position;
    // The end is exclusive, one past the single base.
    r.end = e.position + 1;
    r.ref = VcfAllele{&e.refBase, 1};
    r.alts.assign(1, VcfAllele{&a.altBase, 1});
    if (e.flags & kDbsnpSite) {
        r.setInfoFlag("DB", true);
        r.id = e.dbsnpId ? e.dbsnpId : ".";
    }
    if (p.more_info_in_vcf) {
        if (a.failureFlags)
            for (int i = 0; i < kReasons; ++i) {
                // Bit i of the failure flags corresponds to entry i of kReasonNames, so the two
                // must keep the same order.
                if (a.failureFlags & (1 << i)) r.filters.insert(kReasonNames[i]);
            }
        else
            r.filters.insert("PASS");
    } else {
        r.filters.insert(a.failureFlags ? "REJECT" : "PASS");
    }
    if (!a.failureFlags) {
        r.addInfo("VT", "%s", "SNP");
        r.setInfoFlag("SOMATIC", true);
    }
    r.addFormat(tumorName, "GT", "%s", "0/1");
    r.addFormat(tumorName, "AD", "%d,%d", static_cast<int>(a.tRefCount), static_cast<int>(a.tAltCount));
    r.addFormat(tumorName, "FA", "%0.3f", a.tumorF);
    r.addFormat(tumorName, "DP", "%zu", static_cast<size_t>(a.finalDepth));
    // Integer division drops the fraction: a sum of 95 over 3 reads gives 31. Without alternate
    // reads the field is left out, which also avoids dividing by zero.
    if (a.tAltCount > 0) r.addFormat(tumorName, "BQ", "%zu", static_cast<size_t>(a.tAltSum / a.tAltCount));
    r.addFormat(normalName, "GT", "%s", "0/0");
    r.addFormat(normalName, "AD", "%d,%d", static_cast<int>(a.nRefCount), static_cast<int>(a.nAltCount));
    r.addFormat(normalName, "FA", "%0.3f", a.normalF);
    // This depth counts kDepthMask reads, whereas AD above comes from kQualMask reads, so the two
    // need not add up.
    r.addFormat(normalName, "DP", "%zu", static_cast<size_t>(e.normalDepth));
    r.addFormat(normalName, "BQ", "%s", ".");
    if (!a.failureFlags) {
        r.addFormat(tumorName, "SS", "%d", 2);
        r.addFormat(normalName, "SS", "%d", 0);
    }
    if (p.more_info_in_vcf) {
        auto share = [](uint64_t num, uint64_t den) {
            return den ? static_cast<double>(static_cast<float>(num) / static_cast<float>(den)) : 0.0;
        };
        // Share of kept bases that failed the quality mask: 40 kept and 36 passing give 0.100. The
        // subtraction is unsigned and relies on kQualMask including kKept and kHasBase.
        r.addFormat(tumorName, "RLOWBQ", "%0.3f", share(e.tumorKeptBases - e.tumorQualOk, e.tumorKeptBases));
        r.addFormat(normalName, "RLOWBQ", "%0.3f", share(e.normalKeptBases - e.normalQualOk, e.normalKeptBases));
        r.addFormat(tumorName, "RMAPQ0", "%0.3f", share(e.tumorMapq0, e.tumorQualOk));
        r.addFormat(normalName, "RMAPQ0", "%0.3f", share(e.normalMapq0, e.normalQualOk));
        r.addFormat(tumorName, "RSC", "%0.3f", share(e.tumorNoisy, e.tumorDepth));
        r.addFormat(normalName, "RSC", "%0.3f", share(e.normalNoisy, e.normalDepth));
        r.addInfo("NLOD", a.initNLod);
        r.addInfo("TLOD", a.tLodFstar);
        // Turns the margins above the LOD limits into a Phred-scaled quality. A score of 3 alone
        // gives q = 0.001 and a quality of about 30; a normal margin of 3 as well doubles q and
        // lowers it to about 27. The weaker margin dominates the sum.
        double q = std::pow(10.0, -a.score);
        if (hasNormal) q += std::pow(10.0, -a.normalLodMargin);
        r.qual = -10 * std::log10(q / (1 + q));
    }
    r.write(vcfPart->output(), caller->header.getSamples());
    vcfPart->indexRecord(static_cast<uint32_t>(e.position), static_cast<uint32_t>(e.position) + 1);
    r.clear();
}
