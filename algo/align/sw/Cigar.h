#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Operation codes, in the order of the letter table "MIDNSHP=XB".
namespace CigarOperator {
enum : uint32_t { M = 0, I = 1, D = 2, N = 3, S = 4, H = 5, P = 6, EQ = 7, X = 8, B = 9 };
}

// An in-memory CIGAR: one 32-bit element per operation, length in bits 4..31
// and the operation code in bits 0..3 (the BAM layout). The element array is
// the vector itself, so callers append, reverse and clear it directly.
class Cigar : public std::vector<uint32_t> {
public:
    static constexpr uint32_t kMaxLength = (1u << 28) - 1;
    static constexpr const char* kLetters = "MIDNSHP=XB";

    Cigar() = default;
    // Parses text such as "10M2I5M"; malformed text gives an empty Cigar.
    explicit Cigar(std::string_view text);

    std::string toString() const;

    static uint32_t getOp(uint32_t element) { return element & 0xf; }
    static uint32_t getLength(uint32_t element) { return element >> 4; }
    // Throws InvalidArgument for lengths that do not fit in 28 bits.
    static uint32_t makeElement(uint32_t op, uint64_t length);

    static bool consumesRead(uint32_t op) { return (0x3C1A7u >> (2 * op)) & 1; }
    static bool consumesReference(uint32_t op) { return (0x3C1A7u >> (2 * op + 1)) & 1; }

    uint64_t getReadLength() const;
    uint64_t getReferenceLength() const;

    // Appends length bases of op, merging with an equal last element; a
    // length of 0 appends nothing. Throws when the merged length overflows.
    void append(uint32_t op, uint64_t length);
    // The same at the front.
    void prepend(uint32_t op, uint64_t length);
};
