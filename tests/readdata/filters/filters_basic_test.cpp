// Mapping-quality, read-length, tag and over-clipping filters: parameter
// checks with their messages, and which reads each keeps.
#include <gtest/gtest.h>

#include "tests/readdata/filters/filters_test_util.h"
#include "readdata/filters/ReadFiltersBasic.h"

using namespace filtertest;

// Each row goes through create, which captures what building prints. A row passes only when no
// filter comes back and the captured text equals the message exactly, so a second, unexpected
// message fails it too.
TEST(BasicReadFilters, RejectedParameters)
{
    // err is the whole stderr text of one creation, closing newline included.
    struct Case {
        const char* kind;
        const char* params;
        const char* err;
    };
    // Rows differ in where the check stops. 300 fails the range by itself, while 30 and 20 are
    // each in range and fail only as a pair. For "-RG:Z" the message shows RG:Z, because the
    // leading minus is taken as the negation sign before the tag is checked.
    const Case cases[] = {
        {"MapQualFilter", "min_map_qual=300", "MapQualFilter: min_map_qual val 300 is out of range [0, 255]\n"},
        {"MapQualFilter", "min_map_qual=30,max_map_qual=20",
         "MapQualFilter: min_map_qual 30 is larger than max_map_qual 20\n"},
        {"MapQualFilter", "min_map_qual=abc", "MapQualFilter: Invalid min_map_qual value abc\n"},
        // Keys are visited in byte order; the order check waits for clean values.
        {"MapQualFilter", "x=1,max_map_qual=1,min_map_qual=5",
         "MapQualFilter: Unknown option x\n"},
        {"ReadLengthFilter", "min_read_len=-1",
         "ReadLengthFilter: min_read_len val -1 is out of range [0, 4294967295]\n"},
        {"ReadLengthFilter", "min_read_len=50,max_read_len=40",
         "ReadLengthFilter: min_read_len 50 is larger than max_read_len 40\n"},
        {"OverclippingFilter", "min_align_len=-3", "OverclippingFilter: min_align_len need be non-negative\n"},
        {"OverclippingFilter", "count_both_ends=maybe", "OverclippingFilter: Unknown count_both_ends val maybe\n"},
        {"OverclippingFilter", "min_len=3", "OverclippingFilter: Unknown option min_len\n"},
        {"ReadTagFilter", "XY", "ReadTagFilter: invalid tag XY\n"},
        {"ReadTagFilter", "-RG:Z", "ReadTagFilter: invalid tag RG:Z\n"},
        {"ReadTagFilter", "RGZ:x", "ReadTagFilter: invalid tag RGZ:x\n"},
    };
    for (const Case& c : cases) {
        // Names the row in any failure below, since all rows share the same two checks.
        SCOPED_TRACE(std::string(c.kind) + "," + c.params);
        Created f = create(c.kind, c.params);
        // Non-fatal checks, so one bad row doesn't hide the results of the rows after it.
        EXPECT_EQ(f.filter, nullptr);
        EXPECT_EQ(f.err, c.err);
    }
}

