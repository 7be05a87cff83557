#include "algo/assembler/assemblers/MultiKmerAssembler.h"
#include "algo/assembler/haplotype/HaplotypeCoverage.h"

#include "tests/algo/assembler/assembler_test_util.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "tests/TestUtil.h"
#include "tests/readdata/bam/bam_test_util.h"
#include "tests/algo/assembler/truth_regions_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace {

using asmtest::randomBases;
using asmtest::tile;

// ---- settings --------------------------------------------------------------

TEST(MultiKmerSettings, CalibrationFindsTheFirstSafeDepth)
{
    struct Case {
        int k, pruneFactor;
        double af, errorProb, readLength;
        int minDepth; // 0: the first depth that qualifies, checked below
        double z;
    } const cases[] = {
        {10, 2, 0.25, 1e-9, 80, 0, 6.0}, // the germline caller's call
        {25, 1, 0.5, 1e-6, 100, 0, 4.8},
        {10, 2, 0.25, 1e-2, 80, 0, 3.0},
        // k at or above the read length: no depth qualifies; the search
        // stops at its bound.
        {80, 2, 0.25, 1e-9, 80, kMaxCalibrationDepth, 6.0},
        {100, 2, 0.25, 1e-9, 80, kMaxCalibrationDepth, 6.0},
    };
    for (const Case& c : cases) {
        KmerAssemblyParams p;
        calibrateKmerAssemblyParams(c.k, c.pruneFactor, p, c.af, c.errorProb, c.readLength);
        EXPECT_EQ(p.af, c.af);
        EXPECT_EQ(p.errorProb, c.errorProb);
        EXPECT_DOUBLE_EQ(p.log10ErrorProb, std::log10(c.errorProb));
        EXPECT_NEAR(p.zThreshold, c.z, 1e-9) << c.k << " " << c.errorProb;
        if (c.minDepth) {
            EXPECT_EQ(p.minDepth, c.minDepth) << c.k;
            continue;
        }
        const double e = std::log10(c.af * (c.readLength - c.k) / c.readLength);
        EXPECT_EQ((p.minDepth - 10) % 5, 0);
        EXPECT_LT(log10KmerMissProbability(p.minDepth, c.pruneFactor, e), p.log10ErrorProb) << c.k;
        if (p.minDepth > 10) {
            EXPECT_GE(log10KmerMissProbability(p.minDepth - 5, c.pruneFactor, e), p.log10ErrorProb) << c.k;
        }
    }
    KmerAssemblyParams defaults;
    defaults.af = 0;
    initKmerAssemblyParams(defaults);
    EXPECT_EQ(defaults.af, 0.2);
    EXPECT_EQ(defaults.minDepth, 200);
}

TEST(MultiKmerSettings, PruneFloorSwitchesToTheNormalApproximationAt100)
{
    KmerAssemblyParams p;
    p.errorProb = 1e-9;
    p.zThreshold = 6.0;
    const double f = 0.5;
    // 100: the normal formula.
    EXPECT_EQ(variantKmerFloor(100.0, f, p), int(100 - std::sqrt(0.5 * 100) * 6.0));
    // 99.9: the Poisson quantile of errorProb, computed here in long double.
    long double term = std::exp(-99.9L), cdf = term;
    int n = 0;
    while (cdf < 1e-9L) {
        ++n;
        term *= 99.9L / n;
        cdf += term;
    }
    EXPECT_EQ(variantKmerFloor(99.9, f, p), n);
    EXPECT_NE(n, int(99.9 - std::sqrt(0.5 * 99.9) * 6.0));
    // A tiny expectation never reaches errorProb's quantile above 0.
    EXPECT_EQ(variantKmerFloor(0.5, f, p), 0);
}

TEST(MultiKmerSettings, DeepRegionsRaiseKmerSizeAndPruneFactor)
{
    AssemblySequenceSet input(10, 10);
    input.count = 50;
    input.totalLength = 50 * 100; // average piece of 100 bases
    KmerAssemblyParams p;
    calibrateKmerAssemblyParams(10, 2, p, 0.25, 1e-9, 80);
    struct Case {
        int depth;
        bool changes;
    } const cases[] = {{p.minDepth - 1, false}, {2000, true}};
    for (const Case& c : cases) {
        MultiKmerAssembler a;
        a.setParams(p, c.depth);
        a.adjustToInput(input);
        if (!c.changes) {
            EXPECT_EQ(a.minKmerSize, 10);
            EXPECT_EQ(a.pruneFactor, 2);
            continue;
        }
        EXPECT_GT(a.minKmerSize, 10);
        EXPECT_LE(a.minKmerSize, 60); // grows while 0.6 x 100 > k
        EXPECT_EQ(a.minKmerSize % 5, 0);
        EXPECT_EQ(a.pruneFactor, 15); // raised up to the bound
    }
}

