// The panel-of-normals file: a save and load reproduce every value, target,
// name and vector; the layout as HDF5's own h5dump lists it; the Part's edge
// cases; and panels damaged with our own writer (a data set left out or
// resized, bad target strings, a truncated file, a text file), each refused
// with its message.
//
// Data: the panel of PanelFixture.h (8 targets x 4 normals).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/pon/Hdf5File.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "base/Error.h"
#include "tests/algo/cnv/pon/PanelFixture.h"

namespace fs = std::filesystem;

namespace {

using cnvtest::PanelFixture;

// ASSERT_EQ returns from this helper only, not from the calling test. It has to come first,
// because the loop indexes b by the length of a.
void expectSameTargets(const std::vector<TargetPtr>& a, const std::vector<TargetPtr>& b, const char* what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i]->contig, b[i]->contig) << what << " " << i;
        EXPECT_EQ(a[i]->start, b[i]->start) << what << " " << i;
        EXPECT_EQ(a[i]->stop, b[i]->stop) << what << " " << i;
        EXPECT_EQ(a[i]->name, b[i]->name) << what << " " << i;
    }
}

// The shape is compared before the values, since a 2 x 4 and a 4 x 2 matrix can have equal flat
// arrays. Going through the row-major array lets the two sides use different storage kinds.
void expectSameValues(const Matrix& a, const Matrix& b, const char* what)
{
    ASSERT_EQ(a.nRows, b.nRows) << what;
    ASSERT_EQ(a.nCols, b.nCols) << what;
    // Bit for bit: the file holds native doubles.
    EXPECT_EQ(a.toRowMajorArray(), b.toRowMajorArray()) << what;
}

// The message a load of the file throws, "" when it loads.
std::string loadError(const std::string& path)
{
    // Loading happens in the constructor, so building the object is the whole check. An exception
    // of another type is not caught here and fails the test that called.
    try {
        PanelOfNormals p(path);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// Each test gets its own folder with a freshly saved panel at path_. Tests that need a broken
// panel change a copy made by damaged(), so path_ stays loadable for the whole test.
class PanelFile : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // in a folder that was not created.
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_.file("pon.h5");
        fixture_.panel->save(path_);
    }
    // A copy of the saved panel, changed through HDF5 and our writers.
    std::string damaged(const std::string& name, const std::function<void(Hdf5File&)>& change) const
    {
        const std::string copy = dir_.file(name);
        // Overwriting lets a loop reuse one file name. Every call starts again from the intact
        // panel, so the damage of one case never carries over to the next.
        fs::copy_file(path_, copy, fs::copy_options::overwrite_existing);
        Hdf5File f(copy, Hdf5File::Access::kReadWrite);
        change(f);
        // The file is closed before its name is returned, so the loader opens it with all changes
        // written and no writer still holding it.
        f.close();
        return copy;
    }
    static void remove(Hdf5File& f, const std::string& path)
    {
        // Deleting the link frees the name, which lets a replacement be created at the same path.
        // HDF5 reports failure with a negative value.
        ASSERT_GE(H5Ldelete(f.file().getId(), path.c_str(), H5P_DEFAULT), 0) << path;
    }
    // Cuts the path at its last slash: "/targets/block0_values" gives "/targets". The writers take
    // the group and the full path as separate arguments.
    static std::string groupOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

    testutil::TempDir dir_{"pel_pon"};
    PanelFixture fixture_;
    std::string path_;
};

