// VariantPhaser in process on examples/ (ref.fa, sample.bam, truth.vcf.gz:
// one sample, 37 records on chrA and chrB): option and construction
// messages as tables, the output headers through the writers, and the
// engine's locus pass, selection and regions walked as the walker does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/phaser/PhaserTestUtil.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/phaser/VariantPhaser.h"
#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace fs = std::filesystem;

namespace {

using phasertest::kEx;
using phasertest::kHeader;
using phasertest::makeVcf;
using phasertest::PhaserRun;
using testutil::shq;

} // namespace

// Each argument list goes through s.failure, and the text that comes back must contain the
// expected message. Some entries hold only the start of a longer message, so the loop looks for a
// substring, and the two sample-column messages are compared whole afterwards.
TEST(VariantPhaserOptions, ConstructorMessages)
{
    PhaserRun s;
    const std::string v = kEx + "truth.vcf.gz";
    const std::string two = makeVcf(s.tmp, "two.vcf", kHeader + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
                                                                "chrA\t100\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/1\n");
    const std::string none = makeVcf(s.tmp, "none.vcf", kHeader + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                                  "chrA\t100\t.\tA\tC\t.\tPASS\t.\n");
    // Built without kHeader so that its one contig line is chrA with length 5. The other tests
    // here treat chrA as 200000 bases long, and this mismatch is what the compatibility message
    // reports.
    const std::string shortA = makeVcf(s.tmp, "short.vcf",
                                       "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=5>\n"
                                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");
    const std::string out = s.tmp.file("out.vcf.gz");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Numbers must parse to their last character, so 2x, 12x and 3O (with the letter O) fail, as
    // does an empty string. The word nan is rejected although C's number parser would read it.
    // max_region_vars is a field of PhaserParams, checked in ValuesAndDefaults, yet it has no
    // option of that name.
    const Case cases[] = {
        {{"-v", v, "--bogus", "1", out}, "VariantPhaser: unknown option"},
        {{"-v", v, "--max_region_vars", "5", out}, "VariantPhaser: unknown option"},
        {{"-v", v, "--var_type", "MNP", out}, "VariantPhaser: unknown variant type MNP"},
        {{"-v", v, "--ploidy", "0", out}, "VariantPhaser: invalid ploidy 0"},
        {{"-v", v, "--ploidy", "3", out}, "VariantPhaser: invalid ploidy 3"},
        {{"-v", v, "--ploidy", "2x", out}, "VariantPhaser: invalid ploidy 2x"},
        {{"-v", v, "--max_region_size", "1", out}, "VariantPhaser: invalid max_region_size 1"},
        {{"-v", v, "--max_region_size", "12x", out}, "VariantPhaser: invalid max_region_size 12x"},
        {{"-v", v, "--min_region_link", "", out}, "VariantPhaser: invalid min_region_link "},
        {{"-v", v, "--call_conf", "3O", out}, "VariantPhaser: invalid call_conf 3O"},
        {{"-v", v, "--prune_ratio", "nan", out}, "VariantPhaser: invalid prune_ratio nan"},
        {{"-v", v, "--trust_input_gt", "yes", out}, "VariantPhaser: invalid trust_input_gt yes"},
        {{"-v", v, "--read_flag_mask", "bogus", out}, "Invalid value"},
        {{"-v", v}, "VariantPhaser: missing output file"},
        {{"-v", v, out, "more"}, "VariantPhaser: extra argument after output"},
        {{out}, "VariantPhaser: missing input file"},
        {{"-v", shortA, out}, "VariantPhaser: contigs in vcf " + shortA + " are not compatible with the reference"},
        {{"-v", two, out}, "VariantPhaser: only support single sample in vcf "},
        {{"-v", none, out}, "VariantPhaser: " + none + " has no sample columns (a sites-only VCF)"},
    };
    for (const Case& c : cases) {
        const std::string got = s.failure(c.args);
        EXPECT_NE(got.find(c.message), std::string::npos) << c.message << " got: " << got;
    }
    // Compared whole, so the trailing space with no file name after it is part of the expected
    // text.
    EXPECT_EQ(s.failure({"-v", two, out}), "VariantPhaser: only support single sample in vcf ");
    EXPECT_EQ(s.failure({"-v", none, out}),
              "VariantPhaser: " + none + " has no sample columns (a sites-only VCF), and VariantPhaser needs the "
              "genotypes of the one sample it phases: give it the VCF with its FORMAT and sample columns, as the "
              "caller wrote it");

    // Whether the run gets a reference and reads. The message depends on the pair, and when both
    // are absent one message names both instead of stopping at the first.
    struct Missing {
        bool ref, reads;
        const char* message;
    };
    for (const Missing& m : {Missing{false, false, "Error: VariantPhaser: Missing reference and bam input"},
                             Missing{false, true, "Error: VariantPhaser: Missing reference"},
                             Missing{true, false, "Error: VariantPhaser: Missing bam input"}}) {
        PhaserRun partial(m.ref, m.reads);
        EXPECT_EQ(partial.failure({"-v", v, out}), m.message);
    }
    // The failing runs above that name an output share this path, so one check at the end shows
    // that none of them created the file before throwing.
    EXPECT_FALSE(fs::exists(out));
}

TEST(VariantPhaserOptions, ValuesAndDefaults)
{
    PhaserRun s;
    const std::string v = kEx + "truth.vcf.gz";
    const std::string out = s.tmp.file("out.vcf.gz");
    // Held by value, because the phaser that make returns here is a temporary and is not kept
    // after this statement.
    const PhaserParams defaults = s.make({"-v", v, out})->params();
    // The low part, 0x704, is made of the SAM flags 0x4 unmapped, 0x100 secondary, 0x200 QC-fail
    // and 0x400 duplicate. Supplementary, 0x800, is not among them, which gives the
    // drop=SUPPLEMENTARY check further down its meaning.
    EXPECT_EQ(defaults.read_flag_mask, 0x360704u);
    EXPECT_EQ(defaults.var_type, 1);
    EXPECT_EQ(defaults.ploidy, 2);
    EXPECT_EQ(defaults.call_conf, 30.0);
    EXPECT_EQ(defaults.bufferLen, 10000u);
    EXPECT_EQ(defaults.max_region_size, 100000000);
    EXPECT_EQ(defaults.max_region_vars, 50000000);
    EXPECT_EQ(defaults.min_region_link, 1);
    EXPECT_FALSE(defaults.trust_input_gt);
    EXPECT_EQ(defaults.prune_factor, 3);
    EXPECT_EQ(defaults.prune_ratio, 0.15);
    EXPECT_EQ(defaults.min_phase_depth, 0);
    EXPECT_EQ(defaults.min_phase_depth_ratio, 0.2);
    EXPECT_EQ(defaults.min_phase_relative_ratio, 0.2);
    EXPECT_EQ(defaults.max_poor_depth_ratio, 1.0);
    EXPECT_EQ(defaults.ignore_del_len, 300);

    // The four spellings differ in letter case and are still accepted. Both and ALL give 3, the
    // sum of the snp value 1 and the indel value 2.
    for (const auto& [text, type] : std::vector<std::pair<std::string, int>>{
             {"snp", 1}, {"INDEL", 2}, {"Both", 3}, {"ALL", 3}})
        EXPECT_EQ(s.make({"-v", v, "--var_type", text, out})->params().var_type, type) << text;

    // Each numeric value differs from its default above, so a field that kept its default would
    // show up. Fractions such as 12.5, 0.25 and 0.125 are exact in binary, which allows plain
    // equality. The region size of 2 is the smallest that passes, since ConstructorMessages has 1
    // rejected.
    auto p = s.make({"--vcf", v, "--call_conf", "12.5", "--max_region_size", "2", "--min_region_link", "3",
                     "--trust_input_gt", "7", "--prune_factor", "5", "--prune_ratio", "0.25", "--min_phase_depth",
                     "4", "--min_phase_depth_ratio", "0.5", "--min_phase_relative_ratio", "0.125",
                     "--max_poor_depth_ratio", "2", "--ignore_del_len", "50", "--output_bed_tag", "1", "--out_bed",
                     "b.bed", "--out_ext", "e.vcf", "--read_flag_mask", "drop=SUPPLEMENTARY", out});
    const PhaserParams& q = p->params();
    EXPECT_EQ(q.call_conf, 12.5);
    EXPECT_EQ(q.max_region_size, 2);
    EXPECT_EQ(q.min_region_link, 3);
    // The option takes a number and a nonzero one turns it on: 7 becomes true, while the word yes
    // is an error in ConstructorMessages.
    EXPECT_TRUE(q.trust_input_gt);
    EXPECT_EQ(q.prune_factor, 5);
    EXPECT_EQ(q.prune_ratio, 0.25);
    EXPECT_EQ(q.min_phase_depth, 4);
    EXPECT_EQ(q.min_phase_depth_ratio, 0.5);
    EXPECT_EQ(q.min_phase_relative_ratio, 0.125);
    EXPECT_EQ(q.max_poor_depth_ratio, 2.0);
    EXPECT_EQ(q.ignore_del_len, 50);
    // 0x800 is the supplementary flag. It is clear in the default mask 0x360704, so finding it set
    // shows that the drop= text was applied.
    EXPECT_NE(q.read_flag_mask & 0x800u, 0u);
    EXPECT_TRUE(p->outputBedTag());
    EXPECT_EQ(p->bedPath(), "b.bed");
    EXPECT_EQ(p->extPath(), "e.vcf");
    EXPECT_EQ(p->inputPath(), v);
    EXPECT_EQ(p->outputPath(), out);
    // The fixed bits (unmapped, QC-fail, the validity bits) keep their value.
    EXPECT_EQ(s.make({"-v", v, "--read_flag_mask", "pass=all", out})->params().read_flag_mask & 0x360204u, 0x360204u);
    // The arguments come back in the order and spelling they were given, so --vcf is not shortened
    // to -v, and the output path stays last.
    EXPECT_EQ(p->commandLine(), "driver -r ref.fa -i sample.bam --algo VariantPhaser --vcf " + v +
                                    " --call_conf 12.5 --max_region_size 2 --min_region_link 3 --trust_input_gt 7"
                                    " --prune_factor 5 --prune_ratio 0.25 --min_phase_depth 4"
                                    " --min_phase_depth_ratio 0.5 --min_phase_relative_ratio 0.125"
                                    " --max_poor_depth_ratio 2 --ignore_del_len 50 --output_bed_tag 1 --out_bed"
                                    " b.bed --out_ext e.vcf --read_flag_mask drop=SUPPLEMENTARY " +
                                    out);
}

TEST(VariantPhaserOptions, DebugLevelFromDbgloc)
{
    struct Case {
        const char* value;
        int level;
    };
    // The level is the number right after the first #, read up to the first non-digit: #12ab gives
    // 12 and #2#5 gives 2. A # with no digit after it gives 0. Text without a # gives 1, and so
    // does an empty string.
    for (const Case& c : {Case{"#6", 6}, Case{"chrA:1-100", 1}, Case{"", 1}, Case{"#", 0}, Case{"chrA#3", 3},
                          Case{"#x2", 0}, Case{"chrA,chrB#12ab", 12}, Case{"#2#5", 2}})
        EXPECT_EQ(parseDebugLevel(c.value), c.level) << c.value;
}

// The table is indexed by quality. The points checked follow 10^(q/10), so 10 gives 10 and 40
// gives 10000, and the weight stays at 10000 for 60 and 254. Index 255, which BAM uses for a
// missing quality, weighs nothing, so such a value adds no evidence.
TEST(VariantPhaserOptions, QualityWeights)
{
    EXPECT_EQ(qualWeight[0], 1.0);
    EXPECT_DOUBLE_EQ(qualWeight[10], 10.0);
    EXPECT_DOUBLE_EQ(qualWeight[40], 10000.0);
    EXPECT_DOUBLE_EQ(qualWeight[60], 10000.0);
    EXPECT_DOUBLE_EQ(qualWeight[254], 10000.0);
    EXPECT_EQ(qualWeight[255], 0.0);
}

TEST(VariantPhaserOptions, HelpListsOnlyVcf)
{
    PhaserRun s(false, false);
    // Must be set before make, since the usage text is printed while the phaser is constructed. In
    // this mode construction also succeeds with neither reference nor reads, the combination that
    // ConstructorMessages expects to fail.
    s.ctx.mode = kModeHelp;
    testing::internal::CaptureStderr();
    auto p = s.make({});
    const std::string text = testing::internal::GetCapturedStderr();
    // The whole text is compared, so a second option appearing in the list would fail the test.
    // The other options are accepted by the parser but not advertised. The 13 spaces pad the name
    // to the description column.
    const std::string expected = std::string("Usage for VariantPhaser:\n"
                                             "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                             "         --algo VariantPhaser [algo_options] output.vcf[.gz]\n\n"
                                             "Options for VariantPhaser:\n"
                                             "  -v, --vcf") +
                                 std::string(13, ' ') + "input vcf file\n";
    EXPECT_EQ(text, expected)
        << text;
    p->init(); // help mode: opens nothing
}

TEST(VariantPhaserHeader, OutputAndExtHeaders)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
    PhaserRun s;
    const std::string out = s.tmp.file("out.vcf.gz"), ext = s.tmp.file("ext.vcf.gz");
    auto p = s.make({"-v", kEx + "truth.vcf.gz", "--out_ext", ext, out});
    // init opens both writers with their headers. Closing them at once, with no records written,
    // completes the compressed files so that bcftools can read them.
    p->init();
    p->writer()->close();
    p->extWriter()->close();

    // bcftools adds header lines of its own when it prints a header, so the checks look for single
    // entries instead of comparing the full text.
    const testutil::Shell h = testutil::sh("bcftools view -h " + shq(out));
    ASSERT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set identifier\">\n"),
              std::string::npos)
        << h.out;
    // Stops just after the opening quote of the version, so the test does not depend on which
    // version was built.
    const std::string entry = "##PelorathCommandLine.VariantPhaser=<ID=VariantPhaser,Version=\"";
    const size_t at = h.out.find(entry);
    ASSERT_NE(at, std::string::npos) << h.out;
    const std::string line = h.out.substr(at, h.out.find('\n', at) - at);
    // Only the century of the date is checked, because the rest changes from run to run.
    EXPECT_NE(line.find("\",Date=\"20"), std::string::npos) << line;
    // Takes the last out.size() + 2 characters of the line, which are the output path plus the
    // closing quote and angle bracket. This shows that the command line is the last field and is
    // not cut short.
    EXPECT_EQ(line.substr(line.size() - out.size() - 2), out + "\">") << line;
    EXPECT_NE(line.find(",CommandLine=\"driver -r ref.fa -i sample.bam --algo VariantPhaser -v "), std::string::npos)
        << line;
    EXPECT_NE(h.out.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1"), std::string::npos);

    const testutil::Shell e = testutil::sh("bcftools view -h " + shq(ext));
    ASSERT_EQ(e.status, 0);
    EXPECT_NE(e.out.find("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find("##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set identifier\">"),
              std::string::npos);
    EXPECT_NE(e.out.find("##contig=<ID=chrA,length=200000>"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find("##contig=<ID=chrB,length=100000>"), std::string::npos);
    // The extended output carries the genotype and phase-set formats and the contigs, but not the
    // command-line entry that the main output has.
    EXPECT_EQ(e.out.find("PelorathCommandLine"), std::string::npos);
    EXPECT_NE(e.out.find("\tFORMAT\tSAMPLE1\n"), std::string::npos);
}

TEST(VariantPhaserHeader, UnwritableBedFailsInInit)
{
    PhaserRun s;
    const std::string bed = s.tmp.file("no/such/dir/x.bed");
    // Construction has to succeed with this path, because it stands outside the try block. The
    // directory does not exist, so the open can only fail once init attempts it.
    auto p = s.make({"-v", kEx + "truth.vcf.gz", "--out_bed", bed, s.tmp.file("out.vcf.gz")});
    try {
        p->init();
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "VariantPhaser: fail to open out_bed file " + bed);
    }
}

// ---- the engine ----

namespace {

// One call of the region hook: the 0-based variant positions and the bounds passed with them. The
// bounds follow the reads and not the variants. In SpansAndLinksFromHandMadeReads, variants at
// 1050 and 1100 give 960 to 1190.
struct Region {
    std::vector<uint32_t> pos;
    uint32_t s, e;
    bool operator==(const Region&) const = default;
};

// What the hooks saw over one run.
struct Seen {
    // Kept as a list in call order. The maps below are keyed by position and would silently
    // overwrite one that was visited twice, so only this list can reveal a repeat or a gap.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::map<uint32_t, uint32_t> coverage;
    std::map<uint32_t, LocusCounts> counts;
    std::map<uint32_t, std::string> candidates; // pos -> ref + alts
    std::vector<Region> regions;
};

// Installs recording hooks for the lifetime of the object. The hooks are static and shared by all
// engines, so two scopes must not overlap. The lambdas hold this and a reference to the Seen, so
// the Seen must be declared first and outlive the scope.
class HookScope {
public:
    explicit HookScope(Seen& seen) : seen_(seen)
    {
        auto& h = VariantPhaser::testHooks();
        h.loci = [this](const VariantPhaser::LociView& v) {
            seen_.ranges.emplace_back(v.start, v.end);
            // The view's arrays start at v.start and its end is exclusive, so position p is found
            // at index p - v.start.
            for (uint32_t p = v.start; p < v.end; ++p) {
                seen_.coverage[p] = v.coverage[p - v.start];
                seen_.counts[p] = v.counts[p - v.start];
            }
            for (const VcfEvt& c : *v.candidates) seen_.candidates[c.pos] = std::string(1, c.ref) + c.alts;
        };
        h.region = [this](const VariantPhaser::Engine&, const std::vector<VcfEvt>& r, uint32_t s, uint32_t e) {
            Region g{{}, s, e};
            for (const VcfEvt& v : r) g.pos.push_back(v.pos);
            seen_.regions.push_back(g);
        };
    }
    // Clears both hooks, including one that a test has replaced in the meantime. It also runs when
    // a failed ASSERT leaves the test early, so no later test calls into a dead object.
    ~HookScope() { VariantPhaser::testHooks() = {}; }

private:
    Seen& seen_;
};

// One shard walked as the walker does: fill, exec per step, done.
void walkShard(PhaserRun& s, Algo::Engine& engine, AlgoContext& ectx, const Contig& contig,
               uint32_t start, uint32_t end, uint32_t step)
{
    // The engine was created from this same context before the shard was known. Shard and contig
    // therefore have to be filled in before begin, after which engine.start and engine.end are
    // read.
    ectx.shard = Shard{contig.name, start, end, 0, 0, nullptr};
    ectx.contig = &contig;
    s.reads->setContig(contig.name);
    engine.begin();
    uint32_t lo = engine.start;
    // The engine's window reaches past the shard on both sides and could pass the end of the
    // contig, so the upper bound is clipped. A shard of 30000 to 130000 has a window end of
    // 140000.
    const uint32_t hi = std::min(engine.end, contig.length);
    for (uint32_t pos = start; pos < end; pos += step) {
        const uint32_t e = std::min(end, pos + step);
        // Reads are loaded as far beyond the step as the window extends beyond the shard. With hi
        // 140000 and end 130000, a step ending at 37000 is filled up to 47000, and the last step
        // reaches hi exactly.
        s.reads->fill(lo, hi - end + e);
        engine.exec(pos, e);
        // After a step the tracker holds the pending span, or one read's
        // span when nothing is pending (150-base reads, deletions allowed);
        // after the shard's last step also the 2 x bufferLen counted from
        // bufferLen before the shard end to bufferLen after it.
        const auto& phaser = static_cast<VariantPhaser::Engine&>(engine);
        const ReadVariantTracker& t = phaser.tracker();
        // After exec, engine.start is the lowest position the engine still needs. It becomes the
        // lower bound of the next fill, so it must agree with where the tracker's data begins.
        EXPECT_EQ(engine.start, t.getStart());
        // The inner min stops the unsigned subtraction from wrapping when the first pending span
        // starts beyond the buffer end; the result is then 0.
        const uint32_t held = phaser.pending().empty()
                                  ? 300
                                  : t.bufferEnd() - std::min(t.bufferEnd(), phaser.pending().front().span_s);
        EXPECT_LE(t.length(), held + (e == end ? 20000 : 0)) << pos;
        lo = engine.start;
    }
    // The caller owns the result of done. Tests that use this helper observe the run through the
    // hooks or the log, so the result is dropped here.
    delete engine.done();
}

} // namespace

TEST(VariantPhaserEngine, LocusPassCoversTheWidenedWindowOnceAtAnyStep)
{
    PhaserRun s;
    auto algo = s.make({"-v", kEx + "truth.vcf.gz", s.tmp.file("out.vcf.gz")});
    const Contig chrA{"chrA", 0, 200000};
    std::vector<Seen> runs;
    // One step for the whole shard, one that does not divide it, and a small one. With 7000 the
    // last step is short, from 128000 to 130000.
    for (uint32_t step : {100000u, 7000u, 1000u}) {
        Seen seen;
        HookScope hooks(seen);
        // A copy, so that the shard and contig set by walkShard stay out of the shared context and
        // each run starts from the same state.
        AlgoContext ectx = s.ctx;
        std::unique_ptr<Algo::Engine> engine(algo->newEngine(ectx));
        walkShard(s, *engine, ectx, chrA, 30000, 130000, step);
        // Consecutive ranges from 20000 to 140000, each position once.
        uint32_t at = 20000;
        // Each range must begin where the one before it ended. Together with the start at 20000
        // and the final check at 140000, this rules out gaps, overlaps and repeats.
        for (const auto& [a, b] : seen.ranges) {
            EXPECT_EQ(a, at) << step;
            EXPECT_LT(a, b);
            at = b;
        }
        EXPECT_EQ(at, 140000u) << step;
        runs.push_back(std::move(seen));
    }
    // Without these two checks the comparisons below could pass on empty containers and prove
    // nothing.
    ASSERT_FALSE(runs[0].regions.empty());
    ASSERT_FALSE(runs[0].candidates.empty());
    for (size_t k = 1; k < runs.size(); ++k) {
        EXPECT_EQ(runs[k].coverage, runs[0].coverage);
        EXPECT_EQ(runs[k].counts, runs[0].counts);
        EXPECT_EQ(runs[k].candidates, runs[0].candidates);
        EXPECT_EQ(runs[k].regions, runs[0].regions);
    }
    // Selected variants lie in the shard; candidates are noted in the margins too.
    for (const Region& r : runs[0].regions)
        for (uint32_t p : r.pos) {
            EXPECT_GE(p, 30000u);
            EXPECT_LT(p, 130000u);
        }
    EXPECT_TRUE(std::any_of(runs[0].candidates.begin(), runs[0].candidates.end(),
                            [](const auto& c) { return c.first < 30000 || c.first >= 130000; }));
}

TEST(VariantPhaserEngine, RegionsArePhasedOnTheWalk)
{
    // The examples' heterozygous SNVs lie kilobases apart: each is a region
    // of its own, phased on the walker thread without an error.
    PhaserRun s;
    auto algo = s.make({"-v", kEx + "truth.vcf.gz", s.tmp.file("out.vcf.gz")});
    const Contig chrA{"chrA", 0, 200000};
    AlgoContext ectx = s.ctx;
    std::unique_ptr<Algo::Engine> engine(algo->newEngine(ectx));
    std::string log;
    // The debug level is a global, so it is put back before the log is checked and later tests do
    // not inherit it. EXPECT_NO_THROW catches an exception from the walk, so the restore and the
    // end of the capture still run.
    const int saved = phaserDebugLevel;
    phaserDebugLevel = 1;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(walkShard(s, *engine, ectx, chrA, 0, 200000, 10000));
    phaserDebugLevel = saved;
    log = testing::internal::GetCapturedStderr();
    // Positions in the log are 0-based with an exclusive end: 5209-5210 is the single base that a
    // VCF writes as POS 5210.
    EXPECT_NE(log.find("Region chrA:5209-5210"), std::string::npos) << log;
}

TEST(VariantPhaserEngine, SelectionDebugLinesAndMissingSamples)
{
    PhaserRun s;
    // Positions on chrA where sample.bam has reads; each record tries one rule.
    const std::string v = makeVcf(s.tmp, "sel.vcf",
                                  kHeader + "##FILTER=<ID=LowQual,Description=\"x\">\n"
                                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1\n"
                                            "chrA\t5210\t.\tC\tT\t.\tPASS\t.\tGT\t0/1\n"
                                            "chrA\t5210\t.\tC\tG\t.\tPASS\t.\tGT\t0/1\n"
                                            "chrA\t5300\t.\tCA\tC\t.\tPASS\t.\tGT\t0/1\n"
                                            "chrA\t5400\t.\tA\tG\t.\tPASS\t.\tGT\t0|1\n"
                                            "chrA\t5500\t.\tA\tG\t.\tLowQual\t.\tGT\t0/1\n"
                                            "chrA\t5600\t.\tA\t.\t.\t.\t.\tGT\t0/1\n"
                                            "chrA\t5700\t.\tA\tG\t.\tPASS\t.\tGT\t1/1\n");
    auto algo = s.make({"-v", v, s.tmp.file("out.vcf.gz")});
    const Contig chrA{"chrA", 0, 200000};
    Seen seen;
    HookScope hooks(seen);
    AlgoContext ectx = s.ctx;
    std::unique_ptr<Algo::Engine> engine(algo->newEngine(ectx));
    const int saved = phaserDebugLevel;
    // Level 2 gives the Check variant lines and still prints the Region lines that are counted
    // below.
    phaserDebugLevel = 2;
    testing::internal::CaptureStderr();
    walkShard(s, *engine, ectx, chrA, 0, 20000, 5000);
    const std::string text = testing::internal::GetCapturedStderr();
    phaserDebugLevel = saved;

    std::vector<std::string> lines;
    int regionLines = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        // For a last line without a newline, nl is npos, and substr clips the huge length to the
        // end of the text.
        const std::string line = text.substr(at, nl - at);
        if (line.rfind("Check variant ", 0) == 0) lines.push_back(line);
        if (line.rfind("Region chrA:", 0) == 0) ++regionLines;
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    ASSERT_EQ(lines.size(), 7u) << text;
    // Only the beginning is compared, as the line goes on after the slash. The 5209 is POS 5210
    // made 0-based, and the lines below shift the same way.
    EXPECT_EQ(lines[0].rfind("Check variant 5209 Add variant 5209/", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Check variant 5209 Skip due to position");
    EXPECT_EQ(lines[2], "Check variant 5299 Skip due to ev assign");
    EXPECT_EQ(lines[3], "Check variant 5399 Skip due to GT");
    EXPECT_EQ(lines[4], "Check variant 5499 Skip due to filter");
    EXPECT_EQ(lines[5], "Check variant 5599 Skip due to no alt");
    EXPECT_EQ(lines[6], "Check variant 5699 Skip due to GT");
    ASSERT_EQ(seen.regions.size(), 1u);
    EXPECT_EQ(seen.regions[0].pos, (std::vector<uint32_t>{5209}));
    EXPECT_EQ(regionLines, 1) << text;

    // A record inside the shard without a sample column.
    const std::string bare = makeVcf(s.tmp, "bare.vcf",
                                     kHeader + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1\n"
                                               "chrA\t5210\t.\tC\tT\t.\tPASS\t.\n");
    auto algo2 = s.make({"-v", bare, s.tmp.file("out.vcf.gz")});
    std::unique_ptr<Algo::Engine> engine2(algo2->newEngine(ectx));
    try {
        walkShard(s, *engine2, ectx, chrA, 0, 20000, 5000);
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Missing samples in the vcf file.");
    }
}

TEST(VariantPhaserEngine, SpansAndLinksFromHandMadeReads)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    // Supplies the reference bases and the temporary directory that holds the BAM and VCF. It is
    // declared before s, so it is destroyed after it and the files outlive the phaser that reads
    // them.
    PhaserRun base;
    // Reads of chrA that match the reference: r1 [1000, 1100) ends at the
    // second variant's position and reaches back over the first; r2 covers
    // the second only; r3 the first only; r4 [960, 1050) ends at the first.
    char bases[240];
    ASSERT_EQ(base.fa->read("chrA", 960, 1200, bases), 240);
    struct R {
        const char* name;
        uint32_t start, len;
    };
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n"
                      "@RG\tID:g\tSM:SAMPLE1\n";
    // Listed by start position, as the SO:coordinate header and samtools index require. SAM
    // positions are 1-based, so r1 at 1000 is written as 1001, and its bases begin at offset 40 of
    // the buffer, which starts at 960.
    for (const R& r : {R{"r4", 960, 90}, R{"r1", 1000, 100}, R{"r3", 1040, 20}, R{"r2", 1090, 100}})
        sam += std::string(r.name) + "\t0\tchrA\t" + std::to_string(r.start + 1) + "\t60\t" + std::to_string(r.len) +
               "M\t*\t0\t0\t" + std::string(bases + (r.start - 960), r.len) + "\t" + std::string(r.len, 'I') +
               "\tRG:Z:g\n";
    testutil::writeFile(base.tmp.file("hand.sam"), sam);
    const std::string bam = base.tmp.file("hand.bam");
    ASSERT_EQ(testutil::sh("samtools view -b -o " + shq(bam) + " " + shq(base.tmp.file("hand.sam")) +
                           " && samtools index " + shq(bam))
                  .status,
              0);
    // Offsets 90 and 140 from 960 are positions 1050 and 1100, written as 1051 and 1101 in the
    // VCF. The alternate is C where the reference is A and A otherwise, so it always differs from
    // the reference.
    const char ref1 = bases[90], ref2 = bases[140];
    const std::string alt1(1, ref1 == 'A' ? 'C' : 'A'), alt2(1, ref2 == 'A' ? 'C' : 'A');
    const std::string v = makeVcf(base.tmp, "hand.vcf",
                                  kHeader + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1\n" +
                                      "chrA\t1051\t.\t" + std::string(1, ref1) + "\t" + alt1 + "\t.\tPASS\t.\tGT\t0/1\n" +
                                      "chrA\t1101\t.\t" + std::string(1, ref2) + "\t" + alt2 + "\t.\tPASS\t.\tGT\t0/1\n");

    PhaserRun s;
    std::vector<std::unique_ptr<BAMHandle>> inputs;
    inputs.push_back(openBamHandle(bam, nullptr, true));
    // The cache takes plain pointers, while the handles move into the source together with it.
    // Moving the vector does not relocate the handles, so the pointers stay valid.
    auto cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{inputs.back().get()});
    s.reads = std::make_unique<ReadCacheSource>(std::move(cache), std::move(inputs));
    // The context still points at the source that was just replaced. It must be redirected before
    // make so that the engine reads the same source that walkShard fills.
    s.ctx.reads = s.reads.get();
    auto algo = s.make({"-v", v, s.tmp.file("out.vcf.gz")});

    Seen seen;
    HookScope hooks(seen);
    std::vector<PendingEvt> queued;
    auto& h = VariantPhaser::testHooks();
    // Keeps the recorder installed by HookScope, so the replacement can call it first and Seen is
    // still filled.
    auto recordLoci = h.loci;
    h.loci = [&](const VariantPhaser::LociView& view) {
        recordLoci(view);
        // Copies the first non-empty queue, because the pending variants are gone from the view
        // once their region has been phased.
        if (queued.empty()) queued.assign(view.pending->begin(), view.pending->end());
    };
    const Contig chrA{"chrA", 0, 200000};
    AlgoContext ectx = s.ctx;
    std::unique_ptr<Algo::Engine> engine(algo->newEngine(ectx));
    walkShard(s, *engine, ectx, chrA, 0, 20000, 5000);

    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].evt.pos, 1050u);
    EXPECT_EQ(queued[0].span_s, 960u); // r4 counts: it ends at 1050
    // The largest end among the reads that reach the first variant: r4 ends at 1050, r3 at 1060
    // and r1 at 1100. r2 starts at 1090 and does not count.
    EXPECT_EQ(queued[0].span_e, 1100u);
    EXPECT_EQ(queued[0].link, 0);
    EXPECT_EQ(queued[1].evt.pos, 1100u);
    EXPECT_EQ(queued[1].span_s, 1000u);
    EXPECT_EQ(queued[1].span_e, 1190u);
    // One linking read meets the default min_region_link of 1, which is why both variants end up
    // in a single region below.
    EXPECT_EQ(queued[1].link, 1); // r1, which ends at 1100
    ASSERT_EQ(seen.regions.size(), 1u);
    EXPECT_EQ(seen.regions[0], (Region{{1050, 1100}, 960, 1190}));
    // Coverage uses exclusive ends, unlike the spans above. At 1050 it counts r1 and r3 but not
    // r4, and at 1100 only r2, although r4 and r1 count towards the spans there.
    EXPECT_EQ(seen.coverage.at(1050), 2u);
    EXPECT_EQ(seen.coverage.at(1095), 2u);
    EXPECT_EQ(seen.coverage.at(1100), 1u);
    EXPECT_EQ(seen.counts.at(1050).good, 2u);
    EXPECT_EQ(seen.counts.at(1050).mismatches, 0u);
}

