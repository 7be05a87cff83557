/*
 * Moves the border between soft-clipped and aligned bases: mismatching aligned bases go into the
 * clip, or matching clipped bases come out of it. polishSoftClip settles the leading end, then the
 * trailing end on the CIGAR and position that step left, then removes emptied operations and
 * recomputes the cached end and bin. checkSoftClip tests the same borders without editing. Both
 * start from describeClips and a RefWindow and read the sequence from one per-thread buffer, so
 * its letters belong to the record unpacked last on that thread.
 */
#include "algo/umi/polish/PolishSoftClip.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/bam/bam.h"

namespace {

// Read once before main; tests may switch it.
std::atomic<bool> gDiagnostics{std::getenv("debug_polish_sc") != nullptr};

constexpr int kBlockSize = 4096;

// These operations take one read base per reference position, so moving a boundary by k changes
// the clip, its neighbour and the position by the same k. Beside an insertion or deletion that
// exchange would not hold, so such ends are passed over.
bool usable(uint32_t op)
{
    return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
}

uint32_t opAt(const uint32_t* cigar, int i)
{
    return bam_cigar_op(bam_cigar_word(cigar, size_t(i)));
}

uint32_t lenAt(const uint32_t* cigar, int i)
{
    return bam_cigar_oplen(bam_cigar_word(cigar, size_t(i)));
}

void setLen(uint32_t* cigar, int i, int64_t len)
{
    bam_set_cigar_word(cigar, size_t(i), bam_cigar_gen(uint32_t(len), opAt(cigar, i)));
}

// The reference letters; -1 outside the window, which equals no read letter.
struct RefWindow {
    const char* ref;
    int64_t start;
    int64_t end;
    int at(int64_t pos) const { return pos >= start && pos < end && ref ? ref[pos - start] : -1; }
};

// The soft clips of each end, hard clips passed over. lead/trail: sums;
// leadOp/trailOp: the soft-clip operation nearest the alignment (-1 none);
// the counts: soft-clip operations in each run.
struct Clips {
    int64_t lead = 0, trail = 0;
    int leadOp = -1, trailOp = -1;
    int leadCount = 0, trailCount = 0;
    bool aligned = false; // some operation is neither a soft nor a hard clip
};

// With nothing but clips the forward scan reaches n and aligned stays false. Otherwise the
// backward scan stops above first, so no operation counts for both ends. For 2H5S90M3S: lead 5,
// leadOp 1, trail 3, trailOp 3.
Clips describeClips(const uint32_t* cigar, int n)
{
    Clips c;
    int first = 0;
    for (; first < n; ++first) {
        const uint32_t op = opAt(cigar, first);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        c.lead += lenAt(cigar, first);
        // Overwritten at each soft clip, so it ends on the innermost one; leadOp + 1 is a valid
        // index whenever aligned is true.
        c.leadOp = first;
        ++c.leadCount;
    }
    if (first == n) return c;
    c.aligned = true;
    for (int i = n - 1; i > first; --i) {
        const uint32_t op = opAt(cigar, i);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        c.trail += lenAt(cigar, i);
        c.trailOp = i;
        ++c.trailCount;
    }
    return c;
}

// The letters of the record in a per-thread buffer.
const char* unpackLetters(const bam1_t* b)
{
    // The returned pointer holds until the next call on this thread, which may resize the buffer
    // and overwrites its letters.
    thread_local std::string letters;
    letters.resize(size_t(std::max(b->l_qseq, 0)));
    bam_unpack_seq(b->l_qseq, bam_seq(b), letters.data(), 0);
    return letters.data();
}

// Bounded text appender for the diagnostic block: text that does not fit
// is cut, the buffer stays NUL-terminated.
struct Block {
    char* buf;
    int size;
    int used = 0;
    void put(char c)
    {
        if (used + 1 < size) {
            buf[used++] = c;
            buf[used] = 0;
        }
    }
    void put(char c, int64_t n)
    {
        for (int64_t i = 0; i < n && used + 1 < size; ++i) put(c);
    }
    void put(const char* s, int64_t n)
    {
        for (int64_t i = 0; i < n && used + 1 < size; ++i) put(s[i]);
    }
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (used + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + used, size_t(size - used), fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the full text would need. With size 4096, used 4000 and a
        // text of 200 characters the sum 4200 is held to 4095, where the terminator is.
        if (n > 0) used = std::min(used + n, size - 1);
    }
};

std::string recordCigar(const bam1_t* b)
{
    std::string s;
    const uint32_t* cigar = bam_cigar(b);
    char num[16];
    for (int i = 0; i < b->n_cigar; ++i) {
        std::snprintf(num, sizeof num, "%u", lenAt(cigar, i));
        s += num;
        s += BAM_CIGAR_LETTERS[std::min<uint32_t>(opAt(cigar, i), 9)];
    }
    return s;
}

int64_t alignedEnd(const bam1_t* b)
{
    // A record whose CIGAR covers no reference base still gets a span of one position, so the bin
    // is computed from a non-empty interval.
    return std::max<int64_t>(bam_calc_end(b, bam_cigar(b)), int64_t(b->pos) + 1);
}

// "name tid pos cigar" and the alignment picture of the record.
void describeRecord(Block& block, const bam1_t* b, const char* letters, const Clips& clips, const RefWindow& w)
{
    const uint32_t* cigar = bam_cigar(b);
    block.printf("%s %d %d %s\n", bam_qname(b), b->tid, b->pos + 1, recordCigar(b).c_str());
    const int64_t start = int64_t(b->pos) - clips.lead;
    const int64_t end = alignedEnd(b) + clips.trail;
    block.used += formatClipAlignment(block.buf + block.used, block.size - block.used, cigar, b->n_cigar, letters,
                                      int(start), int(end), w.ref, int(w.start), int(w.end));
}

// The record's query length by its CIGAR equals its sequence length, so
// every read index the routines compute is inside the sequence.
bool queryLengthMatches(const bam1_t* b)
{
    return int64_t(bam_cigar_query_length(b, bam_cigar(b))) == b->l_qseq;
}

} // namespace

