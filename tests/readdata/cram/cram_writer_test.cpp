// CRAM output through CramWriter as a whole file: records and index checked
// with samtools, with and without an encode pool; tags the format cannot
// hold; option, index and reference failures that must leave no output.
//
// Data: the example lane (examples/sample.L1.bam, examples/ref.fa) and
// small SAMs written here and converted by samtools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "SamRecords.h"
#include "TestUtil.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/ref/FAHandle.h"
#include "tests/readdata/bam/bam_test_util.h"

namespace fs = std::filesystem;

namespace {

// Ends in a slash, so the tests append a bare file name to it.
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::shq;

// Returns what the command prints. The tests leave status unset and append "&& echo ok" where
// success matters, so a failing command shows up as a text that differs from "ok\n".
std::string sh(const std::string& cmd, int* status = nullptr) { return testutil::run(cmd, status); }

// Gives the records as comparable text: the 11 fixed SAM columns, then the tags in sorted order,
// so tag order does not count. MD and NM are dropped because samtools can compute them itself
// while decoding CRAM. viewArgs goes into the shell command as it stands, so callers quote paths
// with shq first.
std::string records(const std::string& viewArgs)
{
    return sh("samtools view " + viewArgs +
              " | perl -F'\\t' -lane 'print join(\"\\t\", @F[0..10], sort grep { !/^(MD|NM):/ } @F[11..$#F])'");
}

// Owns the records and keeps the handle they came from, because the tests pass in->header() to the
// writer long after reading is over.
struct Input {
    std::unique_ptr<BAMHandle> in;
    std::vector<bam1_t*> recs;
    ~Input()
    {
        for (bam1_t* b : recs) bam_destroy(b);
    }
};

// Returns void because gtest's ASSERT macros need that. A failed assertion leaves load but not the
// calling test, which is one use of the record count checks that follow several calls.
void load(const std::string& bam, Input& out)
{
    out.in = openBamHandle(bam, nullptr, false);
    ASSERT_EQ(out.in->readHeader(), 0);
    bam1_t* b = nullptr;
    // The pointer is set back to null after each push, so the next read cannot reuse a record that
    // recs now owns.
    while (out.in->read(&b) > 0) {
        out.recs.push_back(b);
        b = nullptr;
    }
    // The read that ended the loop did not hand its record to recs, so b is released here.
    bam_destroy(b);
}

// Appends raw tag bytes to a copy of b.
bam1_t* withTag(const bam1_t* b, const std::string& tag)
{
    // Works on a duplicate, so the record in Input stays as loaded. The caller owns the copy and
    // must bam_destroy it.
    bam1_t* c = bam_dup(b);
    const int need = c->data_len + int(tag.size());
    // The buffer grows only when the spare capacity is too small. realloc may move it, so c->data
    // is replaced before anything is written.
    if (need > c->m_data) {
        c->data = static_cast<uint8_t*>(std::realloc(c->data, size_t(need)));
        c->m_data = need;
    }
    // Tags are the last part of a BAM record's data, so appending at data_len adds one more tag
    // and leaves the name, CIGAR, bases and qualities where they were.
    std::memcpy(c->data + c->data_len, tag.data(), tag.size());
    // data_len and l_aux must grow by the same amount: one bounds the whole buffer, the other the
    // tag section in it.
    c->data_len = need;
    c->l_aux += int(tag.size());
    return c;
}

// Gives each test a fresh temporary directory and a handle on the example reference. Tests pass
// ref_.get() to writers, which are locals of the test body and so are gone before the fixture is
// torn down.
class CramWriterTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test sees the null ref_
        // this return leaves behind.
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is needed";
        ASSERT_FALSE(dir_.path().empty());
        ref_ = std::make_unique<FAHandle>((kEx + "ref.fa").c_str());
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    testutil::TempDir dir_{"pel_cramw"};
    std::unique_ptr<FAHandle> ref_;
};

