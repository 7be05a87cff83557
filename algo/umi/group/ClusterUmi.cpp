#include "algo/umi/group/ClusterUmi.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <limits>
#include <numeric>
#include <typeinfo>
#include <zlib.h>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/base/umi.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"

namespace {

constexpr uint32_t kPairMask = BAM_FSECONDARY | BAM_FSUPPLEMENTARY;

bool rev1640()
{
    static const bool set = std::getenv("rev_1640") != nullptr;
    return set;
}

// Reads are nearly always plain BAMReads: the exact type is checked first,
// which costs far less than the general cast.
const BAMRead* asBam(const Read* r)
{
    if (r && typeid(*r) == typeid(BAMRead)) return static_cast<const BAMRead*>(r);
    return dynamic_cast<const BAMRead*>(r);
}

// Sorts by an integer key, then by less (a total order) among equal keys.
// A window's keys usually span few values: a stable counting sort then
// orders the keys in linear time and only the runs of equal keys, mostly
// the copies of one molecule, pay for less.
template <typename T, typename KeyOf, typename Less>
void sortByKeyThen(std::vector<T>& items, KeyOf keyOf, Less less)
{
    const size_t n = items.size();
    if (n < 2) return;
    uint64_t lo = UINT64_MAX, hi = 0;
    bool ordered = true;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = keyOf(items[i]);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
        if (i > 0 && k < keyOf(items[i - 1])) ordered = false;
    }
    if (!ordered) {
        if (hi - lo > 4 * uint64_t(n) + 1024) {
            std::sort(items.begin(), items.end(), [&](const T& a, const T& b) {
                const uint64_t ka = keyOf(a), kb = keyOf(b);
                return ka != kb ? ka < kb : less(a, b);
            });
            return;
        }
        // Scratch kept per thread: windows come one after another, and
        // fresh buffers each time would cost page faults, not just mallocs.
        thread_local std::vector<uint32_t> start;
        start.assign(size_t(hi - lo) + 2, 0);
        for (const T& x : items) ++start[size_t(keyOf(x) - lo) + 1];
        for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
        thread_local std::vector<T> sorted;
        sorted.resize(n);
        for (T& x : items) sorted[start[size_t(keyOf(x) - lo)]++] = std::move(x);
        items.swap(sorted);
    }
    for (size_t s = 0; s < n;) {
        size_t e = s + 1;
        const uint64_t k = keyOf(items[s]);
        while (e < n && keyOf(items[e]) == k) ++e;
        if (e - s > 1) std::sort(items.begin() + ptrdiff_t(s), items.begin() + ptrdiff_t(e), less);
        s = e;
    }
}

// Full record order for BAM-backed reads; other reads after them, in the
// order of compareReads; input order settles reads that compare equal. The
// packed keys (contig, position, strand) are sorted as plain integers and
// only runs of equal keys, mostly the copies of one molecule, pay for the
// full record comparison. The casts are made once, not per comparison.
void sortByRecord(std::span<Read*> reads, std::vector<const BAMRead*>& bams)
{
    struct Keyed {
        uint64_t key;
        uint32_t index;
    };
    const size_t n = reads.size();
    thread_local std::vector<Read*> input;
    thread_local std::vector<const BAMRead*> cast;
    thread_local std::vector<Keyed> keyed;
    thread_local std::vector<uint32_t> others;
    input.assign(reads.begin(), reads.end());
    cast.resize(n);
    keyed.clear();
    others.clear();
    keyed.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const BAMRead* b = asBam(input[i]);
        cast[i] = b;
        if (!b) {
            others.push_back(uint32_t(i));
            continue;
        }
        const uint64_t key = uint64_t(uint32_t(b->bam.tid)) << 33 | uint64_t(uint32_t(b->bam.pos) ^ 0x80000000u) << 1 |
                             uint64_t((b->bam.flag & BAM_FREVERSE) ? 1 : 0);
        keyed.push_back({key, uint32_t(i)});
    }
    // Among equal keys the contig, position and strand are equal, so the
    // full record order starts at the name.
    sortByKeyThen(keyed, [](const Keyed& k) { return k.key; }, [&](const Keyed& a, const Keyed& b) {
        const bam1_t* x = &cast[a.index]->bam;
        const bam1_t* y = &cast[b.index]->bam;
        if (const int c = std::strcmp(bam_qname(x), bam_qname(y))) return c < 0;
        if (const int c = bam_compare_full(x, y, 2, nullptr, nullptr, false, 0)) return c < 0;
        return a.index < b.index;
    });
    std::sort(others.begin(), others.end(), [&](uint32_t a, uint32_t b) {
        if (const int c = compareReads(input[a], input[b])) return c < 0;
        return a < b;
    });
    bams.resize(n);
    size_t out = 0;
    for (const Keyed& k : keyed) {
        reads[out] = input[k.index];
        bams[out++] = cast[k.index];
    }
    for (uint32_t i : others) {
        reads[out] = input[i];
        bams[out++] = nullptr;
    }
}

void putLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct PairCoordInfo {
    int32_t tid[2] = {-1, -1};
    int64_t coord[2] = {0, 0};
    Read* first = nullptr;
    Read* second = nullptr;
    uint8_t orientation = 0; // bit 0: first reverse, bit 1: second reverse
    uint8_t mapped = 0;      // bit 0: first mapped, bit 1: second mapped
    uint8_t strand = 0;
};

struct SingleCoordInfo {
    int32_t tid = -1;
    int32_t pos = 0;
    Read* read = nullptr;
    uint8_t reverse = 0;
    uint8_t mapped = 0;
};

uint8_t strandMarker(const Read* first, const BAMRead* b, const UMIParam& p)
{
    if (p.duplex == 0) return uint8_t(first->flag & BAM_FREAD1);
    if (!b || p.umi_tag.size() != 2) return 0;
    const uint8_t* t = bam_find_tag(&b->bam, p.umi_tag.c_str());
    if (!t || *t != 'Z') return 0;
    const char* v = reinterpret_cast<const char*>(t + 1);
    const size_t n = strnlen(v, size_t(b->bam.data + b->bam.data_len - (t + 1)));
    if (n == 0) return 0;
    const char last = v[n - 1];
    if (last != '0' && last != '1') return 0;
    if (p.duplex_umi_protocol == 1) return uint8_t(first->flag & BAM_FREAD1);
    if (p.duplex_umi_protocol == 0)
        return ((last == '0' && (first->flag & BAM_FREAD1)) || (last == '1' && (first->flag & BAM_FREAD2))) ? 1 : 0;
    return 0;
}

bool basesWithin(Read* a, Read* b, int32_t tol)
{
    return tol < 0 || readsEditDistance(a, b) <= uint64_t(tol);
}

int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// The reads of the window as (first, second) pairs and single reads, as
// pairReads makes them: paired reads (flag 0x1, not secondary or
// supplementary) meet the next read of their name; pairs in the order they
// complete, the other reads in window order. Sorting indices by name keeps
// the window's reads where they are and allocates no list nodes.
void splitPairs(std::span<Read*> reads, std::vector<std::pair<uint32_t, uint32_t>>& pairs, std::vector<uint32_t>& singles)
{
    const size_t n = reads.size();
    // Open addressing over name hashes: slot -> index of the read waiting
    // for its mate, or -1.
    size_t size = 16;
    while (size < 2 * n) size <<= 1;
    thread_local std::vector<int32_t> slots;
    thread_local std::vector<uint8_t> paired;
    slots.assign(size, -1);
    paired.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        Read* r = reads[i];
        if (!(r->flag & 0x1) || r->excludedBy(kPairMask) || !r->qname) continue;
        uint64_t h = 1469598103934665603ull;
        for (const char* c = r->qname; *c; ++c) h = (h ^ uint8_t(*c)) * 1099511628211ull;
        // -2 marks the slot of a completed pair: lookups pass it, inserts reuse it.
        size_t s = size_t(h) & (size - 1);
        size_t freeSlot = SIZE_MAX;
        for (; slots[s] != -1; s = (s + 1) & (size - 1)) {
            if (slots[s] == -2) {
                if (freeSlot == SIZE_MAX) freeSlot = s;
            } else if (std::strcmp(reads[size_t(slots[s])]->qname, r->qname) == 0) {
                break;
            }
        }
        if (slots[s] == -1) {
            slots[freeSlot == SIZE_MAX ? s : freeSlot] = int32_t(i);
            continue;
        }
        const size_t first = size_t(slots[s]);
        pairs.emplace_back(uint32_t(first), uint32_t(i));
        paired[first] = paired[i] = 1;
        slots[s] = -2;
    }
    for (size_t i = 0; i < n; ++i)
        if (!paired[i]) singles.push_back(uint32_t(i));
}

} // namespace

