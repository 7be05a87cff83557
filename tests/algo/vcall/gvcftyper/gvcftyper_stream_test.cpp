// Joint genotyping in streaming mode (--io_threads) against the sharded
// mode on hand-made GVCFs over the example reference: the same records and
// index answers over many inputs, two contigs, intervals with gaps, short
// windows with deletions and clusters of deletions across their edges; and
// read, genotyping and write failures that end the run without output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "GvcfFixtures.h"
#include "TestUtil.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

const std::string kSrc = PEL_SOURCE_DIR;
// Uses kSrc, so it has to stay below it: within one source file such constants are initialized in
// order.
const std::string kRef = kSrc + "/examples/ref.fa";

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Status 124 is what timeout returns for a run it had to stop. Any other nonzero status is taken
// as the driver's own failure.
struct Outcome {
    int status;
    std::string err;
};

// Under a timeout, so a hang fails the test (status 124) instead of the suite.
Outcome driver(const std::string& args, const std::string& prefix = "")
{
    int st;
    std::string err =
        run(prefix + "timeout 120 " + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
    return Outcome{st, err};
}

// Everything but the command-line entry, which names the files and options.
std::string body(const std::string& path)
{
    std::string out, l;
    const std::string text = run("bgzip -dc " + shq(path));
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        // Text without a final newline ends at its size. at then becomes size + 1 and the loop
        // stops, with the last line still kept.
        if (nl == std::string::npos) nl = text.size();
        l = text.substr(at, nl - at);
        if (l.rfind("##PelorathCommandLine.", 0) != 0) out += l + "\n";
        at = nl + 1;
    }
    return out;
}

// What the index answers for a few regions.
std::string indexAnswers(const std::string& path)
{
    // One tabix run answers every region in turn.
    return run("tabix -l " + shq(path) + " && tabix " + shq(path) +
               " chrA:1-1999 chrA:2000-2010 chrA:2990-3010 chrA:4000-4010 chrA:4990-6000 chrB:1-100000 chrA:150000-200000");
}

char other(char b) { return b == 'A' ? 'C' : 'A'; }

// Six values for REF, ALT and <NON_REF>, in the order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. The 0 is at
// 0/1 here and at 1/1 in kHomAlt.
const char* const kHet = "300,0,300,330,330,660";
const char* const kHomAlt = "600,60,0,630,90,720";

// Five samples over chrA and chrB: shared SNPs, deletions across 2000 and
// 4000 with "*" sites inside, a chain of overlapping deletions of three
// samples across 3000 (a cluster that a window edge there must not cut),
// an insertion, and records on chrB; then renamed copies of them.
struct Cohort {
    TempDir dir{"gvcftyper_stream"};
    std::string seqA, seqB;
    std::vector<std::string> files;

