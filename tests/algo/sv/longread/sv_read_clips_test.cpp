// Read clips of a region and the main-record fetch, on hand-written SAM
// records over a seeded random contig: anchors per record, combining the
// records of one read, moving anchors onto one record (or the main record
// found through SA), the solid clips and their sequences.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/sv/longread/SvConsensus.h"
#include "algo/sv/longread/SvHaplotypes.h"
#include "algo/sv/longread/SvReadClips.h"
#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/ref/FAHandle.h"
#include "algo/sv/longread/SvConsensusCall.h"
#include "base/coop/thread_coop.h"
#include <future>
#include <mutex>

namespace {

using testutil::shq;

// The standard fixes the output of mt19937 for a given seed, so the contig is the same on every
// platform; a standard distribution in place of the remainder would not promise that.
std::string makeRef(size_t n)
{
    std::mt19937 rng(20261);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

const std::string kRef = makeRef(2000);
// from and to are 0-based and half-open, like the windows: ref(400, 600) is the 200 bases of the
// window. from must not exceed to, or the length wraps to a huge size_t and the text runs to the
// contig's end.
std::string ref(int from, int to) { return kRef.substr(size_t(from), size_t(to - from)); }
const std::string kJunk = [] {
    std::mt19937 rng(7);
    std::string s(200, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}();

// pos is 0-based, but the positions inside tags are SAM text and 1-based: the supplementary of
// "split" has pos 550 and is named as 551 in the SA tag of its primary. A seq of "*" is a record
// without bases.
struct Rec {
    const char* name;
    int flag;
    int pos; // 0-based
    const char* cigar;
    std::string seq;
    std::string tags;
    int mapq = 60;
};

// Window [400, 600) of contig 1 throughout; every read's bases are named by
// the reference stretches they copy.
std::vector<Rec> records()
{
    // 150 + 100 + 150 bases, to fit the CIGAR 150S100M150S: the middle is aligned at 1500, while
    // the soft-clipped sides are the stretches where the two supplementaries align.
    const std::string dual = ref(300, 450) + ref(1500, 1600) + ref(550, 700);
    return {
        {"full", 0, 300, "10S400M", kJunk.substr(0, 10) + ref(300, 700), ""},
        {"rev", 16, 300, "400M", ref(300, 700), ""},
        {"late39", 0, 439, "200M", ref(439, 639), ""},
        {"late40", 0, 440, "200M", ref(440, 640), ""},
        {"lowq", 0, 300, "400M", ref(300, 700), "", 10},
        {"noseq", 0, 300, "400M", "*", ""},
        // a deletion split into a primary and a supplementary record
        {"split", 0, 350, "100M100S", ref(350, 450) + ref(550, 650), "SA:Z:1,551,+,100H100M,60,0;"},
        {"split", 2048, 550, "100H100M", ref(550, 650), "SA:Z:1,351,+,100M100S,60,0;"},
        // two hard-clipped supplementaries; only the primary holds both anchors
        {"hc", 2048, 300, "150M250H", ref(300, 450), "SA:Z:1,1501,+,150S100M150S,60,0;1,551,+,250H150M,60,0;"},
        {"hc", 0, 1500, "150S100M150S", dual, "SA:Z:1,301,+,150M250H,60,0;1,551,+,250H150M,60,0;"},
        {"hc", 2048, 550, "250H150M", ref(550, 700), "SA:Z:1,301,+,150M250H,60,0;1,1501,+,150S100M150S,60,0;"},
        // the same, but the primary is itself hard-clipped before the left anchor
        {"hcmain", 2048, 300, "150M250H", ref(300, 450), "SA:Z:1,1701,+,150H100M150S,60,0;"},
        {"hcmain", 0, 1700, "150H100M150S", ref(1700, 1800) + ref(550, 700), "SA:Z:1,301,+,150M250H,60,0;"},
        {"hcmain", 2048, 550, "250H150M", ref(550, 700), "SA:Z:1,301,+,150M250H,60,0;"},
        // records on opposite strands
        {"opp", 0, 300, "150M150H", ref(300, 450), ""},
        {"opp", 2064, 550, "150H150M", ref(550, 700), ""},
        // two records that both hold both anchors: the smaller right offset wins
        {"two", 0, 300, "400M", ref(300, 700), ""},
        {"two", 2048, 350, "20H300M20H", ref(350, 650), ""},
        // SA walks of fetchMainRead
        {"sa1", 2048, 1000, "50H50M", ref(1000, 1050), "SA:Z:1,1201,+,50M50S,60,0;"},
        {"sa1", 0, 1200, "50M50S", ref(1200, 1250) + ref(1000, 1050), ""},
        {"sa5", 2048, 1000, "50H50M", ref(1000, 1050), "SA:Z:1,1301,+,50M50S,60;"},
        {"sa5", 0, 1300, "50M50S", ref(1300, 1350) + ref(1000, 1050), ""},
        {"sa5b", 2048, 1000, "50H50M", ref(1000, 1050), "SA:Z:1,1301,+,50M50S,60;1,1301,+,50M50S,60,0"},
        {"sa5b", 0, 1300, "50M50S", ref(1300, 1350) + ref(1000, 1050), ""},
        {"saw", 2048, 1000, "50H50M", ref(1000, 1050), "SA:Z:1,1451,+,50M50S,60,0;1,1401,+,50M50S,60,0;"},
        {"saw", 0, 1400, "50M50S", ref(1400, 1450) + ref(1000, 1050), ""},
        {"saw", 0, 1450, "50M50S", ref(1450, 1500) + ref(1000, 1050), ""},
        {"sec", 2048, 1000, "50H50M", ref(1000, 1050), "SA:Z:1,1601,+,50M50S,60,0;"},
        {"sec", 256, 1600, "50M50S", ref(1600, 1650) + ref(1000, 1050), ""},
        {"nosa", 2048, 1000, "50H50M", ref(1000, 1050), ""},
        // left-only reads whose bases beyond the anchor sit in the primary
        {"dangleok", 2048, 300, "150M250H", ref(300, 450), "SA:Z:1,1851,+,150S100M150S,60,0;"},
        {"dangleok", 0, 1850, "150S100M150S", ref(300, 450) + ref(1850, 1950) + ref(550, 700), ""},
        {"dangle", 2048, 300, "150M250H", ref(300, 450), "SA:Z:1,1801,+,150H100M150S,60,0;"},
        {"dangle", 0, 1800, "150H100M150S", ref(1800, 1900) + ref(550, 700), ""},
    };
}

class SvReadClips : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without samtools dir_ stays null, and SetUp skips each test instead of failing it.
        if (!testutil::haveTool("samtools")) return;
        dir_ = new testutil::TempDir("pel_lr_clips");
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:1\tLN:2000\n@RG\tID:g\tSM:s\n";
        for (const Rec& r : records()) {
            const std::string qual = r.seq == "*" ? "*" : std::string(r.seq.size(), 'I');
            sam += std::string(r.name) + "\t" + std::to_string(r.flag) + "\t1\t" + std::to_string(r.pos + 1) + "\t" +
                   std::to_string(r.mapq) + "\t" + r.cigar + "\t*\t0\t0\t" + r.seq + "\t" + qual +
                   "\tRG:Z:g" + (r.tags.empty() ? "" : "\t" + r.tags) + "\n";
        }
        testutil::writeFile(dir_->file("clips.sam"), sam);
        testutil::writeFile(dir_->file("ref.fa"), ">1\n" + kRef + "\n");
        const std::string d = shq(dir_->path());
        // The order matters: the index needs a coordinate-sorted BAM, and records() is not in that
        // order. The index from faidx is for the test that opens the reference.
        const int st = testutil::sh("cd " + d + " && samtools sort -o clips.bam clips.sam 2>&1 && samtools index clips.bam && "
                                         "samtools faidx ref.fa")
                           .status;
        if (st != 0) {
            delete dir_;
            dir_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_) GTEST_SKIP() << "samtools is missing";
        input_ = openBamHandle(dir_->file("clips.bam"), nullptr, true);
        cache_ = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input_.get()});
        ASSERT_TRUE(cache_->setContig("1"));
        // The whole contig is loaded, not just the window, because record() also looks up reads at
        // 1000, far outside it.
        cache_->fill(0, 2000);
        ctx_ = std::make_unique<SvCallContext>(cache_.get(), param_);
    }

    // clip() returns a pointer into clips, so it holds only while this Run lives and the vector
    // does not change; null means that the read gave no clip.
    struct Run {
        std::vector<Read*> reads;
        ClipAnchorMap anchors;
        std::vector<SvReadClip> clips;
        const SvReadClip* clip(const std::string& name) const
        {
            for (const SvReadClip& c : clips)
                if (name == c.rc.read->qname) return &c;
            return nullptr;
        }
    };

    Run clipsOf(bool checkSupport = false, const std::map<std::string, int>& supporting = {}, int32_t head = 0,
                int32_t tail = 0)
    {
        // Tests change param_ after SetUp has built the context, so each run copies it in again.
        // This also overwrites a debug level set straight on the context.
        ctx_->param = param_;
        Run r;
        getReadClips(*ctx_, *cache_, 400, 600, checkSupport, supporting, head, tail, r.reads, r.anchors, r.clips);
        return r;
    }

    // Records of one read share the name, so the flag has to tell them apart; where both match
    // twice, as for "hc" with 2048, the first in cache order is returned.
    Read* record(const std::string& name, int flag)
    {
        std::vector<Read*> all;
        cache_->getAll(0, all);
        for (Read* r : all)
            if (name == r->qname && r->flag == flag) return r;
        return nullptr;
    }

    // The clip is not const because clipSequence may store a reverse complement in it; a null
    // sequence becomes the text "NULL", so it fails a comparison instead of crashing.
    static std::string seqOf(SvReadClip& c)
    {
        int32_t n = 0;
        const char* s = clipSequence(c, n);
        return s ? std::string(s, size_t(n)) : "NULL";
    }

    static inline testutil::TempDir* dir_ = nullptr;
    DiveZadaRE::Param param_;
    // The cache holds a raw pointer to input_ and the context one to the cache. Members are
    // destroyed in reverse order, so this order of declaration keeps each target alive longer than
    // its user.
    std::unique_ptr<BAMHandle> input_;
    std::unique_ptr<ReadCache> cache_;
    std::unique_ptr<SvCallContext> ctx_;
};

