/*
 * Turns VCF records into the rows of numbers that the tree models read. configure() resolves the
 * feature names of a model, extractFeatures() fills a FeatureRecord from one record,
 * computeNeighbourhood() adds what depends on nearby records, encodeCategorical() turns texts into
 * codes, and featureValues() lays the result out in catalogue order. mirrorRecord() swaps the two
 * called alternates for a second row; encodeCategorical() must run again after it, because the
 * alternate text has changed while its codes have not. The neighbourhood needs the whole batch
 * extracted first.
 */
#include "algo/vmodel/DNAModelData.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "algo/annotator/FisherExact.h"
#include "base/Error.h"

// ---- catalogue and encoders ----

namespace {

// A name's place here is its column in featureValues(), so the two orders must change together.
// The columns run from 0 (QUAL) to 81 (DB_present).
const char* const kCatalogue[kNumFeatures] = {
    "QUAL", "MQRankSum", "FS", "MQ", "MQ0", "SOR", "DP", "QD", "NBQ", "GQ", "Entropy", "ReadPosEndDist", "AC", "DB",
    "REF", "ALT", "AD_0", "AD_2", "PL_1", "PL_2", "PL_3", "PL_1_r", "PL_5_r", "PLdiffOverDP", "DPdiffratio",
    "AD_1_r", "AD_2_r", "AD_diff_DP", "PL_12_diff_r", "AD_12_diff", "PL_12_diff_DP", "MQ_by_NBQ", "MQRS_by_DP",
    "UDP_r", "GQ_by_DP", "PL_34_diff_r", "PL_35_diff_r", "PL_01_diff", "PL_02_diff", "PL_23_diff_DP",
    "PL_13_diff_DP", "mq_prev_diff_r", "mq_after_diff_r", "pos_dist_mean", "mq_diff_mean", "qual_prev_diff_r",
    "qual_after_diff_r", "UDP_diff", "GC", "NB_20", "NB_100", "NB_200", "NB_1000", "NB_QUAL_MEAN_100",
    "NB_QUAL_MEAN_200", "NB_QUAL_MEAN_1000", "NB_MQ_MEAN_100", "NB_MQ_MEAN_200", "NB_MQ_MEAN_1000",
    "NB_NBQ_MEAN_100", "NB_NBQ_MEAN_200", "NB_NBQ_MEAN_1000", "NB_GQ_MEAN_100", "NB_GQ_MEAN_200",
    "NB_GQ_MEAN_1000", "NB_ReadPosEndDist_MEAN_100", "NB_ReadPosEndDist_MEAN_200", "NB_ReadPosEndDist_MEAN_1000",
    "NB_AD_diff_DP_MEAN_100", "NB_AD_diff_DP_MEAN_200", "NB_AD_diff_DP_MEAN_1000", "REF_ALT_inter",
    "AC_MLEAF_inter", "RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU", "RPA_0", "RPA_1_d", "RPA_2_d", "DB_present"};

// The columns of these features hold encoder codes, which name a category and have no magnitude.
// resolveFeatures() passes this on as a flag.
const char* const kCategorical[] = {"AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU", "DB_present"};

const std::map<std::string, int32_t, std::less<>>& catalogueIndex()
{
    static const std::map<std::string, int32_t, std::less<>> index = [] {
        std::map<std::string, int32_t, std::less<>> m;
        for (int32_t i = 0; i < kNumFeatures; ++i) m.emplace(kCatalogue[i], i);
        return m;
    }();
    return index;
}

// The loops wrap this in a string_view so that the terminating zero is not taken as a fifth base.
// Its order is also the order of the base counts in encodeCategorical().
const char kBases[] = "ACGT";

// Gives 16 texts: four single bases and twelve ordered pairs. Both "C,T" and "T,C" are present,
// since mirroring turns one into the other. Positions become codes, so "A" is 0, "A,C" is 1 and
// "C" is 4.
std::vector<std::string> snpAltValues()
{
    std::vector<std::string> v;
    for (char x : std::string_view(kBases)) {
        v.emplace_back(1, x);
        for (char y : std::string_view(kBases))
            if (y != x) v.push_back(std::string{x, ',', y});
    }
    return v;
}

// Gives 65 texts: 16 of one to three bases for each first base, and "multi". Longer texts whose
// last base equals the first, such as "AA" or "ACA", are not listed.
std::vector<std::string> indelAlleleValues()
{
    std::vector<std::string> v;
    for (char a : std::string_view(kBases)) {
        v.emplace_back(1, a);
        for (char b : std::string_view(kBases)) {
            if (b != a) v.push_back(std::string{a, b});
            for (char c : std::string_view(kBases))
                if (c != a) v.push_back(std::string{a, b, c});
        }
    }
    v.emplace_back("multi");
    // Codes are positions after this sort, so adding or removing a value shifts the codes behind
    // it.
    std::sort(v.begin(), v.end());
    return v;
}

// Gives 89 texts. The numbers 4 to 14 stand for repeat units of that length, as
// encodeCategorical() writes them, and the empty text for a record without RU. Units of one
// repeated base, such as "AA" or "AAA", are left out.
std::vector<std::string> ruValues()
{
    std::vector<std::string> v{""};
    for (int n = 4; n <= 14; ++n) v.push_back(std::to_string(n));
    for (char a : std::string_view(kBases)) {
        v.emplace_back(1, a);
        for (char b : std::string_view(kBases)) {
            if (b != a) v.push_back(std::string{a, b});
            for (char c : std::string_view(kBases))
                if (!(a == b && b == c)) v.push_back(std::string{a, b, c});
        }
    }
    v.emplace_back("multi");
    // Sorts as text, not by number: the empty text gets code 0, "10" gets 1, "14" gets 5 and "4"
    // gets 6.
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// A value's code is its position in the list it is given, so reordering a list changes the numbers
// the trees see.
template <class T>
DNAModelData::Encoder<T>::Encoder(std::vector<T> values) : values_(std::move(values))
{
    for (size_t i = 0; i < values_.size(); ++i) codes_.emplace(values_[i], static_cast<int32_t>(i));
}

// The constructor is defined in this source file, so both value types need an instantiation here
// to link from elsewhere.
template class DNAModelData::Encoder<std::string>;
template class DNAModelData::Encoder<bool>;

DNAModelData::SnpEncoders DNAModelData::makeSnpEncoders()
{
    // The combined list holds a reference base with alternates that do not contain it: 3 single
    // bases and 6 pairs for each reference, 36 in all. "A_C" gets code 0, "A_C,G" gets 1 and "A_G"
    // gets 3.
    std::vector<std::string> alts = snpAltValues(), refAlt;
    for (char r : std::string_view(kBases))
        for (const std::string& a : alts)
            if (a.find(r) == std::string::npos) refAlt.push_back(std::string(1, r) + "_" + a);
    // The allele count texts are not sorted: "1,1" is 0, "1" is 1 and "2" is 2.
    return SnpEncoders{TextEncoder({"1,1", "1", "2"}), TextEncoder({"A", "C", "G", "T"}), TextEncoder(alts),
                       TextEncoder(refAlt),
                       TextEncoder({"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"}), Encoder<bool>({false, true})};
}

DNAModelData::IndelEncoders DNAModelData::makeIndelEncoders()
{
    // REF and ALT take the same list, so an allele has the same code in either column.
    return IndelEncoders{TextEncoder({"1,1", "1", "2"}), TextEncoder(indelAlleleValues()),
                         TextEncoder(indelAlleleValues()), TextEncoder(ruValues()), Encoder<bool>({false, true})};
}

DNAModelData::DNAModelData() : snpEnc_(makeSnpEncoders()), indelEnc_(makeIndelEncoders()) {}

const std::vector<std::string>& DNAModelData::catalogue()
{
    static const std::vector<std::string> names(kCatalogue, kCatalogue + kNumFeatures);
    return names;
}

namespace {

// Keeps catalogue order and leaves 69 of the 82 names. The two callers append their own, which
// gives 71 for SNPs and 74 for indels.
std::vector<std::string> commonDefaults()
{
    static const std::string_view excluded[] = {"MQ0",    "GC",     "REF_ALT_inter", "AC_MLEAF_inter", "RU_A_r",
                                                "RU_C_r", "RU_G_r", "RU_T_r",        "RU",             "RPA_0",
                                                "RPA_1_d", "RPA_2_d", "DB_present"};
    std::vector<std::string> v;
    for (const char* n : kCatalogue)
        if (std::find(std::begin(excluded), std::end(excluded), n) == std::end(excluded)) v.emplace_back(n);
    return v;
}

} // namespace

const std::vector<std::string>& DNAModelData::defaultSnpFeatures()
{
    static const std::vector<std::string> v = [] {
        std::vector<std::string> l = commonDefaults();
        // These two codes are filled by the SNP branch of encodeCategorical() alone.
        l.insert(l.end(), {"REF_ALT_inter", "AC_MLEAF_inter"});
        return l;
    }();
    return v;
}

const std::vector<std::string>& DNAModelData::defaultIndelFeatures()
{
    static const std::vector<std::string> v = [] {
        std::vector<std::string> l = commonDefaults();
        // These five values are filled by the indel branch of encodeCategorical() alone.
        l.insert(l.end(), {"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"});
        return l;
    }();
    return v;
}

bool DNAModelData::isCategorical(const std::string& name)
{
    return std::find(std::begin(kCategorical), std::end(kCategorical), name) != std::end(kCategorical);
}

// Keeps the order of the given names, and a repeated name gives a repeated entry. One name outside
// the catalogue rejects the whole list, as there is no column to compute it from.
std::vector<FeatureSpec> DNAModelData::resolveFeatures(const std::vector<std::string>& names) const
{
    std::vector<FeatureSpec> out;
    out.reserve(names.size());
    for (const std::string& n : names) {
        auto it = catalogueIndex().find(n);
        if (it == catalogueIndex().end())
            throw InvalidArgument(
                "DNAModel: model file does not match the software version. You may want to use a newer software version.");
        out.push_back({kCatalogue[it->second], it->second, isCategorical(n)});
    }
    return out;
}

// Settles the mirror mode and both feature lists. A "mirror" parameter wins over the default that
// follows from the version. In mirrorRecord() 0 turns mirroring off, 1 limits it to indels with a
// repeat unit, and other values act like 2.
void DNAModelData::configure(uint64_t version, const std::map<std::string, std::string>& params,
                             const std::vector<std::string>& snpNames, const std::vector<std::string>& indelNames)
{
    version_ = version;
    auto it = params.find("mirror");
    if (it != params.end()) {
        // Read like atoi: leading digits only, none gives 0; clamped to int.
        const long long v = std::strtoll(it->second.c_str(), nullptr, 10);
        // The wide value is clamped before the cast, so "3000000000" becomes 2147483647 instead of
        // wrapping to a negative mode.
        mirror_ = static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
    } else {
        mirror_ = version < 20220112 ? 0 : 2;
    }
    snp_ = resolveFeatures(snpNames);
    indel_ = resolveFeatures(indelNames);
}

bool jsonHasKey(const std::string& key, const nlohmann::json& v)
{
    // Arrays, scalars and null answer false.
    return v.is_object() && v.contains(key);
}

// ---- per-record features ----

namespace {

// Two's-complement arithmetic on 32-bit values: the differences of the
// trained features wrap instead of being undefined.
inline int32_t wrapSub(int32_t a, int32_t b)
{
    // INT32_MIN minus 1 gives INT32_MAX.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Truncation toward zero to 32 bits; NaN and values outside the range give
// INT32_MIN, what the trained models saw from the hardware conversion.
inline int32_t truncInt32(double v)
{
    // The test is negated so that NaN, which fails both comparisons, is caught too. The open lower
    // bound lets -2147483648.5 through, which truncates to INT32_MIN.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A single byte below 32 is an index into the table of symbolic names; an index without a name
// reads as "<*>". The cast to unsigned keeps bytes from 128 up from passing as small numbers. The
// view can point into the record's own storage, so it must not outlive the record.
std::string_view alleleView(const VcfAllele& a)
{
    if (a.len == 1 && static_cast<unsigned char>(a.data[0]) < 32) {
        const char* name = symbolicAlleleNames[static_cast<unsigned char>(a.data[0])];
        return name ? std::string_view(name) : std::string_view("<*>");
    }
    return a.len > 0 ? std::string_view(a.data, static_cast<size_t>(a.len)) : std::string_view();
}

void joinValues(const VCFRecord::Values* v, std::string& out)
{
    // Cleared before the null test, so a missing key does not leave the previous text behind.
    out.clear();
    if (!v) return;
    for (size_t i = 0; i < v->size(); ++i) {
        if (i) out += ',';
        out += (*v)[i];
    }
}

// Reads numbers out of one record, naming the record in its errors.
struct NumberReader {
    const VCFRecord& r;

    [[noreturn]] void bad(const char* where, std::string_view key, const std::string& text) const
    {
        // The stored position counts from 0 and the message from 1. It is widened first so that
        // adding 1 cannot overflow.
        throw RuntimeError("DNAModel: " + r.chrom + ":" + std::to_string(int64_t(r.pos) + 1) + ": " + where + " " +
                           std::string(key) + " value \"" + text + "\" is not a number in range");
    }

    static bool missing(const std::string& t) { return t.empty() || t == "."; }

    // A missing key, a list shorter than i, an empty text and "." give dflt; a text that does not
    // start with a number throws.
    double dbl(const VCFRecord::Values* v, size_t i, const char* where, std::string_view key, double dflt) const
    {
        if (!v || i >= v->size() || missing((*v)[i])) return dflt;
        const std::string& t = (*v)[i];
        char* end = nullptr;
        errno = 0;
        const double d = std::strtod(t.c_str(), &end);
        // Overflow is refused, while underflow passes with the tiny or zero value that strtod
        // returns. Text after the number is ignored, so "12x" reads as 12.
        if (end == t.c_str() || (errno == ERANGE && std::isinf(d))) bad(where, key, t);
        return d;
    }

    int32_t integer(const VCFRecord::Values* v, size_t i, const char* where, std::string_view key, int32_t dflt) const
    {
        if (!v || i >= v->size() || missing((*v)[i])) return dflt;
        const std::string& t = (*v)[i];
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(t.c_str(), &end, 10);
        // ERANGE covers what exceeds long long, the two comparisons what exceeds 32 bits:
        // 3000000000 passes the first and fails the second. Reading stops at a decimal point, so
        // "2.7" gives 2.
        if (end == t.c_str() || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) bad(where, key, t);
        return static_cast<int32_t>(n);
    }
};

// Null goes in and comes out, so a record without its sample column falls through to the defaults
// of NumberReader without a test at each call.
const VCFRecord::Values* lookup(const VCFRecord::ValueMap* m, std::string_view key)
{
    if (!m) return nullptr;
    auto it = m->find(key);
    return it == m->end() ? nullptr : &it->second;
}

void resetRecord(FeatureRecord& f)
{
    // Copy-assigning the empty texts keeps their storage: callers reuse one
    // record line after line.
    static const FeatureRecord fresh;
    f = fresh;
}

// The order of a PL list: 0/0 is 0, 0/1 is 1, 1/1 is 2, 0/2 is 3, 1/2 is 4 and 2/2 is 5.
inline int64_t diploidIndex(int64_t a, int64_t b) { return b * (b + 1) / 2 + a; } // genotype a/b, a <= b

// The values that depend on which called allele comes first; mirroring
// recomputes them after swapping.
void deriveFromAlleles(FeatureRecord& f)
{
    const double dp = f.DP;
    const double plMax = std::max({double(f.PL0), double(f.PL_1), double(f.PL_2)});
    const double plMin = std::min({double(f.PL0), double(f.PL_1), double(f.PL_2)});
    // The middle of three values is their sum less the largest and the smallest: 30, 0 and 45 give
    // 75 - 45 - 0 = 30.
    f.plMedian = double(f.PL0) + f.PL_1 + f.PL_2 - plMax - plMin;
    f.PLdiffOverDP = f.plMedian / (dp + 1);
    f.PL_12_diff_r = f.PL_1_r - f.plRatio2;
    f.AD_12_diff = wrapSub(f.adFirst, f.adSecond);
    // The divisions are in double, so a depth of 0 yields an infinity or NaN in these three
    // columns and does not trap.
    f.PL_12_diff_DP = (double(f.PL_1) - f.PL_2) / dp;
    f.PL_23_diff_DP = (double(f.PL_2) - f.PL_3) / dp;
    f.PL_13_diff_DP = (double(f.PL_1) - f.PL_3) / dp;
    f.PL_34_diff_r = f.plRatio3 - f.plRatio4;
    f.PL_35_diff_r = f.plRatio3 - f.PL_5_r;
    f.PL_01_diff = wrapSub(f.PL_1, f.PL0);
    f.PL_02_diff = wrapSub(f.PL_2, f.PL0);
}

} // namespace

// Sets variantType to 0 for a SNP, 1 for other lengths and -1 when there is nothing to model.
// After -1 the numeric features keep their reset values, so callers must test it before using
// them.
void DNAModelData::extractFeatures(VcfVariant v, const VCFHeader& header, FeatureRecord& f) const
{
    const VCFRecord& r = *v.record;
    const NumberReader num{r};
    resetRecord(f);

    const VCFRecord::ValueMap* sample = nullptr;
    // Reads the header's first sample alone. If the record lacks it, sample stays null and the
    // FORMAT values take their defaults.
    if (!header.getSamples().empty()) {
        auto it = r.format.find(header.getSamples()[0]);
        if (it != r.format.end()) sample = &it->second;
    }
    const VCFRecord::ValueMap* info = &r.info;

    f.refText.assign(alleleView(r.ref));
    f.variantType = f.refText.size() != 1 ? 1 : 0;
    const int32_t altCount = static_cast<int32_t>(r.alts.size());

    // Genotype allele counts. Indexes outside 0..altCount are read and
    // skipped: they name no allele of the record.
    std::string gt;
    joinValues(lookup(sample, "GT"), gt);
    int32_t smallCounts[16] = {};
    std::vector<int32_t> bigCounts;
    int32_t* counts = smallCounts;
    // The fixed array serves up to 15 alternates plus the reference; longer lists go to the heap.
    if (altCount + 1 > 16) {
        bigCounts.assign(size_t(altCount) + 1, 0);
        counts = bigCounts.data();
    }
    // One pass per allele, each stepping over its separator. "0/1" adds one to counts[0] and to
    // counts[1] and ends with ploidy 2. "./." counts no allele but also ends with ploidy 2.
    for (size_t i = 0; i < gt.size();) {
        if (gt[i] == '.') {
            ++i;
        } else {
            char* end = nullptr;
            errno = 0;
            const long long a = std::strtoll(gt.c_str() + i, &end, 10);
            const size_t used = static_cast<size_t>(end - (gt.c_str() + i));
            if (used == 0) {
                ++i; // not a number: one character, no allele
            } else {
                if (errno != ERANGE && a >= 0 && a <= altCount) ++counts[a];
                i += used;
            }
        }
        ++i; // the separator, "/" or "|" alike
        ++f.ploidy;
    }

    // The symbolic allele is recognised only as the last alternate; n then leaves it out, so it is
    // not taken as a called allele.
    f.hasNonRef = altCount > 0 && alleleView(r.alts.back()) == "<NON_REF>";
    const int32_t n = altCount - (f.hasNonRef ? 1 : 0);
    // Leaves when no real alternate exists, or when a record with <NON_REF> is called reference
    // throughout: "0/0" has counts[0] 2 and ploidy 2. An absent GT has 0 and 0 and leaves as well,
    // whereas "./." has 0 and 2 and goes on.
    if (n == 0 || (f.hasNonRef && counts[0] == f.ploidy)) {
        f.variantType = -1;
        return;
    }

    // Starts both one past the last allele, so an allele that is not found reads beyond the end of
    // AD, RPA, MLEAF and PL and gets the default. With one alternate the value is 2, and genotype
    // 0/2 has index 3 in a PL list of three.
    f.firstAllele = f.secondAllele = altCount + 1;
    for (int32_t i = 1; i <= n; ++i) {
        // With <NON_REF> the genotype decides which alternates count: C, T, <NON_REF> and "0/2"
        // give firstAllele 2 and the text "T". Without it the first two alternates are taken,
        // whatever the genotype says.
        if (f.hasNonRef && counts[i] == 0) continue;
        if (f.calledAltCount == 2) break;
        (f.calledAltCount == 0 ? f.firstAllele : f.secondAllele) = i;
        ++f.calledAltCount;
        const std::string_view alt = alleleView(r.alts[size_t(i) - 1]);
        // One alternate of another length makes the whole record an indel.
        if (alt.size() != 1) f.variantType = 1;
        if (!f.altText.empty()) f.altText += ',';
        f.altText += alt;
    }

    // With <NON_REF> the count text comes from the genotype instead of INFO: "0/1" gives "1",
    // "1/1" gives "2" and "1/2" gives "1,1". A haploid "1" has no reference allele and so gives
    // "2" too.
    if (!f.hasNonRef)
        joinValues(lookup(info, "AC"), f.acText);
    else if (f.calledAltCount == 1)
        f.acText = counts[0] == 0 ? "2" : "1";
    else if (f.calledAltCount == 2)
        f.acText = "1,1";

    f.position = static_cast<uint32_t>(r.pos);
    f.QUAL = r.qual;
    f.MQRankSum = num.dbl(lookup(info, "MQRankSum"), 0, "INFO", "MQRankSum", kMissing);
    f.FS = num.dbl(lookup(info, "FS"), 0, "INFO", "FS", kMissing);
    f.MQ = num.dbl(lookup(info, "MQ"), 0, "INFO", "MQ", kMissing);
    f.MQ0 = num.integer(lookup(info, "MQ0"), 0, "INFO", "MQ0", kMissingInt);
    f.SOR = num.dbl(lookup(info, "SOR"), 0, "INFO", "SOR", kMissing);
    f.DP = num.integer(lookup(info, "DP"), 0, "INFO", "DP", kMissingInt);
    f.QD = num.dbl(lookup(info, "QD"), 0, "INFO", "QD", kMissing);
    f.NBQ = num.dbl(lookup(info, "NBQ"), 0, "INFO", "NBQ", kMissing);
    f.GQ = num.integer(lookup(sample, "GQ"), 0, "FORMAT", "GQ", kMissingInt);
    f.GC = num.dbl(lookup(info, "GC"), 0, "INFO", "GC", kMissing);
    f.formatDP = num.integer(lookup(sample, "DP"), 0, "FORMAT", "DP", kMissingInt);
    f.UDP = num.integer(lookup(info, "UDP"), 0, "INFO", "UDP", kMissingInt);
    f.ReadPosEndDist = num.dbl(lookup(info, "ReadPosEndDist"), 0, "INFO", "ReadPosEndDist", kMissing);
    f.Entropy = num.dbl(lookup(info, "Entropy"), 0, "INFO", "Entropy", kMissing);
    f.dbFlag = info->count("DB") != 0;

    // Fills in site values that such records may lack. A negative value is taken as absent, so one
    // that was read is kept.
    if (f.hasNonRef) {
        if (f.MQ < 0 && f.DP > 0) {
            const double raw = num.dbl(lookup(info, "RAW_MQ"), 0, "INFO", "RAW_MQ", kMissing);
            // RAW_MQ is a sum of squares, hence the root of the mean: 36000 over a depth of 10
            // gives 60.
            if (raw >= 0) f.MQ = std::sqrt(raw / f.DP);
        }
        // Divides by the sample's depth, whereas MQ above uses the one from INFO.
        if (f.QD < 0 && f.formatDP > 0) f.QD = f.QUAL / f.formatDP;
        if (f.FS < 0 && f.SOR < 0) {
            const VCFRecord::Values* sb = lookup(sample, "SB");
            int32_t s[4] = {kMissingInt, kMissingInt, kMissingInt, kMissingInt};
            for (size_t i = 0; i < 4; ++i) {
                // Stops at the first absent count. The rest stay missing, and the test below then
                // skips both values.
                if (i > 0 && s[i - 1] < 0) break;
                s[i] = num.integer(sb, i, "FORMAT", "SB", kMissingInt);
            }
            if (s[0] >= 0 && s[1] >= 0 && s[2] >= 0 && s[3] >= 0) {
                // One is added to each count so that no ratio divides by zero. Four counts of 10
                // give 11 each, and SOR is log(1 * 2 / 1), about 0.69.
                const double a = s[0] + 1.0, b = s[1] + 1.0, c = s[2] + 1.0, d = s[3] + 1.0;
                f.SOR = std::log((std::min(a, b) / std::max(a, b)) * (b * c / (a * d) + a * d / (b * c)) /
                                 (std::min(c, d) / std::max(c, d)));
                // Up to two reads leave FS missing. The sum is taken in 64 bits because four large
                // counts could overflow an int.
                if (int64_t(s[0]) + s[1] + s[2] + s[3] > 2) {
                    int table[4] = {s[0], s[1], s[2], s[3]};
                    const int target = 200;
                    const double p = fisherExactTest(&target, table, false);
                    // Phred scale: p = 0.01 gives 20. The lower bound keeps a p that rounds to
                    // slightly above 1 from giving a negative score.
                    f.FS = std::max(0.0, -10.0 * std::log10(p));
                }
            }
        }
    }

    const VCFRecord::Values* mleaf = lookup(info, "MLEAF");
    // MLEAF has no entry for the reference, hence the minus 1; RPA and AD below start with it and
    // are indexed by the allele itself.
    const double m1 = num.dbl(mleaf, size_t(f.firstAllele) - 1, "INFO", "MLEAF", 0.0);
    const double m2 = num.dbl(mleaf, size_t(f.secondAllele) - 1, "INFO", "MLEAF", 0.0);
    const double d = m1 - m2;
    // Equal frequencies, including two absent ones, give "[0.5, 0.5]". A lone 0.5 gives "[0.5]",
    // and other differences fall to "[1.0]". The exact comparison works because 0.5 has an exact
    // binary form.
    f.mleafText = d == 0 ? "[0.5, 0.5]" : d == 0.5 ? "[0.5]" : "[1.0]";

    joinValues(lookup(info, "RU"), f.ruText);

    const VCFRecord::Values* rpa = lookup(info, "RPA");
    f.RPA_0 = num.integer(rpa, 0, "INFO", "RPA", 0);
    f.rpaFirst = num.integer(rpa, size_t(f.firstAllele), "INFO", "RPA", 0);
    f.rpaSecond = num.integer(rpa, size_t(f.secondAllele), "INFO", "RPA", 0);
    // Repeat units gained or lost against the reference: counts 10 and 12 give 2. Without a second
    // alternate rpaSecond is 0, so RPA_2_d becomes -10.
    f.RPA_1_d = wrapSub(f.rpaFirst, f.RPA_0);
    f.RPA_2_d = wrapSub(f.rpaSecond, f.RPA_0);

    const VCFRecord::Values* ad = lookup(sample, "AD");
    f.AD_0 = num.integer(ad, 0, "FORMAT", "AD", 0);
    f.adFirst = num.integer(ad, size_t(f.firstAllele), "FORMAT", "AD", 0);
    f.adSecond = num.integer(ad, size_t(f.secondAllele), "FORMAT", "AD", 0);

    const VCFRecord::Values* pl = lookup(sample, "PL");
    const int64_t fa = f.firstAllele, sa = f.secondAllele;
    auto plAt = [&](int64_t i) { return num.integer(pl, size_t(i), "FORMAT", "PL", kMissingInt); };
    // Picks the six genotypes of the reference and the two chosen alternates. Alleles 1 and 2 read
    // indexes 0 to 5; alleles 1 and 3 read 0, 1, 2, 6, 7 and 9.
    f.PL0 = plAt(0);
    f.PL_1 = plAt(diploidIndex(0, fa));
    f.PL_2 = plAt(diploidIndex(fa, fa));
    f.PL_3 = plAt(diploidIndex(0, sa));
    f.PL_4 = plAt(diploidIndex(fa, sa));
    f.PL_5 = plAt(diploidIndex(sa, sa));

    const double pl0 = f.PL0, dp = f.DP;
    f.PL_1_r = f.PL_1 / pl0;
    f.plRatio2 = f.PL_2 / pl0;
    f.plRatio3 = f.PL_3 / pl0;
    f.plRatio4 = f.PL_4 / pl0;
    f.PL_5_r = f.PL_5 / pl0;
    f.DPdiffratio = (dp - f.formatDP) * 100 / (dp + 1);
    // One is added on both sides so that no reference reads still give a finite ratio: 0 and 19
    // give 20.
    f.AD_1_r = (f.adFirst + 1.0) / (f.AD_0 + 1.0);
    f.AD_2_r = (f.adSecond + 1.0) / (f.AD_0 + 1.0);
    f.AD_diff_DP = (double(std::max(f.adFirst, f.adSecond)) - f.AD_0) / dp;
    f.MQ_by_NBQ = (f.MQ + 1) / (f.NBQ + 1);
    f.MQRS_by_DP = (f.MQRankSum + 1) / (dp + 1);
    f.UDP_r = dp / f.UDP;
    f.GQ_by_DP = (f.GQ + 1.0) / (dp + 1);
    f.UDP_diff = wrapSub(f.UDP, f.DP);
    // Comes last because it reads the PL ratios and the allele depths set above.
    deriveFromAlleles(f);
}

// Picks the encoders by variantType and rewrites the codes from the current texts, so it can run
// again on the same record after mirrorRecord().
void DNAModelData::encodeCategorical(FeatureRecord& f) const
{
    if (f.variantType == 0) {
        f.refAltInterText = f.refText + "_" + f.altText;
        f.acMleafInterText = f.acText + "_" + f.mleafText;
        f.acCode = snpEnc_.ac.encode(f.acText);
        f.dbCode = snpEnc_.db.encode(f.dbFlag);
        f.refCode = snpEnc_.ref.encode(f.refText);
        f.altCode = snpEnc_.alt.encode(f.altText);
        f.acMleafInterCode = snpEnc_.acMleafInter.encode(f.acMleafInterText);
        f.refAltInterCode = snpEnc_.refAltInter.encode(f.refAltInterText);
        return;
    }
    // Done once per record: the block replaces ruText by its class, and a second pass would
    // measure the class. A unit of 7 bases becomes "7", which would then count as length 1.
    if (!f.ruEncoded) {
        f.ruEncoded = true;
        f.ruLength = static_cast<int64_t>(f.ruText.size());
        int64_t n[4] = {};
        for (char c : f.ruText)
            for (int b = 0; b < 4; ++b)
                if (c == kBases[b]) ++n[b];
        const double denom = static_cast<double>(f.ruLength + 1);
        // The quarter added to each base sums to the 1 in the denominator. "AC" gives 1.25 / 3 for
        // A and for C and 0.25 / 3 for G and T; an empty unit gives 0.25 for all four.
        f.RU_A_r = (n[0] + 0.25) / denom;
        f.RU_C_r = (n[1] + 0.25) / denom;
        f.RU_G_r = (n[2] + 0.25) / denom;
        f.RU_T_r = (n[3] + 0.25) / denom;
        if (f.ruLength >= 15)
            f.ruText = "multi";
        else if (f.ruLength >= 4)
            f.ruText = std::to_string(f.ruLength);
    }
    // Texts of up to three characters stand for themselves: "ACG" is kept and "ACGT" becomes
    // "multi". The view points into the argument, which must stay alive until it is copied.
    auto category = [](const std::string& t) { return t.size() <= 3 ? std::string_view(t) : std::string_view("multi"); };
    f.acCode = indelEnc_.ac.encode(f.acText);
    f.dbCode = indelEnc_.db.encode(f.dbFlag);
    f.refCode = indelEnc_.ref.encode(std::string(category(f.refText)));
    f.altCode = indelEnc_.alt.encode(std::string(category(f.altText)));
    f.ruCode = indelEnc_.ru.encode(f.ruText);
}

// v must have room for kNumFeatures values. The caller picks a model's columns out of the row by
// catalogue index.
void DNAModelData::featureValues(const FeatureRecord& f, double* v) const
{
    const double direct[] = {
        f.QUAL, f.MQRankSum, f.FS, f.MQ, double(f.MQ0), f.SOR, double(f.DP), f.QD, f.NBQ, double(f.GQ), f.Entropy,
        f.ReadPosEndDist, double(f.acCode), double(f.dbCode), double(f.refCode), double(f.altCode), double(f.AD_0),
        double(f.adSecond), double(f.PL_1), double(f.PL_2), double(f.PL_3), f.PL_1_r, f.PL_5_r, f.PLdiffOverDP,
        f.DPdiffratio, f.AD_1_r, f.AD_2_r, f.AD_diff_DP, f.PL_12_diff_r, double(f.AD_12_diff), f.PL_12_diff_DP,
        f.MQ_by_NBQ, f.MQRS_by_DP, f.UDP_r, f.GQ_by_DP, f.PL_34_diff_r, f.PL_35_diff_r, double(f.PL_01_diff),
        double(f.PL_02_diff), f.PL_23_diff_DP, f.PL_13_diff_DP, f.mq_prev_diff_r, f.mq_after_diff_r,
        f.pos_dist_mean, f.mq_diff_mean, f.qual_prev_diff_r, f.qual_after_diff_r, double(f.UDP_diff), f.GC};
    // Guards the number of values, not their order; a swapped pair would still compile.
    static_assert(sizeof direct / sizeof direct[0] == 49);
    std::copy(std::begin(direct), std::end(direct), v);
    for (int i = 0; i < 4; ++i) v[49 + i] = f.NB[i];
    // Six kinds of mean with three widths each, in columns 53 to 70.
    for (int i = 0; i < 18; ++i) v[53 + i] = f.nbMean[i];
    const double tail[] = {double(f.refAltInterCode), double(f.acMleafInterCode), f.RU_A_r, f.RU_C_r, f.RU_G_r,
                           f.RU_T_r, double(f.ruCode), double(f.RPA_0), double(f.RPA_1_d), double(f.RPA_2_d),
                           double(f.dbPresent)};
    static_assert(71 + sizeof tail / sizeof tail[0] == kNumFeatures);
    std::copy(std::begin(tail), std::end(tail), v + 71);
}

std::vector<double> DNAModelData::featureValues(const FeatureRecord& f) const
{
    std::vector<double> v(kNumFeatures);
    featureValues(f, v.data());
    return v;
}

// ---- neighbourhood and mirroring ----

void DNAModelData::setDbPresent(std::vector<FeatureRecord>& batch, int32_t flag) const
{
    // One value for the whole batch, unlike dbFlag, which is read from each record.
    for (FeatureRecord& f : batch) f.dbPresent = flag;
}

namespace {

// Fixed-point micro-units: sums of them add and remove records exactly.
inline int32_t micro(double v) { return truncInt32(v * 1000 * 1000); }

} // namespace

// Expects records of a single contig in ascending position, since no contig is compared here.
// Records near the ends of the batch see only the neighbours it contains, so it has to include the
// context around a window.
void DNAModelData::computeNeighbourhood(FeatureRecord* batch, size_t n) const
{
    for (size_t k = 0; k < n; ++k) {
        FeatureRecord& f = batch[k];
        const bool hasPrev = k > 0 && wrapSub(int32_t(f.position), int32_t(batch[k - 1].position)) <= 1000;
        const bool hasNext = k + 1 < n && wrapSub(int32_t(batch[k + 1].position), int32_t(f.position)) <= 1000;
        const int32_t P = hasPrev ? wrapSub(int32_t(f.position), int32_t(batch[k - 1].position)) : kMissingInt;
        const int32_t N = hasNext ? wrapSub(int32_t(batch[k + 1].position), int32_t(f.position)) : kMissingInt;
        // Distances of 40 and 60 give 50. An absent neighbour takes part in the mean as
        // kMissingInt.
        f.pos_dist_mean = (double(P) + double(N)) * 0.5;
        auto diff = [&](bool has, const FeatureRecord* o, double own, double FeatureRecord::*field) {
            if (!has) return kMissing;
            // The neighbour's value loses its fraction while the record's own keeps it: 60 against
            // 58.7 gives 60 - 58 = 2. A neighbour that truncates to kMissingInt counts as absent.
            const int32_t t = truncInt32(o->*field);
            return t == kMissingInt ? kMissing : own - t;
        };
        const FeatureRecord* prev = hasPrev ? &batch[k - 1] : nullptr;
        const FeatureRecord* next = hasNext ? &batch[k + 1] : nullptr;
        const double A = diff(hasPrev, prev, f.MQ, &FeatureRecord::MQ);
        const double B = diff(hasNext, next, f.MQ, &FeatureRecord::MQ);
        const double E = diff(hasPrev, prev, f.QUAL, &FeatureRecord::QUAL);
        const double F = diff(hasNext, next, f.QUAL, &FeatureRecord::QUAL);
        f.mq_prev_diff_r = A / f.MQ;
        f.mq_after_diff_r = B / f.MQ;
        f.mq_diff_mean = (A + B) * 0.5;
        f.qual_prev_diff_r = E / f.QUAL;
        f.qual_after_diff_r = F / f.QUAL;
    }

    // Each record's six window values, once for all four widths.
    std::vector<std::array<uint32_t, 6>> vals(n);
    for (size_t k = 0; k < n; ++k) {
        const FeatureRecord& r = batch[k];
        // GQ is a whole number and goes in unscaled; the division below skips index 3 for that
        // reason. The others are in millionths, so 37.5 becomes 37500000.
        vals[k] = {uint32_t(micro(r.QUAL)), uint32_t(micro(r.MQ)), uint32_t(micro(r.NBQ)), uint32_t(r.GQ),
                   uint32_t(micro(r.ReadPosEndDist)), uint32_t(micro(r.AD_diff_DP))};
    }
    const int64_t widths[4] = {20, 100, 200, 1000};
    for (int w = 0; w < 4; ++w) {
        const int64_t W = widths[w];
        // Sums wrap modulo 2^32, as the trained models' features did.
        uint32_t sum[6] = {};
        // A sign of ~0u is -1 modulo 2^32, so the same loop takes a record out exactly as it was
        // added, with no rounding left behind.
        auto add = [&](size_t k, uint32_t sign) {
            for (int i = 0; i < 6; ++i) sum[i] += sign * vals[k][size_t(i)];
        };
        // The window [p - W, p + W] includes both ends. As positions ascend, lo and hi only move
        // forward, and a record enters and leaves at most once per width.
        size_t lo = 0, hi = 0;
        for (size_t k = 0; k < n; ++k) {
            const int64_t p = batch[k].position;
            while (hi < n && int64_t(batch[hi].position) <= p + W) add(hi++, 1u);
            while (lo < hi && int64_t(batch[lo].position) < p - W) add(lo++, ~0u);
            const size_t count = hi - lo;
            FeatureRecord& f = batch[k];
            // The record itself is in the window, so count is at least 1 and is reduced by one
            // here, while the means include it. With positions 100, 115 and 130 and width 20, the
            // middle record gets 2 and the outer two get 1.
            f.NB[w] = static_cast<int32_t>(count) - 1;
            // The width of 20 has a count but no means in the catalogue.
            if (w == 0) continue;
            // Catalogue order: the six means of 100, 200, 1000 interleaved by kind.
            for (int i = 0; i < 6; ++i) {
                // The wrapped sum is read as signed before dividing, so negative totals come out
                // negative.
                double mean = double(static_cast<int32_t>(sum[i])) / double(count);
                if (i != 3) mean = mean / 1000 / 1000;
                // MQ (i = 1) at width 200 (w = 2) goes to index 4, which is column 57,
                // NB_MQ_MEAN_200.
                f.nbMean[i * 3 + (w - 1)] = mean;
            }
        }
    }
}

// Returns false and leaves the record as it is unless it is diploid with two called alternates. A
// second call undoes the first. The neighbourhood values stay valid, because none of them depends
// on the order of the alternates.
bool DNAModelData::mirrorRecord(FeatureRecord& f) const
{
    if (mirror_ == 0 || f.ploidy != 2 || f.calledAltCount != 2) return false;
    // Mode 1 mirrors indels that carry a repeat unit and nothing else.
    if (mirror_ == 1 && (f.variantType != 1 || f.ruText.empty())) return false;
    std::swap(f.firstAllele, f.secondAllele);
    const size_t comma = f.altText.find(',');
    // "C,T" becomes "T,C".
    if (comma != std::string::npos)
        f.altText = f.altText.substr(comma + 1) + "," + f.altText.substr(0, comma);
    std::swap(f.rpaFirst, f.rpaSecond);
    std::swap(f.RPA_1_d, f.RPA_2_d);
    std::swap(f.adFirst, f.adSecond);
    std::swap(f.AD_1_r, f.AD_2_r);
    // Exchanges reference/first with reference/second, and below first/first with second/second.
    // PL_4 belongs to first/second, which is the same genotype either way, so it stays.
    std::swap(f.PL_1, f.PL_3);
    std::swap(f.PL_2, f.PL_5);
    std::swap(f.PL_1_r, f.plRatio3);
    std::swap(f.plRatio2, f.PL_5_r);
    // Must follow the swaps, since the differences and the median are computed from the swapped
    // values.
    deriveFromAlleles(f);
    return true;
}
