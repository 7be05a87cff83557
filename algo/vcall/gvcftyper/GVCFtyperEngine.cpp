/*
 * Joins the records that several GVCF inputs have at or across one position into one output
 * variant. mergeRecords drives it: the ALTs are merged, trimmed to a limit, mapped back to each
 * input, the sample values are reordered, then the site is genotyped and written. Each step reads
 * what the one before left in the ALTs' index field or in alleleMaps, so the order is fixed. After
 * merging, a positive index is a 1-based merged ALT, 0 is <NON_REF>, -1 a spanning deletion and -2
 * an allele without a counterpart. activeDeletions carries over from one position to the next.
 */
#include "algo/vcall/gvcftyper/GVCFtyperEngine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/RawData.h"
#include "base/Error.h"
#include "base/FatalCheck.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

using AlleleRef = GVCFtyperBase::AlleleRef;
using InputState = GVCFtyperBase::InputState;
using Event = VCFCache::Event;

// Symbolic alleles are held as a single code byte, so testing the length and that byte is enough.
bool isNonRef(const AlleleRef& a) { return a.len == 1 && a.bases[0] == kNonRefCode; }
bool isSpanDel(const AlleleRef& a) { return a.len == 1 && a.bases[0] == '*'; }
bool isSpanDel(const VcfAllele& a) { return a.len == 1 && a.data[0] == '*'; }
// The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative and
// pass as a code below 32.
bool isSymbolic(const VcfAllele& a) { return a.len == 1 && static_cast<unsigned char>(a.data[0]) < 32; }
bool isBreakend(const char* b, int32_t len) { return len > 0 && (b[0] == '.' || b[len - 1] == '.'); }
bool isBreakend(const AlleleRef& a) { return isBreakend(a.bases, a.len); }
bool sameAllele(const char* a, int32_t alen, const char* b, int32_t blen)
{
    // The lengths are compared first, so memcmp cannot run past the shorter allele.
    return alen == blen && std::memcmp(a, b, static_cast<size_t>(alen)) == 0;
}

// A key names a field when it spells the field name's beginning; inputs
// written by our callers use the full names.
bool keyIs(const char* key, size_t keyLen, const char* name)
{
    const size_t n = std::strlen(name);
    // The key may be shorter than the name but not longer: "MIN" matches "MIN_DP", while "DPX"
    // does not match "DP". An empty key matches nothing.
    return keyLen > 0 && keyLen <= n && std::memcmp(key, name, keyLen) == 0;
}

bool isMissing(std::string_view v) { return v.empty() || v == "."; }

// C(ploidy + alts, ploidy), saturating: the number of genotype values a
// record with alts ALTs must give a sample of that ploidy.
int64_t valuesExpected(int ploidy, int alts)
{
    // Each step leaves a whole binomial coefficient, so the division is exact. Diploid with 2
    // ALTs: 1 * 3 / 1 = 3, then 3 * 4 / 2 = 6 genotypes.
    double c = 1;
    for (int k = 1; k <= ploidy; ++k) {
        c = c * (alts + k) / k;
        // Saturating keeps the cast below in range; a list of values read from a record cannot
        // have this length, so the comparison simply fails.
        if (c > 1e12) return INT64_MAX;
    }
    return static_cast<int64_t>(std::llround(c));
}

// Canonical index of the genotype with every copy on allele j.
int64_t homIndex(int j, int ploidy) { return valuesExpected(ploidy, j) - 1; }

// Comma-separated integers; false on an item that is not one.
bool parseInts(std::string_view text, std::vector<int32_t>& out)
{
    // Items converted before a bad one stay in out, so callers must not use it after a false
    // return.
    out.clear();
    size_t at = 0;
    while (true) {
        size_t comma = text.find(',', at);
        std::string_view item = text.substr(at, comma == std::string_view::npos ? text.size() - at : comma - at);
        // Eleven characters hold the longest 32-bit value, "-2147483648", and leave room in buf
        // for the terminator. An empty text or a doubled comma gives an empty item and fails here.
        if (item.empty() || item.size() > 11) return false;
        // strtol needs a terminated string and a string_view has no terminator, hence the copy.
        char buf[16];
        std::memcpy(buf, item.data(), item.size());
        buf[item.size()] = 0;
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(buf, &end, 10);
        // errno catches overflow where long has 32 bits, the comparisons where it has 64. A
        // character left over after the number fails the item as well.
        if (*end != 0 || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
        out.push_back(static_cast<int32_t>(v));
        if (comma == std::string_view::npos) return true;
        at = comma + 1;
    }
}

bool parseDoubles(std::string_view text, std::vector<double>& out)
{
    out.clear();
    size_t at = 0;
    while (true) {
        size_t comma = text.find(',', at);
        std::string_view item = text.substr(at, comma == std::string_view::npos ? text.size() - at : comma - at);
        // 63 characters plus the terminator fill buf exactly.
        if (item.empty() || item.size() > 63) return false;
        char buf[64];
        std::memcpy(buf, item.data(), item.size());
        buf[item.size()] = 0;
        char* end = nullptr;
        const double v = std::strtod(buf, &end);
        // strtod also accepts "nan" and "inf", which would spoil the sums and maxima taken over
        // these values.
        if (*end != 0 || !std::isfinite(v)) return false;
        out.push_back(v);
        if (comma == std::string_view::npos) return true;
        at = comma + 1;
    }
}

bool parseInt(std::string_view text, int32_t& v)
{
    std::vector<int32_t> one;
    // A list is refused before parsing, so one[0] is the whole text and v keeps its old value on
    // failure.
    if (text.find(',') != std::string_view::npos || !parseInts(text, one)) return false;
    v = one[0];
    return true;
}


// The INFO value item k (comma-separated) of key in the record; empty when
// missing.
std::string_view infoItem(const Event* e, const char* key, int k)
{
    if (!e->has(Event::kInfo)) return {};
    for (EventFieldIterator it(e, -1); it.index >= 0; it.next()) {
        // The key must match in full here, unlike keyIs, which accepts a shortened one.
        if (static_cast<size_t>(it.keyLen) != std::strlen(key) ||
            std::memcmp(it.key, key, static_cast<size_t>(it.keyLen)) != 0)
            continue;
        if (!it.value) return {};
        std::string_view v(it.value, static_cast<size_t>(it.valueLen));
        // Drops k leading items. With k = 1, "a,b,c" becomes "b,c", and the return below cuts it
        // to "b". Too few items give an empty result.
        for (int i = 0; i < k; ++i) {
            const size_t comma = v.find(',');
            if (comma == std::string_view::npos) return {};
            v.remove_prefix(comma + 1);
        }
        return v.substr(0, v.find(','));
    }
    return {};
}

// Number of trailing bases a and b share, comparing at most limit.
int sharedSuffix(const char* a, int alen, const char* b, int blen, int limit)
{
    // s counts matches from the right. For ATTG and AG with limit 1 the G matches and the limit
    // stops the scan, which leaves the first base of the shorter allele out.
    int s = 0;
    while (s < limit && s < alen && s < blen && a[alen - 1 - s] == b[blen - 1 - s]) ++s;
    return s;
}

// The i-th tab-separated sample column of the samples text, walked in
// order by the caller.
struct SampleCursor {
    const char* p;
    const char* end; // of the sample columns
    explicit SampleCursor(const Event* e)
        : p(e->has(Event::kSamples) ? e->column(Event::kSamples) : nullptr),
          end(p ? p + e->length(Event::kSamples) : nullptr)
    {
    }
    // The next column, or false when none is left.
    bool next(std::string_view& col)
    {
        // A null p means either that the record has no sample columns or that the last one was
        // already handed out.
        if (!p) return false;
        const auto* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)));
        col = std::string_view(p, static_cast<size_t>((tab ? tab : end) - p));
        // An empty column after a final tab is still returned, because p is then equal to end and
        // not null.
        p = tab ? tab + 1 : nullptr;
        return true;
    }
};

// The first eight values index kKeyNames and must stay in its order. kOther doubles as the number
// of known names, and kKeyKinds sizes the arrays that are indexed by kind.
enum FormatKey { kPL, kAD, kMinDP, kDP, kGT, kSAC, kGQ, kML, kOther, kKeyKinds };
const char* const kKeyNames[] = {"PL", "AD", "MIN_DP", "DP", "GT", "SAC", "GQ", "ML"};

