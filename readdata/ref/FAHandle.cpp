#include "readdata/ref/FAHandle.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/ref/GenomeIndex.h"

// Where the rows of a `.fai` may be checked against its FASTA, and which
// rows have been.
struct FaiIndexFit {
    std::string faiPath;
    int64_t firstHeader = -1; // byte of the first '>' line; -1: none
    int64_t fileSize = -1;    // -1: unknown
    std::vector<const FaiIndex::Entry*> rows; // `.fai` order
    std::unique_ptr<std::atomic<bool>[]> checked;
};

namespace {

constexpr size_t kReadChunk = 4096;

bool contains(const std::string& s, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (s.find(w) != std::string::npos) return true;
    return false;
}

bool exists(const std::string& path) { return pathExists(path.c_str()); }

// Whether the index at path is there. A remote one that could not be
// asked about for another reason than its absence is an error with that
// reason, not a missing index.
bool indexExists(const std::string& path)
{
    if (!isRemotePath(path.c_str())) return exists(path);
    errno = 0;
    if (fileSize(path.c_str()) >= 0) return true;
    const int err = errno;
    if (err == ENOENT || err == 0) return false;
    throw InvalidArgument(format_message("Failed to open FASTA index file %s: %s\n", path.c_str(), std::strerror(err)));
}

// What stops a FASTA that starts as gzip does: its bases are read by their
// places in the file, which compression moves.
std::string compressedFasta(const std::string& path)
{
    std::string plain = path;
    for (const char* ext : {".gz", ".bgz", ".bgzf"}) {
        const size_t n = std::strlen(ext);
        if (plain.size() > n && plain.compare(plain.size() - n, n, ext) == 0) {
            plain.resize(plain.size() - n);
            break;
        }
    }
    if (plain == path) plain += ".fa";
    return format_message("FASTA file %s is compressed, and compressed FASTA is not read: decompress it%s (bgzip -dc "
                          "%s > %s) and index that (samtools faidx %s)\n",
                          path.c_str(), replacesNote(plain).c_str(), shellWord(path).c_str(), shellWord(plain).c_str(),
                          shellWord(plain).c_str());
}

// Why a FASTA file has no index the reader finds (the names it looked for)
// and how to make one.
std::string noIndexFound(const std::string& path, const std::string& other)
{
    const std::string why = other.empty() ? path + ".fai is not there"
                                           : "neither " + path + ".fai nor " + other + " is there";
    return why + "; " + makeIndexAdvice("samtools faidx", path);
}

// ------------------------------------------------- an index against its file

// A row is checked from the few bytes around the places it names (its header
// line, the ends of its first and last lines), never from its sequence: a
// reference of thousands of contigs, or a remote one, opens as fast as before.

bool isBase(unsigned char c) { return std::isgraph(c) && c != '>'; }
// Bytes a line may carry after its bases and before its '\n'.
bool isLineEnd(unsigned char c) { return c == '\r' || c == ' ' || c == '\t'; }

// What a byte may stand for in a sequence line, looked up by the reads.
// kGraph: std::isgraph in the C locale; kBlank: isLineEnd.
enum ByteKind : uint8_t { kGraph, kBlank, kNewline, kOther };
constexpr std::array<uint8_t, 256> kByteKinds = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[size_t(c)] = c > ' ' && c < 127                  ? kGraph
                       : c == '\r' || c == ' ' || c == '\t' ? kBlank
                       : c == '\n'                         ? kNewline
                                                           : kOther;
    return t;
}();

// Bases as the reads hand them out: letters in upper case, the rest as
// they stand (a bit mask would turn '>' or '*' into control bytes).
constexpr std::array<char, 256> kUpperBases = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c) t[size_t(c)] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return t;
}();

// A '>' opens a header only at a line's start; within a line it is a base,
// as the reads and samtools take it.
bool isBaseAt(unsigned char c, bool lineStart) { return lineStart ? isBase(c) : kByteKinds[c] == kGraph; }

// The first byte of a row's last line and the byte just past its last base;
// both the row's offset for a contig without bases. False when the row's
// numbers overflow.
struct RowEnds {
    uint64_t lastLine = 0, basesEnd = 0;
};
bool rowEnds(const FaiIndex::Entry& e, RowEnds& r)
{
    r.lastLine = r.basesEnd = e.offset;
    if (e.length == 0) return true;
    const uint64_t last = e.length - 1;
    uint64_t skip = 0;
    return !__builtin_mul_overflow(last / e.lineBases, static_cast<uint64_t>(e.lineWidth), &skip) &&
           !__builtin_add_overflow(e.offset, skip, &r.lastLine) &&
           !__builtin_add_overflow(r.lastLine, last % e.lineBases + 1, &r.basesEnd);
}

// Up to n bytes at pos, fewer at the end of the file. False on a read error.
bool bytesAt(IOHandle& io, uint64_t pos, size_t n, std::string& out)
{
    out.resize(n);
    if (io.seek(static_cast<int64_t>(pos), SEEK_SET) < 0) return false;
    size_t got = 0;
    while (got < n) {
        const int64_t k = io.read(out.data() + got, n - got);
        if (k < 0) return false;
        if (k == 0) break;
        got += static_cast<size_t>(k);
    }
    out.resize(got);
    return true;
}