TEST_F(PanelFile, SaveThenLoadReproducesEverything)
{
    const PanelOfNormals& a = *fixture_.panel;
    // The loaded panel is compared with the one in memory that was saved, so an error in either
    // the writer or the reader shows up, unless both make matching ones.
    const PanelOfNormals b(path_);
    EXPECT_TRUE(b.loadedFromFile);
    EXPECT_EQ(b.version, 6.0);
    EXPECT_EQ(b.numTargets, PanelFixture::T);
    EXPECT_EQ(b.numSamples, PanelFixture::S);
    EXPECT_EQ(b.numSingularValues, PanelFixture::S);
    EXPECT_EQ(b.numEigenSamples, 2);
    expectSameValues(*a.logNormalsPinv, *b.logNormalsPinv, "logNormalsPinv");
    expectSameValues(*a.reducedPon, *b.reducedPon, "reducedPon");
    expectSameValues(*a.reducedPonPinv, *b.reducedPonPinv, "reducedPonPinv");
    EXPECT_EQ(a.singularValues, b.singularValues);
    EXPECT_EQ(a.targetVariances, b.targetVariances);
    EXPECT_EQ(a.targetFactors, b.targetFactors);
    expectSameTargets(a.rawTargets, b.rawTargets, "rawTargets");
    // These two are pointers that the following lines dereference, so the test has to stop here
    // when one of them is empty.
    ASSERT_TRUE(b.fntControlMatrix && b.logNormals);
    expectSameValues(*a.fntControlMatrix, *b.fntControlMatrix, "fntControlMatrix");
    expectSameValues(*a.logNormals, *b.logNormals, "logNormals");
    expectSameTargets(a.fntControlMatrix->targets, b.fntControlMatrix->targets, "fnt targets");
    expectSameTargets(a.logNormals->targets, b.logNormals->targets, "logNormals targets");
    EXPECT_EQ(a.fntControlMatrix->sampleNames, b.fntControlMatrix->sampleNames);
    EXPECT_EQ(a.logNormals->sampleNames, b.logNormals->sampleNames);
    // The loaded matrices come with their medians.
    EXPECT_TRUE(b.logNormals->rowMediansValid && b.logNormals->colMediansValid);
}

TEST_F(PanelFile, TargetListsAndSingleValues)
{
    Hdf5File f(path_, Hdf5File::Access::kRead);
    std::vector<std::string> list, names;
    // The list is flat, with three strings per target in the order contig, start, stop. The names
    // are kept in a data set of their own, so list and names must agree in order.
    ASSERT_TRUE(readStrings(f, "/raw_targets/block0_values", list));
    ASSERT_TRUE(readStrings(f, "/raw_targets/index", names));
    // A start of 0 is stored as "1" and read back as 0.
    ASSERT_EQ(list.size(), 3u * PanelFixture::T);
    // Only the start shifts by one: the second target begins at 1000 in memory and is stored as
    // "1001", while its stop 1301 is written unchanged.
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 6),
              (std::vector<std::string>{"chr1", "1", "300", "chr1", "1001", "1301"}));
    EXPECT_EQ(names.front(), "T0");
    // This opens the file a second time while f is still open, which works because f only reads.
    EXPECT_EQ(PanelOfNormals(path_).rawTargets.front()->start, 0);
    std::vector<double> v;
    ASSERT_TRUE(readDoubles(f, "/num_target_cols/values", v));
    // The 3 matches the three strings stored per target. It is written as a double in a data set
    // of one element, like the version.
    EXPECT_EQ(v, std::vector<double>{3.0});
    ASSERT_TRUE(readDoubles(f, "/version/values", v));
    EXPECT_EQ(v, std::vector<double>{6.0});
}

TEST_F(PanelFile, LayoutAsH5dumpListsIt)
{
    if (!testutil::haveTool("h5dump")) GTEST_SKIP() << "no h5dump (Debian hdf5-tools)";
    // With -H h5dump prints only the structure and types, not the values, so the text stays short
    // enough to show on failure.
    const std::string text = testutil::run("h5dump -H " + testutil::shq(path_));
    // path -> "string" or the dimensions, from h5dump's nesting of groups.
    std::map<std::string, std::string> found;
    // The parser keeps the last group, data set and type it has seen. h5dump prints the type
    // before the data space, so the data space line completes an entry.
    std::string group, dataSet, type;
    // The space pattern wants digits for both the current and the maximum dimensions. A data set
    // of unlimited size would not match and would then be absent from the map.
    const std::regex groupLine(R"re(^\s*GROUP "([^"]+)" \{)re"), dataSetLine(R"re(^\s*DATASET "([^"]+)" \{)re"),
        spaceLine(R"re(DATASPACE\s+SIMPLE \{ \( ([0-9, ]+) \) / \( ([0-9, ]+) \) \})re");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // The root group is skipped so that the key does not start with a doubled slash. Only the
        // innermost group name is kept, which suits a layout that is one group deep.
        if (std::regex_search(line, m, groupLine) && m[1] != "/") group = m[1];
        else if (std::regex_search(line, m, dataSetLine)) dataSet = m[1], type.clear();
        else if (line.find("H5T_STRING") != std::string::npos) type = "string";
        else if (line.find("H5T_IEEE_F64LE") != std::string::npos) type = "double";
        else if (line.find("STRSIZE H5T_VARIABLE") != std::string::npos && type == "string") type = "vlen string";
        else if (std::regex_search(line, m, spaceLine)) found["/" + group + "/" + dataSet] = type + " " + m[1].str();
    }
    // The fixture has 8 targets and 4 normals in the panel, and 10 targets and 5 samples in the
    // fnt control matrix. Target lists hold three strings each, so 30 and 24. Matrices are stored
    // with samples as rows and targets as columns, and the two reduced ones have one row for each
    // of the 2 eigen-samples.
    const std::map<std::string, std::string> expected = {
        {"/version/values", "double 1"},
        {"/targets/block0_values", "vlen string 30"},
        {"/num_target_cols/values", "double 1"},
        {"/raw_targets/block0_values", "vlen string 24"},
        {"/log_normals_targets/block0_values", "vlen string 24"},
        {"/target_factors/values", "double 10"},
        {"/target_variances/block0_values", "double 8"},
        {"/fnt_control_matrix/block0_values", "double 5, 10"},
        {"/log_normals/block0_values", "double 4, 8"},
        {"/log_normals_pinv/block0_values", "double 4, 8"},
        {"/reduced_pon/block0_values", "double 2, 8"},
        {"/reduced_pon_pinv/block0_values", "double 2, 8"},
        {"/target_factors/index", "vlen string 10"},
        {"/raw_targets/index", "vlen string 8"},
        {"/reduced_pon/axis1", "vlen string 8"},
        {"/fnt_control_matrix/axis0", "vlen string 5"},
        {"/log_normals/block0_items", "vlen string 4"},
        {"/log_normals_singular_values/block0_values", "double 4"},
    };
    // Comparing whole maps also catches a data set that is written but not listed above, not just
    // one that is lacking or has another shape.
    EXPECT_EQ(found, expected) << text;
    // Only groups and data sets: no attributes.
    EXPECT_EQ(text.find("ATTRIBUTE"), std::string::npos);
}

