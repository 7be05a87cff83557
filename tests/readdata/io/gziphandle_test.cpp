/*
 * Checks GzipHandle by compressing generated text to memory or to a temporary file, then
 * decompressing it with the system gzip or with GzipHandle itself. The tests pass bytes through
 * two helpers: gzipped() returns a closed stream, and gunzip() returns the decoded data together
 * with the last read result. That result matters as much as the data, because it separates a clean
 * end from a damaged stream that had already yielded some output.
 */
#include "readdata/io/GzipHandle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "TestUtil.h"
#include "readdata/io/MemoryIOHandle.h"

namespace fs = std::filesystem;

namespace {

using testutil::TempDir;

std::string sample(size_t n)
{
    std::string s;
    // Gives the same text on each run, starting "0\n1,4,9,16,". The last number can overshoot n,
    // so the resize below trims it.
    for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i * i % 977) + (i % 9 ? "," : "\n");
    s.resize(n);
    return s;
}

// Writes data as one gzip member through our writer (closing without a flush).
std::string gzipped(const std::string& data, int level = -1)
{
    auto* sink = new MallocIOHandle();
    GzipHandle w(sink, level);
    EXPECT_EQ(w.write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(w.close(), 0);
    // Copied after close, when the member is complete, and while w still exists, since nothing
    // here deletes sink separately.
    return std::string(sink->storage().begin(), sink->storage().end());
}

// Reads compressed bytes through a GzipHandle with a tiny buffer; *last gets
// the final read result (0 at a clean end, -1 on error).
std::string gunzip(const std::string& compressed, int64_t* last, int* err = nullptr)
{
    GzipHandle r(new MemoryIOHandle(compressed.data(), compressed.size()), -1);
    // Seven bytes is less than gzip's 10-byte header or 8-byte trailer, so neither fits in one
    // buffer.
    EXPECT_EQ(r.setBufferSize(7), 0);
    std::string out;
    char buf[100];
    int64_t n;
    while ((n = r.read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    *last = n;
    if (err) *err = r.error();
    return out;
}

TEST(GzipHandle, RoundTripThroughRealGzip)
{
    TempDir dir;
    std::string data = sample(200000);
    {
        GzipHandle w(openIOHandle(dir.file("a.gz").c_str(), "w"), 6);
        for (size_t p = 0; p < data.size(); p += 3001) {
            size_t k = std::min<size_t>(3001, data.size() - p);
            ASSERT_EQ(w.write(data.data() + p, k), static_cast<int64_t>(k));
            // True for every third write, starting with the first. The last chunk, at 66 * 3001 =
            // 198066, also qualifies, so close directly follows a flush.
            if (p % 9003 == 0) {
                ASSERT_EQ(w.flush(), 0);
            }
        }
        ASSERT_EQ(w.close(), 0);
    }
    FILE* p = popen(("gzip -dc " + dir.file("a.gz")).c_str(), "r");
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A nonzero status means gzip itself rejected the stream, for example on a checksum mismatch.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, data);

    // A few bytes and a close with no flush still make a whole member.
    std::string tiny = gzipped("abc");
    int64_t last;
    EXPECT_EQ(gunzip(tiny, &last), "abc");
    EXPECT_EQ(last, 0);

    // Members written by gzip itself, concatenated.
    ASSERT_EQ(std::system(("printf 'one\\n' | gzip -c > " + dir.file("m.gz") + " && printf 'two\\n' | gzip -9 -c >> " +
                           dir.file("m.gz")).c_str()),
              0);
    EXPECT_EQ(gunzip(testutil::readFile(dir.file("m.gz")), &last), "one\ntwo\n");
    EXPECT_EQ(last, 0);
}

TEST(GzipHandle, MembersEmptyInputAndDamage)
{
    std::string a = sample(50000), b = sample(123);
    std::string two = gzipped(a, 1) + gzipped(b, 9);
    int64_t last;
    int err = 0;
    EXPECT_EQ(gunzip(two, &last), a + b);
    EXPECT_EQ(last, 0);

    // Zero members count as a clean end, not as a truncated stream.
    EXPECT_EQ(gunzip("", &last), "");
    EXPECT_EQ(last, 0);

    // A stream cut anywhere inside a member is an error, never shorter data.
    std::string one = gzipped(a);
    // 5 falls inside the header, size - 8 drops exactly the checksum and length trailer, and size
    // - 1 leaves that trailer one byte short.
    for (size_t cut : {size_t(5), size_t(20), one.size() / 2, one.size() - 8, one.size() - 1}) {
        std::string got = gunzip(one.substr(0, cut), &last, &err);
        EXPECT_EQ(last, -1) << "cut at " << cut;
        EXPECT_EQ(err, EIO) << "cut at " << cut;
    }
    // The first member stays whole, so the error must come from the second one's trailer.
    std::string cut_second = two.substr(0, two.size() - 3);
    gunzip(cut_second, &last, &err);
    EXPECT_EQ(last, -1);

    // Bytes after the last member that are not a member.
    gunzip(one + "garbage!", &last, &err);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(err, EIO);

    std::string flipped = one;
    flipped[flipped.size() / 2] ^= 0x55;
    gunzip(flipped, &last, &err);
    EXPECT_EQ(last, -1);
}

TEST(GzipHandle, RandomDamageNeverYieldsWrongData)
{
    std::string data = sample(40000);
    std::string good = gzipped(data);
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) {
        std::string bad = good;
        size_t at = rng() % bad.size();
        // The mask is 1 to 255, never 0, so the chosen byte really changes.
        bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
        int64_t last;
        std::string got = gunzip(bad, &last);
        // Some header bytes, such as the timestamp, don't affect the content, so a clean end is
        // allowed, but only with the exact data.
        if (last == 0) {
            ASSERT_EQ(got, data) << "byte " << at;
        }
    }
}

TEST(GzipHandle, NoSeekNoDup)
{
    std::string c = gzipped("hello");
    GzipHandle r(new MemoryIOHandle(c.data(), c.size()), -1);
    // Even a seek that would not move must fail.
    EXPECT_EQ(r.seek(0, SEEK_CUR), -1);
    EXPECT_EQ(r.error(), EINVAL);
    EXPECT_EQ(r.seek(3, SEEK_SET), -1);
    EXPECT_EQ(r.dup(), nullptr);
    // The size is that of the compressed bytes, not of "hello".
    EXPECT_EQ(r.size(), static_cast<int64_t>(c.size()));
    char buf[10];
    EXPECT_EQ(r.write(buf, 1), -1);
}

TEST(GzipHandle, LevelFromMode)
{
    struct {
        const char* mode;
        // Without a digit or u the level is -1; u wins over a digit, so "w5u" gives 0, not 5.
        int level;
    } cases[] = {{"w", -1}, {"r", -1}, {"w3", 3}, {"wb9", 9}, {"wu", 0}, {"w5u", 0}};
    for (auto c : cases) EXPECT_EQ(parseCompressLevel(c.mode), c.level) << c.mode;
}

} // namespace
