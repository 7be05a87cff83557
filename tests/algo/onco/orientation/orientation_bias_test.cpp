// The orientation-bias algo through the driver on small BAMs made from SAM
// lines: counting rules (alt choice, deletions, short fragments, depth
// bins, indel events, samples), the side files, the learning and the
// refusals; the depth bins, canonical folding and the EM cap directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../OncoRunFixture.h"
#include "TestUtil.h"
#include "algo/onco/orientation/DepthHistogram.h"
#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/orientation/OrientationContexts.h"
#include "algo/onco/orientation/SiteCounts.h"

namespace {

using oncotest::randomBases;
using testutil::readFile;
using testutil::shq;
using testutil::writeFile;

// One alignment line of the input, turned into SAM text by OBInput::write. The defaults describe
// an unpaired forward read of the tumour sample, so a test sets just the fields it is about.
struct Sam {
    std::string name;
    int flag = 0;
    int pos = 1; // 1-based
    std::string cigar;
    std::string seq;
    // One Phred value given to every base of the read; write() adds 33 to it, so 30 becomes '?'.
    int qual = 30;
    // Read group ID: "t" maps to sample TUMOR and "n" to NORMAL in the header that write() makes.
    std::string rg = "t";
    // 1-based like pos. 0 means no mate: write() then puts "*" rather than "=" in the mate
    // reference column.
    int matePos = 0;
    int isize = 0;
    // High enough for a site to be used; NoUsableSiteLeavesThePseudoCounts lowers it to 30 to fall
    // under the median threshold.
    int mapq = 60;
};

// Empty fields between tabs are kept, but std::getline yields nothing after a final tab, so a
// trailing empty field is lost. An empty line gives an empty vector, so f[0] may be read only for
// non-empty lines.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) out.push_back(f);
    return out;
}

// A histogram side file: key -> counts by row (depth 1 first).
std::map<std::string, std::vector<long long>> readHistogram(const std::string& path, size_t* columns = nullptr,
                                                            size_t* rows = nullptr)
{
    std::map<std::string, std::vector<long long>> out;
    std::stringstream in(readFile(path));
    std::string line;
    std::vector<std::string> keys;
    size_t n = 0;
    // The "depth" line supplies the keys and has to come before the data rows: without keys the
    // inner loop stores nothing, though the row is still counted. Field 0 is the depth itself, so
    // values start at 1.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = splitTabs(line);
        if (f[0] == "depth") {
            keys = f;
            // Counts the "depth" column too: 64 contexts give 65.
            if (columns) *columns = f.size();
            continue;
        }
        ++n;
        for (size_t i = 1; i < f.size() && i < keys.size(); ++i) out[keys[i]].push_back(std::stoll(f[i]));
    }
    if (rows) *rows = n;
    return out;
}

// Sites of all keys at one depth row (1-based depth).
long long sitesAtDepth(const std::map<std::string, std::vector<long long>>& h, size_t depth)
{
    // Row r sits at index r - 1. A key with fewer rows adds nothing, and depth 0 wraps to a huge
    // index and so gives 0 as well.
    long long n = 0;
    for (const auto& [k, v] : h)
        if (depth - 1 < v.size()) n += v[depth - 1];
    return n;
}

// Adds up every key and depth row. As each counted site adds one to a single cell, the tests read
// the result as the number of reference positions that passed the filters without an alt.
long long allSites(const std::map<std::string, std::vector<long long>>& h)
{
    long long n = 0;
    for (const auto& [k, v] : h)
        for (long long x : v) n += x;
    return n;
}

// Exit status and captured stderr of one driver run; stdout is thrown away.
struct DriverRun {
    int status = 0;
    std::string err;
};

// A temporary folder with one random reference contig and the BAM made from a test's reads. The
// order of use is write(), then driver() or refHistogram(), then the readers of the output files.
// Each instance has its own folder, so outputs of one test cannot be mistaken for another's.
struct OBInput {
    testutil::TempDir dir{"pel_orientation"};
    // The length has to agree with LN:3000 in the header that write() makes.
    std::string c1 = randomBases(3000, 17);

