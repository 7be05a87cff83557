// Rank-sum tests of ALT-supporting against REF-supporting reads: base
// quality, mapping quality, read position and clipping; the read-end
// distance and neighbouring base quality; the allele-specific forms and
// their raw histograms.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/CoreAnnotators.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/ReadSpan.h"
#include "algo/annotator/annotator_internal.h"
#include "base/RankSum.h"
#include "readdata/reads/ReadClip.h"

using namespace annot;

namespace {

// The values index kRawKeys, kASKeys and the hist array in annotate, so all of them must keep this
// order.
enum Property { kMQ = 0, kReadPos = 1, kBaseQ = 2 };
const char* const kRawKeys[3] = {"AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "AS_RAW_BaseQRankSum"};
const char* const kASKeys[3] = {"AS_MQRankSum", "AS_ReadPosRankSum", "AS_BaseQRankSum"};

// z of the ALT values against the REF values.
double rankSumZ(int continuity, std::vector<int>& alt, std::vector<int>& ref)
{
    // NAN stands for "no test possible"; annotate then leaves the plain key unwritten.
    if (alt.empty() || ref.empty()) return NAN;
    std::sort(alt.begin(), alt.end());
    std::sort(ref.begin(), ref.end());
    // One (ALT count, REF count) pair per distinct value, in ascending order, so that ties share a
    // group: ALT 30, 30, 37 against REF 30, 35 gives (2,1), (0,1), (1,0).
    std::vector<std::pair<int, int>> groups;
    size_t i = 0, j = 0;
    while (i < alt.size() || j < ref.size()) {
        // The smaller of the two list heads. The size checks come first, so neither list is read
        // past its end once it is used up.
        const int v = j == ref.size() || (i < alt.size() && alt[i] <= ref[j]) ? alt[i] : ref[j];
        int a = 0, r = 0;
        while (i < alt.size() && alt[i] == v) ++a, ++i;
        while (j < ref.size() && ref[j] == v) ++r, ++j;
        groups.emplace_back(a, r);
    }
    const double z = rankSumTest(&continuity, static_cast<int>(alt.size()), static_cast<int>(ref.size()), groups);
    // The exact test's quantile of a mid-p of 0.5 comes out a hair off 0;
    // it must print 0.000, not -0.000.
    return std::fabs(z) < 5e-4 ? 0.0 : z;
}

// Query offset of the site in a match or deletion segment of the read
// within its usable span (a deletion gives the read position at it); -1
// when the site is in neither.
int siteOffsetWithDeletions(const Read& read, uint32_t pos)
{
    uint32_t start = pos, end = pos + 1;
    usableSpan(read, start, end);
    // The one-base window comes back empty when the site is outside the alignment or in the part
    // that usableSpan cuts off.
    if (start >= end) return -1;
    CigarIter it;
    read.initCigarIter(it, start, end, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (read.nextCigarSeg(it)) {
        if (it.refPos <= pos) continue;
        // The first segment reaching past the site already starts behind it, so the site lies in a
        // kind of segment not asked for.
        if (pos < it.segRefStart) return -1;
        // A deletion has no read bases of its own, so each site inside it gets the same offset.
        if (it.kind == CIGAR_KIND_DEL) return it.segQueryStart;
        return it.segQueryStart + static_cast<int32_t>(pos - it.segRefStart);
    }
    return -1;
}

// The end distance pools REF and ALT reads, while the neighbouring qualities are summed for ALT
// reads only.
struct Lists {
    std::vector<int> baseQ[2], mq[2], readPos[2], clip[2]; // [0] REF, [1] ALT
    double endDistSum = 0;
    int endDistCount = 0;
    double nbqSum = 0;
    int nbqCount = 0;
};

// 0-based distance to the nearer read end: with L = 100, offset 10 gives 10 and offset 95 gives 4.
int readPosition(int o, int L) { return o < L / 2 ? o : L - o - 1; }

} // namespace

// Swaps each requested allele-specific key for the form this run writes: the raw histogram in GVCF
// mode, the finished z otherwise. The swap comes before the base call, which thus works on the
// final names.
void RankSumAnnotator::addHeader(VCFHeader& header)
{
    for (int p = 0; p < 3; ++p) {
        const char* from = gvcf ? kASKeys[p] : kRawKeys[p];
        const char* to = gvcf ? kRawKeys[p] : kASKeys[p];
        if (hasInfo(from)) {
            removeInfo(from);
            infoNames.insert(to);
        }
    }
    Annotator::addHeader(header);
}

// Fills the lists and histograms from one of three sources: clips with their allele likelihoods,
// plain reads, or, with neither, the raw histograms already in the record. The output steps at the
// end are shared, and a source that leaves a list empty simply yields no value for it.
void RankSumAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const bool noReads = !ctx.reads && !ctx.clips;
    if (ctx.variantType == 0) {
        if (noReads)
            for (const char* k : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                                  "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"})
                record.info.erase(k);
        return;
    }
    const std::vector<int> kept = keptAlleles(ctx);
    const int nAlleles = static_cast<int>(ctx.alts->size()) + 1;
    // Kept number of every original allele, -1 for dropped ones.
    std::vector<int> keptNumber(static_cast<size_t>(nAlleles), -1);
    // With three alleles of which 0 and 2 are kept, this gives 0, -1, 1.
    for (size_t k = 0; k < kept.size(); ++k) keptNumber[static_cast<size_t>(kept[k])] = static_cast<int>(k);