std::string crcLabel(const uint8_t* bytes, size_t n)
{
    const uint32_t c = uint32_t(crc32(0L, bytes, uInt(n)));
    static const char hex[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 0; i < 8; ++i) out[size_t(i)] = hex[(c >> (4 * i)) & 0xF];
    return out;
}

void ClusterUmiReadsByCoord::cluster(std::span<Read*> reads, std::vector<PairedReadCluster>& paired,
                                     std::vector<SingleReadCluster>& single) const
{
    paired.clear();
    single.clear();
    // Scratch kept per thread from one window to the next.
    thread_local std::vector<const BAMRead*> bams;
    thread_local std::vector<std::pair<uint32_t, uint32_t>> pairs;
    thread_local std::vector<uint32_t> singles;
    thread_local std::vector<PairCoordInfo> infos;
    thread_local std::vector<SingleCoordInfo> sinfos;
    pairs.clear();
    singles.clear();
    infos.clear();
    sinfos.clear();
    sortByRecord(reads, bams);
    splitPairs(reads, pairs, singles);
    // Reads that are not BAM-backed are grouped with contig -1.
    auto contigOf = [&](uint32_t i) { return bams[i] ? reads[i]->tid : -1; };
    const UMIParam& p = *param_;
    const int64_t tol = p.coord_cmp_tol;

    infos.reserve(pairs.size());
    for (auto [ia, ib] : pairs) {
        PairCoordInfo info;
        Read* a = reads[ia];
        Read* b = reads[ib];
        const BAMRead* ba = bams[ia];
        const BAMRead* bb = bams[ib];
        int32_t ta = contigOf(ia), tb = contigOf(ib);
        int64_t ca = fivePrimePos(a, true), cb = fivePrimePos(b, true);
        const bool ma = !(a->flag & BAM_FUNMAP), mb = !(b->flag & BAM_FUNMAP);
        if (tb < ta || (tb == ta && cb < ca) || (!ma && mb)) {
            std::swap(a, b);
            std::swap(ba, bb);
            std::swap(ta, tb);
            std::swap(ca, cb);
        }
        info.tid[0] = ta;
        info.tid[1] = tb;
        info.coord[0] = ca;
        info.coord[1] = cb;
        info.first = a;
        info.second = b;
        info.orientation = uint8_t(((a->flag & BAM_FREVERSE) ? 1 : 0) | ((b->flag & BAM_FREVERSE) ? 2 : 0));
        info.mapped = uint8_t(((a->flag & BAM_FUNMAP) ? 0 : 1) | ((b->flag & BAM_FUNMAP) ? 0 : 2));
        info.strand = strandMarker(a, ba, p);
        infos.push_back(info);
    }
    // The second coordinate and the read name settle ties, so the output
    // never depends on the input order. The coordinate keys are packed into
    // integers that order as the fields do; the input position keeps the
    // sort stable.
    {
        struct Packed {
            uint64_t first;  // contig, then the 5' position as 32 bits
            uint64_t middle; // orientation, mapping, strand, second contig
            int64_t second;  // second 5' position
            uint32_t index;
        };
        auto bias = [](int32_t v) { return uint64_t(uint32_t(v) ^ 0x80000000u); };
        thread_local std::vector<Packed> packed;
        packed.resize(infos.size());
        for (size_t i = 0; i < infos.size(); ++i) {
            const PairCoordInfo& x = infos[i];
            packed[i] = {bias(x.tid[0]) << 32 | bias(int32_t(uint32_t(uint64_t(x.coord[0])))),
                         uint64_t(x.orientation) << 48 | uint64_t(x.mapped) << 40 | uint64_t(x.strand) << 32 |
                             bias(x.tid[1]),
                         x.coord[1], uint32_t(i)};
        }
        sortByKeyThen(packed, [](const Packed& k) { return k.first; }, [&](const Packed& x, const Packed& y) {
            if (x.middle != y.middle) return x.middle < y.middle;
            if (x.second != y.second) return x.second < y.second;
            const char* nx = infos[x.index].first->qname;
            const char* ny = infos[y.index].first->qname;
            if (const int c = std::strcmp(nx ? nx : "", ny ? ny : "")) return c < 0;
            return x.index < y.index;
        });
        thread_local std::vector<PairCoordInfo> sorted;
        sorted.clear();
        sorted.reserve(infos.size());
        for (const Packed& k : packed) sorted.push_back(infos[k.index]);
        infos.swap(sorted);
    }

    auto samePair = [&](const PairCoordInfo& prev, const PairCoordInfo& cur) {
        return cur.orientation == prev.orientation && cur.tid[0] == prev.tid[0] && cur.tid[1] == prev.tid[1] &&
               cur.mapped == prev.mapped && cur.strand == prev.strand && absDiff(cur.coord[0], prev.coord[0]) <= tol &&
               absDiff(cur.coord[1], prev.coord[1]) <= tol && basesWithin(cur.first, prev.first, p.edit_dist_tol) &&
               basesWithin(cur.second, prev.second, p.edit_dist_tol);
    };
    // One family per run of neighbours that agree; its size is known
    // before its list is filled.
    int32_t key = 0;
    for (size_t i = 0; i < infos.size();) {
        size_t j = i + 1;
        while (j < infos.size() && samePair(infos[j - 1], infos[j])) ++j;
        PairedReadCluster family;
        family.key = key++;
        family.reads.reserve(j - i);
        bool spanSet = false;
        for (size_t k = i; k < j; ++k) {
            const PairCoordInfo& cur = infos[k];
            if (!rev1640() && cur.tid[0] == cur.tid[1] && cur.mapped == 3 && cur.orientation == 2) {
                if (!spanSet) {
                    family.spanStart = cur.coord[0];
                    family.spanEnd = cur.coord[1] + 1;
                    spanSet = true;
                } else {
                    family.spanStart = std::min(family.spanStart, cur.coord[0]);
                    family.spanEnd = std::max(family.spanEnd, cur.coord[1] + 1);
                }
            }
            family.reads.emplace_back(cur.first, cur.second);
        }
        const PairCoordInfo& first = infos[i];
        uint8_t bytes[14] = {};
        putLE32(bytes + 4, uint32_t(uint64_t(first.coord[0])));
        putLE32(bytes + 8, uint32_t(uint64_t(first.coord[1])));
        bytes[12] = first.orientation;
        bytes[13] = first.strand;
        family.barcode = crcLabel(bytes, sizeof bytes);
        paired.push_back(std::move(family));
        i = j;
    }

    sinfos.reserve(singles.size());
    for (uint32_t i : singles) {
        Read* r = reads[i];
        SingleCoordInfo s;
        s.tid = contigOf(i);
        s.pos = int32_t(fivePrimePos(r, true));
        s.read = r;
        s.reverse = (r->flag & BAM_FREVERSE) ? 1 : 0;
        s.mapped = (r->flag & BAM_FUNMAP) ? 0 : 1;
        sinfos.push_back(s);
    }
    std::stable_sort(sinfos.begin(), sinfos.end(), [](const SingleCoordInfo& x, const SingleCoordInfo& y) {
        if (x.tid != y.tid) return x.tid < y.tid;
        if (x.pos != y.pos) return x.pos < y.pos;
        if (x.reverse != y.reverse) return x.reverse < y.reverse;
        if (x.mapped != y.mapped) return x.mapped < y.mapped;
        return std::strcmp(x.read->qname ? x.read->qname : "", y.read->qname ? y.read->qname : "") < 0;
    });
    auto sameSingle = [&](const SingleCoordInfo& prev, const SingleCoordInfo& cur) {
        return cur.reverse == prev.reverse && cur.tid == prev.tid && cur.mapped == prev.mapped &&
               absDiff(cur.pos, prev.pos) <= tol && basesWithin(cur.read, prev.read, p.edit_dist_tol);
    };
    int32_t skey = paired.empty() ? 1 : int32_t(paired.size());
    for (size_t i = 0; i < sinfos.size();) {
        size_t j = i + 1;
        while (j < sinfos.size() && sameSingle(sinfos[j - 1], sinfos[j])) ++j;
        SingleReadCluster sfam;
        sfam.key = skey++;
        const SingleCoordInfo& first = sinfos[i];
        uint8_t bytes[10] = {};
        putLE32(bytes + 4, uint32_t(first.pos));
        bytes[8] = first.reverse;
        sfam.barcode = crcLabel(bytes, sizeof bytes);
        sfam.reads.reserve(j - i);
        for (size_t k = i; k < j; ++k) sfam.reads.push_back(sinfos[k].read);
        single.push_back(std::move(sfam));
        i = j;
    }
}

