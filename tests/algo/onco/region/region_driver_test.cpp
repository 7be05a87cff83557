// The region driver of the tumour-normal caller: which regions a shard
// takes, the padded window, and what genotyping is handed (through a hook
// that records it), with and without diagnostics and the debug BAM.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../OncoRunFixture.h"
#include "algo/onco/region/RegionDriver.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/Read.h"

namespace {

using oncotest::OncoRun;
using oncotest::SamRead;
using testutil::shq;

// Regions and shard are half-open, so a region ending at 1000 lies outside [1000, 2000) and one
// ending at 1001 is in. A region starting at 2000 belongs to the shard only if the previous region
// was not empty, began before 2000 and reached it: 1900-2000 qualifies, while 1900-1990 and
// 2000-2000 do not.
TEST(RegionDriver, ShardMembership)
{
    struct Case {
        const char* name;
        // lastStart and lastEnd describe the region that came just before; they decide the outcome
        // for regions that start at the shard end.
        uint32_t start, end, lastStart, lastEnd;
        bool expected;
    };
    // The shard is [1000, 2000).
    const std::vector<Case> cases = {
        {"ends at the shard start", 900, 1000, 1000, 1000, false},
        {"crosses the shard start", 900, 1001, 1000, 1000, true},
        {"inside", 1500, 1600, 1000, 1000, true},
        {"starts at the shard end after a region reaching it", 2000, 2100, 1900, 2000, true},
        {"starts at the shard end, nothing reaching it", 2000, 2100, 1900, 1990, false},
        {"after an empty last region", 2000, 2100, 2000, 2000, false},
        {"the last region started at the end itself", 2100, 2200, 2000, 2100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onco::regionInShard(Locus{"c1", c.start, c.end}, 1000, 2000, c.lastStart, c.lastEnd), c.expected);
    }
}

// The padding is 100 bases on both sides, cut to the contig. 50-150 would become -50 to 250 and is
// cut to 0-250; 2800-2970 would become 2700-3070 and is cut to 2700-3000.
TEST(RegionDriver, PaddedWindow)
{
    const Locus a = onco::paddedWindow(Locus{"c1", 50, 150}, 3000);
    EXPECT_EQ(a.start, 0u);
    EXPECT_EQ(a.end, 250u);
    const Locus b = onco::paddedWindow(Locus{"c1", 2800, 2970}, 3000);
    EXPECT_EQ(b.start, 2700u);
    EXPECT_EQ(b.end, 3000u);
}

// 12 of 25 tumour reads with an ALT at 1000, 12 normal reads.
std::vector<SamRead> siteReads(const OncoRun& run)
{
    std::vector<SamRead> sam;
    for (int i = 0; i < 25; ++i) {
        // Starts cycle through 960, 962 up to 978, so with 80 bases each tumour read covers
        // position 1000.
        SamRead r = run.refRead('t' + std::to_string(i), 960 + 2 * (i % 10), 80, 30);
        // The index is the distance from the read's start to 1000. Read 3 starts at 966 and gets
        // the ALT in base 34; over the cycle the index runs from 40 down to 22.
        if (i < 12) r.seq[size_t(1000 - (960 + 2 * (i % 10)))] = run.altAt(1000);
        sam.push_back(r);
    }
    // The normal reads start at 960 to 982, so they cover 1000 as well and show the reference base
    // there. With the 25 tumour reads this makes the 37 that later tests count.
    for (int i = 0; i < 12; ++i) sam.push_back(run.refRead('n' + std::to_string(i), 960 + 2 * i, 80, 30, "normal"));
    return sam;
}

// Everything genotyping was handed, as text.
std::string describe(const onco::RegionCall& call)
{
    // The text is what runs are compared by, so a field left out here is a difference that no test
    // would notice.
    std::ostringstream o;
    o << call.trimmed.start << "-" << call.trimmed.end << " alleles " << call.alleles->size() << " clips "
      << call.clips->size() << "\n";
    for (const auto& [pos, list] : *call.events)
        for (const onco::GivenAllele& e : list)
            o << " e" << pos << ":" << e.haplotypeIndex << ":" << std::string(e.ref ? e.ref : "", size_t(e.refLen))
              << ">" << std::string(e.alt ? e.alt : "", size_t(e.altLen)) << "\n";
    // The matrix is stored by clip, with one column per allele: the value of clip r and allele a
    // is at r * n + a.
    const size_t n = call.alleles->size();
    for (size_t r = 0; r < call.clips->size(); ++r) {
        const ReadClip& c = (*call.clips)[r];
        o << " " << c.read->qname << " " << c.rstart << " " << c.read->cigarString() << " " << (*call.status)[r];
        for (size_t a = 0; a < n; ++a) {
            const double v = (*call.matrix)[r * n + a];
            o << " " << (std::isnan(v) ? -999.0 : std::round(v * 1000) / 1000);
        }
        o << "\n";
    }
    return o.str();
}

// Runs one shard over the whole 3000 bases of the contig and returns the descriptions of its
// regions, joined in the order in which genotyping was called.
std::string runRegions(OncoRun& run)
{
    std::string calls;
    // The hook refers to the local string, so it must not fire after this function has returned; a
    // further run has to install its own.
    run.engine->road.genotype = [&](onco::RegionCall& call) { calls += describe(call); };
    // The three calls belong together: the shard is opened, its range executed, and then closed
    // before the collected text is returned.
    run.beginShard(0, 3000);
    run.engine->exec(0, 3000);
    run.endShard();
    return calls;
}

// The SNV must arrive as an event of haplotype 1 at the 0-based position 1000, next to two alleles
// and the full 25 + 12 = 37 clips.
TEST(RegionDriver, GenotypingGetsTheRegion)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    OncoRun run;
    run.start(siteReads(run), {});
    const std::string calls = runRegions(run);
    ASSERT_FALSE(calls.empty());
    const std::string snv = std::string(1, run.c1[1000]) + ">" + std::string(1, run.altAt(1000));
    EXPECT_NE(calls.find(" e1000:1:" + snv), std::string::npos) << calls;
    EXPECT_NE(calls.find("alleles 2 clips 37"), std::string::npos) << calls;
}