    // An entry stays null when neither form of its key was asked for; the later steps test for
    // that.
    std::unique_ptr<ASKVRawData> hist[3];
    for (int p = 0; p < 3; ++p)
        if (hasInfo(kASKeys[p]) || hasInfo(kRawKeys[p])) {
            hist[p] = std::make_unique<ASKVRawData>(kRawKeys[p]);
            // add() indexes the maps without a check, so they must be sized before the first read
            // is counted.
            hist[p]->setAlleles(kept.size());
        }

    Lists l;
    auto addNeighbours = [&](const char* quals, int o, int L, const ReadClip* clip) {
        // Up to eleven bases, the site's own included, cut off at the read ends: offset 2 in a
        // read of 100 covers 0 to 7.
        for (int k = std::max(0, o - 5); k <= std::min(L - 1, o + 5); ++k) {
            l.nbqSum += clip ? ReadClip::getQual(*clip, k) : static_cast<uint8_t>(quals[k]);
            ++l.nbqCount;
        }
    };

    if (ctx.clips) {
        const size_t width = static_cast<size_t>(nAlleles);
        for (size_t c = 0; c < ctx.clips->size(); ++c) {
            const ReadClip& clip = (*ctx.clips)[c];
            Read* read = clip.read;
            // The likelihoods are stored row by row, one row per clip and one column per original
            // allele, dropped ones included.
            const double* row = ctx.readAlleleLikelihoods + c * width;
            // In SAM, 255 means that the mapping quality is not available. A NAN in the first
            // column marks a row that cannot be used.
            if (read->mapq == 0 || read->mapq == 255 || std::isnan(row[0])) continue;
            int best = 0;
            double bestV = row[0], second = -INFINITY;
            for (int a = 1; a < nAlleles; ++a) {
                if (row[a] > bestV) {
                    second = std::max(second, bestV);
                    bestV = row[a];
                    best = a;
                } else {
                    second = std::max(second, row[a]);
                }
            }
            // The winner is sought among all original alleles, so a read that fits a dropped
            // allele best is left out and not handed to a kept one. Likelihoods -5.0 and -5.1 are
            // too close to decide; -5.0 and -6.0 count. The negated test also rejects a NAN
            // difference, as from two infinite values.
            if (keptNumber[static_cast<size_t>(best)] < 0 || !(bestV - second > 0.2)) continue;
            const int allele = keptNumber[static_cast<size_t>(best)];
            const int side = allele == 0 ? 0 : 1;
            const ReadClip* capped = clip.mate ? &clip : nullptr;
            const char* quals = read->getQuals();
            const int L = read->l_qseq;
            const int o = siteOffsetWithDeletions(*read, static_cast<uint32_t>(ctx.pos));
            // A read without an offset at the site still counts for mapping quality and clipping
            // below.
            if (o >= 0 && o < L) {
                const int q = capped ? ReadClip::getQual(clip, o) : static_cast<uint8_t>(quals[o]);
                const int r = readPosition(o, L);
                // Without stored qualities a read still contributes its position, but no base
                // quality and no neighbours.
                const bool known = read->hasQualities();
                if (known) l.baseQ[side].push_back(q);
                l.readPos[side].push_back(r);
                if (known && hist[kBaseQ]) hist[kBaseQ]->add(static_cast<size_t>(allele), q);
                if (hist[kReadPos]) hist[kReadPos]->add(static_cast<size_t>(allele), r);
                l.endDistSum += r;
                ++l.endDistCount;
                if (side && known) addNeighbours(quals, o, L, capped);
            }
            // Bases of the read outside the clip: 100 bases with a clip of 90 give 10.
            if (!ctx.reads) l.clip[side].push_back(L - clip.queryLength());
            l.mq[side].push_back(read->mapq);
            if (hist[kMQ]) hist[kMQ]->add(static_cast<size_t>(allele), read->mapq);
        }
    } else if (ctx.reads) {
        for (Read* read : *ctx.reads) {
            // Ending the loop here relies on the reads being sorted by start position.
            if (read->pos > ctx.pos) break;
            if (read->end <= ctx.pos || read->mapq == 0 || read->mapq == 255) continue;
            const int o = siteOffset(*read, static_cast<uint32_t>(ctx.pos));
            if (o < 0) continue;
            const char* quals = read->getQuals();
            const int q = static_cast<uint8_t>(quals[o] & read->qualityMask());
            if (q < 6) continue;
            const char b = read->getBases()[o];
            int side = -1;
            // Reads are assigned by a single base: the first of REF or a one-base ALT. All ALTs
            // share side 1, and this branch fills just the pooled lists, not the per-allele
            // histograms.
            if (b == ctx.ref.data[0]) {
                side = 0;
            } else {
                for (const VcfAllele& a : *ctx.alts)
                    if (a.len == 1 && a.data[0] == b) side = 1;
            }
            if (side < 0) continue;
            const int L = read->l_qseq;
            const int r = readPosition(o, L);
            l.baseQ[side].push_back(q);
            l.mq[side].push_back(read->mapq);
            l.readPos[side].push_back(r);
            l.endDistSum += r;
            ++l.endDistCount;
            if (side) addNeighbours(quals, o, L, nullptr);
        }
    } else {
        // Joint calling: merge the samples' histograms from the record.
        std::vector<int> identity(kept.size());
        for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<int>(i);
        std::string text;
        for (int p = 0; p < 3; ++p) {
            // When the record lacks the key, the histogram stays empty and holdsData() suppresses
            // the output below.
            if (!hist[p] || !infoText(record, kRawKeys[p], text)) continue;
            hist[p]->accumulate(identity, text.data(), text.size());
            // The raw text is dropped once merged, so that it does not stand beside the finished
            // value.
            record.info.erase(kRawKeys[p]);
        }
    }

