/*
 * Merges a streamed small-variant VCF with an in-memory queue of SV records, and deletes call
 * files together with their indexes. mergeCallFiles reads and joins both headers, loads and sorts
 * the passing SV records, then walks the two sequences in step. parseMergeRecord takes just the
 * position, extent and FILTER from a line, and writeMergedRecord puts the same bytes back and
 * feeds the index. Masking compares a small variant with the SV intervals on either side of the
 * queue position. The small-variant file must already be in reference order, because it is read
 * once and not sorted here.
 */
#include "algo/onco/ostrel/MergeCalls.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "base/Error.h"
#include "base/Logger.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace ostrel {

namespace {

Logger logger("Ostrel");

// Whole lines of any length; every read is checked, so a failing disk or
// a damaged block is an error rather than a short file.
class LineReader {
public:
    LineReader(const std::string& name, const std::string& path) : name_(name), path_(path)
    {
        in_.reset(openIOHandleByContent(path.c_str()));
        // A failed open may leave errno at zero, and then the message falls back to the text for a
        // missing file.
        if (!in_)
            throw RuntimeError("Failed to open file " + path + ", " + std::strerror(errno ? errno : ENOENT));
    }

    IOHandle* handle() { return in_.get(); }
    const std::string& path() const { return path_; }
    int64_t lineNumber() const { return lineNo_; }

    // The next line with its end, false at the end of the file.
    bool next(std::string& line)
    {
        line.clear();
        char buf[65536];
        for (;;) {
            // A line longer than the buffer arrives in pieces: 70,000 bytes need more than one
            // pass, and the loop ends when a piece closes with a newline. A last line without a
            // newline ends on the zero return and is still handed out.
            const int64_t n = in_->read_until(buf, sizeof buf, '\n');
            if (n < 0) fail();
            if (n == 0) break;
            line.append(buf, static_cast<size_t>(n));
            if (buf[n - 1] == '\n') break;
        }
        // A zero return alone does not tell the end of the file from a failed read, so the
        // handle's error state is asked before the line is accepted.
        if (in_->error() != 0) fail();
        if (line.empty()) return false;
        ++lineNo_;
        return true;
    }

    void close()
    {
        // The handle is moved out first, so a second close finds nothing to do. That leaves in_
        // empty, which is why the failing handle is passed to fail explicitly.
        IOHandlePtr h = std::move(in_);
        if (h && h->close() != 0) fail(h.get());
    }

private:
    [[noreturn]] void fail(IOHandle* h = nullptr)
    {
        if (!h) h = in_.get();
        throw RuntimeError(name_ + ": " + h->errorText() + " (reading " + path_ + ")");
    }

    std::string name_, path_;
    IOHandlePtr in_;
    int64_t lineNo_ = 0;
};

// Uses a reader of its own and closes it again; mergeCallFiles later reopens the file from the
// start and skips the lines that begin with '#'.
void readHeader(const std::string& name, const std::string& path, VCFHeader& header)
{
    LineReader r(name, path);
    if (!header.read(r.handle()))
        throw RuntimeError(format_message("Failed to read file %s: %s", path.c_str(),
                                          r.handle()->error() ? r.handle()->errorText() : "no VCF header"));
    r.close();
}

// Column i of a tab-separated line (no line end), empty when missing.
std::string_view column(std::string_view line, int i, bool& present)
{
    // Steps over i tabs, then cuts at the next one. For column 1 of "chr1\t100\t." the first tab
    // is at 4, so from becomes 5, the next tab is at 8, and the result is the three characters
    // "100".
    size_t from = 0;
    for (int c = 0; c < i; ++c) {
        const size_t tab = line.find('\t', from);
        if (tab == std::string_view::npos) {
            present = false;
            return {};
        }
        from = tab + 1;
    }
    present = true;
    const size_t tab = line.find('\t', from);
    return line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from);
}

bool parseInt64(std::string_view text, int64_t& out)
{
    // strtoll turns an empty text into 0 without an error, so it has to be refused here. Trailing
    // characters and overflow are caught after the conversion.
    if (text.empty()) return false;
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

// The integer a text begins with (a signed decimal), 0 without one.
int64_t leadingInt(std::string_view text)
{
    // A view has no terminating zero, so strtoll needs a copy; 32 characters bound its size when
    // the rest of a long INFO column follows.
    const std::string s(text.substr(0, std::min<size_t>(text.size(), 32)));
    return std::strtoll(s.c_str(), nullptr, 10);
}

// A half-open stretch of one contig. The default contig of -1 equals no parsed record's contig, so
// an unset interval overlaps nothing.
struct Interval {
    int32_t contig = -1;
    int64_t start = 0, end = 0;
};

bool overlaps(const MergeRecord& s, const Interval& iv)
{
    return s.contig == iv.contig && s.start < iv.end && iv.start < s.end;
}

// The value of the first INFO item "END=", else end.
int64_t infoEnd(std::string_view info, int64_t end)
{
    for (size_t from = 0; from <= info.size();) {
        const size_t semi = info.find(';', from);
        const std::string_view item = info.substr(from, semi == std::string_view::npos ? std::string_view::npos
                                                                                       : semi - from);
        // The test is made at the start of an item, so "CIEND=" is not mistaken for "END=".
        if (item.substr(0, 4) == "END=") return leadingInt(item.substr(4));
        if (semi == std::string_view::npos) break;
        from = semi + 1;
    }
    return end;
}

} // namespace

