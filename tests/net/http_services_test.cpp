// The HTTP client against real servers on loopback: nginx (http, https, a
// certificate for another name), tinyproxy, microsocks and a listener that
// never answers, started by tests/net/services.sh (the ctest fixture).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "TestUtil.h"
#include "base/http/HTTPClient.h"
#include "net/NetServices.h"

namespace {

// Sends requests through HTTPClient directly, through an HTTP proxy and through SOCKS proxies, and
// compares the answers with the served file and with curl. The NetServices fixture supplies the
// addresses, and saveAndSet() switches the route through http_proxy before a client is created,
// for http and https URLs alike. Connection reuse is judged from the server's own log, and
// redirects from the response and the request left behind. Failures are provoked in a separate
// bench_http process, whose error text must name the cause without showing a password.
struct Route {
    const char* name;
    const char* proxyVar; // null: direct
};
const Route kRoutes[] = {
    {"direct", nullptr},
    {"tinyproxy", "NET_HTTP_PROXY"},
    {"microsocks with credentials", "NET_SOCKS5_PROXY"},
    {"microsocks without", "NET_SOCKS5_NOAUTH_PROXY"},
};

TEST_F(NetServices, BodiesAndRangesOverEveryRoute)
{
    const std::string served = testutil::readFile(net("NET_WWW") + "/random.bin");
    // Guards the later substr(1000, 99000), which needs at least 100000 bytes to be complete.
    ASSERT_EQ(served.size(), 300000u);
    const std::string ca = testutil::shq(net("NET_CA_FILE"));
    for (const char* base : {"NET_HTTP_URL", "NET_HTTPS_URL"}) {
        const std::string url = net(base) + "/random.bin";
        const std::string curlFull = testutil::run("curl -sS --cacert " + ca + " " + testutil::shq(url));
        const std::string curlRange = testutil::run("curl -sS --cacert " + ca + " -r 1000-99999 " + testutil::shq(url));
        // Checks curl against the file first, so a broken server is not taken for a fault of the
        // client.
        ASSERT_EQ(curlFull, served);
        for (const Route& route : kRoutes) {
            SCOPED_TRACE(std::string(route.name) + " " + url);
            // The temporary string from net() lives until this statement ends, and setenv copies
            // it, so the pointer is not used after that. The client is created afterwards, so no
            // connection of the previous route is carried over.
            saveAndSet("http_proxy", route.proxyVar ? net(route.proxyVar).c_str() : nullptr);
            HTTPClient client;
            client.init();
            HTTPRequest request;
            request.setUrl(url);
            HTTPResponse r;
            ASSERT_TRUE(client.perform(request, r, nullptr)) << r.reason << ": " << r.body;
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.body == curlFull);
            request.setUrl(url);
            // Both ends of a byte range are included: 99999 - 1000 + 1 = 99000 bytes, the length
            // compared below.
            request.headers["Range"] = "bytes=1000-99999";
            ASSERT_TRUE(client.perform(request, r, nullptr)) << r.reason << ": " << r.body;
            EXPECT_EQ(r.status, 206);
            EXPECT_TRUE(r.body == curlRange);
            EXPECT_TRUE(r.body == served.substr(1000, 99000));
        }
    }
}

// Connection numbers nginx logged for requests carrying the token.
std::vector<std::string> loggedConnections(const std::string& token)
{
    std::vector<std::string> out;
    std::ifstream log(net("NET_NGINX_LOG"));
    std::string line;
    // The text before the first space of a matching line is taken as the connection number. A
    // missing log simply gives an empty list, which lets the caller poll.
    while (std::getline(log, line))
        if (line.find(token) != std::string::npos)
            out.push_back(line.substr(0, line.find(' ')));
    return out;
}

TEST_F(NetServices, SequentialRequestsShareOneConnection)
{
    // The cast gives the null pointer the same type as the names, which the braced list needs to
    // deduce its element type.
    for (const char* proxy : {static_cast<const char*>(nullptr), "NET_HTTP_PROXY", "NET_SOCKS5_PROXY"}) {
        for (const char* base : {"NET_HTTP_URL", "NET_HTTPS_URL"}) {
            saveAndSet("http_proxy", proxy ? net(proxy).c_str() : nullptr);
            // Process id, server and proxy together make the token differ for each combination, so
            // lines logged for another one are not counted.
            const std::string token = "tok" + std::to_string(::getpid()) + base + (proxy ? proxy : "DIRECT");
            SCOPED_TRACE(token);
            HTTPClient client;
            client.init();
            // Request and response are new in each pass and only the client stays, so a shared
            // connection has to come from the client.
            for (int i = 0; i < 3; ++i) {
                HTTPRequest request;
                request.setUrl(net(base) + "/hello.txt?" + token);
                HTTPResponse r;
                ASSERT_TRUE(client.perform(request, r, nullptr)) << r.body;
                EXPECT_EQ(r.body, "hello over the wire\n");
            }
            // nginx writes a request's log line after its answer.
            auto connections = loggedConnections(token);
            // Waits at most 100 times 20 ms, about two seconds, and stops as soon as three lines
            // are there.
            for (int wait = 0; wait < 100 && connections.size() < 3; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                connections = loggedConnections(token);
            }
            // One line for each request; this also protects the indexing below.
            ASSERT_EQ(connections.size(), 3u);
            EXPECT_EQ(connections[0], connections[1]);
            EXPECT_EQ(connections[1], connections[2]);
        }
    }
}