// Reads over the block's outer sites only (pileup candidates after the
// region's last variant) join its reads, scored against its haplotypes:
// they are what links it with the next shard's block.
TEST(VariantPhaserEngine, BlockKeepsTheReadsOfItsOuterSites)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    PhaserRun base;
    char ref[300];
    ASSERT_EQ(base.fa->read("chrA", 1000, 1300, ref), 300);
    std::string alt(ref, 300);
    // Offsets are relative to 1000, so the sites are 1050 to 1250 in steps of 50. At each one the
    // alternate sequence gets a base that differs from the reference.
    for (int o : {50, 100, 150, 200, 250}) alt[size_t(o)] = ref[o] == 'A' ? 'C' : 'A';
    // Twenty reads over every site, ten "outer" ones from 1190 on (sites
    // 1200 and 1250 only); half of each show the alternates.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n"
                      "@RG\tID:g\tSM:SAMPLE1\n";
    auto read = [&](const std::string& name, size_t from, size_t len, bool isAlt) {
        sam += name + "\t0\tchrA\t" + std::to_string(1001 + from) + "\t60\t" + std::to_string(len) + "M\t*\t0\t0\t" +
               (isAlt ? alt : std::string(ref, 300)).substr(from, len) + "\t" + std::string(len, 'I') + "\tRG:Z:g\n";
    };
    for (int i = 0; i < 20; ++i) read('r' + std::to_string(i), 0, 300, i % 2);
    for (int i = 0; i < 10; ++i) read('o' + std::to_string(i), 190, 110, i % 2);
    testutil::writeFile(base.tmp.file("outer.sam"), sam);
    const std::string bam = base.tmp.file("outer.bam");
    ASSERT_EQ(testutil::sh("samtools view -b -o " + shq(bam) + " " + shq(base.tmp.file("outer.sam")) +
                           " && samtools index " + shq(bam))
                  .status,
              0);
    std::string vcfText = kHeader + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1\n";
    // Only 1100 and 1150 are in the VCF. The sites at 1050, 1200 and 1250 can enter the block only
    // through the alleles that the reads show.
    for (int o : {100, 150})
        vcfText += "chrA\t" + std::to_string(1001 + o) + "\t.\t" + ref[o] + "\t" + alt[size_t(o)] + "\t.\tPASS\t.\tGT\t0/1\n";
    const std::string v = makeVcf(base.tmp, "outer.vcf", vcfText);

    PhaserRun s;
    std::vector<std::unique_ptr<BAMHandle>> inputs;
    inputs.push_back(openBamHandle(bam, nullptr, true));
    auto cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{inputs.back().get()});
    s.reads = std::make_unique<ReadCacheSource>(std::move(cache), std::move(inputs));
    s.ctx.reads = s.reads.get();
    auto algo = s.make({"-v", v, s.tmp.file("out.vcf.gz")});
    const Contig chrA{"chrA", 0, 200000};
    AlgoContext ectx = s.ctx;
    // The shard is walked by hand in a single step, because walkShard discards the result that
    // this test needs to inspect.
    ectx.shard = Shard{chrA.name, 0, 20000, 0, 0, nullptr};
    ectx.contig = &chrA;
    std::unique_ptr<Algo::Engine> engine(algo->newEngine(ectx));
    s.reads->setContig(chrA.name);
    engine->begin();
    s.reads->fill(engine->start, engine->end);
    engine->exec(0, 20000);
    std::unique_ptr<VariantPhaser::Result> r(static_cast<VariantPhaser::Result*>(engine->done()));

    // With a single region in the shard, its block is handed over as the tail.
    ASSERT_TRUE(r->tailBlock);
    const PhaseBlock& pb = *r->tailBlock;
    std::vector<uint32_t> sites;
    for (const VcfEvt& e : pb.variants) sites.push_back(e.pos);
    EXPECT_EQ(sites, (std::vector<uint32_t>{1050, 1100, 1150, 1200, 1250}));
    EXPECT_EQ(pb.reads.size(), 30u);
    for (int i = 0; i < 10; ++i) {
        const std::string name = 'o' + std::to_string(i);
        ASSERT_EQ(pb.reads.count(name), 1u) << name;
        const BlockRead& br = pb.reads.at(name);
        EXPECT_EQ(br.start, 1190u);
        EXPECT_EQ(br.end, 1300u);
        // Two sites, each unlike one haplotype; the same haplotype as the
        // full reads with the same alleles.
        std::vector<double> scores = br.scores;
        // Which haplotype gets which index is not fixed, so the scores are sorted before
        // comparing. A mismatch costs 1 per site: two sites give -2 on one haplotype and 0 on the
        // other.
        std::sort(scores.begin(), scores.end());
        EXPECT_EQ(scores, (std::vector<double>{-2, 0})) << name;
        // Even-numbered reads carry the reference and odd ones the alternates, so r0 or r1 is a
        // full-length read with the same alleles as this outer one. Both must match haplotype 0,
        // or both must not.
        const std::vector<double>& full = pb.reads.at('r' + std::to_string(i % 2)).scores;
        EXPECT_EQ(br.scores.at(0) == 0, full.at(0) == 0) << name;
    }
}

