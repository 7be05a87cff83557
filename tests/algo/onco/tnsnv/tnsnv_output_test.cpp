// The pileup caller's seven outputs: headers (golden files data/header*.vcf,
// with the command line, date and reference masked), parts per shard joined
// in shard order, "fixedStep" sections of the tracks, publication together
// at the end, and outputs never asked for never made.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "TNsnvRunFixture.h"
#include "base/Error.h"
#include "readdata/io/ShardPart.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

using namespace tnsnvtest;
using testutil::readFile;
using testutil::shq;

// Runs parallel to kTrackOptions: entry i here is the file given to option i there. The order is
// that of the output numbering, where the tracks start at 2, so power.wig at index 2 is output 4.
const char* const kTracks[] = {"stdcov.wig", "q20cov.wig", "power.wig", "tdepth.wig", "ndepth.wig"};
const char* const kTrackOptions[] = {"--stdcov_out", "--q20cov_out", "--power_out", "--tumor_depth_out",
                                     "--normal_depth_out"};
// Compared byte for byte, tabs included. It is the entire call stats file when no shard has run,
// and the start of it otherwise.
const std::string kCallStatsHeader =
    "##Velorit TNsnv\ncontig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\t"
    "dbsnp_site\tcovered\tpower\ttumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\ttotal_reads\t"
    "map_Q0_reads\tinit_t_lod\tt_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\ttumor_f\t"
    "contaminant_fraction\tcontaminant_lod\tt_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\tt_alt_sum\t"
    "t_ref_max_mapq\tt_alt_max_mapq\tt_ins_count\tt_del_count\tnormal_best_gt\tinit_n_lod\tnormal_f\t"
    "n_q20_count\tn_ref_count\tn_alt_count\tn_ref_sum\tn_alt_sum\tpower_to_detect_positive_strand_artifact\t"
    "power_to_detect_negative_strand_artifact\tstrand_bias_counts\ttumor_alt_fpir_median\ttumor_alt_fpir_mad\t"
    "tumor_alt_rpir_median\ttumor_alt_rpir_mad\tobserved_in_normals_count\tfailure_reasons\tjudgement\n";
// Written once at the head of each track, even when no value follows.
const std::string kTrackLine = "track type=wiggle_0 name=SomaticCoverage\n";

// Options for the call stats and the five tracks. The VCF is left out because run.start supplies
// it.
std::vector<std::string> allOutputs(TNsnvRun& run)
{
    std::vector<std::string> words = {"--call_stats_out", run.out("cs.txt")};
    for (int i = 0; i < 5; ++i) words.insert(words.end(), {kTrackOptions[i], run.out(kTracks[i])});
    return words;
}

// A VCF's header as written, with what changes between runs masked; bcftools
// must read it.
std::string maskedHeader(const std::string& vcf, const std::string& dir)
{
    int st = 0;
    testutil::run("bcftools view -h " + shq(vcf) + " >/dev/null 2>&1", &st);
    EXPECT_EQ(st, 0);
    // Read from the decompressed file and not from bcftools, which adds header lines of its own
    // when it prints.
    std::string text = testutil::run("bgzip -dc " + shq(vcf) + " | grep '^#'", &st);
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The pattern stops at the closing quote, so the rest of the line is still compared with
        // the golden file.
        line = std::regex_replace(line, std::regex("Date=\"[^\"]*\""), "Date=\"DATE\"");
        line = std::regex_replace(line, std::regex("CommandLine=\"[^\"]*\""), "CommandLine=\"CMDLINE\"");
        // Searches again from the start after each replacement until no match is left. This ends
        // because dir is a real path that does not occur in "DIR"; an empty dir would match for
        // ever.
        for (size_t at; (at = line.find(dir)) != std::string::npos;) line.replace(at, dir.size(), "DIR");
        out += line + "\n";
    }
    return out;
}

