// CRAM records as samtools decodes the same file: the htslib-test SAMs and
// the example lane written by samtools with every way of storing MD/NM and
// the reference, read whole and by region; and seeded mutations of
// container and slice header fields (checksums fixed, so only the value is
// wrong), each of which must end in an error or in samtools' records.
//
// Data: htslib-test's SAM files and references, examples/sample.L1.bam with
// examples/ref.fa; every CRAM is written by samtools at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "SamRecords.h"
#include "TestUtil.h"
#include "base/Crc32.h"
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
    const std::vector<std::string> drop = skip & kMdNm ? std::vector<std::string>{"MD", "NM"} : std::vector<std::string>{};
    std::string out = testutil::samRecords(viewArgs, &status, drop, skip & kQual);
    return status == 0 ? out : "FAILED";
}

struct Span {
    int tid, beg, end;
};

// Our records of a CRAM (whole without spans, else the fetch of each span
// in turn) written to a BAM; false when the reader failed.
bool ourCopy(const std::string& cram, FAHandle* ref, const std::string& bam, const std::vector<Span>& spans = {})
{
    try {
        std::unique_ptr<BAMHandle> in = openBamHandle(cram, ref, !spans.empty());
        if (in->readHeader() != 0) return false;
        BAMImpl out(bam);
        out.open("w");
        out.setHeader(in->header());
        if (out.writeHeader() != 0) return false;
        bool ok = true;
        if (spans.empty()) {
            bam1_t* b = nullptr;
            int r;
            while ((r = in->read(&b)) > 0) ok = ok && out.writeRecord(b) >= 0;
            bam_destroy(b);
            ok = ok && r == 0;
        } else {
            auto st = in->newFetchState();
            for (const Span& sp : spans)
                for (st->fetch(sp.tid, sp.beg, sp.end, 0); st->cur; st->next()) ok = ok && out.writeRecord(st->cur) >= 0;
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
    std::istringstream in(sh("samtools view -H " + shq(file)));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("@SQ\t", 0) != 0) continue;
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
                // Every region in one samtools run, which gives each
                // region's records in turn, as our copy does.
                const std::vector<SeqLine> seqs = contigs(cram);
                std::vector<Span> spans;
                std::string list;
                for (size_t tid = 0; tid < std::min<size_t>(seqs.size(), 3); ++tid) {
                    const int len = seqs[tid].length;
                    for (auto [beg, end] : {std::pair{0, len}, std::pair{len / 3, len / 2 + 1}}) {
                        spans.push_back({int(tid), beg, end});
                        list += ' ' + shq(seqs[tid].name + ":" + std::to_string(beg + 1) + "-" + std::to_string(end));
                    }
                }
                SCOPED_TRACE(list);
                ASSERT_TRUE(ourCopy(cram, ref(in.fasta), out, spans));
                EXPECT_EQ(records(shq(out), skip), records("-T " + shq(in.fasta) + " " + shq(cram) + list, skip));
                regions += int(spans.size());
            }
        }
    }
    EXPECT_GE(compared, 70);
    EXPECT_GT(regions, 200);
}

// ---- seeded header mutations ---------------------------------------------

// ITF8 of v; its length.
std::string itf8(uint32_t v)
{
    std::string o;
    if (v < 0x80) {
        o += char(v);
    } else if (v < 0x4000) {
        o += char(0x80 | v >> 8);
        o += char(v & 0xFF);
    } else if (v < 0x200000) {
        o += char(0xC0 | v >> 16);
        o += char(v >> 8 & 0xFF);
        o += char(v & 0xFF);
    } else if (v < 0x10000000) {
        o += char(0xE0 | v >> 24);
        o += char(v >> 16 & 0xFF);
        o += char(v >> 8 & 0xFF);
        o += char(v & 0xFF);
    } else {
        o += char(0xF0 | (v >> 28 & 0x0F));
        o += char(v >> 20 & 0xFF);
        o += char(v >> 12 & 0xFF);
        o += char(v >> 4 & 0xFF);
        o += char(v & 0x0F);
    }
    return o;
}

