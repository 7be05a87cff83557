// The pileup tumour-normal caller's options and samples: every default and
// refusal, the single-precision fields, the contamination floor, the sample
// choice among read groups, the diagnostic loci, the merge-mode checks and
// the usage text (golden file data/usage.txt).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/tnsnv/TNsnv.h"
#include "base/Error.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"

namespace {

// Stands as argv[0] of each command line that Words builds, and is the name passed to parseOptions
// and chooseSamples.
const std::string kAlgo = "TNsnv";

// Turns a list of strings into the argc and writable argv that main would get. argv points into
// words, so the object has to outlive the call that reads it, and a copy would still point into
// the strings of its source.
struct Words {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Words(std::vector<std::string> w) : words(std::move(w))
    {
        // The name goes in before any pointer is taken: inserting shifts or reallocates the
        // strings, and a short string may keep its characters inside the object itself, so earlier
        // pointers would dangle.
        words.insert(words.begin(), kAlgo);
        for (std::string& s : words) argv.push_back(s.data());
        // The closing null is part of argv but not of argc(), as in main: {"out.vcf.gz"} gives
        // argc 2 and three pointers.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

// The argument strings die with w on return, so whatever the tests read from the result has to be
// owned by Options. A refusal passes through as an exception, which refusal() turns into text.
TNsnv::Options parse(std::vector<std::string> words)
{
    Words w(std::move(words));
    return TNsnv::parseOptions(kAlgo, w.argc(), w.argv.data());
}

// Returns the message of the InvalidArgument that parse throws, or "<accepted>" when it throws
// nothing. Another exception type is not caught here and fails the test that called it.
std::string refusal(const std::vector<std::string>& words)
{
    try {
        parse(words);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "<accepted>";
}

TEST(TNsnvOptions, Defaults)
{
    // One positional word is the least that parses: an empty command line is refused for its
    // missing output file.
    const TNsnv::Options o = parse({"out.vcf.gz"});
    const TNsnv::Param& p = o.param;
    EXPECT_FALSE(p.detect_pon);
    EXPECT_FALSE(p.out_only_pass);
    EXPECT_TRUE(p.countAllAlleleBases);
    EXPECT_FALSE(p.out_all_locus);
    EXPECT_FALSE(p.out_all_allele);
    EXPECT_FALSE(p.verbose_wiggle_file);
    EXPECT_FALSE(p.more_info_in_vcf);
    EXPECT_EQ(p.max_alt_mapq, 20);
    EXPECT_EQ(p.min_base_qual, 5);
    EXPECT_EQ(p.alleleCountBaseQual, 13);
    // The f suffix matters here and below. 0.005f widened to double is not equal to 0.005, so a
    // field that held the double value would fail the comparison.
    EXPECT_EQ(p.min_tumor_allele_frac, 0.005f);
    EXPECT_EQ(p.min_init_tumor_lod, 4.0f);
    EXPECT_EQ(p.contamination_frac, 0.02f);
    EXPECT_EQ(p.min_cell_mutation_frac, 0.0f);
    EXPECT_EQ(p.maxMismatchQualSum, 100);
    EXPECT_EQ(p.max_indel, 3);
    EXPECT_EQ(p.min_tumor_lod, 6.3f);
    EXPECT_EQ(p.min_normal_allele_frac, 0.0f);
    EXPECT_EQ(p.min_dbsnp_normal_lod, 5.5f);
    // This is 2.2f written out in double precision: the field is a double, but its default was
    // rounded to single first. The defaults of errorRate (0.001f) and power_allele_frac (0.3f)
    // have the same form, while max_normal_alt_frac is a plain double 0.03.
    EXPECT_EQ(p.min_normal_lod, 2.200000047683716);
    EXPECT_EQ(p.min_pir_median, 10.0);
    EXPECT_EQ(p.min_pir_mad, 3.0);
    EXPECT_EQ(p.max_read_clip_frac, 0.3f);
    EXPECT_EQ(p.max_mapq0_frac, 0.5f);
    EXPECT_EQ(p.min_strand_bias_lod, 2.0f);
    EXPECT_EQ(p.min_strand_bias_power, 0.9f);
    EXPECT_EQ(p.errorRate, 0.0010000000474974513);
    EXPECT_EQ(p.power_allele_frac, 0.30000001192092896);
    EXPECT_EQ(p.max_normal_alt_cnt, 2);
    EXPECT_EQ(p.max_normal_alt_frac, 0.03);
    EXPECT_EQ(p.max_normal_alt_qsum, 20);
    EXPECT_EQ(p.powerTableSize, 1024);
    EXPECT_EQ(p.read_flag_mask, 0x360704);
    // The two masks differ in the bits 0x500: 0x360704 has both 0x400 and 0x100 set, and 0x360204
    // has neither.
    EXPECT_EQ(p.readFlagMaskBase, 0x360204);
    EXPECT_EQ(p.contaminationFloor, static_cast<double>(0.02f));
    EXPECT_TRUE(o.tumor_sample.empty());
    EXPECT_TRUE(o.normal_sample.empty());
    EXPECT_TRUE(o.dbsnp.empty());
    EXPECT_TRUE(o.cosmic.empty());
    EXPECT_TRUE(o.pon.empty());
    EXPECT_FALSE(o.merge);
    EXPECT_EQ(o.mergeKind, TNsnv::kMergeVcf);
    // The single positional word must land in the kVcf slot, and each other slot must stay empty,
    // which is how an output that was not asked for is told apart.
    for (int i = 0; i < TNsnv::kOutputs; ++i)
        EXPECT_EQ(o.outputs[static_cast<size_t>(i)], i == TNsnv::kVcf ? "out.vcf.gz" : "") << i;
}

TEST(TNsnvOptions, Values)
{
    // With --merge a second positional word is allowed: "out.txt" is the output and "a.txt" an
    // input to merge. Without --merge the same shape is refused, as the last case of Refusals
    // shows.
    const TNsnv::Options o =
        parse({"-d", "db.vcf", "--cosmic", "c1.vcf", "--cosmic", "c2.vcf", "--pon", "p.vcf", "--min_normal_lod", "2.2",
               "--power_allele_frac", "0.3", "--min_tumor_lod", "7.1", "--max_alt_mapq", "255", "--min_base_qual",
               "0", "--call_stats_out", "cs.txt", "--stdcov_out", "s.wig", "--q20cov_out", "q.wig", "--power_out",
               "p.wig", "--tumor_depth_out", "t.wig", "--normal_depth_out", "n.wig", "--pon_sample", "PT",
               "--normal_sample", "N", "--verbose_wiggle_file", "--more_info_in_vcf", "--merge", "--merge_txt",
               "--read_flag_mask", "drop=0x400", "out.txt", "a.txt"});
    const TNsnv::Param& p = o.param;
    EXPECT_EQ(o.dbsnp, "db.vcf");
    EXPECT_EQ(o.cosmic, (std::vector<std::string>{"c1.vcf", "c2.vcf"}));
    EXPECT_EQ(o.pon, (std::vector<std::string>{"p.vcf"}));
    // Typed values of double fields are kept in double precision.
    EXPECT_EQ(p.min_normal_lod, 2.2);
    EXPECT_EQ(p.power_allele_frac, 0.3);
    EXPECT_EQ(p.min_tumor_lod, 7.1f);
    EXPECT_EQ(p.max_alt_mapq, 255);
    EXPECT_EQ(p.min_base_qual, 0);
    // Slots follow the output numbering, not the order of the command line: call stats come first,
    // then the positional output, then the five tracks.
    EXPECT_EQ(o.outputs, (std::array<std::string, TNsnv::kOutputs>{"cs.txt", "out.txt", "s.wig", "q.wig", "p.wig",
                                                                    "t.wig", "n.wig"}));
    // The value was given as --pon_sample, which fills the same field as --tumor_sample.
    EXPECT_EQ(o.tumor_sample, "PT");
    EXPECT_EQ(o.normal_sample, "N");
    EXPECT_TRUE(p.verbose_wiggle_file);
    EXPECT_TRUE(p.more_info_in_vcf);
    EXPECT_TRUE(o.merge);
    EXPECT_EQ(o.mergeKind, TNsnv::kMergeTxt);
    // The default mask already has bit 0x400 set, so drop=0x400 changes nothing.
    EXPECT_EQ(p.read_flag_mask, 0x360704);
    EXPECT_EQ(o.positional, (std::vector<std::string>{"out.txt", "a.txt"}));
    // A repeated option keeps its last value.
    EXPECT_EQ(parse({"--tumor_sample", "A", "--pon_sample", "B", "o.vcf"}).tumor_sample, "B");
    // Since both names write one field, the later of the two wins, whichever name it has; the line
    // above has them the other way round.
    EXPECT_EQ(parse({"--pon_sample", "B", "--tumor_sample", "A", "o.vcf"}).tumor_sample, "A");
    EXPECT_EQ(parse({"--merge_txt", "--merge_vcf", "o.vcf"}).mergeKind, TNsnv::kMergeVcf);
    // pass= clears bits where drop= sets them: 0x360704 without 0x400 is 0x360304.
    EXPECT_EQ(parse({"--read_flag_mask", "pass=0x400", "o.vcf"}).param.read_flag_mask, 0x360304);
}

// The floor is the larger of contamination_frac and min_cell_mutation_frac, each rounded to single
// precision and then widened. With 0.05 and 0.1 it is 0.1f; with the default 0.02 and 0.01 it
// stays 0.02f.
TEST(TNsnvOptions, ContaminationFloor)
{
    struct Case {
        std::vector<std::string> words;
        double f0;
    } cases[] = {
        {{"o.vcf"}, static_cast<double>(0.02f)},
        {{"--contamination_frac", "0.05", "o.vcf"}, static_cast<double>(0.05f)},
        {{"--contamination_frac", "0.05", "--min_cell_mutation_frac", "0.1", "o.vcf"}, static_cast<double>(0.1f)},
        {{"--min_cell_mutation_frac", "0.01", "o.vcf"}, static_cast<double>(0.02f)},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.words).param.contaminationFloor, c.f0) << c.words[1];
}

TEST(TNsnvOptions, Refusals)
{
    // The bad values are of several kinds: outside the range (300, -1, 1.5), with characters left
    // over ("5x", "2 ", "0.5."), empty, a fraction for a count (2.5), and not finite or too large
    // for a double (nan, inf, 1e999). The message repeats the text as typed, not a converted
    // number.
    struct Case {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"--max_alt_mapq", "300", "o.vcf"}, "TNsnv: invalid max_alt_mapq 300"},
        {{"--max_alt_mapq", "-1", "o.vcf"}, "TNsnv: invalid max_alt_mapq -1"},
        {{"--max_alt_mapq", "abc", "o.vcf"}, "TNsnv: invalid max_alt_mapq abc"},
        {{"--min_base_qual", "256", "o.vcf"}, "TNsnv: invalid min_base_qual 256"},
        {{"--min_base_qual", "5x", "o.vcf"}, "TNsnv: invalid min_base_qual 5x"},
        {{"--contamination_frac", "1.5", "o.vcf"}, "TNsnv: invalid contamination_frac 1.5"},
        {{"--min_cell_mutation_frac", "-0.1", "o.vcf"}, "TNsnv: invalid min_cell_mutation_frac -0.1"},
        {{"--min_tumor_allele_frac", "2", "o.vcf"}, "TNsnv: invalid min_tumor_allele_frac 2"},
        {{"--min_normal_allele_frac", "x", "o.vcf"}, "TNsnv: invalid min_normal_allele_frac x"},
        {{"--max_read_clip_frac", "1.01", "o.vcf"}, "TNsnv: invalid max_read_clip_frac 1.01"},
        {{"--max_mapq0_frac", "", "o.vcf"}, "TNsnv: invalid max_mapq0_frac "},
        {{"--min_strand_bias_power", "3", "o.vcf"}, "TNsnv: invalid min_strand_bias_power 3"},
        {{"--max_normal_alt_frac", "0.5.", "o.vcf"}, "TNsnv: invalid max_normal_alt_frac 0.5."},
        {{"--power_allele_frac", "-1", "o.vcf"}, "TNsnv: invalid power_allele_frac -1"},
        {{"--max_indel", "-1", "o.vcf"}, "TNsnv: invalid max_indel -1"},
        {{"--max_normal_alt_cnt", "2.5", "o.vcf"}, "TNsnv: invalid max_normal_alt_cnt 2.5"},
        {{"--max_normal_alt_qsum", "-3", "o.vcf"}, "TNsnv: invalid max_normal_alt_qsum -3"},
        {{"--min_tumor_lod", "nan", "o.vcf"}, "TNsnv: invalid min_tumor_lod nan"},
        {{"--min_init_tumor_lod", "inf", "o.vcf"}, "TNsnv: invalid min_init_tumor_lod inf"},
        {{"--min_normal_lod", "1e999", "o.vcf"}, "TNsnv: invalid min_normal_lod 1e999"},
        {{"--min_dbsnp_normal_lod", "four", "o.vcf"}, "TNsnv: invalid min_dbsnp_normal_lod four"},
        {{"--min_strand_bias_lod", "2 ", "o.vcf"}, "TNsnv: invalid min_strand_bias_lod 2 "},
        {{"--min_pir_median", "ten", "o.vcf"}, "TNsnv: invalid min_pir_median ten"},
        {{"--min_pir_mad", "3x", "o.vcf"}, "TNsnv: invalid min_pir_mad 3x"},
        {{"--read_flag_mask", "drop=NOSUCH", "o.vcf"}, "Error: read_flag_mask: Invalid value \"drop=NOSUCH\"\n"},
        {{"--no_such_option", "o.vcf"}, "TNsnv: unknown option "},
        {{}, "TNsnv: missing output file"},
        {{"o.vcf", "extra.vcf"}, "TNsnv: extra argument after output"},
    };
    for (const Case& c : cases) {
        const std::string got = refusal(c.words);
        // Just the start of the message is compared, so an expected text may stop early, as
        // "TNsnv: unknown option " does before the name. A shorter result such as "<accepted>"
        // comes back whole from substr and still fails.
        EXPECT_EQ(got.substr(0, std::string(c.message).size()), c.message) << (c.words.empty() ? "" : c.words[0]);
    }
    // The edges of the ranges are accepted.
    for (const std::vector<std::string>& ok :
         {std::vector<std::string>{"--max_alt_mapq", "0", "o"}, {"--contamination_frac", "1", "o"},
          {"--contamination_frac", "0", "o"}, {"--min_tumor_lod", "-3", "o"}, {"--max_indel", "0", "o"}})
        EXPECT_EQ(refusal(ok), "<accepted>") << ok[0] << " " << ok[1];
}

// Each read group is given as its SM name and a sample index, with a null name and -1 when it has
// no SM. Groups of one sample share an index, so {"T", 0} twice is one tumour, while {"N", 1} and
// {"N", 2} are two samples under one name and are refused.
TEST(TNsnvSamples, Table)
{
    using G = TNsnv::ReadGroupSample;
    struct Case {
        const char* what;
        std::vector<G> groups;
        bool detectPon;
        std::string tumor, normal;
        // Indexes into the samples, not into the list of read groups; -1 for the normal means a
        // run with the tumour alone. In the cases that carry a message the call throws, so these
        // fields are just fillers there.
        int wantTumor, wantNormal;
        std::string wantName, message;
    } cases[] = {
        {"pair", {{"T", 0}, {"N", 1}}, false, "T", "N", 0, 1, "T", ""},
        {"normal first", {{"N", 0}, {"T", 1}}, false, "T", "N", 1, 0, "T", ""},
        {"two read groups of the tumour", {{"T", 0}, {"T", 0}, {"N", 1}}, false, "T", "N", 0, 1, "T", ""},
        {"tumour only", {{"T", 0}}, false, "T", "", 0, -1, "T", ""},
        {"third sample", {{"T", 0}, {"N", 1}, {"X", 2}}, false, "T", "N", -1, -1, "",
         "TNsnv: the input bam file has SM tags that are not being used"},
        {"no tumour", {{"N", 0}}, false, "T", "N", -1, -1, "",
         "TNsnv: tumor sample SM tag \"T\" is not present in the bam file"},
        {"no normal", {{"T", 0}}, false, "T", "N", -1, -1, "",
         "TNsnv: normal sample SM tag \"N\" is not present in the bam file"},
        {"no name", {{"T", 0}}, false, "", "", -1, -1, "",
         "TNsnv: tumor sample SM tag \"\" is not present in the bam file"},
        {"read group without SM", {{"T", 0}, {nullptr, -1}}, false, "T", "", -1, -1, "",
         "TNsnv: the input bam file has SM tags that are not being used"},
        {"detect_pon takes the first", {{"P", 0}, {"P", 0}}, true, "", "", 0, -1, "P", ""},
        {"detect_pon with a second sample", {{"P", 0}, {"Q", 1}}, true, "", "", -1, -1, "",
         "TNsnv: multiple tumor sample id"},
        {"two normal samples by one name", {{"T", 0}, {"N", 1}, {"N", 2}}, false, "T", "N", -1, -1, "",
         "TNsnv: multiple normal sample id"},
    };
    for (const Case& c : cases) {
        try {
            const TNsnv::SampleChoice s = TNsnv::chooseSamples(kAlgo, c.groups, c.detectPon, c.tumor, c.normal);
            // Reached when nothing was thrown, so a case that expects a message fails here instead
            // of passing unnoticed.
            EXPECT_TRUE(c.message.empty()) << c.what;
            EXPECT_EQ(s.tumor, c.wantTumor) << c.what;
            EXPECT_EQ(s.normal, c.wantNormal) << c.what;
            EXPECT_EQ(s.tumorName, c.wantName) << c.what;
        } catch (const InvalidArgument& e) {
            // The whole message is compared here, unlike in Refusals, so each expected text must
            // be complete.
            EXPECT_EQ(e.what(), c.message) << c.what;
        }
    }
    // pon_sample names the tumour as tumor_sample does.
    const TNsnv::Options o = parse({"--pon_sample", "T", "o.vcf"});
    EXPECT_EQ(TNsnv::chooseSamples(kAlgo, {{"T", 0}}, false, o.tumor_sample, o.normal_sample).tumor, 0);
}

// The text is a comma-separated list of loci with an optional "#level" at its end. A null pointer,
// as for a variable that is not set, gives level 0; text without "#" gives level 1.
TEST(TNsnvDebugLoci, Table)
{
    EXPECT_EQ(TNsnv::parseDebugLoci(nullptr).level, 0);
    const TNsnv::DebugSetting d = TNsnv::parseDebugLoci("a,b#3");
    EXPECT_EQ(d.level, 3);
    ASSERT_EQ(d.loci.size(), 2u);
    EXPECT_EQ(d.loci[0].contig, "a");
    EXPECT_EQ(d.loci[1].contig, "b");
    // Positions are read as 1-based and inclusive and kept as 0-based and half-open: 11-20 becomes
    // 10 to 20, and the single position 7 starts at 6. The empty item between the two commas is
    // skipped without an error.
    const TNsnv::DebugSetting e = TNsnv::parseDebugLoci("c1:11-20,c2:0-5,,c3:7");
    EXPECT_EQ(e.level, 1);
    ASSERT_EQ(e.loci.size(), 2u); // c2:0-5 has no position 0
    EXPECT_EQ(e.loci[0].contig, "c1");
    EXPECT_EQ(e.loci[0].start, 10u);
    EXPECT_EQ(e.loci[0].end, 20u);
    EXPECT_EQ(e.loci[1].contig, "c3");
    EXPECT_EQ(e.loci[1].start, 6u);
    // The environment's text is left whole.
    std::string text = "x:1-2#2";
    EXPECT_EQ(TNsnv::parseDebugLoci(text.c_str()).level, 2);
    EXPECT_EQ(text, "x:1-2#2");
    // A level that is not a number is refused, whereas the bad locus above was merely dropped.
    EXPECT_THROW(TNsnv::parseDebugLoci("x#two"), InvalidArgument);
}

// Like refusal(), but runs the whole constructor, so that it also meets the checks that depend on
// the mode and inputs in ctx. An algo that does get built is destroyed at once.
std::string constructionError(const AlgoContext& ctx, std::vector<std::string> words)
{
    Words w(std::move(words));
    try {
        TNsnv algo(ctx, w.argc(), w.argv.data());
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "<accepted>";
}

TEST(TNsnvOptions, MergeAndInputChecks)
{
    testutil::TempDir dir("pel_tnsnv_opts");
    // Neither context is given a reference or reads. The pair differs in mode alone, which is what
    // decides whether --merge is accepted.
    AlgoContext merge;
    merge.mode = kModeNonTraversal;
    AlgoContext traversal;
    traversal.mode = kModeTraversal;
    const std::string out = dir.file("o.vcf");
    EXPECT_EQ(constructionError(merge, {"--merge", out}), "TNsnv: no partial files for merge");
    EXPECT_EQ(constructionError(traversal, {"--merge", out, dir.file("p.vcf")}),
              "TNsnv: --merge must not have input reference or bam files");
    EXPECT_EQ(constructionError(merge, {out}), "Error: TNsnv: Missing reference and bam input");
    // Two outputs on one file are refused before anything is written (as
    // the driver checks its runs).
    keepClosedInputs(true);
    // These switches belong to the process, not to an object. Clearing the paths first keeps the
    // earlier constructions on the same output from causing the refusal, so the clash must come
    // from the two arguments below.
    forgetRunPaths();
    EXPECT_NE(constructionError(merge, {"--call_stats_out", out, out}).find("TNsnv --call_stats_out"),
              std::string::npos);
    // Put back for the tests that follow. The check above is an EXPECT, so this is reached even
    // when it fails.
    forgetRunPaths();
    keepClosedInputs(false);
}

TEST(TNsnvOptions, UsageGolden)
{
    AlgoContext help;
    help.mode = kModeHelp;
    // 999 is beyond the range that parseOptions accepts, so a constructor that did parse would
    // throw here.
    Words w({"--min_base_qual", "999"}); // help mode parses nothing
    // The usage goes to stderr from inside the constructor, so the capture has to start before
    // algo is built.
    testing::internal::CaptureStderr();
    TNsnv algo(help, w.argc(), w.argv.data());
    const std::string text = testing::internal::GetCapturedStderr();
    // modes is a bit set indexed by mode number, hence the shift.
    EXPECT_NE(algo.modes & (1u << kModeHelp), 0u);
    // Compared byte for byte, so a change to an option's help text or default needs the same
    // change in the golden file.
    EXPECT_EQ(text, testutil::readFile(std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/tnsnv/data/usage.txt"));
}

} // namespace
