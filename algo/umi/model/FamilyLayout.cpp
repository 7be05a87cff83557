/*
 * Works out which operation a family's reads agree on at each reference position, and which
 * columns of the result lie in short repeats. The layout steps run in order: countLayoutCoverage
 * tallies aligned, deleted, clipped and inserted evidence, buildRawCigar turns the tallies into
 * one code per position and moves start and end inwards, and buildConsensusCigar packs the codes
 * into CIGAR words. mark_reads_common_repeating then projects each read's repeat codes onto those
 * columns, so it needs the moved start and end together with the raw codes and CIGAR built from
 * them. markFamilyRepeats needs none of this, because it compares reads by query offset alone.
 */
#include "algo/umi/model/FamilyLayout.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/BaseCode.h"
#include "base/Error.h"
#include "readdata/reads/Read.h"

namespace {

bool isACGT(char c) { return kBaseCode[uint8_t(c)] < 4; }

// Zero means no code, so it must not win the minimum: 0 and 7 give 7, while 3 and 7 give 3.
uint8_t combine(uint8_t a, uint8_t b)
{
    if (a && b) return std::min(a, b);
    return a ? a : b;
}

void checkUnitLength(int32_t maxUnitLength)
{
    // Unit codes exist for 1 to 3 bases only.
    if (maxUnitLength > kMaxRepeatUnit)
        throw InvalidArgument(format_message("max_rep_unit_len %d is above %d\n", maxUnitLength, kMaxRepeatUnit));
}

} // namespace

uint8_t getCategory(const char* unit, int32_t length)
{
    if (length < 1 || length > kMaxRepeatUnit) return 0;
    int x[3];
    for (int32_t i = 0; i < length; ++i) {
        x[i] = kBaseCode[uint8_t(unit[i])];
        if (x[i] == 4) return 0;
    }
    if (length == 1) return uint8_t(x[0] + 1);
    // Ordering the two codes makes both rotations equal: base codes 3,1 and 1,3 both give 5 + 4 +
    // 3 = 12.
    if (length == 2) return uint8_t(5 + 4 * std::min(x[0], x[1]) + std::max(x[0], x[1]));
    // The three rotations are read as base-4 numbers and the smallest is kept. Base codes 0,1,2
    // give 6, 33 and 24, hence 27, and so do 1,2,0 and 2,0,1.
    return uint8_t(21 + std::min({16 * x[0] + 4 * x[1] + x[2], 16 * x[2] + 4 * x[0] + x[1],
                                  16 * x[1] + 4 * x[2] + x[0]}));
}

int32_t markRepeats(const char* bases, int32_t n, uint8_t* codes, int32_t minRepeatLength, int32_t u)
{
    if (u < 1 || u > kMaxRepeatUnit) return 0;
    // A run needs more than k whole copies. With minRepeatLength 5 and u 2, k is 2, so three
    // copies (six bases) are the least that is coded.
    const int32_t k = (minRepeatLength - 1) / u;
    int32_t coded = 0;
    int32_t p = 0;
    while (p <= n - u) {
        if (!(p + 2 * u < n && std::memcmp(bases + p, bases + p + u, size_t(u)) == 0)) {
            ++p;
            continue;
        }
        // In ACACACA with u 2 this counts three copies and runEnd becomes 6; the partial copy
        // below then extends runEnd to 7.
        int32_t c = 2;
        while (p + (c + 1) * u <= n && std::memcmp(bases + p, bases + p + c * u, size_t(u)) == 0) ++c;
        const int32_t runStart = p;
        int32_t runEnd = p + c * u;
        // Scanning resumes after the whole copies even when the run is too short to code. The
        // partial tail is left out, so its bases can still begin another run.
        p = runEnd;
        if (c <= k) continue;
        // The tail is coded with the run but does not count towards the minimum length, which has
        // been tested already.
        for (int32_t j = 0; j < u && runEnd < n && bases[runEnd] == bases[runStart + j]; ++j) ++runEnd;
        bool homopolymer = u >= 2;
        for (int32_t j = 1; j < u; ++j) homopolymer = homopolymer && bases[runStart + j] == bases[runStart];
        // A unit of one repeated base belongs to unit length 1; coding it here would give a
        // homopolymer a di- or trinucleotide code.
        if (homopolymer) continue;
        const uint8_t code = getCategory(bases + runStart, u);
        if (!code) continue;
        for (int32_t i = runStart; i < runEnd; ++i)
            if (!codes[i]) {
                codes[i] = code;
                ++coded;
            }
    }
    return coded;
}

