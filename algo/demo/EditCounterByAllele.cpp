/*
 * Compares reads with the reference window by window and writes a VCF record for each anchor
 * position where alleles were found. Each engine's exec() works in three steps: it collects
 * alleles from the aligned parts, matches soft clips to those alleles, then builds the records.
 * Supports tie reads to alleles, and for each site they become a matrix of reads by alleles. The
 * genotype annotator receives that matrix through the annotation context and turns it into counts
 * of distinct read IDs per sample. Ranges are half-open.
 */
#include "algo/demo/EditCounterByAllele.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/annotator/Annotator.h"
#include "algo/core/InputChecks.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/demo/demo_internal.h"
#include "algo/vcall/base/CallerPaths.h"
#include "base/Error.h"
#include "base/FatalCheck.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 6)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to consider (default: 10)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, "List of samples (default: empty to include all)"},
    {nullptr, 0, 0, nullptr},
};

// Sixty-four characters, so six bits of the hash pick one. None of them is '|', which annotate()
// puts between the IDs in ReadHash.
const char kHashLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Byte order over the shorter length, then the shorter first.
int compareBytes(const char* a, int32_t la, const char* b, int32_t lb)
{
    const int c = std::memcmp(a, b, static_cast<size_t>(std::min(la, lb)));
    if (c != 0) return c;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

bool isNonRef(const char* alt, int32_t len) { return len == 1 && alt[0] == kNonRefCode; }

// ---- the genotype annotator: GT, AD, DP and ReadHash ----

const AnnotationDesc kGTDesc[] = {
    {kAnnotationFormat, "GT", "1", "String", "\"Genotype\""},
    {kAnnotationFormat, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {kAnnotationFormat, "DP", "1", "Integer", "\"Read depth\""},
    {kAnnotationFormat, "ReadHash", "A", "String", "\"Unique IDs of reads supporting the alleles\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// A read ID packed first character highest, so that numeric order is the
// IDs' byte order.
uint64_t packedId(const char* name)
{
    char id[5];
    readHashId(name, id);
    uint64_t v = 0;
    for (char c : id) v = v << 8 | static_cast<uint8_t>(c);
    return v;
}

// Turns the support matrix of one site into per-sample fields. Counting goes by read ID instead of
// by read, so mates that show the same allele count once.
class GTAnnotator : public Annotator {
public:
    using Annotator::Annotator;

    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        // A site without reads, support rows or sample maps has nothing to count.
        if (!ctx.reads || !ctx.alts || !ctx.sampleNames || !ctx.outputSampleOf || !ctx.readAlleleLikelihoods) return;
        const size_t nAlleles = ctx.alts->size() + 1;
        const size_t nSamples = ctx.sampleNames->size();
        // Cells of (sample, allele): the IDs, made distinct below.
        std::vector<std::vector<uint64_t>> cells(nSamples * nAlleles);
        const std::vector<Read*>& reads = *ctx.reads;
        for (size_t r = 0; r < reads.size(); ++r) {
            const Read* read = reads[r];
            const int input = read->source ? read->source->sampleIndex : -1;
            if (input < 0 || input >= static_cast<int>(ctx.outputSampleOf->size())) continue;
            const int s = (*ctx.outputSampleOf)[static_cast<size_t>(input)];
            if (s < 0) continue;
            const double* row = ctx.readAlleleLikelihoods + r * nAlleles;
            bool supports = false;
            for (size_t k = 1; k < nAlleles && !supports; ++k) supports = row[k] > 0.0;
            // A read that supports an ALT counts for it even when it starts
            // further on (a leading clip matching an earlier deletion).
            if (!supports && !(read->pos <= ctx.pos + 1 && read->end >= ctx.pos)) continue;
            const uint64_t id = packedId(read->qname ? read->qname : "");
            std::vector<uint64_t>* row0 = &cells[static_cast<size_t>(s) * nAlleles];
            if (!supports) {
                // Whatever covers the site without supporting an ALT counts as REF. This includes
                // a read whose mismatch was dropped for low base quality.
                row0[0].push_back(id);
                continue;
            }
            for (size_t k = 1; k < nAlleles; ++k)
                if (row[k] > 0.0) row0[k].push_back(id);
        }
        std::string hashes;
        for (size_t s = 0; s < nSamples; ++s) {
            const std::string& sample = (*ctx.sampleNames)[s];
            int dp = 0;
            for (size_t k = 0; k < nAlleles; ++k) {
                std::vector<uint64_t>& cell = cells[s * nAlleles + k];
                std::sort(cell.begin(), cell.end());
                cell.erase(std::unique(cell.begin(), cell.end()), cell.end());
                const int n = static_cast<int>(cell.size());
                // DP is the sum over the cells, not a distinct count over the site: if one mate
                // shows REF and the other an ALT, the pair adds 1 to each AD and 2 to DP.
                dp += n;
                // One call for each allele, REF first, matches the R count declared for AD;
                // ReadHash has count A and so skips REF.
                setFormat(record, sample, "AD", "%d", n);
                if (k == 0) continue;
                hashes.clear();
                for (uint64_t v : cell) {
                    if (!hashes.empty()) hashes += '|';
                    for (int shift = 32; shift >= 0; shift -= 8) hashes += static_cast<char>(v >> shift & 0xff);
                }
                setFormat(record, sample, "ReadHash", "%s", hashes.c_str());
            }
            setFormat(record, sample, "DP", "%d", dp);
            setFormat(record, sample, "GT", "%s", "./.");
        }
    }

    void addHeader(VCFHeader& header) override
    {
        Annotator::addHeader(header);
        header.addEntry("ALT", "NON_REF", {"Description", "\"Represents any other possible alt allele\""});
        header.removeFormat("GQ");
        header.removeFormat("PL");
    }
};

const AlgoSpecificAnnotatorBuilder<GTAnnotator, EditCounterByAllele> gtBuilder(kGTDesc);
[[maybe_unused]] const bool gtRegistered = registerAnnotator(&gtBuilder, kGTDesc);

} // namespace

void readHashId(const char* name, char out[5])
{
    // Overflow wraps in unsigned arithmetic, and only the low 30 bits are used. The cast through
    // int8_t gives bytes above 127 the same value whether plain char is signed or not. The lowest
    // six bits come out first: for the name "A", h is 65 = 1 * 64 + 1, which gives BBAAA.
    uint64_t h = 0;
    for (const char* p = name; *p; ++p) h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(*p)));
    for (int i = 0; i < 5; ++i) out[i] = kHashLetters[h >> (6 * i) & 63];
}

