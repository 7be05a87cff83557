// The feature path over two small hand-made files, read line by line as the
// applier and bench_vmodel read them: tests/algo/vmodel/data/features.vcf
// (plain calls, a DB header line, an indel with RU, a haploid call on a
// second contig) and features.g.vcf (reference blocks and calls with the
// NON_REF allele). Values worked out by hand from the feature rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/annotator/FisherExact.h"
#include "algo/vmodel/DNAModelData.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// The contig is kept beside the features because positions are only comparable within one contig.
struct Row {
    std::string chrom;
    FeatureRecord f;
};

// Every modelled record of the file, neighbourhood per contig, encoded.
std::vector<Row> readFixture(const DNAModelData& data, const std::string& name)
{
    const std::string path = std::string(PEL_SOURCE_DIR) + "/tests/algo/vmodel/data/" + name;
    IOHandlePtr h(openIOHandle(path.c_str(), "r"));
    EXPECT_TRUE(h) << path;
    VCFHeader header;
    EXPECT_TRUE(header.read(h.get()));
    const char *num, *type, *desc;
    // The flag comes from the header's definition of DB, not from the records, so it is the same
    // for the whole file.
    const int32_t db = header.getInfoDef("DB", num, type, desc) ? 1 : 0;
    std::vector<Row> rows;
    std::vector<FeatureRecord> batch;
    std::string contig;
    // Finishes one contig. Neighbour values need the complete batch, so they wait until its last
    // record is in. Rows take the current contig name, hence the flush must come before contig is
    // changed. The first record triggers a flush of an empty batch, which has to be harmless.
    auto flush = [&] {
        data.setDbPresent(batch, db);
        data.computeNeighbourhood(batch);
        for (FeatureRecord& f : batch) {
            data.encodeCategorical(f);
            rows.push_back({contig, f});
        }
        batch.clear();
    };
    char* line = nullptr;
    size_t cap = 0;
    VCFRecord record;
    for (int n; (n = IOHandle::getline(h.get(), &line, &cap, '\n')) > 0;) {
        // getline counts the newline; it is cut off so that it does not end up in the last sample
        // value.
        if (line[n - 1] == '\n') line[--n] = 0;
        if (line[0] == '#') continue;
        VCFCache::Event ev{};
        EXPECT_EQ(ev.parse(line), 0);
        if (contig != ev.chrom()) {
            flush();
            contig = ev.chrom();
        }
        // A new record for each line, so no value of the line before is carried over. A negative
        // variantType means not modelled; such a record is dropped before the batch and thus is
        // nobody's neighbour.
        FeatureRecord f;
        data.extractFeatures(parseVcfVariant(ev, header, record), header, f);
        if (f.variantType >= 0) batch.push_back(f);
    }
    // The last contig has no successor to trigger its flush.
    flush();
    std::free(line);
    return rows;
}

// Both tests share the default feature lists and a model version with no parameters set.
class FeatureFixtures : public ::testing::Test {
protected:
    FeatureFixtures()
    {
        data.configure(20220301, {}, DNAModelData::defaultSnpFeatures(), DNAModelData::defaultIndelFeatures());
    }
    DNAModelData data;
};

TEST_F(FeatureFixtures, PlainVcf)
{
    const std::vector<Row> rows = readFixture(data, "features.vcf");
    ASSERT_EQ(rows.size(), 6u) << "every record has a called ALT allele";
    struct Want { uint32_t pos; int type, ac, ref, alt, refAlt, nb20, nb100, nb1000; double posDist; };
    // Positions are zero-based, one less than POS. The distance mean takes both sides, with -999
    // for a side that has no record within 1000: 609 has 599 at 10 before it, but 1699 is 1090
    // away, giving (10 - 999) * 0.5. Limits are inclusive: 1699 and 1799 lie exactly 100 apart and
    // count in nb100.
    const Want want[] = {
        {99, 0, 1, 0, 4, 0, 0, 0, 2, (-999 + 500) * 0.5},
        {599, 0, 0, 0, 6, 1, 1, 1, 2, (500 + 10) * 0.5},
        {609, 1, 1, 64, 0, -999, 1, 1, 2, (10 - 999) * 0.5},
        {1699, 0, 2, 3, 8, 33, 0, 1, 1, (-999 + 100) * 0.5},
        {1799, 0, 2, 3, 8, 33, 0, 1, 1, (100 - 999) * 0.5},
    };
    // The sixth row is on the other contig and is checked on its own below.
    for (size_t i = 0; i < 5; ++i) {
        const FeatureRecord& f = rows[i].f;
        const Want& w = want[i];
        SCOPED_TRACE(w.pos);
        EXPECT_EQ(rows[i].chrom, "chr1");
        EXPECT_EQ(f.position, w.pos);
        EXPECT_EQ(f.variantType, w.type);
        EXPECT_EQ(f.acCode, w.ac);
        EXPECT_EQ(f.refCode, w.ref);
        EXPECT_EQ(f.altCode, w.alt);
        EXPECT_EQ(f.refAltInterCode, w.refAlt);
        EXPECT_EQ(f.NB[0], w.nb20);
        EXPECT_EQ(f.NB[1], w.nb100);
        EXPECT_EQ(f.NB[3], w.nb1000);
        EXPECT_EQ(f.pos_dist_mean, w.posDist);
        EXPECT_EQ(f.dbPresent, 1) << "the header defines INFO DB";
    }
    EXPECT_EQ(rows[0].f.acMleafInterCode, 1) << "1_[0.5]";
    EXPECT_EQ(rows[0].f.mq_after_diff_r, (60.0 - 59) / 60);
    EXPECT_EQ(rows[1].f.dbCode, 1);
    EXPECT_EQ(rows[1].f.altText, "C,G");
    EXPECT_EQ(rows[2].f.mq_prev_diff_r, (50.0 - 59) / 50);
    // With no record near enough after it the difference is -999, and this is still divided by the
    // record's own 50, giving -19.98.
    EXPECT_EQ(rows[2].f.mq_after_diff_r, -999.0 / 50);
    EXPECT_EQ(rows[2].f.ruCode, 35) << "CAG";
    EXPECT_EQ(rows[2].f.RPA_1_d, -1);
    EXPECT_EQ(rows[2].f.AD_0, 0) << "AD .,. is missing";
    EXPECT_EQ(rows[3].f.nbMean[0], 30.0) << "QUAL mean within 100";
    EXPECT_EQ(rows[4].f.PL0, -999) << "a reference call without NON_REF is modelled";
    const FeatureRecord& hap = rows[5].f;
    EXPECT_EQ(rows[5].chrom, "chr2");
    EXPECT_EQ(hap.ploidy, 1);
    // A haploid call lists two likelihoods, so the second is found and the third is missing.
    EXPECT_EQ(hap.PL_1, 0);
    EXPECT_EQ(hap.PL_2, -999);
    EXPECT_EQ(hap.NB[3], 0) << "contigs are separate batches";
}