std::string revComp(const std::string& s)
{
    std::string r(s.rbegin(), s.rend());
    for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return r;
}

TEST_F(SvReadClips, SolidClipsOfTheWindow)
{
    Run r = clipsOf();
    // Offsets count in the stored bases of the record. "full" starts at 300 with 10 soft-clipped
    // bases, so 400 is at 10 + 100 = 110 and 600 at 310. "late39" starts inside the window, so its
    // clip begins at 0 and ends at 600 - 439 = 161. In "hc" the right anchor is 250 + (600 - 550)
    // = 300 on the primary.
    const struct {
        const char* name;
        int32_t soff, eoff;
        bool reversed;
        std::string seq;
    } want[] = {
        {"full", 110, 310, false, ref(400, 600)},
        {"rev", 100, 300, false, ref(400, 600)},
        {"late39", 0, 161, false, ref(439, 600)},
        {"split", 50, 150, false, ref(400, 450) + ref(550, 600)},
        {"hc", 100, 300, false, ref(400, 450) + ref(1500, 1600) + ref(550, 600)},
        {"two", 50, 250, false, ref(400, 600)},
    };
    // "late40" is missing from the list: it starts 40 bases into the window, one more than
    // "late39", and that is too far for a left anchor.
    ASSERT_EQ(r.clips.size(), std::size(want));
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        const SvReadClip* c = r.clip(w.name);
        ASSERT_NE(c, nullptr);
        SvReadClip copy = *c;
        EXPECT_EQ(c->soff(), w.soff);
        EXPECT_EQ(c->eoff(), w.eoff);
        EXPECT_EQ(c->reversed, w.reversed);
        EXPECT_TRUE(c->bothAnchored);
        EXPECT_EQ(seqOf(copy), w.seq);
    }
    // the supplementary of "two" (right origOff 270 < 300) holds the clip
    EXPECT_EQ(r.clip("two")->rc.read->flag, 2048);
    // the clip of "hc" is on the fetched primary, its indexes negated
    EXPECT_EQ(r.clip("hc")->rc.read->flag, 0);
    EXPECT_LE(r.anchors.at("hc").bnds[0].readIndex, 0);
    EXPECT_EQ(r.clip("full")->rc.rstart, 400u);
    EXPECT_EQ(r.clip("full")->rc.rend, 600u);
}

