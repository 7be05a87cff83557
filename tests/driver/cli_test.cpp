// The driver's command line as users meet it: the real executable, its
// texts on standard error and its exit status.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

// What one run of the executable leaves behind: its exit status and the one stream that was kept.
struct DriverRun {
    // Stays -1 when the command could not be started, and is -1 too when it did not exit normally.
    // No test expects that value, so a crash cannot pass for a refusal.
    int status;
    std::string text;
};

// Runs the driver with fixed test arguments; keeps standard error, or
// standard output when asked.
DriverRun runDriver(const std::string& args, bool stdoutOnly = false)
{
    // The order of the redirections matters: 2>&1 first sends standard error into the pipe, then
    // >/dev/null drops standard output alone. Reversed, both would be lost. The arguments are
    // shell text, so '' in a test reaches the driver as an empty argument.
    const std::string cmd = std::string(PEL_DRIVER_PATH) + " " + args + (stdoutOnly ? " 2>/dev/null" : " 2>&1 >/dev/null");
    DriverRun r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    // The output may be longer than the buffer, so it is read piece by piece until fread() returns
    // 0, appending only the n bytes read, as the buffer has no terminator.
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.text.append(buf.data(), n);
    // Comes after the pipe is read to its end; closing earlier could cut off a driver that is
    // still writing. The value is a wait status, not an exit code, hence the macros below.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Shared by the usage text and the answer to an unknown help topic. Its leading newline makes the
// blank line that separates it from an option list. It must stay above kUsage, which copies it
// while the file's constants are initialized in order.
const std::string kTopics = "\nFor algo or other help information, type\n"
                            "  driver --help algo\n"
                            "  driver --help cram_read_options\n"
                            "  driver --help cram_write_options\n"
                            "  driver --help read_filter\n"
                            "  driver --help read_flag_bits\n";

// Begins with the same path that runDriver() puts in the command, since the driver names itself as
// it was called. The tests compare the text as a whole, so spacing and line breaks count: an
// option name too long for its column has its description on the next line.
const std::string kUsage = std::string("Usage: ") + PEL_DRIVER_PATH +
                           " [options] --algo <algo_name> [algo_options]\n"
                           "\nOptions:\n"
                           "  -r, --reference       Reference file (FASTA)\n"
                           "  -i, --input           Read sequence input file (BAM/CRAM)\n"
                           "  -q, --qual_cal        Base quality calibration table\n"
                           "  -t, --thread_count    Number of threads\n"
                           "      --interval        Interval string or file (BED/Picard)\n"
                           "      --interval_padding\n"
                           "                        Amount to pad all intervals\n"
                           "      --skip_no_coor    Skip unmapped reads\n"
                           "      --temp_dir        Directory for temporary files\n"
                           "      --cram_read_options\n"
                           "                        CRAM read options\n"
                           "      --version         Display version string\n"
                           "  -h, --help            Display help information\n"
                           "      --read_filter     Read filter name and params\n" +
                           kTopics;

// Names are set right-aligned in 12 columns after two spaces, with tabs between the fields.
// SUPPLEMENTARY has 13 letters, so its line sticks out by one column; evening it out would break
// the comparison. The flags double from 0x1 to 0x800, one bit a line.
const std::string kFlagBits = "          abbr\tflag\tdescr\n"
                              "  --------------------------------------------------------------------\n"
                              "        PAIRED\t0x1\tpaired-end (or multiple-segment) sequencing technology\n"
                              "   PROPER_PAIR\t0x2\teach segment properly aligned according to the aligner\n"
                              "         UNMAP\t0x4\tsegment unmapped\n"
                              "        MUNMAP\t0x8\tnext segment in the template unmapped\n"
                              "       REVERSE\t0x10\tSEQ is reverse complemented\n"
                              "      MREVERSE\t0x20\tSEQ of the next segment in the template is reversed\n"
                              "         READ1\t0x40\tthe first segment in the template\n"
                              "         READ2\t0x80\tthe last segment in the template\n"
                              "     SECONDARY\t0x100\tsecondary alignment\n"
                              "        QCFAIL\t0x200\tnot passing quality controls\n"
                              "           DUP\t0x400\tPCR or optical duplicate\n"
                              "  SUPPLEMENTARY\t0x800\tsupplementary alignment\n"
                              "\n";

// One row of the table below: a command line and what the driver must answer to it.
struct Case {
    // Pasted into a shell command unquoted, so a row needs its own quotes for an empty argument.
    const char* args;
    int status;
    // An empty string does not ask for silence: it means that only the status is checked.
    std::string text; // the whole of standard error
};

// Runs the executable once for each row and compares the complete standard error, so an additional
// warning or a changed blank fails the row. Help requests end with status 0, refused command lines
// with 1.
TEST(DriverCli, TextsAndExitStatus)
{
    // The large numbers sit at or beyond limits where a careless conversion would accept them. In
    // 32 bits 4294967296 wraps to 0 and 4294967297 to 1, and 2147483648 is one more than a signed
    // value holds. 99999999999G is more than 64 bits can count in bytes. Others, such as 4x, 1e6
    // and 1000/, begin with a valid number that a parser stopping early would take. A quoted empty
    // value leaves its message ending in a blank after the option's name.
    const Case cases[] = {
        {"", 0, kUsage},
        {"-h", 0, kUsage},
        {"--help", 0, kUsage},
        {"--help algo", 0,
         "\nAvailable algos:\n  AlignmentStat\n  ApplyVarCal\n  BaseDistributionByCycle\n  CNV\n  CollectVCMetrics\n  ContaminationAssessment\n  ContaminationModel\n  CoverageMetrics\n  DNAModelApply\n  Dedup\n  Devivazuzo\n  DiveZadaRE\n"
         "  EditCounterByAllele\n  EditCounterByTarget\n"
         "  GCBias\n  GVCFtyper\n  Genotyper\n  Halvane\n  HalvaneHP\n  HsMetricAlgo\n  InsertSizeMetricAlgo\n  LocusCollector\n  MeanQualityByCycle\n  OrientationBias\n  Ostrel\n  QualCal\n  QualDistribution\n"
         "  QualityYield\n  RNASplitReadsAtJunction\n  ReadWriter\n  Realigner\n  RepeatModel\n  RepeatStat\n  SVSolver\n  SequenceArtifactMetricsAlgo\n  TNfilter\n  TNsnv\n  VUdizivodava2\n  VarCal\n  VariantPhaser\n  WgsMetricsAlgo\n  ZIdizodivova\n\nFor specific algo help information,"
         " type\n  driver --help algo algo_name\n"},
        {"--help algo NoSuchAlgo", 0, "Unknown algo NoSuchAlgo\n"},
        // Left out of the list above by its label, but it has its help.
        {"--help algo REvuv", 0,
         "Usage for REvuv: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n"
         "         --algo REvuv [algo_options] output.tsv\nOptions for REvuv:\n"
         "      --tumor_sample    Tumor sample name\n"
         "      --normal_sample   Normal sample name\n"
         "      --tan_normal      Input tangent normal file for the tumor sample.\n"
         "      --cnv             Input CNV variant call result file for the tumor sample.\n"
         "      --min_map_qual    Minimum mapping quality (default: 30)\n"
         "      --min_base_qual   Minimum base quality (default: 20)\n"
         "      --min_raw_reads   Minimum number of reads at a locus (default: 15)\n"
         "      --pThresh         p-value threshold for binomial test for heterozygous\n"
         "                        SNPs in the normal sample  (default: 0.05)\n"
         "      --no_merge_neutral\n                        Whether to merge neutral segments from the CNV result.\n"
         "      --max_snp_iter    Maximum number of iteration for SNP segmentation.\n"
         "      --min_snp_width   Mininum SNP segment width.\n"
         "      --tumor_het       Tumor pileup file.\n"
         "      --num_copyratio_samples\n                        Number of copy ratio MCMC sampling iterations.\n"
         "      --num_allelefraction_samples\n                        Number of allele fraction MCMC sampling iterations.\n"
         "      --num_copyratio_burnin\n                        Number of copy ratio burn-ins to discard.\n"
         "      --num_allelefraction_burnin\n                        Number of allele fraction burn-ins to discard.\n"
         "      --copyratio_thresh\n                        Number of 95% credible interval widths to use for copy\n"
         "                        ratio segment merging.\n"
         "      --allelefraction_thresh\n                        Number of 95% credible interval widths to use for allele\n"
         "                        fraction segment merging.\n"
         "      --segment_merging_iter\n                        Maximum number of similar segment merging iterations.\n"
         "      --resample_after_iterations\n                        Number of iterations after which MCMC sampling is\n"
         "                        updated.\n"},
        {"--help read_filter", 0,
         "\nAvailable read filters:\n  OverclippingFilter\n  PhasedReadFilter\n  QualCalFilter\n\nFor specific read filter help information, type\n"
         "  driver --help read_filter read_filter_name\n"},
        {"--help read_flag_bits", 0, kFlagBits},
        {"--help read_flag_bits ignored words", 0, kFlagBits},
        {"--help cram_read_options", 0,
         "supported cram read options as key/value pairs, separated by \",\":\n  decode_md:   1/0 (default: 1)\n"},
        {"--help cram_write_options", 0,
         "supported cram write options as key/value pairs, separated by \",\":\n"
         "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n  version:     2.1, 3.0 (default: 3.0)\n"},
        {"--help no_such_topic", 1, "Unknown --help no_such_topic\n" + kTopics},
        {"--bogus", 1, std::string(PEL_DRIVER_PATH) + ": unrecognized option '--bogus'\nUnknown option\n" + kUsage},
        {"-t 0", 1, "Invalid thread count 0\n"},
        {"-t -3", 1, "Invalid thread count -3\n"},
        {"--thread_count many", 1, "Invalid thread count many\n"},
        {"--scheduler_memory_capacity 6X", 1, "Invalid scheduler_memory_capacity 6X\n"},
        {"--scheduler_memory_capacity -1G", 1, "Invalid scheduler_memory_capacity -1G\n"},
        {"--traverse_param 0/100", 1, "Invalid traverse_param 0/100\n"},
        {"--traverse_param 1000/0", 1, "Invalid traverse_param 1000/0\n"},
        // Numbers are whole and in range, never a prefix or a wrapped value.
        {"-t 4x", 1, "Invalid thread count 4x\n"},
        {"-t 99999999999", 1, "Invalid thread count 99999999999\n"},
        {"--interval_padding abc", 1, "Invalid interval_padding abc\n"},
        {"--interval_padding 5000000000", 1, "Invalid interval_padding 5000000000\n"},
        {"--scheduler_capacity 1e6", 1, "Invalid scheduler_capacity 1e6\n"},
        {"--scheduler_capacity -1", 1, "Invalid scheduler_capacity -1\n"},
        {"--traverse_group_ref_len 3x", 1, "Invalid traverse_group_ref_len 3x\n"},
        {"--traverse_group_ref_gap ''", 1, "Invalid traverse_group_ref_gap \n"},
        {"--progress yes", 1, "Invalid progress yes\n"},
        {"--traverse_param -5/10", 1, "Invalid traverse_param -5/10\n"},
        {"--traverse_param 1000/x", 1, "Invalid traverse_param 1000/x\n"},
        {"--traverse_param 1000/", 1, "Invalid traverse_param 1000/\n"},
        {"--traverse_param 4294967296", 1, "Invalid traverse_param 4294967296\n"},
        {"--scheduler_memory_capacity G", 1, "Invalid scheduler_memory_capacity G\n"},
        {"--scheduler_memory_capacity 99999999999G", 1, "Invalid scheduler_memory_capacity 99999999999G\n"},
        // Interval texts that name no region are refused, not skipped.
        {"--interval ''", 1, "Failed to parse interval string \"\"\n"},
        {"--interval ,,", 1, "Failed to parse interval string ,,\n"},
        {"--interval chr1,", 1, "Failed to parse interval string chr1,\n"},
        {"--interval :1-5", 1, "Failed to parse interval string :1-5\n"},
        {"--interval chr1:1-2147483648", 1, "Failed to parse interval string chr1:1-2147483648\n"},
        {"--interval chr1:4294967297", 1, "Failed to parse interval string chr1:4294967297\n"},
        {"--interval /", 1, "Interval file / is a directory; give a regular file\n"},
        {"--intra_traverse_group_steal_policy middle", 1,
         "Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n"},
        {"--inter_traverse_group_steal_policy some", 1,
         "Invalid --inter_traverse_group_steal_policy some, least/most/random expected\n"},
        // A refused input, whichever stage finds it.
        {"--qual_cal /nonexistent/recal.table", 1,
         "Error: Failed to open file /nonexistent/recal.table: No such file or directory\n"
         "Error: QualCal failed to load table file /nonexistent/recal.table\n"},
        {"--read_filter NoSuchFilter,a=1", 1,
         "Unknown ReadFilter NoSuchFilter\nError: Invalid read filter string \"NoSuchFilter,a=1\"\n"},
        {"-i -", 1, "driver: Don't support \"-\" as input file name\n"},
        {"--shard chr1:1-1000", 1, "Non-sharded mode with --shard options\n"},
        {"--shard chr1:x-y", 1, "Failed to parse interval string chr1:x-y\n"},
        {"stray", 1, "driver: extra argument \"stray\"\n"},
        // Valid options alone still need an algo.
        {"-t 4 --scheduler_memory_capacity 512m --traverse_param 500000 --progress 0 --interval_padding -5 "
         "--traverse_group_ref_gap -1 --traverse_param 7/3", 1,
         "Please specify at least one algo.\n" + kUsage},
        // Options after --algo belong to the algo, never to the driver.
        {"--passthru --algo NoSuchAlgo -t 0", 1, ""},
    };
    for (const Case& c : cases) {
        // Adds the row's arguments to a failure message, which would otherwise show only the line
        // inside this loop.
        SCOPED_TRACE(c.args);
        DriverRun r = runDriver(c.args);
        // An EXPECT rather than an ASSERT, so a failing row does not keep the later ones from
        // running.
        EXPECT_EQ(r.status, c.status);
        // The --passthru row stops here; its text, which contains the command line, is compared in
        // the next test.
        if (c.text.empty()) continue;
        EXPECT_EQ(r.text, c.text);
    }
}

// The -t 0 after --algo shows who reads an option: in front of it the same words give "Invalid
// thread count 0", while here the driver passes them over and stops at the unknown algo.
TEST(DriverCli, UnknownAlgoIsReportedAfterTheCommandLine)
{
    DriverRun r = runDriver("--passthru --algo NoSuchAlgo -t 0");
    EXPECT_EQ(r.status, 1);
    // The whole text is expected, which fixes the order as well: the command line is echoed first,
    // with the path as it was called, and the error follows.
    EXPECT_EQ(r.text, std::string("cmdline: ") + PEL_DRIVER_PATH + " --passthru --algo NoSuchAlgo -t 0\n" +
                          "Unknown algo NoSuchAlgo\n");
}

// The unknown algo ends the run quickly, after the option has been examined. The comparison uses
// rfind() with position 0, which can match only at the very start, so the result 0 means the text
// begins with the warning. The expected part runs up to "cmdline: ", so nothing may come between
// the warning and the echo; what follows is left open.
TEST(DriverCli, ReplaceRgWithoutALaterInputWarns)
{
    DriverRun r = runDriver("--replace_rg ID:x --passthru --algo NoSuchAlgo");
    // This status comes from the unknown algo, as in the test above, not from the warning.
    EXPECT_EQ(r.status, 1);
    // A warning only, which says what the run does with the option.
    EXPECT_EQ(r.text.rfind("Warning: No input BAM is after option --replace_rg ID:x; it rewrites the read group of "
                           "the -i input given after it, so it has no effect in this run: give it before that "
                           "input\ncmdline: ",
                           0),
              0u)
        << r.text;
}

TEST(DriverCli, VersionAndErrorFormatTable)
{
    // The version goes to standard output, which runDriver() throws away by default, so the second
    // argument is needed here; without it the text would be empty.
    DriverRun v = runDriver("--version", true);
    EXPECT_EQ(v.status, 0);
    // Compared in full, so this line has to change together with the version string.
    EXPECT_EQ(v.text, "pelorath-genomics-202112.06\n");

    // Unlike the version, this table is written to standard error, so the default stream is the
    // right one.
    DriverRun q = runDriver("--query_error_format");
    EXPECT_EQ(q.status, 0);
    // Looks for a single row and leaves the rest of the table free to change. The %s stays as it
    // is because the row shows the message's format, not a filled-in message, and a tab separates
    // it from the code.
    EXPECT_NE(q.text.find("-1\tInvalid read filter string \"%s\"\n"), std::string::npos);
}

} // namespace
