#pragma once

// SV kind names and the `sv_type` selection list ("DEL,DUP", "ALL,-INV").

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sv {

// Kind names as the call lines print them, then the two side labels.
enum SvKind : int { kInv = 0, kDel, kDup, kFus, kIns, kBnd, kSideL, kSideR };
inline constexpr const char* kSvKindNames[] = {"INV", "DEL", "DUP", "FUS", "INS", "BND", "L", "R"};

// Selection bits of the four reportable kinds.
inline constexpr uint32_t kSelectDel = 1, kSelectInv = 2, kSelectDup = 4, kSelectFus = 8;

// The bit of the first len characters of name, case-blind: DEL 1, INV 2,
// DUP 4, FUS 8, ALL -1; anything else writes "Error: unrecognized SV Type: "
// and the upper-cased name to standard error and gives 0.
int32_t svTypeBit(const char* name, size_t len);

// A comma-separated list of names, each optionally preceded by '-'. With
// ALL anywhere: every kind but the removed ones; without: exactly the
// kinds named (removals then change nothing). Never fails.
uint32_t parseSVTypes(std::string_view list);

} // namespace sv
