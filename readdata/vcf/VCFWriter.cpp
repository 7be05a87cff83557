#include "readdata/vcf/VCFWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "base/Digest.h"
#include "base/Error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/BufferIOHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/ShardPart.h"
#include "readdata/ref/LinearIndex.h"
#include "readdata/ref/Tabix.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Why a merge cannot load the index of the piece at path, and the fix;
// empty when the index it wants is there (its loader then says what is
// wrong with it). Pieces are joined by block copy, so they are of the
// output's kind: bgzipped with a .tbi (tabix) or plain with an .idx.
std::string pieceIndexAdvice(const std::string& path, bool tabix)
{
    if (isRemotePath(path.c_str())) return {};
    if (!pathExists(path.c_str())) return std::strerror(ENOENT);
    // By content, as every VCF reader tells them: a .vcf.bgz is bgzipped.
    const bool gz = fileCompression(path.c_str()) != Compression::kNone;
    if (tabix) {
        if (pathExists((path + ".tbi").c_str())) return {};
        if (pathExists((path + ".csi").c_str())) return csiOnlyAdvice(path);
        if (gz) return missingIndexAdvice(path, true);
        return "it is a plain VCF, and the pieces of a bgzipped output are bgzipped with a .tbi index; " +
               bgzipAndIndexAdvice(path);
    }
    if (gz || pathExists((path + ".tbi").c_str()))
        return "it is bgzipped, and the pieces of a plain VCF output are plain VCFs with an .idx index; name the "
               "output with the pieces' ending, .vcf.gz";
    if (pathExists((path + ".idx").c_str())) return {};
    return "it has no .idx index (the driver writes one beside each plain VCF it makes: copy it with the piece), or "
           "merge into a .vcf.gz output with bgzipped pieces: " +
           bgzipAndIndexAdvice(path);
}

// The next line of h without its newline; false at the end of the data.
// -1 when reading failed.
int readLine(IOHandle* h, std::string& line)
{
    line.clear();
    char buf[4096];
    int64_t n;
    while ((n = h->read_until(buf, sizeof buf - 1, '\n')) > 0) {
        line.append(buf, static_cast<size_t>(n));
        if (buf[n - 1] == '\n') {
            line.pop_back();
            return 1;
        }
    }
    if (n < 0) return -1;
    return line.empty() ? 0 : 1;
}

// CHROM and the 0-based start of a record line. 0 for a line that is no
// record ("#" lines), -1 for a record without a valid POS.
int recordStart(std::string_view line, std::string_view& chrom, int64_t& start)
{
    if (line.empty() || line[0] == '#') return 0;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return -1;
    const size_t next = line.find('\t', tab + 1);
    const std::string_view pos = line.substr(tab + 1, next == std::string_view::npos ? next : next - tab - 1);
    int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(pos.data(), pos.data() + pos.size(), v);
    if (ec != std::errc() || ptr != pos.data() + pos.size() || v < 1) return -1;
    chrom = line.substr(0, tab);
    start = v - 1;
    return 1;
}

} // namespace

// ---- VcfWriterIndex ----

void VcfWriterIndex::add(uint32_t start, uint32_t end)
{
    if (!cur_) return;
    if (!pool_) {
        cur_->add(start, end, out_->seek(0, SEEK_CUR));
        return;
    }
    queue_.push_back({start, end, out_->virtualOffset()});
}

void VcfWriterIndex::resolve(void* self, int64_t logical, int64_t real)
{
    auto* ix = static_cast<VcfWriterIndex*>(self);
    while (!ix->queue_.empty() && ix->queue_.front().offset <= logical) {
        const Entry& e = ix->queue_.front();
        if (ix->cur_) ix->cur_->add(e.start, e.end, real + (e.offset - logical));
        ix->queue_.pop_front();
    }
}

int VcfWriterIndex::setThreadPool(thread_coop* pool)
{
    if (!out_) return 0;
    const int r = out_->setAsync(pool, &VcfWriterIndex::resolve, this, nullptr);
    if (r > 0) pool_ = pool;
    return r;
}

bool VcfWriterIndex::sync()
{
    if (queue_.empty()) return true;
    if (out_->seek(0, SEEK_CUR) < 0) return false;
    return queue_.empty();
}

