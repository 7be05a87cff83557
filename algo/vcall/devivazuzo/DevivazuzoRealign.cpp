// Realignment of a region's genotyping clips to their most likely
// haplotype, expressed against the reference.

#include <algorithm>
#include <cmath>
#include <future>

#include "algo/align/sw/SmithWaterman.h"
#include "algo/assembler/haplotype/CigarUtils.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "base/FatalCheck.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/Read.h"

// Splits a region's genotyping clips into index ranges and realigns each range in place, on the
// pool or inline. The ranges share the haplotypes, the likelihood matrix and the reference, so
// scoring has to be complete beforehand.
void Devivazuzo::realignReadChunk(const std::vector<std::unique_ptr<Haplotype>>& haps, const double* likelihoods,
                                  const Haplotype& ref, std::vector<ReadClip>& clips,
                                  std::vector<std::unique_ptr<Read>>& made, size_t first, size_t last, int flags)
{
    realignClipChunk(haps, likelihoods, ref, clips, made, first, last, flags);
}

void Devivazuzo::AssemblyTask::realignReads(const Haplotype& ref, int flags, thread_coop* pool)
{
    std::vector<ReadClip>& clips = genotypeClips;
    realigned.clear();
    // Sized before any job starts: jobs fill their own slots without a lock, so the vector must
    // not reallocate meanwhile.
    realigned.resize(clips.size());
    constexpr size_t kChunk = 200;
    if (clips.size() > kChunk && pool) {
        std::vector<std::future<void>> jobs;
        for (size_t first = 0; first < clips.size(); first += kChunk) {
            const size_t last = std::min(clips.size(), first + kChunk);
            // The bounds are captured by value because they change per iteration: 450 clips give
            // [0, 200), [200, 400) and [400, 450). The rest is by reference, so waitAll has to
            // finish before this scope ends.
            jobs.push_back(pool->async([&, first, last] {
                realignReadChunk(haplotypes, hapLikelihoods.data(), ref, clips, realigned, first, last, flags);
            }));
        }
        waitAll(pool, jobs);
    } else {
        realignReadChunk(haplotypes, hapLikelihoods.data(), ref, clips, realigned, 0, clips.size(), flags);
    }
}
