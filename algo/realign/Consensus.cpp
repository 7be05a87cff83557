/*
 * Realigns a group of reads around indels. cleanReads loads a reference window, builds candidate
 * sequences (consensuses) from known indels and from reads that carry one indel, and has
 * findBestConsensus or its parallel twin pick the one on which the mismatching reads cost least.
 * If the gain is large enough, the winner's indel is left-aligned, the fitting reads are moved
 * onto it, and reducesMismatchColumns judges the result before the accepted reads go into the
 * output map. Costs are sums of base qualities at mismatches, so lower is better, and positions
 * inside the window are offsets from windowStart.
 */
#include "algo/realign/Consensus.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <unordered_set>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/realign/AlignedRead.h"
#include "algo/realign/RealignCigar.h"
#include "base/BaseCode.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"

namespace {

inline uint8_t code(char c)
{
    // The cast keeps a char with a negative value from indexing before the table.
    return kBaseCode[static_cast<unsigned char>(c)];
}

bool isAligned(uint32_t op)
{
    return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
}

int32_t clampTotal(int64_t v)
{
    // Sums are gathered in 64 bits and capped only at the top, so an enormous total stays the
    // worst one and does not wrap to a negative.
    return int32_t(std::min<int64_t>(v, INT32_MAX));
}

bool isDuplicate(const AlignedRead& a)
{
    return (a.read->flag & BAM_FDUP) != 0;
}

// Score of one alt read against one consensus: its placement when it fits,
// else its own mismatch score. Duplicates are placed but score nothing.
int32_t scoreRead(AlignedRead& a, const Consensus& c, int32_t windowStart, int32_t& startIndex, bool& fits)
{
    const auto [index, score] = findBestOffset(a, c.bases, windowStart);
    // The placement must be no worse than the read's present alignment and strictly better than
    // its gapless one. With alignedScore 40 and mismatchScore 90, a score of 40 fits, while 41
    // does not and the read costs 90.
    fits = score <= a.alignedScore && score < a.mismatchScore;
    startIndex = index;
    if (isDuplicate(a)) return 0;
    return fits ? score : a.mismatchScore;
}

std::string consensusText(const Consensus& c)
{
    return "Consensus(" + std::to_string(c.start) + ":" + c.bases + ":" + printCigar(c.cigar) + ":" +
           std::to_string(c.total) + ")";
}

} // namespace

int classifyAllele(int32_t refLen, const char* alt, int32_t altLen)
{
    // Symbolic and breakend alleles are sorted out before lengths are compared; otherwise <DEL>
    // against a one-base reference would pass for an indel by its length.
    if (altLen >= 5 && alt[0] == '<' && alt[altLen - 1] == '>') return kAlleleUnusable;
    if (altLen > 0 && (alt[0] == '.' || alt[altLen - 1] == '.')) return kAlleleUnusable;
    for (int32_t i = 0; i < altLen; ++i)
        if (alt[i] == '[' || alt[i] == ']') return kAlleleUnusable;
    if (altLen != refLen) return kAlleleIndel;
    return altLen == 1 ? kAlleleSnp : kAlleleMnp;
}

int classifyAlleles(int32_t refLen, const char* alts)
{
    // Zero means no allele seen yet, so the kAllele constants must not be zero. With refLen 1,
    // "G,T" stays a SNP, while "G,GA" becomes mixed at the second allele.
    int kind = 0;
    const char* p = alts;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        const int32_t len = int32_t(comma ? comma - p : int32_t(std::strlen(p)));
        const int k = classifyAllele(refLen, p, len);
        if (kind == 0)
            kind = k;
        else if (kind != k)
            return kAlleleMixed;
        if (!comma) break;
        p = comma + 1;
    }
    return kind;
}

