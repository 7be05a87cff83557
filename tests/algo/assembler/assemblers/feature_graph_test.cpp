#include "algo/assembler/assemblers/FeatureGraph_internal.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "tests/algo/assembler/assembler_test_util.h"
#include "tests/algo/assembler/truth_regions_fg.h"
#include "tests/readdata/bam/bam_test_util.h"

#include <gtest/gtest.h>

namespace {

using namespace fgraph;

// Reads built in memory; clips cover the whole read, soft clips included.
class ReadMaker {
public:
    // qual: raw phred values, one per base; empty: 30 everywhere.
    ReadClip make(int pos, const std::string& cigar, const std::string& seq, int mapq = 60, std::string qual = "",
                  int flag = 0)
    {
        if (qual.empty()) qual.assign(seq.size(), char(30));
        const auto ops = bamtest::parseCigar(cigar);
        const std::string name = 'r' + std::to_string(reads_.size());
        bam1_t b{};
        EXPECT_EQ(bam_build(&b, name.c_str(), int(name.size()), flag, 0, pos, 0, mapq, int(ops.size()), ops.data(),
                            0, pos, 0, int(seq.size()), seq.c_str(), qual.c_str(), 0, nullptr),
                  0);
        reads_.push_back(std::make_unique<BAMRead>(&b, nullptr, 0));
        std::free(b.data);
        Read* r = reads_.back().get();
        return ReadClip{r, 0, r->l_qseq, r->softClippedStart(), r->softClippedEnd()};
    }

private:
    std::vector<std::unique_ptr<BAMRead>> reads_;
};

// "A(3) G(2)" of a site, "-" for the empty allele.
std::string alleles(const FeatureSite& s)
{
    std::string out;
    for (const ReadFeature& f : s.alleles) {
        if (!out.empty()) out += ' ';
        out += (f.allele.empty() ? std::string("-") : f.allele) + "(" + std::to_string(f.count) + ")";
    }
    return out;
}

FeatureSite site(uint32_t pos, char ref, std::vector<std::pair<std::string, int>> list)
{
    FeatureSite s;
    s.position = pos;
    s.refBase = ref;
    for (const auto& [text, n] : list) addFeature(s, text, n);
    return s;
}

const char kRef[] = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT"; // positions 100..139

std::vector<FeatureSite> collect(const std::vector<ReadClip>& clips, const FeatureGraphSettings& s = {},
                                 std::vector<SoftClipSite>* soft = nullptr)
{
    std::vector<FeatureSite> table;
    std::vector<SoftClipSite> local;
    collectFeatures(100, 140, clips, kRef, table, soft ? *soft : local, s);
    return table;
}

// ---- read features -------------------------------------------------------------

TEST(FeatureGraph, AllelesOfReads)
{
    ReadMaker m;
    std::vector<ReadClip> clips;
    // Three reads show the reference A at 104, two show G.
    for (int i = 0; i < 5; ++i) clips.push_back(m.make(100, "10M", i < 3 ? "ACGTACGTAC" : "ACGTGCGTAC"));
    // TT inserted before the C at 115: one allele TTC there.
    clips.push_back(m.make(110, "5M2I5M", "GTACGTTCGTAC"));
    // Low-quality base right before a deletion: the deletion still counts.
    std::string q(10, char(30));
    q[5] = 15;
    clips.push_back(m.make(120, "6M2D4M", "ACGTACTACG", 60, q));
    // Insertion directly followed by a deletion: GG alone at 134, empty at 135.
    clips.push_back(m.make(130, "4M2I2D4M", "ACGTGGCGTA"));
    // Ignored: mapping quality 19, 9 query bases, mate on another contig.
    clips.push_back(m.make(100, "10M", "TTTTTTTTTT", 19));
    clips.push_back(m.make(100, "9M", "TTTTTTTTT"));
    clips.push_back(m.make(100, "10M", "TTTTTTTTTT", 60, "", 0x1));
    clips.back().read->validity |= BAM_VALID_BADMATE;

    const auto t = collect(clips);
    ASSERT_EQ(t.size(), 40u);
    EXPECT_EQ(t[4].depth, 5);
    EXPECT_EQ(alleles(t[4]), "A(3) G(2)");
    EXPECT_EQ(alleles(t[0]), "A(5)");
    EXPECT_EQ(alleles(t[15]), "TTC(1)");
    EXPECT_EQ(alleles(t[14]), "G(1)");
    EXPECT_EQ(alleles(t[25]), "");
    EXPECT_EQ(alleles(t[26]), "-(1)");
    EXPECT_EQ(alleles(t[27]), "-(1)");
    EXPECT_EQ(alleles(t[34]), "GG(1)");
    EXPECT_EQ(alleles(t[35]), "-(1)");
    EXPECT_EQ(alleles(t[36]), "C(1)");

    FeatureGraphSettings s;
    std::vector<FeatureSite> variants, singles;
    selectFeatures(t, variants, singles, s);
    ASSERT_EQ(variants.size(), 1u);
    EXPECT_EQ(variants[0].position, 104u);
    EXPECT_EQ(variants[0].depth, 7); // collected depth plus the retained alleles
    EXPECT_TRUE(singles.empty());    // one read per indel: below the support of 2
}

TEST(FeatureGraph, Selection)
{
    FeatureGraphSettings s;
    std::vector<FeatureSite> table{
        site(100, 'A', {{"A", 10}}),              // reference only: nothing
        site(101, 'C', {{"", 3}, {"C", 1}}),      // one retained deletion: single
        site(102, 'G', {{"TTG", 2}, {"G", 2}}),   // insertion and reference: variant
        site(103, 'T', {{"G", 2}}),               // one non-reference base: single
        site(104, 'A', {{"C", 3}, {"G", 1}}),     // G below the support
    };
    // 2 reads of 300: below the ratio 0.01 (2 < 3).
    FeatureSite deep = site(105, 'C', {{"C", 298}, {"T", 2}});
    for (int i = 0; i < 298; ++i) ++deep.depth;
    table.push_back(deep);
    std::vector<FeatureSite> variants, singles;
    selectFeatures(table, variants, singles, s);
    ASSERT_EQ(variants.size(), 1u);
    EXPECT_EQ(variants[0].position, 102u);
    EXPECT_EQ(alleles(variants[0]), "TTG(2) G(2)");
    ASSERT_EQ(singles.size(), 3u);
    EXPECT_EQ(alleles(singles[0]), "-(3)");
    EXPECT_EQ(alleles(singles[1]), "G(2)");
    EXPECT_EQ(alleles(singles[2]), "C(3)");
    // fg_min_depth skips shallow positions.
    s.fg_min_depth = 5;
    variants.clear(), singles.clear();
    selectFeatures(table, variants, singles, s);
    EXPECT_TRUE(variants.empty());
    ASSERT_EQ(singles.size(), 0u);
}


// Every truth record of the example data is assembled by the feature graph
// with the germline defaults, with and without soft-clip extension, and
// survives trimming; 8 pool threads give the same haplotypes.
TEST(FeatureGraph, ExampleTruthRegions)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
    std::string error;
    auto regions = truthcheck::loadRegions(std::string(PEL_SOURCE_DIR) + "/examples", &error);
    ASSERT_EQ(regions.size(), 37u) << error;
    for (const bool extend : {false, true}) {
        FeatureGraphSettings settings;
        settings.fg_extend_softclip = extend;
        std::vector<std::vector<std::string>> serial;
        for (auto& r : regions) {
            truthcheck::assembleRegionFG(*r, settings);
            EXPECT_TRUE(r->found) << r->truth.text() << ": " << r->detail << (extend ? " (soft clips)" : "");
            serial.push_back(r->haplotypes);
        }
        truthcheck::assembleOnPoolWith(regions, 8, [&](auto& r) { truthcheck::assembleRegionFG(r, settings); });
        for (size_t i = 0; i < regions.size(); ++i)
            EXPECT_EQ(regions[i]->haplotypes, serial[i]) << regions[i]->truth.text();
    }
}

