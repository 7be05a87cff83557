// The read-filter registry: lookup, listing and help, creation from
// --read_filter strings, and the bounded number reader of filter parameters.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/readdata/filters/filters_test_util.h"
#include "readdata/filters/ReadFiltersBasic.h"

using namespace filtertest;

namespace {

// Walked by both the build test and the listing test. A new kind gets those checks only once its
// name is added here; the order doesn't matter.
const char* const kKinds[] = {"AlgoFlagFilterModifier", "BadCigarReadFilter", "GoodCigarReadFilter",
                              "MalformedReadFilter",    "MapQualFilter",      "OverclippingFilter",
                              "ReadFlagFilter",         "ReadLengthFilter",   "ReadTagFilter",
                              "WellformedReadFilter",   "ReadNameFilter"};

// Calls the help printer with an argv like the command line's and returns what it wrote to stderr.
// words is taken by value since argv needs writable characters.
std::string helpText(std::vector<std::string> words)
{
    // Must come before the pointers are collected: inserting moves the strings and would leave
    // earlier pointers dangling.
    words.insert(words.begin(), "read_filter");
    std::vector<char*> argv;
    // By reference, so that each pointer leads into the string held by words and not into a copy
    // that ends with the loop step.
    for (std::string& w : words) argv.push_back(w.data());
    testing::internal::CaptureStderr();
    printReadFilterHelp(static_cast<int>(argv.size()), argv.data());
    return testing::internal::GetCapturedStderr();
}

} // namespace

// Null parameters must be enough to build each kind, except for the tag filter. The label has to
// be the name passed to create, and it has to survive cloning.
TEST(ReadFilterRegistry, EveryKindBuildsWithDefaultsAndClones)
{
    for (const char* name : kKinds) {
        SCOPED_TRACE(name);
        Created c = create(name, nullptr);
        if (std::string(name) == "ReadTagFilter") {
            // The tag filter has nothing to test without parameters.
            EXPECT_EQ(c.filter, nullptr);
            EXPECT_EQ(c.err, "ReadTagFilter: tag missing\n");
            continue;
        }
        // Fatal because the lines below dereference the filter.
        ASSERT_NE(c.filter, nullptr);
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(c.filter->label, name);
        std::unique_ptr<ReadFilter> copy(c.filter->clone(nullptr));
        EXPECT_EQ(copy->label, name);
        // typeid on a dereferenced pointer gives the dynamic type, so a class that inherits clone
        // from a parent and returns the parent's type fails here.
        EXPECT_EQ(typeid(*copy), typeid(*c.filter));
    }
}

// Passing true returns all registered names and false only those whose builder says it is listed.
// The help page must show exactly the second group.
TEST(ReadFilterRegistry, ListsOnlyKindsWithAPublicLabel)
{
    const std::vector<std::string> all = listReadFilters(true);
    // Looks for each name instead of comparing the whole list, as another test in this process may
    // have registered TestOnlyFilter.
    for (const char* name : kKinds) EXPECT_TRUE(std::count(all.begin(), all.end(), name)) << name;
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

    const std::vector<std::string> listed = listReadFilters(false);
    EXPECT_TRUE(std::count(listed.begin(), listed.end(), "OverclippingFilter"));
    for (const std::string& name : listed) EXPECT_TRUE(findReadFilterBuilder(name.c_str())->listed()) << name;
    // Internal kinds can still be created by name; they are only left out of the public list.
    for (const char* hidden :
         {"MapQualFilter", "ReadFlagFilter", "ReadTagFilter", "AlgoFlagFilterModifier", "ReadNameFilter"})
        EXPECT_FALSE(std::count(listed.begin(), listed.end(), hidden)) << hidden;

    // Built from the list just fetched rather than from fixed names, so the check holds whichever
    // kinds are registered at this point.
    std::string want = "\nAvailable read filters:\n";
    for (const std::string& name : listed) want += "  " + name + "\n";
    want += "\nFor specific read filter help information, type\n  driver --help read_filter read_filter_name\n";
    EXPECT_EQ(helpText({}), want);
}

// Sections come in the order asked for. An unknown name between two known ones is passed over
// without a message, and alone it prints nothing.
TEST(ReadFilterRegistry, HelpOfNamedKinds)
{
    EXPECT_EQ(helpText({"MapQualFilter", "NoSuchFilter", "ReadTagFilter"}),
              "MapQualFilter option:\n\n  --read_filter MapQualFilter,min_map_qual=INT,max_map_qual=INT\n\n"
              "ReadTagFilter option:\n\n  --read_filter ReadTagFilter,[-]TAG:TYPE:VALUE\n\n");
    EXPECT_EQ(helpText({"NoSuchFilter"}), "");
    const std::string flags = helpText({"AlgoFlagFilterModifier"});
    // Only the beginning is compared, because more explanation and a flag table follow.
    EXPECT_EQ(flags.rfind("AlgoFlagFilterModifier option:\n\n  --read_filter AlgoFlagFilterModifier,drop=xxx,pass=yyy\n\n"
                          "  AlgoFlagFilterModifier option supports any combinations of drop and pass,\n",
                          0),
              0u)
        << flags;
    // Checks that the table rule is followed directly by its first row, PAIRED.
    EXPECT_NE(flags.find("  --------------------------------------------------------------------\n"
                         "        PAIRED\t0x1\tpaired-end (or multiple-segment) sequencing technology\n"),
              std::string::npos);
}

