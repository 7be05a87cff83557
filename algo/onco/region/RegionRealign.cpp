/*
 * Moves scored clips onto the reference by way of the haplotype each fits best, and queues the
 * region's debug BAM records. realignClips picks a haplotype from the clip's matrix row,
 * composeAlignment aligns the clip to it and carries the result over to the reference, and the
 * clip is then pointed at a new read. Those reads are owned by the made list, indexed like the
 * clips, with null where a clip kept its old read. The queue functions look reads up by the same
 * index, so clips, matrix rows and made must stay in step.
 */
#include "algo/onco/region/RegionRealign.h"

#include <cmath>

#include "algo/align/sw/SmithWaterman.h"
#include "algo/assembler/haplotype/CigarUtils.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/onco/region/RegionLikelihoods.h"
#include "algo/vcall/base/HapBamRecords.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace onco {

namespace {

const SMITHWATERMAN::Parameters& alignmentParameters(Caller caller)
{
    static const SMITHWATERMAN::Parameters vu(10, -15, -30, -5);
    // The assembler's standard set.
    static const SMITHWATERMAN::Parameters zi(200, -150, -260, -11);
    return caller == Caller::VUdizivodava2 ? vu : zi;
}

// Counts elements, not bases: a CIGAR of 3M2D4M1I gives 2.
size_t indelElements(const Cigar& c)
{
    size_t n = 0;
    for (uint32_t e : c) n += Cigar::getOp(e) == CigarOperator::I || Cigar::getOp(e) == CigarOperator::D;
    return n;
}

} // namespace

// Ranks haplotypes for near ties: the reference gets one extra point, and each CIGAR element
// beyond the first costs one. A reference with one element scores 1, another haplotype with one
// element 0, and one with three elements -2.
std::vector<int32_t> haplotypeScores(const std::vector<Haplotype*>& haplotypes)
{
    std::vector<int32_t> scores;
    scores.reserve(haplotypes.size());
    for (const Haplotype* h : haplotypes) {
        const int32_t isRef = h->isRef ? 1 : 0;
        scores.push_back(h->cigar.empty() ? isRef : isRef + 1 - static_cast<int32_t>(h->cigar.size()));
    }
    return scores;
}

// ZIdizodivova takes the highest value, where a later haplotype must win by more than 1e-4, so
// near ties go to the earlier one. VUdizivodava2 also lets the scores decide among haplotypes
// within 0.2 of the best. For a row of -5.0, -5.1, -7.0 with scores -2, 1, 0, the limit is -5.2,
// so the second is picked despite its lower likelihood.
size_t pickHaplotype(Caller caller, const double* row, size_t n, const std::vector<int32_t>& scores)
{
    if (caller == Caller::ZIdizodivova) {
        size_t best = 0;
        double value = -INFINITY;
        for (size_t a = 0; a < n; ++a)
            if (row[a] - 1e-4 > value) {
                value = row[a];
                best = a;
            }
        return best;
    }
    long best = -1, second = -1;
    for (size_t a = 0; a < n; ++a) {
        if (best == -1 || row[a] > row[best] + 1e-4) {
            second = best;
            best = long(a);
        } else if (second == -1 || row[a] > row[second] + 1e-4) {
            second = long(a);
        }
    }
    if (best < 0) return 0;
    // Without a runner-up inside the 0.2 margin the scores are not consulted at all.
    if (second < 0 || !(row[second] > row[best] - 0.2)) return size_t(best);
    const double t = row[best] - 0.2;
    size_t pick = size_t(best);
    for (size_t a = 0; a < n; ++a)
        if (a != pick && row[a] >= t && scores[a] > scores[pick]) pick = a;
    return pick;
}

// For callers that have no scratch to reuse; the buffers last for this one call.
bool composeAlignment(Caller caller, const Haplotype& ref, const Haplotype& hap, const ReadClip& clip,
                      int64_t& start, Cigar& cigar, bool& lengthFault)
{
    AlignmentScratch scratch;
    return composeAlignment(caller, ref, hap, clip, start, cigar, lengthFault, scratch);
}

