// Wire format of requests and responses, checked on in-memory streams.

#include <gtest/gtest.h>

#include "base/http/HTTPMessage.h"

namespace {

struct UrlCase {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* user;
    const char* password;
    const char* path;
    const char* query;
};

TEST(SplitUrl, FieldsOfEachForm)
{
    const UrlCase cases[] = {
        {"https://example.org:8443/a/b?x=1&y=2", "https", "example.org", "8443", "", "", "/a/b", "x=1&y=2"},
        {"https://a:b@example.org:8443/a/b?x=1", "https", "example.org", "8443", "a", "b", "/a/b", "x=1"},
        {"http://u@h/p", "http", "h", "", "u", "", "/p", ""},
        {"example.org:80/x", "", "example.org", "80", "", "", "/x", ""},
        {"http://h", "http", "h", "", "", "", "", ""},
        {"http://h/p?", "http", "h", "", "", "", "/p", ""},
        {"http://[::1]:8080/", "http", "[", ":1]:8080", "", "", "/", ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        std::string scheme = "x", host = "x", port = "x", user = "x", password = "x", path = "x", query = "x";
        splitUrl(c.url, scheme, host, port, user, password, path, query);
        EXPECT_EQ(scheme, c.scheme);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(query, c.query);
    }
}

TEST(HTTPRequest, UrlRoundTripAndSetUrl)
{
    HTTPRequest r;
    EXPECT_EQ(r.version, 11);
    EXPECT_EQ(r.direct, 0);
    EXPECT_EQ(r.close, 0);
    r.method = "HEAD";
    r.setUrl("https://a:b@h:1/p?q");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url(), "https://a:b@h:1/p?q");
    r.password.clear();
    EXPECT_EQ(r.url(), "https://a@h:1/p?q");
    EXPECT_EQ(r.hostKey(), "h:1");
    r.port.clear();
    EXPECT_EQ(r.hostKey(), "h:https");
}

std::string written(const HTTPRequest& r)
{
    BIO* mem = BIO_new(BIO_s_mem());
    HTTPConnection conn(BIO_push(BIO_new(BIO_f_buffer()), mem));
    EXPECT_TRUE(writeRequest(conn.get(), r));
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    return std::string(data, static_cast<size_t>(n));
}

TEST(WriteRequest, ExactBytes)
{
    HTTPRequest r;
    r.method = "GET";
    r.path = "/a.bam";
    r.headers["Range"] = "bytes=0-9";
    r.headers["Host"] = "h";
    r.headers["Connection"] = "keep-alive";
    EXPECT_EQ(written(r), "GET /a.bam HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\nRange: bytes=0-9\r\n\r\n");
    r.query = "x=1";
    r.method = "PUT";
    r.headers.clear();
    r.body = "data";
    EXPECT_EQ(written(r), "PUT /a.bam?x=1 HTTP/1.1\r\n\r\ndata");
}

struct ReadCase {
    const char* name;
    std::string wire;
    bool headOnly;
    bool ok;
    int status;
    const char* reason;
    const char* body;
};

bool readFrom(const std::string& wire, HTTPResponse& response, bool headOnly, HTTPReadLimits limits = {})
{
    BIO* mem = BIO_new_mem_buf(wire.data(), static_cast<int>(wire.size()));
    HTTPConnection conn(BIO_push(BIO_new(BIO_f_buffer()), mem));
    return readResponse(conn.get(), response, headOnly, limits);
}

TEST(ReadResponse, StatusLinesFramingAndFaults)
{
    const std::string longValue(5000, 'v');
    const ReadCase cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true, 200, "OK", ""},
        {"counted", "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, true, 206,
         "Partial Content", "hello"},
        {"empty reason", "HTTP/1.0 404 \r\n\r\n", false, true, 404, "", ""},
        {"no reason, no space", "HTTP/1.1 200\r\n\r\n", false, false, 0, "", ""},
        {"http/2", "HTTP/2 200 OK\r\n\r\n", false, false, 0, "", ""},
        {"not http", "SSH-2.0-x\r\n\r\n", false, false, 0, "", ""},
        {"empty input", "", false, false, 0, "", ""},
        {"header without colon", "HTTP/1.1 200 OK\r\nbad\r\n\r\n", false, false, 200, "OK", ""},
        {"fold before any header", "HTTP/1.1 200 OK\r\n\tx\r\n\r\n", false, false, 200, "OK", ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n", false,
         true, 200, "OK", "hello"},
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
         false, true, 200, "OK", "abc0123456789"},
        {"chunked cut after zero chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
         false, false, 200, "OK", "hello"},
        {"chunked without zero chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false,
         false, 200, "OK", "hello"},
        {"chunked cut inside data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello", false, false,
         200, "OK", "hello"},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false, 200,
         "OK", ""},
        {"chunk size overflow",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", false, false, 200, "OK", ""},
        {"both lengths: chunked wins",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false,
         true, 200, "OK", "ab"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false, 200, "OK", ""},
        {"length with junk", "HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n\r\nabcd", false, false, 200, "OK", ""},
        {"length beyond 63 bits", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", false, false,
         200, "OK", ""},
        {"length past the end", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, false, 200, "OK", "abc"},
        {"head-only skips the body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true, true, 200, "OK", ""},
        {"no length: no body", "HTTP/1.1 200 OK\r\n\r\nignored", false, true, 200, "OK", ""},
        {"header line over the line buffer", "HTTP/1.1 200 OK\r\nX-Long: " + longValue + "\r\nContent-Length: 2\r\n\r\nok",
         false, true, 200, "OK", "ok"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPResponse r;
        EXPECT_EQ(readFrom(c.wire, r, c.headOnly), c.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(ReadResponse, HeadersAreLowerCasedJoinedAndFolded)
{
    HTTPResponse r;
    const std::string longValue(3000, 'x');
    ASSERT_TRUE(readFrom("HTTP/1.0 200 OK\r\nX-A: a\r\nx-a:\t b\r\nX-F: one\r\n\ttwo  \r\nX-Long: " + longValue +
                             "\r\n\r\n",
                         r, false));
    EXPECT_EQ(r.version, 10);
    EXPECT_EQ(r.headers.at("x-a"), "a,b");
    EXPECT_EQ(r.headers.at("x-f"), "one\ttwo  ");
    EXPECT_EQ(r.headers.at("x-long"), longValue);
}

TEST(ReadResponse, HeadOverItsCapFails)
{
    HTTPResponse r;
    const std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(5000, 'x') + "\r\n\r\n";
    EXPECT_FALSE(readFrom(head, r, false, HTTPReadLimits{4096}));
    EXPECT_TRUE(readFrom(head, r, false, HTTPReadLimits{8192}));
}

TEST(ReadResponse, ManySmallChunksAreNotCutByTheHeadCap)
{
    std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 2000; ++i)
        wire += "1\r\nx\r\n";
    wire += "0\r\n\r\n";
    HTTPResponse r;
    EXPECT_TRUE(readFrom(wire, r, false, HTTPReadLimits{4096}));
    EXPECT_EQ(r.body, std::string(2000, 'x'));
}

TEST(DumpExchange, CredentialsAreRedacted)
{
    HTTPRequest q;
    q.method = "GET";
    q.host = "h";
    q.path = "/p";
    q.headers["Authorization"] = "Basic c2VjcmV0";
    q.headers["x-amz-security-token"] = "tok-secret";
    q.headers["X-OSS-Security-Token"] = "oss-secret";
    q.headers["Range"] = "bytes=0-1";
    HTTPResponse r;
    r.status = 403;
    r.reason = "Forbidden";
    r.headers["proxy-authorization"] = "Basic c2VjcmV0";
    r.body = "denied\n";
    testing::internal::CaptureStderr();
    dumpExchange(q, r);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "Request GET\nHOST: h\nPATH: /p\nAuthorization: <redacted>\nRange: bytes=0-1\n"
              "X-OSS-Security-Token: <redacted>\nx-amz-security-token: <redacted>\n"
              "Response 403 Forbidden\nproxy-authorization: <redacted>\n\ndenied\n");
}

} // namespace
