// Counting the example reads against the planted variants as known sites,
// checked against bench/qcal/qcal_count.py (an independent count written from the
// counting rules with pysam): the observations per read group, event and
// quality must agree exactly, the mismatch errors within 1%. The same reads
// counted in another order and in chunks on separate tables must give the
// same table byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/BaqLanes.h"
#include "algo/qcal/RecalTableFile.h"
#include "algo/qcal/RecalTables.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

std::string example(const char* name) { return std::string(PEL_SOURCE_DIR) + "/examples/" + name; }

// The default read mask: unmapped, secondary, QC-failed, duplicate and the
// validity bits of malformed records.
constexpr uint32_t kReadMask = 0x3E0704;

// Every counted read of the example, per contig, with its reference and sites.
struct ExampleReads {
    // One contig's input for counting. The pointers in reads belong to that contig's ReadCache in
    // keep, so they are valid only while that cache lives.
    struct ContigReads {
        std::string name;
        std::string ref;
        std::vector<QCalSite> sites;
        std::vector<Read*> reads;
    };
    std::vector<std::unique_ptr<ReadCache>> keep; // one cache per contig keeps its reads alive
    std::vector<std::unique_ptr<BAMHandle>> handles;
    std::vector<ContigReads> contigs;
    // Largest opCount among the kept reads of all contigs; count() passes this one value for every
    // chunk, whichever contig it comes from.
    int32_t maxOps = 0;

    // Registers the header's read groups in t and returns the map from
    // header index to table index.
    static std::vector<int> registerReadGroups(RecalTables& t, const ReadFileHeader& h)
    {
        // All groups are registered in a first pass and looked up in a second, so map[i] is the
        // table index of the header's i-th read group.
        for (const ReadGroup& rg : h.readGroups) t.getRGId(rg.id, rg.platformUnit, rg.platform);
        std::vector<int> map;
        for (const ReadGroup& rg : h.readGroups) map.push_back(t.lookupRGId(rg.id, rg.platformUnit, rg.platform));
        return map;
    }

    ExampleReads()
    {
        FAHandle fa(example("ref.fa").c_str());
        std::vector<Contig> refContigs;
        std::map<std::string, int> byName;
        fa.getContigs(refContigs, byName);
        VCFCache vcf(example("truth.vcf.gz"));
        QCalOpList ops;
        for (const Contig& c : refContigs) {
            // Each contig gets its own handle and cache, because the reads collected from earlier
            // contigs must stay loaded while later ones are filled.
            handles.push_back(openBamHandle(example("sample.bam"), nullptr, true));
            auto cc = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handles.back().get()});
            ContigReads cr;
            cr.name = c.name;
            cr.ref.resize(c.length);
            EXPECT_EQ(fa.read(c.name, 0, c.length, cr.ref.data()), int(c.length));
            vcf.setContig(c.name);
            vcf.load(0, c.length);
            std::vector<const VCFCache::Event*> events;
            vcf.getEvents(0, c.length, events);
            for (const auto* e : events) cr.sites.push_back(QCalSite{int32_t(e->pos), int32_t(e->end)});
            // A contig refused here enters neither contigs nor keep, so those two stay parallel;
            // handles can hold more entries than they do.
            if (!cc->setContig(c.name)) continue;
            cc->fill(0, c.length);
            std::vector<Read*> all;
            cc->fetch(0, c.length, kReadMask, all);
            for (Read* r : all) {
                // 255 is SAM's value for an unavailable mapping quality, so such reads are dropped
                // along with those of quality 0.
                if (r->mapq == 0 || r->mapq == 255) continue;
                PreparedRead pr;
                // The prepared read is used only for its gap flag and its operation count and is
                // then discarded; count() starts again from the Read pointers.
                RecalTables::prepareRead(r, int32_t(c.length), ops, pr);
                if (pr.gap) continue;
                cr.reads.push_back(r);
                maxOps = std::max(maxOps, pr.opCount);
            }
            contigs.push_back(std::move(cr));
            // Moving the unique_ptr leaves the ReadCache itself where it is, so the pointers
            // already stored in cr.reads stay good.
            keep.push_back(std::move(cc));
        }
    }

    // Taken from the first contig's cache, so at least one contig must have been kept.
    const ReadFileHeader& header() const { return *keep.front()->header(); }

    // Counts every contig's reads in the given order into t, in chunks of
    // `chunk` reads each counted on a table of its own and merged.
    void count(RecalTables& t, const std::vector<int>& map, bool reversed, size_t chunk) const
    {
        for (const auto& c : contigs) {
            // A copy, so that reversing it leaves the shared order intact for the other tests.
            // Only the order within a contig is reversed; the contigs themselves keep theirs.
            std::vector<Read*> reads = c.reads;
            if (reversed) std::reverse(reads.begin(), reads.end());
            // With 12000 reads and a chunk of 4999 the ranges are 0-4999, 4999-9998 and
            // 9998-12000. With SIZE_MAX, one range takes all reads and from then ends the loop
            // without wrapping. A chunk of 0 would never advance.
            for (size_t from = 0; from < reads.size(); from += chunk) {
                const size_t to = std::min(reads.size(), from + chunk);
                auto part = t.copyLayout();
                // map holds read group indices of t but is applied to part, so it relies on the
                // copied layout numbering the groups as t does.
                part->countReadRange(0, int32_t(c.ref.size()), 0, c.ref.data(), c.sites.data(), int(c.sites.size()),
                                     reads.data() + from, reads.data() + to, maxOps, int32_t(c.ref.size()), map);
                t.merge(*part);
            }
        }
    }
};

