/*
 * Fills, annotates, simplifies and dumps a graph whose k-mers and paths refer to each other by
 * index. addPath links a path into the lists of its two k-mers, and the later steps walk those
 * lists. The length test in hasLongIndel measures against the reference positions written by
 * set_refidx_start_end, so that call has to come first. Both depth-first walks share the visit
 * field of the k-mers, which their callers clear beforehand. Joining paths only flags what it
 * drops, so indices keep their meaning until reset empties the graph.
 */
#include "algo/assembler/graph/KmerPathGraph.h"

#include "base/FatalCheck.h"

#include <algorithm>
#include <utility>

namespace GRAPH {

namespace {

// Positions along the reference are kept in 16 bits; a value out of that
// range is held at the nearest end instead of wrapping around.
int16_t clampRefidx(long v) { return int16_t(std::clamp<long>(v, INT16_MIN, INT16_MAX)); }

} // namespace

// In flag, 1 marks a reference path and 2 a removed one, so 3 sets both. A path added as removed
// is still linked to its k-mers.
void KmerPathGraph::addPath(int start_kmer_id, int end_kmer_id, std::string& seq, int flag)
{
    paths.emplace_back();
    Path& curr = paths.back();
    curr.start_kmer_id = start_kmer_id;
    curr.end_kmer_id = end_kmer_id;
    curr.seq.swap(seq);
    curr.isRef = (flag & 1) != 0;
    curr.removed = (flag & 2) != 0;
    const int index = int(paths.size()) - 1;
    // A path must advance by at least one base: with k = 25 the shortest one accepted has 26
    // letters. The joins below rely on this when they cut the first k letters off.
    PEL_CHECK((int)curr.seq.size() > k, "(int)curr.seq.size()>k");
    PEL_CHECK(start_kmer_id >= 0 && start_kmer_id < (int)kmers.size(),
              "start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()");
    PEL_CHECK(end_kmer_id >= 0 && end_kmer_id < (int)kmers.size(),
              "end_kmer_id >= 0 && end_kmer_id < (int)kmers.size()");
    kmers[size_t(start_kmer_id)].outPaths.push_back(index);
    kmers[size_t(end_kmer_id)].inPaths.push_back(index);
}

void KmerPathGraph::set_refidx_start_end()
{
    PEL_CHECK(ref_source >= 0, "ref_source >= 0");
    PEL_CHECK(ref_sink >= 0, "ref_sink >= 0");
    PEL_CHECK(!kmers[size_t(ref_source)].not_valid, "!kmers[ref_source].not_valid");
    PEL_CHECK(!kmers[size_t(ref_sink)].not_valid, "!kmers[ref_sink].not_valid");
    // Reference k-mers without an evidence entry keep the refidx they have, which is 0 in a fresh
    // k-mer.
    for (Kmer& km : kmers) {
        if (!km.is_ref || km.refEvidence == -1) continue;
        const Evidence& ev = evidence[size_t(km.refEvidence)];
        if (!ev.entries.empty()) km.refidx = clampRefidx(ev.entries.front().position);
    }
    Kmer& source = kmers[size_t(ref_source)];
    // A single entry means the source k-mer occurs once in the reference. The mark is only set
    // here, not cleared, so it lasts until the k-mers are refilled.
    if (source.refEvidence >= 0 && evidence[size_t(source.refEvidence)].entries.size() == 1) source.startOnce = true;
    Kmer& sink = kmers[size_t(ref_sink)];
    if (sink.refEvidence >= 0 && evidence[size_t(sink.refEvidence)].entries.size() == 1) sink.endOnce = true;
}

// Depth-first walks with an explicit stack: a region's graph may be a long
// chain, deeper than a pool thread's stack allows for recursion.
bool KmerPathGraph::loopWalk(int start)
{
    if (kmers[size_t(start)].visit != kNotVisited) return false;
    struct Frame {
        int kmer;
        // Position in outPaths of the next path to try, so that a k-mer resumes where it left off
        // once a deeper walk returns.
        size_t next;
    };
    std::vector<Frame> stack{{start, 0}};
    kmers[size_t(start)].visit = kInProgress;
    bool found = false;
    while (!stack.empty()) {
        Frame& f = stack.back();
        Kmer& a = kmers[size_t(f.kmer)];
        if (f.next == a.outPaths.size()) {
            a.visit = kDone;
            stack.pop_back();
            continue;
        }
        // next is advanced before the push below, because push_back may move the stack and leave f
        // dangling.
        Path& p = paths[size_t(a.outPaths[f.next++])];
        Kmer& h = kmers[size_t(p.end_kmer_id)];
        // A head still in progress lies on the current stack, so this path leads back to one of
        // its own ancestors. A head already done was merely reached by another route and closes no
        // cycle.
        if (h.visit == kInProgress) {
            p.loop = true;
            found = true;
        } else if (h.visit == kNotVisited) {
            h.visit = kInProgress;
            stack.push_back(Frame{p.end_kmer_id, 0});
        }
    }
    return found;
}

bool KmerPathGraph::detectLoops()
{
    for (Path& p : paths) p.loop = false;
    for (Kmer& km : kmers) km.visit = kNotVisited;
    bool found = false;
    // Each valid k-mer is tried as a start, so parts that the reference does not reach are covered
    // too. The order decides which path of a cycle is marked: with 0 -> 1 -> 0 the walk starts at
    // 0 and marks the path from 1 back to 0.
    for (size_t i = 0; i < kmers.size(); ++i)
        if (!kmers[i].not_valid && loopWalk(int(i))) found = true;
    return found;
}

// Carries positions forward from the start and stops at the first path that breaks the limit. On
// that early return the visit marks stay half filled, which is why hasLongIndel clears them for
// each run.
bool KmerPathGraph::indelWalk(int start, int maxIndelLength)
{
    if (kmers[size_t(start)].visit != kNotVisited) return false;
    struct Frame {
        int kmer;
        size_t next;
    };
    std::vector<Frame> stack{{start, 0}};
    kmers[size_t(start)].visit = kInProgress;
    while (!stack.empty()) {
        Frame& f = stack.back();
        Kmer& a = kmers[size_t(f.kmer)];
        if (f.next == a.outPaths.size()) {
            a.visit = kDone;
            stack.pop_back();
            continue;
        }
        const Path& p = paths[size_t(a.outPaths[f.next++])];
        Kmer& h = kmers[size_t(p.end_kmer_id)];
        const long len = long(p.seq.size());
        // Only a head whose position is settled can be compared: a reference k-mer, or one the
        // walk has finished. A path of 35 letters with k = 25 spans 10; between positions 100 and
        // 112 the distance is 12, which passes with maxIndelLength 5 (5 to 15) but not with 1 (9
        // to 11).
        if (!p.isRef && (h.is_ref || h.visit == kDone)) {
            const long span = len - k;
            const long distance = long(h.refidx) - long(a.refidx);
            if (distance > span + maxIndelLength || distance < span - maxIndelLength) return true;
        }
        if (h.visit != kNotVisited) continue;
        // Off the reference, a k-mer takes its position from the path that first reaches it: from
        // 100 over 35 letters with k = 25 it becomes 110. Reference k-mers keep their own
        // position.
        if (!h.is_ref) h.refidx = clampRefidx(long(a.refidx) + len - k);
        h.visit = kInProgress;
        stack.push_back(Frame{p.end_kmer_id, 0});
    }
    return false;
}

bool KmerPathGraph::hasLongIndel(int maxIndelLength)
{
    for (Kmer& km : kmers) km.visit = kNotVisited;
    if (ref_source < 0) return false;
    return indelWalk(ref_source, maxIndelLength);
}

// One pass is enough for whole chains. A join replaces one path id by another in the neighbour's
// list, so no other k-mer changes its number of paths, and the next k-mer of the chain already
// sees the joined path.
void KmerPathGraph::mergePassThroughKmers()
{
    for (size_t i = 0; i < kmers.size(); ++i) {
        Kmer& x = kmers[i];
        if (x.not_valid || int(i) == ref_source || int(i) == ref_sink) continue;
        if (x.inPaths.size() != 1 || x.outPaths.size() != 1) continue;
        const int c = x.inPaths[0], e = x.outPaths[0];
        Path& pc = paths[size_t(c)];
        Path& pe = paths[size_t(e)];
        // One path that both leaves and enters x is an isolated ring. It falls through to the last
        // branch, where path and k-mer are both flagged, so the ring leaves the graph. The tail is
        // copied first because source and target are the same string.
        if (c == e) {
            const std::string tail = pe.seq.substr(size_t(k));
            pc.seq += tail;
        } else {
            // Both paths hold the letters of x, so its k letters are dropped once: with k = 3,
            // ACGT and CGTAA join to ACGTAA.
            pc.seq.append(pe.seq, size_t(k), std::string::npos);
        }
        // The lower path index survives. The far k-mer of the dropped path must then list the
        // survivor instead, or its lists would lead to a removed path.
        if (c < e) {
            pe.removed = true;
            const int h = pe.end_kmer_id;
            pc.end_kmer_id = h;
            pc.isRef = pc.isRef && pe.isRef;
            for (int& id : kmers[size_t(h)].inPaths)
                if (id == e) id = c;
        } else {
            // Here the outgoing path survives, so it takes over the joined letters and the start
            // k-mer of the incoming one.
            std::swap(pc.seq, pe.seq);
            pc.removed = true;
            const int h = pc.start_kmer_id;
            pe.start_kmer_id = h;
            pe.isRef = pe.isRef && pc.isRef;
            for (int& id : kmers[size_t(h)].outPaths)
                if (id == c) id = e;
        }
        x.not_valid = true;
    }
}

int KmerPathGraph::validKmerCount() const
{
    return int(std::count_if(kmers.begin(), kmers.end(), [](const Kmer& km) { return !km.not_valid; }));
}

// Counts and listings cover live entries only, while the printed indices are the real ones and may
// therefore have gaps.
void KmerPathGraph::printGraph(FILE* out) const
{
    const int livePaths = int(std::count_if(paths.begin(), paths.end(), [](const Path& p) { return !p.removed; }));
    std::fprintf(out, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, validKmerCount(), livePaths, ref_source, ref_sink);
    for (size_t i = 0; i < paths.size(); ++i) {
        const Path& p = paths[i];
        if (p.removed) continue;
        std::fprintf(out, "P%d[%d(%d) ", int(i), p.start_kmer_id, kmers[size_t(p.start_kmer_id)].refidx);
        std::fwrite(p.seq.data(), 1, p.seq.size(), out);
        std::fprintf(out, " %d(%d)]%c%c\n", p.end_kmer_id, kmers[size_t(p.end_kmer_id)].refidx, p.isRef ? 'R' : ' ',
                     p.loop ? 'L' : ' ');
    }
    for (size_t i = 0; i < kmers.size(); ++i) {
        const Kmer& km = kmers[i];
        if (km.not_valid) continue;
        for (int id : km.inPaths) std::fprintf(out, "%d ", id);
        std::fprintf(out, "> V%d(%d)[%d,%d]%s%s%s >", int(i), km.refidx, km.refEvidence, km.readEvidence,
                     km.is_ref ? "R" : "", km.startOnce ? "S" : "", km.endOnce ? "E" : "");
        for (int id : km.outPaths) std::fprintf(out, " %d", id);
        std::fputc('\n', out);
    }
    std::fputs("}\n", out);
    // Cross-checks both directions of the links: a path listed by a live k-mer must itself be live
    // and must name that k-mer as its matching end.
    for (size_t i = 0; i < kmers.size(); ++i) {
        const Kmer& km = kmers[i];
        if (km.not_valid) continue;
        for (int id : km.inPaths) {
            const Path& p = paths[size_t(id)];
            if (p.removed) std::fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", id, int(i));
            if (p.end_kmer_id != int(i))
                std::fprintf(stderr, "error : in edge %d of kmer %d , end kmer id is %d\n", id, int(i), p.end_kmer_id);
        }
        for (int id : km.outPaths) {
            const Path& p = paths[size_t(id)];
            if (p.removed) std::fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", id, int(i));
            if (p.start_kmer_id != int(i))
                std::fprintf(stderr, "error : in edge %d of kmer %d , start kmer id is %d\n", id, int(i),
                             p.start_kmer_id);
        }
    }
}

void KmerPathGraph::reset(int kmerSize)
{
    k = kmerSize;
    ref_source = ref_sink = -1;
    kmers.clear();
    paths.clear();
    // The lists keep their old entries for now; takeEvidence clears each one as it hands it out,
    // which retains the allocated memory. With 3 lists kept, the next calls return 2, 1, 0 and
    // then a new list 3.
    evidenceReuse = long(evidence.size()) - 1;
}

int KmerPathGraph::takeEvidence()
{
    if (evidenceReuse >= 0) {
        Evidence& ev = evidence[size_t(evidenceReuse)];
        ev.length = k;
        ev.entries.clear();
        return int(evidenceReuse--);
    }
    evidence.emplace_back();
    evidence.back().length = k;
    return int(evidence.size()) - 1;
}

} // namespace GRAPH
