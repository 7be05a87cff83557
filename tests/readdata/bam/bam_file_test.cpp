// BAM reading and writing against samtools, on every SAM file of the
// htslib-test package that samtools converts to BAM, plus crafted and
// damaged files.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "base/Error.h"
#include "base/http/LoopbackServer.h"
#include "tests/readdata/bam/bam_test_util.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/cram/CramSupport.h"
#include "readdata/bam/bamimpl.h"

using namespace bamtest;

namespace {

std::vector<std::string> htslibSamFiles()
{
    std::vector<std::string> r;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(kTestData, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file() && it->path().extension() == ".sam") r.push_back(it->path().string());
    }
    std::sort(r.begin(), r.end());
    return r;
}

// Every record of a BAM file through our reader; stops at the first error,
// which goes to *error (0 when the file ended cleanly).
// runInput: opened as a run's input (records must then be sorted);
// otherwise with the plain decoder, as fixtures need not be sorted.
std::vector<std::string> readAll(const std::string& path, int* error = nullptr, std::string* errorText = nullptr,
                                 bool runInput = false)
{
    std::vector<std::string> out;
    std::unique_ptr<BAMHandle> h;
    if (runInput) {
        h = openBamHandle(path, nullptr, false);
    } else {
        auto plain = std::make_unique<BAMImpl>(path);
        plain->open("r");
        h = std::move(plain);
    }
    if (h->readHeader() != 0) {
        if (error) *error = h->errorCode();
        if (errorText) *errorText = h->errorText();
        return out;
    }
    bam1_t* b = nullptr;
    int r;
    while ((r = h->read(&b)) > 0) out.push_back(samLine(b, h->header()));
    if (error) *error = r < 0 ? h->errorCode() : 0;
    if (errorText) *errorText = h->errorText();
    bam_destroy(b);
    return out;
}

// A BAM made of the given header text, contigs and raw record bytes
// (block_size included), written through our BGZF layer.
void writeRawBam(const std::string& path, const std::vector<std::pair<std::string, uint32_t>>& contigs,
                 const std::vector<std::vector<uint8_t>>& records, int level = -1)
{
    IOHandle* io = openIOHandle(path.c_str(), "w");
    ASSERT_NE(io, nullptr);
    BGZFHandle z(io, level);
    std::vector<uint8_t> h = {'B', 'A', 'M', 1};
    auto p32 = [&h](uint32_t v) { h.insert(h.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
    p32(0);
    p32(uint32_t(contigs.size()));
    for (auto& [n, l] : contigs) {
        p32(uint32_t(n.size() + 1));
        h.insert(h.end(), n.begin(), n.end());
        h.push_back(0);
        p32(l);
    }
    ASSERT_EQ(z.write(h.data(), h.size()), int64_t(h.size()));
    for (auto& r : records) ASSERT_EQ(z.write(r.data(), r.size()), int64_t(r.size()));
    ASSERT_EQ(z.close(), 0);
}

// Raw bytes of one record; fields may be set to anything, lengths included.
struct RawRecord {
    int32_t block_size = INT32_MIN; // INT32_MIN: computed from the data
    int32_t tid = 0, pos = 10, mtid = -1;
    uint8_t l_qname = 0; // 0: from the name
    uint16_t n_cigar = 1;
    int32_t l_qseq = 4;
    std::string name = "r1";
    std::vector<uint32_t> cigar = {4u << 4}; // used for the default data
    std::string aux;                         // appended to the default data
    std::vector<uint8_t> data; // empty: name, CIGAR, ACGT, qualities, aux
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> d = data;
        if (d.empty()) {
            d.assign(name.begin(), name.end());
            d.push_back(0);
            for (uint32_t cig : cigar)
                d.insert(d.end(), reinterpret_cast<uint8_t*>(&cig), reinterpret_cast<uint8_t*>(&cig) + 4);
            d.push_back(0x12);
            d.push_back(0x48);
            for (int i = 0; i < 4; ++i) d.push_back(30);
            d.insert(d.end(), aux.begin(), aux.end());
        }
        std::vector<uint8_t> r;
        auto p32 = [&r](uint32_t v) { r.insert(r.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
        p32(uint32_t(block_size != INT32_MIN ? block_size : int32_t(32 + d.size())));
        p32(uint32_t(tid));
        p32(uint32_t(pos));
        uint8_t nl = l_qname ? l_qname : uint8_t(name.size() + 1);
        p32(4681u << 16 | 60u << 8 | nl);
        p32(0u << 16 | n_cigar);
        p32(uint32_t(l_qseq));
        p32(uint32_t(mtid));
        p32(uint32_t(-1));
        p32(0);
        r.insert(r.end(), d.begin(), d.end());
        return r;
    }
};

class BamFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveSamtools()) GTEST_SKIP() << "samtools not installed";
        ASSERT_FALSE(tmp.path().empty());
    }
    // samtools view -b of a SAM file into the temp dir; empty when it fails.
    std::string toBam(const std::string& sam, const std::string& name, const char* opts = "-b")
    {
        std::string out = tmp.file(name);
        int st = 0;
        run(std::string("samtools view ") + opts + " -o " + shq(out) + " " + shq(sam) + " 2>/dev/null", &st);
        return st == 0 ? out : std::string();
    }
    TempDir tmp;
};

} // namespace