// One input is written under three settings to the same path, and each output is judged by
// samtools and not by this project's own reader.
TEST_F(CramWriterTest, WholeOutputFromOneWriter)
{
    Input in;
    load(kEx + "sample.L1.bam", in);
    // Enough records are needed for the small container cases below to cut several containers.
    ASSERT_GT(in.recs.size(), 1000u);
    const std::string want = records(shq(kEx + "sample.L1.bam"));
    struct Case {
        ReadWriter::Options options;
        int threads;
    };
    const Case cases[] = {
        {{}, 0},
        // Small containers: the first train the compression choices, the
        // rest are encoded on the pool.
        {{{"bases_per_container", "20000"}}, 4},
        {{{"bases_per_container", "20000"}, {"version", "2.1"}, {"compressor", "bzip2"}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threads);
        const std::string out = file("whole.cram");
        // Declared outside the inner block so that the pool outlives the writer that encodes on
        // it.
        testutil::WorkerPool workers(c.threads, 5);
        {
            CramWriter w(out, ref_.get(), c.options);
            w.open(nullptr, in.in->header(), 1, 1);
            // The pool is attached after open and before the first record. With 0 threads this is
            // skipped and the writer runs without a pool.
            if (c.threads) w.setAsync(&workers.pool);
            for (const bam1_t* b : in.recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
            // done() reports failures that no write() returned, so its result is checked as well.
            // The files are examined after the block, when the writer is gone.
            ASSERT_EQ(w.done(), 0) << w.errorText();
        }
        EXPECT_EQ(sh("samtools quickcheck " + shq(out) + " && echo ok"), "ok\n");
        // Compared inside EXPECT_TRUE so that a mismatch does not print the text of over a
        // thousand records twice.
        EXPECT_TRUE(records("-T " + shq(kEx + "ref.fa") + " " + shq(out)) == want);
        ASSERT_EQ(sh("samtools index -o " + shq(file("theirs.crai")) + " " + shq(out) + " && echo ok"), "ok\n");
        // The indexes are compared unpacked, since two gzip files can hold the same lines and
        // still differ in their bytes.
        EXPECT_EQ(sh("zcat " + shq(out + ".crai")), sh("zcat " + shq(file("theirs.crai"))));
        EXPECT_TRUE(fs::exists(out + ".bai"));
        // Nothing hidden is left beside the output.
        int n = 0;
        // Adds 1 for each directory entry whose name starts with a dot, so a temporary file left
        // under such a name makes n nonzero.
        for (const auto& e : fs::directory_iterator(dir_.path())) n += e.path().filename().string()[0] == '.';
        EXPECT_EQ(n, 0);
    }
}

// One record of ten carries a bad tag. The failure must name the reason, the read and the tag, and
// leave neither a CRAM nor a .crai behind.
TEST_F(CramWriterTest, TagsTheFormatCannotHoldFailTheWrite)
{
    Input in;
    load(kEx + "sample.L1.bam", in);
    ASSERT_GT(in.recs.size(), 10u);
    struct Case {
        std::string tag, why;
    };
    // Tags are raw BAM bytes: two letters, a type, then the value. The lengths are explicit
    // because some values hold NUL bytes, at which a plain C string would end. The third one reads
    // as array 'B' of sub-type 'x' with the little-endian count 1 and a single one-byte element.
    const Case cases[] = {
        {std::string("XYd", 3) + std::string(8, '\1'), "type 'd'"},
        {std::string("XYq\1", 4), "unknown tag type"},
        {std::string("XYBx\1\0\0\0\1", 9), "unknown array sub-type"},
        {std::string("NMZ3\0", 5), "NM must be an integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string out = file("bad.cram");
        CramWriter w(out, ref_.get(), {});
        w.open(nullptr, in.in->header(), 1, 1);
        bam1_t* bad = withTag(in.recs[3], c.tag);
        int r = 0;
        // Record 3 is swapped for the bad copy and the loop stops at the first nonzero result. The
        // test does not fix which call reports the problem: records may be held until a container
        // is encoded, so done() is tried when the writes all return 0.
        for (size_t i = 0; i < 10 && r == 0; ++i) r = w.write(i == 3 ? bad : in.recs[i]);
        bam_destroy(bad);
        if (r == 0) r = w.done();
        EXPECT_LT(r, 0);
        // Copied into a string so that the three searches below work on the same text.
        const std::string text = w.errorText();
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_NE(text.find(bam_qname(in.recs[3])), std::string::npos) << text;
        // The first two bytes of the raw tag are its name, XY or NM.
        EXPECT_NE(text.find(c.tag.substr(0, 2)), std::string::npos) << text;
        // The writer still exists at this point, so the output must be absent as soon as the
        // failure is reported and not just after destruction.
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out + ".crai"));
    }
}

// A container that fails to encode when a new reference cuts it fails the
// record that caused the cut.
TEST_F(CramWriterTest, FailedCutOnReferenceChangeFailsTheWrite)
{
    Input in;
    load(kEx + "sample.L1.bam", in);
    // Finds the first record that is not on reference 0. Writing it right after a record of
    // reference 0 forces the cut.
    size_t firstB = 0;
    while (firstB < in.recs.size() && in.recs[firstB]->tid == 0) ++firstB;
    ASSERT_LT(firstB, in.recs.size());
    CramWriter w(file("cut.cram"), ref_.get(), {});
    w.open(nullptr, in.in->header(), 1, 1);
    bam1_t* bad = withTag(in.recs[0], std::string("XYq\1", 4));
    // The bad tag is accepted here: the record is merely held, and the trouble appears when its
    // container is encoded.
    EXPECT_EQ(w.write(bad), 0);
    bam_destroy(bad);
    // This record is fine in itself. Its reference differs from that of the held record, so
    // write() must first encode the pending container, and it returns that failure.
    EXPECT_LT(w.write(in.recs[firstB]), 0);
    EXPECT_NE(std::string(w.errorText()).find("Failed to encode container"), std::string::npos) << w.errorText();
}

// Round trip of tags whose type is unusual for their name. OQ and XY each occur as H in one read
// and as Z in the other, so the type has to be kept per record and cannot be taken from the tag
// name.
TEST_F(CramWriterTest, HexAndTextValuesOfGroupTagsComeBack)
{
    const std::string sam = file("tags.sam");
    // The header names chrA because ref.fa has it; a contig the reference lacks would already fail
    // in open, as a later test shows.
    testutil::writeFile(sam, "@SQ\tSN:chrA\tLN:200000\n@RG\tID:g\tSM:s\n"
                             "r1\t0\tchrA\t100\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tOQ:H:0A1B\tBQ:Z:@@@@\tCQ:H:FF"
                             "\tU2:Z:abc\tBC:H:00\tXY:H:beef\tZM:B:s,1,-2\tXB:B:f,1.5\tRG:Z:g\tXA:A:q\tXI:i:-70000\n"
                             "r2\t0\tchrA\t200\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tOQ:Z:ABCDEFGHIJ\tRT:H:12\tQ2:H:34"
                             "\tQT:H:56\tXY:Z:plain\tRG:Z:g\n");
    const std::string bam = file("tags.bam");
    ASSERT_EQ(sh("samtools view -b -o " + shq(bam) + " " + shq(sam) + " && echo ok"), "ok\n");
    Input in;
    load(bam, in);
    const std::string out = file("tags.cram");
    CramWriter w(out, ref_.get(), {});
    w.open(nullptr, in.in->header(), 1, 1);
    for (const bam1_t* b : in.recs) ASSERT_EQ(w.write(b), 0);
    ASSERT_EQ(w.done(), 0) << w.errorText();
    // Both sides pass through the same filter, so the types and values of the tags are compared
    // but not their order.
    EXPECT_EQ(records("-T " + shq(kEx + "ref.fa") + " " + shq(out)), records(shq(bam)));
}

// Bad options must throw InvalidArgument with an exact message, before any file appears in the
// directory.
TEST_F(CramWriterTest, OptionsAreCheckedBeforeAnythingIsWritten)
{
    Input in;
    load(kEx + "sample.L1.bam", in);
    struct Case {
        ReadWriter::Options options;
        std::string message;
    };
    // In the first case foo is given before bar, but the message lists the keys in name order. For
    // "gzip+zstd" the message names just the part that is refused. embed_ref and no_ref are
    // refused as a pair; the round trip test for MD and NM uses each alone.
    const Case cases[] = {
        {{{"foo", "1"}, {"bar", ""}}, "cram_write_options: Unknown option keys: bar, foo\n"},
        {{{"version", "3.1"}}, "cram_write_options: Invalid version value 3.1\n"},
        {{{"version", "1.0"}}, "cram_write_options: Invalid version value 1.0\n"},
        {{{"version", "2.0"}}, "cram_write_options: Invalid version value 2.0\n"},
        {{{"compressor", "gzip+zstd"}}, "cram_write_options: Invalid compressor value zstd\n"},
        {{{"embed_ref", "1"}, {"no_ref", "1"}}, "cram_write_options: embed_ref and no_ref cannot be used together\n"},
        {{{"compression_level", "10"}}, "cram_write_options: Invalid compression_level value 10\n"},
        {{{"slices_per_container", "x"}}, "cram_write_options: Invalid slices_per_container value x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string out = file("opt.cram");
        // The try block covers the constructor and open, so the test does not depend on which of
        // the two does the checking.
        try {
            CramWriter w(out, ref_.get(), c.options);
            w.open(nullptr, in.in->header(), 1, 1);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), "Error: " + c.message);
        }
        // Looks at the whole directory and not just at opt.cram, so a temporary file under another
        // name would fail the test too.
        EXPECT_TRUE(fs::is_empty(dir_.path()));
    }
    EXPECT_THROW(CramWriter(file("x.cram"), ref_.get(), {{"bases_per_container", "0"}}), InvalidArgument);
    // Here the options are empty and the reference is null, which must be refused no later than
    // open.
    EXPECT_THROW(ParallelCramWriter(file("x.cram"), nullptr, {}).open(in.in->header()), InvalidArgument);
}