    const struct {
        const char* key;
        std::vector<int>* lists;
    } plain[] = {{"BaseQRankSum", l.baseQ}, {"ClippingRankSum", l.clip}, {"MQRankSum", l.mq}, {"ReadPosRankSum", l.readPos}};
    for (const auto& p : plain) {
        if (!hasInfo(p.key)) continue;
        // In joint calling the lists are empty and z is NAN, so plain values already in the record
        // stay as they are.
        const double z = rankSumZ(continuity, p.lists[1], p.lists[0]);
        if (!std::isnan(z)) setInfo(record, p.key, "%.3f", z);
    }
    if (l.endDistCount > 0) setInfo(record, "ReadPosEndDist", "%.3f", l.endDistSum / l.endDistCount);
    if (l.nbqCount > 0) setInfo(record, "NBQ", "%.3f", l.nbqSum / l.nbqCount);

    std::string key, value;
    std::vector<int> ref, alt;
    for (int p = 0; p < 3; ++p) {
        if (!hist[p]) continue;
        if (gvcf) {
            if (hist[p]->output(key, value)) setInfo(record, kRawKeys[p], "%s", value.c_str());
        } else if (hist[p]->holdsData()) {
            for (size_t j = 1; j < kept.size(); ++j) {
                // The test works on single values, so the counts are unrolled: 30 with count 2
                // becomes 30, 30. Each kept ALT is tested against REF alone.
                hist[p]->expand(0, ref);
                hist[p]->expand(j, alt);
                setInfo(record, kASKeys[p], "%.3f", rankSumZ(continuity, alt, ref));
            }
        }
    }
}
