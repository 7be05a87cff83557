#pragma once

#include "algo/align/pairhmm/PairHMM.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The engine contract: per-position parameters of one read, then one score
// per haplotype. An engine belongs to one thread.
class PairHMM::Engine {
public:
    // Out of line (like every special member here) so that files compiled
    // for another instruction set never supply the shared copy.
    Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Records the capacities and sizes the workspace (new bytes are zero).
    virtual void initialize(int maxReadLen, int maxHapLen, int workspaceSize);
    // Qualities are raw phred values below 128. Position 0 forgets the
    // previous haplotype.
    virtual void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual,
                                 uint8_t delQual, uint8_t gcpQual) = 0;
    virtual ~Engine();
    // log10 P(read | haplotype). The haplotype's bytes must stay valid until
    // the next call or the next position 0, because they are compared then.
    virtual double computeLikelihood(int readLen, const uint8_t* read, int hapLen,
                                     const uint8_t* hap, int debug) = 0;

    uint8_t* workspace() { return workspace_.data(); }
    int maxReadLen() const { return maxReadLen_; }
    int maxHapLen() const { return maxHapLen_; }
    // Name in the engine table ("fhravx", ...); set by PairHMM::createEngine.
    const char* name() const { return name_; }

    // Columns of the last score: p and s reused prefix and suffix, F forward
    // and B backward columns (the split of the haplotype).
    struct Split {
        int p = 0, s = 0, F = 0, B = 0;
    };
    Split lastSplit() const { return last_; }

protected:
    int maxReadLen_ = 0;
    int maxHapLen_ = 0;
    Split last_;

private:
    friend class PairHMM;
    std::vector<uint8_t> workspace_;
    const char* name_ = "";
};

// Storage and haplotype cache shared by both layouts. Cell loops live in
// EngineRH / EngineHR and their vector subclasses.
template <typename T>
class PairHMMEngineCore : public PairHMM::Engine {
public:
    PairHMMEngineCore();
    ~PairHMMEngineCore() override;

protected:
    // Six matrices of (maxReadLen + 1) x (maxHapLen + 1) then 8 x maxReadLen
    // parameters; grown, never shrunk; 64-byte aligned.
    void layout(size_t paramElems);
    // Prefix/suffix reuse against the cached haplotype and the split point;
    // updates the cache and last_.
    Split beginScore(int hapLen, const uint8_t* hap);
    void forgetHaplotype()
    {
        cacheHap_ = nullptr;
        ++readEpoch_;
    }

    T* M_ = nullptr;
    T* X_ = nullptr;
    T* Y_ = nullptr;
    T* BM_ = nullptr;
    T* BX_ = nullptr;
    T* BY_ = nullptr;
    T* params_ = nullptr;
    T init_ = 0;  // I = scaleFactor / maxHapLen
    // Changes whenever a new read starts or the storage moves, so a subclass
    // can tell when tables it derived from the read are stale.
    unsigned readEpoch_ = 0;

private:
    T* block_ = nullptr;
    size_t blockElems_ = 0;
    const uint8_t* cacheHap_ = nullptr;
    int cacheLen_ = 0, cacheF_ = 0, cacheB_ = 0;
};

// Read-major layout: forward [i][j], backward [R - i][L - j], stride
// maxHapLen + 1; single X and BX rows; transitions interleaved per position.
template <typename T>
class EngineRH : public PairHMMEngineCore<T> {
public:
    static const T scaleFactor;
    static const T log10ScaleFactor;

    EngineRH();
    ~EngineRH() override;
    void initialize(int maxReadLen, int maxHapLen, int workspaceSize) override;
    void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual,
                         uint8_t delQual, uint8_t gcpQual) override;
    double computeLikelihood(int readLen, const uint8_t* read, int hapLen, const uint8_t* hap,
                             int debug) override;

protected:
    // Per-position transitions, in this order, then the two priors.
    enum { kMM, kGM, kMI, kII, kMD, kDD, kTrans };
    T* trans() const { return this->params_; }
    T* matchPrior() const { return this->params_ + kTrans * this->maxReadLen_; }
    T* mismatchPrior() const { return this->params_ + (kTrans + 1) * this->maxReadLen_; }
    size_t stride() const { return size_t(this->maxHapLen_) + 1; }

    // Sums, trace and result once the cells of the split are computed.
    double finishScore(int readLen, int hapLen, int F, int debug) const;
};

// Haplotype-major layout: forward [j][i], backward [L - j][i], stride
// maxReadLen + 1; X kept only at the last read row; eight parameter arrays.
template <typename T>
class EngineHR : public PairHMMEngineCore<T> {
public:
    static const T scaleFactor;
    static const T log10ScaleFactor;

    EngineHR();
    ~EngineHR() override;
    void initialize(int maxReadLen, int maxHapLen, int workspaceSize) override;
    void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual,
                         uint8_t delQual, uint8_t gcpQual) override;
    double computeLikelihood(int readLen, const uint8_t* read, int hapLen, const uint8_t* hap,
                             int debug) override;

protected:
    enum { kMM, kGM, kMI, kII, kMD, kDD, kMatch, kMismatch, kArrays };
    // After the eight arrays, room for four more: the vector engines keep the
    // prior of every read position against a haplotype A, C, G and T there.
    static constexpr int kSpareArrays = 4;
    T* param(int which) const { return this->params_ + size_t(which) * this->maxReadLen_; }
    size_t stride() const { return size_t(this->maxReadLen_) + 1; }

    // The haplotype-end backward row (no haplotype base remaining).
    void endRowScalar(int readLen) const;
    double finishScore(int readLen, int hapLen, int F, int debug) const;
};

// 2^120 and its log10 per template and element type, computed before main.
template <> const double EngineRH<double>::scaleFactor;
template <> const double EngineRH<double>::log10ScaleFactor;
template <> const float EngineRH<float>::scaleFactor;
template <> const float EngineRH<float>::log10ScaleFactor;
template <> const double EngineHR<double>::scaleFactor;
template <> const double EngineHR<double>::log10ScaleFactor;
template <> const float EngineHR<float>::scaleFactor;
template <> const float EngineHR<float>::log10ScaleFactor;

// Defined in PairHMMEngine.cpp only, so instruction-set files never emit
// their own copies of these members.
extern template class PairHMMEngineCore<float>;
extern template class PairHMMEngineCore<double>;
extern template class EngineRH<float>;
extern template class EngineRH<double>;
extern template class EngineHR<float>;
extern template class EngineHR<double>;
