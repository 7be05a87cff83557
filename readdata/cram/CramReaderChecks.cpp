// Checks of what is read against the SAM header, the container counts and
// the .crai rows.
#include "readdata/cram/CramReader.h"

#include <algorithm>
#include <cstdio>

#include "base/Error.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramReader_internal.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/StdioWrapper.h"

using namespace cram_detail;

void CramReader::setIndex(const CramIndexTable* index)
{
    if (index == index_) return;
    index_ = index;
    rowsByOffset_.clear();
    if (!index) return;
    for (const auto& rows : index->byRef)
        for (const CramIndexRow& r : rows) rowsByOffset_.push_back(&r);
    std::sort(rowsByOffset_.begin(), rowsByOffset_.end(), [](const CramIndexRow* a, const CramIndexRow* b) {
        if (a->containerOffset != b->containerOffset) return a->containerOffset < b->containerOffset;
        if (a->sliceNumber != b->sliceNumber) return a->sliceNumber < b->sliceNumber;
        return a->refId != b->refId ? a->refId < b->refId : a->start < b->start;
    });
}

std::pair<const CramIndexRow* const*, const CramIndexRow* const*> CramReader::rowsAt(int64_t offset, int s) const
{
    const CramIndexRow* const* lo = rowsByOffset_.data();
    const CramIndexRow* const* hi = lo + rowsByOffset_.size();
    auto key = [](const CramIndexRow* r) { return std::make_pair(r->containerOffset, r->sliceNumber); };
    if (s < 0) {
        lo = std::lower_bound(lo, hi, offset, [](const CramIndexRow* r, int64_t o) { return r->containerOffset < o; });
        hi = std::upper_bound(lo, hi, offset, [](int64_t o, const CramIndexRow* r) { return o < r->containerOffset; });
        return {lo, hi};
    }
    const auto want = std::make_pair(offset, s);
    lo = std::lower_bound(lo, hi, want, [&](const CramIndexRow* r, const auto& w) { return key(r) < w; });
    hi = std::upper_bound(lo, hi, want, [&](const auto& w, const CramIndexRow* r) { return w < key(r); });
    return {lo, hi};
}

void CramReader::indexDisagrees(const std::string& what)
{
    indexMismatch_ = true;
    report("%s: %s; the file or its index %s is damaged (rebuild the index if the file is sound)\n", fd_.path.c_str(),
           what.c_str(), indexName().c_str());
}

std::string CramReader::place(int refId, int64_t pos) const
{
    if (refId < 0 || refId >= refCount()) return "an unplaced record";
    return fd_.refs.refs[size_t(refId)].name + ":" + std::to_string(pos);
}

std::string CramReader::failedAt(int64_t back)
{
    (void)ioh_seek(io_, back, SEEK_SET);
    return format_message("Failed to read %s: %s\n", fd_.path.c_str(), errorText().c_str());
}

// The rows list every slice's references in file order: a file whose
// contigs come out of header order, or with unplaced records before placed
// ones, is not sorted, and a region read would miss records.
std::string CramReader::checkRowOrder()
{
    std::vector<int> ids;
    for (size_t k = 0; k < rowsByOffset_.size();) {
        // Inside a slice the rows are sorted by reference, the unplaced
        // first; the records' own order there is checked as they are read.
        const size_t from = ids.size();
        const CramIndexRow* r = rowsByOffset_[k];
        for (; k < rowsByOffset_.size() && rowsByOffset_[k]->containerOffset == r->containerOffset &&
               rowsByOffset_[k]->sliceNumber == r->sliceNumber;
             ++k)
            ids.push_back(rowsByOffset_[k]->refId);
        std::stable_partition(ids.begin() + long(from), ids.end(), [](int id) { return id >= 0; });
    }
    const size_t late = firstContigOutOfOrder(ids);
    if (late == 0) return {};
    const auto refName = [&](int id) { return id < 0 ? std::string() : fd_.refs.refs[size_t(id)].name; };
    return format_message("Failed to read %s: %s\n", fd_.path.c_str(),
                          contigsOutOfOrderText(refName(ids[late]), refName(ids[late - 1])).c_str());
}

