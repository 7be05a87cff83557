/*
 * Splits VCF record text into a main file with the site columns and one file per sample group with
 * CHROM, POS, FORMAT and that group's sample columns. A RECID number written into INFO ties a main
 * line to its group lines. open assigns samples to groups and must run before the header or any
 * record is written, since routing depends on it. Temp-file parts and reference blocks both pass
 * through a Router, which writes the bytes and indexes each record; finishCopy then turns any
 * problem found into a single exception.
 */
#include "readdata/vcf/VCFSplitWriter.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/Error.h"
#include "readdata/io/MemoryIOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

// Routes a stream of record bytes field by field: whatever the chunking, a
// field's bytes go straight to the outputs that take it. Only CHROM, POS
// and INFO are held until their field ends (they are checked or rewritten).
class VCFSplitWriter::Router {
public:
    // The flags are sized here, so the group writers must already be open. contig is kept by
    // reference and must outlive the router.
    Router(VCFSplitWriter& w, const std::string& contig)
        : w_(w), contig_(contig), groupDone_(w.groupWriters.size(), false)
    {
    }

    // Accepts chunks cut at any byte. State, column and held text live in members, so a field
    // split between two calls simply continues. After a failure the rest of the input is ignored.
    void feed(const char* p, size_t n)
    {
        while (n > 0 && !failed) {
            // A new line resets all per-record state before its first byte is looked at. That byte
            // alone decides between comment and record.
            if (state_ == kLineStart) {
                state_ = *p == '#' ? kComment : kField;
                col_ = 0;
                chrom_.clear();
                posText_.clear();
                info_.clear();
                refLen_ = 0;
                std::fill(groupDone_.begin(), groupDone_.end(), false);
            }
            if (state_ == kComment) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
                const size_t k = nl ? static_cast<size_t>(nl - p) + 1 : n;
                // Comment lines go to the main output only, and they neither take a RECID nor get
                // indexed.
                main(p, k);
                if (nl) state_ = kLineStart;
                p += k;
                n -= k;
                continue;
            }
            size_t k = 0;
            while (k < n && p[k] != '\t' && p[k] != '\n') ++k;
            body(p, k);
            // The chunk ended inside a field, so its end is not handled yet; the next call picks
            // it up in the same column.
            if (k == n) return;
            endField(p[k] == '\n');
            p += k + 1;
            n -= k + 1;
        }
    }

    // True after an unfinished line, and also after a failure, since the router stops before it
    // returns to the line start.
    bool midRecord() const { return state_ != kLineStart; }

    bool failed = false;

