#include "algo/assembler/assemblers/LocalAssembler.h"

#include "algo/assembler/graph/SeqStringGraphUtil.h"
#include "tests/algo/assembler/assembler_test_util.h"
#include "tests/algo/assembler/graph_test_util.h"
#include "tests/algo/assembler/truth_regions_check.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "tests/TestUtil.h"
#include "tests/readdata/bam/bam_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unistd.h>
#include <set>
#include <sstream>

namespace {

using asmtest::randomBases;
using asmtest::tile;

struct Region {
    std::string ref;
    std::vector<std::string> reads;
    std::vector<std::string> given; // given haplotypes, with CIGARs below
    std::vector<std::string> givenCigars;
};

struct Outcome {
    std::vector<std::string> haplotypes; // "events" per non-reference haplotype, in set order
    std::set<int> builtSizes;           // sizes whose graph was built
    std::set<int> addedSizes;           // sizes that offered a haplotype (kept or a duplicate)
    size_t total = 0;
    std::string trace;
};

Outcome assemble(const Region& r, const std::function<void(HCLocalAssembler&)>& configure = {})
{
    static const char kSample[] = "s";
    asmtest::HaplotypeMaker maker;
    auto ref = maker.make(r.ref, 1000, (std::to_string(r.ref.size()) + "M").c_str(), true);
    HCLocalAssembler a;
    a.debugFlags = 4;
    if (configure) configure(a);
    AssemblySequenceSet set(10, 10);
    set.addSequence("XXX_UNNAMED_XXX", "ref", ref->bases, 0, int32_t(ref->length), 1, 1);
    for (const std::string& g : r.given)
        set.addSequence("XXX_UNNAMED_XXX", "activeAllele", g.data(), 0, int32_t(g.size()), 1000, 0);
    for (const std::string& s : r.reads) set.addSequence(kSample, "read", s.data(), 0, int32_t(s.size()), 1, 0);
    AssemblyResultSet result;
    testing::internal::CaptureStderr();
    a.runLocalAssembly_(&set, ref.get(), &result);
    Outcome o;
    o.trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.refHaplotype, result.haplotypes.empty() ? nullptr : result.haplotypes[0]);
    o.total = result.haplotypes.size();
    for (const Haplotype* h : result.haplotypes) {
        if (h->isRef) continue;
        std::vector<HaplotypeEvent> events;
        h->getEvents(*ref, events, 0);
        o.haplotypes.push_back(h->cigar.toString() + " " + asmtest::describe(events));
    }
    std::istringstream in(o.trace);
    std::string line;
    const std::string loc = ref->loc.toString() + "-sequenceGraph.";
    while (std::getline(in, line)) {
        if (line.rfind("C " + loc, 0) == 0 && line.find(".0.0.raw_readthreading_graph.dot") != std::string::npos)
            o.builtSizes.insert(std::atoi(line.c_str() + 2 + loc.size()));
        const size_t at = line.find("from graph with kmer ");
        if (at != std::string::npos) o.addedSizes.insert(std::atoi(line.c_str() + at + 21));
    }
    return o;
}

std::string withSnv(std::string s, size_t pos)
{
    s[pos] = s[pos] == 'A' ? 'C' : 'A';
    return s;
}

using Sizes = std::set<int>;
using Haps = std::vector<std::string>;

