/*
 * Moves panel data between an HDF5 file and plain vectors, matrices and target lists. A read tests
 * that the path exists, checks element type, rank and claimed size before allocating for the
 * values, and fills a local buffer that becomes the output only at the end. A write makes the
 * group if needed, then the data set, and leaves one that is already there alone, so the first
 * write to a path decides its content. Target lists and names are turned into strings first and go
 * through the string writer.
 */
#include "algo/cnv/pon/Hdf5File.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/Error.h"

namespace {

unsigned flagsOf(Hdf5File::Access access)
{
    switch (access) {
    case Hdf5File::Access::kRead: return H5F_ACC_RDONLY;
    case Hdf5File::Access::kReadWrite: return H5F_ACC_RDWR;
    case Hdf5File::Access::kTruncate: break;
    }
    // H5F_ACC_TRUNC creates the file, or empties one that is already there.
    return H5F_ACC_TRUNC;
}

// Every element count a panel holds fits a signed 32-bit count; a file
// claiming more is damaged, and is refused before anything is allocated.
constexpr hsize_t kMaxElements = hsize_t(std::numeric_limits<int32_t>::max());

[[noreturn]] void badDataSet(const Hdf5File& file, const std::string& path, const std::string& what)
{
    throw RuntimeError("Panel of Normals input file " + file.path() + ": data set " + path + " " + what + ".");
}

// Bytes each element takes at least in the file: a double, or the global
// heap reference of a variable-length string.
constexpr hsize_t kDoubleBytes = 8, kStringBytes = 16;

// The data set's dimensions after checking its rank and element count; a
// damaged count is refused before anything is allocated for it.
std::vector<hsize_t> checkedDims(Hdf5File& file, const std::string& path, const H5::DataSpace& space, int rank,
                                 hsize_t elementBytes)
{
    // A scalar data set has rank 0 and is refused here too, so callers may index the result up to
    // rank - 1 without a test of their own.
    const int have = space.getSimpleExtentNdims();
    if (have != rank)
        badDataSet(file, path, "has " + std::to_string(have) + " dimensions where " + std::to_string(rank) +
                                   (rank == 1 ? " is" : " are") + " expected");
    std::vector<hsize_t> dims(size_t(rank), 0);
    space.getSimpleExtentDims(dims.data());
    hsize_t total = 1;
    for (hsize_t d : dims) {
        // Dividing instead of multiplying keeps total from wrapping. For 65536 x 65536 the first
        // pass leaves total at 65536; on the second, 2147483647 / 65536 gives 32767, which is
        // smaller, so the set is refused. Testing d first avoids a division by zero; a zero
        // dimension is accepted and makes total 0.
        if (d > kMaxElements || (d && total > kMaxElements / d))
            badDataSet(file, path, "is larger than a panel can be");
        total *= d;
    }
    // A file of 4096 bytes has room for at most 4096 / 8 = 512 doubles, so a claim of 513 is
    // refused.
    if (total > hsize_t(file.file().getFileSize()) / elementBytes)
        badDataSet(file, path, "claims " + std::to_string(total) + " values, more than the file can hold");
    return dims;
}

void checkDoubleType(const Hdf5File& file, const std::string& path, const H5::DataSet& ds)
{
    // Tests the class and not the width; the reads ask for NATIVE_DOUBLE, and HDF5 converts.
    if (ds.getTypeClass() != H5T_FLOAT) badDataSet(file, path, "does not hold floating-point numbers");
}

// The library's variable-length strings are handed back to it however the
// copying ends.
struct VlenStrings {
    std::vector<char*> buf;
    const H5::DataType& type;
    VlenStrings(size_t n, const H5::DataType& t) : buf(n, nullptr), type(t) {}
    VlenStrings(const VlenStrings&) = delete;
    VlenStrings& operator=(const VlenStrings&) = delete;
    ~VlenStrings()
    {
        try {
            if (!buf.empty()) H5::DataSet::vlenReclaim(buf.data(), type);
        } catch (const H5::Exception&) {
            // Nothing more can be done with memory the library will not take back.
        }
    }
};

const H5::StrType& vlenStringType()
{
    // VlenStrings keeps a reference to its type, so the type must outlive it, which a static does.
    static const H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    return type;
}

// Creates the group when absent; true when the data set still has to be made.
bool prepare(Hdf5File& file, const std::string& group, const std::string& path)
{
    // The group comes first because HDF5 does not create missing parents by default. For the same
    // reason a nested group needs its own parent to be there already.
    if (!file.exists(group)) file.file().createGroup(group, 0);
    return !file.exists(path);
}

void writeDoubleData(Hdf5File& file, const std::string& group, const std::string& path, const double* values,
                     const std::vector<hsize_t>& dims)
{
    if (!prepare(file, group, path)) return;
    const H5::DataSpace space(int(dims.size()), dims.data());
    H5::DataSet ds = file.file().createDataSet(path, H5::PredType::NATIVE_DOUBLE, space);
    ds.write(values, H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, H5::DataSpace::ALL);
    ds.close();
}

herr_t firstDescription(unsigned, const H5E_error2_t* error, void* data)
{
    auto* text = static_cast<std::string*>(data);
    // The walk starts at the innermost entry, so the first non-empty description is the one
    // wanted. Returning 0 lets the walk go on, and later entries are ignored.
    if (text->empty() && error->desc) *text = error->desc;
    return 0;
}

} // namespace

