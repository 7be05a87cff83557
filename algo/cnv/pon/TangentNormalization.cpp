/*
 * Turns a sample's target coverage into log2 residuals against a reduced panel, writes them as
 * text and screens samples for shifts along a contig. Counts go through alignToPanel first, which
 * rewrites them in place; tangentNormalize then works on clones and packs the input, the centred
 * log2 values, the coefficients and the residuals into one result. The writer and the screening
 * both take that result and read target and sample names from its cloned input.
 */
#include "algo/cnv/pon/TangentNormalization.h"

#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "algo/cnv/pon/DebugLevel.h"
#include "algo/cnv/pon/PanelText.h"
#include "base/Error.h"
#include "base/FatalCheck.h"

namespace {

// The floor of column means and normalised values, and log2 of it: what a
// value below the floor becomes.
constexpr double kFloor = 1e-9;
constexpr double kLogFloor = -29.897352853986263;
// One above that: values at or below it count as absent in the projection.
constexpr double kAbsent = -28.897352853986263;
// The suspicious-sample check: the tolerated departure of a partial median
// and the smallest block of targets it examines.
constexpr double kSuspicious = 0.12;
constexpr size_t kMinBlock = 4;

} // namespace

std::unique_ptr<TangentNormalization> tangentNormalize(const TargetWeightMatrix& counts, const PanelOfNormals& panel)
{
    const size_t rows = size_t(counts.nRows), cols = size_t(counts.nCols);
    std::unique_ptr<TargetWeightMatrix> p = counts.clone();

    // Each column is divided by its own mean, so total depth drops out: counts 2, 4 and 6 have
    // mean 4, become 0.5, 1 and 1.5, and in log2 -1, 0 and about 0.58. The floor on the mean keeps
    // an all-zero column from dividing by zero.
    std::vector<double> colMean(cols, 0.0);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) colMean[j] += p->rows[i][j];
    for (double& mean : colMean) mean /= double(rows);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) {
            double& x = p->rows[i][j];
            const double v = x / (colMean[j] > kFloor ? colMean[j] : kFloor);
            x = v < kFloor ? kLogFloor : std::log2(v);
        }
    // The rows were changed directly, so medians cached earlier no longer match them and must be
    // dropped before the column medians are asked for.
    p->rowMediansValid = p->colMediansValid = false;
    const std::vector<double> colMedian = p->getColumnMedians();
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) p->rows[i][j] -= colMedian[j];
    p->rowMediansValid = p->colMediansValid = false;

    // The coefficients are fitted on a copy where absent targets are 0, the centre of the column,
    // so their deep negatives do not pull the fit; p keeps them for the subtraction. The test runs
    // after centring: a floored value still counts as absent while its column's median is at least
    // -1.
    std::unique_ptr<TargetWeightMatrix> q = p->clone();
    for (std::vector<double>& row : q->rows)
        for (double& x : row)
            if (x <= kAbsent) x = 0.0;

    auto result = std::make_unique<TangentNormalization>();
    result->betaHats = std::make_unique<RowMajorMatrix>(panel.numEigenSamples, counts.nCols);
    // The pseudo-inverse gives each sample's least-squares weights on the panel's components; the
    // reduced panel times those weights is the part of the sample that the panel explains.
    multiply(*panel.reducedPonPinv, *q, *result->betaHats);
    q.reset();
    auto projection = std::make_unique<RowMajorMatrix>(panel.numTargets, counts.nCols);
    multiply(*panel.reducedPon, *result->betaHats, *projection);
    subtract(*p, *projection, *projection);

    // A panel whose reduced pseudo-inverse holds infinities (a singular value
    // of zero) turns every value into NaN, which segmentation would take for
    // a signal.
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j)
            if (!std::isfinite(projection->data[i * cols + j]))
                throw RuntimeError("CNV: tangent normalization of sample " +
                                   (j < counts.sampleNames.size() ? counts.sampleNames[j] : std::to_string(j + 1)) +
                                   " gives a value that is not a number at target " +
                                   (i < counts.targets.size() ? counts.targets[i]->name : std::to_string(i + 1)) +
                                   ": the panel of normals cannot normalize it; build the panel with a smaller "
                                   "num_eigen_samples.");

    result->tangentNormalized = std::move(projection);
    result->inputCounts = counts.clone();
    result->preTangent = std::move(p);
    return result;
}

