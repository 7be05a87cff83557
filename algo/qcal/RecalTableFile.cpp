/*
 * Writes recalibration count tables to disk as text and reads that text back into maps, from which
 * count tables can be filled again. On the writing side, writeRecalTable opens the output, hands
 * the stream to writeText or writeRecalPartial, and commits after a successful close. writeText
 * goes through the cells several times, because the first traversal yields the reported qualities,
 * the quantization histogram and the row counts that the later tables print. On the loading side,
 * loadRecalTable runs parse, which picks a row parser by the table's position. The argument table
 * has to come first, since its limits decide which later rows are accepted. loadedIntoTables then
 * adds the parsed counts into cells laid out by the same arguments.
 */
#include "algo/qcal/RecalTableFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/qcal/RecalPartial.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "base/StringUtil.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/OutputStream.h"

namespace {

constexpr const char* kHeader = "#:PELORATH_QCAL_TABLE";
// The position in this array is the table's position in the file: parse checks name and column
// count by index and picks the row parser by the same index. writeText spells out its own
// headings, so a renamed table or an added column has to be changed in both places.
constexpr const char* kTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
constexpr int kTableColumns[5] = {2, 3, 6, 6, 8};

// Qualities outside the lookup table, including negative ones, fall back to the phred formula
// instead of indexing past the table. BI and BD keys below 33 do give negative qualities here: key
// 30 becomes -3, and 10^0.3 is about 2.0.
double errorProbability(int q)
{
    if (q >= 0 && q < kQualToErrorProbSize) return qualToErrorProb<double>()[q];
    return std::pow(10.0, -q / 10.0);
}

// Quality printed for a quality cell: the key, less 33 for BI/BD keys.
int qualityOfKey(int event, int key) { return event == kQCalMismatch ? key : key - 33; }

// The IDs a table entry is written under: those sharing its key, or the key.
struct Names {
    const std::vector<std::string>* ids = nullptr;
    const std::string* key = nullptr;
    size_t size() const { return ids ? ids->size() : 1; }
    // Without an ID list the size is 1 and the index is ignored, so callers can loop the same way
    // in both cases.
    const std::string& operator[](size_t i) const { return ids ? (*ids)[i] : *key; }
};

// The ID list is used only when it exists and is not empty; otherwise the entry's own key is the
// single name. An entry with three IDs therefore has its rows written three times with the same
// counts.
Names namesOf(const RecalTables& t, size_t entry)
{
    Names n;
    n.key = &t.entries[entry].key;
    auto it = t.keyIds.find(*n.key);
    if (it != t.keyIds.end() && !it->second.empty()) n.ids = &it->second;
    return n;
}

// Remembers a failed print so that the long run of writes needs one check at the end. Errors that
// first show when the buffer is flushed at close are left to writeRecalTable.
class TableWriter {
public:
    explicit TableWriter(FILE* f) : f_(f) {}
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        if (std::vfprintf(f_, fmt, ap) < 0) failed_ = true;
        va_end(ap);
    }
    bool failed() const { return failed_ || std::ferror(f_); }

private:
    FILE* f_;
    bool failed_ = false;
};

std::string contextText(int code, int k)
{
    std::string s(size_t(k), 'A');
    // The first letter sits in the lowest two bits. With k = 2, code 6 (binary 0110) gives letter
    // 2 and then letter 1. loadedIntoTables packs letters in the same order, and the two must stay
    // in step.
    for (int i = 0; i < k; ++i) s[size_t(i)] = kQCalContextLetters[(code >> (2 * i)) & 3];
    return s;
}

