// The Ostrel small-variant detector built from a parameter block: the block
// and its preset, samples, dbgloc, phmm_param, priors, the read pre-filter,
// the given VCF, the temporary output, init in every mode and the somatic
// header (golden file under data/, command line and paths masked), each
// header variant checked by bcftools against a record carrying every key the
// detector writes. Inputs: SAM lines made into a BAM by samtools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "../region/RegionFixtures.h"
#include "OstrelFixture.h"
#include "VcfHeaderMask.h"
#include "algo/align/pairhmm/PairHMMModel.h"
#include "algo/onco/region/SomaticSetup.h"
#include "base/Error.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

using ostreltest::OstrelRun;
using testutil::readFile;
using testutil::writeFile;

// Runs f and turns its outcome into one string: the what() text of a std::exception, or
// "<accepted>" when nothing is thrown. A test can then compare error text with a single EXPECT_EQ,
// and a call that wrongly succeeds shows up as a plain mismatch. Anything thrown that does not
// derive from std::exception passes through to gtest.
template <class F>
std::string failure(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<accepted>";
}

// Tests that build a detector check this first in their own body, because GTEST_SKIP returns only
// from the function it stands in. The parameter, prior and pre-filter tests do not call it and run
// without the tools.
bool haveTools() { return testutil::haveTool("samtools") && testutil::haveTool("bcftools"); }

// Sets an environment variable for one scope.
struct EnvVar {
    std::string name;
    EnvVar(const char* n, const char* value) : name(n)
    {
        // A null value removes the variable, so the "unset" case holds even when the calling shell
        // exports it.
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    // The variable is left unset after the scope, whatever it held before, so a value cannot carry
    // over into the next case.
    ~EnvVar() { unsetenv(name.c_str()); }
};

size_t countLines(const std::string& text, const std::string& prefix)
{
    size_t n = 0;
    // The step past the newline just matched is needed, or find would return the same place for
    // ever.
    for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at) ++n;
    return n + (text.rfind(prefix, 0) == 0 ? 1 : 0);
}

// Pins the values of a freshly constructed block. Other tests lean on them: the power table test,
// for instance, spells out 1024 and 0.001f itself, so a changed default must be followed there
// too.
TEST(OstrelParam, ConstructionValues)
{
    const ZIdizodivovaNovo::Param p;
    EXPECT_EQ(p.fg_read_param, 10);
    EXPECT_EQ(p.min_map_qual, 20);
    EXPECT_EQ(p.fg_min_base_qual, 15);
    EXPECT_EQ(p.fg_max_haplotype, 128);
    EXPECT_EQ(p.carried_flag, 1);
    EXPECT_EQ(p.fg_extend_softclip_thresh, 0);
    EXPECT_EQ(p.carried_flags[1], 1);
    EXPECT_EQ(p.max_alt_mapq, 20);
    EXPECT_EQ(p.min_tumor_allele_frac, 0.005f);
    // The expected value is the float literal widened to double. 2.2f is about 2.2000000477, so an
    // exact comparison with the double 2.2 would fail; the same holds for 0.001f and 0.3f below.
    EXPECT_EQ(p.min_normal_lod, static_cast<double>(2.2f));
    EXPECT_EQ(p.power_base_error, static_cast<double>(0.001f));
    EXPECT_EQ(p.power_allele_frac, static_cast<double>(0.3f));
    EXPECT_EQ(p.max_normal_alt_cnt, 2);
    EXPECT_EQ(p.power_max_depth, 1024);
    EXPECT_EQ(p.param_flags, 4);
    EXPECT_EQ(p.min_base_qual, 5);
    EXPECT_EQ(p.min_base_qual_asm, 10);
    EXPECT_EQ(p.min_clip_len, 30);
    EXPECT_EQ(p.pcr_indel_model, 3);
    EXPECT_TRUE(p.kmer_sizes.empty());
    EXPECT_EQ(p.resample_depth, 100000);
    EXPECT_EQ(p.phasing, 1);
    EXPECT_EQ(p.trim_flags, 0);
    EXPECT_EQ(p.keep_overlap, 1);
    EXPECT_EQ(p.sig_thresh_frac, 0.5);
    EXPECT_EQ(p.min_tumor_gl_frac, 0);
    EXPECT_EQ(p.min_normal_glf_frac, 0.2);
    EXPECT_EQ(p.syn_mode, 0);
}