// Which indexes appear depends on the environment variable or on the output_index_file option.
// Each case sets at most one of the two, so nothing here settles which would win.
TEST_F(CramWriterTest, IndexKindsFollowTheEnvironmentAndTheOption)
{
    Input in;
    load(kEx + "sample.L1.bam", in);
    struct Case {
        const char* env;
        const char* indexFile; // the output_index_file option, or none
        bool crai, bai;
        const char* error;
    };
    // The environment values are accepted in lower, upper and mixed case, while the file name
    // suffix is case sensitive: idx.bai selects a BAI, idx.BAI is an error. With neither set, both
    // kinds are written.
    const Case cases[] = {
        {nullptr, nullptr, true, true, nullptr},
        {"crai", nullptr, true, false, nullptr},
        {"BAI", nullptr, false, true, nullptr},
        {"None", nullptr, false, false, nullptr},
        {"ALL", nullptr, false, false, "Unknown env CRAM_INDEX_OUTPUT_FORMAT val ALL\n"},
        {nullptr, "idx.bai", false, true, nullptr},
        {nullptr, "idx.crai", true, false, nullptr},
        {nullptr, "idx.BAI", false, false, "Invalid cram index file name "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "-") + " " + (c.indexFile ? c.indexFile : "-"));
        // Starts each case with an empty directory. The output name is the same each time, so an
        // index left by the case before would satisfy or break the checks below.
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        if (c.env)
            setenv("CRAM_INDEX_OUTPUT_FORMAT", c.env, 1);
        else
            unsetenv("CRAM_INDEX_OUTPUT_FORMAT");
        ReadWriter::Options opts;
        const std::string named = c.indexFile ? file(c.indexFile) : "";
        if (c.indexFile) opts["output_index_file"] = named;
        const std::string out = file("ix.cram");
        try {
            CramWriter w(out, ref_.get(), opts);
            w.open(nullptr, in.in->header(), 1, 1);
            for (size_t i = 0; i < 100; ++i) ASSERT_EQ(w.write(in.recs[i]), 0);
            ASSERT_EQ(w.done(), 0) << w.errorText();
            // Reached only when nothing was thrown, so a case that expects an error fails here.
            EXPECT_FALSE(c.error);
        } catch (const InvalidArgument& e) {
            // An exception in a case that expects none ends the test with its message.
            ASSERT_TRUE(c.error) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_FALSE(fs::exists(out));
            // A refused case has no index to look at, so the checks below are skipped.
            continue;
        }
        // Works out where each index should be. For idx.crai, crai is the named path and bai falls
        // back to ix.cram.bai; for idx.bai it is the other way round; without the option both use
        // the default names beside the output.
        const bool namedCrai = c.indexFile && named.size() > 5 && named.substr(named.size() - 5) == ".crai";
        const std::string crai = namedCrai ? named : out + ".crai";
        const std::string bai = c.indexFile && !namedCrai ? named : out + ".bai";
        EXPECT_EQ(fs::exists(crai), c.crai);
        EXPECT_EQ(fs::exists(bai), c.bai);
        if (c.indexFile) {
            // Naming one kind turns the other off: with idx.bai there must be no ix.cram.crai.
            EXPECT_FALSE(fs::exists(out + (namedCrai ? ".bai" : ".crai")));
        }
        if (c.crai) {
            // Existence alone would accept an empty index, so at least one line must unpack from
            // it.
            EXPECT_NE(sh("zcat " + shq(crai) + " | head -1"), "");
        }
    }
    // The variable belongs to the whole process, so it is cleared for the tests that run after
    // this one.
    unsetenv("CRAM_INDEX_OUTPUT_FORMAT");
}

