/*
 * Turns the haplotype likelihoods of a region's reads into tumour variant records, site by site in
 * ascending position. At a site the candidate alleles are brought to one shared REF, haplotype
 * scores are reduced to a score per allele, and log10 odds decide which alleles are written. The
 * allele list, row width, matrices and scratch vectors are members passed from step to step, so
 * the steps depend on the order in which genotypeAt calls them. Matrix column 0 is REF, column k +
 * 1 is site[k], and NaN in column 0 marks a row to skip. Phasing and event counts come last, over
 * the region's finished records.
 */
#include "algo/onco/vudizivodava2/SomaticGenotyper.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include "algo/annotator/Phaser.h"
#include "algo/onco/model/ContaminationDownsample.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace onco {

namespace {

// log10(0.5), the weight of each allele in the half REF, half ALT mixture of computeLods.
constexpr double kLog10Half = -0.3010299956639812;
// Turns log10 values into natural logs for the diagnostics; the values written to records stay in
// log10.
constexpr double kLn10 = 2.302585092994046;
// The status bits that hold for the whole region. genotypeAt clears the others at each site.
constexpr int32_t kScoredAndFit = CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER;
constexpr int32_t kEligible = kScoredAndFit | CLIP_OVERLAPS_SITE;

int32_t sampleOf(const Read* read) { return read->source ? read->source->sampleIndex : -1; }

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// The reference extent of a clip's whole read: its aligned start less the
// bases before the clip, its end plus the bases after it.
int64_t extentStart(const ReadClip& c) { return int64_t(c.rstart) - c.qstart; }
// With 10 bases before and 10 after an aligned part at 1000 to 1080, the extent is 990 to 1090.
// The 64-bit arithmetic lets a start near position 0 go negative instead of wrapping.
int64_t extentEnd(const ReadClip& c) { return int64_t(c.rend) + c.read->l_qseq - c.qend; }

// The SAM flag bits for secondary (0x100), duplicate (0x400) and supplementary (0x800) must all be
// clear.
bool primary(const Read* r) { return (r->flag & (0x100 | 0x400 | 0x800)) == 0; }

std::string_view textOf(const char* p, int32_t n) { return std::string_view(p ? p : "", size_t(std::max(n, 0))); }

// A symbolic allele text ("<...>", more than two characters) as its code.
std::string_view alleleText(std::string_view s)
{
    if (s.size() > 2 && s.front() == '<' && s.back() == '>')
        return std::string_view(symbolicAllele(s.data(), int32_t(s.size())), 1);
    // Plain bases pass through unchanged, while a symbolic allele becomes a single character, the
    // form genotypeAt tests against kNonRefCode.
    return s;
}

// Empty fields are kept, so items stay matched by position: "0.1,,0.3" gives three items and an
// empty text gives one empty item. The items are views into text and must not outlive it.
void splitCommas(std::string_view text, std::vector<std::string_view>& out)
{
    out.clear();
    size_t from = 0;
    while (true) {
        const size_t comma = text.find(',', from);
        out.push_back(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) return;
        from = comma + 1;
    }
}

void printReadLine(FILE* out, int index, const ReadClip& c, char kind)
{
    const std::string cigar = c.read->cigarString();
    std::fprintf(out, "R%d %s\t%u\t%d\t%s\t%c\n", index, c.read->qname, c.rstart + 1, c.qend - c.qstart,
                 cigar.c_str(), kind);
}

} // namespace

