/*
 * Scores groups of reads against each true base or indel state, on the view that several reads can
 * share one PCR error whose factor depends on the group size. setMu prepares the tables and must
 * run before scoring. applyObsPairs and applyAll reduce read pairs to single observations and pass
 * them to applyObs, which multiplies likelihoods into vec; fewer than two observations go to the
 * base class. The merge buffers are kept per thread, and applyObs does not write to them. write
 * stores the factors, and readParams checks them and leaves them in staging members.
 */
#include "algo/umi/model/UmiBranchTreeModel.h"

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

#include "base/FatalCheck.h"
#include "base/LogSpace.h"

namespace UMI_MODEL {

namespace {

// 20! is the largest factorial that fits in int64_t, so larger arguments need logarithms.
constexpr int64_t kFactorials[21] = {1,
                                     1,
                                     2,
                                     6,
                                     24,
                                     120,
                                     720,
                                     5040,
                                     40320,
                                     362880,
                                     3628800,
                                     39916800,
                                     479001600,
                                     6227020800,
                                     87178291200,
                                     1307674368000,
                                     20922789888000,
                                     355687428096000,
                                     6402373705728000,
                                     121645100408832000,
                                     2432902008176640000};

// Bytes between the read position and the end of a regular file; a large
// number for other streams, whose sizes the limits alone bound.
int64_t bytesLeft(FILE* f)
{
    struct stat st;
    const long at = std::ftell(f);
    if (at < 0 || ::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return INT64_MAX;
    return int64_t(st.st_size) - at;
}

bool readInt(FILE* f, int32_t& v) { return std::fread(&v, sizeof v, 1, f) == 1; }

// count doubles, each a probability below 1.
bool readFactors(FILE* f, int32_t count, std::vector<double>& out)
{
    // Checked before allocating, so a wrong count in a short file fails without a large buffer.
    // The cast keeps the product from overflowing 32 bits.
    if (int64_t(count) * 8 > bytesLeft(f)) return false;
    out.assign(size_t(count), 0.0);
    if (std::fread(out.data(), sizeof(double), size_t(count), f) != size_t(count)) return false;
    return std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v) && v >= 0 && v < 1; });
}

bool writeFactors(FILE* f, const std::vector<double>& mu)
{
    return std::fwrite(mu.data(), sizeof(double), mu.size(), f) == mu.size();
}

// Phred of the merged call's error, 255 when it is negligible.
uint8_t phredOf(const double* P)
{
    const double e = 1 - P[0] / (P[0] + P[1] + P[2] + P[3]);
    // The negated comparison also catches NaN and a slightly negative e. An e of 0.001 gives 30.
    if (!(e >= 1e-25)) return 255;
    return uint8_t(std::clamp(std::rint(-10 * std::log10(e)), 0.0, 255.0));
}

// One guess at the bases before sequencing: c[b] reads of base b, adding up to N, and w the weight
// of reading the observed bases from them.
struct Hypothesis {
    int32_t c[4];
    double w;
};

// applyObs refills quals and hyps while it may be reading merged, which belongs to its callers, so
// the buffers must stay separate. At most eight hypotheses arise, within the 16 reserved.
struct BaseScratch {
    std::vector<double> quals[4]; // error probabilities per observed base
    std::vector<Hypothesis> hyps;
    std::vector<uint8_t> merged;
    BaseScratch() { hyps.reserve(16); }
};
BaseScratch& baseScratch()
{
    thread_local BaseScratch s;
    return s;
}

std::vector<uint8_t>& indelScratch()
{
    thread_local std::vector<uint8_t> s;
    return s;
}

} // namespace

// Arguments are clamped: below 0 gives 1, above 20 gives 20!.
int64_t factorial(int k) { return kFactorials[std::clamp(k, 0, 20)]; }

// The four counts must add up to n; the product of their factorials then divides n! and cannot
// overflow. n = 5 with 3, 1, 1, 0 gives 120 / 6 = 20.
double multinomialCoefficient(int n, int k0, int k1, int k2, int k3)
{
    if (n <= 20)
        return double(kFactorials[n] / (kFactorials[k0] * kFactorials[k1] * kFactorials[k2] * kFactorials[k3]));
    double l = log10Factorial<double>(n);
    for (int k : {k0, k1, k2, k3})
        if (k) l -= log10Factorial<double>(k);
    return pow10(l);
}

