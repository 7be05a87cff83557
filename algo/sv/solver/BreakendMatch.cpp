/*
 * Pairs single breakends whose haplotypes read as reverse complements of each other where they
 * overlap. A seed cut from one haplotype is looked up in its own and later haplotypes, through
 * SeedIndex or by a direct scan, and extendHit follows each hit to the end of one haplotype. solve
 * spreads this over chunks, and applyMatches then gives each breakend at most one match. Matches
 * refer to breakends by index and breakends point back into the match vector, so neither vector
 * may be reordered or resized once matches are assigned.
 */
#include "algo/sv/solver/BreakendMatch.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>

#include "base/Error.h"
#include "base/coop/thread_coop.h"

namespace svsolver {

bool breakendLess(const Breakend& a, const Breakend& b)
{
    if (int c = a.contig.compare(b.contig); c != 0) return c < 0;
    if (a.pos != b.pos) return a.pos < b.pos;
    if (a.pos2 != b.pos2) return a.pos2 < b.pos2;
    return a.alleleIndex < b.alleleIndex;
}

// The result is upper case for either case of input. An ambiguity code maps to the complementary
// set: M is A or C, so it becomes K, G or T.
char iupacComplement(char c)
{
    switch (c) {
    case 'A': case 'a': return 'T';
    case 'T': case 't': return 'A';
    case 'C': case 'c': return 'G';
    case 'G': case 'g': return 'C';
    case 'M': case 'm': return 'K';
    case 'K': case 'k': return 'M';
    case 'R': case 'r': return 'Y';
    case 'Y': case 'y': return 'R';
    case 'V': case 'v': return 'B';
    case 'B': case 'b': return 'V';
    case 'H': case 'h': return 'D';
    case 'D': case 'd': return 'H';
    case 'S': case 's': return 'S';
    case 'W': case 'w': return 'W';
    case 'N': case 'n': return 'N';
    case '=': return '=';
    default: return 'N';
    }
}

std::string reverseComplement(std::string_view s)
{
    std::string out(s.size(), 'N');
    for (size_t i = 0; i < s.size(); ++i) out[s.size() - 1 - i] = iupacComplement(s[i]);
    return out;
}

// A side 1 allele ends with the dot and its sequence runs towards the breakend, so the joined text
// is turned round. Allele GAC. with sequence TTG has AC inserted, joins to TTGAC and gives GTCAA;
// allele .ACG with the same sequence gives ACTTG.
std::string orientedHaplotype(std::string_view allele, std::string_view bndhapSequence)
{
    const std::string_view inserted = allele.size() >= 2 ? allele.substr(1, allele.size() - 2) : std::string_view();
    if (!allele.empty() && allele.back() == '.') {
        std::string joined(bndhapSequence);
        joined.append(inserted);
        return reverseComplement(joined);
    }
    std::string hap(inserted);
    hap.append(bndhapSequence);
    return hap;
}

bool startsWithTandemRepeat(std::string_view hap, const Params& params)
{
    const int64_t size = int64_t(hap.size());
    for (int64_t p = 1; p <= params.repeatPeriod && p * 3 <= size; ++p) {
        // With the default parameters, period 6 and a haplotype of at least 20 bases, the limit is
        // 20: copies start at 6, 12 and 18, the last compared on two bases. That makes four
        // copies, and 6 * 4 = 24 reaches the span, so a partial copy counts as a whole one.
        const int64_t limit = std::min(size, std::max(params.repeatCopies * p, params.repeatSpan));
        int64_t copies = 1;
        for (int64_t at = p; at < limit; at += p) {
            // A last partial copy is compared on the bases it has.
            const int64_t n = std::min(p, limit - at);
            if (hap.compare(size_t(at), size_t(n), hap.substr(0, size_t(n))) != 0) break;
            ++copies;
        }
        if (copies >= params.repeatCopies && p * copies >= params.repeatSpan) return true;
    }
    return false;
}

namespace {

bool consumesQuery(char op) { return op == 'M' || op == 'I' || op == 'S' || op == '=' || op == 'X'; }
bool consumesReference(char op) { return op == 'M' || op == 'D' || op == 'N' || op == '=' || op == 'X'; }

} // namespace

// An empty text is valid and gives no operations. After a failure ops still holds the operations
// read so far.
bool parseCigar(std::string_view text, std::vector<CigarOp>& ops)
{
    ops.clear();
    size_t i = 0;
    while (i < text.size()) {
        uint64_t len = 0;
        const size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            len = len * 10 + uint64_t(text[i] - '0');
            if (len > UINT32_MAX) return false;
            ++i;
        }
        if (i == digits || i == text.size()) return false;
        const char op = text[i++];
        if (std::string_view("MIDNSHP=X").find(op) == std::string_view::npos) return false;
        ops.push_back({op, uint32_t(len)});
    }
    return true;
}

