// VarCal's finish: the jitter and MQ transform, the training driver, and the
// recalibration VCF, tranches and plot outputs. The three outputs are
// written under hidden names and put in place together at the end, so a
// run that fails at any step leaves every earlier output as it was.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <strings.h>

#include "algo/vqsr/Normalize.h"
#include "algo/vqsr/TextOutput.h"
#include "algo/vqsr/Tranche.h"
#include "algo/vqsr/VarCal.h"
#include "algo/vqsr/model/GaussianMixtureModel.h"
#include "base/Error.h"
#include "base/JavaRandom.h"
#include "base/StringUtil.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// Fisher-Yates from the front, as the generator's other users draw it.
template <class T>
void shuffle(std::vector<T>& list, JavaUtil::Random& rng)
{
    const size_t m = list.size();
    for (size_t i = 0; i + 1 < m; ++i) {
        // Positions below i are settled and r entries are still free. With m = 4 and i = 1, r is
        // 3; a draw of 0.5 gives j = 1, so list[1] and list[2] change places. The remainder keeps
        // j below r even if the product rounds up to r. A list of m entries uses m - 1 draws, and
        // an empty or single one uses none, so the list sizes affect what later users of the
        // generator get.
        const size_t r = m - i;
        const size_t j = static_cast<size_t>(static_cast<double>(r) * rng.nextDouble()) % r;
        std::swap(list[i], list[i + j]);
    }
}

} // namespace

// The outputs of one run, open from the start of training.
struct VarCal::Outputs {
    // The plot and tranches pointers stay null when no path was given for them; recal is opened in
    // every run.
    std::unique_ptr<TextOutput> plot;
    std::unique_ptr<VCFWriter> recal;
    std::unique_ptr<TextOutput> tranches;

    void commit()
    {
        recal->publish();
        if (tranches) tranches->commit();
        if (plot) plot->commit();
    }
};

namespace {
// The steady clock does not jump when the system time is set, so the stage times cannot come out
// negative.
double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
} // namespace

// Reads the times that finish and trainModels store. When no data was gathered, training returns
// early and the train and write figures stay at 0.
void VarCal::summary(RunSummary& s)
{
    char text[96];
    std::snprintf(text, sizeof text, "gather %.2f train %.2f write %.2f", gatherSeconds, trainSeconds, writeSeconds);
    s["VarCal seconds"].push_back(text);
}

