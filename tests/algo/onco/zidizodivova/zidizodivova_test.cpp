// The older tumour-normal caller's set-up: option defaults and refusals,
// the switches, the error tables and the strand-bias power table, its own
// diagnostic loci, the usage and the VCF header (golden files under data/,
// command line and paths masked), and the area-statistics file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "VcfHeaderMask.h"
#include "ZIdizodivovaRunFixture.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "readdata/io/OutputFile.h"

namespace {

using testutil::readFile;
using testutil::shq;
using zidizotest::ZRun;
// Doubles as the first command word and as the algorithm name handed to parseOptions, so the
// refusal messages expected below start with it.
const std::string kAlgo = "ZIdizodivova";

// Builds an argv the way a program gets one: the name goes in front first, because inserting after
// the pointers were taken would move the strings they point to. The closing null is not counted,
// so argc comes from words and not from argv. Taking words by value gives writable characters that
// live until the parse returns.
ZIdizodivova::Options parse(std::vector<std::string> words)
{
    words.insert(words.begin(), kAlgo);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return ZIdizodivova::parseOptions(kAlgo, static_cast<int>(words.size()), argv.data());
}

// Turns a refusal into text that can be compared. Only InvalidArgument is caught, so another
// exception type still fails the test, and an accepted command line yields a marker that matches
// none of the expected messages.
std::string refusal(const std::vector<std::string>& words)
{
    try {
        parse(words);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "<accepted>";
}

std::string golden(const std::string& name)
{
    return readFile(std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/zidizodivova/data/" + name);
}

// With one positional word and no option, the fields keep their starting values. The comparisons
// are exact, so a default that takes another route through float or double shows up here.
TEST(ZIdizodivovaOptions, Defaults)
{
    const ZIdizodivova::Options o = parse({"out.vcf.gz"});
    const ZIdizodivova::Param& p = o.param;
    EXPECT_EQ(p.fg.first, 10);
    EXPECT_EQ(p.fg.minMapQual, 20);
    EXPECT_EQ(p.fg.minBaseQual, 15);
    EXPECT_EQ(p.fg.maxHaplotype, 128);
    EXPECT_TRUE(p.fg.flag);
    EXPECT_FALSE(p.fg.extendSoftclip);
    EXPECT_EQ(p.fg.extendSoftclipThresh, -10);
    EXPECT_FALSE(p.detectPon);
    // The f suffix matters: 1e-5 has no exact binary form, and its float and double roundings
    // differ, so a plain 1e-5 would not compare equal.
    EXPECT_EQ(p.minTumorAlleleFrac, 1e-5f);
    EXPECT_EQ(p.minInitTumorLod, 4.0f);
    EXPECT_EQ(p.minTumorLod, 6.3f);
    EXPECT_EQ(p.minDbsnpNormalLod, 5.5f);
    // The expected default is 2.2 rounded to float and then widened, about 2.20000005, and not the
    // double 2.2. The same holds for powerError with 0.001f.
    EXPECT_EQ(p.minNormalLod, static_cast<double>(2.2f));
    EXPECT_EQ(p.minPirMedian, 10.0);
    EXPECT_EQ(p.minPirMad, 3.0);
    EXPECT_EQ(p.minStrandBiasLod, 2.0f);
    EXPECT_EQ(p.minStrandBiasPower, 0.9f);
    EXPECT_EQ(p.powerError, static_cast<double>(0.001f));
    EXPECT_EQ(p.maxNormalAltCnt, 1);
    EXPECT_EQ(p.maxNormalAltFrac, 0.03);
    EXPECT_EQ(p.maxNormalAltQsum, 20);
    EXPECT_EQ(p.powerTableSize, 1024);
    // The default mask holds the bits of fixedReadFlags on the next line plus 0x500: 0x360704 is
    // 0x360204 | 0x500.
    EXPECT_EQ(p.readFlagMask, 0x360704u);
    EXPECT_EQ(p.fixedReadFlags, 0x360204u);
    EXPECT_EQ(p.minInitNormalLod, 0.5);
    EXPECT_EQ(p.tumorContaminationFrac, 0.0);
    EXPECT_EQ(p.normalContaminationFrac, 0.0);
    EXPECT_EQ(p.contaminationDownsampleMode, 1);
    EXPECT_EQ(p.minMapQual, 20);
    EXPECT_EQ(p.minNormalLodActive, 1.0);
    EXPECT_EQ(p.maxNormalAltActive, 4);
    // One switch is on by default and the rest are off; the switch loop in the Values test builds
    // its expected masks on this.
    EXPECT_EQ(p.switches, ZIdizodivova::kFilterStrContraction);
    EXPECT_EQ(p.pruneFactor, 2);
    EXPECT_EQ(p.minBaseQual, 10);
    EXPECT_EQ(p.minBaseQualClip, 10);
    EXPECT_EQ(p.minMapQualLikelihood, 20);
    EXPECT_EQ(p.minClipLen, 30);
    EXPECT_EQ(p.phmmChunkSize, 1000);
    EXPECT_EQ(p.pcrIndelModel, 3); // conservative, whatever the help text says
    EXPECT_EQ(p.pcrIndelTable, "");
    EXPECT_EQ(p.phmmParam, "");
    EXPECT_EQ(p.kmerSizes, (std::vector<int32_t>{10, 25}));
    EXPECT_EQ(p.assembleMode, 1);
    EXPECT_EQ(p.resampleDepth, 10000);
    EXPECT_EQ(p.resampleReadLen, 100);
    EXPECT_EQ(p.maxErrorPerRead, 2.0);
    EXPECT_EQ(p.filterTAltFrac, 0.0);
    EXPECT_FALSE(p.clipByMinbq);
    EXPECT_TRUE(p.phasing);
    EXPECT_EQ(p.readFlagMaskText, "");
    EXPECT_EQ(p.clipFlags, 2);
    EXPECT_TRUE(o.cosmic.empty());
    EXPECT_TRUE(o.pon.empty());
    EXPECT_EQ(o.dbsnp, "");
    EXPECT_EQ(o.areaInfo, "");
    EXPECT_FALSE(o.merge);
    EXPECT_EQ(o.positional, (std::vector<std::string>{"out.vcf.gz"}));
}

// Each case is one command line and the whole message it must raise. The last word "o" stands as
// the output, which leaves the option as the thing refused. Messages quote the offending text as
// given, so an empty value leaves the message ending in a blank, and the comparison includes that
// blank.
TEST(ZIdizodivovaOptions, Refusals)
{
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"--nosuch", "1", "o"}, "ZIdizodivova: unknown option "},
        {{"-x", "o"}, "ZIdizodivova: unknown option "},
        {{"--output_original_names", "o"}, "ZIdizodivova: unknown option"},
        {{"--given", "g.vcf.gz", "o"}, "ZIdizodivova: unknown option "},
        {{"--min_base_qual", "256", "o"}, "ZIdizodivova: invalid min_base_qual 256: out of range [0, 255]"},
        {{"--min_base_qual", "-1", "o"}, "ZIdizodivova: invalid min_base_qual -1: out of range [0, 255]"},
        {{"--fg_min_base_qual", "300", "o"}, "ZIdizodivova: invalid fg_min_base_qual 300: out of range [0, 255]"},
        {{"--fg_extend_softclip", "2", "o"}, "ZIdizodivova: invalid fg_extend_softclip 2: out of range [0, 1]"},
        {{"--pcr_indel_model", "/no/such/table", "o"}, "ZIdizodivova: invalid PCR indel model /no/such/table"},
        {{"--kmer_sizes", "15;35", "o"}, "ZIdizodivova: kmer size list 15;35"},
        {{"--kmer_sizes", "", "o"}, "ZIdizodivova: invalid kmer_sizes "},
        {{"--resample_read_len", "0", "o"}, "ZIdizodivova: invalid resample_read_len 0: not an integer >= 1"},
        {{"--assemble_mode", "5", "o"}, "ZIdizodivova: invalid assemble_mode 5: not an assembler mode (0-4, plus 8)"},
        {{"--assemble_mode", "13", "o"}, "ZIdizodivova: invalid assemble_mode 13: out of range [0, 12]"},
        {{"--min_tumor_lod", "3x", "o"}, "ZIdizodivova: invalid min_tumor_lod 3x"},
        {{"--min_init_tumor_lod", "nan", "o"}, "ZIdizodivova: invalid min_init_tumor_lod nan"},
        {{"--min_normalLOD_active", "", "o"}, "ZIdizodivova: invalid min_normalLOD_active "},
        {{"--max_normalAlt_active", "1.5", "o"}, "ZIdizodivova: invalid max_normalAlt_active 1.5"},
        {{"--prune_factor", "2.5", "o"}, "ZIdizodivova: invalid prune_factor 2.5"},
        {{"--phasing", "yes", "o"}, "ZIdizodivova: invalid phasing yes"},
        // The switches take 0 and 1 only: a 2 would otherwise be read as "off".
        {{"--filter_clustered_read_position", "2", "o"}, "ZIdizodivova: invalid filter_clustered_read_position 2: out of range [0, 1]"},
        {{"--filter_clustered_read_position", "3", "o"}, "ZIdizodivova: invalid filter_clustered_read_position 3: out of range [0, 1]"},
        {{"--filter_strand_bias", "-1", "o"}, "ZIdizodivova: invalid filter_strand_bias -1: out of range [0, 1]"},
        {{"--no_mapq_cap", "2", "o"}, "ZIdizodivova: invalid no_mapq_cap 2: out of range [0, 1]"},
        {{"--ignore_normal_lod_loc", "on", "o"}, "ZIdizodivova: invalid ignore_normal_lod_loc on"},
        {{"--filter_str_contraction", "3", "o"}, "ZIdizodivova: invalid filter_str_contraction 3: out of range [0, 1]"},
        {{"--clip_by_minbq", "7", "o"}, "ZIdizodivova: invalid clip_by_minbq 7: out of range [0, 1]"},
    };
    // The first word of the case, the option itself, labels a mismatch.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.words), c.message) << c.words[0];
}

