// VCF inputs as other tools write them, read by the real driver executable:
// population files declaring contigs the reference lacks, records without
// a genotype, multi-allelic known sites and haploid calls; and the files the
// driver cannot read, refused naming the cause and a fix that works.
//
// Data: copies of the bundled example files, rewritten at test time.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DriverShell.h"
#include "TestUtil.h"

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kSom = kEx + "somatic/";

using testutil::readFile;
using testutil::sh;
using testutil::shq;

class ResourceVcfRun : public testing::Test {
protected:
    testutil::TempDir dir{"pel_resvcf"};

    std::string file(const std::string& name) const { return dir.file(name); }

    // The records of a VCF (header lines starting "##" left out), as text.
    static std::string body(const std::string& vcf)
    {
        return testutil::run("bgzip -dc " + shq(vcf) + " | grep -v '^##'");
    }

    // A bgzipped, tabix-indexed copy of src (a VCF, compressed or not) passed
    // through the shell filter, named name in the work folder.
    std::string derive(const std::string& src, const std::string& name, const std::string& filter)
    {
        const std::string out = file(name);
        const testutil::Shell r = sh("bgzip -dcf " + shq(src) + " | " + filter + " | bgzip > " + shq(out) +
                                     " && tabix -f -p vcf " + shq(out));
        EXPECT_EQ(r.status, 0) << name;
        return out;
    }

    // The driver run in the work folder.
    drivershell::Shell driver(const std::string& args) const
    {
        return drivershell::driver("-t 2 " + args, "cd " + shq(dir.path()) + " && ");
    }
};

// sed lines declaring two contigs the reference lacks before the column
// line, and one adding a record on the first of them at the end.
const std::string kDeclareDecoys =
    "sed -e '/^#CHROM/i ##contig=<ID=decoy_1,length=5000>' -e '/^#CHROM/i ##contig=<ID=chrUn_x,length=800>'";
std::string onDecoy(const std::string& record) { return "sed '$a " + record + "'"; }

