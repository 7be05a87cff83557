/*
 * Assigns reads anchored at one end to haplotype consensus sequences, aligns clips to a consensus
 * and rewrites that consensus by a vote of the clips. Reads with a single anchor are cut to a
 * haplotype's length by resolveOneSided and oneSidedRange, scored by shared k-mers, and appended
 * to the clips of the clear winner. A refinement round first aligns the clips, which fills their
 * cigars and consensus offsets, and then turns those cigars into votes per consensus position, so
 * the two steps must run in that order on the same sequence. Alignment work is tallied per thread,
 * and pool tasks hand their share back to the caller.
 */
#include "algo/sv/longread/SvConsensus.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <string_view>
#include <time.h>

#include "algo/align/sw/SmithWaterman.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"

namespace {

[[noreturn]] void failCheck(const char* cond)
{
    throw RuntimeError(std::string("algo/sv/DiveZadaRe: Assertion `") + cond + "' failed.");
}

// Bit 0x10 is the SAM flag for a record stored as the reverse complement.
bool reverseStrand(const Read* r) { return (r->flag & 0x10) != 0; }

// Sorted, distinct k-mer hashes of a text (empty when shorter than k).
void kmerSet(const std::string& s, int32_t k, uint64_t top, std::vector<uint64_t>& out)
{
    out.clear();
    // A k of zero or less also gives an empty set, so the loop below can rely on at least one full
    // window.
    if (k <= 0 || int64_t(s.size()) < k) return;
    uint64_t h = kmerHash(s.data(), k);
    out.push_back(h);
    for (size_t i = 0; i + size_t(k) < s.size(); ++i) {
        // Rolls the window by one byte: the leading byte leaves with weight top, the rest moves up
        // one power of 33, and the next byte enters. With k = 2 and "ABC", 2211 for "AB" becomes
        // (2211 - 33 * 65) * 33 + 67 = 2245 for "BC". Unsigned wraparound is harmless, as kmerHash
        // wraps the same way, but the signed char casts must stay identical in both places.
        h = (h - top * uint64_t(int64_t(static_cast<signed char>(s[i])))) * 33 +
            uint64_t(int64_t(static_cast<signed char>(s[i + size_t(k)])));
        out.push_back(h);
    }
    // kmerScore looks hashes up by binary search, so the order is required; removing duplicates
    // only makes the set smaller.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Share of the n - k + 1 windows of s whose hash is in set, so 5 hits with n = 10 and k = 4 give
// 5/7. A k-mer repeated in s counts each time. The set must be sorted, and the caller must ensure
// 0 < k <= n, since the first window is hashed without a length check.
double kmerScore(const char* s, int32_t n, int32_t k, uint64_t top, const std::vector<uint64_t>& set)
{
    const int32_t total = n - k + 1;
    int32_t hits = 0;
    uint64_t h = kmerHash(s, k);
    for (int32_t i = 0;; ++i) {
        if (std::binary_search(set.begin(), set.end(), h)) ++hits;
        if (i + 1 >= total) break;
        h = (h - top * uint64_t(int64_t(static_cast<signed char>(s[i])))) * 33 +
            uint64_t(int64_t(static_cast<signed char>(s[i + k])));
    }
    return double(hits) / double(total);
}

// Whether a and b are the same text of upper-case A, C, G, T and N: the
// bytes every engine scores as a match against themselves (other bytes go
// through letter tables that differ between engines).
bool sameBases(const char* a, const char* b, int32_t n, size_t bLen)
{
    if (size_t(n) != bLen) return false;
    for (int32_t i = 0; i < n; ++i) {
        const char c = a[i];
        if (c != b[i] || (c != 'A' && c != 'C' && c != 'G' && c != 'T' && c != 'N')) return false;
    }
    return true;
}

} // namespace

// One counter per thread, so it is updated without locks; runAlignmentTasks moves the counts made
// on pool threads back to the caller.
SwTally& swTally()
{
    thread_local SwTally t;
    return t;
}

// Runs one alignment and charges it to the calling thread's tally. The clock counts this thread's
// CPU time, so time spent descheduled is not included. Cells are the full product of both lengths,
// 1000 by 500 giving 500000, whatever share of the matrix the engine really fills.
void countedAlign(SMITHWATERMAN::SWPairwiseAlignment& aligner, SMITHWATERMAN::SWAlignmentResult& res, const char* ref,
                  int32_t refLen, const char* alt, int32_t altLen, const SMITHWATERMAN::Parameters& params)
{
    auto now = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    };
    const uint64_t t0 = now();
    aligner.align(res, ref, refLen, alt, altLen, params);
    SwTally& t = swTally();
    t.nanos += now() - t0;
    t.cells += uint64_t(std::max(refLen, 0)) * uint64_t(std::max(altLen, 0));
}

