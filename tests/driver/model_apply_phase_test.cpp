// Phased calls through DNAModelApply: the phaser's output on the somatic
// example's normal sample (the recipe of docs/phaser.md), with a model over
// QUAL whose bands keep some heterozygous calls, make others homozygous and
// reject some. A call whose alleles the model keeps keeps its sample column
// byte for byte (separator, allele order, PS); a changed one is written anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DriverShell.h"
#include "TestUtil.h"
#include "algo/vmodel/VmodelFixtures.h"

using drivershell::driver;
using testutil::lines;
using testutil::run;
using testutil::shq;

namespace {

const std::string kSomatic = std::string(PEL_SOURCE_DIR) + "/examples/somatic/";

std::vector<std::string> cut(const std::string& text, const std::string& separators)
{
    std::vector<std::string> out(1);
    for (char c : text) {
        if (separators.find(c) != std::string::npos)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// The alleles of a GT text, sorted: what stays when only the phase or the
// order is lost.
std::vector<std::string> alleles(const std::string& gt)
{
    std::vector<std::string> out = cut(gt, "/|");
    std::sort(out.begin(), out.end());
    return out;
}

// CHROM, POS, REF, ALT, then FORMAT and the sample column of each record.
std::vector<std::string> sampleColumns(const std::string& vcf)
{
    return lines(run("zcat " + shq(vcf) + " | grep -v '^#' | cut -f 1,2,4,5,9,10"));
}

TEST(ModelApplyPhase, KeptGenotypesKeepTheirText)
{
    testutil::TempDir dir("pel_mphase");
    ASSERT_TRUE(vmodeltest::makeKeys(dir.path()));
    // Over the QUALs of the calls (about 40 to 1200): het, hom, rejected, het.
    const std::vector<vmodeltest::Band> bands = {{250, {0.1, 0.7, 0.1, 0.1}},
                                                 {400, {0.1, 0.1, 0.7, 0.1}},
                                                 {600, {0.7, 0.1, 0.1, 0.1}},
                                                 {0, {0.1, 0.7, 0.1, 0.1}}};
    nlohmann::json doc = vmodeltest::document();
    doc["SNP_model"] = doc["INDEL_model"] = vmodeltest::treeText(4, bands);
    const std::string model = dir.file("m.model");
    ASSERT_TRUE(vmodeltest::saveModel(model, doc.dump()));

    const std::string ref = shq(kSomatic + "ref.fa"), normal = shq(kSomatic + "normal.bam");
    const std::string calls = dir.file("calls.vcf.gz"), phased = dir.file("phased.vcf.gz");
    drivershell::Shell r = driver("-t 4 -r " + ref + " -i " + normal + " --algo Devivazuzo " + shq(calls));
    ASSERT_EQ(r.status, 0) << r.err;
    r = driver("-t 4 -r " + ref + " -i " + normal + " --algo VariantPhaser -v " + shq(calls) + " " + shq(phased));
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> byThreads[2];
    for (int k = 0; k < 2; ++k) {
        const std::string applied = dir.file("applied" + std::to_string(k) + ".vcf.gz");
        r = driver(std::string(k ? "-t 8" : "-t 1") + " -r " + ref + " --algo DNAModelApply -m " + shq(model) +
                   " -v " + shq(phased) + " " + shq(applied));
        ASSERT_EQ(r.status, 0) << r.err;
        byThreads[k] = sampleColumns(applied);
    }
    EXPECT_EQ(byThreads[0], byThreads[1]) << "the output depends on the thread count";

    const std::vector<std::string> before = sampleColumns(phased), &after = byThreads[0];
    ASSERT_EQ(before.size(), after.size());
    int keptPhased = 0, changed = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        const std::vector<std::string> a = cut(before[i], "\t"), b = cut(after[i], "\t");
        ASSERT_EQ(a.size(), 6u) << before[i];
        ASSERT_EQ(b.size(), 6u) << after[i];
        const std::string gtA = a[5].substr(0, a[5].find(':')), gtB = b[5].substr(0, b[5].find(':'));
        if (alleles(gtA) == alleles(gtB)) {
            EXPECT_EQ(after[i], before[i]) << "a genotype the model keeps lost its text";
            keptPhased += gtA.find('|') != std::string::npos;
        } else {
            ++changed;
            EXPECT_NE(gtB.find('/'), std::string::npos) << after[i];
            EXPECT_EQ(b[5].substr(gtB.size()), a[5].substr(gtA.size())) << "the other sample values changed";
        }
    }
    EXPECT_GT(keptPhased, 0) << "no phased call kept: the check checks nothing";
    EXPECT_GT(changed, 0) << "the model changes no genotype: the check checks nothing";
}

} // namespace
