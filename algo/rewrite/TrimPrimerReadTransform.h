#pragma once

// The read filter that trims amplicon primers from every read it is given
// (--read_filter TrimPrimerReadTransform,amplicon_table=FILE,...). Reads
// matching no amplicon are dropped unless discard_unmatched=0.

#include <memory>

#include "algo/rewrite/TrimPrimer.h"
#include "readdata/reads/ReadFilter.h"

class TrimPrimerReadTransform : public ReadFilter {
public:
    TrimPrimerReadTransform() = default;
    TrimPrimerReadTransform(std::string label, std::unique_ptr<TrimPrimer> primer);

    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    ReadFilter* clone(FAHandle* reference) override;
    // Prints the statistics report once every clone has added its counts.
    bool finish() override;
    static void help(const char* name);

    TrimPrimer& trimmer();

private:
    std::unique_ptr<TrimPrimer> primer;
};
