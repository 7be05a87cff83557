// DiveZadaRE's construction: option checks and their texts, the stage
// table, the required files and inputs, the stages still to come, the
// command-line header line, and an engine's copy of the settings. The
// reference is a two-contig FASTA written here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/sv/longread/DiveZadaRE.h"
#include "base/Error.h"
#include "base/Version.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Builds DiveZadaRE objects in this process from literal argument lists and looks at the exception
// text or at the fields a successful construction leaves; none of the stages is run. The suite
// opens one FAHandle, and the contexts that need a reference point at it. constructError turns a
// construction into a string, so that a table row can state success and failure alike. The reads
// pointer in these contexts is a dummy address, so a test added here must not make the object read
// from it.
class DiveZadaREOptions : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir("pel_lr_options");
        testutil::writeFile(dir_->file("ref.fa"), ">a\nACGTACGTAC\n>b\nACGT\n");
        testutil::writeFile(dir_->file("ref.fa.fai"), "a\t10\t3\t10\t11\nb\t4\t17\t4\t5\n");
        ref_ = new FAHandle(dir_->file("ref.fa").c_str());
    }
    static void TearDownTestSuite()
    {
        // The handle goes first, since the files it was opened on belong to the directory object.
        delete ref_;
        delete dir_;
    }

    // The exception's message, or "" when construction succeeded.
    static std::string constructError(const AlgoContext& ctx, std::vector<std::string> args)
    {
        // The pointers lead into the strings of args, which is taken by value and so outlives the
        // construction. The closing null pointer follows the layout of main's argv and is not
        // counted in the argc passed below.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        std::string message;
        try {
            DiveZadaRE algo(ctx, int(args.size()), argv.data());
        } catch (const Exception& e) {
            message = e.what();
        }
        // Reached after a success and after a caught Exception alike. The capture has to end
        // before the next call, because gtest allows one stderr capture at a time. The captured
        // text is dropped.
        testing::internal::GetCapturedStderr();
        return message;
    }
    static AlgoContext full()
    {
        AlgoContext ctx;
        ctx.reference = ref_;
        ctx.reads = reinterpret_cast<ReadSource*>(1); // only tested for presence here
        return ctx;
    }

    static inline testutil::TempDir* dir_ = nullptr;
    static inline FAHandle* ref_ = nullptr;
};

