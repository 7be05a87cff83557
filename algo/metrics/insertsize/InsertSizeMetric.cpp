/*
 * Counts insert sizes per pair orientation and turns them into a statistics table and a histogram
 * table. handleRead adds one pair at a time to the histogram of its orientation, and merge adds up
 * the histograms of metrics filled separately. finalize then fixes the pair counts and the
 * inclusion threshold, computes the statistics and trims the tails. It must come after the last
 * merge and before getTitles and getTextOutputs, which both choose their orientations by those
 * counts. The algo class at the end parses the options and registers the builder that makes the
 * metrics.
 */
#include "algo/metrics/insertsize/InsertSizeMetric.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/reads/Read.h"

// ---- the histogram ---------------------------------------------------------------

void InsertSizeHistogram::add(int64_t size, int64_t count)
{
    // The size is used as an index here, so it must not be negative; handleRead passes sizes from
    // 1 up. The vector grows only to the largest size met: a first add of size 300 makes 301
    // slots.
    if (size < kDense) {
        if (dense_.size() <= static_cast<size_t>(size)) dense_.resize(static_cast<size_t>(size) + 1, 0);
        dense_[static_cast<size_t>(size)] += count;
    } else {
        tail_[size] += count;
    }
    total_ += count;
}

void InsertSizeHistogram::merge(const InsertSizeHistogram& other)
{
    // Grown first, so that the loop below can index every slot of the other histogram.
    if (dense_.size() < other.dense_.size()) dense_.resize(other.dense_.size(), 0);
    for (size_t s = 0; s < other.dense_.size(); ++s) dense_[s] += other.dense_[s];
    for (const auto& [size, n] : other.tail_) tail_[size] += n;
    total_ += other.total_;
}

int64_t InsertSizeHistogram::count(int64_t size) const
{
    // computeStats widens its window past 0 on the low side, so a negative size is a normal
    // question with the answer 0.
    if (size < 0) return 0;
    if (size < kDense) return static_cast<size_t>(size) < dense_.size() ? dense_[static_cast<size_t>(size)] : 0;
    auto it = tail_.find(size);
    return it == tail_.end() ? 0 : it->second;
}

void InsertSizeHistogram::trimAbove(int64_t cut)
{
    // Tail keys start at 4096. A cut of 700 therefore empties the tail and zeroes the vector from
    // 701 on, while a cut of 5000 leaves the vector alone and drops tail sizes from 5001 up.
    tail_.erase(tail_.upper_bound(std::max<int64_t>(cut, kDense - 1)), tail_.end());
    for (size_t s = static_cast<size_t>(std::max<int64_t>(cut + 1, 0)); s < dense_.size(); ++s) dense_[s] = 0;
    // Recounted from what is left, so that total() agrees with forEach again.
    total_ = 0;
    forEach([&](int64_t, int64_t n) { total_ += n; });
}

void InsertSizeHistogram::clear()
{
    dense_.clear();
    tail_.clear();
    total_ = 0;
}

// ---- helpers ---------------------------------------------------------------------

std::string rangeDescription(double low, double high)
{
    // DBL_MAX and -DBL_MAX stand for a missing bound, and then only the other bound is named.
    std::string out;
    if (high == DBL_MAX && low != -DBL_MAX)
        appendf(out, "not a double >= %f", low);
    else if (low == -DBL_MAX && high != DBL_MAX)
        appendf(out, "not a double <= %f", high);
    else
        appendf(out, "out of range [%f, %f]", low, high);
    return out;
}

// ---- the metric ------------------------------------------------------------------

ReadMetrics* InsertSizeMetricBuilder::create() const
{
    // The metric keeps a reference to this builder, not a copy, so the builder must outlive every
    // metric it creates.
    return new InsertSizeMetric(*this);
}

void InsertSizeMetric::handleRead(Read* read, std::string_view, uint32_t)
{
    // Paired, both mapped, not first of pair, primary, not a duplicate:
    // each pair is counted once, through its second read.
    if ((read->flag & 0xd4d) != 0x1) return;
    // Widened before the absolute value is taken, so that the lowest 32-bit value has a magnitude;
    // the next line then drops it as above INT32_MAX. Size 0 is dropped as well.
    const int64_t size = std::llabs(static_cast<int64_t>(read->isize));
    if (size == 0 || size > INT32_MAX) return;
    PairOrientation o;
    // Mates on the same strand are tandem. A reverse read is FR when its mate starts before this
    // read's end. A forward read is FR when its signed size is positive: at 100 with size 300, 100
    // < 400 gives FR, and with size -300 it gives RF.
    if (((read->flag & 0x10) != 0) == ((read->flag & 0x20) != 0))
        o = TANDEM;
    else if (read->flag & 0x10)
        o = read->mpos < read->end ? FR : RF;
    else // in signed arithmetic: a start near 2^32 must not wrap
        o = static_cast<int64_t>(read->pos) < static_cast<int64_t>(read->pos) + read->isize ? FR : RF;
    hists_[o].add(size, 1);
}