void writeText(RecalTables& t, FILE* f)
{
    TableWriter w(f);
    const RecalArgs& a = t.args;
    const int N = a.maximumQuality;
    // An empty string is written as "null", which parseArgumentRow skips, so the loaded argument
    // keeps its default. The result may point into the string passed in, so that string has to
    // outlive the print.
    auto text = [](const std::string& s) { return s.empty() ? "null" : s.c_str(); };
    w.print("%s.V1:5\n", kHeader);
    // The 2 and the 17 are the column and row counts the loader relies on. Adding or removing an
    // argument line below means changing the 17, or parse loses its place.
    w.print("%s:2:17;\n%s:Arguments:Recalibration argument collection values used in this run\nArgument\tValue\n",
            kHeader, kHeader);
    w.print("binary_tag_name\t%s\n", text(a.binary_tag_name));
    w.print("covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n");
    w.print("default_platform\t%s\n", text(a.default_platform));
    // The cast to a signed byte prints a stored 255 as -1. The loader's matching casts turn -1
    // back into 255.
    w.print("deletions_default_quality\t%d\n", int(int8_t(a.deletions_default_quality)));
    w.print("force_platform\t%s\n", text(a.force_platform));
    w.print("indels_context_size\t%d\n", a.indels_context_size);
    w.print("insertions_default_quality\t%d\n", int(int8_t(a.insertions_default_quality)));
    w.print("low_quality_tail\t%d\n", int(int8_t(a.low_quality_tail)));
    w.print("maximum_cycle_value\t%d\n", a.maximum_cycle_value);
    w.print("mismatches_context_size\t%d\n", a.mismatches_context_size);
    w.print("mismatches_default_quality\t%d\n", int(a.mismatches_default_quality));
    w.print("no_standard_covs\t%s\n", a.no_standard_covs ? "true" : "false");
    w.print("quantizing_levels\t%d\n", a.quantizing_levels);
    w.print("recalibration_report\tnull\n");
    w.print("run_without_dbsnp\t%s\n", a.run_without_dbsnp ? "true" : "false");
    w.print("solid_nocall_strategy\tTHROW_EXCEPTION\n");
    // The second line feed makes the blank line that parse reads after each table's rows.
    w.print("solid_recal_mode\tSET_Q_ZERO\n\n");

    // Reported qualities per entry and event, empirical qualities of the
    // quality cells and the histogram the quantization works on.
    const size_t nEntries = t.entries.size();
    std::vector<double> reported(nEntries * 3, 0.0);
    std::vector<int64_t> histogram(size_t(N) + 1, 0);
    // Entries may outnumber cell arrays, and an array may be null. The later traversals repeat
    // both checks so that they visit the same entries as this one.
    for (size_t r = 0; r < nEntries && r < t.cells.size(); ++r) {
        QCalDataUnit* cells = t.cells[r].get();
        if (!cells) continue;
        for (int e = 0; e < 3; ++e) {
            QCalDataUnit* block = cells + t.blockOffset(e);
            double weighted = 0, total = 0;
            for (int key = 0; key < kQCalQualityCells; ++key) {
                // A non-const reference on purpose: RecalTable1 prints this cell's
                // empiricalQuality without calling the estimate again, so it depends on this loop
                // having run first.
                QCalDataUnit& c = block[RecalTables::qualityCell(key)];
                if (c.observations <= 0) continue;
                const int q = qualityOfKey(e, key);
                // Reported quality is averaged as error probability, not as phred score. With 100
                // observations at 20 and 100 at 30, the weighted sum is 1 + 0.1 = 1.1, and 1.1 /
                // 200 = 0.0055 gives about 22.6 rather than 25.
                weighted += double(c.observations) * errorProbability(q);
                total += double(c.observations);
                const double emp = estimateEmpiricalQuality(c, N, q);
                // Rounds to the nearest whole quality, halves away from zero, so 24.5 counts in
                // bin 25. Estimates whose bin falls outside 0..N are left out of the histogram.
                const long bin = std::lround(emp);
                if (bin >= 0 && bin <= N) histogram[size_t(bin)] += c.observations;
            }
            // With no observations the division would be 0 / 0, so the slot is set to 0.
            reported[r * 3 + size_t(e)] = total > 0 ? -10.0 * std::log10(weighted / total) : 0.0;
        }
    }
    QuantizationMap qmap;
    // Has to follow the whole traversal, since the map is chosen from the summed histogram of all
    // entries and events.
    quantizeAdaptive(histogram, a.quantizing_levels, N, t.minimumCountedQuality, qmap);
    w.print("%s:3:%d\n%s:Quantized:Quality quantization map\nQualityScore\tCount\tQuantizedScore\n", kHeader, N + 1,
            kHeader);
    for (int q = 0; q <= N; ++q)
        w.print("%d\t%lld\t%d\n", q, (long long)qmap.counts[size_t(q)], int(qmap.quantized[size_t(q)]));
    w.print("\n");

    // Row counts first, by the same traversal as the rows.
    int64_t r2 = 0, r3 = 0, r4 = 0;
    for (size_t r = 0; r < nEntries && r < t.cells.size(); ++r) {
        const QCalDataUnit* cells = t.cells[r].get();
        if (!cells) continue;
        const int64_t names = int64_t(namesOf(t, r).size());
        for (int e = 0; e < 3; ++e) {
            const QCalDataUnit* block = cells + t.blockOffset(e);
            // Cell 0 of an event's block holds the totals of the read group, which become the rows
            // of RecalTable0.
            if (block[0].observations > 0) r2 += names;
            for (int key = 0; key < kQCalQualityCells; ++key) {
                if (block[RecalTables::qualityCell(key)].observations > 0) r3 += names;
                // Two bits per base: a context size of 2 gives 16 contexts, a size of 3 gives 64.
                // Context and cycle rows share one count because both go into RecalTable2.
                const int W = 1 << (2 * t.contextSize(e));
                for (int c = 0; c < W; ++c)
                    if (block[t.contextCell(e, key, c)].observations > 0) r4 += names;
                for (int v = t.smallestCycle(); v <= t.largestCycle(); ++v)
                    if (block[t.cycleCell(e, key, v - t.smallestCycle())].observations > 0) r4 += names;
            }
        }
    }
    // Errors are stored as scaled integers; dividing by the scale gives back the fractional count
    // that is printed with two decimals.
    auto errorsOf = [](const QCalDataUnit& c) { return double(c.errors) / kQCalErrorScale; };

    w.print("%s:6:%lld\n%s:RecalTable0:\nReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n",
            kHeader, (long long)r2, kHeader);
    for (size_t r = 0; r < nEntries && r < t.cells.size(); ++r) {
        QCalDataUnit* cells = t.cells[r].get();
        if (!cells) continue;
        const Names names = namesOf(t, r);
        for (int e = 0; e < 3; ++e) {
            QCalDataUnit& c = cells[t.blockOffset(e)];
            if (c.observations <= 0) continue;
            // The read group has no single quality key, so the averaged reported quality from the
            // first traversal takes its place in the estimate.
            const double rep = reported[r * 3 + size_t(e)];
            const double emp = estimateEmpiricalQuality(c, N, rep);
            for (size_t i = 0; i < names.size(); ++i)
                w.print("%s\t%c\t%.4f\t%.4f\t%lld\t%.2f\n", names[i].c_str(), kQCalEventLetters[e], emp, rep,
                        (long long)c.observations, errorsOf(c));
        }
    }
    w.print("\n");

    w.print("%s:6:%lld\n%s:RecalTable1:\nReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n",
            kHeader, (long long)r3, kHeader);
    for (size_t r = 0; r < nEntries && r < t.cells.size(); ++r) {
        QCalDataUnit* cells = t.cells[r].get();
        if (!cells) continue;
        const Names names = namesOf(t, r);
        for (int e = 0; e < 3; ++e) {
            const QCalDataUnit* block = cells + t.blockOffset(e);
            for (int key = 0; key < kQCalQualityCells; ++key) {
                // Const here, unlike in the other two tables: the empirical quality is read from
                // the cell as the first traversal left it.
                const QCalDataUnit& c = block[RecalTables::qualityCell(key)];
                if (c.observations <= 0) continue;
                for (size_t i = 0; i < names.size(); ++i)
                    w.print("%s\t%d\t%c\t%.2f\t%lld\t%.2f\n", names[i].c_str(), qualityOfKey(e, key),
                            kQCalEventLetters[e], c.empiricalQuality, (long long)c.observations, errorsOf(c));
            }
        }
    }
    w.print("\n");

    w.print("%s:8:%lld\n%s:RecalTable2:\nReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\t"
            "EmpiricalQuality\tObservations\tErrors\n",
            kHeader, (long long)r4, kHeader);
    // Two passes over all entries put the Context rows of the whole table before its Cycle rows.
    // Both passes add up to the single count in the heading.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t r = 0; r < nEntries && r < t.cells.size(); ++r) {
            QCalDataUnit* cells = t.cells[r].get();
            if (!cells) continue;
            const Names names = namesOf(t, r);
            for (int e = 0; e < 3; ++e) {
                QCalDataUnit* block = cells + t.blockOffset(e);
                const int k = t.contextSize(e);
                for (int key = 0; key < kQCalQualityCells; ++key) {
                    const int q = qualityOfKey(e, key);
                    // Prints one cell under each name of the entry. The estimate is made once per
                    // cell, outside the loop over the names, which differ only in the first
                    // column.
                    auto row = [&](QCalDataUnit& c, const char* value, const char* name) {
                        if (c.observations <= 0) return;
                        const double emp = estimateEmpiricalQuality(c, N, q);
                        for (size_t i = 0; i < names.size(); ++i)
                            w.print("%s\t%d\t%s\t%s\t%c\t%.2f\t%lld\t%.2f\n", names[i].c_str(), q, value, name,
                                    kQCalEventLetters[e], emp, (long long)c.observations, errorsOf(c));
                    };
                    if (pass == 0) {
                        const int W = 1 << (2 * k);
                        for (int code = 0; code < W; ++code) {
                            QCalDataUnit& c = block[t.contextCell(e, key, code)];
                            if (c.observations > 0) row(c, contextText(code, k).c_str(), "Context");
                        }
                    } else {
                        for (int v = t.smallestCycle(); v <= t.largestCycle(); ++v) {
                            // Cycles can be negative, so the slot is the distance from the
                            // smallest cycle: if that is -500, cycle 3 sits in slot 503.
                            QCalDataUnit& c = block[t.cycleCell(e, key, v - t.smallestCycle())];
                            if (c.observations <= 0) continue;
                            char value[16];
                            std::snprintf(value, sizeof value, "%d", v);
                            row(c, value, "Cycle");
                        }
                    }
                }
            }
        }
    }
    w.print("\n");
    // No path is known here, so the message leaves it blank; writeRecalTable catches this
    // exception and throws one that names the file.
    if (w.failed()) throw RuntimeError(format_message("Failed to write to file %s: %s\n", "", std::strerror(EIO)));
}

} // namespace

