// The small-variant detector's engine up to the events per location: the
// active-locus scan of its filtered reads, the scan window of a shard, the
// region's given alleles and their haplotypes, and the alleles of one
// event location.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OstrelFixture.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/onco/ostrel/EventAlleles.h"
#include "algo/onco/ostrel/ZIdizodivovaNovoEngine.h"
#include "algo/onco/region/RegionDriver.h"
#include "algo/onco/region/SomaticAssembly.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/ref/IntervalList.h"

namespace {

using ostreltest::OstrelRun;
using ostreltest::SamRead;
using Engine = ZIdizodivovaNovoBase::Engine;
using oncotest::addStack;

// Positions are 0-based: the scan's debug output prints this same site as c1:1001, and the
// one-base range [1000, 1001) further down holds exactly the site.
constexpr int kSite = oncotest::kStackSite;
// Half-open window around the site. The accessors of EngineRun subtract kLo, so a scan must begin
// at kLo for them to read the right entry.
constexpr uint32_t kLo = 900, kHi = 1100;

// The detector in trace mode with one engine that records its regions.
struct EngineRun : OstrelRun {
    // Owned here and made by start(), so it is null until then. It is declared in the derived
    // struct, hence destroyed before the detector and the context of the base class.
    std::unique_ptr<Engine> engine;
    std::vector<Locus> regions;

    // Writes the reads, builds and initialises the detector, then makes its engine. A test sets
    // c1, param and inputs.given before this call, because the files and the detector are made
    // from them here. What goes through algo or ectx, such as debug loci or target intervals, is
    // set afterwards.
    void start(const std::vector<SamRead>& sam, bool withNormal = true)
    {
        writePair(withNormal, sam);
        // An ASSERT that fails inside writePair leaves only that function, so the failure is
        // looked up here before the files are used. Callers repeat the check after start() for the
        // same reason, since the engine may then be null.
        if (testing::Test::HasFatalFailure()) return;
        if (!withNormal) inputs.normal_sample.clear();
        // The listing alone, as a run that names no output.
        inputs.trace_regions = dir.file("trace.txt");
        inputs.output.clear();
        build();
        algo->init();
        ectx = ctx;
        engine.reset(static_cast<Engine*>(algo->newEngine(ectx)));
        // The hook captures this, so the EngineRun has to stay at its address while the engine
        // lives. Regions of all exec() calls add up in one list, which is not cleared between
        // shards.
        engine->regionHook = [this](const Locus& l) { regions.push_back(l); };
    }
    // Calls the locus scan directly instead of exec(), so the flags and records of [lo, hi) can be
    // read as the scan left them. setShard() and begin() come first, as the scan works on the
    // reads of the current shard.
    void evidence(uint32_t lo, uint32_t hi)
    {
        setShard(0, 3000);
        engine->begin();
        engine->findActiveLoci(lo, hi);
    }
    // The scan's arrays are indexed from the start of the scanned range, not of the contig.
    // Position 1000 after evidence(900, 1100) is entry 100; an x below kLo would wrap around.
    int32_t flags(uint32_t x) const { return engine->locusFlags[x - kLo]; }
    const onco::LocusRecord& record(uint32_t x) const { return engine->lociRecords[x - kLo]; }
};

// Each case edits the contig, the parameters or the reads before start(), scans [900, 1100) once
// and looks at the site alone. addStack's numbers are the depth and the ALT reads among it: 30 and
// 10 give 20 reference and 10 alternative bases. A flag word of 0 means that nothing speaks
// against the site.
TEST(OstrelActiveLoci, EdgeCases)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Case {
        const char* name;
        std::function<void(EngineRun&, std::vector<SamRead>&)> setUp;
        bool withNormal;
        int32_t flags;      // at the site
        int32_t tumorAlt;   // -1: not checked
        // Tumour and normal bases together: 30 tumour reads and 40 normal reads give 70.
        int32_t depth;      // -1: not checked
    };
    const std::vector<Case> cases = {
        {"all-N range",
         [](EngineRun& r, std::vector<SamRead>& sam) {
             // The reference is overwritten before start() writes it out, so the detector itself
             // sees N over the whole scanned window and flags the site whatever the reads show.
             for (uint32_t x = kLo; x < kHi; ++x) r.c1[x] = 'N';
             addStack(r, sam, "tumor", 30, 10);
         },
         true, onco::kNotACGT, -1, -1},
        {"tumour only", [](EngineRun& r, std::vector<SamRead>& sam) { addStack(r, sam, "tumor", 30, 10); }, false, 0,
         10, 30},
        {"min_base_qual 30: bases of quality 30 count only in the depth",
         [](EngineRun& r, std::vector<SamRead>& sam) {
             // The reads have base quality 30, so the case sits exactly on the limit: a base must
             // be better than min_base_qual to count as evidence. All 30 still enter the depth,
             // while the ALT count stays 0 and the site is flagged as having no tumour base.
             r.param.min_base_qual = 30;
             addStack(r, sam, "tumor", 30, 10);
         },
         true, onco::kNoTumorBase, 0, 30},
        {"normal showing the allele",
         [](EngineRun& r, std::vector<SamRead>& sam) {
             addStack(r, sam, "tumor", 30, 10);
             addStack(r, sam, "normal", 40, 10);
         },
         true, onco::kNormalEvidence, 10, 70},
        {"ignore_normal_lod_loc",
         [](EngineRun& r, std::vector<SamRead>& sam) {
             // The reads are those of the case before, yet the depth is 30 and not 70: with this
             // flag the normal's bases are left out of the count altogether, not merely out of the
             // verdict.
             r.param.param_flags |= ZIdizodivovaNovoBase::kIgnoreNormalLodLoc;
             addStack(r, sam, "tumor", 30, 10);
             addStack(r, sam, "normal", 40, 10);
         },
         true, 0, 10, 30},
        {"max_fisher_pv_active 0: four normal ALTs are evidence",
         [](EngineRun& r, std::vector<SamRead>& sam) {
             // The normal shows the allele in 4 of 100 reads, the tumour in 10 of 30. With the
             // limit at 0 the difference between these shares does not excuse the normal's four
             // reads.
             addStack(r, sam, "tumor", 30, 10);
             addStack(r, sam, "normal", 100, 4);
         },
         true, onco::kNormalEvidence, 10, 130},
        {"max_fisher_pv_active 0.5: the same counts differ too much",
         [](EngineRun& r, std::vector<SamRead>& sam) {
             // A Fisher test of 10 against 20 and 4 against 96 gives a p-value far below 0.5, so
             // the normal's ALTs are not taken for the tumour's allele and the flag goes away. The
             // counts themselves stay the same.
             r.param.max_fisher_pv_active = 0.5;
             addStack(r, sam, "tumor", 30, 10);
             addStack(r, sam, "normal", 100, 4);
         },
         true, 0, 10, 130},
        {"low mapping quality below min_map_qual_active",
         [](EngineRun& r, std::vector<SamRead>& sam) {
             // Set after addStack, which has filled in the reads by then. Unlike bases of low
             // quality, reads below the mapping quality limit do not even reach the depth, hence
             // the expected 0.
             addStack(r, sam, "tumor", 30, 10);
             for (SamRead& s : sam) s.mapq = 19;
         },
         true, onco::kNoTumorBase, 0, 0},
        {"bases next to an insertion are alternative-like",
         [](EngineRun& r, std::vector<SamRead>& sam) {
             for (int i = 0; i < 20; ++i) {
                 // The first 20 bases cover 980 to 999 and the inserted AC comes next, so the base
                 // at the site, 1000, is the first one after the insertion. It equals the
                 // reference, yet all 20 reads count as alternative there.
                 SamRead s = r.refRead("ins" + std::to_string(i), kSite - 20, 60, 30);
                 s.cigar = "20M2I40M";
                 s.seq.insert(20, "AC");
                 // Sequence, qualities and CIGAR must agree in length: 20 + 2 + 40 = 62. The
                 // qualities are therefore refilled after the insertion.
                 s.qual.assign(s.seq.size(), 30);
                 sam.push_back(s);
             }
         },
         true, 0, 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run for every case, because the set-ups change the contig and the parameters, and
        // those changes must not leak into the next one.
        EngineRun run;
        std::vector<SamRead> sam;
        c.setUp(run, sam);
        run.start(sam, c.withNormal);
        if (testing::Test::HasFatalFailure()) return;
        run.evidence(kLo, kHi);
        EXPECT_EQ(run.flags(kSite), c.flags);
        if (c.tumorAlt >= 0) {
            EXPECT_EQ(run.record(kSite).tumorNonRef, c.tumorAlt);
        }
        if (c.depth >= 0) {
            EXPECT_EQ(run.record(kSite).depth, c.depth);
        }
    }
}

// No reads are written, so a region can come only from the given VCF. Of its two records the one
// with PASS makes a region and the one with LowQual makes none.
TEST(OstrelActiveLoci, GivenEventsMarkTheirFirstBase)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "samtools/tabix missing";
    EngineRun run;
    const std::string vcf = run.dir.file("given.vcf");
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // VCF positions are 1-based, so POS 1501 takes its REF base from index 1500, and the region is
    // checked against 1500 below.
    text += "c1\t1501\t.\t" + run.c1.substr(1500, 1) + "\tA\t.\tPASS\t.\n";
    text += "c1\t2501\t.\t" + run.c1.substr(2500, 1) + "\tA\t.\tLowQual\t.\n";
    testutil::writeFile(vcf, text);
    int st = 0;
    // bgzip replaces the plain file by one with .gz added, which is what tabix indexes and what
    // inputs.given has to name. The && keeps tabix from running after a failed bgzip, so st
    // reports either failure.
    const std::string log = testutil::run("bgzip -f " + testutil::shq(vcf) + " && tabix -p vcf " +
                                              testutil::shq(vcf + ".gz") + " 2>&1",
                                          &st);
    ASSERT_EQ(st, 0) << log;
    run.inputs.given = vcf + ".gz";
    run.start({});
    if (testing::Test::HasFatalFailure()) return;
    run.setShard(0, 3000);
    run.engine->begin();
    // The full order of a shard: setShard(), begin(), exec() over adjoining windows from left to
    // right, then done(). Here six windows of 500 cover the contig of 3000 bases.
    for (uint32_t w = 0; w < 3000; w += 500) run.engine->exec(w, w + 500);
    // done() hands back a heap object. Only the recorded regions matter here, so it is deleted
    // instead of being merged.
    delete run.engine->done();
    ASSERT_EQ(run.regions.size(), 1u);
    // Together with the next check this says that the half-open region holds 1500. Its exact
    // borders are left open.
    EXPECT_LE(run.regions[0].start, 1500u);
    EXPECT_GT(run.regions[0].end, 1500u);
}