// Joins scored reads of the same name into one fragment by adding their log10 likelihoods per
// haplotype, which multiplies the likelihoods. A fragment's row number is stored at its first
// scored read and the other reads keep -1, so fillAlleleRows takes it once.
void groupFragments(const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t nHaplotypes,
                    Fragments& out, const std::function<size_t(std::string_view)>& hash)
{
    out.rowOf.assign(clips.size(), -1);
    out.rows.clear();
    out.spanStart.clear();
    out.spanEnd.clear();
    std::unordered_map<std::string_view, size_t, std::function<size_t(std::string_view)>> byName(
        clips.size() * 2 + 1, hash);
    // Groups are numbered by the first scored read of each name, so the row order does not depend
    // on the hash.
    std::vector<std::vector<size_t>> groups;
    for (size_t r = 0; r < clips.size(); ++r) {
        // An unscored read is left out before grouping, since its NaN would spread to the sums of
        // its mate.
        if (std::isnan(matrix[r * nHaplotypes])) continue;
        const auto [it, fresh] = byName.emplace(std::string_view(clips[r].read->qname), groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(r);
    }
    for (const std::vector<size_t>& g : groups) {
        const int32_t row = static_cast<int32_t>(out.spanStart.size());
        out.rowOf[g.front()] = row;
        out.rows.resize(out.rows.size() + nHaplotypes, 0.0);
        // Taken after the resize, which may move the buffer.
        double* dst = out.rows.data() + size_t(row) * nHaplotypes;
        for (size_t r : g)
            for (size_t h = 0; h < nHaplotypes; ++h) dst[h] += matrix[r * nHaplotypes + h];
        // Two reads span both; more reads take the first two primary ones.
        std::vector<size_t> spanReads;
        if (g.size() <= 2) {
            spanReads = g;
        } else {
            for (size_t r : g)
                if (primary(clips[r].read) && spanReads.size() < 2) spanReads.push_back(r);
            // Without a primary read the first one alone gives the span.
            if (spanReads.empty()) spanReads.push_back(g.front());
        }
        // The span runs from the lowest start to the highest end, so the gap between mates counts
        // as covered: extents 100 to 200 and 300 to 400 give 100 to 400.
        int64_t s = extentStart(clips[spanReads[0]]), e = extentEnd(clips[spanReads[0]]);
        for (size_t k = 1; k < spanReads.size(); ++k) {
            s = std::min(s, extentStart(clips[spanReads[k]]));
            e = std::max(e, extentEnd(clips[spanReads[k]]));
        }
        // The margin of two bases is stored in the span, so the plain overlap test on fragments in
        // fillAlleleRows equals the one it makes on single reads with the margin added there.
        out.spanStart.push_back(s - 2);
        out.spanEnd.push_back(e + 2);
    }
}

// Tells whether two REF/ALT pairs describe the same change when one REF is longer: the extra bases
// of the longer REF must also end its ALT. For CAG>CG against CA>C the suffix is G, and CG equals
// C plus G, so they match. With REFs of equal length the suffix is empty and this is plain
// equality.
bool sameVariant(std::string_view germRef, std::string_view germAlt, std::string_view siteRef,
                 std::string_view siteAlt)
{
    std::string_view longRef = germRef, longAlt = germAlt, shortRef = siteRef, shortAlt = siteAlt;
    if (germRef.size() < siteRef.size()) {
        std::swap(longRef, shortRef);
        std::swap(longAlt, shortAlt);
    }
    if (longRef.substr(0, shortRef.size()) != shortRef) return false;
    const std::string_view suffix = longRef.substr(shortRef.size());
    return longAlt.size() == shortAlt.size() + suffix.size() && longAlt.substr(0, shortAlt.size()) == shortAlt &&
           longAlt.substr(shortAlt.size()) == suffix;
}

// Accepts a text that is one finite number above zero and leaves out untouched otherwise, so "."
// or an empty item keeps the caller's default. Zero must be refused because POPAF takes the
// logarithm.
bool parseFrequency(std::string_view text, double& out)
{
    const std::string s(text);
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v) || !(v > 0)) return false;
    out = v;
    return true;
}

SomaticGenotyper::SomaticGenotyper(SomaticGenotypeSettings s) : settings(std::move(s)) {}

// Both matrices have clips.size() rows of width columns, so callers index them alike. The pointer
// holds until fillAlleleRows assigns the matrices for the next site.
const double* SomaticGenotyper::lodMatrix() const
{
    return settings.independentMates ? readAlleles.data() : fragmentAlleles.data();
}

