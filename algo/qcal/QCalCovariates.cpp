/*
 * Computes the values that index and fill a recalibration table: the platform of a read group, the
 * context and cycle slot of each base, and the empirical quality of a cell. Logarithms, priors and
 * base codes come from one set of lookup tables that is filled during static initialisation and is
 * read-only from then on. Positions that cannot be used are not dropped but get a reserved slot, W
 * for contexts and `other` for cycles, so the output arrays stay aligned with the read.
 */
#include "algo/qcal/QCalCovariates.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "algo/qcal/RecalTables.h"
#include "base/Error.h"
#include "base/LogSpace.h"

namespace {

struct Tables {
    double prior[41];
    double log10Error[61];
    double log10Success[61];
    int code[256];
    uint8_t complement[256];

    Tables()
    {
        for (int d = 0; d <= 40; ++d) {
            // The exponential underflows to zero from d = 20 on (exp(-800)), where the logarithm
            // is minus infinity; -DBL_MAX stands in for it.
            const double v = std::log10(0.9 * std::exp(-2.0 * d * d));
            prior[d] = std::isinf(v) ? -DBL_MAX : v;
        }
        for (int q = 0; q <= 60; ++q) {
            log10Error[q] = -q / 10.0;
            log10Success[q] = std::log10(1.0 - std::pow(10.0, -q / 10.0));
        }
        for (int i = 0; i < 256; ++i) {
            code[i] = 4;
            complement[i] = uint8_t(i);
        }
        const char* upper = "ACGT";
        const char* lower = "acgt";
        for (int i = 0; i < 4; ++i) {
            code[uint8_t(upper[i])] = i;
            code[uint8_t(lower[i])] = i;
            // Complements sit mirrored in ACGT, so 3 - i finds them. Lower case maps to upper case
            // as well: 'a' gives 'T'.
            complement[uint8_t(upper[i])] = uint8_t(upper[3 - i]);
            complement[uint8_t(lower[i])] = uint8_t(upper[3 - i]);
        }
        code[uint8_t('*')] = 0;
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}
// Built before main so that no counting thread races the first use.
[[maybe_unused]] const Tables& gTablesAtStart = tables();

const std::map<std::string, int>& platformMap()
{
    static const std::map<std::string, int> m = {
        {"ILLUMINA", 0}, {"SLX", 0},   {"SOLEXA", 0},    {"ELEMENT", 0},   {"SOLID", 1},
        {"PACBIO", 2},   {"COMPLETE", 3}, {"DNBSEQ", 3}, {"LS454", 5},     {"454", 5},
        {"IONTORRENT", 6}, {"CAPILLARY", 8}, {"HELICOS", 9},
    };
    return m;
}
[[maybe_unused]] const auto& gPlatformsAtStart = platformMap();

} // namespace

namespace qcal {
uint8_t complementBase(uint8_t c) { return tables().complement[c]; }
double qualityPrior(int d) { return tables().prior[d < 0 ? 0 : d > 40 ? 40 : d]; }
} // namespace qcal

int platformIndex(const char* name)
{
    if (!name) return -1;
    std::string upper(name);
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // A match anywhere in the name counts, so "ls454" already hits the key 454, which carries the
    // same index as LS454.
    for (const auto& [key, index] : platformMap())
        if (upper.find(key) != std::string::npos) return index;
    return -1;
}

double estimateEmpiricalQuality(QCalDataUnit& cell, int maxQ, double prior)
{
    const Tables& t = tables();
    // One error and one further observation are added, so 10 errors in 1000 observations become k
    // = 11 of n = 1002, and an empty cell gives 1 of 2 instead of a division by nothing.
    int64_t k = int64_t(double(cell.errors) / kQCalErrorScale + 0.5) + 1;
    int64_t n = cell.observations + 2;
    // The binomial coefficient takes 32-bit counts: scale large cells down
    // keeping their error rate.
    if (cell.observations >= 2147483645) {
        n = 2147483646;
        k = int64_t(double(k) * 2147483646.0 / double(cell.observations + 2) + 0.5);
    }
    const double c = log10BinomialCoefficient<double>(int(n), int(k > INT32_MAX ? INT32_MAX : k));
    int best = 0;
    double bestScore = -DBL_MAX;
    for (int q = 0; q <= 60; ++q) {
        // Truncation makes the distance zero on both sides of a fractional prior: with prior 30.5,
        // both 30 and 31 get d = 0, and 29 gets 1.
        int d = std::abs(int(std::trunc(q - prior)));
        if (d > 40) d = 40;
        double L = c + double(k) * t.log10Error[q] + double(n - k) * t.log10Success[q];
        // For q = 0 the success logarithm is minus infinity, which makes L infinite or NaN; the
        // replacement keeps the comparison below well defined.
        if (!std::isfinite(L)) L = -DBL_MAX;
        const double score = t.prior[d] + L;
        // A strict comparison leaves the lowest quality in place on a tie.
        if (score > bestScore) {
            bestScore = score;
            best = q;
        }
    }
    const double result = std::min(double(maxQ), double(best));
    cell.empiricalQuality = result;
    return result;
}

void computeContextCovariate(int L, int k, int* out, int W, const char* bases, int a, int m, bool reverse)
{
    // A region starting before the read loses its overhang instead of being shifted: a = -3, m =
    // 10 becomes a = 0, m = 7.
    if (a < 0) {
        m += a;
        a = 0;
    }
    if (m < 0) m = 0;
    if (a > L) a = L;
    if (a + m > L) m = L - a;
    for (int i = 0; i < a; ++i) out[i] = W;
    for (int i = a + m; i < L; ++i) out[i] = W;
    if (k <= 0) {
        for (int i = a; i < a + m; ++i) out[i] = 0;
        return;
    }
    const int top = 2 * (k - 1);
    const int mask = W - 1;
    int code = 0, run = 0; // run: valid bases in the current window
    if (!reverse) {
        for (int i = a; i < a + m; ++i) {
            const int c = qcal::kBaseCodes[uint8_t(bases[i])];
            if (c > 3) {
                run = 0;
                code = 0;
            } else {
                // The newest base enters at the top and the oldest falls off the bottom. With k =
                // 2, "GT" gives 8 after G and 8 >> 2 | 12 = 14 after T.
                code = ((code >> 2) | (c << top)) & mask;
                ++run;
            }
            out[i] = run >= k ? code : W;
        }
    } else {
        for (int i = a + m - 1; i >= a; --i) {
            const int c = qcal::kBaseCodes[uint8_t(bases[i])];
            if (c > 3) {
                run = 0;
                code = 0;
            } else {
                // Walking from the right with complemented codes gives the context in sequencing
                // order: "GT" on the reverse strand yields 4 at the G, the same as "AC" forward.
                code = ((code >> 2) | ((3 - c) << top)) & mask;
                ++run;
            }
            out[i] = run >= k ? code : W;
        }
    }
}

std::vector<int32_t> makeCycleOffsetTable(int M, int s, int b)
{
    std::vector<int32_t> table;
    if (M <= 0) return table;
    // The slot just past the last cycle: cycles -500..500 fill slots 0..1000 and `other` is 1001.
    const int other = b >= s ? b - s + 1 : 0;
    table.resize(size_t(4) * size_t(M));
    for (int j = 0; j < M; ++j) {
        table[size_t(j)] = cycleSlot(j + 1, s, b, other);
        table[size_t(M + j)] = cycleSlot(M - j, s, b, other);
        table[size_t(2 * M + j)] = cycleSlot(-(j + 1), s, b, other);
        table[size_t(3 * M + j)] = cycleSlot(-(M - j), s, b, other);
    }
    return table;
}

const int32_t* computeCycleCovariate(const char* bases, int L, int platform, bool second, bool reverse, int s,
                                     int b, int32_t* work, int other, int M, const int32_t* offsetBlock)
{
    if (platform == 4 || platform > 9 || platform < 0)
        throw InvalidArgument(format_message("the specified platform index %d is not supported", platform));
    if (L > M) throw CycleLimitError(nullptr, L, M);
    if (L <= 0) return work;
    if (platform <= 3) {
        // The reverse block counts down from M, so skipping M - L entries makes it start at cycle
        // L: for M = 500 and L = 100, entry 400 holds cycle 100.
        const int32_t* slots = reverse ? offsetBlock + (M - L) : offsetBlock;
        // Indel cycles near either end of the read are not informative.
        if (L < 9) {
            // In so short a read the four masked bases at each end would meet or overlap.
            for (int i = 0; i < L; ++i) work[i] = other;
        } else {
            for (int i = 0; i < 4; ++i) work[i] = work[L - 1 - i] = other;
            std::memcpy(work + 4, slots + 4, sizeof(int32_t) * size_t(L - 8));
        }
        return slots;
    }
    // Flow-cycle platforms: one cycle per flow of T, A, C, G.
    const int step = second ? -1 : 1;
    // The cycle number grows once per pass over T, A, C, G, not per base. "TTAGCT" read forward
    // gets cycle 1 for TTAG, 2 for C and 3 for the last T.
    int cycle = step;
    const int dir = reverse ? -1 : 1;
    int i = reverse ? L - 1 : 0;
    auto inRead = [&] { return reverse ? i >= 0 : i < L; };
    static constexpr char kFlow[4] = {'T', 'A', 'C', 'G'};
    while (inRead()) {
        for (char f : kFlow)
            while (inRead() && bases[i] == f) {
                work[i] = cycleSlot(cycle, s, b, other);
                i += dir;
            }
        cycle += step;
        if (inRead() && qcal::kBaseCodes[uint8_t(bases[i])] > 3) {
            work[i] = cycleSlot(cycle, s, b, other);
            i += dir;
        }
    }
    return work;
}
