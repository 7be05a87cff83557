// The evidence writer on hand-made reads against a made-up reference: pair
// classes, the exact mate and data records, region ownership, clip length
// against anchor length, lone clips, soft clips in the middle, normal reads
// carrying the junction, clips at region edges and the pool path.
//
// The reference is 2000 bases of a fixed linear congruential sequence;
// clipped sequences are complements of the reference next to the
// breakpoint, so they never match it there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/sv/zuda/SvEvidence.h"
#include "algo/sv/zuda/ZUda.h"
#include "readdata/bam/bam.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

constexpr int kRefLen = 2000;

std::string makeReference()
{
    std::string s(kRefLen, 'A');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = "ACGT"[(x >> 16) & 3];
    }
    return s;
}

char complement(char c)
{
    switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return 'A';
    }
}

// n bases that differ, base by base, from the reference from pos on.
std::string foreignAfter(const std::string& ref, int pos, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += complement(ref[size_t(pos + i)]);
    return s;
}

// n bases that differ from the reference ending just before pos.
std::string foreignBefore(const std::string& ref, int pos, int n)
{
    std::string s;
    for (int i = n; i > 0; --i) s += complement(ref[size_t(pos - i)]);
    return s;
}

std::vector<uint32_t> parseCigar(const std::string& text, int& refLen)
{
    std::vector<uint32_t> ops;
    refLen = 0;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        const uint32_t op = uint32_t(std::strchr("MIDNSHP=X", c) - "MIDNSHP=X");
        if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) refLen += int(n);
        ops.push_back(n << 4 | op);
        n = 0;
    }
    return ops;
}

struct ReadOwner {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> list;
};

