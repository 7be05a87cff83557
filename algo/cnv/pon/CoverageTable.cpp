/*
 * Stores a count matrix as a tab-separated table, reads such a table back into a matrix, and tests
 * whether a matrix covers a given list of targets. The reader collects samples from the header and
 * then one target and one row of values per data line, keeping both vectors in step so that index
 * i means the same target in each. Malformed input is not skipped: it raises a RuntimeError that
 * gives the path and, for a bad line, its number. The caller states whether starts are 1-based and
 * what kind of values to expect, since the table itself records neither.
 */
#include "algo/cnv/pon/CoverageTable.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "algo/cnv/pon/DebugLevel.h"
#include "algo/cnv/pon/TextOutput.h"
#include "base/Error.h"

// The buffer must hold at least 64 bytes. The returned length excludes the terminator, and
// writeCoverageTable uses it to write exactly the digits.
int formatCoverageValue(double value, char* buf)
{
    // "%g" would round a count of seven or more digits to six significant
    // ones, so a table read back would no longer hold the counts.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return std::snprintf(buf, 64, "%.0f", value);
    // Fractions keep six significant digits, so 0.123456789 is written as 0.123457 and does not
    // read back exactly. NaN and infinities also end up here.
    return std::snprintf(buf, 64, "%g", value);
}

void writeCoverageTable(const TargetWeightMatrix& matrix, const std::string& path)
{
    CnvTextOutput out(path);
    FILE* f = out.stream();
    // The reader skips the two ## lines and recognises the header by its first field, "contig", so
    // that word has to stay first.
    std::fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", f);
    for (const std::string& s : matrix.sampleNames) std::fprintf(f, "\t%s", s.c_str());
    std::fputc('\n', f);
    char value[64];
    for (int32_t i = 0; i < matrix.nRows; ++i) {
        const Target& t = *matrix.targets[size_t(i)];
        // Start is written as it is held, without a shift to 1-based, so reading the table back
        // needs oneBasedStarts to be false.
        std::fprintf(f, "%s\t%d\t%d\t%s\t", t.contig.c_str(), t.start, int32_t(t.stop), t.name.c_str());
        const std::vector<double>& row = matrix.rows[size_t(i)];
        for (int32_t j = 0; j < matrix.nCols; ++j) {
            if (j) std::fputc('\t', f);
            std::fwrite(value, 1, size_t(formatCoverageValue(row[size_t(j)], value)), f);
        }
        std::fputc('\n', f);
    }
    out.close();
}

namespace {

// Whole lines of any length, freed however the reading ends.
struct LineBuffer {
    // getline allocates and enlarges this buffer itself, so it must be null or come from malloc,
    // and be released with free.
    char* buf = nullptr;
    size_t cap = 0;
    LineBuffer() = default;
    // A copy would hold the same pointer and free it a second time.
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { std::free(buf); }
};

void trim(std::string& s)
{
    const char* ws = " \t\r\n\f\v";
    const size_t last = s.find_last_not_of(ws);
    if (last == std::string::npos) {
        s.clear();
        return;
    }
    s.erase(last + 1);
    s.erase(0, s.find_first_not_of(ws));
}

// Adjacent tabs produce an empty field, so columns keep their positions: "a", two tabs and "b"
// give three fields. An empty line gives one empty field, which is why the reader can look at
// fields[0] without a size check.
std::vector<std::string> splitAtTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return fields;
        from = tab + 1;
    }
}

[[noreturn]] void badField(const std::string& path, size_t line, const char* what, const std::string& text,
                           const char* reason = nullptr)
{
    throw RuntimeError(path + ": line " + std::to_string(line) + ": invalid " + what + " \"" + text + "\"" +
                       (reason ? std::string(": ") + reason : std::string()));
}

// A position: the whole field, decimal, 0x hexadecimal or 0 octal.
int64_t readPosition(const std::string& text, const std::string& path, size_t line, const char* what)
{
    const char* s = text.c_str();
    char* end = nullptr;
    // strtoll does not reset errno on success, so a leftover ERANGE would make a good number look
    // like an overflow.
    errno = 0;
    const long long v = std::strtoll(s, &end, 0);
    // Refuses an empty field, trailing characters as in "12.5", and numbers beyond INT32_MAX,
    // which would not survive the narrowing to 32 bits in the caller.
    if (end == s || *end != '\0' || errno == ERANGE || v < 0 || v > INT32_MAX) badField(path, line, what, text);
    return v;
}

double readValue(const std::string& text, const std::string& path, size_t line, CoverageValues values)
{
    const char* s = text.c_str();
    char* end = nullptr;
    // strtod also accepts "nan" and "inf" and turns an overflow such as 1e999 into infinity, so a
    // complete parse does not mean a usable number. The checks below depend on what the caller
    // expects.
    const double v = std::strtod(s, &end);
    if (end == s || *end != '\0') badField(path, line, "value", text);
    // A negative count would give its target a log ratio far below any
    // real loss.
    if (values == CoverageValues::kReadCounts && !(v >= 0 && std::isfinite(v)))
        badField(path, line, "read count", text, "not a finite number >= 0");
    // One nan or inf ratio would carry into the mean of its whole segment.
    if (values == CoverageValues::kLogRatios && !std::isfinite(v))
        badField(path, line, "log ratio", text, "not a finite number");
    return v;
}

} // namespace

