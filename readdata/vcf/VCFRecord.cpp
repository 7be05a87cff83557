/*
 * Builds VCF data lines: the add methods turn each value into finished text, and write joins the
 * stored pieces into one line for the handle. Named symbolic alleles travel as one-byte codes that
 * point into a static table; vcfAllele makes the code on the way in, and symbolicName turns it
 * back into text on the way out. Because keys are kept per sample, write first has to merge them
 * into one FORMAT list that holds for the whole line.
 */
#include "readdata/vcf/VCFRecord.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "readdata/io/IOHandle.h"

const char symbolicAlleleCodes[26] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                      13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

// Has 32 slots although there are only 26 codes, because symbolicName looks up any byte below 32
// here. Slots after the last initializer are null.
const char* const symbolicAlleleNames[32] = {
    nullptr, nullptr, nullptr, nullptr, "<*:DEL>", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "<NON_REF>"};

const VcfAllele nonRefAllele{&symbolicAlleleCodes[kNonRefCode], 1};
const VcfAllele spanDelAllele{"*", 1};
// Length 0 keeps symbolicName from taking this for code 0, so it prints as nothing instead of
// "<*>".
const VcfAllele emptyAllele{&symbolicAlleleCodes[0], 0};
const std::vector<std::string> emptyValues;

namespace {

// The name of a symbolic allele, or null for bases. An unnamed code has no
// text of its own: it prints as the generic "<*>" rather than as a control
// byte.
const char* symbolicName(const VcfAllele& a)
{
    if (a.len != 1) return nullptr;
    // Where char is signed, a byte of 0x80 or more would be negative without this cast, pass the
    // test below and index before the start of the table.
    const auto c = static_cast<unsigned char>(a.data[0]);
    if (c >= 32) return nullptr;
    return symbolicAlleleNames[c] ? symbolicAlleleNames[c] : "<*>";
}

void put(std::string& out, std::string_view s) { out.append(s); }

// Two decimals as "%4.2f" prints them. The fast path is taken only where
// the product by 100 cannot round differently from the exact value.
void putQual(std::string& out, double q)
{
    char num[64];
    const double x = q * 100;
    // A NaN or negative value fails this test and goes to snprintf; the upper bound keeps x well
    // inside int64_t.
    if (q >= 0 && x < 1e15) {
        const double fl = std::floor(x);
        // Near a tie the product may land on the wrong side of one half, so those values are left
        // to snprintf: 0.125 gives 12.5 and falls through. 29.126 gives 2912.6, becomes v = 2913
        // and prints as "29.13".
        if (std::fabs(x - fl - 0.5) > 1e-6) {
            const auto v = static_cast<int64_t>(x - fl > 0.5 ? fl + 1 : fl);
            char* e = std::to_chars(num, num + sizeof num, v / 100).ptr;
            *e++ = '.';
            *e++ = static_cast<char>('0' + v % 100 / 10);
            *e++ = static_cast<char>('0' + v % 10);
            out.append(num, static_cast<size_t>(e - num)); // at least "0.00": no padding
            return;
        }
    }
    const int n = std::snprintf(num, sizeof num, "%4.2f", q);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof num) {
        out.append(num, static_cast<size_t>(n));
        return;
    }
    // Huge values print hundreds of digits.
    const size_t at = out.size();
    // snprintf also writes a terminating null, so the string gets one byte more than the text and
    // is cut back afterwards.
    out.resize(at + static_cast<size_t>(n) + 1);
    std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, "%4.2f", q);
    out.resize(at + static_cast<size_t>(n));
}

void appendFormatted(VCFRecord::Values& values, const char* fmt, va_list args)
{
    char small[64];
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy. Every way out of the
    // function must end that copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, args);
    if (n < 0) {
        va_end(again);
        values.emplace_back();
        return;
    }
    // The comparison is strict because the terminating null needs a byte too: a text of 64
    // characters does not fit in small.
    if (static_cast<size_t>(n) < sizeof small) {
        values.emplace_back(small, static_cast<size_t>(n));
    } else {
        // Longer values are formatted straight into their stored copy.
        std::string& s = values.emplace_back(static_cast<size_t>(n), '\0');
        // The terminating null lands on the string's own terminator, which is why size() + 1 is
        // within bounds.
        std::vsnprintf(s.data(), s.size() + 1, fmt, again);
    }
    va_end(again);
}