// Starts want from the construction values and assigns sixteen fields, then compares whole blocks.
// A field that the preset writes in addition, or one it misses, breaks the equality as far as
// operator== compares it. A new preset field therefore needs its line here.
TEST(OstrelParam, PresetWritesExactlyItsSixteenFields)
{
    ZIdizodivovaNovoBase::Param preset;
    preset.applyDetectorPreset();
    ZIdizodivovaNovoBase::Param want;
    want.max_normal_alt_cnt = 1;
    want.prune_factor = 2;
    want.min_base_qual = 15;
    want.min_base_qual_asm = 20;
    want.min_clip_len = 10;
    want.phmm_chunk_size = 1000;
    want.pcr_indel_model = 1;
    want.assemble_mode = 1;
    want.resample_depth = 10000;
    want.resample_read_len = 100;
    want.fg_extend_softclip_thresh = -10;
    want.min_tumor_allele_frac = 0.03f;
    want.kmer_sizes = {10, 25};
    want.read_flag_mask = 0x360704;
    // The fixed bits are a subset of the mask above. The two differ by 0x500, and those are the
    // mask bits that option text may still clear; the mask test below clears 0x400 this way.
    want.read_flag_fixed = 0x360204;
    want.trim_flags = 2;
    EXPECT_TRUE(preset == want);
    // Fields outside the preset keep what they hold.
    ZIdizodivovaNovoBase::Param changed;
    // Neither field is among the sixteen, and both are moved off their starting values first, so a
    // preset that reset the whole block would be noticed.
    changed.min_map_qual = 33;
    changed.phmm_param = "x=1";
    changed.applyDetectorPreset();
    EXPECT_EQ(changed.min_map_qual, 33);
    EXPECT_EQ(changed.phmm_param, "x=1");
}

// Entry i of the priors is the log10 probability of i alternative chromosomes. Entry 0 takes what
// the others leave of 1, and the function returns that entry as well as storing it.
TEST(OstrelPriors, HetPriors)
{
    std::vector<double> priors(3);
    const double first = ZIdizodivovaNovoBase::computeHetPriors(priors, {}, 0.001);
    // With heterozygosity 0.001 the entries 1 and 2 get 0.001/1 and 0.001/2. Their sum is 0.0015,
    // which leaves 0.9985 for entry 0.
    EXPECT_DOUBLE_EQ(priors[0], std::log10(1 - 0.0015));
    EXPECT_DOUBLE_EQ(priors[1], std::log10(0.001));
    EXPECT_DOUBLE_EQ(priors[2], std::log10(0.0005));
    EXPECT_EQ(first, priors[0]);

    std::vector<double> given(3);
    // Given priors fill the entries from 1 on, so a vector of three needs exactly two of them.
    // Here 0.1 + 0.2 leaves 0.7 for entry 0.
    ZIdizodivovaNovoBase::computeHetPriors(given, {0.1, 0.2}, 0.001);
    EXPECT_DOUBLE_EQ(given[0], std::log10(0.7));
    EXPECT_DOUBLE_EQ(given[2], std::log10(0.2));

    testing::internal::CaptureStderr();
    // One given prior for a vector of three is rejected. The exception carries a short text while
    // the explanation goes to standard error, so both are checked, and each capture must be closed
    // before the next one starts.
    EXPECT_EQ(failure([&] { ZIdizodivovaNovoBase::computeHetPriors(given, {0.1}, 0.001); }), "Invalid input priors");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input priors length != #chromosomes\n");
    testing::internal::CaptureStderr();
    // 0.9 * (1 + 1/2) is 1.35, more than the whole probability. The limit in the message is 1 /
    // 1.5, or 0.666667.
    EXPECT_EQ(failure([&] { ZIdizodivovaNovoBase::computeHetPriors(given, {}, 0.9); }), "Invalid sum of priors");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The heterozygosity value is set too high, please reduce it to below 0.666667\n");
}

TEST(OstrelSetup, MasksForcedBeforeTheOptionText)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    struct Case {
        uint32_t mask, fixed;
        const char* text;
        uint32_t want;
    };
    // The expected masks start from 0x360704 whatever the block held. Clearing 0x400 gives
    // 0x360304 and adding 0x8 gives 0x36070c, while clearing 0x4 changes nothing because that bit
    // is also in the fixed mask 0x360204.
    const Case cases[] = {
        {0, 0, "", 0x360704},
        {0x4, 0, "", 0x360704},                    // the block's own mask is replaced
        {0, 0, "pass=UNMAP", 0x360704},         // 0x4 is fixed: unmapped reads stay out
        {0, 0, "pass=DUP", 0x360304},        // 0x400 is not fixed
        {0, 0, "drop=0x8", 0x36070c},
    };
    for (const Case& c : cases) {
        OstrelRun run;
        run.writePair();
        run.param.read_flag_mask = c.mask;
        run.param.read_flag_fixed = c.fixed;
        run.param.read_flag_mask_text = c.text;
        run.build();
        // The qualified name reads the member of the base class and the plain one what the
        // detector class itself sees. The final mask has to be in both, or code working at the two
        // levels would filter reads differently.
        EXPECT_EQ(run.algo->ZIdizodivovaNovoBase::param.read_flag_mask, c.want) << c.text;
        EXPECT_EQ(run.algo->param.read_flag_mask, c.want) << c.text;
        // The cases leave the fixed mask at 0, so this shows that construction sets it as well and
        // does not rely on the caller.
        EXPECT_EQ(run.algo->param.read_flag_fixed, 0x360204u);
    }
}

