// Indels of the pileup caller: candidates from the reads' CIGARs, then one
// haplotype per allele spliced into the reference window, every read scored
// against a short segment of each with the pair-HMM, and the read
// likelihoods summed into genotype likelihoods.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "algo/annotator/ReadSpan.h"
#include "algo/vcall/genotyper/Genotyper.h"
#include "base/LogSpace.h"
#include "readdata/reads/Read.h"

namespace {

// Discovered entries hold only the inserted or deleted bases and are keyed
// by the base before the event.
constexpr int32_t kDiscoveredAnchor = INT32_MIN;

// Reads whose event share at a position stays below this are ignored there.
constexpr double kMinEventFraction = 0.25;
// Candidates need more than this many events at their position over all
// samples, and at least kMinSupport reads for the allele itself.
constexpr int kMinPositionEvents = 4;
constexpr int kMinSupport = 5;
// Positions this close to the contig start or the window end are too short
// of flanking sequence for the haplotypes.
constexpr uint32_t kEdge = 80;

// Reads are scored against the haplotypes within this many bases of the site.
constexpr uint32_t kFlank = 200;
// Read ends of this base quality or lower are trimmed before scoring.
constexpr int kClipQual = 20;

constexpr double kLog10Of2 = 0.3010299956639812;

struct IndelKey {
    std::string_view ref; // deleted reference bases
    std::string_view alt; // inserted read bases
    bool operator<(const IndelKey& o) const { return ref != o.ref ? ref < o.ref : alt < o.alt; }
};

using CandidateTable = std::map<uint32_t, std::map<IndelKey, int>>;

bool plainUpper(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return std::strchr("ACGNT", c) != nullptr && c != 0; });
}

// The usable span of a read from the shard start on.
void spanFrom(const Read& read, uint32_t start, uint32_t& spanStart, uint32_t& spanEnd)
{
    spanStart = start;
    spanEnd = UINT32_MAX;
    usableSpan(read, spanStart, spanEnd);
}

// Calls fn(m, iter) for each insertion or deletion of the read that begins
// at reference position m inside (spanStart, min(spanEnd, end)]: the event's
// anchor base m - 1 lies in the shard and in the read's usable span.
template <typename Fn>
void forEachEvent(const Read& read, uint32_t spanStart, uint32_t spanEnd, uint32_t end, Fn&& fn)
{
    CigarIter it;
    read.initCigarIter(it, spanStart, UINT32_MAX, CIGAR_KIND_INS | CIGAR_KIND_DEL);
    const uint32_t last = std::min(spanEnd, end);
    while (read.nextCigarSeg(it)) {
        const uint32_t m = it.segRefStart;
        if (m > last) break;
        if (m <= spanStart) continue;
        fn(m, it);
    }
}

double roundTenth(double v) { return std::round(v * -10.0) * -0.1; }

} // namespace

