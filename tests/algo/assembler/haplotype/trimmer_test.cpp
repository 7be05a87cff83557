/*
 * Checks how an active region is narrowed around its variants and how haplotypes are cut to the
 * result. Events, either given directly or derived from the haplotypes, form a span; padding by
 * event type and repeat context widens it, and limits around the original region hold it back. The
 * haplotypes are then cut to the final window, and those that become equal are merged. Separate
 * tests cover the region arithmetic, the cutting, the repeat padding and the debug text.
 */
#include "algo/assembler/haplotype/Trimmer.h"

#include "tests/algo/assembler/assembler_test_util.h"
#include "tests/TestUtil.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The standard fixes the output of mt19937 for a given seed, and taking the remainder avoids
// library-specific distributions, so the expected positions hold on every platform.
std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Prints the raw zero-based half-open bounds, unlike GenomeLoc::toString, which adds one to the
// start.
std::string text(const GenomeLoc& l) { return std::to_string(l.start) + "-" + std::to_string(l.end); }

// The allele is altLength bases from altOffset in h. The defaults suffice where only the event's
// location and type matter.
HaplotypeEvent event(uint32_t type, int32_t start, int32_t end, const Haplotype* h, int32_t altOffset = 0,
                     int32_t altLength = 1)
{
    return HaplotypeEvent{type, GenomeLoc{start, end, "chr1"}, h, altOffset, altLength};
}

// Reference window [1000, 1500), active region [1100, 1400), extension
// limit 100, events given directly.
TEST(Trimmer, RegionsFromTheVariantSpan)
{
    asmtest::HaplotypeMaker maker;
    auto ref = maker.make(randomBases(500, 7), 1000, "500M", true);
    const GenomeLoc region{1100, 1400, "chr1"};
    using T = HaplotypeEvent;
    // Padding is applied first and limits afterwards. The SNV at 1250 padded by 20 gives
    // 1230-1271. The deletion 1299-1302 padded by 150 would end at 1452, but the active region
    // stops at 1400 and the extended one at 1425. With no overlapping event, the whole region is
    // padded by 20, giving 1080-1420.
    struct Case {
        const char* what;
        std::vector<HaplotypeEvent> events;
        bool spanOnly, protect;
        const char* active;
        const char* extended;
    } const cases[] = {
        {"SNV padded by 20", {event(T::SNV, 1250, 1251, ref.get())}, false, false, "1230-1271", "1230-1271"},
        {"SNV, variant span only", {event(T::SNV, 1250, 1251, ref.get())}, true, false, "1250-1251", "1230-1271"},
        {"deletion padded by 150 within 25 of the region",
         {event(T::DELETION, 1299, 1302, ref.get())},
         false, false, "1149-1400", "1124-1425"},
        {"event outside the region moves nothing",
         {event(T::DELETION, 1380, 1383, ref.get()), event(T::INSERTION, 1423, 1424, ref.get())},
         false, false, "1230-1400", "1205-1425"},
        {"... but its marks move the cut with protectIndels",
         {event(T::DELETION, 1380, 1383, ref.get()), event(T::INSERTION, 1423, 1424, ref.get())},
         false, true, "1230-1400", "1205-1426"},
        {"no overlapping event: the region with SNV padding",
         {event(T::DELETION, 1010, 1013, ref.get())},
         false, false, "1100-1400", "1080-1420"},
    };
    for (const Case& c : cases) {
        // Parameters start from their defaults for each case, so a flag set by one case cannot
        // leak into the next.
        TrimParameters p;
        p.variantSpanOnly = c.spanOnly;
        p.protectIndels = c.protect;
        GenomeLoc active{}, extended{};
        std::vector<std::unique_ptr<Haplotype>> out;
        trimAssemblyResult(p, region, 100, *ref, {ref.get()}, c.events, active, extended, out, nullptr);
        EXPECT_EQ(text(active), c.active) << c.what;
        EXPECT_EQ(text(extended), c.extended) << c.what;
        ASSERT_EQ(out.size(), 1u) << c.what; // the reference, cut to the haplotype region
        EXPECT_EQ(text(out[0]->loc), c.extended) << c.what;
    }

    // Nothing differs: no haplotype, regions untouched.
    GenomeLoc active{1, 2, nullptr}, extended{3, 4, nullptr};
    std::vector<std::unique_ptr<Haplotype>> out;
    trimAssemblyResult(TrimParameters{}, region, 100, *ref, {ref.get()}, {}, active, extended, out, nullptr);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(text(active) + "/" + text(extended), "1-2/3-4");
}

