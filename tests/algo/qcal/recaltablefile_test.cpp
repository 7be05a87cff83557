// The recalibration table file: the exact text of an empty table, the rows
// of a small table filled by hand, the loader's checks and messages on
// edited copies of a written table, and prefixes and corrupted numbers that
// must load or fail with a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/RecalTableFile.h"
#include "base/Error.h"

namespace {

// Checks the text form of the count tables in both directions, writing and loading. The tests fill
// a RecalTables through fillSmallTable, write it with the fixture's write, and compare the text or
// edit it with replaceLine before handing it to load. That helper puts the text into a file, runs
// a ReadQualCal over it and hands back standard error with a success flag, so each case pins both
// outcome and message. The row texts and the edits depend on the exact numbers in fillSmallTable,
// so changing a count there means changing the expectations too.
std::string emptyTableText()
{
    // The first line ends in the number of tables, here 5, and each table's own header gives
    // columns, then rows: 2:17 stands for the 17 argument rows below it. A table without rows
    // still writes its titles and the empty line that closes it.
    std::string s = "#:PELORATH_QCAL_TABLE.V1:5\n"
                    "#:PELORATH_QCAL_TABLE:2:17;\n"
                    "#:PELORATH_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run\n"
                    "Argument\tValue\n"
                    "binary_tag_name\tnull\n"
                    "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n"
                    "default_platform\tnull\n"
                    "deletions_default_quality\t45\n"
                    "force_platform\tnull\n"
                    "indels_context_size\t3\n"
                    "insertions_default_quality\t45\n"
                    "low_quality_tail\t2\n"
                    "maximum_cycle_value\t500\n"
                    "mismatches_context_size\t2\n"
                    "mismatches_default_quality\t-1\n"
                    "no_standard_covs\tfalse\n"
                    "quantizing_levels\t16\n"
                    "recalibration_report\tnull\n"
                    "run_without_dbsnp\tfalse\n"
                    "solid_nocall_strategy\tTHROW_EXCEPTION\n"
                    "solid_recal_mode\tSET_Q_ZERO\n"
                    "\n"
                    "#:PELORATH_QCAL_TABLE:3:94\n"
                    "#:PELORATH_QCAL_TABLE:Quantized:Quality quantization map\n"
                    "QualityScore\tCount\tQuantizedScore\n";
    // With 16 levels and no counts, 94 - 16 = 78 merges join qualities 0..78 into one interval,
    // shown as 93. The 15 qualities 79..93 keep their own value, which makes 1 + 15 = 16
    // intervals.
    for (int q = 0; q <= 93; ++q) s += std::to_string(q) + "\t0\t" + std::to_string(q <= 78 ? 93 : q) + "\n";
    s += "\n"
         "#:PELORATH_QCAL_TABLE:6:0\n#:PELORATH_QCAL_TABLE:RecalTable0:\n"
         "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n\n"
         "#:PELORATH_QCAL_TABLE:6:0\n#:PELORATH_QCAL_TABLE:RecalTable1:\n"
         "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n\n"
         "#:PELORATH_QCAL_TABLE:8:0\n#:PELORATH_QCAL_TABLE:RecalTable2:\n"
         "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors\n\n";
    return s;
}

// Read groups A and B share a platform unit (unless told not to); C has
// its own key.
void fillSmallTable(RecalTables& t, bool shared = true)
{
    // Standard error is captured and dropped so that registering the read groups can't add output
    // to the test run.
    testing::internal::CaptureStderr();
    t.getRGId("A", "PU1", "ILLUMINA");
    t.getRGId("B", shared ? "PU1" : "PU2", "ILLUMINA");
    t.getRGId("C", nullptr, "ILLUMINA");
    testing::internal::GetCapturedStderr();
    // Errors are held as integers in units of 1 / kQCalErrorScale, so fractions such as 12.5 have
    // to be scaled before they are added.
    auto add = [](QCalDataUnit& c, int64_t obs, double errs) {
        c.observations += obs;
        c.errors += uint64_t(errs * kQCalErrorScale);
    };
    // The loop runs over entries, not IDs. When shared, A and B are both entry 0 and C is entry 1,
    // so all three get rows. When not shared, B is entry 1 and C, entry 2, gets no counts.
    for (int rg = 0; rg < 2; ++rg) {
        QCalDataUnit* cells = t.cellArray(rg);
        QCalDataUnit* m = cells + t.blockOffset(kQCalMismatch);
        QCalDataUnit* in = cells + t.blockOffset(kQCalInsertion);
        // The read-group cell must equal the sum of its quality cells: 2000 + 1000 observations
        // and 2 + 10.5 errors give 3000 and 12.5.
        add(m[0], 3000, 12.5);
        add(m[RecalTables::qualityCell(30)], 2000, 2);
        add(m[RecalTables::qualityCell(20)], 1000, 10.5);
        // A context is a base-4 number with A, C, G, T as 0..3 and the first base in the lowest
        // digit: CG is 1 + 2 * 4 = 9, and TTT below is 3 + 12 + 48 = 63.
        add(m[t.contextCell(kQCalMismatch, 30, 9)], 2000, 2);   // "CG"
        // Two-base contexts take the slots 0..15, so 16 is the slot for bases without a context.
        add(m[t.contextCell(kQCalMismatch, 20, 16)], 1000, 0);  // no context: not written
        // The cycle slot is the cycle plus the bound of 500: slot 0 is -500, slot 1000 is 500 and
        // slot 501 is 1.
        add(m[t.cycleCell(kQCalMismatch, 30, 0)], 1, 0);        // cycle -500
        add(m[t.cycleCell(kQCalMismatch, 30, 1000)], 1, 1);     // cycle 500
        // Adding rg makes the two entries differ, 999 against 1000, so a row written or loaded
        // under the wrong read group shows up.
        add(m[t.cycleCell(kQCalMismatch, 20, 501)], 999 + rg, 10.5); // cycle 1
        add(in[0], 3000, 0.25);
        // Insertion keys are the quality plus 33, so key 78 is quality 45, the number the file
        // shows.
        add(in[RecalTables::qualityCell(78)], 3000, 0.25);
        add(in[t.contextCell(kQCalInsertion, 78, 63)], 3000, 0.25); // "TTT"
    }
}

// Gives each test a folder of its own and the two directions of the format: write produces a text
// table from counts, load parses a given text and reports how that went.
class QCalTableFileTest : public testing::Test {
protected:
    std::string write(RecalTables& t, const std::string& name = "t.txt")
    {
        const std::string path = dir.file(name);
        writeRecalTable(t, path, false);
        return path;
    }
    // Loads text; returns standard error, and whether it loaded.
    std::string load(const std::string& text, bool& ok, ReadQualCal* out = nullptr)
    {
        const std::string path = dir.file("in.txt");
        // The same file name is reused on each call, so the path in an expected message can be
        // worked out before the call.
        testutil::writeFile(path, text);
        ReadQualCal q(path, false);
        // Only one capture of standard error can be active in googletest, so both failure kinds
        // are caught here and control still reaches the matching GetCapturedStderr. Any other
        // exception escapes and fails the test.
        testing::internal::CaptureStderr();
        ok = true;
        try {
            q.loadRecalTable(true);
        } catch (const InvalidArgument& e) {
            ok = false;
            // The exception names only the file; the details of a bad line go to standard error,
            // which is why the callers compare the returned text.
            EXPECT_EQ(std::string(e.what()), "Error: QualCal failed to load table file " + path);
        } catch (const RuntimeError&) {
            ok = false;
        }
        std::string err = testing::internal::GetCapturedStderr();
        // The result is copied out only after a successful load, so a caller's object is never
        // replaced by a half-read table.
        if (out && ok) *out = q;
        return err;
    }
    testutil::TempDir dir{"pel_qcal"};
};

TEST_F(QCalTableFileTest, EmptyTable)
{
    RecalTables t;
    // The comparison is byte for byte, so a changed argument default, title or separator in the
    // writer fails here.
    EXPECT_EQ(testutil::readFile(write(t)), emptyTableText());
    writeRecalTable(t, "", false); // nothing to do
}

TEST_F(QCalTableFileTest, RowsAndNames)
{
    RecalTables t;
    fillSmallTable(t);
    // RecalTable0 gets six rows: the IDs A, B and C, each with M and I. Deletions were never
    // counted and have no row.
    const std::string text = testutil::readFile(write(t));
    // Shared keys write each row under every ID, in list order.
    EXPECT_NE(text.find("#:PELORATH_QCAL_TABLE:6:6\n#:PELORATH_QCAL_TABLE:RecalTable0:\n"), std::string::npos);
    EXPECT_NE(text.find("A\tM\t"), std::string::npos);
    // Finding B's row right after the end of A's proves that the IDs of a shared key are written
    // next to each other, with errors to two decimals.
    EXPECT_NE(text.find("\t3000\t12.50\nB\tM\t"), std::string::npos);
    EXPECT_NE(text.find("A\t30\tM\t"), std::string::npos);
    EXPECT_NE(text.find("A\t30\tCG\tContext\tM\t"), std::string::npos);
    // The insertion key 78 is written as the quality, 78 - 33 = 45.
    EXPECT_NE(text.find("A\t45\tTTT\tContext\tI\t"), std::string::npos);
    EXPECT_NE(text.find("A\t30\t-500\tCycle\tM\t"), std::string::npos);
    EXPECT_NE(text.find("A\t30\t500\tCycle\tM\t"), std::string::npos);
    EXPECT_NE(text.find("B\t20\t1\tCycle\tM\t"), std::string::npos);
    EXPECT_NE(text.find("\nC\t20\t1\tCycle\tM\t"), std::string::npos);
    // Context rows of every entry come before the cycle rows.
    EXPECT_LT(text.rfind("Context"), text.find("\tCycle\t"));

    bool ok = false;
    ReadQualCal q("", false);
    // Empty standard error also shows that cycles -500 and 500, exactly on the bound, load without
    // the warning that 501 gets in LoaderMessages.
    EXPECT_EQ(load(text, ok, &q), "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(q.readGroupIndex.size(), 3u);
    // The text holds IDs but no platform units, so A and B, one entry when written, come back as
    // two read groups with separate indices.
    EXPECT_EQ(q.readGroupIndex["A"], 0);
    EXPECT_EQ(q.readGroupIndex["B"], 1);
    EXPECT_EQ(q.readGroupIndex["C"], 2);
    EXPECT_EQ(q.readGroupTable["A"][ReadQualCal::M].observations, 3000);
    EXPECT_EQ(q.readGroupTable["A"][ReadQualCal::M].errors, uint64_t(12.5 * kQCalErrorScale));
    EXPECT_EQ(q.qualityTable["B"][ReadQualCal::I][78].observations, 3000);
    // The loaded table is indexed by the key 78 again, while the reported quality keeps the 45
    // from the file.
    EXPECT_EQ(q.qualityTable["B"][ReadQualCal::I][78].reportedQuality, 45);
    EXPECT_EQ(q.contextTable["A"][ReadQualCal::M][30]["CG"].observations, 2000);
    EXPECT_EQ(q.cycleTable["B"][ReadQualCal::M][20]["1"].observations, 999);
    EXPECT_EQ(q.cycleTable["C"][ReadQualCal::M][20]["1"].observations, 1000);
    EXPECT_EQ(q.lowestCycle, -500);
    EXPECT_EQ(q.highestCycle, 500);
    // Only the qualities 20 and 30 have substitution rows, so they are the two ends of the range;
    // 25 would lie inside it without a row.
    EXPECT_EQ(q.qualityRanges["A"][ReadQualCal::M].low, 20);
    EXPECT_EQ(q.qualityRanges["A"][ReadQualCal::M].high, 30);
    EXPECT_EQ(q.quantization.length, 94);
    int64_t histogram = 0;
    for (int64_t c : q.quantization.counts) histogram += c;
    // Counts are taken per entry, not per written ID: two entries with 3000 substitutions and 3000
    // insertions each give 12000, where three IDs would give 18000.
    EXPECT_EQ(histogram, 12000); // every quality cell's observations

    // Writing is deterministic.
    RecalTables again;
    fillSmallTable(again);
    EXPECT_EQ(testutil::readFile(write(again, "again.txt")), text);
}

// Replaces the first match in a copy of the text, so the caller's table stays intact for the next
// case. The searched part needn't be a whole line. A missing match is reported but doesn't stop
// the test, and the text then comes back unchanged.
std::string replaceLine(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(QCalTableFileTest, WriteLoadWriteAgain)
{
    RecalTables t;
    // Each ID gets its own key here because the file can't express sharing: A and B would load as
    // separate read groups, and the second text could not be relied on to match the first.
    fillSmallTable(t, false);
    const std::string text = testutil::readFile(write(t));
    ReadQualCal q(dir.file("t.txt"), false);
    testing::internal::CaptureStderr();
    q.loadRecalTable(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    RecalTables again;
    // Goes back from the loaded form to count cells, so the final comparison covers loader,
    // conversion and writer together.
    loadedIntoTables(q, again);
    EXPECT_EQ(testutil::readFile(write(again, "again.txt")), text);
}

TEST_F(QCalTableFileTest, LoaderMessages)
{
    RecalTables t;
    fillSmallTable(t);
    const std::string text = testutil::readFile(write(t));
    const std::string path = dir.file("in.txt");
    // This row keeps its line break so that it can be doubled as a whole line. The two rows cut
    // out below leave it off, since the messages quote a line without it.
    const std::string table0Row = text.substr(text.find("A\tM\t"), text.find('\n', text.find("A\tM\t")) -
                                                                      text.find("A\tM\t") + 1);
    const std::string insertionContext = text.substr(text.find("A\t45\tTTT"), text.find('\n', text.find("A\t45\tTTT")) -
                                                                                  text.find("A\t45\tTTT"));
    const std::string cycle500 = text.substr(text.find("A\t30\t500\tCycle"),
                                             text.find('\n', text.find("A\t30\t500\tCycle")) -
                                                 text.find("A\t30\t500\tCycle"));
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        std::string err;
    };
    // Searching with the line break in front finds the row of quality 3 itself, not a 3 inside
    // another row; adding 1 steps past the break.
    const size_t q3 = text.find("\n3\t") + 1;
    const std::string quantized3 = text.substr(q3, text.find('\n', q3) - q3);
    // Insertion contexts are three bases long, so TT is too short, and TNT has the right length
    // but a letter outside ACGT.
    const std::string shortContext = replaceLine(insertionContext, "TTT", "TT");
    const std::string badLetter = replaceLine(insertionContext, "TTT", "TNT");
    // Quality 61 has the key 61 + 33 = 94, one past the last key 93. Like cycle 501 below, it
    // costs a warning and its row, not the load.
    const std::string score61 = replaceLine(insertionContext, "A\t45\t", "A\t61\t");
    const std::string cycle501 = replaceLine(cycle500, "\t500\t", "\t501\t");
    // Some cases print an error and still load: a quantization row outside 0..93 is reported
    // without failing the table. Tables are numbered from 0 in the messages, so RecalTable1, after
    // Arguments, Quantized and RecalTable0, is the 3-th. Declaring 600 rows makes the loader read
    // the closing empty line as a row, hence the message that quotes an empty line. Lowering the
    // table count to 2 or 0 simply ends the reading early.
    const std::vector<Case> cases = {
        {"no empty line at the end", text.substr(0, text.size() - 1), false,
         "Error: failed to read table file " + path + "\n"},
        {"two tables", replaceLine(text, "V1:5\n", "V1:2\n"), true, ""},
        {"no tables", replaceLine(text, "V1:5\n", "V1:0\n"), true, ""},
        {"short first line", "#:PELORATH\n", false, "Error: wrong format for quality table\n"},
        {"surplus row", replaceLine(text, table0Row, table0Row + table0Row), false,
         "Error: wrong format for quality table\n"},
        {"surplus row after the last table", text + "A\t1\t1\tCycle\tM\t1\t1\t0\n", true, ""},
        {"context of the wrong length", replaceLine(text, insertionContext, shortContext), false,
         "Error: length of context TT does not meet the requirement in this line: " + shortContext + "\n"},
        {"context letter", replaceLine(text, insertionContext, badLetter), false,
         "Error: wrong format for quality table in this line: " + badLetter + "\n"},
        {"quality score 61", replaceLine(text, insertionContext, score61), true,
         "Warning: skip this large score 61 in this line: " + score61 + "\n"},
        {"cycle 501", replaceLine(text, cycle500, cycle501), true,
         "Warning: skip this large cycle 501 in this line: " + cycle501 + "\n"},
        {"wrong table name", replaceLine(text, ":RecalTable1:", ":RecalTableX:"), false,
         "Error: expecting 3-th table RecalTable1 but got RecalTableX\n"},
        {"wrong column count", replaceLine(text, "TABLE:6:6\n", "TABLE:5:6\n"), false,
         "Error: there should be 6 columns but got 5 in this table: RecalTable0\n"},
        {"more rows declared than given", replaceLine(text, "TABLE:6:6\n", "TABLE:6:600\n"), false,
         "Error: there should be 6 tokens in this line: \n"},
        {"missing rows", text.substr(0, text.rfind('\n', text.find("\tCycle\t")) + 1), false,
         "Error: table file terminates prematurely: " + path + "\n"},
        {"event letter", replaceLine(text, "A\tM\t", "A\tX\t"), false, "Error: invalid operation X\n"},
        {"negative quantized row", replaceLine(text, "\n" + quantized3, "\n-" + quantized3), true,
         "Error: the quantization level -3 is below 0 in this line: -" + quantized3 + "\n"},
        {"quantized row beyond the map", replaceLine(text, "\n" + quantized3, "\n94" + quantized3.substr(1)), true,
         "Error: the quantization level 94 exceeds the maximum 94 in this line: 94" + quantized3.substr(1) + "\n"},
        {"cycle bound", replaceLine(text, "maximum_cycle_value\t500", "maximum_cycle_value\t2000000000"), false,
         "Error: maximum_cycle_value 2000000000 is outside 1..100000 in this line: maximum_cycle_value\t2000000000\n"},
        {"quantizing levels", replaceLine(text, "quantizing_levels\t16", "quantizing_levels\t0"), false,
         "Error: quantizing_levels 0 is outside 1..94 in this line: quantizing_levels\t0\n"},
        {"boolean", replaceLine(text, "no_standard_covs\tfalse", "no_standard_covs\tno"), false, ""},
        {"token count", replaceLine(text, "force_platform\tnull", "force_platform\tnull\tx"), false,
         "Error: there should be 2 tokens in this line: force_platform\tnull\tx\n"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        const std::string err = load(c.text, ok);
        EXPECT_EQ(ok, c.ok) << c.what;
        // The whole output is compared, so an additional message fails a case just as a missing
        // one does.
        EXPECT_EQ(err, c.err) << c.what;
    }
    bool ok = true;
    ReadQualCal missing(dir.file("none.txt"), false);
    testing::internal::CaptureStderr();
    EXPECT_THROW(missing.loadRecalTable(false), InvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Failed to open file " + dir.file("none.txt") + ": No such file or directory\n");
    // A value of 5000 characters makes the line too long to load. Only the failure is checked, not
    // its message.
    const std::string longLine = replaceLine(text, "force_platform\tnull", "force_platform\t" + std::string(5000, 'x'));
    load(longLine, ok);
    EXPECT_FALSE(ok);
}

TEST_F(QCalTableFileTest, PrefixesAndCorruptNumbersNeverCrash)
{
    RecalTables t;
    fillSmallTable(t);
    const std::string text = testutil::readFile(write(t));
    int loaded = 0, failed = 0;
    // Walks over the line breaks and cuts before each one, right after it and two characters into
    // the next line. The first round starts at 0 and so includes the empty file.
    for (size_t at = 0; at < text.size(); at = text.find('\n', at + 1)) {
        for (size_t cut : {at, at + 1, at + 3}) {
            if (cut > text.size()) continue;
            bool ok = false;
            // Whether a prefix loads is left open. What is tested is that load returns at all and
            // that a refusal has one of the expected exception types.
            load(text.substr(0, cut), ok);
            (ok ? loaded : failed)++;
        }
        if (at == std::string::npos) break;
    }
    EXPECT_GT(failed, 0);
    // Every field of every row replaced by values no count has.
    std::vector<std::string> lines;
    // This split relies on the text ending in a line break: without one, find would return npos,
    // and npos + 1 wraps to 0 and starts over.
    for (size_t from = 0; from < text.size();) {
        const size_t nl = text.find('\n', from);
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    // Covers a negative number, one too large for 64 bits, a non-number, a double far outside the
    // integer range, plain letters and an empty field.
    const std::vector<std::string> bad = {"-5", "99999999999999999999999", "nan", "1e300", "abc", ""};
    for (size_t li = 0; li < lines.size(); ++li) {
        const std::string& line = lines[li];
        // Header lines and empty lines are skipped. Column titles contain tabs and are edited like
        // rows.
        if (line.empty() || line[0] == '#' || line.find('\t') == std::string::npos) continue;
        std::vector<std::string> fields;
        for (size_t from = 0;;) {
            const size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        // Starts at 1 so the first field, which names the row, stays valid and the loader gets as
        // far as the edited one.
        for (size_t f = 1; f < fields.size(); ++f)
            for (const auto& v : bad) {
                std::string edited;
                // The tabs are kept even around an empty value, so the edit changes a field and
                // not the number of separators.
                for (size_t g = 0; g < fields.size(); ++g) edited += (g ? "\t" : "") + (g == f ? v : fields[g]);
                std::string all;
                for (size_t k = 0; k < lines.size(); ++k) all += (k == li ? edited : lines[k]) + "\n";
                bool ok = false;
                load(all, ok);
                (ok ? loaded : failed)++;
            }
    }
    SUCCEED() << loaded << " loaded, " << failed << " failed";
}

TEST_F(QCalTableFileTest, WriteFailures)
{
    RecalTables t;
    fillSmallTable(t);
    try {
        writeRecalTable(t, dir.file("no/such/dir/t.txt"), false);
        // FAIL returns from the test instead of throwing, so the handler below can't swallow it.
        FAIL() << "wrote into a missing folder";
    } catch (const InvalidArgument& e) {
        // Searching backwards from position 0 matches only at the start, which leaves the system's
        // reason after the path unchecked.
        EXPECT_EQ(std::string(e.what()).rfind("Error: Failed to open file " + dir.file("no/such/dir/t.txt"), 0), 0u)
            << e.what();
    }
    // A full device fails at the last flush, which the close reports.
    try {
        writeRecalTable(t, "/dev/full", false);
        FAIL() << "a table written to /dev/full succeeded";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error: Failed to write to file /dev/full: ", 0), 0u) << e.what();
    }
}

} // namespace
