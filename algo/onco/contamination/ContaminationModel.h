#pragma once

// Cross-sample contamination of a tumour: piles up the tumour (and an
// optional matched normal) at common population SNPs, segments the tumour's
// minor allele fraction along each contig, fits the contamination and
// writes the contamination table, and on request the segmentation and the
// per-sample pileup tables, that the somatic filter reads.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/onco/contamination/KernelSegmentation.h"
#include "readdata/io/OutputFile.h"
#include "readdata/vcf/VCFCache.h"

class Read;
class VCFHeader;

class ContaminationModel : public Algo {
public:
    // One population site seen in one sample.
    struct PileupRecord {
        const char* contig = nullptr; // the run's contig table, lives as long as the run
        uint32_t position = 0;        // 0-based
        double allele_frequency = 0;  // population AF
        int32_t ref_count = 0;
        int32_t alt_count = 0;
        int32_t other_alt_count = 0; // any other base but N
        int32_t depth = 0;           // ref + alt + other, set by the depth filter
        int32_t excluded_count = 0;  // low mapping quality or a deletion at the site
    };

    // Segments the heterozygous-looking sites of each contig by their folded
    // alt fraction.
    class ContaminationSegmentation : public KernelSegmentation<PileupRecord> {
    public:
        double kernel(const PileupRecord& a, const PileupRecord& b) const override;
        // Appends the segments of the records (genomic order) to segments.
        void segmentRecords(const std::vector<PileupRecord>& records);

        double minHetFraction = 0.1;
        double maxHetFraction = 0.9;
        double kernelVariance = 0.025;
        std::vector<std::vector<PileupRecord>> segments;
    };

    // The contamination model of one sample's depth-filtered records.
    class Contamination {
    public:
        enum Genotype { kHomRef = 0, kHetM = 1, kHetOneMinusM = 2, kHomAlt = 3 };

        explicit Contamination(std::vector<PileupRecord> records);

        // Segments the records, fits each segment's minor allele fraction and
        // the contamination.
        void fit();
        // On the genotype object: the contamination of t's reads and its
        // error (t may be this object).
        void estimate(const Contamination& t);

        // Linear likelihoods of hom-ref, het (m), het (1 - m), hom-alt.
        void genotypeLikelihoods(const PileupRecord& r, double c, double m, double out[4]) const;
        double genotypePosterior(const PileupRecord& r, int genotype, double c, double m) const;
        double segmentLogLikelihood(const std::vector<PileupRecord>& segment, double c, double m) const;
        double contaminationLogLikelihood(double c, const std::vector<size_t>& chosen) const;
        // Per segment whose fraction exceeds x, the indices of its records
        // whose posterior of the genotype exceeds 0.5.
        std::vector<std::vector<size_t>> genotypeSites(int genotype, double x) const;
        // Indices into t's records of the selected records, matched by
        // contig and position.
        std::vector<size_t> matchSites(const std::vector<std::vector<size_t>>& selection,
                                       const Contamination& t) const;
        double fitContamination() const;

        std::vector<PileupRecord> records;
        double errorRate = 0;
        int32_t numIterations = 3;
        std::vector<double> startContaminations{0.02, 0.05, 0.1, 0.2};
        ContaminationSegmentation segmentation;
        std::vector<double> minorAlleleFractions;
        double contamination = 0;
        double error = 1;
    };

    // Why the population records of the processed intervals were no site.
    struct SiteCounts {
        uint64_t records = 0;   // records whose position lies in the intervals
        uint64_t shared = 0;    // another record at the same position
        uint64_t notSnv = 0;    // REF or ALT not one base
        uint64_t frequency = 0; // no AF, or one outside (min_af, max_af)
        uint64_t sites = 0;     // the rest: piled up where reads were
        void add(const SiteCounts& o);
    };

    class Result : public Algo::Result {
    public:
        std::vector<PileupRecord> tumor;
        std::vector<PileupRecord> normal;
        SiteCounts counts;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, ContaminationModel* algo);
        ~Engine() override;
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        // Each site of a window counts each read once, however the
        // windows are cut.
        bool splitsFreely() const override { return true; }
        Algo::Result* done() override;

    private:
        struct Site {
            uint32_t position;
            char ref;
            char alt;
            double af;
        };
        void selectSites(uint32_t from, uint32_t wend);
        void pileup(Read* read, uint32_t from, uint32_t wend);

        ContaminationModel* model_;
        std::vector<char> refBuffer_;
        std::unique_ptr<VCFCache> vcf_;
        std::vector<const VCFCache::Event*> events_;
        std::vector<Read*> reads_;
        std::vector<Site> sites_;            // ascending position
        std::vector<PileupRecord> siteRecords_; // samples per site, site-major
        std::vector<PileupRecord> tumor_;
        std::vector<PileupRecord> normal_;
        SiteCounts counts_;
    };

    ContaminationModel(const AlgoContext& ctx, int argc, char** argv);
    ~ContaminationModel() override;

    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    // The settings of the command line.
    struct Param {
        int32_t min_base_qual = 0;
        int32_t min_map_qual = 50;
        std::string vcf;
        double min_af = 0.01;
        double max_af = 0.2;
        std::string tumor_sample;
        std::string normal_sample; // empty: tumour-only
        int32_t min_depth = 10;
        std::string tumor_pileup;
        std::string normal_pileup;
        std::string tumor_segments;
        uint32_t read_flag_mask = 0x7F0F04;
        double maxDepthFactor = 3.0; // of the mean depth
        double minDepthFactor = 0.5; // of the median depth
    };

    // Keeps the records whose depth lies strictly between the bounds made
    // from the depths above min_depth; sets every record's depth.
    static void depthFilter(std::vector<PileupRecord>& records, const Param& param);

    // The tables, written whole; false on a write error.
    static bool writeContaminationTable(FILE* out, const std::string& sample, double contamination, double error);
    static bool writeSegmentationTable(FILE* out, const std::string& sample,
                                       const std::vector<std::vector<PileupRecord>>& segments,
                                       const std::vector<double>& fractions);
    static bool writePileupTable(FILE* out, const std::string& sample, const std::vector<PileupRecord>& records);

    // Reads the population frequency of an event: the value of the INFO key
    // AF; false when the key is absent or its value is not a number.
    static bool populationFrequency(const VCFCache::Event& event, double& af);

    const Param& param() const { return param_; }
    const std::vector<PileupRecord>& tumorRecords() const { return tumor_; }
    const std::vector<PileupRecord>& normalRecords() const { return normal_; }

private:
    // An output created under a hidden name and renamed into place once
    // finish closed it.
    struct Table {
        std::string path;
        AtomicOutput output;
        FILE* file = nullptr;
    };
    void parseOptions(int argc, char** argv);
    // The warning for a sample that no site is left for after the depth
    // filter: the table then holds no estimate. Names the count of records
    // left out for each reason.
    void warnWithoutSites(const std::string& sample) const;
    void openTable(Table& t, const std::string& path);
    void closeTable(Table& t);

    Param param_;
    int32_t tumorIndex_ = -1;  // sample index of the merged header
    int32_t normalIndex_ = -1; // -1 without a normal
    Table tumorPileup_, normalPileup_, segmentsOut_, output_;
    std::unique_ptr<VCFCache> vcf_;
    std::unique_ptr<VCFHeader> header_;
    std::vector<PileupRecord> tumor_;
    std::vector<PileupRecord> normal_;
    SiteCounts counts_;
};