namespace {

// Connected groups of members that are similar to an earlier member; each
// group listed in member order, the groups by their first member.
std::vector<std::vector<size_t>> connectedGroups(size_t n, const std::function<bool(size_t, size_t)>& similar)
{
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t(0));
    auto find = [&](size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (find(i) != find(j) && similar(i, j)) parent[std::max(find(i), find(j))] = std::min(find(i), find(j));
    std::vector<std::vector<size_t>> groups;
    std::vector<int64_t> slot(n, -1);
    for (size_t i = 0; i < n; ++i) {
        const size_t root = find(i);
        if (slot[root] < 0) {
            slot[root] = int64_t(groups.size());
            groups.emplace_back();
        }
        groups[size_t(slot[root])].push_back(i);
    }
    return groups;
}

} // namespace

void ClusterUmiReadsSimple::cluster(std::span<Read*> reads, std::vector<PairedReadCluster>& paired,
                                    std::vector<SingleReadCluster>& single) const
{
    paired.clear();
    single.clear();
    std::stable_sort(reads.begin(), reads.end(), [](const Read* a, const Read* b) {
        return std::strcmp(a->qname ? a->qname : "", b->qname ? b->qname : "") < 0;
    });
    std::vector<std::pair<uint32_t, uint32_t>> pairIndex;
    std::vector<uint32_t> singleIndex;
    splitPairs(reads, pairIndex, singleIndex);
    std::vector<std::pair<Read*, Read*>> pairs;
    for (auto [a, b] : pairIndex) pairs.emplace_back(reads[a], reads[b]);
    std::vector<Read*> singles;
    for (uint32_t i : singleIndex) singles.push_back(reads[i]);
    const int64_t limit = param_->simpleMismatchLimit;
    int32_t key = 0;

    std::map<std::pair<int32_t, int32_t>, std::vector<std::pair<Read*, Read*>>> pairGroups;
    for (const auto& pr : pairs) pairGroups[{pr.first->l_qseq, pr.second->l_qseq}].push_back(pr);
    for (auto& [lens, members] : pairGroups) {
        auto similar = [&](size_t i, size_t j) {
            const auto& x = members[i];
            const auto& y = members[j];
            return hammingDistance(x.first->getBases(), y.first->getBases(), x.first->l_qseq) +
                       hammingDistance(x.second->getBases(), y.second->getBases(), x.second->l_qseq) <=
                   2 * limit;
        };
        for (const auto& g : connectedGroups(members.size(), similar)) {
            PairedReadCluster c;
            c.key = key++;
            for (size_t i : g) c.reads.push_back(members[i]);
            paired.push_back(std::move(c));
        }
    }
    std::map<int32_t, std::vector<Read*>> singleGroups;
    for (Read* r : singles) singleGroups[r->l_qseq].push_back(r);
    for (auto& [len, members] : singleGroups) {
        auto similar = [&](size_t i, size_t j) {
            return hammingDistance(members[i]->getBases(), members[j]->getBases(), members[i]->l_qseq) <= limit;
        };
        for (const auto& g : connectedGroups(members.size(), similar)) {
            SingleReadCluster c;
            c.key = key++;
            for (size_t i : g) c.reads.push_back(members[i]);
            single.push_back(std::move(c));
        }
    }
}

