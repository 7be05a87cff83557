// Every pair-HMM engine against an independent long-double forward algorithm,
// plus the haplotype cache, the split, exactness of the vector forward cells,
// tracing and the floating-point mode.

#include "algo/align/pairhmm/PairHMMEngine.h"
#include "algo/align/pairhmm/pairhmm_internal.h"
#include "algo/align/pairhmm/pairhmm_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using phmm_test::Case;
using phmm_test::referenceLog10;

namespace {

// Engines this processor can run.
std::vector<std::string> runnableEngines()
{
    const auto f = phmm_internal::readCpuFeatures();
    std::vector<std::string> out;
    for (const auto& n : PairHMM::engineNames()) {
        if (n.find("sse") != std::string::npos && !phmm_internal::hasSSE41(f))
            continue;
        if (n.find("avx") != std::string::npos && !phmm_internal::hasAVX(f))
            continue;
        out.push_back(n);
    }
    return out;
}

std::unique_ptr<PairHMM::Engine> make(const std::string& name)
{
    return std::unique_ptr<PairHMM::Engine>(PairHMM::createEngine(name.c_str()));
}

bool isFloat(const std::string& name) { return name[0] == 'f'; }

// Tolerances in log10 units. Double engines agree with the long-double
// reference to a few 1e-15 on 150 x 300 cases; float engines to ~7e-7, most
// of it the float log10 of the scale (5.3e-7 above the double one).
double tolerance(const std::string& name, double ref)
{
    return isFloat(name) ? 1e-5 * std::max(1.0, std::fabs(ref) / 10)
                         : 1e-12 * std::max(1.0, std::fabs(ref));
}

// Random cases: the read drawn from the haplotype with substitutions,
// insertions, deletions, "N" and lower-case bases; random qualities. Gap-open
// qualities stay within 80 of each other: beyond that the cached
// matchToMatch table drops the smaller error term (by design), which the
// exact reference keeps.
std::vector<Case> randomCases(unsigned seed, int count, int maxRead, int maxHap)
{
    std::mt19937 rng(seed);
    const char alphabet[] = "ACGT";
    std::vector<Case> cases;
    for (int c = 0; c < count; ++c) {
        Case k;
        const int L = 1 + int(rng() % maxHap);
        for (int j = 0; j < L; ++j)
            k.hap.push_back(alphabet[rng() % 4]);
        if (rng() % 5 == 0)
            k.hap[rng() % L] = 'N';
        if (rng() % 5 == 0)
            k.hap[rng() % L] = 'n';  // neither a base of the table nor "N"
        const int R = 1 + int(rng() % maxRead);
        int pos = L > 1 ? int(rng() % L) : 0;
        while (int(k.read.size()) < R) {
            const unsigned ev = rng() % 100;
            uint8_t b = pos < L ? uint8_t(k.hap[pos]) : uint8_t(alphabet[rng() % 4]);
            if (ev < 3)
                b = alphabet[rng() % 4];                 // substitution
            else if (ev < 4)
                b = 'N';
            else if (ev < 5)
                b = 'n';                                 // an ordinary base
            else if (ev < 6) {
                ++pos;                                   // deletion
                continue;
            } else if (ev < 7) {
                k.read.push_back(alphabet[rng() % 4]);  // insertion
                continue;
            }
            k.read.push_back(b);
            ++pos;
        }
        for (int i = 0; i < R; ++i) {
            k.base.push_back(uint8_t(5 + rng() % 36));
            k.ins.push_back(uint8_t(10 + rng() % 60));
            k.del.push_back(uint8_t(10 + rng() % 60));
            k.gcp.push_back(uint8_t(5 + rng() % 20));
        }
        cases.push_back(std::move(k));
    }
    return cases;
}

void load(PairHMM::Engine& e, const Case& k)
{
    const int R = int(k.read.size());
    for (int p = 0; p < R; ++p)
        e.setReadPosition(R, p, k.base[p], k.ins[p], k.del[p], k.gcp[p]);
}

double score(PairHMM::Engine& e, const Case& k, const std::string& hap)
{
    return e.computeLikelihood(int(k.read.size()), k.read.data(), int(hap.size()),
                               reinterpret_cast<const uint8_t*>(hap.data()), 0);
}

double scoreFresh(const std::string& name, const Case& k, int maxHapLen = 0)
{
    auto e = make(name);
    e->initialize(int(k.read.size()), maxHapLen ? maxHapLen : int(k.hap.size()), 0);
    load(*e, k);
    return score(*e, k, k.hap);
}

Case simpleCase(const std::string& read, const std::string& hap, uint8_t base = 30,
                uint8_t ins = 45, uint8_t del = 45, uint8_t gcp = 10)
{
    Case k;
    k.read.assign(read.begin(), read.end());
    k.hap = hap;
    k.base.assign(read.size(), base);
    k.ins.assign(read.size(), ins);
    k.del.assign(read.size(), del);
    k.gcp.assign(read.size(), gcp);
    return k;
}

class EngineConformance : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(EngineConformance, AgreesWithLongDoubleReference)
{
    const std::string name = GetParam();
    // Small shapes hit every group/remainder split; large ones are realistic.
    auto cases = randomCases(17, 150, 40, 40);
    auto big = randomCases(99, 12, 160, 320);
    cases.insert(cases.end(), big.begin(), big.end());
    cases.push_back(simpleCase("A", "A"));
    cases.push_back(simpleCase("A", "C"));
    cases.push_back(simpleCase("ACGTACGTA", "A"));
    cases.push_back(simpleCase("N", "ACGT"));
    cases.push_back(simpleCase("ACGTNNACGTAC", "ACGTTTACGTAC"));
    cases.push_back(simpleCase("nCGT", "ACGT"));
    cases.push_back(simpleCase("ACGTACGTACGTA", "ACGTACGTACGTA"));

