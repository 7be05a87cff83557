// The assembly caller's diagnostic outputs and physical phasing through the
// driver binary: the haplotype debug BAM (valid, indexed, the same at any
// thread count, no region twice at any shard size), the assembly histograms,
// the dbgloc region dumps, and PGT/PID on a small made-up fixture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

// Runs the driver with its two output streams captured apart and takes the results to pieces as
// text: BAM records through samtools, histograms from standard output, region headers from
// standard error and phasing through bcftools. lines(), fields() and tag() do the splitting that
// the tests share. phasingFixture() writes reads from two known haplotypes, so the last test can
// state the expected phase exactly; the other tests mostly compare runs with each other.
const std::string kSrc = PEL_SOURCE_DIR;
const std::string kRef = kSrc + "/examples/ref.fa";
const std::string kBam = kSrc + "/examples/sample.bam";

// Tells only that the path exists, not that the file is readable or complete.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::vector<std::string> lines(const std::string& t)
{
    std::vector<std::string> v;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Empty fields between two tabs are kept, so column numbers stay right; a tab at the very end adds
// no further field.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> v;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) v.push_back(f);
    return v;
}

// The optional fields of a SAM line start at the twelfth column, index 11, and read
// NAME:TYPE:VALUE. The value begins 3 characters after the name: in "RG:Z:fx" that is position 5,
// which gives "fx". A missing tag gives an empty string.
std::string tag(const std::vector<std::string>& f, const std::string& name)
{
    for (size_t i = 11; i < f.size(); ++i)
        if (f[i].rfind(name + ":", 0) == 0) return f[i].substr(name.size() + 3);
    return "";
}

struct Outcome {
    int status;
    std::string out, err;
};

// The driver with stdout and stderr kept apart.
Outcome driver(const TempDir& d, const std::string& args, const std::string& env = "")
{
    // Each call overwrites the same two files, so their text is read into the Outcome before
    // returning.
    const std::string o = d.file("stdout.txt"), e = d.file("stderr.txt");
    int st = 0;
    // The env text stands directly before the program, so it must end in a blank, as in
    // "dbgloc=chrA:5000-5500 "; the shell then sets the variable for this one command.
    run(env + std::string(PEL_DRIVER_PATH) + " " + args + " >" + shq(o) + " 2>" + shq(e), &st);
    return Outcome{st, testutil::readFile(o), testutil::readFile(e)};
}

