// The cached indexed VCF reader: random walks (forward, backward, jumps
// below and beyond the skip gap) must return what a scan of the whole file
// says overlaps each window, over .tbi and .idx indexes, on clones walking
// on 8 threads; bcftools answers the same regions alike; events held from
// the keep-from position on survive later loads; bad inputs fail clearly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/LinearIndex.h"
#include "readdata/ref/Locus.h"
#include "readdata/ref/Tabix.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFCache_internal.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfIndexer.h"
#include "readdata/vcf/VcfLineSpan.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;
using Event = VCFCache::Event;

// ---------------------------------------------------------------- fixtures

struct Line {
    // The index writer and the oracle go by chrom, pos and end, not by the text. A test can
    // therefore put text and keys at odds, as the unsorted and foreign-record cases do, and still
    // get an index built from the keys.
    std::string text;
    std::string chrom;
    uint32_t pos; // 0-based
    uint32_t end; // exclusive
};

// The lengths set bounds used further down: makeLines subtracts 1000 from each, so a contig must
// be longer than that, and failureOf loads 0 to 500000 to take in a whole contig, so none may be
// longer than that.
const std::vector<std::pair<std::string, uint32_t>> kContigs = {{"c1", 400000}, {"c2", 150000}, {"c3", 30000}};

// The version is a parameter so that a file of another format version can be made with the same
// body. The header names two samples, S1 and S2, to match the two sample columns makeLines writes.
std::string header(const std::string& version = "4.2")
{
    std::string h = "##fileformat=VCFv" + version + "\n";
    h += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    for (const char* id : {"DP", "SVTYPE", "SVEND", "XX"})
        h += std::string("##INFO=<ID=") + id + ",Number=1,Type=String,Description=\"x\">\n";
    h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    h += "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
    for (const auto& [name, len] : kContigs) h += "##contig=<ID=" + name + ",length=" + std::to_string(len) + ">\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
    return h;
}

// Sorted lines with repeated positions, long REF alleles, END blocks up to
// 60 kb (they span jumps beyond the skip gap) and a few lines longer than
// small blocks. Fixed seed.
std::vector<Line> makeLines(int perContig, unsigned seed = 11)
{
    std::mt19937 rng(seed);
    std::vector<Line> out;
    for (const auto& [name, len] : kContigs) {
        std::vector<uint32_t> starts;
        // Starts stay at least 1000 bases before the contig's end, so a REF allele, at most 300
        // bases long, ends inside the contig. END blocks are not clipped and may pass the declared
        // length; walk() gives setContig no length.
        for (int i = 0; i < perContig; ++i) starts.push_back(static_cast<uint32_t>(rng() % (len - 1000)));
        std::sort(starts.begin(), starts.end());
        for (size_t i = 0; i < starts.size(); ++i) {
            uint32_t s = starts[i];
            // The repeated start is written back into starts, so the next line can repeat it in
            // turn and runs of three or more occur. Copying the previous value keeps the list in
            // ascending order.
            if (i > 0 && rng() % 10 == 0) s = starts[i] = starts[i - 1]; // same position again
            std::string ref;
            // About one line in seven gets a REF of 1 to 300 bases, the others a single base. The
            // span on the contig follows from that length unless an END replaces it below.
            const int refLen = rng() % 7 == 0 ? 1 + static_cast<int>(rng() % 300) : 1;
            for (int k = 0; k < refLen; ++k) ref += "ACGT"[rng() % 4];
            uint32_t end = s + static_cast<uint32_t>(refLen);
            std::string info = "DP=" + std::to_string(rng() % 100);
            if (rng() % 6 == 0) {
                // END replaces the REF span even where REF is the longer of the two, so the
                // expected end follows it too. About one in eight of these blocks may reach 60000
                // bases, the rest at most 900.
                end = s + 1 + static_cast<uint32_t>(rng() % (rng() % 8 == 0 ? 60000 : 900));
                // The exclusive 0-based end is written as END unchanged, because it is the same
                // number as an inclusive 1-based end: a block over 0-based [9, 500) has POS 10 and
                // END=500.
                info = "SVTYPE=DEL;END=" + std::to_string(end);
            } else if (rng() % 4 == 0) {
                // SVEND=9 is a decoy: its key ends in END but must not be read as the record's
                // end. The 700 letters of XX make the line longer than the 100, 256 and 512 byte
                // blocks some tests use.
                info += ";SVEND=9;XX=" + std::string(rng() % 3 == 0 ? 700 : 20, 'x');
            }
            // The ID counts lines over all contigs, so two records at one position still have
            // different texts. A comparison of texts then also shows a lost, doubled or swapped
            // record.
            std::string text = name + "\t" + std::to_string(s + 1) + "\trs" + std::to_string(out.size()) + "\t" + ref +
                               "\tG\t50\tPASS\t" + info + "\tGT:DP\t0/1:" + std::to_string(rng() % 50) + "\t1/1:3";
            out.push_back(Line{text, name, s, end});
        }
    }
    return out;
}

// Writes header and lines (BGZF for a ".gz" name) and its .tbi or .idx,
// built from the offsets after each line.
void writeIndexed(const std::string& path, const std::string& head, const std::vector<Line>& lines,
                  bool tbi = true)
{
    // The name decides both the compression and the index: a name ending in ".gz" gets BGZF data
    // and, by default, a Tabix index, and another name gets plain text and a LinearIndex.
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    IOHandlePtr out(openIOHandleGz(path.c_str(), "w"));
    ASSERT_TRUE(out);
    std::unique_ptr<GenomeIndex> index;
    if (gz && tbi)
        index = std::make_unique<Tabix>(GenomeIndex::Param{"vcf"});
    else
        index = std::make_unique<LinearIndex>(GenomeIndex::Param{"vcf"});
    // A failing ASSERT leaves only this helper, not the test that called it; the caller then goes
    // on with whatever has been written so far.
    ASSERT_EQ(out->write(head.data(), head.size()), static_cast<int64_t>(head.size()));
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    // A move of zero bytes from the current place returns the offset at which the next byte goes.
    // Asking the handle itself gives the index the same kind of offset that a reader of the file
    // seeks to.
    auto tell = [&] { return gz ? out->seek(0, SEEK_CUR) : out->seek(0, SEEK_CUR); };
    for (const Line& l : lines) {
        // A change of contig closes the index of the previous one and opens the next. The lines
        // must therefore come grouped by contig, since a name that came back later would be added
        // a second time.
        if (!ci || ci->name != l.chrom) {
            if (ci) {
                ci->finish();
                index->addContigIndex(std::move(ci));
            }
            ci = index->newContigIndex(l.chrom.c_str());
            // The offset before the first record is set once. After that, add() gets the offset
            // after each record, so the start of a record is the end of the one before it.
            ci->setOffset(tell());
        }
        std::string t = l.text + "\n";
        ASSERT_EQ(out->write(t.data(), t.size()), static_cast<int64_t>(t.size()));
        // The offset is taken after the line and its newline are written; taken earlier it would
        // point at the start of this record instead of its end.
        ci->add(l.pos, l.end, tell());
    }
    // No later line closes the last contig, so it is finished here. With no lines at all there is
    // no contig index, and an empty index is saved, which the tests of files without records use.
    if (ci) {
        ci->finish();
        index->addContigIndex(std::move(ci));
    }
    // The data file is closed, and so written out to its end, before the index is saved beside it.
    ASSERT_EQ(out->close(), 0);
    ASSERT_TRUE(index->save(path.c_str()));
}

// Undoes the cutting done by parse, which puts a NUL in place of the tabs between columns.
// offsets[8] is one more than the length of the text whatever the number of columns: for
// "chr1\t10\trs1" it is 12, so 11 bytes are taken and two NULs become tabs. The result equals the
// line as written only because these lines have upper-case bases and no CR.
std::string joined(const Event& e)
{
    std::string s(e.line, e.offsets[8] - 1);
    std::replace(s.begin(), s.end(), '\0', '\t');
    return s;
}

// What overlaps [a, b) of a contig, by a scan of every line.
std::vector<std::string> oracle(const std::vector<Line>& lines, const std::string& chrom, uint32_t a, uint32_t b)
{
    // Windows and records are half-open, so touching is not overlapping: a record [9, 10) is found
    // by [0, 100) and by [9, 10), but not by [10, 20). The order is that of the file, which the
    // comparisons rely on.
    std::vector<std::string> out;
    for (const Line& l : lines)
        if (l.chrom == chrom && l.pos < b && l.end > a) out.push_back(l.text);
    return out;
}

// Process-wide settings changed for one test; restored after.
struct SettingsScope {
    // The initializer runs before the constructor's body, so it holds the values from before the
    // change. The whole settings object is kept, so a field that a test sets by hand inside the
    // scope, such as dumpStat, is restored as well.
    VCFCache::Settings saved = vcfcache_internal::mutableSettings();
    SettingsScope(uint32_t blockSize, uint32_t minSkip, uint32_t maxRecord = 16777216)
    {
        auto& s = vcfcache_internal::mutableSettings();
        s.defaultBlockSize = blockSize;
        s.minSkip = minSkip;
        s.maxRecordSize = maxRecord;
    }
    // The settings are shared by the whole process, so the scope has to enclose the caches meant
    // to run under them and should not overlap with tests on other threads.
    ~SettingsScope() { vcfcache_internal::mutableSettings() = saved; }
};

// One random walk over every contig; returns the number of mismatches and
// checks that held events (end beyond the keep-from) keep their text.
// Contig name and the stretch [from, to) that walks cover.
struct Stretch {
    std::string name;
    uint32_t from, to;
};

std::vector<Stretch> wholeContigs()
{
    std::vector<Stretch> out;
    for (const auto& [name, len] : kContigs) out.push_back(Stretch{name, 0, len});
    return out;
}