// Appends records for events in the half-open range from..to. Records already in the vector keep
// their ECNT, because the final loop starts at firstRecord: with 5 on entry and 3 added, the last
// three get ECNT 3.
void SomaticGenotyper::genotype(RegionCall& call, uint32_t from, uint32_t to, std::vector<VCFRecord>& records)
{
    const size_t firstRecord = records.size();
    const std::vector<ReadClip>& clips = *call.clips;
    const std::vector<int32_t>& status = *call.status;
    // The row stride of the likelihood matrix, needed by groupFragments and by every per-site step
    // below.
    nHaplotypes = call.alleles->size();
    const bool debug = (call.level & 0x100) != 0;
    GivenAlleleMap& events = *call.events;
    if (from >= to || events.empty()) return;

    // Rewritten alleles are referenced by pointer, so the buffer is sized
    // once for the whole region and never moves.
    alleleBuffer.assign(rewrittenAlleleBytes(events, from, to), 0);
    bufferUsed = 0;

    std::unique_ptr<BuggyPhaser> phaser;
    if (settings.phasing) {
        int refIndex = -1;
        for (size_t h = 0; h < nHaplotypes && refIndex < 0; ++h)
            if ((*call.alleles)[h].isRef) refIndex = int(h);
        phaser = std::make_unique<BuggyPhaser>(int(nHaplotypes), refIndex, &records, 2);
        phaser->setOption(true);
    }
    if (debug) {
        int tumor = 0, other = 0;
        for (size_t r = 0; r < clips.size(); ++r)
            if ((status[r] & kScoredAndFit) == kScoredAndFit) ++(sampleOf(clips[r].read) == settings.tumorSample ? tumor : other);
        std::fprintf(diagnostics, "Total tumor reads: %d, normal reads: %d\n", tumor, other);
    }
    // Fragments do not depend on the site, so they are built once, before the first genotypeAt
    // reads them.
    if (!settings.independentMates) groupFragments(clips, *call.matrix, nHaplotypes, fragments);

    for (auto it = events.lower_bound(from); it != events.end() && it->first < to; ++it) {
        if (!genotypeAt(call, it->first, it->second, records)) continue;
        // Entry 0 holds the REF haplotypes and entry k + 1 those of site[k]. Alleles dropped from
        // the record keep a zero-length slot in alts, so the two lists stay aligned.
        if (phaser) phaser->add(alts, [&] {
            std::vector<std::vector<int>> haps;
            haps.emplace_back(refHaplotypes.begin(), refHaplotypes.end());
            for (const SomaticSiteAllele& a : site) haps.emplace_back(a.haplotypes.begin(), a.haplotypes.end());
            return haps;
        }());
    }
    const size_t made = records.size() - firstRecord;
    if (made == 0) return;
    // Phasing waits until the sites of the region have been added.
    if (phaser) {
        if (settings.tumorSample >= 0) phaser->phase(settings.tumorName.c_str());
        if (settings.normalSample >= 0) phaser->phase(settings.normalName.c_str());
    }
    for (size_t i = firstRecord; i < records.size(); ++i) records[i].addInfo("ECNT", "%d", int(made));
}

