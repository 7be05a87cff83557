/*
 * Turns candidates into tab-separated lines of 17 fields and back, and reads signature files into
 * memory. Saving formats a whole queue through candidateLine; loading takes one line at a time
 * from LineReader and hands its buffer to a parser that cuts it in place, so nothing may keep a
 * pointer into a line past the next read. The two loaders differ on bad input: a bad candidate
 * line ends the load with an exception, a rejected signature line is skipped. The field order in
 * candidateLine and the field numbers in parseCandidate must change together.
 */
#include "algo/sv/longread/SvCandidate.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>
#include <unordered_set>

#include "algo/sv/longread/SideFiles.h"
#include "algo/sv/longread/SideOutput.h"
#include "base/Error.h"
#include "base/StringUtil.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Names may hold ',' (the item separator) and '%' (the escape itself).
void putReadName(const std::string& name, std::string& out)
{
    for (char ch : name) {
        if (ch == ',')
            out += "%2C";
        else if (ch == '%')
            out += "%25";
        else
            out += ch;
    }
}

// Reverses putReadName on n characters that need no terminator. Returns false on a '%' not
// followed by "2C" or "25", with out then holding the part decoded so far.
bool unescapeReadName(const char* text, size_t n, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < n; ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape takes three characters, so one cut short at the end, as in "ab%2", is refused
        // before text[i + 2] is read.
        if (i + 2 >= n || text[i + 1] != '2') return false;
        if (text[i + 2] == 'C')
            out += ',';
        else if (text[i + 2] == '5')
            out += '%';
        else
            return false;
        i += 2;
    }
    return true;
}