TEST_F(SvReadClips, AnchorMapEntries)
{
    Run r = clipsOf();
    // present: 1 left only, 2 right only, 3 both, 0 cleared
    const std::map<std::string, int> want = {
        {"full", 3}, {"rev", 3},  {"late39", 3}, {"late40", 2}, {"split", 3},
        {"hc", 3},   {"hcmain", 0}, {"opp", 0},  {"two", 3},    {"dangle", 1}, {"dangleok", 1},
    };
    // Equal sizes plus a lookup of each name prove that there is no further entry. A read whose
    // anchors were cleared keeps its entry with both pointers null, which the 0 of "hcmain" and
    // "opp" stands for.
    EXPECT_EQ(r.anchors.size(), want.size());
    for (const auto& [name, bits] : want) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(r.anchors.count(name));
        const ClipAnchors& a = r.anchors.at(name);
        EXPECT_EQ((a.bnds[0].read ? 1 : 0) | (a.bnds[1].read ? 2 : 0), bits);
    }
    // no entry for the record without bases, nor for the low-quality read
    EXPECT_FALSE(r.anchors.count("noseq"));
    EXPECT_FALSE(r.anchors.count("lowq"));
    for (const Read* rd : r.reads) EXPECT_GE(rd->mapq, 20);
}

TEST_F(SvReadClips, RecordWithoutBasesGetsNoAnchor)
{
    // The default mask drops it as malformed; without that bit it reaches
    // the anchors, which must not read its bases.
    param_.read_flag_mask = 0x704;
    // 0x704 is the SAM flags for unmapped, secondary, failed quality and duplicate reads;
    // supplementary records, 0x800, still pass. It takes effect here because clipsOf copies
    // param_.
    Run r = clipsOf();
    // The read has to be seen among the fetched ones first; otherwise the missing anchor could
    // simply mean that the mask had dropped it.
    bool fetched = false;
    for (const Read* rd : r.reads) fetched |= std::string(rd->qname) == "noseq";
    EXPECT_TRUE(fetched);
    EXPECT_FALSE(r.anchors.count("noseq"));
    EXPECT_FALSE(r.clip("noseq"));
    EXPECT_TRUE(r.clip("full"));
}