// Loads windows that move at random and compares each result, texts and order, with oracle(). The
// generator is seeded by the caller, so a failing walk can be repeated. A stretch must be at least
// 8 bases long, because the steps divide by span / 8 and span / 5.
int walk(VCFCache& cache, const std::vector<Line>& lines, unsigned seed, int steps, std::string* first,
         const std::vector<Stretch>& stretches = wholeContigs())
{
    std::mt19937 rng(seed);
    int bad = 0;
    auto fail = [&](const std::string& what) {
        // Only the first mismatch is described, as later ones often follow from it; the count goes
        // on. first may be null, which the threaded test uses.
        if (bad++ == 0 && first) *first = what;
    };
    std::vector<const Event*> got;
    for (const auto& [name, from, to] : stretches) {
        // Steps scale with the stretch; small ones stay below the skip gap.
        const uint32_t span = to - from;
        const uint32_t len = to;
        cache.setContig(name.c_str());
        struct Held {
            const Event* e;
            uint32_t end; // copied: an event may go once the window passes it
            std::string text;
        };
        // The list begins empty on each contig, so no pointer obtained before a setContig is
        // followed after it.
        std::vector<Held> held;
        uint32_t a = from;
        for (int i = 0; i < steps; ++i) {
            const uint32_t prev = a;
            switch (rng() % 6) {
            // The step is smaller than span / 8 and is taken only when a lies more than span / 8
            // beyond from, so the unsigned value cannot wrap. On a stretch of 400000 bases, a must
            // be above 50000 and goes back by at most 49999.
            case 0: a = a > from + span / 8 ? a - static_cast<uint32_t>(rng() % (span / 8)) : from; break; // backward
            case 1: a += static_cast<uint32_t>(rng() % 1500); break;                                        // below the gap
            case 2: a += 2000 + static_cast<uint32_t>(rng() % (span / 5)); break;                          // beyond it
            case 3: a = from + static_cast<uint32_t>(rng() % span); break;                                 // anywhere
            default: a += static_cast<uint32_t>(rng() % 3000); break;
            }
            // Lets the window start up to 10 bases past the end of the stretch, so windows beyond
            // the last base are asked for too.
            a = std::min(a, len + 10);
            // The window is at least one base wide. Its greatest width is 4000 for the three
            // contigs here, since even c1 gives 400000 / 100 = 4000; only a longer stretch gets
            // wider windows.
            const uint32_t b = a + 1 + static_cast<uint32_t>(rng() % std::max<uint32_t>(span / 100, 4000));
            cache.load(a, b);
            // Events stay in place only while the window start does not move back. After a
            // backward step the held pointers may be stale, so they are dropped before the loop
            // below follows them.
            if (a < prev) held.clear();
            // The copied end is tested first, so the pointer is followed only for an event that
            // still reaches beyond the window start.
            for (const Held& h : held)
                if (h.end > a && joined(*h.e) != h.text) fail("held event changed: " + h.text);
            // getEvents adds to the vector rather than replacing its content, so it is emptied
            // before each window.
            got.clear();
            cache.getEvents(a, b, got);
            std::vector<std::string> texts;
            for (const Event* e : got) texts.push_back(joined(*e));
            if (texts != oracle(lines, name, a, b))
                fail(name + ":" + std::to_string(a) + "-" + std::to_string(b) + " got " + std::to_string(texts.size()));
            // Events that end at or before a are let go here, judged by the copied end, while this
            // window's events are added. One that spans several windows is held several times,
            // which only repeats its check.
            std::erase_if(held, [&](const Held& h) { return h.end <= a; });
            for (const Event* e : got) held.push_back(Held{e, e->end, joined(*e)});
        }
    }
    cache.setContig(nullptr);
    return bad;
}

// The files are written once for the suite and shared by its tests, which only read them. All
// three hold the same lines, so one oracle serves the BGZF file with a .tbi, the plain file with
// an .idx, and the file indexed by tabix.
class VCFCacheFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir("vcfcache");
        lines_ = new std::vector<Line>(makeLines(900));
        const std::string h = header();
        writeIndexed(dir_->file("a.vcf.gz"), h, *lines_);
        writeIndexed(dir_->file("a.vcf"), h, *lines_);
        // The same data indexed by the field's own tool.
        writeIndexed(dir_->file("t.vcf.gz"), h, *lines_);
        // Where tabix is installed, its index replaces the one writeIndexed just made. Without it
        // t.vcf.gz keeps our index, and the tests that name this file still run.
        if (testutil::haveTool("tabix")) run("tabix -f -p vcf " + shq(dir_->file("t.vcf.gz")));
    }
    static void TearDownTestSuite()
    {
        delete lines_;
        delete dir_;
    }
    static TempDir* dir_;
    static std::vector<Line>* lines_;
};
TempDir* VCFCacheFiles::dir_ = nullptr;
std::vector<Line>* VCFCacheFiles::lines_ = nullptr;

// ---------------------------------------------------------------- events

