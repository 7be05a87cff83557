// HalvaneHP: the repeat model reader (layouts, extension to 50 copies,
// completion of missing elements, lines it cannot key, lines of any
// length), and through the driver the statistics lines and calls of the
// hand-made fixtures (RepeatFixture.h), the same output at any thread count
// and window, sealing a model and calling with it, and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "RepeatFixture.h"
#include "TestUtil.h"
#include "algo/vcall/hifihp/RepeatModelTable.h"
#include "algo/vmodel/ModelFile.h"

#include <nlohmann/json.hpp>

namespace {

using namespace hifihp;
using testutil::readFile;
using testutil::shq;
using testutil::TempDir;

struct Outcome {
    int status;
    std::string err;
};

Outcome driver(const std::string& args, const std::string& env = "")
{
    int st = 0;
    std::string err = testutil::run(env + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
    return Outcome{st, err};
}

const RepeatKey kA = 0x100, kAC = 0x4200;

TEST(RepeatModelReader, LineLayoutExtensionAndCompletion)
{
    // Values at c - 1, c, c + 1 of A x 4, and of AC x 3 only at c and c + 2.
    RepeatModelTable t;
    const ModelReadStats st = readRepeatModel("A\t4\t30\t30\t3:13,4:0.5,5:12\n"
                                              "AC\t3\t20\t20\t3:1.0,5:3.0\n",
                                              t);
    EXPECT_EQ(st.unkeyable, 0u);
    const std::vector<double>& a4 = t.at(kA | 4);
    ASSERT_EQ(a4.size(), 12u);
    EXPECT_DOUBLE_EQ(a4[3], -1.3);
    EXPECT_DOUBLE_EQ(a4[4], -0.05);
    EXPECT_DOUBLE_EQ(a4[5], -1.2);
    // Below: extended by the slope of the last two (-1.3 - -0.05 per step).
    EXPECT_NEAR(a4[2], -2.55, 1e-12);
    EXPECT_NEAR(a4[0], -5.05, 1e-12);
    // Above: by the slope of 5 and 4.
    EXPECT_NEAR(a4[6], -2.35, 1e-12);
    // Counts 5 to 50 of A copy the count-4 vector shifted by n - 4.
    for (uint32_t n : {5u, 20u, 50u}) {
        const std::vector<double>& v = t.at(kA | n);
        ASSERT_EQ(v.size(), 3 * size_t(n));
        EXPECT_DOUBLE_EQ(v[n], a4[4]) << n;
        EXPECT_DOUBLE_EQ(v[n - 1], a4[3]) << n;
        EXPECT_DOUBLE_EQ(v[n + 1], a4[5]) << n;
    }
    EXPECT_EQ(t.count(kA | 51), 0u);
    // c and c + 2 given: c + 1 their mean, beyond by that slope; below, with
    // c + 1 still missing at the time, (k + 1) x v[c] at distance k.
    const std::vector<double>& ac3 = t.at(kAC | 3);
    EXPECT_DOUBLE_EQ(ac3[4], -0.2);
    EXPECT_NEAR(ac3[6], -0.4, 1e-12);
    EXPECT_NEAR(ac3[8], -0.6, 1e-12);
    EXPECT_NEAR(ac3[2], -0.2, 1e-12);
    EXPECT_NEAR(ac3[0], -0.4, 1e-12);
}

TEST(RepeatModelReader, SkippedLinesAndPairs)
{
    struct Case {
        const char* text;
        size_t entries; // before the extension: 0 when nothing was keyed
        uint64_t unkeyable;
    };
    const Case cases[] = {
        {"N\t4\t30\t30\t4:1\n", 0, 0},
        {"a\t4\t30\t30\t4:1\n", 0, 0},
        {"A\t4\t30\t4:1\n", 0, 0},          // two numbers only
        {"A\t4\t30\t30 4:1\n", 0, 0},       // no tab after the numbers
        {" A\t4\t30\t30\t4:1\n", 0, 0},     // leading blank
        {"A\t256\t30\t30\t4:1\n", 0, 1},    // the key holds counts up to 255
        {"ACGTACGTACG\t4\t30\t30\t4:1\n", 0, 1},
        {"A 4 0 1.0\nA -3 0 1.0\n", 1, 1},  // four columns, negative count left out
        {"A 300 0 1.0\n", 0, 1},
    };
    for (const Case& c : cases) {
        RepeatModelTable t;
        const ModelReadStats st = readRepeatModel(c.text, t);
        EXPECT_EQ(st.unkeyable, c.unkeyable) << c.text;
        EXPECT_EQ(t.empty(), c.entries == 0) << c.text;
    }
    // Pairs past 3c are ignored; a malformed pair ends the line, those
    // before it stay; 0x and leading-0 indexes are hexadecimal and octal.
    RepeatModelTable t;
    readRepeatModel("A\t4\t30\t30\t0x4:10,99:5,03:20,x:1,5:30\n", t);
    const std::vector<double>& v = t.at(kA | 4);
    EXPECT_DOUBLE_EQ(v[4], -1.0);
    EXPECT_DOUBLE_EQ(v[3], -2.0);
    EXPECT_DOUBLE_EQ(v[5], 0.0); // not -3 (5:30 came after the bad pair): extended by v[4] - v[3]
}

TEST(RepeatModelReader, LinesOfAnyLengthAndALastLineWithoutBreak)
{
    // A line far longer than 1023 characters keeps every pair, and the last
    // pair of a last line without its line break is read.
    std::string line = "A\t200\t30\t30\t";
    for (int i = 0; i < 600; ++i) { if (i) line += ','; line += std::to_string(i) + ":" + std::to_string(10 + i % 7) + ".125"; }
    ASSERT_GT(line.size(), 5000u);
    RepeatModelTable t;
    readRepeatModel(line + "\nC\t5\t30\t30\t4:9,5:1,6:7", t);
    const std::vector<double>& v = t.at(kA | 200);
    ASSERT_EQ(v.size(), 600u);
    EXPECT_DOUBLE_EQ(v[599], -0.1 * (10 + 599 % 7 + 0.125));
    EXPECT_DOUBLE_EQ(t.at(0x1100 | 5)[6], -0.7);
}

TEST(RepeatModelReader, ACountOfZeroKeepsAnEmptyVector)
{
    RepeatModelTable t;
    readRepeatModel("A\t0\t30\t30\t0:1\n", t);
    ASSERT_EQ(t.count(kA), 1u);
    EXPECT_TRUE(t.at(kA).empty());
    // Nothing to extend from: no entries of longer A repeats.
    EXPECT_EQ(t.size(), 1u);
}

class HalvaneHPRun : public testing::Test {
protected:
    void make(const hifihp_test::Fixture& f)
    {
        ASSERT_TRUE(f.write(dir.path()));
        io = "-r " + shq(dir.file("ref.fa")) + " -i " + shq(dir.file("reads.bam")) + " ";
    }
    // Runs HalvaneHP; the records' POS REF ALT GT and the statistics text.
    struct Run {
        int status = -1;
        std::string err, calls, stat;
    };
    Run call(const std::string& options, const std::string& driverOptions = "", const std::string& env = "")
    {
        Run r;
        const std::string out = dir.file("out.vcf.gz"), stat = dir.file("stat.txt");
        std::remove(out.c_str());
        std::remove(stat.c_str());
        const Outcome o = driver(driverOptions + io + "--algo HalvaneHP --repeat_stat " + shq(stat) + " " + options +
                                     " " + shq(out),
                                 env);
        r.status = o.status;
        r.err = o.err;
        if (o.status != 0) return r;
        r.calls = testutil::run("bcftools query -f '%POS %REF %ALT [%GT]\\n' " + shq(out));
        r.stat = readFile(stat);
        return r;
    }
    TempDir dir{"hifihp_call"};
    std::string io;
};

TEST_F(HalvaneHPRun, StatisticsLinesOfTheCountingFixture)
{
    make(hifihp_test::standardFixture());
    struct Case {
        const char* options;
        const char* stat;
    };
    const Case cases[] = {
        // Lengths in bases: AC's CA insertion was rejected (1 of 14 reads).
        {"", "chr1\t100\tA\t8 7:2 8:12 9:1\nchr1\t200\tAC\t10 8:1 10:10 12:2\n"},
        {"--min_map_qual 5", "chr1\t100\tA\t8 7:2 8:13 9:1\nchr1\t200\tAC\t10 8:1 10:10 12:2\n"},
        // Haploid: 3 accepted and 2 rejected reads of T pass (3 >= 4 fails).
        {"--ploidy 1", "chr1\t100\tA\t8 7:2 8:12 9:1\nchr1\t200\tAC\t10 8:1 10:10 12:2\n"},
        {"--min_repeat_count 6", "chr1\t100\tA\t8 7:2 8:12 9:1\n"},
    };
    for (const Case& c : cases) {
        const Run r = call(c.options);
        ASSERT_EQ(r.status, 0) << c.options << r.err;
        EXPECT_EQ(r.stat, c.stat) << c.options;
    }
}

TEST_F(HalvaneHPRun, CallsOfTheVariantFixture)
{
    make(hifihp_test::callingFixture());
    const Run r = call("");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.calls, "100 C CAA 0/1\n200 GAC G 1/1\n");
    EXPECT_EQ(r.stat, "chr1\t100\tA\t10 10:8 12:8\nchr1\t200\tAC\t12 10:10\nchr1\t300\tT\t6 6:10\n");
    // bcftools reads it without a word.
    EXPECT_EQ(testutil::run("bcftools view " + shq(dir.file("out.vcf.gz")) + " 2>&1 >/dev/null"), "");
    // The same bytes at any thread count and window.
    const std::string body = testutil::run("bgzip -dc " + shq(dir.file("out.vcf.gz")) + " | grep -v '^##'");
    for (const char* d : {"-t 8 ", "-t 1 --traverse_param 100/7 ", "-t 4 --traverse_param 150/1 ",
                          "-t 3 --traverse_param 99/33 "}) {
        const Run again = call("", d);
        ASSERT_EQ(again.status, 0) << d << again.err;
        EXPECT_EQ(testutil::run("bgzip -dc " + shq(dir.file("out.vcf.gz")) + " | grep -v '^##'"), body) << d;
        EXPECT_EQ(again.stat, r.stat) << d;
    }
    // A known record at the anchor of the AC repeat removes it, statistics included.
    const std::string vcf = dir.file("known.vcf");
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=400>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "chr1\t200\t.\tG\tGAC\t.\t.\t.\n");
    int st = 0;
    testutil::run("bgzip -f " + shq(vcf) + " && tabix -p vcf " + shq(vcf + ".gz"), &st);
    ASSERT_EQ(st, 0);
    const Run known = call("-k " + shq(vcf + ".gz"));
    EXPECT_EQ(known.calls, "100 C CAA 0/1\n");
    EXPECT_EQ(known.stat, "chr1\t100\tA\t10 10:8 12:8\nchr1\t300\tT\t6 6:10\n");
}

