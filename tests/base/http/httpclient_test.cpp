// The client against the scripted loopback server: connection reuse,
// attempts, redirects, time-outs, and the proxy dialogues byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "base/http/HTTPClient.h"
#include "base/http/HTTPProxyOpener.h"
#include "base/http/LoopbackServer.h"

using testutil::LoopbackServer;
using testutil::Peer;

namespace {

// Sets (or with nullopt unsets) the proxy variables for one test and
// restores them afterwards.
class ProxyEnv {
public:
    explicit ProxyEnv(std::optional<std::string> httpProxy, std::optional<std::string> noProxy = std::nullopt,
                      std::optional<std::string> upperProxy = std::nullopt)
    {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        set("http_proxy", httpProxy);
        set("HTTP_PROXY", upperProxy);
        set("no_proxy", noProxy);
        set("NO_PROXY", std::nullopt);
    }
    ~ProxyEnv()
    {
        for (const auto& [name, value] : saved_)
            set(name, value);
    }

private:
    static void set(const std::string& name, const std::optional<std::string>& v)
    {
        if (v)
            setenv(name.c_str(), v->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Answers every request on the connection with the same bytes.
LoopbackServer::Handler answerAll(const std::string& reply)
{
    return [reply](Peer& p) {
        while (p.readRequest())
            p.send(reply);
    };
}

bool get(HTTPClient& client, const std::string& url, HTTPResponse& response, HTTPAuth* signer = nullptr,
         int close = 0)
{
    HTTPRequest request;
    request.setUrl(url);
    request.close = close;
    return client.perform(request, response, signer);
}

std::string freePort()
{
    LoopbackServer s([](Peer&) {});
    return std::to_string(s.port()); // closed again when s goes
}

TEST(HTTPClient, KeepAliveSharesOneConnection)
{
    ProxyEnv env(std::nullopt);
    LoopbackServer server(answerAll(kOk));
    HTTPClient client;
    client.init();
    HTTPResponse r;
    ASSERT_TRUE(get(client, server.url("/a"), r)) << r.body;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    ASSERT_TRUE(get(client, server.url("/b?x=1"), r)) << r.body;
    EXPECT_EQ(server.connections(), 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /a HTTP/1.1\r\nConnection: keep-alive\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(requests[1], "GET /b?x=1 HTTP/1.1\r\nConnection: keep-alive\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(HTTPClient, ThreadsShareOneClient)
{
    ProxyEnv env(std::nullopt);
    LoopbackServer server([](Peer& p) {
        std::string req;
        while (p.readRequest(&req)) {
            const std::string path = req.substr(4, req.find(' ', 4) - 4);
            p.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path);
        }
    });
    HTTPClient client;
    client.init();
    constexpr int kThreads = 4, kRequests = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                HTTPResponse r;
                if (get(client, server.url(path), r) && r.body == path)
                    ++good;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(good, kThreads * kRequests);
    EXPECT_LE(server.connections(), kThreads);
}

TEST(HTTPClient, ConnectionsThatEndAreNotPooled)
{
    struct Case {
        const char* name;
        std::string reply;
        int close;
    } cases[] = {
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 0},
        {"connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 0},
        {"request close flag", kOk, 1},
    };
    ProxyEnv env(std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(answerAll(c.reply));
        HTTPClient client;
        client.init();
        HTTPResponse r;
        ASSERT_TRUE(get(client, server.url(), r, nullptr, c.close));
        ASSERT_TRUE(get(client, server.url(), r, nullptr, c.close));
        EXPECT_EQ(server.connections(), 2);
        EXPECT_EQ(client.opener()->pooledCount(), 0u);
        if (c.close) {
            EXPECT_NE(server.requests()[0].find("Connection: close\r\n"), std::string::npos);
        }
    }
}

TEST(HTTPClient, StalePooledConnectionIsReplaced)
{
    ProxyEnv env(std::nullopt);
    // One answer per connection; the server hangs up only once the client
    // has pooled the connection, so a loaded machine cannot reorder the two.
    std::promise<void> pooled;
    std::shared_future<void> hangUp = pooled.get_future().share();
    LoopbackServer server([hangUp](Peer& p) {
        if (p.readRequest())
            p.send(kOk);
        hangUp.wait_for(std::chrono::seconds(10));
    });
    HTTPClient client;
    client.init();
    HTTPResponse r;
    ASSERT_TRUE(get(client, server.url(), r));
    EXPECT_EQ(client.opener()->pooledCount(), 1u);
    pooled.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(get(client, server.url(), r)) << r.body;
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(server.connections(), 2);
}

TEST(HTTPClient, RedirectsAnd429AreAttemptedFiveTimes)
{
    struct Case {
        const char* name;
        std::string reply;
        int status;
    } cases[] = {
        {"307 chain", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", 307},
        {"429", "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n", 429},
        {"308 is final", "HTTP/1.1 308 Permanent Redirect\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", 308},
    };
    ProxyEnv env(std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(answerAll(c.reply));
        HTTPClient client;
        client.init();
        HTTPResponse r;
        EXPECT_TRUE(get(client, server.url("/first"), r));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(server.requests().size(), c.status == 308 ? 1u : 5u);
    }
}

TEST(HTTPClient, RedirectToAnotherPathIsFollowed)
{
    ProxyEnv env(std::nullopt);
    LoopbackServer server([](Peer& p) {
        std::string req;
        while (p.readRequest(&req))
            p.send(req.rfind("GET /a/old", 0) == 0
                       ? "HTTP/1.1 302 Found\r\nLocation: new?v=2\r\nContent-Length: 0\r\n\r\n"
                       : kOk);
    });
    HTTPClient client;
    client.init();
    HTTPResponse r;
    ASSERT_TRUE(get(client, server.url("/a/old?v=1"), r));
    EXPECT_EQ(r.status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /a/new?v=2 HTTP/1.1");
}

TEST(HTTPClient, CredentialsStayWithTheirOrigin)
{
    ProxyEnv env(std::nullopt);
    LoopbackServer other(answerAll(kOk));
    for (const bool sameOrigin : {true, false}) {
        SCOPED_TRACE(sameOrigin ? "same origin" : "other port");
        const std::string target = sameOrigin ? "/landing" : other.url("/landing");
        LoopbackServer server([&](Peer& p) {
            std::string req;
            while (p.readRequest(&req))
                p.send(req.rfind("GET /start", 0) == 0
                           ? "HTTP/1.1 301 Moved\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n"
                           : kOk);
        });
        HTTPClient client;
        client.init();
        HTTPRequest request;
        request.setUrl("http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/start");
        request.headers["X-Amz-Security-Token"] = "token";
        BasicAuth basic;
        HTTPResponse r;
        ASSERT_TRUE(client.perform(request, r, &basic)) << r.body;
        EXPECT_EQ(r.status, 200);
        const std::string landing = sameOrigin ? server.requests().back() : other.requests().back();
        EXPECT_EQ(landing.find("Authorization: Basic dXNlcjpwdw==") != std::string::npos, sameOrigin) << landing;
        EXPECT_EQ(landing.find("X-Amz-Security-Token") != std::string::npos, sameOrigin) << landing;
        EXPECT_EQ(request.password.empty(), !sameOrigin);
    }
}

TEST(ResolveLocation, AgainstTheRequestUrl)
{
    struct Case {
        const char* location;
        const char* url; // expected request URL afterwards
    } cases[] = {
        {"http://other/x?y=1", "http://u:p@other/x?y=1"},
        {"https://other:9", "https://u:p@other:9/"},
        {"//cdn.test/p", "https://u:p@cdn.test/p"},
        {"/abs?q=2", "https://u:p@h:8443/abs?q=2"},
        {"/abs", "https://u:p@h:8443/abs"},
        {"rel", "https://u:p@h:8443/dir/rel"},
        {"../up/./x", "https://u:p@h:8443/up/x"},
        {"?only", "https://u:p@h:8443/dir/file?only"},
        {"/p#frag", "https://u:p@h:8443/p"},
        {"https://who:pw@evil.test/p", "https://u:p@evil.test/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        HTTPRequest r;
        r.setUrl("https://u:p@h:8443/dir/file?old=1");
        resolveLocation(r, c.location);
        EXPECT_EQ(r.url(), c.url);
    }
}

TEST(HTTPClient, LocalFailuresDescribeThemselves)
{
    ProxyEnv env(std::nullopt);
    HTTPClient client;
    client.init();
    HTTPResponse r;
    EXPECT_FALSE(get(client, "ftp://127.0.0.1/x", r));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Unknown scheme ftp");

    EXPECT_FALSE(get(client, "http://127.0.0.1:" + freePort() + "/", r));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Failed to open connection");
    EXPECT_EQ(r.body, "Failed to connect: Connection refused\n");

    // An unknown service name fails in the resolver without any look-up
    // leaving the machine.
    EXPECT_FALSE(get(client, "http://127.0.0.1:no-such-service/", r));
    EXPECT_EQ(r.reason, "Failed to open connection");
    EXPECT_EQ(r.body.rfind("Failed to resolve hostname 127.0.0.1: ", 0), 0u) << r.body;

    HTTPClient uninitialised;
    EXPECT_FALSE(get(uninitialised, "http://127.0.0.1:1/", r));
    EXPECT_EQ(r.body, "HTTP client used before init\n");
}

TEST(HTTPClient, SilentServerTimesOut)
{
    ProxyEnv env(std::nullopt);
    LoopbackServer server([](Peer& p) {
        p.readRequest();
        p.clientClosed(10000);
    });
    HTTPClient client;
    client.timeouts.ioMs = 300;
    client.init();
    HTTPResponse r;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(get(client, server.url(), r));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("timed out after 300 ms"), std::string::npos) << r.body;
}

TEST(HTTPClient, ConnectTimesOutOnAFullBacklog)
{
    ProxyEnv env(std::nullopt);
    // A listener that never accepts, its queue filled first: the kernel
    // drops further handshakes, so connect hangs until our time-out.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HTTPClient client;
    client.timeouts.connectMs = 300;
    client.init();
    HTTPResponse r;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(get(client, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", r));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.body, "Failed to connect: Connection timed out\n");
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

TEST(HTTPClient, ProxySettingChoosesTheOpener)
{
    struct Case {
        std::optional<std::string> lower, upper;
        const char* name;
    } cases[] = {
        {std::nullopt, std::nullopt, "DIRECT"},
        {"http://u:secret@127.0.0.1:3128/ignored", std::nullopt, "http://u@127.0.0.1:3128"},
        {"127.0.0.1:3128", std::nullopt, "http://127.0.0.1:3128"},
        {"proxy.test", std::nullopt, "http://proxy.test:http"},
        {"socks5://u:secret@127.0.0.1:1080", std::nullopt, "socks5://u@127.0.0.1:1080"},
        {"socks://127.0.0.1:1080", std::nullopt, "socks5://127.0.0.1:1080"},
        {"https://127.0.0.1:3128", std::nullopt, "DIRECT"},
        {std::nullopt, "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"socks5://127.0.0.1:1", "http://127.0.0.1:8080", "socks5://127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnv env(c.lower, std::nullopt, c.upper);
        HTTPClient client;
        client.init();
        EXPECT_EQ(client.opener()->name(), c.name);
    }
}

TEST(BasicAuth, SignsOnceAndKeepsAnExistingHeader)
{
    HTTPRequest r;
    r.user = "u";
    r.password = "p";
    BasicAuth(false).sign(r);
    EXPECT_EQ(r.headers.at("Authorization"), "Basic dTpw");
    BasicAuth(true).sign(r);
    EXPECT_EQ(r.headers.at("Proxy-Authorization"), "Basic dTpw");
    r.headers["Authorization"] = "Bearer x";
    BasicAuth(false).sign(r);
    EXPECT_EQ(r.headers.at("Authorization"), "Bearer x");
    HTTPRequest anonymous;
    BasicAuth(false).sign(anonymous);
    EXPECT_TRUE(anonymous.headers.empty());
}

TEST(MatchNoProxy, Patterns)
{
    struct Case {
        const char* host;
        std::vector<std::string> patterns;
        bool match;
    } cases[] = {
        {"a.example.org", {"*"}, true},
        {"a.example.org", {""}, true},
        {"a.example.org", {"x.test", "EXAMPLE.org"}, true},
        {"notexample.org", {"example.org"}, true}, // no label boundary
        {"example.org", {"a.example.org"}, false},
        {"/", {}, true},
        {"h", {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchNoProxy(c.host, c.patterns), c.match) << c.host;
}

TEST(ProxyChallenges, Grammar)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::string> schemes;
    } cases[] = {
        {"Basic realm=\"Tinyproxy\"", true, {"basic"}},
        {"  Basic", true, {"basic"}},
        {"Basic, NTLM", true, {"basic", "ntlm"}},
        {"Digest realm=\"a\\\"b\", qop=auth, Basic realm=x", true, {"digest", "basic"}},
        {"Basic realm=\"\"", true, {"basic"}},
        {"Basic realm=x, Negotiate", false, {}},
        {"Basic realm=\"open", false, {}},
        {"Basic realm=", false, {}},
        {"Basic realm=x junk", false, {}},
        {"", false, {}},
        {"Basic;", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<ProxyChallenge> out;
        ASSERT_EQ(parseProxyChallenges(c.text, out), c.ok);
        if (!c.ok)
            continue;
        std::vector<std::string> schemes;
        for (const ProxyChallenge& ch : out)
            schemes.push_back(ch.scheme);
        EXPECT_EQ(schemes, c.schemes);
    }
    std::vector<ProxyChallenge> out;
    ASSERT_TRUE(parseProxyChallenges("Digest Realm=\"a\\\"b\", realm=second", out));
    EXPECT_EQ(out[0].params.at("realm"), "a\"b");
}

// A proxy that asks for Basic credentials once, then tunnels to a fake
// server answering "ok" on the same connection.
LoopbackServer::Handler connectProxy(const std::string& challenge)
{
    return [challenge](Peer& p) {
        std::string req;
        if (!p.readRequest(&req))
            return;
        if (req.find("Proxy-Authorization: Basic dTpzZWNyZXQ=\r\n") == std::string::npos) {
            p.send("HTTP/1.0 407 Proxy Authentication Required\r\n" + challenge + "Content-Length: 0\r\n\r\n");
            return;
        }
        p.send("HTTP/1.0 200 Connection established\r\n\r\n");
        while (p.readRequest())
            p.send(kOk);
    };
}

TEST(HTTPProxyOpener, ConnectWithOneBasicAnswerThenReuse)
{
    LoopbackServer proxy(connectProxy("Proxy-Authenticate: Basic realm=\"test\"\r\n"));
    ProxyEnv env("http://u:secret@127.0.0.1:" + std::to_string(proxy.port()));
    HTTPClient client;
    client.init();
    HTTPResponse r;
    ASSERT_TRUE(get(client, "http://target.test:81/x", r)) << r.body;
    EXPECT_EQ(r.body, "ok");
    ASSERT_TRUE(get(client, "http://target.test:81/y", r)) << r.body;
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], "CONNECT target.test:81 HTTP/1.1\r\nHost: target.test\r\n\r\n");
    EXPECT_EQ(requests[1],
              "CONNECT target.test:81 HTTP/1.1\r\nHost: target.test\r\nProxy-Authorization: Basic dTpzZWNyZXQ=\r\n\r\n");
    EXPECT_EQ(requests[2], "GET /x HTTP/1.1\r\nConnection: keep-alive\r\nHost: target.test\r\n\r\n");
    EXPECT_EQ(proxy.connections(), 2);
}

TEST(HTTPProxyOpener, RefusedChallenges)
{
    struct Case {
        const char* name;
        std::string challenge;
        std::string user;
        int status;
        std::string body;
    } cases[] = {
        {"other scheme", "Proxy-Authenticate: Digest realm=x\r\n", "u:secret", 407,
         "Unsupported authentication scheme: digest"},
        {"no challenge", "", "u:secret", 407, ""},
        {"bad challenge", "Proxy-Authenticate: Basic realm=\"x\r\n", "u:secret", 407,
         "Failed to parse authentiation challenge: Basic realm=\"x\n"},
        {"wrong credentials", "Proxy-Authenticate: Basic realm=x\r\n", "u:wrong", 407, "Proxy authentiation failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer proxy(connectProxy(c.challenge));
        ProxyEnv env("http://" + c.user + "@127.0.0.1:" + std::to_string(proxy.port()));
        HTTPClient client;
        client.init();
        HTTPResponse r;
        // The second open finds the proxy's answer to the credentials final.
        EXPECT_FALSE(get(client, "http://target.test/x", r));
        EXPECT_FALSE(get(client, "http://target.test/x", r));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.body.find("wrong"), std::string::npos);
    }
}

TEST(HTTPProxyOpener, DirectRequestsAndNoProxyHostsBypassTheProxy)
{
    LoopbackServer server(answerAll(kOk));
    for (const bool viaFlag : {true, false}) {
        ProxyEnv env("http://127.0.0.1:" + freePort(), viaFlag ? std::nullopt : std::optional<std::string>("x.test,127.0.0.1"));
        HTTPClient client;
        client.init();
        HTTPRequest request;
        request.setUrl(server.url());
        request.direct = viaFlag;
        HTTPResponse r;
        EXPECT_TRUE(client.perform(request, r, nullptr)) << r.body;
        EXPECT_EQ(r.body, "ok");
    }
}

// A SOCKS5 proxy: reads each client message of the given length and sends
// the scripted reply; then serves HTTP on the connection.
LoopbackServer::Handler socksProxy(std::vector<std::pair<size_t, std::string>> script)
{
    return [script](Peer& p) {
        for (const auto& [length, reply] : script) {
            p.readBytes(length);
            p.send(reply);
        }
        while (p.readRequest())
            p.send(kOk);
    };
}

TEST(SOCKS5Opener, DialoguesByteForByte)
{
    using namespace std::string_literals;
    const std::string bound = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;
    struct Case {
        const char* name;
        std::string user; // "u:p" or empty
        std::string url;
        std::vector<std::string> expected; // client messages in order
        std::vector<std::string> replies;
    } cases[] = {
        {"no auth, IPv4", "", "http://10.1.2.3:80/x",
         {"\x05\x01\x00"s, "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50"s},
         {"\x05\x00"s, bound}},
        {"user and password, name", "u:p@", "http://t.test:81/x",
         {"\x05\x02\x00\x02"s, "\x01\x01u\x01p"s, "\x05\x01\x00\x03\x06t.test\x00\x51"s},
         {"\x05\x02"s, "\x01\x00"s, "\x05\x00\x00\x03\x04name\x00\x50"s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> received;
        std::mutex m;
        LoopbackServer proxy([&](Peer& p) {
            for (size_t i = 0; i < c.expected.size(); ++i) {
                const std::string got = p.readBytes(c.expected[i].size());
                {
                    std::lock_guard<std::mutex> lock(m);
                    received.push_back(got);
                }
                p.send(c.replies[i]);
            }
            while (p.readRequest())
                p.send(kOk);
        });
        ProxyEnv env("socks5://" + c.user + "127.0.0.1:" + std::to_string(proxy.port()));
        HTTPClient client;
        client.init();
        HTTPResponse r;
        ASSERT_TRUE(get(client, c.url, r)) << r.body;
        EXPECT_EQ(r.body, "ok");
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(received, c.expected);
    }
}

TEST(SOCKS5Opener, FailuresNameTheReason)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, std::string>> script;
        const char* body;
    } cases[] = {
        {"refused", {{4, "\x05\x02"s}, {5, "\x01\x00"s}, {10, "\x05\x05\x00\x01"s}}, "Connection refused\n"},
        {"code 9", {{4, "\x05\x02"s}, {5, "\x01\x00"s}, {10, "\x05\x09\x00\x01"s}}, "SOCKS protocol error\n"},
        {"bad credentials", {{4, "\x05\x02"s}, {5, "\x01\x01"s}}, "Basic auth failed\n"},
        {"no acceptable method", {{4, "\x05\xff"s}}, "Auth methods not supported\n"},
        {"version 4", {{4, "\x04\x00"s}}, "Unknown SOCKS version 4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer proxy(socksProxy(c.script));
        ProxyEnv env("socks5://u:p@127.0.0.1:" + std::to_string(proxy.port()));
        HTTPClient client;
        client.init();
        HTTPResponse r;
        EXPECT_FALSE(get(client, "http://1.2.3.4/x", r));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.reason, "Failed to open connection");
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(SOCKS5Opener, OverlongFieldsAreRefusedBeforeConnecting)
{
    const std::string longText(256, 'a');
    struct Case {
        std::string credentials;
        std::string host;
    } cases[] = {
        {longText + ":p@", "h.test"},
        {"u:" + longText + "@", "h.test"},
        {"u:p@", longText},
    };
    LoopbackServer proxy(socksProxy({}));
    for (const Case& c : cases) {
        ProxyEnv env("socks5://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.port()));
        HTTPClient client;
        client.init();
        HTTPResponse r;
        EXPECT_FALSE(get(client, "http://" + c.host + "/x", r));
        EXPECT_EQ(r.status, 400);
        EXPECT_FALSE(r.body.empty());
        EXPECT_EQ(r.body.find(longText), std::string::npos);
    }
    EXPECT_EQ(proxy.connections(), 0);
}

} // namespace