// Sample ids follow samples, not read groups: with two groups of T1 before N1, the normal still
// gets id 1. An empty normal name means a tumour-only run with id -1, and a sample in the file
// that neither name claims is an error.
TEST(OstrelSetup, Samples)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    struct Case {
        const char* name;
        std::vector<std::string> groups;
        std::string tumor, normal;
        const char* error; // null: accepted
        int32_t tumorId, normalId;
    };
    const std::vector<Case> cases = {
        {"pair", {"ID:t\tSM:T1", "ID:n\tSM:N1"}, "T1", "N1", nullptr, 0, 1},
        {"tumour only", {"ID:t\tSM:T1"}, "T1", "", nullptr, 0, -1},
        {"two groups of one sample", {"ID:t1\tSM:T1", "ID:t2\tSM:T1", "ID:n\tSM:N1"}, "T1", "N1", nullptr, 0, 1},
        {"a third sample", {"ID:t\tSM:T1", "ID:n\tSM:N1", "ID:x\tSM:X1"}, "T1", "N1",
         "Ostrel: the input bam file has SM tags that are not being used", 0, 0},
        {"no tumour", {"ID:t\tSM:T1", "ID:n\tSM:N1"}, "T9", "N1",
         "Ostrel: tumor sample SM tag \"T9\" is not present in the bam file", 0, 0},
        {"no normal", {"ID:t\tSM:T1", "ID:n\tSM:N1"}, "T1", "N9",
         "Ostrel: normal sample SM tag \"N9\" is not present in the bam file", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OstrelRun run;
        run.writeWithGroups(c.groups);
        run.inputs.tumor_sample = c.tumor;
        run.inputs.normal_sample = c.normal;
        // Rows with an error stop here, so the two ids they list are placeholders that are never
        // compared.
        if (c.error) {
            EXPECT_EQ(failure([&] { run.build(); }), c.error);
            continue;
        }
        run.build();
        EXPECT_EQ(run.algo->tumorId, c.tumorId);
        EXPECT_EQ(run.algo->normalId, c.normalId);
        // The pair HMM must hold the tumour-normal model and know the same normal id as the
        // detector, including -1 when there is no normal.
        const auto* model = dynamic_cast<const TumorNormalModel*>(&run.algo->pairHmm->model());
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->normalSample, c.normalId);
    }
    // One name under two sample indexes (two inputs naming it apart).
    EXPECT_EQ(failure([] {
                  onco::chooseSamples("Ostrel", {{"T1", 0}, {"T1", 1}}, false, "T1", "");
              }),
              "Ostrel: multiple tumor sample id");
    EXPECT_EQ(failure([] {
                  onco::chooseSamples("Ostrel", {{"T1", 0}, {"N1", 1}, {"N1", 2}}, false, "T1", "N1");
              }),
              "Ostrel: multiple normal sample id");
}

TEST(OstrelSetup, MissingReferenceOrReads)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    OstrelRun run;
    run.writePair();
    // The intact context is kept so that each pointer can be removed on its own. The steps are
    // reference missing, both missing, then reads alone missing after the restore; each has its
    // own message, and build() is called again on the same run after a failure.
    const AlgoContext full = run.ctx;
    run.ctx.reference = nullptr;
    EXPECT_EQ(failure([&] { run.build(); }), "Error: Ostrel: Missing reference");
    run.ctx.reads = nullptr;
    EXPECT_EQ(failure([&] { run.build(); }), "Error: Ostrel: Missing reference and bam input");
    run.ctx = full;
    run.ctx.reads = nullptr;
    EXPECT_EQ(failure([&] { run.build(); }), "Error: Ostrel: Missing bam input");
}

// The variable's text uses 1-based inclusive ranges, the probes 0-based half-open ones. c1:50-60
// is thus 49 to 60: the probe 45-50 touches it at 49, while 10-49 and 60-70 miss. A level after
// "#" applies to the whole list, "*" gives level 1 everywhere, and a malformed entry is dropped
// without losing its neighbours.
TEST(OstrelSetup, DebugLoci)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    struct Probe {
        const char* contig;
        uint32_t start, end;
        int level;
    };
    struct Case {
        const char* value;
        std::vector<Probe> probes;
    } cases[] = {
        {nullptr, {{"c1", 0, 10, 0}}},
        {"c1:1-10,c1:50-60#68",
         {{"c1", 0, 1, 68}, {"c1", 9, 10, 68}, {"c1", 10, 49, 0}, {"c1", 45, 50, 68}, {"c1", 59, 70, 68},
          {"c1", 60, 70, 0}, {"c2", 0, 10, 0}}},
        {"*", {{"c1", 0, 10, 1}, {"c2", 2000, 2001, 1}}},
        {"c1:1-10,c1:x-y:z,c2:5-5#3", {{"c1", 5, 6, 3}, {"c2", 4, 5, 3}, {"c1", 20, 30, 0}}},
    };
    for (const Case& c : cases) {
        OstrelRun run;
        run.writePair();
        // Set before build() and kept until the probes are done, so the case does not depend on
        // which of the two reads the variable.
        EnvVar env("dbgloc", c.value);
        run.build();
        for (const Probe& p : c.probes)
            EXPECT_EQ(run.algo->debugLevelAt(p.contig, p.start, p.end), p.level)
                << (c.value ? c.value : "unset") << " " << p.contig << ":" << p.start << "-" << p.end;
    }
}