// Null means the work should stay on the calling thread: for a debug level above 1, a pool with
// one thread, or fewer than two items.
thread_coop* alignmentPool(const SvCallContext& ctx, size_t n)
{
    thread_coop* pool = ctx.param.debug > 1 ? nullptr : ctx.pool;
    return pool && pool->num_threads() > 1 && n > 1 ? pool : nullptr;
}

// Runs fn(0) to fn(n - 1) as pool tasks and returns when they are done. The pool must not be null,
// and fn must tolerate concurrent calls with different indices.
void runAlignmentTasks(thread_coop* pool, size_t n, const std::function<void(size_t)>& fn)
{
    // A task may run on any thread, this one included while it waits: each
    // gives its thread's tally back and the sum lands here, so the calling
    // task's count stays its own.
    std::vector<SwTally> tallies(n);
    std::vector<std::future<void>> futures;
    futures.reserve(n);
    for (size_t i = 0; i < n; ++i)
        futures.push_back(pool->async([i, &fn, &tallies] {
            SwTally& t = swTally();
            const SwTally before = t;
            // The destructor does the accounting, so it also happens when fn throws. If the thread
            // stood at 100 cells and the task adds 40, used becomes 40 and the thread goes back to
            // 100. The difference must be taken before t is reset.
            struct Restore {
                SwTally& t;
                SwTally before;
                SwTally& used;
                ~Restore()
                {
                    used = {t.cells - before.cells, t.nanos - before.nanos};
                    t = before;
                }
            } restore{t, before, tallies[i]};
            fn(i);
        }));
    // The tasks hold references to fn and tallies, so they have to finish before the sums are read
    // and before this frame ends.
    waitAll(pool, futures);
    SwTally& t = swTally();
    for (const SwTally& u : tallies) {
        t.cells += u.cells;
        t.nanos += u.nanos;
    }
}

// Polynomial in base 33 with the first byte weighted highest, modulo 2^64. It reads exactly k
// bytes without a bounds check. Going through signed char gives the same hash whether plain char
// is signed or not.
uint64_t kmerHash(const char* s, int32_t k)
{
    uint64_t h = 0;
    for (int32_t i = 0; i < k; ++i) h = h * 33 + uint64_t(int64_t(static_cast<signed char>(s[i])));
    return h;
}

