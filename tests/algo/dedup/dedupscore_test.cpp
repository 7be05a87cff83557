// The read measures of duplicate marking, the score-line format and its
// parser, the lines a step writes, and the mate lookup over parsed lines.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DedupFixtures.h"
#include "TestUtil.h"
#include "algo/dedup/DedupScore.h"
#include "base/Error.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSortBuffer.h"

using namespace deduptest;

namespace {

// Positions are 0-based. A forward read's 5' end is its start minus the leading soft clips, so
// 3S10M at 100 gives 97. A reverse read's is its last aligned base plus the trailing soft clips,
// so 10M5S gives 100 + 10 - 1 + 5 = 114. Hard clips add nothing on either strand, and with clip
// false the aligned ends 100 and 109 stand.
TEST(DedupMeasures, FivePrimePositionTable)
{
    struct Case {
        const char* cigar;
        int flag;
        bool clip;
        int32_t want;
    } cases[] = {
        {"10M", 0, true, 100},
        {"3S10M", 0, true, 97},
        {"2H3S10M", 0, true, 97},
        {"3S10M", 0, false, 100},
        {"10M5S", 0x10, true, 114},     // end 110, last base 109, plus 5
        {"10M5S3H", 0x10, true, 114},
        {"10M5S", 0x10, false, 109},
        {"3S10M", 0x10, true, 109},     // leading clips do not count on the reverse strand
    };
    for (const Case& c : cases) {
        auto r = makeRead("r", 0, 100, c.cigar, c.flag);
        EXPECT_EQ(readFivePrime(r->read, c.clip), c.want) << c.cigar << " flag " << c.flag;
    }
    // A reverse read ending at 1000 with 5 trailing soft clips.
    auto r = makeRead("r", 0, 900, "100M5S", 0x10);
    // The last aligned base is 900 + 100 - 1 = 999, and the five clipped bases carry the 5' end to
    // 1004.
    EXPECT_EQ(readFivePrime(r->read, true), 1004);
}

// The score is the sum of the base qualities from 15 to 127; values outside that range add
// nothing. In the mixed row only 40 and 127 count, giving 167. The lengths 17, 20 and 33 are not
// multiples of 16, so a block-wise sum has a remainder to handle too.
TEST(DedupMeasures, ScoreTable)
{
    struct Case {
        std::vector<int> quals;
        int32_t want;
    } cases[] = {
        {std::vector<int>(20, 14), 0},
        {std::vector<int>(20, 30), 600},
        {std::vector<int>(17, 15), 255},
        {std::vector<int>(33, 255), 0}, // absent qualities, in full blocks and in the tail
        {{40, 200, 128, 127, 14}, 167},
        {{}, 0},
    };
    for (const Case& c : cases) {
        auto r = makeRead("r", 0, 100, std::to_string(c.quals.size()) + "M", 0);
        r->quals.assign(c.quals.begin(), c.quals.end());
        // The assign above can move the vector's storage, so the read's pointer and length must be
        // set again before scoring.
        r->read.quals = r->quals.data();
        r->read.l_qseq = int32_t(c.quals.size());
        EXPECT_EQ(readScore(r->read), c.want) << c.quals.size() << " bases";
    }
    auto bare = makeRead("r", 0, 100, "10M", 0);
    // A read may have bases but no quality array at all; that scores 0 and must not be
    // dereferenced.
    bare->read.quals = nullptr;
    EXPECT_EQ(readScore(bare->read), 0);
}

TEST(DedupMeasures, FlagsWordAndNameHash)
{
    // The validity value sits above the 16 flag bits: 2 << 16 joined with 0x63 is 0x20063. This
    // lets a single mask, such as the 0x20B04 used below, test flags and validity together.
    auto r = makeRead("r", 0, 100, "10M", 0x63);
    r->read.validity = 2;
    EXPECT_EQ(readFlagsWord(r->read), 0x20063u);
    EXPECT_EQ(readNameHash(""), 0u);
    // Each step multiplies the hash by 131 and adds the next character, starting from 0: 97 * 131
    // + 98 = 12805 for "ab".
    EXPECT_EQ(readNameHash("ab"), uint32_t('a') * 131u + uint32_t('b'));
    // Bytes above 127 count as negative characters.
    EXPECT_EQ(readNameHash("\xff"), uint32_t(-1));
}

// A valid text is five decimal int32 fields, each closed by a semicolon, then the name. The fifth
// semicolon is required even though the name may be empty. A plus sign, an empty number, a lone
// minus and a value outside the int32 range are all refused.
TEST(DedupScoreLine, ParserTable)
{
    struct Case {
        const char* text;
        bool ok;
        ScoreInfo want;
        const char* name;
    } cases[] = {
        {"12;-3;40;99;2;name", true, {12, -3, 40, 99, 2}, "name"},
        {"12;100;40;99;2;", true, {12, 100, 40, 99, 2}, ""},
        {"-2147483648;2147483647;0;0;0;n", true, {INT32_MIN, INT32_MAX, 0, 0, 0}, "n"},
        {"12;100;40;99;2", false, {}, nullptr},
        {"12;1x0;40;99;2;n", false, {}, nullptr},
        {"12;+100;40;99;2;n", false, {}, nullptr},
        {";100;40;99;2;n", false, {}, nullptr},
        {"-;100;40;99;2;n", false, {}, nullptr},
        {"2147483648;0;0;0;0;n", false, {}, nullptr},
        {"99999999999999999999;0;0;0;0;n", false, {}, nullptr},
        {"", false, {}, nullptr},
    };
    for (const Case& c : cases) {
        ScoreInfo info;
        const char* name = nullptr;
        ASSERT_EQ(parseScoreInfo(c.text, info, &name), c.ok) << c.text;
        // After a refusal neither info nor name is looked at, so callers can't rely on what they
        // hold then.
        if (!c.ok) continue;
        EXPECT_EQ(info.fivePrime, c.want.fivePrime) << c.text;
        EXPECT_EQ(info.end, c.want.end) << c.text;
        EXPECT_EQ(info.score, c.want.score) << c.text;
        EXPECT_EQ(info.flags, c.want.flags) << c.text;
        EXPECT_EQ(info.order, c.want.order) << c.text;
        EXPECT_STREQ(name, c.name) << c.text;
    }
}

TEST(DedupScoreLine, LongNamesAreWrittenWhole)
{
    // Both strings are far longer than usual names, so a fixed-size line buffer would cut them.
    // The position 4000000000 is above INT32_MAX and must be printed as unsigned. It is written as
    // given, so any shift to 1-based positions has to happen before this call.
    const std::string contig(3000, 'c'), name(5000, 'n');
    std::string line;
    appendScoreLine(line, contig.c_str(), 4000000000u, {1, 2, 3, 4, 5}, name.c_str());
    EXPECT_EQ(line, contig + "\t4000000000\t*\t*\t*\t*\t*\t1;2;3;4;5;" + name + "\n");
}

// The lines of one step, in the order the sort buffer ran them.
struct StepOutput {
    testutil::TempDir dir{"pel_dedup"};
    std::vector<Contig> contigs;
    std::vector<std::string> names{"chrA", "chrB"};

