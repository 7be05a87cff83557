// CRAM records as samtools decodes the same file: the htslib-test SAMs and
// the example lane written by samtools with every way of storing MD/NM and
// the reference, read whole and by region.
//
// Data: htslib-test's SAM files and references, examples/sample.L1.bam with
// examples/ref.fa; every CRAM is written by samtools at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/cram/CramRef.h"
#include "readdata/ref/FAHandle.h"

namespace fs = std::filesystem;

namespace {

const std::string kHt = "/usr/share/htslib-test/test/";
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::shq;

std::string sh(const std::string& cmd, int* status = nullptr) { return testutil::run(cmd, status); }

// What a comparison leaves out.
enum Skip { kNone = 0, kQual = 1, kMdNm = 2 };

// SAM fields 1-11 and every tag, sorted, one line per record; "FAILED"
// when samtools fails.
std::string records(const std::string& viewArgs, int skip = kNone)
{
    int status = 0;
    const std::string qual = skip & kQual ? "\\$F[10] = \\\"-\\\";" : "";
    const std::string tags = skip & kMdNm ? "grep { !/^(MD|NM):/ } " : "";
    std::string out = sh("t=$(mktemp) && samtools view " + viewArgs + " > \"$t\" 2>/dev/null &&"
                             " perl -F'\\t' -lane \"" + qual + "print join(qq(\\t), @F[0..10], sort " + tags +
                             "@F[11..\\$#F])\" \"$t\"; s=$?; rm -f \"$t\"; exit $s",
                         &status);
    return status == 0 ? out : "FAILED";
}

// Our records of a CRAM (whole with tid -2, else the fetch of a region)
// written to a BAM; false when the reader failed.
bool ourCopy(const std::string& cram, FAHandle* ref, const std::string& bam, int tid = -2, int beg = 0, int end = 0)
{
    try {
        std::unique_ptr<BAMHandle> in = openBamHandle(cram, ref, tid != -2);
        if (in->readHeader() != 0) return false;
        BAMImpl out(bam);
        out.open("w");
        out.setHeader(in->header());
        if (out.writeHeader() != 0) return false;
        bool ok = true;
        if (tid == -2) {
            bam1_t* b = nullptr;
            int r;
            while ((r = in->read(&b)) > 0) ok = ok && out.writeRecord(b) >= 0;
            bam_destroy(b);
            ok = ok && r == 0;
        } else {
            auto st = in->newFetchState();
            for (st->fetch(tid, beg, end, 0); st->cur; st->next()) ok = ok && out.writeRecord(st->cur) >= 0;
        }
        return out.close() == 0 && ok;
    } catch (const Exception&) {
        return false;
    }
}

struct SeqLine {
    std::string name;
    int length;
};

std::vector<SeqLine> contigs(const std::string& file)
{
    std::vector<SeqLine> out;
    std::istringstream in(sh("samtools view -H " + shq(file) + " | grep '^@SQ'"));
    for (std::string line; std::getline(in, line);) {
        SeqLine s{"", 0};
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, '\t');) {
            if (field.rfind("SN:", 0) == 0) s.name = field.substr(3);
            if (field.rfind("LN:", 0) == 0) s.length = std::stoi(field.substr(3));
        }
        out.push_back(s);
    }
    return out;
}

class CramFidelity : public testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is needed";
        if (!fs::exists(kHt + "md#1.sam")) GTEST_SKIP() << "htslib-test data is needed";
    }
    void TearDown() override
    {
        if (ref_) CramRef::release(ref_.get());
    }
    FAHandle* ref(const std::string& path)
    {
        if (ref_) CramRef::release(ref_.get());
        ref_ = std::make_unique<FAHandle>(path.c_str());
        return ref_.get();
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    testutil::TempDir dir_{"pel_cramfid"};
    std::unique_ptr<FAHandle> ref_;
};

