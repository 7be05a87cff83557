#pragma once

// The exact text lines of the SV detector: symbolic SV calls, mated
// breakend pairs and insertions as VCF body lines, and FASTQ entries of the
// sequences sent to the external mapper. Also the in-place field splitter
// of the mapper's SAM lines.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"

namespace sv {

// A stdio stream (not owned) and the name to report it by. Every write is
// checked: a failure throws RuntimeError naming the file, so a full disk
// never leaves a truncated output behind a success.
class TextSink {
public:
    TextSink(FILE* file, std::string name) : file_(file), name_(std::move(name)) {}
    void write(std::string_view text);
    // Pushes buffered lines to the file (checked).
    void flush();
    const std::string& name() const { return name_; }

private:
    [[noreturn]] void fail(int err) const;
    FILE* file_;
    std::string name_;
};

// QUAL and FILTER of a scored call: both rounded half up by truncating the
// value plus 0.5; FILTER "PASS" when QUAL reaches the threshold, else
// "q<threshold>".
struct CallQuality {
    int qual = 0;
    std::string filter;
};
CallQuality callQuality(double score, double threshold);

// Two mated breakend lines. firstKeepsRight: the sequence kept at A lies
// right of posA (a left clip), so the joined piece comes before the
// reference base; secondKeepsLeft: the sequence kept at B lies left of posB.
// insertA/insertB: bases between the breakends, each in its own line's
// orientation (empty for a blunt junction).
struct BreakendPair {
    bool firstKeepsRight = false;
    bool secondKeepsLeft = false;
    std::string insertA, insertB;
    std::string contigA, contigB;
    double score = 0, scoreThreshold = 0;
    int32_t posA = 0, posB = 0;
    char refA = 'N', refB = 'N';
    int32_t altA = 0, depthA = 0; // supporting reads and depth at A
    int32_t altB = 0, depthB = 0;
};

// One insertion from its left- and right-clipped breakpoints.
struct InsertionCall {
    std::string contig;
    int32_t pos = 0;
    char refBase = 'N';
    double score = 0, scoreThreshold = 0;
    int32_t depthL = 0, depthR = 0;     // the breakpoints' rd
    int32_t supportL = 0, supportR = 0; // the breakpoints' rct
};

// The call lines of one detection run. tumorOnly (no normal sample) ends
// every line after the first sample column; otherwise an empty normal
// column follows. One writer per run, so runs never share the setting.
class SvCallWriter {
public:
    explicit SvCallWriter(bool tumorOnly) : tumorOnly_(tumorOnly) {}
    bool tumorOnly() const { return tumorOnly_; }

    // A symbolic call (kind "DEL", "DUP", "INV", "FUS") from min(posA, posB)
    // to max(posA, posB) + 1. When otherContig is neither "=" nor contig,
    // nothing is written to out; echoOther then prints the call with both
    // contigs on standard error. counter grows by one either way.
    void writeSymbolicSV(TextSink& out, const std::string& kind, const std::string& contig, int32_t posA,
                         int32_t posB, int32_t& counter, char refBase, bool echoOther,
                         const std::string& otherContig);
    // Lines bnd_N and bnd_N+1 (N = counter), mates of each other; counter
    // grows by two.
    void writeBNDPair(TextSink& out, const BreakendPair& pair, int32_t& counter);
    // Line ins_N (N = counter); counter grows by one.
    void writeInsertion(TextSink& out, const InsertionCall& call, int32_t& counter);

private:
    bool tumorOnly_;
    std::string line_;
};

// "@name", the sequence, "+", the quality text.
void writeFastqEntry(TextSink& out, std::string_view sequence, std::string_view quality, std::string_view name);
// "<prefix>_<tag>_<index>".
std::string fastqName(std::string_view prefix, std::string_view tag, int32_t index);
// Per candidate i: "<prefix>_L_<i>" with leftSeq, then "<prefix>_R_<i>"
// with rightSeq. The quality line repeats the bases: the mapper gets no
// invented qualities.
void writeJunctionFastq(const std::vector<JunctionCandidate>& candidates, TextSink& out, std::string_view prefix);

// Cuts text in place at every separator (overwritten by a zero byte); out
// gets each field's start, empty fields and the one after the last
// separator included.
void splitFields(char* text, char separator, std::vector<char*>& out);

} // namespace sv
