/*
 * Opens a CRAM file and hands out its records as bam1_t. open() checks the file definition, loads
 * the SAM header and insists on the end-of-file container before a reader exists. next() then
 * walks the records of the decoded slice, moves to the next slice or container when they run out,
 * and applies the range and the order check on the way. Failures gather in sticky error bits, with
 * refusal_ holding a more exact reason where there is one, and errorText() picks the wording.
 * Clones share the set of printed findings and can add their statistics to a parent.
 */
#include "readdata/cram/CramReader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/cram/CramBlock_internal.h"
#include "readdata/cram/CramReader_internal.h"
#include "readdata/cram/CramRecord.h"
#include "readdata/cram/SamHeader.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/StdioWrapper.h"

void CramReadStats::add(const CramReadStats& o)
{
    reads += o.reads;
    skipped += o.skipped;
    dropped += o.dropped;
    containers += o.containers;
    slices += o.slices;
    rewind_slices += o.rewind_slices;
}

using namespace cram_detail;

// Holds the full text of the lines printed so far, so two findings count as the same only when
// they match to the last character. The mutex is needed because clones may run on different
// threads.
struct CramReader::Reports {
    std::mutex mu;
    std::set<std::string> said;
};

namespace {

int dumpStat()
{
    static const int v = [] {
        const char* s = std::getenv("cram_dumpstat");
        return s ? std::atoi(s) : 0;
    }();
    return v;
}

} // namespace

// ==== opening ==================================================================

std::unique_ptr<CramReader> CramReader::open(IOHandle* io, const std::string& path, int* error_bits)
{
    std::unique_ptr<CramReader> r(new CramReader);
    // The reader owns the handle from here, so each early return below closes it through the
    // destructor.
    r->io_ = io;
    r->fd_.fp = io;
    r->fd_.path = path;
    r->reports_ = std::make_shared<Reports>();
    if (!r->readFileDefinition() || !r->readHeader()) {
        *error_bits = r->fd_.error_bits ? r->fd_.error_bits : CRAM_ERR_IO;
        return nullptr;
    }
    // A file cut short at a container boundary reads as complete; only the
    // missing end-of-file container tells.
    if (!r->hasEofContainer()) {
        std::fprintf(stderr, "%s: no CRAM end-of-file container at the end; the file is truncated\n", path.c_str());
        r->fd_.error_bits |= CRAM_ERR_IO;
        *error_bits = r->fd_.error_bits ? r->fd_.error_bits : CRAM_ERR_IO;
        return nullptr;
    }
    *error_bits = 0;
    return r;
}

CramReader::~CramReader()
{
    retireSlice();
    cur_.reset();
    if (parentStats_) {
        // Clones of one file close on their own threads.
        static std::mutex mu;
        std::lock_guard<std::mutex> lock(mu);
        parentStats_->add(stats_);
    }
    else if (dumpStat())
        std::fprintf(stderr,
                     "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped %s\n",
                     long(stats_.containers), long(stats_.slices), long(stats_.rewind_slices), long(stats_.reads),
                     long(stats_.skipped), long(stats_.dropped), fd_.path.c_str());
    if (header_) sam_hdr_release(header_);
    if (io_) (void)ioh_close(io_);
}

std::unique_ptr<CramReader> CramReader::clone() const
{
    // The clone gets its own handle and parses the header again, so the two readers share no file
    // position. Range, index rows, reference source and statistics parent are not copied and have
    // to be set on the clone.
    IOHandle* io = ioh_dup(io_, "r");
    if (!io) return nullptr;
    int bits = 0;
    std::unique_ptr<CramReader> c = open(io, fd_.path, &bits);
    if (!c) return nullptr;
    c->decodeMd_ = decodeMd_;
    c->ignoreMd5_ = ignoreMd5_;
    c->fd_.ignore_crc32 = fd_.ignore_crc32;
    c->fd_.verbose = fd_.verbose;
    c->checkOrder_ = checkOrder_;
    c->indexFile_ = indexFile_;
    c->reports_ = reports_;
    return c;
}

