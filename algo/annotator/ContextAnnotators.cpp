// Sequence-context and read-median annotators: RU, STR, RPA; GC; Entropy;
// MBQ, MPOS, MFRL, MMQ.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/annotator/CoreAnnotators.h"
#include "algo/annotator/annotator_internal.h"
#include "base/LogSpace.h"
#include "readdata/reads/ReadClip.h"

using namespace annot;

namespace {

// Shortest unit that S repeats with a period dividing its length; S itself
// when there is none.
std::string repeatUnit(const std::string& s)
{
    const size_t n = s.size();
    // Lengths are tried in rising order, so the first fit is the shortest. "CACA" fails at 1 and
    // gives "CA" at 2; "CAC" has no fitting length and comes back whole. An empty string skips the
    // loop and comes back empty.
    for (size_t e = 1; e <= n / 2; ++e) {
        if (n % e) continue;
        bool periodic = true;
        for (size_t k = 0; k + e < n && periodic; ++k) periodic = s[k] == s[k + e];
        if (periodic) return s.substr(0, e);
    }
    return s;
}

// Bases of the allele after its first one that follow the unit from its
// start, up to the first mismatch.
int unitPrefix(const VcfAllele& a, const std::string& u)
{
    int c = 0;
    // The first base is the anchor shared by both alleles, so unit index 0 lines up with allele
    // index 1. "ACAC" against "CA" gives 3: partial copies count here, and the caller's integer
    // division drops them.
    for (int k = 1; k < a.len && a.data[k] == u[static_cast<size_t>(k - 1) % u.size()]; ++k) ++c;
    return c;
}

// Reference bases from pos + 1 on that continue the unit from phase on
// (soft-masked bases compare as upper case).
int referenceRun(const AnnotationContext& ctx, const std::string& u, size_t phase)
{
    int c = 0;
    // The run also ends at the edge of the loaded window, so a repeat that reaches past it is
    // counted only up to there.
    for (int at = ctx.pos + 1; at < ctx.refEnd && at >= ctx.refStart; ++at, ++phase) {
        const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(ctx.refBases[at - ctx.refStart])));
        if (b != u[phase % u.size()]) break;
        ++c;
    }
    return c;
}

} // namespace

void TandemRepeatAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    // The reference bases are needed to extend the repeat beyond the alleles, so without them an
    // indel gets no repeat fields either.
    if (!(ctx.variantType & kVarIndel) || !ctx.refBases) return;
    std::string unit;
    int refCount = 0;
    std::vector<int> altCounts;
    for (const VcfAllele& alt : *ctx.alts) {
        if (alt.len == 0) continue;
        // An alternate as long as the reference has no inserted or deleted bases to take a unit
        // from. The return leaves the whole record without repeat fields, as nothing is written
        // before the loop ends.
        if (alt.len == ctx.ref.len) return;
        const VcfAllele& x = alt.len > ctx.ref.len ? alt : ctx.ref;
        unit = repeatUnit(std::string(x.data + 1, static_cast<size_t>(x.len - 1)));
        const int us = static_cast<int>(unit.size());
        int cR = unitPrefix(ctx.ref, unit), cA = unitPrefix(alt, unit);
        // The reference run starts at pos + 1, where the reference allele's own tail lies, so that
        // tail's copies are counted twice. f takes them out again. For ACA>A with CACACA after
        // pos: cR = 2 + 6 = 8, f = 1, so 4 - 1 = 3 copies; cA = 0 + 6, so 3 - 1 = 2.
        const int f = cR / us;
        // The count goes on into the reference only if the whole allele tail matched the unit. The
        // phase resumes the unit at the base where the allele stopped.
        if (cR == ctx.ref.len - 1) cR += referenceRun(ctx, unit, static_cast<size_t>(ctx.ref.len - 1) % unit.size());
        if (cA == alt.len - 1) cA += referenceRun(ctx, unit, static_cast<size_t>(alt.len - 1) % unit.size());
        refCount = cR / us - f;
        const int altCount = cA / us - f;
        // Both alleles must keep at least one full copy; a failure for one alternate drops the
        // fields for the record.
        if (refCount == 0 || altCount == 0) return;
        altCounts.push_back(altCount);
    }
    if (altCounts.empty()) return;
    setInfo(record, "RU", "%s", unit.c_str());
    setInfoFlag(record, "STR", true);
    // The reference count goes first and the alternates follow in order, as Number R in the
    // descriptor table requires.
    setInfo(record, "RPA", "%d", refCount);
    for (int c : altCounts) setInfo(record, "RPA", "%d", c);
}

void GCContentAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    int at = 0, gc = 0;
    // Only upper-case A, C, G and T are counted, so N and lower-case bases affect neither side of
    // the ratio. Null refBases skips the loop.
    for (int i = 0; ctx.refBases && i < ctx.refEnd - ctx.refStart; ++i) {
        const char b = ctx.refBases[i];
        at += b == 'A' || b == 'T';
        gc += b == 'C' || b == 'G';
    }
    // Testing gc first avoids 0/0 when nothing was counted. With 3 G or C and 5 A or T the value
    // is 37.50.
    setInfo(record, "GC", "%.2f", gc == 0 ? 0.0 : 100.0 * gc / (at + gc));
}

void EntropyAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (!ctx.clips || ctx.reads) return;
    const size_t width = ctx.alts->size() + 1;
    int N = 0;
    std::vector<int> perHap;
    for (size_t c = 0; c < ctx.clips->size(); ++c) {
        const ReadClip& clip = (*ctx.clips)[c];
        if (clip.rstart > static_cast<uint32_t>(ctx.pos) || static_cast<uint32_t>(ctx.pos) >= clip.rend) continue;
        const double v = ctx.readAlleleLikelihoods[c * width];
        // The sign bit tells two kinds of NaN apart: a negative NaN drops the read, while a
        // positive one still counts towards N.
        if (std::isnan(v) && std::signbit(v)) continue;
        ++N;
        const int h = ctx.readHaplotypes ? ctx.readHaplotypes[c] : -1;
        // A read with no haplotype stays in N but joins no group.
        if (h < 0) continue;
        if (perHap.size() <= static_cast<size_t>(h)) perHap.resize(static_cast<size_t>(h) + 1, 0);
        ++perHap[static_cast<size_t>(h)];
    }
    // This is log10 of the multinomial coefficient N! / (n1! n2! ...), divided by N below. Four
    // reads split 2 and 2 give log10(6) / 4, about 0.195; four on one haplotype give 0.
    double e = log10Factorial(N);
    for (int n : perHap) e -= log10Factorial(n);
    setInfoDouble(record, "Entropy", N == 0 ? NAN : e / N);
}

namespace {

// Read offset of reference position pos through the read's match,
// deletion and adjacent soft-clip segments: 1 found (offset set), 0 on a
// deletion, -1 not located.
int locateOffset(const Read& read, int pos, int& offset)
{
    // ref and q are the reference position and read offset at which the next CIGAR segment starts.
    int ref = read.pos, q = 0;
    bool aligned = false;
    for (int i = 0; i < read.n_cigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        const int len = static_cast<int>(bam_cigar_oplen(read.cigar[i]));
        switch (op) {
        case BAM_CSOFT_CLIP:
            // A leading clip is laid out backwards from the first aligned base. With read.pos 100
            // and 5S, position 97 gives offset 97 - 95 = 2.
            if (!aligned && pos < ref && pos >= ref - len) {
                offset = q + (pos - (ref - len));
                return 1;
            }
            // A trailing clip is laid out forwards from the end of the alignment. ref does not
            // move, since a clip consumes read bases only.
            if (aligned && pos >= ref && pos < ref + len) {
                offset = q + (pos - ref);
                return 1;
            }
            q += len;
            break;
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            aligned = true;
            if (pos >= ref && pos < ref + len) {
                offset = q + (pos - ref);
                return 1;
            }
            ref += len;
            q += len;
            break;
        case BAM_CINS:
            q += len;
            break;
        case BAM_CDEL:
            aligned = true;
            if (pos >= ref && pos < ref + len) return 0;
            ref += len;
            break;
        case BAM_CREF_SKIP:
            aligned = true;
            if (pos >= ref && pos < ref + len) return -1;
            ref += len;
            break;
        default:
            break;
        }
    }
    return -1;
}

int matchAndSoftBases(const Read& read)
{
    // Inserted bases are left out of this length, although locateOffset does step over them in the
    // read.
    int n = 0;
    for (int i = 0; i < read.n_cigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF || op == BAM_CSOFT_CLIP)
            n += static_cast<int>(bam_cigar_oplen(read.cigar[i]));
    }
    return n;
}

} // namespace

void MedianMetricsAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (!ctx.clips || !ctx.inputSampleOf) return;
    const std::vector<std::string>& names = *ctx.sampleNames;
    const std::vector<int> kept = keptAlleles(ctx);
    const size_t width = ctx.alts->size() + 1;
    // These lists are indexed by position in kept, with 0 for the reference, and are emptied and
    // reused for each sample.
    std::vector<std::vector<int>> frl(kept.size()), bq(kept.size()), mpos(kept.size()), mq(kept.size());
    for (size_t k = 0; k < names.size(); ++k) {
        for (size_t a = 0; a < kept.size(); ++a) {
            frl[a].clear();
            bq[a].clear();
            mpos[a].clear();
            mq[a].clear();
        }
        const int input = (*ctx.inputSampleOf)[k];
        for (size_t c = 0; c < ctx.clips->size(); ++c) {
            Read* read = (*ctx.clips)[c].read;
            const double* row = ctx.readAlleleLikelihoods + c * width;
            if (std::isnan(row[0]) || sampleIndexOf(read) != input || read->mapq == 0 || read->mapq == 255) continue;
            double best, second;
            const int a = bestOf(row, kept, best, second);
            // Written as a negated comparison so that a NaN difference also skips the read. Reads
            // that do not clearly favour one allele enter no median.
            if (!(best - second > 0.2)) continue;
            frl[static_cast<size_t>(a)].push_back(std::abs(read->isize));
            if (a == 0) continue;
            mq[static_cast<size_t>(a)].push_back(read->mapq);
            // A read that ends at or before the site has already given its fragment length and
            // mapping quality; what follows needs a base at the site.
            if (ctx.pos >= read->end) continue;
            int o = -1;
            if (locateOffset(*read, ctx.pos, o) != 1 || o < 0 || o >= read->l_qseq) continue;
            if (read->hasQualities()) bq[static_cast<size_t>(a)].push_back(static_cast<uint8_t>(read->getQuals()[o]));
            const int p = ctx.pos - read->pos;
            const int L = matchAndSoftBases(*read);
            // Distance to the nearer end, counted from 0 on both sides. In a plain 100M read, p =
            // 10 gives 10 and p = 90 gives 100 - 90 - 1 = 9.
            mpos[static_cast<size_t>(a)].push_back(p < L - p ? p : L - p - 1);
        }
        // MFRL has a reference value, so it is written once before the loop over the alternates;
        // the other three fields start at the first alternate.
        setFormat(record, names[k], "MFRL", "%d", medianInt(frl[0]));
        for (size_t a = 1; a < kept.size(); ++a) {
            setFormat(record, names[k], "MFRL", "%d", medianInt(frl[a]));
            setFormat(record, names[k], "MBQ", "%d", medianInt(bq[a]));
            setFormat(record, names[k], "MPOS", "%d", medianInt(mpos[a]));
            setFormat(record, names[k], "MMQ", "%d", medianInt(mq[a]));
        }
    }
}