// Runs on the gathered data of all shards. The noise drawn here comes from the same generator that
// normalisation, both models and the plot sampling use later, so adding, dropping or reordering a
// draw changes the results for a given seed.
void VarCal::finish()
{
    gatherSeconds = secondsSince(initTime);
    std::fprintf(stderr, "data size = %zu\n", data.size());
    // Taken before the noise and the MQ transform touch the values, so the digest reflects
    // gathering alone. It folds in one byte at a time by xor and multiply, which makes it depend
    // on the order of the data as well as on the content.
    if (params.debug != 0) {
        // A digest of every gathered field, to compare runs.
        uint64_t h = 1469598103934665603ULL;
        auto mix = [&h](const void* p, size_t n) {
            const auto* b = static_cast<const unsigned char*>(p);
            for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
        };
        for (const VariantDatum& d : data) {
            mix(&d.prior, sizeof d.prior);
            for (double v : d.values) mix(&v, sizeof v);
            // The flags and integers are copied into plain arrays first, so that no padding bytes
            // of the datum enter the digest.
            const bool flags[] = {d.known, d.truth, d.training, d.bad, d.transition, d.snp, d.aggregate};
            mix(flags, sizeof flags);
            const int32_t ints[] = {d.consensus, d.variantType, d.altCount, d.pos, d.refLength, d.contig};
            mix(ints, sizeof ints);
            mix(&d.qual, sizeof d.qual);
        }
        std::fprintf(stderr, "data digest = %016llx\n", static_cast<unsigned long long>(h));
    }

    // Annotations whose values pile up at zero get a little noise, so that
    // no component collapses onto a point.
    std::vector<size_t> jitter;
    // The names form the outer loop, so the noise of one datum is drawn in the order of this list,
    // not in the order of the annotations option. Case is ignored.
    for (const char* n : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"})
        for (size_t k = 0; k < annotations.size(); ++k)
            if (strcasecmp(annotations[k].c_str(), n) == 0) jitter.push_back(k);
    // Stays -1 when MQ is not among the annotations; if it is named twice, the last one is used.
    long mqIndex = -1;
    for (size_t k = 0; k < annotations.size(); ++k)
        if (strcasecmp(annotations[k].c_str(), "MQ") == 0) mqIndex = static_cast<long>(k);
    const double maxMq = params.max_mq;
    // The value the logit below takes exactly at the cap, where its denominator shrinks to 0.01.
    // For a cap of 60 this is log(60.01 / 0.01), about 8.70.
    const double c = maxMq > 0 ? std::log((maxMq + 0.01) / 0.01) : 0.0;
    double largestMq = 0.0;
    for (VariantDatum& d : data) {
        for (size_t k : jitter) {
            double& v = d.values[k];
            // NaN stands for an absent annotation and must stay NaN, because trainModels derives
            // the missing flags from it.
            if (!std::isnan(v) && std::fabs(v) < 0.01) v += 0.01 * rng->nextGaussian();
        }
        if (mqIndex < 0) continue;
        double& v = d.values[static_cast<size_t>(mqIndex)];
        if (std::isnan(v)) continue;
        if (maxMq > 0) {
            largestMq = std::max(largestMq, v);
            // A value above the cap, beyond a small rounding allowance, would bring the logit's
            // denominator towards zero or below. It becomes NaN instead and so counts as missing
            // in training.
            if (v >= maxMq + 1e-6) {
                v = NAN;
            } else {
                // The logit spreads the pile of reads at the cap.
                double t = std::log((v + 0.01) / (maxMq + 0.01 - v));
                // With a cap of 60, an MQ of 30 maps to 0 and 60 maps to about 8.70. The curve is
                // so steep at the top that only values within about 0.0001 of the cap pass this
                // test and get noise.
                if (std::fabs(t - c) < 0.01) t += 0.05 * rng->nextGaussian();
                v = t;
            }
        } else if (std::fabs(v) < 0.01) {
            v += 0.05 * rng->nextGaussian();
        }
    }
    // Reported once after the loop, from the raw values, since those over the cap have been
    // replaced by NaN by now.
    if (maxMq > 0 && largestMq >= maxMq + 1e-6)
        std::fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largestMq,
                     maxMq);

    trainModels();

    // Released only after training: trainModels draws from the generator throughout and names the
    // resource readers' paths in one of its errors.
    rng.reset();
    ignoredFilters.clear();
    aggregateReaders.clear();
    resources.clear();
    input.reset();
}

