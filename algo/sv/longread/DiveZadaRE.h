#pragma once

// DiveZadaRE: structural variants from long reads, in stages that run in
// one invocation or one by one with side files in between: collect
// (signatures and depth bins from the reads), cluster, call, and the two
// model stages. The collect stage reads through the per-shard engines;
// every later stage runs in finish.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/sv/longread/SideFiles.h"
#include "algo/sv/longread/Signatures.h"
#include "algo/sv/longread/SvCandidate.h"
#include "algo/sv/longread/SvModel.h"
#include "readdata/vcf/VCFHeader.h"

struct DiveZadaRESideFiles;
class SideOutput;

class Read;

class DiveZadaRE : public Algo {
public:
    // Settings shared by the algo, its engines and the later stages: plain
    // data, copied into every engine.
    struct Param {
        int32_t stage = -1;               // stage to run (-1 all of collect, cluster, call)
        int32_t debug = 0;                // non-zero: stage -1 writes its side files; 255: engines skip reads
        int32_t debug_group = -1;         // when 0 or more, clustering runs only that group
        int32_t min_map_qual = 20;        // reads below are neither counted nor parsed
        uint32_t read_flag_mask = kDefaultFlagMask; // reads with these flag | validity << 16 bits are not fetched
        int32_t min_sv_size = 40;         // smallest SV; blocks closer than this on both axes merge
        int32_t max_sv_size = 20000;      // largest SV
        int32_t max_del_span = 10000;     // first span limit of the call-stage filter (2000 with call_mode 1)
        int32_t max_del_span_long = 120000; // second span limit of the call-stage filter
        int32_t cov_bin_size = 100;       // width of a depth bin
        int32_t cov_flank_bins = 5;       // bins between the near and the far depth bin of a breakend
        int32_t link_len = 1000;          // joining gap of junction signatures; least clustered segment
        int32_t max_bnd_off_dist = 5000;  // largest query gap or overlap of two alignments that makes a split edge
        int32_t min_bridge = 1000;        // for the calling code
        int32_t min_group_size = 1000;    // least signatures of a clustering group before it may be cut
        int32_t max_group_gap = 10000;    // position jump that cuts a clustering group
        double max_merge_dist = 3.0;      // largest distance at which candidates merge
        int32_t min_sv_cluster = 3;       // least signatures of a clustering run and group
        int32_t bnd_search_pad = 100;     // margin of the breakend searches of high-level candidates
        int32_t min_dp = 2;               // depth limit of a candidate's low-depth bit
        double min_af = 0.15;             // least allele fraction, for the calling code
        int32_t max_var_size_bndf = 300;  // for the calling code
        int32_t max_depth = 500;          // depth limit of the high-depth bit and reads of a calling window
        bool indel_ignore_bnd = true;     // for the calling code
        int32_t cluster_pad = 500;        // margin of call clusters
        int32_t max_cluster_span = 10000; // a wider call cluster is split
        int32_t max_cluster_size = 1000;  // a call cluster with more candidates is split
        int32_t group_shard_size = 100000; // reach of a calling shard
        int32_t max_match_gap = 10;       // calling code
        double min_match_frac = 0.95;     // calling code
        int32_t last_loc_overlap = 40;    // how far a window may start before the previous one's end; negative: off
        int32_t call_padding = 500;       // reach of the reads around a calling window (over 100)
        bool ignore_bnd = true;           // candidates with ends on two contigs are not called
        int32_t group_mode = 0;           // from the model's options, for the calling code
        int32_t call_mode = 0;            // from the model's options; 1 lowers max_del_span
        int32_t kmer_size = 15;           // calling code
        int32_t pad_support = 30;         // calling code
        int32_t max_pad_non_support = 3000; // calling code
        int32_t truth_window = 1000;      // margin around a truth SV when candidates are labelled
        int32_t max_clip_len = 30000;     // calling code
        int32_t min_long_del = 10000;     // deletion spans from here up to max_long_del take the long-deletion route
        int32_t max_long_del = 120000;

        // Bits of read_flag_mask that the option cannot change: unmapped,
        // QC-failed and the unusable-record validity bits. The bad-CIGAR bit
        // (0x100000) is neither fixed nor set: long-read aligners write
        // substitution runs as an insertion next to a deletion, legal SAM
        // that the read check calls bad, and every CIGAR is read as it stands.
        static constexpr uint32_t kFixedFlagBits = 0x260204;
        static constexpr uint32_t kDefaultFlagMask = 0x260704;
    };

