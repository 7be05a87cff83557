// Consensus cleaning of one target on a made-up reference: reads that
// carry a deletion without the gap move onto it, with the improvement
// threshold, the MAPQ rise and the all-or-nothing commit; serial and
// parallel searches agree; the small scoring helpers.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "RealignFixtures.h"
#include "TestUtil.h"
#include "algo/realign/AlignedRead.h"
#include "algo/realign/Consensus.h"
#include "base/Error.h"

using namespace realigntest;

namespace {

// A reference of random bases (or given text) and known-site records.
struct Target {
    std::string ref;
    // Deques, because appending leaves earlier elements where they are: parse gets a pointer into
    // the text, and the context hands out pointers to the events.
    std::deque<std::string> lines;
    std::deque<VCFCache::Event> known;
    std::vector<std::unique_ptr<BAMRead>> reads;

    void addKnown(int32_t pos0, const std::string& refAllele, const std::string& alt)
    {
        // pos0 counts from 0, VCF positions from 1. The alleles passed here start with the base
        // before the indel, so deleting ref[1000, 1002) needs pos0 999.
        lines.push_back("chr\t" + std::to_string(pos0 + 1) + "\t.\t" + refAllele + "\t" + alt + "\t.\t.\t.");
        known.emplace_back();
        ASSERT_EQ(known.back().parse(lines.back().data()), 0);
    }
    Read* add(const ReadSpec& spec)
    {
        reads.push_back(makeRead(spec));
        return reads.back().get();
    }
    CleanContext context(thread_coop* pool = nullptr, int32_t chunk = 10000)
    {
        CleanContext cc;
        // The callbacks hold this, so the Target must outlive the context and stay in place. The
        // return value is the number of bases, cut at the contig's end: with 3000 bases, 2900 to
        // 3500 gives 100.
        cc.reference = [this](uint32_t from, uint32_t to, std::string& bases) {
            if (from >= ref.size()) return 0;
            bases = ref.substr(from, to - from);
            return int(bases.size());
        };
        cc.knownEvents = [this](uint32_t from, uint32_t to, std::vector<const VCFCache::Event*>& out) {
            for (const VCFCache::Event& e : known)
                if (e.pos < to && e.end > from) out.push_back(&e);
        };
        cc.pool = pool;
        cc.chunkSize = chunk;
        return cc;
    }
    std::vector<Read*> all() const
    {
        std::vector<Read*> out;
        for (const auto& r : reads) out.push_back(r.get());
        return out;
    }
};

// Owns the AlignedRead values that cleanReads puts in the map and frees them even when an ASSERT
// leaves the test early. The Read keys belong to the Target.
struct Cleaned {
    RealignedMap map;
    ~Cleaned()
    {
        for (auto& [r, a] : map) delete a;
    }
};

// Deletion of ref[kDel, kDel + 2) on one haplotype.
constexpr int32_t kDel = 1000;

std::string haplotype(const std::string& ref)
{
    return ref.substr(0, kDel) + ref.substr(kDel + 2);
}

// One read gaplessly placed over the deletion: its last `tail` bases come
// after it.
ReadSpec misaligned(const std::string& hap, int32_t tail, int mapq)
{
    ReadSpec s;
    s.name = "mis" + std::to_string(tail);
    // The start is right and only the tail is misplaced. With tail 8 the read starts at 908: 92
    // bases reach up to the deletion, and the last 8 sit two positions left of where they belong.
    s.pos = kDel + tail - 100;
    s.cigar = "100M";
    s.bases = hap.substr(size_t(s.pos), 100);
    s.mapq = mapq;
    return s;
}

TEST(CleanReads, MisalignedReadsMoveOntoTheDeletion)
{
    // A moved read gains 10 in MAPQ, capped at 254, so 250 becomes 254 and not 260. 255 stays,
    // being the SAM value for an unavailable quality.
    const struct {
        int mapq;
        int expected;
    } cases[] = {{30, 40}, {250, 254}, {255, 255}, {60, 70}};
    for (const auto& c : cases) {
        Target t;
        t.ref = randomBases(3000, 11);
        const std::string hap = haplotype(t.ref);
        ReadSpec good;
        good.name = "good";
        // 950 plus 50 matched bases puts the gap exactly at kDel. This read supplies the deletion,
        // as no known site is added here.
        good.pos = 950;
        good.cigar = "50M2D50M";
        good.bases = hap.substr(950, 100);
        t.add(good);
        Read* far = t.add(misaligned(hap, 40, c.mapq));
        Read* near = t.add(misaligned(hap, 8, c.mapq));
        Cleaned out;
        cleanReads(t.context(), t.all(), out.map);
        // Just the two misaligned reads are expected; the good one already has the gap.
        ASSERT_EQ(out.map.size(), 2u) << c.mapq;
        for (Read* r : {far, near}) {
            ASSERT_TRUE(out.map.count(r)) << r->qname;
            AlignedRead* a = out.map[r];
            EXPECT_NE(cigarText(a->newCigar).find("2D"), std::string::npos) << cigarText(a->newCigar);
            EXPECT_EQ(a->newMapq, c.expected) << c.mapq;
            EXPECT_EQ(a->nm, 2) << r->qname; // the deletion only
        }
    }
}

// A single read gaplessly over a known deletion, its mismatch qualities
// summing to `raw`: the consensus scores 0, so the improvement is raw / 10.
bool cleanedAtRaw(int raw)
{
    Target t;
    t.ref = randomBases(3000, 5);
    const std::string hap = haplotype(t.ref);
    t.addKnown(kDel - 1, t.ref.substr(kDel - 1, 3), t.ref.substr(kDel - 1, 1));
    ReadSpec s = misaligned(hap, 6, 60);
    std::vector<size_t> wrong;
    for (size_t i = 0; i < 100; ++i)
        if (s.bases[i] != t.ref[size_t(s.pos) + i]) wrong.push_back(i);
    // Needs two mismatches and a quality point for each. The mismatches are the same for every
    // raw, so the cases that expect true also show that this exit is not why 49 fails.
    if (wrong.size() < 2 || int(wrong.size()) > raw) return false;
    s.quals.assign(100, char(30));
    // The first mismatch takes what the others leave over at quality 1 each: for raw 50 and 4
    // mismatches, 47 + 3 = 50.
    for (size_t k = 0; k < wrong.size(); ++k) s.quals[wrong[k]] = char(k == 0 ? raw - int(wrong.size()) + 1 : 1);
    Read* r = t.add(s);
    Cleaned out;
    cleanReads(t.context(), t.all(), out.map);
    return out.map.count(r) == 1;
}

TEST(CleanReads, ImprovementThreshold)
{
    // The threshold is inclusive: exactly 5.0 is enough.
    EXPECT_TRUE(cleanedAtRaw(50));  // improvement 5.0
    EXPECT_FALSE(cleanedAtRaw(49)); // 4.9
    EXPECT_TRUE(cleanedAtRaw(200));
}

TEST(CleanReads, ConsensusThatCannotPlaceReadsChangesNothing)
{
    // A run of A at the window's start: the known one-base deletion in it
    // left-aligns to the window's very start, where no read can be placed.
    Target t;
    t.ref = std::string(60, 'A') + randomBases(400, 9);
    const std::string hap = t.ref.substr(0, 40) + t.ref.substr(41);
    t.addKnown(39, "AA", "A");
    ReadSpec s;
    s.name = "gap";
    s.pos = 30;
    s.cigar = "10M1D90M";
    s.bases = hap.substr(30, 100);
    s.mapq = 60;
    Read* gap = t.add(s);
    ReadSpec plain;
    plain.name = "plain";
    plain.cigar = "100M";
    plain.pos = 45;
    // hap lacks one base, so this sequence belongs at 46. Placed at 45 it matches to the end of
    // the A run and is one off after it, so the read would gain from the gap.
    plain.bases = hap.substr(45, 100);
    t.add(plain);
    Cleaned out;
    cleanReads(t.context(), t.all(), out.map);
    EXPECT_TRUE(out.map.empty());
    EXPECT_EQ(gap->cigarString(), "10M1D90M");
}

TEST(CleanReads, ReferenceFailureIsAnError)
{
    Target t;
    t.ref = randomBases(2000, 1);
    t.add(misaligned(haplotype(t.ref), 20, 60));
    CleanContext cc = t.context();
    // A negative count means that the fetch failed, unlike 0.
    cc.reference = [](uint32_t, uint32_t, std::string&) { return -1; };
    Cleaned out;
    EXPECT_THROW(cleanReads(cc, t.all(), out.map), RuntimeError);
    // No bases (past the contig's end) is no error: nothing changes.
    cc.reference = [](uint32_t, uint32_t, std::string&) { return 0; };
    EXPECT_NO_THROW(cleanReads(cc, t.all(), out.map));
    EXPECT_TRUE(out.map.empty());
}

TEST(CleanReads, ParallelSearchAgreesWithSerial)
{
    testutil::WorkerPool workers(3, 5);
    Target t;
    t.ref = randomBases(3000, 21);
    const std::string hap = haplotype(t.ref);
    for (int i = 0; i < 6; ++i) {
        ReadSpec good;
        good.name = "good" + std::to_string(i);
        good.pos = 930 + 7 * i;
        // Each read has its gap at kDel: for i = 2 it starts at 944 and gets 56M2D44M.
        const int32_t before = kDel - good.pos;
        good.cigar = std::to_string(before) + "M2D" + std::to_string(100 - before) + "M";
        good.bases = hap.substr(size_t(good.pos), 100);
        t.add(good);
    }
    // Another indel in one read: a second consensus.
    ReadSpec other;
    other.name = "ins";
    other.pos = 1050;
    other.cigar = "30M1I69M";
    other.bases = t.ref.substr(1050, 30) + "T" + t.ref.substr(1080, 69);
    t.add(other);
    for (int tail : {5, 12, 30, 45, 60}) t.add(misaligned(hap, tail, 60));
    t.addKnown(kDel - 1, t.ref.substr(kDel - 1, 3), t.ref.substr(kDel - 1, 1));

    Cleaned serial, parallel;
    cleanReads(t.context(), t.all(), serial.map);
    cleanReads(t.context(&workers.pool, 1), t.all(), parallel.map);
    // Two empty maps would agree without showing anything.
    ASSERT_FALSE(serial.map.empty());
    ASSERT_EQ(serial.map.size(), parallel.map.size());
    for (auto& [r, a] : serial.map) {
        ASSERT_TRUE(parallel.map.count(r)) << r->qname;
        EXPECT_EQ(cigarText(a->newCigar), cigarText(parallel.map[r]->newCigar)) << r->qname;
        EXPECT_EQ(a->newStart, parallel.map[r]->newStart) << r->qname;
    }
}

TEST(Consensus, KnownIndelsAndAlleleKinds)
{
    const std::string w = "ACGTACGTAC";
    // The event sits at window index 103 - 100 = 3, the T that both alleles share. The change
    // starts at index 4: GG goes in there, or below the A and C at 4 and 5 come out.
    Consensus ins = createConsensus(w, 100, 103, 1, "TGG");
    EXPECT_EQ(ins.bases, "ACGTGGACGTAC");
    EXPECT_EQ(cigarText(ins.cigar), "4M2I6M");
    Consensus del = createConsensus(w, 100, 103, 3, "T");
    EXPECT_EQ(del.bases, "ACGTGTAC");
    EXPECT_EQ(cigarText(del.cigar), "4M2D4M");
    // Alleles of equal length leave nothing to insert or delete, and that is refused.
    EXPECT_THROW(createConsensus(w, 100, 103, 1, "G"), RuntimeError);

    // Each alternate in the comma-separated list counts: several indels are still an indel, but
    // different kinds together are mixed, even an indel beside a symbolic allele.
    const struct {
        int refLen;
        const char* alts;
        int kind;
    } kinds[] = {
        {1, "G", kAlleleSnp},       {2, "GT", kAlleleMnp},      {1, "AT", kAlleleIndel},
        {3, "A", kAlleleIndel},     {1, "AT,ATT", kAlleleIndel}, {1, "<DEL>", kAlleleUnusable},
        {1, "G]chr:5]", kAlleleUnusable}, {1, ".A", kAlleleUnusable}, {1, "G,AT", kAlleleMixed},
        {1, "AT,<INS>", kAlleleMixed},
    };
    for (const auto& k : kinds) EXPECT_EQ(classifyAlleles(k.refLen, k.alts), k.kind) << k.alts;
}

TEST(Consensus, MismatchSums)
{
    const std::string c = "ACGTACGTACGTACGTACGT";
    ReadSpec s;
    s.pos = 104;
    s.cigar = "2S8M";
    s.bases = "TTACGAACGA"; // after the clip: ACGAACGA against ACGTACGT
    s.quality = 20;
    auto read = makeRead(s);
    // The clipped bases are skipped and the read starts at index 104 - 100 = 4. Two As face Ts at
    // quality 20 each, which gives 40.
    EXPECT_EQ(mismatchQualitySum(read.get(), c, 100, 2, 0, 0, INT32_MAX), 40);
    // Past the consensus end: 99 per base beyond it.
    EXPECT_EQ(mismatchQualitySum(read.get(), c, 100, 2, 0, 10, INT32_MAX), 99 * 2 + 6 * 20);
    // N is never a mismatch.
    s.bases = "TTACGNACGN";
    auto withN = makeRead(s);
    EXPECT_EQ(mismatchQualitySum(withN.get(), c, 100, 2, 0, 0, INT32_MAX), 0);
}

} // namespace