void VarCal::trainModels()
{
    const auto trainStart = std::chrono::steady_clock::now();
    // Every output is set up before any training, so that an unwritable
    // path fails at once.
    Outputs out;
    if (!plotFile.empty()) out.plot = std::make_unique<TextOutput>(name, plotFile);
    out.recal = std::make_unique<VCFWriter>(name);
    out.recal->open(outputPath);
    if (!tranchesFile.empty()) out.tranches = std::make_unique<TextOutput>("VarCal", tranchesFile);

    // The code below takes data.front(), so an empty run ends here. It still puts a recalibration
    // VCF without records in place, along with the tranches and plot files if they were asked for.
    if (data.empty()) {
        writeRecalVcf({}, *out.recal);
        runTranches({}, out.tranches.get());
        std::fprintf(stderr, "could not find training data. Skip the recalibration.\n");
        out.commit();
        return;
    }

    // Without a training site every annotation would look absent: name the
    // resources that were to give them.
    const auto training = [](const VariantDatum& d) { return d.training; };
    if (!annotations.empty() && std::none_of(data.begin(), data.end(), training)) {
        std::string names;
        for (const Resource& r : resources)
            if (r.training) names += (names.empty() ? "" : ", ") + r.reader->path();
        if (names.empty()) throw InvalidArgument(name + ": no --resource_param sets training=true");
        throw InvalidArgument(name + ": the training resource " + names + " gives no training site: none of its " +
                              "passing records lies at a call of " + vcfPath + " (var_type " + variantTypeText +
                              ") with the same kind of variant; give a resource holding sites of the calls' range");
    }

    const auto n = static_cast<uint32_t>(annotations.size());
    for (VariantDatum& d : data) {
        d.missing.resize(n, false);
        // Done after the MQ transform, so values over the cap are flagged too, and before
        // normalisation changes the values.
        for (uint32_t k = 0; k < n; ++k) d.missing.set(k, std::isnan(d.values[k]));
    }
    // Leaves the values in units of sigma around the mean. The mean and sigma vectors are kept
    // because writeVqsrPlot needs them to get back to raw units.
    normalizeAnnotations(data, annotations, mean, sigma, {variantTypeText, params.std_thresh, params.debug}, *rng);

    // These lists point into data, so data must not grow or be reordered until the outputs are
    // written.
    std::vector<Datum*> all, positive, negative, scoring;
    all.reserve(data.size());
    for (VariantDatum& d : data) {
        all.push_back(&d);
        // Outliers do not train the positive model, but they remain in all and are still scored by
        // it.
        if (d.training && !d.outlier) positive.push_back(&d);
    }
    // A set below min_training_variants only brings this warning; the hard limit is the number of
    // Gaussians, checked next.
    std::fprintf(stderr, "positive training data size %zu%s\n", positive.size(),
                 static_cast<int32_t>(positive.size()) < params.min_training_variants
                     ? " (Warning: too few training variant sites!)"
                     : "");

    // A model with more components than data cannot be trained: its scores
    // would be meaningless, so nothing is written.
    const auto tooSmall = [&](const char* set, size_t size, int32_t components, const char* fix) {
        throw RuntimeError(format_message(
            "%s: the %s training set has %zu variants, fewer than the %d Gaussians of its model; %s\n", name.c_str(),
            set, size, components, fix));
    };
    if (positive.size() < static_cast<size_t>(params.max_gaussians))
        tooSmall("positive", positive.size(), params.max_gaussians,
                 "give more variants or resources, or lower --max_gaussians");

    const auto dims = static_cast<int32_t>(data.front().values.size());
    GaussianMixtureModel pos(params.max_gaussians, dims, params, *rng);
    pos.pool = context.pool;
    pos.train(positive);
    // Aggregate data are scored here as well, since they may supply negative training sites below.
    pos.scoreData(all, false);
    // A NaN score leaves the run without a usable result: fail, and the
    // hidden outputs go with the exception.
    if (!pos.scoringOk) throw RuntimeError("VarCal failed\n");

    for (VariantDatum& d : data) {
        // The negative set is chosen by the positive model's score, so this loop must run after
        // pos.scoreData and before the second scoring changes lod. A datum with an infinite score
        // is not picked.
        if (!d.outlier && std::isfinite(d.lod) && d.lod < params.bad_lod_thresh) {
            d.bad = true;
            negative.push_back(&d);
        }
        // Data from aggregate VCFs help to train both models but get no record, culprit or tranche
        // of their own.
        if (!d.aggregate) scoring.push_back(&d);
    }
    std::fprintf(stderr, "negative training data size %zu\n", negative.size());
    // The negative model never has more components than the positive one: with limits of 8 and 2
    // it gets 2, and then needs at least 2 negative sites.
    const int32_t negComponents = std::min(params.max_gaussians, params.max_neg_gaussians);
    if (negative.size() < static_cast<size_t>(negComponents))
        tooSmall("negative", negative.size(), negComponents,
                 "give more variants, raise --bad_lod_thresh or lower --max_neg_gaussians");

    GaussianMixtureModel neg(negComponents, dims, params, *rng);
    neg.pool = context.pool;
    neg.train(negative);
    // Same order as for the plot grid: the positive model scores first with false, then the
    // negative one with true.
    neg.scoreData(scoring, true);

    if (!neg.scoringOk) throw RuntimeError("VarCal failed\n");

    // Must precede writeRecalVcf, which prints the culprit of each call.
    findCulprits(scoring, pos, neg);
    trainSeconds = secondsSince(trainStart);
    const auto writeStart = std::chrono::steady_clock::now();
    writeRecalVcf(scoring, *out.recal);

    if (params.debug != 0) {
        double lo = DBL_MAX, hi = -DBL_MAX;
        for (const Datum* d : scoring) {
            if (std::isnan(d->lod)) continue;
            lo = std::min(lo, d->lod);
            hi = std::max(hi, d->lod);
        }
        std::fprintf(stderr, "srand %ld training size %ld/%ld vqslod range [%.4f, %.4f]\n", static_cast<long>(seed),
                     static_cast<long>(positive.size()), static_cast<long>(negative.size()), lo, hi);
    }
    runTranches(scoring, out.tranches.get());

    // Sites in neither training set. The plot sample takes up to plotSampleSize from this group,
    // the positive and the negative one, so at most 3000 with the default of 1000.
    std::vector<VariantDatum*> unlabelled;
    for (VariantDatum& d : data)
        if (!d.training && !d.bad && !d.outlier) unlabelled.push_back(&d);
    shuffle(unlabelled, *rng);
    shuffle(positive, *rng);
    shuffle(negative, *rng);
    const size_t take = plotSampleSize > 0 ? static_cast<size_t>(plotSampleSize) : 0;
    std::vector<VariantDatum*> sample;
    sample.insert(sample.end(), unlabelled.begin(), unlabelled.begin() + std::min(take, unlabelled.size()));
    for (const std::vector<Datum*>* list : {&positive, &negative})
        for (size_t i = 0; i < std::min(take, list->size()); ++i)
            sample.push_back(static_cast<VariantDatum*>((*list)[i]));
    // Pointers into one vector: their order is data order.
    std::sort(sample.begin(), sample.end());
    // A training site with a low score sits in both the positive and the negative list and may be
    // drawn twice. Duplicates must go, as writeVqsrPlot rescales the values in place and would
    // convert such a datum twice.
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    shuffle(sample, *rng);

    // Comes after the VCF and the tranches because it overwrites the sample's normalised values.
    if (out.plot) writeVqsrPlot(sample, pos, neg, *out.plot);
    out.commit();
    writeSeconds = secondsSince(writeStart);
}

