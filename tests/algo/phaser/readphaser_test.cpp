// Haplotype assignment of hand-made reads against a small phased VCF made
// here (bgzip + tabix): phase-set runs, quality weights and thresholds,
// sites without a phase set, malformed genotypes, contig changes, tags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/phaser/PhasedReadFilter.h"
#include "algo/phaser/ReadPhaser.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// pos (1-based), REF, ALT, sample
const char* kSites[][5] = {
    {"c1", "1001", "A", "G", "1|0:100"},  {"c1", "1011", "C", "T", "0|1:100"},
    {"c1", "1021", "G", "A", "1|0:200"},  {"c1", "1031", "T", "C", "1|0:200"},
    {"c1", "1041", "A", "C", "1|0:200"},  {"c1", "1061", "G", "T", "1|0:."},
    {"c1", "1071", "C", "A", "1|0"},      {"c1", "1081", "A", "G", "-2|1:300"},
    {"c2", "501", "A", "G", "1|0:7"},
};

// One bgzipped, indexed VCF is made per suite and shared, while header, rg and vcf are rebuilt for
// each test, so no test sees what another left in them. VCF positions are 1-based and the reads'
// are 0-based: the site written as 1001 is the key 1000 in the read maps.
class ReadPhaserTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir("pel_phaser");
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100000>\n##contig=<ID=c2,length=100000>\n"
                           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                           "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
        // FORMAT has to agree with the sample field: "1|0:100" contains a colon and gets GT:PS,
        // while the plain "1|0" at 1071 gets GT alone and so has no phase set. The rows must stay
        // grouped by contig and sorted by position, or tabix cannot index them.
        for (const auto& s : kSites)
            text += std::string(s[0]) + "\t" + s[1] + "\t.\t" + s[2] + "\t" + s[3] + "\t.\tPASS\t.\t" +
                    (std::strchr(s[4], ':') ? "GT:PS" : "GT") + "\t" + s[4] + "\n";
        testutil::writeFile(dir_->file("p.vcf"), text);
        testutil::run("bgzip -f " + testutil::shq(dir_->file("p.vcf")) + " && tabix -p vcf " +
                      testutil::shq(dir_->file("p.vcf.gz")));
    }
    static void TearDownTestSuite() { delete dir_; }

    void SetUp() override
    {
        // The skip returns before the VCFCache is opened, and googletest then leaves out the test
        // body, so no test runs with a null vcf.
        if (!testutil::haveTool("tabix")) GTEST_SKIP() << "no tabix";
        for (const char* name : {"c1", "c2"}) header.contigIndex[name] = name[1] - '1';
        // Binding by reference makes name.c_str() point into the key held by contigIndex rather
        // than into a loop copy. The length repeats the VCF's contig lines.
        for (const auto& [name, index] : header.contigIndex)
            header.contigs.push_back(Contig{name.c_str(), 0, 100000});
        rg.header = &header;
        vcf = std::make_unique<VCFCache>(dir_->file("p.vcf.gz"));
    }

    // A read of 'T's at 0-based pos with the given bases at positions.
    std::unique_ptr<BAMRead> read(int tid, int pos, const std::string& cigar, int length,
                                  const std::map<int, char>& at, int qual = 30, std::vector<uint8_t> aux = {})
    {
        std::vector<uint32_t> ops;
        uint32_t n = 0;
        // Digits build up n until a letter closes the operation: for "30M" n becomes 3, then 30,
        // and M turns into its index in BAM_CIGAR_LETTERS. The letter must occur there, since
        // strchr gives null otherwise.
        for (char c : cigar) {
            if (c >= '0' && c <= '9') {
                n = n * 10 + uint32_t(c - '0');
                continue;
            }
            ops.push_back(bam_cigar_gen(n, uint32_t(std::strchr(BAM_CIGAR_LETTERS, c) - BAM_CIGAR_LETTERS)));
            n = 0;
        }
        std::string letters(size_t(length), 'T');
        for (const auto& [p, base] : at) letters[size_t(p - pos)] = base; // only for M-only reads
        const std::string quals(static_cast<size_t>(length), static_cast<char>(qual));
        bam1_t b{};
        bam_build(&b, "rd", 2, 0, tid, pos, pos + 1, 60, int(ops.size()), ops.data(), -1, -1, 0, length,
                  letters.data(), quals.data(), int(aux.size()), aux.data());
        b.end = bam_calc_end(&b, bam_cigar(&b));
        auto r = std::make_unique<BAMRead>(&b, &rg, 0);
        // The record's buffer is released here and b itself ends with the function, so the BAMRead
        // handed out must not refer to either.
        std::free(b.data);
        return r;
    }

    static inline testutil::TempDir* dir_ = nullptr;
    ReadFileHeader header{std::vector<BAMHandle*>{}};
    ReadGroup rg;
    std::unique_ptr<VCFCache> vcf;
};