TEST_F(SvReadClips, MaxClipLength)
{
    // The clip of "full" is 310 - 110 = 200 bases long, so the limit is inclusive.
    for (const auto& [limit, kept] : std::vector<std::pair<int, bool>>{{200, true}, {199, false}}) {
        param_.max_clip_len = limit;
        Run r = clipsOf();
        EXPECT_EQ(r.clip("full") != nullptr, kept) << limit;
    }
}

TEST_F(SvReadClips, SupportFlag)
{
    // set: every read is non-supporting, both bounds drop their anchors
    Run on = clipsOf(true, {{"late40", 1}}, 0, 1000000);
    EXPECT_TRUE(on.clips.empty());
    EXPECT_FALSE(on.clip("full"));
    EXPECT_FALSE(on.anchors.at("full").bnds[0].read);
    EXPECT_TRUE(on.anchors.at("late40").bnds[1].read);
    // clear: the same bounds are ignored
    Run off = clipsOf(false, {{"late40", 1}}, 0, 1000000);
    EXPECT_TRUE(off.clip("full"));
}

TEST_F(SvReadClips, ReverseComplementIsCachedAndCopied)
{
    Run r = clipsOf();
    SvReadClip c = *r.clip("full");
    // Set by hand, since the clips of this window all come out with reversed false; even "rev"
    // does, as SAM stores its bases in reference direction.
    c.reversed = true;
    int32_t n1 = 0, n2 = 0;
    const char* a = clipSequence(c, n1);
    const char* b = clipSequence(c, n2);
    // Equal pointers, not just equal text: the second call returns the stored sequence instead of
    // building it again.
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::string(a, size_t(n1)), revComp(ref(400, 600)));
    SvReadClip copy = c;
    EXPECT_EQ(copy.revSeq, c.revSeq);
    // An end before the start is an empty range, for which clipSequence returns null and sets n to
    // 0. revSeq has to be cleared as well, so that the sequence stored earlier is out of the way.
    c.rc.qend = c.rc.qstart - 1;
    c.revSeq.clear();
    EXPECT_EQ(clipSequence(c, n1), nullptr);
    EXPECT_EQ(n1, 0);
}

