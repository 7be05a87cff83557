/*
 * Supports the calling of long-read variants from before the call to its output. A sample of reads
 * at candidate sites yields an indel rate, which selects the grouping mode. Candidates that do not
 * qualify are dropped and counted by reason. Called candidates are printed with their flags as
 * letters. Groups that span too much or hold too many members are cut where neighbouring members
 * overlap least.
 */
#include "algo/sv/longread/CallStage.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/FatalCheck.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// The reference's main chromosomes have short names; the rest (unplaced,
// alternate, decoy contigs) are not called.
constexpr size_t kMaxCallContigName = 5;

} // namespace

ReadNoise sampleReadNoise(ReadCache& cache, const std::deque<SVCandidate>& candidates,
                          const std::vector<Contig>& contigs, const DiveZadaRE::Param& param)
{
    constexpr size_t kSites = 32, kReadsPerSite = 50;
    ReadNoise noise;
    std::vector<Read*> reads;
    const size_t n = candidates.size();
    const size_t sites = std::min(n, kSites);
    for (size_t k = 0; k < sites; ++k) {
        // Spreads the sites evenly over the queue: 100 candidates give indices 0, 3, 6 and so on
        // up to 96. With 32 or fewer, each is used once, and an empty queue skips the loop before
        // the division matters.
        const SVCandidate& c = candidates[k * n / sites];
        if (c.contig0 < 0 || size_t(c.contig0) >= contigs.size() || !cache.setContig(contigs[size_t(c.contig0)].name))
            continue;
        const uint32_t pos = c.pos0;
        cache.fill(pos, pos + 1);
        reads.clear();
        cache.fetch(pos, pos + 1, param.read_flag_mask, reads);
        size_t taken = 0;
        for (const Read* r : reads) {
            if (int32_t(r->mapq) < param.min_map_qual) continue;
            // Counted after the mapping quality test, so poorly mapped reads do not use up the
            // site's quota.
            if (++taken > kReadsPerSite) break;
            ++noise.reads;
            for (int i = 0; i < r->n_cigar; ++i) {
                // BAM packs the operation into the low 4 bits and the length above them, so 500M
                // is stored as 8000.
                const uint32_t op = r->cigar[i] & 0xf, len = r->cigar[i] >> 4;
                if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF)
                    noise.alignedBases += len;
                else if ((op == BAM_CINS || op == BAM_CDEL) && int64_t(len) < param.min_sv_size)
                    noise.indelBases += len;
            }
        }
    }
    return noise;
}

int32_t groupModeForNoise(const ReadNoise& noise)
{
    // A rate exactly at the limit still counts as quiet and gives mode 0.
    return noise.percent() > kNoisyIndelPercent ? 2 : 0;
}

bool hasShortContigName(const std::vector<Contig>& contigs)
{
    for (const Contig& c : contigs)
        if (std::strlen(c.name) <= kMaxCallContigName) return true;
    return false;
}

// A candidate is counted under the first test it fails, so reordering the tests would change the
// counts. The name lookup and the size test rely on the earlier check that both ends share a
// contig. Those that remain keep their order.
void filterCallCandidates(std::deque<SVCandidate>& queue, const std::vector<Contig>& contigs,
                          const DiveZadaRE::Param& param, CallFilterCounts& counts)
{
    std::deque<SVCandidate> kept;
    for (SVCandidate& c : queue) {
        // The difference is converted to signed 32 bits, so a second position below the first
        // gives a negative span instead of a huge one.
        const int64_t span = int32_t(c.pos1 - c.pos0);
        if (!c.split) {
            ++counts.notSplit;
        } else if (c.filter != 0) {
            ++counts.filtered;
        } else if (c.contig0 != c.contig1 || c.neg0 == c.neg1) {
            ++counts.notIntra;
        } else if (std::strlen(contigs[size_t(c.contig0)].name) > kMaxCallContigName) {
            ++counts.contigName;
        } else if (c.len > span ? c.len - span < param.min_sv_size
                                : !(span < param.max_del_span || span < param.max_del_span_long) ||
                                      span - c.len < param.min_sv_size) {
            // If len exceeds the span, the excess must reach min_sv_size. Otherwise the span must
            // be below at least one of the two limits and exceed len by min_sv_size. With a
            // minimum of 50, len 300 over span 100 stays, while len 100 over span 130 is dropped.
            ++counts.size;
        } else {
            kept.push_back(std::move(c));
        }
    }
    queue = std::move(kept);
}

