// The algo contract, the registry, option tables, help topics and the
// traversal list, contiguity and piece rules.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "TestUtil.h"
#include "algo/core/Algo.h"
#include "driver/HelpTopics.h"
#include "algo/core/OptionSet.h"
#include "algo/core/Traversal.h"
#include "base/Error.h"
#include "readdata/io/ShardPart.h"
#include "readdata/ref/IntervalList.h"

namespace fs = std::filesystem;

namespace {

// Supports only what the base allows: traversal.
class Plain : public Algo {
public:
    using Algo::Algo;
    // The result handed in is owned by merge, so it is deleted even though there is nothing to
    // combine.
    void merge(const Shard&, Result* r) override { delete r; }
    // No test here walks reads through this algo; the temporary file test builds its own engine
    // instead.
    Engine* newEngine(const AlgoContext&) override { return nullptr; }
};
// Registration happens at namespace scope, so createAlgo can find the name before any test body
// runs.
PEL_REGISTER_ALGO(Plain, "Plain", "");

class Hidden : public Plain {
public:
    using Plain::Plain;
};
// The third argument is what differs from Plain; the registry test expects this name to be absent
// from listAlgos.
PEL_REGISTER_ALGO(Hidden, "Hidden", "_hidden");

// The callback must not throw or capture standard error itself: googletest allows one capture at a
// time, and an exception would leave this one open for the next caller.
std::string capture(const std::function<void()>& f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// usage() prints to a FILE, so the text goes through an unnamed temporary file. The position after
// writing is its length, which is why ftell must come before rewind. The heading is passed through
// "%s" because usage() takes a format.
std::string usageOf(const OptionSpec* table, const char* heading)
{
    OptionSet set(table);
    FILE* mem = tmpfile();
    set.usage(mem, heading ? "%s" : nullptr, heading);
    std::string out(static_cast<size_t>(ftell(mem)), '\0');
    rewind(mem);
    EXPECT_EQ(fread(out.data(), 1, out.size(), mem), out.size());
    fclose(mem);
    return out;
}

// "  -r, --reference" is 17 characters, so 7 spaces bring its help to column 24. "
// --interval_padding" fills all 24 and leaves no gap, so its help moves to the next line. A row
// with null help is not printed.
TEST(OptionSet, UsageAlignsHelpAtColumn24)
{
    const OptionSpec rows[] = {
        {"reference", 1, 'r', "Reference file (FASTA)"},
        {"hidden", 0, 0, nullptr},
        {"interval_padding", 1, 0, "Amount to pad all intervals"},
        {"two", 0, 0, "first line\nsecond line"},
        {nullptr, 0, 0, nullptr},
    };
    EXPECT_EQ(usageOf(rows, "Options:\n"), "Options:\n"
                                           "  -r, --reference       Reference file (FASTA)\n"
                                           "      --interval_padding\n"
                                           "                        Amount to pad all intervals\n"
                                           "      --two             first line\n"
                                           "                        second line\n");
    // A table with only hidden rows still prints its heading, whereas one with no rows at all
    // prints nothing.
    const OptionSpec hiddenOnly[] = {{"secret", 0, 0, nullptr}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(usageOf(hiddenOnly, "Options:\n"), "Options:\n");
    const OptionSpec empty[] = {{nullptr, 0, 0, nullptr}};
    EXPECT_EQ(usageOf(empty, "Options:\n"), "");
}

TEST(OptionSet, ParseReturnsLettersAndRowIndexes)
{
    const OptionSpec rows[] = {{"alpha", 1, 'a', "A"}, {"beta", 0, 0, "B"}, {nullptr, 0, 0, nullptr}};
    OptionSet set(rows);
    // The arguments are writable arrays because argv is an array of char*, which string literals
    // do not convert to.
    char w0[] = "x", w1[] = "--beta", w2[] = "-a", w3[] = "1", w4[] = "--gamma";
    char* argv[] = {w0, w1, w2, w3, w4, nullptr};
    int index = -1;
    // beta has no short letter, so parse returns 0 and the row number arrives through index. alpha
    // has one and is reported by it.
    EXPECT_EQ(set.parse(5, argv, &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(set.parse(5, argv, &index), 'a');
    EXPECT_STREQ(optarg, "1");
    // Silences getopt's own message for the unknown option. It is a process-wide variable, hence
    // the reset at the end of the test.
    opterr = 0;
    EXPECT_EQ(set.parse(5, argv, &index), '?'); // --gamma: not yet a row

    // A row added after parsing restarts at the first argument.
    set.add(OptionSpec{"gamma", 0, 'g', "G"});
    EXPECT_EQ(set.parse(5, argv, &index), 0);
    EXPECT_EQ(set.parse(5, argv, &index), 'a');
    EXPECT_EQ(set.parse(5, argv, &index), 'g');
    EXPECT_EQ(set.parse(5, argv, &index), -1);
    opterr = 1;
}

// modes acts as a set of bits: the sharded mode is refused under 1 and accepted under 3. A mode
// number outside the known ones gets a message of its own.
TEST(Algo, ModeCheckNamesTheMode)
{
    struct Case {
        int mode;
        uint32_t modes;
        const char* message; // null: accepted
    };
    const Case cases[] = {
        {kModeTraversal, 1, nullptr},
        {kModeSharded, 1, "Algo Plain does not support sharded traversal mode"},
        {kModeNonTraversal, 1, "Algo Plain does not support non-traversal mode"},
        {kModeSharded, 3, nullptr},
        {7, 1, "Algo Plain unknown mode 7"},
    };
    for (const Case& c : cases) {
        AlgoContext ctx;
        ctx.mode = c.mode;
        char name[] = "Plain";
        char* argv[] = {name, nullptr};
        std::unique_ptr<Algo> algo(createAlgo(ctx, 1, argv));
        ASSERT_TRUE(algo);
        // Must be set between creation and init(), since init() is where the mode is checked
        // against it.
        algo->modes = c.modes;
        if (!c.message) {
            EXPECT_NO_THROW(algo->init());
            continue;
        }
        try {
            algo->init();
            ADD_FAILURE() << "accepted mode " << c.mode;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(Algo::Result().size(), 1024);
}

TEST(Algo, RegistryListsAndHelp)
{
    std::vector<std::string> names = listAlgos();
    EXPECT_NE(std::find(names.begin(), names.end(), "Plain"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Hidden"), names.end());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    char topic[] = "algo", nope[] = "Nope", plain[] = "Plain";
    char* argv[] = {topic, nope, plain, nullptr};
    // The exact match also shows that the known algo named after the unknown one adds nothing to
    // standard error.
    EXPECT_EQ(capture([&] { printAlgoHelp(3, argv); }), "Unknown algo Nope\n");

    AlgoContext ctx;
    std::unique_ptr<Algo> none;
    // Skipping the topic word makes the unknown name the first argument, which is where createAlgo
    // looks for the algo.
    EXPECT_EQ(capture([&] { none.reset(createAlgo(ctx, 1, argv + 1)); }), "Unknown algo Nope\n");
    EXPECT_FALSE(none);
}

TEST(Algo, TemporaryFilesAreUniqueInTheJobDirectory)
{
    // mkdtemp replaces the X characters in place, so this has to be an array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/pel_tempfile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The 7 is the length of ".vcf.gz", the suffix to keep at the end. The output's own folder
    // "out/" is dropped, giving calls_XXXXXX.vcf.gz in the job directory.
    const std::string a = Algo::tempfile(dir, "out/calls.vcf.gz", 7);
    const std::string b = Algo::tempfile(dir, "out/calls.vcf.gz", 7);
    EXPECT_NE(a, b);
    for (const std::string& f : {a, b}) {
        EXPECT_TRUE(fs::exists(f)) << f;
        EXPECT_EQ(f.rfind(dir + "/calls_", 0), 0u) << f;
        EXPECT_EQ(f.size(), dir.size() + std::strlen("/calls_XXXXXX.vcf.gz"));
        EXPECT_EQ(f.substr(f.size() - 7), ".vcf.gz");
    }
    // Taking the 7 suffix characters off ".vcf.gz" leaves no base name to build on, which is
    // refused.
    EXPECT_THROW(Algo::tempfile(dir, "a/.vcf.gz", 7), InvalidArgument);

    // Without a job directory, or when it cannot take the file, a new file
    // beside the output: a user's file of the bare name stays untouched.
    const std::string out = dir + "/calls.vcf.gz";
    testutil::writeFile(out, "user data");
    for (const std::string& jobDir : {std::string(), dir + "/missing"}) {
        const std::string t = Algo::tempfile(jobDir, out, 7);
        EXPECT_NE(t, out);
        EXPECT_EQ(t.rfind(dir + "/calls_", 0), 0u) << t;
        // The 7 extra characters are the underscore and the six random ones.
        EXPECT_EQ(t.size(), out.size() + 7);
        EXPECT_TRUE(fs::exists(t)) << t;
    }
    EXPECT_EQ(testutil::readFile(out), "user data");
    // With no job directory and no folder for the output either, there is no place left to fall
    // back to, so the call throws.
    EXPECT_THROW(Algo::tempfile("", dir + "/missing/calls.vcf.gz", 7), RuntimeError);

    // Per-shard names carry the shard number before the suffix.
    AlgoContext algoCtx, walkerCtx;
    // The temporary directory comes from the algo's context and the shard from the engine's. Both
    // are changed below after construction and the changes take effect, so the two contexts must
    // outlive the algo and the engine.
    char name[] = "Plain";
    char* argv[] = {name, nullptr};
    Plain algo(algoCtx, 1, argv);
    walkerCtx.shard.seq = 12;
    struct E : Algo::Engine {
        using Engine::Engine;
        void exec(uint32_t, uint32_t) override {}
        Algo::Result* done() override { return nullptr; }
    } engine(walkerCtx, &algo);
    // algoCtx.tempDir is still empty at this point, so the file lands beside the output; setting
    // it afterwards moves the next one to the job directory.
    const std::string beside = engine.tempfile(dir + "/calls.vcf.gz", 7);
    EXPECT_EQ(beside.rfind(dir + "/calls_12_", 0), 0u) << beside;
    EXPECT_EQ(beside.size(), dir.size() + std::strlen("/calls_12_XXXXXX.vcf.gz"));
    algoCtx.tempDir = dir;
    const std::string part = engine.tempfile("calls.vcf.gz", 7);
    EXPECT_EQ(part.rfind(dir + "/calls_12_", 0), 0u) << part;

    // A shard's part in memory is named in messages by the output and the
    // shard's place, as no file exists; once it spills, by its file, named
    // like the shard's temporary files.
    walkerCtx.shard.contig = "chr2";
    // Shard positions are 0-based and half-open, so 100 to 300 is shown as 101-300 in the part's
    // name.
    walkerCtx.shard.start = 100;
    walkerCtx.shard.end = 300;
    std::shared_ptr<ShardPart> shardPart = engine.newPart("out.bam", 0);
    EXPECT_EQ(shardPart->name(), "out.bam's part for shard 12 (chr2:101-300) in memory");
    // With no memory allowed, opening the part for writing makes it spill to a file. The budget is
    // set through a static call, so it is put back right after the write to keep it from other
    // parts.
    ShardPart::setMemoryBudget(0);
    {
        std::unique_ptr<IOHandle> out(ShardPart::openWrite(shardPart));
        EXPECT_EQ(out->close(), 0);
    }
    ShardPart::setMemoryBudget(-1);
    EXPECT_FALSE(shardPart->inMemory());
    // The suffix length given to newPart was 0, so the shard number follows the whole name,
    // "out.bam_12_", and not the part before ".bam".
    EXPECT_EQ(shardPart->name().rfind(dir + "/out.bam_12_", 0), 0u) << shardPart->name();
    EXPECT_TRUE(fs::exists(shardPart->name()));
    shardPart->remove();
    fs::remove_all(dir);
}

TEST(HelpTopics, ListedInByteOrderAndUnknownTopicsFail)
{
    registerDriverHelpTopics();
    // A topic that starts with an underscore is left out of the plain list. In the full list it
    // comes first, since '_' sorts before the lower-case letters.
    registerHelpTopic("_secret", [](int, char**) {});
    EXPECT_EQ(listHelpTopics(false),
              (std::vector<std::string>{"algo", "cram_read_options", "cram_write_options", "read_filter", "read_flag_bits"}));
    EXPECT_EQ(listHelpTopics(true).front(), "_secret");
    char word[] = "nothing";
    char* argv[] = {word, nullptr};
    int status = 0;
    const std::string err = capture([&] { status = printHelpTopic(1, argv); });
    EXPECT_EQ(status, 1);
    // Only the start of the message is fixed here; whatever follows may grow, as long as it does
    // not reveal the hidden topic.
    EXPECT_EQ(err.rfind("Unknown --help nothing\n\nFor algo or other help information, type\n  driver --help algo\n", 0), 0u);
    EXPECT_EQ(err.find("_secret"), std::string::npos);
}

// ---- traversal list, contiguity and pieces ----

const std::vector<Contig> kContigs = {{"chr1", 0, 10000}, {"chr2", 0, 5000}, {"chr3", 0, 3000}, {kNoCoor, 0, 0}};

LocusMap shards(const char* text)
{
    // parseShardList takes a writable buffer, so it works on a copy of the literal.
    std::string copy = text;
    LocusMap map;
    EXPECT_TRUE(parseShardList(copy.data(), map));
    // The loci point at the map's keys; the map is returned by move.
    mergeLocusMap(map);
    return map;
}

TEST(Traversal, WholeContigsEndWithReadsWithoutCoordinates)
{
    std::vector<Locus> list = buildTraversalList(kContigs, nullptr);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_STREQ(list[3].contig, kNoCoor);
    EXPECT_EQ(list[1].end, 5000u);

    IntervalList intervals;
    // The list is given out of order on purpose: the result follows the contig table, chr1 before
    // chr3. With intervals there is also no entry for reads without coordinates, hence two
    // entries.
    ASSERT_TRUE(intervals.parse("chr3:1-10,chrX:1-5,chr1:9001-12000"));
    std::vector<Locus> got;
    const std::string err = capture([&] { got = buildTraversalList(kContigs, &intervals); });
    EXPECT_EQ(err, "Unknown contig chrX, ignored\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].contig, kContigs[0].name); // the table's own text
    EXPECT_EQ(got[0].end, 10000u);              // clipped
    EXPECT_STREQ(got[1].contig, "chr3");
}

// Crossing to another contig counts as contiguous only from the last base of one to the first base
// of the next in the table. chr1:9001-9999 misses base 10000, and going from chr1 to chr3 leaves
// out chr2 unless a shard covers it whole.
TEST(Traversal, ShardsMustFormOneStretch)
{
    struct Case {
        const char* shards;
        const char* message; // null: contiguous
    };
    const Case cases[] = {
        {"chr1:1-1000,chr1:1001-2000", nullptr}, // touching loci merge
        {"chr1:1-1000,chr1:2001-3000", "Discontinuity between shard chr1:1-1000 and chr1:2001-3000\n"},
        {"chr1:9001-10000,chr2:1-100", nullptr},
        {"chr1:9001-10000,chr3:1-100", "Discontinuity between shard chr1:9001-10000 and chr3:1-100\n"},
        {"chr1:9001-9999,chr2:1-100", "Discontinuity between shard chr1:9001-9999 and chr2:1-100\n"},
        {"chr2:101-200", nullptr},
        {"chr1:9001-10000,chr2,chr3:1-10", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shards);
        std::string message;
        const bool ok = checkShardContiguity(kContigs, shards(c.shards), message);
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message) {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(Traversal, PiecesAreTheEntriesInsideTheShards)
{
    IntervalList intervals;
    ASSERT_TRUE(intervals.parse("chr1:1-100,chr1:5001-6000,chr2:1-4000"));
    const std::vector<Locus> list = buildTraversalList(kContigs, &intervals);
    uint64_t bases = 0;
    const std::vector<Shard> all = makePieces(list, {}, bases);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(bases, 100u + 1000u + 4000u);

    // chr1:5501-10000 meets chr1:5001-6000 in bases 5501 to 6000, which is 5500 to 6000 when
    // 0-based, or 500 bases. chr2 is cut to its first 2000. unit keeps the entry's index in the
    // full list, so it starts at 1 here.
    const std::vector<Shard> cut = makePieces(list, shards("chr1:5501-10000,chr2:1-2000"), bases);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].unit, 1); // unit 0 lies outside the shards
    EXPECT_EQ(cut[0].start, 5500u);
    EXPECT_EQ(cut[0].end, 6000u);
    EXPECT_EQ(cut[1].unit, 2);
    EXPECT_EQ(cut[1].end, 2000u);
    // The total is set anew by each call and not added to: the 5100 bases of the first call are
    // gone.
    EXPECT_EQ(bases, 500u + 2000u);
}

} // namespace