    // copies counts the extra sets beside the original one. Six bodies are built, so 0 gives 6
    // inputs and 7 gives 48.
    explicit Cohort(int copies)
    {
        auto fasta = gvcffix::loadFasta(kRef);
        seqA = fasta["chrA"];
        seqB = fasta["chrB"];
        auto snpA = [&](size_t pos) { return std::string(1, other(seqA[pos - 1])); };
        auto snpB = [&](size_t pos) { return std::string(1, other(seqB[pos - 1])); };
        // len is the length of REF, whose first base is kept as ALT: del(a, 1996, 10) spans 1996
        // to 2005 and removes nine bases.
        auto del = [&](gvcffix::Sample& s, size_t pos, size_t len) {
            s.variant(pos, len, seqA.substr(pos - 1, 1), "0/1", "10,10,0", kHet);
        };

        // Five slots are filled by index, and the sixth body is appended at the end.
        std::vector<std::string> bodies(5);
        {
            gvcffix::Sample a("chrA", seqA), b("chrB", seqB);
            a.variant(1000, 1, snpA(1000), "0/1", "10,10,0", kHet);
            del(a, 1996, 10);
            // Four alleles, hence ten PL values, with the 0 at index 4 for genotype 1/2: the SNP
            // on one copy and the deletion on the other.
            a.raw(2003, 2005,
                  "chrA\t2003\t.\t" + seqA.substr(2002, 1) + "\t" + snpA(2003) +
                      ",*,<NON_REF>\t50.00\t.\tDP=20\tGT:AD:DP:GQ:PL\t1/2:0,10,10,0:20:50:"
                      "600,300,300,300,0,300,660,330,330,660");
            a.variant(3000, 1, seqA.substr(2999, 1) + "TT", "1/1", "0,20,0", kHomAlt);
            del(a, 3995, 12);
            b.variant(500, 1, snpB(500), "0/1", "10,10,0", kHet);
            // One Sample object serves one contig. chrA goes before chrB, as in the header, to
            // keep the file sorted.
            bodies[0] = a.finish(6000) + b.finish(3000);
        }
        {
            gvcffix::Sample a("chrA", seqA), b("chrB", seqB);
            a.variant(1000, 1, snpA(1000), "1/1", "0,20,0", kHomAlt);
            a.variant(2003, 1, snpA(2003), "0/1", "10,10,0", kHet);
            a.variant(4001, 1, snpA(4001), "0/1", "10,10,0", kHet);
            b.variant(1500, 1, snpB(1500), "1/1", "0,20,0", kHomAlt);
            bodies[1] = a.finish(6000) + b.finish(3000);
        }
        {
            gvcffix::Sample a("chrA", seqA);
            a.variant(1000, 1, snpA(1000), "0/1", "10,10,0", kHet);
            a.variant(5000, 1, snpA(5000), "0/1", "10,10,0", kHet);
            bodies[2] = a.finish(6000);
        }
        {
            // The chain across 3000: [2990, 2998), [2996, 3004), [3002, 3012).
            gvcffix::Sample a("chrA", seqA);
            del(a, 2990, 8);
            del(a, 3500, 5);
            bodies[3] = a.finish(6000);
        }
        {
            gvcffix::Sample a("chrA", seqA), b("chrB", seqB);
            // The middle link, 2996 to 3003, which overlaps the other two while those do not touch
            // each other. It covers 3000, where the first sample has its insertion. The SNP at
            // 3010 below lies in the last link, 3002 to 3011.
            del(a, 2996, 8);
            a.variant(3010, 1, snpA(3010), "0/1", "10,10,0", kHet);
            b.variant(500, 1, snpB(500), "1/1", "0,20,0", kHomAlt);
            bodies[4] = a.finish(6000) + b.finish(3000);
        }
        {
            gvcffix::Sample a("chrA", seqA);
            del(a, 3002, 10);
            bodies.push_back(a.finish(6000));
        }
        gvcffix::Options o;
        o.contigs = {{"chrA", 200000}, {"chrB", 100000}};
        for (int c = 0; c <= copies; ++c)
            for (size_t k = 0; k < bodies.size(); ++k) {
                // Copies get a suffix such as S1_1, because repeated sample names are refused. The
                // set without a suffix comes first.
                const std::string name = 'S' + std::to_string(k + 1) + (c ? '_' + std::to_string(c) : "");
                const std::string path = dir.file(name + ".g.vcf.gz");
                EXPECT_TRUE(gvcffix::write(path, gvcffix::header({name}, o) + bodies[k]));
                files.push_back(path);
            }
    }

    std::string inputs() const
    {
        std::string s;
        for (const std::string& f : files) { s += ' '; s += shq(f); }
        return s;
    }

    std::string call(const std::string& name, const std::string& driverArgs, const std::string& algoArgs)
    {
        const std::string out = dir.file(name);
        const Outcome o =
            driver(driverArgs + " -r " + shq(kRef) + " --algo GVCFtyper " + algoArgs + " " + shq(out) + inputs());
        EXPECT_EQ(o.status, 0) << o.err;
        return out;
    }
};

