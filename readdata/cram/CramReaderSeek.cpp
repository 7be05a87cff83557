// The container map and window navigation: stepping over containers that
// lie outside the range, keeping the finished container for a seek back,
// seeks to slices and where the reader stands.
#include "readdata/cram/CramReader.h"

#include <cstdio>

#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramReader_internal.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/StdioWrapper.h"

using namespace cram_detail;

// Moves the reader between the containers and slices of a CRAM file. Reading on goes through
// nextContainer and jumps through seekToSlice; when a range is set, both call nextInRange until it
// returns a container or reports that there is none. cur_, slice_, sliceNo_ and rec_ say where
// reading stands, nextOffset_ where the next header is looked for, and parked_ and spare_ hold a
// finished container and a slice kept for reuse. An open slice is parked or retired before another
// container takes its place, and retiring with no slice open leaves the old spare alone.
void CramReader::retireSlice()
{
    if (slice_) spare_ = std::move(slice_);
}

// The container, its open slice and the slice's number move out together, leaving no current
// position. There is one parking place, so whatever was parked before is dropped first.
void CramReader::park()
{
    if (!cur_) return;
    dropParked();
    parked_ = std::move(cur_);
    parkedSlice_ = std::move(slice_);
    parkedSliceNo_ = parkedSlice_ ? sliceNo_ : -1;
    sliceNo_ = -1;
}

void CramReader::dropParked()
{
    if (parkedSlice_ && !spare_) spare_ = std::move(parkedSlice_);
    parkedSlice_.reset();
    parked_.reset();
    parkedSliceNo_ = -1;
}

// Examines the container at *pos. A null result is explained by *status: -1 means it was stepped
// over and *pos now points behind it, 1 that it lies after the range, 0 that none could be read.
// *status is not set when a container is returned, so callers must test the pointer first. They
// also retire the open slice beforehand, because a revived one is moved into slice_.
std::unique_ptr<Container> CramReader::nextInRange(int64_t* pos, int* status, bool* revived)
{
    *revived = false;
    const int64_t P = *pos;
    const bool ranged = rangeRef_ != -2;
    bool known = false;
    if (const CramContainerSpan* sp = spans_.find(P)) {
        const CramRangeSide side = cramCompareToRange(sp->refId, sp->first, sp->last, rangeRef_, rangeStart_, rangeEnd_);
        if (side == CramRangeSide::Before || sp->length == 0) {
            *pos = P + sp->totalSize;
            *status = -1;
            return nullptr;
        }
        if (side == CramRangeSide::After) {
            *status = 1;
            return nullptr;
        }
        known = true;
    }
    if (ioh_seek(io_, P, SEEK_SET) < 0) {
        *status = 0;
        return fail(CRAM_ERR_IO), nullptr;
    }
    if (parked_ && parked_->offset == P) {
        std::unique_ptr<Container> c = std::move(parked_);
        std::unique_ptr<Slice> sl = std::move(parkedSlice_);
        const int no = parkedSliceNo_;
        parkedSliceNo_ = -1;
        // Reviving promises slice 0 at its first record, so any other parked slice only lends its
        // buffers and the header is read again.
        if (sl && no == 0) {
            // Decoded before: its records are served again from the start.
            slice_ = std::move(sl);
            sliceNo_ = 0;
            rec_ = 0;
            *revived = true;
            return c;
        }
        if (sl && !spare_) spare_ = std::move(sl);
    }
    std::unique_ptr<Container> c = readContainerHeader();
    if (!c) {
        *status = 0;
        return nullptr;
    }
    // A refId of -2 marks records of several references: the header has no single span to store or
    // compare, so the container is kept.
    if (c->refId != -2) {
        if (!known) spans_.put(c->span());
        if (ranged) {
            // The last position is inclusive: start 1001 with span 500 gives 1500. The sum is made
            // in 64 bits so that it cannot overflow.
            const CramRangeSide side =
                cramCompareToRange(c->refId, c->refStart, int64_t(c->refStart) + c->refSpan - 1, rangeRef_,
                                   rangeStart_, rangeEnd_);
            if (side == CramRangeSide::Before) {
                *pos = c->end();
                *status = -1;
                return nullptr;
            }
            if (side == CramRangeSide::After) {
                *status = 1;
                return nullptr;
            }
        }
    }
    if (c->length == 0) {
        *pos = c->end();
        *status = -1;
        return nullptr;
    }
    return c;
}

