/*
 * Fits copy ratio and minor allele fraction on a shared list of segments, merges neighbours that
 * look alike and writes the outcome as three text files. A fit hands the current segments to both
 * samplers and stores one summary per segment; a merging pass reads those summaries and shortens
 * all three lists together, so index i means the same segment in each. The samplers still hold the
 * older, longer segmentation after a merge, so a new fit must come before the results are written.
 */
#include "algo/cnv/revuv/ACNVModeller.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "algo/cnv/revuv/AllelicFraction.h"
#include "algo/cnv/revuv/DebugLevel.h"
#include "base/Error.h"
#include "readdata/io/OutputStream.h"

namespace {

// Seeding with 42 gives the state 0x5DEECE647, with no Gaussian cached.
constexpr int64_t kSeed = 42;
constexpr double kAlpha = 0.05;

// "%.8f", but a value that is not a number prints as "nan" in every column,
// never with a sign.
void appendNumber(std::string& out, double v)
{
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    // The largest double has 309 digits before the point; with a sign, the point and 8 decimals
    // that is 319 characters, so nothing is cut off.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.8f", v);
    out += buf;
}

// Centre, bounds and deciles, each followed by a tab except where the
// line ends after the last decile.
void appendSummary(std::string& out, const PosteriorSummary& s, bool tabAfterLast)
{
    for (const double v : {s.centre, s.lower, s.upper}) {
        appendNumber(out, v);
        out += '\t';
    }
    for (size_t d = 0; d < s.deciles.size(); ++d) {
        appendNumber(out, s.deciles[d]);
        if (tabAfterLast || d + 1 < s.deciles.size()) out += '\t';
    }
}

std::string segmentFileText(const std::vector<JointSegment>& segments, const std::vector<PosteriorSummary>& copyRatio,
                            const std::vector<PosteriorSummary>& minorFraction, const std::string& sampleName)
{
    std::string text = "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\t"
                       "Segment_Mean_Post_Lo\tSegment_Mean_Post_Hi\t";
    // The headers name nine deciles, 10 to 90, so each summary has to carry nine for the values to
    // line up with them.
    for (int p = 10; p <= 90; p += 10) text += "Segment_Mean_Post_" + std::to_string(p) + "\t";
    text += "MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t";
    for (int p = 10; p <= 90; p += 10) text += "MAF_Post_" + std::to_string(p) + (p < 90 ? "\t" : "\n");
    for (size_t i = 0; i < segments.size(); ++i) {
        const JointSegment& s = segments[i];
        text += sampleName + '\t' + s.contig + '\t' + std::to_string(s.start) + '\t' + std::to_string(s.end) + '\t' +
                std::to_string(s.targetCount) + '\t' + std::to_string(s.siteCount) + '\t';
        appendSummary(text, copyRatio[i], true);
        appendSummary(text, minorFraction[i], false);
        text += '\n';
    }
    return text;
}

struct ParameterRow {
    const char* name;
    PosteriorSummary summary;
};

std::string parameterFileText(const std::vector<ParameterRow>& rows)
{
    std::string text = "Parameter\tPost_Mode\tPost_Lo Post_Hi\t";
    for (int p = 10; p <= 90; p += 10) text += "Post_" + std::to_string(p) + (p < 90 ? "\t" : "\n");
    for (const ParameterRow& row : rows) {
        text += row.name;
        text += '\t';
        appendSummary(text, row.summary, true);
        text += '\n';
    }
    return text;
}

// One result file open under its hidden name.
struct PendingFile {
    std::string path;
    AtomicOutput out;
    FILE* f = nullptr;
};

} // namespace

ACNVModeller::ACNVModeller(std::vector<JointSegment> segments, AllelicFraction& model, Counts counts)
    : segments_(std::move(segments)), model_(model), counts_(counts)
{
}