// One engine goes through three shards in turn, which also shows that begin() sets the window anew
// each time. The shards are chosen for the two clips: one near the contig's start, one in the
// middle and one that ends with the contig.
TEST(OstrelEngine, ScanWindowOfAShard)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    EngineRun run;
    run.start({});
    struct Case {
        uint32_t s, e;
    } cases[] = {{50, 1000}, {1000, 2000}, {2000, 3000}};
    for (const Case& c : cases) {
        run.setShard(c.s, c.e);
        run.engine->begin();
        // The margin is at least 100 bases and grows with the reach of the activity track. With
        // 100, the shard ending at 1000 is scanned to 1700, the one ending at 2000 to 2700, and
        // the last is cut at 3000 instead of reaching 3700.
        const uint32_t m = std::max<uint32_t>(100, uint32_t(run.engine->activityTrack.span()));
        // Activity starts a lead-in before the shard, so that regions are cut
        // as without the shard edge.
        const uint32_t lead = m + SomaticRegionEngine::kLeadIn;
        // The comparison comes before the subtraction because positions are unsigned: for the
        // shard starting at 50 the difference would wrap around instead of stopping at 0.
        EXPECT_EQ(run.engine->start, c.s < lead ? 0u : c.s - lead) << c.s;
        EXPECT_EQ(run.engine->end, std::min<uint32_t>(3000, c.e + m + 600)) << c.s;
        // A shard without regions leaves nothing to list.
        auto* result = static_cast<ZIdizodivovaNovoBase::Result*>(run.engine->done());
        EXPECT_EQ(result->trace, "");
        EXPECT_EQ(result->inner, nullptr); // no VCF part in trace mode
        run.algo->merge(run.ectx.shard, result);
    }
    EXPECT_LE(run.engine->activityTrack.span(), 100); // so the margin is 100
}