TEST_F(ResourceVcfRun, DeclaredContigsWithoutRecordsAreNoConflict)
{
    const std::string gvcf = file("sample.g.vcf.gz");
    ASSERT_EQ(driver("-r " + shq(kEx + "ref.fa") + " -i " + shq(kEx + "sample.L1.bam") +
                     " --algo Halvane --emit_mode gvcf " + shq(gvcf))
                  .status,
              0);
    const std::string genotypes = derive(kSom + "germline.vcf.gz", "geno.vcf.gz", "sed '/^#/!s/|/\\//g'");
    const std::string somatic = "-r " + shq(kSom + "ref.fa") + " -i " + shq(kSom + "tumor.bam");
    struct Case {
        const char* algo;
        std::string input;                                  // the file copied with decoys
        std::string decoyRecord;                            // a record on decoy_1
        std::function<std::string(const std::string&)> run; // args reading the given copy
        std::string output;
    };
    const Case cases[] = {
        {"ContaminationModel", kSom + "af.vcf.gz", "decoy_1\\t45\\t.\\tA\\tG\\t.\\tPASS\\tAF=0.05",
         [&](const std::string& in) {
             return somatic + " --algo ContaminationModel -v " + shq(in) + " --tumor_sample TUMOR out.tsv";
         },
         "out.tsv"},
        {"ContaminationAssessment", kSom + "pop_pairs.vcf.gz",
         "decoy_1\\t45\\t.\\tA\\tG\\t.\\tPASS\\tCEU={A=0.9,G=0.1}",
         [&](const std::string& in) {
             return somatic + " --algo ContaminationAssessment --pop_vcf " + shq(in) + " --genotype_vcf " +
                    shq(genotypes) + " out.txt";
         },
         "out.txt"},
        {"GVCFtyper", gvcf,
         "decoy_1\\t45\\t.\\tA\\t<NON_REF>\\t.\\t.\\tEND=90\\tGT:DP:GQ:MIN_DP:PL\\t0/0:9:24:8:0,24,360",
         [&](const std::string& in) {
             return "-r " + shq(kEx + "ref.fa") + " --algo GVCFtyper -v " + shq(in) + " out.vcf.gz";
         },
         "out.vcf.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo);
        const std::string out = file(c.output);
        auto result = [&] { return c.output.ends_with(".gz") ? body(out) : readFile(out); };
        drivershell::Shell r = driver(c.run(c.input));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string plain = result();
        ASSERT_GT(plain.size(), 40u);
        std::remove(out.c_str());

        const std::string declared = derive(c.input, std::string(c.algo) + "_decoys.vcf.gz", kDeclareDecoys);
        r = driver(c.run(declared));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(result(), plain);
        std::remove(out.c_str());
        std::remove((out + ".tbi").c_str());

        // A record there would be left out: refused naming the contig.
        const std::string held = derive(c.input, std::string(c.algo) + "_held.vcf.gz",
                                        kDeclareDecoys + " | " + onDecoy(c.decoyRecord));
        r = driver(c.run(held));
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Contig decoy_1 from the vcf file " + held + " is not present in the reference"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
    }
}

// The rows of CollectVCMetrics' detail and summary tables (after their
// column lines), each without its newline.
struct VcMetricsRows {
    std::string detail, summary;
};

TEST_F(ResourceVcfRun, VcMetricsKnowMultiAllelicSitesAndCountHaploidCalls)
{
    const std::string truth = kEx + "truth.vcf.gz";
    // Each SNP of the known sites as one of 12 ALTs: the other bases around
    // it, then insertions after REF.
    const std::string twelve = derive(truth, "dbsnp12.vcf.gz",
                                      "awk 'BEGIN { OFS = \"\\t\" } /^#/ { print; next } "
                                      "length($4) == 1 && length($5) == 1 { a = \"\"; "
                                      "n = split(\"A C G T\", b, \" \"); "
                                      "for (i = 1; i <= n; i++) if (b[i] != $4 && b[i] != $5) a = a b[i] \",\"; "
                                      "a = a $5; n = split(\"A C G T AA CC GG TT AC\", s, \" \"); "
                                      "for (i = 1; i <= n; i++) a = a \",\" $4 s[i]; $5 = a } { print }'");
    const std::string haploid = derive(truth, "haploid.vcf.gz", "sed '/^#/!s|\\t1/1$|\\t1|'");
    auto rows = [&](const std::string& calls, const std::string& dbsnp) {
        const std::string prefix = file("m");
        const drivershell::Shell r =
            driver("-r " + shq(kEx + "ref.fa") + " --algo CollectVCMetrics -v " + shq(calls) + " -d " + shq(dbsnp) +
                   " m");
        EXPECT_EQ(r.status, 0) << r.err;
        auto row = [](const std::string& path) {
            const auto l = testutil::lines(readFile(path));
            for (size_t i = 0; i + 1 < l.size(); ++i)
                if (l[i].starts_with("TOTAL_SNPS") || l[i].starts_with("SAMPLE_ALIAS")) return l[i + 1];
            return std::string();
        };
        return VcMetricsRows{row(prefix + ".variant_calling_detail_metrics"),
                             row(prefix + ".variant_calling_summary_metrics")};
    };
    const VcMetricsRows plain = rows(truth, truth);
    ASSERT_TRUE(plain.detail.starts_with("SAMPLE1\t2.36364\t22\t22\t")) << plain.detail;
    ASSERT_TRUE(plain.summary.starts_with("22\t22\t")) << plain.summary;
    // The first two columns of the detail row are the sample and its
    // het/hom-var ratio; the rest are the summary's.
    auto tail = [](const std::string& detail) { return detail.substr(detail.find('\t', detail.find('\t') + 1) + 1); };
    struct Case {
        const char* what;
        std::string calls, dbsnp;
        std::string detail, summary; // expected rows
    };
    // Hom-var haploid calls hold one ALT copy each: singletons, 11 more.
    std::string single = plain.summary.substr(0, plain.summary.rfind('\t') + 1) + "37";
    const Case cases[] = {
        {"the called ALT among 12 of a known site", truth, twelve, plain.detail, plain.summary},
        {"haploid calls", haploid, truth, "SAMPLE1\t2.36364\t" + single, single},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VcMetricsRows got = rows(c.calls, c.dbsnp);
        EXPECT_EQ(got.detail, c.detail);
        EXPECT_EQ(got.summary, c.summary);
        EXPECT_EQ(tail(got.detail), got.summary);
    }
}

// Files the driver cannot read as given: each run stops naming the file and
// the real cause, leaves no output, and the commands the message gives make
// a file that the same run then reads. The refused run is tried again after
// the commands, as after an attempt that went wrong: the commands it gives
// then (or the first ones, when it runs) work a second time, and replace no
// file beside the input without saying so.
TEST_F(ResourceVcfRun, RefusalsNameTheCauseAndAFixThatWorks)
{
    const std::string truth = kEx + "truth.vcf.gz";
    const std::string gzip = file("gzip.vcf.gz"), plain = file("known.vcf"), unindexed = file("noindex.vcf.gz");
    // Made again for each case: a fix replaces them.
    auto inputs = [&] {
        for (const std::string& made : {gzip + ".tbi", file("gzip.vcf"), plain + ".gz", plain + ".gz.tbi",
                                        unindexed + ".tbi", file("phased.unphased.vcf.gz"),
                                        file("phased.unphased.vcf.gz.tbi")})
            std::filesystem::remove(made);
        return sh("bgzip -dc " + shq(truth) + " | gzip > " + shq(gzip) + " && bgzip -dc " + shq(truth) + " > " +
                  shq(plain) + " && cp " + shq(truth) + " " + shq(unindexed))
            .status;
    };
    const std::string far =
        derive(truth, "far.vcf.gz", "sed '/^#/!d' | " + onDecoy("chrB\\t99990\\t.\\tA\\tC\\t.\\tPASS\\t.\\tGT\\t0/1"));
    const std::string calls = file("calls.vcf.gz"), phased = file("phased.vcf.gz");
    ASSERT_EQ(driver("-r " + shq(kEx + "ref.fa") + " -i " + shq(kEx + "sample.bam") + " --algo Halvane " + shq(calls))
                  .status,
              0);
    ASSERT_EQ(sh("cp " + shq(kSom + "germline.vcf.gz") + " " + shq(phased) + " && tabix -p vcf " + shq(phased)).status,
              0);

    const std::string ref = "-r " + shq(kEx + "ref.fa") + " ";
    const std::string qualCal = ref + "-i " + shq(kEx + "sample.bam") + " --algo QualCal -k ";
    const std::string gzipCause = "Failed to read vcf file " + gzip + ": it is compressed with gzip, not bgzip";
    struct Case {
        const char* what;
        std::string args;      // the refused run up to its input
        std::string input;
        std::string output;    // of the run
        std::string cause;     // in the message
        std::string fixAfter;  // the commands follow this text ("": no command)
        std::string fixBefore; // and end before this one ("": at the line's end)
        std::string fixed;     // the input the commands make
        int status;            // of the refused run (0: any but 0)
        bool merge = false;    // a --merge piece: the output comes before it
        std::string fixedOutput = {}; // the output the message asks for instead
        std::string beside = {};      // a file of the user's made beside the input first
    };
    const std::string pieceCause = "Failed to load index for file ";
    const std::string bgzipped = file("bgzipped.vcf.gz");
    const Case cases[] = {
        {"plain gzip known sites", qualCal, gzip, "out.table", gzipCause, "recompress and index it: ", "", gzip, 0},
        {"plain gzip known sites beside their plain text", qualCal, gzip, "out.table", gzipCause,
         "recompress and index it: ", "", gzip, 0, false, {}, file("gzip.vcf")},
        {"plain gzip GVCF", ref + "--algo GVCFtyper -v ", gzip, "out.vcf.gz", gzipCause, "", "", "", 0},
        {"plain gzip population file",
         "-r " + shq(kSom + "ref.fa") + " -i " + shq(kSom + "tumor.bam") +
             " --algo ContaminationModel --tumor_sample TUMOR -v ",
         gzip, "out.tsv", gzipCause, "", "", "", 0},
        {"plain gzip calls", ref + "--algo CollectVCMetrics -d " + shq(truth) + " -v ", gzip, "out", gzipCause, "",
         "", "", 0},
        {"unindexed plain text", qualCal, plain, "out.table",
         "Failed to load index for " + plain + ": it has no index", "with tabix: ", ", then give", plain + ".gz", 0},
        {"unindexed plain text beside a .gz", qualCal, plain, "out.table",
         "Failed to load index for " + plain + ": it has no index; compress it with bgzip and index it with tabix, "
         "replacing the " + plain + ".gz beside it",
         "beside it: ", ", then give", plain + ".gz", 0, false, {}, plain + ".gz"},
        {"unindexed bgzip", qualCal, unindexed, "out.table",
         "Failed to load index for " + unindexed + ": it has no .tbi index", "make one with ", "", unindexed, 0},
        {"no training site",
         ref + "--algo VarCal --annotation QD --annotation FS --tranches_file out.tranches --resource " + shq(far) +
             " --resource_param far,known=false,training=true,truth=true,prior=12 -v ",
         calls, "out.vcf.gz", "VarCal: the training resource " + far + " gives no training site", "", "", "", 0},
        {"phased genotypes only",
         "-r " + shq(kSom + "ref.fa") + " -i " + shq(kSom + "tumor.bam") +
             " --algo ContaminationAssessment --pop_vcf " +
             shq(kSom + "pop_pairs.vcf.gz") + " --genotype_vcf ",
         phased, "out.txt",
         "no valid hom variant site from genotype vcf " + phased + ": 44 of its 280 records on population sites are "
         "phased (1|1)",
         "unphase them: ", ", then give", file("phased.unphased.vcf.gz"), 2},
        // Pieces are of the output's kind: bgzipped with a .tbi, or plain
        // with an .idx. TNsnv joins them through the VCF writer, Genotyper
        // through the GVCF writer.
        {"TNsnv merge piece without its .tbi", "--algo TNsnv --merge ", unindexed, "out.vcf.gz",
         pieceCause + unindexed + ": it has no .tbi index", "make one with ", "", unindexed, 1, true},
        {"Genotyper merge piece without its .tbi", "--algo Genotyper --merge ", unindexed, "out.vcf.gz",
         pieceCause + unindexed + ": it has no .tbi index", "make one with ", "", unindexed, 1, true},
        {"plain merge piece of a bgzipped output", "--algo Genotyper --merge ", plain, "out.vcf.gz",
         pieceCause + plain + ": it is a plain VCF", "with tabix: ", ", then give", plain + ".gz", 1, true},
        {"plain merge piece without its .idx", "--algo TNsnv --merge ", plain, "out.vcf",
         pieceCause + plain + ": it has no .idx index", "with tabix: ", ", then give", plain + ".gz", 1, true,
         "out.vcf.gz"},
        {"bgzipped merge piece of a plain output", "--algo Genotyper --merge ", bgzipped, "out.vcf",
         pieceCause + bgzipped + ": it is bgzipped, and the pieces of a plain VCF output are plain VCFs with an .idx "
         "index; name the output with the pieces' ending, .vcf.gz",
         "", "", bgzipped, 1, true, "out.vcf.gz"},
        {"merge piece that is not there", "--algo TNsnv --merge ", file("nothere.vcf.gz"), "out.vcf.gz",
         pieceCause + file("nothere.vcf.gz") + ": No such file or directory", "", "", "", 1, true},
    };
    ASSERT_EQ(sh("cp " + shq(truth) + " " + shq(bgzipped) + " && tabix -p vcf " + shq(bgzipped)).status, 0);
    auto run = [&](const Case& c, const std::string& input, const std::string& output) {
        return driver(c.merge ? c.args + output + " " + shq(input) : c.args + shq(input) + " " + output);
    };
    // The user's file beside the input: not the input's own bytes.
    const std::string userText = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto fixIn = [&](const std::string& err, const Case& c, size_t at) -> std::string {
        const size_t from = err.find(c.fixAfter, at);
        if (from == std::string::npos) return {};
        const size_t begin = from + c.fixAfter.size();
        const size_t end = c.fixBefore.empty() ? err.find('\n', begin) : err.find(c.fixBefore, begin);
        return err.substr(begin, end - begin);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(inputs(), 0);
        if (!c.beside.empty()) testutil::writeFile(c.beside, userText);
        const std::string out = file(c.output);
        drivershell::Shell r = run(c, c.input, c.output);
        if (c.status)
            EXPECT_EQ(r.status, c.status) << r.err;
        else
            EXPECT_NE(r.status, 0) << r.err;
        const size_t at = r.err.find(c.cause);
        EXPECT_NE(at, std::string::npos) << r.err;
        for (const char* left : {"", ".tbi", ".idx", ".tranches"})
            EXPECT_FALSE(std::filesystem::exists(out + left)) << left;
        EXPECT_FALSE(std::filesystem::exists(file("out.tranches")));
        if ((c.fixAfter.empty() && c.fixedOutput.empty()) || at == std::string::npos) continue;
        std::string fix;
        if (!c.fixAfter.empty()) {
            fix = fixIn(r.err, c, at);
            ASSERT_NE(fix, "") << r.err;
            const testutil::Shell applied = sh("cd " + shq(dir.path()) + " && " + fix + " 2>&1");
            ASSERT_EQ(applied.status, 0) << fix << "\n" << applied.out;
            // The user's file replaced only where the message said so.
            if (!c.beside.empty() && c.cause.find("replacing the " + c.beside) == std::string::npos) {
                EXPECT_EQ(testutil::readFile(c.beside), userText) << fix;
            }
            // Again: the refused run gives commands that work with these
            // files there; a run that now goes through leaves the first ones.
            const drivershell::Shell retry = run(c, c.input, c.output);
            if (retry.status != 0) {
                const size_t again = retry.err.find("Failed to ");
                fix = fixIn(retry.err, c, again == std::string::npos ? 0 : again);
                if (fix.empty()) {
                    const std::string replacing = "tabix, replacing the " + c.fixed + " beside it: ";
                    const size_t from = retry.err.find(replacing);
                    ASSERT_NE(from, std::string::npos) << retry.err;
                    const size_t begin = from + replacing.size();
                    fix = retry.err.substr(begin, retry.err.find(c.fixBefore, begin) - begin);
                }
            } else {
                for (const char* made : {"", ".tbi", ".idx"}) std::filesystem::remove(file(c.output) + made);
            }
            const testutil::Shell twice = sh("cd " + shq(dir.path()) + " && " + fix + " 2>&1");
            ASSERT_EQ(twice.status, 0) << fix << "\n" << twice.out;
        }
        const std::string fixedOutput = c.fixedOutput.empty() ? c.output : c.fixedOutput;
        r = run(c, c.fixed, fixedOutput);
        EXPECT_EQ(r.status, 0) << fix << "\n" << r.err;
        EXPECT_TRUE(std::filesystem::exists(file(fixedOutput))) << fix;
        for (const char* made : {"", ".tbi", ".idx"}) std::filesystem::remove(file(fixedOutput) + made);
    }
}

} // namespace