// ---- VCFWriter ----

GenomeIndex::Param VCFWriter::defaultParam()
{
    GenomeIndex::Param p;
    p.type = "vcf";
    return p;
}

VCFWriter::VCFWriter(std::string l, const GenomeIndex::Param& p) : label(std::move(l)), param(p)
{
    if (param.type.empty()) param.type = "vcf";
}

VCFWriter::~VCFWriter()
{
    if (!out) return;
    // Abandoned: keep what was written but drop the end-of-file block the
    // compressed stream adds when it closes, so readers see the file as
    // truncated rather than complete.
    auto* bgzf = dynamic_cast<BGZFHandle*>(out.get());
    int64_t keep = -1;
    if (bgzf) {
        (void)bgzf->setAsync(nullptr, nullptr, nullptr, nullptr);
        if (bgzf->flush() == 0 && bgzf->inner()->flush() == 0) keep = bgzf->inner()->seek(0, SEEK_CUR);
    }
    out.reset();
    // A hidden file goes with atomic; one written in place is cut back.
    if (keep >= 0 && path != "-" && (!atomic.active() || atomic.inPlace())) (void)::truncate(path.c_str(), keep);
}

std::string VCFWriter::partBaseName() const
{
    return path == "-" ? "stdout" + std::to_string(::getpid()) : path;
}

void VCFWriter::initClone(VCFWriter& c) const
{
    c.isClone = true;
    c.proto = out.get();
    c.index = index;
}

std::unique_ptr<VCFWriter> VCFWriter::clone() const
{
    auto c = std::make_unique<VCFWriter>(label, param);
    initClone(*c);
    return c;
}

void VCFWriter::open(const std::string& p)
{
    if (p == "-") {
        if (isClone) throw RuntimeError(format_message("%s: a part cannot be written to standard output\n", label.c_str()));
        // Our own descriptor: closing the output leaves standard output open.
        const int fd = ::dup(1);
        if (fd < 0) throw RuntimeError(format_message("%s: Failed to open output file %s\n", label.c_str(), "-"));
        out.reset(new POSIXIOHandle(fd, true));
        ownedIndex = std::make_unique<LinearIndex>(param);
        index = ownedIndex.get();
        path = p;
        return;
    }
    // Parts are temporary files already; a main output is written under a
    // hidden name and replaces the final one only when it is complete.
    if (!isClone) {
        try {
            atomic = AtomicOutput(p);
        } catch (const RuntimeError&) {
            throw RuntimeError(format_message("%s: Failed to open output file %s\n", label.c_str(), p.c_str()));
        }
    }
    const char* w = isClone ? p.c_str() : atomic.path().c_str();
    IOHandle* h = proto ? proto->open(w, "w") : openIOHandleGz(w, "w");
    if (!h) {
        atomic.abandon();
        throw RuntimeError(format_message("%s: Failed to open output file %s\n", label.c_str(), p.c_str()));
    }
    out.reset(h);
    path = p;
    if (!isClone) {
        ownedIndex = openIndexFor(p.c_str(), param);
        index = ownedIndex.get();
        // Written in place, the old index no longer describes the file just
        // truncated; a run that fails must not leave it beside the new output.
        if (atomic.inPlace()) (void)::unlink(indexPath().c_str());
    }
}

void VCFWriter::openPart(std::shared_ptr<ShardPart> p)
{
    if (!isClone) throw InternalError(format_message("%s: only a part is written to memory\n", label.c_str()));
    // The part takes the bytes a file of the output's kind would hold.
    IOHandle* inner = ShardPart::openWrite(p);
    const auto* bgzf = dynamic_cast<const BGZFHandle*>(proto);
    out.reset(bgzf ? new BGZFHandle(inner, bgzf->level()) : inner);
    path = p->name();
    part = std::move(p);
}

std::string VCFWriter::indexPath() const { return path + (dynamic_cast<Tabix*>(index) ? ".tbi" : ".idx"); }

void VCFWriter::writeHeader(VCFHeader& header)
{
    if (!header.write(out.get()) || out->error())
        throw RuntimeError(format_message("%s: Failed to write vcf header to file %s, %s\n", label.c_str(),
                                          path.c_str(), out->errorText()));
}