TEST(OstrelSetup, PhmmParam)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    struct Case {
        const char* text;
        bool noMapqCap;
        const char* error;
        int tumorCap; // -1: not checked
    };
    // The error cases are of two kinds: text that does not parse, and text that parses but names
    // an unknown key. The message quotes the full text in both, even when only the second entry is
    // bad. With the no-cap flag alone the tumour cap becomes 60.
    const Case cases[] = {
        {"", false, nullptr, -1},
        {"tumor:mapQualCap=45", false, nullptr, 45},
        {"", true, nullptr, 60},
        {"tumor:mapQualCap=45", true, nullptr, 45}, // the text comes later and wins
        {"tumor:mapQualCap=45,normal:mapQualCap=x", false,
         "Ostrel: invalid phmm_param format tumor:mapQualCap=45,normal:mapQualCap=x", -1},
        {"tumor:mapQualCap=", false, "Ostrel: invalid phmm_param format tumor:mapQualCap=", -1},
        {"tumor:noSuchKey=1", false,
         "Ostrel: invalid phmm_param settings tumor:noSuchKey=1: unknown key tumor:noSuchKey", -1},
    };
    for (const Case& c : cases) {
        OstrelRun run;
        run.writePair();
        run.param.phmm_param = c.text;
        // The flag is added to the bits already set, since assigning it would switch off the
        // default flags and change more than the cap.
        if (c.noMapqCap) run.param.param_flags |= ZIdizodivovaNovoBase::kNoMapqCap;
        if (c.error) {
            EXPECT_EQ(failure([&] { run.build(); }), c.error) << c.text;
            continue;
        }
        run.build();
        const auto* model = dynamic_cast<const TumorNormalModel*>(&run.algo->pairHmm->model());
        ASSERT_NE(model, nullptr);
        if (c.tumorCap >= 0) {
            EXPECT_EQ(model->tumor.mapQualCap, c.tumorCap) << c.text;
        }
    }
}

TEST(OstrelSetup, TablesAndPowerTable)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    OstrelRun run;
    run.writePair();
    run.param.min_strand_bias_lod = 2.5f;
    run.build();
    onco::LodPowerTable want;
    // 1024 and 0.001f are the construction values of power_max_depth and power_base_error, and 2.5
    // is the strand bias limit set above. 2.5f is exact in binary, so that one needs no cast.
    want.init(1024, static_cast<double>(0.001f), 0, 2.5, 0);
    EXPECT_EQ(run.algo->powerTable.minAltCount, want.minAltCount);
    EXPECT_EQ(run.algo->powerTable.boundaryWeight, want.boundaryWeight);
    EXPECT_EQ(run.algo->emit_mode, kEmitVariant);
    EXPECT_EQ(run.algo->trimSettings.snpPadding, 50);
    EXPECT_EQ(run.algo->infoAnnotations.count("DP"), 0u);
    EXPECT_EQ(run.algo->infoAnnotations.count("ExcessHet"), 0u);
    // A base quality of 30 means an error probability of 10^(-30/10) = 0.001, so c, the chance of
    // a correct base, is 0.999.
    const onco::QualTerms& q30 = onco::qualTable()[30];
    EXPECT_DOUBLE_EQ(q30.c, 0.999);
    EXPECT_EQ(onco::baseIndex()['T'], 3);
    EXPECT_EQ(onco::baseIndex()['N'], 4);
}

