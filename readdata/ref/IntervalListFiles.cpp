// Interval file readers: Picard interval lists, BED, VCF and region-string
// files, with the format detection that picks between them.
#include "readdata/ref/IntervalList.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/StringUtil.h"
#include "base/http/UrlCredentials.h"
#include "base/compat/StringFunctions.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"

namespace {

constexpr size_t kLineMax = 1023;
// Positions and lengths fit BAM's signed 32-bit fields.
constexpr uint32_t kMaxPosition = 2147483647u;
constexpr long long kMaxContigLength = 2147483647;

// Reads one line of at most 1023 bytes into buf (1024 bytes) and
// NUL-terminates it. `complete` tells whether the line ended in this piece.
// Returns the byte count, 0 at the end of input, -1 on a read error.
// Passwords in URLs are hidden at once, as on the command line: names and
// messages then never carry them.
int64_t readPiece(IOHandle* io, char* buf, bool& complete)
{
    int64_t n = io->read_until(buf, kLineMax, '\n');
    if (n <= 0) {
        buf[0] = '\0';
        complete = true;
        return n;
    }
    buf[n] = '\0';
    complete = buf[n - 1] == '\n' || static_cast<size_t>(n) < kLineMax;
    if (std::strstr(buf, "://")) {
        // "***" may be longer than what it hides; the piece keeps its size limit.
        const std::string hidden = hideUrlPasswords(std::string(buf, static_cast<size_t>(n)));
        n = static_cast<int64_t>(std::min(hidden.size(), kLineMax));
        std::memcpy(buf, hidden.data(), static_cast<size_t>(n));
        buf[n] = '\0';
    }
    return n;
}

// Throws away the rest of an overlong line. -1 on a read error.
int discardRest(IOHandle* io, char* scratch, bool complete)
{
    while (!complete) {
        int64_t n = readPiece(io, scratch, complete);
        if (n < 0) return -1;
        if (n == 0) break;
    }
    return 0;
}

// An interval file, decompressed when its data is gzip (plain or block
// gzip, whatever its name says), as capture kits ship their BED files.
IOHandle* openIntervalFile(const char* path)
{
    Compression kind;
    IOHandle* h = openIOHandleSniffed(path, kind);
    if (h && kind != Compression::kNone) return new GzipHandle(h, -1);
    return h;
}

// One whole line, cut to its first 1023 bytes. Returns as readPiece.
int64_t readLine(IOHandle* io, char* buf)
{
    bool complete = true;
    int64_t n = readPiece(io, buf, complete);
    if (n <= 0) return n;
    char scratch[kLineMax + 1];
    if (discardRest(io, scratch, complete) < 0) return -1;
    return n;
}

// A contig a header declares with its length: added when new, its length
// filled in when still unknown. False when it is known with another length.
bool declareContig(IntervalList& list, const std::string& name, uint32_t len, int line)
{
    size_t before = list.contigs.size();
    int pos = list.addContig(name.c_str(), len, line);
    if (list.contigs.size() > before) return true;
    Contig& c = list.contigs[static_cast<size_t>(pos)];
    if (c.length == IntervalList::kUnknownLength)
        c.length = len;
    else if (c.length != len)
        return false;
    return true;
}

// After a header: a read error (n < 0) is reported; false when the header
// failed, else the contigs it declared get their interval lists.
bool endHeader(IntervalList& list, IOHandle* io, int64_t n, int line, int errors)
{
    if (n < 0) {
        std::fprintf(stderr, "Failed to read header at line %d: %s\n", line, io->errorText());
        return false;
    }
    if (errors) return false;
    if (list.intervals.size() < list.contigs.size()) list.intervals.resize(list.contigs.size());
    return true;
}

bool isBlank(const char* s)
{
    for (; *s; ++s)
        if (!std::isspace(static_cast<unsigned char>(*s))) return false;
    return true;
}

bool startsWith(const char* s, const char* prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Cuts white space from both ends in place and returns the new start.
char* trim(char* s)
{
    while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
    size_t n = std::strlen(s);
    while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = '\0';
    return s;
}

// BED coordinates are decimal; values of 2^32 or more, overflow and a
// missing number are invalid. Trailing characters are ignored.
bool parseBedCoord(const char* s, uint32_t& value)
{
    errno = 0;
    char* endp = nullptr;
    unsigned long long v = std::strtoull(s, &endp, 10);
    if (endp == s || errno == ERANGE || v >= 4294967296ull) return false;
    // strtoull accepts a leading '-' and negates; that is not a position.
    const char* p = s;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '-') return false;
    value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

size_t splitColumns(char* line, std::vector<char*>& cols)
{
    cols.clear();
    char* p = trim(line);
    if (!*p) return 0;
    cols.push_back(p);
    for (; *p; ++p) {
        if (*p == '\t') {
            *p = '\0';
            if (p[1] == '\t' || p[1] == ' ') break; // empty column: ignore the rest
            cols.push_back(p + 1);
        } else if (*p == ' ') {
            char* run = p;
            while (p[1] == ' ') ++p;
            *run = '\0';
            if (p[1] == '\t') break;
            cols.push_back(p + 1);
        }
    }
    return cols.size();
}

size_t splitTabs(char* line, std::vector<char*>& cols)
{
    cols.clear();
    char* p = trim(line);
    cols.push_back(p); // a blank line is one empty column
    if (!*p) return 1;
    for (; *p; ++p) {
        if (*p == '\t') {
            *p = '\0';
            cols.push_back(p + 1);
        }
    }
    return cols.size();
}

int IntervalList::detectFormat(IOHandle* io)
{
    char buf[kLineMax + 1];
    std::vector<char*> cols;
    int line = 0;
    for (;;) {
        int64_t n = readLine(io, buf);
        if (n == 0) return 0;
        if (n < 0) {
            std::fprintf(stderr, "Failed to read header at line %d: %s\n", line, io->errorText());
            return -1;
        }
        ++line;
        if (buf[0] == '@') {
            if (startsWith(buf, "@HD\t")) return kPicard;
            continue;
        }
        if (buf[0] == '#') {
            if (startsWith(buf, "##fileformat=VCF")) return kVcf;
            continue;
        }
        if (startsWith(buf, "browser") || startsWith(buf, "track")) return kBed;
        size_t nc = splitColumns(buf, cols);
        if (nc >= 3) return kBed;
        if (nc >= 1) return kRegionFile;
    }
}

bool IntervalList::load(const char* path)
{
    // Format detection reads the start twice, so a stream cannot serve.
    if (const char* kind = nonRegularFileKind(path)) {
        std::fprintf(stderr, "Interval file %s is %s; give a regular file\n", path, kind);
        return false;
    }
    IOHandlePtr io(openIntervalFile(path));
    if (!io) {
        std::fprintf(stderr, "Failed to open file %s: %s\n", path, std::strerror(errno));
        return false;
    }
    source_ = std::string("interval file ") + path;
    int fmt = detectFormat(io.get());
    if (fmt < 0) {
        std::fprintf(stderr, "Failed to read interval file %s\n", path);
        (void)io->close();
        return false;
    }
    // Read again from the start; gzip streams cannot seek back, so the file
    // is opened anew.
    if (fmt != 0) {
        (void)io->close(); // read-only: nothing to lose
        io.reset(openIntervalFile(path));
        if (!io) {
            std::fprintf(stderr, "Failed to open file %s: %s\n", path, std::strerror(errno));
            return false;
        }
    }
    bool ok = true;
    const char* failure = nullptr;
    switch (fmt) {
    case 0: break;
    case kPicard:
        ok = loadPicard(io.get());
        failure = "Failed to load Picard style interval list %s\n";
        break;
    case kBed:
        ok = loadBed(io.get());
        failure = "Failed to load BED file %s\n";
        break;
    case kVcf:
        ok = loadVcf(io.get());
        failure = "Failed to load VCF file %s as interval list\n";
        break;
    default:
        ok = loadRegionStrings(io.get());
        failure = "Failed to load intervals from file %s\n";
        break;
    }
    if (!ok) {
        std::fprintf(stderr, failure, path);
        (void)io->close();
        return false;
    }
    (void)io->close(); // a read handle: everything it could fail on has been seen
    format |= fmt;
    count = 0;
    for (const auto& v : intervals) count += v.size();
    return true;
}

bool IntervalList::loadPicard(IOHandle* io)
{
    char buf[kLineMax + 1];
    std::vector<char*> cols;
    int line = 0;
    int errors = 0;
    int64_t n;
    // Header: '@' lines; '#' lines are skipped; anything else is the first body line.
    for (;;) {
        n = readLine(io, buf);
        if (n <= 0) break;
        ++line;
        if (buf[0] == '#') continue;
        if (buf[0] != '@') break;
        char* tab = std::strchr(buf, '\t');
        if (!tab) continue;
        std::string type(buf + 1, tab);
        splitTabs(tab + 1, cols);
        if (type != "SQ") continue;
        std::map<std::string, std::string> fields;
        for (char* f : cols) {
            char* colon = std::strchr(f, ':');
            if (colon)
                fields[std::string(f, colon)] = colon + 1;
            else
                fields[f] = std::string();
        }
        auto sn = fields.find("SN");
        auto ln = fields.find("LN");
        if (sn == fields.end()) {
            std::fprintf(stderr, "Missing SN in @SQ header at line %d\n", line);
            ++errors;
        }
        if (ln == fields.end()) {
            std::fprintf(stderr, "Missing LN in @SQ header at line %d\n", line);
            ++errors;
        }
        if (sn == fields.end() || ln == fields.end()) continue;
        uint32_t len = 0;
        if (!parseIntStrict(ln->second.c_str(), 0, kMaxContigLength, len)) {
            std::fprintf(stderr, "Invalid LN %s in @SQ header at line %d\n", ln->second.c_str(), line);
            ++errors;
            continue;
        }
        if (!declareContig(*this, sn->second, len, line)) {
            std::fprintf(stderr, "Inconsistent LN in @SQ header at line %d\n", line);
            ++errors;
        }
    }
    if (!endHeader(*this, io, n, line, errors)) return false;

    // Body; buf holds the first body line when n > 0.
    while (n > 0) {
        if (buf[0] != '#') {
            size_t nc = splitTabs(buf, cols);
            if (nc != 5) {
                std::fprintf(stderr, "5 tab separated columns expected, got %zu at line %d\n", nc, line);
                return false;
            }
            auto it = index.find(cols[0]);
            if (it == index.end()) {
                std::fprintf(stderr, "Cannot find contig %s at line %d\n", cols[0], line);
                return false;
            }
            uint32_t start = 0, end = 0;
            const bool numbers = parseIntStrict(cols[1], 1, kMaxPosition, start) &&
                                 parseIntStrict(cols[2], 0, kMaxPosition, end);
            --start;
            // An end one before the start is the empty interval, as Picard
            // writes a 0-length BED row (chrA 30001 30000) and reads it back.
            if (!numbers || end < start) {
                std::fprintf(stderr, "Invalid interval [%s,%s] at line %d\n", cols[1], cols[2], line);
                return false;
            }
            bool negative;
            if (std::strcmp(cols[3], "-") == 0) {
                negative = true;
            } else if (std::strcmp(cols[3], "+") == 0) {
                negative = false;
            } else {
                std::fprintf(stderr, "Invalid strand flag %s at line %d\n", cols[3], line);
                return false;
            }
            uint32_t len = contigLength(it->second);
            if (len != kUnknownLength && end > len)
                std::fprintf(stderr, "Warning: target out of bound at line %d\n", line);
            addEntry(it->second, start, end, negative, cols[4]);
        }
        n = readLine(io, buf);
        if (n > 0) ++line;
    }
    if (n < 0) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", line, io->errorText());
        return false;
    }
    return true;
}

bool IntervalList::loadBed(IOHandle* io)
{
    char buf[kLineMax + 1];
    char piece[kLineMax + 1];
    std::vector<char*> cols;
    std::vector<char*> pieceCols;
    int line = 0;
    int errors = 0;
    int64_t n;
    bool complete = true;
    while (errors <= 9 && (n = readPiece(io, buf, complete)) > 0) {
        ++line;
        if (buf[0] == '#' || startsWith(buf, "browser") || startsWith(buf, "track") || isBlank(buf)) {
            if (discardRest(io, piece, complete) < 0) { n = -1; break; }
            continue;
        }
        size_t nc = splitColumns(buf, cols);
        std::string name;
        if (nc >= 4) name = cols[3];
        // A name cut by the line buffer continues in the following pieces.
        size_t held = nc;
        while (!complete) {
            if (readPiece(io, piece, complete) < 0) { n = -1; break; }
            if (held == 4 || (held == 1 && !name.empty())) {
                held = splitColumns(piece, pieceCols);
                if (held >= 1) name += pieceCols[0];
                if (held != 1) held = 0; // the name ended inside this piece
            }
        }
        if (n < 0) break;
        name = hideUrlPasswords(name); // a URL may run across pieces
        if (nc < 3) {
            std::fprintf(stderr, "Failed to parse line %d\n", line);
            ++errors;
            continue;
        }
        uint32_t start = 0, end = 0;
        bool okStart = parseBedCoord(cols[1], start);
        bool okEnd = parseBedCoord(cols[2], end);
        if (!okStart) {
            std::fprintf(stderr, "Invalid chromStart value %s at line %d\n", cols[1], line);
            ++errors;
            continue;
        }
        if (!okEnd) {
            std::fprintf(stderr, "Invalid chromEnd value %s at line %d\n", cols[2], line);
            ++errors;
            continue;
        }
        if (end < start) {
            std::fprintf(stderr, "chromStart > chromEnd at line %d\n", line);
            ++errors;
            continue;
        }
        int contig = addContig(cols[0], kUnknownLength, line);
        if (errors == 0) addEntry(contig, start, end, false, std::move(name));
    }
    if (n < 0) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", line, io->errorText());
        ++errors;
    }
    return errors == 0;
}

