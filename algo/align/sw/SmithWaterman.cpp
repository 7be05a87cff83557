/*
 * Picks the alignment engine for the running processor and holds what engines share: switches read
 * from the environment, letter tables, score lookup and aligned scratch memory. SWEngine::create
 * takes a name from the environment or the CPU checks, makeEngine builds that engine, and a
 * thread-local slot keeps it until the thread ends. The pairwise and multiple front ends are thin:
 * they hold the borrowed engine pointer and a strategy, and forward their calls. A reference set
 * through the multiple form is kept by the engine, so setReference has to come before the short
 * align.
 */
#include "algo/align/sw/SmithWaterman.h"

#include "algo/align/sw/SWCommon_internal.h"
#include "algo/align/sw/SWEngines.h"
#include "base/Error.h"

#include <cctype>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>

namespace SMITHWATERMAN {

namespace {

// The fallback serves only when the variable is unset; text that does not start with a number
// reads as 0, since atoi reports no error.
int envInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

struct DefaultTable {
    uint8_t t[256];
    DefaultTable()
    {
        std::memset(t, 4, sizeof t);
        const char* letters = "ACGT";
        for (int i = 0; i < 4; ++i) {
            t[uint8_t(letters[i])] = uint8_t(i);
            // ASCII lower case lies 32 above upper case, so 'A' (65) and 'a' (97) both get 0.
            t[uint8_t(letters[i] + 32)] = uint8_t(i);
        }
    }
};

} // namespace

namespace detail {

void assertFail(const char* cond, const char* file, int line, const char* func)
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, cond);
    std::fflush(stderr);
    std::abort();
}

bool debugTrace()
{
    // The static is filled at the first call, so later changes to the environment have no effect
    // in this process.
    static const bool on = envInt("swdbg", 0) != 0;
    return on;
}

int stitchMode()
{
    static const int mode = envInt("stitch", 1);
    return mode;
}

int dumpCap()
{
    static const int cap = envInt("swcap", 0);
    return cap;
}

int32_t profileRows(const Parameters& p)
{
    return p.alphabet ? p.alphabetSize : 5;
}

// Here k is already a letter index while inner is a raw byte. The matrix path turns inner into a
// column through outerTable; the plain path compares it directly with letter k.
int32_t profileScore(const Parameters& p, int32_t k, uint8_t inner)
{
    if (p.w_matrix) return p.w_matrix[k * p.alphabetSize + outerTable(p)[inner]];
    // The alphabet's extra last row stands for "any other letter" and has
    // no letter of its own (the terminating NUL).
    const char* letters = p.alphabet ? p.alphabet : "ACGTN";
    return uint8_t(letters[k]) == inner ? p.match : p.mismatch;
}

} // namespace detail

const uint8_t* defaultLetterIndex()
{
    static const DefaultTable table;
    return table.t;
}

void Parameters::setAlphabet(const char* letters)
{
    if (!letters) {
        alphabet = nullptr;
        alphabetSize = 0;
        letterIndex.reset();
        return;
    }
    const size_t count = std::strlen(letters);
    // Only the pointer is kept, so the string has to outlive its use through this object.
    alphabet = letters;
    // "ACGT" gives size 5: indexes 0 to 3 for the letters and 4 for every other byte.
    alphabetSize = int32_t(count) + 1;
    letterIndex = std::make_unique<uint8_t[]>(256);
    std::memset(letterIndex.get(), int(count), 256);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = static_cast<unsigned char>(letters[i]);
        letterIndex[std::toupper(c)] = uint8_t(i);
        letterIndex[std::tolower(c)] = uint8_t(i);
    }
}

void SWAlignmentResult::reset()
{
    // The CIGAR belongs to the caller: it is emptied but stays attached, so the result can be used
    // again.
    if (cigar) cigar->clear();
    score = 0;
    alignmentOffset = refEnd = altEnd = -1;
    reserved = mark1000 = mark2000 = indelAmbiguous = 0;
}

namespace {

constexpr size_t kLargePageBytes = size_t(2) << 20;

} // namespace

// Returns a block of at least the requested size, aligned to 64 bytes, with no promise about its
// contents. A call that has to grow the buffer invalidates pointers from earlier calls; a smaller
// request reuses the block.
void* WorkBuffer::get(size_t bytes)
{
    if (bytes > size_ || !data_) {
        // Rounding up makes the size a multiple of the alignment, as aligned_alloc expects: 100
        // bytes become 128.
        size_t size = (bytes + 63) & ~size_t(63);
        if (size == 0) size = 64;
        // The old contents are not kept: free them first, so that growing
        // never holds both.
        data_.reset();
        // The size drops together with the pointer, so if the allocation below throws, the buffer
        // is validly empty.
        size_ = 0;
        // Long alignments' traceback runs to hundreds of megabytes, touched
        // once per cell: on large pages its first touch costs a few hundred
        // faults instead of one per 4 kB page, which threads that free and
        // remap such buffers otherwise pay in turns.
        const bool large = size >= kLargePageBytes;
        // Whole large pages are needed for the larger alignment: 3 MiB become 4 MiB.
        if (large) size = (size + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
        void* p = std::aligned_alloc(large ? kLargePageBytes : 64, size);
        if (!p) throw std::bad_alloc();
        // This is only a hint; the buffer works on small pages too, so the result is not checked.
        if (large) madvise(p, size, MADV_HUGEPAGE);
        data_.reset(p);
        size_ = size;
    }
    return data_.get();
}

// Frees the whole block instead of shrinking it; the next get allocates anew.
void WorkBuffer::trim(size_t keep)
{
    if (size_ <= keep) return;
    data_.reset();
    size_ = 0;
}

void WorkBuffer::Free::operator()(void* p) const { std::free(p); }

bool cpuHasSse41()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 0 returns the highest supported leaf in a, and the feature bits below are in leaf 1.
    if (!__get_cpuid(0, &a, &b, &c, &d) || a < 1) return false;
    __get_cpuid(1, &a, &b, &c, &d);
    return (c >> 19) & 1;
}

