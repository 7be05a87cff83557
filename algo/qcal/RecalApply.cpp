// The applying side of a loaded recalibration table: per read group and
// event a flat byte table from (quality, context, cycle) to the output
// quality, built once, then read by every walker thread without locks.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>

#include "algo/qcal/RecalTableFile.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"

// Runs the table build that was held back until the pool is known. Clearing buildPending makes it
// happen once, and a null pool still triggers it, on the calling thread.
void ReadQualCal::setThreadPool(thread_coop* p)
{
    pool = p;
    if (!plotOnly && buildPending) {
        buildApplyTables();
        buildPending = false;
    }
}

// Returns the index that recalibrate expects, or -1 for an unknown read group. With a platform
// given, it also records that platform for the group's cycle computation; an unrecognised platform
// gives -1 as well, although the group exists. It writes platforms_, which recalibrate reads, so
// call it before the walker threads start.
int ReadQualCal::readGroupIndexOf(const char* name, const char* platform)
{
    auto it = readGroupIndex.find(name);
    if (it == readGroupIndex.end()) return -1;
    if (!platform) return it->second;
    platforms_.resize(readGroupIndex.size(), -1);
    const int p = platformIndex(platform);
    if (p < 0) return -1;
    platforms_[size_t(it->second)] = p;
    return it->second;
}

uint8_t ReadQualCal::outputCode(double x, int event) const
{
    const double r = std::round(x);
    // Converting NaN or an out-of-range double to an integer is undefined, so both become INT_MIN
    // here and end up as quality 1 after the clamp.
    long q = r >= double(INT_MIN) && r <= double(INT_MAX) ? long(r) : long(INT_MIN);
    // With a maximum of 40, 57.3 becomes 40 and 0.4 becomes 1. The upper bound also keeps the
    // index inside applyMap_, which has maximumQuality + 1 entries.
    q = std::max(1L, std::min(q, long(args.maximumQuality)));
    const uint8_t v = applyMap_.quantized[size_t(q)];
    // The offset of 33 is added while building, so the stored byte is the final output byte and
    // recalibrate only has to look it up.
    return uint8_t(event == M ? v : v + 33);
}

// Turns the loaded rows into flat tables. The quality map must be complete first, because
// outputCode reads it for every byte, and the cycle range must be fixed, because it sets the
// stride of every table.
void ReadQualCal::buildApplyTables()
{
    applyMap_.resetIdentity(args.maximumQuality + 1);
    if (hasStaticLevels) applyStaticQuantization(applyMap_, staticLevels, roundingDown);
    if (cycleOffsets_.empty()) {
        cycleLow_ = lowestCycle;
        cycleHigh_ = highestCycle;
        // One slot per cycle plus one extra at the end: cycles -100 to 100 give 202 slots, the
        // last at index 201. An empty range still has one slot, so the stride is never zero.
        cycleSlots_ = highestCycle >= lowestCycle ? highestCycle - lowestCycle + 2 : 1;
        cycleOffsets_ = makeCycleOffsetTable(args.maximum_cycle_value, cycleLow_, cycleHigh_);
    }
    const size_t n = readGroupIndex.size();
    // The table for event e of read group r sits at 3 * r + e. Both vectors get their full size
    // before any task starts, so tasks write to separate elements and nothing is reallocated under
    // them.
    applyTables_.assign(3 * n, {});
    applyRanges_.assign(3 * n, DimensionIndex{});
    platforms_.resize(n, -1);

    // The tasks hold references to the names in this vector, so it must outlive all of them.
    std::vector<std::pair<std::string, int>> groups(readGroupIndex.begin(), readGroupIndex.end());
    if (pool) {
        std::vector<std::future<void>> tasks;
        for (const auto& [name, r] : groups)
            tasks.push_back(pool->async([this, &name = name, r = r] { buildReadGroupTables(name, r); }));
        // All tasks are waited for before any get(), which rethrows a task's exception. Leaving on
        // the first failure would destroy groups while other tasks still use it.
        for (auto& t : tasks) {
            pool->run(0);
            t.wait();
        }
        for (auto& t : tasks) t.get();
    } else {
        for (const auto& [name, r] : groups) buildReadGroupTables(name, r);
    }
    // The flat tables now hold the results, so the source rows are dropped; a second build would
    // find nothing to work from.
    readGroupTable.clear();
    qualityTable.clear();
    contextTable.clear();
    cycleTable.clear();
    qualityRanges.clear();
}

