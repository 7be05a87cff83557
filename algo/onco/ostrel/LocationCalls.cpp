/*
 * Calls the ALTs of one location and appends a record with matching statistics for each. call
 * downsamples the reads, turns the survivors into counting bits, computes tumour and normal
 * likelihoods, and repeats them in multi-allelic mode when several ALTs pass; buildRecord then
 * does the counts, annotation, filters and QUAL for one ALT. The steps share the status words and
 * members such as tnInfo, counts and altLengths, so their order matters and one caller handles one
 * location at a time. Allele texts in the records point into texts_ and last until newRegion.
 */
#include "algo/onco/ostrel/LocationCalls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/onco/ostrel/TNPhaser.h"
#include "algo/onco/ostrel/ZIdizodivovaNovo.h"
#include "algo/onco/region/SiteReads.h"
#include "base/LogSpace.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace ostrel {

// Turns each margin into odds of 10^-margin and phred-scales the resulting p. Without a normal, a
// TLOD margin of 2 gives x = 0.01, p = 0.0099 and a QUAL of about 20.04; a margin of -1.3 gives
// about 0.21, so a call below the threshold still has a small positive QUAL.
double callQual(double tlodMargin, double nlodMargin, bool hasNormal)
{
    const double x = pow10(-tlodMargin);
    double p;
    if (hasNormal) {
        const double y = pow10(-nlodMargin);
        p = (x + y) / (1 + x + y);
    } else {
        p = x / (1 + x);
    }
    // For very large margins the powers underflow to 0 and log10 would give infinity; 10 *
    // tlodMargin is what the formula tends to without a normal.
    return p == 0 ? 10 * tlodMargin : -10 * std::log10(p);
}

LocationCaller::LocationCaller(LocationCallSettings s) : settings(std::move(s)) {}

// These are the entry thresholds, which decide whether an ALT can get a record at all. minTumorLod
// only adds a filter later, so with the defaults a TLOD of 5 can yield a record marked
// t_lod_fstar.
bool LocationCaller::passes(const TNInfo& info, size_t a) const
{
    // NaN fails every comparison, so it never passes.
    return settings.given || (info.tlod(a) >= settings.minInitTumorLod &&
                              (!settings.hasNormal || info.nlod(a) >= settings.minInitNormalLod));
}

// A deque does not move its elements on emplace_back, so pointers returned earlier stay good. In a
// growing vector, short strings would move together with their characters.
const char* LocationCaller::keep(const char* data, size_t len) { return texts_.emplace_back(data, len).data(); }

// Reads CLIP_PASS_CONTAMINATION, so it has to run after applyContaminationDownsample and before
// calcTNInfo, which selects reads by the bits set here.
void LocationCaller::countingBits(const Location& loc)
{
    const LocationReads& at = loc.at;
    std::vector<int32_t>& status = *at.status;
    if (settings.synMode == 0) {
        if (settings.keepOverlap) {
            for (int32_t& s : status)
                if (s & CLIP_PASS_CONTAMINATION) s |= CLIP_ALLELE_PASS_OVERLAP;
            return;
        }
        links_.assign(status.size(), -1);
        if (loc.mates) std::copy_n(loc.mates->begin(), std::min(links_.size(), loc.mates->size()), links_.begin());
        onco::resolveMateOverlaps(at, links_, CLIP_PASS_CONTAMINATION, CLIP_ALLELE_PASS_OVERLAP);
        return;
    }
    // Syn modes: every kept read counts in the low-MQ statistics, the
    // well-mapped ones in the default ones too; mates are not resolved.
    const std::vector<ReadClip>& clips = *at.clips;
    for (size_t r = 0; r < status.size(); ++r) {
        if (!(status[r] & CLIP_PASS_CONTAMINATION)) continue;
        status[r] |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
        if (clips[r].read->mapq >= settings.minMapQualClip) status[r] |= CLIP_ALLELE_PASS_OVERLAP;
    }
}

// A failing ALT keeps length 0 until the next location: a second round can only lower the count,
// as the length test blocks an ALT that starts to pass later. callAltIdx ends as the 0-based index
// of the last passing ALT, or -1. The format needs two %d, in that order.
void LocationCaller::countPassing(const char* what, FILE* diagnostics)
{
    numPass = 0;
    callAltIdx = -1;
    for (size_t k = 1; k <= altLengths.size(); ++k) {
        if (passes(tnInfo, k) && altLengths[k - 1] != 0) {
            ++numPass;
            callAltIdx = int(k) - 1;
        } else {
            altLengths[k - 1] = 0;
        }
    }
    if (diagnostics) std::fprintf(diagnostics, what, numPass, callAltIdx);
}

