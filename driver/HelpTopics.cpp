#include "driver/HelpTopics.h"

#include <cstdio>

#include "algo/core/Algo.h"
#include "algo/core/OptionSet.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/filters/ReadFlagMask.h"

// The CRAM topics print the handle's own help; the read-filter topics
// print from the filter registry.
namespace {

void printCramReadOptions(int, char**)
{
    CRAMImpl::optionsHelp(false);
}

void printCramWriteOptions(int, char**)
{
    CRAMImpl::optionsHelp(true);
}

} // namespace

void registerDriverHelpTopics()
{
    registerHelpTopic("cram_read_options", printCramReadOptions);
    registerHelpTopic("cram_write_options", printCramWriteOptions);
    registerHelpTopic("read_flag_bits", printReadFlagBits);
    registerHelpTopic("read_filter", printReadFilterHelp);
    registerHelpTopic("algo", printAlgoHelp);
}
