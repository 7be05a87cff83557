/*
 * Cuts out of the reads over a reference window the stretch of bases between the window's two
 * sides, one clip at most per read name. getReadClips takes a left and a right anchor from the
 * records, merges the anchors of records that share a name, brings both onto one record and sorts
 * the resulting clips. Where neither record stores the whole stretch, fetchMainRead looks up the
 * primary record through the SA tag. Anchors carry two offsets: seqOff counts in a record's stored
 * bases, origOff in the full read as sequenced, which is what makes split records comparable.
 * Clips hold bare Read pointers, to fetched reads or into ctx.ownedReads, so those reads must
 * outlive them.
 */
#include "algo/sv/longread/SvReadClips.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string_view>

#include "base/BaseCode.h"
#include "base/Error.h"
#include "base/Timer.h"
#include "readdata/bam/BamAux.h"

namespace {

// Throws rather than aborts, so a broken internal condition reaches the caller as an exception
// that quotes it.
[[noreturn]] void failCheck(const char* cond)
{
    throw RuntimeError(std::string("algo/sv/DiveZadaRe: Assertion `") + cond + "' failed.");
}

// SAM flag 0x10: the record stores the reverse complement of the read as sequenced, so its stored
// offsets run against origOff.
bool reverseStrand(const Read* r) { return (r->flag & 0x10) != 0; }

// Hard (hl, ht) and soft (sl, st) clip lengths at the head and tail of the stored record.
// Hard-clipped bases are not stored and soft-clipped ones are, so the full read length is hl +
// l_qseq + ht.
struct Clips {
    uint32_t hl = 0, ht = 0, sl = 0, st = 0;
    explicit Clips(const Read* r)
    {
        r->getHardClips(hl, ht);
        r->getSoftClips(sl, st);
    }
};

// A copy that owns the record's bytes and keeps nothing of the cache it
// came from but the header's read group, which every clone shares.
std::unique_ptr<Read> ownedCopy(Read* r)
{
    bam1_t view{};
    std::unique_ptr<BAMRead> copy;
    if (r->viewBam(&view)) {
        copy = std::make_unique<BAMRead>(&view, r->source, 0);
    } else {
        bam1_t rec{};
        r->toBam(&rec);
        copy = std::make_unique<BAMRead>(&rec, r->source, 0);
        std::free(rec.data);
    }
    // The constructor is given just the record, the source and a 0, so these fields are carried
    // over by hand.
    copy->inputIndex = r->inputIndex;
    copy->tid = r->tid;
    copy->mtid = r->mtid;
    copy->validity = r->validity;
    return copy;
}

} // namespace

// ---- the calling context and the main-record fetch ----

SvCallContext::SvCallContext(ReadCache* reads, const DiveZadaRE::Param& param, FAHandle* reference)
    : reads(reads), param(param), reference(reference)
{
}

SvCallContext::~SvCallContext() = default;

MainReadFilter::MainReadFilter(const Read* target) : ReadFilter("MainReadFilter") { setTarget(target); }

// A null target or one without a name sets the empty name, which no read with a non-empty name
// matches.
void MainReadFilter::setTarget(const Read* target) { name_ = target && target->qname ? target->qname : ""; }

// Drops secondary (0x100) and supplementary (0x800) records, so that of a split read only the
// primary one passes, and only under the target's name.
Read* MainReadFilter::filter(Read* read)
{
    if ((read->flag & (0x100 | 0x800)) != 0) return nullptr;
    return read->qname && name_ == read->qname ? read : nullptr;
}

// The clone keeps the name held at this moment; a later setTarget on the original does not reach
// it.
ReadFilter* MainReadFilter::clone(FAHandle*)
{
    auto* f = new MainReadFilter(nullptr);
    f->name_ = name_;
    return f;
}

