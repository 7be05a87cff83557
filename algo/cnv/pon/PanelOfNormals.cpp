/*
 * Moves a panel of normals between memory and its HDF5 file, and adopts the arrays of a freshly
 * built one. Loading reads the name lists first, because their lengths fix the sizes demanded of
 * the target lists, factors, variances and matrices that follow. Saving writes those data sets to
 * a temporary output, which takes its final name only after HDF5 has closed it. In the file the
 * two count matrices and the reduced panel lie transposed to their shape in memory, while the two
 * pseudo-inverses keep theirs. HDF5 exceptions are turned into InvalidArgument on opening and
 * RuntimeError afterwards.
 */
#include "algo/cnv/pon/PanelOfNormals.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "algo/cnv/pon/Hdf5File.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/OutputFile.h"

namespace {

// Given to built panels and written by every save, whatever version a loaded panel carries.
constexpr double kVersion = 6.0;

// The library's own version against the headers we were built with (it
// stops the program on a mismatch), and no error stacks printed by HDF5:
// failures reach the caller as exceptions with their own messages.
void prepareLibrary()
{
    H5check();
    H5::Exception::dontPrint();
}

// errno when the failure set it, else what HDF5 says.
std::string reason(const H5::Exception& e, int err)
{
    // errno is only meaningful here because the callers zero it before each stage; a value left by
    // an earlier call would otherwise be reported as the cause.
    if (err) return std::strerror(err);
    return hdf5ErrorText(e);
}

// Reorders the values but keeps the shape: the rows 1 2 3 and 4 5 6 become 1 4 2 5 3 6, still 2 x
// 3. It suits data sets stored in the orientation the panel uses; the reduced panel is stored
// transposed and needs no reordering.
std::unique_ptr<ColumnMajorMatrix> columnMajorOf(const RowMajorMatrix& m)
{
    return std::make_unique<ColumnMajorMatrix>(m.nRows, m.nCols, m.toColumnMajorArray());
}

// The loader's reading steps, with every size checked against the lists
// read before it so that nothing is indexed or allocated out of bounds.
class Loader {
public:
    explicit Loader(Hdf5File& file) : file_(file) {}

    // A negative expected skips the size check, which is how the lists that define the sizes are
    // read. The shape is compared before the read, so a wrong size and an absent data set give
    // different messages.
    void strings(const char* path, const char* missing, std::vector<std::string>& out, int64_t expected = -1)
    {
        if (expected >= 0) expectShape(path, {uint64_t(expected)});
        if (!readStrings(file_, path, out)) throw RuntimeError(missing);
    }
    void doubles(const char* path, const char* missing, std::vector<double>& out, int64_t expected)
    {
        expectShape(path, {uint64_t(expected)});
        if (!readDoubles(file_, path, out)) throw RuntimeError(missing);
    }
    std::unique_ptr<RowMajorMatrix> matrix(const char* path, const char* missing, size_t rows, size_t cols)
    {
        expectShape(path, {rows, cols});
        std::unique_ptr<RowMajorMatrix> m;
        if (!readMatrix(file_, path, m)) throw RuntimeError(missing);
        return m;
    }

    // Targets from a list of contig, start + 1 and stop strings and the
    // matching names.
    std::vector<TargetPtr> targets(const char* path, const std::vector<std::string>& list,
                                   const std::vector<std::string>& names)
    {
        // The list is indexed without a check: it must hold three strings per name, which load
        // ensures by passing 3 * names.size() as the expected size.
        std::vector<TargetPtr> out;
        out.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            auto t = std::make_shared<Target>();
            t->contig = list[3 * i];
            long long start1 = 0, stop = 0;
            // The start is 1-based in the file, so the upper limit is one above INT32_MAX and
            // start1 - 1 still fits the signed field. The strings "101" and "200" become start 100
            // and stop 200.
            if (!parseIntStrict(list[3 * i + 1].c_str(), 1, int64_t(INT32_MAX) + 1, start1))
                bad(path, "holds the start \"" + list[3 * i + 1] + "\" for target " + std::to_string(i + 1) +
                              " where a number from 1 to 2147483648 is expected");
            // The lower limit is the 0-based start, so a target of length zero is accepted but one
            // that ends before it starts is not. With start "101" the smallest stop taken is 100.
            if (!parseIntStrict(list[3 * i + 2].c_str(), start1 - 1, UINT32_MAX, stop))
                bad(path, "holds the stop \"" + list[3 * i + 2] + "\" for target " + std::to_string(i + 1) +
                              " where a number from the start to 4294967295 is expected");
            t->start = int32_t(start1 - 1);
            t->stop = uint32_t(stop);
            t->name = names[i];
            out.push_back(std::move(t));
        }
        return out;
    }

