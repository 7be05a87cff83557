// Output header text and the merged @PG chains, on headers filled by hand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/Error.h"
#include "readdata/reads/BamHeaderOut.h"

namespace {

// The contigs hold pointers into the strings of names, so names has to live as long as h and stay
// unchanged. A copied fixture would still point into the strings of the one it was copied from.
struct HeaderFixture {
    ReadFileHeader h{std::vector<BAMHandle*>{}};
    std::vector<std::string> names{"c1", "c2"};
    HeaderFixture()
    {
        h.contigs = {{names[0].c_str(), 0, 1000}, {names[1].c_str(), 0, 2000}};
        // LN is 999 here while the contig says 1000. The output shows LN:1000, so the length comes
        // from the contig table and the attributes supply just the remaining tags, in sorted
        // order: AS before M5.
        h.sqInfo["c1"].attributes = {{"SN", "c1"}, {"LN", "999"}, {"M5", "abc"}, {"AS", "g1"}};
        h.rgLines = {"@RG\tID:r1\tSM:s1"};
        h.coLines = {"@CO\thello"};
        h.otherLines = {"@XY\tfoo:bar"};
    }
    void pg(const std::string& line, int input) { h.programLines.push_back({line, input}); }
};

// Builds the string from l_text, so the length field is tested along with the text. The struct
// needs its own free after bam_header_destroy.
std::string text(const OutputHeaderSpec& spec)
{
    bam_header_t* out = toBamHeader(spec);
    std::string t(out->text, out->l_text);
    bam_header_destroy(out);
    std::free(out);
    return t;
}

// addProgram changes the spec in place; the returned vector is a copy of the resulting chain.
std::vector<std::string> pgLines(OutputHeaderSpec& spec, const std::string& id = "P")
{
    addProgram(spec, id, "cmd line", "");
    return spec.pgLines;
}

} // namespace

TEST(OutputHeaderTest, InheritsAllButProgramLines)
{
    HeaderFixture f;
    f.pg("@PG\tID:bwa\tPN:bwa", 0);
    OutputHeaderSpec spec;
    spec.header = &f.h;
    EXPECT_EQ(text(spec), "@HD\tVN:1.5\tSO:coordinate\n"
                          "@SQ\tSN:c1\tLN:1000\tAS:g1\tM5:abc\n"
                          "@SQ\tSN:c2\tLN:2000\n"
                          "@RG\tID:r1\tSM:s1\n"
                          "@CO\thello\n"
                          "@XY\tfoo:bar\n");
    bam_header_t* out = toBamHeader(spec);
    ASSERT_EQ(out->n_targets, 2);
    EXPECT_STREQ(out->target_name[1], "c2");
    EXPECT_EQ(out->target_len[0], 1000u);
    bam_header_destroy(out);
    std::free(out);

    // A field set in the spec replaces the header's whole list: c1 disappears and c9 appears. The
    // @RG and @XY lines, not set here, still come from the header.
    spec.contigs = {{"c2", 0, 2000}, {"c9", 0, 5}};
    spec.hdLine = "@HD\tVN:1.6";
    spec.coLines = {"@CO\tmine"};
    EXPECT_EQ(text(spec), "@HD\tVN:1.6\n@SQ\tSN:c2\tLN:2000\n@SQ\tSN:c9\tLN:5\n@RG\tID:r1\tSM:s1\n@CO\tmine\n"
                          "@XY\tfoo:bar\n");
}

TEST(ProgramChainTest, MergesAndAppendsTheWriter)
{
    const std::string V = std::string("\tVN:") + kProgramVersion;
    // The int is the input a line came from, and PP is resolved within that input. In the third
    // case the two X lines differ in CL: the one with CL:a keeps X and the one from input 0
    // becomes tool_1. Y, also from input 0, follows it to PP:tool_1. Two chain ends remain, X and
    // Y, so the writer is added twice, as P and P_1.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> lines;
        std::vector<std::string> expected;
    } cases[] = {
        {"same program in two inputs",
         {{"@PG\tID:bwa\tPN:bwa\tCL:x", 0}, {"@PG\tID:bwa\tPN:bwa\tCL:x", 1}},
         {"@PG\tID:bwa\tCL:x\tPN:bwa", "@PG\tID:P\tCL:cmd line\tPN:P\tPP:bwa" + V}},
        {"same program, the smaller ID wins",
         {{"@PG\tID:bwa\tPN:bwa\tCL:x", 0}, {"@PG\tID:bwa.1\tPN:bwa\tCL:x", 1}},
         {"@PG\tID:bwa\tCL:x\tPN:bwa", "@PG\tID:P\tCL:cmd line\tPN:P\tPP:bwa" + V}},
        {"different programs with one ID",
         {{"@PG\tID:X\tPN:tool\tCL:b", 0}, {"@PG\tID:X\tPN:tool\tCL:a", 1}, {"@PG\tID:Y\tPP:X\tPN:next", 0}},
         // Identity order: PN next before tool.
         {"@PG\tID:Y\tPN:next\tPP:tool_1", "@PG\tID:X\tCL:a\tPN:tool", "@PG\tID:tool_1\tCL:b\tPN:tool",
          "@PG\tID:P\tCL:cmd line\tPN:P\tPP:X" + V, "@PG\tID:P_1\tCL:cmd line\tPN:P\tPP:Y" + V}},
        {"two chains from one root",
         {{"@PG\tID:P1\tPN:a", 0}, {"@PG\tID:P2\tPN:b\tPP:P1", 0}, {"@PG\tID:P1\tPN:a", 1},
          {"@PG\tID:P3\tPN:c\tPP:P1", 1}},
         {"@PG\tID:P1\tPN:a", "@PG\tID:P2\tPN:b\tPP:P1", "@PG\tID:P3\tPN:c\tPP:P1",
          "@PG\tID:P\tCL:cmd line\tPN:P\tPP:P2" + V, "@PG\tID:P_1\tCL:cmd line\tPN:P\tPP:P3" + V}},
        // Inputs without @PG still record the writer, as a chain start.
        {"no program lines", {}, {"@PG\tID:P\tCL:cmd line\tPN:P" + V}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderFixture f;
        for (auto& [l, k] : c.lines) f.pg(l, k);
        OutputHeaderSpec spec;
        spec.header = &f.h;
        EXPECT_EQ(pgLines(spec), c.expected);
    }
}

TEST(ProgramChainTest, MalformedChainsFail)
{
    struct Case {
        std::vector<std::string> lines;
        const char* message;
    } cases[] = {
        {{"@PG\tPN:x"}, "doesn't contain 'ID'"},
        {{"@PG\tID:X\tPN:a", "@PG\tID:X\tPN:a"}, "duplicated \"@PG\" lines for 'ID' X"},
        {{"@PG\tID:X\tPP:Z"}, "invalid 'PP' Z"},
        {{"@PG\tID:X\tPP:X"}, "create a cycle"},
        {{"@PG\tID:X\tPP:Y", "@PG\tID:Y\tPP:X"}, "create a cycle"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        HeaderFixture f;
        // All lines go in as input 0. That makes the two identical X lines a duplicate within one
        // input, which fails, while the same pair from two inputs merges in the test above.
        for (auto& l : c.lines) f.pg(l, 0);
        OutputHeaderSpec spec;
        spec.header = &f.h;
        try {
            addProgram(spec, "P", "cl", "");
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // A failed call leaves the spec without a partly built chain.
        EXPECT_TRUE(spec.pgLines.empty());
    }
}