// The cases depend on their order, as each is judged against the region taken before it. [1990,
// 2010) begins inside the shard. [2005, 2050) begins after 2000 but overlaps that one, so it is
// taken too. [2050, 2100) begins where the last taken region ends, but that one had itself begun
// past the shard's end, so the chain stops.
TEST(OstrelRegions, ShardMembership)
{
    // Shard [1000, 2000): the second region touches the first one begun
    // inside the shard; the third is the next shard's.
    uint32_t last[2] = {1000, 1000};
    struct Case {
        uint32_t s, e;
        bool taken;
    } cases[] = {{1990, 2010, true}, {2005, 2050, true}, {2050, 2100, false}};
    for (const Case& c : cases) {
        const Locus r{"c1", c.s, c.e};
        const bool taken = onco::regionInShard(r, 1000, 2000, last[0], last[1]);
        EXPECT_EQ(taken, c.taken) << c.s;
        // Only a taken region moves the pair on; one that belongs to the next shard must not
        // become the neighbour of those after it.
        if (taken) last[0] = c.s, last[1] = c.e;
    }
    // Windows at the contig's ends.
    EXPECT_EQ(onco::paddedWindow(Locus{"c1", 40, 90}, 3000).start, 0u);
    // The padding is larger than the 30 bases left on the contig, so the end is cut at the contig
    // length, as the start above is cut at 0.
    EXPECT_EQ(onco::paddedWindow(Locus{"c1", 2900, 2970}, 3000).end, 3000u);
}

// Flattens the map into texts such as 101:C>T, in the order of the map and of each list. The
// alleles are pointer and length pairs, often a part of a longer text, so the strings are built by
// length and not up to a terminator. A null ALT prints as nothing.
std::vector<std::string> entries(const onco::GivenAlleleMap& map)
{
    std::vector<std::string> out;
    for (const auto& [pos, list] : map)
        for (const onco::GivenAllele& e : list)
            out.push_back(std::to_string(pos) + ":" + std::string(e.ref, size_t(e.refLen)) + ">" +
                          std::string(e.alt ? e.alt : "", size_t(e.altLen)));
    return out;
}

// Bases shared by REF and ALT are cut from both ends, but one base of each always remains in these
// cases unless the ALT is a star. GCA>GTA loses the G and the A, so the position moves from 100 to
// 101. CTT>CT loses one T at the end and stays at 100 as CT>C. ACT>ACTGA loses two leading bases
// and becomes T>TGA at 102. A star becomes an empty ALT.
TEST(OstrelRegions, GivenAllelesKeepOneBaseEach)
{
    struct Case {
        const char* ref;
        const char* alt;
        std::vector<std::string> expected;
    } cases[] = {
        {"GCA", "GTA", {"101:C>T"}},
        {"CTT", "CT", {"100:CT>C"}},
        {"C", "*", {"100:C>"}},
        {"ACT", "ACTGA", {"102:T>TGA"}}, // the other caller drops it
    };
    for (const Case& c : cases) {
        onco::GivenAlleleMap map;
        onco::addGivenRecord(100, "PASS", c.ref, c.alt, 50, 200, 500, false, map, false);
        EXPECT_EQ(entries(map), c.expected) << c.ref << ">" << c.alt;
    }
}