    StepOutput()
    {
        // The name strings stay in the names member, so the pointers passed here remain valid as
        // long as that vector is left unchanged.
        for (const auto& n : names) contigs.push_back(Contig{n.c_str(), 0, 1000000});
    }
    // Sends one step's reads through writeScoreLines and a fresh sort buffer, then returns the
    // text of the run files. Several calls on one StepOutput are fine, as the reduction test does,
    // because buffer and scratch are local to the call.
    std::string run(const std::vector<Read*>& reads, uint32_t from, uint32_t to, uint32_t mask, DedupParams params,
                    bool noReduce)
    {
        VcfSortBuffer buf("LocusCollector", dir.file("score.vcf.gz"), dir.path(), 1 << 20);
        ScoreLineScratch scratch;
        writeScoreLines(contigs, from, to, reads, mask, params, buf, noReduce, scratch);
        buf.finish();
        std::string text;
        // The files are joined one after another and not merged, so exact text comparisons suit
        // only inputs small enough for a single run.
        for (const auto& [path, runs] : buf.runs()) text += testutil::readFile(path);
        removeRunFiles(buf.runs());
        return text;
    }
};

// With the reduction off, a read gets its line even when no other read shares its key, so tests of
// the other conditions can use single reads.
DedupParams noReduction()
{
    DedupParams p;
    p.score_info_reduce = 0;
    return p;
}

TEST(DedupScoreLines, MateDistanceThreshold)
{
    StepOutput out;
    ReadSet reads;
    // The limit is inclusive at 600 between the two starts: 1599 - 1000 = 599 is near and gets no
    // line, while 1601 - 1001 = 600 does in the next read.
    reads.add(makeRead("near", 0, 1000, "10M", 0x1 | 0x40, 0, 1599));
    reads.add(makeRead("far", 0, 1001, "10M", 0x1 | 0x40, 0, 1601));
    reads.add(makeRead("other", 0, 1002, "10M", 0x1 | 0x80 | 0x10, 1, 1002));
    // An unmapped mate placed at the read's own position.
    reads.add(makeRead("mateless", 0, 1003, "10M", 0x1 | 0x8, 0, 1003));
    // A far mate without a contig can be filed under no contig.
    reads.add(makeRead("nowhere", 0, 1004, "10M", 0x1, -1, 5000));
    // Not paired, masked, or outside [from, to).
    reads.add(makeRead("single", 0, 1005, "10M", 0, 0, 9000));
    // Of these flags only 0x100 is in the mask 0x20B04; 0x400 alone would not hide the read.
    reads.add(makeRead("masked", 0, 1006, "10M", 0x1 | 0x400 | 0x100, 0, 9000));
    reads.add(makeRead("late", 0, 2000, "10M", 0x1, 0, 9000));
    const std::string text = out.run(reads.list, 1000, 2000, 0x20B04, noReduction(), false);
    // Lines are filed at the mate's contig and 1-based start, so mate start 1601 becomes 1602. The
    // order is the 1-based place in the list, counting reads without a line: "far" is 2 and
    // "other" is 3. The score 300 is ten bases of quality 30, and "other", being reverse, has 5'
    // end 1002 + 10 - 1 = 1011.
    EXPECT_EQ(text, "chrA\t1602\t*\t*\t*\t*\t*\t1001;1011;300;65;2;far\n"
                    "chrB\t1003\t*\t*\t*\t*\t*\t1011;1012;300;145;3;other\n");
}

TEST(DedupScoreLines, ReductionKeepsOnlySharedKeys)
{
    StepOutput out;
    ReadSet reads;
    // Distinct 5' keys: different position, orientation or mate contig.
    reads.add(makeRead("a", 0, 1000, "10M", 0x1, 0, 5000));
    reads.add(makeRead("b", 0, 1001, "10M", 0x1, 0, 5000));
    // This differs from b only in the mate's strand bit, and d below only in the mate's contig;
    // either is enough for a separate key.
    reads.add(makeRead("c", 0, 1001, "10M", 0x1 | 0x20, 0, 5000));
    reads.add(makeRead("d", 0, 1001, "10M", 0x1, 1, 5000));
    DedupParams reduce;
    reduce.score_info_reduce = 1;
    EXPECT_EQ(out.run(reads.list, 0, 100000, 0x20B04, reduce, false), "");
    // In fixmate mode every read passing the other tests has its line.
    std::string all = out.run(reads.list, 0, 100000, 0x20B04, reduce, true);
    // The noReduce argument overrides score_info_reduce = 1, so all four lone keys are written.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4);
    // A second read sharing b's key gives both a line; a neighbour without a
    // line of its own (near mate) still counts as sharing.
    reads.add(makeRead("e", 0, 998, "3S10M", 0x1, 0, 5000));      // 5' 995: alone
    reads.add(makeRead("f", 0, 1004, "3S10M", 0x1, 0, 5000));     // 5' 1001 like b
    // The mate is only 7 bases away, so g gets no line, yet its 5' end 1003 - 3 = 1000 matches a's
    // and makes a's line necessary.
    reads.add(makeRead("g", 0, 1003, "3S10M", 0x1, 0, 1010)); // 5' 1000 like a, mate near
    // Only a, b and f remain: c, d and e still have keys of their own. The order of f is 6
    // although most reads before it were dropped, and its 13 bases of quality 30 score 390,
    // clipped ones included.
    EXPECT_EQ(out.run(reads.list, 0, 100000, 0x20B04, reduce, false),
              "chrA\t5001\t*\t*\t*\t*\t*\t1000;1010;300;1;1;a\n"
              "chrA\t5001\t*\t*\t*\t*\t*\t1001;1011;300;1;2;b\n"
              "chrA\t5001\t*\t*\t*\t*\t*\t1001;1014;390;1;6;f\n");
}

TEST(DedupScoreLines, FixmateMaskGivesUnmappedAndQcFailedReadsLines)
{
    StepOutput out;
    ReadSet reads;
    reads.add(makeRead("unmapped", 0, 1000, "10M", 0x1 | 0x4, 0, 5000));
    reads.add(makeRead("qcfail", 0, 1000, "10M", 0x1 | 0x200, 0, 5000));
    reads.add(makeRead("secondary", 0, 1000, "10M", 0x1 | 0x100, 0, 5000));
    // Each of the three reads hits one bit of this mask: 0x4, 0x200 or 0x100. The reduction is off
    // in both runs, so the mask alone explains the difference between them.
    EXPECT_EQ(out.run(reads.list, 0, 100000, 0x20B04, noReduction(), true), "");
    // 0x20900 is 0x20B04 without 0x4 and 0x200, while 0x100 stays and still excludes the secondary
    // read.
    const std::string text = out.run(reads.list, 0, 100000, 0x20900, noReduction(), true);
    EXPECT_NE(text.find(";unmapped\n"), std::string::npos);
    EXPECT_NE(text.find(";qcfail\n"), std::string::npos);
    EXPECT_EQ(text.find("secondary"), std::string::npos);
}

// Events parsed from score-file text lines (kept alive by the holder).
struct EventSet {
    std::vector<std::string> lines;
    std::vector<VCFCache::Event> events;
    std::vector<const VCFCache::Event*> pointers;
    void add(const std::string& line) { lines.push_back(line); }
    const std::vector<const VCFCache::Event*>& parse()
    {
        // The events get their final size before any address is taken, since growing the vector
        // later would leave the collected pointers dangling. Add all lines first, then parse; a
        // further call rebuilds both vectors.
        events.assign(lines.size(), VCFCache::Event{});
        pointers.clear();
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(events[i].parse(lines[i].data()), 0) << lines[i];
            pointers.push_back(&events[i]);
        }
        return pointers;
    }
};

