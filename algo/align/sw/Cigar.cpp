/*
 * Turns CIGAR text into packed 32-bit elements and back, sums the bases they span, and grows the
 * array at either end. Parsing and the two growing methods merge a run into an equal neighbour.
 * Bad text yields an empty object, whereas an oversized length passed to the growing methods
 * throws.
 */
#include "algo/align/sw/Cigar.h"

#include "base/Error.h"

#include <cstring>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

Cigar::Cigar(std::string_view text)
{
    // Each pass reads one count and one letter. A blank after the last letter starts another pass
    // that finds no digits, so "10M " ends up empty.
    size_t pos = 0;
    const size_t end = text.size();
    while (pos < end) {
        // Count with strtol's leniency: leading blanks and a sign.
        while (pos < end && isBlank(text[pos])) ++pos;
        bool negative = false;
        if (pos < end && (text[pos] == '+' || text[pos] == '-')) {
            negative = text[pos] == '-';
            ++pos;
        }
        uint64_t count = 0;
        size_t digits = 0;
        while (pos < end && text[pos] >= '0' && text[pos] <= '9') {
            // Saturate: anything past 2^28 is refused below anyway.
            if (count <= kMaxLength) count = count * 10 + uint64_t(text[pos] - '0');
            ++pos;
            ++digits;
        }
        // Lengths above 28 bits would spill into the operation bits.
        if (digits == 0 || negative || count < 1 || count > kMaxLength || pos >= end) {
            // Elements parsed so far are dropped too, so callers never see a partial alignment.
            clear();
            return;
        }
        const char* letter = std::strchr(kLetters, text[pos]);
        // strchr also matches the terminator, so a NUL byte would otherwise pass as operation 10.
        if (text[pos] == '\0' || letter == nullptr) {
            clear();
            return;
        }
        const uint32_t op = uint32_t(letter - kLetters);
        if (!empty() && getOp(back()) == op) {
            const uint64_t merged = uint64_t(getLength(back())) + count;
            if (merged > kMaxLength) {
                clear();
                return;
            }
            // "3M4M" becomes one element, 7 << 4 | 0 = 112.
            back() = uint32_t(merged << 4) | op;
        } else {
            push_back(uint32_t(count << 4) | op);
        }
        ++pos;
    }
}

std::string Cigar::toString() const
{
    std::string out;
    out.reserve(size() * 4);
    for (uint32_t e : *this) {
        out += std::to_string(getLength(e));
        // Codes 10 to 15 fit the four bits but have no letter.
        out += getOp(e) < 10 ? kLetters[getOp(e)] : '?';
    }
    return out;
}

uint32_t Cigar::makeElement(uint32_t op, uint64_t length)
{
    // Checked before the shift, since 2^28 << 4 would truncate to 0.
    if (length > kMaxLength)
        throw InvalidArgument(format_message("CIGAR operation length %llu does not fit in 28 bits",
                                             static_cast<unsigned long long>(length)));
    return uint32_t(length << 4) | (op & 0xf);
}

uint64_t Cigar::getReadLength() const
{
    // 64 bits wide because 17 maximal elements already exceed 32 bits.
    uint64_t n = 0;
    for (uint32_t e : *this)
        if (consumesRead(getOp(e))) n += getLength(e);
    return n;
}

uint64_t Cigar::getReferenceLength() const
{
    // "3S10M2D5M" gives 17 here but 18 read bases.
    uint64_t n = 0;
    for (uint32_t e : *this)
        if (consumesReference(getOp(e))) n += getLength(e);
    return n;
}

void Cigar::append(uint32_t op, uint64_t length)
{
    if (length == 0) return;
    if (!empty() && getOp(back()) == op)
        back() = makeElement(op, getLength(back()) + length);
    else
        push_back(makeElement(op, length));
}

void Cigar::prepend(uint32_t op, uint64_t length)
{
    if (length == 0) return;
    // If the merged length throws, the front element keeps its old value.
    if (!empty() && getOp(front()) == op)
        front() = makeElement(op, getLength(front()) + length);
    else
        insert(begin(), makeElement(op, length));
}