    std::string out(const std::string& n) const { return dir.file(n); }

    // A read of the reference at 0-based pos, len bases.
    Sam refRead(const std::string& name, int pos, int len, int flag = 0) const
    {
        Sam r;
        r.name = name;
        r.flag = flag;
        // Callers count from 0 and SAM from 1. Keep pos + len within the 3000 bases: substr would
        // cut the sequence short while the CIGAR still claimed len bases.
        r.pos = pos + 1;
        r.cigar = std::to_string(len) + "M";
        r.seq = c1.substr(size_t(pos), size_t(len));
        return r;
    }
    // Steps `shift` places round ACGT from the reference base at pos. Shifts 1 to 3 give the three
    // different alt bases, while 0 or 4 gives the reference back. With G (index 2) and shift 3, (2
    // + 3) % 4 = 1, which is C.
    char other(int pos, int shift) const
    {
        static const std::string kBases = "ACGT";
        return kBases[(kBases.find(c1[size_t(pos)]) + size_t(shift)) % 4];
    }

    // Reads may come in any order, since samtools sorts them before indexing. A failed ASSERT here
    // leaves only this method, not the test that called it, so the test's later checks fail too.
    void write(const std::vector<Sam>& reads)
    {
        writeFile(dir.file("ref.fa"), ">c1\n" + c1 + "\n");
        std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@RG\tID:t\tSM:TUMOR\n@RG\tID:n\tSM:NORMAL\n";
        for (const Sam& r : reads) {
            text += r.name + "\t" + std::to_string(r.flag) + "\tc1\t" + std::to_string(r.pos) + "\t" +
                    std::to_string(r.mapq) + "\t" + r.cigar + "\t" + (r.matePos ? "=" : "*") + "\t" +
                    std::to_string(r.matePos) + "\t" + std::to_string(r.isize) + "\t" + r.seq + "\t" +
                    std::string(r.seq.size(), char(r.qual + 33)) + "\tRG:Z:" + r.rg + "\n";
        }
        writeFile(dir.file("in.sam"), text);
        int st = 0;
        const std::string log = testutil::run("cd " + shq(dir.path()) +
                                                  " && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>&1"
                                                  " && samtools index in.bam 2>&1",
                                              &st);
        ASSERT_EQ(st, 0) << log;
    }

    // driverArgs go before --algo and algoArgs after it, where they belong to the algo; the
    // callers put the output table last in algoArgs. In the redirection, stderr is first pointed
    // at the captured output and only then is stdout discarded, so err holds the messages alone.
    DriverRun driver(const std::string& algoArgs, const std::string& driverArgs = "-t 2") const
    {
        DriverRun r;
        r.err = testutil::run(std::string(PEL_DRIVER_PATH) + " " + driverArgs + " -r " + shq(dir.file("ref.fa")) +
                                  " -i " + shq(dir.file("in.bam")) + " --algo OrientationBias " + algoArgs +
                                  " 2>&1 >/dev/null",
                              &r.status);
        return r;
    }

    // Runs with --f1r2_stats s (--trim_itr_errors 0 so no read is clipped)
    // and returns the ref histogram.
    std::map<std::string, std::vector<long long>> refHistogram(const std::string& extra = "")
    {
        // `extra` goes before the output path, which stays the last argument. The run also writes
        // s.alt_table and s.alt_histogram, so tests that need only the alt table call this and
        // ignore the result.
        const DriverRun r = driver("--tumor_sample TUMOR --trim_itr_errors 0 --f1r2_stats " + shq(out("s")) + " " + extra +
                             " " + shq(out("p.tsv")));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(r.status, 0) << r.err;
        return readHistogram(out("s.ref_histogram"));
    }

    // Rows of the alt table left by the last run with --f1r2_stats s. Columns by index: 0 context,
    // 1 ref count, 2 alt count, 3 ref F1R2, 4 alt F1R2, 5 depth, 6 alt base.
    std::vector<std::vector<std::string>> altTable() const
    {
        std::vector<std::vector<std::string>> rows;
        std::stringstream in(readFile(out("s.alt_table")));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#' && line.rfind("context", 0) != 0) rows.push_back(splitTabs(line));
        return rows;
    }
};

