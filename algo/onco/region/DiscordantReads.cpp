/*
 * Thins stacks of far-mated reads in place. It records each participating read with its list
 * position, sorts the records so that equal keys and mate contigs become neighbours, then erases
 * the surplus. Erasing from a std::list leaves the other iterators valid, so the stored positions
 * remain usable throughout.
 */
#include "algo/onco/region/DiscordantReads.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

struct Member {
    int sample;
    int64_t start;
    const char* mateContig;
    std::list<Read*>::iterator at;
};

bool takesPart(const Read& r)
{
    if ((r.flag & BAM_FPAIRED) == 0 || (r.flag & BAM_FMUNMAP) != 0 || !r.mateContigName()) return false;
    const bool otherContig = r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid;
    return otherContig || std::llabs(static_cast<long long>(r.isize)) >= 1000000;
}

} // namespace

void thinDiscordantReads(std::list<Read*>& reads)
{
    std::vector<Member> members;
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        const Read& r = **it;
        if (!takesPart(r)) continue;
        const int64_t s = int64_t(r.softClippedStart()) + 1;
        // The 1 added to the start keeps a start of 0 signed, as 1 or -1.
        members.push_back(Member{r.source ? r.source->sampleIndex : -1, (r.flag & BAM_FREAD1) ? s : -s,
                                 r.mateContigName(), it});
    }
    if (members.empty()) return;
    // Grouped by key, then mate contig; list order kept inside a group.
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        if (a.sample != b.sample) return a.sample < b.sample;
        if (a.start != b.start) return a.start < b.start;
        return std::strcmp(a.mateContig, b.mateContig) < 0;
    });
    for (size_t k = 0; k < members.size();) {
        size_t keyEnd = k;
        while (keyEnd < members.size() && members[keyEnd].sample == members[k].sample &&
               members[keyEnd].start == members[k].start)
            ++keyEnd;
        // Five reads with three mates on one contig and two on another give half = 2: the three
        // keep their first read and the two all go. A lone read has half = 0 and stays.
        const size_t half = (keyEnd - k) / 2;
        for (size_t g = k; g < keyEnd;) {
            size_t groupEnd = g;
            while (groupEnd < keyEnd && std::strcmp(members[groupEnd].mateContig, members[g].mateContig) == 0)
                ++groupEnd;
            const size_t keep = groupEnd - g > half ? g + 1 : g;
            // Only the list entry goes; the Read itself is not freed.
            for (size_t i = keep; i < groupEnd; ++i) reads.erase(members[i].at);
            g = groupEnd;
        }
        k = keyEnd;
    }
}
