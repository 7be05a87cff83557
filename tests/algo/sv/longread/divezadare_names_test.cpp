// DiveZadaRE's calls do not depend on read names: a small simulated CLR set
// (bench/longread/make_sv_set.sh on a random 150 kb contig: planted SVs of
// six classes in two haplotypes, pbsim CLR reads, minimap2) called with
// its reads named <8 hex>_h<hap>_... and again with the hex removed (every
// read of haplotype 1 before every read of haplotype 2 in name order) gives
// the same VCF records in each group mode. A model without a group mode
// takes group mode 2 on these noisy reads (and says that a haplotype BAM
// then holds no records).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "TestUtil.h"
#include "algo/vmodel/ModelFile.h"

namespace {

using testutil::sh;
using testutil::Shell;
using testutil::shq;

const std::string kSource = std::string(PEL_SOURCE_DIR);

class DiveZadaRENames : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"samtools", "bcftools", "tabix", "pbsim", "minimap2", "openssl"})
            if (!testutil::haveTool(tool)) return;
        dir_ = new testutil::TempDir("pel_lr_names");
        std::mt19937 rng(11);
        std::string fa = ">CHROMOSOME_I\n";
        for (int i = 0; i < 150000; ++i) {
            fa += "ACGT"[rng() % 4];
            if (i % 60 == 59) fa += '\n';
        }
        testutil::writeFile(file("src.fa"), fa + "\n");
        const std::string d = shq(dir_->path());
        const Shell made = sh("cd " + d + " && CE_FASTA=" + shq(file("src.fa")) + " CONTIGS=1 READS=clr DEPTH=8 THREADS=2 bash " +
                              shq(kSource + "/bench/longread/make_sv_set.sh") + " set >make.log 2>&1" +
                              // The same alignments, the read names without their hex prefix.
                              " && samtools view -h set/reads.bam | sed -E 's/^[0-9a-f]{8}_(h[12]_)/\\1/'"
                              " | samtools sort -o plain.bam - 2>/dev/null && samtools index plain.bam"
                              " && openssl genrsa -out key.pem 2048 2>/dev/null"
                              " && openssl rsa -in key.pem -pubout -out pub.pem 2>/dev/null");
        if (made.status != 0) {
            delete dir_;
            dir_ = nullptr;
            return;
        }
        ::setenv(ModelKeys::kPrivateKeyEnv, file("key.pem").c_str(), 1);
        ::setenv(ModelKeys::kPublicKeyEnv, file("pub.pem").c_str(), 1);
        for (const char* g : {"", "0", "2"}) {
            const std::string name = std::string("g") + g;
            const std::string options = *g ? std::string(",\"other_options\":{\"group_mode\":\"") + g + "\"}" : "";
            testutil::writeFile(file(name + ".json"),
                                "{\"model_id\":\"keep\",\"train_data\":\"\",\"valid_data\":\"\"" + options + "}");
            if (sh("cd " + d + " && " + shq(PEL_DRIVER_PATH) + " -r set/ref.fa --algo DiveZadaRE --train_param " +
                   name + ".json " + name + ".model >/dev/null 2>&1")
                    .status != 0) {
                delete dir_;
                dir_ = nullptr;
                return;
            }
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_) GTEST_SKIP() << "samtools, bcftools, tabix, pbsim, minimap2, openssl or the set is missing";
    }

    static std::string file(const std::string& name) { return dir_->file(name); }
    static Shell call(const std::string& bam, const std::string& model, const std::string& out)
    {
        return sh("cd " + shq(dir_->path()) + " && " + shq(PEL_DRIVER_PATH) + " -t 3 -r set/ref.fa -i " + bam +
                  " --algo DiveZadaRE --model " + model + " " + out + " 2>&1");
    }
    // The records, without the header.
    static std::string records(const std::string& vcf)
    {
        return testutil::run("bcftools view -H " + shq(file(vcf)));
    }

    static inline testutil::TempDir* dir_ = nullptr;
};

TEST_F(DiveZadaRENames, RenamedReadsGiveTheSameCalls)
{
    for (const char* g : {"g0", "g2", "g"}) {
        SCOPED_TRACE(g);
        const std::string m = std::string(g) + ".model";
        const Shell hex = call("set/reads.bam", m, std::string(g) + "_hex.vcf.gz");
        ASSERT_EQ(hex.status, 0) << hex.out;
        const Shell plain = call("plain.bam", m, std::string(g) + "_plain.vcf.gz");
        ASSERT_EQ(plain.status, 0) << plain.out;
        const std::string want = records(std::string(g) + "_hex.vcf.gz");
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(records(std::string(g) + "_plain.vcf.gz"), want);
        // Without a group mode in the model, these noisy reads take mode 2.
        const bool fromReads = hex.out.find("DiveZadaRE: group_mode 2 from the reads: ") != std::string::npos;
        EXPECT_EQ(fromReads, std::string(g) == "g") << hex.out;
    }
    EXPECT_EQ(records("g_hex.vcf.gz"), records("g2_hex.vcf.gz"));
}

TEST_F(DiveZadaRENames, HaplotypeBamOfAGroupModeFromTheReadsIsAnnounced)
{
    // Only group mode 0 writes haplotype records: the run says so when the
    // reads choose mode 2, and still writes the (empty) BAM.
    const Shell r = sh("cd " + shq(dir_->path()) + " && " + shq(PEL_DRIVER_PATH) +
                       " -t 3 -r set/ref.fa -i set/reads.bam --algo DiveZadaRE --model g.model --bam_output hap.bam"
                       " hap.vcf.gz 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DiveZadaRE: --bam_output hap.bam will hold no records: the haplotype BAM is written in "
                         "group_mode 0 only, and this run calls in group_mode 2 (chosen from the reads; a model with "
                         "group_mode 0 in its other_options keeps it 0)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testutil::run("samtools view -c " + shq(file("hap.bam"))), "0\n");
}

} // namespace