// Finds the record and the offset from which a read with one anchor can be compared with the
// haplotypes. The anchored record is used unless hard clipping has removed bases on the side that
// is needed and too few remain for the longest haplotype; then the main record is fetched. Returns
// false when that fetch fails or the anchor falls outside the stored bases.
bool resolveOneSided(SvCallContext& ctx, const ClipAnchors& a, const std::vector<HapConsensus>& haps, bool alignTrace,
                     OneSidedRead& out)
{
    int32_t maxLen = 0;
    for (const HapConsensus& h : haps) maxLen = std::max(maxLen, int32_t(h.seq.size()));
    const bool trace = ctx.param.debug > 1;
    // The left bound wins if present; otherwise the right one is used unchecked, so at least one
    // of the two must hold a read.
    const bool left = a.bnds[0].read != nullptr;
    const ClipBound& A = a.bnds[left ? 0 : 1];
    Read* U = A.read;
    uint32_t hl = 0, ht = 0;
    U->getHardClips(hl, ht);
    // A left anchor needs the bases after it and a right anchor those before it, so only the hard
    // clip at that end matters.
    if ((left && ht > 0) || (!left && hl > 0)) {
        if (trace) {
            for (size_t h = 0; h < haps.size(); ++h)
                std::fprintf(stderr, "H%d hap_len=%d ", int(h), int(haps[h].seq.size()));
            std::fprintf(stderr, "max_hap_len=%d ", maxLen);
        }
        // With a left anchor at offset 800 of 1000 stored bases, 200 are left; a longest haplotype
        // of 500 then calls for the main record.
        const bool tooShort = left ? U->l_qseq - A.seqOff < maxLen : A.seqOff < maxLen;
        if (tooShort) {
            if (trace) {
                if (alignTrace)
                    std::fprintf(stderr,
                                 "Anchor %s off %d read %s (%d,%d) %c len %d hc_head %d hc_tail %d Max_hap_len %d, "
                                 "need to fetch main read ",
                                 left ? "L" : "R", A.seqOff, U->qname, U->pos, U->end, reverseStrand(U) ? '-' : '+',
                                 U->l_qseq, int(hl), int(ht), maxLen);
                else
                    std::fprintf(stderr,
                                 "Anchor %s off %d len %d hc_head %d hc_tail %d Max_hap_len %d, need to fetch main read ",
                                 left ? "L" : "R", A.seqOff, U->l_qseq, int(hl), int(ht), maxLen);
            }
            Read* M = fetchMainRead(ctx, U);
            if (!M) {
                if (trace) std::fprintf(stderr, "failed \n");
                return false;
            }
            if (trace) {
                if (alignTrace)
                    std::fprintf(stderr, "%s (%d,%d) %c len=%d\n", M->qname, M->pos, M->end,
                                 reverseStrand(M) ? '-' : '+', M->l_qseq);
                else
                    std::fprintf(stderr, "%s %s:%d-%d %c len=%d \n", M->qname,
                                 M->contigName() ? M->contigName() : "*", M->pos, M->end, reverseStrand(M) ? '-' : '+',
                                 M->l_qseq);
            }
            U = M;
        }
    }
    out.read = U;
    out.left = left;
    // The anchor's offset is mapped onto U, which may by now be a different record with other
    // clipping or strand than the one the anchor came from.
    out.base = storedOffset(U, A.origOff);
    out.reversed = reverseStrand(U) != reverseStrand(A.read);
    // A hard-clipped main record may not hold the anchor's base.
    return out.base >= 0 && out.base <= U->l_qseq;
}

// Computes the half-open stretch of up to n stored bases on the anchor's open side, cut off at the
// read's ends. On a reversed record the direction flips and the bounds shift by one. For base 100
// and n = 50 in a long read, a left anchor gives [100, 150) or reversed [51, 101), and a right
// anchor gives [50, 100) or reversed [101, 151).
bool oneSidedRange(const OneSidedRead& o, int32_t n, int32_t& soff, int32_t& eoff)
{
    const int32_t b = o.base, lq = o.read->l_qseq;
    if (o.left) {
        soff = o.reversed ? std::max(0, b - n + 1) : b;
        eoff = o.reversed ? b + 1 : std::min(lq, b + n);
    } else {
        soff = o.reversed ? b + 1 : std::max(0, b - n);
        eoff = o.reversed ? std::min(lq, b + n + 1) : b;
    }
    // resolveOneSided lets base equal the read length. Forward, that can still give a valid range;
    // reversed, it puts a bound past the end and is refused here.
    return soff >= 0 && eoff <= lq && soff <= eoff;
}