TEST(SvReadClipSequence, ComplementTable)
{
    struct FakeRead : Read {
        std::string s;
    } fr;
    // Read from the back: x, R, d, D, n and N each become N, then tgca becomes ACGT in capitals,
    // and TGCA becomes ACGT again.
    fr.s = "ACGTacgtNnDdRx";
    fr.bases = fr.s.data();
    fr.l_qseq = int32_t(fr.s.size());
    SvReadClip c;
    c.rc.read = &fr;
    c.rc.qend = fr.l_qseq;
    c.reversed = true;
    int32_t n = 0;
    const char* seq = clipSequence(c, n);
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(std::string(seq, size_t(n)), "NNNNNNACGTACGT");
}

TEST_F(SvReadClips, FetchMainRead)
{
    // wantPos is 0-based, one less than in the SA text: 1201 there is 1200 here. For "saw" the tag
    // lists 1451 before 1401, so the order of the tag decides and not the position. The second
    // entry of "sa5b" is found without a closing ";".
    const struct {
        const char* name;
        int wantPos; // -1: none
    } cases[] = {
        {"sa1", 1200},  // SA text ending in ";"
        {"sa5", -1},    // the only entry has five fields
        {"sa5b", 1300}, // five fields skipped, the next entry tried
        {"saw", 1450},  // the first entry that yields a record wins
        {"sec", -1},    // a secondary record is no main record
        {"nosa", -1},   // no SA tag
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Read* supp = record(c.name, 2048);
        ASSERT_NE(supp, nullptr);
        Read* m = fetchMainRead(*ctx_, supp);
        if (c.wantPos < 0) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->pos, c.wantPos);
        EXPECT_STREQ(m->qname, c.name);
        EXPECT_EQ(m->flag & 0x900, 0);
    }
}

TEST_F(SvReadClips, FetchMainReadCopiesOwnTheirBytes)
{
    Read* supp = record("sa1", 2048);
    ASSERT_NE(supp, nullptr);
    // Each fetch makes its own copy, kept in ownedReads, so two fetches of one record add two
    // entries and give different pointers.
    const size_t before = ctx_->ownedReads.size();
    Read* a = fetchMainRead(*ctx_, supp);
    Read* b = fetchMainRead(*ctx_, supp);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(ctx_->ownedReads.size(), before + 2);
    // other fetches (and the clone's reloads) leave the copies intact
    fetchMainRead(*ctx_, record("saw", 2048));
    // The 100 bases are still those of the record at 1200, its aligned half followed by the
    // soft-clipped half from 1000; a copy pointing into a reused buffer could show other bases by
    // now.
    EXPECT_EQ(std::string(a->getBases(), size_t(a->l_qseq)), ref(1200, 1250) + ref(1000, 1050));
    EXPECT_EQ(std::string(b->getBases(), size_t(b->l_qseq)), ref(1200, 1250) + ref(1000, 1050));
    EXPECT_EQ(a->tid, supp->tid);
}

TEST_F(SvReadClips, OneSidedReadsFetchTheirPrimary)
{
    Run r = clipsOf();
    std::vector<HapConsensus> haps(1);
    // The haplotype joins 50 + 100 + 50 bases, the same as offsets 100 to 300 in the primary of
    // "dangleok": there 400 lies 100 bases into the first stretch, and the window end 50 into the
    // last.
    haps[0].seq = ref(400, 450) + ref(1850, 1950) + ref(550, 600);
    matchDanglingReadsByKmer(*ctx_, r.anchors, haps);
    // "late40" is right-anchored without hard clips: its stretch, the 160
    // bases before the anchor, shares the last 50 with the haplotype;
    // "dangle"'s primary does not store the anchor's base and is dropped.
    ASSERT_EQ(haps[0].clips.size(), 2u);
    SvReadClip& c = haps[0].clips[0];
    EXPECT_STREQ(c.rc.read->qname, "dangleok");
    EXPECT_EQ(c.rc.read->flag, 0);
    EXPECT_FALSE(c.bothAnchored);
    EXPECT_EQ(seqOf(c), haps[0].seq);
    EXPECT_STREQ(haps[0].clips[1].rc.read->qname, "late40");
    EXPECT_EQ(seqOf(haps[0].clips[1]), ref(440, 600));
}