    class Engine;
    struct Result;

    DiveZadaRE(const AlgoContext& ctx, int argc, char** argv);
    ~DiveZadaRE() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    void summary(RunSummary& s) override;

    // Groups the read queue by name into the signature queue (sorted), and
    // empties the read queue.
    void collect();
    // The three side files of collect, named after `signature`; all three
    // appear or none.
    void saveSideFiles();
    // Replaces the average, the count and the bins by a coverage file's.
    void loadCoverage(const std::string& path);
    // Signatures to candidates (with the high-level ones), sorted; saved
    // to `candidate` in stage 1 (and stage -1 with debug).
    void runCluster();
    // Candidates filtered, then called into the output VCF.
    void runCall();
    // With the debug BAM open, calls into the output VCF, then writes the
    // ".call" report.
    void callAndReport(std::vector<SVCalledCandidate>& called);

    // Keeps the candidates the model accepts; the ".apply" file of them is
    // written and held until the call stage publishes its output.
    void applyModel();
    // Stage 99: the four labelled tables of the candidate file.
    void writeTrainingData();
    // Stage 98: trains the candidate model into the output file.
    void runTrain();

    int32_t contigIndex(const char* name) const;

    Param param;
    // File names; the output is the positional argument.
    std::string signature, candidate, bam_output, output, truth_bed, truth_vcf, train_param, model;

    std::vector<Contig> contigs;            // the reference's, in .fai order
    std::map<std::string, int> contigByName;
    // Collect: the reads' lengths summed in 64 bits and divided once.
    uint64_t readLengthSum = 0;
    CoverageData coverage;                  // average, count and bins
    std::deque<ReadAlignment> readQueue;
    std::deque<SvEdgeSignature> signatureQueue;
    std::deque<std::string> readNames;      // the storage of the signatures' names
    std::deque<SVCandidate> candidateQueue;
    VCFHeader header;                       // the lines this algo adds to its VCF
    SvCandidateModel candidateModel;        // loaded with --model

private:
    void parseOptions(int argc, char** argv);
    // Names every file the stage reads or writes to the run's path check,
    // so that an output on an input is refused before anything is opened.
    void planPaths(const std::vector<std::string>& trainTables);
    // Loads --model and takes call_mode and group_mode from its options.
    void loadCallModel();
    // Says that --bam_output will hold no records when the group mode is
    // not 0 (the haplotype BAM is written in group mode 0 only).
    void warnEmptyHapBam(const std::string& modeSource) const;
    void addCommandLineHeader(int argc, char** argv);

    // Whether the model named the group mode; else the call stage takes it
    // from the reads' noise.
    bool groupModeFromModel_ = false;
    std::string commandLine_; // in the VCF header and the haplotype BAM's @PG line
    std::unique_ptr<DiveZadaRESideFiles> sideFiles_; // open from init to the end of collect
    std::unique_ptr<SideOutput> candidateOut_;        // open from init to the end of clustering
    std::unique_ptr<SideOutput> applyOut_;            // closed, published with the call stage's output
    // Run summary: candidates each call-stage filter rule removed, and
    // segments the far-end contig-name rule kept from becoming high-level candidates.
    std::vector<std::pair<std::string, uint64_t>> removed_;
};

// The engine of one walker: cuts the reads of a shard into blocks and
// counts depth in the shard's bins.
class DiveZadaRE::Engine : public Algo::Engine, public DiveZadaRE::Param {
public:
    Engine(const AlgoContext& ctx, DiveZadaRE* owner);

    void begin() override;
    void exec(uint32_t from, uint32_t to) override;
    // Depth and parsing depend only on the reads' own positions.
    bool splitsFreely() const override { return true; }
    Algo::Result* done() override;

private:
    DiveZadaRE* owner_;
    int32_t contig_ = 0;
    uint32_t binBase_ = 0; // bin index of the shard's first bin
    std::deque<ReadAlignment> reads_;
    std::vector<uint64_t> bins_;
    uint64_t lengthSum_ = 0;
    uint64_t readCount_ = 0;
    std::vector<Read*> fetched_; // reused across windows
    ReadAlignment scratch_;
};

// One shard's collect data, moved from the engine to the algo.
struct DiveZadaRE::Result : public Algo::Result {
    int32_t contig = 0;
    uint32_t binBase = 0;
    std::deque<ReadAlignment> reads;
    std::vector<uint64_t> bins;
    uint64_t lengthSum = 0;
    uint64_t readCount = 0;
};
