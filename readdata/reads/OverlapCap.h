#pragma once

// Finding overlapping mates among read clips and recording the overlap and
// quality caps in the clips.

#include <cstdint>
#include <deque>
#include <vector>

#include "readdata/reads/ReadClip.h"

// collectReadOverlaps, then mate indices by name (-1 without a mate).
void adjustOverlapRecords(uint32_t a, uint32_t b, const std::vector<Read*>& reads, std::vector<ReadClip>& clips,
                          std::vector<int>& mates);
// Pairs clips of the same name whose mate starts before the clip's end.
void adjustOverlappingMates(std::vector<ReadClip>& clips, uint8_t agreeCap, uint8_t disagreeCap, uint8_t indelCap);
// Also pairs clips with mates that have no clip of their own; the mate
// records go to mates, whose elements must stay where they are while the
// clips are used (a deque never moves them).
void adjustClipSets(std::vector<ReadClip>& clips, const std::vector<Read*>& reads, std::deque<ReadClip>& mates,
                    uint8_t agreeCap, uint8_t disagreeCap, uint8_t indelCap);

bool markMateOverlap(ReadClip& a, ReadClip& b, uint8_t agreeCap, uint8_t disagreeCap, uint8_t indelCap);
bool markMateReadOverlap(ReadClip& a, ReadClip& mate, uint8_t agreeCap, uint8_t disagreeCap, uint8_t indelCap);
