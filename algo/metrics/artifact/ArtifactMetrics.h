#pragma once

// Sequencing artifacts by reference context: every single-base substitution
// counted per library, per reference window of 2k+1 bases, separately for
// the two orientations of the read pair (pre-adapter artifacts) and for the
// two reference strands (bait-bias artifacts). Engines count shards into
// private dense tables; the algo adds the rows each shard touched and at
// the end turns the counts into rates, Q-scores and six tables.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "readdata/vcf/VCFCache.h"

class TableFile;
class Read;

struct ArtifactOptions {
    std::string dbsnp;
    int32_t minBaseQual = 20;
    int32_t minMapQual = 30;
    int32_t minInsertSize = 60;
    int32_t maxInsertSize = 600; // 0: no upper bound
    bool includeUnpaired = false;
    bool includeDuplicates = false;
    bool includeNonPfReads = false;
    bool tandemReads = false;
    int32_t contextSize = 1;
};

// Rows of one library are addressed as (3 r + s) E + x: r the reference
// base code (A C G T = 0..3), s the alternative slot (the alternatives of r
// in A C G T order), x the 2k flanking bases as a base-4 number.
struct ContextGeometry {
    explicit ContextGeometry(int32_t k);

    int32_t k;
    uint32_t leading; // L = 4^k k-mers
    uint32_t contexts; // E = 16^k
    uint32_t rows() const { return 12 * contexts; }
    static uint32_t slot(uint32_t ref, uint32_t alt) { return alt > ref ? alt - 1 : alt; }
    static uint32_t altOfSlot(uint32_t ref, uint32_t s) { return s >= ref ? s + 1 : s; }
    uint32_t row(uint32_t ref, uint32_t s, uint32_t x) const { return (3 * ref + s) * contexts + x; }
    // The context code of the reverse complement of the window of x.
    uint32_t reverseComplement(uint32_t x) const;
    // Leading k-mer + centre letter + trailing k-mer.
    std::string text(uint32_t x, char centre) const;
    std::string kmer(uint32_t j) const;
};

// The eight counts of a context row: all that engines, results and merging
// touch.
struct ArtifactCounts {
    int64_t proRef = 0, proAlt = 0, conRef = 0, conAlt = 0; // pre-adapter
    int64_t fwdRef = 0, fwdAlt = 0, revRef = 0, revAlt = 0; // bait-bias
    void add(const ArtifactCounts& o)
    {
        proRef += o.proRef, proAlt += o.proAlt, conRef += o.conRef, conAlt += o.conAlt;
        fwdRef += o.fwdRef, fwdAlt += o.fwdAlt, revRef += o.revRef, revAlt += o.revAlt;
    }
    bool operator==(const ArtifactCounts&) const = default;
};

// Rows of counts, zeroed by calloc: pages of rows no read reached are never
// written, so a table of 12 * 16^5 rows per library and engine costs memory
// only where bases were counted.
class CountRows {
public:
    CountRows() = default;
    explicit CountRows(size_t n);
    ArtifactCounts& operator[](size_t i) { return rows_.get()[i]; }
    const ArtifactCounts& operator[](size_t i) const { return rows_.get()[i]; }
    size_t size() const { return size_; }

private:
    struct Free {
        void operator()(ArtifactCounts* p) const;
    };
    std::unique_ptr<ArtifactCounts, Free> rows_;
    size_t size_ = 0;
};

// The derived values of a row; rates never fall below kRateFloor.
struct ContextRates {
    static constexpr double kRateFloor = 1e-10;
    double preRate = kRateFloor, preQ = 100;
    double fwdRate = kRateFloor, revRate = kRateFloor, baitRate = kRateFloor, baitQ = 100;
};
ContextRates computeRowRates(const ArtifactCounts& c);

struct ArtifactSummaryPart {
    double totalQ = 0;
    std::string worst;
    double worstQ = 0;
    std::string worstLeading;
    double worstLeadingQ = 0;
    std::string worstTrailing;
    double worstTrailingQ = 0;
    std::string artifact;
};

struct ArtifactSummaryRow {
    char ref = 'A', alt = 'C';
    ArtifactSummaryPart preAdapter, baitBias;
};

struct SubstitutionRow {
    char ref = 'A', alt = 'C';
    std::string substitution;
    int64_t refCount = 0, altCount = 0;
    double rate = 0;
};