int32_t markRepeatsAllUnits(const char* bases, int32_t length, uint8_t* codes, int32_t minRepeatLength,
                            int32_t maxUnitLength)
{
    checkUnitLength(maxUnitLength);
    int32_t total = 0;
    // Ascending order matters because coded positions are kept: where runs of different unit
    // lengths overlap, the shorter unit wins. It also lets the per-unit counts be added without
    // counting a position twice.
    for (int32_t u = 1; u <= maxUnitLength; ++u) total += markRepeats(bases, length, codes, minRepeatLength, u);
    return total;
}

int32_t markFamilyRepeats(const std::vector<Read*>& reads, std::vector<uint8_t>& codes, int32_t minRepeatLength,
                          int32_t maxUnitLength)
{
    // Checked before codes is cleared and before the empty-family return, so a refused unit length
    // leaves the caller's vector as it was.
    checkUnitLength(maxUnitLength);
    codes.clear();
    if (reads.empty()) return 0;
    codes.assign(size_t(std::max(reads[0]->l_qseq, 0)), 0);
    // An earlier read's code stands even if a later read would give a smaller one, so the result
    // depends on read order.
    for (Read* r : reads) {
        // Family reads have equal lengths; a shorter one is read only as far as it goes.
        const int32_t n = std::min(int32_t(codes.size()), r->l_qseq);
        markRepeatsAllUnits(r->getBases(), n, codes.data(), minRepeatLength, maxUnitLength);
    }
    return int32_t(std::count_if(codes.begin(), codes.end(), [](uint8_t c) { return c != 0; }));
}

void countLayoutCoverage(const std::vector<Read*>& reads, const std::vector<std::pair<uint32_t, uint32_t>>& clips,
                         int64_t start, int64_t end, std::vector<LayoutCount>& counts, InsertionCounts& insertions)
{
    counts.assign(size_t(std::max<int64_t>(end - start, 0)), LayoutCount{});
    insertions.clear();
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i];
        CigarIter it;
        r->initCigarIter(it, uint32_t(r->pos), uint32_t(end), CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
        while (r->nextCigarSeg(it)) {
            if (it.kind == CIGAR_KIND_INS) {
                // Insertions are keyed by position and length, so two lengths at one position
                // gather support separately. The window is not applied here; buildRawCigar filters
                // by position.
                auto& c = insertions[{int64_t(it.segRefStart), it.queryPos - it.segQueryStart}];
                ((r->flag & 0x40) ? c.first : c.second) += 1;
                continue;
            }
            for (int64_t x = std::max<int64_t>(it.segRefStart, start); x < std::min<int64_t>(it.refPos, end); ++x) {
                LayoutCount& c = counts[size_t(x - start)];
                (it.kind == CIGAR_KIND_MATCH ? c.aligned : c.deleted) += 1;
            }
        }
        if (i < clips.size()) {
            auto addClip = [&](int64_t from, int64_t to) {
                for (int64_t x = std::max(from, start); x < std::min(to, end); ++x) counts[size_t(x - start)].clipped++;
            };
            // Clipped bases are laid out as if they had aligned next to the read: pos 100 with a
            // leading clip of 5 adds to positions 95 to 99. The trailing clip starts at r->end,
            // and both are cut to the window.
            addClip(int64_t(r->pos) - clips[i].first, r->pos);
            addClip(r->end, int64_t(r->end) + clips[i].second);
        }
    }
}

// Strips the runs of code from both ends and moves start and end by the same amounts, which keeps
// raw[i] at position start + i. If nothing but code is present, raw becomes empty and end equals
// start.
void trimRawCigarRuns(int64_t& start, int64_t& end, std::vector<uint8_t>& raw, uint8_t code)
{
    size_t lead = 0;
    while (lead < raw.size() && raw[lead] == code) ++lead;
    if (lead == raw.size()) {
        raw.clear();
        end = start;
        return;
    }
    // No bound is needed: the return above guarantees an entry that differs from code, and that
    // entry stops the loop.
    size_t trail = 0;
    while (raw[raw.size() - 1 - trail] == code) ++trail;
    raw.erase(raw.end() - std::ptrdiff_t(trail), raw.end());
    raw.erase(raw.begin(), raw.begin() + std::ptrdiff_t(lead));
    start += int64_t(lead);
    end -= int64_t(trail);
}