void writeTangentNormalization(const TangentNormalization& result, const std::string& prefix)
{
    const TargetWeightMatrix& in = *result.inputCounts;
    std::vector<std::string> labels;
    labels.reserve(in.targets.size());
    char numbers[32];
    for (const TargetPtr& t : in.targets) {
        // A start of 100 prints as 101 while the stop is unchanged, which turns a zero-based
        // half-open interval into a one-based closed one.
        std::snprintf(numbers, sizeof numbers, "\t%lld\t%u\t", static_cast<long long>(t->start) + 1, t->stop);
        labels.push_back(t->contig + numbers + t->name);
    }
    // Every sample column is named, so that a table of several samples reads
    // back whole.
    std::string header = "contig\tstart\tstop\tname";
    for (const std::string& s : in.sampleNames) header += "\t" + s;
    writeMatrixText(*result.tangentNormalized, prefix + ".tn.tsv", header, labels);
    if (debugLevel) {
        // The rows here are panel components, not targets, so the target labels do not apply.
        writeMatrixText(*result.betaHats, prefix + ".betaHats.txt", "", {});
        writeMatrixText(*result.preTangent, prefix + ".preTangent.txt", header, labels);
    }
}

std::vector<std::string> findSuspiciousSamples(const TangentNormalization& result)
{
    const RowMajorMatrix& tn = *result.tangentNormalized;
    const TargetWeightMatrix& in = *result.inputCounts;
    if (in.sampleNames.size() != size_t(tn.nCols))
        throw InvalidArgument(
            "The number of targets in the input tangent normalization result does not match the number of samples");
    const size_t targets = size_t(tn.nRows), cols = size_t(tn.nCols);
    std::vector<size_t> active;
    for (size_t s = 0; s < cols; ++s) active.push_back(s);
    std::vector<std::string> found;
    std::vector<double> block, x;
    bool haveContig = false;
    std::string current;
    size_t blockStart = 0;
    for (size_t t = 0; t < targets; ++t) {
        const std::string& contig = in.targets[t]->contig;
        if (!haveContig) {
            current = contig;
            blockStart = t;
            haveContig = true;
            continue;
        }
        const bool last = t + 1 == targets;
        if (!last && contig == current) continue;
        // The last target closes the block it ends; a block too short to cut
        // in quarters grows into the following targets, whatever their contig.
        const size_t blockEnd = last ? targets : t;
        const size_t length = blockEnd - blockStart;
        // Leaving current and blockStart alone is what lets the block grow. With two targets on
        // contig A and then contig B, the block closes at the fifth target, holds two targets of
        // each contig and is reported under A; the next block starts at that fifth target.
        if (length < kMinBlock) continue;
        block.clear();
        for (size_t i = blockStart; i < blockEnd; ++i)
            for (size_t s = 0; s < cols; ++s) block.push_back(std::exp2(tn.data[i * cols + s]));
        // The reference is pooled over every sample, flagged ones included, and in linear ratios,
        // so the tolerance is a ratio difference and not a log2 one.
        const double blockMedian = median(block.data(), block.size(), true);
        const size_t quarter = length / 4;
        // For a length of 10 the quarter is 2 and the starts are 0, 2, 5 and 7, so offsets 4 and 9
        // fall in no quarter.
        const size_t starts[4] = {0, quarter, length / 2, 3 * length / 4};
        std::vector<size_t> kept;
        for (size_t s : active) {
            x.clear();
            for (size_t k = 0; k < length; ++k) x.push_back(std::exp2(tn.data[(blockStart + k) * cols + s]));
            bool flagged = false;
            for (size_t start : starts) {
                const double d = median(x.data() + start, quarter, true) - blockMedian;
                if (std::fabs(d) >= kSuspicious) {
                    std::fprintf(stderr, "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n",
                                 int(s), in.sampleNames[s].c_str(), current.c_str(), d, kSuspicious);
                    found.push_back(in.sampleNames[s]);
                    flagged = true;
                    break;
                }
            }
            if (!flagged) kept.push_back(s);
        }
        // Dropping flagged samples here is what keeps a name from being reported again for a later
        // block.
        active = std::move(kept);
        current = contig;
        blockStart = t;
    }
    return found;
}

void alignToPanel(TargetWeightMatrix& counts, const PanelOfNormals& panel)
{
    PEL_CHECK(panel.logNormals && panel.fntControlMatrix, "panel->logNormals && panel->fntControlMatrix");
    counts.alignToTargets(panel.logNormals->targets);
    std::unordered_map<std::string, double> factorOf;
    const std::vector<TargetPtr>& factorTargets = panel.fntControlMatrix->targets;
    factorOf.reserve(factorTargets.size());
    // Factors are looked up by name because the factor targets may be ordered differently from the
    // aligned rows; if a name repeats, emplace keeps its first factor.
    for (size_t i = 0; i < factorTargets.size() && i < panel.targetFactors.size(); ++i)
        factorOf.emplace(factorTargets[i]->name, panel.targetFactors[i]);
    for (int32_t i = 0; i < counts.nRows; ++i) {
        const auto it = factorOf.find(counts.targets[size_t(i)]->name);
        if (it == factorOf.end())
            throw RuntimeError("CNV: the panel of normals has no factor for its target " +
                               counts.targets[size_t(i)]->name);
        for (double& x : counts.rows[size_t(i)]) x /= it->second;
    }
    counts.rowMediansValid = counts.colMediansValid = false;
}
