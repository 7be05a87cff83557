// Clip evidence: soft clips of tumour reads grouped by breakpoint, greedy
// clusters of agreeing clips, their support among the window's reads and
// one data record per surviving cluster representative.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/sv/zuda/SvEvidence.h"
#include "algo/sv/zuda/SvTables.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/bam.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace sv {

namespace {

enum Side : int { kLeading = 0, kTrailing = 1 };
enum ClipState : int { kOpen = 0, kKept = 1, kExcluded = 2 };

// How far an adjustment may move a breakpoint, and so how far outside its
// region a read's raw clip may lie and still be filed there.
constexpr int32_t kAdjustMax = 10;
// The reference kept around a region: adjustments never leave it.
constexpr uint32_t kRefMargin = 20;
// Anchors of two clips agree over at most this many bases at the junction.
constexpr int32_t kAnchorCompare = 25;
// Support counts run as pool tasks only above this many representatives.
constexpr size_t kParallelReps = 100;
// Tumour reads that leave the clipped sequence at one distance with one base
// are a competing sequence only when at least this many do: one alone is a
// base-call error, and so are two that leave it with different bases.
constexpr int32_t kMinTumorIntruders = 2;

// The reference bases of one window, with single-base look-ups outside it.
class RefWindow {
public:
    RefWindow(FAHandle* ref, const char* contig, int64_t begin, int64_t end) : ref_(ref), contig_(contig)
    {
        begin_ = std::max<int64_t>(begin, 0);
        const int64_t n = std::max<int64_t>(end - begin_, 0);
        bases_.assign(static_cast<size_t>(n), 'N');
        if (ref_ && n > 0) {
            const int got = ref_->read(contig_, uint32_t(begin_), uint32_t(begin_ + n), bases_.data());
            // Bases past the contig or a failed look-up stay N.
            for (int64_t i = std::max(got, 0); i < n; ++i) bases_[size_t(i)] = 'N';
        }
    }
    char at(int64_t pos) const
    {
        if (pos < 0) return 'N';
        if (pos >= begin_ && pos < begin_ + int64_t(bases_.size())) return bases_[size_t(pos - begin_)];
        if (!ref_) return 'N';
        char c = 'N';
        return ref_->read(contig_, uint32_t(pos), uint32_t(pos + 1), &c) == 1 ? c : 'N';
    }
    bool present() const { return ref_ != nullptr; }

private:
    FAHandle* ref_;
    const char* contig_;
    int64_t begin_ = 0;
    std::string bases_;
};

// One soft clip of one read: views into the read's bases, the clipped
// sequence and the anchor adjoining at the breakpoint.
struct SoftClipStruct {
    uint32_t bp = 0;
    std::string_view clip;
    std::string_view anchor;
    int side = kLeading;
    int32_t count = 1;
    int64_t mapqSum = 0;
    int state = kOpen;

    int32_t clipLen() const { return int32_t(clip.size()); }
    int32_t anchorLen() const { return int32_t(anchor.size()); }
    // Moves n anchor bases into the clip; the two views are adjacent in the
    // read, so they only change their ends.
    void anchorToClip(int32_t n)
    {
        if (side == kLeading) {
            clip = std::string_view(clip.data(), clip.size() + size_t(n));
            anchor.remove_prefix(size_t(n));
            bp += uint32_t(n);
        } else {
            clip = std::string_view(clip.data() - n, clip.size() + size_t(n));
            anchor.remove_suffix(size_t(n));
            bp -= uint32_t(n);
        }
    }
    void clipToAnchor(int32_t n)
    {
        if (side == kLeading) {
            clip.remove_suffix(size_t(n));
            anchor = std::string_view(anchor.data() - n, anchor.size() + size_t(n));
            bp -= uint32_t(n);
        } else {
            clip.remove_prefix(size_t(n));
            anchor = std::string_view(anchor.data(), anchor.size() + size_t(n));
            bp += uint32_t(n);
        }
    }
};

// A cluster representative: its own copies, since its anchor may come from
// another read than its clip.
struct Representative {
    uint32_t bp = 0;
    std::string clip;
    std::string anchor;
    int side = kLeading;
    int32_t count = 0;
    int64_t mapqSum = 0;
    int32_t intrusion = 0;
    int32_t supported = 0;
    // Reads that carry the clipped sequence only in part, by the length
    // they carry; tumour reads also by the base (A, C, G, T) with which
    // they leave it.
    struct Partial {
        std::array<int32_t, 4> tumor{};
        int32_t normal = 0;
    };
    std::map<int32_t, Partial> partial;
    int state = kKept;
    uint32_t spanBegin = 0, spanEnd = 0; // reads of the support count overlap this
};

struct BreakpointGroup {
    std::vector<SoftClipStruct> clips[2];
    std::vector<Representative> reps;
};

// One aligned (match) segment of a read.
struct Segment {
    int64_t refBegin, refEnd;
    int32_t readOff;
};

void alignedSegments(const Read& read, std::vector<Segment>& out)
{
    out.clear();
    int64_t ref = read.pos;
    int32_t q = 0;
    for (int i = 0; i < read.n_cigar; ++i) {
        const uint32_t c = bam_cigar_word(read.cigar, i);
        const uint32_t op = bam_cigar_op(c), len = bam_cigar_oplen(c);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            out.push_back({ref, ref + len, q});
            ref += len;
            q += int32_t(len);
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            q += int32_t(len);
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            ref += len;
        }
    }
}