// The only read lies on chrA, so nothing but the header line for chrZ can cause the failure. It
// must be thrown by open, before any write.
TEST_F(CramWriterTest, ReferenceLackingAHeaderContigFailsTheHeader)
{
    const std::string sam = file("z.sam");
    testutil::writeFile(sam, "@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrZ\tLN:1000\n"
                             "r1\t0\tchrA\t100\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n");
    const std::string bam = file("z.bam");
    ASSERT_EQ(sh("samtools view -b -o " + shq(bam) + " " + shq(sam) + " && echo ok"), "ok\n");
    Input in;
    load(bam, in);
    const std::string out = file("z.cram");
    try {
        CramWriter w(out, ref_.get(), {});
        w.open(nullptr, in.in->header(), 1, 1);
        ADD_FAILURE() << "header written";
    } catch (const RuntimeError& e) {
        const std::string text = e.what();
        // The message has to carry the output path as well as the missing contig.
        EXPECT_NE(text.find("Failed to write to " + out), std::string::npos) << text;
        EXPECT_NE(text.find("chrZ"), std::string::npos) << text;
    }
    // Checked after the try block, where the writer has already been destroyed.
    EXPECT_FALSE(fs::exists(out));
}

// Points file descriptor 1 at a file, so that what the writer sends to "-" can be read back by
// samtools.
TEST_F(CramWriterTest, StandardOutputGetsNoIndex)
{
    Input in;
    load(kEx + "sample.L1.bam", in);
    const std::string out = file("stdout.cram");
    // Text still buffered in stdout would otherwise be flushed into the CRAM once descriptor 1 is
    // redirected.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Asserting is harmless here because descriptor 1 has not been redirected yet.
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    int r = -1;
    {
        CramWriter w("-", ref_.get(), {});
        w.open(nullptr, in.in->header(), 1, 1);
        // Results are not asserted while stdout is redirected: an early return would leave it so,
        // and the failure text would land in the CRAM. Lost records show up in the count of 200
        // below.
        for (size_t i = 0; i < 200; ++i) (void)w.write(in.recs[i]);
        r = w.done();
    }
    // Flushes again before descriptor 1 is restored, so bytes buffered during the redirection go
    // to the file and not to the terminal.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sh("samtools view -c -T " + shq(kEx + "ref.fa") + " " + shq(out)), "200\n");
    // These are relative names: an index name built from "-" would put the file in the working
    // directory.
    EXPECT_FALSE(fs::exists("-.crai"));
    EXPECT_FALSE(fs::exists("-.bai"));
    EXPECT_FALSE(fs::exists(out + ".crai"));
}

} // namespace