// Example: start 999, end 2000, INFO "IMPRECISE;CIPOS=-50,50;CIEND=-30,40" and extension 100. The
// start moves to 949 and the end to 2040, and the extension then gives [849, 2140).
std::pair<int64_t, int64_t> svMaskInterval(int64_t start, int64_t end, std::string_view info, int32_t extension)
{
    end = infoEnd(info, end);
    if (info.find("IMPRECISE") != std::string_view::npos) {
        if (const size_t p = info.find("CIPOS="); p != std::string_view::npos)
            start = std::max<int64_t>(0, start + leadingInt(info.substr(p + 6)));
        if (const size_t p = info.find("CIEND="); p != std::string_view::npos) {
            const std::string_view rest = info.substr(p + 6);
            const size_t comma = rest.find(',');
            const size_t stop = rest.find(';');
            // The comma must come before the next semicolon; otherwise it belongs to a later INFO
            // item and CIEND has no second number to add.
            if (comma != std::string_view::npos && (stop == std::string_view::npos || comma < stop))
                end = std::max<int64_t>(0, end + leadingInt(rest.substr(comma + 1)));
        }
    }
    start = start <= extension ? 0 : start - extension;
    end += extension;
    return {start, end};
}

bool parseMergeRecord(MergeRecord& rec, std::string_view line, const std::map<std::string, int>& contigMap,
                      int32_t extension, const std::string& where)
{
    // The untouched line is kept for output, while the fields are cut from a copy of the view
    // without its line end, so that INFO as the last column does not carry a newline.
    rec.line.assign(line);
    std::string_view body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    bool ok = true;
    const std::string_view chrom = column(body, 0, ok);
    const std::string_view pos = column(body, 1, ok);
    const std::string_view ref = column(body, 3, ok);
    const std::string_view filter = column(body, 6, ok);
    bool hasInfo = true;
    const std::string_view info = column(body, 7, hasInfo);
    if (!ok || !hasInfo) throw RuntimeError("Ostrel: " + where + ": a VCF record needs eight columns");
    int64_t p = 0;
    if (!parseInt64(pos, p) || p < 1)
        throw RuntimeError("Ostrel: " + where + ": invalid POS " + std::string(pos));
    const auto it = contigMap.find(std::string(chrom));
    if (it == contigMap.end())
        throw RuntimeError("Ostrel: " + where + ": contig " + std::string(chrom) + " at position " + std::string(pos) +
                           " is not in the reference");
    rec.contig = it->second;
    // POS 100 with REF "ACG" becomes [99, 102). An END= value counts from 1 and includes its base,
    // so the same number serves as the exclusive end: END=150 gives [99, 150).
    rec.start = p - 1;
    rec.end = infoEnd(info, rec.start + static_cast<int64_t>(ref.size()));
    if (extension != -1) std::tie(rec.maskStart, rec.maskEnd) = svMaskInterval(rec.start, rec.end, info, extension);
    return filter == "." || filter == "PASS";
}

void writeMergedRecord(const MergeRecord& rec, VCFWriter& writer, int32_t& currentContig,
                       const std::vector<Contig>& contigs)
{
    // The contig's index data must be started before its first line is written. The caller begins
    // with currentContig at -1, so the first record triggers this too.
    if (rec.contig != currentContig) writer.continueContig(contigs[static_cast<size_t>(rec.contig)].name);
    currentContig = rec.contig;
    if (writer.output()->write(rec.line.data(), rec.line.size()) != static_cast<int64_t>(rec.line.size()))
        throw RuntimeError(format_message("%s: Failed to write to file %s, %s\n", writer.getLabel().c_str(),
                                          writer.outputPath().c_str(), writer.output()->errorText()));
    // The indexed range covers at least one base even when END= lies at or before the start: start
    // 999 with END=500 is indexed as [999, 1000).
    writer.indexRecord(static_cast<uint32_t>(rec.start), static_cast<uint32_t>(std::max(rec.end, rec.start + 1)));
}