// ---- read selection --------------------------------------------------------

struct ClipSet {
    // Reads of length len starting at the given positions.
    ClipSet(const std::vector<int>& starts, int len)
    {
        for (int s : starts) {
            Read& r = reads.emplace_back();
            r.pos = s;
            r.l_qseq = len;
            ReadClip c;
            c.read = &r;
            c.qend = len;
            clips.push_back(c);
        }
    }
    std::vector<int> positions(const std::vector<ReadClip>& out) const
    {
        std::vector<int> idx;
        for (const ReadClip& c : out) idx.push_back(index(c.read));
        return idx;
    }
    int index(const Read* r) const
    {
        for (size_t i = 0; i < reads.size(); ++i)
            if (&reads[i] == r) return int(i);
        return -1;
    }
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
};

TEST(MultiKmerReadSelection, CapsEachStartPosition)
{
    // Buckets by start: 100 (1 read), 103 (1), 105 (10); span 10 and reads
    // of 10 give 20 buckets.
    std::vector<int> starts = {100, 105, 103, 105};
    for (int i = 0; i < 8; ++i) starts.push_back(105);
    const ClipSet set(starts, 10);
    std::vector<ReadClip> out;

    // Target 40 >= 12 clips: all, in input order.
    downsampleReads(set.clips, out, 10, 20);
    EXPECT_EQ(set.positions(out), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

    // Target 6: the single reads keep theirs and pass their unused shares
    // on, so start 105 keeps 4 (water-filling; cap 2 before).
    downsampleReads(set.clips, out, 10, 3);
    ASSERT_EQ(out.size(), 6u);
    const std::vector<int> first = set.positions(out);
    EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 2), (std::vector<int>{0, 2}));
    for (size_t i = 2; i < 6; ++i) EXPECT_EQ(set.reads[size_t(first[i])].pos, 105);
    // The same input gives the same choice.
    downsampleReads(set.clips, out, 10, 3);
    EXPECT_EQ(set.positions(out), first);

    // Target 4 over two used buckets: cap 2. The bucket of exactly 2 reads
    // is copied in input order.
    const ClipSet two({100, 105, 105, 100, 105, 105, 105}, 10);
    downsampleReads(two.clips, out, 10, 2);
    const std::vector<int> got = two.positions(out);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 3);
}

TEST(MultiKmerReadSelection, ATargetBelowTheBucketCountStillSelectsReads)
{
    // 30 reads at 30 starts over a span of 200 (210 buckets): a target of
    // 21 reads gives no bucket a share of a whole read; each used start
    // keeps one read instead of none.
    std::vector<int> starts;
    for (int i = 0; i < 30; ++i) starts.push_back(1000 + 5 * i);
    const ClipSet set(starts, 10);
    std::vector<ReadClip> out;
    downsampleReads(set.clips, out, 200, 1);
    EXPECT_EQ(out.size(), 30u);
    // Reads without bases: nothing to select.
    const ClipSet empty({1, 2}, 0);
    downsampleReads(empty.clips, out, 200, 1);
    EXPECT_TRUE(out.empty());
}

// ---- input set -------------------------------------------------------------

