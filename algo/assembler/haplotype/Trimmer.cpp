/*
 * Narrows an assembled region to the part around its variants and cuts the haplotypes to it. The
 * two region functions gather events, derive an active and an extended interval, may widen the
 * latter away from indels, and cut the haplotypes to the resulting window; they differ in how
 * padding is chosen, one amount for all events or one per event. Without events they return early
 * and leave their outputs untouched. The widening changes the extended interval in place, so it
 * has to run before that interval is handed out.
 */
#include "algo/assembler/haplotype/Trimmer.h"

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "base/FatalCheck.h"

#include <algorithm>
#include <set>

namespace {

bool overlaps(const HaplotypeEvent& e, const GenomeLoc& r) { return e.loc.start < r.end && e.loc.end > r.start; }

std::vector<HaplotypeEvent> collectEvents(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                          const std::vector<HaplotypeEvent>& extraEvents)
{
    std::vector<HaplotypeEvent> events(extraEvents);
    for (const Haplotype* h : haplotypes) h->getEvents(ref, events, 0);
    return events;
}

// Widening of the extended region so that no cut falls next to an indel,
// and of the haplotype region by the deletions a haplotype carries.
class RegionExtender {
public:
    // Marks run one base beyond each non-SNV event on either side: a deletion at [100, 104) marks
    // 99 to 104. The references are kept, so the arguments must outlive the object.
    RegionExtender(const TrimParameters& params, const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                   const std::vector<HaplotypeEvent>& events)
        : params_(params), ref_(ref), haplotypes_(haplotypes), refStart_(ref.loc.start), refEnd_(ref.loc.end)
    {
        if (!params.protectIndels) return;
        marks_.assign(size_t(refEnd_ - refStart_) + 1, 0);
        for (const HaplotypeEvent& e : events) {
            if (e.type == HaplotypeEvent::SNV) continue;
            for (int32_t p = std::max(refStart_, e.loc.start - 1); p < std::min(refEnd_, e.loc.end + 1); ++p)
                if (p >= refStart_) marks_[size_t(p - refStart_)] = 1;
        }
    }

    // x is moved off the marks in place, while the deletion widening goes only into the returned
    // window. It adds the largest deletion total of a single haplotype on both sides, so a
    // haplotype that loses those bases still has sequence around the variants.
    GenomeLoc extend(GenomeLoc& x) const
    {
        if (!params_.protectIndels && !params_.widenByDeletions) return x;
        moveOffMarks(x);
        GenomeLoc h = x;
        if (params_.widenByDeletions) {
            int64_t w = 0;
            std::vector<HaplotypeEvent> events;
            for (const Haplotype* hap : haplotypes_) {
                events.clear();
                hap->getEvents(ref_, events, 0);
                int64_t sum = 0;
                // Not clamped: a deletion outside h lowers the sum.
                for (const HaplotypeEvent& e : events)
                    if (e.type == HaplotypeEvent::DELETION)
                        sum += int64_t(std::min(e.loc.end, h.end)) - std::max(e.loc.start, h.start);
                // w starts at 0, so a negative sum never narrows the window.
                w = std::max(w, sum);
            }
            h.start = int32_t(std::max<int64_t>(h.start - w, refStart_));
            h.end = int32_t(std::min<int64_t>(h.end + w, refEnd_));
            moveOffMarks(h);
        }
        return h;
    }

private:
    bool marked(int32_t p) const
    {
        return !marks_.empty() && p >= refStart_ && p <= refEnd_ && marks_[size_t(p - refStart_)];
    }
    void moveOffMarks(GenomeLoc& r) const
    {
        // The end is exclusive, so both the base at it and the last base kept are tested. With 99
        // to 104 marked, start 102 goes to 98 and end 102 to 106.
        if (marks_.empty()) return;
        while (r.start > refStart_ && marked(r.start)) --r.start;
        while (r.end < refEnd_ && (marked(r.end) || marked(r.end - 1))) ++r.end;
    }

