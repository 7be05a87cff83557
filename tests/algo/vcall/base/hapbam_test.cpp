// The haplotype debug BAM: the merge of shard parts that share the regions
// around their edge, the record queue and its flush point, haplotype and
// clipped-read records, and the mapping quality of realigned reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/BamHeaderOut.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

using testutil::TempDir;

// F_OK asks only whether the path exists, so a file without read permission counts as present too.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The order of the contigs sets the tids used by the tests: chrA is 0 and chrB is 1.
OutputHeaderSpec twoContigs()
{
    OutputHeaderSpec spec;
    spec.contigs = {Contig{"chrA", 0, 100000}, Contig{"chrB", 0, 50000}};
    return spec;
}

// A record named `name` at tid:pos with a 10M CIGAR and the region tag of
// [start, end).
bam1_t* record(const char* name, int tid, int pos, uint32_t start, uint32_t end, int flag = 0)
{
    // The record starts zeroed, with no data buffer of its own yet. It is handed on to queue() by
    // the tests, which do not destroy it themselves.
    auto* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    // BAM packs an operation as length << 4 | code, and M is code 0, so this is 10M. It has to
    // agree with the end at pos + 10 and the ten bases below.
    const uint32_t cigar = 10u << 4;
    EXPECT_EQ(bam_build(b, name, int(std::strlen(name)), flag, tid, pos, pos + 10, 30, 1, &cigar, -1, -1, 0, 10,
                        "ACGTACGTAC", nullptr, 0, nullptr),
              0);
    // For [990, 1200) this gives "A990_1200_H0". The region in the tag is independent of pos,
    // which lets a test place a record outside the region it belongs to.
    const std::string zh = 'A' + std::to_string(start) + "_" + std::to_string(end) + "_H0";
    // The length includes the terminating NUL, which is part of a Z tag's value in BAM.
    bam_append_tag(b, "ZH", 'Z', int(zh.size() + 1), reinterpret_cast<const uint8_t*>(zh.c_str()));
    return b;
}

// "name@tid:pos" of every record of a BAM, in file order.
std::vector<std::string> contents(const std::string& path)
{
    std::vector<std::string> out;
    std::unique_ptr<BAMHandle> in = openBamHandle(path, nullptr, false);
    EXPECT_EQ(in->readHeader(), 0);
    bam1_t* b = nullptr;
    // The same record is passed to each read, so name and place are copied into a string before
    // the next read overwrites them. It is destroyed once, after the loop.
    while (in->read(&b) > 0)
        out.push_back(std::string(bam_qname(b)) + "@" + std::to_string(b->tid) + ":" + std::to_string(b->pos));
    if (b) bam_destroy(b);
    (void)in->close();
    return out;
}

// A part written by an engine copy.
std::string part(const HapBamWriter& algo, const TempDir& d, const std::string& name, std::vector<bam1_t*> records)
{
    // Built from a pointer to the main writer, the copy writes to a file of its own. It is closed
    // before the path is returned, so merge() gets a complete BAM.
    HapBamWriter copy(&algo);
    const std::string path = d.file(name);
    copy.open(path);
    for (bam1_t* b : records) copy.queue(b);
    copy.close();
    return path;
}