bool haveSamtools()
{
    return testutil::haveTool("samtools");
}

// ---- counting rules ----

TEST(OrientationBiasCounts, TieBetweenAltBasesTakesTheFirstInACGTOrder)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    OBInput in;
    const int p = 1000;
    std::vector<Sam> reads;
    for (int i = 0; i < 8; ++i) {
        // The read starts 20 bases before p, so seq[20] is the base at p. Flag 16 puts every other
        // read on the reverse strand; SAM stores its sequence in reference direction, so the same
        // index still holds.
        Sam r = in.refRead('r' + std::to_string(i), p - 20, 50, i % 2 ? 16 : 0);
        // Two reads each with two different alt bases, four with the reference.
        if (i < 2) r.seq[20] = in.other(p, 2);
        else if (i < 4) r.seq[20] = in.other(p, 1);
        reads.push_back(r);
    }
    in.write(reads);
    // Called for the files it writes; altTable() reads one of them.
    in.refHistogram();
    const auto rows = in.altTable();
    ASSERT_EQ(rows.size(), 1u);
    const char a = in.other(p, 1), b = in.other(p, 2);
    // Both alts have two reads. Character order is the same as ACGT order, so std::min names the
    // expected winner.
    EXPECT_EQ(rows[0][6], std::string(1, std::min(a, b)));
    // The context is the reference triplet centred on p, as read on the forward strand and not
    // folded to its canonical form.
    EXPECT_EQ(rows[0][0], in.c1.substr(p - 1, 3));
    EXPECT_EQ(rows[0][1], "4");
    EXPECT_EQ(rows[0][2], "2");
    EXPECT_EQ(rows[0][5], "6"); // ref + alt, not the site depth of 8
}

TEST(OrientationBiasCounts, DeletionsCountOnlyAtLowBaseQualities)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    OBInput in;
    std::vector<Sam> reads;
    for (int i = 0; i < 10; ++i) reads.push_back(in.refRead('r' + std::to_string(i), 500, 60));
    // 20 bases, then 37 more from position 523. The deletion uses up reference but no read bases,
    // so the 57 bases fit 20M3D37M and the read spans 500 to 559 like the other ten.
    Sam d = in.refRead("del", 500, 20);
    d.cigar = "20M3D37M";
    d.seq += in.c1.substr(523, 37);
    reads.push_back(d);
    in.write(reads);
    // The base before the deletion always gets an indel event (11 reads:
    // 0.11 < 1, dropped); the three deleted positions only at quality 15.
    struct Case {
        int minQ;
        long long sites;
    } cases[] = {{20, 59}, {15, 56}, {10, 56}};
    // The reads cover 60 positions. Losing 519, the base before the deletion, leaves 59; losing
    // 520 to 522 as well leaves 56. The BAM is the same for each case and only the option changes.
    for (const Case& c : cases)
        EXPECT_EQ(allSites(in.refHistogram("--min_base_qual " + std::to_string(c.minQ))), c.sites) << c.minQ;
}

TEST(OrientationBiasCounts, ShortFragmentsLoseTheirAdapterBases)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    struct Case {
        const char* what;
        int tlen;
        int mateOffset; // mate start relative to the forward read
        long long depth1, depth2;
    } cases[] = {
        {"template 80", 80, -20, 0, 80},
        {"template 150", 150, 50, 100, 50},
    };
    for (const Case& c : cases) {
        OBInput in;
        // For template 80 the forward read covers 1000-1099 and the reverse 980-1079, but the
        // fragment is only 1000-1079. With 20 bases trimmed from each read, 80 positions have
        // depth 2 and none depth 1; untrimmed, 40 would have depth 1. For template 150 the reads
        // cover 1000-1099 and 1050-1149, so nothing is trimmed: 50 positions overlap and 100 are
        // covered once.
        const int p = 1000;
        // Flag 99 is the first read of a proper pair on the forward strand with its mate reversed;
        // 147 below is that mate, second in the pair and reversed.
        Sam f = in.refRead("pair", p, 100, 99);
        f.matePos = p + c.mateOffset + 1;
        f.isize = c.tlen;
        Sam r = in.refRead("pair", p + c.mateOffset, 100, 147);
        r.matePos = p + 1;
        // SAM gives the rightmost read of a pair a negative template length, so the two mates
        // carry opposite signs.
        r.isize = -c.tlen;
        in.write({f, r});
        const auto h = in.refHistogram();
        EXPECT_EQ(sitesAtDepth(h, 1), c.depth1) << c.what;
        EXPECT_EQ(sitesAtDepth(h, 2), c.depth2) << c.what;
    }
}

