/*
 * Builds the truth for labelling candidates and sets the label bits. loadTruth fills both halves
 * of SvTruth by contig index: intervals pass through mergeRegions, and VCF records that truthSvOf
 * can interpret are collected and sorted. labelCandidates needs that result; it walks each
 * contig's truth in order and hands the position returned by findOverlappingCandidates to the next
 * search. The percentile printer and CRand share no state with this path.
 */
#include "algo/sv/longread/SvTruth.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <tuple>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/ref/IntervalList.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// Ends without a line feed, so callers write their own.
void printCounts(const char* title, const std::vector<size_t>& counts)
{
    std::fputs(title, stderr);
    for (size_t n : counts) std::fprintf(stderr, "%d\t", int(n));
}

// The value of key in an INFO text, or null.
const char* infoValue(const char* info, const char* key, std::string& out)
{
    // A key matches only at the start of a field and directly before '=', so END is not found
    // inside CIEND=5, and a flag without '=' counts as absent. "SVLEN=" yields an empty string
    // rather than null. The returned pointer belongs to out and lasts only until out changes.
    const size_t k = std::strlen(key);
    for (const char* p = info; p && *p;) {
        const char* semi = std::strchr(p, ';');
        const size_t n = semi ? size_t(semi - p) : std::strlen(p);
        if (n > k && std::strncmp(p, key, k) == 0 && p[k] == '=') {
            out.assign(p + k + 1, n - k - 1);
            return out.c_str();
        }
        p = semi ? semi + 1 : nullptr;
    }
    return nullptr;
}

} // namespace

