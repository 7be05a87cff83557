// VarCal's constructor: every option check with its message, the defaults
// that depend on the variant type, the resource descriptions read at init,
// and the seeding of the generator.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vqsr/VarCal.h"
#include "base/Error.h"
#include "base/JavaRandom.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Initialised top to bottom within this file, so kTruth can build on kEx here, but neither may be
// used by a static object of another source file, whose initialisation order is not fixed.
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kTruth = kEx + "truth.vcf.gz";

// Exactly one half is meaningful: algo is null whenever error is set. Tests that dereference algo
// therefore assert an empty error first, so that a refused option ends the test instead of
// crashing it.
struct Built {
    std::unique_ptr<VarCal> algo;
    std::string error; // empty when construction succeeded
};

// Splits on whitespace, so an argument can neither hold a space nor be empty, and @T is replaced
// only where it is a whole word. Empty text gives an empty list.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string w; ss >> w;) out.push_back(w == "@T" ? kTruth : w);
    return out;
}

// Builds VarCal from "VarCal" + the words of args (@T: the example truth set).
Built build(const std::string& args, bool withReference = true)
{
    // Static, so the reference is opened on the first call only and both contexts outlive the
    // VarCal objects handed back to the tests.
    static FAHandle fa((kEx + "ref.fa").c_str());
    static AlgoContext ctx;
    // Never given a reference, which makes it the context for the missing-reference case.
    static AlgoContext bare;
    ctx.reference = &fa;
    ctx.commandLine = "driver -r ref.fa";
    std::vector<std::string> list = words("VarCal " + args);
    std::vector<char*> argv;
    // These pointers lead into the strings of list, so list must not change from here on. The
    // strings die when build returns, yet tests go on to read paths and call init(), so the
    // constructor must not keep pointers into argv.
    for (std::string& a : list) argv.push_back(a.data());
    // Ends the array the way main's argv ends; the count passed below is list.size() and leaves
    // this null out.
    argv.push_back(nullptr);
    Built b;
    try {
        b.algo = std::make_unique<VarCal>(withReference ? ctx : bare, static_cast<int>(list.size()), argv.data());
    } catch (const Exception& e) {
        b.error = e.what();
    }
    return b;
}

// Complete except for the output file, so a test can append one setting and know that a refusal
// comes from it. The trailing space keeps the appended text a word of its own. The two
// annotations, QD and FS, are what the prior_counts cases count against.
const std::string kBase = "-v @T --resource @T --resource_param truth,training=true --annotation QD --annotation FS "
                          "--tranches_file t.csv ";