// The read offset just after reference position pos - 1 (trailing) or of
// pos (leading); -1 when that base is not aligned.
int32_t readOffsetAt(const std::vector<Segment>& segs, int64_t pos)
{
    for (const Segment& s : segs)
        if (pos >= s.refBegin && pos < s.refEnd) return s.readOff + int32_t(pos - s.refBegin);
    return -1;
}

int sampleOf(const Read* r)
{
    return r->source ? r->source->sampleIndex : -1;
}

// +n when the read carries all n clip bases beyond its breakpoint, -g when
// only the first g (leftWith: the read's base where it leaves the clip), 0
// when none or when the breakpoint or anchor does not fit.
int32_t measure(std::string_view bases, const std::vector<Segment>& segs, const Representative& rep,
                bool checkAnchor, char& leftWith)
{
    const int32_t len = int32_t(bases.size());
    const int32_t clipLen = int32_t(rep.clip.size()), anchorLen = int32_t(rep.anchor.size());
    int32_t rbp;
    if (rep.side == kTrailing) {
        const int32_t at = readOffsetAt(segs, int64_t(rep.bp) - 1);
        if (at < 0) return 0;
        rbp = at + 1;
        if (rbp < 0 || rbp >= len) return 0;
    } else {
        rbp = readOffsetAt(segs, rep.bp);
        if (rbp < 1 || rbp >= len) return 0;
    }
    if (checkAnchor) {
        if (rep.side == kTrailing) {
            const int32_t n = std::min(rbp, anchorLen);
            if (bases.substr(size_t(rbp - n), size_t(n)) != std::string_view(rep.anchor).substr(size_t(anchorLen - n)))
                return 0;
        } else {
            const int32_t n = std::min(len - rbp, anchorLen);
            if (bases.substr(size_t(rbp), size_t(n)) != std::string_view(rep.anchor).substr(0, size_t(n))) return 0;
        }
    }
    int32_t n, g = 0;
    if (rep.side == kTrailing) {
        n = std::min(clipLen, len - rbp);
        while (g < n && bases[size_t(rbp + g)] == rep.clip[size_t(g)]) ++g;
        if (g < n) leftWith = bases[size_t(rbp + g)];
    } else {
        n = std::min(clipLen, rbp);
        while (g < n && bases[size_t(rbp - 1 - g)] == rep.clip[size_t(clipLen - 1 - g)]) ++g;
        if (g < n) leftWith = bases[size_t(rbp - 1 - g)];
    }
    if (n > 0 && g == n) return n;
    return g >= 1 ? -g : 0;
}