// ---- scaffolds and colours -------------------------------------------------------

std::string colorsText(const std::vector<ScaffoldColor>& colors)
{
    std::string out;
    for (const ScaffoldColor& c : colors) {
        out += out.empty() ? "(" : " (";
        for (size_t i = 0; i < c.alleles.size(); ++i) { if (i) out += ','; out += std::to_string(c.alleles[i]); }
        out += ")/" + std::to_string(int(c.score));
    }
    return out;
}

TEST(FeatureGraph, Colours)
{
    const std::vector<FeatureSite> two{site(100, 'A', {{"A", 7}, {"C", 4}}), site(110, 'G', {{"G", 7}, {"T", 4}})};
    ScaffoldCounts counts{{{0, 0}, 5}, {{1, 1}, 4}, {{0, -1}, 2}};
    EXPECT_EQ(colorsText(colorScaffolds(counts, two, 128)), "(0,0)/7 (1,1)/4");
    EXPECT_EQ(colorsText(colorScaffolds(counts, two, 1)), "(0,0)/7");
    EXPECT_EQ(colorsText(colorScaffolds(counts, two, 0)), "");

    // Compatibility only where both are known.
    const ScaffoldColor c{{0, 1}, 3};
    EXPECT_FALSE(compatible(c, ScaffoldVertex::Info{{1, -1}, 1, 0, 1}));
    EXPECT_TRUE(compatible(c, ScaffoldVertex::Info{{-1, 1}, 1, 1, 2}));

    // A scaffold sharing no known entry joins the best colour; unset entries
    // are filled with the last allele seen (C of T(5), C(3) at 120).
    const std::vector<FeatureSite> three{site(100, 'A', {{"A", 5}, {"C", 3}}), site(110, 'G', {{"G", 5}, {"T", 3}}),
                                         site(120, 'T', {{"T", 5}, {"C", 3}})};
    ScaffoldCounts joined{{{0, 0, -1}, 5}, {{1, 1, -1}, 3}, {{-1, -1, 0}, 2}};
    EXPECT_EQ(colorsText(colorScaffolds(joined, three, 128)), "(0,0,0)/7 (1,1,1)/3");

    // Equal scores: -1 sorts above every index, then larger indexes first.
    ScaffoldCounts ties{{{0, 1, -1}, 2}, {{1, 0, -1}, 2}};
    EXPECT_EQ(colorsText(colorScaffolds(ties, three, 128)), "(1,0,1)/2 (0,1,1)/2");

    EXPECT_EQ(scaffoldToString({0, -1, 1}, std::vector<FeatureSite>{site(1000, 'A', {{"A", 1}}), site(1005, 'C', {}),
                                                                     site(1010, 'G', {{"G", 1}, {"", 1}})}),
              "0:1000_A+2:1010_-+");
}