FormatKey formatKey(std::string_view key)
{
    // The first name that fits wins, so the table order settles shortened keys: "M" gives MIN_DP
    // before ML, and "G" gives GT before GQ.
    for (int k = 0; k < kOther; ++k)
        if (keyIs(key.data(), key.size(), kKeyNames[k])) return static_cast<FormatKey>(k);
    return kOther;
}

} // namespace

// ---- per-position state ----

void GVCFtyperBase::SampleData::reset()
{
    // -1 marks a depth or quality that no input supplied; the empty vectors play the same part for
    // the other values. Clearing them keeps their memory for the next position.
    dp = -1;
    gq = -1;
    gtCounts.clear();
    ad.clear();
    sac.clear();
    fields.clear();
}

void GVCFtyperBase::InputState::set(const VCFCache::Event* event)
{
    // A record that reaches over several positions is set again at each of them. Its alleles are
    // already split, so just the indices of the last merge are wiped.
    if (event && event == record) {
        for (AlleleRef& a : alts) a.index = 0;
        return;
    }
    alts.clear();
    record = event;
    ref = nullptr;
    reflen = 0;
    if (!event || !event->has(Event::kRef)) return;
    ref = event->column(Event::kRef);
    // Without an ALT column the REF length comes from the column itself and the ALT list stays
    // empty.
    if (!event->has(Event::kAlt)) {
        reflen = static_cast<int32_t>(event->length(Event::kRef));
        return;
    }
    // REF ends at the tab before ALT, hence the minus one: offsets 10 and 13 give a REF of 2
    // bases. Equal offsets would give -1, so they are turned into 0.
    reflen = event->offsets[Event::kAlt] == event->offsets[Event::kRef]
                 ? 0
                 : static_cast<int32_t>(event->offsets[Event::kAlt] - event->offsets[Event::kRef] - 1);
    const char* alt = event->column(Event::kAlt);
    const size_t altLen = event->length(Event::kAlt);
    // A lone "." means no ALT, so alts stays empty and the record counts as REF only.
    if (altLen == 1 && alt[0] == '.') return;
    size_t at = 0;
    // The bound is inclusive so that the last piece, which has no comma after it, is handled. Its
    // step of n + 1 then moves at beyond altLen and ends the loop.
    while (at <= altLen) {
        const char* comma = static_cast<const char*>(std::memchr(alt + at, ',', altLen - at));
        const size_t n = comma ? static_cast<size_t>(comma - (alt + at)) : altLen - at;
        const char* piece = alt + at;
        // The allele points into the record's own text, so the record has to outlive this state.
        // The index starts at 0 and is set during merging.
        AlleleRef a{piece, static_cast<int32_t>(n), 0};
        if (n == 1 && piece[0] == kSpanDelCode) {
            a.bases = spanDelAllele.data;
        } else if (n >= 3 && piece[0] == '<' && piece[n - 1] == '>') {
            // A name in angle brackets is swapped for a shared one-byte code, so later comparisons
            // and length tests treat it like any other allele.
            a.bases = isNonRefText(std::string_view(piece, n)) ? nonRefAllele.data
                                                               : symbolicAllele(piece, static_cast<int32_t>(n));
            a.len = 1;
            // The symbolic spanning deletion is the "*" allele.
            if (a.bases[0] == kSpanDelCode) a.bases = spanDelAllele.data;
        }
        alts.push_back(a);
        at += n + 1;
    }
}

// ---- the engine ----

GVCFtyperBase::Engine::Engine(const AlgoContext& ctx, GVCFtyperBase* algo)
    : VariantCallAlgo::Engine(ctx, algo), gvcfAlgo(algo), maxAltAlleles(algo->max_alt_alleles),
      bndMinOverlap(kBndMinOverlap), modelInputs(algo->modelInputs), sampleMaps(algo->sampleMaps),
      ploidies(algo->ploidies)
{
    const size_t inputs = algo->sampleMaps.size();
    alleleMaps.resize(inputs);
    inputStates.resize(inputs);
    // Likelihoods and sample data have one entry per output sample, while the maps and states
    // above have one per input.
    sampleLikelihoods.resize(algo->ploidies.size());
    sampleData.resize(algo->ploidies.size());
    // This is the address of the vector object, not of its elements, so later resizes keep it
    // valid. Moving the engine would not.
    record.priv = &sampleData;
}

GVCFtyperBase::Engine::~Engine() = default;

// Returns the furthest end among the deletions still listed, or atLeast itself when none reaches
// beyond it.
uint32_t GVCFtyperBase::Engine::activeDeletionEnd(uint32_t atLeast) const
{
    for (const Deletion& d : activeDeletions)
        if (d.end > atLeast) atLeast = d.end;
    return atLeast;
}

void GVCFtyperBase::Engine::lengthError(const char* what, const char* contig, uint32_t pos, int sample) const
{
    // A negative sample becomes a huge size_t and gets an empty name. Binding the result to a
    // const reference keeps the temporary alive.
    const std::string& name = static_cast<size_t>(sample) < samples.size() ? samples[sample] : std::string();
    // Positions are zero-based inside the engine and one-based in messages.
    throw RuntimeError(std::string(what) + " at " + contig + ":" + std::to_string(pos + 1) + " for sample " + name +
                       "\n");
}

// Breakend ALTs ('.' first or last) of the starting inputs, longest first;
// one that extends a longer one's haplotype by enough bases joins it.
void GVCFtyperBase::Engine::mergeBndHap(const std::vector<InputState>& states)
{
    const int n = static_cast<int>(states.size());
    // Keeps pointers into the states' ALT lists, so those lists must not change size until the
    // loop below is done.
    std::multimap<int32_t, AlleleRef*> byLength;
    for (int i = 0; i < n; ++i) {
        const InputState& s = states[i];
        if (!s.record || s.record->pos != currentPos) continue;
        for (size_t k = 0; k < s.alts.size(); ++k) {
            // The states come in as const, but the index inside each ALT is what this method has
            // to write.
            AlleleRef& a = const_cast<AlleleRef&>(s.alts[k]);
            if (isNonRef(a) || isSpanDel(a) || !isBreakend(a)) continue;
            // Packs input and ALT number into one value. With 3 inputs, ALT 1 of input 2 gives 2 +
            // 1 * 3 = 5, and 5 % 3 and 5 / 3 give them back below.
            a.index = i + static_cast<int32_t>(k) * n;
            byLength.emplace(a.len, &a);
        }
    }
    // Walking from the longest down makes every allele already in mergedAlts at least as long as
    // a, which the check below relies on.
    for (auto it = byLength.rbegin(); it != byLength.rend(); ++it) {
        AlleleRef& a = *it->second;
        std::string h(infoItem(states[a.index % n].record, "BNDHAP", a.index / n));
        const size_t hbar = h.find('|');
        bool merged = false;
        for (size_t m = 0; m < mergedAlts.size() && !merged; ++m) {
            AlleleRef& b = mergedAlts[m];
            PEL_CHECK(a.len <= b.len, "a.len <= b.len");
            std::string& hb = bndHaps[m];
            const size_t bbar = hb.find('|');
            // Matching by overlap needs bases before the '|' on both sides. Without them the pair
            // is passed over.
            if (hbar == std::string::npos || hbar == 0 || bbar == std::string::npos || bbar == 0) continue;
            const int la = static_cast<int>(hbar), lb = static_cast<int>(bbar);
            // The body is the allele without its '.', the part that can be compared as bases.
            const int body = a.len - 1;
            int L = 0;
            bool atEnd = a.bases[a.len - 1] == '.' && b.bases[b.len - 1] == '.';
            bool atStart = !atEnd && a.bases[0] == '.' && b.bases[0] == '.';
            // With the '.' at the end, a's body must be the start of b. The haplotypes are then
            // compared from the '|' outwards, since that is the end they have in common.
            if (atEnd && std::memcmp(a.bases, b.bases, static_cast<size_t>(body)) == 0) {
                // Backwards from the '|': the step that finds a difference counts.
                while (L < la && L < lb) {
                    // L grows before the comparison. For GGT and AAT the T matches at L = 1, the
                    // next bases differ at L = 2, and L stays 2.
                    ++L;
                    if (h[la - L] != hb[lb - L]) break;
                }
                if (L < bndMinOverlap) continue;
                // The stored haplotype shrinks to the stretch both support, its last L bases, and
                // its CIGAR is cut to start at the same base. Later, shorter alleles are compared
                // with this reduced haplotype.
                if (L < lb) {
                    const Cigar clipped = clipCigar(Cigar(std::string_view(hb).substr(bbar + 1)), lb - L, lb - 2 + b.len);
                    hb = hb.substr(lb - L, L) + "|" + clipped.toString();
                }
                merged = true;
            } else if (atStart && std::memcmp(a.bases + 1, b.bases + b.len - body, static_cast<size_t>(body)) == 0) {
                while (L < la && L < lb && h[L] == hb[L]) ++L;
                if (L < bndMinOverlap) continue;
                if (L < lb) {
                    const Cigar clipped = clipCigar(Cigar(std::string_view(hb).substr(bbar + 1)), 0, L - 2 + b.len);
                    hb = hb.substr(0, L) + "|" + clipped.toString();
                }
                merged = true;
            }
            if (merged) {
                // Taking over b's bases, length and index makes a a second name for the same
                // merged allele.
                a.bases = b.bases;
                a.len = b.len;
                a.index = b.index;
                h.clear();
            }
        }
        if (merged) continue;
        // An allele that came with a haplotype but joined nothing skips this search and gets its
        // own entry, even if an equal allele is present.
        if (h.empty()) {
            // Without a haplotype the allele still needs a place: an equal
            // one without a haplotype, else its own.
            for (size_t m = 0; m < mergedAlts.size() && !merged; ++m)
                if (bndHaps[m].empty() && sameAllele(a.bases, a.len, mergedAlts[m].bases, mergedAlts[m].len)) {
                    a.index = mergedAlts[m].index;
                    merged = true;
                }
            if (merged) continue;
        }
        // The index is zero-based here; mergeAlleles adds the one when it reaches this breakend.
        a.index = static_cast<int32_t>(mergedAlts.size());
        mergedAlts.push_back(a);
        bndHaps.push_back(std::move(h));
    }
}

