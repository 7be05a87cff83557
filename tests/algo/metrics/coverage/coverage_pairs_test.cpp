// How CoverageMetrics counts mates that overlap, adapter read-through,
// deletions and reference N, on small hand-made SAM fixtures against a
// 2,000-base reference (the first 2,000 bases of examples/ref.fa's chrA with
// N at 0-based 1500-1509). Each read's bases are the reference's, with the
// changes a case lists.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CoverageRunUtil.h"

using namespace covtest;

namespace {

struct ReadSpec {
    std::string name;
    int flag;
    int pos; // 0-based
    std::string cigar;
    int mpos; // 0-based, -1 for none
    int tlen;
    int mapq = 60;
    std::map<int, char> changes = {}; // 0-based reference position -> base read there
};

struct Case {
    const char* what;
    std::vector<ReadSpec> reads;
    std::string algoArgs;
    std::map<int, int> depth; // 0-based position -> Total_Depth; -1: no row
};

class CoveragePairs : public testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
        std::string seq = readFasta(kEx + "ref.fa").at("chrA").substr(0, 2000);
        for (int p = 1500; p < 1510; ++p) seq[static_cast<size_t>(p)] = 'N';
        ref = seq;
        refPath = tmp.file("chrT.fa");
        std::string fa = ">chrT\n";
        for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
        testutil::writeFile(refPath, fa);
        sh("samtools faidx " + q(refPath));
    }

    std::string samLine(const ReadSpec& r) const
    {
        std::string seq;
        int p = r.pos;
        size_t at = 0;
        while (at < r.cigar.size()) {
            size_t used = 0;
            const int len = std::stoi(r.cigar.substr(at), &used);
            const char op = r.cigar[at + used];
            at += used + 1;
            for (int i = 0; i < len; ++i, ++p) {
                if (op != 'M') continue;
                auto change = r.changes.find(p);
                seq += change != r.changes.end() ? change->second : ref[static_cast<size_t>(p)];
            }
        }
        const std::string mate = r.mpos < 0 ? "*\t0" : "=\t" + std::to_string(r.mpos + 1);
        return r.name + "\t" + std::to_string(r.flag) + "\tchrT\t" + std::to_string(r.pos + 1) + "\t" +
               std::to_string(r.mapq) + "\t" + r.cigar + "\t" + mate + "\t" + std::to_string(r.tlen) + "\t" + seq +
               "\t" + std::string(seq.size(), 'I') + "\tRG:Z:r1\n";
    }

    // The per-locus rows of the case's reads.
    std::map<std::string, std::vector<std::string>> runCase(const Case& c, int index)
    {
        const std::string base = tmp.file("case" + std::to_string(index));
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrT\tLN:2000\n@RG\tID:r1\tSM:S1\tLB:l1\n";
        for (const ReadSpec& r : c.reads) sam += samLine(r);
        testutil::writeFile(base + ".sam", sam);
        sh("samtools sort -o " + q(base + ".bam") + " " + q(base + ".sam") + " 2>/dev/null && samtools index " +
           q(base + ".bam"));
        const Shell r = driver("-t 1 -r " + q(refPath) + " -i " + q(base + ".bam") + " --algo CoverageMetrics " +
                               c.algoArgs + " " + q(base + ".cov"));
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.out;
        return locusRows(base + ".cov");
    }

    testutil::TempDir tmp{"pel_cov_pairs"};
    std::string ref, refPath;
};

// A forward first mate at 100 and its reverse mate at 150, 100 bases each:
// they overlap on [150, 200).
std::vector<ReadSpec> overlapping(std::map<int, char> bChanges = {}, int aMapq = 60)
{
    return {{"p", 99, 100, "100M", 150, 150, aMapq}, {"p", 147, 150, "100M", 100, -150, 60, std::move(bChanges)}};
}