    const TrimParameters& params_;
    const Haplotype& ref_;
    const std::vector<Haplotype*>& haplotypes_;
    int32_t refStart_, refEnd_;
    std::vector<uint8_t> marks_; // positions [refStart, refEnd]
};

// Cuts the CIGAR to reference offsets [f, l); alnStart and alnEnd receive the
// haplotype bases that the cut keeps.
Cigar cutCigar(const Cigar& cigar, int32_t f, int32_t l, int32_t& alnStart, int32_t& alnEnd)
{
    Cigar out;
    auto add = [&](uint32_t op, int32_t len) { out.append(op, uint64_t(len)); }; // merges equal neighbours
    // pos counts reference offsets and g haplotype bases. Cutting 10M2I10M to [5, 15) takes 5M
    // from base 5, then 2I, then 5M, and alnEnd is 12 + 10 - 5 = 17; the 12 bases of [5, 17) match
    // 5M2I5M.
    int32_t pos = 0, g = 0;
    alnStart = alnEnd = -1;
    for (size_t i = 0; i < cigar.size(); ++i) {
        const uint32_t op = Cigar::getOp(cigar[i]);
        const int32_t len = int32_t(Cigar::getLength(cigar[i]));
        // An insertion exactly at l falls outside the cut, while a trailing clip there belongs to
        // it.
        if (pos > l || (pos == l && op != CigarOperator::S)) break;
        switch (op) {
        case CigarOperator::M:
        case CigarOperator::EQ:
        case CigarOperator::X:
        case CigarOperator::D: {
            const bool del = op == CigarOperator::D;
            const int32_t u = pos + len;
            if (u > f) {
                const int32_t v = std::max(f - pos, 0), w = std::max(u - l, 0);
                if (len - v - w > 0) add(op, len - v - w);
                // A deletion has no haplotype bases, so a cut inside one maps to g, the base after
                // it.
                if (alnStart == -1 && pos + v == f) alnStart = del ? g : g + v;
                if (u - w == l) alnEnd = del ? g : g + len - w;
            }
            pos = u;
            if (!del) g += len;
            break;
        }
        case CigarOperator::I:
            // Without a leading clip, an insertion right at f is kept although alnStart comes to
            // lie past it; trimHaplotypes drops such a cut for starting with I.
            if (pos >= f) add(op, len);
            g += len;
            break;
        case CigarOperator::S:
            if (i == 0) {
                // A leading clip lies before the first reference base, so only a cut from offset 0
                // keeps it.
                if (f == 0) {
                    add(op, len);
                    alnStart = 0;
                }
                g += len;
                break;
            }
            add(op, len);
            alnEnd = g + len;
            i = cigar.size(); // a trailing clip ends the walk
            break;
        default:
            PEL_CHECK_IN(false, "0", "trimCigar");
        }
    }
    PEL_CHECK_IN(alnStart >= 0 && alnEnd >= 0, "alnStart >= 0 && alnEnd >= 0", "trimCigar");
    return out;
}

void printTrimmed(FILE* out, const GenomeLoc& active, const GenomeLoc& extended, const GenomeLoc& h,
                  const Haplotype& ref, const std::vector<std::unique_ptr<Haplotype>>& trimmed)
{
    if (!out || trimmed.size() < 2) return;
    std::fprintf(out, "after trim :\nactive region %s\nextended active region %s\nhaplotype region %s\n",
                 active.toString().c_str(), extended.toString().c_str(), h.toString().c_str());
    for (const auto& t : trimmed)
        if (t->isRef) {
            std::fputs("refHaplotype : ", out);
            t->print(out, ref, false);
            std::fputc('\n', out);
        }
    for (size_t i = 0; i < trimmed.size(); ++i) {
        std::fprintf(out, "%d : ", int(i));
        trimmed[i]->print(out, ref, false);
        std::fputc('\n', out);
    }
}

} // namespace

