#pragma once

#include <cstdint>
#include <string_view>

// Where a VCF data line sits on its contig, for position indexes and region
// queries: [start, end), 0-based. Every writer and reader of indexes takes it
// from here, so an index built while copying, one built by the merge and the
// reader's overlap test agree on every line.
struct VcfLineSpan {
    int64_t start = 0;
    int64_t end = 0;
};

// Positions beyond this do not fit the 32-bit fields of records and indexes;
// a line that names one is malformed rather than wrapped.
constexpr int64_t kVcfMaxPos = INT32_MAX;

// The end of a record from its 0-based start, its REF and its INFO text: the
// INFO "END=" value (at the start of INFO or right after a ';') when it is a
// number after start, else start + len(REF); never below start + 1, so every
// record is found by the queries that overlap its first base. -1 when END is
// a number beyond kVcfMaxPos.
int64_t vcfRecordEnd(int64_t start, std::string_view ref, std::string_view info);

// The span of one data line (columns separated by tabs; it may end with
// "\n", "\r\n" or nothing). False when the line has fewer than four columns
// or POS is not a plain decimal number up to kVcfMaxPos (nor END). POS 0, a
// telomere, starts at 0.
[[nodiscard]] bool vcfLineSpan(std::string_view line, VcfLineSpan& span);

// Strict decimal of a whole field: digits only, value up to kVcfMaxPos; -1
// otherwise.
int64_t parseVcfPos(std::string_view text);