// Sets options to values other than the defaults and checks the fields they reach, including
// options that feed several fields and options given more than once.
TEST(ZIdizodivovaOptions, Values)
{
    // -d is --dbsnp.
    EXPECT_EQ(parse({"-d", "x.vcf.gz", "o"}).dbsnp, "x.vcf.gz");
    EXPECT_EQ(parse({"--dbsnp", "x.vcf.gz", "o"}).dbsnp, "x.vcf.gz");
    // The short and long spellings write the same field, so the later one wins whichever spelling
    // it has.
    EXPECT_EQ(parse({"-d", "a.vcf.gz", "--dbsnp", "b.vcf.gz", "o"}).dbsnp, "b.vcf.gz");
    struct Switch {
        const char* option;
        ZIdizodivova::Switch bit;
    } switches[] = {
        {"--no_mapq_cap", ZIdizodivova::kNoMapqCap},
        {"--ignore_normal_lod_loc", ZIdizodivova::kIgnoreNormalLodLoc},
        {"--filter_str_contraction", ZIdizodivova::kFilterStrContraction},
        {"--filter_clustered_read_position", ZIdizodivova::kFilterClusteredReadPosition},
        {"--filter_strand_bias", ZIdizodivova::kFilterStrandBias},
    };
    for (const Switch& s : switches) {
        // The bits that must survive when one switch is set. For a switch that is off by default
        // this is the kFilterStrContraction bit; for kFilterStrContraction itself it is 0, so "1"
        // gives just its bit and "0" gives an empty mask.
        const uint8_t others = ZIdizodivova::kFilterStrContraction & ~s.bit;
        EXPECT_EQ(parse({s.option, "1", "o"}).param.switches, others | s.bit) << s.option;
        EXPECT_EQ(parse({s.option, "0", "o"}).param.switches, others) << s.option;
    }
    // Every COSMIC and panel path is kept, in order; other options keep their last value.
    const ZIdizodivova::Options rep = parse({"--cosmic", "c1.vcf.gz", "--pon", "p1.vcf.gz", "--min_tumor_lod", "4",
                                             "--cosmic", "c2.vcf.gz", "--pon", "p2.vcf.gz", "--min_tumor_lod", "5",
                                             "o"});
    EXPECT_EQ(rep.cosmic, (std::vector<std::string>{"c1.vcf.gz", "c2.vcf.gz"}));
    EXPECT_EQ(rep.pon, (std::vector<std::string>{"p1.vcf.gz", "p2.vcf.gz"}));
    EXPECT_EQ(rep.param.minTumorLod, 5.0f);
    // One option fills several fields: the mapping quality reaches the caller, the fg settings and
    // the likelihood step, and the base quality reaches the caller and its clipping.
    // fg.minBaseQual has its own option, --fg_min_base_qual.
    const ZIdizodivova::Param mq = parse({"--min_map_qual", "30", "--min_base_qual", "12", "o"}).param;
    EXPECT_EQ(mq.minMapQual, 30);
    EXPECT_EQ(mq.fg.minMapQual, 30);
    EXPECT_EQ(mq.minMapQualLikelihood, 30);
    EXPECT_EQ(mq.minBaseQual, 12);
    EXPECT_EQ(mq.minBaseQualClip, 12);
    EXPECT_EQ(parse({"--prune_factor", "0", "o"}).param.pruneFactor, 0);
    // Typing the default must give the default. As that is 2.2 rounded to float, the typed text
    // has to end up with the same rounding; parsed purely as a double it would differ in the
    // eighth digit.
    EXPECT_EQ(parse({"--min_normal_lod", "2.2", "o"}).param.minNormalLod, parse({"o"}).param.minNormalLod);
    // The default is 2, so the option adds the lowest bit and keeps the other: 2 | 1 is 3.
    EXPECT_EQ(parse({"--trim_soft_clip", "o"}).param.clipFlags, 3);
    EXPECT_FALSE(parse({"--phasing", "0", "o"}).param.phasing);
    EXPECT_TRUE(parse({"--clip_by_minbq", "1", "o"}).param.clipByMinbq);
    EXPECT_EQ(parse({"--pcr_indel_model", "Hostile", "o"}).param.pcrIndelModel, 1);
    // A leading plus adds to the default list instead of replacing it. The new size goes at the
    // end and the list is not sorted, hence 10, 25, 15.
    EXPECT_EQ(parse({"--kmer_sizes", "+15", "o"}).param.kmerSizes, (std::vector<int32_t>{10, 25, 15}));
    // The top of the range: mode 4 plus 8. The range 0 to 12 alone is not enough, since 5 lies
    // inside it and is refused in the Refusals test.
    EXPECT_EQ(parse({"--assemble_mode", "12", "o"}).param.assembleMode, 12);
    EXPECT_EQ(parse({"--area_info", "a.tsv", "o"}).areaInfo, "a.tsv");
    EXPECT_EQ(parse({"--detect_pon", "o"}).param.detectPon, true);
    // Positional words keep their order with --merge, so the output comes first and the parts
    // follow as they were typed.
    const ZIdizodivova::Options merged = parse({"--merge", "o", "p1", "p2"});
    EXPECT_TRUE(merged.merge);
    EXPECT_EQ(merged.positional, (std::vector<std::string>{"o", "p1", "p2"}));
}

