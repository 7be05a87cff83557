// The pileup caller's window passes: raw counts, the allele-fraction and
// initial-LOD screens, and the pileups of the loci that survive both.
#include <algorithm>
#include <cstring>

#include "algo/core/ReadCacheSource.h"
#include "algo/onco/tnsnv/TNsnv.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

using namespace tnsnv;

namespace {

// This much reference is loaded on each side of the window so that isNoisyRead can compare the
// parts of a read that hang over the window's edges. Aligned bases farther out add nothing to its
// mismatch sum.
constexpr int64_t kRefPad = 350;

// Marks of gatherPair.
constexpr uint8_t kFirstBase = 1, kSecondBase = 2, kFirstDel = 0x40, kSecondDel = 0x80;

bool hasIndel(const Read* r)
{
    for (int i = 0; i < r->n_cigar; ++i) {
        const uint32_t op = bam_cigar_op(bam_cigar_word(r->cigar, i));
        if (op == BAM_CINS || op == BAM_CDEL) return true;
    }
    return false;
}

// fn(reference position, query offset) for every aligned (M, =, X) base of r
// inside [lo, hi).
template <class Fn>
void forEachAligned(const Read* r, uint32_t lo, uint32_t hi, Fn fn)
{
    CigarIter it;
    r->initCigarIter(it, lo, hi, CIGAR_KIND_MATCH);
    while (r->nextCigarSeg(it)) {
        int32_t q = it.segQueryStart;
        // A reference position with no query base left in the segment is still reported, with
        // offset -1, so callers can mark the locus as touched without indexing the read.
        for (uint32_t p = it.segRefStart; p < it.refPos; ++p, ++q) fn(p, q < it.queryPos ? q : -1);
    }
}

// fn(reference position) for every deleted position of r inside [lo, hi).
template <class Fn>
void forEachDeleted(const Read* r, uint32_t lo, uint32_t hi, Fn fn)
{
    CigarIter it;
    r->initCigarIter(it, lo, hi, CIGAR_KIND_DEL);
    while (r->nextCigarSeg(it))
        for (uint32_t p = it.segRefStart; p < it.refPos; ++p) fn(p);
}

} // namespace

// Intersects the read's half-open reference span with [ws, we), then trims adapter, and returns
// false when nothing is left. lo and hi are written in either case, so callers must test the
// result before using them as window offsets.
bool TNsnv::Engine::readWindow(const Read* r, uint32_t ws, uint32_t we, uint32_t& lo, uint32_t& hi)
{
    lo = std::max(ws, static_cast<uint32_t>(r->pos));
    hi = std::min(we, static_cast<uint32_t>(r->end));
    const int32_t isize = r->isize;
    const bool opposite = ((r->flag & 0x10) != 0) != ((r->flag & 0x20) != 0);
    // Bases past a short fragment's end are adapter, not genome.
    if (isize != 0 && isize <= 100 && (r->flag & 0x1) && !(r->flag & 0x4) && !(r->flag & 0x8) && opposite) {
        if (r->flag & 0x10) {
            // A reverse read of a short fragment cannot reach left of its mate's start. With pos
            // 100, end 200, mpos 140 and isize -60, lo rises to 140. Negative isize values pass
            // the <= 100 test at any size, but lo only moves when the mate starts to the right of
            // it. The inner max keeps a negative mpos from wrapping to a huge unsigned value.
            if (int64_t(r->mpos) + 1 < r->end) lo = std::max(lo, static_cast<uint32_t>(std::max(r->mpos, 0)));
        } else if (int64_t(r->mpos) + isize >= r->pos) {
            // A forward read ends where its fragment does: pos 100 with isize 80 gives a cut at
            // 180, even if the read aligns up to 200. The sum is taken in 64 bits so that it
            // cannot wrap before the min.
            const int64_t cut = int64_t(r->pos) + (isize < 0 ? -int64_t(isize) : int64_t(isize));
            hi = static_cast<uint32_t>(std::min<int64_t>(hi, cut));
        }
    }
    return lo < hi;
}

bool TNsnv::Engine::isTumor(const Read* r) const
{
    // A read without a source counts as not tumor, and so do reads of any sample other than the
    // chosen tumor. The rest of the code treats "not tumor" as normal.
    return r->source && r->source->sampleIndex == caller->chosen.tumor;
}