// Whether the bytes from `from` are line-end bytes up to a '\n' before `to`
// (kToEnd: anywhere); *at: the '\n', or the byte that is none of them. A
// line may end in any number of blanks.
enum class Tail { kEnds, kGoesOn, kReadError };
constexpr uint64_t kToEnd = UINT64_MAX;
Tail lineEndFrom(IOHandle& io, uint64_t from, uint64_t to, uint64_t* at)
{
    // Most lines end in a byte or two: reads of a few bytes stay within
    // the probe's buffer.
    char chunk[64];
    uint64_t pos = from;
    if (io.seek(static_cast<int64_t>(from), SEEK_SET) < 0) return Tail::kReadError;
    while (pos < to) {
        const int64_t n = io.read(chunk, static_cast<size_t>(std::min<uint64_t>(to - pos, sizeof chunk)));
        if (n < 0) return Tail::kReadError;
        if (n == 0) break;
        for (int64_t i = 0; i < n; ++i, ++pos) {
            const auto c = static_cast<unsigned char>(chunk[i]);
            if (c == '\n' || !isLineEnd(c)) {
                *at = pos;
                return c == '\n' ? Tail::kEnds : Tail::kGoesOn;
            }
        }
    }
    *at = pos;
    return Tail::kGoesOn;
}

// One sequence line as it stands in the file, from its first byte to its
// '\n' (or the end of the file or a header line), looked at no further
// than `limit` bytes.
struct LineShape {
    uint64_t bases = 0, bytes = 0; // bytes: the '\n' included
    int64_t blank = -1;            // a byte that is no base, before a base
    unsigned char blankByte = ' '; // the byte at blank
    bool readError = false;
};
LineShape lineShape(IOHandle& io, uint64_t start, uint64_t limit)
{
    LineShape s;
    char chunk[kReadChunk];
    int64_t gap = -1; // the first byte that is no base since the last base
    unsigned char gapByte = ' ';
    if (io.seek(static_cast<int64_t>(start), SEEK_SET) < 0) {
        s.readError = true;
        return s;
    }
    while (s.bytes <= limit) {
        // No more than the rest of one line: a fault scan reads every line
        // of a contig.
        const int64_t n = io.read(chunk, static_cast<size_t>(std::min<uint64_t>(sizeof chunk, limit + 1 - s.bytes)));
        if (n < 0) s.readError = true;
        if (n <= 0) break;
        for (int64_t i = 0; i < n && s.bytes <= limit; ++i) {
            const auto c = static_cast<unsigned char>(chunk[i]);
            if (c == '\n' || (c == '>' && s.bytes == 0)) {
                s.bytes += c == '\n';
                return s;
            }
            if (kByteKinds[c] != kGraph) {
                if (gap < 0) {
                    gap = static_cast<int64_t>(start + s.bytes);
                    gapByte = c;
                }
            } else {
                if (gap >= 0 && s.blank < 0) {
                    s.blank = gap;
                    s.blankByte = gapByte;
                }
                gap = -1;
                ++s.bases;
            }
            ++s.bytes;
        }
    }
    return s;
}

// A file whose contig cannot be read by offsets, whatever its index says.
// Taking the byte out alone leaves its line a base short, which samtools
// cannot index either; the fix names both ways that work.
std::string blankAmongBases(const std::string& fasta, const char* contig, uint64_t line, int64_t at,
                            unsigned char byte)
{
    if (kByteKinds[byte] != kBlank)
        return format_message("FASTA file %s cannot be read by position: line %" PRIu64 " of contig %s has a byte "
                              "0x%02x among its bases (byte %" PRId64 "), which is no base; put the base it stands "
                              "for in its place, or take it out and rewrap the contig to one line length, then index "
                              "the file again (samtools faidx %s)\n",
                              fasta.c_str(), line, contig, unsigned{byte}, at, shellWord(fasta).c_str());
    return format_message("FASTA file %s cannot be read by position: line %" PRIu64 " of contig %s has a blank among "
                          "its bases (byte %" PRId64 "); put the base it stands for in its place, or take the blanks "
                          "out from between the bases and rewrap the contig to one line length, then index the file "
                          "again (samtools faidx %s)\n",
                          fasta.c_str(), line, contig, at, shellWord(fasta).c_str());
}

// A line of a contig, not its last, that is not as long as its first line
// (firstBases bases in firstBytes bytes).
std::string lineLengthFault(const std::string& fasta, const char* contig, uint64_t line, uint64_t start,
                            const LineShape& s, uint64_t firstBases, uint64_t firstBytes)
{
    std::string shape;
    if (s.bytes > firstBytes)
        appendf(shape, "is longer than its first line (%" PRIu64 " bytes)", firstBytes);
    else
        appendf(shape, "holds %" PRIu64 " bases in %" PRIu64 " bytes, where its first line holds %" PRIu64 " in %" PRIu64,
                s.bases, s.bytes, firstBases, firstBytes);
    return format_message("FASTA file %s cannot be read by position: line %" PRIu64 " of contig %s (byte %" PRIu64
                          ") %s; the lines of a contig but its last must all be as long as the first: rewrap "
                          "the contig to one line length and index the file again\n",
                          fasta.c_str(), line, contig, start, shape.c_str());
}

