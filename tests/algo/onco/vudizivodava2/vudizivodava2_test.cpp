// The tumour-normal assembly caller's set-up: option defaults and refusals,
// the sample choice among read groups, the diagnostic loci, the pair-HMM
// settings and the VCF header of tumour-normal and tumour-only runs (on a
// small BAM made with samtools).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "VcfHeaderMask.h"
#include "algo/core/DriverSettings.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/onco/vudizivodava2/VUdizivodava2.h"
#include "base/Error.h"
#include "readdata/ref/FAHandle.h"

namespace {

using testutil::shq;
using testutil::TempDir;
// The name stands as word 0 of the option lists built by parse() and RunFixture::make(), and
// chooseSamples() gets it as its first argument. The expected messages and the driver command
// lines below spell it out as plain text, so a new name has to be changed there as well.
const std::string kAlgo = "VUdizivodava2";

// Builds the argument vector that main() would hand over. The words are taken by value because
// argv needs writable char pointers; these point into the local strings and are good only until
// this call returns.
VUdizivodava2::Options parse(std::vector<std::string> words)
{
    // The name goes in before any pointer is taken: inserting later would move the strings and
    // leave argv dangling.
    words.insert(words.begin(), kAlgo);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The count covers the algorithm name but not the closing null: one word gives argc 2 and an
    // argv of three entries.
    return VUdizivodava2::parseOptions(kAlgo, static_cast<int>(words.size()), argv.data());
}

// Turns a refusal into text, so that a table can check it with one comparison. Only
// InvalidArgument is caught; an exception of another type escapes and fails the test that called.
std::string refusal(const std::vector<std::string>& words)
{
    try {
        parse(words);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    // Matches none of the expected messages, so a bad option that gets through shows up as a
    // mismatch.
    return "<accepted>";
}

// Only the output name is given, so each value checked here is a default. A changed default has to
// be changed here too, and Values builds on some of them, such as the k-mer list and the clip
// flags.
TEST(VUdizivodava2Options, Defaults)
{
    const VUdizivodava2::Options o = parse({"out.vcf.gz"});
    const VUdizivodava2::Param& p = o.param;
    EXPECT_EQ(p.pruneFactor, 0);
    EXPECT_EQ(p.minBaseQualAssembly, 10);
    EXPECT_EQ(p.kmerSizes, (std::vector<int32_t>{10, 25}));
    EXPECT_EQ(p.assembleMode, 1);
    EXPECT_EQ(p.resampleDepth, 100000);
    EXPECT_EQ(p.resampleReadLen, 100);
    // Goes together with pruneFactor 0 above: a factor of 3 turns adaptive pruning off, as Values
    // shows.
    EXPECT_TRUE(p.adaptivePruning);
    EXPECT_EQ(p.pruneInitErr, 0.001);
    EXPECT_EQ(p.pruneMinLod, 1.0);
    EXPECT_EQ(p.pruneMinSeedLod, 4.0);
    EXPECT_EQ(p.pruneMaxVariants, 100);
    EXPECT_EQ(p.fg.first, 10);
    // Equal to minMapQual further down because --min_map_qual sets both fields; the two defaults
    // have to stay in step.
    EXPECT_EQ(p.fg.minMapQual, 20);
    EXPECT_EQ(p.fg.minBaseQual, 15);
    EXPECT_EQ(p.fg.minDepth, 0);
    EXPECT_EQ(p.fg.minIndelSupport, 2);
    EXPECT_EQ(p.fg.minIndelRatio, 0.01);
    EXPECT_EQ(p.fg.minSnpSupport, 2);
    EXPECT_EQ(p.fg.minSnpRatio, 0.01);
    EXPECT_EQ(p.fg.minScaffoldSupport, 0);
    EXPECT_EQ(p.fg.maxHaplotype, 128);
    EXPECT_TRUE(p.fg.flag);
    EXPECT_FALSE(p.fg.extendSoftclip);
    EXPECT_EQ(p.fg.extendSoftclipThresh, -10);
    EXPECT_FALSE(p.detectPon);
    EXPECT_EQ(p.contaminationDownsampleMode, 1);
    EXPECT_EQ(p.minInitTumorLod, 2.0f);
    // The f suffix matters: 2.2 has no exact binary form, so a float holding it equals 2.2f but
    // not the double 2.2.
    EXPECT_EQ(p.minNormalLod, 2.2f);
    EXPECT_EQ(p.minTumorLod, 3.0);
    EXPECT_EQ(p.tumorContaminationFrac, 0.0);
    EXPECT_EQ(p.normalContaminationFrac, 0.0);
    EXPECT_EQ(p.defaultAfTumorNormal, 1e-6);
    EXPECT_EQ(p.defaultAfTumorOnly, 5e-8);
    EXPECT_EQ(p.readFlagMask, 0x360704u);
    // A subset of readFlagMask above: 0x360704 without 0x360204 leaves 0x500, the bits that are in
    // the default mask but not among the fixed ones.
    EXPECT_EQ(p.fixedReadFlags, 0x360204u);
    EXPECT_FALSE(p.callGermlineSites);
    EXPECT_EQ(p.minBaseQualClip, 10);
    EXPECT_EQ(p.minMapQual, 20);
    EXPECT_EQ(p.minReadLen, 30);
    EXPECT_EQ(p.minClipLen, 10);
    EXPECT_EQ(p.phmmChunkSize, 1000);
    // Stays 3 when a table file is given as well, so the number alone does not tell whether a
    // table is in use; pcrIndelTable does.
    EXPECT_EQ(p.pcrIndelModel, 3);
    EXPECT_EQ(p.pcrIndelTable, "");
    EXPECT_EQ(p.phmmParam, "");
    EXPECT_EQ(p.maxErrorPerRead, 2.0);
    EXPECT_EQ(p.maxMnpDistance, 1);
    EXPECT_FALSE(p.independentMates);
    EXPECT_TRUE(p.phasing);
    EXPECT_EQ(p.readFlagMaskText, "");
    EXPECT_FALSE(p.callPonSites);
    EXPECT_EQ(p.maxGermlineAf, 0.01);
    EXPECT_EQ(p.clipFlags, 2);
    EXPECT_EQ(p.callableDepth, 10);
    EXPECT_FALSE(p.givenIncludeAll);
    EXPECT_EQ(o.trimItrErrors, 1);
    EXPECT_TRUE(o.pon.empty());
    EXPECT_FALSE(o.merge);
    // The algorithm name in word 0 is not counted among the positional words.
    EXPECT_EQ(o.positional, (std::vector<std::string>{"out.vcf.gz"}));
}

// The whole message is compared, so any change of wording in the parser shows here. Each list ends
// with the output name "o", which leaves the option itself as the reason for the refusal.
TEST(VUdizivodava2Options, Refusals)
{
    // The ranges are probed at their edges. 256 and -1 lie just outside the closed [0, 255], while
    // 0 and 1 are themselves refused for default_af because its range is open. assemble_mode has
    // two checks: -1 fails the range [0, 12], and 5 is inside it but is not one of 0-4 with or
    // without 8 added (4 + 8 = 12 is the top).
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"--nosuch", "1", "o"}, "VUdizivodava2: unknown option "},
        {{"--output_original_names", "o"}, "VUdizivodava2: unknown option"},
        {{"--filter_t_alt_frac", "0.1", "o"}, "VUdizivodava2: unknown option"},
        {{"--min_base_qual", "256", "o"}, "VUdizivodava2: invalid min_base_qual 256: out of range [0, 255]"},
        {{"--min_base_qual", "-1", "o"}, "VUdizivodava2: invalid min_base_qual -1: out of range [0, 255]"},
        {{"--fg_min_base_qual", "300", "o"}, "VUdizivodava2: invalid fg_min_base_qual 300: out of range [0, 255]"},
        {{"--pcr_indel_model", "/no/such/table", "o"}, "VUdizivodava2: invalid PCR indel model /no/such/table"},
        {{"--kmer_sizes", "15;35", "o"}, "VUdizivodava2: kmer size list 15;35"},
        {{"--kmer_sizes", "+15,x", "o"}, "VUdizivodava2: kmer size list 15,x"},
        {{"--kmer_sizes", "0", "o"}, "VUdizivodava2: kmer size list 0: 0 is out of range [1, 100]"},
        {{"--kmer_sizes", "10,-5", "o"}, "VUdizivodava2: kmer size list 10,-5: -5 is out of range [1, 100]"},
        {{"--kmer_sizes", "", "o"}, "VUdizivodava2: invalid kmer_sizes "},
        {{"--resample_read_len", "0", "o"}, "VUdizivodava2: invalid resample_read_len 0: not an integer >= 1"},
        {{"--default_af", "0", "o"}, "VUdizivodava2: invalid default_af 0: out of range (0.000000, 1.000000)"},
        {{"--default_af", "1", "o"}, "VUdizivodava2: invalid default_af 1: out of range (0.000000, 1.000000)"},
        {{"--fg_extend_softclip", "2", "o"}, "VUdizivodava2: invalid fg_extend_softclip 2: out of range [0, 1]"},
        {{"--assemble_mode", "5", "o"}, "VUdizivodava2: invalid assemble_mode 5: not an assembler mode (0-4, plus 8)"},
        {{"--assemble_mode", "-1", "o"}, "VUdizivodava2: invalid assemble_mode -1: out of range [0, 12]"},
        {{"--min_tumor_lod", "3x", "o"}, "VUdizivodava2: invalid min_tumor_lod 3x"},
        {{"--min_init_tumor_lod", "nan", "o"}, "VUdizivodava2: invalid min_init_tumor_lod nan"},
        {{"--callable_depth", "", "o"}, "VUdizivodava2: invalid callable_depth "},
        {{"--prune_factor", "2.5", "o"}, "VUdizivodava2: invalid prune_factor 2.5"},
    };
    // The first word is the option under test, which is enough to find the failing row.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.words), c.message) << c.words[0];
}

