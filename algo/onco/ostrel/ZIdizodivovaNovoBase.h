#pragma once

// The assembly-based small-variant detector of the Ostrel caller, the part
// shared by its concrete detector: the parameter block every engine copies,
// construction from that block and the caller's inputs, the set-up that
// checks the samples and builds the tables and the pair-HMM, init with the
// somatic VCF header, and the genotype priors. Never run on its own: the
// Ostrel caller fills the block and the inputs.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/Trimmer.h"
#include "algo/core/ReadFilterChain.h"
#include "algo/onco/model/PowerTables.h"
#include "algo/onco/region/CallerSetup.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "readdata/io/OutputFile.h"

class HapBamWriter;
class PairHMM;

class ZIdizodivovaNovoBase : public VariantCallAlgo {
public:
    // Bits of Param::param_flags.
    enum ParamFlag : uint8_t {
        kNoMapqCap = 1,             // tumour reads keep their mapping quality up to 60 in the pair-HMM
        kIgnoreNormalLodLoc = 2,    // the active-locus step reads no normal read
        kFilterStrContraction = 4,
        kFilterClusteredReadPosition = 8,
        kFilterStrandArtifact = 16,
    };

    // The tuning values of the algo and of every engine (each copies it).
    // Construction values here; applyDetectorPreset writes the caller's
    // preset over 16 of them. Unnamed fields of the detector's layout are
    // kept, with their values, as carried_*: nothing here reads them.
    struct Param {
        int32_t fg_read_param = 10;          // read-feature collection of the feature-graph assembler
        int32_t min_map_qual = 20;           // feature-graph assembler: least mapping quality
        int32_t fg_min_base_qual = 15;       // feature-graph assembler: least base quality
        int32_t fg_min_depth = 0;            // feature-graph assembler
        int32_t fg_min_indel_support = 2;    // feature-graph assembler
        double fg_min_indel_ratio = 0.01;    // feature-graph assembler
        int32_t fg_min_snp_support = 2;      // feature-graph assembler
        double fg_min_snp_ratio = 0.01;      // feature-graph assembler
        int32_t fg_min_scaffold_support = 0; // feature-graph assembler
        int32_t fg_max_haplotype = 128;      // feature-graph assembler: most haplotypes kept
        uint8_t carried_flag = 1;            // carried unchanged
        uint8_t fg_extend_softclip = 0;      // feature-graph assembler: soft-clip extension switch
        int32_t fg_extend_softclip_thresh = 0; // feature-graph assembler (preset -10)
        uint8_t detect_pon = 0;              // panel-of-normals mode: the one sample is the tumour
        uint8_t carried_flags[5] = {0, 1, 0, 0, 0}; // carried unchanged
        uint8_t max_alt_mapq = 20;           // calling steps
        int32_t carried_i32_a = 5;           // carried unchanged
        int32_t carried_i32_b = 13;          // carried unchanged
        float min_tumor_allele_frac = 0.005f; // active loci: least tumour allele fraction (preset 0.03)
        float min_init_tumor_lod = 4.0f;     // active loci: a candidate's tumour LOD must exceed it
        float contamination_frac = 0.02f;    // calling steps
        int32_t carried_i32_c = 0;           // carried unchanged
        int32_t carried_i32_d = 100;         // carried unchanged
        int32_t max_indel = 3;               // calling steps
        float min_tumor_lod = 6.3f;          // calling steps
        float carried_f32 = 0;               // carried unchanged
        float min_dbsnp_normal_lod = 5.5f;   // calling steps
        double min_normal_lod = static_cast<double>(2.2f); // calling steps (a single-precision value)
        double min_pir_median = 10.0;        // clustered-read-position test
        double min_pir_mad = 3.0;            // clustered-read-position test
        float max_read_clip_frac = 0.3f;     // calling steps
        float max_mapq0_frac = 0.5f;         // calling steps
        float min_strand_bias_lod = 2.0f;    // LOD threshold of the strand-bias power table
        float min_strand_bias_power = 0.9f;  // strand-bias test
        double power_base_error = static_cast<double>(0.001f); // base error of the power table
        double power_allele_frac = static_cast<double>(0.3f);  // allele fraction of power calculations
        int32_t max_normal_alt_cnt = 2;      // calling steps (preset 1)
        double max_normal_alt_frac = 0.03;   // calling steps
        int32_t max_normal_alt_qsum = 20;    // calling steps
        int32_t power_max_depth = 1024;      // depths tabulated in the power table
        uint32_t read_flag_mask = 0;         // flags that drop a read; forced to 0x360704 by construction
        uint32_t read_flag_fixed = 0;        // bits the read_flag_mask text cannot change; forced to 0x360204
        double min_init_normal_lod = 0.5;    // calling steps
        double tumor_contamination_frac = 0; // contamination downsampling
        double normal_contamination_frac = 0; // contamination downsampling
        int32_t contamination_downsample_mode = 1; // contamination downsampling
        int32_t min_map_qual_active = 20;    // active loci: least mapping quality of a counted tumour read
        double min_normalLOD_active = 1.0;   // active loci: a normal LOD at most this is normal evidence
        int32_t max_normalAlt_active = 4;    // active loci: normal alternative count that is evidence
        double max_fisher_pv_active = 0;     // active loci: p-value bound of the tumour-normal Fisher test
        uint8_t param_flags = kFilterStrContraction; // ParamFlag bits
        int32_t prune_factor = 2;            // assembler pruning (preset 2)
        double prune_init_err = 0.001;       // assembler pruning
        double prune_min_lod = 1.0;          // assembler pruning
        double prune_min_seed_lod = 4.0;     // assembler pruning
        int32_t prune_max_variants = 100;    // assembler pruning
        int32_t min_base_qual = 5;           // active loci and clipping: a base counts above it (preset 15)
        int32_t min_base_qual_asm = 10;      // assembler: least base quality (preset 20)
        int32_t min_map_qual_clip = 20;      // least mapping quality of a read used in a region
        int32_t min_clip_len = 30;           // least clip length of a read used in a region (preset 10)
        int32_t phmm_chunk_size = 1000;      // pair-HMM chunking (preset 1000)
        int32_t pcr_indel_model = 3;         // 0 NONE, 1 HOSTILE, 2 AGGRESSIVE, 3 CONSERVATIVE (preset 1)
        std::string pcr_indel_model_file;    // a pair-HMM table file instead of the model
        std::string phmm_param;              // "key=number,..." for the pair-HMM model
        int64_t carried_i64[2] = {0, 0};     // carried unchanged
        std::vector<int32_t> kmer_sizes;     // assembler k-mer sizes (preset {10, 25})
        int32_t assemble_mode = 1;           // assembler choice (preset 1)
        int32_t resample_depth = 100000;     // depth that switches the assembler (preset 10000)
        int32_t resample_read_len = 100;     // calling steps (preset 100)
        double max_error_per_read = 2.0;     // read test of region calling
        double filter_t_alt_frac = 0;        // calling steps
        uint8_t clip_by_minbq = 0;           // read clipping
        uint8_t ps_rank_sums = 0;            // per-sample rank-sum FORMAT fields
        uint8_t phasing = 1;                 // PID and PGT
        uint8_t ann_entropy = 0;             // FORMAT HENTROPY
        std::string read_flag_mask_text;     // the read_flag_mask option's text
        int32_t trim_flags = 0;              // bit 0 trim_soft_clip, bit 1 trim_adaptor (preset 2)
        std::string trim_primer;             // amplicon table of the primer-trimming transform
        int32_t keep_overlap = 1;            // calling steps

