// The model-assisted caller on reads from a SAM file. Clip trimming: each
// read is clipped to its contig as the engine clips reads to a window,
// trimmed alone, and trimmed again with every read of its contig, which
// must give the same pieces and keep the vector in clip order. Activity:
// windows of one engine reuse its arrays and leave nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/halvane/Halvane.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "tests/readdata/bam/bam_test_util.h"

namespace {

const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/vcall/halvane/data/";

struct SamReads {
    std::map<std::string, std::string> contigs;
    std::map<std::string, std::string> contigOf; // read name -> contig
    std::map<std::string, std::unique_ptr<BAMRead>> reads;
};

void loadFixture(SamReads& out)
{
    std::ifstream fa(kData + "clips.fa");
    ASSERT_TRUE(fa) << "clips.fa";
    std::string line, name;
    while (std::getline(fa, line)) {
        if (line.empty()) continue;
        if (line[0] == '>')
            name = line.substr(1);
        else
            out.contigs[name] += line;
    }
    std::ifstream sam(kData + "clips.sam");
    ASSERT_TRUE(sam) << "clips.sam";
    while (std::getline(sam, line)) {
        if (line.empty() || line[0] == '@') continue;
        const std::vector<std::string> f = bamtest::split(line, '\t');
        ASSERT_GE(f.size(), 11u) << line;
        const std::vector<uint32_t> ops = bamtest::parseCigar(f[5]);
        int32_t span = 0;
        for (uint32_t c : ops)
            if (bam_op_consumes_ref(bam_cigar_op(c))) span += int32_t(bam_cigar_oplen(c));
        std::string quals = f[10];
        for (char& q : quals) q = char(q - 33);
        const int pos = std::atoi(f[3].c_str()) - 1;
        bam1_t b{};
        ASSERT_EQ(bam_build(&b, f[0].c_str(), int(f[0].size()), std::atoi(f[1].c_str()), 0, pos, pos + span,
                            std::atoi(f[4].c_str()), int(ops.size()), ops.data(), -1, -1, 0, int(f[9].size()),
                            f[9].c_str(), quals.data(), 0, nullptr),
                  0)
            << line;
        out.reads[f[0]] = std::make_unique<BAMRead>(&b, nullptr, 0);
        std::free(b.data);
        out.contigOf[f[0]] = f[2];
    }
}

struct Piece {
    int32_t qstart, qend;
    uint32_t rstart, rend;
};

enum Op { kStrErrors, kLongInsertions };

struct Case {
    const char* read;
    Op op;
    int eventAt; // >= 0: a candidate event there (clipStrErrors)
    std::vector<Piece> pieces; // in clip order
};

// clipStrErrors with 5 mismatches above quality 10 (the genotyping
// settings); trimLongInsertions with h = 10.
void trim(Op op, std::vector<ReadClip>& clips, const std::string& contig, int eventAt)
{
    if (op == kLongInsertions) {
        trimLongInsertions(clips, 10);
        return;
    }
    const std::vector<char> ref(contig.begin(), contig.end());
    std::map<uint32_t, int> events;
    if (eventAt >= 0) events[uint32_t(eventAt)] = 1;
    clipStrErrors(clips, 5, 10, ref, 0, eventAt >= 0 ? &events : nullptr);
}

std::vector<ReadClip> clipsOf(const std::vector<Read*>& reads, const std::string& contig)
{
    std::vector<ReadClip> clips;
    clipReads(0, uint32_t(contig.size()), 10, reads, clips, 0);
    return clips;
}

TEST(HalvaneClipFixtures, EdgeCasesOfStrErrorsAndLongInsertions)
{
    SamReads sam;
    ASSERT_NO_FATAL_FAILURE(loadFixture(sam));
    const Case cases[] = {
        // Five mismatches of quality 40 behind the run of ten: cut at the first.
        {"fwd5", kStrErrors, -1, {{0, 22, 10, 32}}},
        {"fwd4", kStrErrors, -1, {{0, 40, 10, 50}}},
        // Quality equal to the minimum does not count; one above it does.
        {"fwd5q10", kStrErrors, -1, {{0, 40, 10, 50}}},
        {"fwd5q11", kStrErrors, -1, {{0, 22, 10, 32}}},
        // A candidate one base before the first mismatch keeps the read.
        {"fwd5event", kStrErrors, 31, {{0, 40, 10, 50}}},
        // Nine equal bases are no homopolymer.
        {"fwd5run9", kStrErrors, -1, {{0, 40, 10, 50}}},
        // A trailing soft clip counts as if it continued the alignment.
        {"fwdsoft", kStrErrors, -1, {{0, 26, 10, 36}}},
        // A reverse read is cut before the run at its last mismatch, here
        // inside its leading soft clip.
        {"revsoft", kStrErrors, -1, {{9, 40, 11, 42}}},
        // Equal overlap with two runs: a forward read looks behind the later
        // one, a reverse read before the earlier one; mismatches between
        // the runs count for neither.
        {"fwdbetween", kStrErrors, -1, {{0, 60, 5, 65}}},
        {"revbetween", kStrErrors, -1, {{0, 60, 5, 65}}},
        {"fwdafter", kStrErrors, -1, {{0, 47, 5, 52}}},
        {"revbefore", kStrErrors, -1, {{9, 60, 9, 60}}},
        // h = 10: an insertion of 20 stays, one of 21 splits into two pieces
        // with 10 inserted bases each; two long insertions give three pieces.
        {"ins20", kLongInsertions, -1, {{0, 60, 100, 140}}},
        {"ins21", kLongInsertions, -1, {{0, 30, 100, 120}, {31, 61, 120, 140}}},
        {"ins25x2", kLongInsertions, -1, {{0, 20, 100, 110}, {25, 55, 110, 120}, {60, 80, 120, 130}}},
        // A soft clip of 10 stays; one of 11 keeps the 10 bases next to the
        // alignment.
        {"lead10", kLongInsertions, -1, {{0, 40, 90, 130}}},
        {"lead11", kLongInsertions, -1, {{1, 41, 90, 130}}},
        {"trail11", kLongInsertions, -1, {{0, 40, 100, 140}}},
    };
    std::map<std::string, std::vector<std::string>> byContig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        ASSERT_TRUE(sam.reads.count(c.read));
        const std::string& name = sam.contigOf[c.read];
        const std::string& contig = sam.contigs[name];
        std::vector<ReadClip> clips = clipsOf({sam.reads[c.read].get()}, contig);
        ASSERT_EQ(clips.size(), 1u);
        trim(c.op, clips, contig, c.eventAt);
        ASSERT_EQ(clips.size(), c.pieces.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            EXPECT_EQ(clips[i].qstart, c.pieces[i].qstart) << "piece " << i;
            EXPECT_EQ(clips[i].qend, c.pieces[i].qend) << "piece " << i;
            EXPECT_EQ(clips[i].rstart, c.pieces[i].rstart) << "piece " << i;
            EXPECT_EQ(clips[i].rend, c.pieces[i].rend) << "piece " << i;
        }
        if (c.eventAt < 0) byContig[name + (c.op == kStrErrors ? "#s" : "#i")].push_back(c.read);
    }

