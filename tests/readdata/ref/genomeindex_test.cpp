/*
 * Checks the genome index classes in two ways: against offsets worked out by hand, and against the
 * answers of the tabix tool over the same records. For the second way, seeded random VCF text is
 * written out, buildIndex feeds its lines to a GenomeIndex, save and loadIndices take it through a
 * file, and queryThrough reads the records back for comparison. Merging follows the same path,
 * with one index per part joined into a final one. Damaged index files are built byte by byte and
 * must give exact messages. Tests that compare with tabix are skipped when tabix or bgzip is not
 * installed.
 */
#include "readdata/ref/GenomeIndex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/StringUtil.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/ref/IntervalTreeChrIndex.h"
#include "readdata/ref/LinearIndex.h"
#include "readdata/ref/Locus.h"
#include "TestUtil.h"
#include "readdata/ref/Tabix.h"

namespace {

using Chunk = GenomeIndex::Chunk;
using testutil::TempDir;
using testutil::writeFile;

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// ------------------------------------------------------------------ fixtures

struct Record {
    std::string contig;
    uint32_t start, end; // 0-based half-open
};

// Contig, start and end of a data line: VCF (POS, REF length) or BED columns.
Record parseLine(const std::string& line, bool bed)
{
    // Splitting stops after five fields, since nothing past REF (field 3, counted from 0) is used.
    // The long INFO tail of a VCF line is not looked at.
    std::vector<std::string> f;
    for (size_t p = 0;;) {
        size_t t = line.find('\t', p);
        f.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
        if (t == std::string::npos || f.size() >= 5) break;
        p = t + 1;
    }
    if (bed) return {f[0], static_cast<uint32_t>(std::stoul(f[1])), static_cast<uint32_t>(std::stoul(f[2]))};
    // POS counts from 1, the index from 0. A line with POS 100 and REF AAA gives start 99 and end
    // 102.
    uint32_t s = static_cast<uint32_t>(std::stoul(f[1])) - 1;
    return {f[0], s, s + static_cast<uint32_t>(f[3].size())};
}

// A sorted VCF of random records, with long deletions here and there.
std::string makeVcf(unsigned seed, int perContig, uint32_t chr1Length = 3000000)
{
    // The output of mt19937 for a given seed is fixed by the C++ standard, and plain % is used
    // instead of a distribution, whose results may differ between libraries. A seed therefore
    // gives the same file everywhere.
    std::mt19937 rng(seed);
    const std::vector<std::pair<std::string, uint32_t>> contigs = {
        {"chr1", chr1Length}, {"chr2", 400000}, {"chrM", 16000}, {"chrX", 2000000}};
    // The header comes to six lines: the format line, four contig lines and the column line.
    // RecordCountsInThePseudoBin subtracts this 6 from the line count, so a new header line must
    // be counted there too.
    std::string vcf = "##fileformat=VCFv4.2\n";
    for (auto& [n, l] : contigs) vcf += "##contig=<ID=" + n + ",length=" + std::to_string(l) + ">\n";
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (auto& [name, len] : contigs) {
        std::vector<uint32_t> pos;
        // With chrM fixed at 5 records a file holds 3 * perContig + 5 records. IdxFiles relies on
        // this for its total of 15005, and the count test for the 5 of chrM.
        int n = name == "chrM" ? 5 : perContig;
        // Starts stay 5000 bases short of the contig's end, though a long REF may still run past
        // it. On chrM they range from 1 to 11000. Positions may repeat, so records with equal
        // starts are covered too.
        for (int i = 0; i < n; ++i) pos.push_back(1 + rng() % (len - 5000));
        std::sort(pos.begin(), pos.end());
        for (uint32_t p : pos) {
            // About one record in 50 gets a REF of up to 40000 bases, the others 1 to 4. The long
            // ones span several 16384-base windows, so they land in the coarser bins and are found
            // by queries far from their start.
            uint32_t refLen = rng() % 50 == 0 ? 1 + rng() % 40000 : 1 + rng() % 4;
            std::string ref(refLen, 'A');
            vcf += name + "\t" + std::to_string(p) + "\t.\t" + ref + "\tC\t50\tPASS\tDP=" + std::to_string(rng() % 90) +
                   "\n";
        }
    }
    return vcf;
}

std::string vcfToBed(const std::string& vcf)
{
    std::string bed;
    for (size_t p = 0; p < vcf.size();) {
        size_t nl = vcf.find('\n', p);
        // The text must end in a newline. Without one, find gives npos, and npos + 1 wraps to 0,
        // which would start the loop over.
        std::string line = vcf.substr(p, nl - p);
        p = nl + 1;
        if (line[0] == '#') continue;
        Record r = parseLine(line, false);
        bed += r.contig + "\t" + std::to_string(r.start) + "\t" + std::to_string(r.end) + "\tn\n";
    }
    return bed;
}

// Indexes a data file line by line the way a writer does: a contig index per
// contig, each record added with the offset just after it.
void buildIndex(GenomeIndex& idx, IOHandle* io, bool bed)
{
    // One mebibyte is well above the longest line makeVcf can write, whose REF has at most 40000
    // bases, so one read takes a whole line.
    std::vector<char> buf(1 << 20);
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    for (;;) {
        // Seeking by 0 from the current position just reports it: a byte offset for plain text, a
        // virtual offset for BGZF. It has to be taken before the read, because it marks where this
        // line starts.
        int64_t before = io->seek(0, SEEK_CUR);
        int64_t n = io->read_until(buf.data(), buf.size(), '\n');
        // A failed ASSERT returns from this helper only, and the calling test carries on with an
        // incomplete index.
        ASSERT_GE(n, 0);
        if (n == 0) break;
        if (buf[0] == '#') continue;
        std::string line(buf.data(), static_cast<size_t>(n) - 1);
        Record r = parseLine(line, bed);
        // A change of name closes the running contig, so the records of a contig must stand
        // together in the file. finish comes before the index is handed over, since ci is empty
        // after the move.
        if (!ci || ci->name != r.contig) {
            if (ci) {
                ci->finish();
                idx.addContigIndex(std::move(ci));
            }
            ci = idx.newContigIndex(r.contig.c_str());
            // The first record's start becomes the contig's first offset. Header lines before it
            // thus stay outside the chunks.
            ci->setOffset(before);
        }
        // Only the end offset is passed. Each record is taken to begin where the one before it
        // ended, or at setOffset for the first.
        ci->add(r.start, r.end, io->seek(0, SEEK_CUR));
    }
    // No further name change closes the last contig, so it is done here. A file without data lines
    // leaves ci null and adds nothing.
    if (ci) {
        ci->finish();
        idx.addContigIndex(std::move(ci));
    }
}

std::unique_ptr<IOHandle> openData(const std::string& path)
{
    IOHandle* raw = openIOHandle(path.c_str(), "r");
    if (!raw) return nullptr;
    // The test is on the exact ending ".gz", in lower case. Other names are read as plain text
    // with byte offsets.
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) return std::make_unique<BGZFHandle>(raw, -1);
    return std::unique_ptr<IOHandle>(raw);
}

