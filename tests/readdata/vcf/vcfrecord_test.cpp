// The record's printed line and the reference-block line, on the worked
// examples of the format.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/io/MemoryIOHandle.h"
#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Copies by the handle's own length, so the comparisons below see the whole output and need no
// terminating zero.
std::string text(const MallocIOHandle& h) { return std::string(h.data(), h.length()); }

// Prints through a fresh handle, so repeated calls on one record don't pile up. With no sample
// names the line ends after INFO; otherwise FORMAT and one column per name follow, in the order
// given.
std::string line(const VCFRecord& r, const std::vector<std::string>& samples = {})
{
    MallocIOHandle h;
    r.write(&h, samples);
    return text(h);
}

// Positions are 0-based in the record and 1-based in the text: pos 99 prints as 100.
VCFRecord site(const char* refBases = "A")
{
    VCFRecord r;
    r.chrom = "1";
    r.pos = 99;
    r.ref = VcfAllele{refBases, static_cast<int32_t>(std::strlen(refBases))};
    return r;
}

// ID and INFO are filled before clear(), so anything it left behind would show up in the printed
// line.
TEST(VCFRecord, ClearedRecordPrintsEightColumns)
{
    VCFRecord r = site();
    r.id = "x";
    r.addInfo("DP", 3);
    r.clear();
    r.chrom = "1";
    r.pos = 99;
    // REF is normalised when printed: lower case becomes upper case, and the ambiguity letter r
    // becomes N.
    r.ref = VcfAllele{"acgtr", 5};
    EXPECT_EQ(line(r), "1\t100\t.\tACGTN\t.\t.\t.\t.\n");
}

TEST(VCFRecord, QualAltInfoAndFormatColumns)
{
    struct Case {
        double qual;
        const char* want;
    };
    // A QUAL of 0 prints as 0.00. Only a record whose qual was not set prints a dot, as the
    // records below do.
    for (Case c : {Case{3.14159, "3.14"}, Case{0, "0.00"}, Case{123.456, "123.46"}}) {
        VCFRecord r = site();
        r.qual = c.qual;
        EXPECT_EQ(line(r), std::string("1\t100\t.\tA\t.\t") + c.want + "\t.\t.\n");
    }

    VCFRecord r = site();
    r.alts = {nonRefAllele};
    EXPECT_EQ(line(r), "1\t100\t.\tA\t<NON_REF>\t.\t.\t.\n");
    // The second allele is a single code byte from the symbolic table, not text; the writer turns
    // it back into its name.
    r.alts = {VcfAllele{"A", 1}, VcfAllele{&symbolicAlleleCodes[kSpanDelCode], 1}};
    // Insertion order is not kept. MQ goes in first but prints last, and LowQual prints before q10
    // because upper case sorts first. A repeated key appends, so the two AC calls give AC=1,2.
    r.addInfo("MQ", "%d", 60);
    r.addInfo("AC", 1);
    r.addInfo("AC", 2);
    r.setInfoFlag("DB", true);
    r.filters = {"q10", "LowQual"};
    EXPECT_EQ(line(r), "1\t100\t.\tA\tA,<*:DEL>\t.\tLowQual;q10\tAC=1,2;DB;MQ=60\n");
    // Setting a flag that already holds a value drops the value but keeps the key; clearing the
    // flag removes the key.
    r.addInfo("DB", 1);
    r.setInfoFlag("DB", true);
    EXPECT_EQ(r.info["DB"].size(), 0u);
    r.setInfoFlag("DB", false);
    EXPECT_EQ(r.info.count("DB"), 0u);

    // GT leads although PL was added first, and the other keys are sorted. DP is set only for s3,
    // which is not printed, yet it still gets a FORMAT key and a dot in s1 and s2. s4 has no
    // values, so its column is just ./. with the other fields left off.
    VCFRecord f = site();
    f.addFormat("s1", "PL", "%d,%d", 0, 10);
    f.addFormat("s1", "GT", "%s", "0/1");
    f.addFormat("s1", "AD", 7);
    f.addFormat("s2", "AD", 2);
    f.addFormat("s3", "DP", 5);
    EXPECT_EQ(line(f, {"s1", "s2", "s4"}), "1\t100\t.\tA\t.\t.\t.\t.\tGT:AD:DP:PL\t0/1:7:.:0,10\t./.:2:.:.\t./.\n");

    VCFRecord none = site();
    EXPECT_EQ(line(none, {"a", "b"}), "1\t100\t.\tA\t.\t.\t.\t.\tGT\t./.\t./.\n");
}