// Runs the same reads without and with debug loci and demands identical text for genotyping, while
// the trace on stderr must appear.
TEST(RegionDriver, DiagnosticsChangeNothing)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    std::string plain;
    // The null entry has to come first because its result is the baseline for the others. The cast
    // lets the list be deduced as one of const char*.
    for (const char* dbgloc : {(const char*)nullptr, "*#1", "c1:900-1100#63"}) {
        OncoRun run;
        run.start(siteReads(run), {});
        // The setting is made through the class and not through this run, so it outlives the run
        // unless it is cleared.
        VUdizivodava2::parseDebugLoci(dbgloc);
        testing::internal::CaptureStderr();
        const std::string calls = runRegions(run);
        const std::string trace = testing::internal::GetCapturedStderr();
        // Clears the loci before the checks, as an assertion that returns early would otherwise
        // leave them set for the tests that follow.
        VUdizivodava2::parseDebugLoci(nullptr);
        if (!dbgloc) {
            plain = calls;
            // Two empty results would compare equal, so an empty baseline has to stop the test.
            ASSERT_FALSE(plain.empty());
            continue;
        }
        EXPECT_EQ(calls, plain) << dbgloc;
        EXPECT_NE(trace.find("@c1:"), std::string::npos) << dbgloc;
        // The read lists and the table starting with REF are demanded for the #63 entry alone; for
        // the other one the locus line is enough.
        if (std::string(dbgloc).find("#63") != std::string::npos) {
            EXPECT_NE(trace.find("c reads before phmm\n"), std::string::npos);
            EXPECT_NE(trace.find("c reads after filtering:\n"), std::string::npos);
            EXPECT_NE(trace.find("\nREF\t"), std::string::npos);
        }
    }
}