TEST_F(NetServices, RedirectsOnTheRealServer)
{
    HTTPClient client;
    client.init();
    HTTPRequest request;
    request.setUrl(net("NET_HTTPS_URL") + "/moved");
    HTTPResponse r;
    ASSERT_TRUE(client.perform(request, r, nullptr)) << r.body;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello over the wire\n");

    // The step down from https to http is refused by the client itself: perform() returns false,
    // and the response carries status 400 with the reason as its body. The request still has its
    // https scheme afterwards, so it was not rewritten to the refused target.
    request.setUrl(net("NET_HTTPS_URL") + "/to-http");
    EXPECT_FALSE(client.perform(request, r, nullptr));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Refusing to follow a redirect from https to http\n");
    EXPECT_EQ(request.scheme, "https");
}

#ifdef PEL_BENCH_HTTP
// bench_http run with the given proxy and CA file: exit status and all it
// printed.
std::string benchHttp(const std::string& env, const std::string& args, int* status)
{
    // The order of the redirections matters: stderr is joined to the captured output first, and
    // only then is stdout dropped, so the result holds the error text alone. The env -u options
    // come before the given settings, so an empty env means a direct connection.
    return testutil::run("env -u http_proxy -u HTTP_PROXY -u no_proxy -u NO_PROXY " + env + " " PEL_BENCH_HTTP " " +
                             args + " 2>&1 >/dev/null",
                         status);
}

TEST_F(NetServices, FailuresAreClearAndKeepSecrets)
{
    const std::string ca = "SSL_CERT_FILE=" + testutil::shq(net("NET_CA_FILE"));
    const std::string proxy = net("NET_HTTP_PROXY");
    const std::string socks = net("NET_SOCKS5_PROXY");
    // Replaces what stands between the last colon before the @ and the @ itself. The colon of the
    // scheme cannot match, because slashes are excluded.
    const std::string badProxy = std::regex_replace(proxy, std::regex(":[^:@/]+@"), ":wrong-pass@");
    const std::string badSocks = std::regex_replace(socks, std::regex(":[^:@/]+@"), ":wrong-pass@");
    const std::string hello = testutil::shq(net("NET_HTTP_URL") + "/hello.txt");
    struct Case {
        const char* name;
        std::string env;
        std::string args;
        // Searched for as a part of the output, so "with 40" accepts any status from 400 to 409.
        const char* message;
    } cases[] = {
        {"wrong host name", ca, "get " + net("NET_HTTPS_WRONG_NAME_URL") + "/hello.txt",
         "certificate verify failed: hostname mismatch"},
        {"untrusted CA", "SSL_CERT_FILE=/dev/null", "get " + net("NET_HTTPS_URL") + "/hello.txt",
         "certificate verify failed: unable to get local issuer certificate"},
        {"wrong proxy password", "http_proxy=" + testutil::shq(badProxy), "get " + hello, "answered CONNECT with 40"},
        {"wrong SOCKS password", "http_proxy=" + testutil::shq(badSocks), "get " + hello, "Basic auth failed"},
        {"closed port", "", "get http://127.0.0.1:1/x", "Failed to connect: Connection refused"},
        {"silent server", "", "get " + net("NET_SILENT_URL") + "/x --timeout 1", "timed out after 1000 ms"},
    };
    const std::string proxyPassword = proxy.substr(proxy.find(':', 7) + 1, proxy.find('@') - proxy.find(':', 7) - 1);
    const std::string socksPassword = socks.substr(socks.find(':', 9) + 1, socks.find('@') - socks.find(':', 9) - 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::string out = benchHttp(c.env, c.args, &status);
        // Bounds the silent server above all: its one-second timeout has to end the whole process,
        // not just one attempt.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_NE(status, 0);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // All three passwords are looked for in each case, whichever of them the case uses.
        for (const std::string& secret : {proxyPassword, socksPassword, std::string("wrong-pass")})
            EXPECT_EQ(out.find(secret), std::string::npos) << out;
    }
    // And the successful runs print no secret either.
    int status = 0;
    const std::string out = benchHttp("http_proxy=" + testutil::shq(proxy), "get " + hello, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find(proxyPassword), std::string::npos) << out;
}
#endif

} // namespace
