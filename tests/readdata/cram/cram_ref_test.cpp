// The CRAM reference cache: range entries and purges, many threads against
// samtools faidx, contig ends, whole-contig loading in pieces, failed loads,
// and the per-file range fetch.

#include "readdata/cram/CramRef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramSupport.h"
#include "readdata/ref/FAHandle.h"

namespace {

using testutil::TempDir;

// A FASTA with its index from name/sequence pairs, 60 bases a line.
std::string writeFasta(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& contigs)
{
    const std::string path = dir.file("ref.fa");
    std::string fa, fai;
    for (const auto& [name, seq] : contigs) {
        fa += ">" + name + "\n";
        const size_t offset = fa.size();
        for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
        fai += name + "\t" + std::to_string(seq.size()) + "\t" + std::to_string(offset) + "\t60\t61\n";
    }
    testutil::writeFile(path, fa);
    testutil::writeFile(path + ".fai", fai);
    return path;
}

std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Each contig's whole sequence as samtools faidx prints it.
std::map<std::string, std::string> faidxContigs(const std::string& fa)
{
    std::map<std::string, std::string> out;
    std::string all = testutil::run("samtools faidx " + testutil::shq(fa) + " $(cut -f1 " + testutil::shq(fa + ".fai") + ")");
    std::string name;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t eol = all.find('\n', pos);
        std::string line = all.substr(pos, eol - pos);
        pos = eol + 1;
        if (line[0] == '>')
            name = line.substr(1);
        else
            out[name] += line;
    }
    for (auto& [n, s] : out)
        for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

CramRef::Settings rangeSettings()
{
    CramRef::Settings s;
    s.preload = false;
    return s;
}

TEST(CramRef, NeighbouringRequestsHitOneEntry)
{
    TempDir dir("pel_cramref");
    const std::string seq = randomBases(50000, 1);
    FAHandle fa(writeFasta(dir, {{"c1", seq}}).c_str());
    CramRef* ref = CramRef::forReference(&fa);
    ref->setSettings(rangeSettings());
    int64_t served = 0;
    const char* a = ref->get("c1", 100, 200, false, &served);
    ASSERT_TRUE(a);
    EXPECT_EQ(served, 200);
    EXPECT_EQ(std::string(a, 100), seq.substr(100, 100));
    const char* b = ref->get("c1", 5000, 16000, false, nullptr);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string(b, 11000), seq.substr(5000, 11000));
    EXPECT_EQ(ref->reads, 1);
    EXPECT_EQ(ref->gets, 2);
    // Handing back a pointer never returned changes nothing; each get is put once.
    ref->put(a + 1);
    ref->put(a);
    ref->put(b);
    EXPECT_EQ(ref->rangeEntries(), 1u);
    EXPECT_THROW(ref->get("nope", 0, 10, false, nullptr), RuntimeError);
    CramRef::releaseFor(&fa);
}

TEST(CramRef, PurgesFollowTheLimits)
{
    TempDir dir("pel_cramref");
    const std::string seq = randomBases(200000, 2);
    FAHandle fa(writeFasta(dir, {{"c1", seq}}).c_str());
    CramRef* ref = CramRef::forReference(&fa);
    CramRef::Settings s = rangeSettings();
    ref->setSettings(s);
    // Defaults: a miss first drops every unpinned entry.
    for (int64_t at : {0, 50000, 100000}) ref->put(ref->get("c1", at, at + 10, false, nullptr));
    EXPECT_EQ(ref->rangeEntries(), 1u);
    const char* pinned = ref->get("c1", 150000, 150010, false, nullptr);
    ref->put(ref->get("c1", 10000, 10010, false, nullptr));
    EXPECT_EQ(ref->rangeEntries(), 2u); // the pinned one stays
    ref->put(pinned);

    s.total_max = 1 << 20;
    ref->setSettings(s);
    for (int64_t at : {0, 50000, 100000, 170000}) ref->put(ref->get("c1", at, at + 10, false, nullptr));
    EXPECT_GE(ref->rangeEntries(), 4u);
    CramRef::release(&fa);
}