std::string hdf5ErrorText(const H5::Exception& e)
{
    std::string detail = e.getDetailMsg(), innermost;
    // Reads the library's current error stack, which further HDF5 calls can clear, so call this
    // before making any.
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, firstDescription, &innermost);
    if (!innermost.empty()) detail += " (" + innermost + ")";
    return detail;
}

// path_ is declared before file_ and so is initialised first; file_ must open from path_, as path
// has been moved from by then.
Hdf5File::Hdf5File(std::string path, Access access)
    : path_(std::move(path)), file_(path_, flagsOf(access), H5::FileCreatPropList::DEFAULT, H5::FileAccPropList::DEFAULT)
{
}

bool Hdf5File::exists(const std::string& objectPath) const
{
    const hid_t id = file_.getId();
    // Each step in turn: asking for a link below a missing group is an error
    // rather than a no.
    for (size_t slash = objectPath.find('/', 1);; slash = objectPath.find('/', slash + 1)) {
        // For "/a/b" the prefixes tested are "/a" and then "/a/b"; the search starts at 1 to step
        // over the leading slash.
        const std::string prefix = objectPath.substr(0, slash);
        if (prefix.empty() || prefix == "/") return false;
        // A negative result means an error and counts as absent.
        if (H5Lexists(id, prefix.c_str(), H5P_DEFAULT) <= 0) return false;
        if (slash == std::string::npos) return true;
    }
}

std::optional<std::vector<hsize_t>> Hdf5File::shape(const std::string& dataSetPath) const
{
    if (!exists(dataSetPath)) return std::nullopt;
    const H5::DataSet ds = file_.openDataSet(dataSetPath);
    const H5::DataSpace space = ds.getSpace();
    // A scalar data set yields an empty vector, which differs from the nullopt of an absent one.
    // The clamp keeps a negative rank from turning into a huge size.
    std::vector<hsize_t> dims(size_t(std::max(space.getSimpleExtentNdims(), 0)), 0);
    if (!dims.empty()) space.getSimpleExtentDims(dims.data());
    return dims;
}

// ---- readers ----

bool readDoubles(Hdf5File& file, const std::string& path, std::vector<double>& out)
{
    if (!file.exists(path)) return false;
    const H5::DataSet ds = file.file().openDataSet(path);
    checkDoubleType(file, path, ds);
    const std::vector<hsize_t> dims = checkedDims(file, path, ds.getSpace(), 1, kDoubleBytes);
    // Reading into a local vector leaves out unchanged if the read throws. An empty data set is a
    // success with an empty result.
    std::vector<double> values(static_cast<size_t>(dims[0]));
    if (!values.empty()) ds.read(values.data(), H5::PredType::NATIVE_DOUBLE);
    out = std::move(values);
    return true;
}

bool readStrings(Hdf5File& file, const std::string& path, std::vector<std::string>& out)
{
    if (!file.exists(path)) {
        std::fprintf(stderr, "Dataset at %s is not found.\n", path.c_str());
        return false;
    }
    const H5::DataSet ds = file.file().openDataSet(path);
    if (ds.getTypeClass() != H5T_STRING || !ds.getStrType().isVariableStr())
        badDataSet(file, path, "does not hold variable-length strings");
    const std::vector<hsize_t> dims = checkedDims(file, path, ds.getSpace(), 1, kStringBytes);
    std::vector<std::string> strings;
    strings.reserve(size_t(dims[0]));
    if (dims[0]) {
        const H5::DataType& type = vlenStringType();
        VlenStrings raw(size_t(dims[0]), type);
        ds.read(raw.buf.data(), type);
        // Each string is copied while raw still holds the library's buffers. A null pointer
        // becomes an empty string, so the count stays equal to dims[0].
        for (const char* s : raw.buf) strings.emplace_back(s ? s : "");
    }
    out = std::move(strings);
    return true;
}

