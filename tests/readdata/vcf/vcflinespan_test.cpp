#include <gtest/gtest.h>

#include <string>

#include "readdata/vcf/VcfLineSpan.h"

namespace {

struct SpanCase {
    const char* line;
    bool ok;
    int64_t start;
    int64_t end;
};

TEST(VcfLineSpan, RefLengthOrInfoEnd)
{
    const SpanCase cases[] = {
        {"1\t100\t.\tA\tC\t.\t.\t.\n", true, 99, 100},
        {"1\t100\t.\tACGT\tA\t.\t.\tDP=3\n", true, 99, 103},
        {"1\t100\t.\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=5000\tGT\t0/1\n", true, 99, 5000},
        {"1\t100\t.\tA\t<DEL>\t.\t.\tEND=5000;SVTYPE=DEL\r\n", true, 99, 5000},
        // Only a whole key counts: XEND is another field.
        {"1\t100\t.\tAC\t<DEL>\t.\t.\tXEND=5000\n", true, 99, 101},
        // END not after start, or not a number: the REF span stays.
        {"1\t100\t.\tAC\t<DEL>\t.\t.\tEND=50\n", true, 99, 101},
        {"1\t100\t.\tAC\t<DEL>\t.\t.\tEND=abc\n", true, 99, 101},
        // An END in a sample column is not INFO.
        {"1\t100\t.\tA\tC\t.\t.\t.\tEND=900\n", true, 99, 100},
        // Four columns are enough; telomere POS 0 starts at 0.
        {"1\t7\t.\tACG", true, 6, 9},
        {"1\t0\t.\tN\t.\t.\t.\t.\n", true, 0, 1},
        {"1\t2147483647\t.\tA\t.\t.\t.\t.\n", true, 2147483646, 2147483647},
        // Malformed: too few columns, POS beyond 32 bits, signs, spaces.
        {"1\t100\t.\n", false, 0, 0},
        {"1\n", false, 0, 0},
        {"1\t4294967396\t.\tA\t.\t.\t.\t.\n", false, 0, 0},
        {"1\t2147483648\t.\tA\n", false, 0, 0},
        {"1\t-5\t.\tA\n", false, 0, 0},
        {"1\t 5\t.\tA\n", false, 0, 0},
        {"1\t\t.\tA\n", false, 0, 0},
        {"1\t100\t.\tA\t<DEL>\t.\t.\tEND=99999999999\n", false, 0, 0},
    };
    for (const SpanCase& c : cases) {
        VcfLineSpan s;
        EXPECT_EQ(vcfLineSpan(c.line, s), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(s.start, c.start) << c.line;
        EXPECT_EQ(s.end, c.end) << c.line;
    }
}

} // namespace
