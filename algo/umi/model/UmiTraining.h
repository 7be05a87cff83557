#pragma once

// Training of the UMI error models from UMI families: each family becomes
// a datum (its composite layout prepared once), and a group of datums is
// fitted by a bounded one-dimensional search of the rate that maximises
// their likelihood. One evaluation of the objective runs in chunks on the
// pool and adds the chunk results in chunk order, so a fit does not depend
// on the thread count.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "algo/umi/model/FamilyLayout.h"
#include "algo/umi/model/UmiFamilyEvidence.h"
#include "algo/umi/model/UmiModel.h"

namespace UMI_MODEL {

struct UMIErrorModel::Datum {
    virtual ~Datum() = default;
    virtual int32_t size() const = 0;
    virtual void prepare() = 0;
    virtual int32_t readflag() const = 0;
};

// 1 first of pair (0x40), 2 second (0x80), 0 unpaired.
int32_t familyReadflag(const Read* first);

struct UMIErrorModel::DatumWithReads : UMIErrorModel::Datum {
    DatumWithReads(const UMIParam* settings, std::vector<Read*> reads);
    int32_t size() const override { return int32_t(reads.size()); }
    void prepare() override;
    int32_t readflag() const override { return flag; }

    const UMIParam* settings;
    std::vector<Read*> reads; // not owned
    int32_t flag = 0;
    int64_t winStart = (int64_t(1) << 32) - 1;
    int64_t winEnd = 0;
    ReadClips clips;
    std::vector<uint8_t> rawCigar;
    std::vector<uint32_t> cigar;
    ChosenInsertions insertions;
    std::vector<uint8_t> repeatMask;
    int32_t columns = 0;
};

// A family whose reads all agree: its count of no-indel observations only.
struct UMIErrorModel::DatumDummy : UMIErrorModel::Datum {
    DatumDummy(const UMIParam& settings, const std::vector<Read*>& reads);
    int32_t size() const override { return n; }
    void prepare() override {}
    int32_t readflag() const override { return flag; }

    int32_t n = 0;
    int32_t flag = 0;
    int64_t observations = 0;
    int64_t totalLength = 0;
    std::vector<uint8_t> repeatMask;
};

struct UMIErrorModel::AccumItem {
    virtual ~AccumItem() = default;
    virtual void merge(const AccumItem& other) = 0;
    double logLikelihood = 0;
    int64_t observations = 0;
};

struct BaseAccumItem : UMIErrorModel::AccumItem {
    void merge(const AccumItem& other) override;
    int64_t substitutions = 0;
};

struct IndelAccumItem : UMIErrorModel::AccumItem {
    void merge(const AccumItem& other) override;
    std::unique_ptr<LengthHistogram> insertions, deletions, repeatInsertions, repeatDeletions;
};

// The per-length extension of a length histogram: e to the least-squares
// slope of log(count) over the first min(entries, 3) lengths. out stays as
// it is with fewer than two points, and when the slope gives no ratio below
// 1 (a geometric length model needs one).
void estimateExtension(const LengthHistogram& histogram, double& out);

// Reads error_model_iter and skip_datum_dummy again (read once, at first
// use); for tests.
void reloadTrainingEnvironment();

// Repeat-code categories by unit length 1..3.
std::pair<int32_t, int32_t> repeatCategory(int32_t unitLength);

} // namespace UMI_MODEL
