/*
 * Finds the duplicates among the reads of one contig window and counts them per library.
 * markLocusDuplicates joins mates by name, asks the mate table about reads whose mate is not at
 * hand, and turns the reads into pair and read signatures. Sorting places equal signatures side by
 * side, and the last of a run is the one kept. Pairs go first, because single reads are then
 * checked against the 5' ends the pairs left behind. With a UMI context the signatures are also
 * grouped into families, whose result replaces the one by position. The working containers are
 * members reused between calls, so one marker serves one call at a time.
 */
#include "algo/dedup/DuplicateSets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "algo/dedup/ReadFamilies.h"
#include "algo/umi/base/umi.h"
#include "algo/umi/group/BarcodeECC.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

void buildLibraryMap(const ReadFileHeader& header, LibraryMap& map)
{
    for (const ReadGroup& rg : header.readGroups) {
        const std::string lib = rg.library ? rg.library : "";
        // The size is taken before the insertion, so a new library gets the next number, while a
        // known one keeps its own: read groups of libraries A, B, A give A 0 and B 1. Read groups
        // without a library share the empty name.
        map.index.emplace(lib, int32_t(map.index.size()));
    }
    map.names.assign(map.index.size(), std::string());
    for (const auto& [name, i] : map.index) map.names[size_t(i)] = name;
    // Filled by rg.index, not by place in the list, so the indices must lie below the number of
    // read groups.
    map.ofReadGroup.assign(header.readGroups.size(), 0);
    for (const ReadGroup& rg : header.readGroups)
        map.ofReadGroup[size_t(rg.index)] = map.index.at(rg.library ? rg.library : "");
}

