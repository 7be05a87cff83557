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

RealignedRead::RealignedRead(Read& original, uint32_t newStart, const Cigar& alignment, int32_t qstart, int32_t qend,
                             int hap, bool endInsertion)
    : Read(original), original(&original), haplotype(hap)
{
    // The clip's alignment: deletions before its first base only move the
    // start; with endInsertion, bases inserted at either end are soft clips.
    std::vector<uint32_t> core;
    int64_t shift = 0, span = 0;
    for (uint32_t e : alignment) {
        const uint32_t op = Cigar::getOp(e);
        if (Cigar::getLength(e) == 0) continue;
        if (core.empty() && op == CigarOperator::D) {
            shift += Cigar::getLength(e);
            continue;
        }
        if (op == CigarOperator::M || op == CigarOperator::D || op == CigarOperator::N || op == CigarOperator::EQ ||
            op == CigarOperator::X)
            span += Cigar::getLength(e);
        if (!core.empty() && Cigar::getOp(core.back()) == op)
            core.back() += e & ~0xfu;
        else
            core.push_back(e);
    }
    if (endInsertion && !core.empty()) {
        if (Cigar::getOp(core.front()) == CigarOperator::I) core.front() = (core.front() & ~0xfu) | CigarOperator::S;
        if (Cigar::getOp(core.back()) == CigarOperator::I) core.back() = (core.back() & ~0xfu) | CigarOperator::S;
    }
    // The whole read: what lies outside the clip becomes soft clips, so the
    // clip's query offsets keep meaning the same bases.
    ops.reserve(core.size() + 2);
    auto put = [&](uint32_t e) {
        if (!ops.empty() && Cigar::getOp(ops.back()) == Cigar::getOp(e))
            ops.back() += e & ~0xfu;
        else
            ops.push_back(e);
    };
    if (qstart > 0) put(Cigar::makeElement(CigarOperator::S, uint64_t(qstart)));
    for (uint32_t e : core) put(e);
    if (qend < l_qseq) put(Cigar::makeElement(CigarOperator::S, uint64_t(l_qseq - qend)));
    cigar = ops.data();
    n_cigar = static_cast<int32_t>(ops.size());
    pos = static_cast<int32_t>(int64_t(newStart) + shift);
    end = pos + static_cast<int32_t>(span);
    if (end == pos) end = pos + 1;
}

RealignedRead::RealignedRead(bool endInsertion, Read& read, int32_t qstart, int32_t qend, uint32_t rstart,
                             uint32_t rend)
    : Read(read), original(&read), haplotype(-1), offset(qstart)
{
    auto put = [&](uint32_t op, int64_t len) {
        if (len <= 0) return;
        if (!ops.empty() && Cigar::getOp(ops.back()) == op)
            ops.back() += uint32_t(len) << 4;
        else
            ops.push_back(Cigar::makeElement(op, uint64_t(len)));
    };
    uint32_t lead = 0, trail = 0;
    read.getSoftClips(lead, trail);
    // Soft clips are walked as if aligned, so each base has a reference place.
    int64_t r = int64_t(read.pos) - lead;
    int32_t q = 0;
    int64_t first = -1, span = 0;
    for (int32_t i = 0; i < read.n_cigar; ++i) {
        const uint32_t op = Cigar::getOp(read.cigar[i]);
        const int64_t len = Cigar::getLength(read.cigar[i]);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF || op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            const int64_t a = std::max<int64_t>(q, qstart), b = std::min<int64_t>(q + len, qend);
            const bool refToo = op != BAM_CINS;
            for (int64_t k = a; k < b; ++k) {
                const int64_t at = r + (k - q);
                uint32_t out = op;
                if (op == BAM_CSOFT_CLIP) out = at >= int64_t(rstart) && at < int64_t(rend) ? BAM_CMATCH : op;
                if (out != BAM_CINS && out != BAM_CSOFT_CLIP) {
                    if (first < 0) first = at;
                    ++span;
                }
                put(out, 1);
            }
            if (refToo) r += len;
            q += int32_t(len);
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            if (q > qstart && q < qend && first >= 0) {
                put(op, len);
                span += len;
            }
            r += len;
        }
    }
    if (endInsertion && !ops.empty()) {
        if (Cigar::getOp(ops.front()) == BAM_CINS) ops.front() = (ops.front() & ~0xfu) | BAM_CSOFT_CLIP;
        if (Cigar::getOp(ops.back()) == BAM_CINS) ops.back() = (ops.back() & ~0xfu) | BAM_CSOFT_CLIP;
        // Soft clips next to each other become one.
        std::vector<uint32_t> merged;
        for (uint32_t e : ops)
            if (!merged.empty() && Cigar::getOp(merged.back()) == Cigar::getOp(e))
                merged.back() += e & ~0xfu;
            else
                merged.push_back(e);
        ops.swap(merged);
    }
    cigar = ops.data();
    n_cigar = static_cast<int32_t>(ops.size());
    pos = static_cast<int32_t>(first >= 0 ? first : int64_t(rstart));
    end = pos + static_cast<int32_t>(std::max<int64_t>(span, 1));
    l_qseq = std::max(qend - qstart, 0);
    bases = nullptr;
    quals = nullptr;
}

