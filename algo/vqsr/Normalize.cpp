/*
 * Prepares annotation values for the recalibration model. Each annotation is centred and scaled by
 * the mean and sigma of its training values, and missing values are replaced by small random
 * numbers. Data with an extreme value are then marked as outliers, and the annotations are sorted
 * by a key taken from training and other data. The same order is applied to means, sigmas, names,
 * values and missing bits, so that an index means the same annotation in all of them. Values are
 * rewritten before the checks that throw, so after an error the data are already changed.
 */
#include "algo/vqsr/Normalize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Error.h"
#include "base/JavaRandom.h"

namespace {

// Asks the missing bits, not the value: once rescaling has run, a missing value holds an ordinary
// number.
bool present(const VariantDatum& d, uint32_t k)
{
    return !d.isMissing(k);
}

} // namespace

// Entry i of the result is the old index that moves to place i: keys -0.5, NaN, -2 give 2, 0, 1.
std::vector<uint32_t> annotationOrder(const std::vector<double>& keys)
{
    std::vector<uint32_t> order(keys.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // A total order: numbers ascending, NaN after them, ties by index.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        // NaN is handled apart because every < with it is false, which would break the consistent
        // ordering std::sort requires.
        const bool nanA = std::isnan(keys[a]), nanB = std::isnan(keys[b]);
        if (nanA != nanB) return nanB;
        if (!nanA && keys[a] != keys[b]) return keys[a] < keys[b];
        return a < b;
    });
    return order;
}

// Goes through a second vector, since writing in place would overwrite values still to be read.
// 10, 20, 30 under the order 2, 0, 1 becomes 30, 10, 20.
void permuteValues(std::vector<double>& v, const std::vector<uint32_t>& order)
{
    std::vector<double> out(order.size());
    for (size_t i = 0; i < order.size(); ++i) out[i] = v[order[i]];
    v = std::move(out);
}

void permuteNames(std::vector<std::string>& v, const std::vector<uint32_t>& order)
{
    std::vector<std::string> out(order.size());
    for (size_t i = 0; i < order.size(); ++i) out[i] = v[order[i]];
    v = std::move(out);
}

void permuteBits(BitVector& v, const std::vector<uint32_t>& order)
{
    // An empty vector means no bits were recorded and has nothing to read at order[i], so it stays
    // empty.
    if (v.empty()) return;
    BitVector out;
    out.resize(static_cast<uint32_t>(order.size()), false);
    for (uint32_t i = 0; i < order.size(); ++i) out.set(i, v.test(order[i]));
    v = std::move(out);
}