std::string golden(const char* name)
{
    return readFile(std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/tnsnv/data/" + name);
}

// Wiggle text expanded to position -> value, with its section lines.
struct Wiggle {
    // Keyed by contig and 0-based position, the same numbering that writeTrack is given.
    std::map<std::pair<std::string, int>, int> values;
    std::vector<std::string> sections;
};
// Walks the lines with a current contig and position. A section line sets both, and each number
// after it fills one position and moves on by one: after "start=11" the first two numbers belong
// to positions 10 and 11.
Wiggle expand(const std::string& text)
{
    Wiggle w;
    std::istringstream in(text);
    std::string contig;
    int pos = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("track ", 0) == 0) continue;
        if (line.rfind("fixedStep", 0) == 0) {
            w.sections.push_back(line);
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, std::regex("fixedStep chrom=(\\S+) start=(\\d+) step=1"))) << line;
            contig = m[1];
            // start= counts from 1 and the map from 0.
            pos = std::stoi(m[2]) - 1;
            continue;
        }
        // Any line that is neither a track line nor a section must be a whole number; stoi throws
        // on other text and the test fails.
        w.values[{contig, pos++}] = std::stoi(line);
    }
    return w;
}

// Cases that count the parts in the job folder: every part goes to a file,
// as a large one would, instead of staying in memory.
struct FilePartsOnly {
    // The budget is a static setting of ShardPart, so it has to be in force before parts are
    // opened. The destructor puts -1 back on each way out, including a skip or a failed ASSERT;
    // declared ahead of the run, the guard also outlives it.
    FilePartsOnly() { ShardPart::setMemoryBudget(0); }
    ~FilePartsOnly() { ShardPart::setMemoryBudget(-1); }
};

// No shard is run, so each output holds its header alone and can be compared whole. Each pass uses
// a fresh TNsnvRun, which keeps the two sets of files apart.
TEST(TNsnvOutputs, HeadersGolden)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools")) GTEST_SKIP() << "samtools/bcftools";
    for (bool more : {false, true}) {
        TNsnvRun run;
        std::vector<std::string> words = allOutputs(run);
        if (more) words.push_back("--more_info_in_vcf");
        run.start(words);
        run.algo->finish();
        const std::string vcf = run.out("calls.vcf.gz");
        EXPECT_EQ(maskedHeader(vcf, run.dir.path()), golden(more ? "header_more.vcf" : "header.vcf")) << more;
        const std::string text = maskedHeader(vcf, run.dir.path());
        // Counts lines that begin with the prefix by looking for a newline before it. The first
        // line of the text has none and is not counted, which is harmless because a VCF opens with
        // ##fileformat.
        auto count = [&](const std::string& prefix) {
            size_t n = 0;
            for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at) ++n;
            return n;
        };
        // These totals hold the header to a fixed number of lines apart from the golden files, so
        // a wrongly regenerated golden file is noticed here.
        EXPECT_EQ(count("##FILTER="), more ? 14u : 2u);
        EXPECT_EQ(count("##FORMAT="), more ? 11u : 8u);
        EXPECT_EQ(count("##INFO="), more ? 6u : 4u);
        // The index is made even though the VCF has no records.
        EXPECT_TRUE(std::ifstream(vcf + ".tbi").good());
        EXPECT_EQ(readFile(run.out("cs.txt")), kCallStatsHeader);
        for (const char* t : kTracks) EXPECT_EQ(readFile(run.out(t)), kTrackLine) << t;
    }
}

TEST(TNsnvOutputs, ReferencePathWrittenWhole)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TNsnvRun run;
    // A reference under a folder name long enough to pass 1023 characters.
    const std::string deep = run.dir.file(std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                                          std::string(200, 'f') + "/" + std::string(200, 'g') + "/" +
                                          std::string(200, 'h'));
    std::filesystem::create_directories(deep);
    std::filesystem::copy_file(run.dir.file("ref.fa"), deep + "/ref.fa");
    // The index goes along so that the copied reference has it beside it under the same name.
    std::filesystem::copy_file(run.dir.file("ref.fa.fai"), deep + "/ref.fa.fai");
    FAHandle longRef((deep + "/ref.fa").c_str());
    // Must be set before start, which builds the caller from this context.
    run.ctx.reference = &longRef;
    // A plain .vcf name, so that the text can be searched without decompressing it.
    run.start({}, "calls.vcf");
    run.algo->finish();
    EXPECT_NE(readFile(run.out("calls.vcf")).find("##reference=file://" + deep + "/ref.fa\n"), std::string::npos);
    EXPECT_GT(deep.size(), 1023u);
}

