#pragma once

// The settings every UMI step reads: grouping and barcode correction, the
// error models and their training, the consensus caller. Owners adjust a
// default record, call init(), and from then on only read it; copies share
// the training intervals and the Smith-Waterman weights.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

class IntervalList;
namespace SMITHWATERMAN {
struct Parameters;
}

struct UMIParam {
    UMIParam();

    // Probabilities from the phred fields; pads and merges the training
    // region. Run after the last change to either and before any consumer.
    void init();

    // One key of a stand-alone consensus command. False, after a message on
    // standard error, for an unknown key or a refused value (a clamped value
    // stays in the field). Malformed read_group, copy_tags and training_region
    // values throw InvalidArgument with their message.
    bool setOption(const char* key, const char* value);

    int32_t mode = 2;                    // consensus strategy of the caller
    int32_t duplex = -1;                 // -1 unset, 1 duplex second pass, 0 otherwise
    int32_t debug = 0;
    int32_t output_overlapped_pairs = 0;
    int32_t duplex_umi_protocol = 0;     // layout of duplex UMI values
    int32_t reserved_int0 = 0;           // no reader yet
    int32_t use_repeat_model = 0;
    int32_t tag_stat = 0;
    std::string read_group_id;
    std::string read_name_prefix = "UMI-";
    std::string reserved_text;           // no reader yet
    std::map<std::string, std::string> read_group_fields;
    std::set<std::string> copy_tags;     // two-letter tags copied to consensus reads
    std::string umi_tag = "XR";
    std::string mi_tag = "MI";
    std::string group_size_tag = "XZ";
    std::string save_model, load_model, save_indel_model, load_indel_model;
    std::string save_duplex_model, load_duplex_model, save_duplex_indel_model, load_duplex_indel_model;
    std::shared_ptr<IntervalList> training_intervals; // shared by copies
    std::string training_region;         // last value given, as text
    int32_t region_padding = 0;
    int32_t min_map_qual = 0;
    int32_t min_base_qual = 0;
    int32_t min_consensus_base_qual = 40;
    bool cap_base_qual = true;           // 93 instead of 255
    bool reserved_bool = false;          // no reader yet
    int32_t pre_umi_error_rate = 255;    // phred; 255 means none
    int32_t post_umi_error_rate = 255;
    double pre_umi_error_prob = 0;       // derived by init
    double post_umi_error_prob = 0;
    double pre_umi_keep_factor = 1;
    int32_t pre_umi_ins_error_rate = 255;
    int32_t pre_umi_del_error_rate = 255;
    double pre_umi_ins_error_prob = 0;
    double pre_umi_del_error_prob = 0;
    double max_base_error_rate = 0.1;
    double reserved_rate = 0.05;         // no reader yet
    int32_t max_edit_dist = 1;
    int32_t min_reads = 1;
    int32_t duplex_per_strand_min_reads = 1;
    int32_t duplex_training_per_strand_min_reads = 2;
    int32_t simpleMismatchLimit = 5;     // length-and-mismatch grouping; no key sets it
    int32_t coord_cmp_tol = 0;           // 5' positions of one family may differ this much
    int32_t edit_dist_tol = -1;          // negative: bases are not compared
    int32_t softclip_consensus_mode = 0;
    int32_t err_model_mode = 3;          // bit 2 needs BI or BD among copy_tags
    int32_t err_model_debug = 0;
    int32_t reserved_int1 = 0;           // no reader yet
    int32_t indel_err_cutoff = 10;
    int32_t rep_len_thresh = 10;
    int32_t max_rep_unit_len = 0;        // 0: no repeat mask; at most 3
    int32_t err_model_train_min_base_qual = 10;
    int32_t indel_err_model_train_min_base_qual = -1;
    int32_t reserved_int2 = 0;           // no reader yet
    int32_t locus_min_depth = 1000;
    int32_t locus_max_sites = 1000000;
    double locus_max_delta = 1.0;
    int32_t err_model_train_mode = 1;
    int32_t indel_err_model_train_mode = 2;
    uint64_t err_model_train_data_size = 2000000;
    uint64_t err_model_min_train_data_size = 100;
    uint64_t indel_err_model_train_data_size = 10000000;
    uint64_t indel_err_model_min_train_data_size = 1000;
    double indel_err_ext = 0.1;
    std::shared_ptr<void> reserved_handle; // no reader yet
    int32_t max_repeat_unit_size = 2;
    int32_t min_repeat_count = 4;
    int32_t max_repeat_count = 100;
    int32_t repeat_min_map_qual = 20;
    int32_t repeat_min_group_count = 100;
    double repeat_min_decay = 1.5;
    std::string repeat_detail;
    std::string repeat_model;
    int32_t sorted_output = 1;
    std::shared_ptr<SMITHWATERMAN::Parameters> softclip_consensus_sw_param; // shared by copies

private:
    bool setSwParam(const char* key, const char* value);
    void setReadGroup(const char* key, const char* value);
};