bool GVCFtyperBase::Engine::mergeAlleles(const char*, uint32_t pos, std::vector<InputState>& states,
                                         const char* refBase)
{
    mergedAlts.clear();
    bndHaps.clear();
    snpSite = refOnly = false;

    bool anyBreakend = false;
    for (const InputState& s : states)
        if (s.record && s.record->pos == pos)
            for (const AlleleRef& a : s.alts) anyBreakend = anyBreakend || (!isNonRef(a) && isBreakend(a));
    // Breakends go in first, so they take the front of mergedAlts and bndHaps[m] belongs to
    // mergedAlts[m]. Entries at or beyond bndHaps.size() have no haplotype.
    if (anyBreakend) mergeBndHap(states);

    // REF: the longest REF of the starting inputs; shorter ones extend
    // their ALTs by the bases they lack.
    mergedRef = VcfAllele{refBase, 1};
    // Records that started earlier are left out: their REF begins at another position and cannot
    // set the length here.
    int32_t maxRef = 0;
    for (const InputState& s : states)
        if (s.record && s.record->pos == pos) maxRef = std::max(maxRef, s.reflen);
    size_t need = 0;
    const InputState* longest = nullptr;
    for (const InputState& s : states) {
        if (!s.record || s.record->pos != pos) continue;
        if (s.reflen == maxRef && maxRef > 1) longest = &s;
        for (const AlleleRef& a : s.alts) {
            if (isNonRef(a) || isSpanDel(a)) continue;
            if (s.reflen == maxRef)
                mergedRef = VcfAllele{s.ref, s.reflen};
            else
                need += static_cast<size_t>(a.len + maxRef - s.reflen);
        }
    }
    // A longer REF whose record has no real ALT still decides the REF when
    // shorter ones are extended to it.
    if (mergedRef.len < maxRef && longest) mergedRef = VcfAllele{longest->ref, longest->reflen};
    alleleBuffer.clear();
    alleleBuffer.reserve(need); // extended ALTs point into it: no reallocation below

    int spanDels = 0;
    for (InputState& s : states) {
        if (!s.record) continue;
        const bool starts = s.record->pos == pos;
        for (AlleleRef& a : s.alts) {
            if (isNonRef(a)) {
                // <NON_REF> gets no merged entry; buildAlleleMaps uses it as the fallback for
                // alleles its input lacks.
                a.index = 0;
            } else if (!starts) {
                // The record started earlier, so its allele has no bases of its own here. If it is
                // shorter than its REF it counts as "*"; otherwise it has no place at this
                // position.
                if (a.len < s.reflen) {
                    a.index = -1;
                    ++spanDels;
                } else {
                    a.index = -2;
                }
            } else if (isSpanDel(a)) {
                a.index = -1;
                ++spanDels;
            } else if (isBreakend(a)) {
                a.index += 1;
            } else {
                const char* bases = a.bases;
                int32_t len = a.len;
                // Appends the REF bases this record lacks. With merged REF ATT, a record A to G
                // becomes GTT: length 1 + 3 - 1 = 3.
                if (s.reflen < maxRef && mergedRef.len >= maxRef) {
                    const size_t at = alleleBuffer.size();
                    alleleBuffer.insert(alleleBuffer.end(), a.bases, a.bases + a.len);
                    alleleBuffer.insert(alleleBuffer.end(), mergedRef.data + s.reflen, mergedRef.data + maxRef);
                    bases = alleleBuffer.data() + at;
                    len = a.len + maxRef - s.reflen;
                }
                int32_t found = -1;
                for (size_t m = 0; m < mergedAlts.size() && found < 0; ++m)
                    if (sameAllele(bases, len, mergedAlts[m].bases, mergedAlts[m].len)) found = static_cast<int32_t>(m);
                if (found >= 0) {
                    a.index = found + 1;
                } else {
                    mergedAlts.push_back(AlleleRef{bases, len, 0});
                    a.index = static_cast<int32_t>(mergedAlts.size());
                    // An ALT as long as REF replaces bases without changing the length, which is
                    // what marks the site for the quality model.
                    if (len == maxRef) snpSite = true;
                }
            }
        }
    }
    if (spanDels > 0) {
        // All spanning deletions share one "*", and it is added last. The later steps find it by
        // that position, so nothing may be appended after it.
        mergedAlts.push_back(AlleleRef{spanDelAllele.data, 1, 0});
        if (maxRef == 1) snpSite = true;
    }
    if (mergedAlts.empty()) {
        // Only reference blocks are left. Without a variant to emit the position is given up; in
        // the other modes <NON_REF> stands in as the one ALT so that the site can still be scored.
        if (emit_mode == kEmitVariant) return false;
        mergedAlts.push_back(AlleleRef{nonRefAllele.data, 1, 0});
        refOnly = true;
    }
    return true;
}

// max_alt_alleles: each merged allele scores the best (most negative)
namespace {

// Positions of GT and PL among FORMAT's keys, -1 when absent.
void findGtAndPl(std::string_view fmt, int& gtAt, int& plAt)
{
    gtAt = plAt = -1;
    int k = 0;
    for (size_t at = 0;; ++k) {
        const size_t c = fmt.find(':', at);
        std::string_view key = fmt.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at);
        // The names must match in full here, and a repeated key leaves the position of its last
        // occurrence.
        if (key == "GT") gtAt = k;
        if (key == "PL") plAt = k;
        if (c == std::string_view::npos) break;
        at = c + 1;
    }
}

// The values at positions i and j of a sample column (empty when absent).
void pickValues(std::string_view col, int i, int j, std::string_view& a, std::string_view& b)
{
    // Sample values are short: one pass over the bytes beats a search per value.
    a = b = {};
    const int last = std::max(i, j);
    int v = 0;
    size_t start = 0;
    for (size_t k = 0; k <= col.size(); ++k) {
        if (k < col.size() && col[k] != ':') continue;
        if (v == i) a = col.substr(start, k - start);
        if (v == j) b = col.substr(start, k - start);
        // Stops after the later of the two fields, so long trailing fields are not scanned.
        if (v++ == last) break;
        start = k + 1;
    }
}

