/*
 * Turns the text columns of a VCF record into the values of a data point: the allele mask and
 * count, the filter verdict, an annotation number and the prior odds. The functions share no state
 * and need no call order. Both list scanners walk a separated column through views, without
 * copying its entries.
 */
#include "algo/vqsr/VariantDatum.h"

#include <cmath>
#include <strings.h>

#include "base/StringUtil.h"

AlleleClass classifyAlleles(std::string_view ref, std::string_view alt)
{
    AlleleClass c;
    size_t from = 0;
    while (true) {
        const size_t comma = alt.find(',', from);
        const std::string_view piece = alt.substr(from, comma == std::string_view::npos ? alt.npos : comma - from);
        ++c.count;
        // REF A with ALT "G,AT,." gives the mask 1 | 2 = 3 and a count of 3: the skipped "." has
        // already been counted.
        if (!piece.empty() && piece != ref && piece != ".") {
            if (piece.size() != ref.size())
                c.mask |= 2;
            else
                c.mask |= piece.size() == 1 ? 1 : 4;
        }
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return c;
}

bool passesFilter(std::string_view filter, const std::set<std::string, std::less<>>& ignored)
{
    size_t from = 0;
    while (true) {
        const size_t semi = filter.find(';', from);
        const std::string_view entry =
            filter.substr(from, semi == std::string_view::npos ? filter.npos : semi - from);
        const bool pass = entry.size() == 4 && strncasecmp(entry.data(), "PASS", 4) == 0;
        if (!entry.empty() && entry != "." && !pass && !ignored.count(entry)) return false;
        if (semi == std::string_view::npos) return true;
        from = semi + 1;
    }
}

double annotationValue(const char* text, size_t length, bool* bad)
{
    *bad = false;
    if (length == 0) return NAN;
    // The value ends at ';', '\t' or the end of the column: none of them
    // can continue a number, so the text is read in place.
    double v = 0.0;
    if (parseDouble(text, &v) != 0 || !std::isfinite(v)) {
        *bad = true;
        return NAN;
    }
    return v;
}

double priorLog10Odds(double phred)
{
    // A phred of 10 gives e = 0.1 and a result of about 0.95. The phred must be above 0: at 0, e
    // is 1 and the result is minus infinity.
    const double e = std::pow(10.0, -phred / 10.0);
    return std::log10(1.0 - e) - std::log10(e);
}
