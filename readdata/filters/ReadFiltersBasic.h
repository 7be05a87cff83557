#pragma once

// Read filters that keep or drop a read by one property and never change
// it: mapping quality, read length, one aux tag, too few aligned bases
// between soft clips.

#include <cstdint>
#include <string>

#include "readdata/reads/ReadFilter.h"

// Keeps reads whose mapping quality lies in [min_map_qual, max_map_qual].
class MapQualFilter : public ReadFilter {
public:
    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    uint32_t min_map_qual = 0;
    uint32_t max_map_qual = 255;
};

// Keeps reads whose sequence length (soft clips included) lies in
// [min_read_len, max_read_len].
class ReadLengthFilter : public ReadFilter {
public:
    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    uint32_t min_read_len = 0;
    uint32_t max_read_len = 4294967295u;
};

// "[-|+]TAG:TYPE:VALUE": keeps reads whose tag, as SAM text, matches (an
// empty VALUE matches any value of that type); '-' keeps the others.
class ReadTagFilter : public ReadFilter {
public:
    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    std::string tag_spec; // "XY:T:value"
    bool exclude = false;

private:
    std::string text_; // scratch for the rendered tag, reused per read
};

// Drops reads with fewer than min_align_len bases between their soft clips
// when they are clipped at both ends (or at either end, without
// count_both_ends).
class OverclippingFilter : public ReadFilter {
public:
    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    int32_t min_align_len = 30;
    bool count_both_ends = true;
};