TEST(OrientationBiasCounts, DepthsAboveMaxDepthShareTheLastBin)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    OBInput in;
    std::vector<Sam> reads;
    for (int i = 0; i < 300; ++i) reads.push_back(in.refRead('r' + std::to_string(i), 1000, 40));
    in.write(reads);
    const auto h = in.refHistogram();
    // 300 reads lie over each of the 40 positions, past the default maximum of 200, so all 40
    // sites land in row 200. The total below shows that no site went to another row or was lost.
    EXPECT_EQ(sitesAtDepth(h, 200), 40);
    EXPECT_EQ(allSites(h), 40);
    size_t rows = 0;
    // Read a second time because refHistogram() does not hand back the number of rows.
    readHistogram(in.out("s.ref_histogram"), nullptr, &rows);
    EXPECT_EQ(rows, 200u);
}

TEST(OrientationBiasCounts, IndelEventsAgainstTheRatio)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    // 100 reads over position 1010; some have an insertion just before it.
    for (int events : {1, 2}) {
        OBInput in;
        std::vector<Sam> reads;
        for (int i = 0; i < 100; ++i) {
            Sam r = in.refRead('r' + std::to_string(i), 1000, 40);
            if (i < events) {
                // The inserted base makes the sequence 41 long but takes no reference position, so
                // the read still spans 1000 to 1039 and every site keeps depth 100.
                r.cigar = "10M1I30M";
                r.seq.insert(10, "A");
            }
            reads.push_back(r);
        }
        in.write(reads);
        const auto h = in.refHistogram();
        // 100 x 0.01 = 1: one event passes, two do not.
        EXPECT_EQ(sitesAtDepth(h, 100), events == 1 ? 40 : 39) << events;
    }
}

TEST(OrientationBiasCounts, OtherSamplesAreIgnoredAndOrientationIsCounted)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    OBInput in;
    const int p = 1200;
    std::vector<Sam> reads;
    for (int i = 0; i < 20; ++i) {
        // Normal reads carry an alt at p; tumour reads: 3 alts, F1R2 (flag 99) twice.
        Sam n = in.refRead('n' + std::to_string(i), p - 10, 40, 0);
        n.rg = "n";
        n.seq[10] = in.other(p, 1);
        reads.push_back(n);
        // Even reads are F1R2 (99: first in pair, forward), odd ones F2R1 (163: second in pair,
        // forward). The alts are in reads 0, 1 and 2, two of them even. Of the reference reads 3
        // to 19, the even ones 4, 6, ... 18 make eight.
        Sam t = in.refRead('t' + std::to_string(i), p - 10, 40, i % 2 ? 163 : 99);
        if (i < 3) t.seq[10] = in.other(p, 1);
        reads.push_back(t);
    }
    in.write(reads);
    in.refHistogram();
    const auto rows = in.altTable();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][2], "3");  // alt count: tumour reads only
    EXPECT_EQ(rows[0][4], "2");  // alt f1r2: reads 0 and 2 (flag 99)
    EXPECT_EQ(rows[0][3], "8");  // ref f1r2 among the 17 reference reads
    // The 20 normal reads at the same position would have made this 40 and the alt count 23.
    EXPECT_EQ(rows[0][5], "20");
}

