// VCF inputs as other tools and hand edits write them: bases in lowercase,
// CRLF line ends, the "any other allele" of GVCFs spelled <*>. Every family
// that reads such a file must give the outputs of the plain file, byte for
// byte; a given allele whose REF is not the reference's is skipped with a
// word; a gzipped BED reads as its plain twin.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DriverShell.h"
#include "TestUtil.h"
#include "VcfFamilyRuns.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::run;
using testutil::shq;
using testutil::writeFile;

namespace {

using vcfruns::driverIn;
using vcfruns::firstDifference;
using vcfruns::kExamples;
using vcfruns::outputText;

// Applies f to the REF and ALT bases of a data line: outside symbolic
// alleles and outside the mate of a breakend.
std::string mapBases(const std::string& line, const std::function<char(char)>& f)
{
    std::string out = line;
    size_t col = 0;
    bool symbolic = false, mate = false;
    for (char& c : out) {
        if (c == '\t') {
            ++col;
            symbolic = mate = false;
            continue;
        }
        if (col != 3 && col != 4) continue;
        if (c == '<') symbolic = true;
        if (c == '>') symbolic = false;
        if (c == '[' || c == ']') mate = !mate;
        if (c == ',') symbolic = mate = false;
        if (!symbolic && !mate) c = f(c);
    }
    return out;
}

// The ways of changing a plain file that must not change what it reads as.
enum class Form { kLowercase, kCrlf, kStar };

const char* formName(Form f)
{
    switch (f) {
    case Form::kLowercase: return "lowercase bases";
    case Form::kCrlf: return "CRLF line ends";
    case Form::kStar: return "<*> for <NON_REF>, in records and header";
    }
    return "";
}

std::string changeText(const std::string& text, Form form)
{
    std::string out;
    for (std::string line : testutil::lines(text)) {
        const bool data = !line.empty() && line[0] != '#';
        switch (form) {
        case Form::kLowercase:
            if (data) line = mapBases(line, [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
            out += line + "\n";
            break;
        case Form::kCrlf: out += line + "\r\n"; break;
        case Form::kStar:
            for (size_t at; data && (at = line.find("<NON_REF>")) != std::string::npos;) line.replace(at, 9, "<*>");
            if (line.rfind("##ALT=<ID=NON_REF,", 0) == 0) line = "##ALT=<ID=*," + line.substr(18);
            out += line + "\n";
            break;
        }
    }
    return out;
}

// Writes the changed copy of a bgzipped VCF as a bgzipped, indexed VCF.
bool writeChanged(const std::string& from, const std::string& to, Form form)
{
    const std::string plain = to.substr(0, to.size() - 3);
    writeFile(plain, changeText(run("bgzip -dc " + shq(from)), form));
    return std::system(("bgzip -f " + shq(plain) + " && tabix -f -p vcf " + shq(to)).c_str()) == 0;
}

class VcfTextForms : public ::testing::Test {
protected:
    // The call sets, GVCF, somatic calls, breakends and model the rows
    // read, made once from the example data.
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_vcfforms");
        vcfruns::makeCallSets(dir_->path());
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::string file(const std::string& name) { return dir_->file(name); }

    static inline std::unique_ptr<testutil::TempDir> dir_;
};

// One family reading one input: the run in a folder holding the plain input
// and in one holding its changed copy under the same name, outputs compared.
struct Row {
    const char* what;
    std::string input; // a path; the command names it by its file name
    std::string command;
    std::vector<std::string> outputs;
    std::vector<Form> forms;
};

TEST_F(VcfTextForms, ChangedInputsGiveThePlainOutputs)
{
    const std::string e = kExamples, s = kExamples + "/somatic", v = kExamples + "/sv";
    const std::string ref = "-r " + e + "/ref.fa ", sref = "-r " + s + "/ref.fa ";
    const std::string pair = "-i " + s + "/tumor.bam -i " + s + "/normal.bam ";
    const std::string ts = " --tumor_sample TUMOR --normal_sample NORMAL ";
    const std::string truth = e + "/truth.vcf.gz";
    const std::vector<Form> both = {Form::kLowercase, Form::kCrlf};
    const std::vector<Row> rows = {
        {"QualCal known sites", truth, ref + "-i " + e + "/sample.bam --algo QualCal -k truth.vcf.gz recal.table",
         {"recal.table"}, both},
        {"Devivazuzo --dbsnp", truth, ref + "-i " + e + "/sample.bam --algo Devivazuzo --dbsnp truth.vcf.gz o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"Genotyper --dbsnp", truth, ref + "-i " + e + "/sample.bam --algo Genotyper --dbsnp truth.vcf.gz o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"Halvane --dbsnp", truth, ref + "-i " + e + "/sample.bam --algo Halvane --dbsnp truth.vcf.gz o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"GVCFtyper --dbsnp", truth, ref + "--algo GVCFtyper --dbsnp truth.vcf.gz -v " + file("s1.g.vcf.gz") +
                                         " o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"ZIdizodivova --dbsnp", truth,
         ref + "-i " + e + "/sample.bam --algo ZIdizodivova --tumor_sample SAMPLE1 --dbsnp truth.vcf.gz o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"Ostrel --dbsnp", truth,
         ref + "-i " + e + "/sample.bam --algo Ostrel --tumor_sample SAMPLE1 --dbsnp truth.vcf.gz o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"Devivazuzo --given", truth, ref + "-i " + e + "/sample.bam --algo Devivazuzo --given truth.vcf.gz o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"Halvane --given", truth, ref + "-i " + e + "/sample.bam --algo Halvane --given truth.vcf.gz o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"Genotyper --given", truth, ref + "-i " + e + "/sample.bam --algo Genotyper --given truth.vcf.gz o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"GVCFtyper input", file("s1.g.vcf.gz"), ref + "--algo GVCFtyper -v s1.g.vcf.gz o.vcf.gz", {"o.vcf.gz"},
         {Form::kLowercase, Form::kCrlf, Form::kStar}},
        {"ContaminationModel population", s + "/af.vcf.gz",
         sref + pair + "--algo ContaminationModel -v af.vcf.gz" + ts + "o.tsv", {"o.tsv"}, both},
        {"VUdizivodava2 --germline_vcf", s + "/af.vcf.gz",
         sref + pair + "--algo VUdizivodava2" + ts + "--germline_vcf af.vcf.gz o.vcf.gz", {"o.vcf.gz"}, both},
        {"TNfilter calls", file("som.vcf.gz"), sref + "--algo TNfilter -v som.vcf.gz" + ts + "o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"SVSolver breakends", file("bnd.vcf.gz"), "-r " + v + "/ref.fa --algo SVSolver -v bnd.vcf.gz o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"DNAModelApply calls", file("calls.vcf.gz"),
         ref + "--algo DNAModelApply -m " + file("random.model") + " -v calls.vcf.gz o.vcf.gz", {"o.vcf.gz"}, both},
        {"DNAModelApply calls, streamed", file("calls.vcf.gz"),
         "--algo DNAModelApply -m " + file("random.model") + " -v calls.vcf.gz o.vcf.gz", {"o.vcf.gz"}, both},
        {"CollectVCMetrics dbSNP", truth, ref + "--algo CollectVCMetrics -v " + file("calls.vcf.gz") +
                                              " -d truth.vcf.gz o",
         {"o.variant_calling_summary_metrics", "o.variant_calling_detail_metrics"}, both},
        {"CollectVCMetrics calls", file("calls.vcf.gz"), ref + "--algo CollectVCMetrics -v calls.vcf.gz -d " +
                                                             truth + " o",
         {"o.variant_calling_summary_metrics", "o.variant_calling_detail_metrics"}, both},
        {"VariantEvaluator comp and dbSNP", truth, ref + "--algo VariantEvaluator --eval " + file("calls.vcf.gz") +
                                                       " --comp truth.vcf.gz --dbsnp truth.vcf.gz o.txt",
         {"o.txt"}, both},
        {"VariantPhaser calls", file("calls.vcf.gz"),
         ref + "-i " + e + "/sample.bam --algo VariantPhaser -v calls.vcf.gz o.vcf.gz", {"o.vcf.gz"}, both},
        {"ApplyVarCal calls", file("calls.vcf.gz"), ref + "--algo ApplyVarCal -v calls.vcf.gz --recal " +
                                                        file("snp.recal.vcf.gz") + " --tranches_file " +
                                                        file("snp.csv") + " --sensitivity 99 o.vcf.gz",
         {"o.vcf.gz"}, both},
        {"ContaminationAssessment genotypes", file("gts.vcf.gz"),
         sref + "-i " + s + "/tumor.bam --algo ContaminationAssessment --pop_vcf " + s +
             "/pop_pairs.vcf.gz --genotype_vcf gts.vcf.gz o.txt",
         {"o.txt"}, both},
    };
    int failed = 0;
    for (const Row& row : rows) {
        const std::string name = fs::path(row.input).filename();
        const fs::path plainDir = fs::path(dir_->path()) / "plain";
        fs::create_directories(plainDir);
        fs::copy_file(row.input, plainDir / name, fs::copy_options::overwrite_existing);
        // The index, and the statistics a somatic call set comes with.
        for (const char* side : {".tbi", ".stats"})
            if (fs::exists(row.input + side))
                fs::copy_file(row.input + side, plainDir / (name + side), fs::copy_options::overwrite_existing);
        const drivershell::Shell plain = driverIn(plainDir, row.command);
        ASSERT_EQ(plain.status, 0) << row.what << "\n" << plain.err;
        for (Form form : row.forms) {
            SCOPED_TRACE(std::string(row.what) + ", " + formName(form));
            const fs::path changedDir = fs::path(dir_->path()) / "changed";
            fs::create_directories(changedDir);
            ASSERT_TRUE(writeChanged(row.input, changedDir / name, form));
            if (fs::exists(row.input + ".stats")) fs::copy_file(row.input + ".stats", changedDir / (name + ".stats"));
            const drivershell::Shell changed = driverIn(changedDir, row.command);
            bool same = changed.status == 0;
            EXPECT_EQ(changed.status, 0) << changed.err;
            for (const std::string& out : row.outputs) {
                const std::string a = outputText(plainDir / out), b = outputText(changedDir / out);
                EXPECT_EQ(firstDifference(a, b), "") << out;
                same = same && a == b;
            }
            if (!same) ++failed;
            fs::remove_all(changedDir);
        }
        fs::remove_all(plainDir);
    }
    EXPECT_EQ(failed, 0);
}

// A given record whose REF is not the reference's bases (an IUPAC code where
// the reference has A) is skipped with a warning naming the file and the
// position; a REF of N still takes the reference base.
TEST_F(VcfTextForms, GivenRecordWithAnotherRefIsSkippedWithAWarning)
{
    const std::string given = file("given.vcf");
    writeFile(given, "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n"
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                     "chrA\t5210\t.\tC\tT\t.\tPASS\t.\n"
                     "chrA\t12877\t.\tN\tC\t.\tPASS\t.\n"
                     "chrA\t50100\t.\tR\tA\t.\tPASS\t.\n"
                     "chrA\t50100\t.\tR\tG\t.\tPASS\t.\n");
    ASSERT_EQ(std::system(("bgzip -f " + given + " && tabix -f -p vcf " + given + ".gz").c_str()), 0);
    for (const char* algo : {"Devivazuzo", "Halvane", "Genotyper"}) {
        SCOPED_TRACE(algo);
        const drivershell::Shell r =
            driverIn(dir_->path(), "-r " + kExamples + "/ref.fa -i " + kExamples + "/sample.bam --algo " + algo +
                                       " --given given.vcf.gz given_out.vcf.gz");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("Warning: ") + algo +
                             ": skipping the given record at chrA:50100 of given.vcf.gz: its REF R disagrees with the "
                             "reference (A at 50100)\n"),
                  std::string::npos)
            << r.err;
        std::vector<std::string> sites;
        for (const std::string& line : testutil::lines(outputText(file("given_out.vcf.gz")))) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream cols(line);
            std::string chrom, pos, id, refBases, alt;
            cols >> chrom >> pos >> id >> refBases >> alt;
            EXPECT_NE(refBases, alt) << line;
            sites.push_back(pos + " " + refBases + " " + alt);
        }
        EXPECT_EQ(sites, (std::vector<std::string>{"5210 C T", "12877 T C"}));
    }
}

