/*
 * Reduces a cached VCF record to a TrackRecord and applies the shared rules to it: whether two
 * records may pair, whether their alleles agree, and which genotype and site classes they have.
 * buildTrackRecord has to run first, because matchScore, isConcordant and siteClass read the type
 * bits, allele count or allele texts it sets. Columns are walked in place, up to the next comma,
 * tab or terminating zero. siteClass builds on isFilteredRecord and genotypeClasses, and
 * isConcordant on alleleList.
 */
#include "algo/vqsr/eval/EvalRecord.h"

#include <cstring>

#include "readdata/vcf/VCFRecord.h"

namespace {

using Event = VCFCache::Event;

bool isSymbolicText(const char* text, uint32_t len)
{
    return len >= 3 && text[0] == '<' && text[len - 1] == '>';
}

bool sameText(const char* a, uint32_t alen, const char* b, uint32_t blen)
{
    return alen == blen && std::memcmp(a, b, alen) == 0;
}

const char* columnOrEmpty(const Event& e, Event::Column c)
{
    return e.has(c) ? e.column(c) : "";
}

// A C-library "%d" on [p, end): blanks, a sign, at least one digit.
bool readInt(const char*& p, const char* end, long long& out)
{
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p >= end || *p < '0' || *p > '9') return false;
    long long v = 0;
    // Digits after v has reached 2^40 are read but dropped, so v stays below about 1.1e13 and
    // cannot overflow.
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        if (v < (1LL << 40)) v = v * 10 + (*p - '0'); // large numbers only need to stay large
    out = negative ? -v : v;
    return true;
}

// Only the leading "a/b" is read, so text after the second number, as in "0/1:35", has no effect.
// "0|0" is hom-ref, "1/1" hom-var, and any two different numbers, "1/2" included, are het. A half
// call such as "./1" fails in readInt and is unparsable.
int8_t classOf(const char* p, const char* end)
{
    const size_t n = static_cast<size_t>(end - p);
    if (n >= 3 && p[0] == '.' && (p[1] == '/' || p[1] == '|') && p[2] == '.') return kGtNoCall;
    long long a = 0, b = 0;
    if (!readInt(p, end, a) || p >= end) return kGtUnparsable;
    const char sep = *p++;
    if (!readInt(p, end, b) || (sep != '/' && sep != '|')) return kGtUnparsable;
    if (a != b) return kGtHet;
    return a == 0 ? kGtHomRef : kGtHomVar;
}

} // namespace

TrackRecord buildTrackRecord(const Event* record, int32_t track)
{
    TrackRecord t;
    t.record = record;
    t.track = track;
    if (!record || !record->has(Event::kRef)) return t;
    const char* refText = record->column(Event::kRef);
    uint32_t r = 0;
    // The gap between the two column offsets includes the separator, hence the - 1. Without an ALT
    // column r stays 0 and the length comes from strlen.
    if (record->has(Event::kAlt) && record->offsets[Event::kAlt] != record->offsets[Event::kRef])
        r = record->offsets[Event::kAlt] - record->offsets[Event::kRef] - 1;
    t.ref = refText;
    t.refLen = r ? r : static_cast<uint32_t>(std::strlen(refText));
    // Only t.ref and t.refLen change to the one-byte code; r keeps the written length, which the
    // type test below compares with.
    if (isSymbolicText(t.ref, t.refLen)) {
        t.ref = symbolicAllele(t.ref, static_cast<int32_t>(t.refLen));
        t.refLen = 1;
    }
    if (!record->has(Event::kAlt)) return t;

    const char* alts = record->column(Event::kAlt);
    bool first = true;
    for (const char* a = alts;;) {
        const char* comma = std::strchr(a, ',');
        uint32_t len = comma ? static_cast<uint32_t>(comma - a) : static_cast<uint32_t>(std::strlen(a));
        // A "." entry gets length 0, which keeps it out of altCount and of the type bits.
        if (len == 1 && a[0] == '.')
            len = 0;
        else
            ++t.altCount;
        if (first) {
            t.alt = a;
            t.altLen = len ? len : static_cast<uint32_t>(std::strlen(alts));
            if (isSymbolicText(t.alt, t.altLen)) {
                t.alt = symbolicAllele(t.alt, static_cast<int32_t>(t.altLen));
                t.altLen = 1;
            }
            first = false;
        }
        // REF A (r = 1) with ALT "G,AT" sets kEvalSnp and then kEvalIndel, so type is 3. An ALT
        // equal to REF sets no bit, although altCount has counted it.
        if (len != 0 && !(len == r && std::memcmp(a, refText, r) == 0)) {
            if (isSymbolicText(a, len))
                t.type |= kEvalSymbolic;
            else if (len == r)
                t.type |= r == 1 ? kEvalSnp : kEvalMnp;
            else
                t.type |= kEvalIndel;
        }
        if (!comma) break;
        a = comma + 1;
    }
    return t;
}

