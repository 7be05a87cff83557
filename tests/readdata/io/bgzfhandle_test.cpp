/*
 * Checks BGZFHandle by comparing it with bgzip and tabix, with the plain text that went in, or
 * with a simpler reader or writer of the same data. Tests usually write sample text through
 * writer, note virtual offsets on the way and read the file back with varying chunk sizes and
 * read-ahead. Such an offset holds the block's address above its low 16 bits and the position
 * inside the block in them, which many expectations take apart. Readers share the process-wide
 * pools of readPool; asynchronous writers use pools declared before them, so the workers outlive
 * the handle.
 */
#include "readdata/io/BGZFHandle.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/BufferIOHandle.h"
#include "readdata/io/MemoryIOHandle.h"

namespace fs = std::filesystem;

namespace {

// Test data of htslib. File names are appended directly, so the closing slash is needed, and the
// tests also call the bgzip and tabix programs.
const std::string kHtsTest = "/usr/share/htslib-test/test/";

using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;
using Pool = testutil::WorkerPool;

// Output of a shell command (the real bgzip), or "<failed>".
std::string run(const std::string& cmd)
{
    int status = 0;
    std::string out = testutil::run(cmd, &status);
    // Output of a failing command is dropped, so partial text can't be mistaken for a complete
    // result.
    return status == 0 ? out : "<failed>";
}

// The BGZFHandle takes over the inner handle; nothing here deletes it.
std::unique_ptr<BGZFHandle> reader(const std::string& path)
{
    IOHandle* inner = openIOHandle(path.c_str(), "r");
    EXPECT_TRUE(inner) << path;
    return std::make_unique<BGZFHandle>(inner, -1);
}

// Data may stay in the current block until it fills, is flushed or the handle is closed, so tests
// close the writer before they look at the file.
std::unique_ptr<BGZFHandle> writer(const std::string& path, int level = -1)
{
    IOHandle* inner = openIOHandle(path.c_str(), "w");
    EXPECT_TRUE(inner) << path;
    return std::make_unique<BGZFHandle>(inner, level);
}

// Reads to the end; returns -1 in *result on an error.
std::string readAll(IOHandle* h, size_t chunk, int64_t* result = nullptr)
{
    std::string out, buf(chunk, '\0');
    int64_t n;
    while ((n = h->read(buf.data(), chunk)) > 0) out.append(buf.data(), static_cast<size_t>(n));
    // n is 0 at a clean end and negative after an error. Text read before the error is still
    // returned, which lets the damage tests compare it with the start of the good data.
    if (result) *result = n;
    return out;
}

// Pseudo-random text with some repetition, so it compresses like real data.
std::string sampleData(size_t n, unsigned seed = 1)
{
    // The fixed seed gives the same text in every run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    const char* words[] = {"chr1\t", "12345\t", "ACGTTGCA", "\tPASS\t", "DP=17;AF=0.5", "\n", "GT:AD"};
    while (s.size() < n) s += words[rng() % 7];
    // The last word may run past n; the cut makes the length exact.
    s.resize(n);
    return s;
}

// Compressed block sizes of a BGZF file, from its BSIZE fields.
std::vector<int> blockSizes(const std::string& file)
{
    std::vector<int> sizes;
    size_t p = 0;
    // A block header takes 18 bytes, with the block's total size minus one in bytes 16 and 17, low
    // byte first. The 28-byte end marker therefore stores 27. Since the step is at least 1, the
    // loop always moves on.
    while (p + 18 <= file.size()) {
        // Without the casts to unsigned char, a byte above 0x7f could be sign-extended and spoil
        // the size.
        int bsize = static_cast<unsigned char>(file[p + 16]) | (static_cast<unsigned char>(file[p + 17]) << 8);
        sizes.push_back(bsize + 1);
        p += static_cast<size_t>(bsize) + 1;
    }
    return sizes;
}

// Process-wide pools for readers that inflate ahead (0: none).
thread_coop* readPool(int workers)
{
    // Created on the first call and kept until the process ends. Any count other than 0 and 1
    // selects the pool of four, so readPool(2) does too.
    static Pool one(1), four(4);
    return workers == 0 ? nullptr : workers == 1 ? &one.pool : &four.pool;
}

// ------------------------------------------------------------ reading real files

TEST(BGZFRead, HtslibTestFilesMatchBgzip)
{
    // Every file of the suite that starts like a BGZF block (BAM, BCF, CSI,
    // tabix, bgzipped text).
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(kHtsTest)) {
        if (!e.is_regular_file()) continue;
        std::string head = readFile(e.path().string()).substr(0, 16);
        // The gzip magic with the extra-field flag, and the BC subfield at byte 12. The length
        // test comes first because comparing at 12 needs at least that many bytes.
        if (head.size() == 16 && head.compare(0, 4, "\x1f\x8b\x08\x04") == 0 && head.compare(12, 2, "BC") == 0)
            files.push_back(e.path().string());
    }
    // With too few files found the loop below would pass while checking little or nothing.
    ASSERT_GE(files.size(), 10u);
    for (const std::string& path : files) {
        const std::string& name = path;
        std::string expected = run("bgzip -dc '" + path + "'");
        std::string file = readFile(path);
        // Whether the end marker is there is worked out from the raw bytes, so checkEOF must also
        // report its absence correctly.
        bool has_eof = file.size() >= BGZF_EOF_SIZE &&
                       file.compare(file.size() - BGZF_EOF_SIZE, BGZF_EOF_SIZE,
                                    reinterpret_cast<const char*>(BGZF_EOF_BLOCK), BGZF_EOF_SIZE) == 0;
        ASSERT_NE(expected, "<failed>") << name;
        // Byte by byte, in small odd pieces, and in pieces larger than a block can hold, so a
        // single read has to cross block edges. The 13-byte pass is the one that inflates ahead.
        for (size_t chunk : {size_t(1), size_t(13), size_t(70000)}) {
            auto h = reader(path);
            h->setReadAhead(readPool(chunk == 13 ? 4 : 0), 3);
            int64_t last = 0;
            EXPECT_EQ(readAll(h.get(), chunk, &last), expected) << name << " chunk " << chunk;
            EXPECT_EQ(last, 0) << h->errorText();
            EXPECT_EQ(h->checkEOF(), has_eof) << name;
        }
    }
}

