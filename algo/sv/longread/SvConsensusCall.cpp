/*
 * Turns the read clips of a calling window into insertion and deletion calls, through consensus
 * haplotypes aligned to the reference. Three routes lead in: one clusters the clips of a plain
 * window, the other two derive the window from a single candidate and split its clips into
 * supporting and other reads. All of them end in callFromConsensus, which aligns the haplotypes,
 * gathers their gaps per reference position and writes one call per site. Haplotype 0 is the
 * reference, and the same index runs through clip lists, record tags, site alleles and groups.
 * Haplotypes point into the consensus and reference texts, so those must outlive the calls made
 * from them.
 */
#include "algo/sv/longread/SvConsensusCall.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "algo/align/sw/SmithWaterman.h"
#include "algo/assembler/haplotype/CigarUtils.h"
#include "algo/sv/longread/SvHaplotypes.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/base/RegionReads.h"
#include "base/Error.h"
#include "base/Timer.h"
#include "readdata/bam/BamAux.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Does not return, so code behind a failing check can rely on its condition. The text given is
// only printed in the message, not evaluated.
[[noreturn]] void failCheck(const char* cond)
{
    throw RuntimeError(std::string("algo/sv/DiveZadaRe: Assertion `") + cond + "' failed.");
}

int memMiB() { return int(maxRSS() / (1024 * 1024)); }

// Haplotype against reference or haplotype: a column of two unrelated bases
// (8 once in four, -6 otherwise: -2.5 on average) costs more than a deleted
// and an inserted base (-1 each), so a deletion and an insertion a few
// hundred bases apart align as the two events, not as mismatches cut by gaps.
const SMITHWATERMAN::Parameters kHapParams(8, -6, -100, -1);
// Clip against haplotype: one mismatch (-150) costs less than opening one gap (-260), so a lone
// wrong base stays an M column, while a long gap stays affordable at 11 for each extending base.
const SMITHWATERMAN::Parameters kClipParams(200, -150, -260, -11);

bool isIndel(uint32_t op) { return op == CigarOperator::I || op == CigarOperator::D; }

// Zero when the CIGAR has no gap. callFromConsensus compares these figures to decide which of two
// haplotypes is aligned through the other.
int32_t largestIndel(const Cigar& c)
{
    int32_t m = 0;
    for (uint32_t e : c)
        if (isIndel(Cigar::getOp(e))) m = std::max(m, int32_t(Cigar::getLength(e)));
    return m;
}

// Two neighbouring insertions or deletions, both at least minLen long.
bool hasLinkedIndel(const Cigar& c, int32_t minLen)
{
    // Starting at 1 gives every element a left neighbour and makes empty and one-element CIGARs
    // unlinked. With minLen 50, 60D50I is linked, but 60D1M50I is not.
    for (size_t i = 1; i < c.size(); ++i)
        if (isIndel(Cigar::getOp(c[i - 1])) && isIndel(Cigar::getOp(c[i])) &&
            int32_t(Cigar::getLength(c[i - 1])) >= minLen && int32_t(Cigar::getLength(c[i])) >= minLen)
            return true;
    return false;
}

// The composition ends with the last base of X; reference bases that Y's
// alignment deletes behind its own last base are deleted in X too, so the
// composed CIGAR spans the window as Y's does.
void completeTail(const Cigar& y, int32_t newStart, Cigar& composed)
{
    // For Y = 100M20D the tail is 20. A composition from 0 over 100 reference bases gives 0 + 100
    // + 20 = 120, Y's span, so 20D is added. One that already spans 120 would give 140 and is left
    // as it is.
    uint64_t tail = 0;
    for (size_t i = y.size(); i-- > 0 && Cigar::getOp(y[i]) == CigarOperator::D;) tail += Cigar::getLength(y[i]);
    if (tail > 0 && newStart >= 0 &&
        uint64_t(newStart) + composed.getReferenceLength() + tail == y.getReferenceLength())
        composed.append(CigarOperator::D, tail);
}

// Scores for a stretch told again: a column of unequal bases costs more
// than a deleted and an inserted base, so unrelated bases there become one
// deletion and one insertion rather than a run of mismatches cut by gaps.
const SMITHWATERMAN::Parameters kStretchParams(8, -30, -100, -1);

// An anchor is a run of M that holds the alignment in place: 30 columns or
// more, at least 80% of them equal (unrelated bases agree about a quarter
// of the time). Between two anchors, gaps joined by mismatch-dense columns
// are the sign of two long events that the first scores could not tell
// apart from a run of unrelated columns; a stretch told again takes the
// anchors' loosely held edge columns and kAnchorMargin more on each side,
// so that the events' ends can move.
constexpr int32_t kAnchorLen = 30;
constexpr int32_t kAnchorMargin = 32;

// One CIGAR element with the place where it starts in both texts. An insertion uses no reference
// base, so its at1 is that of the element after it; the same holds for the at2 of a deletion.
struct CigarRun {
    uint32_t op;
    int32_t len;
    int32_t at1, at2; // first reference and query base
    bool anchor;
};

// The columns of an anchor that the stretch beside it takes: the edge
// columns up to where their score under kStretchParams, summed from the
// edge, is lowest (unrelated bases the first alignment glued on), and
// kAnchorMargin more. step 1 walks from the anchor's first column, -1 from
// its last; at most limit columns.
int32_t anchorEdge(const CigarRun& a, const char* r, const char* q, int step, int32_t limit)
{
    const int32_t first = step > 0 ? 0 : a.len - 1;
    // low is the lowest running score so far and cut the number of columns that reach it. Columns
    // unequal, equal, unequal and then all equal give -30, -22, -52, -44 and so on, so cut is 3
    // and the stretch asks for 35 columns.
    int32_t sum = 0, low = 0, cut = 0;
    for (int32_t k = 0; k < a.len; ++k) {
        const int32_t c = first + step * k;
        sum += r[a.at1 + c] == q[a.at2 + c] ? kStretchParams.match : kStretchParams.mismatch;
        // The strict comparison keeps the shortest prefix among equal lows. An edge whose sum does
        // not fall below zero has cut 0 and lends just the margin.
        if (sum < low) {
            low = sum;
            cut = k + 1;
        }
    }
    return std::min(cut + kAnchorMargin, limit);
}

