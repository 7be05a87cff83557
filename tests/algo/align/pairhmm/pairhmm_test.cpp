// The scoring loop and the per-thread engine choice.

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/align/pairhmm/PairHMMEngine.h"
#include "algo/align/pairhmm/PairHMMModel.h"
#include "algo/align/pairhmm/pairhmm_internal.h"
#include "base/Error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A NaN in the first column of a read's row marks the row as filtered before scoring. NaN compares
// unequal to itself, so results that may be NaN are tested with std::isnan and not with EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs f on a fresh thread (engines are per thread) with phmm set or unset.
void onThreadWithPhmm(const char* value, const std::function<void()>& f)
{
    // The old value is copied before the variable changes, because setenv and unsetenv may
    // invalidate the text that getenv points to. Afterwards the pointer serves just to tell "was
    // unset" from "was set to an empty string".
    const char* old = std::getenv("phmm");
    const std::string saved = old ? old : "";
    if (value)
        setenv("phmm", value, 1);
    else
        unsetenv("phmm");
    // The join comes before the restore, so f sees the requested value for its whole run. The
    // environment belongs to the process, so nothing else may read or change it meanwhile. An
    // exception that left f would end the process, so callers catch inside the lambda.
    std::thread t(f);
    t.join();
    if (old)
        setenv("phmm", saved.c_str(), 1);
    else
        unsetenv("phmm");
}

// Returns a value per haplotype (by its first base) and counts what it is asked.
class ScriptedEngine : public PairHMM::Engine {
public:
    // Each haplotype scored must start with a base listed in the map: at() throws for others, and
    // on a plain std::thread that ends the process.
    explicit ScriptedEngine(std::map<char, double> values) : values_(std::move(values)) {}
    void setReadPosition(int, int pos, uint8_t, uint8_t, uint8_t, uint8_t) override
    {
        // A read is loaded position by position, so position 0 marks the start of a load: a
        // four-base read makes four calls but counts once.
        if (pos == 0)
            ++loads;
    }
    double computeLikelihood(int, const uint8_t*, int, const uint8_t* hap, int) override
    {
        ++scores;
        order.push_back(char(hap[0]));
        return values_.at(char(hap[0]));
    }
    int loads = 0, scores = 0;
    std::string order;

private:
    std::map<char, double> values_;
};

// Alleles and reads hold raw pointers into haps, readBases and quals. Those containers must stay
// unchanged while a test uses them, and a copied Fixture would still point into its source, so
// each test builds its own in place.
struct Fixture {
    std::vector<std::string> haps;
    std::vector<Allele> alleles;
    std::vector<std::string> readBases;
    std::vector<std::vector<uint8_t>> quals;
    std::vector<HmmRead> reads;

    Fixture(std::vector<std::string> h, std::vector<std::string> r, int refIndex = -1)
        : haps(std::move(h)), readBases(std::move(r))
    {
        // The default refIndex of -1 matches no index, so then no allele is flagged as the
        // reference.
        for (size_t a = 0; a < haps.size(); ++a)
            alleles.push_back({reinterpret_cast<const uint8_t*>(haps[a].data()),
                               int(haps[a].size()), int(a) == refIndex});
        // The quality rows are all built before the next loop takes pointers to them, so growth of
        // the outer vector can't disturb a pointer already handed out.
        for (const auto& b : readBases)
            quals.emplace_back(b.size(), uint8_t(30));
        for (size_t j = 0; j < readBases.size(); ++j) {
            HmmRead rd;
            rd.name = "r";
            rd.bases = reinterpret_cast<const uint8_t*>(readBases[j].data());
            rd.quals = quals[j].data();
            rd.length = int(readBases[j].size());
            rd.mapQual = 60;
            reads.push_back(rd);
        }
    }
};

// A HaploModel that leaves rows as scored.
std::unique_ptr<PairHMM> uncappedHmm()
{
    // The tests compare exact engine values, some as low as -90, so nothing may adjust a row after
    // scoring. The huge negative rate puts the mismapping limit out of reach, and the zero turns
    // the read filter off.
    auto hmm = std::make_unique<PairHMM>(0);
    EXPECT_TRUE(hmm->setParams({{"log10MismapRate", -1e9}, {"filterPoorlyModeledRead", 0}}));
    return hmm;
}

}  // namespace