TEST(MultiKmerInput, MismatchesAtCertainReferencePositionsEndPieces)
{
    // A read of 20 bases at 100 with one base off the reference at 106; the
    // caller is sure of every position except 103.
    asmtest::HaplotypeMaker maker;
    const std::string refBases = "ACGTACGTTAGCCATGGACT";
    auto ref = maker.make(refBases, 100, "20M", true);
    std::string seq = refBases;
    seq[6] = 'C';
    auto ops = bamtest::parseCigar("20M");
    bam1_t b{};
    ASSERT_EQ(bam_build(&b, "r1", 2, 0, 0, 100, 0, 60, int(ops.size()), ops.data(), -1, -1, 0, 20, seq.c_str(),
                        std::string(20, char(30)).c_str(), 0, nullptr),
              0);
    BAMRead read(&b, nullptr, 0);
    std::free(b.data);
    std::vector<ReadClip> clips(1);
    clips[0] = ReadClip{&read, 0, 20, 100, 120};
    std::vector<double> confidence(20, 95.0);
    confidence[3] = 50.0;

    struct Case {
        double threshold;
        std::vector<std::string> pieces;
    } const cases[] = {
        {0.0, {seq}},                                   // no masking
        {90.0, {seq.substr(0, 6), seq.substr(7)}},      // 106 is certain: its base ends a piece
        {99.0, {seq}},                                  // nothing is certain enough
    };
    for (const Case& c : cases) {
        MultiKmerAssembler a;
        a.refConfidenceThreshold = c.threshold;
        a.maskRefMismatches = c.threshold > 0;
        testutil::TempDir tmp("pel_mk_set");
        FILE* debug = std::fopen(tmp.file("clips.txt").c_str(), "w");
        ASSERT_NE(debug, nullptr);
        auto set = MultiKmerAssembler::buildSequenceSet(a, clips, *ref, {}, debug, 5, confidence);
        std::fclose(debug);
        std::vector<std::string> pieces;
        for (size_t i = 1; i < set->sequences.size(); ++i) {
            const AssemblySequence& s = set->sequences[i];
            pieces.push_back(std::string(s.bases + s.start, size_t(s.stop - s.start)));
        }
        EXPECT_EQ(pieces, c.pieces) << c.threshold;
        const std::string listing = testutil::readFile(tmp.file("clips.txt"));
        const std::string loci = c.threshold == 0.0   ? "active locus in active region:\n\n"
                                 : c.threshold == 90.0 ? "active locus in active region:\n103:50.000000 \n"
                                                       : "";
        if (!loci.empty()) {
            EXPECT_EQ(listing.rfind("sorted read clips : \n" + loci, 0), 0u) << listing;
        }
    }
}

// ---- haplotype coverage ----------------------------------------------------

struct CoverCase {
    const char* what;
    std::vector<std::pair<std::string, int>> sequences; // letters, weight
    std::vector<std::string> haps;
    std::vector<HapCoverInfo> want; // hapIndex, oCover, oDistinct, pDistinct, pCover
};

TEST(HaplotypeCoverage, RemovesTheLeastNeededFirst)
{
    const CoverCase cases[] = {
        {"two identical haplotypes: the lower index goes first, the other collects",
         {{"ACGT", 1}, {"CGTA", 1}},
         {"ACGTAC", "ACGTAC"},
         {{1, 2, 0, 2, 2}, {0, 2, 0, 0, 2}}},
        {"a given allele in one haplotype keeps it to the end",
         {{"ACG", 1}, {"ACG", 1}, {"TTT", 1000}, {"GGG", 1}},
         {"ACGGG", "ACGTTT", "ACGAA"},
         {{1, 1002, 1000, 1002, 1002}, {0, 3, 1, 1, 1003}, {2, 2, 0, 0, 1003}}},
        {"a sequence in no haplotype counts nowhere",
         {{"CCCC", 5}, {"ACG", 1}},
         {"ACGT"},
         {{0, 1, 1, 1, 1}}},
        {"no haplotypes", {{"ACG", 1}}, {}, {}},
    };
    for (const CoverCase& c : cases) {
        AssemblySequenceSet input(1, 0);
        for (const auto& [letters, weight] : c.sequences)
            input.addSequence("s", "r", letters.c_str(), 0, int32_t(letters.size()), weight, 0);
        std::vector<const char*> haps;
        for (const std::string& h : c.haps) haps.push_back(h.c_str());
        std::vector<HapCoverInfo> out(3);
        evaluateHaps(input, haps, out);
        ASSERT_EQ(out.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < out.size(); ++i) {
            const HapCoverInfo &g = out[i], &w = c.want[i];
            EXPECT_EQ(std::vector<int>({g.hapIndex, g.oCover, g.oDistinct, g.pDistinct, g.pCover}),
                      std::vector<int>({w.hapIndex, w.oCover, w.oDistinct, w.pDistinct, w.pCover}))
                << c.what << " record " << i;
        }
    }
}

// ---- assembly --------------------------------------------------------------

struct Outcome {
    std::vector<std::string> haplotypes; // "CIGAR events" per non-reference haplotype
    size_t total = 0;
    std::string trace;
};