// Outside syn mode a read needs min_clip_len bases, and a tumour read also needs enough mapping
// quality and its mate on the same contig; a normal read passes at MAPQ 0. The syn cases ask
// instead for 30 bases from both samples and let low mapping quality and a distant mate through.
TEST(OstrelPrefilter, Table)
{
    ReadGroup tumor, normal;
    tumor.sampleIndex = 0;
    normal.sampleIndex = 1;
    struct Case {
        const char* name;
        int synMode;
        int32_t len;
        int mapq;
        ReadGroup* group;
        uint8_t validity;
        bool pass;
    };
    // min_clip_len 10 and min_map_qual_clip 20 (the preset and construction values).
    const std::vector<Case> cases = {
        {"normal at MAPQ 0", 0, 10, 0, &normal, 0, true},
        {"tumour at min_map_qual_clip", 0, 10, 20, &tumor, 0, true},
        {"tumour at min_map_qual_clip - 1", 0, 10, 19, &tumor, 0, false},
        {"tumour with its mate on another contig", 0, 10, 60, &tumor, BAM_VALID_BADMATE, false},
        {"min_clip_len - 1 bases", 0, 9, 60, &tumor, 0, false},
        {"normal below min_clip_len", 0, 9, 60, &normal, 0, false},
        {"syn: 29 bases", 4, 29, 60, &tumor, 0, false},
        {"syn: 30 bases at MAPQ 0", 4, 30, 0, &tumor, 0, true},
        {"syn: mate elsewhere", 1, 30, 3, &tumor, BAM_VALID_BADMATE, true},
        {"syn: normal of 29 bases", 2, 29, 60, &normal, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZIdizodivovaNovo::Param p;
        p.applyDetectorPreset();
        p.syn_mode = c.synMode;
        regiontest::OwnedRead read("r", 100, std::string(size_t(c.len), 'A'), (std::to_string(c.len) + "M").c_str(),
                                   c.mapq);
        read.read.source = c.group;
        read.read.validity = c.validity;
        ReadClip clip;
        clip.read = &read.read;
        clip.qstart = 0;
        clip.qend = c.len;
        clip.rstart = 100;
        clip.rend = uint32_t(100 + c.len);
        // The same clip is entered twice, so the second row shows that the filter steps through
        // the matrix by the haplotype count: 2 reads by 3 haplotypes give the 6 cells below.
        const std::vector<ReadClip> clips{clip, clip};
        std::vector<int32_t> status(2, 0);
        std::vector<double> matrix(6, 0.0);
        // The argument 1 is the normal sample's index and matches normal.sampleIndex; the 3 is the
        // number of haplotypes in a row.
        ZIdizodivovaNovo::prefilterReads(p, 1, clips, 3, status, matrix);
        for (size_t r = 0; r < 2; ++r) {
            EXPECT_EQ(status[r], c.pass ? ostrel::CLIP_PASS_BASE_FILTER : 0);
            // A rejected read is marked by NaN in the first cell of its row only. selectHaplotypes
            // leaves out rows marked this way, so the two must agree on the cell; the cell after
            // it has to stay a number.
            EXPECT_EQ(std::isnan(matrix[r * 3]), !c.pass);
            EXPECT_FALSE(std::isnan(matrix[r * 3 + 1]));
        }
    }
}

// A bgzipped, indexed VCF naming the given contigs.
std::string writeIndexedVcf(OstrelRun& run, const std::string& file, const std::vector<std::string>& contigs)
{
    std::string text = "##fileformat=VCFv4.2\n";
    for (const std::string& c : contigs) text += "##contig=<ID=" + c + ",length=3000>\n";
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // The single record lies on the first contig, so the list must not be empty.
    text += contigs[0] + "\t10\t.\tA\tC\t.\t.\t.\n";
    const std::string plain = run.dir.file(file + ".vcf");
    writeFile(plain, text);
    int st = 0;
    // bgzip replaces the plain file by one with .gz added, and tabix runs only if that worked. The
    // index is made from the compressed file, whose path is what the function returns.
    const std::string log = testutil::run("bgzip -f " + testutil::shq(plain) + " && tabix -f -p vcf " +
                                              testutil::shq(plain + ".gz") + " 2>&1",
                                          &st);
    // ASSERT_EQ cannot be used here, because it returns without a value and this function returns
    // a string.
    EXPECT_EQ(st, 0) << log;
    return plain + ".gz";
}

// Compatibility is tested during construction: a VCF naming only chrZ makes build() throw, while
// one with the reference's c1 and c2 leaves an open reader.
TEST(OstrelNovo, GivenVcfContigs)
{
    if (!haveTools() || !testutil::haveTool("tabix")) GTEST_SKIP() << "samtools, bcftools or tabix not installed";
    OstrelRun run;
    run.writePair();
    const std::string other = writeIndexedVcf(run, "other", {"chrZ"});
    run.inputs.given = other;
    EXPECT_EQ(failure([&] { run.build(); }),
              "Ostrel: contigs in vcf " + other + " are not compatible with the reference");
    run.inputs.given = writeIndexedVcf(run, "same", {"c1", "c2"});
    run.build();
    EXPECT_NE(run.algo->givenReader, nullptr);
}

TEST(OstrelNovo, PreDefaultTemporaryOutput)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    namespace fs = std::filesystem;
    for (bool jobDir : {true, false}) {
        OstrelRun run;
        run.writePair();
        const std::string job = run.dir.file("job");
        fs::create_directories(job);
        // With a job directory in the context the temporary output goes there; without one it goes
        // beside the final file, here run.dir.
        if (jobDir) run.ctx.tempDir = job;
        run.inputs.pre_default = run.dir.file("calls.vcf.gz");
        run.inputs.output = run.inputs.pre_default;
        run.build();
        run.algo->init();
        const fs::path out(run.algo->output);
        EXPECT_EQ(out.parent_path().string(), jobDir ? job : run.dir.path()) << out;
        const std::string leaf = out.filename().string();
        // The leaf is the final name with "_" and six characters put before the extension. Only
        // length, start and end are compared, as the six characters differ from run to run.
        EXPECT_EQ(leaf.size(), std::string("calls_XXXXXX.vcf.gz").size()) << leaf;
        EXPECT_EQ(leaf.rfind("calls_", 0), 0u) << leaf;
        EXPECT_EQ(leaf.substr(leaf.size() - 7), ".vcf.gz") << leaf;
        EXPECT_NE(run.algo->output, run.inputs.pre_default);
    }
    // Without pre_default the caller's path stays.
    OstrelRun run;
    run.writePair();
    run.build();
    run.algo->init();
    EXPECT_EQ(run.algo->output, run.dir.file("out.vcf.gz"));
    EXPECT_TRUE(run.algo->trimSettings.protectIndels);
    EXPECT_TRUE(run.algo->trimSettings.widenByDeletions);
    EXPECT_FALSE(run.algo->trimSettings.variantSpanOnly);
    ASSERT_EQ(run.algo->snvPriors.size(), 2u);
    EXPECT_EQ(run.algo->snvPriors[0].size(), 3u);
    EXPECT_EQ(run.algo->indelPriors[1].size(), 5u);
    EXPECT_DOUBLE_EQ(run.algo->indelPriors[0][1], std::log10(1.25e-4));
    // The caller owns the engine that newEngine returns. Making and deleting one must work after
    // init() without an exception.
    EXPECT_EQ(failure([&] { delete run.algo->newEngine(run.ctx); }), "<accepted>");
}

