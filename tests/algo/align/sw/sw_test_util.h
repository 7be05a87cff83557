#pragma once

// Helpers for the Smith-Waterman tests: run any engine by name and compare
// whole results; noisy copies of texts.

#include "algo/align/sw/SWEngines.h"
#include "algo/align/sw/SmithWaterman.h"

#include <algorithm>
#include <climits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace swtest {

struct Outcome {
    std::string cigar;
    int score = 0, offset = 0, refEnd = 0, altEnd = 0;
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << o.cigar << " off=" << o.offset << " score=" << o.score << " end=" << o.refEnd << ","
              << o.altEnd;
}

inline Outcome toOutcome(const SMITHWATERMAN::SWAlignmentResult& r)
{
    return {r.cigar->toString(), r.score, r.alignmentOffset, r.refEnd, r.altEnd};
}

inline Outcome run(SMITHWATERMAN::SWEngine& e, const std::string& ref, const std::string& alt,
                   const SMITHWATERMAN::Parameters& p, int strategy)
{
    Cigar cig;
    SMITHWATERMAN::SWAlignmentResult r(&cig);
    e.align(r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()), p, strategy);
    return toOutcome(r);
}

// A copy of s with about rate of its bases substituted, deleted or
// followed by an inserted base, as a noisy long read is.
inline std::string noisyCopy(std::mt19937& rng, const std::string& s, double rate)
{
    std::uniform_real_distribution<double> u(0, 1);
    std::string out;
    for (char c : s) {
        const double x = u(rng);
        if (x < rate / 3) continue;
        out += x < 2 * rate / 3 ? "ACGT"[rng() % 4] : c;
        if (x >= 2 * rate / 3 && x < rate) out += "ACGT"[rng() % 4];
    }
    return out;
}

// Every engine this processor can run.
inline std::vector<std::string> engineNames()
{
    std::vector<std::string> names = {"orig", "base-ra", "base-ar", "sse2-ra", "sse2-ar"};
    if (SMITHWATERMAN::cpuHasSse41()) {
        names.push_back("sse4-ra");
        names.push_back("sse4-ar");
    }
    if (SMITHWATERMAN::cpuHasSse41() && SMITHWATERMAN::cpuHasAvx2()) {
        names.push_back("avx2-ra");
        names.push_back("avx2-ar");
    }
    if (SMITHWATERMAN::cpuHasSse41() && SMITHWATERMAN::cpuHasAvx512bw()) {
        names.push_back("avx512-ra");
        names.push_back("avx512-ar");
    }
    return names;
}

// Gotoh's three-state recurrence, written from the textbook: H the best
// score of a cell, X of paths ending in a gap in the reference (insertion,
// along the alternate), Y in a gap in the alternate (deletion). Indexed
// [reference bases][alternate bases].
struct Textbook {
    std::vector<std::vector<long>> H, X, Y;
    long best = 0;
    int endCount = 0; // end cells of the strategy that reach the best score
};

inline long substitution(const SMITHWATERMAN::Parameters& p, char a, char b)
{
    if (p.w_matrix) return p.w_matrix[p.letterIndex[uint8_t(a)] * p.alphabetSize + p.letterIndex[uint8_t(b)]];
    return a == b ? p.match : p.mismatch;
}

inline Textbook textbook(const std::string& ref, const std::string& alt, const SMITHWATERMAN::Parameters& p,
                         int strategy)
{
    const int n = int(ref.size()), m = int(alt.size());
    const long NEG = INT_MIN / 4;
    Textbook t;
    t.H.assign(size_t(n) + 1, std::vector<long>(size_t(m) + 1, 0));
    t.X = t.Y = t.H;
    auto& H = t.H;
    auto& X = t.X;
    auto& Y = t.Y;
    const bool penalised = strategy == 1 || strategy == 2;
    const bool local = strategy == 4;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= m; ++j) {
            if (i == 0 || j == 0) {
                const int k = std::max(i, j);
                H[i][j] = (penalised && k > 0) ? p.open + (k - 1) * p.extend : 0;
                X[i][j] = Y[i][j] = NEG;
                continue;
            }
            const long diag = H[i - 1][j - 1] + substitution(p, ref[i - 1], alt[j - 1]);
            X[i][j] = std::max(X[i][j - 1] + p.extend, H[i][j - 1] + p.open);
            Y[i][j] = std::max(Y[i - 1][j] + p.extend, H[i - 1][j] + p.open);
            H[i][j] = std::max({diag, X[i][j], Y[i][j]});
            if (local) H[i][j] = std::max(0L, H[i][j]);
        }
    std::vector<std::pair<int, int>> ends;
    if (strategy == 1) {
        ends.push_back({n, m});
    } else if (local) {
        for (int i = 0; i <= n; ++i)
            for (int j = 0; j <= m; ++j) ends.push_back({i, j});
    } else {
        for (int i = 0; i <= n; ++i) ends.push_back({i, m});
        if (strategy != 2)
            for (int j = 0; j < m; ++j) ends.push_back({n, j});
    }
    t.best = LONG_MIN;
    for (auto [i, j] : ends) t.best = std::max(t.best, H[i][j]);
    for (auto [i, j] : ends) t.endCount += H[i][j] == t.best;
    return t;
}

inline int textbookScore(const std::string& ref, const std::string& alt, const SMITHWATERMAN::Parameters& p,
                         int strategy)
{
    return int(textbook(ref, alt, p, strategy).best);
}

inline SMITHWATERMAN::Parameters assemblyParams() { return SMITHWATERMAN::Parameters(200, -150, -260, -11); }

} // namespace swtest
