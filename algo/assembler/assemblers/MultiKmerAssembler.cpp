/*
 * Fits k-mer size and pruning limits to read depth and length, runs the multi-k assembly within
 * them and turns the paths of its graph into haplotypes. calibrateKmerAssemblyParams works out a
 * minimum depth and a normal quantile; setParams stores them with the depth, and adjustToInput
 * uses them to raise minKmerSize and pruneFactor. downsampleReads and buildSequenceSet prepare the
 * input. runLocalAssembly_ adds the reference, assembles, and has buildHaplotypesFromPaths list,
 * thin out and align the paths. A run changes the limits in the object, so another run on it would
 * start from the changed values.
 */
#include "algo/assembler/assemblers/MultiKmerAssembler.h"

#include "algo/align/sw/SmithWaterman.h"
#include "algo/assembler/assemblers/LocalAssembler_internal.h"
#include "algo/assembler/haplotype/CigarUtils.h"
#include "algo/assembler/haplotype/HaplotypeCoverage.h"
#include "base/FatalCheck.h"
#include "base/LogSpace.h"
#include "base/Logger.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

Logger logger("HCAssembler");

} // namespace

// ---- settings --------------------------------------------------------------

void initKmerAssemblyParams(KmerAssemblyParams& block) { block = KmerAssemblyParams{}; }

double log10KmerMissProbability(int depth, int pruneFactor, double log10KmerProb)
{
    // A k-mer size at or above the read length: a k-mer that is never seen
    // (probability 0) is missed for sure; no probability at all, no answer.
    if (std::isnan(log10KmerProb)) return log10KmerProb;
    // Zero is the logarithm of 1, a certain miss.
    if (std::isinf(log10KmerProb)) return 0.0;
    // Adds up the chances of seeing the k-mer 0 to pruneFactor - 1 times, the counts too low to
    // survive pruning. At depth 10, probability 0.5 and pruneFactor 2 that is 1/1024 + 10/1024,
    // about -1.97 as a logarithm.
    double sum = log10BinomialProbability(depth, 0, log10KmerProb);
    for (int i = 1; i < pruneFactor; ++i)
        sum = approximateLog10SumLog10(sum, log10BinomialProbability(depth, i, log10KmerProb));
    return sum;
}

void calibrateKmerAssemblyParams(int k, int pruneFactor, KmerAssemblyParams& block, double af, double errorProb,
                                 double readLength)
{
    block.af = af;
    block.errorProb = errorProb;
    block.log10ErrorProb = std::log10(errorProb);
    // A read of length L covers a given k-mer less often as k grows, hence the factor (L - k) / L.
    // With af 0.5, reads of 150 and k = 25 the probability is 0.5 * 125 / 150, about 0.42.
    const double e = std::log10(af * (readLength - k) / readLength);
    // Without a usable probability (k at or above the read length) no depth
    // qualifies; the search stops at its bound with the last depth tried.
    int d = 10;
    // The comparison is negated so that NaN, which compares false, keeps the search going instead
    // of ending it at depth 10.
    while (!(log10KmerMissProbability(d, pruneFactor, e) < block.log10ErrorProb) && d + 5 <= kMaxCalibrationDepth)
        d += 5;
    block.minDepth = d;
    const double target = 1 - errorProb;
    double z = 3.0;
    // Half of erfc(-z / sqrt(2)) is the normal distribution function, about 0.99865 at 3. An
    // errorProb of 0.01 needs 0.99 and keeps z at 3; 0.001 needs 0.999 and moves it to 3.2.
    if (!(0.5 * std::erfc(-3.0 / std::sqrt(2.0)) > target)) {
        // 3.2, 3.4, ...: the quantile of any representable probability is
        // below 40, where erfc no longer changes.
        for (int step = 1; step <= 200; ++step) {
            z = 3.0 + 0.2 * step;
            if (0.5 * std::erfc(-z / std::sqrt(2.0)) > target) break;
        }
    }
    block.zThreshold = z;
}

