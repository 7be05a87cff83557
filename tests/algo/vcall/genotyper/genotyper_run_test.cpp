// Whole runs of the Genotyper through the driver binary: the example data
// (planted SNPs, thread and shard independence, sharded pieces merged back,
// the header against its golden file, the field's tools), option and input
// errors, the sample, ploidy, dbSNP and given-alleles options, and small
// made-up pileups for the edge rules of the SNP evidence.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

// PEL_SOURCE_DIR has to be supplied by the build. kRef and kBam are built from kSrc when the
// program starts, so kSrc must stay above them: globals of one source file are initialized in the
// order they are written.
const std::string kSrc = PEL_SOURCE_DIR;
const std::string kRef = kSrc + "/examples/ref.fa";
const std::string kBam = kSrc + "/examples/sample.bam";

// F_OK asks only whether the path is there, not whether it can be read. A path inside a directory
// that cannot be searched also counts as absent.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

struct Outcome {
    int status;
    std::string err;
};

Outcome driver(const std::string& args)
{
    int st;
    // The order of the redirections matters. Standard error is first pointed at the stream that
    // run() captures, and only then is standard output thrown away. The other way round, both
    // would go to /dev/null and the message checks would have nothing to search.
    std::string err = run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
    return Outcome{st, err};
}

std::string text(const std::string& path)
{
    // The choice goes by the name, not by the content, so tests can compare a compressed output
    // with a plain one. The length test comes first because substr throws when its start lies past
    // the end, as it would for a name shorter than three characters.
    return path.size() > 3 && path.substr(path.size() - 3) == ".gz" ? run("bgzip -dc " + shq(path))
                                                                      : testutil::readFile(path);
}

std::vector<std::string> lines(const std::string& t)
{
    // A newline at the very end adds no empty element, while an empty line in the middle is kept:
    // "a\n\nb\n" gives "a", "" and "b". A last line without its newline is still returned.
    std::vector<std::string> v;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Everything but the command-line entry, which names the output and the time.
std::string body(const std::string& path)
{
    // The result holds the other header rows as well as the records, so comparing two bodies also
    // compares headers. Searching backwards from position 0 can only match at the start of the
    // line, which makes rfind a prefix test.
    std::string out;
    for (const std::string& l : lines(text(path)))
        if (l.rfind("##PelorathCommandLine.", 0) != 0) out += l + "\n";
    return out;
}

std::vector<std::vector<std::string>> records(const std::string& path)
{
    // Fields stay in VCF column order, and the tests index them directly: 0 CHROM, 1 POS, 2 ID, 3
    // REF, 4 ALT, 5 QUAL, 7 INFO, 8 FORMAT, then one field per sample from 9 on.
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : lines(text(path))) {
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
        out.push_back(f);
    }
    return out;
}

// A FORMAT value of one sample column (9 = first sample).
std::string sampleField(const std::vector<std::string>& rec, const std::string& key, size_t column = 9)
{
    // FORMAT names the keys once and each sample column lists values in the same order, so a value
    // is found by its index. With "GT:AD" and "0/1:3,7", key AD gives "3,7". The record must have
    // at least column + 1 fields, since neither access is range checked.
    std::vector<std::string> keys, values;
    std::istringstream k(rec[8]), v(rec[column]);
    for (std::string x; std::getline(k, x, ':');) keys.push_back(x);
    for (std::string x; std::getline(v, x, ':');) values.push_back(x);
    // VCF lets a sample column drop trailing values, so the loop ends at the shorter list. A key
    // that is not in FORMAT and a value that was dropped both come back as "".
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
        if (keys[i] == key) return values[i];
    return "";
}

void checkWithTools(const std::string& out)
{
    int st;
    // Comparing standard error with the empty string makes a mere warning from bcftools fail the
    // test, even when its exit status is 0.
    EXPECT_EQ(run("bcftools view " + shq(out) + " 2>&1 >/dev/null", &st), "");
    EXPECT_EQ(st, 0);
    // The last letter tells .vcf.gz from .vcf, and with it which index has to lie beside the
    // output: .tbi for the compressed form, .idx for the plain one. The path must not be empty.
    if (out.back() == 'z') {
        run("bgzip -t " + shq(out), &st);
        EXPECT_EQ(st, 0);
        EXPECT_TRUE(exists(out + ".tbi"));
        // A region query makes bcftools load the index, so this finds a .tbi that exists but
        // cannot be used. Only the status counts; a region without records passes.
        run("bcftools view -H -r chrB " + shq(out) + " >/dev/null 2>&1", &st);
        EXPECT_EQ(st, 0);
    } else {
        EXPECT_TRUE(exists(out + ".idx"));
    }
}

std::string run1(const TempDir& d, const std::string& name, const std::string& args)
{
    const std::string out = d.file(name);
    // The output path goes last, so args has to end inside the algorithm's own options.
    const Outcome o = driver(args + " " + shq(out));
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns a string. After a failed run the path is still returned and the caller
    // goes on with it.
    EXPECT_EQ(o.status, 0) << o.err;
    return out;
}

