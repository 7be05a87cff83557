// Splitting spliced reads into exon pieces, trimming intron overhangs and
// the piece histograms, on hand-made records over a synthetic reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/rewrite/JunctionSplit.h"
#include "algo/rewrite/RNASplitReadsAtJunction.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"

namespace {

// Contig positions 900..1500 of a made-up contig.
constexpr int kRefStart = 900;
// The seed is fixed, so each run gets the same 600 bases. Unsigned arithmetic wraps by definition,
// which keeps the sequence equal on all platforms. The base is taken from bits 16 and 17 because
// the lowest bits of such a generator repeat after a few steps.
std::string makeRef()
{
    std::string s;
    uint32_t x = 99;
    for (int i = 0; i < 600; ++i) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}
const std::string kRef = makeRef();

// Bases of the half-open range [from, to) in contig coordinates: ref(1000, 1010) is ten bases from
// offset 100 of kRef. from must not be below kRefStart, and a range running past 1500 comes back
// shorter than asked.
std::string ref(int from, int to)
{
    return kRef.substr(size_t(from - kRefStart), size_t(to - from));
}

std::string mismatch(std::string s)
{
    // A turns into C and everything else into A, so no base keeps its value: ACGT becomes CAAA.
    // This makes the number of mismatches in a case exactly the length of the changed piece.
    for (char& c : s) c = c == 'A' ? 'C' : 'A';
    return s;
}

std::vector<uint32_t> parseCigar(const std::string& text)
{
    std::vector<uint32_t> ops;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        // The operation code is the letter's index in BAM_CIGAR_LETTERS, so "10M100N" gives 10
        // with the code of M and 100 with the code of N. The text may use only letters of that
        // table, since strchr returns null for others.
        ops.push_back(bam_cigar_gen(n, uint32_t(std::strchr(BAM_CIGAR_LETTERS, c) - BAM_CIGAR_LETTERS)));
        n = 0;
    }
    return ops;
}

// A read with per-base BI and OQ strings ('a' + offset, 'A' + offset) and an
// ordinary tag.
std::unique_ptr<BAMRead> makeRead(const std::string& cigar, int pos, const std::string& letters, int mapq = 60)
{
    const auto ops = parseCigar(cigar);
    std::string quals, bi, oq;
    // The values change from base to base, so a piece cut at the wrong offset shows up. Base 10,
    // for example, has quality 20, 'k' in BI and 'K' in OQ. Qualities repeat after 30 bases and
    // the letters after 26.
    for (size_t i = 0; i < letters.size(); ++i) {
        quals += char(10 + i % 30);
        bi += char('a' + i % 26);
        oq += char('A' + i % 26);
    }
    // A raw BAM tag: the name XX, type i, then the value 7 as four little-endian bytes.
    std::vector<uint8_t> aux = {'X', 'X', 'i', 7, 0, 0, 0};
    auto addZ = [&](const char* tag, const std::string& v) {
        aux.insert(aux.end(), {uint8_t(tag[0]), uint8_t(tag[1]), 'Z'});
        aux.insert(aux.end(), v.begin(), v.end());
        aux.push_back(0);
    };
    addZ("BI", bi);
    addZ("OQ", oq);
    bam1_t b{};
    bam_build(&b, "rd", 2, 0x63, 0, pos, pos + 1, mapq, int(ops.size()), ops.data(), 0, 5000, 300,
              int(letters.size()), letters.data(), quals.data(), int(aux.size()), aux.data());
    // The end is worked out from the CIGAR before the BAMRead is built from the record. b.data may
    // be freed only after that, as the constructor is given the record that points to it.
    b.end = bam_calc_end(&b, bam_cigar(&b));
    auto read = std::make_unique<BAMRead>(&b, nullptr, 0);
    std::free(b.data);
    return read;
}

// Gives an empty string for a read that is not a BAMRead, for a missing tag and for a tag without
// a string value.
std::string tagText(Read* r, const char* tag)
{
    auto* b = dynamic_cast<BAMRead*>(r);
    const uint8_t* t = b ? bam_find_tag(&b->bam, tag) : nullptr;
    const char* s = t ? bam_tag_string(t) : nullptr;
    return s ? s : "";
}