void removeWithIndex(const std::string& path)
{
    if (path.empty()) return;
    std::vector<std::string> files = indexPathsOf(path);
    files.insert(files.begin(), path);
    for (const std::string& f : files) {
        forgetCreated(f);
        // The index paths are candidates that need not exist, so ENOENT passes silently. Other
        // failures are logged and the loop goes on to the next file.
        if (::unlink(f.c_str()) != 0 && errno != ENOENT)
            logger.warn("Ostrel: could not remove %s: %s", f.c_str(), std::strerror(errno));
    }
}

void mergeCallFiles(const MergeInputs& in)
{
    VCFHeader header, svHeader;
    readHeader(in.name, in.prePath, header);
    readHeader(in.name, in.svVcfPath, svHeader);
    // SV lines are copied as text, so their sample columns must be ours.
    if (svHeader.getSamples() != header.getSamples())
        throw RuntimeError(in.name + ": sample columns of " + in.svVcfPath + " differ from " + in.prePath);
    // Only the entries are new; the samples are the same.
    svHeader.samples.clear();
    std::vector<int> sampleMap;
    if (!header.merge(svHeader, sampleMap))
        throw RuntimeError(in.name + ": the header of " + in.svVcfPath + " names a contig that " + in.prePath +
                           " lacks");

    std::vector<Contig> contigs;
    std::map<std::string, int> contigMap;
    // Without a reference the map stays empty, and parseMergeRecord then throws on the first data
    // line because its contig is unknown.
    if (in.reference) in.reference->getContigs(contigs, contigMap);

    // The SV calls: few, held whole, sorted by reference order (ties keep
    // file order).
    std::vector<MergeRecord> queue;
    {
        LineReader sv(in.name, in.svVcfPath);
        std::string line;
        while (sv.next(line)) {
            if (line[0] == '#') continue;
            MergeRecord rec;
            const std::string where = in.svVcfPath + " line " + std::to_string(sv.lineNumber());
            // An SV record that fails its filter is left out of the queue, so it neither reaches
            // the output nor masks a small variant. A malformed one stops the merge whatever its
            // filter says.
            if (parseMergeRecord(rec, line, contigMap, in.maskExt, where)) queue.push_back(std::move(rec));
        }
        sv.close();
    }
    std::stable_sort(queue.begin(), queue.end(), [](const MergeRecord& a, const MergeRecord& b) {
        return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
    });

    VCFWriter writer(in.name);
    writer.open(in.output);
    writer.writeHeader(header);

    LineReader snv(in.name, in.prePath);
    std::string line;
    MergeRecord s;
    // Loads the next small variant into s and reports whether there was one. The filter result is
    // ignored, so filtered small variants are kept, and the extension of -1 leaves the mask fields
    // alone.
    auto nextSnv = [&] {
        while (snv.next(line)) {
            if (line[0] == '#') continue;
            (void)parseMergeRecord(s, line, contigMap, -1,
                                   in.prePath + " line " + std::to_string(snv.lineNumber()));
            return true;
        }
        return false;
    };
    auto interval = [](const MergeRecord& r) { return Interval{r.contig, r.maskStart, r.maskEnd}; };
    // prev is the SV written last and next the one still to come. Once the final SV is written
    // they stay as they are, so next still holds that SV and goes on masking the small variants
    // after it.
    Interval prev, next;
    if (!queue.empty()) next = interval(queue.front());
    auto masked = [&] { return in.maskExt != 0 && (overlaps(s, prev) || overlaps(s, next)); };

    int32_t current = -1;
    size_t q = 0;
    bool haveS = nextSnv();
    while (haveS && q < queue.size()) {
        const MergeRecord& sv = queue[q];
        // On equal positions the SV goes first. With SVs at 500 and 900 and a small variant at
        // 500, the SV at 500 is written and becomes prev, and the small variant is then tested
        // against both before it is written.
        if (s.contig < sv.contig || (s.contig == sv.contig && s.start < sv.start)) {
            if (!masked()) writeMergedRecord(s, writer, current, contigs);
            haveS = nextSnv();
        } else {
            writeMergedRecord(sv, writer, current, contigs);
            if (++q < queue.size()) {
                prev = interval(queue[q - 1]);
                next = interval(queue[q]);
            }
        }
    }
    // The main loop stops when one side runs out, so at most one of these two loops has anything
    // to write.
    for (; haveS; haveS = nextSnv())
        if (!masked()) writeMergedRecord(s, writer, current, contigs);
    for (; q < queue.size(); ++q) writeMergedRecord(queue[q], writer, current, contigs);
    // The input is closed before the output, so an error that shows up at the close of the input
    // throws before the writer completes its file.
    snv.close();
    writer.close();
}

} // namespace ostrel
