// Every engine against the others and against a textbook affine-gap
// dynamic programme, on random and adversarial pairs.

#include "algo/align/sw/SWEngines.h"
#include "algo/align/sw/SmithWaterman.h"

#include "sw_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

using namespace SMITHWATERMAN;
using swtest::Outcome;

namespace {

struct Pair {
    std::string ref, alt;
};

std::string randomSeq(std::mt19937& rng, int len, const char* letters = "ACGT")
{
    const int k = int(std::char_traits<char>::length(letters));
    std::string s(size_t(len), 'A');
    for (char& c : s) c = letters[rng() % k];
    return s;
}

// A copy with substitutions, insertions and deletions.
std::string mutate(std::mt19937& rng, const std::string& s, int edits)
{
    std::string t = s;
    for (int e = 0; e < edits; ++e) {
        const size_t pos = t.empty() ? 0 : rng() % (t.size() + 1);
        switch (rng() % 3) {
        case 0:
            if (pos < t.size()) t[pos] = "ACGT"[rng() % 4];
            break;
        case 1:
            t.insert(pos, randomSeq(rng, 1 + int(rng() % 4)));
            break;
        default:
            if (pos < t.size()) t.erase(pos, 1 + rng() % 4);
        }
    }
    if (t.empty()) t = "A";
    return t;
}

std::vector<Pair> makePairs()
{
    std::mt19937 rng(20261214);
    std::vector<Pair> pairs;
    // Inner lengths around every lane boundary, against several outer lengths.
    const int lengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 47, 48, 49};
    for (int a : lengths)
        for (int b : {1, 5, 8, 9, 16, 30}) {
            pairs.push_back({randomSeq(rng, b), randomSeq(rng, a)});
            pairs.push_back({randomSeq(rng, a), randomSeq(rng, b)});
            const std::string base = randomSeq(rng, std::max(a, b));
            pairs.push_back({base, mutate(rng, base.substr(0, size_t(a)), 2)});
            pairs.push_back({mutate(rng, base.substr(0, size_t(a)), 2), base});
        }
    // Homopolymers and short tandem repeats, where gaps can slide.
    const char* units[] = {"A", "AC", "ACG", "AAC", "ACGT", "AT"};
    for (const char* u : units)
        for (int reps : {1, 3, 8, 17}) {
            std::string r;
            for (int k = 0; k < reps; ++k) r += u;
            std::string flank1 = randomSeq(rng, 4), flank2 = randomSeq(rng, 5);
            std::string ref = flank1 + r + flank2;
            pairs.push_back({ref, flank1 + r + u + flank2});
            pairs.push_back({ref, flank1 + r.substr(std::string(u).size()) + flank2});
            pairs.push_back({ref, r});
            pairs.push_back({r, ref});
            pairs.push_back({r + r, r + "G" + r});
        }
    // Random related and unrelated pairs, with N.
    for (int k = 0; k < 500; ++k) {
        const int n = 1 + int(rng() % 60);
        std::string ref = randomSeq(rng, n, k % 5 == 0 ? "ACGTN" : "ACGT");
        std::string alt = (k % 3 == 0) ? randomSeq(rng, 1 + int(rng() % 60)) : mutate(rng, ref, 1 + int(rng() % 5));
        if (k % 4 == 1) alt = alt.substr(rng() % alt.size());
        pairs.push_back({ref, alt});
    }
    return pairs;
}

struct Scoring {
    const char* name;
    Parameters param;
};

std::vector<Scoring> scorings()
{
    std::vector<Scoring> s;
    s.push_back({"assembly", Parameters(200, -150, -260, -11)});
    s.push_back({"unit", Parameters(1, -1, -1, -1)}); // opening ties extending everywhere
    s.push_back({"bwa-like", Parameters(1, -4, -6, -1)});
    s.push_back({"flat", Parameters(2, -3, -5, -5)});
    return s;
}