// A false return has two meanings: the aligner found no place, with lengthFault false, or a CIGAR
// did not cover the clip's bases, with lengthFault true. start and cigar may already be changed in
// the second case, so use them only after true.
bool composeAlignment(Caller caller, const Haplotype& ref, const Haplotype& hap, const ReadClip& clip,
                      int64_t& start, Cigar& cigar, bool& lengthFault, AlignmentScratch& scratch)
{
    lengthFault = false;
    Read& read = *clip.read;
    const int32_t len = clip.qend - clip.qstart;
    const char* query = read.getBases() + clip.qstart;
    Cigar& sw = scratch.sw;
    sw.clear();
    SMITHWATERMAN::SWAlignmentResult result(&sw);
    // The aligner only borrows the thread's engine.
    SMITHWATERMAN::SWPairwiseAlignment aligner(0);
    aligner.align(result, hap.bases, int32_t(hap.length), query, len, alignmentParameters(caller));
    if (result.alignmentOffset < 0) return false;
    Cigar& cigar1 = scratch.composed;
    cigar1.clear();
    // sw places the clip on the haplotype and hap.cigar places the haplotype on the reference;
    // joined, they place the clip on the reference. The offset counts from the haplotype's start,
    // so offset 37 on a haplotype at 5000 gives start 5037.
    const int32_t offset = mapCigarToReference(sw, hap.cigar, cigar1, result.alignmentOffset);
    start = int64_t(offset) + hap.loc.start;
    const bool vu = caller == Caller::VUdizivodava2;
    // VUdizivodava2 left-aligns only when there is exactly one indel element and otherwise keeps
    // the composed CIGAR. The start is passed relative to ref.loc.start because it indexes
    // ref.bases.
    if (!vu || indelElements(cigar1) == 1)
        leftAlignCigarSequentially(cigar1, ref.bases, query, int32_t(start - ref.loc.start), 0, cigar, vu);
    else
        cigar = cigar1;
    // A composition that loses or invents bases would make an invalid record.
    if (int64_t(sw.getReadLength()) != len || int64_t(cigar1.getReadLength()) != len ||
        int64_t(cigar.getReadLength()) != len) {
        lengthFault = true;
        return false;
    }
    if (!cigar.empty() && Cigar::getOp(cigar.front()) == CigarOperator::D) cigar.erase(cigar.begin());
    if (vu) {
        // The bases outside the clip are recorded as hard clips: a 150-base read clipped to 5..140
        // gets 5H in front and 10H behind.
        if (clip.qstart > 0) cigar.insert(cigar.begin(), Cigar::makeElement(CigarOperator::H, uint64_t(clip.qstart)));
        if (read.l_qseq > clip.qend) cigar.append(CigarOperator::H, uint64_t(read.l_qseq - clip.qend));
    }
    return true;
}

// Reads handed in through made are reused, but those left spare are freed on return, as the
// buffers are local.
size_t realignClips(Caller caller, const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                    const std::vector<double>& matrix, std::vector<ReadClip>& clips,
                    std::vector<std::unique_ptr<RealignedRead>>& made)
{
    RealignBuffers buffers;
    buffers.made = std::move(made);
    const size_t faults = realignClips(caller, ref, haplotypes, matrix, clips, buffers);
    made = std::move(buffers.made);
    return faults;
}

