/*
 * Fits a model of allele counts at heterozygous sites and alternates that fit with a segmentation
 * of per-site minor fraction estimates. The sites are sorted first, then flattened into arrays
 * that share one site number, and a segment is a range of those numbers, so the order of the sites
 * must not change afterwards. A fit needs a segmentation to work on, while a segmentation needs
 * only the current mean bias; this is why the alternation starts by segmenting. Likelihoods are
 * summed over sites, then over segments, and the one-dimensional searches of the fit call them
 * again and again.
 */
#include "algo/cnv/revuv/AllelicFraction.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <boost/math/special_functions/beta.hpp>

#include "algo/cnv/revuv/DebugLevel.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/core/Algo.h"
#include "base/Error.h"
#include "readdata/io/OutputFile.h"

namespace {

double logGamma(double x)
{
    // The sign goes to a local, not to the global that plain lgamma writes, so calls on several
    // threads do not disturb each other.
    int sign = 0;
    return lgamma_r(x, &sign);
}

// What every site term of one segment shares: the gamma prior of the bias
// and the head ln((1 - pi) / 2) + alpha ln beta - lnG(alpha) of the Laplace
// term, which is the left-to-right prefix of its sum (so hoisting it changes
// no bit).
struct BiasPrior {
    // A gamma distribution with mean m and variance v has shape m * m / v and rate m / v: mean 1
    // and variance 0.1 give alpha = beta = 10.
    BiasPrior(double meanBias, double biasVariance, double outlierProbability)
        : alpha(meanBias * meanBias / biasVariance), beta(meanBias / biasVariance),
          head(std::log((1 - outlierProbability) / 2) + alpha * std::log(beta) - logGamma(alpha)),
          logOutlier(std::log(outlierProbability))
    {
    }
    // Members are initialised in the order declared here, and head is computed from alpha and
    // beta, so those two must stay above it.
    double alpha;
    double beta;
    double head;
    double logOutlier;
};

// The Laplace approximation of the bias integral of one site whose
// alternate allele has fraction phi; q is 1 - phi as the caller computed it,
// and the logarithms of phi and q are the caller's too.
inline double laplaceTerm(double a, double r, double n, double phi, double q, double logPhi, double logQ,
                          const BiasPrior& p)
{
    // As a function of the bias x the integrand is x^(r + alpha - 1) * exp(-beta x) / (phi + q
    // x)^n. Setting the derivative of its logarithm to zero gives the quadratic beta q x^2 + w x -
    // phi (r + alpha - 1) = 0.
    const double w = q * (a - p.alpha + 1) + p.beta * phi;
    // The positive root, the mode of the integrand. With a = r = 20, alpha = beta = 10 and phi = q
    // = 0.5, w is 10.5, the square root about 20.0 and lambda0 about 0.95.
    const double lambda0 = (std::sqrt(w * w + 4 * p.beta * phi * q * (r + p.alpha - 1)) - w) / (2 * p.beta * q);
    const double y = q / (phi + q * lambda0);
    // Second derivative of the log integrand at its mode. rho and tau below are the shape and rate
    // of the gamma density with the same mode and the same curvature there.
    const double kappa = n * y * y - (r + p.alpha - 1) / (lambda0 * lambda0);
    const double rho = 1 - kappa * lambda0 * lambda0;
    const double tau = -kappa * lambda0;
    // The integral is the integrand at lambda0 divided by the matched gamma kernel at lambda0,
    // times that kernel's full integral, Gamma(rho) / tau^rho. The sum must keep its order, with
    // the head first, for the bits to stay the same.
    return p.head + a * logPhi + r * logQ + (r + p.alpha - rho) * std::log(lambda0) + (tau - p.beta) * lambda0 -
           n * std::log(phi + q * lambda0) + logGamma(rho) - rho * std::log(tau);
}

// Does not return: it ends in a throw. An err of 0 is reported as EIO, so that a failed write
// never reads as a success, and a message longer than the buffer is cut.
void writeFailure(const char* what, const std::string& path, int err)
{
    char text[4096];
    std::snprintf(text, sizeof text, "Failed to %s file %s: %s\n", what, path.c_str(), std::strerror(err ? err : EIO));
    throw RuntimeError(text);
}

} // namespace

