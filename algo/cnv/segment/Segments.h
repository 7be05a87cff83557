#pragma once

// Circular binary segmentation: cuts an ordered list of probes (capture
// targets or single sites) with one value each into runs of constant level,
// contig by contig, with permutation tests for every split and optional
// undoing of splits afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/pon/Matrix.h"

class MTRandom;
class Segments;
struct JointSegment;

// The settings a segment copies from its owner at construction.
struct SegmentParams {
    enum class Method { kHybrid, kPermutation };

    int32_t minTargetPerSegment = 2;  // w: smallest piece on each side of a split
    double alpha = 0.01;              // significance level
    int32_t nperm = 10000;            // permutations per test
    Method method = Method::kHybrid;  // p-value method
    int32_t kmax = 25;                // longest short arc of the hybrid test
    int32_t nmin = 200;               // longer segments use the hybrid test
    double eta = 0.05;                // level of the stopping boundary
    double trim = 0.025;              // trimmed proportion of the trimmed SD
    double undoPrune = 0.05;          // prune: relative residual increase
    int32_t undoSD = 3;               // sdundo: trimmed SDs between medians
};

class Segment {
public:
    // Over the owner's probes [start, end): adopts values when given
    // (end - start of them), else copies the owner's.
    Segment(std::string contig, int32_t start, int32_t end, Segments* owner, std::vector<double>* values = nullptr);
    // Empty, with the owner's settings.
    explicit Segment(Segments* owner);
    Segment(const Segment&) = default;
    // The other's contig, owner and settings over [start, end), values from
    // the owner's value array.
    Segment(const Segment& other, int32_t start, int32_t end);

    // Re-copies the values when the range grows at its end or its start
    // moves; a range that only shrinks at its end keeps the current values.
    void setRange(int32_t newStart, int32_t newEnd);
    // The value of the probe with owner index index.
    double value(int32_t index) const;
    // Copies count values in first when given, then shuffles them.
    void permute(const double* from, MTRandom& random);
    // Subtracts the mean, stores the sum of squares, sets the hybrid flag.
    void centre();

    // The best arc with its statistic (T^2) set; its values are a copy of
    // these (centred) ones. Never starts at this segment's first probe.
    std::unique_ptr<Segment> maxArcStatistic() const;
    // T^2 of the best arc alone.
    double maxArcValue() const;
    // T^2 of the best arc whose length or complement lies in [w, k].
    double maxShortArcStatistic(int32_t k) const;

    // The pieces of seg, left to right, after the recursive split search.
    static std::vector<std::unique_ptr<Segment>> findSplits(std::unique_ptr<Segment> seg);

    std::string contig;
    Segments* owner = nullptr;
    int32_t start = 0;
    int32_t end = 0;
    int32_t count = 0;
    double statistic = -1;
    double sumOfSquares = 0;
    std::vector<double> values;
    double mean = 0;        // segment mean on the linear scale
    double partialSum = 0;  // prune rule
    double median = 0;      // SD rule
    SegmentParams params;
    bool hybrid = false;
    double delta = 0;
    int32_t gridSize = 100;
    double tolerance = 1e-6;
    int32_t call = 0;  // +1 gain, -1 loss, 0 neutral

};

// Permutation p-value that the mean of the first g1 of values differs from
// the mean of the next g2; nperm rounds as seg has them (0 gives 0).
double twoSamplePValue(const Segment& seg, int32_t g1, int32_t g2, const double* values, MTRandom& random);

using SegmentList = std::vector<std::unique_ptr<Segment>>;

class Segments {
public:
    // Stretches of consecutive probes on one contig.
    struct ContigRun {
        std::string contig;
        int32_t count = 0;
    };

    Segments() = default;
    // Copies the probe list; copies the first n values when given, otherwise
    // the caller fills values before prepare. The random generator is the
    // process-wide one unless given.
    Segments(std::vector<const Target*> probes, const double* values, MTRandom* random = nullptr);
    virtual ~Segments() = default;
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;

    void setParams(int32_t minTargetPerSegment, double alpha, int32_t nperm, int32_t kmax, int32_t nmin, double eta,
                   double trim, std::string undoSplits, double undoPrune, double undoSD);
    // Optional log2 transform (dropping probes without a positive value),
    // runs, outlier smoothing, trimmed SD, stopping boundary.
    void prepare(bool smooth, bool toLog2);
    // Fills the segment list, contig by contig in byte order of their names.
    void segment();

    // sqrt of the inflated mean of the smallest squared neighbour
    // differences over the whole value array.
    double trimmedSD(double trim) const;
    void pruneUndo(SegmentList& list);
    void sdUndo(SegmentList& list);

    // What callSegments learned: the neutral values collected, those within
    // the outlier cutoff, and the call threshold (NaN with fewer than two of
    // either, when every segment is called 0).
    struct CallThreshold {
        int64_t collected = 0;
        int64_t kept = 0;
        double theta = 0;
    };
    // Calls every segment against a threshold learned from the input values
    // of the segments whose log2 mean is below neutralThreshold.
    CallThreshold callSegments(double neutralThreshold, double outlierCutoff);
    // The calls file for one sample: a header and one row per segment, the
    // contigs in the given order (others are left out). Written whole or not
    // at all; throws RuntimeError.
    void writeCalls(const std::string& path, const std::string& sample, const std::vector<std::string>& contigs) const;
    // Joins neighbouring neutral segments of one contig.
    void mergeNeutral();
    // Replaces the segment list by one segment per joint segment, over its
    // site range (empty for a joint segment without sites), values copied
    // from this object's. For the SNP segmentation; defined beside
    // JointSegment.
    void resetFromJointSegments(const std::vector<JointSegment>& joint);

    MTRandom& random() { return *random_; }

    int32_t n = 0;
    std::vector<const Target*> probes;
    const double* inputValues = nullptr;
    std::vector<double> values;
    std::string label = "CNV";
    SegmentParams params;
    std::string undoSplits;
    double trimmedStdDev = 0;
    SegmentList segmentList;
    std::vector<ContigRun> runs;

    // Outlier smoothing; not settable.
    static constexpr int32_t kOutlierScale = 4;
    static constexpr int32_t kSmoothingScale = 2;
    static constexpr int32_t kSmoothingRegion = 10;

private:
    void smoothOutliers();
    MTRandom* random_ = nullptr;
};

// Reads a calls file written for sample over the same probes; values (one
// per probe) are copied into the new object and also kept as its input
// values, so they must outlive it. Throws InvalidArgument when the file
// cannot be opened, RuntimeError for a row that does not fit.
std::unique_ptr<Segments> readCalls(const std::string& sample, const std::string& path,
                                    const std::vector<const Target*>& probes, const double* values);
