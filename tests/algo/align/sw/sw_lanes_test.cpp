// The fills of 1, 8, 16 and 32 lanes give the same alignments on long,
// read-like pairs: clips with a tenth of their bases in error against
// consensuses with repeats, and unrelated pairs, over every strategy and the
// scoring sets the callers use.

#include "algo/align/sw/SWEngines.h"
#include "algo/align/sw/SmithWaterman.h"

#include "sw_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <string>
#include <vector>

using namespace SMITHWATERMAN;

namespace {

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A stretch of genome with homopolymers and tandem repeats.
std::string genomeLike(std::mt19937& rng, size_t n)
{
    std::string s;
    while (s.size() < n) {
        switch (rng() % 4) {
        case 0: s.append(3 + rng() % 10, "ACGT"[rng() % 4]); break;
        case 1: {
            const std::string unit = randomBases(rng, 2 + rng() % 5);
            for (size_t k = 2 + rng() % 6; k > 0; --k) s += unit;
            break;
        }
        default: s += randomBases(rng, 20 + rng() % 60);
        }
    }
    s.resize(n);
    return s;
}

// Sequencing errors at the rate given: a third each substitution,
// insertion (mostly in runs) and deletion; lower-case and N now and then.
std::string withErrors(std::mt19937& rng, const std::string& s, double rate)
{
    std::uniform_real_distribution<double> u(0, 1);
    std::string t;
    for (char c : s) {
        if (u(rng) >= rate) {
            t.push_back(c);
            continue;
        }
        switch (rng() % 7) {
        case 0: case 1: t.push_back("ACGT"[rng() % 4]); break;
        case 2: case 3: t.push_back(c); t.append(1 + rng() % 3, c); break;
        case 4: t.push_back(char(c + 32)); break;
        case 5: t.push_back('N'); break;
        default: break;
        }
    }
    return t.empty() ? std::string("A") : t;
}

struct Case {
    std::string ref, alt;
};

std::vector<Case> cases()
{
    std::mt19937 rng(1217);
    std::vector<Case> out;
    for (size_t len : {63, 64, 65, 95, 97, 250, 1000, 2500}) {
        const std::string cons = genomeLike(rng, len);
        out.push_back({cons, withErrors(rng, cons, 0.1)});
        out.push_back({cons, withErrors(rng, cons, 0.02)});
        // a clip reaching past the consensus on both sides, and one inside it
        out.push_back({cons, genomeLike(rng, 40) + withErrors(rng, cons, 0.1) + genomeLike(rng, 70)});
        out.push_back({cons, withErrors(rng, cons.substr(len / 4, len / 2), 0.1)});
        // a large insertion and deletion
        std::string ins = cons;
        ins.insert(len / 2, genomeLike(rng, 300));
        out.push_back({cons, withErrors(rng, ins, 0.05)});
        out.push_back({withErrors(rng, ins, 0.05), cons});
        out.push_back({cons, genomeLike(rng, len)});
    }
    return out;
}

} // namespace

// The wide fills, each with the processor check it needs.
struct Wide {
    const char* ra;
    const char* ar;
    bool (*runs)();
};

const Wide kWide[] = {
    {"avx2-ra", "avx2-ar", [] { return cpuHasSse41() && cpuHasAvx2(); }},
    {"avx512-ra", "avx512-ar", [] { return cpuHasSse41() && cpuHasAvx512bw(); }},
};