void Genotyper::Engine::findIndelCandidates(const std::vector<Read*>& list, uint32_t start, uint32_t end)
{
    indelAlleles.clear();
    if (end <= start) return;
    const size_t n = end - start;
    indelCounts.assign(n, IndelCounts{});
    readsOfColumn.resize(samples.size());
    for (std::vector<Read*>& r : readsOfColumn) r.clear();
    for (Read* read : list) {
        const int c = columnOf(read);
        if (c >= 0 && read->mapq >= param->minBaseQual) readsOfColumn[static_cast<size_t>(c)].push_back(read);
    }

    CandidateTable table;
    for (const std::vector<Read*>& sampleReads : readsOfColumn) {
        if (sampleReads.empty()) continue;
        for (Read* read : sampleReads) {
            uint32_t s, e;
            spanFrom(*read, start, s, e);
            for (uint32_t q = s; q < std::min(e, end); ++q) ++indelCounts[q - start].coverage;
            forEachEvent(*read, s, e, end, [&](uint32_t m, const CigarIter&) { ++indelCounts[m - 1 - start].events; });
        }
        for (Read* read : sampleReads) {
            uint32_t s, e;
            spanFrom(*read, start, s, e);
            const char* bases = nullptr;
            forEachEvent(*read, s, e, end, [&](uint32_t m, const CigarIter& it) {
                const uint32_t k = m - 1;
                IndelCounts& c = indelCounts[k - start];
                if (it.kind == CIGAR_KIND_DEL) {
                    ++c.deletions;
                } else {
                    ++c.insertions;
                }
                if (c.coverage * kMinEventFraction > c.events) return;
                if (it.kind == CIGAR_KIND_DEL) {
                    const uint32_t length = it.refPos - it.segRefStart;
                    if (m + length > windowEnd) return; // beyond the reference we hold
                    ++table[k][IndelKey{std::string_view(&refBases[m - windowStart], length), {}}];
                    return;
                }
                // An insertion right after a deletion is half of a replacement.
                if (it.kindBefore == CIGAR_KIND_DEL) return;
                const int32_t length = it.queryPos - it.segQueryStart;
                if (length <= 0) return;
                if (!bases) bases = read->getBases();
                const std::string_view inserted(bases + it.segQueryStart, static_cast<size_t>(length));
                std::map<IndelKey, int>& alleles = table[k];
                int support = 1;
                if (m == e) {
                    // The read may end inside the insertion: its bases are a
                    // prefix of the full one, which then takes the support.
                    for (auto a = alleles.begin(); a != alleles.end();) {
                        const std::string_view other = a->first.alt;
                        const size_t shorter = std::min(other.size(), inserted.size());
                        if (!a->first.ref.empty() || other.compare(0, shorter, inserted, 0, shorter) != 0) {
                            ++a;
                            continue;
                        }
                        if (other.size() >= inserted.size()) {
                            ++a->second;
                            support = 0;
                            ++a;
                            continue;
                        }
                        support += a->second;
                        alleles.erase(a);
                        break;
                    }
                }
                if (support >= 1) alleles[IndelKey{{}, inserted}] += support;
            });
        }
        for (IndelCounts& c : indelCounts) c.coverage = c.events = 0;
    }

    for (const auto& [k, alleles] : table) {
        const IndelCounts& c = indelCounts[k - start];
        if (c.insertions <= kMinPositionEvents && c.deletions <= kMinPositionEvents) continue;
        if (k < kEdge || static_cast<int64_t>(k) >= static_cast<int64_t>(windowEnd) - kEdge) continue;
        for (const auto& [key, support] : alleles) {
            if (support < kMinSupport || !plainUpper(key.ref) || !plainUpper(key.alt)) continue;
            indelAlleles[k].push_back(AlleleEntry{VcfAllele{key.ref.data(), static_cast<int32_t>(key.ref.size())},
                                                  VcfAllele{key.alt.data(), static_cast<int32_t>(key.alt.size())},
                                                  kDiscoveredAnchor});
        }
    }
    indelCounts.clear();
}