// Length of the ITF8 (or, up to 4 bytes, LTF8) at p, and its value.
size_t itf8At(const std::string& d, size_t p, uint32_t* v)
{
    const uint8_t b0 = uint8_t(d[p]);
    size_t n = b0 < 0x80 ? 1 : b0 < 0xC0 ? 2 : b0 < 0xE0 ? 3 : b0 < 0xF0 ? 4 : 5;
    uint32_t x = n == 5 ? b0 & 0x0F : n == 1 ? b0 : b0 & (0xFF >> n);
    for (size_t i = 1; i < n; ++i) x = n == 5 && i == 4 ? x << 4 | (uint8_t(d[p + i]) & 0x0F) : x << 8 | uint8_t(d[p + i]);
    *v = x;
    return n;
}

uint32_t le32(const std::string& d, size_t p)
{
    return uint32_t(uint8_t(d[p])) | uint32_t(uint8_t(d[p + 1])) << 8 | uint32_t(uint8_t(d[p + 2])) << 16 |
           uint32_t(uint8_t(d[p + 3])) << 24;
}

void putLe32(std::string& d, size_t p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) d[p + size_t(i)] = char(v >> (8 * i) & 0xFF);
}

// A header field that a mutant changes: where its bytes are, and the
// checksummed range that covers it (crcAt: where the CRC goes; 0 none).
struct Field {
    std::string what;
    size_t at, len;
    uint32_t value;
    size_t crcFrom, crcAt;
};

// Container and slice header fields of a CRAM 2.1 or 3.0 file (the SAM
// header container and the end-of-file container left out).
std::vector<Field> headerFields(const std::string& d, bool v3)
{
    std::vector<Field> out;
    size_t pos = 26;
    for (int k = 0; pos + 4 < d.size(); ++k) {
        const size_t start = pos;
        const uint32_t length = le32(d, pos);
        size_t p = pos + 4;
        std::vector<Field> fs;
        const char* names[] = {"container ref id", "container start", "container span", "container records",
                               "container counter"};
        for (int i = 0; i < 5; ++i) {
            uint32_t v = 0;
            const size_t n = itf8At(d, p, &v);
            fs.push_back({names[i], p, n, v, start, 0});
            p += n;
        }
        uint32_t v = 0;
        p += itf8At(d, p, &v); // bases
        p += itf8At(d, p, &v); // blocks
        uint32_t nl = 0;
        p += itf8At(d, p, &nl);
        std::vector<uint32_t> marks(nl);
        for (uint32_t& m : marks) p += itf8At(d, p, &m);
        const size_t crcAt = v3 ? p : 0;
        const size_t body = v3 ? p + 4 : p;
        for (Field& f : fs) f.crcAt = crcAt;
        const bool eof = fs[0].value == 0xFFFFFFFFu && fs[3].value == 0;
        if (k > 0 && !eof) {
            out.insert(out.end(), fs.begin(), fs.end());
            for (size_t s = 0; s < marks.size(); ++s) {
                // Slice header block: method, content type, id, sizes, data.
                const size_t blk = body + marks[s];
                size_t q = blk + 2;
                q += itf8At(d, q, &v);
                uint32_t comp = 0;
                q += itf8At(d, q, &comp);
                q += itf8At(d, q, &v);
                if (d[blk] != 0) continue; // compressed slice header: leave it
                const size_t dataEnd = q + comp;
                const char* snames[] = {"slice ref id", "slice start", "slice span", "slice records", "slice counter"};
                for (int i = 0; i < 5; ++i) {
                    const size_t n = itf8At(d, q, &v);
                    out.push_back({snames[i] + (' ' + std::to_string(s + 1)), q, n, v, blk, v3 ? dataEnd : 0});
                    q += n;
                }
            }
        }
        pos = body + length;
    }
    return out;
}

// A value of the same encoded length as f's, other than f's.
uint32_t otherValue(const Field& f, std::mt19937& rng)
{
    static const uint32_t lo[] = {0, 0x80, 0x4000, 0x200000};
    static const uint32_t hi[] = {0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFF};
    if (f.len > 4) return f.value == 0xFFFFFFFFu ? 0xFFFFFFFEu : 0xFFFFFFFFu;
    const size_t c = f.len - 1;
    // Near the old value half the time: off by one, a few, or a lot.
    for (;;) {
        uint32_t v = rng() % 2 ? lo[c] + rng() % (hi[c] - lo[c] + 1)
                               : f.value + uint32_t(int32_t(rng() % 9) - 4) * (rng() % 2 ? 1 : 37);
        if (v != f.value && v >= lo[c] && v <= hi[c]) return v;
    }
}

