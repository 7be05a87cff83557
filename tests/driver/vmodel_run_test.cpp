// Whole runs of DNAModelApply through the driver executable: the output must
// not depend on the thread count, the shard size or the way the input
// arrives, the field's tools must read it, and a refused run must leave an
// earlier output as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "DriverShell.h"
#include "TestUtil.h"
#include "algo/vmodel/VmodelFixtures.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::run;
using testutil::shq;
using testutil::writeFile;

namespace {

const std::string kRef = std::string(PEL_SOURCE_DIR) + "/examples/ref.fa";
const std::string kContigs = "##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n";

// Models and inputs are made once and shared by the tests, which read them and write under other
// names. file() works only while dir_ is set, from SetUpTestSuite to TearDownTestSuite.
class DNAModelApplyRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_mrun");
        ASSERT_TRUE(vmodeltest::makeKeys(dir_->path()));
        ASSERT_TRUE(vmodeltest::saveModel(file("m.model"), vmodeltest::document().dump()));
        // Used by the refused runs, whose input is turned down for having no model ID.
        ASSERT_TRUE(vmodeltest::saveModel(file("id.model"), vmodeltest::document("model-7").dump()));
        // Both files hold the same records and differ only in the header vcfHeader gives them.
        // bgzip -c keeps the plain file, which the streaming runs read and from which other tests
        // derive their inputs.
        for (bool gvcf : {false, true}) {
            const std::string name = gvcf ? "in.g.vcf" : "in.vcf";
            std::string text = vmodeltest::vcfHeader(gvcf, "", kContigs) + vmodeltest::manyRecords("chrA", "chrB");
            writeFile(file(name), text);
            ASSERT_EQ(std::system(("bgzip -c " + file(name) + " > " + file(name) + ".gz && tabix -p vcf " +
                                   file(name) + ".gz").c_str()),
                      0);
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::string file(const std::string& name) { return dir_->file(name); }

    // Decompressed output without the command-line line, which holds the
    // run's own words and time.
    static std::string records(const std::string& path)
    {
        std::istringstream in(run("bgzip -dc " + shq(path)));
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("##PelorathCommandLine", 0) != 0) out += line + "\n";
        return out;
    }

    static inline std::unique_ptr<testutil::TempDir> dir_;
};

// For each input the first way sets the expected text, and the later ways must match it. The ways
// with -r traverse the reference in shards; those without it read the input as a stream, from a
// file, standard input or an open descriptor.
TEST_F(DNAModelApplyRun, OutputIsTheSameForEveryWayOfRunning)
{
    for (const char* input : {"in.vcf", "in.g.vcf"}) {
        SCOPED_TRACE(input);
        const std::string in = file(input), gz = in + ".gz", model = file("m.model");
        const std::string out = file("out.vcf.gz");
        // In the last way the quotes keep the shell from taking & as its background sign, and 3<
        // opens the compressed input as descriptor 3.
        struct Way {
            const char* what;
            std::string cmd;
        } ways[] = {
            {"traversal, 1 thread", "-t 1 -r " + kRef + " --traverse_param 10000/1000 --algo DNAModelApply -m " + model +
                                        " -v " + gz + " " + out},
            {"traversal, 8 threads", "-t 8 -r " + kRef + " --traverse_param 10000/1000 --algo DNAModelApply -m " + model +
                                         " -v " + gz + " " + out},
            {"traversal, large shards", "-t 8 -r " + kRef + " --traverse_param 1000000/1000 --algo DNAModelApply -m " +
                                            model + " -v " + gz + " " + out},
            {"stream from a file", "-t 4 --algo DNAModelApply -m " + model + " -v " + gz + " " + out},
            {"stream of plain text", "-t 1 --algo DNAModelApply -m " + model + " -v " + in + " " + out},
            {"stream from standard input", "-t 4 --algo DNAModelApply -m " + model + " " + out + " < " + in},
            {"stream from a descriptor", "-t 4 --algo DNAModelApply -m " + model + " -v '&3.gz' " + out + " 3< " + gz},
        };
        std::string want;
        for (const Way& w : ways) {
            SCOPED_TRACE(w.what);
            // Otherwise a run that succeeds without writing would be judged by the output of the
            // way before it.
            fs::remove(out);
            const drivershell::Shell r = drivershell::driver(w.cmd);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string got = records(out);
            // This holds for the first way. Its text must mention ML, or the ways could all agree
            // on an output that the model never touched.
            if (want.empty()) {
                want = got;
                ASSERT_NE(want.find("ML"), std::string::npos);
            }
            EXPECT_EQ(got, want);
            EXPECT_TRUE(fs::exists(out + ".tbi"));
            // The field's tools read it without a word and answer regions
            // from our index as from their own.
            int st = -1;
            // The redirections capture stderr and drop the records, so a single warning makes the
            // result differ from the empty string.
            EXPECT_EQ(run("bcftools view " + shq(out) + " 2>&1 >/dev/null", &st), "");
            EXPECT_EQ(st, 0);
            const std::string region = "chrA:20000-40000";
            const std::string ours = run("tabix " + shq(out) + " " + region);
            // Only the VCF is copied, not its index, so the second query runs on an index that
            // bcftools built. The copy from the way before is still there, hence the overwriting
            // options.
            fs::copy_file(out, file("copy.vcf.gz"), fs::copy_options::overwrite_existing);
            run("bcftools index -f -t " + shq(file("copy.vcf.gz")));
            EXPECT_EQ(ours, run("tabix " + shq(file("copy.vcf.gz")) + " " + region));
            EXPECT_FALSE(ours.empty());
        }
        // The output of the last way is still in place. The command line has to be looked for here
        // because records() drops it before comparing.
        const std::string header = run("bgzip -dc " + shq(out) + " | grep '^##'");
        if (std::string(input) == "in.vcf") {
            EXPECT_NE(header.find("##INFO=<ID=ML_PROB,Number=1,Type=Float"), std::string::npos);
            EXPECT_NE(header.find("##FILTER=<ID=MLrejected"), std::string::npos);
        } else {
            // Number=G means one value for each possible genotype, so a diploid call with one ALT
            // has three.
            EXPECT_NE(header.find("##FORMAT=<ID=ML,Number=G,Type=Float"), std::string::npos);
        }
        EXPECT_NE(header.find("##PelorathCommandLine.DNAModelApply=<ID=DNAModelApply,Version="), std::string::npos);
    }
}

