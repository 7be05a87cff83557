#pragma once

// The last step of an Ostrel run: the small-variant VCF and the passing SV
// calls interleaved by reference position into the output, optionally
// dropping small variants in and near SV calls, with an index built as the
// lines are written; then the intermediate files go.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/ref/Contig.h"

class FAHandle;
class VCFWriter;

namespace ostrel {

// One VCF data line.
struct MergeRecord {
    std::string line;       // as read, line end included
    int32_t contig = -1;    // index in the reference's contig order
    int64_t start = 0;      // POS - 1
    int64_t end = 0;        // exclusive: END= of INFO, else start + len(REF)
    int64_t maskStart = 0;  // masked interval (SV records only)
    int64_t maskEnd = 0;
};

// Fills rec from line (where names the file and line for messages). With
// an extension other than -1 also the masked interval. True when FILTER is
// "." or "PASS". Throws RuntimeError for a line without eight columns, a
// bad POS, or a contig the reference lacks.
bool parseMergeRecord(MergeRecord& rec, std::string_view line, const std::map<std::string, int>& contigMap,
                      int32_t extension, const std::string& where);

// The masked interval of a record with the given INFO column: END= moves
// the end; IMPRECISE widens by CIPOS's first and CIEND's second number
// (floored at 0); then the extension on both sides (start floored at 0).
std::pair<int64_t, int64_t> svMaskInterval(int64_t start, int64_t end, std::string_view info, int32_t extension);

// Writes one line, starting its contig's index data when the contig changes.
void writeMergedRecord(const MergeRecord& rec, VCFWriter& writer, int32_t& currentContig,
                       const std::vector<Contig>& contigs);

// Removes path and the index files that may sit beside it. Every listed
// file is tried; an absent one is fine, any other failure a warning.
void removeWithIndex(const std::string& path);

struct MergeInputs {
    std::string name;         // the algo's name, for messages and the writer's label
    std::string prePath;      // the small-variant VCF
    std::string svVcfPath;    // the SV call VCF
    std::string output;
    int32_t maskExt = 0;
    FAHandle* reference = nullptr;
};

// The merge itself; the output appears with its index only when complete.
void mergeCallFiles(const MergeInputs& in);

} // namespace ostrel