TEST(VCFCacheEvent, ParseCutsColumnsAndFindsTheSpan)
{
    // pos is 0-based and end exclusive. count is the number of columns after CHROM and POS, with
    // the samples taken together as one: ten columns give 8, the eight fixed ones give 6, and
    // "chr1\t10\trs1" gives 1.
    struct Case {
        const char* line;
        int ret;
        uint32_t pos, end;
        int count;
    };
    // REF ACGT at POS 10 spans [9, 13), and END=500 gives an end of 500 as it stands. Of two ENDs
    // the first counts, and SVEND is not one. An empty POS is accepted and shows as UINT32_MAX in
    // both fields. 2147483647 is the highest POS accepted; one more is refused.
    const Case cases[] = {
        {"chr1\t100\trs1\tA\tG\t50\tPASS\tDP=5\tGT\t0/1", 0, 99, 100, 8},
        {"chr1\t10\t.\tACGT\tA\t.\t.\t.", 0, 9, 13, 6},
        {"chr1\t10\t.\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=500", 0, 9, 500, 6},
        {"chr1\t10\t.\tAC\t<DEL>\t.\t.\tSVEND=700;DP=3", 0, 9, 11, 6},
        {"chr1\t10\t.\tA\t<DEL>\t.\t.\tEND=42;END=7", 0, 9, 42, 6},
        {"chr1\t10\t.\tA\tC\t.\t.\t.\tGT", 0, 9, 10, 7},
        {"chr1\t\t.\tA\tC\t.\t.\t.", 0, UINT32_MAX, UINT32_MAX, 6},
        {"chr1\t10\trs1", 0, 9, 10, 1},
        {"chr1\t0\t.\tA\tC\t.\t.\t.", 0, 0, 1, 6}, // a telomere
        {"chr1\t2147483647\t.\tA\tC\t.\t.\t.", 0, 2147483646u, 2147483647u, 6},
        // An END that is no number, or not after POS, leaves the REF span.
        {"chr1\t10\t.\tAC\t<DEL>\t.\t.\tEND=-5", 0, 9, 11, 6},
        {"chr1\t10\t.\tAC\t<DEL>\t.\t.\tEND=abc", 0, 9, 11, 6},
        {"chr1\t10\t.\tAC\t<DEL>\t.\t.\tEND=3", 0, 9, 11, 6},
        // Malformed: no tab, POS not digits, POS or END beyond the index range.
        {"chr1", -1, 0, 0, 0},
        {"chr1\t12a\t.\tA", -1, 0, 0, 0},
        {"chr1\tx\t.\tA", -1, 0, 0, 0},
        {"1\t10000000001\t.\tA\tC\t.\t.\t.", -1, 0, 0, 0},
        {"chr1\t2147483648\t.\tA\tC\t.\t.\t.", -1, 0, 0, 0},
        {"chr1\t10\t.\tA\t<DEL>\t.\t.\tEND=4294967296", -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // parse writes into the buffer it is given, so it gets a copy and not the literal. The
        // event points into that copy, so the string has to live as long as the event is used.
        std::string text = c.line;
        Event e{};
        ASSERT_EQ(e.parse(text.data()), c.ret);
        // After a refusal the fields of the event mean nothing, so only the return value is
        // checked.
        if (c.ret != 0) continue;
        EXPECT_EQ(e.pos, c.pos);
        EXPECT_EQ(e.end, c.end);
        EXPECT_EQ(e.count, c.count);
        EXPECT_STREQ(e.chrom(), "chr1");
        EXPECT_EQ(e.offsets[8], text.size() + 1);
        // The offsets of columns that are not there point just past the end of the text, like the
        // last one. That is why joined() can use offsets[8] without looking at count.
        for (int i = e.count; i <= 8; ++i) EXPECT_EQ(e.offsets[i], text.size() + 1);
    }
    std::string t = "chr1\t100\trs1\tAT\tG,C\t50\tPASS\tDP=5\tGT:DP\t0/1:3\t1/1:4";
    Event e{};
    ASSERT_EQ(e.parse(t.data()), 0);
    EXPECT_STREQ(e.column(Event::kId), "rs1");
    EXPECT_STREQ(e.column(Event::kAlt), "G,C");
    // The length leaves out the NUL that ends the column: "AT" gives 2.
    EXPECT_EQ(e.length(Event::kRef), 2u);
    EXPECT_STREQ(e.column(Event::kFormat), "GT:DP");
    EXPECT_STREQ(e.column(Event::kSamples), "0/1:3\t1/1:4"); // samples stay one text
}

// Bases read upper-cased whatever their case, symbolic alleles and the mates
// of breakends as written; a CRLF line reads as its LF twin.
TEST(VCFCacheEvent, LowercaseBasesAndCrlfReadAsThePlainLine)
{
    struct Case {
        const char* line;
        const char* ref;
        const char* alt;
        const char* last; // the last column
    };
    // In a breakend only the bases outside the brackets change case, so "t[chrB_alt:100[" becomes
    // "T[chrB_alt:100[". The last row has nothing but a CR after its final tab: INFO is then
    // present but empty, and still counts as a column.
    const Case cases[] = {
        {"chr1\t5\trs7\tacgt\ta,cgT\t.\t.\t.", "ACGT", "A,CGT", "."},
        {"chr1\t5\t.\tn\t*,.\t.\t.\tDP=3", "N", "*,.", "DP=3"},
        {"chr1\t5\t.\tg\t<ins:me:alu>,t\t.\t.\t.", "G", "<ins:me:alu>,T", "."},
        {"chr1\t5\t.\tt\tt[chrB_alt:100[,]hs:7]c\t.\t.\t.", "T", "T[chrB_alt:100[,]hs:7]C", "."},
        {"chr1\t5\t.\ta\tc[<ctg1>:7[,.a,a.\t.\t.\t.", "A", "C[<ctg1>:7[,.A,A.", "."},
        {"chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t1/1\r", "A", "C", "0/1\t1/1"},
        {"chr1\t5\t.\tc\tt\t.\t.\tAF=0.5\r", "C", "T", "AF=0.5"},
        {"chr1\t5\t.\tC\tT\t.\t.\t\r", "C", "T", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = c.line;
        Event e{};
        ASSERT_EQ(e.parse(text.data()), 0);
        EXPECT_STREQ(e.chrom(), "chr1");
        EXPECT_STREQ(e.column(Event::kId), text.find("rs7") != std::string::npos ? "rs7" : ".");
        EXPECT_STREQ(e.column(Event::kRef), c.ref);
        EXPECT_STREQ(e.column(Event::kAlt), c.alt);
        // count includes the column that the CR was attached to, so the last column is the place
        // where a CR left behind would show, in its text and in its length.
        const Event::Column last = static_cast<Event::Column>(e.count - 1);
        EXPECT_STREQ(e.column(last), c.last);
        EXPECT_EQ(e.length(last), std::strlen(c.last));
        // Each line has POS 5, hence start 4, and none has an END, so the end is 4 plus the length
        // of REF.
        EXPECT_EQ(e.end, 4 + std::strlen(c.ref));
    }
}

// A sample of -1 walks INFO; a number from 0 up walks the FORMAT keys with the values of that
// sample. A sample that the line does not have, or a line without the columns needed, gives no
// items at all.
TEST(VCFCacheEvent, FieldIteratorWalksInfoAndSamples)
{
    struct Case {
        const char* line;
        int sample;
        std::vector<std::pair<std::string, std::string>> items; // value "<null>": a flag
    };
    // A key without "=" has a null value, whereas a FORMAT key with no text left in its sample has
    // a non-null value of length 0. A lone "." in INFO comes out as a key, and a trailing ";"
    // gives one more item with an empty key.
    const Case cases[] = {
        {"c\t1\t.\tA\tC\t.\t.\tDP=5;DB;AF=0.5", -1, {{"DP", "5"}, {"DB", "<null>"}, {"AF", "0.5"}}},
        {"c\t1\t.\tA\tC\t.\t.\t.", -1, {{".", "<null>"}}},
        {"c\t1\t.\tA\tC\t.\t.\tDP=5;", -1, {{"DP", "5"}, {"", "<null>"}}},
        {"c\t1\t.\tA\tC\t.\t.\tDP=5\tGT\t0/1", -1, {{"DP", "5"}}},
        {"c\t1\t.\tA\tC\t.\t.", -1, {}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1:3,4", 0, {{"GT", "0/1"}, {"AD", "3,4"}, {"DP", ""}}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD\t0/1:1,2\t1/1:3,4", 1, {{"GT", "1/1"}, {"AD", "3,4"}}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD\t0/1:1,2\t1/1:3,4", 2, {}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD\t:3,4", 0, {{"GT", ""}, {"AD", "3,4"}}}, // empty first value
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " sample " + std::to_string(c.sample));
        std::string text = c.line;
        Event e{};
        ASSERT_EQ(e.parse(text.data()), 0);
        std::vector<std::pair<std::string, std::string>> got;
        // The walk ends when index turns negative. An iterator over nothing starts that way, so
        // the loop body is not entered.
        for (EventFieldIterator it(&e, c.sample); it.index >= 0; it.next()) {
            // Stops the loop should the iterator fail to end; the longest case has three items.
            ASSERT_LT(got.size(), 10u);
            // Key and value are pieces of the line, so they are copied by their lengths. The null
            // test comes first because a flag has no value to copy.
            got.emplace_back(std::string(it.key, static_cast<size_t>(it.keyLen)),
                             it.value ? std::string(it.value, static_cast<size_t>(it.valueLen)) : "<null>");
        }
        EXPECT_EQ(got, c.items);
    }
}

// A sample column may stop before the last FORMAT key: the keys after its
// end are past it, their values missing; an empty value written out is not.
TEST(VCFCacheEvent, FieldIteratorTellsKeysPastTheColumnsEnd)
{
    struct Case {
        const char* line;
        int sample;
        std::vector<bool> pastEnd; // per key
    };
    // The separator decides: in "0/1:" the colon opens an empty AD, which is present, and only DP
    // is past the end, while in "0/1::" all three are present. With two samples the tab ends the
    // first one, so its missing keys must not take values from the second.
    const Case cases[] = {
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1:3,4", 0, {false, false, true}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1", 0, {false, true, true}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1:", 0, {false, false, true}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1::", 0, {false, false, false}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD\t:3,4", 0, {false, false}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1\t1/1:2,3:5", 0, {false, true, true}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1\t1/1:2,3:5", 1, {false, false, false}},
        {"c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t1/1:2,3:5\t0/1", 1, {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " sample " + std::to_string(c.sample));
        std::string text = c.line;
        Event e{};
        ASSERT_EQ(e.parse(text.data()), 0);
        std::vector<bool> got;
        for (EventFieldIterator it(&e, c.sample); it.index >= 0; it.next()) {
            ASSERT_LT(got.size(), 10u);
            got.push_back(it.pastEnd);
            // A key past the end must still report length 0, so that a caller that looks only at
            // the length finds nothing to read.
            if (it.pastEnd) {
                EXPECT_EQ(it.valueLen, 0);
            }
        }
        EXPECT_EQ(got, c.pastEnd);
    }
}

TEST(VCFCacheSettings, ParseSizesWithSuffixesAndRefuseOverflow)
{
    struct Case {
        const char* text;
        uint32_t min;
        uint32_t want;
    };
    // 7 is the fallback for text that is unset, malformed, too large or below the minimum. 2G is
    // 2147483648 and fits 32 bits; 4G is 4294967296, one too many, and 5000000k is 5120000000.
    // With a minimum of 64, "16" falls back to 7 and is not raised to 64.
    const Case cases[] = {
        {nullptr, 1, 7}, {"64k", 1, 65536}, {"64K", 1, 65536}, {"3m", 1, 3145728}, {"2G", 1, 2147483648u},
        {" +12", 1, 12}, {"64x", 1, 7}, {"0", 1, 7}, {"-5", 1, 7}, {"abc", 1, 7},
        {"4294967295", 1, 4294967295u}, {"4294967296", 1, 7}, {"4G", 1, 7}, {"5000000k", 1, 7},
        {"99999999999999999999", 1, 7}, {"16", 64, 7}, {"64", 64, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(vcfcache_internal::parseSetting("X", c.text, 7, c.min), c.want);
    }
}

// ---------------------------------------------------------------- walks

TEST_F(VCFCacheFiles, RandomWalksMatchAScanOfTheFile)
{
    struct Setting {
        uint32_t blockSize, minSkip;
    };
    // The pairs cover blocks much larger than a line, blocks smaller than many lines, a skip gap
    // of 0, and a gap of 1000000, wider than the longest contig, which no jump in the walk
    // exceeds.
    const Setting settings[] = {{16384, 2000}, {256, 2000}, {100, 0}, {512, 1000000}};
    for (const char* name : {"a.vcf.gz", "a.vcf", "t.vcf.gz"}) {
        for (const Setting& s : settings) {
            SettingsScope scope(s.blockSize, s.minSkip);
            SCOPED_TRACE(std::string(name) + " block " + std::to_string(s.blockSize) + " skip " +
                         std::to_string(s.minSkip));
            VCFCache cache(dir_->file(name));
            std::string first;
            EXPECT_EQ(walk(cache, *lines_, 5, 120, &first), 0) << first;
            // Zero mismatches would also come from a walk that read next to nothing; this shows
            // that records were really fetched.
            EXPECT_GT(cache.stats().fetched, 2000u);
        }
    }
}

TEST_F(VCFCacheFiles, ClonesWalkOnEightThreads)
{
    for (const char* name : {"a.vcf.gz", "a.vcf"}) {
        SettingsScope scope(512, 2000);
        VCFCache primary(dir_->file(name));
        std::vector<std::unique_ptr<VCFCache>> clones;
        // The clones are made before a thread starts, and each thread then uses only its own. The
        // lines are shared but only read, and the count of mismatches is atomic.
        for (int t = 0; t < 8; ++t) clones.push_back(primary.clone());
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // The seeds do not repeat: thread 0 takes 100 to 102, thread 1 takes 107 to 109,
                // and thread 7 takes 149 to 151. The same clone makes all three rounds, so each
                // round after the first starts from a used instance.
                for (int round = 0; round < 3; ++round) bad += walk(*clones[t], *lines_, 100 + t * 7 + round, 60, nullptr);
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(bad.load(), 0) << name;
        // The clones go before their primary, to which a clone adds its counters when statistics
        // are on.
        clones.clear();
    }
}

// A file of the field's test suite, copied with our indexer (.tbi and .idx)
// and indexed by tabix: walks match a scan of its lines by the shared span
// rule, with reading ahead on a pool too.
TEST(VCFCacheTestSuiteFile, WalksOverIndexedCopies)
{
    const std::string src = "/usr/share/htslib-test/test/index.vcf";
    if (::access(src.c_str(), R_OK) != 0) GTEST_SKIP() << "htslib-test not installed";
    TempDir dir("vcfcache");
    std::vector<Line> lines;
    std::vector<Stretch> stretches; // around each contig's records
    {
        const std::string text = testutil::readFile(src);
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string l = text.substr(at, nl - at);
            if (l.empty() || l[0] == '#') continue;
            // The expected span comes from vcfLineSpan rather than from a rule written out again
            // in the test, so reader and oracle are held to the same one.
            VcfLineSpan span;
            ASSERT_TRUE(vcfLineSpan(l, span)) << l;
            const std::string chrom = l.substr(0, l.find('\t'));
            const auto s = static_cast<uint32_t>(span.start), e = static_cast<uint32_t>(span.end);
            // The first record of a contig opens a stretch 5000 bases before it, or at 0 when it
            // starts at 5000 or earlier, so the subtraction cannot wrap. The end is 0 for the
            // moment and is set by the next statement.
            if (stretches.empty() || stretches.back().name != chrom)
                stretches.push_back(Stretch{chrom, s > 5000 ? s - 5000 : 0, 0});
            // The greatest end counts, not the latest: a long record may reach beyond those that
            // follow it. The 5000 bases added also keep every stretch long enough for the step
            // sizes in walk().
            stretches.back().to = std::max(stretches.back().to, e + 5000);
            lines.push_back(Line{l, chrom, s, e});
        }
    }
    // Guards against a source file with few records, over which the walks below would prove
    // little.
    ASSERT_GT(lines.size(), 500u);
    indexVcfFile(VcfIndexOptions(), src, dir.file("i.vcf.gz"));
    indexVcfFile(VcfIndexOptions(), src, dir.file("i.vcf"));
    std::vector<std::string> files = {dir.file("i.vcf.gz"), dir.file("i.vcf")};
    if (testutil::haveTool("tabix")) {
        // The compressed bytes are copied, not made again, so this file differs from i.vcf.gz only
        // in who indexed it.
        run("cp " + shq(dir.file("i.vcf.gz")) + " " + shq(dir.file("t.vcf.gz")) + " && tabix -p vcf " +
            shq(dir.file("t.vcf.gz")));
        files.push_back(dir.file("t.vcf.gz"));
    }
    // Declared outside the loop so that the pool outlives the caches that read ahead on it.
    testutil::WorkerPool workers(3);
    for (const std::string& f : files) {
        for (bool ahead : {false, true}) {
            SCOPED_TRACE(f + (ahead ? " reading ahead" : ""));
            VCFCache cache(f);
            if (ahead) cache.setReadAhead(&workers.pool);
            std::string first;
            EXPECT_EQ(walk(cache, lines, 21, 150, &first, stretches), 0) << first;
            EXPECT_GT(cache.stats().fetched, 100u);
            // A walker's clone reads ahead as its primary does.
            const bool bgzf = f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0;
            // Only BGZF files read ahead. On the plain copy the pool is accepted, but the file is
            // read without it.
            EXPECT_EQ(cache.readsAhead(), ahead && bgzf);
            std::unique_ptr<VCFCache> clone = cache.clone();
            EXPECT_EQ(clone->readsAhead(), ahead && bgzf);
            EXPECT_EQ(walk(*clone, lines, 22, 150, &first, stretches), 0) << first;
        }
    }
}

// Walks forward only, holding every event from its fetch until the keep-from
// passes its end: their text and pointers stay put across refills, block
// evictions and jumps beyond the skip gap.
TEST_F(VCFCacheFiles, HeldEventsStayValidFromTheKeepFromOn)
{
    for (uint32_t block : {16384u, 128u}) {
        SettingsScope scope(block, 2000);
        VCFCache cache(dir_->file("a.vcf.gz"));
        std::mt19937 rng(3);
        for (const auto& [name, len] : kContigs) {
            cache.setContig(name.c_str());
            std::vector<std::pair<const Event*, std::string>> held;
            // The start never goes back, which is the condition under which events must stay in
            // place. It may stay where it is, as a short step can be 0.
            for (uint32_t a = 0; a < len;) {
                const uint32_t b = a + 500 + static_cast<uint32_t>(rng() % 3000);
                cache.load(a, b);
                // The held events end beyond a, because the others were removed after the last
                // step, so their pointers may be followed. A refill or an evicted block that moved
                // an event would show here as changed text.
                for (const auto& [e, text] : held) ASSERT_EQ(joined(*e), text) << name << ":" << a;
                std::vector<const Event*> got;
                cache.getEvents(a, b, got);
                // A held event that overlaps the window comes back as the same object.
                for (const auto& [e, text] : held)
                    if (e->pos < b) {
                        // Compares addresses, not texts: an event that was fetched a second time
                        // into another block would have the same text but fail here.
                        ASSERT_NE(std::find(got.begin(), got.end(), e), got.end()) << text;
                    }
                // An event already in the list is not added again, so it keeps the text copied
                // when it was first seen; a later copy could hide a change.
                for (const Event* e : got)
                    if (std::none_of(held.begin(), held.end(), [&](const auto& h) { return h.first == e; }))
                        held.emplace_back(e, joined(*e));
                // One step in three is at least 20000 bases, far beyond the skip gap of 2000, and
                // the others are below 2500.
                a += rng() % 3 == 0 ? 20000 + static_cast<uint32_t>(rng() % 60000) : static_cast<uint32_t>(rng() % 2500);
                // Reads the end through the pointer, so it has to run before the next load, which
                // may release events that end at or before the new start.
                std::erase_if(held, [&](const auto& h) { return h.first->end <= a; });
            }
        }
    }
}

TEST_F(VCFCacheFiles, RegionsMatchBcftools)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
    std::mt19937 rng(9);
    for (int i = 0; i < 8; ++i) {
        const auto& [name, len] = kContigs[rng() % kContigs.size()];
        // Regions as bcftools takes them are 1-based with both ends included, hence the 1 added.
        // The end may lie past the contig.
        const uint32_t a = static_cast<uint32_t>(rng() % len) + 1;
        const std::string region = name + ":" + std::to_string(a) + "-" + std::to_string(a + rng() % 20000);
        for (const char* file : {"a.vcf.gz", "a.vcf"}) {
            SCOPED_TRACE(std::string(file) + " " + region);
            const std::string path = dir_->file(file);
            // The -r option needs an index that bcftools can read, so the plain file is scanned
            // with -t instead. There --targets-overlap 1 also selects records that start before
            // the region and reach into it, as -r does.
            const bool gz = std::strstr(file, ".gz") != nullptr;
            const std::string want =
                run("bcftools view -H " + std::string(gz ? "-r " : "--targets-overlap 1 -t ") + region + " " + shq(path) +
                    " 2>/dev/null | cut -f1-5");
            Locus l;
            // Locus::parse takes a writable buffer, so it works on a copy and leaves region intact
            // for the trace and the command.
            std::string r = region;
            ASSERT_TRUE(Locus::parse(l, r.data()));
            VCFCache cache(path);
            cache.setContig(l.contig);
            cache.load(l.start, l.end);
            std::vector<const Event*> got;
            cache.getEvents(l.start, l.end, got);
            std::string mine;
            for (const Event* e : got) {
                std::string t = joined(*e);
                size_t cut = 0;
                // After five rounds cut stands just behind the fifth tab, so cut - 1 bytes are the
                // first five columns, the same ones that cut -f1-5 leaves of the bcftools output.
                for (int k = 0; k < 5; ++k) cut = t.find('\t', cut) + 1;
                mine += t.substr(0, cut - 1) + "\n";
            }
            EXPECT_EQ(mine, want);
        }
    }
}

TEST_F(VCFCacheFiles, StatisticsOfContinuedRestartedAndSkippedReads)
{
    VCFCache cache(dir_->file("a.vcf.gz"));
    cache.setContig("c1");
    cache.load(1000, 2000);
    EXPECT_EQ(cache.stats().seeks, 1u);
    cache.load(1500, 2600); // within the gap: read on
    EXPECT_EQ(cache.stats().seeks, 1u);
    // Two loads made two fills but only one seek, which shows that the second went on from where
    // the first had stopped.
    EXPECT_EQ(cache.stats().fills, 2u);
    cache.load(500, 900); // backwards: query again
    EXPECT_EQ(cache.stats().seeks, 2u);

    // A record that ends before the window is read but not kept.
    TempDir dir("vcfcache");
    // For the window from 4000 to 4100 the first record ends at 3000 and is passed over, the
    // second reaches to 5000 and the third lies inside. That makes two events and one skipped.
    std::vector<Line> lines = {
        {"c1\t101\t.\tA\t<DEL>\t.\t.\tEND=3000", "c1", 100, 3000},
        {"c1\t101\t.\tA\t<DEL>\t.\t.\tEND=5000", "c1", 100, 5000},
        {"c1\t4050\t.\tA\tC\t.\t.\t.", "c1", 4049, 4050},
    };
    writeIndexed(dir.file("s.vcf.gz"), header(), lines);
    VCFCache s(dir.file("s.vcf.gz"));
    s.setContig("c1");
    s.load(4000, 4100);
    std::vector<const Event*> got;
    s.getEvents(4000, 4100, got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->end, 5000u);
    EXPECT_EQ(s.stats().skipped, 1u);
}

// With statistics on, clones add their counters to the primary instance,
// which prints the totals when it goes.
TEST_F(VCFCacheFiles, StatisticsOfClonesAddUp)
{
    SettingsScope scope(16384, 2000);
    // Set after the scope was entered, so leaving the scope switches it off again. It has to be on
    // before the instances are made.
    vcfcache_internal::mutableSettings().dumpStat = true;
    testing::internal::CaptureStderr();
    {
        VCFCache primary(dir_->file("a.vcf.gz"));
        for (int t = 0; t < 2; ++t) {
            // The clone goes at the end of each round, while the primary still lives, and hands
            // its counters over then. The primary goes at the end of the enclosing block, so its
            // line is printed before the captured text is fetched.
            std::unique_ptr<VCFCache> c = primary.clone();
            c->setContig("c2");
            c->load(0, 10000);
            std::vector<const Event*> got;
            c->getEvents(0, 10000, got);
            EXPECT_EQ(c->stats().fetched, got.size());
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> want = oracle(*lines_, "c2", 0, 10000);
    // The primary itself loads nothing: the two fills and two seeks are one of each per clone, and
    // the records in the line are twice those of a single window.
    const std::string counts = "stat: 2/2 fills/seeks ";
    EXPECT_EQ(err.rfind(counts, 0), 0u) << err;
    EXPECT_NE(err.find('/' + std::to_string(2 * want.size()) + " records/skipped/dropped/fetched 16384/1/"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" cbs/cbn/cbz " + dir_->file("a.vcf.gz") + "\n"), std::string::npos) << err;
}

TEST_F(VCFCacheFiles, LongLinesGrowTheBlocks)
{
    TempDir dir("vcfcache");
    // The first line is 40019 bytes long, 19 for its columns and 40000 letters. A block of 16384
    // has to double twice before it holds the line.
    std::vector<Line> lines = {
        {"c1\t10\t.\tA\tC\t.\t.\tXX=" + std::string(40000, 'x'), "c1", 9, 10},
        {"c1\t20\t.\tA\tC\t.\t.\t.", "c1", 19, 20},
    };
    writeIndexed(dir.file("l.vcf.gz"), header(), lines);
    {
        SettingsScope scope(16384, 2000);
        VCFCache cache(dir.file("l.vcf.gz"));
        cache.setContig("c1");
        cache.load(0, 100);
        std::vector<const Event*> got;
        cache.getEvents(0, 100, got);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(joined(*got[0]), lines[0].text);
        EXPECT_EQ(cache.blockSize(), 65536u); // 32768, then 65536
    }
    {
        // With the record limit equal to the block size there is no room to grow, so the same file
        // now ends in an error.
        SettingsScope scope(16384, 2000, 16384);
        VCFCache cache(dir.file("l.vcf.gz"));
        cache.setContig("c1");
        try {
            cache.load(0, 100);
            FAIL() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Cannot handle vcf lines longer than"), std::string::npos) << e.what();
        }
    }
}

TEST(VCFCacheBlockSize, PowerOfTwoAboveTheHighestBit)
{
    TempDir dir("vcfcache");
    writeIndexed(dir.file("b.vcf"), header(), {{"c1\t10\t.\tA\tC\t.\t.\t.", "c1", 9, 10}});
    SettingsScope scope(16384, 2000);
    VCFCache cache(dir.file("b.vcf"));
    // The result is a power of two above the number given, not the next one at or above it: 16384
    // gives 32768, the same as 20000, and 65536 gives 131072. 8000 and 0 give 0 instead of a power
    // of two.
    for (auto [n, want] : std::vector<std::pair<int, uint32_t>>{{16384, 32768}, {20000, 32768}, {8000, 0}, {65536, 131072}, {0, 0}}) {
        cache.setCacheBlockSize(n);
        EXPECT_EQ(cache.blockSize(), want) << n;
    }
}

// ---------------------------------------------------------------- failures

// Opens path, reads the given contigs whole, then the first record; the
// message of the failure, or "". texts, when given, gets the records' texts
// and then "first: " and the first record's ("first: none").
std::string failureOf(const std::string& path, std::vector<std::string> contigs = {"c1", "c2", "c3"},
                      std::vector<std::string>* texts = nullptr)
{
    // Opening the file is inside the try block, so failures of the constructor, such as a missing
    // index, are reported like those of reading. Other kinds of exception pass through and fail
    // the test.
    try {
        VCFCache cache(path);
        std::vector<const Event*> got;
        for (const std::string& c : contigs) {
            cache.setContig(c.c_str());
            cache.load(0, 500000);
            cache.getEvents(0, 500000, got);
        }
        if (texts)
            for (const Event* e : got) texts->push_back(joined(*e));
        VCFHeader h;
        // The first event's text lies in this buffer, so the buffer has to live until that text
        // has been copied.
        std::vector<char> buf;
        const Event* first = cache.readHeaderAndFirstEvent(h, buf);
        if (texts) texts->push_back(first ? "first: " + joined(*first) : "first: none");
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "";
}

TEST(VCFCacheFailures, BadInputsGiveClearMessages)
{
    TempDir dir("vcfcache");
    const std::vector<Line> lines = makeLines(400, 4);
    const std::string good = dir.file("good.vcf.gz");
    writeIndexed(good, header(), lines);
    const std::string bytes = testutil::readFile(good);

    // make gets the path and leaves the data, and usually an index, there. message is the part of
    // the failure that must appear; the path itself is looked for in each message as well.
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make; // writes the file (and its index)
        std::string message;
    };
    // Puts the index of good.vcf.gz beside p. It has to run after the data is written, because
    // writeIndexed saves a fitting index of its own that this one must overwrite.
    auto copyIndex = [&](const std::string& p) {
        testutil::writeFile(p + ".tbi", testutil::readFile(good + ".tbi"));
    };
    std::vector<Line> other = makeLines(400, 99);
    std::vector<Line> unsorted = lines;
    std::swap(unsorted[10].text, unsorted[200].text); // index built from the sorted keys
    std::vector<Line> foreign = lines;
    // The new name is as long as the old one, so the file size and the offset of each line stay
    // the same, and only the content of the record contradicts the index.
    foreign[5].text.replace(0, 2, "c2");
    const std::string longrefs = "/usr/share/htslib-test/test/longrefs/index.vcf";
    const Case cases[] = {
        {"truncated.vcf.gz", [&](const std::string& p) { testutil::writeFile(p, bytes.substr(0, bytes.size() / 2)); copyIndex(p); },
         "vcf file"},
        {"corrupted.vcf.gz",
         [&](const std::string& p) {
             // Changes 64 bytes a third of the way in. XOR with a value other than zero alters
             // every one of them, so the damage does not depend on what was there.
             std::string b = bytes;
             for (size_t i = b.size() / 3; i < b.size() / 3 + 64; ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
             testutil::writeFile(p, b);
             copyIndex(p);
         },
         "vcf file"},
        {"other.vcf.gz",
         [&](const std::string& p) {
             writeIndexed(p, header(), other);
             copyIndex(p);
         },
         "does not belong to "},
        {"other.vcf",
         [&](const std::string& p) {
             // Same size, other content: only the records tell.
             writeIndexed(p, header(), lines);
             // The foreign file is written under a temporary name with an index of its own and
             // then moved over p. The rename replaces the data alone, so p keeps the index built
             // from the unaltered lines.
             writeIndexed(p + ".tmp", header(), foreign);
             std::rename((p + ".tmp").c_str(), p.c_str());
         },
         "does not belong to "},
        {"fivecolumns.vcf.gz",
         [&](const std::string& p) {
             std::vector<Line> cut = lines;
             std::string& t = cut[7].text;
             size_t at = 0;
             // Leaves at just behind the fifth tab; the resize then drops that tab and the rest,
             // so exactly five columns remain.
             for (int k = 0; k < 5; ++k) at = t.find('\t', at) + 1;
             t.resize(at - 1);
             writeIndexed(p, header(), cut);
         },
         "has 5 columns, fewer than the 8 every record needs"},
        {"shortindexed.vcf.gz",
         [&](const std::string& p) {
             // Complete (it ends with its end-of-file block), beside a longer file's index.
             writeIndexed(p, header(), std::vector<Line>(lines.begin(), lines.begin() + 50));
             copyIndex(p);
         },
         "does not belong to "},
        {"v33.vcf.gz", [&](const std::string& p) { writeIndexed(p, header("3.3"), lines); }, "Unsupported format v3.3 for vcf file "},
        {"plain.txt", [&](const std::string& p) { testutil::writeFile(p, "hello\n"); }, "Unrecognized format for vcf file "},
        {"empty.vcf", [&](const std::string& p) { testutil::writeFile(p, ""); }, "Empty vcf file "},
        {"noindex.vcf.gz", [&](const std::string& p) { writeIndexed(p, header(), lines); std::remove((p + ".tbi").c_str()); },
         "Failed to load index for "},
        {"missing.vcf.gz", [](const std::string&) {}, "Failed to open vcf file "},
        {"unsorted.vcf", [&](const std::string& p) { writeIndexed(p, header(), unsorted); }, "Unsorted vcf file "},
        {"longrefs.vcf",
         [&](const std::string& p) {
             // The positions do not fit 32 bits: index the lines by their order.
             std::string text = testutil::readFile(longrefs);
             testutil::writeFile(p, text);
             LinearIndex idx(GenomeIndex::Param{"vcf"});
             auto ci = idx.newContigIndex("1");
             int64_t off = 0;
             uint32_t k = 0;
             for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
                 // Each header line moves the offset on, so after the last one it is the start of
                 // the first record. The file is plain text, and the offsets are therefore simple
                 // byte positions.
                 if (text[at] == '#') {
                     off = static_cast<int64_t>(nl + 1);
                     ci->setOffset(off);
                     continue;
                 }
                 // The k-th record is indexed as the single base [k, k + 1), which gives rising
                 // positions that fit. The read then gets as far as the record itself and its POS.
                 ci->add(k, k + 1, static_cast<int64_t>(nl + 1));
                 ++k;
             }
             ci->finish();
             idx.addContigIndex(std::move(ci));
             ASSERT_TRUE(idx.save(p.c_str()));
         },
         "Corrupted vcf file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "longrefs.vcf" && ::access(longrefs.c_str(), R_OK) != 0) continue;
        const std::string p = dir.file(c.name);
        c.make(p);
        const std::string msg = c.name == "longrefs.vcf" ? failureOf(p, {"1"}) : failureOf(p);
        // Both the kind of failure and the path must be in the message. An empty message, meaning
        // that nothing failed, does not pass either.
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        EXPECT_NE(msg.find(p), std::string::npos) << msg;
    }
}

// The records of the given contigs whole, then the first record alone:
// their texts, or the message of the failure.
std::vector<std::string> recordsOf(const std::string& path, const std::vector<std::string>& contigs = {"c1"})
{
    // When reading fails the texts gathered so far are dropped and the message stands alone, so
    // one comparison covers success and failure.
    std::vector<std::string> texts;
    const std::string message = failureOf(path, contigs, &texts);
    return message.empty() ? texts : std::vector<std::string>{message};
}

// The file's last line without its newline is a whole record, whoever
// indexed it; a download cut at a block edge inside the records stays a
// truncated file.
TEST(VCFCacheFailures, LastLineWithoutNewlineIsWholeACutFileIsTruncated)
{
    TempDir dir("vcfcache");
    const std::vector<Line> lines = {{"c1\t10\t.\tA\tC\t.\t.\t.", "c1", 9, 10},
                                     {"c1\t20\t.\tA\tC\t.\t.\t.", "c1", 19, 20}};
    for (bool retabix : {false, true}) {
        // Indexed with the newline, which is then lost; or indexed without it.
        SCOPED_TRACE(retabix ? "indexed by tabix without the newline" : "newline lost after indexing");
        const std::string p = dir.file(retabix ? "tabix.vcf.gz" : "nl.vcf.gz");
        writeIndexed(p, header(), lines);
        const std::string text = header() + lines[0].text + "\n" + lines[1].text;
        // Opening for writing replaces the data only. The .tbi made by writeIndexed stays and
        // still counts the newline that is now gone, until tabix replaces it in the second round.
        IOHandlePtr out(openIOHandleGz(p.c_str(), "w"));
        ASSERT_EQ(out->write(text.data(), text.size()), static_cast<int64_t>(text.size()));
        ASSERT_EQ(out->close(), 0);
        if (retabix) {
            ASSERT_EQ(std::system(("tabix -f -p vcf " + shq(p)).c_str()), 0);
        }
        // Both records come back, the last without its newline, and after them the first record
        // once more from the separate first-record read.
        EXPECT_EQ(recordsOf(p), (std::vector<std::string>{lines[0].text, lines[1].text, "first: " + lines[0].text}));
    }

    // The only record, without its newline, is the first record too.
    const std::string only = dir.file("only.vcf.gz");
    const std::string text = header() + lines[0].text;
    IOHandlePtr out(openIOHandleGz(only.c_str(), "w"));
    ASSERT_EQ(out->write(text.data(), text.size()), static_cast<int64_t>(text.size()));
    ASSERT_EQ(out->close(), 0);
    ASSERT_EQ(std::system(("tabix -f -p vcf " + shq(only)).c_str()), 0);
    EXPECT_EQ(recordsOf(only), (std::vector<std::string>{lines[0].text, "first: " + lines[0].text}));

    // Records over several blocks, the last block and the end-of-file block
    // cut off: the data stops inside a record, without its newline.
    const std::string cut = dir.file("cut.vcf.gz");
    const std::vector<Line> many = makeLines(1500, 8);
    writeIndexed(cut, header(), many);
    std::string bytes = testutil::readFile(cut);
    std::vector<size_t> starts;
    // Goes from block to block of the BGZF file. Bytes 16 and 17 of a block header hold the
    // block's total size less one, low byte first: 27 and 0 mean a block of 28 bytes. The loop
    // condition makes sure that a header of 18 bytes is there to read.
    for (size_t at = 0; at + 18 <= bytes.size();
         at += static_cast<unsigned char>(bytes[at + 16]) + 256u * static_cast<unsigned char>(bytes[at + 17]) + 1)
        starts.push_back(at);
    ASSERT_GE(starts.size(), 3u); // data blocks and the end-of-file block
    // The last entry in starts is the end-of-file block and the one before it the last block of
    // data. Cutting at the latter removes both and leaves a file that ends exactly at a block
    // edge.
    bytes.resize(starts[starts.size() - 2]);
    testutil::writeFile(cut, bytes);
    EXPECT_EQ(recordsOf(cut, {"c1", "c2", "c3"}),
              (std::vector<std::string>{format_message("Truncated vcf file %s\n", cut.c_str())}));
}

// MAX_VCF_RECORD_SIZE is the longest line read, at any block size, in the
// window reads and the first-record read alike: a line of that length is
// read, a longer one stops the read naming its place, its length and the
// setting.
TEST(VCFCacheFailures, RecordSizeSettingIsTheLongestLineRead)
{
    TempDir dir("vcfcache");
    struct Case {
        uint32_t setting;
        uint32_t blockSize;
        size_t length; // of the first record, without its newline
        bool read;
    };
    // A line of exactly the limit is read and one byte more is refused. This holds too where the
    // line would fit a block easily, as 1001 bytes do in 16384, so the limit is not a matter of
    // block size.
    const Case cases[] = {
        {20000, 16384, 40037, false}, {40037, 16384, 40037, true}, {40036, 16384, 40037, false},
        {1000, 16384, 1000, true},    {1000, 16384, 1001, false},  {1000, 16384, 1500, false},
        {100, 64, 100, true},         {100, 64, 101, false},       {16384, 16384, 16384, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.setting) + " " + std::to_string(c.blockSize) + " " + std::to_string(c.length));
        const std::string head = "c1\t10\t.\tA\tC\t.\t.\tXX=";
        // The columns before the filler take 19 bytes, so length - 19 letters bring the line to
        // the wanted length; a length below 19 would wrap. The smallest here is 100.
        const Line first{head + std::string(c.length - head.size(), 'x'), "c1", 9, 10};
        const Line second{"c1\t20\t.\tA\tC\t.\t.\t.", "c1", 19, 20};
        const std::string p = dir.file("long" + std::to_string(c.length) + ".vcf.gz");
        writeIndexed(p, header(), {first, second});
        // Entered after the file is written and before the cache is opened, so the limit applies
        // to the reading.
        SettingsScope scope(c.blockSize, 2000, c.setting);
        for (bool firstOnly : {false, true}) {
            SCOPED_TRACE(firstOnly ? "first record" : "window");
            // The first record's text, or the message.
            std::string result = "none";
            // The text is copied into result inside the block, because the event points into
            // memory of the cache or of buf and both go at its end.
            try {
                VCFCache cache(p);
                VCFHeader h;
                std::vector<char> buf;
                std::vector<const Event*> got;
                if (firstOnly) {
                    if (const Event* e = cache.readHeaderAndFirstEvent(h, buf)) got.push_back(e);
                } else {
                    cache.setContig("c1");
                    cache.load(0, 100);
                    cache.getEvents(0, 100, got);
                }
                if (!got.empty()) result = joined(*got[0]);
            } catch (const RuntimeError& e) {
                result = e.what();
            }
            // The length in the message leaves out the newline, and the setting it proposes is
            // that same number: a line of 40037 bytes under a limit of 20000 asks for 40037, which
            // the second case shows to be enough.
            if (c.read)
                EXPECT_EQ(result, first.text);
            else
                EXPECT_EQ(result, format_message("Cannot handle vcf lines longer than %u in file %s: the record at "
                                                 "c1:10 is %zu bytes long; set MAX_VCF_RECORD_SIZE=%zu (or more) "
                                                 "and run again\n",
                                                 c.setting, p.c_str(), c.length, c.length));
        }
    }
}

// ---------------------------------------------------------------- header and contigs

TEST(VCFCacheHeader, FirstEventKeepsThePosition)
{
    TempDir dir("vcfcache");
    const std::string empty = dir.file("e.vcf");
    writeIndexed(empty, header(), {});
    VCFCache e(empty);
    VCFHeader h;
    std::vector<char> buf;
    // A file without records is no failure: the first event is null, and the header has still been
    // read, as the two samples show.
    EXPECT_EQ(e.readHeaderAndFirstEvent(h, buf), nullptr);
    EXPECT_EQ(h.samples.size(), 2u);

    const std::string p = dir.file("f.vcf.gz");
    std::vector<Line> lines = {{"c1\t10\t.\tA\tC\t.\t.\tXX=" + std::string(20000, 'y'), "c1", 9, 10},
                               {"c1\t20\t.\tA\tC\t.\t.\t.", "c1", 19, 20}};
    writeIndexed(p, header(), lines);
    SettingsScope scope(16384, 2000);
    VCFCache cache(p);
    cache.setContig("c1");
    cache.load(15, 30); // the handle now stands after the records
    VCFHeader h2;
    // Goes back to the start of the file, although the cache has already read on c1. The event it
    // returns lies in buf and is separate from the cached ones.
    const Event* first = cache.readHeaderAndFirstEvent(h2, buf);
    ASSERT_NE(first, nullptr);
    // The first line has 20019 bytes, so the buffer of 16384 doubled once.
    EXPECT_EQ(buf.size(), 32768u);
    EXPECT_EQ(first->pos, 9u);
    EXPECT_EQ(joined(*first), lines[0].text);
    cache.load(15, 40); // reads on where it stood
    std::vector<const Event*> got;
    cache.getEvents(15, 40, got);
    // The first record ends at 10, before the window, so only the one at 19 is left. Finding it
    // shows that the first-record read did not disturb the walk.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->pos, 19u);
}

TEST(VCFCacheHeader, ContigChecksAgainstTheReference)
{
    TempDir dir("vcfcache");
    // Writes a file with the given contig lines and one record at POS 10 on each contig in on. The
    // declared contigs and those that hold records can thus differ, which is what the cases are
    // about.
    auto make = [&](const std::string& name, const std::string& contigLines, const std::vector<std::string>& on) {
        const std::string p = dir.file(name);
        std::vector<Line> lines;
        for (const std::string& c : on) lines.push_back({c + "\t10\t.\tA\tC\t.\t.\t.", c, 9, 10});
        writeIndexed(p, "##fileformat=VCFv4.2\n" + contigLines + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n",
                     lines);
        return p;
    };
    const std::vector<Contig> ref = {{"c1", 0, 1000}, {"c2", 0, 2000}};
    const std::map<std::string, int> byName = {{"c1", 0}, {"c2", 1}};
    struct Case {
        std::string contigs;
        bool strict;
        bool ok;
        const char* stderrHas; // "" = nothing printed
        std::vector<std::string> records = {"c1"}; // the contigs of its records
    };
    // A length that differs is refused even when not strict, but a missing length is not compared.
    // Strict also refuses a contig that holds records and is not in the reference. Without strict
    // that passes silently, as long as at least one contig matches.
    const Case cases[] = {
        {"", true, true, ""},
        {"##contig=<ID=c1,length=1000>\n##contig=<ID=c2>\n", true, true, ""},
        {"##contig=<ID=c1,length=1000>\n##contig=<ID=c9,length=5>\n", false, true, ""},
        // A declared contig the reference lacks: no conflict while it holds
        // no record.
        {"##contig=<ID=c1,length=1000>\n##contig=<ID=c9,length=5>\n", true, true, ""},
        {"##contig=<ID=c1,length=1000>\n##contig=<ID=c9,length=5>\n", true, false, "Contig c9 from the vcf file",
         {"c1", "c9"}},
        {"##contig=<ID=c1,length=999>\n", false, false, "Contig c1 has a different size in the vcf file"},
        // Another genome's file: nothing in it could be used.
        {"##contig=<ID=x1,length=5>\n##contig=<ID=x2,length=5>\n", false, false,
         "do not match any contigs in the reference"},
        // Records on a contig that neither the header nor the reference has.
        {"##contig=<ID=c1,length=1000>\n", true, false, "Contig c9 from the vcf file", {"c1", "c9"}},
        {"##contig=<ID=c1,length=1000>\n", false, true, "", {"c1", "c9"}},
        {"", true, false, "Contig c9 from the vcf file", {"c1", "c9"}},
        {"", false, false, "do not match any contigs in the reference", {"x1"}},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contigs + (c.strict ? " strict" : ""));
        const std::string p = make('c' + std::to_string(k++) + ".vcf", c.contigs, c.records);
        VCFCache cache(p);
        testing::internal::CaptureStderr();
        const bool ok = cache.checkContigs(ref, byName, c.strict);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        // An accepted file must print nothing at all, so a stray warning fails the case too.
        if (*c.stderrHas)
            EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
}

TEST(VCFCacheHeader, CheckVcfContigsAgainstAFasta)
{
    TempDir dir("vcfcache");
    testutil::writeFile(dir.file("r.fa"), ">c1\n" + std::string(1000, 'A') + "\n>c2\n" + std::string(2000, 'C') + "\n");
    // The offsets fit the FASTA written above: c1's bases start after the 4 bytes of ">c1\n", and
    // c2's at 4 + 1001 + 4 = 1009. Changing a sequence or a name means changing these numbers.
    testutil::writeFile(dir.file("r.fa.fai"), "c1\t1000\t4\t1000\t1001\nc2\t2000\t1009\t2000\t2001\n");
    FAHandle fa(dir.file("r.fa").c_str());
    const std::vector<Line> one = {{"c1\t10\t.\tA\tC\t.\t.\t.", "c1", 9, 10}};
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    writeIndexed(dir.file("same.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n" + columns, one);
    writeIndexed(dir.file("other.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1001>\n" + columns, one);
    // The file named here does not exist, so the result also shows that without a reference the
    // file's absence does no harm.
    EXPECT_TRUE(checkVcfContigs(nullptr, dir.file("missing.vcf"), true)); // no reference: nothing to check
    EXPECT_TRUE(checkVcfContigs(&fa, dir.file("same.vcf"), true));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkVcfContigs(&fa, dir.file("other.vcf"), false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Contig c1 has a different size"), std::string::npos);
}

TEST_F(VCFCacheFiles, ContigLengthsComeFromTheHeaderOnTheMainInstance)
{
    VCFCache cache(dir_->file("t.vcf.gz"));
    // The clone is made and asked before the main instance, so its list holds what the index alone
    // gives: the names, with a length of 0.
    std::unique_ptr<VCFCache> clone = cache.clone();
    ASSERT_EQ(clone->getContigs().size(), 3u);
    EXPECT_EQ(clone->getContigs()[0].length, 0u); // a .tbi has no lengths
    const std::vector<Contig>& list = cache.getContigs();
    ASSERT_EQ(list.size(), kContigs.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_STREQ(list[i].name, kContigs[i].first.c_str());
        EXPECT_EQ(list[i].length, kContigs[i].second);
    }
}

// ---------------------------------------------------------------- indexes that do not fit their file

// GVCF-like lines: reference blocks with END over each whole contig and a
// variant with <NON_REF> now and then. Fixed seed.
std::vector<Line> makeGvcfLines(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<Line> out;
    for (const auto& [name, len] : kContigs) {
        // The records cover the contig without gaps or overlaps, since each starts where the last
        // one ended.
        for (uint32_t p = 0; p < len;) {
            const std::string at = name + "\t" + std::to_string(p + 1) + "\t.\tA\t";
            if (rng() % 5 == 0) {
                out.push_back(Line{at + "G,<NON_REF>\t50\t.\tDP=20\tGT:DP\t0/1:20\t0/0:3", name, p, p + 1});
                ++p;
            } else {
                // A block is 1 to 400 bases long and is cut at the contig's end. At p = 100 with a
                // draw of 49, e is 150: the line reads POS 101 and END=150, and the next record
                // starts at 150.
                const uint32_t e = std::min<uint32_t>(len, p + 1 + static_cast<uint32_t>(rng() % 400));
                out.push_back(Line{at + "<NON_REF>\t.\t.\tEND=" + std::to_string(e) + "\tGT:DP\t0/0:20\t0/0:3", name, p, e});
                p = e;
            }
        }
    }
    return out;
}

std::string textOf(std::vector<Line>::const_iterator from, std::vector<Line>::const_iterator to)
{
    std::string t;
    for (; from != to; ++from) t += from->text + "\n";
    return t;
}

// The bytes of a BGZF file holding text.
std::string bgzfBytes(const TempDir& dir, const std::string& text)
{
    // The same scratch file is overwritten on each call. The bytes returned end with the
    // end-of-file block, which callers cut off when they put more data behind them.
    const std::string p = dir.file("scratch.gz");
    IOHandlePtr out(openIOHandleGz(p.c_str(), "w"));
    EXPECT_EQ(out->write(text.data(), text.size()), static_cast<int64_t>(text.size()));
    EXPECT_EQ(out->close(), 0);
    return testutil::readFile(p);
}

// One window of a contig, 0-based [from, to).
struct Window {
    std::string contig;
    uint32_t from, to;
};

// Each contig whole, or cut in windows of 7000 bases and some random windows
// (fixed seed) across those edges.
std::vector<Window> windowsOf(bool whole)
{
    std::vector<Window> out;
    // The generator is made anew with the same seed on each call, so the readings on one and on
    // eight threads use the same windows.
    std::mt19937 rng(3);
    for (const auto& [name, len] : kContigs) {
        if (whole) {
            out.push_back(Window{name, 0, len});
            continue;
        }
        // The last window is cut at the contig's end: on c1 there are 58 windows, the last from
        // 399000 to 400000. The random ones below are not cut and may pass the end.
        for (uint32_t a = 0; a < len; a += 7000) out.push_back(Window{name, a, std::min(len, a + 7000)});
        for (int i = 0; i < 10; ++i) {
            const uint32_t a = static_cast<uint32_t>(rng() % len);
            out.push_back(Window{name, a, a + 1 + static_cast<uint32_t>(rng() % 30000)});
        }
    }
    return out;
}

// What readers get through path's index: the records overlapping each
// window, in window order, read by `threads` clones that take the windows
// in turn; or the message of the first failure (opening, or the earliest
// window's).
struct Reading {
    // On a failure texts holds only the records of the windows before the failed one; the test
    // uses them just for its message.
    std::vector<std::string> texts;
    std::string error;
};

Reading readThrough(const std::string& path, const std::vector<Window>& windows, int threads)
{
    Reading r;
    std::unique_ptr<VCFCache> primary;
    try {
        primary = std::make_unique<VCFCache>(path);
    } catch (const RuntimeError& e) {
        r.error = e.what();
        return r;
    }
    // One slot for each window is laid out before the threads start. A thread writes only to the
    // slots of its own windows, so no lock is needed and the order of the results does not depend
    // on timing.
    std::vector<std::vector<std::string>> got(windows.size());
    std::vector<std::string> errors(windows.size());
    std::vector<std::unique_ptr<VCFCache>> clones;
    for (int t = 0; t < threads; ++t) clones.push_back(primary->clone());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            VCFCache& c = *clones[static_cast<size_t>(t)];
            std::vector<const Event*> events;
            // Thread t takes windows t, t + threads, t + 2 * threads and so on: with 8 threads,
            // thread 3 reads 3, 11 and 19. Each clone therefore jumps over the windows that the
            // others read.
            for (size_t i = static_cast<size_t>(t); i < windows.size(); i += static_cast<size_t>(threads)) {
                const Window& w = windows[i];
                try {
                    c.setContig(w.contig.c_str());
                    c.load(w.from, w.to);
                    events.clear();
                    c.getEvents(w.from, w.to, events);
                } catch (const RuntimeError& e) {
                    errors[i] = e.what();
                    // The windows this thread would have read next stay empty. They come after the
                    // failed one, and the collection below stops there at the latest, so the gaps
                    // are not taken for results.
                    return; // an instance is not used after a failure
                }
                for (const Event* e : events) got[i].push_back(joined(*e));
            }
            c.setContig(nullptr);
        });
    for (auto& th : pool) th.join();
    clones.clear();
    // Goes by window order, not by the time of failure, so the same error is reported however the
    // threads were scheduled.
    for (size_t i = 0; i < windows.size(); ++i) {
        if (!errors[i].empty()) {
            r.error = errors[i];
            return r;
        }
        r.texts.insert(r.texts.end(), got[i].begin(), got[i].end());
    }
    return r;
}

// Every index that is not a map of its file, from an earlier and shorter
// version of it (records appended on its last contig or on a new one, the
// old compressed blocks kept), from another file, or damaged, is refused
// naming the index and saying to rebuild it, read whole and by windows on
// one and eight threads; legal files with indexes of ours, tabix's or
// bcftools' read exactly what the file holds.
TEST(VCFCacheIndexFit, StaleForeignAndDamagedIndexesAreRefused)
{
    TempDir dir("vcfcache");
    const bool tabix = testutil::haveTool("tabix"), bcftools = testutil::haveTool("bcftools");
    const std::string head = header();
    const std::vector<Line> vcf = makeLines(300, 5), gvcf = makeGvcfLines(6);
    // The place of a contig's first line is also the number of lines before it. Used as the length
    // of the prefix, it leaves that contig and those after it to the appended part.
    auto firstOf = [](const std::vector<Line>& lines, const std::string& chrom) {
        return static_cast<size_t>(std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.chrom == chrom; }) -
                                   lines.begin());
    };
    const size_t vcfC3 = firstOf(vcf, "c3"), gvcfC3 = firstOf(gvcf, "c3");

    enum IndexBy { kOurs, kTabix, kBcftools };
    // Writes the first n lines indexed (ours, or the tool's index), then
    // appends the rest as new blocks: the prefix's end-of-file block is
    // dropped, or kept inside the file (a legal empty block).
    auto grown = [&](const std::string& p, const std::vector<Line>& lines, size_t n, IndexBy by, bool keepEof) {
        writeIndexed(p, head, std::vector<Line>(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(n)));
        if (by == kTabix) run("tabix -f -p vcf " + shq(p));
        std::string bytes = testutil::readFile(p);
        // The index was made for the prefix and is not touched from here on. The old blocks keep
        // their bytes, so its offsets still lead to real records; only what was appended is
        // unknown to it.
        if (!keepEof) bytes.resize(bytes.size() - BGZF_EOF_SIZE);
        bytes += bgzfBytes(dir, textOf(lines.begin() + static_cast<ptrdiff_t>(n), lines.end()));
        testutil::writeFile(p, bytes);
    };
    // The file holds lines, indexed by another file's index.
    auto foreign = [&](const std::string& p, const std::vector<Line>& lines, const std::vector<Line>& other, IndexBy by) {
        writeIndexed(p + ".other.gz", head, other);
        if (by == kTabix) run("tabix -f -p vcf " + shq(p + ".other.gz"));
        writeIndexed(p, head, lines);
        // Replaces the fitting index that writeIndexed has just saved, so this has to come last.
        testutil::writeFile(p + ".tbi", testutil::readFile(p + ".other.gz.tbi"));
    };
    auto fresh = [&](const std::string& p, const std::vector<Line>& lines, IndexBy by) {
        writeIndexed(p, head, lines);
        if (by == kTabix) run("tabix -f -p vcf " + shq(p));
        if (by == kBcftools) run("bcftools index -f -t " + shq(p));
    };
    // everySecond is for an index with the same contigs but other offsets. noC2 is for a file
    // whose header declares c2 while no record lies on it.
    std::vector<Line> everySecond, noC2;
    for (size_t i = 0; i < vcf.size(); ++i) {
        if (i % 2 == 0) everySecond.push_back(vcf[i]);
        if (vcf[i].chrom != "c2") noC2.push_back(vcf[i]);
    }

    // lines is what the file holds, which for a refused file is not what its index describes.
    // refusal tells the two kinds of row apart: empty for a file that must read in full.
    struct Row {
        std::string name;
        bool tool; // needs tabix or bcftools
        std::function<void(const std::string&)> make;
        const std::vector<Line>* lines; // what the file holds
        const char* refusal;            // empty: read like the file; else what the message says
    };
    const char* const kForeign = "does not belong to";
    const Row rows[] = {
        {"grown_last_contig.vcf.gz", false, [&](const std::string& p) { grown(p, vcf, vcf.size() - 40, kOurs, false); }, &vcf,
         kForeign},
        {"grown_new_contig.vcf.gz", false, [&](const std::string& p) { grown(p, vcf, vcfC3, kOurs, false); }, &vcf, kForeign},
        {"grown_from_header.vcf.gz", false, [&](const std::string& p) { grown(p, vcf, 0, kOurs, false); }, &vcf, kForeign},
        {"grown_last_contig_tabix.vcf.gz", true, [&](const std::string& p) { grown(p, vcf, vcf.size() - 1, kTabix, true); },
         &vcf, kForeign},
        {"grown_new_contig_tabix.vcf.gz", true, [&](const std::string& p) { grown(p, vcf, vcfC3, kTabix, false); }, &vcf,
         kForeign},
        {"grown_last_contig.g.vcf.gz", false, [&](const std::string& p) { grown(p, gvcf, gvcf.size() - 25, kOurs, false); },
         &gvcf, kForeign},
        {"grown_new_contig.g.vcf.gz", false, [&](const std::string& p) { grown(p, gvcf, gvcfC3, kOurs, true); }, &gvcf,
         kForeign},
        {"grown_last_contig_tabix.g.vcf.gz", true,
         [&](const std::string& p) { grown(p, gvcf, gvcf.size() - 3, kTabix, false); }, &gvcf, kForeign},
        {"grown_new_contig_tabix.g.vcf.gz", true, [&](const std::string& p) { grown(p, gvcf, gvcfC3, kTabix, false); },
         &gvcf, kForeign},
        {"every_second.vcf.gz", false, [&](const std::string& p) { foreign(p, vcf, everySecond, kOurs); }, &vcf, kForeign},
        {"every_second_header_apart.vcf.gz", false,
         [&](const std::string& p) {
             // The header in a block of its own: the other file's offsets
             // lie beyond the data of this file's first block.
             foreign(p, vcf, everySecond, kOurs);
             std::string bytes = bgzfBytes(dir, head);
             // Without this the header's end-of-file block would stand between the header and the
             // records.
             bytes.resize(bytes.size() - BGZF_EOF_SIZE);
             testutil::writeFile(p, bytes + bgzfBytes(dir, textOf(vcf.begin(), vcf.end())));
         },
         &vcf, kForeign},
        {"every_second_tabix.vcf.gz", true, [&](const std::string& p) { foreign(p, vcf, everySecond, kTabix); }, &vcf,
         kForeign},
        {"gvcf_with_vcf_index.vcf.gz", false, [&](const std::string& p) { foreign(p, gvcf, vcf, kOurs); }, &gvcf, kForeign},
        {"chunks_past_block_data.vcf.gz", false,
         [&](const std::string& p) {
             // c2's chunks start beyond the data of their blocks; c3, the
             // last contig, is untouched.
             writeIndexed(p, head, vcf);
             Tabix t(GenomeIndex::Param{"vcf", true});
             ASSERT_TRUE(t.loadIndices(p.c_str()));
             auto* c2 = static_cast<Tabix::Index*>(t.getContigIndex("c2"));
             ASSERT_TRUE(c2);
             // The upper bits of an offset are the place of the block in the file and the lower 16
             // the place in its data. Only the latter is changed, to 65520: 0x12340010 becomes
             // 0x1234fff0. The block is still found, but the position in it is not.
             for (auto& [bin, chunks] : c2->bins)
                 for (GenomeIndex::Chunk& c : chunks) c.begin = ((c.begin >> 16) << 16) | 0xfff0;
             ASSERT_TRUE(t.save(p.c_str()));
         },
         &vcf, kForeign},
        {"csi_only.vcf.gz", true,
         [&](const std::string& p) {
             fresh(p, vcf, kOurs);
             // Without the .tbi only the .csi made next is left beside the file.
             std::remove((p + ".tbi").c_str());
             run("bcftools index -c " + shq(p));
         },
         &vcf, "the driver reads .tbi indexes for VCF"},
        // Legal files and indexes.
        {"fresh.vcf.gz", false, [&](const std::string& p) { fresh(p, vcf, kOurs); }, &vcf, ""},
        {"fresh_tabix.vcf.gz", true, [&](const std::string& p) { fresh(p, vcf, kTabix); }, &vcf, ""},
        {"fresh_bcftools.vcf.gz", true, [&](const std::string& p) { fresh(p, vcf, kBcftools); }, &vcf, ""},
        {"fresh_tabix.g.vcf.gz", true, [&](const std::string& p) { fresh(p, gvcf, kTabix); }, &gvcf, ""},
        {"empty_contig.vcf.gz", false, [&](const std::string& p) { fresh(p, noC2, kOurs); }, &noC2, ""},
        {"empty_contig_tabix.vcf.gz", true, [&](const std::string& p) { fresh(p, noC2, kTabix); }, &noC2, ""},
        {"grown_then_indexed.vcf.gz", true,
         [&](const std::string& p) {
             // Here the index is rebuilt after the growth, so the same layout that is refused with
             // a stale index has to read in full.
             grown(p, vcf, vcfC3, kOurs, true); // an empty block inside the file
             run("tabix -f -p vcf " + shq(p));
         },
         &vcf, ""},
        {"comment_after_records.vcf.gz", true,
         [&](const std::string& p) {
             testutil::writeFile(p, bgzfBytes(dir, head + textOf(vcf.begin(), vcf.end()) + "#the end\n"));
             run("tabix -f -p vcf " + shq(p));
         },
         &vcf, ""},
        {"older_index.vcf.gz", false,
         [&](const std::string& p) {
             fresh(p, vcf, kOurs);
             // Moves only the index's time back. Its content fits, so the reading must succeed and
             // the age be worth no more than a warning.
             run("touch -d '1 hour ago' " + shq(p + ".tbi"));
         },
         &vcf, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.tool && !(tabix && bcftools)) continue;
        const std::string p = dir.file(row.name);
        row.make(p);
        for (bool whole : {true, false}) {
            const std::vector<Window> windows = windowsOf(whole);
            // A record that overlaps several windows is expected once for each, in window order,
            // which is how readThrough puts its texts together.
            std::vector<std::string> want;
            for (const Window& w : windows)
                for (std::string& t : oracle(*row.lines, w.contig, w.from, w.to)) want.push_back(std::move(t));
            for (int threads : {1, 8}) {
                SCOPED_TRACE(std::string(whole ? "whole" : "windows") + " on " + std::to_string(threads));
                testing::internal::CaptureStderr();
                const Reading r = readThrough(p, windows, threads);
                const std::string err = testing::internal::GetCapturedStderr();
                if (*row.refusal == '\0') {
                    EXPECT_EQ(r.error, "");
                    EXPECT_TRUE(r.texts == want) << r.texts.size() << " records read of " << want.size();
                } else {
                    EXPECT_NE(r.error.find(row.refusal), std::string::npos) << r.error << "\n"
                                                                            << r.texts.size() << " of " << want.size();
                    // With no .tbi there is no index file to name, so that message is held only to
                    // the path of the data and is not asked for the advice to rebuild.
                    const std::string names = row.name == "csi_only.vcf.gz" ? p : "Index file " + p + ".tbi";
                    EXPECT_NE(r.error.find(names), std::string::npos) << r.error;
                    if (row.name != "csi_only.vcf.gz") {
                        EXPECT_NE(r.error.find("; rebuild the index"), std::string::npos);
                    }
                }
                // The age of an index that fits is worth a warning, once a file.
                const bool warned = err.find("Warning: index file " + p + ".tbi is older than " + p) != std::string::npos;
                EXPECT_EQ(warned, row.name == "older_index.vcf.gz" && whole && threads == 1) << err;
            }
        }
    }
}

} // namespace
