#pragma once

// The panel-of-normals file's HDF5 side: an open file and the readers and
// writers of its one- and two-dimensional data sets of doubles and
// variable-length strings, and of target lists (three strings per target:
// contig, 1-based start, stop). Groups and data sets only, no attributes.
// Every HDF5 object is held by the library's C++ classes, which close it
// when they go out of scope.

#include <H5Cpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/cnv/pon/Matrix.h"

class Hdf5File {
public:
    enum class Access { kRead, kReadWrite, kTruncate };

    // Throws H5::Exception when HDF5 cannot open or create the file.
    Hdf5File(std::string path, Access access);
    Hdf5File(const Hdf5File&) = delete;
    Hdf5File& operator=(const Hdf5File&) = delete;

    const std::string& path() const { return path_; }
    // A group or data set at that absolute path: each step of the path is
    // tested as a link, none is followed.
    bool exists(const std::string& objectPath) const;
    // The dimensions of a data set; nothing when it is absent.
    std::optional<std::vector<hsize_t>> shape(const std::string& dataSetPath) const;
    H5::H5File& file() { return file_; }
    // Flushes and closes; throws H5::Exception when that fails.
    void close() { file_.close(); }

private:
    std::string path_;
    H5::H5File file_;
};

// What HDF5 says of a failure: the exception's detail and, in parentheses,
// the innermost description on the library's error stack ("file signature
// not found" for a file that is no HDF5 file).
std::string hdf5ErrorText(const H5::Exception& e);

// Readers: true on success; false, leaving the output untouched, when the
// data set is absent (readStrings and readMatrix then say so on standard
// error). A data set of another rank or element type throws RuntimeError
// naming the file and the data set.
bool readDoubles(Hdf5File& file, const std::string& path, std::vector<double>& out);
bool readStrings(Hdf5File& file, const std::string& path, std::vector<std::string>& out);
// Rows and columns in stored order.
bool readMatrix(Hdf5File& file, const std::string& path, std::unique_ptr<RowMajorMatrix>& out);

// Writers: each creates the group when absent, then the data set only when
// absent (an existing one is never overwritten). Nothing is written for no
// values, an empty list or a null matrix.
void writeDoubles(Hdf5File& file, const std::string& group, const std::string& path, const double* values,
                  int64_t count);
void writeStrings(Hdf5File& file, const std::string& group, const std::string& path,
                  const std::vector<std::string>& strings);
// nRows x nCols as held.
void writeMatrix(Hdf5File& file, const std::string& group, const std::string& path, const Matrix* matrix);
// nCols x nRows: the transpose.
void writeMatrixTransposed(Hdf5File& file, const std::string& group, const std::string& path, const Matrix* matrix);
// Contig, start + 1 and stop of every target; also "/num_target_cols/values"
// (3.0, the strings per target) while that is absent.
void writeTargetList(Hdf5File& file, const std::string& group, const std::string& path,
                     const std::vector<TargetPtr>& targets);
void writeTargetNames(Hdf5File& file, const std::string& group, const std::string& path,
                      const std::vector<TargetPtr>& targets);
