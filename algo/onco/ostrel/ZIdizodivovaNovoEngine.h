#pragma once

// The small-variant detector's engine: per shard, the active-locus scan of
// the reads its filter chain passes, the regions cut from the activity
// track, and each region's road (assembly, trimming, pair-HMM, realignment)
// up to the events per location. In trace mode each region's work is listed
// as well; the lines of a shard go out with its result, so the listing is
// the same at any thread count.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/ostrel/EventAlleles.h"
#include "algo/onco/ostrel/LocationCalls.h"
#include "algo/onco/ostrel/LocationStats.h"
#include "algo/onco/ostrel/RegionOutputs.h"
#include "algo/onco/ostrel/ZIdizodivovaNovo.h"
#include "algo/onco/region/LocusEvidence.h"
#include "algo/onco/region/RegionDriver.h"
#include "algo/onco/region/SomaticRegionEngine.h"

struct Timer;

class ZIdizodivovaNovoBase::Result : public Algo::Result {
public:
    ~Result() override;
    VariantCallAlgo::Result* inner = nullptr; // the VCF part, handed on in merge
    std::string trace;                        // the shard's listing lines
    std::string areaPart, hapBamPart;         // the shard's part files, or empty
};

class ZIdizodivovaNovoBase::Engine : public SomaticRegionEngine, public onco::LocusEvidence {
public:
    Engine(const AlgoContext& ctx, ZIdizodivovaNovoBase* algo);
    ~Engine() override;

    void begin() override;
    Algo::Result* done() override;

    // The reference of the window and the filtered reads over it; false
    // when no base was read.
    bool loadRegion(const Locus& window, std::vector<Read*>& reads);
    // The given alleles of [region start, region end) whose REF ends by
    // windowEnd, trimmed to their shortest form.
    void collectGiven(const Locus& region, uint32_t windowEnd, onco::GivenAlleleMap& given);


    ZIdizodivovaNovoBase* algo;
    const Param param;
    std::unique_ptr<ReadFilterChain> readFilters;
    int32_t tumorId, normalId;
    onco::RegionRoad road;
    ostrel::EventAlleles locationAlleles;
    std::string trace; // this shard's listing
    ostrel::RegionOutputs outputs; // area rows and debug BAM records

protected:
    void beforeRanges() override;
    void fetchRangeReads(uint32_t lo, uint32_t hi, std::vector<Read*>& reads) override;
    void prepareRange(uint32_t lo, uint32_t hi) override;
    void judgeRange(uint32_t lo, uint32_t hi, std::vector<Read*>& reads) override;
    bool locusActive(size_t index) const override { return locusFlags[index] == 0; }
    int32_t locusDepth(size_t index) const override { return lociRecords[index].depth; }
    bool maskEarlierIntervals() const override { return true; }
    void rangeDone(uint32_t lo, uint32_t hi, const double* prob, const int32_t* depth, bool hadReads) override;
    void processRegion(const Locus& piece) override;

private:
    void traceAssembled(const onco::RegionAssembled& done);
    // Genotypes every event location of the region, finishes its records
    // and writes those at positions of the shard not written before (when
    // a VCF is open); in trace mode also lists the locations and their calls.
    void callRegion(onco::RegionCall& call);
    // A TN line per record from first on.
    void traceRecords(size_t first);
    // Runs the annotators for ALT alt (0-based) of the location on record.
    void annotateAllele(onco::RegionCall& call, uint32_t pos, size_t alt, VCFRecord& record, ostrel::AlleleAnnotation& out);
    ostrel::LocationReads locationReads(const onco::RegionCall& call, uint32_t pos);
    // After a region's calls: its by-products.
    void regionCalled(const onco::RegionCall& call);

    std::vector<Read*> regionReads;
    Timer* locationTimer = nullptr;
    Timer* genotypeTimer = nullptr; // a region's whole genotyping, location steps included
    std::unique_ptr<ostrel::LocationCaller> locationCaller;
    ostrel::RegionCallSettings regionSettings;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches;
    std::vector<VCFRecord> records;
    std::vector<ostrel::CallStats> stats;
    std::vector<uint8_t> selectedHaps;
    onco::RegionCall* currentCall = nullptr; // while a region is genotyped
    uint32_t currentPos = 0;                 // its current location
    uint32_t writtenEnd = 0;                 // the previous region's span end in this shard
    std::vector<VcfAllele> annotatedAlts;
    std::vector<onco::LodAlleleEvent> alleleEvents;
};