std::vector<std::string> describeAll(const AssemblyResultSet& result, const Haplotype& ref)
{
    std::vector<std::string> out;
    for (const Haplotype* h : result.haplotypes) {
        if (h->isRef) continue;
        std::vector<HaplotypeEvent> events;
        h->getEvents(ref, events, 0);
        out.push_back(h->cigar.toString() + " " + asmtest::describe(events));
    }
    return out;
}

// Reads enter as whole pieces, counted as addRead counts them.
void addReads(AssemblySequenceSet& set, const std::vector<std::string>& reads)
{
    for (const std::string& r : reads) {
        set.addSequence("s", "read", r.data(), 0, int32_t(r.size()), 1, 0);
        set.maxLength = std::max(set.maxLength, int32_t(r.size()));
        set.totalLength += int64_t(r.size());
        ++set.count;
    }
}

Outcome assembleWith(AssemblerBase& a, const std::string& refBases, const std::vector<std::string>& reads)
{
    asmtest::HaplotypeMaker maker;
    auto ref = maker.make(refBases, 1000, (std::to_string(refBases.size()) + "M").c_str(), true);
    AssemblySequenceSet set(10, 10);
    set.addSequence("XXX_UNNAMED_XXX", "ref", ref->bases, 0, int32_t(ref->length), 1, 1);
    addReads(set, reads);
    AssemblyResultSet result;
    testing::internal::CaptureStderr();
    a.runLocalAssembly_(&set, ref.get(), &result);
    Outcome o;
    o.trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.refHaplotype, result.haplotypes.empty() ? nullptr : result.haplotypes[0]);
    o.total = result.haplotypes.size();
    o.haplotypes = describeAll(result, *ref);
    return o;
}

Outcome assembleMultiK(const std::string& ref, const std::vector<std::string>& reads, bool iterative = false)
{
    MultiKmerAssembler a;
    a.debugFlags = 4;
    a.iterativeCigars = iterative;
    return assembleWith(a, ref, reads);
}

std::string withSnv(std::string s, size_t pos)
{
    s[pos] = s[pos] == 'A' ? 'C' : 'A';
    return s;
}

std::string snvAt(const std::string& hap, size_t pos)
{
    return "SNV:" + std::to_string(1000 + pos) + "-" + std::to_string(1001 + pos) + ":" + hap.substr(pos, 1);
}

TEST(MultiKmerAssembler, ResolvesATandemRepeatLongerThanTheSmallestK)
{
    // A 15-base unit twice in a row: its 10-mers repeat in the reference,
    // which the read-threading assembler refuses at k 10. Reads of 100
    // bases span the repeat and an SNV 30 bases after it.
    const std::string base = randomBases(300, 11);
    const std::string ref = base.substr(0, 115) + base.substr(100, 15) + base.substr(115);
    const std::string alt = withSnv(ref, 160);
    std::vector<std::string> reads;
    tile(reads, ref, 100, 2);
    tile(reads, alt, 100, 2);

    HCLocalAssembler rt;
    rt.kmerSizes = {10};
    rt.fixedKmerSizes = true;
    const Outcome refused = assembleWith(rt, ref, reads);
    EXPECT_EQ(refused.total, 1u);

    const Outcome o = assembleMultiK(ref, reads);
    EXPECT_EQ(o.haplotypes, (std::vector<std::string>{"315M " + snvAt(alt, 160)})) << o.trace;
    EXPECT_NE(o.trace.find("Graph has loop"), std::string::npos); // the growth resolved it
    EXPECT_EQ(assembleMultiK(ref, reads, true).haplotypes, o.haplotypes);
}

TEST(MultiKmerAssembler, AJunctionKeepsOnlyThePairsTheReadsShow)
{
    // Two SNVs 30 bases apart, always together: the reads show the pairs
    // (ref, ref) and (alt, alt) only.
    const std::string ref = randomBases(300, 12);
    const std::string alt = withSnv(withSnv(ref, 120), 150);
    std::vector<std::string> reads;
    tile(reads, ref, 100, 3);
    tile(reads, alt, 100, 3);
    const std::vector<std::string> want = {"300M " + snvAt(alt, 120) + ";" + snvAt(alt, 150)};
    const Outcome o = assembleMultiK(ref, reads);
    EXPECT_EQ(o.haplotypes, want) << o.trace;
    EXPECT_EQ(assembleMultiK(ref, reads, true).haplotypes, want);

    // The read-threading assembler joins the two bubbles every way.
    HCLocalAssembler rt;
    EXPECT_GT(assembleWith(rt, ref, reads).total, 3u);
}

