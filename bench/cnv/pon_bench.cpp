// Panel-of-normals front ends for bench/cnv/cnv_pon_check.py and
// bench/cnv/cnv_bench.sh, until the CNV algo creates panels itself:
//
//   bench_cnv svd MATRIX.tsv OUT.h5 [--num_eigen_samples N] [--time]
//       MATRIX.tsv: a coverage-format table of log2-normalised values
//       (targets x normals). Decomposes it into a panel (N < 1, the default,
//       chooses the eigen-samples) and saves it with target factors 1, the
//       table as its log normals, 2 to the power of the table as the
//       factor-normalised counts and target variances from the tangent
//       normalisation of those counts against the panel.
//   bench_cnv tn PANEL.h5 COUNTS.tsv PREFIX [--suspicious] [--exact FILE] [--time]
//       Aligns a coverage table to the panel's targets, divides it by the
//       panel's factors and writes PREFIX.tn.tsv; --suspicious also prints
//       the names of the samples the whole-contig check flags, one a line;
//       --exact writes the normalised values with every digit ("%.17g"),
//       one target a line.
//
// --time prints the seconds of the decomposition (or the normalisation) and,
// for svd, the peak resident memory during the decomposition, to standard
// error.
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "algo/cnv/pon/CoverageTable.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/cnv/pon/Svd.h"
#include "algo/cnv/pon/TangentNormalization.h"
#include "base/StringUtil.h"
#include "bench/cnv/bench_cnv.h"

namespace {

int usage(const char* command)
{
    if (std::strcmp(command, "svd") == 0)
        std::fprintf(stderr, "usage: bench_cnv svd MATRIX.tsv OUT.h5 [--num_eigen_samples N] [--time]\n");
    else
        std::fprintf(stderr, "usage: bench_cnv tn PANEL.h5 COUNTS.tsv PREFIX [--suspicious] [--exact FILE] [--time]\n");
    return 2;
}

// A field of /proc/self/status in bytes (its values are in kB).
long long statusBytes(const char* field)
{
    std::ifstream in("/proc/self/status");
    const size_t n = std::strlen(field);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atoll(line.c_str() + n + 1) * 1024;
    return -1;
}

// Starts the peak resident size afresh from the current one (Linux 4.0 on).
bool resetPeakMemory()
{
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int svdCommand(int argc, char** argv)
{
    if (argc < 2) return usage("svd");
    const char* matrixPath = argv[0];
    const char* outPath = argv[1];
    int32_t eigen = -1;
    bool timeIt = false;
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--time") {
            timeIt = true;
        } else if (opt == "--num_eigen_samples" && i + 1 < argc) {
            if (!parseIntStrict(argv[++i], INT32_MIN, INT32_MAX, eigen)) {
                std::fprintf(stderr, "bench_cnv svd: bad value '%s' for --num_eigen_samples\n", argv[i]);
                return 2;
            }
        } else {
            return usage("svd");
        }
    }
    std::unique_ptr<TargetWeightMatrix> logNormals = readCoverageTable(matrixPath, false, CoverageValues::kLogRatios);

    const long long before = statusBytes("VmRSS");
    const bool peakKnown = resetPeakMemory();
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<PanelOfNormals> panel = svd(*logNormals, eigen);
    const double took = secondsSince(t0);
    const long long peak = statusBytes("VmHWM");
    if (timeIt) {
        const double matrixBytes = double(logNormals->nRows) * double(logNormals->nCols) * sizeof(double);
        std::fprintf(stderr, "svd seconds: %.6f\n", took);
        std::fprintf(stderr, "svd eigen-samples: %d of %d\n", panel->numEigenSamples, panel->numSingularValues);
        if (peakKnown && peak > 0)
            std::fprintf(stderr,
                         "svd peak RSS: %lld bytes (before: %lld) = %.2f matrix copies of %.0f bytes (%.2f above "
                         "the input)\n",
                         peak, before, double(peak) / matrixBytes, matrixBytes, double(peak - before) / matrixBytes);
    }

    // The counts the log values stand for, normalised against the panel as
    // panel creation does with its normals: their spread per target is the
    // target's variance.
    std::unique_ptr<TargetWeightMatrix> counts = logNormals->clone();
    for (std::vector<double>& row : counts->rows)
        for (double& x : row) x = std::exp2(x);
    counts->rowMediansValid = counts->colMediansValid = false;
    {
        const std::unique_ptr<TangentNormalization> tn = tangentNormalize(*counts, *panel);
        panel->targetVariances = rowDeviations(*tn->tangentNormalized, false);
    }
    panel->targetFactors.assign(size_t(logNormals->nRows), 1.0);
    panel->fntControlMatrix = counts.get();
    panel->logNormals = logNormals.get();
    panel->save(outPath);
    return 0;
}

int tnCommand(int argc, char** argv)
{
    if (argc < 3) return usage("tn");
    bool timeIt = false, suspicious = false;
    const char* exact = nullptr;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--time") == 0)
            timeIt = true;
        else if (std::strcmp(argv[i], "--suspicious") == 0)
            suspicious = true;
        else if (std::strcmp(argv[i], "--exact") == 0 && i + 1 < argc)
            exact = argv[++i];
        else
            return usage("tn");
    }
    const PanelOfNormals panel(argv[0]);
    std::unique_ptr<TargetWeightMatrix> counts = readCoverageTable(argv[1], false, CoverageValues::kReadCounts);
    const auto t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    alignToPanel(*counts, panel);
    const std::unique_ptr<TangentNormalization> tn = tangentNormalize(*counts, panel);
    if (timeIt) {
        // Processor time too: on a loaded machine the wall time mostly waits.
        std::fprintf(stderr, "tn seconds: %.6f\n", secondsSince(t0));
        std::fprintf(stderr, "tn cpu seconds: %.6f\n", double(std::clock() - c0) / CLOCKS_PER_SEC);
    }
    writeTangentNormalization(*tn, argv[2]);
    if (exact) {
        std::string text;
        const RowMajorMatrix& v = *tn->tangentNormalized;
        for (int32_t i = 0; i < v.nRows; ++i) {
            for (int32_t j = 0; j < v.nCols; ++j) appendf(text, j ? "\t%.17g" : "%.17g", v.get(i, j));
            text += '\n';
        }
        std::FILE* f = std::fopen(exact, "w");
        const bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (!f || std::fclose(f) != 0 || !ok) {
            std::fprintf(stderr, "bench_cnv tn: cannot write %s\n", exact);
            return 1;
        }
    }
    if (suspicious) {
        std::string out;
        for (const std::string& name : findSuspiciousSamples(*tn)) out += name + "\n";
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "bench_cnv tn: cannot write the sample names\n");
            return 1;
        }
    }
    return 0;
}