// Checks table rows against the Phred formula, where row q has the error e = 10^(-q/10) and c = 1
// - e. The fields c3 and e3 are a third of c and of e, logHet is log10((c + e/3) / 2) and logTwoC3
// is log10(2c/3). Row 30 has e = 0.001, which gives c = 0.999, c3 = 0.333 and logTwoC3 =
// log10(0.666).
TEST(ZIdizodivovaTables, ErrorTermsAndBaseIndex)
{
    const ZIdizodivova::QualTerms* t = ZIdizodivova::qualTable();
    const ZIdizodivova::QualTerms& q30 = t[30];
    EXPECT_NEAR(q30.logC, std::log10(0.999), 1e-12);
    EXPECT_NEAR(q30.logHet, std::log10((0.999 + 0.001 / 3) / 2), 1e-4); // a tabulated log-sum
    EXPECT_NEAR(q30.logE3, std::log10(0.001 / 3), 1e-12);
    EXPECT_NEAR(q30.c, 0.999, 1e-12);
    EXPECT_NEAR(q30.c3, 0.333, 1e-12);
    EXPECT_NEAR(q30.e3, 0.001 / 3, 1e-15);
    EXPECT_NEAR(q30.logTwoC3, std::log10(0.666), 1e-12);
    // q 0: every base an error; the terms of c are log10(0).
    const ZIdizodivova::QualTerms& q0 = t[0];
    // isinf accepts either sign, so the sign is tested too; log10(0) must be the negative
    // infinity.
    EXPECT_TRUE(std::isinf(q0.logC) && q0.logC < 0);
    // With c = 0 only the error term is left: (0 + 1/3) / 2 = 1/6. The log-sum then has nothing to
    // add, which is why the tolerance is tighter than for row 30.
    EXPECT_NEAR(q0.logHet, std::log10(1.0 / 6), 1e-12);
    EXPECT_NEAR(q0.logE3, -std::log10(3.0), 1e-12);
    EXPECT_EQ(q0.c, 0.0);
    EXPECT_NEAR(q0.e3, 1.0 / 3, 1e-15);
    EXPECT_TRUE(std::isinf(q0.logTwoC3) && q0.logTwoC3 < 0);
    // q 256, the last row: no error left in c.
    const ZIdizodivova::QualTerms& q256 = t[256];
    // Exact equality is right here: e is 10^-25.6, far below the spacing of doubles near 1, so 1 -
    // e rounds to exactly 1 and its logarithm is 0. The error itself is still kept in logE3.
    EXPECT_EQ(q256.logC, 0.0);
    EXPECT_NEAR(q256.logHet, -std::log10(2.0), 1e-12);
    EXPECT_NEAR(q256.logE3, -25.6 - std::log10(3.0), 1e-12);
    EXPECT_EQ(q256.c, 1.0);
    EXPECT_NEAR(q256.logTwoC3, std::log10(2.0 / 3), 1e-12);
    const uint8_t* index = ZIdizodivova::baseIndex();
    // An int counter, since a uint8_t would wrap before reaching 256. Only capital A, C, G and T
    // get an index of their own; lower-case letters, N and all other bytes share 4.
    for (int b = 0; b < 256; ++b) {
        const int want = b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : b == 'T' ? 3 : 4;
        EXPECT_EQ(index[b], want) << b;
    }
}

