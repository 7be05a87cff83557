// GVCF reference blocks of the caller engine: GQ band lists, blocks cut by
// band, gap and record, the shard's leading and trailing blocks; and the
// indel-informativeness test of the assembly caller's reference confidence.
// A caller without output captures the records its engine would write.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/ReadSource.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "base/LogSpace.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/Contig.h"
#include "readdata/ref/FAHandle.h"

namespace {

TEST(GQBands, ParseAndRefuse)
{
    std::vector<int> b;
    ASSERT_TRUE(parseGQBands(b, kDefaultGQBands));
    ASSERT_EQ(b.size(), 65u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[58], 59);
    EXPECT_EQ(std::vector<int>(b.begin() + 59, b.end()), (std::vector<int>{60, 70, 80, 90, 99, INT_MAX}));

    struct Case {
        const char* text;
        std::vector<int> bands;
    };
    const Case ok[] = {
        {"20,40", {20, 40, INT_MAX}},
        {"60-99/10", {60, 70, 80, 90, INT_MAX}},
        {"1-3,10-12", {1, 2, 10, 11, INT_MAX}}, // 2 is the lower edge of [2, 10)
        {"5-20/7", {5, 12, 19, INT_MAX}},
        {"7,2147483647", {7, INT_MAX}},
    };
    for (const Case& c : ok) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(parseGQBands(b, c.text));
        EXPECT_EQ(b, c.bands);
    }
    for (const char* bad : {"0-10", "10,5", "5,5", "1-60/0", "1-60,", "", ",5", "20x", "1-60/", "-5", "5-5",
                            "3-1", "1-2147483647", "99999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseGQBands(b, bad));
        EXPECT_TRUE(b.empty());
    }
}

char kName[] = "TestCaller";
char* kArgv[] = {kName, nullptr};

class Caller : public VariantCallAlgo {
public:
    class Engine : public VariantCallAlgo::Engine {
    public:
        using VariantCallAlgo::Engine::Engine;
        void exec(uint32_t, uint32_t) override {}
        // A block's REF points into storage reused after the write: kept as text.
        void writeRecord(VCFRecord& r) override
        {
            written.push_back(r);
            refs.emplace_back(r.ref.data, size_t(r.ref.len));
        }
        std::vector<VCFRecord> written;
        std::vector<std::string> refs;
    };
    explicit Caller(const AlgoContext& ctx) : VariantCallAlgo(ctx, 1, kArgv) {}
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }
};

// One diploid sample; a shard [start, end) of a contig of 1000 bases.
struct Blocks {
    AlgoContext ctx;
    Contig contig{"chr1", 0, 1000};
    std::unique_ptr<Caller> caller;
    std::unique_ptr<Caller::Engine> engine;
    std::string bases = std::string(1000, 'A');

    Blocks(uint32_t start, uint32_t end)
    {
        initLog10Cache<double>(64);
        caller = std::make_unique<Caller>(ctx);
        caller->samples = {"S1"};
        caller->inputSampleOf = caller->outputSampleOf = {0};
        caller->emit_mode = kEmitGvcf;
        (void)parseGQBands(caller->gq_bands, kDefaultGQBands);
        ctx.shard.contig = "chr1";
        ctx.shard.start = start;
        ctx.shard.end = end;
        ctx.contig = &contig;
        engine.reset(static_cast<Caller::Engine*>(caller->newEngine(ctx)));
        engine->begin();
    }
    // Positions from s on, one GQ each (hom-ref best, het 0.1 * GQ below).
    void add(int32_t s, const std::vector<int>& gqs, int depth = 7)
    {
        std::vector<double> lk;
        for (int g : gqs) lk.insert(lk.end(), {0.0, -g / 10.0, -g / 10.0 - 3});
        std::vector<int32_t> dp(gqs.size(), depth);
        engine->addRefSites(s, s + int32_t(gqs.size()), bases.data() + s, dp.data(), lk.data(), 2);
    }
    void record(int pos, int len)
    {
        std::vector<SampleLikelihoods> sl(1);
        sl[0].log10GLs = {-3, 0, -3};
        const std::vector<VcfAllele> alts = {VcfAllele{"C", 1}};
        engine->outputVariant("chr1", pos, VcfAllele{bases.data() + pos, len}, alts, sl, nullptr, 30, nullptr,
                              nullptr, 0, 1000, bases.data(), {});
    }
    // "start-end:GQ" of the written blocks (1-based, END inclusive) and records.
    std::string lines() const
    {
        std::string out;
        for (const VCFRecord& r : engine->written) {
            out += out.empty() ? "" : " ";
            if (r.alts.size() == 1 && r.alts[0].data == nonRefAllele.data)
                out += std::to_string(r.pos + 1) + "-" + r.info.find("END")->second[0] + ":" +
                       r.format.find("S1")->second.find("GQ")->second[0];
            else
                out += "rec" + std::to_string(r.pos + 1);
        }
        return out;
    }
};