TEST(SWConformance, EnginesAgreeWithEachOtherAndTheTextbook)
{
    const auto pairs = makePairs();
    const auto names = swtest::engineNames();
    std::vector<std::unique_ptr<SWEngine>> engines;
    for (const auto& n : names) engines.push_back(makeEngine(n));
    int compared = 0;
    for (const Scoring& sc : scorings())
        for (int strategy = 0; strategy <= 4; ++strategy)
            for (const Pair& pr : pairs) {
                std::vector<Outcome> got;
                for (auto& e : engines) got.push_back(swtest::run(*e, pr.ref, pr.alt, sc.param, strategy));
                const Outcome& orig = got[0];
                const int want = swtest::textbookScore(pr.ref, pr.alt, sc.param, strategy);
                const auto where = [&] {
                    return std::string(sc.name) + " strategy " + std::to_string(strategy) + " ref " + pr.ref +
                           " alt " + pr.alt;
                };
                ASSERT_EQ(orig.score, want) << where();
                for (size_t k = 1; k < names.size(); ++k) {
                    const Outcome& o = got[k];
                    EXPECT_EQ(o.score, want) << names[k] << " " << where();
                    // Vector engines equal the scalar engine of their layout, always.
                    if (names[k].find("-ra") != std::string::npos && names[k] != "base-ra") {
                        EXPECT_EQ(o, got[1]) << names[k] << " " << where();
                    }
                    if (names[k].find("-ar") != std::string::npos && names[k] != "base-ar") {
                        EXPECT_EQ(o, got[2]) << names[k] << " " << where();
                    }
                    // The row engines equal the reference engine whenever the
                    // end scores above 0 (at 0 RA does not consider cell (n, 0)).
                    if (orig.score > 0 || strategy == 1 || strategy == 2) {
                        EXPECT_EQ(o, orig) << names[k] << " " << where();
                    }
                    // The CIGAR always spells both sequences out.
                    const Cigar c(o.cigar);
                    EXPECT_EQ(c.getReadLength(), pr.alt.size()) << names[k] << " " << o << " " << where();
                }
                if (::testing::Test::HasFailure()) return;
                ++compared;
            }
    EXPECT_GT(compared, 10000);
}

TEST(SWConformance, SubstitutionMatrix)
{
    // A symmetric matrix over "ACGTZ": the layouts read it transposed, so
    // symmetric scores keep every engine equal.
    static const int32_t w[36] = {
        5, -4, -2, -4, -4, -1,  //
        -4, 5, -4, -2, -4, -1,  //
        -2, -4, 5, -4, -4, -1,  //
        -4, -2, -4, 5, -4, -1,  //
        -4, -4, -4, -4, 3, -1,  //
        -1, -1, -1, -1, -1, -1, //
    };
    Parameters p(0, 0, -7, -2);
    p.w_matrix = w;
    p.setAlphabet("ACGTZ");
    std::mt19937 rng(7);
    const auto names = swtest::engineNames();
    for (int k = 0; k < 200; ++k) {
        const std::string ref = randomSeq(rng, 1 + int(rng() % 30), "ACGTZN");
        const std::string alt = mutate(rng, ref, 3);
        for (int strategy = 0; strategy <= 4; ++strategy) {
            const int want = swtest::textbookScore(ref, alt, p, strategy);
            auto orig = makeEngine("orig");
            const Outcome o = swtest::run(*orig, ref, alt, p, strategy);
            ASSERT_EQ(o.score, want) << ref << " " << alt;
            for (const auto& n : names) {
                auto e = makeEngine(n);
                const Outcome g = swtest::run(*e, ref, alt, p, strategy);
                if (o.score > 0 || strategy == 1 || strategy == 2) {
                    ASSERT_EQ(g, o) << n << " strategy " << strategy << " " << ref << " " << alt;
                }
            }
        }
    }
}