// Empty values keep their place between commas: "1", "", "3" prints as "1,,3".
void putValues(std::string& out, const VCFRecord::Values& v)
{
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) put(out, ",");
        put(out, v[i]);
    }
}

} // namespace

const char* symbolicAllele(const char* text, int32_t len)
{
    for (int code : {kSpanDelCode, kNonRefCode}) {
        const char* name = symbolicAlleleNames[code];
        // The length is compared first, so memcmp stays within text, which need not be
        // null-terminated.
        if (static_cast<size_t>(len) == std::strlen(name) && std::memcmp(text, name, static_cast<size_t>(len)) == 0)
            return &symbolicAlleleCodes[code];
    }
    return &symbolicAlleleCodes[0];
}

// The result points either into the static code table or into text itself, so text has to outlive
// the allele. "<NON_REF>" becomes code 14 with length 1, while "<DEL>" matches no name and stays
// five bytes long.
VcfAllele vcfAllele(const char* text, int32_t len)
{
    if (len > 2 && text[0] == '<' && text[len - 1] == '>') {
        const char* code = symbolicAllele(text, len);
        if (*code != 0) return {code, 1};
    }
    return {text, len};
}

std::string alleleString(const VcfAllele& a)
{
    if (const char* name = symbolicName(a)) return name;
    return a.len > 0 ? std::string(a.data, static_cast<size_t>(a.len)) : std::string();
}

void VCFRecord::clear()
{
    alts.clear();
    chrom.clear();
    id.clear();
    filters.clear();
    info.clear();
    format.clear();
    pos = end = 0;
    qual = NAN;
}

void VCFRecord::addInfo(const std::string& key, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vaddInfo(key, fmt, args);
    va_end(args);
}

void VCFRecord::vaddInfo(const std::string& key, const char* fmt, va_list args)
{
    // Indexing creates a missing key, and a repeated key gains another value: adding 1 and then 2
    // under AC prints "AC=1,2".
    appendFormatted(info[key], fmt, args);
}

// A flag is a key with no values, which write prints without "=". Switching it on also drops
// values stored earlier under that key.
void VCFRecord::setInfoFlag(const std::string& key, bool on)
{
    if (on)
        info[key].clear();
    else
        info.erase(key);
}

void VCFRecord::addFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vaddFormat(sample, key, fmt, args);
    va_end(args);
}

void VCFRecord::vaddFormat(const std::string& sample, const std::string& key, const char* fmt, va_list args)
{
    appendFormatted(format[sample][key], fmt, args);
}