// Counts gaps, not gap bases: a stretch told again must lower this count to be kept, however many
// bases its gaps cover.
int32_t largeIndels(const Cigar& c, int32_t minLen)
{
    int32_t n = 0;
    for (uint32_t e : c) n += isIndel(Cigar::getOp(e)) && int32_t(Cigar::getLength(e)) >= minLen;
    return n;
}

// Each stretch of an end-to-end alignment of q against r between anchors
// (or an end) that holds two gaps or more, one of them at least minLen
// long, is aligned again with kStretchParams; the new stretch is kept when
// it has fewer gaps of minLen or more.
void realignUnrelatedStretches(const char* r, const char* q, Cigar& cigar, int32_t minLen)
{
    // All elements are laid out with their positions first, because judging a stretch needs the
    // anchors on both sides of it.
    std::vector<CigarRun> runs;
    runs.reserve(cigar.size());
    int32_t at1 = 0, at2 = 0;
    for (uint32_t e : cigar) {
        const uint32_t op = Cigar::getOp(e);
        const int32_t len = int32_t(Cigar::getLength(e));
        bool anchor = false;
        if (op == CigarOperator::M && len >= kAnchorLen) {
            int32_t same = 0;
            for (int32_t k = 0; k < len; ++k) same += r[at1 + k] == q[at2 + k];
            // The 80% test in whole numbers: of 30 columns, 24 equal ones pass (120 >= 120) and 23
            // do not (115).
            anchor = 5 * same >= 4 * len;
        }
        runs.push_back({op, len, at1, at2, anchor});
        if (op != CigarOperator::I) at1 += len;
        if (op != CigarOperator::D) at2 += len;
    }
    bool changed = false;
    Cigar out, sub;
    size_t done = 0; // runs before this one are in out
    int32_t lent = 0; // columns of runs[done] already given to a stretch
    for (size_t i = 0; i < runs.size();) {
        if (runs[i].anchor) {
            ++i;
            continue;
        }
        // j runs to the next anchor or to the end, so a stretch is taken whole, with any short or
        // poorly matching M between its gaps.
        size_t j = i;
        int32_t gaps = 0, large = 0;
        for (; j < runs.size() && !runs[j].anchor; ++j)
            if (isIndel(runs[j].op)) {
                ++gaps;
                large += runs[j].len >= minLen;
            }
        // [i, j) lies between anchors i - 1 and j (when they exist).
        if (gaps >= 2 && large >= 1) {
            // The anchor in front may already have lent columns to the stretch before it. That is
            // the case just when it is runs[done], and then only the rest can be lent, so no
            // column is aligned into two stretches.
            const int32_t before =
                i > 0 ? anchorEdge(runs[i - 1], r, q, -1, runs[i - 1].len - (i - 1 == done ? lent : 0)) : 0;
            // At most half of the anchor goes to the stretch in front of it, so a 30-column anchor
            // lends 15 at most and keeps columns for the stretch behind it.
            const int32_t after = j < runs.size() ? anchorEdge(runs[j], r, q, 1, runs[j].len / 2) : 0;
            // An anchor is M, so lending moves the start back by the same number of bases in both
            // texts.
            const int32_t s1 = runs[i].at1 - before, s2 = runs[i].at2 - before;
            const int32_t e1 = j < runs.size() ? runs[j].at1 + after : at1;
            const int32_t e2 = j < runs.size() ? runs[j].at2 + after : at2;
            // With no bases on one side there is nothing to align, and the old stretch stays.
            if (e1 > s1 && e2 > s2) {
                sub.clear();
                SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::IndelOverhangs);
                SMITHWATERMAN::SWAlignmentResult res(&sub);
                countedAlign(aligner, res, r + s1, e1 - s1, q + s2, e2 - s2, kStretchParams);
                // The new stretch replaces the old one in place, so it must start at its first
                // base and use up both texts exactly. Otherwise the CIGAR behind it would shift.
                // Equal counts of large gaps keep the old stretch.
                if (res.alignmentOffset == 0 && sub.getReferenceLength() == uint64_t(e1 - s1) &&
                    sub.getReadLength() == uint64_t(e2 - s2) && largeIndels(sub, minLen) < large) {
                    // The runs up to the stretch, the first anchor less what it lends.
                    for (size_t k = done; k < i; ++k)
                        out.append(runs[k].op, uint64_t(runs[k].len - (k == done ? lent : 0) - (k + 1 == i ? before : 0)));
                    for (uint32_t e : sub) out.append(Cigar::getOp(e), Cigar::getLength(e));
                    // Anchor j is not written yet. It goes out with a later stretch or with the
                    // final copy, less the lent columns that sub already covers.
                    done = j;
                    lent = after;
                    changed = true;
                }
            }
        }
        i = j;
    }
    // out is complete only when a stretch was replaced, so without one the CIGAR must stay
    // untouched.
    if (!changed) return;
    for (size_t k = done; k < runs.size(); ++k) out.append(runs[k].op, uint64_t(runs[k].len - (k == done ? lent : 0)));
    cigar.swap(out);
}

// An end-to-end alignment covers both texts from their first base.
void checkSpan(int32_t offset, const Cigar& c, uint64_t refLen, uint64_t hapLen)
{
    // The callers run this only at debug above 1, where a violation ends the call with an
    // exception.
    if (offset != 0 || c.getReferenceLength() != refLen || c.getReadLength() != hapLen) failCheck("0");
}

OwnedBamRecord newRecord()
{
    // Zeroed memory gives a record with a null data pointer and zero lengths, a valid empty state
    // for the encoders that fill it.
    auto* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    if (!b) throw std::bad_alloc();
    return OwnedBamRecord(b);
}

void tagRegion(bam1_t* b, uint32_t s, uint32_t e, long hap)
{
    // Window 1000 to 2000 and haplotype 1 give A1000_2000_H1; unassigned clips carry H-1. Two
    // 10-digit numbers and a 20-character long need 45 bytes with the end mark, so 64 hold any
    // value.
    char zh[64];
    std::snprintf(zh, sizeof zh, "A%u_%u_H%ld", s, e, hap);
    // The length includes the closing NUL, which a Z tag stores as part of its value.
    bam_append_tag(b, "ZH", 'Z', int(std::strlen(zh) + 1), reinterpret_cast<const uint8_t*>(zh));
}

