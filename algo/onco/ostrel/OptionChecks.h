#pragma once

// The two checks every numeric option of the Ostrel caller goes through:
// the whole text as a number inside a closed range, or a RuntimeError that
// names the algo, the option and the value.

#include <cstdint>
#include <string>

namespace ostrel {

// An integer with an optional sign: decimal, hexadecimal after 0x, octal
// after a leading 0. "%s: Invalid %s value %s\n" when the text is not one
// whole number; "%s: %s val %s is %s\n" when it lies outside [lowest,
// highest] or overflows.
int32_t checkInteger(const std::string& algo, const std::string& option, const std::string& text,
                     int32_t lowest, int32_t highest);

// A finite decimal number (exponent notation allowed), with the same two
// messages; the bounds are printed with six decimals.
double checkDecimal(const std::string& algo, const std::string& option, const std::string& text, double lowest,
                    double highest);

} // namespace ostrel
