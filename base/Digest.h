#pragma once

#include <string>
#include <vector>

// Raw digests are returned as byte strings. The Lines forms hash the items
// joined with "\n" (none before the first or after the last). Safe to call
// from any thread.

std::string sha256(const std::string& data);
std::string sha256Lines(const std::vector<std::string>& lines);

std::string hmacSHA256(const std::string& key, const std::string& message);
std::string hmacSHA256Lines(const std::string& key, const std::vector<std::string>& lines);
std::string hmacSHA1(const std::string& key, const std::string& message);

// 16-byte raw MD5, and its Base64 text without line breaks.
std::string md5(const std::string& data);
std::string md5Base64(const std::string& data);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hexEncode(const std::string& bytes);
