#pragma once

// RepeatModel: learns from aligned long reads how often the sequencer adds
// or drops whole units inside homopolymers and short tandem repeats. Each
// shard counts, per repeat class (unit and reference copy count), how many
// copies the spanning reads show; the counts are merged in shard order and
// turned at the end into per-unit insertion and deletion qualities with
// the observed length distribution: the repeat model text that HalvaneHP
// reads.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/vcall/hifihp/RepeatScan.h"

#include <cstdio>

class FAHandle;
class Read;
class VCFCache;

namespace hifihp {

// Reads that showed i copies of the unit, by i; its length is three times
// the reference length in bases, so every vector under one key has the
// same length.
struct RepeatCounter {
    std::vector<uint32_t> counters;
};
using RepeatCountMap = std::map<RepeatKey, RepeatCounter>;

} // namespace hifihp

class HiFiHPModeler : public Algo {
public:
    struct Param {
        uint32_t readMask = 0x370704;   // reads sharing a bit are not fetched
        uint32_t fixedBits = 0x360204;  // bits read_flag_mask cannot change
        int32_t maxRepeatUnitSize = 2;  // longest unit tried
        int32_t minRepeatCount = 4;     // fewest copies of a counted repeat
        int32_t maxRepeatCount = 100;   // reference read past a window's end: units x this
        int32_t minMapQual = 20;        // weaker reads are not used
        int32_t minGroupCount = 100;    // fewest reads of an estimated group
        double minDecay = 1.5;          // how fast counts must fall away from the reference length
        bool phased = false;            // only reads with HP:i:1
    };

    class Result : public Algo::Result {
    public:
        hifihp::RepeatCountMap counts;
        uint64_t unkeyable = 0; // sites left out: too many copies or a unit the key cannot hold
        uint64_t tooLong = 0;   // repeats longer than the window's reach
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, HiFiHPModeler* algo);
        ~Engine() override;
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;

    private:
        const Param* param;
        const std::string* algoName;
        std::unique_ptr<FAHandle> ref;
        std::vector<std::unique_ptr<VCFCache>> knownSites;
        hifihp::RepeatCountMap counts;
        uint64_t unkeyable = 0, tooLong = 0;
        // Scratch kept from window to window.
        hifihp::RefWindow window;
        std::vector<hifihp::RepeatSite> sites;
        std::vector<uint32_t> profile;
        std::vector<Read*> reads;
        std::vector<Read*> active;
        std::vector<hifihp::CigarCursor> cursors;
        std::map<int64_t, uint32_t> histogram;
    };

    HiFiHPModeler(const AlgoContext& ctx, int argc, char** argv);
    ~HiFiHPModeler() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    // Folds one shard's counts in; false when a key's vector differs in
    // length from the one already held (never, for keys the engine makes).
    static bool mergeCounts(hifihp::RepeatCountMap& into, hifihp::RepeatCountMap& from);
    // The detail file: one line per key with its non-zero counts.
    static void writeDetail(FILE* out, const hifihp::RepeatCountMap& counts);
    // The repeat model text from the merged counts.
    static void writeModel(FILE* out, const hifihp::RepeatCountMap& counts, const Param& param);

    Param param;
    std::string output;
    std::string detail;
    std::vector<std::string> knownSitePaths;
    std::vector<std::unique_ptr<VCFCache>> knownSiteReaders;
    hifihp::RepeatCountMap counts;
    uint64_t unkeyable = 0, tooLong = 0;
};

namespace hifihp {

// The members of a unit's class: its rotations and those of its reverse
// complement, in byte order; the first is the canonical unit.
std::vector<std::string> unitMembers(const std::string& unit);

// Extent, closed-form qualities and refinement of one group: c the pooled
// counts of a unit at reference count t. False when the group is not
// written (no count on both sides of t, or too few reads).
struct GroupEstimate {
    int low = 0, high = 0;
    uint64_t reads = 0;
    int insQ = 0, delQ = 0;
};
bool groupExtent(const std::vector<uint64_t>& c, int t, double minDecay, int minGroupCount, GroupEstimate& g);
// The closed-form insertion and deletion qualities (10..254).
void closedFormQuals(const std::vector<uint64_t>& c, int t, int unitLength, GroupEstimate& g);

} // namespace hifihp
