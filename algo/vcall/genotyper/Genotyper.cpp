/*
 * Calls SNP and indel genotypes window by window, summing read likelihoods for each sample,
 * position and genotype and passing the results on as VCF records. The constructor parses the
 * options and builds the likelihood models, which the engine then borrows. For each window, exec
 * loads the reference, known sites and reads, adds the read evidence, then walks the positions in
 * order and turns the sums into alleles, genotype likelihoods and a quality. The work buffers are
 * members reused between windows, so they must be reset before evidence is added, and the
 * reference must be loaded before any base is looked up. Alleles given in a VCF take the place of
 * discovery.
 */
#include "algo/vcall/genotyper/Genotyper.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/annotator/ReadSpan.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/vcall/base/CallerPaths.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/reads/ReadPairing.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Row order matters: the parser returns a row index for long options, and the short option -d is
// mapped to row 1 by hand in the constructor.
const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"cap_base_qual", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Alleles found by callSNP point into this array instead of owning text, and duplicates are
// detected by comparing those pointers. It therefore has to outlive every call.
const char kBases[] = "ACGT";



// Diploid genotype (x, y) over A, C, G, T.
int diploidIndex(int x, int y)
{
    // Sorting first makes the genotype unordered, so (2, 1) and (1, 2) share a slot. Example: C
    // and G give l = 1, h = 2 and index 2 * 3 / 2 + 1 = 4; T and T give 3 * 4 / 2 + 3 = 9, the
    // last of ten.
    const int l = std::min(x, y), h = std::max(x, y);
    return h * (h + 1) / 2 + l;
}

// Rounds to one decimal, halves going away from zero: -0.26 becomes 2.6, rounds to 3 and returns
// as -0.3.
double roundTenth(double v) { return std::round(v * -10.0) * -0.1; }

} // namespace

