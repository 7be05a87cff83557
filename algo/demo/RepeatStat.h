#pragma once

// How often reads change the number of units of short tandem repeats of the
// reference, and the phred-scaled insertion and deletion error rates fitted
// to it per unit class and repeat count. With read input the counts come
// from the reads (and may be kept in a detail file); without, from a detail
// file written earlier.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/demo/RepeatSimContext.h"

class FAHandle;
class Read;

class RepeatStat : public Algo {
public:
    struct Param {
        int maxRepeatUnitSize = 3;   // longest unit looked for
        int minRepeatCount = 3;      // fewer copies are no repeat
        int maxRepeatCount = 100;    // longer repeats count here
        int minMapQual = 20;         // weaker reads are left out
        int minDepth = 1;            // loci with fewer spanning reads are left out
        double maxAlleleFrac = 0.1;  // loci where more reads change are taken for variants
        std::string detail;          // detail file; empty for none
        std::string output;          // rates table
    };

    // One (unit, repeat count): 0 net unit change, 1 reads without change,
    // 2-8 insertions of 1..7+ units, 9-15 deletions of 1..7+ units.
    using RepeatCounts = std::array<int64_t, 16>;
    // Unit -> entries by repeat count - 1.
    using Table = std::map<std::string, std::vector<RepeatCounts>, std::less<>>;

    // The fitted rates of one repeat count.
    struct Rate {
        int n;
        int pIns;
        int pDel;
    };

    class Result : public Algo::Result {
    public:
        Table table;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, RepeatStat* algo);
        ~Engine() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;

    private:
        struct Locus {
            uint32_t unitAt = 0; // offset of the unit in the reference buffer
            uint16_t length = 0; // unit length, 0 for no locus
            uint32_t count = 0;
        };
        const Param* param;
        const std::string* algoName;
        std::unique_ptr<FAHandle> ref;
        Table table;
        std::vector<char> refBuf;
        std::vector<Read*> reads;
        std::vector<Locus> loci;
        std::vector<RepeatCounts> counts;
    };

    RepeatStat(const AlgoContext& ctx, int argc, char** argv);
    ~RepeatStat() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    // Detail lines of the table; RuntimeError naming the file on a write error.
    void writeDetail(const std::string& path) const;
    // Replaces entries of the table by the lines of a detail file;
    // RuntimeError naming the file and line of a bad line.
    void readDetail(const std::string& path);
    // The rates of every unit class, written to the output.
    void writeRates(const std::string& path) const;

    Param param;
    Table table;
};

// The members of a unit's class: its rotations, its reverse complement and
// that one's rotations, in byte order; the first is the canonical unit.
std::vector<std::string> unitClass(std::string_view unit);

// The fit of one entry from its one-unit insertion and deletion counts (the
// closed-form estimate before simulation), as phred values in 10..254.
void firstRateEstimate(const RepeatStat::RepeatCounts& c, int unitLength, int n, int& pIns, int& pDel);

// Observed fractions of an entry: deletions of 7+ down to 1 unit, no
// change, insertions of 1 to 7+.
RepeatSimContext::Fractions observedFractions(const RepeatStat::RepeatCounts& c);

// The fitted rates of one class from its combined entries.
std::vector<RepeatStat::Rate> fitRates(const std::string& canonical, std::vector<RepeatStat::RepeatCounts> entries);