// Each given event is put into the reference haplotype by itself, and the new bases and CIGAR are
// compared. The deletion at 1004 keeps its first base, so five bases match, two go and 13 follow:
// 18 in all. The insertion sits on the last base, 1019, the latest place an event can have. GTA at
// 1018 would need bases up to 1020, one more than there are, so no haplotype is made.
TEST(OstrelAssembly, GivenHaplotypes)
{
    const std::string bases = "ACGTACGTACGTACGTACGT"; // 20 bases from 1000
    Haplotype ref;
    // The haplotype only points at the text, which has to outlive it.
    ref.bases = bases.data();
    ref.length = bases.size();
    ref.loc = GenomeLoc{1000, 1020, "c1"};
    ref.isRef = true;
    ref.cigar.append(CigarOperator::M, ref.length);
    struct Case {
        const char* name;
        uint32_t pos;
        const char* refText;
        const char* alt;
        const char* haplotype; // empty: none made
        const char* cigar;
    } cases[] = {
        {"SNV", 1002, "G", "T", "ACTTACGTACGTACGTACGT", "20M"},
        {"deletion", 1004, "ACG", "A", "ACGTATACGTACGTACGT", "5M2D13M"},
        {"insertion", 1019, "T", "TGG", "ACGTACGTACGTACGTACGTGG", "20M2I"},
        {"empty ALT", 1004, "A", "", "", ""},
        {"past the haplotype", 1018, "GTA", "G", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onco::GivenAlleleMap given;
        // The leading -1 stands in the place of a haplotype index: the event is given and no
        // assembled haplotype carries it.
        given[c.pos].push_back(onco::GivenAllele{-1, c.refText, int32_t(std::strlen(c.refText)), c.alt,
                                                 int32_t(std::strlen(c.alt)), 0});
        // Kept outside the call along with the list of haplotypes, so both are still there when
        // the bases are compared below.
        std::vector<char> buffer;
        std::vector<std::unique_ptr<Haplotype>> made;
        onco::buildGivenHaplotypes(ref, given, buffer, made);
        if (!*c.haplotype) {
            EXPECT_TRUE(made.empty());
            continue;
        }
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(std::string(made[0]->bases, made[0]->length), c.haplotype);
        EXPECT_EQ(made[0]->cigar.toString(), c.cigar);
        // The start stays that of the reference haplotype, even where the event changes the
        // length.
        EXPECT_EQ(made[0]->loc.start, 1000);
    }
}

// Clips of reads that only need positions and lengths.
struct ClipSet {
    // The clips point at these reads. Each read has its own allocation, so its address holds while
    // the vector grows.
    std::vector<std::unique_ptr<Read>> reads;
    // Grows with every add(), which may move the clips. Pointers between them, such as mate, can
    // be set only after the last add().
    std::vector<ReadClip> clips;
    // The read is as long as its reference span and the clip covers all of it, as for an alignment
    // without indels.
    void add(uint32_t rstart, uint32_t rend, int mapq = 60)
    {
        auto r = std::make_unique<Read>();
        r->l_qseq = int32_t(rend - rstart);
        r->mapq = uint8_t(mapq);
        ReadClip c;
        c.read = r.get();
        c.qstart = 0;
        c.qend = r->l_qseq;
        c.rstart = rstart;
        c.rend = rend;
        clips.push_back(c);
        reads.push_back(std::move(r));
    }
};

// The longest REF of the location, CAG, becomes the common one, and the shorter event is padded to
// it: C>T turns into CAG>TAG, while the deletion stays CAG>C. The allele index is 0 for REF and
// then follows alts, so the supporters read: haplotype 2 for REF, 0 for TAG, 1 for C. The sorted
// order is 1, 0 because C comes before TAG.
TEST(OstrelEventAlleles, SnvAndDeletionShareALocation)
{
    // Haplotype 0 carries C>T, haplotype 1 CAG>C, haplotype 2 nothing here.
    const char* refText = "CAGT";
    std::vector<onco::GivenAllele> events{{0, refText, 1, "T", 1, 0},
                                          {1, refText, 3, "C", 1, onco::kIndelExtension}};
    ClipSet set;
    set.add(900, 999);  // stops one base before: still within two
    set.add(1010, 1100); // starts past loc + d + 2
    set.add(950, 1050);
    // One row per read and one column per haplotype. The third row, -5, -0.5, -4, is the one
    // checked below.
    std::vector<double> matrix{-1, -2, -3, -1, -2, -3, -5, -0.5, -4};
    std::vector<int32_t> status(3, ostrel::CLIP_PASS_BASE_FILTER | ostrel::CLIP_PASS_HAP_MODEL);
    ostrel::EventAlleles a;
    ostrel::EventAlleles::Inputs in;
    in.clips = &set.clips;
    in.matrix = &matrix;
    in.status = &status;
    in.haplotypes = 3;
    // calc() also writes to the status words through the pointer: it sets the bit for covering the
    // location, which the checks below read.
    EXPECT_TRUE(a.calc(1000, events, in));
    EXPECT_EQ(std::string(a.ref, size_t(a.refLen)), "CAG");
    EXPECT_EQ(a.alts, (std::vector<std::string>{"TAG", "C"}));
    EXPECT_EQ(a.sortedAlts, (std::vector<size_t>{1, 0}));
    EXPECT_EQ(a.supporters, (std::vector<std::vector<int32_t>>{{2}, {0}, {1}}));
    // The deletion takes away two bases, so a read may start up to 1000 + 2 + 2 = 1004. The one
    // starting at 1010 is out, the other two count.
    EXPECT_EQ(a.covering, 2u);
    EXPECT_TRUE(status[0] & ostrel::CLIP_COVERS_LOCATION);
    EXPECT_FALSE(status[1] & ostrel::CLIP_COVERS_LOCATION);
    EXPECT_DOUBLE_EQ(a.readLikelihoods[6 + 0], -4); // read 2: REF from haplotype 2
    // The result has one row of three alleles per read, so read 2 starts at entry 6. Its entry 2
    // is the deletion, carried by haplotype 1, whose score was -0.5.
    EXPECT_DOUBLE_EQ(a.readLikelihoods[6 + 2], -0.5);
    // Entry 3 is the first allele of read 1. A read that does not cover the location gets NaN and
    // not a low score, so it cannot pass for evidence.
    EXPECT_TRUE(std::isnan(a.readLikelihoods[3]));
    EXPECT_EQ(ostrel::alleleBufferSize(900, 1100, {{1000, events}}), 3u + 1u);
}

// Four events, of which the first is given and the last is the same deletion found in haplotype 2.
// The same input is evaluated twice, first for the given allele alone and then for all events.
TEST(OstrelEventAlleles, GivenAlleleAtALocationOfSeveralEvents)
{
    // The given deletion is longest; every shorter ALT is padded to it, far
    // beyond any size fixed in advance.
    const std::string ref = "CAGTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTG";
    std::vector<onco::GivenAllele> events{{-1, ref.data(), int32_t(ref.size()), "C", 1, 0},
                                          {0, ref.data(), 1, "T", 1, 0},
                                          {1, ref.data(), 1, "G", 1, 0},
                                          {2, ref.data(), int32_t(ref.size()), "C", 1, onco::kIndelExtension}};
    ClipSet set;
    set.add(950, 1100);
    std::vector<double> matrix{-1, -2, -3};
    std::vector<int32_t> status(1, ostrel::CLIP_PASS_BASE_FILTER | ostrel::CLIP_PASS_HAP_MODEL);
    ostrel::EventAlleles a;
    ostrel::EventAlleles::Inputs in;
    in.clips = &set.clips;
    in.matrix = &matrix;
    in.status = &status;
    in.haplotypes = 3;
    in.refAt = ref.data();
    // Leaves the SNVs of haplotypes 0 and 1 out of the allele list. Their haplotypes are not
    // counted as reference either, since they do carry an event at this location.
    in.givenOnly = true;
    EXPECT_TRUE(a.calc(1000, events, in));
    EXPECT_EQ(a.alts, (std::vector<std::string>{"C"})); // only what the VCF gives
    // Haplotypes 0 and 1 carry other events here: they support no allele.
    EXPECT_EQ(a.supporters, (std::vector<std::vector<int32_t>>{{}, {2}}));
    // With no supporting haplotype there is nothing to take a maximum of, so REF gets minus
    // infinity. The deletion gets the score of haplotype 2, -3.
    EXPECT_EQ(a.readLikelihoods[0], -INFINITY);
    EXPECT_DOUBLE_EQ(a.readLikelihoods[1], -3);
    in.givenOnly = false;
    // The same object is used again, so calc() must replace its earlier lists and not add to them.
    // The given deletion and that of haplotype 2 merge, so four events give three alleles.
    a.calc(1000, events, in);
    ASSERT_EQ(a.alts.size(), 3u);
    EXPECT_EQ(a.alts[1], "T" + ref.substr(1));
    EXPECT_EQ(a.alts[2], "G" + ref.substr(1));
}

// Two overlapping mates come from one DNA fragment, so their scores are added up and only one of
// them is left to count.
TEST(OstrelEventAlleles, MatesCountOnce)
{
    ClipSet set;
    set.add(950, 1050, 50);
    set.add(960, 1060, 40);
    // The addresses are taken after both add() calls, as a further one could move the clips.
    set.clips[0].mate = &set.clips[1];
    set.clips[1].mate = &set.clips[0];
    std::vector<onco::GivenAllele> events{{1, "A", 1, "C", 1, 0}};
    std::vector<double> matrix{-1, -2, -3, -4};
    std::vector<int32_t> status(2, ostrel::CLIP_PASS_BASE_FILTER | ostrel::CLIP_PASS_HAP_MODEL);
    ostrel::EventAlleles a;
    ostrel::EventAlleles::Inputs in;
    in.clips = &set.clips;
    in.matrix = &matrix;
    in.status = &status;
    in.haplotypes = 2;
    a.calc(1000, events, in);
    // Haplotype 0 carries no event and gives REF, haplotype 1 gives the ALT. REF is -1 + -3 = -4
    // and ALT is -2 + -4 = -6, and both reads receive the sums.
    EXPECT_EQ(a.readLikelihoods, (std::vector<double>{-4, -6, -4, -6}));
    EXPECT_FALSE(status[0] & ostrel::CLIP_MATE_COMBINED);
    // The mark falls on the second clip, the one with mapping quality 40 against 50. Both rows
    // hold the same sums, so this bit is what tells the two apart.
    EXPECT_TRUE(status[1] & ostrel::CLIP_MATE_COMBINED);
}

} // namespace

