#pragma once

// Read families for consensus: the sorted signatures of one marking step
// cut into groups of equal signatures, pair families and single-read
// families, each named by a checksum of its coordinates.

#include <string>
#include <vector>

#include "algo/dedup/DuplicateSets.h"
#include "algo/umi/group/ReadCluster.h"

// Eight lowercase hex digits of the CRC-32 of the signature's library, 5'
// positions (little-endian), orientation and strand, lowest nibble first.
std::string familyName(const PairSignature& sig);
std::string familyName(const ReadSignature& sig);

// Turns a pair family whose pairs lack one end into single-read families
// appended to singles: the left reads at g's left 5' when pairs lack their
// right read, the right reads at g's right 5' when they lack their left
// one; a family with both kinds becomes two single families, so no family
// holds an empty slot. Each new family takes the next key. Otherwise names
// the pair family and sets its span, and returns false.
bool reclassify_pc(PairedReadCluster& family, std::vector<SingleReadCluster>& singles, const PairSignature& g,
                   int32_t& nextKey);

// Groups sorted signatures into families; keys count up from 0 over both
// outputs in the order the families close. The outputs are appended to.
void buildReadFamilies(const std::vector<PairSignature>& pairs, const std::vector<ReadSignature>& singles,
                       std::vector<PairedReadCluster>& pairedOut, std::vector<SingleReadCluster>& singleOut);
