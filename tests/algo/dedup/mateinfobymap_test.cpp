// Binary score-info files, written here record by record: counts, lookup by
// the mate, first-read-wins on repeats, and damaged files (a cut record, a
// name length outside 0..256).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DedupFixtures.h"
#include "algo/dedup/MateInfoByMap.h"
#include "base/Error.h"

using namespace deduptest;
namespace fs = std::filesystem;

namespace {

// Serialises score-info records into temporary files and checks what MateInfoByMap makes of them.
// Each test joins the bytes of its records with bytesOf, stores them with write in a directory of
// its own, builds the map from the paths and calls load before asking for size or lookup. Since
// load reports its counts on stderr, the tests capture that stream around the call, either to
// compare the text or to keep the test log quiet.
struct Record {
    int32_t contig, pos;
    ScoreInfo info;
    std::string name;
    // The marker is -2 because -1 is itself one of the bad lengths that DamagedFiles writes.
    int32_t lengthField = -2; // -2: the name's own length
};

// Lays a record out as eight int32 values in the host's byte order, 32 bytes, then the name
// without a terminator. Name "r1" gives 34 bytes. A forced lengthField changes only the stored
// length, never the name bytes that follow.
std::string bytesOf(const Record& r)
{
    const int32_t len = r.lengthField == -2 ? int32_t(r.name.size()) : r.lengthField;
    const int32_t fixed[8] = {r.contig, r.pos, r.info.fivePrime, r.info.end, r.info.score,
                              r.info.flags, r.info.order, len};
    std::string out(reinterpret_cast<const char*>(fixed), sizeof fixed);
    return out + r.name;
}

class MateInfoByMapTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pel_mateinfo_XXXXXX";
        // mkdtemp fills in the X's in place, so the template must be a writable array. The
        // returned pointer refers to that local array and is copied into dir before it goes.
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const std::string& file, const std::string& bytes)
    {
        const std::string path = dir + "/" + file;
        // Mode "wb" truncates, which lets DamagedFiles write d.bin again for each case without
        // bytes left from the one before.
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    std::string dir;
};

TEST_F(MateInfoByMapTest, CountsRecordsOfAllFiles)
{
    std::string a, b;
    // The index goes into both position and name, so no two records share a key and the count
    // equals the records written: 10 here and 5 below.
    for (int i = 0; i < 10; ++i) a += bytesOf({0, 100 * i, {i, i + 50, 30, 0x41, i + 1}, 'a' + std::to_string(i)});
    for (int i = 0; i < 5; ++i) b += bytesOf({1, 100 * i, {i, i + 50, 30, 0x81, i + 1}, 'b' + std::to_string(i)});
    MateInfoByMap two({write("a.bin", a), write("b.bin", b)});
    testing::internal::CaptureStderr();
    two.load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "2 files, count 15\n");
    EXPECT_EQ(two.size(), 15u);

    // With a single file the report carries its path instead of the number of files.
    const std::string one = write("one.bin", b);
    MateInfoByMap single({one});
    testing::internal::CaptureStderr();
    single.load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), one + " count 5\n");
}

TEST_F(MateInfoByMapTest, ARecordIsFoundByItsMateOnly)
{
    // The first read of pair "p" at contig 2, start 5000.
    MateInfoByMap map({write("p.bin", bytesOf({2, 5000, {4990, 5100, 123, 0x63, 7}, "p"}) +
                                          bytesOf({2, 5000, {4990, 5100, 456, 0x63, 8}, "p"}))});
    testing::internal::CaptureStderr();
    map.load();
    testing::internal::GetCapturedStderr();
    struct Case {
        const char* label;
        int flag;
        int32_t mtid, mpos;
        const char* name;
        bool found;
    } cases[] = {
        {"the mate (second of pair) looks it up", 0x83, 2, 5000, "p", true},
        {"the read itself (first of pair) does not", 0x43, 2, 5000, "p", false},
        {"another mate start", 0x83, 2, 5001, "p", false},
        {"another mate contig", 0x83, 1, 5000, "p", false},
        {"another name", 0x83, 2, 5000, "q", false},
    };
    for (const Case& c : cases) {
        ReadSet set;
        // The read itself sits at contig 0, start 100, which no record has, so a hit can come only
        // through its mate fields and name.
        Read* r = set.add(makeRead(c.name, 0, 100, "10M", c.flag, c.mtid, c.mpos));
        const ScoreInfo* info = map.lookup(*r);
        EXPECT_EQ(info != nullptr, c.found) << c.label;
        if (info && c.found) {
            // Of two equal records the first one read stays.
            EXPECT_EQ(info->score, 123) << c.label;
            EXPECT_EQ(info->fivePrime, 4990);
            EXPECT_EQ(info->end, 5100);
            EXPECT_EQ(info->order, 7);
        }
    }
    // Two records were written, but they agree in contig, start, name and flags and take one
    // entry.
    EXPECT_EQ(map.size(), 1u);
}