// Sorts first, so callers may pass regions in any order. The strict comparison joins touching
// regions: [10,20) and [20,30) become [10,30). Taking the larger end keeps the outer one when a
// region is nested: [10,50) and [20,30) stay [10,50).
void mergeRegions(std::vector<TruthRegion>& regions)
{
    if (regions.empty()) return;
    std::sort(regions.begin(), regions.end(),
              [](const TruthRegion& a, const TruthRegion& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
    std::vector<TruthRegion> kept{regions[0]};
    for (size_t i = 1; i < regions.size(); ++i) {
        if (kept.back().end < regions[i].start)
            kept.push_back(regions[i]);
        else
            kept.back().end = std::max(kept.back().end, regions[i].end);
    }
    regions = std::move(kept);
}

// start and end are written before the length is known, so sv may be partly filled when this
// returns false and must then be discarded.
bool truthSvOf(const char* contig, uint32_t pos, uint32_t end, const char* ref, const char* alt, const char* info,
               const char* gt, TruthSv& sv)
{
    if (!gt || !*gt) {
        std::fprintf(stderr, "Can't get gt for sv at %s:%d\n", contig, int(pos));
        return false;
    }
    // Three characters means one-character alleles around a separator, which lets the second
    // allele be read at offset 2 below.
    if (std::strlen(gt) != 3) {
        std::fprintf(stderr, "Invalid gt for sv at %s:%d\n", contig, int(pos));
        return false;
    }
    // Only the first ALT allele is used; the genotype may still refer to others.
    const std::string_view first(alt, std::strcspn(alt, ","));
    const int32_t refLen = int32_t(std::strlen(ref));
    sv.start = pos;
    sv.end = pos + uint32_t(refLen);
    if (!first.empty() && first[0] == '<') {
        // A symbolic allele: the length from SVLEN (its sign from the
        // allele, as writers differ), a deletion's from END.
        std::string text;
        long long n = 0;
        // Four characters are enough to cover subtypes too, such as <DEL:ME>.
        const std::string_view kind = first.substr(0, 4);
        const char* v = infoValue(info, "SVLEN", text);
        // The lower bound is one above INT32_MIN so that the value still fits in 32 bits after its
        // sign is flipped. Other kinds than DEL, INS and DUP keep the sign as written.
        if (v && parseIntStrict(std::string(v, std::strcspn(v, ",")).c_str(), INT32_MIN + 1LL, INT32_MAX, n)) {
            if (kind == "<DEL")
                n = -std::llabs(n);
            else if (kind == "<INS" || kind == "<DUP")
                n = std::llabs(n);
            sv.svlen = int32_t(n);
        } else if (kind == "<DEL" && infoValue(info, "END", text) && end > pos + 1) {
            // pos is the 0-based base before the deletion: pos 999 with end 1300 gives -300. The
            // test end > pos + 1 keeps the unsigned subtraction from wrapping or giving zero.
            sv.svlen = -int32_t(end - pos - 1);
        } else {
            std::fprintf(stderr, "Can't get svlen for sv at %s:%d\n", contig, int(pos));
            return false;
        }
        sv.end = end;
    } else if (first.empty() || first == "." || first.find_first_of("[]") != std::string_view::npos) {
        // No spelled-out allele (a breakend or a missing ALT) has a length.
        std::fprintf(stderr, "Can't get svlen for sv at %s:%d\n", contig, int(pos));
        return false;
    } else {
        sv.svlen = int32_t(first.size()) - refLen;
    }
    // atoi stops at the separator and turns "." into 0, so "./." is stored as 0 and 0.
    sv.allele0 = std::atoi(gt);
    sv.allele1 = std::atoi(gt + 2);
    return true;
}

// Replaces whatever truth held. An unreadable region file throws, while a single unusable record
// only costs that record. The values in byName must be valid indices into contigs.
void loadTruth(const std::vector<Contig>& contigs, const std::map<std::string, int>& byName, int debug,
               const std::string& regionPath, const std::string& vcfPath, SvTruth& truth)
{
    truth.regions.assign(contigs.size(), {});
    truth.svs.assign(contigs.size(), {});
    IntervalList list;
    if (!list.load(regionPath.c_str()))
        throw RuntimeError("DiveZadaRE: Failed to load the truth region file " + regionPath);
    LocusMap map;
    list.toMap(map);
    for (const auto& [name, loci] : map) {
        auto it = byName.find(name);
        if (it == byName.end()) {
            std::fprintf(stderr, "Unknown contig %s in bed file %s\n", name.c_str(), regionPath.c_str());
            continue;
        }
        for (const Locus& l : loci) truth.regions[size_t(it->second)].push_back({l.start, l.end});
    }
    std::vector<size_t> counts(contigs.size());
    auto regionCounts = [&] {
        for (size_t c = 0; c < contigs.size(); ++c) counts[c] = truth.regions[c].size();
        return counts;
    };
    if (debug > 0) {
        printCounts("load bed, org regions numbers\n", regionCounts());
        std::fputc('\n', stderr);
    }
    // Must come before labelling, which relies on ordered, disjoint regions to move its hint
    // forward.
    for (auto& r : truth.regions) mergeRegions(r);
    if (debug > 0) {
        printCounts("After merge, regions numbers\n", regionCounts());
        std::fputc('\n', stderr);
    }

    VCFCache vcf(vcfPath);
    std::vector<const VCFCache::Event*> events;
    for (size_t c = 0; c < contigs.size(); ++c) {
        vcf.setContig(contigs[c].name, contigs[c].length);
        vcf.load(0, contigs[c].length);
        events.clear();
        vcf.getEvents(0, contigs[c].length, events);
        for (const VCFCache::Event* e : events) {
            // A record with no FILTER column is dropped, while "." is accepted like PASS.
            if (!e->has(VCFCache::Event::kFilter)) continue;
            const char* filter = e->column(VCFCache::Event::kFilter);
            if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
            std::string gt;
            bool haveGt = false;
            if (e->has(VCFCache::Event::kSamples)) {
                for (EventFieldIterator it(e, 0); it.index >= 0; it.next()) {
                    if (it.keyLen == 2 && std::strncmp(it.key, "GT", 2) == 0) {
                        if (it.value) gt.assign(it.value, size_t(it.valueLen));
                        haveGt = true;
                        break;
                    }
                }
            }
            const char* info = e->has(VCFCache::Event::kInfo) ? e->column(VCFCache::Event::kInfo) : "";
            TruthSv sv;
            if (truthSvOf(contigs[c].name, e->pos, e->end, e->column(VCFCache::Event::kRef),
                          e->column(VCFCache::Event::kAlt), info, haveGt ? gt.c_str() : nullptr, sv))
                truth.svs[c].push_back(sv);
        }
        // Start comes first in the order so that successive searches in labelCandidates begin
        // close to where the last one ended.
        std::stable_sort(truth.svs[c].begin(), truth.svs[c].end(), [](const TruthSv& a, const TruthSv& b) {
            return std::tie(a.start, a.svlen, a.allele0, a.allele1) < std::tie(b.start, b.svlen, b.allele0, b.allele1);
        });
    }
    if (debug > 0) {
        size_t total = 0;
        for (size_t c = 0; c < contigs.size(); ++c) total += counts[c] = truth.svs[c].size();
        printCounts("After loading, sv numbers:\n", counts);
        std::fprintf(stderr, "\nTotal %d\n", int(total));
    }
}

// Overlap is half-open: a record counts when pos1 > low and pos0 < high.
size_t findOverlappingCandidates(const std::vector<LabelledCandidate>& list, size_t hint, uint32_t low, uint32_t high,
                                 bool onlyIncluded, std::vector<size_t>& out)
{
    out.clear();
    const size_t count = list.size();
    if (count == 0) return 0;
    // The hint is just a starting place: it is clamped to the list, then moved back past records
    // ending at or after low and forward past those ending at or before it. A returned count is
    // therefore a valid hint.
    size_t i = std::min(hint, count - 1);
    while (i > 0 && list[i].c.pos1 >= low) --i;
    while (i < count && list[i].c.pos1 <= low) ++i;
    if (i == count) return count;
    while (list[i].c.pos0 < high) {
        if (!onlyIncluded || list[i].c.filter == 0) out.push_back(i);
        if (i + 1 == count) return count;
        ++i;
    }
    return i + 1;
}

// Expects ascending values. The index p * n / 100 is capped at the last element: with 50 values,
// 50% reads index 25 and 100% reads index 49 instead of 50. Empty input prints only the line feed.
void printPercentiles(const std::vector<int32_t>& sorted)
{
    static const int kPercents[] = {0, 1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 96, 97, 98, 99, 100};
    const size_t n = sorted.size();
    if (n > 0)
        for (int p : kPercents)
            std::fprintf(stderr, "%d%%:%d\t", p, sorted[std::min(size_t(p) * n / 100, n - 1)]);
    std::fputc('\n', stderr);
}

// The comparison is strict: for t = -100, d = -81 matches but d = -80 does not, and t = 0 matches
// nothing.
bool sizeMatches(int64_t d, int64_t t)
{
    return 0.2 * double(std::llabs(t)) > double(std::llabs(d - t));
}

// Bits are only ever added, so a candidate near several truth SVs keeps its size bit if one of
// them agrees.
LabelCounts labelCandidates(std::vector<std::vector<LabelledCandidate>>& lists, const SvTruth& truth,
                            int32_t truthWindow, int32_t maxSvSize, const std::vector<Contig>& contigs)
{
    std::vector<size_t> found;
    for (size_t c = 0; c < lists.size() && c < truth.regions.size(); ++c) {
        size_t hint = 0;
        for (const TruthRegion& r : truth.regions[c]) {
            hint = findOverlappingCandidates(lists[c], hint, r.start, r.end, true, found);
            std::fprintf(stderr, "Fetch %d:%d-%d. get %d : \n", int(c), int(r.start), int(r.end), int(found.size()));
            for (size_t i : found) {
                lists[c][i].flags |= 1;
                printCandidate(lists[c][i].c, stderr, contigs);
                std::fputc('\n', stderr);
            }
        }
    }
    for (size_t c = 0; c < lists.size() && c < truth.svs.size(); ++c) {
        size_t hint = 0;
        for (const TruthSv& t : truth.svs[c]) {
            const uint32_t w = uint32_t(std::max(truthWindow, 0));
            // Both window edges are clamped, since unsigned arithmetic would otherwise wrap near
            // position 0 or the maximum.
            const uint32_t low = t.start > w ? t.start - w : 0;
            const uint32_t high = t.end > UINT32_MAX - w ? UINT32_MAX : t.end + w;
            hint = findOverlappingCandidates(lists[c], hint, low, high, true, found);
            for (size_t i : found) {
                LabelledCandidate& l = lists[c][i];
                if (!l.c.split || l.c.contig0 != l.c.contig1 || l.c.neg0 == l.c.neg1) continue;
                const int64_t span = int32_t(l.c.pos1 - l.c.pos0);
                // Negative for lost sequence: pos0 1000, pos1 1300 and len 10 give span 300 and d
                // = -290, which matches a truth length of -300 (difference 10, limit 60). The span
                // limit below applies only when d is not positive.
                const int64_t d = int64_t(l.c.len) - span;
                if (d > 0 || span < maxSvSize) {
                    l.flags |= 2;
                    if (sizeMatches(d, t.svlen)) l.flags |= 4;
                }
            }
        }
    }
    LabelCounts n;
    for (const auto& list : lists)
        for (const LabelledCandidate& l : list) {
            n.range += (l.flags & 1) != 0;
            n.nearby += (l.flags & 2) != 0;
            n.match += (l.flags & 4) != 0;
        }
    return n;
}

CRand::CRand()
{
    // glibc's additive generator (degree 31, separation 3) seeded with 1.
    int32_t s[34];
    s[0] = 1;
    for (int i = 1; i < 31; ++i) {
        const int64_t v = (16807LL * s[i - 1]) % 2147483647LL;
        s[i] = int32_t(v < 0 ? v + 2147483647LL : v);
    }
    for (int i = 31; i < 34; ++i) s[i] = s[i - 31];
    for (int i = 0; i < 34; ++i) r_[i] = uint32_t(s[i]);
    i_ = 34;
    // The generator discards its first 310 outputs before use, so the count must stay exact for
    // the sequence to equal rand().
    for (int k = 34; k < 344; ++k) next();
}

// Each state word is the sum, modulo 2^32, of those 31 and 3 steps back; a ring of 34 still holds
// both. Dropping the lowest bit gives results from 0 to INT32_MAX.
int32_t CRand::next()
{
    const uint32_t v = r_[(i_ - 31) % 34] + r_[(i_ - 3) % 34];
    r_[i_ % 34] = v;
    ++i_;
    // The index falls back to 34, not 0, so that i_ - 31 never goes below zero.
    if (i_ >= 34 * 1000) i_ -= 34 * 999; // keeps the ring index small; the same residues
    return int32_t(v >> 1);
}
