// The joint genotyper's algo and shard engine on hand-made GVCFs: options
// and input forms, the header merge (batches, ploidies, sample checks),
// and which positions a shard hands to the record merge, including the
// silent replay of deletions that reach into a shard from before it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "GvcfFixtures.h"
#include "TestUtil.h"
#include "algo/vcall/gvcftyper/GVCFtyper.h"
#include "algo/vcall/gvcftyper/GVCFtyperEngine.h"
#include "base/Error.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/IntervalList.h"

namespace {

using testutil::TempDir;

const char* const kContig = "c1";
constexpr size_t kLen = 6000;

std::string randomBases(size_t n)
{
    std::mt19937 rng(7);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A reference of one contig and GVCFs over it, in a scratch directory.
struct World {
    TempDir dir{"gvcftyper"};
    std::string seq = randomBases(kLen);
    std::string refPath = dir.file("ref.fa");
    std::unique_ptr<FAHandle> ref;
    gvcffix::Options opts;

    World()
    {
        std::string fa = ">c1\n";
        for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
        testutil::writeFile(refPath, fa);
        testutil::run("samtools faidx " + testutil::shq(refPath));
        ref = std::make_unique<FAHandle>(refPath.c_str());
        opts.contigs = {{kContig, kLen}};
    }

    gvcffix::Sample sample() { return gvcffix::Sample(kContig, seq); }

    std::string gvcf(const std::string& name, const std::vector<std::string>& samples, const std::string& body,
                     const gvcffix::Options* o = nullptr)
    {
        const std::string path = dir.file(name + ".g.vcf.gz");
        EXPECT_TRUE(gvcffix::write(path, gvcffix::header(samples, o ? *o : opts) + body));
        return path;
    }
    // A one-sample GVCF of blocks only, whose first GT is gt.
    std::string plainSample(const std::string& name, const std::string& sampleName, const std::string& gt = "0/0")
    {
        std::string first = std::string(kContig) + "\t1\t.\t" + seq.substr(0, 1) +
                            "\t<NON_REF>\t.\t.\tEND=10\tGT:DP:GQ:MIN_DP:PL\t" + gt + ":20:45:18:0,45,675";
        return gvcf(name, {sampleName}, sample().raw(1, 10, first).finish(kLen));
    }
};

struct Args {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w))
    {
        for (std::string& s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

std::unique_ptr<GVCFtyper> make(AlgoContext& ctx, std::vector<std::string> words)
{
    words.insert(words.begin(), "GVCFtyper");
    Args a(words);
    return std::make_unique<GVCFtyper>(ctx, a.argc(), a.argv.data());
}

// The message of what f throws, or "" when it does not throw.
template <class F>
std::string failure(F f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(GVCFtyperParse, GtPloidy)
{
    const std::pair<const char*, int> cases[] = {
        {"0/0", 2}, {"0", 1}, {".", 1}, {"0|0|1", 3}, {"./.", 2}, {"1|0", 2}, {"", 1},
    };
    for (const auto& [gt, want] : cases) EXPECT_EQ(gtPloidy(gt, std::strlen(gt)), want) << gt;
}

// Names are whole lines however long; CR and LF go, and lines that are
// empty or blanks only name nothing. Each name keeps its line number.
TEST(GVCFtyperParse, NameListReadsWholeLines)
{
    const std::string longName(3000, 'x');
    const struct {
        std::string text;
        std::vector<std::string> names;
        std::vector<int> lines;
    } cases[] = {
        {"a.g.vcf.gz\nb.g.vcf.gz\n", {"a.g.vcf.gz", "b.g.vcf.gz"}, {1, 2}},
        {longName + "\nshort\n", {longName, "short"}, {1, 2}},
        {"a\r\n\nb", {"a", "b"}, {1, 3}},
        {"a\nb\n\n", {"a", "b"}, {1, 2}},
        {"\n \t\n\r\na b\n", {"a b"}, {4}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        FILE* f = fmemopen(text.data(), text.size(), "r");
        if (text.empty()) f = std::fopen("/dev/null", "r");
        ASSERT_NE(f, nullptr);
        std::vector<int> lines;
        EXPECT_EQ(readNameList(f, &lines), c.names) << text;
        EXPECT_EQ(lines, c.lines) << text;
        std::fclose(f);
    }
}

TEST(GVCFtyperOptions, InputFormsAndMessages)
{
    World w;
    AlgoContext ctx;
    ctx.reference = w.ref.get();
    const std::string out = w.dir.file("out.vcf.gz");
    // -v inputs come first, positional ones after them.
    EXPECT_EQ(make(ctx, {"-v", "a", "-v", "b", out})->inputs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(make(ctx, {out, "a", "b"})->inputs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(make(ctx, {"-v", "b", out, "a"})->inputs, (std::vector<std::string>{"b", "a"}));
    // A "-" that is not last is a name.
    EXPECT_EQ(make(ctx, {out, "-", "a"})->inputs, (std::vector<std::string>{"-", "a"}));
    EXPECT_EQ(make(ctx, {"--emit_mode", "ALL", out, "a"})->emit_mode, kEmitAll);
    EXPECT_EQ(make(ctx, {"--max_alt_alleles", "0", out, "a"})->max_alt_alleles, 0);

    AlgoContext noRef;
    AlgoContext nonTraversal;
    nonTraversal.mode = kModeNonTraversal;
    const struct {
        AlgoContext* ctx;
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {&ctx, {}, "GVCFtyper: missing output file"},
        {&ctx, {out}, "GVCFtyper: missing input vcf files"},
        {&ctx, {"--emit_mode", "gvcf", out, "a"}, "GVCFtyper: unknown emit mode gvcf"},
        {&ctx, {"--genotype_model", "x", out, "a"}, "GVCFtyper: unknown genotype model x"},
        {&ctx, {"--max_alt_alleles", "-1", out, "a"}, "GVCFtyper: invalid max_alt_alleles -1"},
        {&ctx, {"--call_conf", "3x", out, "a"}, "GVCFtyper: invalid call_conf 3x"},
        {&ctx, {"--snp_heterozygosity", "0", out, "a"}, "GVCFtyper: invalid snp_heterozygosity 0"},
        {&ctx, {"--snp_heterozygosity", "-0.01", out, "a"}, "GVCFtyper: invalid snp_heterozygosity -0.01"},
        {&ctx, {"--snp_heterozygosity", "1", out, "a"}, "GVCFtyper: invalid snp_heterozygosity 1"},
        {&ctx, {"--indel_heterozygosity", "0", out, "a"}, "GVCFtyper: invalid indel_heterozygosity 0"},
        {&ctx, {"--indel_heterozygosity", "-1", out, "a"}, "GVCFtyper: invalid indel_heterozygosity -1"},
        {&ctx, {"--indel_heterozygosity", "nan", out, "a"}, "GVCFtyper: invalid indel_heterozygosity nan"},
        {&ctx, {"--bogus", out, "a"}, "GVCFtyper: unknown option"},
        {&noRef, {out, "a"}, "Error: GVCFtyper: Missing reference"},
        {&ctx, {"--merge", out, "p1"}, "GVCFtyper: --merge must not have input reference or bam files"},
        {&nonTraversal, {"--merge", out}, "GVCFtyper: no partial files for merge"},
        {&ctx, {"--io_threads", "2x", out, "a"}, "GVCFtyper: invalid io_threads 2x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { make(*c.ctx, c.words); }), c.message) << testing::PrintToString(c.words);
}

TEST(GVCFtyperOptions, SplitGroupFile)
{
    World w;
    AlgoContext ctx;
    ctx.reference = w.ref.get();
    const std::string out = w.dir.file("out.vcf.gz");
    const std::string groups = w.dir.file("groups.tsv");
    testutil::writeFile(groups, "# groups\nG1\tS1\t\tS2\t\n\tS3\nG2\n#\nG1\tS4\n\n");
    auto t = make(ctx, {"--split_by_sample", groups, out, "a"});
    EXPECT_EQ(t->splitGroups["G1"], (std::vector<std::string>{"S1", "S2", "S3", "S4"}));
    EXPECT_TRUE(t->splitGroups["G2"].empty());

    testutil::writeFile(groups, "#c\n\tS3\n");
    EXPECT_EQ(failure([&] { make(ctx, {"--split_by_sample", groups, out, "a"}); }),
              "GVCFtyper: failed to load split config file " + groups);
    EXPECT_EQ(failure([&] { make(ctx, {"--split_by_sample", groups + ".none", out, "a"}); }),
              "GVCFtyper: failed to open split config file " + groups + ".none, No such file or directory");
    testutil::writeFile(groups, "G1\tS1\n");
    EXPECT_EQ(failure([&] { make(ctx, {"--split_by_sample", groups, "--io_threads", "1", out, "a"}); }),
              "GVCFtyper: option --split_by_sample and --io_threads are mutually exclusive");
}

// Samples come out in input order whatever the batches, each with the
// ploidy of its first GT, wherever GT sits in FORMAT.
TEST(GVCFtyperHeader, BatchesKeepInputOrderAndPloidies)
{
    World w;
    std::vector<std::string> in;
    in.push_back(w.plainSample("p0", "A", "0/0"));
    in.push_back(w.plainSample("p1", "B", "0"));
    in.push_back(w.plainSample("p2", "C", "."));
    in.push_back(w.plainSample("p3", "D", "0|0|1"));
    {
        const std::string line = std::string(kContig) + "\t1\t.\t" + w.seq.substr(0, 1) +
                                 "\t<NON_REF>\t.\t.\tEND=10\tDP:GT:PL\t20:0\t20:0/0/0/0:0";
        in.push_back(w.gvcf("p4", {"E", "F"}, w.sample().raw(1, 10, line).finish(10)));
    }
    in.push_back(w.gvcf("p5", {"G"}, "")); // no records: ploidy 2
    in.push_back(w.plainSample("p6", "H", "0/1"));
    const std::vector<std::string> names = {"A", "B", "C", "D", "E", "F", "G", "H"};
    const std::vector<int> ploidy = {2, 1, 1, 3, 1, 4, 2, 2};

    for (int threads : {0, 3, 8}) {
        SCOPED_TRACE(threads);
        std::unique_ptr<testutil::WorkerPool> pool;
        if (threads) pool = std::make_unique<testutil::WorkerPool>(threads);
        AlgoContext ctx;
        ctx.reference = w.ref.get();
        ctx.pool = pool ? &pool->pool : nullptr;
        std::vector<std::string> words = in;
        words.insert(words.begin(), w.dir.file("out" + std::to_string(threads) + ".vcf.gz"));
        auto t = make(ctx, words);
        t->mergeVCFHeaders();
        EXPECT_EQ(t->samples, names);
        EXPECT_EQ(t->ploidies, ploidy);
        EXPECT_EQ(t->sampleMaps[4], (std::vector<int>{4, 5}));
        EXPECT_EQ(t->sampleMaps[6], (std::vector<int>{7}));
        EXPECT_FALSE(t->modelInputs);
        // The input's band lines, END and NON_REF are gone; AC/AF/AN and
        // the inputs' DP are requested.
        size_t cursor = 0;
        EXPECT_EQ(t->header.getEntry("ALT", "NON_REF", cursor), nullptr);
        cursor = 0;
        EXPECT_EQ(t->header.getEntry("INFO", "END", cursor), nullptr);
        for (const std::string& l : t->header.lines) EXPECT_NE(l.rfind("GVCFBlock", 0), 0u) << l;
        for (const char* a : {"AC", "AF", "AN", "DP"}) EXPECT_TRUE(t->infoAnnotations.count(a)) << a;
        EXPECT_FALSE(t->infoAnnotations.count("QD"));
    }
}

TEST(GVCFtyperHeader, InputChecks)
{
    World w;
    const std::string a = w.plainSample("a", "S1");
    const std::string b = w.plainSample("b", "S2");
    const std::string sameName = w.plainSample("c", "S1");
    gvcffix::Options plain = w.opts;
    plain.gvcf = false;
    const std::string vcf = w.gvcf("plain", {"S3"}, "", &plain);
    gvcffix::Options other = w.opts;
    other.contigs = {{kContig, kLen + 1}};
    const std::string wrongContig = w.gvcf("contig", {"S4"}, "", &other);
    gvcffix::Options model = w.opts;
    model.model = true;
    const std::string m1 = w.gvcf("m1", {"M1"}, "", &model);
    const std::string m2 = w.gvcf("m2", {"M2"}, "", &model);
    const std::string noIndex = w.dir.file("noindex.g.vcf.gz");
    ASSERT_TRUE(gvcffix::write(noIndex, gvcffix::header({"S5"}, w.opts), false));
    // A first GT of 65 alleles would size genotype tables that never finish.
    std::string gt65 = "0";
    for (int i = 1; i < 65; ++i) gt65 += "/0";
    const std::string wide = w.plainSample("wide", "S6", gt65);

    const struct {
        std::vector<std::string> inputs;
        std::string message; // "" succeeds
    } cases[] = {
        {{a, b}, ""},
        {{a, vcf},
         "Input file " + vcf + " is not a gvcf file: its header lacks an ALT line for <NON_REF> (or <*>), an INFO line "
         "for END and the GVCFBlock lines of its GQ bands; call the sample into a GVCF with Devivazuzo or Halvane "
         "--emit_mode gvcf and give that file"},
        {{wrongContig}, "contigs in vcf " + wrongContig + " are not compatible with the reference"},
        {{a, sameName}, "GVCFtyper: Duplicate sample names"},
        {{a, a}, "GVCFtyper: Duplicate sample names"},
        {{a, m1}, "GVCFtyper: Mixed input file types"},
        {{m1, m2}, ""},
        {{a, noIndex},
         "Error: Failed to load index for " + noIndex + ": it has no .tbi index; make one with tabix -f -p vcf " + noIndex +
             "\n"},
        {{a, wide}, "GVCFtyper: invalid ploidy 65 of sample 1 at c1:1 in " + wide + " (at most 64)"},
    };
    testutil::WorkerPool pool(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.inputs));
        AlgoContext ctx;
        ctx.reference = w.ref.get();
        ctx.pool = &pool.pool;
        std::vector<std::string> words = c.inputs;
        words.insert(words.begin(), w.dir.file("out.vcf.gz"));
        auto t = make(ctx, words);
        EXPECT_EQ(failure([&] { t->mergeVCFHeaders(); }), c.message);
    }

    // Repeats get a suffix when asked to.
    AlgoContext ctx;
    ctx.reference = w.ref.get();
    auto t = make(ctx, {"--uniquify_samples", w.dir.file("out.vcf.gz"), a, sameName, a});
    t->mergeVCFHeaders();
    EXPECT_EQ(t->samples, (std::vector<std::string>{"S1", "S1:1", "S1:2"}));

    // Model inputs: confidences 0, MLEAC and MLEAF withdrawn.
    auto mt = make(ctx, {w.dir.file("model.vcf.gz"), m1, m2});
    mt->init();
    EXPECT_TRUE(mt->modelInputs);
    EXPECT_EQ(mt->call_conf, 0);
    EXPECT_EQ(mt->emit_conf, 0);
    EXPECT_FALSE(mt->infoAnnotations.count("MLEAC"));
    mt->finish();
}

} // namespace

namespace {

// Records what the shard engine hands to the record merge instead of
// merging: per call the position, whether it is a silent replay, and the
// 1-based POS of each input's record (0 for none).
class Recorder : public GVCFtyper::ShardEngine {
public:
    using ShardEngine::ShardEngine;
    std::vector<std::string> calls;
    int refWindowStart() const { return refStart; }
    int refWindowEnd() const { return refEnd; }

protected:
    void mergeSite(uint32_t pos, const std::vector<DbsnpEvent>&) override
    {
        std::string c = std::to_string(pos + 1) + (silent ? "s" : "") + ":";
        for (const auto& s : inputStates) c += ' ' + std::to_string(s.record ? s.record->pos + 1 : 0);
        calls.push_back(c);
    }
};

struct ShardRun {
    std::vector<std::string> calls;
    int refStart = 0, refEnd = 0;
};

// One shard [start, end) of contig c1 in windows of step bases.
ShardRun runShard(World& w, const std::vector<std::string>& inputs, uint32_t start, uint32_t end, uint32_t step,
                  const std::string& emitMode = "variant", IntervalList* intervals = nullptr)
{
    AlgoContext ctx;
    ctx.reference = w.ref.get();
    ctx.intervals = intervals;
    std::vector<std::string> words = {"--emit_mode", emitMode, w.dir.file("out.vcf.gz")};
    words.insert(words.end(), inputs.begin(), inputs.end());
    auto t = make(ctx, words);
    t->init();
    AlgoContext ectx = ctx;
    ectx.shard.contig = kContig;
    ectx.shard.start = start;
    ectx.shard.end = end;
    ShardRun r;
    {
        Recorder e(ectx, t.get());
        e.begin();
        for (uint32_t p = start; p < end; p += step) {
            e.exec(p, std::min(end, p + step));
            r.refStart = e.refWindowStart();
            r.refEnd = e.refWindowEnd();
        }
        std::unique_ptr<Algo::Result> res(e.done());
        r.calls = e.calls;
        t->merge(ectx.shard, res.release());
    }
    t->finish();
    return r;
}

TEST(GVCFtyperShard, PositionSelection)
{
    World w;
    const std::string snp = std::string(1, w.seq[99] == 'A' ? 'C' : 'A');
    // Input a: a SNP at 100 and a block at 100 after it (the first in the
    // file wins), a 3-base deletion at 200. Input b: blocks only, cut at 150.
    const std::string a = w.gvcf(
        "a", {"A"},
        w.sample()
            .variant(100, 1, snp, "0/1", "10,10,0", "300,0,300,330,330,660")
            .raw(100, 100,
                 std::string(kContig) + "\t100\t.\t" + w.seq.substr(99, 1) +
                     "\t<NON_REF>\t.\t.\tEND=100\tGT:DP:GQ:MIN_DP:PL\t0/0:20:45:18:0,45,675")
            .variant(200, 3, w.seq.substr(199, 1), "0/1", "10,10,0", "300,0,300,330,330,660")
            .finish(300));
    gvcffix::Sample sb = w.sample();
    sb.blockLen = 150;
    const std::string b = w.gvcf("b", {"B"}, sb.finish(300));

    // Variant mode: only positions where a record starts.
    EXPECT_EQ(runShard(w, {a, b}, 90, 210, 50).calls,
              (std::vector<std::string>{"100: 100 1", "101: 101 1", "151: 101 151", "200: 200 151", "203: 203 151"}));
    // All mode: every covered position; inside the deletion its record.
    const std::vector<std::string> all = runShard(w, {a, b}, 198, 204, 4, "all").calls;
    EXPECT_EQ(all, (std::vector<std::string>{"199: 101 151", "200: 200 151", "201: 200 151", "202: 200 151",
                                             "203: 203 151", "204: 203 151"}));
    // Nothing past the records: no calls.
    EXPECT_TRUE(runShard(w, {a, b}, 400, 500, 100).calls.empty());
}

// A shard replays silently, before its first window, the sites before it
// whose records reach into it; the intervals bound the replay.
TEST(GVCFtyperShard, ReplaysDeletionsReachingIntoTheShard)
{
    World w;
    const std::string snp = std::string(1, w.seq[2002] == 'A' ? 'C' : 'A');
    const std::string a = w.gvcf("a", {"A"},
                                 w.sample()
                                     .variant(1990, 5, w.seq.substr(1989, 1), "0/1", "10,10,0", "300,0,300,330,330,660")
                                     .variant(1996, 10, w.seq.substr(1995, 1), "0/1", "10,10,0",
                                              "300,0,300,330,330,660")
                                     .finish(3000));
    const std::string b =
        w.gvcf("b", {"B"}, w.sample().variant(2003, 1, snp, "0/1", "10,10,0", "300,0,300,330,330,660").finish(3000));

    // 1990's deletion ends before 2000; 1996's reaches in.
    EXPECT_EQ(runShard(w, {a, b}, 1999, 2010, 100).calls,
              (std::vector<std::string>{"1996s: 1996 1401", "2003: 1996 2003", "2004: 1996 2004", "2006: 2006 2004"}));
    // The shard at the contig start has nothing to replay; a window at the
    // contig end is clipped, with the reference window 10 bases before it.
    ShardRun end = runShard(w, {a, b}, kLen - 20, kLen, 100);
    EXPECT_TRUE(end.calls.empty());
    EXPECT_EQ(end.refStart, static_cast<int>(kLen - 30));
    EXPECT_EQ(end.refEnd, static_cast<int>(kLen));
    ShardRun mid = runShard(w, {a, b}, 100, 200, 100);
    EXPECT_EQ(mid.refStart, 90);
    EXPECT_EQ(mid.refEnd, 310);

    // Intervals that leave 1996 out: it was never genotyped, so no replay.
    IntervalList iv;
    ASSERT_TRUE(iv.parse("c1:1999-3000"));
    EXPECT_EQ(runShard(w, {a, b}, 1998, 2010, 100, "variant", &iv).calls,
              (std::vector<std::string>{"2003: 1996 2003", "2004: 1996 2004", "2006: 2006 2004"}));
}

// A reference block that no site reads still has its PL checked against
// the genotype's ploidy; a short or long PL names the sample and the file.
TEST(GVCFtyperBlocks, LikelihoodsMustFitTheGenotype)
{
    const std::vector<std::string> names = {"A", "B"};
    const std::vector<int> map = {0, 1};
    const std::string head = "chrA\t41\t.\tT\t<NON_REF>\t.\t.\tEND=44\tGT:DP:PL\t";
    const struct {
        std::string samples;
        const char* sample; // the one named, or null when the block is sound
    } cases[] = {
        {"0/0:4:0,12,114\t0/0:4:0,9,90", nullptr},
        {"0:4:0,12\t0/0/0:4:0,1,2,3", nullptr}, // haploid and triploid
        {"./.:0:.\t0/0:4:.", nullptr},           // missing values
        {"0/0:4:0,12\t0/0:4:0,9,90", "A"},
        {"0/0:4:0,12,114\t0|0:4:0,9,90,100", "B"},
        {"0/0:4:0,12,114\t0/0:4", nullptr}, // no PL value at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        std::string line = head + c.samples;
        VCFCache::Event e;
        ASSERT_EQ(e.parse(line.data()), 0);
        try {
            checkBlockLikelihoods(e, "chrA", "in.g.vcf.gz", map, names);
            EXPECT_EQ(c.sample, nullptr);
        } catch (const RuntimeError& err) {
            ASSERT_NE(c.sample, nullptr) << err.what();
            EXPECT_EQ(std::string(err.what()),
                      std::string("Error: Inconsistent PL length at chrA:41 for sample ") + c.sample + " in in.g.vcf.gz\n");
        }
    }
}

} // namespace
