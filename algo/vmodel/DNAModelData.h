#pragma once

// The feature set of the variant models: the catalogue of 82 features,
// the resolved feature lists of a model, the categorical encoders, and the
// per-record and neighbourhood features computed from VCF records.
//
// The catalogue order, the encoders' value lists and the code of an
// unlisted value are part of every trained model: a model learned its
// splits on them, so they must never change.
//
// After configure() the object is read-only and shared by all threads.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/vmodel/VcfVariant.h"

class VCFHeader;

// One feature of a model, resolved against the catalogue.
struct FeatureSpec {
    const char* name = nullptr; // the catalogue's text
    int32_t index = 0;          // 0 .. 81
    bool categorical = false;
};

constexpr int kNumFeatures = 82;
constexpr int32_t kMissingInt = -999;
constexpr double kMissing = -999.0;

// The features of one record. Copyable; callers reuse one per line.
struct FeatureRecord {
    int32_t dbPresent = 0;
    int32_t label = 0;       // set by training only
    int32_t variantType = -1; // -1 not modelled, 0 SNP, 1 indel
    int32_t ploidy = 0;
    uint32_t position = 0;
    int32_t calledAltCount = 0;
    int32_t firstAllele = 0;  // allele index; ALT count + 1 when none
    int32_t secondAllele = 0;
    double QUAL = 0, MQRankSum = 0, FS = 0, MQ = 0, SOR = 0;
    int32_t DP = 0, MQ0 = 0;
    double QD = 0, NBQ = 0;
    int32_t GQ = 0, formatDP = 0, UDP = 0;
    bool dbFlag = false;
    bool hasNonRef = false;
    double ReadPosEndDist = 0, Entropy = 0;
    std::string acText, mleafText, refText, altText, ruText, refAltInterText, acMleafInterText;
    int32_t AD_0 = 0, adFirst = 0, adSecond = 0;
    int32_t PL0 = 0, PL_1 = 0, PL_2 = 0, PL_3 = 0, PL_4 = 0, PL_5 = 0;
    double PL_1_r = 0, plRatio2 = 0, plRatio3 = 0, plRatio4 = 0, PL_5_r = 0, plMedian = 0;
    double PLdiffOverDP = 0, DPdiffratio = 0, AD_1_r = 0, AD_2_r = 0, AD_diff_DP = 0;
    double PL_12_diff_r = 0, PL_12_diff_DP = 0, PL_23_diff_DP = 0, PL_13_diff_DP = 0;
    int32_t AD_12_diff = 0;
    double MQ_by_NBQ = 0, MQRS_by_DP = 0, UDP_r = 0, GQ_by_DP = 0, PL_34_diff_r = 0, PL_35_diff_r = 0;
    int32_t PL_01_diff = 0, PL_02_diff = 0, UDP_diff = 0;
    // Neighbourhood (computeNeighbourhood).
    double mq_prev_diff_r = 0, mq_after_diff_r = 0, pos_dist_mean = 0, mq_diff_mean = 0;
    double qual_prev_diff_r = 0, qual_after_diff_r = 0;
    int32_t NB[4] = {};     // NB_20, NB_100, NB_200, NB_1000
    double nbMean[18] = {}; // NB_QUAL_MEAN_100 .. NB_AD_diff_DP_MEAN_1000, catalogue order
    int64_t ruLength = 0;
    double RU_A_r = kMissing, RU_C_r = kMissing, RU_G_r = kMissing, RU_T_r = kMissing;
    bool ruEncoded = false; // the RU step runs once per extraction
    int32_t RPA_0 = 0, rpaFirst = 0, rpaSecond = 0, RPA_1_d = 0, RPA_2_d = 0;
    int32_t acCode = kMissingInt, dbCode = kMissingInt, refCode = kMissingInt, altCode = kMissingInt;
    int32_t acMleafInterCode = kMissingInt, refAltInterCode = kMissingInt, ruCode = kMissingInt;
    double GC = 0;
};

class DNAModelData {
public:
    // Maps each value of a fixed list to its position; anything else to the
    // number of distinct values.
    template <class T>
    class Encoder {
    public:
        explicit Encoder(std::vector<T> values);
        virtual ~Encoder() = default;
        int32_t encode(const T& v) const
        {
            auto it = codes_.find(v);
            return it != codes_.end() ? it->second : static_cast<int32_t>(codes_.size());
        }
        const std::vector<T>& values() const { return values_; }

    private:
        std::vector<T> values_;
        std::map<T, int32_t, std::less<>> codes_;
    };
    using TextEncoder = Encoder<std::string>;

    DNAModelData();

    static const std::vector<std::string>& catalogue();
    static const std::vector<std::string>& defaultSnpFeatures();   // 71 names
    static const std::vector<std::string>& defaultIndelFeatures(); // 74 names
    static bool isCategorical(const std::string& name);

    // Version, mirror mode ("mirror" in params, else by version) and both
    // resolved lists. InvalidArgument for a name outside the catalogue.
    void configure(uint64_t version, const std::map<std::string, std::string>& params,
                   const std::vector<std::string>& snpNames, const std::vector<std::string>& indelNames);
    std::vector<FeatureSpec> resolveFeatures(const std::vector<std::string>& names) const;

    uint64_t modelVersion() const { return version_; }
    int32_t mirrorMode() const { return mirror_; }
    const std::vector<FeatureSpec>& snpFeatures() const { return snp_; }
    const std::vector<FeatureSpec>& indelFeatures() const { return indel_; }

    // Fills f from the record (first sample only). RuntimeError naming the
    // contig, the 1-based position and the key for a value that is not a
    // number; missing values ("", ".", absent) are never errors.
    void extractFeatures(VcfVariant v, const VCFHeader& header, FeatureRecord& f) const;
    void encodeCategorical(FeatureRecord& f) const;
    // The 82 values in catalogue order.
    void featureValues(const FeatureRecord& f, double* out) const;
    std::vector<double> featureValues(const FeatureRecord& f) const;

    void setDbPresent(std::vector<FeatureRecord>& batch, int32_t flag) const;
    // The batch: one contig, non-decreasing positions.
    void computeNeighbourhood(std::vector<FeatureRecord>& batch) const
    {
        computeNeighbourhood(batch.data(), batch.size());
    }
    // The same over the first n slots of a reused array.
    void computeNeighbourhood(FeatureRecord* batch, size_t n) const;
    // Swaps the two called ALT alleles of an eligible record (see the mirror
    // mode); false, record unchanged, otherwise. Encode again after true.
    bool mirrorRecord(FeatureRecord& f) const;

private:
    struct SnpEncoders {
        TextEncoder ac, ref, alt, refAltInter, acMleafInter;
        Encoder<bool> db;
    };
    struct IndelEncoders {
        TextEncoder ac, ref, alt, ru;
        Encoder<bool> db;
    };
    static SnpEncoders makeSnpEncoders();
    static IndelEncoders makeIndelEncoders();

    uint64_t version_ = 0;
    int32_t mirror_ = 0;
    std::vector<FeatureSpec> snp_, indel_;
    SnpEncoders snpEnc_;
    IndelEncoders indelEnc_;
};

// True when v is an object holding key; false for any other kind of value.
bool jsonHasKey(const std::string& key, const nlohmann::json& v);
