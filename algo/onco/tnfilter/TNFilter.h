#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/core/OptionSet.h"

class SomaticClustering;
class VCFHeader;
class VCFRecord;
class VcfLineView;
struct VcfAllele;

// ---- the contract between TNfilter and its filters ----

// What every filter is given when it is built.
struct TNFilterContext {
    std::string tumorSample;                // never empty
    std::string normalSample;               // empty for tumour-only runs
    SomaticClustering* clustering = nullptr; // owned by TNfilter; lives as long as the filters
};

class TNFilter;

// The options of one filter that the command line gave (name -> text).
using TNFilterOptions = std::map<std::string, std::string>;

// One filter's list for the current record (possibly empty).
struct FilterPrediction {
    const TNFilter* filter = nullptr;
    std::vector<double> probs;
};
using PredictionList = std::vector<FilterPrediction>;

// A somatic filter: one probability per ALT allele of a record (0 or 1 for
// hard filters), or nothing to say. Learning passes work on clones, one per
// worker, folded back with merge; the output pass calls the const
// operations from every walker at once, so they must not change the filter.
class TNFilter {
public:
    enum Kind { kArtifact = 0, kNonSomatic = 1, kEvidence = 2 };

    virtual ~TNFilter() = default;

    virtual std::unique_ptr<TNFilter> clone() const = 0;
    virtual void merge(const TNFilter& /*other*/) {}
    virtual void accumulate(const VCFRecord& /*record*/, const std::vector<double>& /*errorProbs*/,
                            const std::vector<double>& /*artifactMax*/, const std::vector<double>& /*nonSomaticMax*/,
                            const std::vector<double>& /*evidenceMax*/, const PredictionList& /*predictions*/)
    {
    }
    virtual void learn() {}
    // ref holds the reference bases of the record's window, refStart the
    // 0-based position of its first byte.
    virtual std::vector<double> predict(const VCFRecord& record, std::string_view ref, int64_t refStart) const = 0;
    // One FILTER line with the filter's description.
    virtual void addHeader(VCFHeader& header) const;
    virtual void annotate(VCFRecord& /*record*/, const std::vector<double>& /*probs*/, double /*threshold*/) const {}
    // The key, or "SITE" when the allele passes, per ALT; empty for a
    // site-level filter.
    virtual std::vector<std::string> alleleFilters(const std::vector<double>& probs, double threshold) const = 0;
    // FILTER name -> weight; empty when the site passes.
    virtual std::map<std::string, double> siteFilters(const std::vector<double>& probs, double threshold) const = 0;
    virtual int kind() const { return kArtifact; }
    virtual const char* description() const = 0;
    // Whether predict depends on the record, its window and the options
    // alone and changes nothing: learning never alters what it returns, so
    // the learning passes predict once and reuse the lists.
    virtual bool fixedPrediction() const { return false; }

    std::string name() const { return key_; }

protected:
    explicit TNFilter(std::string key) : key_(std::move(key)) {}
    TNFilter(const TNFilter&) = default;

    // The standard forms (strict comparisons with the threshold).
    std::vector<std::string> alleleFiltersByThreshold(const std::vector<double>& probs, double threshold) const;
    static std::vector<std::string> noAlleleFilters() { return {}; }
    std::map<std::string, double> siteFilterIfAll(const std::vector<double>& probs, double threshold) const;
    std::map<std::string, double> siteFilterIfFirst(const std::vector<double>& probs, double threshold) const;

    std::string key_;
};

// A filter that names single alleles and fails the site when all fail.
class AlleleLevelTNFilter : public TNFilter {
public:
    std::vector<std::string> alleleFilters(const std::vector<double>& probs, double threshold) const override
    {
        return alleleFiltersByThreshold(probs, threshold);
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& probs, double threshold) const override
    {
        return siteFilterIfAll(probs, threshold);
    }

protected:
    using TNFilter::TNFilter;
};

// A filter that judges the site by its first value.
class SiteLevelTNFilter : public TNFilter {
public:
    std::vector<std::string> alleleFilters(const std::vector<double>&, double) const override
    {
        return noAlleleFilters();
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& probs, double threshold) const override
    {
        return siteFilterIfFirst(probs, threshold);
    }

protected:
    using TNFilter::TNFilter;
};

