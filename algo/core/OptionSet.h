#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <getopt.h>

// One row of an option table. Tables are static arrays closed by a row whose
// name is null. A row without help is accepted but left out of the usage.
struct OptionSpec {
    const char* name;  // long name without the dashes
    int hasArg;        // 0 none, 1 required, 2 optional
    int letter;        // short form, 0 for none
    const char* help;  // may hold '\n' for further lines
};

// An option table parsed as long options (getopt_long) that also prints the
// aligned usage text. Parsing uses the C library's global option state: one
// set at a time, on the main thread.
class OptionSet {
public:
    OptionSet() = default;
    explicit OptionSet(const OptionSpec* table) { add(table); }
    ~OptionSet();
    OptionSet(const OptionSet&) = delete;
    OptionSet& operator=(const OptionSet&) = delete;

    void add(const OptionSpec* table);
    void add(const OptionSpec& row);

    // The next getopt_long result: the letter, 0 for a long-only option
    // (*index names its row), '?' for an unknown option or a missing
    // argument, -1 at the end. The first call after construction or add()
    // restarts at argv[1].
    int parse(int argc, char** argv, int* index);

    // The heading (when given) and one aligned line per visible row; nothing
    // at all for an empty set.
    void usage(FILE* out, const char* heading, ...) const __attribute__((format(printf, 3, 4)));

    const std::vector<OptionSpec>& rows() const { return specs_; }

private:
    void markStale();

    std::vector<OptionSpec> specs_;
    std::string shortOptions_;
    std::unique_ptr<option[]> longOptions_; // null when stale
};

// Help topics: "driver --help <topic> [words]". argv[0] is the topic name.
using HelpPrinter = void (*)(int argc, char** argv);

// A later registration of a name replaces the earlier one.
void registerHelpTopic(const char* name, HelpPrinter printer);
// Names in byte order; without all, names beginning with '_' are left out.
std::vector<std::string> listHelpTopics(bool all);
HelpPrinter findHelpTopic(const char* name);
// Prints the topic (or the unknown-topic message and the topic list) and
// returns the exit status for it: 0 found, 1 unknown.
int printHelpTopic(int argc, char** argv);
