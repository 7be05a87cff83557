#pragma once

// INFO and FORMAT annotators of the variant callers: the descriptor tables,
// the annotator base with its header handling and value setters, the
// builders and the two name registries. Registries are filled by static
// initialisers only and read without locks afterwards.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

class Algo;
class VCFHeader;
class VCFRecord;
struct AnnotationContext;

enum AnnotationKind : int {
    kAnnotationEnd = 0,
    kAnnotationInfo = 1,
    kAnnotationFormat = 2,
};

// One row of a descriptor table; a row of kind kAnnotationEnd ends it. The
// description keeps its double quotes.
struct AnnotationDesc {
    int kind;
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

// One or several related fields. An annotator is shared by every engine of
// its caller and called from several threads at once, so annotate() must not
// change it.
class Annotator {
public:
    // Accumulates the per-input texts of one raw INFO key at one position
    // during joint calling and writes the merged value. Owned by one merging
    // engine; reset before each position.
    class RawData {
    public:
        explicit RawData(const char* key) : key(key) {}
        virtual ~RawData() = default;
        virtual void reset() = 0;
        // Adds one input's value text[0, len) (not NUL-terminated).
        // alleleMap[i]: the input's allele number of output allele i, or
        // negative when the input lacks it. False: the text did not parse.
        virtual bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) = 0;
        // False, both untouched, when nothing was accumulated.
        virtual bool output(std::string& outKey, std::string& value) const = 0;

        std::string key;
    };

    Annotator(const AnnotationDesc* desc, bool gvcf) : desc(desc), gvcf(gvcf) {}
    virtual ~Annotator() = default;
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;

    virtual void annotate(VCFRecord& record, const AnnotationContext& ctx) const = 0;
    // Replaces this table's definitions in the header: requested ones are
    // (re)added, the others withdrawn.
    virtual void addHeader(VCFHeader& header);

    bool hasInfo(const std::string& name) const { return infoNames.count(name) != 0; }
    bool hasFormat(const std::string& name) const { return formatNames.count(name) != 0; }
    void setInfo(VCFRecord& record, const std::string& name, const char* fmt, ...) const
        __attribute__((format(printf, 4, 5)));
    void setInfoInt(VCFRecord& record, const std::string& name, int value) const;
    void setInfoDouble(VCFRecord& record, const std::string& name, double value) const;
    void setInfoFlag(VCFRecord& record, const std::string& name, bool on) const;
    void setFormat(VCFRecord& record, const std::string& sample, const std::string& name, const char* fmt, ...) const
        __attribute__((format(printf, 5, 6)));
    void setFormatInt(VCFRecord& record, const std::string& sample, const std::string& name, int value) const;
    void removeInfo(const std::string& name) { infoNames.erase(name); }
    void removeFormat(const std::string& name) { formatNames.erase(name); }

    const AnnotationDesc* desc; // the class's static table
    bool gvcf;                  // write raw forms where there are any
    std::set<std::string> infoNames;
    std::set<std::string> formatNames;
};

class AnnotatorBuilder {
public:
    virtual ~AnnotatorBuilder() = default;
    virtual Annotator* create(bool gvcf) const = 0;
    // Accumulator of one raw key for joint calling; none by default.
    virtual Annotator::RawData* newRawData(const char*) const { return nullptr; }
    // 0: does not serve the algo; the highest score wins.
    virtual int matchScore(const Algo* algo) const = 0;
};

template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
public:
    explicit TemplateAnnotatorBuilder(const AnnotationDesc* desc) : desc(desc) {}
    Annotator* create(bool gvcf) const override { return new X(desc, gvcf); }
    int matchScore(const Algo*) const override { return 1; }

    const AnnotationDesc* desc;
};

// Serves only algos of class A (and its subclasses), ahead of plain builders.
template <class X, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<X> {
public:
    using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
    int matchScore(const Algo* algo) const override { return dynamic_cast<const A*>(algo) ? 10 : 0; }
};

using AnnotatorRegistry = std::multimap<std::string, const AnnotatorBuilder*, std::less<>>;
AnnotatorRegistry& infoBuilders();
AnnotatorRegistry& formatBuilders();

// Enters a builder (a static object that lives for the whole process) under
// every INFO and FORMAT name of its table; returns true, for static
// initialisers.
bool registerAnnotator(const AnnotatorBuilder* builder, const AnnotationDesc* desc);

// The builder serving `name` for the algo: the highest score above 0, the
// earlier registration winning ties; null when none.
const AnnotatorBuilder* chooseBuilder(const AnnotatorRegistry& registry, const std::string& name, const Algo* algo);

// The registration order of a builder, for ordering annotators.
int builderRank(const AnnotatorBuilder* builder);

// One dbSNP line as setDbsnpId reads it.
struct DbsnpEvent {
    int pos = 0; // 0-based
    std::string_view id;
    std::string_view ref;
    std::string_view alts; // comma-separated
};

// Gives the record the ID of the best-matching dbSNP event at its position
// (events sorted by position) and the DB flag; leaves it unchanged when no
// event matches.
void setDbsnpId(const AnnotationContext& ctx, VCFRecord& record, const std::vector<DbsnpEvent>& events);