int VCFWriter::setThreadPool(thread_coop* pool) { return indexer.setThreadPool(pool); }

int64_t VCFWriter::position()
{
    const int64_t p = out->seek(0, SEEK_CUR);
    if (p < 0) failWrite(out.get(), path);
    return p;
}

void VCFWriter::failWrite(IOHandle* h, const std::string& file) const
{
    throw RuntimeError(
        format_message("%s: Failed to write to file %s, %s\n", label.c_str(), file.c_str(), h->errorText()));
}

void VCFWriter::syncIndex()
{
    if (!indexer.sync()) failWrite(out.get(), path);
}

void VCFWriter::startContig(const char* name)
{
    cur = index->newContigIndex(name);
    cur->setOffset(position());
}

void VCFWriter::continueContig(const std::string& name)
{
    if (cur && cur->name == name) return;
    endContig();
    startContig(name.c_str());
}

void VCFWriter::indexRecord(uint32_t start, uint32_t end) { indexer.add(start, end); }

void VCFWriter::flush(Result& result)
{
    syncIndex();
    if (cur && isClone && cur->count > 0) {
        // End the part on a block boundary: the same position, but the
        // collector can then copy every block of the part verbatim instead
        // of recompressing the last one.
        if (out->flush() != 0) failWrite(out.get(), path);
        const int64_t end = position();
        if ((end & 0xffff) == 0) cur->last = end;
    }
    if (cur) cur->finish();
    result.ci = std::move(cur);
    result.part = std::move(part);
}

int64_t VCFWriter::Result::partBytes() const { return part ? part->memoryBytes() : 0; }

void VCFWriter::endContig()
{
    syncIndex();
    if (!cur) return;
    completed.insert(cur->name);
    if (cur->count > 0 || sharded()) {
        cur->finish();
        index->addContigIndex(std::move(cur));
    }
    cur.reset();
}

void VCFWriter::checkOrder(const std::string& contig, const std::string& src) const
{
    if (completed.count(contig))
        throw RuntimeError(format_message("%s: Input file %s out of order\n", label.c_str(), src.c_str()));
}

void VCFWriter::copy(IOHandle* part, GenomeIndex::ContigIndex& ci)
{
    // Entries still queued belong before the copied data.
    syncIndex();
    OffsetMap map;
    const int r = out->copy(part, ci.first, ci.last, &map);
    if (r == -1) throw RuntimeError(format_message("%s: Incompatible temp file format\n", label.c_str()));
    if (r == -2)
        throw RuntimeError(format_message("%s: Failed to read from temp file, %s\n", label.c_str(), part->errorText()));
    if (r < 0) failWrite(out.get(), path);
    cur->merge(ci, map);
}

void VCFWriter::mergeContig(GenomeIndex::ContigIndex* ci, IOHandle* part, const std::string& src)
{
    if (ci && cur && ci->name == cur->name) {
        if (ci->count > 0) copy(part, *ci);
        return;
    }
    endContig();
    if (!ci) return;
    checkOrder(ci->name, src);
    startContig(ci->name.c_str());
    if (ci->count > 0) copy(part, *ci);
}