// Whether the line that ends right before `offset` is the header of `name`,
// the name read as scanGap reads it. A header longer than the bytes looked
// back at is not found.
bool followsHeader(IOHandle& io, uint64_t offset, const std::string& name)
{
    constexpr uint64_t kLookBack = 65536;
    const uint64_t from = offset > kLookBack ? offset - kLookBack : 0;
    std::string b;
    if (offset < 2 || !bytesAt(io, from, static_cast<size_t>(offset - from), b) || b.size() != offset - from ||
        b.back() != '\n')
        return false;
    const size_t nl = b.size() < 2 ? std::string::npos : b.rfind('\n', b.size() - 2);
    if (nl == std::string::npos && from > 0) return false;
    size_t p = nl == std::string::npos ? 0 : nl + 1;
    if (b[p] != '>') return false;
    ++p;
    while (p + 1 < b.size() && std::isspace(static_cast<unsigned char>(b[p]))) ++p;
    size_t n = 0;
    while (p + n + 1 < b.size() && std::isgraph(static_cast<unsigned char>(b[p + n]))) ++n;
    return b.compare(p, n, name) == 0 && n == name.size();
}

// What keeps the contig whose first line starts at `start` (right after its
// header) from being read by position, whatever index it has: its first line
// with a blank or another byte that is no base among its bases, or its first
// line but the last that is not as long as the first. Empty when there is
// none (or on a read error); a line without bases ends the contig. samtools
// counts a line's bases without such a byte, so a fresh index of the file
// would not map it either: the run must name the line, not ask for an index
// that would be the same. Only a row that failed its check reads a whole
// contig.
std::string contigLayoutFault(IOHandle& io, const std::string& fasta, const char* contig, uint64_t start)
{
    LineShape first, last; // `last`: the line before the one read, not known to be the contig's last yet
    uint64_t lastStart = 0;
    for (uint64_t line = 1;; ++line) {
        const LineShape s = lineShape(io, start, kToEnd - 1);
        if (s.blank >= 0) return blankAmongBases(fasta, contig, line, s.blank, s.blankByte);
        // The next header, the end of the file, or the blank lines before them.
        if (s.readError || s.bases == 0) return {};
        if (line == 1) first = s;
        if (line > 2 && (last.bases != first.bases || last.bytes != first.bytes))
            return lineLengthFault(fasta, contig, line - 1, lastStart, last, first.bases, first.bytes);
        last = s;
        lastStart = start;
        start += s.bytes;
    }
}

// What a read found where the row's line layout puts a base or a line end
// that is not there: the first line of the contig, up to the one holding
// byte `bad`, that is not as long as its first line or has a blank among
// its bases. Empty after a read error.
std::string lineFault(IOHandle& io, const std::string& fasta, const char* contig, const FaiIndex::Entry& e,
                      uint64_t bad)
{
    RowEnds r;
    rowEnds(e, r); // checked not to overflow at open
    uint64_t start = e.offset, line = 1;
    for (; start <= bad; ++line) {
        const LineShape s = lineShape(io, start, e.lineWidth);
        if (s.readError) return {};
        if (s.blank >= 0 && (start == r.lastLine || s.bases == e.lineBases))
            return blankAmongBases(fasta, contig, line, s.blank, s.blankByte);
        if (start == r.lastLine) break;
        if (s.bases != e.lineBases || s.bytes != e.lineWidth)
            return lineLengthFault(fasta, contig, line, start, s, e.lineBases, e.lineWidth);
        start += s.bytes;
    }
    return format_message("FASTA file %s cannot be read by position: line %" PRIu64 " of contig %s (byte %" PRIu64
                          ") does not have its bases where the lines before it have theirs; the lines of a contig but "
                          "its last must all be as long as the first: rewrap the contig to one line length and index "
                          "the file again\n",
                          fasta.c_str(), line, contig, start);
}

enum class Gap { kFits, kLineGoesOn, kNoHeader, kReadError };