// A clip realigned at start with cigar as a haplotype-BAM record: leading
// deletions move the start, insertions at either end become soft clips.
// The clip is rewritten to the realigned read (its bases from 0 to its
// length, the realigned span); keep says whether the context keeps that
// read (the caller's clips) or it dies with the record (copies).
OwnedBamRecord clipRecord(SvCallContext& ctx, SvReadClip& clip, int64_t start, const Cigar& cigar, bool keep)
{
    Cigar c;
    size_t i = 0;
    // A record starts at its first placed base, so 5D20M at 100 becomes 20M at 105.
    for (; i < cigar.size() && Cigar::getOp(cigar[i]) == CigarOperator::D; ++i) start += Cigar::getLength(cigar[i]);
    for (; i < cigar.size(); ++i) c.append(Cigar::getOp(cigar[i]), Cigar::getLength(cigar[i]));
    if (!c.empty() && Cigar::getOp(c.front()) == CigarOperator::I)
        c.front() = (c.front() & ~0xfu) | CigarOperator::S;
    if (!c.empty() && Cigar::getOp(c.back()) == CigarOperator::I) c.back() = (c.back() & ~0xfu) | CigarOperator::S;
    if (start < 0) failCheck("b->core.pos >= 0");
    // Built while the clip still describes the source read: the constructor needs the old read and
    // the old offsets, both of which are replaced below.
    auto rr = std::make_unique<RealignedRead>(*clip.rc.read, uint32_t(start), c, clip.soff(), clip.eoff(), -1);
    OwnedBamRecord b = newRecord();
    encodeWithReadGroup(*rr, b.get());
    const int32_t len = clip.eoff() - clip.soff();
    clip.rc.read = rr.get();
    clip.rc.qstart = 0;
    clip.rc.qend = len;
    clip.rc.rstart = uint32_t(rr->pos);
    clip.rc.rend = uint32_t(rr->end);
    // Moving the pointer does not move the read, so the clip's pointer stays good once the context
    // owns it. Without keep the read is freed on return, and the clip's pointer is cleared rather
    // than left dangling.
    if (keep)
        ctx.ownedReads.push_back(std::move(rr));
    else
        clip.rc.read = nullptr;
    return b;
}

// The clip's stored bases [soff, eoff), or null when it has none.
const char* storedBases(const SvReadClip& clip)
{
    Read* r = clip.rc.read;
    // A clip without a read, with offsets outside the stored bases or with an empty range yields
    // null; the caller then makes no record for it.
    if (!r || clip.soff() < 0 || clip.eoff() > r->l_qseq || clip.eoff() <= clip.soff()) return nullptr;
    return r->getBases() ? r->getBases() + clip.soff() : nullptr;
}

// Needs ctx.hapRecords, haps[0] as the reference, hapClips in step with haps and at least one
// read, which serves as the template of the haplotype records. Afterwards the realigned clips in
// hapClips have no read any more; their number and flags remain for the support counts.
void writeHapRecords(SvCallContext& ctx, uint32_t s, uint32_t e, const std::vector<Read*>& reads,
                     std::vector<std::unique_ptr<Haplotype>>& haps, std::vector<std::vector<SvReadClip>>& hapClips,
                     std::vector<SvReadClip>& unassigned)
{
    std::vector<OwnedBamRecord>& sink = *ctx.hapRecords;
    const Haplotype& ref = *haps[0];
    for (size_t i = 0; i < haps.size(); ++i) {
        HapRead read(*haps[i], *reads.front());
        OwnedBamRecord b = newRecord();
        read.toBam(b.get());
        if (b->pos < int32_t(s)) failCheck("b->core.pos >= (int)s");
        tagRegion(b.get(), s, e, long(i));
        sink.push_back(std::move(b));
    }
    // The unassigned clips against the reference, then each haplotype's
    // clips against it: aligned side by side, the records made in order.
    struct Realign {
        SvReadClip* clip;
        const Haplotype* onto;
        size_t hap; // the record's haplotype tag; SIZE_MAX: unassigned
        const char* bases;
        Cigar sw;
        int32_t offset = 0;
    };
    // The jobs point at clips inside unassigned and hapClips, so neither list may grow or shrink
    // until the last record is made.
    std::vector<Realign> jobs;
    for (SvReadClip& clip : unassigned)
        if (const char* q = storedBases(clip)) jobs.push_back({&clip, &ref, SIZE_MAX, q, {}});
    for (size_t i = 0; i < haps.size(); ++i) {
        const Haplotype& h = *haps[i];
        // A haplotype left unaligned has no placement to carry its clips.
        if (h.cigar.empty() || h.length == 0) continue;
        for (SvReadClip& clip : hapClips[i])
            if (const char* q = storedBases(clip)) jobs.push_back({&clip, &h, i, q, {}});
    }
    // Each task writes just its own job and makes its own aligner. The shared list keeps its size
    // here, so the references into it hold.
    forEachAlignment(ctx, jobs.size(), [&](size_t k) {
        Realign& j = jobs[k];
        SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::IndelOverhangs);
        SMITHWATERMAN::SWAlignmentResult res(&j.sw);
        countedAlign(aligner, res, j.onto->bases, int32_t(j.onto->length), j.bases,
                     j.clip->eoff() - j.clip->soff(), kClipParams);
        j.offset = res.alignmentOffset;
    });
    for (Realign& j : jobs) {
        if (j.hap == SIZE_MAX) {
            // The offset counts from the window's first base, so s turns it into a contig
            // position. These clips belong to the caller, hence keep is true.
            const int64_t at = int64_t(s) + j.offset;
            OwnedBamRecord b = clipRecord(ctx, *j.clip, at, j.sw, true);
            // clipRecord can move the start only to the right, past leading deletions, so a
            // smaller position means that the record was encoded wrongly.
            if (b->pos < at) failCheck("b->core.pos >= (int)s+swar.getAlignmentStart2wrt1()");
            tagRegion(b.get(), s, e, -1);
            sink.push_back(std::move(b));
            continue;
        }
        Cigar composed;
        // The clip is placed on the haplotype, the haplotype on the reference, and the two CIGARs
        // are joined. On a haplotype of 40M30D100M a clip that starts at base 50 belongs at
        // reference offset 80, behind the deletion.
        const int32_t t = mapCigarToReference(j.sw, j.onto->cigar, composed, j.offset);
        // These clips are copies held by hapClips, so their realigned reads need not outlive the
        // records.
        OwnedBamRecord b = clipRecord(ctx, *j.clip, int64_t(s) + t, composed, false);
        if (b->pos < int64_t(s) + t) failCheck("b->core.pos >= (int)(s+start)");
        tagRegion(b.get(), s, e, long(j.hap));
        sink.push_back(std::move(b));
    }
}

} // namespace