void VCFWriter::checkPieceOrder(IOHandle* piece, const GenomeIndex::ContigIndex& ci, const std::string& piecePath)
{
    auto readFail = [&] {
        throw RuntimeError(format_message("%s: Failed to read from file %s, %s\n", label.c_str(), piecePath.c_str(),
                                          piece->errorText()));
    };
    const int64_t back = piece->seek(0, SEEK_CUR);
    if (back < 0) readFail();
    std::string line;
    std::string_view chrom;
    int64_t start = -1;
    // The next record of the contig into start; false at its end.
    auto nextRecord = [&] {
        for (;;) {
            const int r = readLine(piece, line);
            if (r < 0) readFail();
            if (r == 0) return false;
            const int k = recordStart(line, chrom, start);
            if (k < 0)
                throw RuntimeError(
                    format_message("%s: Invalid POS in file %s\n", label.c_str(), piecePath.c_str()));
            if (k > 0) return chrom == ci.name;
        }
    };
    auto outOfOrder = [&] {
        return RuntimeError(format_message("%s: Input file %s out of order\n", label.c_str(), piecePath.c_str()));
    };
    const auto rank = contigRank.find(ci.name);
    if (mergedContig != ci.name && rank != contigRank.end()) {
        if (rank->second < mergedRank) throw outOfOrder();
        mergedRank = rank->second;
    }
    if (mergedContig == ci.name) {
        if (piece->seek(ci.first, SEEK_SET) < 0) readFail();
        if (nextRecord() && start < mergedLastStart) throw outOfOrder();
    }
    // The last record lies at or after the linear index's last entry; other
    // index kinds are read from the contig's first record.
    int64_t from = ci.first;
    if (const auto* tbi = dynamic_cast<const Tabix::Index*>(&ci))
        for (auto it = tbi->linear.rbegin(); it != tbi->linear.rend(); ++it)
            if (*it != 0) {
                from = std::max(from, *it);
                break;
            }
    if (piece->seek(from, SEEK_SET) < 0) readFail();
    int64_t last = -1;
    while (nextRecord()) last = start;
    if (last >= 0) {
        mergedContig = ci.name;
        mergedLastStart = last;
    }
    if (piece->seek(back, SEEK_SET) < 0) readFail();
}

void VCFWriter::merge(Result* result, IOHandle* part)
{
    mergeContig(result ? result->ci.get() : nullptr, part, source.empty() ? "(part)" : source);
}

void VCFWriter::mergeTempFile(Result* result, const std::string& partPath)
{
    IOHandlePtr part(out->open(partPath.c_str(), "r"));
    if (!part)
        throw RuntimeError(format_message("%s: Failed to open temp file %s, %s\n", label.c_str(), partPath.c_str(),
                                          std::strerror(errno)));
    source = partPath;
    merge(result, part.get());
    source.clear();
}

void VCFWriter::mergePart(Result* result)
{
    ShardPart* p = result ? result->part.get() : nullptr;
    if (!p) {
        merge(result, nullptr);
        return;
    }
    errno = 0;
    IOHandle* raw = p->openRead();
    if (!raw)
        throw RuntimeError(format_message("%s: Failed to open temp file %s, %s\n", label.c_str(), p->name().c_str(),
                                          std::strerror(errno ? errno : EIO)));
    IOHandlePtr in(dynamic_cast<BGZFHandle*>(out.get()) ? new BGZFHandle(raw, -1) : raw);
    source = p->name();
    merge(result, in.get());
    source.clear();
    in.reset();
    p->remove();
}

void VCFWriter::readPieceHeader(IOHandle* piece, const std::string& piecePath, bool copyLines, bool gvcf)
{
    std::string digestText;
    char buf[1024];
    int64_t after = piece->seek(0, SEEK_CUR);
    bool lineStart = true, hashed = false;
    for (;;) {
        const int64_t n = piece->read_until(buf, sizeof buf - 1, '\n');
        if (n < 0)
            throw RuntimeError(format_message("%s: Failed to read from temp file, %s\n", label.c_str(),
                                              piece->errorText()));
        if (n == 0) break;
        if (lineStart) {
            const bool fgqb = gvcf && n >= 6 && std::memcmp(buf, "#FGQB\t", 6) == 0;
            if (buf[0] != '#' || fgqb) break;
            // Command lines differ between the runs that made the pieces.
            hashed = !(n >= 22 && std::memcmp(buf, "##PelorathCommandLine.", 22) == 0);
        }
        if (copyLines && out->write(buf, static_cast<size_t>(n)) != n) failWrite(out.get(), path);
        if (hashed) digestText.append(buf, static_cast<size_t>(n));
        lineStart = buf[n - 1] == '\n';
        if (lineStart) after = piece->seek(0, SEEK_CUR);
    }
    if (!lineStart) after = piece->seek(0, SEEK_CUR); // a header without a final newline
    const std::string digest = md5(digestText);
    if (headerDigests.empty()) {
        headerDigests.push_back(digest);
        // Pieces come in the header's contig order.
        static constexpr std::string_view kContig = "##contig=<ID=";
        for (size_t at = 0; at < digestText.size();) {
            const size_t nl = std::min(digestText.find('\n', at), digestText.size());
            const std::string_view l(digestText.data() + at, nl - at);
            if (l.starts_with(kContig)) {
                const std::string_view id = l.substr(kContig.size(), l.find_first_of(",>", kContig.size()) - kContig.size());
                contigRank.emplace(std::string(id), static_cast<int>(contigRank.size()));
            }
            at = nl + 1;
        }
    }
    else if (headerDigests[0] != digest)
        throw RuntimeError(format_message("%s: Inconsistent header in file %s\n", label.c_str(), piecePath.c_str()));
    if (piece->seek(after, SEEK_SET) < 0)
        throw RuntimeError(format_message("%s: Failed to read from temp file, %s\n", label.c_str(), piece->errorText()));
}

