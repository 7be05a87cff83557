/*
 * Helpers for cutting, parsing and rendering text. The list-splitting functions share
 * forEachPiece, and both option parsers add a key cut through forEachOption, so one set of rules
 * covers them. The number parsers sit on strtod and strtoll and differ in strictness: some clamp
 * or saturate and return a status, while the strict ones accept only a text that is wholly an
 * in-range number and otherwise leave the output alone. The rest quotes paths and messages, builds
 * bcftools and tabix command lines as text without running them, and appends printf output to
 * strings.
 */
#include "base/StringUtil.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string_view>

namespace {

// Calls piece(begin, length) for each piece of text cut at separator. An
// empty separator cannot cut anything: the whole text is one piece.
template <typename Fn>
void forEachPiece(const char* text, const char* separator, Fn piece)
{
    const size_t seplen = std::strlen(separator);
    const char* p = text;
    if (seplen > 0) {
        // Empty pieces between separators are passed on, but an empty rest is not: "a,,b," gives
        // a, an empty piece and b. The next search starts behind the separator, so piece may
        // overwrite its first byte, as splitInPlace does.
        while (const char* hit = std::strstr(p, separator)) {
            piece(p, static_cast<size_t>(hit - p));
            p = hit + seplen;
        }
    }
    const size_t rest = std::strlen(p);
    if (rest > 0)
        piece(p, rest);
}

template <typename Fn>
void forEachOption(const char* text, const char* itemSeparator, const char* keySeparator,
                   Fn add)
{
    const size_t keylen = std::strlen(keySeparator);
    forEachPiece(text, itemSeparator, [&](const char* p, size_t n) {
        std::string_view item(p, n);
        // Only the first key separator cuts: "a=1=2" gives key a and value 1=2. An item without
        // one becomes a key with an empty value.
        const size_t at = keylen ? item.find(keySeparator, 0, keylen) : std::string_view::npos;
        if (at == std::string_view::npos)
            add(std::string(item), std::string());
        else
            add(std::string(item.substr(0, at)), std::string(item.substr(at + keylen)));
    });
}

}  // namespace

// The pointers added to out refer to text, which must be writable and outlive them.
void splitInPlace(char* text, const char* separator, std::vector<char*>& out)
{
    forEachPiece(text, separator, [&](const char* p, size_t n) {
        char* piece = const_cast<char*>(p);
        piece[n] = '\0';  // no-op for the last piece, which ends at the NUL
        out.push_back(piece);
    });
}

void split(const char* text, const char* separator, std::vector<std::string>& out)
{
    forEachPiece(text, separator,
                 [&](const char* p, size_t n) { out.emplace_back(p, n); });
}

void splitOnce(const char* text, const char* separator, std::string& before,
               std::string& after)
{
    const char* hit = *separator ? std::strstr(text, separator) : nullptr;
    if (!hit) {
        before = text;
        after.clear();
        return;
    }
    // hit still points into text after this, so text must not be the buffer of before.
    before.assign(text, static_cast<size_t>(hit - text));
    after = hit + std::strlen(separator);
}

char* splitOnceInPlace(char* text, const char* separator, char** before, char** rest)
{
    char* hit = *separator ? std::strstr(text, separator) : nullptr;
    if (!hit)
        return nullptr;
    const size_t seplen = std::strlen(separator);
    *hit = '\0';
    if (before)
        *before = text;
    if (rest)
        *rest = hit + seplen;
    return hit + seplen;
}

void parseOptionMap(const char* text, const char* itemSeparator, const char* keySeparator,
                    std::map<std::string, std::string>& out)
{
    forEachOption(text, itemSeparator, keySeparator,
                  [&](std::string key, std::string value) {
                      // A repeated key keeps its last value; parseOptionList keeps every entry in
                      // order.
                      out[std::move(key)] = std::move(value);
                  });
}

void parseOptionList(const char* text, const char* itemSeparator, const char* keySeparator,
                     std::vector<std::pair<std::string, std::string>>& out)
{
    forEachOption(text, itemSeparator, keySeparator,
                  [&](std::string key, std::string value) {
                      out.emplace_back(std::move(key), std::move(value));
                  });
}

int parseBool(const char* text, bool* out)
{
    if (strcasecmp(text, "true") == 0) {
        *out = true;
        return 0;
    }
    if (strcasecmp(text, "false") == 0) {
        *out = false;
        return 0;
    }
    return EINVAL;
}

