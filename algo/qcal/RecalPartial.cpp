/*
 * Saves the counts of one counting run in binary and loads them again for merging. layoutBytes and
 * readLayout are the two sides of the header, which writeRecalPartial follows with the cells of
 * each entry and the key lists. On loading, probeLayout rebuilds the header from the arguments it
 * has read, and loadRecalPartial compares those bytes with the ones kept in the table to decide
 * whether two partials fit together. The reader signals a short file by throwing Truncated, which
 * the public functions turn into their own result.
 */
#include "algo/qcal/RecalPartial.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/Error.h"

namespace {

// Changing the size or field order of the cell changes the file format too.
static_assert(sizeof(QCalDataUnit) == 32, "cells are stored as they lie in memory");

// ---- writing ------------------------------------------------------------------

class Out {
public:
    // Holds only a reference, so the caller can write out and clear the buffer and go on using the
    // same Out.
    explicit Out(std::string& buf) : buf_(buf) {}
    template <class T>
    void put(T v)
    {
        // Little-endian hosts only: the file is their memory image.
        buf_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    // Four bytes of length, then the characters without a terminator: a key of three characters
    // takes 7 bytes.
    void str(const std::string& s)
    {
        put<uint32_t>(uint32_t(s.size()));
        buf_ += s;
    }

private:
    std::string& buf_;
};

// Parts 1 and 2 of the file: the arguments and the dimensions.
std::string layoutBytes(const RecalTables& t)
{
    // Field order and widths must match readLayout exactly. The result is also compared byte for
    // byte between partials, so each value written here becomes something that must agree for a
    // merge.
    std::string b;
    Out o(b);
    const RecalArgs& a = t.args;
    o.put<int32_t>(a.maximumQuality);
    o.str(a.binary_tag_name);
    o.put<uint32_t>(uint32_t(a.covariates.size()));
    for (const std::string& c : a.covariates) o.str(c);
    o.str(a.default_platform);
    o.put<uint8_t>(a.deletions_default_quality);
    o.str(a.force_platform);
    o.put<int32_t>(a.indels_context_size);
    o.put<uint8_t>(a.insertions_default_quality);
    o.put<uint8_t>(a.low_quality_tail);
    o.put<int32_t>(a.maximum_cycle_value);
    o.put<int32_t>(a.mismatches_context_size);
    o.put<int8_t>(a.mismatches_default_quality);
    o.put<uint8_t>(a.no_standard_covs ? 1 : 0);
    o.put<int32_t>(a.quantizing_levels);
    o.put<double>(a.prior);
    o.put<uint8_t>(a.run_without_dbsnp ? 1 : 0);
    o.put<int32_t>(a.minimumQuality);
    o.put<int32_t>(0); // the apply step never uses the table's quantization
    o.put<uint8_t>(a.lowQualityTailThreshold);

    // Nine 32-bit dimensions end the layout, and probeLayout relies on their being its last 36
    // bytes. Block lengths are differences of offsets: offsets 100 and 250 with a total of 400
    // give 100, 150 and 150.
    const int64_t total = t.cellsPerReadGroup();
    o.put<int32_t>(kQCalQualityCells);
    o.put<int32_t>(int32_t(t.blockOffset(1)));
    o.put<int32_t>(int32_t(t.blockOffset(2) - t.blockOffset(1)));
    o.put<int32_t>(int32_t(total - t.blockOffset(2)));
    o.put<int32_t>(t.minimumCountedQuality);
    o.put<int32_t>(int32_t(t.contextCells(kQCalMismatch)));
    o.put<int32_t>(int32_t(t.contextCells(kQCalInsertion)));
    o.put<int32_t>(t.smallestCycle());
    o.put<int32_t>(t.largestCycle());
    return b;
}

// ---- reading ------------------------------------------------------------------

struct Truncated {};

// Reads a file of known size; every length is checked against the bytes
// left before anything is allocated for it.
class In {
public:
    In(std::FILE* f, int64_t size) : f_(f), left_(size) {}
    void raw(void* p, int64_t n)
    {
        // The check against left_ comes first, so a damaged length never reaches fread; a short
        // read, as when the file shrinks meanwhile, ends the same way.
        if (n < 0 || n > left_ || std::fread(p, 1, size_t(n), f_) != size_t(n)) throw Truncated{};
        left_ -= n;
    }
    template <class T>
    T get()
    {
        T v{};
        raw(&v, sizeof v);
        return v;
    }
    std::string str()
    {
        const uint32_t n = get<uint32_t>();
        // A damaged length could ask for almost 4 GiB, so it is checked before the string is
        // allocated.
        if (int64_t(n) > left_) throw Truncated{};
        std::string s(n, '\0');
        raw(s.data(), n);
        return s;
    }
    int64_t left() const { return left_; }

private:
    std::FILE* f_;
    int64_t left_;
};

struct FileCloser {
    void operator()(std::FILE* f) const
    {
        if (f) std::fclose(f);
    }
};

// Reads parts 1 and 2 into args and the stored dimensions.
void readLayout(In& in, RecalArgs& a, int32_t dims[9])
{
    // Reads in the order layoutBytes writes; a field added to one must be added to the other at
    // the same place.
    a.maximumQuality = in.get<int32_t>();
    a.binary_tag_name = in.str();
    const uint32_t nCov = in.get<uint32_t>();
    // Each name takes at least its 4-byte length, so a count of 1000 needs 4000 bytes left.
    if (int64_t(nCov) * 4 > in.left()) throw Truncated{};
    a.covariates.clear();
    for (uint32_t i = 0; i < nCov; ++i) a.covariates.push_back(in.str());
    a.default_platform = in.str();
    a.deletions_default_quality = in.get<uint8_t>();
    a.force_platform = in.str();
    a.indels_context_size = in.get<int32_t>();
    a.insertions_default_quality = in.get<uint8_t>();
    a.low_quality_tail = in.get<uint8_t>();
    a.maximum_cycle_value = in.get<int32_t>();
    a.mismatches_context_size = in.get<int32_t>();
    a.mismatches_default_quality = in.get<int8_t>();
    a.no_standard_covs = in.get<uint8_t>() != 0;
    a.quantizing_levels = in.get<int32_t>();
    a.prior = in.get<double>();
    a.run_without_dbsnp = in.get<uint8_t>() != 0;
    a.minimumQuality = in.get<int32_t>();
    (void)in.get<int32_t>();
    a.lowQualityTailThreshold = in.get<uint8_t>();
    for (int i = 0; i < 9; ++i) dims[i] = in.get<int32_t>();
}

// Reads parts 1 and 2 into probe and checks them; returns why they are not
// a partial's layout, or "" with layout set to their bytes.
std::string probeLayout(In& in, RecalTables& probe, std::string& layout)
{
    int32_t dims[9];
    readLayout(in, probe.args, dims);
    const int32_t M = probe.args.maximum_cycle_value;
    const int32_t kI = probe.args.indels_context_size, kM = probe.args.mismatches_context_size;
    // Checked before initDerived works with these values. A context size of 13 already means 1 <<
    // 26 = 67108864 contexts, and each further base would multiply that by four.
    if (M < 1 || M > kQCalMaxCycleLimit || kI < 1 || kI > 13 || kM < 1 || kM > 13)
        return "its arguments are out of range";
    probe.initDerived();
    // The layout is encoded anew instead of kept as read, so a flag byte of 2 comes out as 1 and
    // does not make two partials differ.
    layout = layoutBytes(probe);
    // The stored dimensions must be those the arguments give.
    std::string stored(reinterpret_cast<const char*>(dims), sizeof dims);
    // Compares the last 36 bytes of the rebuilt layout with the stored dimensions, which catches a
    // file whose cells were laid out by other rules than this program's.
    if (layout.compare(layout.size() - sizeof dims, sizeof dims, stored) != 0)
        return "its dimensions do not match its arguments";
    return {};
}

// Throws RuntimeError, not Truncated, so the message passes through the catch block in
// loadRecalPartial unchanged.
[[noreturn]] void refuse(const std::string& path, const std::string& why)
{
    throw RuntimeError("Error: partial table " + path + " cannot be merged: " + why);
}

} // namespace

// Writes the header, then each entry, then the key lists, reusing one buffer for all but the
// cells. After a failed write nothing more is written, and the stream stays open for the caller.
bool writeRecalPartial(const RecalTables& t, std::FILE* f)
{
    std::string b = layoutBytes(t);
    Out o(b);
    const size_t n = t.entries.size();
    o.put<int32_t>(int32_t(n));
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    const int64_t count = t.cellsPerReadGroup();
    for (size_t i = 0; i < n && ok; ++i) {
        // An entry can lack cells, or lie past the end of t.cells. It is then stored as a bare
        // count of 0 without its key, but keeps its place, since entries are matched by position.
        const QCalDataUnit* cells = i < t.cells.size() ? t.cells[i].get() : nullptr;
        b.clear();
        o.put<int32_t>(cells ? int32_t(count) : 0);
        if (cells) o.str(t.entries[i].key);
        ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
        // Cells go straight from memory to the stream, without a copy in the buffer.
        if (ok && cells) ok = std::fwrite(cells, sizeof(QCalDataUnit), size_t(count), f) == size_t(count);
    }
    b.clear();
    o.put<int32_t>(int32_t(t.keyIds.size()));
    for (const auto& [key, ids] : t.keyIds) {
        o.str(key);
        o.put<uint32_t>(uint32_t(ids.size()));
        for (const std::string& id : ids) o.str(id);
    }
    if (ok) ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    // Nothing is flushed here, so true does not cover bytes still in the stream's buffer; closing
    // the stream can still fail.
    return ok && !std::ferror(f);
}

// Checks the partial against the table and hands its cells back to the caller; the counts are not
// added to t.cells here.
std::vector<std::unique_ptr<QCalDataUnit[]>> loadRecalPartial(RecalTables& t, const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    struct stat st{};
    if (!f || ::fstat(::fileno(f.get()), &st) != 0) {
        const int err = errno;
        throw RuntimeError(format_message("Failed to open file %s: %s\n", path.c_str(), std::strerror(err)));
    }
    In in(f.get(), int64_t(st.st_size));
    std::vector<std::unique_ptr<QCalDataUnit[]>> arrays;
    try {
        RecalTables probe;
        std::string layout;
        if (const std::string why = probeLayout(in, probe, layout); !why.empty()) refuse(path, why);
        const int32_t M = probe.args.maximum_cycle_value;
        // An empty partialLayout means that no partial has been loaded yet, so this one sets the
        // arguments.
        if (t.partialLayout.empty()) {
            // Cells already present were laid out by other arguments, and replacing those would
            // make the cell offsets wrong.
            for (const auto& c : t.cells)
                if (c) refuse(path, "the table already holds counts of another layout");
            t.args = probe.args;
            t.initDerived();
            t.partialLayout = layout;
        } else if (layout != t.partialLayout) {
            // A different cycle limit gets a message of its own with both values; other
            // differences share the general one.
            if (M != t.args.maximum_cycle_value)
                refuse(path, "it was made with maximum_cycle_value " + std::to_string(M) +
                                 ", the partials before it with " + std::to_string(t.args.maximum_cycle_value));
            refuse(path, "it was made with other arguments than the partials before it");
        }

        const int32_t n = in.get<int32_t>();
        // Every entry takes at least its 4-byte cell count.
        if (n < 0 || int64_t(n) * 4 > in.left()) throw Truncated{};
        // The table only grows. New entries have an empty key, which accepts any name later.
        if (t.entries.size() < size_t(n)) t.entries.resize(size_t(n), RecalTables::ReadGroupEntry{-1, {}});
        if (t.cells.size() < size_t(n)) t.cells.resize(size_t(n));
        // Covers the longer side: a table with 5 cell slots and a partial with 3 entries gives 5
        // pointers, the last two null.
        arrays.resize(std::max(size_t(n), t.cells.size()));
        const int64_t count = t.cellsPerReadGroup();
        std::vector<std::string> keys(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            const int32_t c = in.get<int32_t>();
            // No key or cells follow a zero count, so reading on here would lose the position in
            // the file.
            if (c == 0) continue;
            if (c != count)
                refuse(path, "read group " + std::to_string(i) + " has " + std::to_string(c) + " cells, not " +
                                 std::to_string(count));
            keys[size_t(i)] = in.str();
            // Counts are merged by entry number, so the same number must mean the same read group
            // in every partial; an entry still without a key takes the new one.
            const std::string& had = t.entries[size_t(i)].key;
            if (!had.empty() && had != keys[size_t(i)])
                refuse(path, "read group " + std::to_string(i) + " is " + keys[size_t(i)] +
                                 " there but " + had + " in the partials before it");
            // At 32 bytes a cell, 1000 cells need 32000 bytes left; this is tested before the
            // array is allocated.
            if (int64_t(c) * int64_t(sizeof(QCalDataUnit)) > in.left()) throw Truncated{};
            arrays[size_t(i)] = std::make_unique<QCalDataUnit[]>(size_t(c));
            in.raw(arrays[size_t(i)].get(), int64_t(c) * int64_t(sizeof(QCalDataUnit)));
        }
        const int32_t nKeys = in.get<int32_t>();
        // Every list takes at least 8 bytes, 4 for the key length and 4 for the number of IDs.
        if (nKeys < 0 || int64_t(nKeys) * 8 > in.left()) throw Truncated{};
        std::vector<std::pair<std::string, std::vector<std::string>>> lists;
        for (int32_t k = 0; k < nKeys; ++k) {
            std::string key = in.str();
            const uint32_t nIds = in.get<uint32_t>();
            if (int64_t(nIds) * 4 > in.left()) throw Truncated{};
            std::vector<std::string> ids;
            for (uint32_t j = 0; j < nIds; ++j) ids.push_back(in.str());
            lists.emplace_back(std::move(key), std::move(ids));
        }
        // Bytes left over mean that the counts and the content disagree, so the file is refused.
        if (in.left() != 0) refuse(path, "it has data after its end");
        // Only a partial read whole changes the table.
        for (int32_t i = 0; i < n; ++i)
            if (!keys[size_t(i)].empty()) t.entries[size_t(i)] = RecalTables::ReadGroupEntry{-1, keys[size_t(i)]};
        // A list for a key the table already has replaces the earlier one.
        for (auto& [key, ids] : lists) t.keyIds[key] = std::move(ids);
    } catch (const Truncated&) {
        throw RuntimeError("File " + path + " terminated unexpectedly");
    }
    return arrays;
}

// Tests only the header, so true does not promise that loadRecalPartial will succeed. A file that
// cannot be opened, or is not a regular file, gives false instead of an exception.
bool isRecalPartial(const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    struct stat st{};
    if (!f || ::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The layout is short: a large file of another kind is never read whole.
    In in(f.get(), std::min<int64_t>(st.st_size, 1 << 16));
    try {
        RecalTables probe;
        std::string layout;
        return probeLayout(in, probe, layout).empty();
    } catch (const Truncated&) {
        // Ordinary text read as lengths usually runs past the limit, so running out of bytes is a
        // normal answer here.
        return false;
    }
}