// Fills the three event tables of one read group from coarse to fine: the read group estimate
// everywhere, then each quality, then contexts, then cycles. Each pass overwrites part of the one
// before, so a missing row falls back to the coarser value and the order of the passes matters.
void ReadQualCal::buildReadGroupTables(const std::string& name, int r)
{
    auto rgRows = readGroupTable.find(name);
    // The tables stay empty here, which recalibrate takes as the sign to leave the qualities
    // unchanged.
    if (rgRows == readGroupTable.end()) return;
    const auto ranges = qualityRanges.find(name);
    const auto qRows = qualityTable.find(name);
    const auto xRows = contextTable.find(name);
    const auto cRows = cycleTable.find(name);
    const int Y = cycleSlots_;
    for (auto& [e, rgRow] : rgRows->second) {
        const DimensionIndex range = ranges != qualityRanges.end() ? ranges->second[size_t(e)] : DimensionIndex{};
        applyRanges_[size_t(3 * r + e)] = range;
        const int k = e == M ? args.mismatches_context_size : args.indels_context_size;
        const int64_t W = int64_t(1) << (2 * k);
        const bool empty = range.high < range.low;
        const int64_t block = (W + 1) * Y; // bytes per quality
        std::vector<uint8_t>& T = applyTables_[size_t(3 * r + e)];
        // Byte 0 holds the value for qualities outside the range, followed by one block per
        // quality with W + 1 context rows of Y cycle slots. With k = 2 and 202 slots a block has
        // 17 * 202 = 3434 bytes.
        T.assign(empty ? 1 : size_t(block * (range.high - range.low + 2) + 1), 0);

        const double eps = e == M && prior > 0.0 ? prior : rgRow.reportedQuality;
        const double Qrg = estimateEmpiricalQuality(rgRow, kQCalMaxQuality, eps);
        // In floating point this can differ from Qrg in the last bits, which matters when
        // outputCode rounds a value close to a half. Simplifying it could change output qualities.
        const double G = (Qrg - eps) + eps;
        std::fill(T.begin(), T.end(), outputCode(G, e));
        if (empty) continue;
        // Example with low = 20, W = 16 and Y = 202: quality 21, context 3, slot 5 lies at 1 + (17
        // + 3) * 202 + 5 = 4046. recalibrate repeats this formula, so the two must change
        // together.
        auto at = [&](int q, int64_t x, int slot) -> uint8_t& {
            return T[size_t(1 + ((q - range.low) * (W + 1) + x) * Y + slot)];
        };

        std::map<uint8_t, QCalDataUnit>* quals = nullptr;
        if (qRows != qualityTable.end())
            if (auto it = qRows->second.find(e); it != qRows->second.end()) quals = &it->second;
        if (quals)
            for (auto& [q, row] : *quals) {
                // The read group value G serves as the prior for each quality, and the whole block
                // is filled so that contexts and cycles without rows inherit it.
                const double Qq = estimateEmpiricalQuality(row, kQCalMaxQuality, G);
                std::fill_n(&at(q, 0, 0), size_t(block), outputCode((Qq - G) + G, e));
            }
        auto priorOf = [&](uint8_t q) {
            if (quals)
                if (auto it = quals->find(q); it != quals->end()) return it->second.empiricalQuality;
            return G;
        };

        // Context shifts by quality and context code, kept because the cycle pass has to add them
        // again.
        std::map<std::pair<int, int64_t>, double> deltas;
        if (xRows != contextTable.end())
            if (auto it = xRows->second.find(e); it != xRows->second.end())
                for (auto& [q, values] : it->second) {
                    const double P = priorOf(q);
                    for (auto& [text, row] : values) {
                        int64_t code = 0;
                        // Each base takes two bits, the first base the lowest: codes 1 and 2 give
                        // 1 + 2 * 4 = 9.
                        for (size_t i = 0; i < text.size(); ++i)
                            code += int64_t(qcal::baseCode(uint8_t(text[i]))) << (2 * i);
                        const double Qx = estimateEmpiricalQuality(row, kQCalMaxQuality, P);
                        deltas[{q, code}] = Qx - P;
                        std::fill_n(&at(q, code, 0), size_t(Y), outputCode((Qx - P) + P, e));
                    }
                }
        if (cRows != cycleTable.end())
            if (auto it = cRows->second.find(e); it != cRows->second.end())
                for (auto& [q, values] : it->second) {
                    const double P = priorOf(q);
                    for (auto& [text, row] : values) {
                        const int v = std::atoi(text.c_str());
                        const int slot = cycleSlot(v, cycleLow_, cycleHigh_, Y - 1);
                        const double dc = estimateEmpiricalQuality(row, kQCalMaxQuality, P) - P;
                        // A cycle row touches every context row, including the extra one at W, and
                        // combines both shifts. With P = 30, a context shift of -2 and a cycle
                        // shift of +1, the entry is 29; without a context row it is 31.
                        for (int64_t x = 0; x <= W; ++x) {
                            auto d = deltas.find({q, x});
                            at(q, x, slot) = outputCode(d != deltas.end() ? (d->second + P) + dc : P + dc, e);
                        }
                    }
                }
    }
}

