#pragma once

// CIGAR routines of consensus realignment: moving the single indel of a
// CIGAR as far left as the sequences allow, and placing a read on the
// winning consensus.

#include <cstdint>
#include <string>
#include <vector>

class AlignedRead;
struct Consensus;

// out = in with its one I or D shifted left over repeated bases; a copy of
// in when it holds any other number of indels. r is the reference window,
// s the sequence (read bases or consensus bases); refOffset and seqOffset
// are where in's first operation starts in r and s.
void leftAlignIndel(const std::vector<uint32_t>& in, const std::string& r, const std::string& s, int32_t refOffset,
                    int32_t seqOffset, std::vector<uint32_t>& out);

// Sets the read's new start and CIGAR from where it fits the consensus
// (start index i in the consensus bases; w the window start). False, with
// nothing changed, when the consensus CIGAR does not begin with M then I or
// D, or with I then M.
bool updateRead(const Consensus& c, int32_t w, AlignedRead& a, int32_t i);
