// Read-name sets (in memory and in LMDB files, checked with mdb_dump and
// mdb_load) and the read-name filter on hand-made reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/filters/ReadNameFilter.h"
#include "readdata/filters/StringSet.h"
#include "tests/readdata/filters/filters_test_util.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

// 10 × 1024 × 1024 bytes, the map size a database set starts with. The growth test relies on its
// names needing more than this.
constexpr size_t kMap = 10485760;

// Like makeRead but with a chosen name, which is all the name filter looks at; the rest is a fixed
// read of ten bases.
std::unique_ptr<BAMRead> named(const char* name, int flag = 0)
{
    bam1_t b{};
    // Ten matched bases: length 10 above the four operation bits, operation 0 for M.
    const uint32_t cigar = 10u << 4;
    const std::string seq(10, 'A'), qual(10, 30);
    EXPECT_EQ(bam_build(&b, name, int(std::strlen(name)), flag, 0, 100, 110, 60, 1, &cigar, 0, 300, 0, 10,
                        seq.c_str(), qual.c_str(), 0, nullptr),
              0);
    auto r = std::make_unique<BAMRead>(&b, nullptr, 0);
    std::free(b.data);
    return r;
}

// Both kinds of set, fresh, for the behaviour they share.
std::vector<std::unique_ptr<StringSetBase>> bothSets(const TempDir& dir)
{
    std::vector<std::unique_ptr<StringSetBase>> sets;
    sets.push_back(std::make_unique<StringHashSet>());
    // The database lies inside dir, so the TempDir must outlive the returned sets.
    sets.push_back(std::make_unique<StringMdbSet>(dir.file("s.db").c_str(), "w", kMap));
    return sets;
}

} // namespace

// Runs the same steps on both kinds of set. They may differ only where LMDB can't hold a key, and
// the mdb variable selects the expected answer there.
TEST(StringSets, InsertLoadAndContains)
{
    TempDir dir;
    // Trimmed names, comment lines skipped, the empty line kept as the empty
    // name, a 70,000-byte line read as two pieces.
    const std::string longLine(70000, 'x');
    // The comment test looks at the line before trimming, so " #x" becomes the name #x while "#
    // comment" is skipped. The second read1 loses its carriage return and is a duplicate.
    writeFile(dir.file("names.txt"), "  read1  \n# comment\n\n #x\nread1\r\n" + longLine + "\n");
    for (auto& set : bothSets(dir)) {
        const bool mdb = dynamic_cast<StringMdbSet*>(set.get()) != nullptr;
        SCOPED_TRACE(mdb ? "mdb" : "hash");
        EXPECT_TRUE(set->insert("r2"));
        // Inserting a name again also returns true, so the result doesn't tell whether the name
        // was new; only the size shows that.
        EXPECT_TRUE(set->insert("r2"));
        EXPECT_EQ(set->size(), 1u);
        // Loading adds to the set: r2 from above is still counted in the sizes below.
        ASSERT_TRUE(set->load(dir.file("names.txt").c_str()));
        EXPECT_TRUE(set->contains("read1"));
        EXPECT_TRUE(set->contains("#x"));
        EXPECT_FALSE(set->contains("# comment"));
        // Lookups are exact: neither a prefix nor a different letter case matches.
        EXPECT_FALSE(set->contains("read"));
        EXPECT_FALSE(set->contains("READ1"));
        // LMDB holds neither the empty key nor keys over its 511-byte limit:
        // they are skipped and read as absent.
        EXPECT_EQ(set->contains(""), !mdb);
        // The long line splits as 65535 + 4465 = 70000 bytes, and each piece is a name of its own.
        EXPECT_EQ(set->contains(std::string(65535, 'x').c_str()), !mdb);
        EXPECT_EQ(set->contains(std::string(4465, 'x').c_str()), !mdb);
        // The hash set holds r2, read1, #x, the empty name and the two long pieces, which is 6.
        // The database set keeps only the first three.
        EXPECT_EQ(set->size(), mdb ? 3u : 6u);
        // A file that can't be opened gives false rather than an exception, unlike a failure while
        // reading.
        EXPECT_FALSE(set->load(dir.file("missing.txt").c_str()));
    }
}

TEST(StringSets, HashSetTakesNamesLongerThanABlock)
{
    StringHashSet set;
    // Ten bytes more than a pool block, so this name can't fit into an ordinary one.
    const std::string huge(StringHashSet::block_size + 10, 'n');
    // Short names go in on both sides of the long one, to show that storing it harms neither what
    // is already there nor what follows. The repeated long name must not be counted again.
    set.insert("before");
    set.insert(huge.c_str());
    set.insert(huge.c_str());
    set.insert("after");
    EXPECT_EQ(set.size(), 3u);
    for (const char* n : {"before", huge.c_str(), "after"}) EXPECT_TRUE(set.contains(n));
}

