#pragma once

// Splitting spliced reads into one record per exon segment, and trimming
// read ends that reach a few bases into a known intron with letters that
// do not match it. Everything here belongs to one engine and its window.
//
// Coordinates are 0-based contig positions. Extended coordinates extend an
// alignment by its soft clips.

#include <cstdint>
#include <cstddef>
#include <deque>
#include <set>
#include <utility>

class BAMRead;
class Read;

// One read or piece under consideration.
struct ReadSpan {
    Read* read = nullptr;
    int32_t clippedStart = 0; // position - leading soft clip (may be negative)
    int32_t clippedEnd = 0;   // alignment end + trailing soft clip
    int32_t trimStart = 0;    // first extended coordinate kept
    int32_t trimEnd = 0;      // extended coordinate after the last kept
    int32_t owned = 0;        // 1: read made here, deleted by whoever drops it
    int32_t readLength = 0;
};

// A span over read with its bounds computed.
ReadSpan makeSpan(Read* read, int32_t owned);
// Cuts the span's read to its trim range; a new read replaces the old (which
// is deleted when owned) and the bounds are recomputed from it.
void refreshSpan(ReadSpan& span);
// The read restricted to CIGAR operations [firstOp, endOp), with hard clips
// for what was cut; a new read (the caller owns it).
BAMRead* makeJunctionPiece(Read* read, int firstOp, int endOp);
// The span's read cut to its trim range, or the read itself when nothing
// is cut.
Read* trimSpanRead(ReadSpan& span);

// (first intron position, first position after the intron)
using Junction = std::pair<int32_t, int32_t>;

class JunctionTracker {
public:
    ~JunctionTracker();

    // Checks the span against the known junctions it overlaps, then keeps it.
    void addSpan(ReadSpan span);
    // Checks a junction not seen before in this window against every span
    // held, then records it.
    void addJunction(Junction junction);
    // Trims the span back to the junction when it reaches into the intron
    // by a short overhang whose letters do not fit the intron.
    void checkOverhang(Junction junction, ReadSpan& span);
    // Forgets the junctions and deletes the owned reads of the held spans.
    void clear();
    // Moves the held spans to the end of out, in order.
    void takeSpans(std::deque<ReadSpan>& out);

    size_t spanCount() const { return spans.size(); }
    size_t junctionCount() const { return junctions.size(); }

    int32_t overhangMaxBases = 40;
    int32_t overhangMaxMismatches = 1;
    const char* ref = nullptr; // the window's reference letters, not owned
    int32_t refStart = 0;
    int32_t refEnd = 0;

private:
    std::set<Junction> junctions;
    std::deque<ReadSpan> spans;
};

// The read's pieces between its N operations that overlap [lo, hi), or the
// read itself when it has none; added to the tracker when one is given, else
// appended to out. Returns the size of out.
int splitReadAtJunctions(BAMRead* read, std::deque<ReadSpan>& out, int lo, int hi, JunctionTracker* tracker);
