/*
 * A source path is reduced to a repository-relative name, which a failed check then prints with
 * the function and the condition. The death tests run the failing check in a child process and
 * match its stderr, including where the registered cleanup writes.
 */
#include "base/FatalCheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(FatalCheck, SourceNameIsRepositoryRelativeWithoutExtension)
{
    struct Case {
        std::string file;
        const char* name;
    };
    const std::string src = PEL_SOURCE_DIR;
    const Case cases[] = {
        {src + "/base/coop/thread_coop.h", "base/coop/thread_coop"},
        // Inside this checkout a folder named like a source root does not count.
        {src + "/tests/base/x.cpp", "tests/base/x"},
        // Sources built from another checkout.
        {"/work/x/algo/assembler/Haplotype.cpp", "algo/assembler/Haplotype"},
        {"/src/tests/algo/t.cpp", "tests/algo/t"},
        {"algo/assembler/SeqBaseGraph.h", "algo/assembler/SeqBaseGraph"},
        {"../tests/base/x.cpp", "tests/base/x"},
        {"./../algo/a/b.h", "algo/a/b"},
        {"elsewhere/x.v2/file", "elsewhere/x.v2/file"},
    };
    char buf[256];
    for (const Case& c : cases) EXPECT_STREQ(pel_check_source_name(c.file.c_str(), buf, sizeof buf), c.name) << c.file;
    char tiny[6];
    // Six bytes hold five characters and the zero, so the name is cut to "algo/".
    EXPECT_STREQ(pel_check_source_name("algo/Haplotype.cpp", tiny, sizeof tiny), "algo/");
}

int checkedHalf(int x)
{
    // For 3 the remainder is 1, so the process ends here and the division is not reached.
    PEL_CHECK(x % 2 == 0, "x is even");
    return x / 2;
}

TEST(FatalCheckDeathTest, StopsWithConditionFunctionAndSource)
{
    EXPECT_EQ(checkedHalf(4), 2);
    EXPECT_DEATH(checkedHalf(3), "^tests/base/fatal_check_test: checkedHalf: Assertion `x is even' failed\\.");
}

// The cleanup runs once, after the report, before the process ends.
TEST(FatalCheckDeathTest, RunsTheCleanupOnceBeforeEnding)
{
    // Calling the cleanup by hand uses it up: the pattern ends right after the report, leaving no
    // place for a second "cleanup".
    EXPECT_DEATH(
        {
            pel_set_fatal_cleanup([] { std::fputs("cleanup\n", stderr); });
            pel_fatal_cleanup();
            checkedHalf(3);
        },
        "^cleanup\n.*Assertion `x is even' failed\\.\n$");
    // Without the call by hand, the failing check runs the cleanup itself, after its report.
    EXPECT_DEATH(
        {
            pel_set_fatal_cleanup([] { std::fputs("cleanup\n", stderr); });
            checkedHalf(3);
        },
        "Assertion `x is even' failed\\.\ncleanup\n$");
}

} // namespace