ExampleReads* gReads = nullptr;

class QCalExample : public testing::Test {
protected:
    // Loaded once for the whole suite; the tests share it and count from it only through const
    // methods, each into tables of its own.
    static void SetUpTestSuite() { gReads = new ExampleReads; }
    static void TearDownTestSuite()
    {
        delete gReads;
        gReads = nullptr;
    }
    testutil::TempDir dir{"pel_qcal_example"};
};

TEST_F(QCalExample, ObservationsMatchAnIndependentCount)
{
    if (!testutil::haveTool("/usr/bin/python3") ||
        std::system("/usr/bin/python3 -c 'import pysam' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no pysam";
    RecalTables t;
    const std::vector<int> map = ExampleReads::registerReadGroups(t, gReads->header());
    gReads->count(t, map, false, SIZE_MAX);
    const std::string path = dir.file("example.table");
    writeRecalTable(t, path, false);

    int status = 0;
    const std::string script = testutil::run("/usr/bin/python3 " + testutil::shq(std::string(PEL_SOURCE_DIR) +
                                                                                  "/bench/qcal/qcal_count.py") +
                                                 " " + testutil::shq(example("sample.bam")) + " " +
                                                 testutil::shq(example("ref.fa")) + " " +
                                                 testutil::shq(example("truth.vcf.gz")),
                                             &status);
    ASSERT_EQ(status, 0);
    std::map<std::tuple<std::string, std::string, int>, int64_t> expected;
    std::map<std::string, int64_t> mismatches;
    std::istringstream in(script);
    // Rows have two shapes: group, "mismatches" and a count, or group, event, quality and a count.
    // Three words are read first, and the fourth only for the second shape; otherwise the next row
    // would be read out of step.
    for (std::string rg, what, a; in >> rg >> what >> a;) {
        if (what == "mismatches") {
            mismatches[rg] = std::stoll(a);
            continue;
        }
        std::string n;
        in >> n;
        expected[{rg, what, std::stoi(a)}] = std::stoll(n);
    }
    // Also stops a script that printed nothing from passing, since the loop over mismatches at the
    // end would then check nothing.
    ASSERT_EQ(mismatches.size(), 2u);

    // RecalTable1 and RecalTable0 of the written table.
    std::map<std::tuple<std::string, std::string, int>, int64_t> got;
    std::map<std::string, double> mErrors;
    const std::string text = testutil::readFile(path);
    std::istringstream lines(text);
    std::string line, table;
    while (std::getline(lines, line)) {
        if (line.rfind("#:PELORATH_QCAL_TABLE:", 0) == 0) {
            // The prefix is 22 characters long, so the name runs from index 22 to the next colon:
            // for "RecalTable1" followed by a colon, colon is 33 and 11 characters are taken. A
            // line without that colon leaves the current table unchanged.
            const size_t colon = line.find(':', 22);
            if (colon != std::string::npos) table = line.substr(22, colon - 22);
            continue;
        }
        if (line.rfind("ReadGroup\t", 0) == 0) continue; // column names
        std::vector<std::string> f;
        std::istringstream fs(line);
        for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
        // The columns are group, quality, event, then observations in f[4]; the key puts event
        // before quality to match the script's order.
        if (table == "RecalTable1" && f.size() == 6) got[{f[0], f[2], std::stoi(f[1])}] = std::stoll(f[4]);
        if (table == "RecalTable0" && f.size() == 6 && f[1] == "M") mErrors[f[0]] = std::stod(f[5]);
    }
    // Comparing whole maps also fails on a cell that only one side has.
    EXPECT_EQ(got, expected);
    for (const auto& [rg, n] : mismatches) {
        // Checked first because operator[] below would insert a 0 for a missing group.
        ASSERT_TRUE(mErrors.count(rg)) << rg;
        // For 2000 mismatches the errors may differ by 20 at most.
        EXPECT_NEAR(mErrors[rg], double(n), 0.01 * double(n)) << rg;
        RecordProperty(rg + "_mismatch_errors", std::to_string(mErrors[rg]) + " of " + std::to_string(n));
    }
}

TEST_F(QCalExample, OrderAndChunksDoNotChangeTheTable)
{
    RecalTables whole, chunked;
    const std::vector<int> map = ExampleReads::registerReadGroups(whole, gReads->header());
    // The map built from whole serves chunked too, as both start empty and register the same
    // groups in the same order.
    ExampleReads::registerReadGroups(chunked, gReads->header());
    gReads->count(whole, map, false, SIZE_MAX);
    gReads->count(chunked, map, true, 4999);
    writeRecalTable(whole, dir.file("whole.table"), false);
    writeRecalTable(chunked, dir.file("chunked.table"), false);
    const std::string a = testutil::readFile(dir.file("whole.table"));
    // Keeps two equally empty or truncated tables from counting as a match.
    EXPECT_GT(a.size(), 10000u);
    EXPECT_TRUE(a == testutil::readFile(dir.file("chunked.table")));
}

// The example's table is the same bytes whichever BAQ kernel counts it.
TEST_F(QCalExample, EveryBaqLaneKernelWritesTheScalarTable)
{
    size_t n = 0;
    const BaqLaneKernel* kernels = baqLaneKernels(&n);
    std::string want;
    for (size_t i = 0; i < n; ++i) {
        if (!kernels[i].supported()) continue;
        SCOPED_TRACE(kernels[i].name);
        RecalTables t;
        t.setBaqLaneKernel(kernels[i]);
        const std::vector<int> map = ExampleReads::registerReadGroups(t, gReads->header());
        gReads->count(t, map, false, SIZE_MAX);
        const std::string path = dir.file(std::string(kernels[i].name) + ".table");
        writeRecalTable(t, path, false);
        const std::string got = testutil::readFile(path);
        // The first kernel supplies the reference, so it must be the scalar one and supported; if
        // it were skipped, want would stay empty and the later kernels would be compared with
        // nothing.
        if (i == 0) {
            ASSERT_STREQ(kernels[i].name, "scalar");
            want = got;
            ASSERT_GT(want.size(), 10000u);
        }
        EXPECT_TRUE(got == want);
    }
}

} // namespace
