#pragma once

// HalvaneHP: calls the lengths of homopolymers and short tandem repeats
// from long reads. At every qualifying repeat of the reference it measures
// how long each spanning read shows it, makes one allele per length seen,
// scores every read against every allele with the repeat model (or a
// Poisson model of length errors where the model has no entry), and
// writes the genotypes through the caller base. Without reads and a
// reference it seals a repeat model text into a model file instead.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/base/VariantCallAlgo.h"
#include "algo/vcall/hifihp/RepeatModelTable.h"
#include "algo/vcall/hifihp/RepeatScan.h"
#include "readdata/reads/ReadClip.h"

class FAHandle;

namespace hifihp {
class TextOutput;
}

class HiFiHPCaller : public VariantCallAlgo {
public:
    struct Param {
        int32_t ploidy = 2;              // copies of each chromosome per sample
        uint32_t readMask = 0x370704;    // reads sharing a bit are not fetched
        int32_t maxRepeatUnitSize = 2;   // longest unit tried
        int32_t minRepeatCount = 4;      // fewest copies of a called repeat
        int32_t maxRepeatCount = 100;    // reach past a window: units x this
        int32_t minMapQual = 20;         // weaker reads are not used
        double lambda = 0.01;            // per-copy rate of the fallback model
        double beta = 0.0;               // log10 bonus of homozygous genotypes
        static constexpr uint32_t kFixedBits = 0x360204; // bits read_flag_mask cannot change
    };

    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, HiFiHPCaller* algo);
        ~Engine() override;
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;

    private:
        void callSite(int64_t h, const hifihp::RepeatSite& site);
        void writeStat(int64_t h, const char* unit, int L, int64_t span);

        const Param* param;
        const HiFiHPCaller* hp;
        std::unique_ptr<FAHandle> ref;
        std::vector<std::unique_ptr<VCFCache>> knownSites;
        std::shared_ptr<ShardPart> statPart; // the shard's stat rows
        IOHandlePtr statFile;
        double errorOfQual[128];
        // Scratch kept from window to window.
        hifihp::RefWindow window;
        std::vector<hifihp::RepeatSite> sites;
        std::vector<uint32_t> profile;
        std::vector<Read*> reads;
        std::vector<Read*> active;
        std::vector<hifihp::CigarCursor> cursors;
        std::vector<const VCFCache::Event*> dbsnpLines;
        std::map<int64_t, uint32_t> histogram;   // observed length in bases -> reads
        std::vector<ReadClip> clips;             // accepted reads of a site
        std::vector<int64_t> observed;           // their lengths, unfolded
        std::vector<uint8_t> quals;              // their base qualities (at most 127)
        std::vector<char> alleleBases;
        std::vector<int64_t> alleleLengths;      // REF first
        VcfAllele refAllele;
        std::vector<VcfAllele> alts;
        std::vector<SampleLikelihoods> sampleGLs;
        std::vector<double> matrix;              // reads x alleles, log10
        std::vector<int> counts;                 // genotype as allele copy counts
    };

    HiFiHPCaller(const AlgoContext& ctx, int argc, char** argv);
    ~HiFiHPCaller() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }
    bool loadModel(const std::string& json) override;

    // Seals the model data with the parameter file's keys into a model file.
    void saveRepeatModel(const std::string& paramPath, const std::string& modelPath) const;
    // Replaces the model data by the whole file.
    void readModelData(const std::string& path);

    Param param;
    std::vector<std::string> knownSitePaths;
    std::vector<std::unique_ptr<VCFCache>> knownSiteReaders;
    std::string statPath;
    std::unique_ptr<hifihp::TextOutput> statFile;
    std::string modelData;
    hifihp::RepeatModelTable table;
};
