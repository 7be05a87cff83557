#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/ref/GenomeIndex.h"

namespace indexfile {
class MemReader;
class Writer;
} // namespace indexfile

// A contig index of a ".idx" file: adds reading, writing and optimising.
class ChrIndex : public GenomeIndex::ContigIndex {
public:
    virtual void optimize(double density) = 0;
    // The contig's record; false on a short or inconsistent record.
    virtual bool read(indexfile::MemReader& in) = 0;
    virtual void write(indexfile::Writer& out) const = 0;
};

// Type 1: offsets of fixed-width bins of record starts.
class LinearChrIndex : public ChrIndex {
public:
    int32_t firstBin = 0;
    int32_t binWidth = 8000;
    int32_t longest = 0; // largest end - start added
    // bins[i]: offset of the first record starting in bin firstBin + i or
    // later; finish appends the end offset of the last record.
    std::vector<int64_t> bins;

    bool query(uint32_t start, uint32_t end, std::vector<GenomeIndex::Chunk>& chunks) const override;
    void finish() override;
    void add(uint32_t start, uint32_t end, int64_t offset) override;
    void merge(const ContigIndex& part, const OffsetMap& map) override;
    void trim(int32_t n, int64_t offset) override;
    void optimize(double density) override;
    bool read(indexfile::MemReader& in) override;
    void write(indexfile::Writer& out) const override;
};

// The ".idx" index (magic "TIDX", version 3) of an uncompressed text genome
// file, with linear (type 1) or interval-tree (type 2) contig indexes.
class LinearIndex : public GenomeIndex {
public:
    static constexpr int32_t kMagic = 0x58444954; // "TIDX"
    static constexpr int64_t kUnknown = 4294967295; // size or timestamp not known

    int32_t magic = kMagic;
    int32_t type = 1;
    int32_t version = 3;
    std::string path;
    int64_t size = kUnknown;
    int64_t timestamp = kUnknown;
    std::string md5;
    int32_t flags = 0;
    std::vector<std::pair<std::string, std::string>> properties;
    int32_t binWidth;
    double density;
    // The file whose size and time save records, when not the data path
    // itself: an output still under its hidden name is indexed before it
    // is renamed into place.
    std::string measureFrom;

    explicit LinearIndex(const Param& p);

    std::unique_ptr<GenomeIndex> clone() const override;
    std::unique_ptr<ContigIndex> newContigIndex(const char* name) const override;
    bool loadIndices(const char* path) override;
    bool save(const char* path) override;

    // The type new indexes get: VCF_INDEX_TYPE when it is 1 or 2, else 1;
    // read once per process.
    static int32_t defaultType();
};