void writeRecalTable(RecalTables& table, const std::string& path, bool partial)
{
    if (path.empty()) return;
    // A diagnostic switched on by the environment variable. It scans the cells of every read group
    // for the largest error count and reports how many bits its whole part needs.
    if (std::getenv("QualCal_print_max_error")) {
        double largest = 0;
        for (const auto& cells : table.cells) {
            if (!cells) continue;
            for (int64_t i = 0; i < table.cellsPerReadGroup(); ++i)
                largest = std::max(largest, double(cells[i].errors) / kQCalErrorScale);
        }
        const uint64_t v = uint64_t(largest);
        // Counts the bits up to the highest one set: 5 (binary 101) gives 3, and 0 gives 0. The
        // bound of 64 comes first because shifting a 64-bit value by 64 is undefined.
        int bits = 0;
        while (bits < 64 && (v >> bits)) ++bits;
        std::fprintf(stderr, "maxError = %ld, %d bits\n", long(v), bits);
    }
    AtomicOutput out;
    int err = 0;
    FILE* f = openOutputStream(out, path, "w", err);
    if (!f) {
        throw InvalidArgument(format_message("Failed to open file %s: %s\n", path.c_str(), std::strerror(err)));
    }
    static constexpr size_t kBuffer = 1 << 16;
    // The buffer has to be set before the first write to the stream; the null pointer lets the C
    // library allocate it.
    std::setvbuf(f, nullptr, _IOFBF, kBuffer);
    // Both handlers close the stream and leave by an exception, so commit is not reached after a
    // failed write. A RuntimeError is replaced by one carrying the path, while other exceptions
    // pass through unchanged.
    try {
        if (partial) {
            if (!writeRecalPartial(table, f)) throw RuntimeError("short write");
        } else {
            writeText(table, f);
        }
    } catch (const RuntimeError&) {
        std::fclose(f);
        throw RuntimeError(format_message("Failed to write to file %s: %s\n", path.c_str(), std::strerror(EIO)));
    } catch (...) {
        std::fclose(f);
        throw;
    }
    // A failed close (a full disk met by the last flush) leaves a truncated
    // table: report it rather than keep it.
    errno = 0;
    if (std::fclose(f) != 0) {
        // errno was cleared just before the close, so a zero here means that fclose gave no
        // reason, and EIO is reported instead.
        const int err = errno ? errno : EIO;
        throw RuntimeError(format_message("Failed to write to file %s: %s\n", path.c_str(), std::strerror(err)));
    }
    // Must stay after the successful close, since buffered data may reach the file only during
    // fclose.
    out.commit();
}

