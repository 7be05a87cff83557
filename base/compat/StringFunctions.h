#pragma once

// Small string helpers of the HTTP client and the request signers. Header
// only; they hold no state and may be called from any thread.

#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Cuts at every c, keeping empty pieces: "a,,b" gives a, "", b; a trailing c
// gives a final empty piece; "" gives one empty piece.
inline std::vector<std::string> splitString(const std::string& text, char c)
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

// c goes before an item only when the text built so far is not empty, so
// leading empty items vanish.
inline std::string joinStrings(const std::vector<std::string>& items, char c)
{
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += c;
        out += item;
    }
    return out;
}

// Adds the key/value items of text to out; the first occurrence of a key
// wins, an item without keyValueSeparator is a key with an empty value, a
// trailing itemSeparator adds nothing. Nothing is trimmed or decoded.
inline void parseKeyValueString(const std::string& text, std::map<std::string, std::string>& out,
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

inline std::string toLowerCopy(const std::string& text)
{
    std::string out(text);
    for (char& ch : out)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

inline std::string toUpperCopy(const std::string& text)
{
    std::string out(text);
    for (char& ch : out)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

// An empty suffix always matches.
inline bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Strips leading and trailing blanks and tabs; only blanks gives "".
inline std::string trimBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

namespace string_functions_detail {
inline int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}
}  // namespace string_functions_detail

// Replaces "%" and two hex digits (either case) by that byte; any other "%"
// is kept as it is.
inline std::string percentDecode(const std::string& text)
{
    using string_functions_detail::hexValue;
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