TEST(GenotyperRun, ExampleData)
{
    TempDir d("gt_examples");
    const std::string job = d.file("job");
    // The driver gets this directory through --temp_dir. It is made here, empty, and nothing else
    // in the test writes to it, so whatever is found in it after the runs must come from them.
    std::filesystem::create_directory(job);
    const std::string base = "-r " + shq(kRef) + " -i " + shq(kBam) + " --temp_dir " + shq(job);
    const std::string one = run1(d, "t1.vcf.gz", "-t 1 " + base + " --algo Genotyper");
    checkWithTools(one);

    // The header, with the time and command line masked.
    std::string header;
    // The header ends at the first line without '#', so the records are left out of the golden
    // comparison. The three replacements hide what differs between runs and checkouts: the date,
    // the command line and the directory in front of examples/.
    for (const std::string& l : lines(text(one))) {
        if (l.rfind("#", 0) != 0) break;
        std::string m = std::regex_replace(l, std::regex("Date=\"[^\"]*\""), "Date=\"DATE\"");
        m = std::regex_replace(m, std::regex("CommandLine=\"[^\"]*\""), "CommandLine=\"CMD\"");
        m = std::regex_replace(m, std::regex("file://.*examples/"), "file://EXAMPLES/");
        header += m + "\n";
    }
    EXPECT_EQ(header, testutil::readFile(kSrc + "/tests/algo/vcall/genotyper/data/genotyper_header.vcf"));

    // Every planted SNP with its genotype.
    std::map<std::string, std::string> called;
    // The key holds contig, position and both alleles, such as "chrA:5210:C>T", so a call at the
    // right place with the wrong allele is not found later.
    for (const auto& r : records(one)) called[r[0] + ":" + r[1] + ":" + r[3] + ">" + r[4]] = sampleField(r, "GT");
    int snps = 0;
    for (const auto& t : records(kSrc + "/examples/truth.vcf.gz")) {
        // Only single-base substitutions are compared. The length test on ALT also skips records
        // with several alternatives, since "G,T" is three characters long.
        if (t[3].size() != 1 || t[4].size() != 1) continue;
        ++snps;
        std::string gt = sampleField(t, "GT");
        // The truth set is phased and the Genotyper's calls are not, so "0|1" has to become "0/1"
        // before the strings can be equal. Only the separator changes; the allele order is kept.
        std::replace(gt.begin(), gt.end(), '|', '/');
        const auto it = called.find(t[0] + ":" + t[1] + ":" + t[3] + ">" + t[4]);
        // ASSERT stops the test here because the next line dereferences the iterator.
        ASSERT_NE(it, called.end()) << t[0] << ":" << t[1];
        EXPECT_EQ(it->second, gt) << t[0] << ":" << t[1];
    }
    // The two counts work together. Each of the 22 truth SNPs was found among the calls, so
    // exactly 22 distinct calls means that no extra variant was reported.
    EXPECT_EQ(snps, 22);
    EXPECT_EQ(called.size(), 22u);

    // Thread count, shard and window sizes change nothing.
    const std::string want = body(one);
    // The number gives each run a file of its own: t0.vcf, t1.vcf and t2.vcf. These are plain
    // files, while the run they are compared with was compressed, so the loop also checks that
    // both forms carry the same text.
    int n = 0;
    for (const std::string& args : {std::string("-t 8"), std::string("-t 8 --traverse_param 10000/1000"),
                                    std::string("-t 3 --traverse_param 1000/100")}) {
        SCOPED_TRACE(args);
        const std::string out = run1(d, 't' + std::to_string(n++) + ".vcf", args + " " + base +
                                                                                           " --algo Genotyper");
        EXPECT_EQ(body(out), want);
        checkWithTools(out);
    }
    // The job directory holds no leftover parts.
    EXPECT_TRUE(std::filesystem::is_empty(job));

    // Pieces of --shard runs merged by path give the same records.
    const std::vector<std::string> regions = {"--shard chrA:1-70000", "--shard chrA:70001-200000 --shard chrB:1-30011",
                                              "--shard chrB:30012-100000"};
    // The regions meet without gap or overlap (70000 and 70001, 30011 and 30012), so a record lost
    // or written twice at a cut would show in the merged file. The second piece also runs across
    // the change from chrA to chrB.
    std::string pieces;
    for (size_t i = 0; i < regions.size(); ++i) {
        const std::string piece = run1(d, "piece" + std::to_string(i) + ".vcf.gz",
                                       "-t 4 --traverse_param 7000/1000 " + base + " " + regions[i] +
                                           " --algo Genotyper");
        pieces += ' ' + shq(piece);
    }
    // After --merge comes the merged file and then the pieces in genome order; each piece already
    // brings its own leading space.
    const Outcome m = driver("--algo Genotyper --merge " + shq(d.file("merged.vcf.gz")) + pieces);
    ASSERT_EQ(m.status, 0) << m.err;
    // Only the records are compared, not the header rows.
    EXPECT_EQ(records(d.file("merged.vcf.gz")), records(one));
    checkWithTools(d.file("merged.vcf.gz"));
}

// Shard parts beside the output (no job directory) are new files of their
// own: files named like an output with a shard or engine number survive.
TEST(GenotyperRun, PartsNeverTakeUserFiles)
{
    TempDir d("gt_parts");
    const std::vector<std::string> users = {"out.vcf.gz_0", "out.vcf.gz_1", "out_0.vcf.gz", "out_1.vcf.gz",
                                            "out.vcf_0.gz", "out.vcf.gz.0"};
    // The files must exist before the run, so that a part written under one of these names would
    // overwrite or remove a user's file and be noticed below.
    for (const std::string& u : users) testutil::writeFile(d.file(u), "user data\n");
    const std::string out = run1(d, "out.vcf.gz", "-t 4 --traverse_param 20000/5000 -r " + shq(kRef) + " -i " +
                                                      shq(kBam) + " --algo Genotyper");
    EXPECT_EQ(records(out).size(), 22u);
    // The count catches leftovers that the content check cannot see: six user files, the output
    // and its index make eight, and one forgotten part would make nine.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(d.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, users.size() + 2); // the output and its index
    for (const std::string& u : users) EXPECT_EQ(testutil::readFile(d.file(u)), "user data\n") << u;
}

