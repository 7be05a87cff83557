#pragma once

// A cached VCF line as a structured record, for the model features and the
// somatic filter alike (keep it free of model code).

#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

// A handle on a record filled by parseVcfVariant; owns nothing.
struct VcfVariant {
    VCFRecord* record = nullptr;
};

// Refills record from one event of a file with the given header: alleles
// point into the event's line (named symbolic ones become their interned
// code), everything else is copied; INFO and FORMAT values are cut at ","
// with empty pieces kept. Sample values "." are not stored except for GT.
// The line was checked when the reader cut it, so this reports nothing.
// Only the place and the alleles (as parseVcfVariant fills them), for
// readers that take the other values straight from the line.
void parseVcfSite(const VCFCache::Event& event, VCFRecord& record);

VcfVariant parseVcfVariant(const VCFCache::Event& event, const VCFHeader& header, VCFRecord& record);