// Accepted values that are changed, combined or spread over several fields on their way into
// Param.
TEST(VUdizivodava2Options, Values)
{
    TempDir d("pel_onco");
    // The file has to exist: a model name that is not known is taken as a path, and Refusals shows
    // that a missing one is turned down.
    testutil::writeFile(d.file("indel.table"), "0 0 0\n");
    // A leading plus adds to the default list instead of replacing it. The new size goes at the
    // end, unsorted: 10, 25, then 15.
    EXPECT_EQ(parse({"--kmer_sizes", "+15", "o"}).param.kmerSizes, (std::vector<int32_t>{10, 25, 15}));
    EXPECT_EQ(parse({"--kmer_sizes", "15,35", "o"}).param.kmerSizes, (std::vector<int32_t>{15, 35}));
    // Sizes follow the C rules for number prefixes: 0x10 is hexadecimal 16 and 010 is octal 8, so
    // a leading zero changes the value.
    EXPECT_EQ(parse({"--kmer_sizes", "0x10,010", "o"}).param.kmerSizes, (std::vector<int32_t>{16, 8}));
    // An explicit 0 acts like the default and keeps adaptive pruning; a factor of 3 switches it
    // off.
    EXPECT_TRUE(parse({"--prune_factor", "0", "o"}).param.adaptivePruning);
    EXPECT_FALSE(parse({"--prune_factor", "3", "o"}).param.adaptivePruning);
    // A negative distance is raised to 0 rather than refused, unlike the range-checked options in
    // Refusals.
    EXPECT_EQ(parse({"--max_mnp_distance", "-3", "o"}).param.maxMnpDistance, 0);
    EXPECT_EQ(parse({"--pcr_indel_model", "Hostile", "o"}).param.pcrIndelModel, 1);
    EXPECT_EQ(parse({"--pcr_indel_model", "NONE", "o"}).param.pcrIndelModel, 0);
    const VUdizivodava2::Options table = parse({"--pcr_indel_model", d.file("indel.table"), "o"});
    EXPECT_EQ(table.param.pcrIndelTable, d.file("indel.table"));
    EXPECT_EQ(table.param.pcrIndelModel, 3);
    EXPECT_TRUE(parse({"--fg_extend_softclip", "1", "o"}).param.fg.extendSoftclip);
    EXPECT_FALSE(parse({"--fg_extend_softclip", "0", "o"}).param.fg.extendSoftclip);
    // Each of these options feeds two fields: the mapping quality goes to the caller and to its fg
    // settings, the base quality to assembly and to clipping. Updating only one of a pair would
    // let the steps disagree on which reads or bases count.
    const VUdizivodava2::Param mq = parse({"--min_map_qual", "30", "--min_base_qual", "12", "o"}).param;
    EXPECT_EQ(mq.minMapQual, 30);
    EXPECT_EQ(mq.fg.minMapQual, 30);
    EXPECT_EQ(mq.minBaseQualAssembly, 12);
    EXPECT_EQ(mq.minBaseQualClip, 12);
    EXPECT_EQ(parse({"--default_af", "0.001", "o"}).param.defaultAfTumorOnly, 0.001);
    // The option adds bit 1 to the default of 2, giving 3; the default bit stays set.
    EXPECT_EQ(parse({"--trim_soft_clip", "o"}).param.clipFlags, 3);
    EXPECT_FALSE(parse({"--phasing", "0", "o"}).param.phasing);
    // A repeated option keeps its last value; every panel is kept.
    const VUdizivodava2::Options rep =
        parse({"--min_tumor_lod", "4", "--pon", "a.vcf.gz", "--min_tumor_lod", "5", "--pon", "b.vcf.gz", "o"});
    EXPECT_EQ(rep.param.minTumorLod, 5.0);
    EXPECT_EQ(rep.pon, (std::vector<std::string>{"a.vcf.gz", "b.vcf.gz"}));
    // The parser keeps output and pieces in one list in the order typed. The merge relies on that
    // order: the first word is the output, the rest are its inputs.
    const VUdizivodava2::Options merged = parse({"--merge", "o", "p1", "p2"});
    EXPECT_TRUE(merged.merge);
    EXPECT_EQ(merged.positional, (std::vector<std::string>{"o", "p1", "p2"}));
}

