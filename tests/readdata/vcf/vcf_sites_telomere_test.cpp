// Headers without samples and rows at the telomeres, as population files,
// SV catalogues and hand edits have them: a sites-only header is whole; a
// row at POS 0 or POS length + 1 is left out of position look-ups, or kept
// where it stands, with its POS, for an algo that writes records again; a
// row beyond the telomere is still refused as corruption.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/io/MemoryIOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

using testutil::shq;
using testutil::TempDir;
using Event = VCFCache::Event;

const std::string kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
const std::string kHeader = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n##contig=<ID=c2,length=500>\n";

// The text bgzipped and indexed by tabix, as a user's file comes.
std::string writeIndexed(TempDir& dir, const std::string& name, const std::string& text)
{
    const std::string plain = dir.file(name);
    testutil::writeFile(plain, text);
    const std::string cmd = "bgzip -f " + shq(plain) + " && tabix -f -p vcf " + shq(plain + ".gz") + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return plain + ".gz";
}

// The POS of every event of contig c1 a load of the whole contig gives.
std::vector<int64_t> positions(VCFCache& cache, uint32_t length)
{
    cache.setContig("c1", length);
    cache.load(0, 2000);
    std::vector<const Event*> events;
    cache.getEvents(0, 2000, events);
    std::vector<int64_t> out;
    for (const Event* e : events) out.push_back(e->vcfPos());
    return out;
}

TEST(VcfSitesOnly, HeaderWithoutSamplesIsWholeButNamesNone)
{
    const std::string data = "c1\t5\t.\tA\tC\t.\t.\t.\n";
    struct Case {
        std::string text;
        bool read, sitesOnly;
    };
    const Case cases[] = {
        {kHeader + kColumns + "\tFORMAT\tS1\n" + data, true, false},
        {kHeader + kColumns + "\n" + data, false, true},              // ends after INFO
        {kHeader + kColumns + "\tFORMAT\n" + data, false, true},      // FORMAT without samples
        {kHeader + kColumns + "\r\n" + data, false, true},            // CRLF
        {"##contig=<ID=c1>\n" + kColumns + "\n" + data, false, false}, // no fileformat
        {kHeader + data, false, false},                                // no column line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VCFHeader h;
        MemoryIOHandle in(c.text.data(), c.text.size());
        EXPECT_EQ(h.read(&in), c.read);
        EXPECT_EQ(h.sitesOnly(), c.sitesOnly);
        // Either way the handle is left at the first data line.
        EXPECT_EQ(in.seek(0, SEEK_CUR), static_cast<int64_t>(c.text.find(data)));
    }
    // The cached reader takes a sites-only header as complete.
    TempDir dir("vcf_sites");
    VCFCache cache(writeIndexed(dir, "sites.vcf", kHeader + kColumns + "\n" + data));
    VCFHeader h;
    EXPECT_TRUE(cache.readHeader(h));
    EXPECT_TRUE(h.getSamples().empty());
    const std::string message = noSampleMessage("Algo", "x.vcf.gz", "genotypes");
    EXPECT_EQ(message, "Algo: x.vcf.gz has no sample columns (a sites-only VCF), and Algo needs genotypes: give it "
                       "the VCF with its FORMAT and sample columns, as the caller wrote it");
}

TEST(VcfTelomere, PosZeroIsToldFromPosOne)
{
    struct Case {
        const char* line;
        uint32_t pos;
        bool zero;
        int64_t vcfPos;
    };
    const Case cases[] = {
        {"c1\t0\t.\tN\t.[c1:5[\t.\t.\t.", 0, true, 0},
        {"c1\t00\t.\tN\tA\t.\t.\t.", 0, true, 0},
        {"c1\t1\t.\tA\tC\t.\t.\t.", 0, false, 1},
        {"c1\t01\t.\tA\tC\t.\t.\t.", 0, false, 1},
        {"c1\t10\t.\tA\tC\t.\t.\t.", 9, false, 10},
        {"\t0\t.\tN\tA\t.\t.\t.", 0, true, 0}, // no CHROM
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = c.line;
        Event e{};
        ASSERT_EQ(e.parse(text.data()), 0);
        EXPECT_EQ(e.pos, c.pos);
        EXPECT_EQ(e.atPosZero(), c.zero);
        EXPECT_EQ(e.vcfPos(), c.vcfPos);
        EXPECT_EQ(isTelomereRow(e, 1000), c.zero);
    }
    std::string text = "c1\t1001\t.\tN\tA\t.\t.\t.\tGT\t0/1";
    Event e{};
    ASSERT_EQ(e.parse(text.data()), 0);
    EXPECT_TRUE(isTelomereRow(e, 1000));
    EXPECT_FALSE(isTelomereRow(e, 0)); // length not known
    EXPECT_FALSE(isTelomereRow(e, 1001));
    std::string line;
    appendEventLine(line, e);
    EXPECT_EQ(line, "c1\t1001\t.\tN\tA\t.\t.\t.\tGT\t0/1\n");
    // Written again as parsed: bases upper-cased, POS from its number, no CR.
    std::string lower = "c1\t0001001\tid\tn\tt[c1:5[,<del>\t.\tq\tx=a\r";
    ASSERT_EQ(e.parse(lower.data()), 0);
    line.clear();
    appendEventLine(line, e);
    EXPECT_EQ(line, "c1\t1001\tid\tN\tT[c1:5[,<del>\t.\tq\tx=a\n");
    EXPECT_EQ(throughTelomere(1000, 1000), 1001u);
    EXPECT_EQ(throughTelomere(999, 1000), 999u);
    EXPECT_EQ(throughTelomere(1000, 0), 1000u);
}