TEST(OrientationBiasCounts, SameCountsAtAnyThreadCountAndShardSize)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    OBInput in;
    std::vector<Sam> reads;
    uint32_t seed = 5;
    for (int i = 0; i < 600; ++i) {
        // A fixed generator on wrapping unsigned arithmetic, so each run of the test builds the
        // same reads. Multiplier and increment are both odd, so the low bit flips at every step
        // and the flags below alternate between 147 and 99.
        seed = seed * 1103515245u + 12345u;
        // At most 2849, so a 100-base read ends within the 3000-base contig.
        const int pos = int((seed >> 8) % 2850);
        Sam r = in.refRead('r' + std::to_string(i), pos, 100, (seed & 1) ? 99 : 147);
        // Plants a mismatch every 17 to 21 bases. The shift is 1 to 3, so the new base never
        // equals the reference.
        for (int k = 0; k < 100; k += 17 + int(seed % 5)) r.seq[size_t(k)] = in.other(pos + k, 1 + int(seed % 3));
        reads.push_back(r);
    }
    in.write(reads);
    std::string first;
    for (const char* args : {"-t 1", "-t 8", "-t 3 --traverse_param 7777/333", "-t 4 --traverse_param 1000/70",
                             "-t 2 --traverse_param 250/1000"}) {
        const DriverRun r = in.driver("--tumor_sample TUMOR --f1r2_stats " + shq(in.out("s")) + " " + shq(in.out("p.tsv")),
                                args);
        ASSERT_EQ(r.status, 0) << args << r.err;
        // The table and the side files are compared as whole text, so a change in row order or
        // number format between thread counts fails the test just as a changed count does. The
        // first setting supplies the text that the others must match.
        const std::string all = readFile(in.out("p.tsv")) + readFile(in.out("s.alt_table")) +
                                readFile(in.out("s.ref_histogram")) + readFile(in.out("s.alt_histogram"));
        if (first.empty()) first = all;
        EXPECT_EQ(all, first) << args;
    }
}

// ---- outputs ----

TEST(OrientationBiasOutputs, SideFilesOnlyWithF1R2Stats)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    OBInput in;
    std::vector<Sam> reads;
    for (int i = 0; i < 30; ++i) reads.push_back(in.refRead('r' + std::to_string(i), 100 + 50 * i, 120));
    in.write(reads);
    auto names = [&] {
        std::set<std::string> s;
        for (const auto& e : std::filesystem::directory_iterator(in.dir.path())) s.insert(e.path().filename());
        return s;
    };
    // Taken after write(), so the reference, the BAM and their indexes are not counted as files
    // the driver added.
    const std::set<std::string> before = names();
    DriverRun r = in.driver("--tumor_sample TUMOR " + shq(in.out("p.tsv")));
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> added = names();
    for (const auto& n : before) added.erase(n);
    EXPECT_EQ(added, std::set<std::string>({"p.tsv"}));

    r = in.driver("--tumor_sample TUMOR --f1r2_stats " + shq(in.out("s")) + " " + shq(in.out("p.tsv")));
    ASSERT_EQ(r.status, 0) << r.err;
    size_t cols = 0, rows = 0;
    readHistogram(in.out("s.ref_histogram"), &cols, &rows);
    // The depth column and one for each of the 64 contexts.
    EXPECT_EQ(cols, 65u);
    EXPECT_EQ(rows, 200u);
    readHistogram(in.out("s.alt_histogram"), &cols, &rows);
    // The depth column and 64 contexts x 3 alt bases x 2 orientations = 384 keys.
    EXPECT_EQ(cols, 385u);
    EXPECT_EQ(rows, 200u);
    // rfind with start 0 can match only at the beginning, so this compares the head of the file
    // without searching the rest.
    EXPECT_EQ(readFile(in.out("s.ref_histogram")).rfind("## htsjdk.samtools.metrics.StringHeader\n# TUMOR\n\n"
                                                        "## HISTOGRAM    java.lang.Integer\ndepth\tAAA\t",
                                                        0),
              0u);
    EXPECT_EQ(readFile(in.out("s.alt_table")).rfind("#<METADATA>SAMPLE=TUMOR\ncontext\tref_count\talt_count\t"
                                                    "ref_f1r2\talt_f1r2\tdepth\talt\n",
                                                    0),
              0u);
}