// QUAL prints exactly as "%4.2f" does, also on halves and large values.
TEST(VCFRecord, QualMatchesPrintf)
{
    // 0.125 and 0.375 are exact ties in binary, while 1.005 and 2.675 only look like ties. The
    // largest values don't fit a 64-bit integer once scaled by 100.
    std::vector<double> quals = {0, 0.005, 0.125, 0.375, 1.005, 2.675, 9.995, 99.995, 1e13 + 0.125, 1e17, -3.5, 1e300};
    // A xorshift generator with a fixed seed gives the same values on each run. The seed must not
    // be zero, or the state would stay zero.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Odd rounds give three decimals. Even rounds give multiples of 0.125, so exact ties come
        // up often: 3 / 8 is 0.375.
        quals.push_back(static_cast<double>(x % 100000000) / (i % 2 ? 1000.0 : 8.0));
    }
    for (double q : quals) {
        VCFRecord r = site();
        r.qual = q;
        // 1e300 alone needs 301 digits before the point, so a smaller buffer could cut the
        // expected text.
        char want[400];
        std::snprintf(want, sizeof want, "1\t100\t.\tA\t.\t%4.2f\t.\t.\n", q);
        ASSERT_EQ(line(r), want) << q;
    }
}

TEST(VCFRecord, LongValuesAreKeptWhole)
{
    VCFRecord r = site();
    const std::string big(5000, 'x');
    r.addInfo("K", "%s", big.c_str());
    EXPECT_EQ(r.info["K"][0], big);
}

TEST(VCFRecord, SymbolicAlleles)
{
    EXPECT_EQ(*symbolicAllele("<NON_REF>", 9), kNonRefCode);
    EXPECT_EQ(*symbolicAllele("<*:DEL>", 7), kSpanDelCode);
    EXPECT_EQ(*symbolicAllele("<DEL>", 5), 0);
    // The length argument decides, not the terminator: the first five bytes are <NON_, which names
    // no known allele and gives code 0.
    EXPECT_EQ(*symbolicAllele("<NON_REF>", 5), 0);
    EXPECT_EQ(alleleString(nonRefAllele), "<NON_REF>");
    EXPECT_EQ(alleleString(VcfAllele{"ACG", 3}), "ACG");

    // Unnamed symbolic alleles print as their text, never as a code byte.
    VCFRecord r = site();
    // vcfAllele turns a known name into its one-byte code, hence the length of 1 checked below.
    // Code 0, pushed afterwards, has no name of its own and prints as <*>.
    r.alts = {vcfAllele("<DEL>", 5), vcfAllele("<*>", 3), vcfAllele("<NON_REF>", 9)};
    EXPECT_EQ(r.alts[2].len, 1);
    r.alts.push_back(VcfAllele{&symbolicAlleleCodes[0], 1});
    EXPECT_EQ(line(r), "1\t100\t.\tA\t<DEL>,<*>,<NON_REF>,<*>\t.\t.\t.\n");
    EXPECT_EQ(alleleString(r.alts[3]), "<*>");
}

// ------------------------------------------------------------------ blocks

GQBlock exampleBlock()
{
    GQBlock b;
    b.gqLow = 20;
    b.gqHigh = 30;
    b.start = 99;
    // The span is half-open: 104 - 99 is 5 bases, and refBases, DPs and GQs must each hold 5
    // entries.
    b.end = 104;
    b.refBases = "AAAAC";
    b.DPs = {30, 30, 30, 31, 31};
    b.GQs = {25, 25, 26, 26, 26};
    b.minPL = {0, 45, 450};
    return b;
}

bool sameBlock(const GQBlock& a, const GQBlock& b)
{
    return a.gqLow == b.gqLow && a.gqHigh == b.gqHigh && a.start == b.start && a.end == b.end &&
           a.refBases == b.refBases && a.DPs == b.DPs && a.GQs == b.GQs && a.minPL == b.minPL;
}