// Leaves early in two cases, after printing usage and in merge mode. In both, the models created
// at the end are not built, and the engine constructor dereferences snpModel.
Genotyper::Genotyper(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv)
{
    var_type = param.varTypes;
    addCommandLine(argc, argv);
    OptionSet options(kOptions);
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  options))
        return;

    std::vector<std::string> annotationItems, sampleNames;
    bool mergeMode = false;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        // A short option returns its letter and does not set index, so the row of "dbsnp" is
        // filled in here. Long options return 0 with index already set. Moving the dbsnp row
        // requires changing this number.
        if (c == 'd') index = 1;
        else if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        // Captures arg by reference, so the message quotes the argument of the option being
        // handled.
        auto invalid = [&](const char* what) { return InvalidArgument(name + what + arg); };
        if (opt == "annotation") {
            // Items are appended, so repeating the option adds to the list instead of replacing
            // it.
            appendItems(annotationItems, arg);
        } else if (opt == "dbsnp") {
            dbsnp = arg;
        } else if (opt == "var_type") {
            if (strcasecmp(arg, "snp") == 0)
                param.varTypes = kVarSnp;
            else if (strcasecmp(arg, "indel") == 0)
                param.varTypes = kVarIndel;
            else if (strcasecmp(arg, "both") == 0 || strcasecmp(arg, "all") == 0)
                param.varTypes = kVarSnp | kVarIndel;
            else
                throw invalid(": unknown variant type ");
        } else if (opt == "call_conf" || opt == "emit_conf") {
            double v = 0;
            if (!parseNumber(arg, v)) throw InvalidArgument(name + ": invalid " + opt + " " + arg);
            (opt == "call_conf" ? call_conf : emit_conf) = v;
        } else if (opt == "emit_mode") {
            if (!parseEmitMode(arg, false)) throw invalid(": unknown emit mode ");
        } else if (opt == "genotype_model") {
            if (!parseGenotypeModel(arg)) throw invalid(": unknown genotype model ");
        } else if (opt == "min_base_qual") {
            if (!parseIntStrict(arg, 0, 255, param.minBaseQual)) throw invalid(": invalid min_base_qual ");
        } else if (opt == "cap_base_qual") {
            if (!parseIntStrict(arg, 0, 1, param.capBaseQual)) throw invalid(": invalid cap_base_qual ");
        } else if (opt == "phmm_param") {
            // Repeated uses are joined with commas and applied together after parsing: "a"
            // followed by "b" becomes "a,b".
            if (!param.phmmParam.empty()) param.phmmParam += ",";
            param.phmmParam += arg;
        } else if (opt == "ploidy") {
            if (!parseIntStrict(arg, 1, kMaxPloidy, param.ploidy)) throw invalid(": invalid ploidy ");
        } else if (opt == "given") {
            given = arg;
        } else if (opt == "merge") {
            mergeMode = true;
        } else if (opt == "read_flag_mask") {
            // The current mask is passed in as the starting point, so several uses build on one
            // another in command-line order.
            param.readMask = parseReadFlagMask(param.readMask, arg, Param::kLockedMask);
        } else if (opt == "sample") {
            appendItems(sampleNames, arg);
        }
    }

    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    // Merge mode accepts further arguments after the output and leaves them to setUpMerge.
    if (!mergeMode && optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    planCallerPaths(name, output, dbsnp, given, "");

    // Merging needs neither reads nor a reference, so it branches off before those inputs are
    // checked.
    if (mergeMode) {
        setUpMerge(argc, argv);
        return;
    }

    ReadCache* cache = ctx.reads ? readCacheOf(ctx) : nullptr;
    // Tested first so that a user who forgot both inputs sees one message naming both.
    if (!ctx.reference && !ctx.reads)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    // The variant types form a bit mask; 1 to 3 means at least one of the two lowest bits is set
    // and no other.
    if (param.varTypes < 1 || param.varTypes > 3) throw InvalidArgument(name + ": invalid variant type");
    // Copied again because the value stored at the top of the constructor predates option parsing.
    var_type = param.varTypes;

    if (!given.empty()) givenReader = openVcf(given);

    if (!sampleNames.empty()) selectSamples(sampleNames);
    (void)cache;
    if (!annotationItems.empty()) setAnnotations(annotationItems);

    phmm = std::make_unique<PairHMM>(IndelGapQuals{45, 10});
    // Runs after construction so that user settings act on an object that already has its default
    // gap qualities.
    if (!param.phmmParam.empty()) applyPairHMMSettings(*phmm, param.phmmParam);
    // Built last because it takes ploidy and quality limits from the parsed options; changing
    // param afterwards would not pass through this call again.
    snpModel = std::make_unique<SNPLikelihoodModel>(param.ploidy, param.minBaseQual, param.capBaseQual);
}

Genotyper::~Genotyper() = default;

PEL_REGISTER_ALGO(Genotyper, "Genotyper", "Genotyper");

// ---- engine ----

Genotyper::Engine::Engine(const AlgoContext& ctx, Genotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo), param(&algo->param), phmm(algo->phmm.get()),
      snpModel(algo->snpModel.get()), genotype(3, 0), rowLength(static_cast<size_t>(snpModel->rowLength()))
{
    // Likelihoods and best scores use the same column numbers as samples. The engine holds plain
    // pointers to the models, so the algorithm object must outlive it.
    sampleLikelihoods.resize(samples.size());
    for (SampleLikelihoods& s : sampleLikelihoods) s.ploidy = param->ploidy;
    best.resize(samples.size());
}

Genotyper::Engine::~Engine() = default;

int Genotyper::Engine::columnOf(const Read* read) const
{
    // Reads without a source, or whose source maps to no output sample, yield -1, and callers drop
    // them.
    const int s = read->source ? read->source->sampleIndex : -1;
    return s < 0 || s >= static_cast<int>(outputSampleOf.size()) ? -1 : outputSampleOf[s];
}

void Genotyper::Engine::resetEvidence(size_t length)
{
    // The buffers only grow. The distance between two samples' blocks is capacity, not length, so
    // a short window leaves unused rows at the end of each block.
    if (length > capacity) {
        capacity = length;
        evidence.resize(samples.size() * capacity * rowLength);
        counts.resize(capacity);
    }
    // Clears just the rows this window uses. With capacity 1000, length 400 and 10 genotypes,
    // sample 1 starts at element 10000 and 4000 values are zeroed. callSNP relies on this, since
    // it reads an all-zero row as no data.
    for (size_t c = 0; c < samples.size(); ++c)
        std::fill_n(evidence.begin() + static_cast<std::ptrdiff_t>(c * capacity * rowLength),
                    length * rowLength, 0.0);
    std::fill_n(counts.begin(), length, Counts{});
}

