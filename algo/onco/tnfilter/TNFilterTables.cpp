/*
 * Loads three tab-separated text files into memory: contamination fractions by sample,
 * allele-fraction segments of the tumour, and the caller's named statistics. Each reader opens its
 * file, walks it line by line, then goes through one shared closing step before it notes the path
 * and returns its container. A failed open, read or close throws, so a caller gets a whole table
 * or none. The first two readers check the fields they use and name the offending line, while the
 * statistics reader passes over lines it cannot split. Nothing is kept here between calls.
 */
#include "algo/onco/tnfilter/TNFilterTables.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "base/Error.h"
#include "base/FileLines.h"
#include "base/StringUtil.h"
#include "readdata/io/OutputFile.h"

namespace {

// Ends a read loop. The loops stop the same way at end of file and on a read error, so without
// this step a half-read file would pass for a short one.
void closeOrThrow(FileLines& in, const std::string& path)
{
    // The read state is taken before the close, and a read failure is reported ahead of a close
    // failure. EIO stands in when the close itself gives no error code.
    const bool readFailed = in.failed();
    const int err = in.close();
    if (readFailed) throw RuntimeError("Failed to read file " + path + ", " + std::strerror(err ? err : EIO));
    if (err) throw RuntimeError(format_message("Failed to close file %s: %s\n", path.c_str(), std::strerror(err)));
}

} // namespace

std::map<std::string, double> readContaminationTable(const std::string& path)
{
    // Cleared so that the message below cannot show an error left by an earlier call.
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        throw InvalidArgument("ContaminationTNFilter: cannot open contamination file " + path + ", " +
                              std::strerror(errno));
    FileLines in(f);
    std::string line;
    // The first line is consumed here as the column line and never parsed as data; it only has to
    // hold two tabs. A file without any line fails as empty.
    if (!in.next(line)) throw RuntimeError("ContaminationTNFilter: Empty input contamination file " + path);
    // A table cut short of a column would read as no contamination, or as
    // the error read for the contamination: refused, the column line too.
    auto missingColumn = [&] {
        throw InvalidArgument("ContaminationTNFilter: missing column at line " + std::to_string(in.number()) +
                              " of contamination file " + path + ": a line holds sample, contamination and error");
    };
    if (std::count(line.begin(), line.end(), '\t') < 2) missingColumn();
    std::map<std::string, double> table;
    while (in.next(line)) {
        if (line.empty()) continue;
        // The value is the text between the first two tabs. For "S1\t0.02\t0.001", tab1 is 2 and
        // tab2 is 7, so four characters from index 3 give "0.02". The third column must be there
        // but its text is not examined.
        const size_t tab1 = line.find('\t');
        if (tab1 == std::string::npos) missingColumn();
        const size_t tab2 = line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) missingColumn();
        const std::string text = line.substr(tab1 + 1, tab2 - tab1 - 1);
        double v = 0;
        // A value read as 0 would switch the filter off without a word.
        if (!parseDoubleStrict(text.c_str(), v) || v < 0 || v > 1)
            throw InvalidArgument("ContaminationTNFilter: invalid contamination \"" + text + "\" at line " +
                                  std::to_string(in.number()) + " of contamination file " + path +
                                  ": not a number in [0, 1]");
        table.emplace(line.substr(0, tab1), v);
    }
    closeOrThrow(in, path);
    // Reached only once the file has been read to its end and closed without error.
    noteInputFile(path.c_str());
    return table;
}

