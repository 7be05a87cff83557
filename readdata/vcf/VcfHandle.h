#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/io/IOHandle.h"
#include "readdata/ref/Contig.h"

// One VCF-like text line as the external sort and merge see it: the line and
// the keys it is ordered by. Who owns the text depends on the container.
struct VcfLineRecord {
    int32_t contig = 0; // index of the first field in the caller's contig list
    int32_t pos = 0;    // second field, 1-based as written
    int32_t len = 0;    // bytes with the newline, without the NUL
    int32_t span = 1;   // reference bases covered, for the output index
    char* text = nullptr;
};

// Contig index, then position, then the bytes of the whole line.
inline int compareVcfLines(const VcfLineRecord& a, const VcfLineRecord& b)
{
    if (a.contig != b.contig) return a.contig < b.contig ? -1 : 1;
    if (a.pos != b.pos) return a.pos < b.pos ? -1 : 1;
    return std::strcmp(a.text, b.text);
}

inline bool vcfLineLess(const VcfLineRecord& a, const VcfLineRecord& b) { return compareVcfLines(a, b) < 0; }

// Block size of the line readers and the longest line they take (bytes,
// newline and NUL included), from the environment variable VCF_MAX_LEN
// ("64k", "2M", ...; 1 MiB when unset or unreadable), read once.
int32_t vcfMaxLen();
// The value a VCF_MAX_LEN text gives; 1 MiB for unset, unreadable, not
// positive or 2 GiB and beyond (which would overflow the 32-bit sizes).
int32_t parseVcfMaxLen(const char* text);

// Where a data line of the sort and merge files is indexed, in bases from its
// 0-based start: 1 for score lines (third field "*"), else the REF or INFO
// END span of a VCF line. -1 for a malformed line.
int32_t vcfSortLineSpan(std::string_view line);

// Contig name to index; a name listed twice maps to its later index.
class VcfContigMap {
public:
    explicit VcfContigMap(const std::vector<Contig>& contigs);
    int32_t find(std::string_view name) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> map_;
};

// One open sorted VCF-like file, or one byte range of it (a run). Clones
// share the descriptor but read with their own buffer and position, so
// clones may be read on different threads. One thread per handle.
class VcfHandle {
public:
    // Throws RuntimeError "%s: Cannot not open file %s, %s".
    VcfHandle(std::string label, const std::vector<Contig>* contigs, std::string path);
    virtual ~VcfHandle();
    VcfHandle(const VcfHandle&) = delete;
    VcfHandle& operator=(const VcfHandle&) = delete;

    std::unique_ptr<VcfHandle> clone() const;
    // [start, end) in bytes; end -1 or 0: to the end of the file.
    void setRange(int64_t start, int64_t end);
    bool atEnd();
    const std::string& path() const { return path_; }
    const std::string& label() const { return label_; }
    int32_t contigIndex(std::string_view name) const { return map_->find(name); }

    // A cursor reading the range in batches of whole lines held in one
    // block; the current record's text lives until the batch moves on.
    class FetchState {
    public:
        explicit FetchState(VcfHandle* handle) : handle_(handle) {}
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        // Reads the next batch; false when the range holds no more record.
        // Throws RuntimeError on a corrupted line or a read error.
        bool fill();
        bool next();
        // next, releasing the cursor at the end.
        bool advance();
        void release();
        const VcfLineRecord* current() const { return cur_; }
        bool released() const { return handle_ == nullptr; }

    private:
        // Copies one line (len counts its NUL) into the block; false for a
        // line of an unknown contig, which is dropped.
        bool parseLine(const char* text, int32_t len, VcfLineRecord& rec);
        [[noreturn]] void corrupted() const;

        VcfHandle* handle_;
        const VcfLineRecord* cur_ = nullptr;
        std::unique_ptr<char[]> readBuf_;
        std::unique_ptr<char[]> block_;
        bool pending_ = false;
        int32_t pendingLen_ = 0;
        std::vector<VcfLineRecord> records_;
        int32_t used_ = 0;
        size_t next_ = 0;
    };

    // Shared handle of a cursor; a < b when b's record comes first, so a
    // max-heap yields the smallest record.
    class iterator {
    public:
        explicit iterator(std::shared_ptr<FetchState> s) : state(std::move(s)) {}
        bool operator<(const iterator& o) const { return compareVcfLines(*o.state->current(), *state->current()) < 0; }
        std::shared_ptr<FetchState> state;
    };

private:
    VcfHandle() = default;

    std::string label_;
    const std::vector<Contig>* contigs_ = nullptr;
    std::shared_ptr<const VcfContigMap> map_;
    IOHandlePtr stream_;
    std::string path_;
    int64_t rangeStart_ = 0;
    int64_t rangeEnd_ = -1;
};