TEST(FeatureGraph, ScaffoldsOfReads)
{
    ReadMaker m;
    // Variants at 102 (G/T), 104 (A/empty) and 106 (G/GGG: two bases inserted before it).
    const std::vector<FeatureSite> variants{site(102, 'G', {{"G", 2}, {"T", 2}}), site(104, 'A', {{"A", 2}, {"", 2}}),
                                            site(106, 'G', {{"G", 2}, {"CCG", 2}})};
    std::vector<ReadClip> clips;
    clips.push_back(m.make(100, "10M", "ACTTACGTAC"));   // (1,0,0)
    clips.push_back(m.make(100, "10M", "ACTTACGTAC"));   // (1,0,0)
    clips.push_back(m.make(100, "4M1D6M", "ACGTCGTACG")); // (0,1,0)
    std::string q(10, char(30));
    q[3] = 15;                                           // low quality before the deletion: 104 unset
    clips.push_back(m.make(100, "4M1D6M", "ACTTCGTACG", 60, q)); // (1,-1,0)
    clips.push_back(m.make(100, "6M2I4M", "ACGTACCCGTAC"));     // (0,0,1)
    // Inserted bases directly before a deleted variant position: the
    // insertion the features counted there, not the deletion.
    const std::vector<FeatureSite> insDel{site(104, 'A', {{"TT", 2}, {"", 2}, {"A", 2}})};
    std::vector<ReadClip> insDelClips{m.make(100, "4M2I1D5M", "ACGTTTCGTAC")};

    ScaffoldCounts counts;
    buildScaffolds(100, 140, clips, 15, variants, {}, counts, 0, false, 10, 20);
    std::string text;
    for (const auto& [sc, n] : counts) text += scaffoldToString(sc, variants) + "(" + std::to_string(n) + ") ";
    EXPECT_EQ(text, "0:102_G+1:104_A+2:106_CCG+(1) 0:102_G+1:104_-+2:106_G+(1) 0:102_T+1:104_A+2:106_G+(2) "
                    "0:102_T+2:106_G+(1) ");
    // Scaffolds seen fewer times than the support are dropped.
    counts.clear();
    buildScaffolds(100, 140, clips, 15, variants, {}, counts, 2, false, 10, 20);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts.begin()->first, (Scaffold{1, 0, 0}));

    // Two clips of one read make one scaffold.
    std::vector<ReadClip> split{clips[0], clips[0]};
    split[0].qend = 4, split[0].rend = 104;
    split[1].qstart = 4, split[1].rstart = 104;
    counts.clear();
    buildScaffolds(100, 140, split, 15, variants, {}, counts, 0, false, 1, 20);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts.begin()->first, (Scaffold{1, 0, 0}));
    EXPECT_EQ(counts.begin()->second, 1);

    counts.clear();
    buildScaffolds(100, 140, insDelClips, 15, insDel, {}, counts, 0, false, 10, 20);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts.begin()->first, (Scaffold{0}));
}