    [[noreturn]] void bad(const std::string& path, const std::string& what) const
    {
        throw RuntimeError("Panel of Normals input file " + file_.path() + ": data set " + path + " " + what + ".");
    }

private:
    static std::string shapeText(const std::vector<uint64_t>& dims)
    {
        // The sizes {40, 5000} read "40 x 5000".
        std::string s;
        for (uint64_t d : dims) s += (s.empty() ? "" : " x ") + std::to_string(d);
        return s;
    }
    // An absent data set is left to the reader, which reports it.
    void expectShape(const char* path, const std::vector<uint64_t>& expected)
    {
        const std::optional<std::vector<hsize_t>> dims = file_.shape(path);
        if (!dims) return;
        // Copied to uint64_t so that the vectors compare directly. The number of dimensions must
        // agree too: a 1 x 5 data set does not pass for a list of 5.
        const std::vector<uint64_t> have(dims->begin(), dims->end());
        if (have != expected)
            bad(path, "holds " + shapeText(have) + " values where " + shapeText(expected) + " are expected");
    }

    Hdf5File& file_;
};

} // namespace

// Takes over the computed arrays without copying them; the shapes passed here must match the
// column-major layout they were computed in. The target list is only copied as shared pointers.
// The variances, factors and both labelled matrices stay empty or null until the creator sets
// them.
PanelOfNormals::PanelOfNormals(int32_t targets, int32_t samples, int32_t singular, int32_t eigen,
                               std::vector<double> pinv, std::vector<double> singularArray,
                               std::vector<double> reduced, std::vector<double> reducedPinv,
                               const std::vector<TargetPtr>& targetList)
    : numTargets(targets), numSamples(samples), numSingularValues(singular), numEigenSamples(eigen),
      logNormalsPinv(std::make_unique<ColumnMajorMatrix>(samples, targets, std::move(pinv))),
      singularValues(std::move(singularArray)),
      reducedPon(std::make_unique<ColumnMajorMatrix>(targets, eigen, std::move(reduced))),
      reducedPonPinv(std::make_unique<ColumnMajorMatrix>(eigen, targets, std::move(reducedPinv))),
      rawTargets(targetList), version(kVersion)
{
}