TEST_F(SvReadClips, TracesAtHighDebugLevels)
{
    param_.debug = 10;
    testing::internal::CaptureStderr();
    Run r = clipsOf();
    std::vector<HapConsensus> haps(1);
    haps[0].seq = ref(400, 450) + ref(1850, 1950) + ref(550, 600);
    matchDanglingReadsByKmer(*ctx_, r.anchors, haps);
    // refineConsensus traces the clips of the haplotype by name, so "split" is added for the text
    // that names it.
    haps[0].clips.push_back(*r.clip("split"));
    refineConsensus(*ctx_, haps[0]);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* text : {"org read clips : mem=", "combined read clips : mem=", "Need to fetch main read",
                             "Reads ori doesn't match, skip", "Test left/right-only clip by kmer ",
                             " best_match_ic=0 best_match_score=", "newConsensus len=", "Clip split align to anchor at 0-"})
        EXPECT_NE(err.find(text), std::string::npos) << text;
    // the same clips as without traces
    param_.debug = 0;
    EXPECT_EQ(clipsOf().clips.size(), r.clips.size());
}

TEST(MainReadFilterTest, PassesOnlyThePrimaryOfTheName)
{
    Read target;
    target.qname = "r1";
    MainReadFilter f(&target);
    EXPECT_EQ(f.label, "MainReadFilter");
    // The whole name is compared, so neither "r10" nor "r" passes for "r1". The reverse-strand
    // flag 16 does no harm, while the secondary 256 and the supplementary 2048 are held back.
    const struct {
        const char* name;
        uint16_t flag;
        bool pass;
    } cases[] = {{"r1", 0, true},     {"r1", 16, true},   {"r1", 256, false},
                 {"r1", 2048, false}, {"r10", 0, false}, {"r", 0, false}};
    std::unique_ptr<ReadFilter> cl(f.clone(nullptr));
    for (const auto& c : cases) {
        Read r;
        r.qname = c.name;
        r.flag = c.flag;
        EXPECT_EQ(f.filter(&r) == &r, c.pass) << c.name << " " << c.flag;
        EXPECT_EQ(cl->filter(&r) == &r, c.pass) << c.name << " " << c.flag;
    }
}

} // namespace

TEST_F(SvReadClips, OneSidedReadsAssignedByAlignment)
{
    const std::string hap = ref(400, 450) + ref(1850, 1950) + ref(550, 600);
    // "dangleok" fits hap and "late40" the plain reference stretch. Alone, hap takes only
    // "dangleok"; with both haplotypes each read goes to its own; with hap twice "dangleok" has no
    // single best one and joins neither.
    const struct {
        std::vector<std::string> haps;
        size_t inFirst, inSecond; // dangleok's clips in each haplotype
        size_t lateInFirst;       // late40's
    } cases[] = {
        {{hap}, 1, 0, 0},
        {{ref(400, 600), hap}, 0, 1, 1},
        {{hap, hap}, 0, 0, 0}, // matches both: unsupporting
    };
    // Traces align every clip; without them clips that cannot match are
    // left unaligned, with the same outcome.
    for (int debug : {0, 2}) {
        for (const auto& t : cases) {
            Run r = clipsOf();
            std::vector<HapConsensus> haps;
            for (const std::string& s : t.haps) haps.push_back(HapConsensus{s, {}});
            std::vector<SvReadClip> unsupporting;
            // Set after clipsOf, which would put the level of param_ back.
            ctx_->param.debug = debug;
            if (debug) testing::internal::CaptureStderr();
            assignOneSidedByAlignment(*ctx_, r.anchors, haps, unsupporting);
            if (debug) {
                EXPECT_NE(testing::internal::GetCapturedStderr().find("Test left/right-only clips"), std::string::npos);
            }
            ctx_->param.debug = 0;
            auto count = [](const std::vector<SvReadClip>& v, const char* name) {
                size_t n = 0;
                for (const SvReadClip& c : v) n += std::string(name) == c.rc.read->qname;
                return n;
            };
            EXPECT_EQ(count(haps[0].clips, "dangleok"), t.inFirst);
            if (haps.size() > 1) {
                EXPECT_EQ(count(haps[1].clips, "dangleok"), t.inSecond);
            }
            EXPECT_EQ(count(unsupporting, "dangleok"), 1 - t.inFirst - t.inSecond);
            // "dangle"'s main record is hard-clipped before the anchor: it joins
            // nothing, not even the unsupporting clips.
            for (const auto& h : haps) EXPECT_EQ(count(h.clips, "dangle"), 0u);
            EXPECT_EQ(count(unsupporting, "dangle"), 0u);
            // "late40" (right-anchored, 160 bases before the anchor) matches only
            // the reference stretch; otherwise the clip made for the first
            // haplotype is unsupporting.
            EXPECT_EQ(count(haps[0].clips, "late40"), t.lateInFirst);
            ASSERT_EQ(count(unsupporting, "late40"), 1 - t.lateInFirst);
            for (const SvReadClip& c : unsupporting) {
                if (std::string("late40") == c.rc.read->qname) {
                    EXPECT_EQ(c.eoff() - c.soff(), 160);
                }
            }
        }
    }
}