// Rewrites the given quality arrays in place by table lookup. Members are only read and scratch
// space belongs to the thread, so calls can run in parallel once the tables are built. An index of
// -1 from readGroupIndexOf leaves the read as it is.
void ReadQualCal::recalibrate(int r, const char* bases, int L, uint16_t flag, uint8_t* quals, char* bi,
                              char* bd) const
{
    if (r < 0 || size_t(3 * r + 2) >= applyTables_.size() || L <= 0) return;
    const bool reverse = flag & 0x10;
    // In SAM flags 0x80 marks the second read of a pair and has meaning only when 0x1, paired, is
    // set.
    const bool second = (flag & 0x1) && (flag & 0x80);
    const int Mc = args.maximum_cycle_value;
    // Scratch kept per thread: the cycle work array is as long as the
    // largest cycle, too long for the stack.
    thread_local std::vector<int32_t> work;
    thread_local std::vector<int> contexts;
    if (work.size() < size_t(std::max(Mc, 1))) work.resize(size_t(std::max(Mc, 1)));
    if (contexts.size() < size_t(2 * L)) contexts.resize(size_t(2 * L));
    const int platform = size_t(r) < platforms_.size() ? platforms_[size_t(r)] : -1;
    // The offset table is used as four blocks of Mc entries, chosen by strand and read number; a
    // reversed second read uses block 3.
    const int32_t* block = cycleOffsets_.empty() ? nullptr : cycleOffsets_.data() + size_t(Mc) * size_t(int(reverse) + 2 * int(second));
    const int32_t* mCycles = computeCycleCovariate(bases, L, platform, second, reverse, cycleLow_, cycleHigh_,
                                                   work.data(), cycleSlots_ - 1, Mc, block);
    const int32_t* idCycles = work.data();

    // Contexts only between the low-quality tails of the qualities on entry.
    int first = 0, last = 0;
    // This must come before apply, which overwrites quals. With a threshold of 2, the qualities 2
    // 2 30 31 2 give first = 2 and last = 3. If none exceeds it, both stay 0.
    if (quals) {
        const int tail = args.lowQualityTailThreshold;
        for (int j = L - 1; j >= 0; --j)
            if (quals[j] > tail) {
                last = j;
                break;
            }
        first = last;
        for (int j = 0; j < last; ++j)
            if (quals[j] > tail) {
                first = j;
                break;
            }
    }
    int* mContext = contexts.data();
    int* idContext = contexts.data() + L;
    bool idDone = false;
    auto apply = [&](int e, uint8_t* values, const int* ctx, const int32_t* cycles) {
        const std::vector<uint8_t>& T = applyTables_[size_t(3 * r + e)];
        const DimensionIndex range = applyRanges_[size_t(3 * r + e)];
        const int k = e == M ? args.mismatches_context_size : args.indels_context_size;
        const int64_t W = int64_t(1) << (2 * k);
        const int Y = cycleSlots_;
        for (int j = 0; j < L; ++j) {
            const int q = values[j];
            // Qualities below minQual are kept as they are, not even mapped to the default in
            // T[0].
            if (q < minQual) continue;
            if (q >= range.low && q <= range.high)
                values[j] = T[size_t(1 + ((q - range.low) * (W + 1) + ctx[j]) * Y + cycles[j])];
            else
                values[j] = T[0];
        }
    };
    auto indelContexts = [&] {
        if (idDone) return;
        const int k = args.indels_context_size;
        computeContextCovariate(L, k, idContext, 1 << (2 * k), bases, first, last - first + 1, reverse);
        idDone = true;
    };
    if (quals && !applyTables_[size_t(3 * r + M)].empty()) {
        const int k = args.mismatches_context_size;
        computeContextCovariate(L, k, mContext, 1 << (2 * k), bases, first, last - first + 1, reverse);
        apply(M, quals, mContext, mCycles);
    }
    if (bi && !applyTables_[size_t(3 * r + I)].empty()) {
        indelContexts();
        apply(I, reinterpret_cast<uint8_t*>(bi), idContext, idCycles);
    }
    if (bd && !applyTables_[size_t(3 * r + D)].empty()) {
        indelContexts();
        apply(D, reinterpret_cast<uint8_t*>(bd), idContext, idCycles);
    }
}