TEST(VcfTelomere, LookUpsLeaveTelomereRowsOutAndRewritersKeepThem)
{
    TempDir dir("vcf_telomere");
    const std::string rows = "c1\t0\t.\tN\t.[c1:5[\t.\t.\t.\n"
                             "c1\t1\t.\tA\tC\t.\t.\t.\n"
                             "c1\t500\t.\tA\tC\t.\t.\t.\n"
                             "c1\t1000\t.\tA\tC\t.\t.\t.\n"
                             "c1\t1001\t.\tN\t]c1:990]N\t.\t.\t.\n"
                             "c2\t0\t.\tN\tA\t.\t.\t.\n";
    const std::string path = writeIndexed(dir, "tel.vcf", kHeader + kColumns + "\n" + rows);
    {
        VCFCache cache(path);
        EXPECT_EQ(positions(cache, 1000), (std::vector<int64_t>{1, 500, 1000}));
    }
    {
        // Without the contig's length only POS 0 is known for a telomere.
        VCFCache cache(path);
        EXPECT_EQ(positions(cache, 0), (std::vector<int64_t>{1, 500, 1000, 1001}));
    }
    {
        VCFCache cache(path);
        cache.keepTelomeres(true);
        EXPECT_EQ(positions(cache, 1000), (std::vector<int64_t>{0, 1, 500, 1000, 1001}));
        // Clones made afterwards keep them too; the row is given back as it was.
        std::unique_ptr<VCFCache> clone = cache.clone();
        clone->setContig("c1", 1000);
        clone->load(0, 2);
        std::vector<const Event*> events;
        clone->getEvents(0, 2, events);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(clone->isTelomere(*events[0]));
        EXPECT_FALSE(clone->isTelomere(*events[1]));
        std::string line;
        appendEventLine(line, *events[0]);
        EXPECT_EQ(line, "c1\t0\t.\tN\t.[c1:5[\t.\t.\t.\n");
    }
}

TEST(VcfTelomere, RowsBeyondTheTelomereAreStillCorrupt)
{
    TempDir dir("vcf_telomere");
    struct Case {
        const char* row;
        const char* message; // empty: read
    };
    const Case cases[] = {
        {"c1\t1001\t.\tN\tA\t.\t.\t.", ""},
        {"c1\t1002\t.\tN\tA\t.\t.\t.", "the record at c1:1002 is outside its contig of length 1000"},
        {"c1\t1001\t.\tNA\tN\t.\t.\t.", "the record at c1:1001 is outside its contig of length 1000"},
        {"c1\t1001\t.\tN\t<DEL>\t.\t.\tEND=1010", "the record at c1:1001 is outside its contig of length 1000"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const std::string path =
            writeIndexed(dir, "r" + std::to_string(n++) + ".vcf", kHeader + kColumns + "\n" + c.row + "\n");
        for (bool keep : {false, true}) {
            VCFCache cache(path);
            cache.keepTelomeres(keep);
            std::string what;
            try {
                (void)positions(cache, 1000);
            } catch (const RuntimeError& e) {
                what = e.what();
            }
            if (*c.message)
                EXPECT_NE(what.find(std::string("Corrupted vcf file ") + path + ": " + c.message), std::string::npos)
                    << what;
            else
                EXPECT_EQ(what, "");
        }
    }
}

} // namespace