// The calls and haplotype records of windows run as tasks on four threads
// equal those of one thread: each task has its own cache clone, reference
// copy and record list.
TEST_F(SvReadClips, WindowCallsOnFourThreadsMatchOneThread)
{
    FAHandle fa(dir_->file("ref.fa").c_str());
    const std::vector<Contig> contigs{{"1", 0, 2000}};
    const std::vector<std::pair<uint32_t, uint32_t>> windows{{400, 600}, {350, 650}, {1000, 1100}, {300, 700},
                                                             {420, 580}, {1950, 2000}};
    auto runAll = [&](int threads) {
        // Both vectors get their full size before a task starts. Each task writes only slot k, so
        // the results need no lock and no element moves while a task holds a pointer to it.
        std::vector<std::string> text(windows.size());
        std::vector<std::vector<OwnedBamRecord>> records(windows.size());
        std::mutex cloning;
        thread_coop pool;
        for (int i = 0; i < threads; ++i) pool.add_thread([] {});
        std::vector<std::future<void>> done;
        for (size_t k = 0; k < windows.size(); ++k)
            done.push_back(pool.async([&, k] {
                std::unique_ptr<ReadCache> cache;
                std::unique_ptr<FAHandle> ref;
                {
                    // Cloning reads the shared cache_ and fa, so it is done by one task at a time;
                    // after that each task works on its own copies.
                    std::lock_guard<std::mutex> lock(cloning);
                    cache = cache_->clone(nullptr);
                    ref = fa.clone();
                }
                // The context takes plain pointers to cache and ref, so they are declared before
                // it and outlive it.
                SvCallContext ctx(cache.get(), param_, ref.get());
                ctx.contigs = &contigs;
                ctx.hapRecords = &records[k];
                cache->setContig("1");
                cache->fill(windows[k].first, windows[k].second);
                std::deque<SVCalledCandidate> out;
                text[k] = std::to_string(callWindowClips(ctx, 0, windows[k].first, windows[k].second, out));
                for (const SVCalledCandidate& c : out) {
                    text[k] += ' ' + std::to_string(c.pos0) + "-" + std::to_string(c.pos1);
                    for (const std::string& a : c.consensuses) text[k] += "," + a;
                }
            }));
        // get() waits for a task and passes on its exception, so a failed window is not lost and
        // all slots are filled before they are read.
        for (auto& f : done) f.get();
        pool.join();
        std::string all;
        size_t n = 0;
        for (size_t k = 0; k < windows.size(); ++k) {
            // The text is joined by window number, not by the order in which tasks finish, so the
            // thread count alone cannot change it.
            all += text[k] + "\n";
            for (const OwnedBamRecord& b : records[k]) {
                // The length is given because the record data is binary and may contain NUL bytes.
                all += std::string(reinterpret_cast<const char*>(b->data), size_t(b->data_len)) + "|";
                ++n;
            }
        }
        return std::make_pair(all, n);
    };
    const auto one = runAll(1);
    // At least one record must exist, or the comparison could be between two empty lists.
    EXPECT_GT(one.second, 0u);
    EXPECT_EQ(runAll(4), one);
}
