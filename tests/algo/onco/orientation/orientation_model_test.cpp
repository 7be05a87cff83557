// The read-orientation model: its fixed tables, the beta-binomial record,
// the state posteriors (against scipy, data/state_posteriors.py) and the
// prior table's reader and writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/orientation/OrientationContexts.h"
#include "base/Error.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using StateVector = OrientationBiasModel::StateVector;

constexpr double kLog10E = 0.4342944819032518;

// ---- context tables ----

TEST(OrientationContexts, TablesInTheirOrder)
{
    // The tables run in base order A, C, G, T with the last base changing fastest, so a context's
    // index is 16 times its first base plus 4 times its middle base plus its last. ACA is 0 + 4 +
    // 0 = 4. The tests below rely on this order when they slice the table by index.
    const auto& all = allContexts();
    ASSERT_EQ(all.size(), 64u);
    EXPECT_EQ(all.front(), "AAA");
    EXPECT_EQ(all[1], "AAC");
    EXPECT_EQ(all[4], "ACA");
    EXPECT_EQ(all.back(), "TTT");
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

    // One context of each reverse-complement pair, the one that sorts first, which leaves 32 of
    // the 64. The list is written out by hand so that it doesn't depend on the functions under
    // test.
    const std::vector<std::string> canonical = {"AAA", "AAC", "AAG", "AAT", "ACA", "ACC", "ACG", "ACT",
                                                "AGA", "AGC", "AGG", "ATA", "ATC", "ATG", "CAA", "CAC",
                                                "CAG", "CCA", "CCC", "CCG", "CGA", "CGC", "CTA", "CTC",
                                                "GAA", "GAC", "GCA", "GCC", "GGA", "GTA", "TAA", "TCA"};
    EXPECT_EQ(canonicalContexts(), canonical);
    ASSERT_EQ(canonicalContext().size(), 64u);
    for (const std::string& c : all) {
        const std::string rc = reverseComplement(c);
        // A context of three bases can't be its own reverse complement, because the middle base
        // would have to pair with itself. That is why the 64 contexts split into exactly 32 pairs.
        EXPECT_NE(c, rc);
        EXPECT_EQ(canonicalContext().at(c), std::min(c, rc)) << c;
    }
    EXPECT_EQ(canonicalContext().at("TTT"), "AAA");
    EXPECT_EQ(canonicalContext().at("TGA"), "TCA");

    // Each context has six keys: three alt bases, the middle base being left out, times two
    // orientations, with F1R2 before F2R1. That gives 64 * 6 = 384 keys, and AAC starts at index
    // 6. The canonical half has 32 * 6 = 192, ending with TCA, whose last alt base is T.
    ASSERT_EQ(altKeys().size(), 384u);
    EXPECT_EQ(altKeys()[0], "AAA_C_F1R2");
    EXPECT_EQ(altKeys()[1], "AAA_C_F2R1");
    EXPECT_EQ(altKeys()[5], "AAA_T_F2R1");
    EXPECT_EQ(altKeys()[6], "AAC_C_F1R2");
    EXPECT_EQ(altKeys().back(), "TTT_G_F2R1");
    ASSERT_EQ(canonicalAltKeys().size(), 192u);
    EXPECT_EQ(canonicalAltKeys().back(), "TCA_T_F2R1");
}

TEST(OrientationContexts, BaseIndexAndComplement)
{
    // Both cases of a letter share an index, and the complement comes back in upper case. D has an
    // index of its own but complements to N. A character without an index is returned unchanged,
    // even the null character.
    const struct {
        char base;
        int index;
        char complement;
    } cases[] = {{'A', 0, 'T'}, {'a', 0, 'T'}, {'C', 1, 'G'}, {'c', 1, 'G'}, {'G', 2, 'C'}, {'g', 2, 'C'},
                 {'T', 3, 'A'}, {'t', 3, 'A'}, {'N', 4, 'N'}, {'n', 4, 'N'}, {'D', 5, 'N'}, {'d', 5, 'N'},
                 {'X', kNoBase, 'X'}, {'\0', kNoBase, '\0'}, {'*', kNoBase, '*'}};
    for (const auto& c : cases) {
        // The character is printed as an integer because one of the cases is the null character,
        // which wouldn't show in a failure message.
        EXPECT_EQ(baseIndexOf(c.base), c.index) << int(c.base);
        EXPECT_EQ(complementBase(c.base), c.complement) << int(c.base);
    }
    EXPECT_EQ(reverseComplement("ACGTN"), "NACGT");
    EXPECT_EQ(reverseComplement("AAG"), "CTT");
}