Consensus createConsensus(const std::string& window, int32_t windowStart, int32_t pos, int32_t refLen,
                          const std::string& alt)
{
    // The reference allele must lie inside the window: p indexes window, and len - p - n becomes
    // an unsigned operation length.
    const int32_t p = pos - windowStart, n = refLen, m = int32_t(alt.size());
    const int32_t len = int32_t(window.size());
    if (m == n) throw RuntimeError("altLen == refLen in createConsensus");
    Consensus c;
    c.bases = window.substr(0, size_t(p)) + alt + window.substr(size_t(std::min(p + n, len)));
    // The indel is placed after the shared leading bases. In a 50-base window with p = 10, ref
    // length 1 and alt length 3 give 11M2I39M over 52 bases; ref length 3 and alt length 1 give
    // 11M2D37M over 48.
    if (m > n) {
        c.cigar = {bam_cigar_gen(uint32_t(p + n), BAM_CMATCH), bam_cigar_gen(uint32_t(m - n), BAM_CINS),
                   bam_cigar_gen(uint32_t(len - p - n), BAM_CMATCH)};
    } else {
        c.cigar = {bam_cigar_gen(uint32_t(p + m), BAM_CMATCH), bam_cigar_gen(uint32_t(n - m), BAM_CDEL),
                   bam_cigar_gen(uint32_t(len - p - n), BAM_CMATCH)};
    }
    return c;
}

bool createConsensusFromRead(const std::string& window, int32_t windowStart, const AlignedRead& a, Consensus& out)
{
    const int64_t s = a.newStart != -1 ? a.newStart : a.read->pos;
    if (s < 0 || s < windowStart) return false;
    const int64_t len = int64_t(window.size());
    Consensus c;
    c.start = int32_t(s - windowStart);
    if (c.start > len) return false;
    // The consensus is the window with the read's single indel applied. Matched stretches are
    // copied from the reference and not from the read, so the read's other mismatches do not enter
    // it. For a read at window offset 10 with 20M2D30M, the text is offsets 0 to 29, then 32 to
    // the end.
    c.bases = window.substr(0, size_t(c.start));
    // The read offset starts past the leading soft clip, which is why clip operations met in the
    // loop are ignored without advancing it.
    int64_t refPos = c.start, readOff = a.leftClip;
    int indels = 0;
    const char* bases = a.read->getBases();
    // When newCigar is filled the conditional makes a copy, otherwise it holds the result of
    // readCigar; the reference keeps that temporary alive through the loop.
    const std::vector<uint32_t>& ops = a.newCigar.empty() ? readCigar(a.read) : a.newCigar;
    for (uint32_t w : ops) {
        const uint32_t op = bam_cigar_op(w);
        const int64_t l = bam_cigar_oplen(w);
        // A reference skip is written as a match over the skipped stretch, but it uses up no bases
        // of the read.
        if (isAligned(op) || op == BAM_CREF_SKIP) {
            if (refPos + l > len) return false;
            c.bases.append(window, size_t(refPos), size_t(l));
            c.cigar.push_back(bam_cigar_gen(uint32_t(l), BAM_CMATCH));
            refPos += l;
            if (op != BAM_CREF_SKIP) readOff += l;
        } else if (op == BAM_CINS) {
            if (readOff + l > a.read->l_qseq) return false;
            // Inserted bases become part of the sequence other reads are scored against, so one
            // base other than A, C, G or T rejects the consensus.
            for (int64_t i = 0; i < l; ++i)
                if (code(bases[readOff + i]) > 3) return false;
            c.bases.append(bases + readOff, size_t(l));
            c.cigar.push_back(w);
            readOff += l;
            ++indels;
        } else if (op == BAM_CDEL) {
            c.cigar.push_back(w);
            refPos += l;
            ++indels;
        }
    }
    // Exactly one indel is allowed, and a deletion must end inside the window, since nothing
    // checked that in the loop.
    if (indels != 1 || refPos > len) return false;
    c.bases.append(window, size_t(refPos), std::string::npos);
    // out is written only here, so a failed call leaves the caller's consensus as it was.
    out = std::move(c);
    return true;
}

int countAlignedOps(const std::vector<uint32_t>& cigar)
{
    int n = 0;
    for (uint32_t c : cigar) n += isAligned(bam_cigar_op(c));
    return n;
}