// Types must be equal as whole bit sets: a pure SNP does not pair with a mixed SNP and indel
// record. A to G against A to T scores 1, and a side without a differing ALT scores 1 with
// anything.
int matchScore(const TrackRecord& eval, const TrackRecord& comp)
{
    if (eval.type == 0 || comp.type == 0) return 1;
    if (eval.type != comp.type) return 0;
    if (sameText(eval.alt, eval.altLen, comp.alt, comp.altLen) && sameText(eval.ref, eval.refLen, comp.ref, comp.refLen))
        return 2;
    return 1;
}

bool isFilteredRecord(const Event& record)
{
    const char* f = columnOrEmpty(record, Event::kFilter);
    return !(f[0] == 0 || std::strcmp(f, "PASS") == 0 || std::strcmp(f, ".") == 0);
}

void genotypeClasses(const TrackRecord& side, std::vector<int8_t>& out)
{
    out.clear();
    const char* samples = side.record ? columnOrEmpty(*side.record, Event::kSamples) : "";
    if (!samples[0]) {
        out.push_back(kGtUnparsable);
        return;
    }
    for (const char* p = samples;;) {
        const char* tab = std::strchr(p, '\t');
        const char* end = tab ? tab : p + std::strlen(p);
        out.push_back(classOf(p, end));
        if (!tab) break;
        p = tab + 1;
    }
}

void alleleList(const TrackRecord& side, std::vector<std::string_view>& out)
{
    out.clear();
    out.emplace_back(side.ref, side.refLen);
    if (!side.record || !side.record->has(Event::kAlt)) return;
    for (const char* a = side.record->column(Event::kAlt);;) {
        const char* comma = std::strchr(a, ',');
        auto len = static_cast<uint32_t>(comma ? comma - a : std::strlen(a));
        if (isSymbolicText(a, len))
            out.emplace_back(symbolicAllele(a, static_cast<int32_t>(len)), 1);
        else
            out.emplace_back(a, len);
        if (!comma) break;
        a = comma + 1;
    }
}

bool isConcordant(const TrackRecord& eval, const TrackRecord& comp)
{
    // A to G against G to A is concordant here. With more ALTs the test is one-sided: eval G
    // against comp "G,T" passes for the same REF, but eval "G,T" against comp G fails on T.
    if (eval.altCount == 1 && comp.altCount == 1) {
        const std::string_view er(eval.ref, eval.refLen), ea(eval.alt, eval.altLen);
        const std::string_view cr(comp.ref, comp.refLen), ca(comp.alt, comp.altLen);
        return (er == cr || er == ca) && (ea == cr || ea == ca);
    }
    // Scratch kept per thread: every engine counts on its own walker thread.
    thread_local std::vector<std::string_view> evalAlleles, compAlleles;
    alleleList(eval, evalAlleles);
    alleleList(comp, compAlleles);
    for (std::string_view a : evalAlleles) {
        bool found = false;
        for (std::string_view b : compAlleles) found = found || a == b;
        if (!found) return false;
    }
    return true;
}

// The order of the tests sets the priority: a filtered record is kSiteFiltered whatever its
// genotypes are. A record without samples counts as polymorphic on its ALT alone, while one whose
// samples are all no-calls or unparsable is monomorphic.
SiteClass siteClass(const TrackRecord& side)
{
    if (!side.record || side.type == 0) return kSiteNoCall;
    if (isFilteredRecord(*side.record)) return kSiteFiltered;
    if (!columnOrEmpty(*side.record, Event::kSamples)[0]) return kSitePolymorphic;
    thread_local std::vector<int8_t> classes;
    genotypeClasses(side, classes);
    for (int8_t c : classes)
        if (c == kGtHet || c == kGtHomVar) return kSitePolymorphic;
    return kSiteMonomorphic;
}
