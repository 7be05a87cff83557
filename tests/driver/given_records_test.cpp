// Given-alleles files that do not fit the reference, as users bring them: rows
// whose REF is another reference's bases (one file of another assembly
// altogether), split multi-allelic sites, and population files that give the
// contamination model no site. Every caller that takes --given skips such a
// row with one counted warning however many shards see it, writes no REF the
// reference lacks, and its warnings and calls are the same at any thread
// count; each closing message names a command that cleans the file, and the
// run on the cleaned file is quiet. The files are made from the bundled
// somatic example set.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DriverShell.h"
#include "TestUtil.h"
#include "VcfFormsFixture.h"

namespace fs = std::filesystem;
using testutil::lines;
using testutil::run;
using testutil::shq;
using testutil::writeFile;
using vcfforms::driverIn;

namespace {

const std::string kSomatic = std::string(PEL_SOURCE_DIR) + "/examples/somatic";
const std::string kRef = kSomatic + "/ref.fa";
const std::string kContig = "CHROMOSOME_I";

// The reference's bases of 1-based [pos, pos + len).
std::string referenceBases(uint32_t pos, uint32_t len)
{
    const std::string region = kContig + ":" + std::to_string(pos) + "-" + std::to_string(pos + len - 1);
    std::string bases;
    for (const std::string& l : lines(run("samtools faidx " + shq(kRef) + " " + region)))
        if (!l.empty() && l[0] != '>') bases += l;
    return bases;
}

// Other bases than the reference's, base by base.
std::string otherBases(const std::string& bases)
{
    std::string out = bases;
    for (char& c : out) c = c == 'A' ? 'C' : c == 'C' ? 'G' : c == 'G' ? 'T' : 'A';
    return out;
}

const char* const kHeader = "##fileformat=VCFv4.2\n##contig=<ID=CHROMOSOME_I,length=150000>\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

std::string row(uint32_t pos, const std::string& ref, const std::string& alt)
{
    return kContig + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t.\tPASS\t.\n";
}

// Writes text as a bgzipped, indexed VCF.
bool writeVcf(const std::string& path, const std::string& text)
{
    const std::string plain = path.substr(0, path.size() - 3);
    writeFile(plain, text);
    return std::system(("bgzip -f " + shq(plain) + " && tabix -f -p vcf " + shq(path)).c_str()) == 0;
}

// The lines of a run's standard error that start with "Warning: ", in order.
std::vector<std::string> warnings(const std::string& err)
{
    std::vector<std::string> out;
    for (const std::string& l : lines(err))
        if (l.rfind("Warning: ", 0) == 0) out.push_back(l);
    return out;
}

size_t countOf(const std::vector<std::string>& ls, const std::string& part)
{
    return size_t(std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

// The command a message suggests: the text after marker, up to its end or
// to the closing parenthesis it sits in.
std::string suggested(const std::vector<std::string>& ls, const std::string& marker, bool inParentheses)
{
    for (const std::string& l : ls) {
        const size_t at = l.find(marker);
        if (at == l.npos) continue;
        std::string cmd = l.substr(at + marker.size());
        if (inParentheses) cmd = cmd.substr(0, cmd.find(')'));
        return cmd;
    }
    return "";
}

// The data lines of a bgzipped VCF.
std::vector<std::string> records(const std::string& vcf)
{
    std::vector<std::string> out;
    for (const std::string& l : lines(run("bgzip -dc " + shq(vcf))))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

// bcftools fails on any REF the reference does not hold.
bool refsHeld(const std::string& vcf)
{
    return std::system(("bcftools norm -c e -f " + shq(kRef) + " -Ov -o /dev/null " + shq(vcf) + " 2>/dev/null")
                           .c_str()) == 0;
}

// The cases of a table test that saw a failure, for its closing count: a
// case runs while its Case object lives.
class Cases {
public:
    class Case {
    public:
        explicit Case(Cases& c) : cases_(c), at_(parts()) { ++cases_.total_; }
        ~Case()
        {
            if (parts() != at_) ++cases_.failed_;
        }

    private:
        Cases& cases_;
        int at_;
    };
    ~Cases() { EXPECT_EQ(failed_, 0) << failed_ << " of " << total_ << " cases failed"; }

private:
    static int parts() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }
    int total_ = 0, failed_ = 0;
};

class GivenRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_given");
        // A few rows of the planted somatic set: two that name other bases
        // (an SNV and an insertion), one REF of N, one as planted, and a
        // deletion of other bases that reaches over the shard edge at 5000.
        std::string mixed = kHeader;
        mixed += row(534, otherBases(referenceBases(534, 1)), otherBases(referenceBases(534, 1)) + "T");
        mixed += row(1411, otherBases(referenceBases(1411, 1)), "A");
        mixed += row(1482, "N", "C");
        mixed += row(1560, referenceBases(1560, 1), "G");
        mixed += row(4995, otherBases(referenceBases(4995, 12)), "A");
        ASSERT_TRUE(writeVcf(file("mixed.vcf.gz"), mixed));
        // The whole planted set with every REF another reference's.
        std::string wrong;
        for (const std::string& l : lines(run("bgzip -dc " + shq(kSomatic + "/somatic.vcf.gz")))) {
            std::vector<std::string> cols;
            std::istringstream in(l);
            for (std::string c; std::getline(in, c, '\t');) cols.push_back(c);
            if (!l.empty() && l[0] != '#' && cols.size() > 4) {
                cols[3] = otherBases(cols[3]);
                ++wrongRows_;
            }
            std::string joined;
            for (size_t i = 0; i < cols.size(); ++i) joined += (i ? "\t" : "") + cols[i];
            wrong += joined + "\n";
        }
        ASSERT_TRUE(writeVcf(file("wrong.vcf.gz"), wrong));
        ASSERT_GT(wrongRows_, 5u);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::string file(const std::string& name) { return dir_->file(name); }

    static inline std::unique_ptr<testutil::TempDir> dir_;
    static inline size_t wrongRows_ = 0;
};

struct Caller {
    const char* algo;
    std::string inputs; // reads and sample options before --algo, after it
};

const std::string kPair = "-i " + kSomatic + "/tumor.bam -i " + kSomatic + "/normal.bam";
const std::string kSamples = " --tumor_sample TUMOR --normal_sample NORMAL";

const std::vector<std::pair<Caller, std::string>> kCallers = {
    {{"Ostrel", kPair}, kSamples},
    {{"VUdizivodava2", kPair}, kSamples},
    {{"Devivazuzo", "-i " + kSomatic + "/tumor.bam"}, ""},
    {{"Halvane", "-i " + kSomatic + "/tumor.bam"}, ""},
    {{"Genotyper", "-i " + kSomatic + "/tumor.bam"}, ""},
};

// Every --given caller, with a file of a few wrong rows and with one of
// nothing else, at 1 and 8 threads and a shard size that puts a shard edge
// inside a wrong deletion.
TEST_F(GivenRecords, WrongRefRowsAreSkippedCountedOnceAndNeverWritten)
{
    struct Form {
        std::string name;
        std::vector<uint32_t> wrongAt; // the wrong rows' POS, in file order
        size_t wrongCount;
        bool noneUsable;
    };
    std::vector<uint32_t> firstWrong;
    for (const std::string& l : records(file("wrong.vcf.gz")))
        if (firstWrong.size() < 5) firstWrong.push_back(uint32_t(std::stoul(l.substr(l.find('\t') + 1))));
    const std::vector<Form> forms = {
        {"mixed.vcf.gz", {534, 1411, 4995}, 3, false},
        {"wrong.vcf.gz", firstWrong, wrongRows_, true},
    };
    Cases cases;
    for (const auto& [caller, tail] : kCallers) {
        for (const Form& form : forms) {
            const std::string algo = caller.algo;
            SCOPED_TRACE(algo + " --given " + form.name);
            std::map<int, std::vector<std::string>> shown, calls;
            std::string fix;
            for (int t : {1, 8}) {
                SCOPED_TRACE("-t " + std::to_string(t));
                const Cases::Case one(cases);
                const std::string out = "out" + std::to_string(t) + ".vcf.gz";
                const drivershell::Shell r =
                    driverIn(dir_->path(), "-t " + std::to_string(t) + " --traverse_param 5000 -r " + kRef + " " +
                                               caller.inputs + " --algo " + algo + tail + " --given " + form.name +
                                               " " + out);
                EXPECT_EQ(r.status, 0) << r.err;
                const std::vector<std::string> w = warnings(r.err);
                EXPECT_TRUE(refsHeld(file(out))) << "a REF the reference lacks in " << out;
                // Each of the first five wrong rows is named once, and no more.
                for (uint32_t pos : form.wrongAt)
                    EXPECT_EQ(countOf(w, "skipping the given record at " + kContig + ":" + std::to_string(pos) +
                                             " of " + form.name + ":"),
                              1u)
                        << pos << "\n" << r.err;
                EXPECT_EQ(countOf(w, ": skipping the given record at "), std::min<size_t>(form.wrongCount, 5));
                const std::string closing = "Warning: " + algo + ": " + std::to_string(form.wrongCount) +
                                            " given records of " + form.name + " skipped in all, ";
                EXPECT_EQ(countOf(w, closing), 1u) << r.err;
                EXPECT_EQ(countOf(w, "no given record of " + form.name + " was usable"), form.noneUsable ? 1u : 0u)
                    << r.err;
                const std::vector<std::string> got = records(file(out));
                if (!form.noneUsable) {
                    // The N of REF takes the reference's base.
                    EXPECT_EQ(countOf(got, kContig + "\t1482\t.\tT\tC\t"), 1u);
                } else if (algo != "VUdizivodava2") {
                    EXPECT_TRUE(got.empty()) << got.front();
                }
                shown[t] = w;
                calls[t] = got;
                fix = suggested(w, "to leave such records out beforehand: ", false);
            }
            {
                const Cases::Case same(cases);
                EXPECT_EQ(shown[1], shown[8]);
                EXPECT_EQ(calls[1], calls[8]);
            }
            // The command the closing line suggests, then the run again.
            const Cases::Case cleaned(cases);
            EXPECT_FALSE(fix.empty());
            if (fix.empty()) continue;
            const testutil::Shell clean = testutil::sh("cd " + shq(dir_->path()) + " && (" + fix + ") 2>&1");
            EXPECT_EQ(clean.status, 0) << fix << "\n" << clean.out;
            const std::string checked = form.name.substr(0, form.name.find('.')) + ".checked.vcf.gz";
            const drivershell::Shell again = driverIn(dir_->path(), "-t 8 --traverse_param 5000 -r " + kRef + " " +
                                                                        caller.inputs + " --algo " + algo + tail +
                                                                        " --given " + checked + " again.vcf.gz");
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(countOf(warnings(again.err), "given record"), form.noneUsable ? 1u : 0u) << again.err;
            EXPECT_TRUE(refsHeld(file("again.vcf.gz")));
        }
    }
}

// A multi-allelic site split into one row per ALT (bcftools norm -m -): the
// pileup caller genotypes the first row's alleles and says once how many
// rows it left out; the rows joined again give every ALT and no word.
TEST_F(GivenRecords, GenotyperSaysOnceThatSplitSitesLoseTheirLaterRows)
{
    const std::string multi = file("multi.vcf");
    writeFile(multi, std::string(kHeader) + row(1411, referenceBases(1411, 1), "A,C") +
                         row(1482, referenceBases(1482, 1), "C,G") + row(1560, referenceBases(1560, 1), "G"));
    ASSERT_EQ(std::system(("bcftools norm -m - -Oz -o " + file("split.vcf.gz") + " " + multi +
                           " 2>/dev/null && tabix -f -p vcf " + file("split.vcf.gz"))
                              .c_str()),
              0);
    Cases cases;
    std::map<int, std::vector<std::string>> shown;
    std::string fix;
    for (int t : {1, 8}) {
        SCOPED_TRACE("-t " + std::to_string(t));
        const Cases::Case one(cases);
        const drivershell::Shell r =
            driverIn(dir_->path(), "-t " + std::to_string(t) + " --traverse_param 5000 -r " + kRef + " -i " +
                                       kSomatic + "/tumor.bam --algo Genotyper --given split.vcf.gz split_out.vcf.gz");
        EXPECT_EQ(r.status, 0) << r.err;
        shown[t] = warnings(r.err);
        EXPECT_EQ(countOf(shown[t], "Warning: Genotyper: 2 given records of split.vcf.gz left out: an earlier record "
                                    "at the same position gives the alleles there, as at a split multi-allelic site "
                                    "(the first at CHROMOSOME_I:1411); "),
                  1u)
            << r.err;
        EXPECT_EQ(shown[t].size(), 1u) << r.err;
        fix = suggested(shown[t], "joined into one by: ", false);
    }
    {
        const Cases::Case same(cases);
        EXPECT_EQ(shown[1], shown[8]);
    }
    const Cases::Case joinedRun(cases);
    ASSERT_FALSE(fix.empty());
    const testutil::Shell joined = testutil::sh("cd " + shq(dir_->path()) + " && (" + fix + ") 2>&1");
    ASSERT_EQ(joined.status, 0) << fix << "\n" << joined.out;
    const drivershell::Shell again = driverIn(dir_->path(), "-r " + kRef + " -i " + kSomatic +
                                                                "/tumor.bam --algo Genotyper --given "
                                                                "split.joined.vcf.gz joined_out.vcf.gz");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(warnings(again.err).empty()) << again.err;
    const std::vector<std::string> got = records(file("joined_out.vcf.gz"));
    EXPECT_EQ(countOf(got, kContig + "\t1411\t.\tG\tA,C\t"), 1u);
    EXPECT_EQ(countOf(got, kContig + "\t1482\t.\tT\tC,G\t"), 1u);
}

// Population files that give the contamination model no site keep their
// table (no estimate) and say how many sites were used and why the records
// were left out; the plain file says nothing, and the repeated rows removed
// as the message says give the plain file's table.
TEST_F(GivenRecords, ContaminationModelSaysWhyNoSiteWasUsed)
{
    const std::string af = kSomatic + "/af.vcf.gz";
    const std::string body = run("bgzip -dc " + shq(af));
    std::string header, twice;
    for (const std::string& l : lines(body)) {
        if (!l.empty() && l[0] == '#')
            header += l + "\n";
        else
            twice += l + "\n" + l + "\n";
    }
    ASSERT_TRUE(writeVcf(file("twice.vcf.gz"), header + twice));
    ASSERT_TRUE(writeVcf(file("empty.vcf.gz"), header));
    fs::copy_file(af, file("af.vcf.gz"), fs::copy_options::overwrite_existing);
    fs::copy_file(af + ".tbi", file("af.vcf.gz.tbi"), fs::copy_options::overwrite_existing);
    const size_t records = lines(twice).size();

    struct Row {
        const char* what;
        std::string vcf;
        std::string options;
        std::string warning; // empty: none
    };
    const std::string used = "Warning: ContaminationModel: 0 sites of ";
    const std::string noEstimate = " used for TUMOR, so the table gives no estimate (contamination 0, error 1); ";
    const std::vector<Row> rows = {
        {"plain", "af.vcf.gz", "", ""},
        {"every row twice", "twice.vcf.gz", "",
         used + "twice.vcf.gz" + noEstimate + "of its " + std::to_string(records) +
             " records in the processed intervals, " + std::to_string(records) +
             " share their position with another record"},
        {"header only", "empty.vcf.gz", "",
         used + "empty.vcf.gz" + noEstimate + "the file has no record in the processed intervals"},
        {"no AF in range", "af.vcf.gz", " --min_af 0.9 --max_af 0.95",
         used + "af.vcf.gz" + noEstimate + "of its " + std::to_string(records / 2) +
             " records in the processed intervals, " + std::to_string(records / 2) +
             " have no AF between --min_af 0.9 and --max_af 0.95"},
    };
    Cases cases;
    std::string plainTable, fix;
    for (const Row& r : rows) {
        for (bool paired : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (paired ? ", with the normal" : ", tumour only"));
            const Cases::Case one(cases);
            const std::string reads = paired ? kPair : "-i " + kSomatic + "/tumor.bam";
            const std::string samples = paired ? kSamples : " --tumor_sample TUMOR";
            const drivershell::Shell res = driverIn(dir_->path(), "-t 8 -r " + kRef + " " + reads +
                                                                      " --algo ContaminationModel -v " + r.vcf +
                                                                      r.options + samples + " table.tsv");
            EXPECT_EQ(res.status, 0) << res.err;
            const std::vector<std::string> w = warnings(res.err);
            const std::string table = testutil::readFile(file("table.tsv"));
            if (r.warning.empty()) {
                EXPECT_TRUE(w.empty()) << res.err;
                EXPECT_EQ(table.find("TUMOR\t0\t1\n"), std::string::npos) << table;
                if (paired) plainTable = table;
                continue;
            }
            EXPECT_EQ(w.size(), 1u) << res.err;
            EXPECT_EQ(countOf(w, r.warning), 1u) << res.err;
            EXPECT_EQ(table, "sample\tcontamination\terror\nTUMOR\t0\t1\n");
            if (paired && r.vcf == "twice.vcf.gz") fix = suggested(w, "repeated records are removed by: ", true);
        }
    }
    const Cases::Case dedupRun(cases);
    ASSERT_FALSE(fix.empty());
    const testutil::Shell dedup = testutil::sh("cd " + shq(dir_->path()) + " && (" + fix + ") 2>&1");
    ASSERT_EQ(dedup.status, 0) << fix << "\n" << dedup.out;
    const drivershell::Shell again =
        driverIn(dir_->path(), "-t 8 -r " + kRef + " " + kPair + " --algo ContaminationModel -v twice.dedup.vcf.gz" +
                                   kSamples + " table.tsv");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(warnings(again.err).empty()) << again.err;
    EXPECT_EQ(testutil::readFile(file("table.tsv")), plainTable);
}

} // namespace