// size is the room for the contig name. The block starts with a stale minPL, so a read that failed
// to replace it would be noticed.
GQBlock readBack(const std::string& data, bool* ok, std::string* contig = nullptr, size_t size = 1024)
{
    MemoryIOHandle h(data.data(), data.size());
    GQBlock b;
    b.minPL = {7, 7};
    std::vector<char> name(size);
    *ok = b.read(&h, name.data(), size);
    if (contig) *contig = name.data();
    return b;
}

TEST(GQBlock, LineRoundTrip)
{
    const GQBlock b = exampleBlock();
    MallocIOHandle h;
    ASSERT_TRUE(b.write(&h, "1"));
    const std::string l = text(h);
    // Counts differ by field. In A3C the number is the further repeats, so A, three more A and C
    // make 5 bases; in 30x3+31x2 it is the whole run, 3 + 2 = 5 depths.
    EXPECT_EQ(l, "#FGQB\t5\t20\t30\t1\t100\tA3C\t30x3+31x2\t25x2+26x3\t0,45,450\n");
    bool ok;
    std::string contig;
    EXPECT_TRUE(sameBlock(readBack(l, &ok, &contig), b));
    EXPECT_TRUE(ok);
    EXPECT_EQ(contig, "1");

    GQBlock one = exampleBlock();
    one.end = 100;
    one.refBases = "G";
    one.DPs = {7};
    one.GQs = {21};
    one.minPL = {};
    MallocIOHandle h1;
    ASSERT_TRUE(one.write(&h1, "chrX"));
    // A run of one is written without a count, and an empty PL list still leaves its tab, so the
    // field count stays the same.
    EXPECT_EQ(text(h1), "#FGQB\t1\t20\t30\tchrX\t100\tG\t7\t21\t\n");
    EXPECT_TRUE(sameBlock(readBack(text(h1), &ok), one));
    EXPECT_TRUE(ok);
}

TEST(GQBlock, MalformedLinesAreRejected)
{
    const std::string good = "#FGQB\t5\t20\t30\t1\t100\tA3C\t30x3+31x2\t25x2+26x3\t0,45,450\n";
    const std::string longName(1023, 'c');
    const char* bad[] = {
        "#FGQB\t5\t20\t30\t1\t100\tA3C\t30x3+31x3\t25x2+26x3\t0,45,450\n", // depths one too many
        "#FGQB\t5\t20\t30\t1\t100\tA3C\t30x3+31\t25x2+26x3\t0,45,450\n",   // one too few
        "#FGQB\t5\t20\t30\t1\t100\tA4C\t30x3+31x2\t25x2+26x3\t0,45,450\n", // bases pass the length
        "#FGQB\t-5\t20\t30\t1\t100\t\t\t\t\n",                               // negative length
        "#FGQB\t5\t20\t30\t1\t100\tA-1AAAAC\t30x5\t25x5\t0\n",               // negative base count
        "#FGQB\t5\t20\t30\t1\t100\tA3C\t30x-1+30x6\t25x5\t0\n",              // negative run count
        "#FGQB\t2147483647\t20\t30\t1\t100\tA\t1\t1\t0\n",                   // end past 32 bits
        "#FGQB\t5\t20\t30\t1\t100\tA3C\t30x3+31x2\t25x2+26x3\t0,45,450",   // no newline
        "#FGQB\t5\t2x0\t30\t1\t100\tA3C\t30x3+31x2\t25x2+26x3\t0\n",         // band not a number
        "#FGQB\t5\t20\t30\t1",                                               // cut short
    };
    for (const char* l : bad) {
        bool ok = true;
        readBack(l, &ok);
        EXPECT_FALSE(ok) << l;
    }
    bool ok = true;
    // With a 1024-byte name buffer, a contig name of 1023 bytes is refused and one of 1022 is
    // accepted.
    readBack("#FGQB\t1\t0\t1\t" + longName + "\t1\tA\t1\t1\t\n", &ok);
    EXPECT_FALSE(ok);
    readBack("#FGQB\t1\t0\t1\t" + longName.substr(1) + "\t1\tA\t1\t1\t\n", &ok);
    EXPECT_TRUE(ok);
    // An empty PL field empties what the block held.
    GQBlock b = readBack("#FGQB\t1\t0\t1\t1\t1\tA\t1\t1\t\n", &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(b.minPL.empty());
    (void)good;
}

TEST(GQBlock, OtherLinesLeaveTheHandleInPlace)
{
    // Input that is no block line counts as success with an empty block. The old block and name
    // are reset, and the position stays at 0 so that another reader can take the line.
    for (std::string data : {std::string("1\t100\t.\tA\t.\t.\t.\t.\n"), std::string()}) {
        MemoryIOHandle h(data.data(), data.size());
        GQBlock b = exampleBlock();
        char name[16] = "junk";
        EXPECT_TRUE(b.read(&h, name, sizeof name));
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.gqLow, -1);
        EXPECT_STREQ(name, "");
        EXPECT_EQ(h.seek(0, SEEK_CUR), 0);
    }
}

