/*
 * Writes and reads a block of neighbouring positions as one tab-separated "#FGQB" line, and turns
 * a block into a VCF record. Bases, depths and qualities are run-length encoded per position, so a
 * block's length fixes how many values each list must expand to. Reading goes byte by byte and
 * checks each list against that length, returning false at the first mismatch, possibly with the
 * block partly filled. A line of another kind is put back for the next reader.
 */
#include "readdata/vcf/GQBlock.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Byte-wise reading from a buffered handle; -1 at the end or on an error.
int getByte(IOHandle* in)
{
    // Being unsigned keeps byte 0xFF (255) distinct from the -1 for the end.
    unsigned char c;
    return in->read(&c, 1) == 1 ? c : -1;
}

// An optional sign and decimal digits (none reads as 0), returning the byte
// after them in *term. False on overflow of 32 bits or at the end of input.
bool readInt(IOHandle* in, int64_t& value, int& term, bool* any = nullptr, int first = -2)
{
    // A caller that has already taken the first byte passes it in first. The default is -2 because
    // -1 means the end of input.
    int c = first == -2 ? getByte(in) : first;
    bool neg = false;
    bool digits = false;
    if (c == '+' || c == '-') {
        neg = c == '-';
        c = getByte(in);
    }
    int64_t v = 0;
    while (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        // Checked after each digit, so v cannot overflow 64 bits however many digits follow. The
        // limit applies before the sign, so the lowest value accepted is -2147483647.
        if (v > INT32_MAX) return false;
        digits = true;
        c = getByte(in);
    }
    // A number must be followed by some byte; input that stops right after the digits is
    // incomplete.
    if (c < 0) return false;
    value = neg ? -v : v;
    term = c;
    if (any) *any = digits || neg;
    return true;
}

bool readField(IOHandle* in, int64_t& value)
{
    int term;
    return readInt(in, value, term) && term == '\t';
}

// Joins runs with "+" and adds "x" and a count to those longer than one: 30, 30, 30, 25 becomes
// "30x3+25". readRunLengthList reverses this.
void appendRunsOfInts(std::string& line, const std::vector<int32_t>& v)
{
    char num[32];
    for (size_t i = 0; i < v.size();) {
        size_t j = i + 1;
        while (j < v.size() && v[j] == v[i]) ++j;
        const int n = j - i > 1 ? std::snprintf(num, sizeof num, "%s%dx%d", i ? "+" : "", v[i], static_cast<int>(j - i))
                                : std::snprintf(num, sizeof num, "%s%d", i ? "+" : "", v[i]);
        line.append(num, static_cast<size_t>(n));
        i = j;
    }
}

} // namespace

// Makes an empty block at the given position, so that end - start is 0 and matches the empty
// lists.
void GQBlock::clearAt(int32_t at)
{
    gqLow = gqHigh = -1;
    start = end = at;
    minPL.clear();
    GQs.clear();
    DPs.clear();
    refBases.clear();
}

bool GQBlock::write(IOHandle* out, const std::string& contig) const
{
    std::string line;
    line.reserve(64 + contig.size() + 8 * minPL.size());
    char num[64];
    int n = std::snprintf(num, sizeof num, "#FGQB\t%d\t%d\t%d\t", end - start, gqLow, gqHigh);
    line.append(num, static_cast<size_t>(n));
    line += contig;
    // Positions are 0-based in memory and 1-based in the line. The unsigned addition cannot
    // overflow for the largest start.
    n = std::snprintf(num, sizeof num, "\t%u\t", static_cast<unsigned>(start) + 1u);
    line.append(num, static_cast<size_t>(n));
    for (size_t i = 0; i < refBases.size();) {
        size_t j = i + 1;
        while (j < refBases.size() && refBases[j] == refBases[i]) ++j;
        line += refBases[i];
        // The number counts the repeats after the first base, so AAAC becomes "A2C". The lists
        // below write the full run length instead.
        if (j - i > 1) line += std::to_string(j - i - 1);
        i = j;
    }
    line += '\t';
    appendRunsOfInts(line, DPs);
    line += '\t';
    appendRunsOfInts(line, GQs);
    line += '\t';
    for (size_t i = 0; i < minPL.size(); ++i) {
        n = std::snprintf(num, sizeof num, i + 1 < minPL.size() ? "%d," : "%d", minPL[i]);
        line.append(num, static_cast<size_t>(n));
    }
    line += '\n';
    (void)out->write(line.data(), line.size());
    return out->error() == 0;
}

