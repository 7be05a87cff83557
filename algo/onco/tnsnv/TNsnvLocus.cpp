/*
 * Turns the evidence at a locus into likelihood ratios and rejection reasons. resolveMateOverlap()
 * sets or clears kKept on the pileup elements, so it has to run before pileupLod() is given a mask
 * holding that bit. The sums and counts collected in LocusEvaluation and AlleleResult are then
 * tested by rejectionFlags(), whose bits reasonText() spells out. The functions keep no state
 * between calls; the name table is passed in by the caller and reused.
 */
#include "algo/onco/tnsnv/TNsnvLocus.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "readdata/reads/Read.h"

namespace tnsnv {

// Entry i names bit 1 << i of Reason, so the order is fixed: entry 5, alt_allele_in_normal, is
// 0x20.
const char* const kReasonNames[kReasons] = {
    "fstar_tumor_lod",
    "nearby_gap_events",
    "possible_contamination",
    "germline_risk",
    "normal_lod",
    "alt_allele_in_normal",
    "clustered_read_position",
    "strand_artifact",
    "poor_mapping_region_mapq0",
    "poor_mapping_region_alternate_allele_mapq",
    "seen_in_panel_of_normals",
    "triallelic_site",
};

int32_t rejectionFlags(const RuleSettings& s, const LocusEvaluation& e, const AlleleResult& a)
{
    int32_t f = 0;
    if (a.tLodFstar < s.min_tumor_lod) f |= kFstarTumorLod;
    // Generating a panel of normals keeps everything the tumour LOD supports.
    if (s.detect_pon) return f;
    if (e.tDelCount >= s.max_indel || e.tInsCount >= s.max_indel) f |= kNearbyGapEvents;
    // A negative contaminant LOD counts as 0 and cannot lower the bar. With the default 6.3 and a
    // contaminant LOD of 1.5, an allele needs more than 7.8.
    if (s.contaminationFloor > 0 && a.tLodFstar <= std::max(a.contaminantLod, 0.0) + s.min_tumor_lod)
        f |= kPossibleContamination;
    // A COSMIC entry lifts both this dbSNP rule and the panel-of-normals rule below. With the
    // defaults, a normal LOD of 4 at a dbSNP-only site gives germline_risk but not normal_lod; 2
    // gives both.
    const bool dbsnpOnly = (e.flags & kDbsnpSite) && !(e.flags & kCosmicSite);
    if (s.hasNormal && dbsnpOnly && a.initNLod < s.min_dbsnp_normal_lod) f |= kGermlineRisk;
    if (s.hasNormal && a.initNLod < s.min_normal_lod) f |= kNormalLod;
    if ((a.nAltCount >= static_cast<uint64_t>(s.max_normal_alt_cnt) || a.normalF >= s.max_normal_alt_frac) &&
        a.nAltSum > static_cast<uint64_t>(s.max_normal_alt_qsum))
        f |= kAltAlleleInNormal;
    // A median of -1 means no offsets on that side.
    const bool fwd = a.fpirMedian >= 0 && a.fpirMedian <= s.min_pir_median && a.fpirMad <= s.min_pir_mad;
    const bool rev = a.rpirMedian >= 0 && a.rpirMedian <= s.min_pir_median && a.rpirMad <= s.min_pir_mad;
    if (fwd || rev) f |= kClusteredReadPosition;
    // A low LOD on one strand counts only when the paired power reaches its threshold, so thin
    // coverage is not taken for bias.
    if ((a.powerNegative >= s.min_strand_bias_power && a.tLodFstarForward < s.min_strand_bias_lod) ||
        (a.powerPositive >= s.min_strand_bias_power && a.tLodFstarReverse < s.min_strand_bias_lod))
        f |= kStrandArtifact;
    if (e.totalReads > 0 &&
        static_cast<float>(e.mapq0Reads) / static_cast<float>(e.totalReads) >= s.max_mapq0_frac)
        f |= kPoorMappingMapq0;
    if (a.tAltMaxMapq < s.max_alt_mapq) f |= kPoorMappingAltMapq;
    if ((e.flags & kPonSite) && !(e.flags & kCosmicSite)) f |= kSeenInPanelOfNormals;
    return f;
}

std::string reasonText(int32_t flags, char sep)
{
    // Flags 0x21 with ',' give "fstar_tumor_lod,alt_allele_in_normal".
    std::string text;
    for (int i = 0; i < kReasons; ++i) {
        if (!(flags & (1 << i))) continue;
        if (!text.empty()) text += sep;
        text += kReasonNames[i];
    }
    return text;
}

uint64_t NameIndex::defaultHash(const char* name)
{
    uint64_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = h * 131 + *p;
    return h;
}

void NameIndex::reset(size_t n)
{
    // A power of two, because slot() wraps with size_ - 1, and at least twice n, so probing meets
    // an empty slot: n = 20 gives 64.
    size_ = 16;
    while (size_ < 2 * n) size_ *= 2;
    // The storage only grows; a small pileup clears only its own slots.
    if (slots_.size() < size_) slots_.resize(size_);
    std::fill(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(size_), kEmpty);
}

void resolveMateOverlap(std::vector<PileupElement>& pileup, int refCode, bool discordance, NameIndex& names)
{
    names.reset(pileup.size());
    auto nameOf = [&](int32_t i) { return pileup[static_cast<size_t>(i)].read->qname; };
    // 255 stands for no base, so two mates without one agree with each other.
    auto baseOf = [](const PileupElement& e) { return (e.flags & kHasBase) ? int(e.base) : 255; };
    for (size_t i = 0; i < pileup.size(); ++i) {
        PileupElement& cur = pileup[i];
        cur.flags |= kKept;
        // s refers to the table slot itself: assigning it changes which element later mates of
        // this name are compared with.
        int32_t& s = names.slot(cur.read->qname, nameOf);
        if (s < 0) {
            s = static_cast<int32_t>(i);
            continue;
        }
        PileupElement& earlier = pileup[static_cast<size_t>(s)];
        const int b = baseOf(cur);
        if (b == baseOf(earlier)) {
            // On equal quality the earlier element stays.
            if (cur.quality > earlier.quality) {
                earlier.flags &= ~kKept;
                s = static_cast<int32_t>(i);
            } else {
                cur.flags &= ~kKept;
            }
        } else if (!discordance) {
            cur.flags &= ~kKept;
            earlier.flags &= ~kKept;
            // With both mates dropped, a further element of this name starts afresh and is kept.
            NameIndex::forget(s);
        } else if (b == refCode) {
            cur.flags &= ~kKept;
        } else {
            // Reached when cur differs from the reference, so it wins even if the earlier mate
            // differs from it too.
            earlier.flags &= ~kKept;
            s = static_cast<int32_t>(i);
        }
    }
}

double baseLod(const BaseTables& t, int ref, int alt, int base, int q, double f)
{
    if (base != ref && base != alt) return 0; // the other-base terms cancel
    const double e = t.errorProb[static_cast<size_t>(q)];
    // An error lands on each of the three other bases with chance e / 3. For the alternate with e
    // = 0.001 and f = 0.2, p is 0.000267 + 0.1998, about 0.2001.
    const double p = base == ref ? (1 - e) * (1 - f) + e * f / 3 : e * (1 - f) / 3 + (1 - e) * f;
    return std::log10(p) - t.refObs(ref, alt, base, q);
}

double pileupLod(const BaseTables& t, const std::vector<PileupElement>& pileup, uint32_t mask, int ref, int alt,
                 double f)
{
    double sum = 0;
    for (const PileupElement& e : pileup)
        if ((e.flags & mask) == mask) sum += baseLod(t, ref, alt, e.base, e.quality, f);
    return sum;
}

GenotypeTriple genotypeTriple(const double* gl, int ref, int alt)
{
    // genotypeIndex() ignores the order of its alleles; ref 0 and alt 2 pick entries 0, 3 and 5.
    return {gl[genotypeIndex(ref, ref)], gl[genotypeIndex(ref, alt)], gl[genotypeIndex(alt, alt)]};
}

int bestGenotype(const double* gl)
{
    int best = 0;
    double value = gl[0];
    for (int g = 1; g < kGenotypes; ++g)
        if (gl[g] >= value - 1e-8) {
            best = g;
            value = std::max(value, gl[g]);
        }
    return best;
}

double log10Sum2(double a, double b)
{
    const double hi = std::max(a, b), lo = std::min(a, b);
    // Factoring out the larger term avoids underflow: -400 and -400 give about -399.7, though
    // 10^-400 is zero in a double.
    return hi + std::log10(1 + std::pow(10.0, lo - hi));
}

int64_t observedInNormals(const char* info)
{
    if (!info) return 0;
    for (const char* p = info; *p;) {
        const char* end = std::strchr(p, ';');
        if (!end) end = p + std::strlen(p);
        // The key is matched at the start of an entry, so "MAC=4" is passed over; "AC=3,2;AN=10"
        // gives 5.
        if (end - p > 3 && p[0] == 'A' && p[1] == 'C' && p[2] == '=') {
            int64_t sum = 0;
            for (const char* v = p + 3; v < end;) {
                char* stop = nullptr;
                sum += std::strtoll(v, &stop, 10);
                // When no number can be read, as with ".", v still moves on by one, or the loop
                // would not end.
                v = stop && stop > v ? stop : v + 1;
                while (v < end && *v != ',') ++v;
                if (v < end) ++v;
            }
            return sum;
        }
        p = *end ? end + 1 : end;
    }
    return 0;
}

} // namespace tnsnv