// ---- haplotypes -----------------------------------------------------------------------

TEST(FeatureGraph, HaplotypeFromChoice)
{
    const char* ref = "ACGTA"; // 100..104
    struct Case {
        std::vector<FeatureSite> variants;
        std::vector<int> choice;
        std::vector<FeatureSite> singles;
        const char* bases;
        const char* cigar;
        bool isRef;
    } cases[] = {
        {{}, {}, {site(102, 'G', {{"T", 3}})}, "ACTTA", "5M", false},
        {{}, {}, {site(102, 'G', {{"", 3}})}, "ACTA", "2M1D2M", false},
        {{site(101, 'C', {{"C", 3}, {"GGC", 3}})}, {1}, {}, "AGGCGTA", "1M2I4M", false},
        {{site(101, 'C', {{"C", 3}, {"", 3}}), site(102, 'G', {{"", 3}, {"G", 3}})}, {1, 0}, {}, "ATA", "1M2D2M",
         false},
        {{site(101, 'C', {{"C", 3}, {"T", 3}}), site(103, 'T', {{"T", 3}, {"A", 3}})}, {-1, -1}, {}, "ACGTA", "5M",
         true},
        {{site(101, 'C', {{"T", 3}, {"C", 3}})}, {1}, {}, "ACGTA", "5M", true},
        // Variants and singles interleave in position order.
        {{site(101, 'C', {{"C", 3}, {"T", 3}}), site(103, 'T', {{"T", 3}, {"A", 3}})},
         {1, 1},
         {site(100, 'A', {{"G", 2}}), site(102, 'G', {{"", 2}})},
         "GTAA",
         "2M1D2M",
         false},
    };
    for (const Case& c : cases) {
        auto h = createHaplotype(c.variants, c.choice, c.singles, 100, 105, ref, false);
        EXPECT_EQ(std::string(h->bases, h->length), c.bases);
        EXPECT_EQ(h->cigar.toString(), c.cigar) << c.bases;
        EXPECT_EQ(h->isRef, c.isRef) << c.bases;
        EXPECT_TRUE(h->ownsBases);
        EXPECT_EQ(h->loc.contigName, nullptr);
    }
    // Recomputed by alignment: the insertion moves where the aligner puts it.
    auto h = createHaplotype({site(101, 'C', {{"C", 3}, {"GGC", 3}})}, {1}, {}, 100, 105, ref, true);
    EXPECT_EQ(std::string(h->bases, h->length), "AGGCGTA");
    EXPECT_EQ(h->cigar.getReferenceLength(), 5u);
    EXPECT_EQ(h->cigar.getReadLength(), 7u);
}

TEST(FeatureGraph, ScoreKey)
{
    // Both scale to 0: equal, as the 32-bit key had it.
    EXPECT_EQ(scoreKey(0.0000004), scoreKey(0.0000001));
    EXPECT_EQ(scoreKey(6), 6000000);
    // Past the 32-bit range the order holds.
    EXPECT_GT(scoreKey(3000), scoreKey(2500));
    EXPECT_GT(scoreKey(2147.483648), scoreKey(2147.48));
    EXPECT_EQ(scoreKey(1e300), INT64_MAX);
}

// ---- soft-clip extension ------------------------------------------------------------

