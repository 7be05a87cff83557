#pragma once

// Read flags by name, the "read_flag_mask" language of the algos
// ("drop=FLAGS,pass=FLAGS", FLAGS being "all" or names and numbers joined by
// '+') and the read filters that test a read's extended flag word
// (flag | validity << 16).

#include <cstdint>
#include <set>
#include <vector>

#include "readdata/reads/ReadFilter.h"

struct ReadFlagName {
    const char* abbr;
    uint32_t value;
    const char* descr;
};

// The twelve SAM flags in bit order.
extern const ReadFlagName kReadFlagNames[12];

// Stands for "all" in mask items: every one of the twelve flags.
inline constexpr uint32_t kAllReadFlags = 0xfff;

// A number (parseUnsignedInRange notation) or a flag
// name in any letter case; -1 for neither (and for numbers of 2^31 or more).
int parseFlagToken(const char* token);

// OR of the '+'-separated tokens into *out (set to 0 first). 0, or -1 at the
// first token that is not a flag (*out keeps the tokens read so far).
int parseFlagList(const char* text, uint32_t* out);

// The new drop mask after applying a read_flag_mask value to mask; the bits
// of fixedBits keep their value in mask. Throws InvalidArgument after
// printing the reasons when the value is rejected. With PRINT_READ_FLAG_MASK
// set, prints the resulting mask as flag letters.
uint32_t parseReadFlagMask(uint32_t mask, const char* value, uint32_t fixedBits);

// The drop/pass explanation of an option called name, and the flag table.
void printFlagMaskHelp(const char* name);
// Printer of the help topic "read_flag_bits" (arguments unused).
void printReadFlagBits(int argc, char** argv);

// drop=/pass= items as a read filter: keeps a read when its flags pass.
class AlgoFlagFilterModifier : public ReadFilter {
public:
    struct Item {
        bool pass;
        uint32_t bits; // kAllReadFlags: "all"
    };

    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    // Folds items into (default_pass, mask), starting from the values given.
    static void evaluate(const std::vector<Item>& items, bool& default_pass, uint32_t& mask);

    std::vector<Item> items;  // in command-line order
    bool default_pass = true; // true: drop reads carrying a bit of mask; false: keep only those
    uint32_t mask = 0;
};

// "mask:v1[,v2...]": keeps a read when (extended flag word & mask) is one of
// the values.
class ReadFlagFilter : public ReadFilter {
public:
    ReadFlagFilter() = default;
    ReadFlagFilter(uint32_t mask, std::set<uint32_t> values) : mask(mask), values(std::move(values)) {}

    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    uint32_t mask = 0;
    std::set<uint32_t> values;
};

// Presets over the validity bits; parameters add to their defaults.
// 0x20000: the record cannot be used; 0x100000: bad CIGAR; 0x200000: N in CIGAR.
class MalformedReadFilter : public ReadFlagFilter {
public:
    MalformedReadFilter() : ReadFlagFilter(0x220000, {0x20000, 0x200000, 0x220000}) {}
    ReadFilter* clone(FAHandle* reference) override;
};

class WellformedReadFilter : public ReadFlagFilter {
public:
    WellformedReadFilter() : ReadFlagFilter(0x220000, {0}) {}
    ReadFilter* clone(FAHandle* reference) override;
};

class BadCigarReadFilter : public ReadFlagFilter {
public:
    BadCigarReadFilter() : ReadFlagFilter(0x100000, {0x100000}) {}
    ReadFilter* clone(FAHandle* reference) override;
};

class GoodCigarReadFilter : public ReadFlagFilter {
public:
    GoodCigarReadFilter() : ReadFlagFilter(0x100000, {0}) {}
    ReadFilter* clone(FAHandle* reference) override;
};