void buildRawCigar(const std::vector<Read*>& reads, const std::vector<LayoutCount>& counts,
                   const InsertionCounts& insertions, int64_t& start, int64_t& end, std::vector<uint8_t>& raw,
                   ChosenInsertions& chosen)
{
    chosen.clear();
    const int64_t n = int64_t(reads.size());
    // Equal names on the first two reads mean that n counts mates, so a position reached by one
    // mate of each pair has only half of n. The coverage threshold drops from n/2 to n/4: for 8
    // reads, from 4 to 2.
    const bool pairFamily = n >= 2 && reads[0]->qname && reads[1]->qname && std::strcmp(reads[0]->qname, reads[1]->qname) == 0;
    const double threshold = pairFamily ? double(n) / 4 : double(n) / 2;
    const int64_t origStart = start;
    const int64_t origLength = std::min<int64_t>(end - start, int64_t(counts.size()));
    raw.assign(size_t(std::max<int64_t>(origLength, 0)), kRawUndecided);
    for (size_t i = 0; i < raw.size(); ++i) {
        const LayoutCount& c = counts[i];
        const int64_t total = int64_t(c.aligned) + c.deleted + c.clipped;
        if (total == 0 || double(total) < threshold) continue;
        // Ties favour aligned over the others, and deleted over clipped.
        if (c.aligned >= c.deleted && c.aligned >= c.clipped)
            raw[i] = kRawM;
        else if (c.deleted > c.aligned && c.deleted >= c.clipped)
            raw[i] = kRawD;
        else
            raw[i] = kRawS;
    }
    end = start + int64_t(raw.size());
    // Undecided ends go first so that deletions behind them become ends and are stripped by the
    // second call. Undecided positions that remain are treated as aligned.
    trimRawCigarRuns(start, end, raw, kRawUndecided);
    trimRawCigarRuns(start, end, raw, kRawD);
    for (auto& c : raw)
        if (c == kRawUndecided) c = kRawM;
    // Clips stand only at the ends.
    size_t first = 0, last = raw.size();
    while (first < raw.size() && raw[first] == kRawS) ++first;
    while (last > first && raw[last - 1] == kRawS) --last;
    for (size_t i = first; i < last; ++i)
        if (raw[i] == kRawS) {
            // counts still starts at the original window start, while raw starts at the trimmed
            // one, hence the offset. The clip votes are ignored here and a tie goes to aligned.
            const LayoutCount& c = counts[size_t(start - origStart) + i];
            raw[i] = c.deleted > c.aligned ? kRawD : kRawM;
        }

    for (const auto& [key, count] : insertions) {
        const int64_t p = key.first;
        // The first and last positions of the original window take no insertion. This also keeps
        // the index into counts below in range.
        if (!(origStart < p && p - origStart < origLength - 1)) continue;
        const bool inside = p >= start && p < end;
        if (inside && raw[size_t(p - start)] != kRawM) continue;
        const LayoutCount& c = counts[size_t(p - origStart)];
        const int64_t h = int64_t(c.aligned) + c.deleted + c.clipped;
        const int64_t l = int64_t(count.first) + count.second;
        bool accept;
        // h is the depth at the position and l the reads with this insertion. Half of h rounded
        // down is enough when l is at least 2: 2 of 5 is accepted, 1 of 2 is not. In a well
        // covered pair family a third of n also suffices, if one mate side shows the insertion at
        // least twice and the other never: with n 6, two reads of one side.
        if (pairFamily && double(h) > double(n) / 2)
            accept = double(l) > double(n) / 2 || (l == h / 2 && l > 1) ||
                     (double(l) >= double(n) / 3 && std::max(count.first, count.second) > 1 &&
                      std::min(count.first, count.second) == 0);
        else
            accept = double(l) > double(h) / 2 || (l == h / 2 && l > 1);
        if (accept) chosen.emplace(p, key); // the shortest accepted length at a position wins
    }
}

// Run-length encodes the codes, which are already the BAM operation numbers. A chosen insertion is
// written before the base at its position and splits the run: four M from position 10 with a
// 2-base insertion at 12 become 2M 2I 2M.
void buildConsensusCigar(const std::vector<uint8_t>& raw, const ChosenInsertions& chosen, int64_t start, int64_t end,
                         std::vector<uint32_t>& cigar)
{
    cigar.clear();
    uint8_t code = 0;
    uint32_t length = 0;
    auto close = [&] {
        if (length) cigar.push_back(length << 4 | code);
        length = 0;
    };
    for (int64_t pos = start; pos < end && size_t(pos - start) < raw.size(); ++pos) {
        const uint8_t c = raw[size_t(pos - start)];
        const auto ins = chosen.find(pos);
        if (ins != chosen.end()) {
            close();
            cigar.push_back(uint32_t(ins->second.second) << 4 | 1);
        } else if (length && c == code) {
            ++length;
            continue;
        } else {
            close();
        }
        code = c;
        length = 1;
    }
    close();
}

