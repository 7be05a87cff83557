#pragma once

// BAI index of a coordinate-sorted BAM file: per contig a binning index of
// virtual-offset chunks and a linear index of 16384-base windows, loaded
// from or saved to a ".bai" file and queried for the chunks of a region.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/BamHandle.h"

// Interface shared by the BAI index and the CRAM index.
class BamIndexBase {
public:
    BamIndexBase(std::string path, int building, int loadMode)
        : path(std::move(path)), building(building), loadMode(loadMode)
    {
    }
    BamIndexBase(const BamIndexBase&) = delete;
    BamIndexBase& operator=(const BamIndexBase&) = delete;
    virtual ~BamIndexBase() = default;

    // Writes an index that was being built (unless status is -2).
    virtual void finish() = 0;
    // The chunks of a region into the cursor's chunk list.
    virtual int queryInto(int tid, int beg, int end, BAMHandle::FetchState* cursor) = 0;
    // Appends the chunks that can hold records overlapping [beg, end) of
    // tid; 1 (nothing appended) for tid < 0, a tid beyond the index or
    // end < beg; else 0.
    virtual int query(int tid, int beg, int end, std::vector<BamChunk>& chunks) = 0;
    // The records of contig tid (mapped and unmapped) the index counts;
    // false when it has no such count.
    virtual bool contigRecordCount(int tid, uint64_t& n) const
    {
        (void)tid;
        (void)n;
        return false;
    }
    // The index file a loaded index was read from; empty when not known.
    virtual std::string fileName() const { return {}; }

    std::string path; // alignment file when loaded; index file when built
    int building;     // 1: created empty to be built and written
    int loadMode;     // no index file: 0 fail, 1 build and save, 2+ always build
    int status = 0;   // -2: a record fell outside the binning scheme; not written
};

class BamIndex : public BamIndexBase {
public:
    // Bin number of the per-contig statistics pseudo-bin.
    static constexpr int kStatsBin = 37450;
    // The end (0-based, exclusive) of the positions bin covers; -1 for the
    // statistics pseudo-bin and numbers past the scheme.
    static int64_t binEnd(int bin);

    // Loads the index of the BAM file at bamPath (bamPath + ".bai", or the
    // name with ".bam" replaced by ".bai"). Throws InvalidArgument when it is
    // missing (load mode 0) or not an index, RuntimeError when corrupted.
    BamIndex(const std::string& bamPath, const char* loadMode);
    // An empty index of nContigs contigs, to be built and saved to indexPath.
    BamIndex(const std::string& indexPath, int nContigs);
    ~BamIndex() override;

    void finish() override;
    // After finish: whether the index file was written.
    bool saved() const { return building == 1 && status == 0; }
    int queryInto(int tid, int beg, int end, BAMHandle::FetchState* cursor) override;
    int query(int tid, int beg, int end, std::vector<BamChunk>& chunks) override;

    void load(const std::string& bamPath);
    void save(const std::string& indexPath);
    // Builds the index by reading the whole BAM file.
    void build(const std::string& bamPath);
    // Where the records without coordinates start, and whether that place
    // is exact (otherwise records must be skipped from there).
    std::pair<uint64_t, bool> noCoorOffset(bool skipStatistics) const;
    // The contigs with records by where their first chunk starts: the file's
    // order of them (header order in a file sorted by coordinate).
    std::vector<int> contigsInFileOrder() const;
    // Records according to the statistics pseudo-bins, plus n_no_coor.
    int64_t readCount() const;
    // The records of contig tid (mapped and unmapped) its statistics
    // pseudo-bin counts; false when it has none.
    bool contigRecordCount(int tid, uint64_t& n) const override;
    std::string fileName() const override { return indexFile; }
    // Diagnostic dump, only when bam_index_print is set.
    void print(FILE* out) const;
    // True when both are equal up to one constant shift of all offsets;
    // differences are written to out.
    bool compare(const BamIndex& other, FILE* out) const;
    void clear();

private:
    // Throws when the loaded offsets point past the BAM's end; warns when the
    // index is older than the BAM.
    static void checkBelongsTo(const std::string& bamPath, const std::string& indexPath,
                               const std::vector<std::map<int, std::vector<BamChunk>>>& newBins,
                               const std::vector<std::vector<uint64_t>>& newLinear);

public:
    // The file a loaded index was read from (for messages).
    std::string indexFile;
    int n_ref = 0;
    uint64_t n_no_coor = 0;
    std::vector<std::map<int, std::vector<BamChunk>>> bins;
    std::vector<std::vector<uint64_t>> linear;
};

// Whether every contig of h fits the binning scheme (lengths up to
// 2^29 - 1); each one that does not is reported on standard error.
bool contigsFitIndex(const bam_header_t* h);

// ids: the contigs of a file's records in file order (-1 for unplaced
// records). The first place whose contig comes before the one ahead of it
// in header order (unplaced records last); 0 when all are in order.
size_t firstContigOutOfOrder(const std::vector<int>& ids);

// Why a file whose reads of contig `late` come after those of `before`
// (the unplaced reads when empty) is refused, and how to mend it.
std::string contigsOutOfOrderText(const std::string& late, const std::string& before);

// The end of every refusal of an unsorted BAM or CRAM: the cause and its fix.
inline constexpr const char* kNotSortedText =
    "the file is not sorted by coordinate; sort it (samtools sort) and index the sorted file";
