#include "readdata/ref/FAHandle.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/Error.h"
#include "base/StringUtil.h"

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

// ------------------------------------------------- an index against its file

// A row is checked from the few bytes around the places it names (its header
// line, the ends of its first and last lines), never from its sequence: a
// reference of thousands of contigs, or a remote one, opens as fast as before.

bool isBase(unsigned char c) { return std::isgraph(c) && c != '>'; }
// Bytes a line may carry after its bases and before its '\n'.
bool isLineEnd(unsigned char c) { return c == '\r' || c == ' ' || c == '\t'; }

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

enum class Gap { kFits, kLineGoesOn, kNoHeader, kReadError };
constexpr uint64_t kToEnd = UINT64_MAX;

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
std::string placeMismatch(const FaiIndex& index, const FaiIndexFit& fit)
{
    std::string why;
    uint64_t from = fit.firstHeader < 0 ? 0 : static_cast<uint64_t>(fit.firstHeader);
    bool afterBases = false;
    for (size_t i = 0; i < fit.rows.size(); ++i) {
        const FaiIndex::Entry& e = *fit.rows[i];
        const char* name = index.names[i].c_str();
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
    std::string mismatch; // empty: the row fits
};

// Row `row` against the bytes it points at: its header line right before
// its offset (after the previous contig and only blank or header lines), a
// base at its offset, the ends of its first and last lines where its line
// layout puts them, and after the last base the end of that line and then
// no more bases (for the last row, nothing but blank and header lines up to
// the end of the file).
RowCheck checkRow(IOHandle& io, const FaiIndex& index, const FaiIndexFit& fit, size_t row)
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
    constexpr size_t kLook = 64; // bytes read after a line's last base
    if (e.length > e.lineBases) {
        // The first line: its last base, then its end (a few bytes at most),
        // lineWidth bytes in all.
        const size_t n = size_t(e.lineWidth - e.lineBases) + 1;
        bool ok = n <= kLook;
        if (ok && !bytesAt(io, e.offset + e.lineBases - 1, n, b)) return readError();
        ok = ok && b.size() == n && isBase(static_cast<unsigned char>(b[0])) && b.back() == '\n';
        for (size_t i = 1; ok && i + 1 < n; ++i) ok = isLineEnd(static_cast<unsigned char>(b[i]));
        if (!ok) {
            appendf(out.mismatch, "line %zu (%s) says %u bases a line in %u bytes, but the first line at byte %" PRIu64
                    " is not so",
                    line, name, e.lineBases, e.lineWidth, e.offset);
            return out;
        }
        // The line before the last ends where the last one begins.
        if (!bytesAt(io, r.lastLine - 1, 2, b)) return readError();
        if (b.size() != 2 || b[0] != '\n' || !isBase(static_cast<unsigned char>(b[1])))
            return endsWrong(line, name, r.basesEnd);
    }
    if (e.length > 0) {
        if (!bytesAt(io, r.basesEnd - 1, 1, b)) return readError();
        if (b.size() != 1 || !isBase(static_cast<unsigned char>(b[0]))) return endsWrong(line, name, r.basesEnd);
    }
    if (last) {
        switch (scanGap(io, r.basesEnd, kToEnd, e.length > 0, index.names[row], &at)) {
        case Gap::kFits: break;
        case Gap::kReadError: return readError();
        case Gap::kLineGoesOn: return endsWrong(line, name, r.basesEnd);
        case Gap::kNoHeader:
            appendf(out.mismatch, "the file goes on at byte %" PRIu64 " with bases after line %zu (%s), the last", at,
                    line, name);
            return out;
        }
        return out;
    }
    // The end of the last base's line, then a blank or header line: a contig
    // that grew after indexing goes on with bases.
    if (!bytesAt(io, r.basesEnd, kLook, b)) return readError();
    size_t i = 0;
    if (e.length > 0) {
        while (i < b.size() && isLineEnd(static_cast<unsigned char>(b[i]))) ++i;
        if (i == b.size() || b[i] != '\n') return endsWrong(line, name, r.basesEnd);
        ++i;
    }
    if (i == b.size() || !(b[i] == '\n' || b[i] == '\r' || b[i] == '>')) return endsWrong(line, name, r.basesEnd);
    return out;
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
        if (!tab || std::sscanf(tab + 1, "%u%llu%u%u", &length, &offset, &lineBases, &lineWidth) < 4) {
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
            throw InvalidArgument(format_message("Failed to find FASTA index file for %s\n", path_.c_str()));
        if (path_.compare(dot, std::string::npos, ".fai") == 0)
            throw InvalidArgument(format_message("FASTA input %s is an index file\n", path_.c_str()));
        faiPath = path_.substr(0, dot) + ".fai";
        if (!indexExists(faiPath))
            throw InvalidArgument(format_message("Failed to find FASTA index file for %s\n", path_.c_str()));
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
    for (const std::string& name : index_->names) fit->rows.push_back(&index_->entries.at(name));
    fit->checked = std::make_unique<std::atomic<bool>[]>(fit->rows.size());
    std::string mismatch = placeMismatch(*index_, *fit);
    const bool remote = isRemotePath(path_.c_str());
    // Read through a buffer of its own, small for a local file: each row
    // needs a few bytes in two places, and the reads' stream keeps its place.
    IOHandlePtr probe(fit->rows.empty() ? nullptr : io_->dup());
    if (probe) probe->setBufferSize(1024);
    for (size_t row = 0; row < fit->rows.size() && mismatch.empty(); ++row) {
        if (remote && row != 0 && row + 1 != fit->rows.size()) continue;
        IOHandle& in = probe ? *probe : *io_;
        const RowCheck c = checkRow(in, *index_, *fit, row);
        if (c.readError)
            throw InvalidArgument(format_message("Failed to read FASTA file %s: %s\n", path_.c_str(), in.errorText()));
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
    const uint64_t last = filePos(end);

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
        for (int64_t i = 0; i < n && got < want; ++i) {
            // Bytes past the line's bases are its terminator.
            if (col < e->lineBases) buf[got++] = static_cast<char>(scratch[i] & 0xDF);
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
    const RowCheck c = checkRow(*io_, *index_, *fit_, row);
    if (c.readError)
        throw RuntimeError(format_message("Failed to read FASTA file %s: %s\n", path_.c_str(), io_->errorText()));
    if (!c.mismatch.empty())
        throw RuntimeError(indexMismatch(fit_->faiPath, path_, c.mismatch));
    fit_->checked[row].store(true, std::memory_order_release);
}

void FAHandle::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& byName) const
{
    for (const std::string& name : index_->names) {
        auto it = index_->entries.find(name);
        if (it == index_->entries.end() || byName.count(name)) continue;
        byName[name] = static_cast<int>(contigs.size());
        Contig c;
        c.name = it->first.c_str();
        c.start = 0;
        c.length = it->second.length;
        contigs.push_back(c);
    }
}
