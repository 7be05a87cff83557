/*
 * Parses the text form of annotation values, merges them over repeated accumulate calls and prints
 * the result in output. The scalar classes share parseScalar, which also tracks whether the result
 * can be printed as an integer. The per-allele classes split the text at "|" and "," and go
 * through the allele map: entry i names the input field that is added to output allele i, a
 * negative entry means none. Malformed text makes accumulate return false; in the per-allele
 * classes, whatever was added before the bad piece stays. output returns false while nothing has
 * been collected.
 */
#include "algo/annotator/RawData.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>

namespace {

// Fields of text split at sep; an empty text has none, a trailing
// separator leaves an empty last field.
void splitFields(std::string_view text, char sep, std::vector<std::string_view>& out)
{
    out.clear();
    if (text.empty()) return;
    size_t at = 0;
    for (;;) {
        const size_t next = text.find(sep, at);
        if (next == std::string_view::npos) {
            out.push_back(text.substr(at));
            return;
        }
        out.push_back(text.substr(at, next - at));
        // After a trailing separator this equals the text's length; find then fails and substr
        // yields the empty last field.
        at = next + 1;
    }
}

// Pieces of one field at ","; unlike fields, an empty field is one empty piece.
void splitPieces(std::string_view field, std::vector<std::string_view>& out)
{
    splitFields(field, ',', out);
    if (out.empty()) out.emplace_back();
}

// piece points into a NUL-terminated buffer, so the parse stops at its end
// at the latest on a separator or the terminator.
bool parsePiece(std::string_view piece, double& v)
{
    char* end = nullptr;
    v = std::strtod(piece.data(), &end);
    // "12x" stops at the x, short of the piece's end, and fails.
    return end >= piece.data() + piece.size();
}

bool parsePiece(std::string_view piece, int& v)
{
    char* end = nullptr;
    v = static_cast<int>(std::strtol(piece.data(), &end, 0));
    return end >= piece.data() + piece.size();
}

// Reads one whole number for the scalar classes and updates the kind.
bool parseScalar(const char* text, size_t len, int& kind, double& v)
{
    // Empty text counts as 0 but leaves the kind alone, so a sum fed nothing else still has no
    // output.
    if (len == 0) {
        v = 0;
        return true;
    }
    const std::string copy(text, len);
    char* end = nullptr;
    v = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + len) return false;
    // Kind 0 is final: after one real number the result stays real. Texts "12" and "7" print as
    // 19; a further "0.5" makes it 19.500.
    if (kind != 0) {
        kind = 1;
        for (size_t i = len; i-- > 0;)
            if (copy[i] < '0' || copy[i] > '9') {
                kind = 0;
                break;
            }
    }
    return true;
}

std::string printf3(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

std::string printInt(double v)
{
    // 64 bits: sums of squared mapping qualities pass 2^31 in large cohorts.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(v));
    return buf;
}

} // namespace

// ---- scalars ----

void SumRawData::reset()
{
    kind_ = -1;
    total_ = 0;
}

bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t len)
{
    double v = 0;
    // Parsing works on a copy of the kind, so a failed text leaves the object unchanged.
    int kind = kind_;
    if (!parseScalar(text, len, kind, v)) return false;
    kind_ = kind;
    total_ += v;
    return true;
}

bool SumRawData::output(std::string& outKey, std::string& value) const
{
    if (kind_ == -1) return false;
    outKey = key;
    value = kind_ == 1 ? printInt(total_) : printf3(total_);
    return true;
}

void MedianRawData::reset()
{
    kind_ = -1;
    values_.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t len)
{
    double v = 0;
    int kind = kind_;
    if (!parseScalar(text, len, kind, v)) return false;
    kind_ = kind;
    values_.push_back(v);
    return true;
}

bool MedianRawData::output(std::string& outKey, std::string& value) const
{
    if (values_.empty()) return false;
    // Selecting the median reorders the values, which a const method may not do to its own.
    std::vector<double> sorted = values_;
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives index 2 and
    // so 3.
    const size_t mid = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end());
    outKey = key;
    // Kind -1 is possible here, when each input was empty; those zeros print as an integer.
    value = kind_ != 0 ? printInt(sorted[mid]) : printf3(sorted[mid]);
    return true;
}

// ---- per-allele sums ----