TEST(TNsnvOutputs, PartsJoinInShardOrderAndAppearAtTheEnd)
{
    const FilePartsOnly fileParts;
    if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools")) GTEST_SKIP() << "samtools/bcftools";
    TNsnvRun run;
    // An earlier run's set stays until this one is complete.
    const std::vector<std::string> names = {"cs.txt",     "calls.vcf.gz", "stdcov.wig", "q20cov.wig",
                                            "power.wig", "tdepth.wig",   "ndepth.wig"};
    for (const std::string& n : names) testutil::writeFile(run.out(n), "old");
    run.start(allOutputs(run));
    // Writes one position to each of the seven outputs. pos is 0-based, while the text columns
    // hold pos + 1; the index gets the half-open range, so record(e, 10) prints 11 and indexes 10
    // to 11.
    auto record = [](TNsnv::Engine& e, int32_t pos) {
        TNsnvRun::writeTrack(e, pos, pos + 1);
        (void)vcfPrintf(e.vcfPart.get(), "%s\t%d\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/0\n", e.context->shard.contig,
                        pos + 1);
        e.vcfPart->indexRecord(static_cast<uint32_t>(pos), static_cast<uint32_t>(pos + 1));
        std::fprintf(e.part(TNsnv::kCallStats), "%s\t%d\trow\n", e.context->shard.contig, pos + 1);
    };
    // The callback runs while the shard is open, which is the moment when its parts can be seen in
    // the job folder.
    run.shard(0, 0, 100, [&](TNsnv::Engine& e) {
        // Only the outputs asked for have parts, in the job folder.
        EXPECT_EQ(listDir(run.dir.file("job")).size(), 7u);
        record(e, 10);
        record(e, 11);
    });
    run.shard(0, 100, 200, [&](TNsnv::Engine& e) { record(e, 150); });
    run.shard(1, 0, 100, [&](TNsnv::Engine& e) { record(e, 5); });
    // The parts are gone as soon as the shards have been merged, yet the published names still
    // hold the old text until finish.
    EXPECT_TRUE(listDir(run.dir.file("job")).empty());
    for (const std::string& n : names) EXPECT_EQ(readFile(run.out(n)), "old") << n;
    run.algo->finish();
    EXPECT_EQ(readFile(run.out("cs.txt")), kCallStatsHeader + "c1\t11\trow\nc1\t12\trow\nc1\t151\trow\nc2\t6\trow\n");
    int st = 0;
    EXPECT_EQ(testutil::run("bcftools view -H " + shq(run.out("calls.vcf.gz")) + " | cut -f1,2", &st),
              "c1\t11\nc1\t12\nc1\t151\nc2\t6\n");
    // Asks through the index, so this fails if record offsets were not adjusted when the parts
    // were joined. Of the three c1 records just 151 lies in 100-200.
    EXPECT_EQ(testutil::run("tabix " + shq(run.out("calls.vcf.gz")) + " c1:100-200 | cut -f2", &st), "151\n");
    const std::string power = readFile(run.out("power.wig"));
    // Positions 10 and 11 are neighbours and share one section starting at 11. Position 150 leaves
    // a gap and c2 is a new contig, so each of those opens a section. The 4 is the number of the
    // power output.
    EXPECT_EQ(power, kTrackLine + "fixedStep chrom=c1 start=11 step=1\n" + std::to_string(TNsnvRun::value(4, 10)) +
                         "\n" + std::to_string(TNsnvRun::value(4, 11)) + "\nfixedStep chrom=c1 start=151 step=1\n" +
                         std::to_string(TNsnvRun::value(4, 150)) + "\nfixedStep chrom=c2 start=6 step=1\n" +
                         std::to_string(TNsnvRun::value(4, 5)) + "\n");
    // No hidden file or part is left.
    EXPECT_EQ(listDir(run.dir.file("out")).size(), names.size() + 1); // and the index
    EXPECT_TRUE(listDir(run.dir.file("job")).empty());
}