// parseDebugLoci keeps its list in state that debugLevel reads later, so each case replaces the
// list of the case before it, and the order of parse and probe matters.
TEST(ZIdizodivovaDebugLoci, EmptyListMatchesNothing)
{
    // Probes are 0-based and half-open, while the option text is 1-based and inclusive. So 101-200
    // covers 100 up to but not including 200: the probe 150-160 gets level 4 and the probe 200-300
    // gets 0.
    struct Probe {
        const char* contig;
        uint32_t start, end;
        int level;
    };
    struct Case {
        const char* value; // null: unset
        std::vector<Probe> probes;
    } cases[] = {
        {nullptr, {{"c1", 0, 10, 0}}},
        {"#2", {{"c1", 0, 10, 0}, {"c2", 500, 600, 0}}}, // the other caller: 2 everywhere
        {"c1:101-200#4", {{"c1", 150, 160, 4}, {"c1", 200, 300, 0}, {"c2", 150, 160, 0}}},
        {"*", {{"c1", 0, 10, 1}, {"c9", 7, 8, 1}}},
    };
    for (const Case& c : cases) {
        ZIdizodivova::parseDebugLoci(c.value);
        for (const Probe& p : c.probes)
            EXPECT_EQ(ZIdizodivova::debugLevel(p.contig, p.start, p.end), p.level)
                << (c.value ? c.value : "unset") << " " << p.contig << ":" << p.start;
    }
    // Clears the shared list, so that tests run later in the same process start without debug
    // loci.
    ZIdizodivova::parseDebugLoci(nullptr);
}