TEST(DevivazuzoOutputs, DebugBam)
{
    TempDir d("hc_dbgbam");
    const std::string io = "-r " + shq(kRef) + " -i " + shq(kBam) + " ";
    std::map<std::string, std::string> views;
    struct Run {
        std::string name, args;
    };
    // The names become file names and keys of the map, so they have to differ.
    const std::vector<Run> runs = {
        {"t8", "-t 8"},
        {"t1", "-t 1"},
        {"small", "-t 8 --traverse_param 10000/1000"},
        {"large", "-t 8 --traverse_param 1000000/1000"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        const std::string bam = d.file(r.name + ".bam");
        const Outcome o = driver(d, r.args + " " + io + "--algo Devivazuzo --bam_output " + shq(bam) + " " +
                                        shq(d.file(r.name + ".vcf.gz")));
        ASSERT_EQ(o.status, 0) << o.err;
        int st = 0;
        run("samtools quickcheck " + shq(bam), &st);
        EXPECT_EQ(st, 0);
        EXPECT_TRUE(exists(bam + ".bai"));
        EXPECT_NE(run("samtools view -H " + shq(bam)).find("@PG\tID:pelorath-Devivazuzo"), std::string::npos);
        // Indexed and sorted: a region query answers.
        run("samtools view -c " + shq(bam) + " chrA:5000-6000 >/dev/null", &st);
        EXPECT_EQ(st, 0);

        const std::string view = run("samtools view " + shq(bam));
        views[r.name] = view;
        // One set takes the ZH values of haplotypes and the ZR values of reads, so a value may not
        // recur across the two kinds either. A second read without ZR would fail too, since tag()
        // gives the same empty string for both.
        std::set<std::string> seen;
        size_t haplotypes = 0, reads = 0;
        for (const std::string& l : lines(view)) {
            const std::vector<std::string> f = fields(l);
            // Eleven mandatory columns and at least one tag, as haplotypes and reads alike must
            // carry ZH.
            ASSERT_GE(f.size(), 12u) << l;
            const std::string zh = tag(f, "ZH"), zr = tag(f, "ZR");
            ASSERT_EQ(zh.rfind("A", 0), 0u) << l;
            // In SAM, 255 means that the mapping quality is not available.
            EXPECT_NE(f[4], "255") << l;
            if (f[0] == "HAPLOTYPE") {
                ++haplotypes;
                EXPECT_EQ(f[1], "64");
                EXPECT_EQ(f[4], "60");
                EXPECT_EQ(f[10], std::string(f[9].size(), 'I')); // quality 40 everywhere
                EXPECT_EQ(tag(f, "RG"), "");
                EXPECT_TRUE(seen.insert(zh).second) << "haplotype written twice: " << l;
            } else {
                ++reads;
                EXPECT_NE(tag(f, "RG"), "") << l;
                EXPECT_TRUE(seen.insert(zr).second) << "read written twice: " << l;
            }
        }
        // The loop checks nothing on an empty BAM; these lower bounds keep such a file from
        // passing.
        EXPECT_GT(haplotypes, 40u);
        EXPECT_GT(reads, 500u);
    }
    // The same records per region whatever the thread count.
    EXPECT_EQ(views["t1"], views["t8"]);
}

TEST(DevivazuzoOutputs, AssemblyHistograms)
{
    TempDir d("hc_metrics");
    const std::string io = "-r " + shq(kRef) + " -i " + shq(kBam) + " --interval chrA:1-100000 ";
    std::string first;
    for (const char* threads : {"-t 8 ", "-t 1 "}) {
        const Outcome o = driver(d, threads + io + "--algo Devivazuzo --output_assemble_metric " +
                                        shq(d.file("out.vcf.gz")));
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<std::string> l = lines(o.out);
        ASSERT_EQ(l.size(), 12u) << o.out;
        const std::vector<std::pair<std::string, size_t>> names = {
            {"hist_org_hcnt : ", 129}, {"hist_unmatched_read_ratio : ", 101}, {"hist_hcnt : ", 129},
            {"hist_poor_read_ratio : ", 101}};
        for (size_t h = 0; h < names.size(); ++h) {
            SCOPED_TRACE(names[h].first);
            EXPECT_EQ(l[3 * h], names[h].first);
            const std::vector<std::string> bins = fields(l[3 * h + 1]);
            EXPECT_EQ(bins.size(), names[h].second);
            // The printed total must equal the sum of the printed bins, and more than 10 entries
            // rule out a histogram that was never filled.
            long total = 0;
            for (const std::string& b : bins) total += std::stol(b);
            EXPECT_EQ(l[3 * h + 2], "tot_cnt=" + std::to_string(total));
            EXPECT_GT(total, 10);
        }
        // Keeps the output at eight threads. The first round compares it with itself, the second
        // compares one thread with it.
        if (first.empty()) first = o.out;
        EXPECT_EQ(o.out, first);
    }
}

TEST(DevivazuzoOutputs, DebugLociOnStandardError)
{
    TempDir d("hc_dbgloc");
    const std::string args = "-t 4 -r " + shq(kRef) + " -i " + shq(kBam) + " --algo Devivazuzo ";
    const Outcome plain = driver(d, args + shq(d.file("plain.vcf.gz")));
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Outcome o = driver(d, args + shq(d.file("dbg.vcf.gz")), "dbgloc=chrA:5000-5500 ");
    ASSERT_EQ(o.status, 0) << o.err;
    // The region dump must go to standard error alone.
    EXPECT_EQ(o.out, "");
    // Region headers "@contig:start-end window" for that region's tasks only.
    int headers = 0;
    for (const std::string& l : lines(o.err)) {
        if (l.empty() || l[0] != '@') continue;
        ++headers;
        unsigned s = 0, e = 0, ws = 0, we = 0;
        // sscanf returns the number of values it read, and all four are required. The contig is
        // part of the pattern, so a header from another contig fails here.
        ASSERT_EQ(std::sscanf(l.c_str(), "@chrA:%u-%u chrA:%u-%u", &s, &e, &ws, &we), 4) << l;
        // Two closed intervals overlap when each starts no later than the other ends. A window
        // 5400-5800 passes, while 5501-5900 fails at the first comparison. The window is tested,
        // not the region before it.
        EXPECT_TRUE(ws <= 5500 && we >= 5000) << l;
    }
    EXPECT_GT(headers, 0) << o.err;
    EXPECT_EQ(plain.err.find("\n@chrA"), std::string::npos);
    // The dump must not change the calls. Headers are left out because the two command lines
    // differ.
    EXPECT_EQ(run("bcftools view -H " + shq(d.file("dbg.vcf.gz"))),
              run("bcftools view -H " + shq(d.file("plain.vcf.gz"))));
}

// Reads of two haplotypes over chrA:119901-120400 of the example reference:
// haplotype 1 carries SNPs at 120100 and 120109, haplotype 2 one at 120118.
// The SNPs lie closer than the smallest k-mer, so the assembly finds just
// the two haplotypes and the reference (farther apart, every recombinant
// path is a candidate too and nothing can be phased).
std::string phasingFixture(const TempDir& d)
{
    const int from = 119901; // 1-based start of the fetched reference
    // tail drops the name line and tr joins the wrapped sequence lines, leaving 500 bases without
    // breaks.
    std::string ref = run("samtools faidx " + shq(kRef) + " chrA:119901-120400 | tail -n +2 | tr -d '\\n'");
    EXPECT_EQ(ref.size(), 500u);
    // Swaps A with G and C with T. The index is the distance from the first fetched base: 120100 -
    // 119901 = 199. The string is taken by value, so the reference stays as it was for the other
    // haplotype.
    auto mutate = [&](std::string s, int pos) {
        char& c = s[size_t(pos - from)];
        c = c == 'A' ? 'G' : c == 'G' ? 'A' : c == 'C' ? 'T' : 'C';
        return s;
    };
    const std::string hap1 = mutate(mutate(ref, 120100), 120109), hap2 = mutate(ref, 120118);
    // The contig lengths repeat those of the example reference. Coordinate order, which indexing
    // needs, comes from the loop below writing rising start positions, so no sort is run.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n"
                      "@RG\tID:fx\tSM:fixture\n";
    const int len = 150;
    int n = 0;
    // Starts run from 119901 to 120249 in steps of 3, which gives 117 reads; the last one ends at
    // 120398, inside the fetched 500 bases.
    for (int start = from; start + len <= from + 500; start += 3, ++n) {
        const std::string& hap = n % 2 ? hap2 : hap1;
        // The haplotype alternates with n % 2 and the strand with n % 4: reads 0 and 1 are
        // forward, 2 and 3 reverse. Both haplotypes thus get reads on both strands; a strand
        // chosen by n % 2 would tie each haplotype to one.
        sam += "fx" + std::to_string(n) + "\t" + (n % 4 < 2 ? "0" : "16") + "\tchrA\t" + std::to_string(start) +
               "\t60\t150M\t*\t0\t0\t" + hap.substr(size_t(start - from), len) + "\t" + std::string(len, 'I') +
               "\tRG:Z:fx\n";
    }
    testutil::writeFile(d.file("fx.sam"), sam);
    const std::string bam = d.file("fx.bam");
    int st = 0;
    run("samtools view -b -o " + shq(bam) + " " + shq(d.file("fx.sam")) + " && samtools index " + shq(bam), &st);
    EXPECT_EQ(st, 0);
    return bam;
}

TEST(DevivazuzoOutputs, PhasingOfNearbyCalls)
{
    TempDir d("hc_phasing");
    const std::string bam = phasingFixture(d);
    // Ends with --algo, so whatever a case appends is read as an option of the algorithm.
    const std::string io = "-t 4 -r " + shq(kRef) + " -i " + shq(bam) + " --interval chrA:119500-120800 --algo Devivazuzo ";
    auto header = [&](const std::string& vcf) { return run("bcftools view -h " + shq(vcf)); };

    // Plain VCF output is never phased.
    const std::string vcf = d.file("plain.vcf.gz");
    Outcome o = driver(d, io + shq(vcf));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(run("bcftools query -f '%POS:[%GT]\\n' " + shq(vcf)), "120100:0/1\n120109:0/1\n120118:0/1\n");
    EXPECT_EQ(header(vcf).find("ID=PGT"), std::string::npos);

    const std::string gvcf = d.file("phased.g.vcf.gz");
    o = driver(d, io + "--emit_mode gvcf " + shq(gvcf));
    if (o.status != 0 && o.err.find("not supported yet") != std::string::npos)
        GTEST_SKIP() << "GVCF output is not built in this tree";
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(header(gvcf).find("##FORMAT=<ID=PGT"), std::string::npos);
    EXPECT_NE(header(gvcf).find("##FORMAT=<ID=PID"), std::string::npos);
    // Two calls on one copy, the third on the other, one phase set named
    // after the first call.
    std::vector<std::vector<std::string>> calls;
    // Selecting SNPs drops the reference blocks, and ALT{0} takes the first allele without the
    // NON_REF behind it. The fields are position, REF, ALT, PGT and PID.
    for (const std::string& l : lines(run("bcftools view -v snps " + shq(gvcf) +
                                          " | bcftools query -f '%POS\\t%REF\\t%ALT{0}\\t[%PGT]\\t[%PID]\\n'")))
        calls.push_back(fields(l));
    ASSERT_EQ(calls.size(), 3u);
    // REF and ALT are taken from the first record because they depend on the reference base; an A
    // at 120100 would give 120100_A_G. All three calls must carry this same name.
    const std::string id = "120100_" + calls[0][1] + "_" + calls[0][2];
    const std::vector<std::string> pos = {"120100", "120109", "120118"}, pgt = {"0|1", "0|1", "1|0"};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(calls[i].size(), 5u);
        EXPECT_EQ(calls[i][0], pos[i]);
        EXPECT_EQ(calls[i][3], pgt[i]);
        EXPECT_EQ(calls[i][4], id);
    }

    struct Case {
        std::string args, message;
    };
    // An empty message marks a run that must succeed without phasing fields. Ploidy 3 alone is
    // accepted, but asking for phasing along with it is refused.
    const std::vector<Case> cases = {
        {"--phasing 0", ""},
        {"--ploidy 1", ""},
        {"--ploidy 3", ""},
        {"--ploidy 3 --phasing 1", "Devivazuzo: phasing is only support for diploid samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = d.file("case.g.vcf.gz");
        o = driver(d, io + "--emit_mode gvcf " + c.args + " " + shq(out));
        if (!c.message.empty()) {
            EXPECT_NE(o.status, 0);
            EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
            continue;
        }
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(header(out).find("ID=PGT"), std::string::npos);
        EXPECT_EQ(header(out).find("ID=PID"), std::string::npos);
        // Column 9 is FORMAT, so the records are checked as well as the header. grep -c prints 0
        // when nothing matches, and its failing status is not looked at.
        EXPECT_EQ(run("bcftools view -H " + shq(out) + " | cut -f9 | grep -c -e PGT -e PID"), "0\n");
    }
}

} // namespace
