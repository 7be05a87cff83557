#pragma once

// Helpers the edit counters and the repeat statistics share: the fragment
// limits of a read of an inward pair, the reference read that tells a short
// contig end from a failed read, and the strict option numbers.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/ref/FAHandle.h"

namespace demo {

// Where a read's fragment ends: a read of a pair facing its mate on the
// other strand stops at the fragment's far end (forward) or starts at the
// mate (reverse), so adapter read-through past it is not taken for edits.
struct FragmentLimits {
    bool limited = false;        // template length set, paired, both mapped, opposite strands
    bool hasStart = false;       // reverse read: fragment start known
    bool hasEnd = false;         // forward read: fragment end known
    int64_t start = 0;
    int64_t end = 0;
};

inline FragmentLimits fragmentLimits(const Read& r)
{
    FragmentLimits f;
    const uint16_t fl = r.flag;
    if (r.isize == 0 || !(fl & 0x1) || (fl & 0x4) || (fl & 0x8)) return f;
    if (!(fl & 0x10) == !(fl & 0x20)) return f;
    f.limited = true;
    const int64_t tlen = r.isize;
    if (!(fl & 0x10)) {
        if (int64_t(r.mpos) + tlen >= int64_t(r.pos)) {
            f.hasEnd = true;
            f.end = int64_t(r.pos) + (tlen < 0 ? -tlen : tlen);
        }
    } else if (int64_t(r.end) > int64_t(r.mpos) + 1) {
        f.hasStart = true;
        f.start = r.mpos;
    }
    return f;
}

// Reads [start, end) of the contig into buf (resized to fit) and returns the
// bases read: fewer at the contig's end, 0 past it. A contig the reference
// lacks is an error naming the contig and range, never an empty window.
inline int readReference(FAHandle& ref, const std::string& algo, const char* contig, uint32_t start, uint32_t end,
                         std::vector<char>& buf)
{
    if (end <= start) return 0;
    buf.resize(end - start);
    const int n = ref.read(contig, start, end, buf.data());
    if (n < 0)
        throw RuntimeError(algo + ": Failed to read reference bases of " + contig + ":" + std::to_string(start + 1) +
                           "-" + std::to_string(end) + " from " + ref.path());
    return n;
}

// A quality option: the whole text, 0 to 255.
inline int parseQualOption(const std::string& algo, const char* option, const char* text)
{
    int v = 0;
    if (!parseIntStrict(text, 0, 255, v)) throw InvalidArgument(algo + ": invalid " + option + " " + text);
    return v;
}

} // namespace demo
