#include "base/StringUtil.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
        const size_t at = keylen ? item.find(keySeparator, 0, keylen) : std::string_view::npos;
        if (at == std::string_view::npos)
            add(std::string(item), std::string());
        else
            add(std::string(item.substr(0, at)), std::string(item.substr(at + keylen)));
    });
}

}  // namespace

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

int parseDoubleInRange(const char* text, const double* low, const double* high, double* out)
{
    const double lo = low ? *low : -DBL_MAX;
    const double hi = high ? *high : DBL_MAX;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    const int err = errno;
    *out = v;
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

std::vector<std::string> splitString(const std::string& text, char c)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t at = text.find(c, start);
        if (at == std::string::npos)
            at = text.size();
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return out;
}

std::string joinStrings(const std::vector<std::string>& items, char c)
{
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += c;
        out += item;
    }
    return out;
}

void parseKeyValueString(const std::string& text, std::map<std::string, std::string>& out,
                         char itemSeparator, char keyValueSeparator)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t at = text.find(itemSeparator, start);
        if (at == std::string::npos)
            at = text.size();
        const std::string_view item(text.data() + start, at - start);
        const size_t kv = item.find(keyValueSeparator);
        if (kv == std::string_view::npos)
            out.emplace(std::string(item), std::string());
        else
            out.emplace(std::string(item.substr(0, kv)), std::string(item.substr(kv + 1)));
        start = at + 1;
    }
}

std::string toLowerCopy(const std::string& text)
{
    std::string out(text);
    for (char& ch : out)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::string toUpperCopy(const std::string& text)
{
    std::string out(text);
    for (char& ch : out)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trimBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

namespace {
int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}
}  // namespace

std::string percentDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}