// Tries the SA entries in order and returns the first primary record of the same name found at an
// entry's start. The result is a copy owned by ctx.ownedReads, so it stays valid after the cache
// is cleared. Null when there is no SA tag, no read cache or no match.
Read* fetchMainRead(SvCallContext& ctx, const Read* read)
{
    const auto* br = dynamic_cast<const BAMRead*>(read);
    bam1_t view{};
    const bam1_t* rec = nullptr;
    bam1_t own{};
    if (br) {
        rec = &br->bam;
    } else if (read->viewBam(&view)) {
        rec = &view;
    } else {
        const_cast<Read*>(read)->toBam(&own);
        rec = &own;
    }
    const uint8_t* sa = bam_find_tag(rec, "SA");
    std::string text;
    // The text is copied because sa may point into own.data, which the next line frees. After that
    // sa is only compared with null. When own was not filled its data is null and the free does
    // nothing.
    if (sa && *sa == 'Z') text = reinterpret_cast<const char*>(sa + 1);
    std::free(own.data);
    if (!sa) return nullptr;
    if (!ctx.reads) return nullptr;

    // The cloned cache is built once and kept for later calls. mainFilter_ is a bare pointer to
    // the filter handed over to it, so a new target needs only setTarget and a clear.
    if (!ctx.mainCache_) {
        ctx.mainCache_ = ctx.reads->clone(ctx.reference);
        std::vector<std::unique_ptr<ReadFilter>> filters;
        auto f = std::make_unique<MainReadFilter>(read);
        ctx.mainFilter_ = f.get();
        filters.push_back(std::move(f));
        ctx.mainCache_->setFilters(filters);
    }
    ReadCache& cache = *ctx.mainCache_;
    ctx.mainFilter_->setTarget(read);
    // Reads cached for an earlier target passed its filter, not this one's.
    cache.clear();

    std::vector<Read*> found;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t semi = rest.find(';');
        const std::string_view entry = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        std::vector<std::string_view> fields;
        std::string_view e = entry;
        while (true) {
            const size_t comma = e.find(',');
            fields.push_back(e.substr(0, comma));
            if (comma == std::string_view::npos) break;
            e = e.substr(comma + 1);
        }
        // A trailing comma leaves one empty last field, which is not counted. An entry needs six
        // fields, as in "chr1,100,+,50M,60,0".
        if (!fields.empty() && fields.back().empty()) fields.pop_back();
        if (fields.size() < 6) continue;
        const std::string contig(fields[0]);
        const std::string posText(fields[1]);
        char* endp = nullptr;
        const long p = std::strtol(posText.c_str(), &endp, 10);
        // Skips a position without digits, with trailing characters or below 1; a 0 would wrap
        // around in the unsigned p - 1 below.
        if (endp == posText.c_str() || *endp != 0 || p < 1) continue;
        if (!cache.setContig(contig.c_str())) continue;
        // SA positions are 1-based, the window is 0-based and half-open: 100 becomes [99, 100),
        // the first aligned base of that record.
        cache.fill(uint32_t(p - 1), uint32_t(p));
        found.clear();
        cache.fetch(uint32_t(p - 1), uint32_t(p), 0, found);
        if (!found.empty()) {
            // The copy must be made before the clear, since found points to reads of the cache.
            ctx.ownedReads.push_back(ownedCopy(found.front()));
            cache.clear();
            return ctx.ownedReads.back().get();
        }
    }
    cache.clear();
    return nullptr;
}

// ---- clip sequences ----

const char* clipSequence(SvReadClip& clip, int32_t& length)
{
    // Zeroed first, so every null return comes with length 0. A forward clip returns a pointer
    // into the read's own bases, which does not end at the clip, so callers must go by length.
    length = 0;
    Read* r = clip.rc.read;
    const int32_t soff = clip.rc.qstart, eoff = clip.rc.qend;
    if (!r || eoff < soff || soff < 0 || eoff > r->l_qseq) return nullptr;
    const char* bases = r->l_qseq > 0 ? r->getBases() : nullptr;
    if (!bases) return nullptr;
    length = eoff - soff;
    if (!clip.reversed) return bases + soff;
    // Built once and kept in the clip: changing qstart or qend afterwards would leave it stale.
    // Reading backwards from eoff - 1 while complementing turns AACG into CGTT.
    if (clip.revSeq.empty() && length > 0) {
        static constexpr char kComplement[] = "TGCANN";
        clip.revSeq.resize(size_t(length));
        for (int32_t i = 0; i < length; ++i)
            clip.revSeq[size_t(i)] = kComplement[kBaseCodeAnyCase[uint8_t(bases[eoff - 1 - i])]];
    }
    return clip.revSeq.data();
}

