// Seeded mutants of a small BAM (the first records of examples/sample.bam),
// read as a run input and copied through BamWriter: every mutant ends either
// in a clear error or in an output that samtools reads whole. Run under the
// sanitizers by scripts/sanitize.sh.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "tests/readdata/bam/bam_test_util.h"

using namespace bamtest;

namespace {

// Each mutant is seeded with its own index, so a seed named in a failure message rebuilds the same
// bytes.
constexpr int kMutants = 300;
constexpr int kRecords = 60;

// Reads until zero marks the end of the data. A negative count also stops the loop, but fails the
// check below and leaves the bytes read so far.
std::vector<uint8_t> inflate(const std::string& path)
{
    BGZFHandle z(openIOHandle(path.c_str(), "r"), -1);
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    int64_t n;
    while ((n = z.read(buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(n, 0);
    return out;
}

// Compressing the edited bytes afresh gives blocks with valid checksums, so an edit reaches the
// record parser instead of being stopped at decompression.
void deflateTo(const std::string& path, const std::vector<uint8_t>& data)
{
    BGZFHandle z(openIOHandle(path.c_str(), "w"), 1);
    ASSERT_EQ(z.write(data.data(), data.size()), int64_t(data.size()));
    ASSERT_EQ(z.close(), 0);
}

// Copying avoids an unaligned read. The bytes keep host order, so the value is right on a
// little-endian machine.
uint32_t le32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Where each record starts, and where its CIGAR and aux fields lie.
struct RecordSpan {
    // Offsets into the uncompressed stream, with the ends exclusive. Packed sequence and qualities
    // lie between cigarEnd and aux.
    size_t start, cigar, cigarEnd, aux, end;
};

// Takes unedited data: the size fields are followed without checks, and from must be the first
// record's offset.
std::vector<RecordSpan> recordSpans(const std::vector<uint8_t>& d, size_t from)
{
    std::vector<RecordSpan> spans;
    // 36 bytes are the 4-byte size and the 32 bytes of fixed fields.
    for (size_t at = from; at + 36 <= d.size();) {
        const uint32_t size = le32(&d[at]);
        const uint32_t nl = le32(&d[at + 12]) & 0xff, nc = le32(&d[at + 16]) & 0xffff, lq = le32(&d[at + 20]);
        RecordSpan s;
        s.start = at;
        s.cigar = at + 36 + nl;
        s.cigarEnd = s.cigar + 4 * nc;
        // Two bases share a byte, rounded up, then each has a quality byte: 5 bases take 3 + 5 = 8
        // bytes.
        s.aux = s.cigarEnd + (lq + 1) / 2 + lq;
        s.end = at + 4 + size;
        spans.push_back(s);
        at = s.end;
    }
    return spans;
}

// Outcome of one mutant: an error message, or the records written.
struct Copy {
    // Empty means success. After an error, written may still count records copied before it.
    std::string error;
    int64_t written = 0;
};

Copy copyThrough(const std::string& in, const std::string& out)
{
    Copy c;
    bam1_t* b = nullptr;
    try {
        // The capture has to be closed on both the normal and the exception path, since gtest
        // allows one at a time and the next mutant opens another.
        testing::internal::CaptureStderr();
        auto h = openBamHandle(in, nullptr, false);
        if (h->readHeader() != 0) {
            c.error = h->errorText();
        } else {
            BamWriter w(out, {});
            w.open(nullptr, h->header(), 1, 1);
            int r;
            while ((r = h->read(&b)) > 0) {
                // A failed write leaves r positive, so the outcome is then taken from done()
                // below.
                if (w.write(b) != 0) break;
                ++c.written;
            }
            if (r < 0)
                c.error = h->errorText();
            else if (w.done() != 0)
                c.error = w.errorText();
        }
        testing::internal::GetCapturedStderr();
    } catch (const Exception& e) {
        testing::internal::GetCapturedStderr();
        c.error = e.what();
    }
    bam_destroy(b);
    return c;
}

} // namespace

TEST(BamMutation, EveryMutantFailsClearlyOrCopiesIntoAReadableOutput)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    const std::string small = tmp.file("small.bam");
    const std::string sample = shq(std::string(PEL_SOURCE_DIR) + "/examples/sample.bam");
    // The header is printed separately so that head counts records alone, and --no-PG keeps
    // samtools from adding a program line of its own.
    run("(samtools view -H " + sample + "; samtools view " + sample + " | head -n " + std::to_string(kRecords) +
        ") | samtools view --no-PG -b -o " + shq(small) + " -");
    const std::vector<uint8_t> clean = inflate(small);
    BamRecords parsed;
    loadBam(small, parsed);
    ASSERT_EQ(parsed.recs.size(), size_t(kRecords));
    // Records start after the magic, text, and contig list.
    size_t at = 8 + le32(&clean[4]);
    const uint32_t nRef = le32(&clean[at]);
    at += 4;
    // A contig entry is a name length, the name with its NUL, and a 4-byte sequence length: "chr1"
    // takes 4 + 5 + 4 = 13 bytes.
    for (uint32_t i = 0; i < nRef; ++i) at += 4 + le32(&clean[at]) + 4;
    const std::vector<RecordSpan> spans = recordSpans(clean, at);
    ASSERT_EQ(spans.size(), size_t(kRecords));

    int errors = 0, copied = 0;
    for (int seed = 0; seed < kMutants; ++seed) {
        // The standard fixes this generator's output. Plain remainders are used because library
        // distributions may differ between platforms.
        std::mt19937 rng(seed);
        // Picks from lo up to but excluding hi. An empty range returns lo, which also avoids a
        // remainder by zero.
        auto pick = [&rng](size_t lo, size_t hi) { return lo + rng() % std::max<size_t>(hi - lo, 1); };
        std::vector<uint8_t> d = clean;
        const int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const RecordSpan& s = spans[rng() % spans.size()];
            // Mostly the fields that size, place or describe the record.
            size_t p;
            switch (rng() % 4) {
            case 0: p = pick(s.start, s.start + 36); break;
            case 1: p = pick(s.cigar, s.cigarEnd); break;
            case 2: p = pick(s.aux, s.end); break;
            default: p = pick(s.start, s.end); break;
            }
            // The last record without aux fields gives p equal to the data size, so that edit is
            // dropped.
            if (p >= d.size()) continue;
            switch (rng() % 3) {
            case 0: d[p] = uint8_t(rng()); break;
            case 1: d[p] ^= uint8_t(1u << (rng() % 8)); break;
            default: d[p] = rng() % 2 ? 0xff : 0; break;
            }
        }
        const std::string in = tmp.file("mutant.bam"), out = tmp.file("copy.bam");
        deflateTo(in, d);
        const Copy c = copyThrough(in, out);
        if (!c.error.empty()) {
            ++errors;
            continue;
        }
        ++copied;
        int st = 0;
        // The count runs only if quickcheck passes, and must then equal the number of successful
        // writes.
        const std::string n = run("samtools quickcheck " + shq(out) + " && samtools view -c " + shq(out) + " 2>&1", &st);
        EXPECT_EQ(st, 0) << "seed " << seed << ": " << n;
        EXPECT_EQ(std::atoll(n.c_str()), c.written) << "seed " << seed;
    }
    // Both outcomes occur, so the mutants test something.
    EXPECT_GT(errors, kMutants / 10);
    // With 300 mutants, each outcome has to occur at least 31 times.
    EXPECT_GT(copied, kMutants / 10);
    std::printf("mutants: %d clear errors, %d readable copies\n", errors, copied);
}