void supportCount(const std::vector<Read*>& reads, Representative& rep, const ZUda::OncoSVAlgoParam& p,
                  int32_t tumorIndex)
{
    const int32_t clipLen = int32_t(rep.clip.size()), anchorLen = int32_t(rep.anchor.size());
    const int32_t c = std::min(clipLen, p.min_mut_len);
    const int32_t a = std::min(anchorLen, c);
    std::string junction;
    if (rep.side == kTrailing)
        junction = rep.anchor.substr(size_t(anchorLen - a)) + rep.clip.substr(0, size_t(c));
    else
        junction = rep.clip.substr(size_t(clipLen - c)) + rep.anchor.substr(0, size_t(a));
    std::vector<Segment> segs;
    for (Read* read : reads) {
        if (!(int64_t(read->pos) < int64_t(rep.spanEnd) && int64_t(read->end) > int64_t(rep.spanBegin))) continue;
        const bool tumor = sampleOf(read) == tumorIndex;
        const std::string_view bases(read->bases, size_t(std::max(read->l_qseq, 0)));
        alignedSegments(*read, segs);
        int32_t value;
        char leftWith = 'N';
        if (!tumor && bases.find(junction) != std::string_view::npos)
            value = clipLen;
        else
            value = measure(bases, segs, rep, tumor, leftWith);
        if (tumor) {
            if (value > 0) {
                rep.count += 1;
                rep.mapqSum += read->mapq;
            } else if (value < 0 && -value < rep.supported) {
                // Beyond the supported length the clipped sequence rests on
                // the seed read alone: leaving it there is no intrusion.
                const size_t b = std::string_view("ACGT").find(leftWith);
                if (b != std::string_view::npos) rep.partial[-value].tumor[b] += 1;
            }
            continue;
        }
        if (value == 0) continue;
        const int32_t v = value < 0 ? -value : value;
        bool exclude = p.syn_mode && (v >= p.min_mut_len || v >= rep.supported);
        if (!exclude && !segs.empty()) {
            const int32_t len = int32_t(bases.size());
            if (rep.side == kTrailing) {
                const Segment& last = segs.back();
                exclude = last.refEnd == int64_t(rep.bp) && len - last.readOff > p.min_mut_len;
            } else {
                const Segment& first = segs.front();
                exclude = first.refBegin == int64_t(rep.bp) && first.readOff > p.min_mut_len;
            }
        }
        if (exclude) {
            rep.state = kExcluded;
            rep.count = 0;
            return;
        }
        rep.partial[v].normal += 1;
    }
}

// The clips of one read that its CIGAR and fragment allow, before any
// adjustment: (side, clip length).
struct RawClip {
    int side;
    int32_t len;
};

void rawClips(const Read& read, bool inRegion, std::vector<RawClip>& out)
{
    out.clear();
    const int n = read.n_cigar;
    int first = 0, last = n - 1;
    while (first < n && bam_cigar_op(bam_cigar_word(read.cigar, first)) == BAM_CHARD_CLIP) ++first;
    while (last >= 0 && bam_cigar_op(bam_cigar_word(read.cigar, last)) == BAM_CHARD_CLIP) --last;
    if (first >= last) return; // nothing but clips
    // Clips past the fragment's end are adapter read-through.
    int64_t winBegin = read.pos, winEnd = read.end;
    const uint16_t f = read.flag;
    if ((f & BAM_FPAIRED) && !(f & BAM_FMUNMAP) && bool(f & BAM_FREVERSE) != bool(f & BAM_FMREVERSE) &&
        read.isize != 0) {
        if (f & BAM_FREVERSE) {
            if (int64_t(read.end) > int64_t(read.mpos) + 1) winBegin = std::max<int64_t>(winBegin, read.mpos);
        } else if (int64_t(read.mpos) + read.isize >= read.pos) {
            winEnd = std::min<int64_t>(winEnd, int64_t(read.pos) + std::abs(int64_t(read.isize)));
        }
    }
    auto op = [&](int i) { return bam_cigar_op(bam_cigar_word(read.cigar, i)); };
    auto len = [&](int i) { return int32_t(bam_cigar_oplen(bam_cigar_word(read.cigar, i))); };
    int64_t ref = read.pos;
    for (int i = first; i <= last; ++i) {
        if (op(i) == BAM_CSOFT_CLIP && i != first && i != last && inRegion && ref >= winBegin && ref <= winEnd)
            std::fprintf(stderr, "Read %s has soft clips in the middle!\n", read.qname);
        if (bam_op_consumes_ref(op(i))) ref += len(i);
    }
    if (op(first) == BAM_CSOFT_CLIP && winBegin <= read.pos && read.pos <= winEnd)
        out.push_back({kLeading, len(first) + (op(first + 1) == BAM_CINS ? len(first + 1) : 0)});
    if (op(last) == BAM_CSOFT_CLIP && winBegin <= read.end && read.end <= winEnd)
        out.push_back({kTrailing, len(last) + (op(last - 1) == BAM_CINS ? len(last - 1) : 0)});
}

