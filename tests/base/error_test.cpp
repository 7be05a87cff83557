/*
 * These tests drive the formatting of error texts with the "Error: " prefix, their replacement by
 * coded override formats, and the listing of known formats. Most of the early tests go through the
 * shared format_message and errorFormat. The override tests build their own ErrorFormatTable from
 * a registry and a null-ended override array, so their listings can be compared in full. Listings
 * go to MemFile streams and are read back as strings. The last tests check the helpers for edit
 * distance, code parsing and C-string lookup on their own.
 */
#include "base/Error.h"
#include "base/Error_internal.h"
#include "base/CStrMap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// open_memstream-backed FILE* whose text is read back after close.
class MemFile {
public:
    // The members are initialized in declaration order, so data_ and size_ get their zero values
    // before open_memstream receives their addresses. With f_ declared first, those initializers
    // would run later and overwrite what the stream had stored.
    MemFile() : f_(open_memstream(&data_, &size_)) {}
    ~MemFile()
    {
        // The stream still owns and may move the buffer until fclose, so the buffer is freed only
        // after that.
        if (f_) std::fclose(f_);
        std::free(data_);
    }
    FILE* get() { return f_; }
    std::string text()
    {
        // The flush is what brings data_ and size_ up to date, so the text can be read while the
        // stream is still open.
        std::fflush(f_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* f_;
};

size_t countOf(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

} // namespace

TEST(ErrorTest, FormatsWithPrefix)
{
    EXPECT_STREQ(format_message("Failed to close file %s: %s\n", "out.bam", "No space left on device"),
                 "Error: Failed to close file out.bam: No space left on device\n");
    EXPECT_STREQ(format_message("Invalid input BAM files"), "Error: Invalid input BAM files");
    // errorFormat adds the prefix but leaves the conversions unexpanded, so its result is still a
    // format.
    EXPECT_STREQ(errorFormat("Failed to close file %s: %s\n"), "Error: Failed to close file %s: %s\n");
}

TEST(ErrorTest, ForkFailureReport)
{
    testing::internal::CaptureStderr();
    reportForkFailure();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Fork failed\n");
}

TEST(ErrorTest, ExceptionsCarryTheMessage)
{
    try {
        throw RuntimeError(format_message("Failed to open %s\n", "x.fa"));
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Error: Failed to open x.fa\n");
    }
    InvalidArgument bad("plain");
    EXPECT_STREQ(bad.what(), "plain");
}

TEST(ErrorTest, TruncatesLongMessages)
{
    const std::string big(5000, 'x');
    const char* msg = format_message("%s", big.c_str());
    // 4096 bytes shared by "Error: %s" with its zero and the message with its zero.
    const size_t room = 4096 - (std::strlen("%s") + 8);
    // The format part takes 2 + 8 = 10 bytes, which leaves room = 4086. The message is therefore
    // 4085 characters and a zero: 7 of prefix and 4078 of the 5000 x's.
    ASSERT_EQ(std::strlen(msg), room - 1);
    EXPECT_EQ(std::string(msg, 7), "Error: ");
    EXPECT_EQ(msg[room - 2], 'x');
}

TEST(ErrorTest, BufferIsPerThread)
{
    // Formats of equal length put their messages at the same place.
    const char* first = format_message("first %d", 1);
    const char* second = format_message("later %d", 2);
    // The second call wrote over the first text, so a returned pointer is good only until the
    // thread formats its next message.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Error: later 2");

    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 2000; ++i) {
                const char* m = format_message("thread %d item %d\n", t, i);
                const std::string want = "Error: thread " + std::to_string(t) + " item " + std::to_string(i) + "\n";
                // Yielding between formatting and comparing gives the other threads a chance to
                // overwrite the text, which would show up here if the buffer were shared.
                std::this_thread::yield();
                if (want != m) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each thread counted in its own slot, so the counts need no lock and are read after the
    // joins.
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(ErrorTest, ListingWithoutOverrides)
{
    // Case variants: the more used text is the one listed.
    (void)format_message("zeta Case %d\n", 1);
    (void)format_message("zeta Case %d\n", 2);
    (void)errorFormat("ZETA case %d\n");
    (void)errorFormat("alpha listing\n");

    MemFile out;
    testing::internal::CaptureStderr();
    printErrorFormats(out.get());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string text = out.text();

    EXPECT_EQ(err, "");
    // This test does not use this format itself; FormatsWithPrefix does.
    EXPECT_EQ(countOf(text, "-1\tFailed to close file %s: %s\n"), 1u);
    EXPECT_EQ(countOf(text, "-1\tzeta Case %d\n"), 1u);
    EXPECT_EQ(countOf(text, "ZETA case"), 0u);
    const size_t a = text.find("-1\talpha listing\n");
    const size_t f = text.find("-1\tFailed to close file");
    const size_t z = text.find("-1\tzeta Case");
    ASSERT_NE(a, std::string::npos);
    // The order ignores case: by plain byte values "Failed" would come before "alpha", as 'F' is
    // 70 and 'a' is 97.
    EXPECT_LT(a, f);
    EXPECT_LT(f, z);
    // No codes in this system: the listing starts with an uncoded entry.
    EXPECT_EQ(text.rfind("-1\t", 0), 0u);
}

TEST(ErrorTest, OverridesReplaceFormatsAndAreListedByCode)
{
    const char* const overrides[] = {
        "E1234) Failed to close file %s: %s\n",
        "E0042) Bad region %s\n",
        "E0007) Bad regions %d\n",
        "no code at all\n",  // no ")": skipped
        "E0099) Unused format\n",
        nullptr,
    };
    // The repeated "Unknown contig" ends up as one line of the listing. It and "Bad regionz" have
    // no override and are listed with -1.
    const std::vector<const char*> registry = {
        "Failed to close file %s: %s\n", "Bad region %s\n", "Unknown contig %s\n",
        "Unknown contig %s\n", "Bad regionz %s\n",
    };
    ErrorFormatTable table(registry, overrides);

    char buf[4096];
    // The result is copied into a string because the next call reuses buf. The override text
    // stands in for the whole message, so it comes without the "Error: " prefix.
    auto fmt = [&](const char* f, ...) {
        va_list ap;
        va_start(ap, f);
        std::string r = table.format(buf, sizeof buf, f, ap);
        va_end(ap);
        return r;
    };
    EXPECT_EQ(fmt("Failed to close file %s: %s\n", "a", "b"), "E1234) Failed to close file a: b\n");
    EXPECT_EQ(fmt("Unknown contig %s\n", "chrQ"), "Error: Unknown contig chrQ\n");
    EXPECT_STREQ(table.effective(buf, sizeof buf, "Bad region %s\n"), "E0042) Bad region %s\n");
    EXPECT_STREQ(table.effective(buf, sizeof buf, "Unknown contig %s\n"), "Error: Unknown contig %s\n");

    MemFile out, err;
    // Codes sort as numbers, 42 before 1234, and overrides that no registered format uses are
    // listed as well. The uncoded texts follow in alphabetical order.
    table.print(out.get(), err.get(), 3);
    EXPECT_EQ(out.text(),
              "7\tBad regions %d\n"
              "42\tBad region %s\n"
              "99\tUnused format\n"
              "1234\tFailed to close file %s: %s\n"
              "-1\tBad regionz %s\n"
              "-1\tUnknown contig %s\n");
    // At most three nearest override formats per uncoded text, nearest first.
    const std::string e = err.text();
    // Two uncoded texts with three suggestions each make 6, although four overrides have a code.
    EXPECT_EQ(countOf(e, "???\t"), 6u);
    // "Bad regionz %s" is one edit from "Bad region %s" and two from "Bad regions %d".
    EXPECT_EQ(e.rfind("???\tBad region %s\n", 0), 0u);

    MemFile out0, err0;
    table.print(out0.get(), err0.get(), 0);
    EXPECT_EQ(err0.text(), "");
}

TEST(ErrorTest, NearestAndEditDistance)
{
    struct Case {
        const char* a;
        const char* b;
        uint64_t d;
    } cases[] = {
        {"kitten", "sitting", 3}, {"", "abc", 3}, {"abc", "", 3},
        {"abc", "abc", 0},        {"flaw", "lawn", 2}, {"Abc", "abc", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(editDistance(c.a, c.b), c.d) << c.a << " / " << c.b;

    EXPECT_EQ(overrideCode("E1234) x"), 1234);
    // The number need not come first or stand before the ")"; without digits the result is -1.
    EXPECT_EQ(overrideCode("(x) 12 y"), 12);
    EXPECT_EQ(overrideCode("none) here"), -1);

    const char* const overrides[] = {"1) aaaa", "2) aaab", "3) zzzzzzzz", nullptr};
    ErrorFormatTable table({}, overrides);
    // The codes are stripped before comparing, so "1) aaaa" is at distance 0 and "2) aaab" at
    // distance 1.
    const auto near = table.nearest("aaaa", 2);
    ASSERT_EQ(near.size(), 2u);
    EXPECT_STREQ(near[0], "aaaa");
    EXPECT_STREQ(near[1], "aaab");
    EXPECT_TRUE(table.nearest("aaaa", 0).empty());
}

TEST(ErrorTest, CStringHashAndLookup)
{
    // h = h * 131 + c, bytes as signed values.
    EXPECT_EQ(CStrHash{}("ab"), size_t(97 * 131 + 98));
    // The byte 0xff counts as -1, which wraps to the largest 64-bit value.
    EXPECT_EQ(CStrHash{}("\xff"), size_t(uint64_t(-1)));
    CStrMap<int> m;
    std::string key = "key";
    m["key"] = 5;
    // The map is keyed by a literal and searched through another pointer with the same characters,
    // so a hit shows that content is compared and not addresses.
    auto* hit = cstrSetFind(m, key.c_str());
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->second, 5);
    EXPECT_EQ(cstrSetFind(m, "KEY"), nullptr);
}
