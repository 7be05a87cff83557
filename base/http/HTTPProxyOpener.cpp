#include "base/http/HTTPProxyOpener.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/http/HTTPClient.h"

namespace {

std::string lowerCopy(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string routeName(const char* scheme, const std::string& host, const std::string& port,
                      const std::string& user, const std::string& password)
{
    std::string out = scheme;
    if (!user.empty() || !password.empty())
        out += user + "@";
    out += host;
    if (!port.empty())
        out += ":" + port;
    return out;
}

} // namespace

int targetPortNumber(const HTTPRequest& request, HTTPResponse& response)
{
    const std::string& text = request.port.empty() ? request.scheme : request.port;
    size_t digits = 0;
    long value = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) && value <= 65535)
        value = value * 10 + (text[digits++] - '0');
    if (digits > 0 && digits == text.size() && value > 0 && value <= 65535)
        return static_cast<int>(value);
    if (digits == 0) {
        if (const servent* s = getservbyname(text.c_str(), nullptr))
            return ntohs(static_cast<uint16_t>(s->s_port));
    }
    response.fail("Failed to open connection", "Unknown port " + text + "\n");
    return 0;
}

bool parseProxyChallenges(const std::string& s, std::vector<ProxyChallenge>& out)
{
    static const char kSeparators[] = "\"(),/:;<=>?@[\\]{} \t";
    constexpr size_t kMaxToken = 1023;
    const size_t n = s.size();
    size_t i = 0;
    auto blank = [&](size_t k) { return k < n && (s[k] == ' ' || s[k] == '\t'); };
    auto skipBlanks = [&] {
        while (blank(i))
            ++i;
    };
    auto token = [&](std::string& t) {
        const size_t b = i;
        while (i < n && s[i] != '\0' && !std::strchr(kSeparators, s[i]))
            ++i;
        t = s.substr(b, i - b);
        return !t.empty() && t.size() <= kMaxToken;
    };

    skipBlanks();
    std::string scheme;
    if (!token(scheme))
        return false;
    bool params = blank(i);
    for (;;) {
        ProxyChallenge c;
        c.scheme = lowerCopy(scheme);
        bool another = false;
        if (params) {
            skipBlanks();
            while (i < n) {
                std::string name;
                if (!token(name))
                    return false;
                const size_t afterName = i;
                skipBlanks();
                if (i < n && s[i] == '=') {
                    ++i;
                    skipBlanks();
                    std::string value;
                    if (i < n && s[i] == '"') {
                        ++i;
                        while (i < n && s[i] != '"') {
                            if (s[i] == '\\' && i + 1 < n)
                                ++i;
                            value += s[i++];
                            if (value.size() > kMaxToken)
                                return false;
                        }
                        if (i == n)
                            return false;
                        ++i;
                    } else if (!token(value)) {
                        return false;
                    }
                    c.params.emplace(lowerCopy(name), value);
                    skipBlanks();
                    if (i == n)
                        break;
                    if (s[i] != ',')
                        return false;
                    ++i;
                    skipBlanks();
                    continue;
                }
                if (i == n)
                    return false;
                // A token without "=" begins the next challenge.
                scheme = name;
                params = i > afterName;
                another = true;
                break;
            }
        } else if (i < n) {
            if (s[i] != ',')
                return false;
            ++i;
            skipBlanks();
            out.push_back(std::move(c));
            if (!token(scheme))
                return false;
            params = blank(i);
            continue;
        }
        out.push_back(std::move(c));
        if (!another)
            return !out.empty();
    }
}

// ---------------------------------------------------------------- CONNECT

HTTPProxyOpener::HTTPProxyOpener(const TLSMaterial& tls, const std::string& host, const std::string& port,
                                 const std::string& user, const std::string& password,
                                 const HTTPTimeouts& timeouts)
    : HTTPOpener(tls, timeouts), host_(host), port_(port), user_(user), password_(password)
{
}

HTTPProxyOpener::~HTTPProxyOpener()
{
    delete auth_.exchange(nullptr);
}

