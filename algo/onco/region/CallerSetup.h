#pragma once

// The set-up the two assembly-based tumour-normal callers share: strict
// option values with their refusal texts, the feature-graph block and its
// ten options, the tumour and normal among the read groups, the diagnostic
// loci of the dbgloc variable, the sample columns and the output writer.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/assemblers/FeatureGraphAssembler.h"
#include "algo/onco/region/OptionRanges.h"
#include "base/Error.h"

class FAHandle;
class VariantCallAlgo;

namespace onco {

// One option's text, read strictly: the whole text, finite, or
// InvalidArgument "<algo>: invalid <option> <value>"; then inside the
// option's row of the shared range table, or the same text followed by ": "
// and the range's reason.
struct OptionValue {
    const std::string& algo;
    const std::string& option;
    const std::string& text;

    InvalidArgument invalid() const;
    const OptionRange& range() const;
    void checkRange(double v) const;
    void integer(int32_t& out) const;
    void number(double& out) const;
    void single(float& out) const; // read as a double, kept in single precision
    void onOff(bool& out) const;   // 0 or 1
};

// Settings of the feature-graph assembler, handed to it whole.
struct FeatureGraphBlock {
    int32_t first = 10;
    int32_t minMapQual = 20;
    int32_t minBaseQual = 15;
    int32_t minDepth = 0;
    int32_t minIndelSupport = 2;
    double minIndelRatio = 0.01;
    int32_t minSnpSupport = 2;
    double minSnpRatio = 0.01;
    int32_t minScaffoldSupport = 0;
    int32_t maxHaplotype = 128;
    bool flag = true;
    bool extendSoftclip = false;
    int32_t extendSoftclipThresh = -10;
};
FeatureGraphSettings featureGraphSettings(const FeatureGraphBlock& fg);

// The block's settings under their option names (for the range check).
void addFeatureGraphSettings(const FeatureGraphBlock& fg, std::vector<NumericSetting>& out);

// The options whose names begin with fg_; false for any other option.
bool parseFeatureGraphOption(const OptionValue& v, FeatureGraphBlock& fg);
// "none", "hostile", "aggressive" or "conservative" in any case, else an
// existing file (the indel table), else "<algo>: invalid PCR indel model".
void parsePcrIndelModel(const OptionValue& v, int32_t& model, std::string& table);
// kmer_sizes: items refused as "<algo>: kmer size list <list>", an empty
// list as invalid, a size outside its range with the list, the size and
// the reason.
void parseKmerSizeList(const OptionValue& v, std::vector<int32_t>& sizes);
// assemble_mode: in range and naming some assembler.
void parseAssembleMode(const OptionValue& v, int32_t& mode);

// The tumour and normal among the read groups.
struct SampleChoice {
    int32_t tumor = -1, normal = -1; // read-group sample indices, -1 none
    std::string tumorName;           // with detect_pon, the sample found
};
// One read group, in header order: its SM (null without one) and sample index.
using ReadGroupSample = std::pair<const char*, int>;
SampleChoice chooseSamples(const std::string& algo, const std::vector<ReadGroupSample>& groups, bool detectPon,
                           const std::string& tumorName, const std::string& normalName);

// A caller's diagnostic loci from dbgloc, "locus,locus,...#level" (level 1
// without "#"). Set before any engine thread starts, only read afterwards.
class DebugLoci {
public:
    // emptyMatchesAll: what a list without loci means (every locus, or none).
    explicit DebugLoci(bool emptyMatchesAll) : emptyMatchesAll_(emptyMatchesAll) {}
    // text may be null (unset); it is copied, never cut.
    void parse(const char* text);
    // The level for [start, end) of contig, or 0.
    int level(const char* contig, uint32_t start, uint32_t end) const;
    // The level of the text, whatever its loci.
    int setting() const { return level_; }
    bool empty() const { return loci_.empty(); }

private:
    struct Entry {
        std::string contig;
        uint32_t start, end;
    };
    std::vector<Entry> loci_;
    int level_ = 0;
    bool emptyMatchesAll_;
};

// Rebuilds the algo's sample table: the columns in the given order, each a
// name and its read-group sample index; the header gets them as columns.
void setSampleColumns(VariantCallAlgo& algo, const std::vector<std::pair<std::string, int>>& columns);

// Refuses a VCF resource whose contigs disagree with the reference's (no
// check without a reference): "<algo>: Contigs in vcf <path> are not
// compatible with reference". With needShared, also one that names contigs
// but none of the reference's.
void checkResourceContigs(const std::string& algo, const std::string& path, FAHandle* reference,
                          bool needShared = false);
// The test behind it: true when they agree or there is no reference.
bool resourceContigsAgree(const std::string& path, FAHandle* reference, bool needShared = false);

// The caller's VCF writer on its output, given the reference's contigs,
// with the header written.
void openCallerOutput(VariantCallAlgo& algo);

} // namespace onco
