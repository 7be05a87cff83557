/*
 * Thins out one sample's reads at a site so that a given fraction of contaminating reads is taken
 * away. contaminationDownsample assigns eligible reads to alleles, tries removals from one allele
 * or from two and rates the remaining counts with mixtureScore, then turns the best result into a
 * quota per allele and marks the reads that stay. downsamplePair runs this for the normal and then
 * the tumour, or marks all eligible reads of a sample whose fraction is not positive. The passes
 * share the flags vector, and a dropped read is simply one that does not get the kept bit.
 */
#include "algo/onco/model/ContaminationDownsample.h"

#include <algorithm>
#include <climits>

#include "base/Error.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace onco {

namespace {

// A read must beat its runner-up by more than this to be assigned.
constexpr double kAssignMargin = 0.2;

// Gives -1 for a clip without a read or source, which equals the default tumorSample.
int32_t sampleOf(const ReadClip& clip)
{
    return clip.read && clip.read->source ? clip.read->source->sampleIndex : -1;
}

// How much a count vector looks like a mixture: 0 for one allele alone and
// for an even split of two.
int64_t mixtureScore(const std::vector<int32_t>& v, int64_t n)
{
    int64_t top = 0, second = 0;
    for (const int32_t c : v) {
        if (c > top) {
            second = top;
            top = c;
        } else if (c > second) {
            second = c;
        }
    }
    // n must be the sum of v. Counts 8 and 2 give min(2, 6) = 2, counts 5 and 5 give min(5, 0) =
    // 0, and a lone 10 gives min(0, 10) = 0.
    return std::min(n - top, n - 2 * second);
}

// The generator's state is a signed 32-bit number that wraps on overflow:
// computed unsigned, converted back (modulo 2^32); % truncates toward zero.
int32_t nextDraw(int32_t state)
{
    // Unsigned arithmetic makes the wrap well defined, where signed overflow would not be. The
    // result lies between -32748 and 32748, so it can be negative.
    const uint32_t raw = static_cast<uint32_t>(state) * 32719u + 32722u;
    return static_cast<int32_t>(raw) % 32749;
}

}  // namespace