namespace {

// Codes of n letters (kBaseCode) into out.
void toCodes(const char* text, size_t n, std::vector<uint8_t>& out)
{
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = code(text[i]);
}

// Sum of the qualities where the two code runs differ and both are A, C, G
// or T. Once the sum passes limit it is returned early, negated minus one:
// callers only compare it with the limit, so the block size of the check
// does not change any decision.
int64_t sumMismatches(const uint8_t* a, const uint8_t* quals, const uint8_t* b, int64_t n, int64_t limit)
{
    int64_t sum = 0, i = 0;
#ifdef __SSE2__
    const __m128i four = _mm_set1_epi8(4), zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + i));
        // Base codes are 0 to 3, so the OR of two codes is below 4 exactly when both are bases.
        // This tests two letters with one comparison.
        const __m128i both = _mm_cmplt_epi8(_mm_or_si128(x, y), four);
        const __m128i differ = _mm_andnot_si128(_mm_cmpeq_epi8(x, y), both);
        // Qualities at non-differing positions are masked to zero, then the sixteen bytes are
        // added into two 64-bit halves, which the next line joins.
        const __m128i sums = _mm_sad_epu8(_mm_and_si128(differ, q), zero);
        sum += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
        // A sum of 60 against a limit of 50 returns -61, from which placementScore recovers 60.
        // The minus one keeps the result negative for any sum.
        if (sum > limit) return -sum - 1;
    }
#endif
    for (; i < n; ++i) {
        const uint8_t x = a[i], y = b[i];
        if (x != y && (x | y) < 4) sum += quals[i];
        // The limit is tested only at every fourth index, so a sum above it can also come back as
        // an ordinary positive value.
        if ((i & 3) == 3 && sum > limit) return -sum - 1;
    }
    return sum;
}

// The placement score of the read's unclipped codes at offset o of c.
int32_t placementScore(const uint8_t* readCodes, const uint8_t* quals, int64_t u, const uint8_t* c, int64_t clen,
                       int64_t o, int64_t limit)
{
    if (u <= 0) return 0;
    if (o < 0) return INT32_MAX / 2; // never placed before the consensus begins
    int64_t penalty = 0, n = u;
    if (o + u > clen) {
        // Each base hanging past the consensus end costs 99. With clen 100, offset 95 and 10
        // bases, 5 overhang for 495 and the other 5 are compared. An offset beyond the end
        // compares none.
        penalty = 99 * (o + u - clen);
        n = std::max<int64_t>(clen - o, 0);
    }
    const int64_t sum = sumMismatches(readCodes, quals, c + o, n, limit);
    // An abandoned sum lacks the overhang penalty but is already above limit, which is enough to
    // reject the placement.
    if (sum < 0) return clampTotal(-sum - 1);
    return clampTotal(penalty + sum);
}

} // namespace

// Scores one placement: the unclipped bases laid without gaps at pos + offset, counted from
// origin, the position of the first letter of c. A read that is entirely clipped scores 0. Once
// the sum passes limit the result may be partial, so pass INT32_MAX when the exact value is
// needed.
int32_t mismatchQualitySum(Read* read, const std::string& c, int32_t origin, uint32_t leftClip, uint32_t rightClip,
                           int32_t offset, int32_t limit)
{
    const int64_t u = int64_t(read->l_qseq) - leftClip - rightClip;
    if (u <= 0) return 0;
    std::vector<uint8_t> rc, cc;
    toCodes(read->getBases() + leftClip, size_t(u), rc);
    toCodes(c.data(), c.size(), cc);
    return placementScore(rc.data(), reinterpret_cast<const uint8_t*>(read->quals) + leftClip, u, cc.data(),
                          int64_t(cc.size()), int64_t(read->pos) + offset - origin, limit);
}

int32_t alignedMismatchQualitySum(Read* read, const std::string& window, int32_t windowStart)
{
    const char* bases = read->getBases();
    const auto* quals = reinterpret_cast<const uint8_t*>(read->quals);
    int64_t refPos = read->pos, q = 0, sum = 0;
    const int64_t len = int64_t(window.size());
    for (int i = 0; i < read->n_cigar; ++i) {
        const uint32_t w = bam_cigar_word(read->cigar, size_t(i));
        const uint32_t op = bam_cigar_op(w);
        const int64_t l = bam_cigar_oplen(w);
        if (isAligned(op)) {
            for (int64_t k = 0; k < l; ++k) {
                // Aligned bases outside the window or past the end of the read are left out of the
                // sum, so a CIGAR longer than the bases causes no read beyond them.
                const int64_t r = refPos + k - windowStart;
                if (r >= 0 && r < len && q + k < read->l_qseq && bases[q + k] != window[size_t(r)])
                    sum += quals[q + k];
            }
            refPos += l;
            q += l;
        } else {
            if (bam_op_consumes_ref(op)) refPos += l;
            if (bam_op_consumes_query(op)) q += l;
        }
    }
    return clampTotal(sum);
}