bool CramReader::nextContainer()
{
    // A finished container is kept: a later region may start in it again.
    if (cur_) {
        nextOffset_ = cur_->end();
        park();
    }
    retireSlice();
    sliceNo_ = -1;
    for (;;) {
        std::unique_ptr<Container> c;
        bool revived = false;
        int status = 0;
        if (rangeRef_ == -2) {
            if (ioh_seek(io_, nextOffset_, SEEK_SET) < 0) return fail(CRAM_ERR_IO), false;
            c = readContainerHeader();
        } else {
            do c = nextInRange(&nextOffset_, &status, &revived);
            while (!c && status == -1);
            if (!c && status == 1) {
                // The range ends here; the next region starts reading here.
                atEnd_ = true;
                return false;
            }
        }
        if (!c && !fd_.error_bits && fd_.version >= 0x201) {
            // Files from 2.1 on end with an end-of-file container.
            std::fprintf(stderr, "%s: the data ends without the CRAM end-of-file container; the file is truncated\n",
                         fd_.path.c_str());
            return fail(CRAM_ERR_IO), false;
        }
        // What remains is a read error, or a file older than 2.1 whose data has simply run out.
        if (!c) return false;
        if (c->isEof()) {
            nextOffset_ = c->offset;
            atEnd_ = true;
            return false;
        }
        nextOffset_ = c->end();
        // A revived container still has its compression header and its decoded slice 0, so neither
        // is read again.
        if (revived) {
            cur_ = std::move(c);
            return true;
        }
        // Before 2.0 the landmarks come with the compression header, so an empty list is
        // conclusive here only from 2.0 on; older files are tested again once that header is read.
        if (c->numRecords == 0 || (c->landmarks.empty() && fd_.version >= 0x200)) continue;
        if (!readCompressionHeader(*c)) return false;
        if (c->landmarks.empty()) continue;
        cur_ = std::move(c);
        return openSlice(*cur_, 0);
    }
}

// Returns 0 also when nothing is left to read from this point, with atEnd_ set; -1 means a bad
// argument or a failure. With a range set, the scan may settle on a later container.
int CramReader::seekToSlice(int64_t offset, int slice)
{
    if (slice < 0 || offset < 0) return -1;
    atEnd_ = false;
    orderKnown_ = false;
    if (cur_ && cur_->offset == offset && cur_->comp) {
        if (slice_ && sliceNo_ == slice) {
            ++stats_.rewind_slices;
            rec_ = 0;
            return 0;
        }
    } else {
        if (slice_) stats_.dropped += slice_->numRecords - rec_;
        park();
        retireSlice();
        sliceNo_ = -1;
        nextOffset_ = offset;
        std::unique_ptr<Container> c;
        bool revived = false;
        if (rangeRef_ == -2) {
            if (ioh_seek(io_, offset, SEEK_SET) < 0) return fail(CRAM_ERR_IO);
            c = readContainerHeader();
        } else {
            int status = 0;
            do c = nextInRange(&nextOffset_, &status, &revived);
            while (!c && status == -1);
        }
        if (!c && fd_.error_bits) return -1;
        if (!c || c->isEof() || (c->landmarks.empty() && fd_.version >= 0x200)) {
            // The end of the data, or the range lies before this point:
            // nothing to read from here.
            if (c) nextOffset_ = c->offset;
            atEnd_ = true;
            return 0;
        }
        if (c->offset != offset) slice = 0; // the range begins further on
        if (revived) {
            cur_ = std::move(c);
            if (slice == 0) return 0;
            retireSlice();
            sliceNo_ = -1;
        } else {
            if (!readCompressionHeader(*c)) return -1;
            if (c->landmarks.empty()) {
                atEnd_ = true;
                return 0;
            }
            cur_ = std::move(c);
        }
    }
    const int n = int(cur_->landmarks.size());
    if (slice >= n) {
        std::fprintf(stderr, "Cram seek to container (@%ld) slice %d, beyond the number of slices %d. Seek to slice %d instead.\n",
                     long(offset), slice, n, n - 1);
        slice = n - 1;
    }
    if (slice_) stats_.dropped += slice_->numRecords - rec_;
    if (!openSlice(*cur_, slice)) {
        // (a sound file this reader cannot decode, or one refused for its
        // order, is said so by the error text)
        if (!(fd_.error_bits & CRAM_ERR_UNSUPPORTED) && !repeated_ && refusal_.empty())
            std::fprintf(stderr, "failed to decode slice\n");
        return -1;
    }
    return 0;
}