double siteLogLikelihood(int32_t altCount, int32_t refCount, double bias, double f)
{
    const double a = altCount, r = refCount, n = a + r;
    const double t1 = a * std::log(1 - f) + r * (std::log(bias) + std::log(f)) - n * std::log(bias * f + 1 - f);
    const double t2 = r * (std::log(bias) + std::log(1 - f)) + a * std::log(f) - n * std::log(bias * (1 - f) + f);
    const double hi = std::max(t1, t2), lo = std::min(t1, t2);
    // Adds the two likelihoods in log space with the larger one factored out, so the exponent is
    // at most 0 and cannot overflow. With 10 reads of each allele, bias 1 and f = 0.5, both terms
    // are -13.86 and the result is -13.17.
    return hi + std::log(1 + std::exp(lo - hi));
}

int32_t alternateUntilRepeat(int32_t maxIterations, const std::function<void()>& fit,
                             const std::function<std::vector<int32_t>()>& segment)
{
    // Holds the lists of all passes, not just the last, so a cycle such as A, B, A also ends the
    // loop.
    std::vector<std::vector<int32_t>> history;
    int32_t segmentations = 0;
    for (int32_t pass = 1; pass <= maxIterations; ++pass) {
        if (pass > 1) fit();
        std::vector<int32_t> breakpoints = segment();
        ++segmentations;
        if (std::find(history.begin(), history.end(), breakpoints) != history.end()) {
            // The list of this extra run is dropped, only its effect on the caller's state counts.
            // Passes that return A, B, A therefore give 4 segmentations.
            segment();
            return segmentations + 1;
        }
        history.push_back(std::move(breakpoints));
    }
    return segmentations;
}

// Constructor and destructor are defined here because the header only forward-declares Segments,
// and the unique_ptr to it needs the complete type to delete it.
AllelicFraction::AllelicFraction() = default;
AllelicFraction::~AllelicFraction() = default;

// ---- sites -------------------------------------------------------------------

void AllelicFraction::sortSitesByContig()
{
    // One name per run of equal neighbours, not per contig: input on chr1, chr1, chr2, chr1 gives
    // chr1, chr2, chr1, and the sorted copy chr1, chr1, chr2.
    runNames.clear();
    for (size_t i = 0; i < inputSites.size(); ++i)
        if (i == 0 || inputSites[i].contig != inputSites[i - 1].contig) runNames.push_back(inputSites[i].contig);
    sortedRunNames = runNames;
    std::sort(sortedRunNames.begin(), sortedRunNames.end());
    // Stable: a contig's sites keep their input order, all of them together
    // even when the contig stands in more than one run of the input.
    sites = inputSites;
    std::stable_sort(sites.begin(), sites.end(), [](const HetSite& a, const HetSite& b) { return a.contig < b.contig; });
}

void AllelicFraction::prepare()
{
    siteIntervals.reserve(siteIntervals.size() + sites.size());
    alt_.clear();
    ref_.clear();
    outlierConstant_.clear();
    for (const HetSite& s : sites) {
        siteIntervals.push_back({s.contig, int32_t(s.position), s.position + 1, s.contig + "_" + std::to_string(s.position)});
        const double a = s.altCount, r = s.refCount;
        alt_.push_back(a);
        ref_.push_back(r);
        // Log of the integral of x^a (1 - x)^r over x from 0 to 1: an outlier site may have any
        // alternate fraction with equal chance. One read of each allele gives -ln 6, about -1.79.
        outlierConstant_.push_back(logGamma(a + 1) + logGamma(r + 1) - logGamma(a + r + 2));
    }
    // The cache is still empty here, so the estimates are really computed. They belong to
    // cacheBias, which has to keep the value used here for as long as the cache is read.
    const std::vector<double> fractions = siteMinorFractions(cacheBias);
    siteMinorFractionCache.insert(siteMinorFractionCache.end(), fractions.begin(), fractions.end());
    coin = Rand48(42);
}