std::pair<int32_t, int32_t> findBestOffset(AlignedRead& a, const std::string& c, int32_t windowStart)
{
    Read* r = a.read;
    const int64_t u = int64_t(r->l_qseq) - a.leftClip - a.rightClip;
    if (u <= 0) return {int32_t(r->pos - windowStart), 0};
    // Letter codes once per call, not once per offset.
    thread_local std::vector<uint8_t> readCodes, consensusCodes;
    // The buffers belong to the thread and are refilled on each call, so parallel tasks do not
    // disturb one another and repeated calls reuse the memory.
    toCodes(r->getBases() + a.leftClip, size_t(u), readCodes);
    toCodes(c.data(), c.size(), consensusCodes);
    const auto* quals = reinterpret_cast<const uint8_t*>(r->quals) + a.leftClip;
    const int64_t clen = int64_t(c.size());
    const int64_t origin = int64_t(r->pos) - windowStart; // where offset 0 puts the read
    // The read's present position is scored first and in full. Other offsets must be strictly
    // better, so a tie keeps the read where it is.
    int32_t best = placementScore(readCodes.data(), quals, u, consensusCodes.data(), clen, origin, INT32_MAX);
    int64_t bestOffset = 0;
    // These offsets slide the read from the consensus start to the last place where it fits whole.
    // With windowStart 1000, pos 1030, 200 letters and 100 bases they run from -30 to 70, which
    // are indexes 0 to 100. If the consensus is shorter than the read, the range is empty.
    const int64_t first = int64_t(windowStart) - r->pos;
    const int64_t last = first + clen - u;
    if (best > 0 && last >= first) {
        for (int64_t k = first; k <= last; ++k) {
            if (k == 0) continue;
            // Passing the best score as the limit abandons a hopeless offset early; a partial sum
            // is already above best and cannot win the test below.
            const int32_t s = placementScore(readCodes.data(), quals, u, consensusCodes.data(), clen, origin + k, best);
            if (s < best) {
                best = s;
                bestOffset = k;
                if (best == 0) break;
            }
        }
    }
    return {int32_t(bestOffset + r->pos - windowStart), best};
}

int findBestConsensus(std::vector<Consensus>& cons, std::vector<AlignedRead*>& alts, int32_t windowStart,
                      FitList& fits)
{
    int best = -1;
    fits.clear();
    FitList current;
    for (size_t ci = 0; ci < cons.size(); ++ci) {
        current.clear();
        int64_t total = 0;
        bool stopped = false;
        for (size_t ri = 0; ri < alts.size(); ++ri) {
            int32_t index = 0;
            bool fit = false;
            total += scoreRead(*alts[ri], cons[ci], windowStart, index, fit);
            if (fit) current.emplace_back(int32_t(ri), index);
            // Scores are not negative, so a total above the best can only grow and the remaining
            // reads need no scoring.
            if (best >= 0 && total > cons[size_t(best)].total) {
                stopped = true;
                break;
            }
        }
        cons[ci].total = clampTotal(total);
        // The strict comparison keeps the earliest consensus on a tie, which makes the order of
        // cons significant. fits is replaced only by a complete run, so its entries belong to the
        // returned index.
        if (!stopped && (best < 0 || cons[ci].total < cons[size_t(best)].total)) {
            best = int(ci);
            fits = current;
        }
    }
    return best;
}