// The ploidy of a sample column's GT (field gtAt) and the number of values of
// its PL (field plAt), each 0 when the field is absent, empty or ".". Reference
// blocks are most of a GVCF: fields are skipped with memchr, only GT and PL
// are looked at.
void genotypeShape(std::string_view col, int gtAt, int plAt, int& ploidy, int& values)
{
    ploidy = values = 0;
    const char* p = col.data();
    const char* const end = p + col.size();
    int field = 0;
    // The cursor moves forward only, so targets must be asked for in rising order. It fails when
    // the column ends early, as it may when trailing fields are left out.
    auto seek = [&](int target) {
        for (; field < target; ++field) {
            const auto* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
            if (!colon) return false;
            p = colon + 1;
        }
        return true;
    };
    auto fieldEnd = [&] {
        const auto* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
        return colon ? colon : end;
    };
    auto missing = [&](const char* e) { return e == p || (e == p + 1 && *p == '.'); };
    const bool gtFirst = gtAt < plAt;
    for (int pass = 0; pass < 2; ++pass) {
        // Picks the field that comes first in FORMAT for pass 0 and the other for pass 1, which
        // suits the forward-only cursor. With PL ahead of GT, pass 0 reads PL.
        const bool gt = (pass == 0) == gtFirst;
        // If the earlier field is missing from the column, the later one must be too, so returning
        // here loses nothing.
        if (!seek(gt ? gtAt : plAt)) return;
        const char* e = fieldEnd();
        if (!missing(e)) {
            // There is one more item than separators: 0/1 gives ploidy 2, and 0,30,300 gives 3
            // values.
            int n = 1;
            for (const char* q = p; q < e; ++q) n += gt ? (*q == '/' || *q == '|') : *q == ',';
            (gt ? ploidy : values) = n;
        }
    }
}

} // namespace

int gtPloidy(const char* gt, size_t len)
{
    if (len == 1 && gt[0] == '.') return 1;
    // One more than the separators: "0/1/1" gives 3, and a haploid "1" gives 1.
    int fields = 1;
    for (size_t i = 0; i < len; ++i)
        if (gt[i] == '/' || gt[i] == '|') ++fields;
    return fields;
}

void checkBlockLikelihoods(const VCFCache::Event& e, const char* contig, const char* path,
                           const std::vector<int>& sampleMap, const std::vector<std::string>& sampleNames)
{
    using Event = VCFCache::Event;
    if (!e.has(Event::kSamples)) return;
    // Blocks of a file share one FORMAT: read it once.
    thread_local std::string lastFormat;
    // The positions belong to lastFormat and start at -1, which also suits the empty string it
    // starts with. Being per thread, the cache needs no lock.
    thread_local int gtAt = -1, plAt = -1;
    const std::string_view fmt(e.column(Event::kFormat));
    if (fmt != lastFormat) {
        findGtAndPl(fmt, gtAt, plAt);
        lastFormat.assign(fmt);
    }
    if (gtAt < 0 || plAt < 0) return;
    const std::string_view alt(e.column(Event::kAlt));
    // Blocks have one ALT: count commas only when there is one.
    const int nAlts = alt == "."                                 ? 0
                      : !std::memchr(alt.data(), ',', alt.size()) ? 1
                                                                  : static_cast<int>(std::count(alt.begin(), alt.end(), ',')) + 1;
    SampleCursor cursor(&e);
    std::string_view col;
    for (size_t c = 0; cursor.next(col); ++c) {
        int ploidy, values;
        genotypeShape(col, gtAt, plAt, ploidy, values);
        // A missing GT or PL passes. Otherwise the count must fit: diploid with one ALT needs 3
        // values, so 2 or 4 raise the error.
        if (ploidy == 0 || values == 0 || values == valuesExpected(ploidy, nAlts)) continue;
        // A column that maps to no output sample is still checked, and the message then has an
        // empty name.
        const int sample = c < sampleMap.size() ? sampleMap[c] : -1;
        throw RuntimeError(format_message("Inconsistent PL length at %s:%u for sample %s in %s\n", contig, e.pos + 1,
                                          sample >= 0 && static_cast<size_t>(sample) < sampleNames.size()
                                              ? sampleNames[static_cast<size_t>(sample)].c_str()
                                              : "",
                                          path));
    }
}

void GVCFtyperBase::Engine::checkBlockLikelihoods(const char* contig, uint32_t pos,
                                                  const std::vector<InputState>& states) const
{
    // Runs when the position yields no output and reindexSamples, which makes the same test, is
    // not reached. A malformed PL is thus reported there too. Records that started earlier are
    // left out.
    const std::vector<std::string>* paths = gvcfAlgo->inputPaths;
    for (size_t i = 0; i < states.size(); ++i)
        if (states[i].record && states[i].record->pos == pos)
            ::checkBlockLikelihoods(*states[i].record, contig,
                                    paths && i < paths->size() ? (*paths)[i].c_str() : "the input", sampleMaps[i],
                                    samples);
}