private:
    enum State { kLineStart, kComment, kField };

    void main(const char* p, size_t n) { (void)w_.out->write(p, n); }
    void group(size_t g, const char* p, size_t n) { (void)w_.groupWriters[g]->output()->write(p, n); }
    void allGroups(const char* p, size_t n)
    {
        for (size_t g = 0; g < groupDone_.size(); ++g) group(g, p, n);
    }
    // Group of the sample in column col_, or -1.
    int32_t sampleGroup() const
    {
        // Sample columns start at index 9, so column 11 is sample 2. This must be called only for
        // columns from 9 on. Samples beyond the table belong to no group.
        const size_t i = static_cast<size_t>(col_ - 9);
        return i < w_.sampleGroups.size() ? w_.sampleGroups[i] : -1;
    }

    void body(const char* p, size_t n)
    {
        if (n == 0) return;
        switch (col_) {
        case 0: chrom_.append(p, n); break;
        case 1: posText_.append(p, n); break;
        // REF length is added up chunk by chunk, because the field itself is passed on and not
        // kept. endRecord uses it when INFO gives no usable END.
        case 3: refLen_ += n; [[fallthrough]];
        case 2:
        case 4:
        case 5:
        case 6: main(p, n); break;
        case 7: info_.append(p, n); break;
        case 8: allGroups(p, n); break;
        default: {
            const int32_t g = sampleGroup();
            // The last-in-group flag shares the integer with the group index and has to be masked
            // off before indexing. The test for -1 comes first, as masking would turn -1 into a
            // bogus index.
            if (g >= 0) group(static_cast<size_t>(g & ~kLastInGroup), p, n);
        }
        }
    }

    void report(const char* text)
    {
        std::fputs(text, stderr);
        failed = true;
    }

    void endField(bool lineEnd)
    {
        const char* sep = lineEnd ? "\n" : "\t";
        char num[48];
        switch (col_) {
        case 0:
            if (lineEnd) {
                report(format_message("%s: corrupted temp file, no POS column at record %d\n", w_.label.c_str(),
                                      static_cast<int>(w_.recordId)));
                return;
            }
            break;
        case 1: {
            const char* b = posText_.data();
            const char* e = b + posText_.size();
            auto [ptr, ec] = std::from_chars(b, e, pos_);
            // The whole field must be a number that fits int32_t, so "12x" and an empty field are
            // refused. Requiring at least 1 keeps the 0-based start in endRecord from going
            // negative.
            if (lineEnd || b == e || ec != std::errc() || ptr != e || pos_ < 1) {
                report(format_message("%s: corrupted temp file, invalid POS column at record %d\n",
                                      w_.label.c_str(), static_cast<int>(w_.recordId)));
                return;
            }
            if (chrom_ != contig_) {
                report(format_message("%s: corrupted temp file, record %d is on %s, not on %s\n", w_.label.c_str(),
                                      static_cast<int>(w_.recordId), chrom_.c_str(), contig_.c_str()));
                return;
            }
            // CHROM and POS are written only now, after both have passed their checks, so a record
            // refused by them leaves no bytes in any output.
            chrom_ += '\t';
            posText_ += '\t';
            main(chrom_.data(), chrom_.size());
            main(posText_.data(), posText_.size());
            allGroups(chrom_.data(), chrom_.size());
            allGroups(posText_.data(), posText_.size());
            break;
        }
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            if (lineEnd) {
                report(format_message("%s: corrupted temp file, no INFO column at record %d\n", w_.label.c_str(),
                                      static_cast<int>(w_.recordId)));
                return;
            }
            main("\t", 1);
            // Groups get "." for each column from ID to FILTER, which keeps their lines at the
            // standard column count; the real values are in the main file.
            allGroups(".\t", 2);
            break;
        case 7: {
            // The number fits easily: the prefix and a 32-bit value take at most 16 characters.
            const int n = std::snprintf(num, sizeof num, "RECID=%u", w_.recordId);
            main(num, static_cast<size_t>(n));
            // INFO starting with "." counts as missing and is replaced: for record 7, "." becomes
            // "RECID=7", while "DP=3" becomes "RECID=7;DP=3".
            if (info_.empty() || info_[0] != '.') {
                main(";", 1);
                main(info_.data(), info_.size());
            }
            // The main line ends here whatever follows in the input, because FORMAT and the
            // samples go only to the groups.
            main("\n", 1);
            allGroups(num, static_cast<size_t>(n));
            allGroups(sep, 1);
            // If the input line ends at INFO, the separator just written was already the groups'
            // newline, so endRecord must not add another.
            if (lineEnd) std::fill(groupDone_.begin(), groupDone_.end(), true);
            break;
        }
        case 8:
            allGroups(sep, 1);
            if (lineEnd) std::fill(groupDone_.begin(), groupDone_.end(), true);
            break;
        default: {
            const int32_t g = sampleGroup();
            if (g >= 0) {
                const size_t gi = static_cast<size_t>(g & ~kLastInGroup);
                const bool last = (g & kLastInGroup) != 0;
                // The separator depends on the group, not on the input: a group's last sample ends
                // its line even when samples of other groups follow.
                group(gi, last ? "\n" : "\t", 1);
                if (last) groupDone_[gi] = true;
            }
        }
        }
        ++col_;
        if (lineEnd) endRecord();
    }

    // Finds the END value in INFO, or returns -1. A match counts only at the start or after ";",
    // so "CIEND=5" is passed over, and the number must run up to ";" or the end of the text.
    int64_t infoEnd() const
    {
        for (size_t at = info_.find("END="); at != std::string::npos; at = info_.find("END=", at + 1)) {
            if (at != 0 && info_[at - 1] != ';') continue;
            int64_t v = 0;
            const char* b = info_.data() + at + 4;
            const char* e = info_.data() + info_.size();
            auto [ptr, ec] = std::from_chars(b, e, v);
            if (ec == std::errc() && ptr != b && (ptr == e || *ptr == ';') && v >= 0 && v <= INT32_MAX) return v;
        }
        return -1;
    }

    void endRecord()
    {
        // A group whose samples the record lacked still gets a whole line.
        for (size_t g = 0; g < groupDone_.size(); ++g)
            if (!groupDone_[g]) group(g, "\n", 1);
        // The interval is 0-based with an exclusive stop. POS 100 with a REF of 3 bases gives 99
        // to 102; with END=150 it gives 99 to 150, as a 1-based inclusive end equals a 0-based
        // exclusive one.
        const uint32_t start = static_cast<uint32_t>(pos_ - 1);
        const int64_t end = infoEnd();
        const uint32_t stop = end >= 0 ? static_cast<uint32_t>(end) : start + static_cast<uint32_t>(refLen_);
        w_.indexRecord(start, stop);
        for (auto& gw : w_.groupWriters) gw->indexRecord(start, stop);
        // Advances only after the line is complete in all outputs, so the main line and its group
        // lines carry the same number.
        ++w_.recordId;
        state_ = kLineStart;
    }

    VCFSplitWriter& w_;
    const std::string& contig_;
    std::vector<bool> groupDone_;
    State state_ = kLineStart;
    int col_ = 0;
    std::string chrom_, posText_, info_;
    int32_t pos_ = 0;
    size_t refLen_ = 0;
};