void trimHaplotypes(const GenomeLoc& window, const std::vector<Haplotype*>& haplotypes,
                    std::vector<std::unique_ptr<Haplotype>>& trimmed)
{
    // The set holds plain pointers to objects in owned; moving a unique_ptr does not move its
    // object, so they stay valid as owned grows.
    std::set<Haplotype*, AssemblyResultSet::HaplotypeLess> kept;
    std::vector<std::unique_ptr<Haplotype>> owned;
    for (const Haplotype* h : haplotypes) {
        const int32_t hs = h->loc.start, he = h->loc.end;
        const int32_t ws = std::max(window.start, hs), we = std::min(window.end, he);
        if (ws >= we) continue;
        int32_t alnStart, alnEnd;
        Cigar cut = cutCigar(h->cigar, ws - hs, we - hs, alnStart, alnEnd);
        if (cut.empty()) continue;
        const uint32_t first = Cigar::getOp(cut.front()), last = Cigar::getOp(cut.back());
        // An indel at an edge of the cut would have no aligned base beside it to anchor it, so the
        // haplotype is left out.
        if (first == CigarOperator::I || first == CigarOperator::D || last == CigarOperator::I ||
            last == CigarOperator::D)
            continue;
        // A borrowed view lets the duplicate test run before any bases are copied. Of equal cuts
        // the first in the list survives, with its own isRef and score.
        Haplotype view;
        view.bases = h->bases + alnStart;
        view.length = uint64_t(alnEnd - alnStart);
        view.loc = GenomeLoc{ws, we, window.contigName};
        view.isRef = h->isRef;
        view.score = h->score;
        view.cigar = std::move(cut);
        if (kept.count(&view)) continue; // an earlier haplotype cut to the same bases
        owned.push_back(std::make_unique<Haplotype>(view));
        kept.insert(owned.back().get());
    }
    // Set order: shortest first, then by bases.
    std::vector<Haplotype*> order(kept.begin(), kept.end());
    // A moved-out entry holds null, so it cannot match a later pointer.
    for (Haplotype* h : order)
        for (auto& o : owned)
            if (o.get() == h) trimmed.push_back(std::move(o));
}

void trimAssemblyResult(const TrimParameters& params, const GenomeLoc& region, int extensionLimit,
                        const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                        const std::vector<HaplotypeEvent>& extraEvents, GenomeLoc& active, GenomeLoc& extended,
                        std::vector<std::unique_ptr<Haplotype>>& trimmed, FILE* debugFile)
{
    const std::vector<HaplotypeEvent> events = collectEvents(ref, haplotypes, extraEvents);
    if (events.empty()) return;
    const int32_t refStart = ref.loc.start, refEnd = ref.loc.end;

    GenomeLoc s = region;
    bool any = false, indel = false;
    for (const HaplotypeEvent& e : events) {
        if (!overlaps(e, region)) continue;
        s.start = any ? std::min(s.start, e.loc.start) : e.loc.start;
        s.end = any ? std::max(s.end, e.loc.end) : e.loc.end;
        any = true;
        indel = indel || e.type != HaplotypeEvent::SNV;
    }
    s.start = std::clamp(s.start, refStart, refEnd);
    s.end = std::clamp(s.end, refStart, refEnd);
    // One overlapping indel switches the whole span to the indel padding.
    const int32_t pad = indel ? params.indelPadding : params.snpPadding;
    const int32_t limitStart = std::max({region.start - params.maxExtension, 0, refStart});
    const int32_t limitEnd = std::min(region.end + params.maxExtension, refEnd);
    // The outer min keeps the padding from cutting into the span. With region start 1000,
    // maxExtension 25, s.start 960 and pad 20, the limit gives 975, but pStart stays 960.
    const int32_t pStart = std::min(s.start, std::max({s.start - pad, 0, refStart, limitStart}));
    const int32_t pEnd = std::max(s.end, std::min({s.end + pad, refEnd, limitEnd}));

    GenomeLoc a = params.variantSpanOnly ? s : GenomeLoc{pStart, pEnd, region.contigName};
    a = GenomeLoc{std::max(a.start, region.start), std::min(a.end, region.end), region.contigName};
    // The larger missing side is used for both sides. For a = [1000, 1200), pStart 980 and pEnd
    // 1230, k is 30 and x becomes [970, 1230); an extensionLimit of 25 makes it [975, 1225).
    const int32_t k = std::min(extensionLimit, std::max({0, pEnd - a.end, a.start - pStart}));
    GenomeLoc x{std::max(a.start - k, 0), a.end + k, region.contigName};
    x.start = std::clamp(x.start, refStart, refEnd);
    x.end = std::clamp(x.end, refStart, refEnd);

    const RegionExtender extender(params, ref, haplotypes, events);
    const GenomeLoc h = extender.extend(x);
    active = a;
    extended = x;
    trimHaplotypes(h, haplotypes, trimmed);
    printTrimmed(debugFile, active, extended, h, ref, trimmed);
}