TEST(Trimmer, CutsHaplotypes)
{
    asmtest::HaplotypeMaker maker;
    // The window is in reference coordinates. For 8M3I11M cut to 1002-1015, six bases remain
    // before the insertion and seven after it, so 6M3I7M holds 16 bases over 13 reference
    // positions. A haplotype is dropped when the window starts inside a deletion or directly at an
    // insertion. A clip survives only if the window reaches the end of the alignment it hangs on.
    struct Case {
        const char* what;
        const char* bases;
        const char* cigar;
        int32_t ws, we;
        const char* want; // "cigar bases loc", or "" when dropped
    } const cases[] = {
        {"inside an M", "ACGTACGTACGTACGTACGT", "20M", 1005, 1015, "10M CGTACGTACG 1005-1015"},
        {"insertion kept inside", "ACGTACGTTTTACGTACGTACG", "8M3I11M", 1002, 1015, "6M3I7M GTACGTTTTACGTACG 1002-1015"},
        {"window starts inside a deletion", "ACGTACGTACGTACGT", "8M4D8M", 1010, 1018, ""},
        {"window ends right after an insertion", "ACGTACGTTTTACGTACGTACG", "8M3I11M", 1000, 1008,
         "8M ACGTACGT 1000-1008"},
        {"window starts at an insertion", "ACGTACGTTTTACGTACGTACG", "8M3I11M", 1008, 1019, ""},
        {"trailing soft clip kept", "ACGTACGTACGTACG", "10M5S", 1004, 1010, "6M5S ACGTACGTACG 1004-1010"},
        {"leading soft clip kept from the start", "TTTTTACGTACGTAC", "5S10M", 1000, 1004, "5S4M TTTTTACGT 1000-1004"},
        {"leading soft clip dropped after it", "TTTTTACGTACGTAC", "5S10M", 1002, 1006, "4M GTAC 1002-1006"},
        {"outside the window", "ACGTACGTAC", "10M", 1020, 1030, ""},
    };
    for (const Case& c : cases) {
        auto h = maker.make(c.bases, 1000, c.cigar);
        h->score = -1.5;
        std::vector<std::unique_ptr<Haplotype>> out;
        // The window uses a contig name of its own to show that the result takes its location from
        // the window, while the score comes from the source haplotype.
        trimHaplotypes(GenomeLoc{c.ws, c.we, "chrT"}, {h.get()}, out);
        std::string got;
        if (!out.empty())
            got = out[0]->cigar.toString() + " " + std::string(out[0]->bases, out[0]->length) + " " +
                  text(out[0]->loc);
        EXPECT_EQ(got, c.want) << c.what;
        if (!out.empty()) {
            EXPECT_STREQ(out[0]->loc.contigName, "chrT");
            EXPECT_EQ(out[0]->score, -1.5);
            EXPECT_TRUE(out[0]->ownsBases);
        }
    }

    // Equal after the cut: the first one met stays; shortest first.
    auto a = maker.make("ACGTACGTAC", 1000, "10M");
    // Differs from a only at position 1000, which the window starting at 1001 removes; c differs
    // only by its extra last base at 1010, also outside. All three therefore become the same nine
    // bases.
    auto b = maker.make("TCGTACGTAC", 1000, "10M");
    auto c = maker.make("ACGTACGTACG", 1000, "11M");
    a->score = 1;
    b->score = 2;
    std::vector<std::unique_ptr<Haplotype>> out;
    // The longest haplotype is passed first, so the surviving score shows whether input order or
    // length picks the one that stays.
    trimHaplotypes(GenomeLoc{1001, 1010, "chr1"}, {c.get(), a.get(), b.get()}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0]->bases, out[0]->length), "CGTACGTAC");
    EXPECT_EQ(out[0]->score, 0); // c's
}