TEST_F(PanelFile, EdgeCasesOfThePart)
{
    // No target factors: none written, and the load fails on them.
    PanelFixture noFactors;
    // An empty vector makes save leave the data set out without an error. The panel is refused
    // only when it is loaded again.
    noFactors.panel->targetFactors.clear();
    const std::string nf = dir_.file("nofactors.h5");
    noFactors.panel->save(nf);
    EXPECT_FALSE(Hdf5File(nf, Hdf5File::Access::kRead).exists("/target_factors/values"));
    EXPECT_EQ(loadError(nf),
              "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n");

    // No singular values: loads with -1.
    PanelFixture noSingular;
    // A count of -1 stands for a panel without singular values. Unlike the target factors they are
    // optional, so the load succeeds and gives back -1 and an empty vector.
    noSingular.panel->numSingularValues = -1;
    const std::string ns = dir_.file("nosingular.h5");
    noSingular.panel->save(ns);
    const PanelOfNormals loaded(ns);
    EXPECT_EQ(loaded.numSingularValues, -1);
    EXPECT_TRUE(loaded.singularValues.empty());

    // A missing folder fails at the open, leaving nothing.
    try {
        fixture_.panel->save(dir_.file("nodir/pon.h5"));
        // Reached only when save did not throw. ADD_FAILURE is not fatal, so the remaining cases
        // still run.
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: CNV: Failed to open file " + dir_.file("nodir/pon.h5") + ": No such file or directory\n");
    }
    // A save over an existing file replaces it whole; nothing else is left.
    testutil::writeFile(dir_.file("old.h5"), "old\n");
    fixture_.panel->save(dir_.file("old.h5"));
    EXPECT_EQ(loadError(dir_.file("old.h5")), "");
    std::vector<std::string> names;
    // Listing the folder shows that no temporary file remains from any save and that the failed
    // one did not create nodir. The iteration order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"nofactors.h5", "nosingular.h5", "old.h5", "pon.h5"}));
}