bool polishDiagnosticsEnabled()
{
    return gDiagnostics.load(std::memory_order_relaxed);
}

void setPolishDiagnostics(bool on)
{
    gDiagnostics.store(on, std::memory_order_relaxed);
}

// The rows share one column per reference position, with clips laid out as if they were aligned.
// Insertions have no such column and are left out, but their bases still advance q; otherwise the
// letters after an insertion would be wrong.
int formatClipAlignment(char* buf, int size, const uint32_t* cigar, int nCigar, const char* readLetters, int start,
                        int end, const char* ref, int refStart, int refEnd)
{
    if (!buf || size <= 0) return 0;
    Block out{buf, size};
    buf[0] = 0;
    auto shown = [](uint32_t op) { return op == BAM_CSOFT_CLIP || bam_op_consumes_ref(op); };

    out.put("    ", 4);
    for (int i = 0; i < nCigar; ++i) {
        const uint32_t op = opAt(cigar, i);
        if (!shown(op)) continue;
        const char mark = op == BAM_CSOFT_CLIP ? '~' : usable(op) ? '*' : '-';
        out.put(mark, lenAt(cigar, i));
    }
    out.put('\n');

    out.put("SEQ ", 4);
    int64_t q = 0;
    for (int i = 0; i < nCigar; ++i) {
        const uint32_t op = opAt(cigar, i);
        const int64_t len = lenAt(cigar, i);
        if (shown(op)) {
            if (bam_op_consumes_query(op))
                out.put(readLetters + q, len);
            else
                out.put('-', len);
        }
        if (bam_op_consumes_query(op)) q += len;
    }
    out.put('\n');

    out.put("REF ", 4);
    if (start < refStart) out.put(' ', int64_t(refStart) - start);
    const int64_t from = std::max(start, refStart), to = std::min(end, refEnd);
    if (ref && to > from) out.put(ref + (from - refStart), to - from);
    out.put('\n');
    return out.used;
}

