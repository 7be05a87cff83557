#pragma once

// The header of all inputs read as one file: the merged contig table whose
// positions are the contig indexes (tids) of the whole run, per-input
// translation tables, the read groups and samples, and the header lines that
// outputs inherit. Built once, reconciled with the reference once by the
// driver, then read-only and shared by every walker's read cache.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "readdata/ref/Contig.h"

struct bam1_t;
class BAMHandle;
class RawReadFilter;
class ReadFileHeader;

using HeaderAttributes = std::map<std::string, std::string>;

// One read group of the merged header. The C-string members point at
// strings owned by the header (id, sample) or by `attributes` (platform,
// center, library, platformUnit), and live as long as the header.
class ReadGroup {
public:
    const char* id = nullptr;
    HeaderAttributes attributes; // every tag of the merged @RG line, ID included, PG removed
    const char* sample = nullptr;
    const char* platform = nullptr;
    const char* center = nullptr;
    const char* library = nullptr;
    const char* platformUnit = nullptr;
    int index = 0;        // position in ReadFileHeader::readGroups
    int sampleIndex = -1; // position in ReadFileHeader::samples, -1 without SM
    ReadFileHeader* header = nullptr;
};

// Changes header lines of one input while the header merges, and gives the
// matching transform of that input's records.
class ReadHeaderModifier {
public:
    virtual ~ReadHeaderModifier() = default;
    // May change the attributes of a header line of record type `type` of
    // input `inputIndex`; true when it did.
    virtual bool modify(const char* type, HeaderAttributes& attributes, int inputIndex) = 0;
    // Record transform, owned by the caller; null when none is needed.
    virtual RawReadFilter* newReadTransform() = 0;
};

class ReadFileHeader {
public:
    struct SqInfo {
        std::string firstLine;      // text of the first @SQ line of this SN
        HeaderAttributes attributes; // union of the tags; the first value of a tag stays
    };
    struct ProgramLine {
        std::string line;
        int inputIndex;
    };

    // What the merge checks. Inputs: the user's files, every rule.
    // SharedParts (shared read-group mode): part files that one run wrote
    // under the one header it built; their sort order (parts may be in tag
    // order) and their read groups were checked when the run read its
    // inputs, so a header without SO:coordinate, @HD, @RG or SM is taken as
    // it is. Contig tables are checked in both modes.
    enum class Mode { Inputs, SharedParts };

    // Merges the inputs' headers (read here when not read yet). Every
    // problem is printed first; then RuntimeError "Invalid input BAM files".
    ReadFileHeader(const std::vector<BAMHandle*>& inputs,
                   const std::vector<ReadHeaderModifier*>& modifiers = {}, Mode mode = Mode::Inputs);
    // A copy shares the strings of its source, which must outlive it.
    ReadFileHeader(const ReadFileHeader&) = default;
    ReadFileHeader& operator=(const ReadFileHeader&) = default;
    ~ReadFileHeader() = default;

    // Merged tid of a contig; -1 for null or unknown names.
    int getContigIndex(const char* name) const;
    // Merged tid of contig t of input k; -1 when there is none.
    int mergedTid(int k, int t) const;
    // The read group of a record of input k; throws RuntimeError when the
    // record has no RG tag or names an unknown read group.
    const ReadGroup* getReadGroup(const bam1_t* record, int k) const;
    // Rewrites tid and mtid of a record of input k into merged numbering.
    void remapTids(bam1_t* record, int k) const;

    // Renumbers the contigs in reference order and checks every input's
    // order against it: 0, or -1 after printing the problems.
    int checkContigs(const std::vector<Contig>& reference, bool lenient = false);
    // Renumbers the contigs into one order agreeing with every input's own
    // order (no reference); -1 when the inputs contradict each other.
    int reconcileInputOrders();

    std::vector<BAMHandle*> inputs;                      // not owned; position = input index
    std::vector<std::vector<int>> inputTidMap;           // [k][merged tid] = input tid or -1
    std::vector<std::vector<const char*>> inputContigNames; // [k][input tid] = merged name
    std::map<std::string, int> contigIndex;              // name -> merged tid
    std::vector<Contig> contigs;                         // names point at contigIndex keys
    std::map<std::string, std::string> sqChecksums;      // SN -> first M5
    std::map<std::string, SqInfo> sqInfo;
    std::map<std::string, int> readGroupIndex;           // ID -> position in readGroups
    std::vector<ReadGroup> readGroups;
    std::vector<std::string> rgLines;
    std::vector<std::string> pgLines;
    std::vector<std::string> coLines;
    std::vector<std::string> otherLines;
    std::vector<ProgramLine> programLines;               // every @PG line with its input, duplicates kept
    std::map<std::string, int> sampleIds;                // SM -> sample index
    std::vector<const char*> samples;                    // point at sampleIds keys

private:
    // Rebuilds the tables below from contigIndex and inputContigNames.
    void indexContigs();

    // Lookups that cost the same at any contig count: contigIndex by hash
    // (keys are views of its own keys) and, per input, its tids' merged
    // tids. Empty for a header assembled by hand, which is looked up in
    // contigIndex.
    std::unordered_map<std::string_view, int> byName_;
    std::vector<std::vector<int>> inputMerged_;
};

// "@" + type, then a tab and tag:value per pair.
std::string joinHeaderLine(const std::string& type,
                           const std::vector<std::pair<std::string, std::string>>& fields);
// ID first when present, then the other tags in byte order.
std::string buildHeaderLine(const std::string& type, const HeaderAttributes& attributes);

// Puts the merged contigs in reference order: 0, or -1 (contigs unchanged)
// after printing every contig that is missing or of another length. Lenient:
// missing contigs are dropped with a plain message and do not fail.
int reorderContigs(std::vector<Contig>& contigs, const std::vector<Contig>& reference, bool lenient);