// ---------------------------------------------------------------------------
// Loading

namespace {

struct HandleCloser {
    void operator()(IOHandle* h) const
    {
        if (h) {
            (void)h->close();
            delete h;
        }
    }
};

// One line without its line feed; false at the end of the input.
bool readRecalLine(IOHandle* h, char* buf)
{
    const int64_t n = h->read_until(buf, 4095, '\n');
    if (n < 1) return false;
    // A read that reaches the limit may have stopped in the middle of a line. Going on would take
    // the remainder for the next row, so this throws instead of returning false.
    if (n >= 4095) throw RuntimeError(format_message("Recal table line is too long\n"));
    size_t len = size_t(n);
    if (buf[len - 1] == '\n') --len;
    buf[len] = 0;
    return true;
}

bool parseMutation(const char* text, ReadQualCal::MUTATION& e)
{
    if (!std::strcmp(text, "M"))
        e = ReadQualCal::M;
    else if (!std::strcmp(text, "I"))
        e = ReadQualCal::I;
    else if (!std::strcmp(text, "D"))
        e = ReadQualCal::D;
    else {
        std::fprintf(stderr, "Error: invalid operation %s\n", text);
        return false;
    }
    return true;
}

// Cuts a row at its tabs, keeping an unchanged copy for messages.
struct Row {
    // As large as parse's line buffer, so the copy is not cut short.
    char original[4096];
    std::vector<char*> f;
    explicit Row(char* line)
    {
        std::snprintf(original, sizeof original, "%s", line);
        // The copy above has to come first, because the cut changes the line. The fields point
        // into the caller's buffer and are valid only until the next line is read into it.
        splitInPlace(line, "\t", f);
    }
    bool expect(size_t n)
    {
        if (f.size() == n) return true;
        std::fprintf(stderr, "Error: there should be %zu tokens in this line: %s\n", n, original);
        return false;
    }
};

bool wrongFormat(const char* line)
{
    std::fprintf(stderr, "Error: wrong format for quality table in this line: %s\n", line);
    return false;
}

// Observations and errors of a row as a cell; false for values no count
// can have (negative, not a number, beyond the fixed-point range).
bool makeUnit(double reported, const char* obsText, const char* errText, QCalDataUnit& u)
{
    const long long obs = std::atoll(obsText);
    const double errs = std::atof(errText);
    // The negated comparison also rejects NaN, which compares false with everything. The bound
    // lies just below 2^63 (about 9.22e18), so the conversion to an integer below stays in range.
    if (obs < 0 || !(errs >= 0) || errs * kQCalErrorScale >= 9.2e18) return false;
    u.reportedQuality = reported;
    // The empirical quality column of the file is not read; the cell starts with -1 instead.
    u.empiricalQuality = -1.0;
    u.observations = obs;
    u.errors = uint64_t(std::nearbyint(errs * kQCalErrorScale));
    return true;
}

} // namespace