TEST(MateInfoByVcf, LooksUpTheMateWithTheInvertedFirstOfPairBit)
{
    EventSet ev;
    // Written by the first-of-pair read of "p", filed at its mate's start 5000.
    ev.add("chrA\t5001\t*\t*\t*\t*\t*\t12;-3;40;65;2;p");
    // It shares contig, position, name and first-of-pair bit with the line above, so it is
    // dropped: size() is 2 and the lookup below returns 12, not 7.
    ev.add("chrA\t5001\t*\t*\t*\t*\t*\t7;8;9;65;1;p"); // same line key: the first stays
    ev.add("chrA\t5001\t*\t*\t*\t*\t*\t1;2;3;129;4;q");
    MateInfoByVcf info;
    info.reload(ev.parse(), nullptr);
    EXPECT_EQ(info.size(), 2u);
    // The line's flags 65 are 0x41, first of pair, so the second-of-pair read at 0-based 5000,
    // which is 5001 in the file, is the one that finds it.
    auto second = makeRead("p", 0, 5000, "10M", 0x1 | 0x80);
    const ScoreInfo* m = info.lookup(second->read);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->fivePrime, 12);
    EXPECT_EQ(m->end, -3);
    EXPECT_EQ(m->score, 40);
    EXPECT_EQ(m->order, 2);
    // The first-of-pair read itself, another position or another name: none.
    EXPECT_EQ(info.lookup(makeRead("p", 0, 5000, "10M", 0x1 | 0x40)->read), nullptr);
    EXPECT_EQ(info.lookup(makeRead("p", 0, 5001, "10M", 0x1 | 0x80)->read), nullptr);
    // The whole name has to match; sharing the beginning "p" is not enough.
    EXPECT_EQ(info.lookup(makeRead("pp", 0, 5000, "10M", 0x1 | 0x80)->read), nullptr);
    // The opposite direction: q's line has flags 129, or 0x81, so its first-of-pair mate finds it.
    ASSERT_NE(info.lookup(makeRead("q", 0, 5000, "10M", 0x1 | 0x40)->read), nullptr);
    info.clear();
    EXPECT_EQ(info.lookup(second->read), nullptr);
}