namespace {

// The diploid row length gets a loop the compiler unrolls and vectorises.
inline void addRow(double* sum, const double* row, size_t n)
{
    // Ten is the number of unordered pairs of four bases, 4 * 5 / 2.
    if (n == 10) {
        for (size_t g = 0; g < 10; ++g) sum[g] += row[g];
        return;
    }
    for (size_t g = 0; g < n; ++g) sum[g] += row[g];
}

} // namespace

inline void Genotyper::Engine::addSingle(int column, size_t i, const Read& read, int32_t q, int b)
{
    // Capping comes before the threshold, so a poorly mapped read can lose all its bases: base
    // quality 30 with mapping quality 10 is taken as 10 and dropped when the minimum is 17.
    if (param->capBaseQual) q = std::min<int32_t>(q, read.mapq);
    if (q < param->minBaseQual) return;
    addRow(sums(column, i), snpModel->single(q, b), rowLength);
}

// Treats each read as an independent observation. Diploid calling sends just the unpaired reads
// here; other ploidies send every read, so overlapping mates then count separately.
void Genotyper::Engine::addReadEvidence(const std::vector<Read*>& list, uint32_t start, uint32_t end)
{
    for (Read* read : list) {
        const int column = columnOf(read);
        if (column < 0) continue;
        uint32_t s = start, e = end;
        // Narrows s and e to the part of the window this read may contribute to; an empty span
        // skips the read.
        usableSpan(*read, s, e);
        if (s >= e) continue;
        const char* bases = read->getBases();
        const char* quals = read->getQuals();
        const uint8_t known = read->qualityMask();
        CigarIter it;
        read->initCigarIter(it, s, e, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        while (read->nextCigarSeg(it)) {
            for (uint32_t p = it.segRefStart; p < it.refPos; ++p) {
                if (refAt(p) == 'N') continue;
                // The offset is taken from the window start, not from the read's own span, because
                // the evidence rows and counts are indexed by window position.
                const size_t i = p - start;
                if (it.kind == CIGAR_KIND_DEL) {
                    ++counts[i].deletions;
                    continue;
                }
                // Moves along the read in step with the reference: a segment starting at reference
                // 100 and query 5 puts reference 103 at query 8.
                const int32_t q = it.segQueryStart + static_cast<int32_t>(p - it.segRefStart);
                if (q >= read->l_qseq) break;
                // Counted before the base and its quality are examined, so unknown and low-quality
                // bases still add to the depth that snpStep weighs against deletions.
                ++counts[i].bases;
                const int b = baseIndex(bases[q]);
                if (b <= 3) addSingle(column, i, *read, static_cast<uint8_t>(quals[q] & known), b);
            }
        }
    }
}

// Expects mates side by side in the list: entries 0 and 1 are one fragment, 2 and 3 the next. The
// second mate is laid out by position first, then the first mate is walked against it, so an
// overlap contributes one joint term instead of two independent ones.
void Genotyper::Engine::addPairEvidence(const std::list<Read*>& list, uint32_t start, uint32_t end)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        Read* a = *it;
        // A last entry without a partner ends the loop and adds nothing.
        if (++it == list.end()) break;
        Read* b = *it;
        // The first mate decides the sample for the whole fragment.
        const int column = columnOf(a);
        if (column < 0) continue;

        // The second mate's aligned bases over its usable span.
        uint32_t bs = start, be = end;
        usableSpan(*b, bs, be);
        // Wipes what the previous pair left behind; later steps take a negative base to mean that
        // the second mate has no base at that position.
        if (bs < be) mate.assign(be - bs, MateBase{});
        const char* bBases = b->getBases();
        const char* bQuals = b->getQuals();
        const uint8_t bKnown = b->qualityMask();
        CigarIter ci;
        if (bs < be) {
            b->initCigarIter(ci, bs, be, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
            while (b->nextCigarSeg(ci)) {
                for (uint32_t p = ci.segRefStart; p < ci.refPos; ++p) {
                    if (refAt(p) == 'N') continue;
                    if (ci.kind == CIGAR_KIND_DEL) {
                        // Deletions are counted per mate, so a fragment whose two mates both span
                        // one adds two.
                        ++counts[p - start].deletions;
                        continue;
                    }
                    const int32_t q = ci.segQueryStart + static_cast<int32_t>(p - ci.segRefStart);
                    if (q >= b->l_qseq) break;
                    // Stored but not yet counted. The depth is raised later, either in the joint
                    // step or in the closing loop, so this base is counted once.
                    mate[p - bs] = MateBase{static_cast<int8_t>(baseIndex(bBases[q])), static_cast<uint8_t>(bQuals[q] & bKnown)};
                }
            }
        }

        uint32_t as = start, ae = end;
        usableSpan(*a, as, ae);
        if (as < ae) {
            const char* aBases = a->getBases();
            const char* aQuals = a->getQuals();
            const uint8_t aKnown = a->qualityMask();
            a->initCigarIter(ci, as, ae, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
            while (a->nextCigarSeg(ci)) {
                for (uint32_t p = ci.segRefStart; p < ci.refPos; ++p) {
                    if (refAt(p) == 'N') continue;
                    const size_t i = p - start;
                    if (ci.kind == CIGAR_KIND_DEL) {
                        ++counts[i].deletions;
                        continue;
                    }
                    const int32_t q = ci.segQueryStart + static_cast<int32_t>(p - ci.segRefStart);
                    if (q >= a->l_qseq) break;
                    ++counts[i].bases;
                    const int ba = baseIndex(aBases[q]);
                    const int32_t qa = static_cast<uint8_t>(aQuals[q] & aKnown);
                    // The range test must come before the lookup, because mate is indexed from bs
                    // and holds nothing valid for this pair when its span is empty.
                    MateBase* m = p >= bs && p < be && mate[p - bs].base >= 0 ? &mate[p - bs] : nullptr;
                    if (!m) {
                        if (ba <= 3) addSingle(column, i, *a, qa, ba);
                        continue;
                    }
                    // Both mates cover p: one joint observation of the fragment.
                    ++counts[i].bases;
                    // Base and quality are copied out before the entry is marked, since the mark
                    // overwrites the base. Without the mark the closing loop would add this
                    // position again.
                    const int bb = m->base;
                    int32_t qb = m->qual;
                    m->base = -2; // handled
                    if (ba <= 3 && bb <= 3) {
                        int32_t q1 = qa, q2 = qb;
                        if (param->capBaseQual) {
                            // Each mate is capped by its own mapping quality, as addSingle does
                            // for lone bases.
                            q1 = std::min<int32_t>(q1, a->mapq);
                            q2 = std::min<int32_t>(q2, b->mapq);
                        }
                        // A weak base is set to quality 0 rather than dropped, because the joint
                        // lookup needs two qualities. With a minimum of 17, qualities 30 and 12
                        // are scored as 30 and 0.
                        if (q1 < param->minBaseQual) q1 = 0;
                        if (q2 < param->minBaseQual) q2 = 0;
                        addRow(sums(column, i), snpModel->pair(q1, ba, q2, bb), rowLength);
                    } else if (ba <= 3) {
                        // With an unreadable base in one mate there is nothing to combine, so the
                        // readable one is scored alone under its own read's mapping quality.
                        addSingle(column, i, *a, qa, ba);
                    } else if (bb <= 3) {
                        addSingle(column, i, *b, qb, bb);
                    }
                }
            }
        }
        // Positions only the second mate covers.
        for (uint32_t p = bs; p < be; ++p) {
            const MateBase& m = mate[p - bs];
            // Skips positions without a base and those already scored jointly. An unknown base
            // passes this test, so it adds to the depth but not to the likelihoods.
            if (m.base == -1 || m.base == -2) continue;
            const size_t i = p - start;
            ++counts[i].bases;
            if (m.base <= 3) addSingle(column, i, *b, m.qual, m.base);
        }
    }
}

void Genotyper::Engine::emitEmpty(uint32_t p, const std::vector<Read*>& list)
{
    // Cleared likelihoods and a NAN quality mark a record without a genotype estimate. The ALT
    // alleles are whatever the caller left in alts, so callers must set or clear it first.
    for (SampleLikelihoods& s : sampleLikelihoods) s.log10GLs.clear();
    emitVariant(static_cast<int>(p), VcfAllele{&refBases[p - windowStart], 1}, alts, sampleLikelihoods, &list, NAN,
                nullptr, nullptr);
}

// Works in two passes: the first finds each sample's best genotype and collects its alleles, the
// second writes likelihoods for the final allele list. They can't be joined, because a later
// sample may add an allele that earlier samples must also be scored for.
void Genotyper::Engine::callSNP(uint32_t p, uint32_t start, const std::vector<Read*>& list,
                                const std::vector<AlleleEntry>* given)
{
    alts.clear();
    const size_t i = p - start;
    // snpStep has already turned away positions whose reference is not A, C, G or T, so r is a
    // valid row index.
    const int r = baseIndex(refAt(p));
    const int ploidy = param->ploidy;
    const int nGenotypes = snpModel->genotypes();
    // Adds a base as ALT unless it is the reference or already listed, so alleles keep the order
    // in which the samples reveal them.
    auto listAlt = [&](int b) {
        if (b == r) return;
        for (const VcfAllele& a : alts)
            if (a.data == kBases + b) return;
        alts.push_back(VcfAllele{kBases + b, 1});
    };

    bool anyData = false;
    for (size_t c = 0; c < samples.size(); ++c) {
        const double* s = sums(static_cast<int>(c), i);
        bool data = false;
        for (int g = 0; g < nGenotypes && !data; ++g) data = s[g] != 0;
        sampleLikelihoods[c].log10GLs.clear();
        best[c] = NAN; // marks a sample without data
        if (!data) continue;
        anyData = true;
        if (given) {
            // With given alleles no search is made; zero just marks the sample as having data, and
            // the true maximum is subtracted in the second pass.
            best[c] = 0;
        } else if (ploidy == 1) {
            // The search starts from the reference and replaces it only on a strictly higher
            // score, so a tie does not create a variant.
            int bestBase = r;
            double v = s[r];
            for (int b = 0; b < 4; ++b)
                if (s[b] > v) {
                    v = s[b];
                    bestBase = b;
                }
            listAlt(bestBase);
            best[c] = v;
        } else if (ploidy == 2) {
            // Starts from the homozygous reference, which therefore wins ties.
            int bestIndex = diploidIndex(r, r);
            double v = s[bestIndex];
            for (int g = 0; g < 10; ++g)
                if (s[g] > v) {
                    v = s[g];
                    bestIndex = g;
                }
            // Inverts diploidIndex by finding the largest y whose row starts at or before the
            // index. For index 4, y stops at 2 because row 3 starts at 6, and x = 4 - 3 = 1,
            // giving C and G.
            int y = 0;
            while ((y + 1) * (y + 2) / 2 <= bestIndex) ++y;
            const int x = bestIndex - y * (y + 1) / 2;
            listAlt(x);
            if (y != x) listAlt(y);
            best[c] = v;
        } else {
            // Above ploidy 2 the genotypes are enumerated as counts per base, and the first one
            // with the highest score wins.
            double v = -INFINITY;
            std::vector<int> bestCounts;
            genotype.reset(ploidy);
            do
                if (s[genotype.index] > v) {
                    v = s[genotype.index];
                    bestCounts = genotype.counts;
                }
            while (genotype.next());
            for (int b = 0; b < 4; ++b)
                if (bestCounts[b] > 0) listAlt(b);
            best[c] = v;
        }
    }

    if (given) {
        // N cannot be scored: such a given allele is left out.
        for (const AlleleEntry& e : *given)
            if (baseIndex(static_cast<char>(std::toupper(static_cast<unsigned char>(e.alt.data[0])))) <= 3)
                alts.push_back(e.alt);
        // Without data or a scorable allele there is no quality to compute, so the site is written
        // bare, and only when all sites are wanted.
        if (!anyData || alts.empty()) {
            if (emit_mode == kEmitAll) emitEmpty(p, list);
            return;
        }
    } else if (alts.empty()) {
        // No sample showed an alternative, so a mode that writes variants has nothing to report.
        if (emit_mode == kEmitVariant) return;
        if (!anyData) {
            if (emit_mode == kEmitAll) emitEmpty(p, list);
            return;
        }
        // A placeholder ALT so that the reference call gets a confidence.
        alts.push_back(VcfAllele{kBases + (r == 0 ? 1 : 0), 1});
    }

    const int n = static_cast<int>(alts.size());
    int alleleBase[5];
    // Maps VCF allele numbers to base indices, with 0 for the reference, so likelihoods can be
    // looked up by allele number.
    alleleBase[0] = r;
    for (int k = 1; k <= n; ++k)
        alleleBase[k] = baseIndex(static_cast<char>(std::toupper(static_cast<unsigned char>(alts[k - 1].data[0]))));
    for (size_t c = 0; c < samples.size(); ++c) {
        if (std::isnan(best[c])) continue;
        const double* s = sums(static_cast<int>(c), i);
        const double m = best[c];
        std::vector<double>& gl = sampleLikelihoods[c].log10GLs;
        if (ploidy == 1) {
            for (int k = 0; k <= n; ++k) gl.push_back(s[alleleBase[k]] - m);
        } else if (ploidy == 2) {
            // Follows the VCF genotype order 0/0, 0/1, 1/1, 0/2 and so on. For reference G and ALT
            // A the model indices read are 5, 3 and 0.
            for (int j = 0; j <= n; ++j)
                for (int k = 0; k <= j; ++k) gl.push_back(s[diploidIndex(alleleBase[k], alleleBase[j])] - m);
        } else {
            siteGenotype.counts.assign(n + 1, 0);
            siteGenotype.reset(ploidy);
            do {
                // The site enumerates its own alleles while the model rows are ordered by A, C, G,
                // T, so each site genotype is translated into base counts and its index
                // recalculated before the lookup.
                std::fill(genotype.counts.begin(), genotype.counts.end(), 0);
                for (int k = 0; k <= n; ++k) genotype.counts[alleleBase[k]] += siteGenotype.counts[k];
                genotype.recalc();
                gl.push_back(s[genotype.index] - m);
            } while (siteGenotype.next());
        }
        // In discovery the best genotype is made of listed alleles, so the top value is already 0.
        // A given list may lack the best allele, so its own maximum is subtracted to bring the top
        // to 0.
        const double top = given ? *std::max_element(gl.begin(), gl.end()) : 0.0;
        // Rounding happens before computeQual, so the quality is derived from the same values that
        // go into the record.
        for (double& v : gl) v = roundTenth(v - top);
    }

    double qual = NAN;
    const VcfAllele ref{&refBases[p - windowStart], 1};
    const int result =
        computeQual(ref, alts, sampleLikelihoods, qual, emit_mode, call_conf, emit_conf, genotype_model, true);
    // Zero means the site does not qualify under the emit mode and confidence limits, and nothing
    // is written.
    if (result == 0) return;
    emitVariant(static_cast<int>(p), ref, alts, sampleLikelihoods, &list, qual, nullptr, nullptr);
}

namespace {

// A given allele as the model reads it; 0 for anything but a plain base.
bool plainBase(char c) { return std::strchr("ACGTNacgtn", c) != nullptr; }

VcfAllele givenAllele(const char* text, size_t len)
{
    // A symbolic allele in angle brackets is reduced to a one-character code; other alleles are
    // views of the caller's text, which must stay alive as long as they are used.
    if (len >= 3 && text[0] == '<' && text[len - 1] == '>') return VcfAllele{symbolicAllele(text, static_cast<int32_t>(len)), 1};
    return VcfAllele{text, static_cast<int32_t>(len)};
}

} // namespace

// Sorts the given records of this window into reference-only, SNP and indel sites. Returns false
// if none remain, which lets exec stop before fetching reads.
bool Genotyper::Engine::loadGivenAlleles(uint32_t start, uint32_t end)
{
    indelAlleles.clear();
    snpAlleles.clear();
    refOnlySites.clear();
    std::vector<VcfAllele> list;
    for (const VCFCache::Event* ev : givenEvents) {
        if (!ev->has(VCFCache::Event::kFilter) || ev->pos == UINT32_MAX) continue;
        const char* filter = ev->column(VCFCache::Event::kFilter);
        // Only records that passed filtering, or were never filtered, are used.
        if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
        VcfAllele ref = givenAllele(ev->column(VCFCache::Event::kRef), ev->length(VCFCache::Event::kRef));
        list.clear();
        const std::string_view altText(ev->column(VCFCache::Event::kAlt), ev->length(VCFCache::Event::kAlt));
        if (altText != ".")
            for (std::string_view a : splitString(altText, ',')) {
                const VcfAllele alt = givenAllele(a.data(), a.size());
                // Discarded alleles do not reject the record: "C,*" keeps C. If none survive, the
                // list is empty and the record is handled as a reference-only site.
                if (alt.len == 0 || (alt.len == 1 && static_cast<unsigned char>(alt.data[0]) < 32)) continue;
                if (alt.len == 1 && alt.data[0] == '*') continue;
                if (!std::all_of(alt.data, alt.data + alt.len, plainBase)) continue;
                list.push_back(alt);
            }
        uint32_t p = ev->pos;
        // Trimming may move p, so the window test has to come after it.
        if (!list.empty() && ref.len > 0) trimSharedAlleleBases(ref, list, p);
        // A record belongs to the window holding its normalised position,
        // so it is written in order with its neighbours.
        if (p < start || p >= end) continue;
        // A reference-only record names no allele: it stands for the site
        // whatever its REF says.
        if (!list.empty() && !givenCheck.refAgrees(*ev, refBases.data(), windowStart, refBases.size())) continue;
        const int type = list.empty() ? 0 : getVariantType(ref, list);
        // The first record of a site gives its alleles; a later one (the
        // second half of a split multi-allelic site) is counted as left out.
        auto take = [&](std::map<uint32_t, std::vector<AlleleEntry>>& sites) {
            std::vector<AlleleEntry>& entries = sites[p];
            if (!entries.empty()) {
                givenCheck.noteRepeated(*ev);
                return;
            }
            for (const VcfAllele& a : list) entries.push_back(AlleleEntry{ref, a, 0});
            givenCheck.noteUsed();
        };
        if (type == 0) {
            // A site that already has alleles is not also registered as reference-only.
            if (!refOnlySites.count(p) && !snpAlleles.count(p) && !indelAlleles.count(p)) refOnlySites[p];
            givenCheck.noteUsed();
        } else if (type == kVarSnp && (param->varTypes & kVarSnp)) {
            take(snpAlleles);
        } else if ((type & kVarIndel) && (param->varTypes & kVarIndel)) {
            // A record with both SNP and indel alleles lands here, because the SNP branch requires
            // the type to be exactly kVarSnp.
            take(indelAlleles);
        }
    }
    return !refOnlySites.empty() || !snpAlleles.empty() || !indelAlleles.empty();
}

void Genotyper::Engine::exec(uint32_t start, uint32_t end)
{
    this->start = end; // reads before the next window are no longer needed
    if (givenCursor) {
        givenCursor->load(start, end);
        givenEvents.clear();
        givenCursor->getEvents(start, end, givenEvents);
        // A window without given records needs no reference, reads or evidence.
        if (givenEvents.empty()) return;
    }
    resetEvidence(end - start);
    const bool snps = param->varTypes & kVarSnp, indels = param->varTypes & kVarIndel;
    // Indel haplotypes reach this far beyond the shard on either side.
    const uint32_t margin = indels ? 200 : 0;
    // The positions are unsigned, so the margin is clamped at 0 to avoid wrapping: start 150 gives
    // 0, start 1000 gives 800.
    windowStart = start < margin ? 0 : start - margin;
    windowEnd = end + margin;
    refBases.resize(windowEnd - windowStart);
    const int got = context->reference->read(context->shard.contig, windowStart, windowEnd, refBases.data());
    if (got <= 0) return;
    // Fewer bases than requested means the contig ended. For a window of 1000 to 2000 with margin
    // 200, receiving 1100 bases from 800 moves both windowEnd and end to 1900, so later lookups
    // stay inside refBases.
    if (static_cast<uint32_t>(got) < windowEnd - windowStart) {
        refBases.resize(static_cast<size_t>(got));
        windowEnd = windowStart + static_cast<uint32_t>(got);
        end = std::min(end, windowEnd);
    }
    refStart = static_cast<int>(windowStart);
    refEnd = static_cast<int>(windowEnd);
    // Given records are checked against the bases just read.
    if (givenCursor && !loadGivenAlleles(start, end)) return;

    dbsnpEvents.clear();
    if (dbsnpCursor) {
        dbsnpCursor->load(start, end);
        dbsnpLines.clear();
        dbsnpCursor->getEvents(start, end, dbsnpLines);
        for (const VCFCache::Event* ev : dbsnpLines) {
            if (!ev->has(VCFCache::Event::kAlt) || ev->pos == UINT32_MAX) continue;
            dbsnpEvents.push_back(DbsnpEvent{static_cast<int>(ev->pos), ev->column(VCFCache::Event::kId),
                                             ev->column(VCFCache::Event::kRef), ev->column(VCFCache::Event::kAlt)});
        }
    }

    reads.clear();
    fetched.clear();
    if (ReadCache* cache = readCacheOf(*context)) cache->fetch(start, end, param->readMask, fetched);
    for (Read* read : fetched)
        if (columnOf(read) >= 0) reads.push_back(read);
    // When every site is to be written, a window without reads still produces records.
    if (reads.empty() && emit_mode != kEmitAll) return;

    const bool given = givenCursor != nullptr;
    // Given indels were already loaded by loadGivenAlleles, so the search runs only in discovery.
    if (indels && !given) findIndelCandidates(reads, start, end);
    if (snps && (!given || !snpAlleles.empty())) {
        if (param->ploidy == 2) {
            // Pairing works on a copy in fetched, because the full list in reads is still needed
            // for indel calling and for writing records. What pairReadsWith leaves in fetched is
            // treated as unpaired.
            fetched.clear();
            fetched.insert(fetched.end(), reads.begin(), reads.end());
            pairs.clear();
            pairReadsWith(fetched, pairs);
            singles.assign(fetched.begin(), fetched.end());
            addReadEvidence(singles, start, end);
            addPairEvidence(pairs, start, end);
        } else {
            addReadEvidence(reads, start, end);
        }
    }

    // Positions ascend, and a SNP is handled before an indel at the same position, which keeps the
    // output sorted.
    for (uint32_t p = start; p < end; ++p) {
        const size_t i = p - start;
        if (given && refOnlySites.count(p)) {
            // The given file names no allele here, so there is nothing to score and the site is
            // written only on request.
            if (emit_mode == kEmitAll) {
                alts.clear();
                emitEmpty(p, reads);
            }
            continue;
        }
        if (snps) snpStep(p, i, start, given);
        if (indels && indelAlleles.count(p)) callIndel(p, start, reads);
    }
}

void Genotyper::Engine::snpStep(uint32_t p, size_t i, uint32_t start, bool given)
{
    // Positions with an ambiguous reference base are passed over in every emit mode.
    if (baseIndex(refAt(p)) > 3) return;
    const std::vector<AlleleEntry>* givenSnps = nullptr;
    if (given) {
        auto it = snpAlleles.find(p);
        if (it == snpAlleles.end()) return;
        givenSnps = &it->second;
    }
    // These counts are summed over all samples, so the deletion test below judges the site as a
    // whole.
    const Counts& c = counts[i];
    // Requires at least one base and at most 5 percent deletions: 97 bases with 3 deletions pass
    // since 5 >= 3, while 90 with 10 fail. Discovery that writes all sites skips the test.
    if ((!given && emit_mode == kEmitAll) || (c.bases > 0 && (c.bases + c.deletions) * 0.05 >= c.deletions)) {
        callSNP(p, start, reads, givenSnps);
    } else if (given && emit_mode == kEmitAll) {
        alts.clear();
        // The site failed the test but must still appear, so its given alleles are listed without
        // likelihoods.
        for (const AlleleEntry& e : *givenSnps) alts.push_back(e.alt);
        emitEmpty(p, reads);
    }
}