TEST(PairHMMEngineChoice, ProcessorFeaturesPickTheEngine)
{
    using phmm_internal::CpuFeatures;
    // These are the CPUID leaf 1 ECX bits. In each row below, the three numbers are the highest
    // CPUID leaf, those feature bits, and the XCR0 value, where 6 means the system saves both SSE
    // and AVX registers and 2 means SSE only.
    const unsigned sse41 = 1u << 19, osxsave = 1u << 27, avx = 1u << 28;
    struct Row {
        CpuFeatures f;
        const char* name;
        bool sse, avxOk;
    };
    const Row rows[] = {
        {{0, sse41 | osxsave | avx, 6}, "frh", false, false},  // no leaf 1
        {{1, 0, 0}, "frh", false, false},
        {{1, sse41, 0}, "frhsse", true, false},
        {{13, sse41 | osxsave | avx, 6}, "fhravx", true, true},
        {{13, sse41 | osxsave | avx, 2}, "frhsse", true, false},  // OS left AVX state off
        {{13, sse41 | avx, 6}, "frhsse", true, false},            // no OSXSAVE
        {{13, osxsave | avx, 7}, "fhravx", false, true},
    };
    // The name and both predicates are checked on the same features, so they can't drift apart.
    // The last row shows that AVX is judged by itself: without the SSE4.1 bit the AVX engine is
    // still picked.
    for (const Row& r : rows) {
        EXPECT_STREQ(phmm_internal::engineNameFor(r.f), r.name);
        EXPECT_EQ(phmm_internal::hasSSE41(r.f), r.sse);
        EXPECT_EQ(phmm_internal::hasAVX(r.f), r.avxOk);
    }
}

TEST(PairHMMEngineChoice, EngineTable)
{
    EXPECT_EQ(PairHMM::engineNames().size(), 12u);
    // Lookup wants the exact full name: a bare suffix, another letter case and the empty string
    // each give null instead of a default engine.
    EXPECT_EQ(PairHMM::createEngine("avx"), nullptr);
    EXPECT_EQ(PairHMM::createEngine("FRH"), nullptr);
    EXPECT_EQ(PairHMM::createEngine(""), nullptr);
    std::unique_ptr<PairHMM::Engine> e(PairHMM::createEngine("fhr"));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name(), "fhr");
}

TEST(PairHMMEngineChoice, PhmmForcesEachEngine)
{
    // Which names must work depends on the machine running the test, so the expected result is
    // worked out from its real features.
    const auto f = phmm_internal::readCpuFeatures();
    for (const auto& name : PairHMM::engineNames()) {
        std::string single, dbl, error;
        onThreadWithPhmm(name.c_str(), [&] {
            try {
                PairHMM::initEngines();
                // Names are copied into strings on the engine's own thread, since the engines
                // belong to that thread and can't be asked after it ends.
                single = PairHMM::threadFloatEngine()->name();
                dbl = PairHMM::threadDoubleEngine() ? PairHMM::threadDoubleEngine()->name() : "";
            } catch (const Exception& e) {
                error = e.what();
            }
        });
        const bool needsSSE = name.find("sse") != std::string::npos;
        const bool needsAVX = name.find("avx") != std::string::npos;
        // On a processor without the instructions, forcing the engine must fail with this exact
        // message and must not fall back to a slower engine.
        if ((needsSSE && !phmm_internal::hasSSE41(f)) || (needsAVX && !phmm_internal::hasAVX(f))) {
            EXPECT_EQ(error, needsSSE ? "SSE4.1 instructions are not supported"
                                      : "AVX instructions are not supported");
            continue;
        }
        EXPECT_EQ(error, "");
        // For example, "fhravx" must come with the double engine "dhravx", while "dhr" stands
        // alone and leaves dbl empty.
        EXPECT_EQ(single, name);
        // A double engine is the only engine; a float one falls back to its twin.
        EXPECT_EQ(dbl, name[0] == 'd' ? "" : "d" + name.substr(1));
    }
}

TEST(PairHMMEngineChoice, ProcessorChoiceWithoutPhmm)
{
    std::string single, dbl;
    onThreadWithPhmm(nullptr, [&] {
        PairHMM::initEngines();
        PairHMM::initEngines();  // a second call keeps the engines
        single = PairHMM::threadFloatEngine()->name();
        // The double engine is used without a null check because the processor's choice is a float
        // engine, which has a double twin.
        dbl = PairHMM::threadDoubleEngine()->name();
    });
    EXPECT_EQ(single, PairHMM::processorEngineName());
    EXPECT_EQ(dbl, "d" + single.substr(1));
}

