/*
 * Works byte by byte and escapes '%' too, so decoding is unambiguous.
 */
#include "readdata/vcf/VcfValue.h"

void appendVcfValue(std::string& out, const std::string& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        if (c == ':' || c == ';' || c == '=' || c == ',' || c == '%' || c == '\t' || c == '\r' || c == '\n') {
            out += '%';
            // High four bits first, then low: tab (9) gives '0', '9', so "%09".
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[static_cast<unsigned char>(c) & 15];
        } else {
            out += c;
        }
    }
}