// Checks the choice of samples without a BAM: each entry is the SM name of one read group and its
// sample index, and groups of one sample share an index. Every group must belong to a chosen
// sample, so a spare SM or a group without one is refused.
TEST(VUdizivodava2Samples, Table)
{
    using G = std::vector<VUdizivodava2::ReadGroupSample>;
    // An index of -1 means no such sample. It is a real result for the normal of a tumour-only
    // run; in the refused rows the wanted values are never compared, because the call throws
    // first. With detectPon the given tumour name "T" is not looked up: the one sample present,
    // "S", is taken, and a second one is an error.
    struct Case {
        const char* name;
        G groups;
        bool detectPon;
        std::string tumor, normal;
        int wantTumor, wantNormal;
        std::string wantName, message;
    } cases[] = {
        {"pair", {{"T", 0}, {"N", 1}}, false, "T", "N", 0, 1, "T", ""},
        {"two groups of one sample", {{"T", 0}, {"N", 1}, {"T", 0}}, false, "T", "N", 0, 1, "T", ""},
        {"tumour only", {{"T", 0}}, false, "T", "", 0, -1, "T", ""},
        {"no tumor_sample", {{"T", 0}}, false, "", "", -1, -1, "",
         "VUdizivodava2: tumor sample SM tag \"\" is not present in the bam file"},
        {"tumour missing", {{"N", 0}}, false, "T", "N", -1, -1, "",
         "VUdizivodava2: tumor sample SM tag \"T\" is not present in the bam file"},
        {"normal missing", {{"T", 0}}, false, "T", "N", -1, -1, "",
         "VUdizivodava2: normal sample SM tag \"N\" is not present in the bam file"},
        {"unused SM", {{"T", 0}, {"N", 1}, {"X", 2}}, false, "T", "N", -1, -1, "",
         "VUdizivodava2: the input bam file has SM tags that are not being used"},
        {"group without SM", {{"T", 0}, {nullptr, -1}}, false, "T", "", -1, -1, "",
         "VUdizivodava2: the input bam file has SM tags that are not being used"},
        {"detect_pon, one sample", {{"S", 0}, {"S", 0}}, true, "T", "", 0, -1, "S", ""},
        {"detect_pon, two samples", {{"S", 0}, {"R", 1}}, true, "T", "", -1, -1, "",
         "VUdizivodava2: multiple tumor sample id"},
    };
    for (const Case& c : cases) {
        try {
            const VUdizivodava2::SampleChoice s =
                VUdizivodava2::chooseSamples(kAlgo, c.groups, c.detectPon, c.tumor, c.normal);
            // Fails for a row that should have been refused but returned. The catch below covers
            // the reverse, since a message that was thrown cannot equal an empty one.
            EXPECT_EQ(c.message, "") << c.name;
            EXPECT_EQ(s.tumor, c.wantTumor) << c.name;
            EXPECT_EQ(s.normal, c.wantNormal) << c.name;
            EXPECT_EQ(s.tumorName, c.wantName) << c.name;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
}

// The text uses 1-based inclusive positions, the probes 0-based half-open ranges. "c1:101-200" is
// therefore [100, 200): the probe at 150 hits, while [0, 100) and [200, 300) only touch its ends
// and get 0. Without a '#' the level is 1, and without a locus or with "*" it holds for every
// contig probed.
TEST(VUdizivodava2DebugLoci, Table)
{
    struct Probe {
        const char* contig;
        uint32_t start, end;
        int level;
    };
    // The order of the rows matters a little: "#2" sets a level everywhere, and the next row
    // expects 0 on c2, so a new text must replace the old setting and not add to it.
    struct Case {
        const char* value; // null: unset
        std::vector<Probe> probes;
    } cases[] = {
        {nullptr, {{"c1", 0, 10, 0}}},
        {"#2", {{"c1", 0, 10, 2}, {"c2", 500, 600, 2}}},
        {"c1:101-200#4", {{"c1", 150, 160, 4}, {"c1", 200, 300, 0}, {"c1", 0, 100, 0}, {"c2", 150, 160, 0}}},
        {"*", {{"c1", 0, 10, 1}, {"c9", 7, 8, 1}}},
        {"c2,c1:1-5", {{"c2", 9, 10, 1}, {"c1", 4, 5, 1}, {"c1", 5, 6, 0}}},
    };
    for (const Case& c : cases) {
        // A separate copy is handed over so that a parser writing into its argument, for instance
        // to split it at commas, is noticed by the comparison below.
        std::string copy = c.value ? c.value : "";
        VUdizivodava2::parseDebugLoci(c.value ? copy.c_str() : nullptr);
        if (c.value) {
            EXPECT_EQ(copy, c.value); // the caller's text is not cut
        }
        for (const Probe& p : c.probes) {
            EXPECT_EQ(VUdizivodava2::debugLevel(p.contig, p.start, p.end), p.level)
                << (c.value ? c.value : "unset") << " " << p.contig << ":" << p.start;
        }
    }
    // The loci are held by the class, not by a caller object, so they are cleared here; otherwise
    // later tests in the same process would run with diagnostics on.
    VUdizivodava2::parseDebugLoci(nullptr);
}

// A reference of one contig and a BAM whose read groups carry the given
// samples, opened as the driver opens its inputs.
struct RunFixture {
    // Declared first and so destroyed last: the reference and the reads are closed before the
    // directory with their files goes.
    TempDir dir{"pel_onco"};
    std::unique_ptr<FAHandle> ref;
    std::unique_ptr<ReadSource> reads;
    AlgoContext ctx;

    // Read group i is named rg<i> and carries sms[i], so the order of the argument is the order of
    // the groups in the BAM header. Each group gets one read.
    explicit RunFixture(const std::vector<std::string>& sms)
    {
        std::string seq;
        // 50 repeats of 10 bases give the 500 that the @SQ line declares; the two have to change
        // together.
        for (int i = 0; i < 50; ++i) seq += "ACGTTGCAAC";
        testutil::writeFile(dir.file("ref.fa"), ">c1\n" + seq + "\n");
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:500\n";
        for (size_t i = 0; i < sms.size(); ++i)
            sam += "@RG\tID:rg" + std::to_string(i) + "\tSM:" + sms[i] + "\n";
        // POS 11 is 1-based, which is offset 10 in seq, so the ten bases match the reference
        // exactly. At 10 bases the reads are under the default minimum length of 30, which the
        // last run of BadSamplesLeaveNoOutput depends on.
        for (size_t i = 0; i < sms.size(); ++i)
            sam += 'r' + std::to_string(i) + "\t0\tc1\t11\t60\t10M\t*\t0\t0\t" + seq.substr(10, 10) +
                   "\tIIIIIIIIII\tRG:Z:rg" + std::to_string(i) + "\n";
        testutil::writeFile(dir.file("in.sam"), sam);
        int st = 0;
        // The steps are chained with && because the BAM has to exist before it can be indexed, and
        // so that a failure in any of them reaches st.
        testutil::run("samtools faidx " + shq(dir.file("ref.fa")) + " && samtools view -b -o " +
                          shq(dir.file("in.bam")) + " " + shq(dir.file("in.sam")) + " && samtools index " +
                          shq(dir.file("in.bam")) + " 2>&1",
                      &st);
        // EXPECT and not ASSERT: the fatal form returns from the function, which GoogleTest does
        // not allow in a constructor.
        EXPECT_EQ(st, 0);
        ref = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
        DriverSettings s;
        s.inputs = {dir.file("in.bam")};
        reads = ReadCacheSource::open(s);
        // The context holds plain pointers to objects owned by the fixture, so the fixture must
        // outlive any caller built from it. The tests declare it first for that reason.
        ctx.reference = ref.get();
        ctx.reads = reads.get();
        ctx.commandLine = "driver -r ref.fa -i in.bam";
    }

    // Builds a complete caller, whereas parse() stops at the options, so sample choice and
    // pair-HMM settings are checked too. The words and argv end with this call, so their pointers
    // are of no use after the constructor.
    std::unique_ptr<VUdizivodava2> make(std::vector<std::string> words)
    {
        words.insert(words.begin(), kAlgo);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        return std::make_unique<VUdizivodava2>(ctx, static_cast<int>(words.size()), argv.data());
    }
};

// The sample names match the fixture's, which leaves phmm_param as the reason for each refusal.
// The first three texts fail on their form: no '=', trailing letters, no value. "nosuchkey=1" is
// well formed, so it gets as far as the key lookup and a different message.
TEST(VUdizivodava2Setup, PairHmmSettingsAndHelp)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    RunFixture f({"T1", "N1"});
    const std::string out = f.dir.file("o.vcf");
    struct Case {
        std::string phmm, message;
    } cases[] = {
        {"a", "VUdizivodava2: invalid phmm_param format a"},
        {"gap=1x", "VUdizivodava2: invalid phmm_param format gap=1x"},
        {"gap=", "VUdizivodava2: invalid phmm_param format gap="},
        {"nosuchkey=1", "VUdizivodava2: invalid phmm_param settings nosuchkey=1: unknown key nosuchkey"},
    };
    for (const Case& c : cases) {
        try {
            f.make({"--tumor_sample", "T1", "--normal_sample", "N1", "--phmm_param", c.phmm, out});
            // Reached only if the constructor accepts the bad setting; without it such a row would
            // pass silently.
            ADD_FAILURE() << c.phmm;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Help mode parses nothing, so a bad option goes unnoticed.
    AlgoContext help;
    // This context is given neither reference nor reads, so the constructor has to leave before it
    // needs them. In a normal run 999 would be refused as outside [0, 255].
    help.mode = kModeHelp;
    std::string w0 = kAlgo, w1 = "--min_base_qual", w2 = "999";
    char* argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
    EXPECT_NO_THROW(VUdizivodava2(help, 3, argv));
}

// Returns the lines that begin with prefix, in file order and without their newline. Given a
// complete line as prefix, the size of the result tells how often that line occurs.
std::vector<std::string> headerLines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        // A last line without a newline ends at the end of the text; from then becomes size + 1
        // and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(from, nl - from);
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        from = nl + 1;
    }
    return out;
}

// init() followed directly by finish(), with no shard between them, gives a VCF that holds just
// its header. The first block has a tumour and a normal, the second leaves out --normal_sample.
TEST(VUdizivodava2Header, TumourNormalAndTumourOnly)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    {
        RunFixture f({"T1", "N1"});
        const std::string out = f.dir.file("tn.vcf");
        auto algo = f.make({"--tumor_sample", "T1", "--normal_sample", "N1", out});
        algo->init();
        // The output is read only after this call, which completes the file.
        algo->finish();
        const std::string text = testutil::readFile(out);
        // The columns come out as N1, T1, although both the read groups and the options name T1
        // first. Code that fills the sample columns must go through the index maps checked below
        // and not assume the input order.
        EXPECT_EQ(headerLines(text, "#CHROM"),
                  (std::vector<std::string>{"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN1\tT1"}));
        EXPECT_EQ(headerLines(text, "##tumor_sample"), (std::vector<std::string>{"##tumor_sample=T1"}));
        EXPECT_EQ(headerLines(text, "##normal_sample"), (std::vector<std::string>{"##normal_sample=N1"}));
        EXPECT_LT(text.find("##tumor_sample"), text.find("##normal_sample"));
        // Each text serves as a prefix in headerLines(), and a count of 1 means the line is there
        // and was not declared twice, as could happen if two annotators both defined the same ID.
        for (const char* line :
             {"##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fractions of alternate alleles in the tumor\">",
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
              "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phasing set (typically the position of the first "
              "variant in the set)\">",
              "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"Number of events in this haplotype\">",
              "##INFO=<ID=NALOD,Number=A,Type=Float,Description=\"Negative log 10 odds of artifact in normal with same "
              "allele fraction as tumor\">",
              "##INFO=<ID=NLOD,Number=A,Type=Float,Description=\"Normal log 10 likelihood ratio of diploid het or hom "
              "alt genotypes\">",
              "##INFO=<ID=PON,Number=0,Type=Flag,Description=\"site found in panel of normals\">",
              "##INFO=<ID=POPAF,Number=A,Type=Float,Description=\"negative log 10 population allele frequencies of alt "
              "alleles\">",
              "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Log 10 likelihood ratio score of variant existing "
              "versus not existing\">",
              // The caller's own annotators, not the generic ones of these names.
              "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the "
              "order listed\">",
              "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth (reads with MQ=255 or with "
              "bad mates are filtered)\">",
              "##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description=\"Count of reads in F1R2 pair orientation "
              "supporting each allele\">",
              "##FORMAT=<ID=F2R1,Number=R,Type=Integer,Description=\"Count of reads in F2R1 pair orientation "
              "supporting each allele\">",
              "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"Per-sample component statistics which comprise "
              "the Fisher's Exact Test to detect strand bias.\">",
              "##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description=\"Allele-specific forward/reverse read counts "
              "for strand bias tests. Includes the reference and alleles separated by |.\">",
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth; some reads may have been "
              "filtered\">",
              "##INFO=<ID=MBQ,Number=R,Type=Integer,Description=\"median base quality\">",
              "##INFO=<ID=MFRL,Number=R,Type=Integer,Description=\"median fragment length\">",
              "##INFO=<ID=MMQ,Number=R,Type=Integer,Description=\"median mapping quality\">",
              "##INFO=<ID=MPOS,Number=A,Type=Integer,Description=\"median distance from end of read\">"})
            EXPECT_EQ(headerLines(text, line).size(), 1u) << line << "\n" << text;
        // The groups go T1, N1 and the columns N1, T1, so both maps are a swap. A swap is its own
        // inverse, so these two checks cannot tell the direction of one map from that of the
        // other.
        EXPECT_EQ(algo->inputSampleOf, (std::vector<int>{1, 0}));
        EXPECT_EQ(algo->outputSampleOf, (std::vector<int>{1, 0}));
        // The comparison with the stored header needs bcftools; without it the checks above still
        // run.
        if (testutil::haveTool("bcftools"))
            testutil::expectGolden(testutil::maskedVcfHeader(out, f.dir.path()),
                                   "tests/algo/onco/vudizivodava2/data/header_tn.vcf");
    }
    {
        RunFixture f({"T1"});
        const std::string out = f.dir.file("t.vcf");
        auto algo = f.make({"--tumor_sample", "T1", out});
        algo->init();
        algo->finish();
        const std::string text = testutil::readFile(out);
        EXPECT_EQ(headerLines(text, "#CHROM"),
                  (std::vector<std::string>{"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT1"}));
        // A tumour-only header has to leave the line out altogether, not write it with an empty
        // name.
        EXPECT_TRUE(headerLines(text, "##normal_sample").empty());
        EXPECT_EQ(headerLines(text, "##tumor_sample").size(), 1u);
        if (testutil::haveTool("bcftools"))
            testutil::expectGolden(testutil::maskedVcfHeader(out, f.dir.path()),
                                   "tests/algo/onco/vudizivodava2/data/header_t.vcf");
    }
}