TEST(MateInfoByVcf, DamagedLinesRaiseTheFormatError)
{
    // The cases are a missing fifth semicolon, a letter inside a number and 4294967296, which is
    // 2^32 and would turn into 0 if cut to 32 bits.
    for (const char* col8 : {"12;100;40;99;2", "12;1x;40;99;2;n", "4294967296;0;0;0;0;n"}) {
        EventSet ev;
        // An intact line comes first, so the error must also be raised when only a later line is
        // damaged.
        ev.add("chrA\t11\t*\t*\t*\t*\t*\t1;2;3;4;5;fine");
        ev.add(std::string("chrA\t12\t*\t*\t*\t*\t*\t") + col8);
        MateInfoByVcf info;
        try {
            info.reload(ev.parse(), nullptr);
            ADD_FAILURE() << col8 << " accepted";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Dedup: score info fie is in incorrect format or corrupted");
        }
    }
}

TEST(MateInfoByVcf, ChunksParsedOnThePoolGiveEveryLine)
{
    EventSet ev;
    const int n = 45000; // three chunks
    // Three reads share each position, and the names carry 0 to 240 extra characters, so lines
    // differ in length. The first field holds i, which shows below whether a lookup reached its
    // own line.
    for (int i = 0; i < n; ++i)
        ev.add("chrA\t" + std::to_string(100 + i / 3) + "\t*\t*\t*\t*\t*\t" + std::to_string(i) + ";0;0;64;1;r" +
               std::to_string(i) + std::string(size_t(i % 7) * 40, 'x'));
    testutil::WorkerPool workers(2, 5);
    MateInfoByVcf info;
    info.reload(ev.parse(), &workers.pool);
    EXPECT_EQ(info.size(), size_t(n));
    // These are the first and last lines and the two neighbours 19999 and 20000 in the middle,
    // where an error in splitting the work would show. The lookup position is 99 + i / 3 because
    // the file's 100 + i / 3 is 1-based.
    for (int i : {0, 19999, 20000, 44999}) {
        auto r = makeRead('r' + std::to_string(i) + std::string(size_t(i % 7) * 40, 'x'), 0, 99 + i / 3, "10M",
                          0x1 | 0x80);
        const ScoreInfo* m = info.lookup(r->read);
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(m->fivePrime, i);
    }
}

} // namespace

