/*
 * Prints copy-number tables as tab-separated text, one output file per table. The three writers
 * each open an output, print their rows and close it; dump calls them in turn to show a whole
 * panel as nine files. Values go through "%g", which keeps six significant digits, so the text is
 * for reading and does not give back the exact numbers.
 */
#include "algo/cnv/pon/PanelText.h"

#include <algorithm>
#include <cstdio>

#include "algo/cnv/pon/TextOutput.h"

// dump picks these by position, so their order must change together with its calls.
const char* const kPanelDumpSuffixes[9] = {
    "_inverse.txt",        "_reduced_counts.txt", "_reduced_counts_inverse.txt",
    "_singular.txt",       "_targetVar.txt",      "_targetFactor.txt",
    "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt",
};

void writeMatrixText(const Matrix& matrix, const std::string& path, const std::string& header,
                     const std::vector<std::string>& rowLabels)
{
    CnvTextOutput out(path);
    FILE* f = out.stream();
    if (!header.empty()) std::fprintf(f, "%s\n", header.c_str());
    for (int32_t i = 0; i < matrix.nRows; ++i) {
        // A list that is not empty is indexed by row and so must cover every row.
        if (!rowLabels.empty() && !rowLabels[size_t(i)].empty()) std::fprintf(f, "%s\t", rowLabels[size_t(i)].c_str());
        for (int32_t j = 0; j < matrix.nCols; ++j) std::fprintf(f, j + 1 < matrix.nCols ? "%g\t" : "%g", matrix.get(i, j));
        std::fputc('\n', f);
    }
    out.close();
}

void writeValuesText(const std::string& path, const double* values, int64_t count)
{
    CnvTextOutput out(path);
    for (int64_t i = 0; i < count; ++i) std::fprintf(out.stream(), "%g\n", values[i]);
    out.close();
}

void writeTargetListText(const std::string& path, const std::vector<TargetPtr>& targets)
{
    CnvTextOutput out(path);
    // The start is made unsigned before 1 is added: 2147483647, the largest, prints as 2147483648
    // instead of overflowing.
    for (const TargetPtr& t : targets)
        std::fprintf(out.stream(), "%s\t%u\t%u\t%s\n", t->contig.c_str(), uint32_t(t->start) + 1, t->stop,
                     t->name.c_str());
    out.close();
}

// The three decomposition matrices must be present, as they are after either constructor; a
// missing labelled matrix only yields an empty target list.
void dump(const PanelOfNormals& panel, const std::string& prefix)
{
    static const std::vector<TargetPtr> kNone;
    // Nothing is put between the parts: the prefix "out/panel" gives "out/panel_inverse.txt".
    auto name = [&prefix](int i) { return prefix + kPanelDumpSuffixes[i]; };
    writeMatrixText(*panel.logNormalsPinv, name(0), "", {});
    writeMatrixText(*panel.reducedPon, name(1), "", {});
    writeMatrixText(*panel.reducedPonPinv, name(2), "", {});
    // A loaded panel without singular values has the count -1, which leaves this file empty.
    writeValuesText(name(3), panel.singularValues.data(),
                    std::min<int64_t>(panel.numSingularValues, int64_t(panel.singularValues.size())));
    writeValuesText(name(4), panel.targetVariances.data(),
                    std::min<int64_t>(panel.numTargets, int64_t(panel.targetVariances.size())));
    // A factor vector shorter than the targets is not made here; the bound
    // only keeps a hand-built panel from being read past its end.
    writeValuesText(name(5), panel.targetFactors.data(),
                    std::min<int64_t>(panel.numTargets, int64_t(panel.targetFactors.size())));
    writeTargetListText(name(6), panel.logNormals ? panel.logNormals->targets : kNone);
    writeTargetListText(name(7), panel.rawTargets);
    writeTargetListText(name(8), panel.fntControlMatrix ? panel.fntControlMatrix->targets : kNone);
}