std::string mutate(const std::string& d, const Field& f, uint32_t v)
{
    std::string m = d;
    const std::string e = itf8(v);
    m.replace(f.at, f.len, e);
    if (f.crcAt) putLe32(m, f.crcAt, crc32_generic(0, m.data() + f.crcFrom, f.crcAt - f.crcFrom));
    return m;
}

TEST_F(CramFidelity, MutatedHeadersFailOrDecodeAsSamtoolsDoes)
{
    // Small containers of two slices each, one file with multi-reference
    // containers, in both versions with checksums and without.
    const std::string small = file("small.bam");
    ASSERT_EQ(sh("samtools view -b -o " + shq(small) + " " + shq(kEx + "sample.L1.bam") +
                 " chrA:1-30000 chrB:1-20000 && echo ok"),
              "ok\n");
    struct Source {
        std::string options;
        bool v3;
    };
    const Source sources[] = {
        {"version=3.0,seqs_per_slice=150,slices_per_container=2", true},
        {"version=3.0,multi_seq_per_slice=1,seqs_per_slice=400", true},
        {"version=2.1,seqs_per_slice=150,slices_per_container=2", false},
    };
    const std::string fa = kEx + "ref.fa";
    const std::vector<SeqLine> seqs = contigs(small);
    ASSERT_EQ(seqs.size(), 2u);
    // Whole, then by region through the index.
    struct Read {
        int tid, beg, end;
        std::string region;
    };
    const Read reads[] = {{-2, 0, 0, ""},
                          {0, 0, seqs[0].length, "chrA"},
                          {1, 0, seqs[1].length, "chrB"},
                          {0, 10000, 20000, "chrA:10001-20000"}};
    std::mt19937 rng(43);
    int mutants = 0, failed = 0;
    for (const Source& src : sources) {
        const std::string cram = file("src.cram");
        ASSERT_EQ(sh("samtools view -T " + shq(fa) + " -O cram," + src.options + " -o " + shq(cram) + " " + shq(small) +
                     " && samtools index " + shq(cram) + " && echo ok"),
                  "ok\n");
        const std::string data = testutil::readFile(cram);
        // The stored records of each read, which no mutant changes.
        std::vector<std::string> stored;
        for (const Read& r : reads)
            stored.push_back(records("-T " + shq(fa) + " " + shq(cram) + (r.region.empty() ? "" : ' ' + shq(r.region))));
        const std::vector<Field> fields = headerFields(data, src.v3);
        ASSERT_GT(fields.size(), 20u);
        for (int k = 0; k < 16; ++k) {
            const Field& f = fields[rng() % fields.size()];
            const uint32_t v = otherValue(f, rng);
            SCOPED_TRACE(src.options + ": " + f.what + " at byte " + std::to_string(f.at) + " from " +
                         std::to_string(int32_t(f.value)) + " to " + std::to_string(int32_t(v)));
            const std::string mut = file("mut.cram"), out = file("mut.bam");
            testutil::writeFile(mut, mutate(data, f, v));
            fs::copy_file(cram + ".crai", mut + ".crai", fs::copy_options::overwrite_existing);
            ++mutants;
            testing::internal::CaptureStderr();
            for (const Read& r : reads) {
                SCOPED_TRACE(r.region);
                const std::vector<Span> span = r.tid == -2 ? std::vector<Span>{} : std::vector<Span>{{r.tid, r.beg, r.end}};
                if (!ourCopy(mut, ref(fa), out, span)) {
                    ++failed;
                    continue;
                }
                const std::string ours = records(shq(out));
                const std::string where = r.region.empty() ? "" : ' ' + shq(r.region);
                const std::string theirs = records("-T " + shq(fa) + " " + shq(mut) + where);
                const std::string& untouched = stored[size_t(&r - reads)];
                // Read without an error: samtools' records, or all the
                // records that were stored.
                EXPECT_TRUE(ours == theirs || ours == untouched) << ours.size() << " bytes of records against "
                                                                 << theirs.size() << " (samtools), "
                                                                 << untouched.size() << " (stored)";
            }
            testing::internal::GetCapturedStderr();
        }
    }
    EXPECT_EQ(mutants, 48);
    EXPECT_GT(failed, 0);
}

} // namespace
