#pragma once

// Tangent normalisation: a sample's coverage, normalised per sample, taken to
// log2 and centred on its median, less its projection onto the reduced panel
// of a panel of normals. What remains is the sample's copy-number signal per
// target. Also the check that flags normals whose coverage departs from the
// rest on a whole contig.

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/pon/Matrix.h"
#include "algo/cnv/pon/PanelOfNormals.h"

struct TangentNormalization {
    // Declared so that the normalised values go first and the input last.
    std::unique_ptr<TargetWeightMatrix> inputCounts; // a clone of what was normalised: targets and names
    std::unique_ptr<TargetWeightMatrix> preTangent;  // log2-normalised, median-centred
    std::unique_ptr<RowMajorMatrix> betaHats;        // eigen-samples x samples
    std::unique_ptr<RowMajorMatrix> tangentNormalized; // targets x samples
};

// counts: targets x samples whose rows are exactly the panel's targets in
// its order (align to the targets of the panel's logNormals first); left
// unchanged. Throws RuntimeError naming the sample when a normalised value
// is not finite (a panel whose reduced pseudo-inverse is not).
std::unique_ptr<TangentNormalization> tangentNormalize(const TargetWeightMatrix& counts, const PanelOfNormals& panel);

// PREFIX.tn.tsv (contig, start + 1, stop, name, one column per sample);
// with a debug level also PREFIX.betaHats.txt and PREFIX.preTangent.txt.
void writeTangentNormalization(const TangentNormalization& result, const std::string& prefix);

// Names of the samples whose partial medians over a quarter of a contig's
// targets depart by 0.12 or more from that contig's median, each once, in
// the order found; each is also reported on standard error. Throws
// InvalidArgument when the sample names and columns disagree in number.
std::vector<std::string> findSuspiciousSamples(const TangentNormalization& result);

// Makes a sample's counts ready for tangentNormalize: rows aligned to the
// targets of the panel's logNormals (a target the counts lack gets zeros),
// each divided by its target's factor. Throws RuntimeError when the panel
// has no factor for one of its targets.
void alignToPanel(TargetWeightMatrix& counts, const PanelOfNormals& panel);
