#pragma once

// The HTTP client that remote files and credential look-ups call: it owns
// the opener chosen from http_proxy / HTTP_PROXY (direct, HTTP CONNECT
// proxy or SOCKS5) and runs up to five attempts per request, in which a
// signer signs, redirects are followed and 429 answers are waited out.
// Nothing here throws. Safe for concurrent use: each caller brings its own
// request and response.

#include <memory>
#include <string>
#include <vector>

#include "base/http/HTTPMessage.h"
#include "base/http/HTTPOpener.h"

// Request signers. The base signs nothing and follows "location".
class HTTPAuth {
public:
    virtual ~HTTPAuth() = default;
    // May add or change headers and fields; called before every attempt,
    // possibly from several threads at once.
    virtual void sign(HTTPRequest& request);
    // Points the request at the response's "location", resolved against
    // the request's URL; the location's path and query replace the old ones.
    virtual void redirect(HTTPRequest& request, const HTTPResponse& response);
};

// "Basic" credentials from the request's user and password, as
// "Proxy-Authorization" for proxies, else "Authorization". A header already
// present is kept; without user and password nothing is added.
class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy = false) : proxy_(proxy) {}
    void sign(HTTPRequest& request) override;

private:
    bool proxy_;
};

// Resolves a Location value against the request's URL (scheme, host, port,
// path, query; a fragment is dropped; user information in the location is
// ignored).
void resolveLocation(HTTPRequest& request, const std::string& location);

class HTTPClient {
public:
    HTTPClient() = default;
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    TLSMaterial tls;
    HTTPTimeouts timeouts;

    // Reads the proxy setting and creates the opener.
    void init();

    // The full exchange with its attempts. true: a response was received,
    // whatever its status; false: none could be had, and status 400, the
    // reason and the body say why. signer may be null.
    bool perform(HTTPRequest& request, HTTPResponse& response, HTTPAuth* signer);
    // One exchange over a pooled or new connection.
    bool sendOnce(HTTPRequest& request, HTTPResponse& response);

    HTTPOpener* opener() const { return opener_.get(); }

private:
    std::unique_ptr<HTTPOpener> opener_;
};