void Genotyper::Engine::callIndel(uint32_t p, uint32_t start, const std::vector<Read*>& list)
{
    const auto found = indelAlleles.find(p);
    if (found == indelAlleles.end() || found->second.empty()) return;
    const std::vector<AlleleEntry>& entries = found->second;
    const bool discovered = entries[0].anchor == kDiscoveredAnchor;
    const uint32_t ws = windowStart, we = windowEnd;

    // 1. One haplotype per entry: the event spliced in at p + a.
    int32_t D = 0;
    int32_t maxRefLen = 0;
    haplotypes.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        const AlleleEntry& e = entries[i];
        const uint32_t a = e.anchor == kDiscoveredAnchor ? 1 : 0;
        if (static_cast<int64_t>(p) + a + e.ref.len > we) return;
        const int32_t diff = e.alt.len - e.ref.len;
        if (std::abs(diff) > std::abs(D)) D = diff;
        maxRefLen = std::max(maxRefLen, e.ref.len);
        haplotypes.push_back(Haplotype{i, diff, 0, 0});
    }
    const int32_t absD = std::abs(D);

    // 2. Discovered haplotypes in sequence order. All share the reference
    // bases up to p + 1, so they compare from there on.
    auto baseAt = [&](const AlleleEntry& e, uint32_t a, uint64_t i) -> int {
        if (i < static_cast<uint64_t>(e.alt.len)) return static_cast<unsigned char>(e.alt.data[i]);
        const uint64_t r = p + a + static_cast<uint64_t>(e.ref.len) + (i - static_cast<uint64_t>(e.alt.len));
        return r < we ? static_cast<unsigned char>(refBases[r - ws]) : -1;
    };
    if (discovered)
        std::stable_sort(haplotypes.begin(), haplotypes.end(), [&](const Haplotype& x, const Haplotype& y) {
            const AlleleEntry &ex = entries[x.entry], &ey = entries[y.entry];
            for (uint64_t i = 0;; ++i) {
                const int bx = baseAt(ex, 1, i), by = baseAt(ey, 1, i);
                if (bx != by) return bx < by;
                if (bx < 0) return false;
            }
        });

    // Only [V, W) of the haplotypes is ever scored (plus the bases the VCF
    // alleles need), so only that much is built.
    const uint32_t V = std::max(ws, p >= kFlank ? p - kFlank : 0);
    const uint32_t W = std::min(we, p + kFlank + 1);
    const uint32_t tailEnd = static_cast<uint32_t>(std::min<int64_t>(we, int64_t(W) + maxRefLen + 1));
    hapBuffer.clear();
    for (Haplotype& h : haplotypes) {
        const AlleleEntry& e = entries[h.entry];
        const uint32_t at = p + (e.anchor == kDiscoveredAnchor ? 1 : 0);
        h.offset = hapBuffer.size();
        hapBuffer.insert(hapBuffer.end(), refBases.begin() + (V - ws), refBases.begin() + (at - ws));
        for (int32_t i = 0; i < e.alt.len; ++i)
            hapBuffer.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(e.alt.data[i]))));
        hapBuffer.insert(hapBuffer.end(), refBases.begin() + (at + static_cast<uint32_t>(e.ref.len) - ws),
                         refBases.begin() + (tailEnd - ws));
        h.length = static_cast<int32_t>(hapBuffer.size() - h.offset);
    }
    hapAlleles.clear();
    for (const Haplotype& h : haplotypes) hapAlleles.push_back(VcfAllele{hapBuffer.data() + h.offset, h.length});

    // 3. Read likelihoods against the segment of each haplotype the read
    // can reach.
    const size_t width = haplotypes.size() + 1;
    clips.clear();
    readLikelihoods.clear();
    hmmRead.resize(1);
    const auto* refLocal = reinterpret_cast<const uint8_t*>(refBases.data() + (V - ws));
    for (Read* read : list) {
        if (static_cast<uint32_t>(read->pos) > p) break; // the list is in start order
        if (!(static_cast<uint32_t>(read->pos) <= p && p < static_cast<uint32_t>(read->end))) continue;
        if (read->mapq < param->minBaseQual) continue;
        uint32_t s, e;
        spanFrom(*read, start, s, e);
        if (!(s <= p && p < e)) continue;
        ReadClip clip;
        clip.read = read;
        clip.qstart = 0;
        clip.qend = read->l_qseq;
        clip.rstart = s;
        clip.rend = e;
        const size_t row = clips.size();
        readLikelihoods.resize((row + 1) * width, 0.0);
        ReadClip cut;
        const bool scored = clipRead(read, V + 4, W - 3, p, D, kClipQual, cut);
        if (scored) clip = cut;
        clips.push_back(clip);
        if (!scored) continue; // uninformative: every haplotype explains it equally
        const int64_t L = clip.queryLength();
        const int64_t S = std::max<int64_t>(V, clip.rstart < 3 ? 0 : int64_t(clip.rstart) - 3);
        int64_t E = std::min<int64_t>(W, int64_t(clip.rend) + 3);
        if (E < S + L + 2) E = S + L;
        E = std::min<int64_t>(E, int64_t(W) - absD - 1);
        const int64_t Y = E - S - 1;
        if (Y <= 0) return; // no room for the read's segment: no call here
        const size_t from = static_cast<size_t>(S - V);
        segments.clear();
        segments.push_back(Allele{refLocal + from, static_cast<int>(Y), 1});
        for (const Haplotype& h : haplotypes)
            segments.push_back(
                Allele{reinterpret_cast<const uint8_t*>(hapBuffer.data() + h.offset) + from, static_cast<int>(Y), 0});
        hmmRead[0] = hmmReadOf(*read, clip.qstart, clip.qend, clip.rstart, clip.rend);
        computeLikelihoods(phmm, hmmRead, segments, readLikelihoods.data() + row * width, 0, 1, 0);
    }

    // 4. Genotype likelihoods of each sample from its reads' rows.
    const int ploidy = param->ploidy;
    const int nHaps = static_cast<int>(haplotypes.size());
    bool anyData = false;
    for (size_t c = 0; c < samples.size(); ++c) {
        std::vector<double>& gl = sampleLikelihoods[c].log10GLs;
        gl.clear();
        bool data = false;
        for (size_t r = 0; r < clips.size() && !data; ++r)
            data = columnOf(clips[r].read) == static_cast<int>(c) && !std::isnan(readLikelihoods[r * width]);
        if (!data) continue;
        anyData = true;
        gl.assign(static_cast<size_t>(genotypeCount(ploidy, nHaps + 1)), 0.0);
        for (size_t r = 0; r < clips.size(); ++r) {
            const double* l = readLikelihoods.data() + r * width;
            if (columnOf(clips[r].read) != static_cast<int>(c) || std::isnan(l[0])) continue;
            if (ploidy == 1) {
                for (int k = 0; k <= nHaps; ++k) gl[static_cast<size_t>(k)] += l[k];
            } else if (ploidy == 2) {
                size_t g = 0;
                for (int j = 0; j <= nHaps; ++j)
                    for (int i = 0; i <= j; ++i) gl[g++] += approximateLog10SumLog10(l[i], l[j]) - kLog10Of2;
            } else {
                const double log10P = log10Cached<double>(ploidy);
                siteGenotype.counts.assign(static_cast<size_t>(nHaps + 1), 0);
                siteGenotype.reset(ploidy);
                size_t g = 0;
                do {
                    double sum = -INFINITY;
                    for (int k = 0; k <= nHaps; ++k)
                        if (const int copies = siteGenotype.counts[static_cast<size_t>(k)]; copies > 0)
                            sum = approximateLog10SumLog10(sum, l[k] + log10Cached<double>(copies));
                    gl[g++] += sum - log10P;
                } while (siteGenotype.next());
            }
        }
        const double top = *std::max_element(gl.begin(), gl.end());
        for (double& v : gl) v = roundTenth(v - top);
    }

    // 5 and 6: the record, with the alleles in VCF form.
    double qual = NAN;
    int result = -1;
    if (anyData) {
        const VcfAllele refHap{refBases.data(), static_cast<int32_t>(refBases.size())};
        result = computeQual(refHap, hapAlleles, sampleLikelihoods, qual, emit_mode, call_conf, emit_conf,
                             genotype_model, false);
        if (result == 0) return;
    } else {
        if (!givenMode || emit_mode != kEmitAll || snpAlleles.count(p)) return;
        result = 1; // every allele, QUAL missing
    }
    // REF spans every written allele's replaced reference bases (at least
    // the anchor base); each ALT is its haplotype over the same span.
    int32_t span = 1;
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        if (result > 0 && hapAlleles[i].len == 0) continue;
        const AlleleEntry& e = entries[haplotypes[i].entry];
        span = std::max(span, (e.anchor == kDiscoveredAnchor ? 1 : 0) + e.ref.len);
    }
    alts.clear();
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        if (hapAlleles[i].len == 0) {
            alts.push_back(VcfAllele{hapAlleles[i].data, 0});
            continue;
        }
        alts.push_back(VcfAllele{hapBuffer.data() + haplotypes[i].offset + (p - V), span + haplotypes[i].diff});
    }
    emitVariant(static_cast<int>(p), VcfAllele{&refBases[p - ws], span}, alts, sampleLikelihoods, &list, qual,
                &clips, readLikelihoods.data());
}