TEST(TNsnvOutputs, OutputsNotAskedForAreNeverMade)
{
    const FilePartsOnly fileParts;
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TNsnvRun run;
    run.start({"--power_out", run.out("power.wig")});
    run.shard(0, 0, 100, [&](TNsnv::Engine& e) {
        EXPECT_EQ(listDir(run.dir.file("job")).size(), 2u); // the VCF's part and the power track's
        // The output numbers other than 1, the VCF, and 4, the power track.
        for (int i : {0, 2, 3, 5, 6}) {
            EXPECT_EQ(e.part(i), nullptr) << i;
            EXPECT_TRUE(e.partPaths[static_cast<size_t>(i)].empty()) << i;
        }
        TNsnvRun::writeTrack(e, 0, 3);
    });
    run.algo->finish();
    // The listing is compared as a whole set, so an unexpected extra file fails as surely as a
    // missing one.
    EXPECT_EQ(listDir(run.dir.file("out")), (std::set<std::string>{"calls.vcf.gz", "calls.vcf.gz.tbi", "power.wig"}));
}

// A part that cannot be written: every part is still closed, and the
// failure is reported.
TEST(TNsnvOutputs, FailedPartCloseClosesEveryPart)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TNsnvRun run;
    run.start(allOutputs(run));
    // The shard is set up by hand instead of through run.shard, because a stream has to be swapped
    // between begin and done.
    run.ectx.contig = &run.contigs[0];
    run.ectx.shard = Shard{"c1", 0, 100, 0, 0, nullptr};
    run.engine->begin();
    // The stdcov part goes to a full device instead.
    std::fclose(run.engine->partFiles[TNsnv::kStdCov]);
    // Writes to /dev/full fail for lack of space. Ten short lines fit in the stream's buffer, so
    // the error first shows when the part is closed, which is the path under test. The real stream
    // was closed first so that it does not leak.
    run.engine->partFiles[TNsnv::kStdCov] = std::fopen("/dev/full", "w");
    ASSERT_NE(run.engine->partFiles[TNsnv::kStdCov], nullptr);
    TNsnvRun::writeTrack(*run.engine, 0, 10);
    testing::internal::CaptureStderr();
    try {
        // done hands its result to the caller; deleting it avoids a leak should the call succeed
        // against expectation.
        delete run.engine->done();
        ADD_FAILURE() << "done succeeded";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "TNsnv: failed to close tmp file");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix: the message must start with the path of the part
    // that failed. The system's reason after it is left open.
    EXPECT_EQ(err.rfind(run.engine->partPaths[TNsnv::kStdCov] + ": ", 0), 0u)
        << err;
    // A cleared slot shows that the failing stream did not stop the loop over the others, and that
    // nothing is left to be closed a second time.
    for (FILE* f : run.engine->partFiles) EXPECT_EQ(f, nullptr);
}

// An output whose close fails stops the run before anything is put in place.
TEST(TNsnvOutputs, FailedOutputCloseIsReported)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TNsnvRun run;
    testutil::writeFile(run.out("calls.vcf.gz"), "old");
    // The short header stays in the stream's buffer, so the full device is first noticed at the
    // close inside finish.
    run.start({"--call_stats_out", "/dev/full"});
    try {
        run.algo->finish();
        ADD_FAILURE() << "finish succeeded";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "TNsnv: Failed to close file /dev/full: No space left on device\n");
    }
    // Destroys the caller before the folder is listed, so that its unpublished files have had
    // their chance to be removed.
    run.algo.reset();
    EXPECT_EQ(readFile(run.out("calls.vcf.gz")), "old");
    // Neither a new index nor a temporary file may remain beside the old VCF.
    EXPECT_EQ(listDir(run.dir.file("out")), (std::set<std::string>{"calls.vcf.gz"}));
}

