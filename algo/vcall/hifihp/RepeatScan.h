#pragma once

// What RepeatModel and HalvaneHP share: the repeat class key, the scan of
// the reference for homopolymers and short tandem repeats, the per-position
// error profile of a window, and the walk of one read over one repeat that
// measures how many bases longer or shorter the read shows it.
//
// Reads are swept in coordinate order: each read keeps a CIGAR cursor that
// only moves forward from site to site, so a site costs the operations over
// the repeat, not a walk from the read's start.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class Read;

namespace hifihp {

// Bits 0-7 the reference copy count, bits 8-11 the unit length, from bit 12
// two bits per unit base (A 0, C 1, G 2, T 3), first base lowest.
using RepeatKey = uint32_t;
// The key has room for ten unit bases and counts up to 255.
constexpr int kMaxKeyedUnit = 10;
constexpr uint32_t kMaxKeyedCount = 255;

// The unit part of a key (count bits zero); 0 when the unit is empty,
// longer than ten bases or holds a letter other than A, C, G, T.
RepeatKey unitKey(std::string_view unit);
// The unit a key names.
std::string keyUnit(RepeatKey key);
inline uint32_t keyCount(RepeatKey key) { return key & 0xffu; }

struct ScanSettings {
    int maxUnit = 2;  // longest unit tried
    int minCount = 4; // fewest copies of a repeat
    int maxCount = 100;
    int minMapQual = 20;
};

// One reference repeat, filed under its anchor (the base before it).
struct RepeatSite {
    uint32_t unitAt = 0;  // offset of the unit in the window's bases
    uint32_t count = 0;   // copies; 0 for no site
    uint16_t unitLen = 0;
};

// The reference of one exec window [a, b): bases [S, m) with
// S = a - maxUnit (0 at most) and m at most b + maxUnit x (maxCount + 1).
struct RefWindow {
    int64_t S = 0;
    int64_t m = 0;
    std::vector<char> bases;
    char at(int64_t p) const { return bases[size_t(p - S)]; }
};

// Sites of the repeats whose first base h lies in (a, b]: sites[h - 1 - a]
// (resized to b - a). A repeat is the shortest unit with at least minCount
// copies at h; the scan then goes on at its last copy, so a repeat is
// recorded once and never again as a rotation of itself. A repeat longer
// than maxUnit x maxCount bases is not recorded: the window reaches one
// unit further than that past b, so every shorter repeat is counted whole
// and a longer one is known to be longer wherever the window ends, and
// the sites do not depend on how the contig is cut. Returns the number of
// repeats left out so.
int64_t scanRepeats(const RefWindow& w, int64_t a, int64_t b, const ScanSettings& s, std::vector<RepeatSite>& sites);

// Adds one read's events over [w.S, w.m) to profile (w.m - w.S counts): a
// mismatching aligned base, an insertion before a position, a deleted base.
void addErrorProfile(const Read& read, const char* readBases, const RefWindow& w, std::vector<uint32_t>& profile);

// A read's place in its CIGAR: operation `op` starts at reference `ref` and
// query `query`. It only moves forward.
struct CigarCursor {
    int32_t op = 0;
    int64_t ref = 0;
    int32_t query = 0;
    void reset(const Read& read);
};

// What a read shows over a repeat.
struct RepeatWalk {
    bool rejected = false;
    int64_t delta = 0;    // bases more (+) or fewer (-) than the reference
    int32_t qStart = 0;   // smallest read start of the accepted pieces (read length when none)
    int32_t qEnd = 0;     // largest read end of the accepted pieces (0 when none)
};

// Walks the read over the repeat [h, h + R) of unit (length L): an
// insertion at h counts when it is whole units of the repeat; a deletion
// from h counts whatever its length unless it began before h or runs past
// the repeat; elsewhere an insertion or deletion shorter than a unit counts
// when no other read has an event there (profile at most 1), and a
// mismatch rejects the read where others have one too. The cursor is moved
// up to h first; calls come with ascending h.
RepeatWalk walkRepeat(const Read& read, const char* readBases, CigarCursor& cursor, const RefWindow& w,
                      const std::vector<uint32_t>& profile, int64_t h, int64_t R, const char* unit, int L);

} // namespace hifihp