std::unique_ptr<GenomeIndex> VCFWriter::loadPieceIndex(const std::string& piecePath) const
{
    // Checked first: the loader would only print that it found no file.
    const std::string advice = pieceIndexAdvice(piecePath, dynamic_cast<const Tabix*>(index) != nullptr);
    if (!advice.empty())
        throw RuntimeError(format_message("%s: Failed to load index for file %s: %s\n", label.c_str(),
                                          piecePath.c_str(), advice.c_str()));
    std::unique_ptr<GenomeIndex> pieceIndex = index->clone();
    if (!pieceIndex->loadIndices(piecePath.c_str()))
        throw RuntimeError(format_message("%s: Failed to load index for file %s\n", label.c_str(), piecePath.c_str()));
    return pieceIndex;
}

void VCFWriter::merge(const std::string& piecePath)
{
    const int64_t written = position();
    std::unique_ptr<GenomeIndex> pieceIndex = loadPieceIndex(piecePath);
    IOHandlePtr piece(out->open(piecePath.c_str(), "r"));
    if (!piece) throw RuntimeError(format_message("%s: Failed to open file %s\n", label.c_str(), piecePath.c_str()));
    // Pieces are read through their index, which must list all of them.
    if (dynamic_cast<const Tabix*>(pieceIndex.get())) checkTabixListsFile(piecePath, *pieceIndex, *piece);
    // An empty piece adds nothing, but the first piece still gives the
    // output its header.
    if (pieceIndex->total == 0 && written != 0) return;
    if (index->total == 0 && pieceIndex->total > 0 && !cur && ownedIndex) {
        ownedIndex = pieceIndex->clone();
        index = ownedIndex.get();
    }
    readPieceHeader(piece.get(), piecePath, written == 0, false);
    for (const Contig& c : pieceIndex->contigs) {
        GenomeIndex::ContigIndex* ci = pieceIndex->getContigIndex(c.name);
        if (!ci) continue;
        if (ci->count > 0) {
            checkPieceOrder(piece.get(), *ci, piecePath);
            mergeContig(ci, piece.get(), piecePath);
        }
        pieceIndex->releaseContigIndex(ci);
    }
}

void VCFWriter::close()
{
    finishData();
    publish();
}

void VCFWriter::finishData()
{
    if (out) {
        if (!isClone) merge(static_cast<Result*>(nullptr), nullptr);
        syncIndex();
        if (out->close() != 0)
            throw RuntimeError(format_message("%s: Failed to close output file %s, %s\n", label.c_str(), path.c_str(),
                                              out->errorText()));
        out.reset();
    }
    cur.reset();
}

void VCFWriter::publish()
{
    if (isClone) return;
    if (ownedIndex && path != "-") {
        // The index is saved while the new file is still hidden (it records
        // the final name with the hidden file's size and time, which the
        // rename keeps): an index that cannot be written fails the run before
        // the file is put in place, so no output is left without its index.
        // The old index goes first, so that a reader never finds one that
        // describes another file.
        if (!atomic.inPlace()) removeStaleFile(indexPath());
        if (auto* linear = dynamic_cast<LinearIndex*>(ownedIndex.get())) linear->measureFrom = atomic.path();
        if (!ownedIndex->save(path.c_str())) {
            atomic.abandon();
            throw RuntimeError(format_message("%s: failed to save index for file %s\n", label.c_str(), path.c_str()));
        }
    }
    atomic.commit();
    ownedIndex.reset();
    index = nullptr;
}

int vcfPrintf(VCFWriter* writer, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = writer->output()->vprintf(fmt, args);
    va_end(args);
    return r;
}