std::string span(const GQBlock& b)
{
    return std::to_string(b.start) + "-" + std::to_string(b.end) + "[" + std::to_string(b.gqLow) + "," +
           std::to_string(b.gqHigh) + ")";
}

TEST(GvcfBlocks, GQOfAPosition)
{
    struct Case {
        double gap; // log10 units between the best and the second likelihood
        int gq;
    };
    for (const Case& c : {Case{1.0, 10}, Case{10.0, 99}, Case{0.95, 9}, Case{9.95, 99}, Case{0, 0}}) {
        SCOPED_TRACE(c.gap);
        Blocks f(0, 500);
        const std::vector<double> lk = {-c.gap, 0.0, -20.0};
        const int32_t dp = 3;
        f.engine->addRefSites(10, 11, f.bases.data(), &dp, lk.data(), 2);
        const GQBlock& t = f.engine->trailingBlock();
        ASSERT_EQ(t.GQs.size(), 1u);
        EXPECT_EQ(t.GQs[0], c.gq);
        EXPECT_EQ(t.minPL, (std::vector<int32_t>{int32_t(std::lround(10 * c.gap)), 0, 200}));
    }
}

TEST(GvcfBlocks, CutByBandGapAndRecord)
{
    // The first block of the shard is held back as its leading block.
    Blocks f(0, 500);
    f.add(10, {15, 15, 45, 45, 65, 68, 61});
    EXPECT_EQ(span(f.engine->leadingBlock()), "10-12[15,16)");
    EXPECT_EQ(f.lines(), "13-14:45");
    EXPECT_EQ(span(f.engine->trailingBlock()), "14-17[60,70)");
    // A gap ends the block even in the same band.
    f.add(20, {62});
    EXPECT_EQ(f.lines(), "13-14:45 15-17:61");
    // Overlapping reports are trimmed; the record cuts the block, and
    // reports inside its span are skipped.
    f.add(19, {62, 63, 63});
    f.record(23, 3);
    f.add(24, {50, 50});    // inside the record
    f.add(25, {50, 50, 50}); // 26 onwards are behind it
    EXPECT_EQ(f.lines(), "13-14:45 15-17:61 21-22:62 rec24");
    EXPECT_EQ(span(f.engine->trailingBlock()), "26-28[50,51)");
    f.record(28, 1);
    EXPECT_EQ(f.lines(), "13-14:45 15-17:61 21-22:62 rec24 27-28:50 rec29");
    EXPECT_EQ(f.engine->trailingBlock().start, 29); // behind the record
    EXPECT_EQ(f.engine->trailingBlock().end, 28);

    // Mid-contig the open block goes to the writer unwritten.
    f.add(40, {99, 99});
    (void)f.engine->done();
    EXPECT_EQ(f.lines(), "13-14:45 15-17:61 21-22:62 rec24 27-28:50 rec29");
    EXPECT_EQ(span(f.engine->trailingBlock()), "40-42[99,2147483647)");
}

TEST(GvcfBlocks, RecordInsideALongerOneKeepsBlocksBehindTheLonger)
{
    // A 20-base deletion at 100 and an SNV inside it at 105: reference sites
    // up to the deletion's end belong to no block.
    Blocks f(0, 500);
    f.record(100, 20);
    f.record(105, 1);
    f.add(106, std::vector<int>(30, 50));
    f.record(200, 1);
    EXPECT_EQ(f.lines(), "rec101 rec106 121-136:50 rec201");
}