TEST_F(DiveZadaREOptions, CommandLineTable)
{
    const std::string sig = dir_->file("s.txt");
    // Nothing exists under this name while the table runs, so its last row gets the "can't open"
    // message. The file is written after the loop.
    const std::string cov = sig + ".cov";
    const std::string atLeast0 = " (expected an integer of at least 0)";
    // Messages are compared whole, so a wording changed in the program must change here too. Rows
    // meant to succeed mostly name stage 0 with a signature and an output, which leaves nothing
    // else to complain about. Rows such as --min_af 1.5 name neither stage nor model and still
    // expect the value's message, whereas "out" alone reports the missing model: values are
    // checked before files. Limits are tried on both sides, for example min_map_qual 255 passes
    // and 256 fails.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--stage", "0", "--signature", "s", "out"}, ""},
        {{"--stage", "0", "out"}, "DiveZadaRE: missing signature file"},
        {{"--stage", "0", "--signature", "s"}, "DiveZadaRE: missing output file"},
        {{"--stage", "0", "--signature", "s", "--bogus", "1", "out"}, "DiveZadaRE: unknown option"},
        {{"--stage", "0", "--signature"}, "DiveZadaRE: unknown option"},
        {{"--min_map_qual", "256", "--stage", "0", "--signature", "s", "out"}, "DiveZadaRE: invalid min_map_qual 256 (expected an integer from 0 to 255)"},
        {{"--min_map_qual", "-1", "--stage", "0", "--signature", "s", "out"}, "DiveZadaRE: invalid min_map_qual -1 (expected an integer from 0 to 255)"},
        {{"--min_map_qual", "255", "--stage", "0", "--signature", "s", "out"}, ""},
        {{"--min_af", "1.5", "out"}, "DiveZadaRE: invalid min_af 1.5 (expected a number from 0 to 1)"},
        {{"--min_af", "0", "--stage", "0", "--signature", "s", "out"}, ""},
        {{"--min_af", "1", "--stage", "0", "--signature", "s", "out"}, ""},
        {{"--min_af", "0.2x", "out"}, "DiveZadaRE: invalid min_af 0.2x (expected a number from 0 to 1)"},
        {{"--max_bnd_off_dist", "5k", "out"}, "DiveZadaRE: invalid max_bnd_off_dist 5k" + atLeast0},
        {{"--min_sv_size", "-1", "out"}, "DiveZadaRE: invalid min_sv_size -1 (expected an integer of at least 1)"},
        {{"--min_sv_size", "0", "out"}, "DiveZadaRE: invalid min_sv_size 0 (expected an integer of at least 1)"},
        {{"--min_sv_size", "1", "--stage", "0", "--signature", "s", "out"}, ""},
        {{"--max_sv_size", "-1", "out"}, "DiveZadaRE: invalid max_sv_size -1" + atLeast0},
        {{"--min_dp", "-2", "out"}, "DiveZadaRE: invalid min_dp -2" + atLeast0},
        {{"--debug", "2147483648", "out"}, "DiveZadaRE: invalid debug 2147483648 (expected an integer from 0 to 255)"},
        {{"--debug", "-1", "out"}, "DiveZadaRE: invalid debug -1 (expected an integer from 0 to 255)"},
        {{"--group_shard_size", "-5", "out"}, "DiveZadaRE: invalid group_shard_size -5" + atLeast0},
        {{"--max_depth", "-1", "out"}, "DiveZadaRE: invalid max_depth -1 (expected an integer of at least 1)"},
        {{"--max_depth", "0", "out"}, "DiveZadaRE: invalid max_depth 0 (expected an integer of at least 1)"},
        {{"--min_sv_cluster", "0", "out"}, "DiveZadaRE: invalid min_sv_cluster 0 (expected an integer of at least 1)"},
        {{"--debug_group", "-2", "out"}, "DiveZadaRE: invalid debug_group -2 (expected an integer of at least -1)"},
        {{"--min_bridge", "-1", "out"}, "DiveZadaRE: invalid min_bridge -1" + atLeast0},
        {{"--max_var_size_bndf", "-1", "out"}, "DiveZadaRE: invalid max_var_size_bndf -1" + atLeast0},
        {{"--max_bnd_off_dist", "-1", "out"}, "DiveZadaRE: invalid max_bnd_off_dist -1" + atLeast0},
        {{"--ignore_bnd", "yes", "out"}, "DiveZadaRE: invalid ignore_bnd yes (expected an integer from -2147483648 to 2147483647)"},
        {{"--stage", "0", "--signature", "s", "--group_shard_size", "0", "--debug_group", "-1", "--max_depth", "1",
          "--min_sv_cluster", "1", "--debug", "255", "out"},
         ""},
        {{"--stage", "3", "out"}, "DiveZadaRE: invaid stage"},
        {{"--stage", "-2", "out"}, "DiveZadaRE: invaid stage"},
        {{"--stage", "98", "out"}, "DiveZadaRE: missing train config file"},
        {{"--stage", "2", "--train_param", "t.json", "out"}, "DiveZadaRE: invaid stage with --train_param"},
        {{"--train_param", "t.json", "out"}, "DiveZadaRE: Model parameter file t.json is not readable"},
        {{"--stage", "1", "--signature", "s", "out"}, "DiveZadaRE: missing candidate file"},
        {{"--stage", "2", "--candidate", "c", "out"}, "DiveZadaRE: missing model file"},
        {{"out"}, "DiveZadaRE: missing model file"},
        {{"--model", "m", "out"}, "DiveZadaRE: Failed to load the model file."},
        {{"--stage", "99", "--candidate", "c", "out"}, "DiveZadaRE: missing truth_bed file"},
        {{"--stage", "99", "--candidate", "c", "--truth_bed", "b", "out"}, "DiveZadaRE: missing truth_vcf file"},
        {{"--stage", "99", "--candidate", "c", "--truth_bed", "b", "--truth_vcf", "v", "out"}, ""},
        {{"--stage", "1", "--signature", sig, "--candidate", "c", "out"}, "DiveZadaRE: can't open coverage file "},
    };
    for (const auto& c : cases) {
        // The name takes the place of argv[0]; the options start after it.
        std::vector<std::string> args = {"DiveZadaRE"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(constructError(full(), args), c.message);
    }

    // The cluster stage checks its coverage input at construction.
    CoverageData data;
    // One vector of zero counts for each contig of ref.fa, in its order and with its lengths, 10
    // and 4.
    data.bins = {std::vector<uint64_t>(coverageBinCount(10, 100)), std::vector<uint64_t>(coverageBinCount(4, 100))};
    FILE* f = std::fopen(cov.c_str(), "wb");
    writeCoverageBytes(f, data);
    // Closing flushes the buffered bytes, which the constructor below reads through its own
    // handle.
    std::fclose(f);
    // These are the arguments of the table's last row; the file now present turns the failure into
    // a success.
    EXPECT_EQ(constructError(full(), {"DiveZadaRE", "--stage", "1", "--signature", sig, "--candidate", "c", "out"}),
              "");
    // Without the vector of contig b the file is still well formed but describes one contig
    // against the reference's two. Opening with "wb" cuts the earlier, longer content off, so no
    // old bytes trail behind.
    data.bins.pop_back();
    f = std::fopen(cov.c_str(), "wb");
    writeCoverageBytes(f, data);
    std::fclose(f);
    EXPECT_EQ(constructError(full(), {"DiveZadaRE", "--stage", "1", "--signature", sig, "--candidate", "c", "out"}),
              "DiveZadaRE: coverage file " + cov + " does not match the reference");
}