// Scores each read that has exactly one anchor against all haplotypes and adds its clip to the
// best one, provided the lead is clear. Reads with both anchors or none are passed over. The
// report gets an entry only for reads that were scored, with index -1 when no haplotype won.
void matchDanglingReadsByKmer(SvCallContext& ctx, const ClipAnchorMap& anchors, std::vector<HapConsensus>& haps,
                              std::vector<KmerAssignment>* report)
{
    const int32_t k = ctx.param.kmer_size;
    const int debug = ctx.param.debug;
    // Weight of a window's first byte, 33^(k - 1) modulo 2^64, for instance 1089 for k = 3. Both
    // rolling hashes need it to remove that byte.
    uint64_t top = 1;
    for (int32_t i = 1; i < k; ++i) top *= 33;
    std::vector<std::vector<uint64_t>> sets(haps.size());
    int32_t minLen = 0;
    for (size_t h = 0; h < haps.size(); ++h) {
        kmerSet(haps[h].seq, k, top, sets[h]);
        const int32_t len = int32_t(haps[h].seq.size());
        minLen = h == 0 ? len : std::min(minLen, len);
    }
    // Reused from read to read; each slot is reset before use, and the winning clip is copied out.
    std::vector<SvReadClip> cands(haps.size());
    for (const auto& [name, a] : anchors) {
        const bool hasL = a.bnds[0].read != nullptr, hasR = a.bnds[1].read != nullptr;
        if (hasL == hasR) continue;
        if (debug > 1) std::fprintf(stderr, "Test left/right-only clip by kmer %s", formatAnchors(a).c_str());
        OneSidedRead o;
        if (!resolveOneSided(ctx, a, haps, false, o)) continue;
        Read* U = o.read;
        const bool reversed = o.reversed;
        double best = 0, second = 0;
        int32_t bestIdx = -1;
        bool valid = true;
        for (size_t h = 0; h < haps.size() && valid; ++h) {
            const int32_t L = int32_t(haps[h].seq.size());
            SvReadClip& c = cands[h];
            c = SvReadClip();
            c.rc.read = U;
            int32_t soff, eoff;
            if (!oneSidedRange(o, L, soff, eoff)) {
                valid = false;
                break;
            }
            c.rc.qstart = soff;
            c.rc.qend = eoff;
            c.reversed = reversed;
            int32_t n = 0;
            const char* s = clipSequence(c, n);
            double score = 0;
            // A piece shorter than half the shortest haplotype scores 0, so with a shortest one of
            // 300 at least 150 bases are needed. The tests on n and k also guard kmerScore, which
            // would otherwise divide by zero or read outside the text.
            if (s && n >= k && n >= minLen / 2 && k > 0) score = kmerScore(s, n, k, top, sets[h]);
            if (debug > 1) {
                std::fprintf(stderr, "H%d hap_len=%d rev:%c off_r(%d, %d) \n", int(h), L, reversed ? '-' : '+', soff,
                             eoff);
                std::fprintf(stderr, "alt_seq %d : %s\n", n, s ? std::string(s, size_t(n)).c_str() : "NULL");
                std::fprintf(stderr, " off_r(%d,%d) matching scores: %f\n", soff, eoff, score);
            }
            // The first haplotype always takes the lead, leaving second at 0. Scores 0.8, 0.6, 0.9
            // end with best 0.9 and second 0.8; an equal score goes to second, so a tie leaves no
            // margin.
            if (h == 0 || score > best) {
                second = best;
                best = score;
                bestIdx = int32_t(h);
            } else if (score > second) {
                second = score;
            }
        }
        // One unusable range drops the read for all haplotypes, before any report entry.
        if (!valid) continue;
        if (debug > 1)
            std::fprintf(stderr, " best_match_ic=%d best_match_score=%f second_best_match_score=%f\n", bestIdx, best,
                         second);
        // The margin keeps ties and near ties unassigned. With a single haplotype second stays 0,
        // so any score above 0.001 is enough.
        const bool assigned = bestIdx >= 0 && best > second + 0.001;
        if (assigned) haps[size_t(bestIdx)].clips.push_back(cands[size_t(bestIdx)]);
        if (report) report->push_back({name, assigned ? bestIdx : -1, best, second});
    }
}