// The text before the first comma picks the kind and the rest goes to its builder. Both an unknown
// kind and a refused parameter end in a null result with one message.
TEST(ReadFilterRegistry, CreatesFromReadFilterOption)
{
    struct Case {
        const char* text;
        bool made;
        const char* err;
    };
    const Case cases[] = {
        {"MapQualFilter", true, ""},             // no comma: null parameters, defaults
        {"MapQualFilter,", true, ""},            // empty parameter text: no keys, defaults
        {"MapQualFilter,min_map_qual=20", true, ""},
        {"NoSuchFilter,a=1", false, "Unknown ReadFilter NoSuchFilter\n"},
        {"MapQualFilter,bogus=1", false, "MapQualFilter: Unknown option bogus\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        std::unique_ptr<ReadFilter> f = parseReadFilterOption(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // Fatal on a mismatch: a filter where none is wanted, or none where one is wanted.
        ASSERT_EQ(f != nullptr, c.made);
        if (f) {
            EXPECT_EQ(f->label, "MapQualFilter");
        }
    }
    std::unique_ptr<ReadFilter> f = parseReadFilterOption("MapQualFilter,min_map_qual=20");
    // The base class doesn't show the limits, so the cast both proves the type and gives access to
    // them.
    auto* mq = dynamic_cast<MapQualFilter*>(f.get());
    ASSERT_NE(mq, nullptr);
    // The given limit is stored and the other keeps its default of 255.
    EXPECT_EQ(mq->min_map_qual, 20u);
    EXPECT_EQ(mq->max_map_qual, 255u);
}

// The registry is shared by the whole process and the entry stays after this test, which is why it
// uses a name that no real filter has.
TEST(ReadFilterRegistry, SecondRegistrationWins)
{
    // The two builders differ in label and in filter type, so the listed state and the created
    // class each tell which registration is in force.
    registerReadFilter("TestOnlyFilter", new TemplateReadFilterBuilder<MapQualFilter>(kInternalReadFilter));
    registerReadFilter("TestOnlyFilter", new TemplateReadFilterBuilder<ReadLengthFilter>("TestOnlyFilter"));
    ReadFilterBuilder* b = findReadFilterBuilder("TestOnlyFilter");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->listed());
    // Created under the label x: the type comes from the builder, not from the label.
    std::unique_ptr<ReadFilter> f = b->create("x", nullptr);
    EXPECT_NE(dynamic_cast<ReadLengthFilter*>(f.get()), nullptr);
}

// Result 0 is success, 22 is text that isn't one whole number, and 34 is a number outside the
// limits. With 34 a limit is still stored: 300 in [0, 255] gives 255, and 3 in [5, 10] gives 5.
TEST(ReadFilterRegistry, ParseUnsignedInRange)
{
    struct Case {
        const char* text;
        unsigned lo, hi;
        int result;
        unsigned value; // stored value; untouched (7) for 22
    };
    // The base follows the prefix, so 0x10 is 16 and 010 is 8. Trailing characters, even a single
    // space, make the text invalid. -1 counts as out of range and stores the upper limit, not 0.
    const Case cases[] = {
        {"12", 0, 255, 0, 12},
        {"0x10", 0, 255, 0, 16},
        {"010", 0, 255, 0, 8},
        {" 3abc", 0, 255, 22, 7},
        {"3 ", 0, 255, 22, 7},
        {"1.5", 0, 255, 22, 7},
        {"abc", 0, 255, 22, 7},
        {"", 0, 255, 22, 7},
        {"300", 0, 255, 34, 255},
        {"-1", 0, 4294967295u, 34, 4294967295u},
        {"99999999999999999999999", 0, 4294967295u, 34, 4294967295u},
        {"4294967295", 0, 4294967295u, 0, 4294967295u},
        {"3", 5, 10, 34, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Reset for each row; 7 is the value that must still be there after a 22.
        unsigned v = 7;
        EXPECT_EQ(parseUnsignedInRange(c.text, &c.lo, &c.hi, &v), c.result);
        EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(rangeText(0, 4294967295u), "out of range [0, 4294967295]");
}
