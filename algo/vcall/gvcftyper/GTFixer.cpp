/*
 * Rewrites the FORMAT values of one joint-called record from the SampleData vector that hangs on
 * record.priv. Without model inputs it only drops values; with them it removes PL and writes GQ
 * and GT from the attached counts. The same counts go into the context's genotypes, which keeps
 * later annotators in step with the written GT. addHeader withdraws the matching header lines.
 */
#include "algo/vcall/gvcftyper/GTFixer.h"

#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/gvcftyper/GVCFtyperEngine.h"
#include "base/FatalCheck.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const AnnotationDesc kNoFields[] = {{kAnnotationEnd, nullptr, nullptr, nullptr, nullptr}};

void dropFormat(VCFRecord& record, const std::string& sample, const char* key)
{
    auto it = record.format.find(sample);
    if (it != record.format.end()) it->second.erase(key);
}

// Creates the sample or the key when absent and drops earlier values, so exactly one value
// remains.
void replaceFormat(VCFRecord& record, const std::string& sample, const char* key, const std::string& value)
{
    VCFRecord::Values& v = record.format[sample][key];
    v.clear();
    v.push_back(value);
}

} // namespace

GTFixer::GTFixer(bool modelInputs) : Annotator(kNoFields, false), modelInputs(modelInputs) {}

void GTFixer::addHeader(VCFHeader& header)
{
    header.removeFormat("ML");
    if (modelInputs) header.removeFormat("PL");
}

void GTFixer::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    PEL_CHECK(record.priv != nullptr, "priv");
    const auto& data = *static_cast<const std::vector<GVCFtyperBase::SampleData>*>(record.priv);
    const std::vector<std::string>& names = *ctx.sampleNames;
    const std::vector<VcfAllele>& alts = *ctx.alts;
    // The genotypes the fixer settles are the ones later annotators count;
    // the engine built the context for this record alone.
    auto& genotypes = const_cast<AnnotationContext&>(ctx).genotypes;
    for (size_t w = 0; w < names.size() && w < data.size(); ++w) {
        const int ploidy = (*ctx.sampleLikelihoods)[w].ploidy;
        if (ploidy == 0) continue;
        const GVCFtyperBase::SampleData& sd = data[w];
        const std::string& sample = names[w];
        if (!modelInputs) {
            if (sd.gq == -2) dropFormat(record, sample, "PL");
            if (w >= genotypes.size() || genotypes[w].empty()) {
                dropFormat(record, sample, "PGT");
                dropFormat(record, sample, "PID");
            }
            continue;
        }
        dropFormat(record, sample, "PL");
        // A negative gq leaves GT, GQ and the context's counts as they were; only PL is gone by
        // then.
        if (sd.gq < 0) continue;
        replaceFormat(record, sample, "GQ", std::to_string(sd.gq));
        if (w < genotypes.size()) genotypes[w].assign(sd.gtCounts.begin(), sd.gtCounts.end());
        std::string gt;
        if (sd.gtCounts.empty()) {
            // No counts means a no-call at the sample's ploidy, such as ./. for 2.
            for (int k = 0; k < ploidy; ++k) gt += k ? "/." : ".";
        } else {
            // Output numbers skip the ALTs that are not written.
            for (size_t a = 0, number = 0; a < sd.gtCounts.size(); ++a) {
                // With counts {1, 0, 1} and a first ALT of len 0, the reference is number 0, the
                // unwritten ALT takes no number and the second ALT becomes 1, so GT is 0/1. Copies
                // of an unwritten allele come out as a dot.
                const bool written = a == 0 || (a <= alts.size() && alts[a - 1].len != 0);
                for (int c = 0; c < sd.gtCounts[a]; ++c) {
                    if (!gt.empty()) gt += '/';
                    gt += written ? std::to_string(number) : std::string(".");
                }
                if (written) ++number;
            }
        }
        replaceFormat(record, sample, "GT", gt);
    }
}
