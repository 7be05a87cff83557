#include "readdata/vcf/VCFRecord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/io/IOHandle.h"

const char symbolicAlleleCodes[26] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                      13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

const char* const symbolicAlleleNames[32] = {
    nullptr, nullptr, nullptr, nullptr, "<*:DEL>", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "<NON_REF>"};

const VcfAllele nonRefAllele{&symbolicAlleleCodes[kNonRefCode], 1};
const VcfAllele spanDelAllele{"*", 1};
const VcfAllele emptyAllele{&symbolicAlleleCodes[0], 0};
const std::vector<std::string> emptyValues;

namespace {

// The name of a symbolic allele, or null for bases. An unnamed code has no
// text of its own: it prints as the generic "<*>" rather than as a control
// byte.
const char* symbolicName(const VcfAllele& a)
{
    if (a.len != 1) return nullptr;
    const auto c = static_cast<unsigned char>(a.data[0]);
    if (c >= 32) return nullptr;
    return symbolicAlleleNames[c] ? symbolicAlleleNames[c] : "<*>";
}

void put(IOHandle* out, std::string_view s) { (void)out->write(s.data(), s.size()); }

void appendFormatted(VCFRecord::Values& values, const char* fmt, va_list args)
{
    char small[64];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, args);
    if (n < 0) {
        va_end(again);
        values.emplace_back();
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        values.emplace_back(small, static_cast<size_t>(n));
    } else {
        // Longer values are formatted straight into their stored copy.
        std::string& s = values.emplace_back(static_cast<size_t>(n), '\0');
        std::vsnprintf(s.data(), s.size() + 1, fmt, again);
    }
    va_end(again);
}

void putValues(IOHandle* out, const VCFRecord::Values& v)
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
        if (static_cast<size_t>(len) == std::strlen(name) && std::memcmp(text, name, static_cast<size_t>(len)) == 0)
            return &symbolicAlleleCodes[code];
    }
    return &symbolicAlleleCodes[0];
}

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
    appendFormatted(info[key], fmt, args);
}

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

void VCFRecord::write(IOHandle* out, const std::vector<std::string>& samples) const
{
    char num[64];
    put(out, chrom.empty() ? std::string_view(".") : std::string_view(chrom));
    int n = std::snprintf(num, sizeof num, "\t%d\t", pos + 1);
    (void)out->write(num, static_cast<size_t>(n));
    put(out, id.empty() ? std::string_view(".") : std::string_view(id));
    put(out, "\t");

    // REF upper-cased, anything but ACGT as N.
    char bases[256];
    for (int32_t i = 0; i < ref.len;) {
        const int32_t k = std::min<int32_t>(ref.len - i, sizeof bases);
        for (int32_t j = 0; j < k; ++j) {
            char c = ref.data[i + j];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            bases[j] = c == 'A' || c == 'C' || c == 'G' || c == 'T' ? c : 'N';
        }
        (void)out->write(bases, static_cast<size_t>(k));
        i += k;
    }
    put(out, "\t");

    if (alts.empty()) put(out, ".");
    for (size_t i = 0; i < alts.size(); ++i) {
        if (i) put(out, ",");
        if (const char* name = symbolicName(alts[i]))
            put(out, name);
        else if (alts[i].len > 0)
            (void)out->write(alts[i].data, static_cast<size_t>(alts[i].len));
    }

    if (std::isnan(qual)) {
        put(out, "\t.\t");
    } else {
        n = std::snprintf(num, sizeof num, "\t%4.2f\t", qual);
        (void)out->write(num, static_cast<size_t>(n));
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
    if (samples.empty()) {
        put(out, "\n");
        return;
    }

    std::set<std::string, FormatKeyLess> keys;
    for (const auto& [sample, map] : format)
        for (const auto& kv : map) keys.insert(kv.first);
    put(out, "\t");
    if (keys.empty()) {
        put(out, "GT");
    } else {
        first = true;
        for (const std::string& k : keys) {
            if (!first) put(out, ":");
            put(out, k);
            first = false;
        }
    }
    for (const std::string& s : samples) {
        put(out, "\t");
        auto it = format.find(s);
        if (it == format.end() || it->second.empty()) {
            put(out, "./.");
            continue;
        }
        first = true;
        for (const std::string& k : keys) {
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
}