std::string CramReader::checkIndex()
{
    if (!index_) return {};
    if (std::string why = checkRowOrder(); !why.empty()) return why;
    const int64_t here = ioh_tell(io_);
    // Reading a header here checks it against its rows and, for a listed
    // container, that the next listed one follows it.

    // Region reads start at listed containers: the first one of records must
    // be listed (containers without records may come before it).
    for (int64_t at = firstContainer_;;) {
        std::unique_ptr<Container> c = peekContainerHeader(at);
        if (!c && fd_.error_bits) {
            if (!indexMismatch_)
                std::fprintf(stderr, "%s: the container at byte %ld, the first after the SAM header, cannot be read\n",
                             fd_.path.c_str(), long(at));
            return failedAt(here);
        }
        // Read, a container of records was found listed and in its place.
        if (!c || c->isEof() || c->numRecords > 0) break;
        at = c->end();
    }

    // Between two listed containers (and after the last) lie the header of
    // the first and nothing more, unless containers without records do: the
    // rows give where its last slice ends. Only where the bytes left over
    // could not be a header are the headers read, to tell.
    const bool v3 = fd_.version >= 0x300;
    for (size_t k = 0; k < rowsByOffset_.size();) {
        const int64_t at = rowsByOffset_[k]->containerOffset;
        int64_t end = 0;
        int slices = 0;
        for (; k < rowsByOffset_.size() && rowsByOffset_[k]->containerOffset == at; ++k) {
            const CramIndexRow& r = *rowsByOffset_[k];
            end = std::max(end, int64_t(r.sliceOffset) + r.sliceSize);
            slices = r.sliceNumber + 1;
        }
        const int64_t next = k < rowsByOffset_.size() ? rowsByOffset_[k]->containerOffset : dataEnd_;
        if (next < 0) continue; // a stream: its end is not known
        // Length, seven numbers, the block and landmark counts, landmarks
        // and the checksum of 3.0, each as wide as it may be written.
        const int64_t most = 4 + 4 * 5 + 9 + 9 + 5 + 5 + int64_t(slices) * 5 + (v3 ? 4 : 0);
        const int64_t gap = next - (at + end);
        if (gap > 0 && gap <= most) continue;
        if (!peekContainerHeader(at)) {
            if (!indexMismatch_)
                indexDisagrees("no container can be read at byte " + std::to_string(at) + ", where the index lists one");
            return failedAt(here);
        }
    }
    fd_.error_bits = 0;
    if (ioh_seek(io_, here, SEEK_SET) != 0) return failedAt(here);
    return {};
}

std::string CramReader::checkPlacedEnd(uint64_t end)
{
    // Before 2.0 the slices are not listed in the container header.
    if (fd_.version < 0x200) return {};
    const int64_t here = ioh_tell(io_);
    // No record with a position: the unplaced ones follow the SAM header.
    const bool none = end == ~uint64_t(0);
    const int64_t first = none ? firstContainer_ : int64_t(end >> 16);
    int64_t at = first;
    int slice = none ? 0 : int(end & 0xFFFF);
    const std::string says = none ? std::string("its index lists no records with a position")
                                  : "its index says the records with a position end at slice " + std::to_string(slice + 1) +
                                        " of the container at byte " + std::to_string(at);
    for (;;) {
        std::unique_ptr<Container> c = peekContainerHeader(at);
        // (a version without an end-of-file container ends with the file)
        const bool dataEnd = !c && !fd_.error_bits && at == dataEnd_;
        if ((dataEnd || (c && c->isEof())) && slice == 0) break;
        if (!c || c->isEof()) {
            indexDisagrees(says + ", but no container can be read at byte " + std::to_string(at));
            return failedAt(here);
        }
        const int n = int(c->landmarks.size());
        if (c->numRecords == 0 || slice == n) {
            // Past its last slice: the next container.
            at = c->end();
            slice = 0;
            continue;
        }
        if (slice > n) {
            indexDisagrees(says + ", but that container holds " + std::to_string(n) + " slices");
            return failedAt(here);
        }
        // Several references: the last placed records may share a slice with
        // the first unplaced ones.
        if (c->refId >= 0) {
            const std::string there = !none && at == first ? std::string("that container")
                                                           : "the container at byte " + std::to_string(at);
            indexDisagrees(says + ", but " + there + " holds records from " + place(c->refId, c->refStart) +
                           " on (the file grew or was rewritten after it was indexed, or the index is another file's)");
            return failedAt(here);
        }
        break;
    }
    fd_.error_bits = 0;
    if (ioh_seek(io_, here, SEEK_SET) != 0) return failedAt(here);
    return {};
}

