#pragma once

// ApplyVarCal: the second half of variant recalibration. Every variant
// record of the input VCF gets the VQSLOD, culprit and training flags of
// its entry in a recalibration VCF written by VarCal and a FILTER chosen
// from that run's tranches (by a truth sensitivity) or by a VQSLOD cutoff.
// One model covers SNPs, one indels, or one both. Shards write parts that
// the collector appends in order to one indexed output.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/vqsr/Tranche.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFWriter.h"

class IOHandle;

// One recalibration: a recal VCF with its tranches and a threshold.
struct VqsrModel {
    static constexpr double kUnset = -1.7976931348623157e308;

    std::string name; // label of its messages
    std::map<std::string, std::string> params;
    int32_t var_type = 1; // 1 SNP, 2 INDEL, 3 BOTH
    std::string recal;
    std::string tranches_file;
    std::vector<Tranche> tranches; // target >= sensitivity, decreasing target
    std::string looseName;         // the filter below every tranche: first name + "+"
    std::unique_ptr<VCFCache> reader;
    double sensitivity = kUnset;
    double vqslod_cutoff = kUnset;
    // The recal entries of the current window and (POS, index) pairs sorted
    // by POS, equal positions in file order: the window's position index.
    std::vector<const VCFCache::Event*> window;
    std::vector<std::pair<int32_t, int32_t>> byPosition;
};

// Fills a model from key=value pairs; prints every problem on standard
// error (through errorFormat) and returns false when there was one.
bool parseModelParams(VqsrModel& model, const std::map<std::string, std::string>& params);
// Resolves the threshold, reads the tranches (their errors throw), opens
// the recal reader; false after printing a conflict.
bool loadVqsrModel(VqsrModel& model);
// A copy for one engine with its own recal reader.
std::unique_ptr<VqsrModel> cloneVqsrModel(VqsrModel& model);
void releaseVqsrModel(VqsrModel& model);
// The filter of a VQSLOD under the model's tranches or cutoff.
// The filter of a VQSLOD under the model's tranches or cutoff; a view of
// the model's own texts.
std::string_view filterForLod(const VqsrModel& model, double x);
// The ID of a structured header line ("##X=<ID=...,...>"), quotes
// respected; empty when it has none.
std::string headerLineId(std::string_view line);

// One input record opened for rewriting. Its texts are views into the
// event's line (and into recal entries of the same window).
struct EditedRecord {
    struct Item {
        std::string_view key;
        std::string_view value;
    };
    int32_t mask = 0;
    const VCFCache::Event* event = nullptr;
    std::vector<std::string_view> filters;
    std::vector<Item> info; // by key (byte order), one per key

    bool hasInfo(std::string_view key) const;
    const Item* findInfo(std::string_view key) const;
    // Adds the pair unless the key is there already.
    void addInfo(std::string_view key, std::string_view value);
};

// Cuts an INFO column into items by key, a later item replacing an earlier
// one; "." gives none.
void parseInfoItems(std::string_view info, std::vector<EditedRecord::Item>& items);
void parseEditedRecord(const VCFCache::Event& event, EditedRecord& record);
// Appends the record's line (FILTER joined, INFO in key order) to out.
void writeEditedRecord(const EditedRecord& record, std::string& out);
// The event's columns as read.
void writeEventLine(const VCFCache::Event& event, std::string& out);
// Clears a passing FILTER list, then appends f unless present.
void addFilter(EditedRecord& record, std::string_view f);

class ApplyVarCal : public Algo {
public:
    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        int64_t size() const override { return Algo::Result::size() + partBytes(); }
        uint64_t unmatched = 0; // recalibrated records without a recal entry
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, ApplyVarCal* algo);
        ~Engine() override;
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;

    private:
        void loadRecalWindow(VqsrModel& model, uint32_t from, uint32_t to);
        // True when a recal entry matched.
        bool annotateFromRecal(VqsrModel& model, EditedRecord& record);
        void emitRecord(const EditedRecord& record);

        ApplyVarCal* owner;
        std::unique_ptr<VCFWriter> writer;
        std::unique_ptr<VCFCache> input;
        std::vector<std::unique_ptr<VqsrModel>> models;
        std::vector<const VCFCache::Event*> events;
        std::string partPath;
        EditedRecord record;            // scratch
        std::vector<EditedRecord::Item> entry; // scratch: a recal entry's INFO
        std::string line;               // scratch: the output line
        uint64_t unmatched = 0;
    };

    ApplyVarCal(const AlgoContext& ctx, int argc, char** argv);
    ~ApplyVarCal() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    void summary(RunSummary& summary) override;

    // This run's command-line header line, and writing it.
    std::string commandLineHeader() const;
    void writeCommandLineHeader(IOHandle* out);

    std::string commandLine;
    std::vector<std::unique_ptr<VqsrModel>> models;
    std::string vcfPath;
    std::string outputPath;
    std::set<std::string, std::less<>> ignoreSet;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VCFCache> input;
    uint64_t unmatched = 0;

private:
    void writeHeader();
};