TEST(LocalAssembler, RegionsGiveTheExpectedHaplotypes)
{
    const std::string ref = randomBases(200, 1);
    const std::string snv = withSnv(ref, 100);
    const std::string snvAt100 = "200M SNV:1100-1101:" + snv.substr(100, 1);

    Region bubble{ref, {}, {}, {}};
    tile(bubble.reads, ref, 60, 4);
    tile(bubble.reads, snv, 60, 4);

    // The alternative reads end 7 bases after an SNV near the end (a tail
    // that never rejoins) or begin 6 bases before one near the start (a head).
    const std::string lateSnv = withSnv(ref, 185), earlySnv = withSnv(ref, 14);
    Region tail{ref, {}, {}, {}}, head{ref, {}, {}, {}};
    tile(tail.reads, ref, 60, 4);
    tile(head.reads, ref, 60, 4);
    for (int i = 0; i < 5; ++i) {
        tile(tail.reads, lateSnv, 60, 5, 40 + i, 193);
        tile(head.reads, earlySnv, 60, 5, 8, 160 - i);
    }

    // A 12-base segment twice in the reference: refused at 10, fine at 25.
    std::string rep = ref;
    rep.replace(150, 12, ref.substr(40, 12));
    const std::string repSnv = withSnv(rep, 100);
    Region repeat{rep, {}, {}, {}};
    tile(repeat.reads, rep, 60, 4);
    tile(repeat.reads, repSnv, 60, 4);

    // A 90-base segment twice: every size up to 75 refused, 85 allows it.
    std::string longRep = randomBases(400, 2);
    longRep.replace(250, 90, longRep.substr(20, 90));
    Region repeats{longRep, {}, {}, {}};
    tile(repeats.reads, longRep, 120, 4);

    // Reads joining a later segment to an earlier one thread a cycle at
    // every size: 35 to 85 are tried and none gives a result.
    const std::string longRef = randomBases(400, 3);
    Region cycles{longRef, {}, {}, {}};
    tile(cycles.reads, longRef, 120, 4);
    for (int i = 0; i < 4; ++i) cycles.reads.push_back(longRef.substr(250, 100) + longRef.substr(50, 100));

    // Reads made of 8-base motifs: repeated k-mers at 10 and 25, none at 35.
    Region lowComplexity{ref, {}, {}, {}};
    tile(lowComplexity.reads, ref, 40, 4);
    for (unsigned i = 0; i < 40; ++i) {
        std::string motif = randomBases(8, 100 + i), read;
        while (read.size() < 40) read += motif;
        lowComplexity.reads.push_back(read);
    }

    // A given 3-base deletion without any read.
    std::string del = ref;
    del.erase(121, 3);
    Region given{ref, {}, {del}, {}};

    Region shortRef{ref.substr(0, 20), {}, {}, {}};
    tile(shortRef.reads, ref.substr(0, 20), 20, 1);

    // A 28-base window: its SNV path spans fewer than 30 reference bases.
    const std::string small = ref.substr(50, 28);
    Region tiny{small, {}, {}, {}};
    for (int i = 0; i < 5; ++i) {
        tiny.reads.push_back(small);
        tiny.reads.push_back(withSnv(small, 14));
    }

    auto noRecovery = [](HCLocalAssembler& a) { a.recoverDangling = false; };
    auto fixed = [](HCLocalAssembler& a) { a.fixedKmerSizes = true; };
    auto only25 = [](HCLocalAssembler& a) { a.kmerSizes = {25, 30}; };
    auto noSizes = [](HCLocalAssembler& a) { a.kmerSizes.clear(); };

    struct Case {
        const char* what;
        const Region& region;
        std::function<void(HCLocalAssembler&)> configure;
        Haps haplotypes;
        Sizes built, added;
    } const cases[] = {
        {"SNP bubble, found at both sizes, kept once", bubble, {}, {snvAt100}, {10, 25}, {10, 25}},
        {"dangling tail merged", tail, {}, {"200M SNV:1185-1186:" + lateSnv.substr(185, 1)}, {10, 25}, {10, 25}},
        {"dangling tail lost without recovery", tail, noRecovery, {}, {10, 25}, {}},
        {"dangling head merged", head, {}, {"200M SNV:1014-1015:" + earlySnv.substr(14, 1)}, {10, 25}, {10}},
        {"dangling head lost without recovery", head, noRecovery, {}, {10, 25}, {}},
        {"reference repeat refuses 10", repeat, {}, {"200M SNV:1100-1101:" + repSnv.substr(100, 1)}, {25}, {25}},
        {"repeats refuse every size up to 75", repeats, {}, {}, {85}, {}},
        {"cycles at every size", cycles, {}, {}, {10, 25, 35, 45, 55, 65, 75, 85}, {}},
        {"low complexity retried at 35", lowComplexity, {}, {}, {10, 25, 35}, {}},
        {"low complexity accepted with fixed sizes", lowComplexity, fixed, {}, {10, 25}, {}},
        {"given allele without reads",
         given,
         {},
         {"121M3D76M DEL:1120-1124:" + ref.substr(120, 1)},
         {10, 25},
         {10, 25}},
        {"reference shorter than every size: no retries", shortRef, only25, {}, {}, {}},
        {"path spanning fewer than 30 bases", tiny, {}, {}, {10, 25}, {}},
        {"no sizes: reference only", bubble, noSizes, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const Outcome o = assemble(c.region, c.configure);
        EXPECT_EQ(o.haplotypes, c.haplotypes) << c.what;
        EXPECT_EQ(o.total, 1 + c.haplotypes.size()) << c.what;
        EXPECT_EQ(o.builtSizes, c.built) << c.what;
        EXPECT_EQ(o.addedSizes, c.added) << c.what;
    }
}

TEST(LocalAssembler, FinishingGraphs)
{
    HCLocalAssembler a;
    // No reference edges at all: reference only, and the clean-up that
    // needs both reference ends is not reached.
    asmtest::SeqGraphFixture noRef(10);
    noRef.path("AAAAAAAAAAC>G>TTTT");
    noRef.path("AAAAAAAAAAC>T>TTTT");
    EXPECT_EQ(a.finishSeqGraph(noRef.graph), AssemblyResult::REFERENCE_ONLY);

    // A reference that zips into one vertex gets an empty end vertex joined
    // by a reference edge of multiplicity 0.
    asmtest::SeqGraphFixture line(10);
    line.path("ACGTACGTAC>G>T", 3, true);
    EXPECT_EQ(a.finishSeqGraph(line.graph), AssemblyResult::HAS_VARIATION);
    ASSERT_EQ(line.graph.numVertices(), 2u);
    ASSERT_EQ(line.graph.numEdges(), 1u);
    auto e = line.graph.edges().first;
    EXPECT_EQ(e->source->data.sequence, "ACGTACGTACGT");
    EXPECT_EQ(e->target->data.sequence, "");
    EXPECT_EQ(e->data.multiplicity, 0);
    EXPECT_TRUE(e->data.isRef);

    EXPECT_DEATH(AssemblyResult(AssemblyResult::REFERENCE_ONLY, nullptr), "status == FAILED \\|\\| pGraph_ != NULL");
}

TEST(LocalAssembler, TrimNonRefEnds)
{
    // Branches before the reference source and after the reference sink go;
    // those between them stay.
    asmtest::SeqGraphFixture f(10);
    f.path("S>M>E", 2, true);
    f.path("X>Y>S");
    f.path("Z>Y");
    f.path("E>W>V");
    f.path("S>B>E");
    trimNonRefEnds(f.graph);
    EXPECT_EQ(f.shape(), (std::vector<std::string>{"B>E", "M>E", "S>B", "S>M"}));

    // Without a reference sink nothing changes.
    asmtest::SeqGraphFixture open(10);
    open.path("X>S");
    open.path("S>M", 1, true);
    open.path("M>S#2", 1, true);
    open.path("S#2>M", 1, true);
    const auto before = open.shape();
    trimNonRefEnds(open.graph);
    EXPECT_EQ(open.shape(), before);
}

TEST(LocalAssembler, TraceTextsAreValidDotAndQuietByDefault)
{
    const std::string ref = randomBases(200, 1);
    Region bubble{ref, {}, {}, {}};
    tile(bubble.reads, ref, 60, 4);
    tile(bubble.reads, withSnv(ref, 100), 60, 4);

    const Outcome quiet = assemble(bubble, [](HCLocalAssembler& a) { a.debugFlags = 0; });
    EXPECT_EQ(quiet.trace, "");
    EXPECT_EQ(quiet.total, 2u);

    testutil::TempDir tmp("pel_asm_dot");
    const Outcome o = assemble(bubble);
    std::istringstream in(o.trace);
    std::string line, text;
    int graphs = 0;
    bool inGraph = false;
    while (std::getline(in, line)) {
        if (line == "digraph assemblyGraphs {") inGraph = true;
        if (inGraph) text += line + "\n";
        if (inGraph && line == "}") {
            inGraph = false;
            ++graphs;
        }
    }
    EXPECT_FALSE(inGraph);
    EXPECT_GT(graphs, 20);
    // One dot run over all the graph texts (it renders each in turn and
    // fails on any it cannot read).
    const std::string path = tmp.file("graphs.dot");
    testutil::writeFile(path, text);
    if (testutil::haveTool("dot")) {
        int status = -1;
        const std::string svg = testutil::run("dot -Tsvg " + testutil::shq(path) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << svg.substr(0, 500);
        size_t svgs = 0;
        for (size_t at = svg.find("</svg>"); at != std::string::npos; at = svg.find("</svg>", at + 1)) ++svgs;
        EXPECT_EQ(svgs, size_t(graphs));
    }
    for (const char* name : {"C chr1:1001-1200-sequenceGraph.10.0.0.raw_readthreading_graph.dot\n",
                             "C chr1:1001-1200-sequenceGraph.25.0.2.initial_seqgraph.dot\n",
                             "C sequenceGraph.10.3.removeSingletonOrphanVertices.dot\n",
                             "sequenceGraph.10.1_simplifyGraph.0.2.diamonds.dot\n", "C sequenceGraph.25.5.final.dot\n"})
        EXPECT_NE(o.trace.find(name), std::string::npos) << name;
}

TEST(LocalAssembler, DebugWritesStageFiles)
{
    const std::string ref = randomBases(200, 1);
    Region bubble{ref, {}, {}, {}};
    tile(bubble.reads, ref, 60, 4);
    tile(bubble.reads, withSnv(ref, 100), 60, 4);
    testutil::TempDir tmp("pel_asm_debug");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    const Outcome o = assemble(bubble, [](HCLocalAssembler& a) {
        a.debugFlags = 0;
        a.debug = true;
    });
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(o.total, 2u);
    for (const char* name : {"chr1:1001-1200-sequenceGraph.10.0.0.raw_readthreading_graph.dot",
                             "chr1:1001-1200-sequenceGraph.25.0.0.pruneLowWeightChains.dot",
                             "chr1:1001-1200-sequenceGraph.10.0.0.recoverDanglingHeads.dot",
                             "chr1:1001-1200-sequenceGraph.10.0.1.cleaned_readthreading_graph.dot",
                             "sequenceGraph.10.2.zipped.dot", "sequenceGraph.25.5.final.dot"}) {
        const std::string text = testutil::readFile(tmp.file(name));
        EXPECT_EQ(text.rfind("digraph assemblyGraphs {\n", 0), 0u) << name;
    }
    EXPECT_NE(o.trace.find("Using kmer size of 25 in read threading assembler"), std::string::npos);
}

std::unique_ptr<BAMRead> makeRead(const char* name, int pos, const std::string& seq, const std::string& qual, int flag)
{
    auto ops = bamtest::parseCigar(std::to_string(seq.size()) + "M");
    bam1_t b{};
    EXPECT_EQ(bam_build(&b, name, int(std::strlen(name)), flag, 0, pos, 0, 60, int(ops.size()), ops.data(), 0, pos, 0,
                        int(seq.size()), seq.c_str(), qual.c_str(), 0, nullptr),
              0);
    auto r = std::make_unique<BAMRead>(&b, nullptr, 0);
    std::free(b.data);
    return r;
}

TEST(LocalAssembler, SequenceSetFromClips)
{
    // Reference, given haplotypes (weight 1000), then the read pieces split
    // at low qualities and Ns, each at least minLength long; overlapping
    // mates have their shared bases capped.
    asmtest::HaplotypeMaker maker;
    auto ref = maker.make("ACGTACGTACGTACGTACGT", 100, "20M", true);
    auto given = maker.make("ACGTACGTACTTACGTACGT", 100, "20M");
    std::string q1(20, char(30));
    q1[5] = 5;
    auto r1 = makeRead("r1", 100, "ACGTACGTACGTANGTACGT", q1, 0x1 | 0x20);
    auto r2 = makeRead("r2", 102, "GTACGTACGTACGTACGT", std::string(18, char(30)), 0x1 | 0x10);
    std::vector<ReadClip> clips(2);
    clips[0] = ReadClip{r1.get(), 0, 20, 100, 120};
    clips[1] = ReadClip{r2.get(), 0, 18, 102, 120};
    // r2 agrees with its mate except against the mate's N: capped at 5
    // there and at 0 on the N, so none of its bases is usable.
    clips[0].overlapOffset = 2;
    clips[1].mate = &clips[0];
    clips[1].overlapOffset = 0;
    clips[1].overlapLength = 18;
    clips[1].agreeCap = 5;
    HCLocalAssembler a;
    a.minBaseQual = 0x10a; // the low byte counts: 10
    testutil::TempDir tmp("pel_asm_set");
    FILE* debug = std::fopen(tmp.file("clips.txt").c_str(), "w");
    ASSERT_NE(debug, nullptr);
    auto set = HCLocalAssembler::buildSequenceSet(a, clips, *ref, {given.get()}, debug, 6);
    std::fclose(debug);
    EXPECT_EQ(set->minBaseQual, 10);
    std::vector<std::string> got;
    for (const AssemblySequence& s : set->sequences)
        got.push_back(std::string(s.name) + ":" + std::string(s.bases + s.start, size_t(s.stop - s.start)) + ":" +
                      std::to_string(s.weight) + (s.isRef ? "r" : ""));
    EXPECT_EQ(got, (std::vector<std::string>{"ref:ACGTACGTACGTACGTACGT:1r", "activeAllele:ACGTACGTACTTACGTACGT:1000",
                                             "r1:GTACGTA:1", "r1:GTACGT:1"}));
    EXPECT_EQ(testutil::readFile(tmp.file("clips.txt")),
              std::string("sorted read clips : \n 0:101:r1\nACGTACGTACGTANGTACGT Q:") + "?????&??????????????" +
                  "\n 1:103:r2\nGTACGTACGTACGTACGT Q:&&&&&&&&&&&!&&&&&&\n");
}

TEST(LocalAssembler, ReferenceMismatchIsAWarning)
{
    // The input's reference differs from the haplotype the caller passes:
    // the check warns and the region goes on.
    const std::string ref = randomBases(120, 5);
    const std::string other = withSnv(ref, 60);
    asmtest::HaplotypeMaker maker;
    auto hap = maker.make(other, 1000, "120M", true);
    HCLocalAssembler a;
    AssemblySequenceSet set(10, 10);
    set.addSequence("XXX_UNNAMED_XXX", "ref", ref.data(), 0, int32_t(ref.size()), 1, 1);
    AssemblyResultSet result;
    testing::internal::CaptureStderr();
    a.runLocalAssembly_(&set, hap.get(), &result);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("HCAssembler WARN :Mismatch between the reference haplotype and the reference path."),
              std::string::npos)
        << err;
    ASSERT_FALSE(result.haplotypes.empty());
    EXPECT_EQ(std::string(result.haplotypes[0]->bases, 120), other);
}

// Every truth record of the example data is assembled from the example
// reads with the germline settings and survives trimming inside the trimmed
// active region; the regions give the same haplotypes on 8 pool threads.
TEST(LocalAssembler, ExampleTruthRegions)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
    std::string error;
    auto regions = truthcheck::loadRegions(std::string(PEL_SOURCE_DIR) + "/examples", &error);
    ASSERT_EQ(regions.size(), 37u) << error;
    std::vector<std::vector<std::string>> serial;
    for (auto& r : regions) {
        truthcheck::assembleRegion(*r);
        EXPECT_TRUE(r->found) << r->truth.text() << ": " << r->detail;
        EXPECT_GE(r->haplotypes.size(), 2u) << r->truth.text();
        serial.push_back(r->haplotypes);
    }
    truthcheck::assembleOnPool(regions, 8);
    for (size_t i = 0; i < regions.size(); ++i)
        EXPECT_EQ(regions[i]->haplotypes, serial[i]) << regions[i]->truth.text();
}

} // namespace