int findBestConsensusParallel(std::vector<Consensus>& cons, std::vector<AlignedRead*>& alts, int32_t windowStart,
                              thread_coop& pool, int32_t chunkSize, FitList& fits)
{
    const size_t nc = cons.size(), na = alts.size();
    fits.clear();
    if (nc == 0) return -1;
    // One row of read placements per consensus, with INT32_MIN for a read that does not fit. Each
    // task writes only its own rows, so no lock is needed.
    std::vector<int32_t> placed(nc * na, INT32_MIN);
    // Elements are char because neighbouring vector<bool> elements share storage, and tasks
    // writing them at once would race.
    std::vector<char> complete(nc, 0);
    std::atomic<int32_t> shared(INT32_MAX);
    // Consensuses per task, rounded up so that a task covers about chunkSize read scorings:
    // chunkSize 1000 with 30 reads gives 34. The inner max avoids division by zero when there are
    // no reads.
    const size_t per = std::max<size_t>(1, (size_t(std::max(chunkSize, 1)) + na - 1) / std::max<size_t>(na, 1));

    // Scores cons[from, to); stops a consensus once the best total of any
    // task is already below its running total.
    auto scoreConsensusRange = [&](size_t from, size_t to) {
        for (size_t ci = from; ci < to; ++ci) {
            int64_t total = 0;
            bool stopped = false;
            for (size_t ri = 0; ri < na; ++ri) {
                int32_t index = 0;
                bool fit = false;
                total += scoreRead(*alts[ri], cons[ci], windowStart, index, fit);
                if (fit) placed[ci * na + ri] = index;
                // Only a strictly larger total stops, so every consensus that ties for the
                // smallest total runs to its end. The shared value only falls, hence a stale
                // relaxed load merely delays a stop.
                if (int64_t(shared.load(std::memory_order_relaxed)) < total) {
                    stopped = true;
                    break;
                }
            }
            cons[ci].total = clampTotal(total);
            if (stopped) continue;
            complete[ci] = 1;
            // Lowers the shared best to this total. A failed exchange reloads seen, so the loop
            // ends as soon as another task has stored a value that is no larger.
            int32_t seen = shared.load();
            while (cons[ci].total < seen && !shared.compare_exchange_weak(seen, cons[ci].total)) {
            }
        }
    };

    std::vector<std::future<void>> jobs;
    for (size_t from = 0; from < nc; from += per) {
        const size_t to = std::min(nc, from + per);
        jobs.push_back(pool.async([&scoreConsensusRange, from, to] { scoreConsensusRange(from, to); }));
    }
    // The jobs hold references to locals of this function, and the scan below reads their results,
    // so they must finish first.
    waitAll(&pool, jobs);

    // The strictly smallest complete total, the lowest index on ties: the
    // same choice as the serial search, whatever the order tasks ran in.
    int best = -1;
    for (size_t ci = 0; ci < nc; ++ci)
        if (complete[ci] && (best < 0 || cons[ci].total < cons[size_t(best)].total)) best = int(ci);
    if (best < 0) return -1;
    for (size_t ri = 0; ri < na; ++ri)
        if (placed[size_t(best) * na + ri] != INT32_MIN)
            fits.emplace_back(int32_t(ri), placed[size_t(best) * na + ri]);
    return best;
}