// Every record decodes to what samtools prints, field by field, every tag
// included.
TEST_F(BamFileTest, DecodesLikeSamtoolsForEveryHtslibSam)
{
    int converted = 0;
    size_t records = 0;
    for (const std::string& sam : htslibSamFiles()) {
        std::string bam = toBam(sam, "in.bam");
        if (bam.empty()) continue;
        ++converted;
        const auto expected = lines(run("samtools view " + shq(bam)));
        int err = -1;
        std::string text;
        std::vector<std::string> ours;
        try {
            ours = readAll(bam, &err, &text);
        } catch (const Exception& e) {
            ADD_FAILURE() << sam << ": " << e.what();
            continue;
        }
        EXPECT_EQ(err, 0) << sam << ": " << text;
        ASSERT_EQ(ours.size(), expected.size()) << sam;
        for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(sameSamLine(ours[i], expected[i])) << sam;
        records += ours.size();
    }
    EXPECT_GE(converted, 80);
    EXPECT_GT(records, 1500u);
}

// samtools fills its blocks to the brim, so most records of a longer file
// start in one block and end in the next: each piece of a record's fixed
// part and data must come from the right block.
TEST_F(BamFileTest, RecordsAcrossBlockBoundariesDecodeLikeSamtools)
{
    std::string sam = "@SQ\tSN:c1\tLN:1000000\n";
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 3000; ++i) {
        const int len = 20 + int(next() % 280);
        std::string seq, qual;
        for (int k = 0; k < len; ++k) {
            seq += "ACGT"[next() % 4];
            qual += char(33 + next() % 40);
        }
        sam += 'r' + std::to_string(i) + "\t0\tc1\t" + std::to_string(1 + i * 100) + "\t60\t" +
               std::to_string(len) + "M\t*\t0\t0\t" + seq + "\t" + qual + "\tNM:i:" + std::to_string(i % 5) +
               "\tXZ:Z:" + std::string(size_t(next() % 50), 'x') + "\n";
    }
    const std::string samPath = tmp.file("straddle.sam");
    {
        std::FILE* f = std::fopen(samPath.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(sam.c_str(), f);
        std::fclose(f);
    }
    const std::string bam = toBam(samPath, "straddle.bam");
    ASSERT_FALSE(bam.empty());
    const auto expected = lines(run("samtools view " + shq(bam)));
    ASSERT_EQ(expected.size(), 3000u);
    int err = -1;
    for (bool runInput : {false, true}) {
        const auto ours = readAll(bam, &err, nullptr, runInput);
        EXPECT_EQ(err, 0);
        ASSERT_EQ(ours.size(), expected.size());
        for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(sameSamLine(ours[i], expected[i])) << i;
    }
}

// What we write, samtools reads back identically; the header survives too.
TEST_F(BamFileTest, WrittenFilesReadBackInSamtools)
{
    int files = 0;
    for (const std::string& sam : htslibSamFiles()) {
        std::string in = toBam(sam, "in.bam");
        if (in.empty()) continue;
        std::string out = tmp.file("out.bam");
        {
            auto r = std::make_unique<BAMImpl>(in);
            r->open("r");
            ASSERT_EQ(r->readHeader(), 0);
            BAMImpl w(out);
            w.open("w6");
            w.setHeader(r->header());
            ASSERT_EQ(w.writeHeader(), 0);
            // The first record starts a new block.
            EXPECT_EQ(w.tell() & 0xffff, 0);
            bam1_t* b = nullptr;
            while (r->read(&b) > 0) ASSERT_GT(w.writeRecord(b), 0) << sam;
            bam_destroy(b);
            ASSERT_EQ(w.close(), 0);
        }
        int st = 0;
        run("samtools quickcheck -u " + shq(out), &st);
        EXPECT_EQ(st, 0) << sam;
        EXPECT_EQ(run("samtools view --no-PG -h " + shq(out)), run("samtools view --no-PG -h " + shq(in))) << sam;
        ++files;
    }
    EXPECT_GE(files, 80);
}

