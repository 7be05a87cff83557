/*
 * Turns signatures into candidates by grouping, merging and annotating them, and keeps a position
 * index for finding candidates by their breakends. cluster cuts the signatures into groups of near
 * neighbours, which requires them to be sorted; cluster_fine splits a group by kind and normalizes
 * it, and process merges each kind, first along the sorted list in cluster_scan and then by
 * closest pairs in cluster_tree. The surviving tree roots pass through annotateCandidate before
 * they reach the output. Groups share no mutable state, so a thread pool may run them, with
 * results joined in group order.
 */
#include "algo/sv/longread/SvCluster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"

namespace {

std::string signatureText(const SvEdgeSignature& s, const std::vector<Contig>& contigs)
{
    std::string text;
    appendf(text, "%s\t%d\t%c\t%s\t%d\t%c\t%d\t%c\t", contigs[size_t(s.contig0)].name, s.pos0, s.neg0 ? '+' : '-',
            contigs[size_t(s.contig1)].name, s.pos1, s.neg1 ? '+' : '-', s.len, s.split ? 'S' : 'R');
    return text + std::string(s.name);
}

// Leaves support at 1, the breakend spreads at 0 and reads empty. The caller has to set the
// spreads, since a minimum left at 0 would survive later merges.
SVCandidate fromSignature(const SvEdgeSignature& s)
{
    SVCandidate c;
    c.contig0 = s.contig0;
    c.pos0 = uint32_t(s.pos0);
    c.neg0 = s.neg0;
    c.contig1 = s.contig1;
    c.pos1 = uint32_t(s.pos1);
    c.neg1 = s.neg1;
    c.len = s.len;
    c.split = s.split;
    return c;
}

uint32_t absDiff(uint32_t a, uint32_t b)
{
    return a > b ? a - b : b - a;
}

// w * own + (1 - w) * other, truncated toward zero.
template <class T>
T weighted(double w, T own, T other)
{
    return T(w * double(own) + (1 - w) * double(other));
}

// mergeCandidate's fields without the reads.
void mergeFields(SVCandidate& into, const SVCandidate& from)
{
    // Contigs, orientations and split stay as into has them, so both sides must agree on those.
    // Depths, deviations and filter are not merged.
    const int64_t total = int64_t(into.support) + from.support;
    // The weight needs into's support from before the sum is stored. With supports 3 and 1 at 1000
    // and 1010, w is 0.75 and the new position 1002; a total of 0 leaves into's values in place.
    const double w = total > 0 ? double(into.support) / double(total) : 1.0;
    into.min0 = std::min(into.min0, from.min0);
    into.min1 = std::min(into.min1, from.min1);
    into.max0 = std::max(into.max0, from.max0);
    into.max1 = std::max(into.max1, from.max1);
    into.support = int32_t(total);
    into.pos0 = weighted(w, into.pos0, from.pos0);
    into.pos1 = weighted(w, into.pos1, from.pos1);
    into.len = weighted(w, into.len, from.len);
}

// A copy of every field but the reads, which are moved: a merged tree node
// never reads them again.
SVCandidate takeCandidate(SVCandidate& c)
{
    SVCandidate out;
    std::map<std::string, ReadEvidence> reads = std::move(c.reads);
    c.reads.clear();
    out = c;
    out.reads = std::move(reads);
    return out;
}

// Whether two read maps hold one identical entry (name and numbers).
bool shareRead(const std::map<std::string, ReadEvidence>& a, const std::map<std::string, ReadEvidence>& b)
{
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    for (const auto& [name, v] : small) {
        auto it = large.find(name);
        // A common name with different numbers does not count, so two distinct signatures of one
        // read can still end up in one candidate.
        if (it != large.end() && it->second == v) return true;
    }
    return false;
}

double sampleSd(const std::vector<double>& v)
{
    if (v.size() < 2) return 0;
    double mean = 0;
    for (double x : v) mean += x;
    mean /= double(v.size());
    double ss = 0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return std::sqrt(ss / double(v.size() - 1));
}

} // namespace

// insert leaves existing entries alone, so for a read in both maps into's numbers win. Support
// still adds both sides and can therefore exceed the number of reads.
void mergeCandidate(SVCandidate& into, const SVCandidate& from)
{
    mergeFields(into, from);
    into.reads.insert(from.reads.begin(), from.reads.end());
}