TEST(JunctionSplit, PiecesPerExon)
{
    const std::string letters = ref(1000, 1010) + ref(1110, 1130);
    auto read = makeRead("10M100N20M", 1000, letters);
    JunctionTracker tracker;
    tracker.ref = kRef.data();
    tracker.refStart = kRefStart;
    tracker.refEnd = kRefStart + int(kRef.size());
    std::deque<ReadSpan> out;
    splitReadAtJunctions(read.get(), out, 0, 100000, &tracker);
    EXPECT_EQ(tracker.junctionCount(), 1u);
    // With a tracker, the pieces are collected from it by takeSpans before out is examined; the
    // calls without a tracker below find them in out directly.
    tracker.takeSpans(out);
    ASSERT_EQ(out.size(), 2u);
    struct Expect {
        const char* cigar;
        int pos;
        std::string letters;
        int from;
    };
    // The hard clips count the skipped intron as well as the bases of the other piece. The first
    // piece gets 100 + 20 = 120H behind it, the second 10 + 100 = 110H before it and starts at
    // 1000 + 110 = 1110.
    const Expect expect[] = {{"10M120H", 1000, ref(1000, 1010), 0}, {"110H20M", 1110, ref(1110, 1130), 10}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Read* p = out[i].read;
        // owned = 1 marks a record newly made for the piece, which the receiver has to delete, as
        // the end of this loop does.
        EXPECT_EQ(out[i].owned, 1);
        EXPECT_EQ(p->cigarString(), expect[i].cigar);
        EXPECT_EQ(p->pos, expect[i].pos);
        EXPECT_EQ(std::string(p->getBases(), size_t(p->l_qseq)), expect[i].letters);
        EXPECT_EQ(p->flag, 0x63);
        EXPECT_EQ(p->mapq, 60);
        EXPECT_EQ(p->mpos, 5000);
        EXPECT_EQ(std::string(p->qname), "rd");
        EXPECT_EQ(p->quals[0], char(10 + expect[i].from));
        // Per-base strings follow their bases; other tags are copied.
        EXPECT_EQ(tagText(p, "BI"), std::string(tagText(read.get(), "BI")).substr(size_t(expect[i].from),
                                                                                   size_t(p->l_qseq)));
        EXPECT_EQ(tagText(p, "OQ"), std::string(tagText(read.get(), "OQ")).substr(size_t(expect[i].from),
                                                                                   size_t(p->l_qseq)));
        auto* b = dynamic_cast<BAMRead*>(p);
        EXPECT_EQ(bam_tag_int(bam_find_tag(&b->bam, "XX")), 7);
        delete p;
    }
}

TEST(JunctionSplit, ReadWithoutSkipIsItself)
{
    auto read = makeRead("5S25M", 1000, ref(995, 1025));
    std::deque<ReadSpan> out;
    // The range 5000 to 6000 lies far from the read, yet the read is returned: without an N in the
    // CIGAR the range is not applied.
    EXPECT_EQ(splitReadAtJunctions(read.get(), out, 5000, 6000, nullptr), 1); // no range test
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].read, read.get());
    // The span points at the caller's own read, which the unique_ptr still holds, so it must not
    // be deleted here.
    EXPECT_EQ(out[0].owned, 0);
    // The span includes soft clips: 1000 - 5 = 995 at the start, and 1000 + 25 = 1025 as the
    // exclusive end.
    EXPECT_EQ(out[0].clippedStart, 995);
    EXPECT_EQ(out[0].clippedEnd, 1025);
}

TEST(JunctionSplit, TwoSkipsThreePiecesInRange)
{
    auto read = makeRead("10M50N10M50N10M", 1000, ref(1000, 1010) + ref(1060, 1070) + ref(1120, 1130));
    std::deque<ReadSpan> out;
    splitReadAtJunctions(read.get(), out, 0, 100000, nullptr);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].read->cigarString(), "10M120H");
    EXPECT_EQ(out[1].read->cigarString(), "60H10M60H");
    EXPECT_EQ(out[1].read->pos, 1060);
    EXPECT_EQ(out[2].read->cigarString(), "120H10M");
    for (auto& s : out) delete s.read;
    // Only the pieces overlapping [lo, hi) are made.
    out.clear();
    // The pieces cover 1000-1010, 1060-1070 and 1120-1130. Only the middle one meets [1065, 1100),
    // and it is made whole, from 1060, not cut to the range.
    splitReadAtJunctions(read.get(), out, 1065, 1100, nullptr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].read->pos, 1060);
    delete out[0].read;
}

struct OverhangCase {
    const char* name;
    std::string cigar;
    int pos;
    std::string letters;
    // The intron as a half-open range: {1047, 1300} means that the left exon ends before 1047 and
    // the right one begins at 1300.
    std::pair<int, int> junction;
    bool junctionFirst; // the junction is known before the read arrives
    std::string newCigar;
    int newPos;
};

