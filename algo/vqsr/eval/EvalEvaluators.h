#pragma once

// The eight evaluators of the variant evaluation report, in report order:
// CompOverlap, CountVariants, IndelLengthHistogram, IndelSummary,
// MultiallelicSummary, TiTvVariantEvaluator, ValidationReport,
// VariantSummary.

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/vqsr/eval/VariantEvaluator.h"

using EvaluatorPtr = std::unique_ptr<VariantEvaluator::Evaluator>;

// processedLoci is the accumulated count the report reads at the end; it
// must outlive the evaluators.
std::vector<EvaluatorPtr> makeEvaluators(const uint64_t& processedLoci);

EvaluatorPtr makeCompOverlap();
EvaluatorPtr makeCountVariants(const uint64_t& processedLoci);
EvaluatorPtr makeTiTvVariantEvaluator();
EvaluatorPtr makeValidationReport();
EvaluatorPtr makeIndelLengthHistogram();
EvaluatorPtr makeIndelSummary();
EvaluatorPtr makeMultiallelicSummary(const uint64_t& processedLoci);
EvaluatorPtr makeVariantSummary(const uint64_t& processedLoci);
