// The detection driver on hand-made evidence files (bgzip and tabix make
// them): loading rules, thresholds, the header, the stand-ins of later
// stages and bad inputs, which leave no output and no work file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DetectorHarness.h"
#include "TestUtil.h"
#include "algo/sv/detect/DetectSVs.h"
#include "algo/sv/detect/SvTypes.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/ref/FAHandle.h"

namespace fs = std::filesystem;

namespace {

using namespace sv;

// The contig line has to agree with the fixture's contigs, since a different name with records or
// a different length is refused before detection starts.
const char* const kHeader =
    "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Builds one breakpoint line. The ref field holds the anchored bases and alt the clipped ones. The
// tmapq field is a sum over the reads, so rct 10 with tmapq 600 means a mean mapping quality of
// 60.
std::string record(uint32_t pos, char side, const std::string& ref, const std::string& alt, int rct, int tmapq)
{
    return "c1\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\tend=" + std::to_string(pos + 1) +
           ";rct=" + std::to_string(rct) + ";type=" + side + ";ref=" + ref + ";alt=" + alt +
           ";tmapq=" + std::to_string(tmapq) + ";rd=30\n";
}

// Runs the detector in a temporary folder. Synthetic evidence is written with write, run passes it
// to DetectSVs, and leftovers then tells whether work files remain. The fixture starts with
// syn_mode 1; tests that need the other mode set it to 0 before they run.
class DetectSVsRun : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test goes on with a
        // half-made fixture.
        if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "needs bgzip and tabix";
        ZUda::setDefaults(param);
        param.syn_mode = 1;
        fs::create_directories(dir.path() + "/tmp");
        // Every run is given a mate file, so an empty one must exist even for tests that have no
        // read pairs.
        write("mate", "");
    }

    // Writes name.vcf.gz (bgzipped, indexed) with the header and body.
    std::string write(const std::string& name, const std::string& body, const std::string& header = kHeader)
    {
        const std::string path = dir.file(name + ".vcf");
        testutil::writeFile(path, header + body);
        // The force options let a test write the same name again, as the loops below do with data,
        // and replace both the compressed file and its index. Tabix needs the records sorted by
        // position.
        const testutil::Shell r = testutil::sh("bgzip -f " + testutil::shq(path) + " && tabix -f -p vcf " +
                                               testutil::shq(path + ".gz") + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        return path + ".gz";
    }

    void run(const std::string& data, const std::string& output, const std::string& normal = "NORMAL",
             FAHandle* reference = nullptr, thread_coop* pool = nullptr)
    {
        // Sample names go in as normal first, then tumour. The contig list is passed by itself, so
        // the reference may be null. With a null pool the work runs on the calling thread.
        DetectSVs("test", pool, data, dir.file("mate.vcf.gz"), output, param, {normal, "TUMOR"}, nullptr, "", "",
                  {}, contigs, false, reference, nullptr, 0, param, dir.path() + "/tmp");
    }

    // One fusion junction within c1 (a right clip at 1000 whose clipped
    // bases are anchored by a left clip at 3000) and one insertion at 2000.
    std::string junctions()
    {
        // Fixed seeds give the same bases on every call. Tests that compare several runs rely on
        // it.
        const std::string g1 = svtest::randomBases(100, 41), g2 = svtest::randomBases(100, 42);
        const std::string ins = svtest::randomBases(200, 43);
        // The clip at 1000 is the first 50 bases of the anchor at 3000, and the clip at 3000 is
        // the last 40 bases of the anchor at 1000, so each end confirms the other. The clips at
        // 2000 and 2001 are bases 60 to 99 and 100 to 129 of ins: they match neither anchor, which
        // leaves an insertion. The records must stay in position order for the index.
        return record(1000, 'R', g1.substr(0, 60), g2.substr(0, 50), 10, 600) +
               record(2000, 'R', ins.substr(0, 60), ins.substr(60, 40), 10, 600) +
               record(2001, 'L', ins.substr(130, 60), ins.substr(100, 30), 10, 600) +
               record(3000, 'L', g2.substr(0, 70), g1.substr(20, 40), 10, 600);
    }

    // Files left in the work folder and beside the output.
    std::vector<std::string> leftovers()
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path() + "/tmp")) out.push_back(e.path().string());
        // Beside the output only names with unsorted in them count, since the evidence files and
        // finished results live in the same folder.
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().string().find("unsorted") != std::string::npos) out.push_back(e.path().string());
        return out;
    }

    testutil::TempDir dir{"pel_detect_svs"};
    ZUda::OncoSVAlgoParam param{};
    std::vector<Contig> contigs{Contig{"c1", 0, 5000}};
};

