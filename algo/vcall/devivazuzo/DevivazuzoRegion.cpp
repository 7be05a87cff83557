// Genotyping of one assembled region on the engine's thread: candidate
// alleles from the haplotypes' events, read-versus-haplotype likelihoods
// with the pair-HMM (in pool jobs when large), per-read allele likelihoods,
// ALT pruning, genotype likelihoods and the region's VCF records.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>

#include "algo/annotator/Phaser.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "algo/vcall/base/ClipScoring.h"
#include "algo/vcall/base/RegionDebug.h"
#include "base/FatalCheck.h"
#include "base/LogSpace.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

// Turns an assembled region's haplotypes and reads into variant records. scoreReads fills a matrix
// with one row per genotyping clip and one column per haplotype; calcRegion then gathers the
// haplotypes' events by position, reduces the matrix to per-allele likelihoods at each site, and
// derives genotype likelihoods, quality and the record. scoreReads must have finished before
// calcRegion starts, and calcRegion also relies on refBases and refStart describing the task's
// window. A NaN in the first cell of a row takes that read out, and later steps test that cell. In
// GVCF mode fillRegionRefConfidence prepares the reference blocks written between records.
constexpr uint32_t kIndelBit = 0x80000000u;
// Taken off once per read because a diploid genotype averages its two alleles: log10((10^Lj +
// 10^Lk) / 2).
constexpr double kLog10Two = 0.3010299956639812;

// Also true for an empty stretch. N and lower-case bases fail, so calcRegion makes no candidate
// from an event that contains them.
bool upperACGT(const char* p, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        if (p[i] != 'A' && p[i] != 'C' && p[i] != 'G' && p[i] != 'T') return false;
    return true;
}

Timer* pairHmmTimer()
{
    static Timer* const timer = getTimer("Devivazuzo pairhmm");
    return timer;
}

// The sign carries meaning: recordRegionDiagnostics skips rows that start with a negative NaN as
// not evaluated, and counts a positive one as a poor read.
double negativeNaN() { return -std::numeric_limits<double>::quiet_NaN(); }
double positiveNaN() { return std::numeric_limits<double>::quiet_NaN(); }

} // namespace

void Devivazuzo::AssemblyTask::scoreReads(const PairHMM* phmm, thread_coop* pool)
{
    const Haplotype* ref = nullptr;
    for (const auto& h : haplotypes)
        if (h->isRef) {
            ref = h.get();
            break;
        }
    PEL_CHECK(ref != nullptr, "ref != 0");
    const size_t nHaps = haplotypes.size();
    hapAlleles.clear();
    // Kept in the order of haplotypes, so column h of the matrix is haplotype h. The entries point
    // at the haplotypes' own bases.
    for (const auto& h : haplotypes)
        hapAlleles.push_back(Allele{reinterpret_cast<const uint8_t*>(h->bases), static_cast<int>(h->length),
                                    h->isRef ? 1 : 0});

    // Genotyping clips over the padded region.
    std::vector<ReadClip>& clips = genotypeClips;
    clipReads(paddedRegion.start, paddedRegion.end, param->minBaseQual, reads, clips, param->clipFlags);
    adjustOverlappingMates(clips, 20, 0, 255);
    const size_t nReads = clips.size();
    hapLikelihoods.assign(nReads * nHaps, 0.0);
    size_t usable = 0;
    for (size_t r = 0; r < nReads; ++r) {
        const Read* read = clips[r].read;
        // Only the first cell is marked, and the row stays in place so that row r keeps matching
        // clips[r].
        if (clips[r].qend - clips[r].qstart < 10 || read->mapq < param->minMapQual ||
            read->excludedBy(param->refconfReadMask))
            hapLikelihoods[r * nHaps] = negativeNaN();
        else
            ++usable;
    }
    usableReads = usable;
    if (usable == 0) return;

    const int flags = debugMatch(contig, activeRegion.start, activeRegion.end);
    if (flags & 8)
        std::fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", contig, activeRegion.start, activeRegion.end,
                     nReads, nHaps);

    buildHmmReads(clips, hmmReads, capBuffers);
    const int hmmDebug = (flags & 8) ? -1 : 0;
    const std::vector<ClipRange> chunks = pairHmmChunks(nReads, nHaps, param->phmmChunkSize, pool != nullptr);
    if ((flags & 8) && chunks.size() > 1)
        std::fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", contig, activeRegion.start + 1,
                     activeRegion.end, nReads, nHaps, chunks.size());
    // Chunks write into the one matrix without a lock, so their read ranges must not overlap. The
    // cell counter is only a running total, for which relaxed order is enough.
    runClipChunks(pool, chunks, [&](size_t a, size_t b) {
        TimerScope timing(pairHmmTimer());
        const uint64_t cells =
            computeLikelihoods(phmm, hmmReads, hapAlleles, hapLikelihoods.data(), unsigned(a), unsigned(b), hmmDebug);
        if (pairHmmCells) pairHmmCells->fetch_add(cells, std::memory_order_relaxed);
    });

    // Only annotators read the realigned reads (the records' own fields come
    // from the likelihoods): without any, the alignments would go unused.
    if (realign || (flags & 16)) realignReads(*ref, flags, pool);
}

