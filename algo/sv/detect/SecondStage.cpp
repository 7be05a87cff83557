#include "algo/sv/detect/SecondStage.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <queue>

#include "algo/sv/detect/SequenceMatch.h"
#include "base/Error.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"

namespace sv {

namespace {

// 2^24 bits (2 MiB): sparse for a few hundred thousand seeds.
constexpr uint32_t kSeedBitsLog2 = 24;
constexpr size_t kSeedBitWords = (size_t(1) << kSeedBitsLog2) / 64;

// Breakend position of a record: the base left of a right clip's junction.
int32_t breakendPos(const PointMtStruct& p)
{
    return int32_t(p.pos) - (p.side == 'R' ? 1 : 0);
}

int64_t positionGap(const PointMtStruct& a, const PointMtStruct& b)
{
    return a.pos > b.pos ? int64_t(a.pos - b.pos) : int64_t(b.pos - a.pos);
}

} // namespace

InsertedTexts insertedBases(int32_t offset, const uint64_t* reverse, uint32_t xLen, int32_t xMatchStart,
                            uint32_t xJunction, int32_t matched, bool firstFlag, bool secondFlag)
{
    InsertedTexts t;
    const int64_t r = int64_t(xMatchStart) + matched - xJunction;
    if (offset <= 0 || r <= 0) return t;
    // Never past the sequence's end.
    const int64_t n = std::min<int64_t>({offset, r, int64_t(xLen) - xJunction});
    if (n <= 0) return t;
    const std::string letters = decodeBases(reverse, reversePad(xLen) + xJunction, size_t(n));
    t.first = firstFlag ? reverseComplement(letters) : letters;
    t.second = secondFlag ? reverseComplement(letters) : letters;
    return t;
}

bool matchBySeed(const SeedIndex& index, PointMtStruct& a, const uint64_t* reverse, uint32_t aLen, PointMtStruct& b,
                 int32_t ordinalA, int32_t ordinalB, const SeedMatchLimits& limits, uint32_t minLen, BNDIndex& out)
{
    if (ordinalA == ordinalB) {
        const int64_t d = positionGap(a, b);
        if (!(limits.minDist < d && d <= limits.maxDist)) return false;
    }
    SeedQuery q;
    q.X = reverse;
    q.xLen = aLen;
    q.Y = b.bases;
    q.yLen = uint32_t(b.anchor_len) + b.clip_len;
    q.key = b.junction_seed;
    q.index = &index;
    q.ySeedPos = b.seed_offset;
    q.k = limits.k;
    q.minLen = std::max<uint32_t>(minLen, b.clip_len);
    q.xJunction = a.anchor_len;
    q.minFlank = limits.minFlank;
    q.side = a.side;
    SeedMatch m;
    m.offset = limits.initialOffset;
    m.posAdj = breakendPos(a);
    if (extendSeedMatch(q, m)) return false;

    out = BNDIndex{};
    out.first = &a;
    out.second = &b;
    out.contig1 = ordinalA;
    out.contig2 = ordinalB;
    out.pos1 = int32_t(m.posAdj);
    out.pos2 = breakendPos(b);
    out.offset = m.offset;
    out.count1 = m.leftLen;
    out.count2 = m.rightLen;
    InsertedTexts t =
        insertedBases(m.offset, reverse, aLen, m.xMatchStart, a.anchor_len, m.total, a.side == 'L', b.side == 'R');
    out.seq1 = std::move(t.first);
    out.seq2 = std::move(t.second);
    return true;
}

KmerSet reverseKmers(const uint64_t* reverse, uint32_t len, uint32_t k)
{
    KmerSet set;
    if (k == 0 || k > 32 || len < k) return set;
    const uint64_t mask = k == 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * k)) - 1;
    const uint32_t pad = reversePad(len);
    set.reserve(len - k + 1);
    for (uint32_t j = 0; j + k <= len; ++j) set.insert(packedBasesAt(reverse, pad + j, k) & mask);
    return set;
}

