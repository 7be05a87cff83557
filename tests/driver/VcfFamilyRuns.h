#pragma once

// Runs of every family that reads a VCF, for the tests that feed them files
// in the forms other tools write: the call sets they read, made once from
// the example data, the driver run in a folder, and outputs compared as text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "DriverShell.h"
#include "TestUtil.h"
#include "algo/vmodel/VmodelFixtures.h"

namespace vcfruns {

inline const std::string kExamples = std::string(PEL_SOURCE_DIR) + "/examples";

// The driver run in dir, with the command's words; exit status and stderr.
inline drivershell::Shell driverIn(const std::string& dir, const std::string& args)
{
    drivershell::Shell r{-1, {}};
    r.err = testutil::run("cd " + testutil::shq(dir) + " && " + PEL_DRIVER_PATH + " " + args + " 2>&1 >/dev/null",
                          &r.status);
    return r;
}

// A file's text, decompressed when it ends in .gz, as SAM for a BAM,
// without the lines that record the command line and its time.
inline std::string outputText(const std::string& path)
{
    if (!std::filesystem::exists(path)) return "(missing " + path + ")";
    const std::string text = path.ends_with(".gz")    ? testutil::run("bgzip -dc " + testutil::shq(path))
                             : path.ends_with(".bam") ? testutil::run("samtools view -h " + testutil::shq(path))
                                                      : testutil::readFile(path);
    std::string out;
    for (const std::string& line : testutil::lines(text))
        if (line.find("PelorathCommandLine") == std::string::npos && line.rfind("@PG\t", 0) != 0) out += line + "\n";
    return out;
}

// The first line where two texts differ, for a readable failure.
inline std::string firstDifference(const std::string& a, const std::string& b)
{
    const std::vector<std::string> x = testutil::lines(a), y = testutil::lines(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const std::string l = i < x.size() ? x[i] : "(end)", r = i < y.size() ? y[i] : "(end)";
        if (l != r) return "line " + std::to_string(i + 1) + ":\n  plain:   " + l + "\n  changed: " + r;
    }
    return "";
}

// Makes in dir the call sets, GVCF, somatic calls (with their .stats),
// breakends, recalibration and model the families read: calls.vcf.gz,
// s1.g.vcf.gz, som.vcf.gz, bnd.vcf.gz, snp.recal.vcf.gz with snp.csv,
// random.model (its keys in the environment) and gts.vcf.gz (the somatic
// germline genotypes without phase). Fails the test on a step that fails.
inline void makeCallSets(const std::string& dir)
{
    const std::string e = kExamples, s = kExamples + "/somatic", v = kExamples + "/sv";
    ASSERT_TRUE(vmodeltest::makeKeys(dir));
    const std::string bench = std::string(PEL_SOURCE_DIR) + "/bench/common/make_gbdt_model.py";
    testutil::writeFile(dir + "/params.json",
                        R"({"model_ID": "", "algo_name": "Halvane", "algo_param": "",
 "SNP_features": ["AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU", "DB_present", "QUAL", "DP"],
 "INDEL_features": ["AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU", "DB_present", "QUAL", "DP"],
 "SNP_model": "snp.txt", "INDEL_model": "indel.txt"})");
    const std::vector<std::string> steps = {
        "-t 4 -r " + e + "/ref.fa -i " + e + "/sample.bam --algo Devivazuzo calls.vcf.gz",
        "-t 4 -r " + e + "/ref.fa -i " + e + "/sample.L1.bam --algo Devivazuzo --emit_mode gvcf s1.g.vcf.gz",
        "-t 4 -r " + s + "/ref.fa -i " + s + "/tumor.bam -i " + s +
            "/normal.bam --algo VUdizivodava2 --tumor_sample TUMOR --normal_sample NORMAL --germline_vcf " + s +
            "/af.vcf.gz som.vcf.gz",
        "-t 4 -r " + v + "/ref.fa -i " + v + "/tumor.bam --algo Halvane --var_type snp,indel,bnd bnd.vcf.gz",
        "-r " + e + "/ref.fa --algo VarCal -v calls.vcf.gz --var_type SNP --resource " + e +
            "/truth.vcf.gz --resource_param truth,known=false,training=true,truth=true,prior=15.0 "
            "--annotation QD --annotation FS --annotation MQ --bad_lod_thresh 3 --tranches_file snp.csv "
            "snp.recal.vcf.gz",
        "--algo VAZOvazaDiroz -p params.json random.model",
    };
    for (int seed : {1, 2})
        ASSERT_EQ(std::system(("python3 " + bench + " model " + dir + (seed == 1 ? "/snp.txt" : "/indel.txt") +
                               " --iterations 10 --leaves 4 --features 10 --seed " + std::to_string(seed))
                                  .c_str()),
                  0);
    for (const std::string& step : steps) {
        const drivershell::Shell r = driverIn(dir, step);
        ASSERT_EQ(r.status, 0) << step << "\n" << r.err;
    }
    // Genotypes without phase, which the assessment reads.
    const std::string gts = testutil::shq(dir + "/gts.vcf.gz");
    ASSERT_EQ(std::system(("bgzip -dc " + s + "/germline.vcf.gz | sed '/^#/!s/|/\\//g' | bgzip -c > " + gts +
                           " && tabix -p vcf " + gts)
                              .c_str()),
              0);
}

} // namespace vcfruns
