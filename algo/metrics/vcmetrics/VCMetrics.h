#pragma once

// Counts of a call set against dbSNP: per class (SNP, indel, multi-allelic
// SNP, complex indel, filtered) how many calls there are and how many dbSNP
// knows by position and kind, with Ti/Tv, insertion/deletion ratios,
// genotype counts and the reference bias of heterozygous SNP depths, for the
// whole call set and per sample. Written as a summary and a detail table.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/core/Algo.h"
#include "readdata/vcf/VCFCache.h"

class TableFile;

struct VCMetricsCounters {
    int64_t totalSnps = 0;
    int64_t snpsInDbsnp = 0;
    int64_t filteredSnps = 0;
    int64_t totalIndels = 0;
    int64_t filteredIndels = 0;
    int64_t indelsInDbsnp = 0;
    // Kept as doubles: they print in the general notation (1e+06).
    double multiallelicSnps = 0;
    double multiallelicSnpsInDbsnp = 0;
    double complexIndels = 0;
    double complexIndelsInDbsnp = 0;
    int64_t singletons = 0;
    // Derived at the end.
    int64_t novelSnps = 0;
    float pctDbsnp = 0;
    double dbsnpTitv = 0;
    double novelTitv = 0;
    int64_t novelIndels = 0;
    float pctDbsnpIndels = 0;
    double dbsnpInsDelRatio = 0;
    double novelInsDelRatio = 0;
    double snpReferenceBias = 0;
    // Sums behind the derived values.
    int64_t refDepth = 0;
    int64_t altDepth = 0;
    int64_t novelDeletions = 0;
    int64_t novelInsertions = 0;
    int64_t novelTransitions = 0;
    int64_t novelTransversions = 0;
    int64_t dbsnpDeletions = 0;
    int64_t dbsnpInsertions = 0;
    int64_t dbsnpTransitions = 0;
    int64_t dbsnpTransversions = 0;

    // Adds the counts (not the derived values).
    void add(const VCMetricsCounters& o);
    void derive();
};

struct VCSampleMetrics : VCMetricsCounters {
    double hetHomvarRatio = 0; // derived
    int64_t het = 0;
    int64_t homvar = 0;

    void add(const VCSampleMetrics& o);
    void derive();
};

// Allele kind bits.
enum AlleleKind : uint32_t { kKindSnp = 1, kKindIndel = 2, kKindMnp = 4, kKindSymbolic = 8 };

// The kind bit of one ALT allele against REF (0: skipped).
uint32_t alleleKind(std::string_view ref, std::string_view alt);
// Kinds over the comma-separated ALT column.
uint32_t alleleKinds(std::string_view ref, std::string_view alts);

// Genotype class of a GT value: 0 no call or unusable, 1 hom-ref, 2 hom-var,
// 3 het (the first two allele numbers only); a haploid one is hom-ref or
// hom-var.
int genotypeClass(std::string_view gt);

// dbSNP knowledge at one position: a dbSNP SNP or indel starting there, or an
// indel spanning it.
struct KnownFlags {
    bool snp = false;
    bool indel = false;
};

// The counts of a run of records: the summary and one record per sample.
class VCMetricsCounter {
public:
    explicit VCMetricsCounter(size_t samples);
    void reset();
    // Counts one input record against the dbSNP knowledge at its position.
    void count(const VCFCache::Event& record, KnownFlags known);
    // dbSNP flags at POS p from the dbSNP records of the window (file
    // order). `first` is a scan start that never passes a record that could
    // still matter; the caller keeps it across records of rising POS.
    static KnownFlags known(const std::vector<const VCFCache::Event*>& db, size_t& first, uint32_t p);
    void add(const VCMetricsCounter& o);

    VCMetricsCounters summary;
    std::vector<VCSampleMetrics> samples;

private:
    // Scratch of one record, by sample: genotype class (-1 without a
    // sample column), the first two AD values and whether there were two.
    std::vector<int8_t> classOf;
    std::vector<int32_t> refAd, altAd;
    std::vector<uint8_t> twoAd;
    std::vector<std::string_view> alts;
    std::vector<uint8_t> used; // by ALT allele
};

// The two tables (after their first line).
std::string formatVCSummary(const VCMetricsCounters& s);
std::string formatVCDetail(const std::vector<std::string>& names, const std::vector<VCSampleMetrics>& samples);

class CollectVCMetrics : public Algo {
public:
    class Result : public Algo::Result {
    public:
        explicit Result(const VCMetricsCounter& c) : counts(c) {}
        VCMetricsCounter counts;
        int64_t size() const override
        {
            return 1024 + static_cast<int64_t>(counts.samples.size() * sizeof(VCSampleMetrics));
        }
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, CollectVCMetrics* algo);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t start, uint32_t end) override;
        Algo::Result* done() override;

    private:
        std::unique_ptr<VCFCache> input, dbsnp;
        VCMetricsCounter counts;
        std::vector<const VCFCache::Event*> records, known;
    };

    CollectVCMetrics(const AlgoContext& ctx, int argc, char** argv);
    ~CollectVCMetrics() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

private:
    friend class Engine;
    std::string vcfPath_, dbsnpPath_, prefix_, commandLine_;
    std::unique_ptr<VCFCache> input_, dbsnp_;
    std::vector<std::string> sampleNames_;
    std::unique_ptr<VCMetricsCounter> counts_;
    std::unique_ptr<TableFile> summary_, detail_;
};
