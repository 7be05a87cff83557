/*
 * Formats calls and sequences as text and passes them to a checked stdio sink. The call writers
 * build their text in one reused buffer and hand it over in a single write, so a writer object
 * must not be used by two threads at once. The caller owns the running counters, which supply the
 * record IDs and advance with each call. FASTQ entries go through the same sink, while the field
 * splitter works on its own and edits the caller's buffer.
 */
#include "algo/sv/detect/SvText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/sv/detect/SvTypes.h"
#include "base/Error.h"
#include "base/StringUtil.h"

namespace sv {

// A stream can report failure without setting errno, so a zero code is reported as a general I/O
// error instead of as success.
void TextSink::fail(int err) const
{
    throw RuntimeError(format_message("Failed to write %s: %s", name_.c_str(), std::strerror(err ? err : EIO)));
}

// Clearing errno first keeps an older, unrelated error out of the message. The stream's error flag
// is sticky, so a failure in an earlier write is caught here too.
void TextSink::write(std::string_view text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::ferror(file_)) fail(errno);
}

// Because stdio buffers, a full disk may show up only here. Call this before treating the output
// as complete.
void TextSink::flush()
{
    errno = 0;
    if (std::fflush(file_) != 0 || std::ferror(file_)) fail(errno);
}

// The comparison uses the rounded values, so a score of 29.5 against a threshold of 30 becomes 30
// and passes, while 29.4 becomes 29 and gets "q30".
CallQuality callQuality(double score, double threshold)
{
    CallQuality q;
    q.qual = int(score + 0.5);
    const int t = int(threshold + 0.5);
    if (q.qual >= t)
        q.filter = "PASS";
    else
        appendf(q.filter, "q%d", t);
    return q;
}

void SvCallWriter::writeSymbolicSV(TextSink& out, const std::string& kind, const std::string& contig, int32_t posA,
                                   int32_t posB, int32_t& counter, char refBase, bool echoOther,
                                   const std::string& otherContig)
{
    // The two positions may come in either order: 100 and 200 give POS 100, END 201 and SVLEN 101.
    const int32_t pos = std::min(posA, posB);
    const int32_t end = std::max(posA, posB) + 1;
    const char* trail = tumorOnly_ ? "" : "\t./.";
    line_.clear();
    if (otherContig == "=" || otherContig == contig) {
        appendf(line_,
                "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\tGT\t"
                "./.%s\n",
                contig.c_str(), pos, refBase, kind.c_str(), 100, -100, 100, kind.c_str(), end - pos, -100, 100, end,
                trail);
        out.write(line_);
    } else if (echoOther) {
        appendf(line_,
                "%s\t%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\t"
                "GT\t./.%s\n",
                contig.c_str(), otherContig.c_str(), pos, refBase, kind.c_str(), 100, -100, 100, kind.c_str(),
                end - pos, -100, 100, end, trail);
        std::fputs(line_.c_str(), stderr);
    }
    // The counter also grows for calls between two contigs that were not written, so it counts
    // calls handled and not lines in the output.
    ++counter;
}