// Multiplies the powers picked by the bits of k: k = 5 takes x and x4.
double intPow(double x, int k)
{
    if (k < 0 || k > 16) return std::pow(x, k);
    const double x2 = x * x, x4 = x2 * x2, x8 = x4 * x4;
    double r = 1;
    if (k & 1) r *= x;
    if (k & 2) r *= x2;
    if (k & 4) r *= x4;
    if (k & 8) r *= x8;
    if (k & 16) r *= x8 * x8;
    return r;
}

// ---- bases -----------------------------------------------------------------------------------

double PCRAsBranchTreeBaseErrorModel::muOf(int k) const
{
    if (k < 1 || mu_.empty()) return 0;
    // Groups larger than the list reuse its last factor: with three factors, k = 5 takes mu_[2].
    return mu_[size_t(std::min<size_t>(size_t(k), mu_.size()) - 1)];
}

void PCRAsBranchTreeBaseErrorModel::init(int reserved, bool useTable, double rate)
{
    pcrRateModel = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
    pcrRateModel->init(reserved, useTable, rate);
    sequencingOnlyModel = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
    sequencingOnlyModel->init(reserved, useTable, 0.0);
}

void PCRAsBranchTreeBaseErrorModel::setMu(int reserved, const double* factors, int count)
{
    PEL_CHECK(count > 0, "count > 0");
    mu_.assign(factors, factors + count);
    errorByQuality.resize(100);
    for (int q = 0; q < 100; ++q) errorByQuality[size_t(q)] = pow10(double(q) / -10);
    // Must come before the loops below, which look up sequencingOnlyModel.
    init(reserved, true, mu_[0]);
    for (int q1 = 0; q1 < 256; ++q1)
        for (int q2 = 0; q2 < 256; ++q2) {
            sameBaseQual_[size_t(q1) * 256 + size_t(q2)] = phredOf(sequencingOnlyModel->lookup(0, q1, 0, q2));
            // The stronger read is placed on base 0 because phredOf takes P[0] as the merged call.
            // This matches mergePair, where the higher quality wins.
            diffBaseQual_[size_t(q1) * 256 + size_t(q2)] =
                phredOf(sequencingOnlyModel->lookup(0, std::max(q1, q2), 1, std::min(q1, q2)));
        }
    // Only the merge tables needed it: its pair table is about 40 MB.
    sequencingOnlyModel.reset();
}

// Turns two (base, quality) entries into one. On a mismatch with equal qualities the first read's
// base is kept.
void PCRAsBranchTreeBaseErrorModel::mergePair(const uint8_t* p, uint8_t* single) const
{
    const uint8_t b1 = p[0], q1 = p[1], b2 = p[2], q2 = p[3];
    if (b1 == b2) {
        single[0] = b1;
        single[1] = sameBaseQual(q1, q2);
    } else {
        single[0] = q1 < q2 ? b2 : b1;
        single[1] = diffBaseQual(q1, q2);
    }
}