// clone() by copy for a filter class F deriving from Base.
template <class F, class Base>
class CopyableTNFilter : public Base {
public:
    std::unique_ptr<TNFilter> clone() const override
    {
        return std::make_unique<F>(static_cast<const F&>(*this));
    }

protected:
    using Base::Base;
};

// ---- builders and the registry ----

class TNFilterBuilder {
public:
    TNFilterBuilder(const char* displayName, const OptionSpec* options)
        : displayName(displayName), options(options)
    {
    }
    virtual ~TNFilterBuilder() = default;
    // Throws when an option or a file the filter reads is bad.
    virtual std::unique_ptr<TNFilter> create(const TNFilterOptions& options, const TNFilterContext& context,
                                             const std::string& key) const = 0;

    const char* displayName;
    const OptionSpec* options; // closed by a row with a null name
};

template <class F>
class TemplateTNFilterBuilder : public TNFilterBuilder {
public:
    using TNFilterBuilder::TNFilterBuilder;
    std::unique_ptr<TNFilter> create(const TNFilterOptions& options, const TNFilterContext& context,
                                     const std::string& key) const override
    {
        return std::make_unique<F>(options, context, key);
    }
};

// Key -> builder, filled before main and read-only afterwards; iteration
// visits the keys in byte order, the order of every walk over filters.
const std::map<std::string, const TNFilterBuilder*>& tnFilterBuilders();

// One line beside each filter: a static of this type registers it. A key
// registered twice stops the program at start-up.
struct TNFilterRegistration {
    TNFilterRegistration(const char* key, const TNFilterBuilder* builder);
};

// Which filters run and with which options, as TNfilter's command line says.
class TNFilterSelection {
public:
    // algoName starts the unknown-filter message.
    explicit TNFilterSelection(std::string algoName);

    // Adds every registered filter's option rows to set.
    void addOptions(OptionSet& set);
    // Files a filter option's value; the first occurrence wins. False when
    // name is no filter's option.
    bool route(const std::string& name, const char* value);
    // Comma-separated keys (empty pieces kept), applied in command-line order.
    void enable(const std::string& list);
    void disable(const std::string& list);
    const std::set<std::string>& enabled() const { return enabled_; }
    const TNFilterOptions& optionsOf(const std::string& key) const;

    // The enabled filters in key order.
    std::vector<std::unique_ptr<TNFilter>> create(const TNFilterContext& context) const;

    // "Available filters:" and every filter with its options.
    static void usage(FILE* out);

private:
    void check(const std::string& piece) const;

    std::string algoName_;
    std::set<std::string> enabled_;
    std::map<std::string, size_t> filterOptionIndex_;
    std::vector<TNFilterOptions> filterOptionMaps_; // by key order
};

// ---- mechanics the filters share ----

// Option readers: the default when absent (unchecked), else the whole text
// as a number, then checkRange.
double doubleOption(const TNFilterOptions& options, const char* name, double dflt, double low, double high);
int intOption(const TNFilterOptions& options, const char* name, int dflt, int low, int high);

// Bounds at the lowest/highest finite double, or at -2147483647/2147483647,
// mean no bound on that side.
void checkRange(double low, double high, double value, const char* name);
void checkRange(int low, int high, int value, const char* name);

// A record's values as numbers; a copy of dflt when the key (or sample) is
// absent or empty. A text that is not a number names the key, the text and
// the record's 1-based position.
std::vector<double> infoDoubles(const VCFRecord& record, std::string_view key, const std::vector<double>& dflt = {});
std::vector<int> infoInts(const VCFRecord& record, std::string_view key, const std::vector<int>& dflt = {});
std::vector<double> formatDoubles(const VCFRecord& record, const std::string& sample, std::string_view key,
                                  const std::vector<double>& dflt = {});
std::vector<int> formatInts(const VCFRecord& record, const std::string& sample, std::string_view key,
                            const std::vector<int>& dflt = {});

