#pragma once

#include <cstdarg>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Cutting option texts such as "a=1,b=2" and reading their values. The
// parse functions return errno-style codes: 0 success, EINVAL (22) when
// there is no value, ERANGE (34) when the value was out of range (the
// clamped value is stored).

// Separators are whole strings, not sets of characters. Every occurrence
// ends one piece (empty pieces included); the rest after the last one is a
// piece only when it is not empty. The pieces are appended to out.
void splitInPlace(char* text, const char* separator, std::vector<char*>& out);
void split(const char* text, const char* separator, std::vector<std::string>& out);

// before = text up to the first separator, after = everything behind it;
// without a separator before = text and after is empty.
void splitOnce(const char* text, const char* separator, std::string& before,
               std::string& after);

// Writes a zero byte over the first separator, sets before to text and
// returns (and stores in rest) the position just behind the separator;
// null when the separator does not occur.
char* splitOnceInPlace(char* text, const char* separator, char** before, char** rest);

// Items cut as split() does, each split once at keySeparator; an item
// without it is a key with an empty value. The map keeps the last value of
// a repeated key; the list keeps every pair in text order.
void parseOptionMap(const char* text, const char* itemSeparator,
                    const char* keySeparator, std::map<std::string, std::string>& out);
void parseOptionList(const char* text, const char* itemSeparator, const char* keySeparator,
                     std::vector<std::pair<std::string, std::string>>& out);

// "true"/"false" in any letter case; anything else gives 22, out untouched.
int parseBool(const char* text, bool* out);

// Reads the leading number (text after it is ignored). A null bound means
// no bound on that side.
int parseDoubleInRange(const char* text, const double* low, const double* high, double* out);
int parseDouble(const char* text, double* out);

// The whole text as a finite decimal number (no blanks, nothing after it, no
// overflow).
// False, with out untouched, otherwise.
bool parseDoubleStrict(const char* text, double& out);

// The whole text as a decimal integer (optional sign, no blanks, nothing
// after it) within [low, high]. False, with out untouched, otherwise:
// option values and file fields go through this so that "4x", "abc", ""
// and overflowing numbers are refused instead of read as a prefix or 0.
bool parseIntStrict(const char* text, long long low, long long high, long long& out);

template <typename T>
bool parseIntStrict(const char* text, long long low, long long high, T& out)
{
    long long v = 0;
    if (!parseIntStrict(text, low, high, v)) return false;
    out = static_cast<T>(v);
    return true;
}

// A size setting from the environment: a decimal number (leading blanks and
// a sign allowed) followed by nothing or by K/k, M/m or G/g (x 1024, x 1024^2,
// x 1024^3); with whole false, what follows the suffix is ignored. bad: not
// that form (out untouched); overflow: beyond 64 bits (out is LLONG_MAX, or
// LLONG_MIN for a negative number).
enum class SizeText { ok, bad, overflow };
SizeText parseSizeText(const char* text, long long& out, bool whole = true);

// Text from a file as a message shows it: in double quotes, with a carriage
// return, tab or line feed spelt out ("\\r"), so that an invisible byte that
// makes two names differ can be seen.
std::string quotedForMessage(const std::string& text);

// The text as one header value on one line: each tab, carriage return and
// line feed becomes a blank, as the field's tools write a command line into
// a SAM "@PG CL" value (a tab there would end the value, a line break the
// header line).
std::string onOneLine(const std::string& text);

// "file://" and the path as a URL holds it: each byte outside the letters,
// digits, "-._~", "!$&'()*+,;=", ":", "@" and "/" (control bytes, blanks,
// "%", "#", "?", non-ASCII bytes) written "%XX", so that the URL keeps to its
// header line and decodes back to the path.
std::string fileUrl(const std::string& path);

// A path as one shell word, for the commands that messages suggest: as it
// stands when it needs no quoting, else in single quotes.
std::string shellWord(const std::string& path);

// A command that messages suggest to clean a VCF: "bcftools " + args writing
// an indexed copy into the current folder, named after the file (without
// its .vcf, .gz or .bgz ends) with suffix, e.g. ".checked.vcf.gz".
std::string bcftoolsCopyCommand(const std::string& args, const std::string& path, const char* suffix);
// The name of that copy (not quoted).
std::string vcfCopyName(const std::string& path, const char* suffix);

// The command that messages suggest to index a bgzipped VCF: with -f, as the
// index belongs to the file the commands before it made or mended, and the
// commands must work when run a second time.
std::string tabixCommand(const std::string& path);

// printf-style append (rows of text outputs).
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with the arguments of a variadic caller.
void vappendf(std::string& out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
