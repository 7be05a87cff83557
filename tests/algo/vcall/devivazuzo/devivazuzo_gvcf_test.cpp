// GVCF runs of the assembly caller through the driver binary on the example
// data: the check script (coverage, overlaps, bands), thread, shard and
// sharded-piece independence, the VCF run's calls inside the GVCF, and the
// GVCF options and their messages.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

// Builds shell command lines from the example paths, runs the driver binary on them and judges the
// files it writes with bcftools and the check script. Each output is reduced to a form that can be
// compared: body() gives the text without its command-line entry, calls() a set of variants with
// genotypes, while check() validates one GVCF as a whole. A run at default shard size is the
// yardstick for other thread counts, shard sizes and merged pieces. Outputs live in a TempDir of
// the test, so runs within a test need distinct names or must remove the earlier file.
const std::string kSrc = PEL_SOURCE_DIR;
const std::string kRef = kSrc + "/examples/ref.fa";
const std::string kBam = kSrc + "/examples/sample.bam";
const std::string kTruth = kSrc + "/examples/truth.vcf.gz";
const std::string kCheck = kSrc + "/bench/vcall/gvcf_check.sh";

// Exit status and standard error of one driver run; standard output is dropped.
struct Outcome {
    int status;
    std::string err;
};

Outcome driver(const std::string& args)
{
    int st;
    // The order of the redirections matters: 2>&1 first points standard error at the pipe that
    // run() reads, then standard output goes to /dev/null. The other way round both would be lost.
    std::string err = run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
    return Outcome{st, err};
}