// In help mode the constructor itself prints the usage to stderr, so the capture has to start
// before the object is built. The value 999 would be refused in a normal run, being above 255.
TEST(ZIdizodivovaOptions, UsageGolden)
{
    AlgoContext help;
    help.mode = kModeHelp;
    std::string w0 = kAlgo, w1 = "--min_base_qual", w2 = "999"; // help mode parses nothing
    char* argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
    testing::internal::CaptureStderr();
    ZIdizodivova algo(help, 3, argv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), golden("usage.txt"));
    // modes is a bit mask indexed by the mode number, hence the shift.
    EXPECT_NE(algo.modes & (1u << kModeHelp), 0u);
}

// Checks what a full start derives from the options: the strand-bias power table, the trimming
// distances and the annotation set. It then checks that a bad pair-HMM parameter stops the
// constructor.
TEST(ZIdizodivovaSetup, PowerTablePairHmmAndPhmmParam)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    ZRun run;
    run.start({}, {"--min_strand_bias_lod", "2.5", "--no_mapq_cap", "1"});
    // Rebuilt from the default table size and power error with the LOD bar given above. 2.5 is
    // exact in float, so passing through a float field cannot shift it, and the comparisons below
    // can ask for equality.
    onco::LodPowerTable want;
    want.init(1024, static_cast<double>(0.001f), 0, 2.5, 0);
    const onco::LodPowerTable& got = run.algo->strandBiasPower;
    EXPECT_EQ(got.minAltCount, want.minAltCount);
    EXPECT_EQ(got.boundaryWeight, want.boundaryWeight);
    EXPECT_EQ(got.errorWeight, 0.0);
    // The depths take in both ends of the 1024-entry table, 0 and 1023, and 2000, which lies
    // beyond it.
    for (int depth : {0, 10, 100, 1023, 2000})
        for (double f : {0.05, 0.2, 0.5}) EXPECT_EQ(got.power(depth, f), want.power(depth, f)) << depth << " " << f;
    EXPECT_EQ(run.algo->trimIndelMargin, 150);
    EXPECT_EQ(run.algo->trimSnvMargin, 50);
    EXPECT_EQ(run.algo->trimIndelExtent, 75);
    EXPECT_EQ(run.algo->trimMaxExtension, 25);
    EXPECT_EQ(run.algo->chosen.tumor, 0);
    EXPECT_EQ(run.algo->chosen.normal, 1);
    for (const char* removed : {"AC", "AF", "AN", "DP", "MQ", "QD", "FS", "SOR", "ExcessHet"})
        EXPECT_EQ(run.algo->infoAnnotations.count(removed), 0u) << removed;
    run.algo->finish();

    // The first three texts are not key=number and fail as a format. The last is well formed, so
    // it gets past that check and fails when its key is looked up.
    struct Case {
        std::string phmm, message;
    } cases[] = {
        {"a", "ZIdizodivova: invalid phmm_param format a"},
        {"gap=1x", "ZIdizodivova: invalid phmm_param format gap=1x"},
        {"gap=", "ZIdizodivova: invalid phmm_param format gap="},
        {"nosuchkey=1", "ZIdizodivova: invalid phmm_param settings nosuchkey=1: unknown key nosuchkey"},
    };
    // w owns the characters that argv points into and must stay alive and unchanged until the
    // constructor has thrown.
    for (const Case& c : cases) {
        std::vector<std::string> w = run.words(kAlgo, {"--phmm_param", c.phmm}, true);
        std::vector<char*> argv;
        for (std::string& s : w) argv.push_back(s.data());
        try {
            ZIdizodivova algo(run.ctx, static_cast<int>(w.size()), argv.data());
            ADD_FAILURE() << c.phmm;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Counts lines that start with the prefix by looking for it right after a newline. The very first
// line of the text has no newline before it and is missed, so callers that need it counted put one
// in front. Moving one past each hit is enough: in "\n##FILTER=a\n##FILTER=b" the hits are at 0
// and 11, giving 2.
size_t countLines(const std::string& text, const std::string& prefix)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at) ++n;
    return n;
}

