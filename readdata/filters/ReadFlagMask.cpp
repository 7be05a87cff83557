/*
 * Filters reads by their flag bits, in two styles: ordered drop and pass rules, or a mask with a
 * set of accepted values. Both parse their text through parseFlagToken, which takes numbers or the
 * names in the table, and both test the combined word from extendedFlags. The rule evaluator is
 * also used by parseReadFlagMask, which applies a user's rules to an existing drop mask instead of
 * to reads.
 */
#include "readdata/filters/ReadFlagMask.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/bam/bam.h"

const ReadFlagName kReadFlagNames[12] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

namespace {

// Puts validity above the 16 flag bits so one mask can test both: flag 0x63 with validity 1 gives
// 0x10063.
inline uint32_t extendedFlags(const Read* read)
{
    return uint32_t(read->flag) | uint32_t(read->validity) << 16;
}

void printFlagTable()
{
    std::fprintf(stderr, "  %*s\tflag\tdescr\n", 12, "abbr");
    std::fprintf(stderr, "  --------------------------------------------------------------------\n");
    for (const ReadFlagName& f : kReadFlagNames) std::fprintf(stderr, "  %*s\t0x%x\t%s\n", 12, f.abbr, f.value, f.descr);
}

} // namespace

// Tries the token as a number first, then as a table name without regard to case, so "4", "0x4"
// and "unmap" all give 4. Callers take a negative result as unknown.
int parseFlagToken(const char* token)
{
    const unsigned lo = 0, hi = 4294967295u;
    unsigned v = 0;
    if (parseUnsignedInRange(token, &lo, &hi, &v) == 0) return static_cast<int>(v);
    for (const ReadFlagName& f : kReadFlagNames)
        if (strcasecmp(token, f.abbr) == 0) return static_cast<int>(f.value);
    return -1;
}

// ORs the tokens together: "0x2+UNMAP" gives 6. On failure out may hold the bits of the tokens
// before the bad one, so callers must discard it.
int parseFlagList(const char* text, uint32_t* out)
{
    *out = 0;
    std::vector<std::string> tokens;
    split(text, "+", tokens);
    for (const std::string& t : tokens) {
        const int v = parseFlagToken(t.c_str());
        if (v < 0) return -1;
        *out |= static_cast<uint32_t>(v);
    }
    return 0;
}

void printFlagMaskHelp(const char* name)
{
    std::fprintf(stderr,
                 "  %s option supports any combinations of drop and pass,\n"
                 "  separated by ',', while drop/pass value could be 'all' or \n"
                 "  combination of bam flags separated by '+'.\n"
                 "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n",
                 name);
    printFlagTable();
    std::fprintf(stderr, "\n");
}

void printReadFlagBits(int, char**)
{
    printFlagTable();
    std::fprintf(stderr, "\n");
}

// ---- AlgoFlagFilterModifier ---------------------------------------------------

void AlgoFlagFilterModifier::evaluate(const std::vector<Item>& items, bool& default_pass, uint32_t& mask)
{
    // mask holds the exceptions to default_pass, and later items override earlier ones.
    // "drop=UNMAP+DUP,pass=DUP" builds 0x404 and then clears 0x400, leaving 0x4;
    // "drop=all,pass=0x2" switches the default to drop and leaves 0x2 as the passing bit.
    for (const Item& item : items) {
        if (item.bits == kAllReadFlags) {
            default_pass = item.pass;
            mask = 0;
        } else if (default_pass != item.pass) {
            mask |= item.bits; // drop while passing by default, pass while dropping
        } else {
            mask &= ~item.bits;
        }
    }
}

bool AlgoFlagFilterModifier::parse(const char* params)
{
    if (!params) return true;
    items.clear();
    std::vector<std::pair<std::string, std::string>> pairs;
    // A list rather than a map, because evaluate depends on the order of the options and the same
    // key may occur more than once.
    parseOptionList(params, ",", "=", pairs);
    bool ok = true;
    for (const auto& [key, value] : pairs) {
        if (key != "pass" && key != "drop") {
            std::fprintf(stderr, "%s: Unknown option %s\n", label.c_str(), key.c_str());
            ok = false;
            continue;
        }
        std::vector<std::string> pieces;
        split(value.c_str(), "+", pieces);
        if (pieces.empty()) {
            std::fprintf(stderr, "%s: Empty %s\n", label.c_str(), key.c_str());
            ok = false;
        }
        uint32_t bits = 0;
        for (const std::string& piece : pieces) {
            if (piece == "all") {
                if (pieces.size() == 1) {
                    bits |= kAllReadFlags;
                } else {
                    std::fprintf(stderr, "%s: \"all\" cannot be combined with other flags with \"+\"\n",
                                 label.c_str());
                    ok = false;
                }
                // "all" is not a table name, so it must not reach parseFlagToken.
                continue;
            }
            const int v = parseFlagToken(piece.c_str());
            if (v < 0) {
                std::fprintf(stderr, "%s: Unknown bam flag value %s\n", label.c_str(), piece.c_str());
                ok = false;
                continue;
            }
            bits |= static_cast<uint32_t>(v);
        }
        // evaluate recognises "all" by its bits alone, so a number that covers all of
        // kAllReadFlags acts the same way.
        items.push_back(Item{key == "pass", bits & kAllReadFlags});
    }
    // evaluate continues from the values passed in, so they are reset here to start from "pass
    // everything".
    default_pass = true;
    mask = 0;
    evaluate(items, default_pass, mask);
    return ok;
}

Read* AlgoFlagFilterModifier::filter(Read* read)
{
    const bool hit = (extendedFlags(read) & mask) != 0;
    // One shared bit is enough for a hit. A hit drops the read when the default is to pass, and
    // keeps it when the default is to drop.
    return hit != default_pass ? read : nullptr;
}