namespace {

// The handle opened "w" writes a whole CRAM stream by itself (no index).
TEST_F(CramWriterTest, HandleOpenedForWritingWritesAStream)
{
    Input in;
    load(kEx + "sample.L1.bam", in);
    const std::string out = file("handle.cram");
    {
        CRAMImpl h(out);
        // The calls run in the order open, reference, options, header, writeHeader, records,
        // close. Options come before writeHeader because the version is part of what starts the
        // stream.
        h.open("w");
        h.setReference(ref_.get());
        EXPECT_TRUE(h.setOptions({{"version", "2.1"}, {"reads_per_slice", "500"}}));
        h.setHeader(in.in->header());
        ASSERT_EQ(h.writeHeader(), 0) << h.errorText();
        for (const bam1_t* b : in.recs) ASSERT_EQ(h.writeRecord(b), 0) << h.errorText();
        // The last records may be written only now, so the result of close() counts like that of
        // writeRecord().
        ASSERT_EQ(h.close(), 0) << h.errorText();
    }
    EXPECT_EQ(sh("samtools quickcheck " + shq(out) + " && echo ok"), "ok\n");
    EXPECT_TRUE(records("-T " + shq(kEx + "ref.fa") + " " + shq(out)) == records(shq(kEx + "sample.L1.bam")));
}

} // namespace