// PL gain over hom-ref of any sample genotype that carries it; the lowest
// scores stay.
void GVCFtyperBase::Engine::trimAlleles(const char* contig, uint32_t pos, std::vector<InputState>& states)
{
    const int nMerged = static_cast<int>(mergedAlts.size());
    scores.assign(static_cast<size_t>(nMerged), 0.0);
    // has serves twice: first for the merged alleles an input lists, then for those already
    // credited in a sample's best genotype.
    std::vector<char> has;
    std::vector<int> inAllele; // input allele -> merged allele (1-based), 0 none
    GenotypeCounts walker;
    for (size_t i = 0; i < states.size(); ++i) {
        const InputState& s = states[i];
        if (!s.record || !s.record->has(Event::kSamples)) continue;
        const int nAlts = static_cast<int>(s.alts.size());
        has.assign(static_cast<size_t>(nMerged + 1), 0);
        int spanDels = 0;
        for (const AlleleRef& a : s.alts) {
            if (a.index > 0) has[a.index] = 1;
            if (a.index == -1) ++spanDels;
        }
        int absent = 0;
        // <NON_REF> speaks for the first merged allele this input does not list. A spanning
        // deletion has index -1 and is not marked, so that allele may be the "*".
        for (int m = 1; m <= nMerged && absent == 0; ++m)
            if (!has[m]) absent = m;
        // FORMAT positions of GT and PL.
        int gtAt, plAt;
        findGtAndPl(s.record->column(Event::kFormat), gtAt, plAt);
        // Inputs without GT or PL, or with PL ahead of GT, add nothing to the scores.
        if (gtAt < 0 || plAt < gtAt) continue;
        SampleCursor cursor(s.record);
        std::string_view col;
        const std::vector<int>& smap = sampleMaps[i];
        for (size_t c = 0; cursor.next(col); ++c) {
            const int sample = c < smap.size() ? smap[c] : -1;
            if (sample < 0) continue;
            std::string_view gt, pl;
            pickValues(col, gtAt, plAt, gt, pl);
            if (gt.empty() || isMissing(pl)) continue;
            const int ploidy = gtPloidy(gt.data(), gt.size());
            // The test on the length keeps each genotype index used below inside scratch.
            if (!parseInts(pl, scratch) ||
                static_cast<int64_t>(scratch.size()) != valuesExpected(ploidy, nAlts))
                lengthError("Inconsistent PL length", contig, pos, sample);
            // The "*" stand-in: the -1 ALT with the best homozygous PL.
            int chosen = 0;
            // Several ALTs of one input can all mean "*". The one with the lowest homozygous PL
            // stands for them in this sample; the others map to nothing.
            if (spanDels > 0) {
                int32_t best = INT32_MAX;
                for (int j = 1; j <= nAlts; ++j)
                    if (s.alts[j - 1].index == -1 && scratch[homIndex(j, ploidy)] < best) {
                        best = scratch[homIndex(j, ploidy)];
                        chosen = j;
                    }
            }
            inAllele.assign(static_cast<size_t>(nAlts + 1), 0);
            for (int j = 1; j <= nAlts; ++j) {
                const int32_t idx = s.alts[j - 1].index;
                if (idx > 0) inAllele[j] = idx;
                else if (idx == -1 && j == chosen) inAllele[j] = nMerged;
                else if (idx == 0) inAllele[j] = absent;
            }
            const int32_t homRef = scratch[0];
            int32_t bestPL = homRef;
            int bestAt = -1;
            walker = GenotypeCounts(nAlts, ploidy);
            do {
                bool maps = false, skip = false;
                for (int j = 1; j <= nAlts; ++j) {
                    if (walker.counts[j] == 0) continue;
                    // When the input already lists every merged allele, <NON_REF> has nothing to
                    // stand for, so genotypes that contain it are passed over.
                    if (s.alts[j - 1].index == 0 && absent == 0) skip = true;
                    if (inAllele[j] > 0) maps = true;
                }
                if (skip || !maps) continue;
                // Only a PL below the hom-ref one counts, so a sample that favours hom-ref leaves
                // bestAt at -1 and scores nothing.
                if (scratch[walker.index] < bestPL) {
                    bestPL = scratch[walker.index];
                    bestAt = walker.index;
                }
            } while (walker.next());
            if (bestAt < 0) continue;
            // Add the gain once to every merged allele of that genotype.
            walker = GenotypeCounts(nAlts, ploidy);
            while (walker.index != bestAt) walker.next();
            has.assign(static_cast<size_t>(nMerged + 1), 0);
            for (int j = 1; j <= nAlts; ++j)
                if (walker.counts[j] > 0 && inAllele[j] > 0 && !has[inAllele[j]]) {
                    has[inAllele[j]] = 1;
                    // Gains are negative: with PL 40,0,300 and one ALT, the heterozygote wins and
                    // the ALT receives 0 - 40 = -40.
                    scores[inAllele[j] - 1] += bestPL - homRef;
                }
        }
    }

    std::vector<double> sorted(scores);
    const int keep = maxAltAlleles;
    // Needs keep to be at least 1 and below the number of alleles; the caller's condition ensures
    // both. It works on a copy because scores must stay in allele order.
    std::nth_element(sorted.begin(), sorted.begin() + (keep - 1), sorted.end());
    const double threshold = sorted[keep - 1];
    int below = 0;
    for (double v : scores) below += v < threshold;
    // Places left for alleles that tie at the threshold. Scores -50, 0, -20, 0 with keep 3: the
    // threshold is 0, two lie below it, so one place remains and the first of the tied alleles
    // takes it.
    const int equalSlots = keep - below;
    renumber.assign(static_cast<size_t>(nMerged + 1), -2);
    renumber[0] = 0;
    int kept = 0, keptEqual = 0;
    for (int m = 0; m < nMerged; ++m) {
        const double v = scores[m];
        if (v < threshold || (v == threshold && keptEqual < equalSlots)) {
            if (v == threshold) ++keptEqual;
            // Survivors are numbered in their old order. In the same example renumber becomes 0,
            // 1, 2, 3, -2.
            renumber[m + 1] = ++kept;
        }
    }
    // If there is a "*", it is the last merged allele. When it is dropped, the -1 indices have to
    // become -2, or later steps would take the new last allele for the "*".
    const bool lastKept = renumber[nMerged] > 0;
    for (InputState& s : states) {
        if (!s.record) continue;
        for (AlleleRef& a : s.alts) {
            if (a.index > 0) a.index = renumber[a.index];
            else if (a.index == -1 && !lastKept) a.index = -2;
        }
    }
    size_t out = 0, bndOut = 0;
    const size_t bnds = bndHaps.size();
    for (int m = 0; m < nMerged; ++m) {
        if (renumber[m + 1] < 0) continue;
        if (static_cast<size_t>(m) < bnds) bndHaps[bndOut++] = std::move(bndHaps[m]);
        // Survivors slide forward within the vector. out is never ahead of m, so no entry is
        // overwritten before it is read.
        mergedAlts[out++] = mergedAlts[m];
    }
    bndHaps.resize(bndOut);
    mergedAlts.resize(std::min(out, static_cast<size_t>(keep)));
}

void GVCFtyperBase::Engine::buildAlleleMaps(const std::vector<InputState>& states)
{
    const size_t nMerged = mergedAlts.size();
    for (size_t i = 0; i < states.size(); ++i) {
        const InputState& s = states[i];
        std::vector<int>& map = alleleMaps[i];
        map.clear();
        if (!s.record) continue;
        // The fallback is the input's <NON_REF> as a 1-based allele number. Without one it stays
        // 0, which sends unlisted alleles to REF.
        int fallback = 0;
        for (size_t j = 0; j < s.alts.size() && fallback == 0; ++j)
            if (isNonRef(s.alts[j])) fallback = static_cast<int>(j) + 1;
        map.assign(nMerged + 1, fallback);
        map[0] = 0;
        bool spanSet = false;
        for (size_t j = 0; j < s.alts.size(); ++j) {
            const int32_t idx = s.alts[j].index;
            // Maps point from merged to input allele. For input ALTs G,<NON_REF> and merged ALTs
            // G,T the map is 0, 1, 2: T reads the values of <NON_REF>.
            if (idx > 0 && static_cast<size_t>(idx) <= nMerged) map[idx] = static_cast<int>(j) + 1;
            // The first spanning deletion is taken here; reindexSamples picks again for each
            // sample that has PL when there are several.
            if (idx == -1 && !spanSet) {
                map[nMerged] = static_cast<int>(j) + 1;
                spanSet = true;
            }
        }
    }
}

void remapLikelihoods(const std::vector<int>& map, int ploidy, const int32_t* pl, std::vector<double>& out)
{
    const int n = static_cast<int>(map.size());
    out.clear();
    if (ploidy == 2) {
        out.reserve(static_cast<size_t>(n * (n + 1) / 2));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) {
                // The map need not keep the order of alleles, so the pair is sorted before it is
                // turned into an index.
                const int hi = std::max(map[i], map[j]), lo = std::min(map[i], map[j]);
                // With map 0,2 and PL 0,10,100,20,90,200, the merged genotypes read entries 0, 3
                // and 5, giving log10 values 0, -2 and -20.
                out.push_back(-0.1 * pl[hi * (hi + 1) / 2 + lo]);
            }
        return;
    }
    // The highest input allele in use is enough, since the index of a genotype does not depend on
    // how many higher alleles exist.
    int inAlleles = 0;
    for (int a : map) inAlleles = std::max(inAlleles, a + 1);
    GenotypeCounts merged(n - 1, ploidy), input(inAlleles - 1, ploidy);
    do {
        std::fill(input.counts.begin(), input.counts.end(), 0);
        for (int m = 0; m < n; ++m) {
            PEL_CHECK(map[m] >= 0, "c >= 0");
            // Copies are added up because several merged alleles may share one input allele, for
            // instance the <NON_REF> fallback.
            input.counts[map[m]] += merged.counts[m];
        }
        input.recalc();
        out.push_back(-0.1 * pl[input.index]);
    } while (merged.next());
}