TEST(OstrelInit, Modes)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    {
        OstrelRun run;
        run.writePair();
        run.ctx.mode = kModeSharded;
        run.build();
        run.algo->init();
        ASSERT_NE(run.algo->writer, nullptr);
        EXPECT_TRUE(run.algo->writer->sharded());
    }
    {
        OstrelRun run;
        run.writePair();
        run.build();
        run.algo->init();
        ASSERT_NE(run.algo->writer, nullptr);
        EXPECT_FALSE(run.algo->writer->sharded());
        ASSERT_NE(run.algo->readFilters, nullptr);
    }
    {
        OstrelRun run;
        run.writePair();
        // In this mode init() opens nothing: no writer, no read filters and no area file, although
        // a path for it is given. The descriptor stays at -1, the value that stands for no file.
        run.ctx.mode = kModeNonTraversal;
        run.inputs.area_info = run.dir.file("area.txt");
        run.build();
        run.algo->init();
        EXPECT_EQ(run.algo->writer, nullptr);
        EXPECT_EQ(run.algo->readFilters, nullptr);
        EXPECT_EQ(run.algo->areaInfoFd, -1);
        EXPECT_FALSE(std::filesystem::exists(run.dir.file("area.txt")));
    }
}

// A failed init() must leave output files of an earlier run as they were. Both files are given
// known text first, and init() is then made to fail either on the primer table or on the dbSNP
// file.
TEST(OstrelInit, FailureLeavesEarlierFiles)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool primer;
        bool dbsnp;
    };
    for (const Case& c : {Case{"missing primer table", true, false}, Case{"unreadable dbSNP", false, true}}) {
        SCOPED_TRACE(c.name);
        OstrelRun run;
        run.writePair();
        const std::string area = run.dir.file("area.txt"), out = run.dir.file("out.vcf.gz");
        writeFile(area, "earlier area\n");
        writeFile(out, "earlier vcf\n");
        run.inputs.area_info = area;
        if (c.primer) run.param.trim_primer = run.dir.file("no_such_table.txt");
        if (c.dbsnp) {
            run.inputs.dbsnp = run.dir.file("dbsnp.vcf.gz");
            writeFile(run.inputs.dbsnp, "not a vcf at all");
        }
        run.build(); // the area file is not touched by construction
        EXPECT_EQ(readFile(area), "earlier area\n");
        testing::internal::CaptureStderr();
        const std::string error = failure([&] { run.algo->init(); });
        testing::internal::GetCapturedStderr();
        if (c.primer) {
            EXPECT_EQ(error, "Ostrel: failed to instantiate the \"TrimPrimerReadTransform\" read filter\n");
        } else {
            EXPECT_NE(error, "<accepted>");
        }
        // The detector is destroyed before the files are read, so that whatever its destructor
        // does to the outputs is covered by the checks too.
        run.algo.reset();
        EXPECT_EQ(readFile(area), "earlier area\n");
        EXPECT_EQ(readFile(out), "earlier vcf\n");
        // Counts directory entries whose name contains "area" or "out.vcf". The two earlier files
        // are expected; a third would be a temporary output under a related name that was not
        // removed.
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(run.dir.path())) {
            const std::string leaf = e.path().filename().string();
            files += leaf.find("area") != std::string::npos || leaf.find("out.vcf") != std::string::npos;
        }
        EXPECT_EQ(files, 2u) << "a hidden output was left behind";
    }
}

