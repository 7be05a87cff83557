// Paths and names from the command line in the header lines the driver
// writes. A reference, known sites and resources reached through names that
// hold a tab, a carriage return or a line feed go through every family that
// reads or names them: each output reads back whole in bcftools, samtools and
// the driver, and a VCF's "##reference" line is a file URL that decodes to
// the reference path. Sample names, read-group values and UMI tags that
// cannot stay on their line are refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DriverShell.h"
#include "ExampleDirFixture.h"
#include "TestUtil.h"
#include "algo/vmodel/VmodelFixtures.h"
#include "base/StringUtil.h"
#include "base/compat/StringFunctions.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

using drivershell::driver;
using testutil::lines;
using testutil::run;
using testutil::shq;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

struct Odd {
    const char* label;
    std::string text;
};

// Each byte alone, then all of them with the bytes a URL holds only encoded.
const Odd kOdd[] = {{"tab", "t\tb"}, {"cr", "c\rr"}, {"lf", "l\nf"}, {"mixed", "m x%41#?\t\r\n\"\\"}};

// The three bytes that end a field or a line, for the refusals.
const Odd kBreaks[] = {{"tab", "\t"}, {"cr", "\r"}, {"lf", "\n"}};

class HeaderLines : public ExampleDirTest {
protected:
    HeaderLines() : ExampleDirTest("pel_hdrlines") {}

    // A run that fails is reported and the checks of its outputs go on, so
    // that every case of a table is tried.
    static void runs(const std::string& args)
    {
        const drivershell::Shell s = driver(args);
        EXPECT_EQ(s.status, 0) << args << "\n" << s.err;
    }