bool reducesMismatchColumns(const std::vector<AlignedRead*>& alts, const std::string& window, int32_t windowStart)
{
    const size_t n = window.size();
    std::vector<uint32_t> oldMis(n, 0), oldQual(n, 0), newMis(n, 0), newQual(n, 0);
    for (AlignedRead* a : alts) {
        Read* r = a->read;
        const std::vector<uint32_t> own = readCigar(r);
        // More than one aligned run, as in 50M2D50M, means the gapless old placement below would
        // not describe how the read sits, so it is left out of both sides.
        if (countAlignedOps(own) > 1) continue;
        const char* bases = r->getBases();
        const auto* quals = reinterpret_cast<const uint8_t*>(r->quals);
        const int64_t u = int64_t(r->l_qseq) - a->leftClip - a->rightClip;
        for (int64_t i = 0; i < u; ++i) {
            const int64_t col = int64_t(r->pos) - windowStart + i;
            if (col < 0 || col >= int64_t(n)) continue;
            const int64_t q = a->leftClip + i;
            oldQual[size_t(col)] += quals[q];
            if (bases[q] != window[size_t(col)]) oldMis[size_t(col)] += quals[q];
        }
        // A read without a proposal is counted again along its own CIGAR, so it contributes to the
        // new sums as well as the old.
        const std::vector<uint32_t>& ops = a->newCigar.empty() ? own : a->newCigar;
        int64_t col = int64_t(a->newStart != -1 ? a->newStart : r->pos) - windowStart;
        int64_t q = a->leftClip;
        for (uint32_t w : ops) {
            const uint32_t op = bam_cigar_op(w);
            const int64_t l = bam_cigar_oplen(w);
            if (isAligned(op)) {
                // Leaving at the window's end without advancing q is harmless: col never
                // decreases, so later aligned runs end at once too.
                for (int64_t k = 0; k < l && col < int64_t(n); ++k, ++col, ++q) {
                    if (col < 0 || q >= r->l_qseq) continue;
                    newQual[size_t(col)] += quals[q];
                    if (bases[q] != window[size_t(col)]) newMis[size_t(col)] += quals[q];
                }
            } else if (op == BAM_CINS) {
                q += l;
            } else if (op == BAM_CDEL) {
                col += l;
            }
        }
    }
    int oldColumns = 0, newColumns = 0;
    for (size_t i = 0; i < n; ++i) {
        if (oldMis[i] == newMis[i]) continue;
        // A column counts as mismatching when more than 15 percent of its base quality disagrees
        // with the reference, so one poor base in a deep column does not matter.
        if (oldMis[i] > 0.15 * oldQual[i]) {
            ++oldColumns;
            // Compares the mismatch shares by cross-multiplying, so a column left without new
            // quality needs no division. With 60 of 200 before, 20 of 200 after still counts, as
            // 4000 exceeds 3000, while 10 of 200 is resolved, as 2000 does not.
            if (double(uint32_t(newMis[i] * oldQual[i])) > 0.25 * double(uint32_t(oldMis[i] * newQual[i])))
                ++newColumns;
        } else if (newMis[i] > 0.15 * newQual[i]) {
            ++newColumns;
        }
    }
    // With no mismatching column beforehand there is nothing to reduce and the move is accepted;
    // otherwise their number must really fall.
    return oldColumns == 0 || newColumns < oldColumns;
}

