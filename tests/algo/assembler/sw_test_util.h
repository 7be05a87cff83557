#pragma once

// Helpers for the Smith-Waterman tests: run any engine by name and compare
// whole results.

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"

#include <algorithm>
#include <climits>
#include <ostream>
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

// Every engine this processor can run.
inline std::vector<std::string> engineNames()
{
    std::vector<std::string> names = {"orig", "base-ra", "base-ar", "sse2-ra", "sse2-ar"};
    if (SMITHWATERMAN::cpuHasSse41()) {
        names.push_back("sse4-ra");
        names.push_back("sse4-ar");
    }
    return names;
}

// Gotoh's three-state recurrence, score only, written from the textbook:
// M ends in a substitution, X in a gap in the reference (insertion), Y in a
// gap in the alternate (deletion).
// endCount, when given, receives the number of end cells that reach the
// best score (the cells the strategy lets an alignment end in).
inline int textbookScore(const std::string& ref, const std::string& alt, const SMITHWATERMAN::Parameters& p,
                         int strategy, int* endCount = nullptr)
{
    const int n = int(ref.size()), m = int(alt.size());
    const long NEG = INT_MIN / 4;
    std::vector<std::vector<long>> H(n + 1, std::vector<long>(m + 1, 0)), X = H, Y = H;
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
            auto sub = [&](char a, char b) {
                if (p.w_matrix)
                    return p.w_matrix[p.letterIndex[uint8_t(a)] * p.alphabetSize + p.letterIndex[uint8_t(b)]];
                return a == b ? p.match : p.mismatch;
            };
            const long diag = H[i - 1][j - 1] + sub(ref[i - 1], alt[j - 1]);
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
    long best = LONG_MIN;
    for (auto [i, j] : ends) best = std::max(best, H[i][j]);
    if (endCount) {
        *endCount = 0;
        for (auto [i, j] : ends) *endCount += H[i][j] == best;
    }
    return int(best);
}

inline SMITHWATERMAN::Parameters assemblyParams() { return SMITHWATERMAN::Parameters(200, -150, -260, -11); }

} // namespace swtest