// MD and NM are data: whatever the input holds (values a reader would
// compute, values it would not, records it cannot compute them for) comes
// back from samtools as it was, with every write option. Template lengths
// of pairs written into one slice come back as they were too.
TEST_F(CramWriterTest, MdNmAndTemplateLengthsComeBackAsWritten)
{
    // The example lane with calmd's MD/NM, every 7th NM and every 11th MD
    // changed, unmapped reads given some; reads past the contig end,
    // without bases and unmapped with tags; pairs of every orientation,
    // with made-up MD/NM.
    const std::string sam = file("mdnm.sam");
    // $n counts the records and leaves out header lines. Record 7 gets NM 9, record 11 gets MD 1A0
    // and record 77 gets both, where it has those tags. A record without MD gets the pair MD 7 and
    // NM 1 appended.
    sh("samtools calmd " + shq(kEx + "sample.L1.bam") + " " + shq(kEx + "ref.fa") +
       " 2>/dev/null | perl -F'\\t' -lane 'if (!/^@/) { $n++; s/\\tNM:i:\\d+/\\tNM:i:9/ if $n % 7 == 0;"
       " s/\\tMD:Z:\\S+/\\tMD:Z:1A0/ if $n % 11 == 0; $_ .= \"\\tMD:Z:7\\tNM:i:1\" unless /\\tMD:Z:/ }"
       " print' > " + shq(sam));
    ASSERT_GT(std::stoi(sh("grep -c MD:Z: " + shq(sam))), 1000);
    // Fetches the last ten bases of chrA for read e4, which matches the reference right up to its
    // end. The expected size is 11 because the newline is included.
    const std::string end = sh("samtools faidx " + shq(kEx + "ref.fa") + " chrA:199991-200000 | tail -1");
    ASSERT_EQ(end.size(), 11u);
    const std::string t = "\tMD:Z:5\tNM:i:0\n";
    // e1 starts at 199996 with 10M and so runs five bases past the contig end at 200000. Pair
    // lengths follow the outer ends: p1 covers 199880 to 199904, hence 25 and -25. In p2 the
    // forward read lies to the right, in p3 both reads are forward, in p4 both start at the same
    // position, and in p6 the mate is unmapped and the length is 0.
    testutil::writeFile(file("extra.sam"),
                        "e1\t0\tchrA\t199996\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tMD:Z:10\tNM:i:0\n"
                        "e2\t0\tchrA\t199991\t60\t10M\t*\t0\t0\t*\t*\tMD:Z:3T6\tNM:i:1\n"
                        "e3\t4\tchrA\t199000\t0\t*\t*\t0\t0\tACGT\t*\tMD:Z:4\tNM:i:0\n"
                        "e4\t0\tchrA\t199991\t60\t10M\t*\t0\t0\t" + end.substr(0, 10) + "\t*\tMD:Z:10\tNM:i:0\n"
                        "p1\t147\tchrA\t199900\t60\t5M\t=\t199880\t-25\tAAAAA\t*" + t +
                        "p1\t99\tchrA\t199880\t60\t5M\t=\t199900\t25\tAAAAA\t*" + t +
                        "p2\t99\tchrA\t199910\t60\t5M\t=\t199900\t-15\tAAAAA\t*" + t +
                        "p2\t147\tchrA\t199900\t60\t5M\t=\t199910\t15\tAAAAA\t*" + t +
                        "p3\t67\tchrA\t199920\t60\t5M\t=\t199925\t10\tAAAAA\t*" + t +
                        "p3\t131\tchrA\t199925\t60\t5M\t=\t199920\t-10\tAAAAA\t*" + t +
                        "p4\t99\tchrA\t199930\t60\t5M\t=\t199930\t5\tAAAAA\t*" + t +
                        "p4\t147\tchrA\t199930\t60\t5M\t=\t199930\t-5\tAAAAA\t*" + t +
                        "p5\t99\tchrA\t199940\t60\t5M\t=\t199950\t15\tAAAAA\t*" + t +
                        "p5\t147\tchrA\t199950\t60\t5M\t=\t199940\t-15\tAAAAA\t*" + t +
                        "p6\t73\tchrA\t199960\t60\t5M\t=\t199960\t0\tAAAAA\t*" + t +
                        "p6\t133\tchrA\t199960\t0\t*\t=\t199960\t0\tAAAAA\t*" + t);
    const std::string bam = file("mdnm.bam");
    // extra.sam has no header lines, so it can simply follow the first file. Sorting then puts its
    // reads among the others by position.
    ASSERT_EQ(sh("(cat " + shq(sam) + " " + shq(file("extra.sam")) + ") | samtools sort -o " + shq(bam) +
                 " - && echo ok"),
              "ok\n");
    // md#1: reads over reference N and IUPAC codes, with samtools' values.
    const std::string md1 = file("md1.bam");
    ASSERT_EQ(sh("samtools view -b -o " + shq(md1) + " /usr/share/htslib-test/test/md#1.sam && echo ok"), "ok\n");
    // Unlike records(), this keeps MD and NM, which are what the test is about.
    const std::string all = "perl -F'\\t' -lane 'print join(\"\\t\", @F[0..10], sort @F[11..$#F])'";
    struct Source {
        std::string bam, fasta;
    };
    // Each source is paired with the FASTA its reads were aligned to, since a CRAM is encoded and
    // decoded against the same reference.
    const Source sources[] = {{bam, kEx + "ref.fa"}, {md1, "/usr/share/htslib-test/test/md.fa"}};
    const ReadWriter::Options cases[] = {
        {},
        {{"no_ref", "1"}},
        {{"embed_ref", "1"}},
        {{"version", "2.1"}},
        {{"version", "2.1"}, {"no_ref", "1"}},
        {{"multi_ref_per_slice", "1"}, {"bases_per_container", "20000"}},
        {{"bases_per_container", "5000"}, {"compressor", "bzip2"}},
    };
    for (const Source& src : sources) {
        if (!fs::exists(src.fasta)) continue;
        FAHandle fa(src.fasta.c_str());
        Input in;
        load(src.bam, in);
        // Every record holds both tags: all come back as they are.
        const std::string want = sh("samtools view " + shq(src.bam) + " | " + all);
        // Checks the input first: the number of records with both tags must equal the number of
        // records. For a record without them samtools could add computed values, and the
        // comparison would fail for the wrong reason.
        ASSERT_EQ(sh("samtools view " + shq(src.bam) + " | grep MD:Z: | grep -c NM:i:"),
                  sh("samtools view -c " + shq(src.bam)));
        for (const ReadWriter::Options& o : cases) {
            std::string name = src.bam + " ";
            for (const auto& [k, v] : o) name += k + "=" + v + " ";
            SCOPED_TRACE(name);
            const std::string out = file("mdnm.cram");
            {
                CramWriter w(out, &fa, o);
                w.open(nullptr, in.in->header(), 1, 1);
                for (const bam1_t* b : in.recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
                ASSERT_EQ(w.done(), 0) << w.errorText();
            }
            // 2.1 has no way to store a read without bases (e2): it comes
            // back with the reference's.
            auto drop = [&](const std::string& text) {
                // Among the cases above the version key occurs only with the value 2.1, so its
                // presence is enough to tell.
                if (!o.count("version")) return text;
                std::string kept;
                std::istringstream lines(text);
                for (std::string line; std::getline(lines, line);)
                    if (line.rfind("e2\t", 0) != 0) kept += line + "\n";
                return kept;
            };
            // The filter runs on both sides, so e2 is left out of the expected text too and the
            // remaining lines must match exactly.
            EXPECT_TRUE(drop(sh("samtools view -T " + shq(src.fasta) + " " + shq(out) + " | " + all)) == drop(want));
        }
        // fa is local to this iteration, so CramRef has to let go of it before the handle is
        // destroyed.
        CramRef::release(&fa);
    }
}

// CRAMs of older writers hold a long CIGAR as it stood in BAM: the
// placeholder <bases>S<reference length>N and a CG field. Such a record
// reads as the same read written with its real CIGAR, NM and MD included,
// whole and by region; a CG field that does not fit is refused.
TEST_F(CramWriterTest, PlaceholderCigarReadsAsItsCGField)
{
    // The 20 bases from position 101, where r1 is placed, so ref[0] lies under its first aligned
    // base. substr cuts off the newline.
    const std::string ref = sh("samtools faidx " + shq(kEx + "ref.fa") + " chrA:101-120 | tail -1").substr(0, 20);
    ASSERT_EQ(ref.size(), 20u);
    std::string mismatch = ref.substr(0, 9);
    // Changes one base to something that surely differs from the reference, so the read has a real
    // mismatch and its NM and MD are not trivial.
    mismatch[6] = ref[6] == 'A' ? 'C' : 'A';
    struct Case {
        const char* what;
        std::string cigar, seq, tags;
        std::string placeholder = ""; // differs from the one that fits: refused
    };
    // The bases follow from the CIGAR. For 4M1D4M they are ref[0..3] and ref[5..8], leaving out
    // the deleted ref[4]. The stored MD 4^X4 names a base the reference does not have, so it can
    // come back only if it was kept and not computed. The last case gives 8S8N where 8S9N would
    // fit.
    const Case cases[] = {
        {"deletion", "4M1D4M", ref.substr(0, 4) + ref.substr(5, 4), "\txx:Z:yy"},
        {"insertion and a mismatch", "3M1I5M", ref.substr(0, 3) + "T" + mismatch.substr(3, 5), ""},
        {"clips and a skip", "2S3M4N3M", "GG" + ref.substr(0, 3) + ref.substr(7, 3), ""},
        {"MD stored", "4M1D4M", ref.substr(0, 4) + ref.substr(5, 4), "\tMD:Z:4^X4"},
        {"reference length differs", "4M1D4M", ref.substr(0, 4) + ref.substr(5, 4), "", "8S8N"},
    };
    FAHandle& fa = *ref_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> ops = bamtest::parseCigar(c.cigar);
        // Adds up the operations that consume reference bases. 3M1I5M gives 3 + 5 = 8, since the
        // insertion does not count; 2S3M4N3M gives 3 + 4 + 3 = 10, since the skip does.
        int64_t span = 0;
        for (uint32_t op : ops)
            if (std::string("MDN=X").find("MIDNSHP=X"[bam_cigar_op(op)]) != std::string::npos)
                span += bam_cigar_oplen(op);
        // For 4M1D4M this is 8 bases over a span of 9, so "8S9N".
        const std::string fits = std::to_string(c.seq.size()) + "S" + std::to_string(span) + "N";
        const std::string head = "@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n";
        // Builds the same two reads for both files, with r1's CIGAR as the one difference. r2 is a
        // plain match that overlaps r1, so the odd record has an ordinary neighbour.
        auto sam = [&](const std::string& cigar) {
            return head + "r1\t0\tchrA\t101\t60\t" + cigar + "\t*\t0\t0\t" + c.seq + "\t*" + c.tags +
                   "\nr2\t0\tchrA\t103\t60\t8M\t*\t0\t0\t" + ref.substr(2, 8) + "\t*\n";
        };
        testutil::writeFile(file("real.sam"), sam(c.cigar));
        testutil::writeFile(file("old.sam"), sam(c.placeholder.empty() ? fits : c.placeholder));
        // samtools writes real.cram directly from the true CIGAR as the yardstick. It is indexed
        // because the comparison also fetches by region.
        ASSERT_EQ(sh("samtools view -C -T " + shq(kEx + "ref.fa") + " -o " + shq(file("real.cram")) + " " +
                     shq(file("real.sam")) + " && samtools index " + shq(file("real.cram")) +
                     " && samtools view -b -o " + shq(file("old.bam")) + " " +
                     shq(file("old.sam")) + " && echo ok"),
                  "ok\n");
        // Raw bytes of the CG field: name, array type B with sub-type I, the number of operations,
        // then one 32-bit word per operation. It is added in memory after loading, so samtools
        // never sees it and the placeholder reaches the writer unchanged.
        std::string cg = "CGBI";
        const auto n = uint32_t(ops.size());
        cg.append(reinterpret_cast<const char*>(&n), 4);
        for (uint32_t op : ops) cg.append(reinterpret_cast<const char*>(&op), 4);
        Input in;
        load(file("old.bam"), in);
        ASSERT_EQ(in.recs.size(), 2u);
        bam1_t* withCg = withTag(in.recs[0], cg);
        bam_destroy(in.recs[0]);
        // The original is destroyed first and the copy takes its slot, so Input frees exactly one
        // record for it.
        in.recs[0] = withCg;
        const std::string old = file("old.cram");
        {
            CramWriter w(old, &fa, {});
            w.open(nullptr, in.in->header(), 1, 1);
            for (const bam1_t* b : in.recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
            ASSERT_EQ(w.done(), 0) << w.errorText();
        }
        // Records of a whole read, then of a fetch of chrA:108 (r1's end).
        auto ours = [&](const std::string& cram, std::string* error) {
            // Collects what our reader gives for one CRAM as text, so old.cram and real.cram can
            // be compared in one step. End and bin are included because they depend on the CIGAR
            // and would be wrong if they still came from the placeholder.
            std::string text;
            try {
                std::unique_ptr<BAMHandle> h = openBamHandle(cram, &fa, true);
                if (h->readHeader() != 0) return std::string("no header");
                bam1_t* b = nullptr;
                int r;
                while ((r = h->read(&b)) > 0)
                    text += bamtest::samLine(b, h->header()) + "\t" + std::to_string(b->end) + "\t" +
                            std::to_string(b->bin) + "\n";
                bam_destroy(b);
                // A read error is appended to the records already collected, so the caller sees
                // both how far reading got and why it stopped.
                if (r < 0) return text + "failed: " + h->errorText();
                auto st = h->newFetchState();
                // Zero-based 107 to 108 is the single position 108. The shortest span in the cases
                // is 8, which puts r1's last base at 101 + 8 - 1 = 108, so r1 must be found in
                // each accepted case.
                for (st->fetch(0, 107, 108, 0); st->cur; st->next())
                    text += std::string("fetched ") + bam_qname(st->cur) + "\n";
            } catch (const Exception& e) {
                *error = e.what();
            }
            // Puts the tags in a fixed order, since the two files may hold them in different
            // orders.
            return testutil::sortedTags(text);
        };
        std::string error;
        // Captured so that a refusal can be checked for its log line, and an accepted record for
        // logging nothing.
        testing::internal::CaptureStderr();
        const std::string got = ours(old, &error);
        const std::string log = testing::internal::GetCapturedStderr();
        if (!c.placeholder.empty()) {
            // r1 must not come out in any form, neither with the placeholder nor with the CIGAR
            // from CG.
            EXPECT_EQ(got.find("r1\t"), std::string::npos) << got;
            EXPECT_NE(got.find("failed: read r1 has a CG tag that does not fit its placeholder CIGAR"),
                      std::string::npos)
                << got;
            EXPECT_NE(log.find(old + ": read r1 at chrA:101 has the placeholder CIGAR 8S8N for a CG tag"),
                      std::string::npos)
                << log;
            continue;
        }
        std::string realError;
        const std::string want = ours(file("real.cram"), &realError);
        ASSERT_EQ(realError, "");
        // Makes sure the yardstick itself contains the fetched read; otherwise two results that
        // both lack it would count as equal.
        ASSERT_NE(want.find("fetched r1"), std::string::npos) << want;
        EXPECT_EQ(error, "");
        EXPECT_EQ(log, "");
        EXPECT_EQ(got, want);
    }
    // CramRef lets go of the fixture's handle before the fixture destroys it.
    CramRef::release(&fa);
}