TEST_F(BamFileTest, RecordsNeverStraddleBlocksOnOutput)
{
    // 443 bytes per record on disk: 65280 is not a multiple of it.
    std::string out = tmp.file("blocks.bam");
    HeaderView h({{"c", 100000}});
    {
        BAMImpl w(out);
        w.open("w1");
        w.setHeader(&h.header);
        ASSERT_EQ(w.writeHeader(), 0);
        bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
        std::string seq(150, 'A'), qual(150, 'I');
        std::vector<uint8_t> aux = {'X', 'X', 'Z'};
        aux.insert(aux.end(), 169, 'q');
        aux.push_back(0);
        uint32_t cig = 150u << 4;
        for (int i = 0; i < 600; ++i) {
            ASSERT_EQ(bam_build(b, "read", 4, 0, 0, i * 10, i * 10 + 150, 60, 1, &cig, -1, -1, 0, 150, seq.c_str(),
                                qual.c_str(), int(aux.size()), aux.data()),
                      0);
            ASSERT_EQ(w.writeRecord(b), b->data_len + 36);
        }
        bam_destroy(b);
        ASSERT_EQ(w.close(), 0);
    }
    // Read back: each record starts and ends in one block (or ends exactly
    // at the block's end).
    auto r = openBamHandle(out, nullptr, false);
    ASSERT_EQ(r->readHeader(), 0);
    bam1_t* b = nullptr;
    int n = 0;
    for (;;) {
        int64_t s = r->tell();
        if (r->read(&b) <= 0) break;
        int64_t e = r->tell();
        EXPECT_TRUE((e & 0xffff) == 0 || (s >> 16) == (e >> 16)) << n;
        ++n;
    }
    bam_destroy(b);
    EXPECT_EQ(n, 600);
    EXPECT_EQ(lines(run("samtools view " + shq(out))).size(), 600u);
}

TEST_F(BamFileTest, EmptyQueryNameRefusedOnOutput)
{
    BAMImpl w(tmp.file("x.bam"));
    w.open("w");
    bam1_t b{};
    b.l_qname = 1;
    EXPECT_EQ(w.writeRaw(b, 0, nullptr), -1);
    EXPECT_EQ(w.errorCode(), 256);
    EXPECT_STREQ(w.errorText(), "output empty query name");
    EXPECT_EQ(w.close(), 0);
}

// Each malformed record gives its error from read(), never an
// out-of-bounds read; the good record before it still decodes.
TEST_F(BamFileTest, MalformedRecordsAreErrors)
{
    struct Case {
        const char* what;
        RawRecord rec;
        int code;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, int code, auto edit) {
        RawRecord r;
        edit(r);
        cases.push_back({what, r, code});
    };
    add("block size below the core", 64, [](RawRecord& r) { r.block_size = 20; });
    add("no data after the core", 64, [](RawRecord& r) { r.block_size = 32; });
    add("negative block size", 64, [](RawRecord& r) { r.block_size = -5; });
    add("empty name", 256, [](RawRecord& r) { r.l_qname = 1; });
    add("name longer than the record", 64, [](RawRecord& r) { r.l_qname = 200; });
    add("CIGAR longer than the record", 64, [](RawRecord& r) { r.n_cigar = 9000; });
    add("sequence longer than the record", 64, [](RawRecord& r) { r.l_qseq = 100000; });
    add("negative sequence length", 64, [](RawRecord& r) { r.l_qseq = -3; });
    add("unterminated name", 64, [](RawRecord& r) { r.name = "r1"; r.l_qname = 2; });
    add("tid beyond the header", 128, [](RawRecord& r) { r.tid = 5; });
    add("huge block size, little data", 64, [](RawRecord& r) { r.block_size = 0x7ffffff0; });
    // Fields that would send the record elsewhere, or make it unreadable to
    // other tools once copied; these name the file, the read and where it is.
    const size_t named = cases.size();
    add("tid below -1", 128, [](RawRecord& r) { r.tid = -5; });
    add("tid far beyond the header", 128, [](RawRecord& r) { r.tid = 100000; });
    add("mate tid beyond the header", 128, [](RawRecord& r) { r.mtid = 3; });
    add("negative position", 64, [](RawRecord& r) { r.pos = -4; });
    add("position past the contig", 64, [](RawRecord& r) { r.pos = 1000; });
    add("position going backwards", 64, [](RawRecord& r) { r.pos = 9; });
    add("CIGAR reaching past any indexable position", 64, [](RawRecord& r) {
        r.cigar = {0xfffffff0u, 0xfffffff0u, 4u << 4};
        r.n_cigar = 3;
    });
    auto aux = [&add](const char* what, std::string bytes) {
        add(what, 64, [bytes](RawRecord& r) { r.aux = bytes; });
    };
    aux("aux field of unknown type", std::string("XXq\x01", 4));
    aux("aux field cut after its tag", "XI");
    aux("aux integer cut short", std::string("XIi\x01\x02", 5));
    aux("Z string running past the record", "XZZabc");
    aux("B array running past the record", std::string("XBBi\x10\x00\x00\x00\x01\x00\x00\x00", 12));
    aux("B array of unknown subtype", std::string("XBBq\x01\x00\x00\x00\x01", 9));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string path = tmp.file("bad.bam");
        RawRecord good;
        writeRawBam(path, {{"c1", 1000}}, {good.bytes(), c.rec.bytes()});
        int err = 0;
        std::string text;
        testing::internal::CaptureStderr();
        auto recs = readAll(path, &err, &text, true);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(recs.size(), 1u) << c.what;
        EXPECT_EQ(recs[0], "r1\t0\tc1\t11\t60\t4M\t*\t0\t0\tACGT\t????") << c.what;
        EXPECT_EQ(err, c.code) << c.what << ": " << text;
        if (i >= named) {
            EXPECT_NE(log.find(path), std::string::npos) << c.what << ": " << log;
            EXPECT_NE(log.find("read r1"), std::string::npos) << c.what << ": " << log;
        }
    }
}

