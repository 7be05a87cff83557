// Site fields and the per-sample GT, PL, GQ, AD and DP of caller records.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/ReadSpan.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

// Phred-scales a log10 likelihood: -3.02 becomes 30. Out-of-range values are clamped because
// converting them to int32_t would be undefined.
int32_t rawPL(double log10Likelihood)
{
    const double v = std::round(-10.0 * log10Likelihood);
    if (!(v < static_cast<double>(INT32_MAX))) return INT32_MAX; // NaN and +inf too
    if (v < static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool countsForDepth(char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; }

// Reads without a source get -1, which matches no sample index from 0 up.
int sampleIndexOf(const Read* read) { return read->source ? read->source->sampleIndex : -1; }

// One dot per chromosome: ploidy 2 gives "./." and ploidy 1 gives ".".
std::string noCall(int ploidy)
{
    std::string gt;
    for (int i = 0; i < ploidy; ++i) gt += i ? "/." : ".";
    return gt;
}

} // namespace

void AnnotationContext::setSite(VCFRecord& record) const
{
    record.chrom = contig;
    record.pos = pos;
    record.end = pos + ref.len;
    record.ref = ref;
    record.alts.clear();
    // An allele of length 0 marks a dropped ALT. It stays in alts, since the likelihoods are still
    // indexed with it, but it does not reach the record.
    for (const VcfAllele& a : *alts)
        if (a.len != 0) record.alts.push_back(a);
    record.qual = qual;
    if (variantType & kVarBreakend) record.addInfo("SVTYPE", "%s", "BND");
}

// Works in two passes over the samples. The first chooses each genotype from the likelihoods and
// writes GT, PL and GQ; the second counts the evidence for AD and DP. An empty entry in genotypes
// carries a no-call from the first pass to the second, which skips it.
void AnnotationContext::setGenotypes(VCFRecord& record)
{
    const std::vector<std::string>& names = *sampleNames;
    const int nAlleles = static_cast<int>(alts->size()) + 1;
    auto dropped = [&](int allele) { return allele > 0 && (*alts)[allele - 1].len == 0; };
    genotypes.assign(names.size(), {});

    // Output numbers of the kept alleles (-1 for dropped ones).
    std::vector<int> number(nAlleles, -1);
    // With the second of three ALTs dropped, the numbers are 0, 1, -1, 2, which agrees with the
    // ALT list that setSite writes.
    for (int a = 0, next = 0; a < nAlleles; ++a)
        if (!dropped(a)) number[a] = next++;

    int64_t gqCount = 0;
    double gqSum = 0, gqSquares = 0;
    GenotypeCounts walker(nAlleles - 1, 0);
    std::vector<int32_t> kept;
    for (size_t w = 0; w < names.size(); ++w) {
        const SampleLikelihoods& s = (*sampleLikelihoods)[w];
        const std::string& sample = names[w];
        const int p = s.ploidy;
        if (s.log10GLs.empty()) {
            record.addFormat(sample, "GT", "%s", noCall(p).c_str());
            continue;
        }
        kept.clear();
        int32_t best = INT32_MAX, second = INT32_MAX;
        int bestAt = -1;
        int64_t sum = 0;
        walker.reset(p);
        do {
            bool skip = false;
            for (int a = 1; a < nAlleles && !skip; ++a) skip = walker.counts[a] > 0 && dropped(a);
            // In a do-while loop, continue still evaluates walker.next(), so the walk moves on.
            if (skip) continue;
            // walker.index counts over all genotypes, dropped alleles included, which is how
            // log10GLs is laid out.
            const int32_t pl = rawPL(s.log10GLs[walker.index]);
            kept.push_back(pl);
            sum += pl;
            // The first kept genotype is taken whatever its value, even INT32_MAX, so genotypes[w]
            // gets filled. On a tie the earlier genotype stays and second equals best, giving a GQ
            // of 0.
            if (bestAt < 0 || pl < best) {
                if (bestAt >= 0) second = std::min(second, best);
                best = pl;
                bestAt = walker.index;
                genotypes[w] = walker.counts;
            } else {
                second = std::min(second, pl);
            }
        } while (walker.next());
        const int64_t n = static_cast<int64_t>(kept.size());
        // Without the dropped genotypes the smallest value left may be above 0, so the sum is
        // taken relative to it: 30, 30, 30 gives 90 - 90 = 0, which the next test treats as no
        // information.
        if (n < static_cast<int64_t>(s.log10GLs.size())) sum -= n * best;
        if (sum == 0 && variantType != 0) {
            genotypes[w].clear();
            record.addFormat(sample, "GT", "%s", noCall(p).c_str());
            continue;
        }
        // PL is left out above 100 genotypes, except for diploids called from reads or clips.
        // Subtracting best makes the called genotype 0.
        if (sum != 0 && variantType != 0 && (n <= 100 || (p == 2 && (reads || clips))))
            for (int32_t pl : kept) record.addFormat(sample, "PL", static_cast<int>(pl - best));
        std::string gt;
        for (int a = 0; a < nAlleles; ++a)
            for (int c = 0; c < genotypes[w][a]; ++c) gt.append(1, '/').append(std::to_string(number[a]));
        // Each allele was written with a slash before it, so the first character is skipped:
        // "/0/1" becomes "0/1".
        record.addFormat(sample, "GT", "%s", gt.c_str() + 1);
        if (sum != 0 && variantType != 0) {
            // Taken in 64 bits because second is still INT32_MAX if only one genotype was kept,
            // and best may be negative. GQ is capped at 99, while the mean and deviation use the
            // uncapped difference.
            const int64_t diff = static_cast<int64_t>(second) - best;
            record.addFormat(sample, "GQ", static_cast<int>(std::min<int64_t>(diff, 99)));
            ++gqCount;
            gqSum += static_cast<double>(diff);
            gqSquares += static_cast<double>(diff) * static_cast<double>(diff);
        }
    }
    gqMean = gqCount == 0 ? NAN : gqSum / static_cast<double>(gqCount);
    // Sample deviation from running sums: differences 10 and 20 give (500 - 15 * 30) / 1 = 50, so
    // about 7.07. One value has no deviation.
    gqStdev = gqCount <= 1 ? NAN : std::sqrt((gqSquares - gqMean * gqSum) / static_cast<double>(gqCount - 1));

    // Allele of each byte by the alleles' first bases, later alleles winning.
    std::array<int8_t, 256> alleleOf;
    alleleOf.fill(-1);
    if (reads && !clips) {
        alleleOf[static_cast<uint8_t>(ref.data[0])] = 0;
        for (int a = 1; a < nAlleles; ++a)
            if ((*alts)[a - 1].len > 0) alleleOf[static_cast<uint8_t>((*alts)[a - 1].data[0])] = static_cast<int8_t>(a);
    }
    std::vector<int> counters(nAlleles);
    for (size_t w = 0; w < names.size(); ++w) {
        if (genotypes[w].empty()) continue;
        const int p = (*sampleLikelihoods)[w].ploidy;
        // Output samples may be numbered differently from the input's, and reads carry the input's
        // index.
        const int input = (*inputSampleOf)[w];
        std::fill(counters.begin(), counters.end(), 0);
        int depth = 0;
        if (clips) {
            const size_t width = static_cast<size_t>(nAlleles);
            for (size_t c = 0; c < clips->size(); ++c) {
                Read* read = (*clips)[c].read;
                if (sampleIndexOf(read) != input) continue;
                const double* row = readAlleleLikelihoods + c * width;
                // Depth has three rules: with reads, a non-diploid sample counts clips showing A,
                // C, G or T at pos and a diploid one counts every clip; without reads, only clips
                // that clearly support an allele count.
                if (p != 2 && reads) {
                    depth += countsForDepth(baseAtPosition(*read, static_cast<uint32_t>(pos)));
                } else if (reads) {
                    ++depth;
                }
                // A clip whose row starts with NaN supports no allele, though it may already be in
                // the depth.
                if (std::isnan(row[0])) continue;
                int bestA = -1;
                double bestV = -INFINITY, secondV = -INFINITY;
                for (int a = 0; a < nAlleles; ++a) {
                    if (dropped(a)) continue;
                    if (bestA < 0 || row[a] > bestV) {
                        if (bestA >= 0) secondV = std::max(secondV, bestV);
                        bestV = row[a];
                        bestA = a;
                    } else {
                        secondV = std::max(secondV, row[a]);
                    }
                }
                // The best allele must lead by more than 0.2 in the row's units: -1.0 against -1.1
                // counts for neither. With a single allele left, secondV is minus infinity and the
                // clip counts.
                if (bestV - secondV > 0.2) {
                    ++counters[bestA];
                    if (!reads) ++depth;
                }
            }
        } else if (reads) {
            for (Read* read : *reads) {
                // Stopping here requires the reads to be sorted by start position.
                if (read->pos > pos) break;
                if (read->end <= pos || sampleIndexOf(read) != input) continue;
                const char b = baseAtPosition(*read, static_cast<uint32_t>(pos));
                if (b == 0) continue;
                if (alleleOf[static_cast<uint8_t>(b)] >= 0) ++counters[alleleOf[static_cast<uint8_t>(b)]];
                depth += countsForDepth(b);
            }
        } else {
            // Joint genotyping: a called hom-ALT diploid is phased 1|1.
            const std::vector<int>& g = genotypes[w];
            if (p == 2 && g[0] == 0) {
                auto sit = record.format.find(names[w]);
                if (sit != record.format.end()) {
                    auto pit = sit->second.find("PGT");
                    if (pit != sit->second.end() && std::count(g.begin(), g.end(), 2) == 1) pit->second = {"1|1"};
                }
            }
            // AD and DP are not written here, so values already in the record stay as they are.
            continue;
        }
        // Dropped alleles are skipped so that AD lines up with REF and the ALTs of the record.
        if (variantType != 0)
            for (int a = 0; a < nAlleles; ++a)
                if (!dropped(a)) record.addFormat(names[w], "AD", counters[a]);
        record.addFormat(names[w], "DP", depth);
    }
}