// Returns the number of length faults, not of realigned clips. A clip that is unscored, fails to
// compose or gets a negative start keeps its read and coordinates, and its slot in made stays
// null.
size_t realignClips(Caller caller, const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                    const std::vector<double>& matrix, std::vector<ReadClip>& clips, RealignBuffers& buffers)
{
    const size_t n = haplotypes.size();
    std::vector<std::unique_ptr<RealignedRead>>& made = buffers.made;
    std::vector<std::unique_ptr<RealignedRead>>& spare = buffers.spare;
    // Reused in the order they were made, so that a clip tends to get a
    // read whose CIGAR buffer already fits; the slots of those the last
    // region took are dropped.
    std::erase(spare, nullptr);
    spare.reserve(spare.size() + made.size());
    // From here on the last region's reads may be overwritten, so no clip of that region may still
    // be in use.
    for (auto& read : made)
        if (read) spare.push_back(std::move(read));
    made.clear();
    // Sized before the early return, so made matches the clips even without haplotypes.
    made.resize(clips.size());
    size_t reused = 0;
    if (n == 0) return 0;
    const std::vector<int32_t> scores = haplotypeScores(haplotypes);
    size_t faults = 0;
    Cigar& cigar = buffers.cigar;
    for (size_t r = 0; r < clips.size(); ++r) {
        const double* row = matrix.data() + r * n;
        if (std::isnan(row[0])) continue;
        const size_t h = pickHaplotype(caller, row, n, scores);
        ReadClip& clip = clips[r];
        int64_t start = 0;
        bool fault = false;
        cigar.clear();
        if (!composeAlignment(caller, ref, *haplotypes[h], clip, start, cigar, fault, buffers.scratch)) {
            faults += fault;
            continue;
        }
        // A negative start would wrap to a huge position in the cast to uint32_t below.
        if (start < 0) continue;
        std::unique_ptr<RealignedRead> read;
        if (reused == spare.size()) {
            read = std::make_unique<RealignedRead>(*clip.read, uint32_t(start), cigar, clip.qstart, clip.qend,
                                                   static_cast<int>(h));
        } else {
            // Leaves a null slot in spare, which the next call erases.
            read = std::move(spare[reused++]);
            read->reset(*clip.read, uint32_t(start), cigar, clip.qstart, clip.qend, static_cast<int>(h));
        }
        // The clip only borrows the read; buffers owns it, and the pointer holds until the next
        // call reuses it.
        clip.read = read.get();
        clip.rstart = static_cast<uint32_t>(read->pos);
        clip.rend = static_cast<uint32_t>(read->end);
        // The new read was built from the old bounds, so they change only after that, and qend
        // before qstart because it needs the old value: 5..140 becomes 0..135.
        clip.qend -= clip.qstart;
        clip.qstart = 0;
        made[r] = std::move(read);
    }
    return faults;
}

void queueHaplotypeBamRecords(HapBamWriter& writer, uint32_t regionStart, const Haplotype& ref,
                              const std::vector<Haplotype*>& haplotypes, const std::vector<ReadClip>& clips,
                              const std::vector<std::unique_ptr<RealignedRead>>& made,
                              const std::vector<double>& matrix)
{
    const std::vector<const Haplotype*> haps(haplotypes.begin(), haplotypes.end());
    // Tested before subtracting, since regionStart is unsigned: 50 gives 0 and not a wrapped
    // value, 1500 gives 1400.
    const int32_t flushTo = regionStart < 100 ? 0 : static_cast<int32_t>(regionStart - 100);
    queueRegionRecords(
        writer, flushTo, ref, haps, clips, [&](size_t r) { return r < made.size() ? made[r].get() : nullptr; },
        matrix.data(), haplotypes.size(), false);
}

// An unscored clip keeps its own quality. A scored one gets 0 when it was not realigned, when no
// haplotype explains it, or when fewer than two haplotypes leave nothing to compare.
int novoDebugMapq(const double* row, size_t n, bool realignedAndExplained, int own)
{
    if (std::isnan(row[0])) return own;
    if (!realignedAndExplained || n < 2) return 0;
    return debugMappingQuality(row, n, own); // rounded half away from zero, capped at 254
}

void queueNovoHaplotypeBamRecords(HapBamWriter& writer, const char* contig, uint32_t regionStart,
                                  const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                  const std::vector<ReadClip>& clips,
                                  const std::vector<std::unique_ptr<RealignedRead>>& made,
                                  const std::vector<double>& matrix, const std::vector<int32_t>& status)
{
    const std::vector<const Haplotype*> haps(haplotypes.begin(), haplotypes.end());
    const int32_t flushTo = regionStart < 100 ? 0 : static_cast<int32_t>(regionStart - 100);
    const size_t n = haplotypes.size();
    // Asks for both a new read and the model-fit mark, so status must already have been through
    // markModelFit. A clip that was realigned but not explained is passed on as null, unlike in
    // queueHaplotypeBamRecords.
    auto explained = [&](size_t r) {
        return r < made.size() && made[r] && r < status.size() && (status[r] & CLIP_PASS_MODEL_FILTER);
    };
    RegionRecordRules rules;
    rules.strictContig = contig;
    rules.mapq = [&](size_t r, int own) { return novoDebugMapq(matrix.data() + r * n, n, explained(r), own); };
    queueRegionRecords(
        writer, flushTo, ref, haps, clips, [&](size_t r) { return explained(r) ? made[r].get() : nullptr; },
        matrix.data(), n, false, rules);
}

} // namespace onco
