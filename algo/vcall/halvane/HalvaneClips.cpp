// Trimming of read clips before assembly and genotyping: the part of a read
// beyond a long homopolymer that carries many mismatches (a polymerase
// slip seen as a run of errors), and long insertions and soft clips.

#include <algorithm>
#include <numeric>

#include "algo/vcall/halvane/Halvane.h"
#include "base/FatalCheck.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"

namespace {

struct Run {
    uint32_t start, end;
};

// Reference runs of at least ten equal letters (N included).
std::vector<Run> homopolymers(const std::vector<char>& ref, uint32_t refStart)
{
    std::vector<Run> runs;
    const size_t n = ref.size();
    for (size_t j = 0; j < n;) {
        size_t i = j + 1;
        while (i < n && ref[i] == ref[j]) ++i;
        if (i - j >= 10) {
            runs.push_back(Run{refStart + uint32_t(j), refStart + uint32_t(i)});
            j = i;
        } else {
            ++j;
        }
    }
    return runs;
}

// Sorts clips in clip order; origin[i] is the index clip i had before it
// was split or moved (pieces share their origin). Mates inside the vector
// are re-pointed to the first piece of their origin: the one that kept the
// origin's query start, from which the overlap offset counts.
void sortWithMates(std::vector<ReadClip>& clips, std::vector<size_t>& origin, const std::vector<long>& mateOrigin)
{
    std::vector<size_t> order(clips.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&clips](size_t a, size_t b) { return clipLess(clips[a], clips[b]); });
    std::vector<ReadClip> sorted;
    sorted.reserve(clips.size());
    std::vector<size_t> sortedOrigin;
    sortedOrigin.reserve(clips.size());
    for (size_t i : order) {
        sorted.push_back(clips[i]);
        sortedOrigin.push_back(origin[i]);
    }
    clips.swap(sorted);
    origin.swap(sortedOrigin);
    const size_t origins = mateOrigin.size();
    std::vector<long> firstPiece(origins, -1);
    for (size_t i = 0; i < clips.size(); ++i) {
        long& f = firstPiece[origin[i]];
        if (f < 0 || clips[i].qstart < clips[size_t(f)].qstart) f = long(i);
    }
    for (size_t i = 0; i < clips.size(); ++i) {
        const long m = mateOrigin[origin[i]];
        if (m >= 0) clips[i].mate = firstPiece[size_t(m)] >= 0 ? &clips[size_t(firstPiece[size_t(m)])] : nullptr;
    }
}

// The index of each clip's mate inside the vector, -1 for none or one held
// elsewhere (which stays valid as it is).
std::vector<long> mateIndexes(const std::vector<ReadClip>& clips)
{
    std::vector<long> out(clips.size(), -1);
    const ReadClip* first = clips.data();
    const ReadClip* last = first + clips.size();
    for (size_t i = 0; i < clips.size(); ++i)
        if (clips[i].mate >= first && clips[i].mate < last) out[i] = long(clips[i].mate - first);
    return out;
}

} // namespace

void sortClips(std::vector<ReadClip>& clips)
{
    const std::vector<long> mates = mateIndexes(clips);
    std::vector<size_t> origin(clips.size());
    std::iota(origin.begin(), origin.end(), size_t(0));
    sortWithMates(clips, origin, mates);
}