TEST_F(ReadPhaserTest, Assignment)
{
    struct Case {
        const char* name;
        int tid, pos;
        const char* cigar;
        int length;
        std::map<int, char> bases;
        int qual;
        int ps, hap;
    };
    // At 1001 (1|0) haplotype 1 carries the alternate G and at 1011 (0|1) the reference C, so G
    // with C means haplotype 1. The 50M read covers two sites of set 100 and three of set 200; the
    // longer run wins, and its reference bases G, T, A fit the 0 of 1|0, which is haplotype 2. A
    // site can supply the phase set and still leave haplotype 0, as with quality 9 or allele -2.
    const std::vector<Case> cases = {
        {"both sites of haplotype 1", 0, 990, "30M", 30, {{1000, 'G'}, {1010, 'C'}}, 30, 100, 1},
        {"both sites of haplotype 2", 0, 990, "30M", 30, {{1000, 'A'}, {1010, 'T'}}, 30, 100, 2},
        {"the longer phase-set run decides", 0, 995, "50M", 50,
         {{1000, 'G'}, {1010, 'C'}, {1020, 'G'}, {1030, 'T'}, {1040, 'A'}}, 30, 200, 2},
        {"equal runs: the earlier decides", 0, 1005, "20M", 20, {{1010, 'C'}, {1020, 'G'}}, 30, 100, 1},
        {"quality below 10 does not count", 0, 990, "15M", 15, {{1000, 'G'}}, 9, 100, 0},
        {"difference of exactly 100", 0, 990, "15M", 15, {{1000, 'G'}}, 20, 100, 1},
        {"difference below 100", 0, 990, "15M", 15, {{1000, 'G'}}, 19, 100, 0},
        {"quality 255 weighs nothing", 0, 990, "15M", 15, {{1000, 'G'}}, 255, 100, 0},
        {"sites without a phase set", 0, 1055, "20M", 20, {{1060, 'T'}, {1070, 'A'}}, 30, -1, 0},
        {"negative allele number", 0, 1075, "10M", 10, {{1080, 'A'}}, 30, 300, 0},
        {"unplaced read", -1, 990, "30M", 30, {{1000, 'G'}}, 30, -1, 0},
        {"new contig", 1, 495, "10M", 10, {{500, 'G'}}, 30, 7, 1},
        {"back on the first contig", 0, 990, "30M", 30, {{1000, 'G'}, {1010, 'C'}}, 30, 100, 1},
    };
    // One phaser serves all cases in order, so the list also tests how its window moves: reads
    // step backwards, go to c2 and return to c1.
    ReadPhaser phaser(0, "HP", nullptr, vcf.get(), false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.tid, c.pos, c.cigar, c.length, c.bases, c.qual);
        std::pair<int, int> got{-1, 0};
        // updateWindow has to come first for the same read. When it returns false, the preset {-1,
        // 0}, no phase set and no haplotype, stands as the result.
        if (phaser.updateWindow(r.get())) got = phaser.getReadEvtThread(r.get());
        EXPECT_EQ(got, std::make_pair(c.ps, c.hap));
    }
}

