/*
 * Parses one replace_rg value into an old ID and a set of new header fields, then applies it in
 * two places. modify swaps the fields of the matching RG header entry, and newReadTransform hands
 * out a filter that retags the records to go with it. Both compare the caller's input index with
 * the stored one, so other inputs pass unchanged.
 */
#include "readdata/reads/ReadGroupModifier.h"

#include <cstring>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"

std::string unescapeString(const char* s)
{
    std::string out;
    if (!s) return out;
    for (; *s; ++s) {
        // An escape that is not recognised keeps both characters, so \x stays \x. A backslash at
        // the very end looks at the terminator, matches nothing and is copied as it is.
        if (*s == '\\') {
            const char c = s[1];
            if (c == 't' || c == 'n' || c == '\\' || c == '\r') {
                out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
                ++s;
                continue;
            }
        }
        out += *s;
    }
    return out;
}

namespace {

// unescaped: the option's value after unescapeString, looked at once.
void checkLineBreaks(const char* option, const std::string& unescaped)
{
    if (unescaped.find_first_of("\r\n") == std::string::npos) return;
    throw InvalidArgument(format_message(
        "%s: Invalid option %s, a read-group value cannot hold a line break; separate its fields with \\t\n",
        "replace_rg", quotedForMessage(option).c_str()));
}

} // namespace

void checkReadGroupLineBreaks(const char* option) { checkLineBreaks(option, unescapeString(option)); }

ReadGroupModifier::ReadGroupModifier(const char* option, int k)
{
    text = unescapeString(option);
    checkLineBreaks(option, text);
    // Only the first = separates, so in A=ID:B with a later SM:x=y the x=y stays whole in the part
    // parsed below. A value starting with = leaves oldId empty.
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        throw InvalidArgument(format_message("%s: Invalid option \"%s\"\n", "replace_rg", option));
    oldId = text.substr(0, eq);
    parseOptionMap(text.c_str() + eq + 1, "\t", ":", newAttributes);
    auto id = newAttributes.find("ID");
    if (id == newAttributes.end())
        throw InvalidArgument(format_message("%s: Invalid option \"%s\", no ID for readgroup %s\n", "replace_rg",
                                             option, oldId.c_str()));
    newId = id->second;
    changesId = newId != oldId;
    inputIndex = k;
}

bool ReadGroupModifier::modify(const char* type, HeaderAttributes& attributes, int k)
{
    if (std::strcmp(type, "RG") != 0 || k != inputIndex) return false;
    auto id = attributes.find("ID");
    if (id == attributes.end() || id->second != oldId) return false;
    if (attributes == newAttributes) return false;
    attributes = newAttributes;
    return true;
}

RawReadFilter* ReadGroupModifier::newReadTransform()
{
    if (!changesId) return nullptr;
    return new ReadGroupReadTransform(oldId.c_str(), newId.c_str(), inputIndex);
}

ReadGroupReadTransform::ReadGroupReadTransform(const char* o, const char* n, int k)
    : RawReadFilter("ReadGroupReadTransform"), oldId(o), newId(n), inputIndex(k)
{
}

bam1_t* ReadGroupReadTransform::filter(bam1_t* record, int32_t k)
{
    if (k != inputIndex) return record;
    uint8_t* rg = bam_find_tag(record, "RG");
    if (rg) {
        const char* value = bam_tag_string(rg);
        if (!value || oldId != value) return record;
        // The old field goes first, otherwise the append below would leave the record with two RG
        // fields.
        bam_delete_tag(record, rg);
    } else if (!oldId.empty()) {
        return record;
    }
    // The length counts the closing NUL that a Z field stores: newId S1 passes 3.
    bam_append_tag(record, "RG", 'Z', int(newId.size() + 1), reinterpret_cast<const uint8_t*>(newId.c_str()));
    return record;
}

RawReadFilter* ReadGroupReadTransform::clone(FAHandle*)
{
    return new ReadGroupReadTransform(oldId.c_str(), newId.c_str(), inputIndex);
}
