/*
 * Tallies how well the reads of each UMI family agree, per reference site, and compares the two
 * strands of duplex families. The accumulate functions reduce each column's observations to state
 * counts and hand them to addBaseFamily or addIndelFamily, which update the site's totals and the
 * cell for the family's size and disagreement. Cells are filled only after prepareAlleleSite has
 * sized them and set the major states. Base quality sums are kept doubled, so dump halves them
 * before turning them into error rates. accumBQ works apart from the sites: it holds the first
 * strand's lists until the second strand's arrive, then updates the duplex counters.
 */
#include "algo/umi/model/UmiAlleleCount.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/umi/model/UmiSampleTable.h"

namespace UMI_MODEL {

namespace {

// 10 log10(3): an agreeing pair of mates is worth a third more than its two
// qualities.
constexpr double kPairBonus = 4.77;

// The class cell of a family of n observations split over `states` counts,
// or 0 when the family fits no class (more than maxStates distinct states,
// or none at the major state while the others disagree among themselves).
int32_t classCell(int32_t n, const int32_t* counts, int32_t states, int32_t major, int32_t maxStates)
{
    int32_t distinct = 0, largest = 0;
    for (int32_t s = 0; s < states; ++s) {
        distinct += counts[s] != 0;
        largest = std::max(largest, counts[s]);
    }
    if (distinct > maxStates || n > kMaxFamilyClass) return 0;
    // With major state 0, counts 4,1,0,0 go to the cell for 5 observations with 1 disagreeing.
    // Counts 0,5,0,0 go to 5 with 5 disagreeing, a cell kept for families that agree on another
    // state. Counts 0,4,1,0 fit no class.
    const int32_t r = counts[major];
    if (r >= 1) return familyCell(n, n - r);
    if (largest == n) return familyCell(n, n);
    return 0;
}

void accumulate(LocusAlleleCount& table, int32_t tid, int32_t n, const int64_t* colToRef, const ColumnLists& lists,
                bool bases, int32_t width)
{
    const int32_t columns = std::min<int32_t>(n, int32_t(lists.size()));
    for (int32_t j = 0; j < columns; ++j) {
        const std::vector<uint8_t>& list = lists[size_t(j)];
        // A negative colToRef entry means the column has no reference position to count at.
        if (list.empty() || colToRef[j] < 0) continue;
        AlleleCount* site = table.find(tid, uint32_t(colToRef[j]));
        // Sites the table does not hold are skipped; nothing is added to the table here.
        if (!site) continue;
        const ObsRange obs = sampleObservations({list.data(), list.data() + list.size()}, width);
        int32_t counts[5] = {0, 0, 0, 0, 0};
        int32_t c = 0;
        double q = 0;
        for (const uint8_t* p = obs.begin; p + width <= obs.end; p += width) {
            if (width == 2) {
                if (bases) {
                    if (p[0] > 3) continue;
                    // Doubling keeps half units of quality when the sum is rounded to an integer.
                    // Single observations of quality 30 and 35 give 130.
                    q += 2.0 * p[1];
                    ++counts[p[0]];
                } else {
                    ++counts[indelBin(int8_t(p[0]))];
                }
                ++c;
            } else {
                // Mates that disagree are dropped whole and do not count towards the family size
                // c, which can therefore be smaller than the number of sampled entries.
                if (p[0] != p[2]) continue;
                if (bases) {
                    if (p[0] > 3) continue;
                    // Two agreeing mates of quality 30 add 2 * (30 + 30 + 4.77) = 129.54, which
                    // rounds to 130 if they are the family's only pair.
                    q += 2.0 * (double(p[1]) + double(p[3]) + kPairBonus);
                    ++counts[p[0]];
                } else {
                    ++counts[indelBin(int8_t(p[0]))];
                }
                ++c;
            }
        }
        if (c < 1) continue;
        if (bases)
            addBaseFamily(*site, c, int32_t(std::rint(q)), counts);
        else
            addIndelFamily(*site, c, counts);
    }
}

// Majority base (most entries of non-zero quality, ties to the lower code)
// and its support: the qualities for it minus those against it.
void strandCall(const std::vector<uint8_t>& list, int32_t& majority, int32_t& support)
{
    int32_t counts[4] = {0, 0, 0, 0};
    for (size_t i = 0; i + 2 <= list.size(); i += 2)
        if (list[i + 1] != 0 && list[i] <= 3) ++counts[list[i]];
    majority = 0;
    for (int32_t b = 1; b < 4; ++b)
        if (counts[b] > counts[majority]) majority = b;
    // Qualities 30 and 30 for the majority and 20 against give a support of 40. Without a usable
    // entry the majority is 0 and the support 0, which the caller's threshold rejects.
    support = 0;
    for (size_t i = 0; i + 2 <= list.size(); i += 2)
        if (list[i + 1] != 0 && list[i] <= 3) support += list[i] == majority ? list[i + 1] : -int32_t(list[i + 1]);
}

// The one observation byte every entry of the list shows, or false.
bool singleValue(const std::vector<uint8_t>& list, uint8_t& value)
{
    if (list.size() < 2) return false;
    value = list[0];
    for (size_t i = 0; i + 2 <= list.size(); i += 2)
        if (list[i] != value) return false;
    return true;
}

// Needs at least 3 entries, which accumBQ ensures. Three entries use slot 5, ten use slot 12, and
// 18 or more share slot 20; the slots below 5 hold the event counters.
int32_t sizeSlot(size_t entries) { return 5 + std::min<int32_t>(int32_t(entries) - 3, 15); }

} // namespace

void DepthCount::reset()
{
    std::fill_n(base, std::clamp(baseSize, 0, 4), 0);
    std::fill_n(indel, std::clamp(indelSize, 0, 5), 0);
}

// This object's sizes set the range for both sides; those of o are not consulted.
DepthCount& DepthCount::operator+=(const DepthCount& o)
{
    for (int32_t i = 0; i < std::clamp(baseSize, 0, 4); ++i) base[i] += o.base[i];
    for (int32_t i = 0; i < std::clamp(indelSize, 0, 5); ++i) indel[i] += o.indel[i];
    return *this;
}

// Zeroes the tallies but keeps the major states, minQual and the number of cells, so a prepared
// site can be used again without another prepareAlleleSite.
void AlleleCount::reset()
{
    std::fill_n(base.counts, 16, 0);
    base.depth = base.sum = 0;
    std::fill(base.cells.begin(), base.cells.end(), AlleleBaseCell{});
    std::fill_n(indel.counts, 16, 0);
    indel.depth = indel.sum = indel.extra = 0;
    std::fill(indel.cells.begin(), indel.cells.end(), 0);
}

// Both sites need the same number of cells. The major states are not merged, and since cells are
// counted relative to them, the sums are meaningful only if both sites were prepared with the same
// ones.
AlleleCount& AlleleCount::operator+=(const AlleleCount& o)
{
    PEL_CHECK(base.cells.size() == o.base.cells.size(), "hist.size() == a.hist.size()");
    PEL_CHECK(indel.cells.size() == o.indel.cells.size(), "hist.size() == a.hist.size()");
    for (size_t i = 0; i < base.cells.size(); ++i) {
        base.cells[i].count += o.base.cells[i].count;
        base.cells[i].qualSum += o.base.cells[i].qualSum;
    }
    for (size_t i = 0; i < indel.cells.size(); ++i) indel.cells[i] += o.indel.cells[i];
    for (int32_t i = 0; i < 16; ++i) {
        base.counts[i] += o.base.counts[i];
        indel.counts[i] += o.indel.counts[i];
    }
    // Zero counts as unset: the other site's value is taken only when this one has none.
    if (base.minQual == 0) base.minQual = o.base.minQual;
    base.depth += o.base.depth;
    base.sum += o.base.sum;
    indel.depth += o.indel.depth;
    indel.sum += o.indel.sum;
    indel.extra += o.indel.extra;
    return *this;
}

// Replaces the cells with zeroed ones of the size the add functions test for, but leaves depths,
// sums and family counts alone. A site that was not prepared still gathers those, just no cells.
void prepareAlleleSite(AlleleCount& site, int32_t majorBase, int32_t majorIndel)
{
    site.base.major = majorBase;
    site.base.cells.assign(kAlleleCells, AlleleBaseCell{});
    site.indel.major = majorIndel;
    site.indel.cells.assign(kAlleleCells, 0);
}

// Also drops a first strand still waiting for its partner. With duplex back at 0, accumBQ does
// nothing until the flag is set again. The spare lists stay, and with them their capacity.
void LocusAlleleCount::reset()
{
    LocusStatWithIterval::reset();
    std::fill_n(duplexCounters, kDuplexCounters, 0);
    duplex = 0;
    vbqBase.clear();
    vbqIndel.clear();
}

// Both arrays must hold kDuplexCounters values.
int64_t* accumulateCounts(int64_t* target, const int64_t* source)
{
    for (int32_t i = 0; i < kDuplexCounters; ++i) target[i] += source[i];
    return target;
}

void addBaseFamily(AlleleCount& site, int32_t n, int32_t qualSum, const int32_t counts[4])
{
    auto& b = site.base;
    b.depth += n;
    b.sum += qualSum;
    // A single observation adds to depth and quality but says nothing about agreement, so it
    // enters no family class.
    if (n < 2) return;
    // Families are sampled down to 8 observations; a larger one has no class.
    if (n <= kMaxFamilyClass) {
        // The array has two halves: families of n are counted at n - 1 and their doubled quality
        // sums at n + 7. Size 2 uses slots 1 and 9, size 8 uses slots 7 and 15.
        b.counts[n - 1] += 1;
        b.counts[n + 7] += qualSum;
    }
    if (b.major < 0 || b.major > 3 || b.cells.size() != size_t(kAlleleCells)) return;
    // Cell 0 collects the families that fit no class, including those above kMaxFamilyClass. A
    // base family may show at most two distinct states.
    AlleleBaseCell& cell = b.cells[size_t(classCell(n, counts, 4, b.major, 2))];
    cell.count += 1;
    cell.qualSum += qualSum;
}

void addIndelFamily(AlleleCount& site, int32_t n, const int32_t bins[5])
{
    auto& d = site.indel;
    d.depth += n;
    d.sum += bins[0] + bins[1];
    d.extra += bins[3] + bins[4];
    if (n < 2) return;
    if (n <= kMaxFamilyClass) d.counts[n - 1] += 1;
    if (d.major < 0 || d.major > 4 || d.cells.size() != size_t(kAlleleCells)) return;
    // Indel families may show three distinct bins, one more than bases, and carry no quality.
    d.cells[size_t(classCell(n, bins, 5, d.major, 3))] += 1;
}

void accumulateSingleObservations(LocusAlleleCount& table, int32_t tid, int32_t n, const int64_t* colToRef,
                                  const ColumnLists& lists, bool bases, int32_t)
{
    accumulate(table, tid, n, colToRef, lists, bases, 2);
}

void accumulatePairObservations(LocusAlleleCount& table, int32_t tid, int32_t n, const int64_t* colToRef,
                                const ColumnLists& lists, bool bases, int32_t)
{
    accumulate(table, tid, n, colToRef, lists, bases, 4);
}

namespace {

// The first strand's lists are copied into lists whose capacity earlier
// families left behind: a duplex family would otherwise allocate per column.
void storeLists(ColumnLists& into, ColumnLists& spare, const ColumnLists& from, size_t n)
{
    for (size_t j = 0; j < n; ++j) {
        if (spare.empty()) {
            into.emplace_back();
        } else {
            into.push_back(std::move(spare.back()));
            spare.pop_back();
        }
        into.back().assign(from[j].begin(), from[j].end());
    }
}

// Moving the lists to spare keeps their buffers for the next family. Clearing matters as well: an
// empty list set is how accumBQ recognises a first strand.
void releaseLists(ColumnLists& lists, ColumnLists& spare)
{
    for (auto& list : lists) spare.push_back(std::move(list));
    lists.clear();
}

} // namespace

// Calls for one kind of observation must alternate between the first and second strand of the same
// family, with the same n and at least n lists. The first call stores copies, the second compares
// and empties the store. Bases and indels are paired independently.
int32_t accumBQ(LocusAlleleCount& state, const ColumnLists& lists, size_t n, bool bases)
{
    if (state.duplex == 0) return 0;
    int64_t* counter = state.duplexCounters;
    if (bases) {
        if (state.vbqBase.empty()) {
            storeLists(state.vbqBase, state.spareLists, lists, n);
            return 0;
        }
        PEL_CHECK(state.vbqBase.size() == n, "vbqBase.size() == vbq.size()");
        for (size_t j = 0; j < n; ++j) {
            const auto& a = state.vbqBase[j];
            const auto& b = lists[j];
            // Entries are two bytes, so 6 bytes means at least three observations on each strand.
            if (a.size() < 6 || b.size() < 6) continue;
            int32_t ma = 0, sa = 0, mb = 0, sb = 0;
            strandCall(a, ma, sa);
            strandCall(b, mb, sb);
            // Both strands need a clear call. Three agreeing observations of quality 30 give 90
            // and pass; two of 30 against one of 20 give 40 and the column is skipped.
            if (sa < 60 || sb < 60) continue;
            // Slot 0 counts the columns compared and slot 1 those where the strands call different
            // bases. The size slots gain two entries per compared column, one for each strand.
            counter[0] += 1;
            if (ma != mb) counter[1] += 1;
            counter[sizeSlot(a.size() / 2)] += 1;
            counter[sizeSlot(b.size() / 2)] += 1;
        }
        releaseLists(state.vbqBase, state.spareLists);
        return 0;
    }
    if (state.vbqIndel.empty()) {
        storeLists(state.vbqIndel, state.spareLists, lists, n);
        return 0;
    }
    PEL_CHECK(state.vbqIndel.size() == n, "vbqIndel.size() == vbq.size()");
    for (size_t j = 0; j < n; ++j) {
        const auto& a = state.vbqIndel[j];
        const auto& b = lists[j];
        uint8_t va = 0, vb = 0;
        // Indels have no quality vote: each strand must be unanimous and both must show the same
        // value. Slot 2 counts such columns, slots 3 and 4 those with value 1 and -1.
        if (a.size() < 6 || b.size() < 6 || !singleValue(a, va) || !singleValue(b, vb) || va != vb) continue;
        counter[2] += 1;
        if (int8_t(va) == 1) counter[3] += 1;
        if (int8_t(va) == -1) counter[4] += 1;
    }
    releaseLists(state.vbqIndel, state.spareLists);
    return 0;
}

namespace {

void printCells(FILE* out, const AlleleCount::BasePart& b)
{
    for (int32_t n = 2; n <= kMaxFamilyClass; ++n) {
        const int32_t families = b.counts[n - 1];
        // Without cells or families, dashes are printed in place of values, which also avoids
        // dividing by zero.
        if (b.cells.empty() || families == 0) {
            std::fprintf(out, " N%d %d", n, 0);
            for (int32_t i = 0; i <= n; ++i) std::fprintf(out, " A%dB%d - -", n - i, i);
            continue;
        }
        std::fprintf(out, " N%d %d", n, families);
        for (int32_t i = 0; i <= n; ++i) {
            const AlleleBaseCell& c = b.cells[size_t(familyCell(n, i))];
            // Average doubled quality per family, then per observation, then halved. Two families
            // of 2 with a qualSum of 240 give 30, printed as an error rate of 0.001. An empty cell
            // gives 0 and prints 1.
            const double x = c.count > 0 ? double(c.qualSum) / c.count / n * 0.5 : 0.0;
            std::fprintf(out, " A%dB%d %f %f", n - i, i, double(c.count) / families, std::pow(10.0, -x / 10));
        }
    }
}

void printCells(FILE* out, const AlleleCount::IndelPart& d)
{
    for (int32_t n = 2; n <= kMaxFamilyClass; ++n) {
        const int32_t families = d.counts[n - 1];
        if (d.cells.empty() || families == 0) {
            std::fprintf(out, " N%d %d", n, 0);
            for (int32_t i = 0; i <= n; ++i) std::fprintf(out, " A%dB%d - -", n - i, i);
            continue;
        }
        std::fprintf(out, " N%d %d", n, families);
        // Families that fit no class are part of the divisor but have no field of their own, so
        // the fractions can add up to less than 1.
        for (int32_t i = 0; i <= n; ++i)
            std::fprintf(out, " A%dB%d %f", n - i, i, double(d.cells[size_t(familyCell(n, i))]) / families);
    }
}

} // namespace

void LocusAlleleCount::dump(FILE* out, const std::vector<std::string>* contigNames) const
{
    for (const auto& [iv, recs] : intervals()) {
        for (size_t j = 0; j < recs.size(); ++j) {
            // Interval starts are 0-based and the output is 1-based: start 99 with j 0 prints 100.
            const uint32_t site = iv.start + uint32_t(j) + 1;
            if (contigNames && iv.tid >= 0 && size_t(iv.tid) < contigNames->size())
                std::fprintf(out, "%s:%u\t", (*contigNames)[size_t(iv.tid)].c_str(), site);
            else
                std::fprintf(out, "%d:%u\t", iv.tid, site);
            const AlleleCount& a = recs[j];
            if (a.base.depth == 0) {
                std::fputs("-", out);
            } else {
                // The mean covers every counted observation, including families of one, which the
                // per-class fields leave out.
                std::fprintf(out, " depth %d seq_error %f", a.base.depth,
                             std::pow(10.0, -(a.base.sum * 0.5 / a.base.depth) / 10));
                printCells(out, a.base);
            }
            if (a.indel.depth == 0) {
                std::fputs("-", out);
            } else {
                std::fprintf(out, " depth %d ", a.indel.depth);
                printCells(out, a.indel);
            }
            std::fputc('\n', out);
        }
    }
}

} // namespace UMI_MODEL