TEST_F(CoveragePairs, OverlapsAdapterDeletionsAndReferenceN)
{
    const std::map<int, char> differ = {{170, 'N'}};
    // Mates that start together; the second reads another base at 120.
    const std::vector<ReadSpec> sameStart = {{"s", 99, 100, "100M", 100, 100},
                                             {"s", 147, 100, "100M", 100, -100, 60, {{120, 'N'}}}};
    // Adapter read-through: a 80-base fragment read 150 bases from each end.
    const std::vector<ReadSpec> adapter = {{"a", 147, 230, "150M", 300, -80}, {"a", 99, 300, "150M", 230, 80}};
    // The same reads as a 120-base fragment: the forward read keeps all its
    // bases above 100; the reverse one (every negative length qualifies)
    // still starts at its mate.
    const std::vector<ReadSpec> longer = {{"l", 147, 270, "150M", 300, -120}, {"l", 99, 300, "150M", 270, 120}};
    // The first mate has a deletion inside the overlap.
    const std::vector<ReadSpec> mateDeletion = {{"d", 99, 100, "60M5D40M", 150, 150}, {"d", 147, 150, "100M", 100, -150}};
    const std::vector<ReadSpec> single = {{"x", 0, 600, "50M5D50M", -1, 0}};
    const std::vector<ReadSpec> overN = {{"n", 0, 1450, "100M", -1, 0}};
    const Case cases[] = {
        {"ct0 counts both mates", overlapping(), "", {{120, 1}, {170, 2}, {220, 1}, {99, 0}, {250, 0}}},
        {"ct1 counts the overlap once", overlapping(), "--count_type 1", {{120, 1}, {170, 1}, {199, 1}, {220, 1}}},
        {"ct2 counts agreeing bases once", overlapping(), "--count_type 2", {{120, 1}, {170, 1}, {220, 1}}},
        {"ct0 with a disagreeing base", overlapping(differ), "", {{170, 2}}},
        {"ct1 takes the first mate's base", overlapping(differ), "--count_type 1", {{170, 1}, {171, 1}}},
        {"ct2 drops disagreeing bases", overlapping(differ), "--count_type 2", {{169, 1}, {170, 0}, {171, 1}}},
        {"ct1 first mate out of bounds", overlapping({}, 10), "--count_type 1 --min_map_qual 20",
         {{120, 0}, {170, 0}, {220, 1}}},
        {"ct2 falls back on the second mate", overlapping({}, 10), "--count_type 2 --min_map_qual 20",
         {{120, 0}, {170, 1}, {220, 1}}},
        {"equal starts ct0", sameStart, "", {{120, 2}, {150, 2}}},
        {"equal starts ct1", sameStart, "--count_type 1", {{120, 1}, {150, 1}}},
        {"equal starts ct2 takes the first mate", sameStart, "--count_type 2", {{120, 1}, {150, 1}}},
        {"adapter tlen 80 ct0", adapter, "", {{250, 0}, {299, 0}, {300, 2}, {379, 2}, {380, 0}, {449, 0}}},
        {"adapter tlen 80 ct1", adapter, "--count_type 1", {{250, 0}, {300, 1}, {379, 1}, {380, 0}}},
        {"tlen 120 ct0", longer, "", {{280, 0}, {300, 2}, {419, 2}, {420, 1}, {449, 1}, {450, 0}}},
        {"tlen 120 ct1", longer, "--count_type 1", {{280, 0}, {300, 1}, {419, 1}, {449, 1}}},
        {"mate deletion ct1", mateDeletion, "--count_type 1", {{155, 1}, {162, 1}, {170, 1}}},
        {"mate deletion ct1 include_del", mateDeletion, "--count_type 1 --include_del", {{155, 1}, {162, 2}}},
        {"deletion", single, "", {{640, 1}, {652, 0}, {660, 1}}},
        {"deletion include_del", single, "--include_del", {{652, 1}}},
        {"deletion ignore_del_sites wins", single, "--include_del --ignore_del_sites", {{652, 0}}},
        {"reference N skipped", overN, "", {{1499, 1}, {1505, -1}, {1510, 1}}},
        {"reference N included", overN, "--include_ref_N", {{1505, 1}}},
    };
    int index = 0;
    for (const Case& c : cases) {
        const auto rows = runCase(c, index++);
        for (const auto& [pos, depth] : c.depth) {
            auto it = rows.find("chrT:" + std::to_string(pos + 1));
            if (depth < 0) {
                EXPECT_TRUE(it == rows.end()) << c.what << " at " << pos;
                continue;
            }
            ASSERT_TRUE(it != rows.end()) << c.what << " at " << pos;
            EXPECT_EQ(it->second.at(0), std::to_string(depth)) << c.what << " at " << pos;
        }
    }
}

// The base-count cells: an IUPAC code counts as N, a deletion in D, each
// item with its trailing space (none after D).
TEST_F(CoveragePairs, BaseCountCells)
{
    const std::vector<ReadSpec> reads = {{"x", 0, 600, "50M5D50M", -1, 0, 60, {{610, 'R'}}},
                                         {"y", 0, 605, "40M", -1, 0}};
    Case c{"counts", reads, "--print_base_counts", {}};
    auto rows = runCase(c, 100);
    std::map<char, int> n = {{'A', 0}, {'C', 0}, {'G', 0}, {'T', 0}, {'N', 1}};
    n[ref[610]] += 1;
    std::string expected;
    for (char b : std::string("ACGTN")) expected += std::string(1, b) + ":" + std::to_string(n[b]) + " ";
    EXPECT_EQ(rows.at("chrT:611"), (std::vector<std::string>{"2", "2.00", "2", expected}));
    c.algoArgs = "--print_base_counts --include_del";
    rows = runCase(c, 101);
    EXPECT_EQ(rows.at("chrT:653"), (std::vector<std::string>{"1", "1.00", "1", "A:0 C:0 G:0 T:0 N:0 D:1"}));
}

} // namespace