void ACNVModeller::fit()
{
    const auto t0 = std::chrono::steady_clock::now();
    // The allele-fraction sampler is initialised from the model below, so the model has to take
    // over the current segments first.
    model_.resetSegmentation(segments_);
    generator_ = Rand48(kSeed);
    copyRatio_.initialize(segments_);
    alleleFraction_.initialize(segments_, model_);
    copyRatio_.sample(generator_, counts_.copyRatioSamples, counts_.copyRatioBurnin);
    // Seeding again makes the allele-fraction draws independent of how many numbers the copy-ratio
    // sampler used, so changing its sample counts does not shift them.
    generator_ = Rand48(kSeed);
    alleleFraction_.sample(generator_, counts_.alleleFractionSamples, counts_.alleleFractionBurnin);
    copyRatioSummaries_ = copyRatio_.summarizeSegmentMeans(kAlpha);
    minorFractionSummaries_ = alleleFraction_.summarizeMinorFractions(kAlpha);
    fitSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++fits;
}

int32_t ACNVModeller::fitAndMerge(const MergeSchedule& schedule)
{
    fit();
    // With 2 iterations and a refit after each pass, a run that merges in both passes fits three
    // times and returns 2; one that merges nothing in the first pass fits twice and returns 1.
    // With 0 iterations only the opening fit runs and the result is 0.
    int32_t i = 1;
    for (; i <= schedule.iterations; ++i) {
        const size_t before = segments_.size();
        const auto t0 = std::chrono::steady_clock::now();
        mergeSimilarSegments(schedule.copyRatioThreshold, schedule.alleleFractionThreshold);
        mergeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const size_t after = segments_.size();
        if (revuvDebugLevel)
            std::fprintf(stderr, "Iteration %d: before merging: %zu segments, after merging: %zu segments.\n", i,
                         before, after);
        if (after == before) {
            if (revuvDebugLevel) {
                std::fprintf(stderr, "Number of segments have converged. \n");
                std::fprintf(stderr, "Performing final model fitting.\n");
            }
            // The segments did not change, but the stored summaries may be combined ones from an
            // earlier pass that had no refit; this fit replaces them with sampled ones.
            fit();
            return i;
        }
        // The last pass gets its fit whatever resampleAfter says, and the else keeps it from being
        // fitted twice. With resampleAfter 2 and 4 iterations that all merge, fits follow passes 2
        // and 4.
        if (i == schedule.iterations) {
            if (revuvDebugLevel) std::fprintf(stderr, "Performing final model fitting.\n");
            fit();
        } else if (schedule.resampleAfter != 0 && i % schedule.resampleAfter == 0) {
            fit();
        }
    }
    // The loop ran out, so i is one past the last pass.
    return i - 1;
}

void ACNVModeller::setSummaries(std::vector<PosteriorSummary> copyRatio, std::vector<PosteriorSummary> minorFraction)
{
    // Both sizes are checked before either list is moved, so a refused call leaves the stored
    // summaries as they were.
    if (copyRatio.size() != segments_.size() || minorFraction.size() != segments_.size())
        throw InvalidArgument("One summary of each kind per segment is needed.");
    copyRatioSummaries_ = std::move(copyRatio);
    minorFractionSummaries_ = std::move(minorFraction);
}

void ACNVModeller::mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold)
{
    if (segments_.empty()) return;
    if (copyRatioSummaries_.size() != segments_.size() || minorFractionSummaries_.size() != segments_.size())
        throw RuntimeError("Similar segments cannot be merged before the model is fitted.");
    // The three lists grow in step, and their last entries are the segment still open to joining.
    // Since that entry carries combined summaries, a third segment is compared with the union of
    // the first two, not with the second alone, and the outcome depends on the left-to-right
    // order.
    std::vector<JointSegment> merged{segments_.front()};
    std::vector<PosteriorSummary> copyRatio{copyRatioSummaries_.front()};
    std::vector<PosteriorSummary> minorFraction{minorFractionSummaries_.front()};
    for (size_t i = 1; i < segments_.size(); ++i) {
        const JointSegment& s = segments_[i];
        const PosteriorSummary& sc = copyRatioSummaries_[i];
        const PosteriorSummary& sa = minorFractionSummaries_[i];
        if (merged.back().contig == s.contig && isSimilar(copyRatioThreshold, copyRatio.back(), sc) &&
            isSimilar(alleleFractionThreshold, minorFraction.back(), sa)) {
            merged.back() = JointSegment::merge(merged.back(), s);
            copyRatio.back() = combineSummaries(copyRatio.back(), sc);
            minorFraction.back() = combineSummaries(minorFraction.back(), sa);
        } else {
            merged.push_back(s);
            copyRatio.push_back(sc);
            minorFraction.push_back(sa);
        }
    }
    segments_ = std::move(merged);
    copyRatioSummaries_ = std::move(copyRatio);
    minorFractionSummaries_ = std::move(minorFraction);
}

