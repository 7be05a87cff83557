/*
 * Checks scoring parameters, result reset, engine selection and alignment output on small inputs
 * with known answers. Most engine tests loop over the names from swtest::engineNames(), build each
 * engine with makeEngine and compare the Outcome of swtest::run with fixed CIGARs, scores and
 * ends. The engine choice also depends on the swimpl environment variable, so that test sets the
 * variable first and then builds its aligners on a new thread. Checks that end the process or
 * redirect its output run in death-test children, leaving the parent untouched.
 */
#include "algo/align/sw/SWEngines.h"
#include "algo/align/sw/SmithWaterman.h"

#include "base/Error.h"
#include "sw_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace SMITHWATERMAN;
using swtest::Outcome;

namespace {

// The alphabet size counts one extra slot shared by all characters outside the alphabet: five
// letters give size 6, and both 'N' and '-' map to index 5. Lookup ignores case. A null alphabet
// drops the table, leaving size 0 and a null letterIndex.
TEST(SWParameters, SetAlphabet)
{
    Parameters p;
    p.setAlphabet("ACGTZ");
    EXPECT_EQ(p.alphabetSize, 6);
    EXPECT_EQ(p.letterIndex['g'], 2);
    EXPECT_EQ(p.letterIndex['G'], 2);
    EXPECT_EQ(p.letterIndex['z'], 4);
    EXPECT_EQ(p.letterIndex['N'], 5);
    EXPECT_EQ(p.letterIndex['-'], 5);
    p.setAlphabet(nullptr);
    EXPECT_EQ(p.alphabetSize, 0);
    EXPECT_EQ(p.letterIndex, nullptr);

    const uint8_t* d = defaultLetterIndex();
    EXPECT_EQ(d['a'], 0);
    EXPECT_EQ(d['T'], 3);
    EXPECT_EQ(d['N'], 4);
    EXPECT_EQ(d['x'], 4);
}

TEST(SWResult, ResetRestoresTheValuesBeforeAlignment)
{
    // The result holds a pointer to the caller's Cigar, so reset() must empty c itself. Positions
    // go back to -1 rather than 0, because 0 is a valid offset.
    Cigar c("3M");
    SWAlignmentResult r(&c);
    r.score = 5;
    r.alignmentOffset = r.refEnd = r.altEnd = 2;
    r.mark1000 = r.mark2000 = r.indelAmbiguous = r.reserved = 1;
    r.reset();
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(r.score, 0);
    EXPECT_EQ(r.alignmentOffset, -1);
    EXPECT_EQ(r.refEnd, -1);
    EXPECT_EQ(r.altEnd, -1);
    EXPECT_EQ(r.mark1000 + r.mark2000 + r.indelAmbiguous + r.reserved, 0);
}

// The worked examples, which every engine must reproduce exactly.
TEST(SWEngines, WorkedExamples)
{
    struct Case {
        const char* ref;
        const char* alt;
        int strategy;
        Outcome want; // refEnd/altEnd -1: not checked
    };
    // Scores follow from match 200, gap open -260 and gap extend -11. For 4D8M, eight matches give
    // 1600 and the four-base gap costs 260 + 3 * 11 = 293, leaving 1307; 3M1D5M gives 1600 - 260 =
    // 1340. Ends are exclusive: 4M at offset 1 ends at reference position 5. A negative offset
    // means the alternate starts before the reference, and such overhanging bases add nothing to
    // the score.
    const Case cases[] = {
        {"ACGTACGT", "CGTA", ClipOverhangs, {"4M", 800, 1, 5, 4}},
        {"GTACGTTT", "ACGTAC", ClipOverhangs, {"2S4M", 800, 0, -1, -1}},
        {"GTACGTTT", "ACGTAC", MatchOverhangs, {"6M", 800, -2, -1, -1}},
        {"TTTTACGTACGT", "ACGTACGT", IndelOverhangs, {"4D8M", 1307, 0, 12, 8}},
        // The deletion lands on the first base of the TT run.
        {"ACGTTACGT", "ACGTACGT", ClipOverhangs, {"3M1D5M", 1340, 0, 9, 8}},
        {"ACGTACGT", "ACGTTACGT", ClipOverhangs, {"3M1I5M", 1340, 0, 8, 9}},
        {"AAAA", "CCCC", LocalAlignment, {"4S", 0, 0, 0, 0}},
        // Equal scores in the last column: the largest row wins.
        {"ACGTACGT", "ACGT", ClipOverhangs, {"4M", 800, 4, 8, 4}},
        // An alternate hanging over the reference end is clipped at the right.
        {"TTTTACGT", "ACGTGG", ClipOverhangs, {"4M2S", 800, 4, 8, 4}},
        {"TTTTACGT", "ACGTGG", MatchOverhangs, {"6M", 800, 4, 8, 4}},
        {"TTTTACGT", "ACGTGG", LocalAlignment, {"4M2S", 800, 4, 8, 4}},
    };
    for (const std::string& name : swtest::engineNames()) {
        // One engine serves all the cases in turn, so a result must not depend on the pairs
        // aligned before it.
        auto engine = makeEngine(name);
        const Parameters p = swtest::assemblyParams();
        for (const Case& c : cases) {
            Outcome got = swtest::run(*engine, c.ref, c.alt, p, c.strategy);
            Outcome want = c.want;
            // Copying the actual ends into the expectation lets the single equality check below
            // still compare CIGAR, score and offset.
            if (want.refEnd < 0) {
                want.refEnd = got.refEnd;
                want.altEnd = got.altEnd;
            }
            EXPECT_EQ(got, want) << name << " " << c.ref << " / " << c.alt << " strategy " << c.strategy;
        }
    }
}

TEST(SWEngines, MatchOverhangsCoversTheWholeAlternate)
{
    // The end cell is in the last reference row with alternate bases left
    // over: they are counted as M at the right end in every engine.
    const Parameters p = swtest::assemblyParams();
    for (const std::string& name : swtest::engineNames()) {
        auto engine = makeEngine(name);
        // Six bases match from offset 4 to the reference end at 10, and the remaining TTT hangs
        // over, so 6 + 3 gives 9M.
        Outcome got = swtest::run(*engine, "GGGGACGTAC", "ACGTACTTT", p, MatchOverhangs);
        EXPECT_EQ(got.cigar, "9M") << name;
        EXPECT_EQ(got.offset, 4) << name;
        EXPECT_EQ(Cigar(got.cigar).getReadLength(), 9u) << name;
    }
}

TEST(SWEngines, CloneIsAnEmptyEngineOfTheSameClass)
{
    for (const std::string& name : swtest::engineNames()) {
        auto engine = makeEngine(name);
        auto copy = engine->clone();
        // Dereferencing makes typeid compare the dynamic classes, so a clone that fell back to a
        // base class would fail.
        EXPECT_EQ(typeid(*engine), typeid(*copy)) << name;
        EXPECT_EQ(swtest::run(*copy, "ACGTTACGT", "ACGTACGT", swtest::assemblyParams(), 0).cigar, "3M1D5M");
    }
}

TEST(SWEngines, UnknownEngineNameIsAnErrorNamingIt)
{
    try {
        makeEngine("sse9-xy");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("sse9-xy"), std::string::npos) << e.what();
    }
    // The flags stand for SSE4.1, AVX-512BW and AVX2, in that order. Without the first, the other
    // two are ignored; with it, AVX-512 wins over AVX2.
    EXPECT_STREQ(defaultEngineName(false), "sse2-ar");
    EXPECT_STREQ(defaultEngineName(true), "sse4-ar");
    EXPECT_STREQ(defaultEngineName(true, true), "avx512-ar");
    EXPECT_STREQ(defaultEngineName(false, true), "sse2-ar");
    EXPECT_STREQ(defaultEngineName(true, false, true), "avx2-ar");
    EXPECT_STREQ(defaultEngineName(true, true, true), "avx512-ar");
    EXPECT_STREQ(defaultEngineName(false, false, true), "sse2-ar");
}

