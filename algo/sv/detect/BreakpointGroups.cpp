/*
 * Merges breakpoints whose reads overlap and counts read support over the resulting groups. A
 * merge looks for an offset at which the two reads agree, cuts the combined read at each junction
 * and repacks both records with the longer texts. Membership is held twice, as a group number in
 * the record and as a name and index in the group table. Support counting follows those entries
 * back into the breakpoint map, so its vectors must keep their order after merging.
 */
#include "algo/sv/detect/BreakpointGroups.h"

#include <algorithm>

namespace sv {

namespace {

// The 16-bit lengths of a record must hold the merged read.
constexpr size_t kMaxText = 65535;

bool overlapMatches(std::string_view s1, std::string_view s2, int64_t k)
{
    // With lengths 10 and 8, k = 3 compares s1[3..10) with s2[0..7), and k = -2 compares s1[0..6)
    // with s2[2..8). An empty range counts as a match, so the caller has to bound k.
    const int64_t from = std::max<int64_t>(k, 0);
    const int64_t to = std::min<int64_t>(int64_t(s1.size()), k + int64_t(s2.size()));
    for (int64_t x = from; x < to; ++x)
        if (s1[size_t(x)] != s2[size_t(x - k)]) return false;
    return true;
}

ReadOverlap cutOverlap(std::string_view s1, std::string_view s2, int64_t a, int64_t b, int64_t k)
{
    ReadOverlap r;
    r.offset = int32_t(k);
    // The left end comes from the read that starts first, the right end from the one that reaches
    // further. For lengths 10 and 8, a = 5, b = 3 and k = 3, both results spell the same 11 bases,
    // cut after 5 and after 6.
    if (k >= 0) {
        r.firstBefore = s1.substr(0, size_t(a));
        r.secondBefore = s1.substr(0, size_t(k + b));
    } else {
        r.firstBefore = s2.substr(0, size_t(a - k));
        r.secondBefore = s2.substr(0, size_t(b));
    }
    if (int64_t(s1.size()) - k < int64_t(s2.size())) {
        r.firstAfter = s2.substr(size_t(a - k));
        r.secondAfter = s2.substr(size_t(b));
    } else {
        r.firstAfter = s1.substr(size_t(a));
        r.secondAfter = s1.substr(size_t(k + b));
    }
    return r;
}

void joinGroup(PointMtStruct& p, int32_t group, std::vector<PMUGroup>& groups, const MemberEntry& entry,
               const std::string& before, const std::string& after, BaseArena& arena)
{
    if (p.side == 'L')
        packBreakpoint(p, before, after, arena);
    else
        packBreakpoint(p, after, before, arena);
    // A second entry for the same record would make groupSupport count its reads twice.
    if (p.group == group) return;
    groups[size_t(group)].members.push_back(entry);
    p.group = group;
}

} // namespace

std::optional<ReadOverlap> findReadOverlap(std::string_view s1, std::string_view s2, int32_t a, int32_t b)
{
    const int64_t n1 = int64_t(s1.size()), n2 = int64_t(s2.size());
    // For k >= 0, s2 must start before junction a, and its own junction, at k + b, must fall
    // before the last base of s1; the negative limit mirrors this. Lengths 10 and 8 with junctions
    // 5 and 3 allow k from -1 to 4.
    const int64_t posLimit = std::min(n1 - b - 1, int64_t(a));
    const int64_t negLimit = -std::min(int64_t(b), n2 - a - 1);
    auto tryAt = [&](int64_t k) {
        if (k >= 0 ? k < posLimit : k > negLimit) return overlapMatches(s1, s2, k);
        return false;
    };
    // Starts with the junctions aligned and widens the shift, so the smallest shift wins and a tie
    // goes to the positive one. The same numbers try 2, 3, 1, 4, 0 and -1.
    const int64_t k0 = int64_t(a) - b;
    if (tryAt(k0)) return cutOverlap(s1, s2, a, b, k0);
    const int64_t last = std::max(std::min(n1 - a - 1, int64_t(b)), std::min(n2 - b - 1, int64_t(a)));
    for (int64_t j = 1; j < last; ++j) {
        if (tryAt(k0 + j)) return cutOverlap(s1, s2, a, b, k0 + j);
        if (tryAt(k0 - j)) return cutOverlap(s1, s2, a, b, k0 - j);
    }
    return std::nullopt;
}

bool mergeBreakpoints(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const MemberEntry& entryA,
                      const MemberEntry& entryB, BaseArena& arena)
{
    // Tested here too, so that two grouped records are not decoded for nothing.
    if (a.group >= 0 && b.group >= 0) return false;
    const std::string tB = readText(b);
    return mergeBreakpoints(a, b, groups, entryA, entryB, arena, readText(a), tB, reverseComplement(tB));
}

bool mergeBreakpoints(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const MemberEntry& entryA,
                      const MemberEntry& entryB, BaseArena& arena, const std::string& tA, const std::string& tB,
                      const std::string& rcB)
{
    if (a.group >= 0 && b.group >= 0) return false;
    const int32_t jA = int32_t(readJunction(a)), jB = int32_t(readJunction(b));
    std::optional<ReadOverlap> r = findReadOverlap(tA, tB, jA, jB);
    if (!r) {
        // Reverse complementing moves the junction to the other end's count: 3 in a read of 8
        // becomes 5.
        r = findReadOverlap(tA, rcB, jA, int32_t(tB.size()) - jB);
        if (!r) return false;
        // The result is on A's strand. Turning it back to B's swaps the two halves as well as
        // complementing them.
        std::string before = reverseComplement(r->secondAfter);
        r->secondAfter = reverseComplement(r->secondBefore);
        r->secondBefore = std::move(before);
    }
    // Checked before anything is written, so a refused merge leaves both records and the group
    // table unchanged.
    if (r->firstBefore.size() + r->firstAfter.size() > kMaxText ||
        r->secondBefore.size() + r->secondAfter.size() > kMaxText)
        return false;

    int32_t group = a.group >= 0 ? a.group : b.group;
    if (group < 0) {
        group = int32_t(groups.size());
        groups.emplace_back();
    }
    joinGroup(a, group, groups, entryA, r->firstBefore, r->firstAfter, arena);
    joinGroup(b, group, groups, entryB, r->secondBefore, r->secondAfter, arena);
    return true;
}

int32_t groupSupport(const std::vector<PMUGroup>& groups, const BreakpointMap& breakpoints,
                     std::initializer_list<const PointMtStruct*> records)
{
    int32_t total = 0;
    std::vector<int32_t> seen;
    for (const PointMtStruct* p : records) {
        if (!p) continue;
        if (p->group < 0) {
            total += p->rct;
        } else if (std::find(seen.begin(), seen.end(), p->group) == seen.end()) {
            // An ungrouped 2 and two records of one group with 3 and 4 reads give 9, not 16. An
            // ungrouped record passed twice does count twice.
            seen.push_back(p->group);
            for (const MemberEntry& m : groups[size_t(p->group)].members) {
                const auto it = breakpoints.find(m.name);
                if (it != breakpoints.end() && m.index >= 0 && size_t(m.index) < it->second.size())
                    total += it->second[size_t(m.index)].rct;
            }
        }
    }
    return total;
}

} // namespace sv
