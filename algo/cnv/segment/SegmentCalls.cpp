// Gain, loss and neutral calls of segments, the calls file both ways and the
// merge of neighbouring neutral segments.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include "algo/cnv/pon/DebugLevel.h"
#include "algo/cnv/pon/TextOutput.h"
#include "algo/cnv/segment/Segments.h"
#include "base/Error.h"
#include "base/StringUtil.h"

namespace {

// Deviation with divisor n - 1, so {1, 2, 3} gives mean 2 and deviation 1. Fewer than two values
// give NaN, but the mean is still set for a single one.
double sampleDeviation(const std::vector<double>& v, double& mean)
{
    const size_t n = v.size();
    double sum = 0;
    for (double x : v) sum += x;
    mean = n ? sum / double(n) : std::numeric_limits<double>::quiet_NaN();
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    double ss = 0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return std::sqrt(ss / double(n - 1));
}

const char* callText(int32_t call)
{
    return call > 0 ? "+" : call < 0 ? "-" : "0";
}

const char* const kLocusMismatch = "Interval list contig/start/end locus does not match those in the CNV result file.";

// Start and End: unsigned, automatic base, the whole field.
bool parsePosition(const std::string& text, uint64_t& out)
{
    // strtoull would accept leading blanks and a sign, and turn -1 into a huge number, so the
    // first character must be a digit. With the automatic base, 0x10 reads as 16 and 010 as 8.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno == ERANGE || *end != '\0') return false;
    out = v;
    return true;
}

// A probe as the calls file names it: contig:first base-last base, 1-based.
std::string locusText(const std::string& contig, uint64_t start, uint64_t end)
{
    return contig + ":" + std::to_string(start) + "-" + std::to_string(end);
}

// Targets store a 0-based start and an exclusive stop, so only the start is shifted: 99 and 200
// are shown as 100-200. A run that crosses contigs names both.
std::string spanText(const Target& first, const Target& last)
{
    if (first.contig == last.contig) return locusText(first.contig, uint64_t(first.start) + 1, last.stop);
    return first.contig + ":" + std::to_string(uint64_t(first.start) + 1) + " to " + last.contig + ":" +
           std::to_string(last.stop);
}

// Never returns, so readCalls can use its parsed values straight after the check.
[[noreturn]] void badField(const std::string& path, int64_t line, const char* column, const std::string& text)
{
    throw RuntimeError("CNV result file " + path + " line " + std::to_string(line) + ": invalid " + column + " '" +
                       text + "'.");
}

} // namespace

// Derives the calling threshold from the data: the values of segments below neutralThreshold are
// pooled, those far from the pool's mean are dropped, and the deviation of the rest becomes theta.
// Segment means must be set beforehand, as they select the pool and are then compared with theta
// on the log2 scale.
Segments::CallThreshold Segments::callSegments(double neutralThreshold, double outlierCutoff)
{
    const double* input = inputValues ? inputValues : values.data();
    std::vector<double> neutral;
    for (const auto& seg : segmentList)
        if (std::log2(seg->mean) < neutralThreshold) neutral.insert(neutral.end(), input + seg->start, input + seg->end);
    double mu = 0;
    const double s = sampleDeviation(neutral, mu);
    std::vector<double> kept;
    // The comparison is strict, so a pool of identical values has s = 0 and keeps nothing, which
    // makes theta NaN.
    for (double v : neutral)
        if (std::fabs(v - mu) < outlierCutoff * s) kept.push_back(v);
    double keptMean = 0;
    CallThreshold t;
    t.collected = int64_t(neutral.size());
    t.kept = int64_t(kept.size());
    t.theta = sampleDeviation(kept, keptMean);
    if (debugLevel == 2)
        std::fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", int(t.collected), mu, s);
    if (debugLevel) std::fprintf(stderr, "Filtering threshold to call variant: %g.\n", t.theta);
    for (auto& seg : segmentList) {
        const double x = std::log2(seg->mean);
        // With theta = 0.2 a mean of 1.25 (log2 about 0.32) is a gain and 0.9 (about -0.15) is
        // neutral. A NaN theta fails both comparisons and leaves every segment neutral.
        seg->call = x < -t.theta ? -1 : x > t.theta ? 1 : 0;
    }
    return t;
}

// Rows come out in the order of contigs, not of the segment list, and a contig missing from that
// list is not written. Each segment must hold at least one probe, since its first and last probes
// supply the coordinates.
void Segments::writeCalls(const std::string& path, const std::string& sample,
                          const std::vector<std::string>& contigs) const
{
    CnvTextOutput out(path);
    FILE* f = out.stream();
    std::fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", f);
    // Index of the first segment of each contig; emplace keeps the earlier entry if a contig turns
    // up again.
    std::map<std::string, size_t> firstOf;
    for (size_t k = 0; k < segmentList.size(); ++k) {
        const std::string& c = probes[size_t(segmentList[k]->start)]->contig;
        if (k == 0 || probes[size_t(segmentList[k - 1]->start)]->contig != c) firstOf.emplace(c, k);
    }
    for (const std::string& name : contigs) {
        const auto it = firstOf.find(name);
        if (it == firstOf.end()) continue;
        for (size_t k = it->second; k < segmentList.size(); ++k) {
            const Segment& seg = *segmentList[k];
            const Target& first = *probes[size_t(seg.start)];
            // The walk ends at the first change of contig, so a contig's segments must be adjacent
            // in the list.
            if (first.contig != name) break;
            const Target& last = *probes[size_t(seg.end - 1)];
            std::fprintf(f, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample.c_str(), name.c_str(), int(first.start + 1),
                         int(last.stop), int(seg.count), seg.mean, callText(seg.call));
        }
    }
    out.close();
}