TEST(MultiKmerAssembler, RegionsItCannotPlaceKeepTheReferenceOnly)
{
    const std::string ref = randomBases(300, 13);
    std::vector<std::string> reads;
    tile(reads, withSnv(ref, 150), 100, 3);
    tile(reads, ref, 100, 3);
    ASSERT_EQ(assembleMultiK(ref, reads).haplotypes.size(), 1u); // the control

    struct Case {
        const char* what;
        std::string ref;
    } const cases[] = {
        // A letter other than A, C, G, T right after the first reference
        // k-mer, or right before the last: the reference ends cannot be
        // followed as k grows.
        {"N after the source k-mer", ref.substr(0, 10) + "N" + ref.substr(11)},
        {"N before the sink k-mer", ref.substr(0, 289) + "N" + ref.substr(290)},
    };
    for (const Case& c : cases) {
        const Outcome o = assembleMultiK(c.ref, reads);
        EXPECT_EQ(o.total, 1u) << c.what << "\n" << o.trace;
        EXPECT_NE(o.trace.find("reference end not followed"), std::string::npos) << c.what;
    }

    // Positions along the path graph are 16-bit: a longer reference is not
    // assembled.
    std::string longRef(33000, 'A');
    std::mt19937 rng(3);
    for (char& b : longRef) b = "ACGT"[rng() % 4];
    std::vector<std::string> longReads;
    tile(longReads, withSnv(longRef, 16000), 100, 50, 15800, 16200);
    EXPECT_EQ(assembleMultiK(longRef, longReads).total, 1u);

    // Reads that only repeat the reference: one path, nothing new.
    std::vector<std::string> plain;
    tile(plain, ref, 100, 3);
    EXPECT_EQ(assembleMultiK(ref, plain).total, 1u);
}

TEST(MultiKmerAssembler, DanglingPathsAreCompletedFromTheReference)
{
    const std::string ref = randomBases(200, 14);
    const std::string alt = withSnv(ref, 40);
    struct Case {
        const char* what;
        std::string path;
        bool start, end, keepDangling;
        std::vector<std::string> want;
    } const cases[] = {
        {"aligned at 0 with a leading clip: the clip goes, the reference follows",
         "TTTTT" + alt.substr(0, 80), false, true, false, {"200M " + snvAt(alt, 40)}},
        {"a tail that does not align is cut without keepDanglingPaths",
         alt.substr(20, 80) + "GGGGGGGGGG", true, false, false, {"200M " + snvAt(alt, 40)}},
        {"with keepDanglingPaths it stays as a clip",
         alt.substr(20, 80) + "GGGGGGGGGG", true, false, true, {"100M10S " + snvAt(alt, 40) + ";CLIP:1099-1100:CGGGGGGGGGG"}},
    };
    for (const Case& c : cases) {
        asmtest::HaplotypeMaker maker;
        auto refHap = maker.make(ref, 1000, "200M", true);
        MultiKmerAssembler a;
        a.keepDanglingPaths = c.keepDangling;
        std::vector<PathRecord> paths(1);
        paths[0].bases = c.path;
        paths[0].startFlag = c.start;
        paths[0].endFlag = c.end;
        AssemblyResultSet result;
        result.add(refHap.get());
        a.computeCigar(paths, *refHap, result);
        EXPECT_EQ(describeAll(result, *refHap), c.want) << c.what;
    }
}

TEST(MultiKmerAssembler, BeyondThePathLimitTheBestSupportedPathsGoOn)
{
    // Four full paths between the reference ends: the reference and three
    // SNV haplotypes; reads support the first SNV most, the second less and
    // the third not at all. With room for two paths only those two remain.
    const std::string ref = randomBases(200, 15);
    const std::string alt1 = withSnv(ref, 60), alt2 = withSnv(ref, 100), alt3 = withSnv(ref, 140);
    auto graph = std::make_unique<GRAPH::KmerPathGraph>();
    graph->k = 10;
    graph->kmers.resize(2);
    for (auto& km : graph->kmers) km.is_ref = true;
    graph->kmers[0].startOnce = true;
    graph->kmers[1].endOnce = true;
    graph->ref_source = 0;
    graph->ref_sink = 1;
    for (const std::string* h : {&ref, &alt1, &alt2, &alt3}) {
        std::string letters = *h;
        graph->addPath(0, 1, letters, h == &ref ? 1 : 0);
    }
    MultiKmerAssemblyResult assembled(MultiKmerAssemblyResult::HAS_VARIATION, std::move(graph), {});

    asmtest::HaplotypeMaker maker;
    auto refHap = maker.make(ref, 1000, "200M", true);
    AssemblySequenceSet input(10, 10);
    input.addSequence("XXX_UNNAMED_XXX", "ref", refHap->bases, 0, 200, 1, 1);
    std::vector<std::string> reads;
    tile(reads, alt1, 30, 2, 40, 90);
    tile(reads, alt2, 30, 8, 80, 130);
    addReads(input, reads);
    MultiKmerAssembler a;
    a.maxHaplotypePaths = 2;
    AssemblyResultSet result;
    result.add(refHap.get());
    a.buildHaplotypesFromPaths(assembled, *refHap, result, input);
    EXPECT_EQ(describeAll(result, *refHap),
              (std::vector<std::string>{"200M " + snvAt(alt1, 60), "200M " + snvAt(alt2, 100)}));
}

