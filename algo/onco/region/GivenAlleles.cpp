/*
 * Brings alleles of a given VCF into the assembled haplotypes and rewrites alleles to a common
 * site REF. collectGivenAlleles screens cached records against the reference and passes them to
 * addGivenRecord, which reduces them and files them by position. spliceGivenAlleles then reads
 * that map and builds a new haplotype for alleles not yet carried, with rebuildSplicedCigar
 * supplying the alignment. The map entries hold pointers, not copies, so the text and bases behind
 * them must outlive the map. For genotyping, rewrittenAlleleBytes gives the buffer size that later
 * rewriteToSiteRef calls fill.
 */
#include "algo/onco/region/GivenAlleles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/base/GivenRecords.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

namespace onco {

namespace {

constexpr size_t kMaxSpliceTargets = 5;

bool symbolic(std::string_view s) { return s.size() >= 3 && s.front() == '<' && s.back() == '>'; }

bool plainBases(std::string_view s)
{
    // strchr also finds the terminating zero of its set, so the test on c is what refuses a zero
    // byte.
    return std::all_of(s.begin(), s.end(), [](char c) { return std::strchr("ACGTNacgtn", c) != nullptr && c; });
}

bool takenByFilter(std::string_view filter, bool includeAll)
{
    return includeAll || filter == "." || filter == "PASS";
}

bool sameBases(const char* a, int32_t alen, const char* b, int32_t blen)
{
    // The zero-length case is settled first because an empty allele may have a null pointer, which
    // memcmp must not receive.
    return alen == blen && (alen == 0 || std::memcmp(a, b, size_t(alen)) == 0);
}

} // namespace

bool addGivenRecord(uint32_t pos, std::string_view filter, std::string_view refText, std::string_view altText,
                    uint32_t regionStart, uint32_t regionEnd, uint32_t windowEnd, bool includeAll,
                    GivenAlleleMap& map, bool cutToAnchor)
{
    if (pos < regionStart || pos >= regionEnd || refText.empty()) return false;
    if (!takenByFilter(filter, includeAll)) return false;
    VcfAllele ref{refText.data(), static_cast<int32_t>(refText.size())};
    // A symbolic REF has no bases of its own, so a single-base allele from symbolicAllele replaces
    // it.
    if (symbolic(refText)) ref = VcfAllele{symbolicAllele(refText.data(), ref.len), 1};

    std::vector<VcfAllele> alts;
    if (altText != ".") {
        size_t from = 0;
        for (;;) {
            const size_t comma = altText.find(',', from);
            const std::string_view a = altText.substr(from, comma == std::string_view::npos ? comma : comma - from);
            // Empty, symbolic (breakends too: they hold other letters) and "*" go.
            if (!a.empty() && !symbolic(a) && a != "*" && plainBases(a))
                alts.push_back(VcfAllele{a.data(), static_cast<int32_t>(a.size())});
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
    }
    if (alts.empty()) {
        // The sum is taken in 64 bits so that a position near the top of uint32_t cannot wrap
        // below windowEnd. The site entry made next has a one-base REF and a null ALT.
        if (uint64_t(pos) + 1 > windowEnd) return false;
        map[pos].push_back(GivenAllele{-1, ref.data, 1, nullptr, 0, 0});
        return true;
    }
    // Trimming comes before the window test, which therefore measures the shortened REF.
    trimSharedAlleleBases(ref, alts, pos);
    if (getVariantType(ref, alts) == 0 || uint64_t(pos) + uint64_t(ref.len) > windowEnd) return false;
    std::vector<GivenAllele>& entries = map[pos];
    for (const VcfAllele& a : alts) {
        GivenAllele e{-1, ref.data, ref.len, a.data, a.len, 0};
        if (cutToAnchor && e.refLen >= 2 && e.altLen >= 2 && e.refLen != e.altLen) {
            // Down to one anchor base in the shorter allele, when the
            // bases after the anchor agree.
            const int32_t cut = std::min(e.refLen, e.altLen) - 1;
            // REF ACTG with ALT AG has cut = 1; the last bases agree, leaving ACT and A. An allele
            // whose tail disagrees is dropped.
            if (std::memcmp(e.ref + e.refLen - cut, e.alt + e.altLen - cut, size_t(cut)) != 0) continue;
            e.refLen -= cut;
            e.altLen -= cut;
        }
        entries.push_back(e);
    }
    if (!entries.empty()) return true;
    // The lookup above created this key, so it is removed again; otherwise the position would
    // stand in the map with no alleles.
    map.erase(pos);
    return false;
}

void collectGivenAlleles(VCFCache& given, const GivenRegion& region, bool includeAll, GivenRecordCheck& check,
                         GivenAlleleMap& map, bool cutToAnchor)
{
    using E = VCFCache::Event;
    std::vector<const E*> events;
    given.getEvents(region.start, region.end, events);
    // An empty or reversed window gives length 0 instead of a wrapped unsigned difference.
    const size_t windowLen = region.windowEnd > region.windowStart ? region.windowEnd - region.windowStart : 0;
    for (const E* ev : events) {
        if (ev->pos == UINT32_MAX || !ev->has(E::kFilter)) continue;
        if (ev->pos < region.start || ev->pos >= region.end) continue; // another region's
        const std::string_view filter(ev->column(E::kFilter), ev->length(E::kFilter));
        // addGivenRecord repeats this test, but doing it here keeps filtered records from reaching
        // the REF check.
        if (!takenByFilter(filter, includeAll)) continue;
        std::string_view ref(ev->column(E::kRef), ev->length(E::kRef));
        if (!check.refAgrees(*ev, region.bases, region.windowStart, windowLen)) continue;
        // The reference's own bases, so that no REF it lacks is written.
        if (!symbolic(ref) && ev->pos >= region.windowStart && uint64_t(ev->pos) + ref.size() <= region.windowEnd)
            ref = std::string_view(region.bases + (ev->pos - region.windowStart), ref.size());
        if (addGivenRecord(ev->pos, filter, ref, std::string_view(ev->column(E::kAlt), ev->length(E::kAlt)),
                           region.start, region.end, region.windowEnd, includeAll, map, cutToAnchor))
            check.noteUsed();
    }
}

// Splits the operation that holds the anchor base at p. From 100M with p = 40, REF 1 and ALT 4
// give 41M 3I 59M, while REF 4 and ALT 1 give 41M 3D 56M. Equal lengths leave the CIGAR unchanged.
bool rebuildSplicedCigar(const Cigar& source, int32_t p, int32_t refLen, int32_t altLen, Cigar& out)
{
    out.clear();
    if (refLen == altLen) {
        out = source;
        return true;
    }
    int64_t y = 0; // haplotype offset where the operation starts
    bool spliced = false;
    for (uint32_t e : source) {
        const uint32_t k = Cigar::getOp(e);
        const int64_t len = Cigar::getLength(e);
        // Operations ending at or before p are copied, as is everything after the splice.
        // Insertions and deletions are copied wherever they lie; a deletion uses no haplotype
        // bases, so y stays.
        if (spliced || k == CigarOperator::I || k == CigarOperator::D || y + len <= p) {
            out.append(k, uint64_t(len));
            if (k != CigarOperator::D) y += len;
            continue;
        }
        // An insertion copied above covered p, so there is no aligned anchor base to split at.
        if (y > p) return false;
        if (altLen > refLen) {
            // At least one base must remain after the anchor: p = 99 in 100M fails, because the
            // insertion would end the operation.
            if (y + len <= int64_t(p) + 1) return false;
            out.append(k, uint64_t(p - y + 1));
            out.append(CigarOperator::I, uint64_t(altLen - refLen));
            out.append(k, uint64_t(y + len - p - 1));
        } else {
            const int64_t del = refLen - altLen;
            if (y + len <= int64_t(p) + 1 + del) return false;
            out.append(k, uint64_t(p - y + 1));
            out.append(CigarOperator::D, uint64_t(del));
            out.append(k, uint64_t(y + len - p - 1 - del));
        }
        y += len;
        spliced = true;
    }
    // Still false when p lies beyond the last operation.
    return spliced;
}

void spliceGivenAlleles(AssemblyResultSet& set, const Haplotype& ref, const GivenAlleleMap& given, int maxMnpDistance)
{
    // The cap limits only the haplotypes spliced into; the events below come from all of them, so
    // an allele carried by a later haplotype is still recognised.
    const size_t targets = std::min(set.haplotypes.size(), kMaxSpliceTargets);
    // Events of every non-reference haplotype, each haplotype's own range.
    std::vector<HaplotypeEvent> events;
    std::vector<std::pair<size_t, size_t>> ranges(set.haplotypes.size(), {0, 0});
    for (size_t h = 0; h < set.haplotypes.size(); ++h) {
        const Haplotype& hap = *set.haplotypes[h];
        ranges[h].first = events.size();
        if (!hap.isRef) hap.getEvents(ref, events, maxMnpDistance);
        ranges[h].second = events.size();
    }

    std::vector<std::unique_ptr<Haplotype>> candidates;
    std::vector<char> bases;
    for (const auto& [pos, entries] : given) {
        for (const GivenAllele& g : entries) {
            // A site entry without an ALT has nothing to splice.
            if (g.altLen == 0) continue;
            const bool present = std::any_of(events.begin(), events.end(), [&](const HaplotypeEvent& e) {
                if (uint32_t(e.loc.start) != pos) return false;
                switch (e.type) {
                case HaplotypeEvent::SNV:
                case HaplotypeEvent::INSERTION:
                    return sameBases(e.haplotype->bases + e.altOffset, e.altLength, g.alt, g.altLen);
                // A deletion is recognised by its reference span alone, since its start already
                // matched.
                case HaplotypeEvent::DELETION: return e.loc.end - e.loc.start == g.refLen;
                default: return true;
                }
            });
            if (present) continue;
            for (size_t h = 0; h < targets; ++h) {
                const Haplotype& hap = *set.haplotypes[h];
                const int64_t hs = hap.loc.start, he = hap.loc.end;
                if (hs > int64_t(pos) || int64_t(pos) + g.refLen > he) continue;
                // Starts as the distance on the reference and is then shifted by the haplotype's
                // earlier events to become an offset into its bases.
                int64_t offset = int64_t(pos) - hs;
                bool usable = true;
                for (size_t i = ranges[h].first; i < ranges[h].second && usable; ++i) {
                    const HaplotypeEvent& e = events[i];
                    // Stopping here relies on each haplotype's events being in order of start.
                    if (int64_t(e.loc.start) >= int64_t(pos) + g.refLen) break;
                    if (int64_t(e.loc.end) > int64_t(pos) ||
                        (int64_t(e.loc.end) == int64_t(pos) && g.refLen != g.altLen)) {
                        usable = false;
                    } else if (e.type == HaplotypeEvent::INSERTION) {
                        // The event's length includes its anchor base, so an insertion with four
                        // ALT bases shifts the offset by 3. A deletion spanning four reference
                        // bases shifts it back by 3.
                        offset += e.altLength - 1;
                    } else if (e.type == HaplotypeEvent::DELETION) {
                        offset -= e.loc.end - e.loc.start - 1;
                    }
                }
                if (!usable || offset < 0 || offset + g.refLen > int64_t(hap.length)) continue;
                Cigar cigar;
                if (!rebuildSplicedCigar(hap.cigar, int32_t(offset), g.refLen, g.altLen, cigar)) continue;
                bases.assign(hap.bases, hap.bases + offset);
                bases.insert(bases.end(), g.alt, g.alt + g.altLen);
                bases.insert(bases.end(), hap.bases + offset + g.refLen, hap.bases + hap.length);
                auto same = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) {
                    return sameBases(c->bases, int32_t(c->length), bases.data(), int32_t(bases.size()));
                });
                // Different sources can yield the same bases. The first result is kept, unless the
                // later one comes from the reference haplotype, which then replaces it along with
                // its CIGAR and location.
                if (same != candidates.end() && !hap.isRef) continue;
                auto made = std::make_unique<Haplotype>();
                // The haplotype needs its own buffer, because bases is reused for the next splice.
                char* owned = static_cast<char*>(std::malloc(bases.size() + 1));
                if (!owned) throw std::bad_alloc();
                std::memcpy(owned, bases.data(), bases.size());
                owned[bases.size()] = 0;
                made->bases = owned;
                made->ownsBases = true;
                made->length = bases.size();
                made->loc = hap.loc;
                made->cigar = std::move(cigar);
                if (same != candidates.end())
                    *same = std::move(made);
                else
                    candidates.push_back(std::move(made));
            }
        }
    }
    // Adding waits until all alleles are tried, so the set does not change while it is being
    // indexed and no new haplotype is itself spliced.
    for (const auto& c : candidates) set.add(c.get());
}