    // All reads of a contig at once: the same pieces, in clip order.
    for (const auto& [key, names] : byContig) {
        SCOPED_TRACE(key);
        const std::string contigName = key.substr(0, key.size() - 2);
        const Op op = key.back() == 's' ? kStrErrors : kLongInsertions;
        const std::string& contig = sam.contigs[contigName];
        std::vector<Read*> reads;
        for (const std::string& n : names) reads.push_back(sam.reads[n].get());
        std::vector<ReadClip> clips = clipsOf(reads, contig);
        trim(op, clips, contig, -1);
        for (size_t i = 1; i < clips.size(); ++i) EXPECT_FALSE(clipLess(clips[i], clips[i - 1])) << i;
        for (const Case& c : cases) {
            if (std::find(names.begin(), names.end(), c.read) == names.end()) continue;
            std::vector<Piece> got;
            for (const ReadClip& cl : clips)
                if (cl.read == sam.reads[c.read].get()) got.push_back({cl.qstart, cl.qend, cl.rstart, cl.rend});
            ASSERT_EQ(got.size(), c.pieces.size()) << c.read;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].qstart, c.pieces[i].qstart) << c.read << " piece " << i;
                EXPECT_EQ(got[i].rend, c.pieces[i].rend) << c.read << " piece " << i;
            }
        }
    }
}

// Values, extents and depths of one window, computed by activity.
struct WindowOutput {
    std::vector<double> values;
    std::vector<int32_t> extents, depths;
    bool operator==(const WindowOutput&) const = default;
};

WindowOutput runWindow(HalvaneActivity& activity, uint32_t a, uint32_t b, const std::string& contig,
                       const std::vector<Read*>& reads)
{
    activity.prepare(b - a);
    activity.accumulate(a, b, contig.data() + a, reads, [](const Read*) { return 0; });
    // A position is called when its likelihoods favour a non-reference
    // genotype, with a QUAL from the reference genotype's deficit and depth.
    activity.compute(a, b, [&](uint32_t p, double& qual) {
        const std::vector<double>& gl = activity.site[0].log10GLs;
        qual = -10.0 * gl[0] + activity.depths()[p - a];
        return gl[0] < 0 ? 1 : 0;
    });
    WindowOutput out;
    out.values.assign(activity.values(), activity.values() + (b - a));
    out.extents.assign(activity.extents(), activity.extents() + (b - a));
    out.depths.assign(activity.depths(), activity.depths() + (b - a));
    return out;
}

TEST(HalvaneActivityArrays, WindowsReuseOneAllocationAndLeaveNothingBehind)
{
    SamReads sam;
    ASSERT_NO_FATAL_FAILURE(loadFixture(sam));
    const std::string& contig = sam.contigs["run10"];
    std::vector<Read*> reads;
    for (const auto& [name, read] : sam.reads)
        if (sam.contigOf[name] == "run10") reads.push_back(read.get());
    HalvaneQualTable table;
    table.build(2);

    HalvaneActivity engine(&table, 1, HalvaneActivity::Settings{});
    struct Window {
        uint32_t a, b;
    };
    // The widest first, then narrower and shifted ones, then the widest again.
    const Window windows[] = {{0, 60}, {0, 30}, {30, 60}, {12, 47}, {0, 60}, {45, 50}};
    const double* values = nullptr;
    const int32_t* extents = nullptr;
    bool anyEvidence = false;
    for (const Window& w : windows) {
        SCOPED_TRACE(std::to_string(w.a) + "-" + std::to_string(w.b));
        const WindowOutput got = runWindow(engine, w.a, w.b, contig, reads);
        if (!values) {
            values = engine.values();
            extents = engine.extents();
        }
        EXPECT_EQ(engine.values(), values);
        EXPECT_EQ(engine.extents(), extents);
        EXPECT_EQ(engine.growths, 1u);
        EXPECT_EQ(engine.capacity(), 60u);
        // A fresh engine on the same window: the same output.
        HalvaneActivity fresh(&table, 1, HalvaneActivity::Settings{});
        EXPECT_TRUE(got == runWindow(fresh, w.a, w.b, contig, reads));
        anyEvidence |= std::any_of(got.values.begin(), got.values.end(), [](double v) { return v > 0; });
    }
    EXPECT_TRUE(anyEvidence);
}

} // namespace
