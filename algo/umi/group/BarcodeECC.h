#pragma once

// Splitting a read family by UMI value, optionally merging UMIs seen on one
// member only into a close UMI of the same family first (sequencing errors
// in the UMI would otherwise make extra families). One model is shared by
// every engine of a run: after init() its fields are only read, and every
// split keeps its maps and copies local to the call.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/umi/group/ReadCluster.h"

class Read;

// Arena for short texts, freed in one step. No terminator is added.
class SmallStringStore {
public:
    explicit SmallStringStore(int32_t blockSize = 1048576) : blockSize_(blockSize) {}
    virtual ~SmallStringStore() = default;
    SmallStringStore(const SmallStringStore&) = delete;
    SmallStringStore& operator=(const SmallStringStore&) = delete;
    const char* add(const char* bytes, size_t length);
    void clear();

private:
    std::vector<std::unique_ptr<char[]>> blocks_; // nothing allocated until the first add
    char* current_ = nullptr;
    int64_t capacity_ = 0;
    int64_t used_ = 0;
    int32_t blockSize_;
};

// One read whose UMI was merged into another family's.
struct BarcodeMatchNote {
    Read* read = nullptr;
    int32_t editDistance = 0;
    int32_t familySize = 0; // the target family's members before the merge
    char text[240] = {};    // a debug line, only with debug_tag_match set
};

class BarcodeECCModelBase {
public:
    explicit BarcodeECCModelBase(std::string tag)
        : tag_(std::move(tag)), debugTagMatch_(std::getenv("debug_tag_match") != nullptr)
    {
    }
    virtual ~BarcodeECCModelBase() = default;

    // The corrected text, or the argument itself.
    virtual const char* correct(const char* text) const { return text; }
    // The corrected UMI of a suffixed value in buffer, or the argument
    // itself when nothing changed.
    virtual const char* correctInto(const char* text, std::string& buffer) const
    {
        (void)buffer;
        return text;
    }

    // Decides from the first read whether values end in "-" and a strand
    // digit; later calls return at once. Throws RuntimeError for a read
    // without the field or a suffix value of the wrong form.
    void init(const Read* read, const char* algoName);
    // -1 before init, 0 plain values, 1 values with a strand suffix.
    int32_t mode() const { return mode_.load(std::memory_order_acquire); }
    const std::string& tag() const { return tag_; }

    // Appends one cluster per UMI, ordered by UMI; each keeps the input's
    // key, coordinates and scores, its barcode is the UMI followed by "-"
    // and the input's barcode when that is not empty. Throws RuntimeError,
    // appending nothing, when a member's UMI is missing or malformed.
    void correctPaired(const PairedReadCluster& in, std::vector<PairedReadCluster>& out,
                       std::deque<BarcodeMatchNote>* notes) const;
    void correctSingle(const SingleReadCluster& in, std::vector<SingleReadCluster>& out,
                       std::deque<BarcodeMatchNote>* notes) const;
    // The same, but a family that carries one UMI is moved to the output
    // rather than copied; in is left unspecified.
    void correctPaired(PairedReadCluster&& in, std::vector<PairedReadCluster>& out,
                       std::deque<BarcodeMatchNote>* notes) const;
    void correctSingle(SingleReadCluster&& in, std::vector<SingleReadCluster>& out,
                       std::deque<BarcodeMatchNote>* notes) const;

    // Group map of one split: UMI bytes -> members in cluster order.
    struct KeyHash {
        size_t operator()(std::string_view s) const
        {
            size_t h = 0;
            for (unsigned char c : s) h = h * 131 + c;
            return h;
        }
    };
    template <typename Member>
    using GroupMap = std::unordered_map<std::string_view, std::vector<Member>, KeyHash>;

    void collectPaired(const PairedReadCluster& in, GroupMap<std::pair<Read*, Read*>>& groups,
                       SmallStringStore& store) const;
    void collectSingle(const SingleReadCluster& in, GroupMap<Read*>& groups, SmallStringStore& store) const;

protected:
    // Merging single-member UMIs: none in the plain model.
    virtual int32_t maxEditDistance() const { return -1; }

private:
    std::string_view umiKey(const Read* read, SmallStringStore& store, std::string& scratch) const;
    template <typename Member>
    void mergeSingles(GroupMap<Member>& groups, std::deque<BarcodeMatchNote>* notes) const;
    template <typename Cluster, typename Member>
    void split(const Cluster& in, GroupMap<Member>& groups, std::vector<Cluster>& out) const;
    // owned, when not null, is in itself and may be moved from.
    template <typename Cluster>
    void splitByUmi(const Cluster& in, Cluster* owned, std::vector<Cluster>& out,
                    std::deque<BarcodeMatchNote>* notes) const;

    std::string tag_;
    std::atomic<int32_t> mode_{-1};
    bool debugTagMatch_; // notes carry a debug line
};

// Merges a UMI seen on one member into the closest UMI of the same length
// within the maximum distance.
class BarcodeECCModelByMatch : public BarcodeECCModelBase {
public:
    BarcodeECCModelByMatch(std::string tag, int32_t maxEditDistance)
        : BarcodeECCModelBase(std::move(tag)), maxEdit_(maxEditDistance)
    {
    }
    const char* correct(const char* text) const override { return inner_ ? inner_->correct(text) : text; }
    const char* correctInto(const char* text, std::string& buffer) const override
    {
        return inner_ ? inner_->correctInto(text, buffer) : text;
    }
    void setInner(const BarcodeECCModelBase* inner) { inner_ = inner; }

protected:
    int32_t maxEditDistance() const override { return maxEdit_; }

private:
    int32_t maxEdit_;
    const BarcodeECCModelBase* inner_ = nullptr; // not owned
};

// Maps UMI values to a list of known barcodes: each barcode and every
// one-substitution variant of it map to the barcode.
class BarcodeECCModelWithDesign : public BarcodeECCModelBase {
public:
    using BarcodeECCModelBase::BarcodeECCModelBase;
    const char* correct(const char* text) const override;
    const char* correctInto(const char* text, std::string& buffer) const override;
    // False, storing nothing, when two barcodes of equal length differ in
    // fewer than two positions.
    bool setDesignBarcodes(const std::vector<std::string>& barcodes);
    // Observed (count, barcode) entries in ascending count order; keeps the
    // barcodes above the largest jump in the square roots of the counts.
    bool learnDesignBarcodes(const std::vector<std::pair<long, std::string>>& observed);

private:
    SmallStringStore store_{65536};
    std::unordered_map<std::string_view, const char*, KeyHash> design_;
};

// Distance of two UMIs of equal length: mismatches, or for duplex values
// the larger of the mismatches before and after their common "-"
// (INT32_MAX where only one of them has a "-").
int32_t umiDistance(std::string_view a, std::string_view b, int32_t mode);