std::optional<BNDIndex> matchPairInWindow(PointMtStruct& a, PointMtStruct& b, const KmerSet& kmers,
                                          const uint64_t* reverse, uint32_t aLen, uint32_t pad, int32_t ordinalA,
                                          int32_t ordinalB, const std::vector<PMUGroup>& groups,
                                          const WindowMatchLimits& limits)
{
    if (!isAlive(a, groups) || !isAlive(b, groups)) return std::nullopt;
    if (ordinalA == ordinalB) {
        const int64_t d = positionGap(a, b);
        if (d <= limits.minDist || d > limits.maxDist) return std::nullopt;
    }
    const uint32_t bLen = uint32_t(b.anchor_len) + b.clip_len;
    if (bLen < limits.minOverlap) return std::nullopt;

    // Seed prefilter: one shared k-mer is needed before any base is compared.
    const uint32_t k = limits.k;
    bool shared = kmers.count(b.junction_seed) || kmers.count(b.end_seed) || kmers.count(b.start_seed);
    const int64_t d = int64_t(a.anchor_len) - b.clip_len;
    if (!shared && d < 0 && int64_t(bLen) >= int64_t(k) - d)
        shared = kmers.count(packedBasesAt(b.bases, size_t(-d), k) & limits.keyMask) != 0;
    const int64_t e = int64_t(aLen) - d + 1;
    if (!shared && e >= int64_t(k) && e < int64_t(bLen))
        shared = kmers.count(packedBasesAt(b.bases, size_t(e - k), k) & limits.keyMask) != 0;
    if (!shared) return std::nullopt;

    PartialMatchQuery q;
    q.X = reverse;
    q.xLen = aLen;
    q.xOffset = pad;
    q.Y = b.bases;
    q.yLen = bLen;
    q.minOverlap = std::max<uint32_t>({limits.minOverlap, a.clip_len, b.clip_len});
    q.xJunction = a.anchor_len;
    q.yJunction = b.clip_len;
    q.minFlank = limits.minFlank;
    const auto tryShift = [&](int32_t s) -> std::optional<BNDIndex> {
        q.shift = int32_t(a.anchor_len) - int32_t(b.clip_len) + s;
        PartialMatch m;
        if (checkPartialMatch2(q, m)) return std::nullopt;
        int64_t v = breakendPos(a);
        if (s < 0) {
            // A right-side breakend cannot move to or before the contig start.
            if (a.side == 'R' && v + s <= 0) return std::nullopt;
            v = a.side == 'R' ? v + s : v - s;
        }
        InsertedTexts t =
            insertedBases(s, reverse, aLen, m.xStart, a.anchor_len, m.overlapLen, a.side == 'L', b.side == 'R');
        BNDIndex pair;
        pair.first = &a;
        pair.second = &b;
        pair.contig1 = ordinalA;
        pair.contig2 = ordinalB;
        pair.pos1 = int32_t(v);
        pair.pos2 = breakendPos(b);
        pair.offset = s;
        pair.count1 = int32_t(m.rightRun);
        pair.count2 = int32_t(m.leftRun);
        pair.seq1 = std::move(t.first);
        pair.seq2 = std::move(t.second);
        return pair;
    };
    for (int32_t s = 0; s >= -limits.maxShift; --s)
        if (auto pair = tryShift(s)) return pair;
    for (int32_t s = 1; s <= limits.maxShift; ++s)
        if (auto pair = tryShift(s)) return pair;
    return std::nullopt;
}

void StageProgress::add(uint64_t n)
{
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t old = done_;
    done_ += n;
    uint64_t p = 100, b = 20;
    if (total_ != 0) {
        p = done_ * 100 / total_;
        b = old * 100 / total_ / 5;
    }
    if (b >= p / 5) return;
    const double elapsed = wallTime() - start_;
    std::fprintf(err_,
                 "ZUda %s stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
                 stage_, int(p), elapsed, double(100 - int(p)) * (elapsed / double(p)), int(currentRSS() >> 20),
                 int(maxRSS() >> 20));
    std::fflush(err_);
}

SecondStage::SecondStage(FusionCandidates& candidates, const std::map<std::string, int32_t>& ordinals,
                         const std::vector<PMUGroup>& groups, const SecondStageSettings& settings, uint32_t maxWords,
                         size_t bufferSlots)
    : groups_(groups), settings_(settings)
{
    for (auto& [contig, records] : candidates) {
        const auto ord = ordinals.find(contig);
        for (size_t i = 0; i < records.size(); ++i)
            entries_.push_back({records[i], &contig, ord == ordinals.end() ? -1 : ord->second, uint32_t(i)});
    }
    seedBits_.assign(kSeedBitWords, 0);
    bySeed_.reserve(entries_.size());
    for (size_t h = 0; h < entries_.size(); ++h) {
        const uint64_t key = entries_[h].record->junction_seed;
        bySeed_.emplace_back(key, uint32_t(h));
        seedBits_[seedBit(key) / 64] |= uint64_t(1) << (seedBit(key) % 64);
    }
    std::sort(bySeed_.begin(), bySeed_.end());
    for (size_t s = 0; s < std::max<size_t>(bufferSlots, 1); ++s)
        buffers_.push_back(std::make_unique<uint64_t[]>(std::max<uint32_t>(maxWords, 1)));
}

size_t SecondStage::seedBit(uint64_t key)
{
    return size_t((key * 0x9E3779B97F4A7C15ULL) >> (64 - kSeedBitsLog2));
}

uint64_t SecondStage::comparisons() const
{
    const uint64_t p = entries_.size();
    return p < 2 ? 0 : p * (p - 1) / 2;
}

uint64_t* SecondStage::buffer()
{
    if (buffers_.size() == 1) return buffers_[0].get();
    const size_t slot = size_t(thread_coop::worker_index() + 1);
    if (slot >= buffers_.size())
        throw RuntimeError("DetectSVs: second-stage task on a thread outside the stage's pool");
    return buffers_[slot].get();
}