// Turns an offset in the full read into one in rec's stored bases. With 10 hard-clipped bases at
// each end and 80 stored, offset 30 gives 20 on the forward strand and 100 - 30 - 1 - 10 = 59 on
// the reverse. The result can be negative or beyond l_qseq when rec does not store that base, so
// callers check the range.
int32_t storedOffset(const Read* rec, int32_t origOff)
{
    const Clips c(rec);
    const int64_t total = int64_t(c.hl) + rec->l_qseq + c.ht;
    const int64_t o = reverseStrand(rec) ? total - origOff - 1 : origOff;
    return int32_t(o - int64_t(c.hl));
}

// ---- traces ----

namespace {

// Prints index, name, strand, stored/full length, then P the reference position, O seqOff and A
// origOff, as in "R3name+80/100(P500/O20/A30)". An absent anchor shows NULL, and a very long name
// is cut to the buffer.
std::string formatBound(const ClipBound& b)
{
    char buf[512];
    const Read* r = b.read;
    int32_t len = 0, total = 0;
    if (r) {
        const Clips c(r);
        len = r->l_qseq;
        total = int32_t(c.hl + c.ht) + r->l_qseq;
    }
    std::snprintf(buf, sizeof buf, "R%d%s%s%d/%d(P%d/O%d/A%d)", b.readIndex, r && r->qname ? r->qname : "NULL",
                  r ? (reverseStrand(r) ? "-" : "+") : "", len, total, b.refPos, b.seqOff, b.origOff);
    return buf;
}

} // namespace

std::string formatAnchors(const ClipAnchors& a)
{
    std::string s = formatBound(a.bnds[0]) + "<===>" + formatBound(a.bnds[1]);
    if (a.bnds[0].read && a.bnds[1].read) {
        int32_t dist = a.bnds[1].origOff - a.bnds[0].origOff;
        // On the reverse strand origOff falls as the reference position rises, so the sign is
        // turned to make a normal left-to-right pair positive.
        if (reverseStrand(a.bnds[0].read)) dist = -dist;
        s += " dist=" + std::to_string(dist);
    }
    return s + "\n";
}

// ---- the clips of a region ----