// Aligns one clip to the consensus and recomputes its cigar, consensus range and match counts.
// Only the clip is written, so different clips can be aligned at the same time. A clip without a
// sequence just has its counts zeroed, and updateConsensus passes over such clips as well.
void alignToConsensus(const std::string& consensus, SvReadClip& clip, bool trace, int32_t strategy)
{
    clip.nMatch = clip.nMismatch = clip.nGap = clip.nExt = clip.maxGap = 0;
    int32_t n = 0;
    const char* s = clipSequence(clip, n);
    if (!s) return;
    static const SMITHWATERMAN::Parameters kParams(1, -4, -6, -1);
    clip.cigar.clear();
    int32_t o = 0;
    if (n == 0 || consensus.empty()) {
        // The engines need two non-empty texts; what is left over is one
        // gap, or a clip when overhangs are clipped.
        if (strategy == SMITHWATERMAN::ClipOverhangs) {
            clip.cigar.append(CigarOperator::S, uint64_t(n));
        } else {
            clip.cigar.append(CigarOperator::I, uint64_t(n));
            clip.cigar.append(CigarOperator::D, consensus.size());
        }
    } else if ((strategy == SMITHWATERMAN::ClipOverhangs || strategy == SMITHWATERMAN::IndelOverhangs) &&
               sameBases(s, consensus.data(), n, consensus.size())) {
        // A text against itself (a seed, or a clip equal to its consensus):
        // the full diagonal is the one alignment scoring n, as any gap,
        // mismatch or clipped base scores less, so no fill is needed.
        clip.cigar.append(CigarOperator::M, uint64_t(n));
    } else {
        // The result is bound to the clip's own cigar, which the loop below then walks.
        SMITHWATERMAN::SWAlignmentResult res(&clip.cigar);
        SMITHWATERMAN::SWPairwiseAlignment aligner(strategy);
        countedAlign(aligner, res, consensus.data(), int32_t(consensus.size()), s, n, kParams);
        o = res.alignmentOffset;
    }
    // Stays 0 unless an engine ran: the shortcuts above describe alignments that begin at the
    // first consensus base.
    clip.consStart = o;
    int32_t c = o, q = 0;
    for (const uint32_t e : clip.cigar) {
        const uint32_t op = Cigar::getOp(e);
        const int32_t len = int32_t(Cigar::getLength(e));
        if (op == CigarOperator::M) {
            // Stops with an exception before the comparison could read past either text; the sum
            // is taken in 64 bits so that it cannot overflow.
            if (c < 0 || int64_t(c) + len > int64_t(consensus.size()) || q + len > n)
                failCheck("c + len <= consensus.size() && q + len <= n");
            for (int32_t j = 0; j < len; ++j, ++c, ++q) {
                if (consensus[size_t(c)] == s[q])
                    ++clip.nMatch;
                else
                    ++clip.nMismatch;
            }
            continue;
        }
        // Everything that is not M counts as a gap, clipped ends included, and nExt takes the full
        // length. 5M2I3M1D4M gives nGap 2, nExt 3 and maxGap 2.
        ++clip.nGap;
        clip.nExt += len;
        clip.maxGap = std::max(clip.maxGap, len);
        if (op == CigarOperator::I || op == CigarOperator::S)
            q += len;
        else if (op == CigarOperator::D)
            c += len;
        else
            failCheck("0");
    }
    // One past the last consensus base covered; the cigar above, starting at 0, ends at 13.
    clip.consEnd = c;
    if (trace)
        std::fprintf(stderr,
                     "Clip %s align to anchor at %d-%d, cigar %s, nMatch=%d nMismatch=%d nGap=%d nExt=%d maxGap=%d\n",
                     clip.rc.read && clip.rc.read->qname ? clip.rc.read->qname : "", clip.consStart, clip.consEnd,
                     clip.cigar.toString().c_str(), clip.nMatch, clip.nMismatch, clip.nGap, clip.nExt, clip.maxGap);
}