void LocationCaller::printRecovered(const Location& loc) const
{
    const LocationReads& at = loc.at;
    FILE* out = at.diagnostics;
    const std::vector<int32_t>& status = *at.status;
    const size_t n = status.size();
    auto line = [&](size_t r) {
        const ReadClip& c = (*at.clips)[r];
        const std::string cigar = c.read->cigarString();
        std::fprintf(out, "%s\t%u\t%d\t%s\t%c", c.read->qname ? c.read->qname : "", c.rstart + 1, c.qend - c.qstart,
                     cigar.c_str(), at.normalSample >= 0 && at.sampleOf(r) == at.normalSample ? 'N' : 'T');
    };
    std::fputs("recover filtered reads\n", out);
    for (size_t r = 0; r < n; ++r)
        if ((status[r] & CLIP_COVERS_LOCATION) && !(status[r] & CLIP_PASS_BASE_FILTER)) {
            line(r);
            std::fputc('\n', out);
        }
    std::fputs("annotation read likelihoods per allele\n", out);
    // Two rounds put the normal's reads first, whatever their status, and the tumour's reads with
    // CLIP_ANNOTATE after them.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t r = 0; r < n; ++r) {
            const bool tumor = at.isTumor(r);
            if (pass == 0 ? tumor : !(tumor && (status[r] & CLIP_ANNOTATE))) continue;
            line(r);
            at.printRow(r);
        }
}

void LocationCaller::call(const Location& loc, std::vector<VCFRecord>& records, std::vector<CallStats>& stats)
{
    EventAlleles& a = *loc.alleles;
    const LocationReads& at = loc.at;
    FILE* dbg = at.diagnostics;
    const size_t nAlt = a.alts.size();

    // REF goes first so that the texts line up with the likelihood columns. A null ref becomes an
    // empty text, as a string cannot be built from a null pointer.
    alleleTexts_.assign(1, std::string(a.ref ? a.ref : "", size_t(a.ref ? a.refLen : 0)));
    alleleTexts_.insert(alleleTexts_.end(), a.alts.begin(), a.alts.end());
    DownsampleFractions df;
    df.tumor = settings.tumorContaminationFrac;
    df.normal = settings.normalContaminationFrac;
    df.mode = settings.downsampleMode;
    df.tumorName = settings.tumorName.c_str();
    df.normalName = settings.normalName.c_str();
    applyContaminationDownsample(at, a.readLikelihoods, alleleTexts_, df);
    countingBits(loc);

    auto fill = [&](bool multi) {
        if (dbg)
            std::fputs(multi ? "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP at triallelic sites:\n"
                             : "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n",
                       dbg);
        calcTNInfo(at, CLIP_ALLELE_PASS_OVERLAP, tnInfo, multi, settings.fractions);
        if (dbg)
            std::fputs(multi ? "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ at triallelic sites:\n"
                             : "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n",
                       dbg);
        calcTNInfo(at, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, tnInfoLowMq, multi, settings.fractions);
    };
    fill(false);

    atRisk = false;
    normalThreshold = std::numeric_limits<double>::lowest();
    if (settings.hasNormal) {
        atRisk = onco::germlineAtRisk(dbsnp, cosmic, at.pos, found_, dbg);
        // A site at risk demands stronger evidence from the normal: by default an NLOD of 3 clears
        // 2.2 but not 5.5.
        normalThreshold = atRisk ? settings.minDbsnpNormalLod : settings.minNormalLod;
        if (dbg) std::fprintf(dbg, "NORMAL_LOD_THRESHOLD %.6f\n", normalThreshold);
    }

    altLengths.resize(nAlt);
    for (size_t k = 0; k < nAlt; ++k) altLengths[k] = int32_t(a.alts[k].size());
    countPassing("numPass %d call_alt_idx %d\n", dbg);
    if (numPass == 0) return;
    // With several ALTs in play the one-by-one numbers are replaced by multi-allelic ones, and the
    // pass test runs again on those.
    if (numPass > 1) {
        fill(true);
        countPassing("Recalc at triallelic sites, numPass %d call_alt_idx %d\n", dbg);
    }
    if (dbg) printRecovered(loc);

    // Taken after the recount: a site that falls back to one ALT is not labelled triallelic,
    // although tnInfo keeps its multi-allelic numbers.
    const bool multi = numPass > 1;
    for (size_t k = 1; k <= nAlt; ++k)
        if (passes(tnInfo, k)) buildRecord(loc, k, multi, records, stats);
}

