#pragma once

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/vcf/FlatMap.h"

class IOHandle;
struct GQBlock;

// An allele of a record: bytes owned by the caller, or a symbolic code.
// A one-byte allele whose byte is below 32 is symbolic (bases are letters).
struct VcfAllele {
    const char* data = nullptr;
    int32_t len = 0;
};

// symbolicAlleleCodes[i] == i, so every code has a fixed address.
extern const char symbolicAlleleCodes[26];
// Names of the codes; only 4 and 14 have one.
extern const char* const symbolicAlleleNames[32];
constexpr int kSpanDelCode = 4;  // "<*:DEL>"
constexpr int kNonRefCode = 14;  // "<NON_REF>"

extern const VcfAllele nonRefAllele;  // code 14
extern const VcfAllele spanDelAllele; // "*"
extern const VcfAllele emptyAllele;   // code 0, length 0
extern const std::vector<std::string> emptyValues;

// The code of the symbolic allele spelled by text[0, len) (brackets
// included): 4 or 14 when it is that name, else code 0.
const char* symbolicAllele(const char* text, int32_t len);

// The allele to store for an allele text: a named symbolic allele becomes
// its one-byte code; any other text, unnamed symbolic ones included, is
// kept as it is so that it prints unchanged.
VcfAllele vcfAllele(const char* text, int32_t len);

// The printed text of an allele.
std::string alleleString(const VcfAllele& a);

// "GT" first, then byte order.
struct FormatKeyLess {
    bool operator()(std::string_view a, std::string_view b) const
    {
        const bool agt = a.size() == 2 && a[0] == 'G' && a[1] == 'T';
        const bool bgt = b.size() == 2 && b[0] == 'G' && b[1] == 'T';
        if (agt || bgt) return agt && !bgt;
        return a < b;
    }
};

// One VCF data line being built. Alleles point into caller memory that
// must stay valid until write returns; every value is stored as its
// finished text, so writing only concatenates. The maps are flat and keep
// their storage across clear(), so a reused record stops allocating.
class VCFRecord {
public:
    using Values = std::vector<std::string>;
    using ValueMap = FlatMap<Values>;

    VcfAllele ref;
    std::vector<VcfAllele> alts;
    std::string chrom;
    int32_t pos = 0; // 0-based
    int32_t end = 0; // 0-based exclusive; used for indexing only
    std::string id;
    FlatSet filters;
    double qual = NAN;
    ValueMap info;
    FlatMap<ValueMap> format; // sample name -> key -> values
    // Owner's data for its annotators (joint calling: per-sample values);
    // clear() keeps it.
    const void* priv = nullptr;

    VCFRecord() = default;
    // The record of a finished reference block (sorts its DPs and GQs).
    VCFRecord(GQBlock& block, const std::string& contig, const std::string& sample);

    // Keeps ref: callers set it for every record.
    void clear();

    void addInfo(const std::string& key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void vaddInfo(const std::string& key, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
    void addInfo(const std::string& key, int v) { addInfo(key, "%d", v); }
    void addInfo(const std::string& key, long v) { addInfo(key, "%ld", v); }
    void addInfo(const std::string& key, unsigned long v) { addInfo(key, "%zu", static_cast<size_t>(v)); }
    void addInfo(const std::string& key, double v) { addInfo(key, "%.2f", v); }
    void setInfoFlag(const std::string& key, bool on);

    void addFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void vaddFormat(const std::string& sample, const std::string& key, const char* fmt, va_list args)
        __attribute__((format(printf, 4, 0)));
    void addFormat(const std::string& sample, const std::string& key, int v) { addFormat(sample, key, "%d", v); }
    void addFormat(const std::string& sample, const std::string& key, long v) { addFormat(sample, key, "%ld", v); }
    void addFormat(const std::string& sample, const std::string& key, unsigned long v)
    {
        addFormat(sample, key, "%zu", static_cast<size_t>(v));
    }
    void addFormat(const std::string& sample, const std::string& key, double v)
    {
        addFormat(sample, key, "%.2f", v);
    }

    // One line; callers check the handle's error state afterwards.
    void write(IOHandle* out, const std::vector<std::string>& samples) const;
};
