#pragma once

// The concrete Smith-Waterman engines. Callers normally go through
// SWPairwiseAlignment / SWMultipleAlignment; tests and benchmarks name
// engines through makeEngine.

#include "algo/align/sw/SmithWaterman.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace SMITHWATERMAN {

// Grow-only, 64-byte aligned scratch owned by one engine.
class WorkBuffer {
public:
    void* get(size_t bytes);
    // Frees the scratch when it holds more than keep bytes.
    void trim(size_t keep);
    size_t size() const { return size_; }

private:
    struct Free {
        void operator()(void* p) const;
    };
    std::unique_ptr<void, Free> data_;
    size_t size_ = 0;
};

// Full score and traceback matrices; for diagnosis and comparison.
class SWEngineOrig : public SWEngine {
public:
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineOrig>(); }
    void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const Parameters& param, int32_t strategy) override;
    void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const Parameters& param,
                      int32_t strategy) override;
    void align(const char* alt, int32_t altLen, SWAlignmentResult& result, int32_t splitHint) override;

private:
    const char* ref_ = nullptr;
    int32_t refLen_ = 0;
    const Parameters* param_ = nullptr;
    int32_t strategy_ = 0;
    std::vector<int32_t> score_, trace_; // reused between calls
};

// Base of the banded-row engines: the stored reference and one work buffer.
class SWEngineBase : public SWEngine {
public:
    void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const Parameters& param,
                      int32_t strategy) override;
    void align(const char* alt, int32_t altLen, SWAlignmentResult& result, int32_t splitHint) override;
    using SWEngine::align;

protected:
    const char* ref_ = nullptr;
    int32_t refLen_ = 0;
    const Parameters* param_ = nullptr;
    int32_t strategy_ = 0;
    WorkBuffer buf_;
};

enum class RowKernel { Scalar, SSE2, SSE41, AVX2, AVX512 };

// Reference outer, alternate inner.
class SWEngineRA : public SWEngineBase {
public:
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineRA>(); }
    void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const Parameters& param, int32_t strategy) override;
    using SWEngineBase::align;

protected:
    void alignWith(RowKernel kernel, SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt,
                   int32_t altLen, const Parameters& param, int32_t strategy);
};

struct StitchState;

// Alternate outer, reference inner; keeps rows between alternates of one
// stored reference (the stitched alignment).
class SWEngineAR : public SWEngineBase {
public:
    // kernel: the fill of the stitched forward rows (the vector forms pass theirs).
    explicit SWEngineAR(RowKernel kernel = RowKernel::Scalar);
    ~SWEngineAR() override;
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineAR>(); }
    void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const Parameters& param, int32_t strategy) override;
    void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const Parameters& param,
                      int32_t strategy) override;
    void align(const char* alt, int32_t altLen, SWAlignmentResult& result, int32_t splitHint) override;

protected:
    void alignWith(RowKernel kernel, SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt,
                   int32_t altLen, const Parameters& param, int32_t strategy);

private:
    RowKernel stitchKernel_;
    std::unique_ptr<StitchState> stitch_;
};

// The vector forms: the fill of the given lanes. Parameters or sequences a
// wide fill does not take go through the eight-lane fill.
template <RowKernel kKernel>
class SWEngineRAVector : public SWEngineRA {
public:
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineRAVector>(); }
    void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const Parameters& param, int32_t strategy) override
    {
        alignWith(kKernel, result, ref, refLen, alt, altLen, param, strategy);
    }
    using SWEngineRA::align;
};

// The stitched rows of a stored reference take the eight-lane fill when the
// plain fill is wider (the wide fills have no stitched rows).
template <RowKernel kKernel>
class SWEngineARVector : public SWEngineAR {
public:
    SWEngineARVector() : SWEngineAR(kKernel == RowKernel::SSE2 ? RowKernel::SSE2 : RowKernel::SSE41) {}
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineARVector>(); }
    void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const Parameters& param, int32_t strategy) override
    {
        alignWith(kKernel, result, ref, refLen, alt, altLen, param, strategy);
    }
    using SWEngineAR::align;
};

using SWEngineRASSE2 = SWEngineRAVector<RowKernel::SSE2>;
using SWEngineARSSE2 = SWEngineARVector<RowKernel::SSE2>;
using SWEngineRASSE4 = SWEngineRAVector<RowKernel::SSE41>;
using SWEngineARSSE4 = SWEngineARVector<RowKernel::SSE41>;
// Blocks of 16 cells (AVX2).
using SWEngineRAAVX2 = SWEngineRAVector<RowKernel::AVX2>;
using SWEngineARAVX2 = SWEngineARVector<RowKernel::AVX2>;
// Blocks of 32 cells (AVX-512BW).
using SWEngineRAAVX512 = SWEngineRAVector<RowKernel::AVX512>;
using SWEngineARAVX512 = SWEngineARVector<RowKernel::AVX512>;

} // namespace SMITHWATERMAN