// Two walkers' engines with shards open at once: the parts are named by
// shard, and the results join in shard order whatever order they end in.
TEST(TNsnvOutputs, TwoEnginesJoinInShardOrder)
{
    const FilePartsOnly fileParts;
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TNsnvRun run;
    run.start({"--call_stats_out", run.out("cs.txt"), "--power_out", run.out("power.wig")});
    AlgoContext second = run.ctx;
    // The caller owns the new engine. The engine refers to second instead of copying it, since the
    // contig and shard set below are seen by begin; second is declared first and so outlives it.
    std::unique_ptr<TNsnv::Engine> other(static_cast<TNsnv::Engine*>(run.algo->newEngine(second)));
    run.ectx.contig = second.contig = &run.contigs[0];
    run.ectx.shard = Shard{"c1", 0, 100, 0, 0, nullptr};
    second.shard = Shard{"c1", 100, 200, 0, 1, nullptr};
    run.engine->begin();
    other->begin();
    // Two engines with three parts each: VCF, call stats and power.
    EXPECT_EQ(listDir(run.dir.file("job")).size(), 6u);
    TNsnvRun::writeTrack(*other, 100, 110);
    std::fprintf(other->part(TNsnv::kCallStats), "second\n");
    TNsnvRun::writeTrack(*run.engine, 90, 100);
    std::fprintf(run.engine->part(TNsnv::kCallStats), "first\n");
    // The later shard ends first on purpose. Each result stays separate until merge, and the merge
    // calls below are made in shard order, which is what puts "first" before "second".
    Algo::Result* later = other->done();
    Algo::Result* earlier = run.engine->done();
    run.algo->merge(run.ectx.shard, earlier);
    run.algo->merge(second.shard, later);
    run.algo->finish();
    EXPECT_EQ(readFile(run.out("cs.txt")), kCallStatsHeader + "first\nsecond\n");
    const Wiggle w = expand(readFile(run.out("power.wig")));
    // The first shard writes positions 90 to 99 and the second 100 to 109. They touch across the
    // shard border, so a single section starting at 91 covers the 20 values, although the second
    // was written before the first.
    EXPECT_EQ(w.sections, (std::vector<std::string>{"fixedStep chrom=c1 start=91 step=1"}));
    EXPECT_EQ(w.values.size(), 20u);
    EXPECT_TRUE(listDir(run.dir.file("job")).empty());
}

struct ShardPlan {
    // 0 stands for c1 and 1 for c2; positions below are 0-based and half-open.
    int contig;
    uint32_t start, end;
    int32_t from, to; // track positions written; from == to: none
};

// Performs a complete run with the power track alone, taking the shards in the order of the plan,
// and returns the published file.
std::string trackOf(const std::vector<ShardPlan>& plan, bool verbose)
{
    TNsnvRun run;
    std::vector<std::string> words = {"--power_out", run.out("power.wig")};
    if (verbose) words.push_back("--verbose_wiggle_file");
    run.start(words);
    for (const ShardPlan& s : plan)
        run.shard(s.contig, s.start, s.end, [&](TNsnv::Engine& e) { TNsnvRun::writeTrack(e, s.from, s.to); });
    run.algo->finish();
    return readFile(run.out("power.wig"));
}