void InsertSizeMetric::merge(const ReadMetrics& other)
{
    // The reference cast throws std::bad_cast if the other metric is of another type.
    const auto& o = dynamic_cast<const InsertSizeMetric&>(other);
    for (size_t i = 0; i < hists_.size(); ++i) hists_[i].merge(o.hists_[i]);
}

void InsertSizeMetric::reset()
{
    for (auto& h : hists_) h.clear();
}

void InsertSizeMetric::finalize()
{
    total_ = 0;
    for (size_t i = 0; i < hists_.size(); ++i) {
        // Taken before computeStats trims, so the reported pairs and the inclusion test rest on
        // all pairs.
        counts_[i] = hists_[i].total();
        total_ += counts_[i];
    }
    // Rounded down, and included() asks for more than this: of 1000 pairs at ratio 0.05 an
    // orientation needs 51. With no pairs the threshold is 0 and no orientation is included.
    threshold_ = static_cast<int64_t>(static_cast<double>(total_) * params_.minReadRatio);
    for (int o = FR; o <= RF; ++o)
        if (included(o)) computeStats(o);
}

void InsertSizeMetric::computeStats(int o)
{
    InsertSizeHistogram& h = hists_[static_cast<size_t>(o)];
    InsertSizeStats& s = stats_[static_cast<size_t>(o)];
    s.readPairs = counts_[static_cast<size_t>(o)];

    // Never empty here, because an included orientation has at least one pair; front() and back()
    // rely on that. forEach ascends, so they are the smallest and the largest size.
    std::vector<std::pair<double, int64_t>> sizes;
    h.forEach([&](int64_t size, int64_t n) { sizes.emplace_back(static_cast<double>(size), n); });
    s.minInsertSize = static_cast<int32_t>(sizes.front().first);
    s.maxInsertSize = static_cast<int32_t>(sizes.back().first);
    s.median = histogramMedian(sizes);
    // Sizes equally far from the median share an entry: with median 300, the counts of 290 and 310
    // both go to deviation 10.
    std::map<double, int64_t> deviations;
    for (const auto& [size, n] : sizes) deviations[std::fabs(size - s.median)] += n;
    s.medianAbsoluteDeviation =
        histogramMedian(std::vector<std::pair<double, int64_t>>(deviations.begin(), deviations.end()));

    static constexpr double kThresholds[9] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    // A window grows from the median by one size on each side until it holds 99 % of the pairs.
    // With 3 pairs at 299, 5 at 300 and 2 at 302, width 1 holds 50 %, width 3 holds 80 % and width
    // 5 holds all.
    const int64_t m = static_cast<int64_t>(s.median);
    int64_t low = m, high = m, covered = 0;
    for (;;) {
        covered += h.count(low);
        // In the first round both ends are the same size, which must count once.
        if (high != low) covered += h.count(high);
        const double fraction = static_cast<double>(covered) / static_cast<double>(s.readPairs);
        const int64_t width = high - low + 1;
        for (size_t t = 0; t < 9; ++t)
            if (s.widths[t] == 0 && fraction >= kThresholds[t]) s.widths[t] = width;
        if (fraction >= 0.99) {
            s.widths[9] = width;
            break;
        }
        // A window over the whole range can gain no more pairs.
        if (low <= s.minInsertSize && high >= s.maxInsertSize) break;
        --low;
        ++high;
    }

    // A non-zero hist_width replaces the computed cut. Otherwise deviation multiplies the median
    // absolute deviation: median 300, deviation 10 and a median absolute deviation of 20 cut above
    // 500.
    const double cut = params_.histWidth != 0 ? params_.histWidth : s.median + params_.deviation * s.medianAbsoluteDeviation;
    // A cut beyond every size keeps them all (and stays clear of overflow).
    if (cut < static_cast<double>(INT32_MAX)) h.trimAbove(static_cast<int32_t>(cut));

    // Mean and standard deviation use the trimmed histogram, unlike the median, range and widths
    // above.
    double sum = 0, n = 0;
    h.forEach([&](int64_t size, int64_t count) {
        sum += static_cast<double>(size * count);
        n += static_cast<double>(count);
    });
    // A hist_width below the smallest size leaves nothing to average.
    if (n > 0) {
        s.mean = sum / n;
        double squares = 0;
        h.forEach([&](int64_t size, int64_t count) {
            const double d = static_cast<double>(size) - s.mean;
            squares += d * d * static_cast<double>(count);
        });
        // Divides by n - 1, so a single pair is given 0 instead of a division by zero. Sizes 290
        // and 310 give sqrt(200 / 1), about 14.14.
        s.standardDeviation = n > 1 ? std::sqrt(squares / (n - 1)) : 0;
    }
}