// Takes the candidate positions in map order: build the allele list, score the reads against it,
// genotype, write the record. lastPos tracks how far records reach, and startPhasing and
// finishPhasing bracket the loop. alts, altAux and alleleSupport change in step: alleleSupport[0]
// is the reference and alleleSupport[i + 1] belongs to alts[i].
void Devivazuzo::Engine::calcRegion(AssemblyTask& task)
{
    std::vector<std::unique_ptr<Haplotype>>& haps = task.haplotypes;
    const Haplotype* ref = nullptr;
    for (const auto& h : haps)
        if (h->isRef) {
            ref = h.get();
            break;
        }
    PEL_CHECK(ref != nullptr, "ref != 0");
    const bool given = givenCursor != nullptr;
    CandidateMap& candidates = task.candidateAlleles;
    const size_t nHaps = haps.size();
    const char* window = refBases.data();
    const uint32_t windowStart = static_cast<uint32_t>(refStart);
    const uint32_t windowEnd = windowStart + static_cast<uint32_t>(refBases.size());

    // Candidate alleles of the haplotypes' events.
    std::vector<HaplotypeEvent> evs;
    for (size_t h = 0; h < nHaps; ++h) {
        evs.clear();
        haps[h]->getEvents(*ref, evs, 0);
        int32_t lastStart = -1;
        for (const HaplotypeEvent& e : evs) {
            if (e.type == HaplotypeEvent::SOFTCLIP) continue;
            const uint32_t pos = static_cast<uint32_t>(e.loc.start);
            // With given alleles only their positions are called; count() tests for one without
            // creating an empty entry.
            if (given && !candidates.count(pos)) continue;
            if (e.loc.start < int32_t(windowStart) || e.loc.end > int32_t(windowEnd)) continue;
            const VcfAllele r{window + (pos - windowStart), e.loc.end - e.loc.start};
            const VcfAllele a{haps[h]->bases + e.altOffset, e.altLength};
            if (!upperACGT(r.data, r.len) || !upperACGT(a.data, a.len)) continue;
            std::vector<CandidateAllele>& list = candidates[pos];
            // Two events of one haplotype at one start become one allele with the longer length of
            // each side: an insertion with lengths 1 and 3 followed by a deletion with 5 and 1
            // gives ref 5 and alt 3.
            if (lastStart == e.loc.start && !list.empty() && list.back().source == int32_t(h)) {
                CandidateAllele& last = list.back();
                last.ref.len = std::max(last.ref.len, r.len);
                last.alt.len = std::max(last.alt.len, a.len);
                continue;
            }
            const bool indel = e.type == HaplotypeEvent::INSERTION || e.type == HaplotypeEvent::DELETION;
            list.push_back(CandidateAllele{int32_t(h), r, a, indel ? kIndelBit : 0u});
            lastStart = e.loc.start;
        }
    }

    std::vector<ReadClip>& clips = task.genotypeClips;
    const size_t nReads = clips.size();
    const bool gvcf = emit_mode == kEmitGvcf;
    const uint32_t regionStart = task.region.start, regionEnd = task.region.end;
    // End of what the region has covered with records; blocks fill the rest.
    uint32_t lastPos = regionStart;
    auto coverRest = [&] {
        if (!gvcf) return;
        // No record has gone out, so the workspace does not hold this region yet and is computed
        // whole from the assembly clips. Otherwise the rows left by fillRegionRefConfidence are
        // still in place.
        if (lastPos == regionStart) {
            resizeWorkspace(regionEnd - regionStart);
            const int32_t ext = std::max(param.regionExtension, 0);
            computeRefConfidence(regionStart, regionEnd, regionStart,
                                 static_cast<uint32_t>(std::min<uint64_t>(contigLength, uint64_t(regionEnd) + ext)),
                                 task.clips, 6, 10);
        }
        if (lastPos < regionEnd) addWorkspaceRefSites(lastPos, regionEnd, regionStart);
    };
    if (task.usableReads == 0) {
        coverRest();
        return;
    }
    recordRegionDiagnostics(task, *ref);
    const std::vector<double>& hapLikelihoods = task.hapLikelihoods;
    if (debugMatch(task.contig, task.activeRegion.start, task.activeRegion.end) & 16) {
        // The likelihood tables of the region.
        std::lock_guard<std::mutex> lock(debugMutex());
        for (const auto& h : haps) {
            std::fprintf(stderr, "%s\t%d\t%zu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, size_t(h->length),
                         h->cigar.toString().c_str());
            std::fwrite(h->bases, 1, h->length, stderr);
            std::fputc('\n', stderr);
        }
        for (size_t r = 0; r < nReads; ++r) {
            const double* row = hapLikelihoods.data() + r * nHaps;
            if (std::isnan(row[0])) continue;
            const ReadClip& c = clips[r];
            std::fprintf(stderr, "%s\t%u\t%d\t%s", c.read->qname, c.rstart + 1, c.qend - c.qstart,
                         c.read->cigarString().c_str());
            for (size_t h = 0; h < nHaps; ++h) std::fprintf(stderr, "\t%f", row[h]);
            std::fputc('\n', stderr);
        }
    }

    startPhasing(task);

    // Room for every rebuilt ALT of the region, so that pointers into the
    // buffer stay valid.
    size_t room = 0;
    // A rebuilt ALT has alt.len + c - ref.len bases, which never exceeds the alt.len + c reserved
    // per entry.
    for (const auto& [pos, list] : candidates) {
        int32_t c = 0;
        for (const CandidateAllele& e : list) c = std::max(c, e.ref.len);
        for (const CandidateAllele& e : list) room += size_t(e.alt.len) + size_t(c);
    }
    altBuffer.clear();
    altBuffer.reserve(room);

    const int ploidy = param.ploidy;
    std::vector<bool> marked(nHaps);
    std::vector<double> totals;
    for (auto& [pos, list] : candidates) {
        if (pos < task.activeRegion.start || pos >= task.activeRegion.end) continue;
        // Regions at a shard edge are cut by both shards: each writes only
        // its own positions, so the merged output has no duplicates.
        if (pos < context->shard.start || pos >= context->shard.end) continue;
        if (pos < windowStart || pos >= windowEnd) continue;
        // The longest reference span becomes the site's REF. In given mode the haplotypes' events
        // do not widen it.
        int32_t c = 0;
        for (const CandidateAllele& e : list)
            if (!given || e.source < 0) c = std::max(c, e.ref.len);
        if (uint64_t(pos) + uint64_t(c) > windowEnd) continue;
        const char* refAt = window + (pos - windowStart);
        const VcfAllele refAllele{refAt, c};
        alts.clear();
        altAux.clear();
        alleleSupport.assign(1, {});
        bool allSnv = true;
        for (CandidateAllele& e : list) {
            // A given site without ALT bases adds no allele; if the list stays empty, only the
            // kEmitAll branch below writes a record.
            if (e.alt.len == 0) continue;
            if (e.source < 0) {
                e.ref.data = refAt;
            } else {
                // Marked before the length test, so a haplotype whose event spans more than the
                // given alleles supports neither an ALT nor the reference.
                marked[static_cast<size_t>(e.source)] = true;
                if (given && e.ref.len > c) continue;
            }
            // Alleles are padded with reference bases to the common span. With REF ACGT, the SNV
            // A>G becomes GCGT with aux 3, and the deletion ACG>A becomes AT with aux 1. From here
            // aux is no longer the indel flag but the number of bases added. An indel takes its
            // first base from the reference instead of the haplotype.
            if (e.ref.len < c || e.aux) {
                const size_t at = altBuffer.size();
                altBuffer.push_back(e.aux ? e.ref.data[0] : e.alt.data[0]);
                altBuffer.insert(altBuffer.end(), e.alt.data + 1, e.alt.data + e.alt.len);
                altBuffer.insert(altBuffer.end(), refAt + e.ref.len, refAt + c);
                e.aux = static_cast<uint32_t>(c - e.ref.len);
                e.alt = VcfAllele{altBuffer.data() + at, e.alt.len + static_cast<int32_t>(e.aux)};
            }
            size_t found = alts.size();
            for (size_t i = 0; i < alts.size(); ++i)
                if (alts[i].len == e.alt.len && std::memcmp(alts[i].data, e.alt.data, size_t(e.alt.len)) == 0) {
                    found = i;
                    break;
                }
            if (found < alts.size()) {
                // Given alleles entered the list before the haplotypes' events, so by now a
                // haplotype either adds its support to an equal given allele or, matching none, is
                // dropped.
                if (e.source >= 0) alleleSupport[found + 1].push_back(e.source);
            } else if (!(given && e.source >= 0)) {
                alts.push_back(e.alt);
                altAux.push_back(e.aux);
                alleleSupport.emplace_back();
                if (e.source >= 0) alleleSupport.back().push_back(e.source);
            }
            if (e.ref.len != 1 || e.alt.len != 1) allSnv = false;
        }
        // Haplotypes without an event here support the reference. The flags are cleared for the
        // next site.
        for (size_t h = 0; h < nHaps; ++h) {
            if (!marked[h]) alleleSupport[0].push_back(int(h));
            marked[h] = false;
        }
        // Any allele not seen here, for joint genotyping: the last ALT.
        if (gvcf) {
            alts.push_back(nonRefAllele);
            altAux.push_back(0);
            alleleSupport.emplace_back();
        }
        size_t n = alts.size();

        // Per-read allele likelihoods: the best haplotype carrying each allele.
        siteAlleleLikelihoods(clips, nReads, hapLikelihoods, nHaps, alleleSupport, int64_t(pos), int64_t(c), gvcf,
                              readAlleleLikelihoods, totals);

        // Keep the max_alt_alleles ALTs of the highest totals.
        limitAlts(size_t(param.maxAltAlleles), totals, nReads, readAlleleLikelihoods, alts, altAux, alleleSupport);
        // limitAlts may have dropped ALTs, so the row width used from here on follows the new
        // count.
        n = alts.size();

        // Genotype likelihoods of each sample, canonical order.
        const size_t width = n + 1;
        for (size_t s = 0; s < sampleLikelihoods.size(); ++s) {
            SampleLikelihoods& sl = sampleLikelihoods[s];
            sl.ploidy = ploidy;
            std::vector<double>& gl = sl.log10GLs;
            gl.clear();
            bool any = false;
            if (ploidy == 2) {
                // Genotypes run 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, the order VCF prescribes: two ALTs
                // give width 3 and 3 * 4 / 2 = 6 values.
                gl.assign(width * (width + 1) / 2, 0.0);
                for (size_t r = 0; r < nReads; ++r) {
                    const double* L = readAlleleLikelihoods.data() + r * width;
                    if (std::isnan(L[0]) || columnOf(clips[r].read) != int(s)) continue;
                    any = true;
                    size_t g = 0;
                    for (size_t j = 0; j < width; ++j)
                        for (size_t k = 0; k <= j; ++k) gl[g++] += approximateLog10SumLog10(L[j], L[k]) - kLog10Two;
                }
            } else {
                std::vector<int> counts(width, 0);
                std::vector<std::vector<int>> genotypes;
                counts[0] = ploidy;
                // Lists allele counts in the same order. Ploidy 3 with one ALT gives [3,0], [2,1],
                // [1,2], [0,3]. With two ALTs, [0,3,0] is followed by [2,0,1]: one copy moves up
                // to the next allele and the rest return to allele 0.
                while (true) {
                    genotypes.push_back(counts);
                    if (counts[0] > 0 && width > 1) {
                        --counts[0];
                        ++counts[1];
                        continue;
                    }
                    size_t i = 1;
                    while (i < width && counts[i] == 0) ++i;
                    if (i + 1 >= width) break;
                    counts[0] = counts[i] - 1;
                    counts[i] = 0;
                    ++counts[i + 1];
                }
                gl.assign(genotypes.size(), 0.0);
                const double log10P = std::log10(double(ploidy));
                for (size_t r = 0; r < nReads; ++r) {
                    const double* L = readAlleleLikelihoods.data() + r * width;
                    if (std::isnan(L[0]) || columnOf(clips[r].read) != int(s)) continue;
                    any = true;
                    for (size_t g = 0; g < genotypes.size(); ++g) {
                        double sum = -INFINITY;
                        for (size_t a = 0; a < width; ++a)
                            if (genotypes[g][a] > 0)
                                sum = approximateLog10SumLog10(sum, std::log10(double(genotypes[g][a])) + L[a]);
                        gl[g] += sum - log10P;
                    }
                }
            }
            // A sample without a read here is not called.
            if (!any) {
                gl.clear();
                continue;
            }
            const double top = *std::max_element(gl.begin(), gl.end());
            // Taken relative to the best genotype and rounded to whole Phred units: a difference
            // of -1.234 becomes 12 and is stored as -1.2.
            for (double& v : gl) v = std::round(-10.0 * (v - top)) * -0.1;
        }

        // The record.
        if (alts.empty()) {
            if (emit_mode == kEmitAll) {
                const VcfAllele one{refAt, 1};
                emitVariant(static_cast<int>(pos), one, alts, sampleLikelihoods, nullptr, NAN, &clips,
                            readAlleleLikelihoods.data());
            }
            continue;
        }
        double qual = NAN;
        const int count = computeQual(refAllele, alts, sampleLikelihoods, qual, emit_mode, call_conf, emit_conf,
                                      genotype_model, allSnv);
        // lastPos stays where it is, so a later reference block covers this position.
        if (count == 0 && !given) continue;
        if (gvcf) {
            // The region's first record triggers the fill and later ones reuse it. The block up to
            // pos goes out before the record, which keeps positions ascending.
            if (lastPos == regionStart) fillRegionRefConfidence(task);
            if (lastPos < pos) addWorkspaceRefSites(lastPos, pos, regionStart);
        }
        for (size_t r = 0; r < nReads; ++r) {
            const ReadClip& cl = clips[r];
            // lo and hi are where the read would begin and end if its bases outside the clip lay
            // ungapped: rstart 1000 with qstart 5 gives 995. Reads that miss the site even so are
            // blanked for emitVariant, after the genotype likelihoods have used them.
            const int64_t lo = int64_t(cl.rstart) - cl.qstart;
            const int64_t hi = int64_t(cl.rend) + cl.read->l_qseq - cl.qend;
            if (lo >= int64_t(pos) + c || hi <= int64_t(pos)) readAlleleLikelihoods[r * width] = positiveNaN();
        }
        // Cut the reference tail every ALT shares (<NON_REF> has none).
        auto symbolic = [](const VcfAllele& a) { return a.data == nonRefAllele.data; };
        // Starting at c - 1 keeps one reference base. With REF ACGT and the ALTs GCGT (aux 3) and
        // AT (aux 1), s is 1 and the record carries ACG with GCG and A.
        int32_t s = c - 1;
        for (size_t i = 0; i < alts.size(); ++i)
            if ((count <= 0 || alts[i].len > 0) && !symbolic(alts[i]))
                s = std::min<int32_t>(s, static_cast<int32_t>(altAux[i]));
        s = std::max(s, 0);
        for (size_t i = 0; i < alts.size(); ++i)
            if (alts[i].len > 0 && !symbolic(alts[i])) {
                alts[i].len -= s;
                altAux[i] = 0;
            }
        const VcfAllele outRef{refAt, c - s};
        emitVariant(static_cast<int>(pos), outRef, alts, sampleLikelihoods, nullptr, qual, &clips,
                    readAlleleLikelihoods.data());
        if (phaser) phaser->add(alts, alleleSupport);
        // The maximum matters when records overlap: a 10-base REF at 100 sets 110, which an SNV at
        // 105 must not pull back to 106.
        lastPos = std::max(lastPos, pos + static_cast<uint32_t>(outRef.len));
    }
    // Releases the held records first, so that the closing reference block follows them.
    finishPhasing();
    coverRest();
}