int32_t mark_reads_common_repeating(const std::vector<Read*>& reads,
                                    const std::vector<std::pair<uint32_t, uint32_t>>& clips, int64_t start,
                                    int64_t end, int32_t columns, const std::vector<uint8_t>& raw,
                                    const std::vector<uint32_t>& cigar, std::vector<uint8_t>& mask,
                                    int32_t minRepeatLength, int32_t maxUnitLength)
{
    checkUnitLength(maxUnitLength);
    const int64_t width = std::max<int64_t>(end - start, 0);
    // Maps each window position to its consensus column. For 2M 2I 2M from position 10, positions
    // 10 and 11 take columns 0 and 1, the insertion starts at column 2, and positions 12 and 13
    // take columns 4 and 5.
    std::vector<int64_t> colOf(size_t(width), -1);
    std::map<std::pair<int64_t, int32_t>, int64_t> insColumn;
    int64_t r = start, q = 0;
    for (uint32_t w : cigar) {
        const uint32_t op = w & 0xF, len = w >> 4;
        if (op == 1) {
            insColumn[{r, int32_t(len)}] = q;
            q += len;
            continue;
        }
        // Clipped positions take up a column here as well as a reference position. A deleted
        // position takes no column of its own and points at the next one.
        const bool query = op == 0 || op == 4;
        for (uint32_t k = 0; k < len; ++k)
            if (r + k >= start && r + k < end) colOf[size_t(r + k - start)] = query ? q + k : q;
        r += len;
        if (query) q += len;
    }
    mask.assign(size_t(std::max(columns, 0)), 0);
    auto put = [&](int64_t col, uint8_t code) {
        // The smallest non-zero code is kept, so unlike markFamilyRepeats the result does not
        // depend on read order.
        if (col >= 0 && col < columns) mask[size_t(col)] = combine(mask[size_t(col)], code);
    };

    std::vector<uint8_t> codes;
    for (size_t i = 0; i < reads.size(); ++i) {
        Read* read = reads[i];
        const char* bases = read->getBases();
        codes.assign(size_t(std::max(read->l_qseq, 0)), 0);
        if (markRepeatsAllUnits(bases, read->l_qseq, codes.data(), minRepeatLength, maxUnitLength) == 0) continue;
        CigarIter it;
        read->initCigarIter(it, uint32_t(read->pos), uint32_t(end), CIGAR_KIND_MATCH | CIGAR_KIND_INS);
        while (read->nextCigarSeg(it)) {
            if (it.kind == CIGAR_KIND_INS) {
                // A read's insertion contributes only if the consensus holds one of the same
                // position and length; otherwise its bases have no columns.
                const auto found = insColumn.find({int64_t(it.segRefStart), it.queryPos - it.segQueryStart});
                if (found == insColumn.end()) continue;
                for (int32_t k = 0; it.segQueryStart + k < it.queryPos; ++k)
                    if (isACGT(bases[it.segQueryStart + k])) put(found->second + k, codes[size_t(it.segQueryStart + k)]);
                continue;
            }
            for (int64_t x = it.segRefStart; x < int64_t(it.refPos); ++x) {
                const int64_t qp = it.segQueryStart + (x - it.segRefStart);
                if (x < start || x >= end || qp >= read->l_qseq) continue;
                if (isACGT(bases[qp])) put(colOf[size_t(x - start)], codes[size_t(qp)]);
            }
        }
        if (i < clips.size()) {
            auto clipBase = [&](int64_t refPos, int64_t qp) {
                if (refPos < start || refPos >= end || qp < 0 || qp >= read->l_qseq) return;
                // Clipped bases count only where the consensus itself is clipped; elsewhere the
                // columns are left to aligned bases.
                if (size_t(refPos - start) >= raw.size() || raw[size_t(refPos - start)] != kRawS) return;
                if (isACGT(bases[qp])) put(colOf[size_t(refPos - start)], codes[size_t(qp)]);
            };
            const int64_t l = clips[i].first, t = clips[i].second;
            // The first l query bases sit just before pos, and the last t bases start at
            // read->end, the same layout countLayoutCoverage uses.
            for (int64_t k = 0; k < l; ++k) clipBase(read->pos - l + k, k);
            for (int64_t k = 0; k < t; ++k) clipBase(int64_t(read->end) + k, read->l_qseq - t + k);
        }
    }
    return int32_t(std::count_if(mask.begin(), mask.end(), [](uint8_t c) { return c != 0; }));
}