namespace {

// The order field counts from the start of the step's list, so another
// window start changes it; reads at one position keep their relative order.
TEST(DedupScoreLines, OrderWithinAPositionFollowsTheList)
{
    StepOutput out;
    auto build = [](ReadSet& set, int extra) {
        // These reads start at 500 to 504, before the window start 900, so they get no lines but
        // still take places in the list.
        for (int i = 0; i < extra; ++i) set.add(makeRead("early" + std::to_string(i), 0, 500 + i, "10M", 0x1, 0, 700));
        for (const char* n : {"z", "a", "m"}) set.add(makeRead(n, 0, 1000, "10M", 0x1, 1, 5000));
        // Being reverse, b has 5' end 1009 and a key of its own, so the default reduction drops
        // its line.
        set.add(makeRead("b", 0, 1000, "10M", 0x1 | 0x10, 1, 5000));
    };
    auto orders = [](const std::string& text) {
        std::vector<std::pair<std::string, int>> got;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            std::string info = l.substr(l.rfind('\t') + 1);
            // Drops the first four fields, leaving for example "6;z"; stoi then stops at the
            // semicolon and yields the order.
            for (int i = 0; i < 4; ++i) info = info.substr(info.find(';') + 1);
            got.emplace_back(info.substr(info.find(';') + 1), std::stoi(info));
        }
        return got;
    };
    ReadSet narrow, wide;
    build(narrow, 0);
    build(wide, 5);
    const auto a = orders(out.run(narrow.list, 900, 2000, 0x20B04, DedupParams(), false));
    const auto b = orders(out.run(wide.list, 900, 2000, 0x20B04, DedupParams(), false));
    // Only the three forward reads share their key; the lines come sorted by text.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    std::map<std::string, int> x, y;
    for (auto& [n, o] : a) x[n] = o;
    for (auto& [n, o] : b) y[n] = o;
    EXPECT_EQ(x, (std::map<std::string, int>{{"z", 1}, {"a", 2}, {"m", 3}}));
    // The five early reads take orders 1 to 5, so z, a and m move from 1, 2, 3 to 6, 7, 8 and keep
    // their relative order.
    EXPECT_EQ(y, (std::map<std::string, int>{{"z", 6}, {"a", 7}, {"m", 8}}));
}

} // namespace