// Records that break the malformed-read rules are dropped and counted, and
// reading goes on; nothing else is lost.
TEST_F(BamFileTest, MalformedReadsAreDroppedAndCounted)
{
    struct Case {
        const char* what;
        void (*edit)(RawRecord&);
    };
    const Case cases[] = {
        {"unknown CIGAR operation", [](RawRecord& r) { r.cigar = {4u << 4 | 12}; }},
        {"CIGAR longer than the bases", [](RawRecord& r) { r.cigar = {5u << 4}; }},
    };
    for (const Case& c : cases) {
        RawRecord good, bad, after;
        bad.name = "bad";
        c.edit(bad);
        after.pos = 20;
        const std::string path = tmp.file("dropped.bam");
        writeRawBam(path, {{"c1", 1000}}, {good.bytes(), bad.bytes(), after.bytes()});
        int err = -1;
        std::string text;
        testing::internal::CaptureStderr();
        const auto recs = readAll(path, &err, &text, true);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, 0) << c.what << ": " << text;
        ASSERT_EQ(recs.size(), 2u) << c.what;
        EXPECT_EQ(recs[1].substr(0, 13), "r1\t0\tc1\t21\t60") << c.what;
        EXPECT_EQ(log, "Warning: dropped malformed read bad at c1:11 in bam file " + path + "\n") << c.what;
    }
}