// Seeks to a slice that the index places before the range and checks that claim against the file,
// since a slice starting too late could hide earlier records of the range.
int CramReader::seekToSliceBefore(int64_t offset, int slice)
{
    if (offset == firstContainer_ && slice == 0) return seekToSlice(offset, slice);
    const int R = rangeRef_;
    // For a range on reference 2 from 1000, all of reference 1 and position 999 on reference 2 are
    // before it, 1000 is not. When R is negative, anything placed on a reference is before.
    const auto before = [&](int ref, int64_t pos) {
        return ref >= 0 && (R < 0 || ref < R || (ref == R && pos < rangeStart_));
    };
    const std::string range = R < 0 ? std::string("the unplaced records") : place(R, rangeStart_);
    const std::string what = "slice " + std::to_string(slice + 1) + " of the container at byte " + std::to_string(offset);
    // The container header tells when all of it lies before the range, or
    // none of it; otherwise the slice's first record does.
    int verdict = 0;
    // verdict is 1 for before the range, -1 for not before it and 0 for undecided. The header
    // leaves it at 0 when the span straddles the start (500 to 1500 against 1000) or several
    // references are mixed.
    std::string holds;
    {
        std::unique_ptr<Container> read;
        const Container* c = cur_ && cur_->offset == offset ? cur_.get() : nullptr;
        if (!c) {
            read = peekContainerHeader(offset);
            c = read.get();
        }
        // (before 2.0 the slices are listed in the compression header)
        if (!c || c->isEof() || (fd_.version >= 0x200 && slice >= int(c->landmarks.size()))) {
            if (!fd_.sys_errno)
                indexDisagrees("no " + what + " can be read, where its index lists one");
            return fail(CRAM_ERR_IO);
        }
        // A container of several references may be known by its records'
        // span, and then stepped over by it.
        const CramContainerSpan* known = R != -2 ? spans_.find(offset) : nullptr;
        const int ref = known ? known->refId : c->refId;
        const int64_t first = known ? known->first : c->refStart;
        const int64_t last = known ? known->last : int64_t(c->refStart) + c->refSpan - 1;
        if (ref == -1) {
            verdict = -1;
            holds = "unplaced records";
        } else if (ref >= 0) {
            if (before(ref, last))
                verdict = 1;
            else if (!before(ref, first))
                verdict = -1;
            holds = "records from " + place(ref, first);
        }
    }
    // The slice is there: a failure to read it is the file's.
    if (verdict >= 0 && seekToSlice(offset, slice) < 0) return -1;
    if (verdict == 0) {
        // A seek that returned 0 may have ended on another slice or at the end of the data, and
        // then the claim is not confirmed.
        const bool opened = cur_ && cur_->offset == offset && sliceNo_ == slice && slice_;
        const Rec* first = opened && slice_->numRecords > 0 ? &slice_->recs[0] : nullptr;
        verdict = first && before(first->refId, first->apos) ? 1 : -1;
        holds = first ? "its first record at " + place(first->refId, first->apos) : "no record";
        if (first && first->refId < 0) holds = "an unplaced record first";
    }
    if (verdict > 0) return 0;
    indexDisagrees("its index puts " + what + " before " + range + ", but it holds " + holds);
    return fail(CRAM_ERR_IO);
}

// Reads ahead through the slices the index lists for the range to test the record order across
// them, then puts the reader back where it stood.
bool CramReader::readRangeSlices()
{
    if (!index_ || !checkOrder_ || !cur_ || !slice_ || sliceNo_ < 0) return true;
    std::vector<BamChunk> chunks;
    index_->chunks(rangeRef_, rangeStart_ - 1, rangeEnd_, chunks);
    if (chunks.empty()) return true;
    // A chunk's end is exclusive and is packed as in at(): an end at container 5000, slice 3 makes
    // slice 2 the last one to visit.
    const uint64_t last = chunks.back().end - 1;
    const auto at = [&] { return uint64_t(cur_->offset) << 16 | uint64_t(sliceNo_); };
    const int64_t backOffset = cur_->offset;
    const int backSlice = sliceNo_, backRec = rec_;
    if (at() >= last) return true;
    // Each slice's own order is checked when it is opened; the records read
    // here check that each follows the one before it.
    for (;;) {
        if (slice_ && rec_ < slice_->numRecords) {
            if (!inOrder(slice_->recs[size_t(rec_)])) return fail(CRAM_ERR_IO), false;
            ++rec_;
            // One record of the last slice is enough: it ties that slice to the one before, and
            // its inner order was tested on opening.
            if (at() >= last) break;
            continue;
        }
        if (cur_ && sliceNo_ >= 0 && sliceNo_ + 1 < int(cur_->landmarks.size())) {
            if (!openSlice(*cur_, sliceNo_ + 1)) return false;
            continue;
        }
        if (!nextContainer()) {
            if (fd_.error_bits) return false;
            break;
        }
    }
    if (seekToSlice(backOffset, backSlice) < 0) return false;
    // seekToSlice can return 0 without landing on the slice asked for, so the place is verified
    // before rec_ is restored.
    if (!cur_ || cur_->offset != backOffset || sliceNo_ != backSlice || !slice_ || backRec >= slice_->numRecords)
        return fail(CRAM_ERR_IO), false;
    rec_ = backRec;
    return true;
}

int64_t CramReader::tellBytes() { return ioh_tell(io_); }

// Packs the container's offset above a 16-bit slice number. A slice read to its end counts as the
// next one: container 5000 with slice 2 used up gives 5000 * 65536 + 3 = 327680003.
int64_t CramReader::tell()
{
    if (cur_ && slice_) {
        const int s = sliceNo_ + (rec_ >= slice_->numRecords ? 1 : 0);
        return cur_->offset << 16 | s;
    }
    if (cur_) return cur_->offset << 16;
    return nextOffset_ << 16;
}
