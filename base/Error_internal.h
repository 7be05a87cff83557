#pragma once

// The error-format table behind format_message, errorFormat and
// printErrorFormats. Separate from the process-wide instance so that tables
// with coded overrides can be built and checked.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/CStrMap.h"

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