        // The Ostrel caller's preset: exactly the 16 fields named above.
        void applyDetectorPreset();
        bool on(ParamFlag f) const { return (param_flags & f) != 0; }
        bool operator==(const Param&) const = default;
    };

    // What the caller hands the constructor besides the block.
    struct Inputs {
        std::string normal_sample;
        std::string tumor_sample;
        std::string dbsnp;
        std::string area_info;
        std::string output;     // the detector's VCF
        std::string bam_output; // the haplotype debug BAM
        std::vector<std::string> cosmic;
        std::vector<std::string> pon;
        std::vector<std::string> annotation;
        std::string command_line;
        std::string given;       // read by the concrete detector
        std::string pre_default; // read by the concrete detector
        std::string trace_regions; // the region listing, beside the VCF when output is set
    };

    class Engine;
    class Result;

    // The region trimming's largest extension.
    static constexpr int kTrimExtensionLimit = 100;

    ZIdizodivovaNovoBase(const AlgoContext& ctx, const std::string& label, const Param& param,
                         const Inputs& inputs);
    ~ZIdizodivovaNovoBase() override;

    void init() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    void finish() override;
    bool loadModel(const std::string&) override { return true; }
    // Whether the run lists its regions instead of calling.
    bool tracing() const { return !tracePath.empty(); }
    // The somatic header; runs before the annotators are made.
    virtual void initHeader();

    // The level dbgloc gives [start, end) of contig: 0 without loci.
    int debugLevelAt(const char* contig, uint32_t start, uint32_t end) const;
    // Fills priors (its size is the allele-count range) and returns the
    // log10 prior of count 0. Texts of the two errors are bare literals.
    static double computeHetPriors(std::vector<double>& priors, const std::vector<double>& inputPriors, double h);

    // The loci of dbgloc and their level, read by set-up.
    onco::DebugLoci debugLoci{false};

    TrimParameters trimSettings{150, 20, 75, 25, false, false, false};
    Param param;
    std::unique_ptr<PairHMM> pairHmm;
    std::unique_ptr<ReadFilterChain> readFilters; // each engine clones it
    std::vector<std::vector<double>> snvPriors, indelPriors;
    onco::LodPowerTable powerTable;
    std::string tumorName, normalName;
    int32_t tumorId = -1, normalId = -1;
    std::vector<std::string> cosmicPaths, ponPaths;
    std::vector<std::unique_ptr<VCFCache>> cosmicReaders, ponReaders;
    std::string areaInfoPath;
    std::string hapBamPath;
    std::unique_ptr<HapBamWriter> hapBamWriter;

    // The area-statistics file: created by init under a hidden name with
    // its header line, published by the engine's finish.
    AtomicOutput areaInfo;
    int areaInfoFd = -1;

    // The region listing: written under a hidden name shard by shard in
    // shard order, published by finish.
    std::string tracePath;
    AtomicOutput traceOutput;
    FILE* traceFile = nullptr;
    int32_t synMode = 0; // the concrete detector's syn mode
    // Clips whose composed alignment did not cover their bases; finish warns.
    std::atomic<uint64_t> realignLengthFaults{0};
    std::atomic<uint64_t> pairHmmCells{0};

private:
    void setUp();
};
