/*
 * Builds a position index for a sorted VCF, either where it lies or while copying it to a new
 * output. The run method reads line by line, collects the header, checks columns and order, and
 * feeds each record's span to the index of the current contig. A change of contig name closes that
 * index and starts the next one. When copying, offsets come from the output through a
 * VcfWriterIndex; in place, they come from the input's own position. The index is saved only after
 * the last line has been read and the data is in its final place.
 */
#include "readdata/vcf/VcfIndexer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include "base/Error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/BufferIOHandle.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/MemoryIOHandle.h"
#include "readdata/ref/LinearIndex.h"
#include "readdata/ref/Tabix.h"
#include "readdata/io/OutputFile.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfLineSpan.h"

namespace {

// Only a dot after the last slash counts, so "dir.gz/calls" is not taken as compressed. For
// "x.vcf.gz" the dot is at 5, and 5 + 3 equals the length 8.
bool endsWithGz(const std::string& p)
{
    const size_t slash = p.rfind('/');
    const size_t dot = p.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) && p.compare(dot + 1, 3, "gz") == 0 &&
           dot + 3 == p.size();
}

// Owns the buffer that getline fills and grows, so that it is freed as well when run throws.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
};

class Indexer {
public:
    Indexer(const VcfIndexOptions& o, const std::string& in, const std::string& out)
        : opt(o), inPath(in), outPath(out)
    {
    }

    void run();

private:
    void open();
    void startContig(std::string_view chrom, std::string_view posText, int64_t lineStart);
    void endContig();
    void write(const char* p, size_t n)
    {
        if (out->write(p, n) != static_cast<int64_t>(n)) failWrite();
    }
    [[noreturn]] void failWrite()
    {
        throw RuntimeError(format_message("%s: Failed to write to file %s, %s\n", opt.label.c_str(),
                                          outPath.c_str(), out->errorText()));
    }

    const VcfIndexOptions& opt;
    std::string inPath;
    std::string outPath;
    AtomicOutput target;
    IOHandlePtr in;
    IOHandlePtr out;
    std::unique_ptr<GenomeIndex> index;
    std::unique_ptr<GenomeIndex::ContigIndex> cur;
    // Made with references to out and cur, so it is declared after them and destroyed before them.
    // It follows cur as the contigs change.
    std::unique_ptr<VcfWriterIndex> indexer;
    std::string headerText;
    VCFHeader header;
    bool contigsSet = false;
    // Contigs already closed. The transparent comparison allows a lookup by string_view.
    std::set<std::string, std::less<>> done;
    int line = 0;
};

void Indexer::open()
{
    const std::string& label = opt.label;
    if (outPath.empty() && inPath == "-")
        throw InvalidArgument(format_message("%s: Indexing of stdin not supported\n", label.c_str()));
    if (!outPath.empty()) {
        if (outPath == "-") throw InvalidArgument(format_message("%s: Output to stdout not supported\n", label.c_str()));
        target = AtomicOutput(outPath);
        out.reset(openIOHandleGz(target.path().c_str(), "w"));
        if (!out)
            throw RuntimeError(format_message("%s: Failed to create file %s, %s\n", label.c_str(), outPath.c_str(),
                                              std::strerror(errno)));
    }
    if (inPath == "-") {
        in = std::make_unique<POSIXIOHandle>(0, false);
    } else {
        in.reset(openIOHandle(inPath.c_str(), "r"));
        if (!in)
            throw RuntimeError(format_message("%s: Failed to open file %s, %s\n", label.c_str(), inPath.c_str(),
                                              std::strerror(errno)));
        if (endsWithGz(inPath)) {
            IOHandle* raw = in.release();
            // A copy only reads forward and never asks in for its position. Indexing in place
            // stores positions of in, so it needs the handle that gives virtual offsets.
            if (out)
                in = std::make_unique<GzipHandle>(raw, -1);
            else
                in = std::make_unique<BGZFHandle>(raw, -1);
        }
    }
    GenomeIndex::Param param;
    param.type = "vcf";
    if (out) {
        index = openIndexFor(target.path().c_str(), param);
    } else if (endsWithGz(inPath)) {
        // In place the kind follows the data, not an index found beside it:
        // a compressed file takes virtual offsets, a plain one byte offsets.
        index = std::make_unique<Tabix>(param);
    } else {
        index = std::make_unique<LinearIndex>(param);
    }
    if (out) {
        indexer = std::make_unique<VcfWriterIndex>(out, cur);
        if (opt.pool) (void)indexer->setThreadPool(opt.pool);
    }
}

// Does nothing when no contig is open, as before the first record or for an input with only a
// header.
void Indexer::endContig()
{
    if (!cur) return;
    // The writer index works on cur, so it has to be synced before cur is finished and moved into
    // the index.
    if (indexer && !indexer->sync()) failWrite();
    cur->finish();
    done.insert(cur->name);
    index->addContigIndex(std::move(cur));
}