// Walks away from the breakend, from the front for side 0 and from the back for side 1, until
// junction query bases are used, and counts the reference bases passed. For 5I10M2D50M on side 0
// and junction 12, the 10M leaves 2, the 2D adds reference bases only and the 50M takes the rest:
// 10 + 2 + 2 = 14. The mirrored CIGAR on side 1 gives -14.
bool referenceOffset(const Breakend& b, int32_t junction, int32_t& offset)
{
    offset = 0;
    if (junction <= 0) return true;
    int64_t remaining = junction;
    int64_t moved = 0;
    const size_t n = b.ops.size();
    // The end operation (the inserted bases) is skipped.
    for (size_t t = 1; t < n; ++t) {
        const CigarOp& op = b.side == 0 ? b.ops[t] : b.ops[n - 1 - t];
        const bool query = consumesQuery(op.op);
        if (query && remaining <= int64_t(op.len)) {
            if (consumesReference(op.op)) moved += remaining;
            offset = int32_t(b.side == 1 ? -moved : moved);
            return true;
        }
        if (query) remaining -= op.len;
        if (consumesReference(op.op)) moved += op.len;
    }
    // Also reached for an empty CIGAR when the junction is positive; offset is still 0 then.
    return false;
}

bool mateNotation(const Breakend& r, const Breakend& s, int32_t junction, int32_t sOffset, std::string& out)
{
    const int64_t rl = int64_t(r.allele.size());
    const int64_t sl = int64_t(s.allele.size());
    const int64_t j = junction;
    std::string bases;
    if (j >= 0) {
        bases = r.allele.substr(size_t(rl - 2), 1);
    } else if (j + rl - 2 >= 0) {
        bases = r.allele.substr(size_t(rl - 2 + j), size_t(1 - j));
    } else {
        const int64_t count = 2 - j - rl;
        const int64_t from = sl + j + rl - 4;
        if (from < 0) return false; // s has fewer inserted bases than the junction needs
        bases = reverseComplement(std::string_view(s.allele).substr(size_t(from), size_t(count)));
        bases.append(r.allele, 0, size_t(rl - 1));
    }
    // Side 0 has its sequence to the right of its position, which VCF marks with [, and side 1 to
    // the left, marked with ].
    const char bracket = s.side == 0 ? '[' : ']';
    char text[64];
    std::snprintf(text, sizeof text, ":%u%c", uint32_t(int64_t(s.pos) + sOffset + 1), bracket);
    std::string mate(1, bracket);
    mate += s.contig;
    mate += text;
    out = r.side == 1 ? reverseComplement(bases) + mate : mate + bases;
    return true;
}

namespace {

int baseCode(char c)
{
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
    }
}

uint64_t hashKey(std::string_view s)
{
    uint64_t h = 1469598103934665603ULL; // FNV-1a
    for (char c : s) {
        h ^= uint8_t(c);
        h *= 1099511628211ULL;
    }
    // A packed key uses at most 62 bits, so the top bit keeps hashed keys apart from packed ones.
    return h | (1ULL << 63);
}

} // namespace

// Empty items are dropped too, and the rest keep their order. DP=7;CIPOS=-1,1;IMPRECISE with
// BNDOVL=25 added becomes DP=7;IMPRECISE;BNDOVL=25.
std::string replaceSolverInfo(std::string_view info, std::string_view added)
{
    std::string out;
    if (info != ".") {
        for (size_t at = 0; at <= info.size();) {
            size_t stop = info.find(';', at);
            if (stop == std::string_view::npos) stop = info.size();
            const std::string_view item = info.substr(at, stop - at);
            const std::string_view key = item.substr(0, item.find('='));
            if (!item.empty() && key != "CIPOS" && key != "BNDOVL") {
                if (!out.empty()) out += ';';
                out += item;
            }
            at = stop + 1;
        }
    }
    if (!added.empty()) {
        if (!out.empty()) out += ';';
        out += added;
    }
    return out.empty() ? std::string(".") : out;
}