// Builds, adjusts and checks one clip; false when it is not kept.
bool makeClip(const Read& read, std::string_view bases, RawClip raw, const RefWindow& ref, SoftClipStruct& c)
{
    const int32_t L = int32_t(bases.size());
    if (raw.len <= 0 || raw.len > L) return false;
    c = SoftClipStruct{};
    c.side = raw.side;
    c.mapqSum = read.mapq;
    if (raw.side == kLeading) {
        c.bp = uint32_t(read.pos);
        std::string_view clip = bases.substr(0, size_t(raw.len));
        const size_t n = clip.rfind('N');
        if (n != std::string_view::npos) clip.remove_prefix(n + 1);
        c.clip = clip;
        c.anchor = bases.substr(size_t(raw.len));
        if (c.anchorLen() > 0 && c.anchor[0] != ref.at(c.bp)) {
            int32_t moved = 0;
            while (moved < kAdjustMax && moved < c.anchorLen() && c.anchor[0] != ref.at(c.bp)) {
                c.anchorToClip(1);
                ++moved;
            }
        } else {
            int32_t moved = 0;
            while (moved < kAdjustMax && c.clipLen() > 0 && c.clip.back() == ref.at(int64_t(c.bp) - 1)) {
                c.clipToAnchor(1);
                ++moved;
            }
        }
        const size_t m = c.anchor.find('N');
        if (m != std::string_view::npos) c.anchor = c.anchor.substr(0, m);
    } else {
        c.bp = uint32_t(read.end);
        std::string_view anchor = bases.substr(0, size_t(L - raw.len));
        const size_t n = anchor.rfind('N');
        if (n != std::string_view::npos) anchor.remove_prefix(n + 1);
        c.anchor = anchor;
        c.clip = bases.substr(size_t(L - raw.len));
        if (c.anchorLen() > 0 && c.anchor.back() != ref.at(int64_t(c.bp) - 1)) {
            int32_t moved = 0;
            while (moved < kAdjustMax && moved < c.anchorLen() && c.anchor.back() != ref.at(int64_t(c.bp) - 1)) {
                c.anchorToClip(1);
                ++moved;
            }
        } else {
            int32_t moved = 0;
            while (moved < kAdjustMax && c.clipLen() > 0 && c.clip[0] == ref.at(c.bp)) {
                c.clipToAnchor(1);
                ++moved;
            }
        }
        const size_t m = c.clip.find('N');
        if (m != std::string_view::npos) c.clip = c.clip.substr(0, m);
    }
    return c.anchorLen() > 0 && c.clipLen() > 0 && float(c.clipLen()) < 1.5f * float(c.anchorLen());
}

// Greedy clusters of one side of one group; the representative or false.
bool clusterSide(std::vector<SoftClipStruct>& clips, int side, const ZUda::OncoSVAlgoParam& p, Representative& rep)
{
    if (clips.empty()) return false;
    // Align every clip on one breakpoint: the least (trailing) or the
    // greatest (leading).
    uint32_t target = clips[0].bp;
    for (const SoftClipStruct& c : clips) target = side == kTrailing ? std::min(target, c.bp) : std::max(target, c.bp);
    for (SoftClipStruct& c : clips) {
        const int32_t d = int32_t(side == kTrailing ? c.bp - target : target - c.bp);
        if (d == 0) continue;
        if (c.anchorLen() < d)
            c.state = kExcluded;
        else
            c.anchorToClip(d);
    }
    if (int32_t(clips.size()) <= p.init_min_read_support) return false;
    std::vector<SoftClipStruct*> order;
    for (SoftClipStruct& c : clips) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(),
                     [](const SoftClipStruct* a, const SoftClipStruct* b) { return a->clipLen() > b->clipLen(); });
    if (order.front()->clipLen() < p.min_mut_len) return false;

    bool found = false;
    for (size_t i = 0; i < order.size() && order[i]->clipLen() >= p.min_mut_len; ++i) {
        SoftClipStruct& seed = *order[i];
        if (seed.state != kOpen) continue;
        seed.state = kKept;
        int32_t count = 1;
        int64_t mapqSum = seed.mapqSum;
        std::string_view anchor = seed.anchor;
        int32_t supported = count == p.init_min_read_support + 1 ? seed.clipLen() : 0;
        for (size_t j = i + 1; j < order.size(); ++j) {
            SoftClipStruct& c = *order[j];
            if (c.state == kExcluded) continue;
            const bool contained = side == kTrailing ? seed.clip.substr(0, c.clip.size()) == c.clip
                                                     : seed.clip.size() >= c.clip.size() &&
                                                           seed.clip.substr(seed.clip.size() - c.clip.size()) == c.clip;
            if (!contained) continue;
            size_t l = std::min(seed.anchor.size(), c.anchor.size());
            if (!p.syn_mode) l = std::min<size_t>(l, kAnchorCompare);
            const bool agree = side == kTrailing ? seed.anchor.substr(seed.anchor.size() - l) == c.anchor.substr(c.anchor.size() - l)
                                                 : seed.anchor.substr(0, l) == c.anchor.substr(0, l);
            if (!agree) continue;
            ++count;
            mapqSum += c.mapqSum;
            c.state = kKept;
            if (c.anchor.size() > seed.anchor.size()) anchor = c.anchor;
            if (count == p.init_min_read_support + 1) supported = c.clipLen();
        }
        if (count > p.init_min_read_support && (!found || count > rep.count)) {
            found = true;
            rep = Representative{};
            rep.bp = seed.bp;
            rep.clip = std::string(seed.clip);
            rep.anchor = std::string(anchor);
            rep.side = side;
            rep.count = count;
            rep.mapqSum = mapqSum;
            rep.supported = supported;
        }
    }
    return found;
}