// Ten runs, five chunk sizes by two thread counts, must describe their regions identically. The
// sizes include one far above the 37 clips, single clips, an uneven split, zero and a negative
// number.
TEST(RegionDriver, LikelihoodsDoNotDependOnChunksOrThreads)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    std::string first;
    for (int64_t chunk : {int64_t(1000), int64_t(1), int64_t(5), int64_t(0), int64_t(-3)}) {
        for (int threads : {0, 3}) {
            OncoRun run;
            run.start(siteReads(run), {});
            // Declared after the run and therefore destroyed before it; the explicit join further
            // down ends the threads before the results are compared.
            thread_coop pool;
            for (int i = 0; i < threads; ++i) pool.add_thread([] {});
            // With no threads the driver gets a null pool, which exercises the path without a pool
            // rather than a pool that is empty.
            run.engine->road.pool = threads ? &pool : nullptr;
            run.engine->road.phmmChunkSize = chunk;
            const std::string calls = runRegions(run);
            pool.join();
            // The first combination, chunk 1000 without threads, sets the text that the other nine
            // are held against.
            if (first.empty()) first = calls;
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls, first) << "chunk " << chunk << " threads " << threads;
        }
    }
}

// Reads the BAM back through samtools, so what is checked is the finished file and not the
// driver's own records.
TEST(RegionDriver, DebugBam)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    OncoRun run;
    const std::string bam = run.dir.file("hap.bam");
    run.start(siteReads(run), {"--bam_output", bam});
    runRegions(run);
    // The BAM is opened only after finish, once the algo has had its chance to complete its
    // outputs.
    run.algo->finish();
    int st = 0;
    testutil::run("samtools quickcheck " + shq(bam), &st);
    EXPECT_EQ(st, 0);
    const std::string sam = testutil::run("samtools view " + shq(bam), &st);
    ASSERT_EQ(st, 0);
    std::istringstream lines(sam);
    std::string line;
    size_t haplotypes = 0, reads = 0;
    // Starts below the smallest possible position, so the first record passes the order check.
    int64_t lastPos = -1;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        // SAM has 11 mandatory columns; a twelfth means that the record carries at least one tag.
        ASSERT_GE(f.size(), 12u) << line;
        const int64_t pos = std::stoll(f[3]);
        // Only positions are compared, not contig names, so the check holds as long as the records
        // stay on one contig.
        EXPECT_GE(pos, lastPos) << "sorted";
        lastPos = pos;
        EXPECT_NE(line.find("\tZH:Z:A"), std::string::npos) << line;
        // Haplotype records share the file with the reads and are told apart by this name. They
        // must carry ZH, but are exempt from the ZR, RG and CIGAR checks below.
        if (f[0] == "HAPLOTYPE") {
            ++haplotypes;
            continue;
        }
        ++reads;
        EXPECT_NE(line.find("\tZR:Z:A"), std::string::npos) << line;
        EXPECT_NE(line.find("\tRG:Z:"), std::string::npos) << line;
        // The CIGAR holds exactly the record's bases.
        size_t consumed = 0, n = 0;
        // The digits build up the length of the next operation, and the letter after them uses it
        // up: "5H90M5H" gives 90, because H takes no bases of the record.
        for (char ch : f[5]) {
            if (std::isdigit(static_cast<unsigned char>(ch))) {
                n = n * 10 + size_t(ch - '0');
                continue;
            }
            // These are the operations that consume bases of the read; D, N, H and P add nothing
            // to the sum.
            if (std::strchr("MIS=X", ch)) consumed += n;
            // The length is reset after operations that were not counted too, or their digits
            // would run into the next number.
            n = 0;
        }
        EXPECT_EQ(consumed, f[9].size()) << line;
    }
    EXPECT_GE(haplotypes, 2u);
    // Each of the 25 tumour and 12 normal reads must be written once; a dropped or doubled read
    // changes the count.
    EXPECT_EQ(reads, 37u);
}