    // The header of a VCF the driver wrote, read by bcftools and by the
    // driver, with every line in its place and the reference named by a file
    // URL of ref (none for a file without a reference).
    static void checkVcf(const std::string& path, const std::string& ref, bool sites = false)
    {
        SCOPED_TRACE(std::filesystem::path(path).filename().string());
        int status = -1;
        const std::string viewed = run("bcftools view -h " + shq(path) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << viewed;
        const std::vector<std::string> raw = lines(run("zcat " + shq(path) + " | sed '/^#CHROM/q'"));
        ASSERT_FALSE(raw.empty());
        EXPECT_EQ(raw.back().rfind("#CHROM\t", 0), 0u) << raw.back();
        int references = 0;
        for (size_t i = 0; i + 1 < raw.size(); ++i) {
            const std::string& l = raw[i];
            EXPECT_EQ(l.rfind("##", 0), 0u) << "a header line broken before " << quotedForMessage(l);
            EXPECT_EQ(l.find('\r'), std::string::npos) << quotedForMessage(l);
            if (l.rfind("##reference=", 0) != 0) continue;
            ++references;
            const std::string url = l.substr(12);
            ASSERT_EQ(url.rfind("file://", 0), 0u) << l;
            for (const unsigned char c : url) EXPECT_TRUE(c > ' ' && c < 0x7f) << quotedForMessage(l);
            EXPECT_EQ(percentDecode(url.substr(7)), ref) << l;
            EXPECT_NE(viewed.find("\n" + l + "\n"), std::string::npos) << "bcftools reads another line";
        }
        EXPECT_EQ(references, ref.empty() ? 0 : 1);
        if (sites) return; // the header reader wants sample columns
        VCFHeader header;
        VCFCache cache(path);
        EXPECT_TRUE(cache.readHeader(header));
        EXPECT_FALSE(header.getSamples().empty());
    }

    static void checkBam(const std::string& path, const std::string& ref)
    {
        SCOPED_TRACE(std::filesystem::path(path).filename().string());
        int status = -1;
        const std::string quick = run("samtools quickcheck " + shq(path) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << quick;
        const std::string header = run("samtools view -H --no-PG -T " + shq(ref) + " " + shq(path) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << header;
        for (const std::string& l : lines(header)) EXPECT_EQ(l[0], '@') << quotedForMessage(l);
    }
};

TEST_F(HeaderLines, ReferenceAndSitesThroughGermlineFamilies)
{
    ASSERT_TRUE(vmodeltest::makeKeys(dir_->path()));
    ASSERT_TRUE(vmodeltest::saveModel(file("m.model"), vmodeltest::document().dump()));
    for (const Odd& odd : kOdd) {
        SCOPED_TRACE(odd.label);
        const std::string ref = linked(odd.text, "ref.fa", {".fai"});
        const std::string sites = linked(odd.text, "truth.vcf.gz", {".tbi"});
        const auto out = [&](const std::string& name) { return file(std::string(odd.label) + "_" + name); };
        const std::string r = "-t 4 -r " + shq(ref);
        const std::string k = shq(sites);
        runs(r + " -i " + shq(kEx + "sample.bam") + " --algo QualCal -k " + k + " " + shq(out("recal.table")) +
             " --algo Devivazuzo -d " + k + " " + shq(out("calls.vcf.gz")) + " --algo Devivazuzo --emit_mode gvcf " +
             shq(out("g.vcf.gz")) + " --algo Genotyper " + shq(out("gt.vcf.gz")) + " --algo Halvane " +
             shq(out("hv.vcf.gz")) + " --algo Realigner -k " + k + " " + shq(out("realigned.bam")) +
             " --algo SequenceArtifactMetricsAlgo --dbsnp " + k + " " + shq(out("art")));
        const std::string calls = shq(out("calls.vcf.gz"));
        runs(r + " -i " + shq(kEx + "sample.bam") + " -q " + shq(out("recal.table")) + " --algo ReadWriter " +
             shq(out("recal.bam")) + " --algo VariantPhaser -v " + calls + " " + shq(out("phased.vcf.gz")) +
             " --algo CollectVCMetrics -v " + calls + " -d " + k + " " + shq(out("vc")));
        runs(r + " --algo VarCal -v " + calls + " --var_type SNP --resource " + k +
             " --resource_param truth,known=false,training=true,truth=true,prior=15.0"
             " --annotation QD --annotation FS --annotation MQ --bad_lod_thresh 3"
             " --tranches_file " +
             shq(out("snp.csv")) + " " + shq(out("snp.recal.vcf.gz")));
        runs(r + " --algo ApplyVarCal -v " + calls + " --recal " + shq(out("snp.recal.vcf.gz")) + " --tranches_file " +
             shq(out("snp.csv")) + " --sensitivity 99 " + shq(out("filtered.vcf.gz")) + " --algo GVCFtyper -v " +
             shq(out("g.vcf.gz")) + " " + shq(out("joint.vcf.gz")) + " --algo DNAModelApply -m " +
             shq(file("m.model")) + " -v " + calls + " " + shq(out("applied.vcf.gz")));
        for (const char* vcf : {"calls.vcf.gz", "g.vcf.gz", "gt.vcf.gz", "hv.vcf.gz", "phased.vcf.gz",
                                "filtered.vcf.gz", "joint.vcf.gz", "applied.vcf.gz"})
            checkVcf(out(vcf), ref);
        checkVcf(out("snp.recal.vcf.gz"), ref, true);
        checkBam(out("realigned.bam"), ref);
        checkBam(out("recal.bam"), ref);
    }
}

TEST_F(HeaderLines, ReferenceAndResourcesThroughSomaticFamilies)
{
    for (const Odd& odd : kOdd) {
        SCOPED_TRACE(odd.label);
        const std::string ref = linked(odd.text, "somatic/ref.fa", {".fai"});
        const std::string af = linked(odd.text, "somatic/af.vcf.gz", {".tbi"});
        const std::string pon = linked(odd.text, "somatic/pon.vcf.gz", {".tbi"});
        const auto out = [&](const std::string& name) { return file(std::string(odd.label) + "_" + name); };
        const std::string pair = " --tumor_sample TUMOR --normal_sample NORMAL ";
        runs("-t 4 -r " + shq(ref) + " --interval CHROMOSOME_I:1-40000 -i " + shq(kEx + "somatic/tumor.bam") + " -i " +
             shq(kEx + "somatic/normal.bam") + " --algo VUdizivodava2" + pair + "--germline_vcf " + shq(af) +
             " --pon " + shq(pon) + " " + shq(out("vud.vcf.gz")) + " --algo TNsnv" + pair + "--pon " + shq(pon) + " " +
             shq(out("tnsnv.vcf.gz")));
        runs("-t 4 -r " + shq(ref) + " --algo TNfilter -v " + shq(out("vud.vcf.gz")) + pair + shq(out("tnf.vcf.gz")));
        for (const char* vcf : {"vud.vcf.gz", "tnsnv.vcf.gz", "tnf.vcf.gz"}) checkVcf(out(vcf), ref);
        const std::string head = run("zcat " + shq(out("vud.vcf.gz")) + " | sed '/^#CHROM/q'");
        EXPECT_NE(head.find("\n##tumor_sample=TUMOR\n##normal_sample=NORMAL\n"), std::string::npos) << head;
    }
}

// A sample name given by option with a tab or line break names no sample
// of the reads or calls, and could not stand in a column line: refused,
// with no output left.
TEST_F(HeaderLines, SampleNamesThatCannotStandInAColumnAreRefused)
{
    const std::string germline = "-r " + shq(kEx + "ref.fa") + " -i " + shq(kEx + "sample.bam");
    const std::string s = kEx + "somatic/";
    const std::string somatic = "-r " + shq(s + "ref.fa") + " --interval CHROMOSOME_I:1-20000 -i " +
                                shq(s + "tumor.bam") + " -i " + shq(s + "normal.bam");
    const std::string sv =
        "-r " + shq(kEx + "sv/ref.fa") + " -i " + shq(kEx + "sv/tumor.bam") + " -i " + shq(kEx + "sv/normal.bam");
    testutil::writeFile(file("t.bed"), "chrA\t5000\t5500\tt1\n");
    const struct {
        std::string driverArgs, algo, before, option, said;
    } cases[] = {
        {germline, "Devivazuzo", "", "--sample", "is not in input"},
        {germline, "Genotyper", "", "--sample", "is not in input"},
        {germline, "Halvane", "", "--sample", "is not in input"},
        {germline, "EditCounterByAllele", "", "--sample", "is not in input"},
        {germline, "EditCounterByTarget", "--target_list " + shq(file("t.bed")), "--sample", "is not in input"},
        {somatic, "TNsnv", "--normal_sample NORMAL", "--tumor_sample", "is not present in the bam file"},
        {somatic, "TNsnv", "--tumor_sample TUMOR", "--normal_sample", "is not present in the bam file"},
        {somatic, "VUdizivodava2", "--normal_sample NORMAL", "--tumor_sample", "is not present in the bam file"},
        {somatic, "VUdizivodava2", "--tumor_sample TUMOR", "--normal_sample", "is not present in the bam file"},
        {somatic, "ZIdizodivova", "--normal_sample NORMAL", "--tumor_sample", "is not present in the bam file"},
        {somatic, "ZIdizodivova", "--tumor_sample TUMOR", "--normal_sample", "is not present in the bam file"},
        {somatic, "Ostrel", "--normal_sample NORMAL", "--tumor_sample", "is not present in the bam file"},
        {somatic, "Ostrel", "--tumor_sample TUMOR", "--normal_sample", "is not present in the bam file"},
        {somatic, "OrientationBias", "", "--tumor_sample", "sample name not found"},
        {somatic, "ContaminationModel",
         "-v " + shq(s + "af.vcf.gz") + " --normal_sample NORMAL --tumor_segments " + shq(file("segments.tsv")),
         "--tumor_sample", "Tumor sample name not found"},
        {somatic, "ContaminationModel",
         "-v " + shq(s + "af.vcf.gz") + " --tumor_sample TUMOR --tumor_segments " + shq(file("segments.tsv")),
         "--normal_sample", "Normal sample name not found"},
        {"-r " + shq(s + "ref.fa"), "TNfilter", "-v " + shq(s + "germline.vcf.gz") + " --normal_sample NORMAL",
         "--tumor_sample", "does not exist in the input vcf"},
        {sv, "ZUda", "--normal_sample NORMAL", "--tumor_sample", "unmatched sample name"},
    };
    for (const auto& c : cases) {
        for (const Odd& b : kBreaks) {
            SCOPED_TRACE(c.algo + " " + c.option + " " + b.label);
            const std::string output = file("refused_" + c.algo + ".out");
            const drivershell::Shell r = driver(c.driverArgs + " --algo " + c.algo + " " + c.before + " " + c.option +
                                                " " + shq("S" + b.text + "1") + " " + shq(output));
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(output));
        }
    }
    // Nothing but the bed file is left.
    EXPECT_EQ(drivershell::names(dir_->path()), std::vector<std::string>{"t.bed"});
}

// A read-group value with a line break is refused as the option is read:
// before the inputs are opened, with exit status 1 and the value on one
// line. Tabs, typed or real, and an escaped backslash pass.
TEST_F(HeaderLines, ReadGroupValuesKeepToTheirLine)
{
    const std::string ref = kEx + "ref.fa";
    const std::string in = kEx + "sample.L2.bam";
    const Odd refused[] = {
        {"typed backslash-n", "L2=ID:L2\\tSM:S2\\nLB:x"},
        {"real line feed", "L2=ID:L2\tSM:S2\nLB:x"},
        {"real carriage return", "L2=ID:L2\tSM:S2\rLB:x"},
        {"backslash and carriage return", "L2=ID:L2\\tSM:S2\\\r"},
        {"in the old ID", "L\n2=ID:L2\\tSM:S2"},
    };
    for (const auto& [label, value] : refused) {
        SCOPED_TRACE(label);
        const std::string said = "Error: replace_rg: Invalid option " + quotedForMessage(value) +
                                 ", a read-group value cannot hold a line break; separate its fields with \\t\n";
        const std::string out = file("rg.bam");
        const drivershell::Shell r = driver("-r " + shq(ref) + " --replace_rg " + shq(value) + " -i " + shq(in) +
                                            " --algo ReadWriter " + shq(out));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        // Refused before an input is looked at.
        const drivershell::Shell early = driver("-r " + shq(ref) + " --replace_rg " + shq(value) + " -i " +
                                                shq(file("missing.bam")) + " --algo ReadWriter " + shq(out));
        EXPECT_EQ(early.status, 1) << early.err;
        EXPECT_EQ(early.err.rfind(said, 0), 0u) << early.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    const struct {
        std::string value, rg;
    } accepted[] = {
        {"L2=ID:L2\\tSM:S2\\tLB:x", "@RG\tID:L2\tLB:x\tSM:S2"},
        {"L2=ID:L2\tSM:S2\tLB:x", "@RG\tID:L2\tLB:x\tSM:S2"},
        {"L2=ID:L2\\tSM:S2\\tDS:a\\\\nb", "@RG\tID:L2\tDS:a\\nb\tSM:S2"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(quotedForMessage(c.value));
        const std::string out = file("rg_ok.bam");
        std::filesystem::remove(out);
        runs("-r " + shq(ref) + " --replace_rg " + shq(c.value) + " -i " + shq(in) + " --algo ReadWriter " + shq(out));
        checkBam(out, ref);
        const std::string header = run("samtools view -H " + shq(out));
        EXPECT_NE(header.find("\n" + c.rg + "\n"), std::string::npos) << header;
    }
}

// The score file keeps the UMI options on one header line: a tag with a
// tab or line break is refused by the score pass.
TEST_F(HeaderLines, UmiTagsKeepToTheirLine)
{
    // Tabs and line breaks at either place, and what else SAM's tag syntax
    // ([A-Za-z][A-Za-z0-9]) refuses: no read can carry such a field.
    std::vector<std::string> tags;
    for (const Odd& b : kBreaks) {
        tags.push_back(b.text + "X");
        tags.push_back("X" + b.text);
    }
    for (const char* other : {"1X", "X-", "X ", " X", "_X", "X\xc3", "\xc3\xa9"}) tags.push_back(other);
    for (const char* option : {"--umi_tag", "--umi_group_size_tag"}) {
        for (const std::string& tag : tags) {
            SCOPED_TRACE(std::string(option) + " " + quotedForMessage(tag));
            const std::string out = file("umi_score.vcf.gz");
            const std::string umiTag = std::string(option) == "--umi_tag" ? "" : "--umi_tag XR ";
            const drivershell::Shell r = driver("-i " + shq(kEx + "umi.bam") + " --algo LocusCollector " + umiTag +
                                                option + " " + shq(tag) + " " + shq(out));
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("a tag of a letter, then a letter or digit, expected"), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
    // The syntax's edges pass.
    for (const char* tag : {"RX", "zz", "A0", "a9"}) {
        SCOPED_TRACE(tag);
        const drivershell::Shell r = driver("-i " + shq(kEx + "umi.bam") + " --algo LocusCollector --umi_tag " + tag +
                                            " " + shq(file("umi_score.vcf.gz")));
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// The bait set's name (its file's, without folder and extension) is one cell
// of the metrics row.
TEST_F(HeaderLines, BaitSetNameIsOneCell)
{
    testutil::writeFile(file("targets.bed"), "chrA\t10000\t12000\nchrB\t20000\t23000\n");
    for (const Odd& odd : kOdd) {
        SCOPED_TRACE(odd.label);
        const std::string baits = file(odd.text + "baits.bed");
        std::filesystem::copy_file(file("targets.bed"), baits);
        const std::string out = file(std::string(odd.label) + "_hs.txt");
        runs("-r " + shq(kEx + "ref.fa") + " -i " + shq(kEx + "sample.bam") + " --algo HsMetricAlgo --targets_list " +
             shq(file("targets.bed")) + " --baits_list " + shq(baits) + " " + shq(out));
        const std::vector<std::string> text = lines(testutil::readFile(out));
        if (text.size() < 3 || text[1].rfind("BAIT_SET\t", 0) != 0) {
            ADD_FAILURE() << "no metrics row in " << quotedForMessage(out);
            continue;
        }
        const auto cells = [](const std::string& l) { return std::count(l.begin(), l.end(), '\t'); };
        EXPECT_EQ(cells(text[2]), cells(text[1])) << quotedForMessage(text[2]);
        EXPECT_EQ(text[2].substr(0, text[2].find('\t')), onOneLine(odd.text + "baits")) << quotedForMessage(text[2]);
    }
}

} // namespace