    auto e = make(name);
    ASSERT_NE(e, nullptr);
    int n = 0;
    for (const Case& k : cases) {
        const long double ref = referenceLog10(k);
        if (isFloat(name) && ref < -50)
            continue;  // the driver rescores these in double
        // Capacities larger than the case, as the driver uses them.
        e->initialize(int(k.read.size()) + 3, int(k.hap.size()) + 5, 0);
        load(*e, k);
        const double v = score(*e, k, k.hap);
        ASSERT_NEAR(v, double(ref), tolerance(name, double(ref)))
            << name << " read " << std::string(k.read.begin(), k.read.end()) << " hap " << k.hap;
        ++n;
    }
    EXPECT_GT(n, 100);
}

TEST_P(EngineConformance, ReusesColumnsAcrossHaplotypes)
{
    const std::string name = GetParam();
    auto cases = randomCases(5, 40, 60, 80);
    std::mt19937 rng(3);
    for (const Case& k : cases) {
        const int L = int(k.hap.size());
        // B differs from A near one end or in the middle; C is A twice over.
        std::string A = k.hap, B = k.hap;
        B[rng() % L] = B[rng() % L] == 'A' ? 'C' : 'A';
        if (L > 4 && rng() % 2)
            B.insert(B.begin() + L / 2, 'G');
        const double fa = scoreFresh(name, Case{k.read, A, k.base, k.ins, k.del, k.gcp}, L + 1);
        const double fb = scoreFresh(name, Case{k.read, B, k.base, k.ins, k.del, k.gcp}, L + 1);

        auto e = make(name);
        e->initialize(int(k.read.size()), L + 1, 0);
        load(*e, k);
        const double a1 = score(*e, k, A);
        const double b1 = score(*e, k, B);
        const double a2 = score(*e, k, A);
        const double a3 = score(*e, k, A);  // nothing new to compute
        const auto sp = e->lastSplit();
        EXPECT_GE(sp.p + sp.s, L);
        EXPECT_EQ(a3, a2);
        const double tol = (isFloat(name) ? 1e-5 : 1e-11) * std::max(1.0, std::fabs(fa));
        if (fa > -50 || !isFloat(name)) {
            EXPECT_NEAR(a1, fa, tol);
            EXPECT_NEAR(b1, fb, tol);
            EXPECT_NEAR(a2, fa, tol);
        }

        // Position 0 forgets the haplotype: an even split again.
        load(*e, k);
        score(*e, k, A);
        EXPECT_EQ(e->lastSplit().p, 0);
        EXPECT_EQ(e->lastSplit().s, 0);
        EXPECT_EQ(e->lastSplit().F, (L + 1) / 2);
        EXPECT_EQ(e->lastSplit().B, L - (L + 1) / 2);
    }
}

TEST_P(EngineConformance, CapacityDoesNotChangeTheResult)
{
    const std::string name = GetParam();
    for (const Case& k : randomCases(11, 20, 50, 60)) {
        const double a = scoreFresh(name, k, int(k.hap.size()));
        const double b = scoreFresh(name, k, int(k.hap.size()) * 3 + 7);
        if (isFloat(name) && a < -50)
            continue;
        EXPECT_NEAR(a, b, isFloat(name) ? 1e-4 : 1e-11 * std::max(1.0, std::fabs(a)));
    }
}

TEST_P(EngineConformance, TraceStartsWithXAtColumnZeroAndEndsWithSum)
{
    const std::string name = GetParam();
    const Case k = simpleCase("ACGTTGCA", "ACGTAGCATT");
    auto e = make(name);
    e->initialize(8, 10, 0);
    load(*e, k);
    ::testing::internal::CaptureStderr();
    e->computeLikelihood(8, k.read.data(), 10, reinterpret_cast<const uint8_t*>(k.hap.data()), 1);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("fx[8,0] = 0.000000\nfm[8,1] = ", 0), 0u) << out;
    const auto last = out.rfind("sum = ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(out.find('\n', last), out.size() - 1);
    // F = 5: five fx/fm pairs, seven fm/bm and fy/by pairs, five by lines.
    EXPECT_NE(out.find("fm[7,5] = "), std::string::npos);
    EXPECT_NE(out.find("by[8,5] = "), std::string::npos);
    EXPECT_EQ(out.find("by[8,6] = "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AllEngines, EngineConformance, ::testing::ValuesIn(runnableEngines()),
                         [](const auto& info) { return info.param; });

// Vector engines compute forward cells exactly like their base engine; when
// every cell falls outside a full group the whole result is identical.
TEST(PairHMMVectorEngines, MatchBaseEngineExactlyWhenNoGroupFills)
{
    const auto runnable = runnableEngines();
    struct Row {
        const char* vec;
        const char* base;
        bool readMajor;
        int W;
    };
    const Row rows[] = {
        {"frhsse", "frh", true, 4},  {"drhsse", "drh", true, 2},  {"fhrsse", "fhr", false, 4},
        {"dhrsse", "dhr", false, 2}, {"frhavx", "frh", true, 8},  {"drhavx", "drh", true, 4},
        {"fhravx", "fhr", false, 8}, {"dhravx", "dhr", false, 4},
    };
    for (const Row& r : rows) {
        if (std::find(runnable.begin(), runnable.end(), r.vec) == runnable.end())
            continue;
        for (Case k : randomCases(23, 60, 30, 30)) {
            if (r.readMajor && int(k.hap.size()) >= 2 * r.W)
                k.hap.resize(2 * r.W - 1);
            if (!r.readMajor && int(k.read.size()) > r.W) {
                k.read.resize(r.W);
                k.base.resize(r.W);
                k.ins.resize(r.W);
                k.del.resize(r.W);
                k.gcp.resize(r.W);
            }
            EXPECT_EQ(scoreFresh(r.vec, k), scoreFresh(r.base, k)) << r.vec;
        }
    }
}

TEST(PairHMMVectorEngines, RestoreTheFloatingPointMode)
{
    const auto runnable = runnableEngines();
    const unsigned saved = _mm_getcsr();
    const Case k = randomCases(1, 1, 150, 300)[0];
    for (unsigned mode : {saved & ~0x8040u, saved | 0x0040u}) {  // DAZ off, DAZ on
        for (const auto& name : runnable) {
            _mm_setcsr(mode);
            scoreFresh(name, k);
            EXPECT_EQ(_mm_getcsr() & ~0x3fu, mode & ~0x3fu) << name;  // status flags may rise
        }
    }
    _mm_setcsr(saved);
}

TEST(PairHMMEngineBasics, EmissionRulesForN)
{
    // One base against one base has a single alignment, so the emission shows
    // directly: "N" on either side matches, lower-case "n" is an ordinary base.
    for (const char* name : {"drh", "dhr", "frh", "fhr"}) {
        const double match = scoreFresh(name, simpleCase("A", "A"));
        const double mismatch = scoreFresh(name, simpleCase("C", "A"));
        EXPECT_EQ(scoreFresh(name, simpleCase("N", "A")), match);
        EXPECT_EQ(scoreFresh(name, simpleCase("A", "N")), match);
        EXPECT_EQ(scoreFresh(name, simpleCase("N", "N")), match);
        EXPECT_EQ(scoreFresh(name, simpleCase("n", "A")), mismatch);
        EXPECT_EQ(scoreFresh(name, simpleCase("n", "n")), match);
        EXPECT_LT(mismatch, match - 2);
    }
}

TEST(PairHMMEngineBasics, OneBaseReadAndHaplotype)
{
    for (const char* name : {"drh", "dhr", "frh", "fhr"}) {
        const Case k = simpleCase("A", "CAG");
        EXPECT_NEAR(scoreFresh(name, k), double(referenceLog10(k)), 1e-5) << name;
        const Case one = simpleCase("ACG", "A");
        auto e = make(name);
        e->initialize(3, 1, 0);
        load(*e, one);
        const double v = score(*e, one, one.hap);
        EXPECT_EQ(e->lastSplit().F, 1);
        EXPECT_EQ(e->lastSplit().B, 0);
        EXPECT_NEAR(v, double(referenceLog10(one)), 1e-5) << name;
    }
}

TEST(PairHMMEngineBasics, ScalingConstants)
{
    EXPECT_EQ(EngineRH<double>::scaleFactor, std::ldexp(1.0, 120));
    EXPECT_EQ(EngineHR<float>::scaleFactor, std::ldexp(1.0f, 120));
    EXPECT_NEAR(EngineRH<double>::log10ScaleFactor, 36.12359947967774, 1e-14);
    EXPECT_EQ(double(EngineHR<float>::log10ScaleFactor), 36.123600006103516);
    EXPECT_EQ(EngineRH<float>::log10ScaleFactor, EngineHR<float>::log10ScaleFactor);
}

TEST(PairHMMEngineBasics, BothLayoutsTraceTheSameLines)
{
    // Same operations per cell in both layouts, so the same values print.
    for (const auto& pair : {std::make_pair("drh", "dhr"), std::make_pair("frh", "fhr")}) {
        for (const Case& k : randomCases(31, 5, 12, 15)) {
            std::string out[2];
            const char* names[2] = {pair.first, pair.second};
            for (int n = 0; n < 2; ++n) {
                auto e = make(names[n]);
                e->initialize(int(k.read.size()), int(k.hap.size()), 0);
                load(*e, k);
                ::testing::internal::CaptureStderr();
                e->computeLikelihood(int(k.read.size()), k.read.data(), int(k.hap.size()),
                                     reinterpret_cast<const uint8_t*>(k.hap.data()), 1);
                out[n] = ::testing::internal::GetCapturedStderr();
            }
            EXPECT_EQ(out[0], out[1]);
        }
    }
}
