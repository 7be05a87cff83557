#pragma once

// Read-group replacement for one input (the replace_rg option): rewrites the
// input's @RG line while the header merges, and the RG tag of its records as
// they are read.

#include <string>

#include "readdata/reads/ReadFileHeader.h"
#include "readdata/reads/ReadFilter.h"

// Backslash-t, backslash-n, a doubled backslash and backslash + CR become
// tab, newline, one backslash and CR; everything else is copied unchanged.
std::string unescapeString(const char* text);

// Throws InvalidArgument when the replace_rg value, unescaped, holds a line
// break (typed "\n" or a real CR or LF): every field of the new read group
// goes onto the one @RG line of the output header. The driver checks each
// value as it parses the option; the constructor checks the text it
// unescapes.
void checkReadGroupLineBreaks(const char* option);

class ReadGroupModifier : public ReadHeaderModifier {
public:
    // option: OLD=FIELDS as typed (tab-separated tag:value items, ID
    // included). Throws InvalidArgument on a malformed value and on one
    // that holds a line break.
    ReadGroupModifier(const char* option, int inputIndex);

    bool modify(const char* type, HeaderAttributes& attributes, int inputIndex) override;
    // Null when the ID stays the same: the records then need no change.
    RawReadFilter* newReadTransform() override;

    int inputIndex;
    std::string text;              // the option after unescaping
    std::string oldId;             // empty: give the input a read group
    std::string newId;
    HeaderAttributes newAttributes;
    bool changesId;
};

// Puts newId into the RG tag of records of one input whose RG is oldId (or,
// with an empty oldId, of those without RG or with an empty one).
class ReadGroupReadTransform : public RawReadFilter {
public:
    ReadGroupReadTransform(const char* oldId, const char* newId, int inputIndex);

    bam1_t* filter(bam1_t* record, int32_t inputIndex) override;
    RawReadFilter* clone(FAHandle* reference) override;

    std::string oldId;
    std::string newId;
    int inputIndex;
};