int variantKmerFloor(double lambda, double f, const KmerAssemblyParams& params)
{
    if (!std::isfinite(lambda)) return 0;
    if (lambda < 100) {
        // Finds the smallest n for which a Poisson count of mean lambda is at most n with
        // probability errorProb or more. Both sides are multiplied by e^lambda to sum plain terms.
        // For lambda 10 and errorProb 0.01 the target is about 220; the sums 1, 11, 61, 227.7
        // reach it at n = 3.
        const double target = params.errorProb / std::exp(-lambda);
        if (!(target > 1)) return 0;
        double term = 1, sum = 1;
        int n = 0;
        // The full sum is e^lambda >= target for any errorProb <= 1.
        while (sum < target && n < 100000) {
            ++n;
            term *= lambda / n;
            sum += term;
        }
        return n;
    }
    // For large means a normal approximation replaces the sum, with the binomial variance (1 - f)
    // * lambda. With lambda 200, f 0.5 and a threshold of 3 the result is 200 - 10 * 3 = 170.
    const double v = lambda - std::sqrt((1 - f) * lambda) * params.zThreshold;
    // The range is checked before the cast because converting an out-of-range double to int is
    // undefined. NaN fails the first comparison and gives 0.
    if (!(v > INT_MIN) || !(v < INT_MAX)) return v > 0 ? INT_MAX : 0;
    return int(v);
}

void MultiKmerAssembler::setParams(const KmerAssemblyParams& block, int depth)
{
    params = block;
    minDp = depth;
}

void MultiKmerAssembler::adjustToInput(const AssemblySequenceSet& input)
{
    const int64_t A = input.count > 0 ? input.totalLength / input.count : 0;
    // Below the calibrated depth both limits stay as they were set.
    if (minDp < params.minDepth) return;
    const double a = double(A);
    // Tests the next size, 5 higher, before adopting it. Reads averaging 100 and a start of 25
    // allow a climb to 60 at most. The test uses the pruneFactor from before the raise below, so
    // the two steps can't be swapped freely.
    while (0.6 * a > minKmerSize) {
        const double e = std::log10((a - 5 - minKmerSize) * params.af / a);
        // Without a usable probability the size is not raised.
        if (!(log10KmerMissProbability(minDp, pruneFactor, e) <= params.log10ErrorProb)) break;
        minKmerSize += 5;
    }
    const double f = (a - minKmerSize) * params.af / a;
    const int n = variantKmerFloor(minDp * f, f, params);
    // pruneFactor can rise but not fall: with 2 set and a maximum of 15, n = 40 gives 15 and n = 1
    // leaves 2. An empty input has no finite mean, so n is 0 and the setting stays.
    pruneFactor = std::max(pruneFactor, std::min(n, maxPruneFactor));
}

// ---- read selection --------------------------------------------------------

namespace {

// Minimal standard generator, one per call so that equal inputs give equal
// outputs.
class MinStdRandom {
public:
    uint32_t below(uint32_t n)
    {
        // Redraws the lowest values so that the rest divide evenly by n and no remainder is
        // favoured. For n = 4 two of the 2147483646 possible values are rejected. n must not be
        // zero.
        const uint32_t reject = 2147483646u % n;
        do state_ = uint32_t((uint64_t(state_) * 48271u) % 2147483647u);
        while (state_ - 1 < reject);
        return (state_ - 1) % n;
    }

private:
    uint32_t state_ = 1;
};

} // namespace