TEST_F(PanelFile, EveryMissingDataSetHasItsMessage)
{
    // Each pair is a data set to remove and the exact message the load must then give. An empty
    // message means the panel still loads without it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/version/values", "Failed to load version from Panel of Normals input file.\n"},
        {"/target_factors/index", "Failed to load target names from Panel of Normals input file.\n"},
        {"/raw_targets/index", "Failed to load raw target names from Panel of Normals input file.\n"},
        {"/reduced_pon/axis1", "Failed to load panel target names from Panel of Normals input file.\n"},
        {"/targets/block0_values", "Failed to load target list from Panel of Normals input file.\n"},
        {"/raw_targets/block0_values", "Failed to load raw target list from Panel of Normals input file.\n"},
        {"/log_normals_targets/block0_values", "Failed to load panel target list from Panel of Normals input file.\n"},
        {"/fnt_control_matrix/axis0", "Failed to load sample names from Panel of Normals input file.\n"},
        {"/log_normals/block0_items", "Failed to load panel sample names from Panel of Normals input file.\n"},
        {"/target_factors/values",
         "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n"},
        {"/target_variances/block0_values", "Failed to load target variances from Panel of Normals input file.\n"},
        {"/fnt_control_matrix/block0_values",
         "Failed to load target normalized count from Panel of Normals input file.\n"},
        {"/log_normals/block0_values", "Failed to load target normalized count from Panel of Normals input file.\n"},
        {"/log_normals_pinv/block0_values",
         "Failed to load target count inverse matrix from Panel of Normals input file.\n"},
        {"/reduced_pon/block0_values",
         "Failed to load reduced target count matrix from Panel of Normals input file.\n"},
        {"/reduced_pon_pinv/block0_values",
         "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n"},
        // Not read, or optional.
        {"/num_target_cols/values", ""},
        {"/log_normals_singular_values/block0_values", ""},
    };
    for (const auto& [path, message] : cases) {
        // One data set is removed from a fresh copy each time, so the message can come only from
        // that data set.
        const std::string file = damaged("missing.h5", [&](Hdf5File& f) { remove(f, path); });
        // The capture is put around the load alone. It has to be ended in every round, because
        // GoogleTest allows just one stderr capture at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(loadError(file), message) << path;
        const std::string err = testing::internal::GetCapturedStderr();
        // The string and matrix readers say which data set they missed.
        if (!message.empty() && path.find("/version/") == std::string::npos &&
            path.find("/target_factors/values") == std::string::npos &&
            path.find("/target_variances/") == std::string::npos) {
            // The condition leaves out the version, the target factors and the target variances,
            // which are plain lists of doubles, and the cases that load.
            EXPECT_NE(err.find("Dataset at " + path + " is not found.\n"), std::string::npos) << path << err;
        }
    }
}

