#pragma once

// --read_filter PhasedReadFilter,phased_vcf=FILE[,phase_select=1+2|tag:XY]:
// keeps the reads assigned to the chosen haplotypes of a phased VCF, or
// (without phase_select) tags every assignable read with its phase set (PS)
// and haplotype (HP, or the tag chosen with phase_select=tag:XY).

#include <cstdint>
#include <memory>
#include <string>

#include "readdata/reads/ReadFilter.h"

class ReadPhaser;
class VCFCache;

class PhasedReadFilter : public ReadFilter {
public:
    PhasedReadFilter();
    ~PhasedReadFilter() override;

    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    uint32_t phase_select = 0; // bit h: keep haplotype h; 0: tag mode
    char hap_tag[2] = {'H', 'P'};
    bool dbg = false;

private:
    std::unique_ptr<FAHandle> reference;
    std::unique_ptr<VCFCache> vcf;
    std::string vcfPath; // as given, for messages
    std::unique_ptr<ReadPhaser> phaser; // uses vcf; destroyed first
};