TEST(OrientationBiasOutputs, NoUsableSiteLeavesThePseudoCounts)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    OBInput in;
    std::vector<Sam> reads;
    // Mapping quality 30: above min_map_qual, below the median threshold.
    for (int i = 0; i < 20; ++i) {
        Sam r = in.refRead('r' + std::to_string(i), 100 + 100 * i, 120);
        r.mapq = 30;
        reads.push_back(r);
    }
    in.write(reads);
    const DriverRun r = in.driver("--tumor_sample TUMOR " + shq(in.out("p.tsv")));
    ASSERT_EQ(r.status, 0) << r.err;
    std::stringstream text(readFile(in.out("p.tsv")));
    std::string line;
    int rows = 0;
    while (std::getline(text, line)) {
        if (line[0] == '#' || line.rfind("context", 0) == 0) continue;
        const auto f = splitTabs(line);
        ASSERT_EQ(f.size(), 16u);
        // Only canonical contexts are checked; they are half of the 64, hence the 32 expected
        // after the loop.
        if (canonicalContext().at(f[0]) != f[0]) continue;
        ++rows;
        const int ref = "ACGT"[0] == f[0][1] ? 0 : int(std::string("ACGT").find(f[0][1]));
        for (int s = 0; s < 12; ++s) {
            // The first eight states are two groups of four in ACGT order, and the reference base
            // cannot be its own alt. For context ACG the middle C is index 1, so states 1 and 5
            // are 0. The other ten hold 0.1 each and sum to 1.
            const bool zero = s == ref || s == ref + 4;
            EXPECT_EQ(f[size_t(2 + s)], zero ? "0" : "0.1") << line;
        }
        EXPECT_EQ(f[14], "0");
        EXPECT_EQ(f[15], "0");
    }
    EXPECT_EQ(rows, 32);
}

// ---- refusals ----

TEST(OrientationBiasRefusals, BadInputsLeaveNothingAndKeepAnEarlierTable)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    OBInput in;
    in.write({in.refRead("r", 100, 100)});
    const std::string table = in.out("p.tsv");
    // Placed after the option under test, so in the "bare" cases the next word is another option
    // and not something that could be taken as the value.
    const std::string stats = "--f1r2_stats " + shq(in.out("s"));
    struct Case {
        const char* what;
        std::string args;
        std::string driverArgs;
        std::string message;
    } cases[] = {
        {"no tumour sample", stats, "-t 2", "OrientationBias: Missing tumor sample name"},
        {"unknown sample", "--tumor_sample NOPE " + stats, "-t 2", "OrientationBias: sample name not found: NOPE."},
        {"max_depth 0", "--tumor_sample TUMOR --max_depth 0 " + stats, "-t 2",
         "OrientationBias: max_depth value 0 is not an integer >= 1."},
        {"max_depth 200000", "--tumor_sample TUMOR --max_depth 200000 " + stats, "-t 2",
         "OrientationBias: max_depth value 200000 is out of range [1, 100000]."},
        {"min_base_qual 300", "--tumor_sample TUMOR --min_base_qual 300 " + stats, "-t 2",
         "OrientationBias: min_base_qual value 300 is out of range [0, 255]."},
        {"min_base_qual 2x", "--tumor_sample TUMOR --min_base_qual 2x " + stats, "-t 2",
         "OrientationBias: Invalid min_base_qual value 2x."},
        {"bare max_indel_ratio", "--tumor_sample TUMOR --max_indel_ratio " + stats, "-t 2",
         "OrientationBias: max_indel_ratio needs a value, given as max_indel_ratio=value"},
        {"negative max_indel_ratio", "--tumor_sample TUMOR --max_indel_ratio=-1 " + stats, "-t 2",
         "OrientationBias: max_indel_ratio value -1 is not a number >= 0."},
        {"bare read_flag_mask", "--tumor_sample TUMOR --read_flag_mask " + stats, "-t 2",
         "OrientationBias: read_flag_mask needs a value, given as read_flag_mask=value"},
        {"sharded", "--tumor_sample TUMOR " + stats, "-t 2 --shard c1:1-1000",
         "Algo OrientationBias does not support"},
    };
    for (const Case& c : cases) {
        // Written anew for each case, so a run that removed or replaced the table cannot affect
        // the check of the next one.
        writeFile(table, "old table");
        const DriverRun r = in.driver(c.args + " " + shq(table), c.driverArgs);
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(readFile(table), "old table") << c.what;
        for (const char* side : {"s.alt_table", "s.ref_histogram", "s.alt_histogram"})
            EXPECT_FALSE(std::filesystem::exists(in.out(side))) << c.what << " " << side;
    }

    // No reference; an output in a folder that does not exist.
    DriverRun r;
    // Built by hand because driver() always passes a reference with -r.
    r.err = testutil::run(std::string(PEL_DRIVER_PATH) + " -i " + shq(in.dir.file("in.bam")) +
                              " --algo OrientationBias --tumor_sample TUMOR " + shq(table) + " 2>&1 >/dev/null",
                          &r.status);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("OrientationBias: Missing reference"), std::string::npos) << r.err;
    r = in.driver("--tumor_sample TUMOR " + stats + " " + shq(in.out("no/such/p.tsv")));
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists(in.out("s.alt_table")));
}

