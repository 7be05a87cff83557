#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/GVCFWriter.h"

// A GVCF writer whose records are split by sample: the main output gets
// the site columns (CHROM to INFO), each group output gets CHROM, POS, the
// FORMAT column and its samples' columns; "RECID=n" links the two sides.
// Parts are read and routed field by field instead of block-copied.
class VCFSplitWriter : public GVCFWriter {
public:
    static constexpr int32_t kLastInGroup = 1 << 30; // on a group's last sample

    VCFSplitWriter(std::string label, const GenomeIndex::Param& param);
    ~VCFSplitWriter() override;

    // groups: output path -> the group's sample indexes in the header.
    using GVCFWriter::open;
    void open(const std::string& mainPath, const std::map<std::string, std::vector<int>>& groups);
    void writeHeader(VCFHeader& header) override;
    int setThreadPool(thread_coop* pool) override;
    void copy(IOHandle* part, GenomeIndex::ContigIndex& ci) override;
    void close() override;

    std::vector<std::string> groupPaths;
    std::vector<int32_t> sampleGroups; // per header sample: group, or -1
    std::vector<std::unique_ptr<VCFWriter>> groupWriters;
    uint32_t recordId = 0;

protected:
    void writeBlockRecord(VCFRecord& record, const GQBlock& block) override;

private:
    class Router;
    // Routes bytes of whole records; reports go to `problems`.
    void route(Router& r, const char* data, size_t n);
    // Reports collected problems and output errors; throws when any.
    void finishCopy(std::vector<std::string>& problems);

    std::string firstSample; // the header's first sample, for block records
    std::vector<std::string> headerSamples;
};