// A BAM record counts its CIGAR operations in 16 bits: a longer CIGAR waits
// in a CG:B,I field behind the placeholder <bases>S<reference length>N, and
// the reader puts it in place (whatever its length, so short CIGARs show
// each rule). A CG field that does not fit the placeholder is refused.
TEST_F(BamFileTest, PlaceholderCigarTakesItsCGField)
{
    auto cg = [](const std::string& cigar) {
        const std::vector<uint32_t> ops = parseCigar(cigar);
        const auto n = uint32_t(ops.size());
        std::string f = "CGBI";
        f.append(reinterpret_cast<const char*>(&n), 4);
        for (uint32_t op : ops) f.append(reinterpret_cast<const char*>(&op), 4);
        return f;
    };
    const std::string xa = std::string("XAZx") + '\0';
    struct Case {
        const char* what;
        std::string placeholder;
        std::string aux;
        std::string cigar; // what the reader gives; empty when it refuses
        std::string tags = "";
        int32_t l_qseq = 4;
    };
    const Case cases[] = {
        {"deletion", "4S5N", xa + cg("2M1D2M"), "2M1D2M", "\tXA:Z:x"},
        {"fields after the CG field", "4S5N", cg("2M1D2M") + xa, "2M1D2M", "\tXA:Z:x"},
        {"one operation", "4S4N", cg("4M"), "4M"},
        {"no sequence", "0S5N", cg("2M1D2M"), "2M1D2M", "", 0},
        {"no CG field", "4S4N", xa, "4S4N", "\tXA:Z:x"},
        {"CG field of another type", "4S4N", std::string("CGZ4M") + '\0', "4S4N", "\tCG:Z:4M"},
        {"reference length differs", "4S4N", cg("2M1D2M"), ""},
        {"query length differs", "4S4N", cg("3M1N"), ""},
        {"placeholder clip differs from the bases", "3S4N", cg("4M"), ""},
    };
    const std::string path = tmp.file("placeholder.bam");
    for (const Case& c : cases) {
        RawRecord r;
        r.n_cigar = 2;
        r.cigar = parseCigar(c.placeholder);
        r.aux = c.aux;
        r.l_qseq = c.l_qseq;
        if (c.l_qseq == 0) {
            r.data.assign(r.name.begin(), r.name.end());
            r.data.push_back(0);
            const auto* w = reinterpret_cast<const uint8_t*>(r.cigar.data());
            r.data.insert(r.data.end(), w, w + 4 * r.cigar.size());
            r.data.insert(r.data.end(), c.aux.begin(), c.aux.end());
        }
        writeRawBam(path, {{"c1", 1000}}, {r.bytes()});
        int err = -1;
        std::string text;
        testing::internal::CaptureStderr();
        const auto recs = readAll(path, &err, &text, true);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.cigar.empty()) {
            EXPECT_TRUE(recs.empty()) << c.what;
            EXPECT_EQ(err, BAMHandle::kRefusedRecord) << c.what << ": " << text;
            EXPECT_NE(log.find("Corrupt bam: read r1 at c1:11 has the placeholder CIGAR " + c.placeholder),
                      std::string::npos)
                << c.what << ": " << log;
            EXPECT_NE(log.find("in bam file " + path), std::string::npos) << c.what << ": " << log;
            continue;
        }
        EXPECT_EQ(err, 0) << c.what << ": " << text;
        EXPECT_EQ(log, "") << c.what;
        ASSERT_EQ(recs.size(), 1u) << c.what;
        const std::string bases = c.l_qseq ? "ACGT\t????" : "*\t*";
        EXPECT_EQ(recs[0], "r1\t0\tc1\t11\t60\t" + c.cigar + "\t*\t0\t0\t" + bases + c.tags) << c.what;
    }
}

// On writing, a CIGAR of more than 65,535 operations goes into a CG field
// behind the placeholder (a CG field the record held is dropped): samtools
// and our reader both see the real CIGAR.
TEST_F(BamFileTest, LongCigarGoesOutInItsCGField)
{
    const std::string out = tmp.file("long.bam");
    HeaderView h({{"c1", 100000}});
    // 35,000 x 1M1I: 70,000 operations over 70,000 bases and 35,000
    // reference positions.
    std::vector<uint32_t> ops;
    std::string cigar;
    for (int i = 0; i < 35000; ++i) {
        ops.push_back(bam_cigar_gen(1, BAM_CMATCH));
        ops.push_back(bam_cigar_gen(1, BAM_CINS));
        cigar += "1M1I";
    }
    const std::string seq(70000, 'C');
    const std::string stale = std::string("XAZx") + '\0' + "CGBI" + std::string("\x01\0\0\0\x40\0\0\0", 8);
    bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    ASSERT_EQ(bam_build(b, "long", 4, 0, 0, 99, 99 + 35000, 60, int(ops.size()), ops.data(), -1, -1, 0, 70000,
                        seq.c_str(), nullptr, int(stale.size()), reinterpret_cast<const uint8_t*>(stale.data())),
              0);
    {
        BAMImpl w(out);
        w.open("w1");
        w.setHeader(&h.header);
        ASSERT_EQ(w.writeHeader(), 0);
        ASSERT_GT(w.writeRecord(b), 0) << w.errorText();
        ASSERT_EQ(w.close(), 0);
    }
    bam_destroy(b);
    const std::string want = "long\t0\tc1\t100\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t*\tXA:Z:x";
    const testutil::Shell view = testutil::sh("samtools view " + shq(out) + " 2>&1");
    EXPECT_EQ(view.status, 0);
    EXPECT_TRUE(view.out == want + "\n") << view.out.substr(0, 300);
    int err = -1;
    const auto recs = readAll(out, &err, nullptr, true);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(recs[0] == want) << recs[0].substr(0, 300);
}

