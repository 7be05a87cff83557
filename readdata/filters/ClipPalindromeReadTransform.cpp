/*
 * Finds reads whose clipped end matches the reverse complement of the opposite end of their
 * fragment, and rebuilds them with that end hard-clipped. filter asks palindromeRegion which
 * reference range to compare, fetches it through getRefWindow, counts matching bases and returns
 * either the read it was given or a new one. parse sets the two thresholds, and init or clone must
 * supply the reference before filter can clip anything. The reference window is cached in the
 * object, so threads must not share one instance.
 */
#include "readdata/filters/ClipPalindromeReadTransform.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/reads/Read.h"
#include "readdata/ref/FAHandle.h"

// The internal label starts with an underscore, so listed() is false and the help list omits the
// filter, while lookup by name still finds it.
PEL_REGISTER_READ_FILTER(ClipPalindromeReadTransform, "ClipPalindromeReadTransform", kInternalReadFilter);

namespace {

// Half-open range [start, end) on the read's contig, with size = end - start. clipLen covers the
// end operation alone; size also takes in bases next to it.
struct Region {
    int64_t start = 0, end = 0;
    int64_t size = 0;
    uint32_t clipLen = 0;
};

// The reference range whose reverse complement the read's clipped end would
// copy, or false when the read does not qualify.
bool palindromeRegion(const BAMRead& r, int32_t minSize, Region& out)
{
    const uint16_t f = r.flag;
    if (!(f & BAM_FPROPER_PAIR) || !(f & BAM_FPAIRED) || (f & BAM_FUNMAP) || (f & BAM_FMUNMAP)) return false;
    if (r.isize == 0 || bool(f & BAM_FREVERSE) == bool(f & BAM_FMREVERSE)) return false;
    const bool reverse = f & BAM_FREVERSE;
    if (!reverse && int64_t(r.mpos) + r.isize < int64_t(r.pos)) return false;
    if (reverse && !(uint32_t(r.end) > uint32_t(r.mpos) + 1u)) return false;
    if (r.n_cigar < 1) return false;
    // A positive isize marks the left read of the fragment, so its first operation is examined,
    // otherwise the last. A hard clip fails the next test, so an end this filter has already
    // clipped is left alone.
    const uint32_t word = bam_cigar_word(r.cigar, r.isize > 0 ? 0 : size_t(r.n_cigar - 1));
    const uint32_t op = bam_cigar_op(word);
    if (op != BAM_CSOFT_CLIP && op != BAM_CINS) return false;
    out.clipLen = bam_cigar_oplen(word);
    // The cap at l_qseq keeps the comparison in filter within the read's bases.
    out.size = std::min<int64_t>(int64_t(minSize) + out.clipLen, r.l_qseq);
    // With minSize 5 and a 20-base clip, size is 25: a forward read at pos 1000 with isize 300
    // gets [1275, 1300), and a reverse read with mpos 1000 and a negative isize gets [1000, 1025).
    const int64_t anchor = reverse ? int64_t(r.mpos) - 1 : int64_t(r.pos) + std::llabs(r.isize);
    out.start = r.isize > 0 ? anchor - out.size : anchor + 1;
    out.end = out.start + out.size;
    return true;
}

} // namespace

