// Indexing sorted VCFs, copied or in place: the index must answer region
// queries as the field's own index of the same file does, and every failure
// must leave no new output or index behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/ref/LinearIndex.h"
#include "readdata/vcf/VcfIndexer.h"

namespace {

using testutil::readFile;
using testutil::run;
using testutil::shq;
using testutil::TempDir;
using testutil::writeFile;

// Generates VCF text from fixed seeds, passes it through indexVcfFile and judges the result from
// outside. For compressed data, tabix runs the same regions over our index and over one that
// bcftools built on a copy of the same bytes, so a difference can come only from the index. For
// plain data, the .idx is loaded and its chunks are compared with byte offsets in the text.
// Failure tests list the directory afterwards to see what was left. Tests that need an external
// tool skip themselves when it is missing.
const char* const kHtsTest = "/usr/share/htslib-test/test";

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

const char* kHeader = "##fileformat=VCFv4.2\n"
                      "##contig=<ID=c1,length=500000>\n##contig=<ID=c2,length=200000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Sorted records: SNVs, deletions with REF longer than a read chunk (1023
// bytes) and symbolic deletions with INFO END, from a fixed seed.
std::string makeVcf(int perContig, unsigned seed = 3)
{
    // The records depend on the order and number of draws, so an added or removed rng() call
    // changes all records after it.
    std::mt19937 rng(seed);
    std::string out = kHeader;
    for (const char* c : {"c1", "c2"}) {
        std::vector<int> pos;
        for (int i = 0; i < perContig; ++i) pos.push_back(1 + static_cast<int>(rng() % 190000));
        // Positions must ascend within a contig, or the indexer rejects the file. Equal positions
        // can occur and are accepted.
        std::sort(pos.begin(), pos.end());
        for (int p : pos) {
            std::string ref(1, "ACGT"[rng() % 4]), info = "DP=5";
            // About one record in twenty gets a REF of 3001 bases, and as many get a symbolic
            // deletion reaching 5000 to 24999 bases past POS by END alone. The rest cover a single
            // base.
            const unsigned kind = rng() % 20;
            if (kind == 0) {
                for (int k = 0; k < 3000; ++k) ref += "ACGT"[rng() % 4];
            } else if (kind == 1) {
                info = "SVTYPE=DEL;END=" + std::to_string(p + 5000 + static_cast<int>(rng() % 20000));
            }
            out += std::string(c) + "\t" + std::to_string(p) + "\t.\t" + ref + "\t" + (kind == 1 ? "<DEL>" : "N") +
                   "\t50\tPASS\t" + info + "\n";
        }
    }
    return out;
}

// Regions over the file's contigs, fixed and random.
std::vector<std::string> regions(const std::vector<std::string>& contigs, unsigned seed = 5)
{
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (const std::string& c : contigs) {
        // The bare name asks for the whole contig, which gives 26 regions per contig together with
        // the 25 below.
        out.push_back(c);
        for (int i = 0; i < 25; ++i) {
            // Odd rounds give short regions of up to 500 bases and even rounds up to 30000, so
            // both narrow and wide queries are tried. A region may run past the contig's end.
            const unsigned a = 1 + rng() % 200000, len = 1 + rng() % (i % 2 ? 500 : 30000);
            out.push_back(c + ":" + std::to_string(a) + "-" + std::to_string(a + len));
        }
    }
    return out;
}

std::vector<std::string> contigsOf(const std::string& gz)
{
    std::vector<std::string> out;
    std::string names = run("tabix -l " + shq(gz));
    for (size_t at = 0; at < names.size();) {
        const size_t nl = names.find('\n', at);
        // Without a final newline nl is npos, and substr then takes the rest of the text; the next
        // line ends the loop in that case.
        out.push_back(names.substr(at, nl - at));
        at = nl == std::string::npos ? names.size() : nl + 1;
    }
    return out;
}

// Our .tbi of `ours` against `bcftools index -t` of a copy of the same
// bytes, and the record counts in it against `tabix -p vcf`'s.
void expectSameAnswers(const std::string& ours, const TempDir& dir)
{
    // Needs the index of `ours` to exist beside it already, so call this after indexVcfFile.
    const testutil::IndexCounts counts = testutil::tabixIndexCounts(ours);
    EXPECT_EQ(counts.ours, counts.theirs) << ours;
    const std::string theirs = dir.file("theirs.vcf.gz");
    // The copy gives the other index a name of its own, so it does not replace ours. Callers reuse
    // one directory, hence the overwrite here and -f below, as the previous round's copy and index
    // are still there.
    std::filesystem::copy_file(ours, theirs, std::filesystem::copy_options::overwrite_existing);
    int st = -1;
    run("bcftools index -f -t " + shq(theirs) + " 2>&1", &st);
    // A fatal assertion in a helper returns from the helper only; the calling test carries on.
    ASSERT_EQ(st, 0);
    const std::vector<std::string> contigs = contigsOf(theirs);
    // Compares the order of the contigs as well as their names.
    EXPECT_EQ(contigsOf(ours), contigs);
    // One call per index with every region: tabix prints each region's
    // lines in turn.
    std::string list;
    for (const std::string& r : regions(contigs)) list += ' ' + shq(r);
    const std::string a = run("tabix " + shq(ours) + list, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(a, run("tabix " + shq(theirs) + list)) << ours;
}

TEST(VcfIndexer, CopiesAndIndexesLikeTheTools)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bcftools/tabix missing";
    TempDir dir("pel_vcfidx");
    const std::string text = makeVcf(400);
    writeFile(dir.file("in.vcf"), text);
    std::vector<std::string> inputs = {dir.file("in.vcf")};
    for (const char* f : {"index.vcf", "tabix/vcf_file.vcf", "formatcols.vcf", "noroundtrip.vcf"})
        if (exists(std::string(kHtsTest) + "/" + f)) inputs.push_back(std::string(kHtsTest) + "/" + f);
    testutil::WorkerPool workers(4);
    for (const std::string& in : inputs) {
        // The null entry compresses without a pool. The output name is the same in every round, so
        // later rounds also replace an existing file and index.
        for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), &workers.pool}) {
            if (pool && in != inputs[0]) continue; // compression on the pool: the generated file is enough
            SCOPED_TRACE(in + (pool ? " with a pool" : ""));
            const std::string out = dir.file("copy.vcf.gz");
            VcfIndexOptions opt;
            opt.pool = pool;
            indexVcfFile(opt, in, out);
            int st = -1;
            EXPECT_NE(run("htsfile " + shq(out), &st).find("BGZF-compressed"), std::string::npos);
            run("bgzip -t " + shq(out), &st);
            EXPECT_EQ(st, 0);
            // The decompressed copy must equal the input byte for byte, not merely hold the same
            // records.
            EXPECT_EQ(run("bgzip -dc " + shq(out)), readFile(in));
            expectSameAnswers(out, dir);
        }
    }
}

