// The OSS signature against openssl's HMAC-SHA1, its header rules, and the
// connect-to rules that send store names to a test server.

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "base/compat/StringFunctions.h"
#include "base/http/AWSAuth.h"
#include "base/http/AliyunAuth.h"
#include "base/http/HTTPOpener.h"

namespace {

constexpr std::time_t kNow = 1440938160; // 2015-08-30T12:36:00Z
const AliyunKeys kKeys{"LTAIEXAMPLE", "oss-secret", "", "cn-hangzhou"};

HTTPRequest objectRequest(const std::string& method, const std::string& host, const std::string& path)
{
    HTTPRequest r;
    r.method = method;
    r.scheme = "https";
    r.host = host;
    r.path = path;
    return r;
}

std::string opensslSignature(const std::string& key, const std::string& text)
{
    testutil::TempDir dir("pel_oss");
    testutil::writeFile(dir.file("sts"), text);
    return testutil::run("openssl dgst -sha1 -hmac " + testutil::shq(key) + " -binary " +
                         testutil::shq(dir.file("sts")) + " | base64 | tr -d '\\n'");
}

TEST(SignOss, StringToSignAndSignature)
{
    struct {
        const char* name;
        HTTPRequest request;
        AliyunKeys keys;
        std::string stringToSign;
        std::string host;
    } cases[] = {
        {"HEAD with long-term keys", objectRequest("head", "bucket", "/dir/key.bam"), kKeys,
         "HEAD\n\n\nSun, 30 Aug 2015 12:36:00 GMT\n/bucket/dir/key.bam", "bucket.oss-cn-hangzhou.aliyuncs.com"},
        {"token line before the resource", objectRequest("GET", "bucket", "/k"),
         {"STS.ID", "s", "tok", "cn-hangzhou"},
         "GET\n\n\nSun, 30 Aug 2015 12:36:00 GMT\nx-oss-security-token:tok\n/bucket/k",
         "bucket.oss-cn-hangzhou.aliyuncs.com"},
        {"final host: bucket is its first label", objectRequest("GET", "b2.oss-cn-beijing.aliyuncs.com", ""), kKeys,
         "GET\n\n\nSun, 30 Aug 2015 12:36:00 GMT\n/b2/", "b2.oss-cn-beijing.aliyuncs.com"},
        {"key signed decoded, sent encoded", objectRequest("GET", "bucket", "/a%20b%2Bc"), kKeys,
         "GET\n\n\nSun, 30 Aug 2015 12:36:00 GMT\n/bucket/a b+c", "bucket.oss-cn-hangzhou.aliyuncs.com"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sts = signOss(c.request, "oss", c.keys.region, c.keys, kNow, ".aliyuncs.com");
        EXPECT_EQ(sts, c.stringToSign);
        EXPECT_EQ(c.request.host, c.host);
        EXPECT_EQ(c.request.headers["Host"], c.host);
        EXPECT_EQ(c.request.headers["Date"], "Sun, 30 Aug 2015 12:36:00 GMT");
        EXPECT_EQ(c.request.headers["Authorization"],
                  "OSS " + c.keys.accessKeyId + ":" + opensslSignature(c.keys.accessKeySecret, sts));
    }
}

TEST(SignOss, BodyQueryAndTokenRules)
{
    HTTPRequest r = objectRequest("put", "bucket", "/k");
    r.body = "abc";
    r.query = "a=1&b=2&a=3";
    r.headers["X-Oss-Meta-Z"] = "z";
    r.headers["x-oss-meta-a"] = "a";
    const std::string sts = signOss(r, "oss", "cn-hangzhou", {"ID", "s", "tok", "cn-hangzhou"}, kNow, ".aliyuncs.com");
    EXPECT_EQ(r.headers["Content-MD5"], "kAFQmDzST7DWlj99KOF/cg==");
    ASSERT_EQ(r.headers.count("Content-Type"), 1u);
    EXPECT_EQ(r.headers["Content-Type"], "");
    // Headers in the order of their lower-case names, as the store sorts them.
    EXPECT_EQ(sts, "PUT\nkAFQmDzST7DWlj99KOF/cg==\n\nSun, 30 Aug 2015 12:36:00 GMT\n"
                   "x-oss-meta-a:a\nx-oss-meta-z:z\nx-oss-security-token:tok\n/bucket/k?a=1&b=2");
    // Keys without a token and a request without a body drop those headers.
    r.body.clear();
    signOss(r, "oss", "cn-hangzhou", kKeys, kNow, ".aliyuncs.com");
    for (const char* gone : {"X-OSS-Security-Token", "Content-MD5", "Content-Type"})
        EXPECT_EQ(r.headers.count(gone), 0u) << gone;
}

// A redirect elsewhere never carries a signature outside the store's domain.
TEST(ObjectSigners, RedirectsStayInTheStoresDomain)
{
    class Keys : public AwsKeySource {
    public:
        AwsKeys current() override { return {"AKID", "secret", "token", "us-east-1"}; }
    } keys;
    AWSAuth aws(&keys);
    HTTPRequest r = objectRequest("GET", "bucket", "/k");
    aws.sign(r);
    HTTPResponse moved;
    moved.status = 302;
    moved.headers["location"] = "https://elsewhere.example/k";
    aws.redirect(r, moved);
    aws.sign(r);
    EXPECT_TRUE(endsWith(r.host, awsEndpointSuffix())) << r.host;
}

TEST(ConnectRules, MatchAndReplace)
{
    const auto rules = parseConnectRules(".aws.test:443:127.0.0.1:8443,exact.test::10.0.0.1:,bad,:1:2:3");
    ASSERT_EQ(rules.size(), 2u);
    struct {
        const char* host;
        const char* service;
        const char* toHost;
        const char* toService;
    } cases[] = {
        {"b.s3.us-east-1.aws.test", "https", "127.0.0.1", "8443"},
        {"b.s3.us-east-1.AWS.test", "443", "127.0.0.1", "8443"},
        {"b.s3.us-east-1.aws.test", "80", "b.s3.us-east-1.aws.test", "80"},
        {"aws.test", "https", "aws.test", "https"}, // the suffix alone is no host under it
        {"exact.test", "8080", "10.0.0.1", "8080"},
        {"sub.exact.test", "http", "sub.exact.test", "http"},
    };
    for (const auto& c : cases) {
        std::string host = c.host, service = c.service;
        applyConnectRules(rules, host, service);
        EXPECT_EQ(host, c.toHost) << c.host << ":" << c.service;
        EXPECT_EQ(service, c.toService) << c.host << ":" << c.service;
    }
}

} // namespace
