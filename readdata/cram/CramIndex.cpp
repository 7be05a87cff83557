#include "readdata/cram/CramIndex.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/Error.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/StdioWrapper.h"
#include "readdata/ref/GenomeIndex.h"

namespace {

int envInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

// A local file access() finds, or anything the I/O layer can open.
bool exists(const std::string& path)
{
    if (access(path.c_str(), F_OK) == 0) return true;
    IOHandle* h = openIOHandle(path.c_str(), "r");
    if (!h) return false;
    (void)h->close();
    delete h;
    return true;
}

} // namespace

bool CramIndexTable::load(const std::string& cramPath)
{
    const std::string name = cramPath + ".crai";
    IOHandle* in = ioh_gzopen(name.c_str(), "r");
    if (!in) return false;
    byRef.assign(1, {});
    std::vector<CramIndexRow> all;
    std::string line;
    char buf[4096];
    bool ok = true;
    for (;;) {
        line.clear();
        // Whole lines, however long.
        while (ioh_gets(buf, sizeof buf, in)) {
            line += buf;
            if (!line.empty() && line.back() == '\n') break;
        }
        if (line.empty()) break;
        int ref, start, span, sliceOffset, sliceSize;
        long container;
        if (std::sscanf(line.c_str(), "%d%d%d%ld%d%d", &ref, &start, &span, &container, &sliceOffset, &sliceSize) != 6)
            continue;
        if (ref < -1) {
            std::fprintf(stderr, "Malformed index file, refid %d\n", ref);
            ok = false;
            break;
        }
        CramIndexRow r;
        r.refId = ref;
        r.start = start;
        r.end = int64_t(start) + span - 1;
        r.containerOffset = container;
        r.sliceOffset = sliceOffset;
        r.sliceSize = sliceSize;
        all.push_back(r);
    }
    if (ioh_close(in) != 0 && ok) {
        std::fputs(format_message("Failed to read file %s\n", name.c_str()), stderr);
        ok = false;
    }
    if (!ok) return false;
    // A slice's number is the rank of its offset in its container, whatever
    // order the rows come in (the rows of a multi-reference slice share one).
    std::stable_sort(all.begin(), all.end(), [](const CramIndexRow& a, const CramIndexRow& b) {
        return a.containerOffset != b.containerOffset ? a.containerOffset < b.containerOffset
                                                      : a.sliceOffset < b.sliceOffset;
    });
    for (size_t k = 0; k < all.size(); ++k) {
        CramIndexRow& r = all[k];
        if (k == 0 || all[k - 1].containerOffset != r.containerOffset)
            r.sliceNumber = 0;
        else
            r.sliceNumber = all[k - 1].sliceNumber + (all[k - 1].sliceOffset != r.sliceOffset);
        if (size_t(r.refId) + 2 > byRef.size()) byRef.resize(size_t(r.refId) + 2);
        byRef[size_t(r.refId) + 1].push_back(r);
        const uint64_t v = uint64_t(r.containerOffset) << 16 | uint64_t(r.sliceNumber);
        if (slices.empty() || slices.back() != v) slices.push_back(v);
    }
    maxEnd.resize(byRef.size());
    for (size_t i = 0; i < byRef.size(); ++i) {
        auto& rows = byRef[i];
        std::stable_sort(rows.begin(), rows.end(), [](const CramIndexRow& a, const CramIndexRow& b) {
            return a.start < b.start;
        });
        auto& m = maxEnd[i];
        m.resize(rows.size());
        int64_t hi = INT64_MIN;
        for (size_t k = 0; k < rows.size(); ++k) m[k] = hi = std::max(hi, rows[k].end);
    }
    return true;
}