std::vector<double> AllelicFraction::siteMinorFractions(double bias) const
{
    if (!siteMinorFractionCache.empty() && std::fabs(bias - cacheBias) < 1e-8) return siteMinorFractionCache;
    std::vector<double> out(sites.size());
    int32_t a = 0, r = 0;
    // Captures a and r by reference: the loop sets them for each site before the search, so one
    // function object serves all sites.
    const std::function<double(double)> objective = [&](double f) { return siteLogLikelihood(a, r, bias, f); };
    for (size_t i = 0; i < sites.size(); ++i) {
        a = sites[i].altCount;
        r = sites[i].refCount;
        // The search starts at the observed minor fraction: 30 alternate and 10 reference reads
        // give c = 0.75 and a start of 0.25.
        const double c = double(a) / double(a + r);
        out[i] = maximise(objective, 0, 0.5, std::min(c, 1 - c)).first;
    }
    return out;
}

// ---- segments ----------------------------------------------------------------

int32_t AllelicFraction::segmentCount() const
{
    return segmentation_ ? int32_t(segmentation_->segmentList.size()) : 0;
}

// Needs a segmentation and a segment number below segmentCount(); neither is checked here.
std::pair<int32_t, int32_t> AllelicFraction::segmentSites(int32_t segment) const
{
    const Segment& s = *segmentation_->segmentList[size_t(segment)];
    return {s.start, s.end};
}

void AllelicFraction::initMinorFractions()
{
    segmentMinorFractions.clear();
    for (int32_t s = 0; s < segmentCount(); ++s) {
        const auto [first, end] = segmentSites(s);
        double minor = 0, total = 0;
        for (int32_t i = first; i < end; ++i) {
            const double a = alt_[size_t(i)], r = ref_[size_t(i)];
            // The chance that the alternate allele is the minor one.
            const double p = boost::math::ibeta(a + 1, r + 1, 0.5);
            // Expected minor reads, weighted by which allele is the minor one. For one site with a
            // = 1 and r = 3, p is 0.8125, minor is 3 * 0.1875 + 0.8125 = 1.375, and the segment
            // gets 2.375 / 6 = 0.396. A segment without sites gets 1 / 2.
            minor += r * (1 - p) + a * p;
            total += a + r;
        }
        segmentMinorFractions.push_back((minor + 1) / (total + 2));
    }
}

// Each site is a mixture of three cases: outlier, alternate allele minor, reference allele minor.
// The prior and the logarithms of the fractions are the same for all sites of the segment, so they
// are computed once before the loop.
double AllelicFraction::segmentLogLikelihood(int32_t segment, double meanBias_, double biasVariance_,
                                             double outlierProbability_, double minorFraction) const
{
    const auto [first, end] = segmentSites(segment);
    if (first >= end) return 0;
    const BiasPrior prior(meanBias_, biasVariance_, outlierProbability_);
    // Alternate minor: phi = f; reference minor: phi = 1 - f, whose 1 - phi
    // is taken as 1 - (1 - f), not f.
    const double phiA = minorFraction, qA = 1 - phiA;
    const double phiB = 1 - minorFraction, qB = 1 - phiB;
    const double logPhiA = std::log(phiA), logQA = std::log(qA), logPhiB = std::log(phiB), logQB = std::log(qB);
    const double* alt = alt_.data();
    const double* ref = ref_.data();
    const double* outlier = outlierConstant_.data();
    double sum = 0;
    for (int32_t i = first; i < end; ++i) {
        const double a = alt[i], r = ref[i], n = a + r;
        const double o = prior.logOutlier + outlier[i];
        const double termA = laplaceTerm(a, r, n, phiA, qA, logPhiA, logQA, prior);
        const double termB = laplaceTerm(a, r, n, phiB, qB, logPhiB, logQB, prior);
        const double m = std::max(o, std::max(termA, termB));
        // Taking out the largest term m keeps one exponential at exactly 1. Terms of -800, -801
        // and -802 would each underflow to 0 on their own; this way they add up to about -799.59.
        sum += m + std::log(std::exp(o - m) + std::exp(termA - m) + std::exp(termB - m));
    }
    return sum;
}

// Reads segmentMinorFractions by segment number, so that vector must have been rebuilt since the
// segmentation last changed; fit does this at its start.
double AllelicFraction::logLikelihood(double meanBias_, double biasVariance_, double outlierProbability_) const
{
    double sum = 0;
    for (int32_t s = 0; s < segmentCount(); ++s)
        sum += segmentLogLikelihood(s, meanBias_, biasVariance_, outlierProbability_,
                                    segmentMinorFractions[size_t(s)]);
    return sum;
}