namespace {

const char* sigName(const PairSignature& s)
{
    const Read* r = s.left ? s.left : s.right;
    return r && r->qname ? r->qname : "";
}

// When only the right read is at hand, its mate position supplies the start of the left one.
uint32_t leftStart(const PairSignature& s)
{
    if (s.left) return uint32_t(s.left->pos);
    return s.right ? uint32_t(s.right->mpos) : 0;
}

template <class T>
int cmp(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

bool pairSignatureLess(const PairSignature& x, const PairSignature& y, bool nameOrder, bool ignoreScore)
{
    int c = 0;
    // The seven keys before the score are the ones markLocusDuplicates compares for equality. A
    // key added there has to be sorted on ahead of the score here, or equal signatures would no
    // longer be adjacent. The score ascends, so of 70 and 90 the 90 comes last and is kept.
    if ((c = cmp(x.library, y.library)) || (c = cmp(x.left5, y.left5)) ||
        (c = cmp(int8_t(x.orientation), int8_t(y.orientation))) || (c = cmp(int8_t(x.mapped), int8_t(y.mapped))) ||
        (c = cmp(int8_t(x.strand), int8_t(y.strand))) || (c = cmp(x.mateContigOffset, y.mateContigOffset)) ||
        (c = cmp(x.right5, y.right5)) || (!ignoreScore && (c = cmp(x.score, y.score))))
        return c < 0;
    // Descending from here: the kept signature comes last.
    if (nameOrder && (c = std::strcmp(sigName(x), sigName(y)))) return c > 0;
    // Among equal scores the smallest left start, then the smallest order, sorts last and is kept.
    if ((c = cmp(leftStart(x), leftStart(y))) || (c = cmp(x.order, y.order))) return c > 0;
    return std::strcmp(sigName(x), sigName(y)) > 0;
}

// mateMapped is sorted ahead of the score but is no part of the equality test for singles: within
// a run, reads with a mapped mate come after those without, and the latter are the ones marked.
bool readSignatureLess(const ReadSignature& x, const ReadSignature& y, bool nameOrder, bool ignoreScore)
{
    int c = 0;
    if ((c = cmp(x.library, y.library)) || (c = cmp(x.fivePrime, y.fivePrime)) ||
        (c = cmp(int8_t(x.reverse), int8_t(y.reverse))) || (c = cmp(int8_t(x.mapped), int8_t(y.mapped))) ||
        (c = cmp(int8_t(x.strand), int8_t(y.strand))) || (c = cmp(int8_t(x.mateMapped), int8_t(y.mateMapped))) ||
        (!ignoreScore && (c = cmp(x.score, y.score))))
        return c < 0;
    if (nameOrder) return std::strcmp(x.read->qname, y.read->qname) > 0;
    return x.order > y.order;
}

// ---- optical duplicates ------------------------------------------------------------

namespace {

// The group is the address of the read's source and serves only as an identity: points of
// different sources are never compared by coordinates.
struct OpticalPoint {
    const void* group;
    int16_t tile;
    int32_t x, y;
};

// tile:x:y after the third colon from the end of the name (four colons at least).
bool opticalPoint(const char* name, int16_t& tile, int32_t& x, int32_t& y)
{
    const size_t len = std::strlen(name);
    int colons = 0;
    const char* after = nullptr;
    // Scans from the end, so the number of leading fields does not matter. In
    // M:1:FC:2:1101:1500:2000 the third colon from the end stands before 1101, which gives tile
    // 1101, x 1500 and y 2000.
    for (size_t i = len; i-- > 1;) {
        if (name[i] != ':') continue;
        if (++colons == 3) after = name + i + 1;
    }
    if (colons < 4 || !after) return false;
    int t = 0, px = 0, py = 0;
    if (std::sscanf(after, "%d:%d:%d", &t, &px, &py) != 3) return false;
    tile = int16_t(t);
    x = px;
    y = py;
    return true;
}

// Finds the root of a cluster and shortens the way for later searches by pointing visited nodes at
// their grandparents.
size_t findRoot(std::vector<size_t>& parent, size_t i)
{
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

} // namespace

int64_t countOpticalDuplicates(const PairSignature* sigs, size_t n, uint32_t start, uint32_t from, uint32_t end,
                               int32_t distance)
{
    // The left read of the first signature decides for the whole set whether this step counts it.
    // A set whose first signature has no left read at hand counts 0.
    if (n < 2 || !sigs[0].left || !accountedByStep(*sigs[0].left, start, from, end)) return 0;
    std::vector<OpticalPoint> points;
    for (size_t i = 0; i < n; ++i) {
        const Read* r = sigs[i].left ? sigs[i].left : sigs[i].right;
        OpticalPoint p{};
        // Reads without a usable position in their name are dropped here and so never count as
        // optical.
        if (!r || !r->qname || !opticalPoint(r->qname, p.tile, p.x, p.y) || p.tile < 0) continue;
        p.group = r->source;
        points.push_back(p);
    }
    std::sort(points.begin(), points.end(), [](const OpticalPoint& a, const OpticalPoint& b) {
        if (a.group != b.group) return std::less<const void*>()(a.group, b.group);
        if (a.tile != b.tile) return a.tile < b.tile;
        if (a.x != b.x) return a.x < b.x;
        return a.y < b.y;
    });
    std::vector<size_t> parent(points.size());
    std::iota(parent.begin(), parent.end(), 0);
    // Each merge of two clusters counts once, so the result is the number of points minus the
    // number of clusters. If A is near B and B near C, that makes two links even when A and C are
    // too far apart, and still two when they are near.
    int64_t links = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        for (size_t j = i + 1; j < points.size(); ++j) {
            const OpticalPoint &a = points[i], &b = points[j];
            // The points are sorted by group, tile and x, so no later j can be in reach either.
            // The sum is done in 64 bits so that x plus distance cannot overflow.
            if (b.group != a.group || b.tile != a.tile || int64_t(b.x) > int64_t(a.x) + distance) break;
            // y is not ordered across different x, so a later point may still fit: continue, not
            // break.
            if (std::llabs(int64_t(b.y) - a.y) > distance) continue;
            const size_t ra = findRoot(parent, i), rb = findRoot(parent, j);
            if (ra != rb) {
                parent[ra] = rb;
                ++links; // each merge removes one cluster
            }
        }
    }
    return links;
}

// ---- marking -----------------------------------------------------------------------

uint8_t umiStrandByte(const UmiContext& umi, bool leftFirstOfPair, const Read& read)
{
    // Outside barcode mode 1 the byte records whether the left read is the first of its pair,
    // which keeps pairs read from opposite strands apart.
    if (!umi.barcodeModel || umi.barcodeModel->mode() != 1) return leftFirstOfPair ? 0x40 : 0;
    if (umi.param.duplex_umi_protocol != 0) return 0;
    const int32_t digit = bam_get_tag_digit(static_cast<const BAMRead*>(&read), umi.barcodeModel->tag().c_str());
    // Two of four cases give 1: left is first with digit 0, or left is second with digit 1. The
    // other combinations, and other digits, give 0.
    return (leftFirstOfPair && digit == 0) || (!leftFirstOfPair && digit == 1) ? 1 : 0;
}

// Reads step_, so it works only while markLocusDuplicates is running. A read without a source or
// with an index beyond the table belongs to library 0.
int32_t DuplicateMarker::libraryOf(const Read& r) const
{
    const auto* table = step_->libraryOfReadGroup;
    if (!r.source || !table || size_t(r.source->index) >= table->size()) return 0;
    return (*table)[size_t(r.source->index)];
}

// reads must come from one contig, as the first one sets the contig for the window. counters and
// histograms are added to, not reset. dups should arrive empty, because the count at the end walks
// the whole set.
void DuplicateMarker::markLocusDuplicates(const Step& step, const std::vector<Read*>& reads,
                                          std::unordered_set<const Read*>& dups, std::vector<DedupCounters>& counters,
                                          std::vector<LocusStat>& histograms)
{
    if (reads.empty()) return;
    using C = DedupCounters;
    step_ = &step;
    const DedupParams& params = *step.params;
    const bool clip = params.clip != 0;
    const bool fixing = step.fixMap != nullptr;
    UmiContext* umi = step.umi;
    const bool consensus = umi != nullptr;
    // Secondary and supplementary alignments join families in UMI mode.
    auto extra = [](const Read& r) { return (r.flag & (0x100 | 0x800)) != 0; };
    if (consensus && umi->barcodeModel) umi->barcodeModel->init(reads.front(), "Dedup");
    // In UMI mode the output is what goes to consensusOut: reads outside
    // every family go there as they are.
    auto passThrough = [&](Read& r) {
        // Reads starting outside [start, end) take part in the marking but are not written out.
        if (!consensus || !step.consensusOut || r.pos < 0 || uint32_t(r.pos) < step.start ||
            uint32_t(r.pos) >= step.end)
            return;
        auto* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
        if (!b) throw std::bad_alloc();
        r.toBam(b);
        // From here the record belongs to consensusOut, whose owner has to destroy it.
        step.consensusOut->emplace_back(b, r.source);
    };
    const int32_t stepContig = reads.front()->tid;
    auto otherContig = [](const Read& r) { return r.tid != r.mtid && r.tid >= 0 && r.mtid >= 0; };
    auto accounted = [&](const Read& r) { return accountedByStep(r, step.start, step.from, step.end); };
    // Keeps the per-library containers long enough for lib. It runs for every read before anything
    // is indexed, so the steps below use library numbers unchecked.
    auto grow = [&](int32_t lib) {
        const size_t need = size_t(std::max(lib, 0)) + 1;
        if (counters.size() < need) counters.resize(need);
        if (histograms.size() < need) histograms.resize(need);
        if (pairEnds_.size() < need) pairEnds_.resize(need);
        if (optical_.size() < need) optical_.resize(need, 0);
    };

    // Shifts the order so that, with reads sorted by start, the first one at or after step.from
    // gets 0. With three reads before it, those get -3 to -1.
    int32_t before = 0;
    for (const Read* r : reads) before += uint32_t(r->pos) < step.from;

    // Counting and the candidates.
    candidates_.clear();
    for (size_t i = 0; i < reads.size(); ++i) {
        Read* r = reads[i];
        const int32_t lib = libraryOf(*r);
        grow(lib);
        // Counting precedes the mask test, so masked reads are part of the counters too.
        if (accounted(*r)) {
            C& c = counters[size_t(lib)];
            ++c[C::kReads];
            if (otherContig(*r)) ++c[C::kChimericPaired];
            // Each counted read falls into exactly one of these five classes, the first that fits:
            // a secondary alignment that failed QC counts only as QC-failed.
            if (r->flag & 0x200) ++c[C::kQcfail];
            else if (r->flag & (0x100 | 0x800)) ++c[C::kSecondarySupplementary];
            else if (r->flag & 0x4) ++c[C::kUnmapped];
            else if ((r->flag & 0x1) && !(r->flag & 0x8)) ++c[C::kPaired];
            else ++c[C::kUnpaired];
        }
        if (r->excludedBy(step.mask)) {
            passThrough(*r);
            continue;
        }
        candidates_.push_back({r, int32_t(i) - before});
    }
    for (auto& set : pairEnds_) set.clear();
    std::fill(optical_.begin(), optical_.end(), 0);

    // Pairing by name: each read with the earlier unpaired read of its name.
    const uint32_t pairMask = fixing || consensus ? (0x100 | 0x800) : 0x8;
    pending_.clear();
    paired_.clear();
    left_.clear();
    std::vector<uint8_t> taken(candidates_.size(), 0);
    for (size_t i = 0; i < candidates_.size(); ++i) {
        const Read* r = candidates_[i].read;
        if (!(r->flag & 0x1) || r->excludedBy(pairMask)) continue;
        // The keys are views of the reads' own names. An entry is erased once paired, so of three
        // reads with one name the first two make a pair and the third is left over.
        auto [it, fresh] = pending_.try_emplace(std::string_view(r->qname), i);
        if (fresh) continue;
        paired_.push_back({candidates_[it->second], candidates_[i]});
        taken[it->second] = taken[i] = 1;
        pending_.erase(it);
    }
    for (size_t i = 0; i < candidates_.size(); ++i)
        if (!taken[i]) left_.push_back(candidates_[i]);

    pairs_.clear();
    singles_.clear();
    singleReads_.clear();
    for (auto& [a, b] : paired_) {
        if (fixing) {
            fixPairMates(*step.fixMap, *a.read, *b.read, step.start, step.from, step.end);
            const bool ma = !(a.read->flag & 0x4), mb = !(b.read->flag & 0x4);
            // A pair with one mapped read gives no pair signature: the mapped read joins those
            // without a mate at hand, the unmapped one is passed through.
            if (ma != mb) left_.push_back(ma ? a : b);
            if (!ma) passThrough(*a.read);
            if (!mb) passThrough(*b.read);
            if (!ma || !mb) continue;
        }
        const int32_t a5 = readFivePrime(*a.read, clip), b5 = readFivePrime(*b.read, clip);
        // a comes earlier in the list and stays left on equal 5' positions. In UMI mode an
        // unmapped a moves to the right.
        const bool laterLeft = b5 < a5 || (consensus && (a.read->flag & 0x4));
        const Candidate& l = laterLeft ? b : a;
        const Candidate& rt = laterLeft ? a : b;
        PairSignature s;
        s.library = libraryOf(*a.read);
        // 0 when both reads lie on this contig; on contig 2 with the mate on 5 it is 3, and a mate
        // on an earlier contig makes it negative.
        s.mateContigOffset = l.read->mtid - stepContig;
        s.left5 = laterLeft ? b5 : a5;
        s.right5 = laterLeft ? a5 : b5;
        s.score = readScore(*a.read) + readScore(*b.read);
        s.order = l.order;
        s.left = l.read;
        s.right = rt.read;
        // Bit 0 is the left read's strand and bit 1 the right read's, so a forward left with a
        // reverse right gives 2. The 5' ends stored for the single reads further down rely on this
        // layout.
        s.orientation = uint8_t(((l.read->flag & 0x10) ? 1 : 0) | ((rt.read->flag & 0x10) ? 2 : 0));
        if (consensus) {
            s.mapped = uint8_t((l.read->flag & 0x4 ? 0 : 1) | (rt.read->flag & 0x4 ? 0 : 2));
            s.strand = umiStrandByte(*umi, (l.read->flag & 0x40) != 0, *l.read);
        }
        pairs_.push_back(s);
    }

    // Reads without their mate at hand.
    for (const Candidate& c : left_) {
        Read& r = *c.read;
        const ScoreInfo* info = nullptr;
        bool single = false;
        if (!(r.flag & 0x1) || (!fixing && (r.flag & 0x8))) {
            single = true;
        } else if (consensus && extra(r)) {
            // The mate of a secondary or supplementary alignment is not looked up.
        } else {
            info = needsMateInfo(params, *step.mates, r).first;
            // A near mate on the same contig should have been met by name in this window. If it
            // was not, the read is treated as single; a far mate without facts leads to a lone
            // signature.
            single = !info && !otherContig(r) &&
                     std::llabs(int64_t(r.pos) - r.mpos) < params.pair_start_dist_thr;
        }
        const bool mapped = !(r.flag & 0x4);
        if (fixing) {
            if (info) fixMateFromInfo(*step.fixMap, r, *info, step.start, step.from, step.end);
            if (!mapped) {
                passThrough(r);
                continue;
            }
            // While fixing, a read goes on as part of a pair only if the facts say that its mate
            // is mapped.
            if (!info || (info->flags & 0x4)) {
                singleReads_.push_back(c);
                continue;
            }
        } else if (single) {
            singleReads_.push_back(c);
            continue;
        }
        const int32_t read5 = readFivePrime(r, clip);
        PairSignature s;
        s.library = libraryOf(r);
        s.mateContigOffset = r.mtid - stepContig;
        const uint8_t readRev = (r.flag & 0x10) ? 1 : 0, mateRev = (r.flag & 0x20) ? 1 : 0;
        if (info) {
            // With clipping the recorded unclipped position is used. Without it a reverse mate's
            // 5' end is its last aligned base, end - 1, and a forward mate's is its start.
            const int32_t mate5 = clip ? info->fivePrime : ((r.flag & 0x20) ? info->end - 1 : r.mpos);
            const bool mateLeft = r.mtid < stepContig || (r.mtid == stepContig && mate5 < read5);
            s.left5 = mateLeft ? mate5 : read5;
            s.right5 = mateLeft ? read5 : mate5;
            s.score = readScore(r) + info->score;
            // The order has to be the left read's, so it comes from the score line when the mate
            // is on the left.
            s.order = mateLeft ? info->order : c.order;
            (mateLeft ? s.right : s.left) = &r;
            s.orientation = mateLeft ? uint8_t(mateRev | readRev << 1) : uint8_t(readRev | mateRev << 1);
            if (consensus) {
                s.mapped = 3;
                // Just one read of a pair is the first, so when the mate is left the flag of this
                // read is inverted.
                s.strand = umiStrandByte(*umi, mateLeft ? !(r.flag & 0x40) : (r.flag & 0x40) != 0, r);
            }
        } else {
            // The mate's facts are missing: a lone signature.
            const bool mateLeft = r.mtid < stepContig;
            // For a missing mate 0 is a filler, not a position. A secondary or supplementary
            // alignment in UMI mode uses the mate's start from its own record.
            const int32_t other5 = consensus && extra(r) ? r.mpos : 0;
            s.left5 = mateLeft ? other5 : read5;
            s.right5 = mateLeft ? read5 : other5;
            s.score = readScore(r);
            s.order = mateLeft ? 0 : c.order;
            (mateLeft ? s.right : s.left) = &r;
            s.orientation = mateLeft ? uint8_t(mateRev | readRev << 1) : uint8_t(readRev | mateRev << 1);
            // Keeps the signature out of the duplicate test below, where the filler could
            // otherwise make unrelated reads look equal. The read's own 5' end is still offered to
            // the single reads.
            s.lone = 1;
            if (consensus) {
                s.strand = umiStrandByte(*umi, mateLeft ? !(r.flag & 0x40) : (r.flag & 0x40) != 0, r);
                if (extra(r)) {
                    // A secondary or supplementary alignment is marked with its own kind.
                    s.strand = uint8_t(s.strand | ((r.flag & 0x100) ? 0x10 : 0) | ((r.flag & 0x800) ? 0x80 : 0));
                    s.mapped = 3;
                    s.lone = 0;
                }
            }
        }
        pairs_.push_back(s);
    }

    // Pairs: mark all but the last of every run of equal signatures.
    // UMI mode keeps every member for the consensus: scores do not order
    // them, names make the order independent of the input's.
    const bool nameOrder = params.nameOrder != 0 || consensus;
    std::sort(pairs_.begin(), pairs_.end(), [nameOrder, consensus](const PairSignature& x, const PairSignature& y) {
        return pairSignatureLess(x, y, nameOrder, consensus);
    });
    // The earlier of two equal neighbours is flagged, which leaves exactly the last of a run
    // unflagged.
    for (size_t i = 1; i < pairs_.size(); ++i) {
        PairSignature &p = pairs_[i - 1], &q = pairs_[i];
        if (p.library == q.library && p.mateContigOffset == q.mateContigOffset && p.left5 == q.left5 &&
            p.right5 == q.right5 && p.orientation == q.orientation && p.mapped == q.mapped && p.strand == q.strand &&
            !p.lone && !q.lone)
            p.duplicate = 1;
    }
    size_t marked = 0;
    for (size_t i = 0; i < pairs_.size(); ++i) {
        PairSignature& s = pairs_[i];
        if (s.duplicate) {
            // Flagged signatures are counted until the unflagged one that closes their run. With
            // two flagged and i = 7 the set has three members and starts at 5.
            ++marked;
            // A side is null when that read is not in this window.
            for (Read* r : {s.left, s.right})
                if (r) dups.insert(r);
            continue;
        }
        const size_t setSize = marked + 1;
        marked = 0;
        if (step.opticalDistance >= 1 && setSize >= 2) {
            const int64_t k = countOpticalDuplicates(&pairs_[i + 1 - setSize], setSize, step.start, step.from,
                                                     step.end, step.opticalDistance);
            optical_[size_t(s.library)] += k;
            if (k >= 1) histograms[size_t(s.library)].add(double(k));
        }
        if (consensus) continue;
        auto& ends = pairEnds_[size_t(s.library)];
        // Packs a 5' end and its strand into one key: position 100 on the reverse strand becomes
        // 201. The cast to uint32_t keeps a negative position, which leading soft clips can cause,
        // from spreading its sign over the upper bits. Kept signatures suffice, since the
        // duplicates of a run have the same ends.
        if (s.left) ends.insert(uint64_t(uint32_t(s.left5)) << 1 | (s.orientation & 1));
        if (s.right) ends.insert(uint64_t(uint32_t(s.right5)) << 1 | ((s.orientation >> 1) & 1));
    }

    // Single reads.
    for (const Candidate& c : singleReads_) {
        Read& r = *c.read;
        const int32_t lib = libraryOf(r);
        const int32_t five = readFivePrime(r, clip);
        const uint8_t rev = (r.flag & 0x10) ? 1 : 0;
        // A read without a mapped mate loses to a pair with the same 5' end and strand whatever
        // its score, because a pair is the stronger evidence.
        if (!consensus && (r.mtid < 0 || (r.flag & 0x8)) &&
            pairEnds_[size_t(lib)].count(uint64_t(uint32_t(five)) << 1 | rev)) {
            dups.insert(&r);
            continue;
        }
        ReadSignature s;
        s.library = lib;
        s.fivePrime = five;
        s.score = readScore(r);
        s.order = c.order;
        s.reverse = rev;
        s.mateMapped = r.mtid >= 0 && !(r.flag & 0x8);
        if (consensus) {
            s.mapped = (r.flag & 0x4) ? 0 : 1;
            s.strand = uint8_t((r.flag & 0x40) | ((r.flag & 0x100) ? 0x10 : 0) | ((r.flag & 0x800) ? 0x80 : 0));
        }
        s.read = &r;
        singles_.push_back(s);
    }
    std::sort(singles_.begin(), singles_.end(), [nameOrder, consensus](const ReadSignature& x, const ReadSignature& y) {
        return readSignatureLess(x, y, nameOrder, consensus);
    });
    for (size_t i = 1; i < singles_.size(); ++i) {
        ReadSignature &p = singles_[i - 1], &q = singles_[i];
        // A read whose mate is mapped is never marked here, even when it equals its neighbour.
        // Because such reads sort last in a run, they outlast the others.
        if (p.library == q.library && p.fivePrime == q.fivePrime && p.reverse == q.reverse && p.mapped == q.mapped &&
            p.strand == q.strand && !p.mateMapped) {
            p.duplicate = 1;
            dups.insert(p.read);
        }
    }

    for (size_t lib = 0; lib < optical_.size(); ++lib) counters[lib][C::kOpticalDup] += optical_[lib];
    // Counted from the finished set, where a read marked more than once appears just once. Reads
    // accounted for by another step are marked here but not counted.
    for (const Read* r : dups) {
        if (!accounted(*r)) continue;
        C& c = counters[size_t(libraryOf(*r))];
        ++c[C::kDuped];
        if ((r->flag & 0x1) && !(r->flag & 0x8)) ++c[C::kDupedPaired];
        else ++c[C::kDupedUnpaired];
        if (otherContig(*r)) ++c[C::kDupedChimericPaired];
    }

    if (consensus) {
        // The counts above are by position; the output is by family.
        dups.clear();
        pairFamilies_.clear();
        singleFamilies_.clear();
        familyDups_.clear();
        buildReadFamilies(pairs_, singles_, pairFamilies_, singleFamilies_);
        // Takes the records when the caller gave no consensusOut. They are destroyed after the
        // call; with consensusOut given, scratch stays empty and the caller owns the records.
        ConsensusOutput scratch;
        umi->consensusClusters(pairFamilies_, singleFamilies_, step.start, step.from, step.end, familyDups_,
                               step.consensusOut ? *step.consensusOut : scratch, step.pool);
        for (auto& entry : scratch) bam_destroy(entry.first);
        // From here dups holds the family result, while the duplicate counters keep the result by
        // position.
        for (Read* r : familyDups_) dups.insert(r);
        pairFamilies_.clear();
        singleFamilies_.clear();
    }
    // The step belongs to the caller and may be gone after the return.
    step_ = nullptr;
}
