#pragma once

// Mate information from binary score-info files loaded whole: one record
// per read, filed under the read's own contig and start (unlike the text
// score file, which files a line under the mate's position). Loaded once,
// then only read, by any number of engines at once.
//
// Record, in the machine's byte order: contig (int32), start (int32), the
// five ScoreInfo fields (int32 each), the name length L (int32, 0..256) and
// L bytes of name without terminator.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/DedupScore.h"

class MateInfoByMap : public MateInfoBase {
public:
    static constexpr int32_t kMaxNameLength = 256;

    explicit MateInfoByMap(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    MateInfoByMap(const MateInfoByMap&) = delete;
    MateInfoByMap& operator=(const MateInfoByMap&) = delete;

    // Reads every file, in order, and prints a count line on standard error.
    // InvalidArgument for a file that cannot be opened; RuntimeError, naming
    // the file and the record, for a name length outside 0..256. A file that
    // ends inside a record keeps the records before it.
    void load();
    const ScoreInfo* lookup(const Read& read) const override;
    size_t size() const { return count_; }

private:
    struct Entry {
        uint32_t position;
        int32_t key;
        const char* name;
        ScoreInfo info;
    };
    static bool less(const Entry& a, const Entry& b);

    std::vector<std::string> paths_;
    MateInfoByVcf::NameBlocks names_;
    std::map<int32_t, std::vector<Entry>> byContig_; // sorted, no repeats
    size_t count_ = 0;
};