// Whether the record has the INFO key, a flag included.
bool infoPresent(const VCFRecord& record, std::string_view key);
// Whether the INFO key has values (a flag has none).
bool infoHasValues(const VCFRecord& record, std::string_view key);
// The INFO key's values joined with "," (empty when absent); the text may
// live in scratch.
std::string_view infoText(const VCFRecord& record, std::string_view key, std::string& scratch);
// The first of the sample's values for key; false when there is none.
bool formatFirstValue(const VCFRecord& record, const std::string& sample, std::string_view key,
                      std::string_view& first);

// Each of a record's lists converted once for all the filters that read it
// (TLOD and AD have several readers). The readers above use it while a
// RecordValueScope is open on their thread for that very record; nothing
// may change the record inside the scope. A scope opened with a line view
// serves every INFO and FORMAT value from the line itself: the record then
// needs only its place and alleles (its maps may be empty).
class RecordValueCache {
public:
    enum Type { kDoubles = 0, kInts = 1 };
    struct Entry {
        Type type = kDoubles;
        bool format = false; // else INFO
        std::string sample;
        std::string key;
        bool present = false;
        std::vector<double> doubles;
        std::vector<int> ints;
    };

    // sample null: INFO.
    Entry* find(Type type, const std::string* sample, std::string_view key);
    Entry& add(Type type, const std::string* sample, std::string_view key);
    // Which record of this cache is open: a filter may keep what it worked
    // out for it under this stamp (never 0).
    uint64_t stamp() const { return stamp_; }
    // The line the open record's values come from, or null for its maps.
    const VcfLineView* line() const { return line_; }

private:
    friend class RecordValueScope;
    friend const RecordValueCache* openValueCache(const VCFRecord& record);
    const VCFRecord* record_ = nullptr;
    const VcfLineView* line_ = nullptr;
    uint64_t stamp_ = 0;
    size_t used_ = 0;
    std::vector<Entry> entries_; // reused from record to record
};

class RecordValueScope {
public:
    // line (optional): the record's line, which outlives the scope.
    RecordValueScope(RecordValueCache& cache, const VCFRecord& record, const VcfLineView* line = nullptr);
    ~RecordValueScope();
    RecordValueScope(const RecordValueScope&) = delete;
    RecordValueScope& operator=(const RecordValueScope&) = delete;

private:
    RecordValueCache* previous_;
};

// The cache open on this thread for record, or null.
const RecordValueCache* openValueCache(const VCFRecord& record);

// The AS_SB_TABLE values joined again with ",".
std::string strandTableText(const VCFRecord& record);
// Groups of counts, REF first; record (when given) places conversion errors.
std::vector<std::vector<int>> parseStrandTable(const std::string& text, const VCFRecord* record = nullptr);
// The form the caller writes, pairs of plain counts joined by "|" ("10,12|4,0"),
// read into out as parseStrandTable would read it; false (out unspecified)
// for any other text, which parseStrandTable then reads or refuses.
bool plainStrandTable(std::string_view text, std::vector<std::array<int, 2>>& out);

// A symbolic ALT: an interned code, or an unnamed one kept in its brackets.
bool isSymbolicAllele(const VcfAllele& allele);

// A record whose lists do not match its alleles: "Invalid VCF format with
// inconsistent number of fields at CONTIG:POS" (0-based), then " (KEY)"
// when key is given.
[[noreturn]] void throwInconsistentFields(const VCFRecord& record, const char* key);

// A sample's AD counts (empty when absent); a negative count is refused
// like a list that does not fit the alleles.
std::vector<int> alleleCounts(const VCFRecord& record, const std::string& sample);
// The sum of counts; a sum beyond a 32-bit int is refused the same way.
int depthOf(const VCFRecord& record, const std::vector<int>& counts);
// ALT allele alt's length minus REF's: negative for a deletion.
int lengthChange(const VCFRecord& record, size_t alt);
// The index of the largest value, the first one on ties; values not empty.
size_t largestIndex(const std::vector<double>& values);

// The Phred value written for a filter's probabilities (STRQ, GERMQ, ROQ):
// p is the first value (0 for an empty list), -10 log10 p rounded half
// away from zero, capped at 93 and at least 1.
int phredAnnotation(const std::vector<double>& probs);