class SvEvidenceTest : public testing::Test {
protected:
    void SetUp() override
    {
        ref = makeReference();
        testutil::writeFile(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
        testutil::writeFile(dir.file("ref.fa.fai"), "chr1\t" + std::to_string(kRefLen) + "\t6\t" +
                                                        std::to_string(kRefLen) + "\t" + std::to_string(kRefLen + 1) +
                                                        "\n");
        fa = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
        ZUda::setDefaults(param);
        contigs = {{"chr1", 0, kRefLen}, {"chr2", 0, kRefLen}};
    }

    // sample: 0 tumour, 1 normal, -1 no read group.
    void add(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& seq,
             int sample = 0, int mapq = 60, int mtid = 0, int mpos = -1, int isize = 0)
    {
        int refLen = 0;
        const std::vector<uint32_t> ops = parseCigar(cigar, refLen);
        bam1_t b{};
        ASSERT_EQ(bam_build(&b, name.c_str(), int(name.size()), flag, 0, pos, pos + refLen, mapq, int(ops.size()),
                            ops.data(), mtid, mpos, isize, int(seq.size()), seq.c_str(), nullptr, 0, nullptr),
                  0);
        const ReadGroup* rg = sample == 0 ? &tumor : sample == 1 ? &normal : nullptr;
        reads.owned.emplace_back(BAMRead::make(nullptr, &b, rg, 0));
        std::free(b.data);
        reads.list.push_back(reads.owned.back().get());
    }

    // Reads of one trailing clip at bp: anchor bases of the reference
    // before bp, then the clip.
    void addTrailing(const std::string& name, int bp, int anchor, const std::string& clip, int sample = 0)
    {
        add(name, 0, bp - anchor, std::to_string(anchor) + "M" + std::to_string(clip.size()) + "S",
            ref.substr(size_t(bp - anchor), size_t(anchor)) + clip, sample);
    }
    void addLeading(const std::string& name, int bp, int anchor, const std::string& clip, int sample = 0)
    {
        add(name, 0, bp, std::to_string(clip.size()) + "S" + std::to_string(anchor) + "M",
            clip + ref.substr(size_t(bp), size_t(anchor)), sample);
    }

    sv::EvidenceOutput run(uint32_t rb, uint32_t re, uint32_t fb = 0, uint32_t fe = kRefLen, thread_coop* pool = nullptr)
    {
        sv::EvidenceWindow w;
        w.contig = "chr1";
        w.contigLength = kRefLen;
        w.regionBegin = rb;
        w.regionEnd = re;
        w.fetchBegin = fb;
        w.fetchEnd = fe;
        w.reads = &reads.list;
        w.param = &param;
        w.pool = pool;
        w.reference = fa.get();
        w.contigs = &contigs;
        w.tumorIndex = 0;
        w.normalIndex = 1;
        sv::EvidenceOutput out;
        sv::writeEvidence(w, out);
        return out;
    }

    testutil::TempDir dir{"pel_sv_evidence"};
    std::string ref;
    std::unique_ptr<FAHandle> fa;
    ReadGroup tumor, normal;
    ZUda::OncoSVAlgoParam param{};
    std::vector<Contig> contigs;
    ReadOwner reads;
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

struct ClassCase {
    const char* what;
    int flag;
    int mtid;
    int mposOffset;
    int expected;
};

TEST(SvPairClass, Table)
{
    constexpr int P = 0x1, MU = 0x8, R = 0x10, MR = 0x20;
    const ClassCase cases[] = {
        {"proper pair", P | MR, 0, 300, sv::kPairProper},
        {"distance exactly max_isize", P | MR, 0, 1000, sv::kPairDistance},
        {"distance just below max_isize", P | MR, 0, 999, sv::kPairProper},
        {"reverse read, distance max_isize", P | R, 0, -1000, sv::kPairDistance},
        {"distance exactly min_isize", P | MR, 0, -500, sv::kPairDistance},
        {"distance just above min_isize", P | MR, 0, -499, sv::kPairProper},
        {"both forward, close", P, 0, 50, sv::kPairSameStrand},
        {"both reverse, far", P | R | MR, 0, 5000, sv::kPairSameStrand},
        {"mate unmapped", P | MU, 0, 0, sv::kPairMateUnmapped},
        {"mate on another contig 100 bases away", P | MR, 1, 100, sv::kPairDistance},
        {"mate on another contig, same strand", P, 1, 100, sv::kPairSameStrand},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.what);
        Read r;
        r.flag = uint16_t(c.flag);
        r.tid = 0;
        r.pos = 5000;
        r.mtid = c.mtid;
        r.mpos = 5000 + c.mposOffset;
        EXPECT_EQ(sv::pairClass(r, -500, 1000), c.expected);
    }
}

TEST_F(SvEvidenceTest, MateRecordsExactOrderAndOwnership)
{
    const std::string s50 = ref.substr(200, 50);
    add("r7", 0x1 | 0x20, 200, "50M", s50, 0, 60, 1, 300);        // mate on chr2
    add("r1", 0x1 | 0x20, 200, "50M", s50, 0, 60, 0, 1500, 1350); // far
    add("r2", 0x1 | 0x10 | 0x20, 300, "50M", ref.substr(300, 50), 1, 40, 0, 900); // same strand, normal
    add("r3", 0x1 | 0x20, 310, "50M", ref.substr(310, 50), 0, 255, 0, 1800);     // MAPQ 255
    add("r4", 0x1 | 0x20, 50, "50M", ref.substr(50, 50), 0, 60, 0, 1800);         // before the region
    add("r5", 0x1 | 0x8, 400, "50M", ref.substr(400, 50), 0, 60, 0, 400);         // mate unmapped
    add("r6", 0x1 | 0x20, 410, "50M", ref.substr(410, 50), 0, 5, 0, 1800);        // MAPQ below 6
    add("r8", 0x1 | 0x20, 420, "50M", ref.substr(420, 50), -1, 60, 0, 1800);      // no sample
    add("r9", 0x20, 430, "50M", ref.substr(430, 50), 0, 60, 0, 1800);             // not paired
    add("r10", 0x1 | 0x20, 1000, "50M", ref.substr(1000, 50), 0, 60, 0, 1800);    // at region end
    const sv::EvidenceOutput out = run(100, 1000);
    EXPECT_EQ(out.mate, "chr1\t1501\tr1\t*\t*\t33\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=200;aprmapq=60;aprend=250\n"
                        "chr2\t301\tr7\t*\t*\t33\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=200;aprmapq=60;aprend=250\n"
                        "chr1\t901\tr2\t*\t*\t49\t*\tAR=1;TN=0;OR=0;aprrname=chr1;aprpos=300;aprmapq=40;aprend=350\n"
                        "chr1\t401\tr5\t*\t*\t9\t*\tAR=2;TN=1;OR=1;aprrname=chr1;aprpos=400;aprmapq=60;aprend=450\n");
    EXPECT_EQ(out.unassigned, 1);
    EXPECT_EQ(out.data, "");
}

TEST_F(SvEvidenceTest, ClipLengthAgainstAnchorLength)
{
    // 15 clipped bases need an anchor of more than 10 (15 < 1.5 x anchor).
    for (int anchor : {10, 11}) {
        SCOPED_TRACE(anchor);
        reads = {};
        const std::string clip = foreignAfter(ref, 1000, 15);
        for (const char* name : {"a", "b", "c"}) addTrailing(name, 1000, anchor, clip);
        add("through", 0, 980, "40M", ref.substr(980, 40));
        const sv::EvidenceOutput out = run(100, 1900);
        if (anchor == 10) {
            EXPECT_EQ(out.data, "");
        } else {
            // Three clips, counted again by the support step, and no
            // partial match: rct 6, tmapq 6 x 60, depth 1 at the breakpoint.
            EXPECT_EQ(out.data, "chr1\t1001\t*\t*\t*\t*\t*\tend=1002;rct=6;type=R;ref=" + ref.substr(989, 11) +
                                    ";alt=" + clip + ";tmapq=360;rd=1\n");
        }
    }
}

TEST_F(SvEvidenceTest, LeadingClusterRecord)
{
    const std::string clip = foreignBefore(ref, 1200, 15);
    for (const char* name : {"a", "b", "c"}) addLeading(name, 1200, 20, clip);
    const sv::EvidenceOutput out = run(100, 1900);
    EXPECT_EQ(out.data, "chr1\t1201\t*\t*\t*\t*\t*\tend=1202;rct=6;type=L;ref=" + ref.substr(1200, 20) + ";alt=" +
                            clip + ";tmapq=360;rd=3\n");
}

TEST_F(SvEvidenceTest, LoneClipWritesNothing)
{
    addTrailing("lone", 1000, 40, foreignAfter(ref, 1000, 20));
    EXPECT_EQ(run(100, 1900).data, "");
}

TEST_F(SvEvidenceTest, MappingQuality255GivesNoClip)
{
    const std::string clip = foreignAfter(ref, 1000, 20);
    for (const char* name : {"a", "b", "c"}) {
        addTrailing(name, 1000, 40, clip);
        reads.owned.back()->mapq = 255;
    }
    EXPECT_EQ(run(100, 1900).data, "");
    param.syn_mode = 1;
    param.min_read_support = 0;
    EXPECT_NE(run(100, 1900).data, "");
}

TEST_F(SvEvidenceTest, SoftClipsInTheMiddle)
{
    const std::string seq = foreignBefore(ref, 500, 12) + ref.substr(500, 20) + "ACGTA" + ref.substr(520, 20);
    add("mid", 0, 500, "12S20M5S20M", seq);
    testing::internal::CaptureStderr();
    run(100, 1900);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Read mid has soft clips in the middle!\n");
}

TEST_F(SvEvidenceTest, NormalReadWithTheJunctionExcludesTheCluster)
{
    const std::string clip = foreignAfter(ref, 1000, 20);
    for (const char* name : {"a", "b", "c"}) addTrailing(name, 1000, 40, clip);
    EXPECT_NE(run(100, 1900).data, "");
    addTrailing("n", 1000, 40, clip, 1);
    EXPECT_EQ(run(100, 1900).data, "");
}

// Reads that carry the cluster's clipped sequence only in part: a tumour
// read with a base-call error leaves it alone at its distance and keeps the
// breakpoint, and so do two that leave it at one distance with different
// bases; several tumour reads that leave it the same way (a competing
// sequence), or a normal read with the junction, drop it.
TEST_F(SvEvidenceTest, PartialClipsAgainstTheCluster)
{
    struct Error {
        int at;    // clip offset of the wrong base
        int which; // which of the three other bases
    };
    const struct {
        const char* what;
        std::vector<Error> errors; // one read each
        int competing;             // reads carrying the first 15 clip bases, then another sequence
        int normals;               // normal reads aligned through the junction
        int threshold;             // SVIntrusionThres when given, else -1
        bool kept;
        bool seedError = false;    // the longest clip carries an error where no other clip reaches
    } cases[] = {
        {"one error 1 base out", {{1, 0}}, 0, 0, -1, true},
        {"one error 9 bases out", {{9, 0}}, 0, 0, -1, true},
        {"one error 10 bases out", {{10, 0}}, 0, 0, -1, true},
        {"one error 17 bases out", {{17, 0}}, 0, 0, -1, true},
        {"one error 34 bases out", {{34, 0}}, 0, 0, -1, true},
        {"one error at the clip's last base", {{39, 0}}, 0, 0, -1, true},
        {"two errors at two distances", {{12, 0}, {30, 0}}, 0, 0, -1, true},
        {"two errors at one distance, other bases", {{17, 0}, {17, 1}}, 0, 0, -1, true},
        {"two errors at one distance, one base", {{17, 2}, {17, 2}}, 0, 0, -1, false},
        {"two reads with another sequence", {}, 2, 0, -1, false},
        {"three reads with another sequence", {}, 3, 0, -1, false},
        {"two reads with another sequence, threshold 3", {}, 2, 0, 3, true},
        {"three reads with another sequence, threshold 3", {}, 3, 0, 3, false},
        {"one error 34 bases out, threshold 0", {{34, 0}}, 0, 0, 0, true},
        {"an error in the seed, beyond the other clips", {}, 0, 0, -1, true, true},
        {"a normal read with the junction", {}, 0, 1, -1, false},
    };
    const int bp = 1000;
    const std::string clip = foreignAfter(ref, bp, 40);
    std::string other = clip;
    for (size_t i = 15; i < other.size(); ++i) other[i] = complement(other[i]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reads = {};
        param.intrusion_thres_given = c.threshold >= 0;
        param.SVIntrusionThres = c.threshold >= 0 ? c.threshold : 10;
        for (const char* name : {"a", "b", "c", "d", "e"}) addTrailing(name, bp, 60, clip);
        int n = 0;
        for (const Error& e : c.errors) {
            std::string wrong = clip;
            std::string others = "ACGT";
            others.erase(others.find(clip[size_t(e.at)]), 1);
            wrong[size_t(e.at)] = others[size_t(e.which)];
            addTrailing("err" + std::to_string(n++), bp, 60, wrong);
        }
        for (int i = 0; i < c.competing; ++i) addTrailing("other" + std::to_string(i), bp, 60, other);
        for (int i = 0; i < c.normals; ++i)
            add("normal" + std::to_string(i), 0, bp - 60, "100M", ref.substr(bp - 60, 60) + clip, 1);
        if (c.seedError) {
            // The three long clips are too long for their anchors to be
            // clustered; the support count still measures them.
            const std::string longer = foreignAfter(ref, bp, 50);
            std::string seed = longer;
            seed[44] = ref[size_t(bp + 44)];
            addTrailing("seed", bp, 70, seed);
            for (const char* name : {"long1", "long2", "long3"}) addTrailing(name, bp, 30, longer);
        }
        const std::vector<std::string> got = lines(run(100, 1900).data);
        if (c.kept) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].rfind("chr1\t1001\t", 0), 0u) << got[0];
            if (!c.seedError) {
                EXPECT_NE(got[0].find(";alt=" + clip + ";"), std::string::npos) << got[0];
            }
        } else {
            EXPECT_EQ(got.size(), 0u);
        }
    }
}