// Splits at newlines and drops them. A last line without a newline still counts, and an empty text
// gives no lines.
std::vector<std::string> lines(const std::string& t)
{
    std::vector<std::string> v;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Everything but the command-line entry, which names the output and the time.
std::string body(const std::string& path)
{
    std::string out;
    // The text is compared after decompression, with the newline put back on each line, so two
    // bodies are equal only if all other header lines and records agree, order included.
    for (const std::string& l : lines(run("bgzip -dc " + shq(path))))
        if (l.rfind("##PelorathCommandLine.", 0) != 0) out += l + "\n";
    return out;
}

// bcftools reads it without a message and agrees with every REF; the check
// script finds every position covered, no block overlapping, GQs in bands.
void check(const std::string& gvcf)
{
    int st;
    // A warning fails the check even when bcftools exits with 0, which is why text and status are
    // tested apart.
    EXPECT_EQ(run("bcftools view " + shq(gvcf) + " 2>&1 >/dev/null", &st), "");
    EXPECT_EQ(st, 0);
    // With -c e, norm exits with an error at a REF that differs from the reference sequence. The
    // normalized records are thrown away; the messages are kept for the failure text.
    const std::string norm = run("bcftools norm -c e -f " + shq(kRef) + " " + shq(gvcf) + " -Ou -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << norm;
    const std::string out = run("bash " + shq(kCheck) + " " + shq(gvcf) + " " + shq(kRef) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    // The PASS line is required besides the status, so a script that ends early with 0 does not
    // count as passed.
    EXPECT_NE(out.find("gvcf_check: PASS"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(gvcf + ".tbi"));
}

// "CHROM:POS:REF:ALT GT" of the variant records, <NON_REF> left out.
std::set<std::string> calls(const std::string& vcf)
{
    std::set<std::string> out;
    // The filter leaves out the blocks, whose only ALT is NON_REF; a variant that lists it beside
    // a real allele passes. The set makes record order irrelevant to comparisons.
    for (std::string l : lines(run("bcftools query -i 'ALT!=\"<NON_REF>\"' -f '%CHROM:%POS:%REF:%ALT [%GT]\\n' " +
                                   shq(vcf)))) {
        // The comma and the symbolic allele are 10 characters. "chrA:100:A:G,<NON_REF> 0/1"
        // becomes "chrA:100:A:G 0/1", the form a VCF run gives, so the two kinds of output can be
        // compared directly.
        for (size_t at; (at = l.find(",<NON_REF>")) != std::string::npos;) l.erase(at, 10);
        out.insert(l);
    }
    return out;
}

// These arguments belong to the driver and go before --algo; the algorithm's own options and the
// output path follow it.
std::string io() { return "-r " + shq(kRef) + " -i " + shq(kBam); }

TEST(DevivazuzoGvcf, ExampleData)
{
    TempDir d("hc_gvcf");
    // The runs get a temporary directory of their own, which has to exist before they start, so
    // that the end of the test can tell whether anything was left in it.
    const std::string job = d.file("job");
    std::filesystem::create_directory(job);
    const std::string base = io() + " --temp_dir " + shq(job);
    // A failed run is recorded but does not stop the test, and the path is returned all the same.
    // Arguments such as -t, --shard and --traverse_param go in front of --algo.
    auto gvcf = [&](const std::string& name, const std::string& driverArgs) {
        const std::string out = d.file(name);
        const Outcome o = driver(driverArgs + " " + base + " --algo Devivazuzo --emit_mode gvcf " + shq(out));
        EXPECT_EQ(o.status, 0) << o.err;
        return out;
    };
    const std::string eight = gvcf("t8.g.vcf.gz", "-t 8");
    check(eight);
    const std::string header = run("bcftools view -h " + shq(eight));
    EXPECT_EQ(run("bcftools view -h " + shq(eight) + " | grep -c '^##GVCFBlock'"), "65\n");
    // The bands pinned here are the first and the last two. Upper bounds are exclusive, so GQ 98
    // falls in 90-99 and GQ 99 in the last band, which ends at the largest 32-bit integer. Strings
    // without a closing newline are matched as prefixes only.
    for (const char* line : {"##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)\n",
                             "##GVCFBlock90-99=minGQ=90(inclusive),maxGQ=99(exclusive)\n",
                             "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)\n",
                             "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this "
                             "location\">\n",
                             "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n",
                             "##FORMAT=<ID=PGT,", "##FORMAT=<ID=MIN_DP,", "##INFO=<ID=RAW_MQ,"})
        EXPECT_NE(header.find(line), std::string::npos) << line;
    for (const char* gone : {"##INFO=<ID=AC,", "##INFO=<ID=AN,", "##INFO=<ID=QD,", "##FILTER=<ID=LowQual"})
        EXPECT_EQ(header.find(gone), std::string::npos) << gone;

    // Every call of the VCF run, with its alleles and genotype.
    const std::string vcf = d.file("v.vcf.gz");
    ASSERT_EQ(driver("-t 8 " + base + " --algo Devivazuzo " + shq(vcf)).status, 0);
    const std::set<std::string> inVcf = calls(vcf), inGvcf = calls(eight);
    // An empty set would let the loop below pass without testing anything, hence the lower bound
    // before it.
    ASSERT_GE(inVcf.size(), 37u);
    // Inclusion is tested in one direction only: the GVCF may hold further variant records.
    for (const std::string& c : inVcf) EXPECT_TRUE(inGvcf.count(c)) << c;

    // The same bytes at one thread and at other shard sizes.
    EXPECT_EQ(body(gvcf("t1.g.vcf.gz", "-t 1")), body(eight));
    // Numbers the outputs p0 and p1. For other shard sizes the call sets are compared and check()
    // goes over the blocks; the bytes are compared for the thread count above.
    int n = 0;
    for (const char* traverse : {"10000/1000", "1000000/1000"}) {
        SCOPED_TRACE(traverse);
        const std::string out = gvcf('p' + std::to_string(n++) + ".g.vcf.gz", std::string("-t 8 --traverse_param ") + traverse);
        check(out);
        EXPECT_EQ(calls(out), inGvcf);
    }

    // Pieces of --shard runs merged by path: the blocks at their edges join.
    const std::vector<std::string> shards = {"--shard chrA:1-70000", "--shard chrA:70001-200000 --shard chrB:1-30011",
                                             "--shard chrB:30012-100000"};
    // The pieces meet without gap or overlap, at chrA 70000 and 70001 and at chrB 30011 and 30012,
    // and the second runs across the change of contig. Their paths are collected in genome order,
    // each with a leading blank so that they can be appended to the merge command.
    std::string pieces;
    for (size_t i = 0; i < shards.size(); ++i) pieces += ' ' + shq(gvcf("piece" + std::to_string(i) + ".g.vcf.gz", "-t 4 " + shards[i]));
    const std::string merged = d.file("merged.g.vcf.gz");
    // The output follows --merge directly and the pieces come after it.
    const Outcome m = driver("--algo Devivazuzo --merge " + shq(merged) + pieces);
    ASSERT_EQ(m.status, 0) << m.err;
    check(merged);
    EXPECT_EQ(calls(merged), inGvcf);
    // Holds only if the runs given this directory removed their temporary files.
    EXPECT_TRUE(std::filesystem::is_empty(job));
}

// Shard sizes that cut regions at many places, 3000/700 among them (it once
// lost the call at chrA:27001 under a block of the previous shard). At each,
// at one and at eight threads: the VCF records equal the default run's, and
// the GVCF holds every one of those calls with its genotype, passes the
// check script and has the same variant records as the default GVCF.
class DevivazuzoShardSizes : public ::testing::TestWithParam<const char*> {};

TEST_P(DevivazuzoShardSizes, SameCallsInVcfAndGvcf)
{
    TempDir d("hc_shards");
    const std::string job = d.file("job");
    std::filesystem::create_directory(job);
    const std::string base = io() + " --temp_dir " + shq(job) + " ";
    // The name alone picks the mode: ref.g.vcf.gz is written as a GVCF, ref.vcf.gz as a plain VCF.
    auto call = [&](const std::string& name, const std::string& args) {
        const std::string out = d.file(name);
        const std::string mode = name.find(".g.") != std::string::npos ? "--emit_mode gvcf " : "";
        const Outcome o = driver(args + " " + base + "--algo Devivazuzo " + mode + shq(out));
        EXPECT_EQ(o.status, 0) << o.err;
        return out;
    };
    // Keeps whole record lines, so qualities and annotations are compared as well as alleles and
    // genotypes.
    auto records = [&](const std::string& vcf) {
        std::string out;
        for (const std::string& l : lines(body(vcf)))
            if (!l.empty() && l[0] != '#') out += l + "\n";
        return out;
    };
    // Both reference outputs are made without --traverse_param, so each tested value is held
    // against the default shard size and not against another tested value.
    const std::string refVcf = call("ref.vcf.gz", "-t 8");
    const std::set<std::string> want = calls(refVcf);
    ASSERT_GE(want.size(), 37u);
    const std::set<std::string> wantGvcf = calls(call("ref.g.vcf.gz", "-t 8"));
    const std::string traverse = std::string("--traverse_param ") + GetParam();
    for (const char* threads : {"-t 1", "-t 8"}) {
        SCOPED_TRACE(threads);
        const std::string args = std::string(threads) + " " + traverse;
        // Adding 3 to the pointer skips "-t ", so "-t 8" gives the name v8.vcf.gz and the two
        // thread counts do not share a file.
        const std::string vcf = call(std::string("v") + (threads + 3) + ".vcf.gz", args);
        EXPECT_EQ(records(vcf), records(refVcf));
        const std::string gvcf = call(std::string("g") + (threads + 3) + ".g.vcf.gz", args);
        check(gvcf);
        const std::set<std::string> got = calls(gvcf);
        // The loop names each call of the VCF that is missing; the equality after it also catches
        // variant records that the default GVCF does not have.
        for (const std::string& c : want) EXPECT_TRUE(got.count(c)) << c;
        EXPECT_EQ(got, wantGvcf);
    }
    EXPECT_TRUE(std::filesystem::is_empty(job));
}

// Each value is passed unchanged to --traverse_param and forms a test with six driver runs: two
// references, then a VCF and a GVCF at each of two thread counts.
INSTANTIATE_TEST_SUITE_P(Traverse, DevivazuzoShardSizes,
                         ::testing::Values("1000/100", "1500/200", "2000/500", "2500/300", "3000/700", "4000/1000",
                                           "5000/500", "7000/1000", "10000/1000", "20000/2000", "50000/1000",
                                           "100000/1000", "1000000/1000"));

// Three --shard pieces, cut where a region reaches over the edge (chrA:27000
// lies next to a call), joined by --merge: the same VCF records as one run,
// and a GVCF with every call.
TEST(DevivazuzoGvcf, PiecesCutNextToACall)
{
    TempDir d("hc_pieces");
    const std::vector<std::string> shards = {"--shard chrA:1-27000", "--shard chrA:27001-200000 --shard chrB:1-30011",
                                             "--shard chrB:30012-100000"};
    // The GVCF mode carries its own trailing blank, as the output path is appended right behind
    // it.
    for (const char* mode : {"", "--emit_mode gvcf "}) {
        SCOPED_TRACE(mode);
        const std::string ext = *mode ? ".g.vcf.gz" : ".vcf.gz";
        const std::string whole = d.file("whole" + ext);
        ASSERT_EQ(driver("-t 8 " + io() + " --algo Devivazuzo " + mode + shq(whole)).status, 0);
        std::string pieces;
        for (size_t i = 0; i < shards.size(); ++i) {
            const std::string p = d.file("piece" + std::to_string(i) + ext);
            ASSERT_EQ(driver("-t 4 " + shards[i] + " " + io() + " --algo Devivazuzo " + mode + shq(p)).status, 0);
            pieces += ' ' + shq(p);
        }
        const std::string merged = d.file("merged" + ext);
        const Outcome m = driver("--algo Devivazuzo --merge " + shq(merged) + pieces);
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(calls(merged), calls(whole));
        if (*mode) {
            check(merged);
            // The region query needs the index, which check() has just looked for. Position 27001
            // is the first base of the second piece, directly behind the cut, and the filter keeps
            // a block that covers it from answering in place of the call.
            const std::string at = "bcftools query -r chrA:27001 -i 'ALT!=\"<NON_REF>\"' -f '%POS [%GT]\\n' ";
            EXPECT_EQ(run(at + shq(merged)), "27001 0/1\n");
        } else {
            // Without blocks the merged file must equal the single run line by line, header
            // included, apart from the command-line entry.
            EXPECT_EQ(body(merged), body(whole));
        }
    }
}

TEST(DevivazuzoGvcf, OptionsAndMessages)
{
    TempDir d("hc_gvcf_options");
    const std::string out = d.file("out.g.vcf.gz");
    const std::string gvcf = io() + " --interval chrA:5001-7000 --algo Devivazuzo --emit_mode gvcf ";

    // Two samples: the second lane renamed.
    const std::string two = d.file("two.bam");
    int st;
    // Only the header changes: the reads keep their read group, and the SM field of that group now
    // names another sample. The copy needs an index of its own. The commands are chained with &&
    // so that a failure of reheader or index shows in the one status.
    run("samtools view -H " + shq(kSrc + "/examples/sample.L2.bam") + " | sed 's/SM:SAMPLE1/SM:SAMPLE2/' > " +
            shq(d.file("h.sam")) + " && samtools reheader " + shq(d.file("h.sam")) + " " +
            shq(kSrc + "/examples/sample.L2.bam") + " > " + shq(two) + " && samtools index " + shq(two),
        &st);
    ASSERT_EQ(st, 0);
    const std::string both = "-r " + shq(kRef) + " -i " + shq(kSrc + "/examples/sample.L1.bam") + " -i " + shq(two) +
                             " --interval chrA:5001-7000 --algo Devivazuzo --emit_mode gvcf ";
    struct Case {
        std::string args, message;
    };
    // The messages are matched word for word, so a change of wording in the caller has to be made
    // here too. Of the two bad band lists, 10,5 falls instead of rising and 0-10 is a range
    // instead of a comma list.
    const std::vector<Case> refused = {
        {both + shq(out), "Devivazuzo: Only a single sample is allowed in GVCF emit mode"},
        {gvcf + "--given " + shq(kTruth) + " " + shq(out), "Devivazuzo: cannot specify a given vcf in gvcf emit mode"},
        {gvcf + "--ploidy 3 --phasing 1 " + shq(out), "Devivazuzo: phasing is only support for diploid samples"},
        {gvcf + "--gq_bands 10,5 " + shq(out), "Devivazuzo: invalid GQ bands 10,5"},
        {gvcf + "--gq_bands 0-10 " + shq(out), "Devivazuzo: invalid GQ bands 0-10"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.args);
        const Outcome o = driver(c.args);
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        // Nothing has written this path yet in the test, so a file found here would come from the
        // refused run. This loop therefore has to stay ahead of the successful runs.
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    // Both lists hold substrings of the header, the first to be found and the second not.
    struct Run {
        std::string args;
        std::vector<std::string> present, absent;
    };
    // Two samples are accepted once --sample picks one. The bounds 20,40 give three bands, 0-20,
    // 20-40 and 40 upward, and the missing 1-2 band shows that they replace the default list. The
    // phasing fields go away for ploidy 1 and 3 and with --phasing 0, and are there when none of
    // these is given.
    const std::vector<Run> runs = {
        {both + "--sample SAMPLE2", {"\tSAMPLE2\n"}, {"\tSAMPLE1"}},
        {gvcf + "--gq_bands 20,40",
         {"##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n",
          "##GVCFBlock20-40=minGQ=20(inclusive),maxGQ=40(exclusive)\n",
          "##GVCFBlock40-2147483647=minGQ=40(inclusive),maxGQ=2147483647(exclusive)\n"},
         {"##GVCFBlock1-2="}},
        {gvcf + "--ploidy 1", {"##GVCFBlock"}, {"ID=PGT", "ID=PID"}},
        {gvcf + "--ploidy 3", {"##GVCFBlock"}, {"ID=PGT", "ID=PID"}},
        {gvcf + "--phasing 0", {"##GVCFBlock"}, {"ID=PGT", "ID=PID"}},
        {gvcf, {"ID=PGT", "ID=PID"}, {}},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.args);
        // Removes the previous run's file, so the header read below can only come from this run.
        std::filesystem::remove(out);
        const Outcome o = driver(r.args + " " + shq(out));
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string header = run("bcftools view -h " + shq(out));
        for (const std::string& p : r.present) EXPECT_NE(header.find(p), std::string::npos) << p;
        for (const std::string& a : r.absent) EXPECT_EQ(header.find(a), std::string::npos) << a;
        EXPECT_EQ(run("bcftools view " + shq(out) + " 2>&1 >/dev/null"), "");
    }
    // Haploid blocks: GT 0 and two PLs.
    std::filesystem::remove(out);
    ASSERT_EQ(driver(gvcf + "--ploidy 1 " + shq(out)).status, 0);
    const std::string first = run("bcftools query -i 'ALT=\"<NON_REF>\"' -f '[%GT %PL]\\n' " + shq(out) + " | head -1");
    // One ALT allele at ploidy 1 allows two genotypes, so PL has two values and one comma, as in
    // "0 0,45". A diploid block would have three values and two commas.
    EXPECT_EQ(std::count(first.begin(), first.end(), ','), 1) << first;
    EXPECT_EQ(first.rfind("0 ", 0), 0u) << first;
}

} // namespace