TEST_F(MateInfoByMapTest, DamagedFiles)
{
    const std::string good = bytesOf({0, 10, {1, 2, 3, 0x41, 1}, "r1"}) + bytesOf({0, 20, {1, 2, 3, 0x41, 2}, "r2"});
    // This record has 32 + 7 = 39 bytes. Cutting it to 13 ends inside the fourth integer; dropping
    // 3 leaves the fixed fields whole and the name as "r3_n". In both cases the two records before
    // it must still load.
    const std::string third = bytesOf({0, 30, {1, 2, 3, 0x41, 3}, "r3_name"});
    struct Case {
        const char* label;
        std::string bytes;
        size_t kept;        // records loaded, when it loads
        const char* error;  // text of the error, null when it loads
    } cases[] = {
        {"whole", good + third, 3, nullptr},
        {"cut inside the fixed fields", good + third.substr(0, 13), 2, nullptr},
        {"cut inside the name", good + third.substr(0, third.size() - 3), 2, nullptr},
        {"empty name", good + bytesOf({0, 40, {1, 2, 3, 0x41, 4}, ""}), 3, nullptr},
        {"name of 256 bytes", good + bytesOf({0, 40, {1, 2, 3, 0x41, 4}, std::string(256, 'n')}), 3, nullptr},
        {"negative length", good + bytesOf({0, 40, {1, 2, 3, 0x41, 4}, "x", -1}), 0, "record 3 has a name length of -1"},
        {"length above 256", good + bytesOf({0, 40, {1, 2, 3, 0x41, 4}, std::string(257, 'n')}), 0,
         "record 3 has a name length of 257"},
        {"huge length", bytesOf({0, 40, {1, 2, 3, 0x41, 4}, "x", 0x7fffffff}), 0, "record 1 has a name length of"},
    };
    for (const Case& c : cases) {
        const std::string path = write("d.bin", c.bytes);
        MateInfoByMap map({path});
        testing::internal::CaptureStderr();
        if (c.error) {
            try {
                map.load();
                ADD_FAILURE() << c.label << ": loaded";
            } catch (const RuntimeError& e) {
                const std::string what = e.what();
                // The message must name the file and the record, counted from 1: two good records
                // come first, so the bad one is record 3.
                EXPECT_NE(what.find(path), std::string::npos) << c.label << ": " << what;
                EXPECT_NE(what.find(c.error), std::string::npos) << c.label << ": " << what;
            }
            // Ends the capture after a throw as well, since gtest allows one stderr capture at a
            // time and the next case starts another.
            testing::internal::GetCapturedStderr();
            continue;
        }
        map.load();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(map.size(), c.kept) << c.label;
    }
}

TEST_F(MateInfoByMapTest, UnopenableFileNamesIt)
{
    MateInfoByMap map({dir + "/missing.bin"});
    try {
        map.load();
        ADD_FAILURE() << "loaded";
    } catch (const InvalidArgument& e) {
        // The match stops after the comma, so the reason that follows is left open.
        EXPECT_NE(std::string(e.what()).find("Dedup: Cannot open score info file " + dir + "/missing.bin, "),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
