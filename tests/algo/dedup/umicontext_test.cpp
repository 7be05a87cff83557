// The UMI context of duplicate marking: initialisation with and without
// models, engine copies, the statistics and their printed form, the
// reference window, and the records of read families (names, tags,
// representatives, duplicates, duplex strands, thread-count independence).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../umi/UmiFixtures.h"
#include "TestUtil.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/base/umi.h"
#include "algo/umi/group/BarcodeECC.h"
#include "algo/umi/model/UmiModel.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamAux.h"
#include "readdata/ref/FAHandle.h"

using umitest::ReadSet;
using umitest::ReadSpec;

namespace {

// Runs UmiContext on small hand-built families and checks the records, tags, counters and debug
// text that come out. A ReadSpec made here becomes a Read in a ReadSet, reads are grouped into
// paired or single clusters, and consensusClusters turns these into a queue of BAM records held by
// Output. Models, tag and eccDist are set on the context before init, which creates the callers
// and the barcode model from them. Settings such as rmdup, min_reads and debug are also changed
// after init and still count for the next call.
ReadSpec spec(const std::string& name, int flag, int32_t pos, const std::string& umi, const std::string& bases,
              int32_t mpos = -1)
{
    ReadSpec s;
    s.name = name;
    s.flag = flag;
    s.pos = pos;
    // One match run as long as the bases, so ten bases give "10M" and the two cannot disagree.
    s.cigar = std::to_string(bases.size()) + "M";
    s.bases = bases;
    s.umi = umi;
    // Without a mate position the mate fields keep their ReadSpec defaults. With one, the mate is
    // put on contig 0.
    if (mpos >= 0) {
        s.mtid = 0;
        s.mpos = mpos;
    }
    return s;
}

std::string tagText(const bam1_t* b, const char t[2])
{
    const uint8_t* p = bam_find_tag(b, t);
    return p ? bam_tag_string(p) : std::string("<none>");
}

// Owns the queued records and destroys them when it goes out of scope. Record pointers taken from
// q are valid only while this object lives.
struct Output {
    ConsensusOutput q;
    ~Output()
    {
        for (auto& [b, rg] : q) bam_destroy(b);
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> n;
        for (const auto& [b, rg] : q) n.push_back(bam_qname(b));
        return n;
    }
};

// One model for every test: building its tables is the slow part, and a
// model is only read once built.
std::shared_ptr<UMI_MODEL::UMIBaseErrorModel> baseModel(const UMIParam&)
{
    // The lambda runs on the first call only, and the argument is ignored: every context shares a
    // model built from default parameters, whatever tag it sets.
    static const std::shared_ptr<UMI_MODEL::UMIBaseErrorModel> model = [] {
        auto m = std::make_shared<UMI_MODEL::UMIBaseErrorModel>(UMIParam(), "UMIBaseErrorModel");
        // This rate is what InitWithModels later sees as a quality: -10 * log10(0.001) = 30.
        const double rate[1] = {1e-3};
        m->setModelParams(rate, 1);
        return m;
    }();
    return model;
}

TEST(UmiContext, InitWithoutModelsOrTag)
{
    UmiContext ctx(nullptr);
    EXPECT_EQ(ctx.param.err_model_mode, 1);
    EXPECT_EQ(ctx.param.min_base_qual, 10);
    EXPECT_EQ(ctx.param.err_model_train_min_base_qual, 25);
    EXPECT_EQ(ctx.eccDist, 1);
    EXPECT_EQ(ctx.polishMode, 1);
    // The defaults are checked before init because init may change the parameters. With the tag
    // cleared there is no barcode model, and without a base model no caller.
    ctx.param.umi_tag.clear();
    ctx.init();
    EXPECT_FALSE(ctx.caller);
    EXPECT_FALSE(ctx.duplexCaller);
    EXPECT_FALSE(ctx.barcodeModel);
    EXPECT_EQ(ctx.param.duplex, 0);
}

// The same two models are given twice, first without and then with a UMI tag, so the tag alone
// decides whether duplex calling stays on.
TEST(UmiContext, InitWithModels)
{
    {
        // A duplex model without a UMI tag is dropped.
        UmiContext ctx(nullptr);
        ctx.param.umi_tag.clear();
        ctx.baseModel = baseModel(ctx.param);
        ctx.duplexBaseModel = baseModel(ctx.param);
        ctx.init();
        EXPECT_TRUE(ctx.caller);
        EXPECT_FALSE(ctx.duplexBaseModel);
        EXPECT_FALSE(ctx.duplexCaller);
        EXPECT_EQ(ctx.param.duplex, 0);
    }
    {
        UmiContext ctx(nullptr);
        ctx.param.umi_tag = "XR";
        // The barcode model is expected even at distance 0, so its creation hangs on the tag and
        // not on this setting.
        ctx.eccDist = 0;
        ctx.baseModel = baseModel(ctx.param);
        ctx.duplexBaseModel = baseModel(ctx.param);
        ctx.init();
        EXPECT_TRUE(ctx.caller);
        EXPECT_TRUE(ctx.duplexCaller);
        EXPECT_TRUE(ctx.barcodeModel);
        EXPECT_EQ(ctx.param.duplex, 1);
        EXPECT_EQ(ctx.param.pre_umi_error_rate, 30); // from the duplex model's rate 1e-3
        // The strand and duplex callers have separate parameter sets, and the rate taken from the
        // duplex model goes only into the first.
        EXPECT_EQ(ctx.duplexParam.pre_umi_error_rate, 255);
        // The copy shares the caller instead of building its own, hence equal pointers.
        auto copy = ctx.copyForEngine();
        EXPECT_TRUE(copy->isCopy);
        EXPECT_EQ(copy->caller.get(), ctx.caller.get());
        copy.reset();
        EXPECT_TRUE(ctx.caller); // the owner's parts outlive the copy
    }
}

TEST(UmiContext, StatisticsPrint)
{
    // Zero observations must print nothing, so no rate is divided by zero. In the second case
    // 5/100 gives 0.05 and 2/100 gives 0.02, and the insertion rate appears as 0 because deletions
    // were seen. In the third neither was seen and both are left out, while necc[2] gets a line
    // because it is not zero.
    struct Case {
        int64_t nobs, nsub, nins, ndel;
        std::map<int32_t, int64_t> sizes;
        int64_t necc2;
        std::string file, err;
    } cases[] = {
        {0, 0, 0, 0, {}, 0, "", ""},
        {100, 5, 0, 2, {{1, 3}, {4, 1}}, 0, "group size histogram:\n1\t3\n4\t1\n",
         "consensus stat: nobs 100 nsub 5 sub rate 0.05 nins 0 ins rate 0 ndel 2 del rate 0.02\n"},
        {10, 1, 0, 0, {}, 7, "", "consensus stat: nobs 10 nsub 1 sub rate 0.1\nnecc[2] = 7\n"},
    };
    for (const Case& c : cases) {
        UmiConsensusStats s;
        s.strand.baseObservations = c.nobs;
        s.strand.baseDisagreements = c.nsub;
        s.strand.insertionObservations = c.nins;
        s.strand.deletionObservations = c.ndel;
        s.groupSize = c.sizes;
        s.necc[2] = c.necc2;
        std::FILE* f = std::tmpfile();
        std::FILE* e = std::tmpfile();
        // The histogram goes to the first stream and the rates and corrections to the second.
        s.print(f, e);
        auto text = [](std::FILE* x) {
            // The stream was just written, so it must be rewound before reading. The loop ends
            // when fread returns 0, and closing the file also removes it.
            std::rewind(x);
            std::string t;
            char buf[256];
            while (size_t n = std::fread(buf, 1, sizeof buf, x)) t.append(buf, n);
            std::fclose(x);
            return t;
        };
        EXPECT_EQ(text(f), c.file);
        EXPECT_EQ(text(e), c.err);
    }
    UmiConsensusStats a, b;
    a.groupSize[2] = 1;
    b.groupSize[2] = 2;
    b.duplexStat[31] = 1;
    b.duplex.baseObservations = 4;
    // Merging adds counts key by key: size 2 becomes 1 + 2 = 3, and key 31, which a lacked, is
    // created.
    a.merge(b);
    EXPECT_EQ(a.groupSize[2], 3);
    EXPECT_EQ(a.duplexStat[31], 1);
    EXPECT_EQ(a.duplex.baseObservations, 4);
}

TEST(UmiContext, ReferenceWindow)
{
    testutil::TempDir dir("pel_umictx");
    ASSERT_FALSE(dir.path().empty());
    const std::string fa = dir.file("ref.fa");
    {
        std::ofstream o(fa);
        // The contig is 30 A's and then 30 C's, so a window that is off by one base at position 30
        // shows a wrong letter.
        o << ">c1\n" << std::string(30, 'A') << std::string(30, 'C') << "\n";
        std::ofstream i(fa + ".fai");
        // The index columns are name, length 60, offset 4 (just after ">c1" and its newline), 60
        // bases per line and 61 bytes per line with the newline. They must match the FASTA text
        // written above.
        i << "c1\t60\t4\t60\t61\n";
    }
    FAHandle ref(fa.c_str());
    UmiContext ctx(nullptr);
    ctx.name = "Dedup";
    // The window is widened by 10 on both sides and clamped to the contig. Here 5 - 10 becomes 0
    // and 20 + 10 gives 30; below, 40 to 55 gives 30 to 65, cut to 60.
    ctx.loadReferenceWindow(ref, "c1", 5, 20);
    EXPECT_EQ(ctx.refStart, 0);
    EXPECT_EQ(ctx.refEnd, 30);
    EXPECT_EQ(std::string(ctx.refBases.begin(), ctx.refBases.end()), std::string(30, 'A'));
    ctx.loadReferenceWindow(ref, "c1", 40, 55); // runs past the end
    EXPECT_EQ(ctx.refStart, 30);
    EXPECT_EQ(ctx.refEnd, 60);
    EXPECT_EQ(ctx.refBases.size(), 30u);
    // An empty range must also clear the bases and end left by the call before, or stale reference
    // would stay in use.
    ctx.loadReferenceWindow(ref, "c1", 9, 9);
    EXPECT_TRUE(ctx.refBases.empty());
    EXPECT_EQ(ctx.refEnd, 0);
    try {
        ctx.loadReferenceWindow(ref, "c9", 10, 20);
        FAIL() << "an unknown contig was read";
    } catch (const RuntimeError& e) {
        // Messages use 1-based inclusive positions: 10 to 20 widens to 0 to 30 and is printed as
        // 1-30.
        EXPECT_NE(std::string(e.what()).find("c9:1-30"), std::string::npos) << e.what();
    }
}

TEST(UmiContext, RepresentativesWithoutACaller)
{
    UmiContext ctx(nullptr);
    ctx.polishMode = 0;
    ctx.param.umi_tag.clear();
    ctx.init();
    ReadSet rs;
    std::vector<PairedReadCluster> pairs(1);
    pairs[0].barcode = "bc";
    // The pair q2 goes in first, so q1 can come out first only through the name comparison, not
    // through input order.
    for (const char* n : {"q2", "q1"}) {
        Read* a = rs.add(spec(n, 0x61, 100, "", "ACGTACGTAC", 300));
        Read* b = rs.add(spec(n, 0x91, 300, "", "ACGTACGTAC", 100));
        pairs[0].reads.push_back({a, b});
    }
    pairs[0].scores = {5, 5}; // a tie: the name decides
    std::vector<SingleReadCluster> singles;
    // All four reads start in the set. The two of q1 are taken out as representatives, and the two
    // of q2 remain.
    std::set<Read*> readSet(rs.list.begin(), rs.list.end());
    Output out;
    ctx.consensusClusters(pairs, singles, 0, 0, 1000, readSet, out.q, nullptr);
    ASSERT_EQ(out.q.size(), 4u);
    EXPECT_EQ(out.names(), (std::vector<std::string>{"q1", "q1", "q2", "q2"}));
    EXPECT_EQ(out.q[0].first->flag & BAM_FDUP, 0);
    EXPECT_EQ(out.q[2].first->flag & BAM_FDUP, BAM_FDUP);
    // XZ holds the family size, here two pairs, and MI repeats the cluster's barcode on
    // representatives and duplicates alike.
    EXPECT_EQ(tagText(out.q[0].first, "XZ"), "2");
    for (const auto& [b, rg] : out.q) EXPECT_EQ(tagText(b, "MI"), "bc");
    EXPECT_EQ(readSet.size(), 2u); // the representatives left the set
}

// Context with a strand caller and a UMI tag but no duplex model. The distance is 0, unlike the
// thread test, where 1 lets similar UMIs join. gtest builds a new fixture for each test, so the
// statistics start at zero.
struct UmiFamilies : testing::Test {
    UmiContext ctx{nullptr};
    void SetUp() override
    {
        ctx.polishMode = 0;
        ctx.param.umi_tag = "XR";
        ctx.eccDist = 0;
        ctx.baseModel = baseModel(ctx.param);
        ctx.init();
    }
};

TEST_F(UmiFamilies, SingleFamilyNamesTagsAndDuplicates)
{
    ReadSet rs;
    std::vector<SingleReadCluster> singles(1);
    for (const char* n : {"r3", "r1", "r2"}) singles[0].reads.push_back(rs.add(spec(n, 0, 100, "GATT", "ACGTACGT")));
    std::vector<PairedReadCluster> pairs;
    // The set is empty here: the members are taken from the clusters.
    std::set<Read*> readSet;
    Output out;
    ctx.consensusClusters(pairs, singles, 0, 0, 1000, readSet, out.q, nullptr);
    ASSERT_EQ(out.q.size(), 4u);
    // The name is built from the UMI and the smallest read name, although r3 was added first. The
    // three members follow, all marked as duplicates.
    EXPECT_EQ(out.names()[0], "UMI-GATT-r1");
    const bam1_t* c = out.q[0].first;
    EXPECT_EQ(tagText(c, "MI"), "GATT");
    EXPECT_EQ(tagText(c, "XZ"), "3");
    EXPECT_EQ(c->flag & BAM_FDUP, 0);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(out.q[i].first->flag & BAM_FDUP, BAM_FDUP);
    // One family of size 3 was counted. The at call throws if that size is missing, which fails
    // the test as well.
    EXPECT_EQ(ctx.stats.groupSize.at(3), 1);
    EXPECT_GT(ctx.stats.strand.baseObservations, 0);
}

TEST_F(UmiFamilies, SmallFamiliesGetNoConsensus)
{
    // Two reads are fewer than this minimum, so no UMI- record is made. Both reads are still
    // written, with the duplicate flag and the family's MI tag.
    ctx.param.min_reads = 3;
    ReadSet rs;
    std::vector<SingleReadCluster> singles(1);
    for (const char* n : {"r1", "r2"}) singles[0].reads.push_back(rs.add(spec(n, 0, 100, "GATT", "ACGTACGT")));
    std::vector<PairedReadCluster> pairs;
    std::set<Read*> readSet;
    Output out;
    ctx.consensusClusters(pairs, singles, 0, 0, 1000, readSet, out.q, nullptr);
    EXPECT_EQ(out.names(), (std::vector<std::string>{"r1", "r2"}));
    for (const auto& [b, rg] : out.q) {
        EXPECT_EQ(b->flag & BAM_FDUP, BAM_FDUP);
        EXPECT_EQ(tagText(b, "MI"), "GATT");
    }
}

TEST_F(UmiFamilies, OverlappingPairBecomesOneUnpairedRecord)
{
    ReadSet rs;
    std::vector<PairedReadCluster> pairs(1);
    for (const char* n : {"p1", "p2"}) {
        // The mates cover 100 to 110 and 104 to 114, so they share six bases and are merged into
        // one record.
        Read* a = rs.add(spec(n, 0x63, 100, "GATT", "ACGTACGTAC", 104));
        Read* b = rs.add(spec(n, 0x93, 104, "GATT", "ACGTACGTAC", 100));
        pairs[0].reads.push_back({a, b});
    }
    std::vector<SingleReadCluster> singles;
    std::set<Read*> readSet;
    Output out;
    // Leaves the members out of the output, so the consensus is the only record.
    ctx.rmdup = 1;
    ctx.consensusClusters(pairs, singles, 0, 0, 1000, readSet, out.q, nullptr);
    ASSERT_EQ(out.q.size(), 1u);
    const bam1_t* c = out.q[0].first;
    // The mask covers the paired, proper pair, mate unmapped, mate reverse, first, second and
    // duplicate bits. The merged record has no mate, so none may stay set, and the mate contig and
    // MC tag must go too.
    EXPECT_EQ(c->flag & 0x4eb, 0);
    EXPECT_EQ(c->mtid, -1);
    EXPECT_EQ(tagText(c, "MC"), "<none>");
}

TEST_F(UmiFamilies, RecordsOutsideTheEmitRangeAreDropped)
{
    ReadSet rs;
    std::vector<SingleReadCluster> singles(2);
    // Start 50 lies before the range and 150 inside it, so the first family loses its consensus as
    // well as its member.
    singles[0].reads.push_back(rs.add(spec("a", 0, 50, "GATT", "ACGT")));
    singles[1].reads.push_back(rs.add(spec("b", 0, 150, "CCAA", "ACGT")));
    std::vector<PairedReadCluster> pairs;
    std::set<Read*> readSet;
    Output out;
    ctx.consensusClusters(pairs, singles, 100, 100, 200, readSet, out.q, nullptr);
    EXPECT_EQ(out.names(), (std::vector<std::string>{"UMI-CCAA-b", "b"})); // the consensus, then its member
}

TEST_F(UmiFamilies, DebugTextOfTheFamilies)
{
    // Debug levels ending in 1 (from 11) print each family's reads and its
    // records after the fix-ups; positions are 0-based.
    const std::string pairText = "cluster UMI-GATT 0 (2):\n"
                                 "p1\t100\t99\t10M\t300\t147\t10M\n"
                                 "p2\t100\t99\t10M\t300\t147\t10M\n"
                                 "+UMI-GATT-p1\t100\t99\t10M\t300\t147\t10M\n\n";
    const std::string overlapText = "cluster UMI-GATT 0 (1):\n"
                                    "q1\t100\t99\t10M\t104\t147\t10M\n"
                                    "+UMI-GATT-q1\t100\t0\t14M\n\n";
    // A single family lists its reads, sorted by name, and has no plus line.
    const std::string singleText = "cluster UMI-GATT 0 (2):\n"
                                   "r1\t100\t0\t8M\n"
                                   "r2\t100\t0\t8M\n\n";
    struct Case {
        // Levels 11 and 21 print. Level 1 ends in 1 but is below 11, 10 does not end in 1, and 0
        // is off, so these three expect empty text.
        int32_t debug;
        const char* family;
        std::string expected;
    } cases[] = {
        {11, "pairs", pairText}, {11, "overlap", overlapText}, {21, "single", singleText},
        {1, "pairs", ""},        {10, "single", ""},          {0, "overlap", ""},
    };
    for (const Case& c : cases) {
        ctx.param.debug = c.debug;
        ReadSet rs;
        std::vector<PairedReadCluster> pairs;
        std::vector<SingleReadCluster> singles;
        const std::string family = c.family;
        if (family == "single") {
            singles.resize(1);
            for (const char* n : {"r2", "r1"}) singles[0].reads.push_back(rs.add(spec(n, 0, 100, "GATT", "ACGTACGT")));
        } else {
            pairs.resize(1);
            const bool overlap = family == "overlap";
            const int32_t mpos = overlap ? 104 : 300;
            // Names are added in reverse order, p2 before p1, to show that the printed order comes
            // from sorting.
            for (const char* n : overlap ? std::vector<const char*>{"q1"} : std::vector<const char*>{"p2", "p1"}) {
                Read* a = rs.add(spec(n, 0x63, 100, "GATT", "ACGTACGTAC", mpos));
                Read* b = rs.add(spec(n, 0x93, mpos, "GATT", "ACGTACGTAC", 100));
                pairs[0].reads.push_back({a, b});
            }
        }
        std::set<Read*> readSet;
        Output out;
        ctx.rmdup = 1;
        testing::internal::CaptureStderr();
        ctx.consensusClusters(pairs, singles, 0, 0, 1000, readSet, out.q, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.debug << " " << c.family;
        // Records must be produced at every debug level, so the setting affects the printing only.
        EXPECT_FALSE(out.q.empty());
    }
}

// Like UmiFamilies, but with a duplex model as well, which makes init switch duplex calling on.
// With rmdup set, the output holds consensus records and no members.
struct UmiDuplex : testing::Test {
    UmiContext ctx{nullptr};
    void SetUp() override
    {
        ctx.polishMode = 0;
        ctx.rmdup = 1;
        ctx.param.umi_tag = "XR";
        ctx.eccDist = 0;
        ctx.baseModel = baseModel(ctx.param);
        ctx.duplexBaseModel = baseModel(ctx.param);
        ctx.init();
    }
    // Builds one paired family from the given UMIs, one read pair per entry, with the first UMI on
    // the left mate and the second on the right. Pairs are named d0, d1 and so on. The clusters
    // are local, so a second call sees only its own pairs, although rs keeps the reads of both.
    Output run(const std::vector<std::pair<std::string, std::string>>& umis)
    {
        std::vector<PairedReadCluster> pairs(1);
        int i = 0;
        for (const auto& [u1, u2] : umis) {
            const std::string n = 'd' + std::to_string(i++);
            Read* a = rs.add(spec(n, 0x63, 100, u1, "ACGTACGTAC", 300));
            Read* b = rs.add(spec(n, 0x93, 300, u2, "ACGTACGTAC", 100));
            pairs[0].reads.push_back({a, b});
        }
        std::vector<SingleReadCluster> singles;
        std::set<Read*> readSet;
        Output out;
        ctx.consensusClusters(pairs, singles, 0, 0, 1000, readSet, out.q, nullptr);
        return out;
    }
    ReadSet rs;
};

TEST_F(UmiDuplex, OneStrandKeepsItsStrandConsensus)
{
    // The digit after the dash names the strand. Both pairs are on strand 0, so XZ reads "2,0",
    // and the name keeps the suffix -D0 because no duplex step followed.
    Output out = run({{"GATT-0", "GATT-0"}, {"GATT-0", "GATT-0"}});
    ASSERT_EQ(out.q.size(), 2u);
    EXPECT_EQ(out.names()[0], "UMI-GATT-d0-D0");
    EXPECT_EQ(tagText(out.q[0].first, "XZ"), "2,0");
    EXPECT_EQ(ctx.stats.duplexStat.at(1), 1);
}

TEST_F(UmiDuplex, BothStrandsMakeADuplexConsensus)
{
    // With one pair on each strand the two strand results are combined: the -D suffix disappears
    // and XZ gives one count per strand.
    Output out = run({{"GATT-0", "GATT-0"}, {"GATT-1", "GATT-1"}});
    ASSERT_EQ(out.q.size(), 2u); // one per mate
    EXPECT_EQ(out.names()[0], "UMI-GATT-d0");
    EXPECT_EQ(tagText(out.q[0].first, "XZ"), "1,1");
    EXPECT_EQ(ctx.stats.duplexStat.at(2), 1);
    EXPECT_GT(ctx.stats.duplex.baseObservations, 0);
}

TEST_F(UmiDuplex, UnreadableStrandDigitsJoinTheThirdGroup)
{
    Output out = run({{"GATT-0", "GATT-0"}, {"GATT-3", "GATT-3"}});
    ASSERT_FALSE(out.q.empty());
    // Digit 3 is neither 0 nor 1. It stands on both mates but is counted once, for the pair, and
    // the group's suffix is -D2 because groups count from 0.
    EXPECT_EQ(ctx.stats.badStrandDigit, 1);
    EXPECT_EQ(ctx.stats.duplexStat.at(3), 1);
    EXPECT_NE(out.names()[0].find("-D2"), std::string::npos);
}

// A strand caller whose strand-1 call yields nothing, or one merged record.
struct StrandCaller : UMIConsensusCaller {
    using UMIConsensusCaller::UMIConsensusCaller;
    bool dropStrand1 = false;
    int callOverlap(const std::string& name, ConsensusWindow window, const std::vector<std::pair<Read*, Read*>>& pairs,
                    int mode, std::deque<bam1_t*>& out, ConsensusCounts& stats,
                    std::vector<ConsensusTrace>* traces) const override
    {
        // The strand is known only from the end of the name. The length test must come first: for
        // a shorter name size() - 3 would wrap round and compare would throw.
        const bool strand1 = name.size() > 3 && name.compare(name.size() - 3, 3, "-D1") == 0;
        if (strand1 && dropStrand1) {
            // The traces are emptied along with the result, so that no trace is left without a
            // record.
            if (traces) traces->clear();
            return 0;
        }
        // Mode 1 forces strand 1 into a single merged record, while strand 0 keeps the caller's
        // mode and gives one record per mate.
        return UMIConsensusCaller::callOverlap(name, window, pairs, strand1 ? 1 : mode, out, stats, traces);
    }
};

TEST_F(UmiDuplex, StrandCallsOfDifferentSizes)
{
    for (bool drop : {true, false}) {
        auto strandCaller = std::make_shared<StrandCaller>(ctx.param, ctx.baseModel.get(), nullptr);
        strandCaller->dropStrand1 = drop;
        // Replaces the caller that init made. It must come before run, which calls through this
        // pointer.
        ctx.caller = strandCaller;
        // Both passes use the same context, so the counters are reset to make the value 1 belong
        // to the current pass.
        ctx.stats = UmiConsensusStats();
        Output out = run({{"GATT-0", "GATT-0"}, {"GATT-1", "GATT-1"}});
        if (drop) {
            // Strand 1 gave nothing: strand 0's records are kept, not lost.
            ASSERT_EQ(out.q.size(), 2u);
            EXPECT_EQ(out.names()[0], "UMI-GATT-d0-D0");
            EXPECT_EQ(ctx.stats.duplexStat.at(1), 1);
        } else {
            // Two strand-0 records, one merged strand-1 record: one duplex group.
            ASSERT_EQ(out.q.size(), 1u);
            EXPECT_EQ(out.names()[0], "UMI-GATT-d0");
            EXPECT_EQ(ctx.stats.duplexStat.at(2), 1);
        }
    }
}

TEST(UmiContextThreads, RecordsDoNotDependOnTheThreadCount)
{
    // Builds context, reads, clusters and pool anew for each call, so the thread count is the only
    // difference between runs. It returns the records as text together with the number of
    // corrections at distance 1.
    auto runWith = [](int threads) {
        UmiContext ctx(nullptr);
        ctx.polishMode = 0;
        ctx.rmdup = 0;
        ctx.param.umi_tag = "XR";
        // Distance 1 lets GATA, one base away from GATT, join it. CCGG is too far from both and
        // stays a group of its own.
        ctx.eccDist = 1;
        ctx.baseModel = baseModel(ctx.param);
        ctx.init();
        ReadSet rs;
        std::vector<PairedReadCluster> pairs(700);
        const char* umis[] = {"GATT", "GATA", "CCGG"};
        for (size_t f = 0; f < pairs.size(); ++f) {
            // Each family gets its own key, counting up in input order.
            pairs[f].key = int32_t(f);
            for (int k = 0; k < 3; ++k) {
                const std::string n = 'f' + std::to_string(f) + "_" + std::to_string(k);
                const int32_t pos = int32_t(100 + f);
                std::string bases = "ACGTACGTACGTACGTACGT";
                // Puts a G at a place that moves with family and pair, so families do not all have
                // the same bases. Where the pattern already has a G, as at f + k = 2, nothing
                // changes.
                bases[size_t((f + k) % 20)] = 'G';
                Read* a = rs.add(spec(n, 0x63, pos, umis[k], bases, pos + 300));
                Read* b = rs.add(spec(n, 0x93, pos + 300, umis[k], bases, pos));
                pairs[f].reads.push_back({a, b});
            }
        }
        std::vector<SingleReadCluster> singles;
        std::set<Read*> readSet(rs.list.begin(), rs.list.end());
        Output out;
        thread_coop pool;
        for (int i = 0; i < threads; ++i) pool.add_thread([] {});
        // With one thread no pool is passed, so that run takes the path without a pool and serves
        // as the reference.
        ctx.consensusClusters(pairs, singles, 0, 0, 100000, readSet, out.q, threads > 1 ? &pool : nullptr);
        pool.join();
        std::vector<std::string> text;
        for (const auto& [b, rg] : out.q) {
            char buf[4096];
            // Dumping each record as text makes the comparison cover its contents, not just its
            // name.
            bam_dump(b, buf, sizeof buf, 2, nullptr, 0);
            text.push_back(buf);
        }
        return std::make_pair(text, ctx.stats.necc[1]);
    };
    const auto one = runWith(1);
    const auto eight = runWith(8);
    // GATA joins GATT: two sub-families of two records each, six duplicates.
    EXPECT_EQ(one.first.size(), 700u * 4 + 700u * 6);
    // In each of the 700 families the GATA pair has two reads to correct, 700 * 2 = 1400. The 7000
    // records above are two groups with two mates each, 4, plus three pairs of duplicates, 6, per
    // family.
    EXPECT_EQ(one.second, 1400); // one correction per read of the merged pair
    // The vectors are compared element by element, so the order of the records must match as well
    // as their text.
    EXPECT_EQ(one.first, eight.first);
    EXPECT_EQ(one.second, eight.second);
}

} // namespace
