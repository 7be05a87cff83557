// Classification and counting of CollectVCMetrics: allele kinds, genotype
// classes, dbSNP knowledge by position and kind, and the counters of one
// record for the summary and its carriers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/metrics/vcmetrics/VCMetrics.h"

namespace {

// atoi over a view that is not NUL-terminated at its end.
int32_t atoiView(std::string_view s)
{
    // Skips white space, takes one sign and stops at the first byte that is not a digit. A dot or
    // an empty view gives 0, which the genotype scan reads as no ALT allele.
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > INT32_MAX) v = INT32_MAX; // atoi's overflow is undefined; saturate
    }
    return static_cast<int32_t>(neg ? -v : v);
}

// Reads a whole leading integer (optional sign, at least one digit); false
// when there is none.
bool leadingInt(std::string_view s, size_t& i, int64_t& v)
{
    // On return i stands behind the digits, so the caller can test what follows. A sign without
    // digits gives false.
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    const size_t digits = i;
    v = 0;
    // Digits are still consumed once the value reaches INT32_MAX, but no longer added. The value
    // thus stays below 2^35, and i still reaches the end of the number.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        if (v < INT32_MAX) v = v * 10 + (s[i] - '0');
    if (neg) v = -v;
    return i > digits;
}

// Whatever is not one of the four pairs gives false, and count() then books the SNP as a
// transversion.
bool isTransition(std::string_view a, std::string_view b)
{
    if (a.size() != 1 || b.size() != 1) return false;
    const char x = a[0], y = b[0];
    return (x == 'A' && y == 'G') || (x == 'G' && y == 'A') || (x == 'C' && y == 'T') || (x == 'T' && y == 'C');
}

// Calls f with the index of each sample that is hom-var or het, the classes that carry an ALT
// allele.
template <class F>
void forEachCarrier(const std::vector<int8_t>& classOf, F&& f)
{
    for (size_t i = 0; i < classOf.size(); ++i)
        if (classOf[i] == 2 || classOf[i] == 3) f(i);
}

} // namespace

// The order of the tests matters: a symbolic allele such as <DEL> nearly always differs from REF
// in length and would pass for an indel if lengths were compared first. Against REF A, G is a SNP
// and AT an indel; AC against GT is an MNP.
uint32_t alleleKind(std::string_view ref, std::string_view alt)
{
    if (alt == ".") return 0;
    if (alt.size() == ref.size() && alt == ref) return 0;
    if (alt.size() >= 3 && ((alt.front() == '<' && alt.back() == '>') || (alt.front() == '.' && alt.back() == '.')))
        return kKindSymbolic;
    if (alt.find('[') != std::string_view::npos && alt.find(']') != std::string_view::npos) return kKindSymbolic;
    if (alt.size() != ref.size()) return kKindIndel;
    return alt.size() == 1 ? kKindSnp : kKindMnp;
}

