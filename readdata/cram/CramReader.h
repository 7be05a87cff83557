#pragma once

// The read side of a CRAM file: file definition and SAM header, container
// and slice headers, the compression header with its series decoders, and
// record decoding into bam1_t against reference bases from a CramRef.
// Positions between calls are slice virtual offsets (container byte offset
// << 16 plus the slice number in the container).
//
// Failures return -1 or null and leave the reason in the file's sticky
// error bits (CramErrorBits); errorText() words them. One thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/bam.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramSpanMap.h"

class IOHandle;
class CramRef;
struct sam_hdr_rec;
struct CramIndexTable;
struct CramIndexRow;
struct cram_codec_rec;
struct cram_data_block;

namespace cram_detail {
struct Container;
struct Slice;
struct Rec;
} // namespace cram_detail

// Read statistics (the "cram stat" line of cram_dumpstat).
struct CramReadStats {
    int64_t reads = 0, skipped = 0, dropped = 0, containers = 0, slices = 0, rewind_slices = 0;
    void add(const CramReadStats& o);
};

class CramReader {
public:
    // Reads the file definition and the SAM header from io (owned from here
    // on, also on failure). Null on failure, with *error_bits set.
    static std::unique_ptr<CramReader> open(IOHandle* io, const std::string& path, int* error_bits);
    ~CramReader();
    CramReader(const CramReader&) = delete;
    CramReader& operator=(const CramReader&) = delete;

    // A second reader on the same file (a duplicated IOHandle) with this
    // one's options; null on failure.
    std::unique_ptr<CramReader> clone() const;

    // Options of the read side: "decode_md", "ignore_md5", "ignore_crc32",
    // "verbose". -1 for any other name.
    int setOption(const std::string& name, int value);

    void setRefSource(CramRef* ref) { fd_.refs.cache = ref; }
    // Whether records read one after another must come in coordinate
    // order (placed records by reference and position, unplaced last) when
    // the SAM header says the file is sorted so; one that does not is
    // damage. Off by default: CRAM files may be unsorted.
    void setCheckOrder(bool on);
    // The .crai rows of the file (not owned; null: none). The index is a
    // map of the file: each container read must sit where its rows say,
    // with the slices they list, the next listed container (or the end of
    // the data) right after it, and each slice's records inside its rows.
    // Any disagreement stops the read; it is never a reason to step over
    // records.
    void setIndex(const CramIndexTable* index);
    // Checks the index rows against the file where that needs no reading of
    // the containers in between: the rows list the file's contigs in header
    // order with the unplaced records last (else the file is not sorted);
    // the first container of records is listed,
    // and the bytes between listed containers (and after the last one) can
    // hold no more than a container header, unless the headers there say
    // otherwise. Empty when they agree; else what to throw (the details are
    // printed).
    std::string checkIndex();
    // The index file messages name (by default the file's name + ".crai").
    void setIndexFile(std::string name) { indexFile_ = std::move(name); }
    // For an index that lists only some slices (a .bai): checks that at
    // slice virtual offset `end`, where it says the records with a position
    // end (~0: it lists none), the file holds unplaced records, containers
    // without records or the end of the data. Empty when so; else what to
    // throw (the details are printed).
    std::string checkPlacedEnd(uint64_t end);
    int64_t firstContainerOffset() const { return firstContainer_; }
    sam_hdr_rec* header() const { return header_; }
    int version() const { return fd_.version; }
    // References of the SAM header.
    int refCount() const { return int(fd_.refs.refs.size()); }
    const std::string& path() const { return fd_.path; }

    // Read range: reference id (-2 none, -1 the unplaced records: containers
    // of placed ones are stepped over), 1-based start and end.
    void setRange(int ref_id, int64_t start, int64_t end);

    // Decodes the next record into *b (allocated when null). 1 with a
    // record; 0 at the end of the data or of the range; -1 on error.
    int next(bam1_t** b);
    // Pushes back the record just returned by next.
    void unread();

    // Positions on slice `slice` of the container at byte offset `offset`.
    // With a range, containers known or found to lie before it are stepped
    // over (slice 0 of the first one that may hold records then); one past
    // it leaves the reader at its end. The container finished last is kept
    // decoded, so a seek back into its first slice costs no reading.
    int seekToSlice(int64_t offset, int slice);
    // As seekToSlice, on a slice its index puts before the range (for the
    // unplaced records, or without a range: before those): the first record
    // of the slice must come before it, else the file and its index disagree
    // (-1). Reading on from there, a file sorted by coordinate gives every
    // record of the range whatever else the index says. The first container
    // needs no check.
    int seekToSliceBefore(int64_t offset, int slice);
    // Slice virtual offset of the next record; the byte position << 16 when
    // no container is open.
    int64_t tell();
    int64_t tellBytes();

    int errorBits() const { return fd_.error_bits; }
    std::string errorText() const;

    // Where clones add their statistics when they close (null: print them
    // at close when cram_dumpstat is set).
    void setParentStats(CramReadStats* parent) { parentStats_ = parent; }
    CramReadStats& stats() { return stats_; }
    const CramSpanMap& spans() const { return spans_; }

private:
    CramReader() = default;

