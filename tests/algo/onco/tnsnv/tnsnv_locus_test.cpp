// The pileup caller's judgement pieces on hand-made inputs: the twelve
// rejection rules, mate-overlap resolution (with a hash that places every
// name in one slot), the LOD and genotype helpers, and the AC count of a
// panel-of-normals entry.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/TNsnvLocus.h"
#include "readdata/reads/Read.h"

namespace {

using namespace tnsnv;

// An allele and locus that pass every rule with the default settings.
struct Passing {
    RuleSettings s;
    LocusEvaluation e;
    AlleleResult a;
    Passing()
    {
        // A nonzero floor keeps the contamination rule switched on, so that cases can trip it.
        s.contaminationFloor = 0.02;
        e.totalReads = 60;
        // The tumour LOD clears the contaminant LOD by 18. A case that raises the contaminant LOD
        // to 14 cuts the gap to 6 and trips the rule, and a gap of 6.3 is still rejected.
        a.tLodFstar = 20;
        a.contaminantLod = 2;
        a.initNLod = 8;
        a.fpirMedian = a.rpirMedian = 30;
        a.fpirMad = a.rpirMad = 10;
        a.tAltMaxMapq = 60;
    }
};

// Each case makes a small change to a passing allele and states the complete flag word, so an
// unexpected extra bit fails it as well as a missing one. Several cases sit on both sides of a
// limit: with 60 reads, 30 at mapping quality 0 are rejected and 29 are not, and two normal
// alternates are rejected at a quality sum of 21 but not at 20.
TEST(TNsnvRules, EachRuleSetsItsBit)
{
    struct Case {
        const char* what;
        std::function<void(Passing&)> change;
        int32_t flags;
    } cases[] = {
        {"passing", [](Passing&) {}, 0},
        {"low fstar LOD (also within contamination reach)", [](Passing& p) { p.a.tLodFstar = 6.0; },
         kFstarTumorLod | kPossibleContamination},
        {"three deletions nearby", [](Passing& p) { p.e.tDelCount = 3; }, kNearbyGapEvents},
        {"three insertions nearby", [](Passing& p) { p.e.tInsCount = 3; }, kNearbyGapEvents},
        {"two of each", [](Passing& p) { p.e.tDelCount = p.e.tInsCount = 2; }, 0},
        {"contamination explains it", [](Passing& p) { p.a.contaminantLod = 14; }, kPossibleContamination},
        {"contamination at the limit", [](Passing& p) { p.a.tLodFstar = 2 + 6.3f; }, kPossibleContamination},
        {"no contamination floor", [](Passing& p) { p.s.contaminationFloor = 0; p.a.contaminantLod = 30; }, 0},
        {"dbSNP site, weak normal", [](Passing& p) { p.e.flags = kDbsnpSite; p.a.initNLod = 5; }, kGermlineRisk},
        {"dbSNP and COSMIC site, weak normal", [](Passing& p) { p.e.flags = kDbsnpSite | kCosmicSite; p.a.initNLod = 5; }, 0},
        {"normal LOD below 2.2", [](Passing& p) { p.a.initNLod = 2; }, kNormalLod},
        {"dbSNP site, normal LOD 1", [](Passing& p) { p.e.flags = kDbsnpSite; p.a.initNLod = 1; },
         kGermlineRisk | kNormalLod},
        {"two normal alt reads of sum 21", [](Passing& p) { p.a.nAltCount = 2; p.a.nAltSum = 21; }, kAltAlleleInNormal},
        {"two normal alt reads of sum 20", [](Passing& p) { p.a.nAltCount = 2; p.a.nAltSum = 20; }, 0},
        {"normal fraction 0.03 and sum 30", [](Passing& p) { p.a.normalF = 0.03; p.a.nAltSum = 30; }, kAltAlleleInNormal},
        {"forward offsets clustered", [](Passing& p) { p.a.fpirMedian = 10; p.a.fpirMad = 3; }, kClusteredReadPosition},
        {"reverse offsets clustered", [](Passing& p) { p.a.rpirMedian = 4; p.a.rpirMad = 0; }, kClusteredReadPosition},
        {"median low, MAD wide", [](Passing& p) { p.a.fpirMedian = 4; p.a.fpirMad = 3.5; }, 0},
        {"no offsets (-1)", [](Passing& p) { p.a.fpirMedian = p.a.fpirMad = p.a.rpirMedian = p.a.rpirMad = -1; }, 0},
        {"forward strand artifact", [](Passing& p) { p.a.powerNegative = 0.95; p.a.tLodFstarForward = 1.9; },
         kStrandArtifact},
        {"reverse strand artifact", [](Passing& p) { p.a.powerPositive = 0.9f; p.a.tLodFstarReverse = 0; },
         kStrandArtifact},
        {"strand without power", [](Passing& p) { p.a.powerNegative = 0.5; p.a.tLodFstarForward = 0; }, 0},
        {"half the reads MQ0", [](Passing& p) { p.e.mapq0Reads = 30; }, kPoorMappingMapq0},
        {"under half MQ0", [](Passing& p) { p.e.mapq0Reads = 29; }, 0},
        {"no reads", [](Passing& p) { p.e.totalReads = 0; }, 0},
        {"alt MAPQ 19", [](Passing& p) { p.a.tAltMaxMapq = 19; }, kPoorMappingAltMapq},
        {"panel-of-normals site", [](Passing& p) { p.e.flags = kPonSite; }, kSeenInPanelOfNormals},
        {"panel and COSMIC", [](Passing& p) { p.e.flags = kPonSite | kCosmicSite; }, 0},
        {"no normal: normal rules off",
         [](Passing& p) { p.s.hasNormal = false; p.e.flags = kDbsnpSite; p.a.initNLod = -3; }, 0},
        {"detect_pon: only the fstar LOD",
         [](Passing& p) {
             p.s.detect_pon = true;
             // A LOD of 1 is also within reach of the contaminant LOD of 2, and the lines below
             // break the normal, mapping, panel and gap rules too. The single expected bit shows
             // that this mode skips them all.
             p.a.tLodFstar = 1;
             p.a.initNLod = -5;
             p.a.tAltMaxMapq = 0;
             p.e.flags = kPonSite;
             p.e.tDelCount = 9;
         },
         kFstarTumorLod},
    };
    for (const Case& c : cases) {
        // A fresh object for each case keeps one change from leaking into the next.
        Passing p;
        c.change(p);
        EXPECT_EQ(rejectionFlags(p.s, p.e, p.a), c.flags) << c.what;
    }
}

// The text follows bit order and not the order in which the flags were combined. The separator
// goes between reasons, with none at the end, and no flags give an empty text.
TEST(TNsnvRules, ReasonTextInBitOrder)
{
    EXPECT_EQ(reasonText(0, ','), "");
    EXPECT_EQ(reasonText(kTriallelicSite | kFstarTumorLod | kNormalLod, ','),
              "fstar_tumor_lod,normal_lod,triallelic_site");
    // 0xfff sets all twelve bits. Only the length is compared here, which still catches a missing
    // reason or a stray separator.
    EXPECT_EQ(reasonText(0xfff, ';').size(), std::string("fstar_tumor_lod;nearby_gap_events;possible_contamination;"
                                                         "germline_risk;normal_lod;alt_allele_in_normal;"
                                                         "clustered_read_position;strand_artifact;"
                                                         "poor_mapping_region_mapq0;"
                                                         "poor_mapping_region_alternate_allele_mapq;"
                                                         "seen_in_panel_of_normals;triallelic_site")
                                                 .size());
}

// Reads with names only; a pileup element per (name, base, quality); base
// -1 is a deletion.
struct Pile {
    // The elements hold pointers into this vector, so it must not grow once they are built. A
    // copied Pile would keep pointing into the one it was copied from.
    std::vector<Read> reads;
    std::vector<std::string> names;
    std::vector<PileupElement> elements;
    Pile(std::initializer_list<std::tuple<const char*, int, int>> items)
    {
        reads.resize(items.size());
        // Reserved up front so that the c_str() pointers taken below stay valid. If the vector
        // grew, short strings would move together with their text.
        names.reserve(items.size());
        size_t i = 0;
        for (const auto& [name, base, q] : items) {
            names.emplace_back(name);
            reads[i].qname = names.back().c_str();
            // A deletion stores base 0, the same code as A, and is told apart solely by the
            // missing kHasBase flag.
            PileupElement e{kQualOk | kMapqOk, 0, &reads[i], uint8_t(base < 0 ? 0 : base), uint8_t(q)};
            if (base >= 0) e.flags |= kHasBase;
            elements.push_back(e);
            ++i;
        }
    }
    // One digit per element in pileup order, so "011" means that the first element was dropped and
    // the other two kept.
    std::string kept() const
    {
        std::string s;
        for (const PileupElement& e : elements) s += (e.flags & kKept) ? '1' : '0';
        return s;
    }
};

// Sends every name to the same slot, so a lookup that trusted the hash without comparing names
// would pair unrelated reads.
uint64_t constantHash(const char*) { return 7; }

// Elements are handled in order, and a name is paired with its earlier unresolved mate. For
// qualities 20 and 35 on the same base the later one replaces the earlier, giving "011" with the
// unrelated read between them. Once a pair is resolved its name is free again, so a third read of
// that name is kept as if new.
TEST(TNsnvMateOverlap, Table)
{
    // Reference C (1); A = 0, G = 2.
    struct Case {
        const char* what;
        Pile pile;
        // Decides what happens when mates disagree: off drops both, on keeps the one that is not
        // the reference, or the later one if neither is.
        bool discordance;
        const char* kept;
    } cases[] = {
        {"distinct names all kept", {{"a", 1, 30}, {"b", 0, 30}, {"c", 2, 30}}, false, "111"},
        {"agreeing mates: the higher quality", {{"a", 0, 20}, {"b", 1, 30}, {"a", 0, 35}}, false, "011"},
        {"agreeing mates, equal quality: the first", {{"a", 0, 30}, {"a", 0, 30}}, false, "10"},
        {"two deletions agree", {{"a", -1, 60}, {"a", -1, 60}}, false, "10"},
        {"disagreeing, switch off: both dropped", {{"a", 0, 30}, {"a", 1, 40}}, false, "00"},
        {"a third mate starts afresh", {{"a", 0, 30}, {"a", 1, 40}, {"a", 2, 10}}, false, "001"},
        {"switch on: the later non-reference stays", {{"a", 1, 40}, {"a", 0, 10}}, true, "01"},
        {"switch on: the earlier non-reference stays", {{"a", 2, 10}, {"a", 1, 40}}, true, "10"},
        {"switch on, neither reference: the later", {{"a", 0, 40}, {"a", 2, 10}}, true, "01"},
        {"deletion against a base, switch on", {{"a", -1, 60}, {"a", 1, 30}}, true, "10"},
    };
    // Not const, because resolving the overlap writes the kept flag into the elements.
    for (Case& c : cases) {
        NameIndex names;
        resolveMateOverlap(c.pile.elements, 1, c.discordance, names);
        EXPECT_EQ(c.pile.kept(), c.kept) << c.what;
        // Names that all share one slot are still told apart.
        for (PileupElement& e : c.pile.elements) e.flags &= ~kKept;
        // The flags were cleared first, so this result cannot be left over from the pass with the
        // ordinary hash.
        NameIndex same(constantHash);
        resolveMateOverlap(c.pile.elements, 1, c.discordance, same);
        EXPECT_EQ(c.pile.kept(), c.kept) << c.what << " (one hash)";
    }
}

// Checks that lookups still find the right mate when the shared slot has to hold 200 names at
// once.
TEST(TNsnvMateOverlap, ManyNamesOneHash)
{
    // 200 pairs whose names share one slot: every later mate wins on quality.
    Pile pile{};
    pile.reads.resize(400);
    // All names are added before the first pointer to one is taken, so later growth cannot move
    // them.
    for (int i = 0; i < 200; ++i) pile.names.push_back("read" + std::to_string(i));
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 200; ++i) {
            Read& r = pile.reads[size_t(k * 200 + i)];
            r.qname = pile.names[size_t(i)].c_str();
            // The base depends on i alone, so both mates of a pair agree and quality decides: 20
            // in the first half, 30 in the second. The kept string is therefore 200 zeros followed
            // by 200 ones.
            pile.elements.push_back(PileupElement{kHasBase, 0, &r, uint8_t(i % 4), uint8_t(k ? 30 : 20)});
        }
    NameIndex same(constantHash);
    resolveMateOverlap(pile.elements, 1, false, same);
    EXPECT_EQ(pile.kept(), std::string(200, '0') + std::string(200, '1'));
}