TEST(VUdizivodava2Stats, WrittenBesideTheVcf)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Case {
        // 3000000000 fits 32 bits unsigned but would turn into -1294967296 if signed; 5000000000
        // is past 2^32 and would wrap to 705032704. Each value catches an error that the other
        // could miss.
        uint64_t callable;
        const char* text;
    } cases[] = {
        {0, "statistic\tvalue\ncallable\t0\n"},
        // Past 32 bits: neither wrapped nor signed.
        {3000000000ull, "statistic\tvalue\ncallable\t3000000000\n"},
        {5000000000ull, "statistic\tvalue\ncallable\t5000000000\n"},
    };
    for (const Case& c : cases) {
        RunFixture f({"T1", "N1"});
        const std::string out = f.dir.file("o.vcf.gz");
        auto algo = f.make({"--tumor_sample", "T1", "--normal_sample", "N1", out});
        algo->init();
        // Set by hand between init() and finish(): no shard is run, so this is the total that
        // finish() writes.
        algo->callableTotal = c.callable;
        algo->finish();
        EXPECT_EQ(testutil::readFile(out + ".stats"), c.text);
        uint64_t back = 0;
        // Reads the file back through the class's own reader, so that writer and reader are held
        // to one format.
        EXPECT_TRUE(VUdizivodava2::readStats(out + ".stats", back));
        EXPECT_EQ(back, c.callable);
    }
}