// Runs the passes over [from, to) in a fixed order: the counts feed the fraction screen, the
// surviving fractions feed the LOD sums, and only loci that pass both get pileups. The passes
// communicate through loci, state, the candidate lists and their prefix sums, all reset here for
// the window.
void TNsnv::Engine::exec(uint32_t from, uint32_t to)
{
    // Set before the early returns, so start moves to the window's end even when the window is
    // empty or has no reads.
    start = to;
    if (from >= to) return;
    const Param& p = caller->param;
    winStart = from;
    winEnd = to;
    fetched.clear();
    readCacheOf(*context)->fetch(from, to, static_cast<uint32_t>(p.read_flag_mask), fetched);
    if (fetched.empty() && !p.out_all_locus) return;

    const size_t n = to - from;
    // The left edge is clamped at the contig start. A window of 1000 to 1500 loads 650 to 1850,
    // while one starting at 100 loads from 0.
    bufStart = from < kRefPad ? 0 : int64_t(from) - kRefPad;
    bufEnd = int64_t(to) + kRefPad;
    refBuf.assign(static_cast<size_t>(bufEnd - bufStart), 'N');
    // A failed read leaves 'N', which keeps those loci out.
    context->reference->read(context->shard.contig, static_cast<uint32_t>(bufStart), static_cast<uint32_t>(bufEnd),
                             refBuf.data());

    loci.assign(n, LocusRecord{});
    // state holds 0 while a locus is still in play, 1 for an unusable reference base, 2 when the
    // fraction screen left no candidate and 4 when the initial LOD did. Later passes test only for
    // zero.
    state.assign(n, 0);
    cand1.clear();
    cand2.clear();
    // The prefix sums have one entry more than there are loci, so a half-open range ending at the
    // window's end can be looked up without a special case.
    p1.assign(n + 1, 0);
    p2.assign(n + 1, 0);

    const TNsnv::DebugSetting& dbg = caller->debug;
    for (size_t i = 0; i < n; ++i) {
        LocusRecord& l = loci[i];
        l.position = static_cast<int32_t>(from + i);
        if (caller->tables.baseIndex[static_cast<uint8_t>(refAt(l.position))] == 4) state[i] |= 1;
    }
    if (dbg.level && !dbg.loci.empty()) {
        const char* contig = context->shard.contig;
        for (const TNsnv::DebugLocus& d : dbg.loci) {
            if (d.contig != "*" && d.contig != contig) continue;
            for (uint32_t pos = std::max(d.start, from); pos < std::min(d.end, to); ++pos) {
                loci[pos - from].debugLevel = dbg.level;
                std::fprintf(stderr, "debugLevel=%d at %s:%lu\n", dbg.level, contig,
                             static_cast<unsigned long>(pos) + 1);
            }
        }
    }
    // This must follow the setup of loci, which it writes flags into, and precede screenLoci,
    // whose normal depth threshold depends on the dbsnp and cosmic flags.
    loadEvents();

    splitPairs();
    countSingleReads();
    countOverlappingPairs();
    screenLoci();
    if (p1[n] == p1[0]) return;
    addSingleReadLods();
    addPairLods();
    filterByInitialLod();
    if (p2[n] == p2[0]) return;
    const size_t survivors = p2[n];
    // The pileup vectors only grow, which lets their inner buffers be reused from window to
    // window. Just the first survivors entries are cleared; those beyond may hold elements of an
    // earlier window and are not indexed in this one.
    if (tumorPileups.size() < survivors) {
        tumorPileups.resize(survivors);
        normalPileups.resize(survivors);
    }
    for (size_t k = 0; k < survivors; ++k) {
        tumorPileups[k].clear();
        normalPileups[k].clear();
    }
    buildPileups();
    // The last entry of cand2 is a sentinel, not a locus, hence k + 1.
    for (size_t k = 0; k + 1 < cand2.size(); ++k) evaluateLocus(cand2[k]);
}

