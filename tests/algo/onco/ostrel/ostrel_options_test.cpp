// The Ostrel caller's option table, its usage text, the construction
// failures with their exact messages and the option edge cases, on the
// small tumour/normal BAM of OstrelFixture.h.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "../OptionRangeCases.h"
#include "OstrelFixture.h"
#include "algo/core/OptionSet.h"
#include "algo/onco/ostrel/Ostrel.h"
#include "algo/onco/ostrel/SynThresholds.h"
#include "base/Error.h"

namespace {

using ostreltest::OstrelRun;

// argv for the constructor: "Ostrel" then the words of args.
struct Argv {
    // ptrs points into the buffers of these strings, so words has to outlive ptrs and stay
    // unchanged once the pointers are taken. A copied Argv would still point into the strings of
    // its source.
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(const std::vector<std::string>& args) : words{"Ostrel"}
    {
        words.insert(words.end(), args.begin(), args.end());
        // The pointers are taken after the insert is complete: a vector that grows moves its
        // strings, and the text of a short string moves with it, which would leave earlier
        // pointers dangling.
        for (std::string& w : words) ptrs.push_back(w.data());
        // Closes the array the way argv[argc] is null in main. argc() counts words, so the null is
        // not included: {"o.vcf.gz"} gives argc 2 and three pointers.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

// The Argv dies when this function returns, while the caller goes on reading fields of the object.
// A value kept from argv therefore has to be a copy, not a pointer into it.
std::unique_ptr<Ostrel> build(const AlgoContext& ctx, const std::vector<std::string>& args)
{
    Argv a(args);
    return std::make_unique<Ostrel>(ctx, a.argc(), a.argv());
}

// The message build() fails with, or "" when it succeeds.
std::string failure(const AlgoContext& ctx, const std::vector<std::string>& args)
{
    try {
        // The returned object is a temporary and is destroyed at once; what counts here is whether
        // the constructor throws.
        build(ctx, args);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Sets the variable for one scope. The destructor removes it and does not bring back an earlier
// value, so code after the scope runs with syndbgmode unset.
struct EnvGuard {
    explicit EnvGuard(const char* value) { ::setenv("syndbgmode", value, 1); }
    ~EnvGuard() { ::unsetenv("syndbgmode"); }
};

// Pins rows by their index, so an option inserted in the middle of the table shifts the later rows
// and fails here. normal_sample and tumor_sample stand in the table twice: with help at 20 and 21,
// without it at 53 and 54.
TEST(OstrelOptions, TableRows)
{
    const std::vector<OptionSpec>& t = Ostrel::optionTable();
    // An ASSERT, because the rows below index the table up to 156 and a shorter one would be read
    // past its end.
    ASSERT_EQ(t.size(), 158u); // 156, the trace hook, the closing row
    // The closing row is recognised by its null name; a walk over the table stops there.
    EXPECT_EQ(t.back().name, nullptr);
    struct Row {
        size_t index;
        const char* name;
        int hasArg;
        bool help;
    } rows[] = {
        {0, "max_locus_gap", 1, false},       {6, "sv_data_tmp_output", 1, false}, {16, "svtype", 1, false},
        {20, "normal_sample", 1, true},       {21, "tumor_sample", 1, true},       {23, "syn_mode", 0, false},
        {38, "trim_adaptor", 2, true},        {39, "trim_soft_clip", 0, true},     {53, "normal_sample", 1, false},
        {54, "tumor_sample", 1, false},       {55, "dbsnp", 1, true},              {82, "given", 1, true},
        {83, "ann_entropy", 0, false},        {84, "bam_output", 1, false},
        {85, "snv:syn_min_tlod_lowmq", 1, false},
        {99, "indel:syn_min_tlod_lowmq", 1, false},
        {113, "snv:chrx:syn_min_tlod_lowmq", 1, false},
        {140, "indel:chrx:syn_multievents_alt_in_normal_nhc_lowmq", 1, false},
        {141, "sv_mask_ext", 1, false},       {143, "output_sv_pileup", 0, false}, {146, "disable_detector", 1, true},
        {148, "merge", 0, false},             {151, "sv_solver", 0, false},        {155, "annotation", 1, false},
        {156, "trace_regions", 1, false},
    };
    // hasArg follows getopt_long: 0 takes no value, 1 needs one, 2 makes it optional, as for
    // trim_adaptor. For help just its presence is compared; the wording is held by the golden
    // usage text.
    for (const Row& r : rows) {
        EXPECT_STREQ(t[r.index].name, r.name) << r.index;
        EXPECT_EQ(t[r.index].hasArg, r.hasArg) << r.name;
        EXPECT_EQ(t[r.index].help != nullptr, r.help) << r.name;
    }
    int helped = 0, switches = 0, letters = 0;
    // i + 1 < t.size() leaves out the closing row, which would otherwise count as a switch if its
    // hasArg is 0.
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        helped += t[i].help != nullptr;
        switches += t[i].hasArg == 0;
        // A letter on any other row than dbsnp fails inside the loop, and the count of 1 after it
        // makes sure that dbsnp has kept its own.
        if (t[i].letter) {
            ++letters;
            EXPECT_STREQ(t[i].name, "dbsnp");
            EXPECT_EQ(t[i].letter, 'd');
        }
    }
    EXPECT_EQ(helped, 21);
    EXPECT_EQ(switches, 10);
    EXPECT_EQ(letters, 1);
}

TEST(OstrelOptions, UsageMatchesGolden)
{
    int st = 0;
    // Standard error is joined to standard output, so the comparison covers the text whichever
    // stream carries it. The match is byte for byte: a changed help line or a new option with help
    // needs the golden file changed too.
    const std::string text = testutil::run(std::string(PEL_DRIVER_PATH) + " --help algo Ostrel 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(text, testutil::readFile(std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/ostrel/data/ostrel_usage.txt"));
}

// Each case has to fail in the constructor, and the whole message is compared, including the
// prefix and the closing newline that some messages have and others lack.
TEST(OstrelOptions, ConstructionFailures)
{
    AlgoContext ctx; // nothing is built before these checks
    // The mode decides which checks can fire: --merge gets as far as its complaint about partial
    // files in the non-traversal mode, and the sharded cases need kModeSharded. These contexts
    // carry no reads or reference.
    AlgoContext nonTraversal;
    nonTraversal.mode = kModeNonTraversal;
    AlgoContext sharded;
    sharded.mode = kModeSharded;
    // The numeric cases sit just outside a bound or are not numbers at all: 256 against [0, 255],
    // or 31x. In a k-mer list the elements are checked one by one, so 31,0 is refused for its 0
    // although 31 is fine.
    struct Case {
        const AlgoContext* ctx;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {&ctx, {"--bogus", "o.vcf.gz"}, "Ostrel: unknown option "},
        {&ctx, {"--disable_detector", "foo", "o.vcf.gz"}, "Error: Ostrel: Unknown detector foo\n"},
        {&ctx, {"--disable_detector", "sv,snv_indel", "o.vcf.gz"},
         "Ostrel: sv and snv_indel detectors cannot be both disabled\n"},
        {&ctx, {"--disable_detector", "sv", "--sv_solver", "o.vcf.gz"},
         "Ostrel: Cannot run --sv_solver when --disable_sv is on\n"},
        // Messages formatted with values carry the "Error: " prefix.
        {&ctx, {"--min_base_qual", "abc", "o.vcf.gz"}, "Error: Ostrel: Invalid min_base_qual value abc\n"},
        {&ctx, {"--min_base_qual", "256", "o.vcf.gz"}, "Error: Ostrel: min_base_qual val 256 is out of range [0, 255]\n"},
        {&ctx, {"--max_normal_alt_frac", "2", "o.vcf.gz"},
         "Error: Ostrel: max_normal_alt_frac val 2 is out of range [0.000000, 1.000000]\n"},
        {&ctx, {"--min_tumor_lod", "-1", "o.vcf.gz"}, "Error: Ostrel: min_tumor_lod val -1 is not a double >= 0.000000\n"},
        {&ctx, {"--pcr_indel_model", "bogus", "o.vcf.gz"}, "Ostrel: invalid PCR indel model bogus"},
        {&ctx, {"--kmer_sizes", "31x", "o.vcf.gz"}, "Ostrel: kmer size list 31x"},
        {&ctx, {"--kmer_sizes", "31,0", "o.vcf.gz"}, "Error: Ostrel: kmer_sizes val 0 is out of range [1, 100]\n"},
        {&ctx, {"--kmer_sizes", "-5", "o.vcf.gz"}, "Error: Ostrel: kmer_sizes val -5 is out of range [1, 100]\n"},
        {&ctx, {"--resample_read_len", "0", "o.vcf.gz"}, "Error: Ostrel: resample_read_len val 0 is not an integer >= 1\n"},
        {&ctx, {"--assemble_mode", "5", "o.vcf.gz"},
         "Error: Ostrel: assemble_mode val 5 is not an assembler mode (0-4, plus 8)\n"},
        {&ctx, {"--MinMutLen", "-3", "o.vcf.gz"}, "Error: Ostrel: MinMutLen val -3 is not an integer >= 0\n"},
        {&ctx, {"--sv_mask_ext", "-1", "o.vcf.gz"}, "Error: Ostrel: sv_mask_ext val -1 is not an integer >= 0\n"},
        {&ctx, {}, "Ostrel: missing output file"},
        {&ctx, {"a.vcf.gz", "b.vcf.gz"}, "Ostrel: extra argument after output"},
        {&nonTraversal, {"--merge", "o.vcf.gz"}, "Ostrel: no partial files for merge"},
        {&ctx, {"--merge_sv_data", "o.vcf.gz", "p.vcf.gz"},
         "Ostrel: --merge must not have input reference or bam files"},
        {&sharded, {"--sv_solver", "o.vcf.gz"}, "Ostrel: --sv_solver and sharded mode are exclusive"},
        {&sharded, {"--pre_output", "p.vcf.gz", "o.vcf.gz"}, "Ostrel: sharded mode doesn't need --pre_output\n"},
        {&sharded, {"--sv_data_tmp_output", "d.vcf.gz", "o.vcf.gz"},
         "Ostrel: sharded mode requires options --data_tmp_output --mate_tmp_output\n"},
        {&ctx, {"--sv_solver", "--pre_output", "p.vcf.gz", "o.vcf.gz"},
         "Ostrel: --sv_solver requires options --pre_output -data_tmp_output --mate_tmp_output"},
        // given turns sv off after the detector check, which then runs again.
        {&ctx, {"--given", "g.vcf.gz", "--disable_detector", "snv_indel", "o.vcf.gz"},
         "Ostrel: sv and snv_indel detectors cannot be both disabled\n"},
    };
    // EXPECT and not ASSERT, so one wrong message does not hide the rest; the printed arguments
    // tell which case failed.
    for (const Case& c : cases) EXPECT_EQ(failure(*c.ctx, c.args), c.message) << testing::PrintToString(c.args);
    // Looser than the table above: the message has to name the refused type, its wording is left
    // open.
    EXPECT_NE(failure(ctx, {"--svtype", "FOO", "o.vcf.gz"}).find("FOO"), std::string::npos);
}

// The variable is checked even when --syn_mode is not given, since the one argument here is the
// output. 5 is one past the top of [0, 4], and x is not a number. The inner blocks end each guard
// before the next value is set.
TEST(OstrelOptions, SynModeVariable)
{
    AlgoContext ctx;
    {
        EnvGuard e("5");
        EXPECT_EQ(failure(ctx, {"o.vcf.gz"}), "Error: Ostrel: syndbgmode val 5 is out of range [0, 4]\n");
    }
    {
        EnvGuard e("x");
        EXPECT_EQ(failure(ctx, {"o.vcf.gz"}), "Error: Ostrel: Invalid syndbgmode value x\n");
    }
}

class OstrelBuilt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure raised in here makes gtest skip the test body, so no test builds an
        // Ostrel on a half-written pair.
        run.writePair();
        if (HasFatalFailure()) return;
    }
    // Puts the test's options between the two sample names and the output path. The output has to
    // come last as the positional argument, so an option listed without its required value would
    // swallow the path.
    std::unique_ptr<Ostrel> make(std::vector<std::string> args)
    {
        std::vector<std::string> all{"--tumor_sample", "T1", "--normal_sample", "N1"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(run.dir.file("out.vcf.gz"));
        return build(run.ctx, all);
    }
    // gtest makes a new fixture object for each test, so every test has its own pair, context and
    // folder.
    OstrelRun run;
};

// A leading + adds to the default sizes 10 and 25, so +31 gives 10, 25, 31. A list without it
// replaces them: 31,41 leaves neither 10 nor 25.
TEST_F(OstrelBuilt, KmerSizes)
{
    EXPECT_EQ(make({"--kmer_sizes", "+31"})->param.kmer_sizes, (std::vector<int32_t>{10, 25, 31}));
    EXPECT_EQ(make({"--kmer_sizes", "31,41"})->param.kmer_sizes, (std::vector<int32_t>{31, 41}));
    EXPECT_EQ(make({})->param.kmer_sizes, (std::vector<int32_t>{10, 25}));
}

TEST_F(OstrelBuilt, DetectorSwitchesAndGiven)
{
    // The later --enable_detector undoes the earlier --disable_detector, and the detector name is
    // matched without regard to case: sv is switched off, SV switches it on again.
    auto a = make({"--disable_detector", "sv", "--enable_detector", "SV"});
    EXPECT_FALSE(a->sv_disabled);
    EXPECT_TRUE(a->sv_detector);
    EXPECT_TRUE(a->snv_detector);

    const std::string given = run.dir.file("g.vcf");
    testutil::writeFile(given, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\t.\tA\tC\t.\tPASS\t.\n");
    int st = 0;
    // bgzip replaces g.vcf by g.vcf.gz and tabix writes the index beside it; -f keeps bgzip from
    // stopping at an existing file.
    testutil::run("bgzip -f " + testutil::shq(given) + " && tabix -p vcf " + testutil::shq(given + ".gz"), &st);
    ASSERT_EQ(st, 0);
    // No --disable_detector here: --given alone turns the SV detector off and leaves the
    // small-variant one on.
    auto g = make({"--given", given + ".gz"});
    EXPECT_TRUE(g->sv_disabled);
    EXPECT_FALSE(g->sv_detector);
    EXPECT_TRUE(g->snv_detector);
    EXPECT_EQ(g->inputs.given, given + ".gz");
    // sv off: the small-variant detector writes the output itself.
    EXPECT_EQ(g->pre_path, run.dir.file("out.vcf.gz"));
}

TEST_F(OstrelBuilt, ListsAddUp)
{
    // Repeated options append in command-line order, and --annotation also splits at commas:
    // FS,SOR followed by MQ gives three entries. Nothing in this test creates the VCF files named
    // here, so construction has to succeed without them.
    auto a = make({"--annotation", "FS,SOR", "--annotation", "MQ", "--cosmic", "a.vcf", "--cosmic", "b.vcf", "--pon",
                   "p.vcf"});
    EXPECT_EQ(a->inputs.annotation, (std::vector<std::string>{"FS", "SOR", "MQ"}));
    EXPECT_EQ(a->inputs.cosmic, (std::vector<std::string>{"a.vcf", "b.vcf"}));
    EXPECT_EQ(a->inputs.pon, (std::vector<std::string>{"p.vcf"}));
}

TEST_F(OstrelBuilt, ValuesReachTheirFields)
{
    const std::string table = run.dir.file("p.txt");
    // A primer list of one interval. It serves twice: as a valid --trim_primer table here, and
    // further down as a file that is no PCR indel table.
    testutil::writeFile(table, "c1\t1\t20\n");
    auto a = make({"--clip_by_minbq", "0", "--trim_primer", table, "--pcr_indel_model", "hostile", "--min_isize",
                   "-100", "--MinSVMatchedLen", "33", "--MinReadPairSupport", "7", "--svtype", "DEL",
                   "--min_map_qual", "30", "--min_maq_sv", "9", "--trim_adaptor=0", "--min_base_qual", "0x10"});
    // The field is 1 although the option was given 0, the same value as in the object built
    // without options below.
    EXPECT_EQ(a->param.clip_by_minbq, 1);
    EXPECT_EQ(a->param.trim_primer, table);
    EXPECT_EQ(a->param.pcr_indel_model, 1);
    // A negative number may follow as a separate word; its leading minus does not turn it into an
    // option.
    EXPECT_EQ(a->sv_param.min_isize, -100);
    EXPECT_EQ(a->sv_param.minMatchLen, 33);
    EXPECT_EQ(a->sv_param.minReadPairSupport, 7);
    EXPECT_EQ(a->sv_param.sv_type, "DEL");
    EXPECT_EQ(a->param.min_map_qual, 30);
    EXPECT_EQ(a->sv_param.min_maq_sv, 9);
    EXPECT_EQ(a->sv_param.mapq_given, 1);
    // The value 0 after the equals sign clears bit 2 of trim_flags, the bit that is set by
    // default, as the last object of this test shows.
    EXPECT_EQ(a->param.trim_flags & 2, 0);
    // The value is read with its base prefix: 0x10 is hexadecimal and gives 16.
    EXPECT_EQ(a->param.min_base_qual, 16);

    const std::string pcr = run.dir.file("pcr.txt");
    testutil::writeFile(pcr, "A 3 40 40\n");
    // The option takes a model name, such as hostile for 1, or the path of a table. A path leaves
    // the model at 3, the same as the default, so pcr_indel_model_file is what tells the two
    // apart.
    auto f = make({"--pcr_indel_model", pcr});
    EXPECT_EQ(f->param.pcr_indel_model, 3);
    EXPECT_EQ(f->param.pcr_indel_model_file, pcr);
    // A table that does not parse (here the primer list) stops the start.
    EXPECT_THROW(make({"--pcr_indel_model", table}), RuntimeError);
    auto d = make({});
    EXPECT_EQ(d->param.pcr_indel_model, 3);
    EXPECT_EQ(d->param.clip_by_minbq, 1);
    EXPECT_EQ(d->sv_param.min_isize, -500);
    EXPECT_EQ(d->param.trim_flags, 2);
    // The default is a float widened to double. 0.03f widened is about 0.0299999993, so a
    // comparison with the double 0.03 would fail.
    EXPECT_EQ(d->param.filter_t_alt_frac, static_cast<double>(0.03f));
}

// --syn_mode alone gives mode 4 and a mask extension of 1000. An explicit --sv_mask_ext wins, even
// with 0. The variable overrides the switch: 0 together with --syn_mode ends at mode 0 and no
// extension, and 2 gives mode 2 with no extension.
TEST_F(OstrelBuilt, MaskExtensionBySynMode)
{
    struct Case {
        const char* env; // syndbgmode, null unset
        std::vector<std::string> args;
        int32_t synMode;
        int32_t maskExt;
    } cases[] = {
        {nullptr, {}, 0, 0},
        {nullptr, {"--syn_mode"}, 4, 1000},
        {nullptr, {"--syn_mode", "--sv_mask_ext", "0"}, 4, 0},
        {nullptr, {"--sv_mask_ext", "250"}, 0, 250},
        {"0", {"--syn_mode"}, 0, 0},
        {"2", {}, 2, 0},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that the variable is unset again after each pass; otherwise
        // the value of one case would leak into the next. It has to be set before make(), because
        // the constructor reads it.
        std::unique_ptr<EnvGuard> env;
        if (c.env) env = std::make_unique<EnvGuard>(c.env);
        auto a = make(c.args);
        EXPECT_EQ(a->param.syn_mode, c.synMode) << testing::PrintToString(c.args);
        // The SV side gets a plain flag instead of the mode number: modes 2 and 4 both become 1.
        EXPECT_EQ(a->sv_param.syn_mode, c.synMode != 0 ? 1 : 0);
        EXPECT_EQ(a->sv_mask_ext, c.maskExt) << testing::PrintToString(c.args);
    }
}

TEST_F(OstrelBuilt, ShardedModes)
{
    // A copy, so that the fixture's own context keeps its mode.
    AlgoContext sharded = run.ctx;
    sharded.mode = kModeSharded;
    const std::string out = run.dir.file("piece.vcf.gz");
    // sv off: no evidence paths needed.
    auto a = build(sharded, {"--tumor_sample", "T1", "--normal_sample", "N1", "--disable_detector", "sv", out});
    EXPECT_EQ(a->inputs.output, out);
    // With the SV detector on, a sharded run has to be given both evidence paths. Its positional
    // output then serves as the small-variant output, which is why pre_path equals out.
    auto b = build(sharded, {"--tumor_sample", "T1", "--normal_sample", "N1", "--sv_data_tmp_output",
                             run.dir.file("d.vcf.gz"), "--sv_mate_tmp_output", run.dir.file("m.vcf.gz"), out});
    EXPECT_EQ(b->sv_data_path, run.dir.file("d.vcf.gz"));
    EXPECT_EQ(b->sv_mate_path, run.dir.file("m.vcf.gz"));
    EXPECT_EQ(b->pre_path, out);
    EXPECT_TRUE(b->sv_detector);
}

TEST_F(OstrelBuilt, DbsnpOnOtherContigs)
{
    const std::string other = run.dir.file("other.vcf");
    // The one contig is chrX, which the reference lacks. The file is otherwise well formed and
    // indexed, so the contig check is the one that can refuse it.
    testutil::writeFile(other, "##fileformat=VCFv4.2\n##contig=<ID=chrX,length=5000>\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrX\t5\t.\tA\tC\t.\tPASS\t.\n");
    int st = 0;
    testutil::run("bgzip -f " + testutil::shq(other) + " && tabix -p vcf " + testutil::shq(other + ".gz"), &st);
    ASSERT_EQ(st, 0);
    try {
        make({"--dbsnp", other + ".gz"});
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below does not mistake it for the expected refusal.
        FAIL() << "accepted";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Ostrel: Contigs in vcf " + other + ".gz are not compatible with reference");
    }
}


TEST_F(OstrelBuilt, EveryOptionHasAKindAndEveryDefaultItsRange)
{
    // An object built with no further options reports its defaults as pairs of option name and
    // value. The names serve the classification, the values the range check.
    const std::vector<onco::NumericSetting> defaults = make({})->numericSettings();
    const std::set<std::string> numeric = oncotest::settingNames(defaults);
    std::set<std::string> text = {"sv_data_tmp_output", "sv_mate_tmp_output", "svtype", "normal_sample",
                                  "tumor_sample", "pcr_indel_model", "phmm_param", "dbsnp", "cosmic", "pon",
                                  "trim_primer", "area_info", "given", "bam_output", "sv_map_cmd",
                                  "read_flag_mask", "disable_detector", "enable_detector", "pre_output",
                                  "annotation", "trace_regions"};
    // The per-class thresholds have their own check (option_checks_test.cpp).
    for (const std::string& n : ostrel::SynTables::optionNames()) text.insert(n);
    // The result has to be empty. An option that takes a non-numeric value belongs in the text set
    // above, a numeric one in numericSettings() with a range to go with it.
    EXPECT_EQ(oncotest::unclassifiedOptions(Ostrel::optionTable().data(), numeric, text), std::vector<std::string>{});
    for (const onco::NumericSetting& s : defaults) {
        const onco::OptionRange* r = onco::findOptionRange(s.option);
        // An ASSERT, because the next line dereferences the range.
        ASSERT_NE(r, nullptr) << s.option;
        EXPECT_TRUE(onco::inRange(*r, s.value)) << s.option << " " << s.value;
    }
    // The detector's own defaults, given back as options.
    EXPECT_EQ(make({"--fg_extend_softclip_thresh", "-10"})->param.fg_extend_softclip_thresh, -10);
    EXPECT_EQ(make({"--min_isize", "-500"})->sv_param.min_isize, -500);
}

TEST_F(OstrelBuilt, BoundsAcceptedAndValuesPastThemRefused)
{
    const std::set<std::string> numeric = oncotest::settingNames(make({})->numericSettings());
    // The cases come from the option names the detector itself reports, so a new numeric setting
    // is tested without a change here.
    for (const oncotest::RangeCase& rc : oncotest::rangeCases(numeric)) {
        // Starts empty on each pass, so a message that is still empty after the try block means
        // the value was accepted.
        std::string message;
        try {
            make({"--" + rc.option + "=" + rc.text}); // trim_adaptor's argument is optional
        } catch (const std::exception& e) {
            message = e.what();
        }
        const std::string where = "--" + rc.option + " " + rc.text;
        if (rc.accepted)
            EXPECT_EQ(message, "") << where;
        else
            EXPECT_EQ(message, "Error: Ostrel: " + rc.option + " val " + rc.text + " is " + rc.reason + "\n")
                << where;
    }
    std::string message;
    try {
        // 200 is past the top of [1, 100], and a size in the list is refused in the same words as
        // a plain numeric option.
        make({"--kmer_sizes", "200"});
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "Error: Ostrel: kmer_sizes val 200 is out of range [1, 100]\n");
}

} // namespace