struct DriverRun {
    int status = 0;
    std::string err;
};

// Runs the real program and returns its exit status and error output. The arguments go through a
// shell, so callers quote paths with shq().
DriverRun driver(const std::string& args)
{
    DriverRun r;
    // The order of the redirections matters: stderr is first joined to the captured stream, then
    // stdout alone is thrown away. The other way round both would be lost.
    r.err = testutil::run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &r.status);
    return r;
}

// --merge sums the pieces' statistics; a piece without them gives a warning
// and no statistics file (an old one beside the output goes too).
TEST(VUdizivodava2Stats, MergeSumsThePieces)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    RunFixture f({"T1", "N1"});
    std::vector<std::string> pieces;
    for (int i = 0; i < 2; ++i) {
        pieces.push_back(f.dir.file('p' + std::to_string(i) + ".vcf.gz"));
        auto algo = f.make({"--tumor_sample", "T1", "--normal_sample", "N1", pieces.back()});
        algo->init();
        // The sum, 3000000007, needs more than 31 bits, and the small second part shows that both
        // pieces were added.
        algo->callableTotal = i == 0 ? 3000000000ull : 7;
        algo->finish();
    }
    const std::string out = f.dir.file("m.vcf.gz");
    const std::string args = "--algo VUdizivodava2 --merge " + shq(out) + " " + shq(pieces[0]) + " " + shq(pieces[1]);
    DriverRun r = driver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(out + ".stats"), "statistic\tvalue\ncallable\t3000000007\n");

    // The statistics of the first merge still lie beside the output at this point, which is what
    // makes the check for their removal below meaningful.
    std::remove((pieces[1] + ".stats").c_str());
    r = driver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(pieces[1] + ".stats is missing, so no statistics file is written"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::ifstream(out + ".stats").good());
    EXPECT_TRUE(std::ifstream(out).good());

    // A file that is present but malformed, here with a negative count, is an error and stops the
    // merge, whereas a missing one only gives a warning.
    testutil::writeFile(pieces[1] + ".stats", "statistic\tvalue\ncallable\t-1\n");
    r = driver(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("is not a statistics file"), std::string::npos) << r.err;
}