namespace {

// The scan's work areas keep their storage from range to range: nothing is
// allocated per position once the largest range has run.
TEST(OstrelActiveLoci, RangesReuseTheirStorage)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    EngineRun run;
    std::vector<SamRead> sam;
    addStack(run, sam, "tumor", 30, 10);
    addStack(run, sam, "normal", 40, 2);
    run.start(sam);
    if (testing::Test::HasFatalFailure()) return;
    // The largest range runs first, so the arrays kept per position have reached their full size
    // before their addresses are noted.
    run.evidence(kLo, kHi);
    Engine& e = *run.engine;
    // How many candidates a scan finds depends on the reads, so these two lists are given room for
    // a whole range by hand. It has to happen before the addresses are taken, because reserve()
    // may move the storage.
    e.candidates.reserve(kHi - kLo + 1);
    e.lodCandidates.reserve(kHi - kLo + 1);
    const void* storage[] = {e.lociRecords.data(), e.locusFlags.data(), e.candidateCounts.data(),
                             e.lodCandidateCounts.data(), e.candidates.data(), e.lodCandidates.data()};
    struct Range {
        uint32_t lo, hi;
    } ranges[] = {{kLo, kHi}, {950, 1050}, {990, 1010}, {kLo, kHi}, {1000, 1001}};
    // The ranges shrink, grow back to the full size and end with a single position, so neither
    // direction may cause a new allocation.
    for (const Range& r : ranges) {
        e.findActiveLoci(r.lo, r.hi);
        const void* now[] = {e.lociRecords.data(), e.locusFlags.data(), e.candidateCounts.data(),
                             e.lodCandidateCounts.data(), e.candidates.data(), e.lodCandidates.data()};
        for (size_t i = 0; i < std::size(now); ++i) EXPECT_EQ(now[i], storage[i]) << r.lo << "-" << r.hi << " " << i;
        // The index counts from the start of the current range: entry 100 for the first range, 50
        // for the second, 0 for the last. The verdict has to be the same each time, so nothing
        // left from an earlier range may show through.
        EXPECT_EQ(e.locusFlags[kSite - r.lo], 0) << r.lo;
    }
}

} // namespace

namespace {

// The resample depth belongs to the upper side: in mode 1, 9999 still means read threading and
// 10000 means the feature graph. Mode 4 starts with read threading and keeps the feature graph for
// the case of few haplotypes. Given events turn read threading on, at 10000 in mode 4 as well as
// in mode 2.
TEST(OstrelAssembly, AssemblerChoice)
{
    struct Case {
        const char* name;
        int mode;
        int32_t depth;
        bool given;
        bool readThreading, featureGraph, fewHaps, multiKmer;
    } cases[] = {
        {"mode 1 below the resample depth", 1, 9999, false, true, false, false, false},
        {"mode 1 at the resample depth", 1, 10000, false, false, true, false, false},
        {"mode 4 falls back after read threading", 4, 9999, false, true, false, true, false},
        {"mode 4 with given events keeps its fallback", 4, 10000, true, true, false, true, false},
        {"given events force read threading", 2, 10, true, true, false, false, false},
        {"multi-k", 8, 10, false, true, false, false, true},
    };
    for (const Case& c : cases) {
        onco::SomaticAssemblySettings s;
        s.caller = onco::Caller::ZIdizodivova;
        s.assembleMode = c.mode;
        s.resampleDepth = 10000;
        // Set for every case; whether the region really has given events is the separate last
        // argument of the call below.
        s.givenHaplotypes = true;
        const AssemblerChoice a = onco::regionAssemblers(s, c.depth, c.given);
        EXPECT_EQ(a.readThreading, c.readThreading) << c.name;
        EXPECT_EQ(a.featureGraph, c.featureGraph) << c.name;
        EXPECT_EQ(a.featureIfFewHaps, c.fewHaps) << c.name;
        EXPECT_EQ(a.multiKmer, c.multiKmer) << c.name;
    }
}

} // namespace