// Must give the same key as forEachKey for the same bases, or index lookups miss hits. ACG packs
// to 0, 1, 2, which is 6.
uint64_t seedKey(std::string_view s)
{
    uint64_t packed = 0;
    for (char c : s) {
        const int code = baseCode(c);
        if (code < 0 || s.size() > 31) return hashKey(s);
        packed = packed << 2 | uint64_t(code);
    }
    return packed;
}

namespace {

struct Window {
    int64_t lo;
    int64_t hi; // exclusive end of the bases a seed may cover
};

// The search window in H2 for a seed of length m whose breakend has
// `inserted1` inserted bases.
Window searchWindow(int64_t inserted1, const Breakend& b2, const Params& params, int64_t m)
{
    // w is the number of seed bases past b1's inserted bases. With m 20 and inserted1 5 it is 15;
    // for a b2 with 50 inserted bases and a haplotype of 200, the default parameters give lo = 20
    // - 15 = 5, l = 100 and hi = 100 + 20 - 15 = 105.
    const int64_t w = m - std::min(m, inserted1);
    const int64_t i2 = b2.inserted();
    const int64_t h2 = int64_t(b2.hap.size());
    const int64_t lo = std::max<int64_t>(0, std::max<int64_t>(0, i2 - params.maxInsertion) - w);
    const int64_t l = std::min(h2, i2 + params.maxOverlap);
    const int64_t hi = std::min(h2, l + m - std::min(l, w));
    return {lo, hi};
}

// The widest window any breakend's seed can have in b2.
Window widestWindow(const Breakend& b2, const Params& params, int64_t m)
{
    // Takes w as m for the low end and as 0 for the high end, the extremes of searchWindow. A
    // narrower window would leave out entries that the direct scan finds.
    const int64_t i2 = b2.inserted();
    const int64_t h2 = int64_t(b2.hap.size());
    const int64_t lo = std::max<int64_t>(0, std::max<int64_t>(0, i2 - params.maxInsertion) - m);
    const int64_t l = std::min(h2, i2 + params.maxOverlap);
    return {lo, std::min(h2, l + m)};
}

struct Seed {
    std::string bases; // reverse-complemented
    int64_t end = 0;   // end of the seed in H1
};

// The seed ends where the inserted bases end, or covers the first m bases when fewer are inserted.
// With m 20, 5 inserted bases give [0, 20) and 28 give [8, 28). It is reverse-complemented because
// the mate reads the junction from the other strand.
Seed makeSeed(const Breakend& b1, int64_t m)
{
    if (int64_t(b1.hap.size()) < m)
        throw RuntimeError("SVSolver: breakend " + b1.contig + ":" + std::to_string(b1.pos + 1) + " allele " +
                           b1.allele.substr(0, 40) + " has a haplotype of " + std::to_string(b1.hap.size()) +
                           " bases, shorter than the seed length " + std::to_string(m));
    Seed seed;
    seed.end = std::max<int64_t>(b1.inserted(), m);
    seed.bases = reverseComplement(std::string_view(b1.hap).substr(size_t(seed.end - m), size_t(m)));
    return seed;
}

// Extends one hit of b1's seed at offset h of b2's haplotype. Returns true
// when the hit only rejoins the reference: the search of b2 ends.
bool extendHit(const std::vector<Breakend>& map, uint32_t i1, uint32_t i2, const Seed& seed, int64_t h,
               const Params& params, std::vector<Adjacency>& out, SolveCounts& counts)
{
    const Breakend& b1 = map[i1];
    const Breakend& b2 = map[i2];
    const std::string& h1 = b1.hap;
    const std::string& h2 = b2.hap;
    const int64_t len1 = int64_t(h1.size());
    const int64_t len2 = int64_t(h2.size());
    // a is where the seed starts in the reverse complement of H1. That strand is laid on H2 with
    // the seed at h: k is the first H2 base covered, and H1 is read backwards from n - 1. With
    // len1 100, seed.end 20 and h 10, a is 80, k is 0 and n is 30, so the far 70 bases of H1 hang
    // over the start of H2.
    const int64_t a = len1 - seed.end;
    const int64_t k = h > a ? h - a : 0;
    const int64_t n = h > a ? len1 : len1 + h - a;
    int64_t matched = 0;
    while (matched < n && k + matched < len2 && iupacComplement(h1[size_t(n - 1 - matched)]) == h2[size_t(k + matched)])
        ++matched;
    if (matched < n && k + matched < len2) return false; // a mismatch before either end
    const int64_t overlap = std::min(n, len2 - k);
    if (overlap < params.minMatch) return false;
    // The matched terms cancel, leaving n + k less both inserted lengths. With n 30, k 0 and
    // nothing inserted it is 30, and both CIGARs are walked; with 25 inserted bases on each side
    // it is -20, and both offsets stay 0.
    const int64_t junction = (n - matched) + (k + matched) - b1.inserted() - b2.inserted();
    Adjacency adj;
    adj.overlap = int32_t(overlap);
    adj.junction = int32_t(junction);
    adj.b1 = i1;
    adj.b2 = i2;
    adj.hit = int32_t(h);
    if (!referenceOffset(b1, adj.junction, adj.offset1) || !referenceOffset(b2, adj.junction, adj.offset2)) {
        ++counts.walkDrops;
        return false;
    }
    // Opposite sides of one contig with neighbouring shifted positions are the unbroken reference:
    // b1 on side 1 at pos 99 and b2 on side 0 at pos 100, offsets 0, satisfy 100 == 99 + 0 + 1.
    // This hit is not stored, but earlier hits of the same pair stay in out.
    if (b1.contig == b2.contig && b1.side != b2.side && adj.offset1 == -adj.offset2 &&
        int64_t(b2.pos) + 2 * b2.side == int64_t(b1.pos) + adj.offset1 + 1)
        return true;
    out.push_back(adj);
    return false;
}

// Offsets of every occurrence of the seed in [lo, hi) of text (prefix table).
void findAll(const std::string& seed, const std::vector<int>& prefix, std::string_view text, int64_t lo, int64_t hi,
             std::vector<int64_t>& hits)
{
    hits.clear();
    const int64_t m = int64_t(seed.size());
    // Starting with nothing matched at lo keeps each hit wholly inside the window. After a hit the
    // state falls back through the table, so overlapping occurrences are found too.
    int64_t q = 0;
    for (int64_t i = lo; i < hi; ++i) {
        while (q > 0 && seed[size_t(q)] != text[size_t(i)]) q = prefix[size_t(q - 1)];
        if (seed[size_t(q)] == text[size_t(i)]) ++q;
        if (q == m) {
            hits.push_back(i - m + 1);
            q = prefix[size_t(q - 1)];
        }
    }
}

std::vector<int> prefixTable(const std::string& s)
{
    std::vector<int> pi(s.size(), 0);
    for (size_t i = 1, q = 0; i < s.size(); ++i) {
        while (q > 0 && s[i] != s[q]) q = size_t(pi[q - 1]);
        if (s[i] == s[q]) ++q;
        pi[i] = int(q);
    }
    return pi;
}

} // namespace