// The letters are independent, but exactly one digit follows, and bit 8 wins over bit 16. Flags 21
// (1 + 4 + 16) give "MR2".
std::string callFlagLetters(int32_t flags)
{
    std::string s;
    if (flags & 1) s += 'M';
    if (flags & 2) s += 'L';
    if (flags & 4) s += 'R';
    s += flags & 8 ? '1' : flags & 16 ? '2' : '0';
    return s;
}

void writeCallLines(FILE* out, const std::vector<SVCalledCandidate>& called, const std::vector<Contig>& contigs)
{
    for (const SVCalledCandidate& c : called) {
        printCandidate(c, out, contigs);
        std::fprintf(out, "\t%s\n", callFlagLetters(c.flags).c_str());
    }
}

// Ranges are half open, and a piece is left whole only when both its size and its span are below
// the limits. A single member is never cut, however wide it is. Cuts are appended in the order
// they are found, so the caller has to sort them.
void split(int64_t spanLimit, int64_t sizeLimit, const std::vector<int64_t>& ends, const std::vector<int64_t>& starts,
           const std::vector<int64_t>& overlaps, size_t first, size_t last, std::vector<size_t>& cuts)
{
    // Iterative, so that a long chain of cuts cannot exhaust the stack.
    std::vector<std::pair<size_t, size_t>> todo{{first, last}};
    while (!todo.empty()) {
        const auto [f, l] = todo.back();
        todo.pop_back();
        PEL_CHECK(f < l, "s < e");
        if (l - f == 1) continue;
        if (int64_t(l - f) < sizeLimit && ends[l - 1] - starts[f] < spanLimit) continue;
        size_t k = f;
        // overlaps[i] belongs to the gap between members i and i + 1, and the first of equal
        // minima wins. For overlaps 40, -5, 12 over [0, 4) the cut is at 2. The cut lies strictly
        // inside the range, so both parts are non-empty and the loop ends.
        for (size_t i = f + 1; i + 2 <= l; ++i)
            if (overlaps[i] < overlaps[k]) k = i;
        const size_t c = k + 1;
        cuts.push_back(c);
        todo.emplace_back(c, l);
        todo.emplace_back(f, c);
    }
}

void splitCallGroup(const CallGroupLimits& limits, const CallGroup& group, std::deque<CallGroup>& out)
{
    const size_t n = group.size();
    if (n == 0) return;
    // Signed: members whose padded extents do not touch have a negative
    // overlap, the first place to cut.
    std::vector<int64_t> ends(n), starts(n), overlaps(n > 1 ? n - 1 : 0);
    for (size_t k = 0; k < n; ++k) {
        const SVCalledCandidate& c = *group[k];
        int64_t lo = c.min0, hi = c.max0;
        const int64_t d = int64_t(c.pos1) - int64_t(c.pos0);
        // The second end widens the extent only for a split candidate on one contig with opposite
        // strands, and only if it is not a deletion-like span over 99999. Otherwise a distant
        // second end would make the member seem to overlap everything between.
        if (c.split && c.contig0 == c.contig1 && c.neg0 != c.neg1 && (c.len > d || d <= 99999)) {
            lo = std::min<int64_t>(lo, c.min1);
            hi = std::max<int64_t>(hi, c.max1);
        }
        ends[k] = hi + limits.pad;
        // Clamped so that padding near the contig's start does not give a negative coordinate.
        starts[k] = lo <= limits.pad ? 0 : lo - limits.pad;
    }
    // Ends become the furthest reach of the members so far, and starts the earliest start among
    // those still to come. A long early member therefore still counts against later gaps. If the
    // reach is 500 and the next start is 620, the overlap is -120.
    for (size_t k = 1; k < n; ++k) ends[k] = std::max(ends[k], ends[k - 1]);
    for (size_t k = n - 1; k-- > 0;) starts[k] = std::min(starts[k], starts[k + 1]);
    for (size_t k = 0; k + 1 < n; ++k) overlaps[k] = ends[k] - starts[k + 1];
    // The outer bounds are put in first, so after sorting, each neighbouring pair of cuts is one
    // output group. Members keep their order, and each lands in exactly one group.
    std::vector<size_t> cuts{0, n};
    split(limits.maxSpan, limits.maxSize, ends, starts, overlaps, 0, n, cuts);
    std::sort(cuts.begin(), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i)
        out.emplace_back(group.begin() + std::ptrdiff_t(cuts[i]), group.begin() + std::ptrdiff_t(cuts[i + 1]));
}
