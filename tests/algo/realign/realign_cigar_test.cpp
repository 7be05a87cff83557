// Left alignment of a single indel, placing reads on a consensus, and the
// records of realigned reads (OC, OP, NM, no MD), on hand-made reads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RealignFixtures.h"
#include "algo/realign/AlignedRead.h"
#include "algo/realign/Consensus.h"
#include "algo/realign/RealignCigar.h"

using namespace realigntest;

namespace {

struct LeftAlignCase {
    const char* ref;
    const char* seq;
    const char* cigar;
    int32_t refOffset;
    int32_t seqOffset;
    const char* expected;
};

TEST(LeftAlignIndel, Cases)
{
    const LeftAlignCase cases[] = {
        {"TTCACACAGG", "TTCACACACAGG", "8M2I2M", 0, 0, "2M2I8M"},        // insertion in a CA repeat
        {"ATTTTG", "ATTTG", "4M1D1M", 0, 0, "1M1D4M"},                   // deletion in a T run
        {"GGTTCACACAGG", "TTCACACACAGG", "8M2I2M", 2, 0, "2M2I8M"},      // window before the read
        {"AAAAC", "AAAAAC", "3M1I2M", 0, 0, "1I5M"},                     // the whole leading M shifts
        {"ACGTACGTAC", "ACGAGTACGT", "3M1I2M1D4M", 0, 0, "3M1I2M1D4M"}, // two indels: unchanged
        {"AAAAAAAAAA", "GAAAAAAA", "1S2M1I4M", 0, 0, "1S2M1I4M"},       // a clip before the indel
        {"ACGTTGCA", "ACGTTGCA", "8M", 0, 0, "8M"},                      // no indel
        {"ACGTAAAG", "ACGTAAG", "6M1D1M", 0, 0, "4M1D3M"},               // stops at the run's start
    };
    for (const LeftAlignCase& c : cases) {
        std::vector<uint32_t> out;
        leftAlignIndel(parseCigar(c.cigar), c.ref, c.seq, c.refOffset, c.seqOffset, out);
        EXPECT_EQ(cigarText(out), c.expected) << c.ref << " " << c.seq << " " << c.cigar;
    }
}

struct UpdateCase {
    const char* consensus;  // CIGAR of the consensus (start 0)
    const char* readCigar;  // the read's own CIGAR (gives its clips and length)
    int32_t index;          // start index of the read in the consensus
    bool ok;
    int32_t newStart;       // -1: unset
    const char* newCigar;
};

TEST(UpdateRead, Cases)
{
    constexpr int32_t w = 1000;
    const UpdateCase cases[] = {
        {"10M2I10M", "5M", 0, true, 1000, "*"},           // ends before the indel: no CIGAR
        {"10M2I10M", "8M", 5, true, 1005, "5M2I1M"},      // spans the insertion
        {"10M2I10M", "6M", 11, true, 1010, "1I5M"},       // starts inside the insertion
        {"10M2I10M", "4M", 8, true, 1008, "2M2I"},        // ends with the insertion
        {"10M2I10M", "3M", 8, true, 1008, "2M1I"},        // ends inside the insertion
        {"10M2I10M", "5M", 12, true, -1, "*"},            // starts after the insertion
        {"10M2I10M", "2S8M", 5, true, 1005, "2S5M2I1M"},  // clips are kept
        {"10M2I10M", "8M3S", 5, true, 1005, "5M2I1M3S"},
        {"10M3D10M", "8M", 5, true, 1005, "5M3D3M"},      // spans the deletion
        {"10M3D10M", "8M", 12, true, -1, "*"},            // starts after the deletion
        {"2I10M", "5M", 0, true, 1000, "2I3M"},           // consensus beginning with its insertion
        {"2D10M", "5M", 0, false, -1, "*"},               // beginning with D: fails
        {"10M", "5M", 0, false, -1, "*"},                 // no indel: fails
    };
    for (const UpdateCase& c : cases) {
        Consensus con;
        con.cigar = parseCigar(c.consensus);
        ReadSpec spec;
        spec.pos = 990;
        spec.cigar = c.readCigar;
        uint32_t len = 0;
        for (uint32_t op : parseCigar(c.readCigar))
            if (bam_op_consumes_query(bam_cigar_op(op))) len += bam_cigar_oplen(op);
        spec.bases = std::string(len, 'A');
        auto read = makeRead(spec);
        uint32_t lead = 0, trail = 0;
        read->getSoftClips(lead, trail);
        AlignedRead a(read.get(), lead, trail);
        EXPECT_EQ(updateRead(con, w, a, c.index), c.ok) << c.consensus << " " << c.readCigar << " " << c.index;
        EXPECT_EQ(a.newStart, c.newStart) << c.consensus << " " << c.readCigar << " " << c.index;
        EXPECT_EQ(cigarText(a.newCigar), c.newCigar) << c.consensus << " " << c.readCigar << " " << c.index;
    }
}

std::string tagText(const bam1_t* b, const char tag[2])
{
    const uint8_t* p = bam_find_tag(b, tag);
    if (!p) return "-";
    if (*p == 'Z') return reinterpret_cast<const char*>(p + 1);
    return std::string(1, char(*p)) + ":" + std::to_string(bam_tag_int(p));
}

struct RecordCase {
    const char* name;
    const char* oldCigar;
    const char* newCigar;
    int32_t move;         // new start - old start
    bool withNM;
    const char* oc;
    const char* op;       // "-" when absent
    const char* nm;       // "-" when absent
};

TEST(AlignedRead, RealignedRecord)
{
    const std::string ref = randomBases(200, 7);
    constexpr int32_t refStart = 1000;
    // 10 clipped bases, then the reference from 1020 with two bases inserted
    // after 20 of them.
    const std::string bases = std::string(10, 'N') + ref.substr(20, 20) + "GG" + ref.substr(40, 18);
    const RecordCase cases[] = {
        {"moved", "10S40M", "10S20M2I18M", 0, true, "10S40M", "-", "C:2"},
        {"moved left", "10S40M", "10S20M2I18M", -5, true, "10S40M", "i:1021", "C:?"},
        {"no NM tag", "10S40M", "10S20M2I18M", 0, false, "10S40M", "-", "-"},
    };
    for (const RecordCase& c : cases) {
        ReadSpec spec;
        spec.pos = refStart + 20;
        spec.cigar = c.oldCigar;
        spec.bases = bases;
        spec.aux = stringTag("MD", "40");
        if (c.withNM) {
            for (uint8_t v : byteTag("NM", 1)) spec.aux.push_back(v);
        }
        auto read = makeRead(spec);
        AlignedRead a(read.get(), 10, 0);
        a.setCigar(parseCigar("20M2I18M"));
        EXPECT_EQ(cigarText(a.newCigar), c.newCigar);
        a.newStart = spec.pos + c.move;
        ASSERT_TRUE(a.isRealigned(200)) << c.name;
        // The window as the reads see it: starts at refStart.
        a.computeNM(ref, refStart);
        bam1_t* b = a.toBam(true);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(tagText(b, "OC"), c.oc) << c.name;
        EXPECT_EQ(tagText(b, "MD"), "-") << c.name;
        EXPECT_EQ(b->pos, a.newStart) << c.name;
        EXPECT_EQ(b->mapq, 60) << c.name;
        EXPECT_EQ(tagText(b, "OP"), c.op) << c.name;
        if (std::string(c.nm) == "-") {
            EXPECT_EQ(tagText(b, "NM"), "-") << c.name;
        } else {
            const uint8_t* nm = bam_find_tag(b, "NM");
            ASSERT_NE(nm, nullptr) << c.name;
            EXPECT_EQ(*nm, 'C') << c.name;
            if (c.move == 0) {
                EXPECT_EQ(bam_tag_int(nm), 2) << c.name; // the two inserted bases
            }
        }
        EXPECT_EQ(b->bin, bam_reg2bin(uint32_t(b->pos), uint32_t(b->pos + 38))) << c.name;
        bam_destroy(b);
    }
}

TEST(AlignedRead, IsRealignedLimitAndSameCigar)
{
    ReadSpec spec;
    spec.pos = 5000;
    spec.cigar = "50M";
    spec.bases = std::string(50, 'A');
    auto read = makeRead(spec);
    const struct {
        const char* cigar;
        int32_t newStart;
        bool expected;
    } cases[] = {
        {"50M", 5010, false},     // the same CIGAR: not a realignment
        {"", 5010, false},        // no CIGAR
        {"20M2D30M", -1, true},   // unset start becomes the read's
        {"20M2D30M", 5200, true}, // 200 bases: allowed
        {"20M2D30M", 5201, false},
        {"20M2D30M", 4799, false},
    };
    for (const auto& c : cases) {
        AlignedRead a(read.get(), 0, 0);
        a.newCigar = parseCigar(c.cigar);
        a.newStart = c.newStart;
        EXPECT_EQ(a.isRealigned(200), c.expected) << c.cigar << " " << c.newStart;
        if (c.newStart == -1 && c.expected) {
            EXPECT_EQ(a.newStart, 5000);
        }
    }
}

TEST(AlignedRead, NMCountsInnerDeletionsOnly)
{
    const std::string ref = randomBases(100, 3);
    ReadSpec spec;
    spec.pos = 10;
    spec.cigar = "20M";
    spec.bases = ref.substr(10, 20);
    auto read = makeRead(spec);
    const struct {
        const char* cigar;
        int32_t nm;
    } cases[] = {
        {"20M2D", 0},       // a deletion at the end does not count
        {"10M2D10M", 2},    // inside it does (and the shifted bases differ)
        {"18M2I", 2},
    };
    for (const auto& c : cases) {
        AlignedRead a(read.get(), 0, 0);
        a.newCigar = parseCigar(c.cigar);
        a.computeNM(ref, 0);
        if (std::string(c.cigar) == "10M2D10M") {
            EXPECT_GE(a.nm, 2) << c.cigar;
        } else {
            EXPECT_EQ(a.nm, c.nm) << c.cigar;
        }
    }
}

} // namespace