TEST_F(FeatureFixtures, GenomicVcf)
{
    const std::vector<Row> rows = readFixture(data, "features.g.vcf");
    ASSERT_EQ(rows.size(), 4u) << "reference blocks and 0/0 calls are not modelled";
    const FeatureRecord& a = rows[0].f;
    EXPECT_EQ(a.position, 150u);
    EXPECT_EQ(a.MQ, 60.0) << "sqrt(RAW_MQ / DP)";
    EXPECT_EQ(a.QD, 40.0 / 8);
    int table[4] = {3, 4, 5, 6};
    const int target = 200;
    // The p-value on the Phred scale, with 0 as the floor.
    EXPECT_EQ(a.FS, std::max(0.0, -10 * std::log10(fisherExactTest(&target, table, false))));
    // The counts 3, 4, 5, 6 each get 1 added, giving 4, 5, 6, 7; the cross products are 4 * 7 = 28
    // and 5 * 6 = 30. The result is about 0.627, and the tolerance allows for the last bits of
    // rounding.
    EXPECT_NEAR(a.SOR, std::log((4.0 / 5) * (5.0 * 6 / 28 + 28.0 / 30) / (6.0 / 7)), 1e-15);
    EXPECT_EQ(a.acText, "1");
    EXPECT_EQ(a.mleafText, "[0.5]");
    EXPECT_EQ(a.dbPresent, 0);

    const FeatureRecord& b = rows[1].f;
    EXPECT_EQ(b.firstAllele, 2);
    // One past the last ALT stands for no second called allele, which is why its depth below is 0
    // and its likelihood -999.
    EXPECT_EQ(b.secondAllele, 4);
    EXPECT_EQ(b.altText, "C");
    EXPECT_EQ(b.PL0, 30);
    // VCF puts genotype j/k at k * (k + 1) / 2 + j in the list, so 0/2 is value 3 and 2/2 is value
    // 5, counted from 0.
    EXPECT_EQ(b.PL_1, 0) << "0/2";
    EXPECT_EQ(b.PL_2, 700) << "2/2";
    EXPECT_EQ(b.PL_3, -999) << "no genotype 0/4 in the list";
    EXPECT_EQ(b.adFirst, 4);
    EXPECT_EQ(b.adSecond, 0);

    const FeatureRecord& c = rows[2].f;
    EXPECT_EQ(c.ploidy, 2);
    EXPECT_EQ(c.calledAltCount, 0);
    EXPECT_EQ(c.acText, "");
    // An empty text is not among the three listed ones, so it gets the code after them.
    EXPECT_EQ(c.acCode, 3);

    const FeatureRecord& d = rows[3].f;
    EXPECT_EQ(d.variantType, 1);
    EXPECT_EQ(d.acText, "2");
    EXPECT_EQ(d.refCode, 12) << "AT";
    EXPECT_EQ(d.altCode, 0);
    EXPECT_EQ(d.ruCode, 0) << "no RU";
    EXPECT_EQ(d.AD_1_r, 8.0);
    // Three, not four: a record does not count itself.
    for (const Row& r : rows) EXPECT_EQ(r.f.NB[0], 3) << "all four lie within 20 bases of each other";
}

} // namespace