void VCFRecord::write(IOHandle* handle, const std::vector<std::string>& samples) const
{
    // The line is built in a per-thread buffer and written in one piece.
    thread_local std::string line;
    std::string& out = line;
    out.clear();
    char num[64];
    put(out, chrom.empty() ? std::string_view(".") : std::string_view(chrom));
    num[0] = '\t';
    // The position is widened before the 1 is added, so the largest int32_t does not overflow.
    char* e = std::to_chars(num + 1, num + sizeof num - 1, static_cast<int64_t>(pos) + 1).ptr;
    *e++ = '\t';
    out.append(num, static_cast<size_t>(e - num));
    put(out, id.empty() ? std::string_view(".") : std::string_view(id));
    put(out, "\t");

    // REF upper-cased, anything but ACGT as N.
    char bases[256];
    // Converts REF in pieces of up to 256 bases, so its length is not limited by the buffer: 600
    // bases go out as 256, 256 and 88.
    for (int32_t i = 0; i < ref.len;) {
        const int32_t k = std::min<int32_t>(ref.len - i, sizeof bases);
        for (int32_t j = 0; j < k; ++j) {
            char c = ref.data[i + j];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            bases[j] = c == 'A' || c == 'C' || c == 'G' || c == 'T' ? c : 'N';
        }
        out.append(bases, static_cast<size_t>(k));
        i += k;
    }
    put(out, "\t");

    if (alts.empty()) put(out, ".");
    for (size_t i = 0; i < alts.size(); ++i) {
        if (i) put(out, ",");
        if (const char* name = symbolicName(alts[i]))
            put(out, name);
        else if (alts[i].len > 0)
            out.append(alts[i].data, static_cast<size_t>(alts[i].len));
    }

    if (std::isnan(qual)) {
        put(out, "\t.\t");
    } else {
        put(out, "\t");
        putQual(out, qual);
        put(out, "\t");
    }

    if (filters.empty()) put(out, ".");
    bool first = true;
    for (const std::string& f : filters) {
        if (!first) put(out, ";");
        put(out, f);
        first = false;
    }
    put(out, "\t");

    if (info.empty()) put(out, ".");
    first = true;
    for (const auto& [key, values] : info) {
        if (!first) put(out, ";");
        put(out, key);
        if (!values.empty()) {
            put(out, "=");
            putValues(out, values);
        }
        first = false;
    }
    // Without samples the line ends after INFO, and FORMAT is left out as well.
    if (samples.empty()) {
        put(out, "\n");
        (void)handle->write(out.data(), out.size());
        return;
    }

    // The union of the samples' keys in FORMAT order; scratch kept per
    // thread. Samples usually share one key set, which needs no sorting.
    thread_local std::vector<std::string_view> keys;
    // The views point at key strings inside format, so they are valid only during this call and
    // must be cleared before the next one uses the vector.
    keys.clear();
    bool same = true;
    for (const auto& [sample, map] : format) {
        // The first sample that has keys seeds the list, and later ones are compared with it.
        // After the first mismatch every further sample just appends its keys, leaving duplicates
        // for the sort below to bring together.
        if (keys.empty() && same) {
            for (const auto& kv : map) keys.push_back(kv.first);
            continue;
        }
        if (same && map.size() == keys.size() &&
            std::equal(map.begin(), map.end(), keys.begin(),
                       [](const auto& kv, std::string_view k) { return kv.first == k; }))
            continue;
        same = false;
        for (const auto& kv : map) keys.push_back(kv.first);
    }
    if (same) {
        // Byte order already; only GT moves to the front.
        auto gt = std::find(keys.begin(), keys.end(), std::string_view("GT"));
        // Moves GT forward without disturbing the others: AD, DP, GT, PL becomes GT, AD, DP, PL.
        if (gt != keys.end()) std::rotate(keys.begin(), gt, gt + 1);
    } else {
        std::sort(keys.begin(), keys.end(), FormatKeyLess());
        // unique drops only neighbouring repeats, so it relies on the sort: DP, GT, DP, GQ sorts
        // to GT, DP, DP, GQ and ends as GT, DP, GQ.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    put(out, "\t");
    if (keys.empty()) {
        put(out, "GT");
    } else {
        first = true;
        for (std::string_view k : keys) {
            if (!first) put(out, ":");
            put(out, k);
            first = false;
        }
    }
    // Columns follow the order of samples, not that of format, so the caller must pass the same
    // order as the header's column line.
    for (const std::string& s : samples) {
        put(out, "\t");
        auto it = format.find(s);
        if (it == format.end() || it->second.empty()) {
            put(out, "./.");
            continue;
        }
        first = true;
        // Each key of the merged list gets a field, so a sample lacking GQ under GT:DP:GQ prints
        // like "0/1:12:.".
        for (std::string_view k : keys) {
            if (!first) put(out, ":");
            auto v = it->second.find(k);
            if (v == it->second.end() || v->second.empty())
                put(out, first ? "./." : ".");
            else
                putValues(out, v->second);
            first = false;
        }
    }
    put(out, "\n");
    (void)handle->write(out.data(), out.size());
}
