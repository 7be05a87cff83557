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
#include "VcfFormsFixture.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::run;
using testutil::shq;
using testutil::writeFile;

namespace {

using vcfforms::driverIn;
using vcfforms::firstDifference;
using vcfforms::outputText;

const std::string kExamples = vcfforms::examples();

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

class VcfTextForms : public vcfforms::CallSetsFixture {};

// One family reading one input, in the forms it is read in: the run in a
// folder holding the plain input and in one holding its changed copy under
// the same name, outputs compared.
struct Row {
    vcfforms::FamilyRow family;
    std::vector<Form> forms;
};

TEST_F(VcfTextForms, ChangedInputsGiveThePlainOutputs)
{
    const std::vector<Form> both = {Form::kLowercase, Form::kCrlf};
    std::vector<Row> rows;
    for (const vcfforms::FamilyRow& f : familyRows())
        rows.push_back({f, f.input == file("s1.g.vcf.gz")
                               ? std::vector<Form>{Form::kLowercase, Form::kCrlf, Form::kStar}
                               : both});
    int failed = 0;
    for (const Row& r : rows) {
        const vcfforms::FamilyRow& row = r.family;
        const std::string name = fs::path(row.input).filename();
        const fs::path plainDir = folderWith("plain", row.input);
        const drivershell::Shell plain = driverIn(plainDir, row.command);
        ASSERT_EQ(plain.status, 0) << row.what << "\n" << plain.err;
        for (Form form : r.forms) {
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