int CramReader::setOption(const std::string& name, int value)
{
    if (name == "decode_md")
        decodeMd_ = value != 0;
    else if (name == "ignore_md5")
        ignoreMd5_ = value != 0;
    else if (name == "ignore_crc32")
        fd_.ignore_crc32 = value != 0;
    else if (name == "verbose")
        fd_.verbose = value;
    else
        return -1;
    return 0;
}

void CramReader::setCheckOrder(bool on)
{
    // The tag text includes its key, so the comparison starts after the three characters of "SO:".
    // Without a header, an HD line or an SO tag the check stays off.
    sam_hdr_line* hd = on && header_ ? sam_hdr_lookup_line(header_, "HD", nullptr, nullptr) : nullptr;
    const sam_hdr_tag* so = hd ? sam_hdr_lookup_tag(header_, hd, "SO", nullptr) : nullptr;
    checkOrder_ = so && std::strcmp(so->str + 3, "coordinate") == 0;
}

int CramReader::fail(int bits)
{
    // Bits are added and not replaced, so an earlier cause survives later failures. Functions
    // returning bool use the comma form to turn the -1 into false.
    fd_.error_bits |= bits;
    return -1;
}

std::string CramReader::errorText() const
{
    const int f = fd_.error_bits;
    // Several causes can be set at once, so the order of these tests matters: a refused record
    // also sets the I/O bit, and would read as a corrupted file if that bit were tested first.
    if (!refusal_.empty()) return refusal_;
    if (indexMismatch_)
        return "it and its index " + indexName() + " disagree; the file or the index is damaged (rebuild the index "
               "if the file is sound)";
    if (f & CRAM_ERR_UNSUPPORTED)
        return "CRAM block compression method " + std::to_string(fd_.unsupported_method) + " (CRAM 3.1) is not supported";
    if (f & CRAM_ERR_IO) return fd_.sys_errno ? std::strerror(fd_.sys_errno) : "corrupted or truncated file";
    if (f & CRAM_ERR_HEADER) return "corrupted or invalid header";
    if (f & CRAM_ERR_LIBRARY) return "lib error";
    if (f & CRAM_ERR_MEMORY) return "out of memory";
    if (f & CRAM_ERR_USAGE) return "usage error";
    if (f & CRAM_ERR_NO_REFERENCE) return "missing reference";
    return fd_.sys_errno ? std::strerror(fd_.sys_errno) : "cram read error";
}

