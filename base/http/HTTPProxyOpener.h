#pragma once

// Openers that reach the server through a proxy: an HTTP proxy with CONNECT
// (one Basic answer to a 407) or a SOCKS5 proxy (no authentication, or user
// name and password). Both hand back the same kind of connection as the
// direct opener; requests flagged direct and hosts on the no-proxy list go
// straight to the server.

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/http/HTTPOpener.h"

class HTTPAuth;

class HTTPProxyOpener : public HTTPOpener {
public:
    HTTPProxyOpener(const TLSMaterial& tls, const std::string& host, const std::string& port,
                    const std::string& user, const std::string& password,
                    const HTTPTimeouts& timeouts = {});
    ~HTTPProxyOpener() override;

    HTTPConnection open(const HTTPRequest& request, HTTPResponse& response) override;
    // "http://user@host:port"; the password is left out.
    std::string name() const override;

private:
    HTTPConnection connectOnce(HTTPRequest& connect, HTTPResponse& response);

    std::string host_, port_, user_, password_;
    // Installed at the first 407 with a Basic challenge, atomically so that
    // concurrent opens never see a half-made object; never replaced.
    std::atomic<HTTPAuth*> auth_{nullptr};
};

class SOCKS5Opener : public HTTPOpener {
public:
    SOCKS5Opener(const TLSMaterial& tls, const std::string& host, const std::string& port,
                 const std::string& user, const std::string& password,
                 const HTTPTimeouts& timeouts = {});

    HTTPConnection open(const HTTPRequest& request, HTTPResponse& response) override;
    // "socks5://user@host:port"; the password is left out.
    std::string name() const override;

private:
    std::string host_, port_, user_, password_;
};

// One challenge of a Proxy-Authenticate header; scheme and parameter names
// lower-cased.
struct ProxyChallenge {
    std::string scheme;
    std::map<std::string, std::string> params;
};

// Parses a Proxy-Authenticate value; false on a syntax error or when it
// holds no challenge.
bool parseProxyChallenges(const std::string& text, std::vector<ProxyChallenge>& out);

// The request's port (or its scheme as a service name) as a number; 0 with
// the response set to "Unknown port ..." when it names nothing.
int targetPortNumber(const HTTPRequest& request, HTTPResponse& response);
