// Descriptor tables, builders and registration of the core annotators.
#include "algo/annotator/CoreAnnotators.h"

#include <cstring>

#include "algo/annotator/RawData.h"

namespace {

// Each row gives the column (INFO or FORMAT), the key, the VCF Number and Type, and a description
// that carries its own quotes. The kAnnotationEnd row closes the table and has to stay last, since
// no call here passes a row count. A table is used twice: its builder is constructed from it, and
// registerAnnotator receives it beside that builder. Number A means one value per alternate
// allele, R one per allele with the reference first.
const AnnotationDesc kAlleleCountDesc[] = {
    {kAnnotationInfo, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {kAnnotationInfo, "AC", "A", "Integer",
     "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {kAnnotationInfo, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {kAnnotationInfo, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {kAnnotationInfo, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// MQ and AS_MQ are paired with RAW_MQ and AS_RAW_MQ; CoverageAnnotator::addHeader swaps one form
// for the other depending on GVCF mode. AS_RAW_MQ is a single String because it packs the values
// of all kept alleles, joined by "|". The keys are matched literally in CoreBuilder::newRawData,
// so a renamed row needs the same change there.
const AnnotationDesc kCoverageDesc[] = {
    {kAnnotationInfo, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {kAnnotationInfo, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {kAnnotationInfo, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {kAnnotationInfo, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {kAnnotationInfo, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {kAnnotationInfo, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {kAnnotationInfo, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {kAnnotationInfo, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {kAnnotationFormat, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// These are statistics over the samples of one record, and the builder uses RawKind::None, so no
// accumulator exists for them.
const AnnotationDesc kGQStatDesc[] = {
    {kAnnotationInfo, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {kAnnotationInfo, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {kAnnotationInfo, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {kAnnotationInfo, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// The allele-specific coefficient is declared per alternate, the other two once per site.
const AnnotationDesc kInbreedingDesc[] = {
    {kAnnotationInfo, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {kAnnotationInfo, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {kAnnotationInfo, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// A plain read count, so its builder uses RawKind::Sum.
const AnnotationDesc kMQZeroDesc[] = {
    {kAnnotationInfo, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// The AS_RAW_ prefix has a function: newRawData gives keys that start with it a key-value
// accumulator, and the other keys in this table a median. A new raw field must keep the prefix to
// be merged the same way.
const AnnotationDesc kRankSumDesc[] = {
    {kAnnotationInfo, "BaseQRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {kAnnotationInfo, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {kAnnotationInfo, "MQRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {kAnnotationInfo, "ReadPosRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {kAnnotationInfo, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {kAnnotationInfo, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {kAnnotationInfo, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {kAnnotationInfo, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {kAnnotationInfo, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {kAnnotationInfo, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {kAnnotationInfo, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {kAnnotationInfo, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// AS_SB_TABLE is the one key here with a summing accumulator, holding two integers per allele; the
// others fall to the median. SAC has Number "." because its length depends on the number of
// alleles.
const AnnotationDesc kStrandBiasDesc[] = {
    {kAnnotationInfo, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {kAnnotationInfo, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {kAnnotationInfo, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {kAnnotationInfo, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {kAnnotationInfo, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {kAnnotationFormat, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {kAnnotationFormat, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// RPA has Number R, which matches TandemRepeatAnnotator writing the reference count before the
// alternates. STR is a Flag, so its Number is 0 and it carries no value.
const AnnotationDesc kTandemRepeatDesc[] = {
    {kAnnotationInfo, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {kAnnotationInfo, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {kAnnotationInfo, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc kGCContentDesc[] = {
    {kAnnotationInfo, "GC", "1", "Float", "\"GC content around the variant\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// MFRL is the only R field here: MedianMetricsAnnotator writes a fragment length for the reference
// too, but the other three medians for alternates alone. Changing a Number here means changing
// that loop as well.
const AnnotationDesc kMedianMetricsDesc[] = {
    {kAnnotationFormat, "MBQ", "A", "Integer", "\"median base quality\""},
    {kAnnotationFormat, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {kAnnotationFormat, "MFRL", "R", "Integer", "\"median fragment length\""},
    {kAnnotationFormat, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc kPhaserDesc[] = {
    {kAnnotationFormat, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one "
     "another\""},
    {kAnnotationFormat, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) "
     "connects records within a phasing group\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// A single value per site, computed over the read table and not per allele.
const AnnotationDesc kEntropyDesc[] = {
    {kAnnotationInfo, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// ---- raw-data factories ----

enum class RawKind { None, Sum, Median, Coverage, RankSum, StrandBias };

// Binds an annotator class to its merging policy at compile time. Construction is inherited from
// TemplateAnnotatorBuilder; the one thing added is the choice of accumulator, so a new annotator
// needs a RawKind and not a class of its own.
template <class X, RawKind K>
class CoreBuilder : public TemplateAnnotatorBuilder<X> {
public:
    using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
    // Returns a newly allocated accumulator for the key, or null when the field has none, so
    // callers must test the result. The builder keeps no pointer to it, so releasing it is up to
    // the receiver.
    Annotator::RawData* newRawData(const char* key) const override
    {
        switch (K) {
        case RawKind::None:
            return nullptr;
        case RawKind::Sum:
            return new SumRawData(key);
        case RawKind::Median:
            return new MedianRawData(key);
        case RawKind::Coverage:
            // Depths and the sum of squared mapping qualities are totals, so the values of several
            // inputs can simply be added.
            if (!std::strcmp(key, "DP") || !std::strcmp(key, "RAW_MQ") || !std::strcmp(key, "UDP"))
                return new SumRawData(key);
            // One value per allele. CoverageAnnotator builds the same type with the same length
            // when it reads the merged text back in joint calling.
            if (!std::strcmp(key, "AS_RAW_MQ")) return new ASSumRawData<double>(key, 1);
            // Quality by depth cannot be derived from the inputs' own ratios; CoverageAnnotator
            // computes it afresh from the quality and depths of the site.
            if (!std::strcmp(key, "QD") || !std::strcmp(key, "AS_QD")) return nullptr;
            // What remains of the coverage table, such as MQ and MIN_DP, is combined by median.
            return new MedianRawData(key);
        case RawKind::RankSum:
            // 7 is the length of "AS_RAW_"; the two must change together.
            if (!std::strncmp(key, "AS_RAW_", 7)) return new ASKVRawData(key);
            return new MedianRawData(key);
        case RawKind::StrandBias:
            // Two values per allele, the forward and the reverse read count.
            if (!std::strcmp(key, "AS_SB_TABLE")) return new ASSumRawData<int>(key, 2);
            return new MedianRawData(key);
        }
        return nullptr;
    }
};

// The builders are defined above the registration flags on purpose: objects in one source file are
// initialised in order of definition, so each builder is complete before its address is
// registered. Static storage keeps those addresses valid while the program runs.
const CoreBuilder<AlleleCountAnnotator, RawKind::None> alleleCountBuilder(kAlleleCountDesc);
const CoreBuilder<CoverageAnnotator, RawKind::Coverage> coverageBuilder(kCoverageDesc);
const CoreBuilder<GQStatAnnotator, RawKind::None> gqStatBuilder(kGQStatDesc);
const CoreBuilder<InbreedingAnnotator, RawKind::None> inbreedingBuilder(kInbreedingDesc);
// Counts of reads from separate inputs add up, hence Sum.
const CoreBuilder<MQZeroAnnotator, RawKind::Sum> mqZeroBuilder(kMQZeroDesc);
const CoreBuilder<RankSumAnnotator, RawKind::RankSum> rankSumBuilder(kRankSumDesc);
const CoreBuilder<StrandBiasAnnotator, RawKind::StrandBias> strandBiasBuilder(kStrandBiasDesc);
const CoreBuilder<TandemRepeatAnnotator, RawKind::None> tandemRepeatBuilder(kTandemRepeatDesc);
const CoreBuilder<GCContentAnnotator, RawKind::None> gcContentBuilder(kGCContentDesc);
// Median is the policy for all four keys of this table, without a case per key.
const CoreBuilder<MedianMetricsAnnotator, RawKind::Median> medianMetricsBuilder(kMedianMetricsDesc);
const CoreBuilder<PhaserAnnotator, RawKind::Median> phaserBuilder(kPhaserDesc);
const CoreBuilder<EntropyAnnotator, RawKind::Sum> entropyBuilder(kEntropyDesc);

// The && chain registers from left to right and stops at the first call that returns false, so the
// annotators after it would stay unregistered and the flag false.
bool registerCore()
{
    // This order is the order of their header lines and of annotation.
    return registerAnnotator(&alleleCountBuilder, kAlleleCountDesc) &&
           registerAnnotator(&coverageBuilder, kCoverageDesc) && registerAnnotator(&gqStatBuilder, kGQStatDesc) &&
           registerAnnotator(&inbreedingBuilder, kInbreedingDesc) && registerAnnotator(&mqZeroBuilder, kMQZeroDesc) &&
           registerAnnotator(&rankSumBuilder, kRankSumDesc) &&
           registerAnnotator(&strandBiasBuilder, kStrandBiasDesc) &&
           registerAnnotator(&tandemRepeatBuilder, kTandemRepeatDesc) &&
           registerAnnotator(&gcContentBuilder, kGCContentDesc) &&
           registerAnnotator(&medianMetricsBuilder, kMedianMetricsDesc);
}

// Initialising this flag is what runs the registration, as part of static initialisation and
// without a call from elsewhere.
const bool coreRegistered = registerCore();
// Registered apart from the core ten, after them.
const bool phaserRegistered = registerAnnotator(&phaserBuilder, kPhaserDesc);
// Defined after phaserRegistered, so Entropy is registered after the phaser fields.
const bool entropyRegistered = registerAnnotator(&entropyBuilder, kEntropyDesc);

} // namespace

// The three flags are combined, so one failed registration is enough for false. They are set
// during this file's static initialisation; a static initialiser in another file may run earlier
// and still read false.
bool coreAnnotatorsRegistered() { return coreRegistered && phaserRegistered && entropyRegistered; }

// The builders have internal linkage, so these specialisations are how other files reach them by
// class. Each returns the address of the same object that was registered, not a copy, and the
// pointer must not be deleted. A new annotator needs a specialisation here and its declaration in
// the header.
template <>
const AnnotatorBuilder* coreBuilder<AlleleCountAnnotator>() { return &alleleCountBuilder; }
template <>
const AnnotatorBuilder* coreBuilder<CoverageAnnotator>() { return &coverageBuilder; }
template <>
const AnnotatorBuilder* coreBuilder<GQStatAnnotator>() { return &gqStatBuilder; }
template <>
const AnnotatorBuilder* coreBuilder<InbreedingAnnotator>() { return &inbreedingBuilder; }
template <>
const AnnotatorBuilder* coreBuilder<MQZeroAnnotator>() { return &mqZeroBuilder; }
template <>
const AnnotatorBuilder* coreBuilder<RankSumAnnotator>() { return &rankSumBuilder; }
template <>
const AnnotatorBuilder* coreBuilder<StrandBiasAnnotator>() { return &strandBiasBuilder; }
template <>
const AnnotatorBuilder* coreBuilder<TandemRepeatAnnotator>() { return &tandemRepeatBuilder; }
template <>
const AnnotatorBuilder* coreBuilder<GCContentAnnotator>() { return &gcContentBuilder; }
template <>
const AnnotatorBuilder* coreBuilder<MedianMetricsAnnotator>() { return &medianMetricsBuilder; }
// The phaser and entropy builders are reachable in the same way, although they are registered
// outside registerCore.
template <>
const AnnotatorBuilder* coreBuilder<PhaserAnnotator>() { return &phaserBuilder; }
template <>
const AnnotatorBuilder* coreBuilder<EntropyAnnotator>() { return &entropyBuilder; }