// ---- fitting -----------------------------------------------------------------

std::pair<double, double> AllelicFraction::maximise(const std::function<double(double)>& f, double lo, double hi,
                                                    double start) const
{
    return optimizer_.optimize(f, false, lo, hi, start);
}

// This search and the next two vary one parameter, hold the other two at their members and store
// nothing, which lets fit take all three from the same state.
std::pair<double, double> AllelicFraction::optimizeMeanBias() const
{
    return maximise([&](double x) { return logLikelihood(x, biasVariance, outlierProbability); }, 0, 5, meanBias);
}

std::pair<double, double> AllelicFraction::optimizeBiasVariance() const
{
    return maximise([&](double x) { return logLikelihood(meanBias, x, outlierProbability); }, 0, 1, biasVariance);
}

std::pair<double, double> AllelicFraction::optimizeOutlierProbability() const
{
    return maximise([&](double x) { return logLikelihood(meanBias, biasVariance, x); }, 0, 0.1,
                    outlierProbability);
}

std::vector<double> AllelicFraction::optimizeMinorFractions() const
{
    std::vector<double> out(static_cast<size_t>(segmentCount()));
    int32_t s = 0;
    // Captures s by reference, and the loop below advances that same s. With the global parameters
    // fixed, a segment's likelihood depends on its own fraction alone, so the segments can be
    // maximised one by one.
    const std::function<double(double)> objective = [&](double f) {
        return segmentLogLikelihood(s, meanBias, biasVariance, outlierProbability, f);
    };
    for (; s < segmentCount(); ++s) out[size_t(s)] = maximise(objective, 0, 0.5, segmentMinorFractions[size_t(s)]).first;
    return out;
}

void AllelicFraction::resetParameters()
{
    cacheBias = 1.0;
    meanBias = 1.0;
    biasVariance = 0.1;
    outlierProbability = 0.01;
}

// Starts from the defaults on every call, so the result depends on the sites and the current
// segmentation and not on earlier fits.
double AllelicFraction::fit()
{
    resetParameters();
    initMinorFractions();
    double previous = 0, ll = 0;
    for (int32_t round = 1; round <= 50; ++round) {
        lastFitRounds = round;
        // All three from the previous round's values.
        const double mean = optimizeMeanBias().first;
        const double variance = optimizeBiasVariance().first;
        const double outlier = optimizeOutlierProbability().first;
        meanBias = mean;
        biasVariance = variance;
        outlierProbability = outlier;
        // Runs after the three global values are stored, because it reads them from the members,
        // and starts each search at the segment's previous fraction.
        segmentMinorFractions = optimizeMinorFractions();
        ll = logLikelihood(meanBias, biasVariance, outlierProbability);
        // The first round has nothing to compare with, as previous is still 0. Log-likelihoods of
        // -1000, -990 and -989.7 stop the loop in round 3.
        if (round >= 2 && std::fabs(ll - previous) < 0.5) break;
        previous = ll;
    }
    return ll;
}

// ---- SNP segmentation ----------------------------------------------------------

std::string AllelicFraction::debugFile(const char* base) const
{
    const size_t slash = debugOutputPath.rfind('/');
    // Keeps the folder of the output path and replaces the file name: out/run.txt with base
    // segments becomes out/segments, and a path without a slash leaves just the base.
    const std::string beside =
        (slash == std::string::npos ? std::string() : debugOutputPath.substr(0, slash + 1)) + base;
    const std::string path = Algo::tempfile(debugTempDir, beside, 0);
    // A debug file is for reading after the run, also after a failed one.
    forgetCreated(path);
    std::fprintf(stderr, "SNP segmentation debug file: %s\n", path.c_str());
    return path;
}

