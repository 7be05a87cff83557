// Depth and mapping-quality annotators: DP, UDP, MQ, RAW_MQ, QD and their
// allele-specific forms; MQ0.
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/annotator/CoreAnnotators.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/ReadSpan.h"
#include "algo/annotator/annotator_internal.h"
#include "readdata/reads/ReadClip.h"

using namespace annot;

// Fits the requested fields to the output mode before the header is written. GVCF output carries
// raw sums that can be merged later, final output the finished values. annotate tests the same
// names through hasInfo, so a request for AS_MQ in GVCF mode yields AS_RAW_MQ only once this has
// run.
void CoverageAnnotator::addHeader(VCFHeader& header)
{
    auto swapInfo = [this](const char* from, const char* to) {
        // A field that was not requested is not replaced either, so the swap never adds output
        // nobody asked for.
        if (!hasInfo(from)) return;
        removeInfo(from);
        infoNames.insert(to);
    };
    if (gvcf) {
        if (hasInfo("DP")) formatNames.insert("MIN_DP");
        swapInfo("MQ", "RAW_MQ");
        swapInfo("AS_MQ", "AS_RAW_MQ");
    } else {
        // In final output MIN_DP gives way to QD, unless QD was requested already, in which case
        // both names stay.
        if (hasFormat("MIN_DP") && !hasInfo("QD")) {
            removeFormat("MIN_DP");
            infoNames.insert("QD");
        }
        swapInfo("RAW_MQ", "MQ");
        swapInfo("AS_RAW_MQ", "AS_MQ");
    }
    // Comes last so that the base class works on the adjusted names.
    Annotator::addHeader(header);
}

namespace {

bool inSpan(const Read& read, int pos)
{
    // The bounds start at the widest range, so a limit that usableSpan leaves alone excludes
    // nothing. The end is exclusive.
    uint32_t start = 0, end = UINT32_MAX;
    usableSpan(read, start, end);
    return static_cast<uint32_t>(pos) >= start && static_cast<uint32_t>(pos) < end;
}

} // namespace

void CoverageAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const std::vector<std::string>& names = *ctx.sampleNames;
    const size_t nSamples = names.size();
    const std::vector<int> kept = keptAlleles(ctx);
    const size_t nKept = kept.size();
    const int nAlleles = static_cast<int>(ctx.alts->size()) + 1;

    // 1. Allele depths of the called samples.
    std::vector<int64_t> T, V;
    int64_t D = 0;
    // A depth of -1 marks a sample without a usable AD or a hom-ref one; readCount is the
    // substitute for called variant samples that have no AD.
    std::vector<int64_t> depth(nSamples, -1), readCount(nSamples, 0);
    for (size_t w = 0; w < nSamples; ++w) {
        if (!called(ctx, w)) continue;
        const std::vector<std::string>* ad = formatValues(record, names[w], "AD");
        if (!ad) continue;
        const std::vector<long> values = integers(*ad);
        if (values.empty()) continue;
        if (T.size() < values.size()) T.resize(values.size(), 0);
        int64_t sum = 0;
        for (size_t a = 0; a < values.size(); ++a) {
            T[a] += values[a];
            sum += values[a];
        }
        // Hom-ref samples add to the allele totals in T, which AS_MQ divides by, but not to the
        // depths behind QD.
        if (homRef(ctx.genotypes[w])) continue;
        depth[w] = sum;
        // At least two reads must support an alternate. AD 10,1 sets the sample's depth to 11 but
        // stays out of V and D; AD 10,2 goes into both.
        if (sum - values[0] >= 2) {
            if (V.size() < values.size()) V.resize(values.size(), 0);
            for (size_t a = 0; a < values.size(); ++a) V[a] += values[a];
            D += sum;
        }
    }

    // 2. AS_QD from the variant samples' depths.
    if (!gvcf && !V.empty() && hasInfo("AS_QD")) {
        const AFResult* af = ctx.afResult;
        for (size_t i = 1; i < nKept; ++i) {
            // Two index spaces meet here: V follows the kept alleles, as AD does, while the
            // per-allele result follows the original alternates.
            const int j = kept[i] - 1;
            const double q = af && af->log10PRefByAllele.size() >= 2 ? af->log10PRefByAllele[j]
                                                                      : (af ? af->log10PosteriorAC0 : NAN);
            // The depth is the alternate's reads plus the reference reads. With V = {20, 10} and q
            // = -30 the value is 300 / 30 = 10.00.
            const int64_t dv = (i < V.size() ? V[i] : 0) + V[0];
            setInfo(record, "AS_QD", "%.2f", dv > 0 ? -10 * q / static_cast<double>(dv) : 0.0);
        }
    }

    auto countRead = [&](const Read* read) {
        const int s = sampleIndexOf(read);
        if (s < 0 || !ctx.outputSampleOf || s >= static_cast<int>(ctx.outputSampleOf->size())) return;
        const int w = (*ctx.outputSampleOf)[s];
        if (w < 0 || static_cast<size_t>(w) >= nSamples || !called(ctx, w)) return;
        // Counts reads only where the AD depth is missing, so no sample contributes to QD twice.
        if (!homRef(ctx.genotypes[w]) && depth[w] < 0) ++readCount[w];
    };

    int64_t udp = 0, dp = 0, n = 0;
    int64_t S = 0;
    bool haveMQ = true; // MQ can be computed
    std::vector<int64_t> M(nKept, 0);
    if (ctx.reads) {
        // 3. Pileup list.
        for (const Read* read : *ctx.reads) {
            // Relies on the reads being sorted by start: the first one beyond the site ends the
            // scan.
            if (read->pos > ctx.pos) break;
            if (read->end <= ctx.pos) continue;
            ++udp;
            if (!inSpan(*read, ctx.pos)) continue;
            ++dp;
            // SAM uses 255 for an unavailable mapping quality; such a read counts as depth but not
            // in MQ.
            if (read->mapq != 255) {
                S += int64_t(read->mapq) * read->mapq;
                ++n;
            }
            countRead(read);
        }
        if (dp == 0) return;
    } else if (ctx.clips) {
        // 4. Read table.
        const size_t width = static_cast<size_t>(nAlleles);
        for (size_t c = 0; c < ctx.clips->size(); ++c) {
            const Read* read = (*ctx.clips)[c].read;
            const double* row = ctx.readAlleleLikelihoods + c * width;
            if (read->pos <= ctx.pos && ctx.pos < read->end) ++udp;
            if (rejectedRow(row[0])) continue;
            ++dp;
            if (read->mapq != 255) {
                const int64_t sq = int64_t(read->mapq) * read->mapq;
                S += sq;
                ++n;
                // A NaN row that was not rejected still counts for DP and MQ, but it names no
                // allele. Reads without a clear best allele are likewise kept out of M.
                if (!std::isnan(row[0])) {
                    double best, second;
                    const int k = bestOf(row, kept, best, second);
                    if (best - second > 0.2) M[k] += sq;
                }
            }
            countRead(read);
        }
    } else {
        // 5. Joint calling: the merged raw sums in the record.
        std::string text;
        const bool haveDP = infoText(record, "DP", text);
        const int64_t infoDP = haveDP ? std::strtoll(text.c_str(), nullptr, 10) : 0;
        const bool haveRaw = infoText(record, "RAW_MQ", text);
        // 64 bits: large cohorts pass 2^31.
        const int64_t raw = haveRaw ? static_cast<int64_t>(std::strtod(text.c_str(), nullptr)) : 0;
        // An MQ already in the record is left as it is, and without both DP and RAW_MQ there is
        // nothing to compute one from.
        if (record.info.count("MQ") || !haveDP || !haveRaw) {
            haveMQ = false;
        } else {
            n = infoDP;
            S = raw;
        }
        record.info.erase("RAW_MQ");
        if (hasInfo("AS_MQ") && infoText(record, "AS_RAW_MQ", text)) {
            ASSumRawData<double> sums("AS_RAW_MQ", 1);
            // The identity map keeps each value in its place, as the merged text already follows
            // the record's allele order.
            std::vector<int> identity(record.alts.size() + 1);
            for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<int>(i);
            sums.accumulate(identity, text.data(), text.size());
            const std::vector<double>& v = sums.values();
            for (size_t i = 0; i < nKept && i < v.size(); ++i) M[i] = std::llround(v[i]);
            record.info.erase("AS_RAW_MQ");
        }
        for (size_t w = 0; w < nSamples; ++w) {
            if (called(ctx, w)) {
                const std::vector<int>& g = ctx.genotypes[w];
                if (!homRef(g) && depth[w] < 0) {
                    if (const std::vector<std::string>* v = formatValues(record, names[w], "DP")) {
                        const std::vector<long> x = integers(*v);
                        if (!x.empty()) readCount[w] += x[0];
                    }
                } else if (homRef(g) && haveMQ) {
                    if (const std::vector<std::string>* v = formatValues(record, names[w], "MIN_DP")) {
                        const std::vector<long> x = integers(*v);
                        if (!x.empty()) n -= x[0];
                    }
                }
            }
            // Removed for uncalled samples too, and only after the value was read above.
            eraseFormat(record, names[w], "MIN_DP");
        }
    }

    // 6. Depths and mapping qualities.
    if (ctx.reads || ctx.clips) {
        setInfoInt(record, "UDP", static_cast<int>(udp));
        setInfoInt(record, "DP", static_cast<int>(dp));
    }
    if (gvcf) {
        // The sum of squares is written, not its root, because sums from several files can be
        // added. Two reads of quality 60 give 7200.00.
        if (ctx.reads || ctx.clips) setInfo(record, "RAW_MQ", "%.2f", static_cast<double>(S));
        if ((ctx.reads || ctx.clips) && hasInfo("AS_RAW_MQ")) {
            std::string text;
            char buf[64];
            for (size_t i = 0; i < nKept; ++i) {
                std::snprintf(buf, sizeof buf, "%s%.3f", i ? "|" : "", static_cast<double>(M[i]));
                text += buf;
            }
            setInfo(record, "AS_RAW_MQ", "%s", text.c_str());
        }
    } else {
        // n can reach 0 or below in joint calling when the hom-ref blocks'
        // MIN_DP add up to the site's DP; MQ is then 0, never NaN or inf.
        if (haveMQ) setInfoDouble(record, "MQ", n > 0 && S > 0 ? std::sqrt(double(S) / double(n)) : 0.0);
        if (!T.empty() && hasInfo("AS_MQ"))
            for (size_t i = 1; i < nKept; ++i) {
                const int64_t t = i < T.size() ? T[i] : 0;
                setInfoDouble(record, "AS_MQ", t > 0 ? std::sqrt(double(M[i]) / double(t)) : 0.0);
            }
    }

    // 7. QD.
    int64_t qdDepth = D;
    // Reached when no variant sample had two alternate reads. Each sample then gives its AD depth,
    // or its read count if it has none.
    if (qdDepth == 0)
        for (size_t w = 0; w < nSamples; ++w) qdDepth += depth[w] >= 0 ? depth[w] : readCount[w];
    if (qdDepth > 0 && ctx.variantType != 0) {
        double L = 1;
        if (ctx.variantType != kVarSnp && ctx.reads && ctx.clips) {
            double lenSum = 0, copies = 0;
            for (size_t i = 1; i < nKept; ++i) {
                const int j = kept[i];
                const VcfAllele& alt = (*ctx.alts)[j - 1];
                int len = std::abs(alt.len - ctx.ref.len);
                // With equal lengths the number of differing bases stands in for the length
                // change.
                if (len == 0)
                    for (int b = 0; b < alt.len; ++b) len += alt.data[b] != ctx.ref.data[b];
                int c = 0;
                for (size_t w = 0; w < nSamples; ++w)
                    if (called(ctx, w) && static_cast<size_t>(j) < ctx.genotypes[w].size()) c += ctx.genotypes[w][j];
                lenSum += double(len) * c;
                copies += c;
            }
            // Long changes lower QD: the mean length, weighted by called copies, is divided by 3
            // and never goes below 1. Lengths 9 and 3 with two copies each average 6, so L = 2,
            // and quality 600 at depth 30 gives 10.
            if (copies > 0) L = std::max(1.0, lenSum / copies / 3);
        }
        setInfoDouble(record, "QD", ctx.qual / (double(qdDepth) * L));
    }
}

void MQZeroAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    int64_t counted = 0, zero = 0;
    // For other variant types the pileup is passed over, and the read table is used if there is
    // one.
    if (ctx.reads && ctx.variantType <= 1) {
        for (const Read* read : *ctx.reads) {
            if (read->pos > ctx.pos) break;
            if (read->end <= ctx.pos || !inSpan(*read, ctx.pos)) continue;
            ++counted;
            zero += read->mapq == 0;
        }
    } else if (ctx.clips) {
        const size_t width = ctx.alts->size() + 1;
        for (size_t c = 0; c < ctx.clips->size(); ++c) {
            if (rejectedRow(ctx.readAlleleLikelihoods[c * width])) continue;
            ++counted;
            zero += (*ctx.clips)[c].read->mapq == 0;
        }
    }
    // MQ0 is written as 0 when reads were counted and none had quality 0; it is left out when no
    // read was counted.
    if (counted) setInfoInt(record, "MQ0", static_cast<int>(zero));
}