// Each check runs on a fresh thread, which makes its own engine.
template <typename F>
void onNewThread(F f)
{
    // Joining before returning keeps the caller's next setenv from running alongside the thread's
    // reads of the environment. An exception leaving f would terminate the process, so callers
    // must catch inside it.
    std::thread t(f);
    t.join();
}

TEST(SWEngines, ThreadEngineFollowsSwimpl)
{
    const char* saved = std::getenv("swimpl");
    // Copied because a later setenv or unsetenv may invalidate the pointer returned by getenv.
    const std::string keep = saved ? saved : "";

    setenv("swimpl", "bogus-engine", 1);
    onNewThread([] {
        try {
            SWPairwiseAlignment a(ClipOverhangs);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("bogus-engine"), std::string::npos) << e.what();
        }
    });

    setenv("swimpl", "base-ra", 1);
    onNewThread([] {
        SWPairwiseAlignment a(ClipOverhangs), b(IndelOverhangs);
        EXPECT_EQ(a.engine(), b.engine()); // one engine per thread
        EXPECT_NE(dynamic_cast<SWEngineRA*>(a.engine()), nullptr);
        Cigar c;
        SWAlignmentResult r(&c);
        Parameters p = swtest::assemblyParams();
        // Although a and b share an engine, b's own strategy must apply: IndelOverhangs gives
        // 4D8M, where a's ClipOverhangs would give 8M at offset 4.
        b.align(r, "TTTTACGTACGT", 12, "ACGTACGT", 8, p);
        EXPECT_EQ(c.toString(), "4D8M");
    });

    unsetenv("swimpl");
    onNewThread([] {
        SWPairwiseAlignment a(ClipOverhangs);
        // The branches run from widest to narrowest, in the same precedence as defaultEngineName,
        // and typeid demands the exact class.
        if (cpuHasSse41() && cpuHasAvx512bw())
            EXPECT_EQ(typeid(*a.engine()), typeid(SWEngineARAVX512));
        else if (cpuHasSse41() && cpuHasAvx2())
            EXPECT_EQ(typeid(*a.engine()), typeid(SWEngineARAVX2));
        else if (cpuHasSse41())
            EXPECT_EQ(typeid(*a.engine()), typeid(SWEngineARSSE4));
        else
            EXPECT_EQ(typeid(*a.engine()), typeid(SWEngineARSSE2));
    });
    // If the variable was not set at the start, the unsetenv above has already restored that
    // state.
    if (saved) setenv("swimpl", keep.c_str(), 1);
}