std::string refAt(uint32_t from, uint32_t to) { return std::string(kRef + (from - 100), to - from); }

std::string implied(const SoftClipExtension& e)
{
    std::string out;
    for (const ImpliedFeature& f : e.implied) {
        if (!out.empty()) out += ' ';
        out += std::to_string(f.position) + ":" + (f.allele.empty() ? "-" : f.allele);
    }
    return out;
}

TEST(FeatureGraph, SoftClipCollection)
{
    FeatureGraphSettings s;
    s.fg_extend_softclip = true;
    ReadMaker m;
    std::string lowNext(18, char(30)), lowFourth(18, char(30));
    lowNext[10] = 15;   // the clipped base next to the alignment: no clip
    lowFourth[13] = 15; // ends the clip after three bases
    const std::vector<ReadClip> clips{
        m.make(110, "4S10M", "CAGT" + refAt(110, 120)),      // leading, stored reversed
        m.make(110, "2H3S10M", "AGT" + refAt(110, 120)),     // after a hard clip: leading too
        m.make(100, "10M8S", refAt(100, 118), 60, lowNext),
        m.make(100, "10M8S", refAt(100, 118), 60, lowFourth),
        m.make(100, "5S10M", "GGGGG" + refAt(100, 110)),      // anchor at the region start
    };
    std::vector<SoftClipSite> soft;
    const auto table = collect(clips, s, &soft);
    ASSERT_EQ(soft.size(), 40u);
    ASSERT_EQ(soft[10].leading.size(), 2u);
    EXPECT_EQ(soft[10].leading.begin()->first, "TGAC");
    EXPECT_EQ(std::next(soft[10].leading.begin())->first, "TGA");
    ASSERT_EQ(soft[10].trailing.size(), 1u);
    EXPECT_EQ(soft[10].trailing.begin()->first, refAt(110, 113));
    ASSERT_EQ(soft[0].leading.size(), 1u);
    EXPECT_EQ(soft[0].leading.begin()->first, "GGGGG");

    // TGA is a prefix of TGAC: one extension with both reads.
    std::vector<FeatureSite> t2 = table;
    std::vector<SoftClipExtensionSite> ext;
    handleSoftClips(100, 140, kRef, soft, t2, ext, -10);
    ASSERT_EQ(ext.size(), 40u);
    ASSERT_EQ(ext[10].leading.size(), 1u);
    EXPECT_EQ(ext[10].leading[0].clip, "TGAC");
    EXPECT_EQ(ext[10].leading[0].reads, (std::vector<Read*>{std::min(clips[0].read, clips[1].read),
                                                            std::max(clips[0].read, clips[1].read)}));
    // Nothing before the region to align against.
    ASSERT_EQ(ext[0].leading.size(), 1u);
    EXPECT_TRUE(ext[0].leading[0].implied.empty());

    // Switched off: soft clips are not collected.
    std::vector<SoftClipSite> none;
    collect(clips, FeatureGraphSettings{}, &none);
    EXPECT_TRUE(none.empty());
}

TEST(FeatureGraph, SoftClipAlignment)
{
    ReadMaker m;
    FeatureGraphSettings s;
    s.fg_extend_softclip = true;
    // Two reads whose trailing 8 bases match the reference after 110, and
    // one whose leading 4 bases match the reference before 114.
    const std::vector<ReadClip> clips{m.make(100, "10M8S", refAt(100, 118)), m.make(100, "10M8S", refAt(100, 118)),
                                      m.make(114, "4S10M", refAt(110, 124))};
    std::vector<SoftClipSite> soft;
    // Perfect match of 8 bases scores 200: accepted down to 25 per base.
    for (const auto& [threshold, accepted] : std::vector<std::pair<int, bool>>{{-10, true}, {25, true}, {26, false}}) {
        auto table = collect(clips, s, &soft);
        std::vector<SoftClipExtensionSite> ext;
        handleSoftClips(100, 140, kRef, soft, table, ext, threshold);
        ASSERT_EQ(ext[10].trailing.size(), 1u);
        if (!accepted) {
            EXPECT_TRUE(ext[10].trailing[0].implied.empty());
            EXPECT_EQ(table[12].depth, 0);
            continue;
        }
        EXPECT_EQ(implied(ext[10].trailing[0]), "110:G 111:T 112:A 113:C 114:G 115:T 116:A 117:C");
        EXPECT_EQ(alleles(table[12]), "A(3)"); // 2 reads of the trailing clip, 1 of the leading
        EXPECT_EQ(table[12].depth, 2);
        EXPECT_EQ(alleles(table[16]), "A(3)"); // the leading read's aligned base and the clip's 2
        ASSERT_EQ(ext[14].leading.size(), 1u);
        EXPECT_EQ(ext[14].leading[0].clip, "CATG");
        EXPECT_EQ(implied(ext[14].leading[0]), "110:G 111:T 112:A 113:C");
    }
}

