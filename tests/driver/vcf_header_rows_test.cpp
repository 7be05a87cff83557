// VCF inputs in three forms users bring: sites-only files (no FORMAT and
// sample columns, as population files and SV catalogues come), rows at the
// telomeres (POS 0 and POS length + 1), and rows on a contig the reference
// lacks. Each form is made at test time from a bundled or example-made call
// set and run through every family that reads it, at one and at eight
// threads. A family that needs no sample reads a sites-only file as its
// genotyped twin (a re-writer gives the twin's output without its sample
// columns); one that needs samples says the file has none. A telomere row is
// left out of position look-ups, and a re-writer passes it through where it
// stands, byte for byte. A re-writer refuses rows on a foreign contig.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DriverShell.h"
#include "TestUtil.h"
#include "VcfFormsFixture.h"

namespace fs = std::filesystem;
using testutil::fields;
using testutil::join;
using testutil::run;
using testutil::shq;
using testutil::writeFile;
using vcfforms::driverIn;
using vcfforms::firstDifference;
using vcfforms::outputText;

namespace {

const std::string kExamples = vcfforms::examples();

enum class Form { kSitesOnly, kTelomere, kForeignContig };

// What a family's run on the changed input must give.
enum class Expect {
    kPlain,         // the plain input's outputs
    kSitesTwin,     // the plain outputs without their sample columns
    kTelomeresKept, // the plain outputs with the input's telomere rows where they stand
    kRuns,          // a run that succeeds (outputs that depend on genotypes differ)
    kNoSample,      // a refusal that says the file has no samples
    kForeign,       // a refusal that names the foreign contig
    kForeignWarned, // a run that counts the rows it could not write in a warning
    kSkip,
};

bool isData(const std::string& line) { return !line.empty() && line[0] != '#'; }

// The text without sample columns: as `bcftools view -G` leaves a file,
// values untouched.
std::string sitesOnly(const std::string& text)
{
    std::string out;
    for (const std::string& line : testutil::lines(text))
        out += (line.rfind("##", 0) == 0 ? line : join(fields(line), '\t', 8)) + "\n";
    return out;
}

// Contig lengths of a header's contig lines.
std::map<std::string, long long> contigLengths(const std::string& text)
{
    std::map<std::string, long long> out;
    for (const std::string& line : testutil::lines(text)) {
        if (line.rfind("##contig=<ID=", 0) != 0) continue;
        const size_t idEnd = line.find_first_of(",>", 13), len = line.find("length=");
        if (len != std::string::npos) out[line.substr(13, idEnd - 13)] = std::stoll(line.substr(len + 7));
    }
    return out;
}

// A telomere row made from a record: at pos, REF N, no ID, no END.
std::string telomereRow(const std::string& line, long long pos)
{
    std::vector<std::string> f = fields(line);
    f[1] = std::to_string(pos);
    f[2] = ".";
    f[3] = "N";
    std::string info;
    size_t at = 0;
    for (size_t semi; at <= f[7].size(); at = semi + 1) {
        semi = f[7].find(';', at);
        if (semi == std::string::npos) semi = f[7].size();
        const std::string item = f[7].substr(at, semi - at);
        if (item.rfind("END=", 0) != 0) info += (info.empty() ? "" : ";") + item;
    }
    f[7] = info.empty() ? "." : info;
    return join(f, '\t');
}

// Inserts the telomere rows: POS 0 before the first record of its contig,
// POS length + 1 after the last.
std::string withTelomeres(const std::string& text, const std::vector<std::string>& rows)
{
    std::vector<std::string> lines = testutil::lines(text);
    for (const std::string& row : rows) {
        const std::vector<std::string> f = fields(row);
        size_t first = lines.size(), last = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
            if (isData(lines[i]) && lines[i].compare(0, f[0].size() + 1, f[0] + "\t") == 0) {
                if (first == lines.size()) first = i;
                last = i;
            }
        if (first == lines.size()) continue;
        lines.insert(lines.begin() + static_cast<long>(f[1] == "0" ? first : last + 1), row);
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The input's changed copy and, for the telomere form, the rows it added.
struct Changed {
    std::string text;
    std::vector<std::string> telomeres;
};

Changed change(const std::string& text, Form form)
{
    Changed c;
    const std::vector<std::string> lines = testutil::lines(text);
    switch (form) {
    case Form::kSitesOnly: c.text = sitesOnly(text); break;
    case Form::kTelomere: {
        // Copies of each contig's first and last variant record (a GVCF's
        // reference blocks name no allele).
        const std::map<std::string, long long> lengths = contigLengths(text);
        std::map<std::string, std::pair<std::string, std::string>> ends;
        for (const std::string& line : lines) {
            if (!isData(line)) continue;
            const std::vector<std::string> f = fields(line);
            if (f[4] == "." || f[4] == "<NON_REF>" || f[4] == "<*>") continue;
            auto& e = ends[f[0]];
            if (e.first.empty()) e.first = line;
            e.second = line;
        }
        for (const auto& [contig, e] : ends) {
            c.telomeres.push_back(telomereRow(e.first, 0));
            c.telomeres.push_back(telomereRow(e.second, lengths.at(contig) + 1));
        }
        c.text = withTelomeres(text, c.telomeres);
        break;
    }
    case Form::kForeignContig: {
        std::string last;
        for (const std::string& line : lines) {
            if (line.rfind("#CHROM", 0) == 0) c.text += "##contig=<ID=chrZ,length=1000>\n";
            c.text += line + "\n";
            if (isData(line)) last = line;
        }
        std::vector<std::string> f = fields(last);
        f[0] = "chrZ";
        f[1] = "100";
        c.text += join(f, '\t') + "\n";
        break;
    }
    }
    return c;
}

// Writes text as a bgzipped VCF with its tabix index.
bool writeIndexed(const std::string& path, const std::string& text)
{
    const std::string plain = path.substr(0, path.size() - 3);
    writeFile(plain, text);
    return std::system(("bgzip -f " + shq(plain) + " && tabix -f -p vcf " + shq(path) + " 2>/dev/null").c_str()) == 0;
}

const char* formName(Form f)
{
    switch (f) {
    case Form::kSitesOnly: return "sites-only";
    case Form::kTelomere: return "telomere rows";
    case Form::kForeignContig: return "foreign contig";
    }
    return "";
}

class VcfHeaderRows : public vcfforms::CallSetsFixture {
protected:
    // One family reading one input: what each form must give.
    struct Row {
        const char* what;
        std::string input; // a path; the command names it by its file name
        std::string command;
        std::vector<std::string> outputs;
        Expect sites, telomere, foreign;
    };

    static std::vector<Row> rows()
    {
        const std::string e = kExamples, s = kExamples + "/somatic", v = kExamples + "/sv";
        const std::string ref = "-r " + e + "/ref.fa ", sref = "-r " + s + "/ref.fa ", vref = "-r " + v + "/ref.fa ";
        const std::string reads = ref + "-i " + e + "/sample.bam ";
        const std::string pair = sref + "-i " + s + "/tumor.bam -i " + s + "/normal.bam ";
        const std::string ts = " --tumor_sample TUMOR --normal_sample NORMAL ";
        const std::string truth = e + "/truth.vcf.gz", calls = file("calls.vcf.gz");
        const std::string varcal = "--var_type SNP --resource_param truth,known=false,training=true,truth=true,"
                                   "prior=15.0 --annotation QD --annotation FS --annotation MQ --bad_lod_thresh 3 "
                                   "--tranches_file o.csv o.vcf.gz";
        const std::vector<std::string> vcf = {"o.vcf.gz"};
        const std::vector<std::string> vcm = {"o.variant_calling_summary_metrics", "o.variant_calling_detail_metrics"};
        using E = Expect;
        return {
            {"QualCal known sites", truth, reads + "--algo QualCal -k truth.vcf.gz o.table", {"o.table"}, E::kPlain,
             E::kPlain, E::kSkip},
            {"Realigner known sites", truth, reads + "--algo Realigner -k truth.vcf.gz o.bam", {"o.bam"}, E::kPlain,
             E::kPlain, E::kSkip},
            {"Devivazuzo --dbsnp", truth, reads + "--algo Devivazuzo --dbsnp truth.vcf.gz o.vcf.gz", vcf, E::kPlain,
             E::kPlain, E::kSkip},
            {"Genotyper --dbsnp", truth, reads + "--algo Genotyper --dbsnp truth.vcf.gz o.vcf.gz", vcf, E::kPlain,
             E::kPlain, E::kSkip},
            {"Halvane --dbsnp", truth, reads + "--algo Halvane --dbsnp truth.vcf.gz o.vcf.gz", vcf, E::kPlain,
             E::kPlain, E::kSkip},
            {"GVCFtyper --dbsnp", truth, ref + "--algo GVCFtyper --dbsnp truth.vcf.gz -v " + file("s1.g.vcf.gz") +
                                             " o.vcf.gz",
             vcf, E::kPlain, E::kPlain, E::kSkip},
            {"ZIdizodivova --dbsnp", truth,
             reads + "--algo ZIdizodivova --tumor_sample SAMPLE1 --dbsnp truth.vcf.gz o.vcf.gz", vcf, E::kPlain,
             E::kPlain, E::kSkip},
            {"Ostrel --dbsnp", truth, reads + "--algo Ostrel --tumor_sample SAMPLE1 --dbsnp truth.vcf.gz o.vcf.gz",
             vcf, E::kPlain, E::kPlain, E::kSkip},
            {"Devivazuzo --given", truth, reads + "--algo Devivazuzo --given truth.vcf.gz o.vcf.gz", vcf, E::kPlain,
             E::kPlain, E::kSkip},
            {"Halvane --given", truth, reads + "--algo Halvane --given truth.vcf.gz o.vcf.gz", vcf, E::kPlain,
             E::kPlain, E::kSkip},
            {"Genotyper --given", truth, reads + "--algo Genotyper --given truth.vcf.gz o.vcf.gz", vcf, E::kPlain,
             E::kPlain, E::kSkip},
            {"Ostrel --given", truth, reads + "--algo Ostrel --tumor_sample SAMPLE1 --given truth.vcf.gz o.vcf.gz",
             vcf, E::kPlain, E::kPlain, E::kSkip},
            {"SequenceArtifactMetricsAlgo --dbsnp", truth,
             reads + "--algo SequenceArtifactMetricsAlgo --dbsnp truth.vcf.gz o", {"o.pre_adapter_detail_metrics"},
             E::kPlain, E::kPlain, E::kSkip},
            {"GVCFtyper input", file("s1.g.vcf.gz"), ref + "--algo GVCFtyper -v s1.g.vcf.gz o.vcf.gz", vcf,
             E::kNoSample, E::kPlain, E::kSkip},
            {"GVCFtyper input, streamed", file("s1.g.vcf.gz"),
             ref + "--algo GVCFtyper --io_threads 2 -v s1.g.vcf.gz o.vcf.gz", vcf, E::kNoSample, E::kPlain,
             E::kSkip},
            {"ContaminationModel population", s + "/af.vcf.gz",
             pair + "--algo ContaminationModel -v af.vcf.gz" + ts + "o.tsv", {"o.tsv"}, E::kPlain, E::kPlain,
             E::kSkip},
            {"VUdizivodava2 --germline_vcf", s + "/af.vcf.gz",
             pair + "--algo VUdizivodava2" + ts + "--germline_vcf af.vcf.gz o.vcf.gz", vcf, E::kPlain, E::kPlain,
             E::kSkip},
            {"VUdizivodava2 --pon", s + "/pon.vcf.gz", pair + "--algo VUdizivodava2" + ts + "--pon pon.vcf.gz o.vcf.gz",
             vcf, E::kPlain, E::kPlain, E::kSkip},
            {"TNsnv --dbsnp", s + "/af.vcf.gz", pair + "--algo TNsnv" + ts + "--dbsnp af.vcf.gz o.vcf.gz", vcf,
             E::kPlain, E::kPlain, E::kSkip},
            {"TNsnv --cosmic", s + "/pon.vcf.gz", pair + "--algo TNsnv" + ts + "--cosmic pon.vcf.gz o.vcf.gz", vcf,
             E::kPlain, E::kPlain, E::kSkip},
            {"TNsnv --pon", s + "/pon.vcf.gz", pair + "--algo TNsnv" + ts + "--pon pon.vcf.gz o.vcf.gz", vcf,
             E::kPlain, E::kPlain, E::kSkip},
            {"ZIdizodivova --pon", s + "/pon.vcf.gz", pair + "--algo ZIdizodivova" + ts + "--pon pon.vcf.gz o.vcf.gz",
             vcf, E::kPlain, E::kPlain, E::kSkip},
            {"Ostrel --pon", s + "/pon.vcf.gz", pair + "--algo Ostrel" + ts + "--pon pon.vcf.gz o.vcf.gz", vcf,
             E::kPlain, E::kPlain, E::kSkip},
            {"TNfilter calls", file("som.vcf.gz"), sref + "--algo TNfilter -v som.vcf.gz" + ts + "o.vcf.gz", vcf,
             E::kNoSample, E::kTelomeresKept, E::kForeign},
            {"SVSolver breakends", file("bnd.vcf.gz"), vref + "--algo SVSolver -v bnd.vcf.gz --min_support 0 o.vcf.gz",
             vcf, E::kSitesTwin, E::kTelomeresKept, E::kForeign},
            {"DNAModelApply calls", file("calls.vcf.gz"),
             ref + "--algo DNAModelApply -m " + file("random.model") + " -v calls.vcf.gz o.vcf.gz", vcf, E::kNoSample,
             E::kTelomeresKept, E::kForeign},
            {"DNAModelApply calls, streamed", file("calls.vcf.gz"),
             "--algo DNAModelApply -m " + file("random.model") + " -v calls.vcf.gz o.vcf.gz", vcf, E::kNoSample,
             E::kTelomeresKept, E::kSkip},
            {"CollectVCMetrics dbSNP", truth, ref + "--algo CollectVCMetrics -v " + calls + " -d truth.vcf.gz o", vcm,
             E::kPlain, E::kPlain, E::kSkip},
            {"CollectVCMetrics calls", calls, ref + "--algo CollectVCMetrics -v calls.vcf.gz -d " + truth + " o", vcm,
             E::kNoSample, E::kPlain, E::kForeign},
            {"VariantEvaluator comp and dbSNP", truth,
             ref + "--algo VariantEvaluator --eval " + calls + " --comp truth.vcf.gz --dbsnp truth.vcf.gz o.txt",
             {"o.txt"}, E::kPlain, E::kPlain, E::kSkip},
            {"VariantEvaluator eval", calls,
             ref + "--algo VariantEvaluator --eval calls.vcf.gz --comp " + truth + " o.txt", {"o.txt"}, E::kRuns,
             E::kPlain, E::kSkip},
            {"VariantPhaser calls", calls, reads + "--algo VariantPhaser -v calls.vcf.gz o.vcf.gz", vcf, E::kNoSample,
             E::kTelomeresKept, E::kForeignWarned},
            {"ApplyVarCal calls", calls,
             ref + "--algo ApplyVarCal -v calls.vcf.gz --recal " + file("snp.recal.vcf.gz") + " --tranches_file " +
                 file("snp.csv") + " --sensitivity 99 o.vcf.gz",
             vcf, E::kSitesTwin, E::kTelomeresKept, E::kForeign},
            {"VarCal calls", calls, ref + "--algo VarCal -v calls.vcf.gz --resource " + truth + " " + varcal,
             {"o.vcf.gz", "o.csv"}, E::kPlain, E::kPlain, E::kSkip},
            {"VarCal resource", truth, ref + "--algo VarCal -v " + calls + " --resource truth.vcf.gz " + varcal,
             {"o.vcf.gz", "o.csv"}, E::kPlain, E::kPlain, E::kSkip},
            {"ContaminationAssessment genotypes", file("gts.vcf.gz"),
             sref + "-i " + s + "/tumor.bam --algo ContaminationAssessment --pop_vcf " + s +
                 "/pop_pairs.vcf.gz --genotype_vcf gts.vcf.gz o.txt",
             {"o.txt"}, E::kNoSample, E::kPlain, E::kSkip},
            {"ContaminationAssessment population", s + "/pop_pairs.vcf.gz",
             sref + "-i " + s + "/tumor.bam --algo ContaminationAssessment --pop_vcf pop_pairs.vcf.gz --genotype_vcf " +
                 file("gts.vcf.gz") + " o.txt",
             {"o.txt"}, E::kPlain, E::kPlain, E::kSkip},
        };
    }

    // Runs every row that takes the form on its plain and changed input;
    // the number of rows whose changed runs did not give what they must.
    static int runForm(Form form)
    {
        int failed = 0;
        for (const Row& row : rows()) {
            const Expect expect =
                form == Form::kSitesOnly ? row.sites : form == Form::kTelomere ? row.telomere : row.foreign;
            if (expect == Expect::kSkip) continue;
            SCOPED_TRACE(std::string(row.what) + ", " + formName(form));
            const std::string name = fs::path(row.input).filename();
            const fs::path plainDir = fs::path(dir_->path()) / "plain", changedDir = fs::path(dir_->path()) / "changed";
            fs::remove_all(plainDir);
            fs::create_directories(plainDir);
            fs::copy_file(row.input, plainDir / name);
            // The index, and the statistics a somatic call set comes with.
            for (const char* side : {".tbi", ".stats"})
                if (fs::exists(row.input + side)) fs::copy_file(row.input + side, plainDir / (name + side));
            // The plain input is also the fix a refusal names: the file with its samples.
            const drivershell::Shell plain = driverIn(plainDir, "-t 8 " + row.command);
            EXPECT_EQ(plain.status, 0) << plain.err;
            if (plain.status != 0) {
                ++failed;
                continue;
            }
            const Changed changed = change(run("bgzip -dc " + shq(row.input)), form);
            bool ok = true;
            for (int threads : {1, 8}) {
                SCOPED_TRACE("-t " + std::to_string(threads));
                fs::remove_all(changedDir);
                fs::create_directories(changedDir);
                const std::string input = changedDir / name;
                EXPECT_TRUE(writeIndexed(input, changed.text));
                if (fs::exists(row.input + ".stats")) fs::copy_file(row.input + ".stats", input + ".stats");
                const drivershell::Shell r = driverIn(changedDir, "-t " + std::to_string(threads) + " " + row.command);
                ok = check(expect, row, plainDir, changedDir, name, changed, r) && ok;
            }
            if (!ok) ++failed;
            fs::remove_all(changedDir);
            fs::remove_all(plainDir);
        }
        return failed;
    }

    static bool check(Expect expect, const Row& row, const fs::path& plainDir, const fs::path& changedDir,
                      const std::string& name, const Changed& changed, const drivershell::Shell& r)
    {
        const auto has = [&](const std::string& text) {
            EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
            return r.err.find(text) != std::string::npos;
        };
        bool ok = true;
        switch (expect) {
        case Expect::kNoSample:
        case Expect::kForeign:
            EXPECT_NE(r.status, 0) << r.err;
            ok = r.status != 0;
            ok = has(expect == Expect::kNoSample
                         ? name + " has no sample columns (a sites-only VCF)"
                         : "Contig chrZ from the vcf file " + name + " is not present in the reference") &&
                 ok;
            // A refused run leaves no output.
            for (const std::string& out : row.outputs) {
                EXPECT_FALSE(fs::exists(changedDir / out)) << out;
                ok = ok && !fs::exists(changedDir / out);
            }
            return ok;
        case Expect::kForeignWarned:
            EXPECT_EQ(r.status, 0) << r.err;
            return has("1 input records were not written") && r.status == 0;
        case Expect::kRuns:
            EXPECT_EQ(r.status, 0) << r.err;
            for (const std::string& out : row.outputs) ok = ok && fs::exists(changedDir / out);
            return ok && r.status == 0;
        default: break;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        ok = r.status == 0;
        for (const std::string& out : row.outputs) {
            std::string want = outputText(plainDir / out);
            const bool vcf = out.ends_with(".vcf.gz");
            if (vcf && expect == Expect::kSitesTwin) want = sitesOnly(want);
            if (vcf && expect == Expect::kTelomeresKept) want = withTelomeres(want, changed.telomeres);
            const std::string got = outputText(changedDir / out);
            EXPECT_EQ(firstDifference(want, got), "") << out;
            ok = ok && want == got;
            if (!vcf || expect != Expect::kTelomeresKept) continue;
            // The peers read the rows back, by region too.
            const std::string path = shq(changedDir / out);
            EXPECT_EQ(run("bcftools view -H " + path + " 2>/dev/null | wc -l"),
                      run("bgzip -dc " + path + " | grep -vc '^#'"));
            for (const std::string& row : changed.telomeres) {
                // A region of the first base finds the POS 0 row, through the
                // index and by a read of the whole file (bcftools' targets).
                const std::vector<std::string> f = fields(row);
                const std::string base = f[1] == "0" ? "1" : f[1];
                const std::string at = f[0] + ":" + base + "-" + base;
                const std::string found = run("tabix " + path + " " + at + " 2>/dev/null");
                EXPECT_NE(found.find(row + "\n"), std::string::npos) << at << "\n" << found;
                const std::string targets = run("bcftools view -H -t " + at + " " + path + " 2>/dev/null | cut -f1-5");
                EXPECT_NE(targets.find(join(f, '\t', 5) + "\n"), std::string::npos) << at << "\n" << targets;
                ok = ok && found.find(row + "\n") != std::string::npos &&
                     targets.find(join(f, '\t', 5) + "\n") != std::string::npos;
            }
        }
        return ok;
    }
};

TEST_F(VcfHeaderRows, SitesOnlyFilesReadAsTheirTwinsOrAreRefusedForTheirMissingSamples)
{
    EXPECT_EQ(runForm(Form::kSitesOnly), 0);
}

TEST_F(VcfHeaderRows, TelomereRowsAreLeftOutOfLookUpsAndWrittenAgainWhereTheyStand)
{
    EXPECT_EQ(runForm(Form::kTelomere), 0);
}

TEST_F(VcfHeaderRows, RewritersRefuseRowsOnAContigTheReferenceLacks)
{
    EXPECT_EQ(runForm(Form::kForeignContig), 0);
}

// Without samples no breakend has AD support, so the default --min_support
// leaves every one out: the run says so and names the option that pairs
// them, and that option does.
TEST_F(VcfHeaderRows, SitesOnlyBreakendsNameTheSupportThatPairsThem)
{
    const fs::path d = fs::path(dir_->path()) / "bnd_sites";
    fs::create_directories(d);
    ASSERT_TRUE(writeIndexed(d / "bnd.vcf.gz", sitesOnly(run("bgzip -dc " + shq(file("bnd.vcf.gz"))))));
    const std::string ref = "-r " + kExamples + "/sv/ref.fa ";
    const drivershell::Shell r = driverIn(d, ref + "--algo SVSolver -v bnd.vcf.gz o.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: SVSolver: bnd.vcf.gz has no sample columns, so no breakend has AD support: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("are below --min_support 2 and left out (--min_support 0 pairs them)\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(outputText(d / "o.vcf.gz").find("BNDOVL="), std::string::npos);
    const drivershell::Shell fixed = driverIn(d, ref + "--algo SVSolver -v bnd.vcf.gz --min_support 0 o.vcf.gz");
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(fixed.err.find("no breakend has AD support"), std::string::npos);
    EXPECT_NE(outputText(d / "o.vcf.gz").find("BNDOVL="), std::string::npos);
}

} // namespace
