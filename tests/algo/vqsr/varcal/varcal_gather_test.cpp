// VarCal's data gathering: allele classes, the FILTER test, INFO values,
// resource flags and priors on a hand-made call set with three resources,
// the same data however shards and windows are cut, and the driver's
// "data size" at several thread counts and window sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vqsr/VarCal.h"
#include "base/Error.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Tests how VarCal collects its data, from single helpers up to the driver. Fixture writes a small
// call set and its resources as indexed VCFs and builds the argument list; InProcess starts VarCal
// from those arguments and feeds its engines shard by shard, merging results in shard order.
// Training is not started in process, so the sites are seen exactly as gathered. The same input is
// then cut into different shards and windows and spread over several engines or threads, and the
// data must not change, not even in order.
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
using testutil::shq;

// The mask gathers one bit for each kind of allele in the record: 1 for a single-base change, 2
// for a length change or a symbolic allele, 4 for a longer replacement of equal length. "AC" to
// "A,GT" is therefore 2 + 4 = 6. The count is the number of comma-separated fields, including
// empty ones and ".", which add no bit.
TEST(VarCalGather, AlleleClasses)
{
    struct Case {
        const char* ref;
        const char* alt;
        int32_t mask, count;
    };
    const Case cases[] = {
        {"G", "A,<NON_REF>", 3, 2}, {"A", "G", 1, 1},  {"A", "A", 0, 1},   {"AC", "GT", 4, 1},
        {"A", "AT", 2, 1},          {"A", "", 0, 1},   {"A", "C,", 1, 2},  {"AC", "A,GT", 6, 2},
        // "." is no allele: a monomorphic record has nothing to train on.
        {"A", ".", 0, 1},           {"A", "C,.", 1, 2},
    };
    for (const Case& c : cases) {
        const AlleleClass a = classifyAlleles(c.ref, c.alt);
        EXPECT_EQ(a.mask, c.mask) << c.ref << " " << c.alt;
        EXPECT_EQ(a.count, c.count) << c.ref << " " << c.alt;
    }
}

