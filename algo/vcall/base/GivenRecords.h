#pragma once

// The records of a caller's `--given` file that it leaves out, checked and
// counted in one place for every caller that takes one. Each engine checks
// and notes what its shard meets (GivenRecordCheck); the caller takes the
// shards' notes in shard order, names the first few records and ends the run
// with the count (GivenRecordTally). A record that two shards see (one that
// reaches over their edge) counts and is named once, so the lines do not
// depend on the thread count.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/core/Shard.h"
#include "readdata/vcf/VCFCache.h"

class FAHandle;

// What one shard met among the given records.
struct GivenRecordNotes {
    struct Record {
        uint32_t pos = 0;  // 0-based POS
        uint64_t key = 0;  // hash of the whole REF and ALT texts
        std::string ref;   // REF as shown (a long one is cut)
        char base = 0;     // the reference base where REF differs
        uint32_t at = 0;   // its 0-based position
    };
    std::vector<Record> mismatched; // REF not the reference's bases
    std::vector<Record> repeated;   // a site that an earlier record gave already
    bool used = false;              // some record was taken

    void clear();
};

// One engine's check of given records against the reference of its shard.
class GivenRecordCheck {
public:
    // At each shard: the reference and contig of bases outside a window.
    void begin(FAHandle* reference, const char* contig);

    // False, noted, for a record whose REF disagrees with the reference: its
    // ALTs are no alleles of this reference. bases hold the reference over
    // [start, start + len), the engine's window; bases of REF outside it are
    // read from the reference. An N of REF agrees with any base; a symbolic
    // REF has no bases to compare.
    bool refAgrees(const VCFCache::Event& ev, const char* bases, uint32_t start, size_t len);
    // A record whose site already took the alleles of an earlier one.
    void noteRepeated(const VCFCache::Event& ev);
    void noteUsed() { notes_.used = true; }

    // The shard's notes; the check starts empty again.
    GivenRecordNotes take();

private:
    FAHandle* reference_ = nullptr;
    const char* contig_ = nullptr;
    std::vector<char> outside_; // REF's span read from the reference
    GivenRecordNotes notes_;
};

// A caller's count over the run.
class GivenRecordTally {
public:
    // Records named one by one; the closing count covers the rest.
    static constexpr uint64_t kNamed = 5;

    // One shard's notes, in shard order: names the first records skipped
    // for their REF on standard error.
    void take(const Shard& shard, GivenRecordNotes& notes, const std::string& algo, const std::string& path);
    // The closing lines: the count of records skipped and of records left
    // out for an earlier one at their site, with the command that cleans
    // the file; and that none was usable, when none was.
    void report(const std::string& algo, const std::string& path, const std::string& referencePath) const;

    uint64_t mismatched() const { return mismatched_; }
    uint64_t repeated() const { return repeated_; }
    bool used() const { return used_; }

private:
    std::string contig_;
    // The contig's records counted so far, near the shards still to come.
    std::set<std::pair<uint32_t, uint64_t>> seenMismatched_, seenRepeated_;
    uint64_t mismatched_ = 0, repeated_ = 0;
    std::string firstRepeat_; // contig:POS of the first repeated record
    bool used_ = false;
};