// The bytes from `from` to `to` (or to the end of the file): the rest of the
// line of a contig's last base when afterBases, then blank lines and header
// lines only (samtools lists no contig without bases); before `to`, the last
// line must be the header of `name`. A header names its contig as the index
// loader reads the name samtools writes: the first word after any blanks, up
// to a control or non-ASCII byte. *at: where it went wrong.
Gap scanGap(IOHandle& io, uint64_t from, uint64_t to, bool afterBases, const std::string& name, uint64_t* at)
{
    enum State { kLineEnd, kLineStart, kBlankCr, kHeaderLead, kHeaderName, kHeaderRest };
    State st = afterBases ? kLineEnd : kLineStart;
    bool header = false; // the last whole line was a header, of the name seen
    std::string seen;
    char chunk[kReadChunk];
    uint64_t pos = from;
    if (io.seek(static_cast<int64_t>(from), SEEK_SET) < 0) return Gap::kReadError;
    while (pos < to) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(to - pos, sizeof chunk));
        const int64_t n = io.read(chunk, want);
        if (n < 0) return Gap::kReadError;
        if (n == 0) break;
        for (int64_t i = 0; i < n; ++i, ++pos) {
            const auto c = static_cast<unsigned char>(chunk[i]);
            switch (st) {
            case kLineEnd:
                if (c == '\n') {
                    st = kLineStart;
                } else if (!isLineEnd(c)) {
                    *at = pos;
                    return Gap::kLineGoesOn;
                }
                break;
            case kLineStart:
                if (c == '\n') {
                    header = false;
                } else if (c == '\r') {
                    st = kBlankCr;
                } else if (c == '>') {
                    seen.clear();
                    st = kHeaderLead;
                } else {
                    *at = pos;
                    return Gap::kNoHeader;
                }
                break;
            case kBlankCr:
                if (c != '\n') {
                    *at = pos - 1;
                    return Gap::kNoHeader;
                }
                header = false;
                st = kLineStart;
                break;
            case kHeaderLead:
            case kHeaderName:
                if (c == '\n') {
                    header = true;
                    st = kLineStart;
                } else if (std::isgraph(c)) {
                    if (seen.size() <= name.size()) seen += static_cast<char>(c);
                    st = kHeaderName;
                } else if (st == kHeaderName || !std::isspace(c)) {
                    st = kHeaderRest;
                }
                break;
            case kHeaderRest:
                if (c == '\n') {
                    header = true;
                    st = kLineStart;
                }
                break;
            }
        }
    }
    if (to == kToEnd) return Gap::kFits;
    if (pos == to && st == kLineStart && header && seen == name) return Gap::kFits;
    *at = pos;
    return Gap::kNoHeader;
}

// What the index says against the file without reading it: rows in file
// order, none overlapping the one before, none past the end of the file.
// *failedRow: the row found not to fit, when one is.
std::string placeMismatch(const FaiIndex& index, const FaiIndexFit& fit, size_t* failedRow)
{
    std::string why;
    uint64_t from = fit.firstHeader < 0 ? 0 : static_cast<uint64_t>(fit.firstHeader);
    bool afterBases = false;
    for (size_t i = 0; i < fit.rows.size(); ++i) {
        const FaiIndex::Entry& e = *fit.rows[i];
        const char* name = index.names[i].c_str();
        *failedRow = i;
        // At least the line end before, a '>' and the header's line end.
        if (e.offset < from + (afterBases ? 1 : 0) + 2) {
            if (i == 0)
                appendf(why, "line 1 (%s) starts at byte %" PRIu64 ", before the first header line ends", name,
                        e.offset);
            else
                appendf(why,
                        "line %zu (%s) starts at byte %" PRIu64 ", with no room for its header after line %zu (%s)",
                        i + 1, name, e.offset, i, index.names[i - 1].c_str());
            return why;
        }
        RowEnds r;
        const bool fits = rowEnds(e, r);
        if (!fits || (fit.fileSize >= 0 && r.basesEnd > static_cast<uint64_t>(fit.fileSize))) {
            appendf(why, "line %zu (%s) ends at byte %" PRIu64 ", past the end of the file (%" PRId64 " bytes)", i + 1,
                    name, fits ? r.basesEnd : UINT64_MAX, fit.fileSize);
            return why;
        }
        from = r.basesEnd;
        afterBases = e.length > 0;
    }
    return why;
}

// What stops a run whose FASTA and .fai disagree.
std::string indexMismatch(const std::string& fai, const std::string& fasta, const std::string& why)
{
    return format_message("Index file %s does not match %s: %s; rebuild the index (samtools faidx %s)\n", fai.c_str(),
                          fasta.c_str(), why.c_str(), fasta.c_str());
}

struct RowCheck {
    bool readError = false;
    bool placed = false;  // the row's offset is right after its >name line
    std::string mismatch; // the index does not fit; empty: the row fits
    std::string layout;   // the whole message: the file cannot be read by position
};