bool CramReader::readFileDefinition()
{
    uint8_t def[26];
    if (!cram_read_fully(io_, def, sizeof def)) return fail(CRAM_ERR_IO), false;
    if (std::memcmp(def, "CRAM", 4) != 0) return fail(CRAM_ERR_HEADER), false;
    const int major = def[4], minor = def[5];
    if (major >= 4 || major < 1) {
        std::fprintf(stderr, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n", major, minor);
        return fail(CRAM_ERR_HEADER), false;
    }
    // Major and minor share one number that compares in version order: 3.0 is 0x300 and 2.1 is
    // 0x201.
    fd_.version = major * 256 + minor;
    return true;
}

bool CramReader::readHeader()
{
    if (fd_.version < 0x200) {
        // 1.x: the text follows the file definition, after its length.
        uint8_t lb[4];
        if (!cram_read_fully(io_, lb, 4)) return fail(CRAM_ERR_HEADER), false;
        const int64_t len = int64_t(uint32_t(lb[0]) | uint32_t(lb[1]) << 8 | uint32_t(lb[2]) << 16 | uint32_t(lb[3]) << 24);
        const int64_t size = io_->size();
        // The length is checked before memory is taken for it. With 30 bytes of a 1000-byte file
        // read, a length of 971 is refused. A negative size means it is not known, and then the
        // read itself finds a short file.
        if (len > INT32_MAX || (size >= 0 && len > size - ioh_tell(io_))) return fail(CRAM_ERR_HEADER), false;
        std::string text(size_t(len), '\0');
        if (len && !cram_read_fully(io_, text.data(), size_t(len))) return fail(CRAM_ERR_HEADER), false;
        if (!parseHeaderText(text.data(), size_t(len))) return false;
        firstContainer_ = nextOffset_ = ioh_tell(io_);
        return true;
    }
    std::unique_ptr<Container> c = readContainerHeader();
    if (!c) return fail(CRAM_ERR_HEADER), false;
    if (c->numBlocks < 1) return fail(CRAM_ERR_HEADER), false;
    BlockPtr b(cram_data_block_read(&fd_, c->length));
    if (!b || cram_uncompress_block(b.get()) < 0) return fail(CRAM_ERR_HEADER), false;
    Cursor cur{b->data, b->data + b->uncomp_size};
    // The block starts with the little-endian length of the text. Both takes are checked for null
    // before their bytes are used.
    const uint8_t* lp = cur.take(4);
    if (!lp) return fail(CRAM_ERR_HEADER), false;
    const int32_t len = int32_t(uint32_t(lp[0]) | uint32_t(lp[1]) << 8 | uint32_t(lp[2]) << 16 | uint32_t(lp[3]) << 24);
    const uint8_t* text = cur.take(len);
    if (!text) return fail(CRAM_ERR_HEADER), false;
    if (!parseHeaderText(reinterpret_cast<const char*>(text), size_t(len))) return false;
    // Skip the rest of the header container (padding, further blocks).
    firstContainer_ = nextOffset_ = c->end();
    if (ioh_seek(io_, firstContainer_, SEEK_SET) < 0) return fail(CRAM_ERR_IO), false;
    return true;
}

bool CramReader::parseHeaderText(const char* text, size_t len)
{
    header_ = sam_hdr_from_text(text, len);
    if (!header_) return fail(CRAM_ERR_HEADER), false;
    // The reference list, by @SQ order.
    for (const sam_hdr_sq& sq : header_->sq) {
        if (!sq.name) return fail(CRAM_ERR_HEADER), false;
        fd_.refs.refs.push_back({sq.name.get(), sq.length});
    }
    // Looks at the last read group alone; unknownRg_ stays -1 unless that one has this name.
    if (!header_->rg.empty() && header_->rg.back().name && std::strcmp(header_->rg.back().name.get(), "UNKNOWN") == 0)
        unknownRg_ = int(header_->rg.size()) - 1;
    return true;
}

// ==== iteration ==========================================================================

void CramReader::setRange(int ref_id, int64_t start, int64_t end)
{
    // Stores the limits without moving the reader or clearing atEnd_. The flag below belongs to
    // one range, so a new range starts it afresh.
    rangeRef_ = ref_id;
    // Unplaced records have no positions to compare.
    rangeStart_ = ref_id == -1 ? INT64_MIN : start;
    rangeEnd_ = ref_id == -1 ? INT64_MAX : end;
    rangeSlicesRead_ = false;
}

int CramReader::next(bam1_t** bp)
{
    for (;;) {
        if (atEnd_) return 0;
        if (slice_ && rec_ < slice_->numRecords) {
            const Rec& r = slice_->recs[size_t(rec_)];
            // The order is checked before the range filter, so records that the range skips are
            // checked too.
            if (checkOrder_ && !inOrder(r)) return fail(CRAM_ERR_IO);
            if (rangeRef_ != -2) {
                // For reference 1 from 101, a record of that reference ending at 100 is skipped
                // and one ending at 101 is taken. Reference 2 stops the read and reference 0 is
                // skipped. A start past rangeEnd_ is not a stop by itself; it only triggers the
                // check of the listed slices below.
                const int R = rangeRef_;
                bool take = false, stop = false;
                if (R >= 0 && r.refId >= 0) {
                    // A read that covers no reference base (its end is the
                    // base before its start) lies at its start, as the
                    // alignment-file handle places it.
                    if (r.refId > R) stop = true;
                    else take = r.refId == R && std::max(r.aend, r.apos) >= rangeStart_;
                } else if (r.refId != R) {
                    // One of the two is unplaced here. An unplaced record lies after any placed
                    // range and stops it; a placed record lies before the unplaced ones and is
                    // skipped.
                    stop = r.refId < 0;
                } else {
                    take = r.aend >= rangeStart_;
                }
                // A record past the range ends it once the slices the index
                // lists for it are known to hold none before it.
                if ((stop || (take && R >= 0 && r.apos > rangeEnd_)) && !rangeSlicesRead_) {
                    // Set before the call, so that the same record does not trigger it again on
                    // the next pass. The loop then fetches the record anew, because reading other
                    // slices can replace the one r refers to.
                    rangeSlicesRead_ = true;
                    if (!readRangeSlices()) return -1;
                    continue;
                }
                if (stop) {
                    atEnd_ = true;
                    return 0;
                }
                if (!take) {
                    ++stats_.skipped;
                    ++rec_;
                    continue;
                }
            }
            if (!*bp) {
                *bp = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
                if (!*bp) return fail(CRAM_ERR_MEMORY);
            }
            bam1_t* b = *bp;
            Slice& s = *slice_;
            const char* name = reinterpret_cast<const char*>(s.names->data) + r.name;
            int nameLen = int(r.nameLen);
            if (nameLen == 0) {
                // Both mates must get the same made-up name, so the later one takes the number of
                // the earlier. With recordCounter 1000, record 3 and its mate, record 7, both
                // become number 1004.
                const int64_t m = r.mateLine >= 0 && r.mateLine < rec_ ? r.mateLine + 1 : rec_ + 1;
                // A BAM name holds 254 bytes: a long prefix gives way, the
                // record number that tells the names apart stays.
                const std::string number = ":" + std::to_string(s.recordCounter + m);
                madeName_ = prefix();
                madeName_.resize(std::min(madeName_.size(), 254 - std::min<size_t>(number.size(), 254)));
                madeName_ += number;
                name = madeName_.data();
                nameLen = int(std::min<size_t>(madeName_.size(), 254));
            }
            // The read group comes from the file, so it is checked before it indexes the header's
            // list; -1 means none.
            if (r.rg < -1 || (header_ && r.rg >= int(header_->rg.size()))) return fail(CRAM_ERR_IO);
            const char* rgId = r.rg >= 0 ? header_->rg[size_t(r.rg)].name.get() : nullptr;
            const size_t rgLen = rgId ? std::strlen(rgId) : 0;
            // The read group tag takes two key bytes, one type byte and the ending NUL besides its
            // value: "grp1" needs 8 bytes.
            const int extra = int(r.auxSize + (rgId ? rgLen + 4 : 0));
            const uint32_t* cig = r.ncigar ? s.cigar.data() + r.cigar : nullptr;
            if (cram_build_bam_record(b, extra, name, nameLen, r.flags, r.refId, r.apos, r.aend, r.mq, int(r.ncigar),
                                      cig, r.mateRef, r.matePos, r.tlen, r.len, s.seq.data() + r.seq,
                                      s.qual.data() + r.qual) < 0)
                return fail(CRAM_ERR_IO);
            // The tags go behind the fields just built, in the room asked for through extra.
            // data_len grows only after they are copied, since it marks where they start.
            uint8_t* aux = b->data + b->data_len;
            if (r.auxSize) std::memcpy(aux, s.tags->data + r.aux, r.auxSize);
            aux += r.auxSize;
            if (rgId) {
                aux[0] = 'R';
                aux[1] = 'G';
                aux[2] = 'Z';
                std::memcpy(aux + 3, rgId, rgLen + 1);
            }
            b->data_len += extra;
            b->l_aux = extra;
            if (bam_cigar_may_be_placeholder(b)) {
                // Older writers kept a long CIGAR behind its BAM placeholder.
                std::string why;
                if (bam_cigar_from_tag(b, &why) < 0) {
                    report("%s: read %s at %s %s\n", fd_.path.c_str(), bam_qname(b), place(r.refId, r.apos).c_str(),
                           why.c_str());
                    refusal_ = "read " + std::string(bam_qname(b)) + " has a CG tag that does not fit its placeholder CIGAR";
                    return fail(CRAM_ERR_IO);
                }
                // The CIGAR has just been replaced, so the end is worked out again from the new
                // one.
                b->end = bam_calc_end(b, bam_cigar(b));
            }
            ++rec_;
            return 1;
        }
        // There is one landmark per slice. A sliceNo_ of -1 means that no slice of the container
        // is open, and the read goes on to the next container.
        if (cur_ && sliceNo_ >= 0 && sliceNo_ + 1 < int(cur_->landmarks.size())) {
            if (!openSlice(*cur_, sliceNo_ + 1)) return -1;
            continue;
        }
        // False stands for both the end of the data and a failure; the error bits tell them apart.
        if (!nextContainer()) return fd_.error_bits ? -1 : 0;
    }
}

bool CramReader::inOrder(const Rec& r)
{
    // After reference 1 position 500, another record at 500 passes, while position 499 or any
    // position on reference 0 is refused. Unplaced records pass anywhere, but a placed one after
    // them does not. With orderKnown_ false there is nothing to compare with, and the record
    // becomes the new starting point.
    const bool ok = !orderKnown_ || r.refId < 0 ||
                    (lastRefId_ >= 0 && (r.refId > lastRefId_ || (r.refId == lastRefId_ && r.apos >= lastPos_)));
    if (ok) {
        orderKnown_ = true;
        lastRefId_ = r.refId;
        lastPos_ = r.apos;
        return true;
    }
    refuseOutOfOrder(r, rec_, lastRefId_, lastPos_);
    return false;
}

void CramReader::refuseOutOfOrder(const Rec& r, int recNo, int32_t prevRef, int32_t prevPos)
{
    const std::string name(reinterpret_cast<const char*>(slice_->names->data) + r.name, r.nameLen);
    report("%s: record %d of slice %d of the container at byte %ld (%s%s%s) comes after %s; %s\n", fd_.path.c_str(),
           recNo + 1, sliceNo_ + 1, long(cur_ ? cur_->offset : -1), name.c_str(), name.empty() ? "" : " at ",
           place(r.refId, r.apos).c_str(), place(prevRef, prevPos).c_str(), kNotSortedText);
    // The read that fails says why: the file is sound, only not sorted.
    refusal_ = kNotSortedText;
}

void CramReader::report(const char* fmt, ...)
{
    std::string line;
    va_list ap;
    va_start(ap, fmt);
    vappendf(line, fmt, ap);
    va_end(ap);
    if (line.empty()) return;
    {
        std::lock_guard<std::mutex> lock(reports_->mu);
        // insert() tells whether the line is new, so looking it up and adding it are one step
        // under the lock, and of two clones with the same finding exactly one prints it.
        repeated_ = !reports_->said.insert(line).second;
    }
    if (!repeated_) std::fputs(line.c_str(), stderr);
}

void CramReader::unread()
{
    // Steps back within the decoded slice; at its first record there is nothing to undo. The
    // record then meets the order check a second time and passes, since equal positions are in
    // order.
    if (rec_ > 0) --rec_;
}

std::string CramReader::prefix() const
{
    const size_t slash = fd_.path.rfind('/');
    return slash == std::string::npos ? fd_.path : fd_.path.substr(slash + 1);
}