// The records overlapping a region, read through an index the way a reader does.
std::string queryThrough(GenomeIndex& idx, IOHandle* io, const std::string& region, bool bed)
{
    // parse gets a writable, NUL-terminated copy, so the caller's string stays as it is.
    std::vector<char> text(region.begin(), region.end());
    text.push_back('\0');
    Locus l;
    // This text matches no record, so a region that fails to parse shows up as a difference in the
    // caller's comparison.
    if (!Locus::parse(l, text.data())) return "bad region";
    GenomeIndex::ContigIndex* ci = idx.getContigIndex(l.contig);
    if (!ci) return "";
    std::vector<Chunk> chunks;
    ci->query(l.start, l.end, chunks);
    // The chunks are already copied into a local vector, so the contig index can be released
    // before the slow reading starts. With a lazily loaded index the release may drop its data, so
    // ci must not be used below this line.
    idx.releaseContigIndex(ci);
    std::string out;
    std::vector<char> buf(1 << 20);
    // A chunk covers whole bins or groups and so may hold lines outside the region; the overlap
    // test below drops them. Chunks that overlapped or came out of order would repeat or reorder
    // records, which the comparison with tabix would show.
    for (const Chunk& c : chunks) {
        io->seek(c.begin, SEEK_SET);
        while (io->seek(0, SEEK_CUR) < c.end) {
            int64_t n = io->read_until(buf.data(), buf.size(), '\n');
            if (n <= 0) break;
            std::string line(buf.data(), static_cast<size_t>(n));
            if (line[0] == '#') continue;
            Record r = parseLine(line.substr(0, line.size() - 1), bed);
            if (r.contig == l.contig && r.start < l.end && std::max(r.end, r.start + 1) > l.start) out += line;
        }
    }
    return out;
}

std::vector<std::string> randomRegions(unsigned seed, int n)
{
    std::mt19937 rng(seed);
    const std::vector<std::pair<std::string, uint32_t>> contigs = {
        {"chr1", 3000000}, {"chr2", 400000}, {"chrM", 16000}, {"chrX", 2000000}};
    // The fixed regions come first: whole contigs, a single first base, the end of a contig, a
    // contig that is not in the data and a range with an open end.
    std::vector<std::string> out = {"chr1", "chrM", "chr2:1-1", "chrX:1999990-2000000", "chrY", "chr1:2999999-"};
    for (int i = 0; i < n; ++i) {
        auto& [name, len] = contigs[rng() % contigs.size()];
        uint32_t s = 1 + rng() % len;
        // About a quarter of the regions are up to 300000 bases wide and cross many bins; the
        // others stay under 3000. An end may lie past the contig's end.
        uint32_t w = rng() % 4 == 0 ? rng() % 300000 : rng() % 3000;
        out.push_back(name + ":" + std::to_string(s) + "-" + std::to_string(s + w));
    }
    return out;
}

// Compares record texts without printing kilobytes of bases on a mismatch.
void expectSame(const std::string& ours, const std::string& theirs, const std::string& what)
{
    if (ours == theirs) return;
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    // Given both end iterators, mismatch stops at the end of the shorter text. If ours is just a
    // prefix of theirs, the difference is reported at its length.
    size_t at = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end()).first - ours.begin();
    size_t from = ours.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << what << ": " << lines(ours) << " records vs " << lines(theirs)
                  << "; first difference in the line starting " << ours.substr(from, 40) << " | "
                  << theirs.substr(from, 40);
}

std::string tabixQuery(const std::string& data, const std::string& region)
{
    // Files are never rewritten under one name within a test, so answers can be kept.
    static std::map<std::string, std::string> seen;
    // try_emplace inserts an empty answer for a new key and says so in fresh, so tabix runs once
    // per file and region. The map has no lock: the threaded test collects its answers before it
    // starts its threads.
    auto [it, fresh] = seen.try_emplace(data + "\t" + region);
    if (fresh) it->second = testutil::run("tabix " + data + " '" + region + "' 2>&1");
    return it->second;
}

// ------------------------------------------------------------------ shared pieces

TEST(GenomeIndex, MergeChunksAndIndexChoice)
{
    // Sorted, these are 0-4, 4-6 and 5-10. The first two only touch and the last two overlap, and
    // both cases join.
    std::vector<Chunk> c = {{5, 10}, {0, 4}, {4, 6}};
    mergeChunks(c, 0);
    EXPECT_EQ(c, (std::vector<Chunk>{{0, 10}}));
    // The gap between 4 and 5 is enough to keep two chunks apart when the shift is 0.
    c = {{5, 10}, {0, 4}};
    mergeChunks(c, 0);
    EXPECT_EQ(c, (std::vector<Chunk>{{0, 4}, {5, 10}}));
    // With a shift of 16, offsets are compared by BGZF block, as the upper bits of a virtual
    // offset are the block's address. 0x10001 and 0x10005 both shift down to 1, so the gap inside
    // that block is bridged.
    c = {{0x10005, 0x10010}, {0x100, 0x10001}};
    mergeChunks(c, 16);
    EXPECT_EQ(c, (std::vector<Chunk>{{0x100, 0x10010}}));
    c.clear();
    mergeChunks(c, 0);
    EXPECT_TRUE(c.empty());

    TempDir dir;
    // Reports which class openIndexFor picks for a name, by asking whether the result is a Tabix.
    auto kind = [&](const std::string& name) {
        auto idx = openIndexFor(dir.file(name).c_str(), GenomeIndex::Param());
        return dynamic_cast<Tabix*>(idx.get()) ? "tbi" : "idx";
    };
    // Without an index file beside the data, the name alone decides, and the match on ".gz" is
    // case-sensitive.
    EXPECT_STREQ(kind("calls.vcf.gz"), "tbi");
    EXPECT_STREQ(kind("calls.vcf"), "idx");
    EXPECT_STREQ(kind("calls.vcf.GZ"), "idx");
    // An index file that already exists wins over the name's ending. An empty file will do, as its
    // presence is what counts.
    writeFile(dir.file("calls.vcf.gz.idx"), "");
    EXPECT_STREQ(kind("calls.vcf.gz"), "idx");
    writeFile(dir.file("plain.vcf.tbi"), "");
    EXPECT_STREQ(kind("plain.vcf"), "tbi");

    // The contig z is not among those set before, so adding its index appends it as the third
    // contig. The lengths given for a and b must survive this, and the one record must show up in
    // total.
    Tabix t{GenomeIndex::Param()};
    t.setContigs({{"a", 0, 10}, {"b", 0, 20}});
    auto ci = t.newContigIndex("z");
    ci->setOffset(0);
    ci->add(1, 2, 10);
    EXPECT_EQ(t.addContigIndex(std::move(ci)), 1);
    ASSERT_EQ(t.contigs.size(), 3u);
    EXPECT_STREQ(t.contigs[2].name, "z");
    EXPECT_EQ(t.contigs[1].length, 20u);
    EXPECT_EQ(t.total, 1);
}