TEST_F(HalvaneHPRun, ReadsWithoutQualitiesAndModelEntriesOfCountZero)
{
    // No qualities (255 in the record): read as quality 127, not past the table.
    make(hifihp_test::callingFixture(true));
    Run r = call("");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.calls, "100 C CAA 0/1\n200 GAC G 1/1\n");
    // A model line of count 0 leaves an empty vector; alleles of that key
    // fall back to the Poisson model.
    testutil::writeFile(dir.file("zero.txt"), "A\t0\t30\t30\t0:1\n");
    r = call("--repeat_model " + shq(dir.file("zero.txt")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.calls, "100 C CAA 0/1\n200 GAC G 1/1\n");
}

TEST_F(HalvaneHPRun, SealedModelCallsAsItsText)
{
    make(hifihp_test::callingFixture());
    int st = 0;
    testutil::run("openssl genrsa -out " + shq(dir.file("key.pem")) + " 2048 2>/dev/null && openssl rsa -in " +
                      shq(dir.file("key.pem")) + " -pubout -out " + shq(dir.file("pub.pem")) + " 2>/dev/null",
                  &st);
    ASSERT_EQ(st, 0);
    const std::string env = "PELORATH_MODEL_KEY=" + shq(dir.file("key.pem")) + " PELORATH_MODEL_CERT=" +
                            shq(dir.file("pub.pem")) + " ";
    // A model whose text favours the reference length of A x 10 strongly.
    std::string text;
    for (const char* u : {"A", "T"})
        text += std::string(u) + "\t10\t40\t40\t9:30.5,10:0.004,11:29.25\n";
    for (const char* u : {"AC", "CA", "GT", "TG"}) text += std::string(u) + "\t6\t35\t35\t5:20,6:0.1,7:21";
    text += "\n";
    testutil::writeFile(dir.file("model.txt"), text);
    testutil::writeFile(dir.file("param.json"), R"({"algo_name":"HalvaneHP","model_ID":"hp1","algo_param":"--beta 0"})");
    const Outcome seal = driver("--algo HalvaneHP --model_param " + shq(dir.file("param.json")) + " --repeat_model " +
                                    shq(dir.file("model.txt")) + " " + shq(dir.file("hp.model")),
                                env);
    ASSERT_EQ(seal.status, 0) << seal.err;
    std::string header, json;
    ModelKeys keys;
    keys.private_key = dir.file("key.pem");
    ASSERT_TRUE(loadModelFile(dir.file("hp.model"), &header, &json, keys));
    const nlohmann::json doc = nlohmann::json::parse(json);
    EXPECT_EQ(doc["repeat_model"].get<std::string>(), text);
    EXPECT_EQ(doc["model_ID"], "hp1");
    EXPECT_EQ(header.rfind("##Created on ", 0), 0u);

    const Run fromText = call("--repeat_model " + shq(dir.file("model.txt")), "", env);
    ASSERT_EQ(fromText.status, 0) << fromText.err;
    const std::string textBody = testutil::run("bgzip -dc " + shq(dir.file("out.vcf.gz")) + " | grep -v '^##'");
    const Run fromModel = call("--model " + shq(dir.file("hp.model")), "", env);
    ASSERT_EQ(fromModel.status, 0) << fromModel.err;
    EXPECT_EQ(testutil::run("bgzip -dc " + shq(dir.file("out.vcf.gz")) + " | grep -v '^##'"), textBody);
    EXPECT_EQ(fromModel.calls, fromText.calls);
    EXPECT_FALSE(fromText.calls.empty());
    // The model's scores differ from the Poisson model's.
    const std::string poissonBody = (call(""), testutil::run("bgzip -dc " + shq(dir.file("out.vcf.gz")) + " | grep -v '^##'"));
    EXPECT_NE(poissonBody, textBody);
}