void VarCal::runTranches(const std::vector<Datum*>& list, TextOutput* out)
{
    // The pointer is null when no tranches file was requested.
    if (!out) return;
    // Without levels from the command line these four percentages are used, and they are stored in
    // the member.
    if (tranches.empty()) tranches = {100.0, 99.9, 99.0, 90.0};
    writeTranches(computeTranches(list, tranches, variantMask), *out);
}

void VarCal::writeRecalVcf(const std::vector<Datum*>& list, VCFWriter& writer)
{
    VCFHeader header;
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the negative training set of bad variants\"");
    header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the positive training set of good variants\"");
    header.addInfo("VQSLOD", "1", "Float",
                   "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                   "model\"");
    header.addInfo("culprit", "1", "String",
                   "\"The annotation which was the worst performing in the Gaussian mixture model, likely the "
                   "reason why the variant was filtered out\"");
    const FAHandle* ref = context.reference;
    header.setContigs(contigs, ref ? ref->build().c_str() : "");
    header.addLine("reference", fileUrl(ref ? ref->path() : std::string()));
    addCommandLineEntry(header, name, commandLine);
    if (!contigs.empty()) writer.getIndex()->setContigs(contigs);
    writer.writeHeader(header);

    std::string info;
    for (const Datum* p : list) {
        const auto& d = *static_cast<const VariantDatum*>(p);
        // Checked before the index is used, so a call with an unknown contig ends the run rather
        // than reading outside the contig list.
        if (d.contig < 0 || static_cast<size_t>(d.contig) >= contigs.size())
            throw RuntimeError(name + ": a call on a contig missing from the reference cannot be written");
        const char* contig = contigs[static_cast<size_t>(d.contig)].name;
        // pos counts from zero while VCF counts from one. A call at pos 99 with a reference length
        // of 3 is printed at 100 with END=102, its last base; the index below gets the same span
        // as 99 to 102, end excluded.
        info = "END=" + std::to_string(d.pos + d.refLength);
        if (d.bad) info += ";NEGATIVE_TRAIN_SITE";
        if (d.training) info += ";POSITIVE_TRAIN_SITE";
        char lod[64];
        std::snprintf(lod, sizeof lod, ";VQSLOD=%.4f", d.lod);
        info += lod;
        info += ";culprit=";
        // A negative culprit index means none was found and is written as NULL.
        info += d.culprit >= 0 ? annotations[static_cast<size_t>(d.culprit)] : std::string("NULL");
        writer.continueContig(contig);
        if (vcfPrintf(&writer, "%s\t%d\t.\tN\t<VQSR>\t.\t.\t%s\n", contig, d.pos + 1, info.c_str()) < 0)
            throw RuntimeError(format_message("%s: Failed to write to file %s, %s\n", name.c_str(),
                                              outputPath.c_str(), writer.output()->errorText()));
        writer.indexRecord(static_cast<uint32_t>(d.pos), static_cast<uint32_t>(d.pos + d.refLength));
    }
    writer.finishData();
}