// Combines the bits of all alleles: REF A with ALT AT,G gives indel and SNP together, 3. The last
// allele has no comma behind it and ends the loop.
uint32_t alleleKinds(std::string_view ref, std::string_view alts)
{
    uint32_t kinds = 0;
    size_t at = 0;
    for (;;) {
        const size_t comma = alts.find(',', at);
        kinds |= alleleKind(ref, alts.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return kinds;
}

int genotypeClass(std::string_view gt)
{
    // A missing first allele makes the whole genotype a no-call, and so does a missing second one:
    // ./1 and 1/. both give 0.
    if (gt.empty() || gt[0] == '.') return 0;
    size_t i = 0;
    int64_t a = 0, b = 0;
    if (!leadingInt(gt, i, a)) return 0;
    // Haploid: its one allele is the whole genotype.
    if (i == gt.size()) return a == 0 ? 1 : 2;
    if (gt[i] != '/' && gt[i] != '|') return 0;
    ++i;
    if (!leadingInt(gt, i, b)) return 0;
    if (a == b) return a == 0 ? 1 : 2;
    // Two different alleles are het even when neither is REF, as in 1/2.
    return 3;
}

// Shards are joined through this method, so a new counter that is left out here loses its counts.
// The derived values are left out because they must be computed from the sums.
void VCMetricsCounters::add(const VCMetricsCounters& o)
{
    totalSnps += o.totalSnps;
    snpsInDbsnp += o.snpsInDbsnp;
    filteredSnps += o.filteredSnps;
    totalIndels += o.totalIndels;
    filteredIndels += o.filteredIndels;
    indelsInDbsnp += o.indelsInDbsnp;
    multiallelicSnps += o.multiallelicSnps;
    multiallelicSnpsInDbsnp += o.multiallelicSnpsInDbsnp;
    complexIndels += o.complexIndels;
    complexIndelsInDbsnp += o.complexIndelsInDbsnp;
    singletons += o.singletons;
    refDepth += o.refDepth;
    altDepth += o.altDepth;
    novelDeletions += o.novelDeletions;
    novelInsertions += o.novelInsertions;
    novelTransitions += o.novelTransitions;
    novelTransversions += o.novelTransversions;
    dbsnpDeletions += o.dbsnpDeletions;
    dbsnpInsertions += o.dbsnpInsertions;
    dbsnpTransitions += o.dbsnpTransitions;
    dbsnpTransversions += o.dbsnpTransversions;
}

// Needs the final sums, so it runs after the last add. A ratio with a zero denominator is 0: ten
// transitions without a transversion give a Ti/Tv of 0.
void VCMetricsCounters::derive()
{
    auto ratio = [](int64_t a, int64_t b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
    novelSnps = totalSnps - snpsInDbsnp;
    // A fraction, not a percentage: 3 known SNPs of 4 give 0.75.
    if (totalSnps > 0) pctDbsnp = static_cast<float>(snpsInDbsnp) / static_cast<float>(totalSnps);
    dbsnpTitv = ratio(dbsnpTransitions, dbsnpTransversions);
    novelTitv = ratio(novelTransitions, novelTransversions);
    novelIndels = totalIndels - indelsInDbsnp;
    if (totalIndels > 0)
        pctDbsnpIndels = static_cast<float>(static_cast<double>(indelsInDbsnp) / static_cast<double>(totalIndels));
    dbsnpInsDelRatio = ratio(dbsnpInsertions, dbsnpDeletions);
    novelInsDelRatio = ratio(novelInsertions, novelDeletions);
    // The reference share of all depth: 30 reference and 20 ALT reads give 0.6.
    snpReferenceBias = ratio(refDepth, refDepth + altDepth);
}

void VCSampleMetrics::add(const VCSampleMetrics& o)
{
    VCMetricsCounters::add(o);
    het += o.het;
    homvar += o.homvar;
}

// Hides the base method, which is not virtual, so it has to be called on the sample type for the
// het ratio to be computed.
void VCSampleMetrics::derive()
{
    VCMetricsCounters::derive();
    hetHomvarRatio = homvar > 0 ? static_cast<double>(het) / static_cast<double>(homvar) : 0.0;
}

// The scratch vectors have one slot per sample, so one index serves them and the sample counters
// alike.
VCMetricsCounter::VCMetricsCounter(size_t n) : samples(n), classOf(n), refAd(n), altAd(n), twoAd(n) {}

// The scratch vectors can keep their content, since count() sets what it reads for each record.
void VCMetricsCounter::reset()
{
    summary = VCMetricsCounters();
    for (VCSampleMetrics& s : samples) s = VCSampleMetrics();
}

void VCMetricsCounter::add(const VCMetricsCounter& o)
{
    summary.add(o.summary);
    // Samples are matched by column index, so both counters must come from the same sample list.
    for (size_t i = 0; i < samples.size() && i < o.samples.size(); ++i) samples[i].add(o.samples[i]);
}

// Needs db in rising position and calls with rising p. The start index stops at the first record
// that may still matter, so ended records can remain behind a long one; the loop filters those out
// itself.
KnownFlags VCMetricsCounter::known(const std::vector<const VCFCache::Event*>& db, size_t& first, uint32_t p)
{
    // Records that ended at or before p cannot start or span any later
    // position either.
    while (first < db.size() && db[first]->end <= p && db[first]->pos < p) ++first;
    KnownFlags k;
    for (size_t i = first; i < db.size(); ++i) {
        const VCFCache::Event& e = *db[i];
        // Positions only rise from here, so no later record can start at or span p.
        if (e.pos > p) break;
        if (!e.has(VCFCache::Event::kAlt)) continue;
        // The end is exclusive: a deletion at 100 with end 105 still covers 104 but not 105.
        if (e.pos < p && e.end <= p) continue;
        const uint32_t kinds = alleleKinds(std::string_view(e.column(VCFCache::Event::kRef), e.length(VCFCache::Event::kRef)),
                                           std::string_view(e.column(VCFCache::Event::kAlt), e.length(VCFCache::Event::kAlt)));
        // Any ALT of a multi-allelic record is known, whatever its others.
        if (e.pos == p && (kinds & kKindSnp)) k.snp = true;
        // Set for an indel that starts at p and for one that spans it, whereas a SNP has to start
        // at p.
        if (kinds & kKindIndel) k.indel = true;
    }
    return k;
}

// Works in two stages. First the ALT, FORMAT and sample columns are read into the scratch vectors;
// then the kind of the carried alleles decides which counters go up. The early returns in the
// first stage leave all counters untouched.
void VCMetricsCounter::count(const VCFCache::Event& e, KnownFlags known)
{
    using E = VCFCache::Event;
    if (!e.has(E::kFormat) || !e.has(E::kAlt)) return;
    const std::string_view ref(e.column(E::kRef), e.length(E::kRef));
    const std::string_view altText(e.column(E::kAlt), e.length(E::kAlt));
    // These views point into the record's text and hold only as long as the record does.
    alts.clear();
    for (size_t at = 0;;) {
        const size_t comma = altText.find(',', at);
        alts.push_back(altText.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    const auto nAlt = static_cast<int32_t>(alts.size());

    // FORMAT keys: where GT and AD sit.
    const std::string_view format(e.column(E::kFormat), e.length(E::kFormat));
    // Key positions start at 0 and the first occurrence wins: GT:AD:DP gives 0 for GT and 1 for
    // AD. Without AD its position stays -1, which no field matches.
    int gtKey = -1, adKey = -1, keys = 0;
    for (size_t at = 0;; ++keys) {
        const size_t colon = format.find(':', at);
        const std::string_view key = format.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
        if (key == "GT" && gtKey < 0) gtKey = keys;
        else if (key == "AD" && adKey < 0) adKey = keys;
        if (colon == std::string_view::npos) {
            ++keys;
            break;
        }
        at = colon + 1;
    }
    if (gtKey < 0) return;

    used.assign(alts.size(), 0);
    const size_t n = samples.size();
    // Must be done for each record: when the sample text ends early, the remaining samples stay at
    // -1 instead of keeping the previous record's class. The depth vectors need no such step, as
    // they are read only for het samples, which this record has set.
    std::fill(classOf.begin(), classOf.end(), int8_t{-1});
    const char* text = e.has(E::kSamples) ? e.column(E::kSamples) : nullptr;
    bool anyClass = false;
    int64_t altCount = 0; // ALT copies over the samples
    int lastCarrier = -1;
    // One pass over the sample columns: each sample's values up to its tab,
    // the GT and AD values kept (a value missing at the end reads as empty).
    const char* p = text;
    for (size_t s = 0; s < n && p; ++s) {
        std::string_view gt, ad;
        int field = 0;
        const char* begin = p;
        char c;
        // Nothing but a tab or a NUL ends a sample, so the text has to be terminated. For
        // GT:AD:DP, the sample 0/1:12,8:20 yields 0/1 and 12,8.
        for (;; ++p) {
            c = *p;
            if (c != ':' && c != '\t' && c != '\0') continue;
            if (field == gtKey) gt = std::string_view(begin, static_cast<size_t>(p - begin));
            else if (field == adKey) ad = std::string_view(begin, static_cast<size_t>(p - begin));
            ++field;
            if (c != ':') break;
            begin = p + 1;
        }
        // After the last column p becomes null, which also ends the loop over the samples.
        p = c == '\t' ? p + 1 : nullptr;

        // Every allele number of GT marks its ALT allele as used.
        for (size_t at = 0;;) {
            // 1/2 marks the first and second ALT. A 0, a dot and a number beyond the ALT column
            // mark nothing.
            size_t sep = at;
            while (sep < gt.size() && gt[sep] != '/' && gt[sep] != '|') ++sep;
            const int32_t allele = atoiView(gt.substr(at, sep - at));
            if (allele >= 1 && allele <= nAlt) used[static_cast<size_t>(allele - 1)] = 1;
            if (sep >= gt.size()) break;
            at = sep + 1;
        }
        classOf[s] = static_cast<int8_t>(genotypeClass(gt));
        anyClass = true;
        if (classOf[s] == 3) {
            altCount += 1;
            lastCarrier = static_cast<int>(s);
        } else if (classOf[s] == 2) {
            // A haploid carrier holds one copy.
            altCount += gt.find_first_of("/|") == std::string_view::npos ? 1 : 2;
            lastCarrier = static_cast<int>(s);
        }
        // AD: its first two values; a sample without AD has the single depth 0.
        refAd[s] = altAd[s] = 0;
        twoAd[s] = 0;
        size_t comma = 0;
        while (comma < ad.size() && ad[comma] != ',') ++comma;
        // Of 12,8,3 the values 12 and 8 are kept. A lone 12 leaves twoAd at 0, which excludes the
        // sample from the depth sums.
        refAd[s] = atoiView(ad.substr(0, comma));
        if (comma < ad.size()) {
            twoAd[s] = 1;
            size_t next = comma + 1;
            while (next < ad.size() && ad[next] != ',') ++next;
            altAd[s] = atoiView(ad.substr(comma + 1, next - comma - 1));
        }
    }

    // Only alleles that some genotype carries decide the kind. With REF A, ALT G,AT and genotypes
    // 0/1 the record is a pure SNP, though its three alleles make it multi-allelic below. SNP and
    // indel carried together give 3, which matches no class.
    uint32_t kind = 0;
    for (size_t a = 0; a < alts.size(); ++a)
        if (used[a]) kind |= alleleKind(ref, alts[a]);
    if (kind == 0 || !anyClass) return;
    bool allHomRef = true;
    // Samples without a column are passed over, but a no-call prevents the record from being all
    // hom-ref.
    for (size_t s = 0; s < n; ++s)
        if (classOf[s] >= 0 && classOf[s] != 1) allHomRef = false;
    if (allHomRef) return;

    // Adds to the summary and to every carrier.
    auto both = [&](auto field, auto amount) {
        // A record with three carriers adds the amount once to the summary and once to each of the
        // three, so the sample counts can sum to more than the summary.
        summary.*field += amount;
        forEachCarrier(classOf, [&](size_t s) { samples[s].*field += amount; });
    };

    const std::string_view filter(e.column(E::kFilter), e.has(E::kFilter) ? e.length(E::kFilter) : 0);
    // A missing FILTER column passes, as do PASS and a dot. Any other value ends here, before
    // genotypes, singletons and depths are counted, and only pure SNPs and pure indels have a
    // filtered counter.
    const bool passing = !e.has(E::kFilter) || filter == "PASS" || filter == ".";
    if (!passing) {
        if (kind == kKindSnp) both(&VCMetricsCounters::filteredSnps, int64_t{1});
        else if (kind == kKindIndel) both(&VCMetricsCounters::filteredIndels, int64_t{1});
        return;
    }

    // Counted for passing records of every kind, also for those that fall into no class below.
    for (size_t s = 0; s < n; ++s) {
        if (classOf[s] == 3) ++samples[s].het;
        else if (classOf[s] == 2) ++samples[s].homvar;
    }
    // Each carrier adds at least one copy, so a count of 1 means a single carrier, and lastCarrier
    // is that sample's index.
    if (altCount == 1) {
        ++summary.singletons;
        ++samples[static_cast<size_t>(lastCarrier)].singletons;
    }
    // REF plus all ALT alleles listed, whether or not a genotype uses them.
    const size_t alleles = alts.size() + 1;
    const std::string_view alt = alts[0];
    bool complex = false;
    if (kind == kKindSnp && alleles == 2) {
        both(&VCMetricsCounters::totalSnps, int64_t{1});
        const bool ti = isTransition(ref, alt);
        // Known means that dbSNP has some SNP starting at this position; the bases are not
        // compared.
        if (known.snp) {
            both(&VCMetricsCounters::snpsInDbsnp, int64_t{1});
            both(ti ? &VCMetricsCounters::dbsnpTransitions : &VCMetricsCounters::dbsnpTransversions, int64_t{1});
        } else {
            both(ti ? &VCMetricsCounters::novelTransitions : &VCMetricsCounters::novelTransversions, int64_t{1});
        }
        // Only het samples with two AD values enter the reference bias, as they are expected to
        // show both alleles.
        for (size_t s = 0; s < n; ++s) {
            if (classOf[s] != 3 || !twoAd[s]) continue;
            samples[s].refDepth += refAd[s];
            samples[s].altDepth += altAd[s];
            summary.refDepth += refAd[s];
            summary.altDepth += altAd[s];
        }
    } else if (kind == kKindSnp) {
        both(&VCMetricsCounters::multiallelicSnps, 1.0);
        if (known.snp) both(&VCMetricsCounters::multiallelicSnpsInDbsnp, 1.0);
    } else if (kind == kKindIndel && alleles == 2) {
        // Simple means that the first base is shared and one side is just that base. A to AT is an
        // insertion and ATG to A a deletion, while ATG to AC is complex.
        const bool simple = !ref.empty() && !alt.empty() && ref[0] == alt[0] && (ref.size() == 1 || alt.size() == 1);
        if (simple) {
            both(&VCMetricsCounters::totalIndels, int64_t{1});
            // The lengths differ for an indel, so a REF of one base can only have a longer ALT.
            const bool insertion = ref.size() == 1;
            if (known.indel) {
                both(&VCMetricsCounters::indelsInDbsnp, int64_t{1});
                both(insertion ? &VCMetricsCounters::dbsnpInsertions : &VCMetricsCounters::dbsnpDeletions, int64_t{1});
            } else {
                both(insertion ? &VCMetricsCounters::novelInsertions : &VCMetricsCounters::novelDeletions, int64_t{1});
            }
        } else {
            complex = true;
        }
    } else if (kind == kKindIndel) {
        // An indel with more than one listed ALT is complex whatever its alleles look like.
        complex = true;
    }
    if (complex) {
        both(&VCMetricsCounters::complexIndels, 1.0);
        if (known.indel) both(&VCMetricsCounters::complexIndelsInDbsnp, 1.0);
    }
}

namespace {

void appendG(std::string& out, double v)
{
    char buf[40];
    // Six significant digits at most, so two thirds prints as 0.666667, and the buffer has ample
    // room.
    const int n = std::snprintf(buf, sizeof buf, "%g", v);
    out.append(buf, static_cast<size_t>(n));
}

// The order must match kColumns name by name, as nothing else ties a value to its heading. The
// last value is written without the helper because it ends in a newline, not a tab.
void appendRow(std::string& out, const VCMetricsCounters& c)
{
    auto i = [&](int64_t v) {
        out += std::to_string(v);
        out += '\t';
    };
    auto d = [&](double v) {
        appendG(out, v);
        out += '\t';
    };
    i(c.totalSnps);
    i(c.snpsInDbsnp);
    i(c.novelSnps);
    i(c.filteredSnps);
    d(c.pctDbsnp);
    d(c.dbsnpTitv);
    d(c.novelTitv);
    i(c.totalIndels);
    i(c.novelIndels);
    i(c.filteredIndels);
    d(c.pctDbsnpIndels);
    i(c.indelsInDbsnp);
    d(c.dbsnpInsDelRatio);
    d(c.novelInsDelRatio);
    d(c.multiallelicSnps);
    d(c.multiallelicSnpsInDbsnp);
    d(c.complexIndels);
    d(c.complexIndelsInDbsnp);
    d(c.snpReferenceBias);
    out += std::to_string(c.singletons);
    out += '\n';
}

// Shared by both tables; the detail table puts two columns of its own in front.
constexpr const char* kColumns =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS";

} // namespace

std::string formatVCSummary(const VCMetricsCounters& s)
{
    std::string out = kColumns;
    out += '\n';
    appendRow(out, s);
    // An empty line closes the table.
    out += '\n';
    return out;
}

std::string formatVCDetail(const std::vector<std::string>& names, const std::vector<VCSampleMetrics>& samples)
{
    std::string out = "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t";
    out += kColumns;
    out += '\n';
    for (size_t i = 0; i < samples.size(); ++i) {
        // Names and samples are paired by index, so there must be a name for each sample; finish
        // passes the list that sized the counter.
        out += names[i];
        out += '\t';
        appendG(out, samples[i].hetHomvarRatio);
        out += '\t';
        appendRow(out, samples[i]);
    }
    out += '\n';
    return out;
}