int eventPadding(const TrimParameters& params, const HaplotypeEvent& e, const Haplotype& ref)
{
    const int32_t refStart = ref.loc.start, refEnd = ref.loc.end;
    const int32_t rl = e.loc.end - e.loc.start;
    const int32_t al = e.altLength;
    if (e.loc.start < refStart || e.loc.end > refEnd || rl < 1) return params.indelPadding;
    const char* refAllele = ref.bases + (e.loc.start - refStart);
    const char* altAllele = e.haplotype ? e.haplotype->bases + e.altOffset : refAllele;
    // q is the longer allele; its bases after the anchor, L of them, define the repeat unit.
    const char* q = al < rl ? refAllele : altAllele;
    const int32_t L = std::max(rl, al) - 1;
    if (L < 1) return params.indelPadding;
    // The unit is the shortest one that divides L and repeats throughout: CACA fails at 1, since C
    // differs from A, and passes at 2. Without a shorter one the whole L is the unit.
    int32_t u = L;
    for (int32_t c = 1; c <= L / 2; ++c) {
        if (L % c) continue;
        bool periodic = true;
        for (int32_t i = 0; i + c < L && periodic; ++i) periodic = q[1 + i] == q[1 + c + i];
        if (periodic) {
            u = c;
            break;
        }
    }
    const char* after = ref.bases + (e.loc.end - refStart);
    const int32_t F = refEnd - e.loc.end;
    // Bases of the allele after its anchor, then on into the reference while
    // they keep the unit's phase.
    auto run = [&](const char* allele, int32_t n) {
        int32_t r = 0;
        while (r < n && allele[1 + r] == q[1 + r % u]) ++r;
        // An allele that breaks the pattern itself must not be continued into the reference.
        if (r < n) return r;
        // After n allele bases the unit may be partly through, so the reference is compared from
        // there.
        const int32_t phase = n % u;
        for (int32_t j = 0; j < F && after[j] == q[1 + (phase + j) % u]; ++j) ++r;
        return r;
    };
    const int32_t refRun = run(refAllele, rl - 1);
    const int32_t altRun = run(altAllele, std::max(al - 1, 0));
    // Only whole units count. Inserting CA before CACACAT gives a reference run of 6 and an
    // alternative run of 8, so the result is 8 + repeatPadding. If either allele has no full unit,
    // the plain indel padding applies.
    const int32_t refTract = refRun - refRun % u, altTract = altRun - altRun % u;
    if (refTract > 0 && altTract > 0) return std::max(refTract, altTract) + params.repeatPadding;
    return params.indelPadding;
}

void computeTrimRegionVerbose(const TrimParameters& params, const GenomeLoc& region, const Haplotype& ref,
                              const std::vector<Haplotype*>& haplotypes,
                              const std::vector<HaplotypeEvent>& extraEvents, GenomeLoc& active,
                              GenomeLoc& extended, std::vector<std::unique_ptr<Haplotype>>& trimmed,
                              FILE* debugFile)
{
    const std::vector<HaplotypeEvent> events = collectEvents(ref, haplotypes, extraEvents);
    if (events.empty()) return;
    const int32_t refStart = ref.loc.start, refEnd = ref.loc.end;
    GenomeLoc span = region, padded = region;
    bool any = false;
    for (const HaplotypeEvent& e : events) {
        if (!overlaps(e, region)) continue;
        // Each event brings its own padding: an SNV at [1050, 1051) with 20 and an insertion at
        // [1100, 1101) with 28 give padded [1030, 1129).
        const int32_t q = e.type == HaplotypeEvent::SNV ? params.snpPadding : eventPadding(params, e, ref);
        if (!any) {
            span = GenomeLoc{e.loc.start, e.loc.end, region.contigName};
            padded = GenomeLoc{e.loc.start - q, e.loc.end + q, region.contigName};
            any = true;
            continue;
        }
        span.start = std::min(span.start, e.loc.start);
        span.end = std::max(span.end, e.loc.end);
        padded.start = std::min(padded.start, e.loc.start - q);
        padded.end = std::max(padded.end, e.loc.end + q);
    }
    const GenomeLoc a{std::max(span.start, region.start), std::min(span.end, region.end), region.contigName};
    // The active part stays within region, while x may reach beyond it by up to maxExtension
    // before the widening.
    GenomeLoc x{std::max({padded.start, std::max(region.start - params.maxExtension, 0), refStart}),
                std::min({padded.end, region.end + params.maxExtension, refEnd}), region.contigName};
    const RegionExtender extender(params, ref, haplotypes, events);
    const GenomeLoc h = extender.extend(x);
    active = a;
    extended = x;
    trimHaplotypes(h, haplotypes, trimmed);
    printTrimmed(debugFile, active, extended, h, ref, trimmed);
}
