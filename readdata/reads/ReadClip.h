#pragma once

// The part of a read that matters for a region: a query range, the
// reference range it covers and, when the mate covers the same bases, the
// mate's clip and the extent of the overlap, whose qualities are then capped
// so that one fragment does not count twice as independent evidence.

#include <cstdint>
#include <deque>
#include <vector>

class Read;

struct ReadClip {
    Read* read = nullptr;   // not owned
    int32_t qstart = 0;     // query offsets [qstart, qend)
    int32_t qend = 0;
    uint32_t rstart = 0;    // reference range covered
    uint32_t rend = 0;
    ReadClip* mate = nullptr; // clip of the overlapping mate
    int32_t overlapOffset = 0; // first overlapping base, relative to qstart
    int32_t overlapLength = 0;
    uint32_t alnStart = 0;  // alignment as the builder saw it (maybe shifted)
    uint32_t alnEnd = 0;
    uint8_t agreeCap = 20;    // cap of overlapping bases equal to the mate's
    uint8_t disagreeCap = 0;  // cap of overlapping bases differing from it
    uint8_t indelCap = 255;   // phred cap of BI/BD of overlapping bases

    int32_t queryLength() const { return qend - qstart; }

    // Qualities from qstart: a pointer into the read without a mate, else
    // buf (qend - qstart bytes) with the overlap capped.
    static const char* getQuals(char* buf, const ReadClip& clip);
    // Quality of query offset p of the read, capped inside the overlap.
    static uint8_t getQual(const ReadClip& clip, int32_t p);
    // BI / BD characters (phred + 33) from qstart; "N"s when the read has
    // none; overlap capped at indelCap + 33 unless indelCap is above 221.
    static const char* getBI(char* buf, const ReadClip& clip);
    static const char* getBD(char* buf, const ReadClip& clip);
};

// Sort order of clip vectors: reference start, forward read first, name,
// flag, mapq, mate contig, mate position, template length.
bool clipLess(const ReadClip& a, const ReadClip& b);

// Option bits of trimClipRead.
enum : int {
    CLIP_NO_SOFT = 1,          // leave soft clips out
    CLIP_SOFT_INWARD_ONLY = 2, // soft clips only for inward pairs, cut at the fragment ends
    CLIP_NO_SHIFT = 4,         // never shift a read whose good bases lie in its leading soft clip
};

// The query range of [a, b) without quality trimming; a window starting
// before the read includes its leading soft clip.
bool overlapWindow(Read* read, uint32_t a, uint32_t b, ReadClip& clip);
// The query range of [a, b) restricted to bases of quality >= minQual.
bool trimClipRead(Read* read, uint32_t a, uint32_t b, int minQual, ReadClip& clip, int options);
// Good bases (quality > threshold) around the focus, reference range widened
// by the margin.
bool clipRead(Read* read, uint32_t a, uint32_t b, uint32_t focus, int32_t margin, int threshold, ReadClip& clip);

void clipReads(uint32_t a, uint32_t b, int minQual, const std::vector<Read*>& reads, std::vector<ReadClip>& clips,
               int options);
void collectReadOverlaps(uint32_t a, uint32_t b, const std::vector<Read*>& reads, std::vector<ReadClip>& clips);