// Returns true exactly when it has appended a record; the caller relies on this to hand the
// matching alts to the phaser.
bool SomaticGenotyper::genotypeAt(RegionCall& call, uint32_t p, const std::vector<GivenAllele>& list,
                                  std::vector<VCFRecord>& records)
{
    std::vector<int32_t>& status = *call.status;
    // Clears the overlap, downsampling and annotation bits left by the previous site.
    for (int32_t& s : status) s &= kScoredAndFit;
    givenHere = nullptr;
    if (call.given) {
        auto g = call.given->find(p);
        if (g != call.given->end()) givenHere = &g->second;
    }
    collectAlleles(p, list);
    // A zero-length allele takes part in the scores but is never written, so a site with nothing
    // else gives no record.
    if (site.empty() || (site.size() == 1 && site[0].len == 0)) return false;
    // Must follow collectAlleles and precede fillAlleleRows, which sizes the matrices with it.
    width = site.size() + 1;
    const bool debug = (call.level & 0x100) != 0;
    if (debug) {
        std::fprintf(diagnostics, "Events at loc %d\n[%.*s*", int(p) + 1, int(siteRefLen), siteRef);
        for (const SomaticSiteAllele& a : site)
            if (a.len) std::fprintf(diagnostics, ", %.*s", int(a.len), a.data);
        std::fputs("]\n", diagnostics);
        auto printHaps = [&](const std::vector<int32_t>& h) {
            for (size_t i = 0; i < h.size(); ++i) std::fprintf(diagnostics, i ? " %d" : "%d", h[i]);
            std::fputc('\n', diagnostics);
        };
        printHaps(refHaplotypes);
        for (const SomaticSiteAllele& a : site)
            if (a.len) printHaps(a.haplotypes);
    }
    fillAlleleRows(call, p);
    downsample(call);
    computeLods(call);

    const bool withNormal = settings.normalSample >= 0;
    if (debug) {
        auto printLods = [&](const char* title, const std::vector<double>& v) {
            std::fputs(title, diagnostics);
            for (size_t k = 0; k < site.size(); ++k)
                if (site[k].len) std::fprintf(diagnostics, "\t%.2f", v[k] * kLn10);
            std::fputc('\n', diagnostics);
        };
        printLods("Calculated tumor LOD :", tlod);
        if (withNormal) printLods("Calculated normal LOD :", nlod);
        printLods("Calculated normal artifact LOD :", nalod);
    }

    // NaN fails every comparison below, so it never passes.
    const double minNormal = static_cast<double>(settings.minNormalLod);
    // This test is for the site as a whole: one given allele, or one that reaches both thresholds,
    // lets it through. The loop after it then picks the alleles by tumour LOD alone.
    if (withNormal && !settings.callGermlineSites) {
        bool pass = false;
        for (size_t k = 0; k < site.size() && !pass; ++k)
            pass = site[k].len > 0 && (site[k].given || (nlod[k] >= minNormal && tlod[k] >= settings.minTumorLod));
        if (!pass) return false;
    }
    std::vector<int32_t> emitted;
    for (size_t k = 0; k < site.size(); ++k) {
        SomaticSiteAllele& a = site[k];
        if (a.len == 0) continue;
        if (a.given || tlod[k] >= settings.minTumorLod)
            emitted.push_back(int32_t(k));
        else
            a.len = 0;
    }
    if (emitted.empty()) return false;

    // Reference bases appended to bring alleles to one REF go again as far
    // as every written allele allows.
    int32_t trim = siteRefLen - 1;
    for (int32_t k : emitted) {
        const SomaticSiteAllele& a = site[size_t(k)];
        if (!(a.len == 1 && a.data[0] == kNonRefCode)) trim = std::min(trim, a.appended);
    }
    const int32_t refLen = siteRefLen - trim;
    for (int32_t k : emitted) {
        SomaticSiteAllele& a = site[size_t(k)];
        if (a.len == 1 && a.data[0] == kNonRefCode) continue;
        // At least one base remains, since trim is no more than appended and the allele had a base
        // before the appending.
        a.len -= trim;
        a.appended = 0;
    }

    records.emplace_back();
    VCFRecord& rec = records.back();
    rec.chrom = contig;
    rec.pos = int32_t(p);
    rec.end = int32_t(p) + refLen;
    rec.ref = VcfAllele{siteRef, refLen};
    rec.qual = nan();
    for (int32_t k : emitted) rec.alts.push_back(VcfAllele{site[size_t(k)].data, site[size_t(k)].len});
    // Values are added in the order of emitted, which is also the order of rec.alts.
    for (int32_t k : emitted) rec.addInfo("TLOD", "%.3g", tlod[size_t(k)]);
    if (withNormal) {
        for (int32_t k : emitted) rec.addInfo("NLOD", "%.3g", nlod[size_t(k)]);
        for (int32_t k : emitted) rec.addInfo("NALOD", "%.3g", nalod[size_t(k)]);
    }
    // Lists REF and every written ALT, so two alleles give 0/1/2.
    std::string gt = "0";
    for (size_t i = 0; i < emitted.size(); ++i) {
        gt += '/';
        gt += std::to_string(i + 1);
    }
    rec.addFormat(settings.tumorName, "GT", "%s", gt.c_str());
    // Without a normal the header has no column for it: nothing is written.
    if (withNormal) rec.addFormat(settings.normalName, "GT", "%s", "0/0");
    setAlleleFractions(rec, call, emitted);

    // This scratch vector is shared with setPopulationFrequencies, which clears it; the panel
    // results must be used before that call.
    std::vector<const VCFCache::Event*>& found = events;
    for (VCFCache* pon : pons) {
        found.clear();
        pon->getEvents(p, p + 1, found);
        // Position alone decides: an event that starts at p sets the flag whatever its alleles,
        // and one that merely spans p does not.
        const bool here = std::any_of(found.begin(), found.end(), [&](const VCFCache::Event* e) { return e->pos == p; });
        if (here) {
            rec.setInfoFlag("PON", true);
            break;
        }
    }
    // Compares against the REF and ALTs in the record, so it has to run after the trimming.
    setPopulationFrequencies(rec, emitted);

    // The annotations see reads that overlap the site and survived the
    // downsampling, and only the written alleles.
    std::vector<int32_t>& status2 = *call.status;
    for (size_t r = 0; r < status2.size(); ++r) {
        const int32_t need = CLIP_OVERLAPS_SITE | CLIP_KEPT_BY_DOWNSAMPLE;
        if ((status2[r] & need) == need) status2[r] |= CLIP_ANNOTATED;
        if (!(status2[r] & CLIP_ANNOTATED)) readAlleles[r * width] = nan();
    }
    // Dropped alleles stay as zero-length entries, because the columns of readAlleles still count
    // them.
    alts.clear();
    for (const SomaticSiteAllele& a : site) alts.push_back(VcfAllele{a.data, a.len});
    if (annotate) annotate(rec, p, rec.ref, alts, readAlleles.data());
    return true;
}

