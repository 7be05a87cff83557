#pragma once

// The HTTP client that remote files and credential look-ups call: it owns
// the opener chosen from http_proxy / HTTP_PROXY (direct, HTTP CONNECT
// proxy or SOCKS5) and runs up to five attempts per request, in which a
// signer signs, redirects are followed and 429 answers are waited out.
// Nothing here throws. Safe for concurrent use: each caller brings its own
// request and response.

#include <memory>
#include <mutex>
#include <map>
#include <set>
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

    static constexpr int kDefaultAttempts = 3;

    TLSMaterial tls;
    HTTPTimeouts timeouts;
    // How often a remote file tries one HEAD or ranged GET.
    int attempts = kDefaultAttempts;
    // Basic credentials from a URL may go over plain http (they are sent
    // readable by anyone on the way); off, such URLs are refused.
    bool allowPlainCredentials = false;

    // Takes the settings of the environment: PELORATH_HTTP_CONNECT_TIMEOUT
    // and PELORATH_HTTP_TIMEOUT (seconds, fractions allowed; the second
    // bounds each socket operation and each whole exchange),
    // PELORATH_HTTP_ATTEMPTS and PELORATH_HTTP_PLAIN_CREDENTIALS (1 allows
    // credentials over http). Throws InvalidArgument naming the variable
    // and its value when one is not valid; unset ones keep their value.
    void loadSettings();

    // Reads the proxy setting and creates the opener.
    void init();

    // The full exchange with its attempts. true: a response was received,
    // whatever its status; false: none could be had, and status 400, the
    // reason and the body say why. signer may be null.
    bool perform(HTTPRequest& request, HTTPResponse& response, HTTPAuth* signer);
    // One exchange over a pooled or new connection.
    bool sendOnce(HTTPRequest& request, HTTPResponse& response);

    HTTPOpener* opener() const { return opener_.get(); }

    // Sources (a host key or an object) that failed every attempt: one
    // failure ends the run, so later requests to them fail at once instead
    // of waiting out their own attempts. The reason of the first failure
    // is kept, for every later message about that source.
    void rememberFailure(const std::string& key, const std::string& reason);
    bool failedBefore(const std::string& key, std::string* reason = nullptr);

private:
    std::unique_ptr<HTTPOpener> opener_;
    std::mutex failedMutex_;
    std::map<std::string, std::string> failed_; // source -> reason
};