// A clip whose raw end lies past a region edge but whose adjusted
// breakpoint lies before it is filed with the others.
TEST_F(SvEvidenceTest, ClipsAtARegionEdgeStayTogether)
{
    const std::string clip = foreignAfter(ref, 1000, 18);
    for (const char* name : {"a", "b"}) addTrailing(name, 1000, 40, clip);
    // Aligned three bases too far: the three mismatches go back to the clip.
    add("c", 0, 963, "40M15S", ref.substr(963, 37) + clip);
    const std::string whole = run(100, 1900).data;
    ASSERT_NE(whole, "");
    EXPECT_EQ(lines(whole).size(), 1u);
    for (uint32_t edge : {1001u, 1002u, 1003u, 1005u}) {
        SCOPED_TRACE(edge);
        EXPECT_EQ(run(100, edge, 0, edge + 150).data + run(edge, 1900, edge - 150).data, whole);
    }
}

// With max_locus_gap above 0 a breakpoint group gathers clips a few bases
// apart, and a region edge among them still splits the group.
TEST_F(SvEvidenceTest, GroupsWithALocusGapCanStraddleAnEdge)
{
    param.max_locus_gap = 3;
    for (const char* name : {"x1", "x2"}) addTrailing(name, 1000, 40, foreignAfter(ref, 1000, 15));
    for (const char* name : {"z1", "z2"}) addTrailing(name, 1002, 40, foreignAfter(ref, 1002, 15));
    const std::vector<std::string> whole = lines(run(100, 1900).data);
    const std::vector<std::string> split = lines(run(100, 1001).data + run(1001, 1900, 851).data);
    EXPECT_EQ(whole.size(), 1u);
    EXPECT_EQ(split.size(), 2u);
}

TEST_F(SvEvidenceTest, SupportCountsOnThePoolMatchInline)
{
    // 120 breakpoints of two clips each: more than 100 representatives.
    for (int i = 0; i < 120; ++i) {
        const int bp = 150 + 14 * i;
        for (int k = 0; k < 2; ++k)
            addTrailing('c' + std::to_string(i) + "_" + std::to_string(k), bp, 30, foreignAfter(ref, bp, 12));
    }
    const std::string inline_ = run(100, 1900).data;
    EXPECT_EQ(lines(inline_).size(), 120u);
    testutil::WorkerPool workers(3, 1);
    EXPECT_EQ(run(100, 1900, 0, kRefLen, &workers.pool).data, inline_);
}

} // namespace