void SvCallWriter::writeBNDPair(TextSink& out, const BreakendPair& p, int32_t& counter)
{
    const CallQuality q = callQuality(p.score, p.scoreThreshold);
    const char* trail = tumorOnly_ ? "" : "\t./.:.";
    // In VCF breakend notation the bracket tells which side of the mate is joined, so each line's
    // bracket follows from the other end's flag. The line's own flag decides whether the joined
    // piece stands before or after the reference base. If A keeps right and B keeps left, A reads
    // "]chr2:500]N" and B reads "N[chr1:100[".
    const char bracketA = p.secondKeepsLeft ? ']' : '[';
    const char bracketB = p.firstKeepsRight ? '[' : ']';
    const uint32_t n = uint32_t(counter);

    std::string alt;
    if (p.firstKeepsRight)
        appendf(alt, "%c%s:%d%c%s%c", bracketA, p.contigB.c_str(), p.posB, bracketA, p.insertA.c_str(), p.refA);
    else
        appendf(alt, "%c%s%c%s:%d%c", p.refA, p.insertA.c_str(), bracketA, p.contigB.c_str(), p.posB, bracketA);
    line_.clear();
    // AD lists reference reads, then supporting reads: depth 30 with 12 supporting gives "18,12".
    // The clamp avoids a negative count when the support exceeds the depth.
    appendf(line_, "%s\t%d\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=BND;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
            p.contigA.c_str(), p.posA, n, p.refA, alt.c_str(), q.qual, q.filter.c_str(), n + 1,
            std::max(p.depthA - p.altA, 0), p.altA, trail);

    alt.clear();
    if (p.secondKeepsLeft)
        appendf(alt, "%c%s%c%s:%d%c", p.refB, p.insertB.c_str(), bracketB, p.contigA.c_str(), p.posA, bracketB);
    else
        appendf(alt, "%c%s:%d%c%s%c", bracketB, p.contigA.c_str(), p.posA, bracketB, p.insertB.c_str(), p.refB);
    // Appended to the first line without clearing the buffer, so both mates go out in one write.
    // The two IDs are swapped here so that each line names the other.
    appendf(line_, "%s\t%d\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=BND;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
            p.contigB.c_str(), p.posB, n + 1, p.refB, alt.c_str(), q.qual, q.filter.c_str(), n,
            std::max(p.depthB - p.altB, 0), p.altB, trail);
    out.write(line_);
    counter += 2;
}

void SvCallWriter::writeInsertion(TextSink& out, const InsertionCall& c, int32_t& counter)
{
    const CallQuality q = callQuality(c.score, c.scoreThreshold);
    line_.clear();
    // Both breakpoints are pooled: depths 40 and 38 with supports 9 and 7 give AD "62,16". The
    // clamp again keeps the first number from going negative.
    appendf(line_, "%s\t%d\tins_%d\t%c\t<%s>\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n", c.contig.c_str(), c.pos,
            counter, c.refBase, kSvKindNames[kIns], q.qual, q.filter.c_str(), kSvKindNames[kIns],
            std::max(c.depthL + c.depthR - c.supportL - c.supportR, 0), c.supportL + c.supportR,
            tumorOnly_ ? "" : "\t./.:.");
    out.write(line_);
    ++counter;
}

void writeFastqEntry(TextSink& out, std::string_view sequence, std::string_view quality, std::string_view name)
{
    std::string entry;
    // The 6 covers the "@", the plus sign and the four newlines.
    entry.reserve(name.size() + sequence.size() + quality.size() + 6);
    entry += '@';
    entry += name;
    entry += '\n';
    entry += sequence;
    entry += "\n+\n";
    entry += quality;
    entry += '\n';
    out.write(entry);
}

std::string fastqName(std::string_view prefix, std::string_view tag, int32_t index)
{
    std::string name;
    // A string view need not end in a zero byte, so the lengths are passed explicitly.
    appendf(name, "%.*s_%.*s_%d", int(prefix.size()), prefix.data(), int(tag.size()), tag.data(), index);
    return name;
}

void writeJunctionFastq(const std::vector<JunctionCandidate>& candidates, TextSink& out, std::string_view prefix)
{
    for (size_t i = 0; i < candidates.size(); ++i) {
        const JunctionCandidate& c = candidates[i];
        // Passing the bases as the quality text also gives both lines the equal length that FASTQ
        // requires.
        writeFastqEntry(out, c.leftSeq, c.leftSeq, fastqName(prefix, kSvKindNames[kSideL], int32_t(i)));
        writeFastqEntry(out, c.rightSeq, c.rightSeq, fastqName(prefix, kSvKindNames[kSideR], int32_t(i)));
    }
}

// The text must be writable and zero-terminated, and the pointers stay valid only as long as that
// buffer does. "a,,b" cut at commas gives "a", "" and "b", and an empty text gives one empty
// field.
void splitFields(char* text, char separator, std::vector<char*>& out)
{
    out.clear();
    out.push_back(text);
    for (char* p = text; *p; ++p) {
        if (*p == separator) {
            *p = '\0';
            out.push_back(p + 1);
        }
    }
}

} // namespace sv
