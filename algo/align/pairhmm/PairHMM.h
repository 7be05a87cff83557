#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One candidate haplotype handed to computeLikelihoods.
struct Allele {
    const uint8_t* bases;  // not owned; valid for the whole call
    int length;
    int isRef;             // nonzero for the reference haplotype
};

// What scoring needs of one clipped read. Every array starts at the clip's
// first base and holds `length` entries; all are views owned by the caller.
// The read side fills this from its clip: `quals`, `bi` and `bd` are the
// read's own data, the `capped*` arrays the copies with the mate-overlap caps
// (null when the clip has no overlapping mate, so the own data is used).
struct HmmRead {
    const char* name = "";
    const uint8_t* bases = nullptr;
    const uint8_t* quals = nullptr;  // raw phred
    const char* bi = nullptr;        // BI tag characters (phred + 33), null when absent
    const char* bd = nullptr;        // BD tag characters, null when absent
    const uint8_t* cappedQuals = nullptr;
    const char* cappedBI = nullptr;
    const char* cappedBD = nullptr;
    int length = 0;
    uint8_t mapQual = 0;
    int sampleIndex = 0;              // from the read's read group
    uint32_t refStart = 0, refEnd = 0;  // 0-based start, exclusive end (trace lines)
};

class Read;

// The view of read query offsets [start, end) with its reference window,
// without mate-overlap caps (the read's own qualities and tags). A clip with
// an overlapping mate adds its capped copies in the capped* fields.
HmmRead hmmReadOf(Read& read, int start, int end, uint32_t refStart, uint32_t refEnd);

// Gap qualities of the pileup genotyper's indel model.
struct IndelGapQuals {
    uint8_t open;
    uint8_t cont;
};

// Scores reads against haplotypes with a read model. The object is shared
// read-only by every scoring thread; the arithmetic runs on per-thread engines.
class PairHMM {
public:
    class Engine;
    class Model;

    explicit PairHMM(int pcrIndelModel);
    explicit PairHMM(const std::string& indelTablePath);
    PairHMM(int pcrIndelModel, int normalSample);
    PairHMM(const std::string& indelTablePath, int normalSample);
    explicit PairHMM(IndelGapQuals gaps);
    ~PairHMM();
    PairHMM(const PairHMM&) = delete;
    PairHMM& operator=(const PairHMM&) = delete;

    // Passes "phmm_param" values to the model; false when any was invalid.
    bool setParams(const std::map<std::string, double>& params);
    // True when the model reads this "phmm_param" key; it ignores others.
    bool knowsParam(std::string_view key) const;

    const Model& model() const { return *model_; }

    // Creates the calling thread's engines unless it has them; the name comes
    // from the environment variable phmm or from the processor.
    static void initEngines();
    // A new engine for a name of the engine table, or null.
    static Engine* createEngine(const char* name);
    // The engine name the processor selects (what initEngines uses without phmm).
    static const char* processorEngineName();
    // The calling thread's engines (null before initEngines).
    static Engine* threadFloatEngine();
    static Engine* threadDoubleEngine();
    // Replaces the calling thread's engines (takes ownership; either may be null).
    static void setThreadEngines(Engine* floatEngine, Engine* doubleEngine);

    // Valid engine names, for messages and tests.
    static const std::vector<std::string>& engineNames();

private:
    std::unique_ptr<Model> model_;
};

// A float score below this is recomputed in double.
constexpr double kPairHMMRescoreThreshold = -64.12;

// Fills lk[j * nAlleles + a] for reads first .. last-1 (indices into reads).
// A row whose first entry is NaN is skipped. debug < 0 traces everything,
// k > 0 only the pair with matrix index k - 1. Returns the cells scored
// (read length x haplotype length per pair), double-precision rescores not
// counted again.
uint64_t computeLikelihoods(const PairHMM* hmm, const std::vector<HmmRead>& reads,
                        const std::vector<Allele>& alleles, double* lk, unsigned first,
                        unsigned last, int debug);