void PCRAsBranchTreeBaseErrorModel::applyObs(ObsRange singles, double* vec) const
{
    const int64_t count = (singles.end - singles.begin) / 2;
    if (count < 2) {
        ErrorModel::applyObs(singles, vec);
        return;
    }
    BaseScratch& s = baseScratch();
    for (auto& q : s.quals) q.clear();
    int64_t qualSum[4] = {0, 0, 0, 0};
    for (const uint8_t* p = singles.begin; p + 2 <= singles.end; p += 2) {
        // With quality 0 dropped, 1 - e is never 0, which the division for U below needs.
        if (p[1] < 2 || p[0] > 3) continue;
        s.quals[p[0]].push_back(errorByQuality[std::min<size_t>(p[1], 99)]);
        qualSum[p[0]] += p[1];
    }
    int32_t n[4];
    int32_t N = 0, distinct = 0, only = 0;
    // Sorting fixes the order of the multiplications below, so rounding does not depend on the
    // order of the reads.
    for (int b = 0; b < 4; ++b) {
        // Ascending qualities are descending error probabilities.
        std::sort(s.quals[b].begin(), s.quals[b].end(), std::greater<double>());
        n[b] = int32_t(s.quals[b].size());
        N += n[b];
        if (n[b]) {
            ++distinct;
            only = b;
        }
    }
    const double mu1 = muOf(1);
    if (distinct <= 1) {
        // V is the chance that all reads are right, S that all are misread as one given base, and
        // U * V that exactly one is. If every read was dropped, N is 0 and both factors come out
        // as 1, so vec does not change.
        double V = 1, S = 1, U = 0;
        for (double e : s.quals[only]) {
            V *= 1 - e;
            S *= e / 3;
            U += (e / 3) / (1 - e);
        }
        const double keep = intPow(1 - mu1, N);
        // For a base that was not observed: all reads were misread, or all N share a PCR error, or
        // N - 1 share it and one was misread. The 2 is the value ways takes below for c_t = 1 and
        // K = 2.
        const double other = S * keep + muOf(N) / 3 * V + U * V * (1 - mu1) * 2 * muOf(N - 1) / 3;
        for (int t = 0; t < 4; ++t) vec[t] *= t == only ? V * keep : other;
        return;
    }
    // The majority base: the largest quality sum, ties to the higher code.
    int M = 0;
    int64_t best = -1;
    for (int b = 0; b < 4; ++b)
        if (n[b] && qualSum[b] >= best) {
            best = qualSum[b];
            M = b;
        }
    double allRight = 1;
    double rightExcept[4] = {1, 1, 1, 1}; // product of (1 - e) over bases other than b
    for (int b = 0; b < 4; ++b)
        for (double e : s.quals[b]) {
            allRight *= 1 - e;
            for (int x = 0; x < 4; ++x)
                if (x != b) rightExcept[x] *= 1 - e;
        }
    s.hyps.clear();
    // First guess: sequencing made no error and the counts stand as read.
    s.hyps.push_back({{n[0], n[1], n[2], n[3]}, allRight});
    const double multi = multinomialCoefficient(N, n[0], n[1], n[2], n[3]);
    // One guess per observed base i: all N reads truly held i and the rest were misread. multi
    // counts the arrangements of the observed bases.
    for (int i = 0; i < 4; ++i) {
        if (!n[i]) continue;
        double w = multi;
        for (int b = 0; b < 4; ++b)
            for (double e : s.quals[b]) w *= b == i ? 1 - e : e / 3;
        Hypothesis h{{0, 0, 0, 0}, w};
        h.c[i] = N;
        s.hyps.push_back(h);
    }
    // One read of a minority base j was truly M. With 3 reads of M and 2 of j the counts become 4
    // and 1, and n[M] + 1 = 4 counts which true M read was misread.
    for (int j = 0; j < 4; ++j) {
        if (j == M || !n[j]) continue;
        double sumE = 0;
        for (double e : s.quals[j]) sumE += e / 3;
        Hypothesis h{{n[0], n[1], n[2], n[3]}, double(n[M] + 1) * sumE * rightExcept[j]};
        h.c[j] -= 1;
        h.c[M] += 1;
        s.hyps.push_back(h);
    }
    double total[4] = {0, 0, 0, 0};
    // For each true base t, every other base present counts as one PCR error shared by its reads,
    // while the reads of t must have escaped error.
    for (const Hypothesis& h : s.hyps) {
        int K = 0;
        for (int b = 0; b < 4; ++b) K += h.c[b] > 0;
        for (int t = 0; t < 4; ++t) {
            double L = 1;
            for (int b = 0; b < 4; ++b)
                if (b != t && h.c[b] > 0) L *= muOf(h.c[b]) / 3;
            if (h.c[t] > 0) {
                // (c_t + K - 1)! / c_t!
                double ways = 1;
                // c_t = 3 and K = 3 give 4 * 5 = 20; with a single base the loop does not run and
                // ways stays 1.
                for (int x = h.c[t] + 1; x <= h.c[t] + K - 1; ++x) ways *= x;
                L *= intPow(1 - mu1, h.c[t]) * ways;
            }
            total[t] += h.w * L;
        }
    }
    // Dividing by the sum passes on only the ratios between the four bases, so the scale of the
    // weights does not matter.
    const double sum = total[0] + total[1] + total[2] + total[3];
    for (int t = 0; t < 4; ++t) vec[t] *= total[t] / sum;
}