TEST_F(HalvaneHPRun, Refusals)
{
    make(hifihp_test::callingFixture());
    const std::string out = ' ' + shq(dir.file("r.vcf.gz"));
    testutil::writeFile(dir.file("p.json"), "{}");
    testutil::writeFile(dir.file("m.txt"), "A\t4\t30\t30\t3:1,4:0.1,5:1\n");
    struct Case {
        std::string args, message;
    };
    const Case cases[] = {
        {"--min_repeat_count 2", "HalvaneHP: invalid min_repeat_count 2"},
        {"--max_repeat_unit_size 11", "HalvaneHP: invalid max_repeat_unit_size 11"},
        {"--max_repeat_count 3", "HalvaneHP: max_repeat_count smaller than min_repeat_count (3 < 4)"},
        {"--min_map_qual 256", "HalvaneHP: invalid min_map_qual 256"},
        {"--min_map_qual -1", "HalvaneHP: invalid min_map_qual -1"},
        {"--ploidy 0", "HalvaneHP: invalid ploidy 0"},
        {"--emit_mode bogus", "HalvaneHP: unknown emit mode bogus"},
        {"--genotype_model x", "HalvaneHP: unknown genotype model x"},
        {"--lambda x", "HalvaneHP: invalid lambda x"},
        {"--repeat_model " + shq(dir.file("none.txt")), "HalvaneHP: failed to open model file " + dir.file("none.txt")},
        {"--repeat_model " + shq(dir.path()), "HalvaneHP: failed to"},
        {"--model_param " + shq(dir.file("p.json")) + " --repeat_model " + shq(dir.file("m.txt")),
         "HalvaneHP: invalid --model_param usage"},
        {"--repeat_stat " + shq(dir.file("no/such/dir/s.txt")), "HalvaneHP: failed to create output file"},
        {"--nosuch 1", "HalvaneHP: invalid option"},
    };
    for (const Case& c : cases) {
        const Outcome o = driver(io + "--algo HalvaneHP " + c.args + out);
        EXPECT_NE(o.status, 0) << c.args;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
        EXPECT_FALSE(std::ifstream(dir.file("r.vcf.gz")).good()) << c.args;
    }
    EXPECT_NE(driver("--algo HalvaneHP --model_param " + shq(dir.file("p.json")) + out).err.find("HalvaneHP: missing model data"),
              std::string::npos);
    EXPECT_NE(driver("--algo HalvaneHP" + out).err.find("HalvaneHP: Missing reference and bam input"), std::string::npos);
    EXPECT_NE(driver(io + "--algo HalvaneHP").err.find("HalvaneHP: missing output file"), std::string::npos);
    EXPECT_NE(driver(io + "--algo HalvaneHP a b").err.find("HalvaneHP: extra argument after output"), std::string::npos);
    // Forced out of the traversal without a model to seal.
    const Outcome pass = driver("--passthru " + io + "--algo HalvaneHP" + out);
    EXPECT_NE(pass.status, 0);
    EXPECT_NE(pass.err.find("HalvaneHP: calling needs reads and a reference"), std::string::npos) << pass.err;
    EXPECT_EQ(pass.err.find("bad_function_call"), std::string::npos) << pass.err;
    EXPECT_FALSE(std::ifstream(dir.file("r.vcf.gz")).good());
    // A known-site VCF whose contig lengths differ.
    testutil::writeFile(dir.file("k.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=999>\n"
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    testutil::run("bgzip -f " + shq(dir.file("k.vcf")) + " && tabix -f -p vcf " + shq(dir.file("k.vcf.gz")));
    const Outcome k = driver(io + "--algo HalvaneHP -k " + shq(dir.file("k.vcf.gz")) + out);
    EXPECT_NE(k.status, 0);
    EXPECT_NE(k.err.find("HalvaneHP: contigs in vcf"), std::string::npos) << k.err;
    EXPECT_FALSE(std::ifstream(dir.file("r.vcf.gz")).good());
}

} // namespace