namespace {

// One vote: an allele (a stretch of the arena) at a consensus position.
struct Vote {
    // An offset into the arena rather than a pointer, because the arena may move in memory while
    // votes are still being added.
    int32_t pos;
    uint32_t off;
    uint32_t len;
};

struct VoteScratch {
    std::vector<Vote> votes;
    std::string arena;
    std::string next;
};

// One scratch per thread keeps concurrent haplotypes apart and reuses the grown buffers. Its
// content lasts only until the next updateConsensus on the same thread.
VoteScratch& voteScratch()
{
    thread_local VoteScratch s;
    return s;
}

} // namespace

// Replaces each consensus position by the allele most clips show there, and returns whether the
// text changed. The clips must have been aligned to exactly this consensus, since their cigars say
// which position each base votes for. An allele is empty for a deletion, one base for a match or
// mismatch, and longer when an insertion precedes the base. After a change the clips' cigars and
// offsets still refer to the old text.
bool updateConsensus(std::string& consensus, std::vector<SvReadClip>& clips, bool trace)
{
    VoteScratch& vs = voteScratch();
    vs.votes.clear();
    vs.arena.clear();
    const int32_t clen = int32_t(consensus.size());
    auto vote = [&](int32_t c, const char* base, uint32_t pOff, uint32_t pLen) {
        if (c < 0 || c >= clen) return;
        const uint32_t off = uint32_t(vs.arena.size());
        // The pending insertion goes in front of the base: the clip read it
        // there, and a seed missing a base gets it back in its place.
        vs.arena.append(vs.arena, pOff, pLen);
        // A pending "GG" before a read base A gives the allele "GGA". Without a base the allele is
        // the insertion alone, or empty for a plain deletion.
        if (base) vs.arena.push_back(*base);
        vs.votes.push_back({c, off, uint32_t(vs.arena.size()) - off});
    };
    for (SvReadClip& clip : clips) {
        int32_t n = 0;
        const char* s = clipSequence(clip, n);
        if (!s) continue;
        int32_t c = clip.consStart, q = 0;
        // The pending insertion lives in the arena; its votes copy it.
        uint32_t pOff = 0, pLen = 0;
        for (const uint32_t e : clip.cigar) {
            const uint32_t op = Cigar::getOp(e);
            const int32_t len = int32_t(Cigar::getLength(e));
            if (op == CigarOperator::M) {
                for (int32_t j = 0; j < len && q < n; ++j, ++c, ++q) {
                    vote(c, s + q, pOff, pLen);
                    // Cleared after one vote, so that only the first position after the insertion
                    // carries it. An insertion with no M or D behind it casts no vote.
                    pLen = 0;
                }
            } else if (op == CigarOperator::I) {
                const int32_t take = std::max(0, std::min(len, n - q));
                pOff = uint32_t(vs.arena.size());
                vs.arena.append(s + q, size_t(take));
                pLen = uint32_t(take);
                q += len;
            } else if (op == CigarOperator::D) {
                for (int32_t j = 0; j < len; ++j, ++c) {
                    vote(c, nullptr, pOff, pLen);
                    pLen = 0;
                }
            } else if (op == CigarOperator::S) {
                // Clipped bases cast no vote; only the read offset moves on.
                q += len;
            }
        }
    }
    auto text = [&](const Vote& v) { return std::string_view(vs.arena.data() + v.off, v.len); };
    // Brings equal alleles of a position together, so that counting them is a matter of measuring
    // runs, and makes the outcome independent of the clip order.
    std::sort(vs.votes.begin(), vs.votes.end(), [&](const Vote& a, const Vote& b) {
        return a.pos != b.pos ? a.pos < b.pos : text(a) < text(b);
    });

    std::string& next = vs.next;
    next.clear();
    std::string changes;
    const char* contig = nullptr;
    int32_t refStart = 0;
    if (!clips.empty() && clips.front().rc.read) {
        contig = clips.front().rc.read->contigName();
        refStart = int32_t(clips.front().rc.rstart);
    }
    size_t v = 0;
    for (int32_t c = 0; c < clen; ++c) {
        // A position no clip covers keeps its old base.
        if (v == vs.votes.size() || vs.votes[v].pos != c) {
            if (trace) std::fprintf(stderr, "Err : allele empty around %s:%d\n", contig ? contig : "", refStart);
            next.push_back(consensus[size_t(c)]);
            continue;
        }
        const size_t first = v;
        size_t bestAt = v, bestCount = 0, alleles = 0;
        while (v < vs.votes.size() && vs.votes[v].pos == c) {
            const size_t runStart = v;
            while (v < vs.votes.size() && vs.votes[v].pos == c && text(vs.votes[v]) == text(vs.votes[runStart])) ++v;
            ++alleles;
            // Only a strictly longer run takes over, so a tie goes to the allele that sorts first.
            // Two empty votes against two of "A" and one of "T" delete the base, as the empty text
            // sorts before the others.
            if (v - runStart > bestCount) {
                bestCount = v - runStart;
                bestAt = runStart;
            }
        }
        const std::string_view chosen = text(vs.votes[bestAt]);
        const std::string_view old(consensus.data() + c, 1);
        if (trace && (alleles > 1 || chosen != old)) {
            std::fprintf(stderr, "%d", c);
            for (size_t u = first; u < v;) {
                size_t w = u;
                while (w < v && text(vs.votes[w]) == text(vs.votes[u])) ++w;
                std::fprintf(stderr, "/%.*s(%d)%s", int(text(vs.votes[u]).size()), text(vs.votes[u]).data(), int(w - u),
                             u == bestAt ? "*" : "");
                u = w;
            }
            std::fputc(' ', stderr);
            if (chosen != old)
                changes += std::to_string(c) + ":" + std::string(old) + "->" + std::string(chosen) + " ";
        }
        next.append(chosen);
    }
    const bool changed = next != consensus;
    if (trace)
        std::fprintf(stderr, "\nChanged:%s\nnewConsensus len=%d : %s %s\n", changes.c_str(), int(next.size()),
                     next.c_str(), changed ? "update" : "no change");
    if (!changed) return false;
    // A copy, not a swap: the scratch keeps its grown buffer for the next
    // haplotype and the consensus its own.
    consensus.assign(next);
    return true;
}