// Each sample's FORMAT values in the merged allele order.
void GVCFtyperBase::Engine::reindexSamples(const char* contig, uint32_t pos, std::vector<InputState>& states)
{
    for (size_t s = 0; s < sampleLikelihoods.size(); ++s) {
        // Every sample is reset, so one that no input covers here keeps its default ploidy and has
        // no likelihoods.
        sampleLikelihoods[s].ploidy = ploidies[s];
        sampleLikelihoods[s].log10GLs.clear();
        sampleData[s].reset();
    }
    homRefPhred = 0;
    const size_t nMerged = mergedAlts.size() + 1;
    std::string_view values[kKeyKinds];
    std::vector<std::string_view>& fkeys = formatKeys;
    std::vector<std::string_view>& vals = sampleValues;
    for (size_t i = 0; i < states.size(); ++i) {
        const InputState& st = states[i];
        if (!st.record || !st.record->has(Event::kSamples)) continue;
        const Event* e = st.record;
        const int nAlts = static_cast<int>(st.alts.size());
        // A reference, not a copy: the choice of "*" made for a sample below is written into the
        // map that AD, SAC and the INFO annotations read.
        std::vector<int>& map = alleleMaps[i];
        int spanDels = 0;
        for (const AlleleRef& a : st.alts) spanDels += a.index == -1;

        // Keys and their kinds, kept in FORMAT order.
        fkeys.clear();
        keyKinds.clear();
        std::string_view fmt(e->column(Event::kFormat));
        for (size_t at = 0;;) {
            // Keys and values are views into the record's text, which the FORMAT offsets further
            // down depend on.
            const size_t c = fmt.find(':', at);
            fkeys.push_back(fmt.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at));
            keyKinds.push_back(formatKey(fkeys.back()));
            if (c == std::string_view::npos) break;
            at = c + 1;
        }
        double inputHomRef = 0;
        SampleCursor cursor(e);
        std::string_view col;
        const std::vector<int>& smap = sampleMaps[i];
        for (size_t c = 0; cursor.next(col); ++c) {
            const int s = c < smap.size() ? smap[c] : -1;
            if (s < 0) continue;
            vals.clear();
            for (size_t at = 0;;) {
                const size_t colon = col.find(':', at);
                vals.push_back(col.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
                if (colon == std::string_view::npos) break;
                at = colon + 1;
            }
            // Fewer values than keys are fine, as trailing fields may be left out; more would have
            // no key to belong to.
            if (vals.size() > fkeys.size()) lengthError("FORMAT column corrupted", contig, pos, s);
            // values is not cleared between samples, so an entry may be read only after its
            // present flag was checked. A repeated key keeps its first value.
            bool present[kKeyKinds] = {};
            for (size_t k = 0; k < vals.size(); ++k)
                if (keyKinds[k] != kOther && !present[keyKinds[k]]) {
                    present[keyKinds[k]] = true;
                    values[keyKinds[k]] = vals[k];
                }
            SampleData& sd = sampleData[s];
            SampleLikelihoods& sl = sampleLikelihoods[s];
            auto mergedOf = [&](long a) -> int {
                if (a == 0) return 0;
                const int32_t idx = st.alts[a - 1].index;
                if (idx > 0) return idx;
                // nMerged includes REF in this method, so the last allele, the "*", is number
                // nMerged - 1.
                if (idx == -1) return static_cast<int>(nMerged) - 1;
                return 0; // <NON_REF> and alleles without a counterpart count as REF
            };

            // GT
            int ploidy = 0;
            if (present[kGT]) {
                const std::string_view gt = values[kGT];
                if (gt == ".") {
                    ploidy = 1;
                } else {
                    ploidy = 1;
                    // One separator more means one copy more. "./." gives ploidy 2 but no counts,
                    // because its first allele is missing.
                    for (char ch : gt) ploidy += ch == '/' || ch == '|';
                    if (!gt.empty() && gt[0] != '.') {
                        sd.gtCounts.assign(nMerged, 0);
                        size_t at = 0;
                        while (at <= gt.size()) {
                            size_t sep = gt.find_first_of("/|", at);
                            if (sep == std::string_view::npos) sep = gt.size();
                            const std::string_view allele = gt.substr(at, sep - at);
                            // In a partly missing genotype such as "0/." the known copies are
                            // still counted.
                            if (allele != ".") {
                                int32_t a = 0;
                                // An allele number beyond the ALTs would index past the allele map.
                                if (!parseInt(allele, a) || a < 0 || a > nAlts)
                                    lengthError("Inconsistent GT allele", contig, pos, s);
                                ++sd.gtCounts[mergedOf(a)];
                            }
                            at = sep + 1;
                        }
                    }
                }
            }
            sl.ploidy = ploidy;

            // PL
            double sampleHomRef = 0;
            // PL needs the ploidy to know its length, so without a GT the values are ignored.
            if (ploidy != 0 && present[kPL] && !isMissing(values[kPL])) {
                if (!parseInts(values[kPL], scratch) ||
                    static_cast<int64_t>(scratch.size()) != valuesExpected(ploidy, nAlts))
                    lengthError("Inconsistent PL length", contig, pos, s);
                if (spanDels > 1) {
                    int32_t best = INT32_MAX;
                    for (int j = 1; j <= nAlts; ++j)
                        if (st.alts[j - 1].index == -1 && scratch[homIndex(j, ploidy)] < best) {
                            best = scratch[homIndex(j, ploidy)];
                            // The last map entry is the "*" slot. That holds because trimAlleles
                            // leaves no index at -1 once the "*" is dropped.
                            map.back() = j;
                        }
                }
                remapLikelihoods(map, ploidy, scratch.data(), sl.log10GLs);
                sampleHomRef = scratch[0];
            }
            // Reference blocks without PL: likelihoods from GQ.
            if (ploidy == 2 && sl.log10GLs.empty() && present[kGQ] && !isMissing(values[kGQ])) {
                int32_t gq = 0;
                if (!parseInt(values[kGQ], gq)) lengthError("Invalid GQ value", contig, pos, s);
                // 0 for hom-ref, GQ with one non-REF copy, 10 x GQ with two.
                scratch.clear();
                // Builds the list in canonical genotype order. GQ 30 with one ALT gives 0,30,300,
                // the shape of a diploid PL.
                for (int hi = 0; hi <= nAlts; ++hi)
                    for (int lo = 0; lo <= hi; ++lo)
                        scratch.push_back(hi == 0 ? 0 : lo == 0 ? gq : 10 * gq);
                remapLikelihoods(map, ploidy, scratch.data(), sl.log10GLs);
                // Differs from the -1 that reset() sets, so a quality already used for likelihoods
                // can be told from a missing one.
                sd.gq = -2;
            }
            // ML: model probabilities of the input genotypes.
            if (ploidy != 0 && present[kML] && !isMissing(values[kML])) {
                if (!parseDoubles(values[kML], probs) ||
                    static_cast<int64_t>(probs.size()) != valuesExpected(ploidy, nAlts))
                    lengthError("Inconsistent ML length", contig, pos, s);
                GenotypeCounts g(nAlts, ploidy);
                double pref = 0;
                folded.assign(probs.size(), 0);
                do {
                    bool noCounterpart = false;
                    for (int j = 1; j <= nAlts; ++j) noCounterpart |= g.counts[j] > 0 && st.alts[j - 1].index == -2;
                    // Genotypes with an allele that has no merged counterpart are added to
                    // hom-ref, and folded keeps them from competing on their own below.
                    if (g.index == 0 || noCounterpart) {
                        pref += probs[g.index];
                        folded[g.index] = 1;
                    }
                } while (g.next());
                int bestAt = 0;
                double bestP = pref;
                for (size_t k = 1; k < probs.size(); ++k)
                    if (!folded[k] && probs[k] > bestP) {
                        bestP = probs[k];
                        bestAt = static_cast<int>(k);
                    }
                // The floor of 0.0001 caps the value at 40 and avoids the logarithm of zero: a
                // hom-ref probability of 0.001 gives 30. It replaces the value taken from PL.
                sampleHomRef = -10 * std::log10(std::max(pref, 0.0001));
                sd.gq = static_cast<int32_t>(std::lround(-10 * std::log10(std::max(1 - bestP, 0.0001))));
                // A GT in the input wins. Without known alleles there, the most probable genotype
                // supplies the counts; bestAt 0 means hom-ref.
                if (sd.gtCounts.empty()) {
                    sd.gtCounts.assign(nMerged, 0);
                    GenotypeCounts best(nAlts, ploidy);
                    while (best.index != bestAt) best.next();
                    for (int a = 0; a <= nAlts; ++a) sd.gtCounts[mergedOf(a)] += best.counts[a];
                }
            }
            inputHomRef += sampleHomRef;

            // Depth: MIN_DP over DP.
            int32_t v = 0;
            if (present[kDP] && !isMissing(values[kDP]) && parseInt(values[kDP], v)) sd.dp = v;
            // Runs after DP so that the smaller depth of a block replaces its DP when both are
            // given.
            if (present[kMinDP] && !isMissing(values[kMinDP]) && parseInt(values[kMinDP], v)) sd.dp = v;

            if (present[kAD] && !isMissing(values[kAD])) {
                if (!parseInts(values[kAD], scratch) || scratch.size() != static_cast<size_t>(nAlts + 1))
                    lengthError("Inconsistent AD length", contig, pos, s);
                sd.ad.resize(nMerged);
                // A merged allele the input does not list takes the count of the allele it falls
                // back to.
                for (size_t m = 0; m < nMerged; ++m) sd.ad[m] = scratch[map[m]];
            }
            if (present[kSAC] && !isMissing(values[kSAC])) {
                // SAC has two numbers per allele, so one ALT needs 4, and allele m has its pair at
                // 2m and 2m + 1.
                if (!parseInts(values[kSAC], scratch) || scratch.size() != static_cast<size_t>(2 * (nAlts + 1)))
                    lengthError("Inconsistent SAC length", contig, pos, s);
                sd.sac.resize(2 * nMerged);
                for (size_t m = 0; m < nMerged; ++m) {
                    sd.sac[2 * m] = scratch[2 * map[m]];
                    sd.sac[2 * m + 1] = scratch[2 * map[m] + 1];
                }
            }
            // Everything else (MIN_DP too) passes through.
            for (size_t k = 0; k < vals.size(); ++k) {
                const int kind = keyKinds[k];
                if (kind != kOther && kind != kMinDP) continue;
                if (isMissing(vals[k])) continue;
                // Offsets from the start of the line are kept instead of copies, so the record's
                // line must stay in place until mergeRecords has read them.
                sd.fields.push_back(FormatField{e->line, static_cast<int32_t>(fkeys[k].data() - e->line),
                                                static_cast<int32_t>(fkeys[k].size()),
                                                static_cast<int32_t>(vals[k].data() - e->line),
                                                static_cast<int32_t>(vals[k].size())});
            }
        }
        homRefPhred += inputHomRef;
    }
}