// SAM lets BI and BD hold any type: a record whose BI/BD is no string of
// base qualities is a valid record, read like any other and without a word.
TEST_F(BamFileTest, BaseQualityTagsOfAnyTypeAreRead)
{
    const std::pair<const char*, std::string> cases[] = {
        {"BI:Z:????", std::string("BIZ????", 7) + '\0'},
        {"BI:i:1", std::string("BIi\x01\x00\x00\x00", 7)},
        {"BD:A:x", "BDAx"},
        {"BD:B:C,1,2", std::string("BDBC\x02\x00\x00\x00\x01\x02", 10)},
    };
    for (const auto& [tag, bytes] : cases) {
        RawRecord r;
        r.aux = bytes;
        const std::string path = tmp.file("bi.bam");
        writeRawBam(path, {{"c1", 1000}}, {r.bytes()});
        int err = -1;
        testing::internal::CaptureStderr();
        const auto recs = readAll(path, &err, nullptr, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << tag;
        EXPECT_EQ(err, 0) << tag;
        ASSERT_EQ(recs.size(), 1u) << tag;
        EXPECT_EQ(recs[0], std::string("r1\t0\tc1\t11\t60\t4M\t*\t0\t0\tACGT\t????\t") + tag);
    }
}

// A run input cut at a block boundary reads as complete; the missing
// end-of-file block is the only sign, and it is reported.
TEST_F(BamFileTest, MissingEndOfFileBlockIsReported)
{
    RawRecord good;
    const std::string path = tmp.file("cut.bam");
    writeRawBam(path, {{"c1", 1000}}, {good.bytes()});
    for (bool cut : {false, true}) {
        if (cut) std::filesystem::resize_file(path, std::filesystem::file_size(path) - BGZF_EOF_SIZE);
        testing::internal::CaptureStderr();
        const auto recs = readAll(path, nullptr, nullptr, true);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(recs.size(), 1u);
        EXPECT_EQ(log, cut ? "Warning: " + path + " has no BGZF end-of-file block; it may be truncated\n" : "");
    }
}

TEST_F(BamFileTest, EndOfFileAndCutBlockSize)
{
    RawRecord good;
    auto one = good.bytes();
    std::string path = tmp.file("eof.bam");
    writeRawBam(path, {{"c1", 1000}}, {one});
    int err = -1;
    EXPECT_EQ(readAll(path, &err).size(), 1u);
    EXPECT_EQ(err, 0); // ends exactly after a record
    for (size_t cut = 1; cut < 36; cut += 3) {
        std::vector<uint8_t> part(one.begin(), one.begin() + long(cut));
        writeRawBam(path, {{"c1", 1000}}, {one, part});
        std::string text;
        EXPECT_EQ(readAll(path, &err, &text).size(), 1u) << cut;
        EXPECT_EQ(err, 64) << cut;
        EXPECT_EQ(text, "corrupted or truncated");
    }
}

TEST_F(BamFileTest, BadHeaders)
{
    std::string path = tmp.file("h.bam");
    {
        std::ofstream(path, std::ios::binary).flush(); // zero-length file
    }
    int err = 0;
    readAll(path, &err);
    EXPECT_EQ(err, 32);

    // Headers whose counts are impossible or cut short.
    auto header = [&](std::vector<uint8_t> bytes) {
        IOHandle* io = openIOHandle(path.c_str(), "w");
        BGZFHandle z(io, -1);
        ASSERT_EQ(z.write(bytes.data(), bytes.size()), int64_t(bytes.size()));
        ASSERT_EQ(z.close(), 0);
    };
    std::vector<std::pair<std::vector<uint8_t>, int>> cases = {
        {{'B', 'A', 'M', 2}, 32},
        {{'B', 'A', 'M'}, 32},
        {{'B', 'A', 'M', 1, 0xff, 0xff, 0xff, 0xff}, 32},          // negative l_text
        {{'B', 'A', 'M', 1, 0, 0, 0, 0x40}, 64},                    // l_text 1 GiB, no text
        {{'B', 'A', 'M', 1, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, 32}, // negative n_ref
        {{'B', 'A', 'M', 1, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f}, 64}, // n_ref huge, no contigs
        {{'B', 'A', 'M', 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 32},  // l_name 0
        {{'B', 'A', 'M', 1, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'c'}, 64},
    };
    for (auto& [bytes, code] : cases) {
        header(bytes);
        readAll(path, &err);
        EXPECT_EQ(err, code) << bytes.size();
    }
    // Not BGZF at all.
    std::ofstream(path, std::ios::binary) << "@HD\tVN:1.6\n";
    readAll(path, &err);
    EXPECT_NE(err, 0);
}

// Files cut at random places and records with flipped bytes give errors
// or wrong-but-bounded records, never a crash (run under ASan too).
TEST_F(BamFileTest, TruncatedAndCorruptedFilesNeverCrash)
{
    std::string full = toBam(std::string(kTestData) + "/ce#1000.sam", "full.bam");
    ASSERT_FALSE(full.empty());
    std::string raw = toBam(std::string(kTestData) + "/ce#1000.sam", "raw.bam", "-u");
    ASSERT_FALSE(raw.empty());
    const auto all = readAll(full);
    ASSERT_EQ(all.size(), 1000u);
    std::mt19937 rng(12345);
    const std::string cut = tmp.file("cut.bam");

    const std::string data = testutil::readFile(full);
    int errors = 0;
    for (int i = 0; i < 150; ++i) {
        size_t n = std::uniform_int_distribution<size_t>(0, data.size() - 1)(rng);
        std::ofstream(cut, std::ios::binary).write(data.data(), long(n));
        int err = 0;
        std::vector<std::string> got;
        try {
            got = readAll(cut, &err);
        } catch (const Exception&) {
            continue; // open refused: fine
        }
        ASSERT_LE(got.size(), all.size());
        for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], all[k]) << "cut at " << n;
        // A cut that happens to fall between records reads as a shorter
        // file; every other cut is reported.
        if (err != 0) ++errors;
    }
    EXPECT_GT(errors, 100);

    // Flipped bytes in uncompressed (stored) blocks change record bytes
    // without breaking the compression layer.
    const std::string rawData = testutil::readFile(raw);
    for (int i = 0; i < 300; ++i) {
        auto bad = rawData;
        for (int f = 0; f < 4; ++f) {
            size_t at = std::uniform_int_distribution<size_t>(200, bad.size() - 1)(rng);
            bad[at] = char(bad[at] ^ (1 << std::uniform_int_distribution<int>(0, 7)(rng)));
        }
        std::ofstream(cut, std::ios::binary).write(bad.data(), long(bad.size()));
        int err = 0;
        try {
            auto got = readAll(cut, &err);
            EXPECT_LE(got.size(), 1000u + 10);
        } catch (const Exception&) {
        }
    }
}

TEST_F(BamFileTest, CramIsRecognisedAndOpenedAsCram)
{
    std::string cram = std::string(kTestData) + "/range.cram";
    std::string bam = std::string(kTestData) + "/range.bam";
    if (!std::filesystem::exists(cram)) GTEST_SKIP();
    EXPECT_NE(is_cram_file(cram.c_str()), 0);
    EXPECT_EQ(is_cram_file(bam.c_str()), 0);
    EXPECT_EQ(is_cram_file(tmp.file("missing").c_str()), 0);
    std::ofstream(tmp.file("short"), std::ios::binary) << "CRAM\3\0abc";
    EXPECT_EQ(is_cram_file(tmp.file("short").c_str()), 0);
    // Without an index the header can be read without a reference; an
    // indexed read needs one.
    auto h = openBamHandle(cram, nullptr, false);
    EXPECT_EQ(h->format(), "CRAM");
    ASSERT_EQ(h->readHeader(), 0);
    EXPECT_GT(h->header()->n_targets, 0);
    try {
        openBamHandle(cram, nullptr, true);
        FAIL() << "indexed CRAM input opened without a reference";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("cram input needs reference"), std::string::npos) << e.what();
    }
    // A BAM stream said to be CRAM is not one.
    EXPECT_THROW(openBamHandle(openIOHandle(bam.c_str(), "r"), bam, "cram", nullptr, false), RuntimeError);
    EXPECT_THROW(cramNotSupported("out.cram", true), InvalidArgument);
}