bool ClipPalindromeReadTransform::parse(const char* params)
{
    if (!params) return true;
    std::map<std::string, std::string> items;
    parseOptionMap(params, ",", "=", items);
    bool ok = true;
    // Errors only clear ok, so one run reports each bad option before the filter is rejected.
    for (const auto& [key, value] : items) {
        if (key == "min_match_fraction") {
            const double lo = 0, hi = 1;
            double v = 0;
            const int r = parseDoubleInRange(value.c_str(), &lo, &hi, &v);
            if (r == 0) {
                min_match_fraction = v;
            } else if (r == 34) {
                std::fprintf(stderr, "%s: %s val %s is %s\n", label.c_str(), key.c_str(), value.c_str(),
                             rangeText(0, 1).c_str());
                ok = false;
            } else {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", label.c_str(), key.c_str(), value.c_str());
                ok = false;
            }
        } else if (key == "min_palindrome_size") {
            // strtol sets errno on overflow but does not clear it, so a stale ERANGE would reject
            // a good value.
            errno = 0;
            char* end = nullptr;
            const long v = std::strtol(value.c_str(), &end, 0);
            if (end == value.c_str() || *end) {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", label.c_str(), key.c_str(), value.c_str());
                ok = false;
            } else if (errno == ERANGE || v < 2 || v > INT_MAX) {
                // On overflow strtol returns LONG_MIN or LONG_MAX, so v still picks the nearer
                // bound. The clamped value is stored, yet parse fails.
                min_palindrome_size = v < 2 ? 2 : INT_MAX;
                std::fprintf(stderr, "%s: %s val %s is %s\n", label.c_str(), key.c_str(), value.c_str(),
                             rangeText(2, INT_MAX).c_str());
                ok = false;
            } else {
                min_palindrome_size = int32_t(v);
            }
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", label.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

bool ClipPalindromeReadTransform::init(ReadFileHeader*, FAHandle* ref, thread_coop*)
{
    reference = ref;
    if (!reference) {
        std::fprintf(stderr, "%s: requires reference\n", label.c_str());
        return false;
    }
    return true;
}

ReadFilter* ClipPalindromeReadTransform::clone(FAHandle* ref)
{
    // The cached window is not copied: the clone starts with an empty buffer and reads through the
    // handle it is given.
    auto* c = new ClipPalindromeReadTransform();
    c->label = label;
    c->min_match_fraction = min_match_fraction;
    c->min_palindrome_size = min_palindrome_size;
    c->reference = ref;
    return c;
}

const char* ClipPalindromeReadTransform::getRefWindow(const char* c, int64_t start, int64_t end)
{
    if (start >= end || start < 0 || end > INT32_MAX || !reference || !c) return nullptr;
    if (c != contig) {
        contig = c;
        buffer.clear();
    }
    // With [1000, 1025) cached, a request for [1005, 1020) returns data + 5 without another read.
    if (!buffer.empty() && buf_start <= start && end <= buf_end) return buffer.data() + (start - buf_start);
    buffer.resize(size_t(end - start));
    const int n = reference->read(c, uint32_t(start), uint32_t(end), buffer.data());
    if (n != end - start) { // past the contig's end, or unreadable
        // An empty buffer marks the cache as invalid; otherwise the old bounds would vouch for the
        // failed read's contents.
        buffer.clear();
        return nullptr;
    }
    buf_start = start;
    buf_end = end;
    return buffer.data();
}

Read* ClipPalindromeReadTransform::filter(Read* read)
{
    if (!read) return nullptr;
    auto* r = dynamic_cast<BAMRead*>(read);
    if (!r) return read;
    Region g;
    if (!palindromeRegion(*r, min_palindrome_size, g) || g.start < 0) return read;
    if (r->isize > 0 ? g.start < r->pos : r->end < g.end) return read;
    const char* ref = getRefWindow(r->contigName(), g.start, g.end);
    if (!ref) return read;

    // The read's first (or last) size bases against the reverse complement
    // of the region.
    const char* bases = r->getBases();
    // The reference runs forward while the read runs backward, which with the complement gives the
    // reverse complement: for size 25 at the front, ref[0] is compared with bases[24] and ref[24]
    // with bases[0].
    int64_t j = r->isize > 0 ? g.size - 1 : int64_t(r->l_qseq) - 1;
    int64_t matches = 0;
    for (int64_t k = 0; k < g.size && j >= 0; ++k, --j) {
        const char want = bam_base_complement_letters[bam_base_codes[uint8_t(ref[k])]];
        if (std::toupper(static_cast<unsigned char>(bases[j])) == want) ++matches;
    }
    // At 0.9 and size 25, 23 matches (0.92) clip the read and 22 (0.88) leave it. A zero size
    // cannot get here, because getRefWindow returns null for an empty range.
    if (double(matches) / double(g.size) < min_match_fraction) return read;

    // The clip becomes a hard clip and its bases leave the record.
    const bool front = r->isize > 0;
    std::vector<uint32_t> ops(size_t(r->n_cigar));
    for (size_t i = 0; i < ops.size(); ++i) ops[i] = bam_cigar_word(r->cigar, i);
    ops[front ? 0 : ops.size() - 1] = bam_cigar_gen(g.clipLen, BAM_CHARD_CLIP);
    // For 150 bases and a 20-base clip, the front case keeps [20, 150) and the back case [0, 130).
    const int32_t keepFrom = front ? int32_t(g.clipLen) : 0;
    const int32_t keepTo = front ? r->l_qseq : r->l_qseq - int32_t(g.clipLen);
    if (keepTo < keepFrom) return read;
    std::vector<uint8_t> aux;
    const uint8_t* a = bam_aux(&r->bam);
    bam_copy_aux_cut(a, int(r->bam.data + r->bam.data_len - a), r->l_qseq, keepFrom, keepTo, aux);
    bam1_t b{};
    const int rc = bam_build(&b, r->qname, int(std::strlen(r->qname)), r->flag, r->tid, r->pos, r->end, r->mapq,
                             int(ops.size()), ops.data(), r->mtid, r->mpos, r->isize, keepTo - keepFrom,
                             bases + keepFrom, r->quals + keepFrom, int(aux.size()), aux.data());
    if (rc != 0) {
        std::free(b.data);
        return read;
    }
    // Neither a soft clip nor an insertion consumes reference bases, so pos and end stay those of
    // the original read.
    b.end = r->bam.end;
    const int64_t spare = int64_t(r->bam.m_data) - r->bam.data_len - r->l_qseq;
    BAMRead* clipped = nullptr;
    try {
        clipped = new BAMRead(&b, r->source, int32_t(std::max<int64_t>(spare, 0)));
    } catch (...) {
        std::free(b.data);
        throw;
    }
    // b.data is released on each path out of here, so the new read must not depend on it after
    // construction.
    std::free(b.data);
    clipped->inputIndex = r->inputIndex;
    clipped->validity = r->validity;
    return clipped;
}

void ClipPalindromeReadTransform::help(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,min_palindrome_size=INT,min_match_fraction=FLOAT\n", name);
    std::fprintf(stderr, "\n");
}