void CramIndexTable::chunks(int refId, int64_t beg, int64_t end, std::vector<BamChunk>& out) const
{
    if (refId < -1 || size_t(refId) + 1 >= byRef.size()) return;
    const auto& rows = byRef[size_t(refId) + 1];
    if (rows.empty()) return;
    auto voff = [](const CramIndexRow& r) { return uint64_t(r.containerOffset) << 16 | uint64_t(r.sliceNumber); };
    if (refId == -1) {
        // The unplaced records run from their first slice to the end.
        uint64_t first = voff(rows[0]);
        for (const CramIndexRow& r : rows) first = std::min(first, voff(r));
        out.push_back({first, ~uint64_t(0)});
        return;
    }
    const auto& m = maxEnd[size_t(refId) + 1];
    // First row whose running end reaches the region.
    size_t k = size_t(std::lower_bound(m.begin(), m.end(), beg + 1) - m.begin());
    std::vector<BamChunk> found;
    for (; k < rows.size() && rows[k].start <= end; ++k)
        if (rows[k].end >= beg + 1) found.push_back({voff(rows[k]), voff(rows[k]) + 1});
    std::sort(found.begin(), found.end(), [](const BamChunk& a, const BamChunk& b) {
        return a.beg != b.beg ? a.beg < b.beg : a.end < b.end;
    });
    for (const BamChunk& c : found) {
        if (!out.empty() && c.beg <= out.back().end) {
            out.back().end = std::max(out.back().end, c.end);
            continue;
        }
        out.push_back(c);
    }
}

void CramIndexTable::addSliceBefore(int refId, int64_t end, std::vector<BamChunk>& out, size_t from) const
{
    // The unplaced records come last: the reads of the references before
    // them reach their first container, and the index check at open the
    // containers after the last listed one.
    if (refId < 0) return;
    uint64_t first = ~uint64_t(0);
    for (size_t k = from; k < out.size(); ++k) first = std::min(first, out[k].beg);
    if (from == out.size()) {
        // The first row past the region: on its reference, else on the next
        // one that has rows, the unplaced ones last.
        const CramIndexRow* next = nullptr;
        if (size_t(refId) + 1 < byRef.size()) {
            const auto& rows = byRef[size_t(refId) + 1];
            auto it = std::upper_bound(rows.begin(), rows.end(), end,
                                       [](int64_t e, const CramIndexRow& r) { return e < r.start; });
            if (it != rows.end()) next = &*it;
        }
        for (size_t i = size_t(refId) + 2; !next && i < byRef.size(); ++i)
            if (!byRef[i].empty()) next = &byRef[i].front();
        if (!next && !byRef.empty() && !byRef[0].empty()) next = &byRef[0].front();
        first = next ? uint64_t(next->containerOffset) << 16 | uint64_t(next->sliceNumber) : ~uint64_t(0);
    }
    auto it = std::lower_bound(slices.begin(), slices.end(), first);
    if (from == out.size()) {
        // Nothing in the region: read from the slice before to the one past.
        if (it == slices.begin() && first == ~uint64_t(0)) return;
        const uint64_t beg = it == slices.begin() ? first : *std::prev(it);
        out.push_back({beg, first == ~uint64_t(0) ? beg + 1 : first + 1});
        return;
    }
    if (it == slices.begin()) return;
    const uint64_t before = *std::prev(it);
    if (out[from].beg <= before + 1)
        out[from].beg = before;
    else
        out.insert(out.begin() + std::ptrdiff_t(from), BamChunk{before, before + 1});
}

