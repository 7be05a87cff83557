#include "algo/sv/detect/SecondStage.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <future>
#include <memory>

#include "algo/sv/detect/SequenceMatch.h"
#include "base/Error.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"

namespace sv {

namespace {

// The seed table's buckets: the hash's top 10 bits.
constexpr uint32_t kBucketLog2 = 10;
constexpr size_t kBuckets = size_t(1) << kBucketLog2;

// Multiplying by an odd constant is a bijection: equal hashes mean equal seeds.
uint64_t seedHash(uint64_t key)
{
    return key * 0x9E3779B97F4A7C15ULL;
}

// The seed filter: one word per one or two seeds (so it stays in a core's
// own cache: 1 MiB for 200,000), a word chosen by the hash's top bits and
// two bits in it by the next two 6-bit fields. A k-mer that is no one's
// seed then passes about once in 500 tries (one bit per seed in a filter
// of the same size: once in 40). At least one word per bucket, so that a
// bucket's words are its own.
uint32_t filterLog2(size_t seeds)
{
    return std::clamp<uint32_t>(uint32_t(std::bit_width(std::max<size_t>(seeds, 1))) - 1, kBucketLog2, 20);
}
size_t seedWord(uint64_t hash, uint32_t log2)
{
    return size_t(hash >> (64 - log2));
}
uint64_t seedBits(uint64_t hash, uint32_t log2)
{
    return uint64_t(1) << (hash >> (58 - log2) & 63) | uint64_t(1) << (hash >> (52 - log2) & 63);
}
size_t bucketOf(uint64_t hash)
{
    return size_t(hash >> (64 - kBucketLog2));
}

// Slices of the candidate list for the table builders: a few thousand
// candidates each, at most 64.
size_t partCount(size_t n)
{
    return std::clamp<size_t>(n / 4096, 1, 64);
}

// body(i) for every i < n: on the pool's workers, each claiming the next i
// from a shared cursor, when there is a pool with workers; else inline.
template <class Body>
void forEachIndex(thread_coop* pool, size_t n, const Body& body)
{
    if (!pool || pool->num_threads() == 0 || n < 2) {
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }
    std::atomic<size_t> next{0};
    const auto claim = [&] {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) body(i);
    };
    const size_t tasks = std::min(pool->num_threads() + 1, n);
    std::vector<std::future<void>> futures;
    futures.reserve(tasks);
    for (size_t t = 0; t < tasks; ++t) futures.push_back(pool->async(claim));
    waitAll(pool, futures);
}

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
    const uint64_t now = done_.fetch_add(n) + n;
    if (total_ == 0) return;
    const uint64_t p = now * 100 / total_;
    if ((now - n) * 100 / total_ / 5 >= p / 5) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A later step may have been reported by another thread meanwhile.
    if (p / 5 <= printed_) return;
    printed_ = p / 5;
    const double elapsed = wallTime() - start_;
    std::fprintf(err_,
                 "ZUda %s stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
                 stage_, int(p), elapsed, double(100 - int(p)) * (elapsed / double(p)), int(currentRSS() >> 20),
                 int(maxRSS() >> 20));
    std::fflush(err_);
}

SecondStage::SecondStage(FusionCandidates& candidates, const std::map<std::string, int32_t>& ordinals,
                         const std::vector<PMUGroup>& groups, const SecondStageSettings& settings, uint32_t maxWords,
                         thread_coop* pool, SecondStagePhases* phases)
    : groups_(groups), settings_(settings)
{
    double t = wallTime();
    const auto lap = [&t](double SecondStagePhases::*phase, SecondStagePhases* to) {
        const double now = wallTime();
        if (to) to->*phase += now - t;
        t = now;
    };
    listEntries(candidates, ordinals, pool);
    lap(&SecondStagePhases::entries, phases);
    buildSeedTable(pool);
    lap(&SecondStagePhases::seedTable, phases);
    buildSeedBits(pool);
    lap(&SecondStagePhases::bitTable, phases);
    slots_ = std::vector<Slot>(pool ? pool->num_threads() + 1 : 1);
    const size_t stride = (size_t(maxWords) + 7) / 8 * 8 + 8;
    reverseWords_ = std::make_unique<uint64_t[]>(stride * slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) slots_[i].reverse = reverseWords_.get() + i * stride;
}

