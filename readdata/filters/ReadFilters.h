#pragma once

// The registry of read filters that can be named on the command line
// ("--read_filter Name[,params]") or by an algo, the builders behind it and
// the number reader the filters share for their parameters.
//
// Builders are created by static initialisers, one per filter kind, and live
// until the process ends; the registry is filled before main and only read
// afterwards, so lookups need no lock.

#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/ReadFilter.h"

// Builder label that keeps a kind out of the "--help read_filter" list.
inline constexpr const char* kInternalReadFilter = "__INTERNAL__";

class ReadFilterBuilder {
public:
    explicit ReadFilterBuilder(std::string label) : label(std::move(label)) {}
    virtual ~ReadFilterBuilder() = default;
    ReadFilterBuilder(const ReadFilterBuilder&) = delete;
    ReadFilterBuilder& operator=(const ReadFilterBuilder&) = delete;

    // A new filter whose messages start with label, or null when it rejected
    // params (after printing why). params null: no parameters.
    virtual std::unique_ptr<ReadFilter> create(const char* label, const char* params) = 0;
    // The kind's help text, to standard error.
    virtual void help(const char* name) = 0;
    // Shown in the filter list of the help.
    virtual bool listed() const { return label.empty() || label[0] != '_'; }

    std::string label;
};

// The builder of filter class X: a default X, labelled, then X::parse.
// X provides `static void help(const char* name)`.
template <class X>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
public:
    using ReadFilterBuilder::ReadFilterBuilder;

    std::unique_ptr<ReadFilter> create(const char* label, const char* params) override
    {
        auto filter = std::make_unique<X>();
        filter->label = label;
        if (!filter->parse(params)) return nullptr;
        return filter;
    }
    void help(const char* name) override { X::help(name); }
};

// Puts the builder (made with new; the registry owns it) under name. A name
// registered again gets the new builder. Returns true, for static
// initialisers.
bool registerReadFilter(const char* name, ReadFilterBuilder* builder);

// One line next to each filter kind:
//   PEL_REGISTER_READ_FILTER(MyFilter, "MyFilter", kInternalReadFilter);
#define PEL_REGISTER_READ_FILTER(Class, name, label)                                               \
    [[maybe_unused]] static const bool pelReadFilterRegistered_##Class =                           \
        registerReadFilter(name, new TemplateReadFilterBuilder<Class>(label))

// The builder registered under name, or null.
ReadFilterBuilder* findReadFilterBuilder(const char* name);

// Registered names in byte order; without all only the listed kinds.
std::vector<std::string> listReadFilters(bool all);

// Printer of the help topic "read_filter"; argv[0] is the topic word, the
// further words name filters whose help is wanted.
void printReadFilterHelp(int argc, char** argv);

// "Name" or "Name,params" as given to --read_filter: the filter labelled
// Name, or null after "Unknown ReadFilter Name" or the filter's own
// messages on standard error.
std::unique_ptr<ReadFilter> parseReadFilterOption(const char* text);

// Reads an unsigned number as strtoul does (decimal, 0x hexadecimal,
// leading-0 octal). 0: stored, inside [lo, hi]; 22: no digits or text
// after the number, nothing stored; 34: outside, the clamped value stored (a
// negative number or an overflow clamps to hi). A null bound is no bound.
int parseUnsignedInRange(const char* text, const unsigned* lo, const unsigned* hi, unsigned* out);

// "out of range [lo, hi]", for the messages of rejected parameters.
std::string rangeText(unsigned lo, unsigned hi);