ReadQualCal::ReadQualCal(const std::string& p, bool plot) : path(p), plotOnly(plot)
{
    readGroupTable.max_load_factor(1.0);
    qualityTable.max_load_factor(1.0);
    contextTable.max_load_factor(1.0);
    cycleTable.max_load_factor(1.0);
    qualityRanges.max_load_factor(1.0);
}

void ReadQualCal::setStaticLevels(const std::vector<int>& levels)
{
    staticLevels = levels;
    // Set for an empty list as well, so that levels given but empty can be told apart from levels
    // not given.
    hasStaticLevels = true;
    if (levels.empty()) std::fprintf(stderr, "Warning: the static quantization level is 0!\n");
}

void ReadQualCal::loadRecalTable(bool deferred)
{
    deferBuild = deferred;
    if (!parse()) throw InvalidArgument("Error: QualCal failed to load table file " + path);
    if (!plotOnly) {
        readGroupIndex.clear();
        int i = 0;
        // Indexes follow the first appearance in RecalTable0, so the first read group there
        // becomes 0. A plot-only load skips this and keeps just the parsed rows.
        for (const std::string& name : readGroupOrder) readGroupIndex[name] = i++;
        if (deferred)
            buildPending = true;
        else
            buildApplyTables();
    }
}

bool ReadQualCal::parse()
{
    std::unique_ptr<IOHandle, HandleCloser> h(openIOHandle(path.c_str(), "r"));
    if (!h) {
        const int err = errno;
        std::fprintf(stderr, "%s", format_message("Failed to open file %s: %s\n", path.c_str(), std::strerror(err)));
        return false;
    }
    char buf[4096];
    std::vector<std::string> fields;
    auto readFailure = [&] {
        std::fprintf(stderr, "Error: failed to read table file %s\n", path.c_str());
        return false;
    };
    if (!readRecalLine(h.get(), buf)) return readFailure();
    split(buf, ":", fields);
    if (fields.size() < 3) {
        std::fprintf(stderr, "Error: wrong format for quality table\n");
        return false;
    }
    // Splitting at colons leaves "#" as field 0 and the marker as field 1, so the number of tables
    // is field 2.
    const int T = std::atoi(fields[2].c_str());
    for (int i = 0; i < T; ++i) {
        if (!readRecalLine(h.get(), buf)) return readFailure();
        fields.clear();
        split(buf, ":", fields);
        if (fields.size() < 4) {
            std::fprintf(stderr, "Error: wrong format for quality table\n");
            return false;
        }
        const int columns = std::atoi(fields[2].c_str());
        // The argument table's heading ends in "17;", and atoi stops at the semicolon, giving 17.
        const int rows = std::atoi(fields[3].c_str());
        if (!readRecalLine(h.get(), buf)) return readFailure();
        fields.clear();
        split(buf, ":", fields);
        if (fields.size() < 3) {
            std::fprintf(stderr, "Error: wrong format for quality table\n");
            return false;
        }
        const std::string name = fields[2];
        // The order is fixed because the position selects the row parser, and because later rows
        // are checked against arguments read from the first table.
        if (i < 5 && name != kTableNames[i]) {
            std::fprintf(stderr, "Error: expecting %d-th table %s but got %s\n", i, kTableNames[i], name.c_str());
            return false;
        }
        // Steps over the line of column titles, whose text is not checked.
        if (!readRecalLine(h.get(), buf)) return readFailure();
        if (i >= 5) {
            std::fprintf(stderr, "Error: unsupported table %s\n", name.c_str());
            return false;
        }
        if (columns != kTableColumns[i]) {
            std::fprintf(stderr, "Error: there should be %d columns but got %d in this table: %s\n", kTableColumns[i],
                         columns, name.c_str());
            return false;
        }
        if (i == 1) {
            // The map covers qualities 0..N whatever the file declares; a
            // negative or huge row count must not size anything.
            if (rows < 0 || rows > 256) return wrongFormat(name.c_str());
            quantization.resize(rows);
        }
        for (int r = 0; r < rows; ++r) {
            if (!readRecalLine(h.get(), buf)) {
                std::fprintf(stderr, "Error: table file terminates prematurely: %s\n", path.c_str());
                return false;
            }
            bool ok = false;
            switch (i) {
            case 0: ok = parseArgumentRow(buf); break;
            case 1: ok = parseQuantizationRow(buf); break;
            case 2: ok = parseReadGroupRow(buf); break;
            case 3: ok = parseQualityRow(buf); break;
            default: ok = parseCovariateRow(buf); break;
            }
            if (!ok) return false;
        }
        // Consumes the blank line after the rows. It is required after the last table too, so a
        // file cut off just before it is refused.
        if (!readRecalLine(h.get(), buf)) return readFailure();
    }
    return true;
}