TEST_F(DiveZadaREOptions, MissingInputs)
{
    // The test counts on a new AlgoContext having neither input set.
    AlgoContext none, refOnly, readsOnly;
    refOnly.reference = ref_;
    readsOnly.reads = reinterpret_cast<ReadSource*>(1);
    const std::vector<std::string> collect = {"DiveZadaRE", "--stage", "0", "--signature", "s", "out"};
    // With both inputs absent one message names the two together, instead of stopping at the
    // first.
    EXPECT_EQ(constructError(none, collect), "DiveZadaRE: Missing reference and bam input");
    EXPECT_EQ(constructError(readsOnly, collect), "DiveZadaRE: Missing reference");
    EXPECT_EQ(constructError(refOnly, collect), "DiveZadaRE: Missing bam input");
    // The cluster stage runs without reads.
    EXPECT_EQ(constructError(refOnly, {"DiveZadaRE", "--stage", "1", "--signature", dir_->file("none"), "--candidate",
                                       "c", "out"}),
              "DiveZadaRE: can't open coverage file ");
    // The same empty context gives a shorter message here, as this stage does not ask for reads.
    EXPECT_EQ(constructError(none, {"DiveZadaRE", "--stage", "1", "--signature", "s", "--candidate", "c", "out"}),
              "DiveZadaRE: Missing reference");
}

TEST_F(DiveZadaREOptions, SettingsHeaderAndEngineCopy)
{
    AlgoContext ctx = full();
    // This is the driver's part of the command line. The constructor is expected to append "--algo
    // DiveZadaRE" and its own arguments, as the header check below shows.
    ctx.commandLine = "driver -r ref.fa -i in.bam";
    std::vector<std::string> args = {"DiveZadaRE", "--stage",       "0", "--signature", "s", "--min_sv_size", "50",
                                     "--read_flag_mask", "pass=DUP", "--ignore_bnd", "0", "out.vcf"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    DiveZadaRE algo(ctx, int(argv.size()), argv.data());
    EXPECT_EQ(algo.output, "out.vcf");
    EXPECT_EQ(algo.param.min_sv_size, 50);
    EXPECT_FALSE(algo.param.ignore_bnd);
    // pass=DUP keeps duplicates, so SAM's duplicate bit 0x400 is not set in the expected mask.
    EXPECT_EQ(algo.param.read_flag_mask, 0x260304u);
    // Not given in the arguments, so this is the default.
    EXPECT_EQ(algo.param.max_depth, 500);
    ASSERT_EQ(algo.contigs.size(), 2u);
    // The bins are already sized at construction: the 10 bases of contig a get 2.
    EXPECT_EQ(algo.coverage.bins[0].size(), 2u);
    EXPECT_EQ(algo.contigByName.at("b"), 1);

    const auto& lines = algo.header.entries.at("PelorathCommandLine.DiveZadaRE");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].id, "DiveZadaRE");
    std::string text;
    // A comma follows each attribute, the last one too, which is why the text searched for below
    // ends in one.
    for (const std::string& a : lines[0].attrs) text += a + ",";
    // Position 0 means the text starts with the version. The date changes from run to run, so it
    // is left open except for the Z that the next check wants at its end.
    EXPECT_EQ(text.find(std::string("Version=\"") + kProgramVersion + "\",Date=\""), 0u) << text;
    EXPECT_NE(text.find("Z\",CommandLine=\"driver -r ref.fa -i in.bam --algo DiveZadaRE --stage 0 --signature s "
                        "--min_sv_size 50 --read_flag_mask pass=DUP --ignore_bnd 0 out.vcf\","),
              std::string::npos)
        << text;

    // The engine has to be made before the setting changes. An engine that referred back to the
    // algo's settings would then read 99 instead of 50.
    std::unique_ptr<Algo::Engine> engine(algo.newEngine(ctx));
    algo.param.min_sv_size = 99;
    // The cast to a reference throws std::bad_cast if the engine does not derive from Param, which
    // fails the test.
    const auto& copy = dynamic_cast<const DiveZadaRE::Param&>(*engine);
    EXPECT_EQ(copy.min_sv_size, 50);
    EXPECT_FALSE(copy.ignore_bnd);
}

} // namespace