TEST(VcfIndexer, InPlaceGetsVirtualOrByteOffsets)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bcftools/tabix missing";
    TempDir dir("pel_vcfidx");
    const std::string text = makeVcf(300, 11);
    // Compressed in place: a .tbi of virtual offsets, as the tools make it.
    writeFile(dir.file("in.vcf"), text);
    int st = -1;
    run("bgzip -c " + shq(dir.file("in.vcf")) + " > " + shq(dir.file("gz.vcf.gz")), &st);
    ASSERT_EQ(st, 0);
    // An empty output name means indexing in place: the data stays where it is and the index goes
    // beside it.
    indexVcfFile({}, dir.file("gz.vcf.gz"), "");
    ASSERT_TRUE(exists(dir.file("gz.vcf.gz.tbi")));
    expectSameAnswers(dir.file("gz.vcf.gz"), dir);

    // Plain in place and plain copy: an .idx of byte offsets whose chunks
    // hold exactly the lines that overlap.
    for (bool copy : {false, true}) {
        const std::string data = copy ? dir.file("copy.vcf") : dir.file("in.vcf");
        // A stale index of the other kind beside the data neither decides
        // the kind nor survives.
        writeFile(data + ".tbi", "stale");
        if (copy) indexVcfFile({}, dir.file("in.vcf"), data);
        else indexVcfFile({}, data, "");
        ASSERT_TRUE(exists(data + ".idx"));
        EXPECT_FALSE(exists(data + ".tbi"));
        EXPECT_EQ(readFile(data), text);
        LinearIndex idx(GenomeIndex::Param{"vcf"});
        ASSERT_TRUE(idx.loadIndices(data.c_str()));
        // Obtained from idx and handed back through releaseContigIndex once the queries are done.
        GenomeIndex::ContigIndex* ci = idx.getContigIndex("c1");
        ASSERT_NE(ci, nullptr);
        std::vector<GenomeIndex::Chunk> chunks;
        // Every long deletion's middle is found through the index.
        size_t at = 0;
        int checked = 0;
        // Matching from the newline finds c1 only at the start of a line; the header ends in a
        // newline, so the first record is found too. Stepping past it makes `at` the byte offset
        // of the record, which is what the chunks are measured in.
        while ((at = text.find("\nc1\t", at)) != std::string::npos) {
            ++at;
            const size_t tab1 = text.find('\t', at), tab2 = text.find('\t', tab1 + 1), tab3 = text.find('\t', tab2 + 1),
                         tab4 = text.find('\t', tab3 + 1);
            const long pos = std::stol(text.substr(tab1 + 1, tab2 - tab1 - 1));
            // REF lies between the third and fourth tabs. The generated lengths are 1 and 3001, so
            // the test for 2000 keeps just the long deletions.
            const long refLen = static_cast<long>(tab4 - tab3 - 1);
            if (refLen < 2000) continue;
            chunks.clear();
            // Zero-based, while POS is one-based: POS 100 with 3001 bases gives 99 + 1500 = 1599.
            // That base lies well past the start, so the query relies on the length of REF and not
            // on POS alone.
            const uint32_t mid = static_cast<uint32_t>(pos - 1 + refLen / 2);
            ASSERT_TRUE(ci->query(mid, mid + 1, chunks));
            bool found = false;
            // Chunks are half-open, so a record starting exactly at c.end belongs to no such
            // chunk.
            for (const auto& c : chunks) found = found || (static_cast<int64_t>(at) >= c.begin && static_cast<int64_t>(at) < c.end);
            EXPECT_TRUE(found) << "c1:" << pos;
            ++checked;
        }
        // Proves that the loop met enough long deletions for its checks to mean something.
        EXPECT_GT(checked, 5);
        idx.releaseContigIndex(ci);
    }
}