// At each end a shift is worked out first and then applied to clip and neighbour with opposite
// signs, so the query length stays the same. A false return means that the record was not edited.
bool polishSoftClip(bam1_t* b, const char* ref, int refStart, int refEnd, int minScLen)
{
    const int n = b->n_cigar;
    if (n < 2) return false;
    uint32_t* cigar = bam_cigar(b);
    const Clips clips = describeClips(cigar, n);
    if (!clips.aligned || clips.lead + clips.trail == 0 || !queryLengthMatches(b)) return false;

    const RefWindow w{ref, refStart, refEnd};
    const char* read = unpackLetters(b);
    const bool diagnostics = polishDiagnosticsEnabled();
    char text[kBlockSize];
    Block block{text, kBlockSize};
    text[0] = 0;
    if (diagnostics) describeRecord(block, b, read, clips, w);

    // A neighbour consumed whole must not leave a clip beside an insertion,
    // deletion or skip: the CIGAR would be invalid and the position wrong.
    auto blocksWholeShift = [&](int beyond) {
        if (beyond < 0 || beyond >= n) return false;
        const uint32_t op = opAt(cigar, beyond);
        return op == BAM_CINS || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CPAD;
    };

    // Leading boundary.
    int64_t s1 = 0;
    // s1 is how far the alignment start moves right; a negative value moves it into the clip. For
    // 5S95M at 100, two mismatching first bases give s1 = 2, hence 7S93M at 102. If the first base
    // matches and just the three nearest clipped bases do too, s1 = -3 gives 2S98M at 97; with
    // minScLen 4 the last two are absorbed as well, giving 100M at 95.
    const int64_t L = clips.lead;
    if (L > 0 && clips.leadCount == 1 && usable(opAt(cigar, clips.leadOp + 1))) {
        const int nb = clips.leadOp + 1;
        const int64_t N = lenAt(cigar, nb);
        const int64_t pos = b->pos;
        int64_t k = 0;
        while (k < N && read[L + k] != w.at(pos + k)) ++k;
        const bool capped = k == N && N > 0 && blocksWholeShift(nb + 1);
        // Leaves one match between clip and gap. If k becomes 0 here, capped also blocks the
        // search in the clip below, since the base beside it is known to mismatch.
        if (capped) k = N - 1;
        if (k > 0) {
            s1 = k;
        } else if (!capped) {
            int64_t count = 0;
            for (int64_t j = 1; j <= L && pos - j >= 0; ++j) {
                if (read[L - j] != w.at(pos - j)) break;
                ++count;
            }
            s1 = -count;
        }
        // Absorbing a short clip must not start the alignment before the contig.
        if (minScLen > 1 && L + s1 < minScLen && pos - L >= 0) s1 = -L;
        if (s1 != 0) {
            // Because pos follows s1, the alignment's end on the reference does not move. A length
            // may become zero; the operation stays in place until the compaction, so the indices
            // in clips remain valid.
            setLen(cigar, clips.leadOp, L + s1);
            setLen(cigar, nb, N - s1);
            b->pos = int32_t(pos + s1);
        }
    }

    // Trailing boundary, on the record as the leading step left it.
    int64_t s2 = 0;
    const int64_t T = clips.trail;
    if (T > 0 && clips.trailCount == 1 && clips.trailOp - 1 >= 0 && usable(opAt(cigar, clips.trailOp - 1))) {
        const int nb = clips.trailOp - 1;
        // Read after the leading step, because both ends may border the same operation: in 5S10M5S
        // a leading shift has already changed its length.
        const int64_t N2 = lenAt(cigar, nb);
        const int64_t e = bam_calc_end(b, cigar);
        const int64_t q2 = int64_t(b->l_qseq) - T;
        int64_t k = 0;
        while (k < N2 && read[q2 - 1 - k] != w.at(e - 1 - k)) ++k;
        const bool capped = k == N2 && N2 > 0 && blocksWholeShift(nb - 1);
        if (capped) k = N2 - 1;
        if (k > 0) {
            s2 = k;
        } else if (!capped) {
            int64_t count = 0;
            for (int64_t j = 0; j < T; ++j) {
                if (read[q2 + j] != w.at(e + j)) break;
                ++count;
            }
            s2 = -count;
        }
        // Nor end it past the contig: the window covers the clips beside the
        // alignment, so it ends before them only where the contig does.
        if (minScLen > 1 && T + s2 < minScLen && e + T <= int64_t(refEnd)) s2 = -T;
        // A positive s2 lengthens the clip and moves the end left; pos stays. For 95M5S with three
        // matching clipped bases, s2 = -3 gives 98M2S.
        if (s2 != 0) {
            setLen(cigar, clips.trailOp, T + s2);
            setLen(cigar, nb, N2 - s2);
        }
    }

    if (s1 == 0 && s2 == 0) return false;

    // Compact: drop empty operations, join neighbours of one kind.
    int kept = 0;
    bool joined = false;
    // Works in place: kept does not exceed i, so a word is read before its slot is overwritten.
    // Joining matters when a whole neighbour was given up: 5S10M5S can become 15S0M5S and then
    // 20S.
    for (int i = 0; i < n; ++i) {
        const uint32_t word = bam_cigar_word(cigar, size_t(i));
        if (bam_cigar_oplen(word) == 0) continue;
        if (kept > 0 && opAt(cigar, kept - 1) == bam_cigar_op(word)) {
            setLen(cigar, kept - 1, int64_t(lenAt(cigar, kept - 1)) + bam_cigar_oplen(word));
            joined = true;
            continue;
        }
        bam_set_cigar_word(cigar, size_t(kept++), word);
    }
    if (joined) std::fprintf(stderr, "%s S cigar merged\n", bam_qname(b));
    if (kept != n) {
        // Sequence, qualities and tags follow the CIGAR in the data block, so they move up by four
        // bytes per dropped word. The ranges overlap, hence memmove.
        uint8_t* rest = reinterpret_cast<uint8_t*>(cigar) + 4 * size_t(n);
        uint8_t* to = reinterpret_cast<uint8_t*>(cigar) + 4 * size_t(kept);
        const size_t tail = size_t(b->data + b->data_len - rest);
        std::memmove(to, rest, tail);
        b->data_len -= 4 * (n - kept);
        b->n_cigar = int32_t(kept);
    }
    // Needed even when the number of operations is unchanged, since pos and the aligned length may
    // differ. A stale bin would file the record wrongly in an index.
    const int64_t end = alignedEnd(b);
    b->end = int32_t(end);
    b->bin = uint16_t(bam_reg2bin(uint32_t(b->pos), uint32_t(end)));

    if (diagnostics) {
        block.printf("%s %d %d %s (updated)\n", bam_qname(b), b->tid, b->pos + 1, recordCigar(b).c_str());
        std::fprintf(stderr, "%s\n", text);
    }
    return true;
}

