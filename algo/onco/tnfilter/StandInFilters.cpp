// Filters whose models are not built yet: registered with their keys,
// names and options, so that the help listing and option routing are
// complete, but refusing to be created. Each real filter replaces its line.
#include "algo/onco/tnfilter/TNFilter.h"
#include "base/Error.h"

namespace {

class StandInBuilder : public TNFilterBuilder {
public:
    using TNFilterBuilder::TNFilterBuilder;
    std::unique_ptr<TNFilter> create(const TNFilterOptions&, const TNFilterContext&,
                                     const std::string& key) const override
    {
        throw InvalidArgument("TNfilter: filter " + key + " is not available yet; disable it with --disable_filter " +
                              key);
    }
};

const OptionSpec kNoOptions[] = {{nullptr, 0, 0, nullptr}};

const OptionSpec kHaplotypeOptions[] = {
    {"max_haplotype_distance", 1, 0, "Maximum distance within a haplotype to determine \nartifact probablity (default: 100)"},
    {nullptr, 0, 0, nullptr},
};
const StandInBuilder haplotypeBuilder("Haplotype Filter", kHaplotypeOptions);
const TNFilterRegistration haplotypeReg("haplotype", &haplotypeBuilder);

const OptionSpec kSlippageOptions[] = {
    {"min_slippage_length", 1, 0, "Minimum length in STR likely to have polymerase \nslippage (Default: 8)"},
    {"slippage_rate", 1, 0, "Slippage rate in likely area (Default: 0.1)"},
    {nullptr, 0, 0, nullptr},
};
const StandInBuilder slippageBuilder("Polymerase Slippage Filter", kSlippageOptions);
const TNFilterRegistration slippageReg("slippage", &slippageBuilder);

const OptionSpec kNRatioOptions[] = {
    {"max_n_ratio", 1, 0, "Maximum ratio of N-bases to Alt (default: 1)"},
    {nullptr, 0, 0, nullptr},
};
const StandInBuilder nRatioBuilder("N-base Ratio Filter", kNRatioOptions);
const TNFilterRegistration nRatioReg("n_ratio", &nRatioBuilder);

const OptionSpec kNormalOptions[] = {
    {"normal_p_value", 1, 0, "P-value threshold for normal artifact (default: 0.001)"},
    {nullptr, 0, 0, nullptr},
};
const StandInBuilder normalBuilder("Normal Artifact Filter", kNormalOptions);
const TNFilterRegistration normalReg("normal_artifact", &normalBuilder);

const OptionSpec kGermlineOptions[] = {
    {"tumor_segments", 1, 0, "Tumor segmentation table from ContaminationModel"},
    {nullptr, 0, 0, nullptr},
};
const StandInBuilder germlineBuilder("Germline Risk Artifact Filter", kGermlineOptions);
const TNFilterRegistration germlineReg("germline", &germlineBuilder);

const StandInBuilder ponBuilder("Panel of Normal Filter", kNoOptions);
const TNFilterRegistration ponReg("panel_of_normals", &ponBuilder);

const OptionSpec kOrientationOptions[] = {
    {"orientation_priors", 1, 0, "Orientation bias prior table from OrientationBias"},
    {nullptr, 0, 0, nullptr},
};
const StandInBuilder orientationBuilder("Orientation Bias Filter", kOrientationOptions);
const TNFilterRegistration orientationReg("orientation", &orientationBuilder);

const StandInBuilder strandBiasBuilder("Model-based strad bias artifact Filter", kNoOptions);
const TNFilterRegistration strandBiasReg("strand_bias", &strandBiasBuilder);

} // namespace