void AllelicFraction::segmentSnps()
{
    std::vector<double> values = siteMinorFractions(meanBias);
    if (revuvDebugLevel) {
        const std::string path = debugFile("segmentation_signal");
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) writeFailure("open", path, errno);
        for (size_t i = 0; i < sites.size(); ++i)
            std::fprintf(f, "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].position, values[i]);
        // The error flag has to be read before fclose, which ends the stream. Buffered data may
        // fail to be written only at the close, so both results count.
        const bool failed = std::ferror(f) != 0;
        if (std::fclose(f) != 0 || failed) writeFailure("close", path, errno);
    }
    // The old segmentation goes first: if a later step throws, the model has none rather than one
    // that does not fit the current bias.
    segmentation_.reset();
    std::vector<const Target*> probes;
    probes.reserve(siteIntervals.size());
    // The probes are pointers into siteIntervals, so that vector must not grow or move while a
    // segmentation uses them.
    for (const Target& t : siteIntervals) probes.push_back(&t);
    auto segmentation = std::make_unique<Segments>(std::move(probes), nullptr);
    segmentation->values = std::move(values);
    segmentation->prepare(true, true);
    // Every estimate is positive, so the log2 transform keeps every site and
    // segment ranges are site numbers.
    if (size_t(segmentation->n) != sites.size())
        throw RuntimeError("SNP segmentation: " + std::to_string(sites.size() - size_t(segmentation->n)) +
                           " sites have no positive minor allele fraction estimate.");
    segmentation->segment();
    segmentation_ = std::move(segmentation);
    if (revuvDebugLevel) {
        const std::string path = debugFile("segments");
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) writeFailure("open", path, errno);
        for (const auto& seg : segmentation_->segmentList)
            std::fprintf(f, "%s\t%u\t%u\t%d\n", seg->contig.c_str(), sites[size_t(seg->start)].position,
                         sites[size_t(seg->end - 1)].position, seg->count);
        const bool failed = std::ferror(f) != 0;
        if (std::fclose(f) != 0 || failed) writeFailure("close", path, errno);
    }
}

int32_t AllelicFraction::runSnpSegmentation(int32_t maxIterations)
{
    const int32_t segmentations = alternateUntilRepeat(
        maxIterations, [this] { fit(); },
        [this] {
            segmentSnps();
            std::vector<int32_t> breakpoints;
            const SegmentList& list = segmentation_->segmentList;
            // The last segment's end is left out, since it does not tell segmentations apart: ends
            // 40, 75, 100 give 40, 75. Writing i + 1 < size also keeps an empty list from wrapping
            // around.
            for (size_t i = 0; i + 1 < list.size(); ++i) breakpoints.push_back(list[i]->end);
            return breakpoints;
        });
    if (revuvDebugLevel) {
        std::fprintf(stderr, "SNP segmentation result:\n");
        const SegmentList& list = segmentation_->segmentList;
        for (size_t i = 0; i < list.size(); ++i)
            std::fprintf(stderr, "%zu: %s %u -> %u\n", i, list[i]->contig.c_str(),
                         uint32_t(siteIntervals[size_t(list[i]->start)].start),
                         siteIntervals[size_t(list[i]->end - 1)].stop);
    }
    return segmentations;
}

// Ends 40 and 100 give the segments [0, 40) and [40, 100). The contig is that of the first site,
// so the caller must also cut where the contig changes.
void AllelicFraction::setSegmentation(const std::vector<int32_t>& ends)
{
    std::vector<const Target*> probes;
    for (const Target& t : siteIntervals) probes.push_back(&t);
    auto segmentation = std::make_unique<Segments>(std::move(probes), nullptr);
    int32_t first = 0;
    for (const int32_t end : ends) {
        // An end equal to the previous one makes an empty segment, which has no site to take a
        // contig from; first may even be the site count then.
        const std::string contig = first < end ? sites[size_t(first)].contig : std::string();
        segmentation->segmentList.push_back(std::make_unique<Segment>(contig, first, end, segmentation.get()));
        first = end;
    }
    segmentation_ = std::move(segmentation);
}

// Leaves segmentMinorFractions as it was, so a fit or initMinorFractions has to follow before the
// likelihood over all segments is used.
void AllelicFraction::resetSegmentation(const std::vector<JointSegment>& joint)
{
    if (!segmentation_) throw RuntimeError("The allele-fraction model has no segmentation to reset.");
    segmentation_->resetFromJointSegments(joint);
}