void Segments::mergeNeutral()
{
    // k stays put after a merge, so the grown segment is compared with its next neighbour and a
    // whole neutral run collapses: calls 0, 0, 0, 1 become 0, 1.
    size_t k = 0;
    while (k + 1 < segmentList.size()) {
        Segment& left = *segmentList[k];
        Segment& right = *segmentList[k + 1];
        if (left.contig != right.contig || left.call != 0 || right.call != 0) {
            ++k;
            continue;
        }
        left.values.insert(left.values.end(), right.values.begin(), right.values.end());
        left.end = right.end;
        left.count += right.count;
        // This destroys the right segment, so its values, end and count must be taken over first.
        // The reference to the left one stays valid because the list holds pointers.
        segmentList.erase(segmentList.begin() + std::ptrdiff_t(k) + 1);
    }
}

// Rebuilds segments from a calls file by laying its rows end to end over the probes. r is the
// first probe not yet claimed; each row takes the next count probes and must agree with their
// contig and outer coordinates, so rows have to follow probe order without gaps. Any disagreement
// throws, and no partial result is returned.
std::unique_ptr<Segments> readCalls(const std::string& sample, const std::string& path,
                                    const std::vector<const Target*>& probes, const double* values)
{
    std::ifstream in(path);
    if (!in) throw InvalidArgument("Failed to open file segment file.");
    auto segs = std::make_unique<Segments>(probes, values);
    const size_t n = probes.size();
    size_t r = 0;
    int64_t lineNo = 0;
    // Whole lines, however long: a long line is one row, never several.
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        // Skipped lines are still counted, so error messages give the file's own line numbers.
        if (line.rfind("#", 0) == 0 || line.rfind("Sample", 0) == 0) continue;
        const size_t b = line.find_first_not_of(" \t\r\n\f\v");
        // Trimming removes a carriage return, but also a trailing tab, so a row with an empty last
        // field has six fields and is refused. A blank line becomes a single empty field and is
        // refused too.
        const size_t e = line.find_last_not_of(" \t\r\n\f\v");
        const std::string text = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
        std::vector<std::string> fields;
        // Empty fields between tabs are kept, so a missing value cannot shift later columns to the
        // left.
        for (size_t at = 0;;) {
            const size_t tab = text.find('\t', at);
            fields.push_back(text.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (fields.size() != 7) throw RuntimeError("CNV result file  is ill-formed.");
        if (fields[0] != sample) throw RuntimeError("Sample name of the CNV result file does not match.");
        uint64_t start = 0, end = 0;
        if (!parsePosition(fields[2], start)) badField(path, lineNo, "Start", fields[2]);
        if (!parsePosition(fields[3], end)) badField(path, lineNo, "End", fields[3]);
        char* stop = nullptr;
        errno = 0;
        const long long count = std::strtoll(fields[4].c_str(), &stop, 0);
        // strtoll reports no error for an empty field, hence the separate test. Negative counts
        // parse here and are rejected by the range check below.
        if (fields[4].empty() || *stop != '\0' || errno == ERANGE) badField(path, lineNo, "Num_Probes", fields[4]);
        double mean = 0;
        if (!parseDoubleStrict(fields[5].c_str(), mean)) badField(path, lineNo, "Segment_Mean", fields[5]);
        // Any text other than + or - reads as neutral.
        const int32_t call = fields[6] == "+" ? 1 : fields[6] == "-" ? -1 : 0;
        // The row's first and last probe must both exist: a probe count that
        // runs past the list is a mismatch like any other.
        auto mismatch = [&](const std::string& run) {
            return RuntimeError(std::string(kLocusMismatch) + " " + path + " line " + std::to_string(lineNo) +
                                ": the row " + locusText(fields[1], start, end) + " of " + fields[4] +
                                " targets, where " + run + ".");
        };
        // The order matters: count is known to be positive before it is cast to unsigned, and r
        // never exceeds n, so n - r cannot wrap. With 10 probes and r = 8, a count of 3 exceeds
        // the 2 left.
        if (count < 1 || r >= n || uint64_t(count) > n - r)
            throw mismatch("the run has " + std::to_string(n - r) + " targets left");
        const Target& first = *probes[r];
        const Target& last = *probes[r + size_t(count) - 1];
        // start is tested for 0 first, because start - 1 would wrap to the largest 64-bit value.
        if (first.contig != fields[1] || last.contig != fields[1] || start == 0 ||
            uint64_t(first.start) != start - 1 || uint64_t(last.stop) != end)
            throw mismatch("the run's targets " + std::to_string(r + 1) + " to " + std::to_string(r + size_t(count)) +
                           " span " + spanText(first, last));
        auto seg = std::make_unique<Segment>(fields[1], int32_t(r), int32_t(r + size_t(count)), segs.get());
        seg->call = call;
        // Held at single precision: 0.1 in the file becomes about 0.1000000015, so an exact
        // comparison with the file's decimal value can fail.
        seg->mean = double(float(mean));
        segs->segmentList.push_back(std::move(seg));
        r += size_t(count);
    }
    // Targets without a row would be modelled without a copy-number segment.
    if (r < n)
        throw RuntimeError(std::string(kLocusMismatch) + " " + path + " has rows for " + std::to_string(r) +
                           " of the run's " + std::to_string(n) + " targets; target " + std::to_string(r + 1) + ", " +
                           spanText(*probes[r], *probes[r]) + ", is in no row.");
    return segs;
}
