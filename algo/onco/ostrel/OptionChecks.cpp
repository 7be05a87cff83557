/*
 * Converts option texts to numbers with strtoll and strtod and throws when the text is malformed
 * or the value lies outside the bounds. Both checks first make sure the whole text was consumed,
 * then compare the value, and leave the throwing to invalid and outside.
 */
#include "algo/onco/ostrel/OptionChecks.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/Error.h"

namespace ostrel {

namespace {

[[noreturn]] void invalid(const std::string& algo, const std::string& option, const std::string& text)
{
    throw RuntimeError(format_message("%s: Invalid %s value %s\n", algo.c_str(), option.c_str(), text.c_str()));
}

[[noreturn]] void outside(const std::string& algo, const std::string& option, const std::string& text,
                          const std::string& reason)
{
    throw RuntimeError(format_message("%s: %s val %s is %s\n", algo.c_str(), option.c_str(), text.c_str(),
                                      reason.c_str()));
}

std::string decimalText(double v)
{
    // The largest double prints as 309 digits, a point and six decimals, 317 characters with a
    // sign, so 512 bytes hold any value.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

} // namespace

int32_t checkInteger(const std::string& algo, const std::string& option, const std::string& text,
                     int32_t lowest, int32_t highest)
{
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0: 0x is hexadecimal and a leading 0 octal, as users of the
    // caller's earlier versions typed them.
    const long long v = std::strtoll(s, &end, 0);
    // strtoll skips leading blanks, so " 5" needs the separate test. end == s covers an empty
    // text, and "12abc" is refused because parsing stops at the 'a'.
    if (end == s || *end != '\0' || text.find_first_of(" \t\n") == 0) invalid(algo, option, text);
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
    if (errno == ERANGE || v < lowest || v > highest) {
        std::string reason;
        // A bound equal to the type's own limit means no bound on that side, so the message names
        // just the other one.
        if (highest == kMax && lowest != kMin)
            reason = "not an integer >= " + std::to_string(lowest);
        else if (lowest == kMin && highest != kMax)
            reason = "not an integer <= " + std::to_string(highest);
        else
            reason = "out of range [" + std::to_string(lowest) + ", " + std::to_string(highest) + "]";
        outside(algo, option, text, reason);
    }
    return static_cast<int32_t>(v);
}

double checkDecimal(const std::string& algo, const std::string& option, const std::string& text, double lowest,
                    double highest)
{
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || text.find_first_of(" \t\n") == 0 || std::isnan(v))
        invalid(algo, option, text);
    constexpr double kMax = std::numeric_limits<double>::max();
    // ERANGE is also set on underflow: "1e-400" yields a value near zero and is accepted if the
    // range allows it, whereas "1e400" becomes infinite and is refused.
    if (std::isinf(v) || (errno == ERANGE && std::fabs(v) > 1) || v < lowest || v > highest) {
        std::string reason;
        if (highest == kMax && lowest != -kMax)
            reason = "not a double >= " + decimalText(lowest);
        else if (lowest == -kMax && highest != kMax)
            reason = "not a double <= " + decimalText(highest);
        else
            reason = "out of range [" + decimalText(lowest) + ", " + decimalText(highest) + "]";
        outside(algo, option, text, reason);
    }
    return v;
}

} // namespace ostrel