TEST(VarCalGather, FilterValuesAndPriors)
{
    // std::less<> makes the set searchable with string views, without building a std::string for
    // each lookup.
    const std::set<std::string, std::less<>> ignored = {"LowQual"};
    const std::set<std::string, std::less<>> none;
    struct Case {
        const char* filter;
        bool passNone, passIgnored;
    };
    // Each element between semicolons must be PASS, in either case, or be on the ignore list.
    // "LowQual;q10" fails because q10 is not listed, and "PASSED" because the whole word has to
    // match.
    const Case cases[] = {{"", true, true},           {".", true, true},         {"PASS", true, true},
                          {"pass", true, true},       {"LowQual", false, true},  {"PASS;LowQual", false, true},
                          {"LowQual;q10", false, false}, {"PASSED", false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(passesFilter(c.filter, none), c.passNone) << c.filter;
        EXPECT_EQ(passesFilter(c.filter, ignored), c.passIgnored) << c.filter;
    }

    struct Value {
        const char* text;
        double value; // NaN: missing
        bool bad;
    };
    // The number ends at a comma or semicolon, so "1.5,2" gives the first of two values. Text that
    // is no number, infinities, NaN and overflow such as 1e999 count as missing and also set the
    // bad flag.
    const Value values[] = {{"1.5,2", 1.5, false}, {"-3e2;FS=1", -300, false}, {"inf", NAN, true},
                            {"nan", NAN, true},     {"abc", NAN, true},         {"1e999", NAN, true}};
    for (const Value& v : values) {
        bool bad = false;
        const double got = annotationValue(v.text, std::strlen(v.text), &bad);
        if (std::isnan(v.value))
            EXPECT_TRUE(std::isnan(got)) << v.text;
        else
            EXPECT_DOUBLE_EQ(got, v.value) << v.text;
        EXPECT_EQ(bad, v.bad) << v.text;
    }
    bool bad = false;
    // An empty value is missing too, but it is not reported as bad.
    EXPECT_TRUE(std::isnan(annotationValue("", 0, &bad)));
    EXPECT_FALSE(bad);

    // The prior is a Phred-scaled error: 2 means p = 1 - 10^-0.2 = 0.369, and log10(0.369 / 0.631)
    // = -0.233. For 15, p is 0.968 and the result 1.486.
    EXPECT_NEAR(priorLog10Odds(2.0), -0.23292, 5e-6);
    EXPECT_NEAR(priorLog10Odds(15.0), 1.48604, 5e-6);
}

// A call set and three resources on the example contigs, written
// bgzipped and indexed.
struct Fixture {
    testutil::TempDir tmp{"pel_varcal_gather"};
    std::string calls, truth, bad, low;

    // Records are written with spaces for readability and each space becomes a tab, so no field
    // may contain one. They must be sorted by position, since tabix refuses unsorted input. bgzip
    // replaces the plain file, which is why the path with .gz is returned.
    std::string vcf(const std::string& name, const std::vector<std::string>& records)
    {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (const std::string& r : records) {
            for (char c : r) text += c == ' ' ? '\t' : c;
            text += '\n';
        }
        const std::string plain = tmp.file(name);
        testutil::writeFile(plain, text);
        EXPECT_EQ(testutil::sh("bgzip -f " + shq(plain) + " && tabix -f -p vcf " + shq(plain + ".gz")).status, 0);
        return plain + ".gz";
    }

    Fixture()
    {
        // Apart from ordinary sites, the calls hold records that must drop out for lack of an
        // allele (400, 500) or through their FILTER (600), values that are no finite number (200,
        // 800), a repeated key (900), a missing annotation (1000) and a missing QUAL (chrB 50).
        calls = vcf("calls.vcf", {
                                     "chrA 100 . A G 50 PASS QD=2.5;FS=1",
                                     "chrA 200 . C A 30 . QD=abc;FS=3,4",
                                     "chrA 300 . G A,<NON_REF> 20 PASS QD=1",
                                     "chrA 400 . T . 10 PASS QD=1",
                                     "chrA 500 . T T 10 PASS QD=1",
                                     "chrA 600 . A C 10 LowQual QD=4",
                                     "chrA 700 . A AT 10 pass QD=5",
                                     "chrA 800 . AC GT 10 PASS QD=inf;FS=nan",
                                     "chrA 900 . C T 10 PASS QD=1;QD=7",
                                     "chrA 1000 . C T 10 PASS FS=2",
                                     "chrB 50 . G A . PASS QD=3",
                                 });
        // Each record tests one matching rule: an exact match, a filtered record, an indel at the
        // position of an SNP call, and a different allele of the same class.
        truth = vcf("truth.vcf", {"chrA 100 . A G . PASS .", "chrA 700 . A AT . LowQual .",
                                  "chrA 900 . C CT . PASS .", "chrA 1000 . C G . . ."});
        bad = vcf("bad.vcf", {"chrA 200 . C . . PASS .", "chrA 900 . C CT . LowQual ."});
        low = vcf("low.vcf", {"chrA 1000 . C T . PASS .", "chrB 50 . G A . PASS ."});
    }

    // Each --resource_param belongs to the --resource before it, so the pairs must stay together.
    // `extra` goes in front of the output path, which has to come last. Paths are not quoted,
    // because InProcess splits the text at white space.
    std::string args(const std::string& extra) const
    {
        return "-v " + calls + " --resource " + truth +
               " --resource_param truth,known=false,training=true,truth=true,prior=15.0 --resource " + bad +
               " --resource_param bad,bad=true,prior=30 --resource " + low +
               " --resource_param low,known=true,consensus=true,prior=1 --annotation QD --annotation FS"
               " --tranches_file t.csv " +
               extra + " out.vcf.gz";
    }
};

// VarCal in process: the engines are driven by hand.
struct InProcess {
    // The context points to this reference and the algorithm is built on both. Members are
    // destroyed in reverse order, so `algo` goes first; keep the declarations in this order.
    FAHandle fa{(kEx + "ref.fa").c_str()};
    AlgoContext ctx;
    std::unique_ptr<VarCal> algo;

    explicit InProcess(const std::string& args)
    {
        ctx.reference = &fa;
        std::vector<std::string> list{"VarCal"};
        std::stringstream ss(args);
        for (std::string w; ss >> w;) list.push_back(w);
        // Pointers are taken once the list is complete, as adding a string could move the others.
        // The list and the pointers live until init() has returned.
        std::vector<char*> argv;
        for (std::string& a : list) argv.push_back(a.data());
        argv.push_back(nullptr);
        algo = std::make_unique<VarCal>(ctx, static_cast<int>(list.size()), argv.data());
        algo->init();
    }

    // Every contig cut into shards at the cuts, each shard into windows of
    // `window` bases, the shards dealt round-robin to `engines` engines.
    std::vector<VariantDatum> run(const std::vector<uint32_t>& cuts, uint32_t window, int engines)
    {
        // One context per engine, created at full size up front: the engines are made from
        // references to these elements, which must not move.
        std::vector<AlgoContext> contexts(static_cast<size_t>(engines), ctx);
        std::vector<std::unique_ptr<Algo::Engine>> list;
        for (AlgoContext& c : contexts) list.emplace_back(algo->newEngine(c));
        int seq = 0;
        for (const Contig& contig : algo->contigs) {
            // Cuts must be ascending. Those at 0 or at and beyond the contig's end are dropped so
            // that no shard is empty: {50000, 100000} cuts a contig of 100000 bases once.
            std::vector<uint32_t> bounds{0};
            for (uint32_t c : cuts)
                if (c > 0 && c < contig.length) bounds.push_back(c);
            bounds.push_back(contig.length);
            for (size_t s = 0; s + 1 < bounds.size(); ++s, ++seq) {
                // `seq` runs on across contigs, so shards are numbered and merged in genome order
                // whichever engine handles them.
                const size_t e = static_cast<size_t>(seq % engines);
                contexts[e].shard = Shard{contig.name, bounds[s], bounds[s + 1], seq, 0, nullptr};
                contexts[e].contig = &contig;
                Algo::Engine& engine = *list[e];
                // The shard and contig are set in the engine's context before begin(). The windows
                // then follow without gaps, the last one clipped to the shard's end, and done() is
                // merged before this engine starts its next shard.
                engine.begin();
                for (uint32_t from = bounds[s]; from < bounds[s + 1]; from += window)
                    engine.exec(from, std::min(from + window, bounds[s + 1]));
                algo->merge(contexts[e].shard, engine.done());
            }
        }
        std::vector<VariantDatum> out = std::move(algo->data);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        algo->data.clear();
        return out;
    }
};

// NaN marks a missing value and never equals itself, so two missing values need their own test.
bool sameValue(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Values and priors are compared exactly, since cutting the input differently must not change any
// arithmetic. The size check returns from this helper early and protects the indexing below.
// Fields not listed here, such as qual, are not compared.
void expectSame(const std::vector<VariantDatum>& a, const std::vector<VariantDatum>& b, const std::string& what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        const VariantDatum &x = a[i], &y = b[i];
        EXPECT_TRUE(x.pos == y.pos && x.contig == y.contig && x.prior == y.prior && x.known == y.known &&
                    x.truth == y.truth && x.training == y.training && x.bad == y.bad &&
                    x.consensus == y.consensus && x.aggregate == y.aggregate && x.variantType == y.variantType)
            << what << " datum " << i;
        ASSERT_EQ(x.values.size(), y.values.size());
        for (size_t k = 0; k < x.values.size(); ++k) EXPECT_TRUE(sameValue(x.values[k], y.values[k])) << what;
    }
}

TEST(VarCalGather, HandMadeCallSetWithResources)
{
    Fixture f;
    InProcess run(f.args(""));
    // The window is larger than either contig, so each is read in one piece. Six records remain:
    // 300 and 700 contain a length change, 400 and 500 have no usable allele, and 600 is filtered.
    // The replacement of equal length at 800 stays in.
    const std::vector<VariantDatum> data = run.run({}, 1000000, 1);
    ASSERT_EQ(data.size(), 6u);
    const double q2 = priorLog10Odds(2.0), q15 = priorLog10Odds(15.0);
    struct Expect {
        int32_t contig, pos;
        bool known, truth, training, bad;
        int32_t consensus;
        double prior;
        double qd, fs; // NaN: missing
        int16_t type;
        bool snp, transition;
    };
    // Positions are zero-based, one less than in the VCF. At 199, "abc" is missing and "3,4" gives
    // 3; at 899 the second QD wins, giving 7. The bad resource has a prior of 30, yet its sites
    // keep the default of 2, so its prior is not used.
    const Expect expect[] = {
        {0, 99, false, true, true, false, 0, q15, 2.5, 1, 1, true, true},
        // A resource record with ALT "." only marks bad.
        {0, 199, false, false, false, true, 0, q2, NAN, 3, 1, true, false},
        {0, 799, false, false, false, false, 0, q2, NAN, NAN, 4, false, false},
        // A bad resource marks whatever its class and FILTER; the indel of
        // the truth set does not match an SNP.
        {0, 899, false, false, false, true, 0, q2, 7, NAN, 1, true, true},
        // Other alleles of the same class match; the highest prior wins.
        {0, 999, true, true, true, false, 1, q15, NAN, 2, 1, true, true},
        // A prior of 1 leaves the default 2.
        {1, 49, true, false, false, false, 1, q2, 3, NAN, 1, true, true},
    };
    for (size_t i = 0; i < data.size(); ++i) {
        const VariantDatum& d = data[i];
        const Expect& e = expect[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(d.contig, e.contig);
        EXPECT_EQ(d.pos, e.pos);
        EXPECT_EQ(d.known, e.known);
        EXPECT_EQ(d.truth, e.truth);
        EXPECT_EQ(d.training, e.training);
        EXPECT_EQ(d.bad, e.bad);
        EXPECT_EQ(d.consensus, e.consensus);
        EXPECT_NEAR(d.prior, e.prior, 1e-12);
        ASSERT_EQ(d.values.size(), 2u);
        EXPECT_TRUE(sameValue(d.values[0], e.qd)) << d.values[0];
        EXPECT_TRUE(sameValue(d.values[1], e.fs)) << d.values[1];
        EXPECT_EQ(d.variantType, e.type);
        EXPECT_EQ(d.snp, e.snp);
        EXPECT_EQ(d.transition, e.transition);
        EXPECT_FALSE(d.aggregate);
        // These belong to the later scoring and must still hold their initial values.
        EXPECT_EQ(d.culprit, -1);
        EXPECT_EQ(d.lod, 0.0);
    }
    EXPECT_DOUBLE_EQ(data[0].qual, 50.0);
    // A QUAL of "." is stored as 0.
    EXPECT_DOUBLE_EQ(data[5].qual, 0.0);
    EXPECT_EQ(data[2].refLength, 2);
}

TEST(VarCalGather, VariantTypesFiltersAndAggregates)
{
    Fixture f;
    struct Case {
        std::string extra;
        std::vector<int32_t> positions;
    };
    // Position 299 has a single-base change and a symbolic allele, so it appears for indel and for
    // both, but not for SNP alone. Ignoring LowQual adds 599. Position 49 comes last because it
    // lies on chrB.
    const Case cases[] = {
        {"--var_type indel", {299, 699}},
        {"--var_type both", {99, 199, 299, 699, 799, 899, 999, 49}},
        {"--ignore_input_filters LowQual", {99, 199, 599, 799, 899, 999, 49}},
    };
    for (const Case& c : cases) {
        InProcess run(f.args(c.extra));
        std::vector<int32_t> got;
        for (const VariantDatum& d : run.run({}, 1000000, 1)) got.push_back(d.pos);
        EXPECT_EQ(got, c.positions) << c.extra;
    }
    InProcess run(f.args("--var_type indel"));
    const std::vector<VariantDatum> indels = run.run({}, 1000000, 1);
    // The type is the allele mask, 1 + 2 for the two alternative alleles; with an indel bit
    // present the site does not count as an SNP.
    EXPECT_EQ(indels[0].variantType, 3);
    EXPECT_EQ(indels[0].altCount, 2);
    EXPECT_FALSE(indels[0].snp);
    // The truth record at 700 is filtered: no match.
    EXPECT_FALSE(indels[1].training);

    // An aggregate VCF adds its data after the input's, window by window.
    InProcess agg(f.args("--aggregate_data " + f.low));
    std::vector<std::pair<int32_t, bool>> got;
    for (const VariantDatum& d : agg.run({}, 1000000, 1)) got.emplace_back(d.pos, d.aggregate);
    const std::vector<std::pair<int32_t, bool>> want = {{99, false},  {199, false}, {799, false}, {899, false},
                                                        {999, false}, {999, true},  {49, false},  {49, true}};
    EXPECT_EQ(got, want);
}

TEST(VarCalGather, SameDataAtAnyShardAndWindowCut)
{
    Fixture f;
    // The aggregate sites coincide with the last call on each contig. This keeps the order
    // independent of the windows: an aggregate record at chrA 200 would follow all of chrA's calls
    // in one big window, but come right after position 199 in small ones.
    InProcess base(f.args("--var_type both --aggregate_data " + f.low));
    const std::vector<VariantDatum> whole = base.run({}, 1000000, 1);
    struct Cut {
        std::vector<uint32_t> cuts;
        uint32_t window;
        int engines;
    };
    // The cuts at 999 and 1000, and at 199, 200 and 201, put a site alone in a shard of one base,
    // where an off-by-one error would lose or double it. Windows of 97, 7 and 30011 leave a
    // shorter last window in most shards.
    const Cut cuts[] = {{{}, 100, 1},           {{150, 650}, 97, 2},        {{999, 1000}, 1000, 3},
                        {{199, 200, 201}, 7, 2}, {{50000, 100000}, 30011, 4}};
    for (const Cut& c : cuts) {
        InProcess run(f.args("--var_type both --aggregate_data " + f.low));
        expectSame(run.run(c.cuts, c.window, c.engines), whole,
                   "window " + std::to_string(c.window) + " engines " + std::to_string(c.engines));
    }
}

TEST(VarCalGather, DriverCountsTheSameAtAnyThreadCount)
{
    Fixture f;
    std::string first;
    for (const char* run : {"-t 1", "-t 8", "-t 8 --traverse_param 1000/100", "-t 3 --traverse_param 300/50"}) {
        // The order of the redirections matters: stderr goes to the captured pipe first, and then
        // stdout alone is discarded.
        const testutil::Shell out =
            testutil::sh(std::string(PEL_DRIVER_PATH) + " " + run + " -r " + shq(kEx + "ref.fa") + " --algo VarCal " +
                         f.args("--debug 1 --var_type both") + " 2>&1 >/dev/null");
        // Eight is the number of sites found in process for --var_type both.
        EXPECT_NE(out.out.find("data size = 8\n"), std::string::npos) << out.out;
        // Six SNPs cannot train QD and FS: the run fails after gathering.
        EXPECT_NE(out.status, 0) << run;
        const size_t at = out.out.find("data digest = ");
        ASSERT_NE(at, std::string::npos) << out.out;
        // Takes the 14 characters of the label and the 17 that follow it. The first run supplies
        // the reference, so equal digests show that the content agrees and not just the count.
        const std::string digest = out.out.substr(at, 31);
        if (first.empty()) first = digest;
        EXPECT_EQ(digest, first) << run;
    }
}

} // namespace