// An event is told from the base in front of it, so one M column is put before a leading gap:
// 5I20M becomes 1M5I19M. The lengths on both texts stay the same. A gap followed by anything but M
// is left alone.
void shiftLeadingIndel(Cigar& cigar)
{
    if (cigar.size() < 2 || !isIndel(Cigar::getOp(cigar[0])) || Cigar::getOp(cigar[1]) != CigarOperator::M) return;
    Cigar out;
    const uint32_t m = Cigar::getLength(cigar[1]);
    out.append(CigarOperator::M, 1);
    out.append(Cigar::getOp(cigar[0]), Cigar::getLength(cigar[0]));
    if (m >= 2) out.append(CigarOperator::M, m - 1);
    for (size_t i = 2; i < cigar.size(); ++i) out.append(Cigar::getOp(cigar[i]), Cigar::getLength(cigar[i]));
    cigar.swap(out);
}

// Expects the events in order of position, since each is compared with the one before it only. The
// alleles keep pointers into the reference and haplotype bases, so both must outlive sites.
void collectSiteEvents(int32_t hap, const Haplotype& ref, const std::vector<HaplotypeEvent>& events, SiteMap& sites,
                       bool checkBases)
{
    auto acgt = [](const char* p, int32_t n) {
        for (int32_t i = 0; i < n; ++i)
            if (!isValidBase(p[i])) return false;
        return true;
    };
    // Points at the allele stored last. It is read before sites is touched again and reset after
    // each push, so growth of the lists cannot leave it stale.
    SiteAllele* last = nullptr;
    int32_t lastStart = 0;
    for (const HaplotypeEvent& ev : events) {
        if (ev.type != HaplotypeEvent::INSERTION && ev.type != HaplotypeEvent::DELETION) continue;
        SiteAllele a;
        a.hap = hap;
        const int32_t off = ev.loc.start - ref.loc.start;
        // The end is exclusive, so an event may reach the window's last base but not beyond it.
        if (off < 0 || ev.loc.end - ref.loc.start > int32_t(ref.length)) failCheck("event inside the reference");
        a.refText = ref.bases + off;
        a.refLen = ev.loc.end - ev.loc.start;
        a.alleleText = ev.haplotype->bases + ev.altOffset;
        a.alleleLen = ev.altLength;
        // Dropped before the merge below, so an event with other letters neither widens a
        // neighbour nor becomes the one compared with next.
        if (checkBases && (!acgt(a.refText, a.refLen) || !acgt(a.alleleText, a.alleleLen))) continue;
        // Two events of one haplotype at one position become a single allele with the larger of
        // each length. Reference and allele lengths 1/11 and 21/1 give 21/11.
        if (last && lastStart == ev.loc.start) {
            last->refLen = std::max(last->refLen, a.refLen);
            last->alleleLen = std::max(last->alleleLen, a.alleleLen);
            continue;
        }
        std::vector<SiteAllele>& v = sites[ev.loc.start];
        v.push_back(a);
        last = &v.back();
        lastStart = ev.loc.start;
    }
}

