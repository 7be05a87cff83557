/*
 * Reads repeat model text into a table of log10 values, one vector per unit and copy count,
 * indexed by observed copies. readRepeatModel picks one of two layouts; both parsers store through
 * entryOf and note each unit's largest copy count. That count's vector is then shifted to serve
 * longer repeats up to 50 copies, and complete fills in what the text left out. Zero marks a
 * missing element throughout, so the filling has to come last.
 */
#include "algo/vcall/hifihp/RepeatModelTable.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace hifihp {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The unit's key, or 0 (with unkeyable counted for a unit too long or a
// count out of range) when the record cannot be keyed.
RepeatKey recordKey(std::string_view unit, long long count, ModelReadStats& stats)
{
    for (char b : unit)
        if (b != 'A' && b != 'C' && b != 'G' && b != 'T') return 0;
    // The count takes the low eight bits of the key, so a larger one would spill into the unit's
    // bits.
    if (unit.size() > size_t(kMaxKeyedUnit) || count < 0 || count > kMaxKeyedCount) {
        ++stats.unkeyable;
        return 0;
    }
    return unitKey(unit) | RepeatKey(count);
}

// A new entry holds three zeros per copy, all still missing. A count of 0 gives an empty vector,
// whose pairs the callers' range checks drop.
std::vector<double>& entryOf(RepeatModelTable& table, RepeatKey key)
{
    std::vector<double>& v = table[key];
    if (v.empty()) v.assign(3 * size_t(keyCount(key)), 0.0);
    return v;
}

// One line of the line layout (without its line break).
void readLine(std::string_view line, RepeatModelTable& table, std::map<RepeatKey, uint32_t>& largest,
              ModelReadStats& stats)
{
    size_t at = 0;
    while (at < line.size() && !isSpace(line[at])) ++at;
    if (at == 0) return;
    const std::string_view unit = line.substr(0, at);
    unsigned long long numbers[3];
    // All three numbers must be present, but only the first, the copy count, is used.
    for (unsigned long long& n : numbers) {
        while (at < line.size() && isSpace(line[at])) ++at;
        if (at >= line.size() || !std::isdigit(static_cast<unsigned char>(line[at]))) return;
        n = 0;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) {
            // The cap keeps digit runs of any length from overflowing and still lies far above the
            // key's limit, so recordKey refuses such a count.
            n = std::min<unsigned long long>(n * 10 + unsigned(line[at] - '0'), 1ull << 40);
            ++at;
        }
    }
    if (at >= line.size() || line[at] != '\t') return;
    ++at;
    const RepeatKey key = recordKey(unit, (long long)numbers[0], stats);
    if (key == 0) return;
    std::vector<double>& v = entryOf(table, key);
    // strtol and strtod need a terminated text.
    const std::string pairs(line.substr(at));
    const char* p = pairs.c_str();
    for (;;) {
        char* end = nullptr;
        errno = 0;
        const long i = std::strtol(p, &end, 0);
        if (end == p || *end != ':') return;
        p = end + 1;
        const double q = std::strtod(p, &end);
        // A bad pair ends this line only; the pairs before it stay in the table.
        if (end == p || (*end != ',' && *end != '\0')) return;
        // The text holds -10 log10, so the pair 7:20 stores -2 in v[7].
        if (i >= 0 && size_t(i) < v.size()) v[size_t(i)] = -0.1 * q;
        uint32_t& m = largest[key & ~0xffu];
        m = std::max(m, keyCount(key));
        if (*end == '\0') return;
        p = end + 1;
    }
}

