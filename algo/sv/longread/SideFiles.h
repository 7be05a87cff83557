#pragma once

// The collect stage's side files: the signature file (text, read back by
// the cluster stage), the alignment file (text, for people) and the
// coverage file (binary, little-endian). Text files: tab-separated fields,
// one record per line ended by a line feed, 0-based positions.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/longread/Signatures.h"
#include "base/StringUtil.h"
#include "readdata/ref/Contig.h"

// Average read length, parsed-read count and the depth bins per contig.
struct CoverageData {
    uint64_t avgReadLen = 0;
    uint64_t parsedReads = 0;
    std::vector<std::vector<uint64_t>> bins;
};

// Bins of a contig of length L: floor((L + 2 * binSize) / binSize).
inline size_t coverageBinCount(uint32_t length, int32_t binSize)
{
    return size_t((uint64_t(length) + 2 * uint64_t(binSize)) / uint64_t(binSize));
}

// Line writers; write errors are left in the stream for its close to report.
void writeSignatureLines(FILE* out, const std::deque<SvEdgeSignature>& sigs, const std::vector<Contig>& contigs);
// index: each record's number within its run of equal names.
void writeAlignmentLines(FILE* out, const std::deque<ReadAlignment>& reads);
void writeCoverageBytes(FILE* out, const CoverageData& cov);

// Reads a coverage file into cov after checking it against the reference
// contigs: the same contig count and each contig's bin count. Throws
// InvalidArgument naming the file when it cannot be opened, does not match
// or is truncated; nothing is sized from a number before it is checked.
void readCoverageFile(const std::string& algoName, const std::string& path, const std::vector<Contig>& contigs,
                      int32_t binSize, CoverageData& cov);

// Cuts text in place at every sep; out gets the start of each field, empty
// fields and the last one included.
void splitFields(char* text, char sep, std::vector<char*>& out);

// Fields 0-7 of a signature or candidate line into the first eight members
// of rec. False, after a message on standard error, for an unknown contig
// or a number that is not a whole integer.
template <class Record>
bool parseEdgeFields(const std::map<std::string, int>& nameMap, const std::vector<char*>& fields, Record& rec,
                     int lineNo)
{
    if (fields.size() < 8) {
        std::fprintf(stderr, "parse candidate %d failed due to column size %d\n", lineNo, int(fields.size()));
        return false;
    }
    auto contig = [&](const char* text, const char* what, int32_t& out) {
        auto it = nameMap.find(text);
        if (it == nameMap.end()) {
            std::fprintf(stderr, "Failed to parse %s %s for candidate %d\n", what, text, lineNo);
            return false;
        }
        out = it->second;
        return true;
    };
    // Positions are written "%d" whatever their type, so they read back as
    // 32-bit signed numbers.
    auto number = [&](const char* text, const char* what, auto& out) {
        if (parseIntStrict(text, INT32_MIN, INT32_MAX, out)) return true;
        std::fprintf(stderr, "Failed to parse %s %s for candidate %d\n", what, text, lineNo);
        return false;
    };
    if (!contig(fields[0], "tid0", rec.contig0) || !number(fields[1], "pos0", rec.pos0)) return false;
    rec.neg0 = std::strcmp(fields[2], "+") == 0;
    if (!contig(fields[3], "tid1", rec.contig1) || !number(fields[4], "pos1", rec.pos1)) return false;
    rec.neg1 = std::strcmp(fields[5], "+") == 0;
    if (!number(fields[6], "len", rec.len)) return false;
    rec.split = std::strcmp(fields[7], "S") == 0;
    return true;
}

// One signature line of length len (its line feed included), numbered from
// 0. False, after a message, for a line to skip. The signature's name
// points into line: the caller copies it to storage of its own.
bool parseSignature(const std::map<std::string, int>& nameMap, char* line, size_t len, SvEdgeSignature& sig,
                    int lineNo);