void clipStrErrors(std::vector<ReadClip>& clips, int minMismatches, int minQual, const std::vector<char>& ref,
                   uint32_t refStart, const std::map<uint32_t, int>* events)
{
    const std::vector<Run> runs = homopolymers(ref, refStart);
    if (runs.empty()) return;
    const uint32_t refEnd = refStart + uint32_t(ref.size());
    bool moved = false;
    for (ReadClip& c : clips) {
        Read* read = c.read;
        const bool reverse = read->flag & BAM_FREVERSE;
        // The run that overlaps the clip most; ties: the later one for a
        // forward read (it reads into what follows), the earlier for a
        // reverse one.
        const Run* best = nullptr;
        uint32_t bestOverlap = 0;
        for (const Run& r : runs) {
            const uint32_t a = std::max(r.start, c.rstart), b = std::min(r.end, c.rend);
            if (a >= b) continue;
            const uint32_t o = b - a;
            if (o > bestOverlap || (o == bestOverlap && !reverse)) {
                best = &r;
                bestOverlap = o;
            }
        }
        if (!best) continue;
        const char* quals = read->getQuals();
        if (!quals || !read->hasQualities()) continue;
        const char* bases = read->getBases();
        // Beyond the run in the read's direction.
        const uint32_t from = reverse ? c.rstart : std::min(best->end, c.rend);
        const uint32_t to = reverse ? std::max(best->start, c.rstart) : c.rend;
        int count = 0;
        uint32_t k = 0;
        int32_t j = 0;
        auto look = [&](uint32_t p, int32_t qi) {
            if (p < from || p >= to || p < refStart || p >= refEnd) return;
            if (qi < c.qstart || qi >= c.qend || qi >= read->l_qseq) return;
            if (bases[qi] == ref[p - refStart] || uint8_t(quals[qi]) <= minQual) return;
            if (count == 0 || reverse) {
                k = p;
                j = qi;
            }
            ++count;
        };
        // The alignment, soft clips continuing it on either side.
        uint32_t r = uint32_t(std::max(read->pos, 0));
        int32_t q = 0;
        for (int op = 0; op < read->n_cigar; ++op) {
            const uint32_t word = read->cigar[op];
            const uint32_t kind = word & 0xf, len = word >> 4;
            switch (kind) {
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                for (uint32_t i = 0; i < len; ++i) look(r + i, q + int32_t(i));
                r += len;
                q += int32_t(len);
                break;
            case BAM_CSOFT_CLIP:
                if (q == 0) {
                    // Leading: its last bases placed just before the alignment.
                    for (uint32_t i = 0; i < len; ++i) {
                        const int64_t p = int64_t(r) - int64_t(len) + i;
                        if (p >= 0) look(uint32_t(p), q + int32_t(i));
                    }
                } else {
                    for (uint32_t i = 0; i < len; ++i) look(r + i, q + int32_t(i));
                }
                q += int32_t(len);
                break;
            case BAM_CINS: q += int32_t(len); break;
            case BAM_CDEL:
            case BAM_CREF_SKIP: r += len; break;
            default: break;
            }
        }
        if (count < minMismatches) continue;
        if (events) {
            // A candidate variant next to the cut keeps the read whole.
            const int64_t lo = reverse ? int64_t(c.rstart) - 1 : int64_t(k) - 1;
            const int64_t hi = reverse ? int64_t(k) : int64_t(c.rend);
            auto it = events->lower_bound(uint32_t(std::max<int64_t>(lo, 0)));
            if (it != events->end() && int64_t(it->first) <= hi) continue;
        }
        if (reverse) {
            c.rstart = k;
            c.qstart = j;
            moved = true;
        } else {
            c.rend = k;
            c.qend = j;
        }
        PEL_CHECK(c.rstart <= c.rend && c.qstart <= c.qend, "c.sloc <= c.eloc && c.soff <= c.eoff");
    }
    if (moved) sortClips(clips);
}

void trimLongInsertions(std::vector<ReadClip>& clips, int h)
{
    if (h < 0) return;
    const uint32_t hu = uint32_t(h);
    const std::vector<long> mates = mateIndexes(clips);
    const size_t originals = clips.size();
    std::vector<ReadClip> pieces;
    std::vector<size_t> pieceOrigin;
    bool changed = false;
    for (size_t ci = 0; ci < originals; ++ci) {
        ReadClip& c = clips[ci];
        const Read* read = c.read;
        const uint32_t a = uint32_t(std::max(read->pos, 0));
        const uint32_t alnEnd = uint32_t(std::max(read->end, 0));
        uint32_t r = a;
        int32_t q = 0;
        for (int op = 0; op < read->n_cigar; ++op) {
            const uint32_t word = read->cigar[op];
            const uint32_t kind = word & 0xf, len = word >> 4;
            const int32_t qs = q, qe = q + int32_t(len);
            if (kind == BAM_CINS) {
                const bool inside = r >= c.rstart && r <= c.rend && qs >= c.qstart && qe <= c.qend;
                if (inside && len > 2 * hu) {
                    ReadClip piece = c;
                    piece.qend = qs + h;
                    piece.rend = r;
                    pieces.push_back(piece);
                    pieceOrigin.push_back(ci);
                    c.qstart = qe - h;
                    c.rstart = r;
                    changed = true;
                }
                q = qe;
            } else if (kind == BAM_CSOFT_CLIP) {
                if (len > hu && qs < c.qend && qe > c.qstart) {
                    if (qs > 0) {
                        c.qend = std::max(c.qstart, std::min(c.qend, qs + h));
                        c.rend = std::max(c.rstart, std::min(c.rend, alnEnd + hu));
                    } else {
                        c.qstart = std::min(c.qend, std::max(c.qstart, qe - h));
                        c.rstart = std::min(c.rend, std::max<uint32_t>(c.rstart, a > hu ? a - hu : 0));
                    }
                    changed = true;
                }
                q = qe;
            } else if (kind == BAM_CMATCH || kind == BAM_CEQUAL || kind == BAM_CDIFF) {
                r += len;
                q = qe;
            } else if (kind == BAM_CDEL || kind == BAM_CREF_SKIP) {
                r += len;
            }
        }
    }
    if (!changed) return;
    std::vector<size_t> origin(originals);
    std::iota(origin.begin(), origin.end(), size_t(0));
    clips.insert(clips.end(), pieces.begin(), pieces.end());
    origin.insert(origin.end(), pieceOrigin.begin(), pieceOrigin.end());
    sortWithMates(clips, origin, mates);
}