PanelOfNormals::PanelOfNormals(const std::string& path)
{
    prepareLibrary();
    errno = 0;
    std::unique_ptr<Hdf5File> file;
    try {
        file = std::make_unique<Hdf5File>(path, Hdf5File::Access::kRead);
    } catch (const H5::Exception& e) {
        throw InvalidArgument(
            format_message("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), reason(e, errno).c_str()));
    }
    try {
        // Cleared again so that a value left over from opening is not blamed for a failure while
        // reading.
        errno = 0;
        // A RuntimeError from the size checks is not an HDF5 exception, so it passes the handler
        // below with its own text.
        load(*file);
        file->close();
    } catch (const H5::Exception& e) {
        throw RuntimeError(
            format_message("%s: Failed to load file %s: %s\n", "CNV", path.c_str(), reason(e, errno).c_str()));
    }
    loadedFromFile = true;
}

PanelOfNormals::~PanelOfNormals() = default;

void PanelOfNormals::load(Hdf5File& file)
{
    Loader in(file);
    std::vector<double> versionValues;
    // The version is only stored, but a file without it is no panel of ours.
    if (!readDoubles(file, "/version/values", versionValues) || versionValues.empty())
        throw RuntimeError("Failed to load version from Panel of Normals input file.\n");
    version = versionValues[0];

    std::vector<std::string> factorNames, rawNames, panelNames, factorList, rawList, panelList, fntSamples,
        panelSamples;
    // The name lists are read without an expected size because they are what the other sizes are
    // measured by.
    in.strings("/target_factors/index", "Failed to load target names from Panel of Normals input file.\n",
               factorNames);
    in.strings("/raw_targets/index", "Failed to load raw target names from Panel of Normals input file.\n", rawNames);
    in.strings("/reduced_pon/axis1", "Failed to load panel target names from Panel of Normals input file.\n",
               panelNames);
    // Contig, start and stop follow one another for each target, so 5 names need 15 strings.
    in.strings("/targets/block0_values", "Failed to load target list from Panel of Normals input file.\n", factorList,
               3 * int64_t(factorNames.size()));
    in.strings("/raw_targets/block0_values", "Failed to load raw target list from Panel of Normals input file.\n",
               rawList, 3 * int64_t(rawNames.size()));
    in.strings("/log_normals_targets/block0_values",
               "Failed to load panel target list from Panel of Normals input file.\n", panelList,
               3 * int64_t(panelNames.size()));
    in.strings("/fnt_control_matrix/axis0", "Failed to load sample names from Panel of Normals input file.\n",
               fntSamples);
    in.strings("/log_normals/block0_items", "Failed to load panel sample names from Panel of Normals input file.\n",
               panelSamples);

    // Taken now because the sample lists are moved into the matrices further down and their sizes
    // are still needed after that. tf and sf size the factor-normalised counts, t and s the
    // decomposed ones.
    const size_t tf = factorNames.size(), t = panelNames.size(), sf = fntSamples.size(), s = panelSamples.size();
    in.doubles("/target_factors/values",
               "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n",
               targetFactors, int64_t(tf));
    in.doubles("/target_variances/block0_values", "Failed to load target variances from Panel of Normals input file.\n",
               targetVariances, int64_t(t));

    std::vector<TargetPtr> factorTargets = in.targets("/targets/block0_values", factorList, factorNames);
    std::vector<TargetPtr> panelTargets = in.targets("/log_normals_targets/block0_values", panelList, panelNames);
    rawTargets = in.targets("/raw_targets/block0_values", rawList, rawNames);
    // Calling looks every panel target's factor up by name.
    const std::set<std::string> factorSet(factorNames.begin(), factorNames.end());
    for (const std::string& name : panelNames)
        if (!factorSet.count(name))
            in.bad("/reduced_pon/axis1", "names the target " + name + ", which /target_factors/index lacks");

    const char* countMissing = "Failed to load target normalized count from Panel of Normals input file.\n";
    std::unique_ptr<RowMajorMatrix> m = in.matrix("/fnt_control_matrix/block0_values", countMissing, sf, tf);
    // One row per sample in the file becomes one row per target here. This constructor also
    // computes all medians, which users of the public pointer could not do themselves: it points
    // to a const matrix and computeMedians is not const.
    ownedFnt_ = std::make_unique<TargetWeightMatrix>(*RowMajorMatrix::transposeOf(*m));
    ownedFnt_->sampleNames = std::move(fntSamples);
    ownedFnt_->targets = std::move(factorTargets);
    m = in.matrix("/log_normals/block0_values", countMissing, s, t);
    ownedLogNormals_ = std::make_unique<TargetWeightMatrix>(*RowMajorMatrix::transposeOf(*m));
    ownedLogNormals_->sampleNames = std::move(panelSamples);
    ownedLogNormals_->targets = std::move(panelTargets);
    // Frees the sample-by-target copy before the next matrices are read.
    m.reset();
    // The public pointers refer to matrices this panel owns, so they stay valid as long as the
    // panel does and nobody else may delete them.
    fntControlMatrix = ownedFnt_.get();
    logNormals = ownedLogNormals_.get();

    logNormalsPinv = columnMajorOf(*in.matrix("/log_normals_pinv/block0_values",
                                              "Failed to load target count inverse matrix from Panel of Normals input "
                                              "file.\n",
                                              s, t));
    // The eigen-sample count is the reduced panel's own; its pseudo-inverse
    // must agree with it.
    const std::optional<std::vector<hsize_t>> reducedShape = file.shape("/reduced_pon/block0_values");
    // An absent or not two-dimensional data set gives 0 here and is then turned down by the matrix
    // read below, with the message that fits the case.
    const size_t e = reducedShape && reducedShape->size() == 2 ? size_t((*reducedShape)[0]) : 0;
    // The row count comes from the data set itself, so the shape check below would agree with
    // whatever it says; this is the only limit on it.
    if (e > t) in.bad("/reduced_pon/block0_values", "holds " + std::to_string(e) + " eigen-samples for " +
                                                        std::to_string(t) + " targets; at most one per target fits");
    m = in.matrix("/reduced_pon/block0_values",
                  "Failed to load reduced target count matrix from Panel of Normals input file.\n", e, t);
    // The row-major e x t values are already the column-major t x e layout, so they are adopted as
    // they are. With 5000 targets, file row 3, column 12 is value 3 * 5000 + 12 = 15012, and
    // reducedPon(12, 3) is value 12 + 3 * 5000, the same one.
    reducedPon = std::make_unique<ColumnMajorMatrix>(int32_t(t), int32_t(e), std::move(m->data));
    reducedPonPinv = columnMajorOf(*in.matrix(
        "/reduced_pon_pinv/block0_values",
        "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n", e, t));

    numTargets = int32_t(t);
    numSamples = int32_t(s);
    numEigenSamples = int32_t(e);
    const char* singularPath = "/log_normals_singular_values/block0_values";
    if (readDoubles(file, singularPath, singularValues)) {
        // A t x s matrix has min(s, t) singular values: with 5000 targets and 40 samples at most
        // 40 fit. Fewer are accepted.
        if (singularValues.size() > std::min(s, t))
            in.bad(singularPath, "holds " + std::to_string(singularValues.size()) +
                                     " values where at most " + std::to_string(std::min(s, t)) + " fit");
        numSingularValues = int32_t(singularValues.size());
    } else {
        numSingularValues = -1;
    }
}

void PanelOfNormals::save(const std::string& path) const
{
    prepareLibrary();
    AtomicOutput out;
    try {
        out = AtomicOutput(path);
    } catch (const RuntimeError&) {
        // Saved first, since building the message may change errno. EACCES stands in when no cause
        // was recorded.
        const int err = errno;
        throw InvalidArgument(format_message("%s: Failed to open file %s: %s\n", "CNV", path.c_str(),
                                             std::strerror(err ? err : EACCES)));
    }
    errno = 0;
    // Declared after out and therefore destroyed before it, so on a failure the HDF5 handle is
    // gone before the temporary output is dealt with.
    std::unique_ptr<Hdf5File> file;
    try {
        // HDF5 writes under the temporary name, while the messages name the path the caller asked
        // for.
        file = std::make_unique<Hdf5File>(out.path(), Hdf5File::Access::kTruncate);
    } catch (const H5::Exception& e) {
        throw InvalidArgument(
            format_message("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), reason(e, errno).c_str()));
    }
    static const std::vector<TargetPtr> kNone;
    static const std::vector<std::string> kNoNames;
    // Both choices are existing const vectors, so the references bind without copying a list. A
    // panel without the labelled matrices gets empty target and name lists.
    const std::vector<TargetPtr>& fntTargets = fntControlMatrix ? fntControlMatrix->targets : kNone;
    const std::vector<TargetPtr>& panelTargets = logNormals ? logNormals->targets : kNone;
    try {
        errno = 0;
        Hdf5File& f = *file;
        writeDoubles(f, "/version", "/version/values", &kVersion, 1);
        writeTargetList(f, "/targets", "/targets/block0_values", fntTargets);
        writeTargetList(f, "/raw_targets", "/raw_targets/block0_values", rawTargets);
        writeTargetList(f, "/log_normals_targets", "/log_normals_targets/block0_values", panelTargets);
        // The loader demands as many factors as there are names in /target_factors/index, which
        // come from fntControlMatrix, so the two must have the same length for the file to load
        // again.
        writeDoubles(f, "/target_factors", "/target_factors/values", targetFactors.data(),
                     int64_t(targetFactors.size()));
        // The smaller of the two counts keeps the write within the vector when it is shorter than
        // numTargets.
        writeDoubles(f, "/target_variances", "/target_variances/block0_values", targetVariances.data(),
                     std::min<int64_t>(numTargets, int64_t(targetVariances.size())));
        writeMatrixTransposed(f, "/fnt_control_matrix", "/fnt_control_matrix/block0_values", fntControlMatrix);
        writeMatrixTransposed(f, "/log_normals", "/log_normals/block0_values", logNormals);
        writeMatrix(f, "/log_normals_pinv", "/log_normals_pinv/block0_values", logNormalsPinv.get());
        // Written as eigen-samples x targets, the layout load adopts without reordering.
        writeMatrixTransposed(f, "/reduced_pon", "/reduced_pon/block0_values", reducedPon.get());
        writeMatrix(f, "/reduced_pon_pinv", "/reduced_pon_pinv/block0_values", reducedPonPinv.get());
        writeTargetNames(f, "/target_factors", "/target_factors/index", fntTargets);
        writeTargetNames(f, "/raw_targets", "/raw_targets/index", rawTargets);
        writeTargetNames(f, "/reduced_pon", "/reduced_pon/axis1", panelTargets);
        writeStrings(f, "/fnt_control_matrix", "/fnt_control_matrix/axis0",
                     fntControlMatrix ? fntControlMatrix->sampleNames : kNoNames);
        writeStrings(f, "/log_normals", "/log_normals/block0_items", logNormals ? logNormals->sampleNames : kNoNames);
        writeDoubles(f, "/log_normals_singular_values", "/log_normals_singular_values/block0_values",
                     singularValues.data(), std::min<int64_t>(numSingularValues, int64_t(singularValues.size())));
        // Closed inside the try block so that an error raised on closing counts as a failed write
        // and the commit below is not reached.
        f.close();
    } catch (const H5::Exception& e) {
        throw RuntimeError(
            format_message("%s: Failed to write to file %s: %s\n", "CNV", path.c_str(), reason(e, errno).c_str()));
    }
    // The file appears under its final name only from here on.
    out.commit();
}