CramIndex::CramIndex(const std::string& cramPath) : BamIndexBase(cramPath, 0, 0)
{
    static const int craiFirst = envInt("cram_index_crai_first", 1);
    const bool crai = exists(cramPath + ".crai");
    const bool bai = exists(cramPath + ".bai");
    // Without a .bai the .crai serves even when the .bai is preferred.
    if (crai && (craiFirst || !bai)) {
        if (!table_.load(cramPath))
            throw InvalidArgument(format_message("Failed to load index file %s.crai\n", cramPath.c_str()));
        return;
    }
    if (bai) {
        bai_ = std::make_unique<BamIndex>(cramPath, "0");
        anchors_.resize(size_t(bai_->n_ref));
        for (size_t t = 0; t < anchors_.size(); ++t) {
            for (const auto& [bin, chunks] : bai_->bins[t]) {
                const int64_t end = BamIndex::binEnd(bin);
                if (end < 0) continue;
                for (const BamChunk& c : chunks) anchors_[t].push_back({c.beg, end});
            }
            std::sort(anchors_[t].begin(), anchors_[t].end(),
                      [](const Anchor& a, const Anchor& b) { return a.voff < b.voff; });
        }
        maxBefore_.assign(anchors_.size() + 1, 0);
        for (size_t t = 0; t < anchors_.size(); ++t)
            maxBefore_[t + 1] = std::max(maxBefore_[t], anchors_[t].empty() ? 0 : anchors_[t].back().voff);
        return;
    }
    throw InvalidArgument(format_message("Failed to load index file %s.crai: neither it nor %s.bai is there; %s\n",
                                         cramPath.c_str(), cramPath.c_str(),
                                         makeIndexAdvice("samtools index", cramPath).c_str()));
}

CramIndex::~CramIndex() { finish(); }

void CramIndex::finish()
{
    if (bai_) bai_->finish();
    bai_.reset();
}

int CramIndex::query(int tid, int beg, int end, std::vector<BamChunk>& chunks)
{
    if (!bai_) {
        const size_t before = chunks.size();
        table_.chunks(tid, beg, end, chunks);
        table_.addSliceBefore(tid, end, chunks, before);
        return int(chunks.size() - before);
    }
    // No read may start after a chunk of the region: the bins find long
    // records that begin before it.
    uint64_t limit = ~uint64_t(0);
    if (tid >= 0) {
        std::vector<BamChunk> found;
        bai_->query(tid, beg, end, found);
        for (const BamChunk& c : found) limit = std::min(limit, c.beg);
    }
    chunks.push_back({anchorBefore(tid, beg, limit), ~uint64_t(0)});
    return 1;
}

uint64_t CramIndex::anchorBefore(int tid, int64_t beg, uint64_t limit) const
{
    // Reading from the first container is always right, only slower.
    uint64_t best = dataStart_;
    const auto take = [&](uint64_t v) {
        if (v <= limit && v > best) best = v;
    };
    // Past the last listed slice up to limit.
    const auto upTo = [&](const std::vector<Anchor>& a) {
        return std::upper_bound(a.begin(), a.end(), limit, [](uint64_t v, const Anchor& x) { return v < x.voff; });
    };
    const size_t n = anchors_.size();
    // Every listed slice of a contig before tid (every one for tid -1): in a
    // sorted file all of them lie before the region's chunks, so one look
    // serves; otherwise each contig's last one up to limit.
    const size_t before = tid < 0 ? n : std::min(n, size_t(tid));
    if (maxBefore_[before] <= limit)
        take(maxBefore_[before]);
    else
        for (size_t t = 0; t < before; ++t)
            if (auto it = upTo(anchors_[t]); it != anchors_[t].begin()) take(std::prev(it)->voff);
    if (tid < 0 || size_t(tid) >= n) return best;
    // On tid: a chunk of a bin that ends by beg, the nearest of the last few.
    // (Writers fill the linear index's empty windows in different ways, so
    // it says nothing certain about where a slice starts.)
    const std::vector<Anchor>& a = anchors_[size_t(tid)];
    auto it = upTo(a);
    for (int looked = 0; it != a.begin() && looked < 64; ++looked)
        if ((--it)->binEnd <= beg) {
            take(it->voff);
            break;
        }
    return best;
}

uint64_t CramIndex::placedEnd() const
{
    if (!bai_) return ~uint64_t(0);
    return bai_->noCoorOffset(false).first;
}

bool CramIndex::contigRecordCount(int tid, uint64_t& n) const { return bai_ && bai_->contigRecordCount(tid, n); }

std::string CramIndex::fileName() const { return bai_ ? bai_->indexFile : path + ".crai"; }

int CramIndex::queryInto(int tid, int beg, int end, BAMHandle::FetchState* cursor)
{
    return query(tid, beg, end, cursor->chunks);
}