    bool readFileDefinition();
    bool readHeader();
    bool parseHeaderText(const char* text, size_t len);
    // False when a seekable file of version 2.1 or later does not end with
    // the end-of-file container.
    bool hasEofContainer();
    std::unique_ptr<cram_detail::Container> readContainerHeader();
    // The header at byte `at`, read to look at (not counted as read); null
    // when none can be read there.
    std::unique_ptr<cram_detail::Container> peekContainerHeader(int64_t at);
    // What to throw when the index rows find the records out of coordinate
    // order; empty when they are in order.
    std::string checkRowOrder();
    // What to throw for the failure just met, back at byte `back`.
    std::string failedAt(int64_t back);
    bool readCompressionHeader(cram_detail::Container& c);
    bool openSlice(cram_detail::Container& c, int slice);
    bool decodeSlice(cram_detail::Container& c);
    bool dataUsedUp(const cram_detail::Container& c);
    bool nextContainer();
    // The next container from position *pos that may hold records of the
    // range: null with *status -1 when one was stepped over (*pos moved
    // past it), 1 when the range ends before *pos, 0 at the end of the data
    // or on failure. *revived: the container came back from the parking
    // place with its first slice decoded (now slice_).
    std::unique_ptr<cram_detail::Container> nextInRange(int64_t* pos, int* status, bool* revived);
    // Keeps cur_ with the slice it holds for a later seek back to it.
    void park();
    void dropParked();
    // Whether records of a one-slice multi-reference container all lie on
    // one reference; if so the container is judged by their span from now on.
    void refineSpan(cram_detail::Container& c);
    int fail(int bits);
    // Whether a container header is one the SAM header and the index rows
    // at its offset allow; prints why not.
    bool containerAgrees(const cram_detail::Container& c);
    // Whether the next container the index lists (or the end of the data)
    // follows c, past containers without records only.
    bool chainAgrees(const cram_detail::Container& c);
    // Whether slice s of c, just read, agrees with c and the index rows.
    bool sliceAgrees(const cram_detail::Container& c, int s);
    // Whether the records of the decoded slice lie where its header says,
    // on their references, in order when the file must be sorted, and
    // inside the index rows of the slice.
    bool recordsAgree(const cram_detail::Container& c);
    bool rowsAgreeWithRecords(const cram_detail::Container& c);
    // Prints a disagreement between the file and its index and marks the
    // failure as one.
    void indexDisagrees(const std::string& what);
    std::string indexName() const { return indexFile_.empty() ? fd_.path + ".crai" : indexFile_; }
    // "chrB:60001", or "an unplaced record" for reference -1.
    std::string place(int refId, int64_t pos) const;
    // Rows of the container at offset (and of its slice s when s >= 0),
    // sorted by slice and reference.
    std::pair<const CramIndexRow* const*, const CramIndexRow* const*> rowsAt(int64_t offset, int s = -1) const;
    // Start of made-up read names: the file name without its folder.
    std::string prefix() const;

    cram_file fd_;
    IOHandle* io_ = nullptr; // owned
    sam_hdr_rec* header_ = nullptr;
    int unknownRg_ = -1;
    int64_t firstContainer_ = 0;
    int64_t nextOffset_ = 0; // the container to read when none is current
    bool decodeMd_ = true;
    bool ignoreMd5_ = false;

    int rangeRef_ = -2;
    int64_t rangeStart_ = 0, rangeEnd_ = 0;
    bool atEnd_ = false;
    // Whether the range's read has met a record past it and made sure of
    // the slices the index lists for the range (readRangeSlices).
    bool rangeSlicesRead_ = false;
    // Met a record past the range in a slice before the last one the index
    // lists for it: reads on through those slices, checking their order,
    // and comes back to the record. False on failure.
    bool readRangeSlices();

    std::unique_ptr<cram_detail::Container> cur_;
    std::unique_ptr<cram_detail::Slice> slice_;
    std::unique_ptr<cram_detail::Slice> spare_; // buffers for the next slice
    CramSpanMap spans_;
    std::unique_ptr<cram_detail::Container> parked_;
    std::unique_ptr<cram_detail::Slice> parkedSlice_; // decoded slice of parked_, or null
    int parkedSliceNo_ = -1;
    void retireSlice();
    int sliceNo_ = -1; // slice of cur_ held in slice_
    // The slice opened last and the record counter after it, so that the
    // slices read in turn are seen to hold their container's records.
    int64_t lastSliceContainer_ = -1, lastSliceAfter_ = 0;
    int lastSliceNo_ = -1;
    int rec_ = 0;      // next record of slice_
    bool checkOrder_ = false;
    // The record read last, while the next one follows it in the file
    // (false after a seek).
    bool orderKnown_ = false;
    int32_t lastRefId_ = -1, lastPos_ = 0;
    bool inOrder(const cram_detail::Rec& r);
    // Prints where the order breaks; the read then fails as refused.
    void refuseOutOfOrder(const cram_detail::Rec& r, int recNo, int32_t prevRef, int32_t prevPos);
    // Prints a finding about a container, slice or record of the file,
    // unless a reader of the same file printed it already: the readers of
    // two shards may meet one slice. Then the failure is one told already
    // (repeated_), and this reader says no more about it.
    void report(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    struct Reports;
    std::shared_ptr<Reports> reports_; // shared with the clones
    bool repeated_ = false;            // the slice's failure was reported by another reader
    std::string madeName_; // name of a record stored without one

    const CramIndexTable* index_ = nullptr;
    // Index rows by container offset, slice and reference.
    std::vector<const CramIndexRow*> rowsByOffset_;
    // Where the data end: the end-of-file container's offset, the file size
    // for versions without one; -1 for a stream.
    int64_t dataEnd_ = -1;
    std::string indexFile_;      // for messages; empty: the .crai beside the file
    bool probing_ = false;       // stepping over containers between listed ones
    std::string refusal_;        // a record refused as it stands
    bool indexMismatch_ = false; // the failure is a disagreement with the index

    CramReadStats stats_;
    CramReadStats* parentStats_ = nullptr;
};