// Appends to out without clearing it. combine matters only when exactly two haplotypes differ from
// the reference; uncheckedEvents admits events with letters other than plain bases;
// weightedSupport counts a clip anchored on one side as half.
void callFromConsensus(SvCallContext& ctx, int32_t tid, uint32_t start, uint32_t end, const char* refBegin,
                       const char* refEnd, const std::vector<Read*>& reads, std::vector<HapConsensus>& cons,
                       std::vector<SvReadClip>& unassigned, bool combine, bool uncheckedEvents, bool weightedSupport,
                       std::deque<SVCalledCandidate>& out)
{
    const DiveZadaRE::Param& p = ctx.param;
    const bool trace = p.debug > 1;
    // A missing name only shortens the call name here, so it is no error, unlike in contigName.
    const char* contig = "";
    if (ctx.contigs && tid >= 0 && size_t(tid) < ctx.contigs->size() && (*ctx.contigs)[size_t(tid)].name)
        contig = (*ctx.contigs)[size_t(tid)].name;
    const uint64_t refLen = uint64_t(refEnd - refBegin);
    const std::string_view refText(refBegin, refLen);

    // 1. Haplotypes: the reference, then every consensus that differs from it.
    std::vector<std::unique_ptr<Haplotype>> haps;
    std::vector<std::vector<SvReadClip>> hapClips;
    // Adds a haplotype and its clip list together, so that both have the same index. The bases are
    // not copied.
    auto makeHap = [&](const char* bases, uint64_t len, bool isRef) {
        auto h = std::make_unique<Haplotype>();
        h->bases = bases;
        h->length = len;
        h->loc = GenomeLoc{int32_t(start), int32_t(end), contig};
        h->isRef = isRef;
        haps.push_back(std::move(h));
        hapClips.emplace_back();
    };
    // Must come first: record tags, groups and the event search take index 0 to be the reference.
    makeHap(refBegin, refLen, true);
    if (refLen > 0) haps[0]->cigar.append(CigarOperator::M, refLen);
    for (HapConsensus& c : cons) {
        // Such a consensus adds its clips to the reference's support instead of becoming a second
        // haplotype without events.
        if (c.seq == refText) {
            hapClips[0].insert(hapClips[0].end(), c.clips.begin(), c.clips.end());
            continue;
        }
        makeHap(c.seq.data(), c.seq.size(), false);
        hapClips.back() = c.clips;
    }

    // 2. Alignment to the reference. Each alignment makes its own aligner:
    // an aligner works through the engine of the thread that made it.
    auto alignToRef = [&](Haplotype& h, int32_t& score) {
        h.cigar.clear();
        score = 0;
        // The empty CIGAR marks the haplotype as unaligned: the record writer skips its clips and
        // step 6 its events.
        if (h.length == 0 || refLen == 0) return -1;
        SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::IndelOverhangs);
        SMITHWATERMAN::SWAlignmentResult res(&h.cigar);
        countedAlign(aligner, res, refBegin, int32_t(refLen), h.bases, int32_t(h.length), kHapParams);
        realignUnrelatedStretches(refBegin, h.bases, h.cigar, p.min_sv_size);
        // This is the score of the alignment before any stretch was told again. The comparison
        // between the two haplotypes below uses the same kind of score on both sides.
        score = res.score;
        if (p.debug > 1) checkSpan(res.alignmentOffset, h.cigar, refLen, h.length);
        return res.alignmentOffset;
    };
    // Only one or two consensus haplotypes are aligned. With more, their CIGARs would stay empty
    // and yield no events, so callers must reduce them first.
    if (haps.size() == 2) {
        int32_t score = 0;
        const int32_t at = alignToRef(*haps[1], score);
        if (trace)
            std::fprintf(stderr, "hap 1 align to ref at %d, cigar %s, matching score (%d) \n", at,
                         haps[1]->cigar.toString().c_str(), score);
    } else if (haps.size() == 3) {
        int32_t score[3] = {0, 0, 0}, maxIndel[3] = {0, 0, 0};
        // The two haplotypes side by side (in order when traced).
        forEachAlignment(ctx, 2, [&](size_t k) {
            const size_t i = k + 1;
            const int32_t at = alignToRef(*haps[i], score[i]);
            maxIndel[i] = largestIndel(haps[i]->cigar);
            if (trace)
                std::fprintf(stderr, "hap %d align to ref at %d, cigar %s, matching score (%d), maxindel %d \n",
                             int(i), at, haps[i]->cigar.toString().c_str(), score[i], maxIndel[i]);
        });
        // X, the one with the smaller largest gap, may be told through Y; Y keeps its own
        // alignment. Largest gaps of 300 and 50 give x = 2 and y = 1, and on a tie x is 2.
        const int x = maxIndel[1] < maxIndel[2] ? 1 : 2, y = 3 - x;
        Haplotype& X = *haps[size_t(x)];
        const Haplotype& Y = *haps[size_t(y)];
        // X aligned to Y and then carried over Y's CIGAR puts an event that both share at the same
        // reference position, so that it falls into one site in step 6.
        if (combine && X.length > 0 && Y.length > 0 && !Y.cigar.empty()) {
            Cigar toY;
            SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::IndelOverhangs);
            SMITHWATERMAN::SWAlignmentResult res(&toY);
            countedAlign(aligner, res, Y.bases, int32_t(Y.length), X.bases, int32_t(X.length), kHapParams);
            realignUnrelatedStretches(Y.bases, X.bases, toY, p.min_sv_size);
            if (trace)
                std::fprintf(stderr, "hap %d align to hap%d at %d, cigar %s, matching score (%d) \n", x, y,
                             res.alignmentOffset, toY.toString().c_str(), res.score);
            // Both scores use kHapParams, so a higher one means that X resembles Y more than the
            // reference.
            if (res.score > score[x]) {
                Cigar composed;
                const int32_t newStart = mapCigarToReference(toY, Y.cigar, composed, res.alignmentOffset);
                completeTail(Y.cigar, newStart, composed);
                if (trace)
                    std::fprintf(stderr, "comine hap%dtohap%d(%s) on hap%d cigar(%s) and get final hap%d cigar %s\n", x,
                                 y, toY.toString().c_str(), y, Y.cigar.toString().c_str(), x,
                                 composed.toString().c_str());
                // A composition that misses the window's first base or sets two large gaps side by
                // side is dropped, and X keeps its direct alignment.
                if (newStart != 0 || hasLinkedIndel(composed, p.min_sv_size)) {
                    if (trace) std::fprintf(stderr, "newStart!=0 or hasLinkedIndel in combined cigar, skip\n");
                } else {
                    if (p.debug > 1) checkSpan(newStart, composed, refLen, X.length);
                    X.cigar.swap(composed);
                }
            }
        }
    }

    // 3. No haplotype opens with an indel.
    for (auto& h : haps) shiftLeadingIndel(h->cigar);

    // 4. Trace.
    if (trace) {
        for (size_t i = 0; i < haps.size(); ++i) {
            std::fprintf(stderr, "H%d : ", int(i));
            haps[i]->print(stderr, *haps[0], false);
            std::fprintf(stderr, "\n");
        }
    }

    // 5. Haplotype records; none without a template read.
    if (ctx.hapRecords && p.group_mode == 0 && !reads.empty())
        writeHapRecords(ctx, start, end, reads, haps, hapClips, unassigned);

    // 6. Events per site.
    SiteMap sites;
    std::vector<HaplotypeEvent> events;
    for (size_t i = 0; i < haps.size(); ++i) {
        if (haps[i]->cigar.empty()) continue;
        // The list can be reused because the site alleles point into the bases, not at the events.
        events.clear();
        if (uncheckedEvents)
            haps[i]->getEventsWithoutBaseCheck(*haps[0], events, 0);
        else
            haps[i]->getEvents(*haps[0], events, 0);
        collectSiteEvents(int32_t(i), *haps[0], events, sites, !uncheckedEvents);
    }

    // 7 and 8. One call per site whose alleles differ enough in length.
    const int32_t refStart = haps[0]->loc.start;
    for (auto& [pos, entries] : sites) {
        int32_t maxRef = 0, maxDiff = 0;
        const char* siteRef = nullptr;
        for (const SiteAllele& a : entries) {
            // All alleles of a site start at the same base, so the longest reference stretch
            // contains the others and serves as the site's common reference allele.
            if (a.refLen >= maxRef) {
                maxRef = a.refLen;
                siteRef = a.refText;
            }
            maxDiff = std::max(maxDiff, std::abs(a.refLen - a.alleleLen));
        }
        // Measured per allele against its own reference stretch, so a single haplotype with a long
        // enough event is enough for the call.
        if (maxDiff < p.min_sv_size) continue;
        // Group 0 holds the haplotypes without an allele here, and group k + 1 those with alts[k],
        // so groups and support have one entry more than alts.
        std::vector<std::vector<int32_t>> groups(1);
        std::vector<std::string> alts;
        std::vector<bool> marked(haps.size(), false);
        const int32_t off = pos - refStart;
        for (SiteAllele& a : entries) {
            if (a.alleleLen <= 0) continue;
            marked[size_t(a.hap)] = true;
            std::string text;
            // Each allele is padded with the reference bases it leaves out of the common stretch.
            // With maxRef 21, an insertion of lengths 1/11 gets 20 bases and is 31 long, while a
            // deletion of 21/1 gets none and stays one base.
            text.reserve(size_t(1 + a.alleleLen - a.refLen + maxRef));
            text.push_back(a.refText[0]);
            text.append(a.alleleText + 1, size_t(a.alleleLen - 1));
            text.append(refBegin + off + a.refLen, size_t(maxRef - a.refLen));
            a.sitePad = maxRef - a.refLen;
            // Haplotypes that read the same at this site share one alternative and add up their
            // support, even if they differ elsewhere.
            const auto it = std::find(alts.begin(), alts.end(), text);
            if (it != alts.end()) {
                groups[size_t(it - alts.begin()) + 1].push_back(a.hap);
            } else {
                alts.push_back(std::move(text));
                groups.push_back({a.hap});
            }
        }
        for (size_t i = 0; i < haps.size(); ++i)
            if (!marked[i]) groups[0].push_back(int32_t(i));
        std::vector<int32_t> support;
        for (const auto& g : groups) {
            int32_t n = 0;
            for (int32_t h : g) {
                if (!weightedSupport) {
                    n += int32_t(hapClips[size_t(h)].size());
                    continue;
                }
                // Counted in halves and halved at the end, rounding down: three clips anchored on
                // both sides and one on a single side give 7 / 2 = 3.
                for (const SvReadClip& c : hapClips[size_t(h)]) n += c.bothAnchored ? 2 : 1;
            }
            support.push_back(weightedSupport ? n / 2 : n);
        }
        if (trace) {
            std::fprintf(stderr, "Events at loc %d\n", pos + 1);
            std::fprintf(stderr, "[%.*s*", maxRef, siteRef);
            for (const std::string& t : alts) std::fprintf(stderr, ", %s", t.c_str());
            std::fprintf(stderr, "]\n");
            for (size_t g = 0; g < groups.size(); ++g) {
                for (size_t k = 0; k < groups[g].size(); ++k)
                    std::fprintf(stderr, k == 0 ? "%d" : " %d", groups[g][k]);
                std::fprintf(stderr, "\t: %d\n", support[g]);
            }
        }
        // The site spans pos to pos + maxRef, end exclusive. support stays 0, because the counts
        // are given per group in allele_support.
        SVCalledCandidate c;
        c.contig0 = c.contig1 = tid;
        c.pos0 = uint32_t(pos);
        c.neg0 = true;
        c.pos1 = uint32_t(pos + maxRef);
        c.neg1 = false;
        c.split = true;
        c.support = 0;
        c.callName = std::string(contig) + "_" + std::to_string(start) + "_" + std::to_string(end);
        c.nHaps = int32_t(haps.size());
        // Moved only now, as the trace above still reads all three lists.
        c.hapGroups = std::move(groups);
        c.allele_support = std::move(support);
        c.consensuses = std::move(alts);
        c.cid = -1;
        c.rid = 0;
        out.push_back(std::move(c));
    }
}