// Compares the masked header with its golden file for each set of filter switches, then looks at
// the unmasked file for the lines that bcftools would alter. A new FILTER or INFO line needs both
// the golden files and the counts here updated.
TEST(ZIdizodivovaHeader, Golden)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools")) GTEST_SKIP() << "samtools/bcftools";
    struct Case {
        std::vector<std::string> options;
        const char* file;
        // The number of FILTER lines, with PASS included. Each of the two optional filters adds
        // one to the 11.
        size_t filters;
    } cases[] = {
        {{}, "header.vcf", 11},
        {{"--filter_strand_bias", "1"}, "header_sb.vcf", 12},
        {{"--filter_strand_bias", "1", "--filter_clustered_read_position", "1"}, "header_sb_crp.vcf", 13},
    };
    for (const Case& c : cases) {
        ZRun run;
        run.start({}, c.options);
        run.algo->finish();
        const std::string text = testutil::maskedVcfHeader(run.dir.file("out.vcf.gz"), run.dir.path());
        EXPECT_EQ(text, golden(c.file)) << c.file;
        EXPECT_EQ(countLines(text, "##FILTER="), c.filters) << c.file;
        // Both cases above 11 turn the strand-bias filter on, so the count stands in for that
        // switch; a new case with only the clustered-position filter would break this shortcut.
        const bool sb = c.filters > 11;
        for (const char* id : {"TLOD_FWD", "TLOD_REV", "TUMOR_SB_POWER_FWD", "TUMOR_SB_POWER_REV"})
            EXPECT_EQ(countLines(text, std::string("##INFO=<ID=") + id + ","), sb ? 1u : 0u) << id;
        EXPECT_EQ(countLines(text, "##tumor_sample"), 0u);
        EXPECT_EQ(countLines(text, "##normal_sample"), 0u);
        EXPECT_NE(text.find("\tFORMAT\tT1\tN1\n"), std::string::npos); // tumour, then normal
        // bcftools shows its own PASS line; the file holds the caller's.
        int st = 0;
        const std::string raw = testutil::run("bgzip -dc " + shq(run.dir.file("out.vcf.gz")) + " | grep '^##FILTER'", &st);
        // raw begins directly with a FILTER line, so a newline is put in front for countLines to
        // see it.
        EXPECT_EQ(countLines("\n" + raw, "##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">"), 1u);
        EXPECT_EQ(countLines("\n" + raw, "##FILTER="), c.filters);
    }
    // Phasing off: neither PID nor PGT is asked for; on, both or neither
    // (as their annotators exist).
    for (bool phasing : {true, false}) {
        ZRun run;
        run.start({}, {"--phasing", phasing ? "1" : "0"});
        const std::set<std::string>& f = run.algo->formatAnnotations;
        if (phasing)
            EXPECT_EQ(f.count("PID"), f.count("PGT"));
        else
            EXPECT_EQ(f.count("PID") + f.count("PGT"), 0u);
        run.algo->finish();
    }
    // Tumour only: one column.
    ZRun only;
    // The false leaves the normal sample out, so the header must end with the tumour column alone.
    only.start({}, {}, false);
    only.algo->finish();
    EXPECT_NE(readFile(only.dir.file("out.vcf.gz")).size(), 0u);
    EXPECT_NE(testutil::maskedVcfHeader(only.dir.file("out.vcf.gz"), only.dir.path()).find("\tFORMAT\tT1\n"), std::string::npos);
}

// ---- the area-statistics file ----

const std::string kAreaHeader = "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
                                "poor_read_ratio\tentropy\thap_cnt\tphase_span\n";

// Follows the area file through a run: parts are gathered by merge, and the finished file takes
// its place only in finish. Until then the path is absent or still holds an earlier run's text.
TEST(ZIdizodivovaArea, HeaderOnlyAndPartsInShardOrder)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    {
        ZRun run;
        const std::string area = run.dir.file("area.tsv");
        run.start({}, {"--area_info", area});
        EXPECT_FALSE(std::ifstream(area).good()); // not in place before the run is over
        run.algo->finish();
        EXPECT_EQ(readFile(area), kAreaHeader);
    }
    {
        ZRun run;
        const std::string area = run.dir.file("area.tsv");
        testutil::writeFile(area, "an earlier run's\n");
        run.start({}, {"--area_info", area});
        // Hand-made parts, merged in shard order; each is removed once joined.
        std::vector<std::string> parts;
        for (int i = 0; i < 3; ++i) {
            parts.push_back(createTempFile(run.dir.path(), area, 0));
            // The middle part is empty: it must add nothing to the result and still be removed.
            testutil::writeFile(parts.back(), i == 1 ? std::string() : "c1\t" + std::to_string(i) + "\tpart\n");
        }
        // A part larger than one copy chunk.
        std::string big;
        // 3000 lines make 34890 bytes. They replace the short text written to the third part
        // above, so the expected file has no line for part 2.
        for (int i = 0; i < 3000; ++i) big += "c2\t" + std::to_string(i) + "\tbig\n";
        testutil::writeFile(parts[2], big);
        for (const std::string& p : parts) {
            auto* r = new ZIdizodivova::Result;
            r->areaPart = p;
            run.algo->merge(Shard{}, r);
            EXPECT_FALSE(std::ifstream(p).good()) << p;
        }
        auto* none = new ZIdizodivova::Result; // a shard without a part
        run.algo->merge(Shard{}, none);
        // After all the merges the old file is still untouched; only finish replaces it.
        EXPECT_EQ(readFile(area), "an earlier run's\n");
        run.algo->finish();
        EXPECT_EQ(readFile(area), kAreaHeader + "c1\t0\tpart\n" + big);
    }
    {
        // A part that cannot be read stops the run.
        ZRun run;
        const std::string area = run.dir.file("area.tsv");
        run.start({}, {"--area_info", area});
        auto* r = new ZIdizodivova::Result;
        r->areaPart = run.dir.file("no_such_part");
        // The exception carries a general message and the path goes to stderr, so both have to be
        // caught to check that the user is told which file failed.
        testing::internal::CaptureStderr();
        try {
            run.algo->merge(Shard{}, r);
            ADD_FAILURE() << "merged a missing part";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "ZIdizodivova: failed to open temp file");
        }
        EXPECT_NE(testing::internal::GetCapturedStderr().find("no_such_part"), std::string::npos);
    }
}