void normalizeAnnotations(std::vector<VariantDatum>& data, std::vector<std::string>& names,
                          std::vector<double>& mean, std::vector<double>& sigma, const NormalizeSettings& settings,
                          JavaUtil::Random& rng)
{
    const auto n = static_cast<uint32_t>(names.size());
    // Rescaling overwrites the NaN of a missing value: data without bits get
    // them now, so later steps and the model still see what was missing.
    for (VariantDatum& d : data)
        if (d.missing.empty()) {
            d.missing.resize(n, false);
            for (uint32_t k = 0; k < n; ++k) d.missing.set(k, std::isnan(d.values[k]));
        }
    // NaN marks an annotation without training values; it stays when the count is 0 and is
    // reported by the checks below.
    mean.assign(n, NAN);
    sigma.assign(n, NAN);
    std::vector<double> largest(n, 0.0); // of the training values, for the message of an overflow
    for (uint32_t k = 0; k < n; ++k) {
        double sum = 0.0;
        int64_t count = 0;
        for (const VariantDatum& d : data)
            if (d.training && present(d, k)) {
                sum += d.values[k];
                largest[k] = std::max(largest[k], std::fabs(d.values[k]));
                ++count;
            }
        if (count == 0) continue;
        mean[k] = sum / static_cast<double>(count);
        double squares = 0.0;
        for (const VariantDatum& d : data)
            if (d.training && present(d, k)) {
                const double diff = d.values[k] - mean[k];
                squares += diff * diff;
            }
        // Divides by the count, not by count - 1: training values 1 and 3 give mean 2, squares 2
        // and sigma 1.
        sigma[k] = std::sqrt(squares / static_cast<double>(count));
    }
    // Annotation by annotation, so the draws for missing values follow
    // annotation order, then data order.
    for (uint32_t k = 0; k < n; ++k)
        for (VariantDatum& d : data) {
            // The training mean is 0 after rescaling, so a missing value lands near it, with a
            // spread of a tenth of a sigma. Only missing values use up a draw, so another loop
            // order would give other results from the same seed.
            if (present(d, k))
                d.values[k] = (d.values[k] - mean[k]) / sigma[k];
            else
                d.values[k] = 0.1 * rng.nextGaussian();
        }
    for (uint32_t k = 0; k < n; ++k) {
        if (settings.debug != 0)
            std::fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", static_cast<int>(k), names[k].c_str(), mean[k],
                         sigma[k]);
        // Built whole: names come from the command line and may be long.
        if (std::isnan(mean[k]))
            throw RuntimeError("There is no training data for annotation " + names[k] + " for var_type " +
                               settings.variantTypeText + ". Please remove " + names[k] + " from annotations\n");
        // Values near the largest double overflow the sums: every value
        // would be rescaled to NaN, and no model fits NaN.
        if (!std::isfinite(mean[k]) || !std::isfinite(sigma[k])) {
            char big[32];
            std::snprintf(big, sizeof big, "%g", largest[k]);
            throw RuntimeError("Training data is too large to rescale for annotation " + names[k] + " for var_type " +
                               settings.variantTypeText + ": values up to " + big +
                               " overflow its mean or variance. Please remove " + names[k] +
                               " from annotations, or the records with such values from the input\n");
        }
        // Comes after the finite test because a NaN sigma would pass this comparison. Training
        // values that are all 7 give sigma 0 and stop here, since dividing by it yields no usable
        // numbers.
        if (sigma[k] < 1e-5)
            throw RuntimeError("Training data is constant for annotation " + names[k] + " for var_tpe " +
                               settings.variantTypeText + ". Please remove " + names[k] + " from annotations\n");
    }
    // The limit counts in training sigmas and is itself allowed: with a threshold of 10, mean 50
    // and sigma 4, a value of 90 scales to 10 and stays, while 94 scales to 11 and marks the
    // datum.
    for (VariantDatum& d : data)
        for (uint32_t k = 0; k < n; ++k)
            if (std::fabs(d.values[k]) > settings.stdThresh) {
                d.outlier = true;
                break;
            }
    std::vector<double> keys(n);
    for (uint32_t k = 0; k < n; ++k) {
        double sum = 0.0;
        int64_t count = 0;
        for (const VariantDatum& d : data)
            if (!d.training && present(d, k)) {
                sum += d.values[k];
                ++count;
            }
        const double s = count ? sum / static_cast<double>(count) : NAN;
        // The minus sign makes the ascending sort put the largest difference first: 0.5 and 2
        // become -0.5 and -2, so the second leads. Without any non-training value the key is NaN
        // and the annotation goes last.
        keys[k] = -std::fabs(mean[k] - s);
    }
    const std::vector<uint32_t> order = annotationOrder(keys);
    permuteValues(mean, order);
    permuteValues(sigma, order);
    permuteNames(names, order);
    std::vector<double> scratch(n);
    for (VariantDatum& d : data) {
        for (uint32_t k = 0; k < n; ++k) scratch[k] = d.values[order[k]];
        std::copy(scratch.begin(), scratch.end(), d.values.begin());
        // The bits must move together with the values, or isMissing would answer for another
        // annotation.
        permuteBits(d.missing, order);
    }
    if (settings.debug != 0) {
        std::fprintf(stderr, "reorder annotations by order of ");
        for (uint32_t k = 0; k < n; ++k) std::fprintf(stderr, "%s(%f) ", names[k].c_str(), sigma[k]);
        std::fprintf(stderr, "\n");
    }
}
