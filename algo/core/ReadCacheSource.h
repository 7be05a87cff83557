#pragma once

#include <memory>
#include <vector>

#include "algo/core/ReadSource.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/ReadCache.h"

struct AlgoContext;

// The run's BAM/CRAM inputs and their read cache as the driver's read
// source. The driver's source owns the input handles and the cache; a
// walker's clone owns only its cache clone (which reads through its own
// handles).
class ReadCacheSource : public ReadSource {
public:
    // Opens every input of the settings in order (with the reference for
    // CRAM, the index loaded, the CRAM options applied), with the read-group
    // replacements, and builds the cache. Throws an Exception on failure.
    static std::unique_ptr<ReadSource> open(const DriverSettings& settings);

    explicit ReadCacheSource(std::unique_ptr<ReadCache> cache, std::vector<std::unique_ptr<BAMHandle>> inputs = {},
                             bool countsReads = true);
    ~ReadCacheSource() override;

    std::unique_ptr<ReadSource> clone(FAHandle* ref) const override;
    const std::vector<Contig>& contigs() const override;
    void setContig(const char* name) override { cache_->setContig(name); }
    void fill(uint32_t start, uint32_t end) override { cache_->fill(start, end); }
    void setOwnRange(uint32_t start, uint32_t end) override { cache_->setOwnRange(start, end); }
    std::vector<int64_t> badCigarDrops() const override { return cache_->badCigarDrops(); }
    size_t fetchNoCoor(size_t n) override { return cache_->fetchNoCoor(static_cast<uint32_t>(n)); }
    int64_t readsTaken() const override { return static_cast<int64_t>(cache_->recordCount()); }
    int64_t readCount() const override { return static_cast<int64_t>(cache_->readCount()); }
    bool countsReads() const override { return countsReads_; }
    int checkContigs(const std::vector<Contig>& reference) const override;

    ReadCache* cache() const { return cache_.get(); }

private:
    std::unique_ptr<ReadCache> cache_;
    std::vector<std::unique_ptr<BAMHandle>> inputs_; // outlive the cache, which reads through them
    bool countsReads_;
};

// The read cache of a context (a walker's clone in an engine), or null
// when the run has no inputs.
ReadCache* readCacheOf(const AlgoContext& ctx);
