// Variant records and the model features: hand-made VCF and GVCF lines
// (one sample, "S1") with values worked out by hand from the feature rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "algo/annotator/FisherExact.h"
#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/VcfVariant.h"
#include "base/Error.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// One parsed line kept alive with its record.
struct Line {
    std::string text;
    VCFCache::Event event{};
    VCFRecord record;

    // The text is copied because parsing gets a writable pointer to it. Blanks become tabs to keep
    // the test lines readable, so no value in them may contain a blank.
    Line(const std::string& t, const VCFHeader& h) : text(t)
    {
        for (char& c : text)
            if (c == ' ') c = '\t';
        EXPECT_EQ(event.parse(text.data()), 0) << t;
        parseVcfVariant(event, h, record);
    }
};

// Only the sample names are filled in. Their order gives the sample columns their names, so it
// must match the order of the columns in the line.
VCFHeader header(std::vector<std::string> samples = {"S1"})
{
    VCFHeader h;
    for (auto& s : samples) h.addSample(s);
    return h;
}

class Features : public ::testing::Test {
protected:
    // No mirror parameter is given, so the mirror mode follows from the model version alone.
    Features() { data.configure(20220301, {}, DNAModelData::defaultSnpFeatures(), DNAModelData::defaultIndelFeatures()); }

    // Columns separated by blanks: CHROM POS ID REF ALT QUAL FILTER INFO FORMAT S1.
    FeatureRecord extract(const std::string& line, bool encode = true)
    {
        VCFHeader h = header();
        Line l(line, h);
        FeatureRecord f;
        data.extractFeatures(VcfVariant{&l.record}, h, f);
        // Codes are only set for modelled records. The line and its parsed record end with this
        // call while tests go on reading the texts of f, so f must not point into the line.
        if (encode && f.variantType >= 0) data.encodeCategorical(f);
        return f;
    }

    DNAModelData data;
};