// Collects the window's events from the configured caches and turns them into per-locus flags. The
// dbsnp cache may be null, and the cosmic and pon caches may number zero or more, with the events
// of each kind pooled into one list.
void TNsnv::Engine::loadEvents()
{
    dbsnpEvents.clear();
    cosmicEvents.clear();
    ponEvents.clear();
    if (dbsnpCache) {
        dbsnpCache->load(winStart, winEnd);
        dbsnpCache->getEvents(winStart, winEnd, dbsnpEvents);
    }
    for (auto& c : cosmicCaches) {
        c->load(winStart, winEnd);
        c->getEvents(winStart, winEnd, cosmicEvents);
    }
    for (auto& c : ponCaches) {
        c->load(winStart, winEnd);
        c->getEvents(winStart, winEnd, ponEvents);
    }
    // Each event marks its own start once, in the window that holds it; an
    // event reaching in from an earlier window belongs to that one.
    const char* contig = context->shard.contig;
    auto mark = [&](const std::vector<const VCFCache::Event*>& events, uint8_t flag, const char* what) {
        for (const VCFCache::Event* e : events) {
            if (e->pos < winStart || e->pos >= winEnd) continue;
            LocusRecord& l = loci[e->pos - winStart];
            l.flags |= flag;
            // When several events start at the same locus the flags merge, but the ID, like the
            // pon INFO text below, is taken from the last one in the list.
            if (flag == kDbsnpSite) l.dbsnpId = e->has(VCFCache::Event::kId) ? e->column(VCFCache::Event::kId) : ".";
            if (flag == kPonSite) l.ponInfo = e->has(VCFCache::Event::kInfo) ? e->column(VCFCache::Event::kInfo) : "";
            if (l.debugLevel & 1)
                std::fprintf(stderr, "%s event %s:%d-%d\n", what, contig, int(e->pos) + 1, int(e->end));
        }
    };
    mark(dbsnpEvents, kDbsnpSite, "dbsnp");
    mark(cosmicEvents, kCosmicSite, "cosmic");
    mark(ponEvents, kPonSite, "pon");
}

// Overlapping mates side by side (the earlier first), everything else single.
void TNsnv::Engine::splitPairs()
{
    singles.clear();
    pairs.clear();
    paired.assign(fetched.size(), 0);
    readNames.reset(fetched.size());
    // The name index stores positions in fetched, not names, and uses this callback to get the
    // name behind a stored position.
    auto nameOf = [&](int32_t i) { return fetched[static_cast<size_t>(i)]->qname; };
    for (size_t i = 0; i < fetched.size(); ++i) {
        const Read* r = fetched[i];
        if (!(r->flag & 0x1)) continue;
        int32_t& s = readNames.slot(r->qname, nameOf);
        // Only the later read's start is compared with the earlier read's end, so the test relies
        // on fetched being ordered by start. Reads at 100-200 and 150-250 pair up; with the second
        // at 200 they do not, and both stay single.
        if (s >= 0 && static_cast<uint32_t>(r->pos) < static_cast<uint32_t>(fetched[static_cast<size_t>(s)]->end)) {
            pairs.push_back(fetched[static_cast<size_t>(s)]);
            pairs.push_back(fetched[i]);
            paired[static_cast<size_t>(s)] = paired[i] = 1;
            // A paired read gives up its slot, so a third alignment of the same name is not joined
            // to a read that is already in pairs.
            NameIndex::forget(s);
        } else {
            // Either the first read of this name or one that does not overlap the stored read; the
            // newer read takes the slot and waits for a mate.
            s = static_cast<int32_t>(i);
        }
    }
    for (size_t i = 0; i < fetched.size(); ++i)
        if (!paired[i]) singles.push_back(fetched[i]);
    const TNsnv::DebugSetting& dbg = caller->debug;
    if ((dbg.level & 4) && !dbg.loci.empty()) {
        bool listed = false;
        for (const LocusRecord& l : loci) listed = listed || l.debugLevel;
        if (listed) {
            const char* c = context->shard.contig;
            std::fprintf(stderr, "single reads in %s:%u-%u %lu\n", c, winStart, winEnd,
                         static_cast<unsigned long>(singles.size()));
            for (size_t i = 0; i < singles.size(); ++i) {
                std::fprintf(stderr, "%d\t", static_cast<int>(i));
                dumpRead(singles[i]);
            }
            std::fprintf(stderr, "overlaps reads in %s:%u-%u %lu\n", c, winStart, winEnd,
                         static_cast<unsigned long>(pairs.size()));
            for (size_t i = 0; i < pairs.size(); ++i) {
                std::fprintf(stderr, "%d\t", static_cast<int>(i));
                dumpRead(pairs[i]);
            }
        }
    }
}