// Bits are only ever added to flags, so kDownsampleKept must be clear on entry for a dropped read
// to be recognisable. The size and column checks throw before any flag changes.
void contaminationDownsample(const std::vector<double>& log10Likelihoods, const std::vector<ReadClip>& clips,
                             std::vector<int32_t>& flags, const std::vector<DownsampleAllele>& alleles,
                             const DownsampleSettings& settings)
{
    const size_t nRead = flags.size();
    const size_t nAllele = alleles.size();
    if (log10Likelihoods.size() != nRead * nAllele)
        throw InvalidArgument("(int)readLikelihoods.size() == nRead * nAllele");
    if (clips.size() != nRead) throw InvalidArgument("clips.size() == readFlags.size()");
    for (const DownsampleAllele& a : alleles)
        if (a.column < 0 || static_cast<size_t>(a.column) >= nAllele)
            throw InvalidArgument("allele column < nAllele");

    const int32_t mask = settings.mask;
    // Counting and dropping must select the same reads, because the quotas and the reads left per
    // allele come from the counting pass.
    auto eligible = [&](size_t r) {
        return (flags[r] & mask) == mask && (sampleOf(clips[r]) == settings.tumorSample) == settings.tumor;
    };
    // With one allele there is no runner-up to compare with, and the assignment below would index
    // column -1.
    if (nAllele < 2) {
        for (size_t r = 0; r < nRead; ++r)
            if (eligible(r)) flags[r] |= kDownsampleKept;
        return;
    }

    // Assignment: the best allele by more than the margin over the runner-up.
    const double eps = settings.tieTolerance;
    std::vector<int32_t> best(nRead, -1);
    std::vector<int32_t> counts(nAllele, 0);
    int32_t total = 0;
    for (size_t r = 0; r < nRead; ++r) {
        if (!eligible(r)) continue;
        const double* row = log10Likelihoods.data() + r * nAllele;
        int32_t b = -1, s = -1;
        for (size_t a = 0; a < nAllele; ++a) {
            const int32_t ai = static_cast<int32_t>(a);
            // A later column must win by more than eps, so near ties stay with the lower column.
            // For -5.0, -1.0, -1.1 column 1 replaces column 0 as best, then column 2 replaces
            // column 0 as runner-up; the gap of 0.1 leaves the read unassigned.
            if (b == -1 || row[a] > row[b] + eps) {
                s = b;
                b = ai;
            } else if (s == -1 || row[a] > row[s] + eps) {
                s = ai;
            }
        }
        // Two or more columns guarantee that s is set here. A log10 gap of 0.2 means about 1.6
        // times as likely.
        if (row[b] - row[s] > kAssignMargin) {
            best[r] = b;
            ++counts[b];
            ++total;
        }
    }
    const double wanted = total * settings.fraction;
    // The fraction of a read is cut off: 50 assigned reads at 0.05 want 2.5 and lose 2, while 10
    // reads want 0.5 and lose none. The cap keeps the conversion within int32_t.
    const int32_t numToRemove = wanted >= 1 ? static_cast<int32_t>(std::min(wanted, double(INT32_MAX))) : 0;

    FILE* out = settings.diagnostics;
    if (out) {
        std::fprintf(out, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n", settings.sampleName,
                     settings.fraction, static_cast<int>(nAllele));
        for (const DownsampleAllele& a : alleles) {
            std::fprintf(out, "reads for allele %s%s", a.text.c_str(), a.column == 0 ? "*\n" : "\n");
            for (size_t r = 0; r < nRead; ++r) {
                if (best[r] != a.column) continue;
                const ReadClip& c = clips[r];
                std::fprintf(out, "R%d %s\t%u\t%d\t%s\n", static_cast<int>(r),
                             c.read && c.read->qname ? c.read->qname : "", c.rstart + 1, c.queryLength(),
                             c.read ? c.read->cigarString().c_str() : "");
            }
        }
        std::fprintf(out, "totalValidRead %d numReadsToRemove %d\n", total, numToRemove);
    }

    // Targets: the removal (all from one allele, or half from each of two)
    // that leaves the counts least like a mixture.
    std::vector<int32_t> target = counts;
    if (numToRemove >= 1) {
        // The untouched counts are the score to beat, so if no removal improves on them the target
        // stays equal to counts and nothing is dropped.
        int64_t bestScore = mixtureScore(counts, total);
        // An odd number loses its remainder here: 5 becomes 2 from each of two alleles.
        const int32_t half = numToRemove / 2;
        std::vector<int32_t> v;
        for (const DownsampleAllele& x : alleles) {
            for (const DownsampleAllele& y : alleles) {
                const int32_t i = x.column, j = y.column;
                v = counts;
                int64_t n;
                // Counts 18 and 2 with 2 to remove start at score 2. Taking both from the first
                // gives 16 and 2, still 2; one from each gives 17 and 1, score 1; both from the
                // second gives 18 and 0, score 0, which wins.
                if (i == j) {
                    v[i] = std::max(0, v[i] - numToRemove);
                    n = int64_t(v[i]) + total - counts[i];
                } else {
                    v[i] = std::max(0, v[i] - half);
                    v[j] = std::max(0, v[j] - half);
                    n = int64_t(v[i]) + v[j] + total - counts[i] - counts[j];
                }
                const int64_t score = mixtureScore(v, n);
                // The strict comparison keeps the first of equally good removals, so the order of
                // alleles can decide the target.
                if (score < bestScore) {
                    target = v;
                    bestScore = score;
                }
            }
        }
        if (out) {
            std::fputs("Allele:", out);
            for (const DownsampleAllele& a : alleles) std::fprintf(out, "\t%s%s", a.text.c_str(), a.column == 0 ? "*" : "");
            std::fputs("\ncounts:", out);
            for (const DownsampleAllele& a : alleles) std::fprintf(out, "\t%d", counts[a.column]);
            std::fputs("\ntarget:", out);
            for (const DownsampleAllele& a : alleles) std::fprintf(out, "\t%d", target[a.column]);
            std::fputs("\n", out);
        }
    }

    std::vector<int32_t> quota(nAllele);
    // Never negative, since a target is the count itself or a reduced count floored at zero.
    for (size_t a = 0; a < nAllele; ++a) quota[a] = counts[a] - target[a];

    if (settings.mode == 0) {
        std::vector<int32_t> dropped(nAllele, 0);
        for (size_t r = 0; r < nRead; ++r) {
            if (!eligible(r)) continue;
            const int32_t b = best[r];
            // The first reads in input order fill the quota; unassigned reads are kept.
            if (b >= 0 && dropped[b] < quota[b])
                ++dropped[b];
            else
                flags[r] |= kDownsampleKept;
        }
        return;
    }

    // Selection sampling: a read is dropped when its draw falls below what
    // its allele still has to drop; the quota never exceeds the reads left,
    // so exactly the quota goes.
    std::vector<int32_t> state(nAllele), left(nAllele);
    for (size_t a = 0; a < nAllele; ++a) {
        // Each allele has its own generator, seeded from its count and quota, so the draws for one
        // allele do not depend on how reads of others are interleaved.
        state[a] = static_cast<int32_t>(static_cast<uint32_t>(counts[a]) * 32719u + static_cast<uint32_t>(quota[a]));
        left[a] = counts[a];
    }
    for (size_t r = 0; r < nRead; ++r) {
        if (!eligible(r)) continue;
        const int32_t b = best[r];
        if (b < 0) {
            flags[r] |= kDownsampleKept;
            continue;
        }
        if (quota[b] <= 0) {
            --left[b];
            flags[r] |= kDownsampleKept;
            continue;
        }
        // left is at least 1 here, as it started from the count of exactly these reads. With 3
        // reads and quota 1 the state starts at 98158, the draw is -31550 and u is -2, below the
        // quota, so the first read goes and the other two stay.
        const int32_t u = nextDraw(state[b]) % left[b];
        // The reduced draw, not the raw one, feeds the next step; changing that would change which
        // reads are dropped.
        state[b] = u;
        --left[b];
        if (u < quota[b])
            --quota[b];
        else
            flags[r] |= kDownsampleKept;
    }
}