struct DriverRun {
    int status = 0;
    std::string err;
};

// The order of the redirections matters: stderr is first pointed at the captured output and only
// then is stdout discarded, so err holds the messages alone. The arguments are shell text, so
// callers must quote paths with shq.
DriverRun driver(const std::string& args)
{
    DriverRun r;
    r.err = testutil::run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &r.status);
    return r;
}

// Records without the header, because the header holds the command line, which differs between the
// 1-thread and 4-thread runs that are compared.
std::string bodyOf(const std::string& vcf)
{
    int st = 0;
    return testutil::run("bcftools view -H " + shq(vcf), &st);
}

// Through the driver: a somatic SNV of the small run is called with its
// annotations and an area line, alike at 1 and 4 threads; an unwritable
// area path stops the run before anything is written.
TEST(ZIdizodivovaArea, FailedRunsLeaveNoOutputs)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools")) GTEST_SKIP() << "samtools/bcftools";
    ZRun run;
    std::vector<oncotest::SamRead> sam;
    constexpr int kSite = 1000;
    for (int i = 0; i < 30; ++i) {
        // Reads start 40 bases before the site, so index 40 of the sequence is the site itself.
        // Twelve of the 30 tumour reads carry the other base, a fraction of 0.4.
        oncotest::SamRead r = run.refRead('t' + std::to_string(i), kSite - 40, 100, 30, "tumor");
        if (i < 12) r.seq[40] = run.altAt(kSite);
        sam.push_back(r);
    }
    for (int i = 0; i < 30; ++i) sam.push_back(run.refRead('n' + std::to_string(i), kSite - 40, 100, 30, "normal"));
    run.writeInputs(sam, true);
    const std::string io = "-r " + shq(run.dir.file("ref.fa")) + " -i " + shq(run.dir.file("in.bam")) +
                           " --algo ZIdizodivova --tumor_sample T1 --normal_sample N1 ";
    const std::string out = run.dir.file("o.vcf.gz"), area = run.dir.file("area.tsv");
    std::string first, firstArea, firstCells;
    for (const char* threads : {"1", "4"}) {
        const DriverRun r = driver(std::string("-t ") + threads + " " + io + "--area_info " + shq(area) + " " + shq(out));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string body = bodyOf(out);
        // VCF positions are 1-based, so the 0-based site 1000 is written as 1001.
        const std::string expected = "c1\t" + std::to_string(kSite + 1) + "\t.\t" + run.c1.substr(kSite, 1) + "\t" +
                                     std::string(1, run.altAt(kSite)) + "\t.\tPASS\t";
        EXPECT_EQ(body.rfind(expected, 0), 0u) << body;
        // The values follow from the reads, all of base quality 30: in the tumour 18 reference and
        // 12 other bases give 0.4 and quality sums of 540 and 360; in the normal 30 reference
        // bases give 900 and 0.
        EXPECT_NE(body.find("GT:AD:AF:ALT_F1R2:ALT_F2R1:FOXOG:QSS:REF_F1R2:REF_F2R1\t0/1:18,12:0.4:0:0:.:540,360:0:0\t0/0:30,0:0:0:0:.:900,0:0:0\n"),
                  std::string::npos)
            << body;
        const std::string areaText = readFile(area);
        EXPECT_EQ(areaText.rfind(kAreaHeader, 0), 0u);
        // The header line and one area: the single site must give a single active region.
        EXPECT_EQ(std::count(areaText.begin(), areaText.end(), '\n'), 2) << areaText;
        EXPECT_TRUE(std::ifstream(out + ".tbi").good());
        // The run summary counts the pair-HMM cells, alike at any thread count.
        const size_t at = r.err.find("ZIdizodivova pairhmm cells: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string cells = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_NE(cells, "ZIdizodivova pairhmm cells: 0");
        // An empty first marks the 1-thread pass, whose records, area text and cell count become
        // the reference for the 4-thread pass.
        if (first.empty()) {
            firstCells = cells;
            first = body;
            firstArea = areaText;
        } else {
            EXPECT_EQ(body, first);
            EXPECT_EQ(areaText, firstArea);
            EXPECT_EQ(cells, firstCells);
        }
    }

    // Bad inputs: a message, a non-zero exit, and the earlier outputs stay
    // as they were (nothing new beside them).
    const std::string vcfBefore = readFile(out), tbiBefore = readFile(out + ".tbi"), areaBefore = readFile(area);
    // chrZ is not a contig of the test reference, so a file with this header can be read but does
    // not fit the run.
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chrZ,length=3000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    testutil::writeFile(run.dir.file("noindex.vcf"), head + "chrZ\t5\trs1\tA\tG\t.\t.\t.\n");
    testutil::writeFile(run.dir.file("elsewhere.vcf"), head + "chrZ\t5\tc1\tA\tG\t.\t.\t.\n");
    int st = 0;
    // Only elsewhere.vcf.gz gets an index. It therefore fails on its contig, while noindex.vcf.gz
    // fails for want of an index.
    testutil::run("cd " + shq(run.dir.path()) + " && bgzip -f noindex.vcf && bgzip -f elsewhere.vcf && tabix -p vcf elsewhere.vcf.gz", &st);
    ASSERT_EQ(st, 0);
    struct Bad {
        std::string options, message;
    };
    const std::vector<Bad> bads = {
        {"--dbsnp " + shq(run.dir.file("noindex.vcf.gz")), "noindex.vcf.gz"},
        {"--cosmic " + shq(run.dir.file("elsewhere.vcf.gz")), "are not compatible with reference"},
        {"--area_info " + shq(run.dir.file("no/such/dir/area.tsv")), "ZIdizodivova: failed to create area info file."},
    };
    for (const Bad& b : bads) {
        // The shared area path comes after the case's own options, and the last value of a
        // repeated option wins. Adding it to the area case would replace the bad path and hide the
        // failure.
        const std::string areaOpt = b.options.rfind("--area_info", 0) == 0 ? "" : "--area_info " + shq(area) + " ";
        const DriverRun r = driver(io + b.options + " " + areaOpt + shq(out));
        EXPECT_NE(r.status, 0) << b.options;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
        EXPECT_EQ(readFile(out), vcfBefore) << b.options;
        EXPECT_EQ(readFile(out + ".tbi"), tbiBefore) << b.options;
        EXPECT_EQ(readFile(area), areaBefore) << b.options;
        EXPECT_FALSE(std::ifstream(run.dir.file("no/such/dir/area.tsv")).good());
        // Counts names starting with a dot, to show that no hidden temporary file stays behind.
        // grep exits with 1 when it counts 0, which the "|| true" absorbs.
        EXPECT_EQ(testutil::run("ls -A " + shq(run.dir.path()) + " | grep -c '^\\.' || true", &st), "0\n") << b.options;
    }

    // Nothing active (the tumour LOD bar is out of reach): the run completes
    // with a header-only VCF and an area file of its header line.
    const DriverRun ok = driver(io + "--min_init_tumor_lod 1000 --area_info " + shq(area) + " " + shq(out));
    ASSERT_EQ(ok.status, 0) << ok.err;
    // The area line from the earlier runs must be gone: a successful run replaces the file and
    // does not append to it.
    EXPECT_EQ(readFile(area), kAreaHeader);
    EXPECT_EQ(testutil::run("bcftools view -H " + shq(out) + " | wc -l", &st), "0\n");
}

} // namespace