TEST(VcfIndexer, LongLinesAreIndexedByTheirWholeRefOrEnd)
{
    if (!testutil::haveTool("tabix")) GTEST_SKIP() << "tabix missing";
    TempDir dir("pel_vcfidx");
    // A 5000-base deletion (REF far beyond one read chunk) and an END whose
    // INFO starts after the first chunk of a long line.
    std::string longRef(5000, 'A');
    std::string pad(1500, 'C');
    // The first record covers 100 to 5099 through its REF. The second would end at 1699 by its REF
    // of 1500 bases, but END takes it to 9000. The third covers only 300.
    const std::string text = std::string(kHeader) + "c1\t100\t.\t" + longRef + "\tA\t50\tPASS\tDP=1\n" +
                             "c1\t200\t.\t" + pad + "\tC\t50\tPASS\tEND=9000\n" + "c1\t300\t.\tG\tT\t50\tPASS\t.\n";
    writeFile(dir.file("in.vcf"), text);
    indexVcfFile({}, dir.file("in.vcf"), dir.file("out.vcf.gz"));
    const std::string hits = run("tabix " + shq(dir.file("out.vcf.gz")) + " c1:5050-5060 | cut -f2");
    // Both long records reach 5050. At 8000 only the one with END is left, so that answer needs
    // the INFO field found after 1500 bytes of REF.
    EXPECT_EQ(hits, "100\n200\n");
    EXPECT_EQ(run("tabix " + shq(dir.file("out.vcf.gz")) + " c1:8000-8500 | cut -f2"), "200\n");
}

struct BadCase {
    const char* name;
    std::string body; // after the header
    // A part of the error text, matched anywhere in what().
    const char* message;
};

