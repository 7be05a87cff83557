// ApplyVarCal's pieces: filters at and around the thresholds, header line
// IDs, the filter list, INFO in key order and the model parameters.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "algo/vqsr/ApplyVarCal.h"

namespace {

// Calls the pieces of ApplyVarCal directly, without the driver or any files. Most tests walk a
// table of inputs and expected results. The record test follows one line along its whole path:
// parsed in place into an Event, turned into an EditedRecord, changed by addFilter and addInfo,
// and written back as text. The character arrays have to outlive the Event and the EditedRecord
// made from them. The helper here sets the three tranche values the tests vary and fills the rest
// with fixed numbers.
Tranche tranche(const char* name, double target, double minLod)
{
    return Tranche(name, target, minLod, 0, 0, 0, 0, 1, 10, 10);
}

TEST(ApplyVarCalUnits, FilterForLodAtThresholdsAndCutoffs)
{
    VqsrModel m;
    m.sensitivity = 99;
    // Tranches stand from the loosest to the strictest, with rising lower limits that are
    // inclusive. A score of -1 reaches T99.9, -1.0001 falls back to T100, and anything under -5
    // gets looseName. Reaching 2, the limit of the last one, gives PASS.
    m.tranches = {tranche("T100", 100, -5), tranche("T99.9", 99.9, -1), tranche("T99", 99, 2)};
    m.looseName = "T100+";
    struct Case {
        double x;
        const char* filter;
    };
    const Case byTranche[] = {{-5.0001, "T100+"}, {-5, "T100"},    {-1.0001, "T100"}, {-1, "T99.9"},
                              {1.9999, "T99.9"},  {2, "PASS"},     {1e300, "PASS"},   {-DBL_MAX, "T100+"}};
    for (const Case& c : byTranche) EXPECT_EQ(filterForLod(m, c.x), c.filter) << c.x;

    // No tranche left: everything passes.
    m.tranches.clear();
    EXPECT_EQ(filterForLod(m, -1e9), "PASS");

    // This model has a cutoff and no tranches. An empty tranche list therefore lets everything
    // pass only when no cutoff is set.
    VqsrModel cut;
    cut.vqslod_cutoff = 0.5;
    const Case byCutoff[] = {{0.4999, "LOW_VQSLOD"}, {0.5, "PASS"}, {7, "PASS"}, {-DBL_MAX, "LOW_VQSLOD"}};
    for (const Case& c : byCutoff) EXPECT_EQ(filterForLod(cut, c.x), c.filter) << c.x;
}

TEST(ApplyVarCalUnits, HeaderLineIds)
{
    struct Case {
        const char* line;
        const char* id;
    };
    // ID counts only as a key outside quotes, wherever it stands among the keys; an escaped quote
    // does not end the quoted text. A line without one gives an empty string, and the final
    // newline is optional.
    const Case cases[] = {
        {"##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n", "DP"},
        {"##INFO=<Number=1,Description=\"a, b, ID=no\",ID=AF>\n", "AF"},
        {"##INFO=<Description=\"a \\\", ID=no\",ID=X>", "X"},
        {"##FILTER=<ID=q10,Description=\"Quality, below 10\">\n", "q10"},
        {"##FILTER=<Description=\"x\">\n", ""},
        {"##source=caller\n", ""},
        {"##X=<ID=last>\n", "last"},
    };
    for (const Case& c : cases) EXPECT_EQ(headerLineId(c.line), c.id) << c.line;
}

TEST(ApplyVarCalUnits, FiltersAndInfoInKeyOrder)
{
    std::vector<EditedRecord::Item> items;
    // The later DP replaces the earlier, giving 12; the empty item between the two semicolons is
    // dropped; a flag such as DB and a key with nothing after its equals sign both get an empty
    // value.
    parseInfoItems("AF=0.5;DP=10;AC=1;DB;DP=12;;X=", items);
    std::vector<std::string> got;
    for (const auto& i : items) got.push_back(std::string(i.key) + "|" + std::string(i.value));
    EXPECT_EQ(got, (std::vector<std::string>{"AC|1", "AF|0.5", "DB|", "DP|12", "X|"}));
    // The vector still holds the items from above, so this also shows that parsing clears it
    // first.
    parseInfoItems(".", items);
    EXPECT_TRUE(items.empty());

    struct Case {
        std::vector<std::string_view> before;
        const char* add;
        std::vector<std::string_view> after;
    };
    // A dot, an empty entry or pass in either case is a placeholder and gives way to the new
    // filter. Real names stay when PASS is added, and PASS is not doubled. With PASS in front of
    // LowQual, adding T99 leaves T99 alone.
    const Case cases[] = {
        {{}, "PASS", {"PASS"}},
        {{"."}, "T99", {"T99"}},
        {{"pass"}, "PASS", {"PASS"}},
        {{""}, "PASS", {"PASS"}},
        {{"LowQual"}, "PASS", {"LowQual", "PASS"}},
        {{"LowQual", "PASS"}, "PASS", {"LowQual", "PASS"}},
        {{"PASS", "LowQual"}, "T99", {"T99"}},
    };
    for (const Case& c : cases) {
        EditedRecord r;
        r.filters = c.before;
        addFilter(r, c.add);
        EXPECT_EQ(r.filters, c.after) << c.add;
    }

    // A record written back: FILTER joined, INFO in key order, the other
    // columns as read; keys added later take their places.
    char text[] = "chr1\t100\trs1\tA\tC\t50\tLowQual\tAF=0.5;DP=10;AC=1\tGT\t0/1\t1/1";
    VCFCache::Event e{};
    ASSERT_EQ(e.parse(text), 0);
    EditedRecord r;
    parseEditedRecord(e, r);
    // The mask uses the bits of a model's var_type: 1 for this SNP, 2 for the deletion below, and
    // 0 for a record without ALT.
    EXPECT_EQ(r.mask, 1);
    addFilter(r, "PASS");
    r.addInfo("culprit", "FS");
    r.addInfo("VQSLOD", "1.5");
    // AC was already read as 1, and the value from the record wins over the added 7. Keys sort by
    // byte, so VQSLOD comes before the lower-case culprit.
    r.addInfo("AC", "7");
    std::string line;
    writeEditedRecord(r, line);
    EXPECT_EQ(line, "chr1\t100\trs1\tA\tC\t50\tLowQual;PASS\tAC=1;AF=0.5;DP=10;VQSLOD=1.5;culprit=FS\tGT\t0/1\t1/1\n");

    char empty[] = "chr1\t5\t.\tAT\tA\t.\t.\t.";
    ASSERT_EQ(e.parse(empty), 0);
    parseEditedRecord(e, r);
    EXPECT_EQ(r.mask, 2);
    // An emptied filter list is written as PASS.
    r.filters.clear();
    line.clear();
    writeEditedRecord(r, line);
    EXPECT_EQ(line, "chr1\t5\t.\tAT\tA\t.\tPASS\t.\n");

    char none[] = "chr1\t5\t.\tA\t.\t.\t.\tDP=3;AC=0";
    ASSERT_EQ(e.parse(none), 0);
    parseEditedRecord(e, r);
    EXPECT_EQ(r.mask, 0);
    line.clear();
    // Writing the event directly changes nothing: the dot in FILTER stays and DP remains ahead of
    // AC.
    writeEventLine(e, line);
    EXPECT_EQ(line, "chr1\t5\t.\tA\t.\t.\t.\tDP=3;AC=0\n");
}

TEST(ApplyVarCalUnits, ModelParameters)
{
    struct Case {
        std::map<std::string, std::string> params;
        bool ok;
        const char* messages;
        int32_t mask;
    };
    // Parsing goes on after an error, so one call can report several: first the given parameters
    // in key order, then the missing ones. A var_type that is invalid or absent leaves the mask at
    // 1.
    const Case cases[] = {
        {{{"var_type", "snp"}, {"recal", "r.vcf.gz"}, {"tranches_file", "t.csv"}, {"sensitivity", "99"}}, true, "", 1},
        {{{"var_type", "Both"}, {"recal", "r"}, {"tranches_file", "t"}, {"vqslod_cutoff", "-2.5"}}, true, "", 3},
        {{{"var_type", "MNP"}, {"recal", "r"}, {"tranches_file", "t"}}, false, "Error: m: Invalid var_type value MNP\n", 1},
        {{{"var_type", "SNP"}, {"recal", "r"}, {"tranches_file", "t"}, {"sensitivity", "101"}},
         false,
         "Error: m: sensitivity val 101 is out of range [0.000000, 100.000000]\n",
         1},
        {{{"var_type", "SNP"}, {"recal", "r"}, {"tranches_file", "t"}, {"sensitivity", "x"}},
         false,
         "Error: m: Invalid sensitivity value x\n",
         1},
        {{{"var_type", "SNP"}, {"tranches_file", "t"}, {"colour", "red"}, {"vqslod_cutoff", "abc"}},
         false,
         "Error: m: Unknown param colour\nError: m: Invalid vqslod_cutoff value abc\nError: m: Missing param recal\n",
         1},
        {{}, false, "Error: m: Missing param recal\nError: m: Missing param var_type\nError: m: Missing param tranches_file\n", 1},
    };
    for (const Case& c : cases) {
        VqsrModel m;
        m.name = "m";
        testing::internal::CaptureStderr();
        const bool ok = parseModelParams(m, c.params);
        // The capture ends before the checks, so that their own output is not swallowed.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.messages);
        EXPECT_EQ(m.var_type, c.mask);
    }
}

} // namespace
