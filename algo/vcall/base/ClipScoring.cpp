/*
 * Prepares clips for the pair-HMM and spreads the scoring over pool tasks. pairHmmChunks decides
 * the row ranges, runClipChunks runs a body over them, and buildHmmReads makes the read views that
 * such a body can score.
 */
#include "algo/vcall/base/ClipScoring.h"

#include <algorithm>
#include <future>

#include "base/coop/thread_coop.h"
#include "readdata/reads/Read.h"

std::vector<ClipRange> pairHmmChunks(size_t nClips, size_t nHaps, int64_t chunk, bool pool)
{
    std::vector<ClipRange> ranges;
    if (chunk <= 0 || nHaps == 0 || !pool || nClips * nHaps <= uint64_t(chunk)) {
        ranges.push_back(ClipRange{0, nClips});
        return ranges;
    }
    // Rounded up so that a task has at least one clip: chunk 1000 with 30 haplotypes gives 34
    // clips, and 100 clips become 0-34, 34-68 and 68-100.
    const size_t per = (size_t(chunk) + nHaps - 1) / nHaps;
    for (size_t first = 0; first < nClips; first += per) ranges.push_back(ClipRange{first, std::min(nClips, first + per)});
    return ranges;
}

void runClipChunks(thread_coop* pool, const std::vector<ClipRange>& ranges,
                   const std::function<void(size_t, size_t)>& body)
{
    if (ranges.size() <= 1 || !pool) {
        for (const ClipRange& r : ranges) body(r.first, r.last);
        return;
    }
    std::vector<std::future<void>> jobs;
    jobs.reserve(ranges.size());
    // body can be captured by reference because waitAll returns only after the jobs have ended; r
    // changes with the loop and is copied.
    for (const ClipRange& r : ranges) jobs.push_back(pool->async([&body, r] { body(r.first, r.last); }));
    waitAll(pool, jobs);
}

void buildHmmReads(const std::vector<ReadClip>& clips, std::vector<HmmRead>& reads,
                   std::vector<std::vector<char>>& buffers)
{
    const size_t n = clips.size();
    reads.resize(n);
    // Buffers only grow in number, so later regions reuse their memory.
    if (buffers.size() < n) buffers.resize(n);
    for (size_t r = 0; r < n; ++r) {
        const ReadClip& c = clips[r];
        HmmRead& h = reads[r];
        h = hmmReadOf(*c.read, c.qstart, c.qend, c.rstart, c.rend);
        if (!c.mate) continue;
        const size_t len = static_cast<size_t>(c.queryLength());
        std::vector<char>& buf = buffers[r];
        // One buffer holds three stretches of len bytes: qualities, then the two indel qualities.
        // The read view may point into it, so buffers must outlive reads and stay unchanged while
        // they are scored.
        buf.resize(3 * len);
        h.cappedQuals = reinterpret_cast<const uint8_t*>(ReadClip::getQuals(buf.data(), c));
        h.cappedBI = ReadClip::getBI(buf.data() + len, c);
        h.cappedBD = ReadClip::getBD(buf.data() + 2 * len, c);
    }
}