// The done step: blocks in the margins dropped, the rest clipped to the
// shard, neighbours' BED runs trimmed and extended ranges made disjoint,
// the first block handed over as head, the last as tail, the middle ones
// without their reads, the runs in block order.
TEST(VariantPhaserEngine, DonePacksTheShardsBlocks)
{
    PhaserRun s;
    auto algo = s.make({"-v", kEx + "truth.vcf.gz", s.tmp.file("out.vcf.gz")});
    const Contig chrA{"chrA", 0, 200000};
    auto make = [](uint32_t s, uint32_t e, uint32_t xs, uint32_t xe) {
        PhaseBlock pb;
        pb.chr = "chrA";
        pb.s = s;
        pb.e = e;
        // The read bounds reach 100 beyond the block on each side. The trimmed BED runs expected
        // at the end are derived from them, so changing this margin changes those numbers.
        pb.rs = s - 100;
        pb.re = e + 100;
        pb.ext_s = xs;
        pb.ext_e = xe;
        VcfEvt v;
        v.chr = "chrA";
        v.pos = s;
        v.ref = 'A';
        v.alts = "C";
        pb.variants = {v};
        pb.variant_tags = {0};
        pb.haps = {{0}, {1}};
        // One read that fits haplotype 0 and misses haplotype 1 by one site. It is there to show
        // which blocks keep their reads after done.
        pb.reads["r"] = {s - 100, e + 100, {0, -1}};
        return pb;
    };
    bool queued = false;
    VariantPhaser::testHooks().region = [&](VariantPhaser::Engine& e, const std::vector<VcfEvt>&, uint32_t, uint32_t) {
        // The hook can fire for several regions of the example data, but the hand-made blocks must
        // be queued only once.
        if (queued) return;
        queued = true;
        e.queueBlock(make(20000, 25000, 19000, 26000), {{"chrA", 20001, 25001, 1}});   // in the margin
        // Its extended end of 65000 passes the start of the next block at 60000, and that block's
        // extended start of 55000 reaches back before it. Done has to bring both to 60000.
        e.queueBlock(make(28000, 40000, 27000, 65000), {{"chrA", 27001, 40001, 1}});   // crosses the start
        e.queueBlock(make(60000, 70000, 55000, 71000), {{"chrA", 39001, 70001, 1}});   // middle
        e.queueBlock(make(120000, 135000, 110000, 140000), {{"chrA", 119901, 135001, 1}}); // crosses the end
        e.queueBlock(make(131000, 132000, 131000, 133000), {{"chrA", 131001, 132001, 1}}); // in the margin
    };
    AlgoContext ectx = s.ctx;
    std::unique_ptr<Algo::Engine> engine(algo->newEngine(ectx));
    ectx.shard = Shard{chrA.name, 30000, 130000, 0, 0, nullptr};
    ectx.contig = &chrA;
    s.reads->setContig(chrA.name);
    engine->begin();
    s.reads->fill(engine->start, std::min(engine->end, chrA.length));
    engine->exec(30000, 130000);
    std::unique_ptr<VariantPhaser::Result> r(static_cast<VariantPhaser::Result*>(engine->done()));
    // No HookScope is used here, and the lambda refers to local variables. The hooks are cleared
    // before the first ASSERT, which could leave the test early.
    VariantPhaser::testHooks() = {};
    ASSERT_TRUE(queued);

    // Both pointers are dereferenced below, so the test stops here if either is empty.
    ASSERT_TRUE(r->headBlock && r->tailBlock);
    EXPECT_EQ(r->headBlock->s, 30000u);
    EXPECT_EQ(r->headBlock->ext_e, 60000u); // cut at the next block
    EXPECT_EQ(r->headBlock->reads.size(), 1u);
    ASSERT_EQ(r->blocks.size(), 1u);
    EXPECT_EQ(r->blocks[0].s, 60000u);
    // Raised from 55000 to the block's own start, the same point at which the head's extended
    // range was cut.
    EXPECT_EQ(r->blocks[0].ext_s, 60000u);
    EXPECT_TRUE(r->blocks[0].reads.empty());
    EXPECT_EQ(r->tailBlock->e, 130000u);
    EXPECT_EQ(r->tailBlock->reads.size(), 1u);
    // The head's run ends below the middle block's reads (59900), the
    // middle's starts at the head's read end (40100).
    const std::vector<BedInterval> want = {{"chrA", 27001, 40001, 1}, {"chrA", 40101, 70001, 1}, {"chrA", 119901, 135001, 1}};
    // The runs are not clipped to the shard as the blocks are: 27001 lies before 30000 and 135001
    // after 130000. The tail's run is unchanged, since it starts well beyond the middle block's
    // reads, which end at 70100.
    EXPECT_EQ(std::vector<BedInterval>(r->beds.begin(), r->beds.end()), want);
}