VCFSplitWriter::VCFSplitWriter(std::string l, const GenomeIndex::Param& p) : GVCFWriter(std::move(l), p) {}

VCFSplitWriter::~VCFSplitWriter() = default;

void VCFSplitWriter::open(const std::string& mainPath, const std::map<std::string, std::vector<int>>& groups)
{
    VCFWriter::open(mainPath);
    for (const auto& [gpath, members] : groups) {
        const int32_t g = static_cast<int32_t>(groupWriters.size());
        auto w = std::make_unique<VCFWriter>(label);
        w->open(gpath);
        groupWriters.push_back(std::move(w));
        int highest = -1;
        for (int s : members) {
            if (s < 0) throw RuntimeError(format_message("%s: invalid sample index %d in split group %s\n",
                                                         label.c_str(), s, gpath.c_str()));
            if (static_cast<size_t>(s) >= sampleGroups.size()) sampleGroups.resize(static_cast<size_t>(s) + 1, -1);
            // Flags are added only after a group's members are all entered, but any value other
            // than -1 means the sample is taken, including a repeat within the same group.
            if (sampleGroups[static_cast<size_t>(s)] != -1)
                throw RuntimeError(format_message("%s: sample %d is in two split groups\n", label.c_str(), s));
            sampleGroups[static_cast<size_t>(s)] = g;
            highest = std::max(highest, s);
        }
        // Sample columns arrive in index order, so the highest index is the one that ends the
        // group's line: for members 4, 1 and 2 that is sample 4.
        if (highest >= 0) sampleGroups[static_cast<size_t>(highest)] |= kLastInGroup;
        groupPaths.push_back(gpath);
    }
    recordId = 0;
}

void VCFSplitWriter::writeHeader(VCFHeader& header)
{
    // All names are kept, since writeBlockRecord needs the full column list to build lines that
    // the router can split by index.
    headerSamples = header.getSamples();
    firstSample = headerSamples.empty() ? std::string() : headerSamples[0];
    VCFHeader copy = header;
    // The main file's header names no samples, matching its lines, which stop after INFO.
    copy.samples.clear();
    VCFWriter::writeHeader(copy);
    for (size_t g = 0; g < groupWriters.size(); ++g) {
        copy.samples.clear();
        // Names are added in index order, the order in which the router emits the columns,
        // whatever order the group's member list had.
        for (size_t s = 0; s < headerSamples.size() && s < sampleGroups.size(); ++s)
            if (sampleGroups[s] != -1 && static_cast<size_t>(sampleGroups[s] & ~kLastInGroup) == g)
                copy.addSample(headerSamples[s]);
        groupWriters[g]->writeHeader(copy);
    }
}

int VCFSplitWriter::setThreadPool(thread_coop* pool)
{
    for (auto& w : groupWriters) (void)w->setThreadPool(pool);
    return VCFWriter::setThreadPool(pool);
}