TEST(JunctionSplit, OverhangTrim)
{
    const std::vector<OverhangCase> cases = {
        {"right, 3 mismatches", "50M", 1000, ref(1000, 1047) + mismatch(ref(1047, 1050)), {1047, 1300}, false,
         "47M3H", 1000},
        {"right, 2 mismatches", "50M", 1000, ref(1000, 1048) + mismatch(ref(1048, 1050)), {1047, 1300}, true,
         "47M3H", 1000},
        {"right, 1 mismatch stays", "50M", 1000, ref(1000, 1049) + mismatch(ref(1049, 1050)), {1047, 1300}, false,
         "50M", 1000},
        // The read starts 3 bases before the exon; known junctions are
        // checked whichever of the two came first.
        {"left, junction first", "50M", 1197, mismatch(ref(1197, 1200)) + ref(1200, 1247), {1100, 1200}, true,
         "3H47M", 1200},
        {"left, read first", "50M", 1197, mismatch(ref(1197, 1200)) + ref(1200, 1247), {1100, 1200}, false,
         "3H47M", 1200},
        {"longer than overhang_max_bases", "100M", 1000, ref(1000, 1055) + mismatch(ref(1055, 1100)),
         {1055, 1400}, false, "100M", 1000},
        {"longer than half the read", "50M", 1000, ref(1000, 1020) + mismatch(ref(1020, 1050)), {1020, 1300},
         false, "50M", 1000},
        {"right overhang past the window", "50M", 1460, ref(1460, 1497) + std::string(13, 'A'), {1497, 1600},
         false, "50M", 1460},
        {"soft clip reaches into the intron", "45M5S", 1000, ref(1000, 1047) + mismatch(ref(1047, 1050)),
         {1047, 1300}, false, "45M2S3H", 1000},
    };
    // An overhang is the part of a read lying inside the intron. A read over 1000-1050 with an
    // intron from 1047 has three such bases; two or three mismatches among them get it cut, one
    // does not. In the soft clip case the read reaches 1050 only through its 5S, of which two
    // bases stay and three become 3H.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = makeRead(c.cigar, c.pos, c.letters);
        JunctionTracker tracker;
        tracker.ref = kRef.data();
        tracker.refStart = kRefStart;
        tracker.refEnd = kRefStart + int(kRef.size());
        // The junction arrives either before the read or after it, and the expected result does
        // not depend on which, so the tracker has to check both new reads against known junctions
        // and new junctions against held reads.
        if (c.junctionFirst) tracker.addJunction(c.junction);
        std::deque<ReadSpan> out;
        splitReadAtJunctions(read.get(), out, 0, 100000, &tracker);
        if (!c.junctionFirst) tracker.addJunction(c.junction);
        tracker.addJunction(c.junction); // seen again: nothing more happens
        tracker.takeSpans(out);
        ASSERT_EQ(out.size(), 1u);
        Read* r = out[0].read;
        EXPECT_EQ(r->cigarString(), c.newCigar);
        EXPECT_EQ(r->pos, c.newPos);
        const bool cut = c.newCigar != c.cigar;
        EXPECT_EQ(out[0].owned, cut ? 1 : 0);
        if (cut) {
            // The number of bases removed on the left. It is 3 when the start moves from 1197 to
            // 1200 and 0 for a cut on the right, where only the length shrinks.
            const int lead = c.newPos - c.pos;
            EXPECT_EQ(std::string(r->getBases(), size_t(r->l_qseq)),
                      c.letters.substr(size_t(lead), size_t(r->l_qseq)));
            EXPECT_EQ(tagText(r, "BI"), tagText(read.get(), "BI").substr(size_t(lead), size_t(r->l_qseq)));
            // Only a trimmed read is a new record. An untouched one is still owned by the
            // unique_ptr, and deleting it would free it twice.
            delete r;
        }
    }
}

TEST(JunctionSplit, HistogramFile)
{
    struct Case {
        const char* name;
        std::map<int, int64_t> counts;
        std::string first, last;
        size_t lines;
    };
    // Each line holds the lower bound of a bin and its total, from 0 up to the bin of the largest
    // key, empty bins included. With width 50, keys 0 and 49 add up to "0 3", and 1000 / 50 + 1
    // gives 21 lines. With largest 395 and width 20 the last bin starts at 380, which makes 20
    // lines.
    const std::vector<Case> cases = {
        {"empty", {}, "", "", 0},
        {"largest 1000: width 50", {{0, 2}, {49, 1}, {50, 4}, {1000, 3}}, "0 3\n", "1000 3\n", 21},
        {"largest 5: width 1", {{0, 1}, {5, 2}}, "0 1\n", "5 2\n", 6},
        {"largest 130: width 10", {{3, 1}, {130, 1}}, "0 1\n", "130 1\n", 14},
        {"largest 100: width 5", {{3, 1}, {4, 2}, {100, 1}}, "0 3\n", "100 1\n", 21},
        {"largest 395: width 20", {{395, 9}}, "0 0\n", "380 9\n", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = formatHistogram(c.counts);
        size_t lines = 0;
        for (char ch : text) lines += ch == '\n';
        EXPECT_EQ(lines, c.lines);
        // Empty counts give empty text, which has no first or last line to compare.
        if (!c.lines) continue;
        EXPECT_EQ(text.substr(0, c.first.size()), c.first);
        EXPECT_EQ(text.substr(text.size() - c.last.size()), c.last);
    }
}

} // namespace