TEST(StringSets, HashSetGrowsAndKeepsEveryName)
{
    // Enough names for many table doublings and several pool blocks.
    StringHashSet set;
    // The number makes each name unique, and the 0 to 6 trailing slashes vary the length so that
    // names don't line up evenly in storage.
    const int n = 200000;
    auto name = [](int i) { return "SRR0001." + std::to_string(i) + std::string(size_t(i % 7), '/'); };
    for (int i = 0; i < n; ++i) set.insert(name(i).c_str());
    // Half of the names again, after the table has grown: each must be found where it now lies, or
    // the size would pass n.
    for (int i = 0; i < n; i += 2) set.insert(name(i).c_str());
    EXPECT_EQ(set.size(), uint64_t(n));
    int found = 0, stray = 0;
    for (int i = 0; i < n; ++i) found += set.contains(name(i).c_str());
    // Numbers from n up to 2n were never inserted, so any hit is a false match.
    for (int i = n; i < 2 * n; ++i) stray += set.contains(name(i).c_str());
    EXPECT_EQ(found, n);
    EXPECT_EQ(stray, 0);
}

// Opening succeeds here and the first read fails. That must throw and not look like an empty or
// fully read file.
TEST(StringSets, ReadErrorFailsTheLoad)
{
    TempDir dir;
    // A directory opens but cannot be read.
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
    StringHashSet set;
    try {
        set.load(dir.file("d").c_str());
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        // Searches for the part with path and line number, leaving room for other text around it.
        EXPECT_NE(std::string(e.what()).find("Failed to read file " + dir.file("d") + " at line 1"), std::string::npos)
            << e.what();
    }
}

