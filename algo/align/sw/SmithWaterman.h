#pragma once

#include "algo/align/sw/Cigar.h"

#include <cstdint>
#include <memory>
#include <string_view>

// Pairwise alignment of an alternate sequence (read, path, haplotype) against
// a reference sequence (haplotype, padded window). The CIGAR always describes
// the alternate against the reference: I consumes alternate bases only, D
// reference bases only.
namespace SMITHWATERMAN {

// Scoring; every score is added, so penalties are negative numbers. Shared
// read-only by all threads that align with it.
struct Parameters {
    int32_t match = 0;                 // diagonal step between equal letters
    int32_t mismatch = 0;              // diagonal step between different letters
    int32_t open = 0;                  // first base of a gap
    int32_t extend = 0;                // every further base of a gap
    const int32_t* w_matrix = nullptr; // optional alphabetSize^2 matrix [ref][alt], replaces match/mismatch
    const char* alphabet = nullptr;    // letters of w_matrix
    std::unique_ptr<uint8_t[]> letterIndex; // 256 entries: byte -> alphabet index
    int32_t alphabetSize = 0;          // letters + 1 (the last index collects all others)

    Parameters() = default;
    Parameters(int32_t m, int32_t mm, int32_t o, int32_t e) : match(m), mismatch(mm), open(o), extend(e) {}

    // Null forgets the alphabet. Otherwise upper- and lower-case forms of
    // letter i map to i (later letters win), every other byte to the count.
    void setAlphabet(const char* letters);
};

// Default letter table for engines that need an index without an alphabet:
// A/a 0, C/c 1, G/g 2, T/t 3, everything else 4 (the alphabet "ACGTN").
const uint8_t* defaultLetterIndex();

// How the ends of the alignment are treated.
enum OverhangStrategy : int32_t {
    ClipOverhangs = 0,         // unaligned alternate bases become S
    IndelOverhangs = 1,        // end to end; leftovers become one D or I
    LeadingIndelOverhangs = 2, // as 1 at the start, free reference end
    MatchOverhangs = 3,        // like 0, but overhangs are counted as M
    LocalAlignment = 4,        // scores floored at 0, best cell anywhere
};

struct SWAlignmentResult {
    Cigar* cigar = nullptr;       // caller's; must be empty on entry
    int32_t score = 0;            // score of the end cell
    int32_t alignmentOffset = -1; // reference position of the first non-clip element
    int32_t refEnd = -1;          // reference bases up to and including the end cell
    int32_t altEnd = -1;          // alternate bases up to and including the end cell
    uint8_t reserved = 0;
    uint8_t mark1000 = 0;         // full-matrix traceback read a remaining mark of 1000
    uint8_t mark2000 = 0;         // full-matrix traceback passed a tied or insertion cell
    uint8_t indelAmbiguous = 0;   // an indel next to an exact prefix/suffix could shift into it

    SWAlignmentResult() = default;
    explicit SWAlignmentResult(Cigar* c) : cigar(c) {}
    // Empties the CIGAR and restores the values before alignment.
    void reset();
};

// One engine per algorithm and instruction set. An engine keeps only what
// setReference stored and its work buffers; it belongs to one thread.
class SWEngine {
public:
    virtual ~SWEngine() = default;
    // A new, empty engine of the same class.
    virtual std::unique_ptr<SWEngine> clone() const = 0;
    virtual void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt,
                       int32_t altLen, const Parameters& param, int32_t strategy) = 0;
    // Stores a reference for the stored-reference align; ref and param must
    // stay alive and unchanged until the last such align.
    virtual void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const Parameters& param,
                              int32_t strategy) = 0;
    // Aligns against the stored reference; only the stitched engines read
    // splitHint (an alternate row the forward pass must reach, negative: none).
    virtual void align(const char* alt, int32_t altLen, SWAlignmentResult& result, int32_t splitHint) = 0;

    // The calling thread's engine, made on first use (named by the
    // environment variable swimpl, else chosen from the processor) and
    // deleted when the thread ends. Throws RuntimeError for an unknown name.
    static SWEngine* create();
};

// Engine by name: "orig", "base-ra", "base-ar", "sse2-ra", "sse2-ar",
// "sse4-ra", "sse4-ar", "avx2-ra", "avx2-ar", "avx512-ra", "avx512-ar".
// Throws RuntimeError naming an unknown value, or an engine the processor
// cannot run.
std::unique_ptr<SWEngine> makeEngine(std::string_view name);
// The engine name picked when swimpl is unset.
const char* defaultEngineName(bool hasSse41, bool hasAvx512bw = false, bool hasAvx2 = false);
bool cpuHasSse41();
bool cpuHasAvx2(); // with the operating system's support of the wide registers
bool cpuHasAvx512bw(); // with the operating system's support of the wide registers

// One reference, one alternate, through the calling thread's engine.
class SWPairwiseAlignment {
public:
    explicit SWPairwiseAlignment(int32_t strategy);
    void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const Parameters& param);
    SWEngine* engine() const { return engine_; }

private:
    int32_t strategy_;
    SWEngine* engine_; // the thread's engine, not owned
};

// One stored reference, many alternates (the haplotypes of a region).
class SWMultipleAlignment {
public:
    explicit SWMultipleAlignment(int32_t strategy);
    void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const Parameters& param);
    void align(const char* alt, int32_t altLen, SWAlignmentResult& result, int32_t splitHint = -1);
    SWEngine* engine() const { return engine_; }

private:
    int32_t strategy_;
    SWEngine* engine_; // the thread's engine, not owned
};

struct SWOverhangOptions {
    uint32_t strategy = ClipOverhangs;
    uint8_t fullMatrixFlags[3] = {0, 0, 0}; // any nonzero: middles go through alignFullMatrix
    uint8_t rerunIfAmbiguous = 0;           // redo ambiguous results with the engine
    uint8_t backOffPrefix = 0;              // shorten the exact prefix by the length difference
};

// The reference engine's alignment with ambiguous traceback steps reported
// in mark1000/mark2000. Only options.strategy is read.
void alignFullMatrix(const SWOverhangOptions& options, SWAlignmentResult& result, const char* ref, int32_t refLen,
                     const char* alt, int32_t altLen, const Parameters& param);

// Aligns a path against a reference window (both padded with ten N),
// settling exact prefixes and suffixes without dynamic programming.
void alignWithOverhang(const SWOverhangOptions& options, SWAlignmentResult& result, const char* ref,
                       int32_t refLen, const char* alt, int32_t altLen, const Parameters& param);

} // namespace SMITHWATERMAN