TEST_F(BamFileTest, OpenMissingFileThrows)
{
    try {
        openBamHandle(tmp.file("nope.bam"), nullptr, false);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open"), std::string::npos);
    }
}

TEST_F(BamFileTest, CloneReadsIndependently)
{
    std::string bam = toBam(std::string(kTestData) + "/ce#5.sam", "c.bam");
    ASSERT_FALSE(bam.empty());
    auto h = openBamHandle(bam, nullptr, false);
    ASSERT_EQ(h->readHeader(), 0);
    int64_t first = h->tell();
    bam1_t* b = nullptr;
    ASSERT_GT(h->read(&b), 0);
    std::string name1 = bam_qname(b);
    auto c = h->clone();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->seek(first), 0);
    bam1_t* cb = nullptr;
    ASSERT_GT(c->read(&cb), 0);
    EXPECT_EQ(name1, bam_qname(cb));
    ASSERT_GT(h->read(&b), 0);
    EXPECT_NE(name1, bam_qname(b));
    bam_destroy(b);
    bam_destroy(cb);
}

TEST_F(BamFileTest, HeaderOnDemandAndValidRecords)
{
    std::string bam = toBam(std::string(kTestData) + "/ce#5.sam", "v.bam");
    ASSERT_FALSE(bam.empty());
    auto h = openBamHandle(bam, nullptr, false);
    EXPECT_EQ(h->header(), nullptr);
    bam_header_t* hdr = bam_handle_header(*h);
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(bam_handle_header(*h), hdr); // read once
    EXPECT_EQ(h->format(), "BAM");
    EXPECT_EQ(h->indexSuffix(), ".bai");
    EXPECT_EQ(h->eofMarkerSize(), 28);
    bam1_t* b = nullptr;
    ASSERT_GT(h->read(&b), 0);
    EXPECT_TRUE(h->validRecord(b));
    b->mtid = hdr->n_targets;
    EXPECT_FALSE(h->validRecord(b));
    b->mtid = -2;
    EXPECT_FALSE(h->validRecord(b));
    b->mtid = -1;
    EXPECT_TRUE(h->validRecord(b));
    b->data[0] = 0; // the name's first NUL is no longer its last byte
    EXPECT_FALSE(h->validRecord(b));
    bam_destroy(b);

    std::string empty = tmp.file("empty.bam");
    std::ofstream(empty, std::ios::binary).flush();
    auto e = openBamHandle(empty, nullptr, false);
    EXPECT_EQ(bam_handle_header(*e), nullptr);
    EXPECT_EQ(e->errorCode(), 32);
    EXPECT_STREQ(e->errorText(), "Invalid BAM header");
}