TEST(SWEnginesDeathTest, EmptySequencesAreCallerErrors)
{
    // The threadsafe style re-executes the test binary for each child instead of continuing from a
    // bare fork, which matters once other tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Parameters p = swtest::assemblyParams();
    for (const std::string& name : swtest::engineNames()) {
        auto engine = makeEngine(name);
        EXPECT_DEATH(swtest::run(*engine, "", "ACGT", p, 0), "ref_len > 0") << name;
        EXPECT_DEATH(swtest::run(*engine, "ACGT", "", p, 0), "alt_len > 0") << name;
    }
}

// Alignment dumps of swcap go to standard error, never standard output,
// which may carry a result written to "-".
TEST(SWEnginesDeathTest, DumpGoesToStandardError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Descriptor 1 is pointed at a temporary file and shares its offset, so a final position of 0
    // shows that nothing reached standard output. Flushing first keeps earlier buffered text out
    // of that file, and the later flushes are needed because _Exit skips them. With swcap at 1
    // only the first of two identical alignments is dumped, and the closing $ rejects a second
    // record.
    EXPECT_EXIT(
        {
            setenv("swcap", "1", 1);
            std::fflush(stdout);
            FILE* out = std::tmpfile();
            dup2(fileno(out), 1);
            SWEngineOrig e;
            Parameters p = swtest::assemblyParams();
            swtest::run(e, "ACGTACGT", "CGTA", p, 0);
            swtest::run(e, "ACGTACGT", "CGTA", p, 0); // past the cap: silent
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(ftell(out) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), ">ref 0 200,-150,-260,-11 4\nACGTACGT\n>seq1 4M 1,800,5,4\nCGTA\n$");
}

} // namespace