template <class Visit>
uint64_t SecondStage::run(size_t g, BreakendIndex& out, Visit visit)
{
    const Entry& a = entries_[g];
    PointMtStruct& A = *a.record;
    if (!isAlive(A, groups_) || A.rct <= settings_.minSupport || a.ordinal < 0) return 0;
    const uint32_t n = uint32_t(A.anchor_len) + A.clip_len;
    if (n < settings_.minLen) return 0;
    uint64_t* reverse = buffer();
    reverseWords(A.bases, n, reverse);
    const uint32_t minLen = std::max<uint32_t>(settings_.minLen, A.clip_len);

    // The seed index is built on the first comparison: most candidates
    // share no k-mer with any later seed and never need it.
    std::optional<SeedIndexResult> seeds;
    BNDIndex pair;
    const auto tryPair = [&](size_t h) {
        const Entry& b = entries_[h];
        if (b.ordinal < 0) return false;
        if (!seeds) seeds = buildSeedIndex(A, settings_.limits.k, reverse);
        return matchBySeed(seeds->index, A, reverse, n, *b.record, a.ordinal, b.ordinal, settings_.limits, minLen,
                           pair);
    };
    if (visit(g, reverse, n, tryPair)) {
        std::lock_guard<std::mutex> lock(indexMutex_);
        out[*a.contig][a.index].push_back(std::make_unique<BNDIndex>(std::move(pair)));
    }
    // Every later candidate counts, examined or not.
    return uint64_t(entries_.size() - 1 - g);
}

uint64_t SecondStage::search(size_t g, BreakendIndex& out, bool fullScan)
{
    if (fullScan) {
        return run(g, out, [this](size_t from, const uint64_t*, uint32_t, const auto& tryPair) {
            for (size_t h = from + 1; h < entries_.size(); ++h)
                if (tryPair(h)) return true;
            return false;
        });
    }
    return run(g, out, [this](size_t from, const uint64_t* reverse, uint32_t n, const auto& tryPair) {
        // A candidate whose junction seed is absent from A's k-mers is
        // refused by the seed extension's first step, so only the
        // candidates listed under A's k-mers need asking, in map order.
        const uint32_t k = settings_.limits.k;
        using Run = std::pair<const std::pair<uint64_t, uint32_t>*, const std::pair<uint64_t, uint32_t>*>;
        std::vector<Run> runs;
        for (uint32_t j = 0; k > 0 && k <= 32 && j + k <= n; ++j) {
            const uint64_t key = packedBasesAt(reverse, reversePad(n) + j, k);
            const size_t bit = seedBit(key);
            if (!(seedBits_[bit / 64] >> (bit % 64) & 1)) continue;
            // Only candidates after `from` are asked.
            const auto first = std::upper_bound(bySeed_.begin(), bySeed_.end(), std::pair(key, uint32_t(from)));
            if (first == bySeed_.end() || first->first != key) continue;
            const auto last = std::upper_bound(first, bySeed_.end(), std::pair(key, UINT32_MAX));
            runs.emplace_back(&*first, &*first + (last - first));
        }
        // A k-mer found twice lists its candidates once.
        std::sort(runs.begin(), runs.end());
        runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
        const auto later = [](const Run& x, const Run& y) { return x.first->second > y.first->second; };
        std::priority_queue<Run, std::vector<Run>, decltype(later)> next(later);
        for (const Run& r : runs) next.push(r);
        while (!next.empty()) {
            Run r = next.top();
            next.pop();
            if (tryPair(r.first->second)) return true;
            if (++r.first != r.second) next.push(r);
        }
        return false;
    });
}

void runSecondStage(thread_coop* pool, FusionCandidates& candidates, const std::map<std::string, int32_t>& ordinals,
                    const std::vector<PMUGroup>& groups, const SecondStageSettings& settings, uint32_t maxWords,
                    BreakendIndex& out, bool fullScan)
{
    SecondStage stage(candidates, ordinals, groups, settings, maxWords, pool ? pool->num_threads() + 1 : 1);
    StageProgress progress(stage.comparisons(), wallTime(), stderr);
    if (!pool) {
        for (size_t g = 0; g < stage.size(); ++g) progress.add(stage.search(g, out, fullScan));
        return;
    }
    // Most candidates take microseconds: a pool task each would spend more
    // on the queue than on the work, so tasks claim small batches instead,
    // and a batch updates the progress counter once.
    constexpr size_t kBatch = 32;
    std::atomic<size_t> next{0};
    const auto claim = [&] {
        for (size_t g0; (g0 = next.fetch_add(kBatch, std::memory_order_relaxed)) < stage.size();) {
            uint64_t done = 0;
            for (size_t g = g0; g < std::min(g0 + kBatch, stage.size()); ++g) done += stage.search(g, out, fullScan);
            progress.add(done);
        }
    };
    const size_t tasks = std::min(pool->num_threads() + 1, (stage.size() + kBatch - 1) / kBatch);
    std::vector<std::future<void>> futures;
    futures.reserve(tasks);
    for (size_t t = 0; t < tasks; ++t) futures.push_back(pool->async(claim));
    waitAll(pool, futures);
}

} // namespace sv