namespace {

void traceClusters(const std::vector<HapConsensus>& clusters, size_t unsupporting)
{
    std::fprintf(stderr, "Selected %d clusters : \n", int(clusters.size()));
    for (size_t i = 0; i < clusters.size(); ++i)
        std::fprintf(stderr, "cluster %d surpporting reads %d consensus=%s \n", int(i), int(clusters[i].clips.size()),
                     clusters[i].seq.c_str());
    std::fprintf(stderr, "unsupporting reads : %d ", int(unsupporting));
}

const char* contigName(const SvCallContext& ctx, int32_t tid)
{
    // A wrong index throws here, since the name is needed to fetch reads or reference bases.
    if (!ctx.contigs || tid < 0 || size_t(tid) >= ctx.contigs->size()) throw RuntimeError("unknown contig index");
    return (*ctx.contigs)[size_t(tid)].name;
}

// The reference bases of [s, e) of the contig; a window past the contig's
// end is cut to it (the caller's end moves with it).
std::string referenceBases(SvCallContext& ctx, int32_t tid, uint32_t s, uint32_t& e)
{
    if (!ctx.reference) throw RuntimeError("DiveZadaRE: calling from read bases needs the reference");
    // Needs s <= e, as the difference is unsigned. For 1000 to 2000 with 600 bases read, the text
    // is cut to 600 and e becomes 1600; a negative result counts as no bases and sets e to s.
    std::string buf(size_t(e - s), '\0');
    const int n = ctx.reference->read(contigName(ctx, tid), s, e, buf.data());
    buf.resize(size_t(std::max(n, 0)));
    e = s + uint32_t(buf.size());
    return buf;
}

} // namespace

// Returns 2 when there are fewer clips than min_dp, leaving out and last_loc as they were, and 0
// after a full run. ctx.reads must already hold the window's reads, as nothing is fetched here.
// Calls are appended to out.
int32_t callWindowClips(SvCallContext& ctx, int32_t tid, uint32_t start, uint32_t end, std::deque<SVCalledCandidate>& out)
{
    const DiveZadaRE::Param& p = ctx.param;
    std::vector<Read*> reads;
    ClipAnchorMap anchors;
    std::vector<SvReadClip> clips;
    getReadClips(ctx, *ctx.reads, start, end, false, {}, int32_t(start), int32_t(end), reads, anchors, clips);
    if (int32_t(clips.size()) < p.min_dp) return 2;
    if (p.debug > 1) {
        std::fprintf(stderr, "Read clips matched SV : mem=%d\n", memMiB());
        for (const SvReadClip& c : clips)
            std::fprintf(stderr, "%s len=%d Off:%d-%d\n", c.rc.read->qname, c.rc.read->l_qseq, c.soff(), c.eoff());
    }
    std::vector<SvReadClip> unsupporting;
    std::vector<HapConsensus> clusters =
        p.group_mode == 0 ? clusterConsensus(ctx, clips) : clusterConsensusByDist(ctx, clips, start, end, p.group_mode);
    // Comes before the one-sided reads are assigned, so that those are matched against the chosen
    // haplotypes alone.
    chooseTwoHaplotypes(clusters, unsupporting);
    if (p.group_mode != 0)
        matchDanglingReadsByKmer(ctx, anchors, clusters);
    else
        assignOneSidedByAlignment(ctx, anchors, clusters, unsupporting);
    if (p.debug > 1) traceClusters(clusters, unsupporting.size());
    // A copy, because referenceBases may shorten it at the contig's end, while last_loc takes the
    // end that was asked for.
    uint32_t e = end;
    const std::string ref = referenceBases(ctx, tid, start, e);
    callFromConsensus(ctx, tid, start, e, ref.data(), ref.data() + ref.size(), reads, clusters, unsupporting, true,
                      false, false, out);
    ctx.last_loc = int32_t(end);
    return 0;
}