TEST(VcfVariant, ParsesColumnsAsTheFeatureCodeNeedsThem)
{
    VCFHeader h = header({"S1", "S2"});
    Line a("chr1 100 rs7 A C,<NON_REF> 12.5 q10;q10 DB;DP=7;AF=0.5,0.25 GT:AD:GQ ./.:.:. 0/1:3,4:20", h);
    const VCFRecord& r = a.record;
    EXPECT_EQ(r.chrom, "chr1");
    // Zero-based: POS 100 is stored as 99.
    EXPECT_EQ(r.pos, 99);
    EXPECT_EQ(r.id, "rs7");
    ASSERT_EQ(r.alts.size(), 2u);
    EXPECT_EQ(alleleString(r.alts[0]), "C");
    // A symbolic allele has length 1 although its text has nine characters, the same length as a
    // single base.
    EXPECT_EQ(r.alts[1].len, 1);
    EXPECT_EQ(alleleString(r.alts[1]), "<NON_REF>");
    EXPECT_EQ(r.qual, 12.5);
    // The filter named twice is kept once.
    EXPECT_EQ(r.filters.size(), 1u);
    // A flag is present with an empty list, so test for it by looking up the key and not by its
    // values.
    EXPECT_EQ(r.info.find("DB")->second.size(), 0u);
    EXPECT_EQ(r.info.find("DP")->second, (std::vector<std::string>{"7"}));
    EXPECT_EQ(r.info.find("AF")->second, (std::vector<std::string>{"0.5", "0.25"}));
    const auto& s1 = r.format.find("S1")->second;
    EXPECT_EQ(s1.size(), 1u) << "only GT is kept of dots";
    EXPECT_EQ(s1.find("GT")->second, (std::vector<std::string>{"./."}));
    const auto& s2 = r.format.find("S2")->second;
    EXPECT_EQ(s2.find("AD")->second, (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(s2.find("GQ")->second, (std::vector<std::string>{"20"}));

    Line b("chr1 100 . A . . . . GT 0/1", h);
    EXPECT_TRUE(b.record.alts.empty());
    // A missing QUAL is NaN, which compares unequal to everything, itself included; hence isnan.
    EXPECT_TRUE(std::isnan(b.record.qual));
    EXPECT_TRUE(b.record.filters.empty());
    EXPECT_TRUE(b.record.info.empty());
    EXPECT_TRUE(b.record.id.empty());
    EXPECT_EQ(b.record.format.count("S2"), 0u) << "a missing sample column stores nothing";
    EXPECT_EQ(b.record.format.find("S1")->second.find("GT")->second[0], "0/1");

    // A column that stops early keeps what its twin with "." keeps.
    Line cut("chr1 100 . A C 5 . . GT:AD:GQ 0/1:3,4 0/1", h);
    Line twin("chr1 100 . A C 5 . . GT:AD:GQ 0/1:3,4:. 0/1:.:.", h);
    // Puts sample, key and values into one string, so that a single comparison also notices a key
    // that is present on one side only. The order is that of the maps, which puts AD before GT
    // although the line has GT first.
    auto flat = [](const VCFRecord& r) {
        std::string out;
        for (const auto& [sample, values] : r.format)
            for (const auto& [key, list] : values) {
                out += sample + ":" + key + "=";
                for (const std::string& v : list) out += v + ",";
                out += ";";
            }
        return out;
    };
    EXPECT_EQ(flat(cut.record), flat(twin.record));
    // The comparison of the twins would also hold if both had lost everything; the literal text
    // rules that out.
    EXPECT_EQ(flat(cut.record), "S1:AD=3,4,;S1:GT=0/1,;S2:GT=0/1,;");
}

TEST_F(Features, GenotypesAndCalledAlleles)
{
    struct Case {
        const char* line;
        int type, ploidy, called, first, second;
        const char* alt;
        const char* ac;
    };
    // Type 0 is a single-base change, 1 an indel or a longer change such as AC to GT, and -1 a
    // record that is not modelled. A missing called allele has the number one past the last ALT:
    // with C and NON_REF that is 3, so ./. gives 3 and 3. Without NON_REF the AC text is copied
    // from INFO and is empty if AC is absent; with it, the text is counted from the genotype, so
    // 1/1 gives 2 and 1/2 gives 1,1.
    const Case cases[] = {
        // Without NON_REF the first two ALT alleles are called whatever the genotype.
        {"c 10 . A C 50 . AC=1 GT 0/1", 0, 2, 1, 1, 2, "C", "1"},
        {"c 10 . A C,G,T 50 . . GT 2/3", 0, 2, 2, 1, 2, "C,G", ""},
        // With NON_REF only the alleles in the genotype.
        {"c 10 . A C,<NON_REF> 50 . . GT 0/0", -1, 2, 0, 0, 0, "", ""},
        {"c 10 . A C,<NON_REF> 50 . . GT 0/1", 0, 2, 1, 1, 3, "C", "1"},
        {"c 10 . A C,<NON_REF> 50 . . GT 1/1", 0, 2, 1, 1, 3, "C", "2"},
        {"c 10 . A C,T,<NON_REF> 50 . . GT 1/2", 0, 2, 2, 1, 2, "C,T", "1,1"},
        {"c 10 . A A,C,<NON_REF> 50 . . GT 0/2", 0, 2, 1, 2, 4, "C", "1"},
        {"c 10 . A C,<NON_REF> 50 . . GT ./.", 0, 2, 0, 3, 3, "", ""},
        {"c 10 . A C,<NON_REF> 50 . . GT 0|1", 0, 2, 1, 1, 3, "C", "1"},
        {"c 10 . AC A 50 . . GT 0/1", 1, 2, 1, 1, 2, "A", ""},
        {"c 10 . AC GT 50 . . GT 0/1", 1, 2, 1, 1, 2, "GT", ""},
        {"c 10 . A ACG 50 . . GT 1/1", 1, 2, 1, 1, 2, "ACG", ""},
        {"c 10 . A C 50 . . DP 5", 0, 0, 1, 1, 2, "C", ""},
        {"c 10 . A C 50 . . GT 1", 0, 1, 1, 1, 2, "C", ""},
        {"c 10 . A <NON_REF> 50 . . GT 0/1", -1, 2, 0, 0, 0, "", ""},
        {"c 10 . A . 50 . . GT 0/1", -1, 2, 0, 0, 0, "", ""},
        // Allele indexes beyond the ALT count or negative name no allele.
        {"c 10 . A C,<NON_REF> 50 . . GT 0/7", 0, 2, 0, 3, 3, "", ""},
        {"c 10 . A C,<NON_REF> 50 . . GT -1/1", 0, 2, 1, 1, 3, "C", "2"},
    };
    for (const Case& c : cases) {
        // Left unencoded, since only what extraction itself finds is compared here.
        FeatureRecord f = extract(c.line, false);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(f.variantType, c.type);
        EXPECT_EQ(f.ploidy, c.ploidy);
        // For an unmodelled record only the type and ploidy are checked; the remaining columns of
        // its row are fillers.
        if (c.type < 0) continue;
        EXPECT_EQ(f.calledAltCount, c.called);
        EXPECT_EQ(f.firstAllele, c.first);
        EXPECT_EQ(f.secondAllele, c.second);
        EXPECT_EQ(f.altText, c.alt);
        EXPECT_EQ(f.acText, c.ac);
    }
}

TEST_F(Features, NumbersRatiosAndMissingValues)
{
    FeatureRecord f = extract("c 10 . A C 50 . AC=1;DP=20;MQ=60;NBQ=30;UDP=25;MQRankSum=-1.5 GT:AD:DP:GQ:PL 0/1:12,8:19:99:120,0,300");
    EXPECT_EQ(f.adSecond, 0) << "no second allele";
    EXPECT_EQ(f.PL_3, -999);
    EXPECT_EQ(f.PL0, 120);
    EXPECT_EQ(f.PL_1, 0);
    EXPECT_EQ(f.PL_2, 300);
    // The middle one of 120, 0 and 300, the likelihoods for 0/0, 0/1 and 1/1.
    EXPECT_EQ(f.plMedian, 120);
    EXPECT_EQ(f.PLdiffOverDP, 120.0 / 21);
    EXPECT_EQ(f.PL_1_r, 0.0);
    EXPECT_EQ(f.plRatio2, 300.0 / 120);
    EXPECT_EQ(f.PL_12_diff_r, 0.0 - 300.0 / 120);
    // The INFO depth is 20 and the sample's is 19. The difference of 1 is taken as a percentage of
    // 20 + 1, so the divisor is the INFO depth and not the sample's.
    EXPECT_EQ(f.DPdiffratio, 1.0 * 100 / 21);
    // Both sides get 1 added: (8 + 1) / (12 + 1). The missing second allele has depth 0 and so
    // gives 1 / 13. Not every ratio does this: AD_diff_DP is (8 - 12) / 20 and UDP_r is 20 / 25.
    EXPECT_EQ(f.AD_1_r, 9.0 / 13);
    EXPECT_EQ(f.AD_2_r, 1.0 / 13);
    EXPECT_EQ(f.AD_diff_DP, -4.0 / 20);
    EXPECT_EQ(f.AD_12_diff, 8);
    EXPECT_EQ(f.MQ_by_NBQ, 61.0 / 31);
    // The added 1 applies to a negative value too: -1.5 + 1 = -0.5.
    EXPECT_EQ(f.MQRS_by_DP, -0.5 / 21);
    EXPECT_EQ(f.UDP_r, 20.0 / 25);
    EXPECT_EQ(f.GQ_by_DP, 100.0 / 21);
    EXPECT_EQ(f.UDP_diff, 5);
    EXPECT_EQ(f.PL_01_diff, -120);
    EXPECT_EQ(f.PL_02_diff, 180);
    EXPECT_EQ(f.MQ0, -999);
    EXPECT_EQ(f.acCode, 1);

    // MQ and NBQ missing: (-998) / (-998).
    EXPECT_EQ(extract("c 10 . A C 50 . . GT 0/1").MQ_by_NBQ, 1.0);

    // A reference call of a record without NON_REF.
    FeatureRecord ref = extract("c 10 . A C 50 . . GT:PL 0/0:0,30,300");
    // The likelihood of 0/0 is 0 and is used as the divisor as it is: 30 / 0 gives plus infinity,
    // and the missing -999 / 0 gives minus infinity.
    EXPECT_EQ(ref.PL_1_r, kInf);
    EXPECT_EQ(ref.PL_5_r, -kInf) << "PL_5 is missing (-999)";
    EXPECT_EQ(ref.plMedian, 30);

    // Haploid: the diploid positions are used all the same.
    FeatureRecord hap = extract("c 10 . A C 50 . . GT:PL 1:50,0");
    EXPECT_EQ(hap.ploidy, 1);
    EXPECT_EQ(hap.PL_1, 0);
    EXPECT_EQ(hap.PL_2, -999);

    // Dots inside lists and dropped trailing FORMAT values are missing, not errors.
    FeatureRecord dots = extract("c 10 . A C 50 . DP=.;RPA=.,3 GT:AD:GQ:PL 0/1:.,.");
    // Missing has two forms: depths and repeat counts fall back to 0, while GQ, PL and DP become
    // -999. Code that tests for a missing value has to know which kind it has.
    EXPECT_EQ(dots.AD_0, 0);
    EXPECT_EQ(dots.adFirst, 0);
    EXPECT_EQ(dots.GQ, -999);
    EXPECT_EQ(dots.PL0, -999);
    EXPECT_EQ(dots.DP, -999);
    EXPECT_EQ(dots.RPA_0, 0);
    EXPECT_EQ(dots.rpaFirst, 3);
    // The dot counts as 0 copies, so the difference is 3 - 0.
    EXPECT_EQ(dots.RPA_1_d, 3);

    // Text that is no number names the contig, the position and the key.
    for (const char* bad : {"c 10 . A C 50 . DP=abc GT 0/1", "c 10 . A C 50 . . GT:AD 0/1:4,x",
                            "c 10 . A C 50 . DP=99999999999 GT 0/1", "c 10 . A C 50 . MQ=1e999 GT 0/1"}) {
        try {
            extract(bad);
            // Reached only if the bad text was accepted. The four lines cover letters in INFO and
            // in a FORMAT list, an integer too large for 32 bits and a number beyond the range of
            // double.
            ADD_FAILURE() << bad;
        } catch (const RuntimeError& e) {
            // The message gives POS as in the file, 10, and not the zero-based 9 that the record
            // stores.
            EXPECT_NE(std::string(e.what()).find("c:10:"), std::string::npos) << e.what();
        }
    }
    try {
        // The same line is in the loop above, which already insists on the exception, so only the
        // key in the message is checked here.
        extract("c 10 . A C 50 . . GT:AD 0/1:4,x");
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("FORMAT AD"), std::string::npos) << e.what();
    }
    // Trailing characters after a number are ignored.
    EXPECT_EQ(extract("c 10 . A C 50 . DP=12abc GT 0/1").DP, 12);
}

TEST_F(Features, GenomicRecordsFillMqQdSorAndFs)
{
    FeatureRecord f = extract(
        "c 10 . A C,<NON_REF> 40 . DP=16;RAW_MQ=57600;MLEAF=0.5,0 GT:DP:SB:PL 0/1:8:3,4,5,6:40,0,90,120,150,200");
    // The root mean square divides by the INFO depth: 57600 / 16 = 3600, whose root is 60. The
    // quality ratio on the next line uses the sample's depth 8 instead.
    EXPECT_EQ(f.MQ, std::sqrt(57600.0 / 16));
    EXPECT_EQ(f.QD, 40.0 / 8);
    // The strand counts 3, 4, 5, 6 with 1 added to each, which keeps a zero count from becoming a
    // divisor or the argument of the logarithm.
    const double a = 4, b = 5, c = 6, d = 7;
    EXPECT_EQ(f.SOR, std::log((std::min(a, b) / std::max(a, b)) * (b * c / (a * d) + a * d / (b * c)) /
                              (std::min(c, d) / std::max(c, d))));
    int table[4] = {3, 4, 5, 6};
    const int target = 200;
    EXPECT_EQ(f.FS, std::max(0.0, -10 * std::log10(fisherExactTest(&target, table, false))));
    // Only the called allele's value is kept; the 0 that belongs to NON_REF is left out.
    EXPECT_EQ(f.mleafText, "[0.5]");
    EXPECT_EQ(f.acMleafInterText, "1_[0.5]");
    EXPECT_EQ(f.acMleafInterCode, 1);
    // SB stops at its first missing value; FS and SOR stay missing.
    FeatureRecord g = extract("c 10 . A C,<NON_REF> 40 . . GT:SB 0/1:3,.,5,6");
    EXPECT_EQ(g.SOR, -999);
    EXPECT_EQ(g.FS, -999);
}

TEST_F(Features, MleafTexts)
{
    // Without MLEAF the text is a pair of halves even for a single called allele.
    EXPECT_EQ(extract("c 10 . A C 50 . . GT 0/1").mleafText, "[0.5, 0.5]");
    EXPECT_EQ(extract("c 10 . A C 50 . MLEAF=0.5 GT 0/1").mleafText, "[0.5]");
    // The value is read as a number and written again with a shortest decimal form, so 1.00
    // becomes 1.0. The encoder compares whole texts, so 1.00 would otherwise be a different
    // category.
    EXPECT_EQ(extract("c 10 . A C 50 . MLEAF=1.00 GT 1/1").mleafText, "[1.0]");
    EXPECT_EQ(extract("c 10 . A C,G 50 . MLEAF=0.5,0.5 GT 1/2").mleafText, "[0.5, 0.5]");
    // NaN does not reach the text; 1.0 takes its place in this call.
    EXPECT_EQ(extract("c 10 . A C 50 . MLEAF=nan GT 1/1").mleafText, "[1.0]");
}

TEST_F(Features, Encoders)
{
    struct Case { const char* line; int ac, ref, alt, refAlt; };
    // A text outside its list gets the list's size as its code: N is 4 after the four bases, AC
    // 1,1,1 is 3, and the pair A to A is 36. With three ALT alleles only the first two are called,
    // so C,G,T is encoded like C,G and gives 6.
    const Case snps[] = {
        {"c 10 . A C 50 . AC=1,1 GT 0/1", 0, 0, 4, 0},
        {"c 10 . A C,G 50 . AC=1 GT 1/2", 1, 0, 6, 1},
        {"c 10 . T G 50 . AC=2 GT 1/1", 2, 3, 8, 33},
        {"c 10 . N C 50 . AC=1,1,1 GT 0/1", 3, 4, 4, 36},
        {"c 10 . A A 50 . . GT 0/1", 3, 0, 0, 36},
        {"c 10 . A C,G,T 50 . . GT 0/1", 3, 0, 6, 1},
    };
    for (const Case& c : snps) {
        FeatureRecord f = extract(c.line);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(f.acCode, c.ac);
        EXPECT_EQ(f.refCode, c.ref);
        EXPECT_EQ(f.altCode, c.alt);
        EXPECT_EQ(f.refAltInterCode, c.refAlt);
        EXPECT_EQ(f.ruCode, -999) << "not set for SNPs";
    }
    EXPECT_EQ(extract("c 10 . A C 50 . DB GT 0/1").dbCode, 1);
    EXPECT_EQ(extract("c 10 . A C 50 . . GT 0/1").dbCode, 0);
    EXPECT_EQ(extract("c 10 . A C,C 50 . . GT 0/1").altCode, 16) << "an unlisted ALT text";

    struct Indel { const char* line; int ref, alt, ru; const char* ruText; double a, c, g, t; };
    // Each base share is (count + 0.25) / (length + 1). ACGTAC has two A in six bases, so 2.25 /
    // 7, and no RU at all gives 0.25 / 1. A unit of up to three bases keeps its letters as text,
    // longer ones are replaced by their length, such as 6 or 14, and the 20-base unit by multi.
    // The alleles ACAG, AACGTAC and AGGG, all longer than three bases, share code 64, while AAA
    // gets 65.
    const Indel indels[] = {
        {"c 10 . ACAG A 50 . RU=CAG GT 0/1", 64, 0, 35, "CAG", 1.25 / 4, 1.25 / 4, 1.25 / 4, 0.25 / 4},
        {"c 10 . A AACGTAC 50 . RU=ACGTAC GT 0/1", 0, 64, 8, "6", 2.25 / 7, 2.25 / 7, 1.25 / 7, 1.25 / 7},
        {"c 10 . A AT 50 . RU=AAAAAAAAAAAAAAAAAAAA GT 0/1", 0, 12, 88, "multi", 20.25 / 21, 0.25 / 21, 0.25 / 21, 0.25 / 21},
        {"c 10 . AT A 50 . . GT 0/1", 12, 0, 0, "", 0.25, 0.25, 0.25, 0.25},
        {"c 10 . A AGGG 50 . RU=GGG GT 0/1", 0, 64, 89, "GGG", 0.25 / 4, 0.25 / 4, 3.25 / 4, 0.25 / 4},
        {"c 10 . A AT 50 . RU=ACGTACGTACGTAC GT 0/1", 0, 12, 5, "14", 4.25 / 15, 4.25 / 15, 3.25 / 15, 3.25 / 15},
        {"c 10 . A AT 50 . RU=ACGT GT 0/1", 0, 12, 6, "4", 1.25 / 5, 1.25 / 5, 1.25 / 5, 1.25 / 5},
        {"c 10 . ACC A 50 . . GT 0/1", 5, 0, 0, "", 0.25, 0.25, 0.25, 0.25},
        {"c 10 . AAA A 50 . . GT 0/1", 65, 0, 0, "", 0.25, 0.25, 0.25, 0.25},
    };
    for (const Indel& c : indels) {
        FeatureRecord f = extract(c.line);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(f.variantType, 1);
        EXPECT_EQ(f.refCode, c.ref);
        EXPECT_EQ(f.altCode, c.alt);
        EXPECT_EQ(f.ruCode, c.ru);
        EXPECT_EQ(f.ruText, c.ruText);
        EXPECT_EQ(f.RU_A_r, c.a);
        EXPECT_EQ(f.RU_C_r, c.c);
        EXPECT_EQ(f.RU_G_r, c.g);
        EXPECT_EQ(f.RU_T_r, c.t);
        EXPECT_EQ(f.refAltInterCode, -999) << "not set for indels";
        // Encoding again changes nothing.
        std::vector<double> once = data.featureValues(f);
        // The second pass must start from the original unit and not from its own output: a ruText
        // of 6 taken for a repeat unit would change the base shares. The mirroring test relies on
        // this when it encodes a record more than once.
        data.encodeCategorical(f);
        EXPECT_EQ(data.featureValues(f), once);
    }

    // The repeated x keeps its first code and adds nothing to the size, so an unlisted text gets 2
    // and not 3.
    DNAModelData::TextEncoder rep({"x", "y", "x"});
    EXPECT_EQ(rep.encode("x"), 0);
    EXPECT_EQ(rep.encode("y"), 1);
    EXPECT_EQ(rep.encode("z"), 2) << "unlisted: the number of distinct values";
}

TEST_F(Features, ValueVectorPositions)
{
    FeatureRecord f = extract("c 10 . A C 50 . AC=1;DP=20;MQ=60;RPA=2,5;GC=0.4 GT:AD:GQ 0/1:12,8:99");
    // Extraction does not set this flag; it belongs to the whole file and is normally filled in
    // per batch by setDbPresent.
    f.dbPresent = 1;
    std::vector<double> v = data.featureValues(f);
    // One value for each catalogue entry, in catalogue order. Models find their inputs by these
    // positions, so inserting a feature in the middle would shift the ones after it.
    ASSERT_EQ(v.size(), 82u);
    EXPECT_EQ(v[0], 50);
    EXPECT_EQ(v[3], 60);
    EXPECT_EQ(v[6], 20);
    EXPECT_EQ(v[9], 99);
    EXPECT_EQ(v[12], 1);  // AC code
    EXPECT_EQ(v[14], 0);  // REF code A
    EXPECT_EQ(v[15], 4);  // ALT code C
    EXPECT_EQ(v[16], 12); // AD_0
    EXPECT_EQ(v[17], 0);  // AD second
    EXPECT_EQ(v[48], 0.4);
    EXPECT_EQ(v[71], 0);  // REF_ALT_inter A_C
    EXPECT_EQ(v[72], 4);  // AC_MLEAF_inter 1_[0.5, 0.5] is unlisted
    EXPECT_EQ(v[73], -999) << "RU values are not computed for SNPs";
    EXPECT_EQ(v[77], -999);
    EXPECT_EQ(v[78], 2);
    // The difference of the repeat counts, 5 - 2, and not the second count itself.
    EXPECT_EQ(v[79], 3);
    EXPECT_EQ(v[81], 1);
}

// Builds a record directly, without a VCF line, with just the inputs the neighbourhood needs. The
// last three values are the same in every record, so their means do not depend on how many
// neighbours there are.
FeatureRecord at(uint32_t pos, double mq, double qual, int32_t gq = 10)
{
    FeatureRecord f;
    f.position = pos;
    f.MQ = mq;
    f.QUAL = qual;
    f.GQ = gq;
    f.NBQ = 30;
    f.ReadPosEndDist = 5.5;
    f.AD_diff_DP = 0.25;
    return f;
}

TEST_F(Features, Neighbourhood)
{
    // A lone record has no neighbour counts, but it does belong to its own means, which therefore
    // equal its own values. The relative differences divide -999 by its own value instead of
    // staying at -999.
    std::vector<FeatureRecord> one{at(100, 60, 50)};
    data.computeNeighbourhood(one);
    EXPECT_EQ(one[0].pos_dist_mean, -999);
    EXPECT_EQ(one[0].mq_diff_mean, -999);
    EXPECT_EQ(one[0].mq_prev_diff_r, -999.0 / 60);
    EXPECT_EQ(one[0].qual_after_diff_r, -999.0 / 50);
    for (int w = 0; w < 4; ++w) EXPECT_EQ(one[0].NB[w], 0);
    EXPECT_EQ(one[0].nbMean[0], 50);    // QUAL, 100
    EXPECT_EQ(one[0].nbMean[3], 60);    // MQ, 100
    EXPECT_EQ(one[0].nbMean[9], 10);    // GQ, 100: unscaled
    EXPECT_EQ(one[0].nbMean[14], 5.5);  // ReadPosEndDist, 1000
    EXPECT_EQ(one[0].nbMean[17], 0.25); // AD_diff_DP, 1000

    std::vector<FeatureRecord> two{at(1000, 59.7, 40), at(1500, 59.7, 30)};
    data.computeNeighbourhood(two);
    EXPECT_EQ(two[0].pos_dist_mean, (-999 + 500) * 0.5);
    EXPECT_EQ(two[1].pos_dist_mean, (500 - 999) * 0.5);
    // The neighbour's 59.7 is cut to 59 while the record's own value is kept, so two equal values
    // still differ by 0.7.
    EXPECT_DOUBLE_EQ(two[1].mq_diff_mean, ((59.7 - 59) + -999) * 0.5);
    EXPECT_EQ(two[1].mq_prev_diff_r, (59.7 - 59) / 59.7) << "the neighbour's MQ is truncated";
    EXPECT_EQ(two[0].qual_after_diff_r, (40.0 - 30) / 40);
    EXPECT_EQ(two[0].NB[0], 0);
    EXPECT_EQ(two[0].NB[2], 0);
    EXPECT_EQ(two[0].NB[3], 1);
    // Fractions are summed as whole millionths in 32 bits: 40000000 + 30000000, halved and scaled
    // back, is 35.
    EXPECT_EQ(two[0].nbMean[2], double(int32_t(40000000 + 30000000)) / 2 / 1000 / 1000);

    // At 1001 bases apart the two are one base beyond the widest window, so neither sees the
    // other.
    std::vector<FeatureRecord> far{at(1000, 60, 40), at(2001, 60, 30)};
    data.computeNeighbourhood(far);
    EXPECT_EQ(far[0].NB[3], 0);
    EXPECT_EQ(far[1].pos_dist_mean, -999);

    // Records at one position are neighbours at distance 0, which is a real distance and not a
    // missing one: the mean is -499.5.
    std::vector<FeatureRecord> same{at(5, 60, 40), at(5, 60, 30)};
    data.computeNeighbourhood(same);
    EXPECT_EQ(same[0].pos_dist_mean, (-999 + 0) * 0.5);
    for (int w = 0; w < 4; ++w) EXPECT_EQ(same[1].NB[w], 1);

    // Positions are unsigned, and a window of 20 before position 10 would start below 0. The start
    // must not wrap to a huge number, or the record at 0 would be lost.
    std::vector<FeatureRecord> edge{at(0, 60, 40), at(10, 60, 30)};
    data.computeNeighbourhood(edge);
    for (int w = 0; w < 4; ++w) EXPECT_EQ(edge[1].NB[w], 1);

    // 3000 in micro-units does not fit 32 bits: the saturated value.
    std::vector<FeatureRecord> big{at(100, 60, 3000)};
    data.computeNeighbourhood(big);
    EXPECT_EQ(big[0].nbMean[0], -2147.483648);

    // A NaN QUAL truncates to INT32_MIN for its neighbour.
    std::vector<FeatureRecord> nan{at(100, 60, NAN), at(200, 60, 30)};
    data.computeNeighbourhood(nan);
    // The neighbour counts as -2147483648, so subtracting it adds that amount to 30.
    EXPECT_EQ(nan[1].qual_prev_diff_r, (30 + 2147483648.0) / 30);

    // Sums wrap modulo 2^32 instead of overflowing.
    std::vector<FeatureRecord> wrap{at(100, 60, 2000), at(101, 60, 2000)};
    data.computeNeighbourhood(wrap);
    // The sum 4000000000 read as a signed 32-bit number is 4000000000 - 4294967296 = -294967296,
    // so the mean of two QUALs of 2000 comes out as -147.483648.
    const int32_t wrapped = static_cast<int32_t>(uint32_t(2000000000u) * 2u);
    EXPECT_EQ(wrap[0].nbMean[0], double(wrapped) / 2 / 1000 / 1000);

    // An empty batch must be accepted, since a reader that flushes at each contig change starts
    // with one.
    std::vector<FeatureRecord> none;
    data.computeNeighbourhood(none);
    data.setDbPresent(two, 1);
    EXPECT_EQ(two[1].dbPresent, 1);
}

TEST_F(Features, MirroringSwapsTheCalledAlleles)
{
    const char* line = "c 10 . A C,G 50 . DP=30;RPA=1,2,4 GT:AD:PL 1/2:3,10,17:300,200,150,100,0,50";
    FeatureRecord f = extract(line);
    const FeatureRecord before = f;
    // Swapping changes the texts and the derived numbers but not the codes, so encodeCategorical
    // has to follow before the values are used.
    ASSERT_TRUE(data.mirrorRecord(f));
    data.encodeCategorical(f);
    EXPECT_EQ(f.altText, "G,C");
    EXPECT_EQ(f.firstAllele, 2);
    EXPECT_EQ(f.secondAllele, 1);
    EXPECT_EQ(f.adFirst, 17);
    EXPECT_EQ(f.adSecond, 10);
    // The likelihoods of 0/first and first/first trade places with those of 0/second and
    // second/second; the one for first/second belongs to both alleles and stays.
    EXPECT_EQ(f.PL_1, before.PL_3);
    EXPECT_EQ(f.PL_2, before.PL_5);
    EXPECT_EQ(f.PL_4, before.PL_4);
    // The counts are 1, 2 and 4. With the second allele now first, the difference is 4 - 1 instead
    // of 2 - 1.
    EXPECT_EQ(f.RPA_1_d, 3);
    EXPECT_EQ(f.AD_12_diff, 7);
    EXPECT_EQ(f.altCode, 10) << "G,C";
    // From the hand-made genotype positions: PL0 300, 0/2 100, 2/2 50.
    EXPECT_EQ(f.plMedian, 100);
    // The new first allele's 0/2 likelihood minus that of 0/0: 100 - 300.
    EXPECT_EQ(f.PL_01_diff, -200);
    // Swapping twice must restore every feature value, so a derived value missed by the swap would
    // show up here.
    ASSERT_TRUE(data.mirrorRecord(f));
    data.encodeCategorical(f);
    EXPECT_EQ(data.featureValues(f), data.featureValues(before));
    EXPECT_EQ(f.altText, before.altText);

    DNAModelData mode1;
    mode1.configure(20220301, {{"mirror", "1"}}, {}, {});
    FeatureRecord snp = extract(line);
    EXPECT_FALSE(mode1.mirrorRecord(snp)) << "mode 1 mirrors indels only";
    // In mode 1 an indel also needs a repeat unit; the same alleles without RU below are refused.
    FeatureRecord withRu = extract("c 10 . AT A,ATT 50 . RU=T GT 1/2");
    EXPECT_TRUE(mode1.mirrorRecord(withRu));
    FeatureRecord noRu = extract("c 10 . AT A,ATT 50 . . GT 1/2");
    EXPECT_FALSE(mode1.mirrorRecord(noRu));
    // One called ALT allele leaves nothing to swap with.
    FeatureRecord one = extract("c 10 . A C 50 . . GT 0/1");
    EXPECT_FALSE(data.mirrorRecord(one));
    FeatureRecord hap = extract("c 10 . A C,G 50 . . GT 1");
    // Without NON_REF both ALT alleles count as called even for a haploid genotype, so the ploidy
    // has to be tested separately.
    EXPECT_EQ(hap.calledAltCount, 2);
    EXPECT_FALSE(data.mirrorRecord(hap)) << "ploidy 1";
}

TEST(FeatureSet, ConfigureAndResolve)
{
    DNAModelData d;
    struct Case { uint64_t version; std::map<std::string, std::string> params; int mirror; };
    // Without a parameter, 20220112 turns mode 2 on while the version one below it leaves
    // mirroring off. A parameter overrides this and is read as a leading integer: 2abc gives 2,
    // and x1 gives 0 even for a version that would otherwise mirror.
    const Case cases[] = {
        {20220111, {}, 0}, {20220112, {}, 2}, {0, {}, 0},
        {0, {{"mirror", "1"}}, 1}, {20220301, {{"mirror", "x1"}}, 0}, {0, {{"mirror", "2abc"}}, 2},
        {0, {{"mirror", " -1"}}, -1},
    };
    for (const Case& c : cases) {
        // The same object is configured again and again, so each call must replace the former
        // mode: version 0 has to give 0 right after a 2.
        d.configure(c.version, c.params, {}, {});
        EXPECT_EQ(d.mirrorMode(), c.mirror) << c.version;
        EXPECT_EQ(d.modelVersion(), c.version);
    }
    std::vector<FeatureSpec> r = d.resolveFeatures({"QUAL", "RU", "DB_present", "QUAL"});
    // The result follows the request in order and length, with QUAL resolved twice, because a
    // model's input columns are matched by place.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].index, 0);
    EXPECT_FALSE(r[0].categorical);
    EXPECT_EQ(r[1].index, 77);
    EXPECT_TRUE(r[1].categorical);
    EXPECT_EQ(r[2].index, 81);
    EXPECT_TRUE(r[2].categorical);
    EXPECT_STREQ(r[3].name, "QUAL");
    // Names are case-sensitive, and an unknown one throws instead of being left out, which would
    // shift the later columns.
    EXPECT_THROW(d.resolveFeatures({"qual"}), InvalidArgument);
    try {
        d.configure(0, {}, {"QUAL"}, {"Nope"});
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "DNAModel: model file does not match the software version. You may want to use a newer software version.");
    }
    d.configure(20220301, {}, DNAModelData::defaultSnpFeatures(), DNAModelData::defaultIndelFeatures());
    ASSERT_EQ(d.snpFeatures().size(), 71u);
    EXPECT_EQ(d.snpFeatures()[69].index, 71);
    EXPECT_EQ(d.snpFeatures()[70].index, 72);
    ASSERT_EQ(d.indelFeatures().size(), 74u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d.indelFeatures()[size_t(69 + i)].index, 73 + i);
    // Entry 68 of the SNP list has catalogue index 70, so a place in the list is not an index into
    // the value vector; go through index.
    EXPECT_EQ(d.snpFeatures()[68].index, 70);
    EXPECT_EQ(DNAModelData::catalogue().size(), 82u);

    // Only an object can have a key. An array or a string that contains the text, and null, give
    // false without throwing.
    EXPECT_TRUE(jsonHasKey("a", nlohmann::json::parse(R"({"a": 1})")));
    EXPECT_FALSE(jsonHasKey("a", nlohmann::json::parse(R"(["a"])")));
    EXPECT_FALSE(jsonHasKey("a", nlohmann::json::parse(R"("a")")));
    EXPECT_FALSE(jsonHasKey("a", nlohmann::json()));
}

} // namespace