TEST(OstrelInit, AreaInfoHeaderLine)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    OstrelRun run;
    run.writePair();
    run.inputs.area_info = run.dir.file("area.txt");
    run.build();
    run.algo->init();
    ASSERT_GE(run.algo->areaInfoFd, 0);
    // Read while the detector is still alive and before finish(), so the column line must already
    // be in the file at this point. The path is asked from the object and not taken from the
    // inputs.
    EXPECT_EQ(readFile(run.algo->areaInfo.path()),
              "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
              "poor_read_ratio\tentropy\thap_cnt\tphase_span\n");
}

// The header of a run, and a record carrying every key the detector writes
// in that set-up, read back by bcftools without a word on standard error.
struct HeaderVariant {
    const char* name;
    // Runs after writePair() and before build(), so it can change inputs and parameters but finds
    // no detector yet.
    std::function<void(OstrelRun&)> setUp;
    bool withNormal = true;
};

// No region is processed between init() and finish(), so the file holds a header and no records.
// The detector stays alive afterwards because the callers read its final parameters.
std::string headerOf(OstrelRun& run)
{
    run.build();
    run.algo->init();
    run.algo->finish();
    return testutil::maskedVcfHeader(run.dir.file("out.vcf.gz"), run.dir.path());
}

// The optional keys are added under the same parameters that decide the header lines, so the
// record never uses a key its header is not expected to declare. A new key needs an entry here and
// in the header test.
void expectRecordReads(OstrelRun& run, const std::string& header, bool withNormal)
{
    const ZIdizodivovaNovo::Param& p = run.algo->param;
    std::string info = "DB;ECNT=1;HCNT=1;MAX_ED=0;MIN_ED=0;NLOD=2.5;PON=1;TLOD=8.1;NLODF=2.1;PV=0.5;PV2=0.4";
    if (p.on(ZIdizodivovaNovoBase::kFilterStrandArtifact))
        info += ";TLOD_FWD=1.2;TLOD_REV=3.4;TUMOR_SB_POWER_FWD=0.9;TUMOR_SB_POWER_REV=0.8";
    if (p.syn_mode >= 1 && p.syn_mode <= 4)
        info += ";NLODLOWMQ=1.5;NLODFLOWMQ=1.1;TLODLOWMQ=7.2;PVLOWMQ=0.3;PVLOWMQ2=0.2";
    std::string format = "GT:AF:AFDP:DPHC:ALTHC:AFLOWMQ:AFDPLOWMQ:DPHCLOWMQ:ALTHCLOWMQ";
    std::string sample = "0/1:0.25:20:18:5:0.2:22:19:5";
    if (p.ann_entropy) {
        format += ":HENTROPY";
        sample += ":0.7";
    }
    // Position 100 is 1-based, hence index 99 for the reference base. The ALT is C when that base
    // is A and otherwise A, so the two always differ.
    std::string line = "c1\t100\t.\t" + std::string(1, run.c1[99]) + "\t" +
                       std::string(1, run.c1[99] == 'A' ? 'C' : 'A') + "\t.\tPASS\t" + info + "\t" + format + "\t" +
                       sample;
    // The normal column has nine values. With entropy on, FORMAT has ten keys, and VCF allows
    // trailing values to be left out.
    if (withNormal) line += "\t0/0:0:20:18:0:0:22:19:0";
    const std::string vcf = run.dir.file("record.vcf");
    writeFile(vcf, header + line + "\n");
    int st = 0;
    // The order of the redirections matters: standard error is first sent to the captured pipe,
    // then standard output is thrown away. The other way round both would be lost and the check
    // would pass on anything.
    const std::string err = testutil::run("bcftools view " + testutil::shq(vcf) + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0);
    // The exit status alone is not enough, since bcftools only warns about a key that the header
    // does not define and can still end with 0.
    EXPECT_EQ(err, "");
}