// A shard goes on with the open section when its first position directly follows the last one
// written on the same contig; otherwise it opens a new one. So 0-100 then 100-200 gives one
// section, but 0-100 then 120-200 adds one at 121. With the verbose option each shard that writes
// opens its own section, even when it touches the last.
TEST(TNsnvOutputs, TrackSections)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Case {
        const char* what;
        std::vector<ShardPlan> plan;
        bool verbose;
        std::vector<std::string> sections;
    } cases[] = {
        {"contiguous", {{0, 0, 100, 0, 100}, {0, 100, 200, 100, 200}}, false, {"fixedStep chrom=c1 start=1 step=1"}},
        {"gap",
         {{0, 0, 100, 0, 100}, {0, 100, 200, 120, 200}},
         false,
         {"fixedStep chrom=c1 start=1 step=1", "fixedStep chrom=c1 start=121 step=1"}},
        {"new contig",
         {{0, 900, 1000, 900, 1000}, {1, 0, 100, 0, 100}},
         false,
         {"fixedStep chrom=c1 start=901 step=1", "fixedStep chrom=c2 start=1 step=1"}},
        {"verbose",
         {{0, 0, 100, 0, 100}, {0, 100, 200, 100, 200}},
         true,
         {"fixedStep chrom=c1 start=1 step=1", "fixedStep chrom=c1 start=101 step=1"}},
        // An empty shard leaves nothing, and the next is compared with the
        // last shard that wrote.
        {"empty between",
         {{0, 0, 100, 0, 100}, {0, 100, 200, 0, 0}, {0, 200, 300, 200, 300}},
         false,
         {"fixedStep chrom=c1 start=1 step=1", "fixedStep chrom=c1 start=201 step=1"}},
        {"empty on a new contig",
         {{0, 900, 1000, 900, 1000}, {1, 0, 100, 0, 0}, {1, 100, 200, 100, 200}},
         false,
         {"fixedStep chrom=c1 start=901 step=1", "fixedStep chrom=c2 start=101 step=1"}},
        {"empty first", {{0, 0, 100, 0, 0}, {0, 100, 200, 150, 200}}, false, {"fixedStep chrom=c1 start=151 step=1"}},
        {"verbose empty", {{0, 0, 100, 0, 50}, {0, 100, 200, 0, 0}}, true, {"fixedStep chrom=c1 start=1 step=1"}},
    };
    for (const Case& c : cases) {
        const std::string text = trackOf(c.plan, c.verbose);
        const Wiggle w = expand(text);
        EXPECT_EQ(w.sections, c.sections) << c.what << "\n" << text;
        std::map<std::pair<std::string, int>, int> want;
        // Builds the expected values from the plan itself. Section lines could be right while the
        // numbers under them are shifted or missing, and this comparison of positions catches
        // that.
        for (const ShardPlan& s : c.plan)
            for (int32_t p = s.from; p < s.to; ++p) want[{s.contig ? "c2" : "c1", p}] = TNsnvRun::value(4, p);
        EXPECT_EQ(w.values, want) << c.what;
    }
}

// Each caller keeps its own tables: a second group with another quality
// gate changes nothing of the first's.
TEST(TNsnvSetup, TwoGroupsKeepTheirOwnTables)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TNsnvRun run;
    auto a = run.make({"--tumor_sample", "T1", "--normal_sample", "N1", run.out("a.vcf")});
    // Built while a is still alive, so that a table shared between the two callers would show b's
    // settings when a is checked.
    auto b = run.make({"--tumor_sample", "T1", "--normal_sample", "N1", "--min_base_qual", "20",
                       "--contamination_frac", "0.1", run.out("b.vcf")});
    // The qualities lie on both sides of each gate: 4 and 5 around the default 5, 19 and 20 around
    // the 20 given to b. At 5 and 19 the two callers must disagree.
    for (int q : {4, 5, 19, 20}) {
        EXPECT_EQ(a->tables.passesMinBaseQual[static_cast<size_t>(q)], q >= 5) << q;
        EXPECT_EQ(b->tables.passesMinBaseQual[static_cast<size_t>(q)], q >= 20) << q;
    }
    tnsnv::VarAlleleDiploidModelWithCache want;
    // Built from the single-precision fraction widened to double, as the caller's
    // contaminationFloor is; a plain 0.02 would be a slightly different input. The object is
    // filled again for b below.
    want.init(static_cast<double>(0.02f), 0);
    EXPECT_EQ(a->contaminationCache.rows, want.rows);
    want.init(static_cast<double>(0.1f), 0);
    EXPECT_EQ(b->contaminationCache.rows, want.rows);
    EXPECT_EQ(a->tumorPower.fractionCap, static_cast<double>(0.02f));
    EXPECT_EQ(b->tumorPower.fractionCap, static_cast<double>(0.1f));
}

// Construction with reference and reads: base tables, two genotype caches
// and four power tables. Printed for the record, not asserted.
TEST(TNsnvSetup, ConstructionTime)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TNsnvRun run;
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto algo = run.make({"--tumor_sample", "T1", "--normal_sample", "N1", run.out("t.vcf")});
        const auto t1 = std::chrono::steady_clock::now();
        // The shortest of the five is kept, as the one least disturbed by other work on the
        // machine. The caller is destroyed at the end of the pass, after t1 was taken, so its
        // destruction is not timed.
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::printf("TNsnv construction: %.1f ms (best of 5)\n", best);
}

} // namespace