std::string HTTPProxyOpener::name() const
{
    return routeName("http://", host_, port_, user_, password_);
}

// One CONNECT exchange with the proxy; the response holds its answer.
HTTPConnection HTTPProxyOpener::connectOnce(HTTPRequest& connect, HTTPResponse& response)
{
    HTTPConnection conn = bufferedConnection(
        connectTo(host_, port_.empty() ? std::string("http") : port_, response, timeouts()));
    if (!conn)
        return nullptr;
    if (HTTPAuth* auth = auth_.load())
        auth->sign(connect);
    errno = 0;
    if (!writeRequest(conn.get(), connect) || !readResponse(conn.get(), response, false)) {
        response.fail("Failed to open connection",
                      "No answer to CONNECT from proxy " + name() + ": " + ioFailureText(timeouts()) + "\n");
        return nullptr;
    }
    return conn;
}

HTTPConnection HTTPProxyOpener::open(const HTTPRequest& request, HTTPResponse& response)
{
    if (request.direct || bypassesProxy(request.host))
        return HTTPOpener::open(request, response);
    const int port = targetPortNumber(request, response);
    if (port == 0)
        return nullptr;
    if (HTTPConnection pooled = takeConnection(request.hostKey()))
        return pooled;

    HTTPRequest connect;
    connect.method = "CONNECT";
    connect.scheme = "http";
    connect.host = host_;
    connect.port = port_;
    connect.user = user_;
    connect.password = password_;
    connect.path = request.host + ":" + std::to_string(port);
    connect.headers["Host"] = request.host;

    HTTPConnection conn = connectOnce(connect, response);
    if (!conn)
        return nullptr;
    if (response.status == 407) {
        conn.reset();
        const auto header = response.headers.find("proxy-authenticate");
        if (header == response.headers.end())
            return nullptr;
        std::vector<ProxyChallenge> challenges;
        if (!parseProxyChallenges(header->second, challenges) || challenges.empty()) {
            response.body = "Failed to parse authentiation challenge: " + header->second + "\n";
            return nullptr;
        }
        if (auth_.load()) {
            response.body = "Proxy authentiation failed\n";
            return nullptr;
        }
        response.body.clear();
        bool installed = false;
        for (const ProxyChallenge& c : challenges) {
            if (c.scheme == "basic") {
                // Installed once and kept until the opener goes: another
                // thread may be signing with an installed one right now.
                HTTPAuth* expected = nullptr;
                auto* fresh = new BasicAuth(true);
                if (!auth_.compare_exchange_strong(expected, fresh))
                    delete fresh;
                installed = true;
                break;
            }
            response.body += "Unsupported authentication scheme: " + c.scheme;
        }
        if (!installed)
            return nullptr;
        response.headers.clear();
        response.body.clear();
        conn = connectOnce(connect, response);
        if (!conn)
            return nullptr;
    }
    if (response.status != 200) {
        if (response.body.empty())
            response.body = "Proxy " + name() + " answered CONNECT with " +
                            std::to_string(response.status) + " " + response.reason + "\n";
        return nullptr;
    }
    response.headers.clear();
    response.body.clear();
    return overTunnel(std::move(conn), request, response);
}

// ---------------------------------------------------------------- SOCKS5

SOCKS5Opener::SOCKS5Opener(const TLSMaterial& tls, const std::string& host, const std::string& port,
                           const std::string& user, const std::string& password,
                           const HTTPTimeouts& timeouts)
    : HTTPOpener(tls, timeouts), host_(host), port_(port), user_(user), password_(password)
{
}

std::string SOCKS5Opener::name() const
{
    return routeName("socks5://", host_, port_, user_, password_);
}

namespace {

const char* const kSocksReplies[] = {
    "General SOCKS server failure", "Connection not allowed by ruleset", "Network unreachable",
    "Host unreachable", "Connection refused", "TTL expired", "Command not supported",
    "Address type not supported"};

} // namespace