size_t rewrittenAlleleBytes(const GivenAlleleMap& events, uint32_t from, uint32_t to)
{
    size_t need = 0;
    for (auto it = events.lower_bound(from); it != events.end() && it->first < to; ++it) {
        // L is the longest REF at the position. With REF lengths 3 and 1, a substitution of the
        // shorter one needs 3 + 1 - 1 = 3 bytes.
        int32_t L = 0;
        for (const GivenAllele& e : it->second) L = std::max(L, e.refLen);
        for (const GivenAllele& e : it->second)
            if (e.altLen > 0 && (e.refLen < L || e.extension != 0)) need += size_t(L + e.altLen - e.refLen);
    }
    return need;
}

// Needs altLen of at least 1 and refLen no greater than L, as the copy lengths are unsigned. For
// ALT G of a one-base REF at site REF ACT, it writes GCT and returns 3.
int32_t rewriteToSiteRef(const GivenAllele& e, const char* eventRef, const char* siteRef, int32_t L, char* dst)
{
    dst[0] = e.extension != 0 && eventRef ? eventRef[0] : e.alt[0];
    std::memcpy(dst + 1, e.alt + 1, size_t(e.altLen - 1));
    std::memcpy(dst + e.altLen, siteRef + e.refLen, size_t(L - e.refLen));
    return L + e.altLen - e.refLen;
}

} // namespace onco
