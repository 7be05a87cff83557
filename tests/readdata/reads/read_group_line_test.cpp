// A replace_rg value becomes one @RG header line: a line break in it, typed
// as backslash-n or given as a real CR or LF, is refused with the option as
// typed shown on one line; tabs stay the field separators.
#include <gtest/gtest.h>

#include <string>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/reads/ReadGroupModifier.h"

namespace {

std::string refusal(const std::string& value)
{
    return "Error: replace_rg: Invalid option " + quotedForMessage(value) +
           ", a read-group value cannot hold a line break; separate its fields with \\t\n";
}

TEST(ReadGroupLineBreaks, RefusedWhereverTheyStand)
{
    const struct {
        const char* label;
        std::string value;
    } refused[] = {
        {"typed backslash-n", "rg1=ID:rg2\\nSM:x"},
        {"real line feed", "rg1=ID:rg2\nSM:x"},
        {"real carriage return", "rg1=ID:rg2\rSM:x"},
        {"backslash and carriage return", "rg1=ID:rg2\\\rSM:x"},
        {"at the end", "rg1=ID:rg2\tSM:x\\n"},
        {"in the old ID", "r\ng1=ID:rg2"},
        {"before the missing = is noticed", "ID:rg2\n"},
        {"before the missing ID is noticed", "rg1=SM:x\\n"},
    };
    for (const auto& [label, value] : refused) {
        SCOPED_TRACE(label);
        try {
            checkReadGroupLineBreaks(value.c_str());
            ADD_FAILURE() << "accepted by the check";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.what(), refusal(value));
            EXPECT_EQ(std::string(e.what()).find_first_of("\r\n"), std::string(e.what()).size() - 1);
        }
        try {
            ReadGroupModifier m(value.c_str(), 0);
            ADD_FAILURE() << "accepted by the modifier";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.what(), refusal(value));
        }
    }
}

TEST(ReadGroupLineBreaks, TabsAndEscapedBackslashesPass)
{
    const struct {
        std::string value;
        HeaderAttributes fields;
    } accepted[] = {
        {"rg1=ID:rg2\\tSM:x", {{"ID", "rg2"}, {"SM", "x"}}},
        {"rg1=ID:rg2\tSM:x", {{"ID", "rg2"}, {"SM", "x"}}},
        {"rg1=ID:rg2\\tDS:a\\\\nb", {{"ID", "rg2"}, {"DS", "a\\nb"}}}, // a backslash, then n
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(quotedForMessage(c.value));
        EXPECT_NO_THROW(checkReadGroupLineBreaks(c.value.c_str()));
        const ReadGroupModifier m(c.value.c_str(), 0);
        EXPECT_EQ(m.newAttributes, c.fields);
    }
}

} // namespace