// Every normal read counts (the junction in the normal); tumour reads count
// only where several leave the clipped sequence at one length the same way.
int32_t intrusionLevel(const Representative& rep, const ZUda::OncoSVAlgoParam& p)
{
    const int64_t threshold = p.intrusion_thres_given ? p.SVIntrusionThres : 1;
    int64_t sum = 0;
    for (auto it = rep.partial.rbegin(); it != rep.partial.rend(); ++it) {
        int32_t reads = it->second.normal;
        for (int32_t n : it->second.tumor)
            if (n >= kMinTumorIntruders) reads += n;
        if (reads == 0) continue;
        sum += reads;
        if (sum >= threshold || double(sum) >= 0.8 * double(rep.count)) return it->first;
    }
    return 0;
}

} // namespace

void writeClipEvidence(const EvidenceWindow& w, const std::vector<uint64_t>& depth, std::string& data)
{
    const ZUda::OncoSVAlgoParam& p = *w.param;
    const int64_t rb = w.regionBegin, re = w.regionEnd;
    const RefWindow ref(w.reference, w.contig, rb - int64_t(kRefMargin), re + int64_t(kRefMargin));

    std::map<uint32_t, BreakpointGroup> groups;
    std::vector<Read*> readList;
    std::vector<RawClip> raws;
    const int64_t gap = std::max(p.max_locus_gap, 0);
    for (Read* read : *w.reads) {
        const int sample = sampleOf(read);
        if (sample < 0 || (sample != w.tumorIndex && sample != w.normalIndex)) continue;
        // Bases are decoded here, on the engine's thread, before any task
        // reads them.
        read->getBases();
        if (sample != w.tumorIndex) {
            readList.push_back(read);
            continue;
        }
        if (!p.syn_mode && read->mapq == 255) continue;
        // Every usable tumour read of the fetch takes part in the support
        // counts, so that they do not depend on where a region ends.
        readList.push_back(read);
        if (int64_t(read->end) + kAdjustMax < rb || int64_t(read->pos) - kAdjustMax >= re) continue;
        const bool inRegion = read->pos >= rb && read->pos < re;
        rawClips(*read, inRegion, raws);
        const std::string_view bases(read->bases, size_t(std::max(read->l_qseq, 0)));
        for (const RawClip& raw : raws) {
            const int64_t rawBp = raw.side == kLeading ? read->pos : read->end;
            if (rawBp + kAdjustMax < rb || rawBp - kAdjustMax > re) continue;
            SoftClipStruct c;
            if (!makeClip(*read, bases, raw, ref, c)) continue;
            // The region holding the adjusted breakpoint owns the clip; a
            // breakpoint at the contig's end belongs to its last region.
            const int64_t bp = c.bp;
            if (bp < rb || bp > re || (bp == re && re < int64_t(w.contigLength))) continue;
            uint32_t key = c.bp;
            if (bp >= gap) {
                auto it = groups.lower_bound(uint32_t(bp - gap));
                if (it != groups.end() && int64_t(it->first) <= bp + gap) key = it->first;
            }
            groups[key].clips[c.side].push_back(c);
        }
    }

    std::vector<Representative*> reps;
    for (auto& [key, g] : groups) {
        for (int side : {kLeading, kTrailing}) {
            std::vector<SoftClipStruct>& clips = g.clips[side];
            if (clips.empty()) continue;
            int64_t spanBegin = INT64_MAX, spanEnd = 0;
            for (const SoftClipStruct& c : clips) {
                if (side == kTrailing) {
                    spanBegin = std::min<int64_t>(spanBegin, int64_t(c.bp) - c.anchorLen());
                    spanEnd = std::max<int64_t>(spanEnd, int64_t(c.bp) + c.clipLen());
                } else {
                    spanBegin = std::min<int64_t>(spanBegin, int64_t(c.bp) - c.clipLen());
                    spanEnd = std::max<int64_t>(spanEnd, int64_t(c.bp) + c.anchorLen());
                }
            }
            Representative rep;
            if (!clusterSide(clips, side, p, rep)) continue;
            rep.spanBegin = uint32_t(std::max<int64_t>(spanBegin, 0));
            rep.spanEnd = uint32_t(std::max<int64_t>(spanEnd, 0));
            g.reps.push_back(std::move(rep));
        }
        for (Representative& r : g.reps) reps.push_back(&r);
    }

    if (reps.size() > kParallelReps && w.pool) {
        std::vector<std::future<void>> futures;
        futures.reserve(reps.size());
        for (Representative* r : reps)
            futures.push_back(w.pool->async([&readList, r, &p, &w] { supportCount(readList, *r, p, w.tumorIndex); }));
        waitAll(w.pool, futures);
    } else {
        for (Representative* r : reps) supportCount(readList, *r, p, w.tumorIndex);
    }

    struct Record {
        uint32_t bp;
        std::string text;
    };
    std::vector<Record> records;
    for (auto& [key, g] : groups) {
        if (g.reps.empty()) continue;
        if (p.syn_mode) {
            int64_t sum = 0;
            for (const Representative& r : g.reps) sum += r.count;
            if (sum <= p.min_read_support) continue;
        }
        for (Representative& r : g.reps) {
            r.intrusion = intrusionLevel(r, p);
            const int32_t clipLen = int32_t(r.clip.size());
            if (r.state != kKept || r.intrusion >= p.min_mut_len || double(r.intrusion) >= 0.8 * clipLen ||
                clipLen < p.min_mut_len + r.intrusion || int64_t(r.bp) < r.intrusion)
                continue;
            if (ref.present() && r.anchor.size() >= 2) {
                const size_t limit = r.anchor.size() - 1;
                size_t moved = 0;
                if (r.side == kLeading) {
                    while (moved < limit && ref.at(r.bp) == 'N') {
                        r.clip.push_back(r.anchor.front());
                        r.anchor.erase(0, 1);
                        ++r.bp;
                        ++moved;
                    }
                } else {
                    while (moved < limit && r.bp > 0 && ref.at(int64_t(r.bp) - 1) == 'N') {
                        r.clip.insert(r.clip.begin(), r.anchor.back());
                        r.anchor.pop_back();
                        --r.bp;
                        ++moved;
                    }
                }
            }
            uint64_t rd = 0;
            if (!depth.empty()) {
                const uint32_t at = std::clamp<uint32_t>(r.bp, w.fetchBegin, w.fetchEnd - 1);
                rd = depth[at - w.fetchBegin];
            }
            char head[160];
            std::snprintf(head, sizeof head, "\t%u\t*\t*\t*\t*\t*\t%s=%u;%s=%u;%s=%c;%s=", r.bp + 1, kKeyEnd,
                          r.bp + 2, kKeyReadCount, uint32_t(r.count), kKeyClipType, r.side == kLeading ? 'L' : 'R',
                          kKeyAnchor);
            char tail[128];
            std::snprintf(tail, sizeof tail, ";%s=%u;%s=%u\n", kKeyMapqSum, uint32_t(r.mapqSum), kKeyDepth,
                          uint32_t(rd));
            std::string text = w.contig;
            text += head;
            text += r.anchor;
            text += ';';
            text += kKeyClipped;
            text += '=';
            text += r.clip;
            text += tail;
            records.push_back({r.bp, std::move(text)});
        }
    }
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.bp < b.bp; });
    for (const Record& r : records) data += r.text;
}

} // namespace sv