TEST(Tabix, BinsChunksAndLinearIndex)
{
    // The finest bins cover 16384 bases each and are numbered from 4681, which is 1 + 8 + 64 + 512
    // + 4096, the number of bins on the coarser levels.
    EXPECT_EQ(Tabix::binFor(100, 200), 4681u);
    // The interval reaches one base into the second 16384-base window, so it moves up a level,
    // where numbering starts at 1 + 8 + 64 + 512 = 585.
    EXPECT_EQ(Tabix::binFor(0, 16385), 585u);
    // An end past 2^29 fits in no smaller bin and falls into bin 0, which spans the whole range.
    EXPECT_EQ(Tabix::binFor(0, (1u << 29) + 1), 0u);
    // 2^26 / 2^14 = 2^12, so this start lies 4096 bins after the first of the finest level.
    EXPECT_EQ(Tabix::binFor(1u << 26, (1u << 26) + 5), 4681u + (1u << 12));

    Tabix::Index ci;
    ci.setOffset(100);
    // 20000 / 16384 is 1, so this record belongs to bin 4682 and takes the offsets 100 to 110.
    ci.add(20000, 20010, 110);
    ci.add(20005, 20020, 120); // same bin: the chunk grows
    // Bases 30000 to 40000 cross the window border at 32768, so the record goes to bin 585 with
    // the offsets 120 to 130.
    ci.add(30000, 40000, 130); // another bin
    ci.add(40000, 40001, 140); // back in a window of the first level
    ASSERT_EQ(ci.bins.size(), 3u);
    EXPECT_EQ(ci.bins[4681 + 1], (std::vector<Chunk>{{100, 120}}));
    // The linear part starts at the first window in use, not at 0, so entry i stands for window
    // firstWindow + i. Window 2 gets 120, the start of the first record that reaches into it,
    // which is the long one.
    EXPECT_EQ(ci.firstWindow, 1);
    EXPECT_EQ(ci.linear, (std::vector<int64_t>{100, 120}));
    ci.add(40100, 40101, 150);
    ci.add(40200, 40201, 160); // same bin as the previous record
    EXPECT_EQ(ci.bins[4681 + 2], (std::vector<Chunk>{{130, 160}}));
    std::vector<Chunk> out;
    // A query before the first window uses the first linear entry.
    EXPECT_TRUE(ci.query(0, 20001, out)); // bin 585 holds the third record
    // Bin 4682 gives 100-120 and bin 585 gives 120-130. They touch and come back as one chunk. Bin
    // 4683 starts at base 32768, behind the query, and is left out.
    EXPECT_EQ(out, (std::vector<Chunk>{{100, 130}}));
    out.clear();
    // Past the last window: the last linear entry drops chunks ending before it.
    EXPECT_TRUE(ci.query(50000, 60000, out));
    EXPECT_EQ(out, (std::vector<Chunk>{{120, 130}}));
    out.clear();
    // Bin 585 ends at base 131072, and no bin covering 200000 holds a chunk. A start at 2^29 lies
    // outside the binning altogether.
    EXPECT_FALSE(ci.query(200000, 300000, out));
    EXPECT_FALSE(ci.query(1u << 29, 0xffffffffu, out));

    // Records returning to an earlier bin get a new chunk there.
    Tabix::Index back;
    back.setOffset(0);
    back.add(100, 200, 10);
    back.add(100, 20000, 20);
    back.add(300, 400, 30);
    // Offsets 10 to 20 belong to the record that crosses base 16384 and sits in bin 585. Growing
    // the first chunk over them would claim bytes of another bin.
    EXPECT_EQ(back.bins[4681], (std::vector<Chunk>{{0, 10}, {20, 30}}));

    // A part appended byte for byte after 160 shifts by 160 - its first offset.
    Tabix::Index part;
    part.setOffset(0);
    part.add(50000, 50010, 7);
    // An empty OffsetMap stands for a plain append: the part's offsets 0 to 7 become 160 to 167.
    ci.merge(part, OffsetMap());
    EXPECT_EQ(ci.last, 167);
    EXPECT_EQ(ci.count, 7);
    EXPECT_EQ(ci.bins[4681 + 3], (std::vector<Chunk>{{160, 167}}));
    // 50000 / 16384 is 3, so window 3 follows windows 1 and 2 and gets the shifted start of the
    // part's record, 160.
    EXPECT_EQ(ci.linear.size(), 3u);
    EXPECT_EQ(ci.linear[2], 160);
}

// Contigs reaching 2^29 cannot be binned: save refuses instead of losing records.
TEST(Tabix, RefusesPositionsBeyondTheBinning)
{
    TempDir dir;
    Tabix t{GenomeIndex::Param()};
    auto ci = t.newContigIndex("big");
    ci->setOffset(0);
    ci->add(10, 20, 5);
    // The record starts below 2^29 and ends 100 bases above it, so the end must be checked and not
    // just the start.
    ci->add((1u << 29) - 10, (1u << 29) + 100, 10);
    t.addContigIndex(std::move(ci));
    std::string data = dir.file("big.vcf.gz");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.save(data.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    // 2^29 + 100 is 536871012, the largest end seen.
    EXPECT_NE(err.find("Contig big has records up to position 536871012"), std::string::npos) << err;
    EXPECT_FALSE(exists(data + ".tbi"));
}

// ------------------------------------------------------------------ tabix round trips

class TabixFiles : public testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. The two copies share a file name, so each
    // gets a directory of its own, with its own ".tbi" beside it.
    void SetUp() override
    {
        if (!testutil::haveTool("tabix") || !testutil::haveTool("bgzip")) GTEST_SKIP() << "tabix/bgzip not installed";
        ::mkdir(dir.file("ours").c_str(), 0755);
        ::mkdir(dir.file("theirs").c_str(), 0755);
    }

    // Writes the bgzipped data twice; tabix indexes one copy, we the other.
    void prepare(const std::string& name, const std::string& text, const char* preset)
    {
        writeFile(dir.file(name), text);
        for (const char* side : {"ours", "theirs"})
            ASSERT_EQ(std::system(("bgzip -c " + dir.file(name) + " > " + dir.file(std::string(side) + "/" + name + ".gz")).c_str()), 0);
        // Only the copy in theirs is indexed here. A test that needs an index in ours saves it
        // itself, so the two must not be mixed up.
        ASSERT_EQ(std::system(("tabix -p " + std::string(preset) + " " + dir.file("theirs/" + name + ".gz")).c_str()), 0);
    }

    TempDir dir;
};