// ---- genotyping and output ----

int GVCFtyperBase::Engine::genotype(const char* contig, uint32_t pos, const VcfAllele& ref,
                                    std::vector<VcfAllele>& alts, const std::vector<SampleLikelihoods>& sls,
                                    double* qual, bool snp)
{
    int n = computeQual(ref, alts, sls, *qual, emit_mode, call_conf, emit_conf, genotype_model, snp);
    // Zero or less means computeQual called no ALT; the result goes up unchanged and the list of
    // deletions is not touched.
    if (n <= 0) return n;
    // The deletion that covers pos, if this engine emitted one.
    bool covered = false;
    for (size_t k = 0; k < activeDeletions.size();) {
        const Deletion& d = activeDeletions[k];
        // The end is exclusive, so a deletion that ends at pos no longer covers it. Entries of
        // another contig are dropped as well.
        if (d.end <= pos || std::strcmp(d.contig, contig) != 0) {
            activeDeletions.erase(activeDeletions.begin() + static_cast<long>(k));
            continue;
        }
        // A deletion that starts at pos is an ALT of that site and does not cover it.
        if (d.start < pos) {
            covered = true;
            break;
        }
        ++k;
    }
    for (VcfAllele& a : alts) {
        if (a.len == 0) continue;
        // A "*" makes sense only below a deletion that was itself emitted, so otherwise it is
        // dropped by setting its length to 0.
        if (isSpanDel(a)) {
            if (!covered) {
                a.len = 0;
                --n;
            }
        } else if (a.len < ref.len && !isSymbolic(a)) {
            const int s = sharedSuffix(ref.data, ref.len, a.data, a.len, a.len - 1);
            // Bases shared at the end are not deleted. REF ATTG with ALT AG shares the G, so the
            // end is pos + 4 - 1 = pos + 3. The contig is stored as a pointer, so its text must
            // outlive the entry.
            activeDeletions.push_back(Deletion{contig, pos, pos + static_cast<uint32_t>(ref.len - s)});
        }
    }
    // The "*" may have been the one called ALT. -1 lets the caller go on and write the site
    // without a called ALT; 0 ends it.
    if (n == 0) return emit_mode == kEmitConfident || emit_mode == kEmitAll ? -1 : 0;
    return n;
}

Annotator::RawData* GVCFtyperBase::Engine::getRawData(std::string_view key)
{
    auto it = rawData.find(key);
    if (it != rawData.end()) return it->second.get();
    const std::string name(key);
    const AnnotatorBuilder* chosen = nullptr;
    int best = 0;
    auto range = infoBuilders().equal_range(name);
    for (auto b = range.first; b != range.second; ++b) {
        const int score = b->second->matchScore(caller);
        // The score must be above 0, so builders that do not match this caller are passed over,
        // and the first of equal scores wins.
        if (score > best) {
            best = score;
            chosen = b->second;
        }
    }
    auto slot = rawData.emplace(name, nullptr).first;
    // The name passed on is the map's own key, which outlives the local string. Keys without a
    // matching builder are summarised by median.
    if (chosen)
        slot->second.reset(chosen->newRawData(slot->first.c_str()));
    else
        slot->second = std::make_unique<MedianRawData>(slot->first.c_str());
    return slot->second.get();
}

void GVCFtyperBase::Engine::resetRawData()
{
    // The objects are kept and just emptied, so the next position does not need to choose builders
    // again.
    for (auto& [key, raw] : rawData)
        if (raw) raw->reset();
}

