#pragma once

// The cluster stage's records: a candidate (one event supported by the
// signatures of several reads), the call stage's called candidate, and the
// candidate file that carries candidates from one stage to the next.

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/longread/Signatures.h"
#include "readdata/ref/Contig.h"

// A supporting read's own view of the event: its signature's pos0, pos1,
// len and net length.
using ReadEvidence = std::array<int32_t, 4>;

struct SVCandidate {
    int32_t contig0 = 0;
    uint32_t pos0 = 0;
    bool neg0 = false;
    int32_t contig1 = 0;
    uint32_t pos1 = 0;
    bool neg1 = false;
    int32_t len = 0;    // inserted bases; net length of an insertion; 0 for a deletion; segment length
    bool split = false; // built from split signatures ('S'), else from segments ('R')
    int32_t support = 1;
    uint32_t min0 = 0, min1 = 0, max0 = 0, max1 = 0; // spread of each breakend's positions
    uint64_t cov_near0 = 0, cov_near1 = 0, cov_far0 = 0, cov_far1 = 0, cov_mid = 0;
    double sd_pos0 = 0, sd_pos1 = 0, sd_len = 0;
    int32_t filter = 0; // bits: 1 high depth, 2 low depth, 4 low support
    std::map<std::string, ReadEvidence> reads;
};

enum : int32_t {
    kFilterHighDepth = 1,
    kFilterLowDepth = 2,
    kFilterLowSupport = 4,
};

// A candidate as the call stage calls it: the candidate, then the calling
// results.
struct SVCalledCandidate : SVCandidate {
    std::vector<std::string> consensuses;
    std::vector<int32_t> allele_support; // allele depths, reference first
    std::vector<std::vector<int32_t>> hapGroups;
    int32_t nHaps = 0;
    std::string callName;
    int32_t flags = 0; // bits 1, 2, 4, 8, 16 set by the calling routines
    int32_t cid = -1;
    int32_t rid = -1;

    SVCalledCandidate() = default;
    SVCalledCandidate(const SVCandidate& c) : SVCandidate(c) {}
};

enum class SvShape { Other, Insertion, Deletion };

// Shape and net length of a split record (signature or candidate) on one
// contig with opposite orientations; a segment has no shape (Other, net 0).
template <class Record>
SvShape shapeOf(const Record& r, int32_t maxSvSize, int32_t* net = nullptr)
{
    int32_t n = 0;
    SvShape shape = SvShape::Other;
    if (r.split) {
        if (r.contig0 == r.contig1 && r.neg0 != r.neg1) {
            const int32_t d = int32_t(uint32_t(r.pos1) - uint32_t(r.pos0));
            if (r.len > d) {
                shape = SvShape::Insertion;
                n = r.len - d;
            } else if (d < maxSvSize) {
                shape = SvShape::Deletion;
                n = d - r.len;
            } else {
                n = maxSvSize;
            }
        }
    }
    if (net) *net = n;
    return shape;
}

// Candidate order: contig0, pos0, neg0 (true first), contig1, pos1, neg1,
// len, split (false first).
bool candidateLess(const SVCandidate& a, const SVCandidate& b);

// One candidate line without its line feed. Read names holding ',' or '%'
// have them written "%2C" and "%25".
void printCandidate(const SVCandidate& c, FILE* out, const std::vector<Contig>& contigs);
std::string candidateLine(const SVCandidate& c, const std::vector<Contig>& contigs);

// Parses one candidate line of length len (its line feed included),
// numbered from 0. A bad line writes its message to standard error and
// throws RuntimeError "<algo>: candidate file <path> line <n>: <reason>"
// with n counted from 1. The line is cut in place.
void parseCandidate(const std::map<std::string, int>& nameMap, char* line, size_t len, SVCandidate& c, int lineNo,
                    const std::string& algoName, const std::string& path);

// Writes the queue to path, one line each, through a temporary name:
// either the whole file appears or the old one stays. Throws RuntimeError.
void saveCandidates(const std::string& algoName, const std::string& path, const std::deque<SVCandidate>& queue,
                    const std::vector<Contig>& contigs);
// Replaces queue by the file's candidates.
void loadCandidates(const std::string& algoName, const std::string& path, const std::map<std::string, int>& nameMap,
                    std::deque<SVCandidate>& queue);

// Replaces queue by the file's signatures; rejected lines are reported and
// skipped. Names are stored once each in names.
void loadSignatures(const std::string& algoName, const std::string& path, const std::map<std::string, int>& nameMap,
                    std::deque<SvEdgeSignature>& queue, std::deque<std::string>& names);
