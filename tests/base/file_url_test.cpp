// A reference path as the file URL of a VCF "##reference" line: bytes a URL
// cannot hold raw are percent-encoded, so the line keeps to itself and
// decodes back to the path.
#include <gtest/gtest.h>

#include <string>

#include "base/StringUtil.h"
#include "base/compat/StringFunctions.h"

namespace {

TEST(FileUrl, EncodesWhatAUrlCannotHoldRaw)
{
    const struct {
        std::string path, url;
    } cases[] = {
        {"/data/ref.fa", "file:///data/ref.fa"},
        {"ref.fa", "file://ref.fa"},
        {"", "file://"},
        {"/a b/r.fa", "file:///a%20b/r.fa"},
        {"/x\ty\rz\n.fa", "file:///x%09y%0Dz%0A.fa"},
        {"/p%20q", "file:///p%2520q"},
        {"/q?#[]", "file:///q%3F%23%5B%5D"},
        {"/\"<>\\^`{|}", "file:///%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"/\x01\x1f\x7f", "file:///%01%1F%7F"},
        {"/\xc3\xa9.fa", "file:///%C3%A9.fa"},
        {"/-._~!$&'()*+,;=:@/AZaz09", "file:///-._~!$&'()*+,;=:@/AZaz09"},
    };
    for (const auto& c : cases) {
        const std::string url = fileUrl(c.path);
        EXPECT_EQ(url, c.url) << quotedForMessage(c.path);
        for (const unsigned char b : url) EXPECT_TRUE(b > ' ' && b < 0x7f) << url;
        EXPECT_EQ(percentDecode(url.substr(7)), c.path) << url;
    }
}

} // namespace