bool ReadQualCal::parseArgumentRow(char* line)
{
    Row row(line);
    if (!row.expect(2)) return false;
    const char* name = row.f[0];
    const char* value = row.f[1];
    // Leaves the default in place, whichever argument the row names.
    if (!std::strcmp(value, "null")) return true;
    // Refuses the file instead of clamping the value. Text that is not a number becomes 0, which
    // is below each lower bound used here. The upper context size of 13 already means 4^13 =
    // 67,108,864 contexts.
    auto boundedInt = [&](int32_t& target, int low, int high) {
        const int v = std::atoi(value);
        if (v < low || v > high) {
            std::fprintf(stderr, "Error: %s %s is outside %d..%d in this line: %s\n", name, value, low, high,
                         row.original);
            return false;
        }
        target = v;
        return true;
    };
    // Names without a branch in this chain, such as solid_recal_mode, are accepted and ignored.
    if (!std::strcmp(name, "binary_tag_name"))
        args.binary_tag_name = value;
    else if (!std::strcmp(name, "default_platform"))
        args.default_platform = value;
    else if (!std::strcmp(name, "force_platform"))
        args.force_platform = value;
    else if (!std::strcmp(name, "covariate")) {
        args.covariates.clear();
        split(value, ",", args.covariates);
    } else if (!std::strcmp(name, "deletions_default_quality"))
        args.deletions_default_quality = uint8_t(int8_t(std::atoi(value)));
    else if (!std::strcmp(name, "insertions_default_quality"))
        args.insertions_default_quality = uint8_t(int8_t(std::atoi(value)));
    else if (!std::strcmp(name, "low_quality_tail"))
        args.low_quality_tail = uint8_t(int8_t(std::atoi(value)));
    else if (!std::strcmp(name, "mismatches_default_quality"))
        args.mismatches_default_quality = int8_t(std::atoi(value));
    // Context sizes and the cycle bound size the apply tables: keep them
    // where those stay addressable.
    else if (!std::strcmp(name, "indels_context_size"))
        return boundedInt(args.indels_context_size, 1, 13);
    else if (!std::strcmp(name, "mismatches_context_size"))
        return boundedInt(args.mismatches_context_size, 1, 13);
    else if (!std::strcmp(name, "maximum_cycle_value"))
        return boundedInt(args.maximum_cycle_value, 1, kQCalMaxCycleLimit);
    else if (!std::strcmp(name, "quantizing_levels"))
        return boundedInt(args.quantizing_levels, 1, kQCalMaxQuality + 1);
    else if (!std::strcmp(name, "no_standard_covs") || !std::strcmp(name, "run_without_dbsnp")) {
        bool& target = name[0] == 'n' ? args.no_standard_covs : args.run_without_dbsnp;
        if (!std::strcmp(value, "true"))
            target = true;
        else if (!std::strcmp(value, "false"))
            target = false;
        else
            return false;
    }
    return true;
}