void InsertSizeMetric::getTitles(std::vector<std::string>& titles) const
{
    std::string hist = "insert_size";
    // The columns must stay in enum order, the order in which getTextOutputs prints the counts.
    if (included(FR)) hist += "\tAll_Reads.fr_count";
    if (included(TANDEM)) hist += "\tAll_Reads.tandem_count";
    if (included(RF)) hist += "\tAll_Reads.rf_count";
    titles = {"MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
              "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
              "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\t"
              "WIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT",
              hist};
}

void InsertSizeMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const
{
    static const char* const kNames[3] = {"FR", "TANDEM", "RF"};
    lines.assign(2, {});
    std::vector<int> shown;
    for (int o = FR; o <= RF; ++o)
        if (included(o)) shown.push_back(o);
    for (int o : shown) {
        const InsertSizeStats& s = stats_[static_cast<size_t>(o)];
        std::string row;
        appendf(row, "%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s", s.median, s.medianAbsoluteDeviation, s.minInsertSize,
                s.maxInsertSize, s.mean, s.standardDeviation, static_cast<long>(s.readPairs), kNames[o]);
        for (int64_t w : s.widths) appendf(row, "\t%ld", static_cast<long>(w));
        lines[0].push_back(std::move(row));
    }
    // Every size of any shown (trimmed) histogram, ascending.
    std::map<int64_t, std::array<int64_t, 3>> rows;
    // A new map entry starts with zeros, so a size seen in only one orientation prints 0 in the
    // other columns.
    for (int o : shown)
        hists_[static_cast<size_t>(o)].forEach([&](int64_t size, int64_t n) { rows[size][static_cast<size_t>(o)] = n; });
    for (const auto& [size, counts] : rows) {
        std::string row;
        appendf(row, "%d", static_cast<int>(size));
        for (int o : shown) appendf(row, "\t%ld", static_cast<long>(counts[static_cast<size_t>(o)]));
        lines[1].push_back(std::move(row));
    }
}

// ---- the algo --------------------------------------------------------------------

namespace {

// The constructor compares these names as text and treats one it does not match as hist_width, so
// a new option needs a branch there too.
const OptionSpec kInsertSizeOptions[] = {
    {"deviation", 1, 0, "Maximum multiples of standard deviation before it is cut (Default: 10)"},
    {"hist_width", 1, 0, "Histogram width (Default: 0 for automatically determined)"},
    {"min_read_ratio", 1, 0,
     "Minimum ratio of reads for a read category to be included in the output histogram (Default 0.05)"},
    {nullptr, 0, 0, nullptr},
};

double parseBoundedDouble(const std::string& algo, const std::string& option, const char* arg, double low, double high)
{
    double v = 0;
    const int rc = parseDoubleInRange(arg, &low, &high, &v);
    if (rc == EINVAL)
        throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", algo.c_str(), option.c_str(), arg));
    if (rc == ERANGE)
        throw InvalidArgument(format_message("%s: %s value %s is %s.\n", algo.c_str(), option.c_str(), arg,
                                             rangeDescription(low, high).c_str()));
    return v;
}

int32_t parseHistWidth(const std::string& algo, const char* arg)
{
    char* end = nullptr;
    // strtol sets errno on failure but does not clear it on success. Base 0 also takes hexadecimal
    // and octal, so 0x10 is 16 and 010 is 8.
    errno = 0;
    const long v = std::strtol(arg, &end, 0);
    const int err = errno;
    if (err == ERANGE || (v == 0 && err != 0) || (end != arg && (v < 0 || v > INT32_MAX)))
        throw InvalidArgument(
            format_message("%s: %s value %s is %s.\n", algo.c_str(), "hist_width", arg, "not an integer >= 0"));
    if (end == arg) throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", algo.c_str(), "hist_width", arg));
    return static_cast<int32_t>(v);
}

} // namespace

InsertSizeMetricAlgo::InsertSizeMetricAlgo(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv)
{
    double deviation = 10.0, minReadRatio = 0.05;
    int32_t histWidth = 0;
    Setup setup;
    setup.options = kInsertSizeOptions;
    setup.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "\t\t  --algo %s is_metrics\n\n";
    const auto onOption = [&](const std::string& option, const char* arg) {
        if (option == "deviation")
            deviation = parseBoundedDouble(name, option, arg, 0, DBL_MAX);
        else if (option == "min_read_ratio")
            minReadRatio = parseBoundedDouble(name, option, arg, 0, 0.5);
        else
            histWidth = parseHistWidth(name, arg);
    };
    // When set-up returns false no builder is added.
    if (!setUp(argc, argv, setup, onOption)) return;
    addFactory(std::make_unique<InsertSizeMetricBuilder>(deviation, minReadRatio, histWidth));
}

PEL_REGISTER_ALGO(InsertSizeMetricAlgo, "InsertSizeMetricAlgo", "Metrics");
