#pragma once

// Helpers of RepeatModel and HalvaneHP: the reference window of an exec
// window, the known-site readers, the sweep of reads over the sites of a
// window, and text outputs that appear whole or not at all.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/vcall/hifihp/RepeatScan.h"
#include "base/Error.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/OutputStream.h"
#include "readdata/reads/Read.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace hifihp {

template <class Param>
ScanSettings scanSettings(const Param& p)
{
    ScanSettings s;
    s.maxUnit = p.maxRepeatUnitSize;
    s.minCount = p.minRepeatCount;
    s.maxCount = p.maxRepeatCount;
    s.minMapQual = p.minMapQual;
    return s;
}

// How far past a window the reference is read, and with it the reads.
template <class Param>
int64_t lookAhead(const Param& p)
{
    return int64_t(p.maxRepeatUnitSize) * (int64_t(p.maxRepeatCount) + 1);
}

// Reads [a - maxUnit, b + maxUnit x (maxCount + 1)) into w (fewer bases at the
// contig's end). False when no base was read. A contig the reference lacks
// is an error, never an empty window.
bool readWindow(FAHandle& ref, const std::string& algo, const char* contig, int64_t a, int64_t b,
                const ScanSettings& s, RefWindow& w);

// One reader per path, in order; contigs that disagree with the reference
// are refused in the algo's name.
std::vector<std::unique_ptr<VCFCache>> openKnownSites(const AlgoContext& ctx, const std::string& algo,
                                                      const std::vector<std::string>& paths);

// A known record at anchor p in [a, b) removes the site of p.
void clearKnownSites(std::vector<std::unique_ptr<VCFCache>>& readers, int64_t a, int64_t b,
                     std::vector<RepeatSite>& sites);

// The reads of a window in coordinate order against its sites in
// ascending order: reads join when the sweep reaches their start and leave
// when they end before it; each keeps its CIGAR cursor. The active reads
// stay in fetch order.
class RepeatSweep {
public:
    RepeatSweep(const std::vector<Read*>& reads, std::vector<Read*>& active, std::vector<CigarCursor>& cursors)
        : reads(reads), active(active), cursors(cursors)
    {
        active.clear();
        cursors.clear();
    }
    template <class Usable>
    void advance(int64_t h, Usable&& usable)
    {
        size_t keep = 0;
        for (size_t i = 0; i < active.size(); ++i) {
            if (int64_t(active[i]->end) <= h) continue;
            active[keep] = active[i];
            cursors[keep] = cursors[i];
            ++keep;
        }
        active.resize(keep);
        cursors.resize(keep);
        for (; next < reads.size() && int64_t(reads[next]->pos) <= h; ++next) {
            Read* r = reads[next];
            if (int64_t(r->end) <= h || !usable(*r)) continue;
            active.push_back(r);
            cursors.emplace_back().reset(*r);
        }
    }
    // f(read, cursor) for every active read ending at or after h + R.
    template <class F>
    void forSpanning(int64_t h, int64_t R, F&& f)
    {
        for (size_t i = 0; i < active.size(); ++i)
            if (int64_t(active[i]->end) >= h + R) f(*active[i], cursors[i]);
    }

private:
    const std::vector<Read*>& reads;
    std::vector<Read*>& active;
    std::vector<CigarCursor>& cursors;
    size_t next = 0;
};

// A text output under a hidden name, renamed into place by commit.
class TextOutput {
public:
    TextOutput(const std::string& algo, const char* what, const std::string& path) : algo_(algo), path_(path)
    {
        int err = 0;
        file_ = openOutputStream(out_, path, "w", err);
        if (!file_) throw RuntimeError(algo + ": " + what + " " + path + ": " + std::strerror(err));
    }
    ~TextOutput()
    {
        if (file_) std::fclose(file_);
    }
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;
    FILE* file() const { return file_; }
    void commit()
    {
        const bool failed = std::ferror(file_) != 0;
        const int closed = std::fclose(file_);
        file_ = nullptr;
        if (failed || closed != 0) {
            const int err = errno;
            out_.abandon();
            throw RuntimeError(algo_ + ": Failed to write " + path_ + ": " + std::strerror(err));
        }
        out_.commit();
    }

private:
    std::string algo_, path_;
    AtomicOutput out_;
    FILE* file_ = nullptr;
};

} // namespace hifihp