void Devivazuzo::Engine::fillRegionRefConfidence(AssemblyTask& task)
{
    // Outside the calling region from the reads of each side's own padded
    // window; inside it from the genotyping clips.
    const uint32_t rs = task.region.start, re = task.region.end;
    // The clamps give rs <= as <= ae <= re, so the three parts below tile the region without
    // overlap, wherever trimming put the active region.
    const uint32_t as = std::clamp(task.activeRegion.start, rs, re);
    const uint32_t ae = std::clamp(task.activeRegion.end, as, re);
    const uint32_t ext = static_cast<uint32_t>(std::max(param.regionExtension, 0));
    // Refills refClips and returns the window end. As an argument it is evaluated before the body
    // of computeRefConfidence runs, and refClips is passed by reference, so the call sees the new
    // clips.
    auto padded = [&](uint32_t a, uint32_t b) {
        const uint32_t ws = a > ext ? a - ext : 0;
        const uint32_t we = static_cast<uint32_t>(std::min<uint64_t>(contigLength, uint64_t(b) + ext));
        clipReads(ws, we, param.minBaseQual, task.reads, refClips, param.clipFlags);
        adjustOverlappingMates(refClips, 20, 0, 255);
        return we;
    };
    // Sized once for the whole region: the three parts share this workspace, with rs as row 0.
    resizeWorkspace(re - rs);
    if (rs < as) computeRefConfidence(rs, as, rs, padded(rs, as), refClips, 6, 10);
    if (as < ae) computeRefConfidence(as, ae, rs, task.paddedRegion.end, task.genotypeClips, 6, 10);
    if (ae < re) computeRefConfidence(ae, re, rs, padded(ae, re), refClips, 6, 10);
}