void downsampleReads(const std::vector<ReadClip>& in, std::vector<ReadClip>& out, int span, int depth)
{
    // out is emptied before in is read, so the two must be different vectors.
    out.clear();
    int32_t M = 0;
    uint32_t S0 = UINT32_MAX;
    for (const ReadClip& c : in) {
        M = std::max(M, std::max(c.read->l_qseq, 0));
        S0 = std::min(S0, uint32_t(c.read->pos));
    }
    if (M == 0) return;
    // The clip count that gives the wanted depth over the span plus one read length: depth 50,
    // span 300 and reads of 150 give 50 * 450 / 150 = 150.
    const int64_t target = int64_t(depth) * (int64_t(span) + M) / M;
    if (target >= int64_t(in.size())) {
        out = in;
        return;
    }
    const size_t buckets = size_t(std::max<int64_t>(int64_t(span) + M, 1));
    // Clips grouped by bucket, in input order within a bucket.
    std::vector<uint32_t> start(buckets + 1, 0), order(in.size());
    std::vector<uint32_t> bucketOf(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const int64_t d = int64_t(uint32_t(in[i].read->pos)) - int64_t(S0);
        // One bucket per start position counted from the leftmost read; starts beyond the range
        // share the last bucket.
        bucketOf[i] = uint32_t(std::min<int64_t>(std::max<int64_t>(d, 0), int64_t(buckets) - 1));
        ++start[bucketOf[i] + 1];
    }
    std::vector<int64_t> counts;
    for (size_t b = 0; b < buckets; ++b)
        if (start[b + 1] > 0) counts.push_back(start[b + 1]);
    // Turns the counts into offsets, so bucket b occupies start[b] up to start[b + 1] in order.
    // counts had to be collected before this.
    for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
    {
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (size_t i = 0; i < in.size(); ++i) order[fill[bucketOf[i]]++] = uint32_t(i);
    }
    // Water-filling over the non-empty buckets: buckets below the cap keep
    // all their clips and leave their share to the others. An empty bucket
    // takes no share, and the cap is at least one clip, so that a target
    // below the bucket count still selects reads.
    std::sort(counts.begin(), counts.end());
    int64_t N = target, left = int64_t(counts.size());
    int64_t cap = left ? N / left : 0;
    // For counts 1, 2, 9 and a target of 9 the cap starts at 3. The bucket of 1 leaves 8 for two,
    // cap 4; the bucket of 2 leaves 6 for one, cap 6. The selection is 1 + 2 + 6 = 9.
    for (size_t i = 0; i < counts.size() && counts[i] < cap;) {
        N -= counts[i++];
        if (--left == 0) break;
        cap = N / left;
    }
    cap = std::max<int64_t>(cap, 1);

    out.reserve(size_t(std::min<int64_t>(int64_t(in.size()), target + int64_t(counts.size()))));
    MinStdRandom rng;
    std::vector<uint32_t> bucket;
    for (size_t b = 0; b < buckets; ++b) {
        const uint32_t* first = order.data() + start[b];
        const int64_t n = int64_t(start[b + 1] - start[b]);
        if (n <= cap) {
            for (int64_t i = 0; i < n; ++i) out.push_back(in[first[i]]);
            continue;
        }
        bucket.assign(first, first + n);
        // A full shuffle of the bucket, whose first cap entries are then taken, gives its clips
        // equal chances. They are output in shuffled order.
        for (uint32_t i = uint32_t(n - 1); i >= 1; --i) std::swap(bucket[i], bucket[rng.below(i + 1)]);
        for (int64_t i = 0; i < cap; ++i) out.push_back(in[bucket[size_t(i)]]);
    }
}

// ---- input set -------------------------------------------------------------

std::unique_ptr<AssemblySequenceSet> MultiKmerAssembler::buildSequenceSet(const MultiKmerAssembler& assembler,
                                                                          const std::vector<ReadClip>& clips,
                                                                          const Haplotype& ref,
                                                                          const std::vector<Haplotype*>& given,
                                                                          FILE* debugFile, int minLength,
                                                                          const std::vector<double>& refConfidence)
{
    const double threshold = assembler.refConfidenceThreshold;
    auto header = [&](FILE* f) {
        std::fputs("active locus in active region:\n", f);
        for (size_t i = 0; i < refConfidence.size() && i < ref.length; ++i)
            if (refConfidence[i] < threshold)
                std::fprintf(f, "%lu:%f ", (unsigned long)(int64_t(ref.loc.start) + int64_t(i)), refConfidence[i]);
        std::fputc('\n', f);
    };
    asmdetail::QualityAdjust mask;
    if (assembler.maskRefMismatches)
        mask = [&](const ReadClip& clip, const char* quals, std::vector<char>& work) -> const char* {
            const int32_t n = std::max(clip.queryLength(), 0);
            // Works on a copy because the masking below writes to it, and quals is const.
            work.assign(quals, quals + n);
            Read* r = clip.read;
            const char* letters = r->getBases();
            CigarIter it;
            r->initCigarIter(it, clip.rstart, clip.rend, CIGAR_KIND_MATCH);
            while (r->nextCigarSeg(it)) {
                for (uint32_t pos = it.segRefStart; pos < it.refPos; ++pos) {
                    const int64_t ri = int64_t(pos) - ref.loc.start;
                    const int64_t qi = int64_t(it.segQueryStart) + int64_t(pos - it.segRefStart);
                    // Only bases inside the reference haplotype and the clip.
                    if (ri < 0 || uint64_t(ri) >= ref.length || size_t(ri) >= refConfidence.size()) continue;
                    if (qi < clip.qstart || qi >= clip.qend) continue;
                    // A mismatch at a position held confidently to be reference gets quality 0;
                    // one at a low-confidence position keeps its quality, as it may be a real
                    // variant. work starts at qstart, so with qstart 5 read base 12 is entry 7.
                    if (letters[qi] != ref.bases[ri] && refConfidence[size_t(ri)] >= threshold)
                        work[size_t(qi - clip.qstart)] = 0;
                }
            }
            return work.data();
        };
    return asmdetail::buildInputSet(assembler.minBaseQual, clips, ref, given, debugFile, minLength, header, mask);
}