namespace {

int memMiB() { return int(maxRSS() / (1024 * 1024)); }

// Step 3: the pair N of a later record merged into the stored pair S.
void mergeAnchors(ClipAnchors& s, const ClipAnchors& n, int debug)
{
    // A complete pair from one record beats halves from two: a complete N replaces an incomplete S
    // outright, and a complete S gives way only to a complete N whose right origOff is smaller.
    // Otherwise a half fills the empty side or replaces one with a larger origOff. S may thus end
    // up with anchors on two records, which step 4 resolves.
    const bool sL = s.bnds[0].read != nullptr, sR = s.bnds[1].read != nullptr;
    const bool nL = n.bnds[0].read != nullptr, nR = n.bnds[1].read != nullptr;
    bool repL = false, repR = false;
    if (debug > 9) std::fprintf(stderr, "Combine %s and %s", formatAnchors(s).c_str(), formatAnchors(n).c_str());
    if (sL && sR) {
        if (nL && nR && n.bnds[1].origOff < s.bnds[1].origOff) {
            s = n;
            repL = repR = true;
        }
    } else if (nL) {
        if (nR) {
            s = n;
            repL = repR = true;
        } else if (!sL || n.bnds[0].origOff < s.bnds[0].origOff) {
            s.bnds[0] = n.bnds[0];
            repL = true;
        }
    } else if (nR && (!sR || n.bnds[1].origOff < s.bnds[1].origOff)) {
        s.bnds[1] = n.bnds[1];
        repR = true;
    }
    if (debug > 9)
        std::fprintf(stderr, "replace(%c,%c) combined clip %s", repL ? 't' : 'f', repR ? 't' : 'f',
                     formatAnchors(s).c_str());
}

// A null read is what marks an anchor as absent; the other fields keep their old values and must
// not be read after this.
void clearAnchors(ClipAnchors& a)
{
    a.bnds[0].read = nullptr;
    a.bnds[1].read = nullptr;
}

// Step 4: both anchors onto one record, fetching the main record when
// neither holds the whole stretch.
void moveOntoOneRecord(SvCallContext& ctx, ClipAnchors& a, int debug)
{
    ClipBound& lb = a.bnds[0];
    ClipBound& rb = a.bnds[1];
    Read* L = lb.read;
    Read* R = rb.read;
    if (debug > 9) std::fprintf(stderr, "Adjust reads in clip %s", formatAnchors(a).c_str());
    if (reverseStrand(L) != reverseStrand(R)) {
        if (debug > 9) std::fprintf(stderr, "Reads ori doesn't match, skip");
        clearAnchors(a);
        return;
    }
    // Tries the left record first: if it also stores the right anchor's base, no other record is
    // needed. An offset equal to l_qseq is accepted, because a right anchor is an exclusive end.
    const int32_t s = storedOffset(L, rb.origOff);
    if (s >= 0 && s <= L->l_qseq) {
        rb.read = L;
        rb.readIndex = lb.readIndex;
        rb.seqOff = s;
        if (debug > 9) std::fprintf(stderr, "adjusted to %s", formatAnchors(a).c_str());
        return;
    }
    const int32_t t = storedOffset(R, lb.origOff);
    if (t >= 0 && t <= R->l_qseq) {
        lb.read = R;
        lb.readIndex = rb.readIndex;
        lb.seqOff = t;
        if (debug > 1) std::fprintf(stderr, "adjusted to %s", formatAnchors(a).c_str());
        return;
    }
    if (debug > 9) std::fprintf(stderr, "Need to fetch main read");
    Read* M = fetchMainRead(ctx, L);
    if (!M) {
        if (debug > 9) std::fprintf(stderr, "failed \n");
        clearAnchors(a);
        return;
    }
    // The main record may lie on the other strand than L and R. storedOffset allows for that, and
    // step 5 then finds the clip to be reversed.
    const int32_t ls = storedOffset(M, lb.origOff), rs = storedOffset(M, rb.origOff);
    // A hard-clipped main record may not store the anchor's base: no clip.
    if (ls < 0 || ls > M->l_qseq || rs < 0 || rs > M->l_qseq || M->l_qseq == 0) {
        if (debug > 9) std::fprintf(stderr, "failed \n");
        clearAnchors(a);
        return;
    }
    lb.read = rb.read = M;
    // A negative index marks in the traces an anchor moved to a fetched main record, which is not
    // in reads; index 0 looks the same either way.
    lb.readIndex = -lb.readIndex;
    rb.readIndex = -rb.readIndex;
    lb.seqOff = ls;
    rb.seqOff = rs;
    if (debug > 9) std::fprintf(stderr, "adjusted to %s", formatAnchors(a).c_str());
}

} // namespace