// One round of aligning and voting. Overhanging ends are aligned as indels here because
// soft-clipped bases would have no vote. The cigars left behind belong to the sequence before the
// update, so a later use needs a new alignment.
void refineConsensus(SvCallContext& ctx, HapConsensus& hap)
{
    const bool trace = ctx.param.debug > 1;
    alignClipsToConsensus(ctx, hap, SMITHWATERMAN::IndelOverhangs);
    updateConsensus(hap.seq, hap.clips, trace);
}

// The returned sequences are ignored; the calls are made for what clipSequence does to each clip,
// ahead of the alignments.
void prepareClipSequences(std::vector<SvReadClip>& clips)
{
    int32_t n = 0;
    for (SvReadClip& c : clips) clipSequence(c, n);
}

void alignClipsToConsensus(const SvCallContext& ctx, HapConsensus& hap, int32_t strategy)
{
    const bool trace = ctx.param.debug > 1;
    // Done on the calling thread before the work is spread, as the tasks call clipSequence again.
    prepareClipSequences(hap.clips);
    // Each call writes only the clip at its own index and reads the shared hap.seq, which must not
    // change until all are done.
    forEachAlignment(ctx, hap.clips.size(),
                     [&](size_t i) { alignToConsensus(hap.seq, hap.clips[i], trace, strategy); });
}