// True does not by itself mean that a block was read: for another kind of line the block is
// cleared and contig is empty. The input must be seekable, as the tag has to be read before the
// line's kind is known.
bool GQBlock::read(IOHandle* in, char* contig, size_t size)
{
    const int64_t mark = in->seek(0, SEEK_CUR);
    char tag[6];
    const int64_t got = in->read_until(tag, sizeof tag, '\t');
    if (got != 6 || std::memcmp(tag, "#FGQB\t", 6) != 0) {
        // Returns the bytes taken for the tag, so the caller can read the line from its start.
        if (got > 0 && in->seek(mark, SEEK_SET) < 0) return false;
        clear();
        if (size) contig[0] = '\0';
        return true;
    }
    int64_t length, low, high, position;
    if (!readField(in, length) || !readField(in, low) || !readField(in, high)) return false;
    size_t k = 0;
    for (int c = getByte(in);; c = getByte(in)) {
        // Stops while there is still room for the terminating zero.
        if (c < 0 || k + 1 >= size) return false;
        if (c == '\t') break;
        contig[k++] = static_cast<char>(c);
    }
    contig[k] = '\0';
    if (!readField(in, position)) return false;
    // Nothing is sized by the length until it is known to be sane.
    if (length < 0 || position < 0 || position - 1 + length > INT32_MAX) return false;
    gqLow = static_cast<int32_t>(low);
    gqHigh = static_cast<int32_t>(high);
    start = static_cast<int32_t>(position - 1);
    end = static_cast<int32_t>(start + length);
    const auto n = static_cast<size_t>(length);

    refBases.clear();
    int c = getByte(in);
    while (c != '\t') {
        // Digits and signs belong to counts and cannot be bases; a newline means the line ended
        // too early.
        if (c < 0 || c == '\n' || (c >= '0' && c <= '9') || c == '+' || c == '-') return false;
        const char base = static_cast<char>(c);
        int64_t count = 0;
        bool any = false;
        // Leaves the byte after the count in c, which is the next base or the closing tab. With no
        // digits the count is 0, a single base.
        if (!readInt(in, count, c, &any)) return false;
        if (count < 0) return false;
        // Compared with the room left before appending, so a huge count in the input cannot cause
        // a huge allocation.
        if (static_cast<uint64_t>(count) + 1 > n - refBases.size()) return false;
        refBases.append(static_cast<size_t>(count) + 1, base);
    }
    if (refBases.size() != n) return false;
    // The lists get their final size first, because readRunLengthList takes it as the number of
    // values to expect.
    DPs.assign(n, 0);
    GQs.assign(n, 0);
    if (!readRunLengthList(in, DPs) || !readRunLengthList(in, GQs)) return false;

    minPL.clear();
    c = getByte(in);
    if (c == '\n') return true;
    // The first byte was taken to test for an empty list, so it is handed to readInt; later rounds
    // read their own.
    for (int first = c;; first = -2) {
        int64_t v;
        int term;
        if (!readInt(in, v, term, nullptr, first)) return false;
        minPL.push_back(static_cast<int32_t>(v));
        if (term == '\n') return true;
        if (term != ',') return false;
    }
}

// Fills list, whose size the caller sets, and succeeds only if the runs cover it exactly.
// "30x3+25" and a tab fit a list of 4 and fail for any other size.
bool readRunLengthList(IOHandle* in, std::vector<int32_t>& list)
{
    size_t filled = 0;
    bool firstRun = true;
    for (;;) {
        int64_t value;
        int term;
        bool any = false;
        if (!readInt(in, value, term, &any)) return false;
        if (firstRun && !any && term == '\t') break; // an empty list
        firstRun = false;
        int64_t count = 1;
        if (term == 'x' && !readInt(in, count, term)) return false;
        // Comparing with the remaining places keeps the fill inside the list.
        if (count < 0 || static_cast<uint64_t>(count) > list.size() - filled) return false;
        std::fill_n(list.begin() + static_cast<std::ptrdiff_t>(filled), count, static_cast<int32_t>(value));
        filled += static_cast<size_t>(count);
        if (term == '\t') break;
        if (term != '+') return false;
    }
    return filled == list.size();
}

// Sorts the block's DPs and GQs in place, so they lose their order by position; a block that is
// also to be written must be written first.
VCFRecord::VCFRecord(GQBlock& block, const std::string& contig, const std::string& sample)
{
    chrom = contig;
    pos = block.start;
    end = block.end;
    ref = VcfAllele{block.refBases.data(), 1};
    alts.push_back(nonRefAllele);
    addInfo("END", "%d", block.end);
    std::sort(block.DPs.begin(), block.DPs.end());
    std::sort(block.GQs.begin(), block.GQs.end());
    const size_t n = block.DPs.size();
    addFormat(sample, "MIN_DP", "%d", n ? block.DPs[0] : 0);
    // The middle of the sorted depths, the upper one for an even count: of 10, 12, 20, 30 it takes
    // 20.
    addFormat(sample, "DP", "%d", n ? block.DPs[n / 2] : 0);
    for (int32_t pl : block.minPL) addFormat(sample, "PL", "%d", pl);
    std::string gt;
    // One zero for each PL after the first, so three values give "0/0" and fewer than two give an
    // empty text.
    for (size_t i = 1; i < block.minPL.size(); ++i) gt += i > 1 ? "/0" : "0";
    addFormat(sample, "GT", "%s", gt.c_str());
    int gq = 0;
    if (block.minPL.size() == 1) {
        gq = 99;
    } else if (block.minPL.size() > 1) {
        std::vector<int32_t> pls = block.minPL;
        std::partial_sort(pls.begin(), pls.begin() + 2, pls.end());
        // The gap between the two smallest values, at most 99: PLs 0, 45, 600 give 45. Only those
        // two need sorting, and the copy keeps minPL in genotype order.
        gq = std::min(pls[1] - pls[0], 99);
    }
    addFormat(sample, "GQ", "%d", gq);
}