// Row `row` against the bytes it points at: its header line right before
// its offset (after the previous contig and only blank or header lines), a
// base at its offset, the ends of its first and last lines where its line
// layout puts them, and after the last base the end of that line and then
// no more bases (for the last row, nothing but blank and header lines up to
// the end of the file). Where the first or last line is the one the row
// describes but has a blank among its bases, no index maps the file: that is
// its layout's fault, not the row's.
RowCheck checkRowBytes(IOHandle& io, const std::string& fasta, const FaiIndex& index, const FaiIndexFit& fit,
                       size_t row)
{
    RowCheck out;
    const FaiIndex::Entry& e = *fit.rows[row];
    const char* name = index.names[row].c_str();
    const size_t line = row + 1;
    const bool last = row + 1 == fit.rows.size();
    // Row `ln` (1-based), whose last base ends before byte `at`.
    auto endsWrong = [&](size_t ln, const char* nm, uint64_t at) {
        appendf(out.mismatch, "line %zu (%s) ends at byte %" PRIu64 ", but the file does not end the contig there", ln,
                nm, at);
        return out;
    };
    auto readError = [&] {
        out.readError = true;
        return out;
    };

    uint64_t from = fit.firstHeader < 0 ? 0 : static_cast<uint64_t>(fit.firstHeader);
    bool afterBases = false;
    RowEnds r;
    if (row > 0) {
        rowEnds(*fit.rows[row - 1], r); // checked not to overflow at open
        from = r.basesEnd;
        afterBases = fit.rows[row - 1]->length > 0;
    }
    uint64_t at = 0;
    switch (scanGap(io, from, e.offset, afterBases, index.names[row], &at)) {
    case Gap::kFits: break;
    case Gap::kReadError: return readError();
    case Gap::kLineGoesOn: return endsWrong(row, index.names[row - 1].c_str(), from);
    case Gap::kNoHeader:
        appendf(out.mismatch, "line %zu (%s) starts at byte %" PRIu64 ", which does not follow a >%s line", line, name,
                e.offset, name);
        return out;
    }
    out.placed = true;

    rowEnds(e, r);
    std::string b;
    if (e.length > 0) {
        if (!bytesAt(io, e.offset, 1, b)) return readError();
        if (b.size() != 1 || !isBase(static_cast<unsigned char>(b[0]))) {
            appendf(out.mismatch, "line %zu (%s) starts at byte %" PRIu64 ", which holds no base", line, name,
                    e.offset);
            return out;
        }
    }
    // The row's own end does not fit: a blank among the bases of its last
    // line, where the line starts as the row says, is the file's fault.
    bool lastLineStarts = e.length <= e.lineBases;
    auto ownEnd = [&] {
        if (lastLineStarts && e.length > 0) {
            const LineShape s = lineShape(io, r.lastLine, e.lineWidth);
            if (s.readError) return readError();
            if (s.bases == (e.length - 1) % e.lineBases + 1 && s.blank >= 0) {
                out.layout = blankAmongBases(fasta, name, (e.length - 1) / e.lineBases + 1, s.blank, s.blankByte);
                return out;
            }
        }
        return endsWrong(line, name, r.basesEnd);
    };
    uint64_t nl = 0;
    if (e.length > e.lineBases) {
        // The first line: its last base, then line-end bytes up to its '\n',
        // lineWidth bytes in all.
        if (!bytesAt(io, e.offset + e.lineBases - 1, 1, b)) return readError();
        bool ok = b.size() == 1 && isBaseAt(static_cast<unsigned char>(b[0]), e.lineBases == 1);
        if (ok) {
            const Tail t = lineEndFrom(io, e.offset + e.lineBases, e.offset + e.lineWidth, &nl);
            if (t == Tail::kReadError) return readError();
            ok = t == Tail::kEnds && nl + 1 == e.offset + e.lineWidth;
        }
        if (!ok) {
            // A line the row describes, but with a blank among its bases.
            const LineShape s = lineShape(io, e.offset, e.lineWidth);
            if (s.readError) return readError();
            if (s.bases == e.lineBases && s.bytes == e.lineWidth && s.blank >= 0) {
                out.layout = blankAmongBases(fasta, name, 1, s.blank, s.blankByte);
                return out;
            }
            appendf(out.mismatch, "line %zu (%s) says %u bases a line in %u bytes, but the first line at byte %" PRIu64
                    " is not so",
                    line, name, e.lineBases, e.lineWidth, e.offset);
            return out;
        }
        // The line before the last ends where the last one begins.
        if (!bytesAt(io, r.lastLine - 1, 2, b)) return readError();
        lastLineStarts = b.size() == 2 && b[0] == '\n';
        if (!lastLineStarts || !isBase(static_cast<unsigned char>(b[1]))) return ownEnd();
    }
    if (e.length > 0) {
        if (!bytesAt(io, r.basesEnd - 1, 1, b)) return readError();
        const bool lineStart = (e.length - 1) % e.lineBases == 0;
        if (b.size() != 1 || !isBaseAt(static_cast<unsigned char>(b[0]), lineStart)) return ownEnd();
    }
    if (last) {
        switch (scanGap(io, r.basesEnd, kToEnd, e.length > 0, index.names[row], &at)) {
        case Gap::kFits: break;
        case Gap::kReadError: return readError();
        case Gap::kLineGoesOn: return ownEnd();
        case Gap::kNoHeader:
            appendf(out.mismatch, "the file goes on at byte %" PRIu64 " with bases after line %zu (%s), the last", at,
                    line, name);
            return out;
        }
        return out;
    }
    // The end of the last base's line, then a blank or header line: a contig
    // that grew after indexing goes on with bases.
    uint64_t next = r.basesEnd;
    if (e.length > 0) {
        switch (lineEndFrom(io, r.basesEnd, kToEnd, &nl)) {
        case Tail::kEnds: next = nl + 1; break;
        case Tail::kGoesOn: return ownEnd();
        case Tail::kReadError: return readError();
        }
    }
    if (!bytesAt(io, next, 1, b)) return readError();
    if (b.size() != 1 || !(b[0] == '\n' || b[0] == '\r' || b[0] == '>')) return endsWrong(line, name, r.basesEnd);
    return out;
}

// checkRowBytes, and where a row that starts at its contig's first line does
// not fit, what in the contig's lines keeps any index from mapping it.
RowCheck checkRow(IOHandle& io, const std::string& fasta, const FaiIndex& index, const FaiIndexFit& fit, size_t row)
{
    RowCheck out = checkRowBytes(io, fasta, index, fit, row);
    if (out.mismatch.empty() || !out.placed) return out;
    std::string layout = contigLayoutFault(io, fasta, index.names[row].c_str(), fit.rows[row]->offset);
    if (!layout.empty()) {
        out.mismatch.clear();
        out.layout = std::move(layout);
    }
    return out;
}

