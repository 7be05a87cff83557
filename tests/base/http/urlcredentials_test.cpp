// URL passwords swapped for "***" in texts (arguments, list lines) and found
// again by the requests that are made from the hidden form.

#include <gtest/gtest.h>

#include <string>

#include "base/http/HTTPMessage.h"
#include "base/http/UrlCredentials.h"

namespace {

TEST(UrlCredentials, PasswordsAreHiddenWherever)
{
    struct {
        const char* text;
        const char* hidden;
    } cases[] = {
        {"https://ann:s3cret@h.example/x.bam", "https://ann:***@h.example/x.bam"},
        {"http://ann:s3cret@h.example:8080/x.bam", "http://ann:***@h.example:8080/x.bam"},
        {"HTTPS://ann:s3cret@h.example", "HTTPS://ann:***@h.example"},
        {"--dbsnp=https://ann:pw@h.example/db.vcf.gz", "--dbsnp=https://ann:***@h.example/db.vcf.gz"},
        {"ReadNameFilter,read_name_file=https://a:p1@h1/n.txt|https://b:p2@h2/m.txt",
         "ReadNameFilter,read_name_file=https://a:***@h1/n.txt|https://b:***@h2/m.txt"},
        {"https://a:p@h1,https://b:q@h2", "https://a:***@h1,https://b:***@h2"},
        {"https://ann@h.example/x.bam", "https://ann@h.example/x.bam"},   // a user alone is no secret
        {"https://ann:***@h.example/x.bam", "https://ann:***@h.example/x.bam"},
        {"https://h.example/a@b/x.bam", "https://h.example/a@b/x.bam"},   // "@" in the path
        {"s3://bucket/key:x@y", "s3://bucket/key:x@y"},
        {"ftp://ann:pw@h.example/x", "ftp://ann:pw@h.example/x"},
        {"plain text: no URL@all", "plain text: no URL@all"},
        {"https://ann:p:w@h.example/x", "https://ann:***@h.example/x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hideUrlPasswords(c.text), c.hidden) << c.text;
}

TEST(UrlCredentials, RequestsFromTheHiddenFormGetThePasswordBack)
{
    (void)hideUrlPasswords("https://carl:first-pw@store.example:8443/a.bam https://dora:second-pw@store.example/b");
    struct {
        const char* url;
        const char* password;
    } cases[] = {
        {"https://carl:***@store.example:8443/a.bam.bai", "first-pw"}, // any path on that origin
        {"https://dora:***@store.example/c.fa", "second-pw"},
        {"https://carl:***@store.example/a.bam", "***"},       // another port
        {"http://carl:***@store.example:8443/a.bam", "***"},   // another scheme
        {"https://erin:***@store.example:8443/a.bam", "***"},  // another user
        {"https://carl:given@store.example:8443/a.bam", "given"},
    };
    for (const auto& c : cases) {
        HTTPRequest request;
        request.setUrl(c.url);
        restoreUrlPassword(request);
        EXPECT_EQ(request.password, c.password) << c.url;
        EXPECT_EQ(request.shownUrl().find("-pw"), std::string::npos) << c.url;
    }
}

} // namespace