HTTPConnection SOCKS5Opener::open(const HTTPRequest& request, HTTPResponse& response)
{
    if (request.direct || bypassesProxy(request.host))
        return HTTPOpener::open(request, response);
    const int port = targetPortNumber(request, response);
    if (port == 0)
        return nullptr;

    std::string address;
    unsigned char ip[16];
    if (inet_pton(AF_INET, request.host.c_str(), ip) == 1) {
        address += '\x01';
        address.append(reinterpret_cast<char*>(ip), 4);
    } else if (inet_pton(AF_INET6, request.host.c_str(), ip) == 1) {
        address += '\x04';
        address.append(reinterpret_cast<char*>(ip), 16);
    } else {
        // The one-byte length fields of the protocol cannot carry more.
        if (request.host.empty() || request.host.size() > 255) {
            response.fail("Failed to open connection",
                          "Host name of " + std::to_string(request.host.size()) +
                              " bytes cannot be sent through SOCKS5 (1 to 255 bytes)\n");
            return nullptr;
        }
        address += '\x03';
        address += static_cast<char>(request.host.size());
        address += request.host;
    }
    if (user_.size() > 255 || password_.size() > 255) {
        response.fail("Failed to open connection",
                      "SOCKS5 user name and password must each be at most 255 bytes\n");
        return nullptr;
    }
    // A tunnel left in the pool by an earlier exchange is reused; otherwise
    // every request would leave one more idle socket behind.
    if (HTTPConnection pooled = takeConnection(request.hostKey()))
        return pooled;

    HTTPConnection conn = bufferedConnection(connectTo(host_, port_, response, timeouts()));
    if (!conn)
        return nullptr;
    auto fail = [&](const std::string& message) {
        response.fail("Failed to open connection", message);
        return nullptr;
    };
    auto exchange = [&](const std::string& out, unsigned char* in, int inLength) {
        errno = 0;
        if (!out.empty() && (BIO_write(conn.get(), out.data(), static_cast<int>(out.size())) !=
                                 static_cast<int>(out.size()) ||
                             BIO_flush(conn.get()) <= 0))
            return false;
        int got = 0;
        while (got < inLength) {
            const int n = BIO_read(conn.get(), in + got, inLength - got);
            if (n <= 0)
                return false;
            got += n;
        }
        return true;
    };
    auto silent = [&] {
        return fail("No answer from SOCKS5 proxy " + name() + ": " + ioFailureText(timeouts()) + "\n");
    };

    unsigned char reply[300];
    const std::string greeting = user_.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
    if (!exchange(greeting, reply, 2))
        return silent();
    if (reply[0] != 5)
        return fail("Unknown SOCKS version " + std::to_string(reply[0]) + "\n");
    if (reply[1] == 2) {
        std::string login("\x01", 1);
        login += static_cast<char>(user_.size());
        login += user_;
        login += static_cast<char>(password_.size());
        login += password_;
        if (!exchange(login, reply, 2))
            return silent();
        if (reply[0] != 1)
            return fail("Unknown basic auth version " + std::to_string(reply[0]) + "\n");
        if (reply[1] != 0)
            return fail("Basic auth failed\n");
    } else if (reply[1] != 0) {
        return fail("Auth methods not supported\n");
    }

    std::string connect("\x05\x01\x00", 3);
    connect += address;
    connect += static_cast<char>(port >> 8);
    connect += static_cast<char>(port & 0xff);
    if (!exchange(connect, reply, 4))
        return silent();
    if (reply[0] != 5)
        return fail("Unknown SOCKS version " + std::to_string(reply[0]) + "\n");
    if (reply[1] != 0)
        return fail(reply[1] <= 8 ? std::string(kSocksReplies[reply[1] - 1]) + "\n"
                                  : std::string("SOCKS protocol error\n"));
    if (reply[2] != 0)
        return fail("SOCKS protocol error\n");
    int rest = 0;
    if (reply[3] == 1) {
        rest = 6;
    } else if (reply[3] == 4) {
        rest = 18;
    } else if (reply[3] == 3) {
        if (!exchange("", reply, 1))
            return silent();
        rest = reply[0] + 2;
    }
    if (rest > 0 && !exchange("", reply, rest))
        return silent();
    return overTunnel(std::move(conn), request, response);
}
