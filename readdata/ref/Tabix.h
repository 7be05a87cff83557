#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/ref/GenomeIndex.h"

class BGZFHandle;

// The ".tbi" index of a BGZF-compressed text genome file, in the layout other
// tools read and write: per contig, six levels of bins holding chunks of
// virtual offsets, and a linear index of 16384-base windows.
class Tabix : public GenomeIndex {
public:
    // The binning covers positions below 2^29.
    static constexpr uint32_t kMaxPosition = 1u << 29;
    // Pseudo-bin of a contig's counts: two pairs, the contig's offset range
    // and its records (mapped, unmapped; a text file's are all mapped).
    static constexpr uint32_t kMetaBin = 37450;
    static constexpr int kWindowShift = 14;

    class Index : public ContigIndex {
    public:
        int32_t refcnt = 0;
        int32_t firstWindow = 0; // window of linear[0]; -1: data not loaded
        int64_t dataOffset = -1; // virtual offset of the contig's data in the ".tbi"
        std::vector<int64_t> linear;
        std::map<uint32_t, std::vector<Chunk>> bins;
        int64_t currentBin = -1; // bin of the previous record, -1 for none
        // Largest record end seen beyond kMaxPosition; 0 when all fit.
        uint32_t tooFar = 0;
        // False once loaded from (or merged with) an index without the
        // count pseudo-bin: count then holds chunks, not records, and is
        // not written as a record count.
        bool countKnown = true;

        ~Index() override;
        bool query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const override;
        void add(uint32_t start, uint32_t end, int64_t offset) override;
        void merge(const ContigIndex& part, const OffsetMap& map) override;
        void trim(int32_t n, int64_t offset) override;

        // Moves the chunks of small bins into their parents.
        void mergeBins(int64_t threshold, bool compressed);
    };

    // The smallest bin holding [start, end).
    static uint32_t binFor(uint32_t start, uint32_t end);

    int32_t header[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0}; // magic n_ref format col_seq col_beg col_end meta skip l_nm
    uint64_t noCoor = 0;
    int64_t mergeThreshold;

    explicit Tabix(const Param& p);
    ~Tabix() override;

    std::unique_ptr<GenomeIndex> clone() const override;
    std::unique_ptr<ContigIndex> newContigIndex(const char* name) const override;
    bool loadIndices(const char* path) override;
    bool save(const char* path) override;
    ContigIndex* getContigIndex(const char* name) override;
    void releaseContigIndex(ContigIndex* ci) override;

private:
    std::mutex mutex_; // reference counts and lazy (re)loading
    std::string path_; // the ".tbi", for reloading
    std::unique_ptr<BGZFHandle> reload_;
};
