/*
 * Turns one region's clips into candidate haplotypes collected in an AssemblyResultSet. The
 * assemblers are picked from the mode, the depth and the presence of given alleles; the k-mer
 * based one runs first, and the feature graph follows when chosen or when too few haplotypes came
 * out. Given alleles can enter at two points: as extra input haplotypes before assembly, or
 * spliced into the result afterwards. The steps work on the same set, so their order matters:
 * splicing and the fallback test depend on what the earlier step left there.
 */
#include "algo/onco/region/SomaticAssembly.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/assembler/assemblers/LocalAssembler.h"
#include "algo/assembler/assemblers/MultiKmerAssembler.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "base/Logger.h"
#include "readdata/reads/ReadClip.h"

namespace onco {

AssemblerChoice somaticAssemblerChoice(int mode, int32_t depth, int32_t resampleDepth)
{
    AssemblerChoice c = chooseAssemblers(mode, depth, resampleDepth, false);
    // Replaces whatever chooseAssemblers decided about the fallback, so modes other than 4 do not
    // get it.
    c.featureIfFewHaps = mode == 4;
    return c;
}

AssemblerChoice regionAssemblers(const SomaticAssemblySettings& s, int32_t depth, bool givenEvents)
{
    AssemblerChoice choice = somaticAssemblerChoice(s.assembleMode, depth, s.resampleDepth);
    if (s.givenHaplotypes && givenEvents) {
        // Given events need the read-threading assembler; mode 4 may still
        // fall back to the feature graph after it.
        const bool fallback = choice.featureIfFewHaps;
        // The second call overwrites the whole choice, which is why the fallback flag is saved
        // before it and put back after.
        choice = chooseAssemblers(s.assembleMode, depth, s.resampleDepth, true);
        choice.featureIfFewHaps = fallback;
    }
    return choice;
}

namespace {

// Builds the assembler named by choice.multiKmer. The caller of this function later downcasts the
// result by that same flag, so the two branches here must keep returning exactly these types.
std::unique_ptr<AssemblerBase> makeAssembler(const SomaticAssemblySettings& s, const AssemblerChoice& choice,
                                             int minK)
{
    const bool vu = s.caller == Caller::VUdizivodava2;
    if (choice.multiKmer) {
        auto mk = std::make_unique<MultiKmerAssembler>();
        mk->minKmerSize = mk->maxKmerSize = minK; // the assembler raises the maximum itself
        mk->longIndelLength = 100;
        mk->maxHaplotypePaths = 128;
        mk->maxBranchVertices = 500;
        KmerAssemblyParams block;
        initKmerAssemblyParams(block);
        mk->setParams(block, 10);
        // For VUdizivodava2 a prune factor of 0 becomes 2 here, while the read-threading assembler
        // below takes the 0 as its cue for adaptive pruning.
        mk->pruneFactor = vu && s.pruneFactor == 0 ? 2 : s.pruneFactor;
        return mk;
    }
    auto rt = std::make_unique<HCLocalAssembler>();
    rt->pruneFactor = s.pruneFactor;
    rt->maxPruneFactor = 15;
    rt->maxPathsPerGraph = 128;
    rt->recoverDangling = true;
    rt->minDanglingLength = vu ? 4 : 0;
    rt->reserved3 = 128;
    rt->kmerSizes = s.kmerSizes;
    rt->fixedKmerSizes = false;
    rt->pruningSamples = 1;
    rt->trimToReferencePaths = true;
    rt->returnRawSeqGraph = false;
    rt->allowRefRepeats = false;
    rt->cycleCheckAfterPruning = vu;
    const bool adaptive = vu || s.adaptivePruning;
    // An explicit prune factor switches adaptive pruning off even for a caller that supports it.
    rt->adaptivePruning = adaptive && s.pruneFactor == 0;
    // Without adaptive support the four values are fixed, so changed prune settings have no effect
    // on such a caller.
    rt->pruningErrorRate = adaptive ? s.pruneInitErr : 0.001;
    rt->pruningLod = adaptive ? s.pruneMinLod : 1.0;
    rt->pruningSeedLod = adaptive ? s.pruneMinSeedLod : 4.0;
    rt->adaptiveMaxVariants = adaptive ? s.pruneMaxVariants : 100;
    return rt;
}

// Truncating to whole millionths makes nearly equal scores tie: 0.1234567 and 0.1234561 both give
// 123456, and the length then decides.
long scoreKey(const Haplotype* h) { return static_cast<long>(h->score * 1000000); }

} // namespace

void buildGivenHaplotypes(const Haplotype& ref, const GivenAlleleMap& given, std::vector<char>& bases,
                          std::vector<std::unique_ptr<Haplotype>>& out)
{
    out.clear();
    const int64_t refStart = ref.loc.start;
    const int64_t refLength = static_cast<int64_t>(ref.length);
    // Accepts an allele only if its REF lies wholly inside the reference haplotype and it has ALT
    // bases. Both loops below use this same test; otherwise the buffer size and the bytes written
    // would disagree.
    auto usable = [&](uint32_t pos, const GivenAllele& a) {
        const int64_t off = int64_t(pos) - refStart;
        return a.altLen > 0 && a.alt && off >= 0 && off + a.refLen <= refLength;
    };
    // One buffer for every haplotype, sized first so that it never moves.
    size_t total = 0;
    for (const auto& [pos, alleles] : given)
        for (const GivenAllele& a : alleles)
            if (usable(pos, a)) total += size_t(refLength - a.refLen + a.altLen);
    bases.resize(total);
    size_t used = 0;
    for (const auto& [pos, alleles] : given) {
        for (const GivenAllele& a : alleles) {
            if (!usable(pos, a)) continue;
            const int64_t off = int64_t(pos) - refStart;
            const int64_t after = refLength - off - a.refLen;
            char* dst = bases.data() + used;
            std::memcpy(dst, ref.bases, size_t(off));
            std::memcpy(dst + off, a.alt, size_t(a.altLen));
            // With a reference of 100 bases, offset 10, REF of 3 and ALT of 1, 87 bases follow the
            // allele and the haplotype has 98.
            std::memcpy(dst + off + a.altLen, ref.bases + off + a.refLen, size_t(after));
            auto h = std::make_unique<Haplotype>();
            // The haplotype points into the shared buffer, so bases must stay alive and unresized
            // for as long as out is used.
            h->bases = dst;
            h->length = uint64_t(off + a.altLen + after);
            h->loc = ref.loc;
            used += h->length;
            const int64_t shorter = std::min(a.refLen, a.altLen);
            // An allele of unchanged length is one match over the whole haplotype, its substituted
            // bases included.
            if (a.refLen == a.altLen) {
                h->cigar.append(CigarOperator::M, h->length);
            } else {
                // The bases REF and ALT have in common by length count as match, so the example
                // above gives 11M 2D 87M. Empty elements are left out, as for an allele that ends
                // at the reference end.
                if (off + shorter > 0) h->cigar.append(CigarOperator::M, uint64_t(off + shorter));
                if (a.altLen > a.refLen)
                    h->cigar.append(CigarOperator::I, uint64_t(a.altLen - a.refLen));
                else
                    h->cigar.append(CigarOperator::D, uint64_t(a.refLen - a.altLen));
                if (after > 0) h->cigar.append(CigarOperator::M, uint64_t(after));
            }
            out.push_back(std::move(h));
        }
    }
}

void sortForDiagnostics(std::vector<const Haplotype*>& haplotypes)
{
    std::stable_sort(haplotypes.begin(), haplotypes.end(), [](const Haplotype* a, const Haplotype* b) {
        if (a->isRef != b->isRef) return a->isRef;
        if (scoreKey(a) != scoreKey(b)) return scoreKey(a) > scoreKey(b);
        if (a->length != b->length) return a->length < b->length;
        // Lengths are equal by now, so comparing a->length bytes stays within both haplotypes.
        return std::memcmp(a->bases, b->bases, a->length) < 0;
    });
}

void assembleSomaticRegion(const SomaticAssemblySettings& s, const Haplotype& ref, const std::vector<ReadClip>& clips,
                           int32_t depth, const GivenAlleleMap& given, int debugFlags, const Logger& logger,
                           AssemblyResultSet& set)
{
    const bool trace = (debugFlags & 4) != 0;
    const GenomeLoc& w = ref.loc;
    if (trace) {
        std::fprintf(stderr, "extened active region %s:%u-%u\n", w.contigName, unsigned(w.start + 1), unsigned(w.end));
        std::fputs("refHaplotype : ", stderr);
        ref.print(stderr, ref, false);
        std::fputc('\n', stderr);
    }
    const AssemblerChoice choice = regionAssemblers(s, depth, !given.empty());
    if (trace)
        logger.info("%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", w.contigName, w.start, w.end,
                    static_cast<unsigned long>(clips.size()), choice.featureGraph ? 't' : 'f',
                    choice.readThreading ? 't' : 'f');
    if (choice.readThreading) {
        // kmerSizes must not be empty, because the result of min_element is dereferenced directly.
        const int minK = *std::min_element(s.kmerSizes.begin(), s.kmerSizes.end());
        std::unique_ptr<AssemblerBase> assembler = makeAssembler(s, choice, minK);
        assembler->debugFlags = trace ? 4 : 0;
        assembler->minBaseQual = s.minBaseQual;
        FILE* file = trace ? stderr : nullptr;
        // active borrows from activeOwned, whose haplotypes point into activeBases; all three are
        // declared outside the if so that they outlast the assembler run.
        std::vector<Haplotype*> active;
        std::vector<std::unique_ptr<Haplotype>> activeOwned;
        std::vector<char> activeBases;
        if (s.givenHaplotypes && !given.empty()) {
            buildGivenHaplotypes(ref, given, activeBases, activeOwned);
            for (auto& h : activeOwned) active.push_back(h.get());
        }
        std::unique_ptr<AssemblySequenceSet> input;
        if (choice.multiKmer)
            input = MultiKmerAssembler::buildSequenceSet(static_cast<const MultiKmerAssembler&>(*assembler), clips,
                                                         ref, active, file, minK, {});
        else
            input = HCLocalAssembler::buildSequenceSet(static_cast<const HCLocalAssembler&>(*assembler), clips, ref,
                                                       active, file, minK);
        assembler->runLocalAssembly_(input.get(), &ref, &set);
        if (trace && s.caller == Caller::ZIdizodivova)
            logger.info("after local assembler, got %d haplotypes on %s:%d-%d", int(set.haplotypes.size()),
                        w.contigName, w.start, w.end);
        // This splicing is independent of givenHaplotypes and comes before the fallback test, so
        // haplotypes it adds count there.
        if (s.caller == Caller::VUdizivodava2 && !given.empty()) spliceGivenAlleles(set, ref, given, s.maxMnpDistance);
        if (trace)
            logger.info("after hc assembler, got %d haplotypes on %s:%d-%d", int(set.haplotypes.size()), w.contigName,
                        w.start, w.end);
    }
    // Fewer than two haplotypes means at most the reference, with no variant candidate. The size
    // is read after the first assembler has run, so the fallback reacts to its actual outcome.
    if (choice.featureGraph || (choice.featureIfFewHaps && set.haplotypes.size() < 2)) {
        FeatureGraphAssembler fg(&s.featureGraph, trace ? 4 : 0);
        fg.assemble(ref, clips, set);
        if (trace)
            logger.info("after fg assembler, got %d haplotypes on %s:%d-%d", int(set.haplotypes.size()), w.contigName,
                        w.start, w.end);
    }
    if (trace) {
        std::fprintf(stderr, "haplotype after assembleReads:%zu\n", set.haplotypes.size());
        // Sorting a copy of the pointers leaves the order in set unchanged, so tracing does not
        // affect later steps.
        std::vector<const Haplotype*> sorted(set.haplotypes.begin(), set.haplotypes.end());
        sortForDiagnostics(sorted);
        for (size_t i = 0; i < sorted.size(); ++i) {
            std::fprintf(stderr, "%d : ", int(i));
            sorted[i]->print(stderr, ref, false);
            std::fputc('\n', stderr);
        }
    }
}

} // namespace onco
