#pragma once

// Prepares reads of flow-based sequencers: fills BI and BD (insertion and
// deletion qualities) from each read's homopolymer runs and its per-base
// "tp" (and "t0") tags, optionally keeps the incoming qualities in OQ and
// rewrites the base qualities. With use_oq it instead restores the base
// qualities from OQ. Changes reads in place; never drops one.

#include <cstdint>

#include "readdata/reads/ReadFilter.h"

class UltimaReadFilter : public ReadFilter {
public:
    enum Flags : uint32_t {
        kKeepOq = 0x1,
        kUseOq = 0x2,
        kRemoveBiBd = 0x4,
        kRemoveOq = 0x8,
    };

    Read* filter(Read* read) override;
    bool parse(const char* params) override;
    int32_t extraBytes(const ReadGroup* readGroup, const bam1_t* record) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void help(const char* name);

    int32_t flat_base_qual = -1; // 0: qualities kept; > 0: this value; < 0: min(BI, BD)
    int32_t flat_ins_qual = 40;  // BI of bases no homopolymer rule sets
    int32_t flat_del_qual = 40;  // BD of bases no homopolymer rule sets
    uint32_t flags = 0;
};
