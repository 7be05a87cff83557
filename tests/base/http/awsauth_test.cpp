// Signature version 4 against the published examples (fixed clock, at the
// canonical-request level), the header rules of signed object requests,
// and the signer's handling of region hints.

#include <gtest/gtest.h>

#include <regex>

#include "base/Digest.h"
#include "base/http/AWSAuth.h"

namespace {

// This is passed as the payload hash of the requests below and is also expected in
// X-Amz-Content-SHA256 once a request without a body has been signed.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(AwsSignature, PublishedExamples)
{
    // The signing-key example of the signature documentation.
    EXPECT_EQ(hexEncode(awsSigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");

    struct {
        const char* name;
        std::string path;
        // The names are already in lower case and the map keeps them sorted, which is the order in
        // which signedHeaders joins them with ';'.
        std::map<std::string, std::string> headers;
        std::string amzDate;
        std::string service;
        std::string secret;
        std::string signedHeaders;
        std::string signature;
    } cases[] = {
        {"test suite get-vanilla", "/",
         {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}},
         "20150830T123600Z", "service", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "host;x-amz-date",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"object store GET Object", "/test.txt",
         {{"host", "examplebucket.s3.amazonaws.com"},
          {"range", "bytes=0-9"},
          {"x-amz-content-sha256", kEmptyHash},
          {"x-amz-date", "20130524T000000Z"}},
         "20130524T000000Z", "s3", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
         "host;range;x-amz-content-sha256;x-amz-date",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    };
    for (const auto& c : cases) {
        // The examples go straight to awsSignature because one of them signs the range header,
        // which signAwsV4 leaves out of the signature. The date is an argument, so the result does
        // not depend on the clock.
        const AwsSignature s =
            awsSignature("GET", c.path, "", c.headers, kEmptyHash, c.amzDate, "us-east-1", c.service, c.secret);
        EXPECT_EQ(s.signedHeaders, c.signedHeaders) << c.name;
        // A mismatch prints both intermediate texts, so one can see whether the canonical request
        // or a later step differs.
        EXPECT_EQ(s.signature, c.signature) << c.name << "\n" << s.canonicalRequest << "\n" << s.stringToSign;
    }
}

HTTPRequest objectRequest(const std::string& host)
{
    HTTPRequest r;
    // The method is in lower case on purpose: signing has to turn it into "HEAD".
    r.method = "head";
    r.scheme = "https";
    r.host = host;
    r.path = "/dir/key.bam";
    return r;
}

// The empty third field is the session token, so requests signed with these keys carry no
// X-Amz-Security-Token.
const AwsKeys kKeys{"AKIDEXAMPLE", "secret", "", "us-east-1"};
constexpr std::time_t kNow = 1440938160; // 2015-08-30T12:36:00Z

TEST(SignAwsV4, HeadersOfASignedRequest)
{
    HTTPRequest r = objectRequest("bucket");
    r.headers["Range"] = "bytes=0-9";
    r.headers["X-Amz-Meta-Note"] = "  two  words\t";
    signAwsV4(r, "s3", "us-east-1", kKeys, kNow, ".amazonaws.com");
    EXPECT_EQ(r.method, "HEAD");
    // A bare bucket name is completed to bucket, service, region and suffix, joined by dots.
    EXPECT_EQ(r.host, "bucket.s3.us-east-1.amazonaws.com");
    EXPECT_EQ(r.headers["Host"], r.host);
    EXPECT_EQ(r.headers["X-Amz-Date"], "20150830T123600Z");
    EXPECT_EQ(r.headers["X-Amz-Content-SHA256"], kEmptyHash);
    EXPECT_EQ(r.headers.count("X-Amz-Security-Token"), 0u);
    // Sent unchanged, signed trimmed; Range is sent but not signed.
    EXPECT_EQ(r.headers["X-Amz-Meta-Note"], "  two  words\t");
    const auto canonical = awsCanonicalHeaders(r.headers);
    EXPECT_EQ(canonical.at("x-amz-meta-note"), "two  words");
    EXPECT_EQ(canonical.count("range"), 0u);
    // Only the shape of the signature is checked here, as 64 hex digits; exact values are compared
    // in PublishedExamples. The same kNow appears as a full time in X-Amz-Date and as the bare day
    // 20150830 in the scope.
    const std::regex auth("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/aws4_request, "
                          "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-meta-note, "
                          "Signature=[0-9a-f]{64}");
    EXPECT_TRUE(std::regex_match(r.headers["Authorization"], auth)) << r.headers["Authorization"];

    // A host that is already final stays; Content-Type is signed.
    HTTPRequest final = objectRequest("bucket.s3.eu-west-1.amazonaws.com");
    final.headers["Content-Type"] = "text/plain";
    signAwsV4(final, "s3", "us-east-1", kKeys, kNow, ".amazonaws.com");
    // The region argument is us-east-1, yet the eu-west-1 in the finished host is not rewritten.
    EXPECT_EQ(final.host, "bucket.s3.eu-west-1.amazonaws.com");
    EXPECT_NE(final.headers["Authorization"].find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date,"),
              std::string::npos);
}

TEST(SignAwsV4, TokenFollowsTheCurrentKeys)
{
    HTTPRequest r = objectRequest("bucket");
    AwsKeys withToken = kKeys;
    withToken.sessionToken = "token-1";
    signAwsV4(r, "s3", "us-east-1", withToken, kNow, ".amazonaws.com");
    EXPECT_EQ(r.headers["X-Amz-Security-Token"], "token-1");
    EXPECT_NE(r.headers["Authorization"].find(";x-amz-security-token,"), std::string::npos);
    // The same request is signed again with keys that have no token. The old token header must be
    // removed and not just left alone, or the request would pair one set of keys with the token of
    // another.
    signAwsV4(r, "s3", "us-east-1", kKeys, kNow, ".amazonaws.com");
    EXPECT_EQ(r.headers.count("X-Amz-Security-Token"), 0u);
    EXPECT_EQ(r.headers["Authorization"].find("x-amz-security-token"), std::string::npos);
}

TEST(AwsKeyPath, EncodedForTheRequestLineRefusedWithControlBytes)
{
    // Slashes, letters, digits and "-_.~" pass unchanged. Other bytes become a percent sign and
    // two upper-case hex digits, one byte at a time, so a two-byte character gives two escapes.
    // The key with a zero byte needs its explicit length of 6, or the string would end at the
    // zero.
    struct {
        std::string key;
        const char* encoded; // null: refused
    } cases[] = {
        {"/dir/key.bam", "/dir/key.bam"},
        {"/a b+c=d&e", "/a%20b%2Bc%3Dd%26e"},
        {"/x~y_z-1.2/%", "/x~y_z-1.2/%25"},
        {"/caf\xc3\xa9?q#f", "/caf%C3%A9%3Fq%23f"},
        {"/a\r\nHost: evil", nullptr},
        {std::string("/nul\0x", 6), nullptr},
        {"/del\x7f", nullptr},
    };
    for (const auto& c : cases) {
        // The preset text shows that a refused key leaves the output as it was.
        std::string out = "untouched";
        EXPECT_EQ(awsEncodeKeyPath(c.key, out), c.encoded != nullptr) << c.key;
        EXPECT_EQ(out, c.encoded ? c.encoded : "untouched") << c.key;
    }
}

class FixedKeys : public AwsKeySource {
public:
    AwsKeys current() override { return kKeys; }
};

TEST(AWSAuth, RegionHintsOfRedirects)
{
    struct {
        const char* name;
        std::map<std::string, std::string> headers;
        std::string body;
        std::string host;   // after the next signature
        std::string region; // the signer's
    } cases[] = {
        {"region header", {{"x-amz-bucket-region", "eu-west-1"}}, "", "bucket.s3.eu-west-1.amazonaws.com", "eu-west-1"},
        {"endpoint in the body", {},
         "<Error><Code>PermanentRedirect</Code><Endpoint>bucket.s3.ap-south-1.amazonaws.com</Endpoint></Error>",
         "bucket.s3.ap-south-1.amazonaws.com", ""},
        {"header bytes in the region", {{"x-amz-bucket-region", "eu\r\nX-Evil: 1"}}, "",
         "bucket.s3.us-east-1.amazonaws.com", ""},
        {"header bytes in the endpoint", {}, "<Endpoint>a.amazonaws.com\r\nX-Evil: 1</Endpoint>",
         "bucket.s3.us-east-1.amazonaws.com", ""},
    };
    // The signer gets only a pointer to the key source and asks it at each signature, so keys is
    // declared outside the loop and outlives every signer.
    FixedKeys keys;
    for (const auto& c : cases) {
        AWSAuth auth(&keys);
        HTTPRequest r = objectRequest("bucket");
        auth.sign(r);
        ASSERT_EQ(r.host, "bucket.s3.us-east-1.amazonaws.com");
        HTTPResponse response;
        response.status = 301;
        response.headers = c.headers;
        response.body = c.body;
        // The redirect only records the hint; the host changes at the next sign.
        auth.redirect(r, response);
        auth.sign(r);
        // A hint with CR or LF in it is not taken, so the host stays at us-east-1 and no extra
        // header line can come from it.
        EXPECT_EQ(r.host, c.host) << c.name;
        EXPECT_EQ(auth.region(), c.region) << c.name;
        // An endpoint from the body changes the host but not the region. In that case region()
        // stays empty and the scope uses us-east-1 from the keys, while the host names ap-south-1.
        const std::string scope = "/" + (c.region.empty() ? std::string("us-east-1") : c.region) + "/s3/aws4_request";
        EXPECT_NE(r.headers["Authorization"].find(scope), std::string::npos) << c.name;
    }
}

} // namespace