TEST(OrientationModel, StatesOfABase)
{
    // F1R2 states are the base index 0 to 3 and F2R1 states the same index plus 4. Any other
    // character gives 13, which lies past the twelve states 0 to 11. Unlike baseIndexOf, these
    // functions don't accept lower case: 'a' gives 13 here.
    const struct {
        char base;
        int f1r2;
        int f2r1;
    } cases[] = {{'A', 0, 4}, {'C', 1, 5}, {'G', 2, 6}, {'T', 3, 7}, {'N', 13, 13}, {'a', 13, 13}, {'D', 13, 13}};
    for (const auto& c : cases) {
        EXPECT_EQ(OrientationBiasModel::f1r2State(c.base), c.f1r2) << c.base;
        EXPECT_EQ(OrientationBiasModel::f2r1State(c.base), c.f2r1) << c.base;
    }
}

// ---- beta-binomial ----

TEST(BetaBinomial, LogProbability)
{
    const BetaBinomial flat(1, 1);
    // With both shapes 1 the success fraction is uniform, so each of the 11 possible counts for n
    // = 10 has probability 1/11.
    EXPECT_NEAR(flat.logProbability(10, 3), std::log(1.0 / 11), 1e-13);
    const BetaBinomial b(2, 5);
    // logBeta is the natural log of the beta function of the two shapes: for 2 and 5 it is ln(1! *
    // 4! / 6!) = ln(1/30).
    EXPECT_NEAR(b.logBeta, std::lgamma(2.0) + std::lgamma(5.0) - std::lgamma(7.0), 1e-15);
    // P(k | n) sums to 1 over k.
    double sum = 0;
    for (int k = 0; k <= 30; ++k) sum += std::exp(b.logProbability(30, k));
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // A count above n or a negative n answers NaN rather than throwing, so a caller has to keep
    // its counts in range or test the result.
    EXPECT_TRUE(std::isnan(b.logProbability(3, 4)));
    EXPECT_TRUE(std::isnan(b.logProbability(-1, 0)));
}

TEST(BetaBinomial, TableGivesTheComputedValues)
{
    // Inside the table the lookups equal the computed terms bit for bit;
    // outside it (and for k > n or negatives) the computed form answers.
    const double shapes[][2] = {{1, 1}, {1, 9}, {3, 10000}, {10000, 3}, {0.37, 21.5}};
    for (const auto& sh : shapes) {
        // The third argument asks for a lookup table. The loop runs n to 70, past the 64 given
        // here, and k from -1 to n + 1, so it crosses each edge of the table as well as the
        // invalid counts.
        const BetaBinomial plain(sh[0], sh[1]), tabled(sh[0], sh[1], 64);
        for (int n = -1; n <= 70; ++n)
            for (int k = -1; k <= n + 1; ++k) {
                const double a = plain.logProbability(n, k), b = tabled.logProbability(n, k);
                // NaN never equals itself, so the invalid counts need their own check; EXPECT_EQ
                // would fail on two matching NaNs.
                if (std::isnan(a))
                    EXPECT_TRUE(std::isnan(b)) << n << " " << k;
                else
                    EXPECT_EQ(a, b) << sh[0] << "," << sh[1] << " " << n << " " << k;
            }
        // A copy shares the table.
        const BetaBinomial copy = tabled;
        EXPECT_EQ(copy.logProbability(40, 7), plain.logProbability(40, 7));
    }
}