// Builds the site's distinct alleles, each with the haplotypes that carry it, after extending
// shorter events to the longest REF. If no event supplies a REF, site stays empty and genotypeAt
// gives up.
void SomaticGenotyper::collectAlleles(uint32_t p, const std::vector<GivenAllele>& list)
{
    site.clear();
    refHaplotypes.clear();
    hasEvent.assign(nHaplotypes, 0);
    siteRef = nullptr;
    siteRefLen = 0;
    const char* refHere = nullptr;
    if (refBases && p >= refStart && p - refStart < refLength) refHere = refBases + (p - refStart);
    // An event without a haplotype takes its REF from the region's reference, which is null when p
    // lies outside the loaded stretch.
    auto refOf = [&](const GivenAllele& e) { return e.haplotypeIndex < 0 ? refHere : e.ref; };
    // REF: the longest reference among events with an ALT, the first on ties.
    for (const GivenAllele& e : list)
        if (e.altLen > 0 && e.refLen > siteRefLen && refOf(e)) {
            siteRefLen = e.refLen;
            siteRef = refOf(e);
        }
    if (!siteRef) return;
    const int32_t L = siteRefLen;
    for (const GivenAllele& e : list) {
        if (e.haplotypeIndex < 0 && e.altLen == 0) continue;
        // Marked for zero-length events too, so their haplotypes are not counted as REF.
        if (e.haplotypeIndex >= 0 && size_t(e.haplotypeIndex) < nHaplotypes) hasEvent[size_t(e.haplotypeIndex)] = 1;
        const char* alt = e.alt;
        int32_t altLen = e.altLen, appended = 0, refLen = e.refLen;
        if ((e.refLen < L || e.extension != 0) && e.altLen > 0) {
            char* dst = alleleBuffer.data() + bufferUsed;
            // The event's ALT plus the REF bases it lacks: CA>C under site REF CAG needs 3 + 1 - 2
            // = 2 bytes, for CG.
            const int32_t n = L + e.altLen - e.refLen;
            PEL_CHECK(bufferUsed + size_t(n) <= alleleBuffer.size(), "bufferUsed + n <= alleleBuffer.size()");
            rewriteToSiteRef(e, refOf(e), siteRef, L, dst);
            bufferUsed += size_t(n);
            alt = dst;
            appended = L - e.refLen;
            altLen = n;
            refLen = L;
        }
        // All zero-length events share one entry, as their data is not compared.
        auto same = [&](const SomaticSiteAllele& a) {
            return a.len == altLen && (altLen == 0 || std::memcmp(a.data, alt, size_t(altLen)) == 0);
        };
        auto found = std::find_if(site.begin(), site.end(), same);
        if (found == site.end()) {
            SomaticSiteAllele a;
            a.data = alt;
            a.len = altLen;
            a.appended = appended;
            // The event's REF now reads the site's REF up to its length.
            const char* eventRef = refLen == L ? siteRef : refOf(e);
            // A given allele may be written shorter than the rewritten one, so its REF and ALT are
            // compared as prefixes and the length change must agree. Given CA>C matches CAG>CG,
            // since 2 - 1 equals 3 - 2.
            if (givenHere && eventRef)
                for (const GivenAllele& g : *givenHere) {
                    if (g.altLen <= 0 || g.altLen > altLen || g.refLen > refLen) continue;
                    if (std::memcmp(g.alt, alt, size_t(g.altLen)) != 0) continue;
                    if (std::memcmp(g.ref, eventRef, size_t(g.refLen)) != 0) continue;
                    if (g.refLen - g.altLen != refLen - altLen) continue;
                    a.given = true;
                    break;
                }
            if (e.haplotypeIndex >= 0) a.haplotypes.push_back(e.haplotypeIndex);
            site.push_back(std::move(a));
        } else if (e.haplotypeIndex < 0) {
            // An event without a haplotype that repeats a known allele marks it as given and adds
            // no haplotype.
            found->given = true;
        } else {
            found->haplotypes.push_back(e.haplotypeIndex);
        }
    }
    // Haplotypes without an event at this position support REF here.
    for (size_t h = 0; h < nHaplotypes; ++h)
        if (!hasEvent[h]) refHaplotypes.push_back(int32_t(h));
}