TEST(OrientationBiasRefusals, AFullDiskFailsTheRunInsteadOfTruncatingTheAltTable)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools";
    OBInput in;
    std::vector<Sam> reads;
    // 3 of 20 reads with an alt at every position: ~1000 alt-table rows (> 16 kB).
    for (int i = 0; i < 20; ++i) {
        Sam r = in.refRead('r' + std::to_string(i), 1000, 1000);
        r.cigar = "1000M";
        if (i < 3)
            for (int k = 0; k < 1000; ++k) r.seq[size_t(k)] = in.other(1000 + k, 1);
        reads.push_back(r);
    }
    in.write(reads);
    writeFile(in.out("p.tsv"), "old table");
    int st = 0;
    // The limit holds only in this child shell, so the test's own writes are not bound by it.
    // Ignoring XFSZ is inherited by the driver: a write past the limit then returns an error the
    // driver has to notice, where the signal would otherwise kill it and make the status non-zero
    // whatever its error handling did.
    const std::string err = testutil::run(
        "trap '' XFSZ; ulimit -f 16; " + std::string(PEL_DRIVER_PATH) + " -t 2 -r " + shq(in.dir.file("ref.fa")) +
            " -i " + shq(in.dir.file("in.bam")) + " --algo OrientationBias --tumor_sample TUMOR " +
            shq(in.out("p.tsv")) + " 2>&1 >/dev/null",
        &st);
    EXPECT_NE(st, 0) << err;
    EXPECT_EQ(readFile(in.out("p.tsv")), "old table");
    // The same run with room enough succeeds.
    const DriverRun ok = in.driver("--tumor_sample TUMOR " + shq(in.out("p.tsv")));
    EXPECT_EQ(ok.status, 0) << ok.err;
}

// ---- pieces ----

TEST(OrientationDepthBins, DeepBinsDoNotWrap)
{
    struct Case {
        int32_t maxDepth;
        int64_t depth;
        int32_t bin;
    } cases[] = {{200, 1, 0}, {200, 200, 199}, {200, 300, 199}, {200, 0, 0},
                 {100000, 32768, 32767}, {100000, 40000, 39999}, {100000, 250000, 99999}};
    for (const Case& c : cases) {
        orientation::DepthBins b;
        // Edges run from 1 in steps of 1, so depth d belongs in bin d - 1, held within 0 and
        // maxDepth - 1: at 200, depth 300 gives 199 and depth 0 gives 0. The cases at 100000 go
        // past 32767, the largest bin a signed 16-bit index could hold.
        b.build(1, c.maxDepth + 1, c.maxDepth);
        EXPECT_EQ(b.edges.size(), size_t(c.maxDepth));
        EXPECT_EQ(b.bin(c.depth), c.bin) << c.maxDepth << " " << c.depth;
    }
}