namespace {

// Calls f(key, offset) for every m-mer starting in [lo, hi - m].
template <class F>
void forEachKey(std::string_view hap, int64_t lo, int64_t hi, int64_t m, F&& f)
{
    if (hi - lo < m) return;
    if (m > 31) {
        for (int64_t h = lo; h + m <= hi; ++h) f(hashKey(hap.substr(size_t(h), size_t(m))), h);
        return;
    }
    const uint64_t mask = (1ULL << (2 * m)) - 1;
    uint64_t packed = 0;
    int64_t lastOther = lo - 1; // last position holding a base other than A, C, G, T
    for (int64_t i = lo; i < hi; ++i) {
        const int code = baseCode(hap[size_t(i)]);
        if (code < 0) lastOther = i;
        packed = (packed << 2 | uint64_t(code < 0 ? 0 : code)) & mask;
        const int64_t h = i - m + 1;
        if (h < lo) continue;
        // An m-mer holding another symbol was packed with 0 in its place, so it is hashed, as
        // seedKey does. Once that symbol has left the m-mer, the mask has removed it as well.
        f(lastOther >= h ? hashKey(hap.substr(size_t(h), size_t(m))) : packed, h);
    }
}

// Runs f(task) for tasks [0, n) on the pool (inline without one).
template <class F>
void onPool(thread_coop* pool, size_t n, F&& f)
{
    if (!pool || n <= 1) {
        for (size_t t = 0; t < n; ++t) f(t);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(n);
    // The tasks hold a reference to f, which refers to the caller's locals, so the wait must come
    // before this function returns.
    for (size_t t = 0; t < n; ++t) futures.push_back(pool->async([&f, t] { f(t); }));
    waitAll(pool, futures);
}

} // namespace

SeedIndex::SeedIndex(const std::vector<Breakend>& map, const Params& params, thread_coop* pool)
{
    const int64_t m = params.seedLength();
    const size_t buckets = size_t(1) << kBucketBits;
    const size_t per = 2000;
    const size_t tasks = (map.size() + per - 1) / per;
    // Two passes over the windows: bucket sizes per task, then the entries
    // written at their places; each bucket is sorted on its own.
    std::vector<std::vector<size_t>> counts(tasks, std::vector<size_t>(buckets + 1, 0));
    onPool(pool, tasks, [&](size_t t) {
        for (size_t i = t * per; i < std::min(map.size(), (t + 1) * per); ++i) {
            const Window w = widestWindow(map[i], params, m);
            forEachKey(map[i].hap, w.lo, w.hi, m, [&](uint64_t key, int64_t) { ++counts[t][bucketOf(key)]; });
        }
    });
    starts_.assign(buckets + 1, 0);
    // at[t][b] is the next free place of task t in bucket b. The tasks' ranges follow one another,
    // so they fill entries_ without overlap or locks. Counts of 3 and 2 in the first bucket put
    // task 0 at 0, task 1 at 3 and the next bucket at 5.
    std::vector<std::vector<size_t>> at(tasks, std::vector<size_t>(buckets, 0));
    size_t total = 0;
    for (size_t b = 0; b < buckets; ++b) {
        starts_[b] = total;
        for (size_t t = 0; t < tasks; ++t) {
            at[t][b] = total;
            total += counts[t][b];
        }
    }
    starts_[buckets] = total;
    entries_.reset(new Entry[total]);
    onPool(pool, tasks, [&](size_t t) {
        for (size_t i = t * per; i < std::min(map.size(), (t + 1) * per); ++i) {
            // Must visit the same keys as the counting pass, or places would stay unset or be
            // written past.
            const Window w = widestWindow(map[i], params, m);
            forEachKey(map[i].hap, w.lo, w.hi, m, [&](uint64_t key, int64_t h) {
                entries_[at[t][bucketOf(key)]++] = Entry{key, uint32_t(i), uint32_t(h)};
            });
        }
    });
    // 4096 buckets over 64 groups give 64 buckets per task. The bucket count must stay a multiple
    // of groups, or the last buckets would be left unsorted.
    const size_t groups = 64;
    onPool(pool, groups, [&](size_t g) {
        for (size_t b = g * (buckets / groups); b < (g + 1) * (buckets / groups); ++b)
            std::sort(entries_.get() + starts_[b], entries_.get() + starts_[b + 1],
                      [](const Entry& x, const Entry& y) {
                          if (x.key != y.key) return x.key < y.key;
                          if (x.breakend != y.breakend) return x.breakend < y.breakend;
                          return x.offset < y.offset;
                      });
    });
}

const SeedIndex::Entry* SeedIndex::begin(uint64_t key, const Entry*& end) const
{
    const size_t b = bucketOf(key);
    const Entry* first = entries_.get() + starts_[b];
    const Entry* last = entries_.get() + starts_[b + 1];
    auto range = std::equal_range(first, last, Entry{key, 0, 0},
                                  [](const Entry& x, const Entry& y) { return x.key < y.key; });
    end = range.second;
    return range.first;
}

// Both branches must yield the same matches in the same order: later breakends ascending, and hits
// by offset within one. i2 starts at i1, so a breakend can match itself and each pair is looked at
// once.
void solveChunk(const std::vector<Breakend>& map, size_t from, size_t to, const Params& params,
                const SeedIndex* index, std::vector<Adjacency>& out, SolveCounts& counts)
{
    const int64_t m = params.seedLength();
    std::vector<int64_t> hits;
    for (size_t i1 = from; i1 < to; ++i1) {
        const Breakend& b1 = map[i1];
        const Seed seed = makeSeed(b1, m);
        if (!index) {
            const std::vector<int> prefix = prefixTable(seed.bases);
            for (size_t i2 = i1; i2 < map.size(); ++i2) {
                const Window w = searchWindow(b1.inserted(), map[i2], params, m);
                findAll(seed.bases, prefix, map[i2].hap, w.lo, w.hi, hits);
                for (int64_t h : hits)
                    if (extendHit(map, uint32_t(i1), uint32_t(i2), seed, h, params, out, counts)) break;
            }
            continue;
        }
        const SeedIndex::Entry* end = nullptr;
        const SeedIndex::Entry* e = index->begin(seedKey(seed.bases), end);
        // Entries are in breakend order: skip those before b1.
        e = std::lower_bound(e, end, uint32_t(i1),
                             [](const SeedIndex::Entry& x, uint32_t b) { return x.breakend < b; });
        while (e != end) {
            const uint32_t i2 = e->breakend;
            const Window w = searchWindow(b1.inserted(), map[i2], params, m);
            bool stopped = false;
            // After a stop the loop still runs through the remaining entries of i2, so that e ends
            // at the next breakend.
            for (; e != end && e->breakend == i2; ++e) {
                // Entries come from the widest window, so b1's own window is applied here.
                if (stopped || int64_t(e->offset) < w.lo || int64_t(e->offset) + m > w.hi) continue;
                if (map[i2].hap.compare(e->offset, size_t(m), seed.bases) != 0) continue;
                stopped = extendHit(map, uint32_t(i1), i2, seed, e->offset, params, out, counts);
            }
        }
    }
}

std::vector<Adjacency> solve(const std::vector<Breakend>& map, const Params& params, thread_coop* pool, bool indexed,
                             SolveCounts& counts)
{
    std::unique_ptr<SeedIndex> index;
    if (indexed) index = std::make_unique<SeedIndex>(map, params, pool);
    // At least 1, as it divides below. 250 breakends in chunks of 100 make three chunks, the last
    // with 50.
    const size_t chunk = size_t(std::max<int64_t>(1, params.chunkSize));
    std::vector<Adjacency> all;
    if (!pool || map.size() <= chunk) {
        solveChunk(map, 0, map.size(), params, index.get(), all, counts);
        return all;
    }
    const size_t chunks = (map.size() + chunk - 1) / chunk;
    std::vector<std::vector<Adjacency>> slots(chunks);
    std::vector<SolveCounts> slotCounts(chunks);
    std::vector<std::future<void>> futures;
    futures.reserve(chunks);
    for (size_t c = 0; c < chunks; ++c)
        futures.push_back(pool->async([&, c] {
            solveChunk(map, c * chunk, std::min(map.size(), (c + 1) * chunk), params, index.get(), slots[c],
                       slotCounts[c]);
        }));
    waitAll(pool, futures);
    // Joining by chunk number, not by completion, gives the same order as a single run.
    for (size_t c = 0; c < chunks; ++c) {
        all.insert(all.end(), slots[c].begin(), slots[c].end());
        counts.walkDrops += slotCounts[c].walkDrops;
    }
    return all;
}

// The pointers stored in the map refer to elements of matches, so it must outlive their use and
// not be sorted or grown afterwards.
void applyMatches(std::vector<Breakend>& map, std::vector<Adjacency>& matches, bool dump)
{
    std::stable_sort(matches.begin(), matches.end(), [](const Adjacency& x, const Adjacency& y) {
        if (x.overlap != y.overlap) return x.overlap > y.overlap;
        if (x.b1 != y.b1) return x.b1 < y.b1;
        if (x.b2 != y.b2) return x.b2 < y.b2;
        if (x.junction != y.junction) return x.junction < y.junction;
        return x.hit < y.hit;
    });
    // The choice is greedy: with overlaps A-B 40, B-C 35 and C-D 25, A-B is taken, B-C is passed
    // over because B has a match, and C-D is taken.
    for (const Adjacency& a : matches) {
        Breakend& b1 = map[a.b1];
        Breakend& b2 = map[a.b2];
        if (dump)
            std::fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.overlap, a.junction, b1.contig.c_str(),
                         b1.pos + 1, b1.side == 0 ? 'L' : 'R', int(b1.support), b2.contig.c_str(), b2.pos + 1,
                         b2.side == 0 ? 'L' : 'R', int(b2.support));
        if (!b1.match && !b2.match) b1.match = b2.match = &a;
    }
}

} // namespace svsolver