TEST(OstrelHeader, GoldenAndVariants)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    const std::vector<HeaderVariant> variants = {
        {"ordinary", [](OstrelRun&) {}},
        {"tumour only", [](OstrelRun& r) { r.inputs.normal_sample.clear(); }, false},
        {"phasing off", [](OstrelRun& r) {
             r.param.phasing = 0;
             // PID and PGT are asked for by name here, to show that phasing = 0 keeps them out of
             // the header all the same.
             r.inputs.annotation = {"PID", "PGT"};
         }},
        {"clustered read position and strand artifact", [](OstrelRun& r) { r.param.param_flags |= 8 | 16; }},
        {"entropy", [](OstrelRun& r) { r.param.ann_entropy = 1; }},
        {"syn 1", [](OstrelRun& r) { r.param.syn_mode = 1; }},
        {"syn 2", [](OstrelRun& r) { r.param.syn_mode = 2; }},
        {"syn 3", [](OstrelRun& r) { r.param.syn_mode = 3; }},
        {"syn 4", [](OstrelRun& r) { r.param.syn_mode = 4; }},
    };
    for (const HeaderVariant& v : variants) {
        SCOPED_TRACE(v.name);
        OstrelRun run;
        run.writePair(v.withNormal);
        v.setUp(run);
        const std::string text = headerOf(run);
        const ZIdizodivovaNovo::Param& p = run.algo->param;
        const bool sb = p.on(ZIdizodivovaNovoBase::kFilterStrandArtifact);
        EXPECT_EQ(countLines(text, "##FILTER="), sb ? 13u : 11u);
        // The comma after the ID ends the match, so that AF is not also counted for AFDP or
        // AFLOWMQ. Each line must appear exactly once, which catches duplicates as well as gaps.
        for (const char* id : {"AF", "GQ", "GT", "PL", "AFDP", "DPHC", "ALTHC", "AFLOWMQ", "AFDPLOWMQ", "DPHCLOWMQ",
                               "ALTHCLOWMQ"})
            EXPECT_EQ(countLines(text, std::string("##FORMAT=<ID=") + id + ","), 1u) << id;
        EXPECT_EQ(countLines(text, "##FORMAT=<ID=DP,"), 0u);
        for (const char* id : {"DB", "ECNT", "HCNT", "MAX_ED", "MIN_ED", "NLOD", "PON", "TLOD", "NLODF", "PV", "PV2"})
            EXPECT_EQ(countLines(text, std::string("##INFO=<ID=") + id + ","), 1u) << id;
        const bool lowmq = p.syn_mode >= 1;
        for (const char* id : {"NLODLOWMQ", "NLODFLOWMQ", "TLODLOWMQ", "PVLOWMQ", "PVLOWMQ2"})
            EXPECT_EQ(countLines(text, std::string("##INFO=<ID=") + id + ","), lowmq ? 1u : 0u) << id;
        for (const char* id : {"TLOD_FWD", "TLOD_REV", "TUMOR_SB_POWER_FWD", "TUMOR_SB_POWER_REV"})
            EXPECT_EQ(countLines(text, std::string("##INFO=<ID=") + id + ","), sb ? 1u : 0u) << id;
        EXPECT_EQ(countLines(text, "##FORMAT=<ID=HENTROPY,"), p.ann_entropy ? 1u : 0u);
        if (!p.phasing) {
            EXPECT_EQ(countLines(text, "##FORMAT=<ID=PID,"), 0u);
            EXPECT_EQ(countLines(text, "##FORMAT=<ID=PGT,"), 0u);
        }
        const std::string columns = text.substr(text.find("#CHROM"));
        EXPECT_EQ(columns, v.withNormal ? "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT1\tN1\n"
                                        : "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT1\n");
        // Only the ordinary set-up is compared with the golden file; the other variants rely on
        // the counts above and on bcftools reading the record.
        if (std::string(v.name) == "ordinary") testutil::expectGolden(text, "tests/algo/onco/ostrel/data/header.vcf");
        expectRecordReads(run, text, v.withNormal);
    }
}

TEST(OstrelLifecycle, BuildAndDestroyManyTimes)
{
    if (!haveTools()) GTEST_SKIP() << "samtools or bcftools not installed";
    namespace fs = std::filesystem;
    OstrelRun run;
    run.writePair();
    run.inputs.area_info = run.dir.file("area.txt");
    run.inputs.bam_output = run.dir.file("hap.bam");
    // Taken after the inputs are written and before the first build, so the difference at the end
    // comes from the detector alone.
    const size_t before = std::distance(fs::directory_iterator(run.dir.path()), fs::directory_iterator());
    // Enough rounds for a leak of any member to stand out under the sanitizers.
    for (int i = 0; i < 1000; ++i) {
        run.build();
        run.algo->init();
        // Destroyed without finish(), so none of the rounds may leave a VCF, an area file or a
        // BAM, under its final name or a temporary one.
        run.algo.reset();
    }
    const size_t after = std::distance(fs::directory_iterator(run.dir.path()), fs::directory_iterator());
    EXPECT_EQ(after, before) << "files left behind";
}

} // namespace