void downsamplePair(const std::vector<double>& log10Likelihoods, const std::vector<ReadClip>& clips,
                    std::vector<int32_t>& flags, std::vector<DownsampleAllele> alleles, const PairDownsample& pair)
{
    // The reference keeps its first place. alleles is a copy, so the caller's order is untouched,
    // and sorting also fixes the order in which removals are tried and thus which of equal scores
    // wins.
    if (alleles.size() > 1)
        std::sort(alleles.begin() + 1, alleles.end(),
                  [](const DownsampleAllele& a, const DownsampleAllele& b) { return a.text < b.text; });
    // The normal first, then the tumour.
    for (const bool tumor : {false, true}) {
        const double fraction = tumor ? pair.tumorFraction : pair.normalFraction;
        if (fraction > 0) {
            DownsampleSettings s;
            s.mask = pair.mask;
            s.tumor = tumor;
            s.tumorSample = pair.tumorSample;
            s.mode = pair.mode;
            s.fraction = fraction;
            s.sampleName = tumor ? pair.tumorName : pair.normalName;
            s.tieTolerance = pair.tieTolerance;
            s.diagnostics = pair.diagnostics;
            contaminationDownsample(log10Likelihoods, clips, flags, alleles, s);
            continue;
        }
        // The test matches eligible in contaminationDownsample, so reads of a sample that is not
        // downsampled also carry the kept bit.
        for (size_t r = 0; r < flags.size(); ++r)
            if ((flags[r] & pair.mask) == pair.mask && (sampleOf(clips[r]) == pair.tumorSample) == tumor)
                flags[r] |= kDownsampleKept;
    }
}

}  // namespace onco