std::unique_ptr<TargetWeightMatrix> readCoverageTable(const std::string& path, bool oneBasedStarts,
                                                      CoverageValues values)
{
    std::vector<std::string> samples;
    std::vector<TargetPtr> targets;
    std::vector<std::vector<double>> rows;
    bool haveHeader = false;
    // A name stands for one row; two rows of one name would share its counts.
    std::unordered_map<std::string, size_t> nameLine;

    // A file that cannot be opened reads as empty.
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    // Saved at once because later library calls may overwrite errno; it is needed only after
    // parsing, for the message about an empty result.
    const int openError = f ? 0 : errno;
    if (f) {
        std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
        LineBuffer lb;
        std::string line;
        size_t lineNo = 0;
        for (ssize_t n; (n = getline(&lb.buf, &lb.cap, f)) >= 0;) {
            const char* buf = lb.buf;
            ++lineNo;
            if (n > 0 && buf[0] == '#') continue;
            line.assign(buf, size_t(n));
            // Trailing tabs go along with the line ending, so a row whose last value is empty
            // comes out a field short and is refused below.
            trim(line);
            std::vector<std::string> fields = splitAtTabs(line);
            if (fields[0] == "contig") {
                if (fields.size() < 5)
                    throw RuntimeError("Incomplete header in the input file. " + path + ": line " +
                                       std::to_string(lineNo) + ": " + std::to_string(fields.size()) +
                                       " columns; contig, start, stop and name are followed by a sample's.");
                // This program writes one header; a second one would leave the
                // rows read so far shorter than the rest.
                if (haveHeader)
                    throw RuntimeError(path + ": line " + std::to_string(lineNo) +
                                       ": a second column header; a coverage table has one.");
                haveHeader = true;
                samples.assign(fields.begin() + 4, fields.end());
                continue;
            }
            if (!haveHeader)
                throw RuntimeError("Ill-constructed input data file. " + path + ": line " + std::to_string(lineNo) +
                                   ": a data line before the column header.");
            // Blank lines are tolerated only after the header; before it, the test above refuses
            // them too.
            if (line.empty()) continue;
            // Only missing fields are an error. With two samples a row needs six fields; a seventh
            // would be ignored.
            if (fields.size() < 4 + samples.size())
                throw RuntimeError(path + ": line " + std::to_string(lineNo) + ": " + std::to_string(fields.size()) +
                                   " fields where the column header has " + std::to_string(4 + samples.size()) +
                                   "; a row cut short.");
            auto t = std::make_shared<Target>();
            t->contig = fields[0];
            int64_t start = readPosition(fields[1], path, lineNo, "start");
            // Stop needs no shift: 1-based inclusive 101 to 200 and 0-based half-open 100 to 200
            // are the same 100 bases.
            if (oneBasedStarts) --start;
            t->start = int32_t(start);
            t->stop = uint32_t(readPosition(fields[2], path, lineNo, "stop"));
            t->name = fields[3];
            if (const auto [it, added] = nameLine.emplace(t->name, lineNo); !added)
                throw RuntimeError(path + ": line " + std::to_string(lineNo) + ": Target name " + t->name +
                                   " is not unique. Line " + std::to_string(it->second) + " names it too.");
            std::vector<double> row(samples.size());
            for (size_t j = 0; j < samples.size(); ++j) row[j] = readValue(fields[4 + j], path, lineNo, values);
            targets.push_back(std::move(t));
            rows.push_back(std::move(row));
        }
        // getline returns -1 both at the end of the file and on a read error, so without this test
        // a partly read table would pass as complete.
        if (std::ferror(f)) throw RuntimeError(format_message("%s: Failed to load file %s: %s\n", "CNV", path.c_str(), std::strerror(errno)));
    }
    // Reached with no rows by an unopened file, an empty one and one holding just a header;
    // openError picks the wording.
    if (rows.empty())
        throw RuntimeError("Incorrect input target weights file. " + path + ": " +
                           (openError ? std::string("cannot be opened, ") + std::strerror(openError)
                                      : std::string("no data line.")));
    // std::move is only a cast at this point. The rows are taken inside make_unique, after the
    // sizes have been read as arguments.
    auto m = std::make_unique<TargetWeightMatrix>(int32_t(rows.size()), int32_t(samples.size()), std::move(rows));
    m->targets = std::move(targets);
    m->sampleNames = std::move(samples);
    m->fromCoverageFile = true;
    return m;
}

// Matches by name and ignores order, so true does not mean that row i is list entry i. Equal
// lengths plus a hit for each entry prove the same set only while names are unique on both sides;
// readCoverageTable ensures that for the matrix.
bool matchTargetList(const TargetWeightMatrix& matrix, const std::vector<TargetPtr>& list)
{
    if (list.size() != size_t(matrix.nRows)) {
        if (debugLevel) std::fprintf(stderr, "Number of rows do not match: %zu vs. %zu.\n", list.size(), size_t(matrix.nRows));
        return false;
    }
    std::map<std::string, const Target*> byName;
    for (const TargetPtr& t : matrix.targets) byName.emplace(t->name, t.get());
    for (const TargetPtr& t : list) {
        const auto it = byName.find(t->name);
        if (it == byName.end()) return false;
        const Target& m = *it->second;
        // Coordinates must agree exactly, so a table read with the wrong start convention fails
        // here by one base.
        if (m.contig != t->contig || m.start != t->start || m.stop != t->stop) return false;
    }
    return true;
}