bool CramReader::containerAgrees(const Container& c)
{
    if (!header_) return true; // the container of the SAM header itself
    const int64_t end = int64_t(c.refStart) + c.refSpan - 1;
    const char* why = nullptr;
    if (c.refId < -2 || c.refId >= refCount())
        why = "names a reference the SAM header does not have";
    else if (c.refId >= 0 && (c.refStart < 0 || c.refSpan < 0))
        why = "has a negative start or span";
    else if (fd_.version >= 0x200 && c.numRecords > 0 && c.landmarks.empty())
        why = "counts records but holds no slice";
    else if (fd_.version >= 0x200 && c.numRecords == 0 && !c.landmarks.empty())
        why = "holds slices but counts no records";
    if (why) {
        report("%s: the container at byte %ld (reference id %d, %d..%lld) %s; the file is damaged\n", fd_.path.c_str(),
               long(c.offset), c.refId, c.refStart, static_cast<long long>(end), why);
        return false;
    }
    if (!index_ || probing_) return true;
    const auto [lo, hi] = rowsAt(c.offset);
    const auto disagrees = [&](const std::string& why) {
        indexDisagrees("the container at byte " + std::to_string(c.offset) + " (reference id " + std::to_string(c.refId) +
                       ", " + std::to_string(c.refStart) + ".." + std::to_string(end) + ") " + why);
        return false;
    };
    if (lo == hi) return c.numRecords == 0 || disagrees("holds records, but its index lists no slice of it");
    for (auto it = lo; it != hi; ++it) {
        const CramIndexRow& r = **it;
        if (c.refId != -2 &&
            (r.refId != c.refId || (c.refId >= 0 && r.end >= r.start && (r.start < c.refStart || r.end > end))))
            return disagrees("disagrees with its index entry");
    }
    // The rows list every slice, each where the landmarks put it.
    if (const size_t n = c.landmarks.size(); n > 0) {
        for (auto it = lo; it != hi; ++it) {
            const CramIndexRow& r = **it;
            const size_t s = size_t(r.sliceNumber);
            if (s >= n || r.sliceOffset != c.landmarks[s] ||
                r.sliceSize != (s + 1 < n ? c.landmarks[s + 1] : c.length) - c.landmarks[s])
                return disagrees("has no slice at byte " + std::to_string(r.sliceOffset) + " of " +
                                 std::to_string(r.sliceSize) + " bytes, where its index lists one");
        }
        if (const size_t listed = size_t((*(hi - 1))->sliceNumber) + 1; listed != n)
            return disagrees("holds " + std::to_string(n) + " slices, but its index lists " + std::to_string(listed));
    }
    return chainAgrees(c);
}

bool CramReader::chainAgrees(const Container& c)
{
    const auto after = std::upper_bound(rowsByOffset_.begin(), rowsByOffset_.end(), c.offset,
                                        [](int64_t o, const CramIndexRow* r) { return o < r->containerOffset; });
    const bool last = after == rowsByOffset_.end();
    const int64_t next = last ? dataEnd_ : (*after)->containerOffset;
    if (next < 0 || next == c.end()) return true;
    // Something lies between: only containers without records may.
    const int64_t here = ioh_tell(io_);
    const int bits = fd_.error_bits;
    probing_ = true;
    int64_t at = c.end();
    bool records = false;
    while (at < next) {
        std::unique_ptr<Container> d = peekContainerHeader(at);
        if (!d) break;
        // (an end-of-file container inside the data is one more without records)
        if ((records = d->numRecords > 0)) break;
        at = d->end();
    }
    probing_ = false;
    fd_.error_bits = bits;
    if (ioh_seek(io_, here, SEEK_SET) != 0) return fail(CRAM_ERR_IO), false;
    if (at == next) return true;
    std::string what = "the container at byte " + std::to_string(c.offset) + " ends at byte " + std::to_string(c.end());
    if (!last)
        what += ", but its index lists the next one at byte " + std::to_string(next);
    else
        what += ", the last its index lists, but the data go on to byte " + std::to_string(next);
    if (records) what += " with a container of records at byte " + std::to_string(at) + " it does not list";
    indexDisagrees(what);
    return false;
}