TEST(MultiKmerAssembler, NormalisedCigarsFollowTheLetters)
{
    const std::string ref = "ACGTACGTTAGCCATGGACT";
    asmtest::HaplotypeMaker maker;
    auto refHap = maker.make(ref, 100, "20M", true);
    struct Case {
        std::string hap;
        const char* cigar;
        int start;
        const char* want;
        int wantStart, wantEnd;
    } const cases[] = {
        {ref, "20M", 100, "20M", 100, 120},
        // Leading differences become a clip; the start moves past them.
        {"TT" + ref.substr(2), "20M", 100, "2S18M", 102, 120},
        // A mismatch inside stays M; trailing differences become a clip.
        {ref.substr(0, 10) + "A" + ref.substr(11, 7) + "GG", "20M", 100, "18M2S", 100, 118},
        {ref.substr(0, 10) + "CC" + ref.substr(10), "10M2I10M", 100, "10M2I10M", 100, 120},
        {ref.substr(0, 10) + ref.substr(12), "10M2D8M", 100, "10M2D8M", 100, 120},
        // An insertion at the very start is a clip.
        {"GG" + ref.substr(0, 18), "2I18M", 100, "2S18M", 100, 118},
        // A substitution next to a deletion: one region, M then D.
        {ref.substr(0, 9) + "T" + ref.substr(12), "9M1X2D8M", 100, "10M2D8M", 100, 120},
    };
    for (const Case& c : cases) {
        Haplotype h;
        h.bases = c.hap.data();
        h.length = c.hap.size();
        h.cigar = Cigar(c.cigar);
        h.loc = GenomeLoc{c.start, c.start + int32_t(h.cigar.getReferenceLength()), "chr1"};
        normalizeHapCigar(h, *refHap);
        EXPECT_EQ(h.cigar.toString(), c.want) << c.hap << " " << c.cigar;
        EXPECT_EQ(h.loc.start, c.wantStart) << c.hap;
        EXPECT_EQ(h.loc.end, c.wantEnd) << c.hap;
    }
}

TEST(MultiKmerAssemblerDeathTest, SkippedReferenceInAHaplotypeStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asmtest::HaplotypeMaker maker;
    auto refHap = maker.make("ACGTACGTAC", 100, "10M", true);
    auto h = maker.make("ACGTAC", 100, "3M4N3M");
    EXPECT_DEATH(normalizeHapCigar(*h, *refHap), "invalid orgCigar op 3 in haplotype");
}

// The multi-k assembler as the germline caller sets it up finds every truth
// record of the example data, with either CIGAR setting, one by one and on
// 8 pool threads alike.
TEST(MultiKmerAssembler, ExampleTruthRegions)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
    std::string error;
    auto regions = truthcheck::loadRegions(std::string(PEL_SOURCE_DIR) + "/examples", &error);
    ASSERT_EQ(regions.size(), 37u) << error;
    for (truthcheck::RegionAssembly assemble : {truthcheck::assembleMultiKmer, truthcheck::assembleMultiKmerIterative}) {
        std::vector<std::vector<std::string>> serial;
        for (auto& r : regions) {
            truthcheck::assembleRegion(*r, assemble);
            EXPECT_TRUE(r->found) << r->truth.text() << ": " << r->detail;
            serial.push_back(r->haplotypes);
        }
        truthcheck::assembleOnPool(regions, 8, assemble);
        for (size_t i = 0; i < regions.size(); ++i)
            EXPECT_EQ(regions[i]->haplotypes, serial[i]) << regions[i]->truth.text();
    }
}

} // namespace