TEST(HapBamWriter, MergeKeepsEachRegionOnce)
{
    // Shard parts are merged in shard order, and a region found in two parts must come out once.
    // Eleven records go in; five are expected, as the second HAPLOTYPE, r1 and b and the late
    // record are dropped.
    TempDir d("hapbam_merge");
    HapBamWriter algo(twoContigs(), {});
    const std::string out = d.file("out.bam");
    algo.open(out);
    // Both shards genotyped [990, 1200) around the edge at 1000; the second
    // part also holds a late record of it, after a region of its own.
    const std::string p1 = part(algo, d, "p1.bam",
                                {record("a", 0, 500, 500, 700), record("HAPLOTYPE", 0, 990, 990, 1200),
                                 record("r1", 0, 1010, 990, 1200)});
    const std::string p2 = part(algo, d, "p2.bam",
                                {record("HAPLOTYPE", 0, 990, 990, 1200), record("r1", 0, 1010, 990, 1200),
                                 record("b", 0, 1300, 1300, 1500), record("late", 0, 1350, 990, 1200)});
    // An empty part changes nothing; the next part's copy of [1300, 1500) is
    // still dropped, while another contig's records are written.
    const std::string p3 = part(algo, d, "p3.bam", {});
    // c starts at 100, far below the 1300 already reached on chrA. It must still be written, so
    // positions may only be compared within one contig.
    const std::string p4 =
        part(algo, d, "p4.bam", {record("b", 0, 1300, 1300, 1500), record("c", 1, 100, 100, 300)});
    for (const std::string& p : {p1, p2, p3, p4}) algo.merge(p);
    algo.close();
    EXPECT_EQ(contents(out), (std::vector<std::string>{"a@0:500", "HAPLOTYPE@0:990", "r1@0:1010", "b@0:1300",
                                                        "c@1:100"}));
    // Merging consumes the parts: their files are gone afterwards, the empty one's included.
    for (const std::string& p : {p1, p2, p3, p4}) EXPECT_FALSE(exists(p)) << p;
    EXPECT_TRUE(exists(out + ".bai"));
    if (testutil::haveTool("samtools")) {
        int st = 0;
        testutil::run("samtools quickcheck " + testutil::shq(out), &st);
        EXPECT_EQ(st, 0);
    }
}

// Parts of many blocks, written and merged with and without a pool (the
// merged file is compressed and the parts inflated on it): the same
// records, an index, and a file samtools accepts.
TEST(HapBamWriter, MergeOnAPool)
{
    std::vector<std::vector<std::string>> merged;
    // With 0 workers the writer still gets a pool, but one without threads, so the work has to
    // finish without any worker's help.
    for (const int workers : {0, 3}) {
        SCOPED_TRACE(workers);
        TempDir d("hapbam_pool");
        thread_coop pool;
        for (int i = 0; i < workers; ++i) pool.add_thread([] {});
        {
            // The writer lives in an inner scope, so it is destroyed before pool.join() ends the
            // threads it may use.
            HapBamWriter algo(twoContigs(), {});
            const std::string out = d.file("out.bam");
            algo.open(out, &pool);
            // Each part repeats the last region of the one before it.
            std::vector<std::string> parts;
            for (int p = 0; p < 3; ++p) {
                std::vector<bam1_t*> records;
                const int first = p * 20000;
                // Parts after the first start 1000 bases early, which is exactly one region. Part
                // 1 runs from 19000 to 40000 and repeats [19000, 20000); max() keeps part 0 from
                // starting at -1000.
                for (int pos = std::max(first - 1000, 0); pos < first + 20000; pos += 5) {
                    // Integer division rounds down to the region's start: 19995 gives 19000 and so
                    // the region [19000, 20000).
                    const uint32_t start = uint32_t(pos / 1000 * 1000);
                    records.push_back(record(('r' + std::to_string(pos)).c_str(), 0, pos, start, start + 1000));
                }
                parts.push_back(part(algo, d, 'p' + std::to_string(p) + ".bam", records));
            }
            for (const std::string& p : parts) algo.merge(p);
            algo.close();
            merged.push_back(contents(out));
            // Part 0 holds 20000 / 5 = 4000 records, the others 4200 each. The 200 repeated ones
            // are dropped from both, which leaves 3 * 4000.
            EXPECT_EQ(merged.back().size(), 12000u);
            EXPECT_TRUE(exists(out + ".bai"));
            if (testutil::haveTool("samtools")) {
                int st = 0;
                testutil::run("samtools quickcheck " + testutil::shq(out) + " && samtools idxstats " + testutil::shq(out) +
                                  " >/dev/null",
                              &st);
                EXPECT_EQ(st, 0);
            }
        }
        pool.join();
    }
    // The vectors are compared in file order, so threads may not change the sequence of records
    // either.
    EXPECT_EQ(merged[0], merged[1]);
}