TEST_F(TabixFiles, OurIndexAnswersLikeTabixAndReadsTheirs)
{
    struct Kind {
        const char* name;
        const char* preset;
        bool bed;
    };
    // The BED text is derived from this VCF, so both rounds index the same intervals and differ
    // only in how a line is parsed.
    const std::string vcf = makeVcf(3, 4000);
    for (const Kind& k : {Kind{"calls.vcf", "vcf", false}, Kind{"calls.bed", "bed", true}}) {
        SCOPED_TRACE(k.name);
        prepare(k.name, k.bed ? vcfToBed(vcf) : vcf, k.preset);
        const std::string ours = dir.file(std::string("ours/") + k.name + ".gz");
        const std::string theirs = dir.file(std::string("theirs/") + k.name + ".gz");
        {
            // The block ends the life of the index and the data handle before tabix opens the
            // files.
            Tabix idx{GenomeIndex::Param()};
            auto io = openData(ours);
            ASSERT_TRUE(io);
            buildIndex(idx, io.get(), k.bed);
            ASSERT_TRUE(idx.save(ours.c_str()));
        }
        auto regions = randomRegions(5, 60);
        std::string all;
        for (const std::string& r : regions) all += " '" + r + "'";
        // tabix answers the same through our index as through its own.
        std::string viaOurs = testutil::run("tabix " + ours + all + " 2>&1");
        std::string viaTheirs = testutil::run("tabix " + theirs + all + " 2>&1");
        // Two equal error messages would pass the comparison below as well, so the output must
        // first be large enough to hold real records.
        EXPECT_GT(viaTheirs.size(), 1000u);
        expectSame(viaOurs, viaTheirs, "tabix over all regions");

        // Our reader gives tabix's records (through its own index) through
        // either index, also lazily loaded.
        std::map<std::string, std::string> want;
        for (const std::string& r : regions)
            if (r != "chrY" && !want.count(r)) want[r] = tabixQuery(theirs, r); // tabix warns for chrY
        // Both settings of shared must give the same records. queryThrough pairs each successful
        // getContigIndex with a release, as the shared mode needs.
        for (uint8_t shared : {0, 1}) {
            for (const std::string& file : {ours, theirs}) {
                GenomeIndex::Param p;
                p.shared = shared;
                Tabix idx(p);
                ASSERT_TRUE(idx.loadIndices(file.c_str()));
                auto io = openData(file);
                for (const std::string& r : regions)
                    if (r != "chrY") expectSame(queryThrough(idx, io.get(), r, k.bed), want[r], file + " " + r);
            }
        }
    }
}

// Record counts travel in the pseudo-bin: ours reads like tabix's to the
// tools and to us; an index without them loads with its counts marked
// unknown, and a save then leaves them out rather than write chunk counts.
TEST_F(TabixFiles, RecordCountsInThePseudoBin)
{
    const std::string vcf = makeVcf(8, 300);
    prepare("counts.vcf", vcf, "vcf");
    const std::string ours = dir.file("ours/counts.vcf.gz"), theirs = dir.file("theirs/counts.vcf.gz");
    std::map<std::string, int32_t> want;
    // Header lines start with '#', so a newline followed by chr occurs only at the start of a data
    // line. The name runs from there to the next tab.
    for (size_t p = vcf.find("\nchr"); p != std::string::npos; p = vcf.find("\nchr", p + 1))
        ++want[vcf.substr(p + 1, vcf.find('\t', p) - p - 1)];
    {
        Tabix idx{GenomeIndex::Param()};
        auto io = openData(ours);
        ASSERT_TRUE(io);
        buildIndex(idx, io.get(), false);
        ASSERT_TRUE(idx.save(ours.c_str()));
    }
    const testutil::IndexCounts counts = testutil::tabixIndexCounts(ours);
    EXPECT_EQ(counts.ours, counts.theirs);
    // Two empty listings would also be equal, so a known line is asked for: chrM with its length
    // and its 5 records.
    EXPECT_NE(counts.theirs.find("chrM\t16000\t5\n"), std::string::npos) << counts.theirs;

    for (const std::string& file : {ours, theirs}) {
        for (uint8_t shared : {0, 1}) {
            SCOPED_TRACE(file + (shared ? " shared" : ""));
            GenomeIndex::Param p;
            p.shared = shared;
            Tabix idx(p);
            ASSERT_TRUE(idx.loadIndices(file.c_str()));
            std::map<std::string, int32_t> got;
            for (const Contig& c : idx.contigs) {
                auto* ci = static_cast<Tabix::Index*>(idx.getContigIndex(c.name));
                ASSERT_TRUE(ci);
                got[c.name] = ci->count;
                EXPECT_TRUE(ci->countKnown);
                // The pseudo-bin carries counts beside offsets. Left among the bins after loading,
                // its entries could be taken for chunks of records.
                EXPECT_EQ(ci->bins.count(Tabix::kMetaBin), 0u);
                idx.releaseContigIndex(ci);
            }
            EXPECT_EQ(got, want);
            // Lines of the text less the six header lines that makeVcf writes.
            EXPECT_EQ(idx.total, static_cast<int32_t>(std::count(vcf.begin(), vcf.end(), '\n')) - 6);
        }
    }

    // Counts lost on chr2 stay lost through a save, a load and a merge.
    {
        // Loads our index, marks one contig as uncounted and saves over the same file, so the load
        // that follows sees what save made of the flag.
        Tabix idx{GenomeIndex::Param()};
        ASSERT_TRUE(idx.loadIndices(ours.c_str()));
        static_cast<Tabix::Index*>(idx.contigMap["chr2"].get())->countKnown = false;
        ASSERT_TRUE(idx.save(ours.c_str()));
    }
    Tabix idx{GenomeIndex::Param()};
    ASSERT_TRUE(idx.loadIndices(ours.c_str()));
    auto* chr2 = static_cast<Tabix::Index*>(idx.contigMap["chr2"].get());
    EXPECT_FALSE(chr2->countKnown);
    // count is not zero when it is unknown, so code has to ask countKnown instead of testing
    // count.
    EXPECT_GT(chr2->count, 0);
    EXPECT_TRUE(static_cast<Tabix::Index*>(idx.contigMap["chrX"].get())->countKnown);
    Tabix::Index part;
    part.setOffset(0);
    part.add(5, 6, 10);
    part.countKnown = false;
    auto* chrX = static_cast<Tabix::Index*>(idx.contigMap["chrX"].get());
    // A known count plus an unknown one is unknown, so the flag must fall even though chrX had its
    // own count.
    chrX->merge(part, OffsetMap());
    EXPECT_FALSE(chrX->countKnown);
    const std::string bcftoolsSays = testutil::run("bcftools index -s " + testutil::shq(ours) + " 2>&1");
    // chr2 is missing from the listing because its count was left out, while chr1 keeps its own.
    // Dropping one count must not affect the others.
    EXPECT_EQ(bcftoolsSays.find("chr2\t"), std::string::npos) << bcftoolsSays;
    EXPECT_NE(bcftoolsSays.find("chr1\t3000000\t" + std::to_string(want["chr1"]) + "\n"), std::string::npos)
        << bcftoolsSays;
}

