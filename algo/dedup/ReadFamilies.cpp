/*
 * Cuts sorted signatures into read families by comparing each one with its neighbour.
 * buildReadFamilies closes a family where the key changes; a pair family then goes through
 * reclassify_pc, which either completes it or turns it into single-read families. One key counter
 * runs through both kinds, and the singles made from pairs come before those made from read
 * signatures.
 */
#include "algo/dedup/ReadFamilies.h"

#include <cstring>

#include "algo/umi/group/ClusterUmi.h"

namespace {

void put32(unsigned char*& p, int32_t v)
{
    // Shifting writes the lowest byte first on any machine, so the checksums agree everywhere:
    // 0x01020304 becomes 04 03 02 01. The pointer is left behind the last byte.
    const uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(u >> (8 * i));
}

bool samePairKey(const PairSignature& a, const PairSignature& b)
{
    // mateContigOffset and mapped separate families here but do not enter familyName, so two
    // families can share a name while their keys differ.
    return a.library == b.library && a.mateContigOffset == b.mateContigOffset && a.left5 == b.left5 &&
           a.right5 == b.right5 && a.orientation == b.orientation && a.mapped == b.mapped && a.strand == b.strand;
}

bool sameReadKey(const ReadSignature& a, const ReadSignature& b)
{
    return a.library == b.library && a.fivePrime == b.fivePrime && a.reverse == b.reverse && a.mapped == b.mapped &&
           a.strand == b.strand;
}

} // namespace

std::string familyName(const PairSignature& sig)
{
    // Three 4-byte integers and two single bytes make 14; the size must match exactly, as the
    // whole buffer is checksummed.
    unsigned char buf[14];
    unsigned char* p = buf;
    put32(p, sig.library);
    put32(p, sig.left5);
    put32(p, sig.right5);
    *p++ = sig.orientation;
    *p++ = sig.strand;
    return crcLabel(buf, sizeof buf);
}

std::string familyName(const ReadSignature& sig)
{
    unsigned char buf[10];
    unsigned char* p = buf;
    put32(p, sig.library);
    put32(p, sig.fivePrime);
    *p++ = sig.reverse;
    *p++ = sig.strand;
    return crcLabel(buf, sizeof buf);
}

bool reclassify_pc(PairedReadCluster& family, std::vector<SingleReadCluster>& singles, const PairSignature& g,
                   int32_t& nextKey)
{
    size_t noLeft = 0, noRight = 0;
    for (const auto& [l, r] : family.reads) {
        noLeft += l == nullptr;
        noRight += r == nullptr;
    }
    if (noLeft == 0 && noRight == 0) {
        family.barcode = familyName(g);
        family.key = nextKey++;
        // Only this case has a bounded span, half-open: left5 = 100 and right5 = 349 give [100,
        // 350). Other families get the full range, which limits nothing.
        if (g.mateContigOffset == 0 && g.orientation == 2) {
            family.spanStart = g.left5;
            family.spanEnd = int64_t(g.right5) + 1;
        } else {
            family.spanStart = std::numeric_limits<int64_t>::min();
            family.spanEnd = std::numeric_limits<int64_t>::max();
        }
        return false;
    }
    // One single family per end that some pair lacks the other of; a
    // family lacking both kinds of end gets both, so no slot is ever empty.
    auto take = [&](bool left, int64_t position) {
        SingleReadCluster s;
        s.barcode = familyName(g);
        s.position = position;
        for (size_t i = 0; i < family.reads.size(); ++i) {
            Read* read = left ? family.reads[i].first : family.reads[i].second;
            if (!read) continue;
            s.reads.push_back(read);
            s.scores.push_back(i < family.scores.size() ? family.scores[i] : 0);
        }
        // Returning before the key is taken keeps the keys free of gaps.
        if (s.reads.empty()) return;
        s.key = nextKey++;
        singles.push_back(std::move(s));
    };
    if (noRight > 0) take(true, g.left5);
    if (noLeft > 0) take(false, g.right5);
    return true;
}

void buildReadFamilies(const std::vector<PairSignature>& pairs, const std::vector<ReadSignature>& singles,
                       std::vector<PairedReadCluster>& pairedOut, std::vector<SingleReadCluster>& singleOut)
{
    int32_t key = 0;
    PairedReadCluster family;
    auto closePair = [&](const PairSignature& g) {
        if (!reclassify_pc(family, singleOut, g, key)) pairedOut.push_back(family);
        family = PairedReadCluster();
    };
    for (size_t i = 0; i < pairs.size(); ++i) {
        // Only neighbours are compared, so the input must be sorted. A lone signature closes the
        // family before it and, one turn later, its own, so it never shares a family.
        if (i > 0 && (!samePairKey(pairs[i], pairs[i - 1]) || pairs[i].lone || pairs[i - 1].lone))
            closePair(pairs[i - 1]);
        family.reads.emplace_back(pairs[i].left, pairs[i].right);
        family.scores.push_back(pairs[i].score);
    }
    if (!family.reads.empty()) closePair(pairs.back());

    SingleReadCluster single;
    auto closeSingle = [&]() {
        single.key = key++;
        singleOut.push_back(std::move(single));
        single = SingleReadCluster();
    };
    for (size_t i = 0; i < singles.size(); ++i) {
        if (i > 0 && !sameReadKey(singles[i], singles[i - 1])) closeSingle();
        // The first read names the family; the others have the same key fields and would give the
        // same name. With no pairs, 5' positions 100, 100, 250 become key 0 with two reads and key
        // 1 with one.
        if (single.reads.empty()) {
            single.barcode = familyName(singles[i]);
            single.position = singles[i].fivePrime;
        }
        single.reads.push_back(singles[i].read);
        single.scores.push_back(singles[i].score);
    }
    if (!single.reads.empty()) closeSingle();
}
