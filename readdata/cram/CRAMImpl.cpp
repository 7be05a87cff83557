/*
 * Puts CRAM reading and writing behind the general alignment-file handle. open() creates either a
 * reader or a writer from the mode, and later calls forward to that object and copy its error code
 * and text into the handle when it fails. Positions are virtual offsets: a file offset shifted
 * left by 16, with the low 16 bits for a place inside it. A region fetch gives the reader its
 * range and index table before the base cursor runs.
 */
#include "readdata/cram/CRAMImpl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <unistd.h>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramRecord.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/CramSupport.h"
#include "readdata/cram/SamHeader.h"
#include "readdata/io/StdioWrapper.h"

CRAMImpl::CRAMImpl(std::string path) : BAMHandle(std::move(path), "CRAM") {}

CRAMImpl::CRAMImpl(IOHandle* io, std::string path) : BAMHandle(io, std::move(path), "CRAM") {}

// Drops the result of close(), so a caller who must know that the last records reached the file
// has to call close() itself first.
CRAMImpl::~CRAMImpl()
{
    (void)close();
    if (io_) (void)ioh_close(io_); // never opened
}

void CRAMImpl::optionsHelp(bool write, FILE* out)
{
    std::fprintf(out, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
    if (write) {
        std::fprintf(out, "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n");
        std::fprintf(out, "  version:     2.1, 3.0 (default: 3.0)\n");
    } else {
        std::fprintf(out, "  decode_md:   1/0 (default: 1)\n");
    }
}

// A null mode reads; a mode that starts with anything but 'r' writes. Either way io_ is cleared
// before the stream is passed on, so the destructor does not close a stream that has a new owner.
void CRAMImpl::open(const char* mode)
{
    if (mode && mode[0] != 'r') {
        IOHandle* io = io_;
        io_ = nullptr;
        errno = 0;
        // Standard output is duplicated, so closing this stream leaves descriptor 1 open for the
        // rest of the program.
        if (!io) io = path_ == "-" ? ioh_dopen(::dup(1), "w") : ioh_open(path_.c_str(), "w");
        if (!io)
            throw RuntimeError(format_message("Failed to open cram file %s: %s\n", path_.c_str(),
                                              errno ? std::strerror(errno) : "corrupted or truncated file"));
        writer_ = std::make_unique<CramFileWriter>(io, path_);
        if (ref_) writer_->setReference(ref_);
        return;
    }
    IOHandle* io = io_;
    io_ = nullptr;
    errno = 0;
    if (!io) io = ioh_open(path_.c_str(), "r");
    int bits = 0;
    if (io) reader_ = CramReader::open(io, path_, &bits);
    if (!reader_)
        throw RuntimeError(format_message("Failed to open cram file %s: %s\n", path_.c_str(),
                                          errno ? std::strerror(errno) : "corrupted or truncated file"));
    if (ref_) reader_->setRefSource(ref_);
}

// Pending records are flushed before the writer closes. A write failure returns early with the
// writer, header and reference still in place, and a further call goes through the same steps
// again. After a success a second call finds nothing left to do.
int CRAMImpl::close()
{
    if (writer_) {
        int r = writer_->flushPending();
        if (r == 0) r = writer_->close();
        if (r < 0) {
            setError(writer_->errorCode() ? writer_->errorCode() : 32,
                     writer_->errorText().empty() ? "cram write error" : writer_->errorText());
            return -1;
        }
        writer_.reset();
    }
    ref_ = nullptr;
    reader_.reset();
    if (ownsHeader_ && header_) {
        bam_header_destroy(header_);
        std::free(header_);
    }
    if (ownsHeader_) header_ = nullptr;
    ownsHeader_ = false;
    return 0;
}

// Works before or after open(): ref_ is kept for open() to apply, and an existing reader or writer
// gets it at once.
void CRAMImpl::setReference(FAHandle* reference)
{
    reference_ = reference;
    ref_ = reference ? CramRef::forReference(reference) : nullptr;
    if (reader_) reader_->setRefSource(ref_);
    if (writer_) writer_->setReference(ref_);
}

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options)
{
    if (writer_) {
        writer_->setOptions(options);
        return true;
    }
    static const char* const kKeys[] = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};
    const char* set = "cram_read_options";
    std::string unknown;
    for (const auto& [key, value] : options) {
        bool known = key == "bam_compression" || key == "async_pool_mem";
        for (const char* k : kKeys) known = known || key == k;
        if (!known) unknown += (unknown.empty() ? "" : ", ") + key;
    }
    if (!unknown.empty()) {
        optionsHelp(false);
        throw InvalidArgument(format_message("%s: Unknown option keys: %s\n", set, unknown.c_str()));
    }
    for (const char* k : kKeys) {
        auto it = options.find(k);
        if (it == options.end()) continue;
        const std::string text = it->second.empty() ? "1" : it->second;
        int v = 0;
        // Options are applied one by one, so those before a bad value stay in force after the
        // throw. Without an open reader, any of these keys ends here too.
        if (!parseIntStrict(text.c_str(), INT32_MIN, INT32_MAX, v) || !reader_ || reader_->setOption(k, v) < 0)
            throw InvalidArgument(format_message("%s: Invalid %s value %s\n", set, k, text.c_str()));
    }
    return true;
}