uint64_t editDistance(const char* a, const char* b, size_t lenA, size_t lenB, int transpositions)
{
    // Three rows: two back for the swap step, the one before, the current.
    thread_local std::vector<uint64_t> rows;
    const size_t width = lenB + 1;
    if (rows.size() < 3 * width) rows.resize(3 * width);
    uint64_t* prev2 = rows.data();
    uint64_t* prev = prev2 + width;
    uint64_t* cur = prev + width;
    for (size_t j = 0; j <= lenB; ++j) prev[j] = j;
    for (size_t i = 1; i <= lenA; ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= lenB; ++j) {
            const uint64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            uint64_t v = std::min({prev[j - 1] + cost, cur[j - 1] + 1, prev[j] + 1});
            if (transpositions == 1 && i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                v = std::min(v, prev2[j - 2] + cost);
            cur[j] = v;
        }
        uint64_t* t = prev2;
        prev2 = prev;
        prev = cur;
        cur = t;
    }
    return prev[lenB];
}

int64_t hammingDistance(const char* a, const char* b, int64_t n)
{
    int64_t d = 0;
    for (int64_t i = 0; i < n; ++i) d += a[i] != b[i];
    return d;
}

uint64_t readsEditDistance(Read* a, Read* b)
{
    return editDistance(a->getBases(), b->getBases(), size_t(a->l_qseq), size_t(b->l_qseq), 0);
}