TEST(SWConformance, ParametersBeyondTheVectorLimitsStayExact)
{
    // Scores beyond 16-bit lanes, and gap opening cheaper than extending:
    // the vector engines still return what their scalar layout returns.
    const Parameters sets[] = {Parameters(20000, -20000, -30000, -1000), Parameters(2, -3, -1, -4),
                               Parameters(5, -4, -8, 2)};
    std::mt19937 rng(17);
    const auto names = swtest::engineNames();
    for (const Parameters& p : sets)
        for (int k = 0; k < 60; ++k) {
            const std::string ref = randomSeq(rng, 1 + int(rng() % 40));
            const std::string alt = mutate(rng, ref, 4);
            for (int strategy = 0; strategy <= 4; ++strategy) {
                auto ra = makeEngine("base-ra"), ar = makeEngine("base-ar");
                const Outcome wantRa = swtest::run(*ra, ref, alt, p, strategy);
                const Outcome wantAr = swtest::run(*ar, ref, alt, p, strategy);
                if (p.extend <= 0) {
                    EXPECT_EQ(wantRa.score, swtest::textbookScore(ref, alt, p, strategy));
                }
                for (const auto& n : names) {
                    if (n == "orig") continue;
                    auto e = makeEngine(n);
                    const bool isRa = n.find("-ra") != std::string::npos;
                    ASSERT_EQ(swtest::run(*e, ref, alt, p, strategy), isRa ? wantRa : wantAr)
                        << n << " strategy " << strategy << " " << ref << " " << alt;
                }
            }
        }
}

TEST(SWConformance, CaseOfLettersFollowsTheLayout)
{
    // Without a matrix the outer sequence goes through the letter table
    // (lower case counts as upper case) while inner bytes compare as they
    // are: RA forgives a lower-case reference base, AR a lower-case
    // alternate base, the reference engine neither.
    const Parameters p = swtest::assemblyParams();
    auto orig = makeEngine("orig"), ra = makeEngine("base-ra"), ar = makeEngine("base-ar");
    EXPECT_EQ(swtest::run(*ra, "ACGtACGT", "ACGTACGT", p, 1).score, 1600);
    EXPECT_EQ(swtest::run(*ar, "ACGtACGT", "ACGTACGT", p, 1).score, 1250);
    EXPECT_EQ(swtest::run(*ar, "ACGTACGT", "ACGtACGT", p, 1).score, 1600);
    EXPECT_EQ(swtest::run(*orig, "ACGTACGT", "ACGtACGT", p, 1).score, 1250);
}

TEST(SWConformance, LongSequencesAcrossManyBlocks)
{
    // Haplotype-sized inputs exercise the block bases over many rows.
    std::mt19937 rng(99);
    const Parameters p = swtest::assemblyParams();
    const auto names = swtest::engineNames();
    for (int k = 0; k < 6; ++k) {
        const std::string ref = randomSeq(rng, 300 + int(rng() % 200));
        const std::string alt = mutate(rng, ref.substr(rng() % 50, 250), 6);
        for (int strategy = 0; strategy <= 4; ++strategy) {
            auto orig = makeEngine("orig");
            const Outcome o = swtest::run(*orig, ref, alt, p, strategy);
            for (const auto& n : names) {
                auto e = makeEngine(n);
                EXPECT_EQ(swtest::run(*e, ref, alt, p, strategy), o) << n << " strategy " << strategy;
                EXPECT_EQ(swtest::run(*e, alt, ref, p, strategy), swtest::run(*orig, alt, ref, p, strategy))
                    << n << " strategy " << strategy;
            }
        }
    }
}

} // namespace

namespace {

TEST(SWConformance, TextAgainstItselfIsOneMatchRun)
{
    // Texts of A, C, G, T and N score a match in every cell of the diagonal
    // on every engine, so it is the one best alignment: callers may take it
    // without a fill.
    std::mt19937 rng(100);
    const Parameters p(1, -4, -6, -1);
    for (const auto& n : swtest::engineNames()) {
        auto e = makeEngine(n);
        for (int len : {1, 2, 15, 16, 17, 100, 1000, 2500}) {
            const std::string s = randomSeq(rng, len, "ACGTN");
            for (int strategy : {int(ClipOverhangs), int(IndelOverhangs)}) {
                const Outcome o = swtest::run(*e, s, s, p, strategy);
                EXPECT_EQ(o.cigar, std::to_string(len) + "M") << n << " " << len << " " << strategy;
                EXPECT_EQ(o.offset, 0) << n << " " << len << " " << strategy;
                EXPECT_EQ(o.score, len) << n << " " << len << " " << strategy;
            }
        }
    }
}

} // namespace
