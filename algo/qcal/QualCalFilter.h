#pragma once

// --read_filter QualCalFilter,table=FILE[,...] and the driver's --qual_cal
// FILE: recalibrates the base qualities of every read whose read group a
// loaded table covers, adding or recalibrating BI and BD and optionally
// keeping the old qualities in OQ; with use_oq=true it restores the
// qualities from OQ instead.
//
// Tables are loaded when the filter is parsed and registered in one
// process-wide registry, which maps each input read group to at most one
// table; clones share the tables, which are read-only once built.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reads/ReadFilter.h"

class BAMRead;
class ReadQualCal;
struct bam1_t;

class QualCalRegistry {
public:
    static QualCalRegistry& instance();
    // Back to the state at program start: no tables, not initialised. For
    // processes that run more than once (tests); no filter may remain.
    void reset();

    int add(std::unique_ptr<ReadQualCal> table, uint32_t flags);

    std::vector<std::unique_ptr<ReadQualCal>> tables; // null for use_oq filters
    std::vector<uint32_t> flags;                       // per table
    // Per input read group (header index): {table position, read-group
    // index in that table}, {-1, -1} when not recalibrated.
    std::vector<std::pair<int, int>> entries;
    bool initialised = false;
};

class QualCalFilter : public ReadFilter {
public:
    enum : uint32_t { kNoIndel = 1, kKeepOq = 2, kUseOq = 4, kRemoveBiBd = 8, kRemoveOq = 16 };

    QualCalFilter() = default;

    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    int32_t extraBytes(const ReadGroup* readGroup, const bam1_t* record) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    // The filter of --qual_cal: the table at path with every other
    // parameter at its default (the path is never parsed as parameters).
    static std::unique_ptr<ReadFilter> forTable(const std::string& path);

    ReadQualCal* table = nullptr; // owned by the registry
    uint32_t flags = 0;
    int slot = -1; // position in the registry, -1 when not registered

private:
    bool loadAndRegister(const std::string& path, double prior, int minQual, bool haveLevels,
                         const std::vector<int>& levels, bool roundingDown);
    // b: read's record (its own, when owner is read; else a copy).
    void rewrite(bam1_t& b, int rg, BAMRead* owner, const Read* read);
};