// Gives null for a handle that is not reading. The clone borrows the header and index and points
// at the statistics of this handle, which therefore has to outlive it and stay open meanwhile.
std::unique_ptr<BAMHandle> CRAMImpl::clone()
{
    if (!reader_) return nullptr;
    auto c = std::make_unique<CRAMImpl>(path_);
    c->reader_ = reader_->clone();
    if (!c->reader_)
        throw RuntimeError(format_message("Failed to clone cram file %s: %s\n", path_.c_str(), reader_->errorText().c_str()));
    c->reader_->setParentStats(&reader_->stats());
    c->index_ = index_; // shared, not owned
    c->ownsIndex_ = 0;
    c->header_ = header_;
    c->ownsHeader_ = false;
    c->reference_ = reference_;
    c->parentCounters_ = &stats_;
    // Each reading thread fetches bases through a cache of its own.
    c->ref_ = ref_ ? ref_->clone() : nullptr;
    c->reader_->setRefSource(c->ref_);
    return c;
}

std::unique_ptr<BAMHandle::FetchState> CRAMImpl::newFetchState() { return std::make_unique<FetchState>(this); }

// The copy is complete before an owned older header is freed, so a failure leaves header_ as it
// was, while a success invalidates pointers into the old one.
int CRAMImpl::readHeader()
{
    if (!reader_ || !reader_->header()) {
        setError(reader_ ? reader_->errorBits() : EBADF, reader_ ? reader_->errorText() : "file is not open");
        return -1;
    }
    auto* h = bam_header_new();
    if (!h || cram_header_targets_copy(reader_->header(), h) < 0) {
        std::free(h);
        setError(CRAM_ERR_MEMORY, "out of memory");
        return -1;
    }
    if (ownsHeader_ && header_) {
        bam_header_destroy(header_);
        std::free(header_);
    }
    header_ = h;
    ownsHeader_ = true;
    return 0;
}

int CRAMImpl::writeHeader()
{
    if (!writer_ || !header_) {
        setError(EBADF, "the file is not open for writing");
        return -1;
    }
    try {
        writer_->setHeader(header_);
    } catch (const Exception& e) {
        setError(CRAM_ERR_HEADER, e.what());
        return -1;
    }
    if (writer_->writeHeader() < 0) {
        setError(writer_->errorCode() ? writer_->errorCode() : 32, writer_->errorText());
        return -1;
    }
    return 0;
}

int CRAMImpl::skipHeader()
{
    // The header was read at open; there is nothing to step over.
    return reader_ && reader_->header() ? 0 : -1;
}

// Moves to the first unplaced record. If the index gives no chunk, endOfData_ makes read() report
// the end until the next seek; a failing query is returned, but a failing read throws.
int CRAMImpl::seekNoCoor()
{
    std::vector<BamChunk> chunks;
    int r = index_ ? index_->query(-1, -1, -1, chunks) : -1;
    if (chunks.empty()) {
        endOfData_ = true;
        return r < 0 ? r : 0;
    }
    ++stats_.seeks;
    ++stats_.fseeks;
    // The reader's text says whether the file or its index is at fault.
    if (seekFrom(chunks[0].beg, true) < 0)
        throw RuntimeError(format_message("Failed to read %s: %s\n", path_.c_str(), reader_->errorText().c_str()));
    bam1_t* b = nullptr;
    int got;
    // The chunk may start with placed records, so they are passed over. The first one with a
    // negative tid is consumed by this loop and given back below for the next read().
    while ((got = reader_->next(&b)) > 0 && b->tid >= 0) {
    }
    bam_destroy(b);
    if (got < 0) {
        setError(reader_->errorBits() ? reader_->errorBits() : CRAM_ERR_IO, reader_->errorText());
        throw RuntimeError(format_message("Failed to read %s: %s\n", path_.c_str(), reader_->errorText().c_str()));
    }
    if (got > 0) reader_->unread();
    return 0;
}