namespace {

// The score pass's lines, merged into an indexed file and read back through
// the VCF cache, find each far read from its mate.
TEST(MateInfoByVcf, ScoreFileRoundTrip)
{
    StepOutput out;
    ReadSet reads;
    // The expected values below follow from here: 5' end 1000 - 3 = 997 and 100 bases of quality
    // 30 for 3000. The next read differs only in name and quality 20, hence 2000.
    reads.add(makeRead("p", 0, 1000, "3S97M", 0x1 | 0x20 | 0x40, 1, 5000));
    reads.add(makeRead("p2", 0, 1000, "3S97M", 0x1 | 0x20 | 0x40, 1, 5000, 20));
    reads.add(makeRead("q", 0, 1200, "100M", 0x1 | 0x80 | 0x10, 0, 9000));
    const std::string path = out.dir.file("score.vcf.gz");
    {
        VcfSortBuffer buf("LocusCollector", path, out.dir.path(), 1 << 20);
        ScoreLineScratch scratch;
        writeScoreLines(out.contigs, 0, 100000, reads.list, 0x20B04, noReduction(), buf, false, scratch);
        // The buffer has to be finished before its runs are merged, and the run files can go only
        // after the merge has read them.
        buf.finish();
        VCFHeader header;
        mergeSortedRuns("LocusCollector", out.contigs, buf.runs(), path, &header, 1, nullptr);
        removeRunFiles(buf.runs());
    }
    VCFCache cache(path);
    struct Case {
        const char* contig;
        int32_t tid;
        const char* name;
        int mateFlag; // the other end of the pair: the other first-of-pair bit
        int32_t pos;
        int32_t fivePrime, score;
    } cases[] = {
        {"chrB", 1, "p", 0x1 | 0x80, 5000, 997, 3000},
        {"chrB", 1, "p2", 0x1 | 0x80, 5000, 997, 2000},
        {"chrA", 0, "q", 0x1 | 0x40, 9000, 1299, 3000},
    };
    for (const Case& c : cases) {
        cache.setContig(c.contig);
        // The file's position 5001 is 5000 here, so the half-open range of one base covers the
        // mate's start. The contig is set first, then the range loaded, then its events fetched.
        cache.load(uint32_t(c.pos), uint32_t(c.pos) + 1);
        std::vector<const VCFCache::Event*> events;
        cache.getEvents(uint32_t(c.pos), uint32_t(c.pos) + 1, events);
        MateInfoByVcf info;
        // Both p and p2 are filed at chrB 5000, so one query can bring both lines and the name
        // must tell them apart.
        info.reload(events, nullptr);
        auto mate = makeRead(c.name, c.tid, c.pos, "100M", c.mateFlag);
        const ScoreInfo* m = info.lookup(mate->read);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->fivePrime, c.fivePrime) << c.name;
        EXPECT_EQ(m->score, c.score) << c.name;
    }
}

} // namespace