TEST(CramRef, ContigEndsAndShortContigs)
{
    TempDir dir("pel_cramref");
    const std::string big = randomBases(30000, 3), small = randomBases(700, 4);
    FAHandle fa(writeFasta(dir, {{"big", big}, {"small", small}}).c_str());
    CramRef* ref = CramRef::forReference(&fa);
    ref->setSettings(rangeSettings());
    int64_t served = 0;
    const char* tail = ref->get("big", 29990, 30100, false, &served);
    ASSERT_TRUE(tail);
    EXPECT_EQ(served, 30000); // only the contig's own bases
    EXPECT_EQ(std::string(tail, 10), big.substr(29990));
    // A second request past the end is a hit, not another read.
    ref->put(ref->get("big", 29995, 40000, false, nullptr));
    EXPECT_EQ(ref->reads, 1);
    ref->put(tail);
    EXPECT_EQ(ref->get("big", 30000, 30010, false, nullptr), nullptr);

    // A whole short contig is freed when its last user hands it back.
    const char* s1 = ref->get("small", 0, 10, false, nullptr);
    const char* s2 = ref->get("small", 0, 10, false, nullptr);
    ASSERT_EQ(s1, s2);
    const size_t before = ref->rangeEntries();
    ref->put(s1);
    EXPECT_EQ(ref->rangeEntries(), before);
    ref->put(s2);
    EXPECT_EQ(ref->rangeEntries(), before - 1);
    CramRef::release(&fa);
}

// Random ranges from 16 threads, on clones and on the shared cache, equal
// the bases samtools faidx prints.
TEST(CramRef, SixteenThreadsAgreeWithSamtoolsFaidx)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    for (const std::string& path : {std::string("/usr/share/htslib-test/test/ce.fa"),
                                   std::string(PEL_SOURCE_DIR) + "/examples/ref.fa"}) {
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(path);
        const auto truth = faidxContigs(path);
        ASSERT_FALSE(truth.empty());
        std::vector<std::string> names;
        for (const auto& kv : truth) names.push_back(kv.first);
        FAHandle fa(path.c_str());
        CramRef* shared = CramRef::forReference(&fa);
        shared->setSettings(rangeSettings());
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rng{unsigned(t)};
                CramRef* ref = t % 2 ? shared->clone() : shared;
                for (int i = 0; i < 300; ++i) {
                    const std::string& name = names[rng() % names.size()];
                    const std::string& seq = truth.at(name);
                    const int64_t s = rng() % seq.size();
                    const int64_t e = s + 1 + rng() % 30000; // may pass the end
                    int64_t served = 0;
                    const char* p = ref->get(name.c_str(), s, e, i % 50 == 49, &served);
                    const int64_t want = std::min<int64_t>(e, int64_t(seq.size()));
                    if (!p || served < want || std::string(p, size_t(want - s)) != seq.substr(size_t(s), size_t(want - s)))
                        ++bad;
                    ref->put(p);
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(bad.load(), 0);
        CramRef::releaseFor(&fa);
    }
}

TEST(CramRef, WholeContigsArriveInPieces)
{
    TempDir dir("pel_cramref");
    const int64_t piece = 8388608;
    const std::string seq = randomBases(size_t(2 * piece + 12345), 5);
    FAHandle fa(writeFasta(dir, {{"long", seq}, {"tiny", "ACGT"}}).c_str());
    CramRef* ref = CramRef::forReference(&fa);
    ref->setSettings(rangeSettings());
    int64_t served = 0;
    const char* head = ref->get("long", 0, 100, true, &served);
    ASSERT_TRUE(head);
    EXPECT_TRUE(served == piece || served == 2 * piece || served == int64_t(seq.size())) << served;
    EXPECT_EQ(std::string(head, 100), seq.substr(0, 100));
    const char* end = ref->get("long", int64_t(seq.size()) - 5, int64_t(seq.size()) + 1000, true, &served);
    ASSERT_TRUE(end);
    EXPECT_EQ(served, int64_t(seq.size())); // waits end at the contig end
    EXPECT_EQ(std::string(end, 5), seq.substr(seq.size() - 5));
    EXPECT_EQ(ref->reads, 3);
    // After the first whole request every request is served whole.
    const char* tiny = ref->get("tiny", 1, 3, false, &served);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(std::string(tiny, 2), "CG");
    EXPECT_EQ(served, 4);
    CramRef::release(&fa);
}