TEST(OrientationModel, Distributions)
{
    OrientationBiasModel m;
    m.initDistributions();
    // Shapes in state order: eight artifact states, then hom_ref, germline_het, somatic_het and
    // hom_var. The mean alt fraction is alpha / (alpha + beta): 0.1 for an artifact, about 0.0003
    // for hom_ref, 0.5 for germline_het, 2/7 for somatic_het and about 0.9997 for hom_var.
    const double alt[12][2] = {{1, 9}, {1, 9}, {1, 9}, {1, 9}, {1, 9}, {1, 9}, {1, 9}, {1, 9},
                               {3, 10000}, {5, 5}, {2, 5}, {10000, 3}};
    // The share of alt reads in F1R2 is what separates the artifact states: a mean of 100/101 for
    // states 0 to 3, 1/101 for states 4 to 7, and 0.5 for the genotypes, which favour neither
    // orientation.
    const double f1r2[12][2] = {{100, 1}, {100, 1}, {100, 1}, {100, 1}, {1, 100}, {1, 100},
                                {1, 100}, {1, 100}, {10, 10}, {10, 10}, {10, 10}, {10, 10}};
    ASSERT_EQ(m.altFraction.size(), 12u);
    ASSERT_EQ(m.f1r2Fraction.size(), 12u);
    for (size_t s = 0; s < 12; ++s) {
        EXPECT_EQ(m.altFraction[s].alpha, alt[s][0]) << s;
        EXPECT_EQ(m.altFraction[s].beta, alt[s][1]) << s;
        EXPECT_EQ(m.f1r2Fraction[s].alpha, f1r2[s][0]) << s;
        EXPECT_EQ(m.f1r2Fraction[s].beta, f1r2[s][1]) << s;
    }
    // A second call changes nothing.
    m.initDistributions();
    EXPECT_EQ(m.altFraction.size(), 12u);
    EXPECT_EQ(m.f1r2Fraction.size(), 12u);
}