TEST(PairHMMEngineChoice, UnknownPhmmNameIsAnErrorNamingIt)
{
    // An empty value is an error too, unlike an unset variable, which leaves the choice to the
    // processor. The message must then contain a pair of quotes with nothing between them.
    for (const char* bad : {"bogus", "", "FHRAVX", "xhr"}) {
        std::string error;
        bool engineLeft = true;
        onThreadWithPhmm(bad, [&] {
            try {
                PairHMM::initEngines();
            } catch (const RuntimeError& e) {
                error = e.what();
            }
            // Asked after the failure and on the same thread: a rejected name must leave the
            // thread without an engine, not with a default one. The flag starts as true so that it
            // has to be cleared here.
            engineLeft = PairHMM::threadFloatEngine() != nullptr;
        });
        EXPECT_NE(error.find(std::string("\"") + bad + "\""), std::string::npos) << error;
        EXPECT_NE(error.find("fhravx"), std::string::npos) << error;  // lists the valid names
        EXPECT_FALSE(engineLeft);
    }
}

TEST(PairHMMScoring, DoubleRescoreBelowThresholdOnly)
{
    // The float engine's value -64.12 stays; -64.13 is recomputed; NaN stays.
    Fixture fx({"AAAA", "CCCC", "GGGG", "TTTT"}, {"ACGT"});
    auto hmm = uncappedHmm();
    std::thread([&] {
        // Both engines know all four bases but give different values, so a score taken from the
        // wrong one shows up. The raw pointers are kept to read the counters, which must happen
        // before the next setThreadEngines call replaces the pair.
        auto* single = new ScriptedEngine({{'A', -64.12}, {'C', -64.13}, {'G', kNaN}, {'T', -3}});
        auto* dbl = new ScriptedEngine({{'A', -1}, {'C', -70.5}, {'G', -1}, {'T', -1}});
        PairHMM::setThreadEngines(single, dbl);
        std::vector<double> lk(4, 0.0);
        computeLikelihoods(hmm.get(), fx.reads, fx.alleles, lk.data(), 0, 1, 0);
        EXPECT_EQ(lk[0], -64.12);
        EXPECT_EQ(lk[1], -70.5);
        EXPECT_TRUE(std::isnan(lk[2]));
        EXPECT_EQ(lk[3], -3);
        // The float engine still scores all four haplotypes; the double engine is asked just for
        // 'C', whose -64.13 lies below the threshold.
        EXPECT_EQ(single->scores, 4);
        EXPECT_EQ(dbl->scores, 1);
        EXPECT_EQ(dbl->loads, 1);  // the read is loaded into the double engine for it

        // Without a double engine (phmm names a double engine) nothing is rescored.
        auto* only = new ScriptedEngine({{'A', -80}, {'C', -90}, {'G', -1}, {'T', -1}});
        PairHMM::setThreadEngines(only, nullptr);
        computeLikelihoods(hmm.get(), fx.reads, fx.alleles, lk.data(), 0, 1, 0);
        // Both values lie below the threshold that triggered a rescore above, yet they stay as
        // they are.
        EXPECT_EQ(lk[0], -80);
        EXPECT_EQ(lk[1], -90);
    }).join();
}

TEST(PairHMMScoring, SkipsFilteredRowsAndKeepsAlleleOrder)
{
    Fixture fx({"TTGA", "ACGT", "ACG", "GGGG"}, {"ACGT", "ACGT", "TTGA"});
    auto hmm = uncappedHmm();
    std::thread([&] {
        auto* single = new ScriptedEngine({{'A', -1}, {'G', -2}, {'T', -3}});
        PairHMM::setThreadEngines(single, nullptr);
        // The matrix has one row per read and one column per allele, so read j against allele a is
        // entry j * 4 + a. The 7.0 filler reveals which entries were written.
        std::vector<double> lk(3 * 4, 7.0);
        lk[4] = kNaN;  // read 1 preset as filtered
        computeLikelihoods(hmm.get(), fx.reads, fx.alleles, lk.data(), 0, 3, 0);
        // Two loads for three reads: the filtered read is skipped before it reaches the engine.
        EXPECT_EQ(single->loads, 2);
        // Scored in byte order: "ACG" (shorter first), "ACGT", "GGGG", "TTGA".
        EXPECT_EQ(single->order, "AAGTAAGT");
        // Results go back to the caller's allele order whatever the scoring order: "TTGA" is
        // scored last but is allele 0, so its -3 lands in the first column.
        EXPECT_EQ(lk[0], -3);
        EXPECT_EQ(lk[1], -1);
        EXPECT_EQ(lk[2], -1);
        EXPECT_EQ(lk[3], -2);
        EXPECT_TRUE(std::isnan(lk[4]));
        for (int a = 1; a < 4; ++a)
            EXPECT_EQ(lk[4 + a], 7.0);  // untouched
        EXPECT_EQ(lk[8], -3);
    }).join();
}