// ---- the algo ----

EditCounterByAllele::EditCounterByAllele(const AlgoContext& ctx, int argc, char** argv)
    : VariantCallAlgo(ctx, argc, argv)
{
    addCommandLine(argc, argv);
    OptionSet options(kOptions);
    if (showUsage("  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  options))
        return;

    std::vector<std::string> sampleNames;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        // A repeated option is applied again: the last quality value wins, read_flag_mask starts
        // from the mask built so far, and sample names add up.
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        if (opt == "min_base_qual")
            param.minBaseQual = demo::parseQualOption(name, "min_base_qual", arg);
        else if (opt == "min_map_qual")
            param.minMapQual = demo::parseQualOption(name, "min_map_qual", arg);
        else if (opt == "read_flag_mask")
            param.readMask = parseReadFlagMask(param.readMask, arg, Param::kFixedMask);
        else if (opt == "sample")
            appendItems(sampleNames, arg);
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    planCallerPaths(name, output, dbsnp, given, {});

    requireReferenceAndReads(name, ctx.reference != nullptr, ctx.reads != nullptr);
    if (!sampleNames.empty()) selectSamples(sampleNames);

    infoAnnotations.clear();
    formatAnnotations.clear();
    for (const char* f : {"GT", "AD", "DP", "ReadHash"}) addFormatAnnotation(f);
}

EditCounterByAllele::~EditCounterByAllele() = default;

void EditCounterByAllele::init()
{
    // Traversal only: the caller base would also take the sharded and
    // merge modes, which this algo has no use for.
    Algo::init();
    VariantCallAlgo::init();
}

PEL_REGISTER_ALGO(EditCounterByAllele, "EditCounterByAllele", "EditCounterByAllele");

// ---- the engine ----

// One candidate allele at one site: bytes borrowed from the reference window
// or from a read; numbered in order of creation within one call.
struct EditCounterByAllele::Engine::Allele {
    // The lengths tell the kind: 1 and 1 is a substitution or the symbolic allele, refLen 0 an
    // insertion, altLen 0 a deletion. ref points into the window even when refLen is 0, because
    // pass 2 of exec() computes offsets from it. The bytes are not owned, so an Allele must not
    // outlive the call.
    const char* ref;
    int32_t refLen;
    const char* alt;
    int32_t altLen;
    // Later insertions shift an allele's place in its sorted list, so supports refer to it by this
    // number, which stays the same.
    int32_t index;
    int32_t count;

    bool operator<(const Allele& o) const
    {
        const int c = compareBytes(ref, refLen, o.ref, o.refLen);
        if (c != 0) return c < 0;
        return compareBytes(alt, altLen, o.alt, o.altLen) < 0;
    }
};

// The alleles of one position, in allele order.
struct EditCounterByAllele::Engine::Site {
    std::vector<Allele> alleles;
};

// Read r supports allele `index` at pos; a later entry of the same pair wins.
struct EditCounterByAllele::Engine::Support {
    uint32_t pos;
    uint32_t read;
    int32_t index;
};

EditCounterByAllele::Engine::Engine(const AlgoContext& ctx, EditCounterByAllele* algo)
    : VariantCallAlgo::Engine(ctx, algo), param(&algo->param),
      ref(ctx.reference ? ctx.reference->clone() : nullptr), genotypes(algo->samples.size())
{
}

EditCounterByAllele::Engine::~Engine() = default;

void EditCounterByAllele::Engine::begin()
{
    // With kReach = 101 and kContext = 202, a range of [10000, 20000) from the base class grows to
    // [9797, 20101). That is as far as exec() fetches: scanFrom - 1 is 9797 for a window that
    // starts at 10000.
    VariantCallAlgo::Engine::begin();
    // A window also looks at the alleles and clips of its neighbourhood (see
    // exec), so a shard's reads reach that far on both sides of it.
    start = start > uint32_t(kContext + 1) ? start - uint32_t(kContext + 1) : 0;
    end += kReach;
}

void EditCounterByAllele::Engine::exec(uint32_t from, uint32_t to)
{
    // Records are written for the sites of [from, to), but a clip may support
    // a deletion up to kReach bases before it, in another window. So that
    // every window decides each clip alike, whatever the cut, alleles and
    // clips are gathered over [from - kContext, to + kReach) and the
    // reference is read far enough around them for every comparison.
    const uint32_t scanFrom = from > uint32_t(kContext) ? from - uint32_t(kContext) : 0;
    // start is set before the early returns below, so that it covers the reads of the next window
    // even when this one finds nothing to do.
    start = to > uint32_t(kContext + 1) ? to - uint32_t(kContext + 1) : 0; // the next window's scanFrom - 1
    const char* contig = context->shard.contig;
    const std::string& algoName = caller->name;

    reads.clear();
    ReadCache* cache = readCacheOf(*context);
    if (!cache) return;
    int64_t longestClip = 0;
    {
        std::vector<Read*> fetched;
        cache->fetch(scanFrom > 0 ? scanFrom - 1 : 0, to + uint32_t(kReach), param->readMask, fetched);
        for (Read* r : fetched) {
            const int input = r->source ? r->source->sampleIndex : -1;
            if (input < 0 || input >= static_cast<int>(outputSampleOf.size()) || outputSampleOf[input] < 0) continue;
            if (r->mapq < param->minMapQual) continue;
            reads.push_back(r);
            for (int i = 0; i < r->n_cigar; ++i) {
                const uint32_t word = bam_cigar_word(r->cigar, i);
                if (bam_cigar_op(word) == BAM_CSOFT_CLIP) longestClip = std::max<int64_t>(longestClip, bam_cigar_oplen(word));
            }
        }
    }
    if (reads.empty()) return;

    // A leading clip is compared with the reference before a deletion up to
    // kReach bases back; a trailing one with the reference after a deletion
    // of up to kMaxDeletion bases, for anchors up to kReach after the window.
    const int64_t wantStart = std::max<int64_t>(0, int64_t(scanFrom) - kReach - longestClip);
    // A trailing clip begins at to + 101 at the latest, a deletion skips up to 100 more bases, and
    // the comparison then covers the clip's length, which stays within to + 202 + longestClip.
    const int64_t wantEnd = int64_t(to) + 2 * kReach + longestClip;
    windowStart = static_cast<uint32_t>(wantStart);
    const int n = demo::readReference(*ref, algoName, contig, windowStart, static_cast<uint32_t>(wantEnd), window);
    if (n <= 0) return;
    windowEnd = windowStart + static_cast<uint32_t>(n);
    const int64_t limit = std::min<int64_t>(to, windowEnd);                  // sites written
    const int64_t scanLimit = std::min<int64_t>(int64_t(to) + kReach, windowEnd); // sites gathered
    const char* win = window.data();
    auto refAt = [&](int64_t p) { return win + (p - windowStart); };

    std::map<uint32_t, Site> sites;
    std::vector<Support> supports;
    int32_t nextIndex = 0;
    auto supportAllele = [&](uint32_t site, uint32_t r, Allele& a) {
        ++a.count;
        supports.push_back({site, r, a.index});
    };
    // lower_bound() gives the first allele not less than the probe, so probe < *it means that no
    // equal one exists, and the new one goes in there, keeping the list sorted. An equal allele is
    // reused with the bytes and index it was created with.
    auto note = [&](int64_t site, uint32_t r, const char* refBytes, int32_t refLen, const char* alt,
                      int32_t altLen) {
        std::vector<Allele>& list = sites[static_cast<uint32_t>(site)].alleles;
        const Allele probe{refBytes, refLen, alt, altLen, 0, 0};
        auto it = std::lower_bound(list.begin(), list.end(), probe);
        if (it == list.end() || probe < *it) it = list.insert(it, Allele{refBytes, refLen, alt, altLen, nextIndex++, 0});
        supportAllele(static_cast<uint32_t>(site), r, *it);
    };
    const char* nonRef = nonRefAllele.data;

    // Pass 1: substitutions, insertions and deletions of the aligned parts.
    for (uint32_t r = 0; r < reads.size(); ++r) {
        Read* rd = reads[r];
        // Relies on the reads being in order of pos, as does the cursor nextRead in the record
        // loop.
        if (rd->pos >= scanLimit) break;
        const demo::FragmentLimits frag = demo::fragmentLimits(*rd);
        int64_t walkStart = std::max<int64_t>(scanFrom, rd->pos), walkEnd = rd->end;
        if (frag.hasStart) walkStart = std::max(walkStart, frag.start);
        if (frag.hasEnd) walkEnd = std::min(walkEnd, frag.end);
        if (walkStart >= walkEnd) continue;
        const char* bases = rd->getBases();
        const auto* quals = reinterpret_cast<const uint8_t*>(rd->getQuals());
        CigarIter it;
        rd->initCigarIter(it, static_cast<uint32_t>(walkStart), static_cast<uint32_t>(walkEnd),
                          CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
        while (rd->nextCigarSeg(it)) {
            const int64_t s = it.segRefStart;
            if (it.kind == CIGAR_KIND_MATCH) {
                if (s < scanFrom) continue;
                if (s >= scanLimit) break;
                const int64_t e = std::min<int64_t>(it.refPos, scanLimit);
                for (int64_t i = s; i < e; ++i) {
                    const int64_t q = it.segQueryStart + (i - s);
                    if (q >= rd->l_qseq) break;
                    const char* rb = refAt(i);
                    // The quality limit applies to substitutions only; insertions and deletions
                    // are noted whatever their base qualities.
                    if (bases[q] != *rb && quals[q] >= param->minBaseQual) note(i, r, rb, 1, bases + q, 1);
                }
                continue;
            }
            // Insertions and deletions are anchored at the base before them, as in VCF. A deletion
            // of 104 to 106 gets anchor 103 and refLen 3.
            const int64_t a = s - 1;
            if (a < int64_t(scanFrom)) continue;
            if (a >= scanLimit) break;
            if (it.kind == CIGAR_KIND_DEL) {
                const int64_t len = int64_t(it.refPos) - s;
                if (len <= 0) continue;
                // Symbolic form: one reference byte and the code byte. Pass 2 takes its reference
                // byte at the anchor instead, so one site can hold two such alleles, which the
                // record loop joins into one ALT.
                if (len > Param::kMaxDeletion)
                    note(a, r, refAt(s), 1, nonRef, 1);
                else
                    note(a, r, refAt(s), static_cast<int32_t>(len), refAt(s), 0);
            } else {
                const int32_t len = it.queryPos - it.segQueryStart;
                if (len > 0) note(a, r, refAt(s), 0, bases + it.segQueryStart, len);
            }
        }
    }

    // Pass 2: soft clips, as support of an allele they agree with or as <NON_REF>.
    for (uint32_t r = 0; r < reads.size(); ++r) {
        Read* rd = reads[r];
        const demo::FragmentLimits frag = demo::fragmentLimits(*rd);
        const char* bases = rd->getBases();
        // Offset of the next operation in the stored bases. Only operations that consume query
        // move it; hard-clipped bases are not stored, so they are skipped before it is touched.
        int32_t q = 0;
        bool leadingZone = true; // only hard clips so far
        for (int i = 0; i < rd->n_cigar; ++i) {
            const uint32_t word = bam_cigar_word(rd->cigar, i);
            const uint32_t op = bam_cigar_op(word), len = bam_cigar_oplen(word);
            if (op == BAM_CHARD_CLIP) continue;
            const bool leading = leadingZone;
            leadingZone = false;
            if (op != BAM_CSOFT_CLIP) {
                if (bam_op_consumes_query(op)) q += static_cast<int32_t>(len);
                continue;
            }
            const int32_t clipAt = q;
            q += static_cast<int32_t>(len);
            // A read with no aligned part, such as 50S, has no junction to anchor its clip.
            if (leading && i == rd->n_cigar - 1) break;
            // p is the reference position just right of the junction and a the one just left of
            // it. For a read aligned over [200, 250), a leading clip has p = 200 and a = 199, a
            // trailing one p = 250 and a = 249.
            const int64_t p = leading ? rd->pos : rd->end;
            const int64_t a = p - 1;
            if (a < int64_t(scanFrom)) continue;
            if (a >= scanLimit) break;
            const int32_t c = static_cast<int32_t>(len);
            if (c < Param::kMarginBefore) continue;
            // A clip at the fragment's own end, or at its start in the next line, holds bases from
            // beyond the fragment and says nothing about an allele here. With the start unknown,
            // only a leading clip at position 0 is dropped.
            if (!leading && frag.hasEnd && rd->end >= frag.end) continue;
            if (leading && (frag.hasStart ? rd->pos <= frag.start : rd->pos == 0)) continue;
            if (clipAt + c > rd->l_qseq) continue; // a CIGAR claiming more bases than stored
            const char* clip = bases + clipAt;
            bool supported = false;
            auto site = sites.find(static_cast<uint32_t>(a));
            if (site != sites.end()) {
                for (Allele& al : site->second.alleles) {
                    bool match;
                    // The clip must agree over its full length. Against an inserted ACGT, a
                    // trailing clip AC matches the first bases and a leading clip GT the last
                    // ones; a clip longer than the inserted bases does not match this way.
                    if (leading) {
                        match = al.altLen >= c && std::memcmp(al.alt + al.altLen - c, clip, size_t(c)) == 0;
                    } else {
                        match = al.altLen >= c && std::memcmp(al.alt, clip, size_t(c)) == 0;
                        // A trailing clip may also continue after the allele's reference bases:
                        // with 104 to 106 deleted and p = 104, a clip of two bases is compared
                        // with reference 107 and 108.
                        if (!match && al.refLen > 0 && p + c + al.refLen <= windowEnd) {
                            const int64_t after = (al.ref - win) + al.refLen;
                            match = after + c <= int64_t(window.size()) &&
                                    std::memcmp(win + after, clip, size_t(c)) == 0;
                        }
                    }
                    if (match) {
                        supportAllele(static_cast<uint32_t>(a), r, al);
                        supported = true;
                        break;
                    }
                }
            }
            if (!supported && leading) {
                // The mirror case: the deletion ends where the read's alignment starts, so its
                // anchor lies refLen before a, at most 100 bases. With 104 to 106 deleted, p = 107
                // and a = 106; a clip of five bases is compared with reference 99 to 103, and the
                // support goes to site 103, not 106.
                auto k = sites.lower_bound(static_cast<uint32_t>(std::max<int64_t>(0, a - Param::kMaxDeletion)));
                for (; k != sites.end() && int64_t(k->first) < a && !supported; ++k) {
                    for (Allele& al : k->second.alleles) {
                        if (int64_t(k->first) + 1 + al.refLen != p) continue;
                        const int64_t before = al.ref - win;
                        if (before < c) continue;
                        if (std::memcmp(win + before - c, clip, size_t(c)) != 0) continue;
                        supportAllele(k->first, r, al);
                        supported = true;
                        break;
                    }
                }
            }
            if (!supported) note(a, r, refAt(a), 1, nonRef, 1);
        }
    }
    if (sites.empty()) return;

    // Supports by (position, read), the last entry of a pair winning.
    std::stable_sort(supports.begin(), supports.end(), [](const Support& x, const Support& y) {
        return x.pos != y.pos ? x.pos < y.pos : x.read < y.read;
    });
    {
        size_t w = 0;
        for (size_t i = 0; i < supports.size(); ++i) {
            if (w > 0 && supports[w - 1].pos == supports[i].pos && supports[w - 1].read == supports[i].read)
                supports[w - 1] = supports[i];
            else
                supports[w++] = supports[i];
        }
        supports.resize(w);
    }

    // Records.
    size_t nextRead = 0, nextSupport = 0;

    std::vector<uint32_t> activeIds, rows;
    std::vector<int> altNumber;
    for (auto& [pos, site] : sites) {
        if (pos < from) continue;
        if (pos >= limit) break;
        const std::vector<Allele>& alleles = site.alleles;
        // Length of REF: the anchor plus the longest deletion, so 3 deleted bases give 4. A
        // symbolic allele does not lengthen it.
        int64_t span = 1;
        for (const Allele& al : alleles)
            if (al.altLen == 0) span = std::max<int64_t>(span, al.refLen + 1);
        PEL_CHECK(pos + span <= windowEnd, "loc + maxreflen <= refwe");
        const char* refBytes = refAt(pos);

        // ALT texts: the alleles in order, one <NON_REF> last for every
        // symbolic one (a long deletion and an unexplained clip may both
        // sit at one anchor).
        altNumber.assign(alleles.size(), 0);
        alts.clear();
        altText.clear();
        // Offsets instead of pointers, because altText may reallocate while it grows; alts gets
        // its pointers once the text is complete.
        std::vector<std::pair<size_t, size_t>> textAt; // offset, length in altText
        bool anyNonRef = false;
        for (size_t i = 0; i < alleles.size(); ++i) {
            const Allele& al = alleles[i];
            if (isNonRef(al.alt, al.altLen)) {
                anyNonRef = true;
                continue;
            }
            const size_t at = altText.size();
            // Each ALT is spelled out over the whole of REF. With REF GTCA, span 4: a substitution
            // by A gives ATCA, an insertion of TT gives GTTTCA, a deletion of two bases gives GA
            // and one of three gives G.
            if (al.refLen == 1 && al.altLen == 1) {
                altText.append(al.alt, 1);
                altText.append(refBytes + 1, size_t(span - 1));
            } else if (al.refLen == 0) {
                altText.push_back(refBytes[0]);
                altText.append(al.alt, size_t(al.altLen));
                altText.append(refBytes + 1, size_t(span - 1));
            } else {
                altText.push_back(refBytes[0]);
                altText.append(refBytes + 1 + al.refLen, size_t(span - 1 - al.refLen));
            }
            textAt.emplace_back(at, altText.size() - at);
            altNumber[i] = static_cast<int>(textAt.size());
        }
        for (const auto& [at, len] : textAt) alts.push_back({altText.data() + at, static_cast<int32_t>(len)});
        if (anyNonRef) {
            alts.push_back(nonRefAllele);
            for (size_t i = 0; i < alleles.size(); ++i)
                if (isNonRef(alleles[i].alt, alleles[i].altLen)) altNumber[i] = static_cast<int>(alts.size());
        }
        auto altOfIndex = [&](int32_t index) {
            for (size_t i = 0; i < alleles.size(); ++i)
                if (alleles[i].index == index) return altNumber[i];
            return 0;
        };

        // Reads that may count here: those overlapping (start <= pos + 1,
        // end >= pos) and those supporting an allele of the site.
        while (nextRead < reads.size() && int64_t(reads[nextRead]->pos) <= int64_t(pos) + 1)
            activeIds.push_back(static_cast<uint32_t>(nextRead++));
        // remove_if() keeps the order, so activeIds stays ascending, which the merge below needs.
        // Sites come in ascending order, so a read dropped here cannot overlap a later one.
        activeIds.erase(std::remove_if(activeIds.begin(), activeIds.end(),
                                       [&](uint32_t r) { return int64_t(reads[r]->end) < int64_t(pos); }),
                        activeIds.end());
        while (nextSupport < supports.size() && supports[nextSupport].pos < pos) ++nextSupport;
        size_t supportEnd = nextSupport;
        while (supportEnd < supports.size() && supports[supportEnd].pos == pos) ++supportEnd;
        rows.clear();
        {
            size_t x = 0, y = nextSupport;
            // Merges two ascending lists and drops repeats. Supporting reads that do not overlap
            // the site, such as one with a leading clip after a deletion, enter from the supports.
            while (x < activeIds.size() || y < supportEnd) {
                uint32_t v;
                if (y >= supportEnd || (x < activeIds.size() && activeIds[x] <= supports[y].read))
                    v = activeIds[x++];
                else
                    v = supports[y++].read;
                if (rows.empty() || rows.back() != v) rows.push_back(v);
            }
        }
        const size_t cols = alts.size() + 1;
        // Starts from zeros for each site. Column 0 is left at 0, as annotate() derives REF from
        // the absence of ALT support.
        matrix.assign(rows.size() * cols, 0.0);
        siteReads.clear();
        for (uint32_t r : rows) siteReads.push_back(reads[r]);
        for (size_t y = nextSupport; y < supportEnd; ++y) {
            const int k = altOfIndex(supports[y].index);
            if (k <= 0) continue;
            const size_t row = static_cast<size_t>(std::lower_bound(rows.begin(), rows.end(), supports[y].read) - rows.begin());
            matrix[row * cols + static_cast<size_t>(k)] = 1.0;
        }
        nextSupport = supportEnd;

        // The context only points at engine members and at this site's data, so alts, altText and
        // the matrix must stay untouched until the record is written.
        AnnotationContext ac;
        ac.contig = contig;
        ac.pos = static_cast<int>(pos);
        ac.ref = {refBytes, static_cast<int32_t>(span)};
        ac.alts = &alts;
        ac.qual = NAN;
        ac.sampleLikelihoods = &genotypes;
        ac.reads = &siteReads;
        ac.readAlleleLikelihoods = matrix.data();
        ac.refStart = static_cast<int>(windowStart);
        ac.refEnd = static_cast<int>(windowEnd);
        ac.refBases = win;
        ac.sampleNames = &samples;
        ac.inputSampleOf = &inputSampleOf;
        ac.outputSampleOf = &outputSampleOf;
        ac.variantType = getVariantType(ac.ref, alts);
        ac.header = &header;
        // record is reused from site to site: it gets its site first, then the annotators' fields,
        // and is emptied after writing so that nothing carries over.
        ac.setSite(record);
        for (Annotator* an : annotators) an->annotate(record, ac);
        writeRecord(record);
        record.clear();
    }
}