// The .gzi holds an 8-byte count and then pairs of compressed and uncompressed block starts, 16
// bytes per pair. The test uses them both ways: seeking to each pair, and finding each pair again
// while reading forwards.
TEST(BGZFRead, GziOffsetsPointAtTheRightBytes)
{
    std::string plain = readFile(kHtsTest + "bgziptest.txt");
    std::string gzi = readFile(kHtsTest + "bgziptest.txt.gz.gzi");
    ASSERT_GE(gzi.size(), 8u);
    uint64_t count;
    std::memcpy(&count, gzi.data(), 8);
    // Ensures that every 16-byte pair copied below lies inside the string.
    ASSERT_EQ(gzi.size(), 8 + count * 16);
    auto h = reader(kHtsTest + "bgziptest.txt.gz");
    // Walk forwards: every block start we pass must be a .gzi entry.
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t c, u;
        std::memcpy(&c, gzi.data() + 8 + 16 * i, 8);
        std::memcpy(&u, gzi.data() + 16 + 16 * i, 8);
        entries.emplace_back(c, u);
    }
    // Random access through each entry, in reverse to force real seeks.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // A block start has 0 as its position inside the block, so the address is just shifted up
        // by 16 bits.
        int64_t voff = static_cast<int64_t>(it->first << 16);
        ASSERT_EQ(h->seek(voff, SEEK_SET), voff);
        EXPECT_EQ(h->seek(0, SEEK_CUR), voff);
        EXPECT_EQ(readAll(h.get(), 3), plain.substr(it->second));
    }
    // This handle is a reader too, despite its name: it walks the file one byte at a time.
    auto w = reader(kHtsTest + "bgziptest.txt.gz");
    size_t u = 0;
    size_t e = 0;
    char c;
    while (w->read(&c, 1) == 1) {
        ++u;
        int64_t tell = w->seek(0, SEEK_CUR);
        // After the last byte of a block the tell already names the next block, so u, the number
        // of bytes read, is that block's uncompressed start. A boundary that is missed keeps e
        // where it is, and the final count then fails.
        if ((tell & 0xffff) == 0 && e < entries.size() && u == entries[e].second) {
            EXPECT_EQ(static_cast<uint64_t>(tell >> 16), entries[e].first);
            ++e;
        }
    }
    EXPECT_EQ(e, entries.size());
}

// ------------------------------------------------------------ writing

TEST(BGZFWrite, BgzipDecompressesWhatWeWrite)
{
    TempDir dir;
    std::string data = sampleData(300000);
    // The library default, stored data, and fast to strongest compression; the plain text must
    // come out the same for each.
    for (int level : {-1, 0, 1, 6, 9}) {
        std::string path = dir.file("out" + std::to_string(level) + ".gz");
        auto w = writer(path, level);
        // Odd write sizes cross block edges at every possible phase.
        for (size_t p = 0; p < data.size();) {
            // The sizes lie between 1 and 5003 and depend on the position: 1 at p = 0, 8 at p = 1,
            // 64 at p = 9. The last piece is cut to what is left.
            size_t k = std::min<size_t>(1 + (p * 7) % 5003, data.size() - p);
            ASSERT_EQ(w->write(data.data() + p, k), static_cast<int64_t>(k));
            p += k;
        }
        ASSERT_EQ(w->close(), 0) << w->errorText();
        // The tell still works after close and counts the end marker as well, so it equals the
        // file size in the block address part.
        EXPECT_EQ(w->seek(0, SEEK_CUR), static_cast<int64_t>(fs::file_size(path)) << 16);
        EXPECT_EQ(run("bgzip -dc '" + path + "'"), data) << "level " << level;
        EXPECT_EQ(run("bgzip -t '" + path + "' && echo ok"), "ok\n");
        EXPECT_EQ(readAll(reader(path).get(), 4096), data);
    }
}

// Block offsets we report agree with the .gzi that bgzip builds for our file,
// and tabix indexes and queries a VCF we compressed.
TEST(BGZFWrite, HtslibToolsAgreeWithOurOffsets)
{
    TempDir dir;
    std::string vcf = readFile(kHtsTest + "index.vcf");
    size_t header_end = vcf.find("\n#CHROM");
    // The first search stops at the newline before #CHROM. This one starts behind it, finds the
    // end of that line and steps past it, to the first record.
    header_end = vcf.find('\n', header_end + 1) + 1;
    std::string body = vcf.substr(header_end);
    const std::string& text = vcf;
    std::string path = dir.file("x.vcf.gz");
    auto w = writer(path);
    std::vector<std::pair<int64_t, int64_t>> starts; // (block address, uncompressed offset)
    size_t done = 0;
    int records = 0;
    for (size_t p = 0; p < text.size();) {
        // Each piece is one line with its newline, so the text has to end in a newline.
        size_t e = text.find('\n', p) + 1;
        // Room has to be made before the tell: if the line doesn't fit, the current block is
        // closed and the line starts in the next one.
        ASSERT_EQ(w->ensureRoom(e - p), 0);
        int64_t v = w->seek(0, SEEK_CUR);
        // Adds one entry for each block, at the line that begins it. The comparison with the last
        // entry keeps a block from being listed twice.
        if ((v & 0xffff) == 0 && (starts.empty() || starts.back().first != v >> 16))
            starts.emplace_back(v >> 16, static_cast<int64_t>(done));
        ASSERT_EQ(w->write(text.data() + p, e - p), static_cast<int64_t>(e - p));
        done += e - p;
        p = e;
        // Small blocks as well as full ones.
        if (p > header_end && ++records % 100 == 0) {
            // Ends the block early, so the next line begins a new one and the offsets of short
            // blocks are checked too.
            ASSERT_EQ(w->flush(), 0);
        }
    }
    ASSERT_EQ(w->close(), 0);
    // At least three blocks, so the comparison with the index has entries to work on.
    ASSERT_GT(starts.size(), 2u);

    ASSERT_EQ(run("bgzip -r '" + path + "' && echo ok"), "ok\n");
    std::string gzi = readFile(path + ".gzi");
    uint64_t count;
    std::memcpy(&count, gzi.data(), 8);
    ASSERT_EQ(count + 1, starts.size()); // the .gzi leaves out the first block
    for (uint64_t i = 0; i < count; ++i) {
        int64_t c, u;
        std::memcpy(&c, gzi.data() + 8 + 16 * i, 8);
        std::memcpy(&u, gzi.data() + 16 + 16 * i, 8);
        EXPECT_EQ(std::make_pair(c, u), starts[i + 1]) << "entry " << i;
    }

    ASSERT_EQ(run("tabix -p vcf '" + path + "' && echo ok"), "ok\n");
    std::string hits = run("tabix '" + path + "' 1:9999950-10000050");
    ASSERT_NE(hits, "<failed>");
    size_t expected = 0;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        // POS is the second column: the number after the first tab, where atol stops at the next
        // one.
        long pos = std::atol(line.c_str() + line.find('\t') + 1);
        // The tab after the 1 keeps out contigs such as 10. Both ends of the region count, as
        // tabix treats it.
        if (line.rfind("1\t", 0) == 0 && pos >= 9999950 && pos <= 10000050) ++expected;
    }
    // Keeps the comparison from passing with 0 hits on both sides.
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(static_cast<size_t>(std::count(hits.begin(), hits.end(), '\n')), expected);
}

