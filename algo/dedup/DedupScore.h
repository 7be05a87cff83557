#pragma once

// The measures duplicate marking takes of a read, and the score file that
// carries them from the score pass to the marking pass: for every paired
// read whose mate lies far away, one line filed under the mate's position,
// so that the marking pass finds the read's facts when it meets the mate.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/Read.h"
#include "readdata/ref/Contig.h"
#include "readdata/vcf/VCFCache.h"

class VcfSortBuffer;
class thread_coop;

// Parameters of both passes.
struct DedupParams {
    int32_t pair_start_dist_thr = 600; // a mate starting this far away counts as far
    int32_t readbehind = 1200;
    int32_t readahead = 600;
    int32_t clip = 1;                  // soft clips count in 5' positions
    int32_t score_info_reduce = -1;    // lines only for reads sharing their 5' key
    int32_t nameOrder = 0;             // equal-score sets keep the smallest name
};

// The facts a score line records about a read.
struct ScoreInfo {
    int32_t fivePrime = 0; // unclipped 5' position, 0-based
    int32_t end = 0;       // alignment end, exclusive
    int32_t score = 0;
    int32_t flags = 0;     // flags word
    int32_t order = 0;     // 1-based position in the list of its step
};

// Unclipped 5' position: forward reads their start minus the leading soft
// clips, reverse reads their last aligned base plus the trailing ones
// (without clip, the clips count 0).
int32_t readFivePrime(const Read& read, bool clip);
// Sum of the base qualities of 15 or more. Bytes of 128 and above (255 marks
// absent qualities) are no qualities and add nothing.
int32_t readScore(const Read& read);
// Validity byte above the BAM flag.
inline uint32_t readFlagsWord(const Read& read) { return uint32_t(read.flag) | uint32_t(read.validity) << 16; }
// h = h * 131 + c over the name's bytes taken as signed characters.
uint32_t readNameHash(const char* name);

// Appends one score line, whole whatever the name lengths.
void appendScoreLine(std::string& out, const char* mateContig, uint32_t matePos1, const ScoreInfo& info,
                     const char* name);

// Column 8 of a score line: five integers each ended by ';', then the name.
// False when a number is missing, holds a character that is not a digit or
// does not fit 32 bits.
bool parseScoreInfo(const char* text, ScoreInfo& info, const char** name);

// Scratch of writeScoreLines, kept by its engine between steps.
struct ScoreLineScratch {
    struct Item {
        Read* read;
        int32_t fivePrime;
        int32_t orientation;
        int32_t mateContig;
        int32_t order;
    };
    std::vector<Item> items;
    std::string line;
};

// Writes the lines of one step: reads starting in [from, to) of the list
// (cache order, one contig) that are paired, not masked, and whose mate is
// far or on another contig. With reduction (score_info_reduce and not
// noReduce) only reads that share their 5' position, orientation and mate
// contig with a neighbour in 5' order get a line. Contigs are those of the
// merged header; a read whose mate has no contig gets no line.
void writeScoreLines(const std::vector<Contig>& contigs, uint32_t from, uint32_t to, const std::vector<Read*>& reads,
                     uint32_t mask, const DedupParams& params, VcfSortBuffer& sink, bool noReduce,
                     ScoreLineScratch& scratch);

// How the marking pass and mate fixing find a read's mate.
class MateInfoBase {
public:
    virtual ~MateInfoBase() = default;
    // The score-line facts of the read's mate, or null.
    virtual const ScoreInfo* lookup(const Read& read) const = 0;
};

// The score lines of one window, looked up by (mate start, name hash with
// the first-of-pair bit, name).
class MateInfoByVcf : public MateInfoBase {
public:
    static constexpr size_t kChunkLines = 20000;
    static constexpr size_t kNameBlock = 1 << 20;

    MateInfoByVcf() = default;
    MateInfoByVcf(const MateInfoByVcf&) = delete;
    MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;
    ~MateInfoByVcf() override = default;

    // Replaces the content by the lines of events (as VCFCache::getEvents
    // gives them), parsed in chunks on the pool (null: on this thread). A damaged line: RuntimeError
    // "Dedup: score info fie is in incorrect format or corrupted".
    void reload(const std::vector<const VCFCache::Event*>& events, thread_coop* pool);
    void clear();
    const ScoreInfo* lookup(const Read& read) const override;
    size_t size() const { return entries_.size(); }

    struct Entry {
        uint32_t position;
        int32_t key;
        const char* name;
        ScoreInfo info;
    };

    // Name storage: names packed into blocks, one allocation per block.
    struct NameBlocks {
        std::vector<std::unique_ptr<char[]>> blocks;
        size_t used = 0;
        size_t size = 0;
        const char* copy(const char* name, size_t len);
    };

private:
    std::vector<Entry> entries_; // sorted by position, key, name; no repeats
    std::vector<std::unique_ptr<char[]>> blocks_;
};
