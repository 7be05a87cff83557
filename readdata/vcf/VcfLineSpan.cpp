/*
 * Turns the text of a VCF data line into the half-open, 0-based interval it covers. vcfLineSpan
 * walks the columns from left to right with one cursor, parses POS with parseVcfPos and lets
 * vcfRecordEnd settle the end from REF and INFO. A malformed number travels up as -1 and becomes
 * false at the top.
 */
#include "readdata/vcf/VcfLineSpan.h"

namespace {

// The column after the idx-th tab-separated column starting at `from`.
std::string_view column(std::string_view line, size_t& from)
{
    // A cursor at size() + 1 means the last column was taken; size() itself still yields the empty
    // column after a trailing tab.
    if (from > line.size()) return {};
    const size_t tab = line.find('\t', from);
    const size_t end = tab == std::string_view::npos ? line.size() : tab;
    std::string_view c = line.substr(from, end - from);
    from = tab == std::string_view::npos ? line.size() + 1 : tab + 1;
    return c;
}

} // namespace

int64_t parseVcfPos(std::string_view text)
{
    // Ten digits are enough for kVcfMaxPos, 2147483647, and cannot overflow int64_t.
    if (text.empty() || text.size() > 10) return -1;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v <= kVcfMaxPos ? v : -1;
}

int64_t vcfRecordEnd(int64_t start, std::string_view ref, std::string_view info)
{
    int64_t end = start + static_cast<int64_t>(ref.size());
    for (size_t at = 0; at < info.size();) {
        const size_t semi = info.find(';', at);
        const std::string_view item = info.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at);
        if (item.size() > 4 && item.substr(0, 4) == "END=") {
            std::string_view num = item.substr(4);
            size_t digits = 0;
            while (digits < num.size() && num[digits] >= '0' && num[digits] <= '9') ++digits;
            if (digits > 0 && digits == num.size()) {
                const int64_t v = parseVcfPos(num);
                if (v < 0) return -1;
                // A 1-based inclusive END equals the 0-based exclusive one: start 99 with END=150
                // gives [99, 150).
                if (v > start) end = v;
            }
            // The first non-empty END item decides, even when it is no number and the length of
            // REF stands.
            break;
        }
        if (semi == std::string_view::npos) break;
        at = semi + 1;
    }
    return end > start ? end : start + 1;
}

bool vcfLineSpan(std::string_view line, VcfLineSpan& span)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t at = 0;
    (void)column(line, at); // CHROM
    if (at > line.size()) return false;
    const std::string_view pos = column(line, at);
    if (at > line.size()) return false;
    (void)column(line, at); // ID
    if (at > line.size()) return false;
    const std::string_view ref = column(line, at);
    std::string_view info;
    if (at <= line.size()) {
        (void)column(line, at); // ALT
        (void)column(line, at); // QUAL
        (void)column(line, at); // FILTER
        if (at <= line.size()) info = column(line, at);
    }
    const int64_t p = parseVcfPos(pos);
    if (p < 0) return false;
    // POS 1 and POS 0 both start at 0.
    span.start = p > 0 ? p - 1 : 0;
    span.end = vcfRecordEnd(span.start, ref, info);
    return span.end >= 0;
}