void cleanReads(const CleanContext& ctx, const std::vector<Read*>& reads, RealignedMap& out)
{
    if (reads.empty()) return;
    FILE* trace = ctx.trace;
    int64_t leftmost = INT64_MAX, rightmost = 0;
    for (Read* r : reads) {
        uint32_t lead = 0, trail = 0;
        r->getSoftClips(lead, trail);
        // Soft-clipped bases are counted as if aligned, because they may extend past pos and end.
        // The left side stops at the contig start.
        leftmost = std::min(leftmost, std::max<int64_t>(int64_t(r->pos) - lead, 0));
        rightmost = std::max(rightmost, int64_t(r->end) + trail);
    }
    // Thirty bases are added on each side, without going below zero: a leftmost of 1000 starts the
    // window at 970, and 20 starts it at 0.
    const int32_t windowStart = int32_t(leftmost < 30 ? 0 : leftmost - 30);
    const int64_t windowEnd = rightmost + 30;
    std::string window;
    const int got = ctx.reference(uint32_t(windowStart), uint32_t(std::min<int64_t>(windowEnd, UINT32_MAX)), window);
    if (got < 0)
        throw RuntimeError(format_message("Realigner: Failed to read the reference at %s:%d-%lld\n", ctx.contig,
                                          windowStart + 1, static_cast<long long>(windowEnd)));
    if (got == 0) return; // past the contig's end: nothing to compare with
    window.resize(size_t(got));
    const int64_t len = int64_t(window.size());
    if (trace) std::fprintf(trace, "leftMostIndex=%d ref=%s\n", windowStart + 1, window.c_str());

    std::vector<char> covered(size_t(len), 0);
    for (Read* r : reads)
        for (int64_t p = std::max<int64_t>(r->pos, windowStart); p < std::min<int64_t>(r->end, windowStart + len); ++p)
            covered[size_t(p - windowStart)] = 1;

    std::vector<Consensus> cons;
    std::unordered_set<std::string> seen;
    auto addConsensus = [&](Consensus&& c) {
        // Candidates are the same when their sequences are, whatever their CIGARs. The first one
        // stays, so a known indel wins over a read that yields the same text. The set copies the
        // bases before the consensus is moved.
        if (!seen.insert(c.bases).second) return false;
        cons.push_back(std::move(c));
        return true;
    };

    // Known indels that some read overlaps, in the order the reads meet them.
    if (ctx.knownEvents) {
        std::vector<const VCFCache::Event*> events;
        ctx.knownEvents(uint32_t(leftmost), uint32_t(rightmost), events);
        std::vector<char> taken(events.size(), 0);
        std::vector<const VCFCache::Event*> ordered;
        for (Read* r : reads)
            for (size_t k = 0; k < events.size(); ++k)
                if (!taken[k] && int64_t(events[k]->end) >= r->pos && int64_t(events[k]->pos) < r->end) {
                    // Marking the event keeps later reads from listing it again. The resulting
                    // order matters, since the search settles ties by position.
                    taken[k] = 1;
                    ordered.push_back(events[k]);
                }
        for (const VCFCache::Event* ev : ordered) {
            if (!ev->has(VCFCache::Event::kAlt)) continue;
            const char* ref = ev->column(VCFCache::Event::kRef);
            const char* alt = ev->column(VCFCache::Event::kAlt);
            const int32_t n = int32_t(ev->length(VCFCache::Event::kRef));
            const int32_t m = int32_t(ev->length(VCFCache::Event::kAlt));
            if ((n == 1 && m == 1) || std::strchr(alt, ',')) continue;
            // Passing this test means the two lengths differ, so createConsensus cannot throw for
            // equal lengths.
            if (classifyAllele(n, alt, m) != kAlleleIndel) continue;
            // One allele must be a single base shared with the start of the other, as in A to ACG
            // or ACG to A; this is the anchored form createConsensus builds from.
            if (!((n == 1 && m > 1) || (m == 1 && n > 1)) || ref[0] != alt[0]) continue;
            const int64_t pos = ev->pos;
            // Keeps the event strictly inside the window, which createConsensus needs for its
            // offsets and which keeps the covered lookup in range.
            if (pos < windowStart || pos + n >= windowStart + len) continue;
            bool hit = false;
            for (int64_t p = pos; p < std::min<int64_t>(ev->end, windowStart + len) && !hit; ++p)
                hit = covered[size_t(p - windowStart)] != 0;
            if (!hit) continue;
            addConsensus(createConsensus(window, windowStart, int32_t(pos), n, std::string(alt, size_t(m))));
        }
        if (trace) {
            std::fputs("altConsenses from knownIndels:\n", trace);
            for (const Consensus& c : cons) std::fprintf(trace, "%s\n", consensusText(c).c_str());
        }
    }

    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> alts;
    int64_t totalRaw = 0;
    for (Read* r : reads) {
        if (r->n_cigar == 0) continue;
        uint32_t lead = 0, trail = 0;
        r->getSoftClips(lead, trail);
        const int32_t raw = mismatchQualitySum(r, window, windowStart, lead, trail, 0, INT32_MAX);
        // A read that already matches without gaps cannot gain from a move, so it is neither
        // scored nor used as a source of a consensus.
        if (raw == 0) continue;
        owned.push_back(std::make_unique<AlignedRead>(r, lead, trail));
        AlignedRead& a = *owned.back();
        alts.push_back(&a);
        // Two aligned runs suggest a single gap, as in 50M2D50M. createConsensusFromRead makes the
        // exact check that one insertion or deletion is present.
        const bool oneIndel = countAlignedOps(readCigar(r)) == 2;
        if (oneIndel) {
            a.initCigar();
            std::vector<uint32_t> left;
            // initCigar has removed the clips while the bases still contain them, so lead goes
            // along to tell where the aligned bases begin.
            leftAlignIndel(a.newCigar, window, std::string(r->getBases(), size_t(r->l_qseq)), r->pos - windowStart,
                           int32_t(lead), left);
            if (!left.empty() && bam_cigar_op(left.front()) == BAM_CDEL) left.erase(left.begin());
            a.newCigar = std::move(left);
        }
        a.mismatchScore = raw;
        a.alignedScore = alignedMismatchQualitySum(r, window, windowStart);
        // Duplicates are left out here because scoreRead counts them as 0; including them would
        // make every consensus look better than it is.
        if (!(r->flag & BAM_FDUP)) totalRaw += raw;
        if (oneIndel) {
            Consensus c;
            if (createConsensusFromRead(window, windowStart, a, c) && addConsensus(std::move(c)) && trace) {
                std::fputs("generate consensus by read:\n", trace);
                printAlignedRead(trace, a);
                std::fprintf(trace, "%s\n", consensusText(cons.back()).c_str());
            }
        }
    }
    if (trace) {
        std::fprintf(trace, "From reads totalRawMismatchSum=%lld\naltConsenses:\n", static_cast<long long>(totalRaw));
        for (const Consensus& c : cons) std::fprintf(trace, "%s\n", consensusText(c).c_str());
        std::fputs("altReads:\n", trace);
        for (AlignedRead* a : alts) printAlignedRead(trace, *a);
    }

    FitList fits;
    int best;
    // Tasks are used only when there are at least two consensuses and more read scorings than one
    // chunk holds. Both searches make the same choice, so this affects speed alone.
    if (ctx.chunkSize > 0 && ctx.pool && cons.size() >= 2 &&
        uint32_t(cons.size()) * uint32_t(alts.size()) > uint32_t(ctx.chunkSize))
        best = findBestConsensusParallel(cons, alts, windowStart, *ctx.pool, ctx.chunkSize, fits);
    else
        best = findBestConsensus(cons, alts, windowStart, fits);
    if (trace && best >= 0) {
        std::fprintf(trace, "bestConsensus:%s\nreadIdx", consensusText(cons[size_t(best)]).c_str());
        for (const auto& [ri, si] : fits) std::fprintf(trace, ":%d-%d", ri, si);
        std::fputs("\n", trace);
    }
    // One tenth of the quality sum saved, or -1 when there is no consensus. A drop from 400 to 340
    // gives 6.0 and goes on; a drop to 360 gives 4.0 and ends at the threshold below.
    const double improvement = best >= 0 ? double(totalRaw - cons[size_t(best)].total) * 0.1 : -1.0;
    if (trace) std::fprintf(trace, "realign improve:%d*0.001\n", int(std::lround(improvement * 1000)));
    if (improvement < 5.0) return;

    Consensus& winner = cons[size_t(best)];
    std::vector<uint32_t> left;
    leftAlignIndel(winner.cigar, window, winner.bases, winner.start, winner.start, left);
    winner.cigar = std::move(left);
    if (trace) std::fprintf(trace, "left aligned bestConsensus:%s\nupdated reads:\n", consensusText(winner).c_str());
    // The consensus's shape decides whether any read can be placed on it:
    // either all listed reads move or none does.
    for (const auto& [ri, si] : fits)
        if (!updateRead(winner, windowStart, *alts[size_t(ri)], si)) return;
    // This compares the alignments as updateRead left them, so it must come after that loop.
    // Returning here leaves out untouched, and owned frees the proposals.
    if (!reducesMismatchColumns(alts, window, windowStart)) return;
    for (const auto& [ri, si] : fits) {
        AlignedRead* a = alts[size_t(ri)];
        // This call also fills in an unset newStart, so it comes before computeNM and the
        // hand-over.
        if (!a->isRealigned(kMaxRealignMove)) continue;
        // A CIGAR must cover exactly the read's bases.
        uint32_t query = 0;
        for (uint32_t w : a->newCigar)
            if (bam_op_consumes_query(bam_cigar_op(w))) query += bam_cigar_oplen(w);
        if (int64_t(query) != a->read->l_qseq) continue;
        // In SAM, 255 means that no mapping quality is available, so it is left alone and a raised
        // value stops at 254: 60 becomes 70, and 250 becomes 254.
        if (a->read->mapq != 255) a->newMapq = std::min(a->read->mapq + 10, 254);
        // nm must be set before anyone calls toBam, which copies it into the record.
        a->computeNM(window, windowStart);
        if (trace) printAlignedRead(trace, *a);
        // Releasing the unique_ptr lets the object outlive this function, with its ownership
        // passing to the user of out. Proposals that are not handed over are destroyed with owned.
        for (auto& o : owned)
            if (o.get() == a) o.release();
        out[a->read] = a;
    }
}