// reads is emptied and refilled, while clips is appended to and anchors is added to. Entries
// already in anchors on entry are merged with the new ones and pass through steps 4 and 5 too.
void getReadClips(SvCallContext& ctx, ReadCache& cache, uint32_t start, uint32_t end, bool checkSupport,
                  const std::map<std::string, int>& supporting, int32_t headBound, int32_t tailBound,
                  std::vector<Read*>& reads, ClipAnchorMap& anchors, std::vector<SvReadClip>& clips)
{
    const DiveZadaRE::Param& p = ctx.param;
    const int debug = p.debug;
    // 1. The reads of the window.
    reads.clear();
    cache.fetch(start, end, p.read_flag_mask, reads);
    // Done before any index is handed out: perRead and readIndex refer to places in the filtered
    // list, so reads must keep its order from here on.
    reads.erase(std::remove_if(reads.begin(), reads.end(),
                               [&](const Read* r) { return int32_t(r->mapq) < p.min_map_qual; }),
                reads.end());

    // 2. Anchors per record, in index order.
    std::vector<std::pair<int32_t, ClipAnchors>> perRead;
    perRead.reserve(reads.size());
    const uint32_t margin = uint32_t(p.min_sv_size);
    for (size_t idx = 0; idx < reads.size(); ++idx) {
        Read* r = reads[idx];
        const int32_t i = int32_t(idx);
        // A record without stored bases can give no clip sequence.
        if (r->l_qseq <= 0 || !r->getBases()) continue;
        const Clips c(r);
        const int32_t T = int32_t(c.hl + c.ht) + r->l_qseq;
        // Without checkSupport no read counts as non-supporting, and neither does a read without a
        // name.
        const bool nonSupporting = checkSupport && r->qname && supporting.count(r->qname) == 0;
        ReadClip ov;
        if (!overlapWindow(r, start, end, ov)) {
            if (debug > 1) std::fprintf(stderr, "R%d %s %d-%d failed to clip\n", i, r->qname, r->pos, r->end);
            continue;
        }
        const int32_t qs = ov.qstart, qe = ov.qend;
        const uint32_t rs = ov.rstart, re = ov.rend;
        if (debug > 9)
            std::fprintf(stderr, "R%d %s %d-%d, clip loc %d-%d, off %d-%d softclip (%d,%d) hardclip(%d,%d)\n", i,
                         r->qname, r->pos, r->end, int(rs), int(re), qs, qe, int(c.sl), int(c.st), int(c.hl),
                         int(c.ht));
        const bool rev = reverseStrand(r);
        // The inverse of storedOffset: with T = 100 and hl = 10, seqOff 20 gives 30 on the forward
        // strand and 69 on the reverse.
        auto orig = [&](int32_t seqOff) { return rev ? T - 1 - (int32_t(c.hl) + seqOff) : int32_t(c.hl) + seqOff; };
        ClipAnchors a;
        // The overlap must begin less than min_sv_size from the window's start: with start 1000
        // and margin 50, 1049 gives a left anchor and 1050 none. A non-supporting read that starts
        // right of headBound gives none either.
        if (rs < start + margin) {
            if (nonSupporting && r->pos > headBound) {
                if (debug > 1) std::fprintf(stderr, "Skip unstable head for non-supporting read %s\n", r->qname);
            } else {
                ClipBound& b = a.bnds[0];
                // Keeps the anchor out of the soft-clipped head, whose bases are not aligned here.
                b.seqOff = std::max(qs, int32_t(c.sl));
                b.origOff = orig(b.seqOff);
                b.refPos = int32_t(rs);
                b.readIndex = i;
                b.read = r;
            }
        }
        // Mirrors the left side: with end 2000 and margin 50, an overlap ending at 1951 gives a
        // right anchor and one ending at 1950 none.
        if (end - margin < re) {
            if (nonSupporting && r->end < tailBound) {
                if (debug > 1) std::fprintf(stderr, "Skip unstable tail for non-supporting read %s\n", r->qname);
            } else {
                ClipBound& b = a.bnds[1];
                // An exclusive end, held back to where the soft-clipped tail begins.
                b.seqOff = std::min(qe, r->l_qseq - int32_t(c.st));
                b.origOff = orig(b.seqOff);
                b.refPos = int32_t(re);
                b.readIndex = i;
                b.read = r;
            }
        }
        // Added even with neither anchor set, so the read's name still gets an entry in anchors.
        perRead.emplace_back(i, a);
    }
    if (debug > 9) {
        std::fprintf(stderr, "org read clips : mem=%d \n", memMiB());
        for (const auto& [i, a] : perRead) std::fprintf(stderr, "R%d %s", i, formatAnchors(a).c_str());
    }

    // 3. Combined by read name.
    for (const auto& [i, a] : perRead) {
        const std::string name = reads[size_t(i)]->qname ? reads[size_t(i)]->qname : "";
        // The first record of a name is stored as it is; later ones merge into it in index order,
        // so ties go to the earlier record.
        auto [it, inserted] = anchors.try_emplace(name, a);
        if (!inserted) mergeAnchors(it->second, a, debug);
    }

    // 4. Both anchors onto one record.
    for (auto& [name, a] : anchors)
        if (a.bnds[0].read && a.bnds[1].read && a.bnds[0].read != a.bnds[1].read) moveOntoOneRecord(ctx, a, debug);

    if (debug > 1) {
        std::fprintf(stderr, "combined read clips : mem=%d \n", memMiB());
        for (const auto& [name, a] : anchors) std::fputs(formatAnchors(a).c_str(), stderr);
    }

    // 5. The solid clips.
    const size_t firstNew = clips.size();
    for (auto& [name, a] : anchors) {
        const ClipBound& lb = a.bnds[0];
        const ClipBound& rb = a.bnds[1];
        if (!lb.read || !rb.read) continue;
        // Step 4 leaves a pair either on one record or cleared, so two different records here mean
        // that step was broken.
        if (lb.read != rb.read) failCheck("rc.bnds[0].read == rc.bnds[1].read");
        Read* r = lb.read;
        // True when the window's left-to-right direction runs against the stored bases, as when a
        // forward main record stands in for reverse-strand pieces. The bases are then taken from
        // the right anchor to the left one, and both ends shift by one to stay half-open: left
        // seqOff 69 and right 29 give [30, 70), 40 bases.
        const bool reversed = (rb.origOff < lb.origOff) != reverseStrand(r);
        const int32_t soff = reversed ? rb.seqOff + 1 : lb.seqOff;
        const int32_t eoff = reversed ? lb.seqOff + 1 : rb.seqOff;
        // Equal offsets pass, so a read that lacks the whole stretch gives a clip of length 0.
        if (eoff < soff) {
            if (debug > 1) std::fprintf(stderr, "Ori check failed for : %s", formatAnchors(a).c_str());
            continue;
        }
        if (eoff - soff > p.max_clip_len) continue;
        // Offsets converted through another record may fall outside this one.
        if (soff < 0 || eoff > r->l_qseq) {
            clearAnchors(a);
            continue;
        }
        if (debug > 1 && !r->getBases()) failCheck("read_clip.rc.read->getBases()");
        SvReadClip clip;
        clip.rc.read = r;
        clip.rc.qstart = soff;
        clip.rc.qend = eoff;
        // The reference span stays that of the anchors, even when the bases come from a main
        // record aligned elsewhere.
        clip.rc.rstart = uint32_t(lb.refPos);
        clip.rc.rend = uint32_t(rb.refPos);
        clip.reversed = reversed;
        clip.bothAnchored = true;
        clips.push_back(std::move(clip));
    }
    orderClipsByAlignment(clips, firstNew);
}