bool ReadQualCal::parseQuantizationRow(char* line)
{
    Row row(line);
    if (!row.expect(3)) return false;
    const int q = std::atoi(row.f[0]);
    // A row outside the map is reported and dropped, but loading goes on; only a wrong number of
    // fields makes this method fail.
    if (q < 0) {
        std::fprintf(stderr, "Error: the quantization level %d is below 0 in this line: %s\n", q, row.original);
        return true;
    }
    if (q < quantization.length) {
        quantization.quantized[size_t(q)] = uint8_t(std::atoi(row.f[2]));
        quantization.counts[size_t(q)] = std::atol(row.f[1]);
    } else {
        std::fprintf(stderr, "Error: the quantization level %d exceeds the maximum %d in this line: %s\n", q,
                     quantization.length, row.original);
    }
    return true;
}

bool ReadQualCal::parseReadGroupRow(char* line)
{
    Row row(line);
    if (!row.expect(6)) return false;
    MUTATION e;
    if (!parseMutation(row.f[1], e)) return false;
    QCalDataUnit u;
    if (!makeUnit(std::atof(row.f[3]), row.f[4], row.f[5], u)) return wrongFormat(row.original);
    const std::string name = row.f[0];
    // Gives the read group an entry with the empty range {255, 0}, even if no quality row for it
    // follows.
    if (!qualityRanges.count(name)) qualityRanges[name] = {};
    // Must come before the assignment below, whose operator[] inserts the name; after it the name
    // would look known and never enter the order. A second row for the same group and event
    // replaces the first.
    if (!readGroupTable.count(name)) readGroupOrder.push_back(name);
    readGroupTable[name][e] = u;
    return true;
}

bool ReadQualCal::qualityKey(const char* text, MUTATION e, const char* line, int& key, bool& skip)
{
    skip = false;
    key = std::atoi(text) + (e == M ? 0 : 33);
    if (key < 0) return wrongFormat(line); // no byte key for it
    if (key > args.maximumQuality || key > 255) {
        std::fprintf(stderr, "Warning: skip this large score %s in this line: %s\n", text, line);
        skip = true;
    }
    return true;
}

bool ReadQualCal::rowCell(char* const* f, const char* line, size_t mutationAt, size_t countsAt, MUTATION& e,
                          int& key, bool& skip, QCalDataUnit& u)
{
    if (!parseMutation(f[mutationAt], e)) return false;
    if (!qualityKey(f[1], e, line, key, skip)) return false;
    // On a skipped row u stays unset and the quality range is not widened, so callers have to test
    // skip before using the cell.
    if (skip) return true;
    DimensionIndex& range = qualityRanges[f[0]][e];
    // From the empty range {255, 0}, a first key of 30 gives {30, 30}, and a later 12 gives {12,
    // 30}.
    range.low = std::min<uint8_t>(range.low, uint8_t(key));
    range.high = std::max<uint8_t>(range.high, uint8_t(key));
    if (!makeUnit(std::atoi(f[1]), f[countsAt], f[countsAt + 1], u)) return wrongFormat(line);
    return true;
}

bool ReadQualCal::parseQualityRow(char* line)
{
    Row row(line);
    if (!row.expect(6)) return false;
    MUTATION e;
    int key;
    bool skip;
    QCalDataUnit u;
    if (!rowCell(row.f.data(), row.original, 2, 4, e, key, skip, u)) return false;
    if (!skip) qualityTable[row.f[0]][e][uint8_t(key)] = u;
    return true;
}