void SecondStage::listEntries(FusionCandidates& candidates, const std::map<std::string, int32_t>& ordinals,
                              thread_coop* pool)
{
    struct ContigStart {
        size_t start;
        const std::string* name;
        std::vector<PointMtStruct*>* records;
        int32_t ordinal;
    };
    std::vector<ContigStart> starts;
    for (auto& [contig, records] : candidates) {
        const auto ord = ordinals.find(contig);
        starts.push_back({size_, &contig, &records, ord == ordinals.end() ? -1 : ord->second});
        size_ += records.size();
    }
    if (size_ >= UINT32_MAX) throw RuntimeError("DetectSVs: too many fusion candidates for the second stage");
    // Filled (and first touched) by the workers.
    entries_ = std::make_unique_for_overwrite<Entry[]>(size_);
    if (size_ == 0) return;
    const size_t parts = partCount(size_);
    forEachIndex(pool, parts, [&](size_t p) {
        const size_t end = size_ * (p + 1) / parts;
        size_t h = size_ * p / parts;
        auto c = std::upper_bound(starts.begin(), starts.end(), h,
                                  [](size_t x, const ContigStart& s) { return x < s.start; }) -
                 1;
        for (; h < end; ++h) {
            while (h - c->start >= c->records->size()) ++c;
            const size_t i = h - c->start;
            entries_[h] = {(*c->records)[i], c->name, c->ordinal, uint32_t(i)};
        }
    });
}

void SecondStage::buildSeedTable(thread_coop* pool)
{
    // A counting sort on the hash's top bits, then each bucket sorted on its
    // own: every step splits over the pool, and the table is the same for
    // any split.
    const size_t parts = partCount(size_);
    std::vector<uint32_t> next(parts * kBuckets, 0);
    forEachIndex(pool, parts, [&](size_t p) {
        uint32_t* count = &next[p * kBuckets];
        for (size_t h = size_ * p / parts; h < size_ * (p + 1) / parts; ++h)
            ++count[bucketOf(seedHash(entries_[h].record->junction_seed))];
    });
    // A part's seeds of a bucket go after the earlier parts' ones.
    bucketStart_.assign(kBuckets + 1, 0);
    uint32_t at = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
        bucketStart_[b] = at;
        for (size_t p = 0; p < parts; ++p) {
            const uint32_t n = next[p * kBuckets + b];
            next[p * kBuckets + b] = at;
            at += n;
        }
    }
    bucketStart_[kBuckets] = at;
    bySeed_ = std::make_unique_for_overwrite<SeedRef[]>(std::max<size_t>(size_, 1));
    forEachIndex(pool, parts, [&](size_t p) {
        uint32_t* to = &next[p * kBuckets];
        for (size_t h = size_ * p / parts; h < size_ * (p + 1) / parts; ++h) {
            const uint64_t hash = seedHash(entries_[h].record->junction_seed);
            bySeed_[to[bucketOf(hash)]++] = SeedRef(hash, uint32_t(h));
        }
    });
    forEachIndex(pool, kBuckets, [&](size_t b) {
        std::sort(bySeed_.get() + bucketStart_[b], bySeed_.get() + bucketStart_[b + 1]);
    });
}

void SecondStage::buildSeedBits(thread_coop* pool)
{
    // A bucket's words are a run of their own, so buckets fill in
    // parallel; a word's seeds are a run of the table, which a k-mer
    // passing the filter then searches instead of the whole bucket.
    filterLog2_ = filterLog2(size_);
    const size_t words = size_t(1) << filterLog2_, perBucket = words / kBuckets;
    seedBits_ = std::make_unique_for_overwrite<uint64_t[]>(words);
    wordStart_ = std::make_unique_for_overwrite<uint32_t[]>(words + 1);
    wordStart_[words] = uint32_t(size_);
    forEachIndex(pool, kBuckets, [&](size_t b) {
        uint32_t i = bucketStart_[b];
        for (size_t w = b * perBucket; w < (b + 1) * perBucket; ++w) {
            wordStart_[w] = i;
            uint64_t bits = 0;
            for (; i < bucketStart_[b + 1] && seedWord(bySeed_[i].first, filterLog2_) == w; ++i)
                bits |= seedBits(bySeed_[i].first, filterLog2_);
            seedBits_[w] = bits;
        }
    });
}

uint64_t SecondStage::comparisons() const
{
    const uint64_t p = size_;
    return p < 2 ? 0 : p * (p - 1) / 2;
}

SecondStage::Slot& SecondStage::slot()
{
    if (slots_.size() == 1) return slots_[0];
    const size_t i = size_t(thread_coop::worker_index() + 1);
    if (i >= slots_.size())
        throw RuntimeError("DetectSVs: second-stage task on a thread outside the stage's pool");
    return slots_[i];
}