// The LOD compares the alternate at fraction f with no alternate at all, so an empty pileup is
// neutral at 0.
TEST(TNsnvLod, PileupLodAndBaseLod)
{
    BaseTables t;
    t.init(5);
    EXPECT_EQ(pileupLod(t, {}, kFinalMask, 0, 1, 0.3), 0.0);
    // A reference base at f: log10((1-e)(1-f) + e f / 3) - log10(1-e).
    const double e = std::pow(10.0, -3.0);
    // Quality 30 gives e = 0.001. A reference base at f = 0.3 yields log10(0.6994 / 0.999), about
    // -0.155, so it speaks mildly against the alternate.
    EXPECT_NEAR(baseLod(t, 0, 1, 0, 30, 0.3), std::log10((1 - e) * 0.7 + e * 0.1) - std::log10(1 - e), 1e-12);
    // An alternate base yields log10(0.29993 / 0.000333), about 2.954, far more than a reference
    // base takes away. A base that is neither adds nothing.
    EXPECT_NEAR(baseLod(t, 0, 1, 1, 30, 0.3), std::log10(e * 0.7 / 3 + (1 - e) * 0.3) - std::log10(e / 3), 1e-12);
    EXPECT_EQ(baseLod(t, 0, 1, 2, 30, 0.3), 0.0);
    Read r;
    // The middle element lacks one flag of kFinalMask, and an element counts when it has every
    // flag of the mask.
    std::vector<PileupElement> pile = {{kFinalMask, e, &r, 1, 30}, {kFinalMask & ~kNotNoisy, e, &r, 1, 30},
                                       {kFinalMask, e, &r, 0, 30}};
    // The noisy element is left out here, giving about 2.954 - 0.155 = 2.799. Under kDepthMask it
    // counts, so the alternate term appears twice.
    EXPECT_NEAR(pileupLod(t, pile, kFinalMask, 0, 1, 0.3), baseLod(t, 0, 1, 1, 30, 0.3) + baseLod(t, 0, 1, 0, 30, 0.3),
                1e-12);
    EXPECT_NEAR(pileupLod(t, pile, kDepthMask, 0, 1, 0.3),
                2 * baseLod(t, 0, 1, 1, 30, 0.3) + baseLod(t, 0, 1, 0, 30, 0.3), 1e-12);
}