// ---- the region ------------------------------------------------------------

void MultiKmerAssembler::runLocalAssembly_(AssemblySequenceSet* input, const Haplotype* ref, AssemblyResultSet* result)
{
    // The longest input sequence may raise the limit, but the reference length caps it: a limit of
    // 100 and a longest sequence of 150 give 150, or 120 if the reference has 120 bases. This
    // precedes the assembly, which runs with the adjusted members.
    maxKmerSize = int(std::min<int64_t>(int64_t(ref->length), std::max(maxKmerSize, input->maxLength)));
    adjustToInput(*input);
    if (debugFlags & 4)
        std::fprintf(stderr,
                     "MultiKmerAssembler::runLocalAssembly_ minDp=%d af=%f avgReadLen=%d minKmerSize=%d "
                     "maxKmerSize=%d pruneFactor=%d\n",
                     minDp, params.af, input->count > 0 ? int(input->totalLength / input->count) : 0, minKmerSize,
                     maxKmerSize, pruneFactor);
    result->add(ref);
    std::unique_ptr<MultiKmerAssemblyResult> assembled = assembleMultiKmer(*input, *ref);
    if (assembled->status == MultiKmerAssemblyResult::HAS_VARIATION)
        buildHaplotypesFromPaths(*assembled, *ref, *result, *input);
}

void MultiKmerAssembler::buildHaplotypesFromPaths(const MultiKmerAssemblyResult& assembled, const Haplotype& ref,
                                                  AssemblyResultSet& result, const AssemblySequenceSet& input)
{
    if (ref.length == 0) {
        logger.warn("Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<PathRecord> paths;
    // With too many paths the region keeps just the reference that was added before.
    if (!enumerateKmerPaths(*assembled.pGraph_, paths, (debugFlags & 4) != 0)) {
        logger.warn("failed to assemble %s: more than %zu paths in the graph", ref.loc.toString().c_str(),
                    kMaxKmerPathRecords);
        return;
    }
    for (const std::string& extra : assembled.extraSequences) {
        PathRecord r;
        r.bases = extra;
        r.startFlag = r.endFlag = false;
        paths.push_back(std::move(r));
    }
    if (paths.size() > size_t(std::max(maxHaplotypePaths, 0))) {
        const uint64_t entries = input.sequences.size();
        // Scoring takes work for each pair of entry and path, so beyond this product it is skipped
        // and the full list goes on to alignment: 20000 entries and 5000 paths already exceed it.
        if (entries * paths.size() > 99999999) {
            logger.warn("skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                        ref.loc.toString().c_str(), (unsigned long)entries, (unsigned long)paths.size());
        } else {
            std::vector<const char*> letters;
            letters.reserve(paths.size());
            // These pointers borrow from paths, which must not change until evaluateHaps has
            // returned. No lengths go along, so the letters have to end in a zero, as c_str
            // provides.
            for (const PathRecord& p : paths) letters.push_back(p.bases.c_str());
            std::vector<HapCoverInfo> order;
            evaluateHaps(input, letters, order);
            std::vector<PathRecord> kept;
            kept.reserve(size_t(maxHaplotypePaths));
            // Takes the paths in the order evaluateHaps returned and moves them out, so an index
            // must not occur twice in order; the second time its bases would be gone.
            for (size_t i = 0; i < order.size() && i < size_t(maxHaplotypePaths); ++i)
                kept.push_back(std::move(paths[size_t(order[i].hapIndex)]));
            paths.swap(kept);
        }
    }
    if (!iterativeCigars) {
        computeCigar(paths, ref, result);
    } else {
        // The iterative variant gets no ref argument, just the result set, which at this point
        // must hold the reference and nothing else.
        PEL_CHECK(result.haplotypes.size() == 1, "assemblyResultSet.getHaplotypeCount() == 1");
        computeCigarIterative(paths, result);
    }
}