std::unique_ptr<BNDIndex> SecondStage::find(size_t g, bool fullScan, Slot& slot, uint64_t& count)
{
    count = 0;
    const Entry& a = entries_[g];
    PointMtStruct& A = *a.record;
    if (!isAlive(A, groups_) || A.rct <= settings_.minSupport || a.ordinal < 0) return nullptr;
    const uint32_t n = uint32_t(A.anchor_len) + A.clip_len;
    if (n < settings_.minLen) return nullptr;
    // Every later candidate counts, examined or not.
    count = uint64_t(size_ - 1 - g);
    uint64_t* reverse = slot.reverse;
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
    const auto found = [&pair] { return std::make_unique<BNDIndex>(std::move(pair)); };
    if (fullScan) {
        for (size_t h = g + 1; h < size_; ++h)
            if (tryPair(h)) return found();
        return nullptr;
    }

    // A candidate whose junction seed is absent from A's k-mers is refused
    // by the seed extension's first step, so only the candidates listed
    // under A's k-mers need asking, in map order.
    const uint32_t k = settings_.limits.k;
    std::vector<Run>& runs = slot.runs;
    runs.clear();
    for (uint32_t j = 0; k > 0 && k <= 32 && j + k <= n; ++j) {
        const uint64_t hash = seedHash(packedBasesAt(reverse, reversePad(n) + j, k));
        const size_t w = seedWord(hash, filterLog2_);
        const uint64_t bits = seedBits(hash, filterLog2_);
        if ((seedBits_[w] & bits) != bits) continue;
        // Only candidates after g are asked.
        const SeedRef* table = bySeed_.get();
        const SeedRef* end = table + wordStart_[w + 1];
        const SeedRef* first = std::upper_bound(table + wordStart_[w], end, SeedRef(hash, uint32_t(g)));
        if (first == end || first->first != hash) continue;
        runs.emplace_back(first, std::upper_bound(first, end, SeedRef(hash, UINT32_MAX)));
    }
    // A k-mer found twice lists its candidates once; the runs left are
    // disjoint, so a heap on their next candidate visits them in order.
    std::sort(runs.begin(), runs.end());
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    const auto later = [](const Run& x, const Run& y) { return x.first->second > y.first->second; };
    std::make_heap(runs.begin(), runs.end(), later);
    while (!runs.empty()) {
        std::pop_heap(runs.begin(), runs.end(), later);
        Run& r = runs.back();
        if (tryPair(r.first->second)) return found();
        if (++r.first != r.second)
            std::push_heap(runs.begin(), runs.end(), later);
        else
            runs.pop_back();
    }
    return nullptr;
}

uint64_t SecondStage::search(size_t g, BreakendIndex& out, bool fullScan)
{
    uint64_t count = 0;
    std::unique_ptr<BNDIndex> pair = find(g, fullScan, slot(), count);
    if (pair) {
        const Entry& a = entries_[g];
        std::lock_guard<std::mutex> lock(indexMutex_);
        out[*a.contig][a.index].push_back(std::move(pair));
    }
    return count;
}

uint64_t SecondStage::searchRange(size_t from, size_t to, bool fullScan)
{
    Slot& s = slot();
    uint64_t done = 0;
    for (size_t g = from; g < std::min(to, size_); ++g) {
        uint64_t count = 0;
        if (std::unique_ptr<BNDIndex> pair = find(g, fullScan, s, count))
            s.found.emplace_back(uint32_t(g), std::move(pair));
        done += count;
    }
    return done;
}

void SecondStage::collect(BreakendIndex& out)
{
    std::vector<std::pair<uint32_t, std::unique_ptr<BNDIndex>>> all;
    for (Slot& s : slots_) {
        for (auto& f : s.found) all.push_back(std::move(f));
        s.found.clear();
    }
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& [g, pair] : all) out[*entries_[g].contig][entries_[g].index].push_back(std::move(pair));
}

void runSecondStage(thread_coop* pool, FusionCandidates& candidates, const std::map<std::string, int32_t>& ordinals,
                    const std::vector<PMUGroup>& groups, const SecondStageSettings& settings, uint32_t maxWords,
                    BreakendIndex& out, bool fullScan, SecondStagePhases* phases)
{
    SecondStagePhases local;
    SecondStagePhases& times = phases ? *phases : local;
    auto stage = std::make_unique<SecondStage>(candidates, ordinals, groups, settings, maxWords, pool, &times);
    StageProgress progress(stage->comparisons(), wallTime(), stderr);
    double t = wallTime();
    // Most candidates take microseconds: a pool task each would spend more
    // on the queue than on the work, so workers claim small batches, and a
    // batch updates the progress counter once. Inline, every candidate does.
    const size_t batch = pool ? 32 : 1;
    forEachIndex(pool, (stage->size() + batch - 1) / batch, [&](size_t b) {
        progress.add(stage->searchRange(b * batch, (b + 1) * batch, fullScan));
    });
    times.match += wallTime() - t;
    t = wallTime();
    stage->collect(out);
    stage.reset();
    times.output += wallTime() - t;
}

} // namespace sv