TEST(PairHMMScoring, RealEnginesMatchSingleScores)
{
    // Each matrix entry equals the same read scored alone against that haplotype.
    Fixture fx({"ACGTTGCAAGTCGA", "ACGTTGCTAGTCGA", "ACGTTGCAAGTCG", "TTTTACGTTGCAAG"},
               {"GTTGCAAGTC", "ACGTTGCTAG", "CAAGTCGA"}, 0);
    // The haplotypes share long prefixes and the third is the first without its last base, so
    // anything wrongly carried from one haplotype to the next would show against the lone scores.
    auto hmm = uncappedHmm();
    onThreadWithPhmm("dhr", [&] {
        std::vector<double> lk(12);
        computeLikelihoods(hmm.get(), fx.reads, fx.alleles, lk.data(), 0, 3, 0);
        for (size_t j = 0; j < 3; ++j)
            for (size_t a = 0; a < 4; ++a) {
                std::vector<Allele> one{fx.alleles[a]};
                std::vector<double> single(3);
                // With one allele a row is one entry wide, so read j's score lands at single[j].
                // Rows are placed by read index, not by their distance from the start of the
                // range.
                computeLikelihoods(hmm.get(), fx.reads, one, single.data(), unsigned(j),
                                   unsigned(j + 1), 0);
                EXPECT_NEAR(lk[j * 4 + a], single[j], 1e-12);
            }
        // Read 0 occurs whole in haplotype 0, from its third base on, but has one mismatch against
        // haplotype 1.
        EXPECT_GT(lk[0], lk[1]);  // read 0 fits haplotype 0 best
    });
}

TEST(PairHMMScoring, DebugTracesOnlyTheChosenPair)
{
    Fixture fx({"ACGTAC", "ACGTTC"}, {"CGTA", "GTAC"}, 1);
    auto hmm = uncappedHmm();
    onThreadWithPhmm("drh", [&] {
        std::vector<double> lk(4);
        ::testing::internal::CaptureStderr();
        // The last argument picks the traced pair, counting from 1 along the rows, with 0 for no
        // trace. With two alleles, 1 is read 0 with allele 0, and 4 is 1 + 1 * 2 + 1, read 1 with
        // allele 1.
        computeLikelihoods(hmm.get(), fx.reads, fx.alleles, lk.data(), 0, 2, 1);
        std::string out = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("HAP\tACGTAC\n"), std::string::npos);
        EXPECT_EQ(out.find("REF\tACGTTC\n"), std::string::npos);
        EXPECT_EQ(out.find("r\t1-0\tCGTA\t????\tNNNN\tNNNN\n"), 0u) << out;  // read 0 only
        // The tabs matter: the bare text GTAC also occurs inside the traced haplotype ACGTAC.
        EXPECT_EQ(out.find("\tGTAC\t"), std::string::npos);

        ::testing::internal::CaptureStderr();
        computeLikelihoods(hmm.get(), fx.reads, fx.alleles, lk.data(), 0, 2, 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

        // debug 4: read 1, allele 1.
        ::testing::internal::CaptureStderr();
        computeLikelihoods(hmm.get(), fx.reads, fx.alleles, lk.data(), 0, 2, 4);
        out = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("REF\tACGTTC\n"), std::string::npos);
        EXPECT_EQ(out.find("HAP\t"), std::string::npos);
        EXPECT_EQ(out.find("r\t1-0\tGTAC\t"), 0u) << out;
    });
}

TEST(PairHMMScoring, EmptyHaplotypeIsRejectedAndEmptyReadIsNeutral)
{
    // The empty haplotype comes second, so a valid first allele must not let the call through.
    Fixture fx({"ACGT", ""}, {"ACG"});
    auto hmm = uncappedHmm();
    onThreadWithPhmm("drh", [&] {
        std::vector<double> lk(2);
        EXPECT_THROW(computeLikelihoods(hmm.get(), fx.reads, fx.alleles, lk.data(), 0, 1, 0),
                     InvalidArgument);
        Fixture empty({"ACGT", "AC"}, {""});
        computeLikelihoods(hmm.get(), empty.reads, empty.alleles, lk.data(), 0, 1, 0);
        // No bases means a likelihood of 1, whose log10 is 0, against a haplotype of whatever
        // length.
        EXPECT_EQ(lk[0], 0.0);
        EXPECT_EQ(lk[1], 0.0);
    });
}