// Adds one base to a locus. Tumor bases are kept per allele because screenLoci needs allele
// fractions, while the normal needs only its depth. The base must be 0 to 3, since it indexes
// tumorCount directly; both callers filter out other codes first.
void TNsnv::Engine::countBase(LocusRecord& l, bool tumor, int base, int q)
{
    const BaseTables& t = caller->tables;
    if (tumor) {
        l.tumorCount[base] += static_cast<uint64_t>(t.passesMinBaseQual[static_cast<size_t>(q)]);
        l.tumorQ20 += static_cast<uint64_t>(t.isQ20[static_cast<size_t>(q)]);
    } else {
        l.normalDepth += static_cast<uint64_t>(t.passesMinBaseQual[static_cast<size_t>(q)]);
        l.normalQ20 += static_cast<uint64_t>(t.isQ20[static_cast<size_t>(q)]);
    }
}

// Counts the reads that have no overlapping mate. Touching a locus and counting at it are
// separate: a read with mapping quality 0 or no stored bases still marks the loci it covers, which
// decides whether screenLoci writes wiggle lines for them.
void TNsnv::Engine::countSingleReads()
{
    const BaseTables& t = caller->tables;
    for (Read* r : singles) {
        uint32_t lo, hi;
        if (!readWindow(r, winStart, winEnd, lo, hi)) continue;
        if (hasIndel(r)) forEachDeleted(r, lo, hi, [&](uint32_t p) { loci[p - winStart].flags |= kTouched; });
        const bool tumor = isTumor(r);
        const bool counts = r->mapq > 0 && r->l_qseq > 0;
        const char* b = counts ? r->getBases() : nullptr;
        const auto* q = reinterpret_cast<const uint8_t*>(r->quals);
        const uint8_t known = r->qualityMask();
        forEachAligned(r, lo, hi, [&](uint32_t p, int32_t qo) {
            LocusRecord& l = loci[p - winStart];
            l.flags |= kTouched;
            if (!counts || qo < 0) return;
            const int base = t.baseIndex[static_cast<uint8_t>(b[qo])];
            if (base < 4) countBase(l, tumor, base, uint8_t(q[qo] & known));
        });
    }
}

// Lays both mates out by window offset, so that pairChoice can compare them at a position without
// walking CIGARs. lo and hi return the span from the earlier start to the later end, cut to the
// window.
void TNsnv::Engine::gatherPair(const Read* a, const Read* b, uint32_t& lo, uint32_t& hi)
{
    lo = std::max(winStart, static_cast<uint32_t>(std::min(a->pos, b->pos)));
    hi = std::min(winEnd, static_cast<uint32_t>(std::max(a->end, b->end)));
    const size_t n = winEnd - winStart;
    if (pairMark.size() < n) {
        pairMark.assign(n, 0);
        pairBase1.resize(n);
        pairBase2.resize(n);
        pairQual1.resize(n);
        pairQual2.resize(n);
    }
    if (lo >= hi) return;
    // Only this pair's span is cleared, so offsets outside [lo, hi) may still hold an earlier
    // pair's marks and callers must stay inside it. The base and quality arrays are not cleared at
    // all; an entry means something only where its base mark is set.
    std::fill(pairMark.begin() + (lo - winStart), pairMark.begin() + (hi - winStart), 0);
    const BaseTables& t = caller->tables;
    const Read* reads[2] = {a, b};
    for (int k = 0; k < 2; ++k) {
        Read* r = const_cast<Read*>(reads[k]);
        uint32_t rlo, rhi;
        if (!readWindow(r, winStart, winEnd, rlo, rhi)) continue;
        forEachDeleted(r, rlo, rhi, [&](uint32_t p) {
            pairMark[p - winStart] |= k ? kSecondDel : kFirstDel;
            loci[p - winStart].flags |= kTouched;
        });
        const char* bases = r->l_qseq > 0 ? r->getBases() : nullptr;
        const auto* q = reinterpret_cast<const uint8_t*>(r->quals);
        const uint8_t known = r->qualityMask();
        std::vector<uint8_t>& base = k ? pairBase2 : pairBase1;
        std::vector<uint8_t>& qual = k ? pairQual2 : pairQual1;
        forEachAligned(r, rlo, rhi, [&](uint32_t p, int32_t qo) {
            const size_t i = p - winStart;
            loci[i].flags |= kTouched;
            if (!bases || qo < 0) return;
            const uint8_t code = t.baseIndex[static_cast<uint8_t>(bases[qo])];
            if (code >= 4) return;
            pairMark[i] |= k ? kSecondBase : kFirstBase;
            base[i] = code;
            qual[i] = q[qo] & known;
        });
    }
}