// A given SNV that no read carries: the region is active for it, the SNV is
// spliced into the reference haplotype and genotyping sees it as an event.
TEST(RegionDriver, GivenAlleleBecomesAHaplotype)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "samtools/tabix missing";
    OncoRun run;
    const std::string vcf = run.dir.file("given.vcf");
    const char alt = run.altAt(1500);
    // VCF positions count from 1, so 1501 is the 0-based 1500 used elsewhere in the test. The
    // second ALT, "*", travels along to show that it does not disturb the SNV beside it.
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "c1\t1501\t.\t" + std::string(1, run.c1[1500]) + "\t" + std::string(1, alt) +
                                 ",*\t.\tPASS\t.\n");
    int st = 0;
    // tabix needs a bgzip file, hence the order; bgzip replaces given.vcf with given.vcf.gz, which
    // is the name passed to the run.
    testutil::run("bgzip -f " + shq(vcf) + " && tabix -p vcf " + shq(vcf + ".gz"), &st);
    ASSERT_EQ(st, 0);
    std::vector<SamRead> sam;
    // The starts run from 1440 to 1535 in steps of 5. The first 13 reads, up to the one starting
    // at 1500, cover the site, and they carry the reference base.
    for (int i = 0; i < 20; ++i) sam.push_back(run.refRead('r' + std::to_string(i), 1440 + 5 * i, 80, 30));
    run.start(sam, {"--given", vcf + ".gz"});
    const std::string calls = runRegions(run);
    // The spliced haplotype may come before the reference after trimming.
    const std::string snv = ':' + std::string(1, run.c1[1500]) + ">" + std::string(1, alt) + "\n";
    // The line break at the end of snv makes the match stop after one ALT base, so a longer allele
    // beginning with the same base would not pass.
    EXPECT_TRUE(calls.find(" e1500:0" + snv) != std::string::npos || calls.find(" e1500:1" + snv) != std::string::npos)
        << calls;
}

// Outputs the run cannot make, and a given VCF without index: a message,
// a non-zero status, and neither the VCF nor the BAM left behind.
TEST(RegionDriver, BadInputs)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("bgzip")) GTEST_SKIP() << "samtools/bgzip missing";
    OncoRun run;
    // Sets the run up with the site reads before the separate driver process is pointed at ref.fa
    // and in.bam in the same folder.
    run.start(siteReads(run), {});
    const std::string given = run.dir.file("given.vcf.gz");
    testutil::writeFile(run.dir.file("given.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                                                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                   "c1\t1001\t.\tA\tC\t.\tPASS\t.\n");
    int st = 0;
    // Compressed but deliberately not indexed, which is what the second case depends on.
    testutil::run("bgzip -f " + shq(run.dir.file("given.vcf")), &st);
    ASSERT_EQ(st, 0);
    const std::string out = run.dir.file("run.vcf.gz"), bam = run.dir.file("hap.bam");
    struct Case {
        const char* name;
        std::string args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"unwritable BAM folder", "--bam_output " + shq(run.dir.file("no/such/dir/hap.bam")), "hap.bam"},
        {"given VCF without index", "--given " + shq(given) + " --bam_output " + shq(bam), "given.vcf.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of the redirections matters: stderr is first sent to the captured output and
        // stdout is then discarded. The other way round both would be discarded and err would be
        // empty.
        const std::string err = testutil::run(std::string(PEL_DRIVER_PATH) + " -r " + shq(run.dir.file("ref.fa")) +
                                                  " -i " + shq(run.dir.file("in.bam")) +
                                                  " --algo VUdizivodava2 --tumor_sample T1 --normal_sample N1 " +
                                                  c.args + " " + shq(out) + " 2>&1 >/dev/null",
                                              &st);
        EXPECT_NE(st, 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Covers the index and stats files next to the outputs. The paths must not exist after
        // either case, so a file left by the first would also fail the second.
        for (const std::string& f : {out, out + ".tbi", out + ".stats", bam, bam + ".bai"})
            EXPECT_FALSE(std::ifstream(f).good()) << f;
    }
}

} // namespace
