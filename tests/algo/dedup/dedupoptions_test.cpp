// Dedup's command line without a run: function modes and masks, the window
// defaults, the lists forwarded to the embedded writer and score pass, the
// name-filter parameters, and the faults refused before any input is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/dedup/Dedup.h"
#include "base/Error.h"

namespace {

// Builds an argument vector as main would receive it: the program name first and a null pointer
// after the last counted entry. The name is inserted before the pointers are taken, because the
// insertion may move the strings. The strings die when this returns, so the result must hold its
// own copies of whatever the tests read later.
DedupOptions parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "Dedup");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parseDedupOptions("Dedup", int(args.size()), argv.data());
}

// The fixmate value is a sum: 1 for --fixmate, 2 for --fun fixmate, 3 for both. Any nonzero value
// drops the bits 0x200 and 0x4 from the mask, 0x20B04 - 0x204 = 0x20900. A --dup_read_name list
// decides the function even when --fun score_info is also given.
TEST(DedupOptions, FunctionsAndMasks)
{
    struct Case {
        std::vector<std::string> args;
        int function;
        int fixmate;
        uint32_t mask;
    } cases[] = {
        {{"out.bam"}, DedupOptions::kMark, 0, 0x20B04},
        {{"--fun", "dedup", "out.bam"}, DedupOptions::kMark, 0, 0x20B04},
        {{"--fun", "fixmate", "out.bam"}, DedupOptions::kFixmate, 2, 0x20900},
        {{"--fixmate", "out.bam"}, DedupOptions::kMark, 1, 0x20900},
        {{"--fixmate", "--fun", "fixmate", "out.bam"}, DedupOptions::kFixmate, 3, 0x20900},
        {{"--fun", "score_info", "score.vcf.gz"}, DedupOptions::kScoreInfo, 0, 0x20B04},
        {{"--fun", "score_info", "--dup_read_name", "a.txt", "out.bam"}, DedupOptions::kReadName, 0, 0x20B04},
        {{"--dup_read_name", "a.txt", "out.bam"}, DedupOptions::kReadName, 0, 0x20B04},
    };
    for (const Case& c : cases) {
        const DedupOptions o = parse(c.args);
        EXPECT_EQ(o.function, c.function) << c.args[0];
        EXPECT_EQ(o.fixmate, c.fixmate) << c.args[0];
        EXPECT_EQ(o.mask, c.mask) << c.args[0];
        EXPECT_EQ(o.params.score_info_reduce, 0);
    }
    EXPECT_EQ(parse({"out.bam"}).params.nameOrder, 0);
    EXPECT_EQ(parse({"--output_dup_read_name", "dups.txt"}).params.nameOrder, 1);
}

// A readahead that is not positive falls back to 600. A readbehind that is unset or 0 becomes
// twice the settled readahead, so 100 gives 200, while an explicit positive value stays even when
// it is smaller than the readahead.
TEST(DedupOptions, WindowDefaults)
{
    struct Case {
        std::vector<std::string> args;
        int readahead, readbehind;
    } cases[] = {
        {{}, 600, 1200},
        {{"--readahead", "0"}, 600, 1200},
        {{"--readahead", "-5"}, 600, 1200},
        {{"--readahead", "100"}, 100, 200},
        {{"--readahead", "100", "--readbehind", "0"}, 100, 200},
        {{"--readahead", "100", "--readbehind", "150"}, 100, 150},
        {{"--readbehind", "50"}, 600, 50},
    };
    for (Case& c : cases) {
        // Parsing refuses a command line without an output, so each row gets one here.
        c.args.push_back("out.bam");
        DedupOptions o = parse(c.args);
        // The defaults are filled in by this separate step, which has to run before the window is
        // read.
        o.settleWindow();
        EXPECT_EQ(o.params.readahead, c.readahead) << testing::PrintToString(c.args);
        EXPECT_EQ(o.params.readbehind, c.readbehind) << testing::PrintToString(c.args);
    }
}