// With no breakpoints the output must still be a complete file that bcftools reads without a
// warning.
TEST_F(DetectSVsRun, EmptyDataFileGivesTheHeaderOnly)
{
    const std::string out = dir.file("sv.vcf.gz");
    run(write("data", ""), out);
    const testutil::Shell view = testutil::sh("bcftools view " + testutil::shq(out) + " 2>&1");
    ASSERT_EQ(view.status, 0) << view.out;
    EXPECT_EQ(view.out.find("Warning"), std::string::npos) << view.out;
    const std::string text = testutil::sh("gzip -dc " + testutil::shq(out)).out;
    // A reverse search limited to position 0 can match only there, so the result 0 means that the
    // text starts with this string.
    EXPECT_EQ(text.rfind("##fileformat=VCFv4.1\n##INFO=<ID=CIPOS,", 0), 0u) << text;
    EXPECT_NE(text.find("##contig=<ID=c1,length=5000>\n"), std::string::npos);
    EXPECT_NE(text.find("##FILTER=<ID=q30,"), std::string::npos);
    // The tumour column comes before the normal one, the reverse of the order in which the names
    // are passed.
    EXPECT_NE(text.find("\tFORMAT\tTUMOR\tNORMAL\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\nc1\t"), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

// A right clip at 1000 and a left clip at 2000 give a call at 1000 with END=2001, and the length
// is their difference, 1001. The empty normal name leaves one sample column, and the call is still
// marked SOMATIC.
TEST_F(DetectSVsRun, DeletionCalledTumourOnlyWithOneColumn)
{
    BaseArena arena;
    std::vector<PointMtStruct> v;
    svtest::plantDeletion(v, arena, 1000, 2000, 0, 600, 600);
    const std::string data = write("data", record(1000, 'R', anchorText(v[0]), clipText(v[0]), 10, 600) +
                                               record(2000, 'L', anchorText(v[1]), clipText(v[1]), 10, 600));
    const std::string out = dir.file("sv.vcf.gz");
    run(data, out, "");
    const testutil::Shell view = testutil::sh("bcftools view -H " + testutil::shq(out) + " 2>&1");
    ASSERT_EQ(view.status, 0);
    EXPECT_EQ(view.out.rfind("c1\t1000\t.\t", 0), 0u) << view.out;
    EXPECT_NE(view.out.find("SVTYPE=DEL;SVLEN=1001;SOMATIC;CIEND=-100,100;END=2001\tGT\t./.\n"), std::string::npos)
        << view.out;
    EXPECT_NE(testutil::sh("gzip -dc " + testutil::shq(out)).out.find("\tFORMAT\tTUMOR\n"), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

// The mean must exceed the threshold: 60 / 10 = 6.0 is dropped and 61 / 10 = 6.1 stays. The third
// record has the passing sum 61 too, so only the N in its anchor can keep it out.
TEST_F(DetectSVsRun, MeanMappingQualityOfSixIsDroppedOutsideSynMode)
{
    const std::string data = write("data", record(100, 'L', "ACGTACGTAC", "TTTTTGGGGG", 10, 60) +
                                               record(200, 'L', "ACGTACGTAC", "TTTTTGGGGG", 10, 61) +
                                               record(300, 'L', "ACGTNCGTAC", "TTTTTGGGGG", 10, 61));
    param.syn_mode = 0;
    BaseArena arena;
    BreakpointMap map;
    const LoadStats s = loadBreakpoints(data, contigs, false, mapqThreshold(param), arena, map);
    EXPECT_EQ(s.records, 3);
    // Two of the three records are missing from the map but just one counts as skipped: a record
    // dropped for its mapping quality is not in this number.
    EXPECT_EQ(s.skipped, 1);
    ASSERT_EQ(map["c1"].size(), 1u);
    EXPECT_EQ(map["c1"][0].pos, 200u);
    EXPECT_EQ(map["c1"][0].end, 201u);
    EXPECT_EQ(anchorText(map["c1"][0]), "ACGTACGTAC");
    BreakpointMap all;
    // At a threshold of -1 no mean is too low, so the record at 100 comes back and the one with N
    // is still skipped.
    EXPECT_EQ(loadBreakpoints(data, contigs, true, -1.0f, arena, all).skipped, 1);
    EXPECT_EQ(all["c1"].size(), 2u);
}

// Support grows in bands, and a band's limit still belongs to the lower one: 100000 gives 3 and
// 100001 gives 5. The other rows sit one above their limits.
TEST(DetectSVsThresholds, SupportMapqAndSize)
{
    struct Case {
        int64_t over3;
        int32_t support;
    };
    for (const Case& c : {Case{100000, 3}, Case{100001, 5}, Case{1000001, 7}, Case{1500001, 10}, Case{1800001, 12}})
        EXPECT_EQ(automaticMinSupport(c.over3, false), c.support) << c.over3;
    EXPECT_EQ(automaticMinSupport(0, true), 3);
    // The value -1000 stands for a support that was not set and yields to the automatic one. Its
    // neighbour -999 is kept as given, so the test is for that value and not for negative numbers.
    EXPECT_EQ(supportInEffect(-999, 5), -999);
    EXPECT_EQ(supportInEffect(-1000, 5), 5);

    ZUda::OncoSVAlgoParam p{};
    ZUda::setDefaults(p);
    // The settings are changed step by step on one object. First come the plain defaults, where
    // the size limit is the largest signed 32-bit value and only fusions are selected.
    EXPECT_EQ(mapqThreshold(p), 6.0f);
    EXPECT_EQ(effectiveMaxSVSize(p), 2147483647);
    EXPECT_EQ(selectedSvKinds(p), kSelectFus);
    // This mode lifts the quality threshold, limits the size to 1000000 and selects deletions,
    // inversions and duplications. A named sv_type then replaces that selection.
    p.syn_mode = 1;
    EXPECT_EQ(mapqThreshold(p), -1.0f);
    EXPECT_EQ(effectiveMaxSVSize(p), 1000000);
    EXPECT_EQ(selectedSvKinds(p), kSelectDel | kSelectInv | kSelectDup);
    p.sv_type = "FUS";
    EXPECT_EQ(selectedSvKinds(p), kSelectFus);
    // The given flags make the explicit values count. The mode is still 1 here, so 20 and 5000 win
    // over its own values of -1 and 1000000.
    p.mapq_given = 1;
    p.min_maq_sv = 20;
    p.max_sv_size_given = 1;
    p.MaxSVSize = 5000;
    EXPECT_EQ(mapqThreshold(p), 20.0f);
    EXPECT_EQ(effectiveMaxSVSize(p), 5000);
    // One unknown name fails the whole list, although DEL before it is valid, and the message
    // names the offending entry.
    p.sv_type = "DEL,XYZ";
    try {
        selectedSvKinds(p);
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("unrecognized SV Type: XYZ"), std::string::npos) << e.what();
    }
}

// The rows fail at different points: opening the data, parsing a record, creating the output and
// reading the options. Each must name its cause and leave neither output, index nor work file.
TEST_F(DetectSVsRun, BadInputsLeaveNothing)
{
    struct Case {
        const char* what;
        std::string body;
        std::string output;
        std::string svType;
        bool missingData;
        const char* message;
    };
    const std::string good = record(100, 'L', "ACGTACGTAC", "TTTTTGGGGG", 10, 60);
    const Case cases[] = {
        {"missing data file", good, "sv.vcf.gz", "", true, "data_missing"},
        {"record without rct", "c1\t100\t*\t*\t*\t*\t*\tend=101;type=L;ref=ACGT;alt=ACGT;tmapq=6;rd=3\n", "sv.vcf.gz",
         "", false, "record c1:100: has no rct"},
        {"rct not a number", "c1\t100\t*\t*\t*\t*\t*\tend=101;rct=4x;type=L;ref=ACGT;alt=ACGT;tmapq=6;rd=3\n",
         "sv.vcf.gz", "", false, "not a number in rct: 4x"},
        {"unwritable output", good, "no/such/dir/sv.vcf.gz", "", false, "no/such/dir/sv.vcf.gz"},
        {"unknown sv_type", good, "sv.vcf.gz", "DEL,BOGUS", false, "unrecognized SV Type: BOGUS"},
    };
    for (const Case& c : cases) {
        const std::string data = c.missingData ? dir.file("data_missing.vcf.gz") : write("data", c.body);
        // Set on each round, so that one row's types do not carry over; an empty string selects
        // the mode's default kinds.
        param.sv_type = c.svType;
        const std::string out = dir.file(c.output);
        try {
            run(data, out);
            // The failures have different types, so the common base class is caught and the
            // message tells them apart.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_FALSE(fs::exists(out)) << c.what;
        EXPECT_FALSE(fs::exists(out + ".tbi")) << c.what;
        EXPECT_TRUE(leftovers().empty()) << c.what;
    }
}

// Evidence that the run cannot use as given is refused before anything is
// written: an output on an evidence file, a contig the reference lacks or
// knows at another length. An existing output stays as it was.
TEST_F(DetectSVsRun, EvidenceGuardsKeepTheOutput)
{
    const std::string good = record(100, 'L', "ACGTACGTAC", "TTTTTGGGGG", 10, 60);
    const std::string sv4 = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5000>\n##contig=<ID=sv4,length=800>\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string longer =
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=6000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const struct {
        const char* what;
        const char* dataHeader; // null: the usual one
        const char* mateHeader;
        const char* output; // null: sv.vcf.gz
        // The message is looked for in the exception and printed in the error stream. An empty
        // printed text is found in any output, so the first two rows check the exception alone.
        std::string message, printed;
    } cases[] = {
        {"output on the data file", nullptr, nullptr, "data.vcf.gz", "is the input file", ""},
        {"output on the mate file", nullptr, nullptr, "mate.vcf.gz", "is the input file", ""},
        {"data contig not in the reference", "sv4", nullptr, nullptr, "do not match the reference",
         "Contig sv4 from the vcf file " + dir.file("data.vcf.gz") + " is not present in the reference"},
        {"mate contig not in the reference", nullptr, "sv4", nullptr, "do not match the reference",
         "Contig sv4 from the vcf file " + dir.file("mate.vcf.gz") + " is not present in the reference"},
        {"contig of another length", "longer", nullptr, nullptr, "do not match the reference",
         "Contig c1 has a different size in the vcf file"},
    };
    auto header = [&](const char* which) -> std::string {
        if (!which) return kHeader;
        return std::string(which) == "sv4" ? sv4 : longer;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // sv4 holds a record: a declared contig without one is no conflict.
        auto body = [&](const char* which, const std::string& rest) {
            // Dropping the first two characters of the good record removes c1, and the same record
            // then lies on sv4. It goes after the c1 records, in the order of the header's
            // contigs.
            return which && std::string(which) == "sv4" ? rest + "sv4" + good.substr(2) : rest;
        };
        const std::string data = write("data", body(c.dataHeader, good), header(c.dataHeader));
        write("mate", body(c.mateHeader, ""), header(c.mateHeader));
        const std::string out = dir.file(c.output ? c.output : "sv.vcf.gz");
        // With the default output an earlier file is planted, to see that a refused run does not
        // touch it. In the other rows the output is an evidence file, whose own content must
        // survive.
        if (!c.output) testutil::writeFile(out, "earlier calls\n");
        // Read after both evidence files are written; taken earlier, it would hold the previous
        // round's data.
        const std::string before = testutil::readFile(out);
        testing::internal::CaptureStderr();
        try {
            run(data, out);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.printed), std::string::npos) << err;
        // This line must not appear: the refusal has to come before the detector announces its
        // settings.
        EXPECT_EQ(err.find("SV detections with"), std::string::npos) << err;
        EXPECT_EQ(testutil::readFile(out), before);
        EXPECT_TRUE(leftovers().empty());
        // Clears the planted output for the next round. Removing a file that is not there returns
        // false and does not throw.
        fs::remove(dir.file("sv.vcf.gz"));
    }
}

TEST_F(DetectSVsRun, PairEndModeRunsClusteringToTheEnd)
{
    // Without read pairs the clustering stage still writes what the clipped
    // reads alone support, and a pool changes nothing.
    param.syn_mode = 0;
    // An empty list selects fusions in this mode, so the loop covers one named kind and the
    // default.
    for (const char* kinds : {"DEL", ""}) {
        param.sv_type = kinds;
        const std::string data = write("data", junctions());
        const std::string inline_ = dir.file("inline.vcf.gz"), pooled = dir.file("pooled.vcf.gz");
        run(data, inline_);
        testutil::WorkerPool workers(4, 5);
        run(data, pooled, "NORMAL", nullptr, &workers.pool);
        // The order of the redirections matters: errors go to the captured stream first, then
        // normal output is discarded. The text that remains holds warnings only.
        const testutil::Shell view = testutil::sh("bcftools view " + testutil::shq(inline_) + " 2>&1 >/dev/null");
        EXPECT_EQ(view.status, 0) << view.out;
        EXPECT_EQ(view.out, "") << kinds;
        EXPECT_EQ(testutil::sh("gzip -dc " + testutil::shq(inline_)).out,
                  testutil::sh("gzip -dc " + testutil::shq(pooled)).out)
            << kinds;
        EXPECT_TRUE(leftovers().empty());
    }
}

// The same junctions give breakend and insertion records once syn_mode is 0. Here the run has to
// finish with a valid file that holds no records.
TEST_F(DetectSVsRun, FusionsInSynModeOnlyMakeWindows)
{
    param.sv_type = "FUS";
    const std::string out = dir.file("sv.vcf.gz");
    run(write("data", junctions()), out);
    EXPECT_EQ(testutil::sh("bcftools view -H " + testutil::shq(out)).out, "");
}

// The run without a pool is checked in detail, and its text is the standard for 1 and 4 threads,
// so record order and the numbering of IDs must not depend on scheduling.
TEST_F(DetectSVsRun, CallsFromClippedReadsAloneAtAnyThreadCount)
{
    param.syn_mode = 0;
    param.pairend_mode = 0;
    const std::string data = write("data", junctions());
    std::string first;
    for (const int threads : {0, 1, 4}) {
        std::unique_ptr<testutil::WorkerPool> workers;
        if (threads > 0) workers = std::make_unique<testutil::WorkerPool>(threads, 5);
        const std::string out = dir.file("sv" + std::to_string(threads) + ".vcf.gz");
        run(data, out, "NORMAL", nullptr, workers ? &workers->pool : nullptr);
        const testutil::Shell view = testutil::sh("bcftools view " + testutil::shq(out) + " 2>&1");
        ASSERT_EQ(view.status, 0) << view.out;
        EXPECT_EQ(view.out.find("Warning"), std::string::npos) << view.out;
        const std::string text = testutil::sh("gzip -dc " + testutil::shq(out)).out;
        if (first.empty()) {
            first = text;
            // If there is no record, find returns the largest size value and adding 1 wraps to 0.
            // The body is then the whole text, which the checks below print, and substr does not
            // throw.
            const std::string body = text.substr(text.find("\nc1\t") + 1);
            // The right clip at 1000 is reported one base earlier, at 999, while the left clip
            // keeps 3000. The two records name each other through MATEID, and each ALT holds the
            // other's position.
            EXPECT_NE(body.find("c1\t999\tbnd_0\t"), std::string::npos) << body;
            EXPECT_NE(body.find("[c1:3000[\t60\tPASS\tSVTYPE=BND;MATEID=bnd_1;SOMATIC\tGT:AD\t./.:20,10\t./.:.\n"),
                      std::string::npos)
                << body;
            EXPECT_NE(body.find("c1\t3000\tbnd_1\t"), std::string::npos) << body;
            EXPECT_NE(body.find("\t]c1:999]G\t60\tPASS\tSVTYPE=BND;MATEID=bnd_0;"), std::string::npos) << body;
            EXPECT_NE(body.find("c1\t2000\tins_0\t"), std::string::npos) << body;
            EXPECT_NE(body.find("\t<INS>\t49\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:40,20\t./.:.\n"),
                      std::string::npos)
                << body;
        } else {
            EXPECT_EQ(text, first) << threads << " threads";
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

// The contig list still names c1, so the run passes the checks at the start and fails only when it
// needs the base at 999 for the first breakend. By then work has been done that has to be removed
// again.
TEST_F(DetectSVsRun, FailingReferenceLeavesNothing)
{
    param.syn_mode = 0;
    param.pairend_mode = 0;
    // A reference without c1: every read of it fails (-1).
    testutil::writeFile(dir.file("ref.fa"), ">other\nACGTACGTAC\n");
    ASSERT_EQ(testutil::sh("samtools faidx " + testutil::shq(dir.file("ref.fa"))).status, 0);
    FAHandle reference(dir.file("ref.fa").c_str());
    const std::string out = dir.file("sv.vcf.gz");
    try {
        run(write("data", junctions()), out, "NORMAL", &reference);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read the reference base at c1:999"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".tbi"));
    EXPECT_TRUE(leftovers().empty());
}

} // namespace

namespace {

// Both records lie in the first range, 1 to 1000, so the reader meets 200 before 100 within a
// single query. The error has to name the file and that range.
TEST_F(DetectSVsRun, UnsortedDataFileFailsAndLeavesNothing)
{
    const std::string a = record(100, 'L', "ACGTACGTAC", "TTTTTGGGGG", 10, 60);
    const std::string b = record(200, 'L', "ACGTACGTAC", "TTTTTGGGGG", 10, 60);
    const std::string data = write("data", a + b);
    // The same lines out of order under the sorted file's index: tabix
    // would refuse to index them.
    testutil::writeFile(dir.file("shuffled.vcf"), kHeader + b + a);
    // Only the compressed file is replaced; the index made for the sorted data stays beside it and
    // lets the query start.
    ASSERT_EQ(testutil::sh("bgzip -c " + testutil::shq(dir.file("shuffled.vcf")) + " > " + testutil::shq(data)).status,
              0);
    const std::string out = dir.file("sv.vcf.gz");
    try {
        run(data, out);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(data), std::string::npos) << what;
        EXPECT_NE(what.find("c1:1-1000"), std::string::npos) << what;
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