// An index that promises more bases than the file holds: the load fails on
// the loading thread, and every waiter gets the reader's error (never bases
// it could take for a contig end); the process goes on.
TEST(CramRef, FailedWholeLoadIsAnErrorNotAnExit)
{
    TempDir dir("pel_cramref");
    // Cut short after it was opened: an index that does not fit is refused
    // when the reference opens.
    const std::string path = writeFasta(dir, {{"c1", std::string(9000000, 'A')}});
    FAHandle fa(path.c_str());
    std::filesystem::resize_file(path, 1021);
    CramRef* ref = CramRef::forReference(&fa);
    ref->setSettings(rangeSettings());
    const std::string want = "Error: Truncated contig c1 in FASTA file " + path +
                             ": c1:1-8388608 is past the end of the file\n";
    for (int64_t start : {8500000, 0}) {
        SCOPED_TRACE(start);
        std::string msg = "no exception";
        try {
            ref->get("c1", start, start + 10, true, nullptr);
        } catch (const RuntimeError& e) {
            msg = e.what();
        }
        EXPECT_EQ(msg, want);
    }
    EXPECT_EQ(ref->reads, 0);
    CramRef::release(&fa);
}

// A range read of bases the file does not hold fails the same way.
TEST(CramRef, ShortRangeReadIsAnError)
{
    TempDir dir("pel_cramref");
    const std::string path = writeFasta(dir, {{"c1", randomBases(90000, 6)}});
    FAHandle fa(path.c_str());
    std::filesystem::resize_file(path, 1021);
    CramRef* ref = CramRef::forReference(&fa);
    ref->setSettings(rangeSettings());
    std::string msg = "no exception";
    try {
        ref->get("c1", 50000, 50010, false, nullptr);
    } catch (const RuntimeError& e) {
        msg = e.what();
    }
    EXPECT_NE(msg.find("Truncated contig c1 in FASTA file " + path), std::string::npos) << msg;
    CramRef::release(&fa);
}

TEST(CramRef, DestroyingWithAPinnedEntrySaysSo)
{
    TempDir dir("pel_cramref");
    FAHandle fa(writeFasta(dir, {{"c1", randomBases(40000, 7)}}).c_str());
    CramRef* ref = CramRef::forReference(&fa);
    ref->setSettings(rangeSettings());
    ASSERT_TRUE(ref->get("c1", 10, 20, false, nullptr));
    testing::internal::CaptureStderr();
    CramRef::releaseFor(&fa);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ref 0:10-16394 refcnt 1\n");
    CramRef::releaseFor(&fa); // nothing left: no effect
}

TEST(CramRef, FileRangeFetch)
{
    TempDir dir("pel_cramref");
    const std::string a = randomBases(30000, 8), b = randomBases(20000, 9);
    FAHandle fa(writeFasta(dir, {{"a", a}, {"b", b}}).c_str());
    CramRef* ref = CramRef::forReference(&fa);
    ref->setSettings(rangeSettings());
    cram_file fd;
    fd.refs.cache = ref;
    fd.refs.refs = {{"a", 30000}, {"b", 20000}, {"", 5}};
    for (int id : {-1, 2, 3}) EXPECT_EQ(cram_ref_range_fetch(&fd, nullptr, id, 1, 10, false), nullptr) << id;
    EXPECT_EQ(ref->gets, 0);

    const char* r = cram_ref_range_fetch(&fd, nullptr, 0, 11, 20, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r, 10), a.substr(10, 10));
    cram_ref_range_release(&fd, nullptr, r);

    int64_t served = 0;
    const char* w1 = cram_ref_range_fetch(&fd, nullptr, 1, 100, 20000, true, &served);
    ASSERT_TRUE(w1);
    EXPECT_EQ(served, 20000);
    const int64_t gets = ref->gets;
    const char* w2 = cram_ref_range_fetch(&fd, nullptr, 1, 5, 1000, true);
    EXPECT_EQ(w2, w1 - 95); // same bases, no new request
    EXPECT_EQ(ref->gets, gets);
    EXPECT_EQ(std::string(w2, 4), b.substr(4, 4));
    ASSERT_TRUE(cram_ref_range_fetch(&fd, nullptr, 0, 1, 10, true));
    EXPECT_EQ(fd.ref_id, 0); // another contig replaces the cached fetch
    EXPECT_EQ(ref->gets, gets + 1);
    CramRef::release(&fa);
}

} // namespace