std::pair<int, size_t> nearestSupporting(std::vector<std::pair<int, size_t>> byDist)
{
    // Sorted by distance and then by index, so on a tie the earlier clip wins. The list must not
    // be empty; it is a copy, so the caller's order stays.
    std::sort(byDist.begin(), byDist.end());
    return byDist.front();
}

std::pair<int32_t, size_t> medianLengthClip(const std::vector<SvReadClip>& clips)
{
    std::vector<std::pair<int32_t, size_t>> byLen;
    for (size_t i = 0; i < clips.size(); ++i) byLen.emplace_back(clips[i].eoff() - clips[i].soff(), i);
    std::sort(byLen.begin(), byLen.end());
    // With an even count this is the upper of the two middle lengths: 100, 200, 300, 400 give 300.
    // Equal lengths are ordered by index, and an empty list is not allowed.
    return byLen[byLen.size() / 2];
}

RouteWindow longDelWindow(const DiveZadaRE::Param& p, const SVCandidate& c)
{
    RouteWindow w;
    // d is the distance between the breakpoints and delta what is left after the read bases
    // between them: 10000 with len 200 gives a target of 9800.
    const int32_t d = int32_t(c.pos1 - c.pos0), delta = d - c.len;
    w.target = delta;
    // The distance may equal min_long_del but must be below max_long_del. The other fields are
    // filled in either way, so the caller has to test ok first.
    w.ok = c.split && c.contig0 == c.contig1 && c.neg0 != c.neg1 && delta >= 0 && p.min_long_del <= d &&
           d < p.max_long_del;
    w.padSupport = 5 * p.pad_support;
    w.padNonSupport = std::min(delta + w.padSupport, p.max_pad_non_support);
    // Signed 64-bit values let a pad larger than lo go below zero and be cut to 0 instead of
    // wrapping round.
    const int64_t lo = std::min({c.min0, c.min1, c.max0, c.max1}), hi = std::max({c.min0, c.min1, c.max0, c.max1});
    w.sExt = int32_t(std::max<int64_t>(lo - w.padSupport, 0));
    w.eExt = int32_t(hi + w.padSupport);
    // The second window is for reads that do not support the event: its pad grows with the event's
    // length, up to max_pad_non_support.
    w.sExt2 = int32_t(std::max<int64_t>(lo - w.padNonSupport, 0));
    w.eExt2 = int32_t(hi + w.padNonSupport);
    return w;
}

RouteWindow candidateWindow(const DiveZadaRE::Param& p, const SVCandidate& c)
{
    RouteWindow w;
    w.ok = true;
    int32_t g = 0;
    if (c.split) {
        // Stays at this maximum when the breakpoints give no usable length: different contigs,
        // equal strands, or a distance of max_sv_size or more.
        g = p.max_sv_size;
        const int32_t d = int32_t(c.pos1 - c.pos0);
        if (c.contig0 == c.contig1 && c.neg0 != c.neg1) {
            // More read bases than reference bases mean an insertion: d = 5 and len = 305 give
            // 300. The other way round it is a deletion: d = 400 and len = 100 also give 300. Both
            // are kept as a positive length.
            if (d < c.len)
                g = c.len - d;
            else if (d < p.max_sv_size)
                g = d - c.len;
        }
    }
    w.target = g;
    w.padSupport = p.pad_support;
    w.padNonSupport = std::min(g + p.pad_support, p.max_pad_non_support);
    const int64_t lo = std::min(c.min0, c.min1), hi = std::max(c.max0, c.max1);
    w.sExt = int32_t(std::max<int64_t>(lo - w.padSupport, 0));
    w.eExt = int32_t(hi + w.padSupport);
    w.sExt2 = int32_t(std::max<int64_t>(lo - w.padNonSupport, 0));
    w.eExt2 = int32_t(hi + w.padNonSupport);
    return w;
}

