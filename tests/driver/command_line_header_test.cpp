// Arguments holding a tab, a carriage return, a line feed, a double quote
// and a backslash (in output and input names, option values and a
// --replace_rg given with real tabs), through every family of outputs that
// records its command line. Each output must read back whole in samtools,
// bcftools, Picard's validator and the driver, and hold the whole command
// line: in @PG CL on one line (a tab or line break as a blank, as samtools
// writes its own), in the VCF CommandLine value as typed, and on the first
// line of a metrics file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DriverShell.h"
#include "ExampleDirFixture.h"
#include "TestUtil.h"
#include "algo/vmodel/VmodelFixtures.h"
#include "base/StringUtil.h"
#include "readdata/io/MemoryIOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

using drivershell::driver;
using testutil::fields;
using testutil::lines;
using testutil::run;
using testutil::shq;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

// Every byte a header line may not hold bare, and the two that VCF quoting
// escapes.
const std::string kOdd = "t\tr\rn\nq\"b\\";

// A haplotype BAM holds reads without a read group; a VCF of sites has no
// sample columns.
enum class Kind { Bam, HapBam, Vcf, SitesVcf, Text };

struct Output {
    Kind kind;
    std::string path;
};

// One --algo group: its words, the algo name first, and the outputs that
// record its command line.
struct Group {
    std::vector<std::string> words;
    std::vector<Output> outputs;
};

// One driver run.
struct Pass {
    std::string ref;
    std::vector<std::string> driverWords; // after the program, before the first --algo
    std::vector<Group> groups;
};