// Refused inputs stop the run before anything is written, and an earlier
// output stays as it was.
TEST(VUdizivodava2Setup, BadSamplesLeaveNoOutput)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    RunFixture f({"T1", "N1"});
    const std::string out = f.dir.file("o.vcf.gz");
    // Not a real VCF, just a marker: if a refused run opened the output for writing, this text
    // would be gone.
    testutil::writeFile(out, "old");
    const std::string io = "-r " + shq(f.dir.file("ref.fa")) + " -i " + shq(f.dir.file("in.bam")) +
                           " --algo VUdizivodava2 ";
    // A resource made on another assembly: its c1 is shorter.
    testutil::writeFile(f.dir.file("other.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100>\n"
                                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                 "c1\t5\t.\tA\tC\t.\tPASS\tAF=0.1\n");
    int st = 0;
    testutil::run("bgzip -f " + shq(f.dir.file("other.vcf")) + " && tabix -p vcf " + shq(f.dir.file("other.vcf.gz")),
                  &st);
    ASSERT_EQ(st, 0);
    const std::string other = f.dir.file("other.vcf.gz");
    const std::string pair = "--tumor_sample T1 --normal_sample N1 ";
    // Both VCF rows use the same file, whose c1 has 100 bases against the reference's 500, but
    // each option has its own wording, so the message shows which one was checked. The sample rows
    // repeat rules from the chooseSamples table and show that they also hold before any output is
    // opened.
    struct Case {
        std::string args, message;
    } cases[] = {
        {pair + "--germline_vcf " + shq(other),
         "VUdizivodava2: Contigs in vcf " + other + " are not compatible with reference"},
        {pair + "--given " + shq(other),
         "VUdizivodava2: contigs in vcf " + other + " are not compatible with the reference"},
        {"--normal_sample N1", "VUdizivodava2: tumor sample SM tag \"\" is not present in the bam file"},
        {"--tumor_sample T1", "VUdizivodava2: the input bam file has SM tags that are not being used"},
        {"--tumor_sample T1 --normal_sample N2", "VUdizivodava2: normal sample SM tag \"N2\" is not present"},
    };
    for (const Case& c : cases) {
        const DriverRun r = driver(io + c.args + " " + shq(out));
        EXPECT_NE(r.status, 0) << c.args;
        // A search and not an equality, since the driver may print other text around the message.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(testutil::readFile(out), "old") << c.args;
        // The index and the statistics are files of their own beside the VCF, so an untouched VCF
        // does not prove that they were not created.
        EXPECT_FALSE(std::ifstream(out + ".tbi").good()) << c.args;
        EXPECT_FALSE(std::ifstream(out + ".stats").good()) << c.args;
    }
    // The inputs are good here and only the output directory is missing; the error has to name the
    // path.
    const DriverRun r = driver(io + pair + shq(f.dir.file("no/such/dir/o.vcf.gz")));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no/such/dir/o.vcf.gz"), std::string::npos) << r.err;

    // The reads are too short for the length filter: no locus becomes
    // active, and the run writes a VCF of its header and the statistics.
    const DriverRun ok = driver(io + pair + shq(out));
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(testutil::readFile(out + ".stats"), "statistic\tvalue\ncallable\t0\n");
    EXPECT_EQ(testutil::run("bcftools view -H " + shq(out) + " | wc -l", &st), "0\n");
}

}  // namespace