bool IntervalList::loadVcf(IOHandle* io)
{
    char buf[kLineMax + 1];
    std::vector<char*> cols;
    int line = 0;
    int errors = 0;
    int64_t n;
    for (;;) {
        n = readLine(io, buf);
        if (n <= 0) break;
        ++line;
        if (buf[0] != '#') break;
        if (buf[1] != '#') continue;
        char* lt = std::strchr(buf, '<');
        char* gt = lt ? std::strrchr(lt, '>') : nullptr;
        if (!gt) continue;
        if (std::string(buf + 2, lt) != "contig=") continue;
        std::map<std::string, std::string> kv;
        parseKeyValueString(std::string(lt + 1, gt), kv, ',', '=');
        auto id = kv.find("ID");
        if (id == kv.end()) {
            std::fprintf(stderr, "Missing ID in contig header at line %d\n", line);
            return false;
        }
        auto lenIt = kv.find("length");
        uint32_t len = kUnknownLength;
        if (lenIt != kv.end() && !parseIntStrict(lenIt->second.c_str(), 0, kMaxContigLength, len)) {
            std::fprintf(stderr, "Invalid length %s in contig header at line %d\n", lenIt->second.c_str(), line);
            ++errors;
            continue;
        }
        if (len == kUnknownLength) {
            // A line without a length neither sets nor checks one.
            addContig(id->second.c_str(), kUnknownLength, line);
        } else if (!declareContig(*this, id->second, len, line)) {
            std::fprintf(stderr, "Inconsistent length in contig header at line %d\n", line);
            ++errors;
        }
    }
    if (!endHeader(*this, io, n, line, errors)) return false;

    while (n > 0) {
        {
            size_t nc = splitTabs(buf, cols);
            if (nc < 4) {
                std::fprintf(stderr, "Too few columns at line %d\n", line);
                return false;
            }
            int contig = addContig(cols[0], kUnknownLength, line);
            int pos = 0;
            if (!parseIntStrict(cols[1], 1, kMaxPosition, pos)) {
                std::fprintf(stderr, "Invalid POS value %s at line %d\n", cols[1], line);
                return false;
            }
            uint32_t start = static_cast<uint32_t>(pos) - 1;
            uint32_t end = start + static_cast<uint32_t>(std::strlen(cols[3]));
            if (nc >= 8) {
                const char* info = cols[7];
                const char* hit = nullptr;
                for (const char* p = info; (p = std::strstr(p, "END=")) != nullptr; ++p) {
                    if (p == info || p[-1] == ';') {
                        hit = p;
                        break;
                    }
                }
                if (hit) {
                    std::string value(hit + 4, std::strcspn(hit + 4, ";"));
                    if (!parseIntStrict(value.c_str(), 0, kMaxPosition, end)) {
                        std::fprintf(stderr, "Invalid END value %s at line %d\n", value.c_str(), line);
                        return false;
                    }
                    if (end <= start) {
                        std::fprintf(stderr, "Invalid END value %u < %u at line %d\n", end,
                                     static_cast<uint32_t>(pos), line);
                        return false;
                    }
                }
            }
            addEntry(contig, start, end);
        }
        n = readLine(io, buf);
        if (n > 0) ++line;
    }
    if (n < 0) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", line, io->errorText());
        return false;
    }
    return true;
}

