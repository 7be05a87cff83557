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

const OptionSpec kOrientationOptions[] = {
    {"orientation_priors", 1, 0, "Orientation bias prior table from OrientationBias"},
    {nullptr, 0, 0, nullptr},
};
const StandInBuilder orientationBuilder("Orientation Bias Filter", kOrientationOptions);
const TNFilterRegistration orientationReg("orientation", &orientationBuilder);

const StandInBuilder strandBiasBuilder("Model-based strad bias artifact Filter", kNoOptions);
const TNFilterRegistration strandBiasReg("strand_bias", &strandBiasBuilder);

} // namespace