bool ReadQualCal::parseCovariateRow(char* line)
{
    Row row(line);
    if (!row.expect(8)) return false;
    MUTATION e;
    int key;
    bool skip;
    QCalDataUnit u;
    if (!rowCell(row.f.data(), row.original, 4, 6, e, key, skip, u)) return false;
    if (skip) return true;
    const char* value = row.f[2];
    const char* covariate = row.f[3];
    if (!std::strcmp(covariate, "Cycle")) {
        const int v = std::atoi(value);
        // The bound comes from the argument table. A cycle beyond it is dropped with a warning and
        // does not widen the lowest and highest cycle seen.
        if (std::abs(v) > args.maximum_cycle_value) {
            std::fprintf(stderr, "Warning: skip this large cycle %d in this line: %s\n", v, row.original);
            return true;
        }
        lowestCycle = std::min(lowestCycle, v);
        highestCycle = std::max(highestCycle, v);
        cycleTable[row.f[0]][e][uint8_t(key)][value] = u;
    } else if (!std::strcmp(covariate, "Context")) {
        // A context of the wrong length fails the load, unlike a cycle out of range, because its
        // code would not fit the configured context size.
        const size_t want = size_t(e == M ? args.mismatches_context_size : args.indels_context_size);
        if (std::strlen(value) != want) {
            std::fprintf(stderr, "Error: length of context %s does not meet the requirement in this line: %s\n",
                         value, row.original);
            return false;
        }
        // Only A, C, G and T have a context code.
        for (const char* p = value; *p; ++p)
            if (!std::strchr(kQCalContextLetters, *p)) return wrongFormat(row.original);
        contextTable[row.f[0]][e][uint8_t(key)][value] = u;
    } else {
        cycleTable[row.f[0]][e][uint8_t(key)][value] = u;
    }
    return true;
}

void loadedIntoTables(const ReadQualCal& q, RecalTables& t)
{
    t.args = q.args;
    // Has to follow the copy of the arguments and precede any use of cells, since the block
    // offsets and context sizes used below depend on them.
    t.initDerived();
    // Adds counts instead of assigning them, so rows that land in the same cell are summed.
    // Qualities are not carried over; writeText works them out again from the counts.
    auto into = [](QCalDataUnit& c, const QCalDataUnit& u) {
        c.observations += u.observations;
        c.errors += u.errors;
    };
    for (const std::string& name : q.readGroupOrder) {
        const int index = t.getRGId(name.c_str(), nullptr, "ILLUMINA");
        QCalDataUnit* cells = t.cellArray(index);
        if (auto rg = q.readGroupTable.find(name); rg != q.readGroupTable.end())
            for (const auto& [e, u] : rg->second) into(cells[t.blockOffset(e)], u);
        if (auto qt = q.qualityTable.find(name); qt != q.qualityTable.end())
            for (const auto& [e, keys] : qt->second)
                for (const auto& [key, u] : keys)
                    if (key <= kQCalMaxQuality) into(cells[t.blockOffset(e) + RecalTables::qualityCell(key)], u);
        if (auto ct = q.contextTable.find(name); ct != q.contextTable.end())
            for (const auto& [e, keys] : ct->second)
                for (const auto& [key, values] : keys)
                    for (const auto& [text, u] : values) {
                        // Keys beyond the quality cells or a text of another length would address
                        // a cell belonging to something else, so they are passed over.
                        if (key > kQCalMaxQuality || int(text.size()) != t.contextSize(e)) continue;
                        int code = 0;
                        // The reverse of contextText: letters with codes 2 and 1 give 2 | (1 << 2)
                        // = 6.
                        for (size_t i = 0; i < text.size(); ++i)
                            code |= qcal::baseCode(uint8_t(text[i])) << (2 * i);
                        into(cells[t.blockOffset(e) + t.contextCell(e, key, code)], u);
                    }
        if (auto yt = q.cycleTable.find(name); yt != q.cycleTable.end())
            for (const auto& [e, keys] : yt->second)
                for (const auto& [key, values] : keys)
                    for (const auto& [text, u] : values) {
                        // The loaded table keeps cycles as text, so the number is parsed again and
                        // checked against the range before it becomes a slot.
                        const int v = std::atoi(text.c_str());
                        if (key > kQCalMaxQuality || v < t.smallestCycle() || v > t.largestCycle()) continue;
                        into(cells[t.blockOffset(e) + t.cycleCell(e, key, v - t.smallestCycle())], u);
                    }
    }
}