// Reads the lines of a text file one by one, lines of any length, the line
// feed kept.
class LineReader {
public:
    explicit LineReader(FILE* in) : in_(in) {}
    // getline grows the buffer with malloc and realloc, hence free rather than delete; copying is
    // disabled since two owners would free it twice.
    ~LineReader() { std::free(buf_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    // False at the end of the file; throws on a read error.
    bool next(const std::string& what)
    {
        errno = 0;
        len_ = getline(&buf_, &cap_, in_);
        if (len_ >= 0) return true;
        if (std::ferror(in_)) throw RuntimeError(what + ": " + std::strerror(errno ? errno : EIO));
        return false;
    }
    char* line() const { return buf_; }
    // Meaningful after next() returned true: at the end of the file len_ is -1, which would become
    // a huge size.
    size_t size() const { return size_t(len_); }

private:
    FILE* in_;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    ssize_t len_ = 0;
};

} // namespace

// Support, spread and reads take no part, so candidates that differ just in those tie, and a
// stable sort keeps their input order.
bool candidateLess(const SVCandidate& a, const SVCandidate& b)
{
    // true before false for the orientations; false before true for split
    return std::make_tuple(a.contig0, a.pos0, !a.neg0, a.contig1, a.pos1, !a.neg1, a.len, a.split) <
           std::make_tuple(b.contig0, b.pos0, !b.neg0, b.contig1, b.pos1, !b.neg1, b.len, b.split);
}

std::string candidateLine(const SVCandidate& c, const std::vector<Contig>& contigs)
{
    std::string s;
    appendf(s, "%s\t%d\t%c\t%s\t%d\t%c\t%d\t%c\t%d\t%d,%d\t%d,%d\t%d\t%d,%d\t%d,%d\t%f,%f,%f\t%d\t",
            contigs[size_t(c.contig0)].name, int(c.pos0), c.neg0 ? '+' : '-', contigs[size_t(c.contig1)].name,
            int(c.pos1), c.neg1 ? '+' : '-', c.len, c.split ? 'S' : 'R', c.support, int(c.min0), int(c.max0),
            int(c.min1), int(c.max1), int(c.cov_mid), int(c.cov_near0), int(c.cov_far0), int(c.cov_near1),
            int(c.cov_far1), c.sd_pos0, c.sd_pos1, c.sd_len, c.filter);
    if (c.reads.empty()) {
        s += '.';
        return s;
    }
    bool first = true;
    for (const auto& [name, v] : c.reads) {
        if (!first) s += ',';
        first = false;
        putReadName(name, s);
        appendf(s, ":%d:%d:%d:%d", v[0], v[1], v[2], v[3]);
    }
    return s;
}

void printCandidate(const SVCandidate& c, FILE* out, const std::vector<Contig>& contigs)
{
    const std::string line = candidateLine(c, contigs);
    std::fwrite(line.data(), 1, line.size(), out);
}

// Throws at the first bad field, so c may then be partly filled.
void parseCandidate(const std::map<std::string, int>& nameMap, char* line, size_t len, SVCandidate& c, int lineNo,
                    const std::string& algoName, const std::string& path)
{
    auto fail = [&](const std::string& reason) {
        throw RuntimeError(algoName + ": candidate file " + path + " line " + std::to_string(lineNo + 1) + ": " +
                           reason);
    };
    // saveCandidates ends each line with a line feed, so its absence marks a file cut off
    // mid-line, even if the remaining text would still parse.
    if (len == 0 || line[len - 1] != '\n') {
        std::fprintf(stderr, "Incomplete line (without EOL) for line %d %.*s\n", lineNo, int(len), line);
        fail("the line has no line feed (a truncated file?)");
    }
    while (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    // Kept per thread so that their storage is reused from line to line. parts is refilled for
    // each list field, so its pointers are used up before the next split.
    thread_local std::vector<char*> fields;
    thread_local std::vector<char*> parts;
    splitFields(line, '\t', fields);
    if (fields.size() != 17) {
        std::fprintf(stderr, "parse candidate %d failed due to column size %d\n", lineNo, int(fields.size()));
        fail(std::to_string(fields.size()) + " fields, 17 expected");
    }
    if (!parseEdgeFields(nameMap, fields, c, lineNo)) fail("bad contig or number in the first 8 fields");

    auto number = [&](const char* text, long long lo, long long hi, auto& out, const char* what) {
        if (!parseIntStrict(text, lo, hi, out)) fail(std::string("bad ") + what + " \"" + text + "\"");
    };
    number(fields[8], 0, INT32_MAX, c.support, "support");
    for (int end = 0; end < 2; ++end) {
        splitFields(fields[9 + size_t(end)], ',', parts);
        if (parts.size() != 2) {
            std::fprintf(stderr, "parse candidate %d failed due to bnd_pos_tokens %d length %d\n", lineNo, end,
                         int(parts.size()));
            fail("breakend range " + std::to_string(end) + " has " + std::to_string(parts.size()) +
                 " numbers, 2 expected");
        }
        // Negative values are accepted because the writer prints these unsigned positions as int;
        // a minimum that wrapped below zero in clustering comes out as a negative number.
        number(parts[0], INT32_MIN, INT32_MAX, end == 0 ? c.min0 : c.min1, "breakend minimum");
        number(parts[1], INT32_MIN, INT32_MAX, end == 0 ? c.max0 : c.max1, "breakend maximum");
    }
    number(fields[11], 0, INT32_MAX, c.cov_mid, "cov_mid");
    for (int end = 0; end < 2; ++end) {
        splitFields(fields[12 + size_t(end)], ',', parts);
        if (parts.size() != 2) {
            std::fprintf(stderr, "parse candidate %d failed due to bnd_dp_tokens %d length %d\n", lineNo, end,
                         int(parts.size()));
            fail("breakend depths " + std::to_string(end) + " have " + std::to_string(parts.size()) +
                 " numbers, 2 expected");
        }
        number(parts[0], 0, INT32_MAX, end == 0 ? c.cov_near0 : c.cov_near1, "near depth");
        number(parts[1], 0, INT32_MAX, end == 0 ? c.cov_far0 : c.cov_far1, "far depth");
    }
    splitFields(fields[14], ',', parts);
    if (parts.size() != 3) {
        std::fprintf(stderr, "parse candidate %d failed due to var_tokens length %d\n", lineNo, int(parts.size()));
        fail("deviations have " + std::to_string(parts.size()) + " numbers, 3 expected");
    }
    double* sd[3] = {&c.sd_pos0, &c.sd_pos1, &c.sd_len};
    for (size_t k = 0; k < 3; ++k)
        if (!parseDoubleStrict(parts[k], *sd[k])) fail(std::string("bad deviation \"") + parts[k] + "\"");
    number(fields[15], 0, 7, c.filter, "filter");

    c.reads.clear();
    if (std::strcmp(fields[16], ".") == 0) return;
    splitFields(fields[16], ',', parts);
    std::string name;
    for (char* item : parts) {
        // The four numbers follow the last four ':'; the name may hold ':'.
        char* cut[4];
        // Searching from the end leaves any ':' in the name alone: in "a:b:10:20:5:7" cut[0] is
        // the ':' before 7 and cut[3] the one before 10, so the name is "a:b".
        char* p = item + std::strlen(item);
        int found = 0;
        while (found < 4 && p > item) {
            --p;
            if (*p == ':') cut[found++] = p;
        }
        // found is tested first, as cut[3] is unset with fewer than four colons; a colon at the
        // very start means an empty name.
        if (found < 4 || cut[3] == item) {
            std::fprintf(stderr, "parse candidate %d failed: rname_svlen_tokens.size() == 5\n", lineNo);
            fail(std::string("read item \"") + item + "\" is not name:pos0:pos1:len:net");
        }
        for (char* q : cut) *q = '\0';
        ReadEvidence v{};
        // cut runs from right to left, so cut[3 - k] puts the numbers back in written order: pos0,
        // pos1, len, net.
        for (int k = 0; k < 4; ++k) number(cut[3 - k] + 1, INT32_MIN, INT32_MAX, v[size_t(k)], "read number");
        if (!unescapeReadName(item, size_t(cut[3] - item), name)) fail(std::string("bad escape in read name \"") + item + "\"");
        // A name that occurs twice keeps its last numbers.
        c.reads[name] = v;
    }
}

void saveCandidates(const std::string& algoName, const std::string& path, const std::deque<SVCandidate>& queue,
                    const std::vector<Contig>& contigs)
{
    SideOutput out;
    out.open(path, algoName + ": Failed to create candidate file " + path, false);
    for (const SVCandidate& c : queue) {
        printCandidate(c, out.stream(), contigs);
        std::fputc('\n', out.stream());
    }
    out.close(algoName);
    out.commit();
}

void loadCandidates(const std::string& algoName, const std::string& path, const std::map<std::string, int>& nameMap,
                    std::deque<SVCandidate>& queue)
{
    // Emptied before the file is opened, so after an exception the queue holds just the lines
    // parsed up to the bad one, or nothing.
    queue.clear();
    std::unique_ptr<FILE, FileCloser> in(std::fopen(path.c_str(), "r"));
    if (!in) throw RuntimeError(algoName + ": Failed to open candidate file");
    LineReader lines(in.get());
    for (int lineNo = 0; lines.next(algoName + ": cannot read candidate file " + path); ++lineNo) {
        SVCandidate c;
        parseCandidate(nameMap, lines.line(), lines.size(), c, lineNo, algoName, path);
        queue.push_back(std::move(c));
    }
}

// names is added to, not cleared, so signatures from an earlier load stay valid; the caller must
// keep it alive as long as queue, whose names point into it.
void loadSignatures(const std::string& algoName, const std::string& path, const std::map<std::string, int>& nameMap,
                    std::deque<SvEdgeSignature>& queue, std::deque<std::string>& names)
{
    queue.clear();
    std::unique_ptr<FILE, FileCloser> in(std::fopen(path.c_str(), "r"));
    if (!in) throw InvalidArgument(algoName + ": can't open signature align file ");
    // One stored copy per read name; the views stay valid as the deque grows.
    std::unordered_set<std::string_view> seen;
    for (const std::string& n : names) seen.insert(n);
    LineReader lines(in.get());
    for (int lineNo = 0; lines.next(algoName + ": cannot read signature file " + path); ++lineNo) {
        SvEdgeSignature s;
        if (!parseSignature(nameMap, lines.line(), lines.size(), s, lineNo)) continue;
        auto it = seen.find(s.name);
        if (it == seen.end()) {
            names.emplace_back(s.name);
            it = seen.insert(names.back()).first;
        }
        // Moves the view from the line buffer, which the next read overwrites, to the stored copy.
        s.name = *it;
        queue.push_back(s);
    }
}
