#pragma once

// The training engine of VAZOvazaDiroz: per shard, every modelled record of
// the training VCFs gets a class label, from the truth VCF (first sample the
// true genotype, second sample BD "TP" or "FP") or from its own INFO LABEL,
// and every labelled record inside the shard becomes one row of the shard's
// matrix and weight part files.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/vmodel/VAZOvazaDiroz.h"

namespace vazo {

// Adds 1 to counts[a] for each allele index a of a genotype text ("0/1",
// "1|2", "./1"); "." is skipped, and an index beyond counts is not counted
// (it names no allele of the record). False for a field that is not a
// number.
bool countGenotypeAlleles(std::string_view gt, std::vector<int32_t>& counts);

// True when ALT a over REF ra and ALT t over REF rt, both at one position,
// describe the same change: a deletion written with a longer REF matches
// the same deletion written with a shorter one.
bool allelesEquivalent(std::string_view ra, std::string_view a, std::string_view rt, std::string_view t);

// Appends the matrix row of a record (label, then the type's features, in
// the default stream form: six significant digits) without its line end.
// values is scratch of kNumFeatures doubles.
void formatRow(const DNAModelData& data, const FeatureRecord& f, double* values, std::string& out);

// The text a float weight is written as.
std::string weightText(float w);

} // namespace vazo

class VAZOvazaDiroz::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, VAZOvazaDiroz* algo);
    ~Engine() override;

    void begin() override;
    void exec(uint32_t from, uint32_t to) override;
    Algo::Result* done() override;

private:
    void labelShard(uint32_t from, uint32_t to);
    void labelByInfo(size_t i, uint32_t w0, uint32_t w1);
    void labelByTruth(size_t i, uint32_t w0, uint32_t w1);
    // Labels one training event against the truth events at its position;
    // appends its record (and a mirrored one) to records_.
    void labelEvent(size_t i, const VCFCache::Event& e, const std::vector<const VCFCache::Event*>& truths);
    FeatureRecord& nextRecord();
    void writeRows(uint32_t from, uint32_t to, float weight);
    // Opens the twelve parts of the next training VCF.
    void openSet();
    void closeParts(bool report);
    void noteWriteError(size_t k);
    [[noreturn]] void badValue(size_t i, const VCFCache::Event& e, const char* what, std::string_view value) const;

    VAZOvazaDiroz* owner_;
    std::vector<std::unique_ptr<VCFCache>> truthCaches_, trainCaches_;
    std::string baseName_;
    std::vector<std::string> paths_; // twelve per training VCF
    size_t set_ = 0;                 // the training VCF whose parts streams_ holds
    size_t opened_ = 0;              // part sets opened in this shard
    std::vector<FILE*> streams_;
    std::vector<std::vector<char>> buffers_;
    int writeErrno_ = 0; // the first failed write of this shard
    size_t writeErrFile_ = 0;
    // Scratch reused across shards.
    std::vector<FeatureRecord> records_; // the first used_ are this training VCF's records
    size_t used_ = 0;
    std::vector<const VCFCache::Event*> events_, truthEvents_, active_;
    std::vector<std::pair<int, const VCFCache::Event*>> tagged_;
    std::vector<int32_t> ac_, tc_;
    std::vector<std::string_view> trainAlts_, truthAlts_;
    std::vector<double> values_;
    std::string row_, gt_;
    VCFRecord record_;
};