// Decides which mate speaks for the fragment at window offset i: 1 for the first, 2 for the
// second, 0 for neither. This keeps one fragment from being counted twice. With discordance set,
// mates that disagree are resolved in favour of a non-reference base instead of being dropped.
int TNsnv::Engine::pairChoice(size_t i, bool discordance) const
{
    const uint8_t m = pairMark[i];
    const int ref = caller->tables.baseIndex[static_cast<uint8_t>(refAt(int64_t(winStart) + int64_t(i)))];
    if ((m & kFirstBase) && (m & kSecondBase)) {
        // Agreeing mates count once, with the better quality; on a tie the first mate wins.
        // Qualities are not added up.
        if (pairBase1[i] == pairBase2[i]) return pairQual2[i] > pairQual1[i] ? 2 : 1;
        if (!discordance) return 0;
        // If the second mate shows the reference, the first must differ from it and is taken.
        // Otherwise the second is, including when both mates show different non-reference bases.
        return pairBase2[i] == ref ? 1 : 2;
    }
    if ((m & kFirstDel) && (m & kSecondBase)) return discordance && pairBase2[i] != ref ? 2 : 0;
    // From here one mate has nothing at this position, and the other is used alone. A base in the
    // first mate against a deletion in the second matches neither test and gives 0.
    if ((m & kFirstBase) && !(m & (kSecondBase | kSecondDel))) return 1;
    if ((m & kSecondBase) && !(m & (kFirstBase | kFirstDel))) return 2;
    return 0;
}

void TNsnv::Engine::countOverlappingPairs()
{
    const bool detectPon = caller->param.detect_pon;
    for (size_t k = 0; k + 1 < pairs.size(); k += 2) {
        const Read* a = pairs[k];
        const Read* b = pairs[k + 1];
        uint32_t lo, hi;
        gatherPair(a, b, lo, hi);
        const bool tumor = isTumor(a);
        // Disagreeing tumor mates are dropped unless detect_pon is set, while disagreeing mates of
        // the normal always contribute one base. addPairLods passes the same detect_pon value, so
        // tumor counts and LODs use the same choice.
        const bool discordance = tumor ? detectPon : true;
        for (uint32_t p = lo; p < hi; ++p) {
            const size_t i = p - winStart;
            const int c = pairChoice(i, discordance);
            if (!c) continue;
            const Read* r = c == 1 ? a : b;
            // The check applies to the chosen mate only; if its mapping quality is 0 the position
            // is skipped, without falling back to the other mate.
            if (r->mapq == 0) continue;
            countBase(loci[i], isTumor(r), c == 1 ? pairBase1[i] : pairBase2[i], c == 1 ? pairQual1[i] : pairQual2[i]);
        }
    }
}