// A pair is four bytes, base and quality of each read. After merging it counts as one read, so
// group sizes are numbers of pairs.
void PCRAsBranchTreeBaseErrorModel::applyObsPairs(ObsRange pairs, double* vec) const
{
    const int64_t count = (pairs.end - pairs.begin) / 4;
    if (count < 2) {
        ErrorModel::applyObsPairs(pairs, vec);
        return;
    }
    std::vector<uint8_t>& m = baseScratch().merged;
    m.resize(size_t(count) * 2);
    for (int64_t i = 0; i < count; ++i) mergePair(pairs.begin + 4 * i, &m[size_t(i) * 2]);
    applyObs({m.data(), m.data() + m.size()}, vec);
}

// Singles and merged pairs go into one list because an error shared across both must be scored as
// one group, not as two separate events.
void PCRAsBranchTreeBaseErrorModel::applyAll(const ObsRange* singles, const ObsRange* pairs, double* vec) const
{
    std::vector<uint8_t>& m = baseScratch().merged;
    m.clear();
    if (singles) m.insert(m.end(), singles->begin, singles->end);
    if (pairs)
        for (const uint8_t* p = pairs->begin; p + 4 <= pairs->end; p += 4) {
            uint8_t one[2];
            mergePair(p, one);
            m.push_back(one[0]);
            m.push_back(one[1]);
        }
    applyObs({m.data(), m.data() + m.size()}, vec); // applyObs leaves this buffer alone
}

bool PCRAsBranchTreeBaseErrorModel::write(FILE* f) const
{
    const int32_t n = int32_t(mu_.size());
    return std::fwrite(&n, sizeof n, 1, f) == 1 && writeFactors(f, mu_);
}

bool PCRAsBranchTreeBaseErrorModel::readParams(FILE* f)
{
    int32_t n = 0;
    if (!readInt(f, n) || n <= 0 || n > kMaxFactors) return false;
    return readFactors(f, n, readMu_);
}

// ---- indels ----------------------------------------------------------------------------------

void PCRAsBranchTreeIndelErrorModel::setMu(int L, const double* factors, int count)
{
    PEL_CHECK(count >= 4 && count % 2 == 0, "count >= 4 && count % 2 == 0");
    const int d = count / 2;
    mu_.assign(factors, factors + count);
    groupCount_ = d;
    const double first[2] = {mu_[0], mu_[size_t(d - 1)]};
    const double second[2] = {mu_[size_t(d)], mu_[size_t(2 * d - 1)]};
    // The base class gets the first factor and last value of each half, and is set up before dim
    // is used to size the rows.
    IndelErrorModel::init(first, second, L, nullptr);
    // Geometric sum over all lengths: 0.00054 with an extension of 0.1 gives 0.00054 / 0.9 =
    // 0.0006.
    const double deletionRate = mu_[0] / (1 - mu_[size_t(2 * d - 1)]);
    const double insertionRate = mu_[size_t(d)] / (1 - mu_[size_t(d - 1)]);
    indelRate_ = deletionRate + insertionRate;
    groupProbs_.assign(size_t(d), std::vector<double>(size_t(2 * dim - 1), 0.0));
    for (int k = 1; k <= d; ++k) {
        // Row k - 1 serves k reads with the same observation; column dim - 1 + o serves the offset
        // o of observed minus true state. With dim = 5, no change is column 4 and a loss of two is
        // column 2.
        auto& row = groupProbs_[size_t(k - 1)];
        for (int o = -(dim - 1); o <= dim - 1; ++o) {
            double p;
            if (o < 0)
                p = intPow(mu_[size_t(2 * d - 1)], -o - 1) * mu_[size_t(k - 1)];
            else if (o == 0)
                p = intPow(1 - indelRate_, k);
            else
                p = intPow(mu_[size_t(d - 1)], o - 1) * mu_[size_t(d + k - 1)];
            row[size_t(dim - 1 + o)] = p;
        }
    }
}