namespace {

// The shard [1200, 1400) of c1 run in windows of 100 with these targets.
void runTargetShard(EngineRun& run, const std::vector<std::pair<uint32_t, uint32_t>>& targets)
{
    // Lives only as long as this call, while run goes on, so the pointer to it in ectx is taken
    // back at the end.
    IntervalList list;
    list.index["c1"] = 0;
    list.intervals.resize(1);
    for (const auto& [b, e] : targets) {
        IntervalList::Entry target;
        // Points into the key of the index map, which stays in place as long as the list does.
        // With one contig, begin() is that of c1, whose number 0 selects intervals[0].
        target.contig = list.index.begin()->first.c_str();
        target.start = b;
        target.end = e;
        list.intervals[0].push_back(target);
    }
    // Set before setShard() and begin(), so the targets are in place when the engine prepares the
    // shard.
    run.ectx.intervals = &list;
    run.setShard(1200, 1400);
    run.engine->begin();
    for (uint32_t w = 1200; w < 1400; w += 100) run.engine->exec(w, w + 100);
    delete run.engine->done();
    run.ectx.intervals = nullptr;
}

// Evidence between two target intervals, scanned with the shard of the
// second, makes no region; the site inside the shard's interval does.
TEST(OstrelActiveLoci, RegionsOnlyFromTheTargets)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    EngineRun run;
    std::vector<SamRead> sam;
    for (int site : {1150, 1300})
        for (int i = 0; i < 30; ++i) {
            SamRead r = run.refRead('s' + std::to_string(site) + "_" + std::to_string(i), site - 20, 60, 30);
            // The reads start 20 bases before their site, so base 20 lies on it.
            if (i < 10) r.seq[20] = run.altAt(site);
            sam.push_back(r);
        }
    std::sort(sam.begin(), sam.end(), [](const SamRead& a, const SamRead& b) { return a.pos < b.pos; });
    run.start(sam);
    if (testing::Test::HasFatalFailure()) return;
    // Targets [800, 1140) and [1200, 1400), the shard the second: the site
    // at 1150 lies between them and is scanned (from 1100 on).
    runTargetShard(run, {{800, 1140}, {1200, 1400}});
    ASSERT_EQ(run.regions.size(), 1u);
    EXPECT_LE(run.regions[0].start, 1300u);
    EXPECT_GT(run.regions[0].end, 1300u);
}

} // namespace

namespace {

// Reads over the site, named by their index, for the pair-HMM tests.
std::vector<Read*> loadSiteReads(EngineRun& run)
{
    run.setShard(0, 3000);
    run.engine->begin();
    std::vector<Read*> reads;
    // EXPECT and not ASSERT, since ASSERT needs a function that returns nothing. The callers check
    // the number of reads themselves.
    EXPECT_TRUE(run.engine->loadRegion(Locus{"c1", kLo, kHi}, reads));
    return reads;
}

// A paired read whose mate lies on c2.
void mateOnC2(SamRead& r)
{
    r.flag = 1;
    r.mateContig = "c2";
    r.matePos = 500;
}

// The screening before the pair-HMM: the clip length counts for every read,
// the mapping quality and the mate's contig only for tumour reads.
TEST(OstrelLikelihoods, ScreeningBeforeThePairHmm)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    EngineRun run;
    // The limits come from the parameters, so the cases stay on either side of them if the
    // defaults change.
    const int q = run.param.min_map_qual_clip, len = run.param.min_clip_len;
    struct Case {
        const char* rg;
        int mapq;
        bool mateElsewhere;
        int clipLength;
        bool pass;
    };
    const std::vector<Case> cases = {
        {"tumor", q, false, 60, true},       {"tumor", q - 1, false, 60, false}, {"normal", q - 1, false, 60, true},
        {"normal", 0, false, 60, true},      {"tumor", q, false, len, true},     {"tumor", q, false, len - 1, false},
        {"normal", q, false, len - 1, false}, {"tumor", q, true, 60, false},     {"normal", q, true, 60, true},
    };
    std::vector<SamRead> sam;
    for (size_t i = 0; i < cases.size(); ++i) {
        // All reads lie at the same place, so their order after loading says nothing. The case
        // number goes into the name and is read back from behind the four letters of "case".
        SamRead r = run.refRead("case" + std::to_string(i), kSite - 20, 60, 30, cases[i].rg);
        r.mapq = cases[i].mapq;
        if (cases[i].mateElsewhere) mateOnC2(r);
        sam.push_back(r);
    }
    run.start(sam);
    if (testing::Test::HasFatalFailure()) return;
    const std::vector<Read*> reads = loadSiteReads(run);
    // The region's loading must let every case through, even mapping quality 0 and mates
    // elsewhere. Otherwise the screening below would have nothing left to reject.
    ASSERT_EQ(reads.size(), cases.size());
    std::vector<ReadClip> clips;
    for (Read* r : reads) {
        const size_t i = std::stoul(std::string(r->qname).substr(4));
        ReadClip c;
        c.read = r;
        // The clip length is made up from the case and is shorter than the 60 bases of the read
        // where needed, so the length limit can be tested without trimming.
        c.qend = cases[i].clipLength;
        c.rstart = uint32_t(r->pos);
        c.rend = c.rstart + uint32_t(c.qend);
        clips.push_back(c);
    }
    const onco::RegionRoad& road = run.engine->road;
    // The value is taken out of the optional below, so the test has to stop here if it is missing.
    ASSERT_TRUE(road.qualification.has_value());
    std::vector<int32_t> status(clips.size(), 0);
    std::vector<double> matrix(clips.size() * 2, 0.0);
    onco::prefilterReads(road.caller, *road.qualification, clips, 2, status, matrix);
    for (size_t k = 0; k < clips.size(); ++k) {
        const size_t i = std::stoul(std::string(clips[k].read->qname).substr(4));
        SCOPED_TRACE(i);
        EXPECT_EQ((status[k] & onco::CLIP_PASS_BASE_FILTER) != 0, cases[i].pass);
        // A rejected clip is marked by NaN in the first cell of its row. The rest of the row is
        // left as it was, as the next line checks.
        EXPECT_EQ(std::isnan(matrix[k * 2]), !cases[i].pass);
        EXPECT_EQ(matrix[k * 2 + 1], 0.0);
    }
}

// Ten haplotypes (the reference and nine with one SNV each) over the
// window [kLo, kHi) of the contig: the reference haplotype first.
struct TenHaplotypes {
    // The haplotypes point into these texts, so the texts live in the same struct.
    std::vector<std::string> texts;
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<Haplotype*> list;

    explicit TenHaplotypes(const std::string& contig)
    {
        for (int k = 0; k < 10; ++k) {
            std::string t = contig.substr(kLo, kHi - kLo);
            // The changed offsets run from 35 for k = 1 to 155 for k = 9, inside the 200 bases and
            // 15 apart. An A becomes C and anything else becomes A, so the base really changes.
            if (k) t[size_t(20 + 15 * k)] = t[size_t(20 + 15 * k)] == 'A' ? 'C' : 'A';
            texts.push_back(t);
        }
        // A second loop, because the first one may still move the strings while the vector grows.
        // Pointers are taken only once all ten are in place.
        for (int k = 0; k < 10; ++k) {
            auto h = std::make_unique<Haplotype>();
            h->bases = texts[size_t(k)].data();
            h->length = texts[size_t(k)].size();
            h->loc = GenomeLoc{int32_t(kLo), int32_t(kHi), "c1"};
            h->isRef = k == 0;
            h->cigar.append(CigarOperator::M, h->length);
            list.push_back(h.get());
            owned.push_back(std::move(h));
        }
    }
};