TEST(GQBlock, RecordOfABlock)
{
    struct Case {
        std::vector<int32_t> pls;
        const char* gtgq;
    };
    GQBlock b = exampleBlock();
    VCFRecord r(b, "1", "s");
    EXPECT_EQ(line(r, {"s"}), "1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=104\tGT:DP:GQ:MIN_DP:PL\t0/0:30:45:30:0,45,450\n");
    // GQ is the second smallest PL minus the smallest, capped at 99: {200, 50, 0} gives 50 and {0,
    // 150, 300} gives 99. Two PLs make a haploid 0, three make 0/0 wherever the smallest lies, and
    // other counts leave GT empty. A single PL gives 99, none gives 0.
    for (Case c : {Case{{0, 60}, "0:30:60"}, Case{{200, 50, 0}, "0/0:30:50"}, Case{{0, 150, 300}, "0/0:30:99"},
                   Case{{5}, ":30:99"}, Case{{}, ":30:0"}}) {
        GQBlock x = exampleBlock();
        x.minPL = c.pls;
        VCFRecord rx(x, "1", "s");
        const std::string l = line(rx, {"s"});
        // The leading tab ties the match to the start of the sample column, which matters when GT
        // is empty. The final :30 is MIN_DP.
        EXPECT_NE(l.find('\t' + std::string(c.gtgq) + ":30"), std::string::npos) << l;
    }
}

} // namespace

namespace {

// Damaged block lines and headers: every outcome is a clean true or false,
// and a block read as valid keeps its lists as long as its span.
TEST(VCFParsers, DamagedInputIsHandled)
{
    const std::string line = "#FGQB\t5\t20\t30\t1\t100\tA3C\t30x3+31x2\t25x2+26x3\t0,45,450\n";
    const std::string header = "##fileformat=VCFv4.2\n##INFO=<ID=DP,Number=1,Description=\"a,b\">\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n1\t5\t.\tA\t.\t.\t.\t.\n";
    // Drawn from the characters both formats use, so damage hits separators, counts and signs
    // rather than just making unknown bytes. The index below leaves out the terminating zero.
    const char alphabet[] = "#\t\n+-x,0123456789ACGT<>=\"";
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 20000; ++i) {
        std::string l = line, h = header;
        for (int k = 0; k < 1 + i % 4; ++k) {
            l[next() % l.size()] = alphabet[next() % (sizeof alphabet - 1)];
            h[next() % h.size()] = alphabet[next() % (sizeof alphabet - 1)];
        }
        // Every fifth line is also cut, possibly to nothing. The modulus is never zero, since the
        // damage above replaces bytes without removing them.
        if (i % 5 == 0) l.resize(next() % l.size());
        MemoryIOHandle in(l.data(), l.size());
        GQBlock b;
        char name[16];
        // A true result alone doesn't mean a block was read: a damaged #FGQB tag makes it some
        // other line, which leaves the block empty.
        if (b.read(&in, name, sizeof name) && !b.empty()) {
            const auto n = static_cast<size_t>(b.end - b.start);
            ASSERT_EQ(b.refBases.size(), n) << l;
            ASSERT_EQ(b.DPs.size(), n) << l;
            ASSERT_EQ(b.GQs.size(), n) << l;
        }
        MemoryIOHandle hin(h.data(), h.size());
        // Either result is accepted for a damaged header; the read only has to return without
        // throwing or crashing.
        VCFHeader vh;
        (void)vh.read(&hin);
    }
}

} // namespace