int CRAMImpl::read(bam1_t** b)
{
    if (endOfData_ || !reader_) return 0;
    int r = reader_->next(b);
    if (r > 0) return 56;
    if (r == 0) return 0;
    setError(reader_->errorBits() ? reader_->errorBits() : CRAM_ERR_IO, reader_->errorText());
    return -1;
}

int CRAMImpl::writeRecord(const bam1_t* b)
{
    if (!writer_) {
        setError(EBADF, "the file is not open for writing");
        return -1;
    }
    // l_qname counts the closing NUL, so a length of 1 is an empty name.
    if (b->l_qname <= 1) {
        setError(64, "output empty query name");
        return -1;
    }
    if (writer_->addRecord(b) < 0) {
        setError(writer_->errorCode() ? writer_->errorCode() : 32, writer_->errorText());
        return -1;
    }
    return 0;
}

int64_t CRAMImpl::tell()
{
    if (writer_) return writer_->tell() << 16;
    return reader_ ? reader_->tell() : 0;
}

// Splits a virtual offset: 0x12340002 asks for file offset 0x1234 and slice 2 there. endOfData_ is
// cleared even when the seek fails.
int CRAMImpl::seek(int64_t offset)
{
    endOfData_ = false;
    if (!reader_ || offset < 0) return -1;
    if (reader_->seekToSlice(offset >> 16, int(offset & 0xFFFF)) < 0) {
        setError(reader_->errorBits() ? reader_->errorBits() : CRAM_ERR_IO, reader_->errorText());
        return -1;
    }
    return 0;
}

int CRAMImpl::seekFrom(uint64_t chunkBeg, bool fromIndex)
{
    // A .bai chunk starts where the reader must check that it lies before
    // the records asked for.
    const auto* index = dynamic_cast<const CramIndex*>(index_);
    // An exact seek serves a region that continues the last one, a .crai index and a handle with
    // no CRAM index; dynamic_cast of a null index_ gives null, which covers that case.
    if (!fromIndex || !index || index->hasCrai()) return seek(int64_t(chunkBeg));
    endOfData_ = false;
    if (!reader_ || reader_->seekToSliceBefore(int64_t(chunkBeg >> 16), int(chunkBeg & 0xFFFF)) < 0) {
        setError(reader_ && reader_->errorBits() ? reader_->errorBits() : CRAM_ERR_IO,
                 reader_ ? reader_->errorText() : "file is not open");
        return -1;
    }
    return 0;
}

int CRAMImpl::flush()
{
    if (writer_ && (writer_->flushPending() < 0)) {
        setError(writer_->errorCode() ? writer_->errorCode() : 32, writer_->errorText());
        return -1;
    }
    return 0;
}

// The header is borrowed from here on. Passing the one already held keeps it alive but gives up
// ownership, so freeing it becomes the caller's task.
void CRAMImpl::setHeader(bam_header_t* header)
{
    if (ownsHeader_ && header_ && header_ != header) {
        bam_header_destroy(header_);
        std::free(header_);
    }
    ownsHeader_ = false;
    header_ = header;
}

// ==== cursor =================================================================

void CRAMImpl::FetchState::fetch(int tid_, int beg_, int end_, int minpos_)
{
    if (auto* h = static_cast<CRAMImpl*>(handle); h && h->reader_) {
        // The cursor's range is 0-based and half-open, the reader's 1-based with the end included:
        // 99 to 200 becomes 100 to 200. The start is widened before 1 is added, so INT_MAX does
        // not overflow.
        h->reader_->setRange(tid_ < 0 ? -1 : tid_, int64_t(beg_) + 1, end_);
        if (auto* index = dynamic_cast<CramIndex*>(h->index())) h->reader_->setIndex(index->table());
    }
    BAMHandle::FetchState::fetch(tid_, beg_, end_, minpos_);
}

void CRAMImpl::FetchState::seekTo(uint64_t offset)
{
    auto* h = static_cast<CRAMImpl*>(handle);
    const int64_t old = h->tell();
    ++h->stats().seeks;
    // A region that goes on where the last one ended is not the index's.
    if (h->seekFrom(offset, continuation == 0) < 0) {
        const char* why = handle->errorCode() ? handle->errorText() : "corrupted or truncated";
        throw RuntimeError(format_message("Failed to read %s: %s\n", handle->path().c_str(), why));
    }
    // Only a change in the file offset part counts as a file seek: 0x50001 to 0x50003 differ below
    // bit 16 and do not count, 0x50003 to 0x70000 does.
    if ((uint64_t(handle->tell()) ^ uint64_t(old)) >> 16) ++handle->stats().fseeks;
}