// Each candidate is entered twice, once per breakend; bit 32 tells the ends apart. Candidate 7 is
// stored as 7 at contig0/pos0 and as 4294967303 at contig1/pos1. Both contig numbers must be 0 or
// more.
void addToBreakendIndex(BreakendIndex& index, const SVCandidate& c, uint32_t i)
{
    const size_t need = size_t(std::max(c.contig0, c.contig1)) + 1;
    if (index.size() < need) index.resize(need);
    index[size_t(c.contig0)][c.pos0].push_back(i);
    index[size_t(c.contig1)][c.pos1].push_back(uint64_t(i) | uint64_t(1) << 32);
}

// resize keeps entries the index already holds, so pass an empty one for a fresh build. The
// entries go stale if the queue is reordered or breakends change.
void buildBreakendIndex(BreakendIndex& index, const std::deque<SVCandidate>& queue, size_t contigCount)
{
    index.resize(contigCount);
    for (size_t i = 0; i < queue.size(); ++i) addToBreakendIndex(index, queue[i], uint32_t(i));
}

namespace {

template <class Keep>
void queryIndex(const BreakendIndex& index, int32_t contig, uint32_t lo, uint32_t hi, Keep keep,
                std::vector<uint32_t>& out)
{
    out.clear();
    if (contig < 0 || size_t(contig) >= index.size() || lo > hi) return;
    const auto& m = index[size_t(contig)];
    for (auto it = m.lower_bound(lo); it != m.end() && it->first <= hi; ++it)
        for (uint64_t e : it->second)
            if (keep(uint32_t(e), int(e >> 32))) out.push_back(uint32_t(e));
    // A short candidate can have both ends in the window and so appears twice; sorting lets unique
    // drop the repeat and gives ascending indices.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

} // namespace

// The orientation is checked on the end that lies in the window, not on the other one. queue must
// be the one the index was built from.
void queryBreakends(const BreakendIndex& index, const std::deque<SVCandidate>& queue, int32_t contig, uint32_t lo,
                    uint32_t hi, bool neg, bool splitOnly, std::vector<uint32_t>& out)
{
    queryIndex(
        index, contig, lo, hi,
        [&](uint32_t i, int end) {
            const SVCandidate& c = queue[i];
            return (end == 0 ? c.neg0 : c.neg1) == neg && (!splitOnly || c.split);
        },
        out);
}

void queryCandidates(const BreakendIndex& index, const std::deque<SVCandidate>& queue, int32_t contig, uint32_t lo,
                     uint32_t hi, bool splitOnly, std::vector<uint32_t>& out)
{
    queryIndex(
        index, contig, lo, hi, [&](uint32_t i, int) { return !splitOnly || queue[i].split; }, out);
}

SvCluster::SvCluster(const std::vector<Contig>& contigs, const DiveZadaRE::Param& param,
                     const std::vector<std::vector<uint64_t>>& coverage, uint64_t avgReadLen, thread_coop* pool,
                     int debug)
    : contigs_(contigs), param_(param), coverage_(coverage), avgReadLen_(avgReadLen), pool_(pool), debug_(debug)
{
}

void SvCluster::trace(const char* text) const
{
    std::fputs(text, stderr);
}

// Returns half-open ranges that cover all signatures in order without gaps. Just neighbours are
// compared, so a chain of small steps can make a group much wider than max_group_gap.
std::vector<std::pair<size_t, size_t>> SvCluster::cutGroups(const std::deque<SvEdgeSignature>& sigs) const
{
    std::vector<std::pair<size_t, size_t>> groups;
    const size_t n = sigs.size();
    if (n == 0) return groups;
    const size_t minGroup = size_t(std::max(param_.min_group_size, 0));
    const int64_t gap = param_.max_group_gap;
    size_t c = 0;
    for (size_t i = 1; i < n; ++i) {
        // No cut until the group has minGroup members: with 3, the first possible cut after c = 0
        // is at i = 3. A group can therefore mix contigs or kinds; candidateDistance keeps those
        // apart later.
        if (i < c + minGroup) continue;
        const SvEdgeSignature& a = sigs[i - 1];
        const SvEdgeSignature& b = sigs[i];
        if (a.contig0 != b.contig0 || a.contig1 != b.contig1 || a.split != b.split ||
            std::llabs(int64_t(a.pos0) - b.pos0) > gap || std::llabs(int64_t(a.pos1) - b.pos1) > gap) {
            groups.emplace_back(c, i);
            c = i;
        }
    }
    groups.emplace_back(c, n);
    return groups;
}

void SvCluster::cluster(const std::deque<SvEdgeSignature>& sigs, std::deque<SVCandidate>& out) const
{
    const size_t n = sigs.size();
    const bool none = int64_t(n) < param_.min_sv_cluster || n == 0;
    std::vector<std::pair<size_t, size_t>> groups;
    if (!none) groups = cutGroups(sigs);
    // A group that does not exist would leave the run without a candidate
    // and without a word.
    if (param_.debug_group >= 0 && size_t(param_.debug_group) >= groups.size())
        throw InvalidArgument("DiveZadaRE: invalid debug_group " + std::to_string(param_.debug_group) +
                              " (expected -1 to " + std::to_string(int(groups.size()) - 1) + ": the signatures form " +
                              std::to_string(groups.size()) + " groups)");
    if (none) return;
    if (debug_) std::fprintf(stderr, "SvCluster::cluster : %d groups\n", int(groups.size()));

    std::vector<SVCandidate> result;
    if (param_.debug_group >= 0) {
        const auto [b, e] = groups[size_t(param_.debug_group)];
        cluster_fine(param_.debug_group, sigs, b, e, result);
        for (SVCandidate& cand : result) out.push_back(std::move(cand));
        return;
    }
    if (pool_ && pool_->num_threads() > 1) {
        std::vector<std::vector<SVCandidate>> results(groups.size());
        std::vector<std::future<void>> futures;
        futures.reserve(groups.size());
        for (size_t g = 0; g < groups.size(); ++g)
            futures.push_back(pool_->async([this, g, &sigs, &groups, &results] {
                cluster_fine(int(g), sigs, groups[g].first, groups[g].second, results[g]);
            }));
        // The tasks hold references to locals of this function, so all must be done before it goes
        // on.
        waitAll(pool_, futures);
        for (std::vector<SVCandidate>& r : results)
            for (SVCandidate& cand : r) out.push_back(std::move(cand));
        return;
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        result.clear();
        cluster_fine(int(g), sigs, groups[g].first, groups[g].second, result);
        for (SVCandidate& cand : result) out.push_back(std::move(cand));
    }
}

// Expects a non-empty range, as the trace reads its first and last signature. Candidates are
// appended to out kind by kind.
void SvCluster::cluster_fine(int group, const std::deque<SvEdgeSignature>& sigs, size_t begin, size_t end,
                             std::vector<SVCandidate>& out) const
{
    const double started = wallTime();
    if (debug_)
        std::fprintf(stderr, "cluster_fine group %d begin, %d signatures : %s ===> %s\n", group, int(end - begin),
                     signatureText(sigs[begin], contigs_).c_str(), signatureText(sigs[end - 1], contigs_).c_str());
    if (int64_t(end - begin) < param_.min_sv_cluster) {
        if (debug_ >= 2) trace("Skip due to low cov\n");
        return;
    }
    // Keeps the input order within a read, which the joining of neighbouring gaps below relies on.
    std::map<std::string_view, std::vector<size_t>> byRead;
    for (size_t i = begin; i < end; ++i) byRead[sigs[i].name].push_back(i);

    const uint32_t linkLen = uint32_t(param_.link_len);
    std::vector<SvEdgeSignature> indels, segments, breakends, readIndels;
    for (const auto& [name, idx] : byRead) {
        readIndels.clear();
        for (size_t i : idx) {
            const SvEdgeSignature& s = sigs[i];
            if (!s.split) {
                if (s.len > param_.link_len) segments.push_back(s);
                continue;
            }
            const int32_t d = s.pos1 - s.pos0;
            // The same test as in shapeOf: what passes has an insertion or deletion shape. A
            // deletion-like gap of max_sv_size or more is treated as a breakend pair instead.
            if (s.contig0 == s.contig1 && s.neg0 != s.neg1 && (s.len > d || d < param_.max_sv_size)) {
                // Two gaps of one read close together are one event with the
                // aligned bases between them inserted. Only on one contig: a
                // position on another contig says nothing about distance.
                if (!readIndels.empty()) {
                    SvEdgeSignature& p = readIndels.back();
                    if (p.contig1 == s.contig0 && uint32_t(s.pos0) < uint32_t(p.pos1) + linkLen) {
                        if (debug_ >= 2)
                            std::fprintf(stderr, "Merge %s and %s", signatureText(p, contigs_).c_str(),
                                         signatureText(s, contigs_).c_str());
                        // Must run before p.pos1 changes. Gaps 1000-1100 and 1130-1200 without
                        // inserted bases become 1000-1200 with len 30, and the net deletion stays
                        // 100 + 70 = 170.
                        p.len += (s.pos0 - p.pos1) + s.len;
                        p.contig1 = s.contig1;
                        p.pos1 = s.pos1;
                        p.neg1 = s.neg1;
                        if (debug_ >= 2) std::fprintf(stderr, "\nGet %s\n", signatureText(p, contigs_).c_str());
                        continue;
                    }
                }
                readIndels.push_back(s);
            } else {
                breakends.push_back(s);
            }
        }
        indels.insert(indels.end(), readIndels.begin(), readIndels.end());
    }
    std::stable_sort(indels.begin(), indels.end(), signatureLess);
    if (debug_ >= 2) {
        std::fprintf(stderr, "After filtering/merge  %d indels\n", int(indels.size()));
        for (const SvEdgeSignature& s : indels) std::fprintf(stderr, "%s\n", signatureText(s, contigs_).c_str());
    }

    std::vector<SVCandidate> ins, del;
    for (const SvEdgeSignature& s : indels) {
        int32_t net = 0;
        const SvShape shape = shapeOf(s, param_.max_sv_size, &net);
        // Joining can stretch a deletion to max_sv_size or beyond, or pair equal orientations;
        // such a result has no shape and gives no candidate.
        if (shape == SvShape::Other) continue;
        SVCandidate c = fromSignature(s);
        // Stores the read's own numbers before the candidate is normalized; annotateCandidate
        // takes the deviations from them and shareRead compares them.
        c.reads[std::string(s.name)] = ReadEvidence{s.pos0, s.pos1, s.len, net};
        const uint32_t p0 = uint32_t(s.pos0), p1 = uint32_t(s.pos1);
        if (shape == SvShape::Insertion) {
            // Moves both ends to the middle and puts the whole net length into len. Positions 1000
            // and 1010 with len 110 give 1005, len 100 and a spread of 1000 to 1010, so shapeOf
            // still finds net 100.
            c.pos0 = c.pos1 = (p0 + p1) / 2;
            c.len = net;
            c.min0 = c.min1 = std::min(p0, p1);
            c.max0 = c.max1 = std::max(p0, p1);
            ins.push_back(std::move(c));
        } else {
            // The inserted bases are taken off the deletion, half at each end. Positions 1000 and
            // 1200 with len 20 become 1010 and 1190 with len 0, both ways net 180; the spreads are
            // 1000-1020 and 1180-1200. An odd len leaves the deletion one base longer.
            c.min0 = p0;
            c.max0 = p0 + uint32_t(s.len);
            c.min1 = p1 - uint32_t(s.len);
            c.max1 = p1;
            c.pos0 = p0 + uint32_t(s.len / 2);
            c.pos1 = p1 - uint32_t(s.len / 2);
            c.len = 0;
            del.push_back(std::move(c));
        }
    }
    if (debug_ >= 2) {
        std::fprintf(stderr, "After normalize  %d ins\n", int(ins.size()));
        for (const SVCandidate& c : ins) std::fprintf(stderr, "%s\n", candidateLine(c, contigs_).c_str());
        std::fprintf(stderr, "After normalize  %d del\n", int(del.size()));
        for (const SVCandidate& c : del) std::fprintf(stderr, "%s\n", candidateLine(c, contigs_).c_str());
    }
    process(ins, out);
    process(del, out);

    std::vector<SVCandidate> list;
    for (const SvEdgeSignature& s : segments) {
        SVCandidate c = fromSignature(s);
        c.min0 = c.max0 = c.pos0;
        c.min1 = c.max1 = c.pos1;
        c.reads[std::string(s.name)] = ReadEvidence{s.pos0, s.pos1, s.len, 0};
        list.push_back(std::move(c));
    }
    process(list, out);
    list.clear();
    for (const SvEdgeSignature& s : breakends) {
        SVCandidate c = fromSignature(s);
        const uint32_t p0 = uint32_t(s.pos0), p1 = uint32_t(s.pos1);
        const uint32_t e0 = p0 + uint32_t(s.len), e1 = p1 - uint32_t(s.len);
        c.min0 = std::min(p0, e0);
        c.max0 = std::max(p0, e0);
        c.min1 = std::min(p1, e1);
        c.max1 = std::max(p1, e1);
        c.reads[std::string(s.name)] = ReadEvidence{s.pos0, s.pos1, s.len, 0};
        list.push_back(std::move(c));
    }
    process(list, out);
    if (debug_) std::fprintf(stderr, "cluster_fine group %d end, elapsed %.1fs\n", group, wallTime() - started);
}

void SvCluster::process(std::vector<SVCandidate>& list, std::vector<SVCandidate>& out) const
{
    // candidateLess puts like candidates side by side for the scan. The scan shortens the list
    // before the tree, whose pair search can grow with the square of its length.
    std::stable_sort(list.begin(), list.end(), candidateLess);
    std::vector<SVCandidate> runs;
    cluster_scan(list, runs);
    cluster_tree(runs, out);
}

void SvCluster::cluster_scan(const std::vector<SVCandidate>& in, std::vector<SVCandidate>& out) const
{
    if (debug_ >= 2) trace("cluster_scan\n");
    const size_t first = out.size();
    for (size_t s = 0; s < in.size();) {
        SVCandidate run = in[s];
        size_t e = s + 1;
        // Compares neighbours from the input, not the averaged run, so a run can drift: its first
        // and last member may be farther apart than max_merge_dist. Read names are not checked
        // here, unlike in cluster_tree. A NaN distance ends the run.
        while (e < in.size() && candidateDistance(in[e - 1], in[e]) <= param_.max_merge_dist) {
            mergeCandidate(run, in[e]);
            ++e;
        }
        out.push_back(std::move(run));
        s = e;
    }
    if (debug_ >= 2) {
        std::fprintf(stderr, "After merge, tot candidates %d, results %d : \n", int(in.size()),
                     int(out.size() - first));
        for (size_t i = first; i < out.size(); ++i)
            std::fprintf(stderr, "%s\n", candidateLine(out[i], contigs_).c_str());
    }
}

double SvCluster::candidateDistance(const SVCandidate& a, const SVCandidate& b) const
{
    if (a.contig0 != b.contig0 || a.contig1 != b.contig1 || a.neg0 != b.neg0 || a.neg1 != b.neg1 ||
        a.split != b.split)
        return 1000;
    const SvShape sa = shapeOf(a, param_.max_sv_size), sb = shapeOf(b, param_.max_sv_size);
    if (a.split && (sa != SvShape::Other || sb != SvShape::Other)) {
        if (sa != sb) return 1000;
        const double lenA = absDiff(a.pos1, a.pos0), lenB = absDiff(b.pos1, b.pos0);
        const double midA = (a.pos0 + a.pos1) / 2, midB = (b.pos0 + b.pos1) / 2;
        // Dividing by the largest extent lets long events differ by more bases. Deletions
        // 1000-1100 and 1010-1120 with len 0 have extents 100 and 110 and middles 1050 and 1065:
        // 10 * 0.5 * 10 / 110 + 15 / 110 is about 0.59.
        const double s = std::max({double(a.len), lenA, double(b.len), lenB});
        // NaN fails the <= tests in cluster_scan and closePairs, so two candidates without any
        // extent are not paired.
        if (s == 0) return std::numeric_limits<double>::quiet_NaN();
        return 10 * 0.5 * (std::fabs(lenA - lenB) + std::fabs(double(a.len) - double(b.len))) / s +
               std::fabs(midA - midB) / s;
    }
    // Here the scale is a fixed 500 bases. Lengths 25 apart and both positions 100 apart give 0.5
    // + 0.2 = 0.7.
    return 10.0 * std::fabs(double(a.len) - double(b.len)) / 500 +
           0.5 * (double(absDiff(a.pos0, b.pos0)) + double(absDiff(a.pos1, b.pos1))) / 500;
}

// Largest pos0 difference at which a partner could still be within max_merge_dist; closePairs
// stops its scan there. Too large a value costs time, too small a one loses pairs, so any change
// to candidateDistance has to be carried over here.
double SvCluster::pairReach(const SVCandidate& a) const
{
    const double t = param_.max_merge_dist;
    const SvShape shape = shapeOf(a, param_.max_sv_size);
    if (!a.split || shape == SvShape::Other)
        return 1000 * t + 1; // the distance is at least |pos0 difference| / 1000
    if (t >= 5) return std::numeric_limits<double>::infinity();
    // With u the pos0 difference, the length and middle terms together are
    // at least u - 1 and grow with the larger extent S no faster than the
    // length term alone, so the distance is at least 5 (u - 1) / (5 sa + u - 1).
    const double sa = std::max(double(a.len), double(absDiff(a.pos1, a.pos0)));
    // Solving the bound for u gives 5 t sa / (5 - t) + 1; one more base is left as margin. With t
    // 1 and extent 100 the reach is 127.
    return 5 * t * std::max(sa, 0.0) / (5 - t) + 2;
}

// Finds the pairs of list within max_merge_dist, closest first, with the smaller index in a.
// Pruning changes the number of comparisons, not the result.
void SvCluster::closePairs(const std::vector<SVCandidate>& list, std::vector<Pair>& pairs) const
{
    pairs.clear();
    const double t = param_.max_merge_dist;
    const size_t n = list.size();
    auto consider = [&](size_t a, size_t b) {
        const double d = candidateDistance(list[a], list[b]);
        if (d <= t) pairs.push_back({uint32_t(a), uint32_t(b), d});
    };
    // The bounds hold for ends in order and merge distances below 1000
    // (other contigs are 1000 apart); otherwise every pair is compared.
    bool prune = prune_ && t < 1000;
    for (const SVCandidate& c : list)
        if (c.contig0 == c.contig1 && c.pos1 < c.pos0) prune = false;
    if (!prune) {
        for (size_t a = 0; a < n; ++a)
            for (size_t b = a + 1; b < n; ++b) consider(a, b);
    } else {
        std::vector<uint32_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
        // list need not be sorted by pos0 any more, because cluster_scan averages positions; order
        // holds a sorted view and leaves the indices in list unchanged.
        std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
            return std::pair(list[x].contig0, list[x].pos0) < std::pair(list[y].contig0, list[y].pos0);
        });
        for (size_t i = 0; i < n; ++i) {
            const SVCandidate& a = list[order[i]];
            const double reach = pairReach(a);
            for (size_t j = i + 1; j < n; ++j) {
                const SVCandidate& b = list[order[j]];
                // pos0 rises within a contig, so once one candidate is out of reach the rest are
                // too. The contig test comes first because the unsigned difference means something
                // just within one contig.
                if (b.contig0 != a.contig0 || double(b.pos0 - a.pos0) > reach) break;
                consider(std::min(order[i], order[j]), std::max(order[i], order[j]));
            }
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
        return std::tie(x.dist, x.a, x.b) < std::tie(y.dist, y.a, y.b);
    });
}