// Runs one read through a filter and then through its clone, and wants the same answer from both.
// A clone that lost its parameters shows up in the rows whose result differs from the default.
TEST(BasicReadFilters, KeepsWhatItShould)
{
    // The same tag value stored as four bytes under type i and as one byte under type C. The rows
    // below want NM:i:0 to match both, so the stored integer width must not reach the rendered
    // text.
    const int32_t nm0 = 0;
    const uint8_t nm0byte = 0;
    // 1.5 has an exact binary form, so its rendering with six decimals is exactly 1.500000. The
    // row asking for 1.5 is dropped because text is compared, not numbers.
    const float fval = 1.5f;
    // A null params means that no parameter text was given, so the filter works with its defaults.
    struct Case {
        const char* kind;
        const char* params;
        ReadSpec read;
        bool kept;
    };
    // Bounds are inclusive: with min_map_qual=20, quality 19 is dropped and 20 kept. Read length
    // counts soft-clipped bases, so 3S7M passes min_read_len=10. For over-clipping, 40S20M40S has
    // 20 aligned bases, under 30, and goes; 35S30M35S has exactly 30 and stays. 75S25M has only 25
    // but is clipped at one end, so it goes only with count_both_ends=FALSE.
    const Case cases[] = {
        {"MapQualFilter", nullptr, ReadSpec().mapq(255), true},
        {"MapQualFilter", "min_map_qual=20", ReadSpec().mapq(19), false},
        {"MapQualFilter", "min_map_qual=20", ReadSpec().mapq(20), true},
        {"MapQualFilter", "max_map_qual=30", ReadSpec().mapq(31), false},
        {"ReadLengthFilter", "min_read_len=10", ReadSpec().cigar("3S7M", 10), true},
        {"ReadLengthFilter", "min_read_len=11", ReadSpec().cigar("10M", 10), false},
        {"ReadLengthFilter", "max_read_len=9", ReadSpec().cigar("10M", 10), false},
        // Over-clipping: 100 bases, at least 30 aligned between the clips.
        {"OverclippingFilter", nullptr, ReadSpec().cigar("50S50S", 100), false},
        {"OverclippingFilter", nullptr, ReadSpec().cigar("40S20M40S", 100), false},
        {"OverclippingFilter", nullptr, ReadSpec().cigar("35S30M35S", 100), true},
        {"OverclippingFilter", nullptr, ReadSpec().cigar("75S25M", 100), true},
        {"OverclippingFilter", "count_both_ends=FALSE", ReadSpec().cigar("75S25M", 100), false},
        {"OverclippingFilter", nullptr, ReadSpec().cigar("5H40S20M40S", 100), false}, // hard clips skipped
        {"OverclippingFilter", "min_align_len=0", ReadSpec().cigar("50S1M49S", 100), true},
        {"OverclippingFilter", nullptr, ReadSpec().cigar("20M", 20), true}, // no clips: always kept
        // Tags: the whole rendered field must match; an empty value matches any.
        {"ReadTagFilter", "-RG:Z:grp1", ReadSpec().aux(auxString("RG", "grp1")), false},
        {"ReadTagFilter", "-RG:Z:grp1", ReadSpec().aux(auxString("RG", "grp10")), true},
        {"ReadTagFilter", "-RG:Z:grp1", ReadSpec(), true},
        {"ReadTagFilter", "RG:Z:grp1", ReadSpec().aux(auxString("RG", "grp1")), true},
        {"ReadTagFilter", "+RG:Z:grp1", ReadSpec().aux(auxString("RG", "grp12")), false},
        {"ReadTagFilter", "RG:Z:", ReadSpec().aux(auxString("RG", "anything")), true},
        {"ReadTagFilter", "RG:Z:", ReadSpec(), false},
        {"ReadTagFilter", "NM:i:0", ReadSpec().aux(auxField("NM", 'i', &nm0, 4)), true},
        {"ReadTagFilter", "NM:i:0", ReadSpec().aux(auxField("NM", 'C', &nm0byte, 1)), true},
        {"ReadTagFilter", "NM:i:1", ReadSpec().aux(auxField("NM", 'C', &nm0byte, 1)), false},
        {"ReadTagFilter", "XF:f:1.500000", ReadSpec().aux(auxField("XF", 'f', &fval, 4)), true},
        {"ReadTagFilter", "XF:f:1.5", ReadSpec().aux(auxField("XF", 'f', &fval, 4)), false},
        {"ReadTagFilter", "ZZ:Z:a,b", ReadSpec().aux(auxString("ZZ", "a,b")), true},
    };
    for (const Case& c : cases) {
        // The null test is needed because adding a null char pointer to a std::string is
        // undefined.
        SCOPED_TRACE(std::string(c.kind) + "," + (c.params ? c.params : "(null)") + " cigar " + c.read.cigar_);
        Created f = create(c.kind, c.params);
        // Fatal, as the filter is dereferenced below; the message shows what creation printed.
        ASSERT_NE(f.filter, nullptr) << f.err;
        auto read = makeRead(c.read);
        EXPECT_EQ(keeps(*f.filter, read.get()), c.kept);
        // clone returns a raw pointer that the caller owns, so it goes straight into a unique_ptr.
        std::unique_ptr<ReadFilter> copy(f.filter->clone(nullptr));
        EXPECT_EQ(keeps(*copy, read.get()), c.kept);
    }
}

// Uses a plain Read rather than a BAMRead, so there are no tag fields to look at. The result then
// depends on the sign alone: no match means keep for a negated filter and drop for a positive one.
TEST(BasicReadFilters, TagFilterDropsReadsThatAreNotFromRecords)
{
    Created f = create("ReadTagFilter", "-RG:Z:grp1");
    ASSERT_NE(f.filter, nullptr);
    Read plain; // no record behind it: never matches
    // The minus form drops only reads that match, and this one can't.
    EXPECT_TRUE(keeps(*f.filter, &plain));
    Created g = create("ReadTagFilter", "RG:Z:grp1");
    // Without the minus a match is required, so the same read is dropped.
    EXPECT_FALSE(keeps(*g.filter, &plain));
}