bool CramReader::sliceAgrees(const Container& c, int no)
{
    const Slice& s = *slice_;
    const int64_t end = int64_t(s.refStart) + s.refSpan - 1;
    const char* why = nullptr;
    if (s.refId < -2 || s.refId >= refCount()) {
        why = "names a reference the SAM header does not have";
    } else if (c.refId != -2 && s.refId != c.refId) {
        why = "names another reference than its container";
    } else if (s.refId >= 0 && (s.refStart < 0 || s.refSpan < 0)) {
        why = "has a negative start or span";
    } else if (c.refId >= 0 && (s.refStart < c.refStart || end > int64_t(c.refStart) + c.refSpan - 1)) {
        why = "reaches outside its container";
    } else if (fd_.version >= 0x200 && (s.recordCounter < c.recordCounter ||
                                         s.recordCounter + s.numRecords > c.recordCounter + c.numRecords)) {
        why = "has a record counter outside its container's";
    } else if (fd_.version >= 0x200) {
        // The slices hold all of their container's records, one after another.
        const int64_t after = s.recordCounter + s.numRecords;
        const bool follows = lastSliceContainer_ == c.offset && lastSliceNo_ == no - 1;
        if ((no == 0 && s.recordCounter != c.recordCounter) || (follows && s.recordCounter != lastSliceAfter_) ||
            (no + 1 == int(c.landmarks.size()) && after != c.recordCounter + c.numRecords))
            why = "does not hold the records its container counts";
    }
    if (!why && index_ && s.refId != -2) {
        const auto [lo, hi] = rowsAt(c.offset, no);
        for (auto it = lo; it != hi; ++it) {
            if ((*it)->refId == s.refId) continue;
            indexDisagrees("slice " + std::to_string(no + 1) + " of the container at byte " + std::to_string(c.offset) +
                           " (reference id " + std::to_string(s.refId) + ") disagrees with its index entry");
            return false;
        }
    }
    if (!why) {
        lastSliceContainer_ = c.offset;
        lastSliceNo_ = no;
        lastSliceAfter_ = int64_t(s.recordCounter) + s.numRecords;
        return true;
    }
    report("%s: slice %d of the container at byte %ld (reference id %d, %d..%lld) %s; the file is damaged\n",
           fd_.path.c_str(), no + 1, long(c.offset), s.refId, s.refStart, static_cast<long long>(end), why);
    return false;
}

bool CramReader::recordsAgree(const Container& c)
{
    const Slice& s = *slice_;
    const int64_t end = int64_t(s.refStart) + s.refSpan - 1;
    for (int i = 0; i < s.numRecords; ++i) {
        const Rec& r = s.recs[size_t(i)];
        const char* why = nullptr;
        if (r.refId < -1 || r.refId >= refCount())
            why = "names a reference the SAM header does not have";
        else if (s.refId >= 0 && (r.apos < s.refStart || r.apos > std::max<int64_t>(end, s.refStart)))
            why = "starts outside its slice";
        else if (r.refId >= 0 && fd_.refs.refs[size_t(r.refId)].length > 0 &&
                 r.apos > fd_.refs.refs[size_t(r.refId)].length)
            why = "starts past the end of its reference";
        if (!why) continue;
        report("%s: record %d of slice %d of the container at byte %ld (reference id %d, position %d) %s; the file is "
               "damaged\n",
               fd_.path.c_str(), i + 1, sliceNo_ + 1, long(c.offset), r.refId, r.apos, why);
        return false;
    }
    // The whole slice, also where a region read stops inside it: a region
    // read refuses what reading the file through refuses.
    if (checkOrder_)
        for (int i = 1; i < s.numRecords; ++i) {
            const Rec& p = s.recs[size_t(i - 1)];
            const Rec& r = s.recs[size_t(i)];
            if (r.refId < 0 || (p.refId >= 0 && (r.refId > p.refId || (r.refId == p.refId && r.apos >= p.apos))))
                continue;
            refuseOutOfOrder(r, i, p.refId, p.apos);
            return false;
        }
    return rowsAgreeWithRecords(c);
}

bool CramReader::rowsAgreeWithRecords(const Container& c)
{
    if (!index_) return true;
    const Slice& s = *slice_;
    const auto [lo, hi] = rowsAt(c.offset, sliceNo_);
    // Each run of records of one reference lies inside a row of it: a region
    // query finds the slice by its rows.
    for (int i = 0; i < s.numRecords;) {
        const int ref = s.recs[size_t(i)].refId;
        int32_t first = s.recs[size_t(i)].apos, last = first;
        const int from = i;
        for (; i < s.numRecords && s.recs[size_t(i)].refId == ref; ++i) {
            first = std::min(first, s.recs[size_t(i)].apos);
            last = std::max(last, s.recs[size_t(i)].apos);
        }
        const auto row = std::find_if(lo, hi, [&](const CramIndexRow* r) {
            return r->refId == ref && (ref < 0 || (r->start <= first && last <= std::max(r->end, r->start)));
        });
        if (row != hi) continue;
        const Rec& r = s.recs[size_t(from)];
        indexDisagrees("record " + std::to_string(from + 1) + " of slice " + std::to_string(sliceNo_ + 1) +
                       " of the container at byte " + std::to_string(c.offset) + " (" +
                       (ref < 0 ? std::string("unplaced") : fd_.refs.refs[size_t(ref)].name + ":" + std::to_string(r.apos)) +
                       ") and the records of its reference after it lie outside the index rows of the slice");
        return false;
    }
    return true;
}