// Turns the raw counts into coverage flags and allele fractions, and drops loci where no allele
// reaches min_tumor_allele_frac. With out_all_locus set no allele is demoted here, so loci with a
// usable reference base go on.
void TNsnv::Engine::screenLoci()
{
    const Param& p = caller->param;
    const bool noNormal = caller->options.normal_sample.empty();
    const BaseTables& t = caller->tables;
    const size_t n = loci.size();
    for (size_t i = 0; i < n; ++i) {
        if (state[i]) continue;
        LocusRecord& l = loci[i];
        l.tumorDepth = l.tumorCount[0] + l.tumorCount[1] + l.tumorCount[2] + l.tumorCount[3];
        const bool dbsnpOnly = (l.flags & kDbsnpSite) && !(l.flags & kCosmicSite);
        // A site known to dbsnp but not to cosmic needs a deeper normal. A normal depth of 12 is
        // enough at an ordinary locus but not at such a site.
        const bool normalCovered = l.normalDepth >= (dbsnpOnly ? 19u : 8u);
        const bool tumorCovered = l.tumorDepth >= 14;
        if ((normalCovered || noNormal) && tumorCovered) l.flags |= kCovered;
        if (l.debugLevel)
            std::fprintf(stderr,
                         "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c isNormalCovered=%c "
                         "isGermline=%c noNormal=%c covered=%c\n",
                         static_cast<unsigned long>(l.tumorDepth), static_cast<unsigned long>(l.normalDepth),
                         tumorCovered ? 't' : 'f', normalCovered ? 't' : 'f', dbsnpOnly ? 't' : 'f',
                         noNormal ? 't' : 'f', (l.flags & kCovered) ? 't' : 'f');
        if (l.flags & kTouched) writeWiggleLines(l);
        l.refBase = refAt(l.position);
        const int ref = t.baseIndex[static_cast<uint8_t>(l.refBase)];
        l.alleleStatus[ref] = kReference;
        bool any = false;
        for (int x = 0; x < 4; ++x) {
            if (x == ref) continue;
            const uint64_t sum = l.tumorCount[ref] + l.tumorCount[x];
            // The fraction is taken against reference plus this allele, not against the full
            // depth. With 90 reference, 10 of one alternate and 5 of another, the fractions are
            // 10/100 and 5/95. Without reads for either allele it is 0, which avoids a division by
            // zero.
            l.altFraction[x] = sum ? static_cast<double>(l.tumorCount[x]) / static_cast<double>(sum) : 0;
            if (l.altFraction[x] < p.min_tumor_allele_frac && !p.out_all_locus) l.alleleStatus[x] = kLowFraction;
            any = any || l.alleleStatus[x] == kCandidate;
        }
        if (any)
            cand1.push_back(static_cast<uint32_t>(i));
        else
            state[i] = 2;
    }
    // The sentinel n closes the list, and loops over it stop one entry early.
    cand1.push_back(static_cast<uint32_t>(n));
    // p1[x] counts the candidates before offset x, so the candidates in [s, e) are cand1[p1[s]] up
    // to, but not including, cand1[p1[e]]. With six loci and candidates at 1 and 4, p1 is
    // 0,0,1,1,1,2,2, and the range [2, 5) gives entry 1 alone, which is locus 4.
    for (size_t i = 0; i < n; ++i) p1[i + 1] = p1[i] + (state[i] == 0);
}

// Adds one observed base to the running LOD of each alternate that is still a candidate, using
// that allele's own fraction. The reference and demoted alleles have another status and are passed
// over.
void TNsnv::Engine::addBaseLod(LocusRecord& l, int ref, int base, int q)
{
    for (int x = 0; x < 4; ++x)
        if (l.alleleStatus[x] == kCandidate)
            l.initLod[x] += baseLod(caller->tables, ref, x, base, q, l.altFraction[x]);
}

void TNsnv::Engine::addSingleReadLods()
{
    const BaseTables& t = caller->tables;
    const int minQual = caller->param.min_base_qual;
    for (Read* r : singles) {
        if (r->mapq == 0 || !isTumor(r) || r->l_qseq <= 0) continue;
        uint32_t lo, hi;
        // Equal prefix sums at both ends mean that no candidate lies under the read, so it is
        // dropped before its bases are fetched.
        if (!readWindow(r, winStart, winEnd, lo, hi) || p1[lo - winStart] == p1[hi - winStart]) continue;
        const char* b = r->getBases();
        const auto* q = reinterpret_cast<const uint8_t*>(r->quals);
        const uint8_t known = r->qualityMask();
        CigarIter it;
        r->initCigarIter(it, lo, hi, CIGAR_KIND_MATCH);
        while (r->nextCigarSeg(it)) {
            const size_t s = it.segRefStart - winStart, e = it.refPos - winStart;
            for (uint32_t k = p1[s]; k < p1[e]; ++k) {
                const size_t i = cand1[k];
                // Matched segments advance read and reference together, so the distance from the
                // segment's start carries over: a segment at offset 20 with query start 5 puts
                // locus 27 at query offset 12.
                const int32_t qo = it.segQueryStart + static_cast<int32_t>(i - s);
                if (qo >= it.queryPos) continue;
                const int base = t.baseIndex[static_cast<uint8_t>(b[qo])];
                if (base >= 4 || (q[qo] & known) < minQual) continue;
                LocusRecord& l = loci[i];
                addBaseLod(l, t.baseIndex[static_cast<uint8_t>(l.refBase)], base, q[qo] & known);
            }
        }
    }
}

