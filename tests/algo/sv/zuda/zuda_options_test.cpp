// ZUda's construction: the option table and its strict numbers, the option
// map form, the sample checks as a table, the read-flag mask's fixed bits,
// and the owner form on two small BAMs made with samtools (tumour TUMOR,
// normal NORMAL; header-only SAM text below).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/core/DriverSettings.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/sv/zuda/ZUda.h"
#include "base/Error.h"
#include "readdata/filters/ReadFlagMask.h"

namespace {

// Constructs from a command line; the exception's message, or "" when it
// was accepted.
std::string constructError(const AlgoContext& ctx, std::vector<std::string> args)
{
    // The pointers lead into the strings of args, which is taken by value, so the constructor gets
    // writable text that outlives z. The closing nullptr is left out of the count passed below.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Whatever the constructor prints is captured and dropped, so that only the exception's
    // message counts. z lives inside the try block, so it is gone before the capture ends.
    testing::internal::CaptureStderr();
    std::string message;
    try {
        ZUda z(ctx, int(args.size()), argv.data());
    } catch (const Exception& e) {
        message = e.what();
    }
    testing::internal::GetCapturedStderr();
    return message;
}

TEST(ZUdaOptions, CommandLineFailures)
{
    const AlgoContext none; // no reference, no reads: every accepted line fails there
    // Messages are compared whole, including the trailing space after "unknown option". The
    // numbers sit at the edges of their ranges: 255 is accepted and 256 refused for min_maq_sv,
    // and 2147483648 is one more than the largest 32-bit signed value. The message about missing
    // inputs means that the options themselves were accepted.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"ZUda", "--tumor_sample", "T", "out"}, "Error: ZUda: Missing reference and bam input"},
        {{"ZUda", "--syn_mode", "1", "out"}, "ZUda: unknown option "},
        {{"ZUda", "--tumor_sample"}, "ZUda: unknown option "},
        {{"ZUda", "-t", "T", "out"}, "ZUda: unknown option "},
        {{"ZUda", "--tumor_sample", "T"}, "ZUda: missing output file"},
        {{"ZUda", "--tumor_sample", "T", "a", "b"}, "ZUda: extra argument after output"},
        {{"ZUda", "--min_maq_sv", "256", "out"},
         "ZUda: invalid value \"256\" for option min_maq_sv (a whole number from 0 to 255)"},
        {{"ZUda", "--min_mut_len", "4x", "out"},
         "ZUda: invalid value \"4x\" for option min_mut_len (a whole number from 0 to 2147483647)"},
        {{"ZUda", "--max_locus_gap", "-1", "out"},
         "ZUda: invalid value \"-1\" for option max_locus_gap (a whole number from 0 to 2147483647)"},
        {{"ZUda", "--init_min_read_support", "2147483648", "out"},
         "ZUda: invalid value \"2147483648\" for option init_min_read_support (a whole number from 0 to "
         "2147483647)"},
        {{"ZUda", "--bam_tmp_output", "anything", "--min_maq_sv", "255", "out"},
         "Error: ZUda: Missing reference and bam input"},
        {{"ZUda", "--read_flag_mask", "bogus=1", "out"}, "*"},
        {{"ZUda", "--SVIntrusionThres", "-1", "out"},
         "ZUda: invalid value \"-1\" for option SVIntrusionThres (a whole number from 0 to 2147483647)"},
        {{"ZUda", "--SVIntrusionThres", "10", "out"}, "Error: ZUda: Missing reference and bam input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const std::string got = constructError(none, c.args);
        // A star stands for any message: for the bad mask text only the refusal matters, not its
        // wording.
        if (c.message == "*")
            EXPECT_NE(got, "");
        else
            EXPECT_EQ(got, c.message);
    }
}

TEST(ZUdaOptions, MissingInputs)
{
    AlgoContext refOnly;
    refOnly.reference = reinterpret_cast<FAHandle*>(1); // only tested for presence before the reads
    // With a reference present the message names the bam input alone, unlike the one for an empty
    // context.
    EXPECT_EQ(constructError(refOnly, {"ZUda", "--tumor_sample", "T", "out"}), "Error: ZUda: Missing bam input");
}

TEST(ZUdaOptions, OptionMapForm)
{
    const AlgoContext none;
    char out[] = "out";
    // This form has no program name in front: argc 1 counts just the output file, and argc 0
    // leaves it out.
    char* positional[] = {out, nullptr};
    auto error = [&](const std::map<std::string, std::string>& m, bool strict, int argc = 1) {
        try {
            ZUda z(none, "Ostrel", m, argc, positional, strict);
        } catch (const Exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // The map form takes keys that the command line refuses, such as syn_mode, and min_isize may
    // be negative. Getting as far as the missing inputs shows that all three entries passed in
    // strict mode.
    EXPECT_EQ(error({{"syn_mode", "x"}, {"min_isize", "-300"}, {"max_isize", "800"}}, true),
              "Error: Ostrel: Missing reference and bam input");
    // The strict flag decides what an unknown key does: it is an error here, while the same map
    // without strict gets past the options to the check of the inputs.
    EXPECT_EQ(error({{"no_such_key", "1"}}, true), "Ostrel: unknown option");
    EXPECT_EQ(error({{"no_such_key", "1"}}, false), "Error: Ostrel: Missing reference and bam input");
    EXPECT_EQ(error({}, true, 0), "Ostrel: missing output file");
    // The whole text must be a plain whole number, so the exponent form is refused even though it
    // would equal 1000.
    EXPECT_EQ(error({{"max_isize", "1e3"}}, true),
              "Ostrel: invalid value \"1e3\" for option max_isize (a whole number from 0 to 2147483647)");
}

TEST(ZUdaOptions, Defaults)
{
    ZUda::OncoSVAlgoParam p{};
    ZUda::setDefaults(p);
    // Everything is widened to int64_t, so that negative limits and the unsigned flag masks can be
    // compared in one loop. The names serve only the failure messages.
    const std::vector<std::pair<const char*, int64_t>> expected = {
        {"max_locus_gap", p.max_locus_gap}, {"min_read_support", p.min_read_support},
        {"max_seq_padding", p.max_seq_padding}, {"min_mut_len", p.min_mut_len},
        {"init_min_read_support", p.init_min_read_support}, {"gaptolinit", p.gaptolinit},
        {"SVIntrusionThres", p.SVIntrusionThres}, {"MinSVSize", p.MinSVSize}, {"MaxSVSize", p.MaxSVSize},
        {"MinMutLen", p.MinMutLen}, {"MinReadSupport", p.MinReadSupport}, {"InitMinMutLen", p.InitMinMutLen},
        {"InitMinReadSupport", p.InitMinReadSupport}, {"minMatchLen", p.minMatchLen},
        {"minReadPairSupport", p.minReadPairSupport}, {"isize_margin", p.isize_margin},
        {"min_maq_sv", p.min_maq_sv}, {"syn_mode", p.syn_mode}, {"min_isize", p.min_isize},
        {"max_isize", p.max_isize}, {"pairend_mode", p.pairend_mode},
        {"min_read_support_override", p.min_read_support_override}, {"read_flag_exclude", p.read_flag_exclude},
        {"read_flag_fixed", p.read_flag_fixed},
    };
    // These pair with the list above by position alone, so a new field must go into both lists at
    // the same place. The size check notices a missing entry but not two swapped ones.
    const std::vector<int64_t> values = {0,  3,  150, 10, 1,   20, 10,   150,  1000000, 40,       8,       70,
                                         5,  40, 10,  500, 6,  0,  -500, 1000, 1,       -1000, 0x360604, 0x360204};
    // This has to stop the test, since the loop below indexes both lists with one counter.
    ASSERT_EQ(expected.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(expected[i].second, values[i]) << expected[i].first;
    EXPECT_EQ(p.read_flag_mask, "");
    EXPECT_EQ(p.sv_type, "");
}

TEST(ZUdaOptions, ReadFlagMaskFixedBits)
{
    // The starting mask 0x360604 and the fixed bits 0x360204 differ only in 0x400, the SAM
    // duplicate flag, so of the starting bits only that one can be cleared. Passing DUP gives
    // 0x360204, while UNMAP (0x4) and QCFAIL (0x200) are fixed and stay set. Dropping SECONDARY
    // (0x100) and SUPPLEMENTARY (0x800) adds 0x900, which gives 0x360F04.
    const struct {
        const char* text;
        uint32_t mask;
    } cases[] = {
        {"", 0x360604},
        {"pass=UNMAP", 0x360604},  // unmapped reads stay out
        {"pass=QCFAIL", 0x360604}, // so do QC failures
        {"pass=DUP", 0x360204},    // duplicates may come in
        {"drop=SECONDARY+SUPPLEMENTARY", 0x360F04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseReadFlagMask(0x360604, c.text, 0x360204), c.mask);
    }
}

// Each group pairs a sample name with its sample index. The two expected indexes are compared only
// for accepted rows, so the zeros in the refused rows mean nothing.
struct SampleCase {
    const char* what;
    std::vector<std::pair<std::string, int>> groups;
    std::string tumor, normal;
    std::string message; // "" when accepted
    int tumorIndex, normalIndex;
};

TEST(ZUdaSamples, Table)
{
    // A name may repeat under one index, as with several read groups of one sample, but not under
    // two. A group that matches neither name is refused, also when no normal was named, and a
    // named sample must have at least one group.
    const SampleCase cases[] = {
        {"tumour only", {{"T", 0}}, "T", "", "", 0, -1},
        {"tumour and normal", {{"N", 0}, {"T", 1}}, "T", "N", "", 1, 0},
        {"two read groups of one sample", {{"T", 0}, {"T", 0}, {"N", 1}}, "T", "N", "", 0, 1},
        {"no normal named, a normal present", {{"T", 0}, {"N", 1}}, "T", "", "Z: unmatched sample name", 0, 0},
        {"tumour name under two indexes", {{"T", 0}, {"T", 1}}, "T", "", "Z: multiple tumor sample id", 0, 0},
        {"normal name under two indexes", {{"T", 0}, {"N", 1}, {"N", 2}}, "T", "N", "Z: multiple normal sample id", 0,
         0},
        {"unknown sample", {{"T", 0}, {"X", 1}}, "T", "N", "Z: unmatched sample name", 0, 0},
        {"no tumour reads", {{"N", 0}}, "T", "N", "Z: tumor sample id not initialized", 0, 0},
        {"no normal reads", {{"T", 0}}, "T", "N", "Z: normal sample id not initialized", 0, 0},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting at -1 gives the tumour-only row its expected normal index whether the call
        // writes it or leaves it alone.
        int32_t t = -1, n = -1;
        std::string message;
        try {
            matchSvSamples("Z", c.groups, c.tumor, c.normal, t, n);
        } catch (const InvalidArgument& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        if (c.message.empty()) {
            EXPECT_EQ(t, c.tumorIndex);
            EXPECT_EQ(n, c.normalIndex);
        }
    }
}

// Two one-read BAMs: the tumour's read group carries SM:TUMOR, the
// normal's SM:NORMAL.
class ZUdaOwner : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without samtools dir_ stays null, which is the sign for SetUp to skip each test.
        if (!testutil::haveTool("samtools")) return;
        dir_ = new testutil::TempDir("pel_zuda_owner");
        // The contig is 400 bases, the same length as in the SAM headers below, and all A, so the
        // reads of 20 A match it.
        testutil::writeFile(dir_->file("ref.fa"), ">c1\n" + std::string(400, 'A') + "\n");
        testutil::sh("samtools faidx " + testutil::shq(dir_->file("ref.fa")));
        for (const char* s : {"TUMOR", "NORMAL"}) {
            const std::string sam = dir_->file(std::string(s) + ".sam");
            // The RG tag on the read leads to the @RG line, whose SM field gives the sample name
            // that the tests ask for. A single read is trivially in coordinate order, which
            // samtools index needs.
            testutil::writeFile(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:400\n@RG\tID:" + std::string(s) +
                                         "\tSM:" + s + "\nr1\t0\tc1\t10\t60\t20M\t*\t0\t0\t" + std::string(20, 'A') +
                                         "\t*\tRG:Z:" + s + "\n");
            testutil::sh("samtools view -b -o " + testutil::shq(dir_->file(std::string(s) + ".bam")) + " " +
                         testutil::shq(sam) + " && samtools index " + testutil::shq(dir_->file(std::string(s) + ".bam")));
        }
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer does nothing, so this also holds when the setup returned early.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        // The skip returns from SetUp at once, so nothing below runs with a null dir_, and the
        // test body is not run either.
        if (!dir_) GTEST_SKIP() << "samtools is not installed";
        settings.referencePath = dir_->file("ref.fa");
        settings.reference = std::make_unique<FAHandle>(settings.referencePath.c_str());
        settings.inputs = {dir_->file("TUMOR.bam"), dir_->file("NORMAL.bam")};
        // The source is opened from settings, so the reference and the input list are filled in
        // first.
        settings.reads = ReadCacheSource::open(settings);
        // The context only borrows these pointers; settings owns both objects and has to live as
        // long as anything that uses ctx.
        ctx.reference = settings.reference.get();
        ctx.reads = settings.reads.get();
        ctx.tempDir = dir_->path();
    }

    // Shared by the whole suite, so the BAMs are made once; the tests write their outputs under
    // names of their own in the same folder.
    static inline testutil::TempDir* dir_ = nullptr;
    DriverSettings settings;
    AlgoContext ctx;
};

TEST_F(ZUdaOwner, CopiesTheBlockAndResetsTheMasks)
{
    ZUda::OncoSVAlgoParam p{};
    ZUda::setDefaults(p);
    // 33 and 7 differ from the defaults of 10 and 0, so finding them in z shows that the caller's
    // block was copied.
    p.min_mut_len = 33;
    p.max_locus_gap = 7;
    // Zeroed masks show that the constructor sets its own: the fixed bits return as 0x360204, and
    // the exclusion mask is worked out afresh from the text. The default 0x360604 without the
    // duplicate bit 0x400 is again 0x360204.
    p.read_flag_exclude = 0;
    p.read_flag_fixed = 0;
    p.read_flag_mask = "pass=DUP";
    p.sv_type = "DEL";
    ZUda z(ctx, "Ostrel", p, "NORMAL", "TUMOR", dir_->file("calls"), "", "");
    EXPECT_EQ(z.name, "Ostrel");
    EXPECT_EQ(z.param.min_mut_len, 33);
    EXPECT_EQ(z.param.max_locus_gap, 7);
    EXPECT_EQ(z.param.read_flag_exclude, 0x360204u);
    EXPECT_EQ(z.param.read_flag_fixed, 0x360204u);
    EXPECT_EQ(z.param.sv_type, "DEL");
    // Which sample gets which index is left open; the two must only be found and be different.
    EXPECT_GE(z.tumor_index, 0);
    EXPECT_GE(z.normal_index, 0);
    EXPECT_NE(z.tumor_index, z.normal_index);
    EXPECT_TRUE(z.modes & (1u << kModeSharded));
    // The owner keeps temporary names: unique files in the job folder.
    z.init();
    // ctx.tempDir is the same folder that holds the output name, so the prefix alone would also
    // fit the plain name. The check after it rules that name out.
    EXPECT_EQ(z.data_path.rfind(dir_->path() + "/calls", 0), 0u) << z.data_path;
    EXPECT_NE(z.data_path, dir_->file("calls.data.vcf.gz"));
    // 7 is the length of ".vcf.gz".
    EXPECT_EQ(z.data_path.substr(z.data_path.size() - 7), ".vcf.gz");
    EXPECT_NE(z.mate_path, dir_->file("calls.mat.vcf.gz"));
}

TEST_F(ZUdaOwner, SampleErrorsNameTheOwner)
{
    ZUda::OncoSVAlgoParam p{};
    ZUda::setDefaults(p);
    // An empty normal name fails like a wrong one, because the NORMAL reads are in the input and
    // match neither name.
    for (const auto& [normal, message] : std::vector<std::pair<std::string, std::string>>{
             {"", "Ostrel: unmatched sample name"}, {"OTHER", "Ostrel: unmatched sample name"}}) {
        try {
            ZUda z(ctx, "Ostrel", p, normal, "TUMOR", "x", "", "");
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST_F(ZUdaOwner, CommandLineDefaultsAndSampleIndexes)
{
    // The value after --bam_tmp_output is consumed with its option, so the last argument remains
    // the only output name.
    std::vector<std::string> args = {"ZUda", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                                     "--bam_tmp_output", "ignored", dir_->file("ev")};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    {
        // The inner block destroys z before the checks for the files, so they see what is left
        // after its destructor has run.
        ZUda z(ctx, int(args.size()), argv.data());
        EXPECT_EQ(z.output, dir_->file("ev"));
        EXPECT_EQ(z.param.min_maq_sv, 6);
        EXPECT_EQ(z.param.read_flag_exclude, 0x360604u);
        // The threshold has a default of 10, so its value cannot tell whether the user gave one;
        // this flag does.
        EXPECT_EQ(z.param.intrusion_thres_given, 0);
        z.init();
        // Run as its own algo, the files take the output's name exactly.
        EXPECT_EQ(z.data_path, dir_->file("ev.data.vcf.gz"));
        EXPECT_EQ(z.mate_path, dir_->file("ev.mat.vcf.gz"));
    }
    // A run that never finished publishes neither file.
    EXPECT_FALSE(std::filesystem::exists(dir_->file("ev.data.vcf.gz")));
    EXPECT_FALSE(std::filesystem::exists(dir_->file("ev.mat.vcf.gz")));
    // The intrusion threshold, as the somatic caller sets it.
    args.insert(args.begin() + 1, {"--SVIntrusionThres", "4"});
    // Inserting into args can move its strings, which leaves the old pointers invalid, so argv is
    // built again from the start.
    argv.clear();
    for (std::string& a : args) argv.push_back(a.data());
    ZUda z(ctx, int(args.size()), argv.data());
    // 4 differs from the default of 10, so it can only come from the command line, and the flag
    // now says so.
    EXPECT_EQ(z.param.SVIntrusionThres, 4);
    EXPECT_EQ(z.param.intrusion_thres_given, 1);
}

} // namespace