const char* RealignedRead::getBases() { return original->getBases() + offset; }
const char* RealignedRead::getQuals()
{
    const char* q = original->getQuals();
    return q ? q + offset : nullptr;
}
const char* RealignedRead::getBI()
{
    const char* p = original->getBI();
    return p && offset == 0 ? p : nullptr;
}
const char* RealignedRead::getBD()
{
    const char* p = original->getBD();
    return p && offset == 0 ? p : nullptr;
}

void Devivazuzo::realignReadChunk(const std::vector<std::unique_ptr<Haplotype>>& haps, const double* likelihoods,
                                  const Haplotype& ref, std::vector<ReadClip>& clips,
                                  std::vector<std::unique_ptr<Read>>& made, size_t first, size_t last, int flags)
{
    const size_t n = haps.size();
    if (n == 0) return;
    SMITHWATERMAN::SWPairwiseAlignment aligner(0);
    for (size_t i = first; i < last; ++i) {
        const double* row = likelihoods + i * n;
        if (std::isnan(row[0])) continue;
        size_t best = 0;
        for (size_t h = 1; h < n; ++h)
            if (row[h] > row[best]) best = h;
        if (!(row[best] > -INFINITY)) continue;
        ReadClip& clip = clips[i];
        Read& read = *clip.read;
        const Haplotype& hap = *haps[best];
        const int32_t len = clip.qend - clip.qstart;
        const char* query = read.getBases() + clip.qstart;
        Cigar sw;
        SMITHWATERMAN::SWAlignmentResult result(&sw);
        aligner.align(result, hap.bases, int32_t(hap.length), query, len, pathAlignmentParameters);
        if (result.alignmentOffset < 0) continue;
        Cigar cigar1, cigar2;
        const int32_t offset = mapCigarToReference(sw, hap.cigar, cigar1, result.alignmentOffset);
        const int64_t newStart = int64_t(offset) + hap.loc.start;
        if (newStart < 0) continue;
        leftAlignCigarSequentially(cigar1, ref.bases, query, int32_t(newStart - ref.loc.start), 0, cigar2, false);
        if (flags & 16) {
            PEL_CHECK(int64_t(sw.getReadLength()) == len, "swCigar.getReadLength() == len");
            PEL_CHECK(int64_t(cigar1.getReadLength()) == len, "cigar1.getReadLength() == len");
            PEL_CHECK(int64_t(cigar2.getReadLength()) == len, "cigar2.getReadLength() == len");
        }
        if (int64_t(cigar2.getReadLength()) != len) continue; // keep the read as fetched
        auto r = std::make_unique<RealignedRead>(read, uint32_t(newStart), cigar2, clip.qstart, clip.qend,
                                                 static_cast<int>(best), true);
        clip.read = r.get();
        made[i] = std::move(r);
    }
}

void Devivazuzo::AssemblyTask::realignReads(const Haplotype& ref, int flags, thread_coop* pool)
{
    std::vector<ReadClip>& clips = genotypeClips;
    realigned.clear();
    realigned.resize(clips.size());
    constexpr size_t kChunk = 200;
    if (clips.size() > kChunk && pool) {
        std::vector<std::future<void>> jobs;
        for (size_t first = 0; first < clips.size(); first += kChunk) {
            const size_t last = std::min(clips.size(), first + kChunk);
            jobs.push_back(pool->async([&, first, last] {
                realignReadChunk(haplotypes, hapLikelihoods.data(), ref, clips, realigned, first, last, flags);
            }));
        }
        pool->run(0);
        std::exception_ptr failure;
        for (std::future<void>& f : jobs) try {
                f.get();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        if (failure) std::rethrow_exception(failure);
    } else {
        realignReadChunk(haplotypes, hapLikelihoods.data(), ref, clips, realigned, 0, clips.size(), flags);
    }
}