TEST_F(CramFidelity, SamtoolsCramsDecodeAsSamtoolsDecodesThem)
{
    // Pairs whose reverse read is leftmost, a forward/forward pair, a
    // triplet, reference N under read N, reads past the reference end and
    // without bases, unmapped reads; pairs that start together.
    const std::string ties = file("ties.sam");
    testutil::writeFile(ties, "@SQ\tSN:xx\tLN:20\n"
                              "t1\t99\txx\t1\t1\t5M\t=\t1\t5\tAAAAA\t*\n"
                              "t1\t147\txx\t1\t1\t5M\t=\t1\t-5\tAAAAA\t*\n"
                              "t2\t147\txx\t3\t1\t5M\t=\t3\t5\tAAAAA\t*\n"
                              "t2\t99\txx\t3\t1\t5M\t=\t3\t-5\tAAAAA\t*\n"
                              "t3\t67\txx\t5\t1\t4M\t=\t5\t-6\tAAAA\t*\n"
                              "t3\t131\txx\t5\t1\t6M\t=\t5\t6\tAAAAAT\t*\n");
    // A slice of the example lane: both contigs, pairs, indels, clips.
    const std::string lane = file("lane.bam");
    ASSERT_EQ(sh("samtools view -b -o " + shq(lane) + " " + shq(kEx + "sample.L1.bam") +
                 " chrA:1-15000 chrB:1-8000 && echo ok"),
              "ok\n");
    struct Input {
        std::string file, fasta;
        bool pastEnd = false; // reads run past the contig end
    };
    const Input inputs[] = {
        {kHt + "xx#tlen2.sam", kHt + "xx.fa"},     {kHt + "xx#triplet.sam", kHt + "xx.fa"},
        {kHt + "xx#tlen.sam", kHt + "xx.fa"},      {kHt + "md#1.sam", kHt + "md.fa"},
        {kHt + "realn01.sam", kHt + "realn01.fa"}, {kHt + "c1#noseq.sam", kHt + "c1.fa"},
        {kHt + "c1#bounds.sam", kHt + "c1.fa", true}, {kHt + "ce#unmap2.sam", kHt + "ce.fa"},
        {kHt + "xx#pair.sam", kHt + "xx.fa"},      {ties, kHt + "xx.fa"},
        {lane, kEx + "ref.fa"},
    };
    const char* versions[] = {"3.0", "2.1"};
    const char* options[] = {"store_md=1,store_nm=1", "no_ref=1", "embed_ref=1", "embed_ref=2"};
    int compared = 0, regions = 0;
    for (const Input& in : inputs) {
        for (const char* v : versions) {
            for (const char* o : options) {
                const std::string what = in.file + " " + v + " " + o;
                SCOPED_TRACE(what);
                // samtools turns bases past the contig end into N against a
                // reference it made itself, and its regions lose reads there.
                if (in.pastEnd && std::string(o) == "embed_ref=2") continue;
                const std::string cram = file("in.cram"), out = file("ours.bam");
                fs::remove(cram + ".crai");
                int status = 0;
                sh("samtools view -T " + shq(in.fasta) + " -O cram,version=" + v + "," + o + " -o " + shq(cram) + " " +
                       shq(in.file) + " 2>/dev/null",
                   &status);
                if (status != 0) continue; // embed_ref=2 needs sorted input
                // Left out: where samtools computes MD/NM against a
                // reference made from the reads is not settled; 2.1 without
                // a reference, samtools makes up qualities for reads stored
                // without them.
                const int skip = (std::string(o) == "embed_ref=2" ? kMdNm : kNone) |
                                 (std::string(v) == "2.1" && std::string(o) == "no_ref=1" ? kQual : kNone);
                const std::string want = records("-T " + shq(in.fasta) + " " + shq(cram), skip);
                ASSERT_NE(want, "FAILED");
                ASSERT_TRUE(ourCopy(cram, ref(in.fasta), out));
                EXPECT_EQ(records(shq(out), skip), want);
                ++compared;

                sh("samtools index " + shq(cram) + " 2>/dev/null", &status);
                if (status != 0) continue; // unsorted input
                const std::vector<SeqLine> seqs = contigs(cram);
                for (size_t tid = 0; tid < std::min<size_t>(seqs.size(), 3); ++tid) {
                    const int len = seqs[tid].length;
                    for (auto [beg, end] : {std::pair{0, len}, std::pair{len / 3, len / 2 + 1}}) {
                        const std::string region = seqs[tid].name + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
                        SCOPED_TRACE(region);
                        ASSERT_TRUE(ourCopy(cram, ref(in.fasta), out, int(tid), beg, end));
                        EXPECT_EQ(records(shq(out), skip),
                                  records("-T " + shq(in.fasta) + " " + shq(cram) + " " + shq(region), skip));
                        ++regions;
                    }
                }
            }
        }
    }
    EXPECT_GE(compared, 70);
    EXPECT_GT(regions, 200);
}

} // namespace
