// ApplyVarCal through the driver: the merged header and the records
// against golden files, the same output at any thread count, window cut
// and shard split, the FILTER that the tranches give on a trained call
// set, and the inputs that stop the run without output.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "../recal_fixture.h"

namespace {

using recaltest::driver;
using testutil::shq;

// Runs the driver as a child process on small bgzipped VCFs and checks what it leaves behind: exit
// status, messages, header, records and index. Inputs builds hand-made files in its constructor,
// and its apply() runs the algorithm and hands back the output as plain text; Trained gets its
// recal and tranche files by running VarCal first. Both keep their files in a temporary directory
// they own, so a test holds the object for as long as it uses the paths. Whole outputs are
// compared after maskRun, and shard pieces without their headers, because the recorded command
// line differs from run to run.
const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/vqsr/apply/data/";

// The run's own date, version and command line, which change every run.
std::string maskRun(const std::string& text)
{
    const std::string head = "##PelorathCommandLine.ApplyVarCal=<ID=ApplyVarCal,";
    const size_t at = text.find(head);
    if (at == std::string::npos) return text;
    const size_t end = text.find('\n', at);
    // The cut goes from the match up to the newline, which stays as the start of the tail, so the
    // line count is unchanged. Only the first such line is masked, and text without one comes back
    // as it was.
    return text.substr(0, at) + head + "Version=\"V\",Date=\"D\",CommandLine=\"C\">" +
           (end == std::string::npos ? "" : text.substr(end));
}

// Any failure of stat counts as absent, and a directory counts as present.
bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The hand-made inputs of the golden files, bgzipped and indexed.
struct Inputs {
    testutil::TempDir tmp{"pel_apply"};
    std::string caller, plain, noColumns, recal;

