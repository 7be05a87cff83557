#include "algo/HelpTopics.h"

#include <cstdio>

#include "algo/Algo.h"
#include "algo/OptionSet.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/filters/ReadFlagMask.h"

// The CRAM printers below stand in until the CRAM module brings its own;
// the texts are theirs. The read-filter topics print from the filter registry.
namespace {

void printCramOptions(bool write)
{
    std::fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
    if (write) {
        std::fprintf(stderr, "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n");
        std::fprintf(stderr, "  version:     2.1, 3.0 (default: 3.0)\n");
    } else {
        std::fprintf(stderr, "  decode_md:   1/0 (default: 1)\n");
    }
}

void printCramReadOptions(int, char**)
{
    printCramOptions(false);
}

void printCramWriteOptions(int, char**)
{
    printCramOptions(true);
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
