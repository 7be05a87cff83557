#pragma once

// The annotators every caller shares: depth and mapping quality, allele
// counts and genotype statistics, rank sums, strand bias and the small
// sequence-context and read-median annotators. Each works from what the
// AnnotationContext carries: a pileup list of reads (pileup caller), a read
// table of clips with per-allele likelihoods (haplotype callers) or no
// reads at all (joint calling, from the merged raw values in the record).

#include "algo/annotator/Annotator.h"

class CoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    void addHeader(VCFHeader& header) override;
};

class MQZeroAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class AlleleCountAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class GQStatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class InbreedingAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class RankSumAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    void addHeader(VCFHeader& header) override;

    int continuity = -1; // rankSumTest's continuity setting
};

class StrandBiasAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    void addHeader(VCFHeader& header) override;

    int targetTotal = 200; // fisherExactTest scales larger tables down to this
};

class TandemRepeatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class GCContentAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class EntropyAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class MedianMetricsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// Declares PGT and PID; the phasers of the haplotype callers fill them.
class PhaserAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord&, const AnnotationContext&) const override {}
    void addHeader(VCFHeader& header) override { Annotator::addHeader(header); }
};

// The builder registered for an annotator class, for tests and callers that
// look up raw-data accumulators directly; null for other classes.
template <class X>
const AnnotatorBuilder* coreBuilder();
template <>
const AnnotatorBuilder* coreBuilder<AlleleCountAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<CoverageAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<GQStatAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<InbreedingAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<MQZeroAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<RankSumAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<StrandBiasAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<TandemRepeatAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<GCContentAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<MedianMetricsAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<PhaserAnnotator>();
template <>
const AnnotatorBuilder* coreBuilder<EntropyAnnotator>();

// True once the core builders are registered (pulls their registration
// into every program that uses the caller base).
bool coreAnnotatorsRegistered();
