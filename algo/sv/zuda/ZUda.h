#pragma once

// ZUda: collects the structural-variant evidence of a tumour (and matched
// normal) sample in one traversal: clusters of soft-clipped tumour reads
// (the data file) and discordant read pairs of both samples filed under the
// mate's position (the mate file). Both files are sorted and indexed. Run as
// its own algo it writes <output>.data.vcf.gz and <output>.mat.vcf.gz; the
// somatic caller owns one through the parameter-block constructor.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "readdata/io/IOHandle.h"

class Read;
class ShardPart;
struct Timer;
class VcfSorter;

class ZUda : public Algo {
public:
    // The structural-variant parameters shared with the somatic caller and
    // the detector. Plain data: every owner fills every field.
    struct OncoSVAlgoParam {
        int32_t max_locus_gap;             // clips within this many bases share a breakpoint group
        int32_t min_read_support;          // syn_mode: groups with at most this many clips write nothing
        int32_t max_seq_padding;           // detector
        int32_t min_mut_len;               // least clip length of a data record; junction length
        int32_t init_min_read_support;     // a clip cluster needs more than this many clips
        int32_t gaptolinit;                // detector
        int32_t SVIntrusionThres;          // intrusion read threshold when intrusion_thres_given
        int32_t MinSVSize;                 // detector
        int32_t MaxSVSize;                 // detector, when max_sv_size_given
        int32_t MinMutLen;                 // detector
        int32_t MinReadSupport;            // detector
        int32_t InitMinMutLen;             // detector
        int32_t InitMinReadSupport;        // detector
        int32_t minMatchLen;               // detector
        int32_t minReadPairSupport;        // detector
        int32_t isize_margin;              // detector
        int32_t min_maq_sv;                // least mapping quality of pair evidence (low byte)
        int32_t syn_mode;                  // synthetic-data mode
        int32_t min_isize;                 // pairs with a distance strictly between the two are proper
        int32_t max_isize;
        int32_t pairend_mode;              // detector
        int32_t min_read_support_override; // detector, when at least -999
        uint8_t mapq_given;                // the owner gave min_maq_sv
        uint8_t max_sv_size_given;
        uint8_t min_sv_size_given;
        uint8_t intrusion_thres_given;
        uint32_t read_flag_exclude;        // read-cache exclude mask (flag | validity << 16)
        uint32_t read_flag_fixed;          // bits of the mask read_flag_mask cannot change
        std::string read_flag_mask;        // the user's edits of the mask
        std::string sv_type;               // detector
    };

    // The defaults the ZUda constructors set.
    static void setDefaults(OncoSVAlgoParam& p);

    // From the command line (argv[0] is the name).
    ZUda(const AlgoContext& ctx, int argc, char** argv);
    // From an option map and the positional arguments; strict: an unknown
    // key is an error. The only form that takes syn_mode, min_isize and
    // max_isize.
    ZUda(const AlgoContext& ctx, const std::string& name, const std::map<std::string, std::string>& options,
         int argc, char** argv, bool strict);
    // The owner form: the owner's parameter block and names. The evidence
    // files get unique temporary names unless paths are given.
    ZUda(const AlgoContext& ctx, const std::string& name, const OncoSVAlgoParam& param,
         const std::string& normalSample, const std::string& tumorSample, const std::string& output,
         const std::string& dataPath, const std::string& matePath);
    ~ZUda() override;

    class Engine;
    struct Result;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    OncoSVAlgoParam param{};
    std::string tumor_sample;
    std::string normal_sample;
    int32_t tumor_index = -1;
    int32_t normal_index = -1;
    std::string output;
    std::string mate_path;
    std::string data_path;

    // Reads of neither sample (no read group) seen by the engines.
    std::atomic<int64_t> unassignedReads{0};

private:
    void applyOptions(const std::map<std::string, std::string>& options, bool strict);
    void takeOutput(int argc, char** argv);
    void validateSamples();
    void mergeFile(VcfSorter& sorter, ShardPart& part);

    bool ownerForm_ = false;
    std::unique_ptr<VcfSorter> dataSorter_;
    std::unique_ptr<VcfSorter> mateSorter_;
};

// The sample checks of construction, on the inputs as (sample name, sample
// index) per read group in header order. Sets the two indexes or throws
// InvalidArgument with name and the reason.
void matchSvSamples(const std::string& name, const std::vector<std::pair<std::string, int>>& groups,
                    const std::string& tumorSample, const std::string& normalSample, int32_t& tumorIndex,
                    int32_t& normalIndex);

// The engine of one walker: turns each window of a shard into mate and data
// records in two per-shard files.
class ZUda::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ZUda* owner);
    ~Engine() override;

    void begin() override;
    void exec(uint32_t from, uint32_t to) override;
    Algo::Result* done() override;

private:
    void openParts();
    void writePart(IOHandle* out, const ShardPart& part, const std::string& text);
    void closeParts();

    ZUda* owner_;
    Timer* evidenceTimer_; // the windows' evidence, for the run's timer report
    std::shared_ptr<ShardPart> dataPart_;
    IOHandlePtr dataStream_;
    std::shared_ptr<ShardPart> matePart_;
    IOHandlePtr mateStream_;
    uint32_t regionBegin_ = 0, regionEnd_ = 0;
    uint32_t fetchBegin_ = 0, fetchEnd_ = 0;
    std::vector<Read*> reads_;         // reused across windows
    std::string mateText_, dataText_; // one window's records
};

// The two per-shard parts of one shard; removed when merged or dropped.
struct ZUda::Result : public Algo::Result {
    ~Result() override;
    int64_t size() const override;
    std::shared_ptr<ShardPart> dataPart;
    std::shared_ptr<ShardPart> matePart;
};