TEST(OrientationFolding, NonCanonicalSitesAndKeysJoinTheirCanonicalContext)
{
    SiteCounts s;
    s.context = "TTT";
    s.alt = 'A';
    s.refCount = 20;
    s.altCount = 5;
    s.refF1R2 = 8;
    s.altF1R2 = 4;
    // TTT with alt A reads AAA with alt T on the other strand, where F1R2 and F2R1 change places.
    // The F1R2 counts therefore become the rest of each total: 5 - 4 = 1 for the alt and 20 - 8 =
    // 12 for the reference.
    s.canonicalize();
    EXPECT_EQ(s.context, "AAA");
    EXPECT_EQ(s.alt, 'T');
    EXPECT_EQ(s.altF1R2, 1);
    EXPECT_EQ(s.refF1R2, 12);

    orientation::DepthBins bins;
    bins.build(1, 201, 200);
    orientation::DepthHistogramSet set;
    set.init(altKeys(), &bins);
    // The first argument is a bin index, not a depth: it comes back below as counts[10].
    set.find("AAC_G_F1R2")->add(10, 3);
    set.find("GTT_C_F2R1")->add(10, 4);
    set.find("GTT_C_F2R1")->add(50, 1);
    std::vector<std::string> partners;
    // partners runs parallel to canonicalAltKeys(): entry i is the key to be folded into canonical
    // key i. A partner has the reverse-complemented context and alt and the opposite orientation.
    for (const std::string& k : canonicalAltKeys()) partners.push_back(altKeyPartner(k));
    EXPECT_EQ(altKeyPartner("AAC_G_F1R2"), "GTT_C_F2R1");
    // Adds each partner's bins to its canonical key and drops the partner, leaving 192 of 384
    // keys. Bin 10 becomes 3 + 4 = 7, and bin 50 keeps the single site that only the partner had.
    // Look histograms up again after this call.
    set.fold(canonicalAltKeys(), partners);
    EXPECT_EQ(set.keys().size(), 192u);
    EXPECT_EQ(set.find("GTT_C_F2R1"), nullptr);
    const orientation::DepthHistogram* h = set.find("AAC_G_F1R2");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->counts[10], 7);
    EXPECT_EQ(h->counts[50], 1);
    EXPECT_EQ(h->total, 8);
}

TEST(OrientationLearning, StopsAfterTwentyIterations)
{
    orientation::DepthBins bins;
    bins.build(1, 201, 200);
    orientation::DepthHistogramSet ref, alt;
    ref.init(canonicalContexts(), &bins);
    alt.init(canonicalAltKeys(), &bins);
    // Bin 59 stands for depth 60, the depth of the one site in the table below.
    for (const std::string& c : canonicalContexts()) ref.find(c)->add(59, 1000);
    // 40 more alt sites of the same kind as the table's: context AAC, alt G, F1R2.
    alt.find("AAC_G_F1R2")->add(59, 40);
    AltTableData table;
    SiteCounts s;
    s.context = "AAC";
    s.alt = 'G';
    s.refCount = 50;
    s.altCount = 10;
    // All ten alt reads are F1R2, which is what makes the site look like an orientation artefact.
    s.altF1R2 = 10;
    s.depth = 60;
    table["AAC"].push_back(s);

    struct Case {
        double threshold;
        bool capped;
    } cases[] = {{0.0, true}, {1e-4, false}};
    // With threshold 0 the learning runs on to the cap of 20 iterations; with 1e-4 it settles
    // earlier on the same data. Each case uses a fresh model, with the threshold set before
    // init().
    for (const Case& c : cases) {
        OrientationBiasModel m;
        m.convergenceThreshold = c.threshold;
        m.init();
        const int iterations = m.learnPriors(ref, alt, table);
        EXPECT_LE(iterations, 20);
        EXPECT_EQ(iterations == 20 && !m.contexts.empty(), c.capped) << iterations;
        // 1000 reference sites + 40 from the alt histogram + 1 from the table; the alt sites alone
        // are 40 + 1.
        EXPECT_EQ(m.totalSiteCounts["AAC"], 1041);
        EXPECT_EQ(m.altSiteCounts["AAC"], 41);
        // The planted orientation state stands out.
        EXPECT_GT(m.priors["AAC"][2], 10 * m.priors["AAC"][6]);
    }
}

} // namespace
