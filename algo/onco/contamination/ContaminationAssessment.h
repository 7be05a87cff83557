#pragma once

// How much DNA of other people a sample, read group or the whole run holds:
// at common SNPs where the individual is homozygous for the population's
// minor allele, reads showing the major allele are errors or contamination.
// Each such site gives a log-likelihood curve over a grid of contamination
// fractions; the summed curves give the estimate and its 95% interval.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "readdata/io/OutputFile.h"
#include "readdata/vcf/VCFCache.h"

class Read;

class ContaminationAssessment : public Algo {
public:
    enum Type { kSample = 0, kReadGroup = 1, kMeta = 2 };

    struct Param {
        int32_t type = kMeta;
        int32_t min_base_qual = 20;
        int32_t min_map_qual = 20;
        double trim_frac = 0.01;
        double trim_thresh = 0.95;
        double precision = 0.1;
        int64_t min_basecount = 500;
        std::string population = "CEU";
        int64_t min_depth = 0;
        std::string pop_vcf;
        std::string genotype_vcf;
        std::string base_report;
        uint32_t read_flag_mask = 0x320704;
    };

    // One selected site of one category.
    struct ContaminationData {
        const char* contig = nullptr; // the run's contig table
        uint32_t position = 0;        // 0-based
        // Natural-log likelihood per bin; kept only while the record may
        // still be trimmed, else added into its category's sum at once.
        std::vector<double> bins;
        uint64_t basesMatching = 0;    // minor allele, the individual's own
        uint64_t basesMismatching = 0; // major allele
        uint64_t other = 0;
        double populationFit = 0;
        double p = 0; // probability that the mismatching fraction is >= 1/2
    };

    struct Category {
        std::vector<ContaminationData> records; // site order
        std::vector<double> sum;                // bins of the records that are never trimmed; empty: none
    };

    class Result : public Algo::Result {
    public:
        std::string name; // the shard's temporary base report, empty for none
        uint64_t bases = 0;
        uint64_t populationSites = 0;
        uint64_t homozygousSites = 0;
        uint64_t genotypeRecords = 0; // SNP records of the genotype VCF at population sites
        uint64_t phasedSites = 0;     // of them, phased homozygous ALT ("1|1")
        uint64_t coveredSites = 0;
        uint64_t siteResults = 0;
        std::vector<Category> categories;
        int64_t size() const override;
    };

    struct PopulationSite {
        char ref = 'N';
        char alt = 0;   // the genotype VCF's ALT
        char major = 0;
        char minor = 0;
        double maf = 0; // at most 0.5
    };

    struct PileupBase {
        const Read* read;
        int32_t category; // -1: none
        uint8_t code;     // 0..3 for A, C, G, T; 4 otherwise
        uint8_t qual;
        uint8_t flags;    // bit 0: passes the quality floors; bit 1: chosen
    };

    // Counts of selected sites before each position of a window.
    class EventIndex {
    public:
        // Sites: ascending positions inside [start, end].
        void init(uint32_t start, uint32_t end, const std::vector<uint32_t>& sites);
        // Sites before x, for start <= x <= end.
        uint32_t getEventCntBefore(uint32_t x) const;
        const std::vector<uint32_t>& sites() const { return event_locus_; }

    private:
        uint32_t start_ = 0, end_ = 0;
        std::vector<uint32_t> event_locus_;
        std::vector<uint32_t> before_; // end - start + 1 entries
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, ContaminationAssessment* algo);
        ~Engine() override;
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        // Each read adds its bases at the sites of the window it is fetched
        // in, however the windows are cut.
        bool splitsFreely() const override { return true; }
        Algo::Result* done() override;

    private:
        void selectSites(uint32_t from, uint32_t to);
        void pileup(const Read* read, uint32_t from, uint32_t to);
        void siteLikelihoods(size_t siteIndex, uint32_t position, uint32_t from);

        ContaminationAssessment* owner_;
        std::unique_ptr<VCFCache> pop_;
        std::unique_ptr<VCFCache> geno_;
        std::vector<uint8_t> flags_; // bit 0 population site, bit 1 homozygous genotype site
        std::vector<PopulationSite> sites_;
        std::vector<std::vector<PileupBase>> pileups_; // one per selected site, reused
        std::vector<char> refBases_;
        std::vector<const VCFCache::Event*> events_;
        std::vector<Read*> reads_;
        std::vector<uint32_t> selected_;
        EventIndex index_;
        std::vector<double> curve_; // scratch of one record
        uint64_t minorAtQual_[256] = {};
        uint64_t majorAtQual_[256] = {};
        FILE* report_ = nullptr;
        std::string line_;
        std::unique_ptr<Result> result_;
    };

    ContaminationAssessment(const AlgoContext& ctx, int argc, char** argv);
    ~ContaminationAssessment() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    // Reads the population's two alleles from an INFO text holding
    // "<population>={X=f,Y=1-f}"; false when the site is not usable.
    // Throws RuntimeError for a frequency that is not a number in [0, 1].
    static bool parsePopulation(const char* info, const std::string& population, PopulationSite& site);
    // True when the sample column `index` of the record's samples text has
    // the genotype "1/1" exactly; *phased (when given) says whether it is
    // "1|1", which is not used.
    static bool homozygousAlt(const char* format, const char* samples, int index, bool* phased = nullptr);
    // Adds n bases of quality q to a curve of B bins: minor says whether they
    // show the minor allele (else the major one); f is its frequency.
    static void addBases(std::vector<double>& curve, bool minor, int q, uint64_t n, double f, double* fit);
    // p(fraction of major-allele reads >= 1/2) under a flat prior.
    static double majorFractionP(uint64_t t, uint64_t u);

    // The records by p, largest first (ties in site order), in order; returns
    // how many lead records are trimmed: those with p >= thresh, at most
    // floor(records * frac).
    static size_t trimOrder(const std::vector<ContaminationData>& records, double frac, double thresh,
                            std::vector<const ContaminationData*>& order);

    struct Estimate {
        size_t maxIndex = 0, lo = 0, hi = 0;
        double total = 0;           // sum of the weights before normalising
        std::vector<double> weights; // normalised
    };
    // The maximum and the 95% interval of a summed curve (natural logs).
    static Estimate estimate(const std::vector<double>& curve);

    const Param& param() const { return param_; }
    int bins() const { return bins_; }
    const std::vector<std::string>& categoryNames() const { return categoryNames_; }

private:
    friend class Engine;
    void parseOptions(int argc, char** argv);
    // The category of a read, -1 for none.
    int32_t categoryOf(const Read* read) const;
    void formatReportLine(std::string& out, const char* category, const char* contig, uint32_t position,
                          const PopulationSite& s, uint64_t major, uint64_t minor, const uint64_t counts[4]) const;
    // Trims, sums and estimates one category; false when it gets no line.
    bool reportCategory(FILE* out, size_t c);
    void closeOutput(AtomicOutput& output, FILE*& file, const std::string& path);

    Param param_;
    int genotypeSample_ = 0;
    std::string outputPath_;
    int dbglevel_ = 0;
    int bins_ = 0;
    std::vector<std::string> categoryNames_;
    std::unique_ptr<VCFCache> pop_;
    std::unique_ptr<VCFCache> geno_;
    AtomicOutput output_, report_;
    FILE* outputFile_ = nullptr;
    FILE* reportFile_ = nullptr;
    Result total_;
};