void Indexer::startContig(std::string_view chrom, std::string_view posText, int64_t lineStart)
{
    // Closing the previous contig first puts its name in done. For chr1, chr2, chr1 the third call
    // then finds chr1 there and throws.
    endContig();
    if (done.count(chrom))
        throw RuntimeError(format_message("%s: Input file %s is not sorted at line %d (%s:%s)\n", opt.label.c_str(),
                                          inPath.c_str(), line, std::string(chrom).c_str(),
                                          std::string(posText).c_str()));
    // The header is parsed at the first record, when its lines have been collected. The first
    // contig list that names this record's contig is given to the index; if none does, no list is
    // set.
    if (!contigsSet) {
        contigsSet = true;
        MemoryIOHandle mem(headerText.data(), headerText.size());
        (void)header.read(&mem);
        for (const auto& [assembly, list] : header.getContigs()) {
            bool has = false;
            for (const Contig& c : list) has = has || chrom == c.name;
            if (has) {
                index->setContigs(list);
                break;
            }
        }
    }
    const std::string name(chrom);
    cur = index->newContigIndex(name.c_str());
    if (out) {
        // Taken before run writes the contig's first line, so the offset points at the start of
        // that line.
        const int64_t p = out->seek(0, SEEK_CUR);
        if (p < 0) failWrite();
        cur->setOffset(p);
    } else {
        // The input has already moved past the line, so its start comes from the caller.
        cur->setOffset(lineStart);
    }
}

void Indexer::run()
{
    open();
    const std::string& label = opt.label;
    LineBuffer buf;
    int64_t lineStart = out ? 0 : in->seek(0, SEEK_CUR);
    uint32_t lastStart = 0;
    for (;;) {
        const int n = IOHandle::getline(in.get(), &buf.data, &buf.capacity, '\n');
        // A negative result without a stream error is taken as a failed allocation of the line
        // buffer.
        if (n < 0 && !in->error()) throw std::bad_alloc();
        if (in->error())
            throw RuntimeError(format_message("%s: Failed to read from file %s, %s\n", label.c_str(), inPath.c_str(),
                                              in->errorText()));
        if (n == 0) break;
        ++line;
        const size_t len = static_cast<size_t>(n);
        // A line cut off by the end of the input: the file is incomplete.
        if (buf.data[len - 1] != '\n')
            throw RuntimeError(format_message("%s: Truncated file %s\n", label.c_str(), inPath.c_str()));
        const int64_t lineEnd = out ? 0 : in->seek(0, SEEK_CUR);
        if (buf.data[0] == '#') {
            // Lines starting with '#' after the first record are still copied, but no longer
            // collected, since the header has been parsed by then.
            if (!contigsSet) headerText.append(buf.data, len);
            if (out) write(buf.data, len);
            // Header lines move lineStart too, so the first contig's offset falls after the
            // header.
            lineStart = lineEnd;
            continue;
        }
        const std::string_view text(buf.data, len);
        // CHROM, POS and the check for four columns.
        const size_t t1 = text.find('\t');
        // A missing tab carries npos through to t3, so one test covers all three.
        const size_t t2 = t1 == std::string_view::npos ? t1 : text.find('\t', t1 + 1);
        const size_t t3 = t2 == std::string_view::npos ? t2 : text.find('\t', t2 + 1);
        if (t3 == std::string_view::npos)
            throw RuntimeError(format_message("%s: Too few fields at line %d\n", label.c_str(), line));
        const std::string_view chrom = text.substr(0, t1);
        const std::string_view posText = text.substr(t1 + 1, t2 - t1 - 1);
        VcfLineSpan span;
        if (!vcfLineSpan(text, span))
            throw RuntimeError(format_message("%s: Invalid position %s at line %d of %s\n", label.c_str(),
                                              std::string(posText).c_str(), line, inPath.c_str()));
        if (!cur || chrom != cur->name) {
            startContig(chrom, posText, lineStart);
            // Starts are compared within one contig only; the next contig may begin at a lower
            // position.
            lastStart = 0;
        }
        if (out) write(buf.data, len);
        const uint32_t start = static_cast<uint32_t>(span.start);
        // Equal starts are allowed: 99, 99, 120 passes, while 99 followed by 50 throws. The
        // message adds 1 because span.start is 0-based.
        if (start < lastStart)
            throw RuntimeError(format_message("%s: Input file %s is not sorted at line %d (%s:%d)\n", label.c_str(),
                                              inPath.c_str(), line, cur->name.c_str(), static_cast<int>(start + 1)));
        lastStart = start;
        if (indexer)
            indexer->add(start, static_cast<uint32_t>(span.end));
        else
            cur->add(start, static_cast<uint32_t>(span.end), lineEnd);
        lineStart = lineEnd;
    }
    endContig();
    if (out) {
        // Closing can still fail on data not yet written, so its result is checked before the
        // output is committed. The handle is dropped only afterwards, because failWrite takes the
        // error text from it.
        const int r = out->close();
        if (r < 0 || out->error()) failWrite();
        out.reset();
    }
    // The data is whole: an index of the other kind (or the old one) goes
    // first, the data takes its place, and the index is made from the file
    // in place, since an index records its file's name and size. If that
    // fails, the output this call created goes too.
    const std::string data = outPath.empty() ? inPath : outPath;
    // The kind of index decides the suffix. For a copy to "x.vcf.gz" with a Tabix, "x.vcf.gz.idx"
    // is removed first and then "x.vcf.gz.tbi".
    const bool tabix = dynamic_cast<Tabix*>(index.get()) != nullptr;
    removeStaleFile(data + (tabix ? ".idx" : ".tbi"));
    if (!outPath.empty()) {
        removeStaleFile(data + (tabix ? ".tbi" : ".idx"));
        target.commit();
    }
    if (!index->save(data.c_str())) {
        if (!outPath.empty()) ::unlink(outPath.c_str());
        throw RuntimeError(format_message("%s: Failed to save index", label.c_str()));
    }
}

} // namespace

void indexVcfFile(const VcfIndexOptions& options, const std::string& input, const std::string& output)
{
    // The Indexer keeps a reference to options, which is sound because it lives only for this
    // statement.
    Indexer(options, input, output).run();
}