void VCFSplitWriter::route(Router& r, const char* data, size_t n)
{
    for (auto& w : groupWriters) w->continueContig(curName);
    r.feed(data, n);
}

// Reports everything before it throws, so one call shows all failing outputs. An empty string in
// problems prints nothing but still makes the call fail.
void VCFSplitWriter::finishCopy(std::vector<std::string>& problems)
{
    for (const std::string& p : problems) std::fputs(p.c_str(), stderr);
    bool failed = !problems.empty();
    for (size_t g = 0; g < groupWriters.size(); ++g) {
        IOHandle* h = groupWriters[g]->output();
        if (h->error()) {
            std::fprintf(stderr, errorFormat("%s: Failed to write to file %s, %s\n"), label.c_str(),
                         groupPaths[g].c_str(), h->errorText());
            failed = true;
        }
    }
    if (out->error()) {
        std::fprintf(stderr, errorFormat("%s: Failed to write to file %s, %s\n"), label.c_str(), path.c_str(),
                     out->errorText());
        failed = true;
    }
    if (failed) throw RuntimeError(format_message("%s: Error splitting output", label.c_str()));
}

void VCFSplitWriter::copy(IOHandle* part, GenomeIndex::ContigIndex& ci)
{
    if (!cur || ci.name != curName)
        throw RuntimeError(format_message("%s: temp file %s holds contig %s while %s is being written\n",
                                          label.c_str(), source.empty() ? "(part)" : source.c_str(), ci.name.c_str(),
                                          curName.c_str()));
    // Group writers are moved to the contig before any bytes are routed, because the router
    // indexes their records as it goes.
    for (auto& w : groupWriters) w->continueContig(ci.name);
    Router router(*this, ci.name);
    std::vector<std::string> problems;
    std::vector<char> buf(65536);
    bool early = false;
    if (part->seek(ci.first, SEEK_SET) < 0) {
        early = true;
    } else {
        while (!router.failed) {
            // The position is checked before each read, so copying stops at ci.last even if the
            // part holds more data behind it.
            const int64_t at = part->seek(0, SEEK_CUR);
            if (at < 0) {
                early = true;
                break;
            }
            if (at >= ci.last) break;
            const int64_t n = part->read_until(buf.data(), 65535, '\n');
            if (n <= 0) {
                early = true;
                break;
            }
            router.feed(buf.data(), static_cast<size_t>(n));
        }
    }
    // A range that ends in the middle of a line counts as truncated. The router's own failure is
    // excluded, as it also leaves a record open and has already been reported.
    if (!router.failed && (early || router.midRecord()))
        problems.push_back(format_message("%s: Failed to read from temp file, %s\n", label.c_str(),
                                          part->error() ? part->errorText() : "truncated"));
    if (router.failed && problems.empty()) problems.emplace_back(); // already printed
    finishCopy(problems);
}

void VCFSplitWriter::writeBlockRecord(VCFRecord& record, const GQBlock&)
{
    // Split like any record, so every output matches its header: the block
    // belongs to the first sample.
    auto it = record.format.find("samples");
    // Block values are filed under the name "samples", which the lookup by header name in write
    // would not find, so they are moved to the first sample. They are taken out before the erase,
    // which would destroy them.
    if (it != record.format.end() && !firstSample.empty() && firstSample != "samples") {
        VCFRecord::ValueMap values = std::move(it->second);
        record.format.erase("samples");
        record.format[firstSample] = std::move(values);
    }
    // The record becomes text with all sample columns and is then split by the same path as a
    // copied part, so RECID and the indexes stay in step.
    MallocIOHandle text;
    record.write(&text, headerSamples);
    Router router(*this, curName);
    route(router, text.data(), text.length());
    std::vector<std::string> problems;
    if (router.failed || router.midRecord()) problems.emplace_back();
    finishCopy(problems);
}

void VCFSplitWriter::close()
{
    // The main output's last blocks go to the groups too; every file is
    // complete before any of them takes its final name.
    finishData();
    for (auto& w : groupWriters) w->finishData();
    publish();
    for (auto& w : groupWriters) w->publish();
    groupWriters.clear();
    groupPaths.clear();
    sampleGroups.clear();
}