TEST(FeatureGraph, SoftClipScaffolds)
{
    // The trailing clips show C at 112 (reference A) and the reference A at
    // 116; reads aligned there show C with T or A with A. The clips' alleles
    // make scaffolds of their own reads.
    ReadMaker m;
    std::string clipped = refAt(100, 118);
    clipped[12] = 'C';
    std::vector<ReadClip> clips;
    for (int i = 0; i < 3; ++i) clips.push_back(m.make(100, "10M8S", clipped));
    for (int i = 0; i < 3; ++i) {
        std::string r = refAt(110, 125);
        r[2] = 'C';
        r[6] = 'T';
        clips.push_back(m.make(110, "15M", r));
    }
    for (int i = 0; i < 3; ++i) clips.push_back(m.make(110, "15M", refAt(110, 125)));
    FeatureGraphSettings s;
    s.fg_extend_softclip = true;
    std::vector<SoftClipSite> soft;
    auto table = collect(clips, s, &soft);
    std::vector<SoftClipExtensionSite> ext;
    handleSoftClips(100, 140, kRef, soft, table, ext, s.fg_extend_softclip_thresh);
    std::vector<FeatureSite> variants, singles;
    selectFeatures(table, variants, singles, s);
    ASSERT_EQ(variants.size(), 2u);
    EXPECT_EQ(alleles(variants[0]), "C(6) A(3)"); // aligned reads first, then the clips' 3
    EXPECT_EQ(alleles(variants[1]), "T(3) A(6)");
    ScaffoldCounts counts;
    buildScaffolds(100, 140, clips, 15, variants, ext, counts, 0, true, 10, 20);
    std::string text;
    for (const auto& [sc, n] : counts) text += scaffoldToString(sc, variants) + "(" + std::to_string(n) + ") ";
    EXPECT_EQ(text, "0:112_C+1:116_T+(3) 0:112_C+1:116_A+(3) 0:112_A+1:116_A+(3) ");
}

TEST(FeatureGraph, SoftClipIndels)
{
    // A trailing clip with eight extra bases and a leading clip missing one
    // reference base: each aligned clip base is recorded once, in reference
    // order, and the alleles spell the clip back. The inserted bases follow
    // the base before them in one allele.
    ReadMaker m;
    const std::string inserted = refAt(110, 116) + "TTTTTTTT" + refAt(116, 123);
    const std::string deleted = refAt(100, 105) + refAt(106, 110);
    const std::vector<ReadClip> clips{m.make(100, "10M21S", refAt(100, 110) + inserted),
                                      m.make(110, "9S10M", deleted + refAt(110, 120))};
    FeatureGraphSettings s;
    s.fg_extend_softclip = true;
    std::vector<SoftClipSite> soft;
    auto table = collect(clips, s, &soft);
    std::vector<SoftClipExtensionSite> ext;
    handleSoftClips(100, 140, kRef, soft, table, ext, s.fg_extend_softclip_thresh);
    for (const auto& [e, clip, first] : {std::tuple{&ext[10].trailing, inserted, 110u},
                                         std::tuple{&ext[10].leading, deleted, 100u}}) {
        ASSERT_EQ(e->size(), 1u);
        const auto& imp = (*e)[0].implied;
        ASSERT_FALSE(imp.empty()) << clip;
        std::string spelled;
        for (size_t k = 0; k < imp.size(); ++k) {
            EXPECT_EQ(imp[k].position, first + k) << clip;
            spelled += imp[k].allele;
        }
        EXPECT_EQ(spelled, clip);
    }
    EXPECT_EQ(ext[10].trailing[0].implied.size(), 13u);
    EXPECT_EQ(std::count_if(ext[10].trailing[0].implied.begin(), ext[10].trailing[0].implied.end(),
                            [](const ImpliedFeature& f) { return f.allele.size() == 9; }),
              1);
    EXPECT_EQ(ext[10].leading[0].implied.size(), 10u); // 9 bases and one deleted position
}

