#pragma once

// The raw-data accumulators that joint calling merges per-sample annotation
// values with: scalar sums and medians, per-allele sums and per-allele
// value histograms. Their text forms are what GVCFs carry.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"

// A sum of numbers; printed as an integer while every input was one.
class SumRawData : public Annotator::RawData {
public:
    using RawData::RawData;
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool output(std::string& outKey, std::string& value) const override;

private:
    int kind_ = -1; // -1 nothing yet, 1 integers so far, 0 real
    double total_ = 0;
};

// The upper median of the inputs (no averaging).
class MedianRawData : public Annotator::RawData {
public:
    using RawData::RawData;
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool output(std::string& outKey, std::string& value) const override;

private:
    int kind_ = -1;
    std::vector<double> values_;
};

// dim values per allele, summed allele by allele through the allele map.
// Text: alleles separated by "|", an allele's values by ",".
template <class T>
class ASSumRawData : public Annotator::RawData {
public:
    ASSumRawData(const char* key, int dim) : RawData(key), dim_(dim < 1 ? 1 : dim) {}
    void reset() override { values_.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool output(std::string& outKey, std::string& value) const override;
    const std::vector<T>& values() const { return values_; }

private:
    int dim_;
    std::vector<T> values_; // dim per output allele
};

// Per allele a histogram value -> count, merged through the allele map.
// Text: alleles separated by "|", each as value,count,value,count...
class ASKVRawData : public Annotator::RawData {
public:
    using RawData::RawData;
    void reset() override { maps_.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool output(std::string& outKey, std::string& value) const override;

    // One map per allele, for the annotators that fill histograms directly.
    void setAlleles(size_t n) { maps_.assign(n, {}); }
    void add(size_t allele, int value, int count = 1) { maps_[allele][value] += count; }
    // Any entry with a non-zero count.
    bool holdsData() const;
    // Allele a's histogram expanded into its values (each repeated count times).
    void expand(size_t allele, std::vector<int>& out) const;
    size_t alleles() const { return maps_.size(); }

private:
    std::vector<std::map<int, int>> maps_;
};

extern template class ASSumRawData<double>;
extern template class ASSumRawData<int>;