// The pair-HMM job of a region: one call up to phmm_chunk_size cells (or
// with chunk size 0), else tasks of whole reads announced by a CHUNK line;
// the likelihoods never depend on the split.
TEST(OstrelLikelihoods, ChunkTasks)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    EngineRun run;
    std::vector<SamRead> sam;
    for (int i = 0; i < 250; ++i) sam.push_back(run.refRead('r' + std::to_string(i), 920 + (i % 100), 60, 30));
    // The starts repeat from 920 to 1019, so the reads are made out of order; the BAM has to be
    // sorted by position to be indexed.
    std::sort(sam.begin(), sam.end(), [](const SamRead& a, const SamRead& b) { return a.pos < b.pos; });
    run.start(sam);
    if (testing::Test::HasFatalFailure()) return;
    const std::vector<Read*> all = loadSiteReads(run);
    ASSERT_EQ(all.size(), 250u);
    Engine& e = *run.engine;
    TenHaplotypes haps(run.c1);
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.add_thread([] {});
    e.road.pool = &pool;
    e.road.debugLevel = [](const char*, uint32_t, uint32_t) { return 8; };
    std::vector<double> matrix;
    // Takes the place of the genotyping step and copies the matrix out of the call. It also shows
    // whether that step was reached at all.
    e.road.genotype = [&](onco::RegionCall& call) { matrix = *call.matrix; };

    struct Case {
        const char* name;
        size_t reads;
        int64_t chunk;
        const char* chunkLine; // "" when none is written
    } cases[] = {
        {"10 x 95 cells in one call", 95, 1000, ""},
        {"10 x 250 cells in three tasks", 250, 1000, "CHUNK c1:900-1100 R250xH10 split into 3 chunks\n"},
        {"chunk size 0", 250, 0, ""},
        {"999 of 1000 cells: one task of 100 reads", 100, 999, "CHUNK c1:900-1100 R100xH10 split into 1 chunks\n"},
    };
    std::vector<double> unsplit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.road.phmmChunkSize = c.chunk;
        const std::vector<Read*> reads(all.begin(), all.begin() + long(c.reads));
        const Locus region{"c1", kLo, kHi};
        onco::GivenAlleleMap given;
        // Cleared before each call, so a matrix of the case before cannot satisfy the size check.
        matrix.clear();
        testing::internal::CaptureStderr();
        onco::calcRegion(e.road, region, region, region, *haps.list[0], haps.list, reads, given);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(matrix.size(), c.reads * 10);
        EXPECT_NE(err.find("+c1:900-1100 R" + std::to_string(c.reads) + "xH10\n"), std::string::npos) << err;
        if (*c.chunkLine)
            EXPECT_NE(err.find(c.chunkLine), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("CHUNK"), std::string::npos) << err;
        // The baseline for the comparison below, from the one case that has chunk size 0 and all
        // 250 reads.
        if (c.chunk == 0) unsplit = matrix;
    }
    // Chunk size 0 scored the same 250 reads on this thread.
    e.road.phmmChunkSize = 1000;
    e.road.debugLevel = nullptr;
    onco::GivenAlleleMap given;
    onco::calcRegion(e.road, Locus{"c1", kLo, kHi}, Locus{"c1", kLo, kHi}, Locus{"c1", kLo, kHi}, *haps.list[0],
                     haps.list, all, given);
    // Compared bit for bit and not within a tolerance. As NaN is unequal to itself, this also
    // requires that none of the reads was screened out.
    EXPECT_EQ(matrix, unsplit);

    // A haplotype the pair-HMM refuses fails every task: the region's call
    // raises it, after waiting for its tasks, and nothing is genotyped.
    haps.list.back()->length = 0;
    matrix.clear();
    try {
        onco::calcRegion(e.road, Locus{"c1", kLo, kHi}, Locus{"c1", kLo, kHi}, Locus{"c1", kLo, kHi},
                         *haps.list[0], haps.list, all, given);
        // Does not end the test, so the pool is still joined below.
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& ex) {
        EXPECT_NE(std::string(ex.what()).find("haplotype 9 is empty"), std::string::npos) << ex.what();
    }
    // It was cleared before the call, so being empty means that the genotyping hook did not run.
    EXPECT_TRUE(matrix.empty());
    pool.join();
}

// Debug bits 0x10 and 8 of the pair-HMM step: the scored clips, each with
// its flag word (flag and validity byte), then the size of the job.
TEST(OstrelLikelihoods, FilteredReadsThenTheJobSize)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    EngineRun run;
    std::vector<SamRead> sam;
    sam.push_back(run.refRead("good", kSite - 20, 60, 30));
    sam.push_back(run.refRead("low", kSite - 20, 60, 30));
    // One below the limit for tumour reads, so this read is scored by no haplotype and must be
    // missing from the list.
    sam.back().mapq = run.param.min_map_qual_clip - 1;
    sam.push_back(run.refRead("bad", kSite - 20, 60, 30, "normal"));
    // A mate on another contig rejects tumour reads only. This one is from the normal, so it is
    // listed, with its validity bit showing up in the flag word.
    mateOnC2(sam.back());
    run.start(sam);
    if (testing::Test::HasFatalFailure()) return;
    const std::vector<Read*> reads = loadSiteReads(run);
    ASSERT_EQ(reads.size(), 3u);
    Engine& e = *run.engine;
    TenHaplotypes haps(run.c1);
    e.road.debugLevel = [](const char*, uint32_t, uint32_t) { return 0x18; };
    // The step after the likelihoods is optional; without a hook the call ends with the debug
    // output.
    e.road.genotype = nullptr;
    const Locus region{"c1", kLo, kHi};
    onco::GivenAlleleMap given;
    testing::internal::CaptureStderr();
    onco::calcRegion(e.road, region, region, region, *haps.list[0], haps.list, reads, given);
    const std::string err = testing::internal::GetCapturedStderr();

    const size_t from = err.find("reads after filtering:\n");
    // The job size counts all three clips, including the one that was screened out, although only
    // two are listed.
    const std::string sizeLine = "+c1:900-1100 R3xH10\n";
    const size_t to = err.find(sizeLine);
    ASSERT_NE(from, std::string::npos) << err;
    ASSERT_NE(to, std::string::npos) << err;
    ASSERT_LT(from, to);
    const std::string block = err.substr(from, to - from);
    // Each scored clip: its index, N or T, name, start + 1, mapping quality,
    // flag + 65536 x validity, bases and qualities.
    const std::string bases = run.c1.substr(kSite - 20, 60), quals(60, char(30 + 33));
    for (const Read* r : reads) {
        const std::string name = r->qname;
        // The text begins at the tab after the index, so the order of the reads does not matter.
        const std::string tail = std::string("\t") + (name == "bad" ? 'N' : 'T') + "\t" + name + "\t" +
                                 std::to_string(kSite - 20 + 1) + "\t" + std::to_string(int(r->mapq)) + "\t" +
                                 std::to_string(int(r->flag) + 65536 * int(r->validity)) + "\t" + bases + "\t" +
                                 quals + "\n";
        EXPECT_EQ(block.find(tail) != std::string::npos, name != "low") << name << "\n" << block;
    }
    // The order of the loaded reads is not fixed, so the bit is accepted on whichever of them has
    // it.
    EXPECT_TRUE(reads[0]->validity & BAM_VALID_BADMATE || reads[1]->validity & BAM_VALID_BADMATE ||
                reads[2]->validity & BAM_VALID_BADMATE);
    // The heading and two reads; a third read line would make it four.
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 3) << block;
}