ReadFilter* AlgoFlagFilterModifier::clone(FAHandle*)
{
    return new AlgoFlagFilterModifier(*this);
}

void AlgoFlagFilterModifier::help(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,drop=xxx,pass=yyy\n\n", name);
    printFlagMaskHelp(name);
}

// Edits a drop mask with the user's rules, except for the bits in fixedBits, which keep their
// state from mask. With mask 0x704 and fixedBits 0x4, "pass=DUP" gives 0x304, while "pass=UNMAP"
// changes nothing. A null value has no rules and returns mask as it was.
uint32_t parseReadFlagMask(uint32_t mask, const char* value, uint32_t fixedBits)
{
    AlgoFlagFilterModifier parser;
    parser.label = "read_flag_mask";
    if (!parser.parse(value))
        throw InvalidArgument(format_message("%s: Invalid value \"%s\"\n", "read_flag_mask", value));
    bool default_pass = true;
    uint32_t c = mask;
    // parse has already evaluated the items from an empty mask; this second run starts from the
    // caller's mask instead.
    AlgoFlagFilterModifier::evaluate(parser.items, default_pass, c);
    // After "all" was dropped, c lists the bits to pass, so its complement becomes the drop mask.
    const uint32_t m = default_pass ? c : (~c & kAllReadFlags);
    const uint32_t result = (mask & fixedBits) | (m & ~fixedBits);
    if (std::getenv("PRINT_READ_FLAG_MASK")) {
        char letters[24];
        bam_flag_letters(result, letters);
        std::fprintf(stderr, "%s: %s\n", "read_flag_mask", letters);
    }
    return result;
}

// ---- ReadFlagFilter and its presets ---------------------------------------------

bool ReadFlagFilter::parse(const char* params)
{
    if (!params) return true;
    auto invalid = [&] {
        std::fprintf(stderr, "%s: Invalid value %s. Should be \"mask:v1[,v2,v3]\"\n", label.c_str(), params);
        return false;
    };
    std::vector<std::string> parts;
    split(params, ":", parts);
    uint32_t newMask = 0;
    // The mask goes through a local, so malformed text before or after the colon's split leaves
    // the member as it was.
    if (parts.size() != 2 || parseFlagList(parts[0].c_str(), &newMask) != 0) return invalid();
    mask = newMask;
    std::vector<std::string> pieces;
    split(parts[1].c_str(), ",", pieces);
    if (pieces.empty()) return invalid();
    for (const std::string& piece : pieces) {
        uint32_t v = 0;
        if (parseFlagList(piece.c_str(), &v) != 0) return invalid();
        // filter compares after masking, so a value with bits outside the mask could never match:
        // "0x3:0x4" is rejected.
        if (v & ~mask) {
            std::fprintf(stderr, "%s: Invalid value %u, having bits not included mask\n", label.c_str(), v);
            return false;
        }
        values.insert(v);
    }
    return true;
}

Read* ReadFlagFilter::filter(Read* read)
{
    // The masked word must equal a listed value exactly. With "12:0", flag 0x63 passes because
    // neither bit 0x4 nor 0x8 is set, and flag 0x45 is dropped.
    return values.count(extendedFlags(read) & mask) ? read : nullptr;
}

ReadFilter* ReadFlagFilter::clone(FAHandle*)
{
    return new ReadFlagFilter(*this);
}

void ReadFlagFilter::help(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "  %s option supports one flag mask against one or multiple values\n", name);
    std::fprintf(stderr, "  that reads will pass through if (mask & flag) is one of the listed values.\n");
    std::fprintf(stderr, "  Multiple %s will be applied one by one in order.\n", name);
    std::fprintf(stderr, "  Exmaples:\n");
    std::fprintf(stderr, "  1. Proper paired reads only\n");
    std::fprintf(stderr, "\t--%s 0x2:0x2\n", name);
    std::fprintf(stderr, "  2. No unmapped or mate unmapped\n");
    std::fprintf(stderr, "\t--%s 12:0\n", name);
    std::fprintf(stderr, "\n  BAM flag description:\n");
    printFlagTable();
    std::fprintf(stderr, "\n");
}

// Each preset needs its own clone so that the copy keeps its class as well as its settings.
ReadFilter* MalformedReadFilter::clone(FAHandle*)
{
    return new MalformedReadFilter(*this);
}

ReadFilter* WellformedReadFilter::clone(FAHandle*)
{
    return new WellformedReadFilter(*this);
}

ReadFilter* BadCigarReadFilter::clone(FAHandle*)
{
    return new BadCigarReadFilter(*this);
}

ReadFilter* GoodCigarReadFilter::clone(FAHandle*)
{
    return new GoodCigarReadFilter(*this);
}

// Each of these has the internal label: they can be selected by name but do not appear in the
// general help list.
PEL_REGISTER_READ_FILTER(AlgoFlagFilterModifier, "AlgoFlagFilterModifier", kInternalReadFilter);
PEL_REGISTER_READ_FILTER(ReadFlagFilter, "ReadFlagFilter", kInternalReadFilter);
PEL_REGISTER_READ_FILTER(MalformedReadFilter, "MalformedReadFilter", kInternalReadFilter);
PEL_REGISTER_READ_FILTER(WellformedReadFilter, "WellformedReadFilter", kInternalReadFilter);
PEL_REGISTER_READ_FILTER(BadCigarReadFilter, "BadCigarReadFilter", kInternalReadFilter);
PEL_REGISTER_READ_FILTER(GoodCigarReadFilter, "GoodCigarReadFilter", kInternalReadFilter);