TEST(GVCFtyperStream, SameOutputAndIndexAsSharded)
{
    for (int copies : {0, 7}) {
        SCOPED_TRACE("copies " + std::to_string(copies));
        Cohort c(copies);
        const std::string bed = c.dir.file("gaps.bed");
        // Gaps of 400 and 2700 bases on chrA; chrB whole.
        testutil::writeFile(bed, "chrA\t900\t2100\nchrA\t2500\t3300\nchrA\t6000\t7000\nchrB\t0\t100000\n");
        const std::string gaps = "--interval " + shq(bed);

        // Without --io_threads the run takes the sharded path, which sets the expected records and
        // index answers.
        const std::string base = c.call("sharded.vcf.gz", "-t 4", "");
        const std::string want = body(base);
        // Two streaming and sharded outputs that both missed chrB or the chain of deletions would
        // still be equal, so their presence is checked first.
        ASSERT_NE(want.find("chrB\t500\t"), std::string::npos) << want;
        ASSERT_NE(want.find("chrA\t2996\t"), std::string::npos) << want;
        const std::string wantIndex = indexAnswers(base);
        const std::string gapBase = c.call("sharded_gaps.vcf.gz", "-t 4 " + gaps, "");
        const std::string wantGaps = body(gapBase);
        const std::string wantGapsIndex = indexAnswers(gapBase);
        // Shows that the intervals take effect. If they were ignored, the gapped runs would only
        // repeat the others.
        ASSERT_NE(wantGaps, want);

        // Windows of 1000 bases can put an edge at 3000, inside the chain, and a queue depth of 1
        // is the tightest setting tried. The --io_minskip values lie on both sides of the gap
        // lengths: 100 is below 400 and 2700, 5000 is above both.
        const struct {
            const char* driverArgs;
            const char* algoArgs;
            bool gapped;
        } runs[] = {
            {"-t 1", "--io_threads 4", false},
            {"-t 8", "--io_threads 4", false},
            {"-t 8 --traverse_param 1000/100", "--io_threads 4 --io_winsize 1000", false},
            {"-t 1 --traverse_param 2000/500", "--io_threads 2 --io_winsize 1000 --io_qdepth 1", false},
            {"-t 8 --traverse_param 3000/1000", "--io_threads 1", false},
            {"-t 8 --traverse_param 500/100", "--io_threads 4 --io_winsize 1000", true},
            {"-t 1 --traverse_param 1000/100", "--io_threads 4 --io_minskip 100", true},
            {"-t 8", "--io_threads 4 --io_minskip 5000", true},
        };
        int k = 0;
        for (const auto& r : runs) {
            SCOPED_TRACE(std::string(r.driverArgs) + " " + r.algoArgs + (r.gapped ? " gaps" : ""));
            const std::string out = c.call('s' + std::to_string(k++) + ".vcf.gz",
                                           std::string(r.driverArgs) + (r.gapped ? " " + gaps : ""), r.algoArgs);
            EXPECT_EQ(body(out), r.gapped ? wantGaps : want);
            // Equal text could still hide wrong file offsets in the index, so the region answers
            // are compared as well.
            EXPECT_EQ(indexAnswers(out), r.gapped ? wantGapsIndex : wantIndex);
        }
    }
}