    // bgzip replaces the plain file with name.gz, so the returned path is the one that remains,
    // with its .tbi beside it. A failed command is recorded but does not stop the test; the path
    // is returned all the same.
    std::string vcf(const std::string& name, const std::string& text)
    {
        const std::string path = tmp.file(name);
        testutil::writeFile(path, text);
        EXPECT_EQ(testutil::sh("bgzip -f " + shq(path) + " && tabix -f -p vcf " + shq(path + ".gz")).status, 0);
        return path + ".gz";
    }
    Inputs()
    {
        // The same records go under both headers, so a difference between runs on caller and on
        // plain comes from the header alone.
        const std::string records = testutil::readFile(kData + "records.txt");
        caller = vcf("caller.vcf", testutil::readFile(kData + "caller_header.txt") + records);
        plain = vcf("plain.vcf", testutil::readFile(kData + "plain_header.txt") + records);
        recal = vcf("recal.vcf", testutil::readFile(kData + "recal.txt"));
    }
    // The output path goes last on the command line, after the algorithm's own arguments. The
    // shell result is stored before the status is checked, so the caller can still look at the
    // messages of a failed run.
    std::string apply(const std::string& driverArgs, const std::string& args, const std::string& out,
                      testutil::Shell* shell = nullptr)
    {
        const testutil::Shell s = driver(driverArgs + " --algo ApplyVarCal " + args + " " + shq(out));
        if (shell) *shell = s;
        EXPECT_EQ(s.status, 0) << s.out;
        // The suffix chooses the reader: out.vcf.gz goes through zcat, out.vcf through cat. The
        // length test keeps substr from starting before the beginning of a short name.
        return testutil::run((out.size() > 3 && out.substr(out.size() - 3) == ".gz" ? "zcat " : "cat ") + shq(out));
    }
};

TEST(ApplyVarCalRun, HeaderMergeAndRecordsAgainstGoldenFiles)
{
    Inputs in;
    const std::string snp = kData + "tranches_snp.csv", indel = kData + "tranches_indel.csv";
    struct Case {
        std::string args;
        const char* golden;
    };
    const Case cases[] = {
        // Sensitivity 99 keeps three tranches: two ranged lines, the "+"
        // line and PASS; the command lines follow the caller's.
        {"-v " + shq(in.caller) + " --recal " + shq(in.recal) + " --tranches_file " + shq(snp) + " --sensitivity 99",
         "expect_sensitivity.vcf"},
        // A cutoff and no command line in the input: LOW_VQSLOD among the
        // input's filters, the command lines just before #CHROM.
        {"-v " + shq(in.plain) + " --recal " + shq(in.recal) + " --tranches_file " + shq(snp) +
             " --vqslod_cutoff 0.75",
         "expect_cutoff.vcf"},
        // Both models as lists; LowQual records recalibrated too; the
        // deletion with an END of its own keeps it (the recal entry's END
        // is never copied).
        {"-v " + shq(in.caller) + " --vqsr_model var_type=snp,recal=" + in.recal + ",tranches_file=" + snp +
             ",sensitivity=99.9 --vqsr_model var_type=INDEL,recal=" + in.recal + ",tranches_file=" + indel +
             " --ignore_input_filters LowQual,.",
         "expect_two_models.vcf"},
    };
    for (const Case& c : cases) {
        // Both settings are held to the same golden file, so a result that depends on threads or
        // window cuts fails one of them. The second run writes over the output of the first.
        for (const char* threads : {"-t 1", "-t 8 --traverse_param 400/100"}) {
            const std::string out = in.tmp.file(std::string("out_") + c.golden + ".gz");
            const std::string got = maskRun(in.apply(threads, c.args, out));
            // With PEL_WRITE_GOLDEN set, the golden file is replaced just before the comparison,
            // which then holds whatever the run produced. Regenerated files need to be read
            // through by hand before they are kept.
            if (std::getenv("PEL_WRITE_GOLDEN")) testutil::writeFile(kData + c.golden, got);
            EXPECT_EQ(got, testutil::readFile(kData + c.golden)) << c.golden << " " << threads;
            EXPECT_TRUE(exists(out + ".tbi"));
            // An independent parser has to accept the file; only its exit status counts here,
            // since the content was compared above.
            EXPECT_EQ(testutil::sh("bcftools view " + shq(out) + " >/dev/null 2>&1").status, 0) << c.golden;
        }
    }
}

TEST(ApplyVarCalRun, SummaryCountsRecordsWithoutARecalEntry)
{
    Inputs in;
    testutil::Shell s;
    in.apply("-t 2", "-v " + shq(in.caller) + " --recal " + shq(in.recal) + " --tranches_file " +
                 shq(kData + "tranches_snp.csv") + " --sensitivity 90",
             in.tmp.file("out.vcf.gz"), &s);
    // The newline in the searched text pins the number: without it a count of 12 would match as
    // well.
    EXPECT_NE(s.out.find("records without a recal entry: 1\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("output file size: "), std::string::npos) << s.out;

    // No tranche at or above the sensitivity: a warning, then every
    // recalibrated record passes.
    const std::string only90 = in.tmp.file("t90.csv");
    const std::string text = testutil::readFile(kData + "tranches_snp.csv");
    // Keeps the text before the first 99.00 row. The run below asks for 95, so this works only
    // while no row at or above 95 stands ahead of that one.
    testutil::writeFile(only90, text.substr(0, text.find("99.00,")));
    const std::string out = in.tmp.file("pass.vcf.gz");
    in.apply("-t 2", "-v " + shq(in.caller) + " --recal " + shq(in.recal) + " --tranches_file " + shq(only90) +
                         " --sensitivity 95 --ignore_input_filters " + std::string(6000, 'g'),
             out, &s);
    // The command line, far longer than any fixed buffer, is kept whole.
    EXPECT_NE(testutil::run("bcftools view -h " + shq(out) + " | grep '^##PelorathCommandLine.ApplyVarCal'")
                  .find(std::string(6000, 'g') + " " + out + "\">\n"),
              std::string::npos);
    EXPECT_NE(s.out.find("Warning: no tranche in the tranches file " + only90 + "\n"), std::string::npos) << s.out;
    // The expression picks the records that received a score, leaving out the one without a recal
    // entry.
    EXPECT_EQ(testutil::run("bcftools query -i 'INFO/VQSLOD!=\".\"' -f '%POS %FILTER\\n' " + shq(out)),
              "100 PASS\n500 PASS\n600 PASS\n");
    // grep -c prints 0 when nothing matches, so the text can be compared although grep itself then
    // exits with 1.
    EXPECT_EQ(testutil::run("bcftools view -h " + shq(out) + " | grep -c '^##FILTER=<ID=VQSR'"), "0\n");
}

TEST(ApplyVarCalRun, BadInputsStopWithoutOutput)
{
    Inputs in;
    const std::string snp = kData + "tranches_snp.csv";
    const std::string out = in.tmp.file("out.vcf.gz");
    // Known content stands at the output path before the runs, so a failing run that truncates or
    // replaces the file is noticed.
    testutil::writeFile(out, "earlier");
    const std::string noHeader = in.tmp.file("nocolumns.vcf");
    testutil::writeFile(noHeader, "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=200000>\n");
    const std::string recalText = testutil::readFile(kData + "recal.txt");
    const std::string cut = in.tmp.file("cut.vcf.gz");
    // A recal VCF cut short inside its data.
    testutil::sh("bgzip -c " + shq(kData + "recal.txt") + " | head -c 300 > " + shq(cut) + " && cp " +
                 shq(in.recal + ".tbi") + " " + shq(cut + ".tbi"));
    const std::string model = "var_type=SNP,recal=" + in.recal + ",tranches_file=" + snp;
    const std::string v = "-v " + shq(in.caller) + " ";
    struct Case {
        std::string args;
        std::string message;
    };
    // A model is a duplicate by its var_type, even when another parameter differs, as
    // sensitivity=90 does here. The value both overlaps SNP and is reported as a conflict. The
    // files r and t in that case need not exist, since the expected message is about the conflict.
    const Case cases[] = {
        {v + "--recal " + shq(in.recal) + " --tranches_file " + shq(snp) + " --sensitivity 99 --vqslod_cutoff 1",
         "Error: ApplyVarCal: Cannot set both --sensitivity and --vqslod_cutoff\n"
         "Error: ApplyVarCal: Failed to load vqsr model\n"},
        {v + "--vqsr_model " + model + " --vqsr_model " + model + ",sensitivity=90",
         "Error: ApplyVarCal: Duplicated vqsr model for var_type SNP\n"},
        {v + "--vqsr_model " + model + " --vqsr_model var_type=both,recal=r,tranches_file=t",
         "Error: ApplyVarCal: vqsr model for var_type both is conflicting with some other vqsr model var_type SNP\n"},
        {v + "--vqsr_model " + model + " --sensitivity 99",
         "Error: ApplyVarCal: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, "
         "vqslod_cutoff] are exclusive\n"},
        {v + "--vqsr_model var_type=SNP,tranches_file=" + snp,
         "Error: recal_mode: Missing param recal\nError: ApplyVarCal: Failed to parse recal model \"var_type=SNP,"
         "tranches_file=" + snp + "\"\n"},
        {v + "--recal " + shq(in.recal) + " --tranches_file " + shq(in.tmp.file("none.csv")) + " --sensitivity 99",
         "cannot open file " + in.tmp.file("none.csv") + ", No such file or directory"},
        {v + "--recal " + shq(cut) + " --tranches_file " + shq(snp) + " --sensitivity 99", "Failed to read vcf file " + cut + ": truncated file"},
        {"-v " + shq(noHeader) + " --recal " + shq(in.recal) + " --tranches_file " + shq(snp),
         noHeader},
        {v + "--recal " + shq(in.recal) + " --tranches_file " + shq(snp) + " --sensitivity 101",
         "Error: ApplyVarCal: sensitivity val 101 is out of range [0.000000, 100.000000]\n"
         "Error: ApplyVarCal: Failed to parse recal model\n"},
    };
    for (const Case& c : cases) {
        const testutil::Shell s = driver("-t 4 --algo ApplyVarCal " + c.args + " " + shq(out));
        EXPECT_NE(s.status, 0) << c.args << "\n" << s.out;
        // The message may stand anywhere in the output, so other lines around it do not matter.
        EXPECT_NE(s.out.find(c.message), std::string::npos) << c.args << "\n" << s.out;
        EXPECT_EQ(testutil::readFile(out), "earlier") << c.args;
        // All cases share one output path, so an index left by one case would fail the later ones
        // too.
        EXPECT_FALSE(exists(out + ".tbi")) << c.args;
    }
    (void)recalText;
}

// VarCal on the synthetic call set for SNPs and indels, then ApplyVarCal
// with both models.
struct Trained {
    recaltest::CallSet set;
    std::string snpRecal, snpTranches, indelRecal, indelTranches;
    Trained()
    {
        snpRecal = set.tmp.file("snp.recal.vcf.gz");
        snpTranches = set.tmp.file("snp.csv");
        indelRecal = set.tmp.file("indel.recal.vcf.gz");
        indelTranches = set.tmp.file("indel.csv");
        // The output path is appended directly to the arguments, so the text from varcalArgs has
        // to end in a blank.
        EXPECT_EQ(driver("-t 4 " + set.varcalArgs("SNP", snpTranches) + shq(snpRecal)).status, 0);
        EXPECT_EQ(driver("-t 4 " + set.varcalArgs("INDEL", indelTranches, "--min_training_variants 10 ") +
                         shq(indelRecal))
                      .status,
                  0);
    }
    // Both models ask for sensitivity 99, which is why the test below reads the 99.00 rows; change
    // the two together. The paths stand unquoted inside comma-separated values, so they must hold
    // neither blanks nor commas.
    std::string models() const
    {
        return "--vqsr_model var_type=SNP,recal=" + snpRecal + ",tranches_file=" + snpTranches +
               ",sensitivity=99 --vqsr_model var_type=INDEL,recal=" + indelRecal + ",tranches_file=" +
               indelTranches + ",sensitivity=99";
    }
};

TEST(ApplyVarCalRun, TrainedCallSetAtAnyThreadCountAndShardSplit)
{
    Trained t;
    const std::string args = "--algo ApplyVarCal -v " + shq(t.set.calls) + " " + t.models() + " ";
    const std::string out = t.set.tmp.file("out.vcf.gz");
    std::string first;
    for (const char* run : {"-t 1", "-t 8", "-t 8 --traverse_param 10000/1000", "-t 2 --traverse_param 3001/500"}) {
        const testutil::Shell s = driver(std::string(run) + " " + args + shq(out));
        ASSERT_EQ(s.status, 0) << s.out;
        const std::string text = maskRun(testutil::run("zcat " + shq(out)));
        // The single-threaded run comes first and becomes the reference for the other three. Each
        // run writes to the same path, so the checks after the loop read the file of the last one.
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << run;
    }
    // Exactly the input's records, in order.
    EXPECT_EQ(testutil::run("bcftools query -f '%CHROM %POS %REF %ALT\\n' " + shq(out)),
              testutil::run("bcftools query -f '%CHROM %POS %REF %ALT\\n' " + shq(t.set.calls)));
    EXPECT_EQ(testutil::run("tabix " + shq(out) + " chrA:50000-90000 | cut -f1,2,7"),
              testutil::run("bcftools view -H -r chrA:50000-90000 " + shq(out) + " | cut -f1,2,7"));

    // The FILTER of every record agrees with its VQSLOD and the tranches:
    // PASS at or above the 99 threshold, below it a tranche name.
    std::map<std::string, double> threshold; // model -> 99 tranche minVQSLod
    for (const auto& [path, model] : {std::pair{t.snpTranches, "SNP"}, {t.indelTranches, "INDEL"}}) {
        std::istringstream lines(testutil::readFile(path));
        // The comma in the prefix keeps other targets out: a row starting with 99.90 does not
        // match.
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("99.00,", 0) == 0) {
                std::vector<std::string> f;
                std::stringstream ss(l);
                for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
                threshold[model] = std::stod(f[5]);
            }
    }
    // Both must be present, because the lookup below would otherwise insert a threshold of 0 and
    // compare against it.
    ASSERT_EQ(threshold.size(), 2u);
    std::istringstream rows(testutil::run("bcftools query -f '%REF %ALT %FILTER %INFO/VQSLOD\\n' " + shq(out)));
    int checked = 0;
    for (std::string ref, alt, filter, lod; rows >> ref >> alt >> filter >> lod;) {
        // A missing value has to stop the test here, since stod throws on a lone dot.
        ASSERT_NE(lod, ".") << ref << " " << alt;
        const double x = std::stod(lod);
        // Allele lengths choose the model: A to G is a SNP, AT to A an indel. This holds for
        // records with one ALT only, as G,T would count as three characters.
        const double min = threshold[ref.size() != alt.size() ? "INDEL" : "SNP"];
        EXPECT_EQ(filter == "PASS", x >= min) << ref << " " << alt << " " << filter << " " << lod;
        ++checked;
    }
    // Reading ends at the first row that does not parse, so the total shows that no record was
    // skipped.
    EXPECT_EQ(checked, 2400);

    // Shard pieces joined by bcftools concat equal one run.
    std::string pieces;
    int n = 0;
    // The pieces have to be listed in genome order, as concat joins them in the order given. The
    // cut between 70000 and 70001 leaves neither gap nor overlap.
    for (const char* shard : {"chrA:1-70000", "chrA:70001-200000", "chrB:1-100000"}) {
        const std::string piece = t.set.tmp.file("piece" + std::to_string(n++) + ".vcf.gz");
        const testutil::Shell s = driver(std::string("-t 3 --shard ") + shard + " " + args + shq(piece));
        ASSERT_EQ(s.status, 0) << s.out;
        pieces += ' ' + shq(piece);
    }
    EXPECT_EQ(testutil::run("bcftools concat" + pieces + " 2>/dev/null | grep -v '^#'"),
              testutil::run("zcat " + shq(out) + " | grep -v '^#'"));
}

} // namespace
