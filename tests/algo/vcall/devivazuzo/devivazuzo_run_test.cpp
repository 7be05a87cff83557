// Whole runs of the assembly caller through the driver binary: the example
// data (every planted SNP and indel with its genotype, thread and shard
// independence), option errors, given alleles, sealed model files and bad
// inputs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vmodel/ModelFile.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

// PEL_SOURCE_DIR and PEL_DRIVER_PATH are used here as string expressions without quotes, so the
// build has to define both as C string literals.
const std::string kSrc = PEL_SOURCE_DIR;
const std::string kRef = kSrc + "/examples/ref.fa";
const std::string kBam = kSrc + "/examples/sample.bam";
const std::string kTruth = kSrc + "/examples/truth.vcf.gz";

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The status is what run() stored for the whole shell command, and err holds what the driver wrote
// to stderr, which the tests search for messages.
struct Outcome {
    int status;
    std::string err;
};

// The command goes through a shell: args is pasted in as it stands, so callers quote paths with
// shq, and env is a VAR=value prefix that must end in a space to stay apart from the driver's
// path.
Outcome driver(const std::string& args, const std::string& env = "")
{
    int st;
    // The order of the redirections matters: stderr is first sent to the pipe that run() reads,
    // and only then is stdout dropped. The other way round both would go to /dev/null and no
    // message could be checked.
    std::string err = run(env + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
    return Outcome{st, err};
}

// A final newline adds no empty last element, and an empty text gives an empty vector, so loops
// over the output of a command that printed nothing do not run.
std::vector<std::string> lines(const std::string& t)
{
    std::vector<std::string> v;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Everything but the command-line entry, which names the output and the time.
std::string body(const std::string& path)
{
    // The text is compared after decompression, so two files count as equal when their lines
    // agree, however the compressed blocks were cut.
    std::string out;
    for (const std::string& l : lines(run("bgzip -dc " + shq(path))))
        if (l.rfind("##PelorathCommandLine.", 0) != 0) out += l + "\n";
    return out;
}

// "CHROM:POS:REF>ALT" -> GT after splitting and left-normalising.
std::map<std::string, std::string> normalised(const std::string& vcf)
{
    std::map<std::string, std::string> out;
    // Splitting gives each ALT its own record, and left-normalising gives an indel in a repeat one
    // fixed position, so the caller's way of writing a variant and the truth set's meet under the
    // same key. Messages of bcftools are dropped and no status is taken, so a failed pipeline
    // shows up only through the contents of the map.
    const std::string text = run("bcftools norm -f " + shq(kRef) + " -m -any " + shq(vcf) +
                                 " 2>/dev/null | bcftools query -f '%CHROM:%POS:%REF>%ALT\\t[%GT]\\n'");
    for (const std::string& l : lines(text)) {
        const size_t tab = l.find('\t');
        std::string gt = l.substr(tab + 1);
        // Phase is ignored by changing the separator alone. The order of the alleles stays: 0|1
        // becomes 0/1, while 1|0 becomes 1/0 and differs from it.
        std::replace(gt.begin(), gt.end(), '|', '/');
        // A key that occurs twice keeps its last genotype and counts once in the score; repeated
        // records are looked for in checkWithTools instead.
        out[l.substr(0, tab)] = gt;
    }
    return out;
}

// F1 is 2*tp / (2*tp + fp + fn). The test for tp == 0 keeps two empty maps from giving 0/0.
struct Score {
    int tp = 0, fp = 0, fn = 0;
    double f1() const { return tp == 0 ? 0 : 2.0 * tp / (2.0 * tp + fp + fn); }
};

// Only the keys are compared here, so a call with the right alleles and a wrong genotype still
// counts as a true positive. The tests check genotypes in loops of their own.
Score score(const std::map<std::string, std::string>& calls, const std::map<std::string, std::string>& truth)
{
    Score s;
    // The conditional yields one of the two counters itself, not a copy, so the increment lands in
    // s.
    for (const auto& [k, gt] : calls) (truth.count(k) ? s.tp : s.fp)++;
    for (const auto& [k, gt] : truth) s.fn += calls.count(k) ? 0 : 1;
    return s;
}

void checkWithTools(const std::string& out)
{
    int st;
    // With stdout dropped, the captured text is what bcftools printed to stderr, so a mere warning
    // about the header or a record fails the test too.
    EXPECT_EQ(run("bcftools view " + shq(out) + " 2>&1 >/dev/null", &st), "");
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(exists(out + ".tbi"));
    // A region query has to go through the index, so this shows that the .tbi can be used, not
    // just that it exists.
    run("bcftools view -H -r chrB " + shq(out) + " >/dev/null 2>&1", &st);
    EXPECT_EQ(st, 0);
    // Sorted and without duplicates.
    const std::string sorted = run("bcftools view -H " + shq(out) + " | cut -f1,2 | sort -c -k1,1 -k2,2n 2>&1");
    // sort -c prints a line only where the order breaks. Contig names are compared as text, which
    // fits because chrA comes before chrB; a reference with chr2 and chr10 would need another
    // check. Several records at one position pass.
    EXPECT_EQ(sorted, "");
    const std::string before = run("bcftools view -H " + shq(out) + " | wc -l");
    // Removing exact duplicates must leave the number of records as it was; the two counts are
    // compared as the text wc prints.
    const std::string after = run("bcftools norm -d exact " + shq(out) + " 2>/dev/null | bcftools view -H | wc -l");
    EXPECT_EQ(before, after);
}

// The output path has to be the last argument. A failed run is reported with EXPECT, so the path
// is returned all the same and the caller's checks go on.
std::string run1(const TempDir& d, const std::string& name, const std::string& args)
{
    const std::string out = d.file(name);
    const Outcome o = driver(args + " " + shq(out));
    EXPECT_EQ(o.status, 0) << o.err;
    return out;
}

TEST(DevivazuzoRun, ExampleData)
{
    TempDir d("hc_examples");
    const std::string job = d.file("job");
    std::filesystem::create_directory(job);
    // The outputs go into d and not into job, so that the check at the end of the test can ask for
    // job to be empty, which shows that no run left temporary files behind.
    const std::string base = "-r " + shq(kRef) + " -i " + shq(kBam) + " --temp_dir " + shq(job);
    const std::string eight = run1(d, "t8.vcf.gz", "-t 8 " + base + " --algo Devivazuzo");
    checkWithTools(eight);

    // Every planted variant with its alleles and genotype.
    const auto truth = normalised(kTruth);
    // This also stops the test when the truth set could not be read: with an empty map the loop
    // below would pass without checking anything.
    ASSERT_EQ(truth.size(), 37u);
    const auto calls = normalised(eight);
    for (const auto& [k, gt] : truth) {
        const auto it = calls.find(k);
        ASSERT_NE(it, calls.end()) << k;
        EXPECT_EQ(it->second, gt) << k;
    }
    // All 37 planted variants are found by now, so only extra calls can lower the score: two of
    // them give 74/76, about 0.974, which passes, and three give 74/77, about 0.961, which fails.
    const double f1 = score(calls, truth).f1();
    EXPECT_GE(f1, 0.97);

    // One thread gives the same bytes; other shard sizes stay sorted,
    // without duplicates and as accurate.
    const std::string one = run1(d, "t1.vcf.gz", "-t 1 " + base + " --algo Devivazuzo");
    // The two runs differ in -t and in the output name, so whole files could not be equal; body()
    // leaves out the header entry that holds them.
    EXPECT_EQ(body(one), body(eight));
    int n = 0;
    for (const char* traverse : {"10000/1000", "1000000/1000"}) {
        SCOPED_TRACE(traverse);
        const std::string out = run1(d, 'p' + std::to_string(n++) + ".vcf.gz",
                                     "-t 8 --traverse_param " + std::string(traverse) + " " + base +
                                         " --algo Devivazuzo");
        checkWithTools(out);
        // With 37 true calls a single extra one moves F1 from 1 to 74/75, about 0.987, so a
        // tolerance of 0.002 leaves no room for even one such change.
        EXPECT_NEAR(score(normalised(out), truth).f1(), f1, 0.002);
    }
    EXPECT_TRUE(std::filesystem::is_empty(job));
}

// The multinomial genotype model: every planted variant with its genotype,
// and the same bytes at any thread count.
TEST(DevivazuzoRun, MultinomialModel)
{
    TempDir d("hc_multinomial");
    // Both runs share this string, so they differ only in the thread count and the output name.
    const std::string base = "-r " + shq(kRef) + " -i " + shq(kBam) + " --algo Devivazuzo --genotype_model multinomial";
    const std::string eight = run1(d, "t8.vcf.gz", "-t 8 " + base);
    checkWithTools(eight);
    const auto truth = normalised(kTruth);
    const auto calls = normalised(eight);
    for (const auto& [k, gt] : truth) {
        const auto it = calls.find(k);
        ASSERT_NE(it, calls.end()) << k;
        EXPECT_EQ(it->second, gt) << k;
    }
    EXPECT_GE(score(calls, truth).f1(), 0.97);
    const std::string one = run1(d, "t1.vcf.gz", "-t 1 " + base);
    EXPECT_EQ(body(one), body(eight));
}

TEST(DevivazuzoRun, OptionErrors)
{
    TempDir d("hc_options");
    const std::string out = d.file("out.vcf.gz");
    const std::string io = "-r " + shq(kRef) + " -i " + shq(kBam) + " --algo Devivazuzo ";
    // args is pasted into a shell command, which is how '' reaches the driver as an empty value.
    // message is searched for anywhere in stderr, so a case may give just the part that matters.
    struct Case {
        std::string args, message;
    };
    // The messages repeat the offending text. A bad entry in a list is named alone (15,0 reports
    // 0), and repeated --phmm_param options are joined with a comma before they are parsed (x=1
    // and y= report x=1,y=). A well-formed pair with an unknown key has its own message.
    const std::vector<Case> cases = {
        {"--min_base_qual 256", "Devivazuzo: invalid min_base_qual 256"},
        {"--min_map_qual -1", "Devivazuzo: invalid min_map_qual -1"},
        {"--ploidy 0", "Devivazuzo: invalid ploidy 0"},
        // Genotype tables this wide never finish building: refused as Genotyper does.
        {"--ploidy 100000", "Devivazuzo: invalid ploidy 100000"},
        {"--ploidy 65", "Devivazuzo: invalid ploidy 65"},
        {"--max_alt_alleles -2", "Devivazuzo: invalid max_alt_alleles -2"},
        {"--fg_min_base_qual 300", "Devivazuzo: invalid fg_min_base_qual 300"},
        {"--kmer_sizes 15x", "Devivazuzo: kmer size list 15x"},
        {"--kmer_sizes 15,0", "Devivazuzo: kmer size list 0"},
        {"--kmer_sizes ''", "Devivazuzo: invalid kmer_sizes"},
        {"--resample_read_len 0", "Devivazuzo: invalid resample_read_len 0"},
        {"--max_region_size -5", "Devivazuzo: invalid max_region_size -5"},
        {"--prune_factor two", "Devivazuzo: invalid prune_factor two"},
        {"--call_conf high", "Devivazuzo: invalid call_conf high"},
        {"--emit_mode most", "Devivazuzo: unknown emit mode most"},
        {"--genotype_model exact", "Devivazuzo: unknown genotype model exact"},
        {"--pcr_indel_model some", "Devivazuzo: invalid PCR indel model some"},
        {"--phmm_param a=", "Devivazuzo: invalid phmm_param format a="},
        {"--phmm_param indelGOP=1x", "Devivazuzo: invalid phmm_param format indelGOP=1x"},
        {"--phmm_param x=1 --phmm_param y=", "Devivazuzo: invalid phmm_param format x=1,y="},
        {"--phmm_param foo=3", "Devivazuzo: invalid phmm_param settings foo=3: unknown key foo"},
        {"--phmm_param mapQualCap=50,indelGOP=40",
         "Devivazuzo: invalid phmm_param settings mapQualCap=50,indelGOP=40: unknown key indelGOP"},
        {"--snp_heterozygosity 0", "Devivazuzo: invalid snp_heterozygosity 0"},
        {"--snp_heterozygosity -0.001", "Devivazuzo: invalid snp_heterozygosity -0.001"},
        {"--snp_heterozygosity 1", "Devivazuzo: invalid snp_heterozygosity 1"},
        {"--indel_heterozygosity 0", "Devivazuzo: invalid indel_heterozygosity 0"},
        {"--indel_heterozygosity -1e-4", "Devivazuzo: invalid indel_heterozygosity -1e-4"},
        {"--indel_heterozygosity 2", "Devivazuzo: invalid indel_heterozygosity 2"},
        {"--no_such_option 1", "Devivazuzo: unknown option"},
        {"--emit_mode gvcf --given " + shq(kTruth), "Devivazuzo: cannot specify a given vcf in gvcf emit mode"},
        {"--emit_mode GVCF --gq_bands 1-60,", "Devivazuzo: invalid GQ bands 1-60,"},
        {"--kmer_missing_rate 0", "Devivazuzo: invalid kmer_missing_rate 0"},
        {"--kmer_missing_rate 1.5", "Devivazuzo: invalid kmer_missing_rate 1.5"},
        {"--bam_output " + shq(d.file("no/h.bam")), "no/h.bam"},
        {"--sample NOBODY", "Devivazuzo: invalid sample list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = driver(io + c.args + " " + shq(out));
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        // The cases share one output path, so a file left by one of them would fail this check in
        // the later ones too. The accepted run, which is given the same path, has to stay after
        // the loop.
        EXPECT_FALSE(exists(out));
    }
    // Accepted edge values.
    const Outcome ok = driver("--interval chrA:1-2000 " + io +
                              "--min_base_qual 255 --kmer_sizes +40 --snp_heterozygosity 0.01 "
                              "--indel_heterozygosity 0.001 --phmm_param mapQualCap=50,useSymmetricalCap=1 " +
                              shq(out));
    // These values sit next to refused ones: 255 is taken where 256 is not, +40 parses where 15x
    // does not, and mapQualCap=50 passes where the same list with indelGOP failed.
    EXPECT_EQ(ok.status, 0) << ok.err;

    const Outcome missing = driver("-r " + shq(kRef) + " --algo Devivazuzo " + shq(out));
    EXPECT_NE(missing.err.find("Devivazuzo: Missing bam input"), std::string::npos) << missing.err;
    const Outcome none = driver("--algo Devivazuzo " + shq(out));
    EXPECT_NE(none.status, 0);
    // io ends with the algorithm's name, so no argument is left to serve as the output.
    const Outcome noOut = driver(io);
    EXPECT_NE(noOut.err.find("Devivazuzo: missing output file"), std::string::npos) << noOut.err;
}

TEST(DevivazuzoRun, GivenAlleles)
{
    TempDir d("hc_given");
    // Three planted sites, one site without a variant, one filtered site and
    // one whose alleles all drop out.
    const std::string vcf = d.file("given.vcf");
    // The FILTER column is varied on purpose: the record with "." is expected in the output just
    // like those with PASS, while LowQual is not. The records are in sorted order because tabix
    // refuses to index them otherwise.
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=200000>\n"
                             "##contig=<ID=chrB,length=100000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "chrA\t5210\t.\tC\tT\t.\tPASS\t.\n"
                             "chrA\t19433\t.\tG\tGA\t.\t.\t.\n"
                             "chrA\t30000\t.\tT\tG\t.\tPASS\t.\n"
                             "chrA\t40000\t.\tA\tT\t.\tLowQual\t.\n"
                             "chrA\t45000\t.\tC\t<NON_REF>\t.\tPASS\t.\n"
                             "chrB\t66415\t.\tAAACCAC\tA\t.\tPASS\t.\n");
    int st;
    // bgzip replaces given.vcf by given.vcf.gz, so from here on only the compressed name exists.
    run("bgzip -f " + shq(vcf) + " && tabix -p vcf " + shq(vcf + ".gz"), &st);
    ASSERT_EQ(st, 0);
    const std::string out = run1(d, "out.vcf.gz", "-t 4 -r " + shq(kRef) + " -i " + shq(kBam) +
                                                      " --algo Devivazuzo --given " + shq(vcf + ".gz"));
    checkWithTools(out);
    std::vector<std::string> sites;
    for (const std::string& l : lines(run("bcftools query -f '%CHROM:%POS:%REF>%ALT:[%GT]\\n' " + shq(out))))
        sites.push_back(l);
    // The whole list is compared, so planted variants that were not given have to stay out, and
    // chrA:30000 has to be written although its genotype is 0/0.
    EXPECT_EQ(sites, (std::vector<std::string>{"chrA:5210:C>T:0/1", "chrA:19433:G>GA:0/1", "chrA:30000:T>G:0/0",
                                                "chrB:66415:AAACCAC>A:1/1"}));
}

TEST(DevivazuzoRun, SealedModelFile)
{
    TempDir d("hc_model");
    int st;
    // The public key is derived from the private one, so the two files form a matching pair.
    run("openssl genrsa -out " + shq(d.file("key.pem")) + " 2048 2>/dev/null && openssl rsa -in " +
            shq(d.file("key.pem")) + " -pubout -out " + shq(d.file("pub.pem")) + " 2>/dev/null",
        &st);
    ASSERT_EQ(st, 0);
    ModelKeys keys;
    keys.private_key = d.file("key.pem");
    keys.public_key = d.file("pub.pem");
    // algo_param holds options as they would be typed; the runs below compare this model with
    // --min_map_qual 30 on the command line.
    ASSERT_TRUE(saveModelFile(d.file("hc.model"), modelFileHeader(),
                              R"({"algo_name":"Devivazuzo","model_ID":"test-7","algo_param":"--min_map_qual 30"})",
                              keys));
    // Sealed with the same keys as the good model, so a key that does not fit cannot be what makes
    // the driver refuse it.
    ASSERT_TRUE(saveModelFile(d.file("other.model"), modelFileHeader(), R"({"algo_name":"Genotyper"})", keys));
    const std::string env = "PELORATH_MODEL_KEY=" + shq(d.file("key.pem")) + " ";
    const std::string io = "-t 4 -r " + shq(kRef) + " -i " + shq(kBam) + " --interval chrA:1-60000 --algo Devivazuzo ";

    const std::string typed = d.file("typed.vcf.gz"), model = d.file("model.vcf.gz");
    ASSERT_EQ(driver(io + "--min_map_qual 30 " + shq(typed), env).status, 0);
    const Outcome m = driver(io + "--model " + shq(d.file("hc.model")) + " " + shq(model), env);
    ASSERT_EQ(m.status, 0) << m.err;
    // The model ID line is the one header difference allowed between the two runs; once it is
    // removed, the header and the records must match those of the typed option.
    std::string withoutId;
    for (const std::string& l : lines(body(model)))
        if (l.rfind("##PelorathModelID=", 0) != 0) withoutId += l + "\n";
    EXPECT_EQ(withoutId, body(typed));
    EXPECT_NE(body(model).find("##PelorathModelID=test-7\n"), std::string::npos);
    // A later option overrides the model's.
    const std::string lower = d.file("lower.vcf.gz");
    // This also covers the --model=FILE spelling. The run it is compared with sets no
    // --min_map_qual at all, so the test relies on the default giving the same records as 20. Only
    // records are compared, because the model adds its ID to the header.
    ASSERT_EQ(driver(io + "--model=" + shq(d.file("hc.model")) + " --min_map_qual 20 " + shq(lower), env).status, 0);
    const std::string plain = d.file("plain.vcf.gz");
    ASSERT_EQ(driver(io + shq(plain), env).status, 0);
    EXPECT_EQ(run("bcftools view -H " + shq(lower)), run("bcftools view -H " + shq(plain)));

    const Outcome other = driver(io + "--model " + shq(d.file("other.model")) + " " + shq(d.file("x.vcf.gz")), env);
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.err.find("Devivazuzo: Incompatible model file"), std::string::npos) << other.err;
    // --model is the last word here, so it has no value to take.
    const Outcome last = driver(io + "--model", env);
    EXPECT_NE(last.err.find("Devivazuzo: Missing model file name"), std::string::npos) << last.err;
    EXPECT_FALSE(exists(d.file("x.vcf.gz")));
}

TEST(DevivazuzoRun, BadInputsLeaveNoOutput)
{
    TempDir d("hc_inputs");
    int st;
    // 20000 bytes cannot hold the 200000 bases of chrA, so the reference no longer agrees with the
    // contig lengths in the BAM header. It gets its own .fai, so a missing index is not the error.
    run("head -c 20000 " + shq(kRef) + " > " + shq(d.file("small.fa")) + " && samtools faidx " + shq(d.file("small.fa")),
        &st);
    ASSERT_EQ(st, 0);
    std::string bam = testutil::readFile(kBam);
    // 300 bytes in the middle are zeroed and the size is kept, so the start and the end of the
    // file stay whole and the damage is met only when the reads there are decompressed.
    std::fill(bam.begin() + static_cast<long>(bam.size() / 2), bam.begin() + static_cast<long>(bam.size() / 2 + 300),
              '\0');
    testutil::writeFile(d.file("bad.bam"), bam);
    // With the index in place the run gets past opening the file and has to notice the damaged
    // data itself.
    std::filesystem::copy_file(kBam + ".bai", d.file("bad.bam.bai"));
    const std::string out = d.file("out.vcf.gz");

    // Known-site and given-allele files with a damaged record (awk program
    // over the truth set's lines), and one beside the index of a longer file.
    auto vcf = [&](const std::string& name, const std::string& awk) {
        const std::string p = d.file(name);
        // OFS puts tabs between the fields of the lines that the awk programs rebuild; lines
        // passed on by a bare print stay untouched. st is the variable of the enclosing test,
        // captured by reference.
        run("bgzip -dc " + shq(kTruth) + " | awk " + shq("BEGIN{OFS=\"\\t\"} " + awk) + " | bgzip > " + shq(p) +
                " && tabix -f -p vcf " + shq(p),
            &st);
        EXPECT_EQ(st, 0) << name;
        return p;
    };
    // The record keeps CHROM to ALT and loses the rest. tabix still indexes it, so the fault is
    // left for the driver to find.
    const std::string cut = vcf("cut.vcf.gz", "!/^#/ && $2 == 19433 {print $1, $2, $3, $4, $5; next} {print}");
    // One made-up record goes in before the first chrB line, where position 250000 still follows
    // the other chrA records in order. The flag d keeps it from being added again at the later
    // chrB lines.
    const std::string past =
        vcf("past.vcf.gz", "/^chrB/ && !d {print \"chrA\", 250000, \".\", \"A\", \"G\", \".\", \"PASS\", \".\", "
                           "\"GT\", \"0/1\"; d = 1} {print}");
    const std::string shortVcf = vcf("short.vcf.gz", "/^#/ || $1 == \"chrA\"");
    const std::string foreign = d.file("foreign.vcf.gz");
    // The data holds chrA alone while the index was built from the full truth set. Working on a
    // copy leaves short.vcf.gz with its own index.
    std::filesystem::copy_file(shortVcf, foreign);
    std::filesystem::copy_file(kTruth + ".tbi", foreign + ".tbi");

    // args goes before --algo and algoArgs after it, since the latter are options of the
    // algorithm; inputs that fail by themselves leave it empty.
    struct Case {
        std::string args, message, algoArgs = "";
    };
    const std::string reads = "-t 4 -r " + shq(kRef) + " -i " + shq(kBam);
    const std::vector<Case> cases = {
        {"-r " + shq(d.file("small.fa")) + " -i " + shq(kBam), "different size"},
        {"-t 4 -r " + shq(kRef) + " -i " + shq(d.file("bad.bam")), "bad.bam"},
        {"-r " + shq(kRef) + " -i " + shq(d.file("none.bam")), "none.bam"},
        {reads, "Corrupted vcf file " + cut + ": the record at chrA:19433 has 5 columns, fewer than the 8 every record needs",
         "--dbsnp " + shq(cut)},
        {reads, "Corrupted vcf file " + cut + ": the record at chrA:19433 has 5 columns", "--given " + shq(cut)},
        {reads, "Corrupted vcf file " + past + ": the record at chrA:250000 is outside its contig of length 200000",
         "--dbsnp " + shq(past)},
        {reads, "the record at chrA:250000 is outside its contig", "--given " + shq(past)},
        {reads, "Index file " + foreign + ".tbi does not belong to " + foreign, "--dbsnp " + shq(foreign)},
    };
    // A file is already there when the runs start, so the test shows that a failing run neither
    // empties, replaces nor deletes an earlier result.
    testutil::writeFile(out, "an earlier output\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args + " " + c.algoArgs);
        const Outcome o = driver(c.args + " --algo Devivazuzo " + c.algoArgs + " " + shq(out));
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(testutil::readFile(out), "an earlier output\n");
        EXPECT_FALSE(exists(out + ".tbi"));
    }
    // Here the given file does not exist at all; the message has to name it, and the earlier
    // output must survive this as well.
    const Outcome o = driver("-r " + shq(kRef) + " -i " + shq(kBam) + " --algo Devivazuzo --given " +
                             shq(d.file("none.vcf.gz")) + " " + shq(out));
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("none.vcf.gz"), std::string::npos) << o.err;
    EXPECT_EQ(testutil::readFile(out), "an earlier output\n");
}

} // namespace