TEST(Trimmer, TandemRepeatPadding)
{
    // ...T CACACACA G...: deleting one CA anchored on the T leaves a tract
    // of 8 bases in the reference and 6 in the haplotype; inserting one makes
    // 10 against 8; deleting the last CA (anchored on its A) has nothing of
    // the unit after it.
    const std::string left = randomBases(100, 3), right = randomBases(100, 4);
    const std::string refBases = left + "TCACACACAG" + right;
    asmtest::HaplotypeMaker maker;
    auto ref = maker.make(refBases, 1000, (std::to_string(refBases.size()) + "M").c_str(), true);
    const int32_t t = 1100; // the T
    TrimParameters p;
    using T = HaplotypeEvent;
    // A repeat event is padded by the longer of the two tracts plus 75: 8 against 6 gives 83 for
    // the deletion, and 10 against 8 gives 85 for the insertion. Without a further copy of the
    // unit after the event, the plain indel padding of 150 applies.
    struct Case {
        const char* what;
        HaplotypeEvent e;
        int padding;
    } const cases[] = {
        {"one CA of four", event(T::DELETION, t, t + 3, ref.get(), 100, 1), 8 + 75},
        {"the last CA", event(T::DELETION, t + 6, t + 9, ref.get(), 106, 1), 150},
        {"an inserted CA", event(T::INSERTION, t, t + 1, nullptr, 0, 3), 10 + 75},
        {"a deletion outside any repeat", event(T::DELETION, 1010, 1013, ref.get(), 10, 1), 150},
    };
    // The insertion's allele "TCA" lives in a haplotype of its own.
    auto ins = maker.make(left + "TCACACACACAG" + right, 1000, "101M2I109M");
    for (const Case& c : cases) {
        HaplotypeEvent e = c.e;
        // The inserted allele does not exist in the reference, so the event is pointed at the
        // haplotype that carries it. Offset 100 is the anchor T, and three bases from there read
        // TCA.
        if (!e.haplotype) e.haplotype = ins.get(), e.altOffset = 100;
        EXPECT_EQ(eventPadding(p, e, *ref), c.padding) << c.what;
    }

    // The whole tract plus 75 pads the extended region.
    GenomeLoc active{}, extended{};
    std::vector<std::unique_ptr<Haplotype>> out;
    // Padding of 83 would give 1017-1186, beyond the limit of 25 bases around the region
    // 1050-1150. The active region stays the bare variant span.
    computeTrimRegionVerbose(p, GenomeLoc{1050, 1150, "chr1"}, *ref, {}, {cases[0].e}, active, extended, out, nullptr);
    EXPECT_EQ(text(active), "1100-1103");
    EXPECT_EQ(text(extended), "1025-1175"); // within 25 of the region
    // The wider region moves the limits out to 975 and 1235, so the full repeat padding becomes
    // visible.
    computeTrimRegionVerbose(p, GenomeLoc{1000, 1210, "chr1"}, *ref, {}, {cases[0].e}, active, extended, out, nullptr);
    EXPECT_EQ(text(extended), "1017-1186"); // 1100 - 83, 1103 + 83
}

TEST(Trimmer, DebugPrintAndWidening)
{
    asmtest::HaplotypeMaker maker;
    const std::string refBases = randomBases(300, 11);
    auto ref = maker.make(refBases, 1000, "300M", true);
    std::string alt = refBases;
    alt.erase(150, 4);
    auto del = maker.make(alt, 1000, "150M4D146M");
    TrimParameters p;
    // Small equal paddings and a large extension limit keep the limit from taking effect, so the
    // expected bounds follow from the deletion alone.
    p.snpPadding = 5;
    p.indelPadding = 5;
    p.maxExtension = 300;
    p.widenByDeletions = true;
    GenomeLoc active{}, extended{};
    std::vector<std::unique_ptr<Haplotype>> out;
    testutil::TempDir tmp("pel_trim");
    FILE* f = std::fopen(tmp.file("trim.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The event list is empty, so the deletion has to be found by comparing the haplotypes with
    // the reference.
    trimAssemblyResult(p, GenomeLoc{1100, 1200, "chr1"}, 100, *ref, {ref.get(), del.get()}, {}, active, extended,
                       out, f);
    // Closing flushes the buffered text; the file is read back below.
    std::fclose(f);
    // Span [1149, 1154) (anchor and deleted bases) padded by 5; the
    // haplotype region widens by the deletion event's 5 bases.
    EXPECT_EQ(text(active), "1144-1159");
    EXPECT_EQ(text(extended), "1144-1159");
    ASSERT_EQ(out.size(), 2u);
    // Haplotypes are cut to the widened region, 1144 - 5 to 1159 + 5, not to the extended active
    // region.
    EXPECT_EQ(text(out[0]->loc), "1139-1164");
    const std::string printed = testutil::readFile(tmp.file("trim.txt"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The printed starts are one higher than the stored ones because the text form is one-based.
    EXPECT_EQ(printed.rfind("after trim :\nactive region chr1:1145-1159\nextended active region chr1:1145-1159\n"
                            "haplotype region chr1:1140-1164\nrefHaplotype : bases=",
                            0),
              0u)
        << printed;
    EXPECT_NE(printed.find("\n0 : bases="), std::string::npos);
    EXPECT_NE(printed.find("\n1 : bases="), std::string::npos);
}

} // namespace