template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& alleleMap, const char* text, size_t len)
{
    // The copy supplies the terminator that the number parsers need. The views point into it, so
    // it has to outlive them.
    const std::string copy(text, len);
    std::vector<std::string_view> fields, pieces;
    splitFields(copy, '|', fields);
    if (alleleMap.empty()) return true;
    const size_t dim = static_cast<size_t>(dim_);
    for (size_t i = 0; i < alleleMap.size(); ++i) {
        // With two values per allele, text "10,12|3,4|0,1" and map 0, 2 add 10, 12 to the first
        // output allele and 0, 1 to the second.
        const int j = alleleMap[i];
        if (j < 0) continue;
        // Storage appears with the first mapped allele, so a map of negative entries alone leaves
        // the object empty.
        if (values_.size() < dim * alleleMap.size()) values_.resize(dim * alleleMap.size(), T(0));
        if (static_cast<size_t>(j) >= fields.size()) return false;
        splitPieces(fields[static_cast<size_t>(j)], pieces);
        for (size_t k = 0; k < pieces.size(); ++k) {
            if (k >= dim) return false;
            T v{};
            if (!parsePiece(pieces[k], v)) return false;
            values_[i * dim + k] += v;
        }
        // Together with the check in the loop this demands exactly dim values per allele.
        if (pieces.size() < dim) return false;
    }
    return true;
}

template <class T>
bool ASSumRawData<T>::output(std::string& outKey, std::string& value) const
{
    if (values_.empty()) return false;
    std::string text;
    char buf[64];
    for (size_t i = 0; i < values_.size(); ++i) {
        // Each multiple of dim starts a new allele: 10, 12, 0, 1 with dim 2 prints as "10,12|0,1".
        if (i) text += i % static_cast<size_t>(dim_) == 0 ? '|' : ',';
        if constexpr (std::is_same_v<T, double>)
            std::snprintf(buf, sizeof buf, "%.3f", values_[i]);
        else
            std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(values_[i]));
        text += buf;
    }
    outKey = key;
    value = std::move(text);
    return true;
}

// The template's longer methods are defined here and the header declares these instances extern,
// so another element type needs its own line here.
template class ASSumRawData<double>;
template class ASSumRawData<int>;

// ---- per-allele histograms ----

bool ASKVRawData::accumulate(const std::vector<int>& alleleMap, const char* text, size_t len)
{
    const std::string copy(text, len);
    std::vector<std::string_view> fields, pieces;
    splitFields(copy, '|', fields);
    for (size_t i = 0; i < alleleMap.size(); ++i) {
        const int j = alleleMap[i];
        if (j < 0) continue;
        if (maps_.size() < alleleMap.size()) maps_.resize(alleleMap.size());
        if (static_cast<size_t>(j) >= fields.size()) return false;
        const std::string_view field = fields[static_cast<size_t>(j)];
        // An empty field is an allele without entries.
        if (field.empty()) continue;
        splitFields(field, ',', pieces);
        // Entries are value and count pairs, so an odd number of pieces is malformed.
        if (pieces.size() % 2 != 0) return false;
        for (size_t k = 0; k < pieces.size(); k += 2) {
            int v = 0, count = 0;
            if (!parsePiece(pieces[k], v) || !parsePiece(pieces[k + 1], count)) return false;
            // Counts of equal values add up: "30,2,35,1" followed by "30,1" leaves 30 with 3 and
            // 35 with 1.
            maps_[i][v] += count;
        }
    }
    return true;
}

bool ASKVRawData::output(std::string& outKey, std::string& value) const
{
    if (maps_.empty()) return false;
    std::string text;
    char buf[48];
    for (size_t i = 0; i < maps_.size(); ++i) {
        if (i) text += '|';
        bool first = true;
        for (const auto& [v, count] : maps_[i]) {
            // Zero counts are not printed, which is why the comma depends on a flag and not on the
            // position. An allele without entries becomes an empty field, which accumulate
            // accepts.
            if (count == 0) continue;
            std::snprintf(buf, sizeof buf, "%s%ld,%ld", first ? "" : ",", static_cast<long>(v), static_cast<long>(count));
            text += buf;
            first = false;
        }
    }
    outKey = key;
    value = std::move(text);
    return true;
}

bool ASKVRawData::holdsData() const
{
    for (const auto& m : maps_)
        for (const auto& e : m)
            if (e.second != 0) return true;
    return false;
}

void ASKVRawData::expand(size_t allele, std::vector<int>& out) const
{
    out.clear();
    // An unknown allele gives an empty list, not an error.
    if (allele >= maps_.size()) return;
    // The map is ordered, so the values come out ascending.
    for (const auto& [v, count] : maps_[allele])
        for (int c = 0; c < count; ++c) out.push_back(v);
}
