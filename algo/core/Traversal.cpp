/*
 * Plans the sharded pass over the reads and then runs it. buildTraversalList turns the contig
 * table and optional intervals into loci, and makePieces cuts those by the merged shard list into
 * the pieces a Sharder hands out. runTraversal starts one collector thread and one pool task per
 * walker, which meet only in that Sharder. Contig names are passed as pointers into the contig
 * table, so the table must outlive the loci and pieces.
 */
#include "algo/core/Traversal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <unordered_map>

#include "algo/core/DriverSettings.h"
#include "algo/core/Sharder.h"
#include "algo/core/Walker.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/ref/IntervalList.h"

std::vector<Locus> buildTraversalList(const std::vector<Contig>& contigs, const IntervalList* intervals)
{
    std::vector<Locus> list;
    if (!intervals) {
        for (const Contig& c : contigs)
            list.push_back(Locus{c.name, static_cast<uint32_t>(c.start), c.length});
        return list;
    }
    LocusMap byContig;
    intervals->toMap(byContig);
    for (const Contig& c : contigs) {
        auto it = byContig.find(c.name);
        if (it == byContig.end()) continue;
        const bool noCoor = std::strcmp(c.name, kNoCoor) == 0;
        for (const Locus& l : it->second) {
            // Clips to the contig: on one of 1000 bases starting at 0, an interval 900-1200
            // becomes 900-1000.
            Locus e{c.name, std::max(l.start, static_cast<uint32_t>(c.start)), std::min(l.end, c.length)};
            // Clipping keeps what lies on the contig; nothing lying there
            // would make a shard that starts behind its own end.
            if (!noCoor && e.start >= c.length && c.length > 0 && l.end > l.start) {
                std::fprintf(stderr, "Warning: interval %s:%u-%u lies past the end of contig %s (%u bases), ignored\n",
                             c.name, l.start + 1, l.end, c.name, c.length);
                continue;
            }
            // An interval ending before the contig's start would come out reversed; it is kept as
            // an empty locus instead.
            if (e.end < e.start) e.end = e.start;
            list.push_back(e);
        }
        // Whatever stays in the map after the loop named no contig of the table, which is what the
        // last loop reports.
        byContig.erase(it);
    }
    for (const auto& entry : byContig) std::fprintf(stderr, "Unknown contig %s, ignored\n", entry.first.c_str());
    return list;
}

bool checkShardContiguity(const std::vector<Contig>& contigs, const LocusMap& merged, std::string& message)
{
    int prev = -1;
    const Locus* prevLocus = nullptr;
    auto fail = [&](const Locus& a, const Locus& b) {
        char text[1024];
        std::snprintf(text, sizeof text, "Discontinuity between shard %s and %s\n", Locus::toString(a).c_str(),
                      Locus::toString(b).c_str());
        message = text;
        return false;
    };
    for (size_t i = 0; i < contigs.size(); ++i) {
        auto it = merged.find(contigs[i].name);
        if (it == merged.end() || it->second.empty()) continue;
        const std::vector<Locus>& loci = it->second;
        if (prevLocus) {
            // With contigs A (1000 bases) and B next to it in the table, A:200-1000 followed by
            // B:0-300 passes, while A:200-900 followed by B:0-300 fails.
            const bool touches = static_cast<int>(i) == prev + 1 &&
                                 prevLocus->end >= contigs[static_cast<size_t>(prev)].length && loci[0].start == 0;
            if (!touches) return fail(*prevLocus, loci[0]);
        }
        // The loci are already merged, so two on one contig mean a gap between them.
        if (loci.size() >= 2) return fail(loci[0], loci[1]);
        prev = static_cast<int>(i);
        prevLocus = &loci[0];
    }
    return true;
}

std::vector<Shard> makePieces(const std::vector<Locus>& list, const LocusMap& merged, uint64_t& bases)
{
    std::vector<Shard> pieces;
    bases = 0;
    // Each piece keeps a pointer to its list entry, so the list must neither go away nor
    // reallocate while pieces are in use.
    auto add = [&](const Locus& e, uint32_t start, uint32_t end, size_t j) {
        pieces.push_back(Shard{e.contig, start, end, static_cast<int32_t>(j), 0, &e});
        if (end > start) bases += end - start;
    };
    if (merged.empty()) {
        for (size_t j = 0; j < list.size(); ++j) add(list[j], list[j].start, list[j].end, j);
        return pieces;
    }
    static const std::vector<Locus> kNone;
    const std::vector<Locus>* shards = &kNone;
    size_t l = 0;
    // Two sorted lists are walked together, and l only moves forward within a contig. Entries of
    // one contig must therefore be adjacent and ordered by start. Entry 100-500 against shards
    // 0-200 and 300-600 gives the pieces 100-200 and 300-500; l stays on 300-600, so a following
    // entry 550-700 still gets 550-600.
    for (size_t j = 0; j < list.size(); ++j) {
        const Locus& e = list[j];
        if (j == 0 || std::strcmp(e.contig, list[j - 1].contig) != 0) {
            auto it = merged.find(e.contig);
            shards = it == merged.end() ? &kNone : &it->second;
            l = 0;
        }
        const std::vector<Locus>& S = *shards;
        // The pseudo-contig skips the overlap tests, so its piece is made even when its range is
        // empty.
        if (std::strcmp(e.contig, kNoCoor) == 0) {
            if (l < S.size()) add(e, std::max(S[l].start, e.start), std::min(S[l].end, e.end), j);
            continue;
        }
        while (l < S.size() && S[l].end <= e.start) ++l;
        while (l < S.size() && S[l].start < e.end) {
            add(e, std::max(S[l].start, e.start), std::min(S[l].end, e.end), j);
            if (S[l].end > e.end) break; // the next entry may still overlap it
            ++l;
        }
    }
    return pieces;
}

std::exception_ptr runTraversal(std::vector<Shard> pieces, const DriverSettings& settings,
                         const std::vector<Contig>& contigs, const std::map<std::string, int>& contigIndex,
                         const std::vector<Algo*>& algos, thread_coop& pool)
{
    Sharder sharder(std::move(pieces), settings);
    std::thread collector([&sharder, algos] {
        // Its own submissions (from merge) go ahead of the main thread's.
        thread_coop::prioritize();
        try {
            sharder.collectResults(algos);
        } catch (...) {
            sharder.fail(std::current_exception());
        }
    });

    std::unordered_map<const char*, int> byAddress;
    byAddress.reserve(contigs.size());
    for (size_t i = 0; i < contigs.size(); ++i) byAddress.emplace(contigs[i].name, static_cast<int>(i));
    // Sized once, since the tasks hold references to the elements.
    std::vector<Walker> walkers(static_cast<size_t>(std::max(settings.threadCount, 1)));
    std::vector<std::future<void>> futures;
    for (size_t i = 0; i < walkers.size(); ++i) {
        Walker& w = walkers[i];
        w.sharder = &sharder;
        w.contigs = &contigs;
        w.contigIndex = &contigIndex;
        w.contigByAddress = &byAddress;
        w.settings = &settings;
        w.algos = algos;
        w.pool = &pool;
        w.index = static_cast<int>(i);
        futures.push_back(pool.async([&w] { runWalker(w); }));
    }
    // Every walker is waited for before the collector is joined. A failure goes to the Sharder,
    // which makes the collector return, so the join cannot hang on results that never come.
    for (std::future<void>& f : futures) {
        try {
            f.get();
        } catch (...) {
            sharder.fail(std::current_exception());
        }
    }
    collector.join();
    return sharder.error();
}