TEST(HapBamWriter, QueueOrderAndFlushPoint)
{
    TempDir d("hapbam_queue");
    HapBamWriter algo(twoContigs(), {});
    HapBamWriter copy(&algo);
    const std::string path = d.file("part.bam");
    copy.open(path);
    copy.queue(record("r500", 0, 500, 0, 0));
    // A flush point promises that nothing below it will follow. Were r500 written here, r400,
    // queued next, would land behind it and the file would no longer be sorted.
    copy.flush(500); // not below 500: stays queued
    copy.queue(record("r400", 0, 400, 0, 0));
    copy.flush(501);
    // Same place: forward before reverse, then name, then flag.
    copy.queue(record("z", 0, 600, 0, 0, BAM_FREVERSE));
    copy.queue(record("y", 0, 600, 0, 0, 0x80));
    copy.queue(record("y", 0, 600, 0, 0, 0x40));
    copy.queue(record("x", 1, 10, 0, 0));
    copy.queue(record("b", 0, 600, 0, 0, BAM_FREVERSE));
    // No flush covers the records at 600 or on chrB, so close() has to write what is still queued.
    // x comes last in spite of its position 10, because the contig is compared first.
    copy.close();
    EXPECT_EQ(contents(path), (std::vector<std::string>{"r400@0:400", "r500@0:500", "y@0:600", "y@0:600",
                                                         "b@0:600", "z@0:600", "x@1:10"}));
}

TEST(HapBamWriter, HaplotypeRecord)
{
    Haplotype hap;
    const std::string bases = "ACGTAACGTT";
    // The haplotype is given a bare pointer into the string, so bases must outlive it.
    hap.bases = bases.data();
    hap.length = bases.size();
    hap.loc = GenomeLoc{1200, 1208, "chrA"};
    hap.cigar.append(0, 4);
    hap.cigar.append(1, 2);
    hap.cigar.append(0, 4);
    ReadGroup rg;
    rg.id = "L1";
    // The template read supplies the contig ids. Its name and read group do not reach the record:
    // the name becomes HAPLOTYPE and there is no RG tag.
    Read templ;
    templ.tid = 0;
    templ.mtid = 1;
    templ.source = &rg;
    templ.qname = "read7";
    HapRead read(hap, templ);
    bam1_t b{};
    encodeWithReadGroup(read, &b);
    EXPECT_STREQ(bam_qname(&b), "HAPLOTYPE");
    EXPECT_EQ(b.flag, 64);
    EXPECT_EQ(b.mapq, 60);
    EXPECT_EQ(b.pos, 1200);
    EXPECT_EQ(b.mpos, 1200);
    EXPECT_EQ(b.tid, 0);
    EXPECT_EQ(b.mtid, 1);
    EXPECT_EQ(b.isize, 0);
    EXPECT_EQ(cigarToString(b.n_cigar, bam_cigar(&b)), "4M2I4M");
    // The ten bases cover only eight of the reference, as the 2I consumes none: 1200 + 4 + 4 =
    // 1208.
    EXPECT_EQ(b.end, 1208);
    const uint8_t* q = bam_qual(&b);
    for (int i = 0; i < b.l_qseq; ++i) EXPECT_EQ(q[i], 40);
    EXPECT_EQ(bam_find_tag(&b, "RG"), nullptr);
    // The struct is on the stack, so only its data buffer is freed.
    std::free(b.data);
}