TEST_F(PanelFile, SizeMismatchesAreRefused)
{
    // With T = 8 and S = 4 this gives TF = 10 and SF = 5, the numbers that appear in the messages
    // below.
    const int T = PanelFixture::T, S = PanelFixture::S, TF = T + 2, SF = S + 1;
    // These helpers fill data sets of a chosen size. The contents hardly matter, as nearly all
    // cases are refused for their shape or type before a value is used.
    auto strings = [](size_t n, const std::string& text) { return std::vector<std::string>(n, text); };
    auto doubles = [](size_t n) { return std::vector<double>(n, 1.0); };
    auto matrix = [](int r, int c) { return RowMajorMatrix(r, c); };
    struct Case {
        std::string path;
        // The writer receives the group and path from the loop, so a case names its data set once
        // and the lambda can't write to another one by mistake.
        std::function<void(Hdf5File&, const std::string& group, const std::string& path)> write;
        std::string message;
    };
    // The message may name another data set than the one changed, because the name lists set the
    // expected sizes. With 11 names in /target_factors/index, the untouched 30 strings of
    // /targets/block0_values are compared with 3 * 11 = 33. In the same way 6 sample names make
    // the fnt control matrix look one row short.
    const std::vector<Case> cases = {
        {"/targets/block0_values",
         [&](Hdf5File& f, auto& g, auto& p) { writeStrings(f, g, p, strings(3 * TF - 1, "7")); },
         "data set /targets/block0_values holds 29 values where 30 are expected"},
        {"/target_factors/index", [&](Hdf5File& f, auto& g, auto& p) { writeStrings(f, g, p, strings(TF + 1, "X")); },
         "data set /targets/block0_values holds 30 values where 33 are expected"},
        {"/target_factors/values",
         [&](Hdf5File& f, auto& g, auto& p) { writeDoubles(f, g, p, doubles(TF + 1).data(), TF + 1); },
         "data set /target_factors/values holds 11 values where 10 are expected"},
        {"/target_variances/block0_values",
         [&](Hdf5File& f, auto& g, auto& p) { writeDoubles(f, g, p, doubles(T - 1).data(), T - 1); },
         "data set /target_variances/block0_values holds 7 values where 8 are expected"},
        {"/target_variances/block0_values",
         [&](Hdf5File& f, auto& g, auto& p) {
             // The number of values is right, 1 * 8, but the data set has two dimensions where a
             // plain list is expected. The check therefore covers the rank as well as the total.
             const RowMajorMatrix m = matrix(1, T);
             writeMatrix(f, g, p, &m);
         },
         "data set /target_variances/block0_values holds 1 x 8 values where 8 are expected"},
        {"/fnt_control_matrix/block0_values",
         [&](Hdf5File& f, auto& g, auto& p) {
             // One target column is lacking, 9 instead of 10, while the sample rows are right.
             const RowMajorMatrix m = matrix(SF, TF - 1);
             writeMatrix(f, g, p, &m);
         },
         "data set /fnt_control_matrix/block0_values holds 5 x 9 values where 5 x 10 are expected"},
        {"/fnt_control_matrix/axis0", [&](Hdf5File& f, auto& g, auto& p) { writeStrings(f, g, p, strings(SF + 1, "S")); },
         "data set /fnt_control_matrix/block0_values holds 5 x 10 values where 6 x 10 are expected"},
        {"/log_normals/block0_values",
         [&](Hdf5File& f, auto& g, auto& p) {
             const RowMajorMatrix m = matrix(S, T + 1);
             writeMatrix(f, g, p, &m);
         },
         "data set /log_normals/block0_values holds 4 x 9 values where 4 x 8 are expected"},
        {"/log_normals_pinv/block0_values",
         [&](Hdf5File& f, auto& g, auto& p) {
             // Here the row count is off, 3 instead of 4, so both dimensions of the stored
             // matrices are covered between the cases.
             const RowMajorMatrix m = matrix(S - 1, T);
             writeMatrix(f, g, p, &m);
         },
         "data set /log_normals_pinv/block0_values holds 3 x 8 values where 4 x 8 are expected"},
        {"/reduced_pon_pinv/block0_values",
         [&](Hdf5File& f, auto& g, auto& p) {
             // The expected 2 rows come from /reduced_pon/block0_values, which fixes the number of
             // eigen-samples for both reduced matrices.
             const RowMajorMatrix m = matrix(3, T);
             writeMatrix(f, g, p, &m);
         },
         "data set /reduced_pon_pinv/block0_values holds 3 x 8 values where 2 x 8 are expected"},
        {"/reduced_pon/block0_values",
         [&](Hdf5File& f, auto& g, auto& p) {
             // No other data set states the number of eigen-samples, so the only limit is the
             // target count. T + 1 = 9 rows is the smallest number beyond it.
             const RowMajorMatrix m = matrix(T + 1, T);
             writeMatrix(f, g, p, &m);
         },
         "data set /reduced_pon/block0_values holds 9 eigen-samples for 8 targets; at most one per target fits"},
        {"/log_normals_singular_values/block0_values",
         [&](Hdf5File& f, auto& g, auto& p) { writeDoubles(f, g, p, doubles(S + 1).data(), S + 1); },
         "data set /log_normals_singular_values/block0_values holds 5 values where at most 4 fit"},
        {"/raw_targets/index",
         [&](Hdf5File& f, auto& g, auto& p) { writeDoubles(f, g, p, doubles(T).data(), T); },
         "data set /raw_targets/index does not hold variable-length strings"},
        {"/log_normals/block0_values",
         [&](Hdf5File& f, auto& g, auto& p) { writeStrings(f, g, p, strings(S * T, "1")); },
         "data set /log_normals/block0_values holds 32 values where 4 x 8 are expected"},
        // A count no file of this size can hold is refused before anything
        // is allocated for it (the data set was never written).
        {"/target_factors/index",
         [&](Hdf5File& f, auto&, auto& p) {
             // Only the dimension is declared and no string is written, so the file stays small
             // while claiming a hundred million elements.
             const hsize_t dims[1] = {100000000};
             f.file().createDataSet(p, H5::StrType(H5::PredType::C_S1, H5T_VARIABLE), H5::DataSpace(1, dims));
         },
         "data set /target_factors/index claims 100000000 values, more than the file can hold"},
        {"/reduced_pon/axis1", [&](Hdf5File& f, auto& g, auto& p) { writeStrings(f, g, p, strings(T, "Q")); },
         "data set /reduced_pon/axis1 names the target Q, which /target_factors/index lacks"},
    };
    for (const Case& c : cases) {
        const std::string file = damaged("resized.h5", [&](Hdf5File& f) {
            // The old data set has to go first, since HDF5 does not create a data set at a path
            // that is already taken.
            remove(f, c.path);
            c.write(f, groupOf(c.path), c.path);
        });
        const std::string error = loadError(file);
        // The comparison covers the whole text, including the file path at the front and the full
        // stop at the end, so a change of wording in the loader has to be repeated here.
        EXPECT_EQ(error, "Panel of Normals input file " + file + ": " + c.message + ".") << c.path;
    }
}