TEST(VcfIndexer, BadInputFailsAndLeavesNothingNew)
{
    TempDir dir("pel_vcfidx");
    const BadCase cases[] = {
        {"unsorted", "c1\t100\t.\tA\tC\t.\t.\t.\nc1\t99\t.\tA\tC\t.\t.\t.\n", "is not sorted at line 6 (c1:99)"},
        {"returning contig", "c1\t100\t.\tA\tC\t.\t.\t.\nc2\t5\t.\tA\tC\t.\t.\t.\nc1\t200\t.\tA\tC\t.\t.\t.\n",
         "is not sorted at line 7 (c1:200)"},
        {"too few fields", "c1\t100\t.\n", "Too few fields at line 5"},
        {"position beyond 32 bits", "c1\t10009999919\t.\tA\tC\t.\t.\t.\n", "Invalid position 10009999919 at line 5"},
        {"truncated line", "c1\t100\t.\tA\tC\t.\t.\t.\nc1\t200\t.\tA", "Truncated file"},
    };
    for (const BadCase& c : cases) {
        for (const char* outName : {"out.vcf.gz", "out.vcf", ""}) {
            SCOPED_TRACE(std::string(c.name) + " -> " + outName);
            // Starts each combination from an empty directory, so files from the one before cannot
            // blur the listing below.
            std::filesystem::remove_all(dir.path());
            std::filesystem::create_directory(dir.path());
            writeFile(dir.file("in.vcf"), std::string(kHeader) + c.body);
            // An earlier output and its index stay as they were.
            const std::string out = *outName ? dir.file(outName) : "";
            if (!out.empty()) {
                writeFile(out, "old");
                // The index suffix follows the output name: .tbi for .gz and .idx for plain text.
                writeFile(out + (out.ends_with(".gz") ? ".tbi" : ".idx"), "old index");
            }
            try {
                indexVcfFile({}, dir.file("in.vcf"), out);
                ADD_FAILURE() << "no error";
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
            // Listing the whole directory also catches a temporary file under an unexpected name,
            // which checks for known names would miss.
            std::vector<std::string> left;
            for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
            std::sort(left.begin(), left.end());
            std::vector<std::string> want = {"in.vcf"};
            if (!out.empty()) {
                want.push_back(outName);
                want.push_back(std::string(outName) + (out.ends_with(".gz") ? ".tbi" : ".idx"));
                EXPECT_EQ(readFile(out), "old");
            }
            std::sort(want.begin(), want.end());
            EXPECT_EQ(left, want);
        }
    }
    EXPECT_THROW(indexVcfFile({}, "-", ""), InvalidArgument);
    EXPECT_THROW(indexVcfFile({}, dir.file("in.vcf"), "-"), InvalidArgument);
}

TEST(VcfIndexer, DamagedCompressedInputIsAnError)
{
    if (!testutil::haveTool("bgzip")) GTEST_SKIP() << "bgzip missing";
    TempDir dir("pel_vcfidx");
    // Large enough to compress into several blocks, so the damage below falls in the middle of the
    // data.
    writeFile(dir.file("in.vcf"), makeVcf(2000, 9));
    int st = -1;
    run("bgzip -c " + shq(dir.file("in.vcf")) + " > " + shq(dir.file("in.vcf.gz")), &st);
    std::string gz = readFile(dir.file("in.vcf.gz"));
    // Taken before the byte is flipped, so this file is merely cut short and the other is merely
    // corrupt.
    writeFile(dir.file("cut.vcf.gz"), gz.substr(0, gz.size() / 2));
    // XOR with a nonzero value is sure to change the byte, whatever it was.
    gz[gz.size() / 3] ^= 0x55;
    writeFile(dir.file("bad.vcf.gz"), gz);
    for (const char* in : {"cut.vcf.gz", "bad.vcf.gz"})
        for (const char* out : {"out.vcf.gz", ""}) {
            SCOPED_TRACE(std::string(in) + " -> " + out);
            // The error must surface both when copying and when indexing in place, and neither may
            // leave an index behind.
            EXPECT_THROW(indexVcfFile({}, dir.file(in), *out ? dir.file(out) : ""), RuntimeError);
            EXPECT_FALSE(exists(dir.file("out.vcf.gz")));
            EXPECT_FALSE(exists(dir.file("out.vcf.gz.tbi")));
            EXPECT_FALSE(exists(dir.file(in) + ".tbi"));
        }
}

} // namespace