// A BED file gzipped by gzip or by bgzip selects the intervals of the plain
// file: browser and track lines, comments, CRLF, twelve columns, unsorted
// and overlapping rows.
TEST_F(VcfTextForms, GzippedBedReadsAsItsPlainTwin)
{
    const std::string bed = file("targets.bed");
    writeFile(bed, "browser position chrA:1-1000\r\ntrack name=kit description=\"capture\"\r\n# targets\r\n"
                   "chrA\t40000\t60000\tt2\t0\t+\t40000\t60000\t0\t1\t20000,\t0,\r\n"
                   "chrA\t1000\t30000\tt1\t0\t+\t1000\t30000\t0\t1\t29000,\t0,\r\n"
                   "chrA\t25000\t35000\tt3\t0\t-\t25000\t35000\t0\t1\t10000,\t0,\r\n");
    ASSERT_EQ(std::system(("gzip -c " + bed + " > " + bed + ".gz && bgzip -c " + bed + " > " + file("bgz.bed.gz"))
                              .c_str()),
              0);
    std::string plain;
    for (const char* name : {"targets.bed", "targets.bed.gz", "bgz.bed.gz"}) {
        SCOPED_TRACE(name);
        const drivershell::Shell r = driverIn(dir_->path(), "-r " + kExamples + "/ref.fa -i " + kExamples +
                                                                "/sample.bam --interval " + name +
                                                                " --algo Genotyper bed_out.vcf.gz");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = outputText(file("bed_out.vcf.gz"));
        if (plain.empty()) {
            plain = text;
            EXPECT_NE(plain.find("\n#CHROM"), std::string::npos);
            EXPECT_NE(plain.find("\nchrA\t5210\t"), std::string::npos);
            EXPECT_NE(plain.find("\nchrA\t41230\t"), std::string::npos);
            EXPECT_EQ(plain.find("\nchrA\t63018\t"), std::string::npos);
        }
        EXPECT_EQ(firstDifference(plain, text), "");
    }
}

}  // namespace
