#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Standard alphabet with "=" padding. Without noLineBreaks the text is cut
// into lines of 64 characters, each ended by "\n" (the last one too).
std::string base64Encode(const void* data, uint32_t length, bool noLineBreaks);

// Decodes text (line mode when it holds a "\n", single-line mode otherwise)
// into the start of out, which is resized to text.size() and not shrunk.
// Returns the number of decoded bytes; 0 or less when nothing could be
// decoded (invalid input gives a short or non-positive count).
int32_t base64Decode(const std::string& text, std::vector<uint8_t>& out);

// As base64Decode, always in single-line mode.
int32_t base64DecodeSingleLine(const std::string& text, std::vector<uint8_t>& out);
