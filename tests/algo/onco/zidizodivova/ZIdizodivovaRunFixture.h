#pragma once

// The older tumour-normal caller on the small run of OncoRunFixture.h: the
// caller built and set up as the driver does, one engine, shards of c1.

#include <memory>
#include <string>
#include <vector>

#include "../OncoRunFixture.h"
#include "algo/onco/zidizodivova/ZIdizodivova.h"

namespace zidizotest {

using oncotest::SamRead;

struct ZRun : oncotest::OncoInputs {
    std::unique_ptr<ZIdizodivova> algo;
    std::unique_ptr<ZIdizodivova::Engine> engine;
    std::vector<Locus> regions; // what the engine handed on

    // Writes the inputs, builds the caller (output added) and, unless
    // initOnly, one engine that records its regions.
    void start(const std::vector<SamRead>& sam, std::vector<std::string> options, bool withNormal = true)
    {
        writeInputs(sam, withNormal);
        if (testing::Test::HasFatalFailure()) return;
        options = words("ZIdizodivova", options, withNormal);
        std::vector<char*> argv;
        for (std::string& w : options) argv.push_back(w.data());
        argv.push_back(nullptr);
        algo = std::make_unique<ZIdizodivova>(ctx, static_cast<int>(options.size()), argv.data());
        algo->init();
        ectx = ctx;
        engine.reset(static_cast<ZIdizodivova::Engine*>(algo->newEngine(ectx)));
        engine->regionHook = [this](const Locus& l) { regions.push_back(l); };
    }

    // The evidence of [lo, hi) of c1 in a shard [0, 3000).
    void evidence(uint32_t lo, uint32_t hi)
    {
        setShard(0, 3000);
        engine->begin();
        engine->findActiveLoci(lo, hi);
    }

    const ZIdizodivova::LocusRecord& record(uint32_t lo, uint32_t x) const { return engine->lociRecords[x - lo]; }
    int32_t flags(uint32_t lo, uint32_t x) const { return engine->locusFlags[x - lo]; }
};

} // namespace zidizotest
