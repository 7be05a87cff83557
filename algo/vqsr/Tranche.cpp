#include "algo/vqsr/Tranche.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "algo/vqsr/TextOutput.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/Error.h"
#include "readdata/io/IOHandle.h"

namespace {

const char* const kModelNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};

} // namespace

Tranche::Tranche(std::string name, double ts, double minVQSLod, double knownTiTv, double novelTiTv, int32_t numKnown,
                 int32_t numNovel, int32_t model, int32_t accessibleTruthSites, int32_t callsAtTruthSites)
    : name(std::move(name)), targetTruthSensitivity(ts), minVQSLod(minVQSLod), knownTiTv(knownTiTv),
      novelTiTv(novelTiTv), numKnown(numKnown), numNovel(numNovel), model(model),
      accessibleTruthSites(accessibleTruthSites), callsAtTruthSites(callsAtTruthSites)
{
    assert(ts >= 0.0 && ts <= 100.0);
}

std::string trancheModelName(int32_t model)
{
    return model >= 0 && model <= 4 ? kModelNames[model] : "";
}

void TruthSensitivityMetric::computeRunningValues()
{
    int64_t c = 0;
    for (size_t i = data.size(); i-- > 0;) {
        if (static_cast<const VariantDatum*>(data[i])->truth) ++c;
        // With no truth site this is 1 - 0/0, NaN: no threshold is reached.
        runningValues[i] = 1.0 - static_cast<double>(c) / static_cast<double>(numTruth);
    }
}

std::optional<Tranche> findTranche(const std::vector<const Datum*>& sorted, const SelectionMetric& metric,
                                   int32_t model, double target)
{
    const double threshold = metric.thresholdForTarget(target);
    size_t at = sorted.size();
    for (size_t i = 0; i < sorted.size(); ++i)
        if (metric.runningValue(i) >= threshold) {
            at = i;
            break;
        }
    if (at == sorted.size()) return std::nullopt;
    const double minLod = sorted[at]->lod;
    int32_t numKnown = 0, numNovel = 0, accessible = 0, calls = 0;
    int64_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    for (const Datum* p : sorted) {
        const auto& d = *static_cast<const VariantDatum*>(p);
        const bool in = d.lod >= minLod;
        if (in && d.known) {
            ++numKnown;
            if (d.snp) (d.transition ? knownTi : knownTv)++;
        } else if (in) {
            ++numNovel;
            (d.transition ? novelTi : novelTv)++;
        }
        if (d.truth) {
            ++accessible;
            if (in) ++calls;
        }
    }
    const double knownTiTv = knownTv == 0 ? 0.0 : static_cast<double>(knownTi) / static_cast<double>(knownTv);
    const double novelTiTv = novelTv == 0 ? 0.0 : static_cast<double>(novelTi) / static_cast<double>(novelTv);
    return Tranche("anonymous", target, minLod, knownTiTv, novelTiTv, numKnown, numNovel, model, accessible, calls);
}

std::vector<Tranche> computeTranches(const std::vector<Datum*>& data, const std::vector<double>& targets,
                                     int32_t model)
{
    std::vector<const Datum*> sorted(data.begin(), data.end());
    // Stable, so that equal scores keep data order and runs repeat exactly.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Datum* a, const Datum* b) { return a->lod < b->lod; });
    int32_t numTruth = 0;
    for (const Datum* d : sorted) numTruth += static_cast<const VariantDatum*>(d)->truth ? 1 : 0;
    TruthSensitivityMetric metric(sorted, numTruth);
    metric.computeRunningValues();
    std::vector<double> order(targets);
    std::sort(order.begin(), order.end());
    std::vector<Tranche> out;
    for (double t : order)
        if (auto tranche = findTranche(sorted, metric, model, t)) out.push_back(std::move(*tranche));
    return out;
}

void writeTranches(const std::vector<Tranche>& tranches, TextOutput& out)
{
    std::vector<const Tranche*> rows;
    for (const Tranche& t : tranches) rows.push_back(&t);
    std::stable_sort(rows.begin(), rows.end(), [](const Tranche* a, const Tranche* b) {
        return a->targetTruthSensitivity < b->targetTruthSensitivity;
    });
    out.printf("# Variant quality score tranches file\n");
    out.printf("# Version number %d\n", 5);
    out.printf("targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
               "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
    double previous = 0.0;
    for (const Tranche* t : rows) {
        const std::string model = trancheModelName(t->model & 3);
        const double sensitivity = t->accessibleTruthSites <= 0 ? 0.0
                                                                 : static_cast<double>(t->callsAtTruthSites) /
                                                                       static_cast<double>(t->accessibleTruthSites);
        out.printf("%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n", t->targetTruthSensitivity,
                   t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv, t->minVQSLod, model.c_str(), previous,
                   t->targetTruthSensitivity, model.c_str(), t->accessibleTruthSites, t->callsAtTruthSites,
                   sensitivity);
        previous = t->targetTruthSensitivity;
    }
}

void writeTranches(const std::vector<Tranche>& tranches, const std::string& path)
{
    TextOutput out("VarCal", path);
    writeTranches(tranches, out);
    out.commit();
}

std::vector<Tranche> readTranches(const std::string& path)
{
    errno = 0;
    IOHandlePtr in(openIOHandle(path.c_str(), "r"));
    if (!in) throw InvalidArgument("cannot open file " + path + ", " + std::strerror(errno ? errno : ENOENT));
    std::vector<Tranche> tranches;
    char* line = nullptr;
    size_t capacity = 0;
    std::unique_ptr<char, decltype(&std::free)> owner(nullptr, &std::free);
    for (;;) {
        const int n = IOHandle::getline(in.get(), &line, &capacity, '\n');
        owner.release();
        owner.reset(line);
        if (n < 0) throw InvalidArgument("Failed to read tranche file " + path);
        if (n == 0) break;
        if (line[0] == '#' || std::strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
        double target = 0, knownTiTv = 0, novelTiTv = 0, minLod = 0, sensitivity = 0;
        int numKnown = 0, numNovel = 0, accessible = 0, calls = 0;
        char filterName[256] = {0}, modelName[64] = {0};
        const int fields = std::sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &target, &numKnown,
                                       &numNovel, &knownTiTv, &novelTiTv, &minLod, filterName, modelName, &accessible,
                                       &calls, &sensitivity);
        if (fields < 11) throw InvalidArgument("Unsupported tranche file " + path);
        int model = -1;
        for (int i = 0; i <= 4; ++i)
            if (strcasecmp(modelName, kModelNames[i]) == 0) {
                model = i;
                break;
            }
        if (model < 1 || model > 3)
            throw InvalidArgument(formatText("Unsupported model=%s in tranche file %s", modelName, path.c_str()));
        if (!(target >= 0.0 && target <= 100.0))
            throw InvalidArgument(formatText(
                "Invalid targetTruthSensitivity %f: should be in range [0.0, 100.0] in tranch file %s", target,
                path.c_str()));
        tranches.emplace_back(filterName, target, minLod, knownTiTv, novelTiTv, numKnown, numNovel, model, accessible,
                              calls);
    }
    const bool failed = in->error() != 0;
    const std::string why = failed ? in->errorText() : "";
    (void)in->close();
    if (failed) throw InvalidArgument("Failed to read tranche file " + path + ": " + why);
    std::stable_sort(tranches.begin(), tranches.end(), [](const Tranche& a, const Tranche& b) {
        return a.targetTruthSensitivity < b.targetTruthSensitivity;
    });
    std::reverse(tranches.begin(), tranches.end());
    return tranches;
}