// ---- the assembler ------------------------------------------------------------------

struct Assembled {
    std::vector<std::string> haplotypes; // "bases score isRef"
    std::string err;
};

Assembled assembleReads(const std::vector<ReadClip>& clips, int debugFlags = 0, FeatureGraphSettings s = {})
{
    asmtest::HaplotypeMaker maker;
    auto ref = maker.make(kRef, 100, "40M", true);
    AssemblyResultSet result;
    result.add(ref.get());
    testing::internal::CaptureStderr();
    FeatureGraphAssembler(&s, debugFlags).assemble(*ref, clips, result);
    Assembled out;
    out.err = testing::internal::GetCapturedStderr();
    for (const Haplotype* h : result.haplotypes) {
        out.haplotypes.push_back(std::string(h->bases, h->length) + " " + std::to_string(h->score) +
                                 (h->isRef ? " ref" : ""));
        EXPECT_EQ(h->loc.start, 100);
        EXPECT_EQ(h->loc.end, 140);
        EXPECT_STREQ(h->loc.contigName, "chr1");
    }
    return out;
}

std::string withBases(std::string s, std::vector<std::pair<uint32_t, char>> changes)
{
    for (const auto& [pos, base] : changes) s[pos - 100] = base;
    return s;
}

TEST(FeatureGraph, AssembleRegion)
{
    ReadMaker m;
    const std::string ref(kRef);
    // Reads that agree with the reference: nothing beyond it.
    std::vector<ReadClip> plain;
    for (int i = 0; i < 4; ++i) plain.push_back(m.make(100, "40M", ref));
    EXPECT_EQ(assembleReads(plain).haplotypes, (std::vector<std::string>{ref + " 0.000000 ref"}));

    // One variant position with C and T: the T haplotype, score 0.
    std::vector<ReadClip> one = plain;
    for (int i = 0; i < 3; ++i) one.push_back(m.make(100, "40M", withBases(ref, {{105, 'T'}})));
    EXPECT_EQ(assembleReads(one).haplotypes,
              (std::vector<std::string>{ref + " 0.000000 ref", withBases(ref, {{105, 'T'}}) + " 0.000000"}));

    // Two variant positions linked (C,G) 6 times and (T,A) 5 times, neither
    // the reference's: scores 6 and 5, in that order after the reference.
    std::vector<ReadClip> two;
    const std::string cg = withBases(ref, {{104, 'C'}, {120, 'G'}}), ta = withBases(ref, {{104, 'T'}, {120, 'A'}});
    for (int i = 0; i < 5; ++i) two.push_back(m.make(100, "40M", ta));
    for (int i = 0; i < 6; ++i) two.push_back(m.make(100, "40M", cg));
    const Assembled linked = assembleReads(two);
    EXPECT_EQ(linked.haplotypes,
              (std::vector<std::string>{ref + " 0.000000 ref", cg + " 6.000000", ta + " 5.000000"}));
    EXPECT_EQ(linked.err, "");

    // Any debug flag without 4: only the coverage by colour.
    EXPECT_EQ(assembleReads(two, 2).err, "Features covered by color:\n"
                                         "Features at chr1:104(A,13) T(5) C(6) \n"
                                         "Features at chr1:120(A,13) A(5) G(6) \n");
    // Verbose: the dumps, the haplotypes and the selection.
    const std::string verbose = assembleReads(two, 4).err;
    for (const char* line : {"Features at chr1:104(A,13) T(5) C(6) \n", "0:104_T+1:120_A+(5)\n",
                             "0:104_C+1:120_G+(6)\n", "total haplotype: 3 \n", "select 3 haplotypes\n"})
        EXPECT_NE(verbose.find(line), std::string::npos) << line << " in\n" << verbose;

    // No colour kept: no haplotype, singles included.
    FeatureGraphSettings none;
    none.fg_max_haplotype = 0;
    EXPECT_EQ(assembleReads(two, 0, none).haplotypes.size(), 1u);
}

} // namespace