void VarCal::writeVqsrPlot(std::vector<VariantDatum*>& sample, GaussianMixtureModel& pos,
                           GaussianMixtureModel& neg, TextOutput& out)
{
    std::vector<std::string> names = annotations;
    // finish has replaced MQ by its logit when a cap is set, and undoing the normalisation does
    // not undo that, so the column is labelled accordingly.
    if (params.max_mq > 0)
        for (std::string& s : names)
            if (strcasecmp(s.c_str(), "MQ") == 0) s = "logit_MQ";
    const size_t n = names.size();
    const int32_t s = plotSimuSteps;
    std::vector<double> lo(n, 0.0), hi(n, 0.0);
    if (!sample.empty())
        for (size_t a = 0; a < n; ++a) {
            // The ranges are taken in normalised units, before the conversion below, because the
            // grid must be in the units the models were trained on.
            lo[a] = hi[a] = sample.front()->values[a];
            for (const VariantDatum* d : sample) {
                if (d->values[a] < lo[a]) lo[a] = d->values[a];
                if (d->values[a] > hi[a]) hi[a] = d->values[a];
            }
        }
    for (VariantDatum* d : sample)
        for (size_t a = 0; a < n; ++a) d->values[a] = d->values[a] * sigma[a] + mean[a];

    // Without a sample there is no range to draw a grid over: the sections
    // keep their headers only.
    const size_t side = static_cast<size_t>(s) + 1;
    std::vector<VariantDatum> grid(sample.empty() ? 0 : side * side);
    std::vector<Datum*> gridList;
    for (VariantDatum& g : grid) {
        g.resize(static_cast<uint32_t>(n));
        gridList.push_back(&g);
    }
    const char* type = variantTypeText.c_str();
    // Visits each pair of annotations once, with E before F; four annotations give six pairs, and
    // a single one gives no section at all.
    for (size_t E = 0; E + 1 < n; ++E)
        for (size_t F = E + 1; F < n; ++F) {
            for (size_t H = 0; H < side && !grid.empty(); ++H)
                for (size_t K = 0; K < side; ++K) {
                    VariantDatum& g = grid[H * side + K];
                    // The grid is shared by all pairs and holds raw values after the previous one,
                    // so every point is filled anew. Only the two plotted annotations count as
                    // present.
                    g.prior = 0;
                    std::fill(g.values.begin(), g.values.end(), 0.0);
                    for (uint32_t a = 0; a < n; ++a) g.missing.set(a, a != E && a != F);
                    // With a range of -2 to 4 and 60 steps, H = 15 lands on -2 + 15 * 6 / 60 =
                    // -0.5.
                    g.values[E] = lo[E] + static_cast<double>(H) * (hi[E] - lo[E]) / s;
                    g.values[F] = lo[F] + static_cast<double>(K) * (hi[F] - lo[F]) / s;
                }
            if (!grid.empty()) {
                pos.scoreData(gridList, false);
                neg.scoreData(gridList, true);
                // Converted only after both models have scored the points, so that the printed
                // coordinates are in the same units as the sample's.
                for (VariantDatum& g : grid)
                    for (size_t a = 0; a < n; ++a) g.values[a] = g.values[a] * sigma[a] + mean[a];
            }
            out.printf("#%s_vqsr_data_%zu_%zu\n", type, E, F);
            out.printf("%s,%s,outcome,training,known\n", names[E].c_str(), names[F].c_str());
            for (const VariantDatum* d : sample) {
                // Unlabelled sites are not printed, but they did widen the range the grid covers.
                if (!d->bad && !d->training) continue;
                // Each of the last three columns is 1 or -1: outcome is -1 for a score below the
                // bad threshold, training is -1 for a bad site, and known is -1 for a site not
                // marked known.
                out.printf("%.4f,%.4f,%d,%d,%d\n", d->values[E], d->values[F],
                           d->lod < params.bad_lod_thresh ? -1 : 1, d->bad ? -1 : 1, d->known ? 1 : -1);
            }
            out.printf("#%s_vqsr_simu_%zu_%zu\n", type, E, F);
            out.printf("%s,%s,lod\n", names[E].c_str(), names[F].c_str());
            for (const VariantDatum& g : grid)
                out.printf("%.4f,%.4f,%.4f\n", g.values[E], g.values[F], std::clamp(g.lod, -4.0, 4.0));
        }
    // Closing completes the text; the file takes its final name later, in Outputs::commit.
    out.close();
}