TEST(GVCFtyperStream, FailuresEndTheRunWithoutOutput)
{
    Cohort c(0);
    gvcffix::Options o;
    o.contigs = {{"chrA", 200000}, {"chrB", 100000}};

    // One record per base: many BGZF blocks, cut inside one past the header.
    gvcffix::Sample dense("chrA", c.seqA);
    // Reference blocks of one base give a file large enough for the cut below to land well after
    // the header.
    dense.blockLen = 1;
    const std::string cut = c.dir.file("cut.g.vcf.gz");
    ASSERT_TRUE(gvcffix::write(cut, gvcffix::header({"D"}, o) + dense.finish(60000)));
    const long size = std::stol(run("stat -c %s " + shq(cut)));
    // The index was written before the cut and still describes the whole file, so opening succeeds
    // and the failure comes while records are read.
    ASSERT_EQ(::truncate(cut.c_str(), size * 2 / 3), 0);

    // A PL too short for its alleles: a genotyping failure on a handler.
    gvcffix::Sample bad("chrA", c.seqA);
    // Five PL values where three alleles need six. The record can be read, and the error shows
    // when the site is genotyped.
    bad.variant(1500, 1, std::string(1, other(c.seqA[1499])), "0/1", "10,10,0", "300,0,300,330,330");
    const std::string badPl = c.dir.file("badpl.g.vcf.gz");
    ASSERT_TRUE(gvcffix::write(badPl, gvcffix::header({"B"}, o) + bad.finish(3000)));

    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"-t 4 --algo GVCFtyper --io_threads 2 OUT" + c.inputs() + " " + shq(cut), cut},
        {"-t 1 --algo GVCFtyper --io_threads 1 OUT" + c.inputs() + " " + shq(cut), cut},
        {"-t 4 --algo GVCFtyper --io_threads 2 OUT" + c.inputs() + " " + shq(badPl), "PL"},
        {"-t 8 --traverse_param 1000/100 --algo GVCFtyper --io_threads 4 OUT" + c.inputs() + " " + shq(badPl), "PL"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args);
        const std::string out = c.dir.file("bad.vcf.gz");
        std::string args = k.args;
        args.replace(args.find("OUT"), 3, shq(out));
        const Outcome r = driver("-r " + shq(kRef) + " " + args);
        EXPECT_NE(r.status, 0);
        // 124 is nonzero too, so without this line a hang would pass the check above.
        EXPECT_NE(r.status, 124) << "timed out";
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(out));
        EXPECT_FALSE(exists(out + ".tbi"));
        // Looks for leftovers under other endings, such as a temporary file beside the output. The
        // pattern does not match the input badpl.g.vcf.gz. grep -c prints 0 but exits with 1 when
        // nothing matches, hence "|| true".
        EXPECT_EQ(run("ls " + shq(c.dir.path()) + " | grep -c '^bad\\.vcf' || true"), "0\n");
    }
}

TEST(GVCFtyperStream, WriteFailureEndsTheRunWithoutOutput)
{
    Cohort c(3);
    // Many sites: the output outgrows the file-size limit while windows are
    // written (the signal ignored, as a shell trap does).
    gvcffix::Options o;
    o.contigs = {{"chrA", 200000}, {"chrB", 100000}};
    gvcffix::Sample many("chrA", c.seqA);
    // A SNP at each seventh base from 100 to 149998 makes 21415 sites. With 24 other inputs, each
    // adding a sample column, the output grows well past the limit.
    for (size_t p = 100; p < 150000; p += 7) many.variant(p, 1, std::string(1, other(c.seqA[p - 1])), "0/1", "10,10,0", kHet);
    const std::string manyPath = c.dir.file("many.g.vcf.gz");
    ASSERT_TRUE(gvcffix::write(manyPath, gvcffix::header({"M"}, o) + many.finish(160000)));

    const std::string out = c.dir.file("limited.vcf.gz");
    // The limit is set in the driver's shell alone, so the test process could write the large
    // input above. With XFSZ ignored, a write past the limit returns an error instead of killing
    // the process, and the driver has to notice and report it.
    const Outcome r = driver("-t 4 -r " + shq(kRef) + " --algo GVCFtyper --io_threads 2 " + shq(out) + c.inputs() +
                                 " " + shq(manyPath),
                             "ulimit -f 40; trap '' XFSZ; ");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 124) << "timed out";
    // The first letter is left out so that "Failed" and "failed" both match.
    EXPECT_NE(r.err.find("ailed to write to"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("limited"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(out + ".tbi"));
}

TEST(GVCFtyperStream, SplitBySampleIsRefused)
{
    Cohort c(0);
    const std::string groups = c.dir.file("groups.txt");
    // The groups file is well formed and names samples that exist, so the refusal can come only
    // from the combination of options.
    testutil::writeFile(groups, c.dir.file("g1.vcf.gz") + "\tS1\tS2\n");
    const std::string out = c.dir.file("split.vcf.gz");
    const Outcome r = driver("-t 2 -r " + shq(kRef) + " --algo GVCFtyper --io_threads 2 --split_by_sample " +
                             shq(groups) + " " + shq(out) + c.inputs());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("GVCFtyper: option --split_by_sample and --io_threads are mutually exclusive"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(out));
}

} // namespace