void ACNVModeller::writeResults(const std::string& path, const std::string& sampleName) const
{
    // The summaries are drawn again from the samplers rather than taken from the stored ones,
    // which a merge may have combined. The size check then catches a merge that was not followed
    // by a fit.
    const std::vector<PosteriorSummary> copyRatio = copyRatio_.summarizeSegmentMeans(kAlpha);
    const std::vector<PosteriorSummary> minorFraction = alleleFraction_.summarizeMinorFractions(kAlpha);
    if (copyRatio.size() != segments_.size() || minorFraction.size() != segments_.size())
        throw RuntimeError("The joint model was not fitted on its final segments.");
    // All text is built before a file is opened, so an error while summarising touches nothing on
    // disk.
    const std::string texts[3] = {
        segmentFileText(segments_, copyRatio, minorFraction, sampleName),
        parameterFileText({{"MEAN_BIAS", summarizePosterior(alleleFraction_.keptMeanBiases, kAlpha)},
                           {"BIAS_VARIANCE", summarizePosterior(alleleFraction_.keptBiasVariances, kAlpha)},
                           {"OUTLIER_PROBABILITY", summarizePosterior(alleleFraction_.keptOutlierProbabilities, kAlpha)}}),
        parameterFileText({{"VARIANCE", summarizePosterior(copyRatio_.keptVariances, kAlpha)},
                           {"OUTLIER_PROBABILITY", summarizePosterior(copyRatio_.keptOutlierProbabilities, kAlpha)}}),
    };

    // Hidden files until all three are whole: they appear together or not
    // at all (a PendingFile dropped before its rename removes its file).
    PendingFile files[3] = {{path + ".seg", {}, nullptr}, {path + ".af.param", {}, nullptr},
                            {path + ".cr.param", {}, nullptr}};
    int errs[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) files[k].f = openOutputStream(files[k].out, files[k].path, "w", errs[k]);
    auto closeAll = [&files] {
        for (PendingFile& p : files)
            if (p.f) {
                std::fclose(p.f);
                p.f = nullptr;
            }
    };
    for (PendingFile& p : files)
        if (!p.f) {
            // The streams that did open are closed by hand, because a PendingFile holds a plain
            // FILE pointer that nothing else closes.
            closeAll();
            throw RuntimeError("Failed to open file " + p.path);
        }
    for (int k = 0; k < 3; ++k) {
        PendingFile& p = files[k];
        const size_t written = std::fwrite(texts[k].data(), 1, texts[k].size(), p.f);
        // A short write or a stream error is remembered, and the close below still runs but does
        // not replace that first reason. EIO stands in when errno is 0, so a failure is never
        // taken for success.
        int err = written == texts[k].size() && !std::ferror(p.f) ? 0 : (errno ? errno : EIO);
        FILE* f = p.f;
        // Cleared before the close so that closeAll, on an error, skips this stream and closes
        // just the ones still open.
        p.f = nullptr;
        if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
        if (err != 0) {
            closeAll();
            throw RuntimeError(
                format_message("Failed to close file %s: %s\n", p.path.c_str(), std::strerror(err)));
        }
    }
    // Renaming starts only once all three streams have closed without error, since buffered data
    // can still fail to reach the disk at fclose.
    for (int k = 0; k < 3; ++k) {
        try {
            files[k].out.commit();
        } catch (const RuntimeError&) {
            // Those renamed already would stand without the others.
            for (int j = 0; j < k; ++j) std::remove(files[j].path.c_str());
            throw;
        }
    }
}
