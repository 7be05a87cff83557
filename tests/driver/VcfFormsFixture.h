/*
 * Builds a set of VCF inputs once per suite by running the driver and outside tools in a temporary
 * folder, then describes, row by row, a driver command for each input to be tried. A row's command
 * names its input by bare file name, so folderWith() puts a copy in a folder and driverIn() runs
 * the command from there. outputText() and firstDifference() then let the results of two runs be
 * compared as text. The suite folder is static state: file(), familyRows() and folderWith() work
 * only between SetUpTestSuite() and TearDownTestSuite(). The shell needs python3, bgzip, tabix and
 * sed, and samtools for BAM outputs.
 */
#pragma once

// What the tables of VCF input forms share: the call sets, GVCF, somatic
// calls, breakends and model that every family reading a VCF is run on,
// made once per suite from the example data; one row per family and input;
// the driver run in a folder; outputs read without the lines that name the
// run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DriverShell.h"
#include "TestUtil.h"
#include "algo/vmodel/VmodelFixtures.h"

namespace vcfforms {

// Built on first call, so it can be used from other static initialisers without depending on their
// order.
inline const std::string& examples()
{
    static const std::string e = std::string(PEL_SOURCE_DIR) + "/examples";
    return e;
}

// The driver run in dir, with the command's words (env: settings put before
// it); exit status and stderr.
inline drivershell::Shell driverIn(const std::string& dir, const std::string& args, const std::string& env = "")
{
    // Starting at -1 keeps a status that was never filled in from looking like success.
    drivershell::Shell r{-1, {}};
    // The redirections must stay in this order: stderr first goes to the captured stream, then
    // stdout alone is discarded; reversed, both would be lost. The && keeps the driver from
    // running in the wrong folder when cd fails. env is joined directly to the driver path, so it
    // must end in a space, and args is left unquoted for the shell to split.
    r.err = testutil::run("cd " + testutil::shq(dir) + " && " + env + PEL_DRIVER_PATH + " " + args + " 2>&1 >/dev/null",
                          &r.status);
    return r;
}

// A file's text, decompressed when it ends in .gz, as SAM for a BAM,
// without the lines that record the command line and its time.
inline std::string outputText(const std::string& path)
{
    // A missing output gives a marker instead of empty text, so it cannot pass for an empty file.
    // As the path is part of the marker, outputs missing from two different folders also compare
    // as different.
    if (!std::filesystem::exists(path)) return "(missing " + path + ")";
    // Compares content, not compressed bytes, so two files that differ only in how they were
    // compressed give the same text.
    const std::string text = path.ends_with(".gz")    ? testutil::run("bgzip -dc " + testutil::shq(path))
                             : path.ends_with(".bam") ? testutil::run("samtools view -h " + testutil::shq(path))
                                                      : testutil::readFile(path);
    std::string out;
    // The command-line text is matched anywhere in a line, but @PG only at its start. Each kept
    // line gets its own newline, so the text is rebuilt line by line instead of copied.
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

// One family reading one input: the command names the input by its file
// name, in a folder that holds it.
struct FamilyRow {
    // Not owned: the rows below point it at string literals.
    const char* what;
    std::string input; // a path
    std::string command;
    // Names relative to the folder the command runs in; a command may write more than one.
    std::vector<std::string> outputs;
};

// gtest makes a new fixture object for each test, so the costly call sets live in static state
// shared by the whole suite. Tests should leave those files unchanged, since later tests read them
// too.
class CallSetsFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_vcfforms");
        const std::string e = examples(), s = e + "/somatic", v = e + "/sv";
        // A fatal assertion returns from this function at once, so a failure here or below leaves
        // the remaining inputs unmade.
        ASSERT_TRUE(vmodeltest::makeKeys(dir_->path()));
        const std::string bench = std::string(PEL_SOURCE_DIR) + "/bench/common/make_gbdt_model.py";
        // The model files are given by bare name, which fits the steps being run inside this
        // folder. Each feature list has ten entries, matching the --features 10 passed to the
        // model script below.
        testutil::writeFile(file("params.json"),
                            R"({"model_ID": "", "algo_name": "Halvane", "algo_param": "",
 "SNP_features": ["AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU", "DB_present", "QUAL", "DP"],
 "INDEL_features": ["AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU", "DB_present", "QUAL", "DP"],
 "SNP_model": "snp.txt", "INDEL_model": "indel.txt"})");
        // Order matters: VarCal reads the calls.vcf.gz that the first step writes. Outputs are
        // bare names and so land in the suite folder, while example data is given by full path.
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
        // Seed 1 makes snp.txt and seed 2 indel.txt. Both must exist before the steps run, because
        // the last one reads params.json, which names them.
        for (int seed : {1, 2})
            ASSERT_EQ(std::system(("python3 " + bench + " model " + file(seed == 1 ? "snp.txt" : "indel.txt") +
                                   " --iterations 10 --leaves 4 --features 10 --seed " + std::to_string(seed))
                                      .c_str()),
                      0);
        for (const std::string& step : steps) {
            const drivershell::Shell r = driverIn(dir_->path(), step);
            // Stops at the first failing command and shows it with its stderr, so later steps do
            // not fail for want of its output.
            ASSERT_EQ(r.status, 0) << step << "\n" << r.err;
        }
        // Genotypes without phase, which the assessment reads.
        ASSERT_EQ(std::system(("bgzip -dc " + s + "/germline.vcf.gz | sed '/^#/!s/|/\\//g' | bgzip -c > " +
                               file("gts.vcf.gz") + " && tabix -p vcf " + file("gts.vcf.gz"))
                                  .c_str()),
                  0);
    }
    // Releases the folder when the suite ends instead of at program exit; another suite using this
    // fixture then makes its own.
    static void TearDownTestSuite() { dir_.reset(); }

    // Dereferences dir_, so it must not be called before SetUpTestSuite() has created the folder,
    // for instance while test parameters are being registered.
    static std::string file(const std::string& name) { return dir_->file(name); }

    // Every family that reads a VCF, on each VCF it reads.
    static std::vector<FamilyRow> familyRows()
    {
        const std::string e = examples(), s = e + "/somatic", v = e + "/sv";
        // The somatic data has its own reference, so rows that read the tumor and normal BAMs
        // start from sref, not ref. These fragments end in a space and ts below has one at both
        // ends, so rows join them without adding more.
        const std::string ref = "-r " + e + "/ref.fa ", sref = "-r " + s + "/ref.fa ";
        const std::string pair = "-i " + s + "/tumor.bam -i " + s + "/normal.bam ";
        const std::string ts = " --tumor_sample TUMOR --normal_sample NORMAL ";
        const std::string truth = e + "/truth.vcf.gz";
        // Only the input under test is named bare; other files keep full paths and are read where
        // they are. "GVCFtyper --dbsnp", for example, reads truth.vcf.gz from the run folder but
        // s1.g.vcf.gz from the suite's. Many rows write the same o.vcf.gz, so runs sharing a
        // folder overwrite each other. CollectVCMetrics takes "o" as a prefix and its two metrics
        // files are listed. The two DNAModelApply rows differ only in whether a reference is
        // given.
        return {
            {"QualCal known sites", truth, ref + "-i " + e + "/sample.bam --algo QualCal -k truth.vcf.gz recal.table",
             {"recal.table"}},
            {"Devivazuzo --dbsnp", truth,
             ref + "-i " + e + "/sample.bam --algo Devivazuzo --dbsnp truth.vcf.gz o.vcf.gz", {"o.vcf.gz"}},
            {"Genotyper --dbsnp", truth,
             ref + "-i " + e + "/sample.bam --algo Genotyper --dbsnp truth.vcf.gz o.vcf.gz", {"o.vcf.gz"}},
            {"Halvane --dbsnp", truth, ref + "-i " + e + "/sample.bam --algo Halvane --dbsnp truth.vcf.gz o.vcf.gz",
             {"o.vcf.gz"}},
            {"GVCFtyper --dbsnp", truth,
             ref + "--algo GVCFtyper --dbsnp truth.vcf.gz -v " + file("s1.g.vcf.gz") + " o.vcf.gz", {"o.vcf.gz"}},
            {"ZIdizodivova --dbsnp", truth,
             ref + "-i " + e + "/sample.bam --algo ZIdizodivova --tumor_sample SAMPLE1 --dbsnp truth.vcf.gz o.vcf.gz",
             {"o.vcf.gz"}},
            {"Ostrel --dbsnp", truth,
             ref + "-i " + e + "/sample.bam --algo Ostrel --tumor_sample SAMPLE1 --dbsnp truth.vcf.gz o.vcf.gz",
             {"o.vcf.gz"}},
            {"Devivazuzo --given", truth,
             ref + "-i " + e + "/sample.bam --algo Devivazuzo --given truth.vcf.gz o.vcf.gz", {"o.vcf.gz"}},
            {"Halvane --given", truth, ref + "-i " + e + "/sample.bam --algo Halvane --given truth.vcf.gz o.vcf.gz",
             {"o.vcf.gz"}},
            {"Genotyper --given", truth,
             ref + "-i " + e + "/sample.bam --algo Genotyper --given truth.vcf.gz o.vcf.gz", {"o.vcf.gz"}},
            {"GVCFtyper input", file("s1.g.vcf.gz"), ref + "--algo GVCFtyper -v s1.g.vcf.gz o.vcf.gz", {"o.vcf.gz"}},
            {"ContaminationModel population", s + "/af.vcf.gz",
             sref + pair + "--algo ContaminationModel -v af.vcf.gz" + ts + "o.tsv", {"o.tsv"}},
            {"VUdizivodava2 --germline_vcf", s + "/af.vcf.gz",
             sref + pair + "--algo VUdizivodava2" + ts + "--germline_vcf af.vcf.gz o.vcf.gz", {"o.vcf.gz"}},
            {"TNfilter calls", file("som.vcf.gz"), sref + "--algo TNfilter -v som.vcf.gz" + ts + "o.vcf.gz",
             {"o.vcf.gz"}},
            {"SVSolver breakends", file("bnd.vcf.gz"), "-r " + v + "/ref.fa --algo SVSolver -v bnd.vcf.gz o.vcf.gz",
             {"o.vcf.gz"}},
            {"DNAModelApply calls", file("calls.vcf.gz"),
             ref + "--algo DNAModelApply -m " + file("random.model") + " -v calls.vcf.gz o.vcf.gz", {"o.vcf.gz"}},
            {"DNAModelApply calls, streamed", file("calls.vcf.gz"),
             "--algo DNAModelApply -m " + file("random.model") + " -v calls.vcf.gz o.vcf.gz", {"o.vcf.gz"}},
            {"CollectVCMetrics dbSNP", truth,
             ref + "--algo CollectVCMetrics -v " + file("calls.vcf.gz") + " -d truth.vcf.gz o",
             {"o.variant_calling_summary_metrics", "o.variant_calling_detail_metrics"}},
            {"CollectVCMetrics calls", file("calls.vcf.gz"),
             ref + "--algo CollectVCMetrics -v calls.vcf.gz -d " + truth + " o",
             {"o.variant_calling_summary_metrics", "o.variant_calling_detail_metrics"}},
            {"VariantEvaluator comp and dbSNP", truth,
             ref + "--algo VariantEvaluator --eval " + file("calls.vcf.gz") +
                 " --comp truth.vcf.gz --dbsnp truth.vcf.gz o.txt",
             {"o.txt"}},
            {"VariantPhaser calls", file("calls.vcf.gz"),
             ref + "-i " + e + "/sample.bam --algo VariantPhaser -v calls.vcf.gz o.vcf.gz", {"o.vcf.gz"}},
            {"ApplyVarCal calls", file("calls.vcf.gz"),
             ref + "--algo ApplyVarCal -v calls.vcf.gz --recal " + file("snp.recal.vcf.gz") + " --tranches_file " +
                 file("snp.csv") + " --sensitivity 99 o.vcf.gz",
             {"o.vcf.gz"}},
            {"ContaminationAssessment genotypes", file("gts.vcf.gz"),
             sref + "-i " + s + "/tumor.bam --algo ContaminationAssessment --pop_vcf " + s +
                 "/pop_pairs.vcf.gz --genotype_vcf gts.vcf.gz o.txt",
             {"o.txt"}},
        };
    }

    // A folder under the suite's that holds a copy of input with its index
    // and the statistics a somatic call set comes with, under name (the
    // input's own by default).
    static std::filesystem::path folderWith(const std::string& folder, const std::string& input,
                                            std::string name = "")
    {
        namespace fs = std::filesystem;
        // With another name the row's command no longer finds its input unless the command is
        // changed to match.
        if (name.empty()) name = fs::path(input).filename();
        const fs::path dir = fs::path(dir_->path()) / folder;
        fs::create_directories(dir);
        // Overwriting allows a folder name to be used again, where copy_file would otherwise throw
        // because the file exists. Nothing else is cleared, so outputs of an earlier run in that
        // folder remain.
        fs::copy_file(input, dir / name, fs::copy_options::overwrite_existing);
        // Companion files take the copy's new name: calls.vcf.gz.tbi copied under x.vcf.gz becomes
        // x.vcf.gz.tbi. Inputs lacking either one are accepted, as the missing file is simply
        // skipped.
        for (const char* side : {".tbi", ".stats"})
            if (fs::exists(input + side))
                fs::copy_file(input + side, dir / (name + side), fs::copy_options::overwrite_existing);
        return dir;
    }

    // inline lets the header define this static member itself, with one instance for the whole
    // program.
    static inline std::unique_ptr<testutil::TempDir> dir_;
};

} // namespace vcfforms