TEST(VarCalOptions, MessageTable)
{
    struct Case {
        const char* args;
        const char* message;
    };
    // Several rows sit just past a limit. 4294967297 is 2^32 + 1 and would become a valid 1 if cut
    // to 32 bits; 2147483648 and -2147483649 lie one outside the 32-bit range, 9223372036854775808
    // one above the 64-bit one. In the last two rows prior_counts must exceed the number of
    // annotations: 2 against 2 is refused, and 2.9 against 3 is refused with the value printed as
    // 2.
    const Case cases[] = {
        {"--bogus 1 out.vcf", "VarCal: unknown option"},
        {"--annotation QD out.vcf", "VarCal: --annotation QD duplicated"},
        {"--var_type snv out.vcf", "Error: VarCal: Invalid var_type value snv\n"},
        {"--all_poly yes out.vcf", "Error: VarCal: Invalid all_poly value yes\n"},
        {"--max_gaussians 0 out.vcf", "Error: VarCal: max_gaussians val 0 is not an integer >= 1\n"},
        // A leading zero reads octal: "08" is 0 followed by ignored text.
        {"--max_gaussians 08 out.vcf", "Error: VarCal: max_gaussians val 08 is not an integer >= 1\n"},
        {"--max_gaussians 4294967297 out.vcf", "Error: VarCal: max_gaussians val 4294967297 is not an integer >= 1\n"},
        {"--max_neg_gaussians -1 out.vcf", "Error: VarCal: max_neg_gaussians val -1 is not an integer >= 1\n"},
        {"--max_neg_gaussians abc out.vcf", "Error: VarCal: Invalid max_neg_gaussians value abc\n"},
        {"--partsize 0 out.vcf", "Error: VarCal: partsize val 0 is not an integer >= 1\n"},
        {"--max_iter 0 out.vcf", "Error: VarCal: max_iter val 0 is not an integer >= 1\n"},
        {"--max_iter -3 out.vcf", "Error: VarCal: max_iter val -3 is not an integer >= 1\n"},
        {"--kmeans_iter 2147483648 out.vcf", "Error: VarCal: kmeans_iter val 2147483648 is out of range\n"},
        {"--min_iter -2147483649 out.vcf", "Error: VarCal: min_iter val -2147483649 is out of range\n"},
        {"--debug x out.vcf", "Error: VarCal: Invalid debug value x\n"},
        {"--srand 9223372036854775808 out.vcf", "Error: VarCal: srand val 9223372036854775808 is out of range\n"},
        {"--srand seed out.vcf", "Error: VarCal: Invalid srand value seed\n"},
        {"--tranche 100.5 out.vcf", "Error: VarCal: tranche val 100.5 is out of range [0.000000, 100.000000]\n"},
        {"--tranche -1 out.vcf", "Error: VarCal: tranche val -1 is out of range [0.000000, 100.000000]\n"},
        {"--tranche x out.vcf", "Error: VarCal: Invalid tranche value x\n"},
        {"--max_mq -0.5 out.vcf", "Error: VarCal: max_mq val -0.5 is not a double >= 0.000000\n"},
        {"--std_thresh 1e999 out.vcf", "Error: VarCal: std_thresh val 1e999 is not a double >= 0.000000\n"},
        {"--prob_tol -1 out.vcf", "Error: VarCal: prob_tol val -1 is not a double >= 0.000000\n"},
        {"--target_titv -2 out.vcf", "Error: VarCal: target_titv val -2 is not a double >= 0.000000\n"},
        {"--shrinkage 1e999 out.vcf", "Error: VarCal: shrinkage val 1e999 is out of range\n"},
        {"--dirichlet none out.vcf", "Error: VarCal: Invalid dirichlet value none\n"},
        {"--min_accept_lod -1e999 out.vcf", "Error: VarCal: min_accept_lod val -1e999 is out of range\n"},
        {"--resource @T out.vcf", "VarCal: --resource_param need follow --resource"},
        {"--resource @T --resource @T --resource_param x,truth=true out.vcf",
         "VarCal: --resource_param need follow --resource"},
        {"--resource_param x,truth=true out.vcf", "VarCal: --resource_param need follow --resource"},
        {"", "VarCal: missing output file"},
        {"a.vcf b.vcf", "VarCal: extra argument after output"},
        {"--prior_counts 2 out.vcf",
         "Error: VarCal: prior_counts 2 must be bigger than number of annotations 2. Please increase prior_counts.\n"},
        {"--prior_counts 2.9 --annotation MQ out.vcf",
         "Error: VarCal: prior_counts 2 must be bigger than number of annotations 3. Please increase prior_counts.\n"},
    };
    for (const Case& c : cases) {
        // The whole text is compared, including the final newline that some messages carry and
        // others lack. A case that constructs after all yields an empty error and fails here.
        const Built b = build(kBase + c.args);
        EXPECT_EQ(b.error, c.message) << c.args;
    }
}

TEST(VarCalOptions, RequiredSettingsInOrder)
{
    const std::string res = "--resource @T --resource_param truth,training=true ";
    struct Case {
        std::string args;
        bool reference;
        const char* message;
    };
    // The rows pin the order of the checks as well as their text. The second lacks input, resource
    // and tranches file but must report the input; the third lacks resource and tranches file and
    // must report the resource.
    const Case cases[] = {
        {kBase + "out.vcf", false, "Error: VarCal: Missing reference"},
        {"--annotation QD out.vcf", true, "VarCal: missing input vcf file"},
        {"-v @T --annotation QD out.vcf", true, "VarCal: missing options --resource and --resource_param"},
        {"-v @T " + res + "--annotation QD out.vcf", true, "VarCal: missing option --tranches_file"},
        {"-v @T " + res + "--tranches_file t.csv out.vcf", true, "VarCal: missing option --annotation"},
    };
    for (const Case& c : cases) EXPECT_EQ(build(c.args, c.reference).error, c.message) << c.args;
}

