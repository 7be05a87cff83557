#pragma once

// A small panel of normals for the panel tests: T targets (the first at
// start 0) of log2 coverage of S normals from a fixed linear congruential
// sequence, decomposed with two eigen-samples; factor-normalised counts over
// two more targets and one more sample; variances and factors made up.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/cnv/pon/Svd.h"

namespace cnvtest {

// Values in [-1, 1) from a 32-bit linear congruential sequence; the same
// numbers in any language that does the integer steps alike.
inline std::vector<double> lcgValues(size_t n, uint32_t seed)
{
    std::vector<double> out(n);
    uint32_t x = seed;
    for (double& v : out) {
        x = x * 1664525u + 1013904223u;
        v = double(x >> 8) / double(1u << 23) - 1.0;
    }
    return out;
}

inline std::vector<TargetPtr> makeTargets(int n, const std::string& prefix)
{
    std::vector<TargetPtr> out;
    for (int i = 0; i < n; ++i) {
        auto t = std::make_shared<Target>();
        t->contig = i < n / 2 ? "chr1" : "chr2";
        t->start = i * 1000;
        t->stop = uint32_t(i * 1000 + 300 + i);
        t->name = prefix + std::to_string(i);
        out.push_back(std::move(t));
    }
    return out;
}

inline std::unique_ptr<TargetWeightMatrix> makeMatrix(const std::vector<TargetPtr>& targets, int samples,
                                                      uint32_t seed, const std::string& samplePrefix)
{
    const std::vector<double> v = lcgValues(targets.size() * size_t(samples), seed);
    auto m = std::make_unique<TargetWeightMatrix>(int32_t(targets.size()), samples);
    for (size_t i = 0; i < targets.size(); ++i)
        for (int j = 0; j < samples; ++j) m->set(int32_t(i), j, v[i * size_t(samples) + size_t(j)]);
    m->targets = targets;
    for (int j = 0; j < samples; ++j) m->sampleNames.push_back(samplePrefix + std::to_string(j + 1));
    return m;
}

struct PanelFixture {
    static constexpr int T = 8, S = 4;
    std::vector<TargetPtr> fntTargets;
    std::unique_ptr<TargetWeightMatrix> logNormals, fnt;
    std::unique_ptr<PanelOfNormals> panel;

    PanelFixture()
    {
        // The decomposed targets are the first T of the factor targets.
        fntTargets = makeTargets(T + 2, "T");
        const std::vector<TargetPtr> panelTargets(fntTargets.begin(), fntTargets.begin() + T);
        logNormals = makeMatrix(panelTargets, S, 11, "N");
        fnt = makeMatrix(fntTargets, S + 1, 23, "F");
        panel = svd(*logNormals, 2);
        panel->fntControlMatrix = fnt.get();
        panel->logNormals = logNormals.get();
        for (int i = 0; i < T + 2; ++i) panel->targetFactors.push_back(10.0 + i / 3.0);
        for (int i = 0; i < T; ++i) panel->targetVariances.push_back(std::pow(0.1, i));
    }
};

} // namespace cnvtest