// a is 1-based, like the likelihood columns; calcAltRefCnt, the alts vector and the annotate hook
// take a - 1. records and stats must have equal sizes on entry, because one index addresses both.
void LocationCaller::buildRecord(const Location& loc, size_t a, bool multi, std::vector<VCFRecord>& records,
                                 std::vector<CallStats>& stats)
{
    const LocationReads& at = loc.at;
    EventAlleles& alleles = *loc.alleles;
    FILE* dbg = at.diagnostics;
    const bool syn = settings.synMode >= 1 && settings.synMode <= 4;
    const bool withNormal = settings.hasNormal;
    const std::string& tumor = settings.tumorName;
    const std::string& normal = settings.normalName;

    if (dbg) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n", dbg);
    calcAltRefCnt(at, CLIP_ALLELE_PASS_OVERLAP, a - 1, counts, multi, settings.fractions.sigThreshFrac);
    if (syn) {
        if (dbg) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", dbg);
        calcAltRefCnt(at, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, a - 1, countsLowMq, multi, settings.fractions.sigThreshFrac);
    }
    // Leaves before anything is appended, so the two lists stay in step. A given ALT is recorded
    // even without depth.
    if (tnInfo.refCount[a - 1] + tnInfo.altCount[a - 1] == 0 && !settings.given) return;

    const size_t index = records.size();
    records.emplace_back();
    stats.emplace_back();
    VCFRecord& rec = records[index];
    CallStats& st = stats[index];

    // The event's own alleles, without the padding to the location's REF.
    const onco::GivenAllele& e = *alleles.introducing[a - 1];
    const std::string& padded = alleles.alts[a - 1];
    const int32_t pad = alleles.refLen - e.refLen;
    rec.chrom = at.contig;
    rec.pos = int32_t(at.pos);
    rec.end = int32_t(at.pos) + e.refLen;
    // Undoes the padding of calc: with a location REF of ATTG, an event REF of AT and a padded ALT
    // of ATG, pad is 2 and the record reads AT to A. The checks keep the read inside refAvail and
    // stop altLen from wrapping below zero.
    if (pad > 0 && loc.refAt && size_t(e.refLen) <= loc.refAvail && size_t(pad) <= padded.size()) {
        rec.ref = VcfAllele{keep(loc.refAt, size_t(e.refLen)), e.refLen};
        const size_t altLen = padded.size() - size_t(pad);
        rec.alts.push_back(VcfAllele{keep(padded.data(), altLen), int32_t(altLen)});
    } else {
        rec.ref = VcfAllele{keep(e.ref, size_t(e.refLen)), e.refLen};
        rec.alts.push_back(VcfAllele{keep(e.alt, size_t(e.altLen)), e.altLen});
    }

    if (settings.entropy) {
        rec.addFormat(tumor, "HENTROPY", "%0.3f", loc.tumorEntropy);
        if (withNormal) rec.addFormat(normal, "HENTROPY", "%0.3f", loc.normalEntropy);
    }

    st.tlod = tnInfo.tlod(a);
    st.nlod = tnInfo.nlod(a);
    st.nlod_margin = st.nlod - normalThreshold;
    if (st.nlod < normalThreshold && withNormal) st.filters.insert("germline_risk");
    if (multi) {
        st.filters.insert("triallelic_site");
        rec.filters.insert("triallelic_site");
    }
    rec.addFormat(tumor, "GT", "%s", "0/1");
    rec.addInfo("HCNT", "%d", int(a < alleles.supporters.size() ? alleles.supporters[a].size() : 0));
    rec.addInfo("NLOD", "%.2f", st.nlod);
    st.nlodf = tnInfo.nlodf(a);
    rec.addInfo("NLODF", "%.2f", st.nlodf);
    rec.addInfo("TLOD", "%.2f", st.tlod);
    if (syn) {
        st.tlod_lowmq = tnInfoLowMq.tlod(a);
        st.nlod_lowmq = tnInfoLowMq.nlod(a);
        st.nlodf_lowmq = tnInfoLowMq.nlodf(a);
        rec.addInfo("TLODLOWMQ", "%.2f", st.tlod_lowmq);
        rec.addInfo("NLODLOWMQ", "%.2f", st.nlod_lowmq);
        rec.addInfo("NLODFLOWMQ", "%.2f", st.nlodf_lowmq);
    }

    // count is filled only in multi-allelic mode; otherwise the depth is the REF and ALT reads of
    // this one comparison.
    auto depthOf = [a](const TNInfo& info) {
        return info.count != 0 ? info.count : info.refCount[a - 1] + info.altCount[a - 1];
    };
    // AF, AFDP, ALTHC and DPHC of one sample, the low-MQ set with its suffix.
    auto depthFields = [&rec](const std::string& sample, bool lowMq, double af, int32_t afdp, int32_t althc,
                              int32_t dphc) {
        const std::string suffix = lowMq ? "LOWMQ" : "";
        rec.addFormat(sample, "AF" + suffix, lowMq ? "%0.3f" : "%g", af);
        rec.addFormat(sample, "AFDP" + suffix, "%d", afdp);
        rec.addFormat(sample, "ALTHC" + suffix, "%d", althc);
        rec.addFormat(sample, "DPHC" + suffix, "%d", dphc);
    };
    st.af = tnInfo.af[a - 1];
    st.afdp = depthOf(tnInfo);
    st.althc = counts[0];
    depthFields(tumor, false, st.af, st.afdp, counts[0], counts[6]);
    if (syn) {
        st.af_lowmq = tnInfoLowMq.af[a - 1];
        st.afdp_lowmq = depthOf(tnInfoLowMq);
        st.althc_lowmq = countsLowMq[0];
        depthFields(tumor, true, st.af_lowmq, st.afdp_lowmq, countsLowMq[0], countsLowMq[6]);
    }

    // Has to precede the annotate hook, so that CLIP_ANNOTATE is up to date when the hook runs.
    markAnnotated(*at.status);

    if (withNormal) {
        // counts[2] holds the normal's ALT reads and counts[7] its informative depth: 1 of 40
        // gives 0.025, and no depth gives 0.
        auto fraction = [](const AltRefCounts& c) { return c[7] < 1 ? 0 : double(c[2]) / c[7]; };
        st.at_risk = atRisk;
        rec.addFormat(normal, "GT", "%s", "0/0");
        st.normal_af = fraction(counts);
        st.normal_afdp = counts[7];
        st.normal_althc = counts[4];
        depthFields(normal, false, st.normal_af, counts[7], counts[4], counts[8]);
        if (syn) {
            st.normal_af_lowmq = fraction(countsLowMq);
            st.normal_afdp_lowmq = countsLowMq[7];
            st.normal_althc_lowmq = countsLowMq[4];
            depthFields(normal, true, st.normal_af_lowmq, countsLowMq[7], countsLowMq[4], countsLowMq[8]);
        }
    }

    AlleleAnnotation ann;
    // Without a hook ann keeps its empty repeat unit and zeros, so str_contraction cannot fire.
    if (annotate) annotate(a - 1, rec, ann);
    st.ru_len = ann.ruLen;
    st.ru = ann.ru;
    st.rpa_ref = ann.rpaRef;
    st.rpa_alt = ann.rpaAlt;
    st.normal_alt_qss = ann.normalAltQss;

    st.tlod_margin = st.tlod - settings.minTumorLod;
    if (st.tlod < settings.minTumorLod) st.filters.insert("t_lod_fstar");
    if (settings.filterTAltFrac > st.af) st.filters.insert("low_t_alt_frac");
    if (!settings.detectPon) {
        // Any panel event starting here counts; its alleles are not compared.
        for (VCFCache* pon : pons)
            if (onco::eventStartsAt(*pon, at.pos, found_)) {
                st.filters.insert("panel_of_normals");
                break;
            }
        // By default one ALT read among 20 misses the count of 2, but its fraction of 0.05 reaches
        // 0.03; normal_alt_qss must exceed 20 as well.
        if (withNormal && (counts[2] >= settings.maxNormalAltCnt || st.normal_af >= settings.maxNormalAltFrac) &&
            st.normal_alt_qss > settings.maxNormalAltQsum)
            st.filters.insert("alt_allele_in_normal");
        // Exactly one repeat lost, as from 6 to 5; single-base units are exempt.
        if (settings.strContraction && st.ru.size() >= 2 && st.rpa_ref - st.rpa_alt == 1)
            st.filters.insert("str_contraction");
    }
    // The record's own alleles, so that an ALT padded to a longer REF at
    // its location still finds its dbSNP entry.
    if (dbsnp)
        onco::annotateDbsnpId(*dbsnp, at.pos, std::string_view(rec.ref.data, size_t(rec.ref.len)),
                              std::string_view(rec.alts[0].data, size_t(rec.alts[0].len)), rec, found_);

    rec.qual = callQual(st.tlod_margin, st.nlod_margin, withNormal);

    // Comes after the filters, since the phaser is told whether germline_risk is among them.
    if (loc.phaser) loc.phaser->phase(altLengths, alleles.supporters, st.filters.count("germline_risk") != 0);
}

} // namespace ostrel