struct OxidationRow {
    int64_t totalSites = 0, totalBases = 0, refNonOxo = 0, refOxo = 0, refTotal = 0, altNonOxo = 0, altOxo = 0;
    int64_t cRefRef = 0, gRefRef = 0, cRefAlt = 0, gRefAlt = 0;
    double oxidationRate = 0, oxidationQ = 0, cRefOxoRate = 0, cRefOxoQ = 0, gRefOxoRate = 0, gRefOxoQ = 0;
};

// One library's counts and, after deriveLibraryTable, its summaries.
// Oxidation rows are indexed by the context code of their C-centred key,
// which is also the byte order of the keys.
struct LibraryArtifactTable {
    explicit LibraryArtifactTable(int32_t k) : geometry(k), counts(geometry.rows()) {}

    ContextGeometry geometry;
    CountRows counts;
    std::vector<ArtifactSummaryRow> summary;
    std::vector<SubstitutionRow> substitutions;
    std::vector<OxidationRow> oxidation;
};

const char* artifactName(char ref, char alt, bool preAdapter);
void deriveLibraryTable(LibraryArtifactTable& table);

// The six tables, in the order of their files.
enum ArtifactTable { kPreAdapterDetail, kPreAdapterSummary, kBaitBiasDetail, kBaitBiasSummary, kErrorSummary, kOxog, kTables };
extern const char* const kArtifactSuffix[kTables];
extern const char* const kArtifactHeader[kTables];

// Appends the lines of one derived library to out (each ending in "\n").
// The error summary pairs each substitution with its complement. With
// drain, long tables are handed over in pieces (drain empties out).
void formatArtifactLines(ArtifactTable kind, const LibraryArtifactTable& table, const std::string& sample,
                         const std::string& library, std::string& out,
                         const std::function<void(std::string&)>& drain = {});

class SequenceArtifactMetricsAlgo : public Algo {
public:
    // The rows one shard touched, per library.
    class Result : public Algo::Result {
    public:
        struct Row {
            uint32_t index;
            ArtifactCounts counts;
        };
        std::vector<std::vector<Row>> libraries;
        int64_t size() const override;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo* algo);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t start, uint32_t end) override;
        Algo::Result* done() override;

    private:
        struct Table {
            CountRows rows;
            std::vector<uint8_t> touched; // per row
            std::vector<uint32_t> touchedRows;
        };
        ArtifactCounts& at(Table& t, uint32_t row)
        {
            if (!t.touched[row]) {
                t.touched[row] = 1;
                t.touchedRows.push_back(row);
            }
            return t.rows[row];
        }
        void clearTouched();
        bool readCounts(const Read* read) const;
        void countRead(Read* read, uint32_t c, uint32_t h);

        const SequenceArtifactMetricsAlgo* owner;
        const ArtifactOptions* options;
        ContextGeometry geometry;
        std::unique_ptr<VCFCache> dbsnp;
        std::vector<Table> tables;
        // Scratch of one window, reused: reference bases, then per counted
        // position its base code, forward and reverse context codes
        // (UINT32_MAX when the window holds a base other than A C G T) and
        // dbSNP exclusion.
        std::vector<char> ref;
        std::vector<uint8_t> refCode, excluded;
        std::vector<uint32_t> forward, reverse;
        std::vector<Read*> fetched;
        std::vector<const VCFCache::Event*> events;
    };

    SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~SequenceArtifactMetricsAlgo() override;

    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    const ArtifactOptions& options() const { return options_; }
    // Library index by read-group index.
    int32_t libraryOfGroup(int groupIndex) const { return libraryOfGroup_[static_cast<size_t>(groupIndex)]; }
    size_t libraryCount() const { return libraries_.size(); }
    static const std::array<uint8_t, 256>& baseCodes();

private:
    void parseOptions(int argc, char** argv);

    ArtifactOptions options_;
    std::string outputBase_;
    std::unique_ptr<VCFCache> dbsnp_;
    std::vector<std::unique_ptr<TableFile>> files_;
    std::vector<std::string> libraries_;
    std::vector<int32_t> libraryOfGroup_;
    std::vector<LibraryArtifactTable> tables_;
    std::string sampleAlias_;
};