TEST(VarCalOptions, ContigsMustMatchTheReference)
{
    testutil::TempDir tmp("pel_varcal");
    const std::string plain = tmp.file("other.vcf");
    // Header lines only, without records, so the refusal has to come from the contig lines.
    testutil::writeFile(plain, "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=5>\n##contig=<ID=chrZ,length=9>\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    // bgzip replaces other.vcf with other.vcf.gz, the path used below. A failure of either tool
    // stops the test, since the messages checked next would then have another cause.
    ASSERT_EQ(testutil::sh("bgzip -f " + testutil::shq(plain) + " && tabix -p vcf " + testutil::shq(plain + ".gz"))
                  .status,
              0);
    const std::string bad = plain + ".gz";
    // Both commands also lack required options, and the second has a --resource without its
    // --resource_param. Expecting the contig message shows that this check comes before those.
    EXPECT_EQ(build("-v " + bad + " out.vcf").error, "VarCal: Contigs in vcf " + bad + " are not compatible with reference");
    EXPECT_EQ(build("--resource " + bad + " out.vcf").error,
              "VarCal: Contigs in vcf " + bad + " are not compatible with reference");
}

TEST(VarCalOptions, AcceptedValues)
{
    Built b = build(kBase + "--var_type indel out.vcf");
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(b.algo->variantMask, kClassIndel);
    // The text is kept as typed, in lower case here, while the default reads "SNP".
    EXPECT_EQ(b.algo->variantTypeText, "indel");
    // Indels alone lower the default to 4; SNPs, or both types together as in the next block, get
    // 8.
    EXPECT_EQ(b.algo->params.max_gaussians, 4);

    b = build(kBase + "--var_type Both --max_neg_gaussians 3 out.vcf");
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(b.algo->variantMask, kClassSnp | kClassIndel);
    EXPECT_EQ(b.algo->params.max_gaussians, 8);
    EXPECT_EQ(b.algo->params.max_neg_gaussians, 3);

    // Integers take their base from the prefix and ignore trailing text: 0x10 is 16, 010 is octal
    // 8 and 5abc is 5. Tranches of 100 and 0 show that both ends of the range are allowed.
    b = build(kBase + "--tranche 100 --tranche 0 --ignore_input_filters . --kmeans_iter 0x10 --min_iter 010 "
                      "--iter_for_marginal 5abc --all_poly TRUE --max_iter 1 out.vcf");
    ASSERT_EQ(b.error, "");
    // Kept in the order given, not sorted.
    EXPECT_EQ(b.algo->tranches, (std::vector<double>{100, 0}));
    EXPECT_TRUE(b.algo->ignoredFilters.empty());
    EXPECT_EQ(b.algo->params.kmeans_iter, 16);
    EXPECT_EQ(b.algo->params.min_iter, 8);
    EXPECT_EQ(b.algo->params.iter_for_marginal, 5);
    EXPECT_TRUE(b.algo->allPoly);
    EXPECT_EQ(b.algo->params.max_iter, 1);
    EXPECT_EQ(b.algo->outputPath, "out.vcf");

    // The "." entry is dropped from the list, leaving two names out of three. A prior_counts of 3
    // is the smallest whole number above the two annotations.
    b = build(kBase + "--ignore_input_filters LowQual,.,q10 --prior_counts 3 out.vcf");
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(b.algo->ignoredFilters.size(), 2u);
    EXPECT_TRUE(b.algo->ignoredFilters.count("LowQual"));
    EXPECT_DOUBLE_EQ(b.algo->params.prior_counts, 3.0);

    // consistent takes no value: the next word is the output.
    b = build(kBase + "--consistent out.vcf");
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(b.algo->params.consistent, 1);
    EXPECT_EQ(b.algo->outputPath, "out.vcf");
}

TEST(VarCalOptions, DefaultsAndCommandLine)
{
    Built b = build(kBase + "out.vcf");
    ASSERT_EQ(b.error, "");
    const VarCal& v = *b.algo;
    EXPECT_EQ(v.variantMask, kClassSnp);
    EXPECT_EQ(v.variantTypeText, "SNP");
    EXPECT_EQ(v.params.max_gaussians, 8);
    EXPECT_EQ(v.params.max_neg_gaussians, 2);
    EXPECT_EQ(v.params.kmeans_iter, 100);
    EXPECT_EQ(v.params.max_iter, 150);
    EXPECT_EQ(v.params.partsize, 131072);
    EXPECT_DOUBLE_EQ(v.params.prior_counts, 20.0);
    EXPECT_DOUBLE_EQ(v.params.std_thresh, 10.0);
    EXPECT_EQ(v.seed, 47382911);
    EXPECT_EQ(v.contigs.size(), 2u);
    // The context's command line, then --algo and the words of argv joined by single spaces, with
    // @T already expanded to the real path.
    EXPECT_EQ(v.commandLine, "driver -r ref.fa --algo VarCal " + std::string("-v ") + kTruth + " --resource " +
                                 kTruth + " --resource_param truth,training=true --annotation QD --annotation FS "
                                 "--tranches_file t.csv out.vcf");
}

TEST(VarCalOptions, SeedingDiscardsEightHundredOneSteps)
{
    // The empty entry covers the default seed. The others end in a space so that out.vcf stays a
    // separate word.
    for (const char* seed : {"", "--srand -5 ", "--srand 12345 "}) {
        Built b = build(kBase + seed + "out.vcf");
        ASSERT_EQ(b.error, "") << seed;
        // Seeded from the value VarCal stored, so the same steps serve the default, negative and
        // positive seeds.
        JavaUtil::Random expect(b.algo->seed);
        for (int i = 0; i < 801; ++i) expect.next(32);
        // Comparing the internal state rather than a drawn number exposes even a single step too
        // many or too few.
        EXPECT_EQ(b.algo->rng->state(), expect.state()) << seed;
    }
    EXPECT_EQ(build(kBase + "--srand -5 out.vcf").algo->seed, -5);
    // srand 0: a seed from the system; runs still construct.
    EXPECT_EQ(build(kBase + "--srand 0 out.vcf").error, "");
}

TEST(VarCalOptions, SystemSeedReadsFourBytesOrNamesTheFile)
{
    testutil::TempDir tmp("pel_varcal");
    const std::string four = tmp.file("four"), three = tmp.file("three");
    // The length is given because the zero bytes would otherwise end the string after its first
    // character.
    testutil::writeFile(four, std::string("\x01\x00\x00\x80", 4));
    testutil::writeFile(three, "abc");
    // The four bytes read in little-endian order are 0x80000001. As a signed 32-bit value that is
    // -2147483647, and the sign must survive the widening to 64 bits.
    EXPECT_EQ(readSystemSeed(four.c_str()), static_cast<int64_t>(static_cast<int32_t>(0x80000001u)));
    // Three ways to fail: a file one byte short, one that opens but yields nothing, and one that
    // cannot be opened.
    for (const std::string& path : {three, std::string("/dev/null"), tmp.file("absent")}) {
        try {
            readSystemSeed(path.c_str());
            ADD_FAILURE() << path;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(readSystemSeed("/dev/urandom"));
}

TEST(VarCalOptions, ResourceDescriptionsAtInit)
{
    struct Case {
        const char* description;
        const char* message;
    };
    // The first field is the name and must come without "=", so known=true on its own is refused.
    // An empty value and a prior too large for a double are refused as well.
    const Case cases[] = {
        {"known=true", "Error: ValCal: Failed to parse training data source known=true\n"},
        {"r,known=maybe", "Error: resource_param: Invalid known value maybe\n"},
        {"r,truth=", "Error: resource_param: Invalid truth value \n"},
        {"r,prior=high", "Error: resource_param: Invalid prior value high\n"},
        {"r,prior=1e999", "Error: resource_param: Invalid prior value 1e999\n"},
    };
    for (const Case& c : cases) {
        Built b = build("-v @T --resource @T --resource_param " + std::string(c.description) +
                        " --annotation QD --tranches_file t.csv out.vcf");
        // Construction accepts these descriptions unparsed; the error appears only once init()
        // runs.
        ASSERT_EQ(b.error, "") << c.description;
        try {
            b.algo->init();
            ADD_FAILURE() << c.description;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }

    // The adjacent literals join without a space, so the first description is one word. It also
    // shows that TRUE in capitals is accepted and the unknown key other is ignored. The second
    // description, "plain,", ends in a comma, and the empty field after it does no harm.
    Built b = build("-v @T --resource @T --resource_param hap,known=TRUE,training=true,truth=false,bad=true,"
                    "consensus=true,prior=15.0,other=1,known=false --resource @T --resource_param plain, "
                    "--annotation QD --tranches_file t.csv out.vcf");
    ASSERT_EQ(b.error, "");
    b.algo->init();
    // Resources keep their command-line order, which the two indexes below rely on.
    ASSERT_EQ(b.algo->resources.size(), 2u);
    const VarCal::Resource& r = b.algo->resources[0];
    EXPECT_EQ(r.name, "hap");
    EXPECT_FALSE(r.known); // the last value of a repeated key holds
    EXPECT_TRUE(r.training);
    EXPECT_FALSE(r.truth);
    EXPECT_TRUE(r.bad);
    EXPECT_TRUE(r.consensus);
    EXPECT_DOUBLE_EQ(r.prior, 15.0);
    const VarCal::Resource& p = b.algo->resources[1];
    EXPECT_EQ(p.name, "plain");
    // A description with only a name leaves the flags false and the prior at 0.
    EXPECT_FALSE(p.known || p.training || p.truth || p.bad || p.consensus);
    EXPECT_DOUBLE_EQ(p.prior, 0.0);
}

} // namespace