// Adds the LODs of overlapping tumor mates, one base per fragment and locus. The first mate's
// sample decides for the pair.
void TNsnv::Engine::addPairLods()
{
    const BaseTables& t = caller->tables;
    const Param& p = caller->param;
    for (size_t k = 0; k + 1 < pairs.size(); k += 2) {
        const Read* a = pairs[k];
        const Read* b = pairs[k + 1];
        if (!isTumor(a)) continue;
        // The span is worked out ahead of gatherPair so that pairs without a candidate skip the
        // costly layout. The layout has to be rebuilt for the others, because the shared buffers
        // were overwritten by later pairs during counting.
        const uint32_t lo0 = std::max(winStart, static_cast<uint32_t>(std::min(a->pos, b->pos)));
        const uint32_t hi0 = std::min(winEnd, static_cast<uint32_t>(std::max(a->end, b->end)));
        if (lo0 >= hi0 || p1[lo0 - winStart] == p1[hi0 - winStart]) continue;
        uint32_t lo, hi;
        gatherPair(a, b, lo, hi);
        for (uint32_t c = p1[lo - winStart]; c < p1[hi - winStart]; ++c) {
            const size_t i = cand1[c];
            const int choice = pairChoice(i, p.detect_pon);
            if (!choice) continue;
            const Read* r = choice == 1 ? a : b;
            const int q = choice == 1 ? pairQual1[i] : pairQual2[i];
            if (r->mapq == 0 || q < p.min_base_qual) continue;
            LocusRecord& l = loci[i];
            addBaseLod(l, t.baseIndex[static_cast<uint8_t>(l.refBase)], choice == 1 ? pairBase1[i] : pairBase2[i], q);
        }
    }
}

// Demotes alleles whose summed LOD is below min_init_tumor_lod and keeps loci that still have a
// candidate. It must run after both LOD passes, since each adds only part of the sum.
void TNsnv::Engine::filterByInitialLod()
{
    const Param& p = caller->param;
    for (size_t k = 0; k + 1 < cand1.size(); ++k) {
        const size_t i = cand1[k];
        if (state[i]) continue;
        LocusRecord& l = loci[i];
        bool any = false;
        for (int x = 0; x < 4; ++x) {
            if (l.alleleStatus[x] != kCandidate) continue;
            if (l.initLod[x] < p.min_init_tumor_lod && !p.out_all_locus) l.alleleStatus[x] = kLowLod;
            any = any || l.alleleStatus[x] == kCandidate;
        }
        if (any || p.out_all_locus)
            cand2.push_back(static_cast<uint32_t>(i));
        else
            state[i] = 4;
    }
    const size_t n = loci.size();
    cand2.push_back(static_cast<uint32_t>(n));
    // p2 relates to cand2 as p1 does to cand1: a locus joins cand2 exactly when its state stays 0,
    // so p2 values also serve as pileup indices.
    for (size_t i = 0; i < n; ++i) p2[i + 1] = p2[i] + (state[i] == 0);
}

// Judges the whole read, not just its part in the window: noisy if it has no bases, carries an XT
// tag of 'M', is soft-clipped too far, or has too much quality on mismatched bases. If no BAM view
// can be made, the tag test is skipped.
bool TNsnv::Engine::isNoisyRead(Read* r)
{
    const Param& p = caller->param;
    if (r->l_qseq <= 0) return true;
    bam1_t view{};
    if (r->viewBam(&view)) {
        if (const uint8_t* xt = bam_find_tag(&view, "XT"); xt && bam_tag_char(xt) == 'M') return true;
    }
    uint64_t clipped = 0, total = 0;
    for (int i = 0; i < r->n_cigar; ++i) {
        const uint32_t c = bam_cigar_word(r->cigar, i);
        total += bam_cigar_oplen(c);
        if (bam_cigar_op(c) == BAM_CSOFT_CLIP) clipped += bam_cigar_oplen(c);
    }
    // The denominator is the summed length of all CIGAR operations, so 30S70M gives 0.3. Reaching
    // the limit is enough here, whereas the mismatch sum below has to exceed its own.
    if (total && static_cast<float>(clipped) / static_cast<float>(total) >= p.max_read_clip_frac) return true;
    const char* b = r->getBases();
    const auto* q = reinterpret_cast<const uint8_t*>(r->quals);
    const uint8_t known = r->qualityMask();
    int64_t sum = 0;
    forEachAligned(r, static_cast<uint32_t>(bufStart), static_cast<uint32_t>(bufEnd), [&](uint32_t pos, int32_t qo) {
        if (qo >= 0 && b[qo] != refAt(pos)) sum += q[qo] & known;
    });
    return sum > p.maxMismatchQualSum;
}