// Sorts clips[from..] by reference start, reference end and then bases, leaving earlier clips in
// place. from must not exceed clips.size(), as the difference is unsigned.
void orderClipsByAlignment(std::vector<SvReadClip>& clips, size_t from)
{
    if (clips.size() - from < 2) return;
    struct Key {
        uint32_t rstart, rend;
        std::string_view seq;
        size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(clips.size() - from);
    for (size_t i = from; i < clips.size(); ++i) {
        int32_t n = 0;
        // Fills revSeq of reversed clips, which the key then views; a clip without a sequence
        // sorts as an empty one.
        const char* s = clipSequence(clips[i], n);
        keys.push_back({clips[i].rc.rstart, clips[i].rc.rend, std::string_view(s ? s : "", size_t(n)), i});
    }
    // Stable: clips equal in all three keep the name order, and such clips
    // give the same consensus in either order.
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.rstart != b.rstart) return a.rstart < b.rstart;
        if (a.rend != b.rend) return a.rend < b.rend;
        return a.seq < b.seq;
    });
    std::vector<SvReadClip> ordered;
    ordered.reserve(keys.size());
    // The views in keys are not read from here on: moving a clip can move the characters of a
    // short revSeq and leave its view dangling.
    for (const Key& k : keys) ordered.push_back(std::move(clips[k.index]));
    std::move(ordered.begin(), ordered.end(), clips.begin() + std::ptrdiff_t(from));
}