// The multinomial genotype model: every planted SNP with its genotype,
// QUALs of its own, and the same bytes at any thread count and shard size.
TEST(GenotyperRun, MultinomialModel)
{
    TempDir d("gt_multinomial");
    const std::string base = "-r " + shq(kRef) + " -i " + shq(kBam);
    // No --genotype_model is given here, so this run uses the default model and serves as the
    // comparison for the multinomial one.
    const std::string exact = run1(d, "exact.vcf.gz", "-t 4 " + base + " --algo Genotyper");
    const std::string one =
        run1(d, "t1.vcf.gz", "-t 1 " + base + " --algo Genotyper --genotype_model multinomial");
    checkWithTools(one);
    std::map<std::string, std::string> called;
    for (const auto& r : records(one)) called[r[0] + ":" + r[1] + ":" + r[3] + ">" + r[4]] = sampleField(r, "GT");
    int snps = 0;
    for (const auto& t : records(kSrc + "/examples/truth.vcf.gz")) {
        if (t[3].size() != 1 || t[4].size() != 1) continue;
        ++snps;
        std::string gt = sampleField(t, "GT");
        std::replace(gt.begin(), gt.end(), '|', '/');
        const auto it = called.find(t[0] + ":" + t[1] + ":" + t[3] + ">" + t[4]);
        ASSERT_NE(it, called.end()) << t[0] << ":" << t[1];
        EXPECT_EQ(it->second, gt) << t[0] << ":" << t[1];
    }
    EXPECT_EQ(snps, 22);
    EXPECT_EQ(called.size(), 22u);
    // Same sites as the exact model, scored by the other model.
    const auto a = records(one), b = records(exact);
    // The loop indexes both lists with one counter, so unequal lengths have to end the test first.
    ASSERT_EQ(a.size(), b.size());
    int sameQual = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i][1], b[i][1]);
        // The comparison adds 1 for each record whose QUAL text is the same in both runs.
        sameQual += a[i][5] == b[i][5];
    }
    // At least one QUAL must differ. Otherwise the option could be accepted and ignored, and the
    // other checks of this test would still pass.
    EXPECT_LT(sameQual, static_cast<int>(a.size()));

    const std::string eight = run1(d, "t8.vcf.gz", "-t 8 --traverse_param 10000/1000 " + base +
                                                       " --algo Genotyper --genotype_model multinomial");
    EXPECT_EQ(body(eight), body(one));
}

