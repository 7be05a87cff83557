#pragma once

// A panel of normals: what tangent normalisation needs to remove the noise
// that normal samples share from a sample's coverage. The reduced panel (the
// leading left singular vectors of the normals' log coverage, scaled by
// their singular values) with its pseudo-inverse, the pseudo-inverse of the
// whole decomposed matrix, the singular values, per-target factors and
// variances, and the target and sample lists that tie them together. Built
// by svd (Svd.h) or loaded from its HDF5 file; saved as that file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/pon/Matrix.h"

class Hdf5File;

class PanelOfNormals {
public:
    // Adopts the arrays (column-major: pinv numSamples x numTargets, reduced
    // numTargets x numEigenSamples, reducedPinv numEigenSamples x
    // numTargets; an empty one is zero-filled) and the singular values,
    // copies the targets into rawTargets. The creator adds the variances,
    // factors and both labelled matrices.
    PanelOfNormals(int32_t numTargets, int32_t numSamples, int32_t numSingularValues, int32_t numEigenSamples,
                   std::vector<double> pinv, std::vector<double> singular, std::vector<double> reduced,
                   std::vector<double> reducedPinv, const std::vector<TargetPtr>& targets);
    // Loads the panel file. Throws InvalidArgument when it cannot be opened,
    // RuntimeError when it lacks a data set, a data set's size disagrees with
    // the others, or HDF5 fails while reading.
    explicit PanelOfNormals(const std::string& path);
    virtual ~PanelOfNormals();
    PanelOfNormals(const PanelOfNormals&) = delete;
    PanelOfNormals& operator=(const PanelOfNormals&) = delete;

    // Writes the file whole under a temporary name beside path and renames it
    // into place after a successful close; a failure leaves nothing. Throws
    // InvalidArgument when the file cannot be created, RuntimeError when
    // writing fails.
    void save(const std::string& path) const;

    int32_t numTargets = 0;
    int32_t numSamples = 0;
    int32_t numSingularValues = 0; // -1: the loaded file had none
    int32_t numEigenSamples = 0;
    std::unique_ptr<ColumnMajorMatrix> logNormalsPinv; // numSamples x numTargets
    std::vector<double> singularValues;                // descending
    std::unique_ptr<ColumnMajorMatrix> reducedPon;     // numTargets x numEigenSamples
    std::unique_ptr<ColumnMajorMatrix> reducedPonPinv; // numEigenSamples x numTargets
    std::vector<double> targetVariances;               // numTargets
    // Counted over when the panel gives the targets of a run.
    std::vector<TargetPtr> rawTargets;
    // One per target of fntControlMatrix, in its row order.
    std::vector<double> targetFactors;
    // Factor-normalised counts of the normals and the log2-normalised,
    // filtered counts that were decomposed (targets x samples). A built panel
    // borrows them from its creator; a loaded one owns them.
    const TargetWeightMatrix* fntControlMatrix = nullptr;
    const TargetWeightMatrix* logNormals = nullptr;
    double version = 6.0;
    bool loadedFromFile = false;

private:
    void load(Hdf5File& file);

    std::unique_ptr<TargetWeightMatrix> ownedFnt_;
    std::unique_ptr<TargetWeightMatrix> ownedLogNormals_;
};
