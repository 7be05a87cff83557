#pragma once

// Per-position activity of an active-region caller: probabilities smoothed
// by a Gaussian kernel, kept until they can no longer change, then cut into
// active regions between a minimum and a maximum size at local minima. A
// plain value owned by one engine and used from one thread.

#include <cstdint>
#include <map>
#include <vector>

class ActivityTrack {
public:
    // Half kernel of offsets 0..radius; values below minValue are cut off.
    ActivityTrack(int radius, double sigma, double minValue);

    void reset(uint32_t lowerBound);
    // How far back an addition can still change the track.
    int span() const;
    void addAt(uint32_t pos, double value);
    // values[p - from] for p in [from, to); values <= 0 add nothing.
    void add(uint32_t from, uint32_t to, const double* values);
    // As add, each value spread by its extent (null: all 0).
    void addSpread(uint32_t from, uint32_t to, const double* values, const int32_t* extents);
    // Drops everything at or after bound; the rest becomes ready.
    void trim(uint32_t bound);
    // The next ready active region [start, end), removed from the track;
    // false when none is ready (start/end then tell where the track stands).
    bool nextRegion(uint32_t& start, uint32_t& end, uint32_t minSize, uint32_t maxSize);

    const std::map<uint32_t, double>& values() const { return probs; }
    const std::vector<double>& kernelValues() const { return kernel; }
    uint32_t ready() const { return readyEnd; }

    double activeThreshold = 0.002; // active when strictly above
    bool stackExtent = true;        // extents add at their own position

private:
    std::map<uint32_t, double> probs;
    std::vector<double> kernel;
    uint32_t lowerBound = 0;
    uint32_t addedEnd = 0;
    uint32_t readyEnd = 0;
    int32_t baseSpan = 50;
};