// *out is written on every path: the value, a bound that it violates, or 0 with EINVAL when no
// number is found. Text after the number is ignored, so "12abc" gives 12.
int parseDoubleInRange(const char* text, const double* low, const double* high, double* out)
{
    const double lo = low ? *low : -DBL_MAX;
    const double hi = high ? *high : DBL_MAX;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    const int err = errno;
    *out = v;
    // 1e999 without an upper bound stores DBL_MAX. Overflow on the negative side goes on to the v
    // < lo test below.
    if (err == ERANGE && v == HUGE_VAL) {
        if (hi < v)
            *out = hi;
        return ERANGE;
    }
    if (err == ERANGE && v == 0) {
        // Underflow: only bounds that exclude zero move the value.
        if (v < lo)
            *out = lo;
        else if (v > hi)
            *out = hi;
        return ERANGE;
    }
    if (end == text)
        return EINVAL;
    if (v < lo) {
        *out = lo;
        return ERANGE;
    }
    if (v > hi) {
        *out = hi;
        return ERANGE;
    }
    return 0;
}

int parseDouble(const char* text, double* out)
{
    return parseDoubleInRange(text, nullptr, nullptr, out);
}

bool parseDoubleStrict(const char* text, double& out)
{
    // strtod would skip leading blanks.
    if (!text || !*text || std::isspace(static_cast<unsigned char>(*text))) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool parseIntStrict(const char* text, long long low, long long high, long long& out)
{
    if (!text) return false;
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    // strtoll would skip leading blanks and accept an empty digit run.
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // On overflow strtoll returns the nearest limit, which could pass the range test, so errno is
    // checked as well.
    if (errno == ERANGE || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

SizeText parseSizeText(const char* text, long long& out, bool whole)
{
    if (!text) return SizeText::bad;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return SizeText::bad;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    long long scale = 1;
    switch (*end) {
    case '\0': break;
    case 'K': case 'k': scale = 1ll << 10; break;
    case 'M': case 'm': scale = 1ll << 20; break;
    case 'G': case 'g': scale = 1ll << 30; break;
    default: return SizeText::bad;
    }
    // whole concerns only what follows a suffix: "10Mb" is 10 * 2^20 without it and bad with it,
    // while "10x" is bad in both cases.
    if (whole && *end && end[1] != '\0') return SizeText::bad;
    // Dividing the limit avoids an overflowing product: 9007199254740992K is refused because
    // LLONG_MAX / 1024 is 9007199254740991. Overflow saturates by sign.
    if (errno == ERANGE || v > LLONG_MAX / scale || v < LLONG_MIN / scale) {
        out = negative ? LLONG_MIN : LLONG_MAX;
        return SizeText::overflow;
    }
    out = v * scale;
    return SizeText::ok;
}

std::string shellWord(const std::string& path)
{
    if (path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-:@%,=") ==
        std::string::npos)
        return path;
    std::string q = "'";
    // A quote inside closes the word, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string vcfCopyName(const std::string& path, const char* suffix)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    // The order matters: a.vcf.gz loses .gz first and then .vcf, leaving a. A name that is nothing
    // but an extension is kept.
    for (const std::string_view ext : {".gz", ".bgz", ".vcf"})
        if (name.size() > ext.size() && std::string_view(name).substr(name.size() - ext.size()) == ext)
            name.resize(name.size() - ext.size());
    return name + suffix;
}

// args goes in unquoted and must already be valid shell text. The copy is named without the
// directory, so it lands in the current one, and && indexes it only after bcftools succeeded.
std::string bcftoolsCopyCommand(const std::string& args, const std::string& path, const char* suffix)
{
    const std::string out = vcfCopyName(path, suffix);
    return "bcftools " + args + " -Oz -o " + shellWord(out) + " " + shellWord(path) + " && " + tabixCommand(out);
}

std::string tabixCommand(const std::string& path) { return "tabix -f -p vcf " + shellWord(path); }

std::string quotedForMessage(const std::string& text)
{
    std::string shown = "\"";
    for (char c : text) {
        if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\n')
            shown += "\\n";
        else
            shown += c;
    }
    return shown + "\"";
}

std::string onOneLine(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return out;
}

std::string fileUrl(const std::string& path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kRaw = "-._~!$&'()*+,;=:@/";
    std::string out = "file://";
    out.reserve(out.size() + path.size());
    // Bytes must be unsigned here for the shift to give an index of 0 to 15. A space becomes %20,
    // and a percent sign %25.
    for (const unsigned char c : path) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || kRaw.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void appendf(std::string& out, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vappendf(out, fmt, ap);
    va_end(ap);
}

void vappendf(std::string& out, const char* fmt, va_list ap)
{
    char buf[512];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
    } else if (n >= 0) {
        // Reached from 512 characters on; the extra byte takes the NUL and is dropped again. A
        // negative n, a formatting error, leaves out as it was.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, again);
        big.pop_back();
        out += big;
    }
    va_end(again);
}