// Checks the file format from both sides: LMDB's own tool lists what the set wrote, and the set
// reads what LMDB's own tool made.
TEST(StringSets, MdbFileIsWhatTheDumpToolsSee)
{
    if (!testutil::haveTool("mdb_dump") || !testutil::haveTool("mdb_load")) GTEST_SKIP() << "no lmdb-utils";
    TempDir dir;
    const std::string db = dir.file("dups.db");
    // Names past the 10 MiB map: the set grows and keeps all of them.
    const int n = 120000;
    // About 90 bytes a name. The 120000 names come to 10,808,890 bytes, more than the 10,485,760
    // of the starting map even before LMDB's own overhead.
    auto name = [](int i) { return "read_" + std::to_string(i) + std::string(80, 'a' + i % 26); };
    size_t grownTo = 0;
    {
        // The inner scope closes the set before the file is examined and dumped from outside.
        StringMdbSet set(db.c_str(), "w", kMap);
        for (int i = 0; i < n; ++i) set.insert(name(i).c_str());
        EXPECT_EQ(set.size(), uint64_t(n));
        // Taken while the set is still open and kept outside the scope for the comparison below.
        grownTo = set.mapSize();
    }
    EXPECT_GT(grownTo, kMap);
    struct stat st{};
    ASSERT_EQ(::stat((db + "-lock").c_str(), &st), -1) << "no lock file is made";

    int status = 0;
    // The dump begins with a header whose contents don't matter here; sed keeps the lines from
    // HEADER=END to DATA=END, both markers included.
    const std::string dump = testutil::run("mdb_dump -n -p " + testutil::shq(db) + " | sed -n '/^HEADER=END/,/^DATA=END/p'", &status);
    ASSERT_EQ(status, 0);
    std::set<std::string> listed;
    std::vector<std::string> lines;
    size_t at = 0;
    // Splits at newlines. The first line is then the HEADER=END marker and the first key is at
    // index 1.
    for (size_t nl; (nl = dump.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(dump.substr(at, nl - at));
    // Key and value lines alternate between the markers; values are empty.
    for (size_t i = 1; i + 1 < lines.size(); i += 2) {
        // mdb_dump puts one space before each key and value, so it is cut from the key, and an
        // empty value appears as a single space.
        listed.insert(lines[i].substr(1));
        EXPECT_EQ(lines[i + 1], " ");
    }
    // A std::set removes repeats, so reaching n shows that each name was written and none replaced
    // another.
    EXPECT_EQ(listed.size(), size_t(n));
    EXPECT_TRUE(listed.count(name(0)) && listed.count(name(n - 1)));

    // A file made by mdb_load reads back through the set.
    const std::string loaded = dir.file("loaded.db");
    // With -T the input is plain lines, key and value in turn; the empty lines are the empty
    // values.
    writeFile(dir.file("kv.txt"), "alpha\n\nbeta\n\n");
    testutil::run("mdb_load -n -T -f " + testutil::shq(dir.file("kv.txt")) + " " + testutil::shq(loaded), &status);
    ASSERT_EQ(status, 0);
    StringMdbSet back(loaded.c_str(), "r", kMap);
    EXPECT_TRUE(back.contains("alpha") && back.contains("beta"));
    EXPECT_FALSE(back.contains("gamma"));
    EXPECT_EQ(back.size(), 2u);
    // Read-only sets refuse inserts.
    testing::internal::CaptureStderr();
    // The refusal comes from LMDB when a write transaction is begun, before any key is stored, and
    // the failing call is named on stderr.
    EXPECT_THROW(back.insert("gamma"), RuntimeError);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mdb_txn_begin(env, NULL, 0, &txn): "), std::string::npos);
}

// Opening for reading must not create the file. The exception has a fixed text, while the failed
// call and the system's reason go to stderr, so both places are checked.
TEST(StringSets, MissingDatabaseThrows)
{
    TempDir dir;
    testing::internal::CaptureStderr();
    try {
        StringMdbSet set(dir.file("none.db").c_str(), "r", kMap);
        FAIL() << "opened";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "mdb failed");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Searched for rather than compared, since the message has text before this part that the test
    // leaves open.
    EXPECT_NE(err.find(": mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): No "
                       "such file or directory\n"),
              std::string::npos)
        << err;
}

// Sends eight named reads through each filter and records which come back and which of those carry
// the duplicate flag. The lists are compared as joined text, so order counts too.
TEST(ReadNameFilter, KeepsDropsAndMarks)
{
    TempDir dir;
    writeFile(dir.file("names.txt"), "t1\nt2\n");
    {
        // Closed by the inner scope before any filter opens the same file.
        StringMdbSet db(dir.file("dups.db").c_str(), "w", kMap);
        db.insert("d1");
    }
    const std::string txt = dir.file("names.txt"), db = dir.file("dups.db");
    struct Case {
        std::string params;
        std::string kept;   // names kept, in order of the reads r1 r2 a b r1/1 t1 t2 d1
        std::string marked; // names kept with the duplicate flag
    };
    // Groups split by a semicolon must all keep a read: a;b with the second excluded leaves only
    // a. include=TRUE wins over exclude=true, and include=false leaves exclusion in force.
    // mark_dup acts by being present, so even mark_dup=0 keeps an excluded read and flags it.
    // Names are compared whole, so r1/1 isn't r1. One file list may mix text files and databases.
    const Case cases[] = {
        {"read_name=r1|r2", "r1 r2", ""},
        {"read_name=r1,exclude=true", "r2 a b r1/1 t1 t2 d1", ""},
        {"read_name=r1,exclude=true,mark_dup=0", "r1 r2 a b r1/1 t1 t2 d1", "r1"},
        {"read_name=a;read_name=b,exclude=true", "a", ""},
        {"read_name=a,include=false,exclude=true", "r1 r2 b r1/1 t1 t2 d1", ""},
        {"read_name=a,include=TRUE,exclude=true", "a", ""},
        {"read_name_file=" + txt + "|" + db, "t1 t2 d1", ""},
        {"read_name_file=" + txt + "|" + db + ",exclude=true,mark_dup", "r1 r2 a b r1/1 t1 t2 d1", "t1 t2 d1"},
    };
    // The order fixes the order of names in the kept and marked strings above.
    const char* names[] = {"r1", "r2", "a", "b", "r1/1", "t1", "t2", "d1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        filtertest::Created made = filtertest::create("ReadNameFilter", c.params.c_str());
        ASSERT_NE(made.filter, nullptr) << made.err;
        // Clones share the sets and outlive nothing.
        std::unique_ptr<ReadFilter> f(made.filter->clone(nullptr));
        std::string kept, marked;
        for (const char* n : names) {
            // A fresh read for each pass, because marking changes the read itself and would carry
            // over into the next case.
            auto r = named(n);
            Read* out = f->filter(r.get());
            if (!out) continue;
            EXPECT_EQ(out, r.get());
            if (!kept.empty()) kept += ' ';
            kept += n;
            if (out->flag & BAM_FDUP) {
                // The flag is held twice, in the read and in its BAM record, and marking has to
                // set both or they would disagree.
                EXPECT_TRUE(static_cast<BAMRead*>(out)->bam.flag & BAM_FDUP);
                if (!marked.empty()) marked += ' ';
                marked += n;
            }
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(marked, c.marked);
    }
}

// These faults print one line beginning with Error: and return no filter. A database that can't be
// opened is different and is checked after the loop.
TEST(ReadNameFilter, RejectedParameters)
{
    struct Case {
        const char* params;
        const char* err;
    };
    const Case cases[] = {
        {"include=yes,read_name=a", "Error: ReadNameFilter: Invalid include value yes\n"},
        {"read_name=", "Error: ReadNameFilter: Empty read_name param\n"},
        {"read_name=a,colour=red", "Error: ReadNameFilter: Unknown option colour\n"},
        {"read_name_file=/nonexistent/n.txt",
         "Error: ReadNameFilter: Failed to open file /nonexistent/n.txt, No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        filtertest::Created made = filtertest::create("ReadNameFilter", c.params);
        EXPECT_EQ(made.filter, nullptr);
        EXPECT_EQ(made.err, c.err);
    }
    // Here the exception leaves the builder, so the test opens the capture itself; the create
    // helper would be left without closing its own. The path ending in .db is treated as a
    // database although no such file exists, so the name alone decides.
    testing::internal::CaptureStderr();
    EXPECT_THROW(findReadFilterBuilder("ReadNameFilter")->create("ReadNameFilter", "read_name_file=/nonexistent/n.db"),
                 RuntimeError);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mdb_env_open"), std::string::npos);
}