TEST(SWLanes, WideFillEqualsNarrowAndScalarOnReadLikePairs)
{
    const Parameters sets[] = {{1, -4, -6, -1}, {4, -3, -50, -1}, {200, -150, -260, -11}, {2, -3, -5, -2}};
    const std::vector<Case> pairs = cases();
    bool ran = false;
    for (const Wide& w : kWide) {
        if (!w.runs()) continue;
        ran = true;
        const char* groups[][3] = {{"base-ar", "sse4-ar", w.ar}, {"base-ra", "sse4-ra", w.ra}};
        for (const auto& names : groups) {
            auto scalar = makeEngine(names[0]), narrow = makeEngine(names[1]), wide = makeEngine(names[2]);
            for (const Parameters& p : sets)
                for (int strategy = 0; strategy <= 4; ++strategy)
                    for (size_t i = 0; i < pairs.size(); ++i) {
                        const Case& c = pairs[i];
                        const swtest::Outcome want = swtest::run(*narrow, c.ref, c.alt, p, strategy);
                        EXPECT_EQ(swtest::run(*wide, c.ref, c.alt, p, strategy), want)
                            << names[2] << " pair " << i << " strategy " << strategy << " match " << p.match;
                        // The scalar fill is slow on the longest pairs: every third.
                        if (i % 3 == 0) {
                            EXPECT_EQ(swtest::run(*scalar, c.ref, c.alt, p, strategy), want)
                                << names[0] << " pair " << i << " strategy " << strategy << " match " << p.match;
                        }
                    }
        }
    }
    if (!ran) GTEST_SKIP() << "no AVX2 or AVX-512BW on this processor";
}

// Random pairs against the scalar fill: lengths at and around the block
// edges, length 1, pairs with no letter in common (all gaps or all
// mismatches), and one long pair.
TEST(SWLanes, WideFillEqualsScalarOnRandomAndEdgePairs)
{
    std::mt19937 rng(20261217);
    std::vector<Case> pairs;
    for (size_t a : {1, 2, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 129})
        for (size_t b : {1, 3, 16, 33, 64, 100}) {
            const std::string ref = genomeLike(rng, a);
            pairs.push_back({ref, withErrors(rng, genomeLike(rng, b), 0.1)});
            pairs.push_back({genomeLike(rng, b), withErrors(rng, ref, 0.1)});
            pairs.push_back({ref, std::string(b, 'N')});
            pairs.push_back({std::string(b, 'N'), ref});
        }
    const std::string longRef = genomeLike(rng, 12000);
    pairs.push_back({longRef, withErrors(rng, longRef, 0.1)});
    const Parameters sets[] = {{1, -4, -6, -1}, {200, -150, -260, -11}};
    bool ran = false;
    for (const Wide& w : kWide) {
        if (!w.runs()) continue;
        ran = true;
        for (const auto& names : {std::pair{"base-ar", w.ar}, std::pair{"base-ra", w.ra}}) {
            auto scalar = makeEngine(names.first), wide = makeEngine(names.second);
            for (const Parameters& p : sets)
                for (int strategy = 0; strategy <= 4; ++strategy)
                    for (size_t i = 0; i < pairs.size(); ++i) {
                        // The long pair once per engine, on the first set.
                        if (i + 1 == pairs.size() && (&p != sets || strategy != 1)) continue;
                        const Case& c = pairs[i];
                        EXPECT_EQ(swtest::run(*wide, c.ref, c.alt, p, strategy),
                                  swtest::run(*scalar, c.ref, c.alt, p, strategy))
                            << names.second << " pair " << i << " (" << c.ref.size() << "x" << c.alt.size()
                            << ") strategy " << strategy << " match " << p.match;
                    }
        }
    }
    if (!ran) GTEST_SKIP() << "no AVX2 or AVX-512BW on this processor";
}

TEST(SWLanes, ScoresBeyondTheWideLimitTakeTheNarrowFill)
{
    // 16 or 32 lanes of (900 + 1000) would leave 16 bits; eight do not.
    const Parameters p(900, -1000, -1000, -1);
    std::mt19937 rng(5);
    const std::string ref = genomeLike(rng, 700), alt = withErrors(rng, ref, 0.1);
    bool ran = false;
    for (const Wide& w : kWide) {
        if (!w.runs()) continue;
        ran = true;
        auto narrow = makeEngine("sse4-ar"), wide = makeEngine(w.ar), scalar = makeEngine("base-ar");
        for (int strategy = 0; strategy <= 4; ++strategy) {
            const swtest::Outcome want = swtest::run(*scalar, ref, alt, p, strategy);
            EXPECT_EQ(swtest::run(*narrow, ref, alt, p, strategy), want) << strategy;
            EXPECT_EQ(swtest::run(*wide, ref, alt, p, strategy), want) << w.ar << " " << strategy;
        }
    }
    if (!ran) GTEST_SKIP() << "no AVX2 or AVX-512BW on this processor";
}