// The scan's debug bits at a debug locus: 0x40 reports the counts and the
// verdict of each masked position, 0x80 every counted base.
TEST(OstrelActiveLoci, DebugLines)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Case {
        const char* name;
        const char* loci;
        int normalAlts; // -1: no normal
        std::vector<std::string> present, absent;
    };
    const std::string at = "At locus c1:1001 ";
    const std::vector<Case> cases = {
        {"0x40, quiet normal",
         "c1:1001-1001#64",
         0,
         {at + "tumorRefCnt=20 tumorAltCnt=10 tumorf=0.333333 tumorLOD=", at + "normalRefCnt=40 normalAltCnt=0 normalLOD=",
          "Locus c1:1001 is active after check normal.\n"},
         {"lociCalcSingleRead", "c1:1000 ", "c1:1002 "}},
        {"0x40, the normal shows the allele",
         "c1:1001-1001#64",
         10,
         {at + "tumorRefCnt=20 tumorAltCnt=10 ", at + "normalRefCnt=30 normalAltCnt=10 normalLOD="},
         {"Locus c1:1001 is active"}},
        {"0x40, tumour only", "c1:1001-1001#64", -1, {at + "tumorRefCnt=20 ", "Locus c1:1001 is active without normal.\n"}, {}},
        {"0x80",
         "c1:1001-1001#128",
         0,
         {"lociCalcSingleRead1 tumor0 60 ", "lociCalcSingleRead1 tumor29 60 "},
         {"At locus", "lociCalcSingleRead1 normal"}},
        {"another locus", "c1:1501-1501#192", 0, {}, {"At locus", "lociCalcSingleRead"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRun run;
        std::vector<SamRead> sam;
        addStack(run, sam, "tumor", 30, 10);
        if (c.normalAlts >= 0) addStack(run, sam, "normal", 40, c.normalAlts);
        run.start(sam, c.normalAlts >= 0);
        if (testing::Test::HasFatalFailure()) return;
        // Parsed after start(), since the detector does not exist before it.
        run.algo->debugLoci.parse(c.loci);
        run.setShard(0, 3000);
        run.engine->begin();
        testing::internal::CaptureStderr();
        for (uint32_t w = 0; w < 3000; w += 100) run.engine->exec(w, w + 100);
        delete run.engine->done();
        const std::string err = testing::internal::GetCapturedStderr();
        for (const std::string& s : c.present) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
        for (const std::string& s : c.absent) EXPECT_EQ(err.find(s), std::string::npos) << s << "\n" << err;
        // Only the 0x80 case prints single bases at the site.
        if (std::string(c.loci).find("#128") != std::string::npos) {
            // One line per tumour base at the site: ten alternative, twenty reference.
            const std::string alt = std::string(" ") + run.altAt(kSite) + " 30 N\n";
            const std::string ref = std::string(" ") + run.c1[kSite] + " 30 R\n";
            size_t n = 0, r = 0;
            // Each search starts one past the last hit, so every line is looked at once.
            for (size_t p = 0; (p = err.find("lociCalcSingleRead1 ", p)) != std::string::npos; ++p) {
                const size_t end = err.find('\n', p);
                const std::string line = err.substr(p, end - p + 1);
                n += line.ends_with(alt);
                r += line.ends_with(ref);
            }
            // Exact counts: a base reported twice, for instance by two neighbouring windows, would
            // fail here just as a missing one would.
            EXPECT_EQ(n, 10u) << err;
            EXPECT_EQ(r, 20u) << err;
        }
    }
}

// Evidence inside the shard but in a gap of its target intervals, close
// enough to both neighbours for the activity to spread into them: the scan
// masks it, so no region forms; with the gap closed the same reads make one.
TEST(OstrelActiveLoci, TargetGapInsideTheShard)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> targets;
        bool region;
    } cases[] = {
        {"the site inside a target", {{1200, 1400}}, true},
        {"the site in a gap of 60 bases", {{1200, 1270}, {1330, 1400}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRun run;
        std::vector<SamRead> sam;
        for (int i = 0; i < 30; ++i) {
            SamRead r = run.refRead('s' + std::to_string(i), 1300 - 20, 60, 30);
            if (i < 10) r.seq[20] = run.altAt(1300);
            sam.push_back(r);
        }
        run.start(sam);
        if (testing::Test::HasFatalFailure()) return;
        runTargetShard(run, c.targets);
        const bool covered = std::any_of(run.regions.begin(), run.regions.end(),
                                         [](const Locus& l) { return l.start <= 1300 && l.end > 1300; });
        EXPECT_EQ(covered, c.region);
        // A region beside the site would pass the check above, so the list itself has to be empty.
        if (!c.region) {
            EXPECT_TRUE(run.regions.empty());
        }
    }
}

} // namespace