std::string joined(const std::vector<std::string>& words)
{
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// What samtools does to a command line it puts in a header value.
std::string blanked(std::string s)
{
    for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return s;
}

// The ERROR and WARNING types of a Picard ValidateSamFile summary; "?" when
// it read nothing.
std::set<std::string> errorTypes(const std::string& summary)
{
    std::set<std::string> types;
    bool read = summary.find("No errors found") != std::string::npos;
    for (const std::string& l : lines(summary)) {
        if (l.rfind("ERROR:", 0) != 0 && l.rfind("WARNING:", 0) != 0) continue;
        types.insert(l.substr(0, l.find('\t')));
        read = true;
    }
    if (!read) types.insert("?");
    return types;
}

class CommandLineHeader : public ExampleDirTest {
protected:
    CommandLineHeader() : ExampleDirTest("pel_cmdline") {}

    // An output or input name holding text.
    std::string named(const std::string& text, const std::string& suffix) const { return file(text + suffix); }

    // A link named with text to an example BAM and its index.
    std::string linked(const std::string& text, const std::string& bam) const
    {
        return ExampleDirTest::linked(text + "_", bam, {".bai"});
    }

    static std::string typed(const Pass& r, const Group& g)
    {
        return std::string(PEL_DRIVER_PATH) + " " + joined(r.driverWords) + " --algo " + joined(g.words);
    }

    static void execute(const Pass& r)
    {
        std::string args;
        for (const std::string& w : r.driverWords) args += " " + shq(w);
        for (const Group& g : r.groups) {
            args += " --algo";
            for (const std::string& w : g.words) args += " " + shq(w);
        }
        const drivershell::Shell s = driver(args);
        ASSERT_EQ(s.status, 0) << s.err;
    }

    // Each output of the run read back, with its command line whole.
    void check(const Pass& r)
    {
        for (const Group& g : r.groups) {
            const std::string algo = g.words.front();
            const std::string line = typed(r, g);
            for (const Output& o : g.outputs) {
                SCOPED_TRACE(algo + " " + quotedForMessage(o.path));
                if (o.kind == Kind::Bam || o.kind == Kind::HapBam)
                    checkBam(r.ref, o.path, o.kind == Kind::HapBam, algo, blanked(line));
                if (o.kind == Kind::Vcf || o.kind == Kind::SitesVcf)
                    checkVcf(o.path, o.kind == Kind::SitesVcf, algo, line);
                if (o.kind == Kind::Text) {
                    const std::vector<std::string> text = lines(testutil::readFile(o.path));
                    ASSERT_FALSE(text.empty());
                    EXPECT_EQ(text.front(), "#PelorathCommandLine: " + blanked(line));
                }
            }
        }
    }

    void checkBam(const std::string& ref, const std::string& path, bool hap, const std::string& algo,
                  const std::string& cl)
    {
        int status = -1;
        const std::string quick = run("samtools quickcheck " + shq(path) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << quick;
        const std::string header = run("samtools view -H --no-PG -T " + shq(ref) + " " + shq(path) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << header;
        int ours = 0;
        for (const std::string& l : lines(header)) {
            if (l.rfind("@PG\t", 0) != 0 || l.find("\tPN:pelorath-" + algo + "\t") == std::string::npos) continue;
            ++ours;
            std::set<std::string> tags;
            for (const std::string& field : fields(l.substr(4))) {
                const std::string tag = field.substr(0, 2);
                EXPECT_TRUE(tags.insert(tag).second) << "repeated " << tag << " in " << l;
                EXPECT_TRUE(tag == "ID" || tag == "PN" || tag == "VN" || tag == "CL" || tag == "PP")
                    << "stray field " << field << " in " << l;
                if (tag == "CL") {
                    EXPECT_EQ(field.substr(3), cl);
                }
            }
            EXPECT_EQ(tags.count("CL"), 1u) << l;
        }
        EXPECT_GT(ours, 0) << header;
        const std::string copy =
            run("samtools view -b --no-PG -T " + shq(ref) + " -o /dev/null " + shq(path) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << copy;
        // The driver wants a read group for every read: one for the haplotypes.
        const std::string group = hap ? "--replace_rg '=ID:hap\\tSM:hap' " : "";
        const drivershell::Shell back =
            driver("-r " + shq(ref) + " " + group + "-i " + shq(path) + " --algo ReadWriter " + shq(file("back.bam")));
        EXPECT_EQ(back.status, 0) << back.err;
        bamPairs_.push_back(path);
    }

    static void checkVcf(const std::string& path, bool sites, const std::string& algo, const std::string& line)
    {
        int status = -1;
        const std::string viewed = run("bcftools view -h " + shq(path) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << viewed;
        EXPECT_NE(viewed.find("##PelorathCommandLine." + algo + "=<"), std::string::npos) << viewed;
        VCFHeader header;
        if (sites) {
            // The header reader wants sample columns: the file's own lines
            // with one added.
            const std::string text = run("zcat " + shq(path) + " | sed -n '/^#CHROM/{s/$/\\tFORMAT\\tS/;p;q};p'");
            MemoryIOHandle in(text.data(), text.size());
            ASSERT_TRUE(header.read(&in)) << text;
        } else {
            VCFCache cache(path);
            ASSERT_TRUE(cache.readHeader(header));
        }
        size_t cursor = 0;
        const VCFHeader::Entry* e = header.getEntry("PelorathCommandLine." + algo, nullptr, cursor);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value("CommandLine"), line);
    }

    // Picard's validator finds in each checked BAM or CRAM no error type
    // that the same output of the run with plain arguments lacks (the
    // haplotype BAMs have mate-field errors of their own).
    void comparePicard(const std::string& ref)
    {
        ASSERT_EQ(bamPairs_.size() % 2, 0u);
        const size_t n = bamPairs_.size() / 2;
        // The wrapper script passes its arguments on unquoted: plain names.
        std::vector<std::string> links;
        for (size_t i = 0; i < bamPairs_.size(); ++i) {
            const std::string ext = std::filesystem::path(bamPairs_[i]).extension();
            links.push_back(file("check" + std::to_string(checks_++) + ext));
            std::filesystem::create_symlink(bamPairs_[i], links.back());
        }
        std::string list;
        for (const std::string& l : links) list += l + "\n";
        testutil::writeFile(file("checks.txt"), list);
        ASSERT_EQ(run("command -v PicardCommandLine >/dev/null && echo found"), "found\n");
        run("xargs -P 4 -I{} sh -c 'PicardCommandLine ValidateSamFile I={} R=" + ref +
            " MODE=SUMMARY >{}.txt 2>/dev/null' < " + shq(file("checks.txt")));
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(quotedForMessage(bamPairs_[n + i]));
            const std::set<std::string> before = errorTypes(testutil::readFile(links[i] + ".txt"));
            const std::set<std::string> after = errorTypes(testutil::readFile(links[n + i] + ".txt"));
            EXPECT_EQ(before.count("?"), 0u) << "Picard read nothing of " << bamPairs_[i];
            for (const std::string& t : after) EXPECT_TRUE(before.count(t)) << t << " only with odd arguments";
        }
    }

    // Runs the cases twice, with plain and with odd arguments, checks the
    // outputs of both and compares what Picard finds in their BAMs.
    void runBoth(const std::function<Pass(const std::string&, bool)>& make)
    {
        bamPairs_.clear();
        const Pass plain = make("plain", false);
        ASSERT_NO_FATAL_FAILURE(execute(plain));
        check(plain);
        const Pass odd = make(kOdd, true);
        ASSERT_NO_FATAL_FAILURE(execute(odd));
        check(odd);
        comparePicard(odd.ref);
    }

    std::vector<std::string> bamPairs_; // the checked BAMs of runBoth, the plain run's first
    int checks_ = 0;                    // links made for Picard
};

TEST_F(CommandLineHeader, ReadsFamilies)
{
    const std::string ref = kEx + "ref.fa";
    runBoth([&](const std::string& t, bool odd) {
        // A real tab where the README types backslash-t: both split fields.
        const std::string rg = std::string("L2=ID:L2") + (odd ? "\t" : "\\t") + "SM:SAMPLE2\\tLB:lib\"2";
        const std::string in = linked(t, "sample.L2.bam");
        Pass r{ref, {"-r", ref, "--replace_rg", rg, "-i", in}, {}};
        const auto out = [&](const std::string& suffix) { return named(t, suffix); };
        r.groups = {
            {{"ReadWriter", out(".bam")}, {{Kind::Bam, out(".bam")}}},
            {{"ReadWriter", out(".cram")}, {{Kind::Bam, out(".cram")}}},
            {{"PolishSoftClip", out("_polished.bam")}, {{Kind::Bam, out("_polished.bam")}}},
            {{"Realigner", "-k", kEx + "truth.vcf.gz", out("_realigned.bam")}, {{Kind::Bam, out("_realigned.bam")}}},
            {{"Devivazuzo", "--emit_mode", "gvcf", "--bam_output", out("_dv.bam"), out("_dv.g.vcf.gz")},
             {{Kind::HapBam, out("_dv.bam")}, {Kind::Vcf, out("_dv.g.vcf.gz")}}},
            {{"Halvane", "--bam_output", out("_hv.bam"), out("_hv.vcf.gz")},
             {{Kind::HapBam, out("_hv.bam")}, {Kind::Vcf, out("_hv.vcf.gz")}}},
            {{"Genotyper", out("_gt.vcf.gz")}, {{Kind::Vcf, out("_gt.vcf.gz")}}},
            {{"AlignmentStat", out("_aln.txt")}, {{Kind::Text, out("_aln.txt")}}},
            {{"GCBias", "--summary", out("_gcs.txt"), out("_gc.txt")},
             {{Kind::Text, out("_gcs.txt")}, {Kind::Text, out("_gc.txt")}}},
            {{"WgsMetricsAlgo", out("_wgs.txt")}, {{Kind::Text, out("_wgs.txt")}}},
            {{"SequenceArtifactMetricsAlgo", "--dbsnp", kEx + "truth.vcf.gz", out("_art")},
             {{Kind::Text, out("_art.oxog_metrics")}, {Kind::Text, out("_art.bait_bias_detail_metrics")}}},
        };
        return r;
    });
}

TEST_F(CommandLineHeader, DedupAndSplitFamilies)
{
    const std::string ref = kEx + "ref.fa";
    const std::string score = file("score.vcf.gz");
    runBoth([&](const std::string& t, bool) {
        const std::string in = linked(t, "sample.L1.bam");
        const drivershell::Shell s = driver("-i " + shq(in) + " --algo LocusCollector " + shq(score));
        EXPECT_EQ(s.status, 0) << s.err;
        const auto out = [&](const std::string& suffix) { return named(t, suffix); };
        Pass r{ref, {"-r", ref, "-i", in}, {}};
        r.groups = {
            {{"Dedup", "--score_info", score, "--metrics", out("_dedup.txt"), out("_dedup.bam")},
             {{Kind::Bam, out("_dedup.bam")}, {Kind::Text, out("_dedup.txt")}}},
        };
        return r;
    });
    runBoth([&](const std::string& t, bool) {
        const std::string in = linked(t + "_rna", "rna.bam");
        const std::string out = named(t, "_split.bam");
        return Pass{ref,
                   {"-r", ref, "-i", in},
                   {{{"RNASplitReadsAtJunction", "--reassign_mapq", "255:60", out}, {{Kind::Bam, out}}}}};
    });
}

TEST_F(CommandLineHeader, VcfReadingFamilies)
{
    const std::string ref = kEx + "ref.fa";
    ASSERT_TRUE(vmodeltest::makeKeys(dir_->path()));
    ASSERT_TRUE(vmodeltest::saveModel(file("m.model"), vmodeltest::document().dump()));
    const std::string t = kOdd;
    const auto out = [&](const std::string& suffix) { return named(t, suffix); };
    const std::string calls = out("_calls.vcf.gz"), gvcf = out(".g.vcf.gz");
    const Pass callers{ref,
                      {"-r", ref, "-i", kEx + "sample.bam"},
                      {{{"Devivazuzo", calls}, {{Kind::Vcf, calls}}},
                       {{"Devivazuzo", "--emit_mode", "gvcf", gvcf}, {{Kind::Vcf, gvcf}}}}};
    ASSERT_NO_FATAL_FAILURE(execute(callers));
    check(callers);

    const std::vector<Pass> runs = {
        {ref,
         {"-r", ref},
         {{{"VarCal", "-v", calls, "--var_type", "SNP", "--resource", kEx + "truth.vcf.gz", "--resource_param",
            "truth,known=false,training=true,truth=true,prior=15.0", "--annotation", "QD", "--annotation", "FS",
            "--annotation", "MQ", "--bad_lod_thresh", "3", "--tranches_file", out("_snp.csv"), out("_snp.recal.vcf.gz")},
           {{Kind::SitesVcf, out("_snp.recal.vcf.gz")}}}}},
        {ref,
         {"-r", ref},
         {{{"ApplyVarCal", "-v", calls, "--recal", out("_snp.recal.vcf.gz"), "--tranches_file", out("_snp.csv"),
            "--sensitivity", "99", out("_filtered.vcf.gz")},
           {{Kind::Vcf, out("_filtered.vcf.gz")}}},
          {{"GVCFtyper", "-v", gvcf, out("_joint.vcf.gz")}, {{Kind::Vcf, out("_joint.vcf.gz")}}},
          {{"DNAModelApply", "-m", file("m.model"), "-v", calls, out("_applied.vcf.gz")},
           {{Kind::Vcf, out("_applied.vcf.gz")}}}}},
        {ref,
         {"-r", ref, "-i", kEx + "sample.bam"},
         {{{"VariantPhaser", "-v", calls, out("_phased.vcf.gz")}, {{Kind::Vcf, out("_phased.vcf.gz")}}},
          {{"CollectVCMetrics", "-v", calls, "-d", kEx + "truth.vcf.gz", out("_vc")},
           {{Kind::Text, out("_vc.variant_calling_summary_metrics")},
            {Kind::Text, out("_vc.variant_calling_detail_metrics")}}}}},
    };
    for (const Pass& r : runs) {
        SCOPED_TRACE(r.groups.front().words.front());
        ASSERT_NO_FATAL_FAILURE(execute(r));
        check(r);
    }
}

TEST_F(CommandLineHeader, SomaticFamilies)
{
    const std::string s = kEx + "somatic/";
    const std::string ref = s + "ref.fa";
    runBoth([&](const std::string& t, bool) {
        const auto out = [&](const std::string& suffix) { return named(t, suffix); };
        const std::vector<std::string> pair = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
        const auto words = [&](const char* algo, std::vector<std::string> rest) {
            std::vector<std::string> w = {algo};
            w.insert(w.end(), pair.begin(), pair.end());
            w.insert(w.end(), rest.begin(), rest.end());
            return w;
        };
        return Pass{ref,
                   {"-r", ref, "--interval", "CHROMOSOME_I:1-40000", "-i", s + "tumor.bam", "-i", s + "normal.bam"},
                   {{words("ZIdizodivova", {"--bam_output", out("_zid.bam"), out("_zid.vcf.gz")}),
                     {{Kind::HapBam, out("_zid.bam")}, {Kind::Vcf, out("_zid.vcf.gz")}}},
                    {words("VUdizivodava2", {"--bam_output", out("_vud.bam"), out("_vud.vcf.gz")}),
                     {{Kind::HapBam, out("_vud.bam")}, {Kind::Vcf, out("_vud.vcf.gz")}}},
                    {words("Ostrel", {"--disable_detector", "sv", "--bam_output", out("_ost.bam"), out("_ost.vcf.gz")}),
                     {{Kind::HapBam, out("_ost.bam")}, {Kind::Vcf, out("_ost.vcf.gz")}}},
                    {words("TNsnv", {out("_tnsnv.vcf.gz")}), {{Kind::Vcf, out("_tnsnv.vcf.gz")}}}}};
    });
    const std::string t = kOdd;
    const Pass filter{ref,
                     {"-r", ref},
                     {{{"TNfilter", "-v", named(t, "_vud.vcf.gz"), "--tumor_sample", "TUMOR", "--normal_sample",
                        "NORMAL", named(t, "_tnf.vcf.gz")},
                       {{Kind::Vcf, named(t, "_tnf.vcf.gz")}}}}};
    ASSERT_NO_FATAL_FAILURE(execute(filter));
    check(filter);
}

TEST_F(CommandLineHeader, LongReadFamily)
{
    const std::string l = kEx + "longread/";
    const std::string ref = l + "ref.fa";
    ASSERT_TRUE(vmodeltest::makeKeys(dir_->path()));
    testutil::writeFile(file("dummy.json"), R"({"model_id": "keep_all", "train_data": "", "valid_data": ""})");
    const drivershell::Shell m =
        driver("-r " + shq(ref) + " --algo DiveZadaRE --train_param " + shq(file("dummy.json")) + " " +
               shq(file("keep.model")));
    ASSERT_EQ(m.status, 0) << m.err;
    runBoth([&](const std::string& t, bool) {
        const std::string hap = named(t, "_hap.bam"), svs = named(t, "_svs.vcf.gz");
        return Pass{ref,
                   {"-r", ref, "-i", l + "reads.bam"},
                   {{{"DiveZadaRE", "--model", file("keep.model"), "--bam_output", hap, svs},
                     {{Kind::HapBam, hap}, {Kind::Vcf, svs}}}}};
    });
}

TEST(CommandLineHeaderValue, QuotedVcfValueKeepsToItsLine)
{
    // Each byte that would end the value or the line, alone and among others.
    const std::string texts[] = {"\t", "\r", "\n", "a\nb", "x\\ny", "\\\n", "\"\t\"", kOdd};
    for (const std::string& text : texts) {
        const std::string q = VCFHeader::quote(text);
        EXPECT_EQ(q.find_first_of("\t\r\n"), std::string::npos) << q;
        VCFHeader::Entry e;
        e.attrs.push_back("CommandLine=" + q);
        EXPECT_EQ(e.value("CommandLine"), text) << q;
    }
}

} // namespace