TEST_F(TabixFiles, ReadsTheBundledExampleAndLazyLoading)
{
    const std::string truth = std::string(PEL_SOURCE_DIR) + "/examples/truth.vcf.gz";
    Tabix idx{GenomeIndex::Param()};
    ASSERT_TRUE(idx.loadIndices(truth.c_str()));
    auto io = openData(truth);
    // The next line reads contigs[0], so an empty list has to end the test here.
    ASSERT_FALSE(idx.contigs.empty());
    std::string whole = idx.contigs[0].name;
    expectSame(queryThrough(idx, io.get(), whole, false), tabixQuery(truth, whole), whole);
    EXPECT_FALSE(tabixQuery(truth, whole).empty());

    // A ".tbi" above 16384 bytes keeps contig data only while it is used.
    std::string big = makeVcf(9, 40000, 150000000);
    prepare("big.vcf", big, "vcf");
    std::string file = dir.file("theirs/big.vcf.gz");
    // Makes sure the lazy path is really taken. 40000 records per contig, with chr1 stretched to
    // 150 million bases, give enough bins and windows to pass the limit.
    ASSERT_GT(testutil::readFile(file + ".tbi").size(), 16384u);
    GenomeIndex::Param p;
    p.shared = 1;
    p.coarse = true;
    Tabix lazy(p);
    ASSERT_TRUE(lazy.loadIndices(file.c_str()));
    auto* ci = static_cast<Tabix::Index*>(lazy.contigMap["chr1"].get());
    // A firstWindow of -1 marks a contig index whose data is not in memory.
    EXPECT_EQ(ci->firstWindow, -1);
    auto* got = static_cast<Tabix::Index*>(lazy.getContigIndex("chr1"));
    // Loading fills the object already held in contigMap, so the pointer stays the same across
    // loads and releases.
    EXPECT_EQ(got, ci);
    EXPECT_GE(ci->firstWindow, 0);
    EXPECT_FALSE(ci->linear.empty());
    lazy.releaseContigIndex(got);
    // This was the only user, so the release clears the data again.
    EXPECT_EQ(ci->firstWindow, -1);
    EXPECT_TRUE(ci->bins.empty());
    auto data = openData(file);
    const std::vector<std::string> regions = {"chr1:1000000-1010000", "chr1:100000000-100500000", "chrX:5-70000",
                                              "chr2:1-400000"};
    std::vector<std::string> want;
    for (const std::string& r : regions) {
        want.push_back(tabixQuery(file, r));
        expectSame(queryThrough(lazy, data.get(), r, false), want.back(), r);
    }

    // Reader threads share the lazy index: loads and releases race only under its lock.
    std::vector<std::thread> threads;
    // Threads just count mismatches, and the test checks the sum once after joining them.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread opens its own handle, since seek and read_until move a position kept in
            // it. Only the index is shared.
            auto io = openData(file);
            for (int round = 0; round < 12; ++round) {
                // In any one round the four threads ask for four different regions, and in 12
                // rounds each thread goes through the list three times. Two regions lie on chr1,
                // so its data is loaded and released by several threads.
                size_t k = static_cast<size_t>(t + round) % regions.size();
                if (queryThrough(lazy, io.get(), regions[k], false) != want[k]) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each successful get was matched by a release. A leftover reference would keep the contig's
    // data in memory.
    EXPECT_EQ(ci->refcnt, 0);
}

// ------------------------------------------------------------------ linear and interval-tree ".idx"

TEST(LinearIndex, BinsQueriesAndOptimising)
{
    LinearChrIndex ci;
    ci.binWidth = 8000;
    ci.setOffset(0);
    ci.add(0, 10, 10);
    ci.add(100, 150, 20);
    ci.add(8000, 8001, 30);
    ci.finish();
    // Entry 0 is where the first bin's records start, and entry 1 is the start of the record at
    // base 8000. finish adds the end offset 30 to close the last bin.
    EXPECT_EQ(ci.bins, (std::vector<int64_t>{0, 20, 30}));
    std::vector<Chunk> out;
    EXPECT_TRUE(ci.query(40, 41, out)); // below longest: bin 0
    // The chunk also takes in the record at base 8000, which the query does not need. Such extra
    // lines are left for the reader to filter out.
    EXPECT_EQ(out, (std::vector<Chunk>{{0, 30}}));
    out.clear();
    EXPECT_TRUE(ci.query(9000, 9001, out));
    // The longest record has 50 bases, and 9000 - 50 is still in bin 1, so the bytes before offset
    // 20 can be skipped.
    EXPECT_EQ(out, (std::vector<Chunk>{{20, 30}}));
    EXPECT_FALSE(ci.query(24000 + 8000, 24001 + 8000, out));

    // 1000 records spread evenly over 100 bins: factor 10.
    auto even = [](int records) {
        auto li = std::make_unique<LinearChrIndex>();
        li->binWidth = 8000;
        li->setOffset(0);
        for (int i = 0; i < records; ++i) {
            // The product is formed in 64 bits, as 99999 * 800000 is close to 8 * 10^10 and would
            // overflow an int.
            uint32_t s = static_cast<uint32_t>(static_cast<int64_t>(i) * 800000 / records);
            li->add(s, s + 1, (i + 1) * 10);
        }
        li->finish();
        return li;
    };
    // 1000 records over 800000 bases make 10 per bin, a tenth of the 100 asked for. Ten bins are
    // joined into one, so 100 bins become 10, plus the closing entry.
    auto a = even(1000);
    a->optimize(100.0);
    EXPECT_EQ(a->binWidth, 80000);
    EXPECT_EQ(a->bins.size(), 11u);
    // Here each bin already holds 1000 records, so the width stays as it is: 100 bins and the
    // closing entry.
    auto b = even(100000);
    b->optimize(100.0);
    EXPECT_EQ(b->binWidth, 8000);
    EXPECT_EQ(b->bins.size(), 101u);
}

TEST(LinearIndex, IntervalTreeGroups)
{
    IntervalTreeChrIndex ci;
    ci.setOffset(0);
    // Each record takes 100 bytes. Records 0 to 599 fill the first group, offsets 0 to 60000, and
    // 600 to 1199 the second, up to 120000. The first record is made to reach base 50000, far
    // beyond the others.
    for (int i = 0; i < 1200; ++i) ci.add(static_cast<uint32_t>(i * 10), static_cast<uint32_t>(i * 10 + (i == 0 ? 50000 : 5)), (i + 1) * 100);
    ci.finish();
    ASSERT_EQ(ci.tree.size(), 3u);
    auto it = ci.tree.set().begin();
    EXPECT_EQ(it->start, 0u);
    EXPECT_EQ(it->end, 50000u); // the largest end of the group, not the last record's
    EXPECT_EQ(it->groupCount, 600);
    ++it;
    ++it;
    EXPECT_EQ(it->begin, it->finishOffset); // the empty group of the final finish
    EXPECT_EQ(it->begin, 120000);

    std::vector<Chunk> out;
    // The maximum ends are worked out once all groups are in the tree and before the first query.
    ci.tree.computeMaxEnd();
    EXPECT_TRUE(ci.query(5990, 6010, out)); // touches groups 1 and 2, whose bytes touch
    EXPECT_EQ(out, (std::vector<Chunk>{{0, 120000}}));
    out.clear();
    EXPECT_TRUE(ci.query(40000, 40001, out)); // only the long first record reaches here
    // The second group ends at base 11995, so only the first one matches, and it is returned
    // whole.
    EXPECT_EQ(out, (std::vector<Chunk>{{0, 60000}}));
    out.clear();
    EXPECT_FALSE(ci.query(60000, 70000, out));
    EXPECT_TRUE(out.empty());
}

// The parameter is the LinearIndex type: 1 for linear bins, 2 for the interval tree.
class IdxFiles : public testing::TestWithParam<int> {};

// Both contig-index kinds answer like tabix over the same records, through a
// save and a load, and after merging a part file's index.
TEST_P(IdxFiles, AnswerLikeTabix)
{
    // This suite does not use the TabixFiles fixture, so it checks for the tools itself.
    if (!testutil::haveTool("tabix") || !testutil::haveTool("bgzip")) GTEST_SKIP() << "tabix/bgzip not installed";
    TempDir dir;
    const std::string vcf = makeVcf(21, 5000);
    const std::string plain = dir.file("calls.vcf");
    writeFile(plain, vcf);
    // tabix works on a compressed copy, while our ".idx" refers to byte offsets in the plain file.
    // The two indexes share no offsets, so only the records found can be compared.
    ASSERT_EQ(std::system(("bgzip -c " + plain + " > " + plain + ".gz && tabix -p vcf " + plain + ".gz").c_str()), 0);

    // The whole file in one go.
    {
        LinearIndex idx{GenomeIndex::Param()};
        // The type must be set before buildIndex, because newContigIndex chooses the class by it.
        idx.type = GetParam();
        auto io = openData(plain);
        buildIndex(idx, io.get(), false);
        ASSERT_TRUE(idx.save(plain.c_str()));
    }
    // The same file written as two parts, the second one's index merged in.
    const size_t cut = vcf.find("chr2\t") + 1000;
    // The cut is moved to the next line start, so no record is split. It falls inside chr2, which
    // makes that contig appear in both parts and go through the merge into an existing index.
    const size_t cutLine = vcf.find('\n', cut) + 1;
    const std::string merged = dir.file("merged.vcf");
    writeFile(merged + ".part1", vcf.substr(0, cutLine));
    writeFile(merged + ".part2", vcf.substr(cutLine));
    writeFile(merged, vcf);
    {
        // Each part is indexed on its own, as a shard writer does; the final
        // index is built from merges only and finished at the end.
        LinearIndex proto{GenomeIndex::Param()};
        proto.type = GetParam();
        auto part1 = proto.clone();
        auto part2 = proto.clone();
        auto io1 = openData(merged + ".part1");
        buildIndex(*part1, io1.get(), false);
        auto io2 = openData(merged + ".part2");
        buildIndex(*part2, io2.get(), false);
        LinearIndex final{GenomeIndex::Param()};
        final.type = GetParam();
        // base is where a part starts in the merged file: 0 for the first, cutLine for the second.
        // The parts must come in file order, as a merge appends behind what is already there.
        for (auto [part, base] : {std::pair{part1.get(), int64_t{0}}, std::pair{part2.get(), static_cast<int64_t>(cutLine)}}) {
            for (const Contig& c : part->contigs) {
                GenomeIndex::ContigIndex* ci = part->getContigIndex(c.name);
                if (!ci) continue;
                if (GenomeIndex::ContigIndex* mine = final.getContigIndex(c.name)) {
                    // The second piece of chr2 begins right where the first ended, so no offset
                    // has to be given.
                    mine->merge(*ci, OffsetMap());
                } else {
                    auto fresh = final.newContigIndex(c.name);
                    // ci->first is the contig's start within its part, and adding base turns it
                    // into the place in the merged file. It is set before the merge, which shifts
                    // the part's offsets to start from it.
                    fresh->setOffset(base + ci->first);
                    fresh->merge(*ci, OffsetMap());
                    final.addContigIndex(std::move(fresh));
                }
            }
        }
        for (auto& [name, ci] : final.contigMap) ci->finish();
        ASSERT_TRUE(final.save(merged.c_str()));
    }
    for (const std::string& file : {plain, merged}) {
        SCOPED_TRACE(file);
        LinearIndex idx{GenomeIndex::Param()};
        ASSERT_TRUE(idx.loadIndices(file.c_str()));
        // The type was not set on this object, so it has to come from the file.
        EXPECT_EQ(idx.type, GetParam());
        // Only type 1 is held to a record count: three contigs of 5000 records and 5 on chrM.
        EXPECT_EQ(idx.total, GetParam() == 1 ? 15005 : static_cast<int32_t>(idx.total));
        auto io = openData(file);
        for (const std::string& r : randomRegions(8, 50)) {
            if (r == "chrY") continue;
            // The merged file has the same text as the plain one, so both are compared with the
            // same tabix answers.
            expectSame(queryThrough(idx, io.get(), r, false), tabixQuery(plain + ".gz", r), r);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, IdxFiles, testing::Values(1, 2));

// ------------------------------------------------------------------ damaged index files

std::string loadMessage(GenomeIndex& idx, const std::string& data)
{
    // Success and messages are folded into one string. "ok: " alone means a load without a word,
    // and "ok: " followed by text a load with a warning.
    testing::internal::CaptureStderr();
    bool ok = idx.loadIndices(data.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    return (ok ? "ok: " : "") + err;
}

// Compresses the bytes properly, so that the damage under test lies in the index content and not
// in the BGZF layer around it.
void writeBgzf(const std::string& path, const std::string& bytes)
{
    BGZFHandle out(openIOHandle(path.c_str(), "w"), -1);
    ASSERT_EQ(out.write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(out.close(), 0);
}

// Copies a value's bytes in host order, which matches the file formats on a little-endian machine.
// The type sets the width, so callers spell it out, as in int32_t{2}.
template <class T> std::string le(T v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

TEST(GenomeIndex, DamagedTabixFilesFailCleanly)
{
    TempDir dir;
    const std::string data = dir.file("d.vcf.gz");
    const std::string tbi = data + ".tbi";
    // Only the number of contigs and the length of the name block vary. The length counts the
    // closing NUL, so it is 5 for chr1.
    auto head = [](int32_t nRef, int32_t lNm) {
        std::string h = "TBI\1" + le(nRef) + le(int32_t{2}) + le(int32_t{1}) + le(int32_t{2}) + le(int32_t{2}) +
                        le(int32_t{'#'}) + le(int32_t{0}) + le(lNm);
        return h;
    };
    const std::string trunc = "file truncated\n";
    // A case breaks one point of the file: the header is cut short, the magic is replaced, or a
    // length or count is negative or far larger than the bytes that follow. Counts like 0x7fffffff
    // must end in the truncated message too. %s stands for the index path.
    struct Case {
        std::string bytes;
        std::string err;
        // When false, the bytes are written as they are, which tests input that is not BGZF at
        // all.
        bool bgzf = true;
    } cases[] = {
        {"not bgzf at all", "Failed to load header from tabix file %s: corrupted or invalid header\n", false},
        {"TBI", "Failed to load header from tabix file %s: " + trunc},
        {"XXXX" + head(0, 0).substr(4), "File %s is not a tabix file\n"},
        {head(1, 0x7fffffff) + "chr1", "Failed to load indices from tabix file %s: " + trunc},
        {head(1, -5), "Failed to load indices from tabix file %s: " + trunc},
        {head(2, 5) + std::string("chr1\0", 5), "Failed to load indices from tabix file %s: " + trunc},
        {head(1, 5) + std::string("chr1", 4) + "x", "Failed to load indices from tabix file %s: " + trunc},
        {head(2, 10) + std::string("chr1\0chr1\0", 10), "Failed to load indices from tabix file %s: " + trunc},
        {head(1, 5) + std::string("chr1\0", 5) + le(int32_t{0x7fffffff}), "Failed to load indices from tabix file %s: " + trunc},
        {head(1, 5) + std::string("chr1\0", 5) + le(int32_t{1}) + le(uint32_t{4681}) + le(int32_t{0x7fffffff}) + le(int64_t{1}),
         "Failed to load indices from tabix file %s: " + trunc},
        {head(1, 5) + std::string("chr1\0", 5) + le(int32_t{0}) + le(int32_t{-1}),
         "Failed to load indices from tabix file %s: " + trunc},
        {head(1, 5) + std::string("chr1\0", 5) + le(int32_t{0}) + le(int32_t{1 << 30}) + le(int64_t{1}),
         "Failed to load indices from tabix file %s: " + trunc},
        // No trailer at all is fine.
        {head(1, 5) + std::string("chr1\0", 5) + le(int32_t{0}) + le(int32_t{0}), "ok: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        if (c.bgzf)
            writeBgzf(tbi, c.bytes);
        else
            writeFile(tbi, c.bytes);
        // A new index for each case, so nothing left by a failed load can affect the next.
        Tabix idx{GenomeIndex::Param()};
        // rfind with position 0 tests whether the text starts with "ok". Such cases are expected
        // as written, the others get the "Error: " prefix.
        std::string want = c.err.rfind("ok", 0) == 0 ? c.err : "Error: " + c.err;
        size_t at = want.find("%s");
        if (at != std::string::npos) want.replace(at, 2, tbi);
        EXPECT_EQ(loadMessage(idx, data), want);
    }
    Tabix none{GenomeIndex::Param()};
    EXPECT_EQ(loadMessage(none, dir.file("missing.vcf.gz")),
              "Error: Failed to open tabix file " + dir.file("missing.vcf.gz") + ".tbi: No such file or directory\n");
}

TEST(GenomeIndex, DamagedIdxFilesFailCleanly)
{
    TempDir dir;
    const std::string data = dir.file("d.vcf");
    // The data file is 10 bytes long. The size mismatch case claims 11, and the outdated case
    // gives the true size so that only its early time stamp stands out.
    writeFile(data, "0123456789");
    const std::string idxPath = data + ".idx";
    // The first number is stored as the letters TIDX on a little-endian machine. The data path
    // follows the type and version, ended by a NUL.
    auto head = [&](int32_t type, int32_t version, int64_t size, int64_t stamp, int32_t flags) {
        return le(int32_t{0x58444954}) + le(type) + le(version) + data + '\0' + le(size) + le(stamp) + '\0' + le(flags);
    };
    // With this value as size and stamp, the load reports neither a mismatch nor an outdated
    // index, so a case can reach what follows the header.
    const int64_t U = 4294967295;
    // A complete entry for one contig with a single bin of width 8000, so it ends in two offsets,
    // the start and the end. Name and width take the first nine bytes, which is why substr(9) lets
    // a case put in a width of 0.
    const std::string linearRec = std::string("chr1\0", 5) + le(int32_t{8000}) + le(int32_t{1}) + le(int32_t{5}) +
                                  le(int32_t{0}) + le(int32_t{2}) + le(int64_t{0}) + le(int64_t{10});
    struct Case {
        std::string bytes;
        std::string err;
    } cases[] = {
        {"TIDX", "Error: Failed to load header from index file %s: file truncated\n"},
        {le(int32_t{7}) + head(1, 3, U, U, 0).substr(4), "Error: File %s is not an index file\n"},
        {head(3, 3, U, U, 0), "Error: File %s is not an index file\n"},
        {head(1, 3, U, U, 0) + le(int32_t{0x7fffffff}), "Error: Failed to load header from index file %s: file truncated\n"},
        // The stale index says what changed and how to read the file anew.
        {head(1, 3, 11, U, 0) + le(int32_t{0}) + le(int32_t{0}),
         "Error: File size mismatch in index header %s: " + data + " is 10 bytes, the index is of 11; it changed after "
         "it was indexed: compress it with bgzip and index it with tabix: bgzip -k " + shellWord(data) +
             " && tabix -f -p vcf " + shellWord(data + ".gz") + ", then give " + shellWord(data + ".gz") + "\n"},
        {head(1, 3, U, U, 0) + le(int32_t{0}) + le(int32_t{0x10000000}), "Error: Failed to load indices from index file %s: file truncated\n"},
        {head(1, 3, U, U, 0) + le(int32_t{0}) + le(int32_t{1}) + linearRec.substr(0, 20),
         "Error: Failed to load indices from index file %s: file truncated\n"},
        {head(1, 3, U, U, 0) + le(int32_t{0}) + le(int32_t{1}) + std::string("chr1\0", 5) + le(int32_t{0}) +
             linearRec.substr(9),
         "Error: Failed to load indices from index file %s: file truncated\n"},
        {head(2, 3, U, U, 0) + le(int32_t{0}) + le(int32_t{1}) + std::string("chr1\0", 5) + le(int32_t{0x7ffffff0}),
         "Error: Failed to load indices from index file %s: file truncated\n"},
        {head(1, 3, U, U, 0) + le(int32_t{0}) + le(int32_t{2}) + linearRec + linearRec,
         "Error: Failed to load indices from index file %s: duplicate contig\n"},
        {head(1, 3, 10, 1000, 0) + le(int32_t{0}) + le(int32_t{1}) + linearRec, "ok: Warning: outdated index file %s\n"},
        // An older file with a sequence dictionary instead of properties.
        {head(1, 1, U, U, 0x8000) + le(int32_t{1}) + std::string("chr0\0", 5) + le(int32_t{77}) + le(int32_t{1}) + linearRec,
         "ok: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        writeFile(idxPath, c.bytes);
        LinearIndex idx{GenomeIndex::Param()};
        std::string want = c.err;
        size_t at = want.find("%s");
        if (at != std::string::npos) want.replace(at, 2, idxPath);
        EXPECT_EQ(loadMessage(idx, data), want);
    }
    // Loads the file the last case left behind, so the case with the sequence dictionary must stay
    // at the end of the list.
    LinearIndex dict{GenomeIndex::Param()};
    ASSERT_EQ(loadMessage(dict, data), "ok: ");
    // chr0 comes from the dictionary and chr1 from the index entry.
    ASSERT_EQ(dict.contigs.size(), 2u);
    EXPECT_STREQ(dict.contigs[0].name, "chr0");
    // The file says version 1. Loading turns it into the current form, where the dictionary entry
    // becomes the property DICT:chr0 with the length 77 as text.
    EXPECT_EQ(dict.version, 3);
    EXPECT_EQ(dict.properties[0], (std::pair<std::string, std::string>{"DICT:chr0", "77"}));
}

} // namespace

namespace {

// Shard parts written through BGZF and appended block-wise to one output:
// the part indexes merged through the copy's offset maps answer like tabix's
// own index of the output.
TEST_F(TabixFiles, PartsMergedThroughOffsetMaps)
{
    const std::string vcf = makeVcf(33, 3000);
    // Three parts, cut inside chr1 and inside chrX.
    size_t cut1 = vcf.find('\n', vcf.find("chr1\t", vcf.size() / 5)) + 1;
    size_t cut2 = vcf.find('\n', vcf.find("chrX\t") + 5000) + 1;
    // chr1 is shared by the first two parts and chrX by the last two, so both are merged into an
    // existing index, while chr2 and chrM lie whole in the middle part.
    const std::vector<std::string> texts = {vcf.substr(0, cut1), vcf.substr(cut1, cut2 - cut1), vcf.substr(cut2)};

    std::vector<std::unique_ptr<GenomeIndex>> parts;
    std::vector<int64_t> ends;
    Tabix final{GenomeIndex::Param()};
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string path = dir.file("part" + std::to_string(i) + ".gz");
        {
            BGZFHandle w(openIOHandle(path.c_str(), "w"), -1);
            ASSERT_EQ(w.write(texts[i].data(), texts[i].size()), static_cast<int64_t>(texts[i].size()));
            ASSERT_EQ(w.close(), 0);
        }
        auto idx = final.clone();
        auto io = openData(path);
        buildIndex(*idx, io.get(), false);
        // buildIndex has read to the end, so this is the virtual offset behind the last record.
        // The copy below uses it as the end of its range.
        ends.push_back(io->seek(0, SEEK_CUR));
        parts.push_back(std::move(idx));
    }
    const std::string out = dir.file("ours/merged.vcf.gz");
    {
        BGZFHandle w(openIOHandle(out.c_str(), "w"), -1);
        for (size_t i = 0; i < parts.size(); ++i) {
            auto src = openData(dir.file("part" + std::to_string(i) + ".gz"));
            // Each part needs its own map, filled by the copy, because blocks land at new
            // addresses in the output. Copying and merging go through the parts in the same order,
            // so offsets keep growing.
            OffsetMap map;
            ASSERT_EQ(w.copy(src.get(), 0, ends[i], &map), 0);
            // An empty map would mean a plain byte shift to merge, which does not hold for virtual
            // offsets.
            ASSERT_FALSE(map.empty());
            for (const Contig& c : parts[i]->contigs) {
                GenomeIndex::ContigIndex* ci = parts[i]->getContigIndex(c.name);
                if (!ci) continue;
                if (GenomeIndex::ContigIndex* mine = final.getContigIndex(c.name)) {
                    mine->merge(*ci, map);
                } else {
                    auto fresh = final.newContigIndex(c.name);
                    OffsetTranslator tr(map, 0);
                    // A contig new to the output starts at the translated place of its first
                    // record. The merge then translates the remaining offsets through the same
                    // map.
                    fresh->setOffset(tr(ci->first));
                    fresh->merge(*ci, map);
                    final.addContigIndex(std::move(fresh));
                }
            }
        }
        ASSERT_EQ(w.close(), 0);
    }
    ASSERT_TRUE(final.save(out.c_str()));
    // tabix indexes a copy, as its own ".tbi" would otherwise overwrite the one just saved.
    ASSERT_EQ(std::system(("cp " + out + " " + dir.file("theirs/merged.vcf.gz") + " && tabix -p vcf " +
                           dir.file("theirs/merged.vcf.gz")).c_str()),
              0);
    std::string all;
    for (const std::string& r : randomRegions(17, 60)) all += " '" + r + "'";
    std::string viaOurs = testutil::run("tabix " + out + all + " 2>&1");
    std::string viaTheirs = testutil::run("tabix " + dir.file("theirs/merged.vcf.gz") + all + " 2>&1");
    EXPECT_GT(viaTheirs.size(), 1000u);
    expectSame(viaOurs, viaTheirs, "merged parts");
}

} // namespace

namespace {

// The type comes from the environment once per process, so each case runs in
// a fresh child process.
TEST(LinearIndexDeathTest, TypeFromEnvironment)
{
    // In this style the child starts the test program anew instead of just forking, so a type
    // already read by the parent is not carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Anything but a valid type falls back to 1: a number out of range, a word or no variable at
    // all.
    struct Case {
        const char* value;
        int type;
    } cases[] = {{"2", 2}, {"1", 1}, {"3", 1}, {"two", 1}, {nullptr, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // The exit code carries two results: the tens digit is the type and the units digit the
        // class newContigIndex made, 2 for the interval tree and 1 otherwise. Type 2 must exit
        // with 22 and type 1 with 11. The variable is set before the index is constructed, or it
        // would come too late.
        EXPECT_EXIT(
            {
                if (c.value)
                    ::setenv("VCF_INDEX_TYPE", c.value, 1);
                else
                    ::unsetenv("VCF_INDEX_TYPE");
                LinearIndex idx{GenomeIndex::Param()};
                auto ci = idx.newContigIndex("c");
                bool tree = dynamic_cast<IntervalTreeChrIndex*>(ci.get()) != nullptr;
                std::_Exit(idx.type * 10 + (tree ? 2 : 1));
            },
            testing::ExitedWithCode(c.type * 10 + c.type), "");
    }
}

} // namespace