bool IntervalList::loadRegionStrings(IOHandle* io)
{
    const ContigTest isContig = contigTest();
    char buf[kLineMax + 1];
    std::vector<char*> cols;
    int line = 0;
    int64_t n;
    while ((n = readLine(io, buf)) > 0) {
        ++line;
        if (buf[0] == '#' || isBlank(buf)) continue;
        splitColumns(buf, cols);
        std::string text = cols[0];
        Locus locus;
        // Two columns with a number second is a BED line without its end,
        // which must not stand for the whole contig.
        int64_t ignored = 0;
        if (cols.size() == 2 && parseIntStrict(cols[1], 0, INT64_MAX, ignored)) {
            std::fprintf(stderr, "BED line with fewer than three columns at line %d\n", line);
            return false;
        }
        const RegionReading reading = Locus::read(locus, cols[0], isContig);
        if (reading == RegionReading::kAmbiguous) {
            std::fprintf(stderr, "%s at line %d\n", Locus::ambiguity(text).c_str(), line);
            return false;
        }
        if (reading != RegionReading::kRegion || locus.contig[0] == '\0') {
            std::fprintf(stderr, "Failed to parse interval string %s at line %d\n", text.c_str(), line);
            return false;
        }
        addEntry(addContig(locus.contig, kUnknownLength, line), locus.start, locus.end);
    }
    if (n < 0) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", line, io->errorText());
        return false;
    }
    return true;
}
