#pragma once

// The filters' probability lists of a run of records, kept so that a later
// pass takes them back instead of predicting again: a learning pass replays
// the lists that learning never changes, and the output pass the last
// learning pass's lists (no learn runs after it). Lists of all zeros or all
// ones take no values; every value comes back bit for bit.

#include <cstddef>
#include <cstdint>
#include <vector>

class PredictionMemo {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    explicit PredictionMemo(size_t filterCount = 0) : filters_(filterCount) {}

    // Starts the next record: it has altCount ALTs and no list yet.
    void addRecord(uint32_t pos, size_t altCount);
    // Keeps filter k's list of the last record. A list neither empty nor of
    // one value per ALT is not kept: the record then has no list there.
    void set(size_t k, const std::vector<double>& probs);
    // Room for this many records; shrinkToFit gives back what is unused.
    void reserve(size_t records);
    void shrinkToFit();
    // Appends other's records after this one's (the same filters).
    void append(const PredictionMemo& other);

    size_t size() const { return pos_.size(); }
    uint32_t pos(size_t r) const { return pos_[r]; }
    size_t altCount(size_t r) const { return alts_[r]; }
    // Whether record r has a list for filter k.
    bool has(size_t r, size_t k) const { return codes_[r * filters_ + k] != kUnknown; }
    // Filter k's list of record r into out; has(r, k) must hold.
    void get(size_t r, size_t k, std::vector<double>& out) const;
    // The record at pos that came ordinal-th among those at pos, or kNone
    // (always when the records were not added in position order).
    size_t find(uint32_t pos, size_t ordinal) const;

private:
    enum Code : uint8_t { kUnknown = 0, kEmpty, kZeros, kOnes, kValues };

    size_t filters_;
    std::vector<uint32_t> pos_;
    std::vector<uint32_t> alts_;
    std::vector<size_t> first_; // where each record's values start
    std::vector<uint8_t> codes_; // filters_ per record
    std::vector<double> values_;
    bool sorted_ = true;
};