// Marks the read bases close to an indel, 1 for an insertion and 2 for a deletion, in a buffer
// that holds one read at a time; buildPileups must use it before the next call.
void TNsnv::Engine::markIndelNeighbourhood(const Read* r)
{
    const int64_t len = r->l_qseq;
    indelMarks.assign(static_cast<size_t>(std::max<int64_t>(len, 0)), 0);
    int64_t offset = 0;
    for (int i = 0; i < r->n_cigar; ++i) {
        const uint32_t c = bam_cigar_word(r->cigar, i);
        const uint32_t op = bam_cigar_op(c);
        if (op == BAM_CINS || op == BAM_CDEL) {
            const uint8_t mark = op == BAM_CINS ? 1 : 2;
            // For 50M2D50M the deletion is met at offset 50 and marks offsets 45 to 55. The range
            // is clamped to the read, and where two neighbourhoods overlap the first mark stays.
            for (int64_t k = std::max<int64_t>(0, offset - 5); k < std::min(offset + 6, len); ++k)
                if (!indelMarks[static_cast<size_t>(k)]) indelMarks[static_cast<size_t>(k)] = mark;
        }
        offset += bam_cigar_oplen(c);
    }
}

// Fills one tumor and one normal pile per surviving locus from the fetched reads. Mates are not
// merged here, so both of an overlapping pair add their own element. Weak reads and bases are kept
// too, and carry missing flags instead of being left out.
void TNsnv::Engine::buildPileups()
{
    const BaseTables& t = caller->tables;
    const int minQual = caller->param.min_base_qual;
    for (Read* r : fetched) {
        uint32_t lo, hi;
        if (!readWindow(r, winStart, winEnd, lo, hi) || p2[lo - winStart] == p2[hi - winStart]) continue;
        const bool noisy = isNoisyRead(r);
        const bool tumor = isTumor(r);
        const bool marks = tumor && hasIndel(r);
        if (marks) markIndelNeighbourhood(r);
        uint32_t common = (r->flag & 0x10) ? kReverse : kForward;
        if (r->mapq > 0) common |= kMapqOk;
        if (!noisy) common |= kNotNoisy;
        if (tumor) common |= kTumorRead;
        const char* b = r->l_qseq > 0 ? r->getBases() : nullptr;
        const auto* q = reinterpret_cast<const uint8_t*>(r->quals);
        const uint8_t known = r->qualityMask();
        CigarIter it;
        r->initCigarIter(it, lo, hi, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        while (r->nextCigarSeg(it)) {
            const size_t s = it.segRefStart - winStart, e = it.refPos - winStart;
            for (uint32_t k = p2[s]; k < p2[e]; ++k) {
                const size_t i = cand2[k];
                std::vector<PileupElement>& pile = tumor ? tumorPileups[k] : normalPileups[k];
                if (it.kind == CIGAR_KIND_DEL) {
                    // A deletion has no base, so kHasBase stays unset and the base code 0 is only
                    // a filler. Quality 60 and error 1e-6 agree on the Phred scale.
                    pile.push_back(PileupElement{common, 1e-6, r, 0, 60});
                    continue;
                }
                const int32_t qo = it.segQueryStart + static_cast<int32_t>(i - s);
                if (!b || qo >= it.queryPos) continue;
                const uint8_t base = t.baseIndex[static_cast<uint8_t>(b[qo])];
                if (base >= 4) continue;
                uint32_t flags = common | kHasBase;
                const uint8_t bq = q[qo] & known;
                if (bq >= minQual) flags |= kQualOk;
                if (marks) {
                    if (indelMarks[static_cast<size_t>(qo)] == 2) flags |= kNearDeletion;
                    if (indelMarks[static_cast<size_t>(qo)] == 1) flags |= kNearInsertion;
                }
                pile.push_back(PileupElement{flags, t.errorProb[bq], r, base, bq});
            }
        }
    }
}