TEST(PairHMMScoring, ThreadsScoringDisjointRangesMatchOneThread)
{
    // One shared PairHMM, each thread with its own engines, each range its own rows.
    std::vector<std::string> haps = {"ACGTTGCAAGTCGATTACGGA", "ACGTTGCTAGTCGATTACGGA",
                                     "ACGTTGCAAGTCGATACGGA", "TTACGTTGCAAGTCGATTACG"};
    std::vector<std::string> reads;
    // Starts run from 0 to 6 and lengths from 10 to 14, so a read ends at base 20 at the latest.
    // That happens at k = 34, on the 20-base haplotype, so substr never cuts a read short.
    for (int k = 0; k < 40; ++k)
        reads.push_back(haps[k % 4].substr(k % 7, 10 + k % 5));
    Fixture fx(haps, reads, 0);
    PairHMM hmm(1);
    const size_t n = reads.size() * haps.size();
    std::vector<double> one(n), many(n);
    onThreadWithPhmm(nullptr, [&] {
        computeLikelihoods(&hmm, fx.reads, fx.alleles, one.data(), 0, unsigned(reads.size()), 0);
    });
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            computeLikelihoods(&hmm, fx.reads, fx.alleles, many.data(), t * 10, t * 10 + 10, 0);
        });
    for (auto& t : threads)
        t.join();
    // Equality is exact, as splitting the reads must not change the arithmetic. This model keeps
    // its default settings, so NaN is allowed for, but it must then appear in both results.
    for (size_t k = 0; k < n; ++k) {
        if (std::isnan(one[k]))
            EXPECT_TRUE(std::isnan(many[k])) << k;
        else
            EXPECT_EQ(many[k], one[k]) << k;
    }
}

TEST(PairHMMScoring, CellCountIsReadLengthTimesTotalHaplotypeLength)
{
    // Each scored row adds its read length times the haplotypes' total
    // length; skipped (NaN) rows, empty reads and rows outside the range add
    // nothing.
    struct Row {
        const char* what;
        std::vector<std::string> haps, reads;
        std::vector<size_t> nanRows;
        unsigned first, last;
        uint64_t cells;
    };
    const std::vector<Row> rows = {
        {"one read, four haplotypes", {"ACGTTGCAAGTCGA", "ACGTTGCTAGTCGA", "ACGTTGCAAGTCG", "TTTTACGTTGCAAG"},
         {"GTTGCAAGTC"}, {}, 0, 1, 10 * (14 + 14 + 13 + 14)},
        {"reads of three lengths", {"ACGTAC", "ACGTTC", "ACG"}, {"CGTA", "GTACG", "AC"}, {}, 0, 3,
         (4 + 5 + 2) * (6 + 6 + 3)},
        {"a filtered row", {"ACGTAC", "ACGTTC", "ACG"}, {"CGTA", "GTACG", "AC"}, {1}, 0, 3, (4 + 2) * 15},
        {"a range of the reads", {"ACGTAC", "ACGTTC", "ACG"}, {"CGTA", "GTACG", "AC"}, {}, 1, 3, (5 + 2) * 15},
        {"an empty read", {"ACGTAC", "AC"}, {"", "ACG"}, {}, 0, 2, 3 * 8},
        {"no haplotypes", {}, {"ACGT"}, {}, 0, 1, 0},
    };
    auto hmm = uncappedHmm();
    for (const Row& r : rows) {
        Fixture fx(r.haps, r.reads, r.haps.empty() ? -1 : 0);
        // At least one element is kept so that data() is usable when there are no haplotypes.
        std::vector<double> lk(std::max<size_t>(1, r.reads.size() * r.haps.size()), 0.0);
        // The first entry of a row is enough to mark the whole read as filtered.
        for (size_t j : r.nanRows)
            lk[j * r.haps.size()] = kNaN;
        onThreadWithPhmm("drh", [&] {
            EXPECT_EQ(computeLikelihoods(hmm.get(), fx.reads, fx.alleles, lk.data(), r.first, r.last, 0), r.cells)
                << r.what;
        });
    }

    // A score rescored in double precision is not counted again.
    Fixture fx({"AAAA", "CCC"}, {"ACGTA"});
    std::thread([&] {
        PairHMM::setThreadEngines(new ScriptedEngine({{'A', -70}, {'C', -80}}),
                                  new ScriptedEngine({{'A', -71}, {'C', -81}}));
        std::vector<double> lk(2);
        // Both float scores are low enough to be rescored, yet the count is 5 * (4 + 3) = 35, not
        // 70.
        EXPECT_EQ(computeLikelihoods(hmm.get(), fx.reads, fx.alleles, lk.data(), 0, 1, 0), 5u * 7u);
        EXPECT_EQ(lk[0], -71);
    }).join();
}