namespace {

// What the two single-candidate routes share; longDel picks the second
// cluster (the reference, or the median non-supporting clip) and the flags.
void callByConsensus(SvCallContext& ctx, const SVCandidate& cand, const RouteWindow& w, bool longDel,
                     std::deque<SVCalledCandidate>& out)
{
    // An unknown contig to the reader, too few clips or no supporting clip end the route early,
    // with out and last_loc unchanged.
    const DiveZadaRE::Param& p = ctx.param;
    const bool trace = p.debug > 1;
    if (trace)
        std::fprintf(stderr, "pad_support %d,  pad_non_support %d, s_ext %d e_ext %d ref_ext_len %d, s_ext2 %d e_ext2 %d\n",
                     w.padSupport, w.padNonSupport, w.sExt, w.eExt, w.eExt - w.sExt, w.sExt2, w.eExt2);
    const int32_t z = w.target;
    if (trace) std::fprintf(stderr, "candidate.read_svlen %d :\n", int(cand.reads.size()));
    std::map<std::string, int> names;
    const std::string* best = nullptr;
    // Reads ten target lengths or more away are not named as best. This choice serves the trace
    // alone; the seed is picked further down, among the reads that really gave clips.
    int64_t bestDist = 10 * int64_t(std::abs(z));
    for (const auto& [name, ev] : cand.reads) {
        const int dist = std::abs(ev[3] - z);
        // The names do double duty: they mark the supporting reads for getReadClips and for the
        // split below, and their distances rank the possible seeds.
        names[name] = dist;
        if (trace) std::fprintf(stderr, "%s svlen %d diff %d\n", name.c_str(), ev[0], ev[2]);
        if (dist < bestDist) {
            bestDist = dist;
            best = &name;
        }
    }
    if (trace && best) std::fprintf(stderr, "Best match rname %s, min_dist %d\n", best->c_str(), int(bestDist));

    const int32_t tid = cand.contig0;
    if (!ctx.reads->setContig(contigName(ctx, tid))) return;
    ctx.reads->fill(uint32_t(w.sExt), uint32_t(w.eExt));
    std::vector<Read*> reads;
    ClipAnchorMap anchors;
    std::vector<SvReadClip> clips;
    getReadClips(ctx, *ctx.reads, uint32_t(w.sExt), uint32_t(w.eExt), true, names, w.sExt2, w.eExt2, reads, anchors,
                 clips);
    if (int32_t(clips.size()) < p.min_dp) return;

    // Cluster 0 takes the clips of the candidate's own reads, cluster 1 all others.
    std::vector<HapConsensus> clusters(2);
    std::vector<std::pair<int, size_t>> byDist;
    for (SvReadClip& c : clips) {
        const auto it = names.find(c.rc.read->qname);
        if (it != names.end()) {
            // The size before the push is the index the clip is about to get, so this line must
            // stay ahead of the push.
            byDist.emplace_back(it->second, clusters[0].clips.size());
            clusters[0].clips.push_back(std::move(c));
        } else {
            clusters[1].clips.push_back(std::move(c));
        }
    }
    if (trace)
        std::fprintf(stderr, "cluster_acs has (%d,%d) reads\n", int(clusters[0].clips.size()),
                     int(clusters[1].clips.size()));
    // Without a supporting clip there is no seed for the event's consensus.
    if (clusters[0].clips.empty()) return;
    {
        // The consensus starts as the bases of the read whose length comes closest to the target,
        // and refineConsensus then corrects it by the vote of the whole cluster.
        const auto best = nearestSupporting(byDist);
        SvReadClip& seed = clusters[0].clips[best.second];
        clusters[0].seq = seedSequence(seed);
        if (trace)
            std::fprintf(stderr, "Best supporting for cluster_acs[0] %s diff %d\n", seed.rc.read->qname, best.first);
    }
    uint32_t e = uint32_t(w.eExt);
    std::string ref;
    if (longDel) {
        if (trace) std::fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", 0, memMiB());
        refineConsensus(ctx, clusters[0]);
        ref = referenceBases(ctx, tid, uint32_t(w.sExt), e);
        // The second haplotype is the reference text itself, so callFromConsensus finds it equal
        // and books this cluster's clips as reference support. It is not polished, as a vote could
        // change it.
        clusters[1].seq = ref;
    } else {
        if (!clusters[1].clips.empty()) {
            // These reads have no target length to be measured by, so the one of median length
            // starts their consensus, which keeps unusually short or long clips from shaping it.
            const auto mid = medianLengthClip(clusters[1].clips);
            SvReadClip& seed = clusters[1].clips[mid.second];
            clusters[1].seq = seedSequence(seed);
            if (trace)
                std::fprintf(stderr, "Best supporting for cluster_acs[1] %s length %d diff %d\n", seed.rc.read->qname,
                             mid.first, mid.first - (w.eExt - w.sExt));
            for (size_t i = 0; i < clusters.size(); ++i) {
                if (trace) std::fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", int(i), memMiB());
                refineConsensus(ctx, clusters[i]);
            }
        } else {
            if (trace) std::fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", 0, memMiB());
            refineConsensus(ctx, clusters[0]);
            // Left in place, the empty cluster would become a haplotype without bases.
            clusters.pop_back();
        }
        ref = referenceBases(ctx, tid, uint32_t(w.sExt), e);
    }
    // Runs once the consensus texts are final, since the reads are matched against their k-mers.
    // The reads added here count as support but take no part in the polishing.
    matchDanglingReadsByKmer(ctx, anchors, clusters);
    std::vector<SvReadClip> unsupporting;
    if (trace) {
        traceClusters(clusters, 0);
        if (longDel) std::fprintf(stderr, "\n");
    }
    // A long deletion is called with one true alternative beside the reference, so nothing is
    // combined; its events skip the base check and one-sided reads count half.
    if (longDel)
        callFromConsensus(ctx, tid, uint32_t(w.sExt), e, ref.data(), ref.data() + ref.size(), reads, clusters,
                          unsupporting, false, true, true, out);
    else
        callFromConsensus(ctx, tid, uint32_t(w.sExt), e, ref.data(), ref.data() + ref.size(), reads, clusters,
                          unsupporting, true, false, false, out);
    ctx.last_loc = w.eExt;
}

void traceRoute(SvCallContext& ctx, const char* name, const SVCandidate& cand)
{
    if (ctx.param.debug < 2) return;
    // Static, so that the reference chosen below has an empty list to bind to when the context has
    // no contigs.
    static const std::vector<Contig> kNone;
    std::fprintf(stderr, "%s%s, peakmem=%d\n", name, candidateLine(cand, ctx.contigs ? *ctx.contigs : kNone).c_str(),
                 memMiB());
}

} // namespace

void callLongDelByConsensus(SvCallContext& ctx, const SVCandidate& cand, std::deque<SVCalledCandidate>& out)
{
    // Cleared first, so that a rejected window or an early end leaves an empty result rather than
    // the calls of an earlier candidate.
    out.clear();
    traceRoute(ctx, "callLongDelByConsensus ", cand);
    const RouteWindow w = longDelWindow(ctx.param, cand);
    if (!w.ok) return;
    callByConsensus(ctx, cand, w, true, out);
}

void callCandidateBasesByConsensus(SvCallContext& ctx, const SVCandidate& cand, std::deque<SVCalledCandidate>& out)
{
    out.clear();
    traceRoute(ctx, "callCandidateBasesByConsensus ", cand);
    // candidateWindow sets ok for every candidate, so there is no test of it here.
    callByConsensus(ctx, cand, candidateWindow(ctx.param, cand), false, out);
}