TEST(GenotyperRun, OptionErrors)
{
    TempDir d("gt_options");
    // The cases below share this path, and it is never created beforehand. That lets each refused
    // run be checked for leaving neither an output nor an index.
    const std::string out = d.file("out.vcf.gz");
    const std::string inputs = "-r " + shq(kRef) + " -i " + shq(kBam);
    // One bad option with the texts that must appear in the error output. Values such as 1x and 3O
    // (with a letter O) begin with a valid number, so they check that trailing characters are
    // refused. A message ending in a newline also fixes where the reported name ends.
    struct Case {
        std::string args;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"--var_type mnp", {"Genotyper: unknown variant type mnp"}},
        {"--genotype_model exact", {"Genotyper: unknown genotype model exact"}},
        {"--emit_mode gvcf", {"Genotyper: unknown emit mode gvcf"}},
        {"--ploidy 0", {"Genotyper: invalid ploidy 0"}},
        {"--ploidy 1x", {"Genotyper: invalid ploidy 1x"}},
        {"--ploidy 65", {"Genotyper: invalid ploidy 65"}},
        {"--min_base_qual 256", {"Genotyper: invalid min_base_qual 256"}},
        {"--cap_base_qual 2", {"Genotyper: invalid cap_base_qual 2"}},
        {"--call_conf 3O", {"Genotyper: invalid call_conf 3O"}},
        {"--emit_conf ''", {"Genotyper: invalid emit_conf "}},
        {"--phmm_param indelGOP", {"Genotyper: invalid phmm_param format indelGOP"}},
        {"--phmm_param indelGOP=40x", {"Genotyper: invalid phmm_param format indelGOP=40x"}},
        {"--phmm_param indelGOP=40 --phmm_param indelGCP=300",
         {"Genotyper: invalid phmm_param settings indelGOP=40,indelGCP=300"}},
        {"--phmm_param indelGOP=40,foo=3",
         {"Genotyper: invalid phmm_param settings indelGOP=40,foo=3: unknown key foo"}},
        {"--phmm_param mapQualCap=50",
         {"Genotyper: invalid phmm_param settings mapQualCap=50: unknown key mapQualCap"}},
        {"--sample NOPE", {"Genotyper: sample name NOPE is not in input\n", "Genotyper: invalid sample list"}},
        {"--sample SAMPLE1,SAMPLE1", {"Genotyper: sample name SAMPLE1 is already specified\n"}},
        {"--annotation FOO,!BAR", {"Genotyper: unknown annotation FOO\n", "Genotyper: unknown annotation BAR\n",
                                   "Genotyper: unknown annotations"}},
        {"--bogus 1", {"Genotyper: unknown option"}},
        {"--read_flag_mask drop=nosuchflag", {"nosuchflag"}},
        {"--dbsnp " + shq(d.file("missing.vcf.gz")), {"missing.vcf.gz"}},
        {"--given " + shq(d.file("missing.vcf.gz")), {"missing.vcf.gz"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The inputs stand before --algo and the option under test after it, so it is read as the
        // Genotyper's option and not as the driver's.
        const Outcome o = driver(inputs + " --algo Genotyper " + c.args + " " + shq(out));
        // A missing dbSNP file is found when the output is about to open, a
        // refusal all the same.
        EXPECT_EQ(o.status, 1) << o.err;
        for (const std::string& m : c.messages) EXPECT_NE(o.err.find(m), std::string::npos) << o.err;
        EXPECT_FALSE(exists(out));
        EXPECT_FALSE(exists(out + ".tbi"));
    }
    // These cases carry their whole command line, because what they test is a missing or surplus
    // input or output, which the loop above would have filled in.
    struct Bare {
        std::string args;
        std::string message;
    };
    const std::vector<Bare> bare = {
        {inputs + " --algo Genotyper", "Genotyper: missing output file"},
        {inputs + " --algo Genotyper a.vcf b.vcf", "Genotyper: extra argument after output"},
        {"-r " + shq(kRef) + " --algo Genotyper " + shq(out), "Genotyper: Missing bam input"},
        {"--algo Genotyper " + shq(out), "Genotyper: Missing reference and bam input"},
        {inputs + " --algo Genotyper --merge " + shq(out) + " x.vcf.gz",
         "Genotyper: --merge must not have input reference or bam files"},
        {"--algo Genotyper --merge " + shq(out), "Genotyper: no partial files for merge"},
    };
    for (const Bare& c : bare) {
        const Outcome o = driver(c.args);
        EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
    // Accepted values, in any letter case.
    const Outcome ok = driver(inputs + " --interval chrB:1-1000 --algo Genotyper --var_type SNP --emit_mode Confident"
                                       " --phmm_param indelGOP=40,indelGCP=12 --min_base_qual 0 --cap_base_qual 0 " +
                              shq(out));
    // This is the first run of the test that may create the output; the runs after it write to the
    // same path again. The short interval keeps them quick.
    EXPECT_EQ(ok.status, 0) << ok.err;
    for (const char* type : {"Indel", "all", "BOTH"}) {
        const Outcome o = driver(inputs + " --interval chrB:1-1000 --algo Genotyper --var_type " + type + " " + shq(out));
        EXPECT_EQ(o.status, 0) << type << "\n" << o.err;
    }
}

TEST(GenotyperRun, BadInputsLeaveNoOutput)
{
    TempDir d("gt_inputs");
    int st;
    // No read groups.
    run("samtools view -h " + shq(kBam) + " | grep -v '^@RG' | sed 's/\\tRG:Z:[^\\t]*//' | samtools view -b -o " +
            shq(d.file("norg.bam")) + " - && samtools index " + shq(d.file("norg.bam")),
        &st);
    ASSERT_EQ(st, 0);
    // A reference whose contigs differ.
    run("head -c 20000 " + shq(kRef) + " > " + shq(d.file("small.fa")) + " && samtools faidx " + shq(d.file("small.fa")),
        &st);
    ASSERT_EQ(st, 0);
    // Damage in the middle of the reads.
    std::string bam = testutil::readFile(kBam);
    // The damaged copy keeps its length: 300 bytes from the middle on are overwritten with zeros,
    // none are removed.
    std::fill(bam.begin() + static_cast<long>(bam.size() / 2), bam.begin() + static_cast<long>(bam.size() / 2 + 300),
              '\0');
    testutil::writeFile(d.file("bad.bam"), bam);
    // The index of the sound file still fits the copy, because no byte moved. The run therefore
    // gets past opening the input and has to notice the damage while reading.
    std::filesystem::copy_file(kBam + ".bai", d.file("bad.bam.bai"));
    testutil::writeFile(d.file("empty.bed"), "");

    const std::string out = d.file("out.vcf.gz");
    struct Case {
        std::string args, message;
    };
    const std::vector<Case> cases = {
        {"-r " + shq(kRef) + " -i " + shq(d.file("norg.bam")), "no readgroup"},
        {"-r " + shq(d.file("small.fa")) + " -i " + shq(kBam), "different size"},
        {"-r " + shq(kRef) + " -i " + shq(kBam) + " --interval chrA:500-400", "chrA:500-400"},
        {"-t 4 -r " + shq(kRef) + " -i " + shq(d.file("bad.bam")), "bad.bam"},
    };
    // A failed run leaves an earlier output as it was and no index.
    testutil::writeFile(out, "an earlier output\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The cases share one output path that already holds text, so a run that opened or emptied
        // it before failing would show in the comparison below.
        const Outcome o = driver(c.args + " --algo Genotyper " + shq(out));
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(testutil::readFile(out), "an earlier output\n");
        EXPECT_FALSE(exists(out + ".tbi"));
    }
    // No other file in the directory may have "out" in its name, which finds temporary parts
    // whatever their suffix. The input files made above are named to avoid those letters, and a
    // new one has to do the same.
    for (const auto& e : std::filesystem::directory_iterator(d.path()))
        EXPECT_TRUE(e.path().filename() == "out.vcf.gz" || e.path().filename().string().find("out") == std::string::npos)
            << e.path();
    // The old text is removed so that the checks below can only be met by a file which the next
    // run wrote.
    std::filesystem::remove(out);

    // An interval list selecting no bases: a VCF with its header only.
    const Outcome o = driver("-r " + shq(kRef) + " -i " + shq(kBam) + " --interval " + shq(d.file("empty.bed")) +
                             " --algo Genotyper " + shq(out));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(records(out).empty());
    checkWithTools(out);
}

TEST(GenotyperRun, SamplesPloidyAndDbsnp)
{
    TempDir d("gt_samples");
    int st;
    // The second half of the example data gets a new header in which its sample is called SAMPLE2.
    // The reads themselves are not edited. The reheadered file needs an index of its own.
    const std::string l2 = d.file("l2.bam");
    run("samtools view -H " + shq(kSrc + "/examples/sample.L2.bam") + " | sed 's/SM:SAMPLE1/SM:SAMPLE2/' > " +
            shq(d.file("h.sam")) + " && samtools reheader " + shq(d.file("h.sam")) + " " +
            shq(kSrc + "/examples/sample.L2.bam") + " > " + shq(l2) + " && samtools index " + shq(l2),
        &st);
    ASSERT_EQ(st, 0);
    const std::string two = "-r " + shq(kRef) + " -i " + shq(kSrc + "/examples/sample.L1.bam") + " -i " + shq(l2);

    const auto both = records(run1(d, "both.vcf", two + " --algo Genotyper"));
    const auto swapped = records(run1(d, "swapped.vcf", two + " --algo Genotyper --sample SAMPLE2,SAMPLE1"));
    ASSERT_FALSE(both.empty());
    // A difference in length is reported but does not end the test, so the loop below stops at the
    // shorter list.
    EXPECT_EQ(both.size(), swapped.size());
    // Without --sample the columns come out as SAMPLE1, SAMPLE2; with it they follow the order
    // given on the command line.
    EXPECT_NE(text(d.file("both.vcf")).find("FORMAT\tSAMPLE1\tSAMPLE2\n"), std::string::npos);
    EXPECT_NE(text(d.file("swapped.vcf")).find("FORMAT\tSAMPLE2\tSAMPLE1\n"), std::string::npos);
    for (size_t i = 0; i < std::min(both.size(), swapped.size()); ++i) {
        // The whole column is compared, not just GT, so each value of a sample must stay the same
        // when only its place changes.
        EXPECT_EQ(both[i][9], swapped[i][10]);
        EXPECT_EQ(both[i][10], swapped[i][9]);
    }
    // One selected sample: the other's reads are ignored.
    const auto only = records(run1(d, "only.vcf", two + " --algo Genotyper --sample SAMPLE2"));
    // Nine fixed columns and one sample make ten fields.
    for (const auto& r : only) EXPECT_EQ(r.size(), 10u);

    // Haploid calls: every hom-ALT truth SNP, as "1".
    const auto haploid = records(run1(d, "haploid.vcf", "-r " + shq(kRef) + " -i " + shq(kBam) +
                                                             " --algo Genotyper --ploidy 1"));
    // Keyed by contig and position alone, since the truth sites are looked up by place.
    std::map<std::string, std::string> haploidGt;
    for (const auto& r : haploid) haploidGt[r[0] + ":" + r[1]] = sampleField(r, "GT");
    for (const auto& t : records(kSrc + "/examples/truth.vcf.gz"))
        if (t[3].size() == 1 && t[4].size() == 1 && sampleField(t, "GT") == "1|1") {
            // Looking up a missing site with operator[] inserts an empty string, so a SNP that was
            // not called fails as "" against "1" instead of stopping the test.
            EXPECT_EQ(haploidGt[t[0] + ":" + t[1]], "1") << t[1];
        }
    for (const auto& r : haploid) {
        const std::string gt = sampleField(r, "GT");
        EXPECT_TRUE(gt == "1" || gt == "0") << gt;
        const std::string pl = sampleField(r, "PL");
        // One copy and two alleles give two possible genotypes, so PL holds two values and one
        // comma. The check relies on these records having a single ALT.
        EXPECT_EQ(std::count(pl.begin(), pl.end(), ','), 1) << r[1];
    }

    // dbSNP identifiers: the truth set with made-up IDs.
    run("bgzip -dc " + shq(kSrc + "/examples/truth.vcf.gz") +
            " | awk 'BEGIN{OFS=\"\\t\"} /^#/{print;next} {n++; $3=\"rs\" n; print}' | bgzip > " +
            shq(d.file("db.vcf.gz")) + " && tabix -p vcf " + shq(d.file("db.vcf.gz")),
        &st);
    ASSERT_EQ(st, 0);
    const std::string db = run1(d, "db.out.vcf.gz", "-t 4 -r " + shq(kRef) + " -i " + shq(kBam) +
                                                        " --algo Genotyper --dbsnp " + shq(d.file("db.vcf.gz")));
    const auto dbRecords = records(db);
    // The awk step writes rs1, rs2 and so on into the ID column of the truth records. The
    // identifiers must not change how many variants are called, so the count is still 22.
    ASSERT_EQ(dbRecords.size(), 22u);
    for (const auto& r : dbRecords) {
        EXPECT_EQ(r[2].rfind("rs", 0), 0u) << r[1];
        // The semicolons added at both ends let DB match as a whole entry wherever it stands:
        // "AC=1;DB" becomes ";AC=1;DB;". A longer key that merely contains DB does not match.
        EXPECT_NE((";" + r[7] + ";").find(";DB;"), std::string::npos) << r[7];
    }
    EXPECT_NE(text(db).find("##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership\">"), std::string::npos);
    checkWithTools(db);
}

// Bases of the example reference at chrA:[from, to] (1-based).
std::string refBases(const std::string& region)
{
    // samtools prints a name line and may fold the sequence over several lines, so the name is
    // skipped and the rest joined. Both ends of the region are included: chrA:4999-5002 gives four
    // bases.
    std::string s;
    for (const std::string& l : lines(run("samtools faidx " + shq(kRef) + " " + region)))
        if (!l.empty() && l[0] != '>') s += l;
    return s;
}

TEST(GenotyperRun, GivenAlleles)
{
    TempDir d("gt_given");
    // chrA:4999-5002: a record whose trimming moves it from 4999 to 5002, a
    // SNP at 5001 that lies between, a record filtered out, a
    // reference-only record, and two planted SNPs.
    const std::string r = refBases("chrA:4999-5002");
    ASSERT_EQ(r.size(), 4u);
    // The alternative has to differ from the reference base, whatever that is: C if the base is A,
    // otherwise A. The other made-up alleles are chosen in the same way.
    const char moved = r[3] == 'A' ? 'C' : 'A';
    const char snp = r[2] == 'G' ? 'T' : 'G';
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=200000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string r3 = refBases("chrA:3000-3003");
    const char third = r3[2] == 'C' ? 'G' : 'C';
    vcf += "chrA\t1000\t.\tA\t.\t.\tPASS\t.\n";
    vcf += "chrA\t2000\t.\tA\tG\t.\tLowQual\t.\n";
    // REF and ALT share their first two bases and their last one. Trimming those leaves one base,
    // and the position moves from 3000 to 3002.
    vcf += "chrA\t3000\t.\t" + r3 + "\t" + r3.substr(0, 2) + third + r3[3] + "\t.\t.\t.\n"; // SNP at 3002
    vcf += "chrA\t3500\t.\tA\t<NON_REF>,*\t.\t.\t.\n";                          // nothing left
    vcf += "chrA\t4000\t.\tAT\tA\t.\t.\t.\n";                                  // an indel
    // The alleles differ only in the fourth base, so three leading bases are trimmed and 4999
    // becomes 5002. The record thus comes before the one at 5001 in the file but after it in the
    // output.
    vcf += "chrA\t4999\t.\t" + r + "\t" + r.substr(0, 3) + moved + "\t.\t.\t.\n";
    vcf += "chrA\t5001\t.\t" + r.substr(2, 1) + "\t" + snp + "\t.\t.\t.\n";
    vcf += "chrA\t5210\t.\tC\tT\t.\tPASS\t.\n";
    vcf += "chrA\t12877\t.\tT\tC\t.\t.\t.\n";
    testutil::writeFile(d.file("given.vcf"), vcf);
    int st;
    // bgzip replaces given.vcf with given.vcf.gz. tabix needs records sorted by their written POS,
    // so a new record has to be placed by that and not by its trimmed position.
    run("bgzip " + shq(d.file("given.vcf")) + " && tabix -p vcf " + shq(d.file("given.vcf.gz")), &st);
    ASSERT_EQ(st, 0);
    const std::string base = "-r " + shq(kRef) + " -i " + shq(kBam) + " --algo Genotyper --given " +
                             shq(d.file("given.vcf.gz"));

    // Filled by the first pass of the loop; each pass is compared with it, so the header rows and
    // records must not depend on how the genome is divided.
    std::string want;
    for (const char* traverse : {"1000000/100000", "1000/1000", "1000/100"}) {
        SCOPED_TRACE(traverse);
        // atoi stops at the slash, which gives all1000000, all1000 and again all1000. The third
        // run overwrites the second one's file, whose text has been compared by then.
        const std::string out = run1(d, std::string("all") + std::to_string(std::atoi(traverse)) + ".vcf.gz",
                                     "-t 4 --traverse_param " + std::string(traverse) + " " + base +
                                         " --emit_mode all");
        checkWithTools(out);
        std::vector<std::string> got;
        // Each record is reduced to position, alleles and QUAL, as in "5210 C>T 162.77".
        for (const auto& rec : records(out)) got.push_back(rec[1] + " " + rec[3] + ">" + rec[4] + " " + rec[5]);
        // In this mode given sites are written even without support: QUAL is 0.00 where an ALT
        // remains and "." where none does, as at 1000 and 3500. The filtered record at 2000 and
        // the indel at 4000 give no line. The REF at 1000 and 3500 is the base of the reference,
        // whatever the given file says.
        const std::vector<std::string> expected = {
            "1000 " + refBases("chrA:1000-1000") + ">. .",
            "3002 " + r3.substr(2, 1) + ">" + third + " 0.00",
            "3500 " + refBases("chrA:3500-3500") + ">. .",
            "5001 " + r.substr(2, 1) + ">" + snp + " 0.00",
            "5002 " + r.substr(3, 1) + ">" + moved + " 0.00",
            "5210 C>T 162.77",
            "12877 T>C 607.77",
        };
        EXPECT_EQ(got, expected);
        if (want.empty()) want = body(out);
        EXPECT_EQ(body(out), want);
        EXPECT_NE(text(out).find("##FILTER=<ID=LowQual"), std::string::npos);
    }
    // Variant mode: only the confident given sites.
    std::vector<std::string> sites;
    // Without --emit_mode the sites whose QUAL was 0.00 or "." above disappear, which leaves the
    // two planted SNPs.
    for (const auto& rec : records(run1(d, "variant.vcf.gz", base))) sites.push_back(rec[1]);
    EXPECT_EQ(sites, (std::vector<std::string>{"5210", "12877"}));
}

// ---- made-up pileups ----

struct Pileup {
    // A test adds reads with add(), which only appends text to sam, and call() then writes, sorts
    // and indexes them and runs the Genotyper. The directory is declared first because the
    // constructor body already writes the reference into it.
    TempDir dir{"gt_pileup"};
    std::string ref;
    std::string sam;
    int n = 0;

    Pileup()
    {
        // The C++ standard fixes the output of mt19937 for a given seed, so the reference is the
        // same on each platform. Taking the remainder keeps that; the library's distributions may
        // differ between implementations.
        std::mt19937 rng(11);
        const char* b = "ACGT";
        for (int i = 0; i < 400; ++i) ref += b[rng() % 4];
        // Index 199 is position 200. With a known A there, the C, G and T of the cases are real
        // mismatches.
        ref[199] = 'A';
        testutil::writeFile(dir.file("ref.fa"), ">c1\n" + ref + "\n");
        run("samtools faidx " + shq(dir.file("ref.fa")));
        // The contig length must match the 400 bases made above. Two samples are declared even
        // when a test gives reads only to r1, so records have two sample columns and sampleField
        // reads S1 by default.
        sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:400\n@RG\tID:r1\tSM:S1\n@RG\tID:r2\tSM:S2\n";
    }

    // A read of the reference from pos (1-based) with base `alt` at 200.
    void add(int pos, int len, char alt, int qual, int mapq = 60, const std::string& rg = "r1",
             const std::string& extra = "0\t*\t0\t0", const std::string& cigar = "")
    {
        // The read must lie inside the 400 bases. Near the end substr would return fewer than len
        // bases, and the sequence would no longer match the quality string in length.
        std::string seq = ref.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(len));
        // A read from pos covers pos to pos + len - 1, so pos + len > 200 means that it reaches
        // 200. For pos 150 and len 100 the base at index 50 is replaced. An alt of 0 keeps the
        // reference base.
        if (alt && pos <= 200 && pos + len > 200) seq[static_cast<size_t>(200 - pos)] = alt;
        std::string q(static_cast<size_t>(len), static_cast<char>(33 + 30));
        // Only the base at 200 gets the requested quality; the rest of the read stays at 30. SAM
        // stores a quality as the character with code 33 + quality.
        if (pos <= 200 && pos + len > 200) q[static_cast<size_t>(200 - pos)] = static_cast<char>(33 + qual);
        // extra holds FLAG, RNEXT, PNEXT and TLEN, but CIGAR stands between the first two in a SAM
        // line. Reading the flag stops before the tab, so "99\t=\t150\t40" splits into "99" and
        // "\t=\t150\t40", and the rest can follow the CIGAR directly.
        std::istringstream f(extra);
        std::string flag;
        f >> flag;
        std::string rest;
        std::getline(f, rest);
        // The counter gives each read a name of its own, so no two of them are taken for mates,
        // even where the flag says paired.
        sam += 'r' + std::to_string(n++) + "\t" + flag + "\tc1\t" + std::to_string(pos) + "\t" + std::to_string(mapq) +
               "\t" + (cigar.empty() ? std::to_string(len) + "M" : cigar) + rest + "\t" + seq + "\t" + q +
               "\tRG:Z:" + rg + "\n";
    }

    std::vector<std::vector<std::string>> call(const std::string& options)
    {
        testutil::writeFile(dir.file("in.sam"), sam);
        int st;
        // Tests add reads in any order of position, and an index can only be built on sorted data.
        run("samtools sort -o " + shq(dir.file("in.bam")) + " " + shq(dir.file("in.sam")) + " 2>/dev/null && samtools index " +
                shq(dir.file("in.bam")),
            &st);
        EXPECT_EQ(st, 0);
        const std::string out = dir.file("out.vcf");
        // An output of an earlier call on the same object is removed, so that its records cannot
        // be taken for those of this run.
        std::filesystem::remove(out);
        const Outcome o = driver("-r " + shq(dir.file("ref.fa")) + " -i " + shq(dir.file("in.bam")) +
                                 " --algo Genotyper " + options + " " + shq(out));
        EXPECT_EQ(o.status, 0) << o.err;
        return records(out);
    }
};

std::vector<std::string> at200(const std::vector<std::vector<std::string>>& recs)
{
    // There is one contig, so the position alone identifies the site. An empty result stands for
    // no record, which the cases use as an expected outcome.
    for (const auto& r : recs)
        if (r[1] == "200") return r;
    return {};
}

TEST(GenotyperPileup, EvidenceRules)
{
    struct Case {
        const char* what;
        // Fills an empty pileup. The case is stored as a function because each one needs different
        // loops, bases and read layouts.
        std::function<void(Pileup&)> reads;
        std::string options;
        // gt is compared with the first sample's column only. An empty qual leaves QUAL unchecked.
        std::string alt, gt, qual; // "" alt: no record at 200
    };
    const std::vector<Case> cases = {
        {"ten reads of C over A", [](Pileup& p) { for (int i = 0; i < 10; ++i) p.add(150 + i, 100, 'C', 30); }, "",
         "C", "1/1", ""},
        {"quality 16 is counted, not scored",
         [](Pileup& p) { for (int i = 0; i < 10; ++i) p.add(150 + i, 100, 'C', 16); }, "--emit_mode all", ".", "./.",
         "."},
        {"capped at a mapping quality of 10",
         [](Pileup& p) { for (int i = 0; i < 10; ++i) p.add(150 + i, 100, 'C', 40, 10); }, "--emit_mode all", ".",
         "./.", "."},
        {"no cap", [](Pileup& p) { for (int i = 0; i < 10; ++i) p.add(150 + i, 100, 'C', 40, 10); },
         "--cap_base_qual 0", "C", "1/1", ""},
        {"minimum quality 0", [](Pileup& p) { for (int i = 0; i < 10; ++i) p.add(150 + i, 100, 'C', 16); },
         "--min_base_qual 0", "C", "1/1", ""},
        {"an N is counted, not scored", [](Pileup& p) { for (int i = 0; i < 10; ++i) p.add(150 + i, 100, 'N', 30); },
         "--emit_mode all", ".", "./.", "."},
        {"a short fragment ends before 200",
         [](Pileup& p) {
             // Flag 99 marks a forward read whose mate is reversed. With a template length of 40
             // the fragments end between 189 and 198, although the reads run on past 200, so their
             // C at 200 lies beyond the fragment and gives no evidence.
             for (int i = 0; i < 10; ++i) p.add(150 + i, 100, 'C', 30, 60, "r1", "99\t=\t" + std::to_string(150 + i) + "\t40");
         },
         "--emit_mode all", ".", "./.", "."},
        {"a long fragment is not cut",
         [](Pileup& p) {
             // Here the fragments are 250 bases long and end at 399 or later, well past 200, so
             // the same reads count again.
             for (int i = 0; i < 10; ++i) p.add(150 + i, 100, 'C', 30, 60, "r1", "99\t=\t" + std::to_string(300 + i) + "\t250");
         },
         "", "C", "1/1", ""},
        {"deletions above 5%",
         [](Pileup& p) {
             for (int i = 0; i < 10; ++i) p.add(150 + i, 100, 'C', 30);
             // The read aligns 190 to 194, deletes 195 to 209 and aligns 210 to 214, so it spans
             // 200 with a gap. That is one of eleven reads, about 9%, and the site is expected to
             // give no record.
             p.add(190, 10, 0, 30, 60, "r1", "0\t*\t0\t0", "5M15D5M");
         },
         "", "", "", ""},
        {"hom-ref in confident mode", [](Pileup& p) { for (int i = 0; i < 20; ++i) p.add(150 + i, 100, 0, 30); },
         "--emit_mode confident", ".", "0/0", ""},
        {"hom-ref in variant mode", [](Pileup& p) { for (int i = 0; i < 20; ++i) p.add(150 + i, 100, 0, 30); }, "", "",
         "", ""},
        {"haploid", [](Pileup& p) { for (int i = 0; i < 10; ++i) p.add(150 + i, 100, 'G', 30); }, "--ploidy 1", "G",
         "1", ""},
        {"triploid", [](Pileup& p) { for (int i = 0; i < 12; ++i) p.add(150 + i, 100, i % 3 ? 0 : 'T', 30); },
         "--ploidy 3", "T", "0/0/1", ""},
        {"two samples need G then T",
         [](Pileup& p) {
             // S1 gets six G and six reference bases. S2 gets six G and six T, so G has twelve
             // reads in total and T six, and the expected ALT order is G,T.
             for (int i = 0; i < 12; ++i) p.add(150 + i, 100, i % 2 ? 0 : 'G', 30, 60, "r1");
             for (int i = 0; i < 12; ++i) p.add(150 + i, 100, i % 2 ? 'G' : 'T', 30, 60, "r2");
         },
         "", "G,T", "0/1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh object, so reads and files never carry over from the one before.
        Pileup p;
        c.reads(p);
        const auto rec = at200(p.call(c.options));
        if (c.alt.empty()) {
            EXPECT_TRUE(rec.empty());
            continue;
        }
        ASSERT_FALSE(rec.empty());
        EXPECT_EQ(rec[4], c.alt);
        // In the triploid case T stands on reads 0, 3, 6 and 9, which is 4 of 12. That fits one
        // ALT copy in three, hence 0/0/1.
        EXPECT_EQ(sampleField(rec, "GT"), c.gt);
        if (!c.qual.empty()) {
            EXPECT_EQ(rec[5], c.qual);
        }
    }
}

} // namespace

namespace {

std::map<std::string, std::string> infoMap(const std::vector<std::string>& rec)
{
    std::map<std::string, std::string> m;
    std::istringstream in(rec[7]);
    for (std::string kv; std::getline(in, kv, ';');) {
        const size_t eq = kv.find('=');
        // A flag has no '=', so find returns npos, substr takes the whole entry as the key and the
        // value is empty: "DP=10;DB" gives DP with "10" and DB with "".
        m[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    return m;
}

// The INFO rows of a VCF header by ID.
std::map<std::string, std::string> infoRows(const std::string& path)
{
    std::map<std::string, std::string> rows;
    for (const std::string& l : lines(text(path))) {
        if (l.rfind("##INFO=<ID=", 0) != 0) continue;
        // The prefix "##INFO=<ID=" is 11 characters long, and the ID runs from there to the first
        // comma. For "##INFO=<ID=QD,Number=1" the comma is at 13, so two characters are taken.
        rows[l.substr(11, l.find(',') - 11)] = l;
    }
    return rows;
}

TEST(GenotyperPileup, AnnotationsHandCounted)
{
    Pileup p;
    for (int i = 0; i < 5; ++i) p.add(150 + i, 100, 'C', 30, 60);
    for (int i = 0; i < 3; ++i) p.add(160 + i, 100, 0, 30, 40);
    // These two reads have mapping quality 0 but still count in the depths: they are part of the 7
    // in AD and of the 10 in DP.
    for (int i = 0; i < 2; ++i) p.add(170 + i, 100, 'C', 30, 0);
    // Covers 100 to 149 only. If it were counted at 200, DP would be 11 and MQ0 would be 3.
    p.add(100, 50, 0, 30, 0); // ends before 200
    const auto rec = at200(p.call(""));
    ASSERT_FALSE(rec.empty());
    // at() throws for a missing key, so an absent annotation fails the test. For MQ the squares
    // add up to 18000 + 4800 = 22800, the mean over ten reads is 2280, and its root is 47.75.
    const auto info = infoMap(rec);
    EXPECT_EQ(sampleField(rec, "AD"), "3,7");
    EXPECT_EQ(info.at("DP"), "10");
    // (5 x 60^2 + 3 x 40^2 + 2 x 0) / 10.
    EXPECT_EQ(info.at("MQ"), "47.75");
    EXPECT_EQ(info.at("MQ0"), "2");
    // The variant sample's AD adds up to 10: QUAL / 10.
    EXPECT_NEAR(std::stod(info.at("QD")), std::stod(rec[5]) / 10, 0.006);
    // S2 has no reads and adds no called alleles, so only the two of S1 are counted.
    EXPECT_EQ(info.at("AN"), "2");
    for (const char* k : {"AC", "AF", "MLEAC", "MLEAF", "FS", "SOR", "ExcessHet", "BaseQRankSum", "MQRankSum",
                          "ReadPosRankSum"})
        EXPECT_EQ(info.count(k), 1u) << k;
}

TEST(GenotyperRun, AnnotationSelection)
{
    TempDir d("gt_annotations");
    const std::string base = "-t 2 -r " + shq(kRef) + " -i " + shq(kBam) + " --algo Genotyper";
    const std::string all = run1(d, "all.vcf.gz", base);
    const std::vector<std::string> defaults = {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS",
                                               "SOR", "BaseQRankSum", "ClippingRankSum", "MQRankSum",
                                               "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"};
    auto rows = infoRows(all);
    // Equal size together with the presence of each name shows that the header declares exactly
    // this set. It includes annotations that no record of this run carries.
    EXPECT_EQ(rows.size(), defaults.size());
    for (const std::string& k : defaults) EXPECT_EQ(rows.count(k), 1u) << k;
    // Every record carries the site-level defaults; rank sums need both
    // REF and ALT reads, InbreedingCoeff ten samples, ClippingRankSum a
    // read table.
    int withRankSums = 0;
    for (const auto& r : records(all)) {
        const auto info = infoMap(r);
        for (const char* k : {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "ExcessHet"})
            EXPECT_EQ(info.count(k), 1u) << k << " at " << r[1];
        // Adds 1 only for a record that has the three rank sums together.
        withRankSums += info.count("BaseQRankSum") && info.count("MQRankSum") && info.count("ReadPosRankSum");
        EXPECT_EQ(info.count("ClippingRankSum") + info.count("InbreedingCoeff"), 0u);
    }
    EXPECT_GT(withRankSums, 5);

    // AN, AC and AF as bcftools computes them from our genotypes.
    if (testutil::haveTool("bcftools")) {
        int st;
        // The plugin computes the three tags anew from the GT column. The status is that of grep,
        // the last command, which is 0 only if at least one record line was left.
        const std::string filled = run("bcftools +fill-tags " + shq(all) + " -- -t AN,AC,AF 2>/dev/null | grep -v '^#'", &st);
        ASSERT_EQ(st, 0);
        std::vector<std::vector<std::string>> theirs;
        for (const std::string& l : lines(filled)) {
            std::vector<std::string> f;
            std::istringstream in(l);
            for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
            theirs.push_back(f);
        }
        const auto ours = records(all);
        ASSERT_EQ(theirs.size(), ours.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            const auto a = infoMap(ours[i]), b = infoMap(theirs[i]);
            EXPECT_EQ(a.at("AN"), b.at("AN")) << ours[i][1];
            EXPECT_EQ(a.at("AC"), b.at("AC")) << ours[i][1];
            char af[32];
            // AF is written with three significant digits, so the value of bcftools is brought to
            // the same form before the texts are compared: 0.333333 becomes 0.333.
            std::snprintf(af, sizeof af, "%.3g", std::stod(b.at("AF")));
            EXPECT_EQ(a.at("AF"), af) << ours[i][1];
        }
    }

    // "none" then QD: only QD, in the header and on the records.
    const std::string qd = run1(d, "qd.vcf", base + " --annotation none,QD");
    rows = infoRows(qd);
    // The size is checked first because the next line dereferences begin().
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->second, "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Variant Confidence/Quality by Depth\">");
    for (const auto& r : records(qd)) EXPECT_EQ(r[7].rfind("QD=", 0), 0u) << r[7];

    // !MQ withdraws MQ only.
    const std::string noMq = run1(d, "nomq.vcf", base + " --annotation '!MQ'");
    rows = infoRows(noMq);
    EXPECT_EQ(rows.size(), defaults.size() - 1);
    EXPECT_EQ(rows.count("MQ"), 0u);
    for (const auto& r : records(noMq)) {
        // infoMap compares whole keys, so MQ0 cannot be mistaken for the withdrawn MQ.
        EXPECT_EQ(infoMap(r).count("MQ"), 0u);
        EXPECT_EQ(infoMap(r).count("MQ0"), 1u);
    }

    // Unknown names: one line each, then the error; nothing written.
    const Outcome o = driver(base + " --annotation XYZ,'!QQ',QD " + shq(d.file("bad.vcf")));
    EXPECT_NE(o.status, 0);
    // Unknown names are reported in the order given and without their '!'. The valid QD in the
    // same list does not rescue the run.
    EXPECT_NE(o.err.find("Genotyper: unknown annotation XYZ\nGenotyper: unknown annotation QQ\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Genotyper: unknown annotations"), std::string::npos) << o.err;
    EXPECT_FALSE(exists(d.file("bad.vcf")));
}

} // namespace
