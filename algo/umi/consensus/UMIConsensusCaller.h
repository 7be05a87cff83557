#pragma once

// Collapses one UMI family into one consensus record: bases and qualities
// from the agreement of the reads under a UMI error model, per-base
// insertion and deletion qualities (BI, BD), placement, flags, mate fields
// and tags from the family's template read. Built once per settings record
// and model pair; afterwards only read, from any number of threads. All
// scratch space lives in a per-thread workspace that only grows.

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>


struct bam1_t;
class Read;
struct UMIParam;

namespace UMI_MODEL {
class ErrorModel;
class IndelErrorModel;
class SimpleBaseErrorModelWithLookupTable;
class UMIBaseErrorModel;
class UMIIndelErrorModel;
} // namespace UMI_MODEL

// The first four counters of the consensus statistics.
struct ConsensusCounts {
    int64_t baseObservations = 0;
    int64_t baseDisagreements = 0;
    int64_t deletionObservations = 0;
    int64_t insertionObservations = 0;
};

// Posteriors of one consensus: four per position, then S per position. The
// duplex pass hands the first pass's traces back as priors.
struct ConsensusTrace {
    std::vector<double> basePosteriors;
    std::vector<double> indelPosteriors;
};

// [start, end) of the reference the consensus may cover.
using ConsensusWindow = std::pair<int64_t, int64_t>;
inline constexpr ConsensusWindow kNoWindow{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};

// Diagnostic switches, read from the environment once per process
// (debug_bibd, skip_overlap_consensus); tests may change them.
struct ConsensusSwitches {
    bool debugBibd = false;
    bool skipOverlap = false;
};
ConsensusSwitches& consensusSwitches();

class UMIConsensusCaller {
public:
    // The settings and models must outlive the caller and stay unchanged;
    // init() must have run on the settings. Either model may be null.
    UMIConsensusCaller(const UMIParam& param, const UMI_MODEL::UMIBaseErrorModel* baseModel,
                       const UMI_MODEL::UMIIndelErrorModel* indelModel);
    virtual ~UMIConsensusCaller();
    UMIConsensusCaller(const UMIConsensusCaller&) = delete;
    UMIConsensusCaller& operator=(const UMIConsensusCaller&) = delete;

    // Appends the family's consensus record named `name` to out; returns 1,
    // or 0 when nothing was appended (empty family, nothing to call).
    // priors: one record per read, or null.
    virtual int call(const std::string& name, ConsensusWindow window, const std::vector<Read*>& reads,
                     const std::vector<const ConsensusTrace*>* priors, std::deque<bam1_t*>& out,
                     ConsensusCounts& stats, ConsensusTrace* trace) const;
    // Pairs: merged into one record when mode > 0 (negative: when some pair's
    // mates overlap), else one record per mate set. traces, when given, get
    // one record per call made. Returns the records appended.
    virtual int callOverlap(const std::string& name, ConsensusWindow window,
                            const std::vector<std::pair<Read*, Read*>>& pairs, int overlapMode,
                            std::deque<bam1_t*>& out, ConsensusCounts& stats,
                            std::vector<ConsensusTrace>* traces) const;

    // Rewrites the clipped bases and qualities of the last record of out
    // when the family disagrees about its clip lengths. Returns 1.
    int consensusSoftClips(const std::string& name, ConsensusWindow window, const std::vector<Read*>& reads,
                           std::deque<bam1_t*>& out, ConsensusCounts& stats) const;

    int baseQualCap() const { return baseQualCap_; }
    int insQualCap() const { return insQualCap_; }
    int delQualCap() const { return delQualCap_; }
    // The quality table of a base model (null when none was built).
    const std::array<uint8_t, 256>* qualityTable(const UMI_MODEL::ErrorModel* model) const;

    // Times the calling thread's workspace had to grow; steady once the
    // largest family has been seen.
    static int64_t workspaceGrowths();

private:
    struct Models {
        const UMI_MODEL::ErrorModel* base = nullptr;
        const UMI_MODEL::IndelErrorModel* indel = nullptr;
        int kind = 0;
        int n = 0;
    };
    Models modelsFor(const std::vector<Read*>& reads) const;
    void buildQualityTable(const UMI_MODEL::ErrorModel* model);
    int singleRead(const std::string& name, const std::vector<Read*>& reads, Read* tmpl, std::deque<bam1_t*>& out,
                   ConsensusTrace* trace) const;
    int plainConsensus(const std::string& name, const std::vector<Read*>& reads, std::deque<bam1_t*>& out,
                       ConsensusCounts& stats, ConsensusTrace* trace) const;
    int realignConsensus(const std::string& name, ConsensusWindow window, const std::vector<Read*>& reads,
                         const std::vector<const ConsensusTrace*>* priors, std::deque<bam1_t*>& out,
                         ConsensusCounts& stats, ConsensusTrace* trace) const;
    void callBases(const double* post, const int32_t* counts, int32_t length, int n, ConsensusCounts& stats) const;
    void indelQualities(const UMI_MODEL::IndelErrorModel& model, const double* post, const int32_t* counts,
                        int32_t length, ConsensusCounts* stats) const;
    void emit(const std::string& name, Read* tmpl, int64_t start, int64_t end, int mapq, const uint32_t* cigar,
              int nCigar, const char* bases, const char* quals, int32_t length, std::deque<bam1_t*>& out) const;

    int baseQualCap_ = 93;
    int insQualCap_ = 93;
    int delQualCap_ = 93;
    const UMIParam* param_;
    const UMI_MODEL::UMIBaseErrorModel* baseModel_;
    const UMI_MODEL::UMIIndelErrorModel* indelModel_;
    std::map<const UMI_MODEL::ErrorModel*, std::array<uint8_t, 256>> qualTables_;
    std::unique_ptr<UMI_MODEL::SimpleBaseErrorModelWithLookupTable> simpleModel_;
};

// Read kind of a family: 1 first of pair, 2 second of pair, else 0.
int familyReadKind(const Read* first);
