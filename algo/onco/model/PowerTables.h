#pragma once

// Detection power of the somatic callers: the probability that a variant at
// a given allele fraction would reach the caller's log-odds threshold at the
// observed depth. Each table holds depths 0 .. N - 1, filled once by its
// owner's set-up; deeper lookups compute the same value on the fly and write
// nothing, so a built table is read by any number of threads without locks.

#include <cstdint>
#include <vector>

namespace onco {

// Per depth, the least alternate count whose tumour LOD reaches the threshold
// and the fractional weight at that boundary; the power itself is computed at
// query time for the site's allele fraction.
struct LodPowerTable {
    double error = 0;         // per-base error rate
    double fractionCap = 0;   // the null fraction is min(cap, observed fraction)
    double lodThreshold = 0;
    double errorWeight = 0;   // share of erroneous bases counted as alternate reads
    std::vector<int32_t> minAltCount;   // by depth; -1 where no count reaches the threshold
    std::vector<double> boundaryWeight; // by depth

    void init(int size, double e, double f0, double threshold, double w);
    double power(int depth, double fraction) const;
};

// Per depth, the power at one fixed allele fraction.
struct TumorPowerTable {
    double error = 0;
    double fractionCap = 0;
    double lodThreshold = 0;
    double powerFraction = 0;
    bool errorsAsAlt = false; // erroneous bases count as alternate reads
    std::vector<double> powers; // by depth

    void init(int size, double e, double f0, double threshold, double fp, int errorsAsAltFlag);
    double power(int depth) const;

private:
    double alternateProbability() const;
};

// Per depth, the power to call the normal homozygous reference against a
// heterozygous alternative.
struct NormalPowerTable {
    std::vector<double> powers; // by depth
    double error = 0;
    double lodThreshold = 0;

    void init(int size, double e, double threshold);
    double power(int depth) const;
};

// The normal's power at one depth (what NormalPowerTable holds).
double normalPower(int depth, double e, double threshold);

}  // namespace onco