// Looks at the two bases beside a boundary, where polishSoftClip walks on from them. Runs of
// several soft clips are accepted, as lead and trail are sums and the indices name the innermost
// clip.
bool checkSoftClip(const bam1_t* b, const char* ref, int refStart, int refEnd)
{
    const int n = b->n_cigar;
    if (n < 2) return false;
    const uint32_t* cigar = bam_cigar(b);
    const Clips clips = describeClips(cigar, n);
    if (!clips.aligned || clips.lead + clips.trail == 0 || !queryLengthMatches(b)) return false;

    const RefWindow w{ref, refStart, refEnd};
    const char* read = unpackLetters(b);
    const int64_t pos = b->pos;
    const int64_t L = clips.lead, T = clips.trail;
    bool suspicious = false;
    // read[L] is the first aligned base and read[L - 1] the clipped base beside it. The trailing
    // end is examined only if this test raised nothing.
    if (L > 0 && usable(opAt(cigar, clips.leadOp + 1)))
        suspicious = read[L] != w.at(pos) || read[L - 1] == w.at(pos - 1);
    if (!suspicious && T > 0 && clips.trailOp >= 1 && usable(opAt(cigar, clips.trailOp - 1))) {
        const int64_t e = bam_calc_end(b, cigar);
        const int64_t q = int64_t(b->l_qseq) - T;
        suspicious = read[q - 1] != w.at(e - 1) || read[q] == w.at(e);
    }
    if (suspicious && polishDiagnosticsEnabled()) {
        char text[kBlockSize];
        Block block{text, kBlockSize};
        text[0] = 0;
        describeRecord(block, b, read, clips, w);
        std::fprintf(stderr, "%s\n", text);
    }
    return suspicious;
}