// The four numbers after a row's name, read as sscanf "%u%llu%u%u" reads
// them (blanks skipped, each number cut to its type) without its per-call
// set-up, which a reference of many contigs pays once a row.
bool indexNumbers(const char* p, unsigned& length, unsigned long long& offset, unsigned& lineBases,
                  unsigned& lineWidth)
{
    unsigned long long v[4];
    for (unsigned long long& x : v) {
        char* end = nullptr;
        x = std::strtoull(p, &end, 10);
        if (end == p) return false;
        p = end;
    }
    length = static_cast<unsigned>(v[0]);
    offset = v[1];
    lineBases = static_cast<unsigned>(v[2]);
    lineWidth = static_cast<unsigned>(v[3]);
    return true;
}

} // namespace

// ---------------------------------------------------------------- FaiIndex

const FaiIndex::Entry* FaiIndex::find(const char* name) const
{
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

int FaiIndex::load(const char* path)
{
    IOHandlePtr io(openIOHandle(path, "r"));
    if (!io) {
        std::fprintf(stderr, errorFormat("Failed to open FASTA index file %s: %s\n"), path,
                     std::strerror(errno));
        return -1;
    }
    char buf[4096];
    int line = 0;
    bool bad = false;
    int64_t n = 0;
    while (!bad && (n = io->read_until(buf, sizeof buf - 1, '\n')) > 0) {
        buf[n] = '\0';
        ++line;
        char* tab = std::strchr(buf, '\t');
        unsigned length = 0, lineBases = 0, lineWidth = 0;
        unsigned long long offset = 0;
        if (!tab || !indexNumbers(tab + 1, length, offset, lineBases, lineWidth)) {
            std::fprintf(stderr, errorFormat("FASTA: Malformed index entry at line %d\n"), line);
            bad = true;
            break;
        }
        // Reading divides by the line geometry: a contig with bases must have
        // whole lines of at least one base and room for them.
        if (length > 0 && (lineBases == 0 || lineWidth == 0 || lineWidth < lineBases)) {
            std::fprintf(stderr, errorFormat("FASTA: Malformed index entry at line %d\n"), line);
            bad = true;
            break;
        }
        *tab = '\0';
        char* p = buf;
        while (*p && std::isgraph(static_cast<unsigned char>(*p))) ++p;
        *p = '\0';
        Entry e;
        e.ordinal = static_cast<int32_t>(names.size());
        e.length = length;
        e.lineBases = lineBases;
        e.lineWidth = lineWidth;
        e.offset = offset;
        if (!entries.emplace(buf, e).second) {
            std::fprintf(stderr, errorFormat("FASTA: Duplicate index entry at line %d\n"), line);
            bad = true;
            break;
        }
        names.emplace_back(buf);
    }
    // A read that failed would leave the index cut short.
    if (!bad && n < 0) {
        std::fprintf(stderr, errorFormat("Failed to read FASTA index file %s: %s\n"), path, io->errorText());
        return -1;
    }
    if (io->close() != 0) {
        std::fprintf(stderr, errorFormat("Failed to close file %s: %s\n"), path, io->errorText());
        return -1;
    }
    return bad ? -1 : 0;
}

int FaiIndex::save(const char* path) const
{
    IOHandlePtr io(openIOHandle(path, "w"));
    if (!io) {
        std::fprintf(stderr, errorFormat("Failed to create FASTA index file %s: %s\n"), path,
                     std::strerror(errno));
        return -1;
    }
    // File order, not name order: the ordinal of a contig is its line.
    bool ok = true;
    for (const std::string& name : names) {
        const Entry& e = entries.at(name);
        if (io->printf("%s\t%u\t%" PRIu64 "\t%u\t%u\n", name.c_str(), e.length, e.offset, e.lineBases,
                       e.lineWidth) < 0) {
            ok = false;
            break;
        }
    }
    if (io->close() != 0 || !ok) {
        std::fprintf(stderr, errorFormat("Failed to close file %s: %s\n"), path, io->errorText());
        return -1;
    }
    return 0;
}

const char* guessBuild(const char* text)
{
    std::string s(text ? text : "");
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (contains(s, {"hg38", "h38", "hs38", "grch38"})) return "hg38";
    if (contains(s, {"b37", "v37", "hs37", "grch37"})) return "b37";
    if (contains(s, {"b36"})) return "b36";
    if (contains(s, {"hg19"})) return "hg19";
    if (contains(s, {"hg18"})) return "hg18";
    return "unknown";
}

// ---------------------------------------------------------------- FAHandle

FAHandle::FAHandle(const char* path) : path_(path ? path : "")
{
    io_.reset(openIOHandle(path_.c_str(), "r"));
    if (!io_)
        throw InvalidArgument(
            format_message("Failed to open FASTA file %s: %s\n", path_.c_str(), std::strerror(errno)));

    // Only the first header is looked at, for the build name.
    char buf[1024];
    int line = 0;
    int64_t at = 0; // where the line read next starts
    int64_t firstHeader = -1;
    for (;;) {
        int64_t n = io_->read_until(buf, 1023, '\n');
        if (n < 0)
            throw InvalidArgument(format_message("Failed to read FASTA file %s: %s\n", path_.c_str(), io_->errorText()));
        if (n == 0) break;
        buf[n] = '\0';
        ++line;
        at += n;
        if (buf[0] == '\n') continue;
        if (buf[0] == '\r' && buf[1] == '\n') continue;
        if (buf[0] == ';') {
            bool ended = buf[n - 1] == '\n';
            for (int i = 0; !ended && i < 10; ++i) {
                int64_t m = io_->read_until(buf, 1023, '\n');
                if (m <= 0) break;
                at += m;
                ended = buf[m - 1] == '\n';
            }
            if (!ended) {
                std::fprintf(stderr, errorFormat("FASTA: Comment too long at line %d in %s\n"), line,
                             path_.c_str());
                throw InvalidArgument(format_message("Invalid input file"));
            }
            continue;
        }
        if (buf[0] == '>') {
            firstHeader = at - n;
            const char* b = guessBuild(buf + 1);
            if (std::strcmp(b, "unknown") != 0) build_ = b;
            break;
        }
        if (at == n && compressionOf(buf, static_cast<size_t>(n)) != Compression::kNone)
            throw InvalidArgument(compressedFasta(path_));
        std::fprintf(stderr, errorFormat("FASTA: Invalid header at line %d in %s\n"), line, path_.c_str());
        throw InvalidArgument(format_message("Invalid input file"));
    }
    if (build_.empty()) {
        size_t slash = path_.rfind('/');
        build_ = guessBuild(path_.c_str() + (slash == std::string::npos ? 0 : slash + 1));
    }

    std::string faiPath = path_ + ".fai";
    if (!indexExists(faiPath)) {
        // ref.fa may come with ref.fai. Only a dot of the file name counts,
        // not one in a directory name.
        size_t dot = path_.rfind('.');
        size_t slash = path_.rfind('/');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            throw InvalidArgument(format_message("Failed to find FASTA index file for %s: %s\n", path_.c_str(),
                                                 noIndexFound(path_, "").c_str()));
        if (path_.compare(dot, std::string::npos, ".fai") == 0)
            throw InvalidArgument(format_message("FASTA input %s is an index file\n", path_.c_str()));
        faiPath = path_.substr(0, dot) + ".fai";
        if (!indexExists(faiPath))
            throw InvalidArgument(format_message("Failed to find FASTA index file for %s: %s\n", path_.c_str(),
                                                 noIndexFound(path_, faiPath).c_str()));
    }
    auto index = std::make_shared<FaiIndex>();
    if (index->load(faiPath.c_str()) != 0)
        throw InvalidArgument(format_message("Invalid input file %s", faiPath.c_str()));
    index_ = std::move(index);

    // An index of another file, or of an earlier version of this one, would
    // read other bytes as bases. Every row is checked here against the bytes
    // around the places it names; of a remote file, where each read away from
    // the last costs a request of 1 MiB, only the first and last rows are,
    // and the others on their first read.
    auto fit = std::make_shared<FaiIndexFit>();
    fit->faiPath = faiPath;
    fit->firstHeader = firstHeader;
    fit->fileSize = io_->size();
    // By ordinal, not by name: no look-up per contig.
    fit->rows.resize(index_->names.size());
    for (const auto& [name, e] : index_->entries) fit->rows[static_cast<size_t>(e.ordinal)] = &e;
    fit->checked = std::make_unique<std::atomic<bool>[]>(fit->rows.size());
    const bool remote = isRemotePath(path_.c_str());
    // Read through a buffer of its own, small for a local file: each row
    // needs a few bytes in two places, and the reads' stream keeps its place.
    IOHandlePtr probe(fit->rows.empty() ? nullptr : io_->dup());
    if (probe) probe->setBufferSize(1024);
    size_t failedRow = 0;
    std::string mismatch = placeMismatch(*index_, *fit, &failedRow);
    if (!mismatch.empty()) {
        // Rows that do not fit together, where one of the two starts after
        // its header, may be a fresh index of lines no index maps.
        IOHandle& in = probe ? *probe : *io_;
        for (size_t row = failedRow == 0 ? 0 : failedRow - 1; row <= failedRow; ++row) {
            const FaiIndex::Entry& e = *fit->rows[row];
            if (!followsHeader(in, e.offset, index_->names[row])) continue;
            const std::string layout = contigLayoutFault(in, path_, index_->names[row].c_str(), e.offset);
            if (!layout.empty()) throw InvalidArgument(layout);
        }
    }
    for (size_t row = 0; row < fit->rows.size() && mismatch.empty(); ++row) {
        if (remote && row != 0 && row + 1 != fit->rows.size()) continue;
        IOHandle& in = probe ? *probe : *io_;
        const RowCheck c = checkRow(in, path_, *index_, *fit, row);
        if (c.readError)
            throw InvalidArgument(format_message("Failed to read FASTA file %s: %s\n", path_.c_str(), in.errorText()));
        if (!c.layout.empty()) throw InvalidArgument(c.layout);
        mismatch = c.mismatch;
        fit->checked[row] = true;
    }
    if (!mismatch.empty())
        throw InvalidArgument(indexMismatch(faiPath, path_, mismatch));
    fit_ = std::move(fit);
}

FAHandle::FAHandle(const FAHandle& other)
    : path_(other.path_), index_(other.index_), fit_(other.fit_), shared_(true), build_(other.build_)
{
    io_.reset(other.io_ ? other.io_->dup() : nullptr);
    if (!io_)
        throw InvalidArgument(
            format_message("Failed to open FASTA file %s: %s\n", path_.c_str(), std::strerror(errno)));
}

FAHandle::~FAHandle() = default;

int FAHandle::read(const char* contig, uint32_t start, uint32_t end, char* buf)
{
    const FaiIndex::Entry* e = index_->find(contig);
    if (!e) return -1;
    if (end <= start || start >= e->length) return 0;
    if (end > e->length) end = e->length;

    // Load guarantees lineBases > 0 and lineWidth >= lineBases here.
    auto filePos = [e](uint64_t p) { return e->offset + (p / e->lineBases) * e->lineWidth + p % e->lineBases; };
    const uint64_t first = filePos(start);
    // Just past the last base asked for: the line ends read are all before a
    // base, so each is a whole line's (a contig's last line may end otherwise).
    const uint64_t last = filePos(end - 1) + 1;

    // A file shorter than its index says: the bases asked for do not exist,
    // and going on without them would silently lose every result past here.
    auto truncated = [&] {
        return RuntimeError(format_message("Truncated contig %s in FASTA file %s: %s:%u-%u is past the end of the file\n",
                                           contig, path_.c_str(), contig, start + 1, end));
    };
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (!fit_->checked[static_cast<size_t>(e->ordinal)].load(std::memory_order_acquire)) checkRowOnce(*e);
    const int64_t size = io_->size();
    if (size >= 0 && first >= static_cast<uint64_t>(size)) throw truncated();

    int64_t pos = io_->seek(0, SEEK_CUR);
    if (pos < 0 || static_cast<uint64_t>(pos) != first) {
        pos = io_->seek(static_cast<int64_t>(first), SEEK_SET);
        if (pos < 0)
            throw RuntimeError(format_message("Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, start,
                                              path_.c_str(), io_->errorText()));
    }
    const size_t want = end - start;
    size_t got = 0;
    uint64_t col = (static_cast<uint64_t>(pos) - e->offset) % e->lineWidth;
    char scratch[kReadChunk];
    while (static_cast<uint64_t>(pos) < last && got < want) {
        size_t ask = static_cast<size_t>(std::min<uint64_t>(last - static_cast<uint64_t>(pos), kReadChunk));
        int64_t n = io_->read(scratch, ask);
        if (n < 0)
            throw RuntimeError(
                format_message("Failed to read FASTA file %s: %s\n", path_.c_str(), io_->errorText()));
        if (n == 0) break;
        for (int64_t i = 0; i < n; ++i) {
            // The row's layout puts a base in each column before lineBases and
            // the line's end in the rest; a line that ends elsewhere would read
            // its end as bases or its bases as its end.
            const auto c = static_cast<unsigned char>(scratch[i]);
            const uint8_t kind = kByteKinds[c];
            const bool fits = col < e->lineBases           ? kind == kGraph
                              : col + 1 < e->lineWidth ? kind == kBlank
                                                       : kind == kNewline;
            if (!fits) {
                const std::string why = lineFault(*io_, path_, contig, *e, static_cast<uint64_t>(pos + i));
                if (why.empty())
                    throw RuntimeError(
                        format_message("Failed to read FASTA file %s: %s\n", path_.c_str(), io_->errorText()));
                throw RuntimeError(why);
            }
            if (col < e->lineBases) buf[got++] = kUpperBases[c];
            if (++col == e->lineWidth) col = 0;
        }
        pos += n;
    }
    if (got < want) throw truncated();
    return static_cast<int>(want);
}

void FAHandle::checkRowOnce(const FaiIndex::Entry& e)
{
    const auto row = static_cast<size_t>(e.ordinal);
    const RowCheck c = checkRow(*io_, path_, *index_, *fit_, row);
    if (c.readError)
        throw RuntimeError(format_message("Failed to read FASTA file %s: %s\n", path_.c_str(), io_->errorText()));
    if (!c.layout.empty()) throw RuntimeError(c.layout);
    if (!c.mismatch.empty())
        throw RuntimeError(indexMismatch(fit_->faiPath, path_, c.mismatch));
    fit_->checked[row].store(true, std::memory_order_release);
}

void FAHandle::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& byName) const
{
    // One look-up per contig, in byName only: fit_->rows holds the rows in
    // `.fai` order.
    for (size_t i = 0; i < index_->names.size(); ++i) {
        const std::string& name = index_->names[i];
        if (!byName.try_emplace(name, static_cast<int>(contigs.size())).second) continue;
        Contig c;
        c.name = name.c_str();
        c.start = 0;
        c.length = fit_->rows[i]->length;
        contigs.push_back(c);
    }
}