// Options are sorted by who consumes them: the writer gets the output format and compression, the
// score pass gets the window, block, UMI and debug options, and the metrics path goes to neither.
// Both lists start with the program name and end with the output. An option written as
// --name=value is forwarded as two entries, and a switch such as --consensus as one.
TEST(DedupOptions, ForwardedLists)
{
    const DedupOptions o = parse({"--readahead=100", "--bam_compression", "1", "--metrics", "m.txt",
                                  "--output_format=cram", "--pair_start_dist_thr", "700", "--block_size", "9",
                                  "--fun", "score_info", "--umi_tag", "RX", "--consensus", "--debug=2", "out"});
    EXPECT_EQ(o.writerArgs,
              (std::vector<std::string>{"Dedup", "--bam_compression", "1", "--output_format", "cram", "out"}));
    EXPECT_EQ(o.scoreArgs,
              (std::vector<std::string>{"Dedup", "--readahead", "100", "--pair_start_dist_thr", "700", "--block_size",
                                        "9", "--fun", "score_info", "--umi_tag", "RX", "--consensus", "--debug", "2",
                                        "out"}));
    EXPECT_EQ(o.metricsPath, "m.txt");
    EXPECT_EQ(o.params.pair_start_dist_thr, 700);
    // Names only, without dashes or values, in command-line order; --consensus counts as one of
    // them.
    EXPECT_EQ(o.umiOptions, (std::vector<std::string>{"umi_tag", "consensus"}));
}

// Repeated name files are joined with | into a single parameter, in the order given.
TEST(DedupOptions, ReadNameFilterParameters)
{
    EXPECT_EQ(parse({"--dup_read_name", "a", "--dup_read_name", "b", "out.bam"}).readNameFilterParams(),
              "read_name_file=a|b,exclude=true");
    EXPECT_EQ(parse({"--dup_read_name", "a", "out.bam"}).readNameFilterParams(), "read_name_file=a,exclude=true");
}

// With --merge the output comes first and the partial files follow as further positional
// arguments. Without it a second positional argument is refused, as the Refusals table shows.
TEST(DedupOptions, OtherValues)
{
    const DedupOptions o = parse({"--rmdup", "--fixisize", "--clip", "0", "--optical_dup_pix_dist", "2500",
                                  "--optical_dup_histogram", "--score_info", "a.vcf.gz", "--score_info", "b.vcf.gz",
                                  "--merge", "m.txt", "p1", "p2"});
    EXPECT_EQ(o.rmdup, 1);
    EXPECT_EQ(o.fixisize, 1);
    EXPECT_EQ(o.params.clip, 0);
    EXPECT_EQ(o.opticalDistance, 2500);
    EXPECT_TRUE(o.opticalHistogram);
    EXPECT_TRUE(o.merge);
    EXPECT_EQ(o.scoreInfo, (std::vector<std::string>{"a.vcf.gz", "b.vcf.gz"}));
    EXPECT_EQ(o.positional, (std::vector<std::string>{"m.txt", "p1", "p2"}));
    EXPECT_EQ(parse({"out.bam"}).opticalDistance, 100);
}

// Numbers must be read to their last character and fit their type, so 12x and 9999999999 are both
// refused. In the last row a.txt is the value of --dup_read_name and d.txt the output, which
// leaves the clash of the two options as the only fault.
TEST(DedupOptions, Refusals)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "Dedup: missing output file"},
        {{"a.bam", "b.bam"}, "Dedup: extra argument after output"},
        {{"--fun", "markdup", "a.bam"}, "Dedup: unknown function markdup"},
        {{"--readahead", "12x", "a.bam"}, "Dedup: invalid readahead value 12x"},
        {{"--optical_dup_pix_dist", "9999999999", "a.bam"}, "Dedup: invalid optical_dup_pix_dist value 9999999999"},
        {{"--clip", "", "a.bam"}, "Dedup: invalid clip value"},
        {{"--no_such_option", "a.bam"}, "Dedup: invalid option --no_such_option"},
        {{"--output_dup_read_name", "--dup_read_name", "a.txt", "d.txt"},
         "Dedup: --output_dup_read_name and --dup_read_name are exclusive"},
    };
    for (const Case& c : cases) {
        try {
            parse(c.args);
            // Without this line an accepted command line would pass unnoticed.
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

} // namespace