TEST(GvcfBlocks, ShardEdges)
{
    struct Case {
        const char* what;
        uint32_t start, end;
        bool report, record;
        std::string lines, head, tail;
        int32_t at = 100; // where the three reported sites begin
    };
    const Case cases[] = {
        // A shard's only block continues into the next shard: both edges.
        {"only block, mid-contig", 0, 500, true, false, "", "100-100[-1,-1)", "100-103[30,31)"},
        // At the contig's end it can continue nowhere: it becomes the leading block.
        {"only block, contig end", 500, 1000, true, false, "", "600-603[30,31)", "603-603[-1,-1)", 600},
        {"no reports", 0, 500, false, false, "", "500-500[-1,-1)", "500-500[-1,-1)"},
        // A shard that starts with a record: an empty leading block there.
        {"record first", 0, 500, true, true, "rec91 101-103:30", "90-90[-1,-1)", "103-103[-1,-1)"},
        // Sites reported outside the shard (a region reaching over its
        // edges) are left to the neighbour: blocks stop at the shard's edges.
        {"sites past the shard's end", 0, 102, true, false, "", "100-100[-1,-1)", "100-102[30,31)"},
        {"sites before the shard's start", 101, 500, true, false, "", "101-101[-1,-1)", "101-103[30,31)"},
        {"sites outside the shard", 200, 500, true, false, "", "500-500[-1,-1)", "500-500[-1,-1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Blocks f(c.start, c.end);
        if (c.record) f.record(90, 1);
        if (c.report) f.add(c.at, {30, 30, 30});
        if (c.record) f.engine->flushBlock();
        (void)f.engine->done();
        EXPECT_EQ(f.lines(), c.lines);
        EXPECT_EQ(span(f.engine->leadingBlock()), c.head);
        EXPECT_EQ(span(f.engine->trailingBlock()), c.tail);
    }
}

TEST(GvcfBlocks, BlockRecordFields)
{
    Blocks f(0, 500);
    f.bases.replace(5, 3, "CGT");
    f.record(1, 1);
    f.add(5, {20, 22, 21}, 9);
    f.engine->flushBlock();
    ASSERT_EQ(f.engine->written.size(), 4u);
    const VCFRecord& r = f.engine->written[1];
    EXPECT_EQ(r.pos, 5);
    EXPECT_EQ(r.end, 6);
    EXPECT_EQ(f.engine->refs[1], "C");
    EXPECT_EQ(f.lines(), "rec2 6-6:20 7-7:22 8-8:21");
}

// The definition, position by position (quality 30 everywhere but where
// quals says otherwise).
std::vector<int32_t> bruteForce(const std::string& r, const std::vector<uint8_t>& q, const std::string& f, int m,
                                int n)
{
    const int lr = int(r.size()), lf = int(f.size()), e = std::min(lr, lf);
    std::vector<int32_t> out(size_t(n), -1);
    for (int i = 0; i < n; ++i) {
        if (i >= e || e - i <= m) continue;
        int b = 0;
        for (int k = i; k < e; ++k) b += r[k] != f[k] ? q[k] : 0;
        bool explained = false;
        for (int s = 1; s <= m; ++s) {
            int ins = 0, del = 0;
            for (int k = i; k < std::min(lr - s, lf); ++k) ins += r[k + s] != f[k] ? q[k + s] : 0;
            for (int k = i; k < std::min(lr, lf - s); ++k) del += r[k] != f[k + s] ? q[k] : 0;
            explained = explained || b >= ins || b >= del;
        }
        if (!explained) out[size_t(i)] = b;
    }
    return out;
}

std::vector<int32_t> informative(const std::string& read, const std::string& ref, int n, int m = 3,
                                 std::vector<uint8_t> q = {})
{
    if (q.empty()) q.assign(read.size(), 30);
    std::vector<int32_t> out;
    markIndelInformative(read.data(), q.data(), 0, int32_t(read.size()), ref.data(), 0, int32_t(ref.size()), m, n,
                         out);
    EXPECT_EQ(out.size(), 2u * size_t(n));
    out.resize(size_t(n));
    EXPECT_EQ(out, bruteForce(read, q, ref, m, n));
    return out;
}

TEST(RefConfidence, IndelInformativeReads)
{
    const std::string unique = "ACGTTGCAGTCCATGACCGATTACGGATCAGT";
    const int n = int(unique.size());
    // A matching read is informative at its start, never within m of its end.
    const std::vector<int32_t> same = informative(unique, unique, n);
    EXPECT_EQ(same[0], 0);
    for (int i = n - 3; i < n; ++i) EXPECT_EQ(same[size_t(i)], -1);
    // A mismatch costs its quality in the baseline of the positions before it.
    std::string one = unique;
    one[20] = 'G';
    std::vector<uint8_t> q(unique.size(), 30);
    q[20] = 17;
    EXPECT_EQ(informative(one, unique, n, 3, q)[0], 17);
    // In a run a shift explains the bases as well: not informative.
    EXPECT_EQ(informative("AAAAAAAAAA", "AAAAAAAAAAAA", 6), std::vector<int32_t>(6, -1));
    // Too short to compare beyond the largest indel.
    EXPECT_EQ(informative("ACG", "ACGT", 3), std::vector<int32_t>(3, -1));
    // A read carrying a one-base deletion is explained by the shift on the
    // deletion's left; reads and references of other lengths, other m.
    const std::string deleted = unique.substr(0, 12) + unique.substr(13);
    EXPECT_EQ(informative(deleted, unique, 12)[11], -1);
    (void)informative(unique.substr(4), unique, 20, 5);
    (void)informative(unique, unique.substr(0, 20), 25, 2);
    (void)informative("ACGTACGTACGTTTTTGCA", "ACGTACGTACGTTTTGCAT", 19, 10);
}

// ---- the assembly caller's per-position reference confidence ----

// A read source that holds nothing: the engine under test is handed clips.
class NoReads : public ReadSource {
public:
    std::unique_ptr<ReadSource> clone(FAHandle*) const override { return std::make_unique<NoReads>(); }
    const std::vector<Contig>& contigs() const override { return none; }
    void setContig(const char*) override {}
    void fill(uint32_t, uint32_t) override {}
    size_t fetchNoCoor(size_t) override { return 0; }
    int64_t readsTaken() const override { return 0; }
    int64_t readCount() const override { return 0; }
    bool countsReads() const override { return false; }
    int checkContigs(const std::vector<Contig>&) const override { return 0; }
    std::vector<Contig> none;
};

struct SimRead {
    std::string bases;
    std::vector<char> quals;
    std::vector<uint32_t> cigar;
    Read read;
    SimRead(int pos, std::string b, std::vector<uint32_t> ops, const ReadGroup* rg, char q = 30)
        : bases(std::move(b)), quals(bases.size(), q), cigar(std::move(ops))
    {
        int span = 0;
        for (uint32_t c : cigar)
            if ((c & 0xf) == 0 || (c & 0xf) == 2) span += int(c >> 4);
        read.pos = pos;
        read.end = pos + span;
        read.bases = bases.data();
        read.quals = quals.data();
        read.l_qseq = int32_t(bases.size());
        read.cigar = cigar.data();
        read.n_cigar = int32_t(cigar.size());
        read.source = rg;
        read.mapq = 60;
    }
    ReadClip clip() const
    {
        ReadClip c;
        c.read = const_cast<Read*>(&read);
        c.qstart = 0;
        c.qend = read.l_qseq;
        c.rstart = uint32_t(read.pos);
        c.rend = uint32_t(read.end);
        return c;
    }
};

struct RefConf {
    AlgoContext ctx;
    Contig contig{"chrA", 0, 200000};
    NoReads reads;
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<Devivazuzo> hc;
    std::unique_ptr<Devivazuzo::Engine> engine;
    ReadGroup rg;
    std::string ref; // chrA [1000, 1200)

    RefConf()
    {
        initLog10Cache<double>(64);
        fa = std::make_unique<FAHandle>((std::string(PEL_SOURCE_DIR) + "/examples/ref.fa").c_str());
        ctx.reference = fa.get();
        ctx.reads = &reads;
        ctx.contig = &contig;
        ctx.shard.contig = "chrA";
        ctx.shard.start = 0;
        ctx.shard.end = 200000;
        char a0[] = "Devivazuzo", a1[] = "--emit_mode", a2[] = "gvcf", a3[] = "out.g.vcf.gz";
        char* argv[] = {a0, a1, a2, a3, nullptr};
        hc = std::make_unique<Devivazuzo>(ctx, 4, argv);
        hc->samples = {"S1"};
        hc->inputSampleOf = hc->outputSampleOf = {0};
        rg.sampleIndex = 0;
        engine.reset(static_cast<Devivazuzo::Engine*>(hc->newEngine(ctx)));
        ref.resize(200);
        EXPECT_EQ(fa->read("chrA", 1000, 1200, ref.data()), 200);
        engine->setWindow(1000, std::vector<char>(ref.begin(), ref.end()));
        engine->resizeWorkspace(200);
    }
    void compute(const std::vector<ReadClip>& clips) { engine->computeRefConfidence(1000, 1200, 1000, 1200, clips, 6, 10); }
};

uint32_t op(uint32_t len, uint32_t code) { return len << 4 | code; }

TEST(RefConfidence, ClipsDepthAndTheIndelCap)
{
    struct Case {
        const char* what;
        int length;  // bases of each read, from 1050
        int count;   // reads
        int depth;   // at 1055
        int indelReads;
    };
    const Case cases[] = {
        {"9 bases are too few", 9, 1, 0, 0},
        {"10 bases count", 10, 1, 1, 0}, // too short to be indel-informative
        {"50 reads", 60, 50, 50, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RefConf f;
        std::vector<std::unique_ptr<SimRead>> reads;
        std::vector<ReadClip> clips;
        for (int i = 0; i < c.count; ++i) {
            reads.push_back(std::make_unique<SimRead>(1050, f.ref.substr(50, size_t(c.length)),
                                                      std::vector<uint32_t>{op(uint32_t(c.length), 0)}, &f.rg));
            clips.push_back(reads.back()->clip());
        }
        f.compute(clips);
        EXPECT_EQ(f.engine->workspaceDepth(55), c.depth);
        EXPECT_EQ(f.engine->workspaceIndelCount(55), c.indelReads);
        EXPECT_EQ(f.engine->workspaceDepth(49), 0);
    }
    // 50 informative reads count as 40 against indels: the row becomes 40
    // times the indel row, below what the bases alone would give.
    RefConf f;
    std::vector<std::unique_ptr<SimRead>> reads;
    std::vector<ReadClip> clips;
    for (int i = 0; i < 50; ++i) {
        reads.push_back(std::make_unique<SimRead>(1050, f.ref.substr(50, 60), std::vector<uint32_t>{op(60, 0)}, &f.rg));
        clips.push_back(reads.back()->clip());
    }
    f.compute(clips);
    const double* row = f.engine->refConfidenceRow(55);
    const double* indel = f.hc->tables.row(256);
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(row[j], 40 * indel[j]) << j;
}

TEST(RefConfidence, DeletionsCountAsQuality30Mismatches)
{
    RefConf f;
    // 20M 3D 20M of bases too poor (quality 5) to count themselves.
    const std::string bases = f.ref.substr(50, 20) + f.ref.substr(73, 20);
    SimRead r(1050, bases, {op(20, 0), op(3, 2), op(20, 0)}, &f.rg, 5);
    f.compute({r.clip()});
    const double* row30 = f.hc->tables.row(30);
    for (int p = 60; p < 80; ++p) {
        SCOPED_TRACE(p);
        const bool deleted = p >= 70 && p < 73;
        EXPECT_EQ(f.engine->workspaceDepth(size_t(p)), deleted ? 1 : 0);
        if (!deleted) continue;
        const double* row = f.engine->refConfidenceRow(size_t(p));
        // Read backwards, then capped at the hom-ref entry.
        EXPECT_DOUBLE_EQ(row[0], row30[2]);
        EXPECT_DOUBLE_EQ(row[2], std::min(row30[0], row30[2]));
    }
}

} // namespace