// Fields are separated by any white space, and line breaks carry no meaning. The offset is
// relative to the count: AC 6 -1 20 stores -2 at index 5. A malformed field ends the whole read,
// while a record that cannot be keyed is passed over.
void readFourColumns(const std::string& text, RepeatModelTable& table, std::map<RepeatKey, uint32_t>& largest,
                     ModelReadStats& stats)
{
    const char* p = text.c_str();
    auto word = [&](std::string_view& out) {
        while (*p && isSpace(*p)) ++p;
        const char* s = p;
        while (*p && !isSpace(*p)) ++p;
        out = std::string_view(s, size_t(p - s));
        return !out.empty();
    };
    for (;;) {
        std::string_view unit, countText, offsetText, valueText;
        if (!word(unit) || unit.size() > 15 || !word(countText) || !word(offsetText) || !word(valueText)) return;
        const std::string c(countText), o(offsetText), v(valueText);
        char* end = nullptr;
        // Cleared first because strtoll reports overflow through errno, with end still at the
        // terminator.
        errno = 0;
        const long long count = std::strtoll(c.c_str(), &end, 10);
        if (*end || errno) return;
        const long long offset = std::strtoll(o.c_str(), &end, 10);
        if (*end || errno) return;
        const double value = std::strtod(v.c_str(), &end);
        if (*end) return;
        const RepeatKey key = recordKey(unit, count, stats);
        if (key == 0) continue;
        std::vector<double>& vec = entryOf(table, key);
        const long long at = count + offset;
        if (at >= 0 && at < (long long)vec.size()) vec[size_t(at)] = -0.1 * value;
        uint32_t& m = largest[key & ~0xffu];
        m = std::max(m, keyCount(key));
    }
}

// A zero is an element the text left out; a NaN is present.
bool missing(double x) { return x == 0.0; }

// Works outwards from the centre c, first down, then up, interpolating gaps between known values:
// with -0.1 at 8 and -2.1 at 6, element 7 becomes -1.1. A c outside 1..S-1 leaves v alone, which
// covers the empty vector of count 0.
void complete(std::vector<double>& v, int64_t c)
{
    const int64_t S = int64_t(v.size());
    if (c <= 0 || c >= S) return;
    int64_t last = 0;
    for (int64_t d = 1; d <= c; ++d) {
        if (missing(v[size_t(c - d)])) continue;
        for (int64_t k = last + 1; k < d; ++k)
            v[size_t(c - k)] = v[size_t(c - last)] + double(k - last) * (v[size_t(c - d)] - v[size_t(c - last)]) /
                                                        double(d - last);
        last = d;
    }
    if (last < c) {
        // Beyond the last known element the slope of the last step goes on: -1 at 7 and -2 at 6
        // give -3 at 5. Gaps nearer the centre must be filled by now, since the slope reads that
        // neighbour.
        const double s = v[size_t(c - last)] - v[size_t(c - last + 1)];
        for (int64_t k = last + 1; k <= c; ++k) v[size_t(c - k)] = v[size_t(c - last)] + double(k - last) * s;
    }
    last = 0;
    for (int64_t d = 1; c + d < S; ++d) {
        if (missing(v[size_t(c + d)])) continue;
        for (int64_t k = last + 1; k < d; ++k)
            v[size_t(c + k)] = v[size_t(c + last)] + double(k - last) * (v[size_t(c + d)] - v[size_t(c + last)]) /
                                                        double(d - last);
        last = d;
    }
    if (last + 1 < S - c) {
        const double s = v[size_t(c + last)] - v[size_t(c + last - 1)];
        for (int64_t k = last + 1; k < S - c; ++k) v[size_t(c + k)] = v[size_t(c + last)] + double(k - last) * s;
    }
}

} // namespace

ModelReadStats readRepeatModel(const std::string& text, RepeatModelTable& table)
{
    ModelReadStats stats;
    std::map<RepeatKey, uint32_t> largest; // unit key -> largest count with a pair
    // A single colon anywhere selects the line layout for the whole text.
    if (text.find(':') != std::string::npos) {
        // Lines of any length; the last one needs no line break.
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            readLine(std::string_view(text).substr(at, nl - at), table, largest, stats);
            at = nl + 1;
        }
    } else {
        readFourColumns(text, table, largest, stats);
    }
    for (const auto& [unit, M] : largest) {
        // A largest count of 0 has no elements to copy: extending it would
        // give every longer repeat a vector of certainties (log10 0).
        if (M > 49 || M == 0) continue;
        const std::vector<double> V = table[unit | M];
        for (uint32_t n = M + 1; n <= 50; ++n) {
            std::vector<double>& e = table[unit | n];
            e.resize(3 * size_t(n), 0.0);
            // Shifting by n - M keeps the reference count at the centre: with M = 20 and n = 22,
            // V[20] lands at e[22].
            for (size_t j = 0; j < V.size(); ++j) e[size_t(n - M) + j] = V[j];
        }
    }
    for (auto& [key, v] : table) complete(v, int64_t(keyCount(key)));
    return stats;
}

} // namespace hifihp
