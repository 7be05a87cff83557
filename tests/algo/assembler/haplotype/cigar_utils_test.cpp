#include "algo/assembler/haplotype/CigarUtils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string leftAligned(const char* cigar, const char* ref, const char* read, int refIndex, int readIndex, bool strict)
{
    Cigar out;
    leftAlignCigarSequentially(Cigar(cigar), ref, read, refIndex, readIndex, out, strict);
    return out.toString();
}

TEST(CigarUtils, LeftAlignCigarSequentially)
{
    struct Case {
        const char* ref;
        const char* read;
        const char* cigar;
        int refIndex, readIndex;
        bool strict;
        const char* want;
    };
    const Case cases[] = {
        {"TCACAG", "TCAG", "3M2D1M", 0, 0, false, "1M2D3M"},
        {"TAAG", "TAAAG", "3M1I1M", 0, 0, false, "1M1I3M"},
        {"TAAG", "TAAAG", "3M1I1M", 0, 0, true, "1M1I3M"},
        // The strict shift also needs the read to equal the reference.
        {"TCAG", "TAAAG", "3M1I1M", 0, 0, false, "1M1I3M"},
        {"TCAG", "TAAAG", "3M1I1M", 0, 0, true, "2M1I2M"},
        // Never further than the M before the indel.
        {"AAAC", "AAC", "2M1D1M", 0, 0, false, "1D3M"},
        // Groups that do not have the [M, indel] form stay.
        {"AAAAACCCCC", "GGAAAAAACCCCC", "2S5M1I5M", 0, 0, false, "2S5M1I5M"},
        {"ACGTCTCCGACGT", "ACGTCATGACGT", "5M2I3D5M", 0, 0, false, "5M2I3D5M"},
        {"ACGTC", "ACGTC", "2=3X", 0, 0, false, "2=3X"},
        // Offsets into longer sequences.
        {"GGTCACAG", "TCAG", "3M2D1M", 2, 0, false, "1M2D3M"},
        {"TAAG", "CCTAAAG", "3M1I1M", 0, 2, false, "1M1I3M"},
        // Later groups start where the earlier ones ended.
        {"TCACAGTCACAG", "TCAGTCAG", "3M2D4M2D1M", 0, 0, false, "1M2D4M2D3M"},
        {"", "", "", 0, 0, false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(leftAligned(c.cigar, c.ref, c.read, c.refIndex, c.readIndex, c.strict), c.want)
            << c.ref << " " << c.read << " " << c.cigar << (c.strict ? " strict" : "");

    // The output may be the input object.
    Cigar same("3M2D1M");
    leftAlignCigarSequentially(same, "TCACAG", "TCAG", 0, 0, same, false);
    EXPECT_EQ(same.toString(), "1M2D3M");
}

TEST(CigarUtils, TrimCigar)
{
    struct Case {
        const char* cigar;
        int start, end;
        const char* want;
    };
    const Case cases[] = {
        {"10M3D10M", 0, 10, "10M3D"},
        {"10M3D10M", 10, 20, "3D10M"},
        {"10M3D10M", 5, 15, "5M3D5M"},
        {"5S10M", 5, 15, "10M"},
        {"5S10M", 3, 8, "2S3M"},
        {"3M2I3M", 2, 6, "1M2I1M"},
        {"2D5M", 0, 5, "2D5M"},
        {"3D5M", 1, 5, "4M"},
        {"4M2H", 0, 4, "4M"}, // the walk ends before it reaches H
        {"4M", 4, 4, ""},
    };
    for (const Case& c : cases) {
        Cigar cig(c.cigar);
        trimCigar(cig, c.start, c.end);
        EXPECT_EQ(cig.toString(), c.want) << c.cigar << " [" << c.start << "," << c.end << ")";
    }
    EXPECT_TRUE(cigarHasSkip(Cigar("3M2N3M")));
    EXPECT_FALSE(cigarHasSkip(Cigar("3M2D3S")));
}

TEST(CigarUtilsDeathTest, TrimCigarRefusesOtherOperations)
{
    Cigar cig("3M2N3M");
    EXPECT_DEATH(trimCigar(cig, 0, 6), "algo/assembler/haplotype/CigarUtils: trimCigar: Assertion `0' failed");
}

TEST(CigarUtils, MapCigarToReference)
{
    struct Case {
        const char* read;
        const char* hap;
        int readStart;
        const char* want;
        int offset;
    };
    const Case cases[] = {
        {"8M", "10M5D10M", 10, "8M", 15},
        {"8M", "10M5D10M", 6, "4M5D4M", 6},
        {"6M", "10M3I10M", 8, "2M3I1M", 8},
        {"6M", "10M3I10M", 11, "2I4M", 10},
        // A read right after a haplotype deletion starts after it.
        {"4M", "5M3D5M", 5, "4M", 8},
        // Past the haplotype's end the read keeps its remaining length.
        {"8M", "10M", 5, "8M", 5},
        {"2D3M", "5M", 4, "3M", 6},
        // Beyond the haplotype: the read CIGAR as it is, placed base for base.
        {"4M1I2M", "10M2D", 12, "4M1I2M", 14},
        // Read deletions, insertions and clips.
        {"2D4M", "10M", 2, "4M", 4},
        {"2M2D2M", "10M", 1, "2M2D2M", 1},
        {"2M2I2M", "10M", 0, "2M2I2M", 0},
        {"3M2D3M", "4M2I4M", 1, "6M", 1},
        {"2S4M", "10M", 0, "2S4M", 0},
        {"4M", "2M2S", 0, "2M2I", 0},
        {"6M", "2M2N4M", 1, "6M", 1}, // N of the haplotype is passed over
        {"", "10M", 3, "", 3},
    };
    for (const Case& c : cases) {
        Cigar out;
        const int offset = mapCigarToReference(Cigar(c.read), Cigar(c.hap), out, c.readStart);
        EXPECT_EQ(out.toString(), c.want) << c.read << " on " << c.hap << " at " << c.readStart;
        EXPECT_EQ(offset, c.offset) << c.read << " on " << c.hap << " at " << c.readStart;
    }
    // Past the haplotype the output may be the read CIGAR itself.
    Cigar read("3M");
    EXPECT_EQ(mapCigarToReference(read, Cigar("4M"), read, 6), 6);
    EXPECT_EQ(read.toString(), "3M");
}

std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

std::string aligned(const std::string& ref, const std::string& path, bool* ok = nullptr)
{
    Cigar cig;
    const bool good = alignPathToReference(ref.data(), int32_t(ref.size()), path.data(), int32_t(path.size()), cig);
    if (ok) *ok = good;
    return good ? cig.toString() : "";
}

TEST(PathAlignment, SinglePaths)
{
    const std::string ref = randomBases(120, 7);
    struct Case {
        std::string path;
        const char* want; // empty: does not align
    };
    std::string snv = ref;
    snv[60] = snv[60] == 'A' ? 'C' : 'A';
    const Case cases[] = {
        {"", "120D"},
        {ref, "120M"},
        {snv, "120M"},
        {ref.substr(0, 115), "115M5D"},
        {ref.substr(0, 50) + ref.substr(53), "50M3D67M"},
        {ref.substr(0, 40) + "TTTTGGGG" + ref.substr(40), "40M8I80M"},
        // Ends that do not match the reference need a clip.
        {randomBases(400, 99) + ref, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(aligned(ref, c.path), c.want) << c.path;

    // Indels come back left-aligned.
    const std::string rep = "ACGTTGCA" "CAGCAGCAGCAG" "TTGACCTAGG";
    EXPECT_EQ(aligned(rep, "ACGTTGCA" "CAGCAGCAG" "TTGACCTAGG"), "8M3D19M");
    EXPECT_EQ(aligned(rep, "ACGTTGCA" "CAGCAGCAGCAGCAG" "TTGACCTAGG"), "8M3I22M");

    // Windows longer than a pool thread's stack.
    const std::string big = randomBases(3000000, 11);
    std::string bigPath = big;
    bigPath.erase(1500000, 2);
    EXPECT_EQ(aligned(big, bigPath).empty(), false);
}

TEST(PathAlignment, BatchesKeepInputOrderOnBothRoutes)
{
    const std::string ref = randomBases(150, 3);
    std::vector<std::string> texts;
    for (int i = 0; i < 16; ++i) {
        std::string p = ref;
        switch (i % 4) {
        case 0: p[10 + 8 * i] = p[10 + 8 * i] == 'G' ? 'T' : 'G'; break;
        case 1: p.erase(size_t(12 + 7 * i), size_t(1 + i % 3)); break;
        case 2: p.insert(size_t(15 + 6 * i), "CA"); break;
        case 3: p = p.substr(0, size_t(140 - i)); break;
        }
        texts.push_back(p);
    }
    texts[5] = randomBases(400, 5) + ref; // does not align
    texts[9] = texts[1];                  // identical paths
    for (size_t n : {size_t(15), size_t(16)}) {
        std::vector<PathBases> paths;
        for (size_t i = 0; i < n; ++i) paths.push_back(PathBases{texts[i].data(), int32_t(texts[i].size())});
        const std::vector<Cigar> cigars = alignPathsToReference(ref.data(), int32_t(ref.size()), paths);
        ASSERT_EQ(cigars.size(), n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(cigars[i].toString(), aligned(ref, texts[i])) << n << " paths, path " << i;
            if (!cigars[i].empty()) {
                EXPECT_EQ(cigars[i].getReferenceLength(), ref.size());
                EXPECT_EQ(cigars[i].getReadLength(), texts[i].size());
            }
        }
        EXPECT_TRUE(cigars[5].empty());
    }
}

} // namespace