// Reduces haplotype scores to allele scores by taking the best haplotype that carries each allele.
// With scores -3, -5, -4, REF on haplotype 0 and an ALT on 1 and 2, the row is -3, -4. Rows start
// as NaN and stay so for reads that are not used.
void SomaticGenotyper::fillAlleleRows(const RegionCall& call, uint32_t p)
{
    const std::vector<ReadClip>& clips = *call.clips;
    const std::vector<double>& matrix = *call.matrix;
    std::vector<int32_t>& status = *call.status;
    const size_t n = clips.size();
    readAlleles.assign(n * width, nan());
    const bool mates = !settings.independentMates;
    if (mates) fragmentAlleles.assign(n * width, nan());
    const int64_t lo = int64_t(p), hi = int64_t(p) + siteRefLen;
    auto fill = [&](const double* lk, double* row) {
        auto best = [&](const std::vector<int32_t>& haps) {
            // An allele that no haplotype carries keeps minus infinity, the log of zero
            // likelihood.
            double v = -std::numeric_limits<double>::infinity();
            for (int32_t h : haps) v = std::max(v, lk[h]);
            return v;
        };
        row[0] = best(refHaplotypes);
        for (size_t k = 0; k < site.size(); ++k) row[k + 1] = best(site[k].haplotypes);
    };
    for (size_t r = 0; r < n; ++r) {
        const ReadClip& c = clips[r];
        const double* lk = matrix.data() + r * nHaplotypes;
        const bool scored = !std::isnan(lk[0]);
        const bool overlaps = extentStart(c) < hi + 2 && lo < extentEnd(c) + 2;
        double* row = readAlleles.data() + r * width;
        // With independent mates a row also needs the base and model filter bits. In fragment mode
        // the read rows need just a score and an overlap.
        if (!mates) {
            if (overlaps) status[r] |= CLIP_OVERLAPS_SITE;
            if (scored && (status[r] & kEligible) == kEligible) fill(lk, row);
            continue;
        }
        if (scored && overlaps) {
            status[r] |= CLIP_OVERLAPS_SITE;
            fill(lk, row);
        }
        // The fragment's scores go to the row of its first scored read; its other reads keep NaN,
        // so the LOD loops count the fragment once.
        const int32_t f = fragments.rowOf[r];
        if (f >= 0 && fragments.spanStart[size_t(f)] < hi && lo < fragments.spanEnd[size_t(f)])
            fill(fragments.rows.data() + size_t(f) * nHaplotypes, fragmentAlleles.data() + r * width);
    }
    if (!(call.level & 0x100)) return;
    std::fputs("org read likelihoods per allele\n", diagnostics);
    const double* m = mates ? fragmentAlleles.data() : readAlleles.data();
    int printed[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        int index = 0;
        for (size_t r = 0; r < n; ++r) {
            if (!(status[r] & CLIP_PASS_BASE_FILTER)) continue;
            // Numbered before the sample test, so a read has the same number in both passes.
            const int number = index++;
            const bool tumor = sampleOf(clips[r].read) == settings.tumorSample;
            if (tumor != (pass == 0) || std::isnan(m[r * width])) continue;
            const std::string cigar = clips[r].read->cigarString();
            std::fprintf(diagnostics, "R%d %s\t%u\t%d\t%s\t%c", number, clips[r].read->qname, clips[r].rstart + 1,
                         clips[r].qend - clips[r].qstart, cigar.c_str(), pass == 0 ? 'T' : 'N');
            for (size_t k = 0; k < width; ++k) std::fprintf(diagnostics, "\t%.2f", m[r * width + k] * kLn10);
            std::fputc('\n', diagnostics);
            ++printed[pass];
        }
    }
    std::fprintf(diagnostics, "Tumor reads: %d, normal reads: %d\n", printed[0], printed[1]);
}