void GVCFtyperBase::Engine::mergeRecords(const char* contig, uint32_t pos, std::vector<InputState>& states,
                                         int refWindowStart, int refWindowEnd, const char* refbuf,
                                         const std::vector<DbsnpEvent>& dbsnpEvents)
{
    PEL_CHECK(static_cast<int64_t>(pos) >= refWindowStart && static_cast<int64_t>(pos) < refWindowEnd,
              "refWindowStart <= pos < refWindowEnd");
    PEL_CHECK(states.size() == sampleMaps.size(), "states.size() == sampleMaps.size()");
    if (sampleData.size() != ploidies.size()) {
        sampleLikelihoods.resize(ploidies.size());
        sampleData.resize(ploidies.size());
    }
    alleleMaps.resize(states.size());
    // mergeBndHap compares against currentPos, so it has to be set before the merge.
    currentPos = pos;
    if (!mergeAlleles(contig, pos, states, refbuf + (pos - static_cast<uint32_t>(refWindowStart)))) {
        // The position is skipped, but its likelihood lists are still checked.
        checkBlockLikelihoods(contig, pos, states);
        return;
    }
    if (maxAltAlleles > 0 && mergedAlts.size() > static_cast<size_t>(maxAltAlleles)) trimAlleles(contig, pos, states);
    buildAlleleMaps(states);
    reindexSamples(contig, pos, states);

    outAlts.clear();
    // outAlts follows the order of mergedAlts. Dropped ALTs stay in it with length 0, so index j
    // keeps its meaning for haplotypes, depths and likelihoods.
    for (const AlleleRef& a : mergedAlts) outAlts.push_back(VcfAllele{a.bases, a.len});
    double qual = homRefPhred;
    int n = 0;
    if (!modelInputs) {
        n = genotype(contig, pos, mergedRef, outAlts, sampleLikelihoods, &qual, snpSite);
    } else {
        // The inputs' own genotypes decide which ALTs are called.
        std::vector<int64_t> totals(outAlts.size() + 1, 0);
        for (const SampleData& sd : sampleData)
            for (size_t m = 0; m < sd.gtCounts.size() && m < totals.size(); ++m) totals[m] += sd.gtCounts[m];
        for (size_t j = 0; j < outAlts.size(); ++j) {
            // An ALT that no sample's genotype carries is dropped; n counts the rest.
            if (totals[j + 1] == 0)
                outAlts[j].len = 0;
            else
                ++n;
        }
        if (n == 0) n = emit_mode == kEmitAll ? -1 : 0;
    }
    // Comes after genotyping because genotype() updates activeDeletions, which later positions
    // need even when this one is not written.
    if (silent) return;

    if (refOnly) {
        if (n > 0) {
            outAlts[0].len = 0;
            qual = -10 * std::log10(1 - std::pow(10.0, -qual / 10));
            n = emit_mode == kEmitAll ? -1 : 0;
        } else if (n < 0) {
            bool informative = false;
            if (!modelInputs)
                for (SampleLikelihoods& sl : sampleLikelihoods) {
                    if (sl.log10GLs.empty()) continue;
                    double sum = 0;
                    for (double v : sl.log10GLs) sum += v;
                    // One PL unit is -0.1, so a sum above -0.09 means that all PLs are 0. Such a
                    // sample tells nothing and its likelihoods are removed.
                    if (sum > -0.09)
                        sl.log10GLs.clear();
                    else
                        informative = true;
                }
            if (!informative) {
                // No sample has evidence, so the site is written only if all sites are wanted, and
                // then without a quality.
                if (emit_mode != kEmitAll) return;
                qual = NAN;
            }
        }
    }
    if (n == 0) return;

    // Trailing bases every kept ALT shares with REF.
    int trim = mergedRef.len - 1;
    int realAlts = 0;
    for (size_t j = 0; j < outAlts.size(); ++j) {
        const VcfAllele& a = outAlts[j];
        if (a.len == 0 || isSpanDel(a)) continue;
        ++realAlts;
        // Symbolic alleles have no bases to compare, and breakends with a haplotype keep their
        // full text, so neither limits the trim.
        if (isSymbolic(a) || (j < bndHaps.size() && !bndHaps[j].empty())) continue;
        trim = std::min(trim, a.len - 1);
        // Stays at or below a.len - 1, so each allele keeps a base. REF ATT with the single ALT
        // GTT gives 2, and the site is written as A to G.
        trim = std::min(trim, sharedSuffix(mergedRef.data, mergedRef.len, a.data, a.len, trim));
    }
    // ALTs were called but just the "*" is left, which is no variant of this position.
    if (n > 0 && realAlts == 0) return;

    // FORMAT values from the inputs, and the raw INFO annotations.
    for (size_t i = 0; i < states.size(); ++i) {
        const InputState& st = states[i];
        if (!st.record) continue;
        const Event* e = st.record;
        int64_t depth = 0;
        const std::vector<int>& smap = sampleMaps[i];
        for (int s : smap) {
            if (s < 0) continue;
            SampleData& sd = sampleData[s];
            // One look-up per sample: cohorts make the sample map long.
            VCFRecord::ValueMap& values = record.format[samples[s]];
            if (sd.dp >= 0) {
                values["DP"].push_back(std::to_string(sd.dp));
                if (sd.ad.empty()) {
                    // A sample with a depth but no AD, as in a reference block, has all its reads
                    // counted for REF.
                    sd.ad.assign(outAlts.size() + 1, 0);
                    sd.ad[0] = sd.dp;
                }
                depth += sd.dp;
            }
            // Each key's values are filled before the next key is looked up:
            // adding a key moves the others.
            if (!sd.ad.empty()) {
                VCFRecord::Values& ad = values["AD"];
                // Values for dropped ALTs are left out, so the list matches the ALTs that are
                // written.
                for (size_t m = 0; m <= outAlts.size(); ++m)
                    if (m == 0 || outAlts[m - 1].len != 0) ad.push_back(std::to_string(sd.ad[m]));
            }
            if (!sd.sac.empty()) {
                VCFRecord::Values& sac = values["SAC"];
                for (size_t m = 0; m <= outAlts.size(); ++m)
                    if (m == 0 || outAlts[m - 1].len != 0) {
                        sac.push_back(std::to_string(sd.sac[2 * m]));
                        sac.push_back(std::to_string(sd.sac[2 * m + 1]));
                    }
            }
            for (const FormatField& f : sd.fields)
                values[std::string_view(f.line + f.keyOffset, static_cast<size_t>(f.keyLen))].emplace_back(
                    f.line + f.valueOffset, static_cast<size_t>(f.valueLen));
        }
        const bool starts = e->pos == pos;
        bool offeredDP = false;
        if (e->has(Event::kInfo))
            for (EventFieldIterator it(e, -1); it.index >= 0; it.next()) {
                const size_t klen = static_cast<size_t>(it.keyLen);
                const bool isDP = keyIs(it.key, klen, "DP");
                if (starts) {
                    // These keys describe the single input record, not the merged site; BNDHAP is
                    // written anew below.
                    if (keyIs(it.key, klen, "END") || keyIs(it.key, klen, "DB") || keyIs(it.key, klen, "BNDHAP"))
                        continue;
                } else if (!isDP) {
                    // A record that started earlier offers just its depth here, since its other
                    // annotations belong to its own position.
                    continue;
                }
                if (!it.value) continue;
                offeredDP = offeredDP || isDP;
                if (Annotator::RawData* raw = getRawData(std::string_view(it.key, klen)))
                    raw->accumulate(alleleMaps[i], it.value, static_cast<size_t>(it.valueLen));
            }
        // Reference blocks often have no INFO DP, so the depths of their samples are added up and
        // offered in its place.
        if (!offeredDP) {
            if (Annotator::RawData* raw = getRawData("DP")) {
                const std::string text = std::to_string(depth);
                raw->accumulate(alleleMaps[i], text.data(), text.size());
            }
        }
    }
    std::string outKey, value;
    // The value is passed through "%s", so a '%' inside it is not taken for a format.
    for (auto& [key, raw] : rawData)
        if (raw && raw->output(outKey, value)) record.addInfo(outKey, "%s", value.c_str());
    resetRawData();

    // A called site nobody has depth at is not written.
    if (n > 0 && emit_mode != kEmitAll && !modelInputs) {
        double dp = 0;
        auto it = record.info.find("DP");
        if (it != record.info.end())
            for (const std::string& v : it->second) dp += std::strtod(v.c_str(), nullptr);
        if (!(dp > 0)) {
            // The FORMAT and INFO values are already in the record, so they must be cleared or
            // they would leak into the next site. The earlier returns come before anything is
            // added.
            record.clear();
            return;
        }
    }

    bool anyHap = false;
    for (size_t j = 0; j < bndHaps.size() && j < outAlts.size(); ++j)
        anyHap = anyHap || (outAlts[j].len != 0 && !bndHaps[j].empty());
    if (anyHap)
        for (size_t j = 0; j < outAlts.size(); ++j)
            if (outAlts[j].len != 0)
                record.addInfo("BNDHAP", "%s", j < bndHaps.size() ? bndHaps[j].c_str() : "");

    VcfAllele ref = mergedRef;
    ref.len -= trim;
    for (size_t j = 0; j < outAlts.size(); ++j) {
        VcfAllele& a = outAlts[j];
        // Skips the same alleles as the trim computation above. Every allele shortened here was
        // measured there, so the bases cut off are equal to those cut from REF.
        if (a.len == 0 || isSpanDel(a) || isSymbolic(a) || (j < bndHaps.size() && !bndHaps[j].empty())) continue;
        a.len -= trim;
        mergedAlts[j].index = 0;
    }
    outputVariant(contig, static_cast<int>(pos), ref, outAlts, sampleLikelihoods, nullptr, qual, nullptr, nullptr,
                  refWindowStart, refWindowEnd, refbuf, dbsnpEvents);
}

Cigar clipCigar(const Cigar& cigar, int start, int end)
{
    Cigar out;
    // q is the position in the read; start and end are read positions too, with end exclusive.
    int64_t q = 0;
    for (uint32_t e : cigar) {
        if (q >= end) break;
        const uint32_t op = Cigar::getOp(e);
        const int64_t len = Cigar::getLength(e);
        const bool query = Cigar::consumesRead(op);
        const int64_t qend = q + (query ? len : 0);
        // An operation without read bases, such as a deletion, is kept whole if it lies strictly
        // inside the range. One that sits exactly at start or end is dropped.
        if (start < qend) {
            int64_t keep = len;
            // Clipping 5M2D5M to 3..8 keeps 5 - 3 = 2 of the first match, the deletion, and 8 - 5
            // = 3 of the second: 2M2D3M.
            if (query) keep = std::min<int64_t>(qend, end) - std::max<int64_t>(q, start);
            if (keep > 0) out.append(op, static_cast<uint64_t>(keep));
        }
        q = qend;
    }
    return out;
}
