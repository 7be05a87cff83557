#pragma once

// Ostrel: the tumour-normal somatic caller that runs two detectors in one
// pass over the reads, the small-variant detector ("snv_indel") and the SV
// evidence collector ("sv"), then detects somatic SVs from the evidence and
// joins both call sets into one indexed VCF. Also the merge modes of its
// sharded flow and the SV-solver mode that runs only the SV stage.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/onco/ostrel/ZIdizodivovaNovo.h"
#include "algo/onco/region/OptionRanges.h"
#include "algo/sv/zuda/ZUda.h"

struct OptionSpec;

class Ostrel : public Algo {
public:
    // What the SV detector's strings hold, by index into sv_strings.
    enum SvString : int { kSvNormal = 0, kSvTumor = 1, kSvStem = 2, kSvDataOut = 3, kSvMateOut = 4 };
    enum MergeMode : int32_t { kNoMerge = 0, kMergeVcf = 1, kMergeSvData = 2, kMergeSvMate = 3 };

    Ostrel(const AlgoContext& ctx, int argc, char** argv);
    ~Ostrel() override;

    class Engine;
    class Result;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    void summary(RunSummary& s) override;

    // The option table (closed by a row with a null name) and its usage head.
    static const std::vector<OptionSpec>& optionTable();
    static const char* const kUsage;

    // Every numeric option's value by option name, as the options left
    // them; construction checks them, defaults included, against the shared
    // range table.
    std::vector<onco::NumericSetting> numericSettings() const;

    std::unique_ptr<ZIdizodivovaNovo> snv_detector; // null in SV-solver mode and after finish
    std::unique_ptr<ZUda> sv_detector;              // null when sv is off, in SV-solver mode and after finish
    std::string output;                             // the final VCF
    std::string pre_path;                           // the small-variant VCF the final merge reads
    std::string sv_data_path, sv_mate_path;         // the SV evidence files
    std::string sv_vcf_path;                        // the SV calls of the SV stage
    int32_t sv_mask_ext = 1000;                     // masking around each SV call; 0 is off
    bool sv_mask_ext_given = false;
    std::optional<std::string> sv_map_cmd;          // the external mapper command
    bool output_sv_pileup = false;
    bool sv_debug = false;
    int32_t merge_mode = kNoMerge;
    bool sv_solver = false;
    bool sv_disabled = false;
    bool snv_indel_disabled = false;
    bool keep_tmp_output = false;
    ZIdizodivovaNovo::Param param;
    ZIdizodivovaNovoBase::Inputs inputs;
    ZUda::OncoSVAlgoParam sv_param{};
    std::array<std::string, 5> sv_strings;
    // Option name -> the last value given (empty optional for a switch).
    std::map<std::string, std::optional<std::string>> option_values;

private:
    void readCommandLine(int argc, char** argv, std::vector<std::string>& positional);
    void applyStoredOptions();
    void applySvOptions();
    // The option's text as an integer in its row of the range table.
    int32_t checkedInteger(const char* option, const std::string& text) const;
    void runMergeMode(const std::vector<std::string>& parts);
    void setUpTraversal();
    void runSvStage(int32_t tumorIndex, const ZUda::OncoSVAlgoParam& evidenceParam);
    void mergeCalls();
    bool inactiveMode() const { return context.mode == kModeNonTraversal || context.mode == kModeHelp; }
};

// One walker's engine: the two detectors' engines side by side over the
// union of the windows they need.
class Ostrel::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, Ostrel* owner);
    ~Engine() override;

    void begin() override;
    void exec(uint32_t from, uint32_t to) override;
    Algo::Result* done() override;

private:
    bool svSolver_;
    std::unique_ptr<Algo::Engine> snvEngine_;
    std::unique_ptr<Algo::Engine> svEngine_;
};

// One shard's parts; each belongs to its detector once merged.
class Ostrel::Result : public Algo::Result {
public:
    ~Result() override;
    Algo::Result* snv = nullptr;
    Algo::Result* sv = nullptr;
};
