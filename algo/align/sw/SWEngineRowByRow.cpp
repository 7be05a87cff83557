#include "algo/align/sw/SWCommon_internal.h"
#include "algo/align/sw/SWEngines.h"
#include "algo/align/sw/SWKernel_internal.h"
#include "algo/align/sw/SWRowTrace_internal.h"

#include <algorithm>
#include <cstdio>

namespace SMITHWATERMAN {
namespace detail {

void fillScalar(FillJob& job)
{
    const int32_t K = job.K, L = job.L, open = job.open, ext = job.extend, strategy = job.strategy;
    const bool clamp = strategy == LocalAlignment;
    int32_t* H = static_cast<int32_t*>(job.work);
    int32_t* F = H + K;
    const int32_t* profile = static_cast<const int32_t*>(job.profile);
    for (int32_t j = 0; j < K; ++j) {
        H[j] = borderScore(strategy, open, ext, j + 1);
        F[j] = H[j] + open;
    }
    EndSearch end(strategy, job.ar, job.ar ? K : L, job.ar ? L : K, open, ext);
    // Bits of a gap opened from this cell: the vertical gap runs along the
    // outer sequence, so it is D in RA and I in AR.
    const uint8_t openV = job.ar ? kOpenI : kOpenD;
    const uint8_t openH = job.ar ? kOpenD : kOpenI;
    for (int32_t r = 0; r < L; ++r) {
        const int32_t* prof = profile + size_t(job.outerIndex[job.outer[r]]) * K;
        uint8_t* codes = job.trace + size_t(r) * K;
        int32_t diag = borderScore(strategy, open, ext, r);
        int32_t E = borderScore(strategy, open, ext, r + 1) + open;
        for (int32_t j = 0; j < K; ++j) {
            const int32_t d = diag + prof[j];
            const int32_t V = F[j];
            // The diagonal wins ties; between the gaps, the one along the
            // alternate (the insertion) does.
            const int32_t gIns = job.ar ? V : E, gDel = job.ar ? E : V;
            int32_t value;
            uint8_t code;
            if (d >= gIns && d >= gDel) {
                value = d;
                code = kOpM;
            } else if (gIns >= gDel) {
                value = gIns;
                code = kOpI;
            } else {
                value = gDel;
                code = kOpD;
            }
            if (clamp && value <= 0) {
                value = 0;
                code |= kStop;
            }
            diag = H[j];
            H[j] = value;
            if (value + open > V + ext) {
                F[j] = value + open;
                code |= openV;
            } else {
                F[j] = V + ext;
            }
            if (value + open > E + ext) {
                E = value + open;
                code |= openH;
            } else {
                E += ext;
            }
            codes[j] = code;
            if (clamp) end.local(r, j, value);
        }
        if (strategy != IndelOverhangs && strategy != LocalAlignment) end.rowDone(r, H[K - 1]);
    }
    end.finish(H, K);
    job.score = end.best;
    job.p1 = end.bp1;
    job.p2 = end.bp2;
}

namespace {

// The traceback walk over any store of codes: code(row, col) on the fill's
// outer and inner positions.
template <typename CodeAt>
void walkWith(const CodeAt& codeAt, bool ar, uint32_t state, int32_t& i, int32_t& k, Cigar& reversed)
{
    const bool dbg = ar && debugTrace();
    while (i > 0 && k > 0) {
        const uint8_t code = ar ? codeAt(k - 1, i - 1) : codeAt(i - 1, k - 1);
        if (code & kStop) break;
        const uint32_t own = code & 3;
        // A gap continues through this cell unless it was opened from it.
        uint32_t next = own;
        if (state == kOpI && !(code & kOpenI)) next = kOpI;
        if (state == kOpD && !(code & kOpenD)) next = kOpD;
        if (dbg) {
            // Next-state entries from D, I and M ("M" from a gap: opened here).
            const char* letters = "MID.";
            const char fromD = (code & kOpenD) ? 'M' : 'D';
            const char fromI = (code & kOpenI) ? 'M' : 'I';
            std::fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", k, i, int(state), fromD, fromI, letters[own]);
        }
        state = next;
        reversed.append(state, 1);
        if (state == kOpM) {
            --i;
            --k;
        } else if (state == kOpI) {
            --k;
        } else {
            --i;
        }
    }
}

} // namespace

void walkCodes(const uint8_t* trace, int32_t K, bool ar, uint32_t state, int32_t& i, int32_t& k, Cigar& reversed)
{
    walkWith([&](int32_t row, int32_t col) { return trace[size_t(row) * K + col]; }, ar, state, i, k, reversed);
}

void finishLeading(int32_t strategy, int32_t i, int32_t k, Cigar& reversed, SWAlignmentResult& res)
{
    if (strategy == IndelOverhangs || strategy == LeadingIndelOverhangs) {
        reversed.append(CigarOperator::D, uint32_t(i));
        reversed.append(CigarOperator::I, uint32_t(k));
        res.alignmentOffset = 0;
    } else if (strategy == MatchOverhangs) {
        reversed.append(CigarOperator::M, uint32_t(k));
        res.alignmentOffset = i - k;
    } else {
        reversed.append(CigarOperator::S, uint32_t(k));
        res.alignmentOffset = i;
    }
    std::reverse(reversed.begin(), reversed.end());
}

namespace {

// Builds the profile over the inner sequence: for each profile letter, the
// score of that outer letter against every inner position. SIMD profiles are
// 16-bit rows padded to whole blocks of the fill's lanes.
template <typename T>
void buildProfile(T* out, int32_t stride, const Parameters& p, const char* inner, int32_t K)
{
    const int32_t rows = profileRows(p);
    // Long inner sequences read each row's scores from a table of all 256
    // bytes, built once per row.
    const bool table = K > 256;
    T byByte[256];
    for (int32_t k = 0; k < rows; ++k) {
        T* row = out + size_t(k) * stride;
        if (table) {
            for (int32_t c = 0; c < 256; ++c) byByte[c] = T(profileScore(p, k, uint8_t(c)));
            for (int32_t j = 0; j < K; ++j) row[j] = byByte[uint8_t(inner[j])];
        } else {
            for (int32_t j = 0; j < K; ++j) row[j] = T(profileScore(p, k, uint8_t(inner[j])));
        }
        for (int32_t j = K; j < stride; ++j) row[j] = T(p.mismatch);
    }
}

size_t align64(size_t n) { return (n + 63) & ~size_t(63); }

// The scratch an engine keeps after an alignment: alignments of up to some
// 10 kb against 10 kb reuse it.
constexpr size_t kKeptScratch = size_t(128) << 20;

} // namespace

// The vector fills carry 16-bit lane values relative to a block base and
// build horizontal gaps by a prefix maximum. That equals the scalar
// recurrence when every score is small (adjacent cells then differ by at
// most |open| + the largest substitution score, so a block of eight stays
// far inside 16 bits) and a gap never gains by reopening (open <= extend <= 0).
// Other parameter sets go through the scalar fill, which gives the results
// the vector fill would have given within its limits. Wider blocks keep the
// same margin: lanes times that largest step stays within 16000.
bool vectorSafe(const Parameters& p, int32_t lanes)
{
    constexpr int32_t kLimit = 1000;
    const auto small = [](int32_t v) { return v >= -kLimit && v <= kLimit; };
    if (!small(p.match) || !small(p.mismatch) || !small(p.open) || !small(p.extend)) return false;
    if (p.open > p.extend || p.extend > 0) return false;
    const auto mag = [](int32_t v) { return v < 0 ? -v : v; };
    int32_t sub = std::max(mag(p.match), mag(p.mismatch));
    if (p.w_matrix) {
        if (p.alphabetSize <= 0) return false;
        for (int32_t i = 0; i < p.alphabetSize * p.alphabetSize; ++i) {
            if (!small(p.w_matrix[i])) return false;
            sub = std::max(sub, mag(p.w_matrix[i]));
        }
    }
    return lanes <= 8 || (mag(p.open) + sub) * lanes <= 16000;
}

namespace {

// planes: the trace holds the 16-lane fill's bit planes.
void finishResult(const uint8_t* trace, int32_t K, bool ar, int32_t strategy, int32_t m, const FillJob& job,
                  bool planes, SWAlignmentResult& res)
{
    res.score = job.score;
    res.refEnd = job.p1;
    res.altEnd = job.p2;
    Cigar& cig = *res.cigar;
    // The trailing overhang: clipped, or for strategy 3 counted as M like the
    // reference engine does, so the CIGAR always covers the whole alternate.
    if (job.p2 < m) cig.append(strategy == MatchOverhangs ? CigarOperator::M : CigarOperator::S, uint32_t(m - job.p2));
    int32_t i = job.p1, k = job.p2;
    if (planes) {
        const int32_t words = planeWordsPerBlock(strategy == LocalAlignment);
        const size_t rowWords = size_t((K + kPlaneLanes - 1) / kPlaneLanes) * size_t(words);
        const auto* bits = reinterpret_cast<const uint32_t*>(trace);
        walkWith([&](int32_t row, int32_t col) { return planeCode(bits + size_t(row) * rowWords, words, col); }, ar,
                 kOpM, i, k, cig);
    } else {
        walkCodes(trace, K, ar, kOpM, i, k, cig);
    }
    finishLeading(strategy, i, k, cig, res);
}

} // namespace

// The first align of every row-by-row engine.
void rowAlign(WorkBuffer& buf, RowKernel kernel, bool ar, SWAlignmentResult& res, const char* ref, int32_t n,
              const char* alt, int32_t m, const Parameters& p, int32_t strategy)
{
    const int32_t ref_len = n, alt_len = m;
    SW_ASSERT(ref_len > 0);
    SW_ASSERT(alt_len > 0);
    const char* outer = ar ? alt : ref;
    const char* inner = ar ? ref : alt;
    const int32_t L = ar ? m : n, K = ar ? n : m;
    const int32_t rows = profileRows(p);
    FillJob job;
    job.outer = reinterpret_cast<const uint8_t*>(outer);
    job.L = L;
    job.K = K;
    job.outerIndex = outerTable(p);
    job.open = p.open;
    job.extend = p.extend;
    job.strategy = strategy;
    job.ar = ar;
    size_t traceBytes = align64(size_t(L) * size_t(K) + 16);
    // The wide fill pays off from a few blocks on; short inner sequences and
    // larger scores take the eight-lane fill.
    if (kernel == RowKernel::AVX512 && (K < 64 || !vectorSafe(p, 32))) kernel = RowKernel::SSE41;
    if (kernel == RowKernel::AVX2 && (K < 32 || !vectorSafe(p, 16))) kernel = RowKernel::SSE41;
    if (kernel != RowKernel::Scalar && !vectorSafe(p)) kernel = RowKernel::Scalar;
    if (kernel == RowKernel::Scalar) {
        const size_t profBytes = align64(size_t(rows) * K * sizeof(int32_t));
        const size_t rowBytes = align64(size_t(2) * K * sizeof(int32_t));
        auto* mem = static_cast<uint8_t*>(buf.get(profBytes + rowBytes + traceBytes));
        buildProfile(reinterpret_cast<int32_t*>(mem), K, p, inner, K);
        job.profile = mem;
        job.work = mem + profBytes;
        job.trace = mem + profBytes + rowBytes;
        fillScalar(job);
    } else {
        const int32_t lanes = kernel == RowKernel::AVX512 ? 32 : kernel == RowKernel::AVX2 ? 16 : 8;
        const int32_t blocks = (K + lanes - 1) / lanes, stride = blocks * lanes;
        if (kernel == RowKernel::AVX2)
            traceBytes = align64(size_t(L) * size_t(blocks) * size_t(planeWordsPerBlock(strategy == LocalAlignment)) *
                                 sizeof(uint32_t));
        const size_t profBytes = align64(size_t(rows) * stride * sizeof(int16_t));
        // Two score rows, the block bases and (16-lane fill) the base steps.
        const size_t rowBytes = align64(size_t(2) * stride * sizeof(int16_t) + size_t(blocks + 1) * sizeof(int32_t) +
                                        size_t(blocks) * sizeof(int16_t));
        const size_t lastBytes = align64(size_t(K) * sizeof(int32_t));
        auto* mem = static_cast<uint8_t*>(buf.get(profBytes + rowBytes + lastBytes + traceBytes));
        buildProfile(reinterpret_cast<int16_t*>(mem), stride, p, inner, K);
        job.profile = mem;
        job.work = mem + profBytes;
        job.lastRow = reinterpret_cast<int32_t*>(mem + profBytes + rowBytes);
        job.trace = mem + profBytes + rowBytes + lastBytes;
        if (kernel == RowKernel::SSE2)
            fillSSE2(job);
        else if (kernel == RowKernel::SSE41)
            fillSSE41(job);
        else if (kernel == RowKernel::AVX2)
            fillAVX2(job);
        else
            fillAVX512(job);
    }
    finishResult(job.trace, K, ar, strategy, m, job, kernel == RowKernel::AVX2, res);
    // Every engine of a pool keeps its scratch between alignments; one of
    // the longest read clips (30 kb against its consensus: 0.9 GB of
    // traceback) is given back at once, so threads do not each hold one.
    buf.trim(kKeptScratch);
}

} // namespace detail

void SWEngineRA::alignWith(RowKernel kernel, SWAlignmentResult& result, const char* ref, int32_t refLen,
                           const char* alt, int32_t altLen, const Parameters& param, int32_t strategy)
{
    detail::rowAlign(buf_, kernel, false, result, ref, refLen, alt, altLen, param, strategy);
}

void SWEngineRA::align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                       const Parameters& param, int32_t strategy)
{
    alignWith(RowKernel::Scalar, result, ref, refLen, alt, altLen, param, strategy);
}

void SWEngineAR::alignWith(RowKernel kernel, SWAlignmentResult& result, const char* ref, int32_t refLen,
                           const char* alt, int32_t altLen, const Parameters& param, int32_t strategy)
{
    detail::rowAlign(buf_, kernel, true, result, ref, refLen, alt, altLen, param, strategy);
}

void SWEngineAR::align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                       const Parameters& param, int32_t strategy)
{
    alignWith(RowKernel::Scalar, result, ref, refLen, alt, altLen, param, strategy);
}

} // namespace SMITHWATERMAN