bool readMatrix(Hdf5File& file, const std::string& path, std::unique_ptr<RowMajorMatrix>& out)
{
    if (!file.exists(path)) {
        std::fprintf(stderr, "Dataset at %s is not found.\n", path.c_str());
        return false;
    }
    const H5::DataSet ds = file.file().openDataSet(path);
    checkDoubleType(file, path, ds);
    const std::vector<hsize_t> dims = checkedDims(file, path, ds.getSpace(), 2, kDoubleBytes);
    // checkedDims has held each dimension and their product to the int32_t maximum, so neither
    // this product nor the casts below can overflow.
    std::vector<double> values(static_cast<size_t>(dims[0] * dims[1]));
    if (!values.empty()) ds.read(values.data(), H5::PredType::NATIVE_DOUBLE);
    out = std::make_unique<RowMajorMatrix>(int32_t(dims[0]), int32_t(dims[1]), std::move(values));
    return true;
}

// ---- writers ----

void writeDoubles(Hdf5File& file, const std::string& group, const std::string& path, const double* values,
                  int64_t count)
{
    if (!values || count <= 0) return;
    writeDoubleData(file, group, path, values, {hsize_t(count)});
}

void writeStrings(Hdf5File& file, const std::string& group, const std::string& path,
                  const std::vector<std::string>& strings)
{
    if (strings.empty() || !prepare(file, group, path)) return;
    // raw borrows the characters of strings, which must stay unchanged until the write is done.
    std::vector<const char*> raw;
    raw.reserve(strings.size());
    for (const std::string& s : strings) raw.push_back(s.c_str());
    const hsize_t dims[1] = {hsize_t(raw.size())};
    const H5::DataSpace space(1, dims);
    H5::DataSet ds = file.file().createDataSet(path, vlenStringType(), space);
    ds.write(raw.data(), vlenStringType(), H5::DataSpace::ALL, H5::DataSpace::ALL);
    ds.close();
}

void writeMatrix(Hdf5File& file, const std::string& group, const std::string& path, const Matrix* matrix)
{
    if (!matrix) return;
    const std::vector<double> values = matrix->toRowMajorArray();
    writeDoubleData(file, group, path, values.data(), {hsize_t(matrix->nRows), hsize_t(matrix->nCols)});
}

void writeMatrixTransposed(Hdf5File& file, const std::string& group, const std::string& path, const Matrix* matrix)
{
    if (!matrix) return;
    // Column-major order of a matrix is row-major order of its transpose, so only the dimensions
    // need swapping: a 2 x 3 matrix is stored as 3 x 2, its first column becoming the first row.
    const std::vector<double> values = matrix->toColumnMajorArray();
    writeDoubleData(file, group, path, values.data(), {hsize_t(matrix->nCols), hsize_t(matrix->nRows)});
}

void writeTargetList(Hdf5File& file, const std::string& group, const std::string& path,
                     const std::vector<TargetPtr>& targets)
{
    if (targets.empty()) return;
    std::vector<std::string> strings;
    strings.reserve(targets.size() * 3);
    char number[16];
    for (const TargetPtr& t : targets) {
        strings.push_back(t->contig);
        // start is held 0-based and written 1-based, while stop is written as held: 99 and 200
        // become "100" and "200". Ten digits and the terminator fit the buffer.
        std::snprintf(number, sizeof number, "%u", uint32_t(t->start) + 1);
        strings.emplace_back(number);
        std::snprintf(number, sizeof number, "%u", t->stop);
        strings.emplace_back(number);
    }
    writeStrings(file, group, path, strings);
    const double columns = 3.0;
    writeDoubles(file, "/num_target_cols", "/num_target_cols/values", &columns, 1);
}

void writeTargetNames(Hdf5File& file, const std::string& group, const std::string& path,
                      const std::vector<TargetPtr>& targets)
{
    if (targets.empty()) return;
    // Names keep the order of targets, so name i belongs to strings 3i to 3i + 2 of a list written
    // from the same vector.
    std::vector<std::string> names;
    names.reserve(targets.size());
    for (const TargetPtr& t : targets) names.push_back(t->name);
    writeStrings(file, group, path, names);
}