// Hands the allele texts to downsamplePair with their matrix columns, REF as 0 and site[k] as k +
// 1. This must come after fillAlleleRows, which sets the rows and the overlap bits.
void SomaticGenotyper::downsample(const RegionCall& call)
{
    const std::vector<ReadClip>& clips = *call.clips;
    std::vector<int32_t>& status = *call.status;
    std::vector<DownsampleAllele> alleles;
    alleles.push_back(DownsampleAllele{std::string(siteRef, size_t(siteRefLen)), 0});
    for (size_t k = 0; k < site.size(); ++k)
        alleles.push_back(DownsampleAllele{std::string(textOf(site[k].data, site[k].len)), int32_t(k + 1)});
    downsamplePair(readAlleles, clips, status, std::move(alleles), pairDownsampleOf(settings, kEligible));
    const bool debug = (call.level & 0x100) != 0;
    if (!debug) return;
    std::fputs("read filtered by contamination downsample\n", diagnostics);
    for (size_t r = 0; r < clips.size(); ++r)
        if ((status[r] & 0xf) == kEligible)
            printReadLine(diagnostics, int(r), clips[r],
                          sampleOf(clips[r].read) == settings.normalSample ? 'N' : 'T');
}

// Fills tlod, nalod and nlod, one value per site allele. Samples other than the tumour are pooled
// as the normal side.
void SomaticGenotyper::computeLods(const RegionCall& call)
{
    const std::vector<ReadClip>& clips = *call.clips;
    const double* m = lodMatrix();
    const size_t nSite = site.size();
    auto gather = [&](bool tumor) {
        rows.clear();
        size_t n = 0;
        for (size_t r = 0; r < clips.size(); ++r) {
            const double* row = m + r * width;
            if (std::isnan(row[0]) || (sampleOf(clips[r].read) == settings.tumorSample) != tumor) continue;
            rows.insert(rows.end(), row, row + width);
            ++n;
        }
        return n;
    };
    const size_t nTumor = gather(true);
    alleleLog10Odds(nTumor, width, rows, tlod, workspace);
    // Replaces the tumour rows; the nlod loop below reads these same rows, so no other gather may
    // come between.
    const size_t nOther = gather(false);
    alleleLog10Odds(nOther, width, rows, nalod, workspace);
    for (double& v : nalod) v = -v;
    // NaN stands for no normal sample.
    nlod.assign(nSite, nan());
    if (settings.normalSample < 0) return;
    double R = 0;
    std::vector<double> H(nSite, 0.0);
    for (size_t i = 0; i < nOther; ++i) {
        const double* row = rows.data() + i * width;
        R += row[0];
        // Adds the read's log10 likelihood when REF and ALT are equally likely sources, (REF +
        // ALT) / 2. A read with REF -1 and ALT -5 adds about -1.3 to H and -1 to R, raising nlod
        // by 0.3; with the scores swapped it lowers nlod by about 3.7. Without normal rows nlod is
        // 0.
        for (size_t k = 0; k < nSite; ++k) H[k] += approximateLog10SumLog10(row[k + 1], row[0]) + kLog10Half;
    }
    for (size_t k = 0; k < nSite; ++k) nlod[k] = R - H[k];
}

