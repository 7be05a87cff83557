/*
 * Gathers option rows that serve both getopt_long and the printed help, and keeps a separate map
 * of named help topics. Adding rows discards the getopt tables; the next parse rebuilds them and
 * starts scanning afresh. The scan position is getopt's global, so the parses of two sets must not
 * be interleaved.
 */
#include "algo/core/OptionSet.h"

#include <cstdarg>
#include <cstring>
#include <getopt.h>
#include <map>

OptionSet::~OptionSet() = default;

void OptionSet::markStale()
{
    longOptions_.reset();
    // parse appends to this string, so letters left in it would be doubled by a rebuild.
    shortOptions_.clear();
}

void OptionSet::add(const OptionSpec* table)
{
    // A row with a null name ends the table. Rows are copied but their name and help pointers are
    // not followed, so those strings must outlive the set.
    for (const OptionSpec* row = table; row && row->name; ++row) specs_.push_back(*row);
    markStale();
}

void OptionSet::add(const OptionSpec& row)
{
    specs_.push_back(row);
    markStale();
}

int OptionSet::parse(int argc, char** argv, int* index)
{
    if (!longOptions_) {
        // The extra element is the all-zero row by which getopt_long finds the end.
        longOptions_ = std::make_unique<option[]>(specs_.size() + 1);
        for (size_t i = 0; i < specs_.size(); ++i) {
            const OptionSpec& s = specs_[i];
            if (s.letter) {
                shortOptions_ += static_cast<char>(s.letter);
                if (s.hasArg == 1) shortOptions_ += ":";
                if (s.hasArg == 2) shortOptions_ += "::";
            }
            // With a null flag, getopt_long returns the letter for the long form too. A row
            // without a letter returns 0, and the caller tells it by index, its position in
            // specs_.
            longOptions_[i] = option{s.name, s.hasArg, nullptr, s.letter};
        }
        longOptions_[specs_.size()] = option{nullptr, 0, nullptr, 0};
        // Done only on a rebuild, so that repeated calls move on through the arguments.
        optind = 1;
    }
    return getopt_long(argc, argv, shortOptions_.c_str(), longOptions_.get(), index);
}

void OptionSet::usage(FILE* out, const char* heading, ...) const
{
    if (specs_.empty()) return;
    if (heading) {
        va_list ap;
        va_start(ap, heading);
        std::vfprintf(out, heading, ap);
        va_end(ap);
    }
    constexpr int kColumn = 24;
    for (const OptionSpec& s : specs_) {
        if (!s.help) continue;
        // The printed width sets the padding: "  -t, --threads" takes 15 columns, leaving 9 before
        // the help text at column 24. Names that reach the column put their help on the next line.
        int n = s.letter ? std::fprintf(out, "  -%c, --%s", s.letter, s.name)
                         : std::fprintf(out, "      --%s", s.name);
        if (n >= kColumn) {
            std::fputc('\n', out);
            n = 0;
        }
        std::fprintf(out, "%*s", kColumn - n, "");
        const char* line = s.help;
        const char* nl = std::strchr(line, '\n');
        std::fprintf(out, "%.*s\n", static_cast<int>(nl ? nl - line : std::strlen(line)), line);
        while (nl) {
            line = nl + 1;
            nl = std::strchr(line, '\n');
            std::fprintf(out, "%*s%.*s\n", kColumn, "", static_cast<int>(nl ? nl - line : std::strlen(line)), line);
        }
    }
}

namespace {

std::map<std::string, HelpPrinter>& helpTopics()
{
    static std::map<std::string, HelpPrinter> topics;
    return topics;
}

} // namespace

void registerHelpTopic(const char* name, HelpPrinter printer)
{
    helpTopics()[name] = printer;
}

// Names beginning with '_' are left out unless all is set, yet findHelpTopic still finds them.
std::vector<std::string> listHelpTopics(bool all)
{
    std::vector<std::string> names;
    for (const auto& entry : helpTopics())
        if (all || entry.first[0] != '_') names.push_back(entry.first);
    return names;
}

HelpPrinter findHelpTopic(const char* name)
{
    auto it = helpTopics().find(name);
    return it == helpTopics().end() ? nullptr : it->second;
}

int printHelpTopic(int argc, char** argv)
{
    if (HelpPrinter printer = findHelpTopic(argv[0])) {
        // The printer gets the topic name as argv[0] and any further words after it.
        printer(argc, argv);
        return 0;
    }
    std::fprintf(stderr, "Unknown --help %s\n", argv[0]);
    std::fprintf(stderr, "\nFor algo or other help information, type\n");
    for (const std::string& name : listHelpTopics(false)) std::fprintf(stderr, "  driver --help %s\n", name.c_str());
    return 1;
}