// Merges closest pairs first, as a binary tree: list starts with n leaves and gains one node for
// each merge, with parent running beside it. Nodes are addressed by index, as push_back can move
// them.
void SvCluster::cluster_tree(std::vector<SVCandidate>& list, std::vector<SVCandidate>& out) const
{
    if (debug_ >= 2) trace("cluster_tree\n");
    const size_t n = list.size();
    std::vector<uint32_t> parent(n);
    for (size_t i = 0; i < n; ++i) parent[i] = uint32_t(i);
    PEL_CHECK(list.size() == parent.size(), "candidates.size() == tree.size()");
    std::vector<Pair> pairs;
    closePairs(list, pairs);
    // Children of merged nodes (index n + k), for the survivor traces.
    std::vector<std::pair<uint32_t, uint32_t>> children;
    std::set<std::pair<uint32_t, uint32_t>> blocked;
    auto root = [&](uint32_t x) {
        while (parent[x] != x) x = parent[x];
        return x;
    };
    for (size_t k = 0; k < pairs.size(); ++k) {
        const Pair& p = pairs[k];
        const uint32_t ra = root(p.a), rb = root(p.b);
        if (debug_ >= 2)
            std::fprintf(stderr, "SigDist %d : id0 %d id1 %d org-dist %f  root0 %d root1 %d ", int(k), int(p.a),
                         int(p.b), p.dist, int(ra), int(rb));
        if (ra == rb) {
            if (debug_ >= 2) trace("already merged \n");
            continue;
        }
        // Blocks are noted by root number, so a root formed by a later merge is checked afresh.
        if (blocked.count({ra, rb})) {
            if (debug_ >= 2) trace("in blacklist\n");
            continue;
        }
        // p.dist is between two original candidates; the averaged roots may have moved apart
        // since, so their own distance decides.
        const double rootDist = candidateDistance(list[ra], list[rb]);
        if (rootDist > param_.max_merge_dist) {
            if (debug_ >= 2) std::fprintf(stderr, " root-dist %f  >Thresh \n", rootDist);
            continue;
        }
        if (debug_ >= 2)
            std::fprintf(stderr, "\nMerge %s and %s", candidateLine(list[ra], contigs_).c_str(),
                         candidateLine(list[rb], contigs_).c_str());
        if (!list[ra].reads.empty() && !list[rb].reads.empty() && shareRead(list[ra].reads, list[rb].reads)) {
            // One read cannot support two merged events twice.
            blocked.insert({ra, rb});
            blocked.insert({rb, ra});
            if (debug_ >= 2) trace(" failed due to readname check\n");
            continue;
        }
        SVCandidate m = takeCandidate(list[ra]);
        SVCandidate from = takeCandidate(list[rb]);
        mergeFields(m, from);
        // The larger map is kept and the smaller folded in, ra's values
        // winning as they would in mergeCandidate.
        if (from.reads.size() > m.reads.size()) {
            std::swap(m.reads, from.reads);
            // After the swap from.reads holds ra's entries; insert_or_assign lets them replace
            // rb's, while the other branch gets the same effect from insert, which keeps what is
            // there.
            for (auto& [name, v] : from.reads) m.reads.insert_or_assign(name, v);
        } else {
            m.reads.insert(from.reads.begin(), from.reads.end());
        }
        // The old roots keep their fields, not their reads: only roots are
        // read again.
        const uint32_t mi = uint32_t(list.size());
        if (debug_ >= 2)
            std::fprintf(stderr, " to %s by dist %f\n", candidateLine(m, contigs_).c_str(), rootDist);
        // list and parent must grow by one together, or node numbers no longer match between them.
        list.push_back(std::move(m));
        parent.push_back(mi);
        parent[ra] = parent[rb] = mi;
        children.emplace_back(ra, rb);
    }
    PEL_CHECK(list.size() == parent.size(), "candidates.size() == tree.size()");
    if (debug_ >= 2)
        std::fprintf(stderr, "After merge, tot candidates %d, tree node %d\n", int(list.size()), int(parent.size()));

    const size_t first = out.size();
    std::vector<int32_t> nets;
    for (size_t i = 0; i < list.size(); ++i) {
        if (parent[i] != i) continue;
        annotateCandidate(list[i]);
        if (debug_ >= 2 && list[i].support >= 6) {
            int32_t net = 0, expected = 0;
            if (list[i].split) {
                shapeOf(list[i], param_.max_sv_size, &net);
                nets.clear();
                std::vector<uint32_t> stack{uint32_t(i)};
                while (!stack.empty()) {
                    const uint32_t x = stack.back();
                    stack.pop_back();
                    if (x < n) {
                        int32_t v = 0;
                        shapeOf(list[x], param_.max_sv_size, &v);
                        nets.push_back(v);
                    } else {
                        stack.push_back(children[x - n].first);
                        stack.push_back(children[x - n].second);
                    }
                }
                std::sort(nets.begin(), nets.end());
                expected = nets[nets.size() / 2];
            }
            std::fprintf(stderr, "root %d %s svlen %d, exp_svlen %d\n", int(i), candidateLine(list[i], contigs_).c_str(),
                         net, expected);
        }
        out.push_back(list[i]);
    }
    if (debug_ >= 2) {
        std::fprintf(stderr, "%d org candidates, %d dist, %d tree nodes and %d final candidates\n", int(n),
                     int(pairs.size()), int(list.size()), int(out.size() - first));
        for (size_t i = first, id = 0; i < out.size(); ++i, ++id)
            std::fprintf(stderr, "%s id=%d\n", candidateLine(out[i], contigs_).c_str(), int(id));
    }
}