TEST_F(PanelFile, BadTargetStringsAreRefused)
{
    struct Case {
        // With three strings per target, 1 and 2 are the start and stop of the first target, 4 and
        // 5 those of the second. The messages count targets from 1.
        size_t index; // into /raw_targets/block0_values (start of target 1 is 1)
        std::string text;
        std::string message;
    };
    // Stored starts are one higher than in memory, so the limit 2147483648 becomes 2147483647, the
    // largest int32_t. Stops go up to the largest uint32_t, and "-1" must be refused rather than
    // wrap round to that value. The stop 999 fails because the second target starts at 1000 once
    // its stored 1001 is converted.
    const std::vector<Case> cases = {
        {1, "0", "holds the start \"0\" for target 1 where a number from 1 to 2147483648 is expected"},
        {1, "12x", "holds the start \"12x\" for target 1 where a number from 1 to 2147483648 is expected"},
        {4, "", "holds the start \"\" for target 2 where a number from 1 to 2147483648 is expected"},
        {2, "-1", "holds the stop \"-1\" for target 1 where a number from the start to 4294967295 is expected"},
        {5, "999", "holds the stop \"999\" for target 2 where a number from the start to 4294967295 is expected"},
    };
    for (const Case& c : cases) {
        const std::string file = damaged("strings.h5", [&](Hdf5File& f) {
            std::vector<std::string> list;
            // The list is read before its data set is removed, and all other strings are written
            // back as they were. The one changed entry is then the sole cause of the error.
            ASSERT_TRUE(readStrings(f, "/raw_targets/block0_values", list));
            list[c.index] = c.text;
            remove(f, "/raw_targets/block0_values");
            writeStrings(f, "/raw_targets", "/raw_targets/block0_values", list);
        });
        EXPECT_EQ(loadError(file), "Panel of Normals input file " + file + ": data set /raw_targets/block0_values " +
                                       c.message + ".")
            << c.text;
    }
    // A stop equal to the 0-based start (an empty target) still reads.
    const std::string file = damaged("empty.h5", [&](Hdf5File& f) {
        std::vector<std::string> list;
        ASSERT_TRUE(readStrings(f, "/raw_targets/block0_values", list));
        // Entry 5 is the stop of the second target, whose stored start "1001" reads as 1000. Start
        // and stop are then equal, one step above the 999 refused in the cases.
        list[5] = "1000";
        remove(f, "/raw_targets/block0_values");
        writeStrings(f, "/raw_targets", "/raw_targets/block0_values", list);
    });
    EXPECT_EQ(loadError(file), "");
}

TEST_F(PanelFile, FilesThatAreNoPanel)
{
    const std::string text = dir_.file("text.h5"), truncated = dir_.file("truncated.h5");
    testutil::writeFile(text, "contig\tstart\tstop\tname\n");
    const std::string bytes = testutil::readFile(path_);
    // The first half keeps the HDF5 signature at the start of the file, so this fails for its
    // length and not, like the text file, for its format.
    testutil::writeFile(truncated, bytes.substr(0, bytes.size() / 2));
    // For the text and the truncated file only the beginning of the message is fixed here, as the
    // rest carries HDF5's own reason. The entry for the file that does not exist runs to the final
    // line break.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {text, "Error: CNV: Failed to open file " + text + ": "},
        {truncated, "Error: CNV: Failed to open file " + truncated + ": "},
        {dir_.file("nosuch.h5"), "Error: CNV: Failed to open file " + dir_.file("nosuch.h5") +
                                     ": No such file or directory\n"},
    };
    for (const auto& [file, start] : cases) {
        try {
            PanelOfNormals p(file);
            ADD_FAILURE() << file << " loaded";
        } catch (const InvalidArgument& e) {
            // Only as many characters as the expected beginning has are compared. Another
            // exception type is not caught and fails the test.
            EXPECT_EQ(std::string(e.what()).substr(0, start.size()), start) << e.what();
        }
    }
    // The reason given by HDF5 has to survive in the message, as it tells a file of another format
    // from one that was cut short.
    EXPECT_NE(loadError(text).find("file signature not found"), std::string::npos) << loadError(text);
    EXPECT_NE(loadError(truncated).find("truncated file"), std::string::npos) << loadError(truncated);
}

} // namespace
