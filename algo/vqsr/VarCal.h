#pragma once

// VarCal: the training half of variant recalibration. It gathers one data
// point per candidate call of the input VCF (and of aggregate VCFs) with the
// annotations chosen on the command line and what the resource VCFs say of
// the site (known, truth, training, bad, prior). The normalisation and the
// mixture model train on them (Normalize.h, model/).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/vqsr/VariantDatum.h"
#include "algo/vqsr/model/Datum.h"
#include "readdata/ref/Contig.h"
#include "readdata/vcf/VCFCache.h"

namespace JavaUtil {
class Random;
}
class GaussianMixtureModel;
class TextOutput;
class VCFWriter;

// Four bytes of the system's randomness from path as a signed 32-bit seed.
// Throws RuntimeError naming the file when they cannot be read.
int64_t readSystemSeed(const char* path);

class VarCal : public Algo {
public:
    static constexpr int64_t kDefaultSeed = 47382911;

    // One resource VCF and what its records say of the sites they match.
    struct Resource {
        // Reads "name,key=value,...": known, training, bad, truth, consensus
        // (booleans) and prior (a number); other keys are ignored. Opens the
        // reader. Throws RuntimeError for a malformed description.
        void parse(const std::string& path, const std::string& description);

        std::unique_ptr<VCFCache> reader;
        bool known = false;
        bool training = false;
        bool bad = false;
        bool truth = false;
        bool consensus = false;
        double prior = 0.0;
        std::string name;
    };

    class Result : public Algo::Result {
    public:
        std::vector<VariantDatum> data;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, VarCal* algo);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        bool splitsFreely() const override { return true; }
        Algo::Result* done() override;

    private:
        struct EngineResource {
            const Resource* settings;
            std::unique_ptr<VCFCache> reader;
        };
        // One INFO item as views into the record's line.
        struct InfoItem {
            const char* key;
            size_t keyLength;
            const char* value;
            size_t valueLength;
        };

        void gather(uint32_t from, uint32_t to, bool aggregate);
        void matchResource(const Resource& r, const VCFCache::Event& e, VariantDatum& d) const;

        VarCal* varcal;
        std::vector<std::unique_ptr<VCFCache>> aggregates;
        std::vector<EngineResource> resources;
        std::unique_ptr<VCFCache> input;
        std::vector<const VCFCache::Event*> records;
        std::vector<VariantDatum> data;
        std::vector<std::pair<int32_t, uint32_t>> byPosition; // scratch: (pos, index) of the window's data
        std::vector<InfoItem> items;                         // scratch of one record
        int32_t contigIndex = -1;
    };

    VarCal(const AlgoContext& ctx, int argc, char** argv);
    ~VarCal() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    // "VarCal seconds": gathering, training and writing.
    void summary(RunSummary& summary) override;

    // Settings, in option order.
    int32_t variantMask = kClassSnp;
    std::string variantTypeText = "SNP";
    bool allPoly = false;
    double targetTiTv = 2.15;
    int32_t plotSampleSize = 1000;
    int32_t plotSimuSteps = 60;
    std::vector<std::string> annotations;
    std::string outputPath;
    std::string plotFile;
    std::string vcfPath;
    std::vector<double> tranches;
    std::string tranchesFile;
    std::set<std::string, std::less<>> ignoredFilters;
    std::vector<std::string> aggregatePaths;
    std::vector<std::pair<std::string, std::string>> resourceSpecs; // (path, description)
    ModelParams params;
    int64_t seed = kDefaultSeed;

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::vector<VariantDatum> data; // gathered, in shard order
    std::vector<double> mean, sigma;
    std::string commandLine; // for the recalibration VCF header

    std::vector<std::unique_ptr<VCFCache>> aggregateReaders;
    std::vector<Resource> resources;
    std::unique_ptr<VCFCache> input;
    std::unique_ptr<JavaUtil::Random> rng;
    // Wall time of the three stages, for the run summary.
    double gatherSeconds = 0, trainSeconds = 0, writeSeconds = 0;
    std::chrono::steady_clock::time_point initTime;

    // The training driver of finish: normalisation, both models, scores,
    // culprits, and the three outputs.
    void trainModels();
    // Tranches of the scored list into out (nothing without a tranches file).
    void runTranches(const std::vector<Datum*>& list, TextOutput* out);
    // One <VQSR> record per datum, indexed; completes the file under its
    // hidden name (the caller publishes it).
    void writeRecalVcf(const std::vector<Datum*>& list, VCFWriter& writer);
    // Converts the sample's values back to raw units in place.
    void writeVqsrPlot(std::vector<VariantDatum*>& sample, GaussianMixtureModel& pos, GaussianMixtureModel& neg,
                       TextOutput& out);

private:
    struct Outputs;
    void parseOptions(int argc, char** argv);
};