TEST(OrientationModel, InitPriors)
{
    OrientationBiasModel m;
    // initPriors works from the contexts list, so the list has to be filled first.
    m.contexts = {"AGA", "TCT"};
    m.initPriors();
    ASSERT_EQ(m.priors.size(), 2u);
    const StateVector& p = m.priors.at("AGA");
    const StateVector& l = m.logPriors.at("AGA");
    double sum = 0;
    for (size_t s = 0; s < 12; ++s) {
        // The middle base of AGA is G, index 2, so its artifact states are 2 and 2 + 4 = 6. A base
        // can't be an artifact of itself, so these two get prior 0 and the other ten share the
        // total at 0.1 each.
        const bool ref = s == 2 || s == 6; // G
        EXPECT_EQ(p[s], ref ? 0.0 : 0.1) << s;
        // Here the log of a zero prior is the finite value -1000000. Priors read from a table get
        // -infinity instead, as WrittenTableReadsBack checks.
        EXPECT_EQ(l[s], ref ? -1000000.0 : std::log(0.1)) << s;
        sum += p[s];
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
    // The middle base of TCT is C, index 1, so the states left at zero are 1 and 5.
    EXPECT_EQ(m.pseudoCountPriors.at("TCT")[1], 0.0);
    EXPECT_EQ(m.pseudoCountPriors.at("TCT")[5], 0.0);
    EXPECT_EQ(m.logPriors.at("TCT")[0], std::log(0.1));
}

// ---- state posteriors ----

OrientationBiasModel modelWith(const std::string& context, const StateVector& priors)
{
    // Scoring needs both steps: initDistributions supplies the beta-binomial shapes and setPriors
    // the priors of the one context. Every other context stays unknown to this model.
    OrientationBiasModel m;
    m.initDistributions();
    m.setPriors(context, priors);
    return m;
}

StateVector evenPriors()
{
    // All twelve states get the same weight, including the two for the reference base that
    // initPriors would set to zero. A zero posterior in the tests below therefore doesn't come
    // from the prior.
    StateVector p;
    p.fill(1.0 / 12);
    return p;
}

TEST(StatePosteriors, AgainstScipy)
{
    std::ifstream in(std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/orientation/data/state_posteriors.tsv");
    ASSERT_TRUE(in);
    std::string line;
    std::getline(in, line); // column names
    int rows = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string context;
        char alt = 0;
        int m = 0, x = 0, n = 0, exclude = 0;
        // Each row holds six inputs, then twelve priors, then twelve expected posteriors,
        // separated by whitespace.
        f >> context >> alt >> m >> x >> n >> exclude;
        StateVector priors;
        StateVector expected;
        for (double& v : priors) f >> v;
        for (double& v : expected) f >> v;
        // A failed extraction leaves the stream failed, so this single check after the last field
        // covers all 30 of them.
        ASSERT_FALSE(f.fail()) << line;
        const OrientationBiasModel model = modelWith(context, priors);
        const StateVector got = model.statePosteriors(context, alt, m, x, n, exclude != 0);
        // ln of a state's likelihood holds lgamma(n + alpha + beta), about
        // 86,000 for the genotype shapes of 10,000 at depth 500: its last
        // bit is a relative error of the posterior that no evaluation of the
        // formula avoids. The bound is 1e-12 unless that floor is larger
        // (for the state and for the states that make up the total).
        auto floor = [&](size_t s) {
            const BetaBinomial& a = model.altFraction[s];
            // The floor is four machine epsilons times the size of the largest log term. At depth
            // 500 with shapes 10000 and 3 that is about 86,700 * 8.9e-16 = 7.7e-11, well above
            // 1e-12.
            return std::abs(std::lgamma(n + a.alpha + a.beta)) * 4 * std::numeric_limits<double>::epsilon();
        };
        double normaliser = 0; // the states that make up the total
        // A state holding less than a millionth of the total can't move the sum noticeably, so its
        // rounding error is left out of the normaliser's.
        for (size_t s = 0; s < 12; ++s)
            if (expected[s] > 1e-6) normaliser = std::max(normaliser, floor(s));
        double sum = 0;
        for (size_t s = 0; s < 12; ++s) {
            const double tolerance = std::max(1e-12, floor(s) + normaliser);
            // The tolerance is relative to the expected value, so an expected posterior of exactly
            // 0 must be met exactly.
            EXPECT_LE(std::abs(got[s] - expected[s]), tolerance * std::abs(expected[s]))
                << "row " << rows + 1 << " state " << s << ": " << got[s] << " vs " << expected[s];
            sum += got[s];
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
        ++rows;
    }
    // A shortened or empty data file would otherwise pass, since the loop would just run fewer
    // times.
    EXPECT_EQ(rows, 40);
}

TEST(StatePosteriors, ReferenceOnlySiteHasNoArtifact)
{
    const OrientationBiasModel m = modelWith("ACA", evenPriors());
    // The alt base passed in is the reference base itself, with no alt reads in 50, so the
    // artifact states must be exactly 0 and not merely small.
    const StateVector p = m.statePosteriors("ACA", 'C', 0, 0, 50, false);
    double genotypes = 0;
    for (size_t s = 0; s < 8; ++s) EXPECT_EQ(p[s], 0.0) << s;
    for (size_t s = 8; s < 12; ++s) genotypes += p[s];
    EXPECT_NEAR(genotypes, 1.0, 1e-12);
    // Zero alt reads in 50 have a chance of about 0.985 under the hom_ref shapes, 0.0097 under
    // somatic_het and far less under the other two genotypes. With even priors that leaves hom_ref
    // at about 0.9902, just over this bound.
    EXPECT_GT(p[8], 0.99);
}

TEST(StatePosteriors, ExcludedHomRefAndOtherAltBases)
{
    const OrientationBiasModel m = modelWith("ACA", evenPriors());
    const StateVector p = m.statePosteriors("ACA", 'T', 0, 0, 50, true);
    // With no alt reads hom_ref would be the likeliest genotype, so a zero here can only come from
    // the exclusion flag.
    EXPECT_EQ(p[8], 0.0);
    double sum = 0;
    for (size_t s = 0; s < 12; ++s) sum += p[s];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // Only the two artifact states of the alt base are scored.
    for (size_t s : {0u, 1u, 2u, 4u, 5u, 6u}) EXPECT_EQ(p[s], 0.0) << s;
    // An alt base that is not A, C, G or T scores no artifact.
    for (char alt : {'N', 'a', '*'}) {
        // All ten alt reads are given as F1R2, the strongest pattern for an artifact, yet these
        // characters map to state 13 and so to none of the eight. Lower-case 'a' counts as such a
        // character.
        const StateVector q = m.statePosteriors("ACA", alt, 10, 10, 50, true);
        for (size_t s = 0; s < 8; ++s) EXPECT_EQ(q[s], 0.0) << alt << s;
    }
}

TEST(StatePosteriors, ZeroPriorWinsNothing)
{
    // Ten F1R2-only alt reads of T at a C site: f1r2_t is the likeliest state.
    const StateVector withPrior = modelWith("ACA", evenPriors()).statePosteriors("ACA", 'T', 10, 10, 50, true);
    EXPECT_GT(withPrior[3], 0.9);
    StateVector zero = evenPriors();
    zero[3] = 0;
    // The same reads gave this state more than 0.9 above, so only the zero prior can hold it at 0.
    const StateVector without = modelWith("ACA", zero).statePosteriors("ACA", 'T', 10, 10, 50, true);
    EXPECT_EQ(without[3], 0.0);
}

TEST(StatePosteriors, UnknownContext)
{
    const OrientationBiasModel m = modelWith("ACA", evenPriors());
    try {
        // ACG is a valid context that this model has no priors for. The lookup must throw rather
        // than score with made-up priors.
        m.statePosteriors("ACG", 'T', 1, 1, 10, true);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Un-recognized reference encountered.");
    }
    EXPECT_EQ(m.logPriors.size(), 1u); // nothing inserted
}

// ---- prior table ----

// Distinct priors for every canonical context, so that every column of
// every row tells where it came from.
OrientationBiasModel learnedModel()
{
    OrientationBiasModel m;
    int i = 0;
    for (const std::string& c : canonicalContexts()) {
        StateVector p;
        // The numerators run from 1 to 31 * 12 + 12 = 384, so the values stay within 0 to 0.375
        // and pass the reader's range check. They differ everywhere but don't sum to 1 in a row,
        // which the reader accepts.
        for (size_t s = 0; s < 12; ++s) p[s] = (i * 12 + static_cast<int>(s) + 1) / 1024.0;
        // Only the F1R2 state of the middle base is cleared. Its F2R1 partner keeps its value, so
        // swapping the two orientations by mistake would show up.
        p[static_cast<size_t>(baseIndexOf(c[1]))] = 0; // one zero per row: read back as -infinity
        m.setPriors(c, p);
        // Both counts depend on the position of the context, so a row with another context's
        // counts can't pass.
        m.totalSiteCounts[c] = 1000 + i;
        m.altSiteCounts[c] = i;
        ++i;
    }
    return m;
}

TEST(PriorTable, WrittenTableReadsBack)
{
    testutil::TempDir dir("pel_orientation_table");
    const std::string path = dir.file("priors.tsv");
    const OrientationBiasModel written = learnedModel();
    written.writePriorTable(path, "TUMOR", "OrientationBias");

    std::istringstream text(testutil::readFile(path));
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line, "#<METADATA>SAMPLE=TUMOR");
    std::getline(text, line);
    EXPECT_EQ(line, "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\t"
                    "germline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples");
    int rows = 0;
    while (std::getline(text, line)) {
        // The file holds all 64 contexts in table order although the model has priors for only the
        // 32 canonical ones; the writer derives the other rows.
        const std::string& c = allContexts()[static_cast<size_t>(rows)];
        EXPECT_THAT(line, StartsWith(c + "\t" + reverseComplement(c) + "\t")) << rows;
        // A row for a non-canonical context repeats the counts of its canonical partner.
        const std::string k = canonicalContext().at(c);
        EXPECT_THAT(line, testing::EndsWith('\t' + std::to_string(written.totalSiteCounts.at(k)) + "\t" +
                                            std::to_string(written.altSiteCounts.at(k))));
        ++rows;
    }
    EXPECT_EQ(rows, 64);

    // Reading into a fresh model makes sure that nothing is left over from the one that was
    // written.
    OrientationBiasModel read;
    read.readPriorTable(path, "TUMOR");
    ASSERT_EQ(read.priors.size(), 64u);
    ASSERT_EQ(read.logPriors.size(), 64u);
    // Equal to six significant digits, as the table prints them.
    auto near = [](double a, double b) { return std::abs(a - b) <= 5e-6 * std::abs(b); };
    for (const std::string& c : allContexts()) {
        const std::string& k = canonicalContext().at(c);
        const StateVector& p = written.priors.at(k);
        const StateVector& got = read.priors.at(c);
        for (size_t s = 0; s < 12; ++s) {
            size_t from = s;
            if (c != k && s < 8) {
                // f1r2_X holds f2r1 of X's complement and the other way round.
                const size_t complement = 3 - s % 4;
                from = s < 4 ? 4 + complement : complement;
            }
            // The tolerance is relative, so a prior written as 0 has to come back as exactly 0.
            EXPECT_TRUE(near(got[s], p[from])) << c << " state " << s << ": " << got[s] << " vs " << p[from];
            // The comparison is exact because the log is taken of the value as read, not of the
            // one the writer held.
            EXPECT_EQ(read.logPriors.at(c)[s], std::log(got[s]));
        }
    }
    EXPECT_EQ(read.priors.at("TTT")[0], read.priors.at("AAA")[7]); // f1r2_a of TTT is f2r1_t of AAA
    EXPECT_EQ(read.logPriors.at("AAA")[0], -INFINITY);
    // The counts and the learning state are no part of what is read.
    EXPECT_TRUE(read.totalSiteCounts.empty());
}

TEST(PriorTable, ReverseStrandSiteUsesItsRearrangedRow)
{
    testutil::TempDir dir("pel_orientation_table");
    const std::string path = dir.file("priors.tsv");
    OrientationBiasModel written = learnedModel();
    StateVector aaa = written.priors.at("AAA");
    // 0.25 prints without rounding, so the check after reading can ask for equality.
    aaa[7] = 0.25; // f2r1_t of AAA: f1r2_a of TTT
    written.setPriors("AAA", aaa);
    written.writePriorTable(path, "TUMOR", "OrientationBias");

    OrientationBiasModel read;
    read.readPriorTable(path, "TUMOR");
    // The table carries priors but no beta-binomial shapes, so a model filled from a file needs
    // this call before it can score.
    read.initDistributions();
    ASSERT_EQ(read.priors.at("TTT")[0], 0.25);
    // A TTT site with alt A in F1R2 scores exactly as with that prior set by hand.
    const OrientationBiasModel direct = modelWith("TTT", read.priors.at("TTT"));
    const StateVector got = read.statePosteriors("TTT", 'A', 12, 12, 60, true);
    // All twelve posteriors are compared bit for bit, which shows that a context read from the
    // file is scored in the same way as one set through setPriors.
    EXPECT_EQ(got, direct.statePosteriors("TTT", 'A', 12, 12, 60, true));
    EXPECT_GT(got[0], 0.5);
}

const std::string kHeader =
    "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\tgermline_het\t"
    "somatic_het\thom_var\tnum_examples\tnum_alt_examples\n";
// Twelve priors that sum to 1, with zeros for f1r2_c and f2r1_c as suits ACA. rowsOf repeats them
// for every context, and those tables still read, so the reader doesn't tie the zeros to the
// middle base.
const std::string kValues = "0.01\t0\t0.02\t0.03\t0.04\t0\t0.05\t0.06\t0.7\t0.04\t0.02\t0.03";
const std::string kRow = "ACA\tTGT\t" + kValues + "\t100\t7\n";

// Rows of the 64 contexts in table order from first (inclusive) to last
// (exclusive), each with the given value fields.
std::string rowsOf(size_t first = 0, size_t last = 64, const std::string& values = kValues + "\t100\t7")
{
    std::string out;
    for (size_t i = first; i < last; ++i)
        out += allContexts()[i] + "\t" + reverseComplement(allContexts()[i]) + "\t" + values + "\n";
    return out;
}

const std::string kMetaHead = "#<METADATA>SAMPLE=TUMOR\n" + kHeader;

// A case without an error must read and give the stated number of contexts; one with an error must
// fail. The defaults let an entry stop at the last field it needs.
struct ReadCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must differ between cases.
    const char* name;
    std::string text;
    size_t contexts = 0;     // when it reads
    const char* error = nullptr; // start of the message when it fails
    bool runtime = false;        // RuntimeError rather than InvalidArgument
    const char* after = "";      // what the message says after the path
};

class PriorTableRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PriorTableRead, AsTheRulesSay)
{
    const ReadCase& c = GetParam();
    testutil::TempDir dir("pel_orientation_read");
    const std::string path = dir.file("priors.tsv");
    testutil::writeFile(path, c.text);
    OrientationBiasModel m;
    // XXX is not a context of the table, so finding it after the read would mean that the old
    // priors were merged with the new ones instead of replaced.
    m.setPriors("XXX", evenPriors()); // replaced by any read
    if (!c.error) {
        m.readPriorTable(path, "TUMOR");
        EXPECT_EQ(m.priors.size(), c.contexts);
        EXPECT_EQ(m.logPriors.size(), c.contexts);
        EXPECT_EQ(m.priors.count("XXX"), 0u);
        return;
    }
    try {
        m.readPriorTable(path, "TUMOR");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_TRUE(c.runtime) << e.what();
        // The message is built as error, path, after and only its start is compared, so a case
        // with an empty after leaves the rest open. Both exception types are caught so that the
        // wrong one is reported as a mismatch.
        EXPECT_THAT(e.what(), StartsWith(std::string(c.error) + path + c.after));
    } catch (const InvalidArgument& e) {
        EXPECT_FALSE(c.runtime) << e.what();
        EXPECT_THAT(e.what(), StartsWith(std::string(c.error) + path + c.after));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PriorTableRead,
    ::testing::Values(
        ReadCase{"EveryContext", kMetaHead + rowsOf(), 64},
        ReadCase{"TwelveValuesWithoutCounts", kMetaHead + rowsOf(0, 64, kValues), 64},
        ReadCase{"ElevenValues",
                 kMetaHead + "ACA\tTGT\t0.01\t0\t0.02\t0.03\t0.04\t0\t0.05\t0.06\t0.7\t0.04\t0.02\n" + rowsOf(),
                 0, "Incomplete line in orientation bias prior table file ", false,
                 ": line 3 holds 11 of the 12 priors after its context and reverse complement"},
        ReadCase{"NoMetadataLine", kHeader + rowsOf(), 0, "Empty orientation bias prior table file ", true},
        ReadCase{"EmptyFile", "", 0, "Empty orientation bias prior table file ", true},
        ReadCase{"OtherSample", "#<METADATA>SAMPLE=NORMAL\n" + kHeader + rowsOf(), 0,
                 "Sample name in orientation bias prior table file ", false,
                 " does not match tumor sample name. Line 1 names \"NORMAL\", the tumor sample is \"TUMOR\""},
        ReadCase{"SampleWithCarriageReturn", "#<METADATA>SAMPLE=TUMOR\r\n" + kHeader + rowsOf(), 0,
                 "Sample name in orientation bias prior table file ", false,
                 " does not match tumor sample name. Line 1 names \"TUMOR\\r\", the tumor sample is \"TUMOR\""},
        ReadCase{"MetadataWithoutSample", "#<METADATA>made by hand\n" + kHeader + rowsOf(), 64},
        ReadCase{"LinesWithoutTabSkipped", kMetaHead + "\nnotes\n" + rowsOf(), 64},
        // A cut or doubled table names the first row it lacks or repeats.
        ReadCase{"OneRow", kMetaHead + kRow, 0, "Missing context AAA in orientation bias prior table file "},
        ReadCase{"CutToHalf", kMetaHead + rowsOf(0, 32), 0, "Missing context GAA in orientation bias prior table file "},
        ReadCase{"RowLeftOut", kMetaHead + rowsOf(0, 9) + rowsOf(10, 64), 0,
                 "Missing context AGC in orientation bias prior table file "},
        ReadCase{"ContextGivenTwice", kMetaHead + rowsOf(0, 5) + kRow + rowsOf(5, 64), 0,
                 "Repeated context ACA at line 8 of orientation bias prior table file "},
        ReadCase{"UnknownContext", kMetaHead + "ANA\tTNT\t" + kValues + "\n" + rowsOf(), 0,
                 "Unknown context ANA at line 3 of orientation bias prior table file "},
        ReadCase{"NotANumber", kMetaHead + "ACA\tTGT\t0.01\tx\t0.02\t0.03\t0.04\t0\t0.05\t0.06\t0.7\t0.04\t0.02\t0.03\n",
                 0, "Invalid value \"x\" at line 3 of orientation bias prior table file "},
        ReadCase{"NotAProbability",
                 kMetaHead + "ACA\tTGT\t0.01\t1.5\t0.02\t0.03\t0.04\t0\t0.05\t0.06\t0.7\t0.04\t0.02\t0.03\n",
                 0, "Invalid value \"1.5\" at line 3 of orientation bias prior table file "}),
    [](const auto& info) { return info.param.name; });

TEST(PriorTable, MissingFile)
{
    OrientationBiasModel m;
    const std::string path = "/nonexistent/priors.tsv";
    try {
        m.readPriorTable(path, "TUMOR");
        FAIL() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open orientation bias prior table file " + path + ", No such file or directory");
    }
}

TEST(PriorTable, WriteToAReadOnlyFolderLeavesNothing)
{
    testutil::TempDir dir("pel_orientation_write");
    const std::string sub = dir.file("ro");
    std::filesystem::create_directory(sub);
    namespace fs = std::filesystem;
    // Other users need to read and enter the parent folder; otherwise the child running as nobody
    // could be refused there instead of at the read-only folder the test is about.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const OrientationBiasModel m = learnedModel();
    // In a child, as nobody when run as root (root writes anywhere).
    auto write = [&] {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Exit code 4 keeps a failed switch apart from the results of the write
        // itself.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(4);
        try {
            m.writePriorTable(sub + "/priors.tsv", "TUMOR", "OrientationBias");
        } catch (const Exception& e) {
            std::fputs(e.what(), stderr);
            // _Exit runs no atexit handlers or static destructors and need not flush streams, so
            // the message is pushed out before the child ends.
            std::fflush(stderr);
            // Code 3 means the expected InvalidArgument, 5 some other Exception, and 0 below a
            // write that succeeded, so the exit code alone tells which way the child went.
            std::_Exit(dynamic_cast<const InvalidArgument*>(&e) ? 3 : 5);
        }
        std::_Exit(0);
    };
    // EXPECT_EXIT runs the call in a child process and matches its stderr against the pattern, so
    // the change of user never reaches the test process.
    EXPECT_EXIT(write(), ::testing::ExitedWithCode(3),
                "OrientationBias: cannot open file .*/ro/priors.tsv, Permission denied");
    // A partly written or temporary file would count as well, not just the table under its final
    // name.
    EXPECT_TRUE(fs::is_empty(sub));
    fs::permissions(sub, fs::perms::owner_all);
}

TEST(PriorTable, WriteToAMissingFolder)
{
    const std::string path = "/nonexistent/priors.tsv";
    try {
        learnedModel().writePriorTable(path, "TUMOR", "OrientationBias");
        FAIL() << "no error";
    } catch (const InvalidArgument& e) {
        // The system's reason after the comma is left open; only the path and the tool name are
        // fixed.
        EXPECT_THAT(e.what(), StartsWith("OrientationBias: cannot open file " + path + ", "));
    }
}

TEST(PriorTable, FullDiskKeepsTheEarlierTable)
{
    testutil::TempDir dir("pel_orientation_write");
    const std::string path = dir.file("priors.tsv");
    testutil::writeFile(path, "earlier table\n");
    const OrientationBiasModel m = learnedModel();
    // A file size limit makes the writes fail as a full disk does.
    auto writeLimited = [&] {
        // By default SIGXFSZ kills a process that writes past its file size limit. Once it is
        // ignored, the write fails with EFBIG and the writer can report the error.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        // 200 bytes are far too few for two header lines and 64 rows, so the write is bound to
        // fail. The limit is set inside the child, which leaves the test process free to write.
        limit.rlim_cur = limit.rlim_max = 200;
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            m.writePriorTable(path, "TUMOR", "OrientationBias");
        } catch (const RuntimeError& e) {
            std::fputs(e.what(), stderr);
            std::fflush(stderr);
            std::_Exit(3);
        }
        std::_Exit(0);
    };
    // The failure is expected to be reported when the file is closed, so the writer has to check
    // the close as well as the writes.
    EXPECT_EXIT(writeLimited(), ::testing::ExitedWithCode(3), "Failed to close file .*priors.tsv: File too large");
    // The earlier table must survive whole, so the new one can't be written straight over it; it
    // may take the final name only once it is complete.
    EXPECT_EQ(testutil::readFile(path), "earlier table\n");
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u); // no hidden table left behind
}

TEST(PriorTable, WriterNeedsEveryCanonicalContext)
{
    testutil::TempDir dir("pel_orientation_write");
    const std::string path = dir.file("priors.tsv");
    OrientationBiasModel m = learnedModel();
    // TCA is the last canonical context and row 53 of the table. A writer that noticed the gap
    // only on reaching it would already have produced 52 rows, yet no file may remain under the
    // final name.
    m.priors.erase("TCA");
    try {
        m.writePriorTable(path, "TUMOR", "OrientationBias");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "OrientationBias: no orientation priors for context TCA");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