// Segments return at once and keep their depths, deviations and filter as they are. For the rest
// it must run after merging, as it reads the final positions, support and reads.
void SvCluster::annotateCandidate(SVCandidate& c) const
{
    if (!c.split) return;
    int32_t net = 0;
    const SvShape shape = shapeOf(c, param_.max_sv_size, &net);
    const uint64_t w = uint64_t(std::max(param_.cov_bin_size, 1));
    const uint64_t f = uint64_t(std::max(param_.cov_flank_bins, 0));
    static const std::vector<uint64_t> kNone;
    auto bins = [&](int32_t contig) -> const std::vector<uint64_t>& {
        return contig >= 0 && size_t(contig) < coverage_.size() ? coverage_[size_t(contig)] : kNone;
    };
    auto depths = [&](int ib, int32_t contig, uint32_t pos, bool neg, uint64_t& near, uint64_t& far) {
        const std::vector<uint64_t>& v = bins(contig);
        near = far = 0;
        if (v.empty()) return;
        const uint64_t last = v.size() - 1;
        // Takes the bin of the base before pos for neg, else the bin after the one holding pos.
        // With bins of 100 and pos 1250 that is bin 12 or 13; with 3 flank bins, far is then bin 9
        // or 16.
        uint64_t ni = neg ? (pos == 0 ? 0 : (uint64_t(pos) - 1) / w) : (uint64_t(pos) + w) / w;
        if (ni > last) {
            if (debug_)
                std::fprintf(stderr,
                             "fail to annotate bnd[%d] idx %d, contig_coverage[c.bnds[ib].tid].size() %d : %s\n",
                             ib, int(ni), int(v.size()), candidateLine(c, contigs_).c_str());
            ni = last;
        }
        // Both sides stop at the contig's ends; the test on ni avoids an unsigned wrap below 0.
        const uint64_t fi = neg ? (ni <= f ? 0 : ni - f) : std::min(ni + f, last);
        near = v[ni];
        far = v[fi];
    };
    depths(0, c.contig0, c.pos0, c.neg0, c.cov_near0, c.cov_far0);
    depths(1, c.contig1, c.pos1, c.neg1, c.cov_near1, c.cov_far1);
    c.cov_mid = 0;
    std::vector<uint64_t> all{c.cov_near0, c.cov_near1, c.cov_far0, c.cov_far1};
    if (shape == SvShape::Deletion) {
        const std::vector<uint64_t>& v = bins(c.contig0);
        if (!v.empty()) c.cov_mid = v[std::min<uint64_t>(((uint64_t(c.pos0) + c.pos1) / 2) / w, v.size() - 1)];
        all.push_back(c.cov_mid);
    }
    uint64_t sum = 0, count = 0, maxDepth = 0;
    for (uint64_t d : all) {
        sum += d;
        // Zero depths do not count in the mean: 30, 0, 28 and 32 give 90 / 3 = 30, not 22.
        count += d != 0;
        maxDepth = std::max(maxDepth, d);
    }

    std::vector<double> p0, p1, nl;
    for (const auto& [name, v] : c.reads) {
        p0.push_back(v[0]);
        p1.push_back(v[1]);
        nl.push_back(v[3]);
    }
    c.sd_pos0 = sampleSd(p0);
    c.sd_pos1 = sampleSd(p1);
    c.sd_len = sampleSd(nl);

    c.filter = 0;
    uint64_t mean = 0;
    if (count > 0) {
        mean = sum / count;
        if (mean < uint64_t(std::max(param_.min_dp, 0))) c.filter |= kFilterLowDepth;
    } else {
        c.filter |= kFilterLowDepth;
    }
    // One depth at the limit is enough. A max_depth of 0 or less flags all split candidates.
    if (param_.max_depth <= 0 || maxDepth >= uint64_t(param_.max_depth)) c.filter |= kFilterHighDepth;
    // A mean depth of 30 asks for a support of 4.5, so 4 is flagged and 5 passes.
    double expected = 0.1 * double(mean) + 1.5;
    if (shape == SvShape::Insertion) {
        // Long insertions are carried whole by fewer reads.
        const double keep = avgReadLen_ ? 1 - (double(net) + 2000) / double(avgReadLen_) : 0.0;
        // With an average read of 10000 and net 3000, keep is 0.5 and 4.5 becomes 2.25. An average
        // of 0, or one no longer than net + 2000, brings the demand to 0.
        expected *= std::max(0.0, keep);
    }
    if (expected > c.support) c.filter |= kFilterLowSupport;
}
