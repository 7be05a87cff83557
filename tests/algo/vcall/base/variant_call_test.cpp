// The caller base: variant types, priors, the QUAL step, record assembly,
// the genotype fields of a record, the annotator registries and the dbSNP
// identifier match. A test caller without an output captures the records
// its engine would write.

#include "algo/vcall/base/VariantCallAlgo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/LogSpace.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "TestUtil.h"

namespace {

// ---- test annotators ----

const AnnotationDesc kTestDesc[] = {
    {kAnnotationInfo, "TA1", "1", "Integer", "\"Test one\""},
    {kAnnotationInfo, "TA2", "1", "Integer", "\"Test two\""},
    {kAnnotationFormat, "TF1", "1", "Integer", "\"Test format\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};
// TA1 and TSAME also appear in other tables with a different type or description, so several
// builders compete for the same name and the choice between them can be tested.
const AnnotationDesc kSpecificDesc[] = {
    {kAnnotationInfo, "TA1", "1", "String", "\"Specific one\""},
    {kAnnotationInfo, "TSAME", "1", "Integer", "\"Same score, first\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};
// TA2 is an Integer in kTestDesc and a Float here. Both builders fit any algorithm equally well,
// so only the order of registration decides.
const AnnotationDesc kLateDesc[] = {
    {kAnnotationInfo, "TSAME", "1", "Integer", "\"Same score, second\""},
    {kAnnotationInfo, "TA2", "1", "Float", "\"Registered second\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};
// FORMAT DP, so that DP is a name of both registries (INFO DP is the
// coverage annotator's).
const AnnotationDesc kCoreDesc[] = {
    {kAnnotationFormat, "DP", "1", "Integer", "\"Read depth\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// Writes fixed values whatever was requested. Keeping unrequested names out of the record is left
// to the setters, and the OutputVariant test checks that with TA2.
class TestAnnotator : public Annotator {
public:
    TestAnnotator(const AnnotationDesc* d, bool gvcf) : Annotator(d, gvcf) {}
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        // Carrying the position lets a test see that the context reached the annotator.
        setInfoInt(record, "TA1", ctx.pos);
        setInfoInt(record, "TA2", 2);
        setInfoInt(record, "QD", 7);
        for (const std::string& s : *ctx.sampleNames) setFormatInt(record, s, "TF1", 1);
    }
};

// Declared ahead because specificBuilder names Caller as a template argument before the class is
// defined.
class Caller;
class OtherCaller;

// The registries refer to the builders by address, so they live at namespace scope. Objects in one
// source file are initialised in order of definition, so all four exist before registered is
// computed.
const TemplateAnnotatorBuilder<TestAnnotator> testBuilder(kTestDesc);
const AlgoSpecificAnnotatorBuilder<TestAnnotator, Caller> specificBuilder(kSpecificDesc);
const TemplateAnnotatorBuilder<TestAnnotator> lateBuilder(kLateDesc);
const TemplateAnnotatorBuilder<TestAnnotator> coreBuilder(kCoreDesc);
// Exists for its side effect during static initialisation. && runs the calls from left to right,
// which fixes the order that breaks ties: testBuilder comes before lateBuilder. A call returning
// false would stop the rest.
[[maybe_unused]] const bool registered = registerAnnotator(&testBuilder, kTestDesc) &&
                                         registerAnnotator(&specificBuilder, kSpecificDesc) &&
                                         registerAnnotator(&lateBuilder, kLateDesc) &&
                                         registerAnnotator(&coreBuilder, kCoreDesc);

// ---- a caller without output ----

char kName[] = "TestCaller";
// Shaped like main's argv, with writable strings and a closing null that the argument count of 1
// leaves out. The name shows up in the messages the tests compare.
char* kArgv[] = {kName, nullptr};

// The engine writes nothing to a file: it stores records in written, and its setters expose the
// thresholds that a run would take from options.
class Caller : public VariantCallAlgo {
public:
    class Engine : public VariantCallAlgo::Engine {
    public:
        using VariantCallAlgo::Engine::Engine;
        void exec(uint32_t, uint32_t) override {}
        // Stores a copy, so the tests can look at the record after the engine has finished with
        // its own.
        void writeRecord(VCFRecord& r) override { written.push_back(r); }
        void setEmitMode(int m) { emit_mode = m; }
        void setConf(double call, double emit)
        {
            call_conf = call;
            emit_conf = emit;
        }
        std::vector<VCFRecord> written;
    };

    explicit Caller(const AlgoContext& ctx) : VariantCallAlgo(ctx, 1, kArgv) {}
    // Returns a raw pointer that the caller owns; Fixture puts it into a unique_ptr.
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }
};

// A second algorithm type, for which the builder tied to Caller scores 0. It has no engine, so it
// serves only the annotator tests.
class OtherCaller : public VariantCallAlgo {
public:
    explicit OtherCaller(const AlgoContext& ctx) : VariantCallAlgo(ctx, 1, kArgv) {}
    Algo::Engine* newEngine(const AlgoContext&) override { return nullptr; }
};

TEST(VariantType, OfAlleles)
{
    struct Case {
        const char* ref;
        std::vector<const char*> alts;
        int type;
    };
    // The type is a union of bits over the ALTs. An ALT equal to REF or of length 0 adds none,
    // equal length gives SNP or MNP, another length gives an indel, and a dot at either end gives
    // a breakend. AC with AC, GT and A is therefore MNP plus indel.
    const Case cases[] = {
        {"A", {"G"}, kVarSnp},      {"A", {"AT"}, kVarIndel},          {"AT", {"A"}, kVarIndel},
        {"AC", {"GT"}, kVarMnp},    {"A", {"A"}, 0},                   {"A", {"."}, kVarBreakend},
        {"A", {"A."}, kVarBreakend}, {"A", {".A"}, kVarBreakend},      {"A", {"G", "AT"}, kVarSnp | kVarIndel},
        {"A", {""}, 0},             {"AC", {"AC", "GT", "A"}, kVarMnp | kVarIndel},
    };
    for (const Case& c : cases) {
        std::vector<VcfAllele> alts;
        for (const char* a : c.alts) alts.push_back(VcfAllele{a, static_cast<int32_t>(std::strlen(a))});
        EXPECT_EQ(getVariantType(VcfAllele{c.ref, static_cast<int32_t>(std::strlen(c.ref))}, alts), c.type) << c.ref;
    }
}

TEST(Priors, AlleleCounts)
{
    GenotypePriors p;
    // With no chromosomes the only possible count is 0, with probability 1 and log10 of 0.
    EXPECT_EQ(getLog10Priors(p, 0, true), std::vector<double>{0.0});
    // Held by reference on purpose: the address check below also requires the entry to stay in
    // place while other priors are added.
    const std::vector<double>& four = getLog10Priors(p, 4, true);
    ASSERT_EQ(four.size(), 5u);
    EXPECT_DOUBLE_EQ(four[1], std::log10(0.001));
    // Count i has prior heterozygosity / i, and count 0 takes what is left: 1 - 0.001 x 25/12 =
    // 0.997917 for four chromosomes.
    EXPECT_DOUBLE_EQ(four[3], std::log10(0.001 / 3));
    EXPECT_DOUBLE_EQ(four[0], std::log10(1 - 0.001 * (1 + 0.5 + 1.0 / 3 + 0.25)));
    // false selects the indel heterozygosity, 1.25e-4.
    EXPECT_DOUBLE_EQ(getLog10Priors(p, 2, false)[1], std::log10(1.25e-4));
    EXPECT_EQ(&getLog10Priors(p, 4, true), &four); // cached

    // The next call asks for 3 chromosomes, a size not yet cached for SNPs, so the priors are
    // computed afresh. 0.6 x (1 + 1/2 + 1/3) = 1.1 exceeds 1, and the limit in the message is 1 /
    // 1.8333 = 0.545455.
    p.snp_heterozygosity = 0.6;
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                getLog10Priors(p, 3, true);
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "Invalid sum of priors");
                // Thrown on so that EXPECT_THROW still sees the exception after its text has been
                // checked.
                throw;
            }
        },
        RuntimeError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The heterozygosity value is set too high, please reduce it to below 0.545455\n");
}

// A caller with one engine and no input files. Members are destroyed in reverse order, so the
// engine goes before the caller it was made from, and both go before the context.
struct Fixture {
    AlgoContext ctx;
    std::unique_ptr<Caller> caller;
    std::unique_ptr<Caller::Engine> engine;
    Shard shard;

    explicit Fixture(std::vector<std::string> names = {"S1"})
    {
        initLog10Cache<double>(64);
        caller = std::make_unique<Caller>(ctx);
        caller->samples = names;
        for (size_t i = 0; i < names.size(); ++i) {
            // Input and output samples map one to one, in the order of names. The tables are
            // filled before the engine is created.
            caller->inputSampleOf.push_back(static_cast<int>(i));
            caller->outputSampleOf.push_back(static_cast<int>(i));
        }
        shard.contig = "chr1";
        ctx.shard = shard;
        // newEngine returns the base type; the cast is valid because Caller's own override made
        // the object.
        engine.reset(static_cast<Caller::Engine*>(caller->newEngine(ctx)));
    }
};

std::string info(const VCFRecord& r, const std::string& key)
{
    auto it = r.info.find(key);
    if (it == r.info.end()) return "<none>";
    std::string out;
    for (const std::string& v : it->second) out += (out.empty() ? "" : ",") + v;
    return out;
}

std::string fmt(const VCFRecord& r, const std::string& sample, const std::string& key)
{
    auto s = r.format.find(sample);
    if (s == r.format.end()) return "<none>";
    auto it = s->second.find(key);
    if (it == s->second.end()) return "<none>";
    std::string out;
    for (const std::string& v : it->second) out += (out.empty() ? "" : ",") + v;
    return out;
}

TEST(ComputeQual, Outcomes)
{
    const VcfAllele ref{"A", 1};
    struct Case {
        const char* what;
        int mode;
        double call, emit;
        std::vector<double> gl; // one diploid sample; empty: no data
        int alts;
        int result;
    };
    // The result is 1 when an ALT passes, -1 when none does but the mode keeps the site as
    // reference, and 0 when the site is given up. With a weak reference, confident mode returns 0
    // and all mode -1.
    const Case cases[] = {
        {"no data", kEmitVariant, 30, 30, {}, 1, 0},
        {"confident het", kEmitVariant, 30, 30, {-20, 0, -20}, 1, 1},
        {"strong reference, variant mode", kEmitVariant, 30, 30, {0, -10, -20}, 1, 0},
        {"strong reference, confident mode", kEmitConfident, 30, 30, {0, -10, -20}, 1, -1},
        {"weak reference, confident mode", kEmitConfident, 30, 30, {0, -0.2, -0.4}, 1, 0},
        {"weak reference, all mode", kEmitAll, 30, 30, {0, -0.2, -0.4}, 1, -1},
        {"second ALT fails", kEmitVariant, 30, 30, {-20, 0, -20, -20, -20, -20}, 2, 1},
        {"gvcf keeps every ALT", kEmitGvcf, 30, 30, {-20, 0, -20, -20, -20, -20}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        std::vector<SampleLikelihoods> s(1);
        s[0].log10GLs = c.gl;
        std::vector<VcfAllele> alts = {VcfAllele{"C", 1}, VcfAllele{"G", 1}};
        // Cuts the list to the case's number of ALTs, which must match the length of gl: 3 diploid
        // genotypes for one ALT, 6 for two.
        alts.resize(c.alts);
        double qual = NAN;
        EXPECT_EQ(f.engine->computeQual(ref, alts, s, qual, c.mode, c.call, c.emit, 0, true), c.result);
        if (c.alts == 2) {
            // A failed ALT stays in the list with its length set to 0, so the positions of the
            // others do not shift. GVCF mode leaves the length alone.
            EXPECT_EQ(alts[1].len, c.mode == kEmitGvcf ? 1 : 0);
        }
        if (c.result > 0) {
            EXPECT_GT(qual, 30);
        }
    }
}

// The multinomial model through the engine: Dirichlet weights from the
// heterozygosities, an ALT of REF's length weighted as a SNP and any other
// as an indel, and the same outcome rules as the exact model.
TEST(ComputeQual, MultinomialModel)
{
    // The ALT weights are the REF weight 10 times the default heterozygosities: 10 x 0.001 = 0.01
    // and 10 x 1.25e-4 = 0.00125.
    GenotypePriors weights;
    deriveMultinomialWeights(weights);
    EXPECT_DOUBLE_EQ(weights.multinomialWeight, 10);
    EXPECT_DOUBLE_EQ(weights.snpPseudocount, 0.01);
    EXPECT_DOUBLE_EQ(weights.indelPseudocount, 0.00125);

    const VcfAllele ref{"A", 1};
    struct Case {
        const char* what;
        int mode;
        std::vector<double> gl;
        VcfAllele alt;
        int result;
    };
    const Case cases[] = {
        {"confident het SNP", kEmitVariant, {-20, 0, -20}, {"C", 1}, 1},
        {"confident het indel", kEmitVariant, {-20, 0, -20}, {"AT", 2}, 1},
        {"weak het SNP, variant mode", kEmitVariant, {-1, 0, -3}, {"C", 1}, 0},
        {"weak het indel, all mode", kEmitAll, {-1, 0, -3}, {"AT", 2}, -1},
        {"strong reference, confident mode", kEmitConfident, {0, -10, -20}, {"C", 1}, -1},
        {"strong reference, variant mode", kEmitVariant, {0, -10, -20}, {"C", 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        deriveMultinomialWeights(f.caller->priors);
        // The engine is made again after the weights are set, so the result does not depend on
        // when an engine reads the priors.
        f.engine.reset(static_cast<Caller::Engine*>(f.caller->newEngine(f.ctx)));
        std::vector<SampleLikelihoods> s(1);
        s[0].log10GLs = c.gl;
        std::vector<VcfAllele> alts = {c.alt};
        double qual = NAN;
        EXPECT_EQ(f.engine->computeQual(ref, alts, s, qual, c.mode, 30, 30, kModelMultinomial, true), c.result);

        // A second calculator gets the same sample and weights directly. What is tested here is
        // how the engine picks the weights and turns the result into QUAL, not the model's
        // numbers.
        AFCalculator model;
        AFResult r;
        const GenotypePriors& p = f.caller->priors;
        ASSERT_TRUE(model.computeMultinomial(
            1, s, {p.multinomialWeight, c.alt.len == ref.len ? p.snpPseudocount : p.indelPseudocount}, r));
        // The ALT passes when its probability of being absent is below 10^-3, the threshold of 30.
        const bool passed = -10 * r.log10PRefByAllele[0] > 30;
        // QUAL is the confidence in whichever answer was given: against AC = 0 when the ALT
        // passed, against AC > 0 when it did not. It is filled in for result 0 as well, and
        // compared exactly because both sides run the same calculation.
        EXPECT_EQ(qual, -10 * (passed ? r.log10PosteriorAC0 : r.log10PosteriorACGt0));
        EXPECT_EQ(alts[0].len, passed || c.mode == kEmitGvcf ? c.alt.len : 0);
    }

    // SNP and indel weights give different answers on the same evidence.
    double quals[2];
    for (int i = 0; i < 2; ++i) {
        Fixture f;
        deriveMultinomialWeights(f.caller->priors);
        f.engine.reset(static_cast<Caller::Engine*>(f.caller->newEngine(f.ctx)));
        std::vector<SampleLikelihoods> s(1);
        s[0].log10GLs = {-1, 0, -3};
        // C has REF's length and gets the weight 0.01; AT is longer and gets 0.00125. Everything
        // else is the same for both runs.
        std::vector<VcfAllele> alts = {i == 0 ? VcfAllele{"C", 1} : VcfAllele{"AT", 2}};
        f.engine->computeQual(ref, alts, s, quals[i], kEmitAll, 30, 30, kModelMultinomial, true);
    }
    EXPECT_NE(quals[0], quals[1]);
}

// A site whose estimate has not settled at the cap is still scored; the
// run counts such sites and says so when it finishes.
TEST(ComputeQual, MultinomialSitesAtTheCapAreCounted)
{
    Fixture f;
    deriveMultinomialWeights(f.caller->priors);
    // One iteration cannot settle this site: the sure het moves each count from 0 to about 1, far
    // above the limit of 0.1.
    f.caller->priors.multinomialMaxIterations = 1;
    f.engine.reset(static_cast<Caller::Engine*>(f.caller->newEngine(f.ctx)));
    const VcfAllele ref{"A", 1};
    for (int site = 0; site < 3; ++site) {
        std::vector<SampleLikelihoods> s(1);
        s[0].log10GLs = {-20, 0, -20};
        std::vector<VcfAllele> alts = {VcfAllele{"C", 1}};
        double qual = NAN;
        EXPECT_EQ(f.engine->computeQual(ref, alts, s, qual, kEmitVariant, 30, 30, kModelMultinomial, true), 1);
        EXPECT_GT(qual, 30);
    }
    // The counter belongs to the caller, not the engine, so that finish() can report one total for
    // the run.
    EXPECT_EQ(f.caller->unsettledSites.load(), 3u);
    testing::internal::CaptureStderr();
    f.caller->finish();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("TestCaller: 3 site(s) of the multinomial genotype model stopped after 1 iterations without "
                       "settling"),
              std::string::npos)
        << log;
}

TEST(OutputVariant, SiteFieldsFilterAndDroppedAlts)
{
    Fixture f;
    // The order matters: names are requested first, initAnnotators() then creates annotators for
    // them, and the engine is made last.
    f.caller->addInfoAnnotation("TA1");
    f.caller->initAnnotators();
    f.engine.reset(static_cast<Caller::Engine*>(f.caller->newEngine(f.ctx)));
    std::vector<SampleLikelihoods> s(1);
    // Genotypes 0/0, 0/1 and 1/1 come first, then the three with G. Only the first three may reach
    // the PL once G is dropped.
    s[0].log10GLs = {-3, 0, -3, -5, -5, -5};
    const VcfAllele ref{"A", 1};
    // G keeps its text but has length 0, the mark of a dropped ALT that computeQual leaves behind.
    std::vector<VcfAllele> alts = {VcfAllele{"C", 1}, VcfAllele{"G", 0}};
    // The QUAL of 25 passed below lies between the emit threshold 20 and the call threshold 30, so
    // the record is written but marked LowQual.
    f.engine->setConf(30, 20);
    f.engine->outputVariant("chr1", 99, ref, alts, s, nullptr, 25.0, nullptr, nullptr, 0, 0, nullptr, {});
    ASSERT_EQ(f.engine->written.size(), 1u);
    const VCFRecord& r = f.engine->written[0];
    EXPECT_EQ(r.chrom, "chr1");
    EXPECT_EQ(r.pos, 99);
    // The end is the position plus REF's length, 99 + 1.
    EXPECT_EQ(r.end, 100);
    ASSERT_EQ(r.alts.size(), 1u);
    EXPECT_EQ(r.alts[0].data[0], 'C');
    EXPECT_EQ(r.qual, 25.0);
    EXPECT_TRUE(r.filters.count("LowQual"));
    EXPECT_EQ(info(r, "TA1"), "99");          // the algo-specific builder serves it
    EXPECT_EQ(info(r, "TA2"), "<none>");      // not requested
    EXPECT_EQ(fmt(r, "S1", "GT"), "0/1");
    EXPECT_EQ(fmt(r, "S1", "PL"), "30,0,30"); // only genotypes without the dropped G
}

// ---- genotype fields ----

struct GenotypeCase {
    const char* what;
    int ploidy;
    std::vector<double> gl;
    std::vector<int> altLens; // 0: dropped
    int variantType;
    const char* gt;
    const char* pl;
    const char* gq;
};

TEST(GenotypeFields, CallsPlsAndQualities)
{
    // With the first ALT dropped, genotypes 0/0, 0/2 and 2/2 at indexes 0, 3 and 5 remain. Their
    // values -2, 0, -4 become PL 20,0,40, and 0/2 is written as 0/1 because the remaining ALT is
    // renumbered. GQ is the gap between the best and second-best genotype times 10.
    const GenotypeCase cases[] = {
        {"hom-ref", 2, {0, -1, -3}, {1}, 1, "0/0", "0,10,30", "10"},
        {"het", 2, {-3, 0, -3}, {1}, 1, "0/1", "30,0,30", "30"},
        {"flat at a variant site", 2, {0, 0, 0}, {1}, 1, "./.", "<none>", "<none>"},
        {"no likelihoods", 2, {}, {1}, 1, "./.", "<none>", "<none>"},
        {"no likelihoods, haploid", 1, {}, {1}, 1, ".", "<none>", "<none>"},
        {"second ALT dropped", 2, {-2, 0, -4, -1, -1, -1}, {1, 0}, 1, "0/1", "20,0,40", "20"},
        {"first ALT dropped", 2, {-2, -1, -1, 0, -1, -4}, {0, 1}, 1, "0/1", "20,0,40", "20"},
        {"reference site", 2, {0, -1, -3, -1, -1, -1}, {0, 0}, 0, "0/0", "<none>", "<none>"},
        {"single genotype left", 1, {-1, 0}, {0}, 0, "0", "<none>", "<none>"},
        {"haploid ALT", 1, {-4, 0}, {1}, 1, "1", "40,0", "40"},
    };
    for (const GenotypeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        std::vector<SampleLikelihoods> s(1);
        s[0].ploidy = c.ploidy;
        s[0].log10GLs = c.gl;
        std::vector<VcfAllele> alts;
        // The text is the same for every ALT; a length of 0 alone marks it as dropped.
        for (int len : c.altLens) alts.push_back(VcfAllele{"C", len});
        AnnotationContext ctx;
        ctx.pos = 10;
        ctx.ref = VcfAllele{"A", 1};
        // The context holds pointers to vectors owned by the test, so they must outlive the call
        // and later changes to them are seen through it.
        ctx.alts = &alts;
        ctx.sampleLikelihoods = &s;
        ctx.sampleNames = &f.caller->samples;
        ctx.inputSampleOf = &f.caller->inputSampleOf;
        ctx.variantType = c.variantType;
        VCFRecord r;
        ctx.setGenotypes(r);
        EXPECT_EQ(fmt(r, "S1", "GT"), c.gt);
        EXPECT_EQ(fmt(r, "S1", "PL"), c.pl);
        EXPECT_EQ(fmt(r, "S1", "GQ"), c.gq);
        EXPECT_EQ(fmt(r, "S1", "AD"), "<none>"); // neither reads nor clips
    }

    // A distinct tetraploid best genotype: 15 genotypes get a PL.
    Fixture f;
    std::vector<SampleLikelihoods> s(1);
    s[0].ploidy = 4;
    s[0].log10GLs.assign(15, -2.0);
    s[0].log10GLs[3] = 0; // 0/1/1/1
    std::vector<VcfAllele> alts = {VcfAllele{"C", 1}, VcfAllele{"G", 1}};
    AnnotationContext ctx;
    ctx.ref = VcfAllele{"A", 1};
    ctx.alts = &alts;
    ctx.sampleLikelihoods = &s;
    ctx.sampleNames = &f.caller->samples;
    ctx.inputSampleOf = &f.caller->inputSampleOf;
    ctx.variantType = 1;
    VCFRecord r;
    ctx.setGenotypes(r);
    EXPECT_EQ(fmt(r, "S1", "GT"), "0/1/1/1");
    const std::string pl = fmt(r, "S1", "PL");
    // Ploidy 4 with three alleles has C(6, 2) = 15 genotypes, hence 14 commas.
    EXPECT_EQ(std::count(pl.begin(), pl.end(), ','), 14);
    // Genotypes are kept as copies per allele, REF first: one REF, three of the first ALT and none
    // of the second.
    EXPECT_EQ(ctx.genotypes[0], (std::vector<int>{1, 3, 0}));
    EXPECT_EQ(ctx.gqMean, 20.0);
    // A sample deviation divides by n - 1, which is 0 for a single quality.
    EXPECT_TRUE(std::isnan(ctx.gqStdev));

    // Beyond 100 genotypes without reads: no PL.
    s[0].log10GLs.assign(genotypeCount(4, 7), -2.0);
    // Four copies of seven alleles make C(10, 4) = 210 genotypes, above the limit of 100. Index 1
    // is 0/0/0/1; GT and GQ are still written and only the PL is left out.
    s[0].log10GLs[1] = 0;
    alts.assign(6, VcfAllele{"C", 1});
    VCFRecord big;
    ctx.setGenotypes(big);
    EXPECT_EQ(fmt(big, "S1", "GT"), "0/0/0/1");
    EXPECT_EQ(fmt(big, "S1", "PL"), "<none>");
    EXPECT_EQ(fmt(big, "S1", "GQ"), "20");
}

TEST(GenotypeFields, QualityStatisticsOverSamples)
{
    Fixture f({"S1", "S2", "S3"});
    std::vector<SampleLikelihoods> s(3);
    s[0].log10GLs = {-3, 0, -3}; // GQ 30
    s[1].log10GLs = {0, -1, -3}; // GQ 10
    s[2].log10GLs = {};
    std::vector<VcfAllele> alts = {VcfAllele{"C", 1}};
    AnnotationContext ctx;
    ctx.ref = VcfAllele{"A", 1};
    ctx.alts = &alts;
    ctx.sampleLikelihoods = &s;
    ctx.sampleNames = &f.caller->samples;
    ctx.inputSampleOf = &f.caller->inputSampleOf;
    ctx.variantType = 1;
    VCFRecord r;
    ctx.setGenotypes(r);
    EXPECT_EQ(ctx.gqMean, 20.0);
    // Qualities 30 and 10 lie 10 from their mean, so the deviation is sqrt((100 + 100) / 1). The
    // sample without data must not enter either number.
    EXPECT_NEAR(ctx.gqStdev, std::sqrt(200.0), 1e-9);
    EXPECT_TRUE(ctx.genotypes[2].empty());
}

// Reads built by hand: one aligned segment, or a deletion in the middle.
struct TestRead {
    // read points into bases, cigar and quals, so a TestRead must stay where it was built. The
    // test holds each one by unique_ptr, which lets the vector grow without moving them.
    std::string bases;
    std::vector<uint32_t> cigar;
    std::vector<char> quals;
    Read read;

    TestRead(int pos, std::string b, const ReadGroup* rg, std::vector<uint32_t> ops = {}) : bases(std::move(b))
    {
        // A CIGAR word is length << 4 | operation, and operation 0 is a match. Without explicit
        // operations the whole read is one match, so 10 bases give 160.
        cigar = ops.empty() ? std::vector<uint32_t>{static_cast<uint32_t>(bases.size()) << 4} : ops;
        quals.assign(bases.size(), 30);
        read.pos = pos;
        // Matches (0) and deletions (2) use up reference, which sets the exclusive end. 2M2D4M has
        // 6 bases but spans 8 positions, so from 8 it ends at 16.
        int ref = 0;
        for (uint32_t c : cigar)
            if ((c & 0xf) == 0 || (c & 0xf) == 2) ref += static_cast<int>(c >> 4);
        read.end = pos + ref;
        read.bases = bases.data();
        read.quals = quals.data();
        read.l_qseq = static_cast<int32_t>(bases.size());
        read.cigar = cigar.data();
        read.n_cigar = static_cast<int32_t>(cigar.size());
        read.source = rg;
        read.mapq = 60;
    }
};

TEST(GenotypeFields, DepthsFromPileupAndClips)
{
    Fixture f({"S1", "S2"});
    ReadGroup rg1, rg2;
    // Read groups tie a read to its sample, so the C read of rg2 counts for S2 alone.
    rg1.sampleIndex = 0;
    rg2.sampleIndex = 1;
    // Position 10 of every read below.
    std::vector<std::unique_ptr<TestRead>> held;
    held.push_back(std::make_unique<TestRead>(5, "AAAAAAAAAA", &rg1));                         // A
    held.push_back(std::make_unique<TestRead>(6, "CCCCCCCCCC", &rg1));                         // C
    held.push_back(std::make_unique<TestRead>(7, "AANNNNNNNN", &rg1));                         // N
    held.push_back(std::make_unique<TestRead>(8, "AAAAAA", &rg1, std::vector<uint32_t>{2u << 4, 2u << 4 | 2, 4u << 4})); // deletion
    held.push_back(std::make_unique<TestRead>(9, "CCCC", &rg2));                               // other sample
    held.push_back(std::make_unique<TestRead>(2, "AAAAAAAA", &rg1));                           // ends at 10
    // A short fragment: a forward read with template length 5 from 5.
    held.push_back(std::make_unique<TestRead>(5, "CCCCCCCCCC", &rg1));
    Read& shortRead = held.back()->read;
    shortRead.flag = BAM_FPAIRED | BAM_FMREVERSE;
    shortRead.isize = 5; // the fragment ends before 10
    shortRead.mpos = 5;
    held.push_back(std::make_unique<TestRead>(11, "CCCC", &rg1)); // starts after 10: the walk stops
    std::vector<Read*> reads;
    for (auto& t : held) reads.push_back(&t->read);
    // The pileup walk stops at the first read starting after the site, so the reads must be sorted
    // by position. Two reads start at 5 and may come out in either order; the checks below do not
    // depend on it, as both belong to S1.
    std::sort(reads.begin(), reads.end(), [](Read* a, Read* b) { return a->pos < b->pos; });

    std::vector<SampleLikelihoods> s(2);
    s[0].log10GLs = {-3, 0, -3};
    s[1].log10GLs = {-3, 0, -3};
    std::vector<VcfAllele> alts = {VcfAllele{"C", 1}};
    AnnotationContext ctx;
    ctx.pos = 10;
    ctx.ref = VcfAllele{"A", 1};
    ctx.alts = &alts;
    ctx.sampleLikelihoods = &s;
    ctx.sampleNames = &f.caller->samples;
    ctx.inputSampleOf = &f.caller->inputSampleOf;
    ctx.variantType = 1;
    ctx.reads = &reads;
    VCFRecord r;
    ctx.setGenotypes(r);
    // For S1 only the plain A and C reads count. The N, the deletion, the read ending at 10 and
    // the base beyond the short fragment add to neither AD nor DP.
    EXPECT_EQ(fmt(r, "S1", "AD"), "1,1");
    EXPECT_EQ(fmt(r, "S1", "DP"), "2");
    EXPECT_EQ(fmt(r, "S2", "AD"), "0,1");
    EXPECT_EQ(fmt(r, "S2", "DP"), "1");

    // Clips with allele likelihoods: a margin of exactly 0.2 is not enough.
    std::vector<ReadClip> clips(3);
    // After sorting, entries 1 to 3 are the two reads from 5 and the one from 6, all of S1. Their
    // bases do not matter here, since the likelihood rows decide the allele.
    clips[0].read = reads[1];
    clips[1].read = reads[2];
    clips[2].read = reads[3];
    // One row of REF and ALT per clip. The first has a margin of just 0.2, the second favours ALT
    // by 1.0, and the third has no REF value, so only the second counts towards AD.
    const double rows[] = {-0.5, -0.3, -1.0, 0.0, NAN, 0.0};
    ctx.reads = nullptr;
    ctx.clips = &clips;
    ctx.readAlleleLikelihoods = rows;
    VCFRecord c;
    ctx.setGenotypes(c);
    EXPECT_EQ(fmt(c, "S1", "AD"), "0,1");
    EXPECT_EQ(fmt(c, "S1", "DP"), "1"); // only informative clips without reads
    ctx.reads = &reads;
    VCFRecord both;
    ctx.setGenotypes(both);
    // With reads present the depth covers all three clips, although two of them favour no allele
    // clearly enough for AD.
    EXPECT_EQ(fmt(both, "S1", "DP"), "3"); // every clip of the sample with reads
}

TEST(GenotypeFields, JointGenotypingPhasesHomAlt)
{
    Fixture f;
    std::vector<SampleLikelihoods> s(1);
    s[0].log10GLs = {-5, -3, 0};
    std::vector<VcfAllele> alts = {VcfAllele{"C", 1}};
    AnnotationContext ctx;
    ctx.ref = VcfAllele{"A", 1};
    ctx.alts = &alts;
    ctx.sampleLikelihoods = &s;
    ctx.sampleNames = &f.caller->samples;
    ctx.inputSampleOf = &f.caller->inputSampleOf;
    ctx.variantType = 1;
    VCFRecord r;
    // The phased genotype is set as het before the call. Once the sample is genotyped hom-ALT,
    // setGenotypes has to bring it in line as 1|1.
    r.addFormat("S1", "PGT", "%s", "0|1");
    ctx.setGenotypes(r);
    EXPECT_EQ(fmt(r, "S1", "PGT"), "1|1");
    EXPECT_EQ(fmt(r, "S1", "DP"), "<none>");
}

// ---- registries and annotation selection ----

TEST(Annotators, BuilderChoiceAndSelection)
{
    AlgoContext ctx;
    Caller caller(ctx);
    OtherCaller other(ctx);
    // For its own algorithm the specific builder outranks the general one; for another algorithm
    // it scores 0 and the general one is taken.
    EXPECT_EQ(chooseBuilder(infoBuilders(), "TA1", &caller), &specificBuilder);
    EXPECT_EQ(chooseBuilder(infoBuilders(), "TA1", &other), &testBuilder);
    EXPECT_EQ(chooseBuilder(infoBuilders(), "TSAME", &other), &lateBuilder); // the first scores 0 here
    EXPECT_EQ(chooseBuilder(infoBuilders(), "TSAME", &caller), &specificBuilder);
    EXPECT_EQ(chooseBuilder(infoBuilders(), "TA2", &other), &testBuilder); // equal scores: registered first
    EXPECT_EQ(chooseBuilder(formatBuilders(), "TF1", &caller), &testBuilder);
    EXPECT_EQ(chooseBuilder(infoBuilders(), "nothing", &caller), nullptr);

    // The default set: every name has a core builder.
    const std::set<std::string> defaults = {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR",
                                            "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                                            "InbreedingCoeff", "ExcessHet"};
    // The constructor alone has already selected this set, before any setAnnotations call.
    EXPECT_EQ(caller.infoAnnotations, defaults);
    // Builds an expected set as the defaults plus some names and minus others.
    auto plus = [&](std::set<std::string> extra, std::set<std::string> minus) {
        std::set<std::string> out = defaults;
        out.insert(extra.begin(), extra.end());
        for (const std::string& m : minus) out.erase(m);
        return out;
    };

    struct Case {
        std::vector<std::string> items;
        std::set<std::string> info, format;
        std::string err;
    };
    // Items apply from left to right: "none" clears what was selected so far, "!X" removes X, and
    // an empty item is skipped. That is why QD survives after "none" but not before it. Unknown
    // names are reported together at the end, and the valid ones among them still take effect, as
    // TA1 shows.
    const Case cases[] = {
        {{"none", "QD"}, {"QD"}, {}, ""},
        {{"QD", "none"}, {}, {}, ""},
        {{"!MQ"}, plus({}, {"MQ"}), {}, ""},
        {{"!MQ", "none", "MQ"}, {"MQ"}, {}, ""},
        {{"TF1", "", "TA2"}, plus({"TA2"}, {}), {"TF1"}, ""},
        {{"none", "DP"}, {"DP"}, {}, ""}, // INFO first
        {{"!XYZ", "QQ", "TA1"}, plus({"TA1"}, {}), {}, "TestCaller: unknown annotation XYZ\nTestCaller: unknown annotation QQ\n"},
    };
    for (const Case& c : cases) {
        // A fresh caller per case, since each call edits the existing selection.
        Caller k(ctx);
        testing::internal::CaptureStderr();
        bool threw = false;
        try {
            k.setAnnotations(c.items);
        } catch (const InvalidArgument& e) {
            threw = true;
            EXPECT_STREQ(e.what(), "TestCaller: unknown annotations");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(threw, !c.err.empty());
        EXPECT_EQ(k.infoAnnotations, c.info) << c.items[0];
        EXPECT_EQ(k.formatAnnotations, c.format) << c.items[0];
    }
}

TEST(Annotators, OneAnnotatorPerBuilderAndHeaderLines)
{
    AlgoContext ctx;
    OtherCaller k(ctx);
    k.setAnnotations({"none", "TA1", "TA2", "TF1", "DP"});
    // setAnnotations gives DP to INFO, which is searched first, so the FORMAT field of the same
    // name has to be requested separately.
    k.addFormatAnnotation("DP");
    // QD is a known annotation that was not selected here, so initAnnotators() has to remove its
    // leftover header line.
    k.header.addInfo("QD", "1", "Float", "\"left over\"");
    k.initAnnotators();
    // testBuilder (TA1, TA2, TF1), the coverage annotator (INFO DP),
    // coreBuilder (FORMAT DP); test and library builders register in
    // either order.
    ASSERT_EQ(k.annotators.size(), 3u);
    std::map<std::string, const Annotator*> by;
    // Keys on the kind and name of the annotator's first description row, because the order of the
    // list is not fixed. The size check after it rules out two annotators sharing a key.
    for (const Annotator* a : k.annotators) by[std::string(a->desc[0].kind == kAnnotationInfo ? "I:" : "F:") + a->desc[0].id] = a;
    ASSERT_EQ(by.size(), 3u);
    // TA1 and TA2 chose the same builder, so they share one annotator, which also serves TF1.
    EXPECT_EQ(by["I:TA1"]->infoNames, (std::set<std::string>{"TA1", "TA2"}));
    EXPECT_EQ(by["I:TA1"]->formatNames, (std::set<std::string>{"TF1"}));
    EXPECT_EQ(by["I:DP"]->infoNames, (std::set<std::string>{"DP"}));
    EXPECT_TRUE(by["I:DP"]->formatNames.empty());
    EXPECT_EQ(by["F:DP"]->formatNames, (std::set<std::string>{"DP"}));
    const char *number, *type, *desc;
    EXPECT_TRUE(k.header.getInfoDef("TA1", number, type, desc));
    EXPECT_STREQ(type, "Integer"); // the plain builder's row for this algo
    EXPECT_FALSE(k.header.getInfoDef("QD", number, type, desc)); // withdrawn: not requested
    EXPECT_TRUE(k.header.getFormatDef("DP", number, type, desc));
}

// The header names the reference by its whole path, however long.
TEST(CallerHeader, ReferencePathAndContigs)
{
    testutil::TempDir d("vc_ref");
    std::string dir = d.path();
    // Twelve directories of 90 characters keep each name short enough for common file systems
    // while the whole path passes 1100: 12 x 91 + 7 for "/ref.fa" is 1099 before the temporary
    // directory is added.
    for (int i = 0; i < 12; ++i) {
        dir += '/' + std::string(90, static_cast<char>('a' + i));
        ASSERT_TRUE(std::filesystem::create_directory(dir));
    }
    const std::string fa = dir + "/ref.fa";
    ASSERT_GT(fa.size(), 1100u);
    testutil::writeFile(fa, ">c1\nACGTACGTAC\n>c2\nACGT\n");
    // The index columns are name, length, offset of the first base, bases per line and bytes per
    // line. c1 starts after the 4 bytes of its header line; c2 starts at 4 + 11 + 4 = 19.
    testutil::writeFile(fa + ".fai", "c1\t10\t4\t10\t11\nc2\t4\t19\t4\t5\n");
    FAHandle ref(fa.c_str());
    AlgoContext ctx;
    ctx.reference = &ref;
    Caller caller(ctx);
    size_t cursor = 0;
    const char* line = caller.header.getLine("reference", cursor);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), "file://" + fa);
    const auto contigs = caller.header.getContigs();
    // The contigs come back grouped; both belong to a single group and keep their order in the
    // file.
    ASSERT_EQ(contigs.size(), 1u);
    ASSERT_EQ(contigs.begin()->second.size(), 2u);
    EXPECT_EQ(contigs.begin()->second[1].length, 4u);
}

TEST(Dbsnp, IdentifierMatch)
{
    struct Case {
        const char* what;
        std::vector<DbsnpEvent> events;
        const char* ref;
        std::vector<const char*> alts;
        const char* id;
    };
    // ATT to AT and AT to A are the same deletion once the shared last T is removed, so rs3
    // matches. In the C,G,T case rs1 leaves two alleles unmatched and rs2 none, so rs2 wins
    // although it comes later.
    const Case cases[] = {
        {"one of two ALTs matches", {{10, "rs1", "A", "AT,C"}}, "A", {"AT"}, "rs1"},
        {"next position never", {{11, "rs1", "A", "AT"}}, "A", {"AT"}, ""},
        {"fewer unmatched alleles win", {{10, "rs1", "A", "C,G,T"}, {10, "rs2", "A", "C"}}, "A", {"C"}, "rs2"},
        {"earlier wins a tie", {{10, "rs1", "A", "C"}, {10, "rs2", "A", "C"}}, "A", {"C"}, "rs1"},
        {"deletion written longer", {{10, "rs3", "ATT", "AT"}}, "AT", {"A"}, "rs3"},
        {"other deletion", {{10, "rs3", "ATG", "AT"}}, "AT", {"G"}, ""},
        {"no match", {{10, "rs1", "A", "G"}}, "A", {"C"}, ""},
        {"dropped ALT ignored", {{10, "rs1", "A", "G"}}, "A", {""}, ""},
        {"symbolic allele", {{10, "rs9", "A", "<NON_REF>"}}, "A", {"C"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VcfAllele> alts;
        // The empty string gives length 0, the mark of a dropped ALT.
        for (const char* a : c.alts) alts.push_back(VcfAllele{a, static_cast<int32_t>(std::strlen(a))});
        AnnotationContext ctx;
        ctx.pos = 10;
        ctx.ref = VcfAllele{c.ref, static_cast<int32_t>(std::strlen(c.ref))};
        ctx.alts = &alts;
        VCFRecord r;
        setDbsnpId(ctx, r, c.events);
        EXPECT_EQ(r.id, c.id);
        // The DB flag must be present exactly when an identifier was set; *c.id is 0 for the empty
        // string.
        EXPECT_EQ(info(r, "DB") != "<none>", *c.id != 0);
    }
}

} // namespace
