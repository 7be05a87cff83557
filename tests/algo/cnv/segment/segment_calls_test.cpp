// Segment calls, the calls file both ways and the neutral merge, on
// segment lists set by hand over a small probe list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/pon/DebugLevel.h"
#include "algo/cnv/segment/Segments.h"
#include "base/Error.h"

namespace fs = std::filesystem;

namespace {

// Probes of 100 bases every 1000 on contigs c1 (6 probes) and c2 (4).
struct Probes {
    std::vector<std::unique_ptr<Target>> owned;
    std::vector<const Target*> list;
    std::vector<double> values;

    Probes()
    {
        for (int i = 0; i < 10; ++i) {
            auto t = std::make_unique<Target>();
            t->contig = i < 6 ? "c1" : "c2";
            t->start = (i % 6) * 1000;
            t->stop = uint32_t(t->start + 100);
            t->name = 'P' + std::to_string(i);
            list.push_back(t.get());
            owned.push_back(std::move(t));
            values.push_back(0.01 * ((i * 7) % 5) - 0.02);
        }
    }
};

// A segment list over the probes: (start, end, mean on the linear scale).
std::unique_ptr<Segments> segmentsOf(const Probes& p, const std::vector<std::tuple<int, int, double>>& ranges)
{
    auto s = std::make_unique<Segments>(p.list, p.values.data());
    for (const auto& [a, b, mean] : ranges) {
        auto seg = std::make_unique<Segment>(p.list[size_t(a)]->contig, a, b, s.get());
        seg->mean = mean;
        s->segmentList.push_back(std::move(seg));
    }
    return s;
}

std::string tempPath(const std::string& name)
{
    return (fs::temp_directory_path() / ("pel_cnv_calls_" + std::to_string(::getpid()) + "_" + name)).string();
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(CnvSegmentCalls, ThresholdAndCalls)
{
    Probes p;
    // The neutral values: P0..P5 (segments below the neutral threshold 1);
    // a log2 mean of exactly 1 is not collected.
    auto s = segmentsOf(p, {{0, 3, 1.0}, {3, 6, 0.5}, {6, 8, 4.0}, {8, 10, 2.0}});
    debugLevel = 2;
    testing::internal::CaptureStderr();
    const Segments::CallThreshold t = s->callSegments(1.0, 2.0);
    const std::string err = testing::internal::GetCapturedStderr();
    debugLevel = 0;
    EXPECT_EQ(t.collected, 6);
    std::vector<double> v(p.values.begin(), p.values.begin() + 6);
    double mean = 0;
    for (double x : v) mean += x / 6;
    double ss = 0;
    for (double x : v) ss += (x - mean) * (x - mean);
    EXPECT_NEAR(t.theta, std::sqrt(ss / 5), 1e-15);
    EXPECT_EQ(t.kept, 6);
    EXPECT_NE(err.find("Neutral count 6 with mean "), std::string::npos) << err;
    EXPECT_NE(err.find("Filtering threshold to call variant: "), std::string::npos) << err;
    std::vector<int32_t> calls;
    for (const auto& seg : s->segmentList) calls.push_back(seg->call);
    EXPECT_EQ(calls, (std::vector<int32_t>{0, -1, 1, 1}));

}

TEST(CnvSegmentCalls, CallsAtExactlyTheThreshold)
{
    Probes p;
    // Collected values 0, 2 and 1: mean 1, standard deviation exactly 1.
    p.values[0] = 0;
    p.values[1] = 2;
    p.values[2] = 1;
    struct Case {
        double lossMean, gainMean;
        int32_t lossCall, gainCall;
    };
    const std::vector<Case> cases = {{0.5, 2.0, 0, 0}, {std::nextafter(0.5, 0.0), std::nextafter(2.0, 3.0), -1, 1}};
    for (const Case& c : cases) {
        auto s = segmentsOf(p, {{0, 2, 1.0}, {2, 3, c.lossMean}, {3, 10, c.gainMean}});
        EXPECT_EQ(s->callSegments(0.5, 2.0).theta, 1.0);
        EXPECT_EQ(s->segmentList[1]->call, c.lossCall) << c.lossMean;
        EXPECT_EQ(s->segmentList[2]->call, c.gainCall) << c.gainMean;
    }
}

TEST(CnvSegmentCalls, TooFewNeutralValues)
{
    Probes p;
    // One neutral value: no threshold, every call 0, and the counts say so.
    auto s = segmentsOf(p, {{0, 1, 1.0}, {1, 10, 4.0}});
    const Segments::CallThreshold t = s->callSegments(0.1, 2.0);
    EXPECT_EQ(t.collected, 1);
    EXPECT_TRUE(std::isnan(t.theta));
    EXPECT_EQ(s->segmentList[1]->call, 0);
}

TEST(CnvSegmentCalls, WriteAndReadBack)
{
    Probes p;
    auto s = segmentsOf(p, {{0, 2, 1.25}, {2, 6, 0.5}, {6, 10, 1.0 / 3}});
    s->segmentList[0]->call = 1;
    s->segmentList[1]->call = -1;
    const std::string path = tempPath("calls.txt");
    // c2 first, and a contig without segments.
    s->writeCalls(path, "TUMOUR", {"c2", "c0", "c1"});
    EXPECT_EQ(slurp(path), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                           "TUMOUR\tc2\t1\t3100\t4\t0.333333\t0\n"
                           "TUMOUR\tc1\t1\t1100\t2\t1.250000\t+\n"
                           "TUMOUR\tc1\t2001\t5100\t4\t0.500000\t-\n");
    // Rows of a contig missing from the list are left out.
    s->writeCalls(path, "TUMOUR", {"c1"});
    EXPECT_EQ(slurp(path).find("c2"), std::string::npos);

    // Written in probe order, read back with the same ranges, calls and means.
    s->writeCalls(path, "TUMOUR", {"c1", "c2"});
    auto back = readCalls("TUMOUR", path, p.list, p.values.data());
    ASSERT_EQ(back->segmentList.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const Segment& a = *s->segmentList[k];
        const Segment& b = *back->segmentList[k];
        EXPECT_EQ(b.start, a.start);
        EXPECT_EQ(b.end, a.end);
        EXPECT_EQ(b.call, a.call);
        EXPECT_EQ(b.mean, double(float(std::stod(std::to_string(a.mean)))));
        EXPECT_EQ(b.values, std::vector<double>(p.values.begin() + a.start, p.values.begin() + a.end));
    }
    fs::remove(path);
    // An unwritable path: the open message, nothing left.
    try {
        s->writeCalls("/nonexistent_dir/calls.txt", "TUMOUR", {"c1"});
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("CNV: Failed to open file /nonexistent_dir/calls.txt: "), std::string::npos)
            << e.what();
    }
}

TEST(CnvSegmentCalls, ReadRefusals)
{
    Probes p;
    const std::string header = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    const std::string row1 = "T\tc1\t1\t1100\t2\t1.25\t+\n";
    const std::string locus = "Interval list contig/start/end locus does not match those in the CNV result file.";
    const std::string path = tempPath("read.txt");
    struct Case {
        std::string text;
        std::string message; // "" when the file reads
        size_t segments = 0;
    };
    // The rows after row1 that cover the other eight probes.
    const std::string rest = "T\tc1\t2001\t5100\t4\t0.5\t-\nT\tc2\t1\t3100\t4\t0.3\t0\n";
    const std::vector<Case> cases = {
        {header + row1 + rest, "", 3},
        {"# comment\n" + row1 + header + "# again\n" + rest, "", 3},
        {row1 + "T\tc1\t2002\t5100\t4\t0.5\t-\n", locus},        // one base late
        {row1 + "T\tc1\t2001\t5000\t4\t0.5\t-\n", locus},        // wrong end
        {row1 + "T\tc2\t2001\t5100\t4\t0.5\t-\n", locus},        // wrong contig
        {row1 + "T\tc1\t2001\t3100\t99\t0.5\t-\n", locus},       // runs past the probes
        {row1 + "T\tc1\t2001\t3100\t0\t0.5\t-\n", locus},        // no probe
        // Rows that are not the run's targets name the first mismatch.
        {row1, locus + " " + path + " has rows for 2 of the run's 10 targets; target 3, c1:2001-2100, is in no row."},
        {"", locus + " " + path + " has rows for 0 of the run's 10 targets; target 1, c1:1-100, is in no row."},
        {"T\tc2\t1\t3100\t4\t0.3\t0\n" + row1,
         locus + " " + path + " line 1: the row c2:1-3100 of 4 targets, where the run's targets 1 to 4 span c1:1-3100."},
        {row1 + rest + "T\tc2\t3001\t3100\t1\t1\t0\n",
         locus + " " + path + " line 4: the row c2:3001-3100 of 1 targets, where the run has 0 targets left."},
        // Its end matches the last probe's, but that probe lies on c2.
        {row1 + "T\tc1\t2001\t100\t5\t0.5\t-\n",
         locus + " " + path + " line 2: the row c1:2001-100 of 5 targets, where the run's targets 3 to 7 span c1:2001 "
                              "to c2:100."},
        {"U\tc1\t1\t1100\t2\t1.25\t+\n", "Sample name of the CNV result file does not match."},
        {"T\tc1\t1\t1100\t2\t1.25\t+\textra\n", "CNV result file  is ill-formed."},
        {row1 + "\n", "CNV result file  is ill-formed."},
        {"T\tc1\t1\t1100\t2\t1.25\n", "CNV result file  is ill-formed."},
        {"T\tc1\t1\t1100\t2\tabc\t+\n", "line 1: invalid Segment_Mean 'abc'"},
        {"T\tc1\tone\t1100\t2\t1\t+\n", "line 1: invalid Start 'one'"},
        {"  T\tc1\t0x1\t1100\t2\t1.25\t+  \n" + rest, "", 3},
        // A long line is one row, never cut into several.
        {"T\tc1\t1\t1100\t2\t1." + std::string(2000, '5') + "\t+\n" + rest, "", 3},
    };
    for (const Case& c : cases) {
        std::ofstream(path) << c.text;
        try {
            auto s = readCalls("T", path, p.list, p.values.data());
            EXPECT_EQ(c.message, "") << c.text;
            EXPECT_EQ(s->segmentList.size(), c.segments) << c.text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << "\n" << e.what();
            EXPECT_NE(c.message, "") << c.text << "\n" << e.what();
        }
    }
    fs::remove(path);
    EXPECT_THROW(readCalls("T", path, p.list, p.values.data()), InvalidArgument);
}

TEST(CnvSegmentCalls, NeutralMerge)
{
    Probes p;
    // c1: 0 0 + 0 | c2: 0 0 ; the merge stops at the call and at the contig.
    auto s = segmentsOf(p, {{0, 1, 1}, {1, 2, 1}, {2, 3, 2}, {3, 6, 1}, {6, 8, 1}, {8, 10, 1}});
    s->segmentList[2]->call = 1;
    s->segmentList[0]->mean = 1.5;
    s->mergeNeutral();
    std::vector<std::tuple<std::string, int, int, int>> got;
    for (const auto& seg : s->segmentList) got.emplace_back(seg->contig, seg->start, seg->end, seg->count);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, int, int, int>>{
                       {"c1", 0, 2, 2}, {"c1", 2, 3, 1}, {"c1", 3, 6, 3}, {"c2", 6, 10, 4}}));
    EXPECT_EQ(s->segmentList[0]->mean, 1.5);
    EXPECT_EQ(s->segmentList[3]->values, std::vector<double>(p.values.begin() + 6, p.values.end()));
}