// A writer closed without data leaves just the end marker. The second half looks at the exact
// moment a block fills, from the writer's side and the reader's.
TEST(BGZFWrite, BlockEdgesAndEmptyFile)
{
    TempDir dir;
    auto w = writer(dir.file("empty.gz"));
    ASSERT_EQ(w->close(), 0);
    EXPECT_EQ(readFile(dir.file("empty.gz")),
              std::string(reinterpret_cast<const char*>(BGZF_EOF_BLOCK), BGZF_EOF_SIZE));

    std::string data = sampleData(BGZF_BLOCK_SIZE + 1);
    w = writer(dir.file("edge.gz"));
    ASSERT_EQ(w->write(data.data(), BGZF_BLOCK_SIZE), BGZF_BLOCK_SIZE);
    // A full block goes out at once; the next byte starts block 2.
    EXPECT_EQ(w->virtualOffset(), int64_t(1) << 16);
    // virtualOffset above counted blocks, giving 1, whereas this tell has the compressed address
    // of the next block. Both have 0 as the position inside it.
    int64_t first_block_end = w->seek(0, SEEK_CUR);
    EXPECT_EQ(first_block_end & 0xffff, 0);
    ASSERT_EQ(w->write(data.data() + BGZF_BLOCK_SIZE, 1), 1);
    // The low 16 bits are 0, so the OR is the same as adding the one byte written.
    EXPECT_EQ(w->seek(0, SEEK_CUR), first_block_end | 1);
    ASSERT_EQ(w->close(), 0);
    std::string file = readFile(dir.file("edge.gz"));
    std::vector<int> sizes = blockSizes(file);
    // The full block, the block with the single byte, and the end marker.
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], first_block_end >> 16);
    EXPECT_EQ(sizes[2], BGZF_EOF_SIZE);

    // After the last byte of a block, tell names the next block's start.
    auto r = reader(dir.file("edge.gz"));
    std::string buf(BGZF_BLOCK_SIZE, '\0');
    ASSERT_EQ(r->read(buf.data(), BGZF_BLOCK_SIZE), BGZF_BLOCK_SIZE);
    EXPECT_EQ(r->seek(0, SEEK_CUR), first_block_end);
    EXPECT_EQ(buf, data.substr(0, BGZF_BLOCK_SIZE));
}

// A block of 65280 bytes would take 65 records of 1000 bytes and leave 280, so the 66th has to
// start a new block instead of being split.
TEST(BGZFWrite, EnsureRoomKeepsRecordsInOneBlock)
{
    TempDir dir;
    auto w = writer(dir.file("r.gz"));
    std::string rec(1000, 'r');
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(w->ensureRoom(rec.size()), 0);
        int64_t before = w->virtualOffset();
        ASSERT_EQ(w->write(rec.data(), rec.size()), 1000);
        int64_t after = w->virtualOffset();
        // Either the record starts and ends in the same block, or it filled the block exactly and
        // the offset already stands at the start of the next.
        EXPECT_TRUE((before >> 16) == (after >> 16) || (after & 0xffff) == 0);
    }
    ASSERT_EQ(w->close(), 0);
}

// ------------------------------------------------------------ damaged input

struct Damage {
    const char* name;
    // Gets the intact file and returns a damaged copy, so the cases can't influence one another.
    std::function<std::string(const std::string& file)> apply;
    const char* message; // errorText; null when the data must read cleanly
};

