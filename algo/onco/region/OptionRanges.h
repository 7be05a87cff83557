#pragma once

// The one range check every numeric option of the assembly-based somatic
// callers goes through: a table of accepted ranges by option name (shared,
// so that an option means the same values in every caller), the reason text
// a refusal names, the two whole-text readers with their messages, and the
// start-up check of a caller's settings, defaults included, against the table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace onco {

// The values an option accepts: [lowest, highest], or (lowest, highest)
// when open.
struct OptionRange {
    const char* option;
    bool integer;
    double lowest, highest;
    bool open = false;
};

// The row of option; null when the table has none.
const OptionRange* findOptionRange(const char* option);
// Every row, in table order.
const std::vector<OptionRange>& optionRanges();

// Why an assemble_mode in range is still refused: its low bits name no
// assembler.
inline constexpr const char* kAssembleModeReason = "not an assembler mode (0-4, plus 8)";

// Whether value lies in range.
bool inRange(const OptionRange& range, double value);
// What a value outside range is: "out of range [0, 255]", "not an integer
// >= 0", "not a double >= 0.000000" (bounds of decimals with six decimals).
std::string rangeReason(const OptionRange& range);

// An integer with an optional sign: decimal, hexadecimal after 0x, octal
// after a leading 0. RuntimeError "%s: Invalid %s value %s\n" when the text
// is not one whole number; "%s: %s val %s is %s\n" with the range's reason
// when it lies outside [lowest, highest] or overflows.
int32_t checkInteger(const std::string& algo, const std::string& option, const std::string& text,
                     int32_t lowest, int32_t highest);

// A finite decimal number (exponent notation allowed), with the same two
// messages; the bounds are printed with six decimals.
double checkDecimal(const std::string& algo, const std::string& option, const std::string& text, double lowest,
                    double highest);

// The item of a kmer_sizes list where the list reader stopped, when it is a
// whole number (then it is a size out of range, to be refused with the
// range, rather than text that is no size).
std::optional<long long> kmerSizeItem(const char* item);

// One numeric setting of a caller as it stands after its options are read.
struct NumericSetting {
    const char* option;
    double value;
};
// Every setting must have a row and lie in it; a caller whose default falls
// outside its own range is refused at start-up (InvalidArgument
// "<algo>: <option> holds <value>, <reason>") rather than run with it.
void checkSettings(const std::string& algo, const std::vector<NumericSetting>& settings);

} // namespace onco