bool cpuHasAvx512bw()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return has;
}

bool cpuHasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// The widest usable set wins. SSE4.1 is required for the wide engines too, matching the checks in
// makeEngine, so a name chosen from the real CPU flags is accepted there.
const char* defaultEngineName(bool hasSse41, bool hasAvx512bw, bool hasAvx2)
{
    if (hasSse41 && hasAvx512bw) return "avx512-ar";
    if (hasSse41 && hasAvx2) return "avx2-ar";
    return hasSse41 ? "sse4-ar" : "sse2-ar";
}

std::unique_ptr<SWEngine> makeEngine(std::string_view name)
{
    if (name == "orig") return std::make_unique<SWEngineOrig>();
    if (name == "base-ra") return std::make_unique<SWEngineRA>();
    if (name == "base-ar") return std::make_unique<SWEngineAR>();
    if (name == "sse2-ra") return std::make_unique<SWEngineRASSE2>();
    if (name == "sse2-ar") return std::make_unique<SWEngineARSSE2>();
    // The %s in the messages needs terminated text, which a string_view does not guarantee.
    const std::string text(name);
    if (name == "sse4-ra" || name == "sse4-ar") {
        if (!cpuHasSse41())
            throw RuntimeError(format_message("swimpl: engine %s needs a processor with SSE4.1", text.c_str()));
        if (name == "sse4-ra") return std::make_unique<SWEngineRASSE4>();
        return std::make_unique<SWEngineARSSE4>();
    }
    if (name == "avx2-ra" || name == "avx2-ar") {
        if (!cpuHasAvx2() || !cpuHasSse41())
            throw RuntimeError(format_message("swimpl: engine %s needs a processor with AVX2", text.c_str()));
        if (name == "avx2-ra") return std::make_unique<SWEngineRAAVX2>();
        return std::make_unique<SWEngineARAVX2>();
    }
    if (name == "avx512-ra" || name == "avx512-ar") {
        // The narrower fills it falls back on need SSE4.1 too.
        if (!cpuHasAvx512bw() || !cpuHasSse41())
            throw RuntimeError(format_message("swimpl: engine %s needs a processor with AVX-512BW", text.c_str()));
        if (name == "avx512-ra") return std::make_unique<SWEngineRAAVX512>();
        return std::make_unique<SWEngineARAVX512>();
    }
    throw RuntimeError(format_message("swimpl: unknown Smith-Waterman engine '%s' (valid: orig, base-ra, base-ar, "
                                      "sse2-ra, sse2-ar, sse4-ra, sse4-ar, avx2-ra, avx2-ar, avx512-ra, avx512-ar)",
                                      text.c_str()));
}

SWEngine* SWEngine::create()
{
    // One engine per thread, freed through its virtual destructor when the
    // thread ends; a failed choice leaves the slot empty and throws again.
    thread_local std::unique_ptr<SWEngine> engine;
    if (!engine) {
        const char* name = std::getenv("swimpl");
        engine = makeEngine(name ? std::string_view(name) : std::string_view(defaultEngineName(cpuHasSse41(), cpuHasAvx512bw(), cpuHasAvx2())));
    }
    return engine.get();
}

// The pointer is the constructing thread's engine, so the object must be used on that thread and
// not outlive it.
SWPairwiseAlignment::SWPairwiseAlignment(int32_t strategy) : strategy_(strategy), engine_(SWEngine::create()) {}

void SWPairwiseAlignment::align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt,
                                int32_t altLen, const Parameters& param)
{
    engine_->align(result, ref, refLen, alt, altLen, param, strategy_);
}

// Objects made on one thread share one engine: finish one object's aligns before another sets its
// own reference.
SWMultipleAlignment::SWMultipleAlignment(int32_t strategy) : strategy_(strategy), engine_(SWEngine::create()) {}

void SWMultipleAlignment::setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const Parameters& param)
{
    engine_->setReference(ref, refLen, maxAltLen, param, strategy_);
}

void SWMultipleAlignment::align(const char* alt, int32_t altLen, SWAlignmentResult& result, int32_t splitHint)
{
    engine_->align(alt, altLen, result, splitHint);
}

// The maximum alternate length is ignored, because nothing is prepared ahead here.
void SWEngineBase::setReference(const char* ref, int32_t refLen, int32_t, const Parameters& param, int32_t strategy)
{
    ref_ = ref;
    refLen_ = refLen;
    param_ = &param;
    strategy_ = strategy;
}

// Runs the complete alignment again for each alternate, with the stored arguments; the split hint
// is ignored.
void SWEngineBase::align(const char* alt, int32_t altLen, SWAlignmentResult& result, int32_t)
{
    align(result, ref_, refLen_, alt, altLen, *param_, strategy_);
}

} // namespace SMITHWATERMAN