// The damage, apart from the missing end marker, is in the second block, so the text before it
// must still arrive unchanged while the read ends with the expected error. Each file is read in
// six ways, since inflating ahead must not change which error is reported.
TEST(BGZFRead, DamagedFilesFailLoudly)
{
    TempDir dir;
    std::string data = sampleData(200000, 7);
    auto w = writer(dir.file("good.gz"));
    ASSERT_EQ(w->write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    ASSERT_EQ(w->close(), 0);
    std::string good = readFile(dir.file("good.gz"));
    std::vector<int> sizes = blockSizes(good);
    // The size of the first block is also the address of the second.
    size_t second = static_cast<size_t>(sizes[0]);

    // The two cuts differ in how far they get: 100 bytes into the block the header is whole and
    // the data is short, after 10 bytes the header itself is incomplete.
    const Damage cases[] = {
        {"no eof block", [](const std::string& f) { return f.substr(0, f.size() - BGZF_EOF_SIZE); },
         nullptr},
        {"cut inside block",
         [second](const std::string& f) { return f.substr(0, second + 100); }, "truncated file"},
        {"cut inside header",
         [second](const std::string& f) { return f.substr(0, second + 10); },
         "corrupted or invalid header"},
        {"flipped data byte",
         [second](const std::string& f) {
             std::string g = f;
             // Byte 40 lies behind the 18-byte header, in the compressed data.
             g[second + 40] ^= 0x20;
             return g;
         },
         "zlib error"},
        {"wrong crc",
         [second](const std::string& f) {
             std::string g = f;
             size_t end = second + static_cast<size_t>(blockSizes(f)[1]);
             // A block ends with a 4-byte CRC and a 4-byte length, so 8 before the end is the
             // first byte of the CRC.
             g[end - 8] ^= 1;
             return g;
         },
         "zlib error"},
        {"bsize below minimum",
         [second](const std::string& f) {
             std::string g = f;
             // Stores 20, which means 21 bytes in all: less than the 18-byte header and 8-byte
             // trailer need together.
             g[second + 16] = 20;
             g[second + 17] = 0;
             return g;
         },
         "corrupted or invalid header"},
        {"not bgzf",
         [second](const std::string& f) {
             std::string g = f;
             // Spoils the B of the BC subfield, leaving an ordinary gzip member without the block
             // size.
             g[second + 12] = 'X';
             return g;
         },
         "corrupted or invalid header"},
    };
    for (const auto& c : cases) {
        std::string path = dir.file("bad.gz");
        writeFile(path, c.apply(good));
        for (int mode = 0; mode < 6; ++mode) {
            // Each pair of modes shares a worker count, and its odd member reads small chunks:
            // mode 3 has one worker and 1000-byte chunks, mode 4 four workers and chunks of 1 MiB.
            int ahead = mode / 2 == 0 ? 0 : mode / 2 == 1 ? 1 : 4;
            size_t chunk = mode % 2 ? size_t(1000) : size_t(1) << 20;
            auto r = reader(path);
            r->setReadAhead(readPool(ahead));
            int64_t last = 0;
            std::string got = readAll(r.get(), chunk, &last);
            if (!c.message) {
                EXPECT_EQ(last, 0) << c.name;
                EXPECT_EQ(got, data) << c.name;
            } else {
                EXPECT_EQ(last, -1) << c.name;
                EXPECT_STREQ(r->errorText(), c.message) << c.name << " mode " << mode;
                EXPECT_LT(got.size(), data.size()) << c.name;
                // What arrived before the error must be a true beginning of the data.
                EXPECT_EQ(got, data.substr(0, got.size())) << c.name;
                // Errors are sticky.
                char b;
                EXPECT_EQ(r->read(&b, 1), -1) << c.name;
                EXPECT_EQ(r->close(), -1) << c.name;
            }
        }
    }

    // An in-block offset past its block is a bad offset, not silent data.
    auto r = reader(dir.file("good.gz"));
    // The seek is accepted as it stands; it is the read that finds position 0xfff0 beyond the
    // block's data.
    ASSERT_EQ(r->seek(int64_t(second) << 16 | 0xfff0, SEEK_SET), int64_t(second) << 16 | 0xfff0);
    char b;
    EXPECT_EQ(r->read(&b, 1), -1);
}

// Random single-byte damage anywhere: the reader either reports an error or
// delivers exactly the original data (bytes such as MTIME carry no data).
TEST(BGZFRead, RandomDamageNeverYieldsWrongData)
{
    TempDir dir;
    std::string data = sampleData(150000, 17);
    auto w = writer(dir.file("good.gz"));
    ASSERT_EQ(w->write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    ASSERT_EQ(w->close(), 0);
    std::string good = readFile(dir.file("good.gz"));
    std::mt19937 rng(23);
    int errors = 0;
    for (int i = 0; i < 400; ++i) {
        std::string bad = good;
        size_t at = rng() % bad.size();
        // The mask lies between 1 and 255 and is never 0, so the byte really changes.
        bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
        // bad is declared before the handle, so its bytes outlive the reader that works on them.
        MemoryIOHandle* inner = new MemoryIOHandle(bad.data(), bad.size());
        BGZFHandle r(inner, -1);
        int64_t last = 0;
        std::string got = readAll(&r, 5000, &last);
        if (last < 0) {
            ++errors;
            ASSERT_NE(r.error(), 0);
        } else {
            ASSERT_EQ(got, data) << "byte " << at;
        }
    }
    // Keeps the test from passing with a reader that misses damage. The bound leaves room for hits
    // on bytes that carry no data.
    EXPECT_GT(errors, 300);
}

// The end marker of the first file now stands in the middle, so the reader has to pass over an
// empty block instead of stopping there.
TEST(BGZFRead, ConcatenatedFilesReadAsOne)
{
    TempDir dir;
    std::string a = sampleData(70000, 2), b = sampleData(100, 3);
    for (auto [name, text] : {std::pair{"a.gz", &a}, std::pair{"b.gz", &b}}) {
        auto w = writer(dir.file(name));
        ASSERT_EQ(w->write(text->data(), text->size()), static_cast<int64_t>(text->size()));
        ASSERT_EQ(w->close(), 0);
    }
    writeFile(dir.file("ab.gz"), readFile(dir.file("a.gz")) + readFile(dir.file("b.gz")));
    EXPECT_EQ(readAll(reader(dir.file("ab.gz")).get(), 999), a + b);
}

TEST(BGZFRead, SeekTellAndReadUntilInEveryReadMode)
{
    TempDir dir;
    std::string data = sampleData(400000, 5);
    auto w = writer(dir.file("s.gz"), 1);
    // Record the virtual offset of every 1000th byte while writing.
    std::vector<std::pair<int64_t, size_t>> marks;
    for (size_t p = 0; p < data.size(); p += 1000) {
        // Taken before the write, so the offset belongs to the first byte of the piece.
        marks.emplace_back(w->seek(0, SEEK_CUR), p);
        ASSERT_EQ(w->write(data.data() + p, 1000), 1000);
    }
    ASSERT_EQ(w->close(), 0);

    // Mode 0 reads plainly, 1 uses the read cache, 2 inflates ahead with one worker and 3 with
    // four workers and 5 blocks. The first two pass a null pool.
    for (int mode = 0; mode < 4; ++mode) {
        auto r = reader(dir.file("s.gz"));
        r->setReadCache(mode == 1);
        r->setReadAhead(readPool(mode == 2 ? 1 : mode == 3 ? 4 : 0), mode == 3 ? 5 : 0);
        ASSERT_EQ(r->setBufferSize(100), 0);
        std::mt19937 rng(9);
        for (int i = 0; i < 300; ++i) {
            auto [voff, pos] = marks[rng() % marks.size()];
            ASSERT_EQ(r->seek(voff, SEEK_SET), voff);
            char buf[1500];
            // Near the end fewer than 1500 bytes are left: from 399000 there are 1000. The read
            // still asks for 1500 and must return the smaller number.
            size_t len = std::min<size_t>(1500, data.size() - pos);
            ASSERT_EQ(r->read(buf, 1500), static_cast<int64_t>(len));
            ASSERT_EQ(std::string(buf, len), data.substr(pos, len));
        }
        // read_until across block edges
        ASSERT_EQ(r->seek(0, SEEK_SET), 0);
        std::string lines;
        char buf[64];
        int64_t n;
        while ((n = r->read_until(buf, sizeof buf, '\n')) > 0) {
            lines.append(buf, static_cast<size_t>(n));
            // A piece without a newline is allowed in two cases: the 64-byte buffer was full, or
            // the data ended.
            if (buf[n - 1] != '\n') {
                ASSERT_TRUE(n == 64 || lines.size() == data.size());
            }
        }
        EXPECT_EQ(lines, data);
        EXPECT_EQ(r->close(), 0);
    }
}

// ------------------------------------------------------------ block-aware copy

std::string writeBgzf(const std::string& path, const std::string& data, size_t piece)
{
    auto w = writer(path);
    // The piece size sets how the writes fall on the blocks, not what the text is. The last piece
    // may be shorter.
    for (size_t p = 0; p < data.size(); p += piece) {
        size_t k = std::min(piece, data.size() - p);
        EXPECT_EQ(w->write(data.data() + p, k), static_cast<int64_t>(k));
    }
    EXPECT_EQ(w->close(), 0);
    return readFile(path);
}

// A helper that loses its processor while it inflates the block the reader
// needs next (a loaded machine): the reader inflates that block itself and
// refills the slot only once the helper is done. Signals park the pool's
// workers for a millisecond at random points, often mid-block.
TEST(BGZFRead, StalledHelpersChangeNoDataOrError)
{
    TempDir dir;
    std::string data = sampleData(3000000, 29);
    auto w = writer(dir.file("s.gz"), 1);
    ASSERT_EQ(w->write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    ASSERT_EQ(w->close(), 0);
    std::string good = readFile(dir.file("s.gz"));
    std::vector<int> sizes = blockSizes(good);
    // Block 30 gets the damage, so there must be good blocks before it and more behind it to
    // inflate ahead.
    ASSERT_GT(sizes.size(), 40u);
    std::string bad = good;
    size_t at = 0;
    // Adds up blocks 0 to 29, which gives the address of block 30.
    for (size_t k = 0; k < 30; ++k) at += static_cast<size_t>(sizes[k]);
    bad[at + static_cast<size_t>(sizes[30]) - 8] ^= 1; // block 30's CRC
    writeFile(dir.file("bad.gz"), bad);

    struct sigaction park {}, old {};
    // The handler just sleeps for a millisecond, on whichever worker got the signal. nanosleep may
    // be called from a signal handler.
    park.sa_handler = [](int) {
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    };
    sigemptyset(&park.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &park, &old), 0);
    thread_coop pool;
    std::atomic<bool> running{true};
    std::mutex mu;
    std::vector<pthread_t> workers;
    for (int i = 0; i < 3; ++i)
        pool.add_thread([&] {
            {
                // The staller reads this list while workers still join it, so both sides take the
                // lock.
                std::lock_guard lock(mu);
                workers.push_back(pthread_self());
            }
            while (running) pool.run(20);
        });
    std::thread staller([&] {
        std::mt19937 rng(5);
        while (running) {
            {
                std::lock_guard lock(mu);
                // The list is empty until the first worker has started, and taking a remainder by
                // 0 must be avoided.
                if (!workers.empty()) pthread_kill(workers[rng() % workers.size()], SIGUSR1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50 + rng() % 200));
        }
    });

    struct Case {
        const char* file;
        size_t chunk;
        int blocks;
    };
    // Large reads, small reads with 2 blocks, and the damaged file.
    for (Case c : {Case{"s.gz", 1 << 20, 6}, Case{"s.gz", 777, 2}, Case{"bad.gz", 65536, 6}}) {
        SCOPED_TRACE(testing::Message() << c.file << " chunk " << c.chunk << " blocks " << c.blocks);
        for (int round = 0; round < 3; ++round) {
            auto r = reader(dir.file(c.file));
            r->setReadAhead(&pool, c.blocks);
            int64_t last = 0;
            std::string got = readAll(r.get(), c.chunk, &last);
            if (std::strcmp(c.file, "s.gz") == 0) {
                ASSERT_EQ(last, 0) << r->errorText();
                ASSERT_EQ(got, data);
            } else {
                ASSERT_EQ(last, -1);
                EXPECT_STREQ(r->errorText(), "zlib error");
                ASSERT_EQ(got, data.substr(0, got.size()));
                // The 30 blocks before the damage have to arrive, except for less than one chunk
                // that may be lost with the read that failed.
                EXPECT_GE(got.size() + c.chunk, size_t(30) * BGZF_BLOCK_SIZE);
            }
            // Back to the start with slots a stalled helper may still hold.
            auto again = reader(dir.file("s.gz"));
            again->setReadAhead(&pool, c.blocks);
            std::string head(300000, '\0');
            ASSERT_EQ(again->read(head.data(), head.size()), static_cast<int64_t>(head.size()));
            // Seeks back right after the read, without waiting for the helpers to finish.
            ASSERT_EQ(again->seek(0, SEEK_SET), 0);
            EXPECT_EQ(readAll(again.get(), c.chunk), data);
        }
    }
    // The order matters. The staller must end before the workers do, since it signals their
    // threads, and the old signal action may return once no more signals can come: the default
    // action of SIGUSR1 ends the process.
    running = false;
    staller.join();
    pool.join();
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(BGZFRead, ReadAheadRangesOnlyGuideWhatIsInflatedAhead)
{
    // Region reads: seek to chunk starts (mostly forward, sometimes back),
    // read past the chunk ends, with ranges that fit, miss or are stale.
    // A reader inflating ahead must return what a plain reader returns.
    TempDir dir;
    std::string data = sampleData(900000, 11);
    auto w = writer(dir.file("r.gz"), 1);
    std::vector<std::pair<int64_t, size_t>> marks; // virtual offset, data position
    for (size_t p = 0; p < data.size(); p += 3000) {
        marks.emplace_back(w->seek(0, SEEK_CUR), p);
        ASSERT_EQ(w->write(data.data() + p, 3000), 3000);
    }
    ASSERT_EQ(w->close(), 0);

    struct Case {
        int workers;
        int blocks;
        int rangeKind; // 0 none, 1 the chunk read next, 2 random chunks, 3 stale
    };
    for (Case c : {Case{1, 2, 1}, Case{4, 16, 0}, Case{4, 16, 1}, Case{4, 3, 2}, Case{4, 8, 3}, Case{1, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.blocks << " blocks, ranges " << c.rangeKind);
        auto plain = reader(dir.file("r.gz"));
        auto ahead = reader(dir.file("r.gz"));
        ahead->setReadAhead(readPool(c.workers), c.blocks);
        // Makes sure the comparison is with a reader that really inflates ahead.
        ASSERT_TRUE(ahead->readsAhead());
        std::mt19937 rng(static_cast<unsigned>(c.rangeKind * 10 + c.blocks));
        size_t at = 0;
        std::string got(120000, '\0'), want(120000, '\0');
        for (int i = 0; i < 120; ++i) {
            // One step in five jumps anywhere; the others move forward by 0 to 39 marks and stop
            // at the last one.
            at = rng() % 5 == 0 ? rng() % marks.size() : std::min(marks.size() - 1, at + rng() % 40);
            size_t len = 1 + rng() % 120000;
            // The range ends at the last whole mark inside the read: 7000 bytes reach 2 marks on,
            // which is 6000 bytes, so the read goes 1000 past it.
            size_t endMark = std::min(marks.size() - 1, at + len / 3000);
            std::vector<std::pair<uint64_t, uint64_t>> ranges;
            auto mark = [&](size_t k) { return static_cast<uint64_t>(marks[k].first); };
            if (c.rangeKind == 1) {
                ranges.emplace_back(mark(at), mark(endMark));
            } else if (c.rangeKind == 2) {
                for (int k = 0; k < 3; ++k) {
                    size_t a = rng() % marks.size(), b = std::min(marks.size() - 1, a + rng() % 60);
                    ranges.emplace_back(mark(a), mark(b));
                }
            } else if (c.rangeKind == 3 && i % 7 == 0) {
                // Open-ended and set in every seventh step, so it grows stale while the position
                // moves on.
                ranges.emplace_back(mark(rng() % marks.size()), ~uint64_t(0));
            }
            // With kind 0 this passes an empty list. With kind 3 the call is left out in between,
            // so the old ranges remain in force.
            if (c.rangeKind != 3 || i % 7 == 0) ahead->setReadAheadRanges(ranges);
            ASSERT_EQ(plain->seek(marks[at].first, SEEK_SET), marks[at].first);
            ASSERT_EQ(ahead->seek(marks[at].first, SEEK_SET), marks[at].first);
            int64_t n = plain->read(want.data(), len);
            ASSERT_EQ(ahead->read(got.data(), len), n) << ahead->errorText();
            ASSERT_EQ(got.compare(0, static_cast<size_t>(n), want, 0, static_cast<size_t>(n)), 0) << "step " << i;
            // The tell must give the place the caller has reached, not how far blocks were
            // inflated ahead.
            ASSERT_EQ(ahead->seek(0, SEEK_CUR), plain->seek(0, SEEK_CUR)) << "step " << i;
        }
        // Straight to the end from the middle, with ranges that end early.
        ahead->setReadAheadRanges({{static_cast<uint64_t>(marks[10].first), static_cast<uint64_t>(marks[20].first)}});
        ASSERT_EQ(ahead->seek(marks[10].first, SEEK_SET), marks[10].first);
        EXPECT_EQ(readAll(ahead.get(), 70000), data.substr(marks[10].second));
        EXPECT_EQ(ahead->close(), 0);
    }
}

TEST(BGZFCopy, PartsConcatenateAndTheMapTranslatesOffsets)
{
    TempDir dir;
    std::string data = sampleData(500000, 11);
    writeBgzf(dir.file("src.gz"), data, 777);
    // Virtual offset of every byte position we test, read from the source.
    auto voffOf = [&](size_t pos) {
        auto r = reader(dir.file("src.gz"));
        // Reads pos bytes with a reader of its own and asks for the position, so the handle used
        // for copying isn't moved.
        std::string skip(pos, '\0');
        EXPECT_EQ(r->read(skip.data(), pos), static_cast<int64_t>(pos));
        return r->seek(0, SEEK_CUR);
    };
    struct Range {
        // The ranges stay within a block, cross several, begin or end at 65280, and cover the
        // whole text.
        size_t from, to;
    } ranges[] = {{10, 20}, {100, 200000}, {0, 65280}, {65280, 300000}, {123456, 500000}, {0, 500000}};
    std::string expected;
    auto src = reader(dir.file("src.gz"));
    src->setReadAhead(readPool(4));
    auto dst = writer(dir.file("dst.gz"));
    std::vector<std::pair<OffsetMap, Range>> maps;
    // Leaves the destination in the middle of a block, so the first copy can't simply start with
    // whole blocks at a block edge.
    ASSERT_EQ(dst->write("head", 4), 4);
    expected = "head";
    for (auto r : ranges) {
        OffsetMap map;
        ASSERT_EQ(dst->copy(src.get(), voffOf(r.from), voffOf(r.to), &map), 0) << dst->errorText();
        expected += data.substr(r.from, r.to - r.from);
        maps.emplace_back(std::move(map), r);
    }
    ASSERT_EQ(dst->close(), 0);
    EXPECT_EQ(run("bgzip -dc '" + dir.file("dst.gz") + "'"), expected);
    EXPECT_EQ(maps[0].first.size(), 1u); // inside one block: one entry

    // Every translated offset reads the same bytes in the destination.
    auto out = reader(dir.file("dst.gz"));
    std::mt19937 rng(3);
    for (auto& [map, r] : maps) {
        for (int i = 0; i < 20; ++i) {
            size_t pos = r.from + rng() % (r.to - r.from);
            int64_t x = voffOf(pos);
            // The map goes from source offsets to destination offsets at the points where the
            // distance changes. upper_bound finds the first entry beyond x, so the one before it
            // covers x. With an entry 10 to 4, the source offset 15 becomes 9.
            auto it = map.upper_bound(x);
            ASSERT_NE(it, map.begin());
            --it;
            int64_t y = it->second + (x - it->first);
            ASSERT_EQ(out->seek(y, SEEK_SET), y);
            // Stops at the end of the range, because other data follows it in the destination.
            size_t len = std::min<size_t>(50, r.to - pos);
            std::string got(len, '\0');
            ASSERT_EQ(out->read(got.data(), len), static_cast<int64_t>(len));
            ASSERT_EQ(got, data.substr(pos, len)) << "from " << r.from << " pos " << pos;
        }
    }
}

TEST(BGZFCopy, WholeBlocksAreCopiedVerbatim)
{
    TempDir dir;
    std::string data = sampleData(300000, 12);
    std::string src_file = writeBgzf(dir.file("src.gz"), data, 65280);
    std::vector<int> sizes = blockSizes(src_file);
    // The address of the end marker, which is where the data ends.
    int64_t end = static_cast<int64_t>(src_file.size()) - BGZF_EOF_SIZE;
    auto src = reader(dir.file("src.gz"));
    auto dst = writer(dir.file("dst.gz"));
    OffsetMap map;
    ASSERT_EQ(dst->copy(src.get(), 0, end << 16, &map), 0);
    ASSERT_EQ(dst->close(), 0);
    // Byte for byte the same, so the blocks were not compressed again. All offsets stay equal too,
    // so one entry from 0 to 0 is enough.
    EXPECT_EQ(readFile(dir.file("dst.gz")), src_file);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(0), 0);

    auto plain = std::make_unique<MemoryIOHandle>(data.data(), data.size());
    auto dst2 = writer(dir.file("dst2.gz"));
    // A source that isn't a BGZFHandle gives -1; running past the end of a real one gives -2.
    EXPECT_EQ(dst2->copy(plain.get(), 0, 10, nullptr), -1);
    // A range that runs past the source's end fails instead of copying less.
    auto src2 = reader(dir.file("src.gz"));
    EXPECT_EQ(dst2->copy(src2.get(), 0, (end + 1000) << 16, nullptr), -2);
}

TEST(BGZFCopy, CopyRestAppendsTheUnreadData)
{
    TempDir dir;
    std::string data = sampleData(250000, 13);
    writeBgzf(dir.file("src.gz"), data, 1000);
    auto src = reader(dir.file("src.gz"));
    src->setReadAhead(readPool(1), 2);
    std::string head(70001, '\0');
    // Stops at an odd place inside a block, so the rest begins with part of a block before whole
    // ones follow.
    ASSERT_EQ(src->read(head.data(), head.size()), 70001);
    auto dst = writer(dir.file("dst.gz"));
    ASSERT_EQ(dst->write("xyz", 3), 3);
    // Called on the source, with the destination as its argument, so either of the two may hold
    // the error text.
    ASSERT_EQ(src->copyRest(dst.get()), 0) << src->errorText() << " / " << dst->errorText();
    ASSERT_EQ(dst->close(), 0);
    EXPECT_EQ(run("bgzip -dc '" + dir.file("dst.gz") + "'"), "xyz" + data.substr(70001));
}

// ------------------------------------------------------------ asynchronous compression

struct OffsetLog {
    std::vector<std::pair<int64_t, int64_t>> calls; // logical -> real
    // Real virtual offset of a logical offset, as a writer translates it.
    int64_t translate(int64_t logical) const
    {
        // Each call reports a point in a block by logical and real offset. The first one in the
        // same block at or behind the wanted offset serves, and the distance back is the same in
        // both. If position 1000 of logical block 1 is reported as 1000 in the block at address s,
        // then logical 400 gives s and 400.
        for (const auto& [l, r] : calls)
            if ((l >> 16) == (logical >> 16) && logical <= l) return r + (logical - l);
        return -1;
    }
    // Static, so it can be passed as a plain function pointer; the log itself comes in through
    // user.
    static void record(void* user, int64_t logical, int64_t real)
    {
        static_cast<OffsetLog*>(user)->calls.emplace_back(logical, real);
    }
};

// Returns whatever value user points to and ignores its second argument, so each case can set its
// own budget.
int64_t budget(void* user, int64_t)
{
    return *static_cast<int64_t*>(user);
}

// Writes data in uneven pieces; returns the virtual offset of each piece's
// start (translated through the callback when asynchronous).
std::vector<int64_t> writePieces(BGZFHandle* w, const std::string& data, bool async, OffsetLog* log)
{
    std::vector<int64_t> logical;
    for (size_t p = 0, i = 0; p < data.size(); ++i) {
        // The sizes are spread over 1 to 9000 and repeat in every run: the first is 1, the second
        // 2762. Both writers get the same pieces, without which their blocks could not be
        // compared.
        size_t k = std::min<size_t>(1 + (i * 2654435761u) % 9000, data.size() - p);
        // When asynchronous, the logical offset is taken, because a tell waits for every block and
        // would undo the overlap being tested.
        logical.push_back(async ? w->virtualOffset() : w->seek(0, SEEK_CUR));
        EXPECT_EQ(w->write(data.data() + p, k), static_cast<int64_t>(k));
        p += k;
        if (i % 50 == 49) {
            EXPECT_EQ(w->flush(), 0);
        }
    }
    // The callbacks must all have arrived before any offset is translated.
    EXPECT_EQ(w->sync(), 0);
    if (!async) return logical;
    std::vector<int64_t> real;
    for (int64_t l : logical) real.push_back(log->translate(l));
    return real;
}

TEST(BGZFAsync, SameDataAndOffsetsAsSynchronous)
{
    TempDir dir;
    std::string data = sampleData(2000000, 21);
    auto sync_w = writer(dir.file("sync.gz"), 6);
    std::vector<int64_t> expected = writePieces(sync_w.get(), data, false, nullptr);
    ASSERT_EQ(sync_w->close(), 0);
    std::string sync_file = readFile(dir.file("sync.gz"));

    // With 0 threads setAsync is still accepted, but no blocks are set aside, and the file must
    // come out the same.
    for (int threads : {0, 1, 4}) {
        Pool pool(threads);
        OffsetLog log;
        std::string path = dir.file("async" + std::to_string(threads) + ".gz");
        auto w = writer(path, 6);
        ASSERT_EQ(w->setAsync(&pool.pool, &OffsetLog::record, &log, nullptr), 1);
        EXPECT_EQ(w->asyncBlocks(), 4 * threads);
        std::vector<int64_t> got = writePieces(w.get(), data, true, &log);
        EXPECT_EQ(got, expected) << threads << " threads";
        ASSERT_EQ(w->close(), 0) << w->errorText();
        // Same compressor and level: the very same bytes.
        EXPECT_EQ(readFile(path), sync_file) << threads << " threads";

        // Closing with blocks still in flight writes them all, in order.
        auto direct = writer(path, 6);
        // Without a callback or a sync before close, close itself has to wait for the blocks and
        // write them.
        ASSERT_EQ(direct->setAsync(&pool.pool, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(direct->write(data.data(), data.size()), static_cast<int64_t>(data.size()));
        ASSERT_EQ(direct->close(), 0);
        EXPECT_EQ(readAll(reader(path).get(), 1 << 16), data) << threads << " threads";
    }
    EXPECT_EQ(run("bgzip -dc '" + dir.file("async4.gz") + "'"), data);
}

TEST(BGZFAsync, CallbackValuesAndTellWaits)
{
    TempDir dir;
    Pool pool(2);
    OffsetLog log;
    auto w = writer(dir.file("cb.gz"));
    ASSERT_EQ(w->setAsync(&pool.pool, &OffsetLog::record, &log, nullptr), 1);
    std::string data = sampleData(3000, 4);
    // Three blocks of 1000 bytes, then 10 bytes left in the current block.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(w->write(data.data() + 1000 * i, 1000), 1000);
        ASSERT_EQ(w->flush(), 0);
        // The logical offset counts blocks, so it is known at once, before the compressed sizes
        // are.
        EXPECT_EQ(w->virtualOffset(), int64_t(i + 1) << 16);
    }
    ASSERT_EQ(w->write(data.data(), 10), 10);
    int64_t tell = w->seek(0, SEEK_CUR); // waits for every block
    // One call for each of the three flushed blocks and one for the tell's own position.
    ASSERT_EQ(log.calls.size(), 4u);
    // The first block starts at 0 in both numberings, so its two offsets are equal.
    EXPECT_EQ(log.calls[0], std::make_pair(int64_t(1000), int64_t(1000)));
    int64_t size0 = log.calls[1].second >> 16;
    EXPECT_EQ(log.calls[1].first, (int64_t(1) << 16) | 1000);
    EXPECT_EQ(log.calls[1].second & 0xffff, 1000);
    EXPECT_GT(size0, 0);
    EXPECT_EQ(log.calls[3].first, (int64_t(3) << 16) | 10);
    EXPECT_EQ(log.calls[3].second, tell);
    ASSERT_EQ(w->close(), 0);
    std::vector<int> sizes = blockSizes(readFile(dir.file("cb.gz")));
    // Three blocks of 1000 bytes, the one with 10 bytes, and the end marker.
    ASSERT_EQ(sizes.size(), 5u);
    EXPECT_EQ(sizes[0], size0);
    EXPECT_EQ(tell >> 16, sizes[0] + sizes[1] + sizes[2]);
}

TEST(BGZFAsync, BlockCountFollowsTheMemoryBudget)
{
    Pool pool(4);
    MallocIOHandle* sink = new MallocIOHandle();
    BGZFHandle w(sink, -1);
    struct {
        int64_t budget;
        int blocks;
    } cases[] = {{100 * 65536, 100}, {3 * 65536, 16}, {5000 * 65536, 16}, {4 * 65536 + 65535, 4}};
    for (auto c : cases) {
        int64_t b = c.budget;
        ASSERT_EQ(w.setAsync(&pool.pool, nullptr, &b, &budget), 1);
        EXPECT_EQ(w.asyncBlocks(), c.blocks) << c.budget;
    }
    ASSERT_EQ(w.setAsync(&pool.pool, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(w.asyncBlocks(), 16);
    // A null pool turns asynchronous compression off again.
    ASSERT_EQ(w.setAsync(nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(w.asyncBlocks(), 0);
}

// Compares offsets and bytes with a synchronous file while the pool can't help at all.
TEST(BGZFAsync, WriterGoesOnWhileEveryWorkerIsBusy)
{
    // The only worker is held by another task: the writer compresses the
    // blocks itself, and the queued tasks, run late, touch nothing.
    TempDir dir;
    std::string data = sampleData(1500000, 17);
    auto sync_w = writer(dir.file("sync.gz"), 6);
    std::vector<int64_t> expected = writePieces(sync_w.get(), data, false, nullptr);
    ASSERT_EQ(sync_w->close(), 0);

    Pool pool(1);
    std::atomic<bool> hold{true}, held{false};
    // Occupies the worker until hold is cleared. The wait that follows makes sure it has really
    // started before any block is queued.
    std::future<void> blocker = pool.pool.async([&] {
        held = true;
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    OffsetLog log;
    auto w = writer(dir.file("async.gz"), 6);
    ASSERT_EQ(w->setAsync(&pool.pool, &OffsetLog::record, &log, nullptr), 1);
    EXPECT_EQ(writePieces(w.get(), data, true, &log), expected); // ends with a sync
    // Releases the worker after the sync, so tasks still in the queue find their blocks already
    // written.
    hold = false;
    blocker.get();
    ASSERT_EQ(w->close(), 0) << w->errorText();
    EXPECT_EQ(readFile(dir.file("async.gz")), readFile(dir.file("sync.gz")));
}

TEST(BGZFAsync, WriteFailureSurfacesAndDrains)
{
    Pool pool(3);
    std::string data = sampleData(1000000, 8);
    for (bool async : {false, true}) {
        // Room for only a few compressed blocks.
        std::vector<char> room(100000);
        // The buffer is declared before the handle and has to outlive it, since the handle writes
        // into it until it is closed.
        auto* sink = new MemoryIOHandle(room.data(), room.size(), true);
        BGZFHandle w(sink, 1);
        if (async) {
            ASSERT_EQ(w.setAsync(&pool.pool, nullptr, nullptr, nullptr), 1);
        }
        bool failed = false;
        for (size_t p = 0; p < data.size() && !failed; p += 10000)
            failed = w.write(data.data() + p, 10000) < 0;
        // An asynchronous failure may come after the last write has returned, so sync gets the
        // final word.
        if (!failed) failed = w.sync() != 0;
        EXPECT_TRUE(failed) << async;
        EXPECT_NE(w.error() & BGZFHandle::kIOError, 0) << async;
        EXPECT_EQ(w.close(), -1) << async;
    }
}

TEST(BGZFDup, DuplicatesReadIndependently)
{
    TempDir dir;
    std::string data = sampleData(200000, 14);
    writeBgzf(dir.file("d.gz"), data, 5000);
    auto r = reader(dir.file("d.gz"));
    std::string skip(100000, '\0');
    ASSERT_EQ(r->read(skip.data(), skip.size()), 100000);
    // The duplicate starts at the beginning of the file, not at the position of r, and has to be
    // deleted by the caller.
    std::unique_ptr<IOHandle> d(r->dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(readAll(d.get(), 4096), data);
    // r goes on from byte 100000, unmoved by the duplicate's reading.
    EXPECT_EQ(readAll(r.get(), 4096), data.substr(100000));
    auto w = writer(dir.file("w.gz"));
    // A writer can't be duplicated: the result is null and the handle reports a usage error.
    EXPECT_EQ(w->dup(), nullptr);
    EXPECT_STREQ(w->errorText(), "usage error");
}

TEST(BGZFDup, DuplicatesReadingNeighbouringRegionsAgree)
{
    // Readers of one file (walkers) reading small neighbouring regions,
    // each region starting inside a block another reader inflated: every
    // reader gets what a plain reader gets, one after another and at once.
    TempDir dir;
    std::string data = sampleData(600000, 23);
    auto w = writer(dir.file("n.gz"), 1);
    std::vector<std::pair<int64_t, size_t>> marks; // virtual offset, data position
    for (size_t p = 0; p < data.size(); p += 700) {
        marks.emplace_back(w->seek(0, SEEK_CUR), p);
        ASSERT_EQ(w->write(data.data() + p, std::min<size_t>(700, data.size() - p)),
                  static_cast<int64_t>(std::min<size_t>(700, data.size() - p)));
    }
    ASSERT_EQ(w->close(), 0);

    auto origin = reader(dir.file("n.gz"));
    for (bool together : {false, true}) {
        SCOPED_TRACE(together ? "readers at once" : "readers in turn");
        constexpr int kReaders = 3;
        std::vector<std::unique_ptr<BGZFHandle>> readers;
        for (int i = 0; i < kReaders; ++i) {
            // origin is a BGZFHandle, so its duplicate can be cast back to that type without a
            // check.
            readers.emplace_back(static_cast<BGZFHandle*>(origin->dup()));
            ASSERT_TRUE(readers.back());
            readers.back()->setReadAhead(readPool(2), 4);
        }
        // Region k: marks k .. k + 1 + k % 3, read one mark past its end.
        auto readRegion = [&](BGZFHandle* r, size_t k, std::string& out) {
            // Region 5 ends at mark 8, because 5 + 1 + 5 % 3 is 8. Near the end of the file the
            // last mark is the limit.
            const size_t last = std::min(marks.size() - 1, k + 1 + k % 3);
            r->setReadAheadRanges({{static_cast<uint64_t>(marks[k].first), static_cast<uint64_t>(marks[last].first)}});
            if (r->seek(marks[k].first, SEEK_SET) != marks[k].first) return false;
            // One mark further than the range announced: region 5 starts at 3500 and reads 2800
            // bytes, up to 6300. The read therefore needs data the range did not cover.
            const size_t len = std::min(data.size(), marks[last].second + 700) - marks[k].second;
            out.assign(len, '\0');
            return r->read(out.data(), len) == static_cast<int64_t>(len);
        };
        std::vector<std::string> got(marks.size());
        // char and not bool, because vector<bool> packs its elements into shared bytes and threads
        // writing neighbouring results would race.
        std::vector<char> ok(marks.size(), 0);
        auto walk = [&](int i) {
            // Each reader takes every third region, so no two threads use the same handle or the
            // same result.
            for (size_t k = static_cast<size_t>(i); k < marks.size(); k += kReaders)
                ok[k] = readRegion(readers[static_cast<size_t>(i)].get(), k, got[k]);
        };
        if (together) {
            std::vector<std::thread> threads;
            for (int i = 0; i < kReaders; ++i) threads.emplace_back(walk, i);
            for (auto& t : threads) t.join();
        } else {
            // Same assignment of regions to readers, but in file order, so each region follows one
            // that another reader has just read.
            for (size_t k = 0; k < marks.size(); ++k)
                ok[k] = readRegion(readers[k % kReaders].get(), k, got[k]);
        }
        // Results are compared after all threads have ended, in the main thread.
        for (size_t k = 0; k < marks.size(); ++k) {
            ASSERT_TRUE(ok[k]) << "region " << k << ": " << readers[k % kReaders]->errorText();
            ASSERT_EQ(got[k], data.substr(marks[k].second, got[k].size())) << "region " << k;
        }
        for (auto& r : readers) EXPECT_EQ(r->close(), 0);
    }
}

// Without digits the level is -1, the default. The letter u means 0 and wins over a digit behind
// it, and 12 is taken as it stands, not limited to 9.
TEST(BGZFLevel, ParsedFromMode)
{
    struct {
        const char* mode;
        int level;
    } cases[] = {{"w", -1}, {"wb", -1}, {"w9", 9}, {"wb1", 1}, {"wu", 0}, {"wu9", 0}, {"r12", 12}};
    for (auto c : cases) EXPECT_EQ(parseBgzfLevel(c.mode), c.level) << c.mode;
}

} // namespace