// Each case must fail with its own message, leave the bytes at the output path alone and add no
// index. The truncated stream is the strictest: its fault shows only at the end of the input, so
// the earlier file may not be replaced before the whole input has been read.
TEST_F(DNAModelApplyRun, RefusedRunsKeepAnEarlierOutput)
{
    const std::string gz = file("in.vcf.gz"), model = file("m.model"), out = file("kept.vcf.gz");
    // The commands are only text at this point. The inputs they name are written below, before the
    // loop runs them, while none.model is never made.
    struct Case {
        const char* what;
        std::string cmd;
        std::string message;
    } cases[] = {
        {"sharded", "-r " + kRef + " --shard chrA:1-100000 --algo DNAModelApply -m " + model + " -v " + gz + " " + out,
         "Algo DNAModelApply does not support sharded traversal mode"},
        {"missing model", "-r " + kRef + " --algo DNAModelApply -m " + file("none.model") + " -v " + gz + " " + out,
         "DNAModelApply: Cannot access the model file"},
        {"no model", "-r " + kRef + " --algo DNAModelApply -v " + gz + " " + out, "DNAModelApply: no model file is provided"},
        {"no input", "-r " + kRef + " --algo DNAModelApply -m " + model + " " + out, "DNAModelApply: no vcf file for analysis"},
        {"model ID absent", "-r " + kRef + " --algo DNAModelApply -m " + file("id.model") + " -v " + gz + " " + out,
         "DNAModelApply: The Halvane output VCF does not contain a model ID."},
        {"model ID absent, streamed", "--algo DNAModelApply -m " + file("id.model") + " -v " + gz + " " + out,
         "DNAModelApply: The Halvane output VCF does not contain a model ID."},
        {"truncated stream", "-t 2 --algo DNAModelApply -m " + model + " " + out + " < " + file("cut.vcf"),
         "DNAModelApply: Truncated vcf input"},
        // Records on a contig the reference lacks would be left out.
        {"a contig the reference lacks", "-r " + kRef + " --algo DNAModelApply -m " + model + " -v " +
                                              file("alien.vcf.gz") + " " + out,
         "Contig chrZ from the vcf file " + file("alien.vcf.gz") + " is not present in the reference"},
        {"a contig neither the header nor the reference has", "-r " + kRef + " --algo DNAModelApply -m " + model +
                                                                   " -v " + file("unlisted.vcf.gz") + " " + out,
         "Contig chrZ from the vcf file " + file("unlisted.vcf.gz") + " is not present in the reference"},
        {"another genome", "-r " + kRef + " --algo DNAModelApply -m " + model + " -v " + file("other.vcf.gz") + " " + out,
         "DNAModelApply: Contigs in vcf " + file("other.vcf.gz") + " are not compatible with reference"},
    };
    // Without its last seven bytes the text stops inside its last record.
    const std::string whole = readFile(file("in.vcf"));
    writeFile(file("cut.vcf"), whole.substr(0, whole.size() - 7));
    writeFile(file("alien.vcf"), vmodeltest::vcfHeader(false, "", kContigs + "##contig=<ID=chrZ,length=100000>\n") +
                                     vmodeltest::manyRecords("chrA", "chrZ"));
    // This file shares no contig with the reference, so the expected message is about the whole
    // file instead of one contig.
    writeFile(file("other.vcf"),
              vmodeltest::vcfHeader(false, "", "##contig=<ID=chrZ,length=100000>\n##contig=<ID=chrY,length=100000>\n") +
                  vmodeltest::manyRecords("chrZ", "chrY"));
    // chrZ occurs in the records alone, so comparing the header's contigs with the reference would
    // not reveal it.
    writeFile(file("unlisted.vcf"), vmodeltest::vcfHeader(false, "", kContigs) + vmodeltest::manyRecords("chrA", "chrZ"));
    for (const char* name : {"alien.vcf", "other.vcf", "unlisted.vcf"})
        ASSERT_EQ(std::system(("bgzip -f " + file(name) + " && tabix -p vcf " + file(name) + ".gz").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(out, "earlier output\n");
        const drivershell::Shell r = drivershell::driver(c.cmd);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(readFile(out), "earlier output\n");
        EXPECT_FALSE(fs::exists(out + ".tbi"));
    }
}

// A record whose FORMAT or sample column is "." (sites-only tools write
// them) has no genotype: it passes unmodelled, first in the file or not,
// and the other records come out as they would without it.
TEST_F(DNAModelApplyRun, RecordsWithoutAGenotypePassUnmodelled)
{
    const std::vector<std::string> lines = testutil::lines(readFile(file("in.vcf")));
    // Case::record counts from here: 17 stands for lines[first + 17], the eighteenth record.
    size_t first = 0;
    while (lines[first][0] == '#') ++first;
    // Cuts the line just after its eighth tab, where INFO ends, and appends columns as the new
    // FORMAT and sample. The line must have at least eight tabs, since the loop stops only on the
    // eighth.
    auto noGenotype = [](std::string line, const char* columns) {
        for (int tabs = 0, at = 0; tabs < 8; ++at)
            if (line[size_t(at)] == '\t' && ++tabs == 8) line = line.substr(0, size_t(at) + 1) + columns;
        return line;
    };
    struct Case {
        const char* what;
        size_t record; // the one without a genotype, counted from the first
        const char* columns;
    } cases[] = {
        {"FORMAT and sample . first", 0, ".\t."},
        {"FORMAT . further on", 17, ".\t."},
        {"sample . further on", 40, "GT:AD\t."},
    };
    const std::string model = file("m.model"), out = file("dot.out.vcf.gz"), without = file("rest.out.vcf.gz");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // dotted holds all the lines, one of them stripped of its genotype; rest holds the same
        // lines without that one. Taking the odd record out of the first output must therefore
        // give the second, header included.
        std::string dotted, rest;
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool it = i == first + c.record;
            dotted += (it ? noGenotype(lines[i], c.columns) : lines[i]) + "\n";
            if (!it) rest += lines[i] + "\n";
        }
        writeFile(file("dot.vcf"), dotted);
        writeFile(file("rest.vcf"), rest);
        for (const char* in : {"dot.vcf", "rest.vcf"})
            ASSERT_EQ(std::system(("bgzip -f -k " + file(in) + " && tabix -f -p vcf " + file(in) + ".gz").c_str()), 0);
        for (const std::string& way : {"-t 4 -r " + kRef + " --traverse_param 10000/1000", std::string("-t 4")}) {
            SCOPED_TRACE(way);
            // Both runs are made even if the first fails, so that each error is reported. The
            // comparison is then skipped, because the file at an output path may date from an
            // earlier run.
            bool ran = true;
            for (const auto& [in, to] : {std::pair{file("dot.vcf.gz"), out}, std::pair{file("rest.vcf.gz"), without}}) {
                const drivershell::Shell r =
                    drivershell::driver(way + " --algo DNAModelApply -m " + model + " -v " + in + " " + to);
                EXPECT_EQ(r.status, 0) << r.err;
                ran = ran && r.status == 0;
            }
            if (!ran) continue;
            const std::string got = records(out), line = noGenotype(lines[first + c.record], c.columns);
            size_t at = 0; // the record's CHROM to ALT
            // Stops one past the fifth tab, which makes the search key CHROM to ALT with the
            // closing tab, so later columns may differ in the output. After the search, at is the
            // record's offset in got.
            for (int tabs = 0; tabs < 5; ++at) tabs += line[at] == '\t';
            at = got.find(line.substr(0, at));
            ASSERT_NE(at, std::string::npos);
            // The newline is included, so cutting the record out below leaves the lines around it
            // whole.
            const std::string written = got.substr(at, got.find('\n', at) + 1 - at);
            // Still without a genotype, and not rejected.
            EXPECT_EQ(written.find_first_of("0123456789", written.rfind('\t')), std::string::npos) << written;
            EXPECT_EQ(written.find("MLrejected"), std::string::npos) << written;
            EXPECT_EQ(got.substr(0, at) + got.substr(at + written.size()), records(without));
        }
    }
}

} // namespace
