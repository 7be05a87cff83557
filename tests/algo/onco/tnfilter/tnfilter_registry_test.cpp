// The somatic filter registry: keys, names and options of all nineteen
// filters, enabling and disabling, option routing and the help listing
// (golden file tests/algo/onco/tnfilter/data/filter_listing.txt, written by
// hand from the filter table).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "base/Error.h"

namespace {

// Kept in ascending byte order, where '_' sorts before the lower-case letters, so n_ratio comes
// before normal_artifact. The tests compare this list element by element with the registry, the
// enabled keys and the built filters, so a new key must go in at its sorted place.
const std::vector<std::string> kKeys{
    "base_qual",      "clustered_events", "contamination", "duplicate",    "fragment",
    "germline",       "haplotype",        "low_allele_frac", "map_qual",   "multiallelic",
    "n_ratio",        "normal_artifact",  "orientation",   "panel_of_normals", "position",
    "slippage",       "strand_bias",      "strict_strand", "weak_evidence",
};
std::vector<std::string> keysOf(const std::vector<std::unique_ptr<TNFilter>>& filters)
{
    std::vector<std::string> out;
    for (const auto& f : filters) out.push_back(f->name());
    return out;
}

TNFilterContext context()
{
    // The context carries a pointer to the model, so the model has to outlive this call. Being
    // static, it is also shared by all contexts made here.
    static SomaticClustering model(0);
    return {"TUMOR", "", &model};
}

TEST(TNFilterRegistry, NineteenKeysInByteOrder)
{
    std::vector<std::string> keys;
    for (const auto& [key, builder] : tnFilterBuilders()) {
        keys.push_back(key);
        // Fatal, unlike the expectations further down, because the next line dereferences the
        // builder.
        ASSERT_NE(builder, nullptr);
        ASSERT_NE(builder->options, nullptr);
    }
    EXPECT_EQ(keys, kKeys);
    EXPECT_STREQ(tnFilterBuilders().at("strand_bias")->displayName, "Model-based strad bias artifact Filter");
    // An option table ends with a row whose name is null. A filter without options still has a
    // table, which then starts with that end row, so options itself is not null even here.
    EXPECT_STREQ(tnFilterBuilders().at("weak_evidence")->options[0].name, nullptr);
}

TEST(TNFilterRegistry, EveryFilterBuildsWithItsDefaults)
{
    for (const std::string& key : kKeys) {
        auto f = tnFilterBuilders().at(key)->create({}, context(), key);
        EXPECT_EQ(f->name(), key);
        EXPECT_EQ(f->clone()->name(), key);
    }
}

TEST(TNFilterSelection, AllEnabledByDefault)
{
    TNFilterSelection sel("TNfilter");
    EXPECT_EQ(std::vector<std::string>(sel.enabled().begin(), sel.enabled().end()), kKeys);
    EXPECT_EQ(keysOf(sel.create(context())), kKeys);
}

TEST(TNFilterSelection, DisablingTwoLeavesSeventeenAndTheirOptionsStillRoute)
{
    TNFilterSelection sel("TNfilter");
    sel.disable("haplotype,germline");
    EXPECT_EQ(sel.enabled().size(), 17u);
    EXPECT_EQ(sel.enabled().count("haplotype"), 0u);
    // Options of a disabled filter are still accepted, so a command line may turn a filter off and
    // keep its option. The result is false for a name that belongs to no filter, as in the last
    // check.
    EXPECT_TRUE(sel.route("max_haplotype_distance", "50"));
    EXPECT_TRUE(sel.route("tumor_segments", "x.tsv"));
    EXPECT_FALSE(sel.route("no_such_option", "1"));
}

TEST(TNFilterSelection, UnknownOrEmptyPieces)
{
    struct Case {
        const char* list;
        const char* message;
    };
    // The list is cut at commas and an empty piece is looked up like any other name. It matches no
    // key, so the message ends right after "filter " with nothing named. "germline," has an empty
    // second piece, and the empty list counts as one empty piece rather than as nothing to do.
    for (const Case& c : {Case{"haplotype,,germline", "TNfilter: unknown filter "},
                          Case{"base_qual,nope", "TNfilter: unknown filter nope"},
                          Case{"", "TNfilter: unknown filter "}, Case{"germline,", "TNfilter: unknown filter "}}) {
        TNFilterSelection sel("TNfilter");
        try {
            sel.enable(c.list);
            ADD_FAILURE() << c.list;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        try {
            sel.disable(c.list);
            ADD_FAILURE() << c.list;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    TNFilterSelection other("tnf");
    EXPECT_THROW(
        {
            try {
                other.disable("x");
            } catch (const InvalidArgument& e) {
                EXPECT_STREQ(e.what(), "tnf: unknown filter x");
                // Thrown on so that EXPECT_THROW still sees the exception after its text has been
                // compared.
                throw;
            }
        },
        InvalidArgument);
}

TEST(TNFilterSelection, EnableAndDisableInCommandLineOrder)
{
    TNFilterSelection a("TNfilter");
    a.disable("base_qual");
    a.enable("base_qual");
    EXPECT_EQ(a.enabled().count("base_qual"), 1u);
    TNFilterSelection b("TNfilter");
    b.enable("base_qual");
    b.disable("base_qual");
    EXPECT_EQ(b.enabled().count("base_qual"), 0u);
    // enable() adds to the current set and does not narrow it to the listed keys. With base_qual
    // off, 18 of the 19 are on; fragment is among them, so naming it twice changes nothing.
    b.enable("fragment,fragment");
    EXPECT_EQ(b.enabled().size(), 18u);
    TNFilterSelection none("TNfilter");
    for (const std::string& key : kKeys) none.disable(key);
    EXPECT_TRUE(none.create(context()).empty());
}

TEST(TNFilterSelection, FirstOccurrenceOfAnOptionWins)
{
    TNFilterSelection sel("TNfilter");
    ASSERT_TRUE(sel.route("min_median_base_qual", "25"));
    // The later value is dropped, yet route() still returns true: the result tells that the option
    // is known, not that its value was stored.
    ASSERT_TRUE(sel.route("min_median_base_qual", "500"));
    EXPECT_EQ(sel.optionsOf("base_qual"), (TNFilterOptions{{"min_median_base_qual", "25"}}));
    // 500 would fail the range check; the first value is the one used.
    EXPECT_EQ(sel.create(context()).size(), kKeys.size());
}

TEST(TNFilterSelection, OptionsParsedFromACommandLine)
{
    OptionSet set;
    const OptionSpec own[] = {{"disable_filter", 1, 0, "help"}, {nullptr, 0, 0, nullptr}};
    set.add(own);
    TNFilterSelection sel("TNfilter");
    sel.addOptions(set);
    std::vector<std::string> args{"TNfilter", "--min_median_base_qual", "25", "--disable_filter",
                                  "orientation,strand_bias", "--min_median_base_qual=40", "--max_mfrl_diff", "7"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    int idx = 0;
    // parse() returns 0 for a long option and leaves in idx its row in the set, which holds own
    // and the filters' options together. It returns -1 once the arguments are used up.
    for (int c; (c = set.parse(static_cast<int>(argv.size()), argv.data(), &idx)) != -1;) {
        ASSERT_EQ(c, 0);
        const std::string name = set.rows()[static_cast<size_t>(idx)].name;
        if (name == "disable_filter")
            sel.disable(optarg);
        else
            ASSERT_TRUE(sel.route(name, optarg));
    }
    EXPECT_EQ(sel.optionsOf("base_qual").at("min_median_base_qual"), "25");
    EXPECT_EQ(sel.optionsOf("fragment").at("max_mfrl_diff"), "7");
    EXPECT_EQ(sel.enabled().size(), kKeys.size() - 2);
}

TEST(TNFilterSelection, HelpListingMatchesTheGoldenFile)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    TNFilterSelection::usage(f);
    // The stream has to be closed before buf and len are read, as open_memstream brings them up to
    // date on a flush or close. The buffer then belongs to the caller, hence the copy and the
    // free().
    std::fclose(f);
    const std::string got(buf, len);
    free(buf);
    std::ifstream in(std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/tnfilter/data/filter_listing.txt");
    ASSERT_TRUE(in.good());
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
}

} // namespace