TEST(HapBamWriter, ClippedReadCopies)
{
    // qstart and qend cut the read's bases, rstart and rend the reference. In the first case the
    // alignment starts at query 5 = 100, so query 2 lies at 97. With rstart 97 the three remaining
    // clipped bases become matches, giving 23M; with rstart 100 they stay 3S.
    struct Case {
        const char* name;
        int pos;
        const char* cigar;
        int qstart, qend;
        uint32_t rstart, rend;
        bool endInsertion;
        const char* expected;
        int expectedPos;
    };
    const std::vector<Case> cases = {
        {"soft clip inside the range becomes aligned", 100, "5S20M3I10M2S", 2, 38, 97, 130, true, "23M3I10M", 97},
        {"soft clip outside the range stays clipped", 100, "5S20M3I10M2S", 2, 38, 100, 130, true, "3S20M3I10M", 100},
        {"end insertion becomes a soft clip", 100, "10M4I", 0, 14, 100, 110, true, "10M4S", 100},
        {"end insertion kept without the flag", 100, "10M4I", 0, 14, 100, 110, false, "10M4I", 100},
        {"a deletion at the cut is dropped", 100, "5M3D10M", 5, 15, 108, 118, true, "10M", 108},
        {"a deletion inside is kept", 100, "5M3D10M", 2, 12, 102, 115, true, "3M3D7M", 102},
        {"leading deletion moves the start", 100, "2D5M1I", 0, 6, 102, 107, true, "5M1S", 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> ops;
        for (const char* p = c.cigar; *p;) {
            char* end = nullptr;
            const long n = std::strtol(p, &end, 10);
            const char* letters = "MIDNSHP=X";
            // The index of a letter in this string is its BAM operation code, so the order of the
            // letters matters.
            ops.push_back(uint32_t(n) << 4 | uint32_t(std::strchr(letters, *end) - letters));
            p = end + 1;
        }
        std::vector<char> bases(64, 'A'), quals(64, 30);
        // Neighbouring bases differ, so the check of the first base below notices a start that is
        // off by one.
        for (size_t i = 0; i < bases.size(); ++i) bases[i] = "ACGT"[i % 4];
        Read read;
        read.pos = c.pos;
        read.cigar = ops.data();
        read.n_cigar = int32_t(ops.size());
        read.l_qseq = 0;
        // Only operations that consume query bases add to the length: 5S20M3I10M2S is 40 bases,
        // while the 3D in 5M3D10M adds nothing.
        for (uint32_t e : ops)
            if (std::strchr("MIS=X", "MIDNSHP=X"[e & 0xf])) read.l_qseq += int32_t(e >> 4);
        read.bases = bases.data();
        read.quals = quals.data();
        RealignedRead copy(c.endInsertion, read, c.qstart, c.qend, c.rstart, c.rend);
        EXPECT_EQ(copy.cigarString(), c.expected);
        EXPECT_EQ(copy.pos, c.expectedPos);
        EXPECT_EQ(copy.haplotype, -1);
        EXPECT_EQ(copy.l_qseq, c.qend - c.qstart);
        EXPECT_EQ(copy.getBases()[0], bases[size_t(c.qstart)]);
    }
}

TEST(HapBamWriter, RealignedReads)
{
    // The bases outside the clip become soft clips, two on each side, and an end insertion joins
    // them if the flag is set. For 2D5M1I the deletion moves the start to 102, 5M ends at 107, and
    // the insertion with the two bases behind it makes 3S.
    struct Case {
        const char* name;
        const char* alignment;
        bool endInsertion;
        const char* expected;
        int pos, end;
    };
    // The clip is query [2, 8) of a 10-base read, realigned at 100.
    const std::vector<Case> cases = {
        {"leading deletion and trailing insertion", "2D5M1I", true, "2S5M3S", 102, 107},
        {"without the flag the insertion stays", "2D5M1I", false, "2S5M1I2S", 102, 107},
        {"leading insertion", "1I5M", true, "3S5M2S", 100, 105},
        {"inner deletion counts in the end", "3M2D3M", true, "2S3M2D3M2S", 100, 108},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cigar alignment;
        for (const char* p = c.alignment; *p;) {
            char* end = nullptr;
            const long n = std::strtol(p, &end, 10);
            alignment.append(uint32_t(std::strchr("MIDNSHP=X", *end) - "MIDNSHP=X"), uint64_t(n));
            p = end + 1;
        }
        Read read;
        // The length alone is needed for the trailing clip: 10 - 8 = 2 bases.
        read.l_qseq = 10;
        RealignedRead r(read, 100, alignment, 2, 8, 3, c.endInsertion);
        EXPECT_EQ(r.cigarString(), c.expected);
        EXPECT_EQ(r.pos, c.pos);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.haplotype, 3);
    }
}

TEST(HapBamWriter, DebugMappingQuality)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> row;
        int expected;
    };
    // The rows are log10 likelihoods and the result is phred-scaled: (-1.0 - -4.5) * 10 = 35. The
    // value is capped at 254, which is also the answer when there is no second haplotype to
    // compare with.
    const std::vector<Case> cases = {
        {"best minus second best", {-4.5, -1.0, -9.0}, 35},
        {"a tie", {-2.0, -2.0}, 0},
        {"one haplotype", {-3.0}, 254},
        {"far apart", {-1.0, -100.0}, 254},
        {"rejected by the model", {nan, 0.0}, 0},
        {"excluded: keeps its own", {-nan, 0.0}, 17},
    };
    // The last two cases differ only in the sign bit of the NaN, which ordinary comparisons cannot
    // see. A positive one gives 0, a negative one returns the read's own quality, 17 here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(debugMappingQuality(c.row.data(), c.row.size(), 17), c.expected);
    }
}

} // namespace
