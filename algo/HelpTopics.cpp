#include "algo/HelpTopics.h"

#include <cstdio>

#include "algo/Algo.h"
#include "algo/OptionSet.h"

// The read-filter and CRAM printers below stand in until the read-filter
// and CRAM modules bring their own; the texts are theirs.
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

struct FlagBit {
    const char* abbr;
    unsigned value;
    const char* descr;
};

constexpr FlagBit kFlagBits[] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

void printReadFlagBits(int, char**)
{
    std::fprintf(stderr, "  %*s\tflag\tdescr\n", 12, "abbr");
    std::fprintf(stderr, "  --------------------------------------------------------------------\n");
    for (const FlagBit& f : kFlagBits) std::fprintf(stderr, "  %*s\t0x%x\t%s\n", 12, f.abbr, f.value, f.descr);
    std::fprintf(stderr, "\n");
}

// No read filter is registered yet, so the list is empty and named filters
// are skipped, as unregistered names are.
void printReadFilterHelp(int argc, char**)
{
    if (argc > 1) return;
    std::fprintf(stderr, "\nAvailable read filters:\n");
    std::fprintf(stderr, "\nFor specific read filter help information, type\n");
    std::fprintf(stderr, "  driver --help read_filter read_filter_name\n");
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
