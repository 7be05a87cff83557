#pragma once

// The error-format table behind format_message, errorFormat and
// printErrorFormats. Separate from the process-wide instance so that tables
// with coded overrides can be built and checked.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

// h = h * 131 + c over the bytes taken as signed 8-bit values.
struct CStrHash {
    size_t operator()(const char* s) const noexcept
    {
        uint64_t h = 0;
        for (; *s; ++s) h = h * 131 + uint64_t(int64_t(static_cast<signed char>(*s)));
        return size_t(h);
    }
};

struct CStrEqual {
    bool operator()(const char* a, const char* b) const noexcept { return std::strcmp(a, b) == 0; }
};

// Maps keyed by C-string content; they hold pointers only (program constants).
template <class V>
using CStrMap = std::unordered_map<const char*, V, CStrHash, CStrEqual>;

// The entry of key in map, or null.
template <class Map>
auto* cstrSetFind(Map& map, const char* key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

class ErrorFormatTable {
public:
    // overrides: null-terminated list of "<code>) <format>" texts; the whole
    // entry replaces the format it names. Entries without ")" are skipped.
    ErrorFormatTable(const std::vector<const char*>& registry, const char* const* overrides);

    // Counts one more use site of fmt.
    void addUse(const char* fmt);

    // The override text of fmt, or null.
    const char* overrideFor(const char* fmt) const;

    // The message of fmt and its arguments in buf (size bytes); see format_message.
    const char* format(char* buf, size_t size, const char* fmt, va_list ap) const;

    // The effective format of fmt, in buf when it needs the prefix.
    const char* effective(char* buf, size_t size, const char* fmt) const;

    // The listing: coded groups, then uncoded texts to out, each followed on
    // err by up to top_n nearest override formats ("???\t...").
    void print(FILE* out, FILE* err, int top_n) const;

    // Up to n override formats nearest to text by edit distance, nearest first.
    std::vector<const char*> nearest(const char* text, int n) const;

    size_t distinctFormats() const { return use_counts_.size(); }

private:
    CStrMap<uint32_t> use_counts_;
    CStrMap<const char*> overrides_;
};

// Levenshtein distance over bytes, unit costs.
uint64_t editDistance(const char* a, const char* b);

// The code of an override text: the number at its first decimal digit, -1 when none.
int overrideCode(const char* text);