std::vector<TumorSegment> readSegmentationTable(const std::string& path, const std::string& tumorSample)
{
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        throw InvalidArgument("GermlineTNFilter: cannot open segmentation table file " + path + ", " +
                              std::strerror(errno));
    FileLines in(f);
    std::vector<TumorSegment> segments;
    std::string line;
    bool metadata = false;
    std::vector<std::string> fields;
    const std::string where = " of segmentation table file " + path;
    auto lineNo = [&] { return std::to_string(in.number()); };
    // Always throws, so the code after a call to it can rely on the field being valid.
    auto badField = [&](const char* what, const std::string& text, const char* reason) {
        throw InvalidArgument("GermlineTNFilter: invalid " + std::string(what) + " \"" + text + "\" at line " +
                              lineNo() + where + ": " + reason);
    };
    // Where each contig's segments ended, so that a contig cannot come back
    // after another one: the filter looks a record up in one run of them.
    std::map<std::string, long> contigEnds;
    // Line of the last accepted segment, for messages. Comments and column lines may lie between
    // two segments, so it can't be had by subtracting one.
    long previousLine = 0;
    while (in.next(line)) {
        if (!line.empty() && line[0] == '#') {
            metadata = true;
            // Everything after "SAMPLE=" up to the end of the line is the name, so trailing text
            // makes it differ. Each metadata line that carries the tag is compared, not just the
            // first.
            const size_t at = line.find("SAMPLE=");
            if (at != std::string::npos && line.compare(at + 7, std::string::npos, tumorSample) != 0)
                throw InvalidArgument("GermlineTNFilter: sample name in segmentation table file " + path +
                                      " does not match tumor sample name. Line " + lineNo() + " names " +
                                      quotedForMessage(line.substr(at + 7)) + ", the tumor sample is " +
                                      quotedForMessage(tumorSample));
            continue;
        }
        fields.clear();
        size_t from = 0;
        // Splits at every tab and keeps empty fields, so the field count is the number of tabs
        // plus one. A blank line gives one empty field and is refused below, unlike in the
        // contamination table.
        for (;;) {
            const size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        // Only the column line starts with the word itself; a contig whose
        // name merely contains it is data. A column line short of a column
        // is refused like a data line.
        if (fields[0] == "contig" && fields.size() >= 4) continue;
        if (fields.size() < 4)
            throw InvalidArgument("GermlineTNFilter: Incomplete line in segmentation table file " + path + ": line " +
                                  lineNo() + " holds " + std::to_string(fields.size()) +
                                  (fields.size() == 1 ? " field" : " fields") +
                                  ", a segment needs 4 (contig, start, end, minor_allele_fraction)");
        TumorSegment s;
        s.contig = fields[0];
        long long start = 0, end = 0;
        // The first character is tested apart from the parse, so a leading sign is refused however
        // the parser treats it. The upper limit lets the position fit the segment's 32-bit fields.
        if (!parseIntStrict(fields[1].c_str(), 1, INT_MAX, start) || fields[1][0] == '-' || fields[1][0] == '+')
            badField("start", fields[1], "not a position from 1 on");
        if (!parseIntStrict(fields[2].c_str(), 1, INT_MAX, end) || fields[2][0] == '-' || fields[2][0] == '+')
            badField("end", fields[2], "not a position from 1 on");
        if (start > end)
            throw InvalidArgument("GermlineTNFilter: segment at line " + lineNo() + where + " starts at " +
                                  fields[1] + ", after its end " + fields[2]);
        // A fraction of the minor allele lies in [0, 0.5]; nan fails both tests.
        if (!parseDoubleStrict(fields[3].c_str(), s.minorAlleleFraction) || !(s.minorAlleleFraction >= 0) ||
            !(s.minorAlleleFraction <= 0.5))
            badField("minor allele fraction", fields[3], "not a number in [0, 0.5]");
        // From 1-based inclusive to 0-based half-open: 101-200 becomes [100, 200), still 100
        // bases. Only the start shifts.
        s.start = static_cast<int32_t>(start - 1);
        s.end = static_cast<int32_t>(end);
        // Segments come by contig and, within one, by position without
        // overlap: another order would make a record's fraction depend on
        // which of two segments the filter finds.
        const TumorSegment* last = segments.empty() ? nullptr : &segments.back();
        // The stored end is exclusive, so touching segments pass: after 101-200, a start of 201 is
        // stored as 200 and accepted, while 200 is stored as 199 and refused.
        if (last && last->contig == s.contig && s.start < last->end)
            throw InvalidArgument("GermlineTNFilter: segment at line " + lineNo() + where + " is out of order: " +
                                  s.contig + ":" + fields[1] + "-" + fields[2] + " does not start after " +
                                  last->contig + ":" + std::to_string(last->start + 1) + "-" +
                                  std::to_string(last->end) + " of line " + std::to_string(previousLine));
        if (!last || last->contig != s.contig) {
            if (auto seen = contigEnds.find(s.contig); seen != contigEnds.end())
                throw InvalidArgument("GermlineTNFilter: segment at line " + lineNo() + where +
                                      " is out of order: the segments of contig " + s.contig + " ended at line " +
                                      std::to_string(seen->second));
        }
        // A contig is entered only when another one follows it. With chr1, chr2, chr1, the second
        // segment records chr1 and the third is then refused. This must come before previousLine
        // is updated, and before push_back, which may move the element that last points to.
        if (last && last->contig != s.contig) contigEnds[last->contig] = previousLine;
        previousLine = in.number();
        segments.push_back(std::move(s));
    }
    // At least one line starting with '#' is required, whatever else the file holds.
    if (!metadata) {
        (void)in.close();
        throw RuntimeError("GermlineTNFilter: Empty segmentation table file " + path);
    }
    closeOrThrow(in, path);
    noteInputFile(path.c_str());
    return segments;
}

std::map<std::string, std::string> readCallerStats(const std::string& path, const std::string& algo)
{
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) throw InvalidArgument(algo + ": cannot open file " + path + ", " + std::strerror(errno));
    FileLines in(f);
    std::map<std::string, std::string> stats;
    std::string line;
    // The first line is dropped unread; an empty file gives an empty map rather than an error.
    if (in.next(line)) {
        while (in.next(line)) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            // Splits at the first tab only, so a value may itself hold tabs: "a\t1\t2" stores
            // "1\t2" under "a". Values stay text and are not checked here.
            stats.emplace(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    closeOrThrow(in, path);
    noteInputFile(path.c_str());
    return stats;
}
