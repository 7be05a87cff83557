#pragma once

// Keeps, drops or marks as duplicates the reads named in lists given inline
// or in files (text files of names, or ".db" name databases).
//
// Parameters: groups separated by ';', each of key=value items separated
// by ',': include=BOOL or exclude=BOOL (which list the group's names join;
// include by default), read_name=N1|N2..., read_name_file=F1|F2...,
// mark_dup (mark excluded reads with 0x400 instead of dropping them).

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/filters/StringSet.h"
#include "readdata/reads/ReadFilter.h"

class ReadNameFilter : public ReadFilter {
public:
    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    // Shared with the clones, read only once parsing is done.
    std::vector<std::shared_ptr<StringSetBase>> include_sets;
    std::vector<std::shared_ptr<StringSetBase>> exclude_sets;
    int32_t mark_flags = 0;
};