void PCRAsBranchTreeIndelErrorModel::applyObs(ObsRange singles, double* vec) const
{
    const int64_t count = (singles.end - singles.begin) / 2;
    if (count < 2) {
        IndelErrorModel::applyObs(singles, vec);
        return;
    }
    const int L = maxLength();
    int32_t h[2 * kMaxLength + 2] = {};
    // The first byte is a signed value, moved to bins 0 to 2 * L; with L = 3, -1 lands in bin 2.
    // Values beyond the range count in the end bins.
    for (const uint8_t* p = singles.begin; p + 2 <= singles.end; p += 2)
        ++h[std::clamp(L + int(int8_t(p[0])), 0, 2 * L)];
    for (int r = 0; r < dim; ++r) {
        double f = 1;
        for (int i = 0; i <= 2 * L; ++i) {
            if (!h[i]) continue;
            // Reads with equal observations are scored as one group with one shared event, so each
            // bin gives a single factor. The cap keeps the row index inside the table.
            const int k = std::min(h[i], groupCount_);
            f *= groupProbs_[size_t(k - 1)][size_t(std::clamp(dim - 1 + i - r, 0, 2 * dim - 2))];
        }
        vec[r] *= f;
    }
}

void PCRAsBranchTreeIndelErrorModel::applyObsPairs(ObsRange pairs, double* vec) const
{
    const int64_t count = (pairs.end - pairs.begin) / 4;
    if (count < 2) {
        IndelErrorModel::applyObsPairs(pairs, vec);
        return;
    }
    std::vector<uint8_t>& m = indelScratch();
    m.clear();
    // Pairs whose reads disagree are dropped. The 0 only fills the second byte, which the group
    // path of applyObs does not read.
    for (const uint8_t* p = pairs.begin; p + 4 <= pairs.end; p += 4)
        if (p[0] == p[2]) {
            m.push_back(p[0]);
            m.push_back(0);
        }
    applyObs({m.data(), m.data() + m.size()}, vec);
}

void PCRAsBranchTreeIndelErrorModel::applyAll(const ObsRange* singles, const ObsRange* pairs, double* vec) const
{
    if (!singles && !pairs) return;
    std::vector<uint8_t>& m = indelScratch();
    m.clear();
    if (singles) m.insert(m.end(), singles->begin, singles->end);
    if (pairs)
        for (const uint8_t* p = pairs->begin; p + 4 <= pairs->end; p += 4)
            if (p[0] == p[2]) {
                m.push_back(p[0]);
                m.push_back(0);
            }
    applyObs({m.data(), m.data() + m.size()}, vec);
}

void PCRAsBranchTreeIndelErrorModel::powStateProbs(int k, double* out) const
{
    if (k <= 0 || dim <= 0 || groupProbs_.empty()) return;
    const int L = maxLength();
    // Reads with observation 0 fall in bin L of applyObs, so L - s is their offset from state s.
    for (int s = 0; s < dim; ++s) out[s] *= groupProb(k, L - s);
}

bool PCRAsBranchTreeIndelErrorModel::write(FILE* f) const
{
    const int32_t L = maxLength();
    const int32_t n = int32_t(mu_.size());
    return std::fwrite(&L, sizeof L, 1, f) == 1 && std::fwrite(&n, sizeof n, 1, f) == 1 && writeFactors(f, mu_);
}

bool PCRAsBranchTreeIndelErrorModel::readParams(FILE* f)
{
    int32_t L = 0, n = 0;
    // The histogram in applyObs is sized by kMaxLength, so a longer L must be turned away here.
    if (!readInt(f, L) || L < 0 || L > kMaxLength) return false;
    if (!readInt(f, n) || n < 4 || n % 2 != 0 || n > kMaxFactors) return false;
    if (!readFactors(f, n, readMu_)) return false;
    // The no-indel share of a group must be a probability.
    const int d = n / 2;
    // Same sum as indelRate_ in setMu. The divisors are above 0 because readFactors accepts only
    // values below 1.
    const double rate = readMu_[0] / (1 - readMu_[size_t(2 * d - 1)]) + readMu_[size_t(d)] / (1 - readMu_[size_t(d - 1)]);
    if (!(rate <= 1)) return false;
    // Stored last, so a rejected file leaves readL_ as it was, although readMu_ may already hold
    // new values.
    readL_ = L;
    return true;
}

} // namespace UMI_MODEL