// Each likelihood is set to minus its index, so the values returned reveal which entries were
// read. For base codes a <= b the index is b(b + 1) / 2 + a, so CC is 2, CT is 6 + 1 = 7 and TT is
// 6 + 3 = 9.
TEST(TNsnvGenotypes, TripleBestAndSum)
{
    double gl[kGenotypes];
    for (int g = 0; g < kGenotypes; ++g) gl[g] = -g;
    // Reference C (1), alternate T (3): CC, CT, TT.
    const GenotypeTriple t = genotypeTriple(gl, 1, 3);
    EXPECT_EQ(t.homRef, -2);
    EXPECT_EQ(t.het, -7);
    EXPECT_EQ(t.homAlt, -9);
    EXPECT_EQ(bestGenotype(gl), 0);
    gl[4] = 1e-9; // within 1e-8 of the best: a later one wins
    gl[6] = 0;
    // Entry 4 is larger by 1e-9, yet entry 6 is chosen because differences this small count as
    // ties and the later one wins.
    EXPECT_EQ(bestGenotype(gl), 6);
    EXPECT_NEAR(log10Sum2(-1, -2), std::log10(0.1 + 0.01), 1e-12);
    // Minus infinity stands for probability zero. The other term must come back exactly, without
    // turning into a NaN.
    EXPECT_EQ(log10Sum2(-INFINITY, -2), -2);
}

// The count is the sum over the comma-separated AC values, so "AC=7,1,1" gives 9. The key must
// match as a whole, which rules out MLEAC, NAC and XAC, and the first AC wins if it is repeated. A
// missing or empty value counts as 0.
TEST(TNsnvPanel, ObservedInNormals)
{
    struct Case {
        const char* info;
        int64_t count;
    } cases[] = {
        {"AC=1,2", 3},          {"AC=1,2;DP=7", 3}, {"MLEAC=5;AC=1,2", 3}, {"NAC=4;AF=0.5", 0},
        {"DP=3;AC=4", 4},       {".", 0},           {"", 0},               {"AC=", 0},
        {"AC=2;AC=9", 2},       {"XAC=1;AC=7,1,1", 9},
    };
    for (const Case& c : cases) EXPECT_EQ(observedInNormals(c.info), c.count) << c.info;
    // A null text is accepted and means that nothing was observed.
    EXPECT_EQ(observedInNormals(nullptr), 0);
}

} // namespace