// Estimates fractions over the written alleles alone, from a flat prior of 1 per allele. Each ALT
// gets its share of the posterior weights: alpha 30 and 10 give AF 0.25. REF's share is not
// written.
void SomaticGenotyper::setAlleleFractions(VCFRecord& record, const RegionCall& call, const std::vector<int32_t>& emitted)
{
    const std::vector<ReadClip>& clips = *call.clips;
    const double* m = lodMatrix();
    const size_t w = emitted.size() + 1;
    prior.assign(w, 1.0);
    for (int cls = 0; cls < 2; ++cls) {
        const bool tumor = cls == 0;
        if (!tumor && settings.normalSample < 0) break;
        linear.clear();
        size_t n = 0;
        for (size_t r = 0; r < clips.size(); ++r) {
            const double* row = m + r * width;
            if (std::isnan(row[0]) || (sampleOf(clips[r].read) == settings.tumorSample) != tumor) continue;
            linear.push_back(pow10(row[0]));
            for (int32_t k : emitted) linear.push_back(pow10(row[size_t(k) + 1]));
            ++n;
        }
        getAlleleFractionsPosterior(n, w, linear, prior, alpha, workspace);
        double sum = 0;
        for (double a : alpha) sum += a;
        // Also true for a NaN sum; the sample then gets no AF.
        if (!(sum > 0)) continue;
        const std::string& name = tumor ? settings.tumorName : settings.normalName;
        for (size_t k = 1; k < w; ++k) record.addFormat(name, "AF", "%.3g", alpha[k] / sum);
    }
}

// Each written ALT starts from the default for the run's mode, and a matching germline allele
// replaces it. When several match, the last one read wins.
void SomaticGenotyper::setPopulationFrequencies(VCFRecord& record, const std::vector<int32_t>& emitted)
{
    const double fallback = settings.normalSample >= 0 ? settings.defaultAfTumorNormal : settings.defaultAfTumorOnly;
    std::vector<double> freq(emitted.size(), fallback);
    if (germline) {
        const uint32_t pos = uint32_t(record.pos);
        const std::string_view siteRefText = textOf(record.ref.data, record.ref.len);
        events.clear();
        germline->getEvents(pos, pos + 1, events);
        for (const VCFCache::Event* e : events) {
            if (!(e->pos <= pos && pos < e->end) || !e->has(VCFCache::Event::kInfo)) continue;
            std::string_view af;
            bool haveAf = false;
            for (EventFieldIterator f(e, -1); f.index >= 0; f.next())
                if (f.keyLen == 2 && std::strncmp(f.key, "AF", 2) == 0) {
                    // A key without a value becomes an empty text, which splits into one empty
                    // item: a single ALT then keeps the default, and several ALTs raise the error
                    // below.
                    af = textOf(f.value, f.value ? f.valueLen : 0);
                    haveAf = true;
                    break;
                }
            if (!haveAf) continue;
            const std::string_view gRef =
                alleleText(std::string_view(e->column(VCFCache::Event::kRef), e->length(VCFCache::Event::kRef)));
            const std::string_view altList(e->column(VCFCache::Event::kAlt), e->length(VCFCache::Event::kAlt));
            splitCommas(altList, altItems);
            splitCommas(af, afItems);
            // Frequencies belong to ALTs by position, so unequal counts leave no valid pairing and
            // stop the run with an exception.
            if (altItems.size() != afItems.size())
                throw RuntimeError(format_message(
                    "%s: for variant at %s@%d in germline vcf %s, the size of AF doesn't match that of ALT\n",
                    settings.algoName.c_str(), e->chrom(), int(e->pos) + 1, germlinePath.c_str()));
            for (size_t j = 0; j < altItems.size(); ++j) {
                double v = 0;
                if (!parseFrequency(afItems[j], v)) continue;
                const std::string_view alt = alleleText(altItems[j]);
                for (size_t i = 0; i < emitted.size(); ++i) {
                    const VcfAllele& a = record.alts[i];
                    if (sameVariant(gRef, alt, siteRefText, textOf(a.data, a.len))) freq[i] = v;
                }
            }
        }
    }
    // A frequency of 0.001 is written as 3. The defaults must be above zero for this to be finite.
    for (double f : freq) record.addInfo("POPAF", "%.3g", -std::log10(f));
}

} // namespace onco