TEST_F(ReadPhaserTest, TagsAndSelection)
{
    // Two tags in BAM's binary form, each a name, type i and four little-endian bytes: HP is 2 and
    // PS is 9. Both differ from the 1 and 100 expected after tagging, so an old value left in
    // place fails the test.
    const uint8_t hp[] = {'H', 'P', 'i', 2, 0, 0, 0, 'P', 'S', 'i', 9, 0, 0, 0};
    ReadPhaser tagger(0, "HP", nullptr, vcf.get(), false);
    // Assigned: PS and HP set (replacing old values).
    auto r = read(0, 990, "30M", 30, {{1000, 'G'}, {1010, 'C'}}, 30, std::vector<uint8_t>(hp, hp + sizeof hp));
    std::unique_ptr<Read> out(tagger.phaseRead(r.get()));
    auto* b = dynamic_cast<BAMRead*>(out.get());
    ASSERT_TRUE(b);
    EXPECT_EQ(bam_tag_int(bam_find_tag(&b->bam, "HP")), 1);
    EXPECT_EQ(bam_tag_int(bam_find_tag(&b->bam, "PS")), 100);
    // No site: the old tags go; without them the read is returned as is.
    auto none = read(0, 2000, "30M", 30, {}, 30, std::vector<uint8_t>(hp, hp + sizeof hp));
    std::unique_ptr<Read> stripped(tagger.phaseRead(none.get()));
    b = dynamic_cast<BAMRead*>(stripped.get());
    // The stripped read has to be a new object: none and stripped each delete what they hold, so
    // one pointer in both would be freed twice.
    ASSERT_TRUE(b && b != none.get());
    EXPECT_EQ(bam_find_tag(&b->bam, "HP"), nullptr);
    EXPECT_EQ(bam_find_tag(&b->bam, "PS"), nullptr);
    auto plain = read(0, 2100, "30M", 30, {});
    // Here the result is the input itself, which plain already owns, so it is compared raw and not
    // put in a second unique_ptr.
    EXPECT_EQ(tagger.phaseRead(plain.get()), plain.get());

    // Selection: bit h keeps haplotype h; bit 0 the unassigned reads.
    struct Case {
        uint32_t select;
        bool keepsHap1, keepsUnassigned;
    };
    // 6 is bits 1 and 2 together, so it keeps both haplotypes and drops unassigned reads. A null
    // result means the read was filtered out.
    for (const Case& c : {Case{1u << 1, true, false}, Case{1u << 2, false, false}, Case{1u << 0, false, true},
                          Case{6u, true, false}}) {
        SCOPED_TRACE(c.select);
        ReadPhaser selector(c.select, "HP", nullptr, vcf.get(), false);
        auto h1 = read(0, 990, "30M", 30, {{1000, 'G'}, {1010, 'C'}});
        EXPECT_EQ(selector.phaseRead(h1.get()) != nullptr, c.keepsHap1);
        auto un = read(0, 2000, "30M", 30, {});
        EXPECT_EQ(selector.phaseRead(un.get()) != nullptr, c.keepsUnassigned);
    }
}

TEST_F(ReadPhaserTest, FilterParameters)
{
    struct Case {
        std::string params;
        bool ok;
        uint32_t select;
        std::string tag, message;
    };
    const std::string vcfParam = "phased_vcf=" + dir_->file("p.vcf.gz");
    // 1+2 becomes (1 << 1) | (1 << 2) = 6 and 0 becomes 1 << 0 = 1, while the tag forms leave 0,
    // the value the tagger above is built with. 32 has no bit in a 32-bit mask. In rows with ok
    // false, select and tag are not compared.
    const std::vector<Case> cases = {
        {vcfParam + ",phase_select=1+2", true, 6, "HP", ""},
        {vcfParam + ",phase_select=0", true, 1, "HP", ""},
        {vcfParam + ",phase_select=tag:PT", true, 0, "PT", ""},
        {vcfParam + ",phase_select=tag", true, 0, "HP", ""},
        {vcfParam + ",phase_select=32", false, 0, "HP", "F: Invalid phase 32\n"},
        {vcfParam + ",phase_select=1x", false, 0, "HP", "F: Invalid phase_select 1x\n"},
        {vcfParam + ",phase_select=tag:P", false, 0, "HP", "F: wrong format for phase_select=tag:TAG (default : HP)\n"},
        {"phase_select=1", false, 2, "HP", "F: missing option phased_vcf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        PhasedReadFilter f;
        f.label = "F";
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.parse(c.params.c_str()), c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        if (c.ok) {
            EXPECT_EQ(f.phase_select, c.select);
            EXPECT_EQ(std::string(f.hap_tag, 2), c.tag);
        }
    }
    // A contig of another length makes init fail.
    PhasedReadFilter f;
    f.label = "F";
    ASSERT_TRUE(f.parse(vcfParam.c_str()));
    ReadFileHeader other{std::vector<BAMHandle*>{}};
    // c1 gets length 5 here against the 100000 the VCF declares, and no other contig is present.
    other.contigIndex["c1"] = 0;
    other.contigs.push_back(Contig{other.contigIndex.begin()->first.c_str(), 0, 5});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.init(&other, nullptr, nullptr));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "F: contigs in phased vcf are not compatible with the bam/cram input\n"),
              std::string::npos);
}

} // namespace