namespace {

// Serves files over http on loopback: HEAD and ranged GETs of their bytes,
// except that GETs failing(path, first byte) get a 500.
class FailingServer {
public:
    using Failing = std::function<bool(const std::string& path, int64_t first)>;
    FailingServer(std::map<std::string, std::string> files, Failing failing)
        : files_(std::move(files)), failing_(std::move(failing))
    {
    }
    std::string url(const std::string& path) const { return server_.url(path); }

private:
    void serve(testutil::Peer& peer)
    {
        std::string request;
        while (peer.readRequest(&request)) {
            const size_t sp = request.find(' ');
            const std::string method = request.substr(0, sp);
            const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            const auto it = files_.find(path);
            if (it == files_.end()) {
                peer.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            const std::string& data = it->second;
            if (method == "HEAD") {
                peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
                continue;
            }
            const size_t at = request.find("Range: bytes=");
            const int64_t first = std::stoll(request.substr(at + 13));
            const int64_t last = std::min<int64_t>(std::stoll(request.substr(request.find('-', at + 13) + 1)),
                                                   static_cast<int64_t>(data.size()) - 1);
            if (failing_(path, first)) {
                peer.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops");
                continue;
            }
            peer.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                      std::to_string(last) + "/" + std::to_string(data.size()) +
                      "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
                      data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)));
        }
    }

    std::map<std::string, std::string> files_;
    Failing failing_;
    testutil::LoopbackServer server_{[this](testutil::Peer& p) { serve(p); }};
};

} // namespace

// A server failing while an input or its index is read: the error is the
// I/O error it is, naming the file, not damage nor a truncation guess.
TEST_F(BamFileTest, ServerFailuresAreReportedAsIOErrors)
{
    RawRecord good;
    const std::string path = tmp.file("remote.bam");
    writeRawBam(path, {{"c1", 1000}}, {good.bytes()});
    const std::string bam = testutil::readFile(path);
    ASSERT_GT(bam.size(), size_t(BGZF_EOF_SIZE));
    // Bytes nobody reads before the end block put it beyond the first range.
    const std::string big = bam.substr(0, bam.size() - BGZF_EOF_SIZE) + std::string(3 << 20, '\0') +
                            bam.substr(bam.size() - BGZF_EOF_SIZE);
    const std::string bai(64, '\0');
    FailingServer server({{"/small.bam", bam}, {"/small.bam.bai", bai}, {"/big.bam", big}},
                         [](const std::string& p, int64_t first) { return p == "/small.bam.bai" || (p == "/big.bam" && first > 0); });
    struct {
        const char* name;
        std::string url;
        bool index;
        std::string message;
    } cases[] = {
        {"index read fails", server.url("/small.bam"), true,
         "Failed to read index file " + server.url("/small.bam.bai") + ": Input/output error"},
        {"end block read fails", server.url("/big.bam"), false,
         "Failed to read " + server.url("/big.bam") + ": Input/output error"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        std::string what;
        try {
            openBamHandle(c.url, nullptr, c.index);
        } catch (const RuntimeError& e) {
            what = e.what();
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
        EXPECT_EQ(what.find("corrupted"), std::string::npos) << c.name << ": " << what;
        EXPECT_EQ(log.find("no BGZF end-of-file block"), std::string::npos) << c.name << ": " << log;
    }
}
